// The extension protocol over a peer connection: the extension handshake, ut_metadata (the
// info dictionary of a magnet torrent fetched and served in 16384-byte blocks), i2p_pex and
// i2p_dht.

#include <openssl/sha.h>

#include <cstring>

#include "torrent/PeerConnection.h"
#include "util/Log.h"

namespace i2p {
namespace torrents {

namespace {
// Gives wire bytes to the parsers without copying them, so the view is valid only as long as the
// buffer behind it.
std::string_view View(const uint8_t* p, size_t len) { return {reinterpret_cast<const char*>(p), len}; }
}  // namespace

// For id 0 both payload and extra are ignored, and the handshake is built from the engine's and
// the torrent's present state. Every other id must be the peer's own number from its handshake,
// which is why callers pass the m_Peer...Id fields. The extra bytes go out unencoded right behind
// the payload dictionary.
void PeerConnection::SendExtendedMessage(uint8_t id, std::string_view payload, const uint8_t* extra, size_t extraLen) {
  if (id == EXTENSION_HANDSHAKE) {
    auto engine = GetEngine();
    bool dht = engine && engine->GetDHTPort() != 0;
    // Without a torrent, or while its info dictionary is still empty, metadata_size goes out as 0.
    std::string hs = BuildExtensionHandshake(dht, m_Torrent ? m_Torrent->GetInfoBytes().size() : 0);
    WriteToStream(BuildExtended(id, hs));
    return;
  }
  WriteToStream(BuildExtended(id, payload, extra, extraLen));
}

// The first byte is an extension id in our numbering. Handlers are registered only by a handshake
// that offered them, so an extension message that comes before it is logged and dropped.
void PeerConnection::HandleExtendedMsg(const uint8_t* payload, size_t len) {
  if (!len) return;
  uint8_t id = payload[0];
  if (id != EXTENSION_HANDSHAKE) {
    auto it = m_ExtensionHandlers.find(id);
    if (it == m_ExtensionHandlers.end()) {
      LogPrint(eLogInfo, "Torrents: Unexpected extended message type ", int(id), " received");
      return;
    }
    (this->*(it->second))(payload + 1, len - 1);
    return;
  }
  auto hs = ParseExtensionHandshake(View(payload + 1, len - 1));
  if (!hs.ok) return;
  // A size out of range does not void the handshake: it becomes 0 and the other fields still
  // apply. 20971520 is accepted, 20971521 is not. A torrent that still lacks its info then ends
  // the connection below.
  if (hs.metadataSize > PEER_MAX_METADATA_SIZE || hs.metadataSize < 0) {
    LogPrint(eLogError, "Torrents: Invalid metadata_size ", hs.metadataSize);
    hs.metadataSize = 0;
  }
  m_PeerMetadataSize = uint64_t(hs.metadataSize);
  if (hs.hasReqq) m_MaxRequests = hs.maxRequests;
  if (!hs.version.empty()) m_ClientVersion = hs.version;
  // Two numberings meet here: the table is keyed by our id, which the peer puts on what it sends
  // us, and the member keeps the peer's id for what we send. If the peer offers ut_metadata as 3,
  // we send with 3 and receive under 1.
  if (hs.utMetadata) {
    m_ExtensionHandlers[EXTENSION_UT_METADATA] = &PeerConnection::HandleUtMetadataExtension;
    m_PeerUtMetadataId = hs.utMetadata;
  }
  if (hs.pex) {
    m_ExtensionHandlers[EXTENSION_I2P_PEX] = &PeerConnection::HandleI2PPEXExtension;
    m_PeerPexId = hs.pex;
  }
  if (hs.dht) {
    m_ExtensionHandlers[EXTENSION_I2P_DHT] = &PeerConnection::HandleDHTExtension;
    m_PeerDhtId = hs.dht;
  }
  // While the info dictionary is missing, a peer that cannot supply it is dropped. The return
  // keeps peer exchange and the DHT port from being sent after the termination.
  if (m_Torrent && !m_Torrent->HasMetadata()) {
    if (m_PeerUtMetadataId && m_PeerMetadataSize)
      RequestMetadata();
    else {
      LogPrint(eLogInfo, "Torrents: Magnet doesn't have info yet, but BEP9 is not supported by this peer");
      PostTerminate();
      return;
    }
  }
  if (m_PeerPexId && m_Transport && m_Transport->IsIncoming()) SendPeerExchange();
  auto engine = GetEngine();
  if (m_PeerDhtId && engine && engine->GetDHTPort()) SendDHTPort();
}

// Asks for block 0 only. Each further block is requested when the one before it has been stored,
// so one request is outstanding at a time.
void PeerConnection::RequestMetadata() { SendExtendedMessage(m_PeerUtMetadataId, BuildUtMetadata(0, 0)); }

void PeerConnection::HandleUtMetadataExtension(const uint8_t* payload, size_t len) {
  if (!m_Torrent) return;
  auto m = ParseUtMetadata(View(payload, len));
  // A malformed dictionary leaves both fields at -1 and stops here. A negative piece must not pass
  // either, as the unsigned cast below would turn it into a huge block number.
  if (m.msgType < 0 || m.piece < 0) return;
  const uint64_t p = uint64_t(m.piece);
  switch (m.msgType) {
    // The peer asks for a block. With 20000 bytes of info there are two: piece 1 starts at 16384
    // and carries 3616 bytes, and piece 2 is rejected. Without info the block count is 0, so each
    // request gets a reject.
    case 0: {
      const auto& info = m_Torrent->GetInfoBytes();
      uint64_t size = info.size();
      // the block number is checked before it is multiplied
      if (p < MetadataBlocks(size)) {
        uint64_t offset = p * PEER_METADATA_BLOCK_SIZE;
        size_t n = size_t(std::min(PEER_METADATA_BLOCK_SIZE, size - offset));
        SendExtendedMessage(m_PeerUtMetadataId, BuildUtMetadata(1, m.piece, int64_t(size)), info.data() + offset, n);
      } else
        SendExtendedMessage(m_PeerUtMetadataId, BuildUtMetadata(2, m.piece));
      break;
    }
    case 1: {
      // The size comes from the peer's handshake, already limited there; the total_size of this
      // message is not used.
      uint64_t size = m_PeerMetadataSize;
      if (m_Torrent->HasMetadata()) {
        if (m_MetadataReceived.size() < size || !size) Terminate();  // another peer delivered it first
        break;
      }
      if (p >= MetadataBlocks(size)) break;
      uint64_t offset = p * PEER_METADATA_BLOCK_SIZE;
      // The bytes held so far tell which block is due. Once 16384 are stored only piece 1 fits, so
      // a repeated piece 0 is dropped instead of being appended twice.
      if (offset != m_MetadataReceived.size()) break;  // blocks in order only
      uint64_t need = std::min(PEER_METADATA_BLOCK_SIZE, size - offset);
      // The block is whatever follows the dictionary. A short one is ignored, and surplus bytes
      // are left out by copying just the needed count.
      if (len - m.dictionaryLength < need) break;
      const uint8_t* data = payload + m.dictionaryLength;
      m_MetadataReceived.insert(m_MetadataReceived.end(), data, data + need);
      if (m_MetadataReceived.size() < size) {
        SendExtendedMessage(m_PeerUtMetadataId, BuildUtMetadata(0, m.piece + 1));
        break;
      }
      LogPrint(eLogDebug, "Torrents: ut_metadata ", size, " bytes of info received");
      uint8_t hash[20];
      // The info hash is the SHA-1 of the info dictionary, so this proves that the peer's bytes
      // belong to the torrent. Only a match reaches the engine, but the connection ends in both
      // cases.
      SHA1(m_MetadataReceived.data(), m_MetadataReceived.size(), hash);
      if (std::memcmp(hash, m_Torrent->GetInfoHash().data(), 20))
        LogPrint(eLogError, "Torrents: ut_metadata info doesn't match infoHash");
      else if (auto engine = GetEngine())
        engine->HandleMetadata(m_Torrent, m_MetadataReceived.data(), m_MetadataReceived.size());
      Terminate();
      break;
    }
    case 2:
      LogPrint(eLogError, "Torrents: ut_metadata piece ", m.piece, " request rejected");
      break;
    default:
      LogPrint(eLogInfo, "Torrents: ut_metadata msg_type ", m.msgType, " is not supported");
  }
}

// Works in two directions: the other peers that take i2p_pex learn this peer's hash, and this peer
// gets all the collected hashes in one message.
void PeerConnection::SendPeerExchange() {
  if (!m_Torrent) return;
  auto peers = m_Torrent->GetPeers();
  if (peers.size() <= 1) return;
  i2p::data::IdentHash mine;
  bool haveMine = GetRemoteIdentHash(mine);
  std::string announce = haveMine ? BuildPeerExchange(View(mine.data(), 32)) : std::string();
  std::string collected;
  for (auto& peer : peers) {
    i2p::data::IdentHash theirs;
    // Besides this connection, another one to the same destination is skipped, so that the peer is
    // not told about itself.
    if (peer.get() == this || !peer->GetRemoteIdentHash(theirs) || (haveMine && theirs == mine)) continue;
    if (!announce.empty() && peer->m_PeerPexId) peer->SendExtendedMessage(peer->m_PeerPexId, announce);
    collected.append(reinterpret_cast<const char*>(theirs.data()), 32);
  }
  if (!collected.empty()) SendExtendedMessage(m_PeerPexId, BuildPeerExchange(collected));
}

void PeerConnection::HandleI2PPEXExtension(const uint8_t* payload, size_t len) {
  if (!m_Torrent || m_Torrent->IsComplete()) return;
  auto hashes = ParsePeerExchange(View(payload, len), PEER_PEX_MAX_PER_MESSAGE);
  // connections learned by peer exchange are bounded per torrent
  size_t fromPex = 0;
  for (auto& peer : m_Torrent->GetPeers())
    if (peer->GetOrigin() == ePeerOriginPeerExchange) fromPex++;
  // With 180 such connections there is room for 20, so a message of 50 hashes is cut to its first
  // 20. Testing before subtracting keeps the unsigned difference from wrapping above the limit.
  size_t room = fromPex < PEER_PEX_MAX_PER_TORRENT ? PEER_PEX_MAX_PER_TORRENT - fromPex : 0;
  if (hashes.size() > room) hashes.resize(room);
  if (hashes.empty()) return;
  // The set removes duplicates after the cut, so repeated hashes still use up room.
  IdentHashSet set(hashes.begin(), hashes.end());
  LogPrint(eLogDebug, "Torrents: I2P_PEX ", set.size(), " new peers received");
  if (auto engine = GetEngine()) engine->ConnectToPeers(m_Torrent, set, ePeerOriginPeerExchange);
}

void PeerConnection::SendDHTPort() {
  auto engine = GetEngine();
  if (!engine) return;
  SendExtendedMessage(m_PeerDhtId, BuildDHTPort(engine->GetDHTPort()));
}

void PeerConnection::HandleDHTExtension(const uint8_t* payload, size_t len) {
  uint16_t port = ParseDHTPort(View(payload, len));
  i2p::data::IdentHash ident;
  // Port 0 means that the message held no usable port. The ping goes to this connection's own
  // remote hash, as the message carries none.
  if (!port || !GetRemoteIdentHash(ident)) return;
  if (auto engine = GetEngine()) engine->SendDHTPing(ident, port);
}

}  // namespace torrents
}  // namespace i2p
