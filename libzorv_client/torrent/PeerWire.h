#ifndef ZORV_CLIENT_TORRENT_PEER_WIRE_H
#define ZORV_CLIENT_TORRENT_PEER_WIRE_H

// The BitTorrent peer wire as bytes in and bytes out, free of streams and clocks: the 68-byte
// handshake, the length-prefixed messages with the fast extension's ids, and the payloads of
// the extension protocol (our extension handshake, ut_metadata, i2p_pex and i2p_dht). The
// peer connection frames and dispatches with these; tests and fuzzers drive them directly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/Identity.h"

namespace i2p {
namespace torrents {

constexpr size_t PEER_HANDSHAKE_SIZE = 68;
constexpr uint8_t PEER_RESERVED[8] = {0, 0, 0, 0, 0, 0x10, 0, 0x04};
constexpr uint8_t PEER_RESERVED_EXTENSIONS = 0x10;  // in byte 5
constexpr uint8_t PEER_RESERVED_FAST = 0x04;        // in byte 7
// Bytes a connection buffers at most, and the longest message that fits in them with its length.
constexpr size_t PEER_MAX_BUFFERED = 65535;
constexpr uint32_t PEER_MAX_MESSAGE_LENGTH = PEER_MAX_BUFFERED - 4;
// Lengths from here on are a protocol violation whatever the buffer.
constexpr uint32_t PEER_MESSAGE_LENGTH_LIMIT = 65536;
constexpr uint64_t PEER_MAX_REQUEST_LENGTH = 16384;
constexpr uint64_t PEER_DEFAULT_MAX_REQUESTS = 8;
constexpr uint64_t PEER_MIN_REQQ = 8, PEER_MAX_REQQ = 24;
// Our reqq, announced in the extension handshake.
constexpr int64_t PEER_OUR_REQQ = 32;
constexpr uint64_t PEER_MAX_PENDING_SENDS = 6;
constexpr uint64_t PEER_MAX_PENDING_AND_QUEUED = 32;
constexpr uint64_t PEER_UNCHOKE_QUEUE_SIZE = 11;
constexpr uint64_t PEER_HANDSHAKE_TIMEOUT = 20;  // s
constexpr uint64_t PEER_RECEIVE_TIMEOUT = 120;   // s without anything received
constexpr uint64_t PEER_KEEPALIVE_INTERVAL = 95; // s without anything sent
constexpr int PEER_STREAM_RECEIVE_TIMEOUT = 3600;  // s of one receive
// The largest info dictionary a peer may announce for ut_metadata.
constexpr int64_t PEER_MAX_METADATA_SIZE = 20971520;
constexpr uint64_t PEER_METADATA_BLOCK_SIZE = 16384;
// Ident hashes taken from one i2p_pex message, and peer-exchange connections per torrent.
constexpr size_t PEER_PEX_MAX_PER_MESSAGE = 50;
constexpr size_t PEER_PEX_MAX_PER_TORRENT = 200;

enum PeerMessageType : uint8_t {
  ePeerChoke = 0,
  ePeerUnchoke = 1,
  ePeerInterested = 2,
  ePeerNotInterested = 3,
  ePeerHave = 4,
  ePeerBitfield = 5,
  ePeerRequest = 6,
  ePeerPiece = 7,
  ePeerSuggestPiece = 13,
  ePeerHaveAll = 14,
  ePeerHaveNone = 15,
  ePeerRejectRequest = 16,
  ePeerAllowedFast = 17,
  ePeerExtended = 20
};

// Our extension ids.
constexpr uint8_t EXTENSION_HANDSHAKE = 0, EXTENSION_UT_METADATA = 1, EXTENSION_I2P_PEX = 2,
                  EXTENSION_I2P_DHT = 3;
constexpr const char* PEER_CLIENT_NAME = "zorv";

std::vector<uint8_t> BuildHandshake(const uint8_t* infoHash, const uint8_t* peerId);
struct PeerHandshake {
  uint8_t reserved[8];
  uint8_t infoHash[20];
  uint8_t peerId[20];
};
// The protocol string must be right; needs PEER_HANDSHAKE_SIZE bytes.
bool ParseHandshake(const uint8_t* buf, size_t len, PeerHandshake& handshake);

// A message: length, id, payload (and, for piece and extended messages, more bytes after it).
std::vector<uint8_t> BuildMessage(uint8_t id, const uint8_t* payload = nullptr, size_t len = 0);
void AppendMessage(std::vector<uint8_t>& out, uint8_t id, const uint8_t* payload = nullptr, size_t len = 0);
std::vector<uint8_t> BuildKeepAlive();
std::vector<uint8_t> BuildHave(uint32_t index);
// request or reject request: index, offset, length
void AppendBlockMessage(std::vector<uint8_t>& out, uint8_t id, uint32_t index, uint32_t offset, uint32_t length);
std::vector<uint8_t> BuildPiece(uint32_t index, uint32_t offset, const uint8_t* data, size_t len);
std::vector<uint8_t> BuildExtended(uint8_t id, std::string_view payload, const uint8_t* extra = nullptr,
                                   size_t extraLen = 0);

// Our extension handshake: "m" (i2p_dht only with a DHT), metadata_size, reqq, v.
std::string BuildExtensionHandshake(bool withDHT, uint64_t metadataSize);
struct ExtensionHandshake {
  bool ok = false;                  // the dictionary was well formed
  int64_t metadataSize = 0;         // refused values are 0
  bool hasReqq = false;
  uint64_t maxRequests = 0;         // reqq brought into [8, 24]
  std::string version;
  uint8_t utMetadata = 0, pex = 0, dht = 0;  // the peer's ids, 0 = not offered
};
ExtensionHandshake ParseExtensionHandshake(std::string_view payload);

// ut_metadata: {"msg_type", "piece"(, "total_size")} followed by data.
std::string BuildUtMetadata(int64_t msgType, int64_t piece, int64_t totalSize = -1);
struct UtMetadataMessage {
  int64_t msgType = -1, piece = -1, totalSize = -1;
  size_t dictionaryLength = 0;  // 0: malformed
};
UtMetadataMessage ParseUtMetadata(std::string_view payload);
// The number of metadata blocks of an info dictionary of size bytes.
uint64_t MetadataBlocks(uint64_t size);

// i2p_pex: {"added": n x 32 bytes}; at most maxHashes of them are taken, other lengths give none.
std::string BuildPeerExchange(std::string_view hashes);
std::vector<i2p::data::IdentHash> ParsePeerExchange(std::string_view payload, size_t maxHashes);

// i2p_dht: {"port": P, "rport": P + 1}; the port taken is 1 to 65535, else 0.
std::string BuildDHTPort(uint16_t port);
uint16_t ParseDHTPort(std::string_view payload);

}  // namespace torrents
}  // namespace i2p

#endif
