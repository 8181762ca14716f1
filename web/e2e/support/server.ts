// Starts the real morla-server for the end-to-end tests: its own working
// directory with a config.yaml, its own database, free ports, and a
// workflow log directory the test fills.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createDatabase, dropDatabase, mysqlFromEnv, type MySqlTarget } from './mysql';

const REPO = fileURLToPath(new URL('../../..', import.meta.url));

export async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => ok(port));
    });
  });
}

/** The server executable: MORLA_SERVER_BIN, else the newest one in a build folder of the repository. */
export function findServerBinary(): string {
  const fromEnv = process.env.MORLA_SERVER_BIN;
  if (fromEnv) {
    if (!existsSync(fromEnv)) throw new Error(`MORLA_SERVER_BIN=${fromEnv} does not exist`);
    return fromEnv;
  }
  const candidates = ['build-web', 'build', 'build-release']
    .map((dir) => join(REPO, dir, 'cli/server/morla-server'))
    .filter((p) => existsSync(p))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  if (candidates.length === 0) {
    throw new Error('morla-server not found: build it (ninja -C build-web morla-server) or set MORLA_SERVER_BIN');
  }
  return candidates[0];
}

export interface RunningServer {
  baseUrl: string;
  rpcPort: number;
  workDir: string;
  logDir: string;
  stop(): Promise<void>;
  /** What the server wrote so far (standard output and error). */
  output(): string;
}

export interface ServerOptions {
  /** Files to lay into the workflow log directory before the start. */
  workflowLogs?: Record<string, string>;
  artifactsDir: string;
  /** More top-level sections of config.yaml (e.g. an auth section), appended as they are. */
  extraConfig?: string;
}

/** morla-auth beside the server binary (its build folder's cli/auth). */
export function findAuthTool(): string {
  const tool = join(dirname(dirname(findServerBinary())), 'auth', 'morla-auth');
  if (!existsSync(tool)) throw new Error(`${tool} not found: build the morla-auth target`);
  return tool;
}

/** A bcrypt hash of `password` made by morla-auth (low cost: a test needs no strength). */
export function hashPassword(password: string): string {
  const out = execFileSync(findAuthTool(), ['hash-password', '--cost', '4'], { input: `${password}\n`, encoding: 'utf8' });
  const hash = out.split(/\s+/).find((w) => /^\$2[aby]\$/.test(w));
  if (!hash) throw new Error(`morla-auth printed no hash: ${out}`);
  return hash;
}

async function waitUntil(what: string, check: () => Promise<boolean>, timeoutMs: number, child?: ChildProcess): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child && child.exitCode !== null) throw new Error(`${what}: the server exited with status ${child.exitCode}`);
    if (await check().catch(() => false)) return;
    if (Date.now() > deadline) throw new Error(`${what}: not ready after ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function startServer(options: ServerOptions): Promise<RunningServer> {
  const mysql: MySqlTarget = mysqlFromEnv();
  const binary = findServerBinary();
  const workDir = mkdtempSync(join(tmpdir(), 'morla-web-e2e-'));
  const logDir = join(workDir, 'workflow-logs');
  mkdirSync(logDir);
  for (const [name, text] of Object.entries(options.workflowLogs ?? {})) writeFileSync(join(logDir, name), text);
  const database = `morla_web_e2e_${process.pid}_${Date.now()}`;
  createDatabase(mysql, database);

  const httpPort = await freePort();
  const rpcPort = await freePort();
  // JSON strings are YAML strings, so every value is quoted safely.
  const q = (v: string): string => JSON.stringify(v);
  writeFileSync(
    join(workDir, 'config.yaml'),
    [
      'server:',
      `  host: ${q('127.0.0.1')}`,
      `  port: ${httpPort}`,
      `  rpcPort: ${rpcPort}`,
      'mysql:',
      `  user: ${q(mysql.user)}`,
      `  password: ${q(mysql.password)}`,
      `  host: ${q(mysql.host)}`,
      `  port: ${mysql.port}`,
      `  dbname: ${q(database)}`,
      'agent:',
      `  host: ${q('127.0.0.1')}`,
      `  port: ${await freePort()}`,
      `workflowLogDir: ${q(logDir)}`,
      'log:',
      `  level: ${q('info')}`,
      options.extraConfig ?? '',
      '',
    ].join('\n'),
  );

  mkdirSync(options.artifactsDir, { recursive: true });
  const logFile = join(options.artifactsDir, 'server.log');
  const out = openSync(logFile, 'w');
  const child = spawn(binary, [], { cwd: workDir, stdio: ['ignore', out, out], env: { ...process.env } });
  const baseUrl = `http://127.0.0.1:${httpPort}`;
  const output = (): string => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');

  const stop = async (): Promise<void> => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      const exited = new Promise((r) => child.once('exit', r));
      const timeout = new Promise((r) => setTimeout(r, 10_000));
      await Promise.race([exited, timeout]);
      if (child.exitCode === null) child.kill('SIGKILL');
    }
    try {
      dropDatabase(mysql, database);
    } catch {
      // The database is only a leftover then.
    }
  };

  try {
    await waitUntil('HTTP server', async () => (await fetch(`${baseUrl}/ping`)).ok, 30_000, child);
    await waitUntil('agent port', () => canConnect(rpcPort), 10_000, child);
  } catch (err) {
    await stop();
    throw new Error(`${(err as Error).message}\n--- server output ---\n${output()}`);
  }
  return { baseUrl, rpcPort, workDir, logDir, stop, output };
}

function canConnect(port: number): Promise<boolean> {
  return new Promise((ok) => {
    import('node:net').then(({ connect }) => {
      const s = connect({ host: '127.0.0.1', port }, () => {
        s.destroy();
        ok(true);
      });
      s.once('error', () => ok(false));
    });
  });
}

export { waitUntil };
