#!/usr/bin/python3
"""A small I2CP client for the tests, written from the public I2CP and common-structures
descriptions: Ed25519 destination, X25519 lease-set key (python3-cryptography).

Usage: i2cp_client.py PORT LOGFILE
Prints one line per check ("ok NAME" or "fail NAME: reason") and "done" at the end.
"""
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

RAW = serialization.Encoding.Raw
PUB = serialization.PublicFormat.Raw
PRIV = serialization.PrivateFormat.Raw
NOENC = serialization.NoEncryption()


def frame(t, payload=b""):
    return struct.pack(">IB", len(payload), t) + payload


class Conn:
    def __init__(self, port, first=b"\x2a"):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.s.sendall(first)

    def send(self, t, payload=b""):
        self.s.sendall(frame(t, payload))

    def read_exact(self, n):
        b = b""
        while len(b) < n:
            c = self.s.recv(n - len(b))
            if not c:
                raise EOFError("closed")
            b += c
        return b

    def recv(self):
        ln, t = struct.unpack(">IB", self.read_exact(5))
        return t, self.read_exact(ln)

    def recv_type(self, want):
        while True:
            t, p = self.recv()
            if t == want:
                return p

    def closed(self):
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True


def mapping(d):
    body = b""
    for k in sorted(d):
        kb, vb = k.encode(), d[k].encode()
        body += bytes([len(kb)]) + kb + b"=" + bytes([len(vb)]) + vb + b";"
    return struct.pack(">H", len(body)) + body


class Dest:
    def __init__(self):
        self.sk = ed25519.Ed25519PrivateKey.generate()
        spub = self.sk.public_key().public_bytes(RAW, PUB)
        # 256-byte public key field (unused ElGamal), 128-byte signing field with the Ed25519
        # key right-aligned, key certificate: signing type 7, crypto type 0
        self.ident = os.urandom(256) + os.urandom(96) + spub + bytes([5]) + struct.pack(">HHH", 4, 7, 0)

    def sign(self, b):
        return self.sk.sign(b)

    def session_config(self, options, corrupt=False):
        b = self.ident + mapping(options) + struct.pack(">Q", int(time.time() * 1000))
        sig = bytearray(self.sign(b))
        if corrupt:
            sig[0] ^= 1
        return b + bytes(sig)

    def leaseset2(self, leases, xpub):
        now = int(time.time())
        body = self.ident + struct.pack(">IHH", now, 600, 0) + struct.pack(">H", 0)
        body += bytes([1]) + struct.pack(">HH", 4, 32) + xpub
        body += bytes([len(leases)])
        for gw, tid, end_ms in leases:
            body += gw + struct.pack(">II", tid, end_ms // 1000)
        return body + self.sign(bytes([3]) + body)


def main():
    port = int(sys.argv[1])
    results = []

    def check(name, cond, why=""):
        results.append(("ok " if cond else "fail ") + name + ("" if cond else ": " + why))
        print(results[-1], flush=True)

    # a first byte other than 0x2A: closed without a reply
    c = Conn(port, b"\x2b")
    check("wrong protocol byte closes", c.closed())

    c = Conn(port)
    c.send(32)  # GetDate without payload
    t, p = c.recv()
    check("setdate", t == 33 and len(p) == 15 and p[8:] == b"\x060.9.71", repr((t, p)))
    c.send(8)
    t, p = c.recv()
    check("bandwidth limits", t == 23 and len(p) == 64 and p[8:] == bytes(56), repr((t, len(p))))
    for skipped in (6, 7, 42):
        c.send(skipped, b"abc")
    c.send(32)
    t, p = c.recv()
    check("unknown types skipped", t == 33, repr(t))

    d = Dest()
    c.send(1, d.session_config({"inbound.quantity": "1", "outbound.quantity": "1"}, corrupt=True))
    p = c.recv_type(20)
    check("bad signature refused", p == b"\xff\xff\x03", p.hex())
    c.send(1, d.session_config({"inbound.quantity": "1", "outbound.quantity": "1"}))
    p = c.recv_type(20)
    sid = struct.unpack(">H", p[:2])[0]
    check("session created", p[2] == 1 and sid != 0xFFFF, p.hex())
    print("session %d" % sid, flush=True)

    # the same destination on another connection
    c2 = Conn(port)
    c2.send(1, d.session_config({}))
    p = c2.recv_type(20)
    check("duplicate destination refused", p[2] == 3, p.hex())

    # the router asks for a lease set once it has tunnels
    p = c.recv_type(37)
    n = p[2]
    leases = []
    for i in range(n):
        off = 3 + 44 * i
        gw, tid, end = p[off:off + 32], struct.unpack(">I", p[off + 32:off + 36])[0], struct.unpack(">Q", p[off + 36:off + 44])[0]
        leases.append((gw, tid, end))
    check("request lease set", struct.unpack(">H", p[:2])[0] == sid and n >= 1, p[:3].hex())
    xk = x25519.X25519PrivateKey.generate()
    xpub = xk.public_key().public_bytes(RAW, PUB)
    xpriv = xk.private_bytes(RAW, PRIV, NOENC)
    ls = d.leaseset2(leases, xpub)
    c.send(41, struct.pack(">HB", sid, 3) + ls + bytes([1]) + struct.pack(">HH", 4, 32) + xpriv)
    print("leaseset sent", flush=True)

    # SendMessage: 16 until the lease set is installed, then accepted (1) and, the remote
    # being unknown to every floodfill, no lease set (21)
    remote = Dest()
    statuses = []
    for attempt in range(100):
        nonce = 100 + attempt
        c.send(5, struct.pack(">H", sid) + remote.ident + struct.pack(">I", 5) + b"hello" + struct.pack(">I", nonce))
        p = c.recv_type(22)
        statuses.append(p[6])
        if p[6] != 16:
            break
        time.sleep(0.1)
    check("accepted after the lease set", statuses[-1] == 1, repr(statuses))
    p = c.recv_type(22)
    check("no lease set of the remote", p[6] == 21 and struct.unpack(">I", p[11:15])[0] == nonce, p.hex())
    # too large for a Data message: 5
    big = bytes(62687)
    c.send(5, struct.pack(">H", sid) + remote.ident + struct.pack(">I", len(big)) + big + struct.pack(">I", 9))
    p = c.recv_type(22)
    check("oversized payload", p[6] == 5 and struct.unpack(">I", p[11:15])[0] == 9, p.hex())
    # a short HostLookup gets HostReply 1
    c.send(38, struct.pack(">HI", 0xFFFF, 5))
    p = c.recv_type(39)
    check("short hostlookup", p == struct.pack(">HIB", 0xFFFF, 5, 1), p.hex())
    # DestroySession
    c.send(3, struct.pack(">H", sid))
    p = c.recv_type(20)
    check("destroyed", p == struct.pack(">HB", sid, 0), p.hex())
    print("done", flush=True)


if __name__ == "__main__":
    main()
