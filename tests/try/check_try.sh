#!/usr/bin/env bash
# ./try --demo, as root and, where user namespaces allow it, as an ordinary
# user: the tour must succeed, show the kernel stand-in's calls and a real
# Python script started through its shim, and leave the host as it was: no
# /.qv/ or /srv/app/ changed, no mount left, its temporary root removed.
# Then, as root, an administrator's first session as the README prints it,
# with the site's fragment brought in by --bind (a file system mounted below
# it read-only too): the policy written under
# /etc, a directory made under /var, and a lockdown that freezes the
# programs under /usr in the root's layer, never on the host; then the
# manager's change after it, unlocked first and locked down again; and
# qv-init in ./try's shell, as the README says it answers there.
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
  for path in /.qv /srv/app /etc/quorvane /var/log/nginx; do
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

# The first session, with the site's fragment from a directory of the host.
session() {
  local site=$work/site tmp=$work/tmp-session python
  python=$(readlink -f /usr/bin/python3)
  mkdir -p "$site" && mkdir -m 1777 "$tmp"
  printf '%s\n' "monitor-state off" "shim PYTHON3 $python" "backup-root /etc" "" \
    "program /usr/bin/sort" "    read-file /etc/passwd" "    write-dir /var/log/nginx" \
    >"$site/50-web.policy"
  local before status=0
  before=$(host_state; lsattr /usr/bin/sort "$python" /usr/bin/bash)
  # A file system mounted below the bound directory, in a namespace of the
  # test's own, so that the host's mounts stay as they are.
  mkdir "$site/mounted"
  unshare --mount --propagation private -- bash -c 'mount -t tmpfs tmpfs "$1" && shift && exec "$@"' \
    try "$site/mounted" env TMPDIR="$tmp" QV_TRY_BUILD_DIR="$build" "$top/try" --bind "$site" bash -c '
    site=$1
    mkdir -p /etc/quorvane/policy.d /var/log/nginx || exit 1
    qv-policy baseline -o /etc/quorvane/policy.d/00-baseline.policy || exit 1
    cp "$site/50-web.policy" /etc/quorvane/policy.d/ || exit 1
    if touch "$site/written" 2>/dev/null; then echo "the bound directory is writable"; exit 1; fi
    if touch "$site/mounted/written" 2>/dev/null; then echo "a mount below the bound directory is writable"; exit 1; fi
    qv-policy apply /etc/quorvane/policy.d && activate_QV && lockdown_QV || exit 1
    qv-status
    [ $? -le 1 ] || exit 1
    mkdir -p /var/cache/nginx || exit 1
    qv-unlock-progs &&
      qv-app-perm-orders-manager add -x /usr/bin/sort -n 192.168.1.11 -d W/var/cache/nginx &&
      lockdown_QV || exit 1
    qv-policy export | grep -x "    address 192.168.1.11"' try "$site" >"$work/session.out" 2>&1 || status=$?
  echo "---- the first session in ./try: status $status"
  cat "$work/session.out"
  [ "$status" -eq 0 ] || bad "session: status $status"
  for line in "add program /usr/bin/sort" "    add write-dir /var/log/nginx" \
              "change monitor-state off (was on)" "Quorvane is now locked down!" \
              "0 problems, 1 warning"; do
    grep -qxF -- "$line" "$work/session.out" || bad "session: missing: $line"
  done
  [ "$(grep -cx 'Quorvane is now locked down!' "$work/session.out")" -eq 2 ] ||
    bad "session: the manager's change was not locked down again"
  if grep -q "half locked down" "$work/session.out"; then bad "session: half locked down"; fi
  [ "$(host_state; lsattr /usr/bin/sort "$python" /usr/bin/bash)" = "$before" ] ||
    bad "session: the host's /etc/quorvane/, /var/log/nginx/, /.qv/ or programs changed"
  [ ! -e "$site/written" ] || bad "session: wrote into the bound directory"
  [ -z "$(ls -A "$tmp")" ] || bad "session: the root was not removed: $(ls -A "$tmp")"
}
session

# The shell as the README's first session meets it: qv-init's lines before
# the first prompt are those the README prints, and qv-init run again in it
# keeps each item and creates nothing.
shell_start() {
  local tmp=$work/tmp-shell status=0
  mkdir -m 1777 "$tmp"
  printf 'qv-init\n' | env TMPDIR="$tmp" QV_TRY_BUILD_DIR="$build" "$top/try" \
    >"$work/shell.out" 2>"$work/shell.err" || status=$?
  echo "---- qv-init in the shell of ./try: status $status"
  cat "$work/shell.out"
  [ "$status" -eq 0 ] || bad "shell: status $status"
  local printed
  printed=$(sed -n '/^    # qv-init$/,/^    # [^q]/s/^    \(created .*\)/\1/p' "$top/README.md")
  [ -n "$printed" ] || bad "shell: the README prints no qv-init"
  [ "$(grep '^created ' "$work/shell.out")" = "$printed" ] ||
    bad "shell: qv-init at the start does not say what the README prints"
  [ "$(sed -n '/^kept /,$p' "$work/shell.out" | sed 's/^kept //; s/ ([^)]*)$//')" = \
    "$(printf '%s\n' "$printed" | sed 's/^created //; s/ ([^)]*)$//')" ] ||
    bad "shell: qv-init run again does not keep each item"
  [ -z "$(ls -A "$tmp")" ] || bad "shell: the root was not removed: $(ls -A "$tmp")"
}
shell_start

# The README's worked example of qv-learn, run as it prints it: learned,
# found uncovered, applied, and then covered.
learning() {
  local tmp=$work/tmp-learning status=0 example
  mkdir -m 1777 "$tmp"
  example=$(sed -n '/^## Learning what a service needs$/,/^## /{/^    /s/^    //p}' "$top/README.md")
  [ -n "$example" ] || bad "learning: the README prints no example"
  env TMPDIR="$tmp" QV_TRY_BUILD_DIR="$build" "$top/try" bash -c "$example"$'\necho "last status $?"' \
    >"$work/learning.out" 2>&1 || status=$?
  echo "---- the README's qv-learn example in ./try: status $status"
  cat "$work/learning.out"
  [ "$status" -eq 0 ] || bad "learning: status $status"
  for line in "# no record in the configuration" "# nothing is uncovered" "last status 0"; do
    grep -qxF -- "$line" "$work/learning.out" || bad "learning: missing: $line"
  done
  [ -z "$(ls -A "$tmp")" ] || bad "learning: the root was not removed: $(ls -A "$tmp")"
}
learning

if setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user true 2>/dev/null; then
  tour nobody setpriv --reuid=65534 --regid=65534 --clear-groups
else
  echo "---- user namespaces are not available to an ordinary user here: that run is left out"
fi
exit $fail
