#ifndef ZORV_LOCAL_DESTINATION_H
#define ZORV_LOCAL_DESTINATION_H

// The abstract local destination: something of ours that has an ident hash and can decrypt
// messages encrypted to keys of some crypto types.

#include "Identity.h"

namespace i2p {
namespace data {

class LocalDestination {
 public:
  virtual ~LocalDestination() = default;
  virtual const IdentHash& GetIdentHash() const = 0;
  virtual bool SupportsEncryptionType(CryptoKeyType keyType) const = 0;
};

}  // namespace data
}  // namespace i2p

#endif
