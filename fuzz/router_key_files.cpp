// Fuzzes the router's checks of its key files: the first byte picks the file, the rest is its
// content. router.keys goes through the full check (parse, trailing bytes, private keys against
// public keys); ntcp2.keys and ssu2.keys through the size and static-key check. A file that
// passes must hold keys that sign and verify; nothing may read outside the input.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/Identity.h"
#include "router/RouterContext.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const uint8_t which = data[0] % 3;
  const std::vector<uint8_t> file(data + 1, data + size);
  if (which == 0) {
    i2p::data::PrivateKeys keys;
    const std::string damage = i2p::RouterContext::CheckRouterKeys(file.data(), file.size(), keys);
    if (damage.empty()) {
      // sound keys round-trip to the same bytes (660-byte standard keys aside) and sign
      if (file.size() != sizeof(i2p::data::Keys)) {
        std::vector<uint8_t> out(keys.GetFullLen());
        if (keys.ToBuffer(out.data(), out.size()) != file.size() || out != file) abort();
      }
      std::vector<uint8_t> sig(keys.GetSignatureLen());
      keys.Sign(file.data(), file.size(), sig.data());
      if (!keys.GetPublic()->Verify(file.data(), file.size(), sig.data())) abort();
    }
  } else if (file.size() == (which == 1 ? sizeof(i2p::RouterContext::NTCP2KeysRecord)
                                          : sizeof(i2p::RouterContext::SSU2KeysRecord))) {
    // the static key record: the private half against the public half
    volatile bool match = i2p::RouterContext::StaticKeysMatch(file.data(), file.data() + 32);
    (void)match;
  }
  return 0;
}
