# Shared by the client-tunnels benchmark and soak (sourced, not run): a web server on loopback,
# a local network of our routers (scripts/localnet.sh) with a server tunnel in front of the web
# server on one router and a client tunnel to it on another, and curl through them.
#
# The caller sets LT_DIR (the folder), LT_BASE (the network's first port, or empty: see
# lt_acquire_ports), LT_ROUTERS,
# LT_CLIENT and LT_SERVER (router numbers), LT_VIA ("verbs": the test router makes the tunnels
# through its remote control; "conf": ferrowyn reads them from the tunnels file localnet.sh
# writes) and LT_BUILD (the optimised build folder). Optional: LT_NET_ARGS, an array of more
# arguments of localnet.sh, and LT_NET_PREPARE, a command run in the network's empty folder
# before localnet.sh starts.

LT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LT_NGINX_PID="" LT_NET_PID="" LT_NET_DIR=""

lt_log() { echo "$(date -u +%H:%M:%S) $*"; }

# Builds the programs into LT_BUILD; with ZORV_BENCH_NO_BUILD=1 it takes the programs already
# there (for example those of another build folder given with ZORV_BENCH_BUILD).
lt_build() {
  [[ -z "${ZORV_BENCH_NO_BUILD:-}" ]] || return 0
  . "$LT_ROOT/scripts/common.sh"
  zorv_setup test
  zorv_configure "$LT_BUILD" -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=ON -DZORV_BENCH=OFF
  cmake --build "$LT_BUILD" -j "$(zorv_jobs)" --target zorv_live_router ferrowyn >/dev/null
}

# A range of 200 ports for the network, held as the live tests hold theirs (an exclusive lock on
# /tmp/zorv-localnet-ports-<slot>.lock, released when the script ends); sets LT_BASE.
lt_acquire_ports() {
  local slot
  for slot in $(seq 59 -1 0); do
    exec {LT_PORTS_FD}>"/tmp/zorv-localnet-ports-$slot.lock"
    if flock -n "$LT_PORTS_FD"; then LT_BASE=$(( 20000 + 200 * slot )); return 0; fi
    exec {LT_PORTS_FD}>&-
  done
  echo "no free range of ports" >&2
  return 1
}

lt_nginx_port() { echo $(( LT_BASE + 160 )); }
lt_client_port() { echo $(( LT_BASE + 161 )); }

# nginx in the foreground on 127.0.0.1 at lt_nginx_port, serving $LT_DIR/nginx/www.
lt_nginx_start() {
  local d="$LT_DIR/nginx" port; port=$(lt_nginx_port)
  mkdir -p "$d/www" "$d/tmp"
  cat >"$d/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $d/nginx.pid;
error_log $d/error.log info;
events { worker_connections 256; }
http {
  access_log $d/access.log;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $d/www; }
}
EOF
  echo "hello through the tunnels" >"$d/www/hello.txt"
  nginx -p "$d" -c "$d/nginx.conf" -e "$d/error.log" >"$d/out.log" 2>&1 &
  LT_NGINX_PID=$!
  local k
  for k in $(seq 50); do
    curl -s -m 1 -o /dev/null "http://127.0.0.1:$port/hello.txt" && return 0
    sleep 0.2
  done
  echo "nginx did not start; see $d/error.log" >&2
  return 1
}

lt_nginx_stop() {
  [[ -n "$LT_NGINX_PID" ]] || return 0
  kill -TERM "$LT_NGINX_PID" 2>/dev/null || true
  wait "$LT_NGINX_PID" 2>/dev/null || true
  LT_NGINX_PID=""
}

# A file of random bytes: lt_random_file PATH MIB
lt_random_file() { head -c "$(( $2 * 1048576 ))" /dev/urandom >"$1"; }

# Starts a network with tunnels of the given length in folder $LT_DIR/net-<tag>; returns once
# the client tunnel answers (the server's lease set was stored and found).
lt_net_start() {
  local hops=$1 tag=$2
  LT_NET_DIR="$LT_DIR/net-$tag"
  rm -rf "$LT_NET_DIR"
  local -a args=("$LT_ROUTERS" --dir "$LT_NET_DIR" --base-port "$LT_BASE" --status 0 --floodfills 2)
  if [[ "$LT_VIA" == conf ]]; then
    args+=(--bin "$LT_BUILD/daemon/ferrowyn" --tunnel-hops "$hops"
      --server-tunnel "$LT_SERVER:web:$(lt_nginx_port)" --client-tunnel "$LT_CLIENT:browser:$(lt_client_port):web")
  else
    args+=(--bin "$LT_BUILD/tests/zorv_live_router")
  fi
  args+=(${LT_NET_ARGS[@]+"${LT_NET_ARGS[@]}"})
  mkdir -p "$LT_NET_DIR"
  [[ -z "${LT_NET_PREPARE:-}" ]] || $LT_NET_PREPARE
  bash "$LT_ROOT/scripts/localnet.sh" "${args[@]}" >"$LT_NET_DIR.out" 2>&1 &
  LT_NET_PID=$!
  local deadline=$(( SECONDS + 400 ))
  until grep -qx "localnet: ready" "$LT_NET_DIR.out" 2>/dev/null; do
    if ! kill -0 "$LT_NET_PID" 2>/dev/null || (( SECONDS >= deadline )); then
      echo "the network did not start; see $LT_NET_DIR.out" >&2
      return 1
    fi
    sleep 0.5
  done
  if [[ "$LT_VIA" != conf ]]; then
    echo "tunneldest web $hops 4" >>"$LT_NET_DIR/r$LT_SERVER/live-commands.txt"
    echo "tunneldest browser $hops 4" >>"$LT_NET_DIR/r$LT_CLIENT/live-commands.txt"
    local w="" b="" line
    until [[ -n "$w" && -n "$b" ]]; do
      (( SECONDS < deadline + 120 )) || { echo "the tunnel destinations are not ready; see $LT_NET_DIR" >&2; return 1; }
      sleep 1
      line=$(cat "$LT_NET_DIR/r$LT_SERVER/live-tdest-web.txt" 2>/dev/null || true)
      [[ "$line" == *" ready" ]] && w=$(echo "$line" | cut -d' ' -f2)
      line=$(cat "$LT_NET_DIR/r$LT_CLIENT/live-tdest-browser.txt" 2>/dev/null || true)
      [[ "$line" == *" ready" ]] && b=yes
    done
    echo "servertunnel websrv web $(lt_nginx_port)" >>"$LT_NET_DIR/r$LT_SERVER/live-commands.txt"
    echo "clienttunnel webcli browser $(lt_client_port) $w" >>"$LT_NET_DIR/r$LT_CLIENT/live-commands.txt"
  fi
  deadline=$(( SECONDS + 400 ))
  until [[ "$(curl -s -m 20 "http://127.0.0.1:$(lt_client_port)/hello.txt" 2>/dev/null)" == "hello through the tunnels" ]]; do
    (( SECONDS < deadline )) || { echo "nothing came through the client tunnel; see $LT_NET_DIR" >&2; return 1; }
    sleep 2
  done
}

lt_net_stop() {
  [[ -n "$LT_NET_PID" ]] || return 0
  kill -TERM "$LT_NET_PID" 2>/dev/null || true  # a background job ignores SIGINT
  wait "$LT_NET_PID" 2>/dev/null || true
  LT_NET_PID=""
}

# One download: lt_fetch URL OUT MAXSECONDS prints "<http status> <seconds> <sha256>".
# With LT_STALL=S set, a download that receives nothing for S seconds is given up as well.
lt_fetch() {
  local start end code sum
  local -a stall=()
  [[ -n "${LT_STALL:-}" ]] && stall=(--speed-time "$LT_STALL" --speed-limit 1)
  rm -f "$2"
  start=$(date +%s.%N)
  code=$(curl -s -o "$2" -w '%{http_code}' -m "$3" "${stall[@]}" "$1" || true)
  end=$(date +%s.%N)
  sum=$(sha256sum "$2" 2>/dev/null | cut -d' ' -f1)
  echo "${code:-0} $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') ${sum:--}"
}

# RSS (KiB) and open descriptors of router i of the running network: "<rss> <fds>", or "- -".
lt_router_usage() {
  local pid rss fds
  pid=$(cat "$LT_NET_DIR/r$1/zorv.pid" 2>/dev/null || true)
  if [[ -z "$pid" || ! -d /proc/$pid ]]; then echo "- -"; return; fi
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo -)
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  echo "${rss:--} $fds"
}
