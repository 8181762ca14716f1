#!/usr/bin/env bash
# GET /api/clusters/:id with authentication (a session cookie, a bearer token) against
# the same request on a server without authentication, alternating the three in each
# round. Two servers on the same database: one without auth settings, one with a user
# and a token. Checking a session or a token is a digest and a table probe, so the
# authenticated figures should stay close to the open ones.
#
#   bench/auth_bench.sh <morla-server binary> [rounds] [duration] [connections]
#
# Needs the MORLA_TEST_MYSQL_* variables (scripts/mariadb.sh env ...) and wrk, curl,
# python3 (for a bcrypt hash through the system's crypt library).
set -euo pipefail

BIN=${1:?usage: $0 <morla-server binary> [rounds] [duration] [connections]}
ROUNDS=${2:-3}
DURATION=${3:-10s}
CONNS=${4:-64}
BIN=$(realpath "$BIN")
WORK=$(mktemp -d /tmp/morla-auth-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT

. "$(dirname "$0")/lib.sh"

PASSWORD=bench-password
HASH=$(python3 -c 'import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1<<10)))' "$PASSWORD" 2>/dev/null)
TOKEN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
TOKEN_SHA=$(printf '%s' "$TOKEN" | sha256sum | cut -d' ' -f1)

write_config() {  # dir port auth(0|1)
  write_morla_config "$1" "$2" "$(free_port)"
  if [[ "$3" == 1 ]]; then
    cat >>"$1/config.yaml" <<YAML
auth:
  users:
    - name: bench
      passwordHash: "$HASH"
      role: viewer
  tokens:
    - name: bench-token
      sha256: $TOKEN_SHA
      role: viewer
YAML
  fi
}

OPEN_PORT=$(free_port)
AUTH_PORT=$(free_port)
write_config "$WORK/open" "$OPEN_PORT" 0
write_config "$WORK/auth" "$AUTH_PORT" 1
(cd "$WORK/open" && MORLA_HTTP_MODE=release exec "$BIN" >stdout.log 2>stderr.log) &
wait_port "$OPEN_PORT" || { echo "open server did not start"; cat "$WORK/open/stdout.log"; exit 1; }
(cd "$WORK/auth" && MORLA_HTTP_MODE=release exec "$BIN" >stdout.log 2>stderr.log) &
wait_port "$AUTH_PORT" || { echo "auth server did not start"; cat "$WORK/auth/stdout.log"; exit 1; }

ID=$(curl -sf -X POST -H 'Content-Type: application/json' -d "{\"name\":\"auth-bench-$$-$RANDOM\",\"hosts\":[\"10.0.0.1\"]}" \
  "http://127.0.0.1:$OPEN_PORT/api/clusters" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')
COOKIE=$(curl -sf -D - -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d "{\"name\":\"bench\",\"password\":\"$PASSWORD\"}" "http://127.0.0.1:$AUTH_PORT/api/login" |
  sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/Ip' | tr -d '\r')
[[ -n "$COOKIE" ]] || { echo "login failed"; exit 1; }
URL_PATH="/api/clusters/$ID"
for check in "open:$OPEN_PORT:" "cookie:$AUTH_PORT:Cookie: $COOKIE" "token:$AUTH_PORT:Authorization: Bearer $TOKEN"; do
  IFS=: read -r name port header <<<"$check"
  code=$(curl -s -o /dev/null -w '%{http_code}' ${header:+-H "$header"} "http://127.0.0.1:$port$URL_PATH")
  [[ "$code" == 200 ]] || { echo "$name: status $code"; exit 1; }
done

run() {  # name port [header]
  local out
  if [[ -n "${3:-}" ]]; then
    out=$(wrk -t2 -c"$CONNS" -d"$DURATION" -H "$3" "http://127.0.0.1:$2$URL_PATH")
  else
    out=$(wrk -t2 -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$2$URL_PATH")
  fi
  if grep -q "Non-2xx" <<<"$out"; then echo "$1: non-2xx answers"; echo "$out"; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

declare -A total=([open]=0 [cookie]=0 [token]=0)
for round in $(seq "$ROUNDS"); do
  open=$(run open "$OPEN_PORT")
  cookie=$(run cookie "$AUTH_PORT" "Cookie: $COOKIE")
  token=$(run token "$AUTH_PORT" "Authorization: Bearer $TOKEN")
  printf 'round %d: open %s req/s, session cookie %s req/s, bearer token %s req/s\n' \
    "$round" "$open" "$cookie" "$token"
  total[open]=$(python3 -c "print(${total[open]} + $open)")
  total[cookie]=$(python3 -c "print(${total[cookie]} + $cookie)")
  total[token]=$(python3 -c "print(${total[token]} + $token)")
done
python3 - "${total[open]}" "${total[cookie]}" "${total[token]}" <<'PY'
import sys
o, c, t = map(float, sys.argv[1:])
print(f"session cookie / open: {c / o:.3f}   bearer token / open: {t / o:.3f}")
PY
