// The proxy's start-up checks, client slots, poll ticker and the poll loop's behaviour while
// the relay is unreachable; everything stays on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ProxyTestSupport.h"
#include "lib/GlimmetProxy.h"

using namespace std::chrono_literals;
using namespace glimmet;
using namespace glimmet::test;

namespace {
// Loopback ports where nothing listens.
constexpr const char* kDeadBroker = "https://127.0.0.1:1/";
constexpr const char* kDeadProbe = "https://127.0.0.1:1/probe";
constexpr const char* kDeadRelay = "wss://127.0.0.1:1/";

// Each endpoint points at loopback, and the 200 ms and 100 ms poll intervals are short enough for
// several ticks to pass within a test. A test changes single fields on the result before it calls
// Start.
std::shared_ptr<GlimmetProxy> LoopbackProxy() {
  auto p = std::make_shared<GlimmetProxy>();
  p->BrokerURL = kDeadBroker;
  p->NATProbeURL = kDeadProbe;
  p->RelayURL = kDeadRelay;
  p->STUNURL = "stun:127.0.0.1:9";
  // The closing "$" is required: Start refuses the same pattern without it, as the last row of
  // ConfigurationErrorsReturnAtOnce shows.
  p->RelayDomainNamePattern = "localhost$";
  p->PollInterval = 200ms;
  p->MinPollInterval = 100ms;
  return p;
}
}  // namespace

// Each case starts from a proxy with usable settings and spoils a single one, so the returned
// error can be put down to that setting.
TEST(ProxyStartTest, ConfigurationErrorsReturnAtOnce) {
  struct Case {
    std::string name;
    std::function<void(GlimmetProxy&)> set;
    std::string error;  // the start of the returned text
  } cases[] = {
      {"broker", [](GlimmetProxy& p) { p.BrokerURL = "https://[::1/"; }, "error configuring broker: invalid broker url: "},
      {"stun", [](GlimmetProxy& p) { p.STUNURL = "stun:a\x01"; }, "invalid stun url: "},
      {"stun scheme", [](GlimmetProxy& p) { p.STUNURL = ":19302"; }, "invalid stun url: "},
      {"relay", [](GlimmetProxy& p) { p.RelayURL = "wss://relay\n/"; }, "invalid default relay url: "},
      {"pattern empty", [](GlimmetProxy& p) { p.RelayDomainNamePattern = ""; }, "invalid relay domain name pattern"},
      {"pattern without $", [](GlimmetProxy& p) { p.RelayDomainNamePattern = "localhost"; },
       "invalid relay domain name pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so lines from an earlier case cannot satisfy or spoil the check,
    // and declared before the proxy so that it outlives it.
    LogCapture logs;
    auto p = LoopbackProxy();
    c.set(*p);
    auto start = std::chrono::steady_clock::now();
    Error err = p->Start();
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail that
    // follows the prefix is left open.
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Nothing was measured: the errors come before any network activity.
    EXPECT_FALSE(logs.Has("Checking our NAT type"));
  }
}

TEST(ProxyStartTest, DefaultsAppliedOnlyWhenUnset) {
  auto p = LoopbackProxy();
  p->RelayDomainNamePattern = "";  // stops Start after the defaults
  // Zero intervals and an empty broker URL count as unset. The defaults are written into the
  // proxy's own fields, which is why they can be read back after Start has returned its error.
  p->PollInterval = Duration(0);
  p->MinPollInterval = Duration(0);
  p->BrokerURL = "";
  EXPECT_TRUE(p->Start());
  EXPECT_EQ(p->PollInterval, 5s);
  EXPECT_EQ(p->MinPollInterval, 1s);
  EXPECT_EQ(p->BrokerURL, kDefaultBrokerURL);
  // The relay and probe URLs were set by LoopbackProxy and must come through unchanged, while the
  // proxy type was not set by the test at all.
  EXPECT_EQ(p->RelayURL, kDeadRelay);
  EXPECT_EQ(p->ProxyType, "standalone");
  EXPECT_EQ(p->NATProbeURL, kDeadProbe);
}

// A relay that cannot be reached keeps the loop from polling: five ticks of the loop pass
// without a poll. The failed NAT measurement leaves the type "unknown"; Stop ends Start at
// the next tick.
TEST(ProxyStartTest, UnreachableRelayStopsPollsAndStopEndsStart) {
  LogCapture logs;
  auto p = LoopbackProxy();
  // Four clients against ports 40000 to 40005, six in all, is enough to bring the warning about a
  // narrow range that is looked for below.
  p->Capacity = 4;
  p->EphemeralMinPort = 40000;
  p->EphemeralMaxPort = 40005;
  auto events = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  // Events may arrive on the thread that runs Start, so the vector is guarded by a mutex that the
  // receiver shares with the test body.
  struct Rec : event::GlimmetEventReceiver {
    std::shared_ptr<std::vector<std::string>> v;
    std::shared_ptr<std::mutex> m;
    void OnNewGlimmetEvent(const event::GlimmetEvent& e) override {
      std::lock_guard<std::mutex> lk(*m);
      v->push_back(e.String());
    }
  };
  auto rec = std::make_shared<Rec>();
  rec->v = events;
  rec->m = m;
  // The dispatcher and its listener have to be in place before the thread starts, because "Proxy
  // starting" is the first event expected.
  p->EventDispatcher = event::NewGlimmetEventDispatcher();
  p->EventDispatcher->AddGlimmetEventListener(rec);
  // Written by the thread and read only after join, so it needs no lock.
  Error result;
  std::thread t([&] { result = p->Start(); });
  EXPECT_TRUE(logs.WaitFor("Connection to bridge at wss://", 20s));
  // A poll of the dead broker is logged before the loop waits for its next tick.
  const auto ticksFrom = p->PollTicks();
  // Five ticks at 200 ms take about one second; the 30 seconds are just a ceiling that turns a
  // stalled loop into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (p->PollTicks() < ticksFrom + 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(p->PollTicks(), ticksFrom + 5) << "the poll loop did not tick";
  EXPECT_FALSE(p->RelayReachable());
  EXPECT_FALSE(logs.Has("Error polling broker")) << "polled while the relay was unreachable";
  EXPECT_TRUE(logs.Has("Warning: ephemeral ports range seems narrow (40000-40005) for the client capacity (4)."));
  EXPECT_TRUE(logs.Has("Error checking NAT type: "));
  EXPECT_EQ(p->getCurrentNATType(), "unknown");
  // The time runs from before Stop until the join, so it covers the whole way out of Start. With a
  // tick every 200 ms, ending at the next one fits well within a second.
  auto stopAt = std::chrono::steady_clock::now();
  p->Stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
  // An Error is true when it holds a failure, so a Start that was ended by Stop has to return an
  // empty one.
  EXPECT_FALSE(result) << result.Text();
  std::lock_guard<std::mutex> lk(*m);
  // Comparing the whole vector fixes the order as well, and fails if any further event is sent.
  EXPECT_EQ(*events, (std::vector<std::string>{"Proxy starting", "NAT type: unknown"}));
}

TEST(ProxyStartTest, SlotsBlockAtCapacity) {
  auto tokens = newTokens(1);
  tokens->get();
  EXPECT_EQ(tokens->count(), 1);
  // Atomic because the waiting thread writes it while this thread is reading it.
  std::atomic<bool> second{false};
  std::thread t([&] {
    tokens->get();
    second = true;
  });
  // Gives the thread time to enter get; the count of 2 below then shows that it got there and is
  // waiting, not merely late.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second) << "a second slot was handed out at capacity 1";
  EXPECT_EQ(tokens->count(), 2);  // the waiter is counted
  // Giving back the first slot is what lets the blocked get return; without it the join would
  // hang.
  tokens->ret();
  t.join();
  EXPECT_TRUE(second);
  tokens->ret();
  EXPECT_EQ(tokens->count(), 0);
}

// A capacity of 0 means no limit. All 100 calls run on one thread with nobody to give a slot back,
// so a single blocking get would hang the test.
TEST(ProxyStartTest, UnlimitedSlotsOnlyCount) {
  auto tokens = newTokens(0);
  for (int i = 0; i < 100; ++i) tokens->get();
  EXPECT_EQ(tokens->count(), 100);
  for (int i = 0; i < 100; ++i) tokens->ret();
  EXPECT_EQ(tokens->count(), 0);
}

// Only lower bounds are checked, with 5 and 10 ms of slack, since a busy machine can make a tick
// late but must not make it early.
TEST(ProxyStartTest, TickerResetGivesAFullPeriod) {
  PollTicker ticker(50ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticker.Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
  // Had the old 50 ms period stayed in force, the next Wait would return far short of the 290 ms
  // asked for.
  ticker.Reset(300ms);
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticker.Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 290ms);
  // Stop comes after 50 ms, well before the next 300 ms tick is due, so the false from Wait can
  // only come from Stop waking it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    ticker.Stop();
  });
  EXPECT_FALSE(ticker.Wait());
  stopper.join();
}

TEST(ProxyStartTest, SdpIndentAndUrlChecks) {
  // A tab follows every line break, the last one included, which is why the result ends in a tab.
  EXPECT_EQ(IndentSdp("v=0\r\no=-\r\n"), "v=0\r\n\to=-\r\n\t");
  // the ICE password of a description never reaches the log; other lines stay as they are
  const std::pair<std::string, std::string> redactions[] = {
      {"a=ice-ufrag:abcd\r\na=ice-pwd:s3cretPassw0rdOfTwentyTwo\r\na=setup:actpass\r\n",
       "a=ice-ufrag:abcd\r\na=ice-pwd:[redacted]\r\na=setup:actpass\r\n"},
      {"a=ice-pwd:one\na=ice-pwd:two", "a=ice-pwd:[redacted]\na=ice-pwd:[redacted]"},
      {"v=0\r\na=x-ice-pwd:keep\r\n", "v=0\r\na=x-ice-pwd:keep\r\n"},
      {"a=ice-pwd:", "a=ice-pwd:[redacted]"},
      {"", ""},
  };
  // The rows fix that the attribute counts only at the start of a line, that CRLF and bare LF
  // endings are kept, and that an empty password still gets the marker.
  for (const auto& [in, out] : redactions) EXPECT_EQ(RedactSdpCredentials(in), out) << in;
  EXPECT_EQ(SdpForLog("v=0\r\na=ice-pwd:pw\r\n"), "v=0\r\n\ta=ice-pwd:[redacted]\r\n\t");
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"stun:a:19302,stun:b:3478", true},
      {"stun:a:19302, stun:b:3478", true},  // the blank stays with the second entry
      {"wss://relay.example/", true},
      {"relative/path", true},
      {":nothing", false},
      {"st un:x", false},
      {"wss://x\x7f/", false},
  };
  // The parser returns an Error, so a URL is accepted when the result is false.
  for (const auto& c : cases) EXPECT_EQ(!ParseURLLeniently(c.url), c.ok) << c.url;
}
