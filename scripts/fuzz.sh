#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds every libFuzzer target with clang into build-fuzz/ and runs
# each for SECONDS seconds (default 30), starting from a scratch copy of its seed corpus
# (<component>/fuzz/corpus/<target>/; the tree's corpora are never written). Fails when
# any target crashes, leaks, hangs or runs out of memory, and then prints the reproducer
# (kept under build-fuzz/fuzz-artifacts/<target>/) and the report with its stack.
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (targets run at once,
# default 3), FUZZ_TARGETS (space-separated target names; default all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-3}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: fuzz.sh [SECONDS]" >&2
  exit 2
fi

# Every component with a fuzz/ directory contributes the targets built there.
components=()
for cml in "$root"/*/fuzz/CMakeLists.txt; do
  components+=("$(basename "$(dirname "$(dirname "$cml")")")")
done

if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DBUILD_FUZZERS=ON >/dev/null
fi
build_targets=()
for c in "${components[@]}"; do build_targets+=("$c/fuzz/all"); done
cmake --build "$dir" -j "$(nproc)" --target "${build_targets[@]}"

# target name -> component, for every fuzz executable that was built.
declare -A component_of=()
for c in "${components[@]}"; do
  while IFS= read -r exe; do
    component_of[$(basename "$exe")]=$c
  done < <(find "$dir/$c/fuzz" -maxdepth 1 -type f -executable | sort)
done
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=($FUZZ_TARGETS)
else
  mapfile -t targets < <(printf '%s\n' "${!component_of[@]}" | sort)
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets were built" >&2
  exit 1
fi
for name in "${targets[@]}"; do
  if [ -z "${component_of[$name]:-}" ]; then
    echo "fuzz.sh: no fuzz target named $name" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts_root=$dir/fuzz-artifacts

# run_target NAME: one fuzzing run; its log goes to $work/NAME.log, its exit status to
# $work/NAME.rc.
run_target() {
  local name=$1 c=${component_of[$1]}
  local corpus=$work/$name.corpus seeds=$root/$c/fuzz/corpus/$name
  local artifacts=$artifacts_root/$name
  mkdir -p "$corpus" "$artifacts"
  if [ -d "$seeds" ]; then cp -R "$seeds/." "$corpus/"; fi
  local rc=0
  "$dir/$c/fuzz/$name" "$corpus" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
}

touch "$work/.start"
echo "fuzz.sh: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

# final_stat NAME KEY: a value from libFuzzer's final statistics; status_field NAME KEY:
# one from its last status line.
final_stat() { sed -n "s/^stat::$2: *//p" "$work/$1.log" | tail -1; }
status_field() { grep -E '^#[0-9]+' "$work/$1.log" | tail -1 | sed -n "s/.* $2: \([0-9]*\).*/\1/p"; }

failed=()
printf '%-32s %12s %8s %8s %8s %s\n' target executions cov features corpus result
for name in "${targets[@]}"; do
  rc=$(cat "$work/$name.rc" 2>/dev/null || echo 1)
  result=ok
  if [ "$rc" != 0 ]; then result="FAILED (exit $rc)"; failed+=("$name"); fi
  printf '%-32s %12s %8s %8s %8s %s\n' "$name" "$(final_stat "$name" number_of_executed_units)" \
    "$(status_field "$name" cov)" "$(status_field "$name" ft)" \
    "$(find "$work/$name.corpus" -type f | wc -l)" "$result"
done

for name in "${failed[@]}"; do
  echo
  echo "=== $name failed; reproducer(s):"
  find "$artifacts_root/$name" -type f -newer "$work/.start" -printf '  %p\n' 2>/dev/null
  echo "  replay: $dir/${component_of[$name]}/fuzz/$name <reproducer>"
  echo "--- report"
  log=$work/$name.log
  if grep -qE '^==[0-9]+==(ERROR|WARNING)|runtime error|ERROR: libFuzzer|deadly signal' "$log"; then
    # From the first report line to the sanitizer's SUMMARY (the stack, without the shadow
    # dump), then libFuzzer's lines about the input.
    awk '!on && (/^==[0-9]+==(ERROR|WARNING)/ || /runtime error/ || /ERROR: libFuzzer/ || /deadly signal/) {on=1}
         on && !done {print} on && /^SUMMARY: / {done=1}' "$log" | head -200
    grep -E '^(MS: |Test unit written|Base64: |artifact_prefix)' "$log" || true
  else
    tail -80 "$log"
  fi
done
if ((${#failed[@]})); then
  echo "fuzz.sh: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz.sh: all ${#targets[@]} targets ran ${seconds}s without a finding"
