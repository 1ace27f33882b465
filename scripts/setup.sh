#!/usr/bin/env bash
# Installs the build and test dependencies on a Debian 12 machine (as root) and
# provides OpenSSL 3.5 or newer. Prints the OpenSSL prefix to use on its last line
# ("OPENSSL_PREFIX=<dir>", empty when the system OpenSSL is recent enough).
set -euo pipefail

CACHE_ROOT="${ZORV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorv}"
# The build keeps the system's certificate store (OPENSSLDIR), so TLS clients verify against
# Debian's trusted roots. The folder name changes with the build's settings.
OPENSSL_DIR_SYSTEM=/usr/lib/ssl
OPENSSL_PREFIX="$CACHE_ROOT/openssl-sysdir"
STAMP="$CACHE_ROOT/.packages-installed"
# Package lists: one file per area under scripts/packages, one package per line.
PACKAGES=()
for f in "$(dirname "${BASH_SOURCE[0]}")"/packages/*.txt; do
  while read -r p _; do
    case "$p" in ''|'#'*) ;; *) PACKAGES+=("$p") ;; esac
  done < "$f"
done

log() { printf 'setup: %s\n' "$*" >&2; }

need_packages() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    if [ "$(id -u)" != 0 ]; then
      log "missing packages (run as root to install): ${missing[*]}"; exit 1
    fi
    log "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null || apt-get update
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

openssl_version_ok() { # $1: path to opensslv.h
  local ma mi
  ma=$(sed -n 's/^# *define OPENSSL_VERSION_MAJOR *\([0-9]*\).*/\1/p' "$1" 2>/dev/null | head -1)
  mi=$(sed -n 's/^# *define OPENSSL_VERSION_MINOR *\([0-9]*\).*/\1/p' "$1" 2>/dev/null | head -1)
  [ -n "$ma" ] && [ -n "$mi" ] && { (( ma > 3 )) || { (( ma == 3 )) && (( mi >= 5 )); }; }
}

# The machine's own Debian archive address, from its apt sources.
debian_uri() {
  local uri=""
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    uri=$(awk '/^URIs:/{print $2}' /etc/apt/sources.list.d/*.sources | grep -v -- '-security' | grep -i debian | head -1)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb"{for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list | grep -v -- '-security' | head -1)
  fi
  printf '%s' "$uri"
}

build_openssl() {
  if [ -f "$OPENSSL_PREFIX/.complete" ] && openssl_version_ok "$OPENSSL_PREFIX/include/openssl/opensslv.h"; then
    return 0
  fi
  local uri work
  uri=$(debian_uri)
  [ -n "$uri" ] || { log "cannot find the Debian archive address in the apt sources"; exit 1; }
  work="$CACHE_ROOT/openssl-src"
  rm -rf "$work"; mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/dl"
  printf 'deb-src %s trixie main\n' "$uri" > "$work/sources.list"
  local aptopt=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
                -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
  log "fetching the source index of Debian 13"
  apt-get "${aptopt[@]}" update -qq >/dev/null
  local versions
  versions=$(apt-cache "${aptopt[@]}" showsrc openssl 2>/dev/null | awk '/^Package: /{p=$2} /^Version: /{if (p=="openssl") print $2}' | sort -Vr | uniq)
  [ -n "$versions" ] || { log "no openssl source package listed for Debian 13"; exit 1; }
  local got=""
  for v in $versions; do
    log "trying openssl source $v"
    if (cd "$work/dl" && apt-get "${aptopt[@]}" source --download-only "openssl=$v" >/dev/null 2>&1); then got=$v; break; fi
  done
  [ -n "$got" ] || { log "none of the listed openssl source versions could be fetched: $versions"; exit 1; }
  local tarball
  tarball=$(ls "$work"/dl/openssl_*.orig.tar.* | head -1)
  mkdir -p "$work/tree"; tar -xf "$tarball" -C "$work/tree" --strip-components=1
  log "building OpenSSL $got into $OPENSSL_PREFIX (a few minutes, once per machine)"
  (cd "$work/tree" && ./Configure --prefix="$OPENSSL_PREFIX" --openssldir="$OPENSSL_DIR_SYSTEM" --libdir=lib no-tests no-docs no-apps shared >/dev/null \
     && make -s -j"$(nproc)" build_libs >/dev/null 2>"$work/build.log" && make -s install_dev >/dev/null) \
     || { log "OpenSSL build failed, see $work/build.log"; exit 1; }
  openssl_version_ok "$OPENSSL_PREFIX/include/openssl/opensslv.h" || { log "built OpenSSL is older than 3.5"; exit 1; }
  touch "$OPENSSL_PREFIX/.complete"
  rm -rf "$work"
}

mkdir -p "$CACHE_ROOT"
# One set-up at a time on a machine: parallel builds share the cache.
exec 9>"$CACHE_ROOT/.setup.lock"
flock 9
need_packages "$@"
if openssl_version_ok /usr/include/openssl/opensslv.h || openssl_version_ok /usr/include/x86_64-linux-gnu/openssl/opensslv.h; then
  echo "OPENSSL_PREFIX="
else
  build_openssl
  echo "OPENSSL_PREFIX=$OPENSSL_PREFIX"
fi
