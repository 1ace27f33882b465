#!/usr/bin/env bash
# Instructions per MiB of one stream over the test pipe (garlic-encrypted Data messages between
# two destinations in one process), counted by Callgrind in the Release build's
# bench_streaming: only the transfer itself is counted (CountedTransfer), once for a small and
# once for a larger stream, and the difference divided by the difference in MiB, so that the
# stream's opening and the first windows cancel out. Needs valgrind (apt-get install -y
# valgrind). Usage: scripts/callgrind-streaming.sh [small MiB] [large MiB]; not part of CI.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SMALL=${1:-2}
LARGE=${2:-10}
command -v valgrind >/dev/null || { echo "callgrind-streaming: valgrind is missing (apt-get install -y valgrind)" >&2; exit 1; }
zorv_setup test
BUILD="${ZORV_REL_BUILD:-$ZORV_ROOT/build/rel}"
zorv_configure "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON
cmake --build "$BUILD" -j "$(zorv_jobs)" --target bench_streaming
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
count() {
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*CountedTransfer*' \
    --callgrind-out-file="$OUT/cg.$1" "$BUILD/bench/bench_streaming" --transfer-only "$1" >&2
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$OUT/cg.$1" | tail -1
}
small=$(count "$SMALL")
large=$(count "$LARGE")
echo "callgrind: ${SMALL} MiB stream: $small instructions; ${LARGE} MiB stream: $large instructions"
echo "callgrind: instructions per MiB: $(( (large - small) / (LARGE - SMALL) ))"
