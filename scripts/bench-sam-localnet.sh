#!/usr/bin/env bash
# Benchmark: one stream through the SAM bridges' data mode across a local network
# (scripts/localnet.sh, 6 routers, 2 floodfills, 1-hop tunnels), against a client and server
# tunnel pair on the same route in the same run. Router 6 holds the server tunnel (in front of
# nginx) and a SAM STREAM session that accepts; router 4 holds the client tunnel and a SAM
# STREAM session that connects. The tunnel pair is measured with curl (one file from nginx),
# the SAM stream with a small Python client: STREAM ACCEPT on router 6's bridge, STREAM
# CONNECT on router 4's, the accepting application sends the same file and closes, the
# connecting one reads it to the close. Both are timed from the connection to the last byte
# and checked by SHA-256; taken in turn, --runs times each, the best of each and their ratio.
#
#   bash scripts/bench-sam-localnet.sh [--mib M] [--runs R] [--base-port P] [--dir DIR] [--keep]
#
# --mib M: size of the file (default 100). --runs R: rounds of the two (default 3).
#   --base-port: the network's first port (it uses 200; default: a free range of the live tests').
# Builds the optimised programs into build/rel (ZORV_JOBS jobs; ZORV_BENCH_BUILD names another
# folder, ZORV_BENCH_NO_BUILD=1 uses its programs as they are). The folder (default
# build/bench-sam-<date>-<time>) keeps the logs; --keep also keeps the downloaded files.
set -euo pipefail
MIB=100 RUNS=3 LT_BASE= LT_DIR="" KEEP=false
while (( $# )); do
  case "$1" in
    --mib) MIB="${2:?}"; shift 2 ;;
    --runs) RUNS="${2:?}"; shift 2 ;;
    --base-port) LT_BASE="${2:?}"; shift 2 ;;
    --dir) LT_DIR="${2:?}"; shift 2 ;;
    --keep) KEEP=true; shift ;;
    *) sed -n '2,19p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ "$MIB" =~ ^[0-9]+$ && "$RUNS" =~ ^[1-9][0-9]*$ && "$LT_BASE" =~ ^[0-9]*$ ]] || exit 2
. "$(dirname "${BASH_SOURCE[0]}")/localnet-tunnels.sh"
LT_BUILD="${ZORV_BENCH_BUILD:-$LT_ROOT/build/rel}" LT_ROUTERS=6 LT_CLIENT=4 LT_SERVER=6 LT_VIA=conf
[[ -n "$LT_DIR" ]] || LT_DIR="$LT_ROOT/build/bench-sam-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$LT_DIR"
LT_DIR="$(cd "$LT_DIR" && pwd)"
[[ -n "$LT_BASE" ]] || lt_acquire_ports
trap 'lt_net_stop; lt_nginx_stop' EXIT
trap 'exit 130' INT TERM

# The SAM side: both sessions, a warm-up stream (until the connecting session finds the other's
# lease set), then one measured stream per "go" line on stdin, printing "<seconds> <sha256>"
# (or "failed <reason>") for each.
cat >"$LT_DIR/sam_stream.py" <<'EOF'
import hashlib, socket, sys, threading, time

accept_at, connect_at, path = sys.argv[1], sys.argv[2], sys.argv[3]
OPTIONS = "SIGNATURE_TYPE=7 inbound.length=1 outbound.length=1"
HELLO = b"HELLO VERSION MIN=3.1 MAX=3.3\n"

CLOSE_WAIT = 120

def note(text):
    sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()

def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)

class Line:
    def __init__(self, at, timeout=120):
        self.s = socket.create_connection(addr(at), 10)
        self.s.settimeout(timeout)
        self.buf = b""
    def command(self, text):
        self.s.sendall(text.encode() + b"\n")
        return self.line()
    def line(self):
        while b"\n" not in self.buf:
            got = self.s.recv(65536)
            if not got:
                raise EOFError("closed before a line")
            self.buf += got
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()
    def hello(self):
        reply = self.command(HELLO.decode().strip())
        if not reply.startswith("HELLO REPLY RESULT=OK"):
            raise RuntimeError("HELLO: " + reply)
        return self

def session(at, sid):
    c = Line(at, 300).hello()
    reply = c.command("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT %s" % (sid, OPTIONS))
    if not reply.startswith("SESSION STATUS RESULT=OK"):
        raise RuntimeError("SESSION CREATE %s: %s" % (sid, reply))
    me = c.command("NAMING LOOKUP NAME=ME")
    if " VALUE=" not in me:
        raise RuntimeError("NAMING LOOKUP ME: " + me)
    return c, me.split(" VALUE=", 1)[1]

data = open(path, "rb").read()
acc_ctl, acc_pub = session(accept_at, "benchacc")
con_ctl, con_pub = session(connect_at, "benchcon")

def serve_one(ready, errors):
    # one STREAM ACCEPT: the peer's line, a request line ("warm" or "go"), the answer, close
    try:
        c = Line(accept_at, 300).hello()
        reply = c.command("STREAM ACCEPT ID=benchacc SILENT=false")
        if reply != "STREAM STATUS RESULT=OK":
            raise RuntimeError("STREAM ACCEPT: " + reply)
        ready.set()
        peer = c.line()
        if not peer.startswith(con_pub):
            raise RuntimeError("the accepted stream names another peer")
        request = c.line()
        c.s.sendall(b"warm\n" if request == "warm" else data)
        sent = time.monotonic()
        c.s.shutdown(socket.SHUT_WR)
        # the bridge closes the socket once the peer has closed the stream
        c.s.settimeout(CLOSE_WAIT)
        while c.s.recv(65536):
            pass
        note("%s: the accepting socket closed %.1f s after the last byte was written" % (request, time.monotonic() - sent))
        c.s.close()
    except socket.timeout:
        note("%s: the accepting socket still open %d s after the last byte was written" % (request, CLOSE_WAIT))
    except Exception as e:
        errors.append(str(e))
        ready.set()

def stream(request):
    # returns (seconds, sha256, bytes) of one stream, or raises
    ready, errors = threading.Event(), []
    server = threading.Thread(target=serve_one, args=(ready, errors), daemon=True)
    server.start()
    ready.wait(60)
    if errors:
        raise RuntimeError(errors[0])
    start = time.monotonic()
    c = Line(connect_at, 600).hello()
    status = c.command("STREAM CONNECT ID=benchcon DESTINATION=%s SILENT=false" % acc_pub)
    if status != "STREAM STATUS RESULT=OK":
        c.s.close()
        raise RuntimeError("STREAM CONNECT: " + status)
    c.s.sendall(request.encode() + b"\n")
    h, n = hashlib.sha256(), 0
    if c.buf:
        h.update(c.buf); n += len(c.buf)
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    while True:
        got = c.s.recv_into(buf)
        if not got:
            break
        h.update(view[:got]); n += got
    seconds = time.monotonic() - start
    note("%s: %d bytes read in %.3f s" % (request, n, seconds))
    c.s.close()
    server.join(CLOSE_WAIT + 10)
    if errors:
        raise RuntimeError(errors[0])
    return seconds, h.hexdigest(), n

deadline = time.monotonic() + 300
while True:
    try:
        _, _, n = stream("warm")
        if n == 5:
            break
        raise RuntimeError("warm-up answer of %d bytes" % n)
    except Exception as e:
        if time.monotonic() > deadline:
            print("failed warm-up: %s" % e, flush=True)
            sys.exit(1)
        time.sleep(2)
print("ready", flush=True)
for line in sys.stdin:
    if line.strip() != "go":
        break
    try:
        seconds, digest, n = stream("go")
        print("%.3f %s %d" % (seconds, digest, n), flush=True)
    except Exception as e:
        print("failed %s" % str(e).replace("\n", " "), flush=True)
EOF

lt_log "building into $LT_BUILD"
lt_build
lt_nginx_start
lt_random_file "$LT_DIR/nginx/www/file.bin" "$MIB"
WANT=$(sha256sum "$LT_DIR/nginx/www/file.bin" | cut -d' ' -f1)
BYTES=$(( MIB * 1048576 ))
LIMIT=$(( MIB * 30 > 600 ? MIB * 30 : 600 ))
rate() { awk -v b="$BYTES" -v s="$1" 'BEGIN { printf "%.2f", b / s / 1e6 }'; }
sam_of() { awk -v r="r$1" '$1 == r && $2 == "sam" { print $3 }' "$LT_NET_DIR/services.txt"; }

lt_log "bench: starting 6 routers with 1-hop tunnels"
lt_net_start 1 1hop
ACCEPT_SAM=$(sam_of "$LT_SERVER") CONNECT_SAM=$(sam_of "$LT_CLIENT")
[[ -n "$ACCEPT_SAM" && -n "$CONNECT_SAM" ]] || { echo "bench: no SAM bridge in $LT_NET_DIR/services.txt" >&2; exit 1; }
lt_log "bench: SAM sessions on r$LT_SERVER ($ACCEPT_SAM, accepting) and r$LT_CLIENT ($CONNECT_SAM, connecting)"
coproc SAM { exec /usr/bin/python3 "$LT_DIR/sam_stream.py" "$ACCEPT_SAM" "$CONNECT_SAM" "$LT_DIR/nginx/www/file.bin" 2>"$LT_DIR/sam_stream.err"; }
read -r -t 400 first <&"${SAM[0]}" || first="failed: no answer (see $LT_DIR/sam_stream.err)"
[[ "$first" == ready ]] || { echo "bench: the SAM sessions are not ready: $first" >&2; exit 1; }

BEST_T=0 BEST_S=0 rc=0
declare -a RESULTS=()
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
for (( run = 1; run <= RUNS; run++ )); do
  read -r code secs sum <<<"$(lt_fetch "http://127.0.0.1:$(lt_client_port)/file.bin" "$LT_DIR/tunnel.got" "$LIMIT")"
  if [[ "$code" == 200 && "$sum" == "$WANT" ]]; then
    r=$(rate "$secs"); better "$r" "$BEST_T" && BEST_T=$r
    line="run $run: client tunnel to server tunnel: $MIB MiB in $secs s: $r MB/s"
  else
    line="run $run: client tunnel to server tunnel: FAILED (HTTP $code after $secs s)"; rc=1
  fi
  lt_log "bench: $line"; RESULTS+=("$line")
  $KEEP || rm -f "$LT_DIR/tunnel.got"
  echo go >&"${SAM[1]}"
  read -r -t "$LIMIT" secs sum n <&"${SAM[0]}" || secs="failed: no answer"
  if [[ "$sum" == "$WANT" && "$n" == "$BYTES" ]]; then
    r=$(rate "$secs"); better "$r" "$BEST_S" && BEST_S=$r
    line="run $run: SAM STREAM CONNECT to STREAM ACCEPT: $MIB MiB in $secs s: $r MB/s"
  else
    line="run $run: SAM STREAM CONNECT to STREAM ACCEPT: FAILED ($secs $sum $n)"; rc=1
  fi
  lt_log "bench: $line"; RESULTS+=("$line")
done
exec {SAM[1]}>&-
wait "$SAM_PID" 2>/dev/null || true
lt_net_stop
$KEEP || rm -f "$LT_DIR/nginx/www/file.bin"
echo "bench: one stream across a local network (6 routers, 1-hop tunnels), $MIB MiB, r$LT_CLIENT from r$LT_SERVER (folder $LT_DIR)"
for l in "${RESULTS[@]}"; do echo "bench:   $l"; done
echo "bench:   best of $RUNS: tunnel pair $BEST_T MB/s, SAM $BEST_S MB/s, ratio SAM / tunnel pair $(awk -v a="$BEST_S" -v b="$BEST_T" 'BEGIN { if (b > 0) printf "%.4f", a / b; else printf "-" }') (target >= 0.9)"
exit "$rc"
