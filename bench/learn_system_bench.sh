#!/usr/bin/env bash
# Times a busy server's opens with and without qv-learn --system watching
# it: 400,000 opens and reads of 2,000 small files, spread over 8 processes
# that run at once, each round timed without the learner and then with it.
# The goal: the workload within 1.3x its time without the learner, and no
# queue overflow; the learner's peak memory is printed beside. The
# machine's other work comes and goes: the median round's ratio is the
# figure.
#
# The learner runs installed, in a throw-away root (a mount namespace and
# chroot with /usr, /etc and the build tree bound read-only, /.qv the
# root's own, made by qv-init; a PID namespace of its own, so that the
# machine's other processes are not the server it learns). Needs root.
#
#   bench/learn_system_bench.sh [BUILD_DIR] [ROUNDS]   (default: build/default 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
rounds=${2:-5}
learn=$build/programs/qv-learn
init=$build/programs/qv-init
work_bin=$build/bench/learn_workload
kstub=$build/tests/cross-cutting/kstub/libqv_kstub.so
for f in "$learn" "$init" "$work_bin" "$kstub"; do
  [ -e "$f" ] || { echo "missing $f; build first: cmake --build --preset default" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root: fanotify, mount namespace and chroot" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/learn-system-bench-XXXXXX")
root=$work/root
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
. "$top/bench/private_root.sh"
make_root "$root" "$build" .qv bench/files

inside=$(cat <<SCRIPT
set -e
# The learner names processes by their numbers in its PID namespace: /proc
# must be that namespace's.
mount -t proc proc /proc
export LD_PRELOAD=$kstub
cd /bench
$init >/dev/null
$work_bin files /bench/files
# Seconds that 8 processes of 50,000 opens each take, all at once.
opens() {
  local start end
  start=\$(date +%s%N)
  for p in 1 2 3 4 5 6 7 8; do $work_bin opens /bench/files 50000 & done
  wait \$(jobs -p | grep -v "^\${learner:-none}\\\$")
  end=\$(date +%s%N)
  awk -v s="\$start" -v e="\$end" 'BEGIN { printf "%.4f", (e - s) / 1e9 }'
}
opens >/dev/null  # warm the caches
: >times
for round in \$(seq $rounds); do
  plain=\$(opens)
  $learn --system -o /bench/fragment 2>/bench/err & learner=\$!
  until grep -q '^observing' /bench/err; do sleep 0.05; done
  learned=\$(opens)
  peak=\$(awk '/^VmHWM/ { print \$2 }' /proc/\$learner/status)
  kill -TERM \$learner; wait \$learner || true; learner=
  overflows=\$(sed -n 's/.*coverage incomplete: \([0-9]*\) queue overflow.*/\1/p' /bench/err)
  echo "\$plain \$learned \${overflows:-0} \$peak" >>times
done
SCRIPT
)

run_in_root "$root" "$build" "$inside"

echo "8 x 50,000 opens   without   with qv-learn --system (x without)   overflows   learner's peak"
awk '{ print $2 / $1, $0 }' "$root/bench/times" | sort -n |
  awk -v n="$rounds" '{ o += $4; if ($5 > m) m = $5 } NR == int((n + 1) / 2) { a = $2; b = $3; r = $1 }
    END { printf "median round       %6.3fs   %6.3fs (%5.2fx)                    %d in all   %.1f MiB\n",
          a, b, r, o, m / 1024 }'
