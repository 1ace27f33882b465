#ifndef ZORV_BLINDING_H
#define ZORV_BLINDING_H

// Blinded public keys of destinations with encrypted lease sets: the b33 address text, the
// daily blinded key and store hash, private-key blinding, credential and subcredential; and
// the b32 address of an ident hash.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "data/Identity.h"

namespace i2p {
namespace data {

class BlindedPublicKey {
 public:
  BlindedPublicKey(std::shared_ptr<const IdentityEx> identity, bool clientAuth = false);
  explicit BlindedPublicKey(const std::string& b33);

  std::string ToB33() const;
  const uint8_t* GetPublicKey() const { return m_PublicKey; }
  size_t GetPublicKeyLen() const { return sizeof(m_PublicKey); }
  SigningKeyType GetSigType() const { return m_SigType; }
  SigningKeyType GetBlindedSigType() const { return m_BlindedSigType; }
  bool IsClientAuth() const { return m_IsClientAuth; }
  bool IsValid() const;

  void GetCredential(uint8_t* credential) const;
  void GetSubcredential(const uint8_t* blinded, size_t len, uint8_t* subcredential) const;
  // date: "YYYYMMDD"; 32, or 0 for a type that cannot be blinded
  size_t GetBlindedKey(const char* date, uint8_t* blindedKey) const;
  size_t BlindPrivateKey(const uint8_t* priv, const char* date, uint8_t* blindedPriv, uint8_t* blindedPub) const;
  // The network-database key of the day; date null means today (UTC).
  IdentHash GetStoreHash(const char* date = nullptr) const;

 private:
  void GenerateAlpha(const char* date, uint8_t* seed) const;  // 64 bytes
  void WriteTypes(uint8_t* buf) const;                        // signing, blinded: 2 bytes each

  uint8_t m_PublicKey[32] = {};
  SigningKeyType m_SigType = 0;
  SigningKeyType m_BlindedSigType = 0;
  bool m_IsClientAuth = false;
};

// The 52-character Base32 text of the hash followed by ".b32.i2p".
std::string MakeB32Address(const IdentHash& ident);

}  // namespace data
}  // namespace i2p

#endif
