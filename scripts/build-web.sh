#!/usr/bin/env bash
# Builds the browser front end (web/) into web/dist, which the server build
# embeds in place of the placeholder page (cli/server/webpage/CMakeLists.txt).
#
#   scripts/build-web.sh           build when the sources are newer than web/dist
#   scripts/build-web.sh --force   build in any case
#   scripts/build-web.sh --clean   remove web/dist (the placeholder is embedded again)
#
# Without Node.js (>= 20.19) and npm the build is skipped with a notice and the
# placeholder page is embedded; a failing build is an error.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
web="$root/web"
force=0
case "${1:-}" in
  --force) force=1 ;;
  --clean) rm -rf "$web/dist"; exit 0 ;;
  "") ;;
  *) echo "usage: build-web.sh [--force|--clean]" >&2; exit 2 ;;
esac

note() { echo "build-web: $*" >&2; }

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  note "Node.js/npm not found; the server embeds the placeholder page"
  exit 0
fi
node_version=$(node -p 'process.versions.node')
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  note "Node.js $node_version is older than 20.19; the server embeds the placeholder page"
  exit 0
fi

cd "$web"

# Install the locked dependencies when they are missing or the lock file changed.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  note "installing dependencies (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
fi

if [ "$force" = 0 ] && [ -f dist/index.html ]; then
  newer=$(find src index.html package-lock.json vite.config.ts tsconfig.json -newer dist/index.html -print -quit)
  if [ -z "$newer" ]; then
    note "web/dist is up to date"
    exit 0
  fi
fi

note "type-checking and building web/dist"
npx --no-install tsc --noEmit
npx --no-install vite build --logLevel warn
# Vite leaves the old index.html time when the content is unchanged; mark the build.
touch dist/index.html
note "built $(find dist -type f | wc -l) files, $(du -sk dist | cut -f1) KiB"
