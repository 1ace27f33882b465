#!/usr/bin/env bash
# A network of N of our own routers on this machine: router i (1..N) runs on 127.0.0.(i+1)
# with its own data directory, fixed ports and a private network id; every router starts with
# the others' router.info in its network database. Prints one status line per router every
# few seconds and stops them all on Ctrl-C or after --time seconds. Logs and data directories
# stay in one folder for reading afterwards.
#
#   bash scripts/localnet.sh N [--time S] [--dir DIR] [--base-port P] [--netid ID]
#                              [--floodfills K] [--no-ssu2] [--no-ntcp2] [--bin PROGRAM]
#                              [--until-tunnels K [--linger S]] [--debug] [--no-restart]
#                              [--set KEY=VALUE]... [--set-I KEY=VALUE]...
#                              [--server-tunnel I:NAME:PORT[:udp]]... [--client-tunnel J:NAME:PORT:SERVER]...
#                              [--tunnel-hops H] [--tunnel-option NAME:KEY=VALUE]...
#                              [--host NAME:SERVER]... [--torrents I:NAME[:transient]]...
#                              [--knows-I J,K...] [--netns-I NS --addr-I A]... [--late-I]...
#                              [--restart-files]
#
# --base-port gives the first port (default 21000); router i uses base + 20*i .. + 20*i + 9,
#   so two networks with bases 400 apart never collide.
# --set applies an option to every router, --set-3 only to router 3 (for example
#   --set ntcp2.version=2 --set-2 ntcp2.version=5).
# --knows-I J,K starts router I with only the records of routers J and K, and no other router
#   starts with router I's record (they learn it when I connects, or from the floodfills).
# --netns-I NS runs router I inside the network namespace NS (made and removed by the caller)
#   and --addr-I A gives it the address A there instead of 127.0.0.(I+1).
# --late-I leaves router I stopped when the others start; it starts once the file "start"
#   appears in its data directory.
# --restart-files: a file "restart" appearing in router I's data directory stops router I
#   at once (SIGKILL, as a crash does) if it still runs and starts it again; the file is
#   removed and "localnet: rI restarted" printed. Tests kill a router themselves (its pid is
#   in zorv.pid in its data directory) and restart it this way.
# --bin runs another program that takes the router's command line (tests use their own);
#   without it the optimised ferrowyn is built as the run command builds it.
# --status S prints the status lines every S seconds (default 10; 0: only at the end).
# A router that ends by itself is reported as "localnet: rI exited with status S".
# --until-tunnels K stops the network by itself once every router has K established
#   exploratory tunnels each way, one of them tested, and carries a transit tunnel: it prints
#   "localnet: tunnels ready" with the status lines, runs --linger seconds more (default 0)
#   and stops; exit status 1 when --time runs out first.
# A router's figures come from the status.txt the router rewrites every 5 s in its data
#   directory ("ntcp2 A ssu2 B inbound I outbound O tested T transit N success S"): its
#   status line shows the established sessions by transport ("sessions ntcp2 A ssu2 B") and
#   its tunnels ("tunnels in I out O tested T transit N success S": exploratory tunnels each
#   way, those with a measured latency, transit tunnels carried, build success rate 0..1);
#   "-" until the router has written the file.
# --no-restart leaves running a router that dialled a neighbour before that one listened (see
#   step 3 below): it has marked the neighbour unreachable for a while, but the others keep
#   the tunnels they build at once. Without it such a router is started again, and a router
#   that then dials it while it is down is started again in turn, losing its tunnels through
#   it; in a larger network under load that costs minutes of timed-out builds. Networks whose
#   routers each dial a given neighbour (--knows-I) need the restarts.
# --debug logs at debug level (much more: tens of MB a minute for a few routers); the routers
#   log at info level otherwise. Each router's log is zorv.log in its folder.
# --server-tunnel I:NAME:PORT gives router I a server tunnel NAME (section type server) whose
#   streams go to 127.0.0.1:PORT, with the keys file NAME.dat in its data directory; the
#   router writes the keys at its first start, and the tunnel's .b32.i2p address is read from
#   them. With ":udp" at the end the section is of type udpserver: datagrams to the tunnel's
#   port PORT go to a UDP service on 127.0.0.1:PORT.
# --client-tunnel J:NAME:PORT:SERVER gives router J a client tunnel NAME listening on
#   127.0.0.1:PORT whose destination is the address of server tunnel SERVER (transient keys).
# --tunnel-hops H sets inbound.length and outbound.length of every such tunnel (0 to 3,
#   default 2; 0: no router between, so a router that is restarted carries no other's tunnel); --tunnel-option NAME:KEY=VALUE adds a line to tunnel NAME's section (for
#   example i2cp.leaseSetEncType=4 or cryptotype=4).
# --torrents I:NAME gives router I a torrents section NAME (a BitTorrent engine) with the keys
#   file NAME.dat (new keys at every start with ":transient") and its torrents directory NAME
#   in the router's folder; it is written once the
#   routers have their records (the first start runs without it), so a test may fill the
#   directory of a --late router before that router starts. --tunnel-hops and --tunnel-option
#   apply to it as to a tunnel (for example NAME:trackers=http://tracker.i2p/a or NAME:rpcport=P).
# --host NAME:SERVER gives every router a hosts.txt line NAME=<the destination of server tunnel
#   SERVER in I2P Base64>, once the first start has written the keys; a router's address book
#   imports hosts.txt when it starts with an empty index (addressbook/addresses.csv).
# The sections go to tunnels.conf in each router's folder (the router's tunconf); tunnels.txt
#   in the folder lists "NAME server rI HOST:PORT ADDRESS" and "NAME client rJ HOST:PORT SERVER".
# services.txt in the folder lists each router's client services, "rI SERVICE HOST:PORT" for
#   SERVICE httpproxy, socksproxy, sam, bob and i2cp (whether --set turned one off or not).
# Without --dir the folder is localnet-<date>-<time> under build/, and is printed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }

N="${1:-}"
[[ "$N" =~ ^[0-9]+$ ]] && (( N >= 1 && N <= 200 )) || usage
shift
TIME=0 DIR="" BASE=21000 NETID=77 FLOODFILLS="" SSU2=true NTCP2=true BIN="" STATUS=10 UNTIL=0 LINGER=0 LOGLEVEL=info RESTARTS=5
RESTART_FILES=false
declare -a SETS=() SERVER_TUNNELS=() CLIENT_TUNNELS=() HOSTS=() TORRENTS=()
declare -A SETS_FOR=() TUNNEL_OPTIONS=()
declare -A KNOWS=() NETNS=() ADDR=() LATE=()
HOPS=2
while (( $# )); do
  case "$1" in
    --time) TIME="${2:?}"; shift 2 ;;
    --dir) DIR="${2:?}"; shift 2 ;;
    --base-port) BASE="${2:?}"; shift 2 ;;
    --netid) NETID="${2:?}"; shift 2 ;;
    --floodfills) FLOODFILLS="${2:?}"; shift 2 ;;
    --no-ssu2) SSU2=false; shift ;;
    --no-ntcp2) NTCP2=false; shift ;;
    --bin) BIN="${2:?}"; shift 2 ;;
    --status) STATUS="${2:?}"; shift 2 ;;
    --until-tunnels) UNTIL="${2:?}"; shift 2 ;;
    --linger) LINGER="${2:?}"; shift 2 ;;
    --debug) LOGLEVEL=debug; shift ;;
    --no-restart) RESTARTS=0; shift ;;
    --restart-files) RESTART_FILES=true; shift ;;
    --set) SETS+=("${2:?}"); shift 2 ;;
    --late-[0-9]*) LATE[${1#--late-}]=1; shift ;;
    --knows-[0-9]*) KNOWS[${1#--knows-}]="${2:?}"; shift 2 ;;
    --netns-[0-9]*) NETNS[${1#--netns-}]="${2:?}"; shift 2 ;;
    --addr-[0-9]*) ADDR[${1#--addr-}]="${2:?}"; shift 2 ;;
    --set-[0-9]*) i="${1#--set-}"; SETS_FOR[$i]="${SETS_FOR[$i]:-}${2:?}"$'\n'; shift 2 ;;
    --server-tunnel) SERVER_TUNNELS+=("${2:?}"); shift 2 ;;
    --client-tunnel) CLIENT_TUNNELS+=("${2:?}"); shift 2 ;;
    --host) HOSTS+=("${2:?}"); shift 2 ;;
    --torrents) TORRENTS+=("${2:?}"); shift 2 ;;
    --tunnel-hops) HOPS="${2:?}"; shift 2 ;;
    --tunnel-option) t="${2:?}"; TUNNEL_OPTIONS[${t%%:*}]="${TUNNEL_OPTIONS[${t%%:*}]:-}${t#*:}"$'\n'; shift 2 ;;
    -h|--help) usage ;;
    *) echo "localnet: unknown argument $1" >&2; usage ;;
  esac
done
for v in "$TIME" "$BASE" "$NETID" "$STATUS" "$UNTIL" "$LINGER"; do [[ "$v" =~ ^[0-9]+$ ]] || usage; done
(( BASE + 20 * N + 9 <= 65535 )) || { echo "localnet: --base-port too high for $N routers" >&2; exit 2; }
[[ -z "$FLOODFILLS" ]] && FLOODFILLS=$(( N >= 4 ? 2 : 1 ))
[[ "$HOPS" =~ ^[0-3]$ ]] || { echo "localnet: --tunnel-hops takes 0 to 3" >&2; exit 2; }
# The tunnels by name: router, port (and server tunnel for a client), checked before anything runs.
declare -A SERVER_OF=() SERVER_PORT=() SERVER_TYPE=() CLIENT_OF=() CLIENT_PORT=() CLIENT_SERVER=() TUNNEL_ADDRESS=()
for t in "${SERVER_TUNNELS[@]}"; do
  IFS=: read -r i name p kind <<<"$t"
  [[ "$i" =~ ^[0-9]+$ ]] && (( i >= 1 && i <= N )) && [[ "$name" =~ ^[A-Za-z0-9_-]+$ && "$p" =~ ^[0-9]+$ ]] &&
    [[ -z "${SERVER_OF[$name]:-}" && ( -z "$kind" || "$kind" == udp ) ]] ||
    { echo "localnet: bad --server-tunnel $t" >&2; exit 2; }
  SERVER_OF[$name]=$i SERVER_PORT[$name]=$p SERVER_TYPE[$name]=${kind:+udpserver}
  SERVER_TYPE[$name]=${SERVER_TYPE[$name]:-server}
done
for t in "${CLIENT_TUNNELS[@]}"; do
  IFS=: read -r i name p server <<<"$t"
  [[ "$i" =~ ^[0-9]+$ ]] && (( i >= 1 && i <= N )) && [[ "$name" =~ ^[A-Za-z0-9_-]+$ && "$p" =~ ^[0-9]+$ ]] &&
    [[ -n "${SERVER_OF[$server]:-}" && -z "${CLIENT_OF[$name]:-}${SERVER_OF[$name]:-}" ]] ||
    { echo "localnet: bad --client-tunnel $t (its server tunnel must be given with --server-tunnel)" >&2; exit 2; }
  CLIENT_OF[$name]=$i CLIENT_PORT[$name]=$p CLIENT_SERVER[$name]=$server
done
declare -A TORRENTS_OF=() TORRENTS_KEYS=()
for t in "${TORRENTS[@]}"; do
  IFS=: read -r i name kind <<<"$t"
  [[ "$i" =~ ^[0-9]+$ ]] && (( i >= 1 && i <= N )) && [[ "$name" =~ ^[A-Za-z0-9_-]+$ ]] &&
    [[ -z "$kind" || "$kind" == transient ]] &&
    [[ -z "${SERVER_OF[$name]:-}${CLIENT_OF[$name]:-}${TORRENTS_OF[$name]:-}" ]] ||
    { echo "localnet: bad --torrents $t" >&2; exit 2; }
  TORRENTS_OF[$name]=$i TORRENTS_KEYS[$name]=$name.dat
  if [[ -n "$kind" ]]; then TORRENTS_KEYS[$name]=transient-$name; fi
done
for t in "${HOSTS[@]}"; do
  IFS=: read -r name server <<<"$t"
  [[ "$name" =~ ^[a-z0-9-]+(\.[a-z0-9-]+)*\.i2p$ && -n "${SERVER_OF[$server]:-}" ]] ||
    { echo "localnet: bad --host $t (NAME.i2p:SERVER, SERVER given with --server-tunnel)" >&2; exit 2; }
done

if [[ -z "$BIN" ]]; then
  . "$ROOT/scripts/common.sh"
  zorv_setup run
  BUILD="${ZORV_RUN_BUILD:-$ROOT/build/release}"
  zorv_configure "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF -DZORV_BENCH=OFF
  cmake --build "$BUILD" -j "$(zorv_jobs)" --target ferrowyn
  BIN="$BUILD/daemon/ferrowyn"
fi
[[ -x "$BIN" ]] || { echo "localnet: $BIN is not a program" >&2; exit 2; }
[[ -n "$DIR" ]] || DIR="$ROOT/build/localnet-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$DIR"
DIR="$(cd "$DIR" && pwd)"
PY=/usr/bin/python3

addr() { echo "${ADDR[$1]:-127.0.0.$(( $1 + 1 ))}"; }
port() { echo $(( BASE + 20 * $1 + $2 )); }  # router, slot
# The services with a listen address, in the order of their port slots from slot 2 on.
SERVICES=(http httpproxy socksproxy sam bob i2cp i2pcontrol)
service_port() {  # router, service
  local k
  for k in "${!SERVICES[@]}"; do [[ "${SERVICES[$k]}" == "$2" ]] && { port "$1" $(( k + 2 )); return; }; done
  return 1
}

write_conf() {
  local i=$1 a; a=$(addr "$i")
  local d="$DIR/r$i"
  mkdir -p "$d"
  {
    echo "# router $i of a local network (scripts/localnet.sh)"
    echo "netid = $NETID"
    echo "reservedrange = false"
    echo "host = $a"
    echo "address4 = $a"
    echo "ipv4 = true"
    echo "ipv6 = false"
    echo "ifname ="
    echo "nat = false"
    if (( i <= FLOODFILLS )); then echo "floodfill = true"; fi
    echo "log = file"
    echo "logfile = $d/zorv.log"
    echo "loglevel = $LOGLEVEL"
    echo "logclftime = true"
    for kv in "${SETS[@]}"; do echo "${kv%%=*} = ${kv#*=}"; done
    if has_tunnels "$i"; then echo "tunconf = $d/tunnels.conf"; fi
    if [[ -n "${SETS_FOR[$i]:-}" ]]; then
      while IFS= read -r kv; do [[ -n "$kv" ]] && echo "${kv%%=*} = ${kv#*=}"; done <<<"${SETS_FOR[$i]}"
    fi
    echo
    echo "[ntcp2]"; echo "enabled = $NTCP2"; echo "published = true"; echo "port = $(port "$i" 0)"
    echo "[ssu2]"; echo "enabled = $SSU2"; echo "published = true"; echo "port = $(port "$i" 1)"; echo "mtu4 = 1500"
    local s
    for s in "${SERVICES[@]}"; do
      echo "[$s]"; echo "address = $a"; echo "port = $(service_port "$i" "$s")"
    done
    echo "[sam]"; echo "portudp = $(port "$i" $(( ${#SERVICES[@]} + 2 )))"
    echo "[reseed]"; echo "urls ="; echo "yggurls ="
    echo "[nettime]"; echo "enabled = false"
    echo "[upnp]"; echo "enabled = false"
  } >"$d/zorv.conf"
}

has_tunnels() {
  local name
  for name in "${!SERVER_OF[@]}"; do [[ "${SERVER_OF[$name]}" == "$1" ]] && return 0; done
  for name in "${!CLIENT_OF[@]}"; do [[ "${CLIENT_OF[$name]}" == "$1" ]] && return 0; done
  for name in "${!TORRENTS_OF[@]}"; do [[ "${TORRENTS_OF[$name]}" == "$1" ]] && return 0; done
  return 1
}

# One tunnels section: name, then its lines; the hops and the --tunnel-option lines follow.
tunnel_section() {
  local name=$1 kv; shift
  echo "[$name]"
  for kv in "$@"; do echo "$kv"; done
  echo "inbound.length = $HOPS"
  echo "outbound.length = $HOPS"
  if [[ -n "${TUNNEL_OPTIONS[$name]:-}" ]]; then
    while IFS= read -r kv; do [[ -n "$kv" ]] && echo "${kv%%=*} = ${kv#*=}"; done <<<"${TUNNEL_OPTIONS[$name]}"
  fi
  echo
}

# Router i's tunnels file: its server sections, and its client sections once the addresses of
# their servers are known.
write_tunnels() {
  local i=$1 name
  has_tunnels "$i" || return 0
  {
    echo "# tunnels of router $i of a local network (scripts/localnet.sh)"
    for name in "${!SERVER_OF[@]}"; do
      [[ "${SERVER_OF[$name]}" == "$i" ]] || continue
      tunnel_section "$name" "type = ${SERVER_TYPE[$name]}" "host = 127.0.0.1" "port = ${SERVER_PORT[$name]}" "keys = $name.dat"
    done
    for name in "${!CLIENT_OF[@]}"; do
      [[ "${CLIENT_OF[$name]}" == "$i" && -n "${TUNNEL_ADDRESS[${CLIENT_SERVER[$name]}]:-}" ]] || continue
      tunnel_section "$name" "type = client" "address = 127.0.0.1" "port = ${CLIENT_PORT[$name]}" \
        "destination = ${TUNNEL_ADDRESS[${CLIENT_SERVER[$name]}]}" "keys = transient-$name"
    done
    for name in "${!TORRENTS_OF[@]}"; do
      [[ "${TORRENTS_OF[$name]}" == "$i" && "$RECORDS_MADE" == true ]] || continue
      mkdir -p "$DIR/r$i/$name"
      tunnel_section "$name" "type = torrents" "keys = ${TORRENTS_KEYS[$name]}" "torrentsdir = $DIR/r$i/$name"
    done
  } >"$DIR/r$i/tunnels.conf"
}

# The .b32.i2p address of the keys in a file: the hash of the destination at its start.
keys_address() {
  "$PY" - "$1" <<'EOF'
import base64, hashlib, struct, sys
data = open(sys.argv[1], "rb").read()
(cert_len,) = struct.unpack(">H", data[385:387])
h = hashlib.sha256(data[:387 + cert_len]).digest()
print(base64.b32encode(h).decode().lower().rstrip("=") + ".b32.i2p")
EOF
}

# The destination of the keys in a file, in I2P Base64.
keys_destination() {
  "$PY" - "$1" <<'EOF'
import base64, struct, sys
data = open(sys.argv[1], "rb").read()
(cert_len,) = struct.unpack(">H", data[385:387])
print(base64.b64encode(data[:387 + cert_len], altchars=b"-~").decode())
EOF
}

# True when router i has a server tunnel whose keys file is not written yet.
keys_missing() {
  local name
  for name in "${!SERVER_OF[@]}"; do
    [[ "${SERVER_OF[$name]}" == "$1" && ! -s "$DIR/r$1/$name.dat" ]] && return 0
  done
  return 1
}

declare -A PIDS=()
start_router() {
  local i=$1 d="$DIR/r$i"
  local -a wrap=()
  [[ -n "${NETNS[$i]:-}" ]] && wrap=(ip netns exec "${NETNS[$i]}")
  rm -f "$d/status.txt"  # a killed run's figures are not this run's
  "${wrap[@]}" "$BIN" --datadir="$d" --conf="$d/zorv.conf" >>"$d/stdout.log" 2>&1 &
  PIDS[$i]=$!
}

stop_all() {
  local i deadline
  for i in "${!PIDS[@]}"; do kill -TERM "${PIDS[$i]}" 2>/dev/null || true; done
  deadline=$(( SECONDS + 20 ))
  for i in "${!PIDS[@]}"; do
    while kill -0 "${PIDS[$i]}" 2>/dev/null && (( SECONDS < deadline )); do sleep 0.2; done
    if kill -0 "${PIDS[$i]}" 2>/dev/null; then
      echo "localnet: r$i did not stop within 20 s, killed" >&2
      kill -KILL "${PIDS[$i]}" 2>/dev/null || true
    fi
    wait "${PIDS[$i]}" 2>/dev/null || true
  done
  PIDS=()
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all' EXIT

# 1. Each router makes its identity and record once, and the keys of its server tunnels.
RECORDS_MADE=false
for (( i = 1; i <= N; i++ )); do
  write_conf "$i"; write_tunnels "$i"; rm -f "$DIR/r$i/router.info.ready" "$DIR/r$i/start" "$DIR/r$i/restart"
done
for (( i = 1; i <= N; i++ )); do
  for s in httpproxy socksproxy sam bob i2cp; do echo "r$i $s $(addr "$i"):$(service_port "$i" "$s")"; done
done >"$DIR/services.txt"
for (( i = 1; i <= N; i++ )); do
  [[ -f "$DIR/r$i/router.info" ]] && ! keys_missing "$i" || start_router "$i"
done
deadline=$(( SECONDS + 60 ))
for (( i = 1; i <= N; i++ )); do
  while [[ ! -s "$DIR/r$i/router.info" ]] || keys_missing "$i"; do
    if (( SECONDS >= deadline )) || { [[ -n "${PIDS[$i]:-}" ]] && ! kill -0 "${PIDS[$i]}" 2>/dev/null; }; then
      if [[ -s "$DIR/r$i/router.info" ]]; then
        echo "localnet: r$i wrote no keys for its server tunnels (does $BIN read tunnels.conf?);" \
          "see $DIR/r$i/zorv.log" >&2
      else
        echo "localnet: r$i wrote no router.info; see $DIR/r$i/zorv.log and stdout.log" >&2
      fi
      exit 1
    fi
    sleep 0.2
  done
done
stop_all
RECORDS_MADE=true
if (( ${#TORRENTS_OF[@]} )); then
  for (( i = 1; i <= N; i++ )); do write_tunnels "$i"; done
fi
if (( ${#SERVER_OF[@]} )); then
  : >"$DIR/tunnels.txt"
  for name in "${!SERVER_OF[@]}"; do
    TUNNEL_ADDRESS[$name]=$(keys_address "$DIR/r${SERVER_OF[$name]}/$name.dat")
    echo "$name server r${SERVER_OF[$name]} 127.0.0.1:${SERVER_PORT[$name]} ${TUNNEL_ADDRESS[$name]}" >>"$DIR/tunnels.txt"
  done
  for name in "${!CLIENT_OF[@]}"; do
    echo "$name client r${CLIENT_OF[$name]} 127.0.0.1:${CLIENT_PORT[$name]} ${CLIENT_SERVER[$name]}" >>"$DIR/tunnels.txt"
  done
  for (( i = 1; i <= N; i++ )); do write_tunnels "$i"; done
fi
if (( ${#HOSTS[@]} )); then
  hosts=""
  for t in "${HOSTS[@]}"; do
    IFS=: read -r name server <<<"$t"
    hosts+="$name=$(keys_destination "$DIR/r${SERVER_OF[$server]}/$server.dat")"$'\n'
  done
  for (( i = 1; i <= N; i++ )); do printf '%s' "$hosts" >"$DIR/r$i/hosts.txt"; done
fi

# 2. Every router gets the others' records in its network database.
KNOWS_ARG="" ADDRS_ARG=""
for (( i = 1; i <= N; i++ )); do
  KNOWS_ARG+="${KNOWS[$i]:-*};"
  ADDRS_ARG+="$(addr "$i");"
done
"$PY" - "$DIR" "$N" "$KNOWS_ARG" "$ADDRS_ARG" <<'EOF'
import base64, hashlib, os, shutil, struct, sys
root, n = sys.argv[1], int(sys.argv[2])
# knows[i]: the routers router i starts with ("*": all); no router starts with the record of
# one that has such a list.
knows = [None] + [None if k == "*" else {int(j) for j in k.split(",") if j} for k in sys.argv[3].split(";")[:n]]
addrs = [None] + sys.argv[4].split(";")[:n]
def gets(i, j):
    if knows[i] is not None:
        return j in knows[i]
    return knows[j] is None
def ident_hash(data):
    # 384 bytes of keys, then the certificate: type (1), length (2), payload
    (cert_len,) = struct.unpack(">H", data[385:387])
    return hashlib.sha256(data[:387 + cert_len]).digest()
def i2p_b64(raw):
    return base64.b64encode(raw).decode().replace("+", "-").replace("/", "~")
records = []
for i in range(1, n + 1):
    with open(os.path.join(root, f"r{i}", "router.info"), "rb") as f:
        data = f.read()
    records.append((i, i2p_b64(ident_hash(data)), data))
with open(os.path.join(root, "routers.txt"), "w") as out:
    for i, h, _ in records:
        out.write(f"r{i} {addrs[i]} {h}\n")
for i, _, _ in records:
    for j, h, data in records:
        if i == j or not gets(i, j):
            continue
        d = os.path.join(root, f"r{i}", "netDb", "r" + h[0])
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"routerInfo-{h}.dat"), "wb") as f:
            f.write(data)
EOF

# 3. The network runs. A router that dialled a neighbour not listening yet has marked it
# unreachable for minutes: it is started again (without the profiles it made) once all
# listen, until a round passes without such a failure.
declare -A OFFSET=()
run_router() {
  local i=$1
  OFFSET[$i]=$(stat -c %s "$DIR/r$i/zorv.log" 2>/dev/null || echo 0)
  start_router "$i"
}
since_start() { tail -c +$(( ${OFFSET[$1]} + 1 )) "$DIR/r$1/zorv.log" 2>/dev/null || true; }
# A router listens once its first transport does: NTCP2, or SSU2 in a network without NTCP2.
if [[ "$NTCP2" == true ]]; then LISTENING="NTCP2: Start listening"; else LISTENING="SSU2: Start listening"; fi
wait_listening() {
  local i deadline=$(( SECONDS + 60 ))
  for i in "$@"; do
    until since_start "$i" | grep -q "$LISTENING"; do
      if (( SECONDS >= deadline )) || ! kill -0 "${PIDS[$i]}" 2>/dev/null; then
        echo "localnet: r$i does not listen; see $DIR/r$i/zorv.log and stdout.log" >&2
        exit 1
      fi
      sleep 0.2
    done
  done
}
all=()
for (( i = 1; i <= N; i++ )); do [[ -n "${LATE[$i]:-}" ]] || { run_router "$i"; all+=("$i"); }; done
wait_listening "${all[@]}"
for (( round = 1; round <= RESTARTS; round++ )); do
  sleep 1
  again=()
  for i in "${all[@]}"; do
    since_start "$i" | grep -q "NTCP2: Connect error" && again+=("$i")
  done
  (( ${#again[@]} )) || break
  echo "localnet: restarting ${again[*]/#/r}: dialled a router before it listened"
  for i in "${again[@]}"; do
    kill -TERM "${PIDS[$i]}" 2>/dev/null || true
    wait "${PIDS[$i]}" 2>/dev/null || true
    rm -rf "$DIR/r$i/peerProfiles"
    run_router "$i"
  done
  wait_listening "${again[@]}"
done
echo "localnet: $N routers, netid $NETID, folder $DIR"
echo "localnet: ready"

# Router i's figures from its status.txt ("ntcp2 A ssu2 B inbound I outbound O tested T
# transit N success S"): "A B" for the sessions and "in I out O tested T transit N success S"
# for the tunnels (the second function), or "-" while the router has written no such line.
STATUS_KEYS="ntcp2 ssu2 inbound outbound tested transit success"
status_words() {
  local line; line=$(head -n 1 "$DIR/r$1/status.txt" 2>/dev/null || true)
  local -a w; read -r -a w <<<"$line" || true
  if (( ${#w[@]} >= 14 )) && [[ "${w[0]} ${w[2]} ${w[4]} ${w[6]} ${w[8]} ${w[10]} ${w[12]}" == "$STATUS_KEYS" ]]; then
    echo "${w[1]} ${w[3]} ${w[5]} ${w[7]} ${w[9]} ${w[11]} ${w[13]}"
  fi
}
session_figures() {
  local -a v; read -r -a v <<<"$(status_words "$1")" || true
  if (( ${#v[@]} == 7 )); then echo "ntcp2 ${v[0]} ssu2 ${v[1]}"; else echo "-"; fi
}
tunnel_figures() {
  local -a v; read -r -a v <<<"$(status_words "$1")" || true
  if (( ${#v[@]} == 7 )); then
    echo "in ${v[2]} out ${v[3]} tested ${v[4]} transit ${v[5]} success ${v[6]}"
  else
    echo "-"
  fi
}

# True when every router shows K tunnels each way, a tested one and a transit tunnel.
tunnels_ready() {
  local i f w
  for (( i = 1; i <= N; i++ )); do
    f=$(tunnel_figures "$i")
    [[ "$f" != "-" ]] || return 1
    read -r -a w <<<"$f"
    (( w[1] >= UNTIL && w[3] >= UNTIL && w[5] >= 1 && w[7] >= 1 )) || return 1
  done
  return 0
}

status() {
  local i d state records
  for (( i = 1; i <= N; i++ )); do
    d="$DIR/r$i"
    if [[ -n "${PIDS[$i]:-}" ]] && kill -0 "${PIDS[$i]}" 2>/dev/null; then state="running pid ${PIDS[$i]}"; else state="stopped"; fi
    records=$(find "$d/netDb" -name 'routerInfo-*.dat' 2>/dev/null | wc -l)
    printf 'r%-3d %-13s ports %d/%d %-20s netDb %-3d sessions %-16s tunnels %s\n' \
      "$i" "$(addr "$i")" "$(port "$i" 0)" "$(port "$i" 1)" "$state" "$records" "$(session_figures "$i")" \
      "$(tunnel_figures "$i")"
  done
}

# A router that ended by itself (a remote stop, a crash) is reported once with its exit status.
reap_ended() {
  local i state code
  for i in "${!PIDS[@]}"; do
    state=$(sed 's/.*) //' "/proc/${PIDS[$i]}/stat" 2>/dev/null | cut -d' ' -f1 || true)
    [[ -z "$state" || "$state" == Z ]] || continue
    code=0
    wait "${PIDS[$i]}" 2>/dev/null || code=$?
    echo "localnet: r$i exited with status $code"
    unset "PIDS[$i]"
    rm -f "$DIR/r$i/start"  # a late router is not started again by the file that started it
  done
}

start=$SECONDS
next=$(( SECONDS + STATUS ))
rc=0 ready_at=-1
while (( TIME == 0 || SECONDS - start < TIME )); do
  sleep 0.5
  for i in "${!LATE[@]}"; do
    if [[ -z "${PIDS[$i]:-}" && -f "$DIR/r$i/start" ]]; then echo "localnet: starting r$i"; run_router "$i"; fi
  done
  if [[ "$RESTART_FILES" == true ]]; then
    for (( i = 1; i <= N; i++ )); do
      [[ -f "$DIR/r$i/restart" ]] || continue
      rm -f "$DIR/r$i/restart"
      if [[ -n "${PIDS[$i]:-}" ]]; then
        kill -KILL "${PIDS[$i]}" 2>/dev/null || true
        wait "${PIDS[$i]}" 2>/dev/null || true
      fi
      run_router "$i"
      echo "localnet: r$i restarted"
    done
  fi
  reap_ended
  if (( STATUS > 0 && SECONDS >= next )); then status; next=$(( SECONDS + STATUS )); fi
  if (( UNTIL > 0 )); then
    if (( ready_at < 0 )) && tunnels_ready; then
      ready_at=$SECONDS
      echo "localnet: tunnels ready after $(( SECONDS - start )) s"
      status
    fi
    (( ready_at >= 0 && SECONDS - ready_at >= LINGER )) && break
  fi
done
if (( UNTIL > 0 && ready_at < 0 )); then
  echo "localnet: tunnels not ready within $TIME s"
  rc=1
fi
status
stop_all
echo "localnet: stopped; logs and data in $DIR"
exit "$rc"
