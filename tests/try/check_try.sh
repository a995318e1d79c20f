#!/usr/bin/env bash
# ./try --demo, as root and, where user namespaces allow it, as an ordinary
# user: the tour must succeed, show the kernel stand-in's calls and a real
# Python script started through its shim, and leave the host as it was: no
# /.qv/ or /srv/app/ changed, no mount left, its temporary root removed.
#   tests/try/check_try.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
top=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (run as an ordinary user too, through setpriv); skipped"
  exit 77
fi
work=$(mktemp -d "$build/try-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"  # the ordinary user's run reaches its TMPDIR through it
fail=0
bad() { echo "FAILED: $*"; fail=1; }

# What the tour would touch if it escaped its root.
host_state() {
  for path in /.qv /srv/app; do
    if [ -e "$path" ]; then ls -laR --time-style=full-iso "$path"; else echo "$path absent"; fi
  done
}

tour() { # LABEL PREFIX-COMMAND...
  local label=$1
  shift
  local tmp=$work/tmp-$label
  mkdir -m 1777 "$tmp"
  local before
  before=$(host_state)
  local status=0
  "$@" env TMPDIR="$tmp" QV_TRY_BUILD_DIR="$build" "$top/try" --demo >"$work/$label.out" 2>&1 || status=$?
  echo "---- ./try --demo as $label: status $status"
  cat "$work/$label.out"
  [ "$status" -eq 0 ] || bad "$label: status $status"
  for line in "The tour is complete; the root is removed now." \
              "created /.qv/sys/qv_app_perm_orders.spf (APO database, 0 records)" \
              "kernel: shim execve(script /srv/app/hello.py, interpreter $(readlink -f /usr/bin/python3)) -> starts the interpreter"; do
    grep -qxF -- "$line" "$work/$label.out" || bad "$label: missing: $line"
  done
  grep -q '^Hello from /srv/app/hello.py' "$work/$label.out" || bad "$label: the Python script did not run"
  if grep -q '^!!' "$work/$label.out"; then bad "$label: a step of the tour went wrong"; fi
  [ "$(host_state)" = "$before" ] || bad "$label: the host's /.qv/ or /srv/app/ changed"
  [ -z "$(ls -A "$tmp")" ] || bad "$label: the root was not removed: $(ls -A "$tmp")"
  if grep -qF "$tmp" /proc/self/mountinfo; then bad "$label: a mount of the root is left on the host"; fi
}

# The stage that ./try copies into its roots, made by this run as root.
tour root
if [ -x "$build/programs/qv-monitor-state/qv-monitor-state" ] || [ -x "$build/programs/qv-monitor-state" ]; then
  grep -qx 'Quorvane is now locked down!' "$work/root.out" || bad "root: no lockdown"
fi

if setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user true 2>/dev/null; then
  tour nobody setpriv --reuid=65534 --regid=65534 --clear-groups
else
  echo "---- user namespaces are not available to an ordinary user here: that run is left out"
fi
exit $fail
