/*
 * Lays out outgoing peer messages as big-endian frames and reads incoming payloads into plain
 * structs. Each frame starts with a 4-byte length that counts what follows it, then the message
 * id; a keep-alive is the length alone. The extension payloads are bencoded dictionaries, read
 * through callbacks that return how many bytes a value took, or 0. Parsers signal bad input
 * through their result: false, ok unset, -1, an empty list or port 0. No state is kept between
 * calls, so they may come in any order.
 */
#include "torrent/PeerWire.h"

#include <cstring>

#include "torrent/Bencode.h"
#include "util/BigEndian.h"

namespace i2p {
namespace torrents {

namespace {
// The literal is split because B is a hex digit and would otherwise be read as part of the escape.
// 0x13 is 19, the length of the name, so 20 bytes are copied and compared, without the terminating
// zero.
const char PROTOCOL[] = "\x13"
                        "BitTorrent protocol";
}

// The parts lie at offsets 0, 20, 28 and 48 and fill the 68 bytes exactly. Both pointers must give
// 20 readable bytes.
std::vector<uint8_t> BuildHandshake(const uint8_t* infoHash, const uint8_t* peerId) {
  std::vector<uint8_t> out(PEER_HANDSHAKE_SIZE);
  std::memcpy(out.data(), PROTOCOL, 20);
  std::memcpy(out.data() + 20, PEER_RESERVED, 8);
  std::memcpy(out.data() + 28, infoHash, 20);
  std::memcpy(out.data() + 48, peerId, 20);
  return out;
}

bool ParseHandshake(const uint8_t* buf, size_t len, PeerHandshake& handshake) {
  // The length is tested first so that the comparison cannot read past a short buffer. On failure
  // the output is left untouched, and bytes after the 68th are ignored.
  if (len < PEER_HANDSHAKE_SIZE || std::memcmp(buf, PROTOCOL, 20)) return false;
  std::memcpy(handshake.reserved, buf + 20, 8);
  std::memcpy(handshake.infoHash, buf + 28, 20);
  std::memcpy(handshake.peerId, buf + 48, 20);
  return true;
}

// Writes behind what the vector already holds, so several messages can share one buffer. The
// payload must not point into that vector, because the resize may move its storage. A payload of
// 12 bytes gives a length field of 13 and adds 17 bytes.
void AppendMessage(std::vector<uint8_t>& out, uint8_t id, const uint8_t* payload, size_t len) {
  size_t at = out.size();
  out.resize(at + 5 + len);
  i2p::util::PutBE32(out.data() + at, uint32_t(len + 1));
  out[at + 4] = id;
  if (len) std::memcpy(out.data() + at + 5, payload, len);
}

std::vector<uint8_t> BuildMessage(uint8_t id, const uint8_t* payload, size_t len) {
  std::vector<uint8_t> out;
  AppendMessage(out, id, payload, len);
  return out;
}

std::vector<uint8_t> BuildKeepAlive() { return std::vector<uint8_t>(4, 0); }

std::vector<uint8_t> BuildHave(uint32_t index) {
  uint8_t payload[4];
  i2p::util::PutBE32(payload, index);
  return BuildMessage(ePeerHave, payload, 4);
}

void AppendBlockMessage(std::vector<uint8_t>& out, uint8_t id, uint32_t index, uint32_t offset, uint32_t length) {
  uint8_t payload[12];
  i2p::util::PutBE32(payload, index);
  i2p::util::PutBE32(payload + 4, offset);
  i2p::util::PutBE32(payload + 8, length);
  AppendMessage(out, id, payload, 12);
}

// The 13 bytes are length, id, index and offset; the length field leaves out its own 4, hence 9. A
// block of 16384 bytes announces 16393 and takes 16397.
std::vector<uint8_t> BuildPiece(uint32_t index, uint32_t offset, const uint8_t* data, size_t len) {
  std::vector<uint8_t> out(13 + len);
  i2p::util::PutBE32(out.data(), uint32_t(9 + len));
  out[4] = ePeerPiece;
  i2p::util::PutBE32(out.data() + 5, index);
  i2p::util::PutBE32(out.data() + 9, offset);
  if (len) std::memcpy(out.data() + 13, data, len);
  return out;
}

// The 2 in the length field counts the message id and the extension id. Allocating for both parts
// at once lets a metadata block follow its dictionary without an intermediate copy.
std::vector<uint8_t> BuildExtended(uint8_t id, std::string_view payload, const uint8_t* extra, size_t extraLen) {
  std::vector<uint8_t> out(6 + payload.size() + extraLen);
  i2p::util::PutBE32(out.data(), uint32_t(2 + payload.size() + extraLen));
  out[4] = ePeerExtended;
  out[5] = id;
  std::memcpy(out.data() + 6, payload.data(), payload.size());
  if (extraLen) std::memcpy(out.data() + 6 + payload.size(), extra, extraLen);
  return out;
}

// The empty string stands for an entry to be left out. The keys of both dictionaries are listed in
// sorted order, as bencoding requires.
std::string BuildExtensionHandshake(bool withDHT, uint64_t metadataSize) {
  std::string dht = withDHT ? CreateInteger(EXTENSION_I2P_DHT) : std::string();
  std::string m = CreateDictionary({{"i2p_dht", dht},
                                    {"i2p_pex", CreateInteger(EXTENSION_I2P_PEX)},
                                    {"ut_metadata", CreateInteger(EXTENSION_UT_METADATA)}});
  return CreateDictionary({{"m", m},
                           {"metadata_size", CreateInteger(int64_t(metadataSize))},
                           {"reqq", CreateInteger(PEER_OUR_REQQ)},
                           {"v", CreateString(PEER_CLIENT_NAME)}});
}

// Fields are filled while the dictionary is being read, so some may be set even when it proves
// malformed; ok must be checked before using them.
ExtensionHandshake ParseExtensionHandshake(std::string_view payload) {
  ExtensionHandshake h;
  h.ok = ParseDictionary(payload, [&h](std::string_view key, std::string_view rest) -> size_t {
           int64_t v;
           if (key == "metadata_size") {
             size_t n = ExtractInteger(rest, v);
             if (n) h.metadataSize = v;
             return n;
           }
           if (key == "reqq") {
             size_t n = ExtractInteger(rest, v);
             if (n) {
               h.hasReqq = true;
               // The comparisons are signed, so a negative reqq becomes 8 rather than a huge
               // unsigned number. 4 also gives 8, 20 stays and 100 gives 24.
               h.maxRequests = v <= int64_t(PEER_MIN_REQQ)   ? PEER_MIN_REQQ
                               : v > int64_t(PEER_MAX_REQQ) ? PEER_MAX_REQQ
                                                             : uint64_t(v);
             }
             return n;
           }
           if (key == "v") {
             std::string_view s;
             size_t n = ExtractString(rest, s);
             if (n) h.version = std::string(s);
             return n;
           }
           if (key == "m") {
             // The inner parser's length is handed back as the size of the whole "m" value, so a
             // malformed inner dictionary gives 0 here too.
             return ParseDictionary(rest, [&h](std::string_view name, std::string_view value) -> size_t {
               int64_t id;
               size_t n = ExtractInteger(value, id);
               if (!n) return 0;
               if (name == "ut_metadata")
                 h.utMetadata = uint8_t(id);
               else if (name == "i2p_pex")
                 h.pex = uint8_t(id);
               else if (name == "i2p_dht")
                 h.dht = uint8_t(id);
               return n;
             });
           }
           return 0;
         }) != 0;
  return h;
}

// A negative totalSize leaves total_size out, as in requests and rejects. Type 0 and piece 0 give
// d8:msg_typei0e5:piecei0ee.
std::string BuildUtMetadata(int64_t msgType, int64_t piece, int64_t totalSize) {
  std::string total = totalSize >= 0 ? CreateInteger(totalSize) : std::string();
  return CreateDictionary(
      {{"msg_type", CreateInteger(msgType)}, {"piece", CreateInteger(piece)}, {"total_size", total}});
}

// The dictionary's length is kept because raw block data may follow it in the same payload, and
// the caller finds the block there.
UtMetadataMessage ParseUtMetadata(std::string_view payload) {
  UtMetadataMessage m;
  m.dictionaryLength = ParseDictionary(payload, [&m](std::string_view key, std::string_view rest) -> size_t {
    int64_t* field = key == "msg_type" ? &m.msgType : key == "piece" ? &m.piece : key == "total_size" ? &m.totalSize
                                                                                                      : nullptr;
    if (!field) return 0;
    return ExtractInteger(rest, *field);
  });
  // Fields read before the error are reset, so that callers need only test for negative values.
  if (!m.dictionaryLength) m.msgType = m.piece = m.totalSize = -1;
  return m;
}

// Rounds up: 16384 bytes make one block, 16385 two. Size 0 gives 0 blocks, which puts every block
// number out of range.
uint64_t MetadataBlocks(uint64_t size) { return (size + PEER_METADATA_BLOCK_SIZE - 1) / PEER_METADATA_BLOCK_SIZE; }

std::string BuildPeerExchange(std::string_view hashes) { return CreateDictionary({{"added", CreateString(hashes)}}); }

std::vector<i2p::data::IdentHash> ParsePeerExchange(std::string_view payload, size_t maxHashes) {
  std::vector<i2p::data::IdentHash> result;
  ParseDictionary(payload, [&](std::string_view key, std::string_view rest) -> size_t {
    if (key != "added") return 0;
    std::string_view s;
    size_t n = ExtractString(rest, s);
    // 96 bytes give three hashes, while 100 give none, since a broken string cannot be split
    // reliably. Past maxHashes the rest is skipped, not treated as an error.
    if (n && !s.empty() && s.size() % 32 == 0)
      for (size_t i = 0; i < s.size() && result.size() < maxHashes; i += 32)
        result.emplace_back(reinterpret_cast<const uint8_t*>(s.data() + i));
    return n;
  });
  return result;
}

std::string BuildDHTPort(uint16_t port) {
  return CreateDictionary({{"port", CreateInteger(port)}, {"rport", CreateInteger(int64_t(port) + 1)}});
}

// Only "port" is read. The range is tested before narrowing, as 65537 would otherwise turn into
// port 1.
uint16_t ParseDHTPort(std::string_view payload) {
  uint16_t port = 0;
  ParseDictionary(payload, [&port](std::string_view key, std::string_view rest) -> size_t {
    if (key != "port") return 0;
    int64_t v;
    size_t n = ExtractInteger(rest, v);
    if (n && v >= 1 && v <= 65535) port = uint16_t(v);
    return n;
  });
  return port;
}

}  // namespace torrents
}  // namespace i2p
