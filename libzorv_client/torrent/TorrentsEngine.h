#ifndef ZORV_CLIENT_TORRENT_TORRENTS_ENGINE_H
#define ZORV_CLIENT_TORRENT_TORRENTS_ENGINE_H

// What the peer wire (and the DHT) call in the torrents engine. The engine, TorrentsTunnel, is
// a client service on one local destination and implements this; so does the test engine.
// Everything is called on the destination's thread unless a line says otherwise.

#include <boost/asio.hpp>

#include <cstdint>
#include <memory>

#include "torrent/Torrent.h"

namespace i2p {
namespace client {
class I2PService;
}
namespace torrents {

class TorrentsDHT;

// How a peer connection came about.
enum PeerConnectionOrigin : int32_t {
  ePeerOriginTracker = 0,
  ePeerOriginIncoming = 1,
  ePeerOriginPeerExchange = 2,
  ePeerOriginDHT = 3
};

// The engine's peer id starts so; the rest is the I2P Base64 of the local ident hash.
constexpr const char* PEER_ID_PREFIX = "-ZORV-";

class TorrentsEngine {
 public:
  virtual ~TorrentsEngine() = default;

  // The destination's loop, where connections post their work.
  virtual boost::asio::io_context& GetService() = 0;
  // The client service that owns the connections as its handlers; may be null.
  virtual std::shared_ptr<i2p::client::I2PService> GetOwnerService() = 0;
  // The torrent of an info hash, or null (under the engine's mutex).
  virtual std::shared_ptr<Torrent> FindTorrent(const InfoHash& infoHash) = 0;
  // Opens a connection to every ident hash not yet connected to the torrent; nothing for a null
  // or complete torrent or an empty set. (Named ConnectToPeerList on the engine's side too: this
  // is the one name.)
  virtual void ConnectToPeers(std::shared_ptr<Torrent> torrent, const IdentHashSet& peers,
                              PeerConnectionOrigin origin) = 0;
  // 20 bytes: PEER_ID_PREFIX and the Base64 of the local ident hash, cut to 20 characters.
  virtual const uint8_t* GetPeerId() const = 0;
  // The DHT, null without the "dht" setting.
  virtual std::shared_ptr<TorrentsDHT> GetDHT() = 0;
  // GetDHT()'s port; 0 exactly when there is no DHT. Decides the i2p_dht entry of the extension
  // handshake and the port of i2p_dht messages.
  virtual uint16_t GetDHTPort() = 0;
  // Posts a DHT ping of the node (ident hash, port); also known as PingDHTNode.
  virtual void SendDHTPing(const i2p::data::IdentHash& ident, uint16_t port) = 0;
  // The disk thread ("TDiskIO"): runs posted jobs in order, posts results back to GetService().
  virtual boost::asio::io_context& DiskIOService() = 0;
  // Disk-thread job: creates the missing ".part" files with their lengths, restores the resume
  // bitfield and completes a torrent whose final files all exist.
  virtual void PrepareTorrentFiles(std::shared_ptr<Torrent> torrent) = 0;
  // A magnet torrent fetched its info bytes (already checked against the info hash); ignored for
  // a stopped torrent; otherwise ParseInfo, the data path, and PrepareTorrentFiles on the disk
  // thread. Also known as SetTorrentMetadata.
  virtual void HandleMetadata(std::shared_ptr<Torrent> torrent, const uint8_t* info, size_t len) = 0;
};

}  // namespace torrents
}  // namespace i2p

#endif
