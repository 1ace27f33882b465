// Long existing-session flows between two endpoints in one process, through several DH key
// ratchet steps, with the network reordering, delaying and losing messages both ways: every
// message that arrives must open, whatever tag set it was sent in, and a NextKey block that
// arrives late (after a newer one) must not move the receiver's ratchet back.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "garlic/GarlicTestUtil.h"

using namespace garlictest;
using i2p::garlic::ECIESX25519AEADRatchetSession;

namespace {

std::vector<uint8_t> Bytes(const std::shared_ptr<I2NPMessage>& msg) {
  return std::vector<uint8_t>(msg->GetPayload(), msg->GetPayload() + msg->GetPayloadLength());
}

std::set<std::vector<uint8_t>> Received(const TestDestination& dest) {
  std::set<std::vector<uint8_t>> out;
  for (const auto& r : dest.received)
    if (r.type == i2p::eI2NPData) out.insert(r.payload);
  return out;
}

struct Pair {
  Pair() : alice({4}, &carrier), bob({4}, &carrier), bobAsSeen(std::make_shared<TestRemote>(bob, 4)) {}

  // NS -> NSR -> ES, then both sides are established.
  bool Establish() {
    a = std::dynamic_pointer_cast<ECIESX25519AEADRatchetSession>(alice.GetRoutingSession(bobAsSeen, true));
    if (!a) return false;
    Carrier::Deliver(&bob, a->WrapSingleMessage(MakeDataMessage(50)));
    b = bob.FindRatchetSession(alice.GetEncryptionPublicKey(4));
    if (!b) return false;
    Carrier::Deliver(&alice, b->WrapSingleMessage(MakeDataMessage(60)));
    Carrier::Deliver(&bob, a->WrapSingleMessage(MakeDataMessage(70)));
    carrier.DeliverAll();
    return a->GetState() == i2p::garlic::eSessionStateEstablished &&
           b->GetState() == i2p::garlic::eSessionStateEstablished;
  }

  Carrier carrier;
  TestDestination alice, bob;
  std::shared_ptr<TestRemote> bobAsSeen;
  std::shared_ptr<ECIESX25519AEADRatchetSession> a, b;
};

// One direction of the network: messages leave in order, arrive picked at random among the
// oldest `spread` in flight, and a share of them is lost.
struct Link {
  std::deque<std::pair<std::shared_ptr<I2NPMessage>, std::vector<uint8_t>>> inFlight;
  std::set<std::vector<uint8_t>> lost;
};

struct FlowCase {
  const char* name;
  int numTags;     // the receiver's inbound tag setting (0: the growing default window)
  size_t spread;   // how far a message may be overtaken
  int lossPerMil;  // messages lost per thousand
  int replyEvery;  // Bob answers after this many messages read
};

class RatchetKeyChange : public ::testing::TestWithParam<FlowCase> {};

TEST_P(RatchetKeyChange, EveryArrivingMessageOpensAcrossKeyChanges) {
  const auto& c = GetParam();
  ScopedClock clock;
  Pair p;
  p.bob.SetNumRatchetInboundTags(c.numTags);
  p.alice.SetNumRatchetInboundTags(c.numTags);
  ASSERT_TRUE(p.Establish());
  std::mt19937 rng(12345);
  Link toBob, toAlice;
  const size_t readBefore = Received(p.bob).size(), repliesBefore = Received(p.alice).size();
  size_t sent = 0, sinceReply = 0, replies = 0;
  // A fresh tag set opens with a small window that grows with what arrives, so the first
  // messages go in order; the reordering starts once the window is at its full size.
  const size_t warmUp = 400;
  const size_t backSpread = std::min<size_t>(c.spread, 4);
  auto deliverOne = [&](Link& link, TestDestination& to) {
    if (link.inFlight.empty()) return false;
    const size_t spread = sent < warmUp ? 1 : c.spread;
    const size_t pick = rng() % std::min(link.inFlight.size(), spread);
    auto item = link.inFlight[pick];
    link.inFlight.erase(link.inFlight.begin() + long(pick));
    if (int(rng() % 1000) < c.lossPerMil) {
      link.lost.insert(item.second);
      return true;
    }
    Carrier::Deliver(&to, item.first);
    return true;
  };
  // Four key changes take 4 * 8192 messages; a margin on top.
  const size_t total = 4 * size_t(i2p::garlic::ECIESX25519_TAGSET_MAX_NUM_TAGS) + 3000;
  while (sent < total) {
    for (int burst = 0; burst < 8 && sent < total; burst++, sent++) {
      auto m = MakeDataMessage(12);
      auto sealed = p.a->WrapSingleMessage(m);
      ASSERT_TRUE(sealed) << "send " << sent;
      toBob.inFlight.emplace_back(sealed, Bytes(m));
    }
    // The network holds at most `spread` messages towards Bob and a few of Bob's fewer
    // answers: the rest arrives now.
    while (toBob.inFlight.size() > c.spread || toAlice.inFlight.size() > backSpread) {
      if (toBob.inFlight.size() > c.spread && deliverOne(toBob, p.bob)) sinceReply++;
      if (sinceReply >= size_t(c.replyEvery)) {
        sinceReply = 0;
        auto r = MakeDataMessage(10);
        auto sealed = p.b->WrapSingleMessage(r);
        ASSERT_TRUE(sealed) << "reply " << replies;
        toAlice.inFlight.emplace_back(sealed, Bytes(r));
        replies++;
      }
      if (toAlice.inFlight.size() > backSpread) deliverOne(toAlice, p.alice);
    }
    // What the sessions answered on their own (reverse keys, acks) arrives at once.
    p.carrier.DeliverAll();
  }
  while (deliverOne(toBob, p.bob)) {
  }
  while (deliverOne(toAlice, p.alice)) {
  }
  EXPECT_GE(p.a->GetSendTagSet()->GetTagSetID(), 4) << "the flow went through four key changes";
  const auto read = Received(p.bob);
  EXPECT_EQ(read.size(), readBefore + total - toBob.lost.size());
  // Bob's answers went through key changes of their own when he answered often enough.
  if (replies > 2 * size_t(i2p::garlic::ECIESX25519_TAGSET_MAX_NUM_TAGS)) {
    EXPECT_GE(p.b->GetSendTagSet()->GetTagSetID(), 2) << "the answers went through two key changes";
  }
  EXPECT_EQ(Received(p.alice).size(), repliesBefore + replies - toAlice.lost.size());
  // The session still carries new messages once the network is quiet.
  auto last = MakeDataMessage(20);
  Carrier::Deliver(&p.bob, p.a->WrapSingleMessage(last));
  EXPECT_EQ(Received(p.bob).count(Bytes(last)), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, RatchetKeyChange,
    ::testing::Values(FlowCase{"InOrder", 0, 1, 0, 20}, FlowCase{"Reordered", 0, 64, 0, 20},
                      FlowCase{"ReorderedLossy", 0, 64, 30, 20}, FlowCase{"ReorderedLossySetTags", 800, 200, 30, 20},
                      FlowCase{"RareReplies", 800, 64, 20, 400},
                      // every other message answered: both directions change keys, often in
                      // the same messages
                      FlowCase{"BothWays", 0, 64, 30, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Alice's NextKey blocks are repeated in every message until Bob's reverse key arrives, so a
// message of an older step can arrive after a newer step was read. Bob must keep the key that
// Alice has, or the tag set after the next step is one that Alice's differs from.
TEST(RatchetKeyChangeLate, OlderNextKeyAfterNewerKeepsTheRatchet) {
  ScopedClock clock;
  Pair p;
  ASSERT_TRUE(p.Establish());
  // One step: Alice starts the next key, Bob reads it and answers, Alice switches.
  // Returns a message of the step that was held back (sent before the answer arrived).
  auto step = [&](bool holdBack) {
    p.a->StartNextSendKey();
    std::shared_ptr<I2NPMessage> held;
    if (holdBack) held = p.a->WrapSingleMessage(MakeDataMessage(10));
    auto first = p.a->WrapSingleMessage(MakeDataMessage(11));
    auto second = p.a->WrapSingleMessage(MakeDataMessage(12));  // repeats the same NextKey
    Carrier::Deliver(&p.bob, first);
    Carrier::Deliver(&p.alice, p.b->WrapSingleMessage(MakeDataMessage(13)));
    p.carrier.DeliverAll();
    EXPECT_FALSE(p.a->IsForwardKeyPending());
    Carrier::Deliver(&p.bob, p.a->WrapSingleMessage(MakeDataMessage(14)));
    p.carrier.DeliverAll();
    return std::make_pair(held, second);
  };
  step(false);                           // tag set 1: new keys on both sides
  auto [staleOf2, repeatOf2] = step(true);  // tag set 2: Alice's new key, Bob's old one
  ASSERT_EQ(p.a->GetSendTagSet()->GetTagSetID(), 2);
  auto [staleOf3, repeatOf3] = step(true);  // tag set 3: Alice's old key, Bob's new one
  ASSERT_EQ(p.a->GetSendTagSet()->GetTagSetID(), 3);
  // Late arrivals: a message of step 2, then a repeat of step 3.
  Carrier::Deliver(&p.bob, staleOf2);
  Carrier::Deliver(&p.bob, repeatOf3);
  Carrier::Deliver(&p.bob, staleOf3);
  p.carrier.DeliverAll();
  // Messages in tag set 3 still open, and so do those after the next step.
  auto in3 = MakeDataMessage(30);
  Carrier::Deliver(&p.bob, p.a->WrapSingleMessage(in3));
  EXPECT_EQ(Received(p.bob).count(Bytes(in3)), 1u);
  step(false);
  ASSERT_EQ(p.a->GetSendTagSet()->GetTagSetID(), 4);
  auto in4 = MakeDataMessage(40);
  Carrier::Deliver(&p.bob, p.a->WrapSingleMessage(in4));
  EXPECT_EQ(Received(p.bob).count(Bytes(in4)), 1u) << "Bob's tag set 4 is the one Alice sends in";
  (void)repeatOf2;
}

}  // namespace
