#!/usr/bin/env bash
# Benchmark: curl throughput of one file from a server tunnel on one router of a local network
# (scripts/localnet.sh, 6 routers, 2 floodfills) to a client tunnel on another, over 1-hop and
# 2-hop tunnels, against curl from the web server directly (raw loopback TCP) in the same run.
# Prints MB/s and the ratio of each to the raw figure, and the resident size of the client's and
# the server's router before and at its largest during each download (sampled every 0.2 s).
#
#   bash scripts/bench-client-tunnels-localnet.sh [--mib M] [--hops "1 2"] [--via verbs|conf]
#                                                [--base-port P] [--dir DIR] [--keep]
#
# --mib M: size of the file (default 100). --hops: the tunnel lengths to measure, one network
#   each. --via conf (default): ferrowyn reads the tunnels from the tunnels files that
#   localnet.sh writes (default keys and types); --via verbs: the test router
#   (tests/live/LiveRouter.cpp) makes them through its remote control (X25519 lease sets).
#   --base-port: the network's first port (it uses 200; default: a free range of the live tests').
# Builds the optimised programs into build/rel (ZORV_JOBS jobs; ZORV_BENCH_BUILD names another
# folder, ZORV_BENCH_NO_BUILD=1 uses its programs as they are). The folder (default
# build/bench-ctun-<date>-<time>) keeps the logs; --keep also keeps the downloaded files.
set -euo pipefail
MIB=100 HOPS="1 2" LT_VIA=conf LT_BASE= LT_DIR="" KEEP=false
while (( $# )); do
  case "$1" in
    --mib) MIB="${2:?}"; shift 2 ;;
    --hops) HOPS="${2:?}"; shift 2 ;;
    --via) LT_VIA="${2:?}"; shift 2 ;;
    --base-port) LT_BASE="${2:?}"; shift 2 ;;
    --dir) LT_DIR="${2:?}"; shift 2 ;;
    --keep) KEEP=true; shift ;;
    *) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ "$MIB" =~ ^[0-9]+$ && "$LT_BASE" =~ ^[0-9]*$ && ( "$LT_VIA" == verbs || "$LT_VIA" == conf ) ]] || exit 2
. "$(dirname "${BASH_SOURCE[0]}")/localnet-tunnels.sh"
LT_BUILD="${ZORV_BENCH_BUILD:-$LT_ROOT/build/rel}" LT_ROUTERS=6 LT_CLIENT=4 LT_SERVER=6
[[ -n "$LT_DIR" ]] || LT_DIR="$LT_ROOT/build/bench-ctun-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$LT_DIR"
LT_DIR="$(cd "$LT_DIR" && pwd)"
[[ -n "$LT_BASE" ]] || lt_acquire_ports
trap 'lt_net_stop; lt_nginx_stop' EXIT
trap 'exit 130' INT TERM

lt_log "building into $LT_BUILD"
lt_build
lt_nginx_start
lt_random_file "$LT_DIR/nginx/www/file.bin" "$MIB"
WANT=$(sha256sum "$LT_DIR/nginx/www/file.bin" | cut -d' ' -f1)
BYTES=$(( MIB * 1048576 ))
LIMIT=$(( MIB * 30 > 600 ? MIB * 30 : 600 ))
rate() { awk -v b="$BYTES" -v s="$1" 'BEGIN { printf "%.2f", b / s / 1e6 }'; }
# The largest resident size (KiB) of router $1 while the file $2 exists, sampled every 0.2 s;
# printed when the file is removed ("-" when the router could not be read).
peak_rss() {
  local peak=0 rss fds
  while [[ -e "$2" ]]; do
    read -r rss fds <<<"$(lt_router_usage "$1")"
    [[ "$rss" =~ ^[0-9]+$ ]] && (( rss > peak )) && peak=$rss
    sleep 0.2
  done
  if (( peak > 0 )); then echo "$peak"; else echo -; fi
}
mib_of() { awk -v k="$1" 'BEGIN { if (k ~ /^[0-9]+$/) printf "%.1f", k / 1024; else printf "-" }'; }

read -r code raw sum <<<"$(lt_fetch "http://127.0.0.1:$(lt_nginx_port)/file.bin" "$LT_DIR/raw.got" 120)"
[[ "$code" == 200 && "$sum" == "$WANT" ]] || { echo "bench: the raw download failed ($code)" >&2; exit 1; }
RAW_RATE=$(rate "$raw")
lt_log "bench: raw loopback TCP: $MIB MiB in $raw s: $RAW_RATE MB/s"
declare -a RESULTS=("raw loopback TCP: $RAW_RATE MB/s")
rc=0
for h in $HOPS; do
  lt_log "bench: starting 6 routers with $h-hop tunnels ($LT_VIA)"
  if ! lt_net_start "$h" "${h}hop"; then rc=1; lt_net_stop; continue; fi
  read -r rss0c _ <<<"$(lt_router_usage "$LT_CLIENT")"
  read -r rss0s _ <<<"$(lt_router_usage "$LT_SERVER")"
  : >"$LT_DIR/sampling"
  peak_rss "$LT_CLIENT" "$LT_DIR/sampling" >"$LT_DIR/peak.client" &
  pc=$!
  peak_rss "$LT_SERVER" "$LT_DIR/sampling" >"$LT_DIR/peak.server" &
  ps=$!
  read -r code secs sum <<<"$(lt_fetch "http://127.0.0.1:$(lt_client_port)/file.bin" "$LT_DIR/tunnel.got" "$LIMIT")"
  rm -f "$LT_DIR/sampling"
  wait "$pc" "$ps" || true
  mem="resident size before / largest during the download: client's router r$LT_CLIENT $(mib_of "$rss0c") / $(mib_of "$(cat "$LT_DIR/peak.client")") MiB, server's router r$LT_SERVER $(mib_of "$rss0s") / $(mib_of "$(cat "$LT_DIR/peak.server")") MiB"
  if [[ "$code" == 200 && "$sum" == "$WANT" ]]; then
    r=$(rate "$secs")
    line="$h-hop tunnels: $MIB MiB in $secs s: $r MB/s, ratio $(awk -v a="$r" -v b="$RAW_RATE" 'BEGIN { printf "%.4f", a / b }') of raw"
  else
    got=$(stat -c %s "$LT_DIR/tunnel.got" 2>/dev/null || echo 0)
    line="$h-hop tunnels: FAILED (HTTP $code after $secs s, $got of $BYTES bytes, sha256 ${sum:0:16}...)"
    rc=1
  fi
  lt_log "bench: $line"
  lt_log "bench: $h-hop tunnels: $mem"
  RESULTS+=("$line" "$h-hop tunnels: $mem")
  lt_net_stop
  $KEEP || rm -f "$LT_DIR/tunnel.got"
done
$KEEP || rm -f "$LT_DIR/raw.got" "$LT_DIR/nginx/www/file.bin"
echo "bench: client tunnels across a local network, file of $MIB MiB (folder $LT_DIR)"
for l in "${RESULTS[@]}"; do echo "bench:   $l"; done
exit "$rc"
