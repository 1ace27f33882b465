#ifndef ZORV_CLIENT_TORRENT_DHT_MESSAGES_H
#define ZORV_CLIENT_TORRENT_DHT_MESSAGES_H

// KRPC messages of the DHT (bencoded dictionaries as in BEP 5) over I2P datagrams: the decoder
// of both receivers and the encoders of every message the DHT sends. Bytes in, bytes out; no
// sockets, clocks or tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "torrent/Node.h"

namespace i2p {
namespace torrents {

enum DHTQueryType : int32_t { eDHTPing = 0, eDHTFindNode = 1, eDHTGetPeers = 2, eDHTAnnouncePeer = 3 };
const char* DHTQueryName(DHTQueryType type);

constexpr size_t DHT_TOKEN_SIZE = 8;
constexpr size_t DHT_TRANSACTION_ID_SIZE = 2;

// What a receiver takes from a message. Repliable datagrams (queries) read "a" with "id",
// "target" and "info_hash"; raw ones also read "r", "nodes", "token" and "values".
struct DHTMessage {
  char kind = 0;  // 'q', 'r', 'e' or another first byte of "y"; 0 without "y"
  std::string_view t, q;
  DHTID id{}, target{}, infoHash{};
  std::string_view nodes;
  uint64_t token = 0;                        // 0: none, or shorter than 8 bytes
  std::vector<std::string_view> values{""};  // one empty entry: no "values" key
  bool malformed = false;                    // a 20-byte field without its 20 bytes

  bool HasValues() const { return values.empty() || !values[0].empty(); }
};

// Decodes what it can of in (views into in); the result tells what was found.
DHTMessage ParseDHTMessage(std::string_view in, bool raw);

// 2 bytes, least significant first; a shorter "t" gives 0.
uint16_t DHTTransactionID(std::string_view t);
std::string EncodeDHTTransactionID(uint16_t tid);
std::string EncodeDHTToken(uint64_t token);  // 8 bytes, least significant first

inline std::string_view IDView(const DHTID& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

// The "a" dictionaries of the queries.
std::string EncodePingArgs(const DHTID& own);
std::string EncodeFindNodeArgs(const DHTID& own, const DHTID& target);
std::string EncodeGetPeersArgs(const DHTID& own, const DHTID& infoHash);
std::string EncodeAnnouncePeerArgs(const DHTID& own, const DHTID& infoHash, uint64_t token);
// "a", "q", "t", "y" = "q".
std::string EncodeDHTQuery(DHTQueryType type, std::string_view args, uint16_t tid);

// The "r" dictionaries of the responses ("nodes" is the concatenation of compact records).
std::string EncodeIDResponse(const DHTID& own);  // ping and announce_peer
std::string EncodeFindNodeResponse(const DHTID& own, std::string_view nodes);
std::string EncodeGetPeersValuesResponse(const DHTID& own, uint64_t token, const std::vector<std::string>& values);
std::string EncodeGetPeersNodesResponse(const DHTID& own, std::string_view nodes, uint64_t token);
// "r", "t" (the query's bytes), "y" = "r".
std::string EncodeDHTResponse(std::string_view r, std::string_view t);

}  // namespace torrents
}  // namespace i2p

#endif
