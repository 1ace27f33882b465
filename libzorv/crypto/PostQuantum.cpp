/*
 * Wraps one ML-KEM key at a time in OpenSSL's EVP interface. One side calls GenerateKeys and hands
 * out GetPublicKey; the other loads those bytes with SetPublicKey and calls Encaps, and the first
 * recovers the same secret from the ciphertext with Decaps. Generating or setting a key replaces
 * the one held. These operations return nothing: a failure goes to the log, or is passed over
 * silently where no key is held, so callers can't detect it from the call itself.
 */
#include "crypto/PostQuantum.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "util/Log.h"

namespace i2p {
namespace crypto {

// The result points into the parameter table, so the caller must not free it; null means that the
// type is not an ML-KEM one.
const MlKemParameters* GetMlKemParameters(uint16_t cryptoType) {
  for (const auto& p : MLKEM_PARAMETERS)
    if (p.cryptoType == cryptoType) return &p;
  return nullptr;
}

MlKemKeyPair::MlKemKeyPair(const MlKemParameters& params)
    : m_Name(params.name), m_PublicKeyLen(params.publicKeyLen), m_CiphertextLen(params.ciphertextLen) {}

MlKemKeyPair::~MlKemKeyPair() { FreeKey(); }

std::unique_ptr<MlKemKeyPair> MlKemKeyPair::CreateForCryptoType(uint16_t cryptoType) {
  const MlKemParameters* p = GetMlKemParameters(cryptoType);
  if (!p) return nullptr;
  return std::make_unique<MlKemKeyPair>(*p);
}

// The pointer is reset because the other methods take null as having no key, and because OpenSSL
// allocates a new key only when it is handed a null one.
void MlKemKeyPair::FreeKey() {
  EVP_PKEY_free(m_Pkey);
  m_Pkey = nullptr;
}

void MlKemKeyPair::GenerateKeys() {
  FreeKey();
  LogPrint(eLogDebug, "MLKEM: GenerateKeys [ openssl ]");
  // m_Name views a literal of the parameter table, so it is terminated
  m_Pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, m_Name.data());
  if (!m_Pkey) LogPrint(eLogError, "MLKEM: Can't generate keys");
}

// The seed must hold twice MLKEM_SHARED_SECRET_LENGTH bytes; the same seed gives the same key
// pair.
void MlKemKeyPair::GenerateKeys(const uint8_t* seed) {
  FreeKey();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, m_Name.data(), nullptr);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_KEM_SEED, const_cast<uint8_t*>(seed),
                                                           2 * MLKEM_SHARED_SECRET_LENGTH),
                         OSSL_PARAM_construct_end()};
  // The order is fixed: the context has to be set up for key generation before it accepts the
  // seed, and the seed must be in place before generating.
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_params(ctx, params) != 1 ||
      EVP_PKEY_generate(ctx, &m_Pkey) != 1) {
    LogPrint(eLogError, "MLKEM: Can't generate keys from seed");
    FreeKey();
  }
  EVP_PKEY_CTX_free(ctx);
}

void MlKemKeyPair::GetPublicKey(uint8_t* pub) const {
  if (!m_Pkey) return;
  // Goes in as the room in pub and comes back as the number of bytes written.
  size_t len = m_PublicKeyLen;
  if (EVP_PKEY_get_raw_public_key(m_Pkey, pub, &len) != 1 || len != m_PublicKeyLen)
    LogPrint(eLogError, "MLKEM: Can't get public key");
}

void MlKemKeyPair::SetPublicKey(const uint8_t* pub) { SetPublicKey(pub, m_PublicKeyLen); }

// The old key goes first, so a rejected public key leaves the object without one, and a later
// Encaps logs an error instead of using the previous peer's key.
void MlKemKeyPair::SetPublicKey(const uint8_t* pub, size_t len) {
  FreeKey();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, m_Name.data(), nullptr);
  if (!ctx) {
    LogPrint(eLogError, "MLKEM: can't create PKEY context");
    return;
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub), len),
      OSSL_PARAM_construct_end()};
  // Only the public part is loaded: such a key can encapsulate but not decapsulate.
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &m_Pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    LogPrint(eLogError, "MLKEM: Failed to set public key data");
    EVP_PKEY_free(m_Pkey);
    m_Pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
}

void MlKemKeyPair::Encaps(uint8_t* ciphertext, uint8_t* shared) { Encaps(ciphertext, shared, nullptr); }

// With null m the library draws the randomness. Otherwise m must hold MLKEM_SHARED_SECRET_LENGTH
// bytes and fixes both outputs for a given key.
void MlKemKeyPair::Encaps(uint8_t* ciphertext, uint8_t* shared, const uint8_t* m) {
  if (!m_Pkey) {
    LogPrint(eLogError, "MLKEM: No public key for Encaps");
    return;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_Pkey, nullptr);
  if (!ctx) {
    LogPrint(eLogError, "MLKEM can't create PKEY context");
    return;
  }
  // Outputs are written only on success.
  std::vector<uint8_t> ct(m_CiphertextLen);
  uint8_t secret[MLKEM_SHARED_SECRET_LENGTH];
  size_t ctLen = ct.size(), secretLen = sizeof(secret);
  // Without m the first entry is already the end marker, so the list reads as empty.
  OSSL_PARAM params[] = {
      m ? OSSL_PARAM_construct_octet_string(OSSL_KEM_PARAM_IKME, const_cast<uint8_t*>(m), MLKEM_SHARED_SECRET_LENGTH)
        : OSSL_PARAM_construct_end(),
      OSSL_PARAM_construct_end()};
  if (EVP_PKEY_encapsulate_init(ctx, params) == 1 &&
      EVP_PKEY_encapsulate(ctx, ct.data(), &ctLen, secret, &secretLen) == 1 && ctLen == m_CiphertextLen &&
      secretLen == sizeof(secret)) {
    std::memcpy(ciphertext, ct.data(), ctLen);
    std::memcpy(shared, secret, secretLen);
  } else
    LogPrint(eLogError, "MLKEM: Encaps failed");
  OPENSSL_cleanse(secret, sizeof(secret));
  EVP_PKEY_CTX_free(ctx);
}

// ciphertext must hold m_CiphertextLen bytes. ML-KEM answers an altered ciphertext of the right
// length with a different secret, not an error, so a written secret doesn't prove that both sides
// agree.
void MlKemKeyPair::Decaps(const uint8_t* ciphertext, uint8_t* shared) {
  if (!m_Pkey) return;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_Pkey, nullptr);
  if (!ctx) {
    LogPrint(eLogError, "MLKEM can't create PKEY context");
    return;
  }
  uint8_t secret[MLKEM_SHARED_SECRET_LENGTH];
  size_t secretLen = sizeof(secret);
  if (EVP_PKEY_decapsulate_init(ctx, nullptr) == 1 &&
      EVP_PKEY_decapsulate(ctx, secret, &secretLen, ciphertext, m_CiphertextLen) == 1 &&
      secretLen == sizeof(secret))
    std::memcpy(shared, secret, secretLen);
  else
    LogPrint(eLogError, "MLKEM: Decaps failed");
  OPENSSL_cleanse(secret, sizeof(secret));
  EVP_PKEY_CTX_free(ctx);
}

}  // namespace crypto
}  // namespace i2p
