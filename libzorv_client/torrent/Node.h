#ifndef ZORV_CLIENT_TORRENT_NODE_H
#define ZORV_CLIENT_TORRENT_NODE_H

// One known DHT node: its 160-bit id, the I2P destination it lives on and the datagram port of
// its DHT, with the 54-byte compact form used in "nodes" strings and in the nodes file. A node's
// id is bound to its destination and port (IsValidID), so an id cannot be claimed from elsewhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "data/Identity.h"

namespace i2p {
namespace torrents {

using DHTID = std::array<uint8_t, 20>;
// One 32-bit number per call (the destination's Mersenne Twister, or a test's sequence).
using DHTRandom = std::function<uint32_t()>;

constexpr size_t DHT_COMPACT_NODE_SIZE = 54;  // id, ident hash, port (big-endian)

// Whether an id is the one bound to (ident hash, port).
bool IsValidDHTID(const DHTID& id, const i2p::data::IdentHash& ident, uint16_t port);
// The first 6 bytes of the id bound to (ident hash, port); the rest from RAND_bytes.
DHTID MakeOwnDHTID(const i2p::data::IdentHash& ident, uint16_t port);
// Compact record of (id, ident hash, port) into out (54 bytes).
void WriteCompactNode(uint8_t* out, const DHTID& id, const i2p::data::IdentHash& ident, uint16_t port);

struct Node {
  DHTID id{};
  i2p::data::IdentHash ident;
  uint16_t port = 0;
  uint64_t lastSeen = 0;  // monotonic s

  Node(const DHTID& id, const i2p::data::IdentHash& ident, uint16_t port);
  explicit Node(const uint8_t* compact);  // 54 bytes

  bool IsValidID() const { return IsValidDHTID(id, ident, port); }
  void ToCompact(uint8_t* out) const { WriteCompactNode(out, id, ident, port); }
};

// XOR distance of two ids, ordered as a big-endian number like ids.
DHTID DHTDistance(const DHTID& a, const DHTID& b);

}  // namespace torrents
}  // namespace i2p

#endif
