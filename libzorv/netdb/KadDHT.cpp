/*
 * Hashes an ident hash with the UTC date into that day's key, measures XOR distance byte by byte,
 * and holds the trie's one instantiation for RouterInfo.
 */
#include "netdb/KadDHT.h"

#include <cstring>
#include <utility>

#include <openssl/sha.h>

#include "data/RouterInfo.h"
#include "util/Timestamp.h"

namespace i2p {
namespace data {

IdentHash CreateRoutingKeyAt(const IdentHash& ident, uint64_t secondsSinceEpoch) {
  uint8_t buf[32 + i2p::util::kDateStringSize];
  std::memcpy(buf, ident.data(), 32);
  char date[i2p::util::kDateStringSize];
  i2p::util::FormatDateString(secondsSinceEpoch, date);
  // Only the 8 date digits follow the 32 hash bytes, so 40 bytes are hashed and whatever stands
  // behind them is left out.
  std::memcpy(buf + 32, date, 8);
  IdentHash key;
  SHA256(buf, 40, key.data());
  return key;
}

IdentHash CreateRoutingKey(const IdentHash& ident, bool nextDay) {
  return CreateRoutingKeyAt(ident, i2p::util::NowSeconds() + (nextDay ? 86400 : 0));
}

Tag<32> XORMetric(const Tag<32>& a, const Tag<32>& b) {
  Tag<32> m;
  for (size_t i = 0; i < 32; i++) m.data()[i] = a.data()[i] ^ b.data()[i];
  return m;
}

template class BasicRouterHashTree<RouterInfo>;

}  // namespace data
}  // namespace i2p
