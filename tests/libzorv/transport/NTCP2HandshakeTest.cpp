// The NTCP2 handshake run between our own initiator and responder, without sockets: every
// crypto type, the choice of crypto type, the padding ranges, and the refusals of bad
// messages with their log lines and what follows them.

#include <gtest/gtest.h>

#include <optional>

#include "transport/NTCP2TestUtil.h"

using namespace ntcp2_test;
using namespace i2p::transport;
using Status = NTCP2Establisher::Status;

namespace {

// Whole seconds, the unit of tsA and tsB in the handshake options.
constexpr uint64_t kNow = 1734400000;

// The engine is captured by reference, so it must outlive the establisher that holds this
// function. Two ends given the same engine take turns drawing from it.
NTCP2Rng Draws(std::mt19937& rng) {
  return [&rng] { return uint32_t(rng()); };
}
// A constant draw fixes the padding and drain lengths, which are the draw modulo a range: 200
// gives 200 bytes in a range of 223, and 0 gives none.
NTCP2Rng Always(uint32_t v) {
  return [v] { return v; };
}

// Both ends established with the same keys, and the responder holds the initiator's
// RouterInfo and static key.
void ExpectAgreement(NTCP2Establisher& a, NTCP2Establisher& b, const Peers& p) {
  EXPECT_EQ(ToHex(a.GetState().GetCK(), 32), ToHex(b.GetState().GetCK(), 32));
  EXPECT_EQ(ToHex(a.GetState().GetH(), 32), ToHex(b.GetState().GetH(), 32));
  EXPECT_EQ(ToHex(b.GetState().GetRemoteStaticKey(), 32), ToHex(p.alice->staticKeys->GetPublicKey(), 32));
  const auto& payload = b.GetConfirmedPayload();
  // The block size counts the flag byte in front of the RouterInfo, hence the + 1. In the payload
  // the RouterInfo starts at 4, after the 3-byte block header and that flag. The ASSERT guards the
  // copy below but leaves only this helper, not the calling test.
  ASSERT_EQ(b.GetRouterInfoBlockSize(), p.aliceRouterInfo.size() + 1);
  EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 4, payload.begin() + 4 + p.aliceRouterInfo.size()),
            p.aliceRouterInfo);
}

class NTCP2BackToBack : public ::testing::TestWithParam<uint16_t> {};

TEST_P(NTCP2BackToBack, BothEndsAgreeAndExchangeFrames) {
  const uint16_t type = GetParam();
  FixedClock clock(kNow);
  std::mt19937 rng(type * 1000 + 1);
  // The runs use RouterInfos of 200, 700 and 1200 bytes, and the last one also turns on the
  // initiator's longer padding.
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE(run);
    Peers p = MakePeers(rng, 200 + 500 * run);
    auto alice = MakeInitiator(p, Draws(rng), type, run == 2);
    // The responder is configured by version, which is the crypto type less 2: version 2 for type
    // 4, up to version 5 for type 7.
    NTCP2Establisher bob(p.bob, Draws(rng), int(type) - 2);
    ASSERT_TRUE(RunHandshake(*alice, bob));
    EXPECT_EQ(bob.GetState().GetCryptoType(), type);
    ExpectAgreement(*alice, bob, p);

    NTCP2DataPhaseKeys ka, kb;
    // Each end derives its data-phase keys from its own chaining key and hash. The frames below
    // open only if both derivations give the same keys, in the same directions.
    DeriveNTCP2DataPhaseKeys(alice->GetState().GetCK(), alice->GetState().GetH(), ka);
    DeriveNTCP2DataPhaseKeys(bob.GetState().GetCK(), bob.GetState().GetH(), kb);
    // The initiator sends with the ab keys and the responder receives with its own copy of them;
    // the ba keys serve the other way. The four ciphers live through all lengths, so frame numbers
    // and length masks have to stay in step from frame to frame.
    NTCP2FrameCipher aSend(ka.k_ab, ka.sipkeys_ab), bRecv(kb.k_ab, kb.sipkeys_ab);
    NTCP2FrameCipher bSend(kb.k_ba, kb.sipkeys_ba), aRecv(ka.k_ba, ka.sipkeys_ba);
    // 65519 is the largest payload: with the 16-byte tag it makes 65535, the most a 16-bit length
    // can hold.
    for (size_t len : {size_t(0), size_t(7), size_t(1500), size_t(65519)}) {
      auto payload = RandomBytes(rng, len);
      for (auto* dir : {&aSend, &bSend}) {
        auto frame = dir->EncryptFrame(payload.data(), payload.size());
        auto& recv = dir == &aSend ? bRecv : aRecv;
        uint16_t n = 0;
        ASSERT_TRUE(recv.ReceiveLength(frame.data(), n));
        ASSERT_EQ(size_t(n), len + 16);
        ASSERT_TRUE(recv.DecryptFrame(frame.data() + 2, n));
        // Decryption happens in place, so the plaintext is found in the frame itself, right after
        // the two length bytes.
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 2));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, NTCP2BackToBack, ::testing::Values(4, 5, 6, 7),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

TEST(NTCP2Handshake, MessageSizesOfEveryCryptoType) {
  struct Case {
    uint16_t type;
    size_t requestFixed, createdFixed;
  };
  // Both messages have 64 bytes in common: a 32-byte ephemeral key and 16 bytes of options with a
  // 16-byte tag. A hybrid type adds its encapsulation key or ciphertext, again with a tag. For
  // ML-KEM-768 that is 64 + 1184 + 16 = 1264 and 64 + 1088 + 16 = 1168.
  const Case cases[] = {{4, 64, 64}, {5, 880, 848}, {6, 1264, 1168}, {7, 1648, 1648}};
  FixedClock clock(kNow);
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Peers p = MakePeers(rng, 333);
    // A draw of 0 means no padding on either side, so the message sizes are the bare fixed parts.
    auto alice = MakeInitiator(p, Always(0), c.type);
    NTCP2Establisher bob(p.bob, Always(0), int(c.type) - 2);
    ASSERT_EQ(alice->Start(), Status::eRead);
    auto request = alice->TakeOutput();
    EXPECT_EQ(request.size(), c.requestFixed);
    EXPECT_EQ(alice->GetBytesToRead(), c.createdFixed);
    ASSERT_EQ(bob.Start(), Status::eRead);
    auto r = Feed(bob, request);
    ASSERT_EQ(r.status, Status::eRead);
    EXPECT_EQ(r.output.size(), c.createdFixed);
    // SessionConfirmed is 48 bytes of part 1 (the 32-byte static key and its tag) and then part 2:
    // the 333-byte RouterInfo, 3 bytes of block header, the flag byte and a 16-byte tag, which is
    // the 20.
    EXPECT_EQ(bob.GetBytesToRead(), 333u + 20 + 48);
    auto r2 = Feed(*alice, r.output);
    ASSERT_EQ(r2.status, Status::eEstablished);
    EXPECT_EQ(r2.output.size(), 333u + 20 + 48);
  }
}

// The range of padding lengths: a draw of range - 1 gives the longest padding, a draw of
// range gives none.
TEST(NTCP2Handshake, PaddingRanges) {
  struct Case {
    const char* name;
    uint16_t type;
    bool longer;
    uint32_t requestDraw;  // the initiator's draw (its SessionRequest padding)
    size_t requestRange, createdRange;
  };
  // In type 4 the responder picks its range from the length of the request it got. A draw of 223
  // gives a request of 64 + 223 = 287 bytes, which is answered from the narrow range; one byte
  // more and the answer comes from the range of 880. The second and third rows stand on the two
  // sides of that step.
  const Case cases[] = {
      {"type 4", 4, false, 0, 223, 223},
      {"type 4 longer, request of 287 bytes", 4, true, 223, 880, 223},
      {"type 4 longer, request of 288 bytes", 4, true, 224, 880, 880},
      {"type 5", 5, false, 0, 880, 848},
      {"type 6", 6, false, 0, 1264, 1168},
      {"type 7", 7, false, 0, 880, 880},
  };
  FixedClock clock(kNow);
  std::mt19937 rng(17);
  for (const auto& c : cases) {
    // With a range of 223, offset 1 draws 222 and gives 222 bytes of padding; offset 0 draws 223,
    // which wraps to none.
    for (uint32_t offset : {1u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + (offset ? ", longest" : ", none"));
      Peers p = MakePeers(rng);
      // First pass: the request's padding range; the request draw is taken from the case.
      auto probe = MakeInitiator(p, Always(uint32_t(c.requestRange) - offset), c.type, c.longer);
      ASSERT_EQ(probe->Start(), Status::eRead);
      const size_t fixed = c.type == 4 ? 64 : probe->GetState().GetEncapsKeySectionLen() + 64;
      EXPECT_EQ(probe->TakeOutput().size(), fixed + (offset ? c.requestRange - 1 : 0));

      // A second initiator is needed because its request padding must now be the case's own draw:
      // the request length decides the responder's range, so it cannot vary with the offset.
      auto alice = MakeInitiator(p, Always(c.requestDraw), c.type, c.longer);
      NTCP2Establisher bob(p.bob, Always(uint32_t(c.createdRange) - offset), int(c.type) - 2);
      ASSERT_EQ(alice->Start(), Status::eRead);
      ASSERT_EQ(bob.Start(), Status::eRead);
      auto r = Feed(bob, alice->TakeOutput());
      ASSERT_EQ(r.status, Status::eRead);
      // GetBytesToRead() is the fixed part of SessionCreated that the initiator waits for, so what
      // exceeds it is the padding.
      EXPECT_EQ(r.output.size(), alice->GetBytesToRead() + (offset ? c.createdRange - 1 : 0));
      EXPECT_EQ(Feed(*alice, r.output).status, Status::eEstablished);
    }
  }
}

TEST(NTCP2Handshake, ResponderFollowsTheHybridBit) {
  FixedClock clock(kNow);
  std::mt19937 rng(23);
  {
    // configured for ML-KEM-768, asked in crypto type 4: answers in type 4
    Peers p = MakePeers(rng);
    auto alice = MakeInitiator(p, Draws(rng), 4);
    NTCP2Establisher bob(p.bob, Draws(rng), 4);
    ASSERT_TRUE(RunHandshake(*alice, bob));
    EXPECT_EQ(bob.GetState().GetCryptoType(), 4);
  }
  {
    // configured for crypto type 4, asked for a hybrid: refused
    Peers p = MakePeers(rng);
    auto alice = MakeInitiator(p, Draws(rng), 6);
    // Version 2 means crypto type 4 only. The draw of 100 becomes the number of bytes to drain
    // after the refusal.
    NTCP2Establisher bob(p.bob, Always(100), 2);
    ASSERT_EQ(alice->Start(), Status::eRead);
    ASSERT_EQ(bob.Start(), Status::eRead);
    auto request = alice->TakeOutput();
    LogCapture log;
    // The first 64 bytes are enough for the refusal: the hybrid bit is in the ephemeral key, so
    // the encapsulation key need not be read.
    EXPECT_EQ(bob.Receive(request.data(), 64), Status::eClose);
    EXPECT_EQ(log.Count("NTCP2: SessionRequest ML-KEM requested but not supported"), 1);
    EXPECT_TRUE(bob.TakeOutput().empty());
    EXPECT_EQ(bob.GetBytesToRead(), 100u);
  }
  {
    // both hybrid, different sets: the encapsulation key does not verify
    Peers p = MakePeers(rng);
    auto alice = MakeInitiator(p, Draws(rng), 5);
    NTCP2Establisher bob(p.bob, Always(5), 4);
    ASSERT_EQ(alice->Start(), Status::eRead);
    ASSERT_EQ(bob.Start(), Status::eRead);
    auto request = alice->TakeOutput();
    // The hybrid bit says that ML-KEM is used but not which set. This request starts at 880 bytes,
    // while the responder waits for at least 1264, so it is extended with zeros. Without them the
    // responder could go on waiting and never reach the failing check.
    request.resize(3296);  // the responder asks for the ML-KEM-768 sizes
    LogCapture log;
    auto r = Feed(bob, request);
    EXPECT_EQ(r.status, Status::eClose);
    EXPECT_EQ(log.Count("NTCP2: SessionRequest AEAD verification failed"), 1);
  }
}

// ---------------------------------------------------------------------------------------
// SessionRequest refusals, with requests built here from the primitives so that any options
// block can be sent.

struct RequestOptions {
  // The default values make a request that the responder answers, so a case changes just the field
  // it is about.
  uint8_t networkId = 2;
  uint8_t version = 2;
  uint16_t padLen = 0;
  uint16_t m3p2len = 320;
  uint32_t tsA = uint32_t(kNow);
};

// The request with options o from the ephemeral key x; with state, the initiator's noise state
// after the request (padding mixed) is kept there.
std::vector<uint8_t> CraftRequest(const NTCP2LocalRouter& bob, i2p::crypto::X25519Keys& x, const RequestOptions& o,
                                  i2p::crypto::NoiseSymmetricState* state = nullptr) {
  // 32 bytes of encrypted ephemeral key, 16 bytes of options and their 16-byte tag; the padding is
  // added at the end.
  std::vector<uint8_t> m(64);
  i2p::crypto::CBCEncryption aes;
  aes.SetKey(bob.identHash.data());
  aes.Encrypt(x.GetPublicKey(), 32, bob.iv.data(), m.data());
  i2p::crypto::NoiseSymmetricState s;
  i2p::crypto::InitNoiseStateNTCP2(s, bob.staticKeys->GetPublicKey());
  // The hash takes the plain key, not the AES-encrypted bytes on the wire. The order matters too:
  // the key is hashed and the shared secret mixed in before the options are encrypted, as the
  // responder does the same steps to check the tag.
  s.MixHash(x.GetPublicKey(), 32);
  uint8_t shared[32];
  EXPECT_TRUE(x.Agree(bob.staticKeys->GetPublicKey(), shared));
  s.MixKey(shared);
  uint8_t options[16] = {};
  options[0] = o.networkId;
  options[1] = o.version;
  i2p::util::PutBE16(options + 2, o.padLen);
  i2p::util::PutBE16(options + 4, o.m3p2len);
  i2p::util::PutBE32(options + 8, o.tsA);
  EXPECT_TRUE(s.Encrypt(options, m.data() + 32, 16));
  // The padding lies outside the encrypted options, so this message's tag does not protect it. It
  // is only bound in through the hash below.
  m.resize(64 + o.padLen, 0x5a);
  if (state) {
    s.MixHash(m.data() + 32, 32);
    // Empty padding must be left out altogether: mixing in zero bytes would still hash the state
    // once more and make the two ends differ.
    if (o.padLen) s.MixHash(m.data() + 64, o.padLen);
    *state = s;
  }
  return m;
}

// Opens the responder's SessionCreated as the initiator of a crafted request: its tsB, or
// nothing when the options block does not verify.
std::optional<uint32_t> OpenCreated(const NTCP2LocalRouter& bob, i2p::crypto::X25519Keys& x,
                                    i2p::crypto::NoiseSymmetricState s, const std::vector<uint8_t>& request,
                                    const std::vector<uint8_t>& created) {
  if (created.size() < 64) return std::nullopt;
  uint8_t y[32];
  i2p::crypto::CBCDecryption aes;
  aes.SetKey(bob.identHash.data());
  // The CBC chain runs on from the request: its bytes 16 to 31, the last ciphertext block of the
  // encrypted X, are the IV for Y. The state parameter is a copy, so the caller's state stays as
  // it was after the request.
  aes.Decrypt(created.data(), 32, request.data() + 16, y);
  s.MixHash(y, 32);
  uint8_t shared[32];
  if (!x.Agree(y, shared)) return std::nullopt;
  s.MixKey(shared);
  uint8_t options[16];
  if (!s.Decrypt(created.data() + 32, options, 16)) return std::nullopt;
  return i2p::util::BufBE32(options + 8);
}

enum class Effect {
  eAnswered,   // SessionCreated written, waiting for SessionConfirmed
  eRejected,   // no answer; closed after the drawn number of further bytes
  eSkewed,     // SessionCreated written, then closed
  eClosed      // closed at once without an answer
};

TEST(NTCP2Handshake, SessionRequestChecks) {
  struct Case {
    const char* name;
    RequestOptions options;
    Effect effect;
    const char* log;  // empty: no warning or error expected
  };
  auto opt = [](auto f) {
    RequestOptions o;
    f(o);
    return o;
  };
  const uint32_t now = uint32_t(kNow);
  // Limits are tested on both sides. A clock difference of 60 s passes and 61 does not; the logged
  // value is local time minus tsA, so a request from the future shows as negative. 4294967236 is
  // where adding 60 would wrap a 32-bit value round to 0. Padding of 3232 makes 64 + 3232 = 3296
  // bytes, the largest request taken.
  const Case cases[] = {
      {"network id 0", opt([](auto& o) { o.networkId = 0; }), Effect::eAnswered, ""},
      {"network id 2", opt([](auto& o) { o.networkId = 2; }), Effect::eAnswered, ""},
      {"network id 3", opt([](auto& o) { o.networkId = 3; }), Effect::eRejected,
       "NTCP2: SessionRequest networkID 3 mismatch. Expected 2"},
      {"version 1", opt([](auto& o) { o.version = 1; }), Effect::eRejected, "NTCP2: SessionRequest version mismatch 1"},
      {"m3p2len 18", opt([](auto& o) { o.m3p2len = 18; }), Effect::eRejected,
       "NTCP2: SessionRequest m3p2len=18 is too short"},
      {"m3p2len 19", opt([](auto& o) { o.m3p2len = 19; }), Effect::eAnswered, ""},
      {"tsA 60 s behind", opt([&](auto& o) { o.tsA = now - 60; }), Effect::eAnswered, ""},
      {"tsA 60 s ahead", opt([&](auto& o) { o.tsA = now + 60; }), Effect::eAnswered, ""},
      {"tsA 61 s behind", opt([&](auto& o) { o.tsA = now - 61; }), Effect::eSkewed,
       "NTCP2: SessionRequest time difference 61 exceeds clock skew"},
      {"tsA 61 s ahead", opt([&](auto& o) { o.tsA = now + 61; }), Effect::eSkewed,
       "NTCP2: SessionRequest time difference -61 exceeds clock skew"},
      {"tsA 2^32 - 60", opt([](auto& o) { o.tsA = 4294967236u; }), Effect::eSkewed,
       "NTCP2: SessionRequest tsA is too high 4294967236"},
      {"padding up to 3296", opt([](auto& o) { o.padLen = 3232; }), Effect::eAnswered, ""},
      {"padding past 3296", opt([](auto& o) { o.padLen = 3233; }), Effect::eClosed,
       "NTCP2: SessionRequest padding length 3233 is too long"},
  };
  FixedClock clock(kNow);
  std::mt19937 rng(31);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers p = MakePeers(rng);
    auto x = NewKeys();
    auto request = CraftRequest(*p.bob, *x, c.options);
    // The one draw of 200 serves two ranges: it is the SessionCreated padding (modulo 223) when
    // the request is answered, and the number of bytes to drain (modulo 287) when it is rejected.
    NTCP2Establisher bob(p.bob, Always(200), 2);
    ASSERT_EQ(bob.Start(), Status::eRead);
    LogCapture log("warn");
    auto r = Feed(bob, request);
    auto lines = log.StopAndRead();
    switch (c.effect) {
      case Effect::eAnswered:
        EXPECT_EQ(r.status, Status::eRead);
        EXPECT_EQ(r.consumed, request.size());
        EXPECT_EQ(r.output.size(), 64u + 200 % 223);
        // The announced m3p2len is what the responder waits for, plus the 48 bytes of part 1.
        EXPECT_EQ(bob.GetBytesToRead(), size_t(c.options.m3p2len) + 48);
        break;
      case Effect::eRejected:
        EXPECT_EQ(r.status, Status::eClose);
        EXPECT_TRUE(r.output.empty());
        EXPECT_EQ(bob.GetBytesToRead(), 200u);  // the draw mod 287
        break;
      // A skewed clock is the one refusal that still sends a complete SessionCreated, padding
      // included. Nothing is read after it, so there is nothing to drain.
      case Effect::eSkewed:
        EXPECT_EQ(r.status, Status::eClose);
        EXPECT_TRUE(bob.HasClockSkew());
        EXPECT_EQ(r.output.size(), 64u + 200 % 223);
        EXPECT_EQ(bob.GetBytesToRead(), 0u);
        break;
      case Effect::eClosed:
        EXPECT_EQ(r.status, Status::eClose);
        EXPECT_TRUE(r.output.empty());
        EXPECT_EQ(bob.GetBytesToRead(), 0u);
        break;
    }
    // A case without a line must stay silent at warn level and above. The front() is evaluated
    // only when the check fails, so it is not called on an empty list.
    if (*c.log)
      EXPECT_EQ(LogCapture::Count(lines, c.log), 1u);
    else
      EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

// A request whose clock is 120 s off gets SessionCreated and the end, once its padding is
// read and mixed: the initiator opens the answer and learns the responder's time.
TEST(NTCP2Handshake, SkewedRequestGetsAnAnswerItsInitiatorCanOpen) {
  FixedClock clock(kNow);
  std::mt19937 rng(37);
  for (const uint16_t padLen : {0, 100})
    for (const int64_t offset : {120, -120}) {
      SCOPED_TRACE(std::to_string(padLen) + " bytes of padding, tsA " + std::to_string(offset) + " s off");
      Peers p = MakePeers(rng);
      auto x = NewKeys();
      RequestOptions o;
      o.padLen = padLen;
      o.tsA = uint32_t(int64_t(kNow) + offset);
      i2p::crypto::NoiseSymmetricState initiator;
      auto request = CraftRequest(*p.bob, *x, o, &initiator);
      NTCP2Establisher bob(p.bob, Always(200), 2);
      ASSERT_EQ(bob.Start(), Status::eRead);
      auto r = Feed(bob, request);
      EXPECT_EQ(r.status, Status::eClose);
      EXPECT_TRUE(bob.HasClockSkew());
      // The padding has to be consumed before the answer is made. Both ends mix it into the hash,
      // and an answer built without it would fail the initiator's check in the 100-byte case.
      EXPECT_EQ(r.consumed, request.size());
      EXPECT_EQ(bob.GetBytesToRead(), 0u);
      const auto tsB = OpenCreated(*p.bob, *x, initiator, request, r.output);
      ASSERT_TRUE(tsB.has_value());
      EXPECT_EQ(*tsB, uint32_t(kNow));
    }
}

// A flipped bit in each encrypted section of each message fails the check of the receiving
// side, with its line; a flipped padding bit shows up one message later, in the other
// side's hash.
TEST(NTCP2Handshake, FlippedBitsInEverySection) {
  enum Msg { eRequest, eCreated, eConfirmed };
  struct Case {
    const char* name;
    Msg msg;
    int section;  // 0: ephemeral key, 1: ML-KEM section, 2: options, 3: padding; SessionConfirmed: part 1 or 2
    const char* log;
    bool hybridOnly;
    const char* hybridLog;  // the line in crypto types 5 to 7 when it differs
  };
  const char* ciphertextFailed = "NTCP2: SessionCreated ML-KEM ciphertext section AEAD decryption failed";
  // Request padding has no tag of its own. The responder hashes the altered bytes and the
  // initiator its original ones, so the initiator fails on the first protected section of
  // SessionCreated: the options in type 4, the ciphertext in the hybrids. A changed Y fails at the
  // same place, through a different shared secret. Altered SessionCreated padding is caught in the
  // same way by the responder, in part 1 of SessionConfirmed.
  const Case cases[] = {
      {"SessionRequest X", eRequest, 0, "NTCP2: SessionRequest AEAD verification failed ", false, nullptr},
      {"SessionRequest encapsulation key", eRequest, 1, "NTCP2: SessionRequest AEAD verification failed ", true,
       nullptr},
      {"SessionRequest options", eRequest, 2, "NTCP2: SessionRequest AEAD verification failed ", false, nullptr},
      {"SessionRequest padding", eRequest, 3, "NTCP2: SessionCreated AEAD verification failed ", false,
       ciphertextFailed},
      {"SessionCreated Y", eCreated, 0, "NTCP2: SessionCreated AEAD verification failed ", false, ciphertextFailed},
      {"SessionCreated ciphertext", eCreated, 1, ciphertextFailed, true, nullptr},
      {"SessionCreated options", eCreated, 2, "NTCP2: SessionCreated AEAD verification failed ", false, nullptr},
      {"SessionCreated padding", eCreated, 3, "NTCP2: SessionConfirmed Part1 AEAD verification failed ", false,
       nullptr},
      {"SessionConfirmed part 1", eConfirmed, 1, "NTCP2: SessionConfirmed Part1 AEAD verification failed ", false,
       nullptr},
      {"SessionConfirmed part 2", eConfirmed, 2, "NTCP2: SessionConfirmed Part2 AEAD verification failed ", false,
       nullptr},
  };
  FixedClock clock(kNow);
  std::mt19937 rng(41);
  for (uint16_t type : {4, 5, 6, 7}) {
    for (const auto& c : cases) {
      if (c.hybridOnly && type == 4) continue;
      SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(type));
      const char* expected = type > 4 && c.hybridLog ? c.hybridLog : c.log;
      Peers p = MakePeers(rng);
      // Draws of 40 and 30 leave padding in both messages, so that byte 7 of the padding exists
      // and can be flipped. The 30 is also the number of bytes drained after a refusal.
      auto alice = MakeInitiator(p, Always(40), type);
      NTCP2Establisher bob(p.bob, Always(30), int(type) - 2);
      ASSERT_EQ(alice->Start(), Status::eRead);
      ASSERT_EQ(bob.Start(), Status::eRead);
      const size_t mlkem = c.msg == eRequest ? alice->GetState().GetEncapsKeySectionLen()
                                             : alice->GetState().GetCiphertextSectionLen();
      // offset of a byte inside the section
      auto at = [&](int section) -> size_t {
        // The layout is 32 bytes of key, the ML-KEM section, 32 bytes of options with tag, then
        // padding. For a type 6 request the section has 1200 bytes, which puts the flips at 5,
        // 632, 1235 and 1271.
        switch (section) {
          case 0: return 5;
          case 1: return 32 + mlkem / 2;
          case 2: return 32 + mlkem + 3;
          default: return 64 + mlkem + 7;
        }
      };
      auto flip = [&](std::vector<uint8_t>& m, size_t off) {
        ASSERT_LT(off, m.size());
        m[off] ^= 0x10;
      };
      LogCapture log("warn");
      auto request = alice->TakeOutput();
      if (c.msg == eRequest) flip(request, at(c.section));
      auto r1 = Feed(bob, request);
      // Damage to the key, the encapsulation key or the options is seen by the responder at once.
      // It sends nothing and drains the drawn 30 bytes, and the case ends here.
      if (c.msg == eRequest && c.section < 3) {
        EXPECT_EQ(r1.status, Status::eClose);
        EXPECT_TRUE(r1.output.empty());
        EXPECT_EQ(bob.GetBytesToRead(), 30u);
        EXPECT_EQ(log.Count(expected), 1);
        continue;
      }
      ASSERT_EQ(r1.status, Status::eRead);
      if (c.msg == eCreated) flip(r1.output, at(c.section));
      auto r2 = Feed(*alice, r1.output);
      // What fails at the initiator: request padding and the protected parts of SessionCreated.
      // Flipped SessionCreated padding passes this point, since the initiator has no check left to
      // notice it with.
      if (c.msg != eConfirmed && !(c.msg == eCreated && c.section == 3)) {
        EXPECT_EQ(r2.status, Status::eClose);
        EXPECT_TRUE(r2.output.empty());
        EXPECT_EQ(log.Count(expected), 1);
        continue;
      }
      // The initiator counts itself established once it has written SessionConfirmed, before the
      // responder has checked it.
      ASSERT_EQ(r2.status, Status::eEstablished);
      // Part 1 is the first 48 bytes, so offset 20 falls inside it and 148 falls 100 bytes into
      // part 2.
      if (c.msg == eConfirmed) flip(r2.output, c.section == 1 ? 20 : 48 + 100);
      auto r3 = Feed(bob, r2.output);
      EXPECT_EQ(r3.status, Status::eClose);
      EXPECT_EQ(log.Count(expected), 1);
    }
  }
}

TEST(NTCP2Handshake, SessionCreatedTimeChecksFailTheInitiator) {
  struct Case {
    const char* name;
    int64_t responderOffset;  // the responder's clock against the initiator's
    bool ok;
    const char* log;
  };
  const Case cases[] = {
      {"60 s ahead", 60, true, ""},
      {"60 s behind", -60, true, ""},
      {"61 s ahead", 61, false, "NTCP2: SessionCreated time difference -61 exceeds clock skew"},
      {"61 s behind", -61, false, "NTCP2: SessionCreated time difference 61 exceeds clock skew"},
      {"tsB 2^32 - 60", int64_t(4294967236u) - int64_t(kNow), false, "NTCP2: SessionCreated tsB is too high 4294967236"},
  };
  std::mt19937 rng(47);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(kNow);
    Peers p = MakePeers(rng);
    auto alice = MakeInitiator(p, Always(0), 4);
    NTCP2Establisher bob(p.bob, Always(0), 2);
    ASSERT_EQ(alice->Start(), Status::eRead);
    ASSERT_EQ(bob.Start(), Status::eRead);
    // The clock is moved only while the responder works, so that tsB carries its offset. It must
    // be set back before the initiator reads the answer.
    clock.Set(uint64_t(int64_t(kNow) + c.responderOffset));
    auto r1 = Feed(bob, alice->TakeOutput());
    // Only the output is checked, not the status: at 61 s the responder finds the request skewed
    // as well, so it answers and then closes.
    ASSERT_FALSE(r1.output.empty());
    clock.Set(kNow);
    // The capture starts after the responder is done, so its own warning about the skew is not
    // counted with the initiator's.
    LogCapture log("warn");
    auto r2 = Feed(*alice, r1.output);
    EXPECT_EQ(r2.status, c.ok ? Status::eEstablished : Status::eClose);
    EXPECT_EQ(log.Count(c.ok ? "NTCP2:" : c.log), c.ok ? 0 : 1);
  }
}

TEST(NTCP2Handshake, SessionConfirmedRouterInfoBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;  // type and size
    size_t payloadLen;
    uint16_t result;
    const char* log;
  };
  // The size counts the flag byte, so 3073 (0x0c01) stands for a RouterInfo of 3072 bytes. It must
  // also fit behind the 3-byte header: in a payload of 100 bytes 97 is accepted and 98 is not. A
  // refused payload gives 0, which cannot be mistaken for a size because a block of size 0 is
  // itself refused.
  const Case cases[] = {
      {"size 3073", {2, 0x0c, 0x01}, 3076, 3073, ""},
      {"size 3074", {2, 0x0c, 0x02}, 3077, 0, "NTCP2: Unexpected RouterInfo size 3074 in SessionConfirmed"},
      {"size 0", {2, 0, 0}, 100, 0, "NTCP2: Unexpected RouterInfo size 0 in SessionConfirmed"},
      {"beyond the payload", {2, 0, 98}, 100, 0, "NTCP2: Unexpected RouterInfo size 98 in SessionConfirmed"},
      {"filling the payload", {2, 0, 97}, 100, 97, ""},
      {"other block first", {1, 0, 10}, 100, 0, "NTCP2: Unexpected block 1 in SessionConfirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload(c.payloadLen);
    std::copy(c.header.begin(), c.header.end(), payload.begin());
    LogCapture log("warn");
    EXPECT_EQ(CheckSessionConfirmedPayload(payload.data(), payload.size()), c.result);
    auto lines = log.StopAndRead();
    if (*c.log)
      EXPECT_EQ(LogCapture::Count(lines, c.log), 1u);
    else
      EXPECT_TRUE(lines.empty());
  }
  // The largest RouterInfo goes through a whole handshake.
  FixedClock clock(kNow);
  std::mt19937 rng(53);
  Peers p = MakePeers(rng, 3072);
  auto alice = MakeInitiator(p, Always(0), 4);
  NTCP2Establisher bob(p.bob, Always(0), 2);
  ASSERT_TRUE(RunHandshake(*alice, bob));
  EXPECT_EQ(bob.GetRouterInfoBlockSize(), 3073);
}

// 64 random bytes: no answer, the connection stays open for 0 to 286 more bytes and then
// closes; a draw that is a multiple of 287 closes at once. A responder that runs a hybrid
// first reads the encapsulation-key section when the random X carries the hybrid bit.
TEST(NTCP2Handshake, ProbeIsDrainedWithoutAnswer) {
  FixedClock clock(kNow);
  // Two engines, so that the probe bytes do not depend on how many draws the responders make.
  std::mt19937 rng(59), draws(61);
  Peers p = MakePeers(rng);
  size_t longest = 0, hybridReads = 0;
  for (int i = 0; i < 300; i++) {
    for (int version : {2, 4}) {
      SCOPED_TRACE(std::to_string(i) + ", version " + std::to_string(version));
      NTCP2Establisher bob(p.bob, Draws(draws), version);
      ASSERT_EQ(bob.Start(), Status::eRead);
      ASSERT_EQ(bob.GetBytesToRead(), 64u);
      auto probe = RandomBytes(rng, 64);
      Status s = bob.Receive(probe.data(), 64);
      // More input is wanted here only when X carries the hybrid bit and the responder runs a
      // hybrid. With version 2 each probe is closed after the first 64 bytes, whatever the bit
      // says.
      if (s == Status::eRead) {
        // the hybrid bit of the decrypted X: the encapsulation key of ML-KEM-768 follows
        ASSERT_EQ(version, 4);
        ASSERT_EQ(bob.GetBytesToRead(), 1184u + 16);
        hybridReads++;
        auto section = RandomBytes(rng, 1200);
        s = bob.Receive(section.data(), section.size());
      }
      ASSERT_EQ(s, Status::eClose);
      EXPECT_TRUE(bob.TakeOutput().empty());
      const size_t more = bob.GetBytesToRead();
      ASSERT_LE(more, 286u);
      longest = std::max(longest, more);
      // Zero means the connection closes at once, and there is no drain to play through.
      if (!more) continue;
      auto rest = RandomBytes(rng, more);
      // The status stays eClose while the drain is read, so a caller has to look at
      // GetBytesToRead() to know whether to go on reading before it closes.
      EXPECT_EQ(bob.Receive(rest.data(), more), Status::eClose);
      EXPECT_EQ(bob.GetBytesToRead(), 0u);
      EXPECT_TRUE(bob.TakeOutput().empty());
    }
  }
  EXPECT_GT(longest, 250u);
  // The hybrid bit of a random X is set about half the time, so around 150 of the 300 version 4
  // probes should ask for the key section. The bounds leave wide room on both sides.
  EXPECT_GT(hybridReads, 100u);
  EXPECT_LT(hybridReads, 200u);
  // The length is the draw modulo 287: 287 and 574 give 0, and 286 is the longest drain.
  for (uint32_t draw : {287u, 574u, 286u}) {
    NTCP2Establisher bob(p.bob, Always(draw), 2);
    bob.Start();
    auto probe = RandomBytes(rng, 64);
    EXPECT_EQ(bob.Receive(probe.data(), 64), Status::eClose);
    EXPECT_EQ(bob.GetBytesToRead(), draw % 287);
  }
}

TEST(NTCP2Handshake, VersionsMapToCryptoTypes) {
  // Only 3, 4 and 5 select a hybrid. Values outside 2 to 5, negative ones included, fall back to
  // type 4, so a bad setting still yields a usable type.
  const std::pair<int, uint16_t> cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 5}, {4, 6}, {5, 7}, {6, 4}, {-3, 4}};
  for (auto [version, type] : cases) EXPECT_EQ(NTCP2VersionToCryptoType(version), type) << version;
  EXPECT_STREQ(GetNTCP2ProtocolName(6), "Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256");
  // An unknown type gives an empty string and not a null pointer, which EXPECT_STREQ would tell
  // apart.
  EXPECT_STREQ(GetNTCP2ProtocolName(8), "");
}

}  // namespace

// 10,000 connections that send 64 random bytes as their SessionRequest: each kind of failed
// check (about half ask for ML-KEM, the others fail the AEAD check) is logged once.
TEST(NTCP2Handshake, RandomSessionRequestsLogOnce) {
  std::mt19937 rng(67);
  Peers p = MakePeers(rng);
  constexpr int kConnections = 10000;
  LogCapture log("warn");
  for (int i = 0; i < kConnections; i++) {
    // A new establisher stands for each connection, so logging once has to hold across these
    // objects and cannot rest on state kept in one of them. No clock is fixed, because random
    // bytes are refused before their time would be looked at.
    NTCP2Establisher bob(p.bob, Always(30), 2);
    ASSERT_EQ(bob.Start(), Status::eRead);
    std::vector<uint8_t> request(64);
    for (auto& b : request) b = uint8_t(rng());
    EXPECT_EQ(Feed(bob, request).status, Status::eClose);
  }
  const auto lines = log.StopAndRead();
  std::printf("[ ntcp2 ] %zu warning lines for %d random SessionRequests\n", lines.size(), kConnections);
  EXPECT_EQ(LogCapture::Count(lines, "NTCP2: SessionRequest AEAD verification failed"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "NTCP2: SessionRequest ML-KEM requested but not supported"), 1u);
  // The two lines counted above, with room for one more.
  EXPECT_LE(lines.size(), 3u);
}
