// What a destination refuses of the signed and hash-only datagram forms: datagram2 with
// offline signatures and options, datagram3 with options, datagram3 over ElGamal/AES, and
// datagrams over a ratchet session whose static key is not the claimed sender's.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "destination/DestinationPair.h"

using namespace desttest;
using Bytes = std::vector<uint8_t>;
namespace dg = i2p::datagram;

namespace {

Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes IdentityBytes(const i2p::data::IdentityEx& id) {
  Bytes b(id.GetFullLen());
  id.ToBuffer(b.data(), b.size());
  return b;
}

Bytes MappingBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  i2p::util::Mapping m;
  for (const auto& [k, v] : entries) m.Insert(k, v);
  Bytes b(512);
  b.resize(m.WriteTo(b.data(), b.size()));
  return b;
}

// Options whose declared size runs past the end of the datagram.
Bytes OverlongMapping() { return Bytes{0x7f, 0xff, 3, 'a', 'b', 'c', '=', 1, 'x', ';'}; }

// A transient signing key and the offline block that the identity signs for it.
struct OfflineKey {
  uint8_t priv[64] = {}, pub[32] = {};
  std::unique_ptr<i2p::crypto::Signer> signer;
  Bytes block;  // expiry, type, transient key, identity's signature
  OfflineKey(const i2p::data::PrivateKeys& identity, int64_t expiresIn) {
    const auto type = i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519;
    i2p::data::PrivateKeys::GenerateSigningKeyPair(type, priv, pub);
    signer = i2p::data::PrivateKeys::CreateSigner(type, priv);
    block.resize(6);
    i2p::util::PutBE32(block.data(), uint32_t(int64_t(i2p::util::NowSeconds()) + expiresIn));
    i2p::util::PutBE16(block.data() + 4, type);
    block.insert(block.end(), pub, pub + 32);
    Bytes sig(identity.GetSignatureLen());
    identity.Sign(block.data(), block.size(), sig.data());
    block = Append(block, sig);
  }
};

// Hands a member straight to b's datagram destination, as if it had come without a ratchet
// session; true when b's receiver got it.
bool Feed(DatagramPair& p, const Bytes& body, uint8_t protocol) {
  const size_t before = p.atB.size();
  auto msg = p.db->CreateDataMessage({{body.data(), body.size()}}, 0, 0, protocol, false);
  EXPECT_TRUE(msg);
  if (!msg) return false;
  p.db->HandleDataMessagePayload(0, 0, msg->GetPayload() + 4, i2p::util::BufBE32(msg->GetPayload()), protocol,
                                 nullptr);
  return p.atB.size() > before;
}

// Sends a hand-made datagram through the sender's session and tunnels to b, once b's reply to
// the sender's first datagram has moved the sender to Existing Session messages.
void SendOver(DatagramPair& p, dg::DatagramDestination& from, const Bytes& body, uint8_t protocol) {
  ASSERT_TRUE(p.net.RunUntil([&] {
    auto s = DatagramPair::RatchetTo(from, p.b->GetIdentHash());
    return s && s->GetState() == i2p::garlic::eSessionStateEstablished;
  }));
  auto session = from.GetSession(p.b->GetIdentHash());
  auto msg = from.CreateDataMessage({{body.data(), body.size()}}, 0, 0, protocol, false);
  ASSERT_TRUE(msg);
  session->SendMsg(msg);
  session->FlushSendQueue(true);
}

}  // namespace

TEST(DatagramForms, Datagram2OfflineSignatureAndOptions) {
  DatagramPair p(2, false);
  const auto& keys = p.a->GetPrivateKeys();
  const Bytes ident = IdentityBytes(*p.a->GetIdentity());
  const Bytes recipient(p.b->GetIdentHash().data(), p.b->GetIdentHash().data() + 32);
  const Bytes payload(100, 0x3c);
  const OfflineKey offline(keys, 3600), expired(keys, -10);
  struct Case {
    const char* name;
    bool offline = false;        // flag 0x20 and the offline block
    const OfflineKey* key = nullptr;
    bool breakOfflineSig = false;  // one bit of the identity's signature of the block flipped
    bool signWithIdentity = false; // the datagram signed by the identity, not the transient key
    bool otherRecipient = false;   // signed for another destination
    Bytes options;                 // flag 0x10 when not empty
    const char* refusal = nullptr; // null: delivered
  } cases[] = {
      {"plain", false, nullptr, false, false, false, {}, nullptr},
      {"options", false, nullptr, false, false, false, MappingBytes({{"a", "1"}, {"bb", "22"}}), nullptr},
      {"offline", true, &offline, false, false, false, {}, nullptr},
      {"offline and options", true, &offline, false, false, false, MappingBytes({{"k", "v"}}), nullptr},
      {"bad offline signature", true, &offline, true, false, false, {}, "Datagram: datagram2 offline signature failed"},
      {"expired offline key", true, &expired, false, false, false, {}, "Datagram: datagram2 offline signature failed"},
      {"signed by the identity", true, &offline, false, true, false, {}, "datagram2 signature verification failed"},
      {"offline, for another recipient", true, &offline, false, false, true, {}, "datagram2 signature verification failed"},
      {"unreadable options", false, nullptr, false, false, false, OverlongMapping(), "Datagram: datagram2 can't read options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t flags = dg::DATAGRAM2_FLAG_VERSION;
    if (!c.options.empty()) flags |= dg::DATAGRAM_FLAG_OPTIONS;
    if (c.offline) flags |= dg::DATAGRAM_FLAG_OFFLINE_SIGNATURE;
    Bytes signedPart{uint8_t(flags >> 8), uint8_t(flags)};
    signedPart = Append(signedPart, c.options);
    if (c.offline) {
      Bytes block = c.key->block;
      if (c.breakOfflineSig) block.back() ^= 1;
      signedPart = Append(signedPart, block);
    }
    signedPart = Append(signedPart, payload);
    Bytes toSign = Append(c.otherRecipient ? Bytes(32, 9) : recipient, signedPart);
    Bytes sig;
    if (c.offline && !c.signWithIdentity) {
      sig.resize(64);  // Ed25519
      c.key->signer->Sign(toSign.data(), toSign.size(), sig.data());
    } else {
      sig.resize(keys.GetSignatureLen());
      keys.Sign(toSign.data(), toSign.size(), sig.data());
    }
    LogCapture log;
    const bool delivered = Feed(p, Append(Append(ident, signedPart), sig), dg::PROTOCOL_TYPE_DATAGRAM2);
    if (c.refusal) {
      EXPECT_FALSE(delivered);
      EXPECT_NE(log.Text().find(c.refusal), std::string::npos) << log.Text();
    } else {
      ASSERT_TRUE(delivered) << log.Text();
      EXPECT_EQ(p.atB.back().payload, payload);
      EXPECT_EQ(p.atB.back().from, p.a->GetIdentHash());
      EXPECT_EQ(p.atB.back().hadOptions, !c.options.empty());
    }
  }
}

TEST(DatagramForms, Datagram3OptionsOverARatchetSession) {
  DatagramPair p(3, false);
  // a first datagram3 brings b the session and a's lease set
  const uint8_t hello[] = {1, 2, 3};
  p.da->SendDatagramTo(hello, sizeof(hello), p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return p.atB.size() == 1; }));
  const Bytes hash(p.a->GetIdentHash().data(), p.a->GetIdentHash().data() + 32);
  const Bytes payload(50, 0x77);
  struct Case {
    const char* name;
    Bytes options;  // flag 0x10 when not empty
    const char* refusal;
  } cases[] = {
      {"no options", {}, nullptr},
      {"options", MappingBytes({{"x", "y"}}), nullptr},
      {"empty options", Bytes{0, 0}, nullptr},
      {"unreadable options", OverlongMapping(), "Datagram: datagram3 can't read options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t flags = dg::DATAGRAM3_FLAG_VERSION | (c.options.empty() ? 0 : dg::DATAGRAM_FLAG_OPTIONS);
    const Bytes body = Append(Append(Append(hash, {uint8_t(flags >> 8), uint8_t(flags)}), c.options), payload);
    const size_t before = p.atB.size();
    LogCapture log;
    SendOver(p, *p.da, body, dg::PROTOCOL_TYPE_DATAGRAM3);
    if (c.refusal) {
      EXPECT_TRUE(RunUntilLogged(p.net, log, c.refusal));
      p.net.RunFor(std::chrono::milliseconds(20));
      EXPECT_EQ(p.atB.size(), before);
    } else {
      ASSERT_TRUE(p.net.RunUntil([&] { return p.atB.size() == before + 1; })) << log.Text();
      EXPECT_EQ(p.atB.back().payload, payload);
      EXPECT_EQ(p.atB.back().from, p.a->GetIdentHash());
      EXPECT_EQ(p.atB.back().hadOptions, !c.options.empty());
    }
  }
}

// A third destination with a ratchet session of its own claims to be a: b knows a's lease set,
// whose static key is not the one of the session the datagram came through.
TEST(DatagramForms, ClaimedSenderMustOwnTheRatchetSession) {
  DatagramPair p(3, false);
  const uint8_t hello[] = {1};
  p.da->SendDatagramTo(hello, 1, p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return p.atB.size() == 1; }));
  ASSERT_TRUE(p.b->FindLeaseSet(p.a->GetIdentHash()));
  auto c = MakeDestination(p.net, NewDestinationKeys(), false);
  c->Start();
  p.net.AttachTunnels(c);
  ASSERT_TRUE(p.net.RunUntil([&] { return c->IsReady(); }));
  auto dc = c->CreateDatagramDestination(false, 3);
  // c's own datagram3 gets through: the path is sound. c is a second sender, whose New
  // Session message b takes only 200 ms after a's.
  p.clock.AdvanceMs(300);
  dc->SendDatagramTo(hello, 1, p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return p.atB.size() == 2; }));
  EXPECT_EQ(p.atB.back().from, c->GetIdentHash());

  const Bytes ident = IdentityBytes(*p.a->GetIdentity());
  const Bytes hash(p.a->GetIdentHash().data(), p.a->GetIdentHash().data() + 32);
  const Bytes payload(20, 0x42);
  Bytes sig(p.a->GetPrivateKeys().GetSignatureLen(), 0);
  const Bytes v2flags{0, 2}, v3flags{0, 3};
  struct Case {
    const char* name;
    uint8_t protocol;
    Bytes body;
    const char* refusal;
  } cases[] = {
      {"repliable", dg::PROTOCOL_TYPE_DATAGRAM, Append(Append(ident, sig), payload),
       "Remote LeaseSet static key mismatch for datagram from"},
      {"datagram2", dg::PROTOCOL_TYPE_DATAGRAM2, Append(Append(Append(ident, v2flags), payload), sig),
       "Remote LeaseSet static key mismatch for datagram2 from"},
      {"datagram3", dg::PROTOCOL_TYPE_DATAGRAM3, Append(Append(hash, v3flags), payload),
       "Remote LeaseSet static key mismatch for datagram3 from"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    SendOver(p, *dc, k.body, k.protocol);
    EXPECT_TRUE(RunUntilLogged(p.net, log, k.refusal));
    p.net.RunFor(std::chrono::milliseconds(20));
    EXPECT_EQ(p.atB.size(), 2u);
  }
  p.net.Stop(c);
}

TEST(DatagramForms, Datagram3RefusedOverElGamalAES) {
  DatagramPair p(1, false);
  i2p::util::Mapping params;
  params.Insert("i2cp.leaseSetEncType", "0");
  auto e = MakeDestination(p.net, NewDestinationKeys(), false, &params);
  e->Start();
  p.net.AttachTunnels(e);
  ASSERT_TRUE(p.net.RunUntil([&] { return e->IsReady(); }));
  ASSERT_EQ(e->GetEncryptionKeyTypes(), (std::vector<uint16_t>{0}));
  auto de = e->CreateDatagramDestination(false, 3);
  LogCapture log;
  const uint8_t x[] = {9, 9, 9};
  de->SendDatagramTo(x, sizeof(x), p.b->GetIdentHash());
  EXPECT_TRUE(RunUntilLogged(p.net, log, "Datagram: datagram3 received from non-ratchets session"));
  // the same path carries e's raw datagram: only the form is refused
  de->SendRawDatagramTo(x, sizeof(x), p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return !p.rawAtB.empty(); }));
  EXPECT_TRUE(p.atB.empty());
  auto session = de->FindSession(p.b->GetIdentHash());
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->IsRatchets());
  p.net.Stop(e);
}
