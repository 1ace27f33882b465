// Relaying between three SSU2 servers over loopback in one process: a firewalled Charlie
// gets a relay tag from Bob and is reached by Alice, who has no session to him and only his
// record without host, through RelayRequest, RelayIntro, RelayResponse and HolePunch; the
// codes Bob and Charlie answer with; and the introducers a firewalled router publishes.

#include <gtest/gtest.h>

#include "SSU2DroppingRelay.h"
#include "SSU2ServerTestUtil.h"
#include "transport/SSU2HolePunchSession.h"
#include "transport/SSU2Packet.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {
namespace {

using namespace i2p::transport;

constexpr int kOK = 0, kFirewalled = 1;

RecordOptions Introducer() {
  RecordOptions o;
  o.peerTesting = true;
  o.introducer = true;
  return o;
}

bool HasLine(LogCapture& log, const std::string& text) {
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::shared_ptr<SSU2Session> SessionTo(TestRouter& from, const TestRouter& to) {
  std::shared_ptr<SSU2Session> s;
  from.OnServerThread([&] { s = from.Server().FindSession(to.Ident()); });
  return s;
}

bool Link(TestRouter& from, TestRouter& to) {
  return from.Dial(to) && WaitUntil([&] {
           auto s = SessionTo(from, to);
           return s && s->IsEstablished();
         });
}

struct Trio {
  LoopbackRecords loopback;
  TestRouter alice, bob, charlie;
  uint32_t tag = 0;
  Trio() : alice(Introducer()), bob(Introducer()), charlie(Introducer()) {
    alice.Learn(bob);
    bob.Learn(alice);
    bob.Learn(charlie);
    charlie.Learn(bob);
    alice.Start();
    bob.Start();
    charlie.Start();
    for (auto* r : {&alice, &bob, &charlie}) r->Server().SetConnectTimeout(std::chrono::seconds(20));
  }
  // Charlie, firewalled, links to Bob and gets a relay tag.
  bool LinkCharlie() {
    charlie.SetStatus(kFirewalled);
    if (!Link(charlie, bob)) return false;
    auto s = SessionTo(charlie, bob);
    tag = s ? s->GetRelayTag() : 0;
    return tag != 0;
  }
  // Alice's view of Charlie: no host, Bob as introducer with the given tag.
  std::shared_ptr<const i2p::data::RouterInfo> CharlieBehind(uint32_t withTag) {
    i2p::data::RouterInfo::Introducer in;
    in.iH = bob.Ident();
    in.iTag = withTag;
    in.iExp = uint32_t(i2p::util::NowSeconds() + 600);
    auto r = charlie.FirewalledRecord({in});
    alice.Learn(r);
    return r;
  }
};

TEST(SSU2Relay, FirewalledCharlieGetsATagOnlyFromAnIntroducer) {
  LoopbackRecords loopback;
  RecordOptions plain;
  plain.introducer = false;
  TestRouter introducer(Introducer()), other(plain), charlie(Introducer());
  introducer.Start();
  other.Start();
  charlie.Start();
  // Not firewalled: no request, no tag.
  ASSERT_TRUE(Link(charlie, introducer));
  EXPECT_EQ(SessionTo(charlie, introducer)->GetRelayTag(), 0u);
  // Firewalled: a tag from the router whose address says it introduces, none from the other.
  charlie.SetStatus(kFirewalled);
  ASSERT_TRUE(Link(charlie, other));
  EXPECT_EQ(SessionTo(charlie, other)->GetRelayTag(), 0u);
  TestRouter introducer2(Introducer());
  introducer2.Start();
  ASSERT_TRUE(Link(charlie, introducer2));
  const uint32_t tag = SessionTo(charlie, introducer2)->GetRelayTag();
  EXPECT_NE(tag, 0u);
  // The introducer finds Charlie's session by it.
  std::shared_ptr<SSU2Session> found;
  introducer2.OnServerThread([&] { found = introducer2.Server().FindRelaySession(tag); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetRemoteIdentity()->GetIdentHash(), charlie.Ident());
}

enum class ToBob {
  Linked,       // Alice's session to Bob is up
  None,         // the introduction makes one first
  InHandshake,  // Alice's session to Bob exists but waits for Bob's first Ack, which was lost
};

struct IntroCase {
  const char* name;
  ToBob toBob;
  TestRouter::Records charlieRecords;
};

class SSU2Introduction : public ::testing::TestWithParam<IntroCase> {};

TEST_P(SSU2Introduction, AliceReachesFirewalledCharlieThroughBob) {
  const auto c = GetParam();
  LogCapture log("debug");
  Trio t;
  ASSERT_TRUE(t.LinkCharlie());
  t.charlie.SetReceivedRecords(c.charlieRecords);
  std::unique_ptr<DroppingRelay> lossy;
  std::shared_ptr<SSU2Session> toBob;
  if (c.toBob == ToBob::Linked) {
    ASSERT_TRUE(Link(t.alice, t.bob));
  } else if (c.toBob == ToBob::InHandshake) {
    // Alice reaches Bob through a relay that loses Bob's first Ack (the third datagram to her:
    // Retry, SessionCreated, Ack), so her session to him is known but not up yet.
    lossy = std::make_unique<DroppingRelay>(t.bob.Endpoint(), false, 3);
    auto b = t.bob.Parsed();
    ASSERT_TRUE(t.alice.Server().CreateSession(b, AddressAtPort(*b->GetSSU2V4Address(), lossy->FrontPort()), false));
    ASSERT_TRUE(WaitUntil([&] { return lossy->ToAlice() == 3 && (toBob = SessionTo(t.alice, t.bob)); }));
    ASSERT_FALSE(toBob->IsEstablished());
  }
  auto record = t.CharlieBehind(t.tag);
  ASSERT_TRUE(t.alice.Server().CreateSession(record, record->GetSSU2V4Address(), false));
  if (toBob) {
    // Alice repeats SessionConfirmed, Bob acknowledges it, and the relay request follows.
    t.alice.OnServerThread([&] { toBob->ResendDue(i2p::util::NowMilliseconds() + 1000); });
  }
  ASSERT_TRUE(WaitUntil([&] {
    auto s = SessionTo(t.alice, t.charlie);
    return s && s->IsEstablished();
  }, std::chrono::seconds(10))) << c.name;
  auto s = SessionTo(t.alice, t.charlie);
  // The token came with the introduction: the handshake starts with SessionRequest.
  ASSERT_FALSE(s->GetSentHandshakeTypes().empty());
  EXPECT_EQ(s->GetSentHandshakeTypes().front(), eSSU2SessionRequest) << c.name;
  EXPECT_EQ(s->GetRemoteUdpEndpoint(), t.charlie.Endpoint());
  // Charlie punched; whichever of his HolePunch and Bob's forwarded response came first
  // started the handshake.
  // (the log is written by its own thread, so the line can come a little after the session)
  EXPECT_TRUE(log.WaitFor("SSU2: Sending HolePunch to " + t.alice.Endpoint().address().to_string()));
  // Charlie's side is the hole-punch session turned incoming.
  auto back = SessionTo(t.charlie, t.alice);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsEstablished());
  EXPECT_TRUE(std::dynamic_pointer_cast<SSU2HolePunchSession>(back) != nullptr);
  if (c.charlieRecords == TestRouter::Records::KeepLater) {
    EXPECT_TRUE(log.WaitFor("SSU2: RelayIntro attempt 1"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SSU2Introduction,
    ::testing::Values(IntroCase{"existing_session_to_bob", ToBob::Linked, TestRouter::Records::Keep},
                      IntroCase{"session_to_bob_made_first", ToBob::None, TestRouter::Records::Keep},
                      IntroCase{"session_to_bob_still_in_its_handshake", ToBob::InHandshake,
                                TestRouter::Records::Keep},
                      IntroCase{"alice_record_known_on_the_retry", ToBob::Linked, TestRouter::Records::KeepLater}),
    [](const auto& info) { return std::string(info.param.name); });

struct RelayCodeCase {
  const char* name;
  int code;
};

class SSU2RelayCodes : public ::testing::TestWithParam<RelayCodeCase> {};

// Every refusal reaches Alice and ends her waiting session at once, long before its connect
// timer; Charlie sends no HolePunch.
TEST_P(SSU2RelayCodes, RefusalEndsAlicesPendingSession) {
  const auto c = GetParam();
  LogCapture log("debug");
  Trio t;
  ASSERT_TRUE(t.LinkCharlie());
  uint32_t tag = t.tag;
  switch (c.code) {
    case 5:
      tag = t.tag + 1;  // no session at Bob has it
      break;
    case 67:
      t.alice.SetSigning(TestRouter::Signing::Corrupt);
      break;
    case 70:
      t.charlie.Forget(t.alice.Ident());
      t.charlie.SetReceivedRecords(TestRouter::Records::Refuse);
      break;
  }
  ASSERT_TRUE(Link(t.alice, t.bob));
  const size_t disconnectsBefore = t.alice.NumDisconnected();
  auto record = t.CharlieBehind(tag);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.alice.Server().CreateSession(record, record->GetSSU2V4Address(), false));
  const std::string line = "SSU2: RelayResponse status code=" + std::to_string(c.code) + " nonce=";
  ASSERT_TRUE(WaitUntil([&] { return HasLine(log, line); }, std::chrono::seconds(8))) << c.name;
  ASSERT_TRUE(WaitUntil([&] { return t.alice.NumDisconnected() > disconnectsBefore; }, std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(SessionTo(t.alice, t.charlie) && SessionTo(t.alice, t.charlie)->IsEstablished());
  EXPECT_FALSE(HasLine(log, "SSU2: Sending HolePunch to ")) << c.name;
  if (c.code == 5) {
    EXPECT_TRUE(HasLine(log, "SSU2: RelayRequest session with relay tag " + std::to_string(tag) + " not found"));
  }
  if (c.code == 67) {
    EXPECT_TRUE(HasLine(log, "SSU2: RelayIntro signature verification failed"));
  }
  if (c.code == 70) {
    EXPECT_TRUE(HasLine(log, "SSU2: RelayIntro attempt 1"));
    EXPECT_TRUE(HasLine(log, "SSU2: RelayIntro unknown router to introduce"));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, SSU2RelayCodes,
                         ::testing::Values(RelayCodeCase{"tag_unknown_at_bob", 5},
                                           RelayCodeCase{"alice_signature_wrong", 67},
                                           RelayCodeCase{"alice_unknown_after_retry", 70}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Own introducers

TEST(SSU2OwnIntroducers, FirewalledRouterPublishesAtMostThreeWithTagsAndExpiry) {
  LoopbackRecords loopback;
  TestRouter charlie(Introducer());
  std::vector<std::unique_ptr<TestRouter>> bobs;
  charlie.Start();
  charlie.SetStatus(kFirewalled);
  for (int i = 0; i < 4; i++) {
    bobs.push_back(std::make_unique<TestRouter>(Introducer()));
    bobs.back()->Start();
    ASSERT_TRUE(Link(charlie, *bobs.back()));
  }
  charlie.OnServerThread([&] { charlie.Server().RefreshIntroducers(true); });
  const auto published = charlie.Introducers();
  ASSERT_EQ(published.size(), 3u);
  for (const auto& in : published) {
    EXPECT_NE(in.iTag, 0u);
    std::shared_ptr<SSU2Session> s;
    charlie.OnServerThread([&] { s = charlie.Server().FindSession(in.iH); });
    ASSERT_TRUE(s);
    EXPECT_EQ(in.iTag, s->GetRelayTag());
    EXPECT_EQ(in.iExp, s->GetCreationTime() + 4800);
  }
  // The next round keeps them as they are.
  charlie.OnServerThread([&] { charlie.Server().RefreshIntroducers(true); });
  const auto again = charlie.Introducers();
  ASSERT_EQ(again.size(), 3u);
  for (size_t i = 0; i < again.size(); i++) EXPECT_EQ(again[i].iH, published[i].iH);
  // A lost introducer is replaced by the fourth.
  const auto lost = published.front().iH;
  for (auto& b : bobs)
    if (b->Ident() == lost) b->Server().Stop();
  ASSERT_TRUE(WaitUntil([&] {
    std::shared_ptr<SSU2Session> s;
    charlie.OnServerThread([&] { s = charlie.Server().FindSession(lost); });
    return !s;
  }));
  charlie.OnServerThread([&] { charlie.Server().RefreshIntroducers(true); });
  const auto replaced = charlie.Introducers();
  ASSERT_EQ(replaced.size(), 3u);
  for (const auto& in : replaced) EXPECT_NE(in.iH, lost);
  // No longer firewalled: the next timer round clears them.
  charlie.SetStatus(kOK);
  charlie.OnServerThread([&] { charlie.Server().OnIntroducersTimer(true); });
  EXPECT_TRUE(charlie.Introducers().empty());
  EXPECT_TRUE(charlie.Server().GetIntroducers(true).empty());
}

TEST(SSU2OwnIntroducers, CandidatesAreEstablishedOutgoingTaggedAndNotExcluded) {
  LoopbackRecords loopback;
  TestRouter charlie(Introducer()), incoming(Introducer());
  std::vector<std::unique_ptr<TestRouter>> bobs;
  charlie.Start();
  incoming.Start();
  charlie.SetStatus(kFirewalled);
  for (int i = 0; i < 5; i++) {
    bobs.push_back(std::make_unique<TestRouter>(Introducer()));
    bobs.back()->Start();
    ASSERT_TRUE(Link(charlie, *bobs.back()));
  }
  // An incoming session never introduces us.
  incoming.SetStatus(kFirewalled);
  ASSERT_TRUE(Link(incoming, charlie));
  std::vector<std::shared_ptr<SSU2Session>> two, all;
  std::set<i2p::data::IdentHash> excluded{bobs[0]->Ident()};
  charlie.OnServerThread([&] {
    two = charlie.Server().CollectIntroducerCandidates(2, true, excluded);
    all = charlie.Server().CollectIntroducerCandidates(10, true, excluded);
  });
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(all.size(), 4u);
  for (const auto& s : all) {
    EXPECT_NE(s->GetRemoteIdentity()->GetIdentHash(), bobs[0]->Ident());
    EXPECT_NE(s->GetRemoteIdentity()->GetIdentHash(), incoming.Ident());
  }
  std::vector<std::shared_ptr<SSU2Session>> none;
  charlie.OnServerThread([&] { none = charlie.Server().CollectIntroducerCandidates(0, true, {}); });
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace ssu2_server_test
