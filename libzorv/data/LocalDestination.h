#ifndef ZORV_LOCAL_DESTINATION_H
#define ZORV_LOCAL_DESTINATION_H

// What lease-set code asks of a destination of our own.

#include "data/Identity.h"

namespace i2p {
namespace data {

class LocalDestination {
 public:
  virtual ~LocalDestination() = default;
  // Whether the destination holds a private key of this crypto type.
  virtual bool SupportsCryptoKeyType(CryptoKeyType keyType) const = 0;
};

}  // namespace data
}  // namespace i2p

#endif
