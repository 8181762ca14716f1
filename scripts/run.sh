#!/usr/bin/env bash
# Builds morla-server (Release, in build/), starts the private MariaDB (data in .data/mariadb,
# kept between runs), writes .run/config.yaml and .run/workflow-logs/ when needed, and runs
# the server in .run/ in the foreground. Ctrl-C stops the server; MariaDB keeps running
# (stop it with: scripts/mariadb.sh stop .data/mariadb).
#
# Settings (environment): MORLA_HTTP_PORT (default 8080, or the next free one),
# MORLA_RPC_PORT (default 7071), MORLA_DB_PORT (default 33060), MORLA_JOBS (default 2),
# MORLA_AGENT (default 1: start a local morla-agent beside the server; 0: do not).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/lib.sh

scripts/deps.sh

# Web front end: built before CMake runs, so that the server embeds the current
# bundle (without Node.js the placeholder page is embedded).
scripts/build-web.sh

echo "run.sh: building morla-server (Release) in build/"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORLA_TESTS=OFF -DMORLA_BENCH=OFF \
  >build-configure.log 2>&1 || { cat build-configure.log >&2; exit 1; }
rm -f build-configure.log
ninja -C build -j"${MORLA_JOBS:-2}" morla-server morla-agent

db_dir=.data/mariadb
db_port=${MORLA_DB_PORT:-33060}
scripts/mariadb.sh start "$db_dir" "$db_port"
eval "$(scripts/mariadb.sh env "$db_dir" "$db_port")"

mkdir -p .run/workflow-logs
marker="# Written by scripts/run.sh; remove this line to keep your own edits."
# The file holds the database password: its owner alone may read it, also when it was
# written by an older run.sh or edited by hand.
if [ ! -f .run/config.yaml ] || head -n1 .run/config.yaml | grep -qxF "$marker"; then
  http_port=${MORLA_HTTP_PORT:-$(first_free_port 8080)}
  rpc_port=${MORLA_RPC_PORT:-7071}
  (umask 077 && cat >.run/config.yaml) <<YAML
$marker
server:
  host: "127.0.0.1"
  port: $http_port
  rpcPort: $rpc_port
mysql:
  user: "$MORLA_TEST_MYSQL_USER"
  password: "$MORLA_TEST_MYSQL_PASSWORD"
  host: "127.0.0.1"
  port: $db_port
  dbname: "$MORLA_TEST_MYSQL_DB"
agent:
  host: "127.0.0.1"
  port: 9090
workflowLogDir: "$root/.run/workflow-logs"
log:
  level: "info"
YAML
fi
chmod 600 .run/config.yaml

# Local agent: one morla-agent beside the server, dialling its agent port on 127.0.0.1, so
# that a cluster with the host 127.0.0.1 shows this machine. It retries until the server
# listens, gets SIGTERM when the server's process ends, and logs to .run/agent.log.
# MORLA_AGENT=0 leaves it out.
if [ "${MORLA_AGENT:-1}" != 0 ]; then
  agent_port=$(sed -n 's/^[[:space:]]*rpcPort:[[:space:]]*\([0-9][0-9]*\).*/\1/p' .run/config.yaml | tail -n1)
  if [ -z "$agent_port" ] || [ "$agent_port" = 0 ]; then agent_port=7071; fi
  setpriv --pdeathsig TERM "$root/build/cli/agent/morla-agent" --host 127.0.0.1 \
    --port "$agent_port" --reconnect-min 200ms --reconnect-max 5s >.run/agent.log 2>&1 &
  echo "run.sh: morla-agent started (pid $!, log .run/agent.log), server 127.0.0.1:$agent_port"
fi

cd .run
exec "$root/build/cli/server/morla-server"
