"""Datagrams between two routers' SAM bridges, driven with plain sockets.

Usage: datagram_rows.py HOST_A:TCP_A:UDP_A HOST_B:TCP_B:UDP_B FORWARD_PORT SECONDS

Router B holds a DATAGRAM3 session whose datagrams come on its control connection; router A a
DATAGRAM session whose datagrams go to 127.0.0.1:FORWARD_PORT, where nobody listens at first.
Checks: A's UDP intake (with FROM_PORT and TO_PORT) reaches B as a DATAGRAM RECEIVED line with
the 44-character source and the payload; B's DATAGRAM SEND reaches A's forward once a listener
is there, after datagrams to the dead port; A's intake still works after that; 200 datagrams
wait for B's slow reader and arrive intact and in order; SIZE=18446744073709551615 closes the
connection. Prints "result NAME ok|FAILED DETAIL" lines and "done"; exit status 0 when all held.
"""

import base64
import hashlib
import os
import socket
import sys
import time

OPTIONS = " inbound.length=1 outbound.length=1 inbound.quantity=2 outbound.quantity=2"
failures = []
started = time.monotonic()


def result(name, ok, detail=""):
    print("result %s %s %s" % (name, "ok" if ok else "FAILED", detail), flush=True)
    if not ok:
        failures.append(name)


def left(seconds):
    return seconds - (time.monotonic() - started)


class Control:
    """A control connection: lines and counted bytes."""

    def __init__(self, host, port, receive_buffer=None):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            # a small window: what the reader has not read waits in the bridge, not in the kernel
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.s.settimeout(30)
        self.s.connect((host, port))
        self.pending = b""

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode(errors="replace")

    def read(self, n):
        while len(self.pending) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def command(self, text):
        self.send(text + "\n")
        return self.line()

    def closed_by_peer(self):
        try:
            while True:
                if not self.s.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def session(host, port, style, id, extra="", receive_buffer=None):
    c = Control(host, port, receive_buffer)
    assert c.command("HELLO VERSION MIN=3.0 MAX=3.3").startswith("HELLO REPLY RESULT=OK")
    c.s.settimeout(120)
    reply = c.command("SESSION CREATE STYLE=%s ID=%s DESTINATION=TRANSIENT%s%s" % (style, id, extra, OPTIONS))
    assert reply.startswith("SESSION STATUS RESULT=OK DESTINATION="), reply
    c.s.settimeout(30)
    me = c.command("NAMING LOOKUP NAME=ME")
    return c, me.split("VALUE=", 1)[1]


def b32(destination):
    raw = base64.b64decode(destination.encode(), b"-~")
    return base64.b32encode(hashlib.sha256(raw).digest()).decode().lower().rstrip("=") + ".b32.i2p"


def fields(line):
    return dict(w.split("=", 1) for w in line.split(" ") if "=" in w)


def main():
    a, b = [x.split(":") for x in sys.argv[1:3]]
    forward_port, seconds = int(sys.argv[3]), int(sys.argv[4])
    ctl_b, dest_b = session(b[0], int(b[1]), "DATAGRAM3", "rows-b", receive_buffer=4096)
    ctl_a, dest_a = session(a[0], int(a[1]), "DATAGRAM", "rows-a", " HOST=127.0.0.1 PORT=%d" % forward_port)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def intake(payload, ports=" FROM_PORT=5 TO_PORT=6"):
        udp.sendto(("3.0 rows-a %s%s\n" % (dest_b, ports)).encode() + payload, (a[0], int(a[2])))

    # A's UDP intake to B's control connection; tried until B's lease set is found
    ctl_b.s.settimeout(2)
    line = None
    while line is None and left(seconds) > 30:
        intake(b"first")
        try:
            line = ctl_b.line()
        except socket.timeout:
            pass
    ok = line is not None and line.startswith("DATAGRAM RECEIVED ")
    f = fields(line or "")
    payload = ctl_b.read(int(f.get("SIZE", "0"))) if ok else b""
    result("intake-to-tcp", ok and payload == b"first" and f.get("FROM_PORT") == "5" and f.get("TO_PORT") == "6",
           line or "nothing came")
    result("datagram3-source", len(f.get("DESTINATION", "")) == 44, f.get("DESTINATION", ""))
    # drain repeats of the first datagram
    time.sleep(2)
    try:
        while True:
            l2 = ctl_b.line()
            ctl_b.read(int(fields(l2).get("SIZE", "0")))
    except socket.timeout:
        pass

    # B to A's forward: a dead port first (refused), then a listener on it
    def send_b(data):
        ctl_b.send("DATAGRAM SEND DESTINATION=%s SIZE=%d FROM_PORT=7 TO_PORT=8\n" % (dest_a, len(data)))
        ctl_b.send(data)

    # B's session looks A up first, so that these are sent and forwarded, not lost for want of
    # A's lease set
    ctl_b.s.settimeout(60)
    ctl_b.send("NAMING LOOKUP NAME=%s\n" % b32(dest_a))
    while True:
        l1 = ctl_b.line()
        if l1.startswith("NAMING REPLY"):
            break
        ctl_b.read(int(fields(l1).get("SIZE", "0")))
    result("lookup-of-a", l1.startswith("NAMING REPLY RESULT=OK") and fields(l1).get("VALUE") == dest_a, l1[:60])
    for i in range(5):
        send_b(b"to nobody %d" % i)
        time.sleep(0.3)
    time.sleep(3)
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", forward_port))
    listener.settimeout(2)
    got = None
    late = 0
    while got is None and left(seconds) > 20:
        send_b(b"to the listener")
        try:
            got = listener.recv(65536)
            # one sent before the listener was there, still on its way: not this one
            if got.endswith(tuple(b"to nobody %d" % i for i in range(5))):
                got, late = None, late + 1
        except socket.timeout:
            pass
    head, _, body = (got or b"").partition(b"\n")
    result("forward-after-dead-port", body == b"to the listener" and len(head) > 0,
           "source of %d characters, %d sent to the dead port came late" % (len(head), late))

    # A's intake still works after the refused port
    ctl_b.s.settimeout(10)
    intake(b"after the refusals", " FROM_PORT=9 TO_PORT=10")
    try:
        while True:
            l3 = ctl_b.line()
            p3 = ctl_b.read(int(fields(l3).get("SIZE", "0")))
            if p3 == b"after the refusals":
                break
        result("intake-after-refusals", fields(l3).get("FROM_PORT") == "9", l3[:60])
    except (socket.timeout, EOFError) as e:
        result("intake-after-refusals", False, repr(e))

    # 200 datagrams for a reader that waits before reading
    sent = [b"%04d" % i + os.urandom(996) for i in range(200)]
    for m in sent:
        intake(m, " FROM_PORT=11 TO_PORT=12")
        time.sleep(0.01)
    time.sleep(8)
    ctl_b.s.settimeout(5)
    got = []
    try:
        while len(got) < 200:
            l4 = ctl_b.line()
            got.append(ctl_b.read(int(fields(l4).get("SIZE", "0"))))
    except socket.timeout:
        pass
    # the network may lose some (the test reads the bridge's log for drops of its own); what
    # arrives is whole and in order
    intact = all(m in set(sent) for m in got)
    ordered = got == sorted(got, key=lambda m: m[:4])
    result("slow-reader", intact and ordered and len(got) >= 100,
           "%d of 200 arrived, intact %s, in order %s" % (len(got), intact, ordered))

    # a SIZE that cannot fit closes A's control connection, and with it its session
    ctl_a.send("DATAGRAM SEND DESTINATION=%s SIZE=18446744073709551615\nxx" % dest_b)
    ctl_a.s.settimeout(60)
    result("size-refused", ctl_a.closed_by_peer(), "")
    print("done" if not failures else "failed: " + " ".join(failures), flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
