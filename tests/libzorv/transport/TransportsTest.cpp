#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <vector>

#include "util/Config.h"
#include "data/Identity.h"
#include "transport/NTCP2Server.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"

using i2p::transport::transports;

namespace {
void Options(std::vector<std::string> args) {
  i2p::config::BuildOptionTable();
  args.insert(args.begin(), "test");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  i2p::config::ReadCommandLine(static_cast<int>(argv.size()), argv.data());
  i2p::config::CommitOptions();
}
}  // namespace

TEST(Transports, ServersFollowOptions) {
  struct Case {
    std::vector<std::string> args;
    bool ntcp2, ssu2;
  };
  const Case cases[] = {
      {{"--address4=127.0.0.1"}, true, true},
      {{"--address4=127.0.0.1", "--ntcp2.enabled=false"}, false, true},
      {{"--address4=127.0.0.1", "--ssu2.enabled=false"}, true, false},
      {{"--address4=127.0.0.1", "--ntcp2.enabled=false", "--ssu2.enabled=false"}, false, false},
  };
  for (const auto& c : cases) {
    Options(c.args);
    transports.Start(i2p::config::GetOption<bool>("ntcp2.enabled"), i2p::config::GetOption<bool>("ssu2.enabled"));
    EXPECT_TRUE(transports.IsRunning());
    EXPECT_EQ(transports.HasNTCP2Server(), c.ntcp2) << c.args.back();
    EXPECT_EQ(transports.HasSSU2Server(), c.ssu2) << c.args.back();
    transports.Stop();
    EXPECT_FALSE(transports.IsRunning());
    EXPECT_FALSE(transports.HasNTCP2Server());
  }
}

TEST(Transports, TrustedRoutesAndOnline) {
  EXPECT_FALSE(transports.RoutesRestricted());
  i2p::data::IdentHash a, b;
  a.data()[0] = 1;
  b.data()[0] = 2;
  transports.RestrictRoutesToRouters({a});
  EXPECT_TRUE(transports.RoutesRestricted());
  EXPECT_TRUE(transports.IsTrustedRouter(a));
  EXPECT_FALSE(transports.IsTrustedRouter(b));
  transports.RestrictRoutesToRouters({});
  EXPECT_FALSE(transports.RoutesRestricted());
  transports.RestrictRoutesToFamilies({"Alpha", ""});
  EXPECT_TRUE(transports.RoutesRestricted());
  transports.RestrictRoutesToFamilies({});
  EXPECT_FALSE(transports.RoutesRestricted());

  transports.SetCheckReserved(false);
  EXPECT_FALSE(transports.IsCheckReserved());
  transports.SetCheckReserved(true);
  EXPECT_TRUE(transports.IsOnline());
  transports.SetOnline(false);
  EXPECT_FALSE(transports.IsOnline());
  transports.SetOnline(true);
}

TEST(Transports, IdentHashList) {
  i2p::data::IdentHash h1, h2;
  for (int i = 0; i < 32; i++) {
    h1.data()[i] = static_cast<uint8_t>(i);
    h2.data()[i] = static_cast<uint8_t>(255 - i);
  }
  // empty pieces, short pieces and too long pieces are skipped; whole hashes kept in order
  const std::string text = h1.ToBase64() + ",," + "YWJj" + "," + h2.ToBase64() + "," + h1.ToBase64() + "AAAA";
  const auto list = i2p::data::ParseIdentHashList(text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], h1);
  EXPECT_EQ(list[1], h2);
  EXPECT_TRUE(i2p::data::ParseIdentHashList("").empty());
  EXPECT_EQ(h1.ToShortBase64(), h1.ToBase64().substr(0, 4));
}

TEST(Tunnels, TransitLimitAndThread) {
  auto& t = i2p::tunnel::tunnels;
  t.SetMaxNumTransitTunnels(3000);
  EXPECT_EQ(t.GetMaxNumTransitTunnels(), 3000u);
  t.SetMaxNumTransitTunnels(0);  // ignored
  EXPECT_EQ(t.GetMaxNumTransitTunnels(), 3000u);
  EXPECT_EQ(t.CountTransitTunnels(), 0u);
  t.Start();
  EXPECT_TRUE(t.IsRunning());
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
}

TEST(Transports, AddressFromInterface) {
  struct Case {
    std::vector<std::string> args;
    std::string address4;
  };
  const Case cases[] = {
      {{"--ifname=lo"}, "127.0.0.1"},
      {{"--ifname4=lo"}, "127.0.0.1"},
      {{"--ifname=no-such-if0"}, "127.0.0.1"},  // no IPv4 address on it: the loopback address
      {{"--ifname=lo", "--address4=10.1.2.3"}, "10.1.2.3"},  // a set address is kept
      {{}, ""},                                              // no interface named
  };
  for (const auto& c : cases) {
    Options(c.args);
    i2p::transport::InitAddressFromIface();
    EXPECT_EQ(i2p::config::GetOption<std::string>("address4"), c.address4) << c.args.size();
  }
  // IPv6 is off by default: its address is left alone until it is switched on
  Options({"--ifname=lo"});
  i2p::transport::InitAddressFromIface();
  EXPECT_EQ(i2p::config::GetOption<std::string>("address6"), "");
  Options({"--ifname6=lo", "--ipv6"});
  i2p::transport::InitAddressFromIface();
  EXPECT_EQ(i2p::config::GetOption<std::string>("address6"), "::1");
}

TEST(Transports, ReservedRangeFollowsSwitch) {
  const auto priv = boost::asio::ip::make_address("192.168.1.1");
  const auto pub = boost::asio::ip::make_address("8.8.8.8");
  transports.SetCheckReserved(true);
  EXPECT_TRUE(transports.IsInReservedRange(priv));
  EXPECT_FALSE(transports.IsInReservedRange(pub));
  transports.SetCheckReserved(false);
  EXPECT_FALSE(transports.IsInReservedRange(priv));
  transports.SetCheckReserved(true);
}
