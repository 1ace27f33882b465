#include <gtest/gtest.h>

#include <csignal>

#include "Daemon.h"
#include "router/RouterContext.h"
#include "util/LogCapture.h"

using i2p::util::DaemonUnix;

TEST(Daemon, BandwidthOption) {
  struct Case {
    const char* text;
    bool floodfill;
    unsigned threads;
    uint64_t limit;  // KB/s afterwards
    char cap;
  };
  const Case cases[] = {
      {"", false, 8, 2048, 'P'},     {"", false, 4, 2048, 'P'},      {"", false, 3, 256, 'O'},
      {"", false, 0, 256, 'O'},      {"", true, 8, 1000000, 'X'},    {"O", false, 8, 256, 'O'},
      {"K", false, 8, 12, 'K'},      {"M", false, 8, 64, 'M'},       {"512", false, 8, 512, 'P'},
      {"0", false, 8, 48, 'L'},      {"2048b", false, 8, 2, 'K'},    {"0kb", false, 8, 0, 'K'},
      {"3mb", false, 8, 3000, 'X'},  {"2gb", false, 8, 2000000, 'X'}, {"3000gb", false, 8, 48, 'L'},
      {"99999999999", false, 8, 48, 'L'}, {"99999999999kb", false, 8, 48, 'L'}, {"130", false, 8, 130, 'O'},
  };
  for (const auto& c : cases) {
    i2p::context.SetBandwidthCap('N');  // a known starting point
    i2p::util::ApplyBandwidthOption(c.text, c.floodfill, c.threads);
    EXPECT_EQ(i2p::context.GetBandwidthLimit(), c.limit) << '"' << c.text << '"';
    EXPECT_EQ(i2p::context.GetBandwidthCap(), c.cap) << '"' << c.text << '"';
  }
  // texts that are none of the forms leave the bandwidth as it was
  for (const char* ignored : {"o", "10 kb", "10KB", "12x", "-5", "OO"}) {
    i2p::context.SetBandwidthCap('N');
    i2p::util::ApplyBandwidthOption(ignored, false, 8);
    EXPECT_EQ(i2p::context.GetBandwidthLimit(), 128u) << ignored;
  }
}

// The lines name the classes as the option's help does (letters K to X), for every choice of
// the default and for a limit that is refused.
TEST(Daemon, BandwidthLinesNameTheClass) {
  struct Case {
    const char* text;
    bool floodfill;
    unsigned threads;
    const char* line;
  };
  const Case cases[] = {
      {"", false, 8, "Daemon: bandwidth set to class P"},
      {"", false, 2, "Daemon: bandwidth set to class O"},
      {"", true, 8, "Daemon: Floodfill bandwidth set to class X"},
      {"0", false, 8, "Daemon: Unexpected bandwidth 0. Set to class L"},
  };
  for (const auto& c : cases) {
    LogCapture log("info");
    i2p::util::ApplyBandwidthOption(c.text, c.floodfill, c.threads);
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("'extra'"), std::string::npos) << text;
    EXPECT_EQ(text.find("'high'"), std::string::npos) << text;
  }
}

namespace {
// The main loop's step with a clean state; the transits table is empty here.
class MainLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    d.InstallSignalHandlers();
    d.isRunning = true;
    d.gracefulSecondsLeft = 0;
    i2p::context.SetAcceptsTunnels(true);
    for (int i = 0; i < i2p::util::kNumSignalFlags; i++) i2p::util::pendingSignals[i] = 0;
  }
  void TearDown() override {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGABRT, SIG_DFL);
    d.isRunning = true;
  }
  DaemonUnix& d = DaemonUnix::Instance();
};
}  // namespace

TEST_F(MainLoopTest, HandlerOnlySetsFlags) {
  raise(SIGHUP);
  raise(SIGUSR1);
  raise(SIGPIPE);
  EXPECT_EQ(i2p::util::pendingSignals[SIGHUP], 1);
  EXPECT_EQ(i2p::util::pendingSignals[SIGUSR1], 1);
  EXPECT_EQ(i2p::util::pendingSignals[SIGPIPE], 1);
  EXPECT_TRUE(d.HandlePending());  // none of these stops the router
  EXPECT_EQ(i2p::util::pendingSignals[SIGHUP], 0);
  EXPECT_EQ(i2p::util::pendingSignals[SIGUSR1], 0);
  EXPECT_EQ(i2p::util::pendingSignals[SIGPIPE], 0);
  EXPECT_TRUE(d.isRunning);
}

TEST_F(MainLoopTest, FirstSigintStartsGracefulShutdown) {
  raise(SIGINT);
  // no transit tunnel is left, so the countdown ends in the same pass
  EXPECT_FALSE(d.HandlePending());
  EXPECT_TRUE(d.isRunning);
  EXPECT_EQ(d.GracefulSecondsLeft(), i2p::util::kGracefulShutdownSeconds - 1);
  EXPECT_FALSE(i2p::context.AcceptsTunnels());
}

TEST_F(MainLoopTest, SigintDuringCountdownStopsAtOnce) {
  // as after the console's shutdown_start
  i2p::context.SetAcceptsTunnels(false);
  d.gracefulSecondsLeft = 300;
  raise(SIGINT);
  EXPECT_FALSE(d.HandlePending());
  EXPECT_FALSE(d.isRunning);
}

TEST_F(MainLoopTest, SigintWithoutTransitStopsAtOnce) {
  i2p::context.SetAcceptsTunnels(false);  // notransit
  raise(SIGINT);
  EXPECT_FALSE(d.HandlePending());
  EXPECT_FALSE(d.isRunning);
  EXPECT_EQ(d.GracefulSecondsLeft(), 0);
}

TEST_F(MainLoopTest, TermAndAbortStop) {
  for (int sig : {SIGTERM, SIGABRT}) {
    d.isRunning = true;
    raise(sig);
    EXPECT_FALSE(d.HandlePending()) << sig;
    EXPECT_FALSE(d.isRunning) << sig;
    EXPECT_EQ(d.GracefulSecondsLeft(), 0) << sig;
  }
}

TEST_F(MainLoopTest, CountdownEndsAtZero) {
  i2p::context.SetAcceptsTunnels(false);
  d.gracefulSecondsLeft = 1;
  EXPECT_FALSE(d.HandlePending());
  EXPECT_EQ(d.GracefulSecondsLeft(), 0);
  // a cancelled countdown (console's shutdown_cancel) keeps the router running
  d.gracefulSecondsLeft = 0;
  EXPECT_TRUE(d.HandlePending());
}

TEST_F(MainLoopTest, SignalsOfOneSecondAllActedOn) {
  raise(SIGTERM);
  raise(SIGUSR1);
  raise(SIGHUP);
  EXPECT_FALSE(d.HandlePending());
  EXPECT_FALSE(d.isRunning);
  for (int sig : {SIGHUP, SIGUSR1, SIGTERM}) EXPECT_EQ(i2p::util::pendingSignals[sig], 0) << sig;
}
