#!/usr/bin/env bash
# Builds the test configuration (AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
zorv_setup test
bash "$ZORV_ROOT/scripts/check-layers.sh"
bash "$ZORV_ROOT/scripts/check-setup.sh"
BUILD="${ZORV_TEST_BUILD:-$ZORV_ROOT/build/test}"
# No benchmarks: no test runs them, and they are a third of the build. Line tables only (-g1):
# the sanitizers' reports keep their function names, files and lines, and a sanitizer compile
# spends a fifth less without the variable tracking of full debug information.
# The test programs in batches of files (a batch parses the heavy headers once).
zorv_configure "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON -DZORV_WERROR=ON -DZORV_BENCH=OFF -DCMAKE_CXX_FLAGS="-O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" -DZORV_UNITY_BATCH="${ZORV_UNITY_BATCH:-8}"
cmake --build "$BUILD" -j "$(zorv_jobs)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$BUILD"
# At most ZORV_LIVE_NETWORKS (5) local networks at once, however many cores the machine has.
SPEC="$BUILD/live-resources.json"
printf '{"version":{"major":1,"minor":0},"local":[{"localnet":[{"id":"0","slots":%d}]}]}\n' \
  "${ZORV_LIVE_NETWORKS:-5}" >"$SPEC"
ctest --output-on-failure -j "$(zorv_jobs)" --timeout 600 --resource-spec-file "$SPEC" "$@"
