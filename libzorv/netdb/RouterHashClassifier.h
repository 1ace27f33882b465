#ifndef ZORV_ROUTER_HASH_CLASSIFIER_H
#define ZORV_ROUTER_HASH_CLASSIFIER_H

// Sorts routers into four classes by a keyed hash (SipHash-2-4, 128-bit output) of their
// ident hash. Each owner keys its own classifier, so a router's classes under different
// owners are independent. Classes are cached until 400 seconds after their last use.
// Not thread-safe: one owner thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "data/Identity.h"

struct evp_mac_ctx_st;

namespace i2p {
namespace data {

constexpr uint64_t ROUTER_CLASS_CACHE_EXPIRATION = 400;  // s after last use

class RouterHashClassifier {
 public:
  using Key = std::array<uint8_t, 16>;

  RouterHashClassifier();
  ~RouterHashClassifier();
  RouterHashClassifier(const RouterHashClassifier&) = delete;
  RouterHashClassifier& operator=(const RouterHashClassifier&) = delete;

  // A copy of the given key, or 16 random bytes. Cached classes stay.
  void SetKey(const std::optional<Key>& key = std::nullopt);
  const Key& GetKey() const { return m_Key; }

  int Classify(const IdentHash& ident);
  // Drops entries last used more than 400 seconds before now (seconds).
  void ExpireCache(uint64_t now);
  size_t GetCacheSize() const { return m_Cache.size(); }

 private:
  struct Entry {
    int32_t routerClass;
    uint64_t lastUse;
  };
  struct Hasher {
    size_t operator()(const IdentHash& h) const { return size_t(h.GetLL()); }
  };
  int Hash(const IdentHash& ident);

  Key m_Key{};
  std::unordered_map<IdentHash, Entry, Hasher> m_Cache;
  evp_mac_ctx_st* m_Ctx = nullptr;
};

}  // namespace data
}  // namespace i2p

#endif
