#ifndef ZORV_LEASE_SET_H
#define ZORV_LEASE_SET_H

// Leases and the own lease set as the garlic layer sees them: a lease (tunnel gateway, tunnel
// id, end date) and the serialised own lease set that a session attaches to its messages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Identity.h"

namespace i2p {
namespace data {

constexpr uint8_t NETDB_STORE_TYPE_LEASESET = 1;
constexpr uint8_t NETDB_STORE_TYPE_STANDARD_LEASESET2 = 3;
constexpr uint8_t NETDB_STORE_TYPE_ENCRYPTED_LEASESET2 = 5;
constexpr uint8_t NETDB_STORE_TYPE_META_LEASESET2 = 7;

struct Lease {
  IdentHash tunnelGateway;
  uint32_t tunnelID = 0;
  uint64_t endDate = 0;  // milliseconds since the epoch
};

// The own lease set in its wire form, with the key it is stored under.
class LocalLeaseSet {
 public:
  LocalLeaseSet(const IdentHash& storeHash, uint8_t storeType, const uint8_t* buf, size_t len)
      : m_StoreHash(storeHash), m_StoreType(storeType), m_Buffer(buf, buf + len) {}
  virtual ~LocalLeaseSet() = default;

  const uint8_t* GetBuffer() const { return m_Buffer.data(); }
  size_t GetBufferLen() const { return m_Buffer.size(); }
  const IdentHash& GetStoreHash() const { return m_StoreHash; }
  uint8_t GetStoreType() const { return m_StoreType; }

 private:
  IdentHash m_StoreHash;
  uint8_t m_StoreType;
  std::vector<uint8_t> m_Buffer;
};

}  // namespace data
}  // namespace i2p

#endif
