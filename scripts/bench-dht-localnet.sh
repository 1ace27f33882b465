#!/usr/bin/env bash
# Benchmark: DHT lookups on a local network of 8 routers (scripts/localnet.sh, 1-hop tunnels),
# each running a torrents engine with the DHT on (its nodes file names 3 others), against the
# same lookups on the DHT tests' in-process network of 30 nodes in the same run. Router 2
# announces 20 info hashes (a get_peers lookup ending in announce_peer for each); router 8 then
# runs, one at a time, get_peers for those 20 and find_node for 20 random targets. Prints, for
# each kind, the time and the number of nodes asked (median and worst) on both networks and
# the ratio: the network's share of the cost.
#
#   bash scripts/bench-dht-localnet.sh [--base-port P] [--dir DIR]
#
# --base-port: the network's first port (it uses 200; default: a free range of the live tests').
# Builds the optimised programs into build/rel (ZORV_JOBS jobs; ZORV_BENCH_BUILD names another
# folder, ZORV_BENCH_NO_BUILD=1 uses its programs as they are). The folder (default
# build/bench-dht-<date>-<time>) keeps the logs and live-dht-lookups.txt of router 8.
set -euo pipefail
LT_BASE="" LT_DIR=""
while (( $# )); do
  case "$1" in
    --base-port) LT_BASE="${2:?}"; shift 2 ;;
    --dir) LT_DIR="${2:?}"; shift 2 ;;
    *) sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ "$LT_BASE" =~ ^[0-9]*$ ]] || exit 2
. "$(dirname "${BASH_SOURCE[0]}")/localnet-tunnels.sh"
LT_BUILD="${ZORV_BENCH_BUILD:-$LT_ROOT/build/rel}"
ROUTERS=8 ANNOUNCER=2 ASKER=8 LOOKUPS=20 SEED=4242
[[ -n "$LT_DIR" ]] || LT_DIR="$LT_ROOT/build/bench-dht-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$LT_DIR"
LT_DIR="$(cd "$LT_DIR" && pwd)"
[[ -n "$LT_BASE" ]] || lt_acquire_ports
trap 'lt_net_stop' EXIT
trap 'exit 130' INT TERM

if [[ -z "${ZORV_BENCH_NO_BUILD:-}" ]]; then
  lt_log "building into $LT_BUILD"
  . "$LT_ROOT/scripts/common.sh"
  zorv_setup test
  zorv_configure "$LT_BUILD" -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=ON -DZORV_BENCH=ON
  cmake --build "$LT_BUILD" -j "$(zorv_jobs)" --target zorv_live_router bench_torrent_dht_lookups >/dev/null
fi
ROUTER="$LT_BUILD/tests/zorv_live_router"

# Keys for each router's engine, made before the network starts, and their DHTs' nodes-file
# records (port 7000 + 10 i): router i's nodes file holds its own record, then those of the
# routers i+1 .. i+3 (cyclically).
LT_NET_DIR="$LT_DIR/net"
rm -rf "$LT_NET_DIR"
declare -a B32=() REC=()
for (( i = 1; i <= ROUTERS; i++ )); do
  mkdir -p "$LT_NET_DIR/r$i/torrents"
  read -r B32[i] REC[i] <<<"$("$ROUTER" --dht-record "$LT_NET_DIR/r$i/dht$i.dat" $(( 7000 + 10 * i )) 2>/dev/null)"
  [[ ${#REC[i]} == 108 ]] || { echo "bench: no DHT record for router $i" >&2; exit 1; }
done
for (( i = 1; i <= ROUTERS; i++ )); do
  hex=${REC[i]}
  for k in 1 2 3; do hex+=${REC[$(( (i + k - 1) % ROUTERS + 1 ))]}; done
  /usr/bin/python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes.fromhex(sys.argv[2]))' \
    "$LT_NET_DIR/r$i/torrents/${B32[i]}.dht" "$hex"
done

args=("$ROUTERS" --dir "$LT_NET_DIR" --base-port "$LT_BASE" --status 0 --no-restart --bin "$ROUTER" --tunnel-hops 1)
for (( i = 1; i <= ROUTERS; i++ )); do args+=(--torrents "$i:dht$i" --tunnel-option "dht$i:dht=true"); done
for kv in exploratory.inbound.length=0 exploratory.outbound.length=0 shareddest.inbound.length=0 \
  shareddest.outbound.length=0 httpproxy.enabled=false socksproxy.enabled=false; do
  args+=(--set "$kv")
done
lt_log "bench: starting $ROUTERS routers"
bash "$LT_ROOT/scripts/localnet.sh" "${args[@]}" >"$LT_NET_DIR.out" 2>&1 &
LT_NET_PID=$!
deadline=$(( SECONDS + 400 ))
until grep -qx "localnet: ready" "$LT_NET_DIR.out" 2>/dev/null; do
  if ! kill -0 "$LT_NET_PID" 2>/dev/null || (( SECONDS >= deadline )); then
    echo "bench: the network did not start; see $LT_NET_DIR.out" >&2
    exit 1
  fi
  sleep 0.5
done
# the engines' lease sets are published with their tunnels: give them a little time
sleep 20

# wait_line ROUTER PATTERN SECONDS: until router's live-dht-lookups.txt has a matching line
wait_line() {
  local f="$LT_NET_DIR/r$1/live-dht-lookups.txt" end=$(( SECONDS + $3 ))
  until grep -q "$2" "$f" 2>/dev/null; do
    (( SECONDS < end )) || { echo "bench: router $1 wrote no \"$2\"; see $LT_NET_DIR" >&2; return 1; }
    sleep 1
  done
}
lt_log "bench: router $ANNOUNCER announces $LOOKUPS info hashes"
echo "dhtannounce $SEED $LOOKUPS" >>"$LT_NET_DIR/r$ANNOUNCER/live-commands.txt"
wait_line "$ANNOUNCER" "^announced" 400
grep "^announced\|no dht" "$LT_NET_DIR/r$ANNOUNCER/live-dht-lookups.txt"
lt_log "bench: router $ASKER runs $LOOKUPS get_peers and $LOOKUPS find_node lookups"
echo "dhtlookups $SEED $LOOKUPS" >>"$LT_NET_DIR/r$ASKER/live-commands.txt"
wait_line "$ASKER" "^done" 1800
cp "$LT_NET_DIR/r$ASKER/live-dht-lookups.txt" "$LT_DIR/lookups.txt"
lt_net_stop
lt_log "bench: the lookups, one a line:"
cat "$LT_DIR/lookups.txt"
"$LT_BUILD/bench/bench_torrent_dht_lookups" "$LT_DIR/lookups.txt"
