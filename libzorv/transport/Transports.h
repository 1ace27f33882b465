#ifndef ZORV_TRANSPORTS_H
#define ZORV_TRANSPORTS_H

// The transports manager: the peer table and the delivery of I2NP messages to other routers
// (queued per peer until a session is up), the sessions' connect and disconnect notices, the
// traffic totals and bandwidth, first-hop selection for tunnels, trusted routes, address bans,
// per-subnet session counts and the pool of ephemeral X25519 keys. It owns the NTCP2 and SSU2
// servers and the "Transports" thread that runs its event loop.
//
// Threads: SendMessages, PeerConnected and PeerDisconnected post to the "Transports" loop;
// every change to the peer table and the peers happens there, under the peers mutex where
// other threads can see it. The loop exists from construction, so messages posted before
// Start wait in it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "crypto/CryptoKey.h"
#include "data/Identity.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPDispatch.h"
#include "router/RouterContext.h"  // upward: the status and error values of the router's own record
#include "transport/BandwidthMeter.h"
#include "transport/BannedIPs.h"
#include "transport/Peer.h"
#include "transport/SSU2Session.h"
#include "transport/SubnetPeerCounts.h"
#include "transport/TransportSession.h"
#include "transport/X25519KeysPairSupplier.h"

namespace i2p {
struct I2NPMessage;
namespace data {
class RouterHashClassifier;
class RouterProfile;
}
namespace transport {

class NTCP2Server;
class SSU2Server;

// Waiting messages per unconnected peer: from here the router's profile is checked, above the
// second limit messages with a drop callback are refused, at the third the peer is dropped.
constexpr size_t MAX_NUM_DELAYED_MESSAGES_CHECK = 15;
constexpr size_t MAX_NUM_DELAYED_MESSAGES_WHOLE = 75;
constexpr size_t MAX_NUM_DELAYED_MESSAGES = 150;
// A peer without a session this long after its creation is dropped by the clean-up (s).
constexpr uint64_t SESSION_CREATION_TIMEOUT = 15;
// Clean-up: first pass after start, then every interval plus a random part (s).
constexpr int PEER_CLEANUP_FIRST_INTERVAL = 75;
constexpr int PEER_CLEANUP_INTERVAL = 30, PEER_CLEANUP_INTERVAL_VARIANCE = 15;
constexpr int BAN_CLEANUP_INTERVAL = 66, BAN_CLEANUP_INTERVAL_VARIANCE = 20;
// A local RouterInfo already at the head of the queue shortens the new session to this (s).
constexpr int SESSION_TERMINATION_TIMEOUT_AFTER_ROUTER_INFO = 10;
// First-hop selection: a peer is not picked again within this many seconds, nor with more
// messages than this in its first session's queue.
constexpr uint64_t PEER_SELECTION_MIN_INTERVAL = 20;
constexpr uint64_t PEER_SELECTION_MAX_SEND_QUEUE_SIZE = 25;
constexpr int X25519_KEYS_POOL_QUEUE_SIZE = 25;
// Periodic peer tests while the router assumes it is behind NAT: interval plus a random part (s).
constexpr int PEER_TEST_INTERVAL = 4080, PEER_TEST_INTERVAL_VARIANCE = 180;
// Further peer tests started while one runs wait this long plus a random part each (ms).
constexpr int PEER_TEST_DELAY_INTERVAL = 20, PEER_TEST_DELAY_INTERVAL_VARIANCE = 30;
constexpr int PEER_TEST_NUM_ROUTERS = 5;  // routers asked per family and test
// The SSU2 MTU an option may set: SSU2_MIN_MTU to SSU2_MAX_MTU (transport/SSU2Session.h).
// Extra tunnel latency accepted while the router reaches the network through a proxy (ms).
constexpr int PROXY_EXTRA_LATENCY = 1000;

// The router's own record and status as the transports use them: published addresses, MTU,
// reachability per family, testing flags. The default is the router context; tests give a
// fake to see what start-up and peer tests change.
class TransportsRouterContext {
 public:
  virtual ~TransportsRouterContext() = default;
  virtual void UpdatePort(int port) = 0;
  virtual void SetSupportsV4(bool on) = 0;
  virtual void SetSupportsV6(bool on) = 0;
  virtual void SetSupportsMesh(bool on, const boost::asio::ip::address_v6& host) = 0;
  virtual void PublishNTCP2Address(int port, bool publish, bool v4, bool v6, bool ygg, int version) = 0;
  virtual void UpdateNTCP2AddressHost(const boost::asio::ip::address& host) = 0;
  virtual void PublishSSU2Address(int port, bool publish, bool v4, bool v6, int version) = 0;
  virtual void SetMTU(int mtu, bool v4) = 0;
  virtual i2p::RouterStatus GetStatus() const = 0;
  virtual i2p::RouterStatus GetStatusV6() const = 0;
  virtual void ChangeNetworkStatusV4(i2p::RouterStatus status) = 0;
  virtual void ChangeNetworkStatusV6(i2p::RouterStatus status) = 0;
  virtual void SetError(i2p::RouterError error) = 0;
  virtual bool GetTesting() const = 0;
  virtual bool GetTestingV6() const = 0;
  virtual void SetTesting(bool testing) = 0;
  virtual void SetTestingV6(bool testing) = 0;
  virtual uint8_t GetSupportedTransports() const = 0;
  virtual i2p::data::IdentHash GetIdentHash() const = 0;
};
// The router context, as the transports see it.
TransportsRouterContext& RouterContextForTransports();

// What the manager asks of the rest of the router; unset members get defaults that ask the
// network database, the profiles and the router context. Tests replace them with fakes.
struct TransportsEnvironment {
  using IdentHash = i2p::data::IdentHash;
  std::function<std::shared_ptr<i2p::data::RouterInfo>(const IdentHash&)> findRouter;
  // Starts a lookup; the completion runs later on another thread (null: not found).
  std::function<void(const IdentHash&, std::function<void(std::shared_ptr<i2p::data::RouterInfo>)>)> requestRouter;
  std::function<bool(const IdentHash&)> isRouterUnreachable;  // the profile's unreachable window
  std::function<void(const IdentHash&, uint8_t transports)> excludeReachableTransports;
  std::function<void(const IdentHash&, bool unreachable)> setUnreachable;
  std::function<void(const IdentHash&)> profileConnected;
  std::function<std::shared_ptr<const i2p::data::RouterInfo>(int familyID)> randomRouterInFamily;
  std::function<int(const std::string& family)> familyID;  // 0: unknown
  // Starts the next connection attempt for the peer; false when it was given up (and erased).
  std::function<bool(const IdentHash&, std::shared_ptr<Peer>)> connectToPeer;
  std::function<IdentHash()> localIdentHash;
  std::function<uint8_t()> localSupportedTransports;
  std::function<bool()> isProxyOrStan;  // the local IPv4 status is Proxy or Stan
  std::function<uint64_t()> bandwidthLimit;  // KB/s
  std::function<int()> shareRatio;           // percent of the limit allowed for transit
  std::function<uint16_t()> cryptoRandom16;  // the cryptographic random source
  // The router's profile: with load false only one already in memory (else null); with load
  // true it is read or created.
  std::function<std::shared_ptr<i2p::data::RouterProfile>(const IdentHash&, bool load)> routerProfile;
  // Opens an outgoing NTCP2 session to the address (mesh: the Yggdrasil address, never
  // through the proxy); false when none could be started. Asked only with an NTCP2 server.
  std::function<bool(std::shared_ptr<i2p::data::RouterInfo>, std::shared_ptr<const i2p::data::RouterInfo::Address>,
                     bool mesh)>
      openNTCP2Session;
  // A router that accepts SSU2 peer tests over the family and is not excluded, or null.
  std::function<std::shared_ptr<const i2p::data::RouterInfo>(bool v4, const std::set<IdentHash>& excluded)>
      randomPeerTestRouter;
  // Makes the SSU2 server that Start configures (the manager's loop is passed).
  std::function<std::unique_ptr<SSU2Server>(boost::asio::io_context&)> createSSU2Server;
  TransportsRouterContext* context = nullptr;  // null: the router context
};

struct IdentHashHash {
  size_t operator()(const i2p::data::IdentHash& h) const { return size_t(h.GetLL()); }
};

class Transports {
 public:
  using IdentHash = i2p::data::IdentHash;
  using MessageList = std::list<std::shared_ptr<I2NPMessage>>;
  using SessionFuture = std::future<std::shared_ptr<TransportSession>>;

  Transports();
  ~Transports();
  Transports(const Transports&) = delete;
  Transports& operator=(const Transports&) = delete;

  // Before Start (or, in tests, while no other thread uses the manager).
  void SetEnvironment(TransportsEnvironment env);

  void SetCheckReserved(bool check) { m_CheckReserved = check; }
  // With the check on, whether the address lies in a reserved range; false with it off.
  bool IsInReservedRange(const boost::asio::ip::address& addr) const;
  bool IsCheckReserved() const { return m_CheckReserved; }

  // Creates, configures and starts the servers, the "Transports" thread and the timers; the
  // daemon's start fails when neither server exists afterwards. Stop undoes it (twice is safe).
  void Start(bool enableNTCP2, bool enableSSU2);
  void Stop();
  bool IsRunning() const { return m_IsRunning; }
  bool HasNTCP2Server() const { return m_NTCP2Server != nullptr; }
  bool HasSSU2Server() const { return m_SSU2Server != nullptr; }
  NTCP2Server* GetNTCP2Server() const { return m_NTCP2Server.get(); }
  SSU2Server* GetSSU2Server() const { return m_SSU2Server.get(); }
  // Servers made elsewhere, for a manager driven without Start (tests); either may be null.
  void SetServers(std::unique_ptr<NTCP2Server> ntcp2, std::unique_ptr<SSU2Server> ssu2);
  // Asks other routers over SSU2 whether the router is reachable, per family.
  void PeerTest(bool ipv4 = true, bool ipv6 = true);
  // 1000 ms while the router reaches the network through a proxy, else 0.
  int GetExtraLatency() const;
  // The "Transports" loop; a test without Start runs it on its own thread to play that part.
  boost::asio::io_context& GetService() { return m_Service; }

  void SetOnline(bool online);
  bool IsOnline() const { return m_IsOnline; }
  int GetNumPeers() const { return m_NumPeers; }

  // Delivery. SendMessage sends nothing while offline (the future then has no state);
  // SendMessages takes the messages out of the list and posts them to the "Transports" loop.
  // The future gives the session they went through, or null when they were queued or dropped.
  SessionFuture SendMessage(const IdentHash& ident, std::shared_ptr<I2NPMessage> msg);
  SessionFuture SendMessages(const IdentHash& ident, MessageList& msgs);
  SessionFuture SendMessages(const IdentHash& ident, MessageList&& msgs) { return SendMessages(ident, msgs); }
  // The delivery step, on the "Transports" thread.
  std::shared_ptr<TransportSession> PostMessages(const IdentHash& ident, MessageList& msgs);

  // Session notices from the transports, from any thread. The session is held until the
  // notice is handled, so a session that ends at once is still accounted for.
  void PeerConnected(std::shared_ptr<TransportSession> session);
  void PeerDisconnected(std::shared_ptr<TransportSession> session);
  // A RouterInfo block arrived in a session: refreshes that peer's flags.
  void UpdatePeerRouterInfo(std::shared_ptr<const i2p::data::RouterInfo> r);
  // An entry exists for the router (also while connecting).
  bool IsConnected(const IdentHash& ident) const;
  std::shared_ptr<Peer> FindPeer(const IdentHash& ident) const;
  // The router's first session, or null (from any thread).
  std::shared_ptr<TransportSession> GetSession(const IdentHash& ident) const;
  // That session is established (from any thread).
  bool HasEstablishedSession(const IdentHash& ident) const;
  // The established sessions of all peers by transport, IPv4 and IPv6 together (from any
  // thread).
  struct SessionCounts {
    size_t ntcp2 = 0, ssu2 = 0;
  };
  SessionCounts CountEstablishedSessions() const;
  // On the "Transports" thread: erases the entry (for the connect step giving a peer up).
  void ErasePeer(const IdentHash& ident);
  // The periodic clean-up pass, on the "Transports" thread.
  void CleanupPeers();
  // The completion of a RouterInfo lookup started by the connect step.
  void RequestComplete(std::shared_ptr<i2p::data::RouterInfo> r, const IdentHash& ident);
  // The connect step, on the "Transports" thread: starts the next connection attempt or a
  // RouterInfo lookup; false when the peer was given up (and erased).
  bool ConnectToPeer(const IdentHash& ident, std::shared_ptr<Peer> peer);
  // Fills the peer's transport order from both records and starts it over.
  void SetPriority(std::shared_ptr<Peer> peer);

  // Traffic.
  void UpdateSentBytes(uint64_t n) { m_TotalSentBytes.fetch_add(n, std::memory_order_relaxed); }
  void UpdateReceivedBytes(uint64_t n) { m_TotalReceivedBytes.fetch_add(n, std::memory_order_relaxed); }
  void UpdateTotalTransitTransmittedBytes(uint64_t n) {
    m_TotalTransitTransmittedBytes.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t GetTotalSentBytes() const { return m_TotalSentBytes; }
  uint64_t GetTotalReceivedBytes() const { return m_TotalReceivedBytes; }
  uint64_t GetTotalTransitTransmittedBytes() const { return m_TotalTransitTransmittedBytes; }
  const BandwidthMeter& GetBandwidth() const { return m_Bandwidth; }
  uint32_t GetInBandwidth() const { return m_Bandwidth.GetInBandwidth(); }
  uint32_t GetOutBandwidth() const { return m_Bandwidth.GetOutBandwidth(); }
  uint32_t GetTransitBandwidth() const { return m_Bandwidth.GetTransitBandwidth(); }
  uint32_t GetInBandwidth15s() const { return m_Bandwidth.GetInBandwidth15s(); }
  uint32_t GetOutBandwidth15s() const { return m_Bandwidth.GetOutBandwidth15s(); }
  uint32_t GetTransitBandwidth15s() const { return m_Bandwidth.GetTransitBandwidth15s(); }
  uint32_t GetInBandwidth5m() const { return m_Bandwidth.GetInBandwidth5m(); }
  uint32_t GetOutBandwidth5m() const { return m_Bandwidth.GetOutBandwidth5m(); }
  uint32_t GetTransitBandwidth5m() const { return m_Bandwidth.GetTransitBandwidth5m(); }
  // Percent of the bandwidth limits in use; 100 or more is full. The router context passes
  // its own limit (KB/s) and transit share (percent); the short form asks the environment.
  int GetCongestionLevel(bool longTerm) const;
  int GetCongestionLevel(bool longTerm, uint64_t limitKBps, int sharePercent) const {
    return m_Bandwidth.GetCongestionLevel(longTerm, limitKBps, sharePercent);
  }
  // Fills the samples (Start does it) / records one sample (the 1-second timer does it).
  void InitBandwidth();
  void UpdateBandwidth();

  // Selection, trust, bans and subnets.
  bool IsBanned(const boost::asio::ip::address& addr);
  bool AddBan(const boost::asio::ip::address& addr);
  void CleanupBans();
  bool HasTooManyPeersInSubnet(std::shared_ptr<const i2p::data::RouterInfo> r) const;
  int GetSubnetPeerCount(const boost::asio::ip::address& addr) const;
  // A connected, eligible first hop (high-bandwidth only when asked), or null.
  std::shared_ptr<const i2p::data::RouterInfo> GetRandomPeer(bool isHighBandwidth,
                                                             i2p::data::RouterHashClassifier* classifier);
  std::shared_ptr<const i2p::data::RouterInfo> GetRestrictedPeer();
  void RestrictRoutesToFamilies(const std::vector<std::string_view>& families);
  void RestrictRoutesToRouters(const std::vector<i2p::data::IdentHash>& routers);
  bool RoutesRestricted() const;
  bool IsTrustedRouter(const i2p::data::IdentHash& ih) const;
  bool IsRestrictedPeer(const i2p::data::IdentHash& ih) const;

  // Ephemeral X25519 key pairs: a pair given back unused is handed out again.
  std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair() { return m_X25519KeysPairSupplier.Acquire(); }
  void ReuseX25519KeysPair(std::shared_ptr<i2p::crypto::X25519Keys> pair) {
    m_X25519KeysPairSupplier.Return(std::move(pair));
  }
  X25519KeysPairSupplier& GetX25519KeysPairSupplier() { return m_X25519KeysPairSupplier; }

  // A router run without its session layer (tools, tests of the layers above) hands every
  // outgoing message to the sink and asks the check which peers count as connected; null
  // restores the default.
  using MessageSink = std::function<void(const i2p::data::IdentHash&, std::shared_ptr<I2NPMessage>)>;
  using ConnectedCheck = std::function<bool(const i2p::data::IdentHash&)>;
  void SetMessageSink(MessageSink sink);
  void SetConnectedCheck(ConnectedCheck check);

 private:
  void Run();
  uint32_t Random();
  void HandlePeerConnected(const std::shared_ptr<TransportSession>& session);
  void HandlePeerDisconnected(const std::shared_ptr<TransportSession>& session);
  void HandleRequestComplete(std::shared_ptr<i2p::data::RouterInfo> r, const IdentHash& ident);
  std::unique_ptr<NTCP2Server> NewNTCP2Server();
  void SetNTCP2Proxy(int type, const std::string& host, uint16_t port, const std::string& user,
                     const std::string& password);
  void SetNTCP2Version(int version);
  void SetNTCP2LocalAddress(const boost::asio::ip::address& addr);
  void StartNTCP2Server();
  void ResolveTrustedFamilies();  // under m_FamilyMutex
  bool OpenNTCP2Session(std::shared_ptr<i2p::data::RouterInfo> r,
                        std::shared_ptr<const i2p::data::RouterInfo::Address> address, bool mesh);
  void GiveUpPeer(const IdentHash& ident, const std::shared_ptr<Peer>& peer);
  void PeerTestFamily(bool v4);
  void DetectExternalIP();
  void SchedulePeerTest();
  TransportsRouterContext& Context() const;
  void InsertPeer(const IdentHash& ident, std::shared_ptr<Peer> peer);
  void SchedulePeerCleanup(int seconds);
  void ScheduleBandwidthUpdate();
  void ScheduleBanCleanup();

  std::atomic<bool> m_IsOnline{true}, m_IsRunning{false}, m_IsNAT{true}, m_CheckReserved{true};
  std::unique_ptr<std::thread> m_Thread;
  boost::asio::io_context m_Service;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work;
  boost::asio::steady_timer m_PeerCleanupTimer, m_UpdateBandwidthTimer, m_BanCleanupTimer, m_PeerTestTimer;
  // Peer tests that wait behind one already running; cancelled by Stop.
  std::mutex m_PeerTestDelaysMutex;
  std::set<std::shared_ptr<boost::asio::steady_timer>> m_PeerTestDelays;
  std::unique_ptr<SSU2Server> m_SSU2Server;
  std::unique_ptr<NTCP2Server> m_NTCP2Server;

  mutable std::mutex m_PeersMutex;
  std::unordered_map<IdentHash, std::shared_ptr<Peer>, IdentHashHash> m_Peers;
  std::atomic<int> m_NumPeers{0};
  SubnetPeerCounts m_SubnetPeerCounts;

  X25519KeysPairSupplier m_X25519KeysPairSupplier{X25519_KEYS_POOL_QUEUE_SIZE};

  std::atomic<uint64_t> m_TotalSentBytes{0}, m_TotalReceivedBytes{0}, m_TotalTransitTransmittedBytes{0};
  BandwidthMeter m_Bandwidth;

  mutable std::mutex m_FamilyMutex;
  std::set<std::string> m_TrustedFamilies;  // lower-case names, as configured
  std::vector<int> m_TrustedFamilyIDs;      // the ids of the known ones
  mutable std::mutex m_TrustedRoutersMutex;
  std::set<i2p::data::IdentHash> m_TrustedRouters;

  I2NPMessageCollector m_LoopbackHandler;  // "Transports" thread only
  std::mutex m_RngMutex;
  std::mt19937 m_Rng;
  BannedIPs m_BannedIPs;

  TransportsEnvironment m_Env;
  mutable std::mutex m_SinkMutex;
  MessageSink m_MessageSink;
  ConnectedCheck m_ConnectedCheck;
};

extern Transports transports;

// Fills `address4`/`address6` from the interface named by `ifname4`/`ifname6` (or `ifname`)
// while they hold their defaults; called once during start-up, before the router context.
void InitAddressFromIface();
// Applies the address, port, transport, mesh and `stan` options to the router context's
// addresses; called once during start-up, right after the router context is initialised.
void InitTransports();
void InitTransports(TransportsRouterContext& context);
// A proxy URL fit for a log line: any user and password replaced by "***".
std::string MaskProxyURL(const std::string& url);

}  // namespace transport
}  // namespace i2p

#endif
