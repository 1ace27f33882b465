#ifndef ZORV_TUNNEL_BASE_H
#define ZORV_TUNNEL_BASE_H

// The unit of work of a tunnel gateway: one I2NP message and where the far end of the tunnel
// delivers it.

#include <cstdint>
#include <memory>

#include "data/Identity.h"

namespace i2p {
struct I2NPMessage;
namespace tunnel {

enum TunnelDeliveryType : uint8_t {
  eDeliveryTypeLocal = 0,
  eDeliveryTypeTunnel = 1,
  eDeliveryTypeRouter = 2
};

struct TunnelMessageBlock {
  TunnelDeliveryType deliveryType = eDeliveryTypeLocal;
  i2p::data::IdentHash hash;  // the router (router delivery) or the gateway (tunnel delivery)
  uint32_t tunnelID = 0;      // the gateway's tunnel id (tunnel delivery)
  std::shared_ptr<I2NPMessage> data;
};

}  // namespace tunnel
}  // namespace i2p

#endif
