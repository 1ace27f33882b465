// ECIES-X25519-AEAD-Ratchet sessions between two endpoints in one process: the handshake
// for crypto type 4 and the ML-KEM hybrids, repeated replies, existing-session messages in and
// out of order, the DH key ratchet, and what each failure leaves behind.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include "crypto/Elligator.h"
#include "garlic/GarlicTestUtil.h"
#include "util/LogCapture.h"

using namespace garlictest;
using i2p::garlic::ECIESX25519AEADRatchetSession;
using i2p::garlic::RatchetSessionState;

namespace {

std::vector<uint8_t> Bytes(const std::shared_ptr<I2NPMessage>& msg) {
  return std::vector<uint8_t>(msg->GetPayload(), msg->GetPayload() + msg->GetPayloadLength());
}

bool HasPayload(const TestDestination& dest, const std::shared_ptr<I2NPMessage>& msg) {
  const auto want = Bytes(msg);
  return std::any_of(dest.received.begin(), dest.received.end(), [&](const ReceivedMessage& r) {
    return r.type == msg->GetTypeID() && r.payload == want;
  });
}

// Alice and Bob both hold keys of the type; Alice reaches Bob through that key.
struct Pair {
  explicit Pair(CryptoKeyType type)
      : alice(KeyTypes(type), &carrier), bob(KeyTypes(type), &carrier),
        bobAsSeen(std::make_shared<TestRemote>(bob, type)), aliceAsSeen(std::make_shared<TestRemote>(alice, type)) {}

  static std::vector<CryptoKeyType> KeyTypes(CryptoKeyType type) {
    if (type == 4) return {4};
    return {4, type};
  }

  std::shared_ptr<ECIESX25519AEADRatchetSession> AliceSession() {
    return std::dynamic_pointer_cast<ECIESX25519AEADRatchetSession>(alice.GetRoutingSession(bobAsSeen, true));
  }
  std::shared_ptr<ECIESX25519AEADRatchetSession> BobSession() {
    return bob.FindRatchetSession(alice.GetEncryptionPublicKey(bobAsSeen->GetEncryptionType()));
  }
  // NS -> NSR -> ES; every step checked.
  std::shared_ptr<ECIESX25519AEADRatchetSession> Establish() {
    auto a = AliceSession();
    EXPECT_TRUE(a);
    auto m1 = MakeDataMessage(100);
    auto ns = a->WrapSingleMessage(m1);
    EXPECT_TRUE(ns);
    EXPECT_EQ(a->GetState(), i2p::garlic::eSessionStateNewSessionSent);
    EXPECT_FALSE(a->IsReadyToSend());
    Carrier::Deliver(&bob, ns);
    EXPECT_TRUE(HasPayload(bob, m1));
    auto b = BobSession();
    EXPECT_TRUE(b);
    if (!b) return nullptr;
    EXPECT_EQ(b->GetState(), i2p::garlic::eSessionStateNewSessionReceived);
    auto m2 = MakeDataMessage(200);
    auto nsr = b->WrapSingleMessage(m2);
    EXPECT_TRUE(nsr);
    if (nsr) nsrLength = i2p::util::BufBE32(nsr->GetPayload());
    EXPECT_EQ(b->GetState(), i2p::garlic::eSessionStateNewSessionReplySent);
    Carrier::Deliver(&alice, nsr);
    EXPECT_TRUE(HasPayload(alice, m2));
    EXPECT_EQ(a->GetState(), i2p::garlic::eSessionStateEstablished);
    EXPECT_EQ(alice.FindRatchetSession(bobAsSeen->GetEncryptionType() == 4 ? bob.GetEncryptionPublicKey(4)
                                                                           : bob.GetEncryptionPublicKey(
                                                                                 bobAsSeen->GetEncryptionType())),
              a);
    auto m3 = MakeDataMessage(300);
    auto es = a->WrapSingleMessage(m3);
    EXPECT_TRUE(es);
    if (es) esLength = i2p::util::BufBE32(es->GetPayload());
    Carrier::Deliver(&bob, es);
    EXPECT_TRUE(HasPayload(bob, m3));
    EXPECT_EQ(b->GetState(), i2p::garlic::eSessionStateEstablished);
    bobSession = b;
    return a;
  }

  Carrier carrier;
  TestDestination alice, bob;
  std::shared_ptr<TestRemote> bobAsSeen, aliceAsSeen;
  std::shared_ptr<ECIESX25519AEADRatchetSession> bobSession;
  uint32_t nsrLength = 0, esLength = 0;  // L of Bob's first reply and Alice's first Existing Session
};

class RatchetHandshake : public ::testing::TestWithParam<CryptoKeyType> {};

}  // namespace

TEST_P(RatchetHandshake, NewSessionReplyAndExistingSessionBothWays) {
  ScopedClock clock;
  Pair p(GetParam());
  auto a = p.Establish();
  ASSERT_TRUE(a);
  const auto* pq = i2p::crypto::GetMlKemParameters(GetParam());
  // The New Session carried Alice's static key of the agreed type and her lease set.
  EXPECT_EQ(p.bobSession->GetRemoteStaticKeyType(), GetParam());
  EXPECT_EQ(0, std::memcmp(p.bobSession->GetRemoteStaticKey(), p.alice.GetEncryptionPublicKey(GetParam()), 32));
  EXPECT_TRUE(std::any_of(p.bob.received.begin(), p.bob.received.end(),
                          [](const ReceivedMessage& r) { return r.type == i2p::eI2NPDatabaseStore; }));
  // The reply proved the lease set arrived.
  EXPECT_EQ(a->GetLeaseSetUpdateState(), i2p::garlic::GarlicRoutingSession::eLeaseSetUpToDate);
  // Bob to Alice in the established tag sets, several times.
  for (int i = 0; i < 5; i++) {
    auto m = MakeDataMessage(50 + i);
    auto es = p.bobSession->WrapSingleMessage(m);
    ASSERT_TRUE(es);
    // The checksum is owed until the whole header goes into a tunnel; then it is right.
    EXPECT_TRUE(es->IsChksDeferred());
    auto copy = i2p::CopyI2NPMessage(es);
    copy->EnsureChks();
    uint8_t hash[32];
    SHA256(copy->GetPayload(), copy->GetPayloadLength(), hash);
    EXPECT_EQ(copy->GetHeader()[i2p::I2NP_HEADER_CHKS_OFFSET], hash[0]);
    Carrier::Deliver(&p.alice, es);
    EXPECT_TRUE(HasPayload(p.alice, m)) << i;
  }
  // L over the payload: the reply 72 + (hybrid) the ML-KEM ciphertext + 16, the Existing
  // Session 24. Bob's reply carries DateTime 7, the clove of 200 bytes + 13 and padding of 4
  // to 19; Alice's Existing Session the clove of 300 bytes + 13 + 32 (destination hash) and
  // padding.
  const size_t replyFixed = 72 + (pq ? pq->ciphertextLen + 16 : 0);
  EXPECT_GE(p.nsrLength, replyFixed + 7 + 213 + 4);
  EXPECT_LE(p.nsrLength, replyFixed + 7 + 213 + 19);
  EXPECT_GE(p.esLength, 24u + 345 + 4);
  EXPECT_LE(p.esLength, 24u + 345 + 19);
}

TEST_P(RatchetHandshake, NewSessionLengthMatchesFormat) {
  ScopedClock clock;
  Pair p(GetParam());
  auto a = p.AliceSession();
  auto ns = a->WrapSingleMessage(MakeDataMessage(100));
  ASSERT_TRUE(ns);
  const uint32_t L = i2p::util::BufBE32(ns->GetPayload());
  EXPECT_EQ(L + 4, ns->GetPayloadLength());
  const auto* pq = i2p::crypto::GetMlKemParameters(GetParam());
  // Payload: DateTime 7, clove 113 + 32 (destination hash), lease set clove 120 + 50, padding.
  const size_t fixed = 96 + (pq ? pq->publicKeyLen + 16 : 0);
  EXPECT_GE(L, fixed + 7 + 145 + 170 + 4);
  EXPECT_LE(L, fixed + 7 + 145 + 170 + 19);
}

TEST_P(RatchetHandshake, BobSendsTwoRepliesAliceReadsEither) {
  ScopedClock clock;
  for (int order = 0; order < 2; order++) {
    Pair p(GetParam());
    auto a = p.AliceSession();
    Carrier::Deliver(&p.bob, a->WrapSingleMessage(MakeDataMessage(10)));
    auto b = p.BobSession();
    ASSERT_TRUE(b);
    auto m1 = MakeDataMessage(20), m2 = MakeDataMessage(30);
    auto nsr1 = b->WrapSingleMessage(m1);
    auto nsr2 = b->WrapSingleMessage(m2);
    ASSERT_TRUE(nsr1 && nsr2);
    EXPECT_EQ(b->GetState(), i2p::garlic::eSessionStateNewSessionReplySent);
    Carrier::Deliver(&p.alice, order ? nsr2 : nsr1);
    ASSERT_EQ(a->GetState(), i2p::garlic::eSessionStateEstablished);
    auto sendTagSet = a->GetSendTagSet();
    Carrier::Deliver(&p.alice, order ? nsr1 : nsr2);
    EXPECT_TRUE(HasPayload(p.alice, m1)) << order;
    EXPECT_TRUE(HasPayload(p.alice, m2)) << order;
    EXPECT_EQ(a->GetSendTagSet(), sendTagSet) << "a later reply makes no second pair of tag sets";
    // Tag sets agree: Alice's first Existing Session reaches Bob and ends his handshake.
    auto m3 = MakeDataMessage(40);
    Carrier::Deliver(&p.bob, a->WrapSingleMessage(m3));
    EXPECT_TRUE(HasPayload(p.bob, m3));
    EXPECT_EQ(b->GetState(), i2p::garlic::eSessionStateEstablished);
    auto m4 = MakeDataMessage(50);
    Carrier::Deliver(&p.alice, b->WrapSingleMessage(m4));
    EXPECT_TRUE(HasPayload(p.alice, m4));
  }
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, RatchetHandshake, ::testing::Values(4, 5, 6, 7),
                         [](const ::testing::TestParamInfo<CryptoKeyType>& info) {
                           return "Type" + std::to_string(info.param);
                         });

TEST(RatchetSession, HybridReceiverReadsPlainX25519NewSession) {
  // Bob's highest type is 6 and he also holds a type-4 key; Alice speaks type 4.
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice({4}, &carrier), bob({4, 6}, &carrier);
  auto bobAsSeen = std::make_shared<TestRemote>(bob, 4);
  auto a = std::dynamic_pointer_cast<ECIESX25519AEADRatchetSession>(alice.GetRoutingSession(bobAsSeen, true));
  auto m = MakeDataMessage(64);
  Carrier::Deliver(&bob, a->WrapSingleMessage(m));
  EXPECT_TRUE(HasPayload(bob, m));
  auto b = bob.FindRatchetSession(alice.GetEncryptionPublicKey(4));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetRemoteStaticKeyType(), 4);
}

TEST(RatchetSession, ExistingSessionOutOfOrderAndSkippedWithinWindow) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  ASSERT_TRUE(a);
  std::vector<std::shared_ptr<I2NPMessage>> clear, sealed;
  for (int i = 0; i < 20; i++) {
    clear.push_back(MakeDataMessage(40 + i));
    sealed.push_back(a->WrapSingleMessage(clear.back()));
    ASSERT_TRUE(sealed.back());
  }
  // 19 first, then every second one backwards, then the rest; 7 never arrives.
  std::vector<int> order = {19};
  for (int i = 18; i >= 0; i -= 2) order.push_back(i);
  for (int i = 17; i >= 1; i -= 2)
    if (i != 7) order.push_back(i);
  const size_t before = p.bob.received.size();
  for (int i : order) Carrier::Deliver(&p.bob, sealed[i]);
  EXPECT_EQ(p.bob.received.size(), before + order.size());
  for (int i : order) EXPECT_TRUE(HasPayload(p.bob, clear[i])) << i;
  EXPECT_FALSE(HasPayload(p.bob, clear[7]));
  // A message delivered twice is read once: its tag is gone.
  LogCapture log;
  Carrier::Deliver(&p.bob, sealed[3]);
  EXPECT_EQ(p.bob.received.size(), before + order.size());
  // The skipped one still opens later.
  Carrier::Deliver(&p.bob, sealed[7]);
  EXPECT_TRUE(HasPayload(p.bob, clear[7]));
  EXPECT_GE(log.Count("Garlic: "), 1);
}

TEST(RatchetSession, KeyRatchetForwardAfterThreshold) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  ASSERT_TRUE(a);
  auto b = p.bobSession;
  ASSERT_EQ(a->GetSendTagSet()->GetTagSetID(), 0);
  // Index 8192 of the send tag set starts a new key, which the next payloads carry.
  while (a->GetSendTagSet()->GetNextIndex() <= i2p::garlic::ECIESX25519_TAGSET_MAX_NUM_TAGS) {
    auto es = a->WrapSingleMessage(MakeDataMessage(8, 1));
    ASSERT_TRUE(es);
    Carrier::Deliver(&p.bob, es);
  }
  EXPECT_TRUE(a->IsForwardKeyPending());
  auto m = MakeDataMessage(30);
  Carrier::Deliver(&p.bob, a->WrapSingleMessage(m));  // carries the forward NextKey
  EXPECT_TRUE(HasPayload(p.bob, m));
  EXPECT_TRUE(b->IsReverseKeyPending());
  // Bob's answer carries the reverse key; Alice switches to send tag set 1.
  auto reply = MakeDataMessage(31);
  Carrier::Deliver(&p.alice, b->WrapSingleMessage(reply));
  EXPECT_TRUE(HasPayload(p.alice, reply));
  EXPECT_FALSE(a->IsForwardKeyPending());
  EXPECT_EQ(a->GetSendTagSet()->GetTagSetID(), 1);
  EXPECT_EQ(a->GetSendTagSet()->GetNextIndex(), 0);
  auto after = MakeDataMessage(32);
  Carrier::Deliver(&p.bob, a->WrapSingleMessage(after));
  EXPECT_TRUE(HasPayload(p.bob, after));
  EXPECT_FALSE(b->IsReverseKeyPending()) << "Alice now uses the new tag set";
  // Messages still flow both ways.
  auto back = MakeDataMessage(33);
  Carrier::Deliver(&p.alice, b->WrapSingleMessage(back));
  EXPECT_TRUE(HasPayload(p.alice, back));
}

TEST(RatchetSession, DuplicateForwardKeyChangesNothing) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  ASSERT_TRUE(a);
  a->StartNextSendKey();
  auto es1 = a->WrapSingleMessage(MakeDataMessage(10));
  auto es2 = a->WrapSingleMessage(MakeDataMessage(11));  // repeats the same forward key
  Carrier::Deliver(&p.bob, es1);
  const size_t tags = p.bob.GetNumIncomingECIESx25519Tags();
  LogCapture log;
  Carrier::Deliver(&p.bob, es2);
  EXPECT_GE(log.Count("Garlic: Duplicate new key 0 received"), 1);
  // Only the window top-up of the old tag set may have added tags, no second new tag set.
  EXPECT_LT(p.bob.GetNumIncomingECIESx25519Tags(), tags + 100);
}

TEST(RatchetSession, IncomingSessionsTooOften) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination bob({4}, &carrier), alice1({4}, &carrier), alice2({4}, &carrier);
  auto bobAsSeen = std::make_shared<TestRemote>(bob, 4);
  auto s1 = alice1.GetRoutingSession(bobAsSeen, true);
  auto s2 = alice2.GetRoutingSession(bobAsSeen, true);
  auto m1 = MakeDataMessage(10), m2 = MakeDataMessage(11);
  auto ns1 = s1->WrapSingleMessage(m1), ns2 = s2->WrapSingleMessage(m2);
  Carrier::Deliver(&bob, ns1);
  EXPECT_TRUE(HasPayload(bob, m1));
  {
    LogCapture log;
    clock.AdvanceMs(200);
    Carrier::Deliver(&bob, ns2);
    EXPECT_EQ(log.Count("Garlic: Incoming sessions come too often"), 1);
  }
  EXPECT_FALSE(HasPayload(bob, m2));
  clock.AdvanceMs(1);
  Carrier::Deliver(&bob, ns2);
  EXPECT_TRUE(HasPayload(bob, m2));
}

TEST(RatchetSession, NewSessionReplayIsDropped) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination bob({4}, &carrier), alice({4}, &carrier);
  auto s = alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 4), true);
  auto m = MakeDataMessage(10);
  auto ns = s->WrapSingleMessage(m);
  Carrier::Deliver(&bob, ns);
  ASSERT_EQ(bob.received.size(), 2u);  // the message and the lease set
  clock.AdvanceSeconds(2);
  {
    LogCapture log;
    Carrier::Deliver(&bob, ns);
    EXPECT_EQ(log.Count("Garlic: New session with a used ephemeral key, replay dropped"), 1);
  }
  EXPECT_EQ(bob.received.size(), 2u);
}

TEST(RatchetSession, StaleNewSessionIsDropped) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination bob({4}, &carrier), alice({4}, &carrier);
  auto s = alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 4), true);
  auto ns = s->WrapSingleMessage(MakeDataMessage(10));
  clock.AdvanceSeconds(i2p::garlic::ECIESX25519_NS_MAX_PAST + 1);
  LogCapture log;
  Carrier::Deliver(&bob, ns);
  EXPECT_EQ(log.Count("is out of range"), 1);
  EXPECT_TRUE(bob.received.empty());
  EXPECT_EQ(bob.GetNumRatchetSessions(), 0u);
}

TEST(RatchetSession, AnonymousNewSessionIsReadButNotRegistered) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination bob({4}, &carrier);
  // An NS built by hand with an all-zero static section.
  i2p::crypto::NoiseSymmetricState st;
  i2p::crypto::InitNoiseStateRatchet(st, bob.GetEncryptionPublicKey(4));
  i2p::crypto::X25519Keys eph;
  uint8_t encoded[32];
  do eph.GenerateKeys();
  while (!i2p::crypto::GetElligator()->Encode(eph.GetPublicKey(), encoded));
  auto inner = MakeDataMessage(16);
  uint8_t payload[200];
  const size_t plen = i2p::garlic::CreateStandalonePayload(inner, true, 0, payload, sizeof(payload));
  std::vector<uint8_t> body(32 + 48 + plen + 16);
  std::memcpy(body.data(), encoded, 32);
  st.MixHash(eph.GetPublicKey(), 32);
  uint8_t shared[32];
  ASSERT_TRUE(eph.Agree(bob.GetEncryptionPublicKey(4), shared));
  st.MixKey(shared);
  uint8_t zeros[32] = {};
  ASSERT_TRUE(st.Encrypt(zeros, body.data() + 32, 32));
  st.MixHash(body.data() + 32, 48);
  ASSERT_TRUE(st.Encrypt(payload, body.data() + 80, plen));
  auto msg = i2p::NewI2NPMessage(body.size() + 4);
  uint8_t len[4];
  i2p::util::PutBE32(len, uint32_t(body.size()));
  msg->Append(len, 4);
  msg->Append(body.data(), body.size());
  msg->FillHeader(i2p::eI2NPGarlic);
  Carrier::Deliver(&bob, msg);
  EXPECT_TRUE(HasPayload(bob, inner));
  EXPECT_EQ(bob.GetNumRatchetSessions(), 0u);
}

TEST(RatchetSession, NonSupportedEncryptionType) {
  Carrier carrier;
  TestDestination alice({4, 6}, &carrier), bob({4}, &carrier);
  TestDestination only6({6}, &carrier);
  LogCapture log;
  EXPECT_FALSE(only6.GetRoutingSession(std::make_shared<TestRemote>(bob, 4), true));
  EXPECT_EQ(log.Count("Garlic: Non-supported encryption type 4"), 1);
  EXPECT_TRUE(alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 4), true));
}

TEST(RatchetSession, ExpiryOfUnansweredSessions) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.AliceSession();
  Carrier::Deliver(&p.bob, a->WrapSingleMessage(MakeDataMessage(10)));
  auto b = p.BobSession();
  ASSERT_TRUE(b);
  const uint64_t now = i2p::util::NowSeconds();
  // Nothing sent to it: gone 3 s after its last message.
  EXPECT_FALSE(b->IsExpiredAt(now + 3));
  EXPECT_TRUE(b->IsExpiredAt(now + 4));
  // With a destination and a reply sent: expired 15 s after the reply without an answer.
  b->SetDestination(p.alice.GetIdentHash());
  b->WrapSingleMessage(MakeDataMessage(11));
  EXPECT_FALSE(b->IsExpiredAt(now + 15));
  EXPECT_TRUE(b->IsExpiredAt(now + 16));
  clock.AdvanceSeconds(16);
  p.bob.CleanupExpiredTags();
  EXPECT_EQ(p.bob.GetNumRatchetSessions(), 0u);
}

// A New Session from a static key whose replied session heard no Existing Session message:
// within the sender's restart time (10 s after it read the reply) it is a second session in
// flight, and the replied one stays, so that the sender's Existing Session messages on it are
// still opened after the receiver's clean-up; past that time the sender has started anew, and
// the new session takes the place of the old, so that its reply goes out and its Existing
// Session messages are opened.
TEST(RatchetSession, NewSessionReplacesARepliedSessionOnlyPastTheSendersRestartTime) {
  {
    SCOPED_TRACE("second session within the restart time");
    ScopedClock clock;
    Pair p(4);
    auto a1 = p.AliceSession();
    auto ns1 = a1->WrapSingleMessage(MakeDataMessage(10));
    auto a2 = p.AliceSession();  // a1 waits for its reply, so this is a second session
    ASSERT_NE(a1, a2);
    auto ns2 = a2->WrapSingleMessage(MakeDataMessage(11));
    Carrier::Deliver(&p.bob, ns1);
    auto b1 = p.BobSession();
    ASSERT_TRUE(b1);
    b1->SetDestination(p.alice.GetIdentHash());
    auto nsr1 = b1->WrapSingleMessage(MakeDataMessage(12));
    clock.AdvanceSeconds(5);
    Carrier::Deliver(&p.bob, ns2);
    EXPECT_EQ(p.BobSession(), b1);
    Carrier::Deliver(&p.alice, nsr1);
    ASSERT_EQ(a1->GetState(), i2p::garlic::eSessionStateEstablished);
    clock.AdvanceSeconds(4);
    p.bob.CleanupExpiredTags();
    auto m = MakeDataMessage(13);
    p.bob.received.clear();
    Carrier::Deliver(&p.bob, a1->WrapSingleMessage(m));
    EXPECT_TRUE(HasPayload(p.bob, m));
    EXPECT_EQ(b1->GetState(), i2p::garlic::eSessionStateEstablished);
  }
  {
    SCOPED_TRACE("the sender started anew");
    ScopedClock clock;
    Pair p(4);
    auto a1 = p.AliceSession();
    Carrier::Deliver(&p.bob, a1->WrapSingleMessage(MakeDataMessage(20)));
    auto b1 = p.BobSession();
    ASSERT_TRUE(b1);
    b1->SetDestination(p.alice.GetIdentHash());
    Carrier::Deliver(&p.alice, b1->WrapSingleMessage(MakeDataMessage(21)));
    ASSERT_EQ(a1->GetState(), i2p::garlic::eSessionStateEstablished);
    clock.AdvanceSeconds(11);
    auto a2 = p.AliceSession();
    ASSERT_NE(a2, a1);
    Carrier::Deliver(&p.bob, a2->WrapSingleMessage(MakeDataMessage(22)));
    auto b2 = p.BobSession();
    ASSERT_TRUE(b2);
    ASSERT_NE(b2, b1);
    EXPECT_TRUE(b1->IsTerminated());
    b2->SetDestination(p.alice.GetIdentHash());
    auto reply = MakeDataMessage(23);
    p.alice.received.clear();
    Carrier::Deliver(&p.alice, b2->WrapSingleMessage(reply));
    EXPECT_TRUE(HasPayload(p.alice, reply));
    ASSERT_EQ(a2->GetState(), i2p::garlic::eSessionStateEstablished);
    EXPECT_EQ(p.AliceSession(), a2);
    clock.AdvanceSeconds(1);
    p.bob.CleanupExpiredTags();
    auto m = MakeDataMessage(24);
    p.bob.received.clear();
    Carrier::Deliver(&p.bob, a2->WrapSingleMessage(m));
    EXPECT_TRUE(HasPayload(p.bob, m));
    EXPECT_EQ(b2->GetState(), i2p::garlic::eSessionStateEstablished);
  }
}

// Alice leaves her established session with Bob for a New Session (her streams to him stopped
// hearing from him). A Bob that kept his side still answers over it: Alice reads the answer
// after her clean-up, and the old session is the one handed out again. A Bob that lost his side
// (restarted with the same keys) reads the New Session; its reply puts the
// new session in place, and the old one is done.
TEST(RatchetSession, RetiredSessionIsTakenUpAgainOrReplaced) {
  {
    SCOPED_TRACE("Bob kept his side");
    ScopedClock clock;
    Pair p(4);
    auto a1 = p.Establish();
    ASSERT_TRUE(a1);
    p.alice.RetireRatchetSession(a1);
    EXPECT_FALSE(a1->IsReadyToSend());
    auto a2 = p.AliceSession();
    ASSERT_TRUE(a2);
    EXPECT_NE(a2, a1);
    Carrier::Deliver(&p.bob, a2->WrapSingleMessage(MakeDataMessage(30)));
    EXPECT_EQ(p.BobSession(), p.bobSession);  // Bob's session is young: he keeps it
    clock.AdvanceSeconds(5);
    p.alice.CleanupExpiredTags();
    auto answer = MakeDataMessage(31);
    p.alice.received.clear();
    Carrier::Deliver(&p.alice, p.bobSession->WrapSingleMessage(answer));
    EXPECT_TRUE(HasPayload(p.alice, answer));
    EXPECT_TRUE(a1->IsReadyToSend());
    EXPECT_EQ(p.AliceSession(), a1);
    auto m = MakeDataMessage(32);
    p.bob.received.clear();
    Carrier::Deliver(&p.bob, a1->WrapSingleMessage(m));
    EXPECT_TRUE(HasPayload(p.bob, m));
  }
  {
    SCOPED_TRACE("Bob lost his side");
    ScopedClock clock;
    Pair p(4);
    auto a1 = p.Establish();
    ASSERT_TRUE(a1);
    TestDestination bob2(p.bob, &p.carrier);  // Bob restarted: same keys, no sessions
    auto lost = MakeDataMessage(39);
    Carrier::Deliver(&bob2, a1->WrapSingleMessage(lost));
    EXPECT_FALSE(HasPayload(bob2, lost));  // the old session is of no use
    p.alice.RetireRatchetSession(a1);
    auto a2 = p.AliceSession();
    ASSERT_TRUE(a2);
    ASSERT_NE(a2, a1);
    auto m = MakeDataMessage(40);
    bob2.received.clear();
    Carrier::Deliver(&bob2, a2->WrapSingleMessage(m));
    EXPECT_TRUE(HasPayload(bob2, m));
    auto b2 = bob2.FindRatchetSession(p.alice.GetEncryptionPublicKey(4));
    ASSERT_TRUE(b2);
    b2->SetDestination(p.alice.GetIdentHash());
    auto reply = MakeDataMessage(41);
    p.alice.received.clear();
    Carrier::Deliver(&p.alice, b2->WrapSingleMessage(reply));
    EXPECT_TRUE(HasPayload(p.alice, reply));
    ASSERT_EQ(a2->GetState(), i2p::garlic::eSessionStateEstablished);
    EXPECT_EQ(p.AliceSession(), a2);
    EXPECT_TRUE(a1->IsTerminated());
    auto next = MakeDataMessage(42);
    bob2.received.clear();
    Carrier::Deliver(&bob2, a2->WrapSingleMessage(next));
    EXPECT_TRUE(HasPayload(bob2, next));
  }
}

// Two endpoints talk over a session's whole life on the injected clock, as destinations do:
// each message goes through the routing session its owner hands out at that moment, and both
// owners clean up every 10 s. Pings with their answers both ways, 60 s apart (Bob drops a
// replied session that heard nothing for 15 s), bursts past the 8192 messages of a send key
// both ways, then silence past the inactivity, restart and expiry times. Every message must be
// opened by the other side.
TEST(RatchetSession, PingsAndDataBothWaysOverTheSessionsLife) {
  ScopedClock clock;
  Pair p(4);
  int sent = 0, opened = 0;
  // from sends one message to `to`, which must open it
  auto one = [&](bool fromAlice, uint64_t at) {
    TestDestination& from = fromAlice ? p.alice : p.bob;
    TestDestination& to = fromAlice ? p.bob : p.alice;
    auto session = from.GetRoutingSession(fromAlice ? p.bobAsSeen : p.aliceAsSeen, true);
    ASSERT_TRUE(session);
    auto m = MakeDataMessage(24);
    auto garlic = session->WrapSingleMessage(m);
    sent++;
    ASSERT_TRUE(garlic) << "at " << at << " s from " << (fromAlice ? "Alice" : "Bob");
    const size_t before = to.received.size();
    Carrier::Deliver(&to, garlic);
    if (to.received.size() > before && HasPayload(to, m))
      opened++;
    else
      ADD_FAILURE() << "not opened at " << at << " s, from " << (fromAlice ? "Alice" : "Bob");
    to.received.clear();
  };
  auto ping = [&](bool fromAlice, uint64_t at) {
    one(fromAlice, at);
    one(!fromAlice, at);  // the answer
  };
  auto burst = [&](bool fromAlice, uint64_t at) {
    ping(fromAlice, at);  // as a stream opens: the first message waits for its answer
    for (int i = 0; i < i2p::garlic::ECIESX25519_TAGSET_MAX_NUM_TAGS + 100; i++) {
      one(fromAlice, at);
      if (i % 1000 == 999) one(!fromAlice, at);  // acknowledgements come back now and then
    }
    one(!fromAlice, at);  // carries the reverse key of the new send key
    one(fromAlice, at);
  };
  LogCapture log("warn");
  for (uint64_t t = 0; t <= 1800; t += 10) {
    if (t <= 480 && t % 60 == 0) ping(true, t);
    if (t <= 480 && t % 150 == 0 && t) ping(false, t);
    if (t == 200) burst(true, t);
    if (t == 300) burst(false, t);
    if (t == 1200 || t == 1800) {  // after 720 s of silence, then 600 s more
      ping(true, t);
      ping(false, t);
    }
    clock.AdvanceSeconds(10);
    p.alice.CleanupExpiredTags();
    p.bob.CleanupExpiredTags();
  }
  EXPECT_EQ(opened, sent);
  EXPECT_EQ(log.Count("AEAD verification failed"), 0);
}

// ---------------------------------------------------------------------------------------
// Flipping one bit of any byte of a message (length field included) makes it fail: nothing
// is delivered, a reason is logged, and the endpoint's state is what it was, which the
// untouched message then shows.

namespace {

std::shared_ptr<I2NPMessage> Flipped(const std::shared_ptr<I2NPMessage>& msg, size_t offset) {
  auto copy = i2p::CopyI2NPMessage(msg);
  copy->GetPayload()[offset] ^= 0x01;
  return copy;
}

int FailureLines(LogCapture& log) {
  const auto lines = log.StopAndRead();
  return int(LogCapture::Count(lines, "Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message") +
             LogCapture::Count(lines, "exceeds I2NP message length"));
}

class RatchetFlip : public ::testing::TestWithParam<CryptoKeyType> {};

}  // namespace

TEST_P(RatchetFlip, NewSession) {
  ScopedClock clock;
  Pair p(GetParam());
  auto m = MakeDataMessage(40);
  auto ns = p.AliceSession()->WrapSingleMessage(m);
  ASSERT_TRUE(ns);
  const size_t n = ns->GetPayloadLength();
  LogCapture log;
  for (size_t offset = 0; offset < n; offset++) {
    Carrier::Deliver(&p.bob, Flipped(ns, offset));
    ASSERT_TRUE(p.bob.received.empty()) << "offset " << offset;
    ASSERT_EQ(p.bob.GetNumRatchetSessions(), 0u) << "offset " << offset;
  }
  EXPECT_GE(FailureLines(log), int(n));
  Carrier::Deliver(&p.bob, ns);
  EXPECT_TRUE(HasPayload(p.bob, m));
  EXPECT_EQ(p.bob.GetNumRatchetSessions(), 1u);
}

TEST_P(RatchetFlip, NewSessionReply) {
  ScopedClock clock;
  constexpr size_t kPerPair = 10;  // Alice's NS tag set holds 12 tags
  size_t n = 1, tried = 0;
  LogCapture log;
  for (size_t first = 0; first < n; first += kPerPair) {
    Pair p(GetParam());
    auto a = p.AliceSession();
    Carrier::Deliver(&p.bob, a->WrapSingleMessage(MakeDataMessage(10)));
    auto b = p.BobSession();
    ASSERT_TRUE(b);
    for (size_t offset = first; offset < first + kPerPair && offset < n; offset++) {
      auto nsr = b->WrapSingleMessage(MakeDataMessage(20));
      ASSERT_TRUE(nsr);
      n = std::max(n, nsr->GetPayloadLength());
      if (offset >= nsr->GetPayloadLength()) continue;  // padding made this one shorter
      Carrier::Deliver(&p.alice, Flipped(nsr, offset));
      tried++;
      ASSERT_EQ(a->GetState(), i2p::garlic::eSessionStateNewSessionSent) << "offset " << offset;
      ASSERT_TRUE(p.alice.received.empty()) << "offset " << offset;
    }
    auto good = MakeDataMessage(30);
    Carrier::Deliver(&p.alice, b->WrapSingleMessage(good));
    ASSERT_TRUE(HasPayload(p.alice, good)) << "after offsets from " << first;
    ASSERT_EQ(a->GetState(), i2p::garlic::eSessionStateEstablished);
  }
  EXPECT_GE(tried + 16, n);
  EXPECT_GE(FailureLines(log), int(tried));
}

TEST_P(RatchetFlip, ExistingSession) {
  ScopedClock clock;
  Pair p(GetParam());
  auto a = p.Establish();
  ASSERT_TRUE(a);
  size_t n = 1;
  LogCapture log;
  for (size_t offset = 0; offset < n; offset++) {
    auto m = MakeDataMessage(60);
    auto es = a->WrapSingleMessage(m);
    ASSERT_TRUE(es);
    // Padding varies; one long enough for the offset comes within a few tries.
    for (int i = 0; i < 64 && es->GetPayloadLength() <= offset; i++) {
      Carrier::Deliver(&p.bob, es);
      es = a->WrapSingleMessage(m);
    }
    n = std::max(n, es->GetPayloadLength());
    if (offset >= es->GetPayloadLength()) continue;
    const size_t before = p.bob.received.size();
    Carrier::Deliver(&p.bob, Flipped(es, offset));
    ASSERT_EQ(p.bob.received.size(), before) << "offset " << offset;
    auto good = MakeDataMessage(61);
    Carrier::Deliver(&p.bob, a->WrapSingleMessage(good));
    ASSERT_TRUE(HasPayload(p.bob, good)) << "after offset " << offset;
  }
  EXPECT_GE(FailureLines(log), int(n) - 16);
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, RatchetFlip, ::testing::Values(4, 5, 6, 7),
                         [](const ::testing::TestParamInfo<CryptoKeyType>& info) {
                           return "Type" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------------------------------
// Payload blocks

namespace {
void PutBlock(std::vector<uint8_t>& buf, uint8_t type, const std::vector<uint8_t>& body) {
  buf.push_back(type);
  buf.push_back(uint8_t(body.size() >> 8));
  buf.push_back(uint8_t(body.size()));
  buf.insert(buf.end(), body.begin(), body.end());
}
}  // namespace

TEST(RatchetPayload, AckRequestsAreQueuedOnceAndBounded) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  ASSERT_TRUE(a);
  auto b = p.bobSession;
  auto tagset = std::make_shared<i2p::garlic::ReceiveRatchetTagSet>(b);
  // The same request many times: acknowledged once.
  std::vector<uint8_t> payload;
  for (int i = 0; i < 1000; i++) PutBlock(payload, i2p::garlic::eECIESx25519BlkAckRequest, {0});
  b->HandlePayload(payload.data(), payload.size(), tagset, 5);
  EXPECT_EQ(b->GetNumAckRequests(), 1u);
  // Requests for ever new indexes: the queue stays bounded, and what is sent fits.
  for (int index = 0; index < 20000; index++) {
    uint8_t blk[4] = {i2p::garlic::eECIESx25519BlkAckRequest, 0, 1, 0};
    b->HandlePayload(blk, sizeof(blk), tagset, index);
  }
  EXPECT_EQ(b->GetNumAckRequests(), i2p::garlic::ECIESX25519_MAX_NUM_ACK_REQUESTS);
  auto es = b->WrapSingleMessage(nullptr);
  ASSERT_TRUE(es) << "a session with many requests still sends";
  EXPECT_EQ(b->GetNumAckRequests(), 0u);
  // Without a tag set (a New Session) a request is not queued.
  b->HandlePayload(payload.data(), 4, nullptr, 0);
  EXPECT_EQ(b->GetNumAckRequests(), 0u);
}

TEST(RatchetPayload, AckConfirmsTheRequestedMessage) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  ASSERT_TRUE(a);
  auto b = p.bobSession;
  // Bob's first existing-session message (id 0) cannot be asked for; the next one is.
  Carrier::Deliver(&p.alice, b->WrapSingleMessage(MakeDataMessage(10)));
  EXPECT_EQ(b->GetAckRequestMsgID(), 0u);
  p.alice.responses.clear();
  Carrier::Deliver(&p.alice, b->WrapSingleMessage(MakeDataMessage(10)));
  ASSERT_NE(b->GetAckRequestMsgID(), 0u);
  EXPECT_EQ(b->GetAckRequestAttempts(), 1);
  ASSERT_EQ(p.alice.responses.size() > 0, true) << "a request asks the owner for an answer";
  Carrier::Deliver(&p.bob, a->WrapSingleMessage(nullptr));  // Alice's Ack
  EXPECT_EQ(b->GetAckRequestMsgID(), 0u);
  EXPECT_EQ(b->GetAckRequestAttempts(), 0);
}

TEST(RatchetPayload, UnansweredAckRequestIsRepeatedThenGivenUp) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  ASSERT_TRUE(a);
  auto b = p.bobSession;
  b->WrapSingleMessage(MakeDataMessage(10));  // id 0: no request
  for (int i = 1; i <= 4; i++) {
    b->WrapSingleMessage(MakeDataMessage(10));
    EXPECT_EQ(b->GetAckRequestAttempts(), i);
    if (i < 4) {
      EXPECT_FALSE(b->CleanupUnconfirmedTags()) << "given up only after the fourth attempt";
    }
    b->WrapSingleMessage(MakeDataMessage(10));  // within 4000 ms: not repeated
    EXPECT_EQ(b->GetAckRequestAttempts(), i);
    clock.AdvanceMs(4001);
  }
  EXPECT_TRUE(b->CleanupUnconfirmedTags());
  EXPECT_EQ(b->GetAckRequestMsgID(), 0u);
}

TEST(RatchetPayload, BlockRunningPastTheEndStopsReading) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  auto b = p.bobSession;
  auto clove = MakeDataMessage(20);
  std::vector<uint8_t> payload(300);
  const size_t n = i2p::garlic::CreateGarlicCloveBlock(*clove, nullptr, payload.data(), payload.size());
  payload.resize(n);
  PutBlock(payload, i2p::garlic::eECIESx25519BlkPadding, {0, 0, 0});
  payload.back() = 0;
  payload[payload.size() - 5] = 0x10;  // the padding block claims 4096+ bytes
  LogCapture log;
  p.bob.received.clear();
  b->HandlePayload(payload.data(), payload.size(), nullptr, 0);
  EXPECT_TRUE(HasPayload(p.bob, clove)) << "blocks before the bad one stay handled";
  EXPECT_EQ(log.Count("Garlic: Unexpected block length "), 1);
}

TEST(RatchetPayload, PaddingTowardsOneTunnelMessage) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  ASSERT_TRUE(a);
  uint8_t* buf = p.alice.GetPayloadBuffer();
  a->BuildPayload(nullptr, false, buf);  // takes the ack request of this period
  // The clove of a message with destination hash takes payload + 45 bytes.
  struct Case {
    size_t cloveLen;
    size_t minTotal, maxTotal;
  } cases[] = {{1908, 1912, 1912}, {1909, 1909, 1909}, {1910, 1910, 1910}, {1912, 1912, 1912}, {1913, 1917, 1932},
               {1000, 1004, 1019}};
  for (const auto& c : cases) {
    auto msg = MakeDataMessage(c.cloveLen - 45);
    const size_t len = a->BuildPayload(msg, false, buf);
    EXPECT_GE(len, c.minTotal) << c.cloveLen;
    EXPECT_LE(len, c.maxTotal) << c.cloveLen;
  }
  // Nothing to say: nothing within 5 s of the last payload, padding only after it.
  a->MessageConfirmed(a->GetAckRequestMsgID());
  EXPECT_EQ(a->BuildPayload(nullptr, false, buf), 0u);
  clock.AdvanceMs(5001);
  const size_t len = a->BuildPayload(nullptr, false, buf);
  EXPECT_GE(len, 4u);
  EXPECT_LE(len, 19u);
  EXPECT_EQ(buf[0], i2p::garlic::eECIESx25519BlkPadding);
}

TEST(RatchetPayload, TerminationRemovesTheSession) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  ASSERT_TRUE(a);
  ASSERT_EQ(p.bob.GetNumRatchetSessions(), 1u);
  uint8_t blk[4] = {i2p::garlic::eECIESx25519BlkTermination, 0, 1, 0};
  auto tagset = std::make_shared<i2p::garlic::ReceiveRatchetTagSet>(p.bobSession);
  p.bobSession->HandlePayload(blk, sizeof(blk), tagset, 0);
  EXPECT_EQ(p.bob.GetNumRatchetSessions(), 0u);
  EXPECT_TRUE(p.bobSession->IsTerminated());
  EXPECT_NE(tagset->GetExpiresAt(), 0u);
}

TEST(RatchetPayload, WrapMultipleMessagesPacksIntoFewMessages) {
  ScopedClock clock;
  Pair p(4);
  auto a = p.Establish();
  ASSERT_TRUE(a);
  std::vector<std::shared_ptr<I2NPMessage>> msgs;
  for (int i = 0; i < 12; i++) msgs.push_back(i == 3 ? nullptr : MakeDataMessage(400));
  auto wrapped = a->WrapMultipleMessages(msgs);
  // The first alone, then 10 cloves of 429 bytes, four to a 1912-byte payload.
  ASSERT_EQ(wrapped.size(), 4u);
  p.bob.received.clear();
  for (auto& m : wrapped) {
    ASSERT_TRUE(m);
    EXPECT_LE(m->GetPayloadLength(), 1912u + 28u);
    Carrier::Deliver(&p.bob, m);
  }
  for (auto& m : msgs) {
    if (m) {
      EXPECT_TRUE(HasPayload(p.bob, m));
    }
  }
}
