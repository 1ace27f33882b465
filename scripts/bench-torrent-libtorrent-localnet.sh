#!/usr/bin/env bash
# Benchmark: piece transfer from a torrents engine to python3-libtorrent (plain TCP mode) over
# a zero-hop tunnel pair of a local network of two routers (scripts/localnet.sh), against curl
# of the same bytes over a zero-hop pair between the same two routers (a server tunnel on the
# engine's router in front of nginx, a client tunnel on the other), in the same run. Router 2
# runs the engine seeding a one-file torrent (256 KiB pieces); libtorrent dials it through a
# client tunnel of router 1. Prints MB/s of both and their ratio (target: at least 0.8).
#
#   bash scripts/bench-torrent-libtorrent-localnet.sh [--mib M] [--dir DIR] [--keep]
#
# --mib M: size of the file (default 64). Builds the optimised programs into build/rel
# (ZORV_JOBS jobs; ZORV_BENCH_BUILD names another folder, ZORV_BENCH_NO_BUILD=1 uses its
# programs as they are). The folder (default build/bench-torrent-lt-<date>-<time>) keeps the
# logs; --keep also keeps the downloaded files.
set -euo pipefail
MIB=64 LT_DIR="" KEEP=false
while (( $# )); do
  case "$1" in
    --mib) MIB="${2:?}"; shift 2 ;;
    --dir) LT_DIR="${2:?}"; shift 2 ;;
    --keep) KEEP=true; shift ;;
    *) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ "$MIB" =~ ^[0-9]+$ ]] || exit 2
. "$(dirname "${BASH_SOURCE[0]}")/localnet-tunnels.sh"
LT_BUILD="${ZORV_BENCH_BUILD:-$LT_ROOT/build/rel}" LT_ROUTERS=2 LT_CLIENT=1 LT_SERVER=2 LT_VIA=conf LT_BASE=
[[ -n "$LT_DIR" ]] || LT_DIR="$LT_ROOT/build/bench-torrent-lt-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$LT_DIR"
LT_DIR="$(cd "$LT_DIR" && pwd)"
PY=/usr/bin/python3 HELPER="$LT_ROOT/tests/live/torrent_live.py"
"$PY" -c 'import libtorrent' 2>/dev/null || { echo "bench: needs python3-libtorrent (scripts/packages/torrent.txt)" >&2; exit 1; }
lt_acquire_ports
LT_PID=""
stop_lt() { [[ -z "$LT_PID" ]] || { kill -TERM "$LT_PID" 2>/dev/null || true; wait "$LT_PID" 2>/dev/null || true; LT_PID=""; }; }
trap 'stop_lt; lt_net_stop; lt_nginx_stop' EXIT
trap 'exit 130' INT TERM

lt_log "building into $LT_BUILD"
lt_build
lt_nginx_start
FILE="$LT_DIR/nginx/www/file.bin"
lt_random_file "$FILE" "$MIB"
"$PY" "$HELPER" single "$FILE" 256
WANT=$(sha256sum "$FILE" | cut -d' ' -f1)
BYTES=$(( MIB * 1048576 ))
rate() { awk -v b="$BYTES" -v s="$1" 'BEGIN { if (s > 0) printf "%.2f", b / s / 1e6; else printf "0" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f", a / b; else printf "-" }'; }

# The .b32.i2p address of the keys in a file.
engine_address() {
  "$PY" - "$1" <<'EOF'
import base64, hashlib, struct, sys
data = open(sys.argv[1], "rb").read()
(cert_len,) = struct.unpack(">H", data[385:387])
print(base64.b32encode(hashlib.sha256(data[:387 + cert_len]).digest()).decode().lower().rstrip("=") + ".b32.i2p")
EOF
}

# The engine "bench" on router 2 starts with the file and its .torrent in its folder.
prepare() {
  mkdir -p "$LT_NET_DIR/r2/bench"
  cp "$FILE" "$LT_NET_DIR/r2/bench/file.bin"
  cp "$FILE.torrent" "$LT_NET_DIR/r2/bench/file.torrent"
}
LT_NET_ARGS=(--torrents 2:bench --tunnel-option bench:dht=false)
LT_NET_PREPARE=prepare
lt_log "bench: starting 2 routers with 0-hop tunnels"
lt_net_start 0 0hop

# curl through the web server's tunnel pair
read -r code secs sum <<<"$(lt_fetch "http://127.0.0.1:$(lt_client_port)/file.bin" "$LT_DIR/curl.got" 600)"
[[ "$code" == 200 && "$sum" == "$WANT" ]] || { echo "bench: the download with curl failed ($code)" >&2; exit 1; }
CURL_RATE=$(rate "$secs")
lt_log "bench: curl over the 0-hop pair: $MIB MiB in $secs s: $CURL_RATE MB/s"

# libtorrent through a client tunnel of router 1 to the engine's port 6881
ENGINE=$(engine_address "$LT_NET_DIR/r2/bench.dat")
TO_ENGINE=$(( LT_BASE + 162 )) LT_LISTEN=$(( LT_BASE + 163 ))
mkdir -p "$LT_NET_DIR/r1/tunnels.d"
printf '[engcli]\ntype = client\naddress = 127.0.0.1\nport = %s\ndestination = %s\ndestinationport = 6881\nkeys = transient-engcli\ninbound.length = 0\noutbound.length = 0\n' \
  "$TO_ENGINE" "$ENGINE" >"$LT_NET_DIR/r1/tunnels.d/engcli.conf"
kill -HUP "$(cat "$LT_NET_DIR/r1/zorv.pid")"
GOT="$LT_DIR/libtorrent"
rm -rf "$GOT"
mkdir -p "$GOT"
"$PY" "$HELPER" peer "$LT_LISTEN" "$FILE.torrent" "$GOT" 600 "$TO_ENGINE" >"$LT_DIR/libtorrent.log" 2>&1 &
LT_PID=$!
deadline=$(( SECONDS + 600 ))
until grep -q '^transfer ' "$LT_DIR/libtorrent.log"; do
  (( SECONDS < deadline )) && kill -0 "$LT_PID" 2>/dev/null || { echo "bench: libtorrent did not complete; see $LT_DIR/libtorrent.log" >&2; exit 1; }
  sleep 0.2
done
stop_lt
LT_SECS=$(sed -n 's/^transfer //p' "$LT_DIR/libtorrent.log" | head -1)
[[ "$(sha256sum "$GOT/file.bin" | cut -d' ' -f1)" == "$WANT" ]] || { echo "bench: libtorrent's file differs" >&2; exit 1; }
LT_RATE=$(rate "$LT_SECS")
lt_log "bench: libtorrent from the engine over the 0-hop pair: $MIB MiB in $LT_SECS s: $LT_RATE MB/s"

lt_net_stop
$KEEP || rm -rf "$GOT" "$LT_DIR/curl.got" "$FILE" "$LT_NET_DIR/r2/bench/file.bin"
echo "bench: pieces from the torrents engine to libtorrent, file of $MIB MiB, 0-hop tunnel pair (folder $LT_DIR)"
echo "bench:   curl over the pair: $CURL_RATE MB/s ($secs s)"
echo "bench:   libtorrent from the engine: $LT_RATE MB/s ($LT_SECS s from its first payload byte), ratio $(ratio "$LT_RATE" "$CURL_RATE") of curl (target 0.8)"
