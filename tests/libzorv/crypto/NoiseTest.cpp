/*
 * Checks the Noise symmetric state, which holds a handshake hash, a chaining key with a cipher key
 * behind it, and a message counter. An initialiser fills the state from a protocol name and the
 * responder's public key, MixHash and MixKey advance it, and Encrypt and Decrypt use the current
 * key, counter and hash. Most expected values were computed separately in Python, so both sides
 * making the same mistake would not go unnoticed.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/CryptoTestUtil.h"

using namespace i2p::crypto;
using zorv_test::Bytes;
using zorv_test::ToHex;

namespace {

using Init = std::function<void(NoiseSymmetricState&, const uint8_t*)>;

// h0 = the name padded to 32 bytes, or SHA-256(name) when longer; ck = h0;
// h = SHA-256(SHA-256(h0) || responder static key). Computed with Python's hashlib for the
// responder key 01 02 .. 20.
struct ProtocolCase {
  // Used only as a trace label. The initialiser does not receive it, so a wrong protocol name
  // inside the initialiser shows up as a different ck.
  const char* name;
  Init init;
  const char* ck;
  const char* h;
};

// Builds the table of known starting states. The first name has 31 characters, so its ck is the
// text itself plus one zero byte; the others are longer than 32 and appear as hashes.
std::vector<ProtocolCase> Protocols() {
  // Turns an initialiser that also needs a crypto type into the two-argument form of the table.
  // Function and type are captured by value because the returned lambda outlives this call. Types
  // 5, 6 and 7 stand for ML-KEM-512, 768 and 1024.
  auto mlkem = [](void (*f)(NoiseSymmetricState&, uint16_t, const uint8_t*), uint16_t type) {
    return [f, type](NoiseSymmetricState& s, const uint8_t* pub) { f(s, type, pub); };
  };
  return {
      {"Noise_N_25519_ChaChaPoly_SHA256", InitNoiseNState,
       "4e6f6973655f4e5f32353531395f436861436861506f6c795f53484132353600",
       "8010069d7c5b78e8b8604560934e1c2884ebcbcdc0fb1d51c53b3bbd7865f40e"},
      {"Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256", InitNoiseStateNTCP2,
       "72e842c545e18080d39c4493bb91d7edf228981771218c1f624e206f28d32f71",
       "f33edeaffb32f1e143f69459b415f7f1529d597292a6c9b80f57ede96a33e1ab"},
      {"Noise_XKchaobfse+hs1+hs2+hs3_25519_ChaChaPoly_SHA256", InitNoiseStateSSU2,
       "b13722817423a8fdf42df2e60ed1edf41b93071db1ec24a367f784ec270d8132",
       "09dc4e0ef509f484f33c6e09b6e0292f50491f451211af407a5e12687c86381b"},
      {"Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256", InitNoiseStateRatchet,
       "4caf11ef2c8e36564c53e88885064dbaacbe0054ad178f8079a646827e6ee40c",
       "13b2a57269b64c0c55cdb628d7cbe53851f6dfc6c09947ec83c4118939760526"},
      {"Noise_IKhfselg2_25519+MLKEM512_ChaChaPoly_SHA256", mlkem(InitNoiseStateRatchetMLKEM, 5),
       "b08fb1739266c990457fddc64e5540d80a379906922a78c4b1ef8606d0159f4d",
       "2c5fa4f2df7226c92dc7232eb0cc28a9a802c277eb168a9049e56ecd311a8c10"},
      {"Noise_IKhfselg2_25519+MLKEM768_ChaChaPoly_SHA256", mlkem(InitNoiseStateRatchetMLKEM, 6),
       "3603902df9a22a5ec93ddb8fa81bdb4bae9d939cdfafde554913fe98f84ad4bd",
       "c282604b6982251ae41c6d90a25137dcb094e7699d5e0ada067be744d52da045"},
      {"Noise_IKhfselg2_25519+MLKEM1024_ChaChaPoly_SHA256", mlkem(InitNoiseStateRatchetMLKEM, 7),
       "86a53644c612d571a12dd8b60a009f2c1aa87d22a4ff2bcd6134976da149eb4a",
       "4c220e9535ef9495157cfc56cfef2626bf0c7f0fcfbf308604397db34c71b585"},
      {"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256", mlkem(InitNoiseStateNTCP2MLKEM, 5),
       "f99f6c60ea06787f8dc23fa3e9f7c0a5347710c11d99e0e99ce3902b92320720",
       "29ad66ff2bc058f454c20bad0338b13034e983faf1a7050531a0ef44703bd196"},
      {"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256", mlkem(InitNoiseStateNTCP2MLKEM, 6),
       "b9c3445611cc80ecca15de37a41ab6c6fb59db83eb1e9d7e2763a8a534ec53d1",
       "097c57dee9ecfc5f29c3d0480c4a1c9136b815109c037e3b3400a9e77cfcb65e"},
      {"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM1024_ChaChaPoly_SHA256", mlkem(InitNoiseStateNTCP2MLKEM, 7),
       "97e68d27494150ea80548e7304453f6129bc078b140513be9a55b207a2da370c",
       "f001c6b7401321175018aaefacada206211e78ee44a16479815bfe11ef216794"},
      {"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256", mlkem(InitNoiseStateSSU2MLKEM, 5),
       "1622454dbea3f77bcf5a0b60f856e054a67972742ab71adf39387d35f8904168",
       "01ba77f44f6a32620b3318cd57f06e74f7936c9b594d1931f843c6132608faab"},
      {"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256", mlkem(InitNoiseStateSSU2MLKEM, 6),
       "06458d7f4a0e53d37bdbbb747799a104c752000be0d12a83037be3d1db77f290",
       "e2531a984a249933722bd11a27e02d53d98f964825d4b5704d83ecc1452ad49a"},
  };
}

TEST(Noise, InitialStatesOfEveryProtocol) {
  uint8_t pub[32];
  // Gives 01 02 .. 20, the key the table's hashes were computed for; any other key would change
  // every h but no ck.
  for (int i = 0; i < 32; i++) pub[i] = uint8_t(i + 1);
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    NoiseSymmetricState state;
    // A value other than zero, so that the check of m_N below proves the initialiser resets it.
    state.m_N = 77;
    p.init(state, pub);
    // Only the first 32 of the 64 bytes are compared, as the second half holds the cipher key,
    // which MixKey sets later.
    EXPECT_EQ(ToHex(state.m_CK, 32), p.ck);
    EXPECT_EQ(ToHex(state.m_H, 32), p.h);
    EXPECT_EQ(state.m_N, 0u);
  }
}

TEST(Noise, MlKemInitialisersIgnoreTypesOutsideTheirRange) {
  struct Case {
    void (*init)(NoiseSymmetricState&, uint16_t, const uint8_t*);
    uint16_t type;
  };
  // The ratchet and NTCP2 variants accept 5 to 7, so 4 and 8 lie just outside. The SSU2 variant
  // ends at 6, which makes 7 a refused value here.
  const Case cases[] = {{InitNoiseStateRatchetMLKEM, 4}, {InitNoiseStateRatchetMLKEM, 8},
                        {InitNoiseStateNTCP2MLKEM, 0},   {InitNoiseStateNTCP2MLKEM, 8},
                        {InitNoiseStateSSU2MLKEM, 4},    {InitNoiseStateSSU2MLKEM, 7}};
  uint8_t pub[32] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    NoiseSymmetricState state;
    // Distinct fill patterns make any write visible. An ignored type must leave hash, both keys
    // and counter as they were.
    std::memset(state.m_H, 0x11, 32);
    std::memset(state.m_CK, 0x22, 64);
    state.m_N = 5;
    c.init(state, c.type, pub);
    for (uint8_t b : state.m_H) ASSERT_EQ(b, 0x11);
    for (uint8_t b : state.m_CK) ASSERT_EQ(b, 0x22);
    EXPECT_EQ(state.m_N, 5u);
  }
}

TEST(Noise, MixHashSingleAndListForms) {
  // SHA-256(h || x) and SHA-256(h || x || y) for h = 32 bytes of A5 (Python's hashlib)
  NoiseSymmetricState a, b;
  // Both states start from the same hash, so the results differ only through what is mixed in.
  std::memset(a.m_H, 0xA5, 32);
  std::memset(b.m_H, 0xA5, 32);
  auto x = Bytes("first part"), y = Bytes("second");
  a.MixHash(x.data(), x.size());
  EXPECT_EQ(ToHex(a.m_H, 32), "c312be27b559e2323bf4d364e572eef0f338138ca48f579aa6dd9e123a1d6d10");
  // The list is hashed in one pass together with h. Two single calls would give SHA-256(SHA-256(h
  // || x) || y) instead, so the two forms are not interchangeable.
  b.MixHash({{x.data(), x.size()}, {y.data(), y.size()}});
  EXPECT_EQ(ToHex(b.m_H, 32), "bf77a1fc88d22c71c47197f2a4fde2812b194eae9f384eb56fa3064b88cd99f6");
}

TEST(Noise, MixKeyDerivesChainingAndCipherKeyAndResetsCounter) {
  // HKDF(ck, ss, "", 64) for ck = 20 21 .. 3f, ss = 40 41 .. 5f (Python's hmac):
  // PRK = HMAC(ck, ss); ck = HMAC(PRK, 01); k = HMAC(PRK, ck || 02)
  NoiseSymmetricState s;
  uint8_t ss[32];
  for (int i = 0; i < 32; i++) {
    s.m_CK[i] = uint8_t(0x20 + i);
    ss[i] = uint8_t(0x40 + i);
  }
  // Starts away from zero to show that a new cipher key also restarts the counter.
  s.m_N = 9;
  s.MixKey(ss);
  EXPECT_EQ(ToHex(s.GetCK(), 32), "8668e79105b6c24149dd5986f5c565556be786dff71962181abb86593c4eb0ae");
  EXPECT_EQ(ToHex(s.GetK(), 32), "254614936a8cfa60455ec9a6a645b0cc3dfd95dcbca4c9e1d492f6ee0b61a295");
  EXPECT_EQ(s.m_N, 0u);
}

TEST(Noise, EncryptUsesCounterNonceAndHashAsAssociatedData) {
  // ChaCha20-Poly1305 (Python's cryptography) with k = 64 65 .. 83, nonce 00000000 0200000000000000
  // and associated data h = SHA-256("handshake hash")
  NoiseSymmetricState s;
  const auto h = zorv_test::FromHex("1f23d8ceec8ae4c294b8b07b47aaf8b4fee09f9a41b0245889c464bb57a3797c");
  std::memcpy(s.m_H, h.data(), 32);
  // The cipher key is written straight into the second half of m_CK, so this test does not depend
  // on MixKey.
  for (int i = 0; i < 32; i++) s.m_CK[32 + i] = uint8_t(100 + i);
  s.m_N = 0;
  auto msg = Bytes("payload of a handshake message");
  // The output needs 16 bytes more than the message for the authentication tag: 30 + 16 = 46
  // bytes, or 92 hex digits.
  std::vector<uint8_t> out(msg.size() + 16);
  // The first two calls only move the counter from 0 to 2, and their output is overwritten. The
  // third uses nonce 2 and is compared. Its expected value is based on the h set above, so Encrypt
  // must leave m_H unchanged.
  ASSERT_TRUE(s.Encrypt(msg.data(), out.data(), msg.size()));
  ASSERT_TRUE(s.Encrypt(msg.data(), out.data(), msg.size()));
  EXPECT_EQ(s.m_N, 2u);
  ASSERT_TRUE(s.Encrypt(msg.data(), out.data(), msg.size()));
  EXPECT_EQ(ToHex(out),
            "34e7233bfe5014bf014d6af7736743cdad5de99f381f69725598af72fa4194142b2ebc922eeb5134e763d1ff4035");
  EXPECT_EQ(s.m_N, 3u);
}

TEST(Noise, InitiatorAndResponderAgreeAndFailedDecryptKeepsCounter) {
  uint8_t pub[32], ss[32];
  RAND_bytes(pub, 32);
  RAND_bytes(ss, 32);
  NoiseSymmetricState alice, bob;
  // Same protocol and same public key give equal hashes and chaining keys, and the shared ss then
  // gives equal cipher keys.
  InitNoiseStateNTCP2(alice, pub);
  InitNoiseStateNTCP2(bob, pub);
  alice.MixKey(ss);
  bob.MixKey(ss);
  auto msg = Bytes("options block");
  std::vector<uint8_t> sealed(msg.size() + 16), opened(msg.size());
  ASSERT_TRUE(alice.Encrypt(msg.data(), sealed.data(), msg.size()));

  auto bad = sealed;
  // The last byte belongs to the tag, so the ciphertext itself is intact and only authentication
  // can fail.
  bad.back() ^= 1;
  EXPECT_FALSE(bob.Decrypt(bad.data(), opened.data(), msg.size()));
  // The message was sealed with nonce 0. If the failed attempt had advanced the counter, the
  // genuine message would be tried with nonce 1 and refused as well.
  EXPECT_EQ(bob.m_N, 0u);
  ASSERT_TRUE(bob.Decrypt(sealed.data(), opened.data(), msg.size()));
  EXPECT_EQ(opened, msg);
  EXPECT_EQ(bob.m_N, 1u);

  // the same keys with another hash cannot open it: h is the associated data
  NoiseSymmetricState other;
  InitNoiseStateNTCP2(other, pub);
  other.MixKey(ss);
  // Key and counter still match the sender's here, so the changed hash is the only possible cause
  // of the failure.
  other.m_H[0] ^= 1;
  EXPECT_FALSE(other.Decrypt(sealed.data(), opened.data(), msg.size()));
}

}  // namespace
