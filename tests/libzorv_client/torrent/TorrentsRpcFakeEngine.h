/*
 * Keeps torrents in an ordered map from id to torrent and answers lookups from it, while the stop,
 * start and reannounce calls only append a line of text to a call log. Adding by metainfo or by
 * magnet builds a Torrent and hands it to Register, which picks the id and turns away a second
 * torrent with the same info hash. One mutex guards the map, the tracker list and the log, because
 * the test's thread reads them while work posted to the loop runs on another. An engine whose loop
 * was left idle collects that work until Drain runs it on the caller's thread.
 */
#ifndef ZORV_TESTS_CLIENT_TORRENT_TORRENTS_RPC_FAKE_ENGINE_H
#define ZORV_TESTS_CLIENT_TORRENT_TORRENTS_RPC_FAKE_ENGINE_H

// A torrents engine for the RPC's tests: real Torrent objects by id, a loop standing for the
// destination's (run on a thread of its own, or left stopped), and a record of every call the
// RPC made.

#include <boost/asio.hpp>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "torrent/Torrent.h"
#include "torrent/TorrentsRpcEngine.h"
#include "util/Timestamp.h"

namespace torrent_test {

using namespace i2p::torrents;

class FakeRpcEngine : public TorrentsRpcEngine {
 public:
  // running false: the loop never runs, so posted work waits forever.
  explicit FakeRpcEngine(bool running = true, std::string dir = "/tmp/zorv-rpc-torrents")
      : m_Dir(std::move(dir)), m_Work(boost::asio::make_work_guard(m_Loop)) {
    // The work guard keeps run() from returning while the queue is empty. Starting the thread
    // here, not in the initializer list, means the mutex and containers declared after m_Thread
    // already exist.
    if (running) m_Thread = std::thread([this]() { m_Loop.run(); });
  }
  ~FakeRpcEngine() override {
    m_Work.reset();
    m_Loop.stop();
    // work the RPC gave up on may hold the last reference and end it on the loop's own thread
    if (m_Thread.joinable()) {
      if (m_Thread.get_id() == std::this_thread::get_id())
        m_Thread.detach();
      else
        m_Thread.join();
    }
  }

  boost::asio::io_context& GetService() override { return m_Loop; }
  std::string GetName() const override { return "fake"; }
  // The pointer is copied under the lock, so the caller's torrent outlives a removal that follows.
  std::shared_ptr<Torrent> FindTorrentById(int32_t id) override {
    std::lock_guard<std::mutex> l(m_Mutex);
    auto it = m_Torrents.find(id);
    return it == m_Torrents.end() ? nullptr : it->second;
  }
  std::vector<int32_t> ListTorrentIds() override {
    std::lock_guard<std::mutex> l(m_Mutex);
    std::vector<int32_t> ids;
    for (const auto& [id, t] : m_Torrents) ids.push_back(id);
    return ids;
  }
  std::vector<std::shared_ptr<Torrent>> GetTorrents() override {
    std::lock_guard<std::mutex> l(m_Mutex);
    std::vector<std::shared_ptr<Torrent>> all;
    for (const auto& [id, t] : m_Torrents) all.push_back(t);
    return all;
  }
  // Logged before parsing, so refused input shows up too. An empty name or a zero piece length
  // marks metainfo that gave no usable torrent.
  AddResult AddTorrent(std::string_view metainfo) override {
    Record("add " + std::to_string(metainfo.size()));
    auto t = std::make_shared<Torrent>(metainfo);
    if (t->GetName().empty() || !t->GetPieceLength()) return {};
    return Register(t);
  }
  AddResult AddMagnet(std::string_view magnet) override {
    Record("magnet " + std::string(magnet));
    const std::string prefix = "magnet:?xt=urn:btih:";
    if (magnet.substr(0, prefix.size()) != prefix || magnet.size() < prefix.size() + 40) return {};
    InfoHash ih;
    // Two hex digits make one byte: "0011..." gives ih[0] = 0x00 and ih[1] = 0x11. Both digits are
    // checked first because stoi throws on text that is no number.
    for (size_t i = 0; i < 20; i++) {
      auto hex = std::string(magnet.substr(prefix.size() + 2 * i, 2));
      if (!std::isxdigit(hex[0]) || !std::isxdigit(hex[1])) return {};
      ih[i] = uint8_t(std::stoi(hex, nullptr, 16));
    }
    auto t = std::make_shared<Torrent>(ih);
    auto dn = magnet.find("&dn=");
    t->SetName(dn == std::string_view::npos ? std::string(magnet.substr(prefix.size(), 40))
                                            : std::string(magnet.substr(dn + 4)));
    return Register(t);
  }
  // Record takes the mutex itself, so it must run before the lock below; std::mutex is not
  // recursive. The del flag changes only the logged text.
  bool RemoveTorrent(int32_t id, bool del) override {
    Record("remove " + std::to_string(id) + (del ? " delete" : ""));
    std::lock_guard<std::mutex> l(m_Mutex);
    if (!m_Torrents.erase(id)) return false;
    NoteRemovedId(id, i2p::util::MonotonicMilliseconds());
    return true;
  }
  void RemoveAllTorrents(bool del) override {
    Record(std::string("remove all") + (del ? " delete" : ""));
    std::lock_guard<std::mutex> l(m_Mutex);
    // The ids are noted before clear(), which would lose them.
    for (const auto& entry : m_Torrents) NoteRemovedId(entry.first, i2p::util::MonotonicMilliseconds());
    m_Torrents.clear();
  }
  bool StopTorrent(int32_t id) override { return Record("stop " + std::to_string(id)); }
  void StopAllTorrents() override { Record("stop all"); }
  bool StartTorrent(int32_t id) override { return Record("start " + std::to_string(id)); }
  void StartAllTorrents() override { Record("start all"); }
  bool ReannounceTorrent(int32_t id) override { return Record("reannounce " + std::to_string(id)); }
  void ReannounceAllTorrents() override { Record("reannounce all"); }
  // Returns the new tracker's index, 0 for the first; a repeated URL gets another entry.
  int AddTracker(const std::string& url, bool isGlobal) override {
    Record("tracker " + url + (isGlobal ? " global" : ""));
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Trackers.push_back(url);
    return int(m_Trackers.size()) - 1;
  }
  std::vector<std::string> GetTrackerUrls() override {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Trackers;
  }
  std::string GetTorrentsDirectory() const override { return m_Dir; }
  std::shared_ptr<TorrentsDHT> GetDHT() override { return nullptr; }
  bool IsWebEnabled() const override { return web; }

  // The test's own registration: under the next id, or a given one.
  AddResult Register(std::shared_ptr<Torrent> t, std::optional<int32_t> id = std::nullopt) {
    std::lock_guard<std::mutex> l(m_Mutex);
    for (const auto& [i, have] : m_Torrents)
      if (have->GetInfoHash() == t->GetInfoHash()) return {have, i, false};
    // One past the highest id: with 1 and 2 held the next is 3. A given id replaces what was
    // stored there.
    int32_t n = id ? *id : (m_Torrents.empty() ? 1 : m_Torrents.rbegin()->first + 1);
    m_Torrents[n] = t;
    NoteRegisteredId(n);
    return {t, n, true};
  }
  // A loop that never ran: runs what waits there (work given up on holds the engine).
  void Drain() {
    // The guard still counts as work, so run() would never return here; poll() runs what is ready
    // and comes back.
    m_Loop.restart();
    m_Loop.poll();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Calls;
  }

  bool web = true;

 private:
  // Returns true so that the one-line overrides can pass it on, even for an unknown id.
  bool Record(const std::string& call) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Calls.push_back(call);
    return true;
  }

  std::string m_Dir;
  boost::asio::io_context m_Loop;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
  std::thread m_Thread;
  std::mutex m_Mutex;
  std::map<int32_t, std::shared_ptr<Torrent>> m_Torrents;
  std::vector<std::string> m_Trackers;
  std::vector<std::string> m_Calls;
};

}  // namespace torrent_test

#endif
