#ifndef ZORV_TESTS_FIXED_TUNNEL_POOL_H
#define ZORV_TESTS_FIXED_TUNNEL_POOL_H

// A tunnel pool that always hands out the one outbound and the one inbound tunnel a test gave
// it (null: the pool has none).

#include <cstdint>
#include <memory>

#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace zorv_test {

template <class Outbound, class Inbound>
class FixedTunnelPool : public i2p::tunnel::TunnelPool {
 public:
  std::shared_ptr<i2p::tunnel::OutboundTunnel> GetNextOutboundTunnel(std::shared_ptr<i2p::tunnel::OutboundTunnel>,
                                                                     uint8_t) const override {
    return outbound;
  }
  std::shared_ptr<i2p::tunnel::InboundTunnel> GetNextInboundTunnel(std::shared_ptr<i2p::tunnel::InboundTunnel>,
                                                                   uint8_t) const override {
    return inbound;
  }
  std::shared_ptr<Outbound> outbound;
  std::shared_ptr<Inbound> inbound;
};

}  // namespace zorv_test

#endif
