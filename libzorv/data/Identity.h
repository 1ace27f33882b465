#ifndef ZORV_IDENTITY_H
#define ZORV_IDENTITY_H

// Router and destination identities (the 387-byte standard identity plus certificate payload),
// their ident hashes, offline-signature blocks, and the private keys of an identity with the
// keys-file format and the daily b33 offline keys.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "util/Tag.h"

namespace i2p {
namespace data {

using IdentHash = Tag<32>;

constexpr size_t DEFAULT_IDENTITY_SIZE = 387;     // encryption field, signing field, certificate
constexpr size_t IDENTITY_PUBLIC_KEY_SIZE = 256;  // encryption public key field
constexpr size_t IDENTITY_SIGNING_KEY_SIZE = 128; // signing public key field
constexpr size_t IDENTITY_INLINE_PAYLOAD = 8;     // certificate payloads up to this size stay inline

constexpr uint8_t CERTIFICATE_TYPE_NULL = 0;
constexpr uint8_t CERTIFICATE_TYPE_HASHCASH = 1;
constexpr uint8_t CERTIFICATE_TYPE_HIDDEN = 2;
constexpr uint8_t CERTIFICATE_TYPE_SIGNED = 3;
constexpr uint8_t CERTIFICATE_TYPE_MULTIPLE = 4;
constexpr uint8_t CERTIFICATE_TYPE_KEY = 5;

constexpr size_t KEY_CERTIFICATE_PAYLOAD = 4;  // signing type, crypto type

using SigningKeyType = uint16_t;
using CryptoKeyType = uint16_t;

// Private-key length of a crypto key type: 256 for ElGamal and ECIES-P256, 32 for X25519 and
// its ML-KEM hybrids, 0 for anything else.
size_t GetCryptoPrivateKeyLen(CryptoKeyType type);

// The 387-byte standard identity.
struct Identity {
  uint8_t publicKey[IDENTITY_PUBLIC_KEY_SIZE];
  uint8_t signingKey[IDENTITY_SIGNING_KEY_SIZE];
  uint8_t certificate[3];  // type, payload length (big-endian)

  Identity();
  size_t FromBuffer(const uint8_t* buf, size_t len);  // 387, or 0 when len is smaller
  IdentHash Hash() const;                            // SHA-256 of the 387 bytes
};
static_assert(sizeof(Identity) == DEFAULT_IDENTITY_SIZE, "standard identity is 387 bytes");

// The 660-byte keys record of old router key files (ElGamal and DSA only).
struct Keys {
  uint8_t privateKey[256];
  uint8_t signingPrivateKey[20];
  uint8_t publicKey[256];
  uint8_t signingKey[128];
};
static_assert(sizeof(Keys) == 660, "standard keys record is 660 bytes");

class IdentityEx {
 public:
  IdentityEx();
  IdentityEx(const uint8_t* buf, size_t len);
  IdentityEx(const IdentityEx& other);
  explicit IdentityEx(const Identity& standard);
  // publicKey may be null (destinations): the encryption field is then random filler.
  IdentityEx(const uint8_t* publicKey, const uint8_t* signingKey, SigningKeyType type,
             CryptoKeyType cryptoType);
  ~IdentityEx();
  IdentityEx& operator=(const IdentityEx& other);
  IdentityEx& operator=(const Identity& standard);

  size_t FromBuffer(const uint8_t* buf, size_t len);
  size_t ToBuffer(uint8_t* buf, size_t len) const;
  size_t FromBase64(const std::string& s);
  std::string ToBase64() const;

  const Identity& GetStandardIdentity() const { return m_StandardIdentity; }
  const IdentHash& GetIdentHash() const { return m_IdentHash; }
  const uint8_t* GetEncryptionPublicKey() const { return m_StandardIdentity.publicKey; }
  uint8_t* GetEncryptionPublicKeyBuffer() { return m_StandardIdentity.publicKey; }
  size_t GetFullLen() const { return m_ExtendedLen + DEFAULT_IDENTITY_SIZE; }
  size_t GetSigningPublicKeyLen() const;
  const uint8_t* GetSigningPublicKeyBuffer() const;
  size_t GetSigningPrivateKeyLen() const;
  size_t GetSignatureLen() const;
  // false when the signing type is unknown, or its key does not fit the certificate
  bool HasVerifier() const { return m_Verifier != nullptr; }
  bool Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const;
  SigningKeyType GetSigningKeyType() const;
  CryptoKeyType GetCryptoKeyType() const;
  bool IsRSA() const;
  size_t GetCertificatePayloadLen() const { return m_ExtendedLen; }
  const uint8_t* GetCertificatePayload() const;

  // Encryptor for the identity's crypto type; key null means its own encryption field.
  std::shared_ptr<i2p::crypto::CryptoKeyEncryptor> CreateEncryptor(const uint8_t* key = nullptr) const;

  static std::unique_ptr<i2p::crypto::Verifier> CreateVerifier(SigningKeyType type);
  static std::shared_ptr<i2p::crypto::CryptoKeyEncryptor> CreateEncryptor(CryptoKeyType type, const uint8_t* key);

 private:
  void CreateVerifier();
  void SetPayload(const uint8_t* payload, size_t len);
  uint8_t* PayloadBuffer() { return m_ExtendedLen <= IDENTITY_INLINE_PAYLOAD ? m_InlinePayload : m_HeapPayload.get(); }

  Identity m_StandardIdentity;
  IdentHash m_IdentHash;
  std::unique_ptr<i2p::crypto::Verifier> m_Verifier;
  size_t m_ExtendedLen = 0;
  uint8_t m_InlinePayload[IDENTITY_INLINE_PAYLOAD] = {};
  std::unique_ptr<uint8_t[]> m_HeapPayload;
  size_t m_HeapCapacity = 0;
};

// 387 + the payload length at offset 385, or 0 when the buffer cannot hold that.
size_t GetIdentityBufferLen(const uint8_t* buf, size_t len);

// Reads an offline-signature block (expires, transient type, transient key, signature of the
// identity) at offset; offset advances past every field read. Null when the block is expired,
// of a refused type, does not leave at least one byte behind it, or does not verify.
std::shared_ptr<i2p::crypto::Verifier> ProcessOfflineSignature(const IdentityEx* identity, const uint8_t* buf,
                                                               size_t len, size_t& offset);

// Ident hashes separated by ","; pieces that do not decode to exactly 32 bytes are skipped
// with a warning.
std::vector<IdentHash> ParseIdentHashList(const std::string& text);

class PrivateKeys {
 public:
  PrivateKeys();
  PrivateKeys(const PrivateKeys& other);
  explicit PrivateKeys(const Keys& keys) { SetFromStandardKeys(keys); }
  ~PrivateKeys();
  PrivateKeys& operator=(const PrivateKeys& other);
  void SetFromStandardKeys(const Keys& keys);

  std::shared_ptr<const IdentityEx> GetPublic() const { return m_Public; }
  const uint8_t* GetPrivateKey() const { return m_PrivateKey; }
  const uint8_t* GetSigningPrivateKey() const { return m_SigningPrivateKey.data(); }
  size_t GetSigningPrivateKeyLen() const { return m_SigningPrivateKey.size(); }
  const std::vector<uint8_t>& GetOfflineSignature() const { return m_OfflineSignature; }
  bool IsOfflineSignature() const { return m_TransientSignatureLen > 0; }
  size_t GetTransientSigningPrivateKeyLen() const { return m_TransientSigningPrivateKeyLen; }
  const std::vector<uint8_t>& GetB33OfflineKeysTrailer() const { return m_B33Trailer; }

  // Signs with the signer, creating it first when absent (not thread-safe on that path).
  void Sign(const uint8_t* buf, size_t len, uint8_t* signature) const;
  size_t GetSignatureLen() const;
  size_t GetFullLen() const;
  size_t FromBuffer(const uint8_t* buf, size_t len);
  size_t ToBuffer(uint8_t* buf, size_t len) const;
  size_t FromBase64(const std::string& s);
  std::string ToBase64() const;

  std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> CreateDecryptor(const uint8_t* key = nullptr) const;
  static std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> CreateDecryptor(CryptoKeyType cryptoType,
                                                                          const uint8_t* key);
  void CopySigningKeysFrom(const PrivateKeys& other);

  static PrivateKeys CreateRandomKeys(SigningKeyType type = i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                      CryptoKeyType cryptoType = i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL,
                                      bool isDestination = false);
  static void GenerateSigningKeyPair(SigningKeyType type, uint8_t* priv, uint8_t* pub);
  static void GenerateCryptoKeyPair(CryptoKeyType type, uint8_t* priv, uint8_t* pub);
  static std::unique_ptr<i2p::crypto::Signer> CreateSigner(SigningKeyType type, const uint8_t* priv);

 private:
  void CreateSigner() const;
  size_t GetPrivateKeyLen() const;

  std::shared_ptr<IdentityEx> m_Public;
  uint8_t m_PrivateKey[256] = {};
  std::vector<uint8_t> m_SigningPrivateKey;
  mutable std::unique_ptr<i2p::crypto::Signer> m_Signer;
  std::vector<uint8_t> m_OfflineSignature;  // expires, transient type, transient key, signature
  size_t m_TransientSignatureLen = 0;
  size_t m_TransientSigningPrivateKeyLen = 0;
  std::vector<uint8_t> m_B33Trailer;
};

// The transient key of one UTC day out of the b33 offline-key trailer of a PrivateKeys.
class B33OfflineKeys {
 public:
  B33OfflineKeys(const PrivateKeys& keys, const char* date);  // date: "YYYYMMDD"
  B33OfflineKeys(const B33OfflineKeys&) = delete;  // the key view points into the own copy
  B33OfflineKeys& operator=(const B33OfflineKeys&) = delete;

  const i2p::crypto::Signer* GetSigner() const { return m_Signer.get(); }
  const std::vector<uint8_t>& GetOfflineSignature() const { return m_OfflineSignature; }
  size_t GetTransientSignatureLen() const { return m_TransientSignatureLen; }
  const uint8_t* GetTransientPrivateKey() const { return m_TransientPrivateKey; }
  size_t GetTransientPrivateKeyLen() const { return m_TransientPrivateKeyLen; }
  const PrivateKeys& GetKeys() const { return m_Keys; }

 private:
  PrivateKeys m_Keys;
  size_t m_TransientSignatureLen = 0;
  const uint8_t* m_TransientPrivateKey = nullptr;  // inside the trailer of m_Keys
  size_t m_TransientPrivateKeyLen = 0;
  std::vector<uint8_t> m_OfflineSignature;
  std::unique_ptr<i2p::crypto::Signer> m_Signer;
};

}  // namespace data
}  // namespace i2p

#endif
