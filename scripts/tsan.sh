#!/usr/bin/env bash
# Builds the router library's tests with ThreadSanitizer into build/tsan (a configuration of
# its own, not part of CI) and runs the given gtest filter, by default the transports stress
# test for 10 seconds. Any race report fails the run.
#   bash scripts/tsan.sh ['Suite.*:Other.*']
# g++ cannot instrument the fences of the library headers (-Wtsan); they are left as they are.
# Warnings stay warnings here: -O1 with the sanitizer finds different ones than the CI build.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
zorv_setup
BUILD="${ZORV_TSAN_BUILD:-$ZORV_ROOT/build/tsan}"
zorv_configure "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DZORV_WERROR=OFF -DZORV_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan -O1 -g" -DCMAKE_C_FLAGS="-fsanitize=thread -O1 -g" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$BUILD" -j "$(zorv_jobs)" --target test_libzorv
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
export ZORV_STRESS_SECONDS="${ZORV_STRESS_SECONDS:-10}"
"$BUILD/tests/test_libzorv" --gtest_filter="${1:-TransportsStress.*}"
