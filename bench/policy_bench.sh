#!/usr/bin/env bash
# Times qv-policy on a policy of 100,000 records (make_apo_db's: each record
# a program, a permitted directory, a read-only and a writable file, and an
# address), with every program and location in place:
#  - apply of the policy to an empty configuration, next to its floor: cp +
#    sync of the database it makes and one lstat of every distinct path the
#    policy names (the least an apply that checks its paths must do);
#    target at most 1.5 times that;
#  - apply --dry-run of the same policy to the configuration it made, in
#    sync (exit status 0, nothing written), next to cp + sync of the
#    database; target at most 3 times;
#  - export of that configuration to a file (-o, replaced whole and
#    durably), next to cp + sync; target at most 3 times;
#  - the peak memory of each, as a ratio to the size of the policy's text;
#    target at most 4.
# All measured in the same run (exit status 2 when a target is missed).
#
# The programs run in a throw-away root (a mount namespace and chroot with
# /usr and the build tree bound read-only; /etc, /srv, /var and /.qv are the
# root's own), so nothing of the host is read or written. Needs root and
# hyperfine (Debian package hyperfine), and about 2 GB of disk for the
# 400,000 files and directories.
#
#   bench/policy_bench.sh [BUILD_DIR]      (default: build/default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
policy=$build/programs/qv-policy
make_db=$build/bench/make_apo_db
lstat_floor=$build/bench/lstat_floor
peak_memory=$build/bench/peak_memory
for f in "$policy" "$make_db" "$lstat_floor" "$peak_memory"; do
  if [ ! -e "$f" ]; then
    echo "missing $f; build first: cmake --preset default && cmake --build --preset default" >&2
    exit 1
  fi
done
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: mount namespace and chroot" >&2; exit 1; }

records=100000
work=$(mktemp -d "${TMPDIR:-/tmp}/policy-bench-XXXXXX")
root=$work/root
trap 'rm -rf "$work"' EXIT
mkdir -p "$root/.qv/sys" "$root/.qv/b" "$root/tmp" "$root/usr" "$root/etc" "$root/proc" \
         "$root/dev" "$root$build" "$root/srv/www" "$root/var/log" "$root/srv/bench"
chmod 1777 "$root/tmp"
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
# /etc is the root's own, to hold the records' configuration files; the
# loader's cache is all that the programs need of the host's.
cp /etc/ld.so.cache "$root/etc/"

# The database the policy is exported from; the configuration starts empty.
"$make_db" "$records" "$root/srv/bench/apo.spf"
printf '\001\000\376\004\000\000\000\000' > "$root/srv/bench/empty.spf"
printf '\007' > "$root/.qv/sys/qv_monitor_state.bin"
printf '\050' > "$root/.qv/sys/qv_cache_size.bin"
. "$top/bench/private_root.sh"
make_record_files "$root" "$work/programs" "$records"
echo "$records records, $(stat -c %s "$root/srv/bench/apo.spf") bytes," \
     "on $(df --output=fstype "$work" | tail -1)"

inside=$(cat <<'SCRIPT'
set -e
export TMPDIR=/tmp  # the root's own, whatever the host's is
sys=/.qv/sys
apo=$sys/qv_app_perm_orders.spf
empty() { for f in qv_app_perm_orders shim_config qv_backup_config; do
            cp /srv/bench/empty.spf $sys/$f.spf; done; }
empty
cp /srv/bench/apo.spf $apo
"$policy" export -o /srv/bench/bench.policy
echo "   the policy: $(wc -l < /srv/bench/bench.policy) lines, $(stat -c %s /srv/bench/bench.policy) bytes"
# Every distinct path the policy names, for the floor of an apply.
sed -n -E 's/^[ \t]*(program|interpreter|read-dir|write-dir|read-file|write-file|backup-root)[ \t]+//p
           s/^[ \t]*shim[ \t]+[^ \t]+[ \t]+//p' /srv/bench/bench.policy | sort -u > /srv/bench/paths
echo "   $(wc -l < /srv/bench/paths) distinct paths"
empty
"$policy" apply /srv/bench/bench.policy > /tmp/plan
echo "   its apply to an empty configuration: $(tail -n 1 /tmp/plan)"
cmp -s /srv/bench/apo.spf $apo || { echo "   the applied database differs from the exported one"; exit 1; }
set +e
"$policy" apply --dry-run /srv/bench/bench.policy > /tmp/plan
echo "   apply --dry-run of it again: exit status $?, $(cat /tmp/plan)"
set -e
# The floors: the database that the policy makes, copied and synced; and
# for apply, one lstat of every path besides.
floor="sh -c 'cp /srv/bench/apo.spf /tmp/copy.spf && sync /tmp/copy.spf'"
apply_floor="sh -c 'cp /srv/bench/apo.spf /tmp/copy.spf && sync /tmp/copy.spf && $lstat_floor /srv/bench/paths'"
empty_script="sh -c 'for f in qv_app_perm_orders shim_config qv_backup_config; do
                      cp /srv/bench/empty.spf $sys/\$f.spf; done'"
sh -c "$empty_script"
cmp -s /srv/bench/empty.spf $apo || { echo "   the configuration was not emptied"; exit 1; }
echo "== apply of the policy to an empty configuration"
hyperfine -N --warmup 1 --runs 10 --prepare "$empty_script" --export-json /tmp/apply.json \
  "$policy apply /srv/bench/bench.policy" "$apply_floor"
sh -c "$empty_script"
"$peak_memory" "$policy" apply /srv/bench/bench.policy > /dev/null 2> /tmp/apply.memory
echo "== apply --dry-run of the policy, in sync"
hyperfine -N --warmup 1 --runs 10 --export-json /tmp/check.json \
  "$policy apply --dry-run /srv/bench/bench.policy" "$floor"
"$peak_memory" "$policy" apply --dry-run /srv/bench/bench.policy > /dev/null 2> /tmp/check.memory
echo "== export to a file"
hyperfine -N --warmup 1 --runs 10 --export-json /tmp/export.json \
  "$policy export -o /tmp/export.policy" "$floor"
"$peak_memory" "$policy" export -o /tmp/export.policy 2> /tmp/export.memory
python3 - "$(stat -c %s /srv/bench/bench.policy)" <<'PY'
import json, sys
met = True
text = int(sys.argv[1])
for name, what, floor_name, target in (
        ("apply", "apply", "cp + sync + lstat of each path", 1.5),
        ("check", "apply --dry-run, in sync", "cp + sync", 3),
        ("export", "export", "cp + sync", 3)):
    runs = json.load(open(f"/tmp/{name}.json"))["results"]
    took, floor = runs[0]["median"], runs[1]["median"]
    ratio = took / floor
    ok = ratio <= target
    met = met and ok
    print(f"   {what} / ({floor_name}): {took * 1e3:.1f} ms / {floor * 1e3:.1f} ms = {ratio:.2f},"
          f" target <= {target}: {'met' if ok else 'MISSED'}")
for name, what in (("apply", "apply"), ("check", "apply --dry-run"), ("export", "export")):
    kb, status = map(int, open(f"/tmp/{name}.memory").read().split())
    ratio = kb * 1024 / text
    ok = ratio <= 4 and status in (0, 3)
    met = met and ok
    print(f"   peak memory of {what} / the policy's text: {kb / 1024:.1f} MiB / {text / 2**20:.1f} MiB"
          f" = {ratio:.2f}, target <= 4: {'met' if ok else 'MISSED'}")
sys.exit(0 if met else 2)
PY
SCRIPT
)

export policy lstat_floor peak_memory
OWN_ETC=1 run_in_root "$root" "$build" "$inside" "$work/programs"
