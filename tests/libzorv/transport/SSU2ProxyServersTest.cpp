// SSU2 through the UDP relay of a real dante server on a loopback port of its own: the UDP
// ASSOCIATE, a whole handshake and messages both ways through the relay; a killed server makes
// the router try again at once, and once the server is back a new association carries new
// sessions; a server that refuses the greeting is not asked again.

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "SSU2ServerTestUtil.h"
#include "transport/ProxyServerTestUtil.h"
#include "util/LogCapture.h"

namespace ssu2_server_test {
namespace {

using namespace proxy_server_test;
using namespace std::chrono_literals;

bool HasPayload(TestRouter& r, uint8_t fill) {
  for (const auto& m : r.Received())
    if (m->GetPayloadLength() > 0 && m->GetPayload()[0] == fill) return true;
  return false;
}

// The handshake from the proxied router to a direct one, and a message each way.
::testing::AssertionResult HandshakeAndMessages(TestRouter& proxied, TestRouter& direct, uint8_t fill) {
  const size_t before = proxied.NumConnected();
  if (!proxied.Dial(direct)) return ::testing::AssertionFailure() << "dial not started";
  if (!WaitUntil([&] { return proxied.NumConnected() > before && direct.NumConnected() > 0; }))
    return ::testing::AssertionFailure() << "no session through the relay";
  auto out = proxied.Connected(proxied.NumConnected() - 1), in = direct.Connected(direct.NumConnected() - 1);
  for (auto [s, f] : {std::pair{out, fill}, std::pair{in, uint8_t(fill + 1)}}) {
    std::vector<uint8_t> payload(s == out ? 200 : 1300, f);
    std::list<std::shared_ptr<i2p::I2NPMessage>> msgs{i2p::CreateI2NPMessage(20, payload.data(), payload.size())};
    s->SendI2NPMessages(msgs);
  }
  if (!WaitUntil([&] { return HasPayload(direct, fill) && HasPayload(proxied, uint8_t(fill + 1)); }))
    return ::testing::AssertionFailure() << "messages not carried both ways";
  return ::testing::AssertionSuccess();
}

TEST(SSU2ProxyServers, DanteAssociateCarriesSessionsAndAKilledServerIsTriedAgainAtOnce) {
  REQUIRE_PROGRAM("danted");
  LoopbackRecords loopback;
  ProxyServer dante("dante-udp", zorv_test::FreeTcpPort());
  ASSERT_TRUE(StartDante(dante, "none", "udpassociate udpreply")) << dante.Log();
  TestRouter alice, bob, carol;
  ASSERT_TRUE(alice.Server().SetProxy("127.0.0.1", dante.Port()));
  alice.Server().SetProxyReconnectInterval(15s);
  alice.Start();
  bob.Start();
  carol.Start();
  ASSERT_TRUE(WaitUntil([&] { return alice.Server().GetProxyRelayEndpoint() != nullptr; }))
      << ReadFile(dante.Dir() + "/danted.log");
  ASSERT_TRUE(HandshakeAndMessages(alice, bob, 0x61)) << ReadFile(dante.Dir() + "/danted.log");
  // Bob saw Alice at dante's relay, not at her own socket.
  EXPECT_NE(bob.Connected(0)->GetRemoteUdpEndpoint().port(), alice.Server().GetPort(true));

  LogCapture log;
  dante.Kill();
  const auto killed = std::chrono::steady_clock::now();
  // The control connection closes: the association ends and the next attempt is at once,
  // well before the 15 s reconnect interval (the bound leaves room for a loaded machine).
  ASSERT_TRUE(log.WaitFor("SSU2: Proxy UDP Associate socket error ")) << log.Text();
  // The new attempt is refused, or, while the dying server still accepts, reset during the
  // greeting: either way it was made at once.
  const std::string refused = "SSU2: Can't connect to proxy 127.0.0.1:" + std::to_string(dante.Port());
  ASSERT_TRUE(WaitUntil([&] {
    const auto lines = log.Lines();
    return LogCapture::Count(lines, refused) + LogCapture::Count(lines, "SSU2: Proxy read error ") +
               LogCapture::Count(lines, "SSU2: Proxy write error ") > 0;
  })) << log.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 7s);
  EXPECT_EQ(alice.Server().GetProxyRelayEndpoint(), nullptr);

  // Back on the same port: the timed reconnect finds it, and a new session goes through.
  ASSERT_TRUE(StartDante(dante, "none", "udpassociate udpreply")) << dante.Log();
  ASSERT_TRUE(WaitUntil([&] { return alice.Server().GetProxyRelayEndpoint() != nullptr; }, 40s)) << log.Text();
  EXPECT_TRUE(log.WaitFor("SSU2: Reconnecting to proxy"));
  EXPECT_TRUE(HandshakeAndMessages(alice, carol, 0x71)) << ReadFile(dante.Dir() + "/danted.log");
}

TEST(SSU2ProxyServers, DanteRefusedGreetingIsNotRetried) {
  REQUIRE_PROGRAM("danted");
  LoopbackRecords loopback;
  ProxyServer dante("dante-udp-user", zorv_test::FreeTcpPort());
  ASSERT_TRUE(StartDante(dante, "username", "udpassociate udpreply")) << dante.Log();  // no "none" method to choose
  LogCapture log;
  TestRouter alice, bob;
  ASSERT_TRUE(alice.Server().SetProxy("127.0.0.1", dante.Port()));
  alice.Server().SetProxyReconnectInterval(50ms);
  alice.Start();
  bob.Start();
  ASSERT_TRUE(log.WaitFor("SSU2: Invalid proxy reply")) << log.Text();
  // No association, no socket: SSU2 offers nothing to dial.
  EXPECT_FALSE(alice.Server().IsSupported(boost::asio::ip::make_address("127.0.0.1")));
  EXPECT_FALSE(alice.Dial(bob));
  std::this_thread::sleep_for(500ms);  // ten reconnect intervals
  EXPECT_EQ(alice.Server().GetProxyRelayEndpoint(), nullptr);
  EXPECT_EQ(bob.NumConnected(), 0u);
  EXPECT_EQ(log.Count("SSU2: Invalid proxy reply"), 1) << log.Text();
  EXPECT_EQ(log.Count("SSU2: Reconnect"), 0);
}

}  // namespace
}  // namespace ssu2_server_test
