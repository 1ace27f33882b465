/*
 * Routes received messages to the handlers held in one process-wide table, choosing by type and by
 * whether the message came through a tunnel. A transport session feeds its collector with
 * PutNextMessage, which queues tunnel data and gateway messages, limits build requests and passes
 * the rest straight to DispatchI2NPMessage. Queued messages reach the tunnels service only on
 * Flush, so the session has to call it after a run of input; the destructor flushes what is left.
 */
#include "i2np/I2NPDispatch.h"

#include <utility>

#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {

namespace {

I2NPDispatchTargets g_Targets;

void Deliver(const I2NPMessageHandler& handler, std::shared_ptr<I2NPMessage> msg) {
  if (handler)
    handler(std::move(msg));
  else
    LogPrint(eLogDebug, "I2NP: No handler for message with type ", int(msg->GetTypeID()), "; dropped");
}

bool IsBuildRequest(uint8_t type) {
  return type == eI2NPTunnelBuild || type == eI2NPVariableTunnelBuild || type == eI2NPShortTunnelBuild;
}

}  // namespace

I2NPDispatchTargets& GetI2NPDispatchTargets() { return g_Targets; }

void SetI2NPDispatchTargets(I2NPDispatchTargets targets) { g_Targets = std::move(targets); }

void DispatchI2NPMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  const uint8_t type = msg->GetTypeID();
  LogPrint(eLogDebug, "I2NP: Handling message with type ", int(type));
  const auto& t = g_Targets;
  const bool throughTunnel = msg->from != nullptr;
  std::shared_ptr<I2NPTunnelPoolHandlers> pool;
  // The pool stays null for a direct message, for a tunnel without a pool and while no resolver is
  // installed; garlic and delivery status messages then go to the router's own handlers.
  if (throughTunnel && t.tunnelPoolOf) pool = t.tunnelPoolOf(*msg);
  switch (type) {
    case eI2NPDatabaseStore:
      if (pool && !pool->IsExploratory()) return;  // a client tunnel carries no stores for us
      Deliver(t.netDbPostI2NPMsg, std::move(msg));
      break;
    case eI2NPDatabaseLookup:
      // A lookup that came through a tunnel, or that reaches a router which is not a floodfill, is
      // dropped without a log line.
      if (!throughTunnel && t.isFloodfill && t.isFloodfill()) Deliver(t.netDbPostI2NPMsg, std::move(msg));
      break;
    case eI2NPDatabaseSearchReply:
      if (pool && !pool->IsExploratory()) return;
      Deliver(t.netDbPostDatabaseSearchReplyMsg, std::move(msg));
      break;
    case eI2NPDeliveryStatus:
      if (pool)
        pool->ProcessDeliveryStatus(std::move(msg));
      else
        Deliver(t.routerProcessDeliveryStatus, std::move(msg));
      break;
    case eI2NPGarlic:
      if (pool)
        pool->ProcessGarlicMessage(std::move(msg));
      else
        Deliver(t.routerProcessGarlicMessage, std::move(msg));
      break;
    case eI2NPTunnelData:
    case eI2NPTunnelGateway:
    case eI2NPTunnelBuild:
    case eI2NPVariableTunnelBuild:
    case eI2NPShortTunnelBuild:
      if (!throughTunnel) Deliver(t.tunnelsPostTunnelData, std::move(msg));
      break;
    case eI2NPTunnelBuildReply:
    case eI2NPVariableTunnelBuildReply:
    case eI2NPShortTunnelBuildReply:
      // Replies are accepted from a tunnel as well as directly, unlike the requests above.
      Deliver(t.tunnelsPostTunnelData, std::move(msg));
      break;
    case eI2NPTunnelTest:
      if (pool) pool->ProcessTunnelTestMsg(std::move(msg));
      break;
    default:
      LogPrint(eLogError, "I2NP: Unexpected I2NP message with type ", int(type), " during handling; skipping");
  }
}

I2NPMessageCollector::~I2NPMessageCollector() { Flush(); }

void I2NPMessageCollector::PutNextMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  const uint8_t type = msg->GetTypeID();
  if (type == eI2NPTunnelData) {
    m_TunnelMsgs.push_back(std::move(msg));
    return;
  }
  if (type == eI2NPTunnelGateway) {
    m_TunnelGatewayMsgs.push_back(std::move(msg));
    return;
  }
  if (IsBuildRequest(type)) {
    const uint64_t now = i2p::util::MonotonicMilliseconds();
    auto reportDropped = [this]() {
      if (m_NumDroppedBuildMsgs) {
        LogPrint(eLogWarning, "I2NP: ", m_NumDroppedBuildMsgs, " tunnel build messages dropped");
        m_NumDroppedBuildMsgs = 0;
      }
    };
    bool dispatch = true;
    // The comparison is strict, so a gap of exactly 500 ms still belongs to the burst. Dropped
    // requests move m_LastBuildMsgTime too, so a steady flood stays one burst until 1001 drops
    // have piled up and the next request is let through.
    if (!m_LastBuildMsgTime || now > m_LastBuildMsgTime + I2NP_BUILD_BURST_INTERVAL) {
      m_NumBuildMsgsInBurst = 0;
      reportDropped();
    } else if (m_NumDroppedBuildMsgs > I2NP_MAX_DROPPED_BUILD_MESSAGES) {
      m_NumBuildMsgsInBurst = 0;
      reportDropped();
    } else if (m_NumBuildMsgsInBurst > I2NP_MAX_BUILD_BURST) {
      m_NumDroppedBuildMsgs++;
      dispatch = false;
    } else
      m_NumBuildMsgsInBurst++;
    m_LastBuildMsgTime = now;
    if (dispatch) DispatchI2NPMessage(std::move(msg));
    return;
  }
  DispatchI2NPMessage(std::move(msg));
}

void I2NPMessageCollector::Flush() {
  const auto& post = g_Targets.tunnelsPostTunnelDataList;
  for (auto* list : {&m_TunnelMsgs, &m_TunnelGatewayMsgs}) {
    if (list->empty()) continue;
    if (post)
      post(*list);
    else
      LogPrint(eLogDebug, "I2NP: No handler for ", list->size(), " tunnel messages; dropped");
    // The handler gets the list by reference and may splice it empty; clearing covers one that
    // only reads it, so no message is posted twice.
    list->clear();
  }
}

}  // namespace i2p
