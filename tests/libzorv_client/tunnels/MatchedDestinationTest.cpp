// The matched tunnel destination: its outbound tunnels end at one of the remote destination's
// inbound gateways and are one hop longer than configured, against a network database double
// that knows the hops and (or not) the gateways, and a remote lease set handed to the
// destination as a database store.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientContext.h"
#include "destination/DestinationTestUtil.h"
#include "i2np/I2NPProtocol.h"
#include "transport/TransportsTestUtil.h"
#include "tunnel/StandInTunnels.h"
#include "tunnel/TunnelPool.h"
#include "tunnels/MatchedDestination.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::MatchedTunnelDestination;
using i2p::data::IdentHash;
using i2p::data::RouterInfo;
using RouterPtr = std::shared_ptr<const RouterInfo>;

constexpr int kHops = 2;

class MatchedDestinationTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; i++) hops.push_back(NewRouter());
    for (int i = 0; i < 3; i++) gateways.push_back(NewRouter());
    // pools with the configured lengths: the selection is what is tested
    auto env = i2p::client::GetDestinationEnvironment();
    env.createPool = [this](int inHops, int outHops, int inNum, int outNum, int, int, bool hb) {
      auto pool = std::make_shared<i2p::tunnel::TunnelPool>(inHops, outHops, inNum, outNum, 0, 0, hb);
      pools.push_back(pool);
      return pool;
    };
    env.findRouter = [this](const IdentHash& h) { return Find(h); };
    i2p::client::SetDestinationEnvironment(env);

    i2p::tunnel::TunnelsEnvironment tenv;
    tenv.findRouter = [this](const IdentHash& h) { return Find(h); };
    auto next = [this](RouterPtr, bool, bool) -> RouterPtr { return hops[nextHop++ % hops.size()]; };
    tenv.randomRouter = [next](RouterPtr p, bool r, bool e, bool, i2p::data::RouterHashClassifier*) { return next(p, r, e); };
    tenv.highBandwidthRandomRouter = [next](RouterPtr p, bool r, bool e, i2p::data::RouterHashClassifier*) {
      return next(p, r, e);
    };
    tenv.isBadProfile = [](const IdentHash&) { return false; };
    tenv.numPeers = [] { return 0; };
    tenv.routesRestricted = [] { return false; };
    tenv.tooManyPeersInSubnet = [](RouterPtr) { return false; };
    tenv.isProxyOrStan = [] { return false; };
    i2p::tunnel::tunnels.SetEnvironment(tenv);

    params.Insert(i2p::client::I2CP_PARAM_INBOUND_TUNNEL_LENGTH, "2");
    params.Insert(i2p::client::I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH, "2");
  }
  void TearDown() override {
    for (auto& m : matched) m->Stop();
    matched.clear();
    if (remote) net.Stop(remote);
    i2p::tunnel::tunnels.SetEnvironment({});
  }

  RouterPtr NewRouter() {
    auto r = std::make_shared<zorv_test::TestRouterInfo>(zorv_test::NewRouterIdentity(),
                                                         RouterInfo::eNTCP2V4 | RouterInfo::eSSU2V4);
    std::lock_guard<std::mutex> l(dbMutex);
    db[r->GetIdentHash()] = r;
    return r;
  }
  RouterPtr Find(const IdentHash& h) {
    std::lock_guard<std::mutex> l(dbMutex);
    if (!gatewaysKnown)
      for (auto& g : gateways)
        if (g->GetIdentHash() == h) return nullptr;
    auto it = db.find(h);
    return it == db.end() ? nullptr : it->second;
  }
  bool IsGateway(const IdentHash& h) const {
    for (auto& g : gateways)
      if (g->GetIdentHash() == h) return true;
    return false;
  }

  // The remote destination on the test's loop, with one inbound tunnel at each gateway; its
  // lease set is built once they are there.
  std::shared_ptr<const i2p::data::LocalLeaseSet> StartRemote() {
    remote = desttest::MakeDestination(net, desttest::NewDestinationKeys(), true);
    remote->Start();
    for (auto& g : gateways) {
      auto in = std::make_shared<zorv_test::StandInInbound>(g->GetIdentHash(), net.nextTunnelID++);
      remote->GetTunnelPool()->OnTunnelCreated(std::static_pointer_cast<i2p::tunnel::InboundTunnel>(in));
    }
    remote->GetTunnelPool()->OnTunnelCreated(
        std::make_shared<zorv_test::StandInOutbound>([](const uint8_t*, uint32_t, std::shared_ptr<i2p::I2NPMessage>) {}));
    EXPECT_TRUE(net.RunUntil([&] {
      auto ls = remote->GetCurrentLeaseSet();
      return ls && ls->GetStoreType() != 0;
    }));
    return remote->GetCurrentLeaseSet();
  }

  std::shared_ptr<MatchedTunnelDestination> StartMatched(const std::string& remoteName) {
    auto m = std::make_shared<MatchedTunnelDestination>(desttest::NewDestinationKeys(), remoteName, &params);
    m->Start();
    matched.push_back(m);
    return m;
  }

  // The lease set reaches the destination as a database store, on its own thread.
  void Deliver(MatchedTunnelDestination& m, const i2p::data::LocalLeaseSet& ls, const IdentHash& key) {
    auto msg = i2p::CreateLeaseSetDatabaseStoreMsg(key, ls.GetStoreType(), ls.GetBuffer(), ls.GetBufferLen());
    std::promise<void> done;
    boost::asio::post(m.GetService(), [&] {
      m.HandleI2NPMessage(msg->GetBuffer(), msg->GetLength());
      done.set_value();
    });
    done.get_future().wait();
  }

  static bool WaitFor(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  desttest::Net net;
  desttest::ScopedDataDir dir;
  i2p::util::Mapping params;
  std::mutex dbMutex;
  std::map<IdentHash, RouterPtr> db;
  std::vector<RouterPtr> hops, gateways;
  bool gatewaysKnown = true;
  std::atomic<size_t> nextHop{0};
  std::vector<std::shared_ptr<i2p::tunnel::TunnelPool>> pools;
  std::shared_ptr<i2p::client::ClientDestination> remote;
  std::vector<std::shared_ptr<MatchedTunnelDestination>> matched;
};

TEST_F(MatchedDestinationTest, OutboundTunnelsEndAtARemoteGatewayOnceItsLeaseSetIsKnown) {
  auto ls = StartRemote();
  ASSERT_TRUE(ls);
  const std::string name = remote->GetIdentHash().ToBase32() + ".b32.i2p";
  std::shared_ptr<MatchedTunnelDestination> m;
  {
    LogCapture before("debug");
    m = StartMatched(name);
    ASSERT_TRUE(m->GetTunnelPool()->HasCustomPeerSelector());
    // before the lease set is there: ordinary hops, and nothing said about gateways
    for (bool inbound : {false, true}) {
      i2p::tunnel::Path path;
      ASSERT_TRUE(m->GetTunnelPool()->SelectPeers(path, inbound));
      ASSERT_EQ(path.peers.size(), size_t(kHops));
      for (auto& p : path.peers) EXPECT_FALSE(IsGateway(p->GetIdentHash()));
    }
    EXPECT_EQ(before.Count("IBGW"), 0);
  }
  auto pool = m->GetTunnelPool();
  LogCapture log("debug");
  // the lookups keep going until the lease set arrives
  Deliver(*m, *ls, remote->GetIdentHash());
  ASSERT_TRUE(WaitFor([&] { return m->GetRemoteLeaseSet() != nullptr; }));
  EXPECT_TRUE(log.WaitFor("Destination: Resolved remote lease set for " + name));

  std::set<IdentHash> ends;
  for (int i = 0; i < 30; i++) {
    i2p::tunnel::Path out;
    ASSERT_TRUE(pool->SelectPeers(out, false));
    ASSERT_EQ(out.peers.size(), size_t(kHops + 1));
    for (int k = 0; k < kHops; k++) EXPECT_FALSE(IsGateway(out.peers[k]->GetIdentHash()));
    const auto end = out.peers.back()->GetIdentHash();
    EXPECT_TRUE(IsGateway(end));
    ends.insert(end);
    i2p::tunnel::Path in;
    ASSERT_TRUE(pool->SelectPeers(in, true));
    ASSERT_EQ(in.peers.size(), size_t(kHops));
    for (auto& p : in.peers) EXPECT_FALSE(IsGateway(p->GetIdentHash()));
  }
  EXPECT_EQ(ends.size(), gateways.size());  // picked at random among all of them
  EXPECT_TRUE(log.WaitFor("Destination: Found OBEP matching IBGW"));
  EXPECT_EQ(log.Count("Could not find proper IBGW"), 0);
}

TEST_F(MatchedDestinationTest, GatewaysUnknownToTheDatabaseLeaveOrdinaryHopsWithOneWarningPerBuild) {
  auto ls = StartRemote();
  ASSERT_TRUE(ls);
  gatewaysKnown = false;
  auto m = StartMatched(remote->GetIdentHash().ToBase32() + ".b32.i2p");
  Deliver(*m, *ls, remote->GetIdentHash());
  ASSERT_TRUE(WaitFor([&] { return m->GetRemoteLeaseSet() != nullptr; }));
  LogCapture log("warn");
  constexpr int kBuilds = 3;
  for (int i = 0; i < kBuilds; i++) {
    i2p::tunnel::Path out;
    ASSERT_TRUE(m->GetTunnelPool()->SelectPeers(out, false));
    EXPECT_EQ(out.peers.size(), size_t(kHops));
  }
  EXPECT_TRUE(log.WaitFor("Destination: Could not find proper IBGW for matched outbound tunnel"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.Count("Could not find proper IBGW"), kBuilds);
}

TEST_F(MatchedDestinationTest, ARemoteThatDoesNotResolveIsReportedOnceAndNotRetried) {
  // a host name (not kept yet), a b33 address (only ident hashes qualify) and plain junk
  const std::string b33 =
      i2p::data::BlindedPublicKey(desttest::NewDestinationKeys().GetPublic()).ToB33() + ".b32.i2p";
  for (const std::string& name : {std::string("nosuch.i2p"), b33, std::string("junk")}) {
    SCOPED_TRACE(name);
    LogCapture log("warn");
    auto m = StartMatched(name);
    EXPECT_TRUE(log.WaitFor("Destination: Failed to resolve " + name));
    // several retry intervals (scaled) pass without another attempt
    std::this_thread::sleep_for(std::chrono::milliseconds(
        5 * i2p::client::MATCHED_DESTINATION_RESOLVE_INTERVAL / desttest::kTimerScale));
    EXPECT_EQ(log.Count("Destination: Failed to resolve"), 1);
    i2p::tunnel::Path out;
    ASSERT_TRUE(m->GetTunnelPool()->SelectPeers(out, false));
    EXPECT_EQ(out.peers.size(), size_t(kHops));
  }
}

TEST_F(MatchedDestinationTest, AnExpiredRemoteLeaseSetStartsANewLookupAtTheNextBuild) {
  garlictest::ScopedClock clock;
  auto ls = StartRemote();
  ASSERT_TRUE(ls);
  auto m = StartMatched(remote->GetIdentHash().ToBase32() + ".b32.i2p");
  Deliver(*m, *ls, remote->GetIdentHash());
  ASSERT_TRUE(WaitFor([&] { return m->GetRemoteLeaseSet() != nullptr; }));
  {
    i2p::tunnel::Path out;
    ASSERT_TRUE(m->GetTunnelPool()->SelectPeers(out, false));
    EXPECT_EQ(out.peers.size(), size_t(kHops + 1));
  }
  clock.AdvanceSeconds(30 * 60);  // every lease and the lease set itself are over
  LogCapture log("debug");
  i2p::tunnel::Path out;
  ASSERT_TRUE(m->GetTunnelPool()->SelectPeers(out, false));
  EXPECT_EQ(out.peers.size(), size_t(kHops));
  for (auto& p : out.peers) EXPECT_FALSE(IsGateway(p->GetIdentHash()));
  // the destination was asked again (it drops the expired copy it held), and no gateway of the
  // expired set was looked for
  EXPECT_TRUE(log.WaitFor("Destination: Remote LeaseSet expired"));
  EXPECT_EQ(log.Count("IBGW"), 0);
}

TEST_F(MatchedDestinationTest, APoolThatOutlivesTheDestinationNoLongerCallsItsSelector) {
  auto m = StartMatched("nosuch.i2p");
  auto pool = m->GetTunnelPool();
  ASSERT_TRUE(pool->HasCustomPeerSelector());
  m->Stop();
  EXPECT_TRUE(pool->HasCustomPeerSelector());  // a stop leaves it: the stopped pool builds nothing
  matched.clear();
  m.reset();
  EXPECT_FALSE(pool->HasCustomPeerSelector());
  // a build after that selects the ordinary way instead of calling into the destroyed object
  i2p::tunnel::Path out;
  ASSERT_TRUE(pool->SelectPeers(out, false));
  EXPECT_EQ(out.peers.size(), size_t(kHops));
}

TEST_F(MatchedDestinationTest, TheManagerRegistersAndStartsIt) {
  i2p::client::ClientServices services;
  const auto keys = desttest::NewDestinationKeys();
  auto d = services.CreateNewMatchedTunnelDestination(keys, "nosuch.i2p", &params);
  auto m = std::dynamic_pointer_cast<MatchedTunnelDestination>(d);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsRunning());
  EXPECT_EQ(services.FindLocalDestination(keys.GetPublic()->GetIdentHash()), d);
  EXPECT_EQ(m->GetRemoteName(), "nosuch.i2p");

  // keys that are registered already: the new destination is handed back, but neither
  // registered nor started
  auto twin = std::dynamic_pointer_cast<MatchedTunnelDestination>(
      services.CreateNewMatchedTunnelDestination(keys, "other.i2p", &params));
  ASSERT_TRUE(twin);
  EXPECT_NE(twin, m);
  EXPECT_FALSE(twin->IsRunning());
  EXPECT_EQ(services.FindLocalDestination(keys.GetPublic()->GetIdentHash()), d);
  services.DeleteLocalDestination(twin);  // not the registered one: it stays
  EXPECT_EQ(services.FindLocalDestination(keys.GetPublic()->GetIdentHash()), d);
  EXPECT_TRUE(m->IsRunning());

  services.Stop();
  EXPECT_FALSE(m->IsRunning());
}

}  // namespace
