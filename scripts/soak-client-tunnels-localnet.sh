#!/usr/bin/env bash
# Soak: repeated downloads through a client tunnel on one router of a local network
# (scripts/localnet.sh, 6 routers, 2 floodfills) from a server tunnel on another, for a bounded
# time; every interval it prints the resident memory and the open descriptors of each router,
# and at the end the series, the downloads that arrived intact and those that did not.
#
#   bash scripts/soak-client-tunnels-localnet.sh [--seconds S] [--mib M] [--interval I] [--hops H]
#                                               [--via verbs|conf] [--base-port P] [--dir DIR]
#                                               [--stall S]
#
# --seconds: the time the downloads run (default 600); --mib: size of each download (default 8);
#   --interval: seconds between samples (default 30); --hops: tunnel length (default 2);
#   --via and --base-port as for scripts/bench-client-tunnels-localnet.sh.
# --stall S: a download that receives nothing for S seconds counts as a stall (and fails);
#   the longest gap between two downloads that arrived is printed. The recovery soak of the
#   streams (no stall on an expired lease set) is: --seconds 900 --stall 30
# Builds the optimised programs into build/rel (ZORV_JOBS jobs; ZORV_BENCH_BUILD names another
# folder, ZORV_BENCH_NO_BUILD=1 uses its programs as they are). Not part of the test run.
set -euo pipefail
SECS=600 MIB=8 INTERVAL=30 HOPS=2 LT_VIA=conf LT_BASE= LT_DIR="" STALL=0
while (( $# )); do
  case "$1" in
    --seconds) SECS="${2:?}"; shift 2 ;;
    --mib) MIB="${2:?}"; shift 2 ;;
    --interval) INTERVAL="${2:?}"; shift 2 ;;
    --hops) HOPS="${2:?}"; shift 2 ;;
    --via) LT_VIA="${2:?}"; shift 2 ;;
    --base-port) LT_BASE="${2:?}"; shift 2 ;;
    --dir) LT_DIR="${2:?}"; shift 2 ;;
    --stall) STALL="${2:?}"; shift 2 ;;
    *) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
for v in "$SECS" "$MIB" "$INTERVAL" "$HOPS" "${LT_BASE:-0}" "$STALL"; do [[ "$v" =~ ^[0-9]+$ ]] || exit 2; done
(( INTERVAL >= 1 && MIB >= 1 )) || exit 2
. "$(dirname "${BASH_SOURCE[0]}")/localnet-tunnels.sh"
if (( STALL > 0 )); then LT_STALL=$STALL; fi
LT_BUILD="${ZORV_BENCH_BUILD:-$LT_ROOT/build/rel}" LT_ROUTERS=6 LT_CLIENT=4 LT_SERVER=6
[[ -n "$LT_DIR" ]] || LT_DIR="$LT_ROOT/build/soak-ctun-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$LT_DIR"
LT_DIR="$(cd "$LT_DIR" && pwd)"
[[ -n "$LT_BASE" ]] || lt_acquire_ports
SAMPLER=""
trap '[[ -n "$SAMPLER" ]] && kill "$SAMPLER" 2>/dev/null; lt_net_stop; lt_nginx_stop' EXIT
trap 'exit 130' INT TERM

lt_log "building into $LT_BUILD"
lt_build
lt_nginx_start
lt_random_file "$LT_DIR/nginx/www/file.bin" "$MIB"
WANT=$(sha256sum "$LT_DIR/nginx/www/file.bin" | cut -d' ' -f1)
lt_log "soak: starting 6 routers with $HOPS-hop tunnels ($LT_VIA)"
lt_net_start "$HOPS" soak

# One sample line: seconds since the start, then "rI <rss MiB> <fds>" for each router.
SERIES="$LT_DIR/series.txt"
: >"$SERIES"
start=$SECONDS
sample() {
  local i line="t=$(( SECONDS - start ))s" rss fds
  for (( i = 1; i <= LT_ROUTERS; i++ )); do
    read -r rss fds <<<"$(lt_router_usage "$i")"
    [[ "$rss" == - ]] || rss=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
    line+=" r$i ${rss}MiB ${fds}fd"
  done
  echo "$line" >>"$SERIES"
  lt_log "soak: $line"
}
( while true; do sample; sleep "$INTERVAL"; done ) &
SAMPLER=$!

ok=0 bad=0 total=0 bytes=0 last_ok=$SECONDS longest_gap=0
while (( SECONDS - start < SECS )); do
  read -r code secs sum <<<"$(lt_fetch "http://127.0.0.1:$(lt_client_port)/file.bin" "$LT_DIR/got" 300)"
  total=$(( total + 1 ))
  if [[ "$code" == 200 && "$sum" == "$WANT" ]]; then
    ok=$(( ok + 1 )); bytes=$(( bytes + MIB * 1048576 ))
    (( SECONDS - last_ok > longest_gap )) && longest_gap=$(( SECONDS - last_ok ))
    last_ok=$SECONDS
  else
    bad=$(( bad + 1 ))
    lt_log "soak: download $total failed: HTTP $code after $secs s, $(stat -c %s "$LT_DIR/got" 2>/dev/null || echo 0) bytes"
  fi
done
elapsed=$(( SECONDS - start ))
kill "$SAMPLER" 2>/dev/null || true
wait "$SAMPLER" 2>/dev/null || true
SAMPLER=""
sample
rm -f "$LT_DIR/got" "$LT_DIR/nginx/www/file.bin"
echo "soak: $elapsed s, $total downloads of $MIB MiB: $ok intact, $bad failed;" \
  "$(awk -v b="$bytes" -v s="$elapsed" 'BEGIN { printf "%.2f", b / s / 1e6 }') MB/s on average (folder $LT_DIR)"
(( STALL > 0 )) && echo "soak: stall limit $STALL s: $bad download(s) stalled or failed;" \
  "longest time from one intact download to the next $longest_gap s"
echo "soak: RSS and open descriptors of each router (rI RSS fds):"
sed 's/^/soak:   /' "$SERIES"
(( bad == 0 ))
