#!/usr/bin/env bash
# Workflow proxy load: the real morla-server forwarding /workflows/ to a local nginx,
# against the same nginx reached directly, in the same run.
#
#   bench/workflow_bench.sh BUILD_DIR [SECONDS] [ROUNDS]
#
#   1. wrk -t2 -c64 on a 1 KB file, direct and through the proxy, alternating ROUNDS times
#      (default 3 rounds of 10 s each);
#   2. a 1 GB download with curl, direct and through the proxy, while the server's
#      resident memory is sampled every 100 ms.
#
# Needs wrk, nginx and curl, and the test MySQL server (MORLA_TEST_MYSQL_* as exported by
# `scripts/mariadb.sh env`): the server gets a database of its own, dropped at the end.
set -euo pipefail

build=${1:?usage: workflow_bench.sh BUILD_DIR [SECONDS] [ROUNDS]}
secs=${2:-10}
rounds=${3:-3}
server_bin=$(cd "$build" && pwd)/cli/server/morla-server
[ -x "$server_bin" ] || { echo "no morla-server in $build" >&2; exit 2; }
for tool in wrk nginx curl mariadb; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
: "${MORLA_TEST_MYSQL_HOST:?export the MORLA_TEST_MYSQL_* variables}"

work=$(mktemp -d /tmp/morla-wf-bench-XXXXXX)
db="morla_wf_bench_$$"
nginx_pid=""
server_pid=""
sql() {
  mariadb --no-defaults -h "$MORLA_TEST_MYSQL_HOST" -P "$MORLA_TEST_MYSQL_PORT" \
    -u "$MORLA_TEST_MYSQL_USER" -p"$MORLA_TEST_MYSQL_PASSWORD" -e "$1"
}
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  sql "DROP DATABASE IF EXISTS \`$db\`" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
http_port=$(free_port)
rpc_port=$(free_port)

# ---- nginx with a 1 KB file and a sparse 1 GB file
mkdir -p "$work/www/workflows" "$work/nginx" "$work/logs"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 >"$work/www/workflows/1k"
truncate -s 1G "$work/www/workflows/1g"
chmod 755 "$work"  # nginx workers run as an unprivileged user
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/octet-stream;
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/start.log" &
nginx_pid=$!

# ---- morla-server in front of it
sql "CREATE DATABASE \`$db\` CHARACTER SET utf8mb4"
mkdir -p "$work/server/workflow-logs"
cat >"$work/server/config.yaml" <<EOF
server:
  host: "127.0.0.1"
  port: $http_port
  rpcPort: $rpc_port
mysql:
  user: "$MORLA_TEST_MYSQL_USER"
  password: "$MORLA_TEST_MYSQL_PASSWORD"
  host: "$MORLA_TEST_MYSQL_HOST"
  port: $MORLA_TEST_MYSQL_PORT
  dbname: "$db"
agent:
  host: "127.0.0.1"
  port: $nginx_port
workflowLogDir: "workflow-logs"
log:
  level: "info"
EOF
(cd "$work/server" && exec "$server_bin" >"$work/server/stdout.log" 2>"$work/server/stderr.log") &
server_pid=$!
for _ in $(seq 200); do
  curl -sf -o /dev/null "http://127.0.0.1:$http_port/workflows/1k" &&
    curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/workflows/1k" && break
  sleep 0.1
done

rps() {  # URL -> requests per second (the wrk summary goes to stderr)
  local out
  out=$(wrk -t2 -c64 -d"${secs}s" --latency "$1")
  printf '%s\n' "$out" >&2
  if printf '%s\n' "$out" | grep -q 'Non-2xx'; then echo "answers other than 200" >&2; exit 1; fi
  printf '%s\n' "$out" | awk '/^Requests\/sec/ {print $2}'
}

echo "== wrk -t2 -c64 -d${secs}s, 1 KB body (direct then proxy, $rounds rounds)"
direct_all=()
proxy_all=()
for r in $(seq "$rounds"); do
  d=$(rps "http://127.0.0.1:$nginx_port/workflows/1k")
  p=$(rps "http://127.0.0.1:$http_port/workflows/1k")
  direct_all+=("$d")
  proxy_all+=("$p")
  printf 'round %d: direct %s req/s, proxy %s req/s, ratio %.2f\n' "$r" "$d" "$p" \
    "$(echo "$p / $d" | bc -l)"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
dm=$(median "${direct_all[@]}")
pm=$(median "${proxy_all[@]}")
printf 'median: direct %s req/s, proxy %s req/s, ratio %.2f\n' "$dm" "$pm" "$(echo "$pm / $dm" | bc -l)"

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
echo "== 1 GB download (curl), direct then proxy"
# The first pass warms nginx and the page cache; the second is the one compared.
curl -s -o /dev/null "http://127.0.0.1:$nginx_port/workflows/1g"
direct_rate=$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nginx_port/workflows/1g")
rss_before=$(rss_kb)
curl -s -o /dev/null -w '%{speed_download} %{size_download}\n' \
  "http://127.0.0.1:$http_port/workflows/1g" >"$work/proxy_rate" &
curl_pid=$!
rss_max=$rss_before
rss_min=$rss_before
while kill -0 "$curl_pid" 2>/dev/null; do
  v=$(rss_kb)
  [ "$v" -gt "$rss_max" ] && rss_max=$v
  [ "$v" -lt "$rss_min" ] && rss_min=$v
  sleep 0.1
done
wait "$curl_pid"
read -r proxy_rate proxy_size <"$work/proxy_rate"
[ "$proxy_size" = 1073741824 ] || { echo "proxy download incomplete: $proxy_size bytes" >&2; exit 1; }
printf 'direct %.0f MB/s, proxy %.0f MB/s, ratio %.2f\n' "$(echo "$direct_rate / 1048576" | bc -l)" \
  "$(echo "$proxy_rate / 1048576" | bc -l)" "$(echo "$proxy_rate / $direct_rate" | bc -l)"
printf 'server RSS during the proxied download: %d KB before, min %d KB, max %d KB\n' \
  "$rss_before" "$rss_min" "$rss_max"
