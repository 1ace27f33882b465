#ifndef ZORV_CLIENT_MATCHED_DESTINATION_H
#define ZORV_CLIENT_MATCHED_DESTINATION_H

// A local destination for a client tunnel to one known remote destination: every outbound
// tunnel it builds gets one of the remote's inbound gateways appended as its last hop, so
// that messages to the remote leave the tunnel at the remote's own gateway. Its outbound
// tunnels are therefore one hop longer than configured; inbound tunnels are ordinary.
//
// Threads: the pool calls SelectPeers on the thread that builds its tunnels, the lease-set
// lookups and the retry timer run on the destination's thread; the remote lease set and its
// ident hash are guarded by one mutex.

#include <boost/asio.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace client {

// Lookups of the remote lease set are repeated this often until one is found (ms).
constexpr uint64_t MATCHED_DESTINATION_RESOLVE_INTERVAL = 1000;

class MatchedTunnelDestination : public RunnableClientDestination, public i2p::tunnel::ITunnelPeerSelector {
 public:
  // remoteName: a name the address book resolves (".b32.i2p" or a host name).
  MatchedTunnelDestination(const i2p::data::PrivateKeys& keys, const std::string& remoteName,
                           const i2p::util::Mapping* params = nullptr);
  ~MatchedTunnelDestination() override;

  void Start() override;
  void Stop() override;

  bool SelectPeers(i2p::tunnel::Path& path, int hops, bool isInbound) override;

  const std::string& GetRemoteName() const { return m_RemoteName; }
  std::shared_ptr<const i2p::data::LeaseSet> GetRemoteLeaseSet() const;

 private:
  void ResolveRemoteLeaseSet();
  void HandleRemoteLeaseSet(std::shared_ptr<const i2p::data::LeaseSet> ls);

  const std::string m_RemoteName;
  mutable std::mutex m_RemoteMutex;
  i2p::data::IdentHash m_RemoteIdent;
  std::shared_ptr<const i2p::data::LeaseSet> m_RemoteLeaseSet;
  std::unique_ptr<boost::asio::steady_timer> m_ResolveTimer;
};

}  // namespace client
}  // namespace i2p

#endif
