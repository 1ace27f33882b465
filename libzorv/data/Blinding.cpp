/*
 * Derives from a destination's signing key what is needed to publish and find its encrypted lease
 * set. The key comes from an identity or from b33 text; together with its two types it feeds
 * GenerateAlpha, which makes a 64-byte seed for one date. Public and private blinding both start
 * from that seed, so their results form a key pair. Credential and subcredential hash the same key
 * and types, and the store hash covers the blinded key of the day.
 */
#include "data/Blinding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "util/BigEndian.h"
#include "crypto/Crypto.h"
#include "crypto/Ed25519.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace data {

using namespace i2p::crypto;

// The short form decodes to 3 + 32 = 35 bytes and the form with two-byte types to 5 + 32 = 37, so
// both fit.
constexpr size_t B33_MAX_DECODED = 40;

static bool IsBlindableType(SigningKeyType type) {
  return type == SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519 || type == SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519;
}

// SHA-256 over several pieces.
static void Sha256(std::initializer_list<std::pair<const uint8_t*, size_t>> parts, uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& p : parts) EVP_DigestUpdate(ctx, p.first, p.second);
  EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
}

BlindedPublicKey::BlindedPublicKey(std::shared_ptr<const IdentityEx> identity, bool clientAuth)
    : m_BlindedSigType(SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519), m_IsClientAuth(clientAuth) {
  // Without an identity the type stays 0, which IsValid refuses.
  if (!identity) return;
  m_SigType = identity->GetSigningKeyType();
  // The two blindable types have 32-byte keys, which is what makes the fixed copy length right.
  if (IsBlindableType(m_SigType))
    std::memcpy(m_PublicKey, identity->GetSigningPublicKeyBuffer(), 32);
  else
    LogPrint(eLogError, "Blinding: Unsupported signature type ", (int)m_SigType);
}

BlindedPublicKey::BlindedPublicKey(const std::string& b33) {
  uint8_t addr[B33_MAX_DECODED];
  const size_t len = DecodeBase32(b33.data(), b33.size(), addr, sizeof(addr));
  if (len < 32) {
    LogPrint(eLogError, "Blinding: Malformed b33 ", b33);
    return;
  }
  // The sum covers what follows the first three bytes, just as in ToB33. Its low 24 bits mask
  // those three bytes, so the mask must come off before the flags can be read.
  const uint32_t checksum = crc32(0, addr + 3, uInt(len - 3));
  addr[0] ^= uint8_t(checksum);
  addr[1] ^= uint8_t(checksum >> 8);
  addr[2] ^= uint8_t(checksum >> 16);
  const uint8_t flags = addr[0];
  size_t offset;
  // Bit 0 announces types of two bytes each, which moves the key from offset 3 to offset 5.
  if (flags & 0x01) {
    m_SigType = i2p::util::BufBE16(addr + 1);
    m_BlindedSigType = i2p::util::BufBE16(addr + 3);
    offset = 5;
  } else {
    m_SigType = addr[1];
    m_BlindedSigType = addr[2];
    offset = 3;
  }
  m_IsClientAuth = flags & 0x04;
  if (IdentityEx::CreateVerifier(m_SigType)) {
    if (len < offset + 32)
      LogPrint(eLogError, "Blinding: Public key in b33 address is too short for signature type ", (int)m_SigType);
    else
      std::memcpy(m_PublicKey, addr + offset, 32);
  } else
    LogPrint(eLogError, "Blinding: Unknown signature type ", (int)m_SigType, " in b33");
}

// An object whose text could not be decoded keeps type 0 and so is not valid.
bool BlindedPublicKey::IsValid() const { return IsBlindableType(m_SigType); }

// Writes the short form, with one byte per type; 7 and 11 fit. The 35 bytes become 56 Base32
// characters.
std::string BlindedPublicKey::ToB33() const {
  uint8_t addr[35];
  addr[0] = m_IsClientAuth ? 0x04 : 0x00;
  addr[1] = uint8_t(m_SigType);
  addr[2] = uint8_t(m_BlindedSigType);
  std::memcpy(addr + 3, m_PublicKey, 32);
  const uint32_t checksum = crc32(0, addr + 3, 32);
  addr[0] ^= uint8_t(checksum);
  addr[1] ^= uint8_t(checksum >> 8);
  addr[2] ^= uint8_t(checksum >> 16);
  return EncodeBase32(addr, sizeof(addr));
}

void BlindedPublicKey::WriteTypes(uint8_t* buf) const {
  i2p::util::PutBE16(buf, m_SigType);
  i2p::util::PutBE16(buf + 2, m_BlindedSigType);
}

void BlindedPublicKey::GetCredential(uint8_t* credential) const {
  static const char prefix[] = "credential";
  uint8_t types[4];
  WriteTypes(types);
  // sizeof minus 1 keeps the terminating zero of the prefix out of the hash; including it would
  // change the credential.
  Sha256({{reinterpret_cast<const uint8_t*>(prefix), sizeof(prefix) - 1}, {m_PublicKey, 32}, {types, 4}},
         credential);
}

void BlindedPublicKey::GetSubcredential(const uint8_t* blinded, size_t len, uint8_t* subcredential) const {
  static const char prefix[] = "subcredential";
  uint8_t credential[32];
  GetCredential(credential);
  // The blinded key goes in, so the subcredential changes with the day while the credential stays.
  Sha256({{reinterpret_cast<const uint8_t*>(prefix), sizeof(prefix) - 1}, {credential, 32}, {blinded, len}},
         subcredential);
}

void BlindedPublicKey::GenerateAlpha(const char* date, uint8_t* seed) const {
  static const char prefix[] = "I2PGenerateAlpha";
  uint8_t types[4];
  WriteTypes(types);
  uint8_t salt[32];
  Sha256({{reinterpret_cast<const uint8_t*>(prefix), sizeof(prefix) - 1}, {m_PublicKey, 32}, {types, 4}}, salt);
  // The salt is fixed for a key; the eight date characters, taken without a terminator, make the
  // seed differ from day to day.
  HKDF(salt, reinterpret_cast<const uint8_t*>(date), 8, "i2pblinding1", seed, 64);
}

size_t BlindedPublicKey::GetBlindedKey(const char* date, uint8_t* blindedKey) const {
  if (!IsBlindableType(m_SigType)) {
    LogPrint(eLogError, "Blinding: Can't blind signature type ", (int)m_SigType);
    // blindedKey is left unwritten when 0 comes back.
    return 0;
  }
  uint8_t seed[64];
  GenerateAlpha(date, seed);
  GetEd25519()->BlindPublicKey(m_PublicKey, seed, blindedKey);
  return 32;
}

size_t BlindedPublicKey::BlindPrivateKey(const uint8_t* priv, const char* date, uint8_t* blindedPriv,
                                         uint8_t* blindedPub) const {
  if (!IsBlindableType(m_SigType)) {
    LogPrint(eLogError, "Blinding: Can't blind signature type ", (int)m_SigType);
    return 0;
  }
  uint8_t seed[64];
  GenerateAlpha(date, seed);
  // A type 7 private key is a seed and must be expanded to its scalar first; a type 11 key already
  // is the scalar.
  if (m_SigType == SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519) {
    uint8_t expanded[64];
    Ed25519::ExpandPrivateKey(priv, expanded);
    GetEd25519()->BlindPrivateKey(expanded, seed, blindedPriv, blindedPub);
    OPENSSL_cleanse(expanded, sizeof(expanded));
  } else
    GetEd25519()->BlindPrivateKey(priv, seed, blindedPriv, blindedPub);
  OPENSSL_cleanse(seed, sizeof(seed));
  return 32;
}

IdentHash BlindedPublicKey::GetStoreHash(const char* date) const {
  IdentHash hash;
  // Declared outside the if because date may point to it until the end of the method.
  char today[i2p::util::kDateStringSize];
  if (!date) {
    i2p::util::CurrentDateString(today);
    date = today;
  }
  uint8_t blinded[32];
  if (GetBlindedKey(date, blinded)) {
    // The type goes into the hash as two big-endian bytes, ahead of the key.
    uint8_t type[2];
    i2p::util::PutBE16(type, m_BlindedSigType);
    Sha256({{type, 2}, {blinded, 32}}, hash.data());
  } else
    LogPrint(eLogError, "Blinding: Blinded key type ", (int)m_BlindedSigType, " is not supported");
  return hash;
}

std::string MakeB32Address(const IdentHash& ident) { return ident.ToBase32() + ".b32.i2p"; }

}  // namespace data
}  // namespace i2p
