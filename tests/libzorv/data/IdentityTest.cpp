// Identities, ident hashes, offline-signature blocks, keys files and b33 offline keys.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "util/BigEndian.h"
#include "data/Blinding.h"
#include "crypto/CryptoTestUtil.h"
#include "data/Identity.h"
#include "util/Timestamp.h"

using namespace i2p::data;
using namespace i2p::crypto;
using zorv_test::CaptureLog;

namespace {

// The buffer is sized from GetFullLen and ToBuffer must fill it exactly, so a disagreement between
// the two fails here for each test that uses the helper.
std::vector<uint8_t> Serialize(const IdentityEx& id) {
  std::vector<uint8_t> buf(id.GetFullLen());
  EXPECT_EQ(id.ToBuffer(buf.data(), buf.size()), buf.size());
  return buf;
}

std::vector<uint8_t> Serialize(const PrivateKeys& keys) {
  std::vector<uint8_t> buf(keys.GetFullLen());
  EXPECT_EQ(keys.ToBuffer(buf.data(), buf.size()), buf.size());
  return buf;
}

// Computes the expected ident hash independently: SHA-256 over the whole serialized identity,
// certificate included.
IdentHash Sha256(const std::vector<uint8_t>& v) {
  IdentHash h;
  SHA256(v.data(), v.size(), h.data());
  return h;
}

// A key certificate starts with two 2-byte type numbers, which makes 4. A P-521 public key has 132
// bytes and the identity's field holds 128, so 4 more go into the payload, which makes 8. DSA has
// a null certificate without payload.
size_t PayloadLenFor(SigningKeyType type) {
  if (type == SIGNING_KEY_TYPE_DSA_SHA1) return 0;
  return type == SIGNING_KEY_TYPE_ECDSA_SHA512_P521 ? 8 : 4;
}

}  // namespace

// Every accepted signing type with every crypto type: sizes, byte-exact round trips of the
// identity and of the keys file, ident hash and a signature that verifies.
TEST(Identity, KeysOfEverySigningAndCryptoTypeRoundTrip) {
  // The signing types left out, such as 4, 6 and 8, are refused, and crypto types 2 and 3 have no
  // encryptor or decryptor; tests further down cover these.
  const SigningKeyType sigTypes[] = {0, 1, 2, 3, 7, 9, 10, 11};
  const CryptoKeyType cryptoTypes[] = {0, 1, 4, 5, 6, 7};
  for (auto sigType : sigTypes)
    for (auto cryptoType : cryptoTypes) {
      SCOPED_TRACE("signing " + std::to_string(sigType) + " crypto " + std::to_string(cryptoType));
      auto keys = PrivateKeys::CreateRandomKeys(sigType, cryptoType, false);
      auto id = keys.GetPublic();
      ASSERT_TRUE(id);
      EXPECT_EQ(id->GetSigningKeyType(), sigType);
      // DSA always gets the null certificate, so its crypto type reads as ElGamal
      const CryptoKeyType expectedCrypto = sigType == 0 ? 0 : cryptoType;
      EXPECT_EQ(id->GetCryptoKeyType(), expectedCrypto);
      // For example 387 + 4 = 391 bytes for type 7, and 387 + 8 = 395 for P-521.
      EXPECT_EQ(id->GetFullLen(), DEFAULT_IDENTITY_SIZE + PayloadLenFor(sigType));
      const auto* info = GetSigningTypeInfo(sigType);
      ASSERT_TRUE(info);
      EXPECT_EQ(id->GetSignatureLen(), info->signatureLen);
      EXPECT_EQ(id->GetSigningPrivateKeyLen(), info->privateKeyLen);

      auto idBytes = Serialize(*id);
      EXPECT_EQ(id->GetIdentHash(), Sha256(idBytes));
      // Parsing must keep the bytes exactly. The ident hash is taken over them, so a changed
      // filler or certificate byte would give the destination another address.
      IdentityEx parsed(idBytes.data(), idBytes.size());
      EXPECT_EQ(Serialize(parsed), idBytes);
      EXPECT_EQ(parsed.GetIdentHash(), id->GetIdentHash());
      IdentityEx fromText;
      EXPECT_EQ(fromText.FromBase64(id->ToBase64()), idBytes.size());
      EXPECT_EQ(fromText.GetIdentHash(), id->GetIdentHash());

      // The length follows the crypto type read from the certificate, not the one asked for: a
      // reader of the file has nothing else to tell it where the signing key begins.
      const size_t n = GetCryptoPrivateKeyLen(expectedCrypto);
      EXPECT_EQ(keys.GetFullLen(), idBytes.size() + n + info->privateKeyLen);
      auto keyBytes = Serialize(keys);
      PrivateKeys reread;
      ASSERT_EQ(reread.FromBuffer(keyBytes.data(), keyBytes.size()), keyBytes.size());
      EXPECT_EQ(Serialize(reread), keyBytes);
      PrivateKeys fromBase64;
      EXPECT_EQ(fromBase64.FromBase64(keys.ToBase64()), keyBytes.size());

      const uint8_t msg[] = "a message to sign";
      // The reread keys sign and the parsed identity verifies, so both serialized forms are shown
      // to carry working keys, not just equal bytes.
      std::vector<uint8_t> sig(reread.GetSignatureLen());
      reread.Sign(msg, sizeof(msg), sig.data());
      EXPECT_TRUE(parsed.Verify(msg, sizeof(msg), sig.data()));
      sig[0] ^= 1;
      EXPECT_FALSE(parsed.Verify(msg, sizeof(msg), sig.data()));
    }
}

TEST(Identity, Ed25519RouterIdentityLayout) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  auto buf = Serialize(*keys.GetPublic());
  ASSERT_EQ(buf.size(), 391u);
  // bytes 32..255 are seven copies of one block, and the signing filler is three more
  for (size_t i = 1; i < 7; i++) EXPECT_EQ(0, std::memcmp(buf.data() + 32, buf.data() + 32 + 32 * i, 32));
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(0, std::memcmp(buf.data() + 32, buf.data() + 256 + 32 * i, 32));
  // The signing key sits at the end of its 128-byte field: 256 + 128 - 32 = 352.
  EXPECT_EQ(0, std::memcmp(buf.data() + 352, keys.GetPublic()->GetSigningPublicKeyBuffer(), 32));
  // The certificate is a type byte, a 2-byte length (4), the signing type (7) and the crypto type
  // (4), with the numbers in big-endian order.
  EXPECT_EQ(buf[384], CERTIFICATE_TYPE_KEY);
  EXPECT_EQ(i2p::util::BufBE16(buf.data() + 385), 4);
  EXPECT_EQ(i2p::util::BufBE16(buf.data() + 387), 7);
  EXPECT_EQ(i2p::util::BufBE16(buf.data() + 389), 4);
  // destination keys of the same types: 391 + 32 + 32
  auto dest = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true);
  EXPECT_EQ(dest.GetFullLen(), 455u);
  EXPECT_EQ(Serialize(dest).size(), 455u);
}

TEST(Identity, StandardIdentityWithNullCertificate) {
  std::vector<uint8_t> buf(387);
  RAND_bytes(buf.data(), 384);
  // Type 0 and length 0 form the null certificate, which implies DSA signing and ElGamal
  // encryption whatever the 384 key bytes hold.
  buf[384] = 0;
  buf[385] = buf[386] = 0;
  IdentityEx id;
  EXPECT_EQ(id.FromBuffer(buf.data(), buf.size()), 387u);
  EXPECT_EQ(id.GetIdentHash(), Sha256(buf));
  EXPECT_EQ(id.GetSigningKeyType(), 0);
  EXPECT_EQ(id.GetCryptoKeyType(), 0);
  EXPECT_EQ(id.GetSignatureLen(), 40u);
  // The fixed-size structure holds the same 387 bytes, so an identity built from it must have the
  // same hash.
  Identity standard;
  standard.FromBuffer(buf.data(), buf.size());
  IdentityEx fromStandard(standard);
  EXPECT_EQ(fromStandard.GetIdentHash(), id.GetIdentHash());
}

TEST(Identity, P521KeyContinuesInPayload) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_ECDSA_SHA512_P521, CRYPTO_KEY_TYPE_ELGAMAL);
  auto id = keys.GetPublic();
  // 4 bytes for the two type numbers and the 4 key bytes that do not fit the 128-byte field.
  EXPECT_EQ(id->GetCertificatePayloadLen(), 8u);
  EXPECT_EQ(id->GetSigningPublicKeyLen(), 132u);
  // The key lies in two pieces, so there is no single pointer to it; callers have to allow for
  // null with this type.
  EXPECT_EQ(id->GetSigningPublicKeyBuffer(), nullptr);
  // the verifier uses field + payload bytes 4..7: a changed byte 7 breaks verification
  auto buf = Serialize(*id);
  const uint8_t msg[] = "p521";
  std::vector<uint8_t> sig(132);
  keys.Sign(msg, sizeof(msg), sig.data());
  IdentityEx good(buf.data(), buf.size());
  EXPECT_TRUE(good.Verify(msg, sizeof(msg), sig.data()));
  // Offset 394 is the last byte of the 395-byte identity and also the last byte of the public key.
  buf[387 + 7] ^= 1;
  IdentityEx bad(buf.data(), buf.size());
  EXPECT_FALSE(bad.Verify(msg, sizeof(msg), sig.data()));
}

// With 3 payload bytes the signing type in the first two is still read. The crypto type would need
// bytes 2 and 3, so the lone third byte is ignored and the type falls back to 0.
TEST(Identity, ShortKeyCertificatePayload) {
  std::vector<uint8_t> buf(387 + 3, 0);
  buf[384] = CERTIFICATE_TYPE_KEY;
  buf[386] = 3;
  buf[387] = 0;
  buf[388] = 7;
  buf[389] = 4;
  IdentityEx id(buf.data(), buf.size());
  EXPECT_EQ(id.GetSigningKeyType(), 7);
  EXPECT_EQ(id.GetCryptoKeyType(), 0);  // needs 4 payload bytes
}

// A keys file whose certificate names a signing type whose key does not fit it (P521 with a
// 4-byte payload): the identity has no verifier, so the lengths read are DSA's. Signing must not
// write a P521 signature into the 40-byte DSA-sized buffer the caller made, nor read a 66-byte
// private key out of the 20 bytes kept.
TEST(Identity, SignerRefusedWhenTheKeyDoesNotFitTheCertificate) {
  // P-521 keys give a file with an 8-byte payload, which is then cut down by hand, since the key
  // generator would not make such a mismatch.
  auto good = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_ECDSA_SHA512_P521, CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  auto file = Serialize(good);
  ASSERT_EQ(file[384], CERTIFICATE_TYPE_KEY);
  ASSERT_EQ(i2p::util::BufBE16(file.data() + 385), 8);
  // certificate length 4: the key's last 4 bytes drop out; then 32 + 20 private key bytes
  i2p::util::PutBE16(file.data() + 385, 4);
  file.erase(file.begin() + 391, file.begin() + 395);
  file.resize(391 + 32 + 20);
  PrivateKeys keys;
  // The cut file is still accepted in full: 391 identity bytes, 32 for the encryption key and 20
  // for a signing key of DSA length.
  ASSERT_EQ(keys.FromBuffer(file.data(), file.size()), file.size());
  EXPECT_FALSE(keys.GetPublic()->HasVerifier());
  EXPECT_EQ(keys.GetSignatureLen(), 40u);
  // The buffer is larger than a 132-byte P-521 signature, so an unwanted write would show up as
  // changed bytes here instead of damaging other memory.
  std::vector<uint8_t> out(200, 0xAA);
  const uint8_t msg[] = "probe";
  const std::string log = CaptureLog([&] { keys.Sign(msg, sizeof(msg), out.data()); });
  EXPECT_NE(log.find("Signing key type 3 does not fit the identity's certificate: no signer"), std::string::npos)
      << log;
  for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], 0xAA) << "byte " << i << " written";
}

TEST(Identity, MalformedBuffersAreRefused) {
  std::vector<uint8_t> buf(390, 0);
  buf[384] = CERTIFICATE_TYPE_KEY;
  buf[386] = 4;  // 4 payload bytes, only 3 present
  IdentityEx id;
  // 386 is one byte less than the smallest identity, 384 key bytes and a 3-byte certificate
  // header.
  std::string log = CaptureLog([&] { EXPECT_EQ(id.FromBuffer(buf.data(), 386), 0u); });
  EXPECT_NE(log.find("Identity: Buffer length 386 is too small"), std::string::npos) << log;
  log = CaptureLog([&] { EXPECT_EQ(id.FromBuffer(buf.data(), 390), 0u); });
  EXPECT_NE(log.find("Identity: Certificate length 4 exceeds buffer length 3"), std::string::npos) << log;
  // A refused buffer leaves no payload length behind from the header that was read.
  EXPECT_EQ(id.GetCertificatePayloadLen(), 0u);

  // a P-521 type whose payload is too short for the rest of its key gets no verifier
  std::vector<uint8_t> p521(391, 0);
  p521[384] = CERTIFICATE_TYPE_KEY;
  p521[386] = 4;
  p521[388] = 3;
  // The identity is still built, but a signature length of 40, the DSA value, shows that no P-521
  // verifier was made.
  IdentityEx shortP521(p521.data(), p521.size());
  EXPECT_EQ(shortP521.GetSignatureLen(), 40u);
}

// The result is 387 plus the certificate length in bytes 385 and 386, here 387 + 5 = 392. It is 0
// if the header or the payload is cut off. Bytes behind the identity do not count, so the function
// can find where an identity ends inside a larger record.
TEST(Identity, GetIdentityBufferLen) {
  std::vector<uint8_t> buf(400, 0);
  buf[386] = 5;
  EXPECT_EQ(GetIdentityBufferLen(buf.data(), 386), 0u);
  EXPECT_EQ(GetIdentityBufferLen(buf.data(), 391), 0u);
  EXPECT_EQ(GetIdentityBufferLen(buf.data(), 392), 392u);
  EXPECT_EQ(GetIdentityBufferLen(buf.data(), 400), 392u);
}

// An identity with a refused type keeps that type number but has no verifier: lengths fall back to
// those of DSA, 40 and 128, and each signature fails. Creating new keys behaves differently and
// switches to DSA altogether.
TEST(Identity, RefusedSigningTypes) {
  struct Case {
    SigningKeyType type;
    const char* line;
  } cases[] = {{4, "Identity: RSA signing key type 4 is not supported"},
               {6, "Identity: RSA signing key type 6 is not supported"},
               {8, "Identity: Signing key type 8 is not supported"},
               {12, "Identity: Signing key type 12 is not supported"}};
  uint8_t key[128] = {1, 2, 3};
  for (const auto& c : cases) {
    std::unique_ptr<IdentityEx> id;
    std::string log = CaptureLog([&] { id = std::make_unique<IdentityEx>(nullptr, key, c.type, 4); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(id->GetSigningKeyType(), c.type);
    EXPECT_EQ(id->GetSignatureLen(), 40u);
    EXPECT_EQ(id->GetSigningPublicKeyLen(), 128u);
    // The key array doubles as the signature; its 128 bytes cover the 40 that the reported length
    // promises.
    EXPECT_FALSE(id->Verify(key, 10, key));
    EXPECT_EQ(IdentityEx::CreateVerifier(c.type), nullptr);
  }
  PrivateKeys keys;
  std::string log = CaptureLog([&] { keys = PrivateKeys::CreateRandomKeys(8, 4, false); });
  EXPECT_NE(log.find("Identity: Can't create keys with signing key type 8. Use DSA-SHA1"), std::string::npos);
  EXPECT_EQ(keys.GetPublic()->GetSigningKeyType(), 0);
  // The fallback keys have the null certificate, so neither the refused signing type nor the
  // requested crypto type 4 is left in the identity.
  EXPECT_EQ(keys.GetPublic()->GetStandardIdentity().certificate[0], CERTIFICATE_TYPE_NULL);
}

TEST(Identity, EncryptorsAndDecryptorsByCryptoType) {
  for (CryptoKeyType type : {0, 1, 4, 5, 6, 7}) {
    SCOPED_TRACE(type);
    auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, type);
    auto encryptor = keys.GetPublic()->CreateEncryptor();
    auto decryptor = keys.CreateDecryptor();
    ASSERT_TRUE(encryptor);
    ASSERT_TRUE(decryptor);
    // Types 0 and 1 encrypt a 222-byte block into 514 bytes and back. The others are key agreement
    // types, where the encryptor has no data to take.
    if (type <= 1) {
      uint8_t data[222], encrypted[514], decrypted[222];
      RAND_bytes(data, sizeof(data));
      encryptor->Encrypt(data, encrypted);
      ASSERT_TRUE(decryptor->Decrypt(encrypted, decrypted));
      EXPECT_EQ(0, std::memcmp(data, decrypted, sizeof(data)));
    } else {
      // the ratchet encryptor hands out the static key: the first 32 bytes of the field
      uint8_t pub[32];
      encryptor->Encrypt(nullptr, pub);
      EXPECT_EQ(0, std::memcmp(pub, keys.GetPublic()->GetEncryptionPublicKey(), 32));
      EXPECT_EQ(decryptor->GetPublicKeyLen(), 32u);
    }
  }
  uint8_t key[256] = {};
  std::string log = CaptureLog([&] {
    EXPECT_EQ(IdentityEx::CreateEncryptor(2, key), nullptr);
    EXPECT_EQ(PrivateKeys::CreateDecryptor(3, key), nullptr);
  });
  EXPECT_NE(log.find("Identity: Unknown crypto key type 2"), std::string::npos);
  EXPECT_NE(log.find("Identity: Unknown crypto key type 3"), std::string::npos);
  // A missing private key gives no decryptor, even for a supported type.
  EXPECT_EQ(PrivateKeys::CreateDecryptor(0, nullptr), nullptr);
}

// The old record has four raw key fields and no certificate, so the keys built from it must be DSA
// with ElGamal. Equal hashes and equal file bytes show that the null certificate was filled in and
// no field was swapped.
TEST(Identity, StandardKeysRecord) {
  auto dsa = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_DSA_SHA1, 0);
  Keys record;
  std::memcpy(record.privateKey, dsa.GetPrivateKey(), 256);
  std::memcpy(record.signingPrivateKey, dsa.GetSigningPrivateKey(), 20);
  std::memcpy(record.publicKey, dsa.GetPublic()->GetStandardIdentity().publicKey, 256);
  std::memcpy(record.signingKey, dsa.GetPublic()->GetStandardIdentity().signingKey, 128);
  PrivateKeys keys(record);
  EXPECT_EQ(keys.GetPublic()->GetIdentHash(), dsa.GetPublic()->GetIdentHash());
  EXPECT_EQ(Serialize(keys), Serialize(dsa));
  const uint8_t msg[] = "dsa";
  uint8_t sig[40];
  keys.Sign(msg, sizeof(msg), sig);
  EXPECT_TRUE(dsa.GetPublic()->Verify(msg, sizeof(msg), sig));
}

TEST(Identity, ToBufferChecksCapacityFirst) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4);
  // One byte too few must give 0 and leave the buffer untouched. The 0xAA pattern would reveal a
  // part written before the capacity was checked.
  std::vector<uint8_t> buf(keys.GetFullLen() - 1, 0xAA);
  EXPECT_EQ(keys.ToBuffer(buf.data(), buf.size()), 0u);
  for (uint8_t b : buf) ASSERT_EQ(b, 0xAA);
  std::vector<uint8_t> idBuf(390, 0xAA);
  EXPECT_EQ(keys.GetPublic()->ToBuffer(idBuf.data(), idBuf.size()), 0u);
  for (uint8_t b : idBuf) ASSERT_EQ(b, 0xAA);
}

// Bytes behind the keys are reported but do not make the keys invalid: the result is the length of
// the keys alone, so a caller can see that something was left over.
TEST(Identity, ExtraBytesBehindKeys) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  auto buf = Serialize(keys);
  const size_t len = buf.size();
  buf.resize(len + 10, 0x55);
  PrivateKeys reread;
  std::string log = CaptureLog([&] { EXPECT_EQ(reread.FromBuffer(buf.data(), buf.size()), len); });
  EXPECT_NE(log.find("Identity: 10 bytes behind the keys are not b33 offline keys of this destination"),
            std::string::npos)
      << log;
  EXPECT_TRUE(reread.GetB33OfflineKeysTrailer().empty());
}

TEST(Identity, IdentHashList) {
  IdentHash h;
  RAND_bytes(h.data(), 32);
  const std::string b64 = h.ToBase64();
  // 32 bytes take 11 base64 groups of 4 characters, padding included.
  ASSERT_EQ(b64.size(), 44u);
  std::vector<IdentHash> list;
  // The empty piece between the commas and the single character are dropped, and the valid hash
  // before them is kept.
  std::string log = CaptureLog([&] { list = ParseIdentHashList(b64 + ",,A"); });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], h);
  // short pieces are refused with a warning instead of giving half-filled hashes
  log = CaptureLog([&] { list = ParseIdentHashList("AAAA," + b64 + "," + b64.substr(0, 40)); });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], h);
  EXPECT_NE(log.find("Identity: Skipped ident hash 'AAAA'"), std::string::npos) << log;
  EXPECT_NE(log.find("Identity: Skipped ident hash '" + b64.substr(0, 40) + "'"), std::string::npos) << log;
  EXPECT_TRUE(ParseIdentHashList("").empty());
  EXPECT_EQ(h.ToShortBase64(), b64.substr(0, 4));
}

// ---------------------------------------------------------------------------------------
// Offline signatures

namespace {

// A long-term key and a transient key that it authorizes. Block makes the signed authorization and
// KeysFile puts it into a keys file, so tests can vary the expiry or spoil the signature while the
// rest stays valid.
struct OfflineFixture {
  PrivateKeys longTerm = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  uint8_t transientPriv[32], transientPub[32];
  OfflineFixture() { CreateEDDSA25519RandomKeys(transientPriv, transientPub); }

  // expires, type 7, transient key, signature of the long-term key
  std::vector<uint8_t> Block(uint32_t expires, bool badSignature = false) {
    std::vector<uint8_t> block(6 + 32 + 64);
    i2p::util::PutBE32(block.data(), expires);
    i2p::util::PutBE16(block.data() + 4, SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
    std::memcpy(block.data() + 6, transientPub, 32);
    // The signature covers the first 38 bytes, which are 4 for the expiry, 2 for the type and 32
    // for the key, so none of them can be changed later. With 64 signature bytes the block has
    // 102.
    longTerm.Sign(block.data(), 38, block.data() + 38);
    // Byte 40 is inside the signature, which starts at 38, so the signed fields stay intact.
    if (badSignature) block[40] ^= 1;
    return block;
  }

  // identity, encryption key, zero signing key, block, transient private key
  std::vector<uint8_t> KeysFile(uint32_t expires, bool badSignature = false) {
    auto full = Serialize(longTerm);
    std::vector<uint8_t> buf(full.begin(), full.begin() + 391 + 32);
    // An all-zero signing private key tells the reader that an offline block and a transient key
    // follow.
    buf.insert(buf.end(), 32, 0);
    auto block = Block(expires, badSignature);
    buf.insert(buf.end(), block.begin(), block.end());
    buf.insert(buf.end(), transientPriv, transientPriv + 32);
    return buf;
  }
};

// Expiry fields have 4 bytes, so the time in seconds is narrowed to match.
uint32_t Now() { return uint32_t(i2p::util::NowSeconds()); }

}  // namespace

TEST(Identity, OfflineSignatureBlock) {
  OfflineFixture f;
  auto id = f.longTerm.GetPublic();
  struct Case {
    const char* name;
    uint32_t expires;
    bool badSignature;
    // A block must have at least one byte behind it, because in a record more data follows; one
    // that ends exactly at the buffer end is refused.
    size_t trailing;
    bool ok;
  } cases[] = {
      {"valid, one byte behind", Now() + 3600, false, 1, true},
      {"ends at the buffer end", Now() + 3600, false, 0, false},
      {"expired", Now() - 10, false, 1, false},
      {"bad signature", Now() + 3600, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = f.Block(c.expires, c.badSignature);
    block.insert(block.begin(), 5, 0);  // the block starts at offset 5 of its record
    block.resize(block.size() + c.trailing, 0);
    size_t offset = 5;
    auto verifier = ProcessOfflineSignature(id.get(), block.data(), block.size(), offset);
    EXPECT_EQ(verifier != nullptr, c.ok);
    if (c.ok) {
      // On success the offset moves past the block, from 5 to 107, where the caller goes on
      // reading.
      EXPECT_EQ(offset, 5 + 102u);
      uint8_t sig[64];
      const uint8_t msg[] = "transient";
      // The verifier returned is for the transient key, not for the identity that signed the
      // block.
      EDDSA25519Signer(f.transientPriv).Sign(msg, sizeof(msg), sig);
      EXPECT_TRUE(verifier->Verify(msg, sizeof(msg), sig));
    }
  }
  // unknown transient type
  auto block = f.Block(Now() + 3600);
  i2p::util::PutBE16(block.data() + 4, 8);
  // The extra byte rules out the buffer end as the reason for the refusal.
  block.push_back(0);
  size_t offset = 0;
  CaptureLog([&] { EXPECT_EQ(ProcessOfflineSignature(id.get(), block.data(), block.size(), offset), nullptr); });
}

TEST(Identity, OfflineKeysFile) {
  OfflineFixture f;
  auto buf = f.KeysFile(Now() + 86400);
  PrivateKeys keys;
  ASSERT_EQ(keys.FromBuffer(buf.data(), buf.size()), buf.size());
  EXPECT_TRUE(keys.IsOfflineSignature());
  // The length is that of the transient key's type, since that key makes the signatures.
  EXPECT_EQ(keys.GetSignatureLen(), 64u);
  EXPECT_EQ(keys.GetOfflineSignature().size(), 102u);
  EXPECT_EQ(keys.GetFullLen(), buf.size());
  EXPECT_EQ(Serialize(keys), buf);
  // signatures come from the transient key
  const uint8_t msg[] = "offline";
  uint8_t sig[64];
  keys.Sign(msg, sizeof(msg), sig);
  // Checked against the transient public key directly, because the long-term identity would not
  // verify this signature.
  EDDSA25519Verifier v;
  v.SetPublicKey(f.transientPub);
  EXPECT_TRUE(v.Verify(msg, sizeof(msg), sig));
  // A copy has to carry the offline block and the transient key as well, or it would serialize to
  // other bytes.
  PrivateKeys copy(keys);
  EXPECT_EQ(Serialize(copy), buf);

  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    const char* line;
  } cases[] = {
      {"expired", f.KeysFile(Now() - 1), "Identity: Offline signature expired"},
      {"bad signature", f.KeysFile(Now() + 3600, true), "Identity: Offline signature verification failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateKeys k;
    std::string log = CaptureLog([&] { EXPECT_EQ(k.FromBuffer(c.buf.data(), c.buf.size()), 0u); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  // every truncation of a valid file is refused
  for (size_t len = 0; len < buf.size(); len += 7) {
    PrivateKeys k;
    CaptureLog([&] { EXPECT_EQ(k.FromBuffer(buf.data(), len), 0u) << len; });
  }
}

// ---------------------------------------------------------------------------------------
// b33 offline-key trailer

namespace {

constexpr uint64_t k20251215 = 1765756800;  // 2025-12-15 00:00:00 UTC

// One entry for the day before the given expiry, signed by the blinded key of signDate.
std::vector<uint8_t> TrailerEntry(const PrivateKeys& keys, uint32_t expires, const char* signDate,
                                  uint8_t* transientPub) {
  BlindedPublicKey blinded(keys.GetPublic());
  uint8_t bpriv[32], bpub[32];
  EXPECT_EQ(blinded.BlindPrivateKey(keys.GetSigningPrivateKey(), signDate, bpriv, bpub), 32u);
  uint8_t tpriv[32];
  CreateEDDSA25519RandomKeys(tpriv, transientPub);
  std::vector<uint8_t> entry(6 + 32 + 64 + 32);
  i2p::util::PutBE32(entry.data(), expires);
  i2p::util::PutBE16(entry.data() + 4, SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
  std::memcpy(entry.data() + 6, transientPub, 32);
  // A blinded private key is a scalar and not an Ed25519 seed, so it needs the RedDSA signer.
  RedDSA25519Signer(bpriv).Sign(entry.data(), 38, entry.data() + 38);
  std::memcpy(entry.data() + 102, tpriv, 32);
  return entry;
}

// The trailer is a byte 0x01, the 32-byte ident hash of its owner, a 2-byte count and the entries.
// The header has 1 + 32 + 2 = 35 bytes, and the count is at offset 33.
std::vector<uint8_t> WithTrailer(const PrivateKeys& keys, const std::vector<std::vector<uint8_t>>& entries) {
  auto buf = Serialize(keys);
  buf.push_back(0x01);
  const auto& h = keys.GetPublic()->GetIdentHash();
  buf.insert(buf.end(), h.data(), h.data() + 32);
  uint8_t count[2];
  i2p::util::PutBE16(count, uint16_t(entries.size()));
  buf.insert(buf.end(), count, count + 2);
  for (const auto& e : entries) buf.insert(buf.end(), e.begin(), e.end());
  return buf;
}

}  // namespace

TEST(Identity, B33OfflineKeysOfTheDay) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  uint8_t pub13[32], pub14[32];
  // An entry serves the day before its expiry: this one ends at 2025-12-14 00:00 UTC and is the
  // key for 20251213.
  auto e13 = TrailerEntry(keys, uint32_t(k20251215 - 86400), "20251213", pub13);
  auto e14 = TrailerEntry(keys, uint32_t(k20251215), "20251214", pub14);
  auto buf = WithTrailer(keys, {e13, e14});
  PrivateKeys withTrailer;
  ASSERT_EQ(withTrailer.FromBuffer(buf.data(), buf.size()), buf.size());
  // 35 + 2 * 134 = 303 bytes, kept unparsed so that the file can be written back unchanged.
  EXPECT_EQ(withTrailer.GetB33OfflineKeysTrailer().size(), 35 + 2 * 134u);
  EXPECT_EQ(Serialize(withTrailer), buf);

  B33OfflineKeys day14(withTrailer, "20251214");
  ASSERT_NE(day14.GetSigner(), nullptr);
  EXPECT_EQ(day14.GetTransientSignatureLen(), 64u);
  EXPECT_EQ(day14.GetOfflineSignature().size(), 102u);
  // The transient public key is at offset 6 of the block. Comparing it shows that the entry of the
  // right day was picked, not just the first one.
  EXPECT_EQ(0, std::memcmp(day14.GetOfflineSignature().data() + 6, pub14, 32));
  EXPECT_EQ(day14.GetTransientPrivateKeyLen(), 32u);
  const uint8_t msg[] = "encrypted lease set";
  uint8_t sig[64];
  day14.GetSigner()->Sign(msg, sizeof(msg), sig);
  EDDSA25519Verifier v;
  v.SetPublicKey(pub14);
  EXPECT_TRUE(v.Verify(msg, sizeof(msg), sig));

  B33OfflineKeys day13(withTrailer, "20251213");
  ASSERT_NE(day13.GetSigner(), nullptr);
  EXPECT_EQ(0, std::memcmp(day13.GetOfflineSignature().data() + 6, pub13, 32));

  std::string log = CaptureLog([&] {
    // The later entry expires at the very start of 20251215, so it no longer covers that day.
    B33OfflineKeys day15(withTrailer, "20251215");
    EXPECT_EQ(day15.GetSigner(), nullptr);
  });
  EXPECT_NE(log.find("Identity: No b33 offline key for 20251215"), std::string::npos) << log;

  // an entry signed with another day's blinded key
  uint8_t pubX[32];
  // The expiry names 20251214, but the signature is from the key of 20251213. Reading the file
  // still succeeds, because the signature is checked when the key of a day is looked up.
  auto wrong = TrailerEntry(keys, uint32_t(k20251215), "20251213", pubX);
  auto badBuf = WithTrailer(keys, {wrong});
  PrivateKeys bad;
  ASSERT_EQ(bad.FromBuffer(badBuf.data(), badBuf.size()), badBuf.size());
  log = CaptureLog([&] {
    B33OfflineKeys k(bad, "20251214");
    EXPECT_EQ(k.GetSigner(), nullptr);
  });
  EXPECT_NE(log.find("Identity: b33 offline key for 20251214 is not signed by the blinded key of that day"),
            std::string::npos)
      << log;

  // a count larger than the entries present stops at the trailer's end
  auto truncated = WithTrailer(keys, {e14});
  // The count says 5 while one entry is present. Asking for a day that is not there makes the
  // search go on behind the first entry, where the trailer ends.
  i2p::util::PutBE16(truncated.data() + Serialize(keys).size() + 33, 5);
  PrivateKeys t;
  ASSERT_EQ(t.FromBuffer(truncated.data(), truncated.size()), truncated.size());
  CaptureLog([&] {
    B33OfflineKeys k(t, "20251215");
    EXPECT_EQ(k.GetSigner(), nullptr);
  });

  // keys without a trailer have no day key
  B33OfflineKeys none(keys, "20251214");
  EXPECT_EQ(none.GetSigner(), nullptr);

  // a trailer of another destination is not taken
  auto other = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  auto foreign = Serialize(other);
  // The trailer is well formed, but the hash in it names the first destination, so it is treated
  // like other extra bytes and the length returned covers the keys alone.
  foreign.insert(foreign.end(), buf.begin() + Serialize(keys).size(), buf.end());
  PrivateKeys f;
  CaptureLog([&] { EXPECT_EQ(f.FromBuffer(foreign.data(), foreign.size()), Serialize(other).size()); });
  EXPECT_TRUE(f.GetB33OfflineKeysTrailer().empty());
}

// The target starts with the same identity and its own long-term signing key. After the call it
// must equal the offline file byte for byte, so the zero key, the block and the transient key
// replace that signing key, while identity and encryption key stay.
TEST(Identity, CopySigningKeysFrom) {
  OfflineFixture f;
  auto buf = f.KeysFile(Now() + 86400);
  PrivateKeys offline;
  ASSERT_EQ(offline.FromBuffer(buf.data(), buf.size()), buf.size());
  PrivateKeys target = f.longTerm;
  EXPECT_FALSE(target.IsOfflineSignature());
  target.CopySigningKeysFrom(offline);
  EXPECT_TRUE(target.IsOfflineSignature());
  EXPECT_EQ(Serialize(target), buf);
}
