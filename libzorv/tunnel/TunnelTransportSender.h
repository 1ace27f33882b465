#ifndef ZORV_TUNNEL_TRANSPORT_SENDER_H
#define ZORV_TUNNEL_TRANSPORT_SENDER_H

// The send path of a tunnel hop that forwards long runs of messages to one next router (a
// gateway, a transit participant, an endpoint's current batch). The first batch goes through
// the transports manager, which connects when needed and reports the session it used; once
// that session is established the later batches go to it directly, until it is gone.
//
// No lock of its own: each sender has one owner, which serialises its use.

#include <future>
#include <list>
#include <memory>
#include <optional>

#include "data/Identity.h"

namespace i2p {
struct I2NPMessage;
namespace transport {
class Transports;
class TransportSession;
}  // namespace transport
namespace tunnel {

class TunnelTransportSender {
 public:
  // The router's transports manager, or another one (tests).
  TunnelTransportSender();
  explicit TunnelTransportSender(i2p::transport::Transports& transports);

  // Sends the list to the router; the list is consumed. An exception stored by the manager
  // in the future of an earlier batch reaches the caller here.
  void SendMessagesTo(const i2p::data::IdentHash& to, std::list<std::shared_ptr<I2NPMessage>>&& msgs);
  // The caller's list is left empty.
  void SendMessagesTo(const i2p::data::IdentHash& to, std::list<std::shared_ptr<I2NPMessage>>& msgs);
  // Forgets the session and any pending hand-over; owners call it when they move on to
  // another router.
  void Reset();

  // The session batches go to directly (null: none pinned); whether a hand-over is pending.
  std::shared_ptr<i2p::transport::TransportSession> GetCurrentSession() const { return m_CurrentTransport.lock(); }
  bool HasPendingTransport() const { return m_PendingTransport.has_value(); }

 private:
  i2p::transport::Transports& m_Transports;
  std::weak_ptr<i2p::transport::TransportSession> m_CurrentTransport;
  std::optional<std::future<std::shared_ptr<i2p::transport::TransportSession>>> m_PendingTransport;
};

}  // namespace tunnel
}  // namespace i2p

#endif
