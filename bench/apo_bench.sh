#!/usr/bin/env bash
# Times qv-app-perm-orders-manager as an administrator runs it:
#  - one add of a new record to databases of 10,000 and 100,000 records,
#    next to copying the same database file with cp (and, for scale, with a
#    copy that is flushed to disk as every store of the manager is);
#  - one list of a one-record database, next to /bin/true.
# The programs run in a throw-away root (a mount namespace and chroot with
# /usr, /etc and the build tree bound read-only), so the host's /.qv is never
# touched. Needs root and hyperfine (Debian package hyperfine).
#
#   bench/apo_bench.sh [BUILD_DIR]      (default: build/default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
prog=$build/programs/qv-app-perm-orders-manager
make_db=$build/bench/make_apo_db
if [ ! -x "$prog" ] || [ ! -x "$make_db" ]; then
  echo "build first: cmake --preset default && cmake --build --preset default" >&2
  exit 1
fi
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: mount namespace and chroot" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/apo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/.qv/sys" "$root/.qv/b" "$root/tmp" "$root/srv/bin" "$root/usr" "$root/etc" \
         "$root/proc" "$root/dev" "$root$build"
chmod 1777 "$root/tmp"
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
"$make_db" 1 "$root/srv/db1"
"$make_db" 10000 "$root/srv/db10k"
"$make_db" 100000 "$root/srv/db100k"
printf '#!/bin/sh\n' > "$root/srv/bin/newprog"
chmod 755 "$root/srv/bin/newprog"
ls -l "$root/srv"

db=/.qv/sys/qv_app_perm_orders.spf
inside=$(cat <<SCRIPT
set -e
for n in 10k 100k; do
  echo "== add of a new record to the \$n-record database, next to cp of the file"
  hyperfine -N --warmup 3 --runs 30 --prepare "cp /srv/db\$n $db" \
    "$prog add -x /srv/bin/newprog" "cp /srv/db\$n /tmp/copy.spf" \
    "dd if=/srv/db\$n of=/tmp/copy.spf bs=1M conv=fsync status=none"
done
echo "== list of a one-record database, next to /bin/true"
cp /srv/db1 $db
hyperfine -N --warmup 20 --runs 300 "$prog list" "/bin/true"
SCRIPT
)

. "$top/bench/private_root.sh"
run_in_root "$root" "$build" "$inside"
