#!/usr/bin/python3
"""An echo service behind python3-txi2p-tahoe's BOB server endpoint on one router, reached
through its BOB client endpoint on another: 1 MiB out and the same 1 MiB back.

Usage: BOBLiveEcho.py CLIENT_BOB_PORT CLIENT_INPORT SERVER_BOB_PORT SERVER_OUTPORT HOSTS [KEYFILE]
HOSTS is CLIENT_HOST,SERVER_HOST, the addresses the two BOB channels listen on. Each try of
the client takes the next port from CLIENT_INPORT on (ten at most).
Prints "ok NAME" or "fail NAME: reason" per check and "done" at the end.

The library's grammar takes Base64 without padding (see below), and on Python 3 it hands the bytes Twisted delivers to parsers and checks written for
text: its command-channel grammar (parsley) would read "BOB" as the numbers 66 79 66, and its
tunnel protocols compare bytes with str (bytes.startswith('ERROR'), data.split('\\n'),
data.encode()), which raises. The command channel's bytes are therefore decoded before the
library's grammar reads them, and the two tunnel data handlers are replaced with byte-wise
ones of the same behaviour; the client's first connection waits for the tunnels (below).
The commands sent and the parsing of every reply are the library's own.
"""
import os
import sys
import time

from ometa.protocol import ParserProtocol
from twisted.internet import defer, protocol, reactor, task
from twisted.internet.endpoints import TCP4ClientEndpoint

from txi2p import address, grammar

# The library's Base64 lacks the padding character: destinations with a key certificate (391
# bytes, the Ed25519 ones BOB makes by default) end in "==" and would not parse.
grammar.bobGrammarSource = grammar.bobGrammarSource.replace("0123456789-~')", "0123456789-~=')")
from txi2p.bob import factory as bobfactory  # noqa: E402
from txi2p.bob import protocol as bobprotocol  # noqa: E402
from txi2p.bob.endpoints import BOBI2PClientEndpoint, BOBI2PServerEndpoint  # noqa: E402

SIZE = 1 << 20
CLIENT_TUNNEL_DELAY = 15  # seconds


def _client_data(self, data):
    if not self.isConnected:
        if data.startswith(b"ERROR"):
            self._errmsg = data[6:].decode("utf-8", "replace")
            self.transport.loseConnection()
            return
        self.isConnected = True
    self.wrappedProto.dataReceived(data)


def _server_data(self, data):
    if self.peer:
        self.wrappedProto.dataReceived(data)
        return
    self._head = getattr(self, "_head", b"") + data
    if b"\n" not in self._head:
        return
    line, rest = self._head.split(b"\n", 1)
    self.peer = address.I2PAddress(line.decode("ascii"))
    self.transport.peerAddr = self.peer
    if rest:
        self.wrappedProto.dataReceived(rest)


_parser_data = ParserProtocol.dataReceived


def _text_data(self, data):
    _parser_data(self, data.decode("latin-1") if isinstance(data, bytes) else data)


ParserProtocol.dataReceived = _text_data

# The library connects to a client tunnel the moment BOB answers its start; the tunnel's new
# destination has no tunnels for some seconds yet, and BOB drops a connection whose address
# it cannot look up then. The first connection is put off until the tunnels can be there.
_tunnel_created = bobfactory.BOBI2PClientFactory.i2pTunnelCreated


def _tunnel_created_later(self):
    reactor.callLater(CLIENT_TUNNEL_DELAY, _tunnel_created, self)


bobfactory.BOBI2PClientFactory.i2pTunnelCreated = _tunnel_created_later
bobprotocol.I2PClientTunnelProtocol.dataReceived = _client_data
address.I2PServerTunnelProtocol.dataReceived = _server_data

results = []


def check(name, cond, why=""):
    line = ("ok " if cond else "fail ") + name + ("" if cond else ": " + why)
    results.append(line)
    print(line, flush=True)


class Echo(protocol.Protocol):
    peers = []

    def dataReceived(self, data):
        if not getattr(self, "seen", False):
            # the caller's destination line has been read by now
            self.seen = True
            Echo.peers.append(self.transport.getPeer())
        self.transport.write(data)


class Sender(protocol.Protocol):
    def __init__(self, payload, done):
        self.payload, self.done, self.got = payload, done, bytearray()

    def connectionMade(self):
        self.transport.write(self.payload)

    def dataReceived(self, data):
        self.got += data
        if len(self.got) >= len(self.payload):
            self.transport.loseConnection()

    def connectionLost(self, reason):
        if not self.done.called:
            self.done.callback(bytes(self.got))


class SenderFactory(protocol.Factory):
    def __init__(self, payload):
        self.payload = payload
        self.done = defer.Deferred()
        self.local = None

    def buildProtocol(self, addr):
        return Sender(self.payload, self.done)


@defer.inlineCallbacks
def run(args):
    client_bob, client_inport, server_bob, server_outport = (int(a) for a in args[:4])
    client_host, server_host = args[4].split(",")
    keyfile = args[5] if len(args) > 5 else os.path.join(os.getcwd(), "echo-server.keys")
    server = BOBI2PServerEndpoint(reactor, TCP4ClientEndpoint(reactor, server_host, server_bob), keyfile,
                                  tunnelNick="echo-server", outhost="127.0.0.1", outport=server_outport,
                                  options={"inbound.length": "1"})
    f = protocol.Factory()
    f.protocol = Echo
    port = yield server.listen(f).addTimeout(90, reactor)
    dest = port.getHost().destination
    check("server tunnel started", len(dest) >= 516, dest[:40])
    payload = os.urandom(SIZE)
    end = time.time() + 200
    attempt = 0
    while time.time() < end and attempt < 10:
        attempt += 1
        client = BOBI2PClientEndpoint(reactor, TCP4ClientEndpoint(reactor, client_host, client_bob), dest,
                                      tunnelNick="echo-client-%d" % attempt, inhost="127.0.0.1",
                                      inport=client_inport + attempt - 1, options={"outbound.length": "1"})
        sf = SenderFactory(payload)
        try:
            proto = yield client.connect(sf).addTimeout(60, reactor)
            local = proto.transport.getHost().destination
        except Exception as e:  # the tunnel's listener may not be up at once
            print("attempt %d: %r" % (attempt, e), flush=True)
            yield task.deferLater(reactor, 3, lambda: None)
            continue
        got = yield sf.done
        if got == payload:
            check("1 MiB echoed byte-exact", True)
            check("server read the caller's destination first",
                  any(p is not None and p.destination == local for p in Echo.peers),
                  repr([p.host if p else None for p in Echo.peers]))
            break
        print("attempt %d: %d of %d bytes back" % (attempt, len(got), SIZE), flush=True)
        # the BOB tunnel of this attempt is removed by the library when the connection ends
        yield task.deferLater(reactor, 5, lambda: None)
    else:
        check("1 MiB echoed byte-exact", False, "%d attempts" % attempt)
    yield port.stopListening()


def main():
    d = run(sys.argv[1:])

    def finish(r):
        if isinstance(r, Exception) or hasattr(r, "getTraceback"):
            print("fail run: " + (r.getTraceback() if hasattr(r, "getTraceback") else repr(r)), flush=True)
        print("done", flush=True)
        reactor.callLater(0.5, reactor.stop)

    d.addBoth(finish)
    reactor.callLater(280, reactor.stop)
    reactor.run()


if __name__ == "__main__":
    main()
