#ifndef ZORV_TUNNEL_H
#define ZORV_TUNNEL_H

// This router's own tunnels (inbound and outbound, with their zero-hop kinds): building,
// judging the build reply, the layer cryptography and the sending entry points; and the
// tunnels manager: the "Tunnels" thread, its queue and the dispatch of tunnel messages.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crypto/Crypto.h"
#include "data/Identity.h"
#include "tunnel/TransitTunnels.h"
#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelGateway.h"

namespace i2p {
struct I2NPMessage;
class RouterContext;
namespace data {
class RouterInfo;
class RouterHashClassifier;
}  // namespace data
namespace garlic {
class GarlicDestination;
}
namespace tunnel {

class TunnelPool;
class OutboundTunnel;

// Seconds a tunnel lives from its creation.
constexpr int TUNNEL_EXPIRATION_TIMEOUT = 600;
// Transit tunnels accepted at most when no option says otherwise.
constexpr uint32_t DEFAULT_MAX_NUM_TRANSIT_TUNNELS = 25000;
// A tunnel is slow when its latency passes this much per hop.
constexpr int TUNNEL_SLOW_LATENCY_PER_HOP = 250000;  // microseconds
// The "Tunnels" thread takes more queued messages into a batch until it handled this many.
constexpr int TUNNEL_MAX_BATCH_SIZE = 100;
// Seconds between the manager's periodic passes (tunnels, pools, message buffers).
constexpr uint64_t TUNNEL_MANAGE_INTERVAL = 15;
constexpr uint64_t TUNNEL_POOLS_MANAGE_INTERVAL = 5;
constexpr uint64_t TUNNEL_MEMORY_POOL_MANAGE_INTERVAL = 120;

class Tunnel : public TunnelBase, public std::enable_shared_from_this<Tunnel> {
 public:
  struct Hop {
    std::shared_ptr<const i2p::data::IdentityEx> ident;
    std::unique_ptr<i2p::crypto::TunnelDecryption> decryption;
  };

  explicit Tunnel(std::shared_ptr<TunnelConfig> config);
  // A tunnel known only by where it is entered (a gateway router and its tunnel id), with no
  // hops of its own: records read back from lease sets, and the tests of the layers above.
  Tunnel(const i2p::data::IdentHash& nextIdent, uint32_t nextTunnelID, uint32_t creationTime);
  ~Tunnel() override;

  // Sends the build message; through the outbound tunnel when one is given.
  void Build(uint32_t replyMsgID, std::shared_ptr<OutboundTunnel> outboundTunnel = nullptr);
  // The build reply's payload (count byte, records); true when every hop accepted.
  bool HandleTunnelBuildResponse(uint8_t* msg, size_t len);

  std::shared_ptr<TunnelConfig> GetTunnelConfig() const { return m_Config; }
  TunnelState GetState() const { return m_State; }
  void SetState(TunnelState state) { m_State = state; }
  virtual bool IsEstablished() const {
    const auto s = m_State.load();
    return s == eTunnelStateEstablished || s == eTunnelStateTestFailed;
  }
  bool IsFailed() const { return m_State == eTunnelStateFailed; }
  bool IsRecreated() const { return m_IsRecreated; }
  void SetRecreated(bool recreated) { m_IsRecreated = recreated; }
  std::shared_ptr<TunnelPool> GetTunnelPool() const;
  void SetTunnelPool(std::shared_ptr<TunnelPool> pool);
  virtual int GetNumHops() const { return int(m_Hops.size()); }
  uint8_t GetFarEndTransports() const { return m_FarEndTransports; }

  // Microseconds; -1 until a test measured it.
  int GetLatency() const { return m_Latency; }
  void SetLatency(int latency) { m_Latency = latency; }
  virtual bool LatencyIsKnown() const { return m_Latency >= 0; }
  virtual uint64_t GetMeanLatency() const { return m_Latency >= 0 ? uint64_t(m_Latency) : 0; }
  bool IsSlow() const;
  bool LatencyFitsRange(int lowerMs, int upperMs) const;

  std::vector<std::shared_ptr<const i2p::data::IdentityEx>> GetPeers() const;
  std::vector<std::shared_ptr<const i2p::data::IdentityEx>> GetReversedPeers() const;
  void VisitTunnelHops(const std::function<void(std::shared_ptr<const i2p::data::IdentityEx>)>& visitor) const;

  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override;
  // The layers of every hop removed, nearest hop first.
  void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, std::shared_ptr<I2NPMessage> out) override;

  virtual bool IsInbound() const = 0;
  virtual bool Recreate() = 0;

 private:
  std::shared_ptr<TunnelConfig> m_Config;
  std::vector<Hop> m_Hops;  // filled from the config on an accepted reply, last hop first
  mutable std::mutex m_PoolMutex;
  // The pool keeps its tunnels; a tunnel only refers to its pool, so that neither keeps the
  // other alive.
  std::weak_ptr<TunnelPool> m_Pool;
  std::atomic<TunnelState> m_State{eTunnelStatePending};
  uint8_t m_FarEndTransports = 255;
  std::atomic<bool> m_IsRecreated{false};
  std::atomic<int> m_Latency{-1};
};

class InboundTunnel : public Tunnel {
 public:
  explicit InboundTunnel(std::shared_ptr<TunnelConfig> config);
  // An inbound tunnel known only by its gateway: the gateway's ident hash and the tunnel id at
  // the gateway (where a message must be sent to enter it), and when it was built.
  InboundTunnel(const uint8_t* nextIdentHash, uint32_t nextTunnelID, uint32_t creationTime);

  void Cleanup() override { m_Endpoint.Cleanup(); }
  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& msg) override;
  bool IsInbound() const override { return true; }
  bool Recreate() override;
  virtual uint64_t GetNumReceivedBytes() const { return m_Endpoint.GetNumReceivedBytes(); }
  TunnelEndpoint& GetEndpoint() { return m_Endpoint; }

 private:
  TunnelEndpoint m_Endpoint{true};
};

class OutboundTunnel : public Tunnel {
 public:
  explicit OutboundTunnel(std::shared_ptr<TunnelConfig> config);
  // An outbound tunnel of the layers above's tests: no hops, sending overridden.
  OutboundTunnel();

  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& msg) override;
  bool IsInbound() const override { return false; }
  bool Recreate() override;

  // To that tunnel of that gateway (gwTunnel non-zero), to that router (gwTunnel 0), or
  // locally at the endpoint (no hash). The message's whole header goes into the tunnel, so a
  // deferred checksum is written first (EnsureChks, at the gateway).
  virtual void SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg);
  virtual void SendTunnelDataMsgsTo(const uint8_t* gwHash, uint32_t gwTunnel,
                                    const std::vector<std::shared_ptr<I2NPMessage>>& msgs);
  // The blocks through the tunnel in one batch, in order.
  virtual void SendTunnelDataMsgs(const std::vector<TunnelMessageBlock>& msgs);
  virtual uint64_t GetNumSentBytes() const { return m_Gateway.GetNumSentBytes(); }
  const i2p::data::IdentHash& GetEndpointIdentHash() const { return m_EndpointIdentHash; }

 protected:
  static TunnelMessageBlock MakeBlock(const uint8_t* gwHash, uint32_t gwTunnel);

 private:
  std::mutex m_SendMutex;
  TunnelGateway m_Gateway;
  i2p::data::IdentHash m_EndpointIdentHash;
};

class ZeroHopsInboundTunnel : public InboundTunnel {
 public:
  ZeroHopsInboundTunnel();
  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override;
  uint64_t GetNumReceivedBytes() const override { return m_NumReceivedBytes; }

 private:
  std::atomic<uint64_t> m_NumReceivedBytes{0};
};

class ZeroHopsOutboundTunnel : public OutboundTunnel {
 public:
  ZeroHopsOutboundTunnel();
  void SendTunnelDataMsgsTo(const uint8_t* gwHash, uint32_t gwTunnel,
                            const std::vector<std::shared_ptr<I2NPMessage>>& msgs) override;
  void SendTunnelDataMsgs(const std::vector<TunnelMessageBlock>& msgs) override;
  uint64_t GetNumSentBytes() const override { return m_NumSentBytes; }

 private:
  std::atomic<uint64_t> m_NumSentBytes{0};
};

// Where the tunnels reach the rest of the router: the network database, the transports
// manager, the profiles and the router context. Unset members get defaults that ask those
// components; tests replace them with fakes. Set before Start (or, in tests, while no other
// thread uses the tunnels).
struct TunnelsEnvironment {
  using RouterInfoPtr = std::shared_ptr<const i2p::data::RouterInfo>;
  using IdentHash = i2p::data::IdentHash;
  std::function<RouterInfoPtr()> ownRouterInfo;
  std::function<RouterInfoPtr(const IdentHash&)> findRouter;
  std::function<void(const IdentHash&)> requestRouter;  // a direct lookup without a callback
  std::function<RouterInfoPtr(RouterInfoPtr prev, bool reverse, bool endpoint, bool clientTunnel,
                              i2p::data::RouterHashClassifier* classifier)>
      randomRouter;
  std::function<RouterInfoPtr(RouterInfoPtr prev, bool reverse, bool endpoint,
                              i2p::data::RouterHashClassifier* classifier)>
      highBandwidthRandomRouter;
  std::function<bool(const IdentHash&)> isBadProfile;
  std::function<int()> numPeers;  // entries of the transports' peer table
  std::function<RouterInfoPtr(bool highBandwidth, i2p::data::RouterHashClassifier* classifier)> randomPeer;
  std::function<bool()> routesRestricted;
  std::function<RouterInfoPtr()> restrictedPeer;
  std::function<bool(const IdentHash&)> isConnected;
  std::function<bool(RouterInfoPtr)> tooManyPeersInSubnet;
  std::function<bool()> isProxyOrStan;     // the router's IPv4 status is Proxy or Stan
  std::function<int()> extraLatency;       // ms the transports add (behind a proxy)
  std::function<bool()> isOnline;          // the transports manager is online
  std::function<std::shared_ptr<i2p::garlic::GarlicDestination>()> routerDestination;  // the router context
  std::function<void(const uint8_t* key, uint64_t tag)> submitRouterECIESx25519Key;
};

// Builds waiting for their reply are dropped after this many seconds.
constexpr uint64_t TUNNEL_CREATION_TIMEOUT = 30;
// An own tunnel's life in seconds from its creation: it is removed at the end, stops taking
// new traffic 60 s before and asks for its replacement 90 s before.
constexpr uint64_t TUNNEL_LIFETIME = TUNNEL_EXPIRATION_TIMEOUT + 60;
constexpr uint64_t TUNNEL_EXPIRATION_THRESHOLD = 60;
constexpr uint64_t TUNNEL_RECREATION_THRESHOLD = 90;
// The manager's own bootstrap tunnels are built until this many are established.
constexpr int TUNNEL_MIN_OWN_TUNNELS = 3;

class Tunnels {
 public:
  // The router whose keys and limits answer the build requests of other routers: the router
  // context of the process, or one of a test's own.
  Tunnels();
  explicit Tunnels(i2p::RouterContext& context);
  ~Tunnels();

  void Start();
  void Stop();
  bool IsRunning() const { return m_IsRunning; }

  void SetEnvironment(TunnelsEnvironment env);
  const TunnelsEnvironment& GetEnvironment() const { return m_Env; }

  void PostTunnelData(std::shared_ptr<I2NPMessage> msg);
  void PostTunnelDataList(std::list<std::shared_ptr<I2NPMessage>>& msgs);
  size_t GetQueueSize() const;

  std::shared_ptr<TunnelBase> GetTunnel(uint32_t tunnelID) const;
  bool AddTunnel(std::shared_ptr<TunnelBase> tunnel);
  void RemoveTunnel(uint32_t tunnelID);

  // A pooled message for one tunnel data message (1078 bytes, aligned to 12) or for a
  // gateway's or endpoint's work (2106 bytes, aligned to 6, with room for a TunnelGateway
  // header in front).
  std::shared_ptr<I2NPMessage> NewI2NPTunnelMessage(bool endpoint);

  void SetMaxNumTransitTunnels(uint32_t maxNumTransitTunnels);
  uint32_t GetMaxNumTransitTunnels() const { return m_MaxNumTransitTunnels; }
  // The transit side: the tunnels this router carries for others and their build requests.
  uint64_t CountTransitTunnels() const { return m_TransitTunnels.GetNumTransitTunnels(); }
  size_t GetTBMQueueSize() const { return m_TransitTunnels.GetTBMQueueSize(); }
  int GetTransitTunnelsExpirationTimeout() const { return m_TransitTunnels.GetTransitTunnelsExpirationTimeout(); }
  TransitTunnels& GetTransitTunnels() { return m_TransitTunnels; }
  const TransitTunnels& GetTransitTunnels() const { return m_TransitTunnels; }
  size_t CountInboundTunnels() const { return m_NumInboundTunnels; }
  size_t CountOutboundTunnels() const { return m_NumOutboundTunnels; }
  std::vector<std::shared_ptr<InboundTunnel>> GetInboundTunnels() const;
  std::vector<std::shared_ptr<OutboundTunnel>> GetOutboundTunnels() const;
  // Accepted own tunnels into the lists (inbound ones into the table as well) and to their
  // pool; an inbound tunnel without a pool gets an outbound one back through the same routers.
  void AddInboundTunnel(std::shared_ptr<InboundTunnel> tunnel);
  void AddOutboundTunnel(std::shared_ptr<OutboundTunnel> tunnel);
  // Every own tunnel and pending build forgotten (a router that starts over, tests).
  void RemoveOwnTunnels();

  // Own tunnels, built at once (on the "Tunnels" thread); without a config a zero-hop one.
  std::shared_ptr<InboundTunnel> CreateInboundTunnel(std::shared_ptr<TunnelConfig> config,
                                                     std::shared_ptr<TunnelPool> pool,
                                                     std::shared_ptr<OutboundTunnel> outboundTunnel);
  std::shared_ptr<OutboundTunnel> CreateOutboundTunnel(std::shared_ptr<TunnelConfig> config,
                                                       std::shared_ptr<TunnelPool> pool);
  std::shared_ptr<InboundTunnel> CreateZeroHopsInboundTunnel(std::shared_ptr<TunnelPool> pool);
  std::shared_ptr<OutboundTunnel> CreateZeroHopsOutboundTunnel(std::shared_ptr<TunnelPool> pool);
  // A random established own tunnel, or null.
  std::shared_ptr<InboundTunnel> GetNextInboundTunnel();
  std::shared_ptr<OutboundTunnel> GetNextOutboundTunnel();
  // The pending build of that reply id while it waits (its state becomes "reply received").
  std::shared_ptr<InboundTunnel> GetPendingInboundTunnel(uint32_t replyMsgID);
  std::shared_ptr<OutboundTunnel> GetPendingOutboundTunnel(uint32_t replyMsgID);
  size_t CountPendingInboundTunnels() const { return m_PendingInboundTunnels.size(); }
  size_t CountPendingOutboundTunnels() const { return m_PendingOutboundTunnels.size(); }

  // Tunnel pools.
  std::shared_ptr<TunnelPool> CreateTunnelPool(int numInboundHops, int numOutboundHops, int numInboundTunnels,
                                               int numOutboundTunnels, int inboundVariance, int outboundVariance,
                                               bool isHighBandwidth);
  void DeleteTunnelPool(std::shared_ptr<TunnelPool> pool);
  void StopTunnelPool(std::shared_ptr<TunnelPool> pool);
  size_t CountTunnelPools() const;
  // The router's own exploratory pool; null until it is created.
  std::shared_ptr<TunnelPool> GetExploratoryPool() const;
  void SetExploratoryPool(std::shared_ptr<TunnelPool> pool);

  // Build statistics: a running fraction (0..1) of successful builds, read from many threads,
  // and the totals since the start.
  double GetTunnelCreationSuccessRate() const { return m_TunnelCreationSuccessRate; }
  double GetBuildSuccessRate() const { return m_TunnelCreationSuccessRate; }
  double GetPreciseTunnelCreationSuccessRate() const { return m_TunnelCreationSuccessRate; }
  int GetTotalBuildSuccessRate() const;
  int GetTotalSuccessfulBuilds() const { return m_NumSuccesiveTunnelCreations; }
  int GetTotalFailedBuilds() const { return m_NumFailedTunnelCreations; }
  int GetTotalBuildAttempts() const { return m_TotalNumTunnelCreations; }

  // One batch of the "Tunnels" thread: the messages in order, at time ts (ms). Takes more of
  // the queue into the batch while fewer than 100 were handled.
  void HandleTunnelMessages(std::list<std::shared_ptr<I2NPMessage>>& msgs, uint64_t ts);
  void HandleTunnelGatewayMsg(std::shared_ptr<TunnelBase> tunnel, std::shared_ptr<I2NPMessage> msg);
  // Build messages (types 25 and 23): the reply to an own inbound build, else a request of
  // another router; build replies (types 26 and 24) to own outbound builds.
  void HandleShortTunnelBuildMsg(std::shared_ptr<I2NPMessage> msg);
  void HandleVariableTunnelBuildMsg(std::shared_ptr<I2NPMessage> msg);
  void HandleTunnelBuildReplyMsg(std::shared_ptr<I2NPMessage> msg);
  // Where build messages go that are no reply to an own build: `requests` gets other routers'
  // build requests (null: they go to the transit side's queue), `replies` the build replies that
  // match no pending build (null: they are dropped with a warning).
  using BuildMessageHandler = std::function<void(std::shared_ptr<I2NPMessage>)>;
  void SetBuildMessageHandlers(BuildMessageHandler requests, BuildMessageHandler replies);

  // The periodic passes of the "Tunnels" thread (now: seconds), and the whole periodic step as
  // the loop runs it after each batch (management only while the transports are online).
  void ManageTunnels(uint64_t now);
  void ManageTunnelPools(uint64_t now);
  void PeriodicStep(uint64_t now);

  std::mt19937& GetRng() { return m_Rng; }

 private:
  void Run();
  bool TakeQueue(std::list<std::shared_ptr<I2NPMessage>>& msgs);
  void HandleTunnelBuildMsg(std::shared_ptr<I2NPMessage> msg, bool isShort);
  template <class TTunnel>
  std::shared_ptr<TTunnel> CreateTunnel(std::shared_ptr<TunnelConfig> config, std::shared_ptr<TunnelPool> pool,
                                        std::shared_ptr<OutboundTunnel> outboundTunnel,
                                        std::map<uint32_t, std::shared_ptr<TTunnel>>& pending);
  template <class TTunnel>
  std::shared_ptr<TTunnel> GetPendingTunnel(uint32_t replyMsgID, std::map<uint32_t, std::shared_ptr<TTunnel>>& pending);
  template <class TTunnel>
  void ManagePendingTunnels(std::map<uint32_t, std::shared_ptr<TTunnel>>& pending, uint64_t now);
  template <class TTunnel>
  std::shared_ptr<TTunnel> GetNextTunnel(const std::list<std::shared_ptr<TTunnel>>& tunnels);
  void ManageInboundTunnels(uint64_t now, std::vector<std::shared_ptr<Tunnel>>& toRecreate);
  void ManageOutboundTunnels(uint64_t now, std::vector<std::shared_ptr<Tunnel>>& toRecreate);
  template <class TTunnel>
  int SweepOwnTunnels(std::list<std::shared_ptr<TTunnel>>& tunnels, std::atomic<size_t>& num, bool inbound,
                      uint64_t now, std::vector<std::shared_ptr<Tunnel>>& toRecreate);
  void CreateExploratoryPool();
  std::shared_ptr<const i2p::data::RouterInfo> PickOneHopRouter();
  // One build outcome into the statistics (1 success, 0 failure).
  void CountBuildOutcome(bool success);

  std::atomic<bool> m_IsRunning{false};
  std::unique_ptr<std::thread> m_Thread;
  TunnelsEnvironment m_Env;

  mutable std::mutex m_QueueMutex;
  std::condition_variable m_QueueCond;
  std::list<std::shared_ptr<I2NPMessage>> m_Queue;

  // the "Tunnels" thread only
  std::map<uint32_t, std::shared_ptr<InboundTunnel>> m_PendingInboundTunnels;
  std::map<uint32_t, std::shared_ptr<OutboundTunnel>> m_PendingOutboundTunnels;

  mutable std::mutex m_TunnelsMutex;
  std::unordered_map<uint32_t, std::shared_ptr<TunnelBase>> m_Tunnels;  // what we receive on
  std::list<std::shared_ptr<InboundTunnel>> m_InboundTunnels;
  std::list<std::shared_ptr<OutboundTunnel>> m_OutboundTunnels;
  std::atomic<size_t> m_NumInboundTunnels{0}, m_NumOutboundTunnels{0};

  // a copy of one of the two handlers below, taken under their lock
  BuildMessageHandler GetBuildMessageHandler(const BuildMessageHandler& which);
  std::mutex m_HandlersMutex;
  BuildMessageHandler m_BuildRequestHandler, m_BuildReplyHandler;

  std::atomic<uint32_t> m_MaxNumTransitTunnels{DEFAULT_MAX_NUM_TRANSIT_TUNNELS};
  std::atomic<int> m_NumSuccesiveTunnelCreations{0}, m_NumFailedTunnelCreations{0}, m_TotalNumTunnelCreations{0};
  std::atomic<double> m_TunnelCreationSuccessRate{0.1};  // start value before any build
  mutable std::mutex m_PoolsMutex;
  std::list<std::shared_ptr<TunnelPool>> m_Pools;
  // its own mutex: pools ask whether they are the exploratory one while the pools list is held
  mutable std::mutex m_ExploratoryPoolMutex;
  std::shared_ptr<TunnelPool> m_ExploratoryPool;
  std::mt19937 m_Rng;
  uint64_t m_LastManageTime = 0, m_LastPoolsManageTime = 0, m_LastMemoryPoolManageTime = 0;
  // last: it goes first, while the table it removes its tunnels from is still there
  TransitTunnels m_TransitTunnels;
};

extern Tunnels tunnels;

}  // namespace tunnel
}  // namespace i2p

#endif
