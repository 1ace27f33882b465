// Events and their texts, the event bus, duration texts, the byte counter, the traffic
// summary and the timed tasks on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ProxyTestSupport.h"
#include "common/Event.h"
#include "common/Format.h"
#include "common/Task.h"
#include "lib/BytesLogger.h"

using namespace std::chrono_literals;
using namespace glimmet;
using namespace glimmet::event;
using glimmet::test::FakeClock;

// Once a larger unit appears, the smaller ones follow even when zero (1h0m0s), and hours do not
// roll over into days (24h0m0s). Below one second, the unit drops to ms, µs or ns. Fractions lose
// their trailing zeros: 3723s plus 5ms is 1h2m3.005s. The bytes C2 B5 are the micro sign in UTF-8.
TEST(Duration, TextForms) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},          {1h, "1h0m0s"},       {90s, "1m30s"},          {5s, "5s"},
      {1500ms, "1.5s"},    {250ms, "250ms"},     {2us, "2\xC2\xB5s"},     {7ns, "7ns"},
      {86400s, "24h0m0s"}, {-90s, "-1m30s"},     {3723s + 5ms, "1h2m3.005s"},
      {Duration(1), "1ns"}, {Duration(1001), "1.001\xC2\xB5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

// The arguments carry their own types, so %s accepts an Error and %v writes a Duration in its text
// form. A directive without an argument leaves a marker in the output instead of failing.
TEST(Sprintf, Directives) {
  EXPECT_EQ(Sprintf("invalid interval of %d", int64_t{0}), "invalid interval of 0");
  EXPECT_EQ(Sprintf("%s = %s", std::string("a"), Error("b")), "a = b");
  EXPECT_EQ(Sprintf("%.2f%%", 3.4291), "3.43%");
  EXPECT_EQ(Sprintf("Poll interval set to %v", Duration(1min)), "Poll interval set to 1m0s");
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!(MISSING)");
}

TEST(Events, Texts) {
  EXPECT_EQ(EventOnProxyStarting().String(), "Proxy starting");
  EXPECT_EQ(EventOnProxyClientConnected().String(), "client connected");
  EXPECT_EQ(EventOnProxyConnectionFailed().String(), "Failed to connect to the client");
  EXPECT_EQ(EventOnProxyConnectionOver("DE").String(), "Proxy connection closed");
  EXPECT_EQ(EventOnProxyConnectionOver().Country, "??");
  EXPECT_EQ(EventOnCurrentNATTypeDetermined("restricted").String(), "NAT type: restricted");
}

// The rate is the scaled amount over the interval in seconds: 12345 KB / 3600 = 3.429, shown as
// 3.43, and 2 KB / 3600 rounds to 0.00.
TEST(Events, SummaryLine) {
  EventOnProxyStats e;
  e.SummaryInterval = 1h;
  e.ConnectionCount = 3;
  // After this, InboundBytes holds kilobytes, not bytes, and the unit beside it says so.
  std::tie(e.InboundBytes, e.InboundUnit) = formatTraffic(12345678);
  std::tie(e.OutboundBytes, e.OutboundUnit) = formatTraffic(2500);
  e.FailedConnectionCount = 9;  // not part of the text
  EXPECT_EQ(e.String(),
            "In the last 1h0m0s, there were 3 completed successful connections. Traffic Relayed \xE2\x86\x93 12345 KB "
            "(3.43 KB/s), \xE2\x86\x91 2 KB (0.00 KB/s).");
}

// A kilobyte is 1000 bytes here and the remainder is cut off, not rounded: 999 gives 0 and
// 12345678 gives 12345.
TEST(Events, FormatTraffic) {
  EXPECT_EQ(formatTraffic(999), std::make_pair(int64_t{0}, std::string("KB")));
  EXPECT_EQ(formatTraffic(1000).first, 1);
  EXPECT_EQ(formatTraffic(12345678).first, 12345);
}

namespace {
// Several recorders write to one vector, so its order shows the order of delivery across
// listeners. The vector is not owned and must outlive the bus that holds them.
struct Recorder : GlimmetEventReceiver {
  std::string name;
  std::vector<std::string>* log;
  Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void OnNewGlimmetEvent(const GlimmetEvent& e) override { log->push_back(name + ":" + e.String()); }
};
}  // namespace

// Adding the same listener twice makes two entries, each called in its place in the order.
// Delivery is finished when OnNewGlimmetEvent returns, so the log can be read at once.
TEST(EventBus, DeliversInOrderAndRemovesEveryEntry) {
  std::vector<std::string> log;
  auto bus = NewGlimmetEventDispatcher();
  auto a = std::make_shared<Recorder>("a", &log);
  auto b = std::make_shared<Recorder>("b", &log);
  bus->AddGlimmetEventListener(a);
  bus->AddGlimmetEventListener(b);
  bus->AddGlimmetEventListener(a);
  bus->OnNewGlimmetEvent(EventOnProxyStarting());
  EXPECT_EQ(log, (std::vector<std::string>{"a:Proxy starting", "b:Proxy starting", "a:Proxy starting"}));
  log.clear();
  bus->RemoveGlimmetEventListener(a);  // added twice: both entries go
  bus->OnNewGlimmetEvent(EventOnProxyClientConnected());
  EXPECT_EQ(log, (std::vector<std::string>{"b:client connected"}));
}

// GetStat both returns the totals and sets them back to zero, so two readers of one logger would
// split the counts between them. Each add is waited for, which is why all 20 x 100 bytes are in
// the first result.
TEST(BytesSyncLogger, CountsAndStartsANewPeriodAtEachTake) {
  auto logger = newBytesSyncLogger();
  for (int i = 0; i < 20; ++i) BlockOn(logger->AddInbound(100));  // more than the queue holds
  BlockOn(logger->AddOutbound(7));
  auto [in, out] = BlockOn(logger->GetStat());
  EXPECT_EQ(in, 2000);
  EXPECT_EQ(out, 7);
  auto [in2, out2] = BlockOn(logger->GetStat());
  EXPECT_EQ(in2, 0);
  EXPECT_EQ(out2, 0);
}

TEST(BytesSyncLogger, ConcurrentCallers) {
  auto logger = newBytesSyncLogger();
  std::vector<std::thread> threads;
  // Four threads with 250 rounds each make 1000 inbound and 2000 outbound bytes; a lost update
  // would lower a total.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        BlockOn(logger->AddInbound(1));
        BlockOn(logger->AddOutbound(2));
      }
    });
  for (auto& t : threads) t.join();
  auto [in, out] = BlockOn(logger->GetStat());
  EXPECT_EQ(in, 1000);
  EXPECT_EQ(out, 2000);
}

namespace {
struct Collector : GlimmetEventReceiver {
  std::mutex m;
  std::vector<std::string> texts;
  void OnNewGlimmetEvent(const GlimmetEvent& e) override {
    // The bus hands over all events, including those the test sends as input, so anything but a
    // summary is dropped here.
    if (dynamic_cast<const EventOnProxyStats*>(&e)) {
      std::lock_guard<std::mutex> lk(m);
      texts.push_back(e.String());
    }
  }
};
}  // namespace

// A summary draws on two sources: connection counts come from events on the bus and bytes from the
// logger. The task therefore has to be a listener on the same bus to which it sends its summaries.
// Both sources start again from zero each period, as the second text shows.
TEST(PeriodicProxyStats, SummaryEveryPeriodFromCountsAndEvents) {
  FakeClock clock;
  auto bus = NewGlimmetEventDispatcher();
  auto collector = std::make_shared<Collector>();
  bus->AddGlimmetEventListener(collector);
  auto logger = newBytesSyncLogger();
  auto stats = newPeriodicProxyStats(1h, bus, logger, &clock);
  bus->AddGlimmetEventListener(stats);
  for (int i = 0; i < 3; ++i) bus->OnNewGlimmetEvent(EventOnProxyConnectionOver());
  bus->OnNewGlimmetEvent(EventOnProxyConnectionFailed());
  bus->OnNewGlimmetEvent(EventOnProxyClientConnected());  // not counted
  BlockOn(logger->AddInbound(12345678));
  BlockOn(logger->AddOutbound(2500));
  // One minute short of the period nothing may be sent; the next advance reaches exactly one hour,
  // and the one after it two.
  clock.Advance(59min);
  EXPECT_TRUE(collector->texts.empty());
  clock.Advance(1min);
  clock.Advance(1h);
  ASSERT_EQ(collector->texts.size(), 2u);
  EXPECT_EQ(collector->texts[0],
            "In the last 1h0m0s, there were 3 completed successful connections. Traffic Relayed \xE2\x86\x93 12345 KB "
            "(3.43 KB/s), \xE2\x86\x91 2 KB (0.00 KB/s).");
  EXPECT_EQ(collector->texts[1],
            "In the last 1h0m0s, there were 0 completed successful connections. Traffic Relayed \xE2\x86\x93 0 KB "
            "(0.00 KB/s), \xE2\x86\x91 0 KB (0.00 KB/s).");
  stats->Close();
  clock.Advance(2h);
  EXPECT_EQ(collector->texts.size(), 2u);
}

// Make accepts a bad interval, and the error comes only from Start. The number in the text is the
// count of nanoseconds.
TEST(Periodic, ZeroOrNegativeIntervalFails) {
  for (Duration d : {Duration(0), Duration(-5)}) {
    auto p = task::Periodic::Make(d, [] { return Error(); });
    Error err = p->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), Sprintf("invalid interval of %d", d.count()));
  }
}

// WaitThenStart gives the caller no error, so a start that fails later can only be reported in the
// log. Advancing by zero is enough to run a wait that is already due.
TEST(Periodic, WaitThenStartLogsAFailedStart) {
  glimmet::test::LogCapture logs;
  FakeClock clock;
  auto p = task::Periodic::Make(Duration(0), [] { return Error(); });
  p->clock = &clock;
  p->WaitThenStart();
  clock.Advance(Duration(0));
  EXPECT_TRUE(logs.Has("Periodic task failed: invalid interval of 0"));
}

// The first run comes after one full interval, at 10s. Advancing by 25s reaches 35s and so passes
// 20s and 30s, which makes three runs. Start, unlike WaitThenStart, runs the work at once, hence
// the fourth run at the end.
TEST(Periodic, RunsEachIntervalAfterTheEndOfTheLastRun) {
  FakeClock clock;
  int runs = 0;
  auto p = task::Periodic::Make(10s, [&] {
    ++runs;
    return Error();
  });
  // The clock has to be set before the first start, since that call already arms a wait on it.
  p->clock = &clock;
  p->WaitThenStart();
  EXPECT_EQ(runs, 0);
  clock.Advance(10s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.PendingWaits(), std::vector<Duration>{Duration(10s)});
  clock.Advance(25s);
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(p->Start().Text().empty());  // already running: no second chain
  EXPECT_EQ(runs, 3);
  p->Close();
  EXPECT_TRUE(clock.PendingWaits().empty());
  clock.Advance(100s);
  EXPECT_EQ(runs, 3);
  // A closed task can be started again.
  EXPECT_FALSE(p->Start());
  EXPECT_EQ(runs, 4);
}

// The handler decides what an error means. Without one, the first error is returned by Start,
// closes the task and leaves no wait armed.
TEST(Periodic, FailureEndsTheTaskWithoutHandlerAndNotWithOne) {
  FakeClock clock;
  int runs = 0;
  auto failing = task::Periodic::Make(1s, [&] {
    ++runs;
    return Error("boom");
  });
  failing->clock = &clock;
  Error err = failing->Start();
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_TRUE(failing->hasClosed());
  EXPECT_TRUE(clock.PendingWaits().empty());

  // With a handler, the error goes there, Start reports success and the task goes on: runs at 0s,
  // 1s and 2s give three handled errors.
  std::vector<std::string> handled;
  auto tolerant = task::Periodic::Make(
      1s, [&] { return Error("again"); }, [&](const Error& e) { handled.push_back(e.Text()); });
  tolerant->clock = &clock;
  EXPECT_FALSE(tolerant->Start());
  clock.Advance(2s);
  EXPECT_EQ(handled.size(), 3u);
  EXPECT_FALSE(tolerant->hasClosed());
  tolerant->Close();
}

TEST(Periodic, CloseDuringARunArmsNoFurtherRun) {
  FakeClock clock;
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<int> runs{0};
  auto p = task::Periodic::Make(1s, [&] {
    // The old value is 1 on the second run, so the first run, made inside Start on the test's own
    // thread, does not block.
    if (runs++ == 1) {
      entered.set_value();
      releaseFuture.wait();
    }
    return Error();
  });
  p->clock = &clock;
  ASSERT_FALSE(p->Start());
  std::thread t([&] { clock.Advance(1s); });  // second run, blocked inside the work
  // Makes certain that the second run is inside the work before Close is called; otherwise Close
  // might only cancel a pending wait.
  entered.get_future().wait();
  // Close must return while the work is still running: the release comes after it, so a Close that
  // waited for the run would deadlock here.
  p->Close();
  release.set_value();
  t.join();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(clock.PendingWaits().empty());
}

// Each further failure doubles the wait from the minimum of 300s up to 76800s. The next doubling
// would be 153600s and is held to the maximum of 86400s.
TEST(ExpBackoff, ScheduleOfConsecutiveFailures) {
  FakeClock clock;
  bool fail = true;
  auto b = task::ExpBackoff::Make(300s, 86400s, [&] { return fail ? Error("unreachable") : Error(); },
                                  [](const Error&) {});
  b->clock = &clock;
  ASSERT_FALSE(b->Start());  // first failure
  std::vector<int64_t> waits;
  // Exactly one wait may be pending in each round. Advancing by just that length causes the next
  // failure, and with it the next wait.
  for (int i = 0; i < 10; ++i) {
    auto pending = clock.PendingWaits();
    ASSERT_EQ(pending.size(), 1u);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(pending[0]).count());
    clock.Advance(pending[0]);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 86400}));
  // A success keeps the wait reached; the next failure starts again at the minimum.
  fail = false;
  clock.Advance(clock.PendingWaits()[0]);
  EXPECT_EQ(clock.PendingWaits()[0], Duration(86400s));
  fail = true;
  clock.Advance(clock.PendingWaits()[0]);
  EXPECT_EQ(clock.PendingWaits()[0], Duration(300s));
  b->Close();
  EXPECT_TRUE(clock.PendingWaits().empty());
}

// With no failure so far, a success leads straight to the longest wait, so a healthy task runs
// only once per maximum interval.
TEST(ExpBackoff, SuccessAtStartWaitsTheMaximum) {
  FakeClock clock;
  int runs = 0;
  auto b = task::ExpBackoff::Make(300s, 86400s, [&] {
    ++runs;
    return Error();
  });
  b->clock = &clock;
  ASSERT_FALSE(b->Start());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.PendingWaits(), std::vector<Duration>{Duration(86400s)});
  clock.Advance(86400s);
  EXPECT_EQ(runs, 2);
  b->Close();
}

// The rule is the same as for Periodic: an error that nobody handles is returned by Start and ends
// the task instead of being retried.
TEST(ExpBackoff, FailureWithoutHandlerEndsIt) {
  FakeClock clock;
  auto b = task::ExpBackoff::Make(1s, 10s, [] { return Error("down"); });
  b->clock = &clock;
  EXPECT_EQ(b->Start().Text(), "down");
  EXPECT_TRUE(b->hasClosed());
  EXPECT_TRUE(clock.PendingWaits().empty());
}

// This one runs on real time. Stop tells whether it prevented the call: false once the timer has
// fired, true while it was still waiting. The 5s is only an upper bound for a slow machine.
TEST(RealClock, TimerFiresAndStopKeepsItFromFiring) {
  std::promise<void> fired;
  auto t = RealClock().AfterFunc(20ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(t->Stop());
  std::atomic<bool> late{false};
  auto t2 = RealClock().AfterFunc(50ms, [&] { late = true; });
  EXPECT_TRUE(t2->Stop());
  // Three times the timer's 50ms, so a timer that Stop had failed to cancel would have set the
  // flag by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(late.load());
}
