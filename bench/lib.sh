# What the benchmark scripts share: free ports, waiting for a port, and the
# server's configuration against the test database (MORLA_TEST_MYSQL_*).
# Sourced: `. "$(dirname "$0")/lib.sh"`.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# write_morla_config DIR HTTP_PORT RPC_PORT [SERVER_LINES] [TOP_LINES]
# Writes DIR/config.yaml (workflow logs in DIR/logs, the workflow service on a
# closed port) for a server on 127.0.0.1. SERVER_LINES go inside `server:`
# (indented by the caller), TOP_LINES after the other sections.
write_morla_config() {
  mkdir -p "$1/logs"
  cat >"$1/config.yaml" <<YAML
server:
  host: "127.0.0.1"
  port: $2
  rpcPort: $3
${4:-}
mysql:
  user: "$MORLA_TEST_MYSQL_USER"
  password: "$MORLA_TEST_MYSQL_PASSWORD"
  host: "$MORLA_TEST_MYSQL_HOST"
  port: $MORLA_TEST_MYSQL_PORT
  dbname: "$MORLA_TEST_MYSQL_DB"
agent:
  host: "127.0.0.1"
  port: 1
workflowLogDir: "$1/logs"
log:
  level: "info"
${5:-}
YAML
}
