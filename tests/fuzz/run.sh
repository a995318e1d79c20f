#!/usr/bin/env bash
# Builds the SPF loader fuzz target with clang's libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzes it for a
# while from a seed corpus of small real databases.
#   tests/fuzz/run.sh [SECONDS]   (default 60)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=$top/build/fuzz
mkdir -p "$out/corpus" "$out/artifacts"

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$top/spf" -I"$top/os" "$top"/spf/*.cpp "$top"/os/qv_unix.cpp "$top"/os/replace_file.cpp \
  "$top/tests/fuzz/spf_load_fuzz.cpp" -o "$out/spf_load_fuzz"

seed() { printf "$2" > "$out/corpus/$1"; }
hdr='\x01\x00\xfe\x04'
# An empty database; the program entry example; a web server's record with
# a files group and an address; a shim configuration; a big-endian file;
# a named meta field; a width-1 and a width-8 file.
seed empty          "${hdr}\x00\x00\x00\x00"
seed program        "${hdr}\x01\x00\x00\x00\x0a\x80\x01\x00\x00\x00\x02\x00\x07\x00\x00\x00/bin/ls"
seed webserver      "${hdr}\x01\x00\x00\x00\x0a\x80\x03\x00\x00\x00\x02\x00\x0f\x00\x00\x00/usr/sbin/nginx\x0f\x80\x02\x00\x00\x00\x0c\x00\x15\x00\x00\x00/etc/nginx/nginx.conf\x0d\x00\x0e\x00\x00\x00/var/log/nginx\x1b\x80\x01\x00\x00\x00\x1c\x00\x04\x00\x00\x00\xc0\xa8\x01\x0a"
seed shim           "${hdr}\x02\x00\x00\x00\x03\x80\x01\x00\x00\x00\x01\x00\x10\x00\x00\x00/usr/bin/python3\x02\x80\x01\x00\x00\x00\x01\x00\x0c\x00\x00\x00/usr/bin/php"
seed bigendian      "\x01\xfe\x00\x04\x00\x00\x00\x01\x80\x0a\x00\x00\x00\x01\x00\x02\x00\x00\x00\x07/bin/ls"
seed named          "${hdr}\x01\x00\x00\x00\x0a\xc0\x03\x00\x00\x00rec\x01\x00\x00\x00\x28\x40\x01\x00\x00\x00n\x04\x00\x00\x00/srv"
seed width1         "\x01\x00\xfe\x01\x01\x00\x00\x00\x28\x00\x04/srv"
seed width8         "\x01\x00\xfe\x08\x01\x00\x00\x00\x28\x00\x04\x00\x00\x00\x00\x00\x00\x00/srv"

# Inputs that once crashed stay in the corpus as regression cases.
if [ -d "$top/tests/fuzz/regressions" ]; then
  cp "$top/tests/fuzz/regressions/"* "$out/corpus/" 2>/dev/null || true
fi

# tmpfs where there is one: the store's fsync costs nothing there.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/spf-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export SPF_FUZZ_SCRATCH=$scratch
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
"$out/spf_load_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$out/artifacts/" "$out/corpus"
