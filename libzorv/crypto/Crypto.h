#ifndef ZORV_CRYPTO_H
#define ZORV_CRYPTO_H

// Public-key primitives of the identity and key formats (group constants, ElGamal, ECIES
// over an elliptic curve, DSA key objects) and the symmetric layer every protocol uses:
// AES-256 (CBC, ECB, tunnel layers), ChaCha20 and ChaCha20-Poly1305, HKDF-SHA256 and the
// Noise symmetric state with the initial states of the router's Noise protocols.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/Sha256.h"

namespace i2p {
namespace crypto {

// ---------------------------------------------------------------------------------------
// Group constants: created once on first use, shared read-only by every thread.

const BIGNUM* GetElGamalPrime();      // 2048-bit MODP prime (RFC 3526 group 14)
const BIGNUM* GetElGamalGenerator();  // 2
const BIGNUM* GetDSAPrime();          // 1024-bit p of the DSA-SHA1 group
const BIGNUM* GetDSAQ();              // 160-bit q
const BIGNUM* GetDSAGenerator();      // 1024-bit g
const BIGNUM* GetRSAPublicExponent(); // 65537

// Writes bn big-endian into exactly len bytes, left-padded with zeros. False when bn is null
// or needs more than len bytes (the buffer is then left unspecified).
bool BNToFixedBuffer(const BIGNUM* bn, uint8_t* buf, size_t len);

// ---------------------------------------------------------------------------------------
// ElGamal (crypto type 0): 222 data bytes in a 514-byte block.

constexpr size_t ELGAMAL_KEY_LENGTH = 256;
constexpr size_t ELGAMAL_DATA_LENGTH = 222;
constexpr size_t ELGAMAL_BLOCK_LENGTH = 514;

void ElGamalEncrypt(const uint8_t* key, const uint8_t* data, uint8_t* encrypted);
// True when the embedded hash matches; data is written only then.
bool ElGamalDecrypt(const uint8_t* key, const uint8_t* encrypted, uint8_t* data);
void GenerateElGamalKeyPair(uint8_t* priv, uint8_t* pub);

// The optional table of powers of the generator; built before the router's threads start
// and destroyed after they have stopped, read-only in between. The table is built on the
// calling thread (65,280 Montgomery multiplications, about 17 MB).
void InitElGamalPrecomputation(bool enabled);
void DestroyElGamalPrecomputation();
bool IsElGamalPrecomputationEnabled();

// Crypto set-up and shut-down of the daemon: the precomputation table is the only state.
void InitCrypto(bool precomputation);
void TerminateCrypto();

// ---------------------------------------------------------------------------------------
// ECIES over an elliptic curve (crypto type 1 on P-256): 222 data bytes in a 514-byte block.

void ECIESEncrypt(const EC_GROUP* curve, const EC_POINT* key, const uint8_t* data, uint8_t* encrypted);
bool ECIESDecrypt(const EC_GROUP* curve, const BIGNUM* key, const uint8_t* encrypted, uint8_t* data);
// priv and pub are newly allocated; the caller frees them (BN_clear_free, EC_POINT_free).
void GenerateECIESKeyPair(const EC_GROUP* curve, BIGNUM*& priv, EC_POINT*& pub);

// A DSA key object over the DSA group above holding the values given (either may be null;
// with only a private value the public one is computed). The caller frees it; null on error.
EVP_PKEY* CreateDSA(const BIGNUM* pub, const BIGNUM* priv);

// ---------------------------------------------------------------------------------------
// AES-256

class CBCEncryption {
 public:
  CBCEncryption();
  ~CBCEncryption();
  CBCEncryption(const CBCEncryption&) = delete;
  CBCEncryption& operator=(const CBCEncryption&) = delete;

  void SetKey(const uint8_t* key);
  // len is a multiple of 16; in and out may be the same buffer.
  void Encrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out);

 private:
  uint8_t m_Key[32];
  EVP_CIPHER_CTX* m_Ctx;
};

class CBCDecryption {
 public:
  CBCDecryption();
  ~CBCDecryption();
  CBCDecryption(const CBCDecryption&) = delete;
  CBCDecryption& operator=(const CBCDecryption&) = delete;

  void SetKey(const uint8_t* key);
  void Decrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out);

 private:
  uint8_t m_Key[32];
  EVP_CIPHER_CTX* m_Ctx;
};

class ECBEncryption {
 public:
  ECBEncryption();
  ~ECBEncryption();
  ECBEncryption(const ECBEncryption&) = delete;
  ECBEncryption& operator=(const ECBEncryption&) = delete;

  void SetKey(const uint8_t* key);
  void Encrypt(const uint8_t* in, uint8_t* out);  // one 16-byte block

 private:
  uint8_t m_Key[32];
  EVP_CIPHER_CTX* m_Ctx;
};

class ECBDecryption {
 public:
  ECBDecryption();
  ~ECBDecryption();
  ECBDecryption(const ECBDecryption&) = delete;
  ECBDecryption& operator=(const ECBDecryption&) = delete;

  void SetKey(const uint8_t* key);
  void Decrypt(const uint8_t* in, uint8_t* out);  // one 16-byte block

 private:
  uint8_t m_Key[32];
  EVP_CIPHER_CTX* m_Ctx;
};

constexpr size_t TUNNEL_DATA_MSG_SIZE = 1024;  // 16-byte IV then 1008 bytes of payload

// One hop's tunnel-layer encryption; in and out may be the same buffer.
class TunnelEncryption {
 public:
  void SetKeys(const uint8_t* layerKey, const uint8_t* ivKey) {
    m_LayerEncryption.SetKey(layerKey);
    m_IVEncryption.SetKey(ivKey);
  }
  void Encrypt(const uint8_t* in, uint8_t* out);  // 1024 bytes

 private:
  ECBEncryption m_IVEncryption;
  CBCEncryption m_LayerEncryption;
};

class TunnelDecryption {
 public:
  void SetKeys(const uint8_t* layerKey, const uint8_t* ivKey) {
    m_LayerDecryption.SetKey(layerKey);
    m_IVDecryption.SetKey(ivKey);
  }
  void Decrypt(const uint8_t* in, uint8_t* out);  // 1024 bytes

 private:
  ECBDecryption m_IVDecryption;
  CBCDecryption m_LayerDecryption;
};

// ---------------------------------------------------------------------------------------
// ChaCha20 and ChaCha20-Poly1305 (RFC 8439)

// The stream cipher with the block counter starting at 1.
void ChaCha20(const uint8_t* msg, size_t msgLen, const uint8_t* key, const uint8_t* nonce, uint8_t* out);

class ChaCha20Context {
 public:
  ChaCha20Context();
  ~ChaCha20Context();
  ChaCha20Context(const ChaCha20Context&) = delete;
  ChaCha20Context& operator=(const ChaCha20Context&) = delete;

  void Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* key, const uint8_t* nonce, uint8_t* out);

 private:
  EVP_CIPHER_CTX* m_Ctx;
};

// Encrypt: buf receives msgLen bytes of ciphertext and then the 16-byte tag; false when
// len < msgLen + 16. Decrypt: msg holds msgLen bytes of ciphertext followed by the tag; buf
// receives the clear text; false when len < msgLen or the tag does not verify.
bool AEADChaCha20Poly1305(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                          const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len, bool encrypt);

class AEADChaCha20Poly1305Encryptor {
 public:
  AEADChaCha20Poly1305Encryptor();
  ~AEADChaCha20Poly1305Encryptor();
  AEADChaCha20Poly1305Encryptor(const AEADChaCha20Poly1305Encryptor&) = delete;
  AEADChaCha20Poly1305Encryptor& operator=(const AEADChaCha20Poly1305Encryptor&) = delete;

  bool Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen, const uint8_t* key,
               const uint8_t* nonce, uint8_t* buf, size_t len);
  // Encrypts the parts, one after another, as one message without associated data into out:
  // the ciphertext of each part follows that of the one before, then the 16-byte tag. A part
  // may be read from anywhere, out's own bytes at its place included (in place), but from no
  // other place in out.
  bool EncryptGather(const std::pair<const uint8_t*, size_t>* parts, size_t numParts, const uint8_t* key,
                     const uint8_t* nonce, uint8_t* out);

 private:
  EVP_CIPHER_CTX* m_Ctx;
};

class AEADChaCha20Poly1305Decryptor {
 public:
  AEADChaCha20Poly1305Decryptor();
  ~AEADChaCha20Poly1305Decryptor();
  AEADChaCha20Poly1305Decryptor(const AEADChaCha20Poly1305Decryptor&) = delete;
  AEADChaCha20Poly1305Decryptor& operator=(const AEADChaCha20Poly1305Decryptor&) = delete;

  bool Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen, const uint8_t* key,
               const uint8_t* nonce, uint8_t* buf, size_t len);

 private:
  EVP_CIPHER_CTX* m_Ctx;
};

// ---------------------------------------------------------------------------------------
// HMAC-SHA256 (RFC 2104) with the key's inner and outer pads hashed once: every MAC under the
// same key then starts from copies of those two states. Not shared between threads.

class HMACSHA256 {
 public:
  HMACSHA256() = default;
  ~HMACSHA256();
  HMACSHA256(const HMACSHA256&) = delete;
  HMACSHA256& operator=(const HMACSHA256&) = delete;

  // A key longer than the 64-byte block is hashed first.
  bool SetKey(const uint8_t* key, size_t len);
  // MAC of the concatenated parts under the last key set; out (32 bytes) may alias a part.
  bool Mac(std::initializer_list<std::pair<const uint8_t*, size_t>> parts, uint8_t* out);

 private:
  Sha256Hasher m_Inner, m_Outer;
};

// ---------------------------------------------------------------------------------------
// HKDF-SHA256 (RFC 5869). An absent or empty key replaces the extract step by
// PRK := HMAC-SHA256(salt, empty); an empty info adds no info. out may alias salt or key.
// More than 255 * 32 bytes of output are refused with an error line (out is left untouched).

void HKDF(const uint8_t* salt, const uint8_t* key, size_t keyLen, std::string_view info, uint8_t* out,
          size_t outLen);
// The same with a salt of any length (an empty salt stands for 32 zero bytes).
void HKDF(const uint8_t* salt, size_t saltLen, const uint8_t* key, size_t keyLen, std::string_view info,
          uint8_t* out, size_t outLen);

// One of two unrelated 64-byte derivations with 32-byte salts (a ratchet's tag and key chains).
struct HKDFInput {
  const uint8_t* salt;
  const uint8_t* key;  // may be null (empty)
  size_t keyLen;
  std::string_view info;
  uint8_t* out;  // 64 bytes; may alias the salt or the key of either input
};
// Both derivations hashed side by side: the results of two HKDF calls in little more than the
// time of one. Keys over 55 bytes or infos over 22 bytes take two plain calls.
void HKDF64Pair(const HKDFInput& a, const HKDFInput& b);

// Derivations on digest contexts of its own (the free functions use one per thread).
class HKDFContext {
 public:
  HKDFContext() = default;
  HKDFContext(const HKDFContext&) = delete;
  HKDFContext& operator=(const HKDFContext&) = delete;

  void Derive(const uint8_t* salt, const uint8_t* key, size_t keyLen, std::string_view info, uint8_t* out,
              size_t outLen);
  void Derive(const uint8_t* salt, size_t saltLen, const uint8_t* key, size_t keyLen, std::string_view info,
              uint8_t* out, size_t outLen);

 private:
  HMACSHA256 m_HMAC;
};

// ---------------------------------------------------------------------------------------
// Noise symmetric state

struct NoiseSymmetricState {
  uint8_t m_H[32];   // handshake hash
  uint8_t m_CK[64];  // chaining key, then the cipher key k: one 64-byte derivation fills both
  uint64_t m_N = 0;  // nonce counter of k

  uint8_t* GetH() { return m_H; }
  uint8_t* GetCK() { return m_CK; }
  uint8_t* GetK() { return m_CK + 32; }

  void MixHash(const uint8_t* data, size_t len);
  void MixHash(const std::vector<std::pair<const uint8_t*, size_t>>& bufs);
  void MixKey(const uint8_t* sharedSecret);
  // ChaCha20-Poly1305 with k, associated data h and nonce n; out holds len + 16 bytes.
  bool Encrypt(const uint8_t* in, uint8_t* out, size_t len);
  // in holds len + 16 bytes; out receives len bytes.
  bool Decrypt(const uint8_t* in, uint8_t* out, size_t len);
};

void InitNoiseState(NoiseSymmetricState& state, const uint8_t* ck, const uint8_t* hh, const uint8_t* pub);

void InitNoiseNState(NoiseSymmetricState& state, const uint8_t* pub);
void InitNoiseStateNTCP2(NoiseSymmetricState& state, const uint8_t* pub);
void InitNoiseStateSSU2(NoiseSymmetricState& state, const uint8_t* pub);
void InitNoiseStateRatchet(NoiseSymmetricState& state, const uint8_t* pub);
// Crypto types 5 to 7 (SSU2: 5 and 6); any other type leaves the state untouched.
void InitNoiseStateRatchetMLKEM(NoiseSymmetricState& state, uint16_t cryptoType, const uint8_t* pub);
void InitNoiseStateNTCP2MLKEM(NoiseSymmetricState& state, uint16_t cryptoType, const uint8_t* pub);
void InitNoiseStateSSU2MLKEM(NoiseSymmetricState& state, uint16_t cryptoType, const uint8_t* pub);

}  // namespace crypto
}  // namespace i2p

#endif
