// The peer-test and relay blocks, their signatures and the out-of-session PeerTest and
// HolePunch messages against the independent Python oracle's committed fixture: our writers
// give the oracle's bytes with the same Ed25519 keys, and our reader opens its sealed messages.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/Signature.h"
#include "transport/SSU2PeerTest.h"
#include "transport/SSU2OracleFixture.h"
#include "transport/SSU2TestUtil.h"
#include "util/BigEndian.h"

using namespace i2p::transport;
using namespace ssu2_test;

namespace {

// A fixture value that is not 32 bytes long is not copied, so the memcpy cannot read past its end.
i2p::data::IdentHash Hash(const boost::json::object& party) {
  i2p::data::IdentHash h;
  const auto b = Hex(party, "ident_hash");
  if (b.size() == 32) std::memcpy(h.data(), b.data(), 32);
  return h;
}
// A missing address or port gives a default endpoint instead of failing here, so the mistake shows
// up later as a byte mismatch. A malformed address string makes make_address throw.
boost::asio::ip::udp::endpoint Ep(const boost::json::object& o) {
  auto it = o.find("ip");
  auto p = o.find("port");
  if (it == o.end() || p == o.end()) return {};
  return {boost::asio::ip::make_address(std::string(it->value().as_string())), uint16_t(p->value().as_int64())};
}

// One participant as the fixture describes it: the identity hash that goes into blocks and signed
// data, the signing key, and the intro key under which out-of-session messages to this party are
// sealed.
struct Party {
  i2p::data::IdentHash hash;
  std::shared_ptr<i2p::crypto::EDDSA25519Signer> signer;
  std::vector<uint8_t> introKey;
  SSU2Signer Sign() const {
    // The lambda holds its own shared_ptr to the signer, so the callback stays usable even if the
    // Party it came from is gone.
    return [s = signer](const uint8_t* d, size_t n, uint8_t* sig) { s->Sign(d, n, sig); };
  }
};
Party MakeParty(const boost::json::object& o) {
  Party p;
  p.hash = Hash(o);
  const auto seed = Hex(o, "sign_seed");
  // Ed25519 signatures are deterministic, so a signer built from the fixture's seed must reproduce
  // the oracle's signatures byte for byte.
  p.signer = std::make_shared<i2p::crypto::EDDSA25519Signer>(seed.data());
  p.introKey = Hex(o, "intro_key");
  return p;
}

// Loads the oracle's inputs and outputs afresh for each test and turns the inputs into parties and
// endpoints, so the tests only build messages and compare them with the output file.
class SSU2ExchangesOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    in = LoadJson("exchanges.input.json");
    out = LoadJson("exchanges.output.json");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to compare
    // against an absent fixture.
    ASSERT_FALSE(in.empty());
    ASSERT_FALSE(out.empty());
    alice = MakeParty(Obj(in, "alice"));
    bob = MakeParty(Obj(in, "bob"));
    charlie = MakeParty(Obj(in, "charlie"));
    aliceEp = Ep(Obj(in, "alice_endpoint"));
    charlieEp = Ep(Obj(in, "charlie_endpoint"));
  }
  std::vector<uint8_t> PeerTestBlock(const char* name) { return Hex(Obj(Obj(out, "peer_test"), "blocks"), name); }
  std::vector<uint8_t> RelayBlock(const char* name) { return Hex(Obj(Obj(out, "relay"), "blocks"), name); }
  std::vector<uint8_t> Frame(uint8_t msg, uint8_t code, const uint8_t* hash, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b(400);
    // The writer's return value becomes the vector's size, so a refused block comes back empty and
    // cannot equal a non-empty expected block.
    b.resize(SSU2FramePeerTestBlock(b.data(), b.size(), msg, code, hash, data.data(), data.size()));
    return b;
  }
  boost::json::object in, out;
  Party alice, bob, charlie;
  boost::asio::ip::udp::endpoint aliceEp, charlieEp;
};

TEST_F(SSU2ExchangesOracle, PeerTestMessagesOneToSevenAreTheOracleBytes) {
  const auto& pt = Obj(in, "peer_test");
  const uint32_t nonce = Num(pt, "nonce"), ts = Num(pt, "timestamp");
  const auto data1 = SSU2MakePeerTestData(nonce, ts, aliceEp, bob.hash, alice.Sign(), 64);
  EXPECT_EQ(ToHex(data1), Str(Obj(out, "peer_test"), "data_1"));
  // Byte 9 of the data is the endpoint's length, so the signed part is 10 fixed bytes plus the
  // endpoint, and the signature follows it. For IPv4 the length is 6: 16 signed bytes, then the
  // signature from offset 16. Alice passes no second hash because she does not sign her own.
  const auto signed1 = SSU2PeerTestSignedData(bob.hash, nullptr, data1.data(), 10 + data1[9]);
  EXPECT_EQ(ToHex(signed1), Str(Obj(out, "peer_test"), "alice_signed_data"));
  // Charlie builds his data from message 2's copy of Alice's.
  const auto data3 = SSU2MakeCharliePeerTestData(data1.data(), data1.size(), bob.hash, alice.hash, charlie.Sign(), 64);
  EXPECT_EQ(ToHex(data3), Str(Obj(out, "peer_test"), "data_3"));
  // Code 2 is Bob's own answer when he has no Charlie to name. The hash field is still present in
  // message 4, filled with zeros, and the data is Alice's, since Charlie never made any.
  const uint8_t zeros[32] = {};
  struct Case {
    const char* name;
    uint8_t msg, code;
    // Null leaves the hash field out of the block; in this table only messages 2 and 4 carry one.
    const uint8_t* hash;
    const std::vector<uint8_t>* data;
  } cases[] = {
      {"1", 1, 0, nullptr, &data1},          {"2", 2, 0, alice.hash.data(), &data1},
      {"3", 3, 0, nullptr, &data3},          {"4", 4, 0, charlie.hash.data(), &data3},
      {"4_code_2", 4, 2, zeros, &data1},     {"5", 5, 0, nullptr, &data3},
      {"6", 6, 0, nullptr, &data3},          {"7", 7, 0, nullptr, &data3},
      {"3_code_64", 3, 64, nullptr, &data3}, {"4_code_65", 4, 65, charlie.hash.data(), &data3},
      {"3_code_67", 3, 67, nullptr, &data3}, {"4_code_68", 4, 68, charlie.hash.data(), &data3},
      {"4_code_70", 4, 70, charlie.hash.data(), &data3},
  };
  for (const auto& c : cases) {
    const auto expected = PeerTestBlock(c.name);
    // Without this check a name missing from the fixture and a refused block would both be empty
    // and compare as equal.
    ASSERT_FALSE(expected.empty()) << c.name;
    EXPECT_EQ(ToHex(Frame(c.msg, c.code, c.hash, *c.data)), ToHex(expected)) << "message " << c.name;
  }
  // The oracle's signatures verify with our verifier, and a changed byte fails.
  i2p::crypto::EDDSA25519Verifier v;
  // The key comes from the oracle's output and not from our signer, so a wrong key derivation on
  // our side could not hide itself here.
  const auto pub = Hex(Obj(out, "public"), "charlie");
  v.SetPublicKey(pub.data());
  // Charlie signs Alice's hash along with Bob's, which ties his answer to this Alice.
  const auto charlieSigned = SSU2PeerTestSignedData(bob.hash, &alice.hash, data3.data(), 10 + data3[9]);
  EXPECT_EQ(ToHex(charlieSigned), Str(Obj(out, "peer_test"), "charlie_signed_data"));
  EXPECT_TRUE(v.Verify(charlieSigned.data(), charlieSigned.size(), data3.data() + 10 + data3[9]));
  auto wrong = charlieSigned;
  wrong[40] ^= 1;
  EXPECT_FALSE(v.Verify(wrong.data(), wrong.size(), data3.data() + 10 + data3[9]));
  // A block too small for its room is not written.
  const size_t need = 3 + 3 + 32 + data1.size();
  std::vector<uint8_t> room(need);
  EXPECT_EQ(SSU2FramePeerTestBlock(room.data(), need - 1, 2, 0, alice.hash.data(), data1.data(), data1.size()), 0u);
  EXPECT_EQ(SSU2FramePeerTestBlock(room.data(), need, 2, 0, alice.hash.data(), data1.data(), data1.size()), need);
}

TEST_F(SSU2ExchangesOracle, RelayBlocksAreTheOracleBytes) {
  const auto& rl = Obj(in, "relay");
  const uint32_t nonce = Num(rl, "nonce"), tag = Num(rl, "relay_tag");
  // One buffer serves all the blocks of this test, so each result is compared before the next
  // write overwrites it.
  uint8_t buf[400];
  size_t n = SSU2WriteRelayRequestBlock(buf, sizeof(buf), nonce, tag, Num(rl, "timestamp"), uint8_t(Num(rl, "version")),
                                        aliceEp, bob.hash, charlie.hash, alice.Sign(), 64);
  const auto request = RelayBlock("relay_request");
  // This has to be fatal, because the steps below take offsets into the request and feed parts of
  // it to the other writers.
  ASSERT_EQ(ToHex(std::vector<uint8_t>(buf, buf + n)), ToHex(request));
  // The room is one byte short of the exact block. The changed timestamp and version do not affect
  // the outcome, as both are fixed-width fields.
  EXPECT_EQ(SSU2WriteRelayRequestBlock(buf, request.size() - 1, nonce, tag, 0, 2, aliceEp, bob.hash, charlie.hash,
                                       alice.Sign(), 64),
            0u);
  // Bob's RelayIntro takes the request data from its nonce on.
  n = SSU2WriteRelayIntroBlock(buf, sizeof(buf), alice.hash, request.data() + 4, request.size() - 4);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(buf, buf + n)), ToHex(RelayBlock("relay_intro")));
  EXPECT_EQ(SSU2WriteRelayIntroBlock(buf, request.size() - 4 + 34, alice.hash, request.data() + 4, request.size() - 4),
            0u);
  // one byte short of the block: refused, and nothing written past the room
  std::vector<uint8_t> oneShort(request.size() - 4 + 36, 0xee);
  EXPECT_EQ(SSU2WriteRelayIntroBlock(oneShort.data(), oneShort.size() - 1, alice.hash, request.data() + 4,
                                     request.size() - 4),
            0u);
  EXPECT_EQ(oneShort.back(), 0xee);
  EXPECT_EQ(SSU2WriteRelayIntroBlock(oneShort.data(), oneShort.size(), alice.hash, request.data() + 4,
                                     request.size() - 4),
            oneShort.size());
  // Charlie's acceptance with his endpoint and the token; the error codes without either,
  // code 5 signed by Bob himself.
  uint64_t token;
  const auto tokenBytes = Hex(rl, "token");
  // The token is copied in memory order, with no byte swap, so that the writer can put the same
  // eight bytes back on the wire.
  std::memcpy(&token, tokenBytes.data(), 8);
  const uint32_t rts = Num(rl, "response_timestamp");
  n = SSU2WriteRelayResponseBlock(buf, sizeof(buf), 0, nonce, rts, &charlieEp, bob.hash, charlie.Sign(), 64, token);
  const auto accepted = RelayBlock("relay_response_0");
  EXPECT_EQ(ToHex(std::vector<uint8_t>(buf, buf + n)), ToHex(accepted));
  // One byte too few for the token refuses the whole block; an acceptance is not sent with its
  // token cut off.
  EXPECT_EQ(SSU2WriteRelayResponseBlock(buf, accepted.size() - 1, 0, nonce, rts, &charlieEp, bob.hash, charlie.Sign(),
                                        64, token),
            0u)
      << "no room for the token";
  const struct {
    uint8_t code;
    const Party* signer;
  } errors[] = {{5, &bob}, {65, &charlie}, {67, &charlie}, {70, &charlie}};
  for (const auto& e : errors) {
    // A null endpoint goes with every error code. The signer still matters, because the signature
    // must match the party that refused.
    n = SSU2WriteRelayResponseBlock(buf, sizeof(buf), e.code, nonce, rts, nullptr, bob.hash, e.signer->Sign(), 64, 0);
    const std::string name = "relay_response_" + std::to_string(e.code);
    EXPECT_EQ(ToHex(std::vector<uint8_t>(buf, buf + n)), ToHex(RelayBlock(name.c_str()))) << name;
  }
  // The request's signature verifies over our signed data with Alice's key.
  const auto signedData = SSU2RelayRequestSignedData(bob.hash, charlie.hash, request.data() + 4, 14 + request[17]);
  EXPECT_EQ(ToHex(signedData), Str(Obj(out, "relay"), "request_signed_data"));
  i2p::crypto::EDDSA25519Verifier v;
  const auto pub = Hex(Obj(out, "public"), "alice");
  v.SetPublicKey(pub.data());
  EXPECT_TRUE(v.Verify(signedData.data(), signedData.size(), request.data() + 3 + 15 + request[17]));
}

TEST_F(SSU2ExchangesOracle, OutOfSessionMessagesSealAndOpenAsTheOracle) {
  struct Case {
    const char* name;
    uint8_t type;
    // Points into the fixture's parties, which outlive the table. Messages to Alice use her intro
    // key and message 6 uses Charlie's.
    const std::vector<uint8_t>* receiverKey;
  };
  const Case cases[] = {{"5", eSSU2PeerTest, &alice.introKey},
                        {"6", eSSU2PeerTest, &charlie.introKey},
                        {"7", eSSU2PeerTest, &alice.introKey},
                        {"hole_punch", eSSU2HolePunch, &alice.introKey}};
  for (const auto& c : cases) {
    const auto& o = std::string(c.name) == "hole_punch" ? Obj(out, "hole_punch") : Obj(Obj(out, "out_of_session"), c.name);
    const auto header = Hex(o, "plain_header");
    const auto payload = Hex(o, "payload");
    const auto wire = Hex(o, "hex");
    // The reads below go up to offset 31, so a shorter header must stop the test here.
    ASSERT_EQ(header.size(), 32u) << c.name;
    SSU2LongHeader h;
    // The IDs and the token are taken in memory order, while the packet number is converted from
    // big-endian. Confusing the two would still compile and only show as a mismatch in the sealed
    // bytes.
    h.destConnID = SSU2ReadConnID(header.data());
    h.packetNum = i2p::util::BufBE32(header.data() + 8);
    h.type = header[12];
    h.version = header[13];
    h.networkId = header[14];
    h.sourceConnID = SSU2ReadConnID(header.data() + 16);
    std::memcpy(&h.token, header.data() + 24, 8);
    EXPECT_EQ(h.type, c.type);
    // Sealing adds nothing random of its own, so the same header, payload and key must give the
    // oracle's exact message.
    EXPECT_EQ(ToHex(SSU2SealOutOfSessionMessage(h, payload.data(), payload.size(), c.receiverKey->data())), ToHex(wire))
        << c.name;
    // Opening takes a writable buffer, so each attempt gets a fresh copy of the message and does
    // not depend on what the previous one left in it.
    auto copy = wire;
    SSU2LongHeader got;
    std::vector<uint8_t> plain;
    ASSERT_EQ(SSU2OpenOutOfSessionMessage(copy.data(), copy.size(), c.receiverKey->data(), c.type, got, plain),
              SSU2OpenResult::Ok)
        << c.name;
    EXPECT_EQ(ToHex(plain), ToHex(payload));
    EXPECT_EQ(got.sourceConnID, h.sourceConnID);
    EXPECT_EQ(got.destConnID, h.destConnID);
    // Opened as the other type, under another key, or with a flipped byte, it is refused.
    copy = wire;
    const uint8_t other = c.type == eSSU2PeerTest ? eSSU2HolePunch : eSSU2PeerTest;
    // The key is right here and only the expected type differs, so this result shows that the type
    // is compared apart from authentication.
    EXPECT_EQ(SSU2OpenOutOfSessionMessage(copy.data(), copy.size(), c.receiverKey->data(), other, got, plain),
              SSU2OpenResult::WrongType);
    copy = wire;
    // Byte 40 lies past the 32-byte header, so the type still unmasks correctly and the refusal
    // has to come from the authentication tag.
    copy[40] ^= 1;
    EXPECT_EQ(SSU2OpenOutOfSessionMessage(copy.data(), copy.size(), c.receiverKey->data(), c.type, got, plain),
              SSU2OpenResult::AeadFailed);
    // 47 bytes whose header unmasks to the right type are too short for a tag.
    std::vector<uint8_t> shortOne(header);
    // A 32-byte header and a 16-byte tag need at least 48 bytes, so 47 is the longest length that
    // must be refused.
    shortOne.resize(47, 0x33);
    // The header is masked properly, with the receiver's intro key for both halves, so that the
    // message cannot be turned away for its type before its length is judged.
    SSU2MaskHeader(shortOne.data(), shortOne.size(), c.receiverKey->data(), c.receiverKey->data());
    EXPECT_EQ(SSU2OpenOutOfSessionMessage(shortOne.data(), shortOne.size(), c.receiverKey->data(), c.type, got, plain),
              SSU2OpenResult::TooShort);
  }
  // The nonce ids: X for the receiver of messages 5 and 7, the complement for Charlie's.
  const uint32_t nonce = Num(Obj(in, "peer_test"), "nonce");
  uint8_t x[8];
  // The ID is the nonce written twice: 0x11223344 would give the bytes 11 22 33 44 11 22 33 44.
  // The source ID inverts every bit, which holds in either byte order.
  i2p::util::PutBE32(x, nonce);
  i2p::util::PutBE32(x + 4, nonce);
  const auto h5 = Hex(Obj(Obj(out, "out_of_session"), "5"), "plain_header");
  EXPECT_EQ(SSU2ReadConnID(h5.data()), SSU2ReadConnID(x));
  EXPECT_EQ(SSU2ReadConnID(h5.data() + 16), ~SSU2ReadConnID(x));
}

TEST(SSU2ResultCodes, CharlieTakesTheFirstFailedCheck) {
  using C = SSU2PeerTestCharlieChecks;
  // Starts from the default checks, which all pass, and lets the case change just the ones it
  // names.
  auto with = [](auto f) {
    C c;
    f(c);
    return c;
  };
  // Most rows fail two checks at once, so the code also shows which is tried first. A bad
  // signature together with an existing session must give 67 and not 68; no peer testing together
  // with a recent connection must give 65 and not 68.
  const struct {
    C checks;
    uint8_t code;
  } peerTest[] = {
      {C{}, 0},
      {with([](C& c) { c.aliceKnown = false; c.signatureValid = false; }), 70},
      {with([](C& c) { c.longEnough = false; c.signatureValid = false; }), 64},
      {with([](C& c) { c.signatureValid = false; c.sessionWithAlice = true; }), 67},
      {with([](C& c) { c.sessionWithAlice = true; c.endpointUsable = false; }), 68},
      {with([](C& c) { c.endpointUsable = false; c.connectedRecently = true; }), 65},
      {with([](C& c) { c.familyServed = false; }), 65},
      {with([](C& c) { c.ownPeerTesting = false; c.connectedRecently = true; }), 65},
      {with([](C& c) { c.connectedRecently = true; }), 68},
  };
  for (size_t i = 0; i < std::size(peerTest); i++)
    EXPECT_EQ(SSU2PeerTestCharlieCode(peerTest[i].checks), peerTest[i].code) << "peer-test case " << i;
  using R = SSU2RelayCharlieChecks;
  auto withR = [](auto f) {
    R c;
    f(c);
    return c;
  };
  // The relay codes are not the peer-test ones: an unusable endpoint gives 70 here but 65 there.
  // An unserved family outranks a missing address, so the row with both gives 65, and the missing
  // address alone gives 70.
  const struct {
    R checks;
    uint8_t code;
  } relay[] = {
      {R{}, 0},
      {withR([](R& c) { c.aliceKnown = false; c.signatureValid = false; }), 70},
      {withR([](R& c) { c.signatureValid = false; c.familyServed = false; }), 67},
      {withR([](R& c) { c.endpointUsable = false; c.familyServed = false; }), 70},
      {withR([](R& c) { c.familyServed = false; c.aliceHasAddress = false; }), 65},
      {withR([](R& c) { c.aliceHasAddress = false; }), 70},
  };
  // The rows have no names, so the index is printed to tell which one failed.
  for (size_t i = 0; i < std::size(relay); i++)
    EXPECT_EQ(SSU2RelayCharlieCode(relay[i].checks), relay[i].code) << "relay case " << i;
}

}  // namespace
