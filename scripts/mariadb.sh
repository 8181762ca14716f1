#!/usr/bin/env bash
# Private MariaDB server for local runs and tests, without systemd.
#
#   scripts/mariadb.sh start DIR PORT   start (initialising DIR on first use) and wait until ready
#   scripts/mariadb.sh stop DIR         stop the server whose data lies in DIR
#   scripts/mariadb.sh env DIR PORT     print the shell variables that describe it
#
# On first start it creates the database "morla" and the user "morla" with a
# generated password (kept in DIR/password) that may log in over TCP.
set -euo pipefail

cmd=${1:?usage: mariadb.sh start|stop|env DIR [PORT]}
dir=$(mkdir -p "${2:?data directory}" && cd "$2" && pwd)
port=${3:-0}
data="$dir/data"
sock="$dir/mysqld.sock"
# A Unix socket path must stay short (108 bytes); long data paths get one under /tmp.
if [ ${#sock} -gt 100 ]; then
  sock="/tmp/morla-mysqld-$(printf '%s' "$dir" | cksum | cut -d' ' -f1).sock"
fi
pid="$dir/mysqld.pid"

client() { mariadb --no-defaults --socket="$sock" -uroot "$@"; }

case "$cmd" in
  start)
    [ "$port" != 0 ] || { echo "mariadb.sh: a port is needed" >&2; exit 2; }
    if [ -f "$pid" ] && kill -0 "$(cat "$pid")" 2>/dev/null && client -e 'SELECT 1' >/dev/null 2>&1; then
      exit 0
    fi
    if [ ! -d "$data/mysql" ]; then
      mkdir -p "$data"
      mariadb-install-db --no-defaults --user=root --datadir="$data" \
        --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
    fi
    # Its own session: a Ctrl-C meant for a foreground server does not reach it.
    setsid nohup mariadbd --no-defaults --user=root --datadir="$data" --socket="$sock" --pid-file="$pid" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --skip-log-bin \
      --character-set-server=utf8mb4 --innodb-buffer-pool-size=64M --max-connections=1000 \
      --log-error="$dir/error.log" >/dev/null 2>&1 &
    for _ in $(seq 1 300); do
      if client -e 'SELECT 1' >/dev/null 2>&1; then break; fi
      sleep 0.1
    done
    client -e 'SELECT 1' >/dev/null 2>&1 || { echo "mariadb.sh: server did not start, see $dir/error.log" >&2; exit 1; }
    if [ ! -f "$dir/password" ]; then
      pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=' )
      client -e "CREATE DATABASE IF NOT EXISTS morla;
        CREATE USER IF NOT EXISTS 'morla'@'127.0.0.1' IDENTIFIED BY '$pw';
        CREATE USER IF NOT EXISTS 'morla'@'localhost' IDENTIFIED BY '$pw';
        GRANT ALL PRIVILEGES ON *.* TO 'morla'@'127.0.0.1';
        GRANT ALL PRIVILEGES ON *.* TO 'morla'@'localhost';
        FLUSH PRIVILEGES;"
      echo "$pw" >"$dir/password"
    fi
    ;;
  stop)
    if [ -f "$pid" ]; then
      p=$(cat "$pid")
      kill "$p" 2>/dev/null || true
      for _ in $(seq 1 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$p" 2>/dev/null || true
      rm -f "$pid"
    fi
    ;;
  env)
    echo "MORLA_TEST_MYSQL_HOST=127.0.0.1"
    echo "MORLA_TEST_MYSQL_PORT=$port"
    echo "MORLA_TEST_MYSQL_USER=morla"
    echo "MORLA_TEST_MYSQL_PASSWORD=$(cat "$dir/password")"
    echo "MORLA_TEST_MYSQL_DB=morla"
    echo "MORLA_TEST_MYSQL_SOCKET=$sock"
    echo "MORLA_TEST_MYSQL_DIR=$dir"
    ;;
  *) echo "usage: mariadb.sh start|stop|env DIR [PORT]" >&2; exit 2 ;;
esac
