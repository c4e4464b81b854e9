#!/bin/sh
# Checks the formatting (.clang-format) of the C/C++ lines changed since the commit
# named in .ci/format-base, a commit at which this check passed (every line changed
# since the style file came in was checked there; older lines keep their layout
# until someone edits them; the base moves forward now and then, because every
# file checked costs a clang-format start): new files entirely, changed files in
# the lines they change. Uncommitted changes count. NODRA_FORMAT_BASE names
# another base (a commit or branch). With --fix, formats those lines in place.
set -e
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "check_format: $CLANG_FORMAT not found, formatting not checked"
  exit 77
fi

wanted=${NODRA_FORMAT_BASE:-$(cat .ci/format-base)}
if ! base=$(git rev-parse --verify --quiet "$wanted^{commit}"); then
  echo "check_format: base $wanted is not in this clone (shallow?), formatting not checked"
  exit 77
fi

changed() {
  git diff -M "$@" "$base" -- \
    '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':(exclude)tests/data/**'
}
failed=0
checked=0

# New files are checked whole, all in one call: starting clang-format takes most of
# the time of checking one file.
added=$(changed --name-only --diff-filter=A)
if [ -n "$added" ]; then
  checked=$(echo "$added" | wc -l)
  # shellcheck disable=SC2086
  if [ "${1:-}" = "--fix" ]; then
    "$CLANG_FORMAT" -i $added
  elif ! "$CLANG_FORMAT" --dry-run --Werror $added; then
    for f in $added; do
      "$CLANG_FORMAT" --dry-run --Werror "$f" >/dev/null 2>&1 || failed=$((failed + 1))
    done
  fi
fi

# Changed files in their changed lines: "<file> --lines=<first>:<last>" for the added
# lines of every hunk (renames are followed, so a moved file is checked only where
# its text changed).
ranges=$(changed -U0 --diff-filter=CMR | awk '
  /^\+\+\+ / { file = substr($0, 7); next }
  /^@@ / {
    split($3, added, ",")
    first = substr(added[1], 2)
    count = (2 in added) ? added[2] : 1
    if (count > 0) print file, "--lines=" first ":" (first + count - 1)
  }')
for f in $(echo "$ranges" | awk '{ print $1 }' | uniq); do
  lines=$(echo "$ranges" | awk -v f="$f" '$1 == f { print $2 }')
  checked=$((checked + 1))
  # shellcheck disable=SC2086
  if [ "${1:-}" = "--fix" ]; then
    "$CLANG_FORMAT" -i $lines "$f"
  elif ! "$CLANG_FORMAT" --dry-run --Werror $lines "$f"; then
    failed=$((failed + 1))
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "check_format: $failed of $checked changed files are not formatted as .clang-format says"
  echo "  (tools/check_format.sh --fix formats them)"
  exit 1
fi
echo "check_format: $checked changed files formatted"
