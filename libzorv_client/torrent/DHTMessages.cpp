/*
 * Turns KRPC messages into DHTMessage structs and builds the bytes of queries and responses.
 * Decoding uses two nested dictionary walks: the outer one reads the single-letter keys, and the
 * inner one fills the same struct from "a" or "r". Encoding has two steps: an arguments or
 * response dictionary is built first, then passed as finished bytes to EncodeDHTQuery or
 * EncodeDHTResponse. Keys are written in ascending order by hand because the bencode writer
 * doesn't sort.
 */
#include "torrent/DHTMessages.h"

#include <algorithm>

#include "torrent/Bencode.h"

namespace i2p {
namespace torrents {

const char* DHTQueryName(DHTQueryType type) {
  switch (type) {
    case eDHTPing:
      return "ping";
    case eDHTFindNode:
      return "find_node";
    case eDHTGetPeers:
      return "get_peers";
    case eDHTAnnouncePeer:
      return "announce_peer";
  }
  return "";
}

namespace {

// A 20-byte field: longer values are cut, shorter ones or non-strings mark the message.
size_t Extract20(std::string_view rest, DHTID& out, bool& malformed) {
  std::string_view s;
  // A short string still returns its size, so the walk goes on behind it, while a non-string
  // returns 0 and is skipped by the walker. In both cases out keeps its old value and only the
  // flag tells.
  size_t n = ExtractString(rest, s);
  if (!n || s.size() < 20) {
    malformed = true;
    return n;
  }
  std::copy(s.begin(), s.begin() + 20, out.begin());
  return n;
}

uint64_t ReadLE(std::string_view s, size_t len) {
  uint64_t v = 0;
  // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the higher
  // ones. The caller makes sure that s holds len bytes.
  for (size_t i = 0; i < len; i++) v |= uint64_t(uint8_t(s[i])) << (8 * i);
  return v;
}

std::string WriteLE(uint64_t v, size_t len) {
  std::string s(len, '\0');
  // Lowest byte first, the order ReadLE expects: 0x0102 in 2 bytes becomes 02 01.
  for (size_t i = 0; i < len; i++) s[i] = char(uint8_t(v >> (8 * i)));
  return s;
}

}  // namespace

DHTMessage ParseDHTMessage(std::string_view in, bool raw) {
  DHTMessage m;
  auto inner = [&m, raw](std::string_view key, std::string_view rest) -> size_t {
    if (key == "id") return Extract20(rest, m.id, m.malformed);
    if (key == "info_hash") return Extract20(rest, m.infoHash, m.malformed);
    if (!raw) {
      if (key == "target") return Extract20(rest, m.target, m.malformed);
      return 0;
    }
    // From here on the keys are read from raw datagrams only; for the others the lambda has
    // already returned 0 and the walker skipped them.
    if (key == "nodes") return ExtractString(rest, m.nodes);
    if (key == "token") {
      std::string_view s;
      size_t n = ExtractString(rest, s);
      if (n) m.token = s.size() >= DHT_TOKEN_SIZE ? ReadLE(s, DHT_TOKEN_SIZE) : 0;
      return n;
    }
    if (key == "values") {
      std::vector<std::string_view> list;
      size_t n = ParseStringList(rest, list);
      // Replaced only after the whole list was read, so a broken list leaves the one empty entry
      // that HasValues takes for a missing key. A valid empty list leaves no entries, and
      // HasValues is then true.
      if (n) m.values = std::move(list);
      return n;
    }
    return 0;
  };
  // The result of the walk is dropped: fields read before a parse failure stay in the message, and
  // callers judge by kind, malformed and the fields themselves.
  ParseDictionary(in, [&](std::string_view key, std::string_view rest) -> size_t {
    if (key.size() != 1) return 0;
    std::string_view s;
    size_t n;
    switch (key[0]) {
      case 'y':
        n = ExtractString(rest, s);
        if (n && !s.empty()) m.kind = s[0];
        return n;
      case 't':
        return ExtractString(rest, m.t);
      case 'q':
        return ExtractString(rest, m.q);
      case 'a':
        // Level 1 counts this dictionary as one below the message, so the nesting limit for
        // skipped values runs on from the outer walk.
        return ParseDictionary(rest, inner, 1);
      case 'r':
        return raw ? ParseDictionary(rest, inner, 1) : 0;
      default:
        return 0;
    }
  });
  return m;
}

uint16_t DHTTransactionID(std::string_view t) {
  return t.size() < DHT_TRANSACTION_ID_SIZE ? 0 : uint16_t(ReadLE(t, DHT_TRANSACTION_ID_SIZE));
}
std::string EncodeDHTTransactionID(uint16_t tid) { return WriteLE(tid, DHT_TRANSACTION_ID_SIZE); }
std::string EncodeDHTToken(uint64_t token) { return WriteLE(token, DHT_TOKEN_SIZE); }

// The strings made by CreateString are temporaries that live until the full expression ends, so
// the views in the list stay valid while CreateDictionary joins them.
std::string EncodePingArgs(const DHTID& own) { return CreateDictionary({{"id", CreateString(IDView(own))}}); }

std::string EncodeFindNodeArgs(const DHTID& own, const DHTID& target) {
  return CreateDictionary({{"id", CreateString(IDView(own))}, {"target", CreateString(IDView(target))}});
}

std::string EncodeGetPeersArgs(const DHTID& own, const DHTID& infoHash) {
  return CreateDictionary({{"id", CreateString(IDView(own))}, {"info_hash", CreateString(IDView(infoHash))}});
}

std::string EncodeAnnouncePeerArgs(const DHTID& own, const DHTID& infoHash, uint64_t token) {
  return CreateDictionary({{"id", CreateString(IDView(own))},
                           {"info_hash", CreateString(IDView(infoHash))},
                           {"token", CreateString(EncodeDHTToken(token))}});
}

std::string EncodeDHTQuery(DHTQueryType type, std::string_view args, uint16_t tid) {
  return CreateDictionary({{"a", args},
                           {"q", CreateString(DHTQueryName(type))},
                           {"t", CreateString(EncodeDHTTransactionID(tid))},
                           {"y", CreateString("q")}});
}

std::string EncodeIDResponse(const DHTID& own) { return EncodePingArgs(own); }

std::string EncodeFindNodeResponse(const DHTID& own, std::string_view nodes) {
  // Empty nodes encode to nothing, so the "nodes" key is then left out of the response.
  return CreateDictionary({{"id", CreateString(IDView(own))}, {"nodes", CreateString(nodes)}});
}

std::string EncodeGetPeersValuesResponse(const DHTID& own, uint64_t token, const std::vector<std::string>& values) {
  std::vector<std::string> list;
  list.reserve(values.size());
  // Each value becomes a string of its own in the list. With no values the list is "le", which
  // isn't empty, so the key is still written.
  for (const auto& v : values) list.push_back(CreateString(v));
  return CreateDictionary({{"id", CreateString(IDView(own))},
                           {"token", CreateString(EncodeDHTToken(token))},
                           {"values", CreateList(list)}});
}

std::string EncodeGetPeersNodesResponse(const DHTID& own, std::string_view nodes, uint64_t token) {
  return CreateDictionary({{"id", CreateString(IDView(own))},
                           {"nodes", CreateString(nodes)},
                           {"token", CreateString(EncodeDHTToken(token))}});
}

std::string EncodeDHTResponse(std::string_view r, std::string_view t) {
  return CreateDictionary({{"r", r}, {"t", CreateString(t)}, {"y", CreateString("r")}});
}

}  // namespace torrents
}  // namespace i2p
