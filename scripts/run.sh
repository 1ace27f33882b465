#!/usr/bin/env bash
# Builds ferrowyn optimised and runs it in the foreground on the embedded default
# configuration: data directory inside the checkout, listeners on 127.0.0.1, no reseed
# servers, no time sync, no UPnP. Extra arguments are passed to ferrowyn.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
zorv_setup run
BUILD="${ZORV_RUN_BUILD:-$ZORV_ROOT/build/release}"
zorv_configure "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF -DZORV_BENCH=OFF
cmake --build "$BUILD" -j "$(zorv_jobs)" --target ferrowyn
# ferrowyn creates the data directory itself, readable by its owner only.
DATA="$ZORV_ROOT/data"
exec "$BUILD/daemon/ferrowyn" --datadir="$DATA" --conf="$ZORV_ROOT/scripts/local.conf" "$@"
