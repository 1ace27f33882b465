#include "tunnel/TunnelTransportSender.h"

#include <chrono>
#include <utility>

#include "i2np/I2NPProtocol.h"
#include "transport/Transports.h"

namespace i2p {
namespace tunnel {

TunnelTransportSender::TunnelTransportSender() : m_Transports(i2p::transport::transports) {}

TunnelTransportSender::TunnelTransportSender(i2p::transport::Transports& transports) : m_Transports(transports) {}

void TunnelTransportSender::SendMessagesTo(const i2p::data::IdentHash& to,
                                           std::list<std::shared_ptr<I2NPMessage>>&& msgs) {
  if (msgs.empty()) return;
  if (auto session = m_CurrentTransport.lock()) {
    session->SendI2NPMessages(msgs);
    return;
  }
  if (m_PendingTransport) {
    auto& pending = *m_PendingTransport;
    // a hand-over without a shared state (the manager was offline) counts as fulfilled empty
    if (pending.valid() && pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // still connecting: this batch goes through the manager too, the pending one stays
      m_Transports.SendMessages(to, msgs);
      return;
    }
    std::shared_ptr<i2p::transport::TransportSession> session;
    if (pending.valid()) {
      auto future = std::move(pending);
      m_PendingTransport.reset();
      session = future.get();  // rethrows what the manager's task stored
    } else
      m_PendingTransport.reset();
    if (session && session->IsEstablished()) {
      m_CurrentTransport = session;
      session->SendI2NPMessages(msgs);
      return;
    }
  }
  m_PendingTransport = m_Transports.SendMessages(to, msgs);
}

void TunnelTransportSender::SendMessagesTo(const i2p::data::IdentHash& to,
                                           std::list<std::shared_ptr<I2NPMessage>>& msgs) {
  std::list<std::shared_ptr<I2NPMessage>> local;
  local.swap(msgs);
  SendMessagesTo(to, std::move(local));
}

void TunnelTransportSender::Reset() {
  m_CurrentTransport.reset();
  m_PendingTransport.reset();
}

}  // namespace tunnel
}  // namespace i2p
