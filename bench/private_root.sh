# Sourced by the benchmark scripts: runs a script inside a throw-away root
# as the suite's programs will run, installed: in a mount namespace of its
# own and chrooted, with /usr, /etc and the build tree bound read-only and
# /dev bound, so that nothing outside the root can change; in a process
# namespace of its own, where the kernel takes no audit record, with a
# /proc of that namespace (the host's would name other processes by the
# numbers that the programs inside see).
#
#   run_in_root ROOT BUILD SCRIPT [PROGRAMS]
#
# PROGRAMS: a host directory of programs to bind at /usr/local/bin.
# OWN_ETC=1 in the environment leaves ROOT's own /etc unbound, for a
# benchmark that puts files of its own there.
run_in_root() {
  unshare -m --propagation private --pid --fork bash -c '
    set -e
    root=$1; build=$2; script=$3; programs=$4
    etc=/etc
    [ "${OWN_ETC:-}" != 1 ] || etc=
    for d in /usr $etc "$build"; do
      mount --bind "$d" "$root$d"
      mount -o remount,bind,ro "$root$d"
    done
    [ -z "$programs" ] || mount --bind "$programs" "$root/usr/local/bin"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    chroot "$root" /bin/bash -c "$script"
  ' bench "$1" "$2" "$3" "${4:-}"
}

# Makes ROOT's skeleton for run_in_root: the mount points of what it binds,
# a /tmp that all may write, the host's links of /bin and /lib, and the
# folders DIRS... below ROOT.
#
#   make_root ROOT BUILD [DIRS...]
make_root() {
  local root=$1 build=$2 link dir
  shift 2
  mkdir -p "$root/tmp" "$root/usr" "$root/etc" "$root/proc" "$root/dev" "$root$build"
  for dir in "$@"; do mkdir -p "$root/$dir"; done
  chmod 1777 "$root/tmp"
  for link in bin sbin lib lib32 lib64; do
    if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
  done
}

# Every program and location that make_apo_db's first RECORDS records name,
# for the benchmarks that check or resolve them: the programs in the host
# directory PROGRAMS (bound at /usr/local/bin inside), the directories and
# files in ROOT, whose /etc is its own.
#
#   make_record_files ROOT PROGRAMS RECORDS
make_record_files() {
  local root=$1 programs=$2 records=$3 ids
  ids=$(mktemp)
  seq -f '%06g' 0 $((records - 1)) > "$ids"
  mkdir -p "$programs" "$root/srv/www" "$root/var/log"
  (
    cd "$programs"
    sed 's|^|service-|' "$ids" | xargs touch
    sed 's|^|service-|' "$ids" | xargs chmod 755
  )
  (
    cd "$root"
    sed 's|^|srv/www/site-|' "$ids" | xargs mkdir
    sed 's|^|etc/service-|' "$ids" | xargs mkdir
    sed 's|^|etc/service-|; s|$|/main.conf|' "$ids" | xargs touch
    sed 's|^|var/log/service-|' "$ids" | xargs mkdir
    sed 's|^|var/log/service-|; s|$|/access.log|' "$ids" | xargs touch
  )
  rm -f "$ids"
}
