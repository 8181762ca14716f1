#!/usr/bin/env bash
# Private MariaDB server for local runs and tests, without systemd.
#
#   scripts/mariadb.sh start DIR PORT       start (initialising DIR on first use) and wait until ready
#   scripts/mariadb.sh start-test DIR PORT  the same, for the test suite (see below)
#   scripts/mariadb.sh stop DIR             stop the server whose data lies in DIR
#   scripts/mariadb.sh env DIR PORT         print the shell variables that describe it
#
# On first start it creates the database "morla" and the user "morla" with a
# generated password (kept in DIR/password, readable by its owner only) that may
# log in over TCP. Each time this script starts the server it sets the user's
# privileges afresh: all privileges on the database "morla" and nothing else.
# start-test grants in addition what the tests need: all privileges on databases
# named morla_* (each test makes and drops its own) and CREATE USER (a test of the
# database layer logs in as a user it makes and drops). The privileges of a server
# that is already running are left as they are (start-test adds the tests' ones).
set -euo pipefail

cmd=${1:?usage: mariadb.sh start|start-test|stop|env DIR [PORT]}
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

# The privileges of the user morla, replaced whole: the database morla only.
set_privileges() {
  client <<'SQL'
REVOKE ALL PRIVILEGES, GRANT OPTION FROM 'morla'@'127.0.0.1', 'morla'@'localhost';
GRANT ALL PRIVILEGES ON `morla`.* TO 'morla'@'127.0.0.1', 'morla'@'localhost';
SQL
}

# What the tests need in addition (see start-test above).
add_test_privileges() {
  client <<'SQL'
GRANT ALL PRIVILEGES ON `morla\_%`.* TO 'morla'@'127.0.0.1', 'morla'@'localhost';
GRANT CREATE USER ON *.* TO 'morla'@'127.0.0.1', 'morla'@'localhost';
SQL
}

# The password file holds a secret: its owner alone may read it.
[ ! -f "$dir/password" ] || chmod 600 "$dir/password"

case "$cmd" in
  start|start-test)
    [ "$port" != 0 ] || { echo "mariadb.sh: a port is needed" >&2; exit 2; }
    if [ -f "$pid" ] && kill -0 "$(cat "$pid")" 2>/dev/null && client -e 'SELECT 1' >/dev/null 2>&1; then
      # Running already: its privileges stay as they are, only widened for the tests.
      if [ "$cmd" = start-test ] && [ -f "$dir/password" ]; then add_test_privileges; fi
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
        CREATE USER IF NOT EXISTS 'morla'@'localhost' IDENTIFIED BY '$pw';"
      (umask 077 && echo "$pw" >"$dir/password")
    fi
    set_privileges
    if [ "$cmd" = start-test ]; then add_test_privileges; fi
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
  *) echo "usage: mariadb.sh start|start-test|stop|env DIR [PORT]" >&2; exit 2 ;;
esac
