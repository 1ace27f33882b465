/*
 * Holds ElGamal, P-256 and X25519 keys behind the encryptor and decryptor interfaces and generates
 * key pairs for the two elliptic-curve kinds. Constructors copy or parse raw key bytes into
 * members, and Encrypt and Decrypt pass those members on to the ElGamal and ECIES routines or, for
 * the ratchet decryptor, to X25519Keys. X25519Keys replaces its key and its context together,
 * because Agree needs a context initialised for derivation with the current key. A key that fails
 * to load leaves a null handle, which later calls test before use.
 */
#include "crypto/CryptoKey.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypto/Crypto.h"
#include "util/Log.h"

namespace i2p {
namespace crypto {

// ---------------------------------------------------------------------------------------
// ElGamal

ElGamalEncryptor::ElGamalEncryptor(const uint8_t* pub) { std::memcpy(m_PublicKey, pub, 256); }

void ElGamalEncryptor::Encrypt(const uint8_t* data, uint8_t* encrypted) {
  ElGamalEncrypt(m_PublicKey, data, encrypted);
}

ElGamalDecryptor::ElGamalDecryptor(const uint8_t* priv) { std::memcpy(m_PrivateKey, priv, 256); }

// OPENSSL_cleanse is used because a plain memset just before the object dies may be optimised
// away, leaving the key in memory.
ElGamalDecryptor::~ElGamalDecryptor() { OPENSSL_cleanse(m_PrivateKey, sizeof(m_PrivateKey)); }

bool ElGamalDecryptor::Decrypt(const uint8_t* encrypted, uint8_t* data) {
  return ElGamalDecrypt(m_PrivateKey, encrypted, data);
}

// ---------------------------------------------------------------------------------------
// ECIES P-256

ECIESP256Encryptor::ECIESP256Encryptor(const uint8_t* pub)
    : m_Curve(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), m_PublicKey(nullptr) {
  // The null m_PublicKey set by the initialiser makes Encrypt do nothing later.
  if (!m_Curve) return;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* x = BN_bin2bn(pub, 32, nullptr);
  BIGNUM* y = BN_bin2bn(pub + 32, 32, nullptr);
  m_PublicKey = EC_POINT_new(m_Curve);
  // The null tests come first, so the short-circuit keeps the curve calls from receiving a failed
  // allocation.
  if (!ctx || !x || !y || !m_PublicKey ||
      EC_POINT_set_affine_coordinates(m_Curve, m_PublicKey, x, y, ctx) != 1 ||
      EC_POINT_is_on_curve(m_Curve, m_PublicKey, ctx) != 1) {
    LogPrint(eLogError, "ECIES P256 invalid public key");
    EC_POINT_free(m_PublicKey);
    m_PublicKey = nullptr;
  }
  // The point has its own copy of the coordinates, so the temporaries go on success and failure
  // alike; these free functions accept null.
  BN_free(x);
  BN_free(y);
  BN_CTX_free(ctx);
}

ECIESP256Encryptor::~ECIESP256Encryptor() {
  EC_POINT_free(m_PublicKey);
  EC_GROUP_free(m_Curve);
}

void ECIESP256Encryptor::Encrypt(const uint8_t* data, uint8_t* encrypted) {
  if (m_Curve && m_PublicKey) ECIESEncrypt(m_Curve, m_PublicKey, data, encrypted);
}

ECIESP256Decryptor::ECIESP256Decryptor(const uint8_t* priv)
    : m_Curve(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), m_PrivateKey(BN_secure_new()) {
  if (m_PrivateKey) {
    // The flag asks OpenSSL for its constant-time paths in arithmetic that uses this number as a
    // secret.
    BN_set_flags(m_PrivateKey, BN_FLG_CONSTTIME);
    BN_bin2bn(priv, 32, m_PrivateKey);
  }
}

ECIESP256Decryptor::~ECIESP256Decryptor() {
  // BN_clear_free zeroes the number's memory before releasing it, unlike BN_free.
  BN_clear_free(m_PrivateKey);
  EC_GROUP_free(m_Curve);
}

bool ECIESP256Decryptor::Decrypt(const uint8_t* encrypted, uint8_t* data) {
  if (!m_Curve || !m_PrivateKey) return false;
  return ECIESDecrypt(m_Curve, m_PrivateKey, encrypted, data);
}

// Only the front of each 256-byte buffer carries key material: 32 bytes of scalar plus 224 of
// filler, and 64 bytes of x and y plus 192 of filler. When generation fails, neither buffer is
// written.
void CreateECIESP256RandomKeys(uint8_t* priv, uint8_t* pub) {
  EC_GROUP* curve = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* d = nullptr;
  EC_POINT* q = nullptr;
  GenerateECIESKeyPair(curve, d, q);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  if (d && q && ctx && x && y && EC_POINT_get_affine_coordinates(curve, q, x, y, ctx) == 1) {
    BNToFixedBuffer(d, priv, 32);
    RAND_bytes(priv + 32, 224);
    BNToFixedBuffer(x, pub, 32);
    BNToFixedBuffer(y, pub + 32, 32);
    RAND_bytes(pub + 64, 192);
  } else
    LogPrint(eLogError, "ECIES P256: Can't generate key pair");
  BN_free(x);
  BN_free(y);
  BN_CTX_free(ctx);
  EC_POINT_free(q);
  BN_clear_free(d);
  EC_GROUP_free(curve);
}

// ---------------------------------------------------------------------------------------
// X25519

X25519Keys::X25519Keys() : m_PublicKey{}, m_Ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr)), m_Pkey(nullptr) {}

// A given pub is stored as it is, without being compared with the key derived from priv.
X25519Keys::X25519Keys(const uint8_t* priv, const uint8_t* pub) : m_PublicKey{}, m_Ctx(nullptr), m_Pkey(nullptr) {
  m_Pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  if (pub)
    std::memcpy(m_PublicKey, pub, 32);
  else if (m_Pkey) {
    // The length is read as the buffer's capacity and overwritten with the size produced, so it
    // must be set before the call.
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(m_Pkey, m_PublicKey, &len);
  }
  if (m_Pkey) {
    m_Ctx = EVP_PKEY_CTX_new(m_Pkey, nullptr);
    if (m_Ctx) EVP_PKEY_derive_init(m_Ctx);
  } else
    m_Ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
}

X25519Keys::~X25519Keys() { FreeKey(); }

// Resetting both pointers lets GenerateKeys and SetPrivateKey refill the object, and keeps the
// destructor from freeing anything twice.
void X25519Keys::FreeKey() {
  EVP_PKEY_CTX_free(m_Ctx);
  m_Ctx = nullptr;
  EVP_PKEY_free(m_Pkey);
  m_Pkey = nullptr;
}

void X25519Keys::GenerateKeys() {
  // EVP_PKEY_keygen allocates a new key only when m_Pkey is null, which this guarantees.
  FreeKey();
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (gen && EVP_PKEY_keygen_init(gen) == 1 && EVP_PKEY_keygen(gen, &m_Pkey) == 1) {
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(m_Pkey, m_PublicKey, &len);
    // Derivation needs a context bound to the new key; the one used for generation is separate and
    // is freed below.
    m_Ctx = EVP_PKEY_CTX_new(m_Pkey, nullptr);
    if (m_Ctx) EVP_PKEY_derive_init(m_Ctx);
    EVP_PKEY_CTX_free(gen);
  } else {
    LogPrint(eLogError, "X25519: Can't generate keys");
    // m_Pkey is null here, so Agree refuses to run with this context.
    m_Ctx = gen;
  }
}

void X25519Keys::GetPrivateKey(uint8_t* priv) const {
  size_t len = 32;
  if (!m_Pkey || EVP_PKEY_get_raw_private_key(m_Pkey, priv, &len) != 1) std::memset(priv, 0, 32);
}

// Without calculatePublic the stored public key stays as it was, which is all zeros on a fresh
// object.
void X25519Keys::SetPrivateKey(const uint8_t* priv, bool calculatePublic) {
  FreeKey();
  m_Pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  if (!m_Pkey) {
    m_Ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    return;
  }
  m_Ctx = EVP_PKEY_CTX_new(m_Pkey, nullptr);
  if (m_Ctx) EVP_PKEY_derive_init(m_Ctx);
  if (calculatePublic) {
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(m_Pkey, m_PublicKey, &len);
  }
}

bool X25519Keys::Agree(const uint8_t* pub, uint8_t* shared) {
  // The key is little-endian, so the top bit of byte 31 is bit 255. X25519 itself ignores that
  // bit, and two encodings would otherwise yield the same secret.
  if (!pub || (pub[31] & 0x80)) return false;  // not a valid u-coordinate encoding
  if (!m_Pkey || !m_Ctx) return false;
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, 32);
  if (!peer) return false;
  size_t len = 32;
  // The library refuses an all-zero secret, which is what every low-order point gives.
  bool ok = EVP_PKEY_derive_set_peer_ex(m_Ctx, peer, 0) == 1 && EVP_PKEY_derive(m_Ctx, shared, &len) == 1 && len == 32;
  // The context keeps its own reference to the peer key, so this one is released whether or not
  // derivation worked.
  EVP_PKEY_free(peer);
  return ok;
}

// ---------------------------------------------------------------------------------------
// ECIES-X25519-AEAD-Ratchet

ECIESX25519AEADRatchetEncryptor::ECIESX25519AEADRatchetEncryptor(const uint8_t* pub) {
  std::memcpy(m_PublicKey, pub, 32);
}

void ECIESX25519AEADRatchetEncryptor::Encrypt(const uint8_t*, uint8_t* pub) { std::memcpy(pub, m_PublicKey, 32); }

ECIESX25519AEADRatchetDecryptor::ECIESX25519AEADRatchetDecryptor(const uint8_t* priv, bool calculatePublic) {
  m_StaticKeys.SetPrivateKey(priv, calculatePublic);
}

bool ECIESX25519AEADRatchetDecryptor::Decrypt(const uint8_t* epub, uint8_t* sharedSecret) {
  return m_StaticKeys.Agree(epub, sharedSecret);
}

// Should generation fail, both outputs are 32 zero bytes, since GetPrivateKey writes zeros and the
// new object's public key starts zeroed.
void CreateECIESX25519AEADRatchetRandomKeys(uint8_t* priv, uint8_t* pub) {
  X25519Keys k;
  k.GenerateKeys();
  k.GetPrivateKey(priv);
  std::memcpy(pub, k.GetPublicKey(), 32);
}

}  // namespace crypto
}  // namespace i2p
