#!/usr/bin/python3
"""A small I2PControl client (JSON-RPC 2.0 over TLS), after the public I2PControl API.

Library use: Client(...).call(method, params). Command line:
  i2pcontrol_client.py [--host H --port P | --unix PATH] --cafile CERT call METHOD '{"k":"v"}'
  i2pcontrol_client.py ... check --password PW [--deadline S] [--delay S]
"check" runs the protocol checks below against a router whose test set these values:
RouterInfo inbound.1s 1536 B/s, tunnel success rate 0.875, no tunnel build; bandwidth limit
128 KB/s; no client service running; no local destination named "nope.i2p".
It prints one line per check and "N passed, M failed"; the exit status is 0 when none failed.
Only the standard library is used (ssl, json, socket).
"""

import argparse
import json
import re
import socket
import ssl
import sys
import time

SERVER_NAME = "zorv.i2pcontrol"

ROUTER_INFO_KEYS = [
    "i2p.router.uptime", "i2p.router.version", "i2p.router.status",
    "i2p.router.netdb.knownpeers", "i2p.router.netdb.activepeers",
    "i2p.router.netdb.floodfills", "i2p.router.netdb.leasesets",
    "i2p.router.net.bw.inbound.1s", "i2p.router.net.bw.inbound.15s",
    "i2p.router.net.bw.outbound.1s", "i2p.router.net.bw.outbound.15s",
    "i2p.router.net.status", "i2p.router.net.status.v6",
    "i2p.router.net.error", "i2p.router.net.error.v6",
    "i2p.router.net.testing", "i2p.router.net.testing.v6",
    "i2p.router.net.tunnels.participating", "i2p.router.net.tunnels.inbound",
    "i2p.router.net.tunnels.outbound", "i2p.router.net.tunnels.successrate",
    "i2p.router.net.tunnels.totalsuccessrate", "i2p.router.net.tunnels.queue",
    "i2p.router.net.tunnels.tbmqueue", "i2p.router.net.total.received.bytes",
    "i2p.router.net.total.sent.bytes", "i2p.router.net.total.transit.bytes",
    "i2p.router.net.bw.transit.15s",
]
DOUBLE_KEYS = {k for k in ROUTER_INFO_KEYS if ".bw." in k or k.endswith(".bytes")}
QUOTED_KEYS = {"i2p.router.version", "i2p.router.status"}


class Client:
    def __init__(self, cafile, host="127.0.0.1", port=7650, unix=None, http=False, timeout=10.0):
        self.host, self.port, self.unix, self.http, self.timeout = host, port, unix, http, timeout
        self.context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=cafile)
        self.context.check_hostname = True
        self.context.verify_mode = ssl.CERT_REQUIRED
        self.token = None
        self.next_id = 1

    def connect(self):
        if self.unix:
            raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            raw.settimeout(self.timeout)
            raw.connect(self.unix)
        else:
            raw = socket.create_connection((self.host, self.port), timeout=self.timeout)
        return self.context.wrap_socket(raw, server_hostname=SERVER_NAME)

    @staticmethod
    def read_all(conn):
        data = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except (ssl.SSLError, ConnectionResetError):
                break
            if not chunk:
                break
            data += chunk
        return data

    def exchange(self, payload, http=None):
        """Sends bytes (framed when http) on a new connection; the reply's body and headers."""
        http = self.http if http is None else http
        conn = self.connect()
        try:
            if http:
                payload = (b"POST /jsonrpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                           b"Content-Length: " + str(len(payload)).encode() + b"\r\n\r\n" + payload)
            conn.sendall(payload)
            data = self.read_all(conn)
        finally:
            conn.close()
        headers = None
        if data.startswith(b"HTTP/1.1 "):
            head, _, data = data.partition(b"\r\n\r\n")
            headers = head.decode("latin-1")
        return data, headers

    def call_raw(self, method, params, request_id=None):
        if request_id is None:
            request_id, self.next_id = self.next_id, self.next_id + 1
        request = {"id": request_id, "method": method, "params": params, "jsonrpc": "2.0"}
        body, headers = self.exchange(json.dumps(request).encode())
        return body, headers

    def call(self, method, params=None, with_token=True, request_id=None):
        params = dict(params or {})
        if with_token and self.token and method != "Authenticate":
            params.setdefault("Token", self.token)
        body, _ = self.call_raw(method, params, request_id)
        return json.loads(body)

    def authenticate(self, password, api=1):
        reply = self.call("Authenticate", {"API": api, "Password": password})
        self.token = reply.get("result", {}).get("Token")
        return reply


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print("ok     " + name)
        else:
            self.failed += 1
            print("FAILED " + name + ("" if not detail else ": " + str(detail)[:400]))
        return ok


def all_leaves_strings(node, top=True):
    if isinstance(node, dict):
        return all(all_leaves_strings(v, False) for v in node.values())
    if isinstance(node, list):
        return all(all_leaves_strings(v, False) for v in node)
    return isinstance(node, str)


def error_code(reply):
    return reply.get("error", {}).get("code") if isinstance(reply, dict) else None


def run_framing_checks(c, client, password, framing):
    t = lambda name: "[%s] %s" % (framing, name)
    first = client.authenticate(password)
    token = client.token
    c.check(t("Authenticate gives a 44-character token"), isinstance(token, str) and len(token) == 44, first)
    c.check(t("Authenticate echoes API"), first.get("result", {}).get("API") == 1, first)
    second = client.call("Authenticate", {"API": 1, "Password": password})
    c.check(t("two Authenticate calls give two tokens"), second.get("result", {}).get("Token") not in (None, token))
    wrong = password[:-1] + chr(ord(password[-1]) ^ 1)
    for name, pw in (("a wrong byte", wrong), ("a longer password", password + "x")):
        r = client.call("Authenticate", {"API": 1, "Password": pw})
        c.check(t("Authenticate with %s gives the empty result" % name), r.get("result") == {} and "error" not in r, r)
    r = client.call("Echo", {"Echo": "hello"})
    c.check(t("Echo"), r.get("result") == {"Result": "hello"} and r.get("jsonrpc") == "2.0", r)
    r = client.call("Echo", {"Echo": ""})
    c.check(t("Echo of an empty text is null"), r.get("result") == {"Result": None}, r)
    r = client.call("GetRate", {"Stat": "bw.sendRate", "Period": 60000})
    c.check(t("GetRate is not a method here"), error_code(r) == -32601 and r.get("id") is None, r)
    r = client.call("Echo", {"Echo": "x"}, with_token=False)
    c.check(t("no token gives -32602"), error_code(r) == -32602, r)
    r = client.call("Echo", {"Echo": "x"}, request_id="abc")
    c.check(t("a string id is echoed as a string"), r.get("id") == "abc", r)
    r = client.call("Echo", {"Echo": "x"}, request_id=7)
    c.check(t("a numeric id is echoed as a number"), r.get("id") == 7, r)

    # a raw request must fit one read of 1024 bytes: the keys go in two requests
    text, result = "", {}
    for keys in (ROUTER_INFO_KEYS[:14], ROUTER_INFO_KEYS[14:]):
        body, _ = client.call_raw("RouterInfo", dict({k: None for k in keys}, Token=token))
        text += body.decode()
        try:
            result.update(json.loads(body).get("result", {}))
        except ValueError:
            pass
    c.check(t("RouterInfo answers all 28 keys"), sorted(result) == sorted(ROUTER_INFO_KEYS), text)
    c.check(t("RouterInfo keys in the request's order"), list(result) == ROUTER_INFO_KEYS, list(result))
    c.check(t("uptime is an unquoted millisecond count"), re.search(r'"i2p\.router\.uptime":\d+[,}]', text), text)
    c.check(t("version is the quoted 3.0.0"), '"i2p.router.version":"3.0.0"' in text, text)
    bad_doubles = [k for k in DOUBLE_KEYS if not re.search(r'"%s":-?\d+\.\d\d[,}]' % re.escape(k), text)]
    c.check(t("bandwidths and byte totals have two decimals"), not bad_doubles, bad_doubles)
    c.check(t("1536 B/s reads 1536.00"), '"i2p.router.net.bw.inbound.1s":1536.00' in text, text)
    ints = [k for k in ROUTER_INFO_KEYS if k not in DOUBLE_KEYS and k not in QUOTED_KEYS
            and k != "i2p.router.uptime" and not isinstance(result.get(k), int)]
    c.check(t("the other values are integers"), not ints, ints)
    c.check(t("success rate 0.875 reads 88"), result.get("i2p.router.net.tunnels.successrate") == 88, result)
    c.check(t("no build yet: total success rate 0"), result.get("i2p.router.net.tunnels.totalsuccessrate") == 0)
    body, _ = client.call_raw("RouterInfo", {"Token": token, "i2p.router.bogus": None, "i2p.router.version": None})
    c.check(t("an unknown key before a known one leaves no stray comma"),
            b'"result":{"i2p.router.version":"3.0.0"}' in body, body)

    r = client.call("NetworkSetting", {"i2p.router.net.bw.in": "2048"})
    c.check(t("NetworkSetting sets 2048 KB/s"), r.get("result") == {"i2p.router.net.bw.in": 2048}, r)
    r = client.call("NetworkSetting", {"i2p.router.net.bw.out": None})
    c.check(t("NetworkSetting with null only reports"), r.get("result") == {"i2p.router.net.bw.out": 2048}, r)
    client.call("NetworkSetting", {"i2p.router.net.bw.in": "128"})

    sections = ["I2PTunnel", "HTTPProxy", "SOCKS", "SAM", "BOB", "I2CP"]
    r = client.call("ClientServicesInfo", {s: None for s in sections})
    result = r.get("result", {})
    c.check(t("ClientServicesInfo answers the six sections"), list(result) == sections, r)
    c.check(t("every leaf is a string"), all_leaves_strings(result), result)
    c.check(t("services not running are disabled"),
            all(result.get(s) == {"enabled": "false"} for s in sections[1:]), result)
    c.check(t("no tunnels: empty client and server"), result.get("I2PTunnel") == {"client": "", "server": ""}, result)
    for name, params in (("no destination", {}), ("an unknown one", {"destination": "nope.i2p"})):
        r = client.call("LocalDestinationInfo", params)
        c.check(t("LocalDestinationInfo with %s is an error entry" % name),
                r.get("result") == {"error": "destination not found"}, r)


def run_raw_checks(c, client, deadline):
    """Framing errors over raw TLS; after each the next request must be answered."""
    echo = json.dumps({"id": 1, "method": "GetRate", "params": {}}).encode()

    def answered():
        body, _ = client.exchange(echo, http=False)
        return b"-32601" in body

    def post(headers, body, pieces=1):
        """The header block comes whole in the first write, the body in pieces after it."""
        conn = client.connect()
        try:
            step = max(1, len(body) // pieces)
            conn.sendall(b"POST /jsonrpc HTTP/1.1\r\n" + headers + b"\r\n" + body[:step])
            for i in range(step, len(body), step):
                time.sleep(0.05)
                conn.sendall(body[i:i + step])
            return Client.read_all(conn)
        except (ssl.SSLError, OSError):
            return b""  # dropped while sending
        finally:
            conn.close()

    big = json.dumps({"id": 1, "method": "GetRate", "params": {}}).encode()
    big65536 = big + b" " * (65536 - len(big))
    big65537 = big + b" " * (65537 - len(big))
    rows = [
        ("Content-Length 65536 accepted", lambda: post(b"Content-Length: 65536\r\n", big65536), b"-32601"),
        ("Content-Length 65537 dropped", lambda: post(b"Content-Length: 65537\r\n", big65537), b""),
        ("Content-Length -1 dropped", lambda: post(b"Content-Length: -1\r\n", big), b""),
        ("a lower-case name is recognised",
         lambda: post(b"content-length: %d\r\n" % len(big), big, pieces=4), b"-32601"),
        ("a body in pieces", lambda: post(b"Content-Length: %d\r\n" % len(big), big, pieces=6), b"-32601"),
        ("a blank before the colon is not a length",
         lambda: post(b"Content-Length : %d\r\n" % len(big), b""), b"-32700"),
        ("bare-LF headers dropped",
         lambda: client.exchange(b"POST / HTTP/1.1\nContent-Length: 2\n\n{}", http=False)[0], b""),
    ]
    for name, run, expect in rows:
        got = run()
        ok = (got == b"") if expect == b"" else (expect in got)
        c.check("[raw] " + name, ok, got[:200])
        c.check("[raw] answered after: " + name, answered())
    body, headers = client.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", http=False)
    c.check("[raw] a GET is raw JSON: -32700 without HTTP header",
            headers is None and error_code(json.loads(body)) == -32700, body)
    body, headers = client.exchange(json.dumps({"id": 1, "method": "Echo"}).encode(), http=True)
    r = json.loads(body)
    c.check("[http] no params gives -32700 with id null", error_code(r) == -32700 and r["id"] is None, body)
    c.check("[http] the reply has its HTTP header",
            headers is not None and headers.startswith("HTTP/1.1 200 OK") and
            "Content-Length: %d" % len(body) in headers and "Content-Type: application/json" in headers, headers)

    # a client stalled in its body is closed at the deadline, another is served meanwhile
    stalled = client.connect()
    stalled.sendall(b"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"id\":")
    start = time.monotonic()
    c.check("[raw] served while another stalls", answered())
    stalled.settimeout(deadline * 3 + 5)
    closed = Client.read_all(stalled) == b""
    elapsed = time.monotonic() - start
    stalled.close()
    c.check("[raw] a stalled client is closed at the deadline", closed and elapsed < deadline * 3 + 4,
            "%.2f s" % elapsed)


def run_password_checks(c, client, password, delay):
    client.authenticate(password)
    old = client.token
    # a failed Authenticate is answered late; others are served meanwhile
    start = time.monotonic()
    client.call("Authenticate", {"API": 1, "Password": "wrong"})
    c.check("a failed Authenticate is answered after the delay", time.monotonic() - start >= delay * 0.9)
    r = client.call("I2PControl", {"i2pcontrol.password": ""})
    c.check("an empty new password is refused", r.get("result") == {}, r)
    r = client.call("Echo", {"Echo": "still"})
    c.check("the token still works after the refusal", r.get("result") == {"Result": "still"}, r)
    r = client.call("I2PControl", {"i2pcontrol.port": "7651", "i2pcontrol.password": password + "2"})
    c.check("a password change answers null and skips the port",
            r.get("result") == {"i2pcontrol.password": None}, r)
    r = client.call("Echo", {"Echo": "x", "Token": old})
    c.check("the old token then gets -32602", error_code(r) == -32602, r)
    r = client.authenticate(password + "2")
    c.check("the new password authenticates", client.token is not None, r)
    client.call("I2PControl", {"i2pcontrol.password": password})
    client.authenticate(password)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=7650)
    p.add_argument("--unix")
    p.add_argument("--cafile", required=True)
    p.add_argument("--http", action="store_true", help="HTTP POST framing (default raw JSON)")
    sub = p.add_subparsers(dest="command", required=True)
    call = sub.add_parser("call")
    call.add_argument("method")
    call.add_argument("params", nargs="?", default="{}")
    call.add_argument("--password")
    check = sub.add_parser("check")
    check.add_argument("--password", required=True)
    check.add_argument("--deadline", type=float, default=30.0)
    check.add_argument("--delay", type=float, default=1.0)
    check.add_argument("--shutdown", action="store_true", help="end with RouterManager Shutdown")
    args = p.parse_args()
    client = Client(args.cafile, args.host, args.port, args.unix, args.http)
    if args.command == "call":
        if args.password:
            client.authenticate(args.password)
        print(json.dumps(client.call(args.method, json.loads(args.params))))
        return 0
    c = Checks()
    conn = client.connect()
    c.check("TLS 1.2 or newer, name %s verified" % SERVER_NAME, conn.version() in ("TLSv1.2", "TLSv1.3"), conn.version())
    conn.close()
    for framing in ("raw", "http"):
        client.http = framing == "http"
        run_framing_checks(c, client, args.password, framing)
    client.http = False
    run_raw_checks(c, client, args.deadline)
    run_password_checks(c, client, args.password, args.delay)
    if args.shutdown:
        r = client.call("RouterManager", {"Reboot": None, "Shutdown": None})
        c.check("RouterManager Shutdown", r.get("result") == {"Shutdown": None}, r)
    print("%d passed, %d failed" % (c.passed, c.failed))
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
