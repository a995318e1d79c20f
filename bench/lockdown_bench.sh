#!/usr/bin/env bash
# Times lockdown_QV and qv-unlock-progs on an APO database of 10,000 records
# whose programs all exist, next to chattr +i and chattr -i over the same
# files (the 10,000 programs and the 15 files of the fixed list) in one
# process. Before every timed run the attribute is put back the other way,
# so that each run really changes every file.
#
# The programs run in a throw-away root (a mount namespace and chroot with
# /usr, /etc and the build tree bound read-only; the programs' directory
# /usr/local/bin and /.qv are the root's own, on the file system of TMPDIR,
# which must keep the immutable attribute, as ext4 does), so no host file is
# ever made immutable. The kernel stand-in of the tests answers call 453, so
# no real kernel call is made; chattr gets it preloaded too, so that both
# sides pay the same start-up. Needs root and hyperfine (Debian package
# hyperfine).
#
#   bench/lockdown_bench.sh [BUILD_DIR]      (default: build/default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
lockdown=$build/programs/lockdown_QV
unlock=$build/programs/qv-unlock-progs
make_db=$build/bench/make_apo_db
kstub=$build/tests/cross-cutting/kstub/libqv_kstub.so
for f in "$lockdown" "$unlock" "$make_db" "$kstub"; do
  if [ ! -e "$f" ]; then
    echo "missing $f; build first: cmake --preset default && cmake --build --preset default" >&2
    exit 1
  fi
done
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: mount namespace and chroot" >&2; exit 1; }

records=10000
work=$(mktemp -d "${TMPDIR:-/tmp}/lockdown-bench-XXXXXX")
root=$work/root
# Whatever happens, nothing is left immutable behind us.
trap 'chattr -R -i "$work/programs" "$root/.qv" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$root/.qv/sys" "$root/.qv/b" "$root/tmp" "$root/usr" "$root/etc" "$root/proc" \
         "$root/dev" "$root$build" "$work/programs"
chmod 1777 "$root/tmp"
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done

"$make_db" "$records" "$root/.qv/sys/qv_app_perm_orders.spf"
# The database's programs are /usr/local/bin/service-000000 and on.
(cd "$work/programs" && seq -f 'service-%06g' 0 $((records - 1)) | xargs touch)
fixed=(qv_backup_config.spf qv_cache_size.bin qv_monitor_state.bin qv_app_perm_orders.spf
       shim_config.spf add_start_and_shutdown_programs.py batch_record_add.py
       batch_record_add_root.py extract_program_names.py realpath_generator.py empty_QV_log.sh
       QV_lockdown.sh QV_unlock.sh QV_startup.sh init_base_records.sh)
for f in "${fixed[@]}"; do touch "$root/.qv/sys/$f"; done
{
  seq -f '/usr/local/bin/service-%06g' 0 $((records - 1))
  printf '/.qv/sys/%s\n' "${fixed[@]}"
} > "$root/tmp/files.list"
echo "$records programs and ${#fixed[@]} listed files on $(df --output=fstype "$work" | tail -1)"

inside=$(cat <<SCRIPT
set -e
export LD_PRELOAD=$kstub
# The figures only count if lockdown_QV really froze every file.
$unlock
$lockdown >/dev/null
frozen=\$(lsattr \$(< /tmp/files.list) | awk '\$1 ~ /i/' | wc -l)
echo "lockdown_QV froze \$frozen of \$(wc -l < /tmp/files.list) files"
[ "\$frozen" = "\$(wc -l < /tmp/files.list)" ]
echo "== lockdown_QV next to chattr +i over the same files"
hyperfine --shell=bash --warmup 2 --runs 20 --prepare "$unlock" \
  "$lockdown" "chattr +i \\\$(< /tmp/files.list)"
echo "== qv-unlock-progs next to chattr -i over the same files"
hyperfine --shell=bash --warmup 2 --runs 20 --prepare "$lockdown" \
  "$unlock" "chattr -i \\\$(< /tmp/files.list)"
$unlock
SCRIPT
)

. "$top/bench/private_root.sh"
run_in_root "$root" "$build" "$inside" "$work/programs"
