#!/usr/bin/env bash
# Times qv-status on an APO database of 100,000 records (make_apo_db's:
# each record a program, a permitted directory, a read-only and a writable
# file, and an address), with every program and location in place:
#  - the plain report and the verbose JSON document, not locked down;
#  - the plain report after lockdown_QV froze all 100,005 files (the
#    programs, the databases and the settings files);
#  - the plain report with every program gone (100,000 problem lines).
# Then counts, with strace, how often the run opens each database and how
# many bytes it reads from the APO database, next to the file's size.
#
# The programs run in a throw-away root (a mount namespace and chroot with
# /usr and the build tree bound read-only; /etc, /srv, /var and /.qv are the
# root's own, on the file system of TMPDIR, which must keep the immutable
# attribute, as ext4 does), so nothing of the host is checked or frozen.
# The kernel stand-in of the tests answers lockdown_QV's call 453. Needs
# root, hyperfine and strace (Debian packages hyperfine, strace), and about
# 2 GB of disk for the 400,000 files and directories.
#
#   bench/status_bench.sh [BUILD_DIR]      (default: build/default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
status=$build/programs/qv-status
lockdown=$build/programs/lockdown_QV
unlock=$build/programs/qv-unlock-progs
make_db=$build/bench/make_apo_db
kstub=$build/tests/cross-cutting/kstub/libqv_kstub.so
for f in "$status" "$lockdown" "$unlock" "$make_db" "$kstub"; do
  if [ ! -e "$f" ]; then
    echo "missing $f; build first: cmake --preset default && cmake --build --preset default" >&2
    exit 1
  fi
done
for tool in hyperfine strace; do
  command -v $tool >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root: mount namespace and chroot" >&2; exit 1; }

records=100000
work=$(mktemp -d "${TMPDIR:-/tmp}/status-bench-XXXXXX")
root=$work/root
# Whatever happens, nothing is left immutable behind us.
trap 'chattr -R -i "$work/programs" "$root/.qv" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$root/.qv/sys" "$root/.qv/b" "$root/tmp" "$root/usr" "$root/etc" "$root/proc" \
         "$root/dev" "$root$build" "$root/srv/www" "$root/var/log" \
         "$root/srv/empty"
chmod 1777 "$root/tmp"
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
# /etc is the root's own, to hold the records' configuration files; the
# loader's cache is all that the programs need of the host's.
cp /etc/ld.so.cache "$root/etc/"

"$make_db" "$records" "$root/.qv/sys/qv_app_perm_orders.spf"
# An empty shim and backup configuration: the header alone.
printf '\001\000\376\004\000\000\000\000' > "$root/.qv/sys/shim_config.spf"
printf '\001\000\376\004\000\000\000\000' > "$root/.qv/sys/qv_backup_config.spf"
printf '\007' > "$root/.qv/sys/qv_monitor_state.bin"
printf '\050' > "$root/.qv/sys/qv_cache_size.bin"
# The programs are bound at /usr/local/bin inside.
. "$top/bench/private_root.sh"
make_record_files "$root" "$work/programs" "$records"
echo "$records records, $(stat -c %s "$root/.qv/sys/qv_app_perm_orders.spf") bytes," \
     "on $(df --output=fstype "$work" | tail -1)"

inside=$(cat <<'SCRIPT'
apo=/.qv/sys/qv_app_perm_orders.spf
report() { echo "   $("$@" | tail -n 1), exit status $("$@" >/dev/null; echo $?)"; }
echo "== qv-status, nothing wrong, not locked down"
report "$status"
hyperfine -N -i --warmup 2 --runs 20 "$status" "$status -v --json"
LD_PRELOAD=$kstub "$lockdown" >/dev/null
echo "== qv-status after lockdown_QV"
report "$status"
echo "   $("$status" -v | grep -A 1 '^Lockdown$' | tail -n 1)"
hyperfine -N -i --warmup 2 --runs 20 "$status"
"$unlock"
echo "== qv-status with every program gone"
mount --bind /srv/empty /usr/local/bin
report "$status"
hyperfine -N -i --warmup 2 --runs 20 "$status"
umount /usr/local/bin
echo "== what one run reads"
strace -e trace=openat,read,close -o /tmp/trace "$status" >/dev/null
for db in $apo /.qv/sys/shim_config.spf /.qv/sys/qv_backup_config.spf; do
  echo "   $db opened $(grep -c "openat(.*\"$db\"" /tmp/trace) time(s)"
done
# The reads of its descriptor from its open to its close.
start=$(grep -n "openat(.*\"$apo\"" /tmp/trace | cut -d: -f1)
fd=$(sed -n "${start}s/.* = //p" /tmp/trace)
length=$(tail -n +"$start" /tmp/trace | grep -n "^close($fd)" | head -n 1 | cut -d: -f1)
bytes=$(tail -n +"$start" /tmp/trace | head -n "$length" | grep "^read($fd," | sed 's/.* = //' |
        paste -sd+ | bc)
echo "   read from $apo: $bytes bytes of $(stat -c %s $apo)"
SCRIPT
)

unshare -m --propagation private bash -c '
  set -e
  root=$1; build=$2; work=$3; script=$4
  for d in /usr "$build"; do
    mount --bind "$d" "$root$d"
    mount -o remount,bind,ro "$root$d"
  done
  mount --bind "$work/programs" "$root/usr/local/bin"
  mount --rbind /proc "$root/proc"
  mount --rbind /dev "$root/dev"
  chroot "$root" /usr/bin/env status="$5" lockdown="$6" unlock="$7" kstub="$8" \
    /bin/bash -c "$script"
' bench "$root" "$build" "$work" "$inside" "$status" "$lockdown" "$unlock" "$kstub"
