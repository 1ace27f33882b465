// The client-services manager's torrents RPC servers: one per port, made from a torrents
// section's rpc keys.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "ClientContext.h"
#include "TorrentsRpcFakeEngine.h"
#include "torrent/TorrentsRPCServer.h"
#include "util/LogCapture.h"

namespace torrent_test {
namespace {

TEST(TorrentsRpcManager, OneServerPerPortFromTheSections) {
  i2p::client::ClientServices services;
  auto a = std::make_shared<FakeRpcEngine>(true), b = std::make_shared<FakeRpcEngine>(true),
       c = std::make_shared<FakeRpcEngine>(true);
  // a free port: taken from a server made and dropped here
  uint16_t port = i2p::torrents::TorrentsRPCServer("127.0.0.1", 0).GetPort();
  boost::property_tree::ptree first, second, guarded, none;
  first.put("rpcport", port);
  first.put("rpcpath", "transmission");
  second.put("rpcport", port);
  second.put("rpcaddress", "not an address");  // the port's server is shared, whatever the address
  guarded.put("rpcport", port);
  guarded.put("rpcpath", "g");
  guarded.put("rpcauth", true);  // without user and password: refused
  services.RegisterTorrentsRpc(first, a);
  services.RegisterTorrentsRpc(second, b);
  LogCapture log("error");
  services.RegisterTorrentsRpc(guarded, c);
  services.RegisterTorrentsRpc(none, c);  // no rpcport: no server
  EXPECT_TRUE(log.WaitFor("TorrentsRPC: rpcauth is on with an empty user and password"));

  auto servers = services.GetTorrentsRPCServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]->GetPort(), port);
  std::vector<std::string> paths;
  for (const auto& [path, e] : servers[0]->GetTunnels()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/rpc", "/rpc/", "/transmission/rpc", "/transmission/rpc/"}));
  EXPECT_EQ(servers[0]->GetTunnels()["/rpc"].lock(), b);

  // a server that cannot be made is logged, and the port keeps none
  EXPECT_EQ(services.CreateTorrentsRpcServer("not an address", uint16_t(port + 1)), nullptr);
  EXPECT_TRUE(log.WaitFor("Clients: Can't create torrents RPC server of port: " + std::to_string(port + 1)));
  EXPECT_EQ(services.CreateTorrentsRpcServer("127.0.0.1", port), servers[0]);
  EXPECT_EQ(services.GetTorrentsRPCServers().size(), 1u);
}

}  // namespace
}  // namespace torrent_test
