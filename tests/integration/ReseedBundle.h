#ifndef ZORV_TEST_RESEED_BUNDLE_H
#define ZORV_TEST_RESEED_BUNDLE_H

// The records of a reseed bundle made for a test.

#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <utility>
#include <vector>

#include "data/Identity.h"
#include "data/RouterInfo.h"

namespace zorv_test {

struct Bundle {
  std::vector<std::pair<std::string, std::string>> files;  // name, signed RouterInfo bytes
  std::vector<std::string> hashes;                         // Base64 ident hashes
};

// Signed RouterInfos of fresh routers, each with a published NTCP2 address on loopback (a port
// nobody listens on), network id 2 and the current version; the first ones are floodfills.
inline Bundle MakeBundle(int n, int floodfills) {
  Bundle b;
  for (int i = 0; i < n; i++) {
    // Ed25519 signatures and X25519 encryption keys: only such routers are usable hops, and a
    // router with no usable hop in its database reseeds at every start
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                         i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
    i2p::data::LocalRouterInfo ri;
    ri.SetRouterIdentity(keys.GetPublic());
    uint8_t staticKey[32], iv[16];
    RAND_bytes(staticKey, sizeof(staticKey));
    staticKey[31] &= 0x7F;
    RAND_bytes(iv, sizeof(iv));
    ri.AddPublishedNTCP2Address(staticKey, iv, boost::asio::ip::make_address("127.0.0.1"), 41000 + i);
    uint8_t caps = i2p::data::RouterInfo::eReachable | i2p::data::RouterInfo::eHighBandwidth;
    if (i < floodfills) caps |= i2p::data::RouterInfo::eFloodfill;
    ri.SetCaps(caps);
    ri.SetProperty("netId", "2");
    ri.SetProperty("router.version", "0.9.71");
    ri.SignRecord(keys);
    const std::string hash = keys.GetPublic()->GetIdentHash().ToBase64();
    b.files.emplace_back("routerInfo-" + hash + ".dat",
                         std::string(reinterpret_cast<const char*>(ri.GetBuffer()), ri.GetBufferLen()));
    b.hashes.push_back(hash);
  }
  return b;
}

}  // namespace zorv_test

#endif
