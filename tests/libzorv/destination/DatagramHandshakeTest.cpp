// The ratchet handshake under datagram traffic between two local destinations: the receiver
// answers the first New Session message with a New Session Reply through its own tunnels, the
// sender moves to Existing Session messages, and a burst sent at one instant all arrives
// (the receiver takes only one New Session message per 200 ms, so a sender that stayed on
// New Session messages would lose nearly all of it).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "destination/DestinationPair.h"
#include "i2np/I2NPProtocol.h"

using namespace desttest;
using i2p::garlic::ECIESX25519AEADRatchetSession;

namespace {

std::vector<uint8_t> Numbered(int i, size_t size) {
  std::vector<uint8_t> v(size, uint8_t(0xa0 + i % 16));
  v[0] = uint8_t(i);
  v[1] = uint8_t(i >> 8);
  return v;
}

}  // namespace

TEST(DatagramHandshake, ReplyEstablishesSessionAndBurstArrives) {
  constexpr int kBurst = 40;
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    DatagramPair p(version, false);
    std::vector<std::vector<uint8_t>> atA;
    p.da->SetReceiver([&](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t* buf, size_t len,
                          const i2p::util::Mapping*) { atA.emplace_back(buf, buf + len); },
                      0);
    LogCapture log;
    const auto first = Numbered(0, 200);
    p.da->SendDatagramTo(first.data(), first.size(), p.b->GetIdentHash());
    ASSERT_TRUE(p.net.RunUntil([&] { return p.atB.size() == 1; }));
    // b answered through its own tunnel to a's lease, and the answer reached a
    ASSERT_TRUE(p.ReplyArrived());
    auto atAlice = DatagramPair::RatchetTo(*p.da, p.b->GetIdentHash());
    auto atBob = DatagramPair::RatchetTo(*p.db, p.a->GetIdentHash());
    ASSERT_TRUE(atBob);
    EXPECT_EQ(atBob->GetState(), i2p::garlic::eSessionStateNewSessionReplySent);
    const uint8_t* aliceKey = p.a->GetEncryptionPublicKey(atBob->GetRemoteStaticKeyType());
    ASSERT_TRUE(aliceKey);
    EXPECT_EQ(0, std::memcmp(atBob->GetRemoteStaticKey(), aliceKey, 32));

    // the injected clock stays where it is: every one of these would be a second New Session
    // message within 200 ms if a had not moved on
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 1; i <= kBurst; i++) {
      sent.push_back(Numbered(i, 200));
      p.da->SendDatagramTo(sent.back().data(), sent.back().size(), p.b->GetIdentHash());
    }
    EXPECT_TRUE(p.net.RunUntil([&] { return p.atB.size() >= size_t(kBurst) + 1; }));
    p.net.RunFor(std::chrono::milliseconds(20));
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 1; i < p.atB.size(); i++) got.push_back(p.atB[i].payload);
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(got, sent);  // each once, none lost, none doubled
    EXPECT_EQ(LogCapture::Count(log.Lines(), "Incoming sessions come too often"), 0u);
    // the burst went as Existing Session messages over the one session a started with
    EXPECT_EQ(DatagramPair::RatchetTo(*p.da, p.b->GetIdentHash()), atAlice);
    EXPECT_EQ(atAlice->GetState(), i2p::garlic::eSessionStateEstablished);
    EXPECT_EQ(atBob->GetState(), i2p::garlic::eSessionStateEstablished);

    // and b's own datagrams to a travel over the same session
    const auto back = Numbered(7, 50);
    p.db->SendDatagramTo(back.data(), back.size(), p.a->GetIdentHash());
    ASSERT_TRUE(p.net.RunUntil([&] { return atA.size() == 1; }));
    EXPECT_EQ(atA[0], back);
    EXPECT_EQ(DatagramPair::RatchetTo(*p.db, p.a->GetIdentHash()), atBob);
    p.net.Stop(p.a);
    p.net.Stop(p.b);
  }
}

// The receiver's session learns whose it is from the lease set in the first New Session
// message, whether that lease set is new to the receiver or one it holds already (it looked
// the sender up before, or the sender started its session again). Without it the receiver has
// no destination to answer for, and a sender waiting for that answer keeps starting sessions.
TEST(DatagramHandshake, NewSessionLearnsItsDestinationWhetherItsLeaseSetIsKnownOrNot) {
  for (bool knownBefore : {false, true}) {
    SCOPED_TRACE(knownBefore ? "lease set held before" : "lease set new");
    DatagramPair p(1, false);
    if (knownBefore) {
      auto store = i2p::CreateLeaseSetDatabaseStoreMsg(p.a->GetIdentHash(), p.a->GetCurrentLeaseSet());
      p.b->HandleI2NPMessage(store->GetBuffer(), store->GetLength());
      ASSERT_TRUE(p.b->FindLeaseSet(p.a->GetIdentHash()));
    }
    const std::vector<uint8_t> payload(100, 7);
    p.da->SendRawDatagramTo(payload.data(), payload.size(), p.b->GetIdentHash());
    ASSERT_TRUE(p.net.RunUntil([&] { return p.rawAtB.size() == 1; }));
    const auto sessions = p.b->CopyECIESx25519Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_TRUE(sessions[0]->GetDestination());
    EXPECT_EQ(*sessions[0]->GetDestination(), p.a->GetIdentHash());
  }
}

// A request and its raw answer, as a client and a UDP-style server exchange them: a sends a
// repliable datagram (datagram2), b answers with a raw datagram through its own datagram
// session, and a's next request, a datagram3 over the same datagram session, comes only after
// b's deadline for a's first Existing Session message (15 s after its reply). Whether b's
// clean-up has dropped that replied session by then or not, the next requests and their
// answers must all arrive: a's datagram session may not keep writing Existing Session messages
// on tags that b no longer holds.
TEST(DatagramHandshake, RequestsAfterTheRepliedSessionsDeadlineStillArrive) {
  for (bool cleanedUp : {true, false}) {
    SCOPED_TRACE(cleanedUp ? "b cleaned up its replied session" : "b did not clean up yet");
    DatagramPair p(2, false);
    std::vector<std::vector<uint8_t>> rawAtA;
    p.da->SetRawReceiver(
        [&](uint16_t, uint16_t, const uint8_t* buf, size_t len) { rawAtA.emplace_back(buf, buf + len); }, 0);
    LogCapture log;
    auto request = [&](int i, int version) {
      auto session = p.da->GetSession(p.b->GetIdentHash());
      session->SetVersion(version);
      const auto bytes = Numbered(i, 98);
      p.da->SendDatagram(session, bytes.data(), bytes.size(), 6001, 6969);
      p.da->FlushSendQueue(session);
      return bytes;
    };
    auto answer = [&](int i) {
      auto session = p.db->GetSession(p.a->GetIdentHash());
      const auto bytes = Numbered(i, 16);
      p.db->SendRawDatagram(session, bytes.data(), bytes.size(), 6969, 6001);
      p.db->FlushSendQueue(session);
      return bytes;
    };
    request(0, 2);
    ASSERT_TRUE(p.net.RunUntil([&] { return p.atB.size() == 1; }));
    const auto first = answer(100);
    ASSERT_TRUE(p.net.RunUntil([&] { return rawAtA.size() == 1; }));
    EXPECT_EQ(rawAtA[0], first);
    ASSERT_TRUE(p.ReplyArrived());

    p.clock.AdvanceSeconds(16);
    if (cleanedUp) p.b->CleanupExpiredTags();
    // three rounds a second apart, each a request and its answer, then two requests at once
    for (int i = 1; i <= 3; i++) {
      SCOPED_TRACE(i);
      const auto sent = request(i, 3);
      ASSERT_TRUE(p.net.RunUntil([&] { return p.atB.size() == size_t(i) + 1; }, std::chrono::seconds(2)));
      EXPECT_EQ(p.atB.back().payload, sent);
      EXPECT_EQ(p.atB.back().from, p.a->GetIdentHash());
      const auto back = answer(100 + i);
      ASSERT_TRUE(p.net.RunUntil([&] { return rawAtA.size() == size_t(i) + 1; }, std::chrono::seconds(2)));
      EXPECT_EQ(rawAtA.back(), back);
      p.clock.AdvanceSeconds(1);
    }
    request(4, 3);
    request(5, 3);
    EXPECT_TRUE(p.net.RunUntil([&] { return p.atB.size() == 6; }, std::chrono::seconds(2)));
    EXPECT_EQ(LogCapture::Count(log.Lines(), "AEAD verification failed"), 0u);
    EXPECT_EQ(LogCapture::Count(log.Lines(), "Incoming sessions come too often"), 0u);
    p.net.Stop(p.a);
    p.net.Stop(p.b);
  }
}
