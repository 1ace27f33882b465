// Fuzzes the identity and keys-file parsers, offline-signature blocks, b33 text and hash lists.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/Blinding.h"
#include "data/Identity.h"
#include "util/Log.h"

// Hands the same bytes in turn to each parser, none seeing another's result except the
// offline-signature reader, which needs a parsed identity; a length of 0 means rejected, and a
// length that contradicts the input or a second reading aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    return true;
  }();
  (void)init;
  i2p::data::IdentityEx identity;
  const size_t len = identity.FromBuffer(data, size);
  if (len > size) abort();
  if (len) {
    if (i2p::data::GetIdentityBufferLen(data, size) != len) abort();
    std::vector<uint8_t> out(identity.GetFullLen());
    if (identity.ToBuffer(out.data(), out.size()) != len) abort();
    // The offline block is read from the first byte behind the identity.
    size_t offset = len;
    i2p::data::ProcessOfflineSignature(&identity, data, size, offset);
  }
  i2p::data::PrivateKeys keys;
  const size_t keysLen = keys.FromBuffer(data, size);
  if (keysLen > size) abort();
  if (keysLen) {
    std::vector<uint8_t> out(keys.GetFullLen());
    keys.ToBuffer(out.data(), out.size());
  }
  // The explicit size keeps embedded zero bytes and needs no terminator in the input.
  const std::string text(reinterpret_cast<const char*>(data), size);
  i2p::data::BlindedPublicKey b33(text);
  b33.IsValid();
  i2p::data::ParseIdentHashList(text);
  return 0;
}
