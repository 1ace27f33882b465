#!/usr/bin/python3
"""A BOB line client for the tests: plays a transcript against the command channel and
compares every reply byte for byte.

Usage: bob_client.py PORT TRANSCRIPT [NAME=VALUE ...]
Transcript lines:
  > TEXT        send TEXT and a newline
  >raw LITERAL  send the bytes of a Python bytes literal
  < TEXT        the next reply line is exactly TEXT and a newline
  ~ REGEX       the next reply line (without its newline) matches REGEX as a whole
  !closed       the channel closes the connection without sending more
  !connect      a new connection replaces the current one
  # ...         a comment; empty lines are skipped
{NAME} in a line is replaced by the VALUE given on the command line.
Prints "fail LINE: reason" for each mismatch, and "done" with the number of checks at the end.
"""
import ast
import re
import socket
import sys


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.pending = b""

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.s.recv(65536)
            if not chunk:
                rest, self.pending = self.pending, b""
                return rest if rest else None
            self.pending += chunk
        i = self.pending.index(b"\n")
        out, self.pending = self.pending[: i + 1], self.pending[i + 1:]
        return out

    def closed(self):
        if self.pending:
            return False
        try:
            return self.s.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False


def main():
    port = int(sys.argv[1])
    values = dict(a.split("=", 1) for a in sys.argv[3:])
    with open(sys.argv[2], encoding="utf-8") as f:
        script = f.read().split("\n")
    conn = Conn(port)
    checks = fails = 0
    for n, raw in enumerate(script, 1):
        if not raw or raw.startswith("#"):
            continue
        text = raw
        for k, v in values.items():
            text = text.replace("{" + k + "}", v)
        op, _, arg = text.partition(" ")
        if op == ">":
            conn.s.sendall(arg.encode() + b"\n")
        elif op == ">raw":
            conn.s.sendall(ast.literal_eval(arg))
        elif op in ("<", "~"):
            checks += 1
            got = conn.line()
            ok = got is not None and (got == arg.encode() + b"\n" if op == "<" else
                                      got.endswith(b"\n") and re.fullmatch(arg, got[:-1].decode("latin-1")) is not None)
            if not ok:
                fails += 1
                print("fail %d: got %r, wanted %r" % (n, got, arg), flush=True)
        elif op == "!closed":
            checks += 1
            if not conn.closed():
                fails += 1
                print("fail %d: connection still open" % n, flush=True)
        elif op == "!connect":
            conn.s.close()
            conn = Conn(port)
        else:
            print("fail %d: bad transcript line %r" % (n, raw), flush=True)
            fails += 1
    print("done %d checks, %d failed" % (checks, fails), flush=True)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
