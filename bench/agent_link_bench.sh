#!/usr/bin/env bash
# Many agents against the agent registry: starts `agent_link_load server`, lets
# `agent_link_load agents` dial COUNT agents that heartbeat once a second for
# SECONDS, and reports the server's registered agents, resident memory growth per
# agent and CPU use.
#   bench/agent_link_bench.sh BUILD_DIR [COUNT] [SECONDS]
set -euo pipefail
build=${1:?build dir}
count=${2:-10000}
seconds=${3:-60}
load="$build/bench/agent_link_load"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
out=$(mktemp -d)
"$load" server --port "$port" --threads 2 >"$out/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
sleep 1.5
base=$(tail -1 "$out/server.log")
"$load" agents --port "$port" --count "$count" --seconds "$seconds" --threads 2 >"$out/agents.log" 2>&1
sleep 2
kill $server
echo "server before: $base"
echo "server at its most agents: $(sort -t= -k3 -n "$out/server.log" | awk '{split($2,a,"="); if (a[2]>m) {m=a[2]; l=$0}} END {print l}')"
echo "server after the agents left: $(tail -1 "$out/server.log")"
tail -1 "$out/agents.log"
python3 - "$out/server.log" "$count" <<'PY'
import sys
rows = [dict(kv.split("=") for kv in line.split()) for line in open(sys.argv[1]) if line.startswith("t=")]
base = rows[0]
peak = max(rows, key=lambda r: int(r["agents"]))
last = rows[-1]
n = int(peak["agents"])
growth = int(peak["rss_kib"]) - int(base["rss_kib"])
cpu = float(last["cpu_s"]) - float(base["cpu_s"])
elapsed = float(last["t"]) - float(base["t"])
print(f"most registered at once={n} of {sys.argv[2]}; rss growth {growth} KiB = "
      f"{growth / max(n, 1):.2f} KiB per agent; server cpu {cpu:.1f} s over {elapsed:.0f} s = "
      f"{100 * cpu / elapsed:.0f}% of one core")
PY
