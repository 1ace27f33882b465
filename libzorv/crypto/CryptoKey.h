#ifndef ZORV_CRYPTO_KEY_H
#define ZORV_CRYPTO_KEY_H

// Key encryptors and decryptors by crypto type, their key-pair generators, the X25519 key
// pair shared by every X25519-based protocol and one locally held encryption key.

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace i2p {
namespace crypto {

// Crypto key types
constexpr uint16_t CRYPTO_KEY_TYPE_ELGAMAL = 0;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_P256_SHA256_AES256CBC = 1;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_X25519_AEAD = 4;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_MLKEM512_X25519_AEAD = 5;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_MLKEM768_X25519_AEAD = 6;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD = 7;

class CryptoKeyEncryptor {
 public:
  virtual ~CryptoKeyEncryptor() {}
  virtual void Encrypt(const uint8_t* data, uint8_t* encrypted) = 0;
};

class CryptoKeyDecryptor {
 public:
  virtual ~CryptoKeyDecryptor() {}
  virtual bool Decrypt(const uint8_t* encrypted, uint8_t* data) = 0;
  virtual size_t GetPublicKeyLen() const = 0;
};

// ElGamal (type 0)

class ElGamalEncryptor : public CryptoKeyEncryptor {
 public:
  explicit ElGamalEncryptor(const uint8_t* pub);
  void Encrypt(const uint8_t* data, uint8_t* encrypted) override;  // 222 bytes into 514

 private:
  uint8_t m_PublicKey[256];
};

class ElGamalDecryptor : public CryptoKeyDecryptor {
 public:
  explicit ElGamalDecryptor(const uint8_t* priv);
  ~ElGamalDecryptor() override;
  bool Decrypt(const uint8_t* encrypted, uint8_t* data) override;  // 514 bytes into 222
  size_t GetPublicKeyLen() const override { return 256; }

 private:
  uint8_t m_PrivateKey[256];
};

// ECIES over P-256 (type 1)

class ECIESP256Encryptor : public CryptoKeyEncryptor {
 public:
  explicit ECIESP256Encryptor(const uint8_t* pub);  // x then y, 32 bytes each, big-endian
  ~ECIESP256Encryptor() override;
  void Encrypt(const uint8_t* data, uint8_t* encrypted) override;

 private:
  EC_GROUP* m_Curve;
  EC_POINT* m_PublicKey;  // null when the key is not a point of the curve
};

class ECIESP256Decryptor : public CryptoKeyDecryptor {
 public:
  explicit ECIESP256Decryptor(const uint8_t* priv);  // 32 bytes big-endian
  ~ECIESP256Decryptor() override;
  bool Decrypt(const uint8_t* encrypted, uint8_t* data) override;
  size_t GetPublicKeyLen() const override { return 64; }

 private:
  EC_GROUP* m_Curve;
  BIGNUM* m_PrivateKey;
};

void CreateECIESP256RandomKeys(uint8_t* priv, uint8_t* pub);  // 256 bytes each

// X25519 key pair

class X25519Keys {
 public:
  X25519Keys();
  X25519Keys(const uint8_t* priv, const uint8_t* pub);  // pub may be null: derived
  ~X25519Keys();
  X25519Keys(const X25519Keys&) = delete;
  X25519Keys& operator=(const X25519Keys&) = delete;

  void GenerateKeys();
  const uint8_t* GetPublicKey() const { return m_PublicKey; }
  void GetPrivateKey(uint8_t* priv) const;
  void SetPrivateKey(const uint8_t* priv, bool calculatePublic = false);
  // The X25519 shared secret with the peer's key; false for a missing key, a key with bit 255
  // set, a key that cannot be loaded and a low-order key (all-zero secret).
  bool Agree(const uint8_t* pub, uint8_t* shared);

  bool IsElligatorIneligible() const { return m_IsElligatorIneligible; }
  void SetElligatorIneligible() { m_IsElligatorIneligible = true; }

 private:
  void FreeKey();

  uint8_t m_PublicKey[32];
  EVP_PKEY_CTX* m_Ctx;  // derivation context for the key, or key generation without one
  EVP_PKEY* m_Pkey;
  bool m_IsElligatorIneligible = false;
};

// ECIES-X25519-AEAD-Ratchet (types 4 to 7)

class ECIESX25519AEADRatchetEncryptor : public CryptoKeyEncryptor {
 public:
  explicit ECIESX25519AEADRatchetEncryptor(const uint8_t* pub);
  // Copies the static public key; the Noise handshakes of the callers do the encryption.
  void Encrypt(const uint8_t* data, uint8_t* pub) override;

 private:
  uint8_t m_PublicKey[32];
};

class ECIESX25519AEADRatchetDecryptor : public CryptoKeyDecryptor {
 public:
  ECIESX25519AEADRatchetDecryptor(const uint8_t* priv, bool calculatePublic = false);
  // The peer's 32-byte public key in, the 32-byte shared secret out. Not thread-safe: the
  // derivation context is reused by every call.
  bool Decrypt(const uint8_t* epub, uint8_t* sharedSecret) override;
  size_t GetPublicKeyLen() const override { return 32; }
  const uint8_t* GetPublicKey() const { return m_StaticKeys.GetPublicKey(); }

 private:
  X25519Keys m_StaticKeys;
};

void CreateECIESX25519AEADRatchetRandomKeys(uint8_t* priv, uint8_t* pub);  // 32 bytes each

// One locally held key of a destination.
struct LocalEncryptionKey {
  std::vector<uint8_t> pub, priv;
  uint16_t keyType;
  std::shared_ptr<CryptoKeyDecryptor> decryptor;

  explicit LocalEncryptionKey(uint16_t type) : keyType(type) {
    size_t len = 0;
    if (type == CRYPTO_KEY_TYPE_ELGAMAL || type == CRYPTO_KEY_TYPE_ECIES_P256_SHA256_AES256CBC)
      len = 256;
    else if (type >= CRYPTO_KEY_TYPE_ECIES_X25519_AEAD && type <= CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD)
      len = 32;
    pub.resize(len);
    priv.resize(len);
  }

  // Both delegate to the factories of PrivateKeys and are defined beside them (Identity.cpp).
  void GenerateKeys();
  void CreateDecryptor();
};

}  // namespace crypto
}  // namespace i2p

#endif
