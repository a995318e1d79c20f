#!/usr/bin/env bash
# Times what the record of a change costs: one add of a new record to a
# database of 100,000 records with a journal listening (a datagram socket at
# /run/systemd/journal/socket that a reader drains, as the journal does),
# next to the same add with no journal socket, in the same run. Target:
# the add with the journal within 1.05 times the add without (exit status
# 2 when it is missed).
# The programs run in a throw-away root (a mount namespace and chroot with
# /usr, /etc and the build tree bound read-only, and a process namespace of
# its own, where the kernel takes no audit record from them), so the host's
# /.qv and journal are never touched. Needs root, hyperfine and python3.
#
#   bench/journal_bench.sh [BUILD_DIR]      (default: build/default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
prog=$build/programs/qv-app-perm-orders-manager
make_db=$build/bench/make_apo_db
if [ ! -x "$prog" ] || [ ! -x "$make_db" ]; then
  echo "build first: cmake --preset default && cmake --build --preset default" >&2
  exit 1
fi
for tool in hyperfine python3; do
  command -v $tool >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root: mount namespace and chroot" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/journal-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/.qv/sys" "$root/.qv/b" "$root/tmp" "$root/srv/bin" "$root/usr" "$root/etc" \
         "$root/proc" "$root/dev" "$root$build" "$root/run/systemd/journal"
chmod 1777 "$root/tmp"
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
"$make_db" 100000 "$root/srv/db100k"
printf '#!/bin/sh\n' > "$root/srv/bin/newprog"
chmod 755 "$root/srv/bin/newprog"

db=/.qv/sys/qv_app_perm_orders.spf
inside=$(cat <<SCRIPT
set -e
# The journal: a socket kept under another name, linked into place for the
# runs that have one; a reader drains it and counts the entries.
python3 - <<'PY' &
import os, socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/run/journal.sock")
open("/run/journal.ready", "w").close()
n = 0
while True:
    data = s.recv(1 << 20)
    if data == b"STOP":
        break
    n += 1
open("/run/journal.count", "w").write(str(n))
PY
while [ ! -e /run/journal.ready ]; do sleep 0.05; done
echo "== one add to the 100,000-record database, with a journal and without"
# In rounds that take turns, so that what else the machine does in the
# meantime weighs on both alike; the medians are of all rounds' runs.
for round in 1 2 3 4 5; do
  hyperfine -N --warmup 2 --runs 8 --export-json /tmp/journal-\$round.json \
    --prepare "sh -c 'cp /srv/db100k $db && ln -f /run/journal.sock /run/systemd/journal/socket'" \
    --prepare "sh -c 'cp /srv/db100k $db && rm -f /run/systemd/journal/socket'" \
    -n "add, journal listening" "$prog add -x /srv/bin/newprog" \
    -n "add, no journal" "$prog add -x /srv/bin/newprog" | grep -E '^(Benchmark|  Time)'
done
python3 -c 'import socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"STOP", "/run/journal.sock")'
wait
echo "entries the journal took: \$(cat /run/journal.count)"
python3 - /tmp/journal-*.json <<'PY'
import json, statistics, sys
times = [[], []]
for path in sys.argv[1:]:
    for i, result in enumerate(json.load(open(path))["results"]):
        times[i] += result["times"]
with_journal, without = statistics.median(times[0]), statistics.median(times[1])
ratio = with_journal / without
print(f"   with / without a journal: {with_journal * 1e3:.1f} ms / {without * 1e3:.1f} ms = {ratio:.3f}, "
      f"target <= 1.05: {'met' if ratio <= 1.05 else 'MISSED'}")
sys.exit(0 if ratio <= 1.05 else 2)
PY
SCRIPT
)

. "$top/bench/private_root.sh"
run_in_root "$root" "$build" "$inside"
