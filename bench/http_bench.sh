#!/usr/bin/env bash
# GET /ping throughput and p99 latency: morla-server (request log to a file,
# release mode, every pipeline step on) against nginx-light returning the same
# body (one worker per core, access log to a file), alternating the two.
#
#   bench/http_bench.sh <morla-server binary> [rounds] [duration] [beast_ping binary]
#
# With the fourth argument a bare Beast coroutine server (bench/beast_ping.cpp) runs as a third
# contender in each round: what the same libraries reach with no pipeline at all. With
# BEAST_ARGS=--per-thread it runs one io_context per thread instead of one shared by the pool.
#
# Needs the MORLA_TEST_MYSQL_* variables (scripts/mariadb.sh env ...): the
# server connects to its database at start-up.
set -euo pipefail

BIN=${1:?usage: $0 <morla-server binary> [rounds] [duration]}
ROUNDS=${2:-2}
DURATION=${3:-15s}
BEAST=${4:-}
BIN=$(realpath "$BIN")
WORK=$(mktemp -d /tmp/morla-http-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT

. "$(dirname "$0")/lib.sh"

MORLA_PORT=$(free_port)
NGINX_PORT=$(free_port)
BEAST_PORT=$(free_port)
mkdir -p "$WORK/morla/logs" "$WORK/nginx/logs"

write_morla_config "$WORK/morla" "$MORLA_PORT" "$(free_port)"

cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $WORK/nginx/access.log;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /ping {
      default_type "application/json; charset=utf-8";
      return 200 '{"message":"pong"}';
    }
  }
}
CONF

(cd "$WORK/morla" && MORLA_HTTP_MODE=release exec "$BIN" >"$WORK/morla/stdout.log" 2>"$WORK/morla/stderr.log") &
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
if [[ -n "$BEAST" ]]; then
  # shellcheck disable=SC2086
  "$BEAST" "$BEAST_PORT" ${BEAST_ARGS:-} &
  wait_port "$BEAST_PORT" || { echo "beast_ping did not start"; exit 1; }
fi
wait_port "$MORLA_PORT" || { echo "morla-server did not start"; cat "$WORK/morla/stdout.log"; exit 1; }
wait_port "$NGINX_PORT" || { echo "nginx did not start"; exit 1; }
curl -sf "http://127.0.0.1:$MORLA_PORT/ping" && echo
curl -sf "http://127.0.0.1:$NGINX_PORT/ping" && echo

run() {  # name port
  local out rps p99
  out=$(wrk -t2 -c64 -d"$DURATION" --latency "http://127.0.0.1:$2/ping")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-6s round %d: %10s req/s  p99 %s\n' "$1" "$3" "$rps" "$p99"
  echo "$1 $rps" >>"$WORK/rps.txt"
}

for r in $(seq "$ROUNDS"); do
  run morla "$MORLA_PORT" "$r"
  run nginx "$NGINX_PORT" "$r"
  if [[ -n "$BEAST" ]]; then run beast "$BEAST_PORT" "$r"; fi
done

awk '{sum[$1] += $2; n[$1]++} END {
  m = sum["morla"] / n["morla"]; g = sum["nginx"] / n["nginx"];
  printf "mean: morla %.0f req/s, nginx %.0f req/s, ratio morla/nginx %.2f\n", m, g, m / g
  if (n["beast"]) { b = sum["beast"] / n["beast"];
    printf "bare beast %.0f req/s: beast/nginx %.2f, morla/beast %.2f\n", b, b / g, m / b } }' "$WORK/rps.txt"
echo "request log lines written: $(grep -c '^\[HTTP\]' "$WORK/morla/stdout.log")"
