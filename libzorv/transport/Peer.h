#ifndef ZORV_TRANSPORT_PEER_H
#define ZORV_TRANSPORT_PEER_H

// One entry of the transports manager's peer table: a router we are connected to or are
// connecting to, its established sessions (the first carries the traffic), the messages
// waiting for a session and the order in which transports are tried.
//
// Written on the "Transports" thread. `sessions` and `router` change only under the manager's
// peers mutex, so that tunnel peer selection can copy them there; the flags and the selection
// time are atomics read from other threads.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "data/RouterInfo.h"

namespace i2p {
struct I2NPMessage;
namespace transport {

class TransportSession;

// A peer's RouterInfo is sent again after this many seconds plus a random part below the spread.
constexpr uint64_t PEER_ROUTER_INFO_UPDATE_INTERVAL = 1860;
constexpr uint64_t PEER_ROUTER_INFO_UPDATE_INTERVAL_VARIANCE = 420;
// A first hop must run at least this version and have at most this congestion level.
constexpr int PEER_MIN_ELIGIBLE_VERSION = 962;

struct Peer {
  Peer(std::shared_ptr<i2p::data::RouterInfo> r, uint64_t ts);

  // Recomputes isHighBandwidth and isEligible from the record; nothing for an empty one.
  void UpdateParams(std::shared_ptr<const i2p::data::RouterInfo> r);
  void SetRouter(std::shared_ptr<i2p::data::RouterInfo> r);
  bool IsConnected() const { return !sessions.empty(); }
  // Marks the peer terminated, ends every session and drops every waiting message.
  void Done();

  int numAttempts = 0;  // index of the next `priority` entry to try
  std::shared_ptr<i2p::data::RouterInfo> router;  // empty once connected
  std::list<std::shared_ptr<TransportSession>> sessions;
  uint64_t creationTime;
  uint64_t nextRouterInfoUpdateTime;
  std::atomic<uint64_t> lastSelectionTime{0};
  std::list<std::shared_ptr<I2NPMessage>> delayedMessages;
  std::vector<i2p::data::RouterInfo::SupportedTransports> priority;
  std::atomic<bool> isHighBandwidth{false};
  std::atomic<bool> isEligible{false};
  std::atomic<bool> isTerminated{false};
};

}  // namespace transport
}  // namespace i2p

#endif
