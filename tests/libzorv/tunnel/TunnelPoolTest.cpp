// Tunnel pools: the configuration's limits, the tunnel sets and the choice of a tunnel, the
// tests of tunnel pairs with their latencies and failures, the creation of missing tunnels
// and the choice of hops (explicit peers, variance, connected first hops, trusted routers).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "transport/TransportsTestUtil.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "tunnel/TunnelTestUtil.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace {

using i2p::I2NPMessage;
using i2p::data::RouterInfo;
using i2p::tunnel::InboundTunnel;
using i2p::tunnel::OutboundTunnel;
using i2p::tunnel::Path;
using i2p::tunnel::TunnelConfig;
using i2p::tunnel::TunnelPool;
using IdentHash = i2p::data::IdentHash;
using zorv_test::NewRouterIdentity;
using zorv_test::TestRouterInfo;

constexpr int kHops = 3;

// Tunnels of a pool's sets: the hop count and creation time of a built tunnel, state and
// latency as the test sets them.
class FakeInbound : public InboundTunnel {
 public:
  FakeInbound(uint8_t gw, uint32_t created, int latency = -1, int hops = kHops)
      : InboundTunnel(Gateway(gw).data(), 1000 + gw, created), m_Hops(hops) {
    SetState(i2p::tunnel::eTunnelStateEstablished);
    SetLatency(latency);
  }
  int GetNumHops() const override { return m_Hops; }
  static IdentHash Gateway(uint8_t b) {
    IdentHash h;
    std::memset(h.data(), b, 32);
    return h;
  }

 private:
  int m_Hops;
};

class FakeOutbound : public OutboundTunnel {
 public:
  FakeOutbound(std::shared_ptr<const i2p::data::IdentityEx> endpoint, uint32_t created, int latency = -1,
               int hops = kHops)
      : OutboundTunnel(std::make_shared<TunnelConfig>(TunnelConfig::Peers{std::move(endpoint)}, 1,
                                                      FakeInbound::Gateway(0xEE))),
        m_Hops(hops) {
    SetCreationTime(created);
    SetState(i2p::tunnel::eTunnelStateEstablished);
    SetLatency(latency);
  }
  int GetNumHops() const override { return m_Hops; }
  void SendTunnelDataMsgTo(const uint8_t* gw, uint32_t tunnel, std::shared_ptr<I2NPMessage> msg) override {
    sent.push_back({IdentHash(gw), tunnel, std::move(msg)});
  }
  struct Sent {
    IdentHash gw;
    uint32_t tunnel;
    std::shared_ptr<I2NPMessage> msg;
  };
  std::vector<Sent> sent;

 private:
  int m_Hops;
};

const uint32_t kNow = 1700000000;

TEST(TunnelPoolConfig, ConstructionClampsHopsTunnelsAndVariance) {
  struct Case {
    int hops, variance, tunnels;
    int wantHops, wantVariance, wantTunnels;
  } cases[] = {
      {10, -12, 20, 8, -7, 16}, {3, 3, 5, 3, 1, 5}, {2, -2, 1, 2, -1, 1}, {1, -1, 1, 1, 0, 1},
      {0, -1, 1, 0, 0, 1},      {5, 2, 1, 5, 0, 1}, {2, 1, 16, 2, 1, 16}, {4, -3, 2, 4, -3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hops) + " hops, variance " + std::to_string(c.variance));
    TunnelPool in(c.hops, 2, c.tunnels, 2, c.variance, 0, false);
    EXPECT_EQ(in.GetNumInboundHops(), c.wantHops);
    EXPECT_EQ(in.GetInboundVariance(), c.wantVariance);
    EXPECT_EQ(in.GetNumInboundTunnels(), c.wantTunnels);
    TunnelPool out(2, c.hops, 2, c.tunnels, 0, c.variance, false);
    EXPECT_EQ(out.GetNumOutboundHops(), c.wantHops);
    EXPECT_EQ(out.GetOutboundVariance(), c.wantVariance);
    EXPECT_EQ(out.GetNumOutboundTunnels(), c.wantTunnels);
  }
}

TEST(TunnelPoolConfig, ReconfigureAndExplicitPeers) {
  struct Case {
    int inHops, outHops, inNum, outNum;
    bool ok;
    int wantInHops, wantInNum;
  } cases[] = {{3, 3, 0, 2, false, 3, 3},   {12, 2, 20, 2, true, 8, 20}, {-1, 2, 2, 2, false, 3, 3},
               {2, -1, 2, 2, false, 3, 3},  {0, 0, 1, 1, true, 0, 1},    {3, 3, 2, 0, false, 3, 3}};
  for (const auto& c : cases) {
    TunnelPool pool(3, 3, 3, 3, 0, 0, false);
    EXPECT_EQ(pool.Reconfigure(c.inHops, c.outHops, c.inNum, c.outNum), c.ok);
    EXPECT_EQ(pool.GetNumInboundHops(), c.wantInHops);
    EXPECT_EQ(pool.GetNumInboundTunnels(), c.wantInNum);
  }

  TunnelPool pool(3, 1, 4, 5, 0, 0, false);
  pool.SetExplicitPeers({});
  EXPECT_EQ(pool.GetNumInboundHops(), 3);
  EXPECT_EQ(pool.GetNumInboundTunnels(), 4);
  LogCapture log("info");
  pool.SetExplicitPeers({FakeInbound::Gateway(1), FakeInbound::Gateway(2)});
  EXPECT_EQ(pool.GetNumInboundHops(), 2);
  EXPECT_EQ(pool.GetNumOutboundHops(), 1);  // already short enough
  EXPECT_EQ(pool.GetNumInboundTunnels(), 1);
  EXPECT_EQ(pool.GetNumOutboundTunnels(), 1);
  EXPECT_EQ(log.Count("Tunnels: Inbound tunnel length has been adjusted to 2 for explicit peers"), 1);
  EXPECT_EQ(log.Count("Tunnels: Outbound tunnel length"), 0);
}

class TunnelPoolSelection : public testing::Test {
 protected:
  std::shared_ptr<FakeInbound> AddInbound(uint8_t gw, uint32_t created, int latency = -1) {
    auto t = std::make_shared<FakeInbound>(gw, created, latency);
    t->SetTunnelPool(pool);
    pool->OnTunnelCreated(t);
    return t;
  }
  std::shared_ptr<FakeOutbound> AddOutbound(std::shared_ptr<const i2p::data::IdentityEx> endpoint, uint32_t created,
                                            int latency = -1) {
    auto t = std::make_shared<FakeOutbound>(std::move(endpoint), created, latency);
    t->SetTunnelPool(pool);
    pool->OnTunnelCreated(t);
    return t;
  }
  std::shared_ptr<TunnelPool> pool = std::make_shared<TunnelPool>(kHops, kHops, 3, 3, 0, 0, false);
};

TEST_F(TunnelPoolSelection, PickFallsBackFromSlowAndOutOfRangeTunnels) {
  EXPECT_EQ(pool->GetNextInboundTunnel(), nullptr);
  // every tunnel slow (more than 250 ms per hop): the second walk still gives one
  std::set<std::shared_ptr<InboundTunnel>> all;
  for (uint8_t i = 1; i <= 3; i++) all.insert(AddInbound(i, kNow - i, 900000));
  std::set<std::shared_ptr<InboundTunnel>> seen;
  for (int i = 0; i < 40; i++) {
    auto t = pool->GetNextInboundTunnel();
    ASSERT_TRUE(all.count(t));
    seen.insert(t);
  }
  EXPECT_GT(seen.size(), 1u);  // the walk starts at a random place
  // one fast tunnel among slow ones is the only pick
  auto fast = AddInbound(9, kNow - 9, 100000);
  for (int i = 0; i < 20; i++) EXPECT_EQ(pool->GetNextInboundTunnel(), fast);
  // the excluded tunnel is given only when nothing else is established
  for (const auto& t : all) t->SetState(i2p::tunnel::eTunnelStatePending);
  EXPECT_EQ(pool->GetNextInboundTunnel(fast), fast);
  fast->SetState(i2p::tunnel::eTunnelStateExpiring);
  EXPECT_EQ(pool->GetNextInboundTunnel(fast), nullptr);

  // latency requirements: a tunnel outside the range is passed over while one fits
  auto p2 = std::make_shared<TunnelPool>(kHops, kHops, 3, 3, 0, 0, false);
  p2->SetLatencyRequirements(100, 200);
  auto slowish = std::make_shared<FakeInbound>(20, kNow, 50000);  // 50 ms: below the range
  auto fits = std::make_shared<FakeInbound>(21, kNow - 1, 150000);
  p2->OnTunnelCreated(slowish);
  p2->OnTunnelCreated(fits);
  for (int i = 0; i < 20; i++) EXPECT_EQ(p2->GetNextInboundTunnel(), fits);
}

TEST_F(TunnelPoolSelection, LeaseSetTunnelsHoldBackOneSlowTunnel) {
  struct Case {
    int fast;
    size_t want;
    bool slowIncluded;
  } cases[] = {{2, 3, true}, {4, 4, false}, {1, 2, true}};
  for (const auto& c : cases) {
    pool = std::make_shared<TunnelPool>(kHops, kHops, 3, 3, 0, 0, false);
    auto slow = AddInbound(1, kNow, 800000);  // newest: first in the set
    for (int i = 0; i < c.fast; i++) AddInbound(uint8_t(10 + i), kNow - 1 - i, 100000);
    auto v = pool->GetInboundTunnels(4);
    EXPECT_EQ(v.size(), c.want) << c.fast;
    EXPECT_EQ(std::find(v.begin(), v.end(), slow) != v.end(), c.slowIncluded) << c.fast;
    if (c.slowIncluded) {
      EXPECT_EQ(v.back(), slow);
    }
  }
}

TEST_F(TunnelPoolSelection, NewOutboundTunnelKeepsTheEndpointWhenItCan) {
  auto endpointA = NewRouterIdentity(), endpointB = NewRouterIdentity();
  auto old = AddOutbound(endpointA, kNow - 10);
  EXPECT_EQ(pool->GetNewOutboundTunnel(old), std::make_pair(std::shared_ptr<OutboundTunnel>(old), false));
  auto sameEnd = AddOutbound(endpointA, kNow - 5);
  auto other = AddOutbound(endpointB, kNow - 1);
  old->SetState(i2p::tunnel::eTunnelStateExpiring);
  EXPECT_EQ(pool->GetNewOutboundTunnel(old), std::make_pair(std::shared_ptr<OutboundTunnel>(sameEnd), false));
  sameEnd->SetState(i2p::tunnel::eTunnelStateFailed);
  EXPECT_EQ(pool->GetNewOutboundTunnel(old), std::make_pair(std::shared_ptr<OutboundTunnel>(other), true));
}

TEST_F(TunnelPoolSelection, LowestLatencyNeverGivesTheExcludedTunnel) {
  auto a = AddInbound(1, kNow, 10000), b = AddInbound(2, kNow - 1, 20000);
  AddInbound(3, kNow - 2);  // unknown latency
  EXPECT_EQ(pool->GetLowestLatencyInboundTunnel(nullptr), a);
  EXPECT_EQ(pool->GetLowestLatencyInboundTunnel(a), b);
  b->SetLatency(-1);
  EXPECT_EQ(pool->GetLowestLatencyInboundTunnel(a), nullptr);
  auto o = AddOutbound(NewRouterIdentity(), kNow, 5000);
  EXPECT_EQ(pool->GetLowestLatencyOutboundTunnel(nullptr), o);
  EXPECT_EQ(pool->GetLowestLatencyOutboundTunnel(o), nullptr);
}

TEST_F(TunnelPoolSelection, ExpiredAndDetachedTunnelsLeaveTheSets) {
  auto a = AddInbound(1, kNow), b = AddInbound(2, kNow - 1);
  auto o = AddOutbound(NewRouterIdentity(), kNow);
  pool->OnTunnelExpired(std::shared_ptr<InboundTunnel>(a));
  EXPECT_EQ(pool->CountInboundTunnels(), 1u);
  EXPECT_EQ(a->GetTunnelPool(), nullptr);
  pool->DetachTunnels();
  EXPECT_EQ(pool->CountInboundTunnels(), 0u);
  EXPECT_EQ(pool->CountOutboundTunnels(), 0u);
  EXPECT_EQ(b->GetTunnelPool(), nullptr);
  EXPECT_EQ(o->GetTunnelPool(), nullptr);
  pool->SetActive(false);
  pool->OnTunnelCreated(std::shared_ptr<InboundTunnel>(b));
  EXPECT_EQ(pool->CountInboundTunnels(), 0u);  // a stopped pool takes no new tunnels
}

// The copies a page lists: every tunnel of the set whatever its state, newest first, not
// only those a pick would give.
TEST_F(TunnelPoolSelection, CopiesHoldEveryStateNewestFirst) {
  auto older = AddInbound(1, kNow - 30), newest = AddInbound(2, kNow), middle = AddInbound(3, kNow - 10);
  older->SetState(i2p::tunnel::eTunnelStateFailed);
  middle->SetState(i2p::tunnel::eTunnelStateExpiring);
  newest->SetState(i2p::tunnel::eTunnelStatePending);
  EXPECT_EQ(pool->GetNextInboundTunnel(), nullptr);  // nothing to pick ...
  EXPECT_EQ(pool->CopyInboundTunnels(),
            (std::vector<std::shared_ptr<InboundTunnel>>{newest, middle, older}));  // ... all listed
  auto o1 = AddOutbound(NewRouterIdentity(), kNow - 5), o2 = AddOutbound(NewRouterIdentity(), kNow - 1);
  o2->SetState(i2p::tunnel::eTunnelStatePending);
  EXPECT_EQ(pool->CopyOutboundTunnels(), (std::vector<std::shared_ptr<OutboundTunnel>>{o2, o1}));
  pool->OnTunnelExpired(std::shared_ptr<InboundTunnel>(middle));
  EXPECT_EQ(pool->CopyInboundTunnels(), (std::vector<std::shared_ptr<InboundTunnel>>{newest, older}));
  pool->DetachTunnels();
  EXPECT_TRUE(pool->CopyInboundTunnels().empty());
  EXPECT_TRUE(pool->CopyOutboundTunnels().empty());
}

TEST_F(TunnelPoolSelection, ArrivingReplacementRetiresTheTunnelItReplaces) {
  auto old = AddInbound(5, kNow - 570);
  auto unrelated = AddInbound(6, kNow - 570);
  old->SetRecreated(true);  // asked for its replacement
  unrelated->SetRecreated(true);
  auto replacement = std::make_shared<FakeInbound>(5, kNow);  // same gateway
  replacement->SetRecreated(true);                           // built as a replacement
  pool->OnTunnelCreated(std::shared_ptr<InboundTunnel>(replacement));
  EXPECT_FALSE(replacement->IsRecreated());
  EXPECT_EQ(old->GetState(), i2p::tunnel::eTunnelStateExpiring);
  EXPECT_EQ(unrelated->GetState(), i2p::tunnel::eTunnelStateEstablished);
  EXPECT_EQ(pool->CountInboundTunnels(), 3u);
  for (int i = 0; i < 20; i++) EXPECT_NE(pool->GetNextInboundTunnel(), old);  // never the expiring one
}

// The owner of a pool: answers tunnel tests that reach it garlic-wrapped, as a local
// destination does, and counts lease-set updates.
class TestOwner : public i2p::garlic::GarlicDestination {
 public:
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType type, const uint8_t* payload, size_t len, uint32_t,
                              i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    if (type != i2p::eI2NPTunnelTest || len < 12 || !pool) return false;
    answered.push_back(pool->ProcessTunnelTest(i2p::util::BufBE32(payload), i2p::util::BufBE64(payload + 4)));
    return true;
  }
  void SetLeaseSetUpdated(bool) override { leaseSetUpdates++; }
  std::shared_ptr<TunnelPool> pool;
  std::vector<bool> answered;
  int leaseSetUpdates = 0;
};

class TunnelPoolTests : public TunnelPoolSelection {
 protected:
  void SetUp() override {
    owner->pool = pool;
    pool->SetLocalDestination(owner);
    monotonicUs = 5000000000ULL;
    i2p::util::SetMonotonicClockSource([] { return monotonicUs.load(); });
    i2p::tunnel::TunnelsEnvironment env;
    env.randomRouter = [](auto, bool, bool, bool, auto*) { return nullptr; };  // no hops for new tunnels
    env.randomPeer = [](bool, auto*) { return nullptr; };
    env.numPeers = [] { return 0; };
    env.routesRestricted = [] { return false; };
    env.ownRouterInfo = [] { return nullptr; };
    i2p::tunnel::tunnels.SetEnvironment(env);
  }
  void TearDown() override {
    i2p::util::SetMonotonicClockSource(nullptr);
    i2p::tunnel::tunnels.SetEnvironment({});
    pool->DetachTunnels();
    pool->SetLocalDestination(nullptr);  // the owner and its pool refer to each other
    owner->pool = nullptr;
  }
  // Hands every test message the outbound tunnels sent to the owner, as the inbound tunnel
  // would deliver it.
  void Answer(FakeOutbound& out) {
    for (auto& s : out.sent) owner->HandleGarlicMessage(i2p::CopyI2NPMessage(s.msg));
    out.sent.clear();
  }
  std::shared_ptr<TestOwner> owner = std::make_shared<TestOwner>();
  static inline std::atomic<uint64_t> monotonicUs{0};  // the injected steady clock, microseconds
};

TEST_F(TunnelPoolTests, AnsweredTestSplitsTheLatencyByHops) {
  auto in = AddInbound(7, kNow);
  auto out = AddOutbound(NewRouterIdentity(), kNow);
  pool->TestTunnels(kNow);
  ASSERT_EQ(pool->CountTests(), 1u);
  ASSERT_EQ(out->sent.size(), 1u);
  EXPECT_EQ(out->sent[0].gw, in->GetNextIdentHash());  // to the inbound tunnel's gateway
  EXPECT_EQ(out->sent[0].tunnel, in->GetNextTunnelID());
  EXPECT_EQ(out->sent[0].msg->GetTypeID(), i2p::eI2NPGarlic);
  in->SetState(i2p::tunnel::eTunnelStateTestFailed);
  monotonicUs += 1200000;  // 1.2 s there and back through 3 + 3 hops
  Answer(*out);
  ASSERT_EQ(owner->answered, std::vector<bool>{true});
  EXPECT_EQ(in->GetLatency(), 600000);
  EXPECT_EQ(out->GetLatency(), 600000);
  EXPECT_EQ(in->GetState(), i2p::tunnel::eTunnelStateEstablished);  // an answer repairs a failed test
  EXPECT_EQ(pool->CountTests(), 0u);

  // the next answer is averaged with the known latency
  pool->TestTunnels(kNow + 12);
  monotonicUs += 400000;
  Answer(*out);
  EXPECT_EQ(in->GetLatency(), (600000 + 200000) / 2);
  // an answer after the next pass finds no test
  pool->TestTunnels(kNow + 24);
  auto late = out->sent;
  pool->TestTunnels(kNow + 36);
  for (auto& s : late) owner->HandleGarlicMessage(i2p::CopyI2NPMessage(s.msg));
  EXPECT_EQ(owner->answered.back(), false);
  EXPECT_FALSE(pool->ProcessTunnelTest(12345, 0));
}

TEST_F(TunnelPoolTests, UnansweredTestsFailTunnelsAndRemoveThemWhenOthersRemain) {
  auto in = AddInbound(7, kNow);
  auto a = AddOutbound(NewRouterIdentity(), kNow);
  auto b = AddOutbound(NewRouterIdentity(), kNow - 1);
  b->SetState(i2p::tunnel::eTunnelStateExpiring);  // not tested, keeps its state
  LogCapture log("warn");
  pool->TestTunnels(kNow);  // tests a with the inbound tunnel
  ASSERT_EQ(a->sent.size(), 1u);
  pool->TestTunnels(kNow + 12);
  EXPECT_EQ(log.Count("Tunnels: Test of tunnel "), 1);
  EXPECT_EQ(a->GetState(), i2p::tunnel::eTunnelStateTestFailed);
  EXPECT_EQ(in->GetState(), i2p::tunnel::eTunnelStateTestFailed);
  EXPECT_TRUE(a->IsEstablished());  // a failed test still counts as established
  pool->TestTunnels(kNow + 24);
  EXPECT_EQ(a->GetState(), i2p::tunnel::eTunnelStateFailed);
  EXPECT_EQ(pool->CountOutboundTunnels(), 1u);  // a left, b remains
  // the inbound tunnel is alone: it stays as test failed and a replacement is asked for
  EXPECT_EQ(in->GetState(), i2p::tunnel::eTunnelStateTestFailed);
  EXPECT_EQ(pool->CountInboundTunnels(), 1u);
  EXPECT_GE(owner->leaseSetUpdates, 1);
  EXPECT_EQ(b->GetState(), i2p::tunnel::eTunnelStateExpiring);
}

// A transport drops a test message when its queue to the first hop lags (a tunnel busy with
// a stream): that counts as one unanswered test, and never takes the pool's last outbound
// tunnel away.
TEST_F(TunnelPoolTests, DroppedTestMessageCountsAsOneFailedTest) {
  using i2p::tunnel::TunnelState;
  struct Case {
    const char* name;
    TunnelState before;  // the tested tunnel's state when its test is dropped
    bool other;          // another outbound tunnel is in the pool
    TunnelState after;
    size_t outbound;  // outbound tunnels left in the pool
  };
  const Case cases[] = {
      {"established, alone", i2p::tunnel::eTunnelStateEstablished, false, i2p::tunnel::eTunnelStateTestFailed, 1},
      {"established, with another", i2p::tunnel::eTunnelStateEstablished, true, i2p::tunnel::eTunnelStateTestFailed,
       2},
      {"failed once, alone", i2p::tunnel::eTunnelStateTestFailed, false, i2p::tunnel::eTunnelStateTestFailed, 1},
      {"failed once, with another", i2p::tunnel::eTunnelStateTestFailed, true, i2p::tunnel::eTunnelStateFailed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool->DetachTunnels();
    AddInbound(7, kNow);
    auto a = AddOutbound(NewRouterIdentity(), kNow);
    std::shared_ptr<FakeOutbound> b;
    if (c.other) {
      b = AddOutbound(NewRouterIdentity(), kNow - 1);
      AddInbound(8, kNow);  // both outbound tunnels are tested; only a's test is dropped
    }
    pool->TestTunnels(kNow);
    ASSERT_EQ(a->sent.size(), 1u);
    ASSERT_EQ(pool->CountTests(), c.other ? 2u : 1u);
    a->SetState(c.before);
    a->sent[0].msg->Drop();
    EXPECT_EQ(a->GetState(), c.after);
    EXPECT_EQ(pool->CountTests(), c.other ? 1u : 0u);
    EXPECT_EQ(pool->CountOutboundTunnels(), c.outbound);
    // the pool still has a tunnel for a stream
    EXPECT_TRUE(pool->GetNextOutboundTunnel(nullptr, 255));
    if (b) {
      EXPECT_EQ(b->GetState(), i2p::tunnel::eTunnelStateEstablished);
    }
  }
}

TEST_F(TunnelPoolTests, MissingTunnelsAreAskedForThreeAtATime) {
  auto wide = std::make_shared<TunnelPool>(kHops, kHops, 1, 5, 0, 0, false);
  LogCapture log("debug");
  wide->CreateMissingTunnels(kNow);
  EXPECT_EQ(log.Count("Tunnels: Creating destination outbound tunnel..."), 3);
  EXPECT_EQ(log.Count("Tunnels: Creating destination inbound tunnel..."), 1);
  // at info: a router without peers says it at every pass of the manager, nothing to act on
  EXPECT_EQ(log.Count("/info - Tunnels: Can't create outbound tunnel, no peers available"), 3);

  // a zero-hop pool with its inbound tunnels established refreshes its lease set anyway
  auto zero = std::make_shared<TunnelPool>(0, 0, 1, 1, 0, 0, false);
  zero->SetLocalDestination(owner);
  auto t = std::make_shared<FakeInbound>(3, kNow, -1, 0);
  zero->OnTunnelCreated(std::shared_ptr<InboundTunnel>(t));
  auto o = std::make_shared<FakeOutbound>(NewRouterIdentity(), kNow, -1, 0);
  zero->OnTunnelCreated(std::shared_ptr<OutboundTunnel>(o));
  const int before = owner->leaseSetUpdates;
  zero->CreateMissingTunnels(kNow);
  EXPECT_EQ(owner->leaseSetUpdates, before + 1);
  zero->DetachTunnels();
  zero->SetLocalDestination(nullptr);

  // an idle owner's pool creates and tests nothing but still moves its next time
  auto idle = std::make_shared<TunnelPool>(kHops, kHops, 1, 1, 0, 0, false);
  auto idleOwner = std::make_shared<TestOwner>();
  idleOwner->SetIdle(true);
  idle->SetLocalDestination(idleOwner);
  idle->SetNextManageTime(kNow);
  LogCapture log2("debug");
  idle->ManageTunnels(kNow + 1);
  EXPECT_EQ(log2.Count("Tunnels: Creating destination"), 0);
  EXPECT_GE(idle->GetNextManageTime(), kNow + 11);
  EXPECT_LE(idle->GetNextManageTime(), kNow + 15);
  idle->ManageTunnels(kNow + 2);  // not due yet
  EXPECT_GE(idle->GetNextManageTime(), kNow + 11);
}

// Hop selection against a fake network database and transports.
class TunnelPoolHops : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; i++) {
      auto r = std::make_shared<TestRouterInfo>(NewRouterIdentity(), RouterInfo::eNTCP2V4 | RouterInfo::eSSU2V4);
      db[r->GetIdentHash()] = r;
      randomRouters.push_back(r);
    }
    connected = std::make_shared<TestRouterInfo>(NewRouterIdentity(), RouterInfo::eNTCP2V4);
    db[connected->GetIdentHash()] = connected;
    i2p::tunnel::TunnelsEnvironment env;
    env.ownRouterInfo = [this] { return own; };
    env.findRouter = [this](const IdentHash& h) -> std::shared_ptr<const RouterInfo> {
      auto it = db.find(h);
      return it == db.end() ? nullptr : it->second;
    };
    env.requestRouter = [this](const IdentHash& h) { requested.push_back(h); };
    env.randomRouter = [this](std::shared_ptr<const RouterInfo>, bool, bool, bool client,
                              i2p::data::RouterHashClassifier* c) -> std::shared_ptr<const RouterInfo> {
      randomCalls.push_back({client, c != nullptr});
      if (randomRouters.empty()) return nullptr;
      return randomRouters[next++ % randomRouters.size()];
    };
    env.isBadProfile = [](const IdentHash&) { return false; };
    env.numPeers = [this] { return numPeers; };
    env.randomPeer = [this](bool, i2p::data::RouterHashClassifier*) -> std::shared_ptr<const RouterInfo> {
      return connected;
    };
    env.routesRestricted = [] { return false; };
    env.isConnected = [this](const IdentHash& h) { return connectedSet.count(h) > 0; };
    env.tooManyPeersInSubnet = [](std::shared_ptr<const RouterInfo>) { return false; };
    env.isProxyOrStan = [] { return false; };
    i2p::tunnel::tunnels.SetEnvironment(env);
  }
  void TearDown() override { i2p::tunnel::tunnels.SetEnvironment({}); }

  struct Call {
    bool client, classifier;
  };
  std::shared_ptr<const RouterInfo> own;
  std::map<IdentHash, std::shared_ptr<const RouterInfo>> db;
  std::vector<std::shared_ptr<const RouterInfo>> randomRouters;
  std::shared_ptr<TestRouterInfo> connected;
  std::set<IdentHash> connectedSet;
  std::vector<IdentHash> requested;
  std::vector<Call> randomCalls;
  size_t next = 0;
  int numPeers = 0;
};

TEST_F(TunnelPoolHops, ExplicitPeersInListOrderAndUnknownOnesLookedUp) {
  TunnelPool pool(2, 2, 1, 1, 0, 0, false);
  std::vector<IdentHash> explicitPeers;
  for (int i = 0; i < 3; i++) explicitPeers.push_back(randomRouters[i]->GetIdentHash());
  pool.SetExplicitPeers(explicitPeers);
  Path path;
  ASSERT_TRUE(pool.SelectPeers(path, true));
  ASSERT_EQ(path.peers.size(), 2u);
  EXPECT_EQ(path.peers[0]->GetIdentHash(), explicitPeers[0]);
  EXPECT_EQ(path.peers[1]->GetIdentHash(), explicitPeers[1]);
  EXPECT_EQ(path.farEndTransports, randomRouters[1]->GetReachableTransports());
  EXPECT_TRUE(randomCalls.empty());

  const IdentHash unknown = FakeInbound::Gateway(0x77);
  pool.SetExplicitPeers({explicitPeers[0], unknown});
  LogCapture log("info");
  Path p2;
  EXPECT_FALSE(pool.SelectPeers(p2, false));
  EXPECT_EQ(requested, std::vector<IdentHash>{unknown});
  EXPECT_EQ(log.Count("Tunnels: Can't find router for " + unknown.ToBase64()), 1);
}

TEST_F(TunnelPoolHops, VarianceGivesPathsInItsRange) {
  struct Case {
    int hops, variance;
    std::set<size_t> lengths;
  } cases[] = {{2, 1, {2, 3}}, {2, -2, {1, 2}}, {1, -1, {1}}};
  for (const auto& c : cases) {
    TunnelPool pool(c.hops, c.hops, 1, 1, c.variance, c.variance, false);
    std::set<size_t> seen;
    for (int i = 0; i < 60; i++) {
      Path path;
      ASSERT_TRUE(pool.SelectPeers(path, i % 2));
      seen.insert(path.peers.size());
    }
    EXPECT_EQ(seen, c.lengths) << c.hops << " " << c.variance;
  }
}

TEST_F(TunnelPoolHops, ConnectedFirstHopsDependOnThePeerCount) {
  struct Case {
    int peers;
    bool inboundConnected, outboundConnected;
  } cases[] = {{0, false, false}, {30, true, false}, {120, true, true}};
  TunnelPool pool(2, 2, 1, 1, 0, 0, false);
  for (const auto& c : cases) {
    numPeers = c.peers;
    Path in, out;
    ASSERT_TRUE(pool.SelectPeers(in, true));
    ASSERT_TRUE(pool.SelectPeers(out, false));
    EXPECT_EQ(in.peers[0]->GetIdentHash() == connected->GetIdentHash(), c.inboundConnected) << c.peers;
    EXPECT_EQ(out.peers[0]->GetIdentHash() == connected->GetIdentHash(), c.outboundConnected) << c.peers;
    ASSERT_EQ(in.peers.size(), 2u);
  }
  // a one-hop inbound path refuses a connected peer not reachable over IPv4
  connected = std::make_shared<TestRouterInfo>(NewRouterIdentity(), RouterInfo::eNTCP2V4,
                                               RouterInfo::eReachable | RouterInfo::eUnreachable);
  TunnelPool one(1, 1, 1, 1, 0, 0, false);
  numPeers = 30;
  Path path;
  ASSERT_TRUE(one.SelectPeers(path, true));
  ASSERT_EQ(path.peers.size(), 1u);
  EXPECT_NE(path.peers[0]->GetIdentHash(), connected->GetIdentHash());
}

TEST_F(TunnelPoolHops, ClientPoolsClassifyTheirHopsTheExploratoryPoolDoesNot) {
  auto pool = std::make_shared<TunnelPool>(2, 2, 1, 1, 0, 0, false);
  Path path;
  ASSERT_TRUE(pool->SelectPeers(path, false));
  ASSERT_EQ(randomCalls.size(), 2u);
  for (const auto& c : randomCalls) EXPECT_TRUE(c.client && c.classifier);
  randomCalls.clear();
  auto saved = i2p::tunnel::tunnels.GetExploratoryPool();
  i2p::tunnel::tunnels.SetExploratoryPool(pool);
  Path p2;
  ASSERT_TRUE(pool->SelectPeers(p2, true));
  i2p::tunnel::tunnels.SetExploratoryPool(saved);
  ASSERT_EQ(randomCalls.size(), 2u);
  for (const auto& c : randomCalls) EXPECT_FALSE(c.client || c.classifier);
  // nothing in the database: the client tries again without a classifier, then gives up
  randomRouters.clear();
  randomCalls.clear();
  LogCapture log("info");
  Path p3;
  EXPECT_FALSE(pool->SelectPeers(p3, false));
  // failing again at once (the next pass of the pools) writes no second line of that kind
  Path p4;
  EXPECT_FALSE(pool->SelectPeers(p4, false));
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "Tunnels: Can't select first hop for a tunnel. Trying already connected"), 2u);
  // the connected peer took the first hop; the next hop found nothing
  EXPECT_EQ(LogCapture::Count(lines, "Tunnels: Can't select next hop for " + connected->GetIdentHash().ToBase64()), 1u);
}

TEST_F(TunnelPoolHops, TrustedRoutersGiveTheFirstHop) {
  TunnelPool pool(2, 2, 1, 1, 0, 0, false);
  pool.SetTrustedRouters({randomRouters[4]->GetIdentHash(), randomRouters[5]->GetIdentHash()});
  Path none;
  EXPECT_FALSE(pool.SelectPeers(none, true));  // inbound: only a connected trusted router
  connectedSet.insert(randomRouters[5]->GetIdentHash());
  for (int i = 0; i < 10; i++) {
    Path path;
    ASSERT_TRUE(pool.SelectPeers(path, true));
    EXPECT_EQ(path.peers[0]->GetIdentHash(), randomRouters[5]->GetIdentHash());
  }
  // outbound: a known, reachable trusted router
  own = std::make_shared<TestRouterInfo>(NewRouterIdentity(), RouterInfo::eNTCP2V4);
  Path out;
  ASSERT_TRUE(pool.SelectPeers(out, false));
  const auto first = out.peers[0]->GetIdentHash();
  EXPECT_TRUE(first == randomRouters[4]->GetIdentHash() || first == randomRouters[5]->GetIdentHash());
}

}  // namespace
