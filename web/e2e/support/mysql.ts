// A database of its own for each end-to-end run, on the MariaDB server that
// the MORLA_TEST_MYSQL_* variables describe (scripts/mariadb.sh env ...).

import { execFileSync } from 'node:child_process';

export interface MySqlTarget {
  host: string;
  port: number;
  user: string;
  password: string;
  socket?: string;
}

export function mysqlFromEnv(): MySqlTarget {
  const env = process.env;
  const missing = ['MORLA_TEST_MYSQL_HOST', 'MORLA_TEST_MYSQL_PORT', 'MORLA_TEST_MYSQL_USER', 'MORLA_TEST_MYSQL_PASSWORD'].filter((k) => !env[k]);
  if (missing.length > 0) {
    throw new Error(
      `The end-to-end tests need a MariaDB server: ${missing.join(', ')} not set. ` +
        'Run them through scripts/test.sh, or export the output of scripts/mariadb.sh env DIR PORT first.',
    );
  }
  return {
    host: env.MORLA_TEST_MYSQL_HOST!,
    port: Number(env.MORLA_TEST_MYSQL_PORT),
    user: env.MORLA_TEST_MYSQL_USER!,
    password: env.MORLA_TEST_MYSQL_PASSWORD!,
    socket: env.MORLA_TEST_MYSQL_SOCKET || undefined,
  };
}

function sql(target: MySqlTarget, statement: string): void {
  execFileSync(
    'mariadb',
    ['--no-defaults', '-h', target.host, '-P', String(target.port), '-u', target.user, '-e', statement],
    // The password goes through the environment, not the command line.
    { env: { ...process.env, MYSQL_PWD: target.password }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
}

export function createDatabase(target: MySqlTarget, name: string): void {
  if (!/^[A-Za-z0-9_]+$/.test(name)) throw new Error(`bad database name ${name}`);
  sql(target, `CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4`);
}

export function dropDatabase(target: MySqlTarget, name: string): void {
  if (!/^[A-Za-z0-9_]+$/.test(name)) return;
  sql(target, `DROP DATABASE IF EXISTS \`${name}\``);
}
