// The traffic samples: the ring and its three windows, a backward clock step, the congestion
// level, and the manager's totals feeding the samples.

#include <gtest/gtest.h>

#include "transport/BandwidthMeter.h"
#include "transport/TransportsTestUtil.h"
#include "util/LogCapture.h"

namespace {

using i2p::transport::BandwidthMeter;
using i2p::transport::TRAFFIC_SAMPLE_COUNT;

constexpr uint64_t kStart = 1700000000000ULL;  // ms

TEST(BandwidthMeter, InitFillsTheRingOneSecondApart) {
  BandwidthMeter m;
  m.Init(kStart);
  EXPECT_EQ(m.GetSamplePtr(), 300);
  EXPECT_EQ(m.GetSample(300).timestamp, kStart);
  EXPECT_EQ(m.GetSample(0).timestamp, kStart - 300000);
  EXPECT_EQ(m.GetSample(150).timestamp, kStart - 150000);
  EXPECT_EQ(m.GetSample(0).totalSentBytes, 0u);
}

TEST(BandwidthMeter, ThreeWindowsOverTheRing) {
  BandwidthMeter m;
  m.Init(kStart);
  // a steady 1000 B/s received, 2000 B/s sent, 500 B/s transit for 400 s
  for (uint64_t i = 1; i <= 400; i++) {
    m.AddSample(kStart + i * 1000, i * 1000, i * 2000, i * 500);
    if (i == 1) {
      EXPECT_EQ(m.GetInBandwidth(), 1000u);
      // against the zero samples written at start
      EXPECT_EQ(m.GetInBandwidth15s(), 1000u / 15);
      EXPECT_EQ(m.GetInBandwidth5m(), 1000u / 300);
    }
    if (i == 15) {
      EXPECT_EQ(m.GetInBandwidth15s(), 1000u);
      EXPECT_EQ(m.GetOutBandwidth5m(), 2000u * 15 / 300);
    }
  }
  EXPECT_EQ(m.GetSamplePtr(), int((300 + 400) % TRAFFIC_SAMPLE_COUNT));
  EXPECT_EQ(m.GetInBandwidth(), 1000u);
  EXPECT_EQ(m.GetOutBandwidth(), 2000u);
  EXPECT_EQ(m.GetTransitBandwidth(), 500u);
  EXPECT_EQ(m.GetInBandwidth15s(), 1000u);
  EXPECT_EQ(m.GetOutBandwidth15s(), 2000u);
  EXPECT_EQ(m.GetTransitBandwidth15s(), 500u);
  EXPECT_EQ(m.GetInBandwidth5m(), 1000u);
  EXPECT_EQ(m.GetOutBandwidth5m(), 2000u);
  EXPECT_EQ(m.GetTransitBandwidth5m(), 500u);

  // a late timer: 3000 bytes in 1.5 s is 2000 B/s, from the recorded times
  m.AddSample(kStart + 401500, 400 * 1000 + 3000, 400 * 2000, 400 * 500);
  EXPECT_EQ(m.GetInBandwidth(), 2000u);
  EXPECT_EQ(m.GetOutBandwidth(), 0u);
}

TEST(BandwidthMeter, BackwardClockStepKeepsTheValuesAndLogs) {
  BandwidthMeter m;
  m.Init(kStart);
  m.AddSample(kStart + 1000, 5000, 5000, 0);
  ASSERT_EQ(m.GetInBandwidth(), 5000u);
  LogCapture log("error");
  m.AddSample(kStart + 500, 9000, 9000, 0);  // the wall clock went 1.5 s back
  EXPECT_EQ(m.GetInBandwidth(), 5000u);
  EXPECT_EQ(m.GetOutBandwidth(), 5000u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Transports: Backward clock jump detected, got -500 instead of 1000"), std::string::npos)
      << text;
  // the longer windows still see time moving forward against older samples
  EXPECT_EQ(text.find("instead of 15000"), std::string::npos) << text;
  EXPECT_EQ(text.find("instead of 300000"), std::string::npos) << text;
}

TEST(BandwidthMeter, CongestionLevels) {
  BandwidthMeter m;
  m.Init(kStart);
  // 16384 B/s both ways for 300 s, and 32768 B/s transit in the last second only
  for (uint64_t i = 1; i <= 300; i++) m.AddSample(kStart + i * 1000, i * 16384, i * 16384, i == 300 ? 32768 : 0);
  const struct {
    bool longTerm;
    uint64_t limit;
    int share;
    int level;
  } cases[] = {
      {true, 32, 100, 50},    // 16384 of 32768 B/s; transit averaged over 5 min is small
      {false, 32, 100, 100},  // the last second's transit fills the transit share
      {false, 64, 100, 50},
      {false, 32, 50, 200},   // share 50: a 16 KB/s transit limit
      {true, 0, 100, 100},    // no limit
      {false, 0, 100, 100},
      {true, 32, 0, 100},     // no transit share
      {true, 16, 100, 100},
      {true, 8, 100, 200},    // more than the limit
  };
  for (const auto& c : cases)
    EXPECT_EQ(m.GetCongestionLevel(c.longTerm, c.limit, c.share), c.level)
        << c.longTerm << " " << c.limit << " " << c.share;
}

TEST(Transports, TotalsFeedTheSamples) {
  zorv_test::FakeClock clock;
  zorv_test::FakeRouterWorld world;
  i2p::transport::Transports t;
  t.SetEnvironment(world.Environment());  // 32 KB/s, share 100
  t.InitBandwidth();
  t.UpdateSentBytes(16384);
  t.UpdateReceivedBytes(8192);
  t.UpdateTotalTransitTransmittedBytes(1028);
  clock.AdvanceSeconds(1);
  t.UpdateBandwidth();
  EXPECT_EQ(t.GetTotalSentBytes(), 16384u);
  EXPECT_EQ(t.GetOutBandwidth(), 16384u);
  EXPECT_EQ(t.GetInBandwidth(), 8192u);
  EXPECT_EQ(t.GetTransitBandwidth(), 1028u);
  EXPECT_EQ(t.GetCongestionLevel(false), 3);  // 100 * (16384 / 15) / 32768
}

}  // namespace
