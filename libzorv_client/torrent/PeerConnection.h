#ifndef ZORV_CLIENT_TORRENT_PEER_CONNECTION_H
#define ZORV_CLIENT_TORRENT_PEER_CONNECTION_H

// One BitTorrent peer wire connection (BEP 3 with the fast extension of BEP 6 and the
// extension protocol of BEP 10) over one I2P stream of the torrents destination: the
// handshake, the framing and dispatch of messages, choking and interest, keep-alive and
// time-outs (PeerConnection.cpp), the exchange of blocks (PeerBlocks.cpp) and the extensions
// ut_metadata, i2p_pex and i2p_dht (PeerExtensions.cpp).
//
// Threads: everything runs on the destination's loop; the disk thread reaches a connection
// only through posted jobs that hold a shared reference to it and post their sends back.

#include <boost/asio.hpp>
#include <boost/dynamic_bitset.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "torrent/PeerTransport.h"
#include "torrent/PeerWire.h"
#include "torrent/Torrent.h"
#include "torrent/TorrentsEngine.h"
#include "tunnels/I2PService.h"

namespace i2p {
namespace torrents {

class PeerConnection : public i2p::client::I2PServiceHandler, public std::enable_shared_from_this<PeerConnection> {
 public:
  struct QueuedRequest {
    uint32_t index, offset, length;
  };

  // Incoming (origin 1, the torrent comes with the handshake) and outgoing.
  PeerConnection(std::shared_ptr<TorrentsEngine> engine, std::shared_ptr<PeerTransport> transport);
  PeerConnection(std::shared_ptr<TorrentsEngine> engine, std::shared_ptr<PeerTransport> transport,
                 std::shared_ptr<Torrent> torrent, PeerConnectionOrigin origin);
  ~PeerConnection() override;

  void Connect();
  void AcceptIncoming();
  void Terminate();
  void PostTerminate();
  void Tick(uint64_t now);
  void ResetRates();
  bool HasPiece(size_t index) const { return index < m_PeerPieces.size() && m_PeerPieces[index]; }

  const std::shared_ptr<Torrent>& GetTorrent() const { return m_Torrent; }
  bool GetRemoteIdentHash(i2p::data::IdentHash& ident) const {
    return m_Transport && m_Transport->GetRemoteIdentHash(ident);
  }
  // The stream came from the peer; false without a stream.
  bool IsIncoming() const { return m_Transport && m_Transport->IsIncoming(); }
  PeerConnectionOrigin GetOrigin() const { return m_Origin; }
  const uint8_t* GetRemotePeerId() const { return m_RemotePeerId; }
  const std::string& GetClientVersion() const { return m_ClientVersion; }
  uint64_t GetMaxRequests() const { return m_MaxRequests; }
  const boost::dynamic_bitset<>& GetPeerPieces() const { return m_PeerPieces; }
  bool IsHandshakeReceived() const { return m_HandshakeReceived; }
  bool IsPeerChoking() const { return m_PeerChoking; }
  bool IsAmChoking() const { return m_AmChoking; }
  bool IsAmInterested() const { return m_AmInterested; }
  bool IsPeerInterested() const { return m_PeerInterested; }
  bool IsFastExtension() const { return m_FastExtension; }
  uint64_t GetOutstandingRequests() const { return m_OutstandingRequests; }
  uint64_t GetPendingPieceSends() const { return m_PendingPieceSends; }
  size_t GetNumQueuedRequests() const { return m_QueuedRequests.size(); }
  int32_t GetCurrentPiece() const { return m_CurrentPiece; }
  int32_t& SuggestedPiece() { return m_SuggestedPiece; }
  uint64_t GetDownloadRate() const { return m_DownloadRate; }
  uint64_t GetUploadRate() const { return m_UploadRate; }
  uint64_t GetDownloaded() const { return m_Downloaded; }
  uint64_t GetUploaded() const { return m_Uploaded; }
  uint64_t GetPeerMetadataSize() const { return m_PeerMetadataSize; }
  uint8_t GetPeerExtensionId(uint8_t ours) const;

  // Block exchange.
  bool SendRequests();
  void HandlePiece(const uint8_t* payload, size_t len);
  void HandleRequest(const uint8_t* payload, size_t len);
  void SendPieceMsg(uint32_t index, uint32_t offset, const uint8_t* data, size_t len);
  bool SendPieceFromMemory(uint32_t index, uint32_t offset, uint32_t length);

  // Extensions.
  void SendExtendedMessage(uint8_t id, std::string_view payload, const uint8_t* extra = nullptr, size_t extraLen = 0);
  void HandleExtendedMsg(const uint8_t* payload, size_t len);
  void HandleUtMetadataExtension(const uint8_t* payload, size_t len);
  void HandleI2PPEXExtension(const uint8_t* payload, size_t len);
  void HandleDHTExtension(const uint8_t* payload, size_t len);
  void RequestMetadata();
  void SendPeerExchange();
  void SendDHTPort();

 private:
  void StartHandshakeTimer();
  void SendHandshake();
  void WriteToStream(std::vector<uint8_t> bytes);
  void SendMessage(uint8_t id) { WriteToStream(BuildMessage(id)); }
  void SendBlockMessage(uint8_t id, uint32_t index, uint32_t offset, uint32_t length);
  void Receive();
  void HandleReceived(const boost::system::error_code& ec, size_t n);
  void ProcessReceived();
  size_t HandleAt(size_t pos);
  size_t HandleHandshake(size_t pos);
  void HandleMessage(uint8_t id, const uint8_t* payload, size_t len);
  void AnnouncePieces();
  void SizePeerPieces();
  void UpdateRate(uint64_t& rate, uint64_t& windowStart, uint64_t& windowBytes);
  void HandlePieceSent(const boost::system::error_code& ec);
  void QueueLoadJob(uint32_t index, uint32_t offset, uint32_t length);
  void QueueSaveJob(uint32_t index);
  std::shared_ptr<TorrentsEngine> GetEngine() const { return m_Engine.lock(); }

  std::weak_ptr<TorrentsEngine> m_Engine;
  std::shared_ptr<PeerTransport> m_Transport;
  PeerConnectionOrigin m_Origin;
  uint8_t m_Buffer[PEER_MAX_BUFFERED + 5];
  uint64_t m_Received = 0, m_Expected = 0;
  std::shared_ptr<Torrent> m_Torrent;
  uint8_t m_RemotePeerId[20] = {};
  std::string m_ClientVersion;
  uint64_t m_MaxRequests = PEER_DEFAULT_MAX_REQUESTS;
  boost::dynamic_bitset<> m_PeerPieces;
  bool m_HandshakeSent = false, m_HandshakeReceived = false;
  bool m_PeerChoking = true, m_AmChoking = true, m_AmInterested = false, m_PeerInterested = false;
  uint64_t m_LastReceived = 0, m_LastSent = 0;
  uint64_t m_OutstandingRequests = 0, m_PendingPieceSends = 0;
  std::deque<QueuedRequest> m_QueuedRequests;
  int32_t m_CurrentPiece = -1;
  std::unique_ptr<boost::asio::steady_timer> m_HandshakeTimer;
  // Terminate's own once-flag: a service that stops marks its handlers ended before the
  // Terminate posted for them runs, and that run must still close the transport and the timer.
  std::atomic<bool> m_Ended{false};
  using ExtensionHandler = void (PeerConnection::*)(const uint8_t*, size_t);
  std::unordered_map<uint8_t, ExtensionHandler> m_ExtensionHandlers;
  uint8_t m_PeerUtMetadataId = 0, m_PeerPexId = 0, m_PeerDhtId = 0;
  uint64_t m_PeerMetadataSize = 0;
  std::vector<uint8_t> m_MetadataReceived;
  bool m_FastExtension = false;
  int32_t m_SuggestedPiece = -1;
  uint64_t m_DownloadRate = 0, m_UploadRate = 0;
  uint64_t m_DownloadWindowStart = 0, m_UploadWindowStart = 0;
  uint64_t m_DownloadWindowBytes = 0, m_UploadWindowBytes = 0;
  uint64_t m_Downloaded = 0, m_Uploaded = 0;
};

}  // namespace torrents
}  // namespace i2p

#endif
