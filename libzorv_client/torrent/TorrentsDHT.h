#ifndef ZORV_CLIENT_TORRENT_TORRENTS_DHT_H
#define ZORV_CLIENT_TORRENT_TORRENTS_DHT_H

// The torrents engine's DHT: finds peers for torrents through other DHT nodes, reached by the
// datagrams of the engine's local destination (no local socket). Queries go out repliable from
// port P to the node's port; responses and announce_peer queries go out raw to port + 1. The
// routing table persists in a nodes file across restarts.
//
// Threads: everything runs on the destination's thread. The constructor, Start and Stop are
// called from the engine's thread; the nodes file is loaded and saved on the destination's
// thread, so it never overlaps the receivers and timers.

#include <boost/asio.hpp>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "torrent/DHTMessages.h"
#include "torrent/DHTRoutingTable.h"
#include "torrent/Torrent.h"
#include "util/Mapping.h"

namespace i2p {
namespace data {
class IdentityEx;
}
namespace client {
class ClientDestination;
}
namespace torrents {

class TorrentsEngine;

// Timers (s, on the destination's timer scale).
constexpr uint64_t DHT_REFRESH_TICK = 24;
constexpr uint64_t DHT_CLEANUP_TICK = 73;
constexpr uint64_t DHT_PING_TICK = 38;
constexpr uint64_t DHT_REQUESTS_TICK = 8;
constexpr uint64_t DHT_FIRST_REFRESH_DELAY = 90;
constexpr uint64_t DHT_REFRESH_INTERVAL = 230;  // plus up to 39 s drawn
constexpr uint32_t DHT_REFRESH_INTERVAL_VARIANCE = 40;
// Ages (s) after which entries go.
constexpr uint64_t DHT_REQUEST_TIMEOUT = 25;
constexpr uint64_t DHT_HEARD_FROM_TIMEOUT = 330;
constexpr uint64_t DHT_NO_ANSWER_TIMEOUT = 250;
constexpr uint64_t DHT_TOKEN_TIMEOUT = 600;
constexpr uint64_t DHT_PEER_TIMEOUT = 10800;
// Lookups.
constexpr int32_t DHT_REFRESH_ATTEMPTS = 8;
constexpr int32_t DHT_GET_PEERS_ATTEMPTS = 22;
constexpr int DHT_MAX_ANNOUNCES = 4;                 // announce_peer queries at the end of a lookup
constexpr size_t DHT_MIN_BUCKET_FOR_REMOVAL = 5;     // a timed-out node leaves only a bucket this full
constexpr size_t DHT_MAX_LOOKUP_CANDIDATES = 256;    // the farthest beyond it are dropped
// Caps of the tables against floods.
constexpr size_t DHT_MAX_HEARD_FROM = 8192;
constexpr size_t DHT_MAX_NO_ANSWER = 8192;
constexpr size_t DHT_MAX_TOKENS = 8192;
constexpr size_t DHT_MAX_TORRENTS = 4096;
constexpr size_t DHT_MAX_PEERS_PER_TORRENT = 4096;
constexpr size_t DHT_MAX_ANNOUNCES_PER_NODE = 64;    // torrents one node may be a peer of
constexpr size_t DHT_MAX_VALUES = 100;               // peers in one get_peers answer
// Tokens: a keyed hash of (node, info hash, time slot); the secret changes every slot and the
// previous one is still accepted, so a token lives at least one slot: longer than its 600 s in
// the tokens table plus the cleanup period.
constexpr uint64_t DHT_TOKEN_SECRET_PERIOD = 900;

// What the DHT uses of its local destination. MakeDestinationDHTLink wraps a client
// destination; tests plug in their own.
class DHTLink {
 public:
  using Receiver = std::function<void(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                      const uint8_t* buf, size_t len, const i2p::util::Mapping* options)>;
  virtual ~DHTLink() = default;
  virtual const i2p::data::IdentHash& GetIdentHash() const = 0;
  virtual uint32_t Random() = 0;  // the destination's generator
  virtual bool HasDatagrams() const = 0;
  virtual void SetReceiver(Receiver receiver) = 0;  // the default receiver of repliable datagrams
  virtual void SendDatagram(const uint8_t* buf, size_t len, const i2p::data::IdentHash& to, uint16_t fromPort,
                            uint16_t toPort) = 0;
  virtual void SendRawDatagram(const uint8_t* buf, size_t len, const i2p::data::IdentHash& to, uint16_t fromPort,
                               uint16_t toPort) = 0;
};
std::shared_ptr<DHTLink> MakeDestinationDHTLink(std::shared_ptr<i2p::client::ClientDestination> dest);

// The peers that announced one torrent here.
class DHTTorrent {
 public:
  // Whether the peer is new.
  bool AddPeer(const i2p::data::IdentHash& ident, uint64_t now);
  // Erases the peers not announced for DHT_PEER_TIMEOUT, each handed to erased; true when empty.
  bool Cleanup(uint64_t now, const std::function<void(const i2p::data::IdentHash&)>& erased = nullptr);
  const std::unordered_map<i2p::data::IdentHash, uint64_t, IdentHashHasher>& GetPeers() const { return m_Peers; }

 private:
  std::unordered_map<i2p::data::IdentHash, uint64_t, IdentHashHasher> m_Peers;
};

// One lookup: a find_node for a target (refresh) or a get_peers for a torrent.
struct RequestInfo {
  std::shared_ptr<Torrent> torrent;
  DHTID target{};
  std::map<DHTID, std::shared_ptr<Node>> candidates;  // by distance from the key
  std::map<DHTID, std::pair<std::shared_ptr<Node>, uint64_t>> tokenHolders;
  std::set<DHTID> queried;
  int32_t attempts = 0, attemptLimit = DHT_REFRESH_ATTEMPTS;
  std::shared_ptr<Node> lastNode;
  bool gotValues = false;  // a get_peers answer carried "values": the lookup's last step

  const DHTID& Key() const { return torrent ? torrent->GetInfoHash() : target; }
  bool AddCandidate(std::shared_ptr<Node> node);
  bool AddToken(std::shared_ptr<Node> node, uint64_t token);
  std::shared_ptr<Node> PopClosest();
};

struct DHTPendingQuery {
  i2p::data::IdentHash ident;
  uint16_t port = 0;  // the port the query went to
  DHTQueryType type = eDHTPing;
  std::shared_ptr<RequestInfo> lookup;
  std::shared_ptr<Node> node;  // the node asked, when known (announces)
  uint64_t sendTime = 0;
};

struct DHTStats {
  size_t nodes = 0, buckets = 0, torrents = 0, heardFrom = 0, noAnswer = 0;
};

class TorrentsDHT : public std::enable_shared_from_this<TorrentsDHT> {
 public:
  // link null: no local destination (the DHT stays inert).
  TorrentsDHT(TorrentsEngine& owner, uint16_t port, std::string nodesFile, std::shared_ptr<DHTLink> link);
  ~TorrentsDHT();

  void Start();
  void Stop();

  // On the destination's thread from here on.
  // The get_peers lookup started (null when none could start).
  std::shared_ptr<RequestInfo> AnnounceTorrent(std::shared_ptr<Torrent> torrent);
  // A find_node lookup for one target, as a refresh makes (null when no bucket has nodes).
  std::shared_ptr<RequestInfo> FindNode(const DHTID& target);
  // Whether a find_node or get_peers query of the lookup awaits its answer or time-out.
  bool IsLookupWaiting(const std::shared_ptr<RequestInfo>& lookup) const;
  void SendPing(const i2p::data::IdentHash& ident, uint16_t port);
  void HandleDatagram(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                      size_t len, const i2p::util::Mapping* options);
  void HandleRawDatagram(const uint8_t* buf, size_t len);
  DHTStats GetStats() const;

  uint16_t GetPort() const { return m_Port; }
  const DHTID& GetOwnID() const { return m_OwnID; }
  const std::string& GetNodesFileName() const { return m_NodesFile; }
  std::string GetNodesFilePath() const;  // creates the directory
  // A nodes file whose name starts with a zero byte is neither loaded nor saved.
  bool IsNodesFileTransient() const { return !m_NodesFile.empty() && m_NodesFile[0] == '\0'; }
  DHTRoutingTable* GetRoutingTable() const { return m_RoutingTable.get(); }
  const std::unordered_map<uint16_t, DHTPendingQuery>& GetRequests() const { return m_Requests; }
  const std::map<InfoHash, std::shared_ptr<DHTTorrent>>& GetTorrents() const { return m_Torrents; }
  size_t GetNumTokens() const { return m_Tokens.size(); }
  bool IsRunning() const { return m_Running; }

  // The nodes file (the own record first with a local destination).
  void LoadNodes(std::istream& in);
  size_t SaveNodes(std::ostream& out) const;
  void LoadNodes(const std::string& path);
  void SaveNodes(const std::string& path) const;

  // The timer work, also run directly by tests with the clock set.
  void RunRefresh();
  void RunCleanup();
  void RunPing();
  void RunRequests();
  void Refresh();

 private:
  std::shared_ptr<Node> AcceptNode(std::shared_ptr<Node> node);
  bool NoteHeardFrom(const DHTID& id, uint64_t now);
  bool IsSkipped(const Node& node) const;
  void HandlePing(const i2p::data::IdentHash& ident, uint16_t fromPort, std::string_view t, const DHTID& id);
  void HandleFindNode(const i2p::data::IdentHash& ident, uint16_t fromPort, std::string_view t, const DHTID& target);
  void HandleGetPeers(std::string_view t, std::shared_ptr<Node> node, const DHTID& infoHash);
  void HandleAnnouncePeer(std::string_view t, const DHTID& id, const DHTID& infoHash, uint64_t token);
  void HandleResponse(const DHTMessage& m);
  void HandleFindNodeNodes(std::shared_ptr<RequestInfo> lookup, std::string_view nodes);
  void HandleGetPeersNodes(std::shared_ptr<RequestInfo> lookup, std::string_view nodes);
  void HandleNodes(const std::shared_ptr<RequestInfo>& lookup, std::string_view nodes);
  void HandleGetPeersValues(std::shared_ptr<RequestInfo> lookup, const std::vector<std::string_view>& values,
                            uint64_t token, const i2p::data::IdentHash& ident, uint16_t port);
  void SendNextFindNode(std::shared_ptr<RequestInfo> lookup);
  void SendNextGetPeers(std::shared_ptr<RequestInfo> lookup);
  void SendQuery(DHTQueryType type, const std::string& args, const i2p::data::IdentHash& ident, uint16_t port,
                 std::shared_ptr<RequestInfo> lookup, bool raw, std::shared_ptr<Node> node = nullptr);
  void SendFindNode(std::shared_ptr<RequestInfo> lookup, const i2p::data::IdentHash& ident, uint16_t port);
  void SendGetPeers(std::shared_ptr<RequestInfo> lookup, const i2p::data::IdentHash& ident, uint16_t port);
  void SendAnnouncePeer(std::shared_ptr<RequestInfo> lookup, uint64_t token, const i2p::data::IdentHash& ident,
                        uint16_t port, std::shared_ptr<Node> node);
  void SendResponse(const std::string& r, std::string_view t, const i2p::data::IdentHash& ident, uint16_t port);
  void SendDatagram(const std::string& payload, const i2p::data::IdentHash& ident, uint16_t port);
  void SendRawDatagram(const std::string& payload, const i2p::data::IdentHash& ident, uint16_t port);
  uint16_t NewTransactionID() const;
  uint64_t MakeToken(const i2p::data::IdentHash& ident, const DHTID& infoHash, uint64_t slot, bool previous) const;
  void RotateTokenSecret(uint64_t now);
  size_t MaxValues() const;

  void ArmTimer(boost::asio::steady_timer& timer, uint64_t seconds, void (TorrentsDHT::*work)());
  void RunOnService(std::function<void()> job);

  TorrentsEngine& m_Owner;
  std::shared_ptr<DHTLink> m_Link;
  uint16_t m_Port;
  std::string m_NodesFile;
  DHTID m_OwnID{};
  std::unique_ptr<DHTRoutingTable> m_RoutingTable;
  boost::asio::steady_timer m_RefreshTimer, m_CleanupTimer, m_PingTimer, m_RequestsTimer;
  uint64_t m_NextRefresh;
  bool m_Running = false;

  std::map<DHTID, uint64_t> m_HeardFrom;
  std::map<i2p::data::IdentHash, uint64_t> m_NoAnswer;
  struct TokenEntry {
    std::shared_ptr<Node> node;
    InfoHash infoHash;
    uint64_t time;
  };
  std::unordered_map<uint64_t, TokenEntry> m_Tokens;
  std::array<uint8_t, 32> m_TokenSecret{}, m_PreviousTokenSecret{};
  uint64_t m_TokenSlot = 0;
  bool m_TokenSecretSet = false;
  std::map<InfoHash, std::shared_ptr<DHTTorrent>> m_Torrents;
  std::unordered_map<i2p::data::IdentHash, size_t, IdentHashHasher> m_AnnouncesPerNode;
  std::unordered_map<uint16_t, DHTPendingQuery> m_Requests;
};

}  // namespace torrents
}  // namespace i2p

#endif
