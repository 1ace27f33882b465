// ECIES-X25519-AEAD-Ratchet sessions against an independent oracle (ratchet_oracle/, Python
// with python3-cryptography, written from the message formats and the public standards
// without our code): transcripts it made from fixed keys, kept as fixtures, that our side
// must open and continue; and live exchanges where the oracle opens what we sealed and seals
// what we must open, in both roles.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "crypto/CryptoTestUtil.h"
#include "crypto/Elligator.h"
#include "garlic/GarlicTestUtil.h"
#include "transport/Transports.h"
#include "util/LogCapture.h"

using namespace garlictest;
using i2p::garlic::ECIESX25519AEADRatchetSession;
namespace json = boost::json;

namespace {

const std::string kOracleDir = std::string(ZORV_SOURCE_DIR) + "/tests/libzorv/garlic/ratchet_oracle";

std::string Hex(const uint8_t* p, size_t len) { return zorv_test::ToHex(p, len); }
std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }
std::vector<uint8_t> Unhex(const json::value& v) { return zorv_test::FromHex(std::string(v.as_string())); }
std::string Str(const json::value& v) { return std::string(v.as_string()); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

json::object Fixture(const std::string& name) { return json::parse(ReadFile(kOracleDir + "/fixtures/" + name)).as_object(); }

// Runs one mode of the oracle (bounded in time); its answer, or an object with ok false.
json::object Oracle(const std::string& mode, const json::object& input) {
  static int counter = 0;
  const std::string base = testing::TempDir() + "/zorv-ratchet-oracle-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++);
  {
    std::ofstream in(base + ".in");
    in << json::serialize(input);
  }
  const std::string cmd = "timeout 120 /usr/bin/python3 " + kOracleDir + "/ratchet_oracle.py " + mode + " < " + base +
                          ".in > " + base + ".out 2> " + base + ".err";
  const int status = std::system(cmd.c_str());
  const std::string out = ReadFile(base + ".out"), err = ReadFile(base + ".err");
  std::remove((base + ".in").c_str());
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  json::object result;
  try {
    result = json::parse(out).as_object();
  } catch (const std::exception&) {
    result["ok"] = false;
    result["error"] = "no answer: " + out + err;
  }
  if (status != 0 && result["ok"].is_bool() && result["ok"].as_bool()) result["ok"] = false;
  return result;
}

bool Ok(const json::object& o) { return o.contains("ok") && o.at("ok").is_bool() && o.at("ok").as_bool(); }
std::string Error(const json::object& o) { return json::serialize(o.contains("error") ? o.at("error") : json::value()); }

// The garlic body: after the 4-byte length.
std::vector<uint8_t> Body(const std::shared_ptr<I2NPMessage>& garlic) {
  const uint32_t L = i2p::util::BufBE32(garlic->GetPayload());
  return std::vector<uint8_t>(garlic->GetPayload() + 4, garlic->GetPayload() + 4 + L);
}

// A Garlic message around a body given with its length.
std::shared_ptr<I2NPMessage> Garlic(const std::vector<uint8_t>& withLength) {
  return i2p::CreateI2NPMessage(i2p::eI2NPGarlic, withLength.data(), withLength.size());
}

std::vector<uint8_t> PublicOf(const std::vector<uint8_t>& priv) {
  i2p::crypto::X25519Keys pair(priv.data(), nullptr);
  return std::vector<uint8_t>(pair.GetPublicKey(), pair.GetPublicKey() + 32);
}

// The next ephemeral key of a session is this one. The pool hands out its oldest entry first,
// so pairs that earlier users of the process-wide pool left queued go first.
void NextEphemeralKey(const std::vector<uint8_t>& priv) {
  auto& pool = i2p::transport::transports.GetX25519KeysPairSupplier();
  pool.Drain();
  pool.Return(std::make_shared<i2p::crypto::X25519Keys>(priv.data(), nullptr));
}

// A pair another user of the pool gave back and left queued.
void LeaveSpareKeyInPool() {
  auto spare = std::make_shared<i2p::crypto::X25519Keys>();
  spare->GenerateKeys();
  i2p::transport::transports.ReuseX25519KeysPair(spare);
}

// The wall clock stands at the given second while it lives.
class FixedClock {
 public:
  explicit FixedClock(uint64_t seconds) {
    Now() = seconds * 1000000;
    i2p::util::SetWallClockSource(&Read);
  }
  ~FixedClock() { i2p::util::SetWallClockSource(nullptr); }

 private:
  static std::atomic<uint64_t>& Now() {
    static std::atomic<uint64_t> now{0};
    return now;
  }
  static uint64_t Read() { return Now().load(); }
};

bool Received(const TestDestination& dest, uint32_t msgID, const std::vector<uint8_t>& payload) {
  return std::any_of(dest.received.begin(), dest.received.end(), [&](const ReceivedMessage& r) {
    return r.type == i2p::eI2NPData && r.msgID == msgID && r.payload == payload;
  });
}

// The garlic clove of the decoded blocks that carries the message, by id and body.
bool HasClove(const json::value& blocks, const std::shared_ptr<I2NPMessage>& msg) {
  const std::string body = Hex(msg->GetPayload(), msg->GetPayloadLength());
  for (const auto& b : blocks.as_array()) {
    const auto& o = b.as_object();
    if (Str(o.at("type")) == "garlic" && o.at("i2np_type").to_number<int>() == i2p::eI2NPData &&
        o.at("msg_id").to_number<uint32_t>() == msg->GetMsgID() && Str(o.at("body")) == body)
      return true;
  }
  return false;
}

// A payload for the oracle to seal: DateTime (optional), one Data message as a local clove, padding.
json::array Payload(uint32_t msgID, const std::vector<uint8_t>& body, bool dateTime) {
  const auto now = int64_t(i2p::util::NowSeconds());
  json::array blocks;
  if (dateTime) blocks.push_back(json::object{{"type", "datetime"}, {"ts", now}});
  blocks.push_back(json::object{{"type", "garlic"},
                                {"delivery", "local"},
                                {"i2np_type", int(i2p::eI2NPData)},
                                {"msg_id", msgID},
                                {"expiration", now + 60},
                                {"body", Hex(body)}});
  blocks.push_back(json::object{{"type", "padding"}, {"size", 5}});
  return blocks;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  RAND_bytes(v.data(), int(n));
  return v;
}

// Bob's keys for a type: type 4 alone, or type 4 and the hybrid type.
std::vector<CryptoKeyType> KeyTypes(CryptoKeyType type) {
  if (type == 4) return {4};
  return {4, type};
}

// The ML-KEM ciphertext size of a hybrid type (FIPS 203: ML-KEM-512, -768, -1024).
size_t CiphertextLen(CryptoKeyType type) {
  switch (type) {
    case 5: return 768;
    case 6: return 1088;
    case 7: return 1568;
    default: return 0;
  }
}

// Bob is ours and has sent his reply to the oracle's Alice, whose state after her New Session
// is given: the oracle opens the reply (for a hybrid type it decapsulates the ciphertext of
// the ML-KEM section and mixes the secret in), then one Existing Session goes each way.
void BobRepliesToTheOraclesAlice(TestDestination& bob, const std::shared_ptr<ECIESX25519AEADRatchetSession>& b,
                                 CryptoKeyType type, const std::shared_ptr<I2NPMessage>& m2,
                                 const std::shared_ptr<I2NPMessage>& nsr, const json::value& aliceState) {
  const auto ours = Body(nsr);
  auto reply = Oracle("open-nsr", {{"state", aliceState}, {"nsr", Hex(ours)}});
  ASSERT_TRUE(Ok(reply)) << "the oracle cannot open our reply: " << Error(reply);
  EXPECT_TRUE(HasClove(reply.at("blocks"), m2)) << json::serialize(reply.at("blocks"));
  // tag, key, ML-KEM section (hybrid), MAC, payload section
  const size_t kemSection = type == 4 ? 0 : CiphertextLen(type) + 16;
  EXPECT_EQ(ours.size(), 8 + 32 + kemSection + 16 + Unhex(reply.at("payload")).size() + 16);

  const auto third = RandomBytes(21);
  auto es = Oracle("seal-es", {{"state", reply.at("state")}, {"index", 0}, {"payload", Payload(0x33333333, third, false)}});
  ASSERT_TRUE(Ok(es)) << Error(es);
  Carrier::Deliver(&bob, Garlic(Unhex(es.at("es_with_length"))));
  EXPECT_TRUE(Received(bob, 0x33333333, third)) << "the oracle's Existing Session did not open";
  EXPECT_EQ(b->GetState(), i2p::garlic::eSessionStateEstablished);

  auto m4 = MakeDataMessage(45);
  auto esOut = b->WrapSingleMessage(m4);
  ASSERT_TRUE(esOut);
  auto esOpened = Oracle("open-es", {{"state", reply.at("state")}, {"es", Hex(Body(esOut))}});
  ASSERT_TRUE(Ok(esOpened)) << "the oracle cannot open our Existing Session: " << Error(esOpened);
  EXPECT_EQ(esOpened.at("index").to_number<int>(), 0);
  EXPECT_TRUE(HasClove(esOpened.at("blocks"), m4)) << json::serialize(esOpened.at("blocks"));
}

class RatchetOracle : public ::testing::TestWithParam<CryptoKeyType> {};

}  // namespace

// The oracle's New Session from fixed keys opens on our side, as Bob, to the oracle's payload;
// our reply carries the tag the oracle's reply tag set expects. For type 4 the reply's key
// section and the tag sets are the oracle's to the byte: our Bob then opens the oracle's
// Existing Session and tags his own with the oracle's tag of index 0. For the hybrid types
// Bob's ML-KEM randomness is his own, so the oracle's Alice, from the fixture's keys, opens
// his reply and the two exchange one Existing Session each way.
TEST_P(RatchetOracle, FixtureNewSessionOpensAndTheReplyFollowsIt) {
  const CryptoKeyType type = GetParam();
  const auto out = Fixture("transcript-type" + std::to_string(type) + ".output.json");
  const auto& in = out.at("inputs").as_object();
  FixedClock clock(in.at("ns_payload").as_array()[0].as_object().at("ts").to_number<uint64_t>());
  Carrier carrier;
  TestDestination bob(KeyTypes(type), &carrier, {{type, Unhex(in.at("bob_static_priv"))}});

  Carrier::Deliver(&bob, Garlic(Unhex(out.at("ns_with_length"))));
  const auto& clove = in.at("ns_payload").as_array()[1].as_object();
  EXPECT_TRUE(Received(bob, clove.at("msg_id").to_number<uint32_t>(), Unhex(clove.at("body"))))
      << "the oracle's New Session did not open";
  const auto alicePub = PublicOf(Unhex(in.at("alice_static_priv")));
  auto b = bob.FindRatchetSession(alicePub.data());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetRemoteStaticKeyType(), type);

  // The reply, with Bob's fixed ephemeral key.
  NextEphemeralKey(Unhex(in.at("bob_eph_priv")));
  auto m2 = MakeDataMessage(64);
  auto nsr = b->WrapSingleMessage(m2);
  ASSERT_TRUE(nsr);
  const auto ours = Body(nsr);
  const auto theirs = Unhex(out.at("nsr"));
  ASSERT_GE(ours.size(), 56u);
  const auto& details = out.at("nsr_details").as_array()[0].as_object().at("bob_debug").as_object();
  EXPECT_EQ(Hex(ours.data(), 8), Str(details.at("nsr_tag"))) << "reply tag of index 0";
  std::vector<uint8_t> key(32);
  ASSERT_TRUE(i2p::crypto::GetElligator()->Decode(ours.data() + 8, key.data()));
  EXPECT_EQ(Hex(key), Str(details.at("bob_eph_pub")));
  if (type != 4) {
    auto alice = Oracle("seal-ns", in);
    ASSERT_TRUE(Ok(alice)) << Error(alice);
    ASSERT_EQ(Str(alice.at("ns")), Str(out.at("ns"))) << "the oracle's Alice is not the fixture's";
    BobRepliesToTheOraclesAlice(bob, b, type, m2, nsr, alice.at("state"));
    return;
  }
  EXPECT_EQ(Hex(ours.data() + 40, 16), Hex(theirs.data() + 40, 16)) << "the MAC that proves the key agreement";

  // The oracle's Existing Session from Alice, index 0 of her send tag set, opens on ours.
  Carrier::Deliver(&bob, Garlic(Unhex(out.at("es_ab_with_length"))));
  const auto& es = in.at("es_ab_payload").as_array()[0].as_object();
  EXPECT_TRUE(Received(bob, es.at("msg_id").to_number<uint32_t>(), Unhex(es.at("body"))))
      << "the oracle's Existing Session did not open";
  EXPECT_EQ(b->GetState(), i2p::garlic::eSessionStateEstablished);
  // Bob's first Existing Session goes out under index 0 of the tag set the oracle derived.
  auto m = MakeDataMessage(40);
  auto esOut = b->WrapSingleMessage(m);
  ASSERT_TRUE(esOut);
  const auto esBody = Body(esOut);
  const auto& ba = out.at("tagsets").as_object().at("ba").as_object().at("indexes").as_object().at("0").as_object();
  EXPECT_EQ(Hex(esBody.data(), 8), Str(ba.at("tag")));
  const auto esKey = Unhex(ba.at("key"));
  uint8_t nonce[12] = {};
  std::vector<uint8_t> plain(esBody.size() - 24);
  ASSERT_TRUE(i2p::crypto::AEADChaCha20Poly1305(esBody.data() + 8, plain.size(), esBody.data(), 8, esKey.data(), nonce,
                                                plain.data(), plain.size(), false))
      << "not sealed with the oracle's key of index 0";
}

// Our New Session, as Alice with fixed keys: for type 4 every byte after the ephemeral key's
// representative up to the payload (the static-key section) is the oracle's.
TEST(RatchetOracleFixture, OurNewSessionStaticSectionIsTheOracles) {
  const auto out = Fixture("transcript-type4.output.json");
  const auto& in = out.at("inputs").as_object();
  FixedClock clock(in.at("ns_payload").as_array()[0].as_object().at("ts").to_number<uint64_t>());
  Carrier carrier;
  TestDestination alice({4}, &carrier, {{4, Unhex(in.at("alice_static_priv"))}});
  TestDestination bob({4}, &carrier, {{4, Unhex(in.at("bob_static_priv"))}});
  auto a = std::dynamic_pointer_cast<ECIESX25519AEADRatchetSession>(
      alice.GetRoutingSession(std::make_shared<TestRemote>(bob, 4), true));
  ASSERT_TRUE(a);
  LeaveSpareKeyInPool();  // as an earlier test in the same process may
  NextEphemeralKey(Unhex(in.at("alice_eph_priv")));
  auto ns = a->WrapSingleMessage(MakeDataMessage(30));
  ASSERT_TRUE(ns);
  const auto ours = Body(ns), theirs = Unhex(out.at("ns"));
  ASSERT_GE(ours.size(), 96u);
  std::vector<uint8_t> key(32);
  ASSERT_TRUE(i2p::crypto::GetElligator()->Decode(ours.data(), key.data()));
  EXPECT_EQ(key, PublicOf(Unhex(in.at("alice_eph_priv"))));
  EXPECT_EQ(Hex(ours.data() + 32, 48), Hex(theirs.data() + 32, 48));
}

// Alice is ours: the oracle opens her New Session, answers it (for a hybrid type with its
// own ML-KEM encapsulation to her key), and the two exchange one Existing Session each way.
TEST_P(RatchetOracle, OursAsAliceAgainstTheOraclesBob) {
  const CryptoKeyType type = GetParam();
  ScopedClock clock;
  Carrier carrier;
  TestDestination alice(KeyTypes(type), &carrier), bob(KeyTypes(type), &carrier);
  auto a = std::dynamic_pointer_cast<ECIESX25519AEADRatchetSession>(
      alice.GetRoutingSession(std::make_shared<TestRemote>(bob, type), true));
  ASSERT_TRUE(a);
  auto m1 = MakeDataMessage(100);
  auto ns = a->WrapSingleMessage(m1);
  ASSERT_TRUE(ns);
  auto opened = Oracle("open-ns", {{"ns", Hex(Body(ns))},
                                   {"bob_static_priv", Hex(bob.GetKey(type).priv)},
                                   {"bob_type", int(type)}});
  ASSERT_TRUE(Ok(opened)) << Error(opened);
  EXPECT_EQ(opened.at("type").to_number<int>(), type);
  EXPECT_EQ(Str(opened.at("alice_static_pub")), Hex(alice.GetEncryptionPublicKey(type), 32));
  EXPECT_TRUE(HasClove(opened.at("blocks"), m1)) << json::serialize(opened.at("blocks"));

  const auto replyBody = RandomBytes(77);
  auto sealed = Oracle("seal-nsr", {{"state", opened.at("state")},
                                    {"bob_eph_priv", Hex(RandomBytes(32))},
                                    {"bob_elg_rand", 0},
                                    {"eph_search", true},
                                    {"mlkem_m", Hex(RandomBytes(32))},
                                    {"payload", Payload(0x01020304, replyBody, true)}});
  ASSERT_TRUE(Ok(sealed)) << Error(sealed);
  Carrier::Deliver(&alice, Garlic(Unhex(sealed.at("nsr_with_length"))));
  EXPECT_TRUE(Received(alice, 0x01020304, replyBody)) << "the oracle's reply did not open";
  ASSERT_EQ(a->GetState(), i2p::garlic::eSessionStateEstablished);

  auto m3 = MakeDataMessage(50);
  auto es = a->WrapSingleMessage(m3);
  ASSERT_TRUE(es);
  auto esOpened = Oracle("open-es", {{"state", sealed.at("state")}, {"es", Hex(Body(es))}});
  ASSERT_TRUE(Ok(esOpened)) << "the oracle cannot open our Existing Session: " << Error(esOpened);
  EXPECT_EQ(esOpened.at("index").to_number<int>(), 0);
  EXPECT_TRUE(HasClove(esOpened.at("blocks"), m3)) << json::serialize(esOpened.at("blocks"));

  const auto back = RandomBytes(33);
  auto esSealed = Oracle("seal-es", {{"state", sealed.at("state")}, {"index", 0}, {"payload", Payload(0x0a0b0c0d, back, false)}});
  ASSERT_TRUE(Ok(esSealed)) << Error(esSealed);
  Carrier::Deliver(&alice, Garlic(Unhex(esSealed.at("es_with_length"))));
  EXPECT_TRUE(Received(alice, 0x0a0b0c0d, back)) << "the oracle's Existing Session did not open";
}

// Bob is ours: he opens the oracle's New Session (for a hybrid type with the oracle's ML-KEM
// key in it), the oracle opens his reply, and one Existing Session goes each way.
TEST_P(RatchetOracle, OursAsBobAgainstTheOraclesAlice) {
  const CryptoKeyType type = GetParam();
  ScopedClock clock;
  Carrier carrier;
  TestDestination bob(KeyTypes(type), &carrier);
  const auto alicePriv = RandomBytes(32);
  const auto first = RandomBytes(90);
  auto ns = Oracle("seal-ns", {{"type", int(type)},
                               {"alice_static_priv", Hex(alicePriv)},
                               {"bob_static_pub", Hex(bob.GetEncryptionPublicKey(type), 32)},
                               {"alice_eph_priv", Hex(RandomBytes(32))},
                               {"alice_elg_rand", 0},
                               {"eph_search", true},
                               {"mlkem_d", Hex(RandomBytes(32))},
                               {"mlkem_z", Hex(RandomBytes(32))},
                               {"payload", Payload(0x11111111, first, true)}});
  ASSERT_TRUE(Ok(ns)) << Error(ns);
  Carrier::Deliver(&bob, Garlic(Unhex(ns.at("ns_with_length"))));
  EXPECT_TRUE(Received(bob, 0x11111111, first)) << "the oracle's New Session did not open";
  const auto alicePub = PublicOf(alicePriv);
  auto b = bob.FindRatchetSession(alicePub.data());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetRemoteStaticKeyType(), type);

  auto m2 = MakeDataMessage(70);
  auto nsr = b->WrapSingleMessage(m2);
  ASSERT_TRUE(nsr);
  BobRepliesToTheOraclesAlice(bob, b, type, m2, nsr, ns.at("state"));
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, RatchetOracle, ::testing::Values(4, 5, 6, 7),
                         [](const ::testing::TestParamInfo<CryptoKeyType>& info) {
                           return "Type" + std::to_string(info.param);
                         });
