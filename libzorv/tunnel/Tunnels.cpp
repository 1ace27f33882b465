// The tunnels manager's creation of own tunnels, the matching of build replies with the
// builds that wait for them, the tunnel pools it keeps, and its periodic management: pending
// builds time out, old tunnels expire and ask for replacements, the build statistics, and the
// router's bootstrap with zero-hop and one-hop tunnels and its exploratory pool.

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "data/RouterInfo.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDb.h"      // upward: hops and bootstrap routers come from the network database
#include "netdb/Profiling.h"  // upward: build outcomes go to the hops' profiles
#include "router/RouterContext.h"  // upward: the router's own record, status and garlic endpoint
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/BigEndian.h"
#include "util/Config.h"
#include "util/Log.h"

namespace i2p {
namespace tunnel {

namespace {

uint32_t RandomUInt32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof(v));
  return v;
}

bool IsProxyOrStanStatus(i2p::RouterStatus s) { return s == i2p::eRouterStatusProxy || s == i2p::eRouterStatusStan; }

}  // namespace

// Fills each callback the caller left empty with one backed by the router's global objects, so a
// caller can replace a single lookup and keep the defaults for the rest. The result replaces m_Env
// as a whole at the end: a callback set by an earlier call does not carry over and falls back to
// its default unless it is passed again.
void Tunnels::SetEnvironment(TunnelsEnvironment env) {
  using RouterInfoPtr = TunnelsEnvironment::RouterInfoPtr;
  using IdentHash = i2p::data::IdentHash;
  if (!env.ownRouterInfo) env.ownRouterInfo = []() -> RouterInfoPtr { return i2p::context.GetSharedRouterInfo(); };
  if (!env.findRouter)
    env.findRouter = [](const IdentHash& h) -> RouterInfoPtr { return i2p::data::netdb.FindRouter(h); };
  if (!env.requestRouter) env.requestRouter = [](const IdentHash& h) { i2p::data::netdb.RequestDestination(h); };
  if (!env.randomRouter)
    env.randomRouter = [](RouterInfoPtr prev, bool reverse, bool endpoint, bool clientTunnel,
                          i2p::data::RouterHashClassifier* classifier) {
      return i2p::data::netdb.GetRandomRouter(std::move(prev), reverse, endpoint, clientTunnel, classifier);
    };
  if (!env.highBandwidthRandomRouter)
    env.highBandwidthRandomRouter = [](RouterInfoPtr prev, bool reverse, bool endpoint,
                                       i2p::data::RouterHashClassifier* classifier) {
      return i2p::data::netdb.GetHighBandwidthRandomRouter(std::move(prev), reverse, endpoint, classifier);
    };
  if (!env.isBadProfile)
    env.isBadProfile = [](const IdentHash& h) {
      auto profile = i2p::data::FindOrCreateRouterProfile(h);
      return profile && profile->IsBad();
    };
  if (!env.numPeers) env.numPeers = [] { return i2p::transport::transports.GetNumPeers(); };
  if (!env.randomPeer)
    env.randomPeer = [](bool highBandwidth, i2p::data::RouterHashClassifier* classifier) {
      return i2p::transport::transports.GetRandomPeer(highBandwidth, classifier);
    };
  if (!env.routesRestricted) env.routesRestricted = [] { return i2p::transport::transports.RoutesRestricted(); };
  if (!env.restrictedPeer) env.restrictedPeer = [] { return i2p::transport::transports.GetRestrictedPeer(); };
  if (!env.isConnected) env.isConnected = [](const IdentHash& h) { return i2p::transport::transports.IsConnected(h); };
  if (!env.tooManyPeersInSubnet)
    env.tooManyPeersInSubnet = [](RouterInfoPtr r) {
      return i2p::transport::transports.HasTooManyPeersInSubnet(std::move(r));
    };
  if (!env.isProxyOrStan) env.isProxyOrStan = [] { return IsProxyOrStanStatus(i2p::context.GetStatus()); };
  // Only the proxy status adds latency here, while isProxyOrStan above is true for both statuses,
  // so the two callbacks give different answers for Stan.
  if (!env.extraLatency) env.extraLatency = [] { return i2p::context.GetStatus() == i2p::eRouterStatusProxy ? 1000 : 0; };
  if (!env.isOnline) env.isOnline = [] { return i2p::transport::transports.IsOnline(); };
  if (!env.routerDestination) env.routerDestination = [] { return i2p::context.GetSharedDestination(); };
  if (!env.submitRouterECIESx25519Key)
    env.submitRouterECIESx25519Key = [](const uint8_t* key, uint64_t tag) { i2p::context.SubmitECIESx25519Key(key, tag); };
  m_Env = std::move(env);
}

// ---------------------------------------------------------------------------------------
// Creation

template <class TTunnel>
std::shared_ptr<TTunnel> Tunnels::CreateTunnel(std::shared_ptr<TunnelConfig> config, std::shared_ptr<TunnelPool> pool,
                                               std::shared_ptr<OutboundTunnel> outboundTunnel,
                                               std::map<uint32_t, std::shared_ptr<TTunnel>>& pending) {
  auto tunnel = std::make_shared<TTunnel>(std::move(config));
  tunnel->SetTunnelPool(std::move(pool));
  // The id is the link between a build and its reply: GetPendingTunnel later looks up the id of
  // the arriving message in this same map.
  const uint32_t replyMsgID = RandomUInt32();
  pending[replyMsgID] = tunnel;  // an entry under the same id is replaced
  // Build comes after the map entry, so that even a very quick reply finds its tunnel registered.
  tunnel->Build(replyMsgID, std::move(outboundTunnel));
  // The tunnel is handed back while its build is still open. It joins the list of its direction
  // only when a good reply reaches FinishOwnBuild, so callers must check its state before using
  // it.
  return tunnel;
}

// A null config asks for a zero-hop tunnel, which is established on return. With a config the
// result is a pending build that may still be declined or time out.
std::shared_ptr<InboundTunnel> Tunnels::CreateInboundTunnel(std::shared_ptr<TunnelConfig> config,
                                                            std::shared_ptr<TunnelPool> pool,
                                                            std::shared_ptr<OutboundTunnel> outboundTunnel) {
  if (!config) return CreateZeroHopsInboundTunnel(std::move(pool));
  return CreateTunnel<InboundTunnel>(std::move(config), std::move(pool), std::move(outboundTunnel),
                                     m_PendingInboundTunnels);
}

std::shared_ptr<OutboundTunnel> Tunnels::CreateOutboundTunnel(std::shared_ptr<TunnelConfig> config,
                                                              std::shared_ptr<TunnelPool> pool) {
  if (!config) return CreateZeroHopsOutboundTunnel(std::move(pool));
  return CreateTunnel<OutboundTunnel>(std::move(config), std::move(pool), nullptr, m_PendingOutboundTunnels);
}

// With no other router to ask, a zero-hop tunnel skips the pending map and starts out established.
// It also bypasses AddInboundTunnel, so this path neither calls the pool's OnTunnelCreated nor
// starts the paired outbound build, and the tunnel does not count in the build statistics.
std::shared_ptr<InboundTunnel> Tunnels::CreateZeroHopsInboundTunnel(std::shared_ptr<TunnelPool> pool) {
  auto tunnel = std::make_shared<ZeroHopsInboundTunnel>();
  tunnel->SetTunnelPool(std::move(pool));
  tunnel->SetState(eTunnelStateEstablished);
  {
    std::lock_guard<std::mutex> l(m_TunnelsMutex);
    m_InboundTunnels.push_back(tunnel);
    // The atomic count is refreshed under the same lock as the list, so the two agree whenever the
    // lock is free.
    m_NumInboundTunnels = m_InboundTunnels.size();
  }
  AddTunnel(tunnel);
  return tunnel;
}

std::shared_ptr<OutboundTunnel> Tunnels::CreateZeroHopsOutboundTunnel(std::shared_ptr<TunnelPool> pool) {
  auto tunnel = std::make_shared<ZeroHopsOutboundTunnel>();
  tunnel->SetTunnelPool(std::move(pool));
  tunnel->SetState(eTunnelStateEstablished);
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  m_OutboundTunnels.push_back(tunnel);
  m_NumOutboundTunnels = m_OutboundTunnels.size();
  return tunnel;
}

// Claims the pending build for a reply. Moving the state on from pending means a second message
// with the same id no longer matches, and ManagePendingTunnels stops applying the timeout while
// the reply is handled. The entry itself stays in the map until that method removes it.
template <class TTunnel>
std::shared_ptr<TTunnel> Tunnels::GetPendingTunnel(uint32_t replyMsgID,
                                                   std::map<uint32_t, std::shared_ptr<TTunnel>>& pending) {
  auto it = pending.find(replyMsgID);
  if (it == pending.end() || it->second->GetState() != eTunnelStatePending) return nullptr;
  it->second->SetState(eTunnelStateBuildReplyReceived);
  return it->second;
}

std::shared_ptr<InboundTunnel> Tunnels::GetPendingInboundTunnel(uint32_t replyMsgID) {
  return GetPendingTunnel(replyMsgID, m_PendingInboundTunnels);
}

std::shared_ptr<OutboundTunnel> Tunnels::GetPendingOutboundTunnel(uint32_t replyMsgID) {
  return GetPendingTunnel(replyMsgID, m_PendingOutboundTunnels);
}

// Picks an established tunnel by a circular scan from a random position, which spreads use over
// the list. With 5 tunnels and start 3 the order is 3, 4, 0, 1, 2. The result is null when the
// list is empty or holds no established tunnel.
template <class TTunnel>
std::shared_ptr<TTunnel> Tunnels::GetNextTunnel(const std::list<std::shared_ptr<TTunnel>>& list) {
  // This check must come first, since the modulo below would divide by zero on an empty list.
  if (list.empty()) return nullptr;
  const size_t start = m_Rng() % list.size();
  auto it = list.begin();
  std::advance(it, start);
  for (auto i = it; i != list.end(); ++i)
    if ((*i)->IsEstablished()) return *i;
  for (auto i = list.begin(); i != it; ++i)
    if ((*i)->IsEstablished()) return *i;
  return nullptr;
}

std::shared_ptr<InboundTunnel> Tunnels::GetNextInboundTunnel() { return GetNextTunnel(m_InboundTunnels); }

std::shared_ptr<OutboundTunnel> Tunnels::GetNextOutboundTunnel() { return GetNextTunnel(m_OutboundTunnels); }

// ---------------------------------------------------------------------------------------
// Build replies

void Tunnels::HandleShortTunnelBuildMsg(std::shared_ptr<I2NPMessage> msg) { HandleTunnelBuildMsg(std::move(msg), true); }

void Tunnels::HandleVariableTunnelBuildMsg(std::shared_ptr<I2NPMessage> msg) {
  HandleTunnelBuildMsg(std::move(msg), false);
}

namespace {

// The reply to one of our own builds: the tunnel is established and added, or declined.
template <typename Add>
void FinishOwnBuild(Tunnel& tunnel, I2NPMessage& msg, const char* direction, Add add) {
  // Neither branch touches the pending map. The new state is the signal for the next
  // ManagePendingTunnels pass, which erases the entry and counts the success or failure.
  if (tunnel.HandleTunnelBuildResponse(msg.GetPayload(), msg.GetPayloadLength())) {
    LogPrint(eLogInfo, "Tunnel: ", direction, " tunnel ", tunnel.GetTunnelID(), " has been created");
    // The state is set before add(), because add() may hand the tunnel to its pool, which should
    // see it as established.
    tunnel.SetState(eTunnelStateEstablished);
    add();
  } else {
    LogPrint(eLogInfo, "Tunnel: ", direction, " tunnel ", tunnel.GetTunnelID(), " has been declined");
    tunnel.SetState(eTunnelStateBuildFailed);
  }
}

}  // namespace

// Returns a copy of the handler taken under the lock. Callers pass the member by reference, so it
// is read only here, and they invoke the copy with the lock released; replacing the member
// meanwhile does not affect a call in progress.
Tunnels::BuildMessageHandler Tunnels::GetBuildMessageHandler(const BuildMessageHandler& which) {
  std::lock_guard<std::mutex> l(m_HandlersMutex);
  return which;
}

// A build message has two meanings. If its id matches a pending inbound build, it is our own
// request that has travelled the hops and come back with their answers. Otherwise it is treated as
// a request from another router and goes to the installed handler or, without one, to the transit
// tunnels.
void Tunnels::HandleTunnelBuildMsg(std::shared_ptr<I2NPMessage> msg, bool isShort) {
  if (!msg) return;
  auto tunnel = GetPendingInboundTunnel(msg->GetMsgID());
  if (tunnel) {
    // every own build is short: its records are 218 bytes whichever type carries them back
    LogPrint(eLogDebug, "Tunnel: ", isShort ? "ShortTunnelBuild" : "VariableTunnelBuild", " reply for tunnel ",
             tunnel->GetTunnelID());
    FinishOwnBuild(*tunnel, *msg, "Inbound", [&] { AddInboundTunnel(tunnel); });
    return;
  }
  if (auto handler = GetBuildMessageHandler(m_BuildRequestHandler))
    handler(std::move(msg));
  else
    m_TransitTunnels.PostTransitTunnelBuildMsg(std::move(msg));  // another router's request
}

// Replies to outbound builds arrive as this separate message type and are matched only against the
// outbound map. An id that matches nothing, for example because the build has already timed out
// and been erased, goes to the installed handler or is logged and dropped.
void Tunnels::HandleTunnelBuildReplyMsg(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  const uint32_t replyMsgID = msg->GetMsgID();
  auto tunnel = GetPendingOutboundTunnel(replyMsgID);
  if (tunnel) {
    LogPrint(eLogDebug, "Tunnel: TunnelBuildReply for tunnel ", tunnel->GetTunnelID());
    FinishOwnBuild(*tunnel, *msg, "Outbound", [&] { AddOutboundTunnel(tunnel); });
    return;
  }
  if (auto handler = GetBuildMessageHandler(m_BuildReplyHandler))
    handler(std::move(msg));
  else
    LogPrint(eLogWarning, "Tunnel: Pending tunnel for message ", replyMsgID, " not found");
}

void Tunnels::AddInboundTunnel(std::shared_ptr<InboundTunnel> tunnel) {
  if (!tunnel) return;
  // The table is tried first, so a tunnel whose id is already taken never reaches the list, the
  // counter or the pool.
  if (!AddTunnel(tunnel)) {
    LogPrint(eLogError, "Tunnel: Tunnel with id ", tunnel->GetTunnelID(), " already exists");
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_TunnelsMutex);
    m_InboundTunnels.push_back(tunnel);
    m_NumInboundTunnels = m_InboundTunnels.size();
  }
  auto pool = tunnel->GetTunnelPool();
  if (pool) {
    // The pool may have been stopped while the build was under way. The tunnel is then kept
    // without a pool, and SweepOwnTunnels will let it expire without a replacement.
    if (pool->IsActive())
      pool->OnTunnelCreated(tunnel);
    else
      tunnel->SetTunnelPool(nullptr);
    return;
  }
  // one of the manager's own: an outbound tunnel back through the same routers
  auto config = std::make_shared<TunnelConfig>(tunnel->GetReversedPeers(), tunnel->GetNextTunnelID(),
                                               tunnel->GetNextIdentHash(), 0);
  // The new build also gets a null pool, and AddOutboundTunnel starts nothing further, so the
  // pairing ends after this one outbound tunnel. GetNextOutboundTunnel may return null here.
  CreateTunnel<OutboundTunnel>(config, nullptr, GetNextOutboundTunnel(), m_PendingOutboundTunnels);
}

void Tunnels::AddOutboundTunnel(std::shared_ptr<OutboundTunnel> tunnel) {
  if (!tunnel) return;
  {
    std::lock_guard<std::mutex> l(m_TunnelsMutex);
    m_OutboundTunnels.push_back(tunnel);  // outbound tunnels never enter the table
    m_NumOutboundTunnels = m_OutboundTunnels.size();
  }
  auto pool = tunnel->GetTunnelPool();
  // Unlike an inbound tunnel, one without a pool triggers no further build; it simply stays in the
  // list for general use.
  if (pool && pool->IsActive())
    pool->OnTunnelCreated(tunnel);
  else
    tunnel->SetTunnelPool(nullptr);
}

// Drops the router's own tunnels, both finished and pending. Only the ids of inbound tunnels are
// erased from the table, so its other entries survive. The ids have to be read before the list is
// cleared. Pools are not told from here.
void Tunnels::RemoveOwnTunnels() {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  for (const auto& t : m_InboundTunnels) m_Tunnels.erase(t->GetTunnelID());
  m_InboundTunnels.clear();
  m_OutboundTunnels.clear();
  m_NumInboundTunnels = 0;
  m_NumOutboundTunnels = 0;
  m_PendingInboundTunnels.clear();
  m_PendingOutboundTunnels.clear();
}

// ---------------------------------------------------------------------------------------
// Pools

std::shared_ptr<TunnelPool> Tunnels::CreateTunnelPool(int numInboundHops, int numOutboundHops, int numInboundTunnels,
                                                      int numOutboundTunnels, int inboundVariance,
                                                      int outboundVariance, bool isHighBandwidth) {
  auto pool = std::make_shared<TunnelPool>(numInboundHops, numOutboundHops, numInboundTunnels, numOutboundTunnels,
                                           inboundVariance, outboundVariance, isHighBandwidth);
  std::lock_guard<std::mutex> l(m_PoolsMutex);
  m_Pools.push_back(pool);
  return pool;
}

void Tunnels::DeleteTunnelPool(std::shared_ptr<TunnelPool> pool) {
  if (!pool) return;
  // The pool is stopped before the lock is taken, so DetachTunnels does not run with m_PoolsMutex
  // held.
  StopTunnelPool(pool);
  std::lock_guard<std::mutex> l(m_PoolsMutex);
  m_Pools.remove(pool);
}

// The pool is marked inactive first, so that a build finishing from then on is not handed to it by
// AddInboundTunnel or AddOutboundTunnel, and ManageTunnelPools passes over it. The pool stays in
// m_Pools; only DeleteTunnelPool takes it out.
void Tunnels::StopTunnelPool(std::shared_ptr<TunnelPool> pool) {
  if (!pool) return;
  pool->SetActive(false);
  pool->DetachTunnels();
}

size_t Tunnels::CountTunnelPools() const {
  std::lock_guard<std::mutex> l(m_PoolsMutex);
  return m_Pools.size();
}

// The lock is held across each pool's ManageTunnels. The mutex is not recursive, so code reached
// from there must not call CreateTunnelPool, DeleteTunnelPool or CountTunnelPools on the same
// thread.
void Tunnels::ManageTunnelPools(uint64_t now) {
  std::lock_guard<std::mutex> l(m_PoolsMutex);
  for (const auto& pool : m_Pools)
    if (pool && pool->IsActive()) pool->ManageTunnels(now);
}

void Tunnels::CreateExploratoryPool() {
  auto option = [](const char* name, int def) {
    int v = def;
    // The default is assigned again on failure, so the result does not depend on what the query
    // left in v.
    if (!i2p::config::QueryOption(name, v)) v = def;
    return v;
  };
  const int inLen = option("exploratory.inbound.length", 2), outLen = option("exploratory.outbound.length", 2),
            inNum = option("exploratory.inbound.quantity", 3), outNum = option("exploratory.outbound.quantity", 3);
  auto pool = CreateTunnelPool(inLen, outLen, inNum, outNum, 0, 0, false);
  pool->SetLocalDestination(m_Env.routerDestination ? m_Env.routerDestination() : nullptr);
  SetExploratoryPool(pool);
}

// ---------------------------------------------------------------------------------------
// Periodic management

void Tunnels::CountBuildOutcome(bool success) {
  if (success)
    m_NumSuccesiveTunnelCreations++;
  else
    m_NumFailedTunnelCreations++;
  const int attempts = ++m_TotalNumTunnelCreations;
  // The rate is a running average whose weight shrinks with the number of attempts. The first
  // attempt has alpha 0.9995 + 0.0005 = 1, so its outcome replaces the initial value entirely. The
  // second has alpha 0.50025, so a success followed by a failure gives 0.49975. After many
  // attempts alpha levels off near 0.0005, so recent outcomes keep a small influence instead of
  // fading to none.
  const double alpha = 0.9995 / attempts + 0.0005;
  m_TunnelCreationSuccessRate = (1 - alpha) * m_TunnelCreationSuccessRate + alpha * (success ? 1.0 : 0.0);
}

// Settles the builds of one direction by their state and feeds each outcome to CountBuildOutcome
// exactly once, at the moment the entry is erased. Log lines and profile updates come before the
// erase, because tunnel is a reference into the map entry and dangles afterwards.
template <class TTunnel>
void Tunnels::ManagePendingTunnels(std::map<uint32_t, std::shared_ptr<TTunnel>>& pending, uint64_t now) {
  for (auto it = pending.begin(); it != pending.end();) {
    auto& tunnel = it->second;
    switch (tunnel->GetState()) {
      case eTunnelStateBuildFailed:
        LogPrint(eLogDebug, "Tunnel: Pending build request ", it->first, " failed, deleted");
        it = pending.erase(it);
        CountBuildOutcome(false);
        break;
      // FinishOwnBuild will move this state on to established or failed, and a later pass then
      // removes the entry.
      case eTunnelStateBuildReplyReceived:
        ++it;
        break;
      case eTunnelStatePending: {
        const uint64_t created = tunnel->GetCreationTime();
        // The second test catches a creation time that lies more than the timeout ahead of now, as
        // happens when the clock is set back; without it such a build would linger until the clock
        // caught up. Both tests add rather than subtract, so the unsigned values cannot wrap below
        // zero.
        if (now > created + TUNNEL_CREATION_TIMEOUT || now + TUNNEL_CREATION_TIMEOUT < created) {
          LogPrint(eLogDebug, "Tunnel: Pending build request ", it->first, " timeout, deleted");
          // Silence does not show which hop dropped the request, so every hop with a known
          // identity is marked as not having replied. An explicit decline takes the failed case
          // above and marks nobody here. The hop count is captured by value, so the callback needs
          // neither the tunnel nor its config.
          if (auto config = tunnel->GetTunnelConfig()) {
            const int numHops = config->GetNumHops();
            for (auto* hop = config->GetFirstHop(); hop; hop = hop->m_Next)
              if (hop->m_Ident)
                i2p::data::UpdateRouterProfile(hop->m_Ident->GetIdentHash(),
                                               [numHops](std::shared_ptr<i2p::data::RouterProfile> profile) {
                                                 if (profile) profile->TunnelNonReplied(numHops);
                                               });
          }
          it = pending.erase(it);
          CountBuildOutcome(false);
        } else
          ++it;
        break;
      }
      default:  // accepted
        it = pending.erase(it);
        CountBuildOutcome(true);
    }
  }
}

// Chooses the single hop for the manager's own tunnels. Under restricted routes only the
// restricted peer will do: if there is none the result is null, with no fallback to a random
// router. Callers must handle null.
std::shared_ptr<const i2p::data::RouterInfo> Tunnels::PickOneHopRouter() {
  if (m_Env.routesRestricted && m_Env.routesRestricted())
    return m_Env.restrictedPeer ? m_Env.restrictedPeer() : nullptr;
  if (!m_Env.randomRouter) return nullptr;
  // a router that can reach this one
  return m_Env.randomRouter(m_Env.ownRouterInfo ? m_Env.ownRouterInfo() : nullptr, false, true, false, nullptr);
}

// Drops the expired and failed tunnels of one direction, marks those near their end as expiring
// and collects those due for recreation; returns how many established tunnels remain.
template <class TTunnel>
int Tunnels::SweepOwnTunnels(std::list<std::shared_ptr<TTunnel>>& tunnels, std::atomic<size_t>& num, bool inbound,
                             uint64_t now, std::vector<std::shared_ptr<Tunnel>>& toRecreate) {
  int count = 0;
  for (auto it = tunnels.begin(); it != tunnels.end();) {
    // This is a copy of the pointer, not a reference to the list element, so the tunnel stays
    // alive through the pool's callback and past the erase.
    auto tunnel = *it;
    const uint64_t created = tunnel->GetCreationTime();
    const auto state = tunnel->GetState();
    // Besides old age, a creation time more than a lifetime ahead of now also ends the tunnel,
    // since after a clock change its age means nothing.
    if (state == eTunnelStateFailed || now > created + TUNNEL_LIFETIME || now + TUNNEL_LIFETIME < created) {
      LogPrint(eLogDebug, "Tunnel: Tunnel with id ", tunnel->GetTunnelID(), " expired or failed");
      // The pool and the table are dealt with before m_TunnelsMutex is taken, so neither call runs
      // with that lock held. The guard below lasts only until the continue.
      if (auto pool = tunnel->GetTunnelPool()) pool->OnTunnelExpired(tunnel);
      if (inbound) RemoveTunnel(tunnel->GetTunnelID());
      std::lock_guard<std::mutex> l(m_TunnelsMutex);
      it = tunnels.erase(it);
      num = tunnels.size();
      continue;
    }
    if (tunnel->IsEstablished()) {
      // A tunnel becomes due once now passes created + TUNNEL_LIFETIME -
      // TUNNEL_RECREATION_THRESHOLD. The IsRecreated test keeps one that already has a replacement
      // from being collected again on later passes.
      if (!tunnel->IsRecreated() && now + TUNNEL_RECREATION_THRESHOLD > created + TUNNEL_LIFETIME) {
        auto pool = tunnel->GetTunnelPool();
        // a pool reconfigured to another length lets its old tunnels expire unreplaced
        const int hops = pool ? (inbound ? pool->GetNumInboundHops() : pool->GetNumOutboundHops()) : -1;
        if (pool && hops == tunnel->GetNumHops()) toRecreate.push_back(tunnel);
      }
      // A tunnel marked as expiring in this pass is still counted below, so the shortage shows up
      // in the count no earlier than the next pass.
      if (now + TUNNEL_EXPIRATION_THRESHOLD > created + TUNNEL_LIFETIME)
        tunnel->SetState(eTunnelStateExpiring);
      else if (inbound)
        tunnel->Cleanup();
      count++;
    }
    ++it;
  }
  return count;
}

// Keeps the inbound side supplied. With no established tunnel left it creates a zero-hop pair at
// once, so that there is something to build through, and makes sure the exploratory pool exists.
// One-hop tunnels follow on later passes, one build per pass.
void Tunnels::ManageInboundTunnels(uint64_t now, std::vector<std::shared_ptr<Tunnel>>& toRecreate) {
  const int count = SweepOwnTunnels(m_InboundTunnels, m_NumInboundTunnels, true, now, toRecreate);
  if (!count) {
    LogPrint(eLogDebug, "Tunnel: Creating zero hops inbound tunnel");
    CreateZeroHopsInboundTunnel(nullptr);
    CreateZeroHopsOutboundTunnel(nullptr);
    if (!GetExploratoryPool()) CreateExploratoryPool();
    return;
  }
  // Enough inbound tunnels are not sufficient on their own. If the outbound list is empty, another
  // inbound build is still started, because its success makes AddInboundTunnel build an outbound
  // tunnel through the same router.
  if (count >= TUNNEL_MIN_OWN_TUNNELS && !m_OutboundTunnels.empty()) return;
  auto router = PickOneHopRouter();
  if (!router) {
    LogPrint(eLogWarning, "Tunnel: Can't find any router, skip creating tunnel");
    return;
  }
  LogPrint(eLogDebug, "Tunnel: Creating one hop inbound tunnel");
  CreateTunnel<InboundTunnel>(std::make_shared<TunnelConfig>(TunnelConfig::Peers{router->GetRouterIdentity()}, 0),
                              nullptr, nullptr, m_PendingInboundTunnels);
}

// Tops up the outbound side by at most one build per pass. The build needs an inbound tunnel,
// whose next tunnel id and router hash tell the hop where to send its reply; without one, or
// without a router, the attempt waits for the next pass.
void Tunnels::ManageOutboundTunnels(uint64_t now, std::vector<std::shared_ptr<Tunnel>>& toRecreate) {
  const int count = SweepOwnTunnels(m_OutboundTunnels, m_NumOutboundTunnels, false, now, toRecreate);
  if (count >= TUNNEL_MIN_OWN_TUNNELS) return;
  auto inbound = GetNextInboundTunnel();
  auto router = PickOneHopRouter();
  if (!inbound || !router) return;
  LogPrint(eLogDebug, "Tunnel: Creating one hop outbound tunnel");
  CreateTunnel<OutboundTunnel>(
      std::make_shared<TunnelConfig>(TunnelConfig::Peers{router->GetRouterIdentity()}, inbound->GetNextTunnelID(),
                                     inbound->GetNextIdentHash(), 0),
      nullptr, nullptr, m_PendingOutboundTunnels);
}

// Order matters here. Settled builds are cleared first, then inbound tunnels are handled before
// outbound ones, so that a zero-hop inbound tunnel made at bootstrap can already carry the reply
// of an outbound build in the same pass. Recreate is called after both sweeps, when neither list
// is being iterated.
void Tunnels::ManageTunnels(uint64_t now) {
  ManagePendingTunnels(m_PendingInboundTunnels, now);
  ManagePendingTunnels(m_PendingOutboundTunnels, now);
  std::vector<std::shared_ptr<Tunnel>> toRecreate;
  ManageInboundTunnels(now, toRecreate);
  ManageOutboundTunnels(now, toRecreate);
  // Without the shuffle all inbound tunnels would be recreated ahead of all outbound ones, since
  // that is the order in which they were collected.
  if (toRecreate.size() > 1) std::shuffle(toRecreate.begin(), toRecreate.end(), m_Rng);
  for (const auto& t : toRecreate) t->Recreate();
}

void Tunnels::PeriodicStep(uint64_t now) {
  // While offline the time stamps below are left alone, so overdue work runs on the first call
  // after the router is online again.
  if (!(m_Env.isOnline ? m_Env.isOnline() : i2p::transport::transports.IsOnline())) return;
  // The time is unsigned, so if the clock has gone back the subtraction wraps to a huge value and
  // the work is due at once. With a last run at 1000 and now at 900 the difference is 2^64 - 100.
  // The two blocks below follow the same pattern, each with its own interval and time stamp.
  if (now - m_LastManageTime >= TUNNEL_MANAGE_INTERVAL || now + TUNNEL_MANAGE_INTERVAL < m_LastManageTime) {
    ManageTunnels(now);
    m_LastManageTime = now;
  }
  if (now - m_LastPoolsManageTime >= TUNNEL_POOLS_MANAGE_INTERVAL ||
      now + TUNNEL_POOLS_MANAGE_INTERVAL < m_LastPoolsManageTime) {
    ManageTunnelPools(now);
    m_LastPoolsManageTime = now;
  }
  if (now - m_LastMemoryPoolManageTime >= TUNNEL_MEMORY_POOL_MANAGE_INTERVAL ||
      now + TUNNEL_MEMORY_POOL_MANAGE_INTERVAL < m_LastMemoryPoolManageTime) {
    i2p::PurgeI2NPTunnelMessagePools();
    m_LastMemoryPoolManageTime = now;
  }
}

}  // namespace tunnel
}  // namespace i2p
