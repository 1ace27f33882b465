// Congestion control and resends of a stream (on a frozen clock), the streaming destination's
// limits, acceptors and early packets, and the asynchronous and blocking reads.

#include <atomic>
#include <thread>

#include "streaming/StreamingTestUtil.h"
#include "util/LogCapture.h"

using namespace streamtest;
using namespace i2p::stream;

namespace {

i2p::util::Mapping Params(std::initializer_list<std::pair<const char*, const char*>> kv) {
  i2p::util::Mapping m;
  for (auto& [k, v] : kv) m.Insert(k, v);
  return m;
}

Packet AckPacket(uint32_t ackThrough) {
  PacketBuilder b;
  b.ackThrough = ackThrough;
  auto bytes = b.Build();
  Packet p;
  std::memcpy(p.buf, bytes.data(), bytes.size());
  p.len = bytes.size();
  return p;
}

// A connected pair whose pipe then loses everything, for the tests that drive one stream.
struct Quiet {
  StreamPair p;
  std::shared_ptr<Stream> out, in;
  Quiet() {
    EXPECT_TRUE(p.Connect(out, in));
    p.net.RunFor(std::chrono::milliseconds(50));
    p.pipe.faults.blocked = true;
  }
  // The stream and its routing session last sent at ms (the millisecond clock).
  void LastSentAt(uint64_t ms) {
    StreamTestAccess::SetLastSendTime(*out, ms);
    out->GetRoutingSession()->SetLastSendTime(ms);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Congestion control

TEST(StreamCongestion, WindowGrowsFromTenTo13Point68) {
  Quiet q;
  garlictest::ScopedClock clock;
  auto& s = *q.out;
  const uint64_t now = i2p::util::NowMilliseconds();
  StreamTestAccess::ClearWindowState(s);
  StreamTestAccess::SetWindow(s, 10, 10);
  StreamTestAccess::QueueSendData(s, 100000);
  StreamTestAccess::SetPacingTime(s, 100000);  // 100 ms a packet
  // 400 ms since the session's last send: a budget of 4 packets
  q.LastSentAt(now - 400);
  q.out->HandleSendTimer(boost::system::error_code());
  EXPECT_NEAR(s.GetWindowSize(), 10 + 4 * (10 - 0.8) / 10, 1e-4);
}

TEST(StreamCongestion, RoundTripSamplesAndTheRtoFloor) {
  Quiet q;
  garlictest::ScopedClock clock;
  auto& s = *q.out;
  const uint64_t now = i2p::util::NowMilliseconds();
  struct Case {
    int rtt;
    uint64_t ackInterval;
    int rto;
  };
  // the first sample sets RTT, minimum, slow and fast RTT, and the jitter to rtt / 5 + 5
  const Case cases[] = {{300, 200, 200 + 300 + 2 * 65}, {1, 0, MIN_RTO}};
  for (const auto& c : cases) {
    StreamTestAccess::SetPathUpdatePending(s, false);
    StreamTestAccess::SetAckReceiveInterval(s, c.ackInterval);
    StreamTestAccess::AddSentPacket(s, 0, now - uint64_t(c.rtt));
    Packet ack = AckPacket(0);
    s.ProcessAck(&ack);
    EXPECT_EQ(s.GetRTT(), c.rtt);
    EXPECT_EQ(s.GetMinRTT(), c.rtt);
    EXPECT_EQ(s.GetJitter(), c.rtt / 5 + 5);
    EXPECT_EQ(s.GetRTO(), c.rto) << c.rtt;
  }
  // a data packet sent with an RTO of 20 ms carries resend delay 0
  q.p.pipe.faults.blocked = false;
  q.p.b->packets.clear();
  StreamTestAccess::QueueSendData(s, 10);
  StreamTestAccess::SetBudget(s, 1);
  StreamTestAccess::SendFromBuffer(s);
  ASSERT_TRUE(q.p.net.RunUntil([&] { return !q.p.b->packets.empty(); }));
  const auto& pk = q.p.b->packets.back();
  EXPECT_EQ(pk[17 + 4 * size_t(pk[16])], 0);
}

// Acknowledgements within the millisecond they were sent in (a loopback path) read 0 ms: the
// round trip must still count 1 ms, or the minimum RTT and the pacing time become 0 and the
// window never grows again.
TEST(StreamCongestion, SubMillisecondRoundTripsKeepTheWindowGrowing) {
  struct Case {
    const char* name;
    int synRtt;                  // ms between the SYN's send time and its acknowledgement
    std::vector<int> dataRtts;   // then one data packet acknowledged per sample
    double minRtt;
    uint64_t pacing;             // us, minimum RTT over a window of 10
  };
  const Case cases[] = {
      {"SYN acknowledged at once", 0, {}, 1, 100},
      {"SYN at 2 ms, data at once", 2, {0, 0, 0}, 1, 100},
      {"SYN at once, data at 0 and 1 ms", 0, {1, 0, 1, 0}, 1, 100},
      {"measurable round trips are kept", 4, {3, 3}, 3, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet q;
    garlictest::ScopedClock clock;
    auto& s = *q.out;
    const uint64_t now = i2p::util::NowMilliseconds();
    StreamTestAccess::ClearWindowState(s);
    StreamTestAccess::SetPathUpdatePending(s, false);
    StreamTestAccess::SetWindow(s, 10, 0);
    StreamTestAccess::AddSentPacket(s, 0, now - uint64_t(c.synRtt));
    Packet synAck = AckPacket(0);
    s.ProcessAck(&synAck);
    StreamTestAccess::SetWindowDropMode(s, false);
    uint32_t seqn = 100;
    for (int rtt : c.dataRtts) {
      StreamTestAccess::AddSentPacket(s, seqn, now - uint64_t(rtt));
      Packet ack = AckPacket(seqn++);
      s.ProcessAck(&ack);
    }
    EXPECT_EQ(s.GetMinRTT(), c.minRtt);
    EXPECT_EQ(s.GetPacingTime(), c.pacing);
    // with ten credited acknowledgements and data queued, one send-timer pass grows the window
    StreamTestAccess::SetWindow(s, 10, 10);
    StreamTestAccess::QueueSendData(s, 100000);
    q.LastSentAt(now - 400);
    q.out->HandleSendTimer(boost::system::error_code());
    EXPECT_NEAR(s.GetWindowSize(), 10 + 10 * (10 - 0.8) / 10, 1e-4);
  }
}

// A pass of the send timer that the millisecond clock does not show due yet (the timer ran out
// within the millisecond in which the pacing time ends, or a call that could not send moved the
// last send time on) waits for the first millisecond in which the pass is due and runs then,
// not another whole pacing time: a new stream's first data packet, paced at 150 ms, left 300 ms
// after its SYN instead of 150.
TEST(StreamCongestion, SendPassNotYetDueWaitsOnlyUntilItIsDue) {
  struct Case {
    const char* name;
    uint64_t pacingUs;
    uint64_t sinceSendMs;  // since the last send, by the millisecond clock
    uint64_t dueInMs;      // the first millisecond after which the pacing time is over
  };
  const Case cases[] = {
      {"150 ms pacing ending within this millisecond", 150000, 150, 1},
      {"1.5 ms pacing, 1 ms since the send", 1500, 1, 1},
      {"150 ms pacing, 100 ms since the send", 150000, 100, 51},
      {"4 ms pacing, sent in this millisecond", 4000, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet q;
    garlictest::ScopedClock clock;
    auto& s = *q.out;
    const uint64_t now = i2p::util::NowMilliseconds();
    StreamTestAccess::ClearWindowState(s);
    StreamTestAccess::SetWindow(s, 10, 0);
    StreamTestAccess::QueueSendData(s, 100000);
    StreamTestAccess::SetPacingTime(s, c.pacingUs);
    q.LastSentAt(now - c.sinceSendMs);
    s.HandleSendTimer(boost::system::error_code());
    EXPECT_EQ(s.GetSendQueueSize(), 0u);
    // the timer waits until that millisecond begins on the (scaled) clock
    const double waitUs = double(std::chrono::duration_cast<std::chrono::microseconds>(
                                     StreamTestAccess::SendTimerExpiry(s) - std::chrono::steady_clock::now())
                                     .count());
    const double expectedUs =
        (double(c.dueInMs * 1000) - double(i2p::util::WallClockMicroseconds() % 1000)) / kTimeScale;
    EXPECT_LE(waitUs, expectedUs + 1);
    EXPECT_GT(waitUs, expectedUs - 5000);  // what this test itself took since the call
    // a millisecond short of it the pass still waits; in it the packets leave
    if (c.dueInMs > 1) {
      clock.AdvanceMs(c.dueInMs - 1);
      s.HandleSendTimer(boost::system::error_code());
      EXPECT_EQ(s.GetSendQueueSize(), 0u);
    }
    clock.AdvanceMs(1);
    s.HandleSendTimer(boost::system::error_code());
    EXPECT_GT(s.GetSendQueueSize(), 0u);
  }
  // a clock set back an hour behind the last send is looked at again after a pacing time, as
  // before, not after the hour
  Quiet q;
  garlictest::ScopedClock clock;
  auto& s = *q.out;
  StreamTestAccess::SetPacingTime(s, 150000);
  StreamTestAccess::SetLastSendTime(s, i2p::util::NowMilliseconds() + 3600000);
  s.HandleSendTimer(boost::system::error_code());
  const auto wait = StreamTestAccess::SendTimerExpiry(s) - std::chrono::steady_clock::now();
  EXPECT_LE(wait, std::chrono::microseconds(150000 / kTimeScale));
}

// An acknowledgement that opens the window calls SendFromBuffer between two passes of the send
// timer. When the pacing clock has run out by then, the packets leave at once, as many as the
// window and the pacing budget allow; otherwise they wait for the timer.
TEST(StreamCongestion, OpenWindowSendsWithoutWaitingForTheSendTimer) {
  struct Case {
    const char* name;
    int inFlight;          // unacknowledged packets, window 10
    uint64_t pacingUs;
    uint64_t sinceSendMs;  // since the routing session's last send
    size_t sentAfter;      // unacknowledged packets after the call
  };
  const Case cases[] = {
      {"pacing run out, budget 3 within the room", 4, 1000, 3, 7},
      {"budget 50 beyond the room of 6", 4, 100, 5, 10},
      {"pacing not run out: the timer sends", 4, 1000, 0, 4},
      {"window full", 10, 100, 5, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet q;
    garlictest::ScopedClock clock;
    auto& s = *q.out;
    const uint64_t now = i2p::util::NowMilliseconds();
    StreamTestAccess::ClearWindowState(s);
    StreamTestAccess::SetWindow(s, 10, 0);
    for (int i = 0; i < c.inFlight; i++) StreamTestAccess::AddSentPacket(s, uint32_t(1 + i), now);
    StreamTestAccess::QueueSendData(s, 100000);
    StreamTestAccess::SetPacingTime(s, c.pacingUs);
    q.LastSentAt(now - c.sinceSendMs);
    StreamTestAccess::SetSendTime(s, false);  // the last send-timer pass has been used up
    StreamTestAccess::SendFromBuffer(s);
    EXPECT_EQ(s.GetSendQueueSize(), c.sentAfter);
  }
}

TEST(StreamCongestion, ResendsChangeLeaseAndTunnelThenReset) {
  Quiet q;
  garlictest::ScopedClock clock;
  auto& s = *q.out;
  StreamTestAccess::AddSentPacket(s, 5, i2p::util::NowMilliseconds());
  LogCapture log("warn");
  // each time-out with nothing acknowledged counts one more attempt
  // the packet itself leaves again at each time-out (the blocked pipe counts what it is handed)
  while (s.GetNumResendAttempts() < 10) {
    const int before = s.GetNumResendAttempts();
    const uint64_t handed = q.p.pipe.sent;
    clock.AdvanceMs(uint64_t(s.GetRTO()) + 1);
    StreamTestAccess::Resend(s);
    q.p.net.RunFor(std::chrono::milliseconds(2));
    ASSERT_EQ(s.GetNumResendAttempts(), before + 1);
    ASSERT_NE(s.GetStatus(), StreamStatus::Reset);
    EXPECT_EQ(q.p.pipe.sent - handed, 1u) << "resend " << before + 1;
  }
  clock.AdvanceMs(uint64_t(s.GetRTO()) + 1);
  StreamTestAccess::Resend(s);
  EXPECT_EQ(s.GetStatus(), StreamStatus::Reset);
  const std::string text = log.Text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("Streaming: Resend #2, another remote lease has been selected"), 1u);
  EXPECT_EQ(count("Streaming: Resend #3, another outbound tunnel has been selected"), 1u);
  EXPECT_EQ(count("Streaming: Resend #4, another remote lease"), 1u);
  EXPECT_EQ(count("Streaming: packet was not ACKed after 10 attempts, terminate, rSID=" +
                                         std::to_string(s.GetRecvStreamID())),
            1u);
}

// A NACK brings the packet it names out again at the next pass of the send timer, well before
// the resend time-out (which each acknowledgement restarts): left to the time-out, a transfer
// with 1 % loss runs a hundred times slower. The packets acknowledged are not resent. Counted
// in packets that reach the other side.
TEST(StreamCongestion, NackedPacketIsResentBeforeTheTimeOut) {
  Quiet q;
  garlictest::ScopedClock clock;
  auto& s = *q.out;
  const uint64_t now = i2p::util::NowMilliseconds();
  // 2 went out a minute ago, due for a resend by the clock; 1 and 3 just now, so that their
  // round trips keep the RTO short. The resend timer that the acknowledgement restarts has its
  // whole time-out to run.
  StreamTestAccess::AddSentPacket(s, 1, now);
  StreamTestAccess::AddSentPacket(s, 2, now - 60000);
  StreamTestAccess::AddSentPacket(s, 3, now);
  q.p.pipe.faults.blocked = false;
  q.p.b->packets.clear();
  PacketBuilder b;
  b.ackThrough = 3;
  b.nacks = {2};
  auto bytes = b.Build();
  Packet ack;
  std::memcpy(ack.buf, bytes.data(), bytes.size());
  ack.len = bytes.size();
  s.ProcessAck(&ack);
  // the send timer's next pass, as it runs during a transfer: 100 ms a packet, 400 ms since
  // the last send (the clock stands still, so the pass must not wait for the pacing time)
  const uint64_t ts = i2p::util::NowMilliseconds();
  StreamTestAccess::SetPacingTime(s, 100000);
  q.LastSentAt(ts - 400);
  const uint64_t handed = q.p.pipe.sent;
  q.out->HandleSendTimer(boost::system::error_code());
  // handed to the pipe before the loop ran again: no timer of the stream can have fired
  EXPECT_EQ(q.p.pipe.sent - handed, 1u);
  auto resent = [&](uint32_t seqn) {
    size_t n = 0;
    for (const auto& pk : q.p.b->packets)
      if (pk.size() >= 12 && i2p::util::BufBE32(pk.data() + 8) == seqn) n++;
    return n;
  };
  EXPECT_TRUE(q.p.net.RunUntil([&] { return resent(2) > 0; }));
  // the resend time-out then finds nothing due
  q.p.net.RunFor(std::chrono::milliseconds(2 * s.GetRTO() / kTimeScale));
  EXPECT_EQ(resent(2), 1u);
  EXPECT_EQ(resent(1), 0u);
  EXPECT_EQ(resent(3), 0u);
  EXPECT_EQ(s.GetSendQueueSize(), 1u);
}

// ---------------------------------------------------------------------------------------
// The streaming destination

namespace {

struct Syns {
  StreamPair& p;
  std::shared_ptr<StreamingDestination> sb;
  uint8_t aKey[32];
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> session;
  uint32_t rid = 5000;

  explicit Syns(StreamPair& pair) : p(pair), sb(pair.b->GetStreamingDestination()) {
    SessionBack(p);
    auto ls = p.Lookup(p.b, p.a);
    EXPECT_TRUE(ls);
    if (ls) i2p::client::GetLeaseSetStaticKey(*ls, aKey);
    // a session whose key is a's: the SYNs need no signature and count per key
    session = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(p.b.get(), false);
    session->SetRemoteStaticKey(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, aKey);
  }
  void Send() { Feed(*sb, PacketBuilder::Syn(p.a->GetPrivateKeys(), ++rid, false), session.get()); }
};

}  // namespace

TEST(StreamingDestinationLimits, ConcurrentStreams) {
  StreamPair p;
  Syns syns(p);
  auto lsOfA = p.b->FindLeaseSet(p.a->GetIdentHash());
  // 2048 streams (outgoing ones count), then one more SYN is still taken
  std::vector<std::shared_ptr<Stream>> outgoing;
  for (int i = 0; i < 2048; i++) outgoing.push_back(syns.sb->CreateNewOutgoingStream(lsOfA));
  LogCapture log("info");
  syns.Send();
  EXPECT_EQ(syns.sb->GetNumStreams(), 2049u);
  syns.Send();
  EXPECT_EQ(syns.sb->GetNumStreams(), 2049u);
  EXPECT_EQ(log.Count("Streaming: Number of streams exceeds 2048"), 1) << log.Text();
  syns.sb->Stop();
}

TEST(StreamingDestinationLimits, ConnectionsPerMinuteFromOneKey) {
  auto params = Params({{"i2p.streaming.maxConnsPerMinute", "3"}});
  StreamPair p(nullptr, &params);
  Syns syns(p);
  garlictest::ScopedClock clock;
  for (int i = 0; i < 3; i++) syns.Send();
  EXPECT_EQ(syns.sb->GetNumStreams(), 3u);
  {
    LogCapture log("info");
    syns.Send();
    EXPECT_EQ(syns.sb->GetNumStreams(), 3u);
    EXPECT_EQ(log.Count("Streaming: Number of incoming streams exceeds 3 streams per minute"), 1) << log.Text();
  }
  // the refused one is not counted: 61 s after the first three the next is taken
  clock.AdvanceSeconds(61);
  syns.Send();
  EXPECT_EQ(syns.sb->GetNumStreams(), 4u);
  syns.sb->Stop();
}

TEST(StreamingDestinationLimits, PendingBacklogAndItsTimeout) {
  StreamPair p;
  Syns syns(p);
  for (int i = 0; i < 1024; i++) syns.Send();
  EXPECT_EQ(syns.sb->GetNumPendingIncomingStreams(), 1024u);
  {
    LogCapture log("warn");
    syns.Send();
    EXPECT_EQ(syns.sb->GetNumPendingIncomingStreams(), 1024u);
    EXPECT_EQ(log.Count("Streaming: Pending incoming streams backlog exceeds 1024"), 1) << log.Text();
  }
  LogCapture log("warn");
  // 10 s after the latest arrival every pending stream is closed
  ASSERT_TRUE(p.net.RunUntil([&] { return syns.sb->GetNumPendingIncomingStreams() == 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(log.Count("Streaming: Pending incoming timeout expired"), 1) << log.Text();
}

TEST(StreamingDestinationLimits, EarlyPacketsWaitForTheirSynAndAreBounded) {
  StreamPair p;
  Syns syns(p);
  std::shared_ptr<Stream> in;
  p.b->AcceptStreams([&](std::shared_ptr<Stream> s) {
    if (s) in = s;
  });
  p.net.RunFor(std::chrono::milliseconds(10));
  const uint32_t rid = 7777;
  PacketBuilder d;
  d.recvStreamID = rid;
  d.seqn = 1;
  d.payload = {'e'};
  Feed(*syns.sb, d.Build(), syns.session.get());
  EXPECT_EQ(syns.sb->GetNumEarlyPackets(), 1u);
  Feed(*syns.sb, PacketBuilder::Syn(p.a->GetPrivateKeys(), rid, false, {'s'}), syns.session.get());
  ASSERT_TRUE(p.net.RunUntil([&] { return in != nullptr; }));
  EXPECT_EQ(syns.sb->GetNumEarlyPackets(), 0u);
  uint8_t buf[4];
  EXPECT_EQ(in->ReadSome(buf, sizeof(buf)), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "se");
  // one id holds at most three windows of them (1536 by default)
  for (uint32_t i = 0; i < 1600; i++) {
    d.recvStreamID = 9999;
    d.seqn = i + 1;
    Feed(*syns.sb, d.Build());
  }
  EXPECT_EQ(syns.sb->GetNumEarlyPackets(), 1536u);
  // ids are bounded too
  for (uint32_t i = 0; i < 300; i++) {
    d.recvStreamID = 20000 + i;
    Feed(*syns.sb, d.Build());
  }
  EXPECT_EQ(syns.sb->GetNumEarlyPackets(), 1536u + MAX_EARLY_PACKET_IDS - 1);
  // unclaimed ones go back to the pool after 10 s
  ASSERT_TRUE(p.net.RunUntil([&] { return syns.sb->GetNumEarlyPackets() == 0; }, std::chrono::seconds(5)));
}

// A stopped streaming destination takes nothing more: a stream, an early packet or a timer
// made after the stop would hold it, and through it its owner and the owner's loop, for good
// (what holds them waits in that loop, stopped with its destination). Early packets kept from
// before the stop are let go with their timers.
TEST(StreamingDestinationStop, TakesNoStreamPacketOrTimerAfterStop) {
  StreamPair p;
  Syns syns(p);
  auto lsOfA = p.b->FindLeaseSet(p.a->GetIdentHash());
  ASSERT_TRUE(lsOfA);
  p.net.RunFor(std::chrono::milliseconds(10));
  // every completion queued so far has run once a task posted after them has
  auto settle = [&] {
    bool ran = false;
    boost::asio::post(p.net.io, [&] { ran = true; });
    ASSERT_TRUE(p.net.RunUntil([&] { return ran; }));
  };
  settle();
  const long held = syns.sb.use_count();
  PacketBuilder d;
  d.recvStreamID = 7777;
  d.seqn = 1;
  d.payload = {'e'};
  Feed(*syns.sb, d.Build(), syns.session.get());
  ASSERT_EQ(syns.sb->GetNumEarlyPackets(), 1u);
  ASSERT_GT(syns.sb.use_count(), held);  // the early packets' timer
  const int64_t packetsInUse = syns.sb->GetNumPacketsInUse();

  syns.sb->Stop();
  EXPECT_EQ(syns.sb->GetNumEarlyPackets(), 0u);
  EXPECT_EQ(syns.sb->GetNumPacketsInUse(), packetsInUse - 1);
  syns.Send();  // a SYN, with no acceptor: it would wait as a pending stream
  d.recvStreamID = 8888;
  Feed(*syns.sb, d.Build(), syns.session.get());
  EXPECT_FALSE(syns.sb->CreateNewOutgoingStream(lsOfA));
  EXPECT_FALSE(p.b->CreateStream(lsOfA, 0));
  EXPECT_EQ(syns.sb->GetNumStreams(), 0u);
  EXPECT_EQ(syns.sb->GetNumPendingIncomingStreams(), 0u);
  EXPECT_EQ(syns.sb->GetNumEarlyPackets(), 0u);
  EXPECT_EQ(syns.sb->GetNumPacketsInUse(), packetsInUse - 1);
  settle();
  EXPECT_EQ(syns.sb.use_count(), held);
}

// A handler queued before a stream's end may still ask for an acknowledgement: a terminated
// stream arms no wait for it, which would keep the stream in a loop that stops next.
TEST(StreamingDestinationStop, TerminatedStreamArmsNoAcknowledgementTimer) {
  Quiet q;
  q.in->Terminate(false);
  bool ran = false;
  boost::asio::post(q.p.net.io, [&] { ran = true; });
  ASSERT_TRUE(q.p.net.RunUntil([&] { return ran; }));
  const long held = q.in.use_count();
  StreamTestAccess::ScheduleAck(*q.in, 1000);
  EXPECT_EQ(q.in.use_count(), held);
}

TEST(StreamingDestinationAcceptors, AcceptOnceAndReset) {
  StreamPair p;
  Syns syns(p);
  std::vector<std::shared_ptr<Stream>> regular, once;
  int onceNulls = 0, regularNulls = 0;
  syns.sb->SetAcceptor([&](std::shared_ptr<Stream> s) { s ? regular.push_back(s) : void(regularNulls++); });
  syns.sb->AcceptOnce([&](std::shared_ptr<Stream> s) { s ? once.push_back(s) : void(onceNulls++); });
  p.net.RunFor(std::chrono::milliseconds(10));
  syns.Send();  // to the one-shot acceptor
  syns.Send();  // the previous acceptor is back
  EXPECT_EQ(once.size(), 1u);
  EXPECT_EQ(regular.size(), 1u);
  // a reset while a one-shot acceptor waits reaches it with null and leaves none
  syns.sb->AcceptOnce([&](std::shared_ptr<Stream> s) { s ? once.push_back(s) : void(onceNulls++); });
  // what AcceptOnce posted has run once a task posted after it has
  auto settle = [&] {
    bool ran = false;
    boost::asio::post(p.net.io, [&] { ran = true; });
    return p.net.RunUntil([&] { return ran; });
  };
  ASSERT_TRUE(settle());
  syns.sb->ResetAcceptor();
  EXPECT_EQ(onceNulls, 1);
  EXPECT_EQ(regularNulls, 0);
  EXPECT_FALSE(syns.sb->IsAcceptorSet());
  syns.Send();
  EXPECT_EQ(syns.sb->GetNumPendingIncomingStreams(), 1u);
  // AcceptOnce with a stream pending takes it at once
  syns.sb->AcceptOnce([&](std::shared_ptr<Stream> s) { s ? once.push_back(s) : void(onceNulls++); });
  EXPECT_TRUE(p.net.RunUntil([&] { return once.size() == 2u; }));
  EXPECT_EQ(syns.sb->GetNumPendingIncomingStreams(), 0u);
  // AcceptStream from another thread, while the loop runs here
  // (the stream is read here only after the join; the flag tells the loop when to stop)
  std::shared_ptr<Stream> accepted;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    accepted = syns.sb->AcceptStream(5);
    returned = true;
  });
  p.net.RunFor(std::chrono::milliseconds(100));
  syns.Send();
  p.net.RunUntil([&] { return returned.load(); });
  t.join();
  EXPECT_TRUE(accepted);
}

TEST(StreamingDestinationAcceptors, DuplicateSynResetsTheRoutingPath) {
  StreamPair p;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  const uint8_t x = 1;
  out->Send(&x, 1);
  ASSERT_TRUE(p.net.RunUntil([&] { return in->GetCurrentRemoteLease() && in->GetReceiveQueueSize() == 1; }));
  p.net.RunFor(std::chrono::milliseconds(50));
  ASSERT_NE(in->GetRTT(), INITIAL_RTT);
  LogCapture log("info");
  Feed(*p.b->GetStreamingDestination(), PacketBuilder::Syn(p.a->GetPrivateKeys(), out->GetRecvStreamID(), true));
  EXPECT_EQ(log.Count("already exists"), 1) << log.Text();
  EXPECT_EQ(in->GetRTT(), INITIAL_RTT);
  EXPECT_EQ(in->GetRTO(), INITIAL_RTO);
  EXPECT_FALSE(in->GetCurrentRemoteLease());
  EXPECT_FALSE(in->GetCurrentOutboundTunnel());
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(StreamAsyncReceive, StatusGivesTheErrorOfAnEmptyReceive) {
  Quiet q;
  struct Case {
    StreamStatus status;
    boost::system::error_code error;
  };
  const Case cases[] = {
      {StreamStatus::New, boost::asio::error::not_connected},
      {StreamStatus::Reset, boost::asio::error::connection_reset},
      {StreamStatus::Closing, boost::asio::error::operation_aborted},
      {StreamStatus::Closed, boost::asio::error::eof},
      {StreamStatus::Terminated, boost::asio::error::eof},
  };
  const auto saved = q.in->GetStatus();
  // A stream forced back to New would send its next packet as a SYN and turn Open.
  StreamTestAccess::CancelSendTimers(*q.in);
  q.p.net.RunFor(std::chrono::milliseconds(20));
  for (const auto& c : cases) {
    StreamTestAccess::SetStatus(*q.in, c.status);
    uint8_t buf[8];
    boost::system::error_code got;
    size_t n = 99;
    bool called = false;
    auto handler = [&](const boost::system::error_code& e, size_t len) {
      got = e;
      n = len;
      called = true;
    };
    // New and Open wait: a second receive completes them at once with the status error
    q.in->AsyncReceive(boost::asio::buffer(buf, sizeof(buf)), handler, 100);
    if (c.status == StreamStatus::New)
      q.in->AsyncReceive(boost::asio::buffer(buf, sizeof(buf)), [](const boost::system::error_code&, size_t) {}, 0);
    ASSERT_TRUE(q.p.net.RunUntil([&] { return called; }, std::chrono::seconds(2))) << int(c.status);
    EXPECT_EQ(got, c.error) << int(c.status);
    EXPECT_EQ(n, 0u);
  }
  StreamTestAccess::SetStatus(*q.in, saved);
}

TEST(StreamAsyncReceive, LongWaitsComeInNinetySecondSteps) {
  // 250 times faster: 200 s of waiting take 0.8 s. Not faster: the leases last 10 minutes,
  // 2.4 s here, and a loaded machine must still finish before they expire (an expired lease
  // set closes the incoming stream and offers lease sets of its own).
  constexpr int scale = 250;
  StreamPair p(nullptr, nullptr, scale);
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  p.net.RunFor(std::chrono::milliseconds(100));
  p.a->packets.clear();
  // a lease set waiting to be sent: each intermediate time-out offers it with an ACK
  in->GetRoutingSession()->SetLeaseSetUpdateState(i2p::garlic::GarlicRoutingSession::eLeaseSetUpdated);
  LogCapture log;
  uint8_t buf[8];
  boost::system::error_code got;
  bool called = false;
  const auto start = std::chrono::steady_clock::now();
  in->AsyncReceive(boost::asio::buffer(buf, sizeof(buf)),
                   [&](const boost::system::error_code& e, size_t) {
                     got = e;
                     called = true;
                   },
                   200);
  ASSERT_TRUE(p.net.RunUntil([&] { return called; }, std::chrono::seconds(5)));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got, boost::asio::error::timed_out);
  EXPECT_GE(waited, 200.0 / scale * 0.95);
  // at 90 s and at 180 s the stream offered its lease set: one acknowledgement each
  p.net.RunFor(std::chrono::milliseconds(50));
  size_t acks = 0;
  for (auto& pk : p.a->packets) {
    const uint16_t flags = i2p::util::BufBE16(pk.data() + 18 + 4 * size_t(pk[16]));
    if (i2p::util::BufBE32(pk.data() + 8) == 0 && !(flags & PACKET_FLAG_SYNCHRONIZE)) acks++;
  }
  EXPECT_GE(acks, 1u);
  EXPECT_LE(acks, 2u);
  EXPECT_GE(log.Count("Streaming: sending updated LeaseSet"), 1) << log.Text();
}

TEST(StreamAsyncReceive, BytesAwaitedAndTheTerminatedStream) {
  StreamPair p;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  std::vector<uint8_t> buf(4096);
  boost::system::error_code got;
  size_t n = 0;
  bool called = false;
  auto handler = [&](const boost::system::error_code& e, size_t len) {
    got = e;
    n = len;
    called = true;
  };
  // waiting for 1000 bytes: 500 do not wake the receive, which times out with the data queued
  in->AsyncReceive(boost::asio::buffer(buf.data(), buf.size()), handler, 2, 1000);
  std::vector<uint8_t> half(500, 'h');
  out->Send(half.data(), half.size());
  ASSERT_TRUE(p.net.RunUntil([&] { return called; }, std::chrono::seconds(3)));
  EXPECT_EQ(got, boost::asio::error::timed_out);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(in->GetReceiveQueueSize(), 1u);
  called = false;
  in->AsyncReceive(boost::asio::buffer(buf.data(), buf.size()), handler, 2, 1000);
  ASSERT_TRUE(p.net.RunUntil([&] { return called; }, std::chrono::milliseconds(200)));
  EXPECT_FALSE(got);
  EXPECT_EQ(n, 500u);
  // 1500 bytes wake it before the time-out
  called = false;
  in->AsyncReceive(boost::asio::buffer(buf.data(), buf.size()), handler, 100, 1000);
  std::vector<uint8_t> more(1500, 'm');
  out->Send(more.data(), more.size());
  ASSERT_TRUE(p.net.RunUntil([&] { return called; }, std::chrono::seconds(3)));
  EXPECT_FALSE(got);
  EXPECT_GT(n, 0u);
  p.net.RunFor(std::chrono::milliseconds(50));
  in->ReadSome(buf.data(), buf.size());
  // a stream terminated while its receive waits still completes that receive, at its time-out
  called = false;
  in->AsyncReceive(boost::asio::buffer(buf.data(), buf.size()), handler, 1);
  p.net.RunFor(std::chrono::milliseconds(5));
  StreamTestAccess::SetStatus(*in, StreamStatus::Terminated);
  ASSERT_TRUE(p.net.RunUntil([&] { return called; }, std::chrono::seconds(2)));
  EXPECT_EQ(got, boost::asio::error::eof);
}

TEST(StreamAsyncReceive, BlockingReadNeverOutlivesItsCall) {
  StreamPair p;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  // the loop is not run while the read times out: the call still returns only after its
  // handler ran, so nothing writes into the freed buffer afterwards (ASan would tell)
  auto buf = std::make_unique<std::vector<uint8_t>>(100);
  std::atomic<bool> returned{false};
  size_t got = 99;
  std::thread t([&] {
    got = in->Receive(buf->data(), buf->size(), 1);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(returned);
  p.net.RunUntil([&] { return returned.load(); }, std::chrono::seconds(5));
  t.join();
  EXPECT_EQ(got, 0u);
  buf.reset();
  std::vector<uint8_t> data(50, 'd');
  out->Send(data.data(), data.size());
  ASSERT_TRUE(p.net.RunUntil([&] { return in->GetReceiveQueueSize() == 1; }));
  // and with data it returns it
  std::vector<uint8_t> buf2(100);
  std::thread t2([&] { got = in->Receive(buf2.data(), buf2.size(), 5); });
  p.net.RunFor(std::chrono::milliseconds(100));
  t2.join();
  EXPECT_EQ(got, 50u);
}
