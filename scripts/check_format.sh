#!/usr/bin/env bash
# Checks that every C and C++ source of the project is formatted as the root .clang-format says,
# with the distribution's clang-format (the version is pinned: another one formats differently).
# Prints each file that differs and the command that formats it; fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
pinned=14
tool=clang-format
command -v "clang-format-$pinned" >/dev/null && tool="clang-format-$pinned"
version=$("$tool" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [[ "$version" != "$pinned" ]]; then
  echo "check_format: $tool is version ${version:-unknown}, the project pins $pinned" >&2
  exit 2
fi
differing=()
while IFS= read -r file; do
  "$tool" --dry-run --Werror "$file" >/dev/null 2>&1 || differing+=("$file")
done < <(git ls-files '*.c' '*.cpp' '*.h')
if ((${#differing[@]})); then
  printf 'Not formatted: %s\n' "${differing[@]}" >&2
  echo "Fix with: $tool -i ${differing[*]}" >&2
  exit 1
fi
echo "check_format: every source file is formatted"
