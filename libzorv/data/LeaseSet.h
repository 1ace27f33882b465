#ifndef ZORV_LEASESET_H
#define ZORV_LEASESET_H

// Lease sets: the received records (store type 1, LeaseSet2 of type 3 and the encrypted
// LeaseSet2 of type 5) and the local writers that build our own destinations' records from
// their inbound tunnels.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "data/Blinding.h"
#include "crypto/CryptoKey.h"
#include "data/Identity.h"
#include "data/LocalDestination.h"
#include "util/Mapping.h"
#include "data/RoutingDestination.h"
#include "crypto/Signature.h"
#include "util/Tag.h"

namespace i2p {
namespace tunnel {
class InboundTunnel;
}

namespace data {

// A lease stays usable this long (ms) after its end date.
constexpr int LEASE_ENDDATE_THRESHOLD = 51000;
// Longest record kept; longer input is cut to this.
constexpr size_t MAX_LS_BUFFER_SIZE = 4096;
// Most leases one record carries.
constexpr uint8_t MAX_NUM_LEASES = 16;
constexpr size_t LEASE_SIZE = 44;   // type 1: gateway, tunnel id, end date in ms
constexpr size_t LEASE2_SIZE = 40;  // LeaseSet2: gateway, tunnel id, end date in seconds
// Clock difference (ms) tolerated in either direction for LeaseSet2 times.
constexpr uint64_t LEASESET2_TIME_TOLERANCE = 720000;

constexpr uint8_t NETDB_STORE_TYPE_LEASESET = 1;
constexpr uint8_t NETDB_STORE_TYPE_STANDARD_LEASESET2 = 3;
constexpr uint8_t NETDB_STORE_TYPE_ENCRYPTED_LEASESET2 = 5;
constexpr uint8_t NETDB_STORE_TYPE_META_LEASESET2 = 7;

constexpr uint16_t LEASESET2_FLAG_OFFLINE_KEYS = 0x0001;
constexpr uint16_t LEASESET2_FLAG_UNPUBLISHED_LEASESET = 0x0002;
constexpr uint16_t LEASESET2_FLAG_PUBLISHED_ENCRYPTED = 0x0004;

// Client authorisation of encrypted lease sets (the writer's setting).
constexpr int ENCRYPTED_LEASESET_AUTH_TYPE_NONE = 0;
constexpr int ENCRYPTED_LEASESET_AUTH_TYPE_DH = 1;
constexpr int ENCRYPTED_LEASESET_AUTH_TYPE_PSK = 2;

struct Lease {
  IdentHash tunnelGateway;
  uint32_t tunnelID = 0;
  uint64_t endDate = 0;  // ms since the epoch
  bool isUpdated = false;

  Lease() = default;
  Lease(const IdentHash& gateway, uint32_t id, uint64_t end) : tunnelGateway(gateway), tunnelID(id), endDate(end) {}
};

// Same lease: same tunnel id and gateway; ordered by tunnel id, then gateway bytes.
struct LeaseCmp {
  bool operator()(const std::shared_ptr<const Lease>& l1, const std::shared_ptr<const Lease>& l2) const {
    if (l1->tunnelID != l2->tunnelID) return l1->tunnelID < l2->tunnelID;
    return l1->tunnelGateway < l2->tunnelGateway;
  }
};

using LeaseInspectFunc = std::function<bool(const Lease&)>;

class LeaseSet : public RoutingDestination {
 public:
  explicit LeaseSet(bool storeLeases = true);
  LeaseSet(const uint8_t* buf, size_t len, bool storeLeases = true);
  ~LeaseSet() override;
  LeaseSet(const LeaseSet&) = delete;
  LeaseSet& operator=(const LeaseSet&) = delete;

  // RoutingDestination
  std::shared_ptr<const IdentityEx> GetIdentity() const override { return m_Identity; }
  void Encrypt(const uint8_t* data, uint8_t* encrypted) const override;
  bool IsDestination() const override { return true; }
  CryptoKeyType GetEncryptionType() const override;

  virtual void Update(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination> dest,
                      bool verifySignature);
  virtual bool IsNewer(const uint8_t* buf, size_t len) const;
  virtual uint8_t GetStoreType() const { return NETDB_STORE_TYPE_LEASESET; }
  virtual uint32_t GetPublishedTimestamp() const { return 0; }
  virtual std::shared_ptr<const i2p::crypto::Verifier> GetTransientVerifier() const { return nullptr; }
  virtual bool IsPublishedEncrypted() const { return false; }
  virtual uint64_t ExtractExpirationTimestamp(const uint8_t* buf, size_t len) const;
  // Stores the leases of a record kept without them and re-reads it, signature checked.
  virtual void PopulateLeases();

  bool IsValid() const { return m_IsValid; }
  bool IsNoUsableKey() const { return m_IsNoUsableKey; }
  // Also set by a destination on a type-1 record it cannot use for streams.
  void SetNoUsableKey(bool v) { m_IsNoUsableKey = v; }
  bool IsStoreLeases() const { return m_StoreLeases; }
  const uint8_t* GetBuffer() const { return m_Buffer.get(); }
  size_t GetBufferLen() const { return m_BufferLen; }
  const IdentHash& GetIdentHash() const;
  const uint8_t* GetEncryptionPublicKey() const { return m_EncryptionKey.get(); }
  uint64_t GetExpirationTime() const { return m_ExpirationTime; }
  // The web console's "expirelease" sets it from its own thread (ms).
  void UpdateExpirationTime(uint64_t t) { m_ExpirationTime = t; }
  const std::set<std::shared_ptr<Lease>, LeaseCmp>& GetLeases() const { return m_Leases; }

  std::vector<std::shared_ptr<const Lease>> GetNonExpiredLeases(bool withThreshold = true) const;
  std::vector<std::shared_ptr<const Lease>> GetNonExpiredLeasesExcluding(LeaseInspectFunc exclude,
                                                                         bool withThreshold = true) const;
  bool HasExpiredLeases() const;
  bool IsExpired() const;
  bool ExpiresSoon(uint64_t dlt = 1000 * 5, uint64_t fudge = 0) const;

  void SetBuffer(const uint8_t* buf, size_t len);

  // Checks a type-1 record for the network database; latestExpiration gets the latest end date.
  static bool ValidateLeaseSetBuffer(const uint8_t* buf, size_t len, uint64_t& latestExpiration);

 protected:
  void UpdateLeasesBegin();
  void UpdateLease(const Lease& lease, uint64_t ts);
  void UpdateLeasesEnd();
  void SetBufferLen(size_t len);
  void SetIdentity(std::shared_ptr<const IdentityEx> identity) { m_Identity = std::move(identity); }
  void SetExpirationTime(uint64_t t) { m_ExpirationTime = t; }
  void SetIsValid(bool isValid) { m_IsValid = isValid; }
  void SetStoreLeases(bool v) { m_StoreLeases = v; }

 private:
  void ReadFromBuffer(bool readIdentity = true, bool verifySignature = true);

  bool m_IsValid = false;
  bool m_IsNoUsableKey = false;
  bool m_StoreLeases;
  std::set<std::shared_ptr<Lease>, LeaseCmp> m_Leases;
  std::atomic<uint64_t> m_ExpirationTime{0};  // ms
  std::shared_ptr<const IdentityEx> m_Identity;
  std::unique_ptr<uint8_t[]> m_EncryptionKey;  // 256 bytes
  std::unique_ptr<uint8_t[]> m_Buffer;
  size_t m_BufferLen = 0;
  size_t m_BufferCapacity = 0;
};

class LeaseSet2 : public LeaseSet {
 public:
  LeaseSet2(uint8_t storeType, const uint8_t* buf, size_t len, bool storeLeases = true,
            std::shared_ptr<const LocalDestination> dest = nullptr,
            CryptoKeyType preferredCrypto = i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  // An encrypted record read with its blinded key; secretKey: the client's DH secret key or
  // pre-shared key (32 bytes), or null.
  LeaseSet2(const uint8_t* buf, size_t len, std::shared_ptr<const BlindedPublicKey> key,
            std::shared_ptr<const LocalDestination> dest, const uint8_t* secretKey = nullptr,
            CryptoKeyType preferredCrypto = i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);

  void Encrypt(const uint8_t* data, uint8_t* encrypted) const override;
  CryptoKeyType GetEncryptionType() const override { return m_EncryptionType; }
  void Update(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination> dest,
              bool verifySignature) override;
  bool IsNewer(const uint8_t* buf, size_t len) const override;
  uint8_t GetStoreType() const override { return m_StoreType; }
  uint32_t GetPublishedTimestamp() const override { return m_PublishedTimestamp; }
  std::shared_ptr<const i2p::crypto::Verifier> GetTransientVerifier() const override { return m_TransientVerifier; }
  bool IsPublishedEncrypted() const override { return m_IsPublishedEncrypted; }
  uint64_t ExtractExpirationTimestamp(const uint8_t* buf, size_t len) const override;
  void PopulateLeases() override;

  bool IsPublic() const { return m_IsPublic; }
  const i2p::util::Mapping& GetProperties() const { return m_Properties; }

 private:
  void ReadFromBuffer(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination> dest,
                      bool readIdentity = true, bool verifySignature = true);
  void ReadFromBufferEncrypted(const uint8_t* buf, size_t len, std::shared_ptr<const BlindedPublicKey> key,
                               std::shared_ptr<const LocalDestination> dest, const uint8_t* secret);
  size_t ReadStandardLS2TypeSpecificPart(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination> dest);
  bool VerifySignature(const i2p::crypto::Verifier& verifier, const uint8_t* buf, size_t signedLen,
                       size_t len) const;
  // Published timestamp offset inside bytes of this record's kind; 0 when they are too short.
  size_t GetPublishedOffset(const uint8_t* buf, size_t len) const;

  uint8_t m_StoreType;
  uint32_t m_PublishedTimestamp = 0;
  bool m_IsPublic = true;
  bool m_IsPublishedEncrypted = false;
  std::shared_ptr<i2p::crypto::Verifier> m_TransientVerifier;
  CryptoKeyType m_EncryptionType = 0;
  CryptoKeyType m_PreferredCryptoType;
  std::shared_ptr<i2p::crypto::CryptoKeyEncryptor> m_Encryptor;
  i2p::util::Mapping m_Properties;
};

// Length of the client data behind the flag byte of an outer plaintext (0 without client
// authorisation); authCookie receives the cookie of the client whose secret is given, and
// found tells whether it was there.
size_t ExtractClientAuthData(const uint8_t* buf, size_t len, const uint8_t* secret, const uint8_t* subcredential,
                             const uint8_t* published, uint8_t* authCookie, bool& found);

// ---------------------------------------------------------------------------------------
// Local lease sets

using InboundTunnels = std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>>;
using LocalEncryptionKeys = std::vector<std::shared_ptr<const i2p::crypto::LocalEncryptionKey>>;
using AuthPublicKey = Tag<32>;

class LocalLeaseSet {
 public:
  LocalLeaseSet(std::shared_ptr<const IdentityEx> identity, const uint8_t* encryptionPublicKey,
                const InboundTunnels& tunnels);
  LocalLeaseSet(std::shared_ptr<const IdentityEx> identity, const uint8_t* buf, size_t len);
  virtual ~LocalLeaseSet() = default;
  LocalLeaseSet(const LocalLeaseSet&) = delete;
  LocalLeaseSet& operator=(const LocalLeaseSet&) = delete;

  virtual const uint8_t* GetBuffer() const { return m_Buffer.get(); }
  virtual size_t GetBufferLen() const { return m_BufferLen; }
  virtual uint8_t GetStoreType() const { return NETDB_STORE_TYPE_LEASESET; }
  virtual const IdentHash& GetStoreHash() const { return m_Identity->GetIdentHash(); }
  virtual std::shared_ptr<const LocalLeaseSet> GetInnerLeaseSet() const { return nullptr; }

  // Type 1: the owner signs everything before the last signature-length bytes into them.
  uint8_t* GetSignature() { return m_Buffer.get() + m_BufferLen - GetSignatureLen(); }
  size_t GetSignatureLen() const { return m_Identity->GetSignatureLen(); }
  size_t GetLeasesPos() const { return m_LeasesPos; }
  uint64_t GetExpirationTime() const { return m_ExpirationTime; }
  std::shared_ptr<const IdentityEx> GetIdentity() const { return m_Identity; }
  bool IsExpired() const;

 protected:
  void SetExpirationTime(uint64_t t) { m_ExpirationTime = t; }

 private:
  uint64_t m_ExpirationTime = 0;  // ms
  std::shared_ptr<const IdentityEx> m_Identity;
  std::unique_ptr<uint8_t[]> m_Buffer;
  size_t m_LeasesPos = 0;
  size_t m_BufferLen = 0;
};

class LocalLeaseSet2 : public LocalLeaseSet {
 public:
  LocalLeaseSet2(uint8_t storeType, const PrivateKeys& keys, const LocalEncryptionKeys& encryptionKeys,
                 const InboundTunnels& tunnels, bool isPublic, uint64_t publishedTimestamp,
                 bool isPublishedEncrypted = false);
  LocalLeaseSet2(uint8_t storeType, std::shared_ptr<const IdentityEx> identity, const uint8_t* buf, size_t len);

  const uint8_t* GetBuffer() const override { return m_Buffer ? m_Buffer.get() + 1 : nullptr; }
  size_t GetBufferLen() const override { return m_BufferLen; }
  uint8_t GetStoreType() const override { return m_Buffer ? m_Buffer[0] : 0; }

 protected:
  explicit LocalLeaseSet2(std::shared_ptr<const IdentityEx> identity);  // no record yet

  std::unique_ptr<uint8_t[]> m_Buffer;  // store type byte, then the record
  size_t m_BufferLen = 0;                // the record's length, without the type byte
};

class LocalEncryptedLeaseSet2 : public LocalLeaseSet2 {
 public:
  // authType: ENCRYPTED_LEASESET_AUTH_TYPE_*; clientKeys: the clients' X25519 public keys (DH)
  // or pre-shared keys (PSK). A record that cannot be built has no buffer.
  LocalEncryptedLeaseSet2(std::shared_ptr<const LocalLeaseSet2> ls, const PrivateKeys& keys,
                          int authType = ENCRYPTED_LEASESET_AUTH_TYPE_NONE,
                          std::shared_ptr<std::vector<AuthPublicKey>> clientKeys = nullptr);
  LocalEncryptedLeaseSet2(std::shared_ptr<const IdentityEx> identity, const uint8_t* buf, size_t len);

  const IdentHash& GetStoreHash() const override { return m_StoreHash; }
  std::shared_ptr<const LocalLeaseSet> GetInnerLeaseSet() const override { return m_InnerLeaseSet; }

 private:
  void CreateClientAuthData(const uint8_t* subcredential, const uint8_t* published, int authType,
                            const std::vector<AuthPublicKey>& clientKeys, const uint8_t* authCookie, uint8_t* authData);

  IdentHash m_StoreHash;
  std::shared_ptr<const LocalLeaseSet2> m_InnerLeaseSet;
};

}  // namespace data
}  // namespace i2p

#endif
