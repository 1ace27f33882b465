# Shared by the build scripts: runs the set-up and configures a build folder.
# Usage: . scripts/common.sh; zorv_setup run|test; zorv_configure <build-dir> <cmake args...>
ZORV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

zorv_setup() {
  local out
  out=$(bash "$ZORV_ROOT/scripts/setup.sh" "$@") || exit 1
  ZORV_OPENSSL_PREFIX=$(printf '%s\n' "$out" | sed -n 's/^OPENSSL_PREFIX=//p' | tail -1)
  export ZORV_OPENSSL_PREFIX
}

zorv_configure() {
  local dir=$1; shift
  cmake -S "$ZORV_ROOT" -B "$dir" -G Ninja -DZORV_OPENSSL_PREFIX="$ZORV_OPENSSL_PREFIX" "$@" >/dev/null
}

zorv_jobs() { echo "${ZORV_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }
