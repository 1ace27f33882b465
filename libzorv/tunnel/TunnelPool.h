#ifndef ZORV_TUNNEL_POOL_H
#define ZORV_TUNNEL_POOL_H

// The inbound and outbound tunnels of one owner: a local destination, or the router itself
// (the exploratory pool). The pool keeps its tunnel sets filled (creation, replacement of
// tunnels near their end), tests every pair of tunnels, chooses the hops of the tunnels it
// builds and hands out tunnels to send through or to be answered through.
//
// Threads: management, creation and tests run on the "Tunnels" thread; selection runs on any
// thread; test answers arrive on the owner's thread. The inbound set, the outbound set, the
// tests and the custom selector have one mutex each, and no operation holds two of them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "i2np/I2NPDispatch.h"
#include "netdb/RouterHashClassifier.h"  // upward: the pools classify the routers they pick as hops
#include "tunnel/Tunnel.h"

namespace i2p {
namespace data {
class RouterInfo;
}
namespace garlic {
class GarlicDestination;
}
namespace tunnel {

// Limits of a pool's configuration.
constexpr int TUNNEL_POOL_MAX_NUM_HOPS = 8;
constexpr int TUNNEL_POOL_MAX_NUM_TUNNELS = 16;
// A hop-length variance never takes a tunnel beyond this many hops.
constexpr int TUNNEL_POOL_MAX_VARIANCE_HOPS = 4;
// The pool manages itself every 10 to 14 s; a due time further ahead than this counts as due.
constexpr uint64_t TUNNEL_POOL_MANAGE_INTERVAL = 10;
constexpr uint64_t TUNNEL_POOL_MANAGE_MAX_AHEAD = 20;
// At most this many new tunnels of one direction per management pass.
constexpr int TUNNEL_POOL_MAX_NEW_TUNNELS_PER_PASS = 3;
// A pool's own tunnels reply to a new build only while the pool is young: its newest tunnel
// of the other direction must be younger than this (s).
constexpr uint64_t TUNNEL_POOL_REPLY_TUNNEL_MAX_AGE = 120;
// Standard first-hop selection: with more peers than this, every path starts at a connected
// peer; an inbound path from the second number on.
constexpr int TUNNEL_POOL_MANY_PEERS = 100;
constexpr int TUNNEL_POOL_MANY_PEERS_INBOUND = 25;
// Tries of the next-hop function before it settles for a bad hop.
constexpr int TUNNEL_POOL_MAX_NEXT_HOP_TRIES = 3;
// Test message: id (4) and the send time (8), big-endian.
constexpr size_t TUNNEL_TEST_PAYLOAD_SIZE = 12;

// The hops of a tunnel to build, in the order they were chosen.
struct Path {
  std::vector<std::shared_ptr<const i2p::data::IdentityEx>> peers;
  uint8_t farEndTransports = 255;  // any, until the selection sets it

  void Add(std::shared_ptr<const i2p::data::RouterInfo> r);
  void Reverse();
};

// A selection of hops the owner installs in place of the pool's own.
class ITunnelPeerSelector {
 public:
  virtual ~ITunnelPeerSelector() = default;
  virtual bool SelectPeers(Path& path, int hops, bool isInbound) = 0;
};

using SelectHopFunc = std::function<std::shared_ptr<const i2p::data::RouterInfo>(
    std::shared_ptr<const i2p::data::RouterInfo> prev, bool isInbound, bool isEndpoint)>;

class TunnelPool : public std::enable_shared_from_this<TunnelPool>, public I2NPTunnelPoolHandlers {
 public:
  TunnelPool(int numInboundHops, int numOutboundHops, int numInboundTunnels, int numOutboundTunnels,
             int inboundVariance, int outboundVariance, bool isHighBandwidth);
  // A pool of no tunnels (tests of the layers above replace its selection).
  TunnelPool() : TunnelPool(0, 0, 0, 0, 0, 0, false) {}
  ~TunnelPool() override;
  TunnelPool(const TunnelPool&) = delete;
  TunnelPool& operator=(const TunnelPool&) = delete;

  // Settings.
  virtual std::shared_ptr<i2p::garlic::GarlicDestination> GetLocalDestination() const;
  void SetLocalDestination(std::shared_ptr<i2p::garlic::GarlicDestination> destination);
  void SetExplicitPeers(std::vector<i2p::data::IdentHash> peers);
  const std::vector<i2p::data::IdentHash>& GetExplicitPeers() const { return m_ExplicitPeers; }
  void SetTrustedRouters(std::vector<i2p::data::IdentHash> routers);
  void SetInboundRandomKey(const i2p::data::RouterHashClassifier::Key& key);
  void SetOutboundRandomKey(const i2p::data::RouterHashClassifier::Key& key);
  bool Reconfigure(int numInboundHops, int numOutboundHops, int numInboundTunnels, int numOutboundTunnels);
  void SetLatencyRequirements(int minLatency, int maxLatency);  // ms, 0: none
  int GetMinLatency() const { return m_MinLatency; }
  int GetMaxLatency() const { return m_MaxLatency; }
  void SetActive(bool isActive) { m_IsActive = isActive; }
  bool IsActive() const { return m_IsActive; }
  int GetNumInboundHops() const { return m_NumInboundHops; }
  int GetNumOutboundHops() const { return m_NumOutboundHops; }
  int GetNumInboundTunnels() const { return m_NumInboundTunnels; }
  int GetNumOutboundTunnels() const { return m_NumOutboundTunnels; }
  int GetInboundVariance() const { return m_InboundVariance; }
  int GetOutboundVariance() const { return m_OutboundVariance; }
  bool IsHighBandwidth() const { return m_IsHighBandwidth; }
  void SetCustomPeerSelector(ITunnelPeerSelector* selector);
  void UnsetCustomPeerSelector();
  bool HasCustomPeerSelector() const;
  bool IsExploratory() const override;

  // Tunnel sets, changed by the tunnels manager.
  void OnTunnelCreated(std::shared_ptr<InboundTunnel> tunnel);
  void OnTunnelCreated(std::shared_ptr<OutboundTunnel> tunnel);
  void OnTunnelExpired(std::shared_ptr<InboundTunnel> tunnel);
  void OnTunnelExpired(std::shared_ptr<OutboundTunnel> tunnel);
  void DetachTunnels();
  size_t CountInboundTunnels() const;
  size_t CountOutboundTunnels() const;
  size_t CountTests() const;
  // Every tunnel of the set, whatever its state, newest first (the set's order); each copied
  // under that direction's lock.
  std::vector<std::shared_ptr<InboundTunnel>> CopyInboundTunnels() const;
  std::vector<std::shared_ptr<OutboundTunnel>> CopyOutboundTunnels() const;

  // Selection, from any thread. An established tunnel other than excluded whose far end
  // supports a transport of the mask (255: any), not slow and within the latency range, from a
  // random place of the set; failing that any other established one, then excluded itself.
  virtual std::shared_ptr<OutboundTunnel> GetNextOutboundTunnel(std::shared_ptr<OutboundTunnel> excluded = nullptr,
                                                                uint8_t compatible = 255) const;
  virtual std::shared_ptr<InboundTunnel> GetNextInboundTunnel(std::shared_ptr<InboundTunnel> excluded = nullptr,
                                                              uint8_t compatible = 255) const;
  // Up to num established inbound tunnels for a lease set; one slow tunnel only to make up a
  // short list.
  std::vector<std::shared_ptr<InboundTunnel>> GetInboundTunnels(int num) const;
  // The old tunnel while it is established, else one with the same endpoint (changed false),
  // else any (changed true).
  std::pair<std::shared_ptr<OutboundTunnel>, bool> GetNewOutboundTunnel(std::shared_ptr<OutboundTunnel> old) const;
  std::shared_ptr<InboundTunnel> GetLowestLatencyInboundTunnel(std::shared_ptr<InboundTunnel> excluded) const;
  std::shared_ptr<OutboundTunnel> GetLowestLatencyOutboundTunnel(std::shared_ptr<OutboundTunnel> excluded) const;

  // Messages that came through one of the pool's inbound tunnels.
  void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) override;
  void ProcessDeliveryStatus(std::shared_ptr<I2NPMessage> msg) override;
  void ProcessTunnelTestMsg(std::shared_ptr<I2NPMessage> msg) override;
  // A tunnel test came back (message id, send time in microseconds): true when the pool
  // knew the test and took it.
  virtual bool ProcessTunnelTest(uint32_t msgID, uint64_t timestamp);

  // Periodic management (on the "Tunnels" thread, now in seconds) and its parts.
  void ManageTunnels(uint64_t now);
  void CreateMissingTunnels(uint64_t now);
  void TestTunnels(uint64_t now);
  uint64_t GetNextManageTime() const { return m_NextManageTime; }
  void SetNextManageTime(uint64_t t) { m_NextManageTime = t; }
  // A replacement with the same hops for a tunnel that will expire soon.
  virtual void RecreateInboundTunnel(std::shared_ptr<InboundTunnel> tunnel);
  virtual void RecreateOutboundTunnel(std::shared_ptr<OutboundTunnel> tunnel);
  void CreateInboundTunnel(uint64_t now);
  void CreateOutboundTunnel(uint64_t now);

  // Hop selection.
  bool SelectPeers(Path& path, bool isInbound);
  bool SelectExplicitPeers(Path& path, bool isInbound);
  bool StandardSelectPeers(Path& path, int numHops, bool isInbound, const SelectHopFunc& nextHop);
  std::shared_ptr<const i2p::data::RouterInfo> PickNextHop(std::shared_ptr<const i2p::data::RouterInfo> prev,
                                                           bool isInbound, bool isEndpoint);
  std::shared_ptr<const i2p::data::RouterInfo> PickTrustedRouter(bool isInbound);

 private:
  using InboundSet = std::set<std::shared_ptr<InboundTunnel>, bool (*)(const std::shared_ptr<InboundTunnel>&,
                                                                        const std::shared_ptr<InboundTunnel>&)>;
  using OutboundSet = std::set<std::shared_ptr<OutboundTunnel>, bool (*)(const std::shared_ptr<OutboundTunnel>&,
                                                                          const std::shared_ptr<OutboundTunnel>&)>;
  template <class TSet, class TTunnel>
  std::shared_ptr<TTunnel> PickTunnel(const TSet& tunnels, const std::shared_ptr<TTunnel>& excluded,
                                      uint8_t compatible) const;
  template <class TSet, class TTunnel>
  std::shared_ptr<TTunnel> GetLowestLatencyTunnel(const TSet& tunnels, const std::shared_ptr<TTunnel>& excluded) const;
  bool CheckRecreatePeers(const std::vector<std::shared_ptr<const i2p::data::IdentityEx>>& peers) const;
  bool ValidatePeer(std::shared_ptr<const i2p::data::RouterInfo> r, int numHops, bool isInbound) const;
  void OnTestMessageDropped(uint32_t msgID, std::shared_ptr<OutboundTunnel> outbound);
  uint32_t NextRandom() const;

  mutable std::mutex m_DestinationMutex;
  std::shared_ptr<i2p::garlic::GarlicDestination> m_LocalDestination;
  std::atomic<int> m_NumInboundHops, m_NumOutboundHops, m_NumInboundTunnels, m_NumOutboundTunnels;
  int m_InboundVariance, m_OutboundVariance;
  std::vector<i2p::data::IdentHash> m_ExplicitPeers, m_TrustedRouters;
  mutable std::mutex m_InboundTunnelsMutex;
  InboundSet m_InboundTunnels;
  mutable std::mutex m_OutboundTunnelsMutex;
  OutboundSet m_OutboundTunnels;
  mutable std::mutex m_TestsMutex;
  std::map<uint32_t, std::pair<std::shared_ptr<OutboundTunnel>, std::shared_ptr<InboundTunnel>>> m_Tests;
  std::atomic<bool> m_IsActive{true};
  const bool m_IsHighBandwidth;
  uint64_t m_NextManageTime;  // seconds
  mutable std::mutex m_CustomPeerSelectorMutex;
  ITunnelPeerSelector* m_CustomPeerSelector = nullptr;
  mutable std::mutex m_RngMutex;  // picks on different threads draw one at a time
  mutable std::mt19937 m_Rng;
  i2p::data::RouterHashClassifier m_InboundClassifier, m_OutboundClassifier;
  std::atomic<int> m_MinLatency{0}, m_MaxLatency{0};
};

}  // namespace tunnel
}  // namespace i2p

#endif
