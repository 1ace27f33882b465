// Fuzzes lease-set parsing: type-1 records, LeaseSet2, the encrypted LeaseSet2 as a floodfill
// keeps it and as a client with a blinded key and a client secret reads it, and the client
// authorisation data of an outer layer.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "data/Blinding.h"
#include "data/Identity.h"
#include "data/LeaseSet.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    return true;
  }();
  (void)init;
  static const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true);
  static const auto blinded = std::make_shared<i2p::data::BlindedPublicKey>(keys.GetPublic());
  static const uint8_t secret[32] = {1, 2, 3};
  if (!size) return 0;
  // first byte picks the reader, the rest is the record
  const uint8_t mode = data[0] % 7;
  const uint8_t* buf = data + 1;
  const size_t len = size - 1;
  switch (mode) {
    case 0: {
      i2p::data::LeaseSet ls(buf, len);
      if (ls.GetBufferLen() > len) abort();
      ls.GetNonExpiredLeases();
      ls.IsNewer(buf, len);
      uint64_t latest = 0;
      i2p::data::LeaseSet::ValidateLeaseSetBuffer(buf, len, latest);
      break;
    }
    case 1:
    case 2: {
      i2p::data::LeaseSet2 ls(mode == 1 ? 3 : 7, buf, len, mode == 1);
      if (ls.GetBufferLen() > len) abort();
      ls.IsNewer(buf, len);
      ls.ExtractExpirationTimestamp(buf, len);
      ls.Update(buf, len, nullptr, false);
      break;
    }
    case 3: {
      i2p::data::LeaseSet2 ls(5, buf, len, false);
      if (ls.GetBufferLen() > len) abort();
      ls.IsNewer(buf, len);
      break;
    }
    case 4:
    case 5: {
      i2p::data::LeaseSet2 ls(buf, len, blinded, nullptr, mode == 5 ? secret : nullptr);
      (void)ls.IsValid();
      break;
    }
    case 6: {
      // the client data of a decrypted outer layer (unreachable above without a signature)
      uint8_t cookie[32], subcredential[32] = {}, published[4] = {};
      bool found = false;
      const size_t authLen = i2p::data::ExtractClientAuthData(buf, len, (len & 1) ? secret : nullptr, subcredential,
                                                              published, cookie, found);
      if (authLen && authLen + 1 > len) abort();
      break;
    }
  }
  return 0;
}
