/*
 * Tests the ML-KEM key pairs used by the hybrid crypto types 5, 6 and 7. One side generates keys
 * and hands over its public key as raw bytes; the other loads it, encapsulates a secret and
 * returns the ciphertext for decapsulation. Further tests cover damaged ciphertexts, refused
 * public keys and calls without a key. Several failures are visible only in the log or in
 * untouched buffers, so the exact log texts are part of what is checked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/CryptoTestUtil.h"
#include "crypto/PostQuantum.h"

using namespace i2p::crypto;
using zorv_test::CaptureLog;
using zorv_test::ToHex;

namespace {

struct TypeCase {
  uint16_t type;
  const char* name;  // null: no ML-KEM part
  size_t publicKeyLen;
  size_t ciphertextLen;
};

// The hybrid crypto types and their parameter sets (FIPS 203 sizes).
const TypeCase kTypes[] = {
    {0, nullptr, 0, 0},
    {4, nullptr, 0, 0},
    {5, "ML-KEM-512", 800, 768},
    {6, "ML-KEM-768", 1184, 1088},
    {7, "ML-KEM-1024", 1568, 1568},
    {8, nullptr, 0, 0},
};

TEST(MlKem, HybridTypeTable) {
  for (const auto& c : kTypes) {
    SCOPED_TRACE(c.type);
    auto pair = MlKemKeyPair::CreateForCryptoType(c.type);
    if (!c.name) {
      EXPECT_EQ(pair, nullptr);
      EXPECT_EQ(GetMlKemParameters(c.type), nullptr);
      continue;
    }
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->GetAlgorithmName(), c.name);
    EXPECT_EQ(pair->GetPublicKeyLen(), c.publicKeyLen);
    EXPECT_EQ(pair->GetCiphertextLen(), c.ciphertextLen);
    EXPECT_FALSE(pair->HasKey());
    // Comparing addresses shows that the lookup returns the table entry itself, at index type - 5:
    // type 6 gives entry 1.
    EXPECT_EQ(&MLKEM_PARAMETERS[c.type - 5], GetMlKemParameters(c.type));
  }
}

// Carries only the crypto type, so each TEST_P below runs once for every set listed at the end.
class MlKemSet : public ::testing::TestWithParam<uint16_t> {};

TEST_P(MlKemSet, InitiatorAndResponderShareTheSecret) {
  auto alice = MlKemKeyPair::CreateForCryptoType(GetParam());
  auto bob = MlKemKeyPair::CreateForCryptoType(GetParam());
  ASSERT_TRUE(alice && bob);
  std::string log = CaptureLog([&] { alice->GenerateKeys(); });
  EXPECT_NE(log.find("MLKEM: GenerateKeys [ openssl ]"), std::string::npos) << log;
  ASSERT_TRUE(alice->HasKey());

  // The buffers are sized from the pair because the calls below receive plain pointers and no
  // lengths.
  std::vector<uint8_t> pub(alice->GetPublicKeyLen()), ct(alice->GetCiphertextLen());
  alice->GetPublicKey(pub.data());
  bob->SetPublicKey(pub.data());
  ASSERT_TRUE(bob->HasKey());
  uint8_t s1[32], s2[32];
  bob->Encaps(ct.data(), s1);
  alice->Decaps(ct.data(), s2);
  EXPECT_EQ(ToHex(s1, 32), ToHex(s2, 32));

  // a second encapsulation gives another ciphertext and another secret
  std::vector<uint8_t> ct2(ct.size());
  uint8_t s3[32], s4[32];
  bob->Encaps(ct2.data(), s3);
  alice->Decaps(ct2.data(), s4);
  EXPECT_NE(ct2, ct);
  EXPECT_NE(ToHex(s3, 32), ToHex(s1, 32));
  EXPECT_EQ(ToHex(s3, 32), ToHex(s4, 32));
}

TEST_P(MlKemSet, ModifiedCiphertextGivesAnotherSecret) {
  auto alice = MlKemKeyPair::CreateForCryptoType(GetParam());
  auto bob = MlKemKeyPair::CreateForCryptoType(GetParam());
  alice->GenerateKeys();
  std::vector<uint8_t> pub(alice->GetPublicKeyLen()), ct(alice->GetCiphertextLen());
  alice->GetPublicKey(pub.data());
  bob->SetPublicKey(pub.data());
  uint8_t good[32], bad1[32], bad2[32];
  bob->Encaps(ct.data(), good);
  for (size_t pos : {size_t(0), ct.size() / 2, ct.size() - 1}) {
    SCOPED_TRACE(pos);
    // Starts from the intact ciphertext each time, so exactly one bit differs: in the first, the
    // middle or the last byte.
    auto mod = ct;
    mod[pos] ^= 0x01;
    alice->Decaps(mod.data(), bad1);
    alice->Decaps(mod.data(), bad2);
    // implicit rejection: a secret is produced, it differs, and it is deterministic
    EXPECT_NE(ToHex(bad1, 32), ToHex(good, 32));
    EXPECT_EQ(ToHex(bad1, 32), ToHex(bad2, 32));
  }
}

TEST_P(MlKemSet, WrongOrInvalidPublicKeysAreRefused) {
  auto alice = MlKemKeyPair::CreateForCryptoType(GetParam());
  alice->GenerateKeys();
  std::vector<uint8_t> pub(alice->GetPublicKeyLen() + 64);
  alice->GetPublicKey(pub.data());
  const size_t n = alice->GetPublicKeyLen();

  // keys of the other sets' lengths, one byte short or long
  std::vector<size_t> lengths = {n - 1, n + 1, 0};
  for (const auto& p : MLKEM_PARAMETERS)
    if (p.publicKeyLen != n) lengths.push_back(p.publicKeyLen);
  // Large enough for the longest case, 1568 + 1 = 1569 bytes. At most n key bytes are copied in,
  // so whatever follows them stays zero.
  std::vector<uint8_t> any(2000, 0);
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    // A new pair for each length, so HasKey cannot reflect an earlier round.
    auto bob = MlKemKeyPair::CreateForCryptoType(GetParam());
    std::memcpy(any.data(), pub.data(), std::min(len, n));
    std::string log = CaptureLog([&] { bob->SetPublicKey(any.data(), len); });
    EXPECT_NE(log.find("MLKEM: Failed to set public key data"), std::string::npos) << log;
    EXPECT_FALSE(bob->HasKey());
  }

  // the right length but coefficients out of range (FIPS 203 modulus check)
  std::vector<uint8_t> invalid(n, 0xFF);
  auto bob = MlKemKeyPair::CreateForCryptoType(GetParam());
  std::string log = CaptureLog([&] { bob->SetPublicKey(invalid.data()); });
  EXPECT_NE(log.find("MLKEM: Failed to set public key data"), std::string::npos) << log;
  EXPECT_FALSE(bob->HasKey());

  // a refused key also drops the key loaded before
  bob->SetPublicKey(pub.data());
  ASSERT_TRUE(bob->HasKey());
  // HasKey was true just before, so a pair that kept its old key after a refusal would fail here.
  bob->SetPublicKey(invalid.data());
  EXPECT_FALSE(bob->HasKey());
}

TEST_P(MlKemSet, OperationsWithoutKeyWriteNothing) {
  auto pair = MlKemKeyPair::CreateForCryptoType(GetParam());
  // The fill value 0x5C reveals any write: a call that fails for lack of a key must leave its
  // output buffers alone.
  std::vector<uint8_t> ct(pair->GetCiphertextLen(), 0x5C), pub(pair->GetPublicKeyLen(), 0x5C);
  uint8_t secret[32];
  std::memset(secret, 0x5C, 32);
  std::string log = CaptureLog([&] { pair->Encaps(ct.data(), secret); });
  EXPECT_NE(log.find("MLKEM: No public key for Encaps"), std::string::npos) << log;
  pair->Decaps(ct.data(), secret);
  pair->GetPublicKey(pub.data());
  for (uint8_t b : ct) ASSERT_EQ(b, 0x5C);
  for (uint8_t b : pub) ASSERT_EQ(b, 0x5C);
  for (uint8_t b : secret) ASSERT_EQ(b, 0x5C);

  // a responder holding only the peer's public key cannot decapsulate
  auto alice = MlKemKeyPair::CreateForCryptoType(GetParam());
  alice->GenerateKeys();
  alice->GetPublicKey(pub.data());
  pair->SetPublicKey(pub.data());
  // Succeeds with the public key alone and leaves a genuine ciphertext in ct, so the Decaps
  // failure below comes from the missing private key.
  pair->Encaps(ct.data(), secret);
  uint8_t other[32];
  std::memset(other, 0x5C, 32);
  log = CaptureLog([&] { pair->Decaps(ct.data(), other); });
  EXPECT_NE(log.find("MLKEM: Decaps failed"), std::string::npos) << log;
  for (uint8_t b : other) ASSERT_EQ(b, 0x5C);
}

// The generator names the instances Type5, Type6 and Type7, so a failing test shows its crypto
// type instead of an index.
INSTANTIATE_TEST_SUITE_P(AllSets, MlKemSet, ::testing::Values(5, 6, 7),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

}  // namespace
