#!/usr/bin/env bash
# Times qv-package-hook as apt runs it, with the hook input in apt's version 3
# form (the configuration of a recorded apt run, then package lines made
# here):
#  (a) `pre` on an upgrade of 50 packages of 1,000 files each (one program
#      of each package has an APO record and is frozen by lockdown_QV, so
#      `pre` reads every .deb, asks dpkg-query for the installed files and
#      unfreezes 50 programs; `post` freezes them again before each run),
#      next to `dpkg-deb -c` on each of the 50 .debs in one shell: the least
#      that reading their file lists costs. Target: at most 0.5 times that.
#  (b) `pre` then `post` when nothing is frozen, on an APO database of
#      100,000 records, for a one-package upgrade, next to /bin/true run the
#      same way (two processes, the input on standard input).
# Ratios are printed to the floor measured in the same run.
#
# The programs run in a throw-away root (a mount namespace and chroot with
# /usr, /etc and the build tree bound read-only; /var with its own dpkg
# database, /opt where the packages install and /.qv are the root's own, on
# the file system of TMPDIR, which must keep the immutable attribute, as
# ext4 does), so no host file is ever frozen or installed. The kernel
# stand-in of the tests answers lockdown_QV's call 453. Needs root,
# hyperfine and python3 (Debian packages hyperfine, python3), and about
# 1 GB of disk.
#
#   bench/package_hook_bench.sh [BUILD_DIR]      (default: build/default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
hook=$build/programs/qv-package-hook
init=$build/programs/qv-init
manager=$build/programs/qv-app-perm-orders-manager
lockdown=$build/programs/lockdown_QV
make_db=$build/bench/make_apo_db
kstub=$build/tests/cross-cutting/kstub/libqv_kstub.so
recorded=$top/tests/programs/qv-package-hook/fixtures/acme-demo_1_to_2.v3
for f in "$hook" "$init" "$manager" "$lockdown" "$make_db" "$kstub" "$recorded"; do
  if [ ! -e "$f" ]; then
    echo "missing $f; build first: cmake --preset default && cmake --build --preset default" >&2
    exit 1
  fi
done
for tool in hyperfine python3 dpkg-deb; do
  command -v $tool >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root: mount namespace and chroot" >&2; exit 1; }

packages=50
files=1000
records=100000
work=$(mktemp -d "${TMPDIR:-/tmp}/package-hook-bench-XXXXXX")
root=$work/root
# Whatever happens, nothing is left immutable behind us.
trap 'chattr -R -i "$root/opt" "$root/.qv" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$root/.qv" "$root/tmp" "$root/usr" "$root/etc" "$root/proc" "$root/dev" \
         "$root$build" "$root/opt" "$root/bench/debs" "$root/bench/results" \
         "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
         "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
chmod 1777 "$root/tmp"
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done

# make_package NAME VERSION FILES: /bench/debs/NAME_VERSION.deb, installing
# FILES files under /opt/NAME, 100 a directory; the first, bin/f00000, is
# the package's program. Owned by root, compressed as dpkg-deb does by default.
make_package() {
  local name=$1 version=$2 count=$3 tree=$work/tree/$1_$2
  mkdir -p "$tree/DEBIAN" "$tree/opt/$name/bin"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Bench <bench@example.invalid>\nDescription: benchmark package\n' \
    "$name" "$version" > "$tree/DEBIAN/control"
  printf '#!/bin/sh\necho %s %s\n' "$name" "$version" > "$tree/opt/$name/bin/f00000"
  chmod 755 "$tree/opt/$name/bin/f00000"
  (
    cd "$tree/opt/$name"
    seq -f 'd%03g' 0 $(((count - 1) / 100)) | xargs mkdir -p
    seq 1 $((count - 1)) | awk '{ printf "d%03d/f%05d\n", int($1 / 100), $1 }' |
      xargs -n 500 sh -c 'for f; do echo "$f" > "$f"; done' files
  )
  dpkg-deb --root-owner-group --build "$tree" "$root/bench/debs/${name}_$version.deb" >/dev/null
  rm -rf "$tree"
}

# hook_input PACKAGE...: apt's version 3 hook input upgrading each package
# from version 1 to the .deb of version 2: the configuration of a recorded
# apt run, its blank line, then the lines apt writes for an upgrade.
hook_input() {
  sed '/^$/q' "$recorded"
  local p
  for p in "$@"; do echo "$p 1 all none < 2 all none /bench/debs/${p}_2.deb"; done
  for p in "$@"; do echo "$p 1 all none < 2 all none **CONFIGURE**"; done
}

names=$(seq -f 'pkg%02g' 1 $packages)
echo "building $packages packages of $files files, versions 1 and 2"
for p in $names; do
  make_package "$p" 1 $files
  make_package "$p" 2 $files
done
make_package single 1 $files
make_package single 2 $files
# shellcheck disable=SC2086
hook_input $names > "$root/bench/upgrade-50.v3"
hook_input single > "$root/bench/upgrade-1.v3"
for p in $names; do echo "/bench/debs/${p}_2.deb"; done > "$root/bench/debs-50.list"
"$make_db" "$records" "$work/apo-100000.spf"

inside=$(cat <<SCRIPT
set -e
export LD_PRELOAD=$kstub
cd /bench
dpkg -i debs/*_1.deb >/dev/null
$init >/dev/null
for p in $(echo $names); do $manager add -x /opt/\$p/bin/f00000 >/dev/null; done
$lockdown >/dev/null
frozen=\$(lsattr /opt/pkg*/bin/f00000 | awk '\$1 ~ /i/' | wc -l)
echo "lockdown_QV froze \$frozen of $packages programs"
[ "\$frozen" = $packages ]
# The figures only count if pre really unfreezes the 50 programs, and post
# freezes them again.
$hook pre < upgrade-50.v3 2>/dev/null
thawed=\$(lsattr /opt/pkg*/bin/f00000 | awk '\$1 !~ /i/' | wc -l)
$hook post 2>/dev/null
frozen=\$(lsattr /opt/pkg*/bin/f00000 | awk '\$1 ~ /i/' | wc -l)
echo "pre unfroze \$thawed of $packages programs, post froze \$frozen again"
[ "\$thawed" = $packages ] && [ "\$frozen" = $packages ]

echo "== (a) pre on an upgrade of $packages packages of $files files, next to dpkg-deb -c on each"
hyperfine --shell=bash --warmup 1 --runs 10 --export-json results/a.json \
  --prepare "$hook post >/dev/null 2>&1" \
  -n pre "$hook pre < upgrade-50.v3" \
  -n 'dpkg-deb -c' 'while read -r d; do dpkg-deb -c "\$d" >/dev/null; done < debs-50.list'
$hook post >/dev/null 2>&1

# (b): nothing frozen, the large database in place.
/usr/bin/chattr -R -i /opt /.qv 2>/dev/null || true
cp /bench/apo-100000.spf /.qv/sys/qv_app_perm_orders.spf
dpkg -i debs/single_1.deb >/dev/null
echo "== (b) pre and post, nothing frozen, $records records, next to /bin/true run the same way"
hyperfine --shell=bash --warmup 2 --runs 20 --export-json results/b.json \
  -n 'pre + post' "$hook pre < upgrade-1.v3 && $hook post" \
  -n '/bin/true' "/bin/true pre < upgrade-1.v3 && /bin/true post"
SCRIPT
)

cp "$work/apo-100000.spf" "$root/bench/"
. "$top/bench/private_root.sh"
run_in_root "$root" "$build" "$inside"

python3 - "$root/bench/results" <<'PY'
import json, sys
def means(name):
    with open(f"{sys.argv[1]}/{name}.json") as f:
        return [r["mean"] for r in json.load(f)["results"]]
pre, floor = means("a")
print(f"(a) pre / dpkg-deb -c on each .deb: {pre / floor:.2f} (target at most 0.5)")
both, true = means("b")
print(f"(b) pre + post / /bin/true, nothing frozen, 100,000 records: {both / true:.1f}")
PY
