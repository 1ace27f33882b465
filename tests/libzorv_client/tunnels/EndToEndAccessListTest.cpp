// A server tunnel with an access list in front of nginx: the listed destination connects,
// another one is closed with the "not in white list" line, and a list with an entry that does
// not decode keeps the tunnel from starting.

#include <gtest/gtest.h>

#include "EndToEndTestUtil.h"
#include "util/LogCapture.h"

namespace {

using namespace e2etest;
using i2p::client::I2PServerTunnel;

int Fetch(TunnelNet& net, uint16_t port, const TempDir& out) {
  std::filesystem::remove(out / "code");
  net.Run("curl -s --max-time 15 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
              "/index.html > " + (out / "code"),
          25);
  const std::string code = ReadFile(out / "code");
  return code.empty() ? -1 : std::stoi(code);
}

TEST(EndToEndAccessList, ListedDestinationOnly) {
  NEED_PROGRAMS("nginx", "curl");
  LogCapture log;
  Nginx nginx;
  ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
  WriteFile(nginx.Www("index.html"), "members only\n");
  TunnelNet net;
  auto c = net.AddDestination();
  auto server = std::make_shared<I2PServerTunnel>("plain", "127.0.0.1", nginx.Port(), net.p.b, 0, false);
  // blanks around the entry, the suffix in upper case
  ASSERT_TRUE(server->SetAccessList("  " + TunnelNet::B32(net.p.a).substr(0, 52) + ".B32.I2P "));
  net.AddServer(server);
  uint16_t allowed = 0, other = 0;
  net.AddClientTunnel(net.p.a, net.p.b, allowed);
  net.AddClientTunnel(c, net.p.b, other);
  TempDir out("curl");
  EXPECT_EQ(Fetch(net, allowed, out), 200);
  const auto refusedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch(net, other, out), 0);
  // zero-hop tunnels: the refused client gets its empty reply at once, not after a resend
  const auto took = std::chrono::steady_clock::now() - refusedAt;
  EXPECT_LT(took, std::chrono::milliseconds(1500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(log.Count("I2PTunnel: Address " + c->GetIdentHash().ToBase32() +
                      " is not in white list. Incoming connection dropped"),
            1);
  EXPECT_EQ(log.Count("I2PTunnel: Address " + net.p.a->GetIdentHash().ToBase32() + " is not in white list"), 0);
  EXPECT_EQ(nginx.AccessLog().size(), 1u);
}

TEST(EndToEndAccessList, InvalidEntryStopsTheSection) {
  NEED_PROGRAMS("nginx", "curl");
  LogCapture log;
  Nginx nginx;
  ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
  WriteFile(nginx.Www("index.html"), "members only\n");
  TunnelNet net;
  auto server = std::make_shared<I2PServerTunnel>("plain", "127.0.0.1", nginx.Port(), net.p.b, 0, false);
  EXPECT_FALSE(server->SetAccessList(TunnelNet::B32(net.p.a) + ",not-an-address"));
  EXPECT_THROW(server->Start(), std::invalid_argument);
  EXPECT_FALSE(net.p.b->IsAcceptingStreams());
  net.services.push_back(server);
  uint16_t port = 0;
  net.AddClientTunnel(net.p.a, net.p.b, port);
  TempDir out("curl");
  EXPECT_EQ(Fetch(net, port, out), 0);
  EXPECT_TRUE(nginx.AccessLog().empty());
  EXPECT_EQ(log.Count("invalid access list entry \"not-an-address\""), 2);  // when set and at the start
}

}  // namespace
