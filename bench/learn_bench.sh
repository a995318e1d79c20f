#!/usr/bin/env bash
# Times the learner on three workloads, each in the same round untraced,
# under the learner and under strace (the tracer a user would reach for),
# and prints each one's time as a ratio to the untraced run of that round:
#  - opens: 50,000 opens and reads of 2,000 small files, by one process;
#  - execs: 1,000 executions of /bin/true from a shell loop;
#  - connects: 2,000 connections to a loopback listener.
# The goals: opens within 2x untraced and a quarter of strace's time,
# execs within 1.5x and half of strace's, connects within 3x and half of
# strace's; the learner's peak memory on the opens at most 50 MiB.
# The machine's other work comes and goes: every round times all three
# ways one after the other, and the median round's ratio is the figure.
# Needs root (fanotify, the seccomp filter) and strace.
#
#   bench/learn_bench.sh [BUILD_DIR] [ROUNDS]   (default: build/default 5)
# LEARNER=PATH times another front of the observer (default: qv-learn
# where it is built, else the tests' learn_observe_driver).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
rounds=${2:-5}
work_bin=$build/bench/learn_workload
peak=$build/bench/peak_memory
if [ -n "${LEARNER:-}" ]; then
  learner=("$LEARNER")
elif [ -x "$build/programs/qv-learn/qv-learn" ]; then
  learner=("$build/programs/qv-learn/qv-learn" -o /dev/null)
else
  learner=("$build/tests/learn/learn_observe_driver" --quiet -o /dev/null)
fi
for f in "$work_bin" "$peak" "${learner[0]}"; do
  [ -x "$f" ] || { echo "missing $f; build first: cmake --build --preset default" >&2; exit 1; }
done
command -v strace >/dev/null || { echo "needs strace (apt-get install strace)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: fanotify and the seccomp filter" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/learn-bench-XXXXXX")
listener=
trap '[ -n "$listener" ] && kill "$listener"; rm -rf "$work"' EXIT
mkdir "$work/files"
"$work_bin" files "$work/files"
"$work_bin" listen "$work/port" &
listener=$!
while [ ! -s "$work/port" ]; do sleep 0.05; done
port=$(cat "$work/port")

declare -A command
command[opens]="$work_bin opens $work/files 50000"
command[execs]="/bin/sh -c 'i=0; while [ \$i -lt 1000 ]; do /bin/true; i=\$((i + 1)); done'"
command[connects]="$work_bin connects $port 2000"
strace_cmd=(strace -f --seccomp-bpf -e trace=%file,%network,%process -o /dev/null)

# Seconds one run takes.
timed() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", (e - s) / 1e9 }'
}

for workload in opens execs connects; do
  eval "set -- ${command[$workload]}"
  timed "$@" >/dev/null  # warm the caches
  : >"$work/$workload"
  for round in $(seq "$rounds"); do
    plain=$(timed "$@")
    learned=$(timed "${learner[@]}" -- "$@")
    traced=$(timed "${strace_cmd[@]}" "$@")
    echo "$plain $learned $traced" >>"$work/$workload"
  done
done

echo "workload   untraced   learner (x untraced)   strace (x untraced)   learner/strace"
for workload in opens execs connects; do
  awk '{ r = $2 / $1; print r, $0 }' "$work/$workload" | sort -n |
    awk -v w="$workload" -v n="$rounds" 'NR == int((n + 1) / 2) {
      printf "%-10s %7.3fs   %7.3fs (%5.2fx)      %7.3fs (%5.2fx)     %.3f\n",
             w, $2, $3, $3 / $2, $4, $4 / $2, $3 / $4 }'
done
eval "set -- ${command[opens]}"
kb=$("$peak" "${learner[@]}" -- "$@" 2>&1 >/dev/null | tail -1 | cut -d' ' -f1)
echo "learner's peak memory on the opens: $((kb / 1024)) MiB ($kb KiB)"
