#ifndef ZORV_NETDB_REQUESTS_H
#define ZORV_NETDB_REQUESTS_H

// Lookups of router records the router does not have, and exploration of the network: the
// DatabaseLookup messages sent to floodfills one at a time, their retries and time-outs, the
// handling of DatabaseSearchReply messages, and the fetching of routers those replies name.
// Everything runs on the "NetDbReq" loop; other threads only post to it.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>

#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "netdb/NetDb.h"
#include "data/RouterInfo.h"
#include "util/util.h"

namespace i2p {
namespace tunnel {
class InboundTunnel;
}
namespace data {

class NetDb;

constexpr int MAX_NUM_REQUEST_ATTEMPTS = 5;                  // per non-exploratory lookup
constexpr uint64_t MIN_REQUEST_TIME = 600;                   // ms after a direct attempt
constexpr uint64_t MAX_REQUEST_TIME = 1200;                  // ms after an attempt through tunnels
constexpr uint64_t MAX_DESTINATION_LOOKUP_TIME = 9500;       // ms, a lookup fails after this
constexpr uint64_t MAX_EXPLORATORY_REQUEST_TIME = 30000;     // ms, an exploration fails after this
constexpr uint64_t REQUEST_CACHE_TIME = 49500;               // ms, finished requests kept this long
constexpr uint64_t MANAGE_REQUESTS_INTERVAL = 400;           // ms
constexpr uint64_t MANAGE_REQUESTS_INTERVAL_VARIANCE = 300;  // ms, random part
constexpr uint64_t REQUESTS_CLEANUP_INTERVAL = 191;          // s
constexpr uint64_t EXPLORATORY_REQUEST_INTERVAL = 55;        // s, also the first exploration
constexpr uint64_t EXPLORATORY_REQUEST_INTERVAL_VARIANCE = 170;  // s, random part with a big table
constexpr int EXPLORATORY_REQUEST_ROUTERS_THRESHOLD = 2500;  // records for the long interval
constexpr int MAX_EXPLORATORY_DESTINATIONS = 9;              // keys per exploration
constexpr int EXPLORATORY_DESTINATIONS_NUMERATOR = 800;      // keys = this / records
constexpr uint64_t DISCOVERED_REQUEST_INTERVAL = 360;        // ms
constexpr uint64_t DISCOVERED_REQUEST_INTERVAL_VARIANCE = 540;  // ms, random part
constexpr int MAX_NUM_PEER_HASHES = 16;                      // read from one search reply
constexpr uint64_t ROUTER_INFO_FRESH_AGE = 3600000;          // ms, a younger record is not fetched

using ExcludedPeers = std::unordered_set<IdentHash, IdentHashHasher>;

class RequestedDestination {
 public:
  using RequestComplete = std::function<void(std::shared_ptr<RouterInfo>)>;

  // ownHash: the router's own ident hash, the lookup's "from" and, for a floodfill router,
  // the first excluded peer.
  RequestedDestination(const IdentHash& destination, bool isExploratory, bool isDirect, const IdentHash& ownHash,
                       bool ownIsFloodfill);
  ~RequestedDestination();
  RequestedDestination(const RequestedDestination&) = delete;
  RequestedDestination& operator=(const RequestedDestination&) = delete;

  const IdentHash& GetDestination() const { return m_Destination; }
  bool IsExploratory() const { return m_IsExploratory; }
  bool IsDirect() const { return m_IsDirect; }
  bool IsActive() const { return m_IsActive; }
  bool IsSentDirectly() const { return m_IsSentDirectly; }
  int GetNumAttempts() const { return m_NumAttempts; }
  uint64_t GetCreationTime() const { return m_CreationTime; }
  uint64_t GetLastRequestTime() const { return m_LastRequestTime; }
  const ExcludedPeers& GetExcludedPeers() const { return m_ExcludedPeers; }
  bool IsExcluded(const IdentHash& ident) const { return m_ExcludedPeers.count(ident) > 0; }
  void ClearExcludedPeers() { m_ExcludedPeers.clear(); }

  // A lookup whose reply comes back through replyTunnel (null: directly to us).
  std::shared_ptr<I2NPMessage> CreateRequestMessage(std::shared_ptr<const RouterInfo> floodfill,
                                                    std::shared_ptr<const i2p::tunnel::InboundTunnel> replyTunnel);
  // A lookup sent directly to the floodfill, answered directly.
  std::shared_ptr<I2NPMessage> CreateRequestMessage(const IdentHash& floodfill);

  void AddRequestComplete(RequestComplete requestComplete);
  // Drops every callback without calling it.
  void ClearRequestComplete() { m_RequestComplete.clear(); }
  void Success(std::shared_ptr<RouterInfo> r);
  void Fail();

 private:
  void Complete(std::shared_ptr<RouterInfo> r);
  std::set<IdentHash> ExcludedSet() const;

  IdentHash m_Destination;
  IdentHash m_OwnHash;
  bool m_IsExploratory, m_IsDirect, m_IsActive = true, m_IsSentDirectly = false;
  ExcludedPeers m_ExcludedPeers;
  uint64_t m_CreationTime, m_LastRequestTime = 0;
  std::list<RequestComplete> m_RequestComplete;
  int m_NumAttempts = 0;
};

// What the requests ask of the router context and the profiles. Every member is optional;
// unset ones ask the router context, the transports manager and the profile store.
struct NetDbRequestsEnvironment {
  std::function<IdentHash()> ownIdentHash;
  std::function<bool()> isFloodfill;
  std::function<bool()> isHiddenMode;
  std::function<uint8_t()> ownSupportedTransports;
  std::function<bool()> transportsReady;  // online and running
  std::function<bool(const IdentHash&)> isRouterUnreachable;
};

class NetDbRequests : public i2p::util::RunnableServiceWithWork,
                      public std::enable_shared_from_this<NetDbRequests> {
 public:
  using RequestCompleteFunc = RequestedDestination::RequestComplete;

  explicit NetDbRequests(NetDb& db);
  ~NetDbRequests() override;

  // Before Start.
  void SetEnvironment(NetDbRequestsEnvironment env);
  // Multiplies every timer period (1: the real periods); before Start.
  void SetTimeScale(double scale) { m_TimeScale = scale; }

  void Start();
  void Stop();

  // Any thread: each posts its work to the loop.
  void RequestDestination(const IdentHash& destination, RequestCompleteFunc requestComplete, bool direct);
  void RequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r);
  void PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg);
  // Runs f on the loop and waits for it; not from the loop itself. Without a running loop f
  // runs on the caller's thread.
  void RunInLoop(const std::function<void()>& f);

  // Loop thread only (or with the loop not running).
  bool SendNextRequest(std::shared_ptr<RequestedDestination> dest);
  std::shared_ptr<RequestedDestination> FindRequest(const IdentHash& ident) const;
  void HandleDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg);
  void ManageRequests();
  void Explore(int numDestinations);
  void RequestRouter(const IdentHash& router);
  size_t GetNumRequests() const { return m_RequestedDestinations.size(); }
  size_t GetNumDiscoveredRouters() const { return m_DiscoveredRouterHashes.size(); }

 private:
  std::shared_ptr<RequestedDestination> CreateRequest(const IdentHash& destination, bool isExploratory, bool direct,
                                                      RequestCompleteFunc requestComplete);
  void HandleRequestDestination(const IdentHash& destination, RequestCompleteFunc requestComplete, bool direct);
  void HandleRequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r);
  void SetDropHandler(I2NPMessage& msg, const std::shared_ptr<RequestedDestination>& dest);
  boost::asio::steady_timer::duration Scaled(uint64_t ms) const;

  void ScheduleManageRequests();
  void ScheduleExploratory(uint64_t seconds);
  void HandleExploratoryTimer(const boost::system::error_code& ecode);
  void ScheduleCleanup();
  void ScheduleDiscoveredRoutersRequest();
  void HandleDiscoveredRoutersTimer(const boost::system::error_code& ecode);

  NetDb& m_NetDb;
  NetDbRequestsEnvironment m_Env;
  double m_TimeScale = 1.0;

  i2p::util::MemoryPoolMt<RequestedDestination> m_RequestedDestinationsPool;
  std::unordered_map<IdentHash, std::shared_ptr<RequestedDestination>, IdentHashHasher> m_RequestedDestinations;
  std::list<IdentHash> m_DiscoveredRouterHashes;
  boost::asio::steady_timer m_ManageRequestsTimer, m_ExploratoryTimer, m_CleanupTimer, m_DiscoveredRoutersTimer;
  std::mt19937 m_Rng;
};

}  // namespace data
}  // namespace i2p

#endif
