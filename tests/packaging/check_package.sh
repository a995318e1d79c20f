#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks it with lintian (no
# errors; warnings are shown), installs it with dpkg into a throw-away root,
# and runs qv-init, one command of each manager and the prune service's
# command there, each seeing only that root. Upgrades, removes and purges the
# package again: the timer is enabled on installation and then left as the
# administrator set it, and neither removal nor purge touches /.qv/.
#   tests/packaging/check_package.sh BUILD_DIR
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
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/tmp" "$root/dev" \
  "$work/layers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available" "$root/dev/null"

# In a mount namespace of its own (and a process namespace, where the
# kernel takes no audit record from the programs), the root gets the host's programs and
# libraries as writable layers (the maintainer scripts run in it with the
# host's shell and Debian's systemd helpers; nothing reaches the host), then
# dpkg installs, upgrades, removes and purges the package there, and every
# command runs chrooted into the root.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
root=$1 layers=$2 deb=$3
for name in usr bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$name" ]; then
    ln -s "$(readlink "/$name")" "$root/$name"
  elif [ -d "/$name" ]; then
    mkdir -p "$root/$name" "$layers/$name" "$layers/$name.work"
    mount -t overlay overlay \
      -o "lowerdir=/$name,upperdir=$layers/$name,workdir=$layers/$name.work" "$root/$name"
  fi
done
mount --bind /dev/null "$root/dev/null"
run() {
  echo "# $*"
  chroot "$root" "$@"
}
dpkg_root() {
  echo "# dpkg $*"
  dpkg --root="$root" --force-depends --log=/dev/null "$@"
}
timer() {
  local prune status
  prune=$(systemctl --root="$root" is-enabled quorvane-prune.timer 2>/dev/null || true)
  status=$(systemctl --root="$root" is-enabled quorvane-status.timer 2>/dev/null || true)
  echo "timers: prune ${prune:-none}, status ${status:-none}"
}
dpkg_root -i "$deb"
for page in qv-init qv-app-perm-orders-manager qv-shim-manager qv-backup-config-manager; do
  [ -e "$root/usr/share/man/man8/$page.8.gz" ] || echo "no manual page $page"
done
[ -e "$root/usr/share/bash-completion/completions/qv-shim-manager" ] ||
  echo "no completion for qv-shim-manager"
timer
if systemd-analyze --help 2>/dev/null | grep -q -- '--root'; then
  systemd-analyze verify --man=no --root="$root" quorvane-prune.timer quorvane-prune.service \
    quorvane-status.timer quorvane-status.service && echo "units verified"
fi
# The journal's catalog, rebuilt as the journal's package does on a change,
# explains every kind of entry the suite writes.
ids=$(sed -n 's/^-- \([0-9a-f]\{32\}\)$/\1/p' "$root/usr/lib/systemd/catalog/quorvane.catalog")
journalctl --root="$root" --update-catalog
echo "catalog: $(journalctl --root="$root" --list-catalog $ids | wc -l) of $(echo $ids | wc -w) explained"
run /usr/sbin/qv-init
run /usr/sbin/qv-app-perm-orders-manager add -x /usr/sbin/qv-init -d W/tmp
run /usr/sbin/qv-app-perm-orders-manager list
run /usr/sbin/qv-shim-manager add -t perl -i /usr/sbin/qv-spf-dump
run /usr/sbin/qv-shim-manager list
run /usr/sbin/qv-backup-config-manager add -d /usr/share
run /usr/sbin/qv-backup-config-manager list
run /usr/sbin/qv-spf-dump /.qv/sys/qv_app_perm_orders.spf
# The service's own command line, with its default rules, on a version
# that qv-backup made.
mkdir -p "$root/usr/share/quorvane-test"
echo one >"$root/usr/share/quorvane-test/file"
run /usr/sbin/qv-backup /usr/share/quorvane-test/file
unit=$(ls "$root"/{usr/,}lib/systemd/system/quorvane-prune.service 2>/dev/null | head -n 1)
rules=$(sed -n 's/^Environment="QV_PRUNE_RULES=\(.*\)"$/\1/p' "$unit")
command=$(sed -n 's/^ExecStart=//p' "$unit")
eval "run ${command//\$QV_PRUNE_RULES/$rules}"
# The status service's command, where the node exporter's collector reads:
# its findings (status 1 or 2) are a success of the unit.
mkdir -p "$root/var/lib/prometheus/node-exporter"
unit=$(ls "$root"/{usr/,}lib/systemd/system/quorvane-status.service 2>/dev/null | head -n 1)
status=0
eval "run $(sed -n 's/^ExecStart=//p' "$unit")" >/dev/null || status=$?
grep -q "^SuccessExitStatus=1 2$" "$unit" && [ "$status" -le 2 ] &&
  grep -q '^quorvane_problems ' "$root/var/lib/prometheus/node-exporter/quorvane.prom" &&
  echo "the status service wrote its metrics"

# An upgrade keeps the timers as they are: enabled, or disabled by the
# administrator.
dpkg_root -i "$deb"
timer
systemctl --root="$root" disable quorvane-prune.timer 2>&1
systemctl --root="$root" enable quorvane-status.timer 2>&1
dpkg_root -i "$deb"
timer
dpkg_root -r quorvane
[ ! -e "$root/usr/sbin/qv-init" ] || echo "qv-init left behind by the removal"
[ -s "$root/.qv/sys/qv_app_perm_orders.spf" ] || echo "the removal took the APO database"
dpkg_root -i "$deb"
timer
dpkg_root -P quorvane
timer
[ -s "$root/.qv/sys/qv_app_perm_orders.spf" ] || echo "the purge took the APO database"
{ find "$root/etc/systemd/system" -name 'quorvane-*' 2>/dev/null || true; } | sed 's/^/left by the purge: /'
dpkg_root -i "$deb"
timer
INSIDE
unshare --mount --propagation private --pid --fork bash "$work/inside.sh" "$root" "$work/layers" "$deb" \
  >"$work/run.log" 2>&1 || { cat "$work/run.log"; echo "a step failed in the installed root"; exit 1; }
cat "$work/run.log"
expect() {
  grep -qxF -- "$1" "$work/run.log" || { echo "missing from the output: $1"; exit 1; }
}
expect "created /.qv/sys/qv_app_perm_orders.spf (APO database, 0 records)"
expect "1   /usr/sbin/qv-init"
expect "PERL        /usr/sbin/qv-spf-dump"
expect "1   /usr/share"
expect "      DATA: type: QV_SANDBOX_W_ROOT_DIR, /tmp"
expect "pruned 0 versions of 0 files, 0 bytes freed"
expect "units verified"
expect "catalog: 19 of 19 explained"
expect "the status service wrote its metrics"
# The prune's timer enabled on installation, the status's not; each kept
# as the administrator set it by an upgrade and by a removal and
# installation; gone with a purge, which forgets the choice.
diff <(sed -n 's/^timers: //p' "$work/run.log") <(printf '%s\n' \
  "prune enabled, status disabled" "prune enabled, status disabled" \
  "prune disabled, status enabled" "prune disabled, status enabled" \
  "prune none, status none" "prune enabled, status disabled") ||
  { echo "the timer's state is not as expected"; exit 1; }
if grep -q 'could not\|Invalid\|^no \|left behind\|took the\|^left by' "$work/run.log"; then
  echo "a step reported a failure"
  exit 1
fi
echo "installed, run and removed in a throw-away root"
