#ifndef ZORV_TUNNEL_TRANSPORT_SENDER_H
#define ZORV_TUNNEL_TRANSPORT_SENDER_H

// The send path of a tunnel hop that forwards long runs of messages to one next router (a
// gateway, a transit participant, an endpoint's current batch).

#include <list>
#include <memory>

#include "data/Identity.h"

namespace i2p {
struct I2NPMessage;
namespace tunnel {

class TunnelTransportSender {
 public:
  // Sends the list to the router; the list is consumed.
  void SendMessagesTo(const i2p::data::IdentHash& to, std::list<std::shared_ptr<I2NPMessage>>&& msgs);
  // The caller's list is left empty.
  void SendMessagesTo(const i2p::data::IdentHash& to, std::list<std::shared_ptr<I2NPMessage>>& msgs);
  // Forgets the router sent to last; owners call it when they move on to another router.
  void Reset();

 private:
  // Every batch goes through the transports manager, which keeps or opens the session to the
  // router; the manager has no call yet that reports the session a batch went through, so
  // there is none to pin here.
};

}  // namespace tunnel
}  // namespace i2p

#endif
