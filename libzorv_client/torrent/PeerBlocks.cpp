// Block exchange over a peer connection: requests kept outstanding at the peer, received
// blocks, the peer's requests served from memory or through the disk thread with a bound on
// what is in flight, choking, and the transfer rates.

#include "torrent/PeerConnection.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace torrents {

Torrent::BlockRequest Torrent::GetNextBlockToRequest(PeerConnection& peer, bool skipDownloading) {
  return GetNextBlockToRequest(peer.GetCurrentPiece(), peer.SuggestedPiece(), peer.GetPeerPieces(), skipDownloading);
}

// Fills the window of outstanding requests up to m_MaxRequests and returns true only if at least
// one request was written. The requests of one call are gathered in a single buffer and go out in
// one write. Tick relies on the result to know whether it still owes the peer a keep-alive.
bool PeerConnection::SendRequests() {
  if (m_PeerChoking || !m_Torrent || m_Torrent->IsComplete()) return false;
  if (m_MaxRequests > PEER_MAX_REQQ) {
    LogPrint(eLogError, "Torrents: Max number or requests ", m_MaxRequests, " exceeds ", PEER_MAX_REQQ);
    m_MaxRequests = PEER_MAX_REQQ;
  }
  if (m_OutstandingRequests >= m_MaxRequests) return false;
  std::vector<uint8_t> out;
  while (m_OutstandingRequests < m_MaxRequests) {
    // A zero length means that no block was found. Only then is the choice repeated with
    // skipDownloading off.
    auto block = m_Torrent->GetNextBlockToRequest(*this, true);
    if (!block.length) block = m_Torrent->GetNextBlockToRequest(*this, false);
    if (!block.length) {
      // Interest is withdrawn only when this call produced no request at all. Setting the current
      // piece to -1 also lets a later have message start requesting again.
      if (out.empty() && m_CurrentPiece >= 0) {
        m_CurrentPiece = -1;
        if (m_AmInterested) {
          m_AmInterested = false;
          SendMessage(ePeerNotInterested);
        }
      }
      break;
    }
    AppendBlockMessage(out, ePeerRequest, uint32_t(block.piece), uint32_t(block.offset), uint32_t(block.length));
    m_CurrentPiece = block.piece;
    m_OutstandingRequests++;
  }
  if (out.empty()) return false;
  WriteToStream(std::move(out));
  return true;
}

// Averages over windows of at least 20 ms, counting one full block per call. The first call only
// opens the window, so its block is not counted. Two blocks in 40 ms make 50 blocks per second;
// with an earlier rate of 30 blocks per second the stored value becomes (30 + 50) / 2 = 40.
void PeerConnection::UpdateRate(uint64_t& rate, uint64_t& windowStart, uint64_t& windowBytes) {
  uint64_t now = i2p::util::MonotonicMilliseconds();
  if (!windowStart) {
    windowStart = now;
    return;
  }
  windowBytes += TORRENT_BLOCK_SIZE;
  uint64_t elapsed = now - windowStart;
  if (elapsed >= 20) {
    uint64_t r = windowBytes * 1000 / elapsed;
    rate = rate ? (rate + r) / 2 : r;
    windowStart = now;
    windowBytes = 0;
  }
}

void PeerConnection::HandlePiece(const uint8_t* payload, size_t len) {
  if (len < 8) return;
  uint32_t index = i2p::util::BufBE32(payload), offset = i2p::util::BufBE32(payload + 4);
  if (!m_Torrent) return;
  // For a stopped torrent the data is dropped, but the request accounting below still runs.
  if (len > 8 && !m_Torrent->IsStopped()) {
    if (Piece* piece = m_Torrent->GetPiece(index); piece && piece->AddBlock(payload + 8, len - 8, offset)) {
      if (piece->VerifyHash()) {
        piece->SetVerified(true);
        QueueSaveJob(index);
        auto have = BuildHave(index);
        for (auto& peer : m_Torrent->GetPeers())
          if (peer->IsHandshakeReceived()) peer->WriteToStream(have);
      } else {
        LogPrint(eLogWarning, "Torrents: Received piece hash mismatch");
        // The blocks cannot be told apart once the hash of the whole piece fails, so all of them
        // are discarded.
        piece->Reset();
      }
    }
  }
  if (m_OutstandingRequests) {
    m_OutstandingRequests--;
    // Refilling waits until a third of the window is free, which groups requests into fewer
    // writes. With m_MaxRequests at 30, new ones go out once 20 or fewer are left.
    if (m_OutstandingRequests <= m_MaxRequests * 2 / 3) SendRequests();
  } else
    SendRequests();
  m_Downloaded += TORRENT_BLOCK_SIZE;
  m_Torrent->AddDownloaded(TORRENT_BLOCK_SIZE);
  UpdateRate(m_DownloadRate, m_DownloadWindowStart, m_DownloadWindowBytes);
}

void PeerConnection::QueueSaveJob(uint32_t index) {
  auto engine = GetEngine();
  if (!engine) return;
  // Held weakly, so a save still waiting in the disk queue does not keep a removed torrent alive.
  // The reset after a failed save is posted back because the pieces are otherwise changed on the
  // engine's loop.
  std::weak_ptr<Torrent> weak = m_Torrent;
  boost::asio::post(engine->DiskIOService(), [weak, index, wengine = m_Engine]() {
    auto torrent = weak.lock();
    if (!torrent || torrent->SavePiece(index)) return;
    // not on disk: the piece is fetched again
    if (auto e = wengine.lock())
      boost::asio::post(e->GetService(), [torrent, index]() {
        if (Piece* p = torrent->GetPiece(index)) p->Reset();
      });
  });
}

void PeerConnection::HandleRequest(const uint8_t* payload, size_t len) {
  if (!m_Torrent) return;
  if (len != 12) {
    // a short payload would be read past its end
    LogPrint(eLogWarning, "Torrents: Unexpected length of request message ", len);
    return;
  }
  uint32_t index = i2p::util::BufBE32(payload), offset = i2p::util::BufBE32(payload + 4),
           length = i2p::util::BufBE32(payload + 8);
  if (length > PEER_MAX_REQUEST_LENGTH) {
    LogPrint(eLogWarning, "Torrents: Requested length is too long ", length);
    return;
  }
  if (index >= m_Torrent->GetNumPieces()) {
    LogPrint(eLogWarning, "Torrents: Requested index ", index, "exceeds number of pieces", m_Torrent->GetNumPieces());
    if (m_FastExtension) SendBlockMessage(ePeerRejectRequest, index, offset, length);
    return;
  }
  LogPrint(eLogDebug, "Torrents: Received request index ", index, " offset ", offset, " length ", length);
  // The range check below adds in 64 bits. In 32 bits, offset 0xFFFFFFF0 plus length 32 would wrap
  // to 16 and look as if it were inside the piece.
  Piece* piece = m_Torrent->GetPiece(index);
  // only pieces that are complete (and so checked, here or on load) are served
  if (!piece->IsComplete() || !piece->IsOffsetAvailable(offset) || uint64_t(offset) + length > piece->GetLength()) {
    LogPrint(eLogWarning, "Torrents: Requested block (", index, ",", offset, ") is not available");
    if (m_FastExtension) SendBlockMessage(ePeerRejectRequest, index, offset, length);
    return;
  }
  // Load is handled in three steps: below the send limit a request is served now, above it the
  // request is queued, and once sends and queue together reach their bound it is refused.
  if (m_PendingPieceSends < PEER_MAX_PENDING_SENDS) {
    if (!SendPieceFromMemory(index, offset, length)) QueueLoadJob(index, offset, length);
    return;
  }
  // A peer without the fast extension knows no reject message, so choking is the way to hold it
  // back. HandlePieceSent lifts the choke when the queue has drained.
  if (m_PendingPieceSends + m_QueuedRequests.size() >= PEER_MAX_PENDING_AND_QUEUED) {
    if (m_FastExtension)
      SendBlockMessage(ePeerRejectRequest, index, offset, length);
    else if (!m_AmChoking) {
      LogPrint(eLogDebug, "Torrents: Choke");
      m_AmChoking = true;
      SendMessage(ePeerChoke);
    }
    return;
  }
  m_QueuedRequests.push_back({index, offset, length});
}

// Only the read happens on the disk thread; the answer is posted to the loop, where the transport
// and the send counters are used. The job holds the torrent and the connection, so both outlive
// the read.
void PeerConnection::QueueLoadJob(uint32_t index, uint32_t offset, uint32_t length) {
  auto engine = GetEngine();
  if (!engine) return;
  boost::asio::post(engine->DiskIOService(), [torrent = m_Torrent, self = shared_from_this(), index, offset, length,
                                              wengine = m_Engine]() {
    bool ok = torrent->LoadPiece(index);
    auto e = wengine.lock();
    if (!e) return;
    boost::asio::post(e->GetService(), [self, ok, index, offset, length]() {
      // The connection may have ended while the read was waiting.
      if (self->IsTerminated()) return;
      if (ok && self->SendPieceFromMemory(index, offset, length)) return;
      if (ok) LogPrint(eLogError, "Torrents: Couldn't send block from loaded piece");
      if (self->m_FastExtension) self->SendBlockMessage(ePeerRejectRequest, index, offset, length);
    });
  });
}

// Returns false when the piece has no data in memory, is not verified or does not cover the range.
// Callers on the request path then turn to QueueLoadJob, while the load job itself answers with a
// reject.
bool PeerConnection::SendPieceFromMemory(uint32_t index, uint32_t offset, uint32_t length) {
  Piece* piece = m_Torrent ? m_Torrent->GetPiece(index) : nullptr;
  if (!piece) return false;
  // The mark covers the time in which the piece's buffer is read. SendPieceMsg copies the bytes
  // into its own message, so the mark can go as soon as it returns.
  piece->SetInUse(true);
  const uint8_t* data = piece->GetData();
  bool ok = data && piece->IsVerified() && piece->IsOffsetAvailable(offset) &&
            uint64_t(offset) + length <= piece->GetLength();
  if (ok) SendPieceMsg(index, offset, data + offset, length);
  piece->SetInUse(false);
  return ok;
}

void PeerConnection::SendPieceMsg(uint32_t index, uint32_t offset, const uint8_t* data, size_t len) {
  if (!m_Transport) return;
  auto msg = std::make_shared<const std::vector<uint8_t>>(BuildPiece(index, offset, data, len));
  LogPrint(eLogDebug, "Torrents: Sending piece index ", index, " offset ", offset, " length ", len);
  // Raised before AsyncSend, so the completion finds this send already counted.
  m_PendingPieceSends++;
  m_Transport->AsyncSend(msg, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->HandlePieceSent(ec);
  });
  m_LastSent = i2p::util::MonotonicSeconds();
  m_Uploaded += TORRENT_BLOCK_SIZE;
  if (m_Torrent) m_Torrent->AddUploaded(len);
}

void PeerConnection::HandlePieceSent(const boost::system::error_code& ec) {
  // Taken before the count drops. With a limit of 4, a finish at 4 in flight leaves 3 and lets one
  // queued block out; at 5, which blocks loaded from disk can cause, it only brings the count back
  // to 4.
  bool room = m_PendingPieceSends < PEER_MAX_PENDING_SENDS + 1;
  if (m_PendingPieceSends) m_PendingPieceSends--;
  if (ec || !m_Transport) {
    Terminate();
    return;
  }
  if (room)
    while (!m_QueuedRequests.empty() && m_PendingPieceSends < PEER_MAX_PENDING_SENDS) {
      auto r = m_QueuedRequests.front();
      m_QueuedRequests.pop_front();
      // one whose piece is not in memory is read by the disk thread, which sends it or a reject
      if (!SendPieceFromMemory(r.index, r.offset, r.length)) QueueLoadJob(r.index, r.offset, r.length);
    }
  // The queue must shrink to PEER_UNCHOKE_QUEUE_SIZE before the peer is let in again. This mark is
  // separate from the bound that triggers the choke in HandleRequest.
  if (m_QueuedRequests.size() <= PEER_UNCHOKE_QUEUE_SIZE && m_AmChoking) {
    LogPrint(eLogDebug, "Torrents: Unchoke");
    m_AmChoking = false;
    SendMessage(ePeerUnchoke);
  }
  UpdateRate(m_UploadRate, m_UploadWindowStart, m_UploadWindowBytes);
}

}  // namespace torrents
}  // namespace i2p
