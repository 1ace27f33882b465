// ElGamal/AES+SessionTag sessions between two endpoints: the ElGamal block of a new session,
// session tags confirmed by a DeliveryStatus that comes back through our own inbound tunnel,
// tag batches, lease-set confirmation, one-time reply sessions and use from several threads.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "garlic/GarlicTestUtil.h"
#include "util/LogCapture.h"

using namespace garlictest;
using i2p::garlic::ElGamalAESSession;
using i2p::garlic::GarlicRoutingSession;

namespace {

// Compares type and payload bytes but not the message id, and searches everything received so far,
// so an earlier delivery can match too unless the test clears the list.
bool HasPayload(const TestDestination& dest, const std::shared_ptr<I2NPMessage>& msg) {
  std::vector<uint8_t> want(msg->GetPayload(), msg->GetPayload() + msg->GetPayloadLength());
  for (const auto& r : dest.received)
    if (r.type == msg->GetTypeID() && r.payload == want) return true;
  return false;
}

// The tests tell the two kinds of message apart by this length modulo 16. The AES part is a
// multiple of 16, so a 514-byte ElGamal block in front leaves 2 (514 = 32 * 16 + 2), while a
// 32-byte session tag leaves 0.
uint32_t GarlicLength(const std::shared_ptr<I2NPMessage>& garlic) { return i2p::util::BufBE32(garlic->GetPayload()); }

// Alice and Bob joined by one carrier. Bob's DeliveryStatus waits in the carrier until DeliverAll,
// so a test can look at the session between sending and confirmation, or leave the confirmation
// out.
struct ElGamalPair {
  ElGamalPair() : alice({0}, &carrier), bob({0}, &carrier), bobAsSeen(std::make_shared<TestRemote>(bob, 0)) {}
  // The cast gives null if Alice picks another kind of session. Repeated calls return the session
  // she already holds, so the flag matters when the session is first made.
  std::shared_ptr<ElGamalAESSession> Session(bool attachLeaseSet = true) {
    return std::dynamic_pointer_cast<ElGamalAESSession>(alice.GetRoutingSession(bobAsSeen, attachLeaseSet));
  }
  // Sends one message to Bob and lets his DeliveryStatus come back.
  void SendAndConfirm(const std::shared_ptr<ElGamalAESSession>& s, std::shared_ptr<I2NPMessage> msg) {
    auto garlic = s->WrapSingleMessage(msg);
    // A fatal assertion leaves only this helper. The calling test goes on, so its own checks have
    // to notice that nothing was confirmed.
    ASSERT_TRUE(garlic);
    Carrier::Deliver(&bob, garlic);
    carrier.DeliverAll();
  }
  // Members are built in this order and destroyed in reverse: the carrier outlives the two
  // endpoints that were given its address, and bob exists before the remote made from him.
  Carrier carrier;
  TestDestination alice, bob;
  std::shared_ptr<TestRemote> bobAsSeen;
};

}  // namespace

TEST(ElGamalAES, NewSessionThenConfirmedTags) {
  ScopedClock clock;
  ElGamalPair p;
  auto s = p.Session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s, p.Session()) << "one session per remote";
  // The state goes from updated to submitted when a wrap attaches the lease set, and to up to date
  // when the DeliveryStatus returns.
  EXPECT_EQ(s->GetLeaseSetUpdateState(), GarlicRoutingSession::eLeaseSetUpdated);
  auto m1 = MakeDataMessage(100);
  auto garlic = s->WrapSingleMessage(m1);
  ASSERT_TRUE(garlic);
  EXPECT_EQ(GarlicLength(garlic) % 16, 2u) << "an ElGamal block starts the message";
  EXPECT_EQ(s->GetNumPendingBatches(), 1u);
  EXPECT_EQ(s->GetLeaseSetUpdateState(), GarlicRoutingSession::eLeaseSetSubmitted);
  // Alice keeps the session registered while its DeliveryStatus is awaited; the entry is gone once
  // the status has arrived.
  EXPECT_EQ(p.alice.GetNumDeliveryStatusSessions(), 1u);
  Carrier::Deliver(&p.bob, garlic);
  EXPECT_TRUE(HasPayload(p.bob, m1));
  // Cloves: DeliveryStatus (forwarded through Alice's tunnel), lease set, message.
  ASSERT_EQ(p.bob.received.size(), 2u);
  // The lease set comes first in the list because the DeliveryStatus clove was passed on to the
  // carrier and not handled by Bob himself.
  EXPECT_EQ(p.bob.received[0].type, i2p::eI2NPDatabaseStore);
  EXPECT_EQ(p.bob.GetNumIncomingTags(), 32u);
  EXPECT_EQ(p.carrier.Pending(), 1u);
  EXPECT_EQ(s->GetNumOutgoingTags(), 0) << "tags are used only once confirmed";
  EXPECT_EQ(p.carrier.DeliverAll(), 1);
  EXPECT_EQ(s->GetNumOutgoingTags(), 32);
  EXPECT_EQ(s->GetNumPendingBatches(), 0u);
  EXPECT_EQ(s->GetLeaseSetUpdateState(), GarlicRoutingSession::eLeaseSetUpToDate);
  EXPECT_EQ(p.alice.GetNumDeliveryStatusSessions(), 0u);
  // From now on tags.
  for (int i = 0; i < 5; i++) {
    auto m = MakeDataMessage(50 + i);
    auto g = s->WrapSingleMessage(m);
    ASSERT_TRUE(g);
    EXPECT_EQ(GarlicLength(g) % 16, 0u);
    Carrier::Deliver(&p.bob, g);
    EXPECT_TRUE(HasPayload(p.bob, m));
  }
  // Each message uses up one tag on both sides: 32 - 5 = 27. That is still above the refill mark
  // of 21, so no new batch blurs either count.
  EXPECT_EQ(s->GetNumOutgoingTags(), 27);
  EXPECT_EQ(p.bob.GetNumIncomingTags(), 27u);
}

TEST(ElGamalAES, TaggedMessageIsReadOnce) {
  ScopedClock clock;
  ElGamalPair p;
  auto s = p.Session();
  p.SendAndConfirm(s, MakeDataMessage(10));
  auto m = MakeDataMessage(20);
  auto g = s->WrapSingleMessage(m);
  Carrier::Deliver(&p.bob, g);
  const size_t n = p.bob.received.size();
  // The first delivery used up the tag, so the same bytes now match no key. The capture starts
  // here to count only the second attempt.
  LogCapture log;
  Carrier::Deliver(&p.bob, g);
  EXPECT_EQ(p.bob.received.size(), n);
  EXPECT_EQ(log.Count("Garlic: Failed to decrypt message"), 1);
}

TEST(ElGamalAES, NewBatchWhenTwoThirdsAreUsed) {
  ScopedClock clock;
  ElGamalPair p;
  auto s = p.Session();
  p.SendAndConfirm(s, MakeDataMessage(10));
  ASSERT_EQ(s->GetNumOutgoingTags(), 32);
  // 32 * 2 / 3 = 21: a wrap that leaves 22 tags generates none, one that leaves 21 does.
  for (int i = 0; i < 10; i++) s->WrapSingleMessage(MakeDataMessage(10));
  EXPECT_EQ(s->GetNumOutgoingTags(), 22);
  EXPECT_EQ(s->GetNumPendingBatches(), 0u);
  s->WrapSingleMessage(MakeDataMessage(10));
  // The new batch is pending and not yet usable, so the count shows just the old tags: 32 - 11 =
  // 21.
  EXPECT_EQ(s->GetNumOutgoingTags(), 21);
  EXPECT_EQ(s->GetNumPendingBatches(), 1u);
  // Unconfirmed for 10 s: the batch is dropped with its delivery status.
  clock.AdvanceSeconds(10);
  // Nothing was delivered to Bob after the refill, so no confirmation can arrive. The limit is
  // inclusive: at exactly 10 s the batch goes, and the result tells that something was removed.
  EXPECT_TRUE(s->CleanupUnconfirmedTags());
  EXPECT_EQ(s->GetNumPendingBatches(), 0u);
}

TEST(ElGamalAES, OldTagsFallBackToElGamal) {
  ScopedClock clock;
  ElGamalPair p;
  auto s = p.Session();
  p.SendAndConfirm(s, MakeDataMessage(10));
  // Confirmed tags are too old for the sender at 720 s, though Bob keeps his for 960 s. The sender
  // therefore stops using a tag well before the receiver forgets it.
  clock.AdvanceSeconds(720);
  auto m = MakeDataMessage(30);
  auto g = s->WrapSingleMessage(m);
  ASSERT_TRUE(g);
  EXPECT_EQ(GarlicLength(g) % 16, 2u);
  Carrier::Deliver(&p.bob, g);
  EXPECT_TRUE(HasPayload(p.bob, m));
}

TEST(ElGamalAES, LeaseSetAttachedAgainWhenUnconfirmed) {
  ScopedClock clock;
  ElGamalPair p;
  auto s = p.Session();
  auto path = std::make_shared<i2p::garlic::GarlicRoutingPath>();
  path->outboundTunnel = std::make_shared<FakeOutboundTunnel>(&p.carrier);
  auto lease = std::make_shared<i2p::data::Lease>();
  // The lease ends 600 s ahead, far beyond the 4 s this test lets pass, so an expired lease cannot
  // be why the path is dropped later.
  lease->endDate = i2p::util::NowMilliseconds() + 600000;
  path->remoteLease = lease;
  s->SetSharedRoutingPath(path);
  ASSERT_TRUE(s->GetSharedRoutingPath());
  s->WrapSingleMessage(MakeDataMessage(10));  // lost
  // The id of the message that carried the lease set shows whether it was sent again: it stays the
  // same while the session waits and changes on a resend.
  const uint32_t first = s->GetLeaseSetUpdateMsgID();
  EXPECT_NE(first, 0u);
  s->WrapSingleMessage(MakeDataMessage(10));
  EXPECT_EQ(s->GetLeaseSetUpdateMsgID(), first) << "within 4000 ms the lease set is not sent again";
  EXPECT_TRUE(s->GetSharedRoutingPath());
  clock.AdvanceMs(4001);
  auto g = s->WrapSingleMessage(MakeDataMessage(10));
  EXPECT_NE(s->GetLeaseSetUpdateMsgID(), first);
  EXPECT_FALSE(s->GetSharedRoutingPath()) << "the path that lost the lease set is dropped";
  p.bob.received.clear();
  Carrier::Deliver(&p.bob, g);
  ASSERT_FALSE(p.bob.received.empty());
  EXPECT_EQ(p.bob.received[0].type, i2p::eI2NPDatabaseStore);
  // Confirmed: the next message carries no lease set.
  p.carrier.DeliverAll();
  EXPECT_EQ(s->GetLeaseSetUpdateState(), GarlicRoutingSession::eLeaseSetUpToDate);
  p.bob.received.clear();
  Carrier::Deliver(&p.bob, s->WrapSingleMessage(MakeDataMessage(10)));
  // A single entry means no lease set clove came along; with one, the DatabaseStore would stand in
  // front of the data.
  ASSERT_EQ(p.bob.received.size(), 1u);
  EXPECT_EQ(p.bob.received[0].type, i2p::eI2NPData);
}

TEST(ElGamalAES, NoInboundTunnelNoTags) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice({0}), bob({0}, &carrier);  // Alice has no pool
  auto s = std::dynamic_pointer_cast<ElGamalAESSession>(alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 0), true));
  LogCapture log;
  auto m = MakeDataMessage(10);
  auto g = s->WrapSingleMessage(m);
  ASSERT_TRUE(g);
  EXPECT_EQ(log.Count("Garlic: DeliveryStatus clove was not created"), 1);
  // Without an inbound tunnel there is no way back for a DeliveryStatus, so the batch could never
  // be confirmed and is not kept as pending.
  EXPECT_EQ(s->GetNumPendingBatches(), 0u);
  Carrier::Deliver(&bob, g);
  EXPECT_TRUE(HasPayload(bob, m));
  EXPECT_EQ(bob.GetNumIncomingTags(), 32u) << "the tags still travel, unused by the sender";
}

TEST(ElGamalAES, OneTimeReplySession) {
  ScopedClock clock;
  TestDestination bob({0});
  uint8_t key[32], tag[32];
  RAND_bytes(key, 32);
  RAND_bytes(tag, 32);
  // Both sides get the same key and tag beforehand. Bob must know them before the delivery, since
  // the message holds no ElGamal block to learn the key from.
  bob.SubmitSessionKey(key, tag);
  auto s = std::make_shared<ElGamalAESSession>(key, tag);
  EXPECT_EQ(s->GetLeaseSetUpdateState(), GarlicRoutingSession::eLeaseSetDoNotSend);
  auto m = MakeDataMessage(44);
  auto g = s->WrapSingleMessage(m);
  ASSERT_TRUE(g);
  // The tag follows the 4-byte length in clear, at bytes 4 to 35, which is where the receiver
  // looks for it.
  EXPECT_EQ(0, std::memcmp(g->GetPayload() + 4, tag, 32));
  Carrier::Deliver(&bob, g);
  EXPECT_TRUE(HasPayload(bob, m));
  LogCapture log;
  // The single tag is spent and this session was made without a remote, so there is no public key
  // to fall back on and the wrap returns null.
  EXPECT_FALSE(s->WrapSingleMessage(MakeDataMessage(44)));
  EXPECT_EQ(log.Count("Garlic: Can't use ElGamal for unknown destination"), 1);
}

TEST(ElGamalAES, EndpointCleanupDropsEmptySessions) {
  ScopedClock clock;
  ElGamalPair p;
  auto s = p.Session();
  p.SendAndConfirm(s, MakeDataMessage(10));
  p.alice.CleanupExpiredTags();
  EXPECT_EQ(p.alice.GetNumElGamalSessions(), 1u);
  // At 720 s the confirmed tags expire and no batch is pending, so the session has nothing left
  // and the endpoint lets it go.
  clock.AdvanceSeconds(720);
  LogCapture log;
  p.alice.CleanupExpiredTags();
  EXPECT_EQ(p.alice.GetNumElGamalSessions(), 0u);
  // The test still holds the session, which outlives its place in the table; its owner must be
  // cleared so that it does not point to an endpoint that has dropped it.
  EXPECT_EQ(s->GetOwner(), nullptr);
  EXPECT_EQ(log.Count("Garlic: Routing session to "), 1);
  // Bob's incoming tags expire 960 s after they came.
  EXPECT_EQ(p.bob.GetNumIncomingTags(), 32u);
  // 720 + 241 = 961 s, one second past the lifetime of incoming tags.
  clock.AdvanceSeconds(241);
  p.bob.CleanupExpiredTags();
  EXPECT_EQ(p.bob.GetNumIncomingTags(), 0u);
}

TEST(ElGamalAES, SessionSharedBetweenThreads) {
  // The router's sessions are wrapped on several threads while its own loop confirms and
  // cleans: no tag may go out twice, and nothing may break.
  ScopedClock clock;
  ElGamalPair p;
  auto s = p.Session(false);
  p.SendAndConfirm(s, MakeDataMessage(10));
  ASSERT_EQ(s->GetNumOutgoingTags(), 4) << "4 tags per batch without lease set";
  // One vector per thread, so the test needs no lock of its own and a race can only come from the
  // session.
  std::vector<std::shared_ptr<I2NPMessage>> out[4];
  std::atomic<bool> stop{false};
  std::thread cleaner([&] {
    while (!stop) {
      s->CleanupExpiredTags();
      s->GetNumOutgoingTags();
      s->MessageConfirmed(12345);
    }
  });
  std::vector<std::thread> wrappers;
  for (int t = 0; t < 4; t++)
    wrappers.emplace_back([&, t] {
      for (int i = 0; i < 6; i++) out[t].push_back(s->WrapSingleMessage(MakeDataMessage(20)));
    });
  // The wrappers finish before the cleaner is told to stop, so cleaning overlaps all the wraps.
  // All threads are joined before the assertions below, because leaving the test with a joinable
  // thread would terminate the process.
  for (auto& w : wrappers) w.join();
  stop = true;
  cleaner.join();
  std::set<std::vector<uint8_t>> tags;
  int tagged = 0, elgamal = 0;
  for (auto& v : out)
    for (auto& g : v) {
      ASSERT_TRUE(g);
      if (GarlicLength(g) % 16 == 0) {
        tagged++;
        // The set drops duplicates, so a tag sent twice would make it smaller than the tagged
        // count.
        tags.emplace(g->GetPayload() + 4, g->GetPayload() + 36);
      } else
        elgamal++;
    }
  EXPECT_EQ(tagged, 4);
  EXPECT_EQ(tags.size(), 4u) << "every tag used once";
  // 4 threads * 6 wraps = 24 messages, less the 4 tagged ones. Nothing reaches Bob during the run,
  // so batches made meanwhile stay unconfirmed and add no usable tags.
  EXPECT_EQ(elgamal, 20);
  // Every message still opens at Bob.
  const size_t before = p.bob.received.size();
  for (auto& v : out)
    for (auto& g : v) Carrier::Deliver(&p.bob, g);
  EXPECT_EQ(p.bob.received.size(), before + 24);
}
