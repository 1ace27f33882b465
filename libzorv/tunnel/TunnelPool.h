#ifndef ZORV_TUNNEL_POOL_H
#define ZORV_TUNNEL_POOL_H

// A local destination's pool of inbound and outbound tunnels, as far as the garlic layer asks
// it for a tunnel to send through or to be answered through.

#include <cstdint>
#include <memory>

#include "tunnel/Tunnel.h"

namespace i2p {
namespace garlic {
class GarlicDestination;
}
namespace tunnel {

class TunnelPool : public std::enable_shared_from_this<TunnelPool> {
 public:
  virtual ~TunnelPool() = default;
  // An established tunnel other than excluded whose far end supports a transport of the
  // mask (255: any); null when the pool has none.
  virtual std::shared_ptr<OutboundTunnel> GetNextOutboundTunnel(std::shared_ptr<OutboundTunnel> excluded = nullptr,
                                                                uint8_t compatible = 255) const {
    (void)excluded;
    (void)compatible;
    return nullptr;
  }
  virtual std::shared_ptr<InboundTunnel> GetNextInboundTunnel(std::shared_ptr<InboundTunnel> excluded = nullptr,
                                                              uint8_t compatible = 255) const {
    (void)excluded;
    (void)compatible;
    return nullptr;
  }
  // The destination the pool's tunnels serve; null for the router's own pools.
  virtual std::shared_ptr<i2p::garlic::GarlicDestination> GetLocalDestination() const { return nullptr; }
  // A replacement with the same hops for a tunnel that will expire soon.
  virtual void RecreateInboundTunnel(std::shared_ptr<InboundTunnel> tunnel) { (void)tunnel; }
  virtual void RecreateOutboundTunnel(std::shared_ptr<OutboundTunnel> tunnel) { (void)tunnel; }
  // A tunnel test of this pool came back (message id, send time in microseconds): true when
  // the pool knew the test and took it.
  virtual bool ProcessTunnelTest(uint32_t msgID, uint64_t timestamp) {
    (void)msgID;
    (void)timestamp;
    return false;
  }
};

}  // namespace tunnel
}  // namespace i2p

#endif
