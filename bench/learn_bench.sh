#!/usr/bin/env bash
# Times qv-learn on three workloads, each in the same round untraced, under
# the learner and under strace (the tracer a user would reach for), and
# prints each one's time as a ratio to the untraced run of that round:
#  - opens: 50,000 opens and reads of 2,000 small files, by one process;
#  - execs: 1,000 executions of /bin/true from a shell loop;
#  - connects: 2,000 connections to a loopback listener.
# The goals: opens within 2x untraced and a quarter of strace's time,
# execs within 1.5x and half of strace's, connects within 3x and half of
# strace's; the learner's peak memory on the opens at most 50 MiB.
# Beside them, each workload under learn_floor, a tracer that makes the
# learner's stops and does nothing at them: on a machine whose idle CPUs
# are slow to wake (a virtual one), a stop costs tens of microseconds
# whatever the tracer does, and learner/floor is what the learner adds.
# The machine's other work comes and goes: every round times all four
# ways one after the other, and the median round's ratio is the figure.
#
# qv-learn runs as installed, in a throw-away root (a mount namespace and
# chroot with /usr, /etc and the build tree bound read-only and a /.qv of
# its own with empty databases), so nothing of the host is read or written.
# Needs root (the namespace, fanotify, the seccomp filter) and strace.
#
#   bench/learn_bench.sh [BUILD_DIR] [ROUNDS]   (default: build/default 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
rounds=${2:-5}
learner=$build/programs/qv-learn
for f in "$build/bench/learn_workload" "$build/bench/learn_floor" "$build/bench/peak_memory" \
         "$learner"; do
  [ -x "$f" ] || { echo "missing $f; build first: cmake --build --preset default" >&2; exit 1; }
done
command -v strace >/dev/null || { echo "needs strace (apt-get install strace)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: the namespace, fanotify and the seccomp filter" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/learn-bench-XXXXXX")
root=$work/root
trap 'rm -rf "$work"' EXIT
. "$top/bench/private_root.sh"
make_root "$root" "$build" .qv/sys .qv/b
for f in qv_app_perm_orders shim_config qv_backup_config; do
  printf '\001\000\376\004\000\000\000\000' > "$root/.qv/sys/$f.spf"
done

inside=$(cat <<'SCRIPT'
set -euo pipefail
work_bin=$build/bench/learn_workload
mkdir /tmp/files
"$work_bin" files /tmp/files
"$work_bin" listen /tmp/port &
listener=$!
trap 'kill $listener' EXIT
while [ ! -s /tmp/port ]; do sleep 0.05; done
port=$(cat /tmp/port)

declare -A command
command[opens]="$work_bin opens /tmp/files 50000"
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
  : >"/tmp/$workload.times"
  for round in $(seq "$rounds"); do
    plain=$(timed "$@")
    learned=$(timed "$learner" -o /dev/null -- "$@")
    traced=$(timed "${strace_cmd[@]}" "$@")
    floor=$(timed "$build/bench/learn_floor" "$@")
    echo "$plain $learned $traced $floor" >>"/tmp/$workload.times"
  done
done

echo "workload   untraced   learner (x untraced)   strace (x untraced)   learner/strace   floor (x untraced)   learner/floor"
for workload in opens execs connects; do
  awk '{ r = $2 / $1; print r, $0 }' "/tmp/$workload.times" | sort -n |
    awk -v w="$workload" -v n="$rounds" 'NR == int((n + 1) / 2) {
      printf "%-10s %7.3fs   %7.3fs (%5.2fx)      %7.3fs (%5.2fx)     %.3f            %7.3fs (%5.2fx)    %.2f\n",
             w, $2, $3, $3 / $2, $4, $4 / $2, $3 / $4, $5, $5 / $2, $3 / $5 }'
done
eval "set -- ${command[opens]}"
kb=$("$build/bench/peak_memory" "$learner" -o /dev/null -- "$@" 2>&1 >/dev/null | tail -1 | cut -d' ' -f1)
echo "learner's peak memory on the opens: $((kb / 1024)) MiB ($kb KiB)"
SCRIPT
)
export build rounds learner
run_in_root "$root" "$build" "$inside"
