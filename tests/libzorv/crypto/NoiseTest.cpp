#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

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

// OpenSSL's SHA-256, so that the Noise initial values are checked against a computation that
// shares nothing with the code under test (which hashes with its own engine).
std::array<uint8_t, 32> Sha256Reference(const std::vector<uint8_t>& msg) {
  std::array<uint8_t, 32> out;
  SHA256(msg.data(), msg.size(), out.data());
  return out;
}

TEST(Noise, ReferenceSha256) {
  EXPECT_EQ(ToHex(Sha256Reference({}).data(), 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(Sha256Reference(Bytes("abc")).data(), 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256Reference(Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")).data(), 32),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

using Init = std::function<void(NoiseSymmetricState&, const uint8_t*)>;

struct ProtocolCase {
  const char* name;
  Init init;
};

std::vector<ProtocolCase> Protocols() {
  auto mlkem = [](void (*f)(NoiseSymmetricState&, uint16_t, const uint8_t*), uint16_t type) {
    return [f, type](NoiseSymmetricState& s, const uint8_t* pub) { f(s, type, pub); };
  };
  return {
      {"Noise_N_25519_ChaChaPoly_SHA256", InitNoiseNState},
      {"Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256", InitNoiseStateNTCP2},
      {"Noise_XKchaobfse+hs1+hs2+hs3_25519_ChaChaPoly_SHA256", InitNoiseStateSSU2},
      {"Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256", InitNoiseStateRatchet},
      {"Noise_IKhfselg2_25519+MLKEM512_ChaChaPoly_SHA256", mlkem(InitNoiseStateRatchetMLKEM, 5)},
      {"Noise_IKhfselg2_25519+MLKEM768_ChaChaPoly_SHA256", mlkem(InitNoiseStateRatchetMLKEM, 6)},
      {"Noise_IKhfselg2_25519+MLKEM1024_ChaChaPoly_SHA256", mlkem(InitNoiseStateRatchetMLKEM, 7)},
      {"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256", mlkem(InitNoiseStateNTCP2MLKEM, 5)},
      {"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256", mlkem(InitNoiseStateNTCP2MLKEM, 6)},
      {"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM1024_ChaChaPoly_SHA256", mlkem(InitNoiseStateNTCP2MLKEM, 7)},
      {"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256", mlkem(InitNoiseStateSSU2MLKEM, 5)},
      {"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256", mlkem(InitNoiseStateSSU2MLKEM, 6)},
  };
}

TEST(Noise, InitialStatesOfEveryProtocol) {
  uint8_t pub[32];
  RAND_bytes(pub, 32);
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    std::string name = p.name;
    // h0 := name padded to 32 bytes, or SHA-256(name) when longer; ck := h0;
    // h := SHA-256(SHA-256(h0) || responder static key).
    std::vector<uint8_t> h0;
    if (name.size() <= 32) {
      h0 = Bytes(name);
      h0.resize(32, 0);
    } else {
      auto d = Sha256Reference(Bytes(name));
      h0.assign(d.begin(), d.end());
    }
    auto hh = Sha256Reference(h0);
    std::vector<uint8_t> mix(hh.begin(), hh.end());
    mix.insert(mix.end(), pub, pub + 32);
    auto h = Sha256Reference(mix);

    NoiseSymmetricState state;
    state.m_N = 77;
    p.init(state, pub);
    EXPECT_EQ(ToHex(state.m_CK, 32), ToHex(h0));
    EXPECT_EQ(ToHex(state.m_H, 32), ToHex(h.data(), 32));
    EXPECT_EQ(state.m_N, 0u);
  }
}

TEST(Noise, MlKemInitialisersIgnoreTypesOutsideTheirRange) {
  struct Case {
    void (*init)(NoiseSymmetricState&, uint16_t, const uint8_t*);
    uint16_t type;
  };
  const Case cases[] = {{InitNoiseStateRatchetMLKEM, 4}, {InitNoiseStateRatchetMLKEM, 8},
                        {InitNoiseStateNTCP2MLKEM, 0},   {InitNoiseStateNTCP2MLKEM, 8},
                        {InitNoiseStateSSU2MLKEM, 4},    {InitNoiseStateSSU2MLKEM, 7}};
  uint8_t pub[32] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    NoiseSymmetricState state;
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
  NoiseSymmetricState a, b;
  RAND_bytes(a.m_H, 32);
  std::memcpy(b.m_H, a.m_H, 32);
  auto x = Bytes("first part"), y = Bytes("second");
  a.MixHash(x.data(), x.size());
  std::vector<uint8_t> expect(b.m_H, b.m_H + 32);
  expect.insert(expect.end(), x.begin(), x.end());
  EXPECT_EQ(ToHex(a.m_H, 32), ToHex(Sha256Reference(expect).data(), 32));

  b.MixHash({{x.data(), x.size()}, {y.data(), y.size()}});
  expect.insert(expect.end(), y.begin(), y.end());
  EXPECT_EQ(ToHex(b.m_H, 32), ToHex(Sha256Reference(expect).data(), 32));
}

TEST(Noise, MixKeyDerivesChainingAndCipherKeyAndResetsCounter) {
  NoiseSymmetricState s;
  RAND_bytes(s.m_CK, 32);
  s.m_N = 9;
  uint8_t ss[32];
  RAND_bytes(ss, 32);
  // HKDF(ck, ss, "", 64) written out: PRK = HMAC(ck, ss); T1 = HMAC(PRK, 01); T2 = HMAC(PRK, T1 || 02)
  uint8_t prk[32], t1[32], t2[32];
  unsigned int l = 32;
  HMAC(EVP_sha256(), s.m_CK, 32, ss, 32, prk, &l);
  uint8_t one = 1;
  HMAC(EVP_sha256(), prk, 32, &one, 1, t1, &l);
  uint8_t m2[33];
  std::memcpy(m2, t1, 32);
  m2[32] = 2;
  HMAC(EVP_sha256(), prk, 32, m2, 33, t2, &l);
  s.MixKey(ss);
  EXPECT_EQ(ToHex(s.GetCK(), 32), ToHex(t1, 32));
  EXPECT_EQ(ToHex(s.GetK(), 32), ToHex(t2, 32));
  EXPECT_EQ(s.m_N, 0u);
}

TEST(Noise, EncryptUsesCounterNonceAndHashAsAssociatedData) {
  NoiseSymmetricState s;
  RAND_bytes(s.m_H, 32);
  RAND_bytes(s.m_CK, 64);
  s.m_N = 0;
  auto msg = Bytes("payload of a handshake message");
  std::vector<uint8_t> out(msg.size() + 16), expected(msg.size() + 16);
  ASSERT_TRUE(s.Encrypt(msg.data(), out.data(), msg.size()));
  ASSERT_TRUE(s.Encrypt(msg.data(), out.data(), msg.size()));
  EXPECT_EQ(s.m_N, 2u);
  // the third message uses nonce 00000000 0200000000000000
  ASSERT_TRUE(s.Encrypt(msg.data(), out.data(), msg.size()));
  const uint8_t nonce[12] = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(AEADChaCha20Poly1305(msg.data(), msg.size(), s.m_H, 32, s.GetK(), nonce, expected.data(),
                                   expected.size(), true));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(s.m_N, 3u);
}

TEST(Noise, InitiatorAndResponderAgreeAndFailedDecryptKeepsCounter) {
  uint8_t pub[32], ss[32];
  RAND_bytes(pub, 32);
  RAND_bytes(ss, 32);
  NoiseSymmetricState alice, bob;
  InitNoiseStateNTCP2(alice, pub);
  InitNoiseStateNTCP2(bob, pub);
  alice.MixKey(ss);
  bob.MixKey(ss);
  auto msg = Bytes("options block");
  std::vector<uint8_t> sealed(msg.size() + 16), opened(msg.size());
  ASSERT_TRUE(alice.Encrypt(msg.data(), sealed.data(), msg.size()));

  auto bad = sealed;
  bad.back() ^= 1;
  EXPECT_FALSE(bob.Decrypt(bad.data(), opened.data(), msg.size()));
  EXPECT_EQ(bob.m_N, 0u);
  ASSERT_TRUE(bob.Decrypt(sealed.data(), opened.data(), msg.size()));
  EXPECT_EQ(opened, msg);
  EXPECT_EQ(bob.m_N, 1u);

  // the same keys with another hash cannot open it: h is the associated data
  NoiseSymmetricState other;
  InitNoiseStateNTCP2(other, pub);
  other.MixKey(ss);
  other.m_H[0] ^= 1;
  EXPECT_FALSE(other.Decrypt(sealed.data(), opened.data(), msg.size()));
}

}  // namespace
