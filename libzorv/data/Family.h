#ifndef ZORV_FAMILY_H
#define ZORV_FAMILY_H

// Router families: the known families' ECDSA P-256 keys, loaded from certificate files, the
// check of a record's "family.sig", and the signature of the router's own family.

#include <openssl/evp.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "data/Identity.h"

namespace i2p {
namespace data {

using FamilyID = int;

constexpr size_t FAMILY_SIGNED_MESSAGE_MAX = 100;  // name and ident hash
constexpr size_t FAMILY_SIGNATURE_LENGTH = 64;     // r || s, 32 bytes each

class FamilyStore {
 public:
  FamilyStore() = default;
  ~FamilyStore();
  FamilyStore(const FamilyStore&) = delete;
  FamilyStore& operator=(const FamilyStore&) = delete;

  // Every "*.crt" in the "family" directory of the certificates directory.
  void LoadCertificates();
  FamilyID GetFamilyID(const std::string& family) const;  // 0: not in the store
  bool VerifyFamily(const std::string& family, const IdentHash& ident, const char* signature, size_t len) const;

 private:
  void LoadCertificate(const std::string& path);

  std::map<std::string, std::pair<EVP_PKEY*, FamilyID>> m_SigningKeys;
};

// The Base64 signature of our family over its name and our ident hash, made with the key in
// the data directory's "family/<name>.key"; empty on failure.
std::string CreateFamilySignature(const std::string& family, const IdentHash& ident);

}  // namespace data
}  // namespace i2p

#endif
