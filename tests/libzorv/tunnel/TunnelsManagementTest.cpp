// The tunnels manager's own builds and their replies, the build statistics and the periodic
// management (time-outs, expiry, replacements, bootstrap tunnels), driven with the time passed
// in and a manager of the test's own.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "i2np/I2NPProtocol.h"
#include "netdb/Profiling.h"
#include "transport/TransportsTestUtil.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelHopSimulator.h"
#include "tunnel/TunnelPool.h"
#include "tunnel/TunnelTestUtil.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace {

using i2p::I2NPMessage;
using i2p::tunnel::InboundTunnel;
using i2p::tunnel::OutboundTunnel;
using i2p::tunnel::TunnelConfig;
using i2p::tunnel::TunnelPool;
using i2p::tunnel::Tunnels;
using namespace zorv_test;

// Keeps the order of the hops: ReplyTo takes the last simulated hop as the one that was told the
// reply id, so both must see the same order.
TunnelConfig::Peers PeersOf(const std::vector<SimulatedHop>& hops) {
  TunnelConfig::Peers peers;
  for (const auto& h : hops) peers.push_back(h.keys.GetPublic());
  return peers;
}

// A recognisable address with no router behind it, 32 equal bytes: HashOf(0x31) is 0x31 repeated.
// It stands in where a test needs some reply gateway.
i2p::data::IdentHash HashOf(uint8_t b) {
  i2p::data::IdentHash h;
  std::memset(h.data(), b, 32);
  return h;
}

// The answer of the hops to a build message: a message of the given type whose id is the one
// the last real hop was told to reply with.
std::shared_ptr<I2NPMessage> ReplyTo(const std::vector<SimulatedHop>& hops, I2NPMessage& build, uint8_t type,
                                     const std::vector<uint8_t>& codes) {
  // AnswerBuild writes the hops' answers into the build message itself, so its payload is the
  // reply's payload afterwards. Fewer opened requests than hops means some hop could not read its
  // record, and the null result stops the caller at its ASSERT_TRUE. The hops must not be empty,
  // as the last opened request is read next.
  std::vector<OpenedRequest> opened;
  AnswerBuild(hops, build, codes, &opened);
  if (opened.size() != hops.size()) return nullptr;
  // The reply id is a big-endian 32-bit number at byte 52 of the opened request. As the message id
  // of the reply it is what lets the manager find the waiting build.
  const uint32_t replyID = i2p::util::BufBE32(opened.back().text.data() + 52);
  auto reply = i2p::NewI2NPShortMessage();
  std::memcpy(reply->GetPayload(), build.GetPayload(), build.GetPayloadLength());
  // The payload and its length are in place before FillHeader, so the header is made for the
  // complete message.
  reply->len += build.GetPayloadLength();
  reply->FillHeader(type, replyID);
  return reply;
}

// A tunnel with the hop count of a built tunnel, without building it.
template <class Base>
class HopsTunnel : public Base {
 public:
  // The hop count is given by hand because no build ever runs for such a tunnel; the replacement
  // test needs it to equal the hop count its pool was set up with.
  HopsTunnel(std::shared_ptr<TunnelConfig> config, int hops) : Base(std::move(config)), m_Hops(hops) {}
  int GetNumHops() const override { return m_Hops; }

 private:
  int m_Hops;
};

// A pool that records the replacements it is asked for.
class RecordingPool : public TunnelPool {
 public:
  RecordingPool(int inHops, int outHops) : TunnelPool(inHops, outHops, 3, 3, 0, 0, false) {}
  // Nothing is built here, so a request leaves no pending tunnel behind and the size of the vector
  // is the number of times the pool was asked.
  void RecreateInboundTunnel(std::shared_ptr<InboundTunnel> t) override { recreatedInbound.push_back(t); }
  void RecreateOutboundTunnel(std::shared_ptr<OutboundTunnel> t) override { recreatedOutbound.push_back(t); }
  std::vector<std::shared_ptr<InboundTunnel>> recreatedInbound;
  std::vector<std::shared_ptr<OutboundTunnel>> recreatedOutbound;
};

// An outbound tunnel that keeps what is sent through it.
class CapturingOutbound : public OutboundTunnel {
 public:
  using OutboundTunnel::OutboundTunnel;
  struct Sent {
    i2p::data::IdentHash gw;
    uint32_t tunnel;
    std::shared_ptr<I2NPMessage> msg;
  };
  // The message goes no further than this vector, so a build sent through this tunnel does not
  // show up in TunnelTraffic, and the tests can tell the two routes apart.
  void SendTunnelDataMsgTo(const uint8_t* gw, uint32_t tunnel, std::shared_ptr<I2NPMessage> msg) override {
    sent.push_back({i2p::data::IdentHash(gw), tunnel, std::move(msg)});
  }
  std::vector<Sent> sent;
};

// Each test gets a manager of its own whose view of the router comes from the lambdas set in
// SetUp. They capture the fixture, so changing giveRouter or online in the middle of a test takes
// effect at the manager's next question.
class TunnelsManagement : public testing::Test {
 protected:
  void SetUp() override {
    // Profiles are kept outside the fixture, so they are dropped before and after each test;
    // otherwise the non-replies of one test could be seen by another.
    i2p::data::DropProfiles();
    oneHopIdent = NewRouterIdentity();
    oneHopRouter = std::make_shared<TestRouterInfo>(oneHopIdent);
    i2p::tunnel::TunnelsEnvironment env;
    // Records how the manager asked before answering. The previous hop and the classifier are kept
    // just as present or absent. A null answer means that no router can be found, which keeps the
    // one-hop bootstrap builds from starting.
    env.randomRouter = [this](auto prev, bool reverse, bool endpoint, bool client, auto* classifier)
        -> std::shared_ptr<const i2p::data::RouterInfo> {
      randomRouterCalls.push_back({prev != nullptr, reverse, endpoint, client, classifier != nullptr});
      return giveRouter ? oneHopRouter : nullptr;
    };
    env.routesRestricted = [] { return false; };
    env.isOnline = [this] { return online; };
    env.routerDestination = [] { return nullptr; };
    env.ownRouterInfo = [] { return nullptr; };
    m.SetEnvironment(env);
  }
  void TearDown() override { i2p::data::DropProfiles(); }

  struct RandomRouterCall {
    bool hasPrev, reverse, endpoint, client, classifier;
  };
  // Declared before the manager and so destroyed after it: the capture is still in place while the
  // manager is torn down.
  TunnelTraffic traffic;
  Tunnels m;
  std::shared_ptr<const i2p::data::IdentityEx> oneHopIdent;
  std::shared_ptr<TestRouterInfo> oneHopRouter;
  std::vector<RandomRouterCall> randomRouterCalls;
  bool giveRouter = true, online = true;
};

TEST_F(TunnelsManagement, PendingBuildTimesOutAfterThirtySecondsWithANonReplyPerHop) {
  giveRouter = false;  // no bootstrap builds of the manager's own
  auto hops = MakeSimulatedHops(3);
  std::vector<std::shared_ptr<i2p::data::RouterProfile>> profiles;
  // The profiles are fetched before the build, and the same objects are read after the time-out to
  // see that every hop was charged with a non-reply.
  for (const auto& h : hops) profiles.push_back(i2p::data::FindOrCreateRouterProfile(h.keys.GetPublic()->GetIdentHash()));
  auto t = m.CreateInboundTunnel(std::make_shared<TunnelConfig>(PeersOf(hops)), nullptr, nullptr);
  ASSERT_EQ(m.CountPendingInboundTunnels(), 1u);
  ASSERT_EQ(traffic.TakeSent().size(), 1u);  // the build went to the first hop
  const uint64_t created = t->GetCreationTime();
  LogCapture log("debug");
  // The limit is exclusive: at an age of 30 seconds the build still waits, at 31 it is dropped and
  // counted as failed.
  m.ManageTunnels(created + 30);
  EXPECT_EQ(m.CountPendingInboundTunnels(), 1u);
  EXPECT_EQ(m.GetTotalFailedBuilds(), 0);
  m.ManageTunnels(created + 31);
  EXPECT_EQ(m.CountPendingInboundTunnels(), 0u);
  EXPECT_EQ(m.GetTotalFailedBuilds(), 1);
  EXPECT_EQ(log.Count("timeout, deleted"), 1);
  for (const auto& p : profiles) EXPECT_GT(p->GetTunnelsNonReplied(), 0.0f);
  // a clock step back of more than the time-out counts as one too
  auto t2 = m.CreateOutboundTunnel(std::make_shared<TunnelConfig>(PeersOf(hops), 9, HashOf(0x31)), nullptr);
  // Here the time passed in lies 31 seconds before the creation time, so a plain unsigned age
  // would wrap around; the build has to be dropped all the same.
  m.ManageTunnels(t2->GetCreationTime() - 31);
  EXPECT_EQ(m.CountPendingOutboundTunnels(), 0u);
}

// Two figures are followed: a smoothed rate that starts at 0.1, and a whole-number percentage over
// all finished builds.
TEST_F(TunnelsManagement, BuildOutcomesMakeARunningSuccessRate) {
  giveRouter = false;
  EXPECT_DOUBLE_EQ(m.GetTunnelCreationSuccessRate(), 0.1);
  EXPECT_EQ(m.GetTotalBuildSuccessRate(), 0);
  auto hops = MakeSimulatedHops(1);
  struct Step {
    i2p::tunnel::TunnelState state;
    // The rate expected after this outcome. The first success replaces the initial 0.1 completely.
    // The failure then takes 1.0 to 0.49975, not 0.5, so the new outcome weighs 0.50025, slightly
    // more than in a plain mean; the third result lands close to 2/3.
    double rate;
  } steps[] = {{i2p::tunnel::eTunnelStateEstablished, 1.0},
               {i2p::tunnel::eTunnelStateBuildFailed, 0.49975},
               {i2p::tunnel::eTunnelStateEstablished, 0.666667}};
  for (const auto& s : steps) {
    auto t = m.CreateOutboundTunnel(std::make_shared<TunnelConfig>(PeersOf(hops), 9, HashOf(0x31)), nullptr);
    t->SetState(s.state);
    // Run at the creation time itself, so the state set by hand is what ends the build and not the
    // time-out.
    m.ManageTunnels(t->GetCreationTime());
    EXPECT_EQ(m.CountPendingOutboundTunnels(), 0u);
    EXPECT_NEAR(m.GetTunnelCreationSuccessRate(), s.rate, 1e-6);
  }
  EXPECT_EQ(m.GetTotalSuccessfulBuilds(), 2);
  EXPECT_EQ(m.GetTotalFailedBuilds(), 1);
  // Two of three builds is 66.67 percent, cut down to 66.
  EXPECT_EQ(m.GetTotalBuildSuccessRate(), 66);
  // a reply being checked stays pending and counts nothing yet
  auto t = m.CreateOutboundTunnel(std::make_shared<TunnelConfig>(PeersOf(hops), 9, HashOf(0x31)), nullptr);
  t->SetState(i2p::tunnel::eTunnelStateBuildReplyReceived);
  // An age of 100 seconds is far past the time-out, yet a tunnel in this state is left waiting.
  // The attempts stay at 3 although four tunnels were created, because an attempt is counted when
  // its outcome is known.
  m.ManageTunnels(t->GetCreationTime() + 100);
  EXPECT_EQ(m.CountPendingOutboundTunnels(), 1u);
  EXPECT_EQ(m.GetTotalBuildAttempts(), 3);
}

// One timeline, in seconds after creation: replacement is asked for from 571, the tunnel is
// expiring at 601, and it is gone at 661. The checks at 570 and 660 pin the last second before a
// change.
TEST_F(TunnelsManagement, OldTunnelsAskForReplacementsThenExpireAndLeave) {
  giveRouter = false;
  auto hops = MakeSimulatedHops(3);
  auto pool = std::make_shared<RecordingPool>(3, 3);
  auto shorter = std::make_shared<RecordingPool>(3, 3);
  const uint32_t T = uint32_t(i2p::util::NowSeconds());
  // Makes an established three-hop inbound tunnel without a build. The pool is set before the
  // tunnel is added, and the count below shows that the pool then holds it.
  auto make = [&](std::shared_ptr<TunnelPool> p) {
    auto t = std::make_shared<HopsTunnel<InboundTunnel>>(std::make_shared<TunnelConfig>(PeersOf(hops)), 3);
    t->SetCreationTime(T);
    t->SetState(i2p::tunnel::eTunnelStateEstablished);
    t->SetTunnelPool(p);
    m.AddInboundTunnel(t);
    return t;
  };
  auto t = make(pool);
  auto other = make(shorter);
  ASSERT_EQ(pool->CountInboundTunnels(), 1u);
  // Done after the tunnel has joined: the pool now wants 2 inbound hops while the tunnel reports
  // 3, and that mismatch is what suppresses the replacement.
  ASSERT_TRUE(shorter->Reconfigure(2, 3, 3, 3));  // its old tunnels expire without replacement
  auto out = std::make_shared<HopsTunnel<OutboundTunnel>>(
      std::make_shared<TunnelConfig>(PeersOf(hops), 5, HashOf(0x41)), 3);
  out->SetCreationTime(T);
  out->SetState(i2p::tunnel::eTunnelStateEstablished);
  out->SetTunnelPool(pool);
  m.AddOutboundTunnel(out);
  ASSERT_EQ(pool->CountOutboundTunnels(), 1u);

  m.ManageTunnels(T + 570);
  EXPECT_TRUE(pool->recreatedInbound.empty());
  m.ManageTunnels(T + 571);
  ASSERT_EQ(pool->recreatedInbound.size(), 1u);
  EXPECT_EQ(pool->recreatedInbound[0], t);
  EXPECT_EQ(pool->recreatedOutbound.size(), 1u);
  EXPECT_TRUE(t->IsRecreated());
  EXPECT_TRUE(shorter->recreatedInbound.empty());
  // The tunnel is still inside the replacement window, but it was marked as recreated at 571, so
  // the request is not repeated.
  m.ManageTunnels(T + 580);
  EXPECT_EQ(pool->recreatedInbound.size(), 1u);  // asked once
  EXPECT_EQ(t->GetState(), i2p::tunnel::eTunnelStateEstablished);
  m.ManageTunnels(T + 601);
  EXPECT_EQ(t->GetState(), i2p::tunnel::eTunnelStateExpiring);
  EXPECT_EQ(out->GetState(), i2p::tunnel::eTunnelStateExpiring);
  m.ManageTunnels(T + 660);
  EXPECT_EQ(m.GetTunnel(t->GetTunnelID()), t);
  m.ManageTunnels(T + 661);
  EXPECT_EQ(m.GetTunnel(t->GetTunnelID()), nullptr);
  // GetTunnel looks in the table by id, which outbound tunnels never enter, so the lists are
  // searched as well.
  for (const auto& x : m.GetInboundTunnels()) EXPECT_NE(x, t);
  for (const auto& x : m.GetOutboundTunnels()) EXPECT_NE(x, out);
  EXPECT_EQ(pool->CountInboundTunnels(), 0u);
  EXPECT_EQ(pool->CountOutboundTunnels(), 0u);
  EXPECT_EQ(t->GetTunnelPool(), nullptr);
}

// Follows the manager from having no tunnels at all, pass by pass. The counts build on each other,
// so the order of the passes matters.
TEST_F(TunnelsManagement, BootstrapZeroHopThenOneHopTunnelsAndTheExploratoryPool) {
  LogCapture log("debug");
  m.ManageTunnels(uint64_t(i2p::util::NowSeconds()));
  EXPECT_EQ(m.CountInboundTunnels(), 1u);
  EXPECT_EQ(m.CountOutboundTunnels(), 1u);
  EXPECT_EQ(log.Count("Tunnel: Creating zero hops inbound tunnel"), 1);
  auto pool = m.GetExploratoryPool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->GetNumInboundHops(), 2);
  EXPECT_EQ(pool->GetNumOutboundHops(), 2);
  EXPECT_EQ(pool->GetNumInboundTunnels(), 3);
  EXPECT_EQ(pool->GetNumOutboundTunnels(), 3);
  EXPECT_EQ(m.CountTunnelPools(), 1u);
  EXPECT_TRUE(m.GetTunnel(m.GetInboundTunnels()[0]->GetTunnelID()));  // zero-hop inbound is in the table
  // the zero-hop inbound tunnel already carries the reply of a one-hop outbound build
  EXPECT_EQ(m.CountPendingInboundTunnels(), 0u);
  EXPECT_EQ(m.CountPendingOutboundTunnels(), 1u);
  EXPECT_EQ(traffic.TakeSent().size(), 1u);

  // one established inbound tunnel and an outbound one: a one-hop build of each direction per pass
  m.ManageTunnels(uint64_t(i2p::util::NowSeconds()));
  EXPECT_EQ(m.GetExploratoryPool(), pool);
  EXPECT_EQ(m.CountPendingInboundTunnels(), 1u);
  // One outbound build was left waiting by the first pass and this pass adds another, hence 2,
  // while the inbound side starts its first.
  EXPECT_EQ(m.CountPendingOutboundTunnels(), 2u);
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.to, oneHopIdent->GetIdentHash());
    EXPECT_EQ(s.msg->GetTypeID(), i2p::eI2NPShortTunnelBuild);
  }
  // One call from the first pass and two from the second, one for each direction.
  ASSERT_EQ(randomRouterCalls.size(), 3u);
  for (const auto& c : randomRouterCalls) {
    EXPECT_FALSE(c.reverse);
    EXPECT_TRUE(c.endpoint);  // a router that can reach this one
    EXPECT_FALSE(c.client);
    EXPECT_FALSE(c.classifier);
  }

  // three established of each: nothing more
  for (int i = 0; i < 2; i++) {
    // Each direction has one established tunnel by now, so two more make three. Waiting builds do
    // not count towards the three.
    m.CreateZeroHopsInboundTunnel(nullptr);
    m.CreateZeroHopsOutboundTunnel(nullptr);
  }
  // Empties the capture, so that anything found after the next pass was sent by that pass.
  traffic.TakeSent();
  m.ManageTunnels(uint64_t(i2p::util::NowSeconds()));
  EXPECT_EQ(m.CountPendingInboundTunnels(), 1u);
  EXPECT_EQ(m.CountPendingOutboundTunnels(), 2u);
  EXPECT_TRUE(traffic.TakeSent().empty());

  // no router to build through
  m.RemoveOwnTunnels();
  // With an inbound tunnel already there, the pass does not stop at creating the zero-hop one but
  // goes on to look for a router, which is what must fail here.
  m.CreateZeroHopsInboundTunnel(nullptr);
  giveRouter = false;
  LogCapture warn("warn");
  m.ManageTunnels(uint64_t(i2p::util::NowSeconds()));
  EXPECT_EQ(warn.Count("Tunnel: Can't find any router, skip creating tunnel"), 1);
  EXPECT_EQ(m.CountPendingInboundTunnels(), 0u);
}

// The number of waiting inbound builds serves as a counter of management passes: with fewer than
// three established inbound tunnels, each pass starts one more build.
TEST_F(TunnelsManagement, PeriodicStepRunsEachPassAtItsIntervalWhileOnline) {
  const uint64_t now = i2p::util::NowSeconds();
  online = false;
  m.PeriodicStep(now);
  EXPECT_EQ(m.CountInboundTunnels(), 0u);  // offline: no management
  online = true;
  m.PeriodicStep(now);  // first pass: every part runs
  EXPECT_EQ(m.CountInboundTunnels(), 1u);
  EXPECT_EQ(m.CountPendingInboundTunnels(), 0u);
  m.StopTunnelPool(m.GetExploratoryPool());  // its own management is not under test here
  m.PeriodicStep(now + 14);
  EXPECT_EQ(m.CountPendingInboundTunnels(), 0u);  // tunnels are managed every 15 s
  m.PeriodicStep(now + 15);
  EXPECT_EQ(m.CountPendingInboundTunnels(), 1u);
  m.PeriodicStep(now + 29);
  EXPECT_EQ(m.CountPendingInboundTunnels(), 1u);
  // The second interval has passed, so a second build joins the first. No build has failed yet,
  // since an age of 30 seconds is still within the time-out.
  m.PeriodicStep(now + 30);
  EXPECT_EQ(m.CountPendingInboundTunnels(), 2u);
  EXPECT_EQ(m.GetTotalFailedBuilds(), 0);
  m.PeriodicStep(now - 100);  // a clock step back makes it due at once: the waiting builds
  EXPECT_GT(m.GetTotalFailedBuilds(), 0);  // look timed out, and a new one starts
  // Both waiting inbound builds were dropped and the same pass started one, so the count goes from
  // 2 to 1.
  EXPECT_EQ(m.CountPendingInboundTunnels(), 1u);
}

TEST_F(TunnelsManagement, NextTunnelIsAnEstablishedOneWhereverTheWalkStarts) {
  EXPECT_EQ(m.GetNextOutboundTunnel(), nullptr);
  std::vector<std::shared_ptr<OutboundTunnel>> list;
  for (int i = 0; i < 4; i++) list.push_back(m.CreateZeroHopsOutboundTunnel(nullptr));
  for (int i = 1; i < 4; i++) list[i]->SetState(i2p::tunnel::eTunnelStatePending);
  // Only the first of the four is established, so a walk that begins at a pending one has to go on
  // until it reaches it. Repeating the call gives different starting points a chance to occur.
  for (int i = 0; i < 40; i++) EXPECT_EQ(m.GetNextOutboundTunnel(), list[0]);
  list[0]->SetState(i2p::tunnel::eTunnelStateTestFailed);  // still counts as established
  EXPECT_EQ(m.GetNextOutboundTunnel(), list[0]);
  list[0]->SetState(i2p::tunnel::eTunnelStateExpiring);
  EXPECT_EQ(m.GetNextOutboundTunnel(), nullptr);
}

// The build leaves through an outbound tunnel instead of going straight to the transports. Its
// form depends on whether that tunnel's endpoint is itself the first hop of the new tunnel.
TEST_F(TunnelsManagement, InboundBuildThroughAnOutboundTunnelAndItsReply) {
  auto hops = MakeSimulatedHops(3);
  struct Case {
    const char* name;
    bool firstHopIsEndpoint;
    uint8_t sentType;
  } cases[] = {{"first hop elsewhere: wrapped for it", false, i2p::eI2NPGarlic},
               {"first hop is the outbound endpoint: plain", true, i2p::eI2NPShortTunnelBuild}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = c.firstHopIsEndpoint ? hops[0].keys.GetPublic() : NewRouterIdentity();
    auto outbound = std::make_shared<CapturingOutbound>(
        std::make_shared<TunnelConfig>(TunnelConfig::Peers{endpoint}, 3, HashOf(0x51)));
    auto t = m.CreateInboundTunnel(std::make_shared<TunnelConfig>(PeersOf(hops)), nullptr, outbound);
    ASSERT_EQ(outbound->sent.size(), 1u);
    EXPECT_EQ(outbound->sent[0].gw, hops[0].keys.GetPublic()->GetIdentHash());
    EXPECT_EQ(outbound->sent[0].tunnel, 0u);  // delivered to the router
    EXPECT_EQ(outbound->sent[0].msg->GetTypeID(), c.sentType);
    EXPECT_TRUE(traffic.TakeSent().empty());
    // ReplyTo works on plain build records, so the reply is tried just for the case where the
    // build was not wrapped.
    if (!c.firstHopIsEndpoint) continue;

    // For an inbound tunnel the answer arrives as a build message, the same type as another
    // router's request. The message id has to tell them apart.
    auto reply = ReplyTo(hops, *outbound->sent[0].msg, i2p::eI2NPShortTunnelBuild, {0, 0, 0});
    ASSERT_TRUE(reply);
    std::vector<std::shared_ptr<I2NPMessage>> requests;
    m.SetBuildMessageHandlers([&requests](std::shared_ptr<I2NPMessage> r) { requests.push_back(std::move(r)); },
                              nullptr);
    // The first message uses up the waiting build, so the copy with the same id finds none and
    // must go to the request handler.
    std::list<std::shared_ptr<I2NPMessage>> batch{reply, CopyI2NPMessage(reply)};
    LogCapture log("info");
    m.HandleTunnelMessages(batch, i2p::util::NowMilliseconds());
    EXPECT_EQ(t->GetState(), i2p::tunnel::eTunnelStateEstablished);
    EXPECT_EQ(log.Count("Tunnel: Inbound tunnel " + std::to_string(t->GetTunnelID()) + " has been created"), 1);
    EXPECT_EQ(m.GetTunnel(t->GetTunnelID()), t);
    ASSERT_EQ(m.CountInboundTunnels(), 1u);
    EXPECT_EQ(requests.size(), 1u);  // the copy matched no waiting build: another router's request
    // the manager's own tunnel gets an outbound one back through the same routers
    EXPECT_EQ(m.CountPendingOutboundTunnels(), 1u);
    auto sent = traffic.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The inbound tunnel's last hop is the first hop of the outbound one, so the routers are used
    // in reverse order.
    EXPECT_EQ(sent[0].to, hops[2].keys.GetPublic()->GetIdentHash());
    // The handler holds a reference to the local requests vector, so it is removed before that
    // vector goes out of scope.
    m.SetBuildMessageHandlers(nullptr, nullptr);
  }
}

TEST_F(TunnelsManagement, OutboundBuildRepliesJoinTheirPool) {
  auto hops = MakeSimulatedHops(2);
  struct Case {
    const char* name;
    uint8_t code;
    bool poolActive;
  } cases[] = {{"accepted, active pool", 0, true}, {"accepted, stopped pool", 0, false}, {"declined", 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<TunnelPool>(2, 2, 1, 1, 0, 0, false);
    pool->SetActive(c.poolActive);
    auto t = m.CreateOutboundTunnel(std::make_shared<TunnelConfig>(PeersOf(hops), 77, HashOf(0x61)), pool);
    auto sent = traffic.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The first hop accepts in every case and the second gives the code under test, so a single
    // non-zero code is enough to decline the tunnel.
    auto reply = ReplyTo(hops, *sent[0].msg, i2p::eI2NPShortTunnelBuildReply, {0, c.code});
    ASSERT_TRUE(reply);
    // The manager is shared by the cases and keeps earlier tunnels, so the count is compared with
    // its value just before the reply.
    const size_t before = m.CountOutboundTunnels();
    LogCapture log("info");
    m.HandleTunnelBuildReplyMsg(reply);
    const std::string id = std::to_string(t->GetTunnelID());
    if (c.code) {
      EXPECT_EQ(t->GetState(), i2p::tunnel::eTunnelStateBuildFailed);
      EXPECT_EQ(log.Count("Tunnel: Outbound tunnel " + id + " has been declined"), 1);
      EXPECT_EQ(m.CountOutboundTunnels(), before);
      // The reply itself just sets the failed state; the failure is counted when the next
      // management pass clears the waiting build.
      m.ManageTunnels(t->GetCreationTime());
      EXPECT_EQ(m.GetTotalFailedBuilds(), 1);
      continue;
    }
    EXPECT_EQ(t->GetState(), i2p::tunnel::eTunnelStateEstablished);
    EXPECT_EQ(log.Count("Tunnel: Outbound tunnel " + id + " has been created"), 1);
    EXPECT_EQ(m.CountOutboundTunnels(), before + 1);
    EXPECT_EQ(m.GetTunnel(t->GetTunnelID()), nullptr);  // outbound tunnels are never in the table
    // A stopped pool does not take the tunnel in, and the tunnel lets go of its pool, but it is
    // still established and listed by the manager.
    EXPECT_EQ(pool->CountOutboundTunnels(), c.poolActive ? 1u : 0u);
    EXPECT_EQ(t->GetTunnelPool(), c.poolActive ? pool : nullptr);
    // the same reply again finds no waiting build
    LogCapture warn("warn");
    m.HandleTunnelBuildReplyMsg(reply);
    EXPECT_EQ(warn.Count("Tunnel: Pending tunnel for message " + std::to_string(reply->GetMsgID()) + " not found"), 1);
  }
}

}  // namespace
