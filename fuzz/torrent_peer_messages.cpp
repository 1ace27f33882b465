// The peer wire's payload parsers: the handshake, the extension handshake, ut_metadata,
// i2p_pex and i2p_dht, on any bytes; what they accept stays inside its limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torrent/PeerWire.h"

using namespace i2p::torrents;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  PeerHandshake hs;
  ParseHandshake(data, size, hs);
  auto ext = ParseExtensionHandshake(in);
  if (ext.hasReqq && (ext.maxRequests < PEER_MIN_REQQ || ext.maxRequests > PEER_MAX_REQQ)) abort();
  auto m = ParseUtMetadata(in);
  if (m.dictionaryLength > size) abort();
  if (ParsePeerExchange(in, PEER_PEX_MAX_PER_MESSAGE).size() > PEER_PEX_MAX_PER_MESSAGE) abort();
  ParseDHTPort(in);
  return 0;
}
