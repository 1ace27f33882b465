#ifndef ZORV_CLIENT_TORRENT_TORRENTS_TUNNEL_H
#define ZORV_CLIENT_TORRENT_TORRENTS_TUNNEL_H

// The torrents engine: one client service per torrents section, bound to that section's local
// destination. It keeps the torrents (by info hash and by id), the tracker list and the pending
// datagram-tracker requests under one mutex, announces to HTTP and datagram trackers
// (TorrentsTracker.cpp, TorrentsTrackerDatagram.cpp), accepts and opens peer streams and runs
// the periodic checks (TorrentsTunnelPeers.cpp), and hands all file work to its disk thread
// "TDiskIO" (TorrentsDisk.cpp).
//
// Threads: construction, Start and Stop on the client-services thread; the entry points of the
// RPC on the RPC thread; timers, stream and datagram callbacks and every posted closure on the
// destination's loop; file jobs on the disk thread. Nothing is called out while the engine
// mutex is held.

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "torrent/Torrent.h"
#include "torrent/TorrentsEngine.h"
#include "torrent/TorrentsRpcEngine.h"
#include "tunnels/I2PService.h"
#include "util/HTTP.h"
#include "util/util.h"

namespace i2p {
namespace stream {
class Stream;
}
namespace client {
struct Address;
}
namespace torrents {

class PeerConnection;
class TorrentsDHT;

// Timer periods (ms, on the destinations' timer scale).
constexpr uint64_t TORRENTS_ANNOUNCE_TIMER = 1900;
constexpr uint64_t TORRENTS_RECONNECT_TIMER = 30000;
constexpr uint64_t TORRENTS_PEERS_CHECK_TIMER = 15000;
constexpr uint64_t TORRENTS_CHECK_TIMER = 8000;
// Peers are reached at this port of their destination; a new peer's DHT port lies above it.
constexpr uint16_t TORRENTS_PEER_PORT = 6881;
constexpr uint16_t TORRENTS_DHT_PORT_NO_DESTINATION = 6882;
constexpr uint32_t TORRENTS_DHT_PORT_RANGE = 58653;  // 6881 .. 65533
// A torrent's files untouched this long are closed by its next check (s).
constexpr uint64_t TORRENTS_FILE_IDLE_TIMEOUT = 90;
// A pending datagram-tracker request is dropped after this long (ms).
constexpr uint64_t TORRENTS_DATAGRAM_REQUEST_TIMEOUT = 10000;
// A datagram tracker's connection lives at least this long (ms); a connect waits this long.
constexpr uint64_t TORRENTS_DATAGRAM_MIN_LIFETIME = 60000;
constexpr uint64_t TORRENTS_DATAGRAM_CONNECT_WAIT = 10000;
// Local ports of datagram-tracker requests: 6000 .. 6999.
constexpr uint16_t TORRENTS_DATAGRAM_LOCAL_PORT_BASE = 6000;
constexpr uint32_t TORRENTS_DATAGRAM_LOCAL_PORT_RANGE = 1000;
// Limits: connections of one torrent (registered and being dialled; what session-get
// advertises), dials under way for the whole engine, incoming connections of the engine. Peers
// beyond them wait for a later reconnect.
constexpr size_t TORRENTS_MAX_PEERS_PER_TORRENT = 50;
constexpr size_t TORRENTS_MAX_PENDING_DIALS = 64;
constexpr size_t TORRENTS_MAX_INCOMING_PEERS = 200;
// The numwant of an announce that asks for peers.
constexpr int TORRENTS_NUMWANT = 25;

// The engine's schedule times of a torrent (Torrent::GetEngineTime; index 3 is the DHT's).
enum TorrentEngineTime : int { eTorrentCheckTime = 0, eTorrentReconnectTime = 1, eTorrentDHTAnnounceTime = 2 };

enum TrackerAnnounceEvent : int32_t {
  eTrackerEventNone = 0,
  eTrackerEventCompleted = 1,
  eTrackerEventStarted = 2,
  eTrackerEventStopped = 3
};

struct TrackerEntry {
  i2p::http::HTTPUrl url;
  bool isGlobal = true;
  uint64_t connectionId = 0;
  uint64_t connectionExpiry = 0;  // monotonic ms, 0 = never connected
  uint16_t localPort = 0;
};

struct DatagramTrackerRequest {
  uint64_t trackerIndex = 0;
  uint16_t localPort = 0;
  std::weak_ptr<Torrent> torrent;  // empty for a connect
  uint64_t sent = 0;               // monotonic ms
};

class TorrentsTunnel : public i2p::client::I2PService, public TorrentsEngine, public TorrentsRpcEngine {
 public:
  class DiskIOService : public i2p::util::RunnableServiceWithWork {
   public:
    DiskIOService() : RunnableServiceWithWork("TDiskIO") {}
  };

  using Resolver = std::function<std::shared_ptr<const i2p::client::Address>(std::string_view)>;
  // (tracker ident hash, from port, to port, datagram version, bytes) -> false: no session
  using DatagramSender =
      std::function<bool(const i2p::data::IdentHash&, uint16_t, uint16_t, int, const std::vector<uint8_t>&)>;
  using StreamCallback = std::function<void(std::shared_ptr<i2p::stream::Stream>)>;
  // Opens a stream to a peer's destination (its ident hash), at TORRENTS_PEER_PORT.
  using PeerDialer = std::function<void(const i2p::data::IdentHash&, StreamCallback)>;

  TorrentsTunnel(const std::string& name, std::shared_ptr<i2p::client::ClientDestination> localDestination,
                 const std::string& torrentsDirectory, const std::string& trackers, bool dht,
                 const std::string& dhtFile, bool web);
  ~TorrentsTunnel() override;

  void Start() override;
  void Stop() override;
  std::string GetName() const override { return m_Name; }

  // TorrentsEngine.
  boost::asio::io_context& GetService() override { return I2PService::GetService(); }
  std::shared_ptr<i2p::client::I2PService> GetOwnerService() override { return shared_from_this(); }
  std::shared_ptr<Torrent> FindTorrent(const InfoHash& infoHash) override;
  void ConnectToPeers(std::shared_ptr<Torrent> torrent, const IdentHashSet& peers,
                      PeerConnectionOrigin origin) override {
    ConnectToPeerList(std::move(torrent), peers, origin);
  }
  const uint8_t* GetPeerId() const override { return reinterpret_cast<const uint8_t*>(m_PeerId.data()); }
  std::shared_ptr<TorrentsDHT> GetDHT() override { return m_DHT; }
  uint16_t GetDHTPort() override;
  void SendDHTPing(const i2p::data::IdentHash& ident, uint16_t port) override { PingDHTNode(ident, port); }
  boost::asio::io_context& DiskIOService() override { return m_Disk.GetIOService(); }
  void PrepareTorrentFiles(std::shared_ptr<Torrent> torrent) override;
  void HandleMetadata(std::shared_ptr<Torrent> torrent, const uint8_t* info, size_t len) override {
    SetTorrentMetadata(std::move(torrent), std::string_view(reinterpret_cast<const char*>(info), len));
  }

  // Registries and entry points.
  std::shared_ptr<Torrent> FindTorrentById(int32_t id) override;
  std::vector<int32_t> ListTorrentIds() override;
  std::vector<std::shared_ptr<Torrent>> GetTorrents() override;
  AddResult AddTorrent(std::string_view metainfo) override;
  AddResult AddMagnet(std::string_view uri) override;
  int AddTracker(const std::string& url, bool isGlobal) override;
  bool RemoveTorrent(int32_t id, bool deleteLocalData) override;
  void RemoveAllTorrents(bool deleteLocalData) override;
  bool StopTorrent(int32_t id) override;
  void StopAllTorrents() override;
  bool StartTorrent(int32_t id) override;
  void StartAllTorrents() override;
  bool ReannounceTorrent(int32_t id) override;
  void ReannounceAllTorrents() override;
  std::pair<int, bool> RegisterTorrent(std::shared_ptr<Torrent> torrent);
  int GetTorrentId(const std::shared_ptr<Torrent>& torrent);  // engine mutex held
  void SetTorrentMetadata(std::shared_ptr<Torrent> torrent, std::string_view info);
  void LoadTorrentFile(const std::string& path);

  // Announces.
  void RequestTrackers(std::shared_ptr<Torrent> torrent, TrackerAnnounceEvent event);
  bool RequestTracker(uint64_t index, std::shared_ptr<Torrent> torrent, TrackerAnnounceEvent event);
  void HandleRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len);
  // The query of an HTTP announce, keys in ascending order.
  std::string BuildAnnounceQuery(const Torrent& torrent, TrackerAnnounceEvent event) const;
  static std::vector<uint8_t> BuildConnectRequest(uint32_t transactionId);
  std::vector<uint8_t> BuildAnnounceRequest(uint64_t connectionId, uint32_t transactionId, const Torrent& torrent,
                                            TrackerAnnounceEvent event, uint16_t localPort) const;

  // Peers.
  void ConnectToPeer(std::shared_ptr<Torrent> torrent, const i2p::data::IdentHash& ident, PeerConnectionOrigin origin);
  size_t ConnectToPeers(std::shared_ptr<Torrent> torrent);
  size_t ConnectToTrackerPeers(std::shared_ptr<Torrent> torrent, int32_t trackerIndex);
  void ConnectToPeerList(std::shared_ptr<Torrent> torrent, const IdentHashSet& peers, PeerConnectionOrigin origin);
  void PingDHTNode(const i2p::data::IdentHash& ident, uint16_t port);
  // An incoming stream (the acceptor's work).
  void HandleIncomingStream(std::shared_ptr<i2p::stream::Stream> stream);
  size_t GetNumPendingDials() const;

  // Disk jobs.
  void CompleteDownload(std::shared_ptr<Torrent> torrent);
  static bool CreateEmptyFile(const std::string& path, uint64_t size);

  // Timer work, also run directly by tests with the clock set.
  void RunAnnounceScheduler();
  void RunReconnect();
  void RunPeersCheck();
  void RunTorrentsCheck();

  // Read-only state.
  std::string GetTorrentsDirectory() const override { return m_TorrentsDirectory; }
  std::vector<std::string> GetTrackerUrls() override;  // engine mutex taken
  std::vector<TrackerEntry> GetTrackers() const;
  std::unordered_map<uint32_t, DatagramTrackerRequest> GetPendingDatagramRequests() const;
  bool IsWebEnabled() const override { return m_Web; }
  const std::string& GetPeerIdText() const { return m_PeerId; }

  // Injected sources: monotonic and wall clocks (ms and s), the random draws of the schedules,
  // name resolution, datagram sending and peer dialling. Set before Start.
  void SetClocks(std::function<uint64_t()> monotonicMs, std::function<uint64_t()> wallSeconds);
  void SetRandom(std::function<uint32_t()> random) { m_Random = std::move(random); }
  void SetResolver(Resolver resolver) { m_Resolver = std::move(resolver); }
  void SetDatagramSender(DatagramSender sender) { m_DatagramSender = std::move(sender); }
  void SetPeerDialer(PeerDialer dialer) { m_Dialer = std::move(dialer); }

 private:
  std::shared_ptr<TorrentsTunnel> Self() { return std::static_pointer_cast<TorrentsTunnel>(shared_from_this()); }
  uint64_t NowMs() const { return m_MonotonicMs(); }
  uint64_t NowSeconds() const { return m_MonotonicMs() / 1000; }
  uint32_t Random() { return m_Random(); }
  std::shared_ptr<const i2p::client::Address> Resolve(std::string_view host) const { return m_Resolver(host); }
  void SetTorrentPaths(Torrent& torrent) const;
  bool IsPathTaken(const Torrent& torrent) const;  // engine mutex held
  int AddTrackerLocked(const std::string& url, bool isGlobal);
  void BuildTrackerList(const std::string& trackers);
  void HaltTorrent(std::shared_ptr<Torrent> torrent);
  void DropTorrent(std::shared_ptr<Torrent> torrent, bool deleteLocalData);
  std::shared_ptr<Torrent> TorrentOfId(int id);
  void PostForTorrents(std::vector<std::shared_ptr<Torrent>> torrents,
                       std::function<void(const std::shared_ptr<Torrent>&)> work);
  void PostToEngine(std::function<void()> work);
  void PostToDisk(std::function<void()> work);

  void Accept();
  void StartPeer(std::shared_ptr<PeerConnection> conn, bool incoming);
  std::vector<std::shared_ptr<PeerConnection>> GetConnections();
  void UpdatePieceAvailability(const std::shared_ptr<Torrent>& torrent);
  size_t CountPeers(const std::shared_ptr<Torrent>& torrent);

  void SaveTorrentFile(const std::shared_ptr<Torrent>& torrent);
  void DeleteTorrentFiles(const std::shared_ptr<Torrent>& torrent, bool deleteLocalData);
  void CloseIdleFiles(const std::shared_ptr<Torrent>& torrent, uint64_t now);
  void RunCompleteDownload(const std::shared_ptr<Torrent>& torrent);

  void SendHttpAnnounce(uint64_t index, const i2p::http::HTTPUrl& url, std::shared_ptr<Torrent> torrent,
                        TrackerAnnounceEvent event);
  void SendDatagramConnect(uint64_t index, const std::string& host, uint16_t port);
  void SendDatagramAnnounce(uint64_t index, uint64_t connectionId, std::shared_ptr<Torrent> torrent,
                            const std::string& host, uint16_t port, uint16_t localPort, TrackerAnnounceEvent event);
  bool SendDatagram(const i2p::data::IdentHash& to, uint16_t fromPort, uint16_t toPort, int version,
                    const std::vector<uint8_t>& bytes);
  void HandleConnectReply(uint16_t toPort, const uint8_t* buf, size_t n);
  void HandleAnnounceReply(uint16_t toPort, const uint8_t* buf, size_t n);
  void HandleErrorReply(uint16_t toPort, const uint8_t* buf, size_t n);
  bool TakeRequest(uint32_t id, uint16_t toPort, DatagramTrackerRequest& request);

  void ArmTimer(boost::asio::steady_timer& timer, uint64_t ms, void (TorrentsTunnel::*work)());

  const std::string m_Name;
  std::string m_PeerId;
  const std::string m_TorrentsDirectory;
  const bool m_Web;
  const bool m_HasOwnDestination;

  mutable std::mutex m_Mutex;  // the engine mutex: the four members below
  std::vector<TrackerEntry> m_Trackers;
  std::map<InfoHash, std::shared_ptr<Torrent>> m_TorrentsByHash;
  std::map<int, std::weak_ptr<Torrent>> m_TorrentsById;
  std::unordered_map<uint32_t, DatagramTrackerRequest> m_PendingRequests;

  mutable std::mutex m_PeersMutex;  // the connections and the dials under way
  std::vector<std::weak_ptr<PeerConnection>> m_Connections;
  std::map<std::pair<InfoHash, i2p::data::IdentHash>, int> m_PendingDials;

  boost::asio::steady_timer m_AnnounceTimer, m_ReconnectTimer, m_PeersCheckTimer, m_TorrentsCheckTimer;
  std::atomic<bool> m_Running{false};
  class DiskIOService m_Disk;  // the class, hidden by the accessor of the same name
  std::shared_ptr<TorrentsDHT> m_DHT;

  std::function<uint64_t()> m_MonotonicMs, m_WallSeconds;
  std::function<uint32_t()> m_Random;
  Resolver m_Resolver;
  DatagramSender m_DatagramSender;
  PeerDialer m_Dialer;
};

// The 20-byte info hash of a magnet link's xt, or false.
bool ParseMagnetHash(std::string_view hex, InfoHash& hash);

}  // namespace torrents
}  // namespace i2p

#endif
