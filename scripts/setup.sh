#!/usr/bin/env bash
# Installs the dependencies on a Debian 12 machine (as root) and provides OpenSSL 3.5 or newer.
# Usage: setup.sh run|test [extra packages...]
#   run:  what building and running the programs needs (scripts/packages/build.txt);
#   test: that and every other list of scripts/packages (test tools and servers).
# No service that a package brings is left running or enabled. Prints one line per step on
# standard error, and the OpenSSL prefix to use on its last line of standard output
# ("OPENSSL_PREFIX=<dir>", empty when the system OpenSSL is recent enough).
set -euo pipefail

MODE="${1:-test}"
case "$MODE" in
  run|test) shift || true ;;
  *) printf 'setup: unknown mode %s (run or test)\n' "$MODE" >&2; exit 1 ;;
esac
CACHE_ROOT="${ZORV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorv}"
# The build keeps the system's certificate store (OPENSSLDIR), so TLS clients verify against
# Debian's trusted roots. The folder name changes with the build's settings.
OPENSSL_DIR_SYSTEM=/usr/lib/ssl
OPENSSL_PREFIX="$CACHE_ROOT/openssl-sysdir"
APT_LOG="$CACHE_ROOT/apt.log"
# The packages this set-up installed, one a line: their services are kept off.
INSTALLED="$CACHE_ROOT/installed-packages.txt"
# Package lists: one file per area under scripts/packages, one package per line.
LISTS=("$(dirname "${BASH_SOURCE[0]}")/packages/build.txt")
if [ "$MODE" = test ]; then
  LISTS=("$(dirname "${BASH_SOURCE[0]}")"/packages/*.txt)
fi
PACKAGES=()
for f in "${LISTS[@]}"; do
  while read -r p _; do
    case "$p" in ''|'#'*) ;; *) PACKAGES+=("$p") ;; esac
  done < "$f"
done

log() { printf 'setup: %s\n' "$*" >&2; }

# Runs a command with its output in the apt log; on failure shows the log's end.
quiet() {
  if ! "$@" >>"$APT_LOG" 2>&1; then
    log "failed: $* (the end of $APT_LOG follows)"
    tail -n 20 "$APT_LOG" >&2
    exit 1
  fi
}

# The services the given packages bring: systemd units and System V scripts.
package_services() {
  dpkg -L "$@" 2>/dev/null | sed -n -e 's#^/lib/systemd/system/\([^/]*\.\(service\|socket\)\)$#\1#p' \
    -e 's#^/usr/lib/systemd/system/\([^/]*\.\(service\|socket\)\)$#\1#p' -e 's#^/etc/init.d/\([^/]*\)$#sysv:\1#p' | sort -u
}

# Leaves no service of the new packages running or enabled: the test servers (a web server on
# port 80, a TURN server, an HTTP proxy, ...) are started by the tests themselves.
disable_services() {
  local s name
  for s in $(package_services "$@"); do
    case "$s" in
      sysv:*)
        name=${s#sysv:}
        [ -x "/etc/init.d/$name" ] || continue
        # Once disabled (no start link left) the service is not ours to stop: a script's stop
        # may end every process of its program (start-stop-daemon --exec), a test's own too.
        compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$name" >/dev/null || continue
        /etc/init.d/"$name" stop >>"$APT_LOG" 2>&1 || true
        update-rc.d -f "$name" disable >>"$APT_LOG" 2>&1 || true ;;
      *@.service|*@.socket) ;;  # templates have no instance of their own
      *)
        if [ -d /run/systemd/system ]; then systemctl stop "$s" >>"$APT_LOG" 2>&1 || true; fi
        if command -v deb-systemd-helper >/dev/null; then deb-systemd-helper disable "$s" >>"$APT_LOG" 2>&1 || true; fi
        if command -v systemctl >/dev/null; then systemctl disable "$s" >>"$APT_LOG" 2>&1 || true; fi ;;
    esac
  done
}

installed_list() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 ~ /^ii/ {print $2}' | sort -u; }

# The names that installed packages provide (a Node build that brings its own npm provides
# "npm"): such a name counts as installed, so no other package replaces its provider.
provided_list() {
  dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null | awk -F'|' '$1 ~ /^ii/ {print $2}' |
    tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/:any//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u
}

need_packages() {
  local missing=() provided
  provided=$(provided_list)
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
    grep -qxF -- "$p" <<<"$provided" && continue
    missing+=("$p")
  done
  # one entry per package
  if ((${#missing[@]})); then mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u); fi
  if ((${#missing[@]})); then
    if [ "$(id -u)" != 0 ]; then
      log "missing packages (run as root to install): ${missing[*]}"; exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    log "updating the package index (output in $APT_LOG)"
    quiet apt-get update
    log "installing ${#missing[@]} packages for $MODE: ${missing[*]}"
    # policy-rc.d 101: no package starts its service while it is installed
    local policy=/usr/sbin/policy-rc.d own_policy=0
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"; own_policy=1
      trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    local before
    before=$(installed_list)
    quiet apt-get install -y --no-install-recommends "${missing[@]}"
    if ((own_policy)); then rm -f "$policy"; trap - EXIT; fi
    # every package the installation added, dependencies too (a server's unit often comes
    # with a "-common" package)
    comm -13 <(printf '%s\n' "$before") <(installed_list) >> "$INSTALLED"
    log "packages installed"
  else
    log "packages for $MODE already installed"
  fi
  # every package this set-up installed, also on an earlier run
  if [ -s "$INSTALLED" ] && [ "$(id -u)" = 0 ]; then
    mapfile -t ours < <(sort -u "$INSTALLED")
    disable_services "${ours[@]}"
    log "services of the installed packages stopped and disabled"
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
    log "OpenSSL: using the build in $OPENSSL_PREFIX"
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
  log "OpenSSL: fetching the source index of Debian 13"
  apt-get "${aptopt[@]}" update -qq >/dev/null
  local versions
  versions=$(apt-cache "${aptopt[@]}" showsrc openssl 2>/dev/null | awk '/^Package: /{p=$2} /^Version: /{if (p=="openssl") print $2}' | sort -Vr | uniq)
  [ -n "$versions" ] || { log "no openssl source package listed for Debian 13"; exit 1; }
  local got=""
  for v in $versions; do
    log "OpenSSL: downloading source $v"
    if (cd "$work/dl" && apt-get "${aptopt[@]}" source --download-only "openssl=$v" >/dev/null 2>&1); then got=$v; break; fi
  done
  [ -n "$got" ] || { log "none of the listed openssl source versions could be fetched: $versions"; exit 1; }
  local tarball
  tarball=$(ls "$work"/dl/openssl_*.orig.tar.* | head -1)
  mkdir -p "$work/tree"; tar -xf "$tarball" -C "$work/tree" --strip-components=1
  log "OpenSSL: building $got into $OPENSSL_PREFIX (a few minutes, once per machine)"
  (cd "$work/tree" && ./Configure --prefix="$OPENSSL_PREFIX" --openssldir="$OPENSSL_DIR_SYSTEM" --libdir=lib no-tests no-docs no-apps shared >/dev/null \
     && make -s -j"$(nproc)" build_libs >/dev/null 2>"$work/build.log" && make -s install_dev >/dev/null) \
     || { log "OpenSSL build failed, see $work/build.log"; exit 1; }
  openssl_version_ok "$OPENSSL_PREFIX/include/openssl/opensslv.h" || { log "built OpenSSL is older than 3.5"; exit 1; }
  touch "$OPENSSL_PREFIX/.complete"
  rm -rf "$work"
  log "OpenSSL: built"
}

# Pinned Node modules of the tests, each installed from its lock file with "npm ci" into a
# cache folder (never into the source tree), where the tests look for them; done again only
# when the lock file changes. Arguments: a label, the folder with package.json and
# package-lock.json, the cache folder.
install_node_modules() {
  local label=$1 src=$2 dir=$3
  local lock="$src/package-lock.json" stamp="$dir/.complete" want
  [ -f "$lock" ] || return 0
  command -v npm >/dev/null || { log "npm is missing: $label cannot get its Node modules"; exit 1; }
  want=$(cat "$src/package.json" "$lock" | sha256sum | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d "$dir/node_modules" ]; then
    log "$label: Node modules already installed in $dir"
    return 0
  fi
  log "$label: installing the pinned Node modules into $dir (output in $APT_LOG)"
  rm -rf "$dir"; mkdir -p "$dir"
  cp "$src/package.json" "$lock" "$dir/"
  (cd "$dir" && quiet npm ci --no-audit --no-fund --ignore-scripts --cache "$CACHE_ROOT/npm-cache")
  printf '%s\n' "$want" > "$stamp"
  log "$label: Node modules installed"
}
TREE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The ML-KEM module of the ratchet and NTCP2 oracles, and the Node SAM client of the live SAM
# tests.
install_test_node_modules() {
  install_node_modules "ratchet oracle" "$TREE/tests/libzorv/garlic/ratchet_oracle" "$CACHE_ROOT/ratchet-oracle-node"
  install_node_modules "SAM live tests" "$TREE/tests/live/sam_clients" "$CACHE_ROOT/sam-node"
}

mkdir -p "$CACHE_ROOT"
# One set-up at a time on a machine: parallel builds share the cache.
exec 9>"$CACHE_ROOT/.setup.lock"
flock 9
need_packages "$@"
if [ "$MODE" = test ]; then install_test_node_modules; fi
if openssl_version_ok /usr/include/openssl/opensslv.h || openssl_version_ok /usr/include/x86_64-linux-gnu/openssl/opensslv.h; then
  log "OpenSSL: the system's is recent enough"
  echo "OPENSSL_PREFIX="
else
  build_openssl
  echo "OPENSSL_PREFIX=$OPENSSL_PREFIX"
fi
