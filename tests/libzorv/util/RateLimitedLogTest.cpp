// The rate-limited log of one kind of line: the first of each period is written, the others
// are counted and their number rides on the next line written; a reset starts every kind
// afresh. The monotonic clock is the test's.

#include <gtest/gtest.h>

#include <atomic>

#include "util/LogCapture.h"
#include "util/RateLimitedLog.h"
#include "util/Timestamp.h"

namespace {

std::atomic<uint64_t> g_MonotonicUs{5000000000ull};
uint64_t TestMonotonic() { return g_MonotonicUs.load(); }

struct MonotonicGuard {
  MonotonicGuard() { i2p::util::SetMonotonicClockSource(TestMonotonic); }
  ~MonotonicGuard() { i2p::util::SetMonotonicClockSource(nullptr); }
  void AdvanceMs(uint64_t ms) { g_MonotonicUs += ms * 1000; }
};

}  // namespace

TEST(RateLimitedLog, FirstOfEachPeriodThenTheCount) {
  struct Step {
    uint64_t at;  // ms since the first line
    bool written;
    uint64_t left;  // lines left out before it, when written
  };
  const Step steps[] = {{0, true, 0},        {1, false, 0},      {59999, false, 0}, {60000, true, 2},
                        {60001, false, 0},   {200000, true, 1},  {200000, false, 0}};
  i2p::log::RateLimitedLog kind;
  for (const auto& s : steps) {
    uint64_t left = 99;
    EXPECT_EQ(kind.Admit(1000 + s.at, left), s.written) << s.at;
    if (s.written) {
      EXPECT_EQ(left, s.left) << s.at;
    }
  }
}

TEST(RateLimitedLog, TenThousandLinesOverTwoHundredSecondsWriteFour) {
  MonotonicGuard clock;
  LogCapture log("warn");
  i2p::log::RateLimitedLog kind;
  for (int i = 0; i < 10000; i++) {
    kind.Print(eLogWarning, "Test: hostile input ", i);
    clock.AdvanceMs(20);  // 200 s in all
  }
  kind.Print(eLogDebug, "Test: hostile input below the level");  // neither written nor counted
  const auto lines = log.StopAndRead();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("Test: hostile input 0"), std::string::npos);
  EXPECT_EQ(lines[0].find("more of this kind"), std::string::npos);
  // 60 s / 20 ms: lines 1 to 2999 are left out, line 3000 says so
  EXPECT_NE(lines[1].find("Test: hostile input 3000 (2999 more of this kind left out since the last one logged)"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(LogCapture::Count(lines, "/warn - Test: hostile input"), 4u);
}

TEST(RateLimitedLog, ResetStartsEveryKindAfresh) {
  i2p::log::RateLimitedLog a, b;
  uint64_t left = 0;
  EXPECT_TRUE(a.Admit(10, left));
  EXPECT_TRUE(b.Admit(10, left));
  EXPECT_FALSE(a.Admit(11, left));
  EXPECT_FALSE(b.Admit(11, left));
  i2p::log::ResetRateLimitedLogs();
  EXPECT_TRUE(a.Admit(12, left));
  EXPECT_EQ(left, 0u);  // what was counted before the reset is not told after it
  EXPECT_TRUE(b.Admit(12, left));
  EXPECT_FALSE(a.Admit(13, left));
}
