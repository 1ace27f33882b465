#!/usr/bin/python3
"""Raw clients and capturing servers of the proxy tests.

usage:
  proxy_clients.py capture PORT FILE
      an HTTP server on 127.0.0.1:PORT that appends each request it gets to FILE as it came
      (request line, header lines in order, the body after a blank line, then a line "===")
      and answers "captured"
  proxy_clients.py socks PORT FILE
      a SOCKS5 server on 127.0.0.1:PORT without methods that appends "host LENGTH NAME PORT"
      to FILE for each CONNECT by name, answers success and then "captured" to an HTTP head
  proxy_clients.py bytes
      for each line "PORT MODE EXPECT HEX" of standard input (MODE "whole": the request in one
      segment, "bytes": a byte per segment; EXPECT "open" or "closed"): connects, sends the
      bytes, reads what comes back, and prints "HEX closed" or "HEX open" (closed: the proxy
      ended the connection, within 5 s when it is expected to, 0.5 s otherwise)
"""
import socket
import socketserver
import sys
import threading
import time


def read_head(f):
    lines = []
    while True:
        line = f.readline()
        if not line or line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.rstrip(b"\r\n"))


class Capture(socketserver.StreamRequestHandler):
    def handle(self):
        head = read_head(self.rfile)
        if not head:
            return
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        body = self.rfile.read(length) if length else b""
        with LOCK, open(OUT, "ab") as f:
            f.write(b"\n".join(head) + b"\n\n" + body + b"\n===\n")
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\ncaptured\n")


class Socks(socketserver.StreamRequestHandler):
    def handle(self):
        greeting = self.rfile.read(2)
        if len(greeting) != 2 or greeting[0] != 5:
            return
        self.rfile.read(greeting[1])
        self.wfile.write(b"\x05\x00")
        request = self.rfile.read(4)
        if len(request) != 4 or request[3] != 3:
            return
        n = self.rfile.read(1)[0]
        name = self.rfile.read(n)
        port = int.from_bytes(self.rfile.read(2), "big")
        with LOCK, open(OUT, "a") as f:
            f.write("host %d %s %d\n" % (n, name.decode("latin-1"), port))
        self.wfile.write(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        read_head(self.rfile)
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\ncaptured\n")


def serve(handler, port):
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.daemon_threads = True
    with socketserver.ThreadingTCPServer(("127.0.0.1", port), handler) as server:
        server.serve_forever()


def exchange(port, mode, expect, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    got = b""
    try:
        try:
            if mode == "whole":
                s.sendall(data)
            else:
                for i in range(len(data)):
                    s.sendall(data[i:i + 1])
                    time.sleep(0.003)
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed before the rest was sent: what came back is still read
        end = time.time() + (5 if expect == "closed" else 0.5)
        while time.time() < end:
            s.settimeout(max(0.01, end - time.time()))
            try:
                part = s.recv(4096)
            except socket.timeout:
                break
            except ConnectionResetError:
                return got, "closed"
            if not part:
                return got, "closed"
            got += part
        return got, "open"
    finally:
        s.close()


def main():
    global OUT
    command = sys.argv[1]
    if command in ("capture", "socks"):
        OUT = sys.argv[3]
        serve(Capture if command == "capture" else Socks, int(sys.argv[2]))
    elif command == "bytes":
        for line in sys.stdin:
            if not line.strip():
                continue
            port, mode, expect, hexdata = line.split()
            got, state = exchange(int(port), mode, expect, bytes.fromhex(hexdata))
            print(got.hex() + " " + state, flush=True)
    else:
        sys.exit(__doc__)


LOCK = threading.Lock()
OUT = None

if __name__ == "__main__":
    main()
