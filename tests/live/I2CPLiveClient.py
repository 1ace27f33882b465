#!/usr/bin/python3
"""I2CP clients on three routers of a local network, written from the public I2CP and
common-structures descriptions (the framing, Dest and mapping helpers of
tests/libzorv_client/i2cp/i2cp_client.py).

Usage: I2CPLiveClient.py HOST:PORT_A HOST:PORT_B HOST:PORT_C SITE_NAME SITE_B32
Session A runs on the router of PORT_A, session B on that of PORT_B; PORT_C is a router
without a session of the test's own (lookups with session id 0xFFFF). SITE_NAME is a name
every router's address book holds, SITE_B32 the .b32.i2p address it stands for.
Prints "dest A <b32>" and "dest B <b32>", one line per check ("ok NAME" or
"fail NAME: reason") and "done" at the end.
"""
import base64
import hashlib
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libzorv_client", "i2cp"))
from i2cp_client import Conn, Dest, PRIV, PUB, RAW, NOENC  # noqa: E402

from cryptography.hazmat.primitives.asymmetric import x25519  # noqa: E402

NO_SESSION = 0xFFFF
POOL = {"inbound.length": "1", "outbound.length": "1", "inbound.quantity": "1", "outbound.quantity": "1"}


def b32(ident):
    return base64.b32encode(hashlib.sha256(ident).digest()).decode().lower().rstrip("=") + ".b32.i2p"


class HostConn(Conn):
    """A connection to the I2CP port of a router at HOST:PORT."""

    def __init__(self, endpoint):
        host, port = endpoint.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)), timeout=20)
        self.s.sendall(b"\x2a")


class Session:
    """One connection; a reader thread answers every RequestVariableLeaseSet with a signed
    CreateLeaseSet2 and keeps the other frames for the test."""

    def __init__(self, endpoint):
        self.c = HostConn(endpoint)
        self.c.s.settimeout(None)
        self.dest = Dest()
        xk = x25519.X25519PrivateKey.generate()
        self.xpub = xk.public_key().public_bytes(RAW, PUB)
        self.xpriv = xk.private_bytes(RAW, PRIV, NOENC)
        self.sid = None
        self.frames = []
        self.cond = threading.Condition()
        self.send_lock = threading.Lock()
        self.leasesets_sent = 0
        self.closed = False
        threading.Thread(target=self.read_loop, daemon=True).start()

    def send(self, t, payload=b""):
        with self.send_lock:
            self.c.send(t, payload)

    def read_loop(self):
        try:
            while True:
                t, p = self.c.recv()
                if t == 37:
                    self.answer_leaseset(p)
                    continue
                with self.cond:
                    self.frames.append((t, p))
                    self.cond.notify_all()
        except (EOFError, OSError):
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def answer_leaseset(self, p):
        sid, n = struct.unpack(">H", p[:2])[0], p[2]
        leases = []
        for i in range(n):
            off = 3 + 44 * i
            leases.append((p[off:off + 32], struct.unpack(">I", p[off + 32:off + 36])[0],
                           struct.unpack(">Q", p[off + 36:off + 44])[0]))
        ls = self.dest.leaseset2(leases, self.xpub)
        self.send(41, struct.pack(">HB", sid, 3) + ls + bytes([1]) + struct.pack(">HH", 4, 32) + self.xpriv)
        with self.cond:
            self.leasesets_sent += 1
            self.cond.notify_all()

    def take(self, pred, timeout):
        """The first kept frame pred accepts, removed; None after timeout seconds."""
        end = time.time() + timeout
        with self.cond:
            while True:
                for k, f in enumerate(self.frames):
                    if pred(*f):
                        return self.frames.pop(k)
                left = end - time.time()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(left)

    def wait_leaseset(self, timeout):
        end = time.time() + timeout
        with self.cond:
            while not self.leasesets_sent and time.time() < end and not self.closed:
                self.cond.wait(1)
            return self.leasesets_sent > 0

    def create(self, options=POOL):
        self.send(1, self.dest.session_config(options))
        f = self.take(lambda t, p: t == 20, 30)
        if f and f[1][2] == 1:
            self.sid = struct.unpack(">H", f[1][:2])[0]
        return f[1] if f else None

    def send_message(self, to_ident, payload, nonce):
        self.send(5, struct.pack(">H", self.sid) + to_ident + struct.pack(">I", len(payload)) + payload +
                  struct.pack(">I", nonce))

    def status(self, nonce, timeout):
        """The status of the next MessageStatus for nonce, or None."""
        f = self.take(lambda t, p: t == 22 and struct.unpack(">I", p[11:15])[0] == nonce, timeout)
        return f[1][6] if f else None

    def payload(self, data, timeout):
        """A MessagePayload carrying exactly data: its frame, or None."""
        f = self.take(lambda t, p: t == 31 and p[10:] == data, timeout)
        return f[1] if f else None

    def host_lookup(self, sid, rid, rtype, tail, timeout=60):
        self.send(38, struct.pack(">HIIB", sid, rid, 30000, rtype) + tail)
        f = self.take(lambda t, p: t == 39 and struct.unpack(">I", p[2:6])[0] == rid, timeout)
        return f[1] if f else None


def main():
    port_a, port_b, port_c = sys.argv[1], sys.argv[2], sys.argv[3]
    site_name, site_b32 = sys.argv[4], sys.argv[5]

    def check(name, cond, why=""):
        print(("ok " if cond else "fail ") + name + ("" if cond else ": " + why), flush=True)
        return cond

    def lookup_until_found(session, sid, rid, rtype, tail, tries=8):
        # a lease set the floodfill does not hold yet (just published, or after a reload) is
        # answered 1 at once; a client asks again a little later, as this does
        p = None
        for i in range(tries):
            p = session.host_lookup(sid, rid + 1000 * i, rtype, tail)
            if p is not None and len(p) > 6 and p[6] == 0:
                return p
            time.sleep(3)
        return p

    a, b = Session(port_a), Session(port_b)
    for name, s in (("A", a), ("B", b)):
        p = s.create()
        check("session %s created" % name, s.sid is not None, repr(p))
        print("dest %s %s" % (name, b32(s.dest.ident)), flush=True)
    if a.sid is None or b.sid is None:
        print("done", flush=True)
        return
    # at once, before the tunnels and a lease set: no local tunnels
    a.send_message(b.dest.ident, b"early", 3)
    st = a.status(3, 20)
    check("before a lease set", st == 16, repr(st))
    ready = a.wait_leaseset(150) and b.wait_leaseset(150)
    check("lease sets requested and answered", ready, "a %d b %d" % (a.leasesets_sent, b.leasesets_sent))
    if not ready:
        print("done", flush=True)
        return

    def exchange(src, dst, label, first_nonce, limit=120):
        """src sends to dst until a message is accepted (1) and sent (4) and dst gets its
        payload byte-exact; every try has its own nonce and payload. The statuses seen."""
        end = time.time() + limit
        nonce = first_nonce
        seen = []
        while time.time() < end:
            data = os.urandom(1000) + label.encode() + struct.pack(">I", nonce)
            src.send_message(dst.dest.ident, data, nonce)
            first, final = src.status(nonce, 20), src.status(nonce, 60)
            seen.append((first, final))
            if first == 1 and final == 4:
                got = dst.payload(data, 30)
                if got is not None:
                    return seen, struct.unpack(">H", got[:2])[0] == dst.sid and \
                        struct.unpack(">I", got[6:10])[0] == len(data)
            time.sleep(2)
            nonce += 1
        return seen, False

    seen, ok = exchange(a, b, "a to b", 100)
    check("A to B: 1 then 4, payload byte-exact", ok, repr(seen))
    seen, ok = exchange(b, a, "b to a", 200)
    check("B to A: 1 then 4, payload byte-exact", ok, repr(seen))

    # nonce 0: delivered, but no status at all; the next message's statuses come
    zero = os.urandom(500) + b"nonce zero"
    a.send_message(b.dest.ident, zero, 0)
    after = os.urandom(500) + b"after"
    a.send_message(b.dest.ident, after, 300)
    s1, s4 = a.status(300, 20), a.status(300, 60)
    check("statuses of the message after nonce 0", (s1, s4) == (1, 4), repr((s1, s4)))
    check("nonce 0 gets no status", a.take(lambda t, p: t == 22 and p[11:15] == bytes(4), 3) is None)
    check("nonce 0 payload delivered", b.payload(zero, 30) is not None)
    check("payload after nonce 0 delivered", b.payload(after, 30) is not None)

    # a remote no floodfill knows: accepted, then no lease set
    unknown = Dest()
    a.send_message(unknown.ident, b"nobody", 400)
    s1, s21 = a.status(400, 20), a.status(400, 90)
    check("unknown remote: 1 then 21", (s1, s21) == (1, 21), repr((s1, s21)))
    # one byte above what a Data message carries
    a.send_message(b.dest.ident, bytes(62687), 500)
    st = a.status(500, 20)
    check("62687 bytes: 5", st == 5, repr(st))
    check("62687 bytes: one status", a.status(500, 3) is None)

    # ReconfigureSession: signed new options are taken (2), a bad signature is refused (3);
    # messages go on after it
    a.send(2, struct.pack(">H", a.sid) + a.dest.session_config(dict(POOL, **{"outbound.quantity": "2"})))
    f = a.take(lambda t, p: t == 20, 20)
    check("reconfigured", f is not None and f[1] == struct.pack(">HB", a.sid, 2), repr(f))
    a.send(2, struct.pack(">H", a.sid) + a.dest.session_config(POOL, corrupt=True))
    f = a.take(lambda t, p: t == 20, 20)
    check("reconfigure with a bad signature refused", f is not None and f[1][2] == 3, repr(f))
    seen, ok = exchange(a, b, "after reconfigure", 600)
    check("A to B after reconfigure", ok, repr(seen))

    # lookups: by hash and by name, with the session's id and with 0xFFFF (the router's
    # shared destination)
    b_hash = hashlib.sha256(b.dest.ident).digest()
    for sid, label in ((a.sid, "session"), (NO_SESSION, "0xFFFF")):
        p = a.host_lookup(sid, 10 + (sid == NO_SESSION), 0, b_hash)
        check("HostLookup by hash, " + label,
              p is not None and p[:2] == struct.pack(">H", sid) and p[6] == 0 and p[7:] == b.dest.ident,
              repr(p[:7] if p else p))
        name = site_name.encode()
        p = lookup_until_found(a, sid, 20 + (sid == NO_SESSION), 1, bytes([len(name)]) + name)
        check("HostLookup by name, " + label, p is not None and p[6] == 0 and len(p) > 7 and b32(p[7:]) == site_b32,
              repr(p[:7] if p else p))
    # a router without a session of ours finds A's lease set through the floodfill
    c = Session(port_c)
    p = lookup_until_found(c, NO_SESSION, 30, 0, hashlib.sha256(a.dest.ident).digest())
    check("HostLookup of A from a third router", p is not None and p[6] == 0 and p[7:] == a.dest.ident,
          repr(p[:7] if p else p))
    b33 = ("a" * 56 + ".b32.i2p").encode()
    for rid, rtype, tail in ((40, 1, bytes([len(b33)]) + b33), (42, 2, b_hash), (43, 3, b_hash), (44, 4, b_hash)):
        p = a.host_lookup(a.sid, rid, rtype, tail, 20)
        check("HostLookup type %d%s gives 1" % (rtype, " b33" if rid == 40 else ""),
              p == struct.pack(">HIB", a.sid, rid, 1), repr(p))
    a.send(38, struct.pack(">HI", NO_SESSION, 45))
    f = a.take(lambda t, p: t == 39 and p[2:6] == struct.pack(">I", 45), 20)
    check("short HostLookup gives 1", f is not None and f[1] == struct.pack(">HIB", NO_SESSION, 45, 1), repr(f))
    # DestLookup: B's hash gives B's destination, an unknown hash gives the 32-byte hash back
    a.send(34, b_hash)
    f = a.take(lambda t, p: t == 35, 60)
    check("DestLookup of B", f is not None and f[1] == b.dest.ident, repr(f[1][:8] if f else f))
    nobody = os.urandom(32)
    a.send(34, nobody)
    f = a.take(lambda t, p: t == 35, 90)
    check("DestLookup of an unknown hash: 32 bytes", f is not None and f[1] == nobody, repr(f))

    for name, s in (("A", a), ("B", b)):
        s.send(3, struct.pack(">H", s.sid))
        f = s.take(lambda t, p: t == 20, 20)
        check("session %s destroyed" % name, f is not None and f[1] == struct.pack(">HB", s.sid, 0), repr(f))
    print("done", flush=True)


if __name__ == "__main__":
    main()
