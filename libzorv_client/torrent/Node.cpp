/*
 * Binds a DHT node id to the destination and port it lives on, and packs nodes into their compact
 * form. MakeOwnDHTID writes the first six id bytes from the ident hash and the port, and
 * IsValidDHTID undoes the same XOR to compare. The compact constructor of Node reads back the
 * layout that WriteCompactNode writes.
 */
#include "torrent/Node.h"

#include <openssl/rand.h>

#include <cstring>

#include "util/Timestamp.h"

namespace i2p {
namespace torrents {

bool IsValidDHTID(const DHTID& id, const i2p::data::IdentHash& ident, uint16_t port) {
  const uint8_t* h = ident.data();
  if (std::memcmp(id.data(), h, 4)) return false;
  // Port 0x1234 with hash bytes 0xAB 0xCD is stored as 0xB9 0xF9; the second XOR gives 0x12 0x34
  // back.
  return uint16_t(((id[4] ^ h[4]) << 8) | (id[5] ^ h[5])) == port;
}

DHTID MakeOwnDHTID(const i2p::data::IdentHash& ident, uint16_t port) {
  DHTID id{};
  const uint8_t* h = ident.data();
  std::memcpy(id.data(), h, 4);
  id[4] = h[4] ^ uint8_t(port >> 8);
  id[5] = h[5] ^ uint8_t(port & 0xFF);
  RAND_bytes(id.data() + 6, int(id.size() - 6));
  return id;
}

void WriteCompactNode(uint8_t* out, const DHTID& id, const i2p::data::IdentHash& ident, uint16_t port) {
  std::memcpy(out, id.data(), 20);
  std::memcpy(out + 20, ident.data(), 32);
  out[52] = uint8_t(port >> 8);
  out[53] = uint8_t(port & 0xFF);
}

Node::Node(const DHTID& i, const i2p::data::IdentHash& h, uint16_t p)
    : id(i), ident(h), port(p), lastSeen(i2p::util::MonotonicSeconds()) {}

Node::Node(const uint8_t* compact)
    : ident(compact + 20), port(uint16_t((compact[52] << 8) | compact[53])), lastSeen(i2p::util::MonotonicSeconds()) {
  std::memcpy(id.data(), compact, 20);
}

DHTID DHTDistance(const DHTID& a, const DHTID& b) {
  DHTID d;
  for (size_t i = 0; i < d.size(); i++) d[i] = a[i] ^ b[i];
  return d;
}

}  // namespace torrents
}  // namespace i2p
