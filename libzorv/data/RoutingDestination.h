#ifndef ZORV_ROUTING_DESTINATION_H
#define ZORV_ROUTING_DESTINATION_H

// What routers and lease sets have in common as targets of messages.

#include <cstdint>
#include <memory>

#include "data/Identity.h"

namespace i2p {
namespace data {

class RoutingDestination {
 public:
  RoutingDestination() = default;
  virtual ~RoutingDestination() = default;

  virtual std::shared_ptr<const IdentityEx> GetIdentity() const = 0;
  virtual void Encrypt(const uint8_t* data, uint8_t* encrypted) const = 0;
  virtual bool IsDestination() const = 0;  // false for routers, true for lease sets
  virtual CryptoKeyType GetEncryptionType() const = 0;
};

}  // namespace data
}  // namespace i2p

#endif
