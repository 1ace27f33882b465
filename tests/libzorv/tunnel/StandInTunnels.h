#ifndef ZORV_TESTS_STAND_IN_TUNNELS_H
#define ZORV_TESTS_STAND_IN_TUNNELS_H

// Tunnels that stand established from the start, for destinations in one process: an inbound
// tunnel that only names its gateway and id, and an outbound tunnel that hands every message
// to a delivery function (gateway, tunnel id, message) instead of building tunnel messages.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "data/Identity.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/Tunnel.h"
#include "util/Timestamp.h"

namespace zorv_test {

class StandInInbound : public i2p::tunnel::InboundTunnel {
 public:
  StandInInbound(const i2p::data::IdentHash& gw, uint32_t id)
      : InboundTunnel(gw.data(), id, uint32_t(i2p::util::NowSeconds())) {}
  bool IsEstablished() const override { return true; }
};

class StandInOutbound : public i2p::tunnel::OutboundTunnel {
 public:
  using Deliver = std::function<void(const uint8_t* gw, uint32_t tunnel, std::shared_ptr<i2p::I2NPMessage> msg)>;
  explicit StandInOutbound(Deliver deliver) : m_Deliver(std::move(deliver)) {}
  bool IsEstablished() const override { return true; }
  void SendTunnelDataMsgTo(const uint8_t* gw, uint32_t tunnel, std::shared_ptr<i2p::I2NPMessage> msg) override {
    m_Deliver(gw, tunnel, std::move(msg));
  }
  void SendTunnelDataMsgsTo(const uint8_t* gw, uint32_t tunnel,
                            const std::vector<std::shared_ptr<i2p::I2NPMessage>>& msgs) override {
    for (auto& m : msgs) SendTunnelDataMsgTo(gw, tunnel, m);
  }
  void SendTunnelDataMsgs(const std::vector<i2p::tunnel::TunnelMessageBlock>& blocks) override {
    for (auto& b : blocks) SendTunnelDataMsgTo(b.hash.data(), b.tunnelID, b.data);
  }

 private:
  Deliver m_Deliver;
};

}  // namespace zorv_test

#endif
