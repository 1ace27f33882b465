#ifndef ZORV_POST_QUANTUM_H
#define ZORV_POST_QUANTUM_H

// ML-KEM (FIPS 203) key pairs of the hybrid crypto types 5, 6 and 7. The initiator generates a
// pair and sends its encapsulation key; the responder loads that key and encapsulates; the
// initiator decapsulates the ciphertext. Both end with the same 32-byte shared secret.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace i2p {
namespace crypto {

constexpr size_t MLKEM_SHARED_SECRET_LENGTH = 32;

struct MlKemParameters {
  uint16_t cryptoType;
  std::string_view name;  // the library's algorithm name
  size_t publicKeyLen;    // encapsulation key
  size_t ciphertextLen;
};

// Indexed by crypto type - 5.
inline constexpr MlKemParameters MLKEM_PARAMETERS[] = {
    {5, "ML-KEM-512", 800, 768},
    {6, "ML-KEM-768", 1184, 1088},
    {7, "ML-KEM-1024", 1568, 1568},
};

// Null for a type without an ML-KEM part.
const MlKemParameters* GetMlKemParameters(uint16_t cryptoType);

class MlKemKeyPair {
 public:
  explicit MlKemKeyPair(const MlKemParameters& params);
  ~MlKemKeyPair();
  MlKemKeyPair(const MlKemKeyPair&) = delete;
  MlKemKeyPair& operator=(const MlKemKeyPair&) = delete;

  // A pair without a key yet for types 5, 6 and 7; empty for any other type.
  static std::unique_ptr<MlKemKeyPair> CreateForCryptoType(uint16_t cryptoType);

  std::string_view GetAlgorithmName() const { return m_Name; }
  size_t GetPublicKeyLen() const { return m_PublicKeyLen; }
  size_t GetCiphertextLen() const { return m_CiphertextLen; }
  bool HasKey() const { return m_Pkey != nullptr; }

  void GenerateKeys();
  // Deterministic key generation from the 64-byte seed d || z (FIPS 203 ML-KEM.KeyGen_internal).
  void GenerateKeys(const uint8_t* seed);
  void GetPublicKey(uint8_t* pub) const;  // public-key length bytes
  // Loads an encapsulation key of the set; the first form takes exactly public-key length
  // bytes, the second a key of any length, which the library accepts only when it is valid.
  void SetPublicKey(const uint8_t* pub);
  void SetPublicKey(const uint8_t* pub, size_t len);
  void Encaps(uint8_t* ciphertext, uint8_t* shared);        // ciphertext length, 32 bytes
  // The same with the 32-byte randomness m given (FIPS 203 ML-KEM.Encaps_internal).
  void Encaps(uint8_t* ciphertext, uint8_t* shared, const uint8_t* m);
  void Decaps(const uint8_t* ciphertext, uint8_t* shared);  // ciphertext length, 32 bytes

 private:
  void FreeKey();

  std::string_view m_Name;
  size_t m_PublicKeyLen;
  size_t m_CiphertextLen;
  EVP_PKEY* m_Pkey = nullptr;
};

}  // namespace crypto
}  // namespace i2p

#endif
