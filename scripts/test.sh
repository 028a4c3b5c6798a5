#!/usr/bin/env bash
# test.sh: sets up the machine, builds, and runs every test of the three components; then
# runs them again under the sanitizers and fuzzes for a while:
#   plain  build/       the whole suite
#   asan   build-asan/  the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan   build-tsan/  quicdial's tests (unit, connection, end-to-end) under ThreadSanitizer
#   tsan-cw  build-tsan/  certwarden's tests under ThreadSanitizer
#   portable  build-portable/  quicdial's tests on its portable POSIX platform layer (the
#               one macOS builds; -DQUICDIAL_PORTABLE=ON), with a check that the program
#               imports no Linux-only function
#   libcxx build-libcxx/  quicdial's tests built by clang 16 on LLVM's libc++ (the toolchain
#               family macOS builds with) on the portable layer, with GoogleTest built from
#               source for libc++, and a check that quicdial imports nothing that Apple's
#               libc++ has only after macOS 10.12; certwarden's and pidscope's
#               platform-neutral code is compiled there too
#   nolinux build-nolinux/  a configure as on a system without Linux's own calls and
#               without Debian's root directory (TARVEL_ASSUME_NO_LINUX_CALLS, roots from a
#               PEM bundle), which must name what it leaves out, then builds quicdial
#   format  scripts/format.sh --check: every C++ source in the house style
#   fuzz   build-fuzz/  every libFuzzer target for 30 s (scripts/fuzz.sh)
# A failing stage does not stop the later ones; the script fails when any stage failed.
# It ends with each stage's time and ctest summary, and as its last line one ctest-style
# summary over all stages (each fuzz target counts as one test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# Sanitizer reports stop the process that has one, with its stack; nothing is suppressed.
# exitcode=66 makes a ThreadSanitizer report in a child process visible to the test that
# checks the child's exit status.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"

summary=()  # one line per stage
passed_total=0
failed_total=0
status=0
script_start=$SECONDS

# stage_done NAME START RESULT: records a stage's time and result line.
stage_done() {
  local seconds=$((SECONDS - $2))
  summary+=("$(printf '%-8s %4dm%02ds  %s' "$1" $((seconds / 60)) $((seconds % 60)) "$3")")
  echo "== $1: $3 ($((seconds / 60))m$((seconds % 60))s)"
}

# run_ctest NAME START DIR [ctest args...]: runs ctest in DIR, adds its counts to the
# totals and records the stage. With REPORTS set (a directory the sanitizers' log_path
# points into), a report written there by any process, a child whose exit status no test
# checks included, fails the stage as well: each reporting process counts as one failure.
run_ctest() {
  local name=$1 start=$2 dir=$3
  shift 3
  if [ -n "${REPORTS:-}" ]; then rm -rf "$REPORTS"; mkdir -p "$REPORTS"; fi
  local log
  log=$(mktemp)
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  # The names of failed tests go into the closing summary too, so that the last lines of a
  # long log still say which tests failed.
  local names
  names=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" |
    grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+[0-9]+ - /  failed: /' || true)
  rm -f "$log"
  if [ -z "$line" ]; then
    failed_total=$((failed_total + 1))
    status=1
    stage_done "$name" "$start" "ctest gave no summary (exit $rc)"
    return
  fi
  local failed total
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed_total=$((passed_total + total - failed))
  failed_total=$((failed_total + failed))
  if [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then status=1; fi
  if [ -n "${REPORTS:-}" ] && [ -n "$(ls -A "$REPORTS")" ]; then
    local report count=0
    for report in "$REPORTS"/*; do
      echo "=== sanitizer report: $report"
      head -200 "$report"
      count=$((count + 1))
    done
    failed_total=$((failed_total + count))
    status=1
    line="$line; sanitizer reports from $count processes in $REPORTS"
  fi
  stage_done "$name" "$start" "$line"
  if [ -n "$names" ]; then summary+=("$names"); fi
}

# build_stage NAME START DIR CMAKE_OPTIONS... -- TARGETS...: configures DIR once and builds
# the targets (all when none are given); a failed build fails the stage.
build_stage() {
  local name=$1 start=$2 dir=$3
  shift 3
  local options=() targets=()
  while (($#)) && [ "$1" != "--" ]; do options+=("$1"); shift; done
  if (($#)); then shift; targets=("$@"); fi
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null || return 1
  fi
  if ((${#targets[@]})); then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

# --- plain: set-up, build, the whole suite
start=$SECONDS
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
echo "== build: $((SECONDS - start))s"
run_ctest plain "$start" "$root/build"

# --- asan: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
start=$SECONDS
if build_stage asan "$start" "$root/build-asan" -DSANITIZE_ADDRESS=ON; then
  reports=$root/build-asan/sanitizer-reports
  REPORTS=$reports ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" run_ctest asan "$start" "$root/build-asan"
else
  failed_total=$((failed_total + 1)); status=1
  stage_done asan "$start" "build failed"
fi

# --- tsan: quicdial's and certwarden's tests, each run from its own directory of the build tree
start=$SECONDS
if build_stage tsan "$start" "$root/build-tsan" -DSANITIZE_THREAD=ON -- quicdial/all certwarden/all; then
  reports=$root/build-tsan/sanitizer-reports
  REPORTS=$reports TSAN_OPTIONS="$TSAN_OPTIONS log_path=$reports/tsan" \
    run_ctest tsan "$start" "$root/build-tsan/quicdial"
  start=$SECONDS
  REPORTS=$reports TSAN_OPTIONS="$TSAN_OPTIONS log_path=$reports/tsan" \
    run_ctest tsan-cw "$start" "$root/build-tsan/certwarden"
else
  failed_total=$((failed_total + 1)); status=1
  stage_done tsan "$start" "build failed"
fi

# --- portable: quicdial's whole suite on its portable platform layer, which has no Linux-only
# call (the check PortableBuild.NoLinuxOnlyCalls is part of the suite there)
start=$SECONDS
if build_stage portable "$start" "$root/build-portable" -DQUICDIAL_PORTABLE=ON -- quicdial/all; then
  run_ctest portable "$start" "$root/build-portable/quicdial"
else
  failed_total=$((failed_total + 1)); status=1
  stage_done portable "$start" "build failed"
fi

# --- libcxx: quicdial's whole suite built by clang 16 on libc++ 16 and on the portable
# layer (LibcxxBuild.NothingAfterMacOS10_12 is part of the suite there: the program imports
# none of the C++ library's symbols that Apple's libc++ dates after macOS 10.12), with
# GoogleTest built from its sources for libc++ (Debian's libgtest is built for libstdc++).
# libcxx_targets: what the stage compiles: quicdial with its tests, and the code of
# certwarden (its shared core) and pidscope (the module) that is not platform code,
# compiled here with the Linux stand-ins it links.
libcxx_targets=(quicdial/all certwarden_core pidscope)
start=$SECONDS
if build_stage libcxx "$start" "$root/build-libcxx" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DQUICDIAL_PORTABLE=ON -DGTEST_SOURCE_DIR=/usr/src/googletest \
  -- "${libcxx_targets[@]}"; then
  run_ctest libcxx "$start" "$root/build-libcxx/quicdial"
else
  failed_total=$((failed_total + 1)); status=1
  stage_done libcxx "$start" "build failed"
fi

# --- nolinux: configured as on a system without Linux's own calls and without Debian's
# directory of root certificates (as on macOS): the configure must succeed, name what it
# leaves out and take the roots from a PEM bundle; then quicdial and the platform-neutral
# parts of certwarden and pidscope are built there. Counts as one test.
start=$SECONDS
nolinux_log=$root/build-nolinux/configure.log
rm -rf "$root/build-nolinux"
mkdir -p "$root/build-nolinux"
nolinux_result="configured and built"
if ! cmake -S "$root" -B "$root/build-nolinux" -G Ninja -DTARVEL_ASSUME_NO_LINUX_CALLS=ON \
  -DQUICDIAL_MOZILLA_ROOTS_DIR="$root/build-nolinux/no-roots-here" >"$nolinux_log" 2>&1; then
  cat "$nolinux_log"
  nolinux_result="configure failed"
elif ! grep -q 'quicdial: tests, test server and test tools left out' "$nolinux_log" ||
  ! grep -q "compiling in the roots of " "$nolinux_log" ||
  ! grep -q "certwarden: without its Linux platform layer" "$nolinux_log" ||
  ! grep -q "pidscope: no process layer here" "$nolinux_log"; then
  cat "$nolinux_log"
  nolinux_result="configure did not say what it left out and where the roots came from"
elif ! cmake --build "$root/build-nolinux" -j "$jobs" --target quicdial certwarden_core certwarden_platform \
  pidscope_core; then
  nolinux_result="quicdial or the platform-neutral code of certwarden and pidscope did not build"
fi
if [ "$nolinux_result" = "configured and built" ]; then
  passed_total=$((passed_total + 1))
else
  failed_total=$((failed_total + 1)); status=1
fi
stage_done nolinux "$start" "$nolinux_result"

# --- format: every C++ source in the house style (one test)
start=$SECONDS
if bash "$root/scripts/format.sh" --check; then
  passed_total=$((passed_total + 1))
  stage_done format "$start" "every source in the house style"
else
  failed_total=$((failed_total + 1)); status=1
  stage_done format "$start" "sources not in the house style (bash scripts/format.sh formats them)"
fi

# --- fuzz: every libFuzzer target for 30 seconds
start=$SECONDS
fuzz_log=$(mktemp)
rc=0
bash "$root/scripts/fuzz.sh" 30 2>&1 | tee "$fuzz_log" || rc=$?
fuzz_targets=$(sed -n 's/^fuzz.sh: \([0-9]*\) targets, .*/\1/p' "$fuzz_log" | head -1)
fuzz_failed=$(grep -c 'FAILED (exit' "$fuzz_log" || true)
rm -f "$fuzz_log"
if [ -z "$fuzz_targets" ]; then fuzz_targets=1; fuzz_failed=1; fi
if [ "$rc" -ne 0 ] && [ "$fuzz_failed" -eq 0 ]; then fuzz_failed=1; fi
passed_total=$((passed_total + fuzz_targets - fuzz_failed))
failed_total=$((failed_total + fuzz_failed))
if [ "$rc" -ne 0 ]; then status=1; fi
stage_done fuzz "$start" "$((fuzz_targets - fuzz_failed)) of $fuzz_targets fuzz targets without a finding"

total=$((passed_total + failed_total))
echo
echo "== test.sh: stages (total $(((SECONDS - script_start) / 60))m$(((SECONDS - script_start) % 60))s)"
printf '%s\n' "${summary[@]}"
echo "all stages: $passed_total passed, $failed_total failed"
echo "$((total ? passed_total * 100 / total : 0))% tests passed, $failed_total tests failed out of $total"
exit "$status"
