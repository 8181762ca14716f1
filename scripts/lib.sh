# Shell helpers shared by the scripts (sourced, not run).

# True when something accepts TCP connections on 127.0.0.1:$1.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# The first port from $1 upwards (at most 50 tried) that nothing listens on.
first_free_port() {
  local p=$1
  for _ in $(seq 1 50); do
    port_in_use "$p" || { echo "$p"; return 0; }
    p=$((p + 1))
  done
  echo "no free port from $1" >&2
  return 1
}

# A random port between 20000 and 59999 that nothing listens on.
random_free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    port_in_use "$p" || { echo "$p"; return 0; }
  done
  echo "no free port found" >&2
  return 1
}
