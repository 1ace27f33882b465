#!/usr/bin/env bash
# Benchmark: one torrent (a single file of 64 MiB in 256 KiB pieces) from the torrents engine of
# router A to the engine of router B of a local network (scripts/localnet.sh, 3 routers: r1 the
# floodfill with an HTTP tracker behind a server tunnel, r2 = A seeding, r3 = B), one seeder and
# one peer stream, against curl of the same file from a web server on A's machine through a
# client tunnel on B to a server tunnel on A; every tunnel of the same length, both in the same
# run. B's engine gets the torrent through its RPC server once curl is done, so that the two
# transfers never overlap.
#
# Each rate counts the bytes moved while data flows: curl's from its first byte to its last
# (time_starttransfer to time_total); the engine's from the first sample in which B's ".part"
# file holds data to the sample in which the file has its final name (samples every 0.1 s,
# bytes from the file's allocated blocks). Prints MB/s, the ratio engine / curl (target >= 0.8),
# the CPU seconds that A's and B's routers spent during each transfer and their four busiest
# threads then.
#
#   bash scripts/bench-torrents-localnet.sh [--mib M] [--hops H] [--base-port P] [--dir DIR] [--keep]
#
# --mib M: size of the file (default 64). --hops H: the tunnels' length (default 1).
# --base-port: the network's first port (it uses 200; default: a free range of the live tests').
# Builds the optimised programs into build/rel (ZORV_JOBS jobs; ZORV_BENCH_BUILD names another
# folder, ZORV_BENCH_NO_BUILD=1 uses its programs as they are). The folder (default
# build/bench-torrents-<date>-<time>) keeps the logs; --keep also keeps the files.
set -euo pipefail
MIB=64 HOPS=1 LT_BASE= LT_DIR="" KEEP=false
while (( $# )); do
  case "$1" in
    --mib) MIB="${2:?}"; shift 2 ;;
    --hops) HOPS="${2:?}"; shift 2 ;;
    --base-port) LT_BASE="${2:?}"; shift 2 ;;
    --dir) LT_DIR="${2:?}"; shift 2 ;;
    --keep) KEEP=true; shift ;;
    *) sed -n '2,23p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ "$MIB" =~ ^[0-9]+$ && "$HOPS" =~ ^[0-3]$ && "$LT_BASE" =~ ^[0-9]*$ ]] || exit 2
. "$(dirname "${BASH_SOURCE[0]}")/localnet-tunnels.sh"
LT_BUILD="${ZORV_BENCH_BUILD:-$LT_ROOT/build/rel}" LT_VIA=conf
[[ -n "$LT_DIR" ]] || LT_DIR="$LT_ROOT/build/bench-torrents-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$LT_DIR"
LT_DIR="$(cd "$LT_DIR" && pwd)"
[[ -n "$LT_BASE" ]] || lt_acquire_ports
for tool in transmission-create transmission-remote nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed (scripts/packages)" >&2; exit 1; }
done
TRACKER_PID=""
stop_tracker() { [[ -z "$TRACKER_PID" ]] || { kill "$TRACKER_PID" 2>/dev/null || true; wait "$TRACKER_PID" 2>/dev/null || true; }; }
trap 'lt_net_stop; lt_nginx_stop; stop_tracker' EXIT
trap 'exit 130' INT TERM

TRACKER_PORT=$(( LT_BASE + 162 )) RPC_PORT=$(( LT_BASE + 163 )) A=2 B=3
NET="$LT_DIR/net"

lt_log "building into $LT_BUILD"
lt_build
lt_nginx_start
lt_random_file "$LT_DIR/nginx/www/file.bin" "$MIB"
WANT=$(sha256sum "$LT_DIR/nginx/www/file.bin" | cut -d' ' -f1)
BYTES=$(( MIB * 1048576 ))
LIMIT=$(( MIB * 30 > 600 ? MIB * 30 : 600 ))
transmission-create -s 256 -t http://tracker.i2p/announce -o "$LT_DIR/file.torrent" "$LT_DIR/nginx/www/file.bin" \
  >"$LT_DIR/create.log" 2>&1
/usr/bin/python3 "$LT_ROOT/tests/live/torrents_tracker.py" "$TRACKER_PORT" "$LT_DIR/tracker.log" \
  >"$LT_DIR/tracker.out" 2>&1 &
TRACKER_PID=$!

# The network: A's seed directory filled before A starts (A and B start late, once the records
# are made); B's engine starts empty.
lt_log "bench: starting 3 routers with $HOPS-hop tunnels"
rm -rf "$NET"
mkdir -p "$NET"
bash "$LT_ROOT/scripts/localnet.sh" 3 --dir "$NET" --base-port "$LT_BASE" --status 0 --no-restart \
  --bin "$LT_BUILD/daemon/ferrowyn" --tunnel-hops "$HOPS" \
  --server-tunnel "1:trk:$TRACKER_PORT" --host tracker.i2p:trk \
  --server-tunnel "$A:web:$(lt_nginx_port)" --client-tunnel "$B:browser:$(lt_client_port):web" \
  --torrents "$A:seed" --torrents "$B:leech" \
  --tunnel-option "seed:trackers=http://tracker.i2p/announce" --tunnel-option "leech:trackers=http://tracker.i2p/announce" \
  --tunnel-option "leech:rpcport=$RPC_PORT" --tunnel-option "leech:rpcpath=transmission" \
  --set httpproxy.enabled=false --set socksproxy.enabled=false \
  --late-$A --late-$B >"$NET.out" 2>&1 &
LT_NET_PID=$!
deadline=$(( SECONDS + 400 ))
until grep -qx "localnet: ready" "$NET.out" 2>/dev/null; do
  if ! kill -0 "$LT_NET_PID" 2>/dev/null || (( SECONDS >= deadline )); then
    echo "bench: the network did not start; see $NET.out" >&2
    exit 1
  fi
  sleep 0.5
done
mkdir -p "$NET/r$A/seed" "$NET/r$B/leech"
cp "$LT_DIR/nginx/www/file.bin" "$NET/r$A/seed/file.bin"
cp "$LT_DIR/file.torrent" "$NET/r$A/seed/file.torrent"
for i in $A $B; do echo >"$NET/r$i/start"; done
until [[ "$(curl -s -m 20 "http://127.0.0.1:$(lt_client_port)/hello.txt" 2>/dev/null)" == "hello through the tunnels" ]]; do
  (( SECONDS < deadline )) || { echo "bench: nothing came through the client tunnel; see $NET" >&2; exit 1; }
  sleep 2
done

# CPU seconds (user + system) of router i so far.
cpu_of() {
  local pid; pid=$(cat "$NET/r$1/zorv.pid" 2>/dev/null || true)
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat" 2>/dev/null || echo 0
}
# CPU ticks of each thread of router i: "<tid> <ticks> <name>" lines.
threads_of() {
  local pid t; pid=$(cat "$NET/r$1/zorv.pid" 2>/dev/null || true)
  for t in /proc/"$pid"/task/*; do
    [[ -r "$t/stat" ]] || continue
    awk -v tid="${t##*/}" -v name="$(cat "$t/comm" 2>/dev/null)" '{ sub(/^[^)]*\) /, ""); print tid, $12 + $13, name }' "$t/stat" 2>/dev/null
  done
}
# The four threads of router i that took the most CPU between two threads_of samples (files).
busiest() {
  awk -v hz="$(getconf CLK_TCK)" 'NR == FNR { before[$1] = $2; next }
    { d = $2 - before[$1]; if (d > 0) printf "%.2f %s\n", d / hz, $3 }' "$1" "$2" | sort -rn | head -4 |
    awk '{ printf "%s%s %s s", (NR > 1 ? ", " : ""), $2, $1 }'
}
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.2f", b / s / 1e6; else printf "0" }'; }

# 1. curl through B's client tunnel to A's server tunnel
a0=$(cpu_of $A) b0=$(cpu_of $B)
threads_of $A >"$LT_DIR/threads.a0"; threads_of $B >"$LT_DIR/threads.b0"
read -r code start total <<<"$(curl -s -o "$LT_DIR/curl.got" -m "$LIMIT" -w '%{http_code} %{time_starttransfer} %{time_total}' \
  "http://127.0.0.1:$(lt_client_port)/file.bin" || true)"
a1=$(cpu_of $A) b1=$(cpu_of $B)
threads_of $A >"$LT_DIR/threads.a1"; threads_of $B >"$LT_DIR/threads.b1"
got=$(sha256sum "$LT_DIR/curl.got" 2>/dev/null | cut -d' ' -f1)
[[ "$code" == 200 && "$got" == "$WANT" ]] || { echo "bench: the download through the tunnels failed (HTTP $code)" >&2; exit 1; }
CURL_SECS=$(sub "$total" "$start")
CURL_RATE=$(rate "$BYTES" "$CURL_SECS")
lt_log "bench: curl through the tunnels: $MIB MiB, first to last byte $CURL_SECS s: $CURL_RATE MB/s"
$KEEP || rm -f "$LT_DIR/curl.got"

# 2. the torrent, added to B's engine
added=""
for k in $(seq 60); do
  added=$(transmission-remote "127.0.0.1:$RPC_PORT" -a "$LT_DIR/file.torrent" 2>&1 || true)
  [[ "$added" == *success* ]] && break
  sleep 1
done
[[ "$added" == *success* ]] || { echo "bench: B's engine did not take the torrent: $added" >&2; exit 1; }
lt_log "bench: torrent added to B's engine; waiting for its first data"
part="$NET/r$B/leech/file.bin.part" final="$NET/r$B/leech/file.bin"
t_first="" held_first=0 t_end="" deadline=$(( SECONDS + LIMIT + 120 ))
while (( SECONDS < deadline )); do
  now=$(date +%s.%N)
  if [[ -f "$final" ]]; then t_end=$now; break; fi
  if [[ -z "$t_first" && -f "$part" ]]; then
    held=$(( $(stat -c %b "$part") * $(stat -c %B "$part") ))
    if (( held > 0 )); then
      t_first=$now held_first=$held
      ta0=$(cpu_of $A) tb0=$(cpu_of $B)
      threads_of $A >"$LT_DIR/threads.ta0"; threads_of $B >"$LT_DIR/threads.tb0"
    fi
  fi
  sleep 0.1
done
[[ -n "$t_end" && -n "$t_first" ]] || { echo "bench: B's engine did not complete the torrent; see $NET" >&2; exit 1; }
ta1=$(cpu_of $A) tb1=$(cpu_of $B)
threads_of $A >"$LT_DIR/threads.ta1"; threads_of $B >"$LT_DIR/threads.tb1"
got=$(sha256sum "$final" | cut -d' ' -f1)
[[ "$got" == "$WANT" ]] || { echo "bench: B's file differs from A's" >&2; exit 1; }
T_SECS=$(sub "$t_end" "$t_first")
T_RATE=$(rate $(( BYTES - held_first )) "$T_SECS")
RATIO=$(awk -v a="$T_RATE" -v b="$CURL_RATE" 'BEGIN { printf "%.2f", a / b }')
lt_log "bench: torrent: $(( (BYTES - held_first) / 1048576 )) MiB after the first data in $T_SECS s: $T_RATE MB/s"

echo "bench: a torrent of $MIB MiB between two engines of a local network, $HOPS-hop tunnels (folder $LT_DIR)"
echo "bench:   curl through a client tunnel on B to a server tunnel on A: $CURL_RATE MB/s" \
  "(CPU s: A $(sub "$a1" "$a0"), B $(sub "$b1" "$b0"))"
echo "bench:   torrent from A's engine to B's, one peer stream: $T_RATE MB/s" \
  "(CPU s: A $(sub "$ta1" "$ta0"), B $(sub "$tb1" "$tb0"))"
echo "bench:   ratio torrent / curl: $RATIO (target >= 0.8)"
echo "bench:   busiest threads during curl: A: $(busiest "$LT_DIR/threads.a0" "$LT_DIR/threads.a1"); B: $(busiest "$LT_DIR/threads.b0" "$LT_DIR/threads.b1")"
echo "bench:   busiest threads during the torrent: A: $(busiest "$LT_DIR/threads.ta0" "$LT_DIR/threads.ta1"); B: $(busiest "$LT_DIR/threads.tb0" "$LT_DIR/threads.tb1")"
$KEEP || rm -f "$LT_DIR/nginx/www/file.bin" "$NET/r$A/seed/file.bin" "$final"
