#!/usr/bin/env bash
# format.sh [--check] [PATH...]: formats the tree's C and C++ sources in place with the
# house style (.clang-format), or with --check lists every file the formatter would change
# and fails when there is one. Without PATHs: every *.c, *.cpp, *.h and *.hpp file that
# git tracks or would add (untracked and not ignored).
# One formatter version for everyone (clang-format-16, which scripts/setup.sh installs):
# versions differ in what they change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
formatter=clang-format-16
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if ! command -v "$formatter" >/dev/null; then
  echo "format.sh: $formatter not found (bash scripts/setup.sh installs it)" >&2
  exit 2
fi

cd "$root"
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' '*.hpp')
fi
if ((${#files[@]} == 0)); then exit 0; fi

if ((check == 0)); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$formatter" -i --style=file
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  if ! "$formatter" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then unformatted+=("$f"); fi
done
if ((${#unformatted[@]})); then
  printf 'format.sh: not formatted: %s\n' "${unformatted[@]}" >&2
  echo "format.sh: ${#unformatted[@]} of ${#files[@]} files differ from the house style (bash scripts/format.sh formats them)" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files in the house style"
