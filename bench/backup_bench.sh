#!/usr/bin/env bash
# Times the file-versioning programs on a 1 GiB file, as an administrator
# meets them:
#  - qv-backup making the first version of the file, next to what it must
#    at least do: sleep 2; cp FILE COPY; sync COPY (its pause, a copy, and
#    the copy on disk before it is recorded), COPY in the same directory as
#    the version so that both get their blocks the same way;
#  - qv-version-manager replace of the file with that version, next to
#    cp VERSION FILE; sync FILE.
# Every run starts with the old copies removed and the disk flushed, so no
# run inherits another's dirty pages. The programs run in a throw-away root
# (a mount namespace and chroot with /usr, /etc and the build tree bound
# read-only), so the host's /.qv is never touched; the pause is real. Needs
# root, hyperfine (Debian package hyperfine) and about 4 GiB of free disk.
#
#   bench/backup_bench.sh [BUILD_DIR] [RUNS]      (default: build/default, 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
runs=${2:-5}
backup=$build/programs/qv-backup
manager=$build/programs/qv-version-manager
if [ ! -x "$backup" ] || [ ! -x "$manager" ]; then
  echo "build first: cmake --preset default && cmake --build --preset default" >&2
  exit 1
fi
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: mount namespace and chroot" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/backup-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((4 * 1024 * 1024)) ]; then
  echo "needs about 4 GiB free in $work" >&2
  exit 1
fi
root=$work/root
mkdir -p "$root/.qv/sys" "$root/.qv/b" "$root/tmp" "$root/srv" "$root/usr" "$root/etc" \
         "$root/proc" "$root/dev" "$root$build"
chmod 1777 "$root/tmp"
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
# Data that no file system can store as holes or share.
head -c 1G /dev/urandom > "$root/srv/big"
sync "$root/srv/big"
touch -d '2022-03-15 15:07:09 UTC' "$root/srv/big"
stamp=220315_030709P  # the file's modification time in UTC
ls -l "$root/srv"

inside=$(cat <<SCRIPT
set -e
export TZ=UTC
mkdir -p /.qv/b/srv
# The disk is slow for a while after a fresh gigabyte and its removal; that
# must not fall on whichever command is timed first.
for i in 1 2 3; do cp /srv/big /.qv/b/srv/copy; sync /.qv/b/srv/copy; rm /.qv/b/srv/copy; sync; done
echo "== qv-backup of a 1 GiB file, next to sleep 2; cp; sync"
hyperfine --warmup 2 --runs $runs \
  --prepare "rm -f /.qv/b/srv/big.* /.qv/b/srv/copy; sync" \
  "$backup /srv/big" "sleep 2; cp /srv/big /.qv/b/srv/copy; sync /.qv/b/srv/copy"
rm -f /.qv/b/srv/big.* /.qv/b/srv/copy
$backup /srv/big
test "\$(cat /.qv/b/srv/big.versions)" = $stamp
cmp -s /srv/big /.qv/b/srv/big.$stamp
echo "== qv-version-manager replace of the 1 GiB file, next to cp; sync"
hyperfine --warmup 2 --runs $runs --prepare "sync" \
  "$manager replace /srv/big $stamp" "cp /.qv/b/srv/big.$stamp /srv/big; sync /srv/big"
cmp -s /srv/big /.qv/b/srv/big.$stamp
SCRIPT
)

. "$top/bench/private_root.sh"
run_in_root "$root" "$build" "$inside"
