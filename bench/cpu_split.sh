#!/usr/bin/env bash
# CPU use of the named commands while a benchmark runs: once per interval, each command's
# share of one core (all its processes and threads together, user plus system time, from
# /proc/<pid>/stat), so that a run's cost can be split between the server, the database,
# the load generator and the peers.
#
#   bench/cpu_split.sh <interval seconds> <command name>... > split.log &
#   ... run the benchmark ..., then kill the sampler
set -uo pipefail

INTERVAL=${1:?usage: $0 <interval> <command name>...}
shift
[ $# -gt 0 ] || { echo "usage: $0 <interval> <command name>..." >&2; exit 2; }
HZ=$(getconf CLK_TCK)

# One line: uptime, then "name ticks" for each named command.
sample() {
  local up
  read -r up _ </proc/uptime
  printf '%s' "$up"
  for name in "$@"; do
    local total=0 pid stat fields
    for pid in $(pgrep -x "$name"); do
      stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
      # The fields after the command, which stands in parentheses and may hold spaces:
      # state first, then utime and stime at 11 and 12.
      read -r -a fields <<<"${stat##*) }"
      total=$((total + fields[11] + fields[12]))
    done
    printf ' %s %s' "$name" "$total"
  done
  printf '\n'
}

prev=$(sample "$@")
while sleep "$INTERVAL"; do
  cur=$(sample "$@")
  awk -v hz="$HZ" -v p="$prev" -v c="$cur" 'BEGIN {
    np = split(p, a, " "); split(c, b, " ");
    dt = b[1] - a[1]; if (dt <= 0) exit;
    line = strftime("%H:%M:%S");
    for (i = 2; i < np; i += 2) line = line sprintf(" %s=%d%%", b[i], 100 * (b[i+1] - a[i+1]) / hz / dt);
    print line;
  }'
  prev=$cur
done
