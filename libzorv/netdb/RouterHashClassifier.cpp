/*
 * Maps an ident hash to a class from 0 to 3 with a keyed SipHash and remembers the answer.
 * Classify looks in the cache first and calls Hash on a miss, while ExpireCache removes entries by
 * their last use. SetKey prepares the MAC context that Hash reuses, so the constructor calls it
 * before a lookup can happen.
 */
#include "netdb/RouterHashClassifier.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace data {

RouterHashClassifier::RouterHashClassifier() {
  m_Cache.max_load_factor(1.0f);
  SetKey();
}

RouterHashClassifier::~RouterHashClassifier() {
  EVP_MAC_CTX_free(m_Ctx);
}

void RouterHashClassifier::SetKey(const std::optional<Key>& key) {
  if (key)
    m_Key = *key;
  else
    RAND_bytes(m_Key.data(), int(m_Key.size()));
  EVP_MAC_CTX_free(m_Ctx);
  // Cleared before the fetch, so that the early return leaves null and not a freed pointer for the
  // destructor.
  m_Ctx = nullptr;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) {
    LogPrint(eLogError, "Router: SipHash is not available");
    return;
  }
  m_Ctx = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm.
  EVP_MAC_free(mac);
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (!m_Ctx || !EVP_MAC_init(m_Ctx, m_Key.data(), m_Key.size(), params)) {
    LogPrint(eLogError, "Router: SipHash key can't be set");
    EVP_MAC_CTX_free(m_Ctx);
    m_Ctx = nullptr;
  }
}

int RouterHashClassifier::Hash(const IdentHash& ident) {
  uint8_t out[16] = {};
  size_t outLen = 0;
  // a new message under the same key
  if (!m_Ctx || !EVP_MAC_init(m_Ctx, nullptr, 0, nullptr) || !EVP_MAC_update(m_Ctx, ident.data(), 32) ||
      !EVP_MAC_final(m_Ctx, out, &outLen, sizeof(out)))
    LogPrint(eLogError, "Router: SipHash failed");
  // The low two bits give the class: a first byte of 0xA7 gives 3.
  return out[0] & 3;
}

int RouterHashClassifier::Classify(const IdentHash& ident) {
  const uint64_t now = i2p::util::NowSeconds();
  auto it = m_Cache.find(ident);
  if (it != m_Cache.end()) {
    it->second.lastUse = now;
    return it->second.routerClass;
  }
  const int c = Hash(ident);
  m_Cache.emplace(ident, Entry{c, now});
  return c;
}

void RouterHashClassifier::ExpireCache(uint64_t now) {
  for (auto it = m_Cache.begin(); it != m_Cache.end();) {
    // An entry last used at 1000 stays at 1400 and goes at 1401.
    if (it->second.lastUse + ROUTER_CLASS_CACHE_EXPIRATION < now)
      it = m_Cache.erase(it);
    else
      ++it;
  }
}

}  // namespace data
}  // namespace i2p
