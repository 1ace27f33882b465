"""Drives the Twisted SAM client library txi2p against two routers' SAM bridges: a key made
with DEST GENERATE by signature type name, a server endpoint on router B's bridge with that
key (SESSION CREATE with the key, NAMING LOOKUP ME), an echo behind it, and a client endpoint
on router A's bridge sending data through it and reading the echo.

Usage: txi2p_client.py HOST_A:PORT_A HOST_B:PORT_B DIR BYTES SECONDS
Prints one "result ..." line per check and "done" at the end; exit status 0 when every check
held. The library's keep-alive interval is shortened, so its PING and PONG lines go over the
session connections while the test runs."""

import base64
import hashlib
import os
import sys

from twisted.internet import defer, protocol, reactor, task
from twisted.internet.endpoints import TCP4ClientEndpoint

import txi2p.sam.base as sambase
from txi2p.sam import SAMI2PStreamClientEndpoint, SAMI2PStreamServerEndpoint, generateDestination

# The library pings a session's connection after this many idle seconds (120 by its default)
# and drops it when no matching PONG comes in as long again.
sambase.KEEPALIVE_TIMEOUT = 2
pongs = {"matched": 0}
_pong = sambase.SAMReceiver.pong


def counting_pong(self, data):
    if data == str(self.lastPing):
        pongs["matched"] += 1
    return _pong(self, data)


sambase.SAMReceiver.pong = counting_pong

failures = []


def result(name, ok, detail=""):
    print("result %s %s %s" % (name, "ok" if ok else "FAILED", detail), flush=True)
    if not ok:
        failures.append(name)


def signature_type(destination):
    """The signing key type in the key certificate of a Base64 destination (0 without one):
    certificate type 5 at byte 384, its length, then the signing and the crypto key type."""
    raw = base64.b64decode(destination.encode(), b"-~")
    if len(raw) < 391 or raw[384] != 5:
        return 0
    return int.from_bytes(raw[387:389], "big")


def endpoint(hostport):
    host, port = hostport.rsplit(":", 1)
    return TCP4ClientEndpoint(reactor, host, int(port), timeout=10)


class Echo(protocol.Protocol):
    def dataReceived(self, data):
        self.transport.write(data)


class EchoFactory(protocol.Factory):
    protocol = Echo


class Sender(protocol.Protocol):
    """Sends its payload and collects the echo until as many bytes came back."""

    def __init__(self, payload):
        self.payload = payload
        self.got = bytearray()
        self.done = defer.Deferred()

    def connectionMade(self):
        for at in range(0, len(self.payload), 65536):
            self.transport.write(self.payload[at:at + 65536])

    def dataReceived(self, data):
        self.got += data
        if len(self.got) >= len(self.payload) and not self.done.called:
            self.done.callback(bytes(self.got))

    def connectionLost(self, reason):
        if not self.done.called:
            self.done.callback(bytes(self.got))


class SenderFactory(protocol.ClientFactory):
    def __init__(self, payload):
        self.payload = payload
        self.proto = None

    def buildProtocol(self, addr):
        self.proto = Sender(self.payload)
        return self.proto


def with_timeout(d, seconds):
    return d.addTimeout(seconds, reactor)


@defer.inlineCallbacks
def echo_round(client, payload, seconds):
    fac = SenderFactory(payload)
    yield with_timeout(client.connect(fac), seconds)
    got = yield with_timeout(fac.proto.done, seconds)
    fac.proto.transport.loseConnection()
    return got


@defer.inlineCallbacks
def run(a, b, folder, size, seconds):
    started = reactor.seconds()

    def left():
        return max(1, seconds - (reactor.seconds() - started))

    options = {"inbound.length": "1", "outbound.length": "1", "inbound.quantity": "2", "outbound.quantity": "2"}
    # DEST GENERATE by name, twice: the key certificate names the type asked for
    for name, code in (("EdDSA_SHA512_Ed25519", 7), ("ECDSA_SHA256_P256", 1)):
        keyfile = os.path.join(folder, "txi2p-%s.key" % name)
        if os.path.exists(keyfile):
            os.remove(keyfile)
        addr = yield with_timeout(generateDestination(keyfile, endpoint(b), sigType=name), 30)
        result("generate-" + name, signature_type(addr.destination) == code and os.path.getsize(keyfile) > 0,
               "type %d" % signature_type(addr.destination))
        if code == 7:
            server_key, server_dest = keyfile, addr.destination

    server = SAMI2PStreamServerEndpoint.new(endpoint(b), server_key, nickname="txi2p-server", options=options)
    port = yield with_timeout(server.listen(EchoFactory()), 60)
    # the session's destination comes from NAMING LOOKUP ME
    result("naming-me", port.getHost().destination == server_dest, port.getHost().host)

    client = SAMI2PStreamClientEndpoint.new(endpoint(a), server_dest, nickname="txi2p-client", options=options)
    payload = os.urandom(size)
    got = None
    # the first connect may wait for the server's lease set: tried again until the time is up
    while got is None and left() > 5:
        try:
            got = yield echo_round(client, payload, min(90, left()))
        except Exception as e:  # the library reports a refused CONNECT as a connection error
            print("connect failed: %r" % e, flush=True)
            yield task.deferLater(reactor, 2, lambda: None)
    result("echo", got == payload, "%d of %d bytes, sha256 %s" % (
        len(got or b""), size, hashlib.sha256(got or b"").hexdigest()[:16]))

    # the sessions outlive a few keep-alive rounds, and a second connection carries the echo
    yield task.deferLater(reactor, 7, lambda: None)
    again = yield echo_round(client, payload[:65536], min(60, left()))
    result("echo-after-pings", again == payload[:65536], "%d bytes" % len(again))
    result("pongs", pongs["matched"] >= 2, "%d matched" % pongs["matched"])
    port.stopListening()


def main():
    a, b, folder, size, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])

    def finished(_):
        print("done" if not failures else "failed: " + " ".join(failures), flush=True)

    def failed(f):
        failures.append("error")
        print("error: %s" % f.getTraceback(), flush=True)

    d = run(a, b, folder, size, seconds)
    d.addCallbacks(finished, failed)
    d.addBoth(lambda _: reactor.stop())
    reactor.callLater(seconds + 10, lambda: reactor.running and reactor.stop())
    reactor.run()
    sys.exit(0 if not failures and d.called else 1)


if __name__ == "__main__":
    main()
