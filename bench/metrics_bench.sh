#!/usr/bin/env bash
# What the metrics cost and how fast their page answers.
#
#   bench/metrics_bench.sh <morla-server binary> <agent_link_load binary> [rounds] [duration] [agents]
#
# 1. GET /ping throughput of two servers from one binary, one with the metrics on (the
#    default) and one with server.metrics: false (nothing counted), measured alternately
#    with wrk (2 threads, 64 connections) for `duration` each, `rounds` times.
# 2. GET /metrics latency while `agents` agents (10,000) are connected: the agents come
#    from `agent_link_load agents` (250 per loopback address, a heartbeat each second);
#    once the page counts them all, wrk asks for the page on one connection.
#
# Needs the MORLA_TEST_MYSQL_* variables (scripts/mariadb.sh env ...): the server connects
# to its database at start-up.
set -euo pipefail

BIN=$(realpath "${1:?usage: $0 <morla-server> <agent_link_load> [rounds] [duration] [agents]}")
LOAD=$(realpath "${2:?agent_link_load binary}")
ROUNDS=${3:-3}
DURATION=${4:-10s}
AGENTS=${5:-10000}
WORK=$(mktemp -d /tmp/morla-metrics-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT

. "$(dirname "$0")/lib.sh"

# start_server NAME PORT RPC_PORT METRICS
start_server() {
  write_morla_config "$WORK/$1" "$2" "$3" "  metrics: $4" "rpc:
  maxConnsPerAddress: 0"
  (cd "$WORK/$1" && MORLA_HTTP_MODE=release exec "$BIN" >"$WORK/$1/stdout.log" 2>"$WORK/$1/stderr.log") &
  wait_port "$2" || { echo "morla-server ($1) did not start"; cat "$WORK/$1/stdout.log"; exit 1; }
}

ON_PORT=$(free_port)
OFF_PORT=$(free_port)
RPC_PORT=$(free_port)
start_server on "$ON_PORT" "$RPC_PORT" true
start_server off "$OFF_PORT" "$(free_port)" false
if curl -s "http://127.0.0.1:$OFF_PORT/metrics" | grep -q '^morla_build_info'; then
  echo "the server with metrics off serves the metrics page"
  exit 1
fi

echo "== GET /ping, metrics on and off, alternating ($ROUNDS rounds of $DURATION each)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
run() {  # name port round
  local out rps p99
  out=$(wrk -t2 -c64 -d"$DURATION" --latency "http://127.0.0.1:$2/ping")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-4s round %d: %10s req/s  p99 %s\n' "$1" "$3" "$rps" "$p99"
  echo "$1 $rps" >>"$WORK/rps.txt"
}
for r in $(seq "$ROUNDS"); do
  # Each goes first every other round.
  if ((r % 2)); then
    run on "$ON_PORT" "$r"
    run off "$OFF_PORT" "$r"
  else
    run off "$OFF_PORT" "$r"
    run on "$ON_PORT" "$r"
  fi
done
awk '{sum[$1] += $2; n[$1]++} END {
  on = sum["on"] / n["on"]; off = sum["off"] / n["off"];
  printf "mean: metrics on %.0f req/s, off %.0f req/s, on/off %.3f (cost %.1f %%)\n",
         on, off, on / off, 100 * (1 - on / off) }' "$WORK/rps.txt"

echo "== GET /metrics with $AGENTS agents connected"
"$LOAD" agents --port "$RPC_PORT" --count "$AGENTS" --seconds 600 --threads 2 >"$WORK/agents.log" 2>&1 &
connected=0
for _ in $(seq 600); do
  connected=$(curl -s "http://127.0.0.1:$ON_PORT/metrics" | awk '$1 == "morla_agents_connected" {print $2}')
  [[ "${connected:-0}" -ge "$AGENTS" ]] && break
  sleep 0.5
done
echo "agents connected: $connected"
[[ "${connected:-0}" -ge "$AGENTS" ]] || { echo "the agents did not all connect"; tail -5 "$WORK/agents.log"; exit 1; }
curl -s "http://127.0.0.1:$ON_PORT/metrics" >"$WORK/page.txt"
echo "page: $(wc -c <"$WORK/page.txt") bytes, $(grep -vc '^#' "$WORK/page.txt") samples"
wrk -t1 -c1 -d"$DURATION" --latency "http://127.0.0.1:$ON_PORT/metrics" |
  awk '/Latency/ && !/Distribution/ {print "latency avg " $2 ", max " $4} $1 ~ /^(50|90|99)%$/ {print "p" $1 " " $2} /^Requests\/sec:/ {print "pages/s " $2}'
