// SHA-256 engine: digests against OpenSSL in both the SHA-extension and the portable rounds,
// the side-by-side lanes against single compressions, and the paired HKDF against two plain
// derivations (including the long-input fallback and outputs written over inputs).

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/Sha256.h"

using namespace i2p::crypto;

namespace {

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  if (n) RAND_bytes(v.data(), int(n));
  return v;
}

// Runs each test once with the SHA extensions (when the CPU has them) and once without.
class Sha256Modes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    m_Was = Sha256IsAccelerated();
    if (Sha256SetAccelerated(GetParam()) != GetParam()) {
      Sha256SetAccelerated(m_Was);
      GTEST_SKIP() << "this CPU has no SHA extensions";
    }
  }
  void TearDown() override { Sha256SetAccelerated(m_Was); }

 private:
  bool m_Was = false;
};

}  // namespace

TEST_P(Sha256Modes, DigestMatchesOpenSSLAcrossLengthsAndSplits) {
  // Lengths around the 55/56-byte padding edge and the block size; every update split.
  const size_t lens[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 1079, 4097};
  for (size_t len : lens) {
    const auto data = Random(len);
    uint8_t want[32], got[32];
    SHA256(data.data(), len, want);
    Sha256Hash(data.data(), len, got);
    ASSERT_EQ(0, std::memcmp(want, got, 32)) << len;
    for (size_t cut : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), len / 2, len}) {
      if (cut > len) continue;
      Sha256Hasher h;
      h.Update(data.data(), cut);
      h.Update(data.data() + cut, 0);
      for (size_t off = cut; off < len; off += 17) h.Update(data.data() + off, std::min<size_t>(17, len - off));
      h.Final(got);
      ASSERT_EQ(0, std::memcmp(want, got, 32)) << len << " cut " << cut;
    }
  }
}

TEST_P(Sha256Modes, StandardVectors) {
  const struct {
    std::string msg;
    const char* hex;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    uint8_t d[32];
    Sha256Hash(reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size(), d);
    char hex[65];
    for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_EQ(std::string(hex), c.hex) << c.msg;
  }
}

TEST_P(Sha256Modes, LanesEqualSingleCompressions) {
  const auto blocks = Random(4 * SHA256_BLOCK_SIZE);
  uint32_t want[4][8], two[2][8], four[4][8];
  for (int l = 0; l < 4; l++) {
    for (int i = 0; i < 8; i++) want[l][i] = SHA256_IV[i] ^ uint32_t(l * 0x01010101);
    std::memcpy(four[l], want[l], 32);
    if (l < 2) std::memcpy(two[l], want[l], 32);
  }
  uint32_t* const s2[2] = {two[0], two[1]};
  const uint8_t* const b2[2] = {blocks.data(), blocks.data() + 64};
  Sha256Compress2(s2, b2);
  uint32_t* const s4[4] = {four[0], four[1], four[2], four[3]};
  const uint8_t* const b4[4] = {blocks.data(), blocks.data() + 64, blocks.data() + 128, blocks.data() + 192};
  Sha256Compress4(s4, b4);
  for (int l = 0; l < 4; l++) Sha256Compress(want[l], blocks.data() + 64 * l, 1);
  for (int l = 0; l < 2; l++) EXPECT_EQ(0, std::memcmp(two[l], want[l], 32)) << l;
  for (int l = 0; l < 4; l++) EXPECT_EQ(0, std::memcmp(four[l], want[l], 32)) << l;
}

TEST_P(Sha256Modes, PairedHkdfEqualsTwoDerivations) {
  // Keys and infos up to the one-block limits (55 and 22 bytes) and just past them (plain path).
  const size_t keyLens[] = {0, 1, 32, 55, 56, 100};
  const size_t infoLens[] = {0, 16, 22, 23, 40};
  for (size_t ka : keyLens)
    for (size_t ia : infoLens) {
      const size_t kb = keyLens[(ka + ia) % 6], ib = infoLens[(ka * 3 + ia) % 5];
      const auto saltA = Random(32), saltB = Random(32), keyA = Random(ka), keyB = Random(kb);
      const std::string infoA(ia, 'a'), infoB(ib, 'b');
      uint8_t wantA[64], wantB[64], gotA[64], gotB[64];
      HKDF(saltA.data(), ka ? keyA.data() : nullptr, ka, infoA, wantA, 64);
      HKDF(saltB.data(), kb ? keyB.data() : nullptr, kb, infoB, wantB, 64);
      HKDF64Pair({saltA.data(), ka ? keyA.data() : nullptr, ka, infoA, gotA},
                 {saltB.data(), kb ? keyB.data() : nullptr, kb, infoB, gotB});
      SCOPED_TRACE("key " + std::to_string(ka) + "/" + std::to_string(kb) + " info " + std::to_string(ia) + "/" +
                   std::to_string(ib));
      EXPECT_EQ(0, std::memcmp(gotA, wantA, 64));
      EXPECT_EQ(0, std::memcmp(gotB, wantB, 64));
    }
}

TEST_P(Sha256Modes, PairedHkdfReadsEveryInputBeforeWriting) {
  // The ratchet form: each chain written over its own salt; and outputs over the other input.
  for (const std::string& infoA : {std::string("SessionTagKeyGen"), std::string(30, 'x')}) {
    const auto salts = Random(64), key = Random(32);
    uint8_t wantA[64], wantB[64];
    HKDF(salts.data(), key.data(), 32, infoA, wantA, 64);
    HKDF(salts.data() + 32, nullptr, 0, "SymmetricRatchet", wantB, 64);

    uint8_t chainA[64], chainB[64];
    std::memcpy(chainA, salts.data(), 32);
    std::memcpy(chainB, salts.data() + 32, 32);
    HKDF64Pair({chainA, key.data(), 32, infoA, chainA}, {chainB, nullptr, 0, "SymmetricRatchet", chainB});
    EXPECT_EQ(0, std::memcmp(chainA, wantA, 64)) << infoA;
    EXPECT_EQ(0, std::memcmp(chainB, wantB, 64)) << infoA;

    // a's output over b's salt, b's output over a's key.
    uint8_t area[64 + 64];
    std::memcpy(area, salts.data() + 32, 32);  // b's salt at area[0..31]
    uint8_t keyArea[64];
    std::memcpy(keyArea, key.data(), 32);
    HKDF64Pair({salts.data(), keyArea, 32, infoA, area}, {area, nullptr, 0, "SymmetricRatchet", keyArea});
    EXPECT_EQ(0, std::memcmp(area, wantA, 64)) << infoA;
    EXPECT_EQ(0, std::memcmp(keyArea, wantB, 64)) << infoA;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Sha256Modes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Extensions" : "Portable"; });
