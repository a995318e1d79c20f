#!/usr/bin/env bash
# Times an interpreter shim (qv_python3, configured with /bin/true as its
# interpreter) as a server starts it, next to
#  - the floor: shim_floor, a bare program that does nothing but exec
#    /bin/true (two program starts, nothing read), and
#  - /bin/true alone;
# first on the plain execve path (no script), then through call 452 with the
# kernel stand-in preloaded and executing the interpreter (the floor and
# /bin/true then run with the stand-in preloaded too). The target is the shim
# within 1.15x of the floor.
# The programs run in a throw-away root (a mount namespace and chroot with
# /usr, /etc and the build tree bound read-only), so the host's /.qv is never
# touched. Needs root, hyperfine (Debian package hyperfine) and a build with
# the tests (for the stand-in).
#
#   bench/shim_bench.sh [BUILD_DIR] [RUNS] [ROUNDS]   (default: build/default 1000 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
runs=${2:-1000}
rounds=${3:-5}
shim=$build/programs/qv_python3
floor=$build/bench/shim_floor
manager=$build/programs/qv-shim-manager
make_db=$build/bench/make_apo_db
kstub=$build/tests/cross-cutting/kstub/libqv_kstub.so
for f in "$shim" "$floor" "$manager" "$make_db" "$kstub"; do
  if [ ! -e "$f" ]; then
    echo "missing $f; build first: cmake --preset default && cmake --build --preset default" >&2
    exit 1
  fi
done
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: mount namespace and chroot" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/shim-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/.qv/sys" "$root/.qv/b" "$root/tmp" "$root/srv" "$root/usr" "$root/etc" \
         "$root/proc" "$root/dev" "$root$build"
chmod 1777 "$root/tmp"
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
"$make_db" 0 "$root/.qv/sys/shim_config.spf"

inside=$(cat <<SCRIPT
set -e
# A full configuration, the shim's own record last.
for type in perl php python2 python3; do
  $manager add -t \$type -i /bin/true
done
$manager list
cd /srv
# The shim's time over the floor's, from hyperfine's CSV: the mean, the
# median and the fastest run.
ratio() {
  awk -F, 'NR == 2 { m = \$2; d = \$4; n = \$7 } NR == 3 { f = \$2; g = \$4; h = \$7 }
           END { printf "%.3fx %.3fx %.3fx\\n", m / f, d / g, n / h }' "\$1"
}
# The machine's other work comes and goes, and hyperfine times one command
# after the other, so the three are timed again in each of several rounds.
for round in \$(seq $rounds); do
  echo "== round \$round: plain execve: the shim, the floor and /bin/true"
  hyperfine -N --warmup 100 --runs $runs --export-csv /tmp/plain.csv \
    "$shim" "$floor" "/bin/true"
  echo "plain \$(ratio /tmp/plain.csv)" >> /tmp/ratios
  echo "== round \$round: call 452, the stand-in executing: the shim with a script, the floor and /bin/true"
  LD_PRELOAD=$kstub QV_KSTUB_EXEC_452=1 \
    hyperfine -N --warmup 100 --runs $runs --export-csv /tmp/452.csv \
    "$shim app.py" "$floor app.py" "/bin/true app.py"
  echo "452 \$(ratio /tmp/452.csv)" >> /tmp/ratios
done
echo
echo "== shim / floor in each round: mean, median, fastest run (target: within 1.15x)"
cat /tmp/ratios
for path in plain 452; do
  grep "^\$path " /tmp/ratios | sort -k3 -n |
    awk -v n=$rounds 'NR == int((n + 1) / 2) { print \$1 ": median ratio of the middle round: " \$3 }'
done
SCRIPT
)

. "$top/bench/private_root.sh"
run_in_root "$root" "$build" "$inside"
