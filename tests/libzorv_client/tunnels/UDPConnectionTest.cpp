// The sequencing layer of the UDP tunnels, driven with an injected clock and a recorder in
// place of the datagram destination.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tunnels/UDPConnection.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace {

using i2p::client::UDPConnection;

// One datagram as the connection handed it over. The map keeps only the three options the tests
// know, while numOptions counts all of them, so an unexpected option still shows.
struct Sent {
  bool raw = false;
  size_t len = 0;
  uint16_t fromPort = 0, toPort = 0;
  bool hasOptions = false;
  size_t numOptions = 0;
  std::map<std::string, std::string> options;
};

// Replaces each outgoing step with a record in memory. Time is the member now, which tests move by
// hand, so that time-outs and round trips take no real time.
class RecordingConnection : public UDPConnection {
 public:
  RecordingConnection(boost::asio::io_context& io, int version) : UDPConnection(io, nullptr) {
    i2p::data::IdentHash remote;
    remote.data()[0] = 7;
    // The session has no destination behind it and only gives the connection a protocol version to
    // go by. Placing it in the cache lets the connection use it without looking one up.
    session = std::make_shared<i2p::datagram::DatagramSession>(nullptr, remote);
    session->SetVersion(version);
    m_SessionCache = session;
    SetRemote(remote);
    // The clock reads the member on every call, so a change to now takes effect at once.
    SetClock([this] { return now; });
  }
  void Send(size_t len = 100) {
    std::vector<uint8_t> buf(len, 0x55);
    SendPacket(buf.data(), buf.size(), 11, 22, nullptr);
  }
  // Hands over options as if a datagram had brought them. A reply they ask for is expected to go
  // out from port 33 to port 44.
  void Options(std::map<std::string, std::string> kv, bool resetOnRequest = true) {
    i2p::util::Mapping m;
    for (auto& [k, v] : kv) m.Insert(k, v);
    ProcessOptions(m, 33, 44, resetOnRequest);
  }
  // A default error code means success, so this acts as the expiry of the acknowledgement timer
  // without running the loop.
  void Timeout() { HandleAckTimeout({}); }

  std::shared_ptr<i2p::datagram::DatagramSession> session;
  uint64_t now = 1000000;
  std::vector<Sent> sent;
  int flushes = 0, pathResets = 0, leaseSetRequests = 0;

 protected:
  void EmitDatagram(const std::shared_ptr<i2p::datagram::DatagramSession>&, const uint8_t*, size_t len,
                    uint16_t fromPort, uint16_t toPort, const i2p::util::Mapping* options) override {
    Sent s;
    s.len = len;
    s.fromPort = fromPort;
    s.toPort = toPort;
    s.hasOptions = options != nullptr;
    if (options) {
      s.numOptions = options->GetSize();
      // Options are copied out here because the mapping belongs to the caller.
      for (const char* k : {"seqn", "acked", "flags"})
        if (options->Contains(k)) s.options[k] = std::string(options->Get(k));
    }
    sent.push_back(s);
  }
  void EmitRawDatagram(const std::shared_ptr<i2p::datagram::DatagramSession>&, const uint8_t*, size_t len,
                       uint16_t fromPort, uint16_t toPort) override {
    Sent s;
    s.raw = true;
    s.len = len;
    s.fromPort = fromPort;
    s.toPort = toPort;
    sent.push_back(s);
  }
  void FlushDatagrams(const std::shared_ptr<i2p::datagram::DatagramSession>&) override { flushes++; }
  void ResetPath(const std::shared_ptr<i2p::datagram::DatagramSession>&, bool requestLeaseSet) override {
    pathResets++;
    if (requestLeaseSet) leaseSetRequests++;
  }
};

// The io_context is declared first, so that it outlives the connection and its timer.
struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<RecordingConnection> c;
  explicit Fixture(int version = 3) : c(std::make_shared<RecordingConnection>(io, version)) {}
  // One tracked packet acknowledged rtt ms later: one RTT sample.
  void Sample(uint64_t rtt) {
    // A step of 1000 ms is more than the longest tracking gap of 100 ms, so the packet goes out
    // with its number and not raw.
    c->now += 1000;
    c->Send();
    c->now += rtt;
    // The next number less one is the packet just sent, so the time added after sending is exactly
    // its round trip.
    c->Options({{"acked", std::to_string(c->GetNextSeqn() - 1)}});
  }
};

// The first sample sets the smoothed RTT, and half of it the variation. The RTO is the RTT plus
// four times the variation, kept between 500 and 8000 ms. For 100 and then 300 the variation is
// 350 / 4 = 87 in whole numbers and the RTT 1000 / 8 = 125, giving 125 + 348 = 473. A repeated 400
// lowers the variation from 200 to 600 / 4 = 150, so the RTO is 1000.
TEST(UDPConnection, RttSamplesGiveSmoothedValuesAndClampedRto) {
  struct Case {
    std::vector<uint64_t> samples;
    uint64_t srtt, rttvar, rto;
  } cases[] = {
      {{}, 0, 0, 8000},              // no sample: the longest
      {{100}, 100, 50, 500},         // 300 raised to the floor
      {{100, 300}, 125, 87, 500},    // (150 + 200) / 4, (700 + 300) / 8; 473 raised
      {{400, 400}, 400, 150, 1000},  // the variation decays
      {{3000}, 3000, 1500, 8000},    // 9000 cut to the ceiling
  };
  for (const auto& k : cases) {
    boost::asio::io_context io;
    auto c = std::make_shared<RecordingConnection>(io, 3);
    uint64_t t = 0;
    for (auto s : k.samples) c->UpdateRtt(s, t += 1000);
    EXPECT_EQ(c->GetSmoothedRtt(), k.srtt) << k.samples.size();
    EXPECT_EQ(c->GetRttVar(), k.rttvar) << k.samples.size();
    EXPECT_EQ(c->GetRto(), k.rto) << k.samples.size();
  }
}

TEST(UDPConnection, AcknowledgementsOfTrackedPacketsAreTheSamples) {
  // 100 ms, then 300 ms: the RTO of the edge case, through the options alone
  Fixture f;
  f.Sample(100);
  EXPECT_EQ(f.c->GetSmoothedRtt(), 100u);
  f.Sample(300);
  EXPECT_EQ(f.c->GetSmoothedRtt(), 125u);
  EXPECT_EQ(f.c->GetRttVar(), 87u);
  EXPECT_EQ(f.c->GetRto(), 500u);
  EXPECT_TRUE(f.c->GetUnacked().empty());
  // Zero means that no acknowledgement is awaited.
  EXPECT_EQ(f.c->GetAwaitedSeqn(), 0u);
}

// From 100 up to 999 ms the gap is a tenth of the RTT, cut to whole milliseconds, and in the rows
// below and above that it is 100. The pacing interval is the RTT itself but at least 50 ms, or
// 8000 without a sample.
TEST(UDPConnection, TrackingGapAndPacingFollowTheSmoothedRtt) {
  struct Case {
    uint64_t srtt, gap, pacing;
  } cases[] = {
      {0, 100, 8000}, {30, 100, 50}, {50, 100, 50}, {100, 10, 100}, {450, 45, 450}, {999, 99, 999}, {1500, 100, 1500},
  };
  for (const auto& k : cases) {
    boost::asio::io_context io;
    auto c = std::make_shared<RecordingConnection>(io, 3);
    if (k.srtt) c->UpdateRtt(k.srtt, 1);
    EXPECT_EQ(c->GetTrackingGap(), k.gap) << k.srtt;
    EXPECT_EQ(c->GetPacingInterval(), k.pacing) << k.srtt;
  }
}

// The window is the minimum RTT plus 100 ms, times the peak rate, divided by 500, and kept between
// 500 and the maximum. For 150 ms and 400 packets in 200 ms that is 250 x 2000 / 500 = 1000.
TEST(UDPConnection, WindowFromMinimumRttAndPeakRate) {
  struct Case {
    uint64_t minRtt;
    uint32_t packetsIn200ms;  // the peak rate is five times this
    uint64_t maxWindow, window;
  } cases[] = {
      {0, 400, 8192, 500},      // no RTT sample
      {150, 0, 8192, 500},      // no rate
      {150, 400, 8192, 1000},   // (250 x 2000) / 500
      {150, 400, 800, 800},     // cut to the maximum window
      {150, 400, 500, 500},     //
      {50, 200, 8192, 500},     // 300 raised to the floor
      {900, 1000, 20000, 10000},  // (1000 x 5000) / 500
  };
  for (const auto& k : cases) {
    boost::asio::io_context io;
    auto c = std::make_shared<RecordingConnection>(io, 3);
    c->SetMaxWindow(k.maxWindow);
    if (k.minRtt) c->UpdateRtt(k.minRtt, 1);
    // The first call only sets the starting point. The second, 200 ms later, is just long enough
    // after it to give a rate.
    c->UpdateRate(0, 10000);
    c->UpdateRate(k.packetsIn200ms, 10200);
    EXPECT_EQ(c->GetPeakRate(), k.packetsIn200ms * 5) << k.minRtt << " " << k.packetsIn200ms;
    EXPECT_EQ(c->GetWindow(), k.window) << k.minRtt << " " << k.packetsIn200ms << " " << k.maxWindow;
  }
}

TEST(UDPConnection, MinimumRttRisesOnlyAfterItsWindow) {
  boost::asio::io_context io;
  auto c = std::make_shared<RecordingConnection>(io, 3);
  // The 100 from time 1 still counts at 17001. By 32001 it has lapsed, and the lowest sample
  // remembered since is 300, not the 350 that has just come. A lower sample such as 50 takes over
  // at once.
  struct Step {
    uint64_t rtt, at, min;
  } steps[] = {{100, 0 + 1, 100}, {300, 16001, 100}, {300, 17001, 100}, {350, 32001, 300}, {50, 33001, 50}};
  for (const auto& s : steps) {
    c->UpdateRtt(s.rtt, s.at);
    EXPECT_EQ(c->GetMinRtt(), s.min) << s.at;
  }
}

TEST(UDPConnection, PeakRateIsKeptFiveSeconds) {
  boost::asio::io_context io;
  auto c = std::make_shared<RecordingConnection>(io, 3);
  c->UpdateRate(0, 1000);
  c->UpdateRate(200, 1200);  // 1000/s
  EXPECT_EQ(c->GetPeakRate(), 1000u);
  c->UpdateRate(20, 1400);  // 100/s, lower: the peak stays
  EXPECT_EQ(c->GetPeakRate(), 1000u);
  c->UpdateRate(10, 1500);  // under 200 ms: no measurement
  EXPECT_EQ(c->GetPeakRate(), 1000u);
  // The 10 packets of the call at 1500 gave no rate but were kept: 20 packets in the 4900 ms since
  // 1400 make 4 per second. The peak from 1200 is by now 5100 ms old.
  c->UpdateRate(10, 6300);  // the peak is over 5 s old: the low rate replaces it
  EXPECT_EQ(c->GetPeakRate(), 4u);
}

// Flags 6 are the restart bit 4 and the acknowledgement request 2. The restart bit stays on each
// sequenced packet until the first acknowledgement arrives.
TEST(UDPConnection, FirstPacketAsksForAcknowledgementAndRestart) {
  Fixture f;
  f.c->Send();
  ASSERT_EQ(f.c->sent.size(), 1u);
  const auto& first = f.c->sent[0];
  EXPECT_FALSE(first.raw);
  EXPECT_EQ(first.options.at("seqn"), "1");
  EXPECT_EQ(first.options.at("flags"), "6");
  EXPECT_FALSE(first.options.count("acked"));
  EXPECT_EQ(first.fromPort, 11);
  EXPECT_EQ(first.toPort, 22);
  EXPECT_EQ(f.c->GetAwaitedSeqn(), 1u);
  EXPECT_TRUE(f.c->IsAckTimerArmed());
  EXPECT_EQ(f.c->GetLastAckTimeout(), 8000u);
  EXPECT_EQ(f.c->GetWindow(), 500u);
  // within the tracking gap the next goes raw but takes a sequence number
  f.c->now += 50;
  f.c->Send();
  ASSERT_EQ(f.c->sent.size(), 2u);
  EXPECT_TRUE(f.c->sent[1].raw);
  EXPECT_EQ(f.c->GetNextSeqn(), 3u);
  // past the gap: sequenced again; the peer's number goes in "acked" once one came
  f.c->Options({{"seqn", "9"}});
  f.c->now += 200;
  f.c->Send();
  ASSERT_EQ(f.c->sent.size(), 3u);
  EXPECT_EQ(f.c->sent[2].options.at("seqn"), "3");
  EXPECT_EQ(f.c->sent[2].options.at("acked"), "9");
  EXPECT_EQ(f.c->sent[2].options.at("flags"), "6");  // no RTT sample yet: tracked; restart still pending
  // the first acknowledgement ends the restart: flags 2 from then on
  f.c->now += 100;
  f.c->Options({{"acked", "3"}});
  EXPECT_FALSE(f.c->IsRestartPending());
  f.c->now += 200;
  f.c->Send();
  EXPECT_EQ(f.c->sent.back().options.at("flags"), "2");
  // Each of the four Send calls flushes once, the raw one included.
  EXPECT_EQ(f.c->flushes, 4);
}

TEST(UDPConnection, FormsBelowDatagram3CarryNoOptions) {
  // Older forms have no options to carry numbers or acknowledgements. The choice between full and
  // raw datagrams still follows the gap, but nothing is tracked and no timer runs.
  for (int version : {1, 2}) {
    Fixture f(version);
    f.c->Send();
    f.c->now += 50;
    f.c->Send();
    ASSERT_EQ(f.c->sent.size(), 2u) << version;
    EXPECT_FALSE(f.c->sent[0].raw) << version;
    EXPECT_FALSE(f.c->sent[0].hasOptions) << version;
    EXPECT_TRUE(f.c->sent[1].raw) << version;
    EXPECT_TRUE(f.c->GetUnacked().empty()) << version;
    EXPECT_FALSE(f.c->IsAckTimerArmed()) << version;
  }
}

TEST(UDPConnection, ReceivedOptions) {
  // Flag 1 asks for a path reset, 2 for an acknowledgement and 4 for a restart, so 7 is all three.
  // The value 258 has bit 2 set but is out of range and is ignored as a whole, while the valid
  // seqn beside it still counts.
  struct Case {
    const char* name;
    uint32_t lastBefore;
    std::map<std::string, std::string> options;
    bool resetOnRequest;
    uint32_t lastAfter;
    bool reply;
    int pathResets;
  } cases[] = {
      {"seqn raises", 0, {{"seqn", "5"}}, true, 5, false, 0},
      {"seqn never lowers", 10, {{"seqn", "5"}}, true, 10, false, 0},
      {"restart lowers", 10, {{"seqn", "5"}, {"flags", "4"}}, true, 5, false, 0},
      {"restart needs a seqn", 10, {{"seqn", "0"}, {"flags", "4"}}, true, 10, false, 0},
      {"ack request", 3, {{"seqn", "8"}, {"flags", "2"}}, true, 8, true, 0},
      {"path reset on request", 0, {{"flags", "1"}}, true, 0, false, 1},
      {"client ignores path reset", 0, {{"flags", "1"}}, false, 0, false, 0},
      {"all three", 10, {{"seqn", "4"}, {"flags", "7"}}, true, 4, true, 1},
      {"flags out of range", 0, {{"seqn", "5"}, {"flags", "258"}}, true, 5, false, 0},
      {"flags not a number", 0, {{"flags", "2x"}}, true, 0, false, 0},
      {"seqn negative", 6, {{"seqn", "-1"}}, true, 6, false, 0},
      {"seqn over 32 bits", 6, {{"seqn", "4294967296"}}, true, 6, false, 0},
  };
  for (const auto& k : cases) {
    Fixture f;
    // The earlier number is set through the same path without flags, so it causes no reply that
    // would upset the count below.
    if (k.lastBefore) f.c->Options({{"seqn", std::to_string(k.lastBefore)}});
    f.c->Options(k.options, k.resetOnRequest);
    EXPECT_EQ(f.c->GetLastReceivedSeqn(), k.lastAfter) << k.name;
    EXPECT_EQ(f.c->pathResets, k.pathResets) << k.name;
    ASSERT_EQ(f.c->sent.size(), k.reply ? 1u : 0u) << k.name;
    if (k.reply) {
      const auto& r = f.c->sent[0];
      EXPECT_EQ(r.len, 0u) << k.name;
      // The reply carries the acknowledgement alone, with no number of its own and no flags, so
      // the two ends do not go on answering each other.
      EXPECT_EQ(r.numOptions, 1u) << k.name;
      EXPECT_EQ(r.options.at("acked"), std::to_string(k.lastAfter)) << k.name;
      EXPECT_EQ(r.fromPort, 33) << k.name;
      EXPECT_EQ(r.toPort, 44) << k.name;
      // A reply counts as a sequenced send, so it also moves the start of the tracking gap.
      EXPECT_EQ(f.c->GetLastSequencedSend(), f.c->now) << k.name;
    }
  }
}

TEST(UDPConnection, AckBelowTheOldestOnlyEndsTheRestart) {
  Fixture f;
  f.c->Send();
  ASSERT_EQ(f.c->GetAwaitedSeqn(), 1u);
  f.c->now += 100;
  // The oldest tracked packet is 1, so 0 covers none. It still proves that the peer answers, which
  // ends the restart, but the packet stays listed, the timer goes on and no sample is taken.
  f.c->Options({{"acked", "0"}});
  EXPECT_FALSE(f.c->IsRestartPending());
  EXPECT_EQ(f.c->GetUnacked().size(), 1u);
  EXPECT_EQ(f.c->GetAwaitedSeqn(), 1u);
  EXPECT_TRUE(f.c->IsAckTimerArmed());
  EXPECT_EQ(f.c->GetSmoothedRtt(), 0u);
}

// A time-out clears the awaited number but keeps the packet in the list. The next acknowledgement
// then empties the list whatever its number, even with 0.
TEST(UDPConnection, AckWithoutAwaitedCoversEverythingOutstanding) {
  Fixture f;
  f.c->Send();
  f.c->now += 1000;
  f.c->Timeout();  // nothing awaited any more, the packet stays listed
  ASSERT_EQ(f.c->GetAwaitedSeqn(), 0u);
  ASSERT_EQ(f.c->GetUnacked().size(), 1u);
  f.c->Options({{"acked", "0"}});
  EXPECT_TRUE(f.c->GetUnacked().empty());
  EXPECT_TRUE(f.c->IsConfirmed());
}

TEST(UDPConnection, TimeoutsBackOffUpToEightTimesTheRto) {
  // Each time-out doubles the wait, up to eight times the RTO and never over 8000 ms. A sample of
  // 100 gives an RTO of 500, so the waits are 500, 1000, 2000 and 4000 and then stay at 4000.
  struct Case {
    uint64_t sample;  // 0: none
    std::vector<uint64_t> timeouts;
  } cases[] = {
      {100, {500, 1000, 2000, 4000, 4000}},
      {1500, {7500, 8000, 8000, 8000, 8000}},  // RTO 1500 + 3000 = 4500? see below
      {0, {8000, 8000, 8000, 8000, 8000}},
  };
  // 1500: variation 750, RTO 4500, so the table is 4500, 8000, ...
  cases[1].timeouts = {4500, 8000, 8000, 8000, 8000};
  for (const auto& k : cases) {
    Fixture f;
    if (k.sample) f.Sample(k.sample);
    f.c->now += 1000;
    f.c->Send();  // tracked: the timer waits for it
    for (size_t i = 0; i < k.timeouts.size(); i++) {
      EXPECT_EQ(f.c->GetConsecutiveTimeouts(), i) << k.sample;
      EXPECT_EQ(f.c->GetLastAckTimeout(), k.timeouts[i]) << k.sample << " after " << i << " time-outs";
      // Without this the third time-out could find the peer silent for too long, reset the path
      // and set the count of time-outs back to zero.
      f.c->NoteReceipt();  // the peer is heard: no path reset
      f.c->Timeout();
    }
  }
}

// Two conditions are needed: three time-outs in a row and a peer silent for more than 8000 ms, as
// exactly 8000 does not do. After 40000 ms the last probe also asks the peer to reset its path and
// restart, flags 7, while after 10000 it carries the plain request 2.
TEST(UDPConnection, SilentPeerMakesTheThirdTimeoutResetThePath) {
  struct Case {
    uint64_t silence;
    int timeouts;
    int pathResets;
    const char* lastFlags;
  } cases[] = {
      {10000, 3, 1, "2"}, {40000, 3, 1, "7"}, {40000, 2, 0, "2"}, {5000, 3, 0, "2"}, {8000, 3, 0, "2"},
  };
  for (const auto& k : cases) {
    Fixture f;
    f.c->NoteReceipt();
    f.c->Send();
    f.c->now += k.silence;
    // The clock stands still between the time-outs, so each of them sees the same silence.
    for (int i = 0; i < k.timeouts; i++) f.c->Timeout();
    EXPECT_EQ(f.c->pathResets, k.pathResets) << k.silence << "/" << k.timeouts;
    EXPECT_EQ(f.c->leaseSetRequests, k.pathResets) << k.silence << "/" << k.timeouts;
    // The path reset sets the count back to zero, so another one needs three new time-outs.
    EXPECT_EQ(f.c->GetConsecutiveTimeouts(), k.pathResets ? 0u : uint32_t(k.timeouts));
    // The first packet and then one empty probe for each time-out.
    ASSERT_EQ(f.c->sent.size(), size_t(1 + k.timeouts));
    const auto& probe = f.c->sent.back();
    EXPECT_EQ(probe.options.at("flags"), k.lastFlags) << k.silence << "/" << k.timeouts;
    EXPECT_EQ(probe.len, 0u);
    EXPECT_EQ(probe.fromPort, 0);
    EXPECT_EQ(probe.toPort, 0);
    // each probe takes a number of its own and is not tracked
    EXPECT_EQ(probe.options.at("seqn"), std::to_string(1 + k.timeouts));
    EXPECT_EQ(f.c->GetUnacked().size(), 1u);
  }
}

TEST(UDPConnection, TimeoutWhilePendingSuspendsSamples) {
  Fixture f;
  f.c->Send();
  // The clock passes the 8000 ms that the timer waits when there is no sample.
  f.c->now += 9000;
  f.c->Timeout();
  EXPECT_FALSE(f.c->IsConfirmed());
  // nothing awaited: the next acknowledgement covers the outstanding packet, confirms again,
  // and gives no sample, since the packet went out before the time-out
  f.c->Options({{"acked", "0"}});
  EXPECT_FALSE(f.c->IsRestartPending());
  EXPECT_TRUE(f.c->IsConfirmed());
  EXPECT_TRUE(f.c->GetUnacked().empty());
  EXPECT_EQ(f.c->GetSmoothedRtt(), 0u);
}

// Packet 1 stays unacknowledged, so the window fills as the next number moves away from it. After
// that a single packet per pacing interval gets through, marked for acknowledgement, and the
// others are dropped and counted.
TEST(UDPConnection, FullWindowDropsAndForcesOnePacketPerPacingInterval) {
  LogCapture log;
  Fixture f;
  f.c->Send();  // 1, tracked
  std::vector<uint8_t> buf(10);
  size_t left = 600;
  UDPConnection::Drain drain = [&](const uint8_t*& b, size_t& n, uint16_t& p) {
    if (!left) return false;
    left--;
    b = buf.data();
    n = buf.size();
    p = 11;
    return true;
  };
  // up to 64 drained per packet, all raw: fill the window past 1 + 500
  while (f.c->GetNextSeqn() <= 502) {
    f.c->now += 1;
    f.c->SendPacket(buf.data(), buf.size(), 11, 22, drain);
  }
  ASSERT_TRUE(f.c->IsWindowFull());
  const size_t before = f.c->sent.size();
  f.c->now += 1;
  f.c->Send();  // the pacing interval (8000 ms without a sample) has passed since no forced send
  ASSERT_EQ(f.c->sent.size(), before + 1);
  EXPECT_EQ(f.c->sent.back().options.at("flags"), "6");  // forced packets are tracked
  // These 100 ms lie well within the pacing interval of 8000 ms that began with the forced packet,
  // so all 100 packets are dropped.
  for (int i = 0; i < 100; i++) {
    f.c->now += 1;
    f.c->Send();
  }
  EXPECT_EQ(f.c->sent.size(), before + 1);
  EXPECT_EQ(f.c->GetWindowDrops(), 100u);
  {
    const auto lines = log.StopAndRead();
    // The drops are logged as a total and not one line each, so that a full window cannot flood
    // the log.
    EXPECT_EQ(LogCapture::Count(lines, "UDP Connection: Window full (front=1 next="), 2u);
    EXPECT_EQ(LogCapture::Count(lines, "), dropped 100 packets"), 1u);
  }
  // entries older than 8 s are forgotten: the window opens again
  f.c->now += 8001;
  f.c->Send();
  EXPECT_EQ(f.c->sent.size(), before + 2);
  EXPECT_FALSE(f.c->IsWindowFull());
}

TEST(UDPConnection, DrainSendsUpTo64WaitingPacketsRaw) {
  Fixture f;
  std::vector<uint8_t> buf(10);
  size_t left = 70;
  UDPConnection::Drain drain = [&](const uint8_t*& b, size_t& n, uint16_t& p) {
    if (!left) return false;
    left--;
    b = buf.data();
    n = buf.size();
    // The port is built from the count left after taking this packet, so the first of 70 gets
    // 1069.
    p = uint16_t(1000 + left);
    return true;
  };
  // The packet itself goes out with its number and 64 of the 70 waiting follow it raw, which makes
  // 65 sent and 6 left. The raw ones take numbers too, so the next is 66, and the whole batch is
  // flushed once.
  f.c->SendPacket(buf.data(), buf.size(), 11, 22, drain);
  ASSERT_EQ(f.c->sent.size(), 65u);
  EXPECT_FALSE(f.c->sent[0].raw);
  for (size_t i = 1; i < 65; i++) {
    EXPECT_TRUE(f.c->sent[i].raw);
    EXPECT_EQ(f.c->sent[i].toPort, 22);
  }
  EXPECT_EQ(f.c->sent[1].fromPort, 1069);  // each keeps its own source port
  EXPECT_EQ(f.c->GetNextSeqn(), 66u);
  EXPECT_EQ(left, 6u);
  EXPECT_EQ(f.c->flushes, 1);
}

TEST(UDPConnection, PacketsNoReceiverCouldInflateAreDroppedAndCounted) {
  LogCapture log;
  Fixture f;
  // A raw datagram may use the whole maximum, while one with a number must leave room for the
  // header and the largest options. The same length can therefore be sent or dropped depending on
  // the form chosen for it.
  const size_t rawLimit = i2p::datagram::MAX_DATAGRAM_SIZE;
  const size_t d3Limit = i2p::datagram::MAX_DATAGRAM_SIZE - i2p::datagram::DATAGRAM3_MIN_SIZE -
                         i2p::datagram::DATAGRAM3_OPTIONS_MAX_SIZE;
  // The rows build on each other: the second sends a sequenced packet, so the next two, 10 ms
  // apart, fall within the gap and are measured against the raw limit.
  struct Case {
    size_t len;
    uint64_t advance;  // ms after the previous send: within the gap means raw
    bool sent;
  } cases[] = {
      {d3Limit + 1, 1000, false}, {d3Limit, 1000, true}, {rawLimit, 10, true}, {rawLimit + 1, 10, false},
      {65536, 1000, false},
  };
  size_t drops = 0;
  for (const auto& k : cases) {
    const size_t before = f.c->sent.size();
    f.c->now += k.advance;
    f.c->Send(k.len);
    if (!k.sent) drops++;
    EXPECT_EQ(f.c->sent.size(), before + (k.sent ? 1 : 0)) << k.len;
    EXPECT_EQ(f.c->GetOversizeDrops(), drops) << k.len;
  }
  EXPECT_EQ(LogCapture::Count(log.StopAndRead(), "UDP Connection: Dropped a " + std::to_string(d3Limit + 1) + "B packet"),
            1u);
}

TEST(UDPConnection, TimerFiresOnTheLoopAndStopCancelsIt) {
  boost::asio::io_context io;
  auto c = std::make_shared<RecordingConnection>(io, 3);
  // The timer runs on real time here, so the connection gets the real clock as well.
  c->SetClock([] { return i2p::util::NowMilliseconds(); });
  c->UpdateRtt(10, 1);  // RTO 500 ms
  c->Send();
  ASSERT_EQ(c->GetLastAckTimeout(), 500u);
  // The first time-out is due after 500 ms and doubles the wait to 1000, so within 700 ms exactly
  // one occurs.
  io.run_for(std::chrono::milliseconds(700));
  EXPECT_EQ(c->GetAckTimeouts(), 1u);
  c->Stop();
  io.restart();
  // The second time-out would have been due within this run, so an unchanged count shows that Stop
  // cancelled it.
  io.run_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(c->GetAckTimeouts(), 1u);
  // a connection gone before its timer: the completion does nothing
  auto d = std::make_shared<RecordingConnection>(io, 3);
  d->UpdateRtt(10, 1);
  d->Send();
  d.reset();
  // A loop that ran out of work returns at once until it is restarted.
  io.restart();
  // The cancelled wait completes in this run, after the connection is gone, so its handler must
  // not touch the object.
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
