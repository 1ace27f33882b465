#ifndef ZORV_NETDB_H
#define ZORV_NETDB_H

// The network database: the table of router records, the set of floodfills, the "netDb"
// record store on disk, the rules for accepting and updating records, and the "NetDB" thread
// that drains the database's message queue and saves and expires records.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/FS.h"
#include "util/Gzip.h"
#include "i2np/I2NPProtocol.h"
#include "data/Family.h"
#include "data/Identity.h"
#include "netdb/KadDHT.h"
#include "netdb/RecordBuffers.h"
#include "data/LeaseSet.h"
#include "netdb/Reseed.h"
#include "data/RouterInfo.h"
#include "util/util.h"

namespace i2p {
namespace data {

constexpr int NETDB_MIN_ROUTERS = 90;
constexpr int NETDB_MIN_FLOODFILLS = 5;
constexpr int NETDB_MIN_TRANSPORTS = 10;          // peers below which the router counts as offline
constexpr int NETDB_NUM_FLOODFILLS_THRESHOLD = 2000;
constexpr int NETDB_NUM_ROUTERS_THRESHOLD = 8000;
constexpr uint64_t NETDB_MIN_EXPIRATION_TIMEOUT = 90 * 60 * 1000ULL;              // ms
constexpr uint64_t NETDB_MAX_EXPIRATION_TIMEOUT = 27 * 60 * 60 * 1000ULL;         // ms
constexpr uint64_t NETDB_MIN_FLOODFILL_EXPIRATION_TIMEOUT = 60 * 60 * 1000ULL;    // ms
constexpr uint64_t NETDB_EXPIRATION_TIMEOUT_THRESHOLD = 2 * 60;                   // s of uptime
constexpr uint64_t NETDB_CHECK_FOR_EXPIRATION_UPTIME = 600;                       // s
constexpr uint64_t NETDB_MIN_HIGHBANDWIDTH_VERSION = 956;                         // 0.9.56 and below
constexpr uint64_t NETDB_MAX_STORED_AGE = 180 * 24 * 3600 * 1000ULL;              // ms, on load
constexpr uint64_t NETDB_MAX_FUTURE_TIMESTAMP = 120000;                           // ms
constexpr uint64_t NETDB_NEW_RECORD_MAX_AGE_UPTIME = 60;                          // s of uptime
constexpr uint64_t NETDB_BUFFER_RELEASE_AGE = 90 * 60 * 1000ULL;                  // ms
constexpr uint64_t NETDB_PROFILES_INTERVAL = 1500000;                             // ms
constexpr uint64_t NETDB_OBSOLETE_PROFILES_INTERVAL = 5400000;                    // ms
constexpr uint64_t NETDB_PROFILE_UPDATES_INTERVAL = 2100;                         // ms
constexpr int NETDB_MIN_PERSIST_INTERVAL = 15, NETDB_MAX_PERSIST_INTERVAL = 1800;  // s
constexpr int NETDB_MAX_NUM_SEARCH_REPLY_PEER_HASHES = 16;  // exploratory lookup answers
constexpr size_t NETDB_MAX_LOOKUP_EXCLUDED_PEERS = 512;
constexpr int NETDB_NUM_FLOODFILLS_TO_FLOOD = 3, NETDB_NUM_FLOODFILLS_TO_FLOOD_NEXT_DAY = 2;
constexpr uint32_t NETDB_NEXT_DAY_ROUTER_INFO_THRESHOLD = 45;  // minutes before UTC midnight
constexpr uint32_t NETDB_NEXT_DAY_LEASESET_THRESHOLD = 10;     // minutes before UTC midnight

// What the database asks of the rest of the router. Every member is optional; the defaults
// (filled by the database when unset) ask the transports manager where it can answer and
// otherwise report "not connected", "no profile", "uptime 0".
struct NetDbEnvironment {
  std::function<bool()> transportsReady;                 // online and running
  std::function<int()> numPeers;
  std::function<bool(const IdentHash&)> isConnected;
  std::function<bool(const IdentHash&)> isTrustedRouter;
  std::function<double()> tunnelCreationSuccessRate;     // 0..1
  std::function<uint64_t()> uptime;                      // seconds
  std::function<bool()> isFloodfill;                     // the router context
  // The router's own record, put into the table at start; null: none.
  std::function<std::shared_ptr<RouterInfo>()> ownRouterInfo;
  // The record's profile is in its unreachable window.
  std::function<bool(const RouterInfo&)> profileIsUnreachable;
  // The record's profile has connected, agreed or declined a tunnel.
  std::function<bool(const RouterInfo&)> profileHasHistory;
  // Told of every connection result by SetUnreachable.
  std::function<void(const RouterInfo&, bool unreachable)> profileUnreachable;
  // A lookup of this hash completed (null: no record).
  std::function<void(const IdentHash&, std::shared_ptr<RouterInfo>)> requestComplete;
  // Run by Start when the database holds too few routers.
  std::function<void()> reseed;
  // DatabaseStore (type 1) and DatabaseLookup (type 2) messages of the queue.
  std::function<void(std::shared_ptr<const I2NPMessage>)> handleDatabaseStore, handleDatabaseLookup;
  // The three profile jobs of the "NetDB" thread (save, delete obsolete, apply updates).
  std::function<void()> persistProfiles, deleteObsoleteProfiles, applyProfileUpdates;
};

struct IdentHashHasher {
  size_t operator()(const IdentHash& h) const { return size_t(h.GetLL()); }
};

class RouterHashClassifier;
class NetDbRequests;

constexpr size_t NETDB_MAX_EXPLORATORY_SELECTION_SIZE = 500;
constexpr uint64_t NETDB_EXPLORATORY_SELECTION_UPDATE_INTERVAL = 82;  // s
constexpr int NETDB_MIN_HOP_VERSION = 957, NETDB_MIN_HIGHBANDWIDTH_HOP_VERSION = 962;

// SHA-256 of the key followed by today's (or tomorrow's) UTC date as "YYYYMMDD".
IdentHash NetDbRoutingKey(const IdentHash& key, bool nextDay = false);

class NetDb {
 public:
  NetDb();
  ~NetDb();
  NetDb(const NetDb&) = delete;
  NetDb& operator=(const NetDb&) = delete;

  // Replaces the neighbours the database calls; unset members get their defaults.
  void SetEnvironment(NetDbEnvironment env);

  void Start();
  void Stop();
  bool IsRunning() const { return m_IsRunning; }
  void Reseed();

  // Loads every record of the store, deleting files that fail the load rules.
  void Load();

  std::shared_ptr<RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len);
  std::shared_ptr<RouterInfo> AddRouterInfo(const IdentHash& ident, const uint8_t* buf, size_t len, bool& updated);
  bool AddRouterInfo(const IdentHash& ident, const uint8_t* buf, size_t len);

  std::shared_ptr<RouterInfo> FindRouter(const IdentHash& ident) const;
  void SetUnreachable(const IdentHash& ident, bool unreachable);
  void ExcludeReachableTransports(const IdentHash& ident, uint8_t transports);
  bool PopulateRouterInfoBuffer(std::shared_ptr<RouterInfo> r);

  void ForEachRouterInfo(const std::function<void(std::shared_ptr<const RouterInfo>)>& visitor);
  void DropAllRouterInfos();
  void VisitStoredRouterInfos(const std::function<void(std::shared_ptr<const RouterInfo>)>& visitor);
  size_t VisitRandomRouterInfos(const std::function<bool(std::shared_ptr<const RouterInfo>)>& filter,
                                const std::function<void(std::shared_ptr<const RouterInfo>)>& visitor, size_t n);

  // Router selection.
  using Excluded = std::set<IdentHash>;
  std::shared_ptr<const RouterInfo> GetClosestFloodfill(const IdentHash& destination, const Excluded& excluded,
                                                        bool nextDay = false) const;
  std::vector<IdentHash> GetClosestFloodfills(const IdentHash& destination, size_t num, const Excluded& excluded,
                                              bool closeThanUsOnly = false) const;
  std::shared_ptr<const RouterInfo> GetRandomRouter(std::shared_ptr<const RouterInfo> compatibleWith, bool reverse,
                                                    bool endpoint, bool clientTunnel,
                                                    RouterHashClassifier* classifier) const;
  std::shared_ptr<const RouterInfo> GetHighBandwidthRandomRouter(std::shared_ptr<const RouterInfo> compatibleWith,
                                                                 bool reverse, bool endpoint,
                                                                 RouterHashClassifier* classifier) const;
  std::shared_ptr<const RouterInfo> GetRandomSSU2PeerTestRouter(bool v4, const Excluded& excluded) const;
  std::shared_ptr<const RouterInfo> GetRandomSSU2Introducer(bool v4, const Excluded& excluded) const;
  std::shared_ptr<const RouterInfo> GetRandomRouterInFamily(int familyID) const;
  std::shared_ptr<const RouterInfo> GetRandomRouter() const;
  std::vector<IdentHash> GetExploratoryNonFloodfill(const IdentHash& destination, size_t num,
                                                    const Excluded& excluded);

  int GetNumRouters() const;
  int GetNumFloodfills() const;
  bool IsInFloodfills(const IdentHash& ident) const;

  // Queues a DatabaseStore or DatabaseLookup message for the "NetDB" thread.
  void PostI2NPMsg(std::shared_ptr<const I2NPMessage> msg);

  // Lease sets (floodfill storage). The key must be the set's own ident hash, or for an
  // encrypted LeaseSet2 the hash of its blinded key type and blinded key.
  bool AddLeaseSet(const IdentHash& ident, const uint8_t* buf, size_t len);
  bool AddLeaseSet2(const IdentHash& ident, const uint8_t* buf, size_t len, uint8_t storeType);
  std::shared_ptr<LeaseSet> FindLeaseSet(const IdentHash& destination) const;
  void VisitLeaseSets(const std::function<void(const IdentHash&, std::shared_ptr<LeaseSet>)>& visitor);
  int GetNumLeaseSets() const;
  // Drops sets that are invalid or expire within the lease threshold (records job).
  void ManageLeaseSets();

  // DatabaseStore and DatabaseLookup handlers of the "NetDB" thread; the defaults of the
  // environment's message hooks.
  void HandleDatabaseStoreMsg(std::shared_ptr<const I2NPMessage> msg);
  void HandleDatabaseLookupMsg(std::shared_ptr<const I2NPMessage> msg);
  // Sends copies of a DatabaseStore to the floodfills closest to key.
  void Flood(const IdentHash& key, std::shared_ptr<I2NPMessage> floodMsg, bool floodNextDay);
  // Looks the router up through the requests object; the callback gets the record or null.
  void RequestDestination(const IdentHash& destination,
                          std::function<void(std::shared_ptr<RouterInfo>)> requestComplete = nullptr,
                          bool direct = true);
  // Hands a DatabaseSearchReply to the requests object.
  void PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg);
  // Null before Start and after Stop.
  std::shared_ptr<NetDbRequests> GetRequests() const;

  // The four functions the reseeder imports through.
  ReseedDatabase GetReseedDatabase();

  uint64_t GetPersistInterval() const { return m_PersistInterval; }
  bool IsPersistProfiles() const { return m_PersistProfiles; }
  const fs::HashedStorage& GetStorage() const { return m_Storage; }
  // The known router families, loaded at the first Start and only read afterwards.
  const FamilyStore& GetFamilies() const { return m_Families; }

  // The records job of the "NetDB" thread: picks records to save and to delete and starts
  // the background save. Public so that it can be driven without the thread.
  void SaveUpdated();
  // Waits for the background record save (if any) and collects it.
  void WaitForSave();

  // The buffer pool of the stored records (for tests and benchmarks).
  const RecordBufferPool& GetRecordBuffers() const { return m_RouterInfoBuffersPool; }

 private:
  void Run();
  void LoadRouterInfo(const std::string& path, uint64_t ts);
  void PersistRouters(std::list<std::pair<std::string, std::shared_ptr<RouterInfo::Buffer>>> update,
                      std::list<std::string> remove);
  // Puts r into the floodfills unless 2000 are held already and its profile has no history
  // (then its floodfill flag is cleared instead). Under the floodfills mutex.
  void InsertFloodfill(const std::shared_ptr<RouterInfo>& r);
  void RequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r);
  std::shared_ptr<const RouterInfo> PickRandomRouter(const std::function<bool(const RouterInfo&)>& filter) const;
  bool IsUsableHop(const RouterInfo& r, const RouterInfo& c, bool reverse, bool endpoint, bool clientTunnel,
                   RouterHashClassifier* classifier, bool checkIsReal, bool highBandwidth) const;
  // A reply to tunnel tunnelID at gateway: directly when we can reach the gateway, else
  // through an exploratory outbound tunnel; false when neither is possible.
  bool SendToTunnel(const IdentHash& gateway, uint32_t tunnelID, std::shared_ptr<I2NPMessage> msg);
  // The reply of a lookup, wrapped for the requester when it asked for that; null: dropped.
  std::shared_ptr<I2NPMessage> WrapLookupReply(std::shared_ptr<I2NPMessage> reply, uint8_t flags,
                                               const uint8_t* keyBlock, size_t keyBlockLen);

  RecordBufferPool m_RouterInfoBuffersPool;

  mutable std::mutex m_RouterInfosMutex;
  std::unordered_map<IdentHash, std::shared_ptr<RouterInfo>, IdentHashHasher> m_RouterInfos;
  mutable std::mutex m_FloodfillsMutex;
  mutable RouterHashTree m_Floodfills;  // searches keep their filter in the tree

  std::atomic<bool> m_IsRunning{false};
  std::unique_ptr<std::thread> m_Thread;
  std::mutex m_QueueMutex;
  std::condition_variable m_QueueCond;
  std::list<std::shared_ptr<const I2NPMessage>> m_Queue;

  std::unique_ptr<Reseeder> m_Reseeder;
  fs::HashedStorage m_Storage;
  FamilyStore m_Families;
  bool m_FamiliesLoaded = false;
  bool m_PersistProfiles = true;
  std::future<void> m_SavingProfiles, m_DeletingProfiles, m_ApplyingProfileUpdates, m_PersistingRouters;
  uint64_t m_PersistInterval = NETDB_MIN_PERSIST_INTERVAL * 1000;
  std::vector<std::shared_ptr<RouterInfo>> m_ExploratorySelection;
  uint64_t m_LastExploratorySelectionUpdateTime = 0;
  std::mutex m_RngMutex;
  std::mt19937 m_Rng;
  NetDbEnvironment m_Env;

  mutable std::mutex m_LeaseSetsMutex;
  std::unordered_map<IdentHash, std::shared_ptr<LeaseSet>, IdentHashHasher> m_LeaseSets;
  i2p::util::GzipInflater m_Inflater;  // "NetDB" thread only
  mutable std::mutex m_RequestsMutex;
  std::shared_ptr<NetDbRequests> m_Requests;
};

extern NetDb netdb;

}  // namespace data
}  // namespace i2p

#endif
