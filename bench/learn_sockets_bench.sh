#!/usr/bin/env bash
# The addresses of a running program, learned from the socket tables:
# 100 connections a second to a loopback listener for 10 s, each held open
# 300 ms, by a program that qv-learn --pid observes, and again under
# qv-learn --system. The goal: at least 95% of the connections charged to
# their program, each once, both ways. In the same
# run, socket_look_bench looks at the tables as the learner does and
# prints a look's cost per look as a ratio to its floor (a look that finds
# nothing new: the tables read, no descriptor), and a full rescan of every
# process's descriptors beside it, among 300 idle processes holding 30
# descriptors each, as the rest of a server would.
# qv-learn runs installed in a throw-away root (bench/private_root.sh), in
# a PID namespace of its own with its own /proc, so that it reads no
# configuration of the host and sees the workload's processes only.
# Needs root (ptrace, every process's descriptors, the private root).
#
#   bench/learn_sockets_bench.sh [BUILD_DIR]   (default: build/default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
for f in bench/learn_workload bench/socket_look_bench programs/qv-learn programs/qv-init; do
  [ -x "$build/$f" ] || { echo "missing $build/$f; build first: cmake --build --preset default" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root: ptrace, descriptors, mount namespace and chroot" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/learn-sockets-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
. "$top/bench/private_root.sh"
make_root "$root" "$build" .qv
cat >"$root/tmp/run.sh" <<INNER
set -euo pipefail
build=$build rate=100 seconds=10 hold_ms=300 crowd=300 crowd_fds=30
INNER
cat >>"$root/tmp/run.sh" <<'INNER'
mount -t proc proc /proc  # this PID namespace's processes
"$build/programs/qv-init" >/dev/null
cd /tmp
"$build/bench/learn_workload" listen-hold port &
listener=$!
# The rest of a server: idle processes holding descriptors, which a look
# that rescanned every process would read each time.
"$build/bench/learn_workload" crowd "$crowd" "$crowd_fds" &
crowd_pid=$!
while [ ! -s port ]; do sleep 0.05; done
port=$(cat port)
"$build/bench/learn_workload" held "$port" "$rate" "$seconds" "$hold_ms" >made &
client=$!
"$build/programs/qv-learn" --trace trace -o fragment --for $((seconds + 5)) --pid "$client" \
  2>said &
learning=$!
"$build/bench/socket_look_bench" "$client" "$seconds" >looks
wait "$client"
wait "$learning" || { cat said >&2; exit 1; }
kill "$listener" "$crowd_pid"
made=$(cat made)
program=$(readlink -f "$build/bench/learn_workload")
charged=$(grep -c "\"program\":\"$program\",\"access\":\"connect\",\"address\":\"127.0.0.1\",\"port\":$port," \
  trace || true)
echo "connections made: $made; charged to their program by qv-learn --pid: $charged" \
  "($(awk -v c="$charged" -v m="$made" 'BEGIN { printf "%.1f", 100 * c / m }')%, goal >= 95%)"
sed -n 's/^# \(run 1: .*\)/fragment head: \1/p' fragment
cat looks

# The whole server: the learner first, the workload once it observes.
"$build/programs/qv-learn" --system --trace strace -o sfragment --for $((seconds + 3)) 2>ssaid &
learning=$!
until grep -q '^observing' ssaid; do
  kill -0 "$learning" 2>/dev/null || { cat ssaid >&2; exit 1; }
  sleep 0.05
done
"$build/bench/learn_workload" listen-hold sport &
listener=$!
while [ ! -s sport ]; do sleep 0.05; done
port=$(cat sport)
"$build/bench/learn_workload" held "$port" "$rate" "$seconds" "$hold_ms" >made
kill "$listener"
wait "$learning" || true  # coverage incomplete (the host's own work) is its status 2
made=$(cat made)
charged=$(grep -c "\"program\":\"$program\",\"access\":\"connect\",\"address\":\"127.0.0.1\",\"port\":$port," \
  strace || true)
echo "connections made: $made; charged to their program by qv-learn --system: $charged" \
  "($(awk -v c="$charged" -v m="$made" 'BEGIN { printf "%.1f", 100 * c / m }')%, goal >= 95%)"
sed -n 's/^# \(run 1: .*\)/fragment head: \1/p' sfragment
INNER
run_in_root "$root" "$build" "bash /tmp/run.sh"
