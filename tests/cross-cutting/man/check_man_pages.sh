#!/usr/bin/env bash
# Every program has a manual page, and every page renders without a single
# warning (as groff and man-db see it, and as lintian asks man-db), has the
# sections an administrator looks for, and refers only to pages that exist.
#   tests/cross-cutting/man/check_man_pages.sh PROGRAMS_DIR
set -uo pipefail
programs=$1
if ! command -v groff >/dev/null; then
  echo "groff is missing (Debian: groff-base); skipped"
  exit 77
fi
fail=0
bad() { echo "$1: $2"; fail=1; }

for dir in "$programs"/*/; do
  name=$(basename "$dir")
  if [ -e "$dir/$name.cpp" ] && [ ! -e "$dir/$name.8" ]; then
    bad "$name" "no manual page $name.8"
  fi
done

pages=("$programs"/*/*.8 "$programs"/*/*.5)
for page in "${pages[@]}"; do
  name=$(basename "$page")
  out=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
  [ -z "$out" ] || bad "$name" "groff: $out"
  if command -v man >/dev/null; then
    out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$out" ] || bad "$name" "man: $out"
  fi
  # A program's page (8) and a format's page (5) have their own sections.
  sections=(NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" EXAMPLES "SEE ALSO")
  [ "${page##*.}" = 5 ] && sections=(NAME DESCRIPTION EXAMPLES "SEE ALSO")
  for section in "${sections[@]}"; do
    grep -q "^\.SH \"\?$section\"\?\$" "$page" || bad "$name" "no $section section"
  done
  # References to the suite's own pages: .BR name (8)
  while read -r ref; do
    file=${ref//\\/}
    [ -e "$programs/$file/$file.8" ] || bad "$name" "refers to $file(8), which has no page"
  done < <(sed -n 's/^\.BR \(qv[^ ]*\|[a-z]*_QV\) (8).*/\1/p' "$page")
done
[ $fail -eq 0 ] && echo "${#pages[@]} manual pages checked"
exit $fail
