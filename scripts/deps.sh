#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running morla-ops need.
# Idempotent: installs only what is missing, and prints nothing when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libicu-dev libmariadb-dev mariadb-server mariadb-client libsimdjson-dev
  libssl-dev libcrypt-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang nginx-light wrk jq
  chromium
  # Packages (scripts/package.sh) and their test: dpkg-shlibdeps, systemd-analyze, useradd.
  dpkg-dev systemd passwd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$'; then
    missing+=("$p")
  fi
done
# Node.js (for the web front end) may come from elsewhere with its own npm; keep it then.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
