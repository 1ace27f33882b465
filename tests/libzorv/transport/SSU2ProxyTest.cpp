// SSU2 through the UDP relay of a SOCKS5 proxy: a scripted proxy on loopback checks the bytes
// of the greeting, the UDP ASSOCIATE request and the header in front of each datagram, carries
// a whole handshake with messages both ways, and refuses or drops the control connection to
// show which failures are retried, when, and which are not. Datagrams that do not come from the
// relay are not dispatched, whatever their header claims.

#include <gtest/gtest.h>

#include <fstream>

#include "ChildProcess.h"
#include "SSU2ServerTestUtil.h"
#include "transport/SSU2ProxyTestUtil.h"
#include "util/Config.h"
#include "util/LogCapture.h"

namespace ssu2_server_test {
namespace {

using namespace ssu2_proxy_test;
using namespace std::chrono_literals;

std::shared_ptr<i2p::I2NPMessage> Message(uint8_t type, size_t len, uint8_t fill) {
  std::vector<uint8_t> payload(len, fill);
  return i2p::CreateI2NPMessage(type, payload.data(), payload.size());
}

void SendOne(const std::shared_ptr<SSU2Session>& s, std::shared_ptr<i2p::I2NPMessage> msg) {
  std::list<std::shared_ptr<i2p::I2NPMessage>> msgs{std::move(msg)};
  s->SendI2NPMessages(msgs);
}

bool HasPayload(TestRouter& r, uint8_t fill) {
  for (const auto& m : r.Received())
    if (m->GetPayloadLength() > 0 && m->GetPayload()[0] == fill) return true;
  return false;
}

// The options as a configuration file gives them.
void Options(const std::vector<std::string>& lines) {
  i2p::config::BuildOptionTable();
  char name[] = "test";
  char* argv[] = {name};
  i2p::config::ReadCommandLine(1, argv);
  const std::string path = testing::TempDir() + "/ssu2-proxy-" + std::to_string(getpid()) + ".conf";
  {
    std::ofstream conf(path);
    for (const auto& l : lines) conf << l << "\n";
  }
  i2p::config::ReadConfigFile(path);
  i2p::config::CommitOptions();
  std::remove(path.c_str());
}

// A router whose datagrams all go through the proxy on the port.
void UseProxy(TestRouter& r, uint16_t port, std::chrono::milliseconds reconnect = 30s) {
  ASSERT_TRUE(r.Server().SetProxy("127.0.0.1", port));
  r.Server().SetProxyReconnectInterval(reconnect);
}

bool Associated(TestRouter& r) { return r.Server().GetProxyRelayEndpoint() != nullptr; }

// The handshake from the proxied router to a direct one, and a message each way.
::testing::AssertionResult HandshakeAndMessages(TestRouter& proxied, TestRouter& direct, uint8_t fill) {
  const size_t before = proxied.NumConnected(), beforeDirect = direct.NumConnected();
  if (!proxied.Dial(direct)) return ::testing::AssertionFailure() << "dial not started";
  if (!WaitUntil([&] { return proxied.NumConnected() > before && direct.NumConnected() > beforeDirect; }))
    return ::testing::AssertionFailure() << "no session through the relay";
  auto out = proxied.Connected(proxied.NumConnected() - 1), in = direct.Connected(direct.NumConnected() - 1);
  SendOne(out, Message(20, 300, fill));
  SendOne(in, Message(20, 1200, uint8_t(fill + 1)));
  if (!WaitUntil([&] { return HasPayload(direct, fill) && HasPayload(proxied, uint8_t(fill + 1)); }))
    return ::testing::AssertionFailure() << "messages not carried both ways";
  return ::testing::AssertionSuccess();
}

TEST(SSU2Proxy, SetProxyTakesAnAddressLiteralAndAPort) {
  struct Case {
    std::string address;
    uint16_t port;
    bool accepted;
    const char* logged;  // null: nothing logged
  } cases[] = {
      {"127.0.0.1", 1080, true, nullptr},
      {"::1", 1080, true, nullptr},
      {"0.0.0.0", 1080, false, nullptr},
      {"::", 1080, false, nullptr},
      {"127.0.0.1", 0, false, nullptr},
      {"proxy.example", 1080, false, "SSU2: Invalid proxy address proxy.example "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    LogCapture log;
    SSU2Server server;
    EXPECT_EQ(server.SetProxy(c.address, c.port), c.accepted);
    EXPECT_EQ(server.IsThroughProxy(), c.accepted);
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
    } else {
      EXPECT_EQ(log.Count("SSU2: Invalid proxy address"), 0);
    }
  }
}

TEST(SSU2Proxy, HandshakeThroughTheRelayWithTheExactSocksBytes) {
  LoopbackRecords loopback;
  ScriptedUdpRelay relay;
  TestRouter alice, bob;
  UseProxy(alice, relay.Port());
  alice.Start();
  bob.Start();
  ASSERT_TRUE(WaitUntil([&] { return Associated(alice); }));
  EXPECT_EQ(*alice.Server().GetProxyRelayEndpoint(),
            udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), relay.RelayPort()));
  ASSERT_EQ(relay.Greetings().size(), 1u);
  EXPECT_EQ(relay.Greetings()[0], (Bytes{0x05, 0x01, 0x00}));
  ASSERT_EQ(relay.Requests().size(), 1u);
  EXPECT_EQ(relay.Requests()[0], (Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  // Both families are reached through the relay's IPv4 socket.
  EXPECT_TRUE(alice.Server().IsSupported(boost::asio::ip::make_address("::1")));
  EXPECT_NE(alice.Server().GetPort(false), 0);

  ASSERT_TRUE(HandshakeAndMessages(alice, bob, 0x41));
  const auto sent = relay.FromClient();
  ASSERT_FALSE(sent.empty());
  for (const auto& d : sent) {
    ASSERT_GT(d.size(), 10u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 10), UdpHeaderV4(bob.Port()));
  }
  // Bob saw Alice at the relay's address, not at a port of her own.
  EXPECT_NE(bob.Connected(0)->GetRemoteUdpEndpoint().port(), alice.Server().GetPort(true));
}

TEST(SSU2Proxy, PeerOfEachFamilyGetsItsHeaderAndIncomingHeadersAreChecked) {
  LoopbackRecords loopback;
  ScriptedUdpRelay relay;
  TestRouter alice;
  UseProxy(alice, relay.Port());
  alice.Start();
  ASSERT_TRUE(WaitUntil([&] { return Associated(alice); }));

  // Outgoing: ATYP 1 with 4 address bytes, ATYP 4 with 16, then the port and the SSU2 parts.
  const Bytes header(16, 0xa1), payload(24, 0xb2);
  struct Out {
    const char* to;
    Bytes socks;
  } outs[] = {
      {"127.0.0.9", {0, 0, 0, 1, 127, 0, 0, 9, 0x11, 0xd7}},
      {"::1", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x11, 0xd7}},
  };
  for (const auto& o : outs) {
    SCOPED_TRACE(o.to);
    const size_t before = relay.FromClient().size();
    alice.Server().Send(header.data(), header.size(), payload.data(), payload.size(),
                        udp::endpoint(boost::asio::ip::make_address(o.to), 4567));
    ASSERT_TRUE(WaitUntil([&] { return relay.FromClient().size() > before; }));
    Bytes expected = o.socks;
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(relay.FromClient().back(), expected);
  }

  // Incoming: fragments and unknown address types are dropped with a warning.
  struct In {
    Bytes socks;
    const char* warned;
  } ins[] = {
      {UdpHeaderV4(4567, 1), "SSU2: Proxy packet fragmentation is not supported"},
      {UdpHeaderV4(4567, 0, 3), "SSU2: Unknown ATYP 3 from proxy relay"},
  };
  for (const auto& i : ins) {
    SCOPED_TRACE(i.warned);
    LogCapture log;
    Bytes d = i.socks;
    d.resize(80, 0x5c);
    relay.SendToClient(d, alice.Server().GetPort(true));
    EXPECT_TRUE(log.WaitFor(i.warned)) << log.Text();
  }
}

// A third router's TokenRequest or SessionRequest, wrapped as if the relay had forwarded it:
// from the relay's socket Alice answers it (through the relay, to the claimed sender); from any
// other socket it is not dispatched at all.
TEST(SSU2Proxy, RelayedDatagramsAreTakenOnlyFromTheRelay) {
  LoopbackRecords loopback;
  ScriptedUdpRelay relay;
  TestRouter alice, carol;
  UseProxy(alice, relay.Port());
  // Alice binds no port of her own: her published one catches what Carol sends her.
  const int published = LoopbackSocket(SOCK_DGRAM, alice.Port());
  ASSERT_GE(published, 0);
  alice.Start();
  carol.Start();
  ASSERT_TRUE(WaitUntil([&] { return Associated(alice); }));
  ASSERT_TRUE(carol.Dial(alice));
  uint8_t buf[2048];
  timeval tv{5, 0};
  setsockopt(published, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const ssize_t n = recv(published, buf, sizeof(buf), 0);
  close(published);
  ASSERT_GT(n, 0);
  Bytes wrapped = UdpHeaderV4(carol.Port());
  wrapped.insert(wrapped.end(), buf, buf + n);
  const uint16_t alicePort = alice.Server().GetPort(true);
  ASSERT_NE(alicePort, 0);

  auto answeredCarol = [&] {
    for (const auto& d : relay.FromClient())
      if (d.size() > 10 && Bytes(d.begin(), d.begin() + 10) == UdpHeaderV4(carol.Port())) return true;
    return false;
  };
  const int stranger = LoopbackSocket(SOCK_DGRAM);
  for (int i = 0; i < 3; i++) SendDatagram(stranger, wrapped, alicePort);
  close(stranger);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answeredCarol());

  relay.SendToClient(wrapped, alicePort);
  EXPECT_TRUE(WaitUntil([&] { return answeredCarol(); }));
}

TEST(SSU2Proxy, RefusalsOfTheProxyAreNotRetried) {
  LoopbackRecords loopback;
  struct Case {
    ScriptedUdpRelay::Script script;
    const char* logged;
  } cases[] = {
      {{{0x05, 0x02}, 0, 1, false}, "SSU2: Invalid proxy reply"},      // asks for a password
      {{{0x05, 0xff}, 0, 1, false}, "SSU2: Invalid proxy reply"},      // no acceptable method
      {{{0x04, 0x00}, 0, 1, false}, "SSU2: Invalid proxy reply"},      // not version 5
      {{{0x05, 0x00}, 1, 1, false}, "SSU2: Proxy UDP associate error 1"},
      {{{0x05, 0x00}, 7, 1, false}, "SSU2: Proxy UDP associate error 7"},
      {{{0x05, 0x00}, 0, 4, false}, "SSU2: Proxy UDP associate unsupported ATYP 4"},
      {{{0x05, 0x00}, 0, 3, false}, "SSU2: Proxy UDP associate unsupported ATYP 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    LogCapture log;
    ScriptedUdpRelay relay(c.script);
    TestRouter alice;
    UseProxy(alice, relay.Port(), 50ms);
    alice.Start();
    ASSERT_TRUE(log.WaitFor(c.logged)) << log.Text();
    std::this_thread::sleep_for(400ms);  // eight reconnect intervals
    EXPECT_EQ(relay.Connections(), 1);
    EXPECT_FALSE(Associated(alice));
    EXPECT_EQ(log.Count("SSU2: Reconnect"), 0) << log.Text();
  }
}

TEST(SSU2Proxy, IOErrorsReconnectAfterTheInterval) {
  LoopbackRecords loopback;
  struct Case {
    bool listening;  // false: nothing listens on the proxy's port
    const char* logged;
  } cases[] = {
      {true, "SSU2: Proxy read error "},
      {false, "SSU2: Can't connect to proxy 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    ScriptedUdpRelay::Script closing;
    closing.closeAtAccept = true;
    ScriptedUdpRelay relay(closing);
    const uint16_t port = c.listening ? relay.Port() : zorv_test::FreeTcpPort();
    {  // the standard interval: no second attempt soon
      LogCapture log;
      TestRouter alice;
      UseProxy(alice, port);
      alice.Start();
      ASSERT_TRUE(log.WaitFor(c.logged)) << log.Text();
      ASSERT_TRUE(log.WaitFor("SSU2: Reconnect to proxy after 30 seconds")) << log.Text();
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(LogCapture::Count(log.Lines(), "SSU2: Reconnecting to proxy"), 0u);
      if (c.listening) {
        EXPECT_EQ(relay.Connections(), 1);
      }
    }
    {  // a short interval: the attempts go on, each one interval after the failure before it
       // (four take at least four intervals, and far less than four of any fixed second)
      LogCapture log;
      TestRouter alice;
      UseProxy(alice, port, 50ms);
      const auto start = std::chrono::steady_clock::now();
      alice.Start();
      EXPECT_TRUE(WaitUntil([&] { return LogCapture::Count(log.Lines(), "SSU2: Reconnecting to proxy") >= 4; }, 5s))
          << log.Text();
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, 200ms);
      EXPECT_LT(took, 2s);
    }
  }
}

TEST(SSU2Proxy, ClosedControlConnectionReconnectsAtOnce) {
  LoopbackRecords loopback;
  ScriptedUdpRelay relay;
  TestRouter alice, bob;
  UseProxy(alice, relay.Port());  // 30 s: a reconnect within the test is the immediate one
  alice.Start();
  bob.Start();
  ASSERT_TRUE(WaitUntil([&] { return Associated(alice); }));
  const auto port = alice.Server().GetPort(true);
  LogCapture log;
  relay.CloseControl();
  ASSERT_TRUE(log.WaitFor("SSU2: Proxy UDP Associate socket error ")) << log.Text();
  ASSERT_TRUE(WaitUntil([&] { return relay.Connections() == 2 && Associated(alice); }, 3s));
  EXPECT_EQ(log.Count("SSU2: Reconnect to proxy after"), 0) << log.Text();
  EXPECT_EQ(relay.Requests().size(), 2u);
  // A new UDP socket for the new association, and it carries a handshake.
  EXPECT_NE(alice.Server().GetPort(true), port);
  EXPECT_TRUE(HandshakeAndMessages(alice, bob, 0x51));
}

TEST(SSU2Proxy, MTUsLeaveRoomForTheSocksHeader) {
  LoopbackRecords loopback;
  struct Case {
    std::vector<std::string> options;
    int mtu4, mtu6;
  } cases[] = {
      {{"ssu2.mtu4 = 1500", "ssu2.mtu6 = 1500"}, 1490, 1478},
      {{}, 1490, 1478},  // 0: the caps
      {{"ssu2.mtu4 = 1400", "ssu2.mtu6 = 1478"}, 1400, 1478},
      {{"ssu2.mtu4 = 1491", "ssu2.mtu6 = 1479"}, 1490, 1478},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0]);
    Options(c.options);
    TestRouter alice;
    auto ri = std::make_shared<i2p::data::LocalRouterInfo>();
    uint8_t key[32] = {1}, intro[32] = {2};
    ri->AddPublishedSSU2Address(key, intro, boost::asio::ip::make_address("127.0.0.1"), alice.Port());
    ri->AddPublishedSSU2Address(key, intro, boost::asio::ip::make_address("::1"), alice.Port());
    auto env = alice.Server().GetEnvironment();
    std::mutex m;
    std::map<bool, int> mtus;
    env.localAddresses = [ri] { return ri->GetAddresses(); };
    env.setMTU = [&](int mtu, bool v4) {
      std::lock_guard<std::mutex> l(m);
      mtus[v4] = mtu;
    };
    alice.Server().SetEnvironment(env);
    UseProxy(alice, zorv_test::FreeTcpPort());
    alice.Start();
    alice.Server().Stop();
    EXPECT_EQ(mtus[true], c.mtu4);
    EXPECT_EQ(mtus[false], c.mtu6);
  }
  Options({});
}

}  // namespace
}  // namespace ssu2_server_test
