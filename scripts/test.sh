#!/usr/bin/env bash
# Builds everything twice, plainly (build-test/) and with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-test-asan/), starts a throw-away MariaDB in a temporary
# directory, runs every test of both builds through CTest, and stops MariaDB again,
# also when a step fails. Exits non-zero when anything failed.
#
# Settings (environment): MORLA_JOBS (build and test parallelism, default 2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/lib.sh

scripts/deps.sh

# Web front end: built before CMake runs, so both builds embed the current bundle
# (without Node.js the placeholder page is embedded and the web tests are skipped).
scripts/build-web.sh

jobs=${MORLA_JOBS:-2}
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DMORLA_TESTS=ON -DMORLA_BENCH=OFF "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; return 1; }
}
mkdir -p build-test build-test-asan
configure build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORLA_SANITIZE=OFF
configure build-test-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DMORLA_SANITIZE=ON

echo "test.sh: building build-test/"
ninja -C build-test -j"$jobs"
echo "test.sh: building build-test-asan/"
ninja -C build-test-asan -j"$jobs"

db_dir=$(mktemp -d /tmp/morla-test-db.XXXXXX)
cleanup() {
  scripts/mariadb.sh stop "$db_dir" >/dev/null 2>&1 || true
  rm -rf "$db_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
db_port=$(random_free_port)
echo "test.sh: starting MariaDB on port $db_port"
scripts/mariadb.sh start-test "$db_dir" "$db_port"
while IFS= read -r line; do export "${line?}"; done < <(scripts/mariadb.sh env "$db_dir" "$db_port")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for dir in build-test build-test-asan; do
  echo "test.sh: running the tests of $dir/"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 || status=1
done

# ---- Web front end: unit tests, then headless Chromium against build-test/'s server ----
if [ -f web/dist/index.html ] && [ -d web/node_modules ]; then
  echo "test.sh: running the web front end's unit tests"
  (cd web && npx --no-install vitest run) || status=1
  echo "test.sh: running the web front end's browser tests"
  (cd web && MORLA_SERVER_BIN="$root/build-test/cli/server/morla-server" \
    npx --no-install vitest run --config vitest.e2e.config.ts) || status=1
else
  echo "test.sh: web front end not built (no Node.js); its tests are skipped"
fi
# ---- end of the web front end's tests ----

if [ "$status" -ne 0 ]; then
  echo "test.sh: FAILED" >&2
else
  echo "test.sh: all tests passed"
fi
exit "$status"
