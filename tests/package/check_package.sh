#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks it with lintian (no
# errors; warnings are shown), installs it with dpkg into a throw-away root,
# and runs qv-init and one command of each manager there, each seeing only
# that root. Removes the package again, which must leave /.qv/ alone.
#   tests/package/check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg unshare chroot; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing; skipped"
    exit 77
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root for the throw-away root (mount namespace, chroot); skipped"
  exit 77
fi

work=$(mktemp -d "$build/package-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/quorvane_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Section\):/  &/p'

if command -v lintian >/dev/null; then
  # Warnings are listed with their reasons in the README; errors fail.
  lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' || true
  lintian --fail-on error --tag-display-limit 0 "$deb" >/dev/null 2>&1 ||
    { echo "lintian found errors"; exit 1; }
  echo "lintian: no errors"
else
  echo "lintian is missing (Debian: lintian); not checked"
fi

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/tmp"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The root has no C library of its own: the host's is bound in below.
dpkg --root="$root" --force-depends --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; exit 1; }
for page in qv-init qv-app-perm-orders-manager qv-shim-manager qv-backup-config-manager; do
  [ -e "$root/usr/share/man/man8/$page.8.gz" ] || { echo "no manual page $page"; exit 1; }
done
[ -e "$root/usr/share/bash-completion/completions/qv-shim-manager" ] ||
  { echo "no completion for qv-shim-manager"; exit 1; }

# In a mount namespace of its own: the host's libraries bound read-only,
# then every command chrooted into the root.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
root=$1
for name in lib lib32 lib64 libx32; do
  if [ -L "/$name" ]; then
    ln -s "$(readlink "/$name")" "$root/$name"
  elif [ -d "/$name" ]; then
    mkdir -p "$root/$name" && mount --bind -o ro "/$name" "$root/$name"
  fi
  if [ -d "/usr/$name" ] && [ ! -L "/usr/$name" ]; then
    mkdir -p "$root/usr/$name" && mount --bind -o ro "/usr/$name" "$root/usr/$name"
  fi
done
run() {
  echo "# $*"
  chroot "$root" "$@"
}
run /usr/sbin/qv-init
run /usr/sbin/qv-app-perm-orders-manager add -x /usr/sbin/qv-init -d W/tmp
run /usr/sbin/qv-app-perm-orders-manager list
run /usr/sbin/qv-shim-manager add -t perl -i /usr/sbin/qv-spf-dump
run /usr/sbin/qv-shim-manager list
run /usr/sbin/qv-backup-config-manager add -d /usr/share
run /usr/sbin/qv-backup-config-manager list
run /usr/sbin/qv-spf-dump /.qv/sys/qv_app_perm_orders.spf
INSIDE
unshare --mount --propagation private bash "$work/inside.sh" "$root" >"$work/run.log" 2>&1 ||
  { cat "$work/run.log"; echo "a command failed in the installed root"; exit 1; }
cat "$work/run.log"
expect() {
  grep -qxF -- "$1" "$work/run.log" || { echo "missing from the output: $1"; exit 1; }
}
expect "created /.qv/sys/qv_app_perm_orders.spf (APO database, 0 records)"
expect "1   /usr/sbin/qv-init"
expect "PERL        /usr/sbin/qv-spf-dump"
expect "1   /usr/share"
expect "      DATA: type: QV_SANDBOX_W_ROOT_DIR, /tmp"
if grep -q 'could not\|Invalid' "$work/run.log"; then
  echo "a command reported a failure"
  exit 1
fi

dpkg --root="$root" --log=/dev/null -r quorvane >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; exit 1; }
[ ! -e "$root/usr/sbin/qv-init" ] || { echo "qv-init left behind by the removal"; exit 1; }
[ -s "$root/.qv/sys/qv_app_perm_orders.spf" ] || { echo "the removal took the APO database"; exit 1; }
echo "installed, run and removed in a throw-away root"
