#!/usr/bin/env bash
# Builds glimmet-proxy optimised and runs it in the foreground; extra arguments (such as
# --capacity N) are passed to it. Ctrl-C stops it.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
zorv_setup run
BUILD="${ZORV_RUN_BUILD:-$ZORV_ROOT/build/release}"
zorv_configure "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF -DZORV_BENCH=OFF
cmake --build "$BUILD" -j "$(zorv_jobs)" --target glimmet-proxy
exec "$BUILD/proxy/glimmet-proxy" "$@"
