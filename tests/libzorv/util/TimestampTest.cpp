/*
 * Checks network time, monotonic time and date strings against clocks set by the test. The fixture
 * installs two fake sources, the tests set their microsecond values and the clock offset, and the
 * functions under test derive seconds, minutes or dates from them. Sources and offset outlive a
 * single test, so the fixture puts them back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "util/Timestamp.h"

using namespace i2p::util;

namespace {

// Free globals because the clock sources are installed as plain functions, which cannot carry
// state of their own.
std::atomic<uint64_t> g_FakeWallMicros{0};
std::atomic<uint64_t> g_FakeMonotonicMicros{0};
uint64_t FakeWall() { return g_FakeWallMicros.load(); }
uint64_t FakeMonotonic() { return g_FakeMonotonicMicros.load(); }

// Seconds since 1970 of a UTC calendar moment.
uint64_t UtcSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // std::tm counts years from 1900 and months from 0.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, so the results do not depend on the time zone of the machine,
  // as they would with mktime.
  return static_cast<uint64_t>(timegm(&tm));
}

class ClockTest : public testing::Test {
 protected:
  void SetUp() override {
    SetWallClockSource(FakeWall);
    SetMonotonicClockSource(FakeMonotonic);
    SetClockOffset(0);
  }
  // A null source brings the system clocks back, which SystemClocksByDefault relies on.
  void TearDown() override {
    SetWallClockSource(nullptr);
    SetMonotonicClockSource(nullptr);
    SetClockOffset(0);
  }
};

}  // namespace

TEST_F(ClockTest, NetworkTimeAddsTheOffset) {
  struct Case {
    uint64_t wallMicros;
    int64_t offset;
    uint64_t seconds, milliseconds;
    uint32_t minutes;
  };
  const uint64_t base = UtcSeconds(2026, 3, 1, 12, 0, 0);  // a whole minute
  // Minutes add the offset in whole minutes of its own rather than dividing the shifted seconds.
  // With the clock at 30 s past the minute and an offset of -59, the seconds fall into the
  // previous minute while the minute count stays at base / 60.
  const Case cases[] = {
      // microseconds are truncated, never rounded
      {base * 1000000 + 999999, 0, base, base * 1000 + 999, uint32_t(base / 60)},
      // -90 s takes 90 seconds but only one minute (90 / 60 truncates towards zero)
      {base * 1000000, -90, base - 90, (base - 90) * 1000, uint32_t(base / 60 - 1)},
      {base * 1000000, 90, base + 90, (base + 90) * 1000, uint32_t(base / 60 + 1)},
      {base * 1000000 + 30000000, -59, base + 30 - 59, (base + 30 - 59) * 1000, uint32_t(base / 60)},
      {base * 1000000 + 1500, 3600, base + 3600, (base + 3600) * 1000 + 1, uint32_t(base / 60 + 60)},
  };
  for (const auto& c : cases) {
    g_FakeWallMicros = c.wallMicros;
    SetClockOffset(c.offset);
    EXPECT_EQ(NowSeconds(), c.seconds) << "offset " << c.offset;
    EXPECT_EQ(NowMilliseconds(), c.milliseconds) << "offset " << c.offset;
    EXPECT_EQ(NowMinutes(), c.minutes) << "offset " << c.offset;
  }
}

TEST_F(ClockTest, AdjustAddsAndSetReplaces) {
  SetClockOffset(10);
  AdjustClockOffset(-25);
  EXPECT_EQ(GetClockOffset(), -15);
  SetClockOffset(3);
  EXPECT_EQ(GetClockOffset(), 3);
}

TEST_F(ClockTest, ConcurrentAdjustmentsAreNotLost) {
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; i++) AdjustClockOffset(t % 2 ? 3 : -1);
    });
  for (auto& th : threads) th.join();
  // Two threads add 3 and two subtract 1 in each round: 20000 * (6 - 2) = 80000. An update lost
  // between a read and a write would change the sum.
  EXPECT_EQ(GetClockOffset(), int64_t(kRounds) * (2 * 3 - 2 * 1));
}

TEST_F(ClockTest, MonotonicUnitsAndSeed) {
  // Each unit has other digits and is cut, not rounded: 7654321987 us gives 7654321 ms and 7654 s.
  g_FakeMonotonicMicros = 7'654'321'987ULL;
  EXPECT_EQ(MonotonicMicroseconds(), 7'654'321'987ULL);
  EXPECT_EQ(MonotonicMilliseconds(), 7'654'321ULL);
  EXPECT_EQ(MonotonicSeconds(), 7'654ULL);
  EXPECT_EQ(ClockSeed(), 7'654'321'987ULL);
  SetClockOffset(1000);  // network offset never moves the monotonic clock
  EXPECT_EQ(MonotonicSeconds(), 7'654ULL);
}

TEST(Clock, SystemClocksByDefault) {
  SetClockOffset(0);
  // Taken before the calls, so it is a lower bound; the two seconds above it leave room for a slow
  // run.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(now, NowSeconds());
  EXPECT_LE(NowSeconds(), now + 2);
  const uint64_t a = MonotonicMicroseconds();
  const uint64_t b = MonotonicMicroseconds();
  EXPECT_LE(a, b);
}

TEST(DateString, FormatsUtcDates) {
  struct Case {
    uint64_t seconds;
    const char* date;
  };
  const Case cases[] = {
      {0, "19700101"},
      {UtcSeconds(2026, 3, 1), "20260301"},  // month and day zero-padded, no separators
      {UtcSeconds(2026, 3, 1) - 1, "20260228"},
      {UtcSeconds(2024, 2, 29, 23, 59, 59), "20240229"},
      {UtcSeconds(2036, 2, 7, 6, 28, 16), "20360207"},  // the NTP era boundary
      {UtcSeconds(2099, 12, 31, 12), "20991231"},
  };
  for (const auto& c : cases) {
    char date[kDateStringSize];
    // Filled with a visible character, so a missing terminator would not be hidden by zeros
    // already in the buffer.
    std::fill(std::begin(date), std::end(date), 'x');
    FormatDateString(c.seconds, date);
    EXPECT_STREQ(date, c.date) << c.seconds;
  }
}

TEST_F(ClockTest, TodayAndTomorrow) {
  struct Case {
    uint64_t wall;
    int64_t offset;
    const char *today, *tomorrow;
  };
  // The offset can move the day either way: 23:59:30 plus 31 s is already 2 March, and 00:00:10
  // minus 11 s is still 28 February.
  const Case cases[] = {
      {UtcSeconds(2026, 3, 1), 0, "20260301", "20260302"},
      {UtcSeconds(2026, 3, 1, 23, 59, 59), 0, "20260301", "20260302"},
      {UtcSeconds(2025, 12, 31, 23, 59, 59), 0, "20251231", "20260101"},
      {UtcSeconds(2028, 2, 28, 23, 59, 59), 0, "20280228", "20280229"},
      // the date follows network time, offset included
      {UtcSeconds(2026, 3, 1, 23, 59, 30), 31, "20260302", "20260303"},
      {UtcSeconds(2026, 3, 1, 0, 0, 10), -11, "20260228", "20260301"},
  };
  for (const auto& c : cases) {
    // The last microsecond of the second is used, so rounding up would turn 23:59:59 into the next
    // day.
    g_FakeWallMicros = c.wall * 1000000 + 999999;
    SetClockOffset(c.offset);
    char today[kDateStringSize], tomorrow[kDateStringSize];
    CurrentDateString(today);
    TomorrowDateString(tomorrow);
    EXPECT_STREQ(today, c.today) << c.wall;
    EXPECT_STREQ(tomorrow, c.tomorrow) << c.wall;
  }
}
