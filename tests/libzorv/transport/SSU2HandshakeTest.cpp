// The SSU2 handshake of two routers back to back, without sockets: tokens and retries, the
// three versions, SessionConfirmed in two fragments in either order, minimum lengths, the
// version rules and clock skew.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/SSU2TestUtil.h"
#include "util/LogCapture.h"

using namespace i2p::transport;
using namespace ssu2_test;

namespace {

// Drives Alice's and Bob's SSU2Handshake objects by hand: each step takes the datagrams one side
// queued and gives them to the other, then checks state, tokens, keys or log text. A Peers object
// holds both sides with their token stores, and p.bob is the handshake made by the latest
// NewBob(), so what must outlast one Bob has to live in the token stores. RunFromRequest carries
// the common middle part and leaves the SessionConfirmed datagrams for the test to deliver. A
// FixedClock is set up before the peers, so token lifetimes and timestamps move only when a test
// moves them. Tests that compare log text open a LogCapture before the calls that write it.
constexpr uint64_t kNow = 1700000000;

// The directions are crossed: what Alice sends with, Bob must receive with. The one inequality
// catches a key split that gives both directions the same key, which the crossed comparisons alone
// would pass. A failed ASSERT here leaves only this helper; the calling test goes on.
void ExpectMatchingKeys(const SSU2Handshake& alice, const SSU2Handshake& bob) {
  ASSERT_TRUE(alice.HasDataPhaseKeys());
  ASSERT_TRUE(bob.HasDataPhaseKeys());
  EXPECT_EQ(ToHex(alice.GetKeyDataSend(), 32), ToHex(bob.GetKeyDataReceive(), 32));
  EXPECT_EQ(ToHex(alice.GetKeyHeaderSend(), 32), ToHex(bob.GetKeyHeaderReceive(), 32));
  EXPECT_EQ(ToHex(alice.GetKeyDataReceive(), 32), ToHex(bob.GetKeyDataSend(), 32));
  EXPECT_EQ(ToHex(alice.GetKeyHeaderReceive(), 32), ToHex(bob.GetKeyHeaderSend(), 32));
  EXPECT_NE(ToHex(alice.GetKeyDataSend(), 32), ToHex(alice.GetKeyDataReceive(), 32));
  EXPECT_EQ(ToHex(alice.GetLastCK(), 32), ToHex(bob.GetLastCK(), 32));
  EXPECT_EQ(ToHex(alice.GetLastH(), 32), ToHex(bob.GetLastH(), 32));
}

// Runs SessionRequest to SessionConfirmed from Alice's first datagram on; the SessionConfirmed
// datagrams Alice sent.
std::vector<Datagram> RunFromRequest(Peers& p, const Datagram& request, uint32_t relayTag = 0) {
  // A new Bob takes the request, so a token handed out by an earlier Bob can only be recognised
  // through the token store they share.
  auto& bob = p.NewBob();
  bob.SetRelayTag(relayTag);
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and does
  // not compile in a function that returns one.
  EXPECT_TRUE(bob.ReceiveFirstDatagram(request.data(), request.size()));
  EXPECT_EQ(bob.GetState(), eSSU2SessionStateSessionCreatedSent);
  const auto created = Only(bob.TakeDatagrams());
  EXPECT_TRUE(p.ToAlice(created));
  EXPECT_EQ(p.alice->GetState(), eSSU2SessionStateSessionConfirmedSent);
  return p.alice->TakeDatagrams();
}

// In each case listed below, expected is the smaller of aliceVersion and pq, the version Bob's
// address offers: {2, 4, 4} gives 2 and {4, 3, 3} gives 3. bobVersion does not lower Alice's
// choice; a Bob who is too old simply fails to read her request, as the version rules test shows.
struct VersionCase {
  int aliceVersion, bobVersion, pq, expected;
};

class SSU2HandshakeVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SSU2HandshakeVersions, TokenRequestRetryRequestCreatedConfirmedThenNewTokenSkipsTheRetry) {
  const auto c = GetParam();
  FixedClock clock(kNow);
  Peers p(11 + c.pq, c.aliceVersion, c.bobVersion, c.pq);
  p.alice->SetRequestRelayTag(true);
  ASSERT_TRUE(p.alice->Connect());
  const auto tokenRequest = Only(p.alice->TakeDatagrams());
  // Both header masks of a TokenRequest use Bob's intro key, hence the same key twice. The later
  // handshake messages need a second key derived from the chaining key.
  EXPECT_EQ(TypeOf(tokenRequest, p.bobLocal->introKey.data(), p.bobLocal->introKey.data()), eSSU2TokenRequest);

  auto& bob1 = p.NewBob();
  ASSERT_TRUE(bob1.ReceiveFirstDatagram(tokenRequest.data(), tokenRequest.size()));
  EXPECT_EQ(bob1.GetState(), eSSU2SessionStateTokenRequestReceived);
  EXPECT_EQ(bob1.GetDestConnID(), p.alice->GetSourceConnID());
  const auto retry = Only(bob1.TakeDatagrams());
  ASSERT_TRUE(p.ToAlice(retry));
  EXPECT_EQ(p.alice->GetOwnEndpoint(), p.aliceEp);  // the Retry's Address block
  EXPECT_EQ(p.alice->GetVersion(), c.expected);
  const auto request = Only(p.alice->TakeDatagrams());
  if (c.expected >= 3) {
    // The hybrid versions put ML-KEM key material into the request, so its size shows that the
    // version was used on the wire and not merely reported by GetVersion().
    EXPECT_GT(request.size(), 800u);
  }

  // This replaces p.bob, so bob1 must not be used after it. The relay tag is passed in to be found
  // again on Alice's side once she has read SessionCreated.
  const auto confirmed = RunFromRequest(p, request, 0xA1B2C3D4);
  auto& bob = *p.bob;
  EXPECT_EQ(bob.GetVersion(), c.expected);
  EXPECT_EQ(bob.GetSourceConnID(), p.alice->GetDestConnID());
  EXPECT_EQ(p.alice->GetRelayTag(), 0xA1B2C3D4u);
  ASSERT_EQ(confirmed.size(), 1u);
  // The datagram is processed in a temporary copy, which lives until the end of the full
  // expression; the const original stays as it was sent.
  EXPECT_TRUE(bob.ProcessSessionConfirmed(Datagram(confirmed[0]).data(), confirmed[0].size()));
  EXPECT_EQ(bob.GetState(), eSSU2SessionStateEstablished);
  EXPECT_EQ(bob.GetRemoteRouterInfo(), p.aliceLocal->routerInfo());
  EXPECT_EQ(ToHex(bob.GetRemoteStaticKey(), 32), ToHex(p.aliceLocal->staticKeys->GetPublicKey(), 32));
  ExpectMatchingKeys(*p.alice, bob);

  // The NewToken of SessionCreated lets the next connection open with a SessionRequest.
  clock.Advance(600);
  Peers second(99, c.aliceVersion, c.bobVersion, c.pq);
  // The second handshake is built on the same p.aliceTokens, where the first one left its
  // NewToken. After 600 s the Retry's token, which lives for seconds, is long over, so opening
  // with a SessionRequest can only come from the NewToken.
  auto again = std::make_unique<SSU2Handshake>(p.aliceLocal, p.aliceTokens, p.aliceRng,
                                               RemoteOf(*p.bobLocal, p.bobEp, c.pq));
  again->SetEphemeralKeys(NewKeys());
  ASSERT_TRUE(again->Connect());
  const auto direct = Only(again->TakeDatagrams());
  EXPECT_EQ(TypeOf(direct, p.bobLocal->introKey.data(), p.bobLocal->introKey.data()), eSSU2SessionRequest);
  // RunFromRequest works on p.alice, so the new handshake has to be moved there first; again is
  // null from here on.
  p.alice = std::move(again);
  const auto confirmed2 = RunFromRequest(p, direct);
  ASSERT_EQ(confirmed2.size(), 1u);
  EXPECT_TRUE(p.bob->ProcessSessionConfirmed(Datagram(confirmed2[0]).data(), confirmed2[0].size()));
  EXPECT_EQ(p.bob->GetState(), eSSU2SessionStateEstablished);
  ExpectMatchingKeys(*p.alice, *p.bob);
}

INSTANTIATE_TEST_SUITE_P(All, SSU2HandshakeVersions,
                         ::testing::Values(VersionCase{4, 4, 2, 2}, VersionCase{4, 4, 3, 3}, VersionCase{4, 4, 4, 4},
                                           VersionCase{2, 4, 4, 2}, VersionCase{4, 3, 3, 3}));

// Two fragments: Bob's handshake after SessionCreated and the two SessionConfirmed datagrams.
struct Fragmented {
  // Declared before the peers so that it is constructed first and destroyed last: time is already
  // fixed when they are built.
  FixedClock clock{kNow};
  Peers p{21, 2, 2, 2, 2000};  // 2000 random bytes: too large for one packet even compressed
  std::vector<Datagram> fragments;
  Fragmented() {
    // Bob knows the token Alice holds: he issued it for her endpoint.
    const uint64_t token = p.bobTokens.RetryTokenFor(p.aliceEp);
    // With a stored token Connect() opens with a SessionRequest, which is what RunFromRequest
    // expects as its first datagram. The expiry lies ahead of the fixed clock, so the token stays
    // usable.
    p.aliceTokens.StorePeerToken(p.bobEp, token, kNow + 5);
    EXPECT_TRUE(p.alice->Connect());
    fragments = RunFromRequest(p, Only(p.alice->TakeDatagrams()));
  }
  // Works on a copy, so the same fragment can be delivered again byte for byte.
  bool Deliver(size_t i) { return p.bob->ProcessSessionConfirmed(Datagram(fragments[i]).data(), fragments[i].size()); }
};

TEST(SSU2SessionConfirmedFragments, BothOrdersEstablishAndRepeatsAreIgnored) {
  // The last entry of each order is the fragment still missing until then. In {0, 0, 1} the first
  // 0 is kept, the second changes nothing, and 1 completes the message.
  for (const auto& order : std::vector<std::vector<size_t>>{{0, 0, 1}, {1, 1, 0}, {0, 1}, {1, 0}}) {
    Fragmented f;
    ASSERT_EQ(f.fragments.size(), 2u);
    EXPECT_LE(f.fragments[0].size(), SSU2_DEFAULT_MAX_PAYLOAD + 32);
    // SSU2 takes the nonces of its header masks from the last 24 bytes of a packet, so even a
    // small remainder must fill those after the 16-byte header: 40 bytes at least.
    EXPECT_GE(f.fragments[1].size(), 16u + 24u);
    for (size_t k = 0; k + 1 < order.size(); k++) {
      // A repeat also returns true: it is accepted without an error and without moving the state.
      EXPECT_TRUE(f.Deliver(order[k]));
      EXPECT_EQ(f.p.bob->GetState(), eSSU2SessionStateSessionCreatedSent);
    }
    EXPECT_TRUE(f.Deliver(order.back()));
    EXPECT_EQ(f.p.bob->GetState(), eSSU2SessionStateEstablished) << order[0] << order.back();
    EXPECT_EQ(f.p.bob->GetRemoteRouterInfo(), f.p.aliceLocal->routerInfo());
    ExpectMatchingKeys(*f.p.alice, *f.p.bob);
  }
}

TEST(SSU2SessionConfirmedFragments, SmallMtuSplitsACompressedRouterInfo) {
  FixedClock clock(kNow);
  Peers p(23, 2, 2, 2, 1500);
  p.alice->SetMaxPayloadSize(1220);  // MTU 1280
  // Has to be set before RunFromRequest, which creates the Bob it applies to.
  p.bobMaxPayload = 1220;
  p.aliceTokens.StorePeerToken(p.bobEp, p.bobTokens.RetryTokenFor(p.aliceEp), kNow + 5);
  ASSERT_TRUE(p.alice->Connect());
  const auto fragments = RunFromRequest(p, Only(p.alice->TakeDatagrams()));
  ASSERT_EQ(fragments.size(), 2u);
  // 1220 + 32 = 1252 bytes of datagram; with 20 bytes of IPv4 header and 8 of UDP that is exactly
  // the MTU of 1280.
  for (const auto& f : fragments) EXPECT_LE(f.size(), 1220u + 32);
  EXPECT_TRUE(p.bob->ProcessSessionConfirmed(Datagram(fragments[1]).data(), fragments[1].size()));
  EXPECT_TRUE(p.bob->ProcessSessionConfirmed(Datagram(fragments[0]).data(), fragments[0].size()));
  EXPECT_EQ(p.bob->GetState(), eSSU2SessionStateEstablished);
  EXPECT_EQ(p.bob->GetRemoteRouterInfo(), p.aliceLocal->routerInfo());
}

TEST(SSU2SessionConfirmedFragments, TooManyFragmentsAndShortFragmentsAreRefused) {
  Fragmented f;
  uint8_t k2[32];
  // Bob's chaining key after SessionCreated yields the second header key of SessionConfirmed, so
  // it must be read at this stage of the handshake.
  SSU2DeriveHeaderKey(f.p.bob->GetNoiseState()->m_CK, SSU2_SESSION_CONFIRMED_HEADER_INFO, k2);
  const uint8_t* k1 = f.p.bobLocal->introKey.data();
  LogCapture log("debug");
  auto three = f.fragments[0];
  // The mask is an XOR, so the same call removes it and puts it back. That works because the bytes
  // changed in between lie in the header, not in the tail the mask is computed from.
  SSU2MaskHeader(three.data(), three.size(), k1, k2);
  // The low four bits hold the number of fragments and the high four the index, so 0x03 reads as
  // fragment 0 of 3, one more than Bob accepts.
  three[13] = 0x03;
  SSU2MaskHeader(three.data(), three.size(), k1, k2);
  EXPECT_FALSE(f.p.bob->ProcessSessionConfirmed(three.data(), three.size()));
  // Cutting the datagram changes the tail the header mask depends on, so both keys are needed to
  // mask it anew; otherwise Bob would read a garbled header and never reach the length check.
  auto shortOne = Resized(f.fragments[1], 31, k1, k2);
  EXPECT_FALSE(f.p.bob->ProcessSessionConfirmed(shortOne.data(), shortOne.size()));
  const auto text = log.Text();
  EXPECT_NE(text.find("SSU2: Too many fragments 3 in SessionConfirmed from 127.0.0.1:10001"), std::string::npos);
  EXPECT_NE(text.find("SSU2: SessionConfirmed fragment too short 31"), std::string::npos);
}

// One case of the minimum-length table: the message cut (or grown) to a length is refused
// with the too-short line below the minimum and passes that check at the minimum.
struct LengthCase {
  // Selects the branch of the test by exact text; a name that matches no branch runs as
  // SessionConfirmed.
  const char* message;
  size_t refused, accepted;
  const char* tooShort;   // the line of a refused length
  const char* atMinimum;  // a line the minimum length gets to instead (its payload is cut)
};

class SSU2MinimumLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(SSU2MinimumLengths, RefusedBelowAndCheckedFurtherAtTheMinimum) {
  const auto c = GetParam();
  const std::string what = c.message;
  // Each length gets its own peers and log, so a refusal at the first cannot influence the second.
  for (const size_t len : {c.refused, c.accepted}) {
    FixedClock clock(kNow);
    // Padding lengths 0 make the smallest messages: SessionRequest is then exactly 90 bytes.
    Peers p(31, 2, 2, 2);
    p.aliceRng = p.bobRng = Sequence({0});
    // Built again after the random source was replaced, so that the handshake is constructed with
    // the zero one. Being a new object, it also needs its ephemeral keys set again.
    p.alice = std::make_unique<SSU2Handshake>(p.aliceLocal, p.aliceTokens, p.aliceRng,
                                              RemoteOf(*p.bobLocal, p.bobEp, 2));
    p.alice->SetEphemeralKeys(NewKeys());
    const uint8_t* bobIntro = p.bobLocal->introKey.data();
    LogCapture log("debug");
    bool result = true;
    if (what == "TokenRequest") {
      ASSERT_TRUE(p.alice->Connect());
      auto d = Resized(Only(p.alice->TakeDatagrams()), len, bobIntro, bobIntro);
      result = p.NewBob().ReceiveFirstDatagram(d.data(), d.size());
    } else if (what == "Retry") {
      ASSERT_TRUE(p.alice->Connect());
      const auto tr = Only(p.alice->TakeDatagrams());
      p.NewBob().ReceiveFirstDatagram(tr.data(), tr.size());
      auto d = Resized(Only(p.bob->TakeDatagrams()), len, bobIntro, bobIntro);
      result = p.alice->ProcessRetry(d.data(), d.size());
    } else {
      p.aliceTokens.StorePeerToken(p.bobEp, p.bobTokens.RetryTokenFor(p.aliceEp), kNow + 5);
      ASSERT_TRUE(p.alice->Connect());
      const auto request = Only(p.alice->TakeDatagrams());
      // Ties the table to the message: 90 is the untouched request, and 89 is the same request
      // with one byte cut off.
      ASSERT_EQ(request.size(), 90u);
      if (what == "SessionRequest") {
        auto d = Resized(request, len, bobIntro, bobIntro);
        result = p.NewBob().ReceiveFirstDatagram(d.data(), d.size());
        // Only SessionRequest can succeed at its minimum, because nothing is cut from it there.
        // The other messages are longer and lose part of their payload, so their result at the
        // minimum is left to the log check.
        if (len == c.accepted) {
          EXPECT_TRUE(result);
          EXPECT_EQ(p.bob->GetState(), eSSU2SessionStateSessionCreatedSent);
        }
      } else if (what == "SessionCreated") {
        p.NewBob().ReceiveFirstDatagram(request.data(), request.size());
        uint8_t k2[32];
        // Taken from Alice's chaining key before she processes the reply; at this point it equals
        // the one Bob used to mask SessionCreated.
        SSU2DeriveHeaderKey(p.alice->GetNoiseState()->m_CK, SSU2_SESSION_CREATED_HEADER_INFO, k2);
        auto d = Resized(Only(p.bob->TakeDatagrams()), len, bobIntro, k2);
        result = p.alice->ProcessSessionCreated(d.data(), d.size());
      } else {
        // Brings Bob to the state after SessionCreated, where his chaining key gives the header
        // key used below.
        const auto confirmed = RunFromRequest(p, request);
        uint8_t k2[32];
        SSU2DeriveHeaderKey(p.bob->GetNoiseState()->m_CK, SSU2_SESSION_CONFIRMED_HEADER_INFO, k2);
        auto d = Resized(Only(confirmed), len, bobIntro, k2);
        result = p.bob->ProcessSessionConfirmed(d.data(), d.size());
      }
    }
    const auto text = log.Text();
    // The log line ends in the offending length, for example "SSU2: Retry message too short 47".
    const std::string line = std::string(c.tooShort) + std::to_string(len);
    if (len == c.refused) {
      EXPECT_FALSE(result) << what << " " << len;
      EXPECT_NE(text.find(line), std::string::npos) << what << " " << len << "\n" << text;
    } else {
      // Searches for the text without a number, so a too-short line with any length fails the
      // case.
      EXPECT_EQ(text.find(c.tooShort), std::string::npos) << what << " " << len << "\n" << text;
      if (*c.atMinimum) {
        EXPECT_NE(text.find(c.atMinimum), std::string::npos) << what << " " << len << "\n" << text;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SSU2MinimumLengths,
    ::testing::Values(
        LengthCase{"SessionRequest", 89, 90, "SSU2: SessionRequest message too short ", ""},
        LengthCase{"SessionCreated", 79, 80, "SSU2: SessionCreated message too short ",
                   "SSU2: SessionCreated AEAD verification failed"},
        LengthCase{"TokenRequest", 47, 48, "SSU2: Incorrect TokenRequest len ",
                   "SSU2: TokenRequest AEAD verification failed"},
        LengthCase{"Retry", 47, 48, "SSU2: Retry message too short ", "SSU2: Retry AEAD verification failed"},
        LengthCase{"SessionConfirmed", 82, 83, "SSU2: SessionConfirmed message too short ",
                   "SSU2: SessionConfirmed part 2 AEAD verification failed"}));

// Two ways a version can fail to match: Bob knows the version but his payload limit is too small
// for it, and he answers with a reason; or he does not speak it, cannot decrypt the request, and
// stays silent.
TEST(SSU2HandshakeVersionRules, Version4BelowItsPayloadGetsTermination20AndAServerAt2FailsTheHybrids) {
  FixedClock clock(kNow);
  {
    // Bob at version 4 with a max payload of 1200 (IPv6, MTU 1280) refuses a version 4 request.
    Peers p(41, 4, 4, 4);
    p.bobMaxPayload = 1200;
    p.aliceTokens.StorePeerToken(p.bobEp, p.bobTokens.RetryTokenFor(p.aliceEp), kNow + 5);
    ASSERT_TRUE(p.alice->Connect());
    const auto request = Only(p.alice->TakeDatagrams());
    // True although the session is refused: the datagram was valid and has been answered, by a
    // Retry carrying the termination reason.
    ASSERT_TRUE(p.NewBob().ReceiveFirstDatagram(request.data(), request.size()));
    EXPECT_EQ(p.bob->GetTerminationReason(), eSSU2TerminationReasonIncompatibleVersion);
    EXPECT_EQ(p.bob->GetState(), eSSU2SessionStateUnknown);
    auto retry = Only(p.bob->TakeDatagrams());
    EXPECT_FALSE(p.alice->ProcessRetry(retry.data(), retry.size()));
    EXPECT_EQ(p.alice->GetReceivedTerminationReason(), eSSU2TerminationReasonIncompatibleVersion);
    // Token 0: nothing stored over the one Alice had.
    EXPECT_NE(p.aliceTokens.PeerTokenFor(p.bobEp), 0u);
  }
  for (const int pq : {3, 4}) {
    Peers p(42 + pq, 4, 2, pq);
    p.aliceTokens.StorePeerToken(p.bobEp, p.bobTokens.RetryTokenFor(p.aliceEp), kNow + 5);
    ASSERT_TRUE(p.alice->Connect());
    // Alice takes the version from Bob's address and her own limit, so she sends a hybrid request
    // without knowing that he stops at 2.
    EXPECT_EQ(p.alice->GetVersion(), pq);
    const auto request = Only(p.alice->TakeDatagrams());
    LogCapture log("debug");
    EXPECT_FALSE(p.NewBob().ReceiveFirstDatagram(request.data(), request.size()));
    EXPECT_TRUE(p.bob->TakeDatagrams().empty());
    EXPECT_NE(log.Text().find("SSU2: SessionRequest AEAD verification failed "), std::string::npos);
  }
}

// The three rounds run at 0, 4 and 8 s. At 4 s the token has enough life left and is given out
// again; at 8 s it is replaced.
TEST(SSU2HandshakeTokens, RequestWithoutTokenGetsTheSameRetryTokenWithinItsLife) {
  FixedClock clock(kNow);
  Peers p(51, 2, 2, 2);
  std::vector<uint64_t> tokens;
  for (int i = 0; i < 3; i++) {
    auto alice = std::make_unique<SSU2Handshake>(p.aliceLocal, p.aliceTokens, p.aliceRng,
                                                 RemoteOf(*p.bobLocal, p.bobEp, 2));
    alice->SetEphemeralKeys(NewKeys());
    // Sent with token 0 directly: after the first round the store holds a token, and Connect()
    // would use it instead of asking for a Retry.
    ASSERT_TRUE(alice->SendSessionRequest(0));
    const auto request = Only(alice->TakeDatagrams());
    ASSERT_TRUE(p.NewBob().ReceiveFirstDatagram(request.data(), request.size()));
    EXPECT_EQ(p.bob->GetState(), eSSU2SessionStateUnknown);
    auto retry = Only(p.bob->TakeDatagrams());
    // Processing a good Retry writes a second SessionRequest, which needs fresh ephemeral keys set
    // beforehand.
    alice->SetEphemeralKeys(NewKeys());
    ASSERT_TRUE(alice->ProcessRetry(retry.data(), retry.size()));
    tokens.push_back(p.aliceTokens.PeerTokenFor(p.bobEp));
    clock.Advance(4);
  }
  EXPECT_NE(tokens[0], 0u);
  EXPECT_EQ(tokens[1], tokens[0]);
  EXPECT_NE(tokens[2], tokens[0]);  // 8 s on, 1 s of its life left: renewed
}

TEST(SSU2HandshakeClock, SkewedTokenRequestGetsTermination7AndNoToken) {
  FixedClock clock(kNow);
  Peers p(61, 2, 2, 2);
  ASSERT_TRUE(p.alice->Connect());
  const auto tr = Only(p.alice->TakeDatagrams());
  // The TokenRequest already carries the time kNow; advancing now makes it 61 s old on arrival,
  // one second past the limit.
  clock.Advance(61);
  ASSERT_TRUE(p.NewBob().ReceiveFirstDatagram(tr.data(), tr.size()));
  EXPECT_EQ(p.bob->GetTerminationReason(), eSSU2TerminationReasonClockSkew);
  auto retry = Only(p.bob->TakeDatagrams());
  LogCapture log("debug");
  EXPECT_FALSE(p.alice->ProcessRetry(retry.data(), retry.size()));
  EXPECT_EQ(p.alice->GetReceivedTerminationReason(), eSSU2TerminationReasonClockSkew);
  // The Retry of a refusal carries token 0, which must not be stored, or Alice would take it for a
  // usable token.
  EXPECT_EQ(p.aliceTokens.PeerTokenFor(p.bobEp), 0u);
  EXPECT_NE(log.Text().find("SSU2: Retry token is zero"), std::string::npos);

  // 60 s off is still on time.
  clock.Set(kNow);
  // A fresh pair, so the termination reason recorded above cannot leak into this check.
  Peers q(62, 2, 2, 2);
  ASSERT_TRUE(q.alice->Connect());
  const auto tr2 = Only(q.alice->TakeDatagrams());
  clock.Advance(60);
  ASSERT_TRUE(q.NewBob().ReceiveFirstDatagram(tr2.data(), tr2.size()));
  EXPECT_EQ(q.bob->GetTerminationReason(), 0);
}

TEST(SSU2HandshakeForgery, DamagedSessionCreatedLeavesAliceAbleToTakeTheRealOne) {
  FixedClock clock(kNow);
  Peers p(71, 2, 2, 2);
  p.aliceTokens.StorePeerToken(p.bobEp, p.bobTokens.RetryTokenFor(p.aliceEp), kNow + 5);
  ASSERT_TRUE(p.alice->Connect());
  const auto request = Only(p.alice->TakeDatagrams());
  ASSERT_TRUE(p.NewBob().ReceiveFirstDatagram(request.data(), request.size()));
  const auto created = Only(p.bob->TakeDatagrams());
  auto damaged = created;
  // Byte 70 lies behind the 32-byte header and the 32-byte ephemeral key, so the message is still
  // recognised as SessionCreated and fails only when its payload is authenticated.
  damaged[70] ^= 1;
  // The same entry point takes a Retry or a SessionCreated and tells them apart by the unmasked
  // header.
  EXPECT_FALSE(p.alice->ProcessHandshakeReply(damaged.data(), damaged.size()));
  EXPECT_EQ(p.alice->GetState(), eSSU2SessionStateSessionRequestSent);
  // Succeeds only if the failed attempt left Alice's Noise state as it was: a chaining key or hash
  // already mixed with the damaged message would break this decryption. The key comparison at the
  // end confirms it for both sides.
  ASSERT_TRUE(p.alice->ProcessHandshakeReply(created.data(), created.size()));
  const auto confirmed = Only(p.alice->TakeDatagrams());
  EXPECT_TRUE(p.bob->ProcessSessionConfirmed(Datagram(confirmed).data(), confirmed.size()));
  ExpectMatchingKeys(*p.alice, *p.bob);
}

}  // namespace

namespace {

TEST(SSU2HandshakeForgery, RetryFailingItsCheckLeavesNoToken) {
  FixedClock clock(kNow);
  Peers p(72, 2, 2, 2);
  ASSERT_TRUE(p.alice->Connect());
  const auto tr = Only(p.alice->TakeDatagrams());
  ASSERT_TRUE(p.NewBob().ReceiveFirstDatagram(tr.data(), tr.size()));
  const auto retry = Only(p.bob->TakeDatagrams());
  auto damaged = retry;
  damaged[40] ^= 1;  // in the payload: the header still unmasks
  LogCapture log("debug");
  EXPECT_FALSE(p.alice->ProcessHandshakeReply(damaged.data(), damaged.size()));
  // The token stands in the Retry's header, which unmasks even when the payload is damaged, so it
  // may be stored only after the AEAD check has passed.
  EXPECT_EQ(p.aliceTokens.PeerTokenFor(p.bobEp), 0u);
  EXPECT_NE(log.Text().find("SSU2: Retry AEAD verification failed"), std::string::npos);
  // The intact Retry makes Alice send a SessionRequest, for which the keys must be ready. That she
  // still accepts it shows the damaged one did not end her handshake.
  p.alice->SetEphemeralKeys(NewKeys());
  ASSERT_TRUE(p.alice->ProcessHandshakeReply(retry.data(), retry.size()));
  EXPECT_NE(p.aliceTokens.PeerTokenFor(p.bobEp), 0u);
  EXPECT_EQ(p.alice->GetState(), eSSU2SessionStateSessionRequestSent);
}

}  // namespace

namespace {

// 10,000 random datagrams reach a responder as first packets (unknown connection ids): each
// kind of warning they cause is written once, not once per datagram.
TEST(SSU2Handshake, RandomDatagramsLogEachKindOnce) {
  FixedClock clock(kNow);
  Peers p(59, 2, 2, 2);
  // One key pair serves all the handshakes, so none has to be generated per datagram.
  auto keys = NewKeys();
  std::mt19937 rng(61);
  constexpr int kDatagrams = 10000;
  LogCapture log("warn");
  for (int i = 0; i < kDatagrams; i++) {
    // Lengths run from 40 to 1439 bytes; the fixed seed makes every run send the same datagrams.
    std::vector<uint8_t> d(40 + rng() % 1400);
    for (auto& b : d) b = uint8_t(rng());
    // A new Bob for each datagram, so whatever limits the repeated warnings must be kept outside
    // the handshake object.
    SSU2Handshake bob(p.bobLocal, p.bobTokens, p.bobRng, p.aliceEp);
    bob.SetEphemeralKeys(keys);
    // The result is ignored: only the warnings matter here.
    bob.ReceiveFirstDatagram(d.data(), d.size());
  }
  const auto lines = log.StopAndRead();
  std::printf("[ ssu2 ] %zu warning lines for %d random datagrams\n", lines.size(), kDatagrams);
  // Exactly one: zero would mean that the random headers never got as far as the type check.
  EXPECT_EQ(LogCapture::Count(lines, "SSU2: Unexpected message type "), 1u);
  EXPECT_LE(lines.size(), 10u);  // at most one line of each kind a datagram can cause
}

}  // namespace
