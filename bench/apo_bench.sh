#!/usr/bin/env bash
# Times qv-app-perm-orders-manager as an administrator runs it:
#  - one add of a new record to databases of 10,000 and 100,000 records,
#    next to copying the same database file with cp, and with cp followed
#    by sync of the copy, as durable as every store of the manager; the
#    add's time as a ratio to cp + sync, with the target 2 at 100,000
#    records (exit status 2 when it is missed);
#  - one list of a one-record database, next to /bin/true, with the target
#    1.2: a manager loads the journal's and audit's libraries only when it
#    records a change, so a command that only reads starts as a program
#    without them.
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
met=0
for n in 10k 100k; do
  echo "== add of a new record to the \$n-record database, next to cp of the file"
  hyperfine -N --warmup 3 --runs 30 --prepare "cp /srv/db\$n $db" --export-json /tmp/\$n.json \
    "$prog add -x /srv/bin/newprog" "cp /srv/db\$n /tmp/copy.spf" \
    "sh -c 'cp /srv/db\$n /tmp/copy.spf && sync /tmp/copy.spf'"
  # The medians of the same run: add against cp + sync.
  python3 - /tmp/\$n.json \$n <<'PY' || met=2
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
add, synced = runs[0]["median"], runs[2]["median"]
ratio = add / synced
line = f"   add / (cp + sync) at {sys.argv[2]} records: {add * 1e3:.1f} ms / {synced * 1e3:.1f} ms = {ratio:.2f}"
if sys.argv[2] == "100k":
    line += f", target <= 2: {'met' if ratio <= 2 else 'MISSED'}"
print(line)
sys.exit(0 if sys.argv[2] != "100k" or ratio <= 2 else 1)
PY
done
echo "== list of a one-record database, next to /bin/true"
cp /srv/db1 $db
hyperfine -N --warmup 20 --runs 300 --export-json /tmp/list.json "$prog list" "/bin/true"
python3 - /tmp/list.json <<'PY' || met=2
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
listing, floor = runs[0]["median"], runs[1]["median"]
ratio = listing / floor
print(f"   list / /bin/true: {listing * 1e3:.2f} ms / {floor * 1e3:.2f} ms = {ratio:.2f}, "
      f"target <= 1.2: {'met' if ratio <= 1.2 else 'MISSED'}")
sys.exit(0 if ratio <= 1.2 else 1)
PY
exit \$met
SCRIPT
)

. "$top/bench/private_root.sh"
run_in_root "$root" "$build" "$inside"
