// The SSU2 data phase without sockets: Ack blocks written from the received packet numbers and
// read back into the sender's table, the round-trip estimate, resends until the session gives
// up, the window bounds, fragmentation and reassembly with its bounds, and the ids delivered
// lately. Two data phases are joined by a list of payloads in memory.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>

#include "SSU2TestUtil.h"
#include "i2np/I2NPProtocol.h"
#include "transport/SSU2DataPhase.h"
#include "transport/SSU2Packet.h"
#include "util/BigEndian.h"

namespace {

using i2p::I2NPMessage;
using i2p::transport::SSU2DataPhase;
using i2p::transport::SSU2DataPhaseHooks;
using i2p::transport::SSU2SentPacket;

struct Sent {
  uint32_t num;
  std::vector<uint8_t> blocks;
  uint8_t flag;
};

// One side: what it sends is kept in order; what it delivers is collected.
struct Side {
  std::vector<Sent> sent;
  std::vector<std::shared_ptr<I2NPMessage>> delivered;
  uint32_t next = 1;
  std::mt19937 rng{7};
  SSU2DataPhase dp{SSU2DataPhaseHooks{[this](const uint8_t* b, size_t len, uint8_t flag) -> int64_t {
                                        EXPECT_GE(len, i2p::transport::SSU2_MIN_DATA_PAYLOAD);
                                        EXPECT_LE(len, dp.GetMaxPayloadSize());
                                        sent.push_back({next, std::vector<uint8_t>(b, b + len), flag});
                                        return next++;
                                      },
                                      [this](std::shared_ptr<I2NPMessage> m) { delivered.push_back(std::move(m)); },
                                      [this] { return uint32_t(rng()); }}};

  // Hands a payload received with that packet number to the data phase, as the session does.
  void Receive(uint32_t num, const std::vector<uint8_t>& blocks, uint64_t nowMs = 0) {
    if (num && !dp.NoteReceivedPacket(num)) return;
    i2p::transport::SSU2WalkBlocks(blocks.data(), blocks.size(), [&](uint8_t t, const uint8_t* d, size_t s) {
      switch (t) {
        case i2p::transport::eSSU2BlkAck: dp.OnAckBlock(d, s, nowMs); break;
        case i2p::transport::eSSU2BlkI2NPMessage: dp.OnI2NPBlock(d, s, Now()); break;
        case i2p::transport::eSSU2BlkFirstFragment: dp.OnFirstFragment(d, s, Now()); break;
        case i2p::transport::eSSU2BlkFollowOnFragment: dp.OnFollowOnFragment(d, s, Now()); break;
        default: break;
      }
    });
  }
  static uint32_t Now() { return uint32_t(i2p::util::NowSeconds()); }
};

constexpr uint64_t kNow = 1800000000;

std::shared_ptr<I2NPMessage> Message(size_t totalLen, uint32_t id, uint8_t seed = 1) {
  // A buffer large enough for the largest message the data phase joins.
  auto m = std::make_shared<i2p::I2NPMessageBuffer<i2p::transport::SSU2_MAX_REASSEMBLED_MESSAGE_SIZE + 64>>();
  const size_t payload = totalLen - i2p::I2NP_HEADER_SIZE;
  for (size_t i = 0; i < payload; i++) m->GetPayload()[i] = uint8_t(seed + i * 31 + (i >> 8));
  m->len = m->offset + totalLen;
  m->FillHeader(i2p::eI2NPData, id);
  return m;
}

void ExpectSameMessage(const I2NPMessage& got, const I2NPMessage& sent) {
  EXPECT_EQ(got.GetTypeID(), sent.GetTypeID());
  EXPECT_EQ(got.GetMsgID(), sent.GetMsgID());
  EXPECT_EQ(got.GetExpiration(), sent.GetExpiration() / 1000 * 1000);
  EXPECT_EQ(got.GetSize(), sent.GetSize());
  ASSERT_EQ(got.GetLength(), sent.GetLength());
  EXPECT_EQ(0, std::memcmp(got.GetPayload(), sent.GetPayload(), sent.GetPayloadLength()));
}

// The Ack block's fields.
struct Ack {
  uint32_t through = 0;
  int count = 0;
  std::vector<std::pair<int, int>> ranges;
  bool operator==(const Ack& o) const { return through == o.through && count == o.count && ranges == o.ranges; }
};
std::ostream& operator<<(std::ostream& os, const Ack& a) {
  os << "through " << a.through << " count " << a.count << " ranges";
  for (auto& r : a.ranges) os << " (" << r.first << "," << r.second << ")";
  return os;
}

Ack ReadAck(const uint8_t* b, size_t n) {
  Ack a;
  EXPECT_EQ(b[0], i2p::transport::eSSU2BlkAck);
  EXPECT_EQ(size_t(i2p::util::BufBE16(b + 1)) + 3, n);
  a.through = i2p::util::BufBE32(b + 3);
  a.count = b[7];
  for (size_t i = 8; i + 1 < n; i += 2) a.ranges.push_back({b[i], b[i + 1]});
  return a;
}

Ack WriteAck(SSU2DataPhase& dp, size_t room = 1000) {
  uint8_t buf[1500];
  const size_t n = dp.WriteAckBlock(buf, room);
  EXPECT_GE(n, 8u);
  return ReadAck(buf, n);
}

// ---------------------------------------------------------------------------------------
// Ack blocks

TEST(SSU2AckBlock, RangesFromTheReceivedPacketNumbers) {
  {
    Side s;
    for (uint32_t n : {1, 2, 3, 5, 7, 8}) s.dp.NoteReceivedPacket(n);
    EXPECT_EQ(s.dp.GetHighestInOrderPacket(), 3u);
    EXPECT_EQ(WriteAck(s.dp), (Ack{8, 1, {{1, 1}, {1, 4}}}));
  }
  {
    Side s;
    for (uint32_t n = 2; n <= 301; n++) s.dp.NoteReceivedPacket(n);
    EXPECT_EQ(WriteAck(s.dp), (Ack{301, 255, {{0, 44}, {1, 1}}}));
    s.dp.NoteReceivedPacket(302);
    EXPECT_EQ(WriteAck(s.dp), (Ack{302, 255, {{0, 45}, {1, 1}}}));
    // Packet 1 closes the gap: everything is in order.
    s.dp.NoteReceivedPacket(1);
    EXPECT_EQ(s.dp.GetHighestInOrderPacket(), 302u);
    EXPECT_EQ(WriteAck(s.dp), (Ack{302, 255, {}}));
  }
  {
    // Nothing received beyond packet 0.
    Side s;
    EXPECT_EQ(WriteAck(s.dp), (Ack{0, 0, {}}));
    // A room below 8 bytes writes nothing; 8 bytes write the block without ranges.
    for (uint32_t n : {2, 4}) s.dp.NoteReceivedPacket(n);
    uint8_t buf[16];
    EXPECT_EQ(s.dp.WriteAckBlock(buf, 7), 0u);
    EXPECT_EQ(s.dp.WriteAckBlock(buf, 8), 8u);
    EXPECT_EQ(ReadAck(buf, 8), (Ack{4, 0, {}}));
    EXPECT_EQ(WriteAck(s.dp), (Ack{4, 0, {{1, 1}, {1, 1}}}));
  }
  {
    // A gap wider than one NACK count is split, so that no packet below it is acknowledged.
    Side s;
    s.dp.NoteReceivedPacket(1);
    s.dp.NoteReceivedPacket(400);
    EXPECT_EQ(WriteAck(s.dp), (Ack{400, 0, {{255, 0}, {143, 2}}}));
  }
}

TEST(SSU2AckBlock, DuplicatesAndOldPacketsAreRefused) {
  Side s;
  EXPECT_TRUE(s.dp.NoteReceivedPacket(1));
  EXPECT_FALSE(s.dp.NoteReceivedPacket(1));
  EXPECT_TRUE(s.dp.NoteReceivedPacket(5));
  EXPECT_FALSE(s.dp.NoteReceivedPacket(5));  // beyond the gap, twice
  EXPECT_TRUE(s.dp.NoteReceivedPacket(3));
  EXPECT_FALSE(s.dp.NoteReceivedPacket(0));
}

// The sender's table after the receiver's Ack block: exactly the packets the receiver lacks.
TEST(SSU2AckBlock, DecodingAcknowledgesExactlyWhatWasReceived) {
  struct Case {
    const char* name;
    std::vector<uint32_t> received;
    uint32_t sent;  // packets 1..sent are unacknowledged at the sender
  };
  std::vector<Case> cases = {
      {"in order", {1, 2, 3, 4, 5}, 8},
      {"one gap", {1, 2, 3, 5, 7, 8}, 10},
      {"every other", {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}, 22},
      {"long run above a gap", {}, 320},
      {"wide gap", {1, 400}, 420},
  };
  for (uint32_t n = 2; n <= 301; n++) cases[3].received.push_back(n);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side receiver, sender;
    for (uint32_t n : c.received) receiver.dp.NoteReceivedPacket(n);
    for (uint32_t n = 1; n <= c.sent; n++) {
      auto p = std::make_shared<SSU2SentPacket>();
      p->sentAt = 1;
      sender.dp.RecordSent(n, p);
    }
    uint8_t buf[1500];
    const size_t len = receiver.dp.WriteAckBlock(buf, sizeof(buf));
    sender.dp.OnAckBlock(buf + 3, len - 3, 0);
    std::set<uint32_t> expected;
    for (uint32_t n = 1; n <= c.sent; n++) expected.insert(n);
    for (uint32_t n : c.received) expected.erase(n);
    std::set<uint32_t> left;
    for (auto& it : sender.dp.GetUnackedPackets()) left.insert(it.first);
    EXPECT_EQ(left, expected);
  }
}

TEST(SSU2AckBlock, DecodingStopsAtMalformedRanges) {
  Side sender;
  for (uint32_t n = 1; n <= 20; n++) {
    auto p = std::make_shared<SSU2SentPacket>();
    sender.dp.RecordSent(n, p);
  }
  // Through 10, count 2 (8..10), then a NACK of 200 that runs below 0: only 8..10 go.
  uint8_t block[] = {0, 0, 0, 10, 2, 200, 1};
  sender.dp.OnAckBlock(block, sizeof(block), 0);
  EXPECT_EQ(sender.dp.GetUnackedPackets().size(), 17u);
  EXPECT_FALSE(sender.dp.GetUnackedPackets().count(9));
  // Shorter than 5 bytes: ignored.
  sender.dp.OnAckBlock(block, 4, 0);
  EXPECT_EQ(sender.dp.GetUnackedPackets().size(), 17u);
}

// ---------------------------------------------------------------------------------------
// Round trip, window, resends

// A sent packet holding one padding block, as a resend sends it again.
std::shared_ptr<SSU2SentPacket> PaddingPacket() {
  auto p = std::make_shared<SSU2SentPacket>();
  p->blocksLength = i2p::transport::SSU2WritePaddingBlockOf(p->blocks, sizeof(p->blocks), 8);
  return p;
}

TEST(SSU2SendState, FirstRttSampleSetsTheResendTimeoutAndQueueLag) {
  struct Case {
    uint64_t sample;
    uint64_t rto;
    uint32_t lag;
  };
  for (const auto& c : {Case{100, 179, 150000}, Case{55, 100, 100000}, Case{2000, 2500, 1000000}}) {
    SCOPED_TRACE(c.sample);
    Side s;
    EXPECT_EQ(s.dp.GetResendTimeout(), 540u);
    auto p = std::make_shared<SSU2SentPacket>();
    p->sentAt = 10000;
    s.dp.RecordSent(1, p);
    s.dp.AcknowledgeRange(1, 1, 10000 + c.sample);
    EXPECT_DOUBLE_EQ(s.dp.GetSmoothedRtt(), double(c.sample));
    EXPECT_EQ(s.dp.GetResendTimeout(), c.rto);
    EXPECT_EQ(s.dp.GetMaxQueueLag(), c.lag);
  }
}

TEST(SSU2SendState, AResentPacketGivesNoSampleAndTheNextOneDoes) {
  Side s;
  auto resent = std::make_shared<SSU2SentPacket>();
  resent->sentAt = 1000;
  resent->resendCount = 1;
  auto fresh = std::make_shared<SSU2SentPacket>();
  fresh->sentAt = 1050;
  s.dp.RecordSent(1, resent);
  s.dp.AcknowledgeRange(1, 1, 1100);
  EXPECT_DOUBLE_EQ(s.dp.GetSmoothedRtt(), -1.0);
  EXPECT_EQ(s.dp.GetResendTimeout(), 540u);
  // In one range the resent packet is skipped and the first never-resent one samples.
  resent = std::make_shared<SSU2SentPacket>();
  resent->sentAt = 1000;
  resent->resendCount = 2;
  s.dp.RecordSent(2, resent);
  s.dp.RecordSent(3, fresh);
  s.dp.AcknowledgeRange(2, 3, 1150);
  EXPECT_DOUBLE_EQ(s.dp.GetSmoothedRtt(), 100.0);
  // Only the first range of an Ack block samples (ts 0 for the others).
  auto p = std::make_shared<SSU2SentPacket>();
  p->sentAt = 1200;
  s.dp.RecordSent(4, p);
  s.dp.AcknowledgeRange(4, 4, 0);
  EXPECT_DOUBLE_EQ(s.dp.GetSmoothedRtt(), 100.0);
  EXPECT_TRUE(s.dp.GetUnackedPackets().empty());
}

TEST(SSU2SendState, SevenTransmissionsThenTheSessionGivesUp) {
  ssu2_test::FixedClock clock(kNow);
  Side s;
  std::list<std::shared_ptr<I2NPMessage>> msgs{Message(200, 77)};
  s.dp.Enqueue(msgs, 0);
  ASSERT_TRUE(s.dp.PackQueuedMessages(kNow * 1000, 0));
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].flag, 1);  // the last packet of a pass asks for an immediate ack
  const auto payload = s.sent[0].blocks;
  uint64_t t = kNow * 1000;
  const uint64_t rto = s.dp.GetResendTimeout();
  bool giveUp = false;
  for (int resend = 1; resend <= 6; resend++) {
    // Due after (resendCount + 1) x RTO since the last transmission, not a millisecond before.
    t += uint64_t(resend) * rto;
    EXPECT_EQ(s.dp.ResendPackets(t - 1, giveUp), 0u);
    ASSERT_EQ(s.dp.ResendPackets(t, giveUp), 1u);
    EXPECT_FALSE(giveUp);
    ASSERT_EQ(s.sent.size(), size_t(resend + 1));
    EXPECT_EQ(s.sent.back().blocks, payload);
    EXPECT_EQ(s.sent.back().flag, resend >= 3 ? 1 : 0) << "transmission " << resend + 1;
    // It moved to its new packet number.
    EXPECT_TRUE(s.dp.GetUnackedPackets().count(s.sent.back().num));
    EXPECT_EQ(s.dp.GetUnackedPackets().size(), 1u);
    EXPECT_EQ(s.dp.GetSendWindow(), 16u);  // halved, never below 16
  }
  t += 7 * rto;
  EXPECT_EQ(s.dp.ResendPackets(t, giveUp), 0u);
  EXPECT_TRUE(giveUp);
  EXPECT_EQ(s.sent.size(), 7u);
  EXPECT_TRUE(s.dp.GetUnackedPackets().empty());
}

// A resent packet leaves under a new number: the Ack of that number clears it, a late Ack of
// the old number no longer does, and nothing is resent after the clearing Ack.
TEST(SSU2SendState, AnAckOfTheResentNumberClearsThePacket) {
  ssu2_test::FixedClock clock(kNow);
  Side s;
  std::list<std::shared_ptr<I2NPMessage>> msgs{Message(200, 78)};
  s.dp.Enqueue(msgs, 0);
  ASSERT_TRUE(s.dp.PackQueuedMessages(kNow * 1000, 0));
  ASSERT_EQ(s.sent.size(), 1u);
  const uint64_t rto = s.dp.GetResendTimeout();
  uint64_t t = kNow * 1000 + rto;
  bool giveUp = false;
  ASSERT_EQ(s.dp.ResendPackets(t, giveUp), 1u);
  ASSERT_EQ(s.sent.size(), 2u);
  const uint32_t oldNum = s.sent[0].num, newNum = s.sent[1].num;
  ASSERT_NE(oldNum, newNum);
  s.dp.AcknowledgeRange(oldNum, oldNum, 0);
  EXPECT_EQ(s.dp.GetUnackedPackets().size(), 1u);
  s.dp.AcknowledgeRange(newNum, newNum, 0);
  EXPECT_TRUE(s.dp.GetUnackedPackets().empty());
  for (int i = 1; i <= 7; i++) EXPECT_EQ(s.dp.ResendPackets(t + uint64_t(i) * 10 * rto, giveUp), 0u);
  EXPECT_FALSE(giveUp);
  EXPECT_EQ(s.sent.size(), 2u);
}

TEST(SSU2SendState, WindowStaysWithinItsBoundsAndGatesPacking) {
  ssu2_test::FixedClock clock(kNow);
  Side s;
  for (uint32_t n = 1; n <= 300; n++) s.dp.RecordSent(n, std::make_shared<SSU2SentPacket>());
  s.dp.AcknowledgeRange(1, 300, 0);
  EXPECT_EQ(s.dp.GetSendWindow(), 256u);
  for (uint32_t n = 1; n <= 40; n++) s.dp.RecordSent(1000 + n, PaddingPacket());
  bool giveUp;
  EXPECT_EQ(s.dp.ResendPackets(1000000, giveUp), 40u);
  EXPECT_EQ(s.dp.GetSendWindow(), 128u);
  for (int i = 0; i < 5; i++) s.dp.ResendPackets(1000000 + 10000 * (i + 1), giveUp);
  EXPECT_EQ(s.dp.GetSendWindow(), 16u);

  // With 16 packets outstanding and the window at 16 packing goes on; with 17 it stops.
  for (size_t outstanding : {16, 17}) {
    SCOPED_TRACE(outstanding);
    Side w;
    for (uint32_t n = 1; n <= outstanding; n++) w.dp.RecordSent(n, std::make_shared<SSU2SentPacket>());
    std::list<std::shared_ptr<I2NPMessage>> msgs{Message(100, 5)};
    w.dp.Enqueue(msgs, 0);
    EXPECT_EQ(w.dp.PackQueuedMessages(kNow * 1000, 0), outstanding == 16);
  }
}

// ---------------------------------------------------------------------------------------
// Packing and fragments

// Sends every queued message from a to b, in order, and returns b's deliveries.
void Deliver(Side& a, Side& b, size_t from = 0) {
  for (size_t i = from; i < a.sent.size(); i++) b.Receive(a.sent[i].num, a.sent[i].blocks);
}

TEST(SSU2Fragments, ABlockOfExactlyTheMaxPayloadGoesWholeAndOneByteMoreIsFragmented) {
  ssu2_test::FixedClock clock(kNow);
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Side a, b;
    const size_t max = a.dp.GetMaxPayloadSize();
    auto msg = Message(max + 4 + extra, 1000);  // block size = length - 4
    ASSERT_TRUE(a.dp.SendInFragments(msg, kNow * 1000) || extra);
    if (!extra) {
      ASSERT_EQ(a.sent.size(), 1u);
      EXPECT_EQ(a.sent[0].blocks.size(), max);
      EXPECT_EQ(a.sent[0].blocks[0], i2p::transport::eSSU2BlkI2NPMessage);
    } else {
      ASSERT_EQ(a.sent.size(), 2u);
      // The first packet carries the Ack block and the first fragment; the second the rest.
      EXPECT_EQ(a.sent[0].blocks[0], i2p::transport::eSSU2BlkAck);
      EXPECT_EQ(a.sent[1].blocks[0], i2p::transport::eSSU2BlkFollowOnFragment);
      EXPECT_EQ(a.sent[1].blocks[3], (1 << 1) | 1);  // fragment 1, the last
    }
    Deliver(a, b);
    ASSERT_EQ(b.delivered.size(), 1u);
    ExpectSameMessage(*b.delivered[0], *msg);
  }
}

TEST(SSU2Fragments, LargestMessageRoundTripInAnyOrder) {
  ssu2_test::FixedClock clock(kNow);
  struct Case {
    const char* name;
    size_t length;
    std::function<void(std::vector<Sent>&)> order;
  };
  const std::vector<Case> cases = {
      {"in order", 62708, [](std::vector<Sent>&) {}},
      {"follow-ons before the first", 62708, [](std::vector<Sent>& v) { std::rotate(v.begin(), v.begin() + 1, v.end()); }},
      {"reversed", 20000, [](std::vector<Sent>& v) { std::reverse(v.begin(), v.end()); }},
      {"shuffled", 30000, [](std::vector<Sent>& v) { std::shuffle(v.begin(), v.end(), std::mt19937(3)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side a, b;
    auto msg = Message(c.length, 0x01020304);
    std::list<std::shared_ptr<I2NPMessage>> msgs{msg};
    a.dp.Enqueue(msgs, 0);
    ASSERT_TRUE(a.dp.PackQueuedMessages(kNow * 1000, 0));
    ASSERT_GT(a.sent.size(), c.length / 1500);
    // Fragment numbers run 1, 2, ... within the 7 bits; the receiver accepts up to 63.
    int lastNum = 0;
    for (const auto& s : a.sent)
      if (s.blocks[0] == i2p::transport::eSSU2BlkFollowOnFragment) lastNum = s.blocks[3] >> 1;
    EXPECT_EQ(size_t(lastNum), a.sent.size() - 1);
    auto packets = a.sent;
    c.order(packets);
    for (const auto& s : packets) b.Receive(s.num, s.blocks);
    ASSERT_EQ(b.delivered.size(), 1u);
    ExpectSameMessage(*b.delivered[0], *msg);
    EXPECT_EQ(b.dp.GetNumPartialMessages(), 0u);
    EXPECT_EQ(b.dp.GetStoredFragmentBytes(), 0u);
  }
}

TEST(SSU2Fragments, ManySmallMessagesShareAPacketAndEachArrivesOnce) {
  ssu2_test::FixedClock clock(kNow);
  Side a, b;
  std::list<std::shared_ptr<I2NPMessage>> msgs;
  std::vector<std::shared_ptr<I2NPMessage>> sent;
  for (uint32_t i = 0; i < 40; i++) {
    sent.push_back(Message(100 + i * 37, 500 + i, uint8_t(i)));
    msgs.push_back(sent.back());
  }
  a.dp.Enqueue(msgs, 0);
  // The window (16 packets at first) lets the rest go as acknowledgements come back.
  for (int round = 0; round < 10 && a.dp.GetOutQueueSize(); round++) {
    const size_t from = a.sent.size();
    a.dp.PackQueuedMessages(kNow * 1000, 0);
    Deliver(a, b, from);
    uint8_t ack[100];
    const size_t n = b.dp.WriteAckBlock(ack, sizeof(ack));
    a.dp.OnAckBlock(ack + 3, n - 3, kNow * 1000 + 20);
  }
  EXPECT_EQ(a.dp.GetOutQueueSize(), 0u);
  EXPECT_TRUE(a.dp.GetUnackedPackets().empty());
  EXPECT_LT(a.sent.size(), 40u);
  // The same packets once more (resent under new numbers): no message is delivered twice.
  const size_t n = a.sent.size();
  for (size_t i = 0; i < n; i++) b.Receive(1000 + uint32_t(i), a.sent[i].blocks);
  // The packets came in order, so the messages arrive in the order they were queued: those
  // packed beside each other leave before the fragments of a larger one queued after them.
  ASSERT_EQ(b.delivered.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) ExpectSameMessage(*b.delivered[i], *sent[i]);
}

TEST(SSU2Fragments, TheSameIdIsNotDeliveredTwiceWithinTenSeconds) {
  ssu2_test::FixedClock clock(kNow);
  Side a, b;
  auto msg = Message(300, 4242);
  a.dp.SendInFragments(msg, kNow * 1000);
  b.Receive(1, a.sent[0].blocks);
  b.Receive(2, a.sent[0].blocks);  // another packet, the same message
  EXPECT_EQ(b.delivered.size(), 1u);
  const uint32_t at = uint32_t(kNow);
  b.dp.Housekeep(at + 10, at + 10);  // stored 10 s before: kept
  b.Receive(3, a.sent[0].blocks);
  EXPECT_EQ(b.delivered.size(), 1u);
  b.dp.Housekeep(at + 11, at + 11);  // more than 10 s: forgotten
  EXPECT_EQ(b.dp.GetNumRecentMessageIds(), 0u);
  b.Receive(4, a.sent[0].blocks);
  EXPECT_EQ(b.delivered.size(), 2u);
}

// A follow-on fragment block with the given data size and fragment byte.
std::vector<uint8_t> FollowOn(uint8_t fragByte, uint32_t key, size_t dataSize) {
  std::vector<uint8_t> b(3 + 5 + dataSize, 0x11);
  b[0] = i2p::transport::eSSU2BlkFollowOnFragment;
  i2p::util::PutBE16(b.data() + 1, uint16_t(5 + dataSize));
  b[3] = fragByte;
  std::memcpy(b.data() + 4, &key, 4);
  return b;
}

TEST(SSU2Fragments, FollowOnSizesAndNumbersAreChecked) {
  ssu2_test::FixedClock clock(kNow);
  struct Case {
    const char* name;
    uint8_t fragByte;
    size_t dataSize;
    bool kept;
    bool malformed;
  };
  const Case cases[] = {
      {"1505 bytes", (1 << 1), 1500, true, false},
      {"1506 bytes", (1 << 1), 1501, false, true},
      {"number 0", 0 | 1, 100, false, false},
      {"number 63", (63 << 1) | 1, 100, true, false},
      {"number 64", uint8_t(64 << 1), 100, false, false},
      {"shorter than 5", 2, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side b;
    auto block = FollowOn(c.fragByte, 99, c.dataSize);
    if (c.dataSize == 0) block.resize(3 + 4), i2p::util::PutBE16(block.data() + 1, 4);
    b.Receive(1, block);
    EXPECT_EQ(b.dp.GetNumPartialMessages(), c.kept ? 1u : 0u);
    EXPECT_EQ(b.dp.GetStoredFragmentBytes(), c.kept ? c.dataSize : 0u);
    EXPECT_EQ(b.dp.SawMalformedBlock(), c.malformed);
  }
}

// A message whose fragments add up to more than the largest message is dropped whole, not
// delivered cut short.
TEST(SSU2Fragments, AnOverflowingMessageIsDroppedWhole) {
  ssu2_test::FixedClock clock(kNow);
  for (bool firstLast : {false, true}) {
    SCOPED_TRACE(firstLast ? "first fragment last" : "in order");
    Side b;
    const uint32_t key = 0x0A0B0C0D;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint8_t> first(3 + 1000, 0x22);
    first[0] = i2p::transport::eSSU2BlkFirstFragment;
    i2p::util::PutBE16(first.data() + 1, 1000);
    first[3] = i2p::eI2NPData;
    std::memcpy(first.data() + 4, &key, 4);
    i2p::util::PutBE32(first.data() + 8, uint32_t(kNow + 60));
    // 1000 + 42 x 1500 bytes of data: more than 62,708.
    for (int n = 1; n <= 42; n++) blocks.push_back(FollowOn(uint8_t((n << 1) | (n == 42 ? 1 : 0)), key, 1500));
    if (firstLast)
      blocks.push_back(first);
    else
      blocks.insert(blocks.begin(), first);
    uint32_t num = 1;
    for (auto& blk : blocks) b.Receive(num++, blk);
    EXPECT_TRUE(b.delivered.empty());
    EXPECT_EQ(b.dp.GetNumPartialMessages(), 0u);
    EXPECT_EQ(b.dp.GetStoredFragmentBytes(), 0u);
  }
}

TEST(SSU2Fragments, IncompleteMessagesAreBoundedInCountAndBytes) {
  ssu2_test::FixedClock clock(kNow);
  Side b;
  uint32_t num = 1;
  // 100 messages whose last fragments never come: only the newest 64 are kept.
  for (uint32_t key = 1; key <= 100; key++) {
    if (key == 100) clock.Advance(1);
    b.Receive(num++, FollowOn(2 << 1, key, 100));
  }
  EXPECT_EQ(b.dp.GetNumPartialMessages(), i2p::transport::SSU2_MAX_INCOMPLETE_MESSAGES);
  EXPECT_EQ(b.dp.GetStoredFragmentBytes(), i2p::transport::SSU2_MAX_INCOMPLETE_MESSAGES * 100);
  // Stored bytes: at most 1 MiB, the oldest messages go first.
  Side c;
  for (uint32_t key = 1; key <= 30; key++)
    for (int n = 2; n <= 40; n++) c.Receive(num++, FollowOn(uint8_t(n << 1), key, 1500));
  EXPECT_LE(c.dp.GetStoredFragmentBytes(), i2p::transport::SSU2_MAX_STORED_FRAGMENT_BYTES);
  EXPECT_GT(c.dp.GetStoredFragmentBytes(), i2p::transport::SSU2_MAX_STORED_FRAGMENT_BYTES / 2);
  // After 30 s without progress every one goes.
  c.dp.Housekeep(uint32_t(kNow + 32), uint32_t(kNow + 32));
  EXPECT_EQ(c.dp.GetNumPartialMessages(), 0u);
  EXPECT_EQ(c.dp.GetStoredFragmentBytes(), 0u);
}

TEST(SSU2Housekeep, TheLowestGapIsGivenUpBeyond64OutOfSequencePackets) {
  for (uint32_t count : {64u, 65u}) {
    SCOPED_TRACE(count);
    Side b;
    for (uint32_t n = 3; n < 3 + count; n++) b.dp.NoteReceivedPacket(n);  // 1 and 2 are missing
    b.dp.Housekeep(uint32_t(kNow), uint32_t(kNow));
    if (count == 64) {
      EXPECT_EQ(b.dp.GetHighestInOrderPacket(), 0u);
      EXPECT_EQ(b.dp.GetPacketsBeyondGap().size(), 64u);
    } else {
      EXPECT_EQ(b.dp.GetHighestInOrderPacket(), 2u + count);
      EXPECT_TRUE(b.dp.GetPacketsBeyondGap().empty());
    }
  }
}

}  // namespace
