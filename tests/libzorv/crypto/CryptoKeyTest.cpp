/*
 * Tests X25519 key agreement against RFC 7748 values, then the encryptors and decryptors over
 * ElGamal, ECIES on P-256 and X25519. The agreement tests give X25519Keys a private key, call
 * Agree with a peer's 32 bytes and compare the secret with a listed one or with the other side's.
 * The ElGamal and ECIES tests make a key pair, encrypt 222 bytes into a 514-byte block and decrypt
 * it again. The ratchet pair works differently: Encrypt writes out the public key and Decrypt is
 * an agreement. Several output buffers are filled with a marker byte first, so that an unwanted
 * write shows.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "crypto/CryptoTestUtil.h"

using namespace i2p::crypto;
using zorv_test::CaptureLog;
using zorv_test::Hex;
using zorv_test::ToHex;

namespace {

// ---------------------------------------------------------------------------------------
// X25519 (RFC 7748)

struct X25519Vector {
  const char* scalar;
  // Little-endian, so bit 255 is the top bit of the last byte: 0x93 in the second vector has it
  // set, 0x4c in the first does not.
  const char* u;
  const char* out;
};

// Section 5.2
const X25519Vector kX25519Vectors[] = {
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

TEST(X25519, Rfc7748FunctionVectors) {
  for (const auto& v : kX25519Vectors) {
    SCOPED_TRACE(v.scalar);
    auto k = Hex(v.scalar), u = Hex(v.u);
    X25519Keys keys;
    keys.SetPrivateKey(k.data());
    uint8_t out[32];
    if (u[31] & 0x80) {
      // RFC 7748 masks bit 255 of a received u; Agree refuses such an encoding instead, and
      // the masked form, the same u-coordinate, gives the RFC's result.
      EXPECT_FALSE(keys.Agree(u.data(), out));
      // In the second vector the last byte goes from 0x93 to 0x13.
      u[31] &= 0x7F;
    }
    ASSERT_TRUE(keys.Agree(u.data(), out));
    EXPECT_EQ(ToHex(out, 32), v.out);
  }
}

TEST(X25519, Rfc7748IteratedFunction) {
  // Section 5.2: k = u = 9; repeatedly k, u := X25519(k, u), k. After 1 and 1000 iterations.
  std::vector<uint8_t> k(32, 0), u(32, 0);
  // Little-endian 9, the X25519 base point: byte 0 holds the value and the rest stay zero.
  k[0] = u[0] = 9;
  X25519Keys keys;  // one object reused for every step
  for (int i = 1; i <= 1000; i++) {
    keys.SetPrivateKey(k.data());
    uint8_t out[32];
    ASSERT_TRUE(keys.Agree(u.data(), out));
    // u must take the old k before k receives the new output; in the other order both would hold
    // the same value and the chain would be wrong from the first step.
    u = k;
    k.assign(out, out + 32);
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  // Section 6.1
  auto alicePriv = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPriv = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const char* alicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const char* bobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  X25519Keys alice(alicePriv.data(), nullptr);  // public key derived
  X25519Keys bob;
  // With true the public key is computed as well, which the comparison with bobPub below needs.
  bob.SetPrivateKey(bobPriv.data(), true);
  EXPECT_EQ(ToHex(alice.GetPublicKey(), 32), alicePub);
  EXPECT_EQ(ToHex(bob.GetPublicKey(), 32), bobPub);
  uint8_t k1[32], k2[32];
  ASSERT_TRUE(alice.Agree(bob.GetPublicKey(), k1));
  ASSERT_TRUE(bob.Agree(alice.GetPublicKey(), k2));
  EXPECT_EQ(ToHex(k1, 32), shared);
  EXPECT_EQ(ToHex(k2, 32), shared);

  uint8_t priv[32];
  // The private bytes come back as they were given, without the bit masking X25519 applies when it
  // uses them: masked, the first byte 0x77 would read 0x70 and the last byte 0x2a would read 0x6a.
  alice.GetPrivateKey(priv);
  EXPECT_EQ(ToHex(priv, 32), ToHex(alicePriv));
  // a supplied public key is taken as it is
  auto given = Hex(bobPub);
  // Alice's private key with Bob's public key: the two do not belong together, so a constructor
  // that recomputed the public key would return alicePub here and fail the check.
  X25519Keys withPub(alicePriv.data(), given.data());
  EXPECT_EQ(ToHex(withPub.GetPublicKey(), 32), bobPub);
}

TEST(X25519, RefusedPeerKeys) {
  X25519Keys keys;
  keys.GenerateKeys();
  // Low-order points (all give an all-zero secret), also in non-canonical encodings, and
  // encodings with bit 255 set.
  const char* refused[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882bcf",  // a valid key with bit 255 set
  };
  // With p = 2^255 - 19, the entries beginning ec, ed and ee are p - 1, p and p + 1 in
  // little-endian, so the last two are 0 and 1 written in a second way.
  for (const char* hex : refused) {
    SCOPED_TRACE(hex);
    auto pub = Hex(hex);
    uint8_t out[32];
    std::memset(out, 0x77, 32);
    EXPECT_FALSE(keys.Agree(pub.data(), out));
  }
  uint8_t out[32];
  // A null peer key is reported as a failure like the refused encodings.
  EXPECT_FALSE(keys.Agree(nullptr, out));
  // and a good key still works on the same object afterwards
  X25519Keys peer;
  peer.GenerateKeys();
  uint8_t a[32], b[32];
  ASSERT_TRUE(keys.Agree(peer.GetPublicKey(), a));
  ASSERT_TRUE(peer.Agree(keys.GetPublicKey(), b));
  EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
}

TEST(X25519, KeysAndFlags) {
  X25519Keys empty;
  uint8_t out[32];
  // The base point, an acceptable peer value, so the refusal below comes from the missing private
  // key alone.
  uint8_t peer[32] = {9};
  EXPECT_FALSE(empty.Agree(peer, out));  // no key yet
  EXPECT_FALSE(empty.IsElligatorIneligible());
  empty.SetElligatorIneligible();
  EXPECT_TRUE(empty.IsElligatorIneligible());

  X25519Keys k;
  k.GenerateKeys();
  std::vector<uint8_t> first(k.GetPublicKey(), k.GetPublicKey() + 32);
  k.GenerateKeys();
  EXPECT_NE(ToHex(first), ToHex(k.GetPublicKey(), 32));
  // SetPrivateKey without calculatePublic keeps the old public bytes
  uint8_t priv[32];
  RAND_bytes(priv, 32);
  std::vector<uint8_t> before(k.GetPublicKey(), k.GetPublicKey() + 32);
  // Until the next SetPrivateKey call the object holds a new private key beside an old public key;
  // a caller passing false has to account for that mismatch.
  k.SetPrivateKey(priv, false);
  EXPECT_EQ(ToHex(before), ToHex(k.GetPublicKey(), 32));
  k.SetPrivateKey(priv, true);
  X25519Keys derived(priv, nullptr);
  EXPECT_EQ(ToHex(derived.GetPublicKey(), 32), ToHex(k.GetPublicKey(), 32));
}

// ---------------------------------------------------------------------------------------
// Encryptors and decryptors

TEST(CryptoKey, ElGamalEncryptorDecryptor) {
  uint8_t priv[256], pub[256], data[222], block[514], out[222];
  GenerateElGamalKeyPair(priv, pub);
  RAND_bytes(data, sizeof(data));
  // Held through the base class pointers, so the calls below go through the common interface
  // rather than the concrete types.
  std::unique_ptr<CryptoKeyEncryptor> enc = std::make_unique<ElGamalEncryptor>(pub);
  std::unique_ptr<CryptoKeyDecryptor> dec = std::make_unique<ElGamalDecryptor>(priv);
  enc->Encrypt(data, block);
  ASSERT_TRUE(dec->Decrypt(block, out));
  EXPECT_EQ(ToHex(out, 222), ToHex(data, 222));
  EXPECT_EQ(dec->GetPublicKeyLen(), 256u);
}

TEST(CryptoKey, ECIESP256RandomKeysRoundTrip) {
  for (int i = 0; i < 3; i++) {
    // The key buffers are 256 bytes although a P-256 public key fills 64 of them, 32 for x and 32
    // for y, which is the length GetPublicKeyLen reports.
    uint8_t priv[256], pub[256], data[222], block[514], out[222];
    CreateECIESP256RandomKeys(priv, pub);
    RAND_bytes(data, sizeof(data));
    ECIESP256Encryptor enc(pub);
    ECIESP256Decryptor dec(priv);
    enc.Encrypt(data, block);
    ASSERT_TRUE(dec.Decrypt(block, out));
    EXPECT_EQ(ToHex(out, 222), ToHex(data, 222));
    EXPECT_EQ(dec.GetPublicKeyLen(), 64u);
  }
  // a decryptor of another key fails
  uint8_t priv[256], pub[256], priv2[256], pub2[256], data[222] = {}, block[514], out[222];
  CreateECIESP256RandomKeys(priv, pub);
  CreateECIESP256RandomKeys(priv2, pub2);
  ECIESP256Encryptor enc(pub);
  ECIESP256Decryptor dec(priv2);
  // The block is made for the first key. The second private key leads to another shared secret, so
  // Decrypt has to return false instead of handing out wrong bytes.
  enc.Encrypt(data, block);
  EXPECT_FALSE(dec.Decrypt(block, out));
}

TEST(CryptoKey, ECIESP256InvalidPublicKeyIsLoggedAndEncryptsNothing) {
  uint8_t pub[256];
  std::memset(pub, 0, sizeof(pub));
  // Coordinates are big-endian, x in bytes 0 to 31 and y in bytes 32 to 63, so these two bytes are
  // the lowest of each.
  pub[31] = 1;
  pub[63] = 1;  // (1, 1) is not on P-256
  std::unique_ptr<ECIESP256Encryptor> enc;
  // Construction runs inside the capture because the key is checked there, not at the first
  // Encrypt. The object still exists afterwards, and its Encrypt must leave the block's 0xC3 bytes
  // untouched.
  std::string log = CaptureLog([&] { enc = std::make_unique<ECIESP256Encryptor>(pub); });
  EXPECT_NE(log.find("ECIES P256 invalid public key"), std::string::npos) << log;
  uint8_t data[222] = {}, block[514];
  std::memset(block, 0xC3, sizeof(block));
  enc->Encrypt(data, block);
  for (uint8_t b : block) ASSERT_EQ(b, 0xC3);
}

TEST(CryptoKey, X25519RatchetEncryptorAndDecryptor) {
  uint8_t priv[32], pub[32];
  CreateECIESX25519AEADRatchetRandomKeys(priv, pub);
  X25519Keys check(priv, nullptr);
  EXPECT_EQ(ToHex(check.GetPublicKey(), 32), ToHex(pub, 32));

  // Encrypt writes exactly the 32 key bytes whatever the data
  ECIESX25519AEADRatchetEncryptor enc(pub);
  uint8_t data[222];
  RAND_bytes(data, sizeof(data));
  // Twice the size needed, so that bytes 32 to 63 show any write past the key.
  uint8_t out[64];
  std::memset(out, 0xEE, sizeof(out));
  enc.Encrypt(data, out);
  EXPECT_EQ(ToHex(out, 32), ToHex(pub, 32));
  for (int i = 32; i < 64; i++) ASSERT_EQ(out[i], 0xEE);
  // A null data pointer is fine for this type, since the output does not depend on the data.
  enc.Encrypt(nullptr, out);
  EXPECT_EQ(ToHex(out, 32), ToHex(pub, 32));

  // Decrypt is the agreement with the peer's key
  ECIESX25519AEADRatchetDecryptor dec(priv, true);
  EXPECT_EQ(ToHex(dec.GetPublicKey(), 32), ToHex(pub, 32));
  EXPECT_EQ(dec.GetPublicKeyLen(), 32u);
  X25519Keys eph;
  eph.GenerateKeys();
  uint8_t s1[32], s2[32];
  // The peer's public key takes the place of the encrypted block, and the 32-byte result is the
  // shared secret.
  ASSERT_TRUE(dec.Decrypt(eph.GetPublicKey(), s1));
  ASSERT_TRUE(eph.Agree(pub, s2));
  EXPECT_EQ(ToHex(s1, 32), ToHex(s2, 32));
  uint8_t bad[32] = {};
  // Zero with bit 255 set, one of the encodings Agree refuses; Decrypt must pass that refusal on.
  bad[31] = 0x80;
  EXPECT_FALSE(dec.Decrypt(bad, s1));
}

TEST(CryptoKey, LocalEncryptionKeySizes) {
  struct Case {
    uint16_t type;
    size_t len;
  };
  // Types 0 and 1 get 256-byte buffers and types 4 to 7 get 32. The remaining types listed keep
  // their number but get empty buffers, so a caller can tell them by size.
  const Case cases[] = {{0, 256}, {1, 256}, {2, 0}, {3, 0}, {4, 32}, {5, 32}, {6, 32}, {7, 32}, {8, 0}, {0xFFFF, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    LocalEncryptionKey k(c.type);
    EXPECT_EQ(k.keyType, c.type);
    EXPECT_EQ(k.pub.size(), c.len);
    EXPECT_EQ(k.priv.size(), c.len);
    // The constructor sizes the buffers but sets up no decryptor, so code that uses one must
    // assign it first.
    EXPECT_EQ(k.decryptor, nullptr);
  }
}

}  // namespace
