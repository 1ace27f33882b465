// The session base: direction and identity, slowness and bandwidth limits, the bandwidth
// estimate's intervals, the inactivity time-out under clock steps, and the base RouterInfo send.

#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "data/RouterInfoTestUtil.h"
#include "i2np/I2NPProtocol.h"
#include "transport/TransportsTestUtil.h"

namespace {

using zorv_test::FakeClock;
using zorv_test::TestRouterInfo;

// Keeps the base SendLocalRouterInfo and records what reaches SendI2NPMessages.
class BaseSession : public i2p::transport::TransportSession {
 public:
  using TransportSession::TransportSession;
  void Done() override {}
  void SendI2NPMessages(std::list<std::shared_ptr<i2p::I2NPMessage>>& msgs) override {
    batches.push_back(msgs.size());
    for (auto& m : msgs) sent.push_back(m);
  }
  bool IsEstablished() const override { return true; }
  i2p::data::RouterInfo::SupportedTransports GetTransportType() const override {
    return i2p::data::RouterInfo::eSSU2V4;
  }
  boost::asio::ip::address GetRemoteEndpoint() const override { return {}; }
  std::vector<size_t> batches;
  std::vector<std::shared_ptr<i2p::I2NPMessage>> sent;
};

TEST(TransportSession, DirectionAndIdentity) {
  FakeClock clock;
  auto ident = zorv_test::NewRouterIdentity();
  BaseSession out(std::make_shared<TestRouterInfo>(ident), 10);
  EXPECT_TRUE(out.IsOutgoing());
  EXPECT_EQ(out.GetIdentHashBase64(), ident->GetIdentHash().ToBase64());
  EXPECT_EQ(out.GetCreationTime(), clock.Seconds());
  EXPECT_EQ(out.GetVersion(), 2);
  EXPECT_EQ(out.GetRelayTag(), 0u);

  BaseSession in(nullptr, 5);
  EXPECT_FALSE(in.IsOutgoing());
  EXPECT_EQ(in.GetRemoteIdentity(), nullptr);
  EXPECT_EQ(in.GetIdentHashBase64(), "");
  in.SetRemoteIdentity(ident);
  EXPECT_EQ(in.GetIdentHashBase64(), ident->GetIdentHash().ToBase64());
  EXPECT_EQ(in.GetTerminationTimeout(), 5);
}

TEST(TransportSession, SlowHandshakes) {
  FakeClock clock;
  const struct {
    uint64_t ms;
    bool slow;
  } cases[] = {{0, false}, {500, false}, {501, true}, {9999, true}, {10000, false}, {60000, false}};
  BaseSession s(nullptr, 10);
  for (const auto& c : cases) {
    s.SetHandshakeInterval(c.ms);
    EXPECT_EQ(s.IsSlow(), c.slow) << c.ms;
  }
}

TEST(TransportSession, BandwidthEstimateIntervals) {
  FakeClock clock;
  BaseSession s(nullptr, 10);
  // 300000 bytes over 6 s: 50000 B/s, over the ordinary limit, under the high-bandwidth one
  clock.AdvanceSeconds(6);
  s.UpdateNumSentBytes(300000);
  EXPECT_EQ(s.GetOutBandwidth(), 50000u);
  EXPECT_EQ(s.GetInBandwidth(), 0u);
  EXPECT_TRUE(s.IsBandwidthExceeded(false));
  EXPECT_FALSE(s.IsBandwidthExceeded(true));

  // 3 s later: nothing is recomputed
  clock.AdvanceSeconds(3);
  s.UpdateNumReceivedBytes(90000);
  EXPECT_EQ(s.GetOutBandwidth(), 50000u);
  EXPECT_EQ(s.GetInBandwidth(), 0u);
  // 6 s after the last computation the received bytes count over those 6 s
  clock.AdvanceSeconds(3);
  s.UpdateNumReceivedBytes(30000);
  EXPECT_EQ(s.GetInBandwidth(), 20000u);
  EXPECT_EQ(s.GetOutBandwidth(), 0u);

  // after a 700 s pause the baselines restart and the rates keep their old values
  clock.AdvanceSeconds(700);
  s.UpdateNumSentBytes(700000);
  EXPECT_EQ(s.GetInBandwidth(), 20000u);
  EXPECT_EQ(s.GetOutBandwidth(), 0u);
  clock.AdvanceSeconds(10);
  s.UpdateNumSentBytes(10000);
  EXPECT_EQ(s.GetOutBandwidth(), 1000u);  // only the bytes since the restart

  // a clock step back counts as a long pause: baselines restart, rates stay
  clock.AdvanceSeconds(-100);
  s.UpdateNumSentBytes(500000);
  EXPECT_EQ(s.GetOutBandwidth(), 1000u);
  clock.AdvanceSeconds(6);
  s.UpdateNumSentBytes(12000);
  EXPECT_EQ(s.GetOutBandwidth(), 2000u);
  EXPECT_EQ(s.GetNumSentBytes(), 300000u + 700000 + 10000 + 500000 + 12000);
  EXPECT_EQ(s.GetLastActivityTimestamp(), clock.Seconds());
}

TEST(TransportSession, TerminationTimeoutAndClockSteps) {
  FakeClock clock;
  BaseSession s(nullptr, 10);
  const uint64_t t0 = clock.Seconds();
  const struct {
    int64_t offset;
    bool expired;
  } cases[] = {{0, false}, {9, false}, {10, true}, {500, true}, {-10, false}, {-11, true}};
  for (const auto& c : cases) EXPECT_EQ(s.IsTerminationTimeoutExpired(uint64_t(int64_t(t0) + c.offset)), c.expired) << c.offset;
  s.SetTerminationTimeout(100);
  EXPECT_FALSE(s.IsTerminationTimeoutExpired(t0 + 50));
}

TEST(TransportSession, BaseSendsOneDatabaseStoreOfTheOwnRecord) {
  FakeClock clock;
  auto own = zorv_test::SignedRouterInfo();
  i2p::SetLocalRouterInfoSource([own] { return std::shared_ptr<const i2p::data::RouterInfo>(own); });
  BaseSession s(nullptr, 10);
  s.SendLocalRouterInfo(false);
  s.SendLocalRouterInfo(true);
  i2p::SetLocalRouterInfoSource(nullptr);
  ASSERT_EQ(s.batches, (std::vector<size_t>{1, 1}));
  for (const auto& m : s.sent) {
    EXPECT_EQ(m->GetTypeID(), i2p::eI2NPDatabaseStore);
    EXPECT_EQ(i2p::data::IdentHash(m->GetPayload()), own->GetIdentHash());
    EXPECT_EQ(m->GetLength(), s.sent[0]->GetLength());
  }
}

}  // namespace
