// Fuzzes the reader of session-tag files (tags/<destination>.tags: records of a 4-byte
// creation time, a 32-byte tag and a 32-byte key): any bytes must load without a crash, only
// whole records count, and the tags loaded are at most one per record.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "data/Identity.h"
#include "garlic/Garlic.h"
#include "util/Log.h"

namespace {

class FuzzDestination : public i2p::garlic::GarlicDestination {
 public:
  FuzzDestination() {
    uint8_t encryption[256] = {}, signing[32] = {}, priv[32];
    i2p::data::PrivateKeys::GenerateSigningKeyPair(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, priv, signing);
    m_Identity = std::make_shared<i2p::data::IdentityEx>(encryption, signing,
                                                         i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4);
  }
  bool Decrypt(const uint8_t*, uint8_t*, i2p::data::CryptoKeyType) override { return false; }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  void HandleI2NPMessage(const uint8_t*, size_t) override {}
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType, const uint8_t*, size_t, uint32_t,
                              i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    return false;
  }

 private:
  std::shared_ptr<i2p::data::IdentityEx> m_Identity;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    return true;
  }();
  (void)init;
  if (size < 4) return 0;
  // the first four bytes: the clock now, so that the expiry of the records is explored too
  uint32_t now;
  std::memcpy(&now, data, 4);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data + 4), size - 4));
  FuzzDestination destination;
  destination.LoadTagsFromStream(in, now);
  if (destination.GetNumIncomingTags() > (size - 4) / 68) abort();
  return 0;
}
