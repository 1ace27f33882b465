/*
 * Builds outbound tunnels that end at a gateway of one named remote destination, and keeps that
 * remote's lease set at hand for the purpose. Start installs the object as the pool's peer
 * selector and begins the lookup; a lookup that returns nothing is repeated by timer. The pool
 * then calls SelectPeers, which takes the standard hops and appends a gateway from the lease set.
 * While no usable lease set or gateway is known, a tunnel gets the standard hops only.
 */
#include "tunnels/MatchedDestination.h"

#include <random>

#include "ClientContext.h"
#include "data/RouterInfo.h"
#include "util/Log.h"

namespace i2p {
namespace client {

MatchedTunnelDestination::MatchedTunnelDestination(const i2p::data::PrivateKeys& keys, const std::string& remoteName,
                                                   const i2p::util::Mapping* params)
    : RunnableClientDestination(keys, false, params), m_RemoteName(remoteName) {}

MatchedTunnelDestination::~MatchedTunnelDestination() {
  // The pool may outlive this object on the tunnels thread: it must not call a selector that
  // is gone. The selector lock waits for a selection that is running now.
  if (auto pool = GetTunnelPool()) pool->UnsetCustomPeerSelector();
  if (m_ResolveTimer) m_ResolveTimer->cancel();
}

void MatchedTunnelDestination::Start() {
  if (IsRunning()) return;
  RunnableClientDestination::Start();
  // The timer has to exist before the lookup begins, because HandleRemoteLeaseSet schedules no
  // retry without one.
  m_ResolveTimer = std::make_unique<boost::asio::steady_timer>(GetService());
  if (auto pool = GetTunnelPool()) pool->SetCustomPeerSelector(this);
  ResolveRemoteLeaseSet();
}

void MatchedTunnelDestination::Stop() {
  if (!IsRunning()) return;
  RunnableClientDestination::Stop();
  if (m_ResolveTimer) m_ResolveTimer->cancel();
}

std::shared_ptr<const i2p::data::LeaseSet> MatchedTunnelDestination::GetRemoteLeaseSet() const {
  std::lock_guard<std::mutex> l(m_RemoteMutex);
  return m_RemoteLeaseSet;
}

void MatchedTunnelDestination::ResolveRemoteLeaseSet() {
  auto addr = context.GetAddress(m_RemoteName);
  if (!addr || !addr->IsIdentHash()) {
    LogPrint(eLogWarning, "Destination: Failed to resolve ", m_RemoteName);
    return;
  }
  {
    // The lock ends with this block: HandleRemoteLeaseSet takes the same non-recursive mutex, so
    // holding it longer would deadlock when FindLeaseSet succeeds.
    std::lock_guard<std::mutex> l(m_RemoteMutex);
    m_RemoteIdent = addr->identHash;
  }
  if (auto ls = FindLeaseSet(addr->identHash)) {
    HandleRemoteLeaseSet(ls);
    return;
  }
  // Held weakly: on the tunnels thread (a build's selection) a strong reference could become
  // the last one, and the destructor would wait there for the selector lock that thread holds.
  std::weak_ptr<LeaseSetDestination> weak = weak_from_this();
  RequestDestination(addr->identHash, [weak](std::shared_ptr<i2p::data::LeaseSet> ls) {
    if (auto s = weak.lock()) std::static_pointer_cast<MatchedTunnelDestination>(s)->HandleRemoteLeaseSet(ls);
  });
}

void MatchedTunnelDestination::HandleRemoteLeaseSet(std::shared_ptr<const i2p::data::LeaseSet> ls) {
  if (ls) {
    LogPrint(eLogDebug, "Destination: Resolved remote lease set for ", m_RemoteName);
    std::lock_guard<std::mutex> l(m_RemoteMutex);
    m_RemoteLeaseSet = std::move(ls);
    return;
  }
  if (!m_ResolveTimer) return;
  // Setting a new expiry cancels a wait that is still pending; its handler sees operation_aborted
  // and returns, so retries do not pile up.
  m_ResolveTimer->expires_after(ScaledTimer(MATCHED_DESTINATION_RESOLVE_INTERVAL));
  std::weak_ptr<LeaseSetDestination> weak = weak_from_this();
  m_ResolveTimer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (auto s = weak.lock()) std::static_pointer_cast<MatchedTunnelDestination>(s)->ResolveRemoteLeaseSet();
  });
}

bool MatchedTunnelDestination::SelectPeers(i2p::tunnel::Path& path, int hops, bool isInbound) {
  auto pool = GetTunnelPool();
  if (!pool) return false;
  auto* p = pool.get();
  const bool ok = p->StandardSelectPeers(
      path, hops, isInbound, [p](std::shared_ptr<const i2p::data::RouterInfo> prev, bool inbound, bool endpoint) {
        return p->PickNextHop(std::move(prev), inbound, endpoint);
      });
  // Only a successful outbound selection goes on to get the extra hop.
  if (!ok || isInbound) return ok;
  auto ls = GetRemoteLeaseSet();
  if (!ls) return ok;
  if (ls->IsExpired()) {
    ResolveRemoteLeaseSet();  // may find a newer one at once
    ls = GetRemoteLeaseSet();
    if (!ls || ls->IsExpired()) return ok;
  }
  auto candidates = ls->GetNonExpiredLeases(true);
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto& findRouter = GetDestinationEnvironment().findRouter;
  while (!candidates.empty()) {
    // Each drawn lease is removed, so none is tried twice and the loop ends. With 3 candidates a
    // draw of 7 gives index 1; if that gateway's router is unknown, the next draw is among the 2
    // left.
    const size_t i = rng() % candidates.size();
    auto lease = candidates[i];
    candidates.erase(candidates.begin() + std::ptrdiff_t(i));
    auto gateway = findRouter ? findRouter(lease->tunnelGateway) : nullptr;
    if (gateway) {
      path.Add(gateway);
      path.farEndTransports = gateway->GetSupportedTransports();  // the tunnel ends there now
      LogPrint(eLogDebug, "Destination: Found OBEP matching IBGW");
      return ok;
    }
  }
  LogPrint(eLogWarning, "Destination: Could not find proper IBGW for matched outbound tunnel");
  // A missing gateway does not fail the build: the standard path is used without the extra hop.
  return ok;
}

}  // namespace client
}  // namespace i2p
