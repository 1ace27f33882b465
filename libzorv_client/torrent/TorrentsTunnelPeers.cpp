// The torrents engine's peers: incoming streams, dialling the peers that trackers, peer exchange
// and the DHT name, and the reconnect, peers and torrents checks.

#include <algorithm>

#include "addressbook/AddressBook.h"
#include "destination/Destination.h"
#include "streaming/Streaming.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerTransport.h"
#include "torrent/TorrentsDHT.h"
#include "torrent/TorrentsTunnel.h"
#include "util/Log.h"

namespace i2p {
namespace torrents {

// Does nothing when the destination already accepts streams, so it can be called again at any
// time. The acceptor stored in the destination holds the engine only weakly: a strong pointer
// there would keep the engine alive as long as the destination keeps the callback.
void TorrentsTunnel::Accept() {
  auto dest = GetLocalDestination();
  if (!dest) {
    LogPrint(eLogError, "TorrentsTunnel: Local destination not set");
    return;
  }
  if (dest->IsAcceptingStreams()) return;
  std::weak_ptr<TorrentsTunnel> weak = Self();
  dest->AcceptStreams([weak](std::shared_ptr<i2p::stream::Stream> stream) {
    auto self = weak.lock();
    if (self && stream) self->HandleIncomingStream(stream);
  });
}

// Compacts the list in place while collecting: out trails the loop, so [A, dead, C] becomes [A, C]
// and the last slot is erased. Callers get strong pointers and walk them without the mutex, so
// they may call methods that lock it.
std::vector<std::shared_ptr<PeerConnection>> TorrentsTunnel::GetConnections() {
  std::vector<std::shared_ptr<PeerConnection>> live;
  std::lock_guard<std::mutex> l(m_PeersMutex);
  auto out = m_Connections.begin();
  for (auto& weak : m_Connections) {
    auto conn = weak.lock();
    if (!conn || conn->IsTerminated()) continue;
    live.push_back(conn);
    *out++ = weak;
  }
  m_Connections.erase(out, m_Connections.end());
  return live;
}

void TorrentsTunnel::StartPeer(std::shared_ptr<PeerConnection> conn, bool incoming) {
  bool running;
  {
    // a dial that completes while the engine stops comes after Stop's clearing of the list
    std::lock_guard<std::mutex> l(m_PeersMutex);
    running = m_Running;
    if (running) m_Connections.push_back(conn);
  }
  // The mutex is released by now. It is not recursive, so the calls from here on must stay outside
  // the block above in case they come back to a method that locks it.
  if (!running) {
    conn->Terminate();
    return;
  }
  AddHandler(conn);
  if (incoming)
    conn->AcceptIncoming();
  else
    conn->Connect();
}

// The limit covers the whole engine, not one torrent: the new PeerConnection is built without a
// torrent, unlike one that was dialled.
void TorrentsTunnel::HandleIncomingStream(std::shared_ptr<i2p::stream::Stream> stream) {
  if (!stream) return;
  size_t incoming = 0;
  for (const auto& c : GetConnections())
    if (c->GetOrigin() == ePeerOriginIncoming) incoming++;
  if (incoming >= TORRENTS_MAX_INCOMING_PEERS) {
    LogPrint(eLogInfo, "TorrentsTunnel: Too many incoming peers, stream refused");
    stream->Close();
    return;
  }
  StartPeer(std::make_shared<PeerConnection>(Self(), MakeStreamPeerTransport(stream)), true);
}

// Sums the counts rather than the entries, since one entry can stand for several dials of the same
// peer.
size_t TorrentsTunnel::GetNumPendingDials() const {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  size_t n = 0;
  for (const auto& [key, count] : m_PendingDials) n += size_t(count);
  return n;
}

// Dials under way count as peers already, so a burst of dials can't overshoot the limit per
// torrent: 10 peers and 3 pending dials give 13. It locks m_PeersMutex itself, so the caller must
// not hold it.
size_t TorrentsTunnel::CountPeers(const std::shared_ptr<Torrent>& torrent) {
  size_t n = torrent->GetPeers().size();
  std::lock_guard<std::mutex> l(m_PeersMutex);
  for (const auto& [key, count] : m_PendingDials)
    if (key.first == torrent->GetInfoHash()) n += size_t(count);
  return n;
}

void TorrentsTunnel::ConnectToPeer(std::shared_ptr<Torrent> torrent, const i2p::data::IdentHash& ident,
                                   PeerConnectionOrigin origin) {
  if (!torrent || torrent->IsPeerConnected(ident)) return;
  const std::string b32 = ident.ToBase32() + ".b32.i2p";
  LogPrint(eLogDebug, "TorrentsTunnel: Connecting to peer ", b32);
  if (ident == GetLocalDestination()->GetIdentHash()) {
    LogPrint(eLogInfo, "TorrentsTunnel: Can't connect to self");
    return;
  }
  if (CountPeers(torrent) >= TORRENTS_MAX_PEERS_PER_TORRENT) return;  // tried again at a later reconnect
  const std::pair<InfoHash, i2p::data::IdentHash> key{torrent->GetInfoHash(), ident};
  {
    // The sum is written out because GetNumPendingDials would lock the same mutex a second time.
    // Test and increment share one lock, otherwise two threads could both take the last free slot.
    std::lock_guard<std::mutex> l(m_PeersMutex);
    size_t pending = 0;
    for (const auto& [k, count] : m_PendingDials) pending += size_t(count);
    if (pending >= TORRENTS_MAX_PENDING_DIALS) return;
    m_PendingDials[key]++;
  }
  std::weak_ptr<TorrentsTunnel> weak = Self();
  // Has to run once for each counted dial, with a null stream on failure, or its slot stays taken.
  // The slot is given back before the stream is looked at, so both outcomes free it. The torrent
  // is held strongly until the dial ends, the engine only weakly.
  auto done = [weak, torrent, origin, key, b32](std::shared_ptr<i2p::stream::Stream> stream) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> l(self->m_PeersMutex);
      auto it = self->m_PendingDials.find(key);
      // Two dials of one peer for one torrent make the count 2; the first to end leaves 1, the
      // second erases the entry.
      if (it != self->m_PendingDials.end() && --it->second <= 0) self->m_PendingDials.erase(it);
    }
    if (!stream) {
      LogPrint(eLogInfo, "TorrentsTunnel: Can't connect to peer ", b32);
      return;
    }
    // Only an early way out that spares building a connection; StartPeer decides again under the
    // mutex.
    if (!self->m_Running) {
      stream->Close();
      return;
    }
    LogPrint(eLogDebug, "TorrentsTunnel: Connected to peer ", b32);
    self->StartPeer(std::make_shared<PeerConnection>(self, MakeStreamPeerTransport(stream), torrent, origin), false);
  };
  if (m_Dialer)
    m_Dialer(ident, done);
  else
    CreateStream(done, std::make_shared<i2p::client::Address>(ident), TORRENTS_PEER_PORT);
}

// Returns how many unconnected peers were handed to ConnectToPeer, not how many dials began: the
// limits there may turn some away. The set merges peers that several trackers name.
size_t TorrentsTunnel::ConnectToPeers(std::shared_ptr<Torrent> torrent) {
  if (!torrent || torrent->IsComplete()) return 0;
  IdentHashSet peers;
  for (const auto& p : torrent->GetAllTrackerPeers())
    if (!torrent->IsPeerConnected(p)) peers.insert(p);
  for (const auto& p : peers) ConnectToPeer(torrent, p, ePeerOriginTracker);
  return peers.size();
}

size_t TorrentsTunnel::ConnectToTrackerPeers(std::shared_ptr<Torrent> torrent, int32_t trackerIndex) {
  if (!torrent || torrent->IsComplete()) return 0;
  IdentHashSet peers;
  for (const auto& p : torrent->GetTrackerPeers(trackerIndex))
    if (!torrent->IsPeerConnected(p)) peers.insert(p);
  for (const auto& p : peers) ConnectToPeer(torrent, p, ePeerOriginTracker);
  return peers.size();
}

void TorrentsTunnel::ConnectToPeerList(std::shared_ptr<Torrent> torrent, const IdentHashSet& peers,
                                       PeerConnectionOrigin origin) {
  if (!torrent || torrent->IsComplete() || peers.empty()) return;
  for (const auto& p : peers)
    if (!torrent->IsPeerConnected(p)) ConnectToPeer(torrent, p, origin);
}

void TorrentsTunnel::PingDHTNode(const i2p::data::IdentHash& ident, uint16_t port) {
  // m_DHT is tested when the posted job runs, not when it is posted, as it may change in between.
  PostToEngine([this, ident, port]() {
    if (m_DHT) m_DHT->SendPing(ident, port);
  });
}

// ---------------------------------------------------------------------------------------
// Periodic checks

void TorrentsTunnel::RunReconnect() {
  const uint64_t now = NowSeconds();
  for (auto& torrent : GetTorrents()) {
    // The stored time is the last second to skip: with 1060 stored, the torrent is handled from
    // 1061 on.
    if (torrent->GetEngineTime(eTorrentReconnectTime) >= now) continue;
    if (!torrent->IsComplete() && !torrent->IsStopped()) {
      size_t n = ConnectToPeers(torrent);
      if (n > 0) LogPrint(eLogDebug, "TorrentsTunnel: Reconnecting to ", n, " peers");
    }
    // Random() % 30 adds 0 to 29, so the stored time lies 45 to 74 seconds ahead and the torrents
    // don't all dial at once. It moves on for complete and stopped torrents too, so one that is
    // resumed may wait for its next turn.
    torrent->SetEngineTime(eTorrentReconnectTime, now + 45 + Random() % 30);
  }
}

void TorrentsTunnel::RunPeersCheck() {
  const uint64_t now = NowSeconds();
  for (auto& conn : GetConnections()) conn->Tick(now);
}

// Counts afresh from the peers connected now, so the pieces of peers that left drop out without
// being subtracted one by one.
void TorrentsTunnel::UpdatePieceAvailability(const std::shared_ptr<Torrent>& torrent) {
  torrent->ResetAvailability();
  for (auto& conn : GetConnections())
    if (conn->GetTorrent() == torrent) torrent->AddAvailability(conn->GetPeerPieces());
}

void TorrentsTunnel::RunTorrentsCheck() {
  const uint64_t now = NowSeconds();
  for (auto& torrent : GetTorrents()) {
    if (torrent->GetEngineTime(eTorrentCheckTime) >= now) continue;
    // A complete torrent is still cleaned up while it has peers; without any it is skipped, as is
    // a stopped one.
    if (!torrent->IsStopped() && (!torrent->GetPeers().empty() || !torrent->IsComplete())) {
      bool all = torrent->Cleanup(now);
      if (!all)
        UpdatePieceAvailability(torrent);
      else if (!torrent->IsComplete())
        CompleteDownload(torrent);
    }
    // Queued for stopped and complete torrents as well, so their idle files get closed too. The
    // job compares against the time of this check, not the time it runs.
    PostToDisk([this, torrent, now]() { CloseIdleFiles(torrent, now); });
    torrent->SetEngineTime(eTorrentCheckTime, now + 9 + Random() % 7);
  }
}

}  // namespace torrents
}  // namespace i2p
