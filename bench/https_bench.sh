#!/usr/bin/env bash
# GET /ping over HTTPS with keep-alive: morla-server with server.tls (request log
# to a file, release mode) against nginx returning the same body over TLS with
# the same certificate, protocol version and cipher (one worker per core,
# access log to a file), alternating the two with wrk.
#
#   bench/https_bench.sh <morla-server binary> [rounds] [duration] [connections]
#
# The certificate (ECDSA P-256) comes from scripts/make-certs.sh. Both servers
# take TLS 1.2 and 1.3 with their defaults; the protocol and cipher each one
# negotiates with an OpenSSL client are printed before the runs and must match.
# Needs the MORLA_TEST_MYSQL_* variables (scripts/mariadb.sh env ...): the
# server connects to its database at start-up.
set -euo pipefail

BIN=${1:?usage: $0 <morla-server binary> [rounds] [duration] [connections]}
ROUNDS=${2:-3}
DURATION=${3:-15s}
CONNS=${4:-64}
BIN=$(realpath "$BIN")
ROOT=$(cd "$(dirname "$0")/.." && pwd)
NGINX=${NGINX:-/usr/sbin/nginx}
WORK=$(mktemp -d /tmp/morla-https-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT

. "$(dirname "$0")/lib.sh"

"$ROOT/scripts/make-certs.sh" -d "$WORK/certs" >/dev/null
MORLA_PORT=$(free_port)
NGINX_PORT=$(free_port)
mkdir -p "$WORK/morla/logs" "$WORK/nginx/logs"

write_morla_config "$WORK/morla" "$MORLA_PORT" "$(free_port)" "  tls:
    certFile: \"$WORK/certs/server.crt\"
    keyFile: \"$WORK/certs/server.key\""

cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $WORK/nginx/access.log;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $WORK/certs/server.crt;
    ssl_certificate_key $WORK/certs/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /ping {
      default_type "application/json; charset=utf-8";
      return 200 '{"message":"pong"}';
    }
  }
}
CONF

(cd "$WORK/morla" && MORLA_HTTP_MODE=release exec "$BIN" >"$WORK/morla/stdout.log" 2>"$WORK/morla/stderr.log") &
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
wait_port "$MORLA_PORT" || { echo "morla-server did not start"; cat "$WORK/morla/stdout.log"; exit 1; }
wait_port "$NGINX_PORT" || { echo "nginx did not start"; cat "$WORK/nginx/error.log"; exit 1; }
curl -sf --cacert "$WORK/certs/ca.crt" "https://127.0.0.1:$MORLA_PORT/ping" && echo
curl -sf --cacert "$WORK/certs/ca.crt" "https://127.0.0.1:$NGINX_PORT/ping" && echo

negotiated() {  # port
  openssl s_client -connect "127.0.0.1:$1" -CAfile "$WORK/certs/ca.crt" </dev/null 2>/dev/null |
    awk '/^New, / {print $2, $NF}'
}
M_TLS=$(negotiated "$MORLA_PORT")
N_TLS=$(negotiated "$NGINX_PORT")
echo "negotiated: morla $M_TLS, nginx $N_TLS"
[[ "$M_TLS" == "$N_TLS" ]] || { echo "the servers negotiate differently"; exit 1; }

run() {  # name port round
  local out rps p99
  out=$(wrk -t2 -c"$CONNS" -d"$DURATION" --latency "https://127.0.0.1:$2/ping")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-6s round %d: %10s req/s  p99 %s\n' "$1" "$3" "$rps" "$p99"
  echo "$1 $rps" >>"$WORK/rps.txt"
}

for r in $(seq "$ROUNDS"); do
  run morla "$MORLA_PORT" "$r"
  run nginx "$NGINX_PORT" "$r"
done

awk '{sum[$1] += $2; n[$1]++} END {
  m = sum["morla"] / n["morla"]; g = sum["nginx"] / n["nginx"];
  printf "mean: morla %.0f req/s, nginx %.0f req/s, ratio morla/nginx %.2f\n", m, g, m / g }' \
  "$WORK/rps.txt"
echo "request log lines written: $(grep -c '^\[HTTP\]' "$WORK/morla/stdout.log")"
