// The torrents engine: construction, start and stop, the two torrent registries and the entry
// points that add, remove, stop, start and re-announce torrents.

#include "torrent/TorrentsTunnel.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ClientContext.h"  // upward: the manager's address book resolves names by default
#include "addressbook/AddressBook.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentsDHT.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace torrents {

namespace fs = std::filesystem;

// Order matters here: the clocks, the random source and the resolver get their defaults first,
// because the DHT port below is drawn through Random(). Whether the engine has its own destination
// is decided by the constructor argument, not by what GetLocalDestination returns.
TorrentsTunnel::TorrentsTunnel(const std::string& name,
                               std::shared_ptr<i2p::client::ClientDestination> localDestination,
                               const std::string& torrentsDirectory, const std::string& trackers, bool dht,
                               const std::string& dhtFile, bool web)
    : I2PService(localDestination),
      m_Name(name),
      m_TorrentsDirectory(torrentsDirectory),
      m_Web(web),
      m_HasOwnDestination(localDestination != nullptr),
      m_AnnounceTimer(GetService()),
      m_ReconnectTimer(GetService()),
      m_PeersCheckTimer(GetService()),
      m_TorrentsCheckTimer(GetService()) {
  m_MonotonicMs = [] { return i2p::util::MonotonicMilliseconds(); };
  m_WallSeconds = [] { return i2p::util::NowSeconds(); };
  auto dest = GetLocalDestination();
  m_Random = [dest]() { return uint32_t(dest->GetRng()()); };
  m_Resolver = [](std::string_view host) { return i2p::client::context.GetAddress(host); };
  m_PeerId = PEER_ID_PREFIX;
  if (m_HasOwnDestination) m_PeerId += dest->GetIdentHash().ToBase64();
  // GetPeerId hands out the raw bytes of this string, so it must be exactly 20 characters. A long
  // prefix plus base64 hash is cut; without an own destination the prefix is filled up with '0'
  // characters.
  m_PeerId.resize(20, '0');
  if (!trackers.empty()) BuildTrackerList(trackers);
  if (dht) {
    uint16_t port = TORRENTS_DHT_PORT_NO_DESTINATION;
    // The remainder is 0 to 58652, so the port lies between 6881 and 65533 and the cast to 16 bits
    // loses nothing.
    if (m_HasOwnDestination) port = uint16_t(TORRENTS_PEER_PORT + Random() % TORRENTS_DHT_PORT_RANGE);
    m_DHT = std::make_shared<TorrentsDHT>(*this, port, dhtFile, MakeDestinationDHTLink(dest));
  }
}

TorrentsTunnel::~TorrentsTunnel() { m_Disk.StopThread(); }

// Both functions are replaced without a lock, so this has to happen before other threads use the
// engine. NowMs and NowSeconds both read the monotonic one; NowSeconds is that value divided by
// 1000.
void TorrentsTunnel::SetClocks(std::function<uint64_t()> monotonicMs, std::function<uint64_t()> wallSeconds) {
  m_MonotonicMs = std::move(monotonicMs);
  m_WallSeconds = std::move(wallSeconds);
}

// 0 means that the engine runs without a DHT.
uint16_t TorrentsTunnel::GetDHTPort() { return m_DHT ? m_DHT->GetPort() : 0; }

// The job holds a shared pointer to the engine until it has run, which is why callers may capture
// a bare this. Self() needs the engine to be owned by a shared_ptr, so this can't be used in the
// constructor. The job is queued, not run inside the call, and a standard exception from it is
// logged instead of escaping into the loop.
void TorrentsTunnel::PostToEngine(std::function<void()> work) {
  boost::asio::post(GetService(), [self = Self(), work = std::move(work)]() {
    try {
      work();
    } catch (const std::exception& e) {
      LogPrint(eLogError, "TorrentsTunnel: Engine job failed: ", e.what());
    }
  });
}

// Gives the same lifetime and exception guarantees as PostToEngine, but runs the job on the disk
// thread, so slow file work doesn't hold up the destination's loop.
void TorrentsTunnel::PostToDisk(std::function<void()> work) {
  boost::asio::post(DiskIOService(), [self = Self(), work = std::move(work)]() {
    try {
      work();
    } catch (const std::exception& e) {
      LogPrint(eLogError, "TorrentsTunnel: Disk job failed: ", e.what());
    }
  });
}

// ---------------------------------------------------------------------------------------
// Start and stop

void TorrentsTunnel::Start() {
  I2PService::Start();
  m_Disk.StartThread();
  auto dest = GetLocalDestination();
  auto datagrams = dest->GetDatagramDestination();
  if (!datagrams) datagrams = dest->CreateDatagramDestination(true, 1);
  if (datagrams) {
    // The receiver holds a shared pointer to the engine, so the engine stays alive until Stop
    // resets it. ResetRawReceiver there must get the same last argument, 0, as is given here.
    datagrams->SetRawReceiver([self = Self()](uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                                              size_t len) { self->HandleRawDatagram(fromPort, toPort, buf, len); },
                              0);
  }
  if (m_DHT) m_DHT->Start();
  Accept();
  std::error_code ec;
  // The error_code overloads make a missing directory, or one that can't be opened, load nothing
  // instead of throwing. Subdirectories are not searched and the extension is compared with case,
  // so "a.TORRENT" is passed over.
  if (!m_TorrentsDirectory.empty() && fs::is_directory(m_TorrentsDirectory, ec)) {
    for (const auto& entry : fs::directory_iterator(m_TorrentsDirectory, ec)) {
      std::error_code e;
      if (entry.is_regular_file(e) && entry.path().extension() == ".torrent") LoadTorrentFile(entry.path().string());
    }
  }
  // A timer handler that finds this false returns without arming itself again, so it is set before
  // the four timers are armed.
  m_Running = true;
  ArmTimer(m_AnnounceTimer, TORRENTS_ANNOUNCE_TIMER, &TorrentsTunnel::RunAnnounceScheduler);
  ArmTimer(m_ReconnectTimer, TORRENTS_RECONNECT_TIMER, &TorrentsTunnel::RunReconnect);
  ArmTimer(m_PeersCheckTimer, TORRENTS_PEERS_CHECK_TIMER, &TorrentsTunnel::RunPeersCheck);
  ArmTimer(m_TorrentsCheckTimer, TORRENTS_CHECK_TIMER, &TorrentsTunnel::RunTorrentsCheck);
}

void TorrentsTunnel::Stop() {
  // Cleared before the timers are cancelled: a handler that is already queued can no longer be
  // aborted by cancel(), and it is this flag that makes it return.
  m_Running = false;
  if (m_DHT) m_DHT->Stop();
  auto dest = GetLocalDestination();
  if (dest) {
    dest->StopAcceptingStreams();
    if (auto datagrams = dest->GetDatagramDestination()) datagrams->ResetRawReceiver(0);
  }
  m_AnnounceTimer.cancel();
  m_ReconnectTimer.cancel();
  m_PeersCheckTimer.cancel();
  m_TorrentsCheckTimer.cancel();
  // The torrents are copied out so that they can be halted after the mutex is released.
  // HaltTorrent takes the same non-recursive mutex through RequestTrackers and would deadlock
  // under it.
  std::vector<std::shared_ptr<Torrent>> torrents;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    for (auto& [hash, torrent] : m_TorrentsByHash) torrents.push_back(torrent);
    // The id map is left as it is. Its weak pointers expire with their torrents, lookups then give
    // null, and a torrent loaded by a later Start gets an id above the old ones.
    m_TorrentsByHash.clear();
  }
  for (auto& torrent : torrents) HaltTorrent(torrent);
  m_Disk.StopThread();
  ClearHandlers();
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    m_Connections.clear();
  }
  I2PService::Stop();
}

// Runs work repeatedly from a one-shot timer. The next wait is armed after work returns, so runs
// of one timer don't overlap and the real period is the delay plus the running time. The handler
// holds a weak pointer, so a pending wait doesn't keep the engine alive, and the timer reference
// is used only once that pointer has been locked.
void TorrentsTunnel::ArmTimer(boost::asio::steady_timer& timer, uint64_t ms, void (TorrentsTunnel::*work)()) {
  timer.expires_after(i2p::client::ScaledTimer(ms));
  std::weak_ptr<TorrentsTunnel> weak = Self();
  timer.async_wait([weak, &timer, ms, work](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self || !self->m_Running) return;
    try {
      (self.get()->*work)();
    } catch (const std::exception& e) {
      LogPrint(eLogError, "TorrentsTunnel: Timer job failed: ", e.what());
    }
    // Reached after a logged exception too, so one failed run doesn't end the series. The unscaled
    // ms is passed on, since ScaledTimer is applied again at each arming.
    self->ArmTimer(timer, ms, work);
  });
}

// ---------------------------------------------------------------------------------------
// Registries

std::shared_ptr<Torrent> TorrentsTunnel::FindTorrent(const InfoHash& infoHash) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_TorrentsByHash.find(infoHash);
  return it == m_TorrentsByHash.end() ? nullptr : it->second;
}

// Gives null both for an unknown id and for one whose torrent no longer exists.
std::shared_ptr<Torrent> TorrentsTunnel::FindTorrentById(int id) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_TorrentsById.find(id);
  return it == m_TorrentsById.end() ? nullptr : it->second.lock();
}

std::vector<int> TorrentsTunnel::ListTorrentIds() {
  std::vector<int> ids;
  std::lock_guard<std::mutex> l(m_Mutex);
  for (const auto& [id, weak] : m_TorrentsById)
    if (!weak.expired()) ids.push_back(id);
  return ids;
}

std::vector<std::shared_ptr<Torrent>> TorrentsTunnel::GetTorrents() {
  std::vector<std::shared_ptr<Torrent>> torrents;
  std::lock_guard<std::mutex> l(m_Mutex);
  for (const auto& [hash, torrent] : m_TorrentsByHash) torrents.push_back(torrent);
  return torrents;
}

// Searches by object identity, not by info hash. Ids begin at 1, so 0 can mean "not registered".
// The argument must not be null, because an expired entry also locks to null and would match.
int TorrentsTunnel::GetTorrentId(const std::shared_ptr<Torrent>& torrent) {
  for (const auto& [id, weak] : m_TorrentsById)
    if (weak.lock() == torrent) return id;
  return 0;
}

// A torrent with no data path collides with nothing. The torrent itself is skipped, because
// SetTorrentMetadata asks about one that is already in the registry.
bool TorrentsTunnel::IsPathTaken(const Torrent& torrent) const {
  if (torrent.GetDataPath().empty()) return false;
  for (const auto& [hash, other] : m_TorrentsByHash)
    if (other.get() != &torrent && other->GetDataPath() == torrent.GetDataPath()) return true;
  return false;
}

std::pair<int, bool> TorrentsTunnel::RegisterTorrent(std::shared_ptr<Torrent> torrent) {
  if (!torrent) return {0, false};
  // One lock spans the checks and both insertions, so two threads can't register the same hash or
  // claim the same path between them.
  std::lock_guard<std::mutex> l(m_Mutex);
  if (m_TorrentsByHash.count(torrent->GetInfoHash())) return {GetTorrentId(torrent), false};
  // two torrents of one name would share their files on disk
  if (IsPathTaken(*torrent)) {
    LogPrint(eLogError, "TorrentsTunnel: Path ", torrent->GetDataPath(), " belongs to another torrent");
    return {0, false};
  }
  m_TorrentsByHash.emplace(torrent->GetInfoHash(), torrent);
  // The new id is one above the highest present: with 1, 2 and 5 registered it is 6. Gaps are not
  // filled, but once the highest id is removed its number can be given out again.
  int id = m_TorrentsById.empty() ? 1 : m_TorrentsById.rbegin()->first + 1;
  m_TorrentsById.emplace(id, torrent);
  NoteRegisteredId(id);
  if (!torrent->GetAnnounce().empty())
    torrent->SetAnnounceTrackerIndex(AddTrackerLocked(torrent->GetAnnounce(), false));
  return {id, true};
}

// Expects file paths still relative to the torrent and overwrites them with full ones. With the
// directory /t, a single file torrent "a.iso" gets /t/a.iso for both torrent and file, while
// "album" holding "cd1/x" gets /t/album and /t/album/cd1/x.
void TorrentsTunnel::SetTorrentPaths(Torrent& torrent) const {
  const fs::path path = fs::path(m_TorrentsDirectory) / torrent.GetName();
  torrent.SetDataPath(path.string());
  for (const auto& f : torrent.GetFiles()) f->SetPath(torrent.IsSingleFile() ? path : path / f->GetPath());
}

// Unlike AddTorrent, this neither saves the metainfo, which already lies on disk, nor asks the
// trackers, and it prepares the files on the calling thread. A bad file is logged and skipped.
void TorrentsTunnel::LoadTorrentFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    LogPrint(eLogError, "TorrentsTunnel: Can't open file ", path);
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    LogPrint(eLogError, "TorrentsTunnel: Empty file ", path);
    return;
  }
  auto torrent = std::make_shared<Torrent>(bytes);
  if (!torrent->IsValid()) {
    LogPrint(eLogError, "TorrentsTunnel: Invalid torrent file ", path, ". Skipped");
    return;
  }
  // Has to come before RegisterTorrent, which compares data paths to refuse a torrent whose files
  // would overlap another's.
  SetTorrentPaths(*torrent);
  auto [id, added] = RegisterTorrent(torrent);
  // a second copy of a registered torrent prepares the same files; a refused one none
  if (!added && !id) return;
  PrepareTorrentFiles(torrent);
}

// An invalid torrent or a taken path gives an empty result; a hash that is already known gives the
// existing torrent and its id with added false. File and tracker work is posted, so it may still
// be pending on return.
AddResult TorrentsTunnel::AddTorrent(std::string_view metainfo) {
  auto torrent = std::make_shared<Torrent>(metainfo);
  if (!torrent->IsValid()) return {};
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    auto it = m_TorrentsByHash.find(torrent->GetInfoHash());
    if (it != m_TorrentsByHash.end()) return {it->second, GetTorrentId(it->second), false};
  }
  SetTorrentPaths(*torrent);
  auto [id, added] = RegisterTorrent(torrent);
  if (!id) return {};
  if (added) {
    // Saving and preparing share one job, which fixes their order on the disk thread.
    PostToDisk([this, torrent]() {
      SaveTorrentFile(torrent);
      PrepareTorrentFiles(torrent);
    });
    PostToEngine([this, torrent]() { RequestTrackers(torrent, eTrackerEventNone); });
  }
  return {torrent, id, added};
}

// Accepts digits of either case, two per byte: "aF" gives 10 << 4 | 15, which is 175. A bad digit
// midway returns false with the earlier bytes of hash already overwritten, so the caller must not
// use it then.
bool ParseMagnetHash(std::string_view hex, InfoHash& hash) {
  if (hex.size() != 40) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 20; i++) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    hash[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// Reads the parameters in one pass. When one is repeated, the last tracker, the last name and the
// last readable hash win; unknown parameters are ignored. A link without a readable hash gives an
// empty result.
AddResult TorrentsTunnel::AddMagnet(std::string_view uri) {
  constexpr std::string_view prefix = "magnet:?", xt = "xt=urn:btih:", tr = "tr=", dn = "dn=";
  if (uri.substr(0, prefix.size()) != prefix) return {};
  std::string_view rest = uri.substr(prefix.size());
  InfoHash hash{};
  bool hasHash = false;
  std::string hashText, tracker, name;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    if (param.substr(0, xt.size()) == xt) {
      // At most 40 characters are taken, so text after the hash is ignored. The 32-character
      // base32 form fails the length check in ParseMagnetHash.
      std::string_view hex = param.substr(xt.size(), 40);
      // Parsed into a local, since a failed parse can leave it half written; a hash read from an
      // earlier xt is kept.
      InfoHash h;
      // fewer than 40 digits would leave part of the hash unknown: such a link is refused
      if (ParseMagnetHash(hex, h)) {
        hash = h;
        hasHash = true;
        hashText = std::string(hex);
      } else
        LogPrint(eLogInfo, "TorentsTunnel: Can't unhex magnet hash ", hex);
    } else if (param.substr(0, tr.size()) == tr)
      tracker = i2p::http::UrlDecode(param.substr(tr.size()));
    else if (param.substr(0, dn.size()) == dn)
      name = i2p::http::UrlDecode(param.substr(dn.size()));
    if (amp == std::string_view::npos) break;
    // After a trailing '&' this is an empty view, which matches no parameter and ends the loop on
    // the next pass.
    rest = rest.substr(amp + 1);
  }
  if (!hasHash) return {};
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    auto it = m_TorrentsByHash.find(hash);
    if (it != m_TorrentsByHash.end()) return {it->second, GetTorrentId(it->second), false};
  }
  auto torrent = std::make_shared<Torrent>(hash);
  if (!tracker.empty()) torrent->SetAnnounce(tracker);
  torrent->SetName(Torrent::SanitizeName(name.empty() ? hashText : name));
  // A name that sanitizes to nothing falls back to the 40 hash digits. No paths are set here,
  // because the file list is not known until SetTorrentMetadata gets the info.
  if (torrent->GetName().empty()) torrent->SetName(hashText);
  auto [id, added] = RegisterTorrent(torrent);
  if (!id) return {};
  if (added) PostToEngine([this, torrent]() { RequestTrackers(torrent, eTrackerEventNone); });
  return {torrent, id, added};
}

// Completes a torrent that was added by hash alone. Its path can be checked for a clash only now,
// when the info has been parsed. Metadata that arrives for a stopped torrent is dropped.
void TorrentsTunnel::SetTorrentMetadata(std::shared_ptr<Torrent> torrent, std::string_view info) {
  if (!torrent || torrent->IsStopped()) return;
  torrent->ParseInfo(info);
  if (torrent->GetName().empty()) return;
  SetTorrentPaths(*torrent);
  bool taken;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    taken = IsPathTaken(*torrent);
  }
  if (taken) {
    LogPrint(eLogError, "TorrentsTunnel: Path ", torrent->GetDataPath(), " belongs to another torrent; ",
             torrent->GetName(), " stopped");
    // With an empty path, IsPathTaken no longer counts this torrent as a holder of the path. It
    // stays registered, but stopped.
    torrent->SetDataPath("");
    HaltTorrent(torrent);
    return;
  }
  PostToDisk([this, torrent]() {
    SaveTorrentFile(torrent);
    PrepareTorrentFiles(torrent);
  });
}

// ---------------------------------------------------------------------------------------
// Stopping, starting, removing

void TorrentsTunnel::RequestTrackers(std::shared_ptr<Torrent> torrent, TrackerAnnounceEvent event) {
  // The count is copied so that requests go out without the mutex. A tracker added meanwhile is
  // not asked in this round.
  size_t n;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    n = m_Trackers.size();
  }
  for (size_t i = 0; i < n; i++) RequestTracker(i, torrent, event);
}

// The engine mutex must not be held by the caller, as RequestTrackers takes it. The torrent stays
// in the registries, so StartTorrent can resume it by clearing the flag.
void TorrentsTunnel::HaltTorrent(std::shared_ptr<Torrent> torrent) {
  if (!torrent) return;
  torrent->SetStopped(true);
  torrent->Cleanup(NowSeconds());
  RequestTrackers(torrent, eTrackerEventStopped);
  for (auto& peer : torrent->GetPeers()) peer->PostTerminate();
}

// Halts first and then queues the file deletion, so the peers have been told to terminate before
// the disk job is posted.
void TorrentsTunnel::DropTorrent(std::shared_ptr<Torrent> torrent, bool deleteLocalData) {
  HaltTorrent(torrent);
  PostToDisk([this, torrent, deleteLocalData]() { DeleteTorrentFiles(torrent, deleteLocalData); });
}

std::shared_ptr<Torrent> TorrentsTunnel::TorrentOfId(int id) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_TorrentsById.find(id);
  return it == m_TorrentsById.end() ? nullptr : it->second.lock();
}

bool TorrentsTunnel::RemoveTorrent(int id, bool deleteLocalData) {
  std::shared_ptr<Torrent> torrent;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    auto it = m_TorrentsById.find(id);
    if (it == m_TorrentsById.end()) return false;
    torrent = it->second.lock();
    // The entry goes even if its torrent has expired, which clears a stale id although the result
    // is false. The local shared pointer keeps a live torrent until the posted job has dropped it.
    m_TorrentsById.erase(it);
    if (!torrent) return false;
    m_TorrentsByHash.erase(torrent->GetInfoHash());
  }
  NoteRemovedId(id, i2p::util::MonotonicMilliseconds());
  PostToEngine([this, torrent, deleteLocalData]() { DropTorrent(torrent, deleteLocalData); });
  return true;
}

// Both registries are empty on return, while halting and file deletion follow in one posted job
// that owns the copied pointers.
void TorrentsTunnel::RemoveAllTorrents(bool deleteLocalData) {
  std::vector<std::shared_ptr<Torrent>> torrents;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    for (auto& [hash, torrent] : m_TorrentsByHash) torrents.push_back(torrent);
    m_TorrentsByHash.clear();
    for (const auto& entry : m_TorrentsById) NoteRemovedId(entry.first, i2p::util::MonotonicMilliseconds());
    m_TorrentsById.clear();
  }
  PostForTorrents(std::move(torrents),
                  [this, deleteLocalData](const std::shared_ptr<Torrent>& t) { DropTorrent(t, deleteLocalData); });
}

// Handles the torrents in order within a single job. The exception handler is in PostToEngine,
// around the whole loop, so if work throws for one torrent the later ones are not reached.
void TorrentsTunnel::PostForTorrents(std::vector<std::shared_ptr<Torrent>> torrents,
                                     std::function<void(const std::shared_ptr<Torrent>&)> work) {
  PostToEngine([torrents = std::move(torrents), work = std::move(work)]() {
    for (const auto& t : torrents) work(t);
  });
}

// True means that the id was found and the halt was queued, not that the torrent has already
// stopped.
bool TorrentsTunnel::StopTorrent(int id) {
  auto torrent = TorrentOfId(id);
  if (!torrent) return false;
  PostToEngine([this, torrent]() { HaltTorrent(torrent); });
  return true;
}

void TorrentsTunnel::StopAllTorrents() {
  PostForTorrents(GetTorrents(), [this](const std::shared_ptr<Torrent>& t) { HaltTorrent(t); });
}

bool TorrentsTunnel::StartTorrent(int id) {
  auto torrent = TorrentOfId(id);
  if (!torrent) return false;
  // The flag is cleared on the destination's loop, like the halt of StopTorrent, so a stop
  // followed by a start from one thread takes effect in that order.
  PostForTorrents({torrent}, [this](const std::shared_ptr<Torrent>& t) {
    t->SetStopped(false);
    RequestTrackers(t, eTrackerEventStarted);
  });
  return true;
}

void TorrentsTunnel::StartAllTorrents() {
  PostForTorrents(GetTorrents(), [this](const std::shared_ptr<Torrent>& t) {
    t->SetStopped(false);
    RequestTrackers(t, eTrackerEventStarted);
  });
}

// Leaves the stopped flag untouched and sends no started event; besides the trackers it announces
// to the DHT if there is one.
bool TorrentsTunnel::ReannounceTorrent(int id) {
  auto torrent = TorrentOfId(id);
  if (!torrent) return false;
  PostForTorrents({torrent}, [this](const std::shared_ptr<Torrent>& t) {
    RequestTrackers(t, eTrackerEventNone);
    if (m_DHT) m_DHT->AnnounceTorrent(t);
  });
  return true;
}

void TorrentsTunnel::ReannounceAllTorrents() {
  PostForTorrents(GetTorrents(), [this](const std::shared_ptr<Torrent>& t) {
    RequestTrackers(t, eTrackerEventNone);
    if (m_DHT) m_DHT->AnnounceTorrent(t);
  });
}

}  // namespace torrents
}  // namespace i2p
