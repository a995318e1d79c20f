#!/usr/bin/env bash
# Times qv-policy on a policy of 100,000 records (make_apo_db's: each record
# a program, a permitted directory, a read-only and a writable file, and an
# address), with every program and location in place:
#  - apply of the policy to an empty configuration;
#  - apply --dry-run of the same policy to the configuration it made, in
#    sync (exit status 0, nothing written);
#  - export of that configuration to a file (-o, replaced whole and durably);
# each next to cp + sync of the APO database in the same run, with the
# targets: apply and export at most 3 times cp + sync, the in-sync check at
# most 2 times (exit status 2 when any is missed).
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
for f in "$policy" "$make_db"; do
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
sys=/.qv/sys
apo=$sys/qv_app_perm_orders.spf
empty() { for f in qv_app_perm_orders shim_config qv_backup_config; do
            cp /srv/bench/empty.spf $sys/$f.spf; done; }
empty
cp /srv/bench/apo.spf $apo
"$policy" export -o /srv/bench/bench.policy
echo "   the policy: $(wc -l < /srv/bench/bench.policy) lines, $(stat -c %s /srv/bench/bench.policy) bytes"
empty
"$policy" apply /srv/bench/bench.policy > /tmp/plan
echo "   its apply to an empty configuration: $(tail -n 1 /tmp/plan)"
cmp -s /srv/bench/apo.spf $apo || { echo "   the applied database differs from the exported one"; exit 1; }
set +e
"$policy" apply --dry-run /srv/bench/bench.policy > /tmp/plan
echo "   apply --dry-run of it again: exit status $?, $(cat /tmp/plan)"
set -e
# The floor: the database that the policy makes, copied and synced.
floor="sh -c 'cp /srv/bench/apo.spf /tmp/copy.spf && sync /tmp/copy.spf'"
empty_script="sh -c 'for f in qv_app_perm_orders shim_config qv_backup_config; do
                      cp /srv/bench/empty.spf $sys/\$f.spf; done'"
sh -c "$empty_script"
cmp -s /srv/bench/empty.spf $apo || { echo "   the configuration was not emptied"; exit 1; }
echo "== apply of the policy to an empty configuration"
hyperfine -N --warmup 1 --runs 10 --prepare "$empty_script" --export-json /tmp/apply.json \
  "$policy apply /srv/bench/bench.policy" "$floor"
"$policy" apply /srv/bench/bench.policy > /dev/null
echo "== apply --dry-run of the policy, in sync"
hyperfine -N --warmup 1 --runs 10 --export-json /tmp/check.json \
  "$policy apply --dry-run /srv/bench/bench.policy" "$floor"
echo "== export to a file"
hyperfine -N --warmup 1 --runs 10 --export-json /tmp/export.json \
  "$policy export -o /tmp/export.policy" "$floor"
python3 - <<'PY'
import json, sys
met = True
for name, what, target in (("apply", "apply", 3), ("check", "apply --dry-run, in sync", 2),
                           ("export", "export", 3)):
    runs = json.load(open(f"/tmp/{name}.json"))["results"]
    took, floor = runs[0]["median"], runs[1]["median"]
    ratio = took / floor
    ok = ratio <= target
    met = met and ok
    print(f"   {what} / (cp + sync): {took * 1e3:.1f} ms / {floor * 1e3:.1f} ms = {ratio:.2f},"
          f" target <= {target}: {'met' if ok else 'MISSED'}")
sys.exit(0 if met else 2)
PY
SCRIPT
)

export policy
OWN_ETC=1 run_in_root "$root" "$build" "$inside" "$work/programs"
