#include "tunnel/TunnelTransportSender.h"

#include <utility>

#include "i2np/I2NPProtocol.h"
#include "transport/Transports.h"

namespace i2p {
namespace tunnel {

void TunnelTransportSender::SendMessagesTo(const i2p::data::IdentHash& to,
                                           std::list<std::shared_ptr<I2NPMessage>>&& msgs) {
  for (auto& m : msgs) i2p::transport::transports.SendMessage(to, std::move(m));
  msgs.clear();
}

void TunnelTransportSender::SendMessagesTo(const i2p::data::IdentHash& to,
                                           std::list<std::shared_ptr<I2NPMessage>>& msgs) {
  std::list<std::shared_ptr<I2NPMessage>> local;
  local.swap(msgs);
  SendMessagesTo(to, std::move(local));
}

void TunnelTransportSender::Reset() {}

}  // namespace tunnel
}  // namespace i2p
