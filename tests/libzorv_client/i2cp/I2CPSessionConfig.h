#ifndef ZORV_TESTS_I2CP_SESSION_CONFIG_H
#define ZORV_TESTS_I2CP_SESSION_CONFIG_H

// The signed session configuration a client sends in CreateSession: its destination, the
// options mapping, the date in milliseconds and the signature over all three.

#include <cstdint>
#include <vector>

#include "data/Identity.h"
#include "util/BigEndian.h"
#include "util/Mapping.h"
#include "util/Timestamp.h"

namespace i2cptest {

inline std::vector<uint8_t> SessionConfig(const i2p::data::PrivateKeys& keys, const i2p::util::Mapping& options,
                                          bool corruptSignature = false) {
  std::vector<uint8_t> b(keys.GetPublic()->GetFullLen());
  keys.GetPublic()->ToBuffer(b.data(), b.size());
  std::vector<uint8_t> opts(i2p::util::Mapping::kMaxWireLength);
  opts.resize(options.WriteTo(opts.data(), opts.size()));
  b.insert(b.end(), opts.begin(), opts.end());
  uint8_t date[8];
  i2p::util::PutBE64(date, i2p::util::NowMilliseconds());
  b.insert(b.end(), date, date + 8);
  std::vector<uint8_t> sig(keys.GetSignatureLen());
  keys.Sign(b.data(), b.size(), sig.data());
  if (corruptSignature) sig[0] ^= 1;
  b.insert(b.end(), sig.begin(), sig.end());
  return b;
}

}  // namespace i2cptest

#endif
