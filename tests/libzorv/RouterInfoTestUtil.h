#ifndef ZORV_TESTS_ROUTER_INFO_TEST_UTIL_H
#define ZORV_TESTS_ROUTER_INFO_TEST_UTIL_H

// Signed router records of a chosen size for the record and message tests.

#include <memory>
#include <string>

#include "Identity.h"
#include "RouterInfo.h"

namespace zorv_test {

inline const i2p::data::PrivateKeys& TestRouterKeys() {
  static const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
  return keys;
}

// Pads the record with properties "p0", "p1", ... so the record signed by keys is exactly
// total bytes long (total 0: no padding).
inline void PadRecord(i2p::data::LocalRouterInfo& ri, const i2p::data::PrivateKeys& keys, size_t total) {
  ri.SignRecord(keys);
  if (!total) return;
  size_t needed = total - ri.GetBufferLen();
  for (int k = 0; needed; k++) {
    // one property costs 6 bytes plus its value (two-letter key)
    const size_t value = needed >= 212 ? 200 : needed - 6;
    ri.SetProperty(std::string("p") + char('a' + k), std::string(value, 'v'));
    needed -= value + 6;
  }
  ri.SignRecord(keys);
}

inline std::shared_ptr<i2p::data::LocalRouterInfo> SignedRouterInfo(size_t total = 0) {
  const auto& keys = TestRouterKeys();
  auto ri = std::make_shared<i2p::data::LocalRouterInfo>();
  ri->SetRouterIdentity(keys.GetPublic());
  ri->SetProperty("netId", "2");
  PadRecord(*ri, keys, total);
  return ri;
}

}  // namespace zorv_test

#endif
