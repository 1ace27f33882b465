#!/usr/bin/env bash
# The clang build of the whole tree with every libFuzzer target (fuzz/, -DZORV_FUZZ=ON) into
# build/fuzz, then a run of each target on a copy of its corpus (fuzz/corpus/NAME, where it
# has one), so a change that breaks the clang build or a fuzz target shows. Not part of the
# CI test command (the clang build of the tree takes as long as the test build).
#
#   bash scripts/check-fuzz.sh [--seconds S] [--jobs N] [--build-only] [NAME...]
#
# --seconds: how long each target runs (default 60; 0 runs each input of the corpus once);
# --jobs: how many targets run at once (default 1); --build-only: builds, runs nothing;
# NAME...: only these targets (fuzz/NAME.cpp).
# A crash, a leak or a sanitizer report fails the check; the target's output stays in
# build/fuzz/runs/NAME.log. ZORV_JOBS sets the build jobs, ZORV_FUZZ_BUILD another folder.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SECS=60 JOBS=1 BUILD_ONLY=false
declare -a NAMES=()
while (( $# )); do
  case "$1" in
    --seconds) SECS="${2:?}"; shift 2 ;;
    --jobs) JOBS="${2:?}"; shift 2 ;;
    --build-only) BUILD_ONLY=true; shift ;;
    -h|--help) sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    -*) echo "check-fuzz: unknown option $1" >&2; exit 2 ;;
    *) NAMES+=("$1"); shift ;;
  esac
done
[[ "$SECS" =~ ^[0-9]+$ ]] || { echo "check-fuzz: --seconds takes a number" >&2; exit 2; }
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "check-fuzz: --jobs takes a number from 1" >&2; exit 2; }
command -v clang++ >/dev/null || { echo "check-fuzz: clang++ is not installed (scripts/packages/fuzz.txt)" >&2; exit 1; }
zorv_setup test
BUILD="${ZORV_FUZZ_BUILD:-$ZORV_ROOT/build/fuzz}"
CC=clang CXX=clang++ zorv_configure "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DZORV_FUZZ=ON -DZORV_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-O1 -g"
if (( ${#NAMES[@]} == 0 )); then
  for src in "$ZORV_ROOT"/fuzz/*.cpp; do NAMES+=("$(basename "$src" .cpp)"); done
fi
# the whole tree, so that the clang build of every program and test is checked too
cmake --build "$BUILD" -j "$(zorv_jobs)"
$BUILD_ONLY && { echo "check-fuzz: built ${#NAMES[@]} targets in $BUILD"; exit 0; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
RUNS="$BUILD/runs"
mkdir -p "$RUNS"
# One target's run; its outcome goes to RUNS/NAME.result ("ok ..." or "FAILED").
run_target() {
  local name=$1 bin="$BUILD/fuzz/fuzz_$1" work="$RUNS/$1.corpus" args
  [[ -x "$bin" ]] || { echo "FAILED: no target fuzz_$name" >"$RUNS/$name.result"; return; }
  # new inputs go to a scratch copy: the committed corpus stays as it is
  rm -rf "$work"
  mkdir -p "$work"
  [[ -d "$ZORV_ROOT/fuzz/corpus/$name" ]] && cp -r "$ZORV_ROOT/fuzz/corpus/$name/." "$work/"
  if (( SECS > 0 )); then
    args=(-max_total_time="$SECS" -timeout=25 -rss_limit_mb=2048 "$work")
  else
    args=(-runs=0 "$work")
  fi
  if "$bin" "${args[@]}" >"$RUNS/$name.log" 2>&1; then
    # the last status line ("#RUNS<tab>DONE cov: ..."); the recommended dictionary printed after
    # it holds lines of '#' and quoted inputs, which are neither counts nor coverage
    local status
    status=$(grep -E '^#[0-9]+[[:space:]]' "$RUNS/$name.log" | tail -1)
    echo "ok ($(grep -o 'cov: [0-9]*' <<<"$status"), $(grep -o '^#[0-9]*' <<<"$status" | tr -d '#') runs, $(find "$work" -type f | wc -l) inputs)" >"$RUNS/$name.result"
    rm -rf "$work"
  else
    echo "FAILED (exit $?), see $RUNS/$name.log" >"$RUNS/$name.result"
  fi
}

for name in "${NAMES[@]}"; do
  rm -f "$RUNS/$name.result"
  while (( $(jobs -rp | wc -l) >= JOBS )); do wait -n || true; done
  run_target "$name" &
done
wait
failed=()
for name in "${NAMES[@]}"; do
  result=$(cat "$RUNS/$name.result" 2>/dev/null || echo "FAILED: no outcome")
  echo "check-fuzz: $name $result"
  [[ "$result" == ok* ]] || failed+=("$name")
done
if (( ${#failed[@]} )); then
  echo "check-fuzz: ${#failed[@]} of ${#NAMES[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "check-fuzz: all ${#NAMES[@]} targets ran clean"
