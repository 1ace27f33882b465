/*
 * Proves and checks that a router belongs to a family. Certificates are read in sorted order into
 * a map from family name to public key and number, and VerifyFamily looks the claimed name up
 * there. CreateFamilySignature does not use the store but reads a private key file. Both sides
 * build the signed bytes with SignedMessage and convert between the raw r || s of the record and
 * the DER form OpenSSL works with, so a change to one side needs the same change in the other.
 */
#include "data/Family.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/Base.h"
#include "util/FS.h"
#include "util/Log.h"

namespace i2p {
namespace data {

namespace {

// The curve number of an EC key's group, -1 when the key has none.
int GetCurveNID(EVP_PKEY* pkey) {
  char groupName[20];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(pkey, groupName, sizeof(groupName), &len) != 1) return -1;
  // An unknown name gives NID_undef, which IsAcceptedCurve lets pass, whereas the -1 above for a
  // key without a group is refused; the two values must stay distinct.
  return OBJ_txt2nid(groupName);
}

// P-256, or a group we have no number for.
bool IsAcceptedCurve(int nid) { return nid == NID_X9_62_prime256v1 || nid == NID_undef; }

// The name is followed directly by the 32 hash bytes, with no separator: "abc" gives 35 bytes.
std::vector<uint8_t> SignedMessage(const std::string& family, const IdentHash& ident) {
  std::vector<uint8_t> msg(family.begin(), family.end());
  msg.insert(msg.end(), ident.data(), ident.data() + 32);
  return msg;
}

}  // namespace

// The store owns the keys in the map; copying is deleted, so they are freed once.
FamilyStore::~FamilyStore() {
  for (auto& it : m_SigningKeys) EVP_PKEY_free(it.second.first);
}

void FamilyStore::LoadCertificate(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!cert) {
    LogPrint(eLogError, "Family: Can't open certificate file ", path);
    return;
  }
  char name[100];
  X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof(name));
  std::string family;
  // The family is what stands between "CN=" and ".family": "CN=abc.family" gives "abc".
  const char* cn = std::strstr(name, "CN=");
  if (cn) {
    family = cn + 3;
    const size_t pos = family.find(".family");
    if (pos != std::string::npos) family.resize(pos);
  }
  // The returned key holds its own reference, so the certificate can go at once, but from here
  // each path must free the key or store it.
  EVP_PKEY* pkey = X509_get_pubkey(cert);
  X509_free(cert);
  if (!pkey) {
    LogPrint(eLogError, "Family: Can't open certificate file ", path);
    return;
  }
  const int nid = GetCurveNID(pkey);
  if (!IsAcceptedCurve(nid)) {
    LogPrint(eLogWarning, "Family: elliptic curve ", nid, " is not supported");
    EVP_PKEY_free(pkey);
    return;
  }
  // Numbers start at 1, because 0 is GetFamilyID's answer for an unknown name. They follow loading
  // order.
  const FamilyID id = FamilyID(m_SigningKeys.size() + 1);
  // For a name already present emplace inserts nothing: the first certificate wins, and the key
  // that was not taken over must be freed here.
  if (!m_SigningKeys.emplace(family, std::make_pair(pkey, id)).second) {
    EVP_PKEY_free(pkey);
    LogPrint(eLogError, "Family: Duplicated family name ", family);
  }
}

void FamilyStore::LoadCertificates() {
  const std::string dir = i2p::fs::GetCertificatesDirectory() + i2p::fs::dirSep + "family";
  std::vector<std::string> files;
  if (!i2p::fs::ListFiles(dir, files)) {
    LogPrint(eLogWarning, "Family: Can't load family certificates from ", dir);
    return;
  }
  std::sort(files.begin(), files.end());  // a stable numbering from run to run
  int numCertificates = 0;
  for (const auto& file : files) {
    // The size test comes first so that size () - 4 cannot wrap below zero.
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".crt") != 0) {
      LogPrint(eLogWarning, "Family: ignoring file ", file);
      continue;
    }
    LoadCertificate(file);
    numCertificates++;
  }
  LogPrint(eLogInfo, "Family: ", numCertificates, " certificates loaded");
}

FamilyID FamilyStore::GetFamilyID(const std::string& family) const {
  auto it = m_SigningKeys.find(family);
  return it != m_SigningKeys.end() ? it->second.second : 0;
}

bool FamilyStore::VerifyFamily(const std::string& family, const IdentHash& ident, const char* signature,
                               size_t len) const {
  // With 32 bytes for the hash, 100 leaves at most 68 for the name; CreateFamilySignature applies
  // the same limit.
  if (family.size() + 32 > FAMILY_SIGNED_MESSAGE_MAX) {
    LogPrint(eLogError, "Family: ", family, " is too long");
    return false;
  }
  auto it = m_SigningKeys.find(family);
  // True therefore also covers names without a key; GetFamilyID returns 0 for those and tells the
  // cases apart.
  if (it == m_SigningKeys.end() || !it->second.first) return true;  // no certificate: not checked
  uint8_t sig[FAMILY_SIGNATURE_LENGTH];
  if (DecodeBase64(signature, len, sig, sizeof(sig)) != FAMILY_SIGNATURE_LENGTH) return false;

  ECDSA_SIG* ecsig = ECDSA_SIG_new();
  // Ownership of both numbers passes to ecsig, so freeing ecsig frees them too.
  ECDSA_SIG_set0(ecsig, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
  uint8_t* der = nullptr;
  // With der null the library allocates the buffer, which is why it is released with OPENSSL_free.
  const int derLen = i2d_ECDSA_SIG(ecsig, &der);
  ECDSA_SIG_free(ecsig);
  if (derLen <= 0) return false;
  const auto msg = SignedMessage(family, ident);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, it->second.first) == 1 &&
            EVP_DigestVerify(ctx, der, size_t(derLen), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

std::string CreateFamilySignature(const std::string& family, const IdentHash& ident) {
  const std::string path = i2p::fs::JoinDataDir("family", family + ".key");
  FILE* f = std::fopen(path.c_str(), "r");
  EVP_PKEY* pkey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!pkey) {
    LogPrint(eLogError, "Family: Can't open keys file: ", path);
    return "";
  }
  std::string result;
  const int nid = GetCurveNID(pkey);
  const bool lengthOK = family.size() + 32 <= FAMILY_SIGNED_MESSAGE_MAX;
  if (IsAcceptedCurve(nid) && lengthOK) {
    const auto msg = SignedMessage(family, ident);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t derLen = 0;
    std::vector<uint8_t> der;
    // The first EVP_DigestSign call has no output buffer and reports the largest size; the second
    // signs and sets derLen to the real length, which varies for ECDSA.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
        EVP_DigestSign(ctx, nullptr, &derLen, msg.data(), msg.size()) == 1) {
      der.resize(derLen);
      if (EVP_DigestSign(ctx, der.data(), &derLen, msg.data(), msg.size()) == 1) {
        // The parser advances the pointer it is given, so it gets a copy.
        const uint8_t* p = der.data();
        ECDSA_SIG* ecsig = d2i_ECDSA_SIG(nullptr, &p, long(derLen));
        if (ecsig) {
          uint8_t sig[FAMILY_SIGNATURE_LENGTH];
          // Padding to 32 bytes keeps s at offset 32 even when r has leading zero bytes; an
          // unpadded r would shift it.
          if (BN_bn2binpad(ECDSA_SIG_get0_r(ecsig), sig, 32) == 32 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(ecsig), sig + 32, 32) == 32)
            result = EncodeBase64(sig, sizeof(sig));
          ECDSA_SIG_free(ecsig);
        }
      }
    }
    EVP_MD_CTX_free(ctx);
  } else if (lengthOK)
    LogPrint(eLogWarning, "Family: elliptic curve ", nid, " is not supported");
  else
    LogPrint(eLogError, "Family: ", family, " is too long");
  EVP_PKEY_free(pkey);
  return result;
}

}  // namespace data
}  // namespace i2p
