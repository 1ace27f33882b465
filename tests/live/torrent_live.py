# Helpers of the torrent live tests, with python3-libtorrent in plain TCP mode on 127.0.0.1.
# PORT, CONNECT_PORT and PEERPORT are a port on 127.0.0.1 or a HOST:PORT.
#
#   torrent_live.py make DIR NAME SEED [ANNOUNCE] three files (3 MiB, 4 MiB in a sub-folder,
#                                                 1 MiB) of seeded random bytes under DIR/NAME,
#                                                 and DIR/NAME.torrent (256 KiB pieces, the
#                                                 announce URL given, else no tracker)
#   torrent_live.py peer PORT TORRENT DIR SECONDS [CONNECT_PORT]
#                                                 a libtorrent peer listening on PORT with the
#                                                 torrent's files in DIR (seeding what it has);
#                                                 TORRENT is a .torrent or a magnet link (the
#                                                 info then comes over ut_metadata: "metadata"
#                                                 is printed when it has). With CONNECT_PORT it
#                                                 dials 127.0.0.1 there every 5 s until it is
#                                                 complete. Prints its alerts and "finished"
#                                                 once complete, then "transfer S": the seconds
#                                                 from its first payload byte to then (a client
#                                                 tunnel takes the TCP connection before its
#                                                 stream reaches the other side).
#   torrent_live.py single FILE PIECE_KIB         FILE.torrent of the one file (no tracker)
#   torrent_live.py tracker PORT PEERFILE LOG     an HTTP tracker answering every announce with
#                                                 the peer whose .b32.i2p address PEERFILE holds
#                                                 (as 32 bytes of "peers"); each request's path
#                                                 goes to LOG
#   torrent_live.py tcptracker PORT PEERPORT LOG  an HTTP tracker on PORT answering every
#                                                 announce with the one compact IPv4 peer
#                                                 PEERPORT; each request's path goes to LOG
#   torrent_live.py rpc PORT REQUEST              one JSON-RPC request to the torrents RPC server
#                                                 on 127.0.0.1:PORT (path /transmission/rpc,
#                                                 with the session id its 409 hands out); prints
#                                                 the reply's body
#   torrent_live.py junk PORT KIND INFOHASH       one connection to PORT sending junk
#                                                 (KIND junk), a handshake with a wrong protocol
#                                                 string (protocol) or a good handshake and a
#                                                 length of 65536 (length); prints "closed" when
#                                                 the other side closes within 60 s. KIND reject:
#                                                 a handshake with the fast extension's bit and a
#                                                 request of piece 100000; prints "reject" when
#                                                 the other side answers it with a reject request
#                                                 of that block within 60 s
import base64
import http.server
import os
import random
import socket
import sys
import time

def endpoint(text):
    """(host, port) of "HOST:PORT", or of a bare port on 127.0.0.1."""
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


FILES = (("a.bin", 3 << 20), ("sub/b.bin", 4 << 20), ("c.bin", 1 << 20))


def make(folder, name, seed, announce=None):
    import libtorrent as lt
    rnd = random.Random(int(seed))
    for rel, size in FILES:
        path = os.path.join(folder, name, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rnd.randbytes(size))
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(folder, name))
    ct = lt.create_torrent(fs, 256 << 10, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, folder)
    if announce:
        ct.add_tracker(announce)
    with open(os.path.join(folder, name + ".torrent"), "wb") as f:
        f.write(lt.bencode(ct.generate()))


def single(path, piece_kib):
    import libtorrent as lt
    fs = lt.file_storage()
    lt.add_files(fs, path)
    ct = lt.create_torrent(fs, int(piece_kib) << 10, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, os.path.dirname(os.path.abspath(path)))
    with open(path + ".torrent", "wb") as f:
        f.write(lt.bencode(ct.generate()))


def peer(port, torrent, folder, seconds, connect=None):
    import libtorrent as lt
    ses = lt.session({
        "listen_interfaces": "%s:%d" % endpoint(port),
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
        # plain handshakes only: an encrypted one, tried first by default, is refused by the
        # engine with the log line that the junk peers' rows look for
        "out_enc_policy": int(lt.enc_policy.disabled), "in_enc_policy": int(lt.enc_policy.disabled),
        "alert_mask": lt.alert.category_t.peer_notification | lt.alert.category_t.status_notification
        | lt.alert.category_t.connect_notification | lt.alert.category_t.error_notification
        | lt.alert.category_t.peer_log_notification,
    })
    if torrent.startswith("magnet:"):
        atp = lt.parse_magnet_uri(torrent)
    else:
        atp = lt.add_torrent_params()
        atp.ti = lt.torrent_info(torrent)
    atp.save_path = folder
    h = ses.add_torrent(atp)
    print("listening", ses.listen_port(), flush=True)
    end = time.time() + float(seconds)
    next_dial = 0
    finished = False
    first_byte = None
    while time.time() < end:
        for a in ses.pop_alerts():
            print(type(a).__name__, a.message(), flush=True)
            if isinstance(a, lt.metadata_received_alert):
                print("metadata", flush=True)
        st = h.status()
        if first_byte is None and st.total_payload_download > 0:
            first_byte = time.time()
        if connect and not st.is_seeding and time.time() >= next_dial and st.num_peers == 0:
            h.connect_peer(endpoint(connect))
            next_dial = time.time() + 5
        if st.is_seeding and st.state == lt.torrent_status.seeding and not finished and connect:
            finished = True
            print("finished", flush=True)
            print("transfer %.3f" % (time.time() - (first_byte or time.time())), flush=True)
        time.sleep(0.05)


def serve_tracker(port, log, peers_of):
    """An HTTP tracker on 127.0.0.1:port whose "peers" string comes from peers_of()."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(log, "a") as f:
                f.write(self.path + "\n")
            peers = peers_of()
            body = b"d8:intervali60e5:peers" + str(len(peers)).encode() + b":" + peers + b"e"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer(endpoint(port), Handler).serve_forever()


def tracker(port, peerfile, log):
    def peers_of():
        try:
            text = open(peerfile).read().strip()
            b32 = text[:-len(".b32.i2p")].upper()
            return base64.b32decode(b32 + "=" * (-len(b32) % 8))
        except Exception:
            return b""
    serve_tracker(port, log, peers_of)


def tcptracker(port, peerport, log):
    host, peerport = endpoint(peerport)
    compact = socket.inet_aton(host) + peerport.to_bytes(2, "big")
    serve_tracker(port, log, lambda: compact)


def rpc(port, request):
    import urllib.error
    import urllib.request
    url = "http://127.0.0.1:" + port + "/transmission/rpc"
    sid = ""
    for _ in range(2):
        req = urllib.request.Request(url, data=request.encode(), headers={"X-Transmission-Session-Id": sid})
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                sys.stdout.write(r.read().decode())
                return
        except urllib.error.HTTPError as e:
            if e.code != 409:
                return
            sid = e.headers.get("X-Transmission-Session-Id", "")
        except OSError:
            return


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def reject(s, infohash):
    """A fast-extension handshake, then a request of a piece past the torrent's end."""
    s.sendall(b"\x13BitTorrent protocol" + bytes(7) + b"\x04" + bytes.fromhex(infohash) + b"-JUNK00-" + bytes(12))
    if read_exact(s, 68)[27] & 0x04 == 0:
        print("no fast extension", flush=True)
        return
    block = (100000).to_bytes(4, "big") + bytes(4) + (16384).to_bytes(4, "big")
    s.sendall(b"\x00\x00\x00\x0d\x06" + block)
    end = time.time() + 60
    try:
        while time.time() < end:
            length = int.from_bytes(read_exact(s, 4), "big")
            if length == 0:
                continue
            message = read_exact(s, length)
            if message[0] == 16 and message[1:] == block:
                print("reject", flush=True)
                return
    except OSError:
        pass
    print("no reject", flush=True)


def junk(port, kind, infohash):
    s = socket.create_connection(endpoint(port), 10)
    s.settimeout(60)
    if kind == "reject":
        reject(s, infohash)
        return
    handshake = b"\x13BitTorrent protocol" + bytes(8) + bytes.fromhex(infohash) + b"-JUNK00-" + bytes(12)
    if kind == "junk":
        s.sendall(random.Random(5).randbytes(200))
    elif kind == "protocol":
        s.sendall(b"\x13BitTorrent protocoX" + handshake[20:])
    else:
        s.sendall(handshake)
        s.recv(68)  # its handshake first: then the length
        s.sendall(b"\x00\x01\x00\x00" + bytes(100))
    try:
        while s.recv(4096):
            pass
        print("closed", flush=True)
    except socket.timeout:
        print("open", flush=True)
    except OSError:
        print("closed", flush=True)


def main():
    cmd = sys.argv[1]
    if cmd == "make":
        make(*sys.argv[2:6])
    elif cmd == "single":
        single(*sys.argv[2:4])
    elif cmd == "peer":
        peer(*sys.argv[2:])
    elif cmd == "tracker":
        tracker(*sys.argv[2:5])
    elif cmd == "tcptracker":
        tcptracker(*sys.argv[2:5])
    elif cmd == "rpc":
        rpc(*sys.argv[2:4])
    elif cmd == "junk":
        junk(*sys.argv[2:5])


main()
