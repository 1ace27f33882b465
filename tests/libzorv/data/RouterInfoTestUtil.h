#ifndef ZORV_TESTS_ROUTER_INFO_TEST_UTIL_H
#define ZORV_TESTS_ROUTER_INFO_TEST_UTIL_H

// Signed router records of a chosen size for the record and message tests.

#include <openssl/rand.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/Base.h"
#include "util/BigEndian.h"
#include "data/Identity.h"
#include "data/RouterInfo.h"

namespace zorv_test {

// Wire-level pieces for hand-built records.
using RawOptions = std::vector<std::pair<std::string, std::string>>;

inline std::string RandomKey(size_t len = 32) {
  std::vector<uint8_t> k(len);
  RAND_bytes(k.data(), int(len));
  k[len - 1] &= 0x7F;
  return i2p::data::EncodeBase64(k.data(), len);
}

inline void PutString(std::vector<uint8_t>& out, const std::string& s) {
  out.push_back(uint8_t(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// A mapping as it stands on the wire: 2-byte size, then "key=value;" with length-prefixed strings.
inline std::vector<uint8_t> MappingBytes(const RawOptions& options) {
  std::vector<uint8_t> body;
  for (const auto& [k, v] : options) {
    PutString(body, k);
    body.push_back('=');
    PutString(body, v);
    body.push_back(';');
  }
  std::vector<uint8_t> out(2);
  i2p::util::PutBE16(out.data(), uint16_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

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
