// The garlic endpoint: the length field, the AES block and garlic payload readers (a table of
// malformed inputs with the line each gives), clove delivery, flipped bytes of ElGamal/AES
// messages, and the tags file across a restart.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "util/FS.h"
#include "garlic/GarlicTestUtil.h"
#include "util/LogCapture.h"

using namespace garlictest;

namespace {

// A garlic message under a tag and key registered with the receiver, holding the given AES
// block plain text (padded with zeros to a multiple of 16).
std::shared_ptr<I2NPMessage> SealAESBlock(TestDestination& dest, std::vector<uint8_t> block) {
  uint8_t key[32], tag[32];
  RAND_bytes(key, 32);
  RAND_bytes(tag, 32);
  dest.RegisterSessionKey(key, tag);
  block.resize((block.size() + 15) / 16 * 16);
  uint8_t iv[32];
  SHA256(tag, 32, iv);
  i2p::crypto::CBCEncryption enc;
  enc.SetKey(key);
  enc.Encrypt(block.data(), block.size(), iv, block.data());
  auto msg = i2p::NewI2NPMessage(block.size() + 36);
  uint8_t len[4];
  i2p::util::PutBE32(len, uint32_t(32 + block.size()));
  msg->Append(len, 4);
  msg->Append(tag, 32);
  msg->Append(block.data(), block.size());
  msg->FillHeader(i2p::eI2NPGarlic);
  return msg;
}

// The AES block around a garlic payload: no tags, size, hash, flag 0.
std::vector<uint8_t> AESBlock(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(2 + 4 + 32 + 1);
  i2p::util::PutBE32(b.data() + 2, uint32_t(payload.size()));
  SHA256(payload.data(), payload.size(), b.data() + 6);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// One clove: flag, what the delivery type needs, the whole I2NP message, id, expiration, cert.
std::vector<uint8_t> Clove(uint8_t flag, const std::vector<uint8_t>& extra, const std::shared_ptr<I2NPMessage>& msg) {
  std::vector<uint8_t> c{flag};
  c.insert(c.end(), extra.begin(), extra.end());
  c.insert(c.end(), msg->GetBuffer(), msg->GetBuffer() + msg->GetLength());
  c.resize(c.size() + 15);
  return c;
}

std::vector<uint8_t> Payload(int numCloves, const std::vector<std::vector<uint8_t>>& cloves) {
  std::vector<uint8_t> p{uint8_t(numCloves)};
  for (const auto& c : cloves) p.insert(p.end(), c.begin(), c.end());
  p.resize(p.size() + 15);  // certificate, message id, expiration
  return p;
}

}  // namespace

TEST(GarlicEndpoint, LengthFieldMustFitTheBytesThatFollow) {
  TestDestination bob({0, 4});
  LogCapture log;
  for (uint32_t extra : {1u, 4u, 16u, 20u, 0xFFFFFFFFu - 64}) {
    auto msg = i2p::NewI2NPMessage(64);
    uint8_t body[64] = {};
    i2p::util::PutBE32(body, 60 + extra);
    msg->Append(body, sizeof(body));
    msg->FillHeader(i2p::eI2NPGarlic);
    bob.HandleGarlicMessage(msg);
  }
  // Shorter than the length field itself.
  auto tiny = i2p::NewI2NPMessage(2);
  uint8_t two[2] = {0, 0};
  tiny->Append(two, 2);
  tiny->FillHeader(i2p::eI2NPGarlic);
  bob.HandleGarlicMessage(tiny);
  EXPECT_EQ(log.Count("exceeds I2NP message length"), 6);
}

TEST(GarlicEndpoint, ShortTaggedLengthIsNotLookedUp) {
  TestDestination bob({0});
  LogCapture log;
  auto msg = i2p::NewI2NPMessage(20);
  uint8_t body[20] = {0, 0, 0, 16};
  msg->Append(body, sizeof(body));
  msg->FillHeader(i2p::eI2NPGarlic);
  bob.HandleGarlicMessage(msg);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "Garlic: Message length 16 is less than 32 bytes"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "Garlic: Failed to decrypt message"), 1u);
}

TEST(GarlicEndpoint, MalformedAESBlocksAndPayloads) {
  TestDestination bob({0}, nullptr);
  auto data = MakeDataMessage(30);
  auto good = Clove(0, {}, data);
  std::vector<uint8_t> hashBad = AESBlock(Payload(1, {good}));
  hashBad[6] ^= 1;
  std::vector<uint8_t> sizeBad = AESBlock(Payload(1, {good}));
  i2p::util::PutBE32(sizeBad.data() + 2, 5000);
  std::vector<uint8_t> keyFlag = AESBlock(Payload(0, {}));
  keyFlag[38] = 1;  // a session key follows, but too few bytes do
  std::vector<uint8_t> tagCount(48);
  i2p::util::PutBE16(tagCount.data(), 100);
  auto cutClove = good;
  cutClove.resize(good.size() - 20);
  std::vector<uint8_t> cutPayload{2};
  cutPayload.insert(cutPayload.end(), good.begin(), good.end());
  std::vector<uint8_t> trailerPayload{1};
  trailerPayload.insert(trailerPayload.end(), good.begin(), good.end() - 5);
  std::vector<uint8_t> ident(32, 7);

  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    const char* log;
    size_t delivered;
  };
  const Case cases[] = {
      {"good", AESBlock(Payload(1, {good})), nullptr, 1},
      {"short header", std::vector<uint8_t>(16), "Garlic: AES block is too short for payload header, length 14", 0},
      {"tag count", tagCount, "Garlic: Tag count 100 exceeds length 46", 0},
      {"payload size", sizeBad, "Garlic: Unexpected payload size 5000", 0},
      {"hash", hashBad, "Garlic: Wrong payload hash", 0},
      {"session key", keyFlag, "Garlic: AES block is too short for session key, length ", 0},
      {"empty payload", AESBlock({}), "Garlic: Payload is too short", 0},
      {"missing clove", AESBlock(cutPayload), "Garlic: Message is too short", 1},
      {"clove past the end", AESBlock(trailerPayload), "Garlic: Clove is too long", 1},
      {"encrypted clove", AESBlock(Payload(1, {Clove(0x80, std::vector<uint8_t>(32), data)})), "Garlic: Clove encrypted", 1},
      {"destination clove", AESBlock(Payload(1, {Clove(0x20, ident, data)})), "Garlic: Type destination", 1},
      {"two cloves", AESBlock(Payload(2, {good, good})), "Garlic: 2 cloves", 2},
  };
  for (const auto& c : cases) {
    bob.received.clear();
    LogCapture log;
    bob.HandleGarlicMessage(SealAESBlock(bob, c.block));
    EXPECT_EQ(bob.received.size(), c.delivered) << c.name;
    if (c.log) {
      EXPECT_GE(log.Count(c.log), 1) << c.name;
    }
  }
}

TEST(GarlicEndpoint, TagsInAnAESBlockAreRegistered) {
  TestDestination bob({0});
  std::vector<uint8_t> block(2 + 3 * 32);
  i2p::util::PutBE16(block.data(), 3);
  RAND_bytes(block.data() + 2, 96);
  const auto inner = AESBlock(Payload(0, {}));
  block.insert(block.end(), inner.begin() + 2, inner.end());
  const size_t before = bob.GetNumIncomingTags();
  bob.HandleGarlicMessage(SealAESBlock(bob, block));
  EXPECT_EQ(bob.GetNumIncomingTags(), before + 3) << "three new; the one the message came with is used";
}

TEST(GarlicEndpoint, CloveDeliveryByType) {
  Carrier carrier;
  TestDestination bob({0}, &carrier), other({0}, &carrier);
  auto data = MakeDataMessage(30);
  const uint8_t* gw = other.GetInboundTunnel()->GetNextIdentHash();
  std::vector<uint8_t> tunnel(gw, gw + 32);
  tunnel.resize(36);
  i2p::util::PutBE32(tunnel.data() + 32, other.GetInboundTunnel()->GetNextTunnelID());
  std::vector<uint8_t> router(32, 9);
  // Tunnel delivery of a message that came through our tunnel: out through our pool.
  auto msg = SealAESBlock(bob, AESBlock(Payload(1, {Clove(0x60, tunnel, data)})));
  Carrier::Deliver(&bob, msg);
  ASSERT_EQ(carrier.Pending(), 1u);
  carrier.DeliverAll();
  ASSERT_EQ(other.received.size(), 1u);
  EXPECT_EQ(other.received[0].payload, std::vector<uint8_t>(data->GetPayload(), data->GetPayload() + 30));
  // Router delivery through a tunnel is refused.
  LogCapture log;
  Carrier::Deliver(&bob, SealAESBlock(bob, AESBlock(Payload(1, {Clove(0x40, router, data)}))));
  EXPECT_EQ(log.Count("Garlic: Type router for inbound tunnels not supported"), 1);
  EXPECT_EQ(carrier.Pending(), 0u);
}

TEST(GarlicEndpoint, RatchetCloveTable) {
  Carrier carrier;
  TestDestination bob({4}, &carrier), other({4}, &carrier);
  auto data = MakeDataMessage(20);
  std::vector<uint8_t> local(data->GetPayloadLength() + 13);
  local.resize(i2p::garlic::CreateGarlicCloveBlock(*data, nullptr, local.data(), local.size()));
  std::vector<uint8_t> body(local.begin() + 3, local.end());  // flag, type, id, expiration, payload
  std::vector<uint8_t> tunnel{0x60};
  const uint8_t* gw = other.GetInboundTunnel()->GetNextIdentHash();
  tunnel.insert(tunnel.end(), gw, gw + 32);
  tunnel.resize(37);
  i2p::util::PutBE32(tunnel.data() + 33, other.GetInboundTunnel()->GetNextTunnelID());
  tunnel.insert(tunnel.end(), body.begin() + 1, body.end());
  std::vector<uint8_t> dest{0x20};
  dest.resize(33, 5);
  dest.insert(dest.end(), body.begin() + 1, body.end());
  std::vector<uint8_t> router = body;
  router[0] = 0x40;
  struct Case {
    const char* name;
    std::vector<uint8_t> clove;
    size_t delivered, forwarded;
    const char* log;
  };
  const Case cases[] = {
      {"local", body, 1, 0, "Garlic: Type local"},
      {"destination", dest, 1, 0, "Garlic: Type destination"},
      {"tunnel", tunnel, 0, 1, "Garlic: Type tunnel"},
      {"router", router, 0, 0, "Garlic: Unexpected delivery type 2"},
      {"empty", {}, 0, 0, "Garlic: Clove is empty"},
      {"short local", std::vector<uint8_t>(body.begin(), body.begin() + 9), 0, 0, "Garlic: Message is too short"},
      {"short destination", std::vector<uint8_t>(dest.begin(), dest.begin() + 30), 0, 0, "Garlic: Message is too short"},
      {"short tunnel", std::vector<uint8_t>(tunnel.begin(), tunnel.begin() + 45), 0, 0, "Garlic: Message is too short"},
  };
  for (const auto& c : cases) {
    bob.received.clear();
    other.received.clear();
    LogCapture log;
    bob.HandleRatchetClove(c.clove.data(), c.clove.size(), nullptr);
    EXPECT_EQ(bob.received.size(), c.delivered) << c.name;
    EXPECT_EQ(carrier.DeliverAll(), int(c.forwarded)) << c.name;
    EXPECT_GE(log.Count(c.log), 1) << c.name;
  }
}

TEST(GarlicEndpoint, FlippedBytesOfElGamalAESMessages) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination bob({0}, &carrier);
  auto data = MakeDataMessage(40);
  const auto block = AESBlock(Payload(1, {Clove(0, {}, data)}));
  const size_t plainLen = block.size(), padded = (plainLen + 15) / 16 * 16;
  // CBC leaves one way through: a bit flipped in the next-to-last cipher block flips the same
  // bit of the last plain block, and where that bit is padding (unchecked by the format) the
  // message still reads. Those offsets are the format's, not faults; every other must fail.
  auto isPaddingTwin = [&](size_t offset) {
    const size_t inBlock = offset - 4 - 32;  // offset within the AES block
    return padded >= 32 && inBlock >= padded - 32 && inBlock < padded - 16 &&
           inBlock + 16 >= plainLen;
  };
  LogCapture log;
  size_t tried = 0;
  for (size_t offset = 0;; offset++) {
    auto msg = SealAESBlock(bob, block);
    if (offset >= msg->GetPayloadLength()) break;
    if (offset >= 36 && isPaddingTwin(offset)) continue;
    msg->GetPayload()[offset] ^= 0x01;
    bob.received.clear();
    bob.HandleGarlicMessage(msg);
    EXPECT_TRUE(bob.received.empty()) << "offset " << offset;
    tried++;
  }
  const auto lines = log.StopAndRead();
  size_t failures = 0;
  for (const char* text : {"Garlic: Wrong payload hash", "Garlic: Failed to decrypt message", "exceeds I2NP message length",
                           "Garlic: Unexpected payload size", "Garlic: AES block is too short", "Garlic: Tag count",
                           "is less than 32 bytes", "Garlic: Message is too short", "Garlic: Payload is too short"})
    failures += LogCapture::Count(lines, text);
  EXPECT_GE(failures, tried);
  // An ElGamal block: every 7th offset of the 514 bytes. Bytes 0 and 257 of the block are the
  // zero bytes in front of its two 256-byte numbers, which decryption skips.
  Carrier carrier2;
  TestDestination alice({0}, &carrier2), carol({0}, &carrier2);
  auto remote = std::make_shared<TestRemote>(carol, 0);
  for (size_t offset = 5; offset < 4 + 514; offset += 7) {
    if (offset == 4 + 257) continue;
    auto s = std::make_shared<i2p::garlic::ElGamalAESSession>(&alice, remote, 0, false);
    auto msg = s->WrapSingleMessage(MakeDataMessage(10));
    ASSERT_TRUE(msg);
    msg->GetPayload()[offset] ^= 0x01;
    carol.received.clear();
    Carrier::Deliver(&carol, msg);
    EXPECT_TRUE(carol.received.empty()) << "offset " << offset;
  }
}

TEST(GarlicEndpoint, TagsFileAcrossARestart) {
  ScopedClock clock;
  const std::string dir = testing::TempDir() + "/zorv-garlic-tags-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  i2p::fs::LocateDataDir(dir);
  ASSERT_TRUE(i2p::fs::CreateDataDirs());
  Carrier carrier;
  auto bob = std::make_unique<TestDestination>(std::vector<CryptoKeyType>{0}, &carrier);
  TestDestination alice({0}, &carrier);
  auto s = alice.GetRoutingSession(std::make_shared<TestRemote>(*bob, 0), true);
  Carrier::Deliver(bob.get(), s->WrapSingleMessage(MakeDataMessage(10)));
  carrier.DeliverAll();
  ASSERT_EQ(s->GetNumOutgoingTags(), 32);
  bob->SaveTags();
  const std::string path = dir + "/tags/" + bob->GetIdentHash().ToBase32() + ".tags";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 32u * 68);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Restart: a new endpoint with the same keys reads the file and removes it.
  auto restarted = std::make_unique<TestDestination>(*bob, &carrier);
  bob.reset();
  {
    LogCapture log;
    restarted->LoadTags();
    EXPECT_EQ(log.Count("Garlic: 32 tags loaded for " + restarted->GetIdentHash().ToBase32()), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  auto m = MakeDataMessage(77);
  auto g = s->WrapSingleMessage(m);
  EXPECT_EQ(i2p::util::BufBE32(g->GetPayload()) % 16, 0u) << "sent with a tag";
  Carrier::Deliver(restarted.get(), g);
  ASSERT_EQ(restarted->received.size(), 1u);
  EXPECT_EQ(restarted->received[0].payload, std::vector<uint8_t>(m->GetPayload(), m->GetPayload() + 77));

  // A file written 958 s ago loads; one 961 s old is only removed (the file time has whole
  // seconds, so the edges are kept a second away).
  for (auto [age, loads] : {std::pair<uint64_t, bool>{958, true}, {961, false}}) {
    ScopedClock c2;
    TestDestination d({0});
    d.RegisterSessionKey(std::vector<uint8_t>(32, 1).data(), std::vector<uint8_t>(32, 2).data());
    d.SaveTags();
    TestDestination again(d, nullptr);
    c2.AdvanceSeconds(age);
    again.LoadTags();
    EXPECT_EQ(again.GetNumIncomingTags(), loads ? 1u : 0u) << age;
    EXPECT_FALSE(std::filesystem::exists(dir + "/tags/" + d.GetIdentHash().ToBase32() + ".tags")) << age;
  }
  // Stale files go at start-up.
  {
    TestDestination d({0});
    d.RegisterSessionKey(std::vector<uint8_t>(32, 1).data(), std::vector<uint8_t>(32, 3).data());
    d.SaveTags();
    const std::string stale = dir + "/tags/" + d.GetIdentHash().ToBase32() + ".tags";
    std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(961));
    i2p::garlic::GarlicDestination::CleanUpTagsFiles();
    EXPECT_FALSE(std::filesystem::exists(stale));
  }
  std::filesystem::remove_all(dir);
}

TEST(GarlicEndpoint, ElGamalMessageAtRatchetOnlyDestinationIsTriedAsNewSession) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice({0}, &carrier), bob({0}, &carrier), ratchetOnly({4}, &carrier);
  // Bob's ElGamal message, handed to a destination without ElGamal keys.
  auto s = alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 0), false);
  auto g = s->WrapSingleMessage(MakeDataMessage(10));
  ASSERT_EQ(i2p::util::BufBE32(g->GetPayload()) % 16, 2u);
  LogCapture log;
  Carrier::Deliver(&ratchetOnly, g);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "Garlic: Failed to decrypt message"), 0u);
}

TEST(GarlicEndpoint, RatchetSessionRestartAndReplacement) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice({4}, &carrier), bob({4}, &carrier);
  auto bobAsSeen = std::make_shared<TestRemote>(bob, 4);
  auto a = std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(alice.GetRoutingSession(bobAsSeen, true));
  Carrier::Deliver(&bob, a->WrapSingleMessage(MakeDataMessage(10)));
  auto b = bob.FindRatchetSession(alice.GetEncryptionPublicKey(4));
  ASSERT_TRUE(b);
  Carrier::Deliver(&alice, b->WrapSingleMessage(MakeDataMessage(11)));
  ASSERT_EQ(alice.GetRoutingSession(bobAsSeen, true), a) << "established and kept";
  ASSERT_TRUE(a->GetDestination());
  EXPECT_EQ(*a->GetDestination(), bob.GetIdentHash());
  // A second incoming session for the same key within 120 s keeps the first.
  {
    TestDestination alice2(alice, &carrier);
    auto a2 = alice2.GetRoutingSession(bobAsSeen, true);
    clock.AdvanceMs(300);
    LogCapture log;
    Carrier::Deliver(&bob, a2->WrapSingleMessage(MakeDataMessage(12)));
    EXPECT_EQ(log.Count("already exists"), 1);
    EXPECT_EQ(bob.FindRatchetSession(alice.GetEncryptionPublicKey(4)), b);
  }
  // Quiet for 91 s and older than 120 s: the next request makes a new session.
  clock.AdvanceSeconds(121);
  LogCapture log;
  auto fresh = alice.GetRoutingSession(bobAsSeen, true);
  EXPECT_NE(fresh, a);
  EXPECT_EQ(std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(fresh)->GetState(),
            i2p::garlic::eSessionStateNew);
  EXPECT_EQ(log.Count("Garlic: Session restarted"), 1);
}

// The copies the console lists: the ElGamal sessions with their remote hashes; the ratchet
// sessions of the table, an incoming one at its receiver and an outgoing one once answered.
TEST(GarlicEndpoint, SessionCopiesHoldEverySession) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice({0, 4}, &carrier), bob({0}, &carrier), carol({4}, &carrier), dave({4}, &carrier);
  EXPECT_TRUE(alice.CopyElGamalSessions().empty());
  EXPECT_TRUE(alice.CopyECIESx25519Sessions().empty());
  auto elg = alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 0), true);
  const auto elgamal = alice.CopyElGamalSessions();
  ASSERT_EQ(elgamal.size(), 1u);
  EXPECT_EQ(elgamal[0].first, bob.GetIdentHash());
  EXPECT_EQ(elgamal[0].second, elg);
  std::set<std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession>> outgoing;
  for (TestDestination* remote : {&carol, &dave}) {
    auto a = std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(
        alice.GetRoutingSession(std::make_shared<TestRemote>(*remote, 4), true));
    ASSERT_TRUE(a);
    Carrier::Deliver(remote, a->WrapSingleMessage(MakeDataMessage(10)));
    const auto incoming = remote->CopyECIESx25519Sessions();
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0], remote->FindRatchetSession(alice.GetEncryptionPublicKey(4)));
    Carrier::Deliver(&alice, incoming[0]->WrapSingleMessage(MakeDataMessage(11)));  // the reply
    outgoing.insert(a);
  }
  const auto ratchets = alice.CopyECIESx25519Sessions();
  EXPECT_EQ(std::set<std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession>>(ratchets.begin(), ratchets.end()),
            outgoing);
}

TEST(GarlicEndpoint, LeaseSetUpdatedMarksSessions) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice({0, 4}, &carrier), bob({0}, &carrier), carol({4}, &carrier), dave({0}, &carrier);
  auto elg = alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 0), true);
  auto quiet = alice.GetRoutingSession(std::make_shared<TestRemote>(dave, 0), false);
  auto r = std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(
      alice.GetRoutingSession(std::make_shared<TestRemote>(carol, 4), true));
  Carrier::Deliver(&carol, r->WrapSingleMessage(MakeDataMessage(10)));
  auto c = carol.FindRatchetSession(alice.GetEncryptionPublicKey(4));
  ASSERT_TRUE(c);
  Carrier::Deliver(&alice, c->WrapSingleMessage(MakeDataMessage(11)));
  Carrier::Deliver(&bob, elg->WrapSingleMessage(MakeDataMessage(12)));
  carrier.DeliverAll();
  ASSERT_EQ(elg->GetLeaseSetUpdateState(), i2p::garlic::GarlicRoutingSession::eLeaseSetUpToDate);
  ASSERT_EQ(r->GetLeaseSetUpdateState(), i2p::garlic::GarlicRoutingSession::eLeaseSetUpToDate);
  alice.SetLeaseSetUpdated();
  EXPECT_EQ(elg->GetLeaseSetUpdateState(), i2p::garlic::GarlicRoutingSession::eLeaseSetUpdated);
  EXPECT_EQ(r->GetLeaseSetUpdateState(), i2p::garlic::GarlicRoutingSession::eLeaseSetUpdated);
  EXPECT_EQ(quiet->GetLeaseSetUpdateState(), i2p::garlic::GarlicRoutingSession::eLeaseSetDoNotSend);
  // The ratchet session attaches it with an ack request and is confirmed by Carol's Ack.
  carol.received.clear();
  Carrier::Deliver(&carol, r->WrapSingleMessage(MakeDataMessage(13)));
  EXPECT_EQ(r->GetLeaseSetUpdateState(), i2p::garlic::GarlicRoutingSession::eLeaseSetSubmitted);
  ASSERT_FALSE(carol.received.empty());
  EXPECT_EQ(carol.received[0].type, i2p::eI2NPDatabaseStore);
  LogCapture log;
  Carrier::Deliver(&alice, c->WrapSingleMessage(nullptr));
  EXPECT_EQ(r->GetLeaseSetUpdateState(), i2p::garlic::GarlicRoutingSession::eLeaseSetUpToDate);
  EXPECT_EQ(log.Count("Garlic: LeaseSet update confirmed"), 1);
}

TEST(GarlicEndpoint, ExpiredRatchetTagsAreCleanedUp) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice({4}, &carrier), bob({4}, &carrier);
  auto a = alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 4), true);
  a->WrapSingleMessage(MakeDataMessage(10));  // registers the 12 tags of the NS tag set
  EXPECT_EQ(alice.GetNumIncomingECIESx25519Tags(), 12u);
  uint8_t key[32] = {9};
  alice.AddECIESx25519Key(key, 42);
  EXPECT_EQ(alice.GetNumIncomingECIESx25519Tags(), 13u);
  alice.CleanupExpiredTags();
  EXPECT_EQ(alice.GetNumIncomingECIESx25519Tags(), 13u);
  clock.AdvanceSeconds(181);
  LogCapture log;
  alice.CleanupExpiredTags();
  EXPECT_EQ(alice.GetNumIncomingECIESx25519Tags(), 0u);
  EXPECT_EQ(log.Count("Garlic: 13 ECIESx25519 tags expired for "), 1);
}

TEST(GarlicEndpoint, CleanUpDetachesEverything) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice({0, 4}, &carrier), bob({0}, &carrier), carol({4}, &carrier);
  auto elg = alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 0), true);
  elg->WrapSingleMessage(MakeDataMessage(10));
  auto r = alice.GetRoutingSession(std::make_shared<TestRemote>(carol, 4), true);
  r->WrapSingleMessage(MakeDataMessage(10));
  ASSERT_GT(alice.GetNumDeliveryStatusSessions(), 0u);
  alice.CleanUp();
  EXPECT_EQ(elg->GetOwner(), nullptr);
  EXPECT_TRUE(elg->IsTerminated());
  EXPECT_EQ(alice.GetNumElGamalSessions(), 0u);
  EXPECT_EQ(alice.GetNumDeliveryStatusSessions(), 0u);
  EXPECT_EQ(alice.GetNumIncomingECIESx25519Tags(), 0u);
  // Detached, the ElGamal session still encrypts to Bob but hands Alice nothing to wait for:
  // no DeliveryStatus registered for it.
  EXPECT_TRUE(elg->WrapSingleMessage(MakeDataMessage(10)));
  EXPECT_EQ(alice.GetNumDeliveryStatusSessions(), 0u);
}

// The console and the tests read the tag counter from other threads while the owner's thread
// changes the tag map (a data race that ThreadSanitizer reports without the counter): the
// reader sees a count that only grows and ends at the number of tags added.
TEST(GarlicEndpoint, TagCounterReadFromAnotherThread) {
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice({4}, &carrier);
  constexpr uint64_t kTags = 2000;
  std::atomic<bool> done{false};
  std::atomic<bool> shrank{false};
  std::thread reader([&] {
    size_t last = 0;
    while (!done.load()) {
      const size_t n = alice.GetNumIncomingECIESx25519Tags();
      if (n < last) shrank = true;
      last = n;
    }
  });
  uint8_t key[32] = {7};
  for (uint64_t tag = 1; tag <= kTags; tag++) alice.AddECIESx25519Key(key, tag);
  done = true;
  reader.join();
  EXPECT_FALSE(shrank.load());
  EXPECT_EQ(alice.GetNumIncomingECIESx25519Tags(), kTags);
}
