// What each tracker last said about a torrent, and the registry of its live peer connections.

#include <algorithm>

#include "torrent/Bencode.h"
#include "torrent/PeerConnection.h"
#include "torrent/Torrent.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace torrents {

TrackerState::TrackerState() : lastResponse(i2p::util::NowSeconds()) {}

// Returns the record of a tracker, creating it on demand. A negative index maps to record 0, and a
// high one grows the vector with default records in between. Growth may move the records, so don't
// keep the reference across a call with a larger index.
TrackerState& Torrent::Tracker(int32_t tracker) {
  size_t i = tracker < 0 ? 0 : size_t(tracker);
  if (m_Trackers.size() <= i) m_Trackers.resize(i + 1);
  return m_Trackers[i];
}

// Looks up without creating: null for a negative index or one that has no record yet. The pointer
// dies when the vector grows.
const TrackerState* Torrent::GetTrackerState(int32_t tracker) const {
  return tracker >= 0 && size_t(tracker) < m_Trackers.size() ? &m_Trackers[size_t(tracker)] : nullptr;
}

namespace {
// The range is applied in seconds before the multiplication, so the largest result is 86400 * 1000
// = 86,400,000 ms, which fits int32_t.
int32_t ClampInterval(int64_t seconds) {
  if (seconds < TRACKER_MIN_INTERVAL + 1) seconds = TRACKER_MIN_INTERVAL;
  if (seconds > TRACKER_MAX_INTERVAL) seconds = TRACKER_MAX_INTERVAL;
  return int32_t(seconds * 1000);
}
}  // namespace

// The old error goes first, so a reply without a failure reason leaves none. Other fields keep
// their former value when the reply lacks their key, because the callback changes just what it is
// given.
void Torrent::ParseTrackerResponse(int32_t tracker, std::string_view reply) {
  TrackerState& t = Tracker(tracker);
  t.error.clear();
  ParseDictionary(reply, [&t](std::string_view key, std::string_view rest) -> size_t {
    int64_t v;
    if (key == "interval") {
      size_t n = ExtractInteger(rest, v);
      if (!n) return 0;
      t.interval = ClampInterval(v);
      t.nextAnnounce = i2p::util::MonotonicMilliseconds() + uint64_t(t.interval);
      return n;
    }
    if (key == "complete" || key == "incomplete") {
      size_t n = ExtractInteger(rest, v);
      if (n) (key == "complete" ? t.complete : t.incomplete) = int32_t(v);
      return n;
    }
    if (key == "peers") {
      // Cleared before the string is read, so a malformed value leaves an empty set instead of
      // stale peers.
      t.peers.clear();
      std::string_view s;
      size_t n = ExtractString(rest, s);
      // The string is a run of 32-byte hashes. With 70 bytes, i takes 0 and 32, and the last 6
      // bytes are ignored.
      for (size_t i = 0; n && i + 32 <= s.size(); i += 32)
        t.peers.insert(i2p::data::IdentHash(reinterpret_cast<const uint8_t*>(s.data() + i)));
      return n;
    }
    if (key == "failure reason") {
      std::string_view s;
      size_t n = ExtractString(rest, s);
      if (!n) return 0;
      LogPrint(eLogError, "Torrents: Tracker error: ", s);
      t.error = std::string(s);
      // Backs off by doubling: 15000 becomes 30000, then 60000. The cap on the base holds the
      // result at 86,400,000 ms, and an interval under 7500 restarts at 15000.
      t.interval = t.interval < 7500 ? TRACKER_DEFAULT_INTERVAL
                                     : int32_t(std::min<int64_t>(t.interval, TRACKER_MAX_BACKOFF_BASE) * 2);
      t.nextAnnounce = i2p::util::MonotonicMilliseconds() + uint64_t(t.interval);
      return n;
    }
    return 0;
  });
  t.lastResponse = i2p::util::NowSeconds();
}

// Takes an answer that is already split into fields and, unlike the dictionary form, replaces the
// whole record each time.
void Torrent::SetTrackerResponse(int32_t tracker, int64_t intervalSeconds, const uint8_t* peers, size_t len,
                                 int32_t seeders, int32_t leechers) {
  TrackerState& t = Tracker(tracker);
  t.error.clear();
  t.interval = ClampInterval(intervalSeconds);
  t.nextAnnounce = i2p::util::MonotonicMilliseconds() + uint64_t(t.interval);
  t.complete = seeders;
  t.incomplete = leechers;
  t.lastResponse = i2p::util::NowSeconds();
  t.peers.clear();
  for (size_t i = 0; peers && i + 32 <= len; i += 32) {
    i2p::data::IdentHash h(peers + i);
    // A zero hash ends the list, even when more bytes follow.
    if (h.IsZero()) break;
    t.peers.insert(h);
  }
}

uint64_t Torrent::GetTrackerNextAnnounce(int32_t tracker) const {
  auto t = GetTrackerState(tracker);
  return t ? t->nextAnnounce : 0;
}

// Leaves out peers that already have a live connection. The check may erase expired entries of
// m_Peers, so this can't be const; the set being iterated is a different one.
IdentHashSet Torrent::GetTrackerPeers(int32_t tracker) {
  IdentHashSet result;
  auto t = GetTrackerState(tracker);
  if (!t) return result;
  for (const auto& h : t->peers)
    if (!IsPeerConnected(h)) result.insert(h);
  return result;
}

IdentHashSet Torrent::GetAllTrackerPeers() {
  IdentHashSet result;
  for (size_t i = 0; i < m_Trackers.size(); i++) result.merge(GetTrackerPeers(int32_t(i)));
  return result;
}

bool Torrent::AddPeer(const std::shared_ptr<PeerConnection>& peer) {
  i2p::data::IdentHash ident;
  if (!peer || !peer->GetRemoteIdentHash(ident)) return false;
  // try_emplace keeps an existing entry. A live one makes the newcomer a refused duplicate, while
  // an expired one is taken over below.
  auto [it, inserted] = m_Peers.try_emplace(ident, peer);
  if (inserted) return true;
  if (!it->second.expired()) return false;
  it->second = peer;
  return true;
}

void Torrent::RemovePeer(const PeerConnection& peer) {
  i2p::data::IdentHash ident;
  if (!peer.GetRemoteIdentHash(ident)) return;
  auto it = m_Peers.find(ident);
  if (it == m_Peers.end()) return;
  // a refused duplicate must not take the live connection's entry with it
  auto live = it->second.lock();
  // lock() gives null once the last owner is gone, as in the peer's own destructor, so a dead
  // entry is dropped whichever object asks.
  if (!live || live.get() == &peer) m_Peers.erase(it);
}

bool Torrent::IsPeerConnected(const i2p::data::IdentHash& ident) {
  auto it = m_Peers.find(ident);
  if (it == m_Peers.end()) return false;
  if (it->second.expired()) {
    m_Peers.erase(it);
    return false;
  }
  return true;
}

// Returns owning pointers, so the peers outlive the caller's loop even if their connections are
// dropped meanwhile. Expired entries are erased on the way.
std::vector<std::shared_ptr<PeerConnection>> Torrent::GetPeers() {
  std::vector<std::shared_ptr<PeerConnection>> result;
  for (auto it = m_Peers.begin(); it != m_Peers.end();) {
    if (auto p = it->second.lock()) {
      result.push_back(std::move(p));
      ++it;
    } else
      it = m_Peers.erase(it);
  }
  return result;
}

int Torrent::GetStatus() const {
  if (m_Stopped) return TORRENT_STATUS_STOPPED;
  return m_Complete ? TORRENT_STATUS_SEEDING : TORRENT_STATUS_DOWNLOADING;
}

uint64_t Torrent::GetDownloadRate() {
  uint64_t r = 0;
  for (auto& p : GetPeers()) r += p->GetDownloadRate();
  return r;
}

uint64_t Torrent::GetUploadRate() {
  uint64_t r = 0;
  for (auto& p : GetPeers()) r += p->GetUploadRate();
  return r;
}

// Counts peers we want data from that let us ask for it; the next method is its mirror for
// uploads.
int Torrent::GetNumPeersSendingToUs() {
  int n = 0;
  for (auto& p : GetPeers())
    if (p->IsAmInterested() && !p->IsPeerChoking()) n++;
  return n;
}

int Torrent::GetNumPeersGettingFromUs() {
  int n = 0;
  for (auto& p : GetPeers())
    if (p->IsPeerInterested() && !p->IsAmChoking()) n++;
  return n;
}

}  // namespace torrents
}  // namespace i2p
