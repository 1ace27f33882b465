// Client tunnels: a loopback listener relayed to remote in-process destinations, in turn over
// several of them, with unknown names, the connect time-out, keep-alive pings, restarts and
// clients that leave early.

#include <gtest/gtest.h>

#include "ServiceTestUtil.h"
#include "addressbook/AddressBook.h"
#include "tunnels/ClientTunnel.h"

namespace {

using i2p::client::I2PClientTunnel;
using svctest::ServicePair;
using svctest::StreamReader;
using svctest::tcp;
using Stream = i2p::stream::Stream;

// The name is the identity hash itself in base32, so a tunnel can resolve it with no address book
// entry for the destination.
std::string B32(const std::shared_ptr<i2p::client::ClientDestination>& d) {
  return d->GetIdentHash().ToBase32() + ".b32.i2p";
}

// A remote destination that keeps a reader on every stream it accepts.
struct Remote {
  // The accept handler set in Listen() holds a plain pointer to this object. That is why copying
  // is deleted, and why a Remote has to stay in place for as long as its destination can still
  // accept streams.
  explicit Remote(std::shared_ptr<streamtest::TapDestination> d) : dest(std::move(d)) {}
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  std::shared_ptr<streamtest::TapDestination> dest;
  // Kept in order of acceptance: readers[n] belongs to the stream accepted after n others, which
  // lets a test pick out one connection.
  std::vector<std::shared_ptr<StreamReader>> readers;
  void Listen() {
    dest->AcceptStreams([this](std::shared_ptr<Stream> s) {
      // The handler can be called with a null stream, which must not become a reader.
      if (s) readers.push_back(StreamReader::Start(s));
    });
  }
};

// Scale is how many times faster than real time the clock runs, so time-outs given in seconds can
// be tested quickly. Member order matters: b is built from p.pair.b and so has to follow p.
template <int Scale>
struct ClientTunnelsAt : testing::Test {
  ServicePair p{Scale};
  Remote b{p.pair.b};  // listens from SetUp on

  void SetUp() override { b.Listen(); }
  // Another published destination on the pipe.
  std::unique_ptr<Remote> MakeRemote() {
    // Held by pointer so that the address captured by Listen() stays the same when the Remote is
    // returned. A test that makes one also stops its destination before the Remote goes out of
    // scope.
    auto r = std::make_unique<Remote>(
        std::make_shared<streamtest::TapDestination>(p.io(), desttest::NewDestinationKeys(), true));
    r->dest->Start();
    p.pair.Attach(r->dest);
    EXPECT_TRUE(p.pair.Published(r->dest));
    r->Listen();
    return r;
  }
  std::shared_ptr<I2PClientTunnel> MakeTunnel(const std::string& destinations,
                                              std::shared_ptr<i2p::client::ClientDestination> local = nullptr) {
    // Port 0 lets the system choose a free port, so tests read the real one from
    // GetLocalEndpoint() after Start().
    auto t = std::make_shared<I2PClientTunnel>("test-client", destinations, "127.0.0.1", 0,
                                               local ? local : p.pair.a);
    return t;
  }
};
using ClientTunnels = ClientTunnelsAt<streamtest::kTimeScale>;

TEST_F(ClientTunnels, RelaysAConnectionToItsDestination) {
  auto tunnel = MakeTunnel(B32(p.pair.b));
  EXPECT_EQ(tunnel->GetName(), "test-client");
  tunnel->Start();
  auto client = svctest::ConnectTo(p, tunnel->GetLocalEndpoint());
  svctest::WriteAll(p, *client, "hello b");
  // The relay works only while the loop runs, so each wait goes through RunUntil. The text may
  // arrive in pieces, hence the test for all 7 bytes and not just for a reader.
  ASSERT_TRUE(p.RunUntil([&] { return !b.readers.empty() && b.readers[0]->data.size() >= 7; }));
  EXPECT_EQ(b.readers[0]->data, "hello b");
  // the stream comes from the tunnel's destination
  EXPECT_EQ(b.readers[0]->stream->GetRemoteIdentity()->GetIdentHash(), p.pair.a->GetIdentHash());
  const std::string reply = svctest::RandomBytes(100000, 7);
  b.readers[0]->stream->AsyncSend(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), nullptr);
  // Comparing inside EXPECT_TRUE keeps 100000 random bytes out of the failure message that
  // EXPECT_EQ would print.
  EXPECT_TRUE(svctest::ReadSome(p, *client, reply.size()) == reply);
  // the handler handed over to one relaying connection
  EXPECT_EQ(tunnel->GetNumHandlers(), 1u);
  client->close();
  EXPECT_TRUE(p.RunUntil([&] { return tunnel->GetNumHandlers() == 0; }));
  tunnel->Stop();
}

TEST_F(ClientTunnels, DestinationsAreParsedAndUsedInTurn) {
  auto cp = MakeRemote(), dp = MakeRemote();
  Remote &c = *cp, &d = *dp;
  // Blanks and a tab surround the names, and ",," makes an empty entry: names must come out
  // trimmed and the empty one dropped, leaving three.
  auto tunnel = MakeTunnel("  " + B32(p.pair.b) + " ,\t" + B32(c.dest) + ",," + B32(d.dest) + " ");
  ASSERT_EQ(tunnel->GetDestinations().size(), 3u);
  EXPECT_EQ(tunnel->GetDestinations()[0], B32(p.pair.b));
  EXPECT_EQ(tunnel->GetDestinations()[1], B32(c.dest));
  EXPECT_EQ(tunnel->GetDestinations()[2], B32(d.dest));
  tunnel->Start();
  // the resolution in Start took b's first turn
  Remote* expected[] = {&c, &d, &b, &c, &d};
  std::map<Remote*, size_t> seen;
  for (size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(i);
    auto client = svctest::ConnectTo(p, tunnel->GetLocalEndpoint());
    const std::string tag = "conn" + std::to_string(i);
    svctest::WriteAll(p, *client, tag);
    Remote* r = expected[i];
    // Counts the earlier connections to this remote, which is also the index of the new reader. At
    // i = 3 the remote is c for the second time, so n is 1 and the wait is for readers[1].
    const size_t n = seen[r]++;
    ASSERT_TRUE(p.RunUntil([&] { return r->readers.size() > n && r->readers[n]->data.size() >= tag.size(); }));
    EXPECT_EQ(r->readers[n]->data, tag);
  }
  // The totals add up to the five connections made, so none reached a second remote as well.
  EXPECT_EQ(b.readers.size(), 1u);
  EXPECT_EQ(c.readers.size(), 2u);
  EXPECT_EQ(d.readers.size(), 2u);
  tunnel->Stop();
  // Stopped here because cp and dp are destroyed at the end of the test body, before the fixture,
  // and the accept handlers point into them.
  p.net().Stop(c.dest);
  p.net().Stop(d.dest);
}

TEST_F(ClientTunnels, NextAddressSkipsUnknownNamesAndCachesResolvedOnes) {
  auto tunnel = MakeTunnel("unknown.i2p, " + B32(p.pair.b));
  LogCapture log;
  auto first = tunnel->NextAddress();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->identHash, p.pair.b->GetIdentHash());
  auto second = tunnel->NextAddress();
  EXPECT_EQ(second, first);  // the same resolution, not a new one
  // Two calls, two lines: each turn passes the unknown name again, so a failed lookup is not
  // remembered while a successful one is.
  EXPECT_EQ(log.Count("I2PTunnel: Remote destination unknown.i2p not found"), 2);

  // after a restart every name is resolved again
  tunnel->Start();
  tunnel->Stop();
  tunnel->Start();
  auto again = tunnel->NextAddress();
  ASSERT_NE(again, nullptr);
  // Compared by pointer, since the hash is the same as before: only a new object shows that the
  // cached one was dropped.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->identHash, p.pair.b->GetIdentHash());
  tunnel->Stop();

  // Only separators and blanks: the list is empty, and asking for an address gives null instead of
  // looping over nothing.
  auto none = MakeTunnel(" , ,");
  EXPECT_TRUE(none->GetDestinations().empty());
  EXPECT_EQ(none->NextAddress(), nullptr);
}

TEST_F(ClientTunnels, UnknownDestinationClosesEveryConnection) {
  auto tunnel = MakeTunnel("nobody.i2p");
  tunnel->Start();
  for (int i = 0; i < 3; i++) {
    // Created after Start(), so the failed lookup made there is not counted and the one line
    // expected below belongs to this connection.
    LogCapture log;
    auto client = svctest::ConnectTo(p, tunnel->GetLocalEndpoint());
    bool closed = false;
    // Asks for a byte that is never sent, so the call ends by the close or by the 5 second limit;
    // closed tells which.
    svctest::ReadSome(p, *client, 1, &closed, std::chrono::seconds(5));
    EXPECT_TRUE(closed) << i;
    EXPECT_EQ(log.Count("I2PTunnel: Remote destination nobody.i2p not found"), 1) << i;
  }
  EXPECT_EQ(tunnel->GetNumHandlers(), 0u);
  tunnel->Stop();
}

TEST_F(ClientTunnels, ConnectTimeoutClosesTheLocalConnection) {
  // The lonely destination is not attached to the pipe and so is not ready: a stream request on it
  // waits until the time-out.
  auto tunnel = MakeTunnel(B32(p.pair.b), p.lonely);
  tunnel->SetConnectTimeout(10);
  tunnel->Start();
  LogCapture log;
  const uint64_t start = i2p::util::MonotonicSeconds();
  auto client = svctest::ConnectTo(p, tunnel->GetLocalEndpoint());
  bool closed = false;
  svctest::ReadSome(p, *client, 1, &closed, std::chrono::seconds(5));
  const uint64_t waited = i2p::util::MonotonicSeconds() - start;
  EXPECT_TRUE(closed);
  // Whole seconds are compared: a wait from 5.9 to 15.9 reads as 15 - 5 = 10. The upper bound
  // leaves some room for rounding and for the loop's own delay.
  EXPECT_GE(waited, 10u);
  EXPECT_LE(waited, 13u);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "I2PService::CreateStream() Connection timed out"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "I2PTunnel: Client Tunnel Issue when creating the stream, check the previous "
                                     "warnings for more info."),
            1u);
  EXPECT_EQ(tunnel->GetNumHandlers(), 0u);
  EXPECT_TRUE(b.readers.empty());
  tunnel->Stop();
}

TEST_F(ClientTunnels, ClientLeavingWhileTheStreamIsOpenedLeavesNothingBehind) {
  auto tunnel = MakeTunnel(B32(p.pair.b), p.lonely);
  tunnel->SetConnectTimeout(30);
  tunnel->Start();
  auto client = svctest::ConnectTo(p, tunnel->GetLocalEndpoint());
  // The tunnel must have accepted the connection before the client closes it, or the case under
  // test would not arise.
  ASSERT_TRUE(p.RunUntil([&] { return tunnel->GetNumHandlers() == 1; }));
  client->close();
  p.net().RunFor(std::chrono::milliseconds(100));
  // the destination becomes ready: the stream is opened for a client that is gone
  p.pair.Attach(p.lonely);
  ASSERT_TRUE(p.RunUntil([&] { return tunnel->GetNumHandlers() == 0; }, std::chrono::seconds(10)));
  // The handler going away is not enough: the stream opened for the departed client must be gone
  // from the destination too.
  EXPECT_TRUE(p.RunUntil([&] { return p.lonely->GetAllStreams().empty(); }, std::chrono::seconds(10)));
  tunnel->Stop();
}

TEST_F(ClientTunnels, StoppingEndsWaitingConnectionsAndListening) {
  auto tunnel = MakeTunnel(B32(p.pair.b), p.lonely);
  // Long enough that Stop(), and not the time-out, is what ends the waiting connection.
  tunnel->SetConnectTimeout(30);
  tunnel->Start();
  const auto ep = tunnel->GetLocalEndpoint();
  auto client = svctest::ConnectTo(p, ep);
  ASSERT_TRUE(p.RunUntil([&] { return tunnel->GetNumHandlers() == 1; }));
  tunnel->Stop();
  // Checked without running the loop in between, so Stop() has to drop the handlers before it
  // returns.
  EXPECT_EQ(tunnel->GetNumHandlers(), 0u);
  bool closed = false;
  svctest::ReadSome(p, *client, 1, &closed, std::chrono::seconds(3));
  EXPECT_TRUE(closed);
  tcp::socket probe(p.io());
  boost::system::error_code ec;
  // A blocking connect that does not need the loop: the refusal comes from the system once nothing
  // listens on the port.
  probe.connect(ep, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

// 100 times faster: 110 scaled seconds take 1.1 s
struct KeepAlive : ClientTunnelsAt<100> {};

TEST_F(KeepAlive, ResolvedDestinationsArePingedAtTheInterval) {
  auto cp = MakeRemote();
  Remote& c = *cp;
  // With an interval of 20, pings fall at 20, 40, 60, 80 and 100, which makes 5; with 45, at 45
  // and 90. The next ones, at 120 and 135, are well past the end at 110, so a small delay does not
  // change the count. Zero turns pings off.
  const struct {
    uint32_t interval;
    int minPings, maxPings;  // in 110 scaled seconds
  } cases[] = {{20, 5, 5}, {0, 0, 0}, {45, 2, 2}};
  // the stand-in tunnels' leases run out after 10 scaled minutes, 6 s here: the cases fit
  p.pair.a->GetStreamingDestination();
  // pings are the echo packets that reach a remote
  auto pingsAt = [](const Remote& r) {
    // Without NACKs the flags sit at offset 18, after four 4-byte fields, the NACK count and the
    // resend delay. Pongs carry the echo flag too, but their first field, the send stream ID, is
    // zero.
    int n = 0;
    for (const auto& pk : r.dest->packets)
      if (pk.size() >= 22 && (i2p::util::BufBE16(pk.data() + 18) & i2p::stream::PACKET_FLAG_ECHO) &&
          i2p::util::BufBE32(pk.data()))
        n++;
    return n;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.interval);
    int pongs = 0;
    p.pair.a->GetStreamingDestination()->SetPongHandler([&](const i2p::data::IdentHash*) { pongs++; });
    // The taps keep packets across cases, so both are emptied to count this tunnel's pings alone.
    p.pair.b->packets.clear();
    c.dest->packets.clear();
    auto tunnel = MakeTunnel(B32(p.pair.b) + "," + B32(c.dest));
    tunnel->SetKeepAliveInterval(k.interval);
    LogCapture log;
    tunnel->Start();  // resolves b only
    const uint64_t start = i2p::util::MonotonicMilliseconds();
    while (i2p::util::MonotonicMilliseconds() - start < 110000) p.net().RunFor(std::chrono::milliseconds(10));
    tunnel->Stop();
    p.net().RunFor(std::chrono::milliseconds(300));  // stopped: nothing more is sent
    // every ping the destination sent went to b: c was never resolved
    const int sent = log.Count("Streaming: Ping of ");
    EXPECT_GE(sent, k.minPings);
    EXPECT_LE(sent, k.maxPings);
    EXPECT_EQ(pingsAt(c), 0);
    if (k.interval) {
      // the first one reached b, and b answered
      EXPECT_GE(pingsAt(b), 1);
      EXPECT_GE(pongs, 1);
    }
    // The handler refers to this iteration's pongs and must be removed before that variable goes
    // out of scope.
    p.pair.a->GetStreamingDestination()->ResetPongHandler();
  }
  p.net().Stop(c.dest);
}

}  // namespace
