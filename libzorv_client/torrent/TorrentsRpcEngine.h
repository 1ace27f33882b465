#ifndef ZORV_CLIENT_TORRENT_TORRENTS_RPC_ENGINE_H
#define ZORV_CLIENT_TORRENT_TORRENTS_RPC_ENGINE_H

// What the torrents RPC server and its JSON-RPC handler call in a torrents engine. The engine,
// TorrentsTunnel, implements this; so does the tests' fake engine. Calls marked "RPC" come from
// the server's thread "TRPC" and take the engine's mutex; the others run on the engine's loop
// (GetService), where the RPC posts them and waits.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "torrent/Torrent.h"

namespace i2p {
namespace torrents {

class TorrentsDHT;

// The result of adding metainfo or a magnet link: the torrent (null when the input was refused),
// its id, and whether this call registered it.
struct AddResult {
  std::shared_ptr<Torrent> torrent;
  int32_t id = 0;
  bool added = false;
};

class TorrentsRpcEngine {
 public:
  virtual ~TorrentsRpcEngine() = default;

  // The loop of the engine's local destination.
  virtual boost::asio::io_context& GetService() = 0;
  virtual std::string GetName() const = 0;
  // RPC: the torrent of an id, null when none or gone; the live ids ascending; every torrent.
  virtual std::shared_ptr<Torrent> FindTorrentById(int32_t id) = 0;
  virtual std::vector<int32_t> ListTorrentIds() = 0;
  virtual std::vector<std::shared_ptr<Torrent>> GetTorrents() = 0;
  // RPC: adding, removing, stopping, starting and announcing again.
  virtual AddResult AddTorrent(std::string_view metainfo) = 0;
  virtual AddResult AddMagnet(std::string_view magnet) = 0;
  virtual bool RemoveTorrent(int32_t id, bool deleteLocalData) = 0;
  virtual void RemoveAllTorrents(bool deleteLocalData) = 0;
  virtual bool StopTorrent(int32_t id) = 0;
  virtual void StopAllTorrents() = 0;
  virtual bool StartTorrent(int32_t id) = 0;
  virtual void StartAllTorrents() = 0;
  virtual bool ReannounceTorrent(int32_t id) = 0;
  virtual void ReannounceAllTorrents() = 0;
  // Engine loop: a tracker for every torrent (isGlobal) or one torrent's own; its index or -1.
  virtual int AddTracker(const std::string& url, bool isGlobal) = 0;
  // Under the engine's mutex: the full URL text of every tracker of the list, by index.
  virtual std::vector<std::string> GetTrackerUrls() = 0;
  // Fixed at construction: the torrents directory, the DHT (null without), the web setting.
  virtual std::string GetTorrentsDirectory() const = 0;
  virtual std::shared_ptr<TorrentsDHT> GetDHT() = 0;
  virtual bool IsWebEnabled() const = 0;

  // RPC: the ids removed within the last RECENTLY_REMOVED_MS and not given to a torrent again
  // since, oldest first: torrent-get's "removed" for "recently-active", through which
  // Transmission's web client drops the rows of removed torrents (and redraws its list).
  std::vector<int32_t> GetRecentlyRemovedIds(uint64_t nowMs);

 protected:
  // Called by the engines when an id is removed, and when an id is given to a torrent.
  void NoteRemovedId(int32_t id, uint64_t nowMs);
  void NoteRegisteredId(int32_t id);

 private:
  std::mutex m_RemovedMutex;
  std::deque<std::pair<int32_t, uint64_t>> m_Removed;  // id, time of removal
};

// How long a removed id is reported; at most this many are kept.
constexpr uint64_t RECENTLY_REMOVED_MS = 60000;
constexpr size_t RECENTLY_REMOVED_MAX = 1024;

inline std::vector<int32_t> TorrentsRpcEngine::GetRecentlyRemovedIds(uint64_t nowMs) {
  std::lock_guard<std::mutex> l(m_RemovedMutex);
  while (!m_Removed.empty() && m_Removed.front().second + RECENTLY_REMOVED_MS < nowMs) m_Removed.pop_front();
  std::vector<int32_t> ids;
  for (const auto& r : m_Removed) ids.push_back(r.first);
  return ids;
}

inline void TorrentsRpcEngine::NoteRemovedId(int32_t id, uint64_t nowMs) {
  std::lock_guard<std::mutex> l(m_RemovedMutex);
  m_Removed.emplace_back(id, nowMs);
  if (m_Removed.size() > RECENTLY_REMOVED_MAX) m_Removed.pop_front();
}

inline void TorrentsRpcEngine::NoteRegisteredId(int32_t id) {
  std::lock_guard<std::mutex> l(m_RemovedMutex);
  for (auto it = m_Removed.begin(); it != m_Removed.end();) it = it->first == id ? m_Removed.erase(it) : it + 1;
}

}  // namespace torrents
}  // namespace i2p

#endif
