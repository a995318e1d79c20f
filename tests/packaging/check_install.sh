#!/usr/bin/env bash
# Installs the build tree as a source install does, under DESTDIR, and
# checks what lands where: with a prefix other than /usr nothing outside
# it, with /usr (or QV_INSTALL_SYSTEM_INTEGRATION=ON) apt's hook
# configuration, the units and the journal's catalog at the places those
# systems read; and that every program an installed file names is there,
# under the prefix it was installed to.
#   tests/packaging/check_install.sh BUILD_DIR UNIT_DIR CATALOG_DIR
set -euo pipefail
build=$1 unit_dir=$2 catalog_dir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "$*"
  failed=1
}

integration=(/etc/apt/apt.conf.d/80quorvane "$catalog_dir/quorvane.catalog")
for unit in quorvane-prune quorvane-status; do
  integration+=("$unit_dir/$unit.service" "$unit_dir/$unit.timer")
done

# install NAME PREFIX [-DQV_INSTALL_SYSTEM_INTEGRATION=ON]: into $work/NAME,
# through the install script when the option is given at installation.
install_to() {
  local dest=$work/$1 prefix=$2
  shift 2
  if [ $# -eq 0 ]; then
    DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$dest.log" 2>&1
  else
    DESTDIR=$dest cmake -DCMAKE_INSTALL_PREFIX="$prefix" "$@" -P "$build/cmake_install.cmake" \
      >"$dest.log" 2>&1
  fi || { cat "$dest.log"; exit 1; }
  (cd "$dest" && find . ! -type d | sed 's/^\.//' | sort) >"$dest.files"
}

# Every program that a text file installed under $dest names by its
# absolute path is installed there; and the file names at least one when
# it is one of those that start programs.
check_named_programs() {
  local dest=$1 prefix=$2 file path
  while read -r file; do
    [ -f "$dest$file" ] && ! [ -L "$dest$file" ] || continue
    grep -Iq . "$dest$file" || continue  # binary
    if grep -q '@QV_[A-Z_]*@' "$dest$file" && [[ $file != *.catalog ]]; then
      fail "$file: a placeholder left: $(grep -o '@QV_[A-Z_]*@' "$dest$file" | head -n 1)"
    fi
    local named=0
    for path in $(grep -o '/[A-Za-z0-9._/-]*/s\?bin/[A-Za-z0-9._-]*' "$dest$file" | sort -u); do
      case $path in
      /bin/* | /usr/bin/*) continue ;;  # the system's own tools (sh, ...)
      esac
      named=1
      [[ $path == "$prefix"/* ]] || fail "$file names $path, outside the prefix $prefix"
      [ -x "$dest$path" ] || fail "$file names $path, which is not installed"
    done
    case $file in
    */80quorvane | *.service)
      [ "$named" = 1 ] || fail "$file names no program of the suite" ;;
    esac
  done <"$dest.files"
}

# A plain install elsewhere: everything under the prefix, no file of
# another system's, and a line that says what was left out.
install_to plain /opt/qv
grep -v '^/opt/qv/' "$work/plain.files" | sed 's/^/outside the prefix: /' | grep . && failed=1
for f in "${integration[@]}"; do
  grep -q "/${f##*/}\$" "$work/plain.files" && fail "installed without being asked for: $f"
done
grep -q 'Not installed, as the prefix is not /usr' "$work/plain.log" ||
  fail "the plain install does not say what it left out"
for f in sbin/qv-init sbin/qv-package-hook share/man/man8/qv-init.8.gz \
  share/man/man5/quorvane-policy.5.gz share/doc/quorvane/copyright; do
  grep -qx "/opt/qv/$f" "$work/plain.files" || fail "not installed: /opt/qv/$f"
done
check_named_programs "$work/plain" /opt/qv

# The package's prefix, and another one with the option: the files of the
# other systems in their places, naming the programs where they are.
for name in usr opt; do
  if [ "$name" = usr ]; then
    prefix=/usr
    install_to usr /usr
  else
    prefix=/opt/qv
    install_to opt /opt/qv -DQV_INSTALL_SYSTEM_INTEGRATION=ON
  fi
  outside=$(grep -v "^$prefix/" "$work/$name.files" || true)
  expected=$(printf '%s\n' "${integration[@]}" | grep -v "^$prefix/" | sort)
  [ "$outside" = "$expected" ] ||
    fail "$name: outside the prefix: $(echo $outside); expected: $(echo $expected)"
  for f in "${integration[@]}"; do
    grep -qx "$f" "$work/$name.files" || fail "$name: not installed: $f"
  done
  check_named_programs "$work/$name" "$prefix"
done

# A prefix with a blank, which apt's shell and systemd would split: the
# install stops, saying why, before it writes a file of another system's.
if DESTDIR=$work/blank cmake -DCMAKE_INSTALL_PREFIX="/opt/q v" \
  -DQV_INSTALL_SYSTEM_INTEGRATION=ON -P "$build/cmake_install.cmake" >"$work/blank.log" 2>&1; then
  fail "installed to a prefix with a blank, which apt's hook lines would split"
fi
grep -q "cannot name the programs" "$work/blank.log" || fail "the refused install does not say why"
[ -e "$work/blank/etc" ] && fail "a prefix with a blank: $(cd "$work/blank" && find etc ! -type d)"

[ "$failed" = 0 ] || exit 1
echo "installed to /opt/qv, /usr and /opt/qv with the system's files, each naming only what it installed"
