// Tunnel pools and the far ends of their tunnels: which transports a selected path's far end
// offers, which of the pool's tunnels a transport mask lets through, and which reply tunnel a
// new outbound tunnel is given; and replacements of tunnels near their end, which keep their
// hops only while none of those routers reports congestion.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/RouterInfo.h"
#include "netdb/Profiling.h"
#include "transport/TransportsTestUtil.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelHopSimulator.h"
#include "tunnel/TunnelPool.h"
#include "tunnel/TunnelTestUtil.h"
#include "util/BigEndian.h"
#include "util/Timestamp.h"

namespace {

using i2p::data::RouterInfo;
using i2p::tunnel::InboundTunnel;
using i2p::tunnel::OutboundTunnel;
using i2p::tunnel::Path;
using i2p::tunnel::TunnelConfig;
using i2p::tunnel::TunnelPool;
using IdentHash = i2p::data::IdentHash;
using namespace zorv_test;

// A router of the fake network database whose record can report congestion, with the keys to
// answer build requests as a hop.
class HopRouterInfo : public TestRouterInfo {
 public:
  using TestRouterInfo::TestRouterInfo;
  using RouterInfo::SetCongestionLevel;
};

struct HopRouter {
  std::shared_ptr<HopRouterInfo> info;
  SimulatedHop hop;
  IdentHash Hash() const { return info->GetIdentHash(); }
};

HopRouter NewHopRouter(uint8_t supported = RouterInfo::eNTCP2V4, uint8_t reachable = RouterInfo::eNTCP2V4) {
  auto ident = NewRouterIdentity();
  auto info = std::make_shared<HopRouterInfo>(ident);
  info->SetTransportSets(supported, reachable, reachable);
  std::lock_guard<std::mutex> l(TestRouterKeysMutex());
  return {info, {TestRouterKeysByHash().at(ident->GetIdentHash())}};
}

class TunnelPoolFarEnd : public testing::Test {
 protected:
  void SetUp() override {
    i2p::data::DropProfiles();
    i2p::tunnel::tunnels.RemoveOwnTunnels();  // new inbound builds go straight to their gateway
    own = std::make_shared<TestRouterInfo>(NewRouterIdentity(), RouterInfo::eNTCP2V4 | RouterInfo::eSSU2V4);
    i2p::tunnel::TunnelsEnvironment env;
    env.ownRouterInfo = [this] { return own; };
    env.findRouter = [this](const IdentHash& h) -> std::shared_ptr<const RouterInfo> {
      auto it = db.find(h);
      return it == db.end() ? nullptr : it->second.info;
    };
    env.requestRouter = [](const IdentHash&) {};
    // the selection's next hops: the routers of `selectable`, in order
    env.randomRouter = [this](std::shared_ptr<const RouterInfo>, bool, bool, bool,
                              i2p::data::RouterHashClassifier*) -> std::shared_ptr<const RouterInfo> {
      if (selectable.empty()) return nullptr;
      return selectable[nextSelectable++ % selectable.size()].info;
    };
    env.isBadProfile = [](const IdentHash&) { return false; };
    env.numPeers = [] { return 0; };
    env.randomPeer = [](bool, i2p::data::RouterHashClassifier*) { return nullptr; };
    env.routesRestricted = [] { return false; };
    env.tooManyPeersInSubnet = [](std::shared_ptr<const RouterInfo>) { return false; };
    env.isProxyOrStan = [] { return false; };
    i2p::tunnel::tunnels.SetEnvironment(env);
  }
  void TearDown() override {
    pool->DetachTunnels();
    i2p::tunnel::tunnels.RemoveOwnTunnels();
    i2p::tunnel::tunnels.SetEnvironment({});
    i2p::data::DropProfiles();
  }

  std::vector<HopRouter> AddRouters(size_t n, uint8_t supported = RouterInfo::eNTCP2V4,
                                    uint8_t reachable = RouterInfo::eNTCP2V4) {
    std::vector<HopRouter> routers;
    for (size_t i = 0; i < n; i++) {
      routers.push_back(NewHopRouter(supported, reachable));
      db[routers.back().Hash()] = routers.back();
    }
    return routers;
  }
  static TunnelConfig::Peers PeersOf(const std::vector<HopRouter>& routers) {
    TunnelConfig::Peers peers;
    for (const auto& r : routers) peers.push_back(r.info->GetRouterIdentity());
    return peers;
  }
  static std::vector<SimulatedHop> HopsOf(const std::vector<HopRouter>& routers) {
    std::vector<SimulatedHop> hops;
    for (const auto& r : routers) hops.push_back(r.hop);
    return hops;
  }
  // A tunnel of the class built through the routers, every hop accepting, handed to the pool.
  template <class T>
  std::shared_ptr<T> Built(std::shared_ptr<TunnelConfig> config, const std::vector<HopRouter>& routers) {
    auto t = std::make_shared<T>(std::move(config));
    t->Build(0x5151);
    auto sent = traffic.TakeSent();
    if (sent.size() != 1) return nullptr;
    AnswerBuild(HopsOf(routers), *sent[0].msg, std::vector<uint8_t>(routers.size(), 0));
    if (!t->HandleTunnelBuildResponse(sent[0].msg->GetPayload(), sent[0].msg->GetPayloadLength())) return nullptr;
    t->SetTunnelPool(pool);
    pool->OnTunnelCreated(t);
    return t;
  }
  std::shared_ptr<InboundTunnel> BuiltInbound(const std::vector<HopRouter>& routers, uint8_t farEnd) {
    return Built<InboundTunnel>(std::make_shared<TunnelConfig>(PeersOf(routers), farEnd), routers);
  }
  std::shared_ptr<OutboundTunnel> BuiltOutbound(const std::vector<HopRouter>& routers, uint8_t farEnd,
                                                const std::shared_ptr<InboundTunnel>& reply) {
    return Built<OutboundTunnel>(std::make_shared<TunnelConfig>(PeersOf(routers), reply->GetNextTunnelID(),
                                                                reply->GetNextIdentHash(), farEnd),
                                 routers);
  }

  TunnelTraffic traffic;
  std::shared_ptr<const RouterInfo> own;
  std::map<IdentHash, HopRouter> db;
  std::vector<HopRouter> selectable;
  size_t nextSelectable = 0;
  std::shared_ptr<TunnelPool> pool = std::make_shared<TunnelPool>(2, 2, 2, 2, 0, 0, false);
};

constexpr uint8_t kN4 = RouterInfo::eNTCP2V4, kN6 = RouterInfo::eNTCP2V6, kS4 = RouterInfo::eSSU2V4,
                  kS6 = RouterInfo::eSSU2V6;

TEST_F(TunnelPoolFarEnd, PathFarEndIsTheLastHopsReachableInboundAndSupportedOutbound) {
  struct Case {
    const char* name;
    uint8_t supported, reachable;
  } cases[] = {{"NTCP2 both families, reachable over IPv6", kN4 | kN6, kN6},
               {"SSU2 and NTCP2 over IPv4, reachable by SSU2", kN4 | kS4, kS4},
               {"all four, reachable by none", kN4 | kN6 | kS4 | kS6, 0},
               {"only SSU2 over IPv6", kS6, kS6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = NewHopRouter(kN4 | kS4, kN4 | kS4);  // the hop next to us: never the far end
    auto last = NewHopRouter(c.supported, c.reachable);
    selectable = {first, last};
    for (const bool inbound : {true, false}) {
      nextSelectable = 0;
      Path path;
      ASSERT_TRUE(pool->SelectPeers(path, inbound));
      ASSERT_EQ(path.peers.size(), 2u);
      EXPECT_EQ(path.peers[1]->GetIdentHash(), last.Hash());
      EXPECT_EQ(int(path.farEndTransports), int(inbound ? c.reachable : c.supported)) << (inbound ? "in" : "out");
    }
    // explicit peers: the last one named gives the far end the same way
    TunnelPool explicitPool(2, 2, 1, 1, 0, 0, false);
    db[first.Hash()] = first;
    db[last.Hash()] = last;
    explicitPool.SetExplicitPeers({first.Hash(), last.Hash()});
    Path in, out;
    ASSERT_TRUE(explicitPool.SelectPeers(in, true));
    ASSERT_TRUE(explicitPool.SelectPeers(out, false));
    EXPECT_EQ(int(in.farEndTransports), int(c.reachable));
    EXPECT_EQ(int(out.farEndTransports), int(c.supported));
  }
}

TEST_F(TunnelPoolFarEnd, TransportMaskChoosesAmongThePoolsTunnels) {
  auto v4 = BuiltInbound(AddRouters(2), kN4);
  auto ssu = BuiltInbound(AddRouters(2), kS4 | kS6);
  auto v6 = BuiltInbound(AddRouters(2), kN6);
  ASSERT_TRUE(v4 && ssu && v6);
  struct Case {
    const char* name;
    uint8_t mask;
    std::set<std::shared_ptr<InboundTunnel>> want;
  } cases[] = {{"any", 255, {v4, ssu, v6}},
               {"NTCP2 over IPv4", kN4, {v4}},
               {"NTCP2 over IPv4 or SSU2 over IPv6", kN4 | kS6, {v4, ssu}},
               {"SSU2 over IPv4", kS4, {ssu}},
               {"mesh only: none fits", RouterInfo::eNTCP2V6Mesh, {}},
               {"no transport at all", 0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::shared_ptr<InboundTunnel>> seen;
    for (int i = 0; i < 60; i++) {
      auto t = pool->GetNextInboundTunnel(nullptr, c.mask);
      if (t) seen.insert(t);
    }
    // only fitting tunnels; with three in the set the walk stops at the first or the second
    // fitting one
    for (const auto& t : seen) EXPECT_EQ(c.want.count(t), 1u) << "far end " << int(t->GetFarEndTransports());
    EXPECT_EQ(seen.size(), std::min<size_t>(c.want.size(), 2));
    // the one fitting tunnel excluded: no other fits, and the excluded one is given back
    if (c.want.size() == 1) {
      auto only = *c.want.begin();
      EXPECT_EQ(pool->GetNextInboundTunnel(only, c.mask), only);
    }
  }
  // A slow tunnel fitting the mask sends the choice to the fallback walk, which takes any
  // established tunnel whatever its far end.
  v6->SetLatency(5000000);
  std::set<std::shared_ptr<InboundTunnel>> seen;
  for (int i = 0; i < 60; i++) seen.insert(pool->GetNextInboundTunnel(nullptr, kN6));
  EXPECT_EQ(seen.count(nullptr), 0u);
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(TunnelPoolFarEnd, NewOutboundTunnelRepliesThroughAnInboundTunnelItsEndpointCanReach) {
  struct Case {
    const char* name;
    uint8_t endpointSupports;
    bool wantSSU;  // which of the two inbound tunnels receives the reply
  } cases[] = {{"endpoint speaks only SSU2 over IPv6", kS6, true}, {"endpoint speaks only NTCP2 over IPv4", kN4, false}};
  auto ntcp = BuiltInbound(AddRouters(2), kN4);
  auto ssu = BuiltInbound(AddRouters(2), kS6);
  ASSERT_TRUE(ntcp && ssu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = std::vector<HopRouter>{NewHopRouter(kN4 | kS6, kN4 | kS6), NewHopRouter(c.endpointSupports)};
    selectable = path;
    for (int round = 0; round < 8; round++) {  // a random pick would miss the mask now and then
      nextSelectable = 0;
      const size_t pending = i2p::tunnel::tunnels.CountPendingOutboundTunnels();
      pool->CreateOutboundTunnel(i2p::util::NowSeconds());
      ASSERT_EQ(i2p::tunnel::tunnels.CountPendingOutboundTunnels(), pending + 1);
      auto sent = traffic.TakeSent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].to, path[0].Hash());
      std::vector<OpenedRequest> opened;
      AnswerBuild(HopsOf(path), *sent[0].msg, {0, 0}, &opened);
      ASSERT_EQ(opened.size(), 2u);
      ASSERT_TRUE(opened[1].ok);
      // the endpoint's record names the reply tunnel's gateway and tunnel id
      const auto& reply = c.wantSSU ? ssu : ntcp;
      const uint8_t* text = opened[1].text.data();
      EXPECT_EQ(IdentHash(text + i2p::tunnel::SHORT_REQUEST_RECORD_NEXT_IDENT_OFFSET), reply->GetNextIdentHash());
      EXPECT_EQ(i2p::util::BufBE32(text + i2p::tunnel::SHORT_REQUEST_RECORD_NEXT_TUNNEL_OFFSET),
                reply->GetNextTunnelID());
    }
  }
}

// A tunnel near its end asks its pool for a replacement through the same routers; a router
// whose record reports congestion (medium counts) stops that, and the pool then builds the
// missing tunnel through newly selected routers once the old one has gone.
TEST_F(TunnelPoolFarEnd, ReplacementKeepsItsHopsOnlyWhileNoneIsCongested) {
  struct Case {
    const char* name;
    int congestion[2];   // per hop, RouterInfo::Congestion
    bool inDatabase[2];  // the hop's record is known
    bool recreated;
  } cases[] = {
      {"no congestion", {0, 0}, {true, true}, true},
      {"medium congestion at the second hop", {0, RouterInfo::eMediumCongestion}, {true, true}, false},
      {"high congestion at the first hop", {RouterInfo::eHighCongestion, 0}, {true, true}, false},
      {"rejecting every tunnel", {RouterInfo::eRejectAll, 0}, {true, true}, false},
      {"a hop without a record passes", {0, 0}, {true, false}, true},
      {"a congested router whose record is gone passes", {RouterInfo::eRejectAll, 0}, {false, true}, true},
  };
  auto replyRouters = AddRouters(2);
  for (const auto& c : cases) {
    for (const bool inbound : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (inbound ? ", inbound" : ", outbound"));
      pool->DetachTunnels();
      auto reply = BuiltInbound(replyRouters, kN4);
      ASSERT_TRUE(reply);
      auto routers = AddRouters(2);
      std::shared_ptr<i2p::tunnel::Tunnel> old;
      if (inbound)
        old = BuiltInbound(routers, kN4);
      else
        old = BuiltOutbound(routers, kN4, reply);
      ASSERT_TRUE(old);
      for (int h = 0; h < 2; h++) {
        routers[size_t(h)].info->SetCongestionLevel(c.congestion[h]);
        if (!c.inDatabase[h]) db.erase(routers[size_t(h)].Hash());
      }
      const size_t pendingIn = i2p::tunnel::tunnels.CountPendingInboundTunnels();
      const size_t pendingOut = i2p::tunnel::tunnels.CountPendingOutboundTunnels();
      // what Recreate of the tunnel asks of its pool near the end of its life
      if (inbound)
        pool->RecreateInboundTunnel(std::static_pointer_cast<InboundTunnel>(old));
      else
        pool->RecreateOutboundTunnel(std::static_pointer_cast<OutboundTunnel>(old));
      auto sent = traffic.TakeSent();
      EXPECT_EQ(i2p::tunnel::tunnels.CountPendingInboundTunnels(), pendingIn + (inbound && c.recreated ? 1 : 0));
      EXPECT_EQ(i2p::tunnel::tunnels.CountPendingOutboundTunnels(), pendingOut + (!inbound && c.recreated ? 1 : 0));
      if (c.recreated) {
        ASSERT_EQ(sent.size(), 1u);
        // the same routers in the same order: each finds its own record
        EXPECT_EQ(sent[0].to, routers[0].Hash());
        std::vector<OpenedRequest> opened;
        AnswerBuild(HopsOf(routers), *sent[0].msg, {0, 0}, &opened);
        ASSERT_EQ(opened.size(), 2u);
        EXPECT_TRUE(opened[0].ok && opened[1].ok);
        continue;
      }
      EXPECT_TRUE(sent.empty());
      // once the old tunnel has gone, the pool's next pass builds through other routers
      if (inbound)
        pool->OnTunnelExpired(std::static_pointer_cast<InboundTunnel>(old));
      else
        pool->OnTunnelExpired(std::static_pointer_cast<OutboundTunnel>(old));
      auto fresh = AddRouters(2);
      selectable = fresh;
      nextSelectable = 0;
      pool->Reconfigure(2, 2, inbound ? 2 : 1, 1);  // one missing tunnel, of that direction
      pool->CreateMissingTunnels(i2p::util::NowSeconds());
      sent = traffic.TakeSent();
      ASSERT_FALSE(sent.empty());
      const auto& to = inbound ? sent.back().to : sent.front().to;
      EXPECT_NE(to, routers[0].Hash());
      EXPECT_NE(to, routers[1].Hash());
    }
  }
}

}  // namespace
