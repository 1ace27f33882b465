#!/usr/bin/python3
"""A small HTTP BitTorrent tracker as I2P trackers answer: a peer names itself with ip=<its
destination in I2P Base64>.i2p, and a compact reply (compact=1) lists peers as the 32-byte
SHA-256 hashes of their destinations, one after another. Every query is logged as one JSON
line (the raw query, the User-Agent, the decoded hash of the asking peer) to LOG.

usage: torrents_tracker.py PORT LOG
"""
import base64
import hashlib
import http.server
import json
import sys
import threading
import urllib.parse

INTERVAL = 30  # seconds between announces asked of every peer

swarms = {}  # info hash -> {peer hash: True}
lock = threading.Lock()


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"


def peer_hash(ip):
    if not ip.endswith(".i2p"):
        return None
    text = ip[:-4].replace("-", "+").replace("~", "/")
    try:
        return hashlib.sha256(base64.b64decode(text + "=" * (-len(text) % 4), validate=True)).digest()
    except ValueError:
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True, encoding="latin-1"))
        info_hash = params.get("info_hash", "").encode("latin-1")
        me = peer_hash(params.get("ip", ""))
        with open(self.server.log, "a") as f:
            f.write(json.dumps({"path": url.path, "query": url.query, "ua": self.headers.get("User-Agent", ""),
                                "peer": me.hex() if me else ""}) + "\n")
        if len(info_hash) != 20 or not me:
            body = bencode({"failure reason": "bad announce"})
        else:
            with lock:
                swarm = swarms.setdefault(info_hash, {})
                if params.get("event") == "stopped":
                    swarm.pop(me, None)
                else:
                    swarm[me] = params.get("left") == "0"
                want = int(params.get("numwant", "50") or 0)
                others = [h for h in swarm if h != me][:want]
                seeds = sum(1 for v in swarm.values() if v)
                body = bencode({"interval": INTERVAL, "complete": seeds, "incomplete": len(swarm) - seeds,
                                "peers": b"".join(others)})
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.log = sys.argv[2]
    server.serve_forever()


if __name__ == "__main__":
    main()
