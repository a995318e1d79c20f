#!/usr/bin/env bash
# Times qv-version-manager prune --all over 10,000 files of 20 versions
# each, keeping 5 of each (--keep-last 5), next to the least that the same
# work takes in the shell: xargs rm of the same 150,000 copies and cp of
# the same 10,000 new version lists over the old ones. Prune also flushes
# the new lists and their directories before it removes a copy; the floor
# flushes nothing. The files lie 100 to a directory in 100 directories.
# Every run starts from the same tree, copied in and flushed. The programs
# run in a throw-away root (mount namespace and chroot, /usr, /etc and the
# build tree bound read-only), so the host's /.qv is never touched. Needs
# root, hyperfine and python3; prints the ratio (target: at most 2).
#
#   bench/prune_bench.sh [BUILD_DIR] [RUNS]      (default: build/default, 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
runs=${2:-5}
manager=$build/programs/qv-version-manager
[ -x "$manager" ] || { echo "build first: cmake --build build/default --target qv-version-manager" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: mount namespace and chroot" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/prune-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/.qv/sys" "$root/.qv/b" "$root/tmp" "$root/usr" "$root/etc" "$root/proc" \
         "$root/dev" "$root$build" "$root/bench"
chmod 1777 "$root/tmp"
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done

# The tree as qv-backup leaves it (a version a day, read-only copies of 200
# bytes, lists of 0600), the new lists as prune leaves them, and the copies
# it removes.
python3 - "$root/bench" <<'PY'
import os, sys
bench = sys.argv[1]
template, lists = bench + "/template", bench + "/lists"
removed = open(bench + "/removed", "w")
stamps = ["2201%02d_103000A" % day for day in range(1, 21)]
for d in range(100):
    rel = "srv/site-%02d" % d
    for path in (template + "/" + rel, lists + "/" + rel):
        os.makedirs(path, 0o700, exist_ok=True)
    for f in range(100):
        name = "file-%03d.conf" % f
        base = template + "/" + rel + "/" + name
        for i, s in enumerate(stamps):
            with open(base + "." + s, "w") as c:
                c.write(("%s %s\n" % (name, s)) * 8)
            os.chmod(base + "." + s, 0o400)
            if i < 15:
                removed.write("/.qv/b/%s/%s.%s\n" % (rel, name, s))
        with open(base + ".versions", "w") as v:
            v.write("".join(stamps))
        os.chmod(base + ".versions", 0o600)
        with open(lists + "/" + rel + "/" + name + ".versions", "w") as v:
            v.write("".join(stamps[15:]))
        os.chmod(lists + "/" + rel + "/" + name + ".versions", 0o600)
removed.close()
PY

inside=$(cat <<SCRIPT
set -e
restore="rm -rf /.qv/b && cp -a /bench/template /.qv/b && sync"
echo "== prune --all over 10,000 files of 20 versions keeping 5, next to xargs rm and cp"
hyperfine --warmup 1 --runs $runs --prepare "\$restore" --export-json /bench/times.json \
  "$manager prune --all --keep-last 5" \
  "xargs rm -f < /bench/removed && cp -a /bench/lists/. /.qv/b/"
# The figure means something only if prune did what the floor does.
eval "\$restore"
$manager prune --all --keep-last 5
(cd /.qv/b && find . -type f | sort) > /tmp/pruned
eval "\$restore"
xargs rm -f < /bench/removed && cp -a /bench/lists/. /.qv/b/
(cd /.qv/b && find . -type f | sort) > /tmp/floor
cmp -s /tmp/pruned /tmp/floor || { echo "prune left another tree than the floor" >&2; exit 1; }
SCRIPT
)

. "$top/bench/private_root.sh"
run_in_root "$root" "$build" "$inside"
python3 - "$root/bench/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
prune, floor = results[0]["mean"], results[1]["mean"]
print("prune %.3f s, floor %.3f s: ratio %.2f (target: at most 2)" % (prune, floor, prune / floor))
PY
