// The handshake and the frames against the independent Python oracle: byte-exact transcripts
// with fixed keys for crypto types 4 to 7 in both roles (fixtures committed, so no oracle run
// is needed for them), and for every crypto type a run of the oracle itself against messages
// made with random keys (its ML-KEM module comes from the test set-up).

#include <gtest/gtest.h>

#include "transport/NTCP2TestUtil.h"

using namespace ntcp2_test;
using namespace i2p::transport;

namespace {

// Input and output JSON of one recorded handshake, loaded by crypto type. For type 5 the files are
// type5.input.json, which holds the private keys, paddings and timestamps given to the oracle, and
// type5.output.json, which holds the messages and keys it produced. In and Out decode a hex field
// from one or the other.
struct Transcript {
  boost::json::object in, out;
  uint16_t type = 4;

  explicit Transcript(uint16_t t) : type(t) {
    const std::string name = "type" + std::to_string(t);
    in = LoadJson(FixturePath(name + ".input.json"));
    out = LoadJson(FixturePath(name + ".output.json"));
  }
  std::vector<uint8_t> In(const char* k) const { return HexOf(in, k); }
  std::vector<uint8_t> Out(const char* k) const { return HexOf(out, k); }
  // ML-KEM key generation takes a single seed made of d followed by z. The order matters: swapped
  // halves would give another key pair and so another SessionRequest.
  std::vector<uint8_t> MlKemSeed() const {
    auto d = In("alice_mlkem_d"), z = In("alice_mlkem_z");
    d.insert(d.end(), z.begin(), z.end());
    return d;
  }
};

// Supplies the recorded padding bytes in place of random ones. The vector is captured by value, so
// the returned function does not depend on the caller's copy. The assertion ties the requested
// length to the recorded one; when it fails it leaves just this lambda, with buf unfilled.
NTCP2PaddingSource CopyOf(std::vector<uint8_t> bytes) {
  return [bytes](uint8_t* buf, size_t len) {
    ASSERT_EQ(len, bytes.size());
    std::memcpy(buf, bytes.data(), len);
  };
}

// A generator whose every draw is the padding length wanted (below every range).
NTCP2Rng Always(uint32_t value) {
  return [value] { return value; };
}

// Compares the chaining key and handshake hash first, then the keys derived from them. If the
// first two match and a later line fails, the fault lies in the derivation and not in the
// handshake messages.
void ExpectKeys(const Transcript& t, NTCP2HandshakeState& s) {
  EXPECT_EQ(ToHex(s.GetCK(), 32), Str(t.out, "final_ck"));
  EXPECT_EQ(ToHex(s.GetH(), 32), Str(t.out, "handshake_hash"));
  NTCP2DataPhaseKeys keys;
  DeriveNTCP2DataPhaseKeys(s.GetCK(), s.GetH(), keys);
  EXPECT_EQ(ToHex(keys.k_ab, 32), Str(t.out, "k_ab"));
  EXPECT_EQ(ToHex(keys.k_ba, 32), Str(t.out, "k_ba"));
  EXPECT_EQ(ToHex(keys.sipkeys_ab, 32), Str(t.out, "sipkeys_ab"));
  EXPECT_EQ(ToHex(keys.sipkeys_ba, 32), Str(t.out, "sipkeys_ba"));
}

// Our frames of one direction equal the oracle's, and the oracle's of the other direction
// decrypt to the payloads it was given.
void ExpectFrames(const Transcript& t, NTCP2HandshakeState& s, bool initiator) {
  NTCP2DataPhaseKeys keys;
  DeriveNTCP2DataPhaseKeys(s.GetCK(), s.GetH(), keys);
  // "ab" is the direction from initiator to responder. The initiator therefore sends with the ab
  // keys and receives with the ba keys, and the responder does the reverse.
  NTCP2FrameCipher send(initiator ? keys.k_ab : keys.k_ba, initiator ? keys.sipkeys_ab : keys.sipkeys_ba);
  NTCP2FrameCipher receive(initiator ? keys.k_ba : keys.k_ab, initiator ? keys.sipkeys_ba : keys.sipkeys_ab);
  const char* sentKey = initiator ? "frames_ab" : "frames_ba";
  const char* receivedKey = initiator ? "frames_ba" : "frames_ab";
  const auto& sentIn = t.in.at(sentKey).as_array();
  const auto& sentOut = t.out.at(sentKey).as_array();
  ASSERT_EQ(sentIn.size(), 3u);
  ASSERT_EQ(sentOut.size(), 3u);
  // One cipher object encrypts the three frames in order, because the nonce and the length mask
  // move on with each frame. A skipped or reordered frame would make the later comparisons fail
  // too.
  for (size_t i = 0; i < sentIn.size(); i++) {
    auto payload = FramePayload(sentIn[i]);
    EXPECT_EQ(ToHex(send.EncryptFrame(payload.data(), payload.size())), std::string(sentOut[i].as_string()))
        << sentKey << " " << i;
  }
  const auto& recvIn = t.in.at(receivedKey).as_array();
  const auto& recvOut = t.out.at(receivedKey).as_array();
  ASSERT_EQ(recvOut.size(), 3u);
  for (size_t i = 0; i < recvOut.size(); i++) {
    auto frame = FromHex(std::string(recvOut[i].as_string()));
    // The smallest frame is 2 masked length bytes plus a 16-byte tag. Together with the length
    // check below this gives n >= 16, so n - 16 cannot go negative. A 7-byte payload, for example,
    // has n = 23 and a frame of 25 bytes.
    ASSERT_GE(frame.size(), 18u);
    uint16_t n = 0;
    // The length has to be unmasked before the body is decrypted: it tells how many bytes after
    // the first two belong to the frame, tag included.
    ASSERT_TRUE(receive.ReceiveLength(frame.data(), n)) << receivedKey << " " << i;
    ASSERT_EQ(size_t(n) + 2, frame.size()) << receivedKey << " " << i;
    ASSERT_TRUE(receive.DecryptFrame(frame.data() + 2, n)) << receivedKey << " " << i;
    EXPECT_EQ(ToHex(frame.data() + 2, n - 16), ToHex(FramePayload(recvIn[i]))) << receivedKey << " " << i;
  }
}

class NTCP2Oracle : public ::testing::TestWithParam<uint16_t> {};

// Whatever would be random is pinned to the transcript: clock, ephemeral key, ML-KEM seed, padding
// length and padding bytes. That is what allows the two messages Alice writes to be compared byte
// for byte.
TEST_P(NTCP2Oracle, InitiatorWritesTheOracleBytesAndAcceptsItsSessionCreated) {
  const Transcript t(GetParam());
  ASSERT_EQ(Num(t.out, "crypto_type"), t.type);
  FixedClock clock(Num(t.in, "ts_a"));
  // Alice's own ident hash and IV are arbitrary filler. The handshake uses those of the responder,
  // which are passed to the establisher below.
  auto alice = MakeLocal(KeysFromPrivate(t.In("alice_static_priv")), std::vector<uint8_t>(32, 1),
                         std::vector<uint8_t>(16, 2), t.In("alice_router_info"), uint8_t(Num(t.in, "network_id")));
  auto bobStatic = KeysFromPrivate(t.In("bob_static_priv"));
  i2p::data::IdentHash bobHash;
  std::memcpy(bobHash.data(), t.In("bob_ident_hash").data(), 32);
  const auto srPadding = t.In("sr_padding");
  // The padding length comes from the generator and the padding bytes from the source set below.
  // Both are taken from srPadding, so the length check in CopyOf holds.
  NTCP2Establisher alic(alice, Always(uint32_t(srPadding.size())), bobHash, bobStatic->GetPublicKey(),
                        t.In("bob_iv").data(), t.type);
  // The fixed keys and padding must be in place before Start, which already writes the
  // SessionRequest with them.
  alic.GetState().SetEphemeralKeys(KeysFromPrivate(t.In("alice_ephemeral_priv")));
  if (t.type > 4) alic.GetState().SetMlKemKeySeed(t.MlKemSeed().data());
  alic.GetState().SetPaddingSource(CopyOf(srPadding));

  ASSERT_EQ(alic.Start(), NTCP2Establisher::eRead);
  EXPECT_EQ(ToHex(alic.TakeOutput()), Str(t.out, "session_request"));

  const auto created = t.Out("session_created");
  auto r = Feed(alic, created);
  ASSERT_EQ(r.status, NTCP2Establisher::eEstablished);
  // The whole message, trailing padding included, has to be consumed, with nothing left over for
  // the data phase.
  EXPECT_EQ(r.consumed, created.size());
  EXPECT_EQ(ToHex(r.output), Str(t.out, "session_confirmed"));
  EXPECT_EQ(ToHex(alic.GetState().GetRemoteEphemeralKey(), 32),
            Str(t.out.at("info").as_object(), "bob_ephemeral_pub"));
  // Keys are compared after the SessionConfirmed has been written, since that message still
  // changes the chaining key and the hash.
  ExpectKeys(t, alic.GetState());
  ExpectFrames(t, alic.GetState(), true);
}

TEST_P(NTCP2Oracle, ResponderWritesTheOracleBytesAndAcceptsItsMessages) {
  const Transcript t(GetParam());
  FixedClock clock(Num(t.in, "ts_b"));
  auto bob = MakeLocal(KeysFromPrivate(t.In("bob_static_priv")), t.In("bob_ident_hash"), t.In("bob_iv"), {},
                       uint8_t(Num(t.in, "network_id")));
  const auto scPadding = t.In("sc_padding");
  // The responder is configured with the crypto type minus 2, so types 4, 5, 6 and 7 become 2, 3,
  // 4 and 5. The initiator above takes the type itself.
  NTCP2Establisher bo(bob, Always(uint32_t(scPadding.size())), int(t.type) - 2);
  bo.GetState().SetEphemeralKeys(KeysFromPrivate(t.In("bob_ephemeral_priv")));
  // The responder encapsulates to Alice's ML-KEM key and generates no key pair, so it needs the
  // 32-byte message m instead of a seed. Type 4 has no ML-KEM part.
  if (t.type > 4) bo.GetState().SetMlKemEncapsRandom(t.In("bob_mlkem_m").data());
  bo.GetState().SetPaddingSource(CopyOf(scPadding));

  ASSERT_EQ(bo.Start(), NTCP2Establisher::eRead);
  const auto request = t.Out("session_request");
  auto r = Feed(bo, request);
  ASSERT_EQ(r.status, NTCP2Establisher::eRead);
  EXPECT_EQ(r.consumed, request.size());
  EXPECT_FALSE(bo.HasClockSkew());
  EXPECT_EQ(bo.GetState().GetCryptoType(), t.type);
  EXPECT_EQ(ToHex(r.output), Str(t.out, "session_created"));

  const auto confirmed = t.Out("session_confirmed");
  // The responder knows the size of the SessionConfirmed in advance, because the SessionRequest
  // announced the length of its second part.
  ASSERT_EQ(bo.GetBytesToRead(), confirmed.size());
  auto r2 = Feed(bo, confirmed);
  ASSERT_EQ(r2.status, NTCP2Establisher::eEstablished);
  EXPECT_TRUE(r2.output.empty());
  const auto& info = t.out.at("info").as_object();
  EXPECT_EQ(ToHex(bo.GetState().GetRemoteStaticKey(), 32), Str(info, "alice_static_pub"));
  const auto ri = t.In("alice_router_info");
  // The block size counts the flag byte and the RouterInfo. The payload also holds the 3-byte
  // block header, hence + 4, with the flag at index 3 and the RouterInfo from index 4.
  ASSERT_EQ(bo.GetRouterInfoBlockSize(), ri.size() + 1);
  const auto& payload = bo.GetConfirmedPayload();
  ASSERT_EQ(payload.size(), ri.size() + 4);
  EXPECT_EQ(payload[3], 0);  // flag
  EXPECT_EQ(ToHex(payload.data() + 4, ri.size()), ToHex(ri));
  ExpectKeys(t, bo.GetState());
  ExpectFrames(t, bo.GetState(), false);
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, NTCP2Oracle, ::testing::Values(4, 5, 6, 7),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

// A SessionConfirmed longer than its RouterInfo block (the oracle zero-fills the rest): the
// responder takes the block and ignores what follows.
TEST(NTCP2OracleLive, ResponderIgnoresWhatFollowsTheRouterInfoBlock) {
  const Transcript t(4);
  auto req = t.in;
  // The need is 3 header + 1 flag + 300 RouterInfo + 16 tag = 320 bytes, which leaves 80 of the
  // 400.
  req["m3p2len"] = 400;  // RouterInfo 300 bytes: 80 bytes more than needed
  auto out = RunOracle("transcript", req);
  ASSERT_FALSE(out.contains("error")) << boost::json::serialize(out);
  FixedClock clock(Num(t.in, "ts_b"));
  auto bob = MakeLocal(KeysFromPrivate(t.In("bob_static_priv")), t.In("bob_ident_hash"), t.In("bob_iv"), {});
  NTCP2Establisher bo(bob, Always(uint32_t(t.In("sc_padding").size())), 2);
  bo.GetState().SetEphemeralKeys(KeysFromPrivate(t.In("bob_ephemeral_priv")));
  bo.GetState().SetPaddingSource(CopyOf(t.In("sc_padding")));
  ASSERT_EQ(bo.Start(), NTCP2Establisher::eRead);
  auto r = Feed(bo, HexOf(out, "session_request"));
  ASSERT_EQ(r.status, NTCP2Establisher::eRead);
  EXPECT_EQ(ToHex(r.output), Str(out, "session_created"));
  // 48 is the first part of the SessionConfirmed: the 32-byte static key and its 16-byte tag.
  EXPECT_EQ(bo.GetBytesToRead(), 400u + 48);
  auto r2 = Feed(bo, HexOf(out, "session_confirmed"));
  ASSERT_EQ(r2.status, NTCP2Establisher::eEstablished);
  EXPECT_EQ(bo.GetRouterInfoBlockSize(), 301);
  // The decrypted payload keeps the surplus: 384 bytes, made of the 304-byte block and 80 zeros.
  // The block size above does not count them.
  EXPECT_EQ(bo.GetConfirmedPayload().size(), 400u - 16);
  EXPECT_EQ(ToHex(bo.GetState().GetH(), 32), Str(out, "handshake_hash"));
}

// Messages made with random keys, checked by the oracle in the role opposite to ours, for the
// plain and every hybrid crypto type (the oracle runs its own ML-KEM).
class NTCP2OracleLiveTypes : public ::testing::TestWithParam<uint16_t> {};

// The oracle keeps nothing between runs. The first run answers our SessionRequest; the second gets
// the same request object plus our SessionConfirmed and frames, and replays the handshake from the
// start. Bob's ephemeral key, m and padding therefore stay unchanged in req, or the second run
// would arrive at other keys.
TEST_P(NTCP2OracleLiveTypes, OracleRespondsToOurInitiator) {
  const uint16_t type = GetParam();
  std::mt19937 rng(20240601 + type);
  FixedClock clock(1734300000);
  Peers p = MakePeers(rng, 411);
  // The lambda holds this generator by reference, so it is declared before alice and outlives it.
  std::mt19937 pad(7);
  auto alice = MakeInitiator(p, [&pad] { return uint32_t(pad()); }, type);
  ASSERT_EQ(alice->Start(), NTCP2Establisher::eRead);
  const auto request = alice->TakeOutput();

  auto bobEphemeral = RandomBytes(rng, 32);
  uint8_t bobStaticPriv[32];
  p.bob->staticKeys->GetPrivateKey(bobStaticPriv);
  boost::json::object req{{"crypto_type", type},
                          {"network_id", 2},
                          {"bob_static_priv", ToHex(bobStaticPriv, 32)},
                          {"bob_ephemeral_priv", ToHex(bobEphemeral)},
                          {"bob_ident_hash", ToHex(p.bob->identHash.data(), 32)},
                          {"bob_iv", ToHex(p.bob->iv.data(), 16)},
                          {"ts_b", 1734300001},
                          {"sc_padding", "0102030405"},
                          {"now", 1734300000},
                          {"session_request", ToHex(request)}};
  if (type > 4) req["bob_mlkem_m"] = ToHex(RandomBytes(rng, 32));
  auto first = RunOracle("respond", req);
  ASSERT_FALSE(first.contains("error")) << boost::json::serialize(first);
  const auto& parsed = first.at("session_request").as_object();
  EXPECT_EQ(Num(parsed, "crypto_type"), type);
  // 411 bytes of RouterInfo + 3 header + 1 flag + 16 tag = 431.
  EXPECT_EQ(Num(parsed, "m3p2len"), 411u + 20);
  EXPECT_EQ(Num(parsed, "ts_a"), 1734300000u);
  EXPECT_TRUE(parsed.at("checks_failed").as_array().empty());

  auto r = Feed(*alice, HexOf(first, "session_created"));
  ASSERT_EQ(r.status, NTCP2Establisher::eEstablished);
  NTCP2DataPhaseKeys keys;
  DeriveNTCP2DataPhaseKeys(alice->GetState().GetCK(), alice->GetState().GetH(), keys);
  NTCP2FrameCipher send(keys.k_ab, keys.sipkeys_ab);
  std::vector<uint8_t> stream;
  // Each payload carries a different time, so a frame decrypted out of order would show. The
  // frames are joined without separators: 3 times 2 + 7 + 16 = 75 bytes, which the oracle has to
  // split by the masked lengths.
  for (uint8_t i = 0; i < 3; i++) {
    uint8_t payload[7];
    WriteNTCP2DateTimeBlock(payload, sizeof(payload), 1734300000 + i);
    auto f = send.EncryptFrame(payload, sizeof(payload));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  req["session_confirmed"] = ToHex(r.output);
  req["received_ab"] = ToHex(stream);
  auto second = RunOracle("respond", req);
  ASSERT_FALSE(second.contains("error")) << boost::json::serialize(second);
  const auto& confirmed = second.at("session_confirmed").as_object();
  EXPECT_EQ(Str(confirmed, "alice_static_pub"), ToHex(p.alice->staticKeys->GetPublicKey(), 32));
  EXPECT_EQ(Str(confirmed, "router_info"), ToHex(p.aliceRouterInfo));
  EXPECT_EQ(Str(second, "k_ab"), ToHex(keys.k_ab, 32));
  const auto& received = second.at("received_ab").as_array();
  ASSERT_EQ(received.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    const auto& f = received[i].as_object();
    ASSERT_FALSE(f.contains("error")) << i;
    uint8_t expect[7];
    WriteNTCP2DateTimeBlock(expect, sizeof(expect), uint32_t(1734300000 + i));
    EXPECT_EQ(Str(f, "payload"), ToHex(expect, 7)) << i;
  }
}

// Takes three oracle runs with one growing request: the first yields the SessionRequest, the
// second, given our SessionCreated, yields the SessionConfirmed and Alice's frames, and the third
// also decrypts Bob's frames. Alice's private keys and padding stay fixed in req, so each rerun
// repeats the earlier messages.
TEST_P(NTCP2OracleLiveTypes, OurResponderAnswersTheOracleInitiator) {
  const uint16_t type = GetParam();
  std::mt19937 rng(99 + type);
  FixedClock clock(1734300100);
  Peers p = MakePeers(rng);
  auto aliceStatic = RandomBytes(rng, 32), aliceEphemeral = RandomBytes(rng, 32), ri = RandomBytes(rng, 777);
  boost::json::object req{{"crypto_type", type},
                          {"network_id", 2},
                          {"alice_static_priv", ToHex(aliceStatic)},
                          {"alice_ephemeral_priv", ToHex(aliceEphemeral)},
                          {"alice_router_info", ToHex(ri)},
                          {"bob_static_pub", ToHex(p.bob->staticKeys->GetPublicKey(), 32)},
                          {"bob_ident_hash", ToHex(p.bob->identHash.data(), 32)},
                          {"bob_iv", ToHex(p.bob->iv.data(), 16)},
                          {"ts_a", 1734300099},
                          {"sr_padding", ToHex(RandomBytes(rng, 100))},
                          {"frames_ab", boost::json::array{"00000467aa0000", "fe0000"}}};
  if (type > 4) {
    req["alice_mlkem_d"] = ToHex(RandomBytes(rng, 32));
    req["alice_mlkem_z"] = ToHex(RandomBytes(rng, 32));
  }
  auto first = RunOracle("initiate", req);
  ASSERT_FALSE(first.contains("error")) << boost::json::serialize(first);

  std::mt19937 pad(3);
  NTCP2Establisher bob(p.bob, [&pad] { return uint32_t(pad()); }, int(type) - 2);
  ASSERT_EQ(bob.Start(), NTCP2Establisher::eRead);
  auto r = Feed(bob, HexOf(first, "session_request"));
  ASSERT_EQ(r.status, NTCP2Establisher::eRead);
  EXPECT_EQ(bob.GetState().GetCryptoType(), type);
  req["session_created"] = ToHex(r.output);

  // Bob's frames to Alice, decrypted by the oracle.
  auto second0 = RunOracle("initiate", req);
  ASSERT_FALSE(second0.contains("error")) << boost::json::serialize(second0);
  auto r2 = Feed(bob, HexOf(second0, "session_confirmed"));
  ASSERT_EQ(r2.status, NTCP2Establisher::eEstablished);
  // Skips the 3-byte block header and the flag to reach the RouterInfo.
  EXPECT_EQ(ToHex(bob.GetConfirmedPayload().data() + 4, ri.size()), ToHex(ri));
  NTCP2DataPhaseKeys keys;
  DeriveNTCP2DataPhaseKeys(bob.GetState().GetCK(), bob.GetState().GetH(), keys);
  EXPECT_EQ(Str(second0, "k_ba"), ToHex(keys.k_ba, 32));
  NTCP2FrameCipher receive(keys.k_ab, keys.sipkeys_ab);
  const auto& framesAB = second0.at("frames_ab").as_array();
  ASSERT_EQ(framesAB.size(), 2u);
  // The same payloads as in the request. With length and tag, their frames take 25 and 21 bytes.
  const char* expect[] = {"00000467aa0000", "fe0000"};
  for (size_t i = 0; i < 2; i++) {
    auto f = FromHex(std::string(framesAB[i].as_string()));
    ASSERT_GE(f.size(), 18u) << i;
    uint16_t n = 0;
    ASSERT_TRUE(receive.ReceiveLength(f.data(), n));
    ASSERT_EQ(size_t(n) + 2, f.size()) << i;
    ASSERT_TRUE(receive.DecryptFrame(f.data() + 2, n));
    EXPECT_EQ(ToHex(f.data() + 2, n - 16), expect[i]);
  }
  NTCP2FrameCipher send(keys.k_ba, keys.sipkeys_ba);
  std::vector<uint8_t> stream;
  // 3 header bytes, an 8-byte count of frames received and a 1-byte reason. The count of 2 passed
  // below matches the two frames Bob has just decrypted.
  uint8_t term[12];
  WriteNTCP2TerminationBlock(term, sizeof(term), 2, eNTCP2IdleTimeout);
  // The same plaintext is sent twice, yet the two frames differ because the cipher has moved on.
  // The oracle must recover the same block from both.
  for (int i = 0; i < 2; i++) {
    auto f = send.EncryptFrame(term, sizeof(term));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  req["received_ba"] = ToHex(stream);
  auto second = RunOracle("initiate", req);
  ASSERT_FALSE(second.contains("error")) << boost::json::serialize(second);
  const auto& received = second.at("received_ba").as_array();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& f : received) EXPECT_EQ(Str(f.as_object(), "payload"), ToHex(term, sizeof(term)));
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, NTCP2OracleLiveTypes, ::testing::Values(4, 5, 6, 7),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

}  // namespace
