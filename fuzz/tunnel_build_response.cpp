// Fuzzes the reading of tunnel build replies: the input is the reply's payload (count byte,
// then records) for a build of three hops whose request records were written once.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "data/Identity.h"
#include "tunnel/TunnelBuildRecords.h"
#include "tunnel/TunnelConfig.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static i2p::tunnel::TunnelConfig* config = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    i2p::tunnel::TunnelConfig::Peers peers;
    for (int i = 0; i < 3; i++)
      peers.push_back(i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                               i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)
                          .GetPublic());
    auto* c = new i2p::tunnel::TunnelConfig(peers);
    std::mt19937 rng(1);
    std::vector<uint8_t> payload(i2p::tunnel::BuildPayloadSize(8));
    i2p::tunnel::WriteBuildRecords(*c, 1, rng, payload.data());
    return c;
  }();
  if (!size) return 0;
  std::vector<uint8_t> payload(data, data + size);
  // the reply is read in place from the message buffer, whose size bounds every record read
  if (i2p::tunnel::ReadBuildResponseRecords(*config, payload.data(), payload.size()) && payload[0] > 8) abort();
  return 0;
}
