#ifndef ZORV_I2NP_DISPATCH_H
#define ZORV_I2NP_DISPATCH_H

// Routing of received I2NP messages to their handlers by type and origin, and the collector
// each transport session puts its received messages into: tunnel data and tunnel gateway
// messages are batched for the tunnels service, bursts of tunnel build requests are limited.
//
// The handlers belong to other components (network database, tunnels service, router
// context, tunnel pools); each installs its entry points here when it starts. A message whose
// handler is not installed is dropped with a debug line.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "i2np/I2NPProtocol.h"

namespace i2p {

// A burst is a run of build requests each within this many milliseconds of the previous one;
// its first message and the next five are dispatched, the rest dropped.
constexpr uint64_t I2NP_BUILD_BURST_INTERVAL = 500;  // ms
constexpr int I2NP_MAX_BUILD_BURST = 4;               // more handled after the first: dropped
constexpr int I2NP_MAX_DROPPED_BUILD_MESSAGES = 1000; // then a new burst starts anyway

// The tunnel pool of the inbound tunnel a message came through.
class I2NPTunnelPoolHandlers {
 public:
  virtual ~I2NPTunnelPoolHandlers() = default;
  virtual bool IsExploratory() const = 0;
  virtual void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) = 0;
  virtual void ProcessDeliveryStatus(std::shared_ptr<I2NPMessage> msg) = 0;
  virtual void ProcessTunnelTestMsg(std::shared_ptr<I2NPMessage> msg) = 0;
};

using I2NPMessageHandler = std::function<void(std::shared_ptr<I2NPMessage>)>;
using I2NPMessageListHandler = std::function<void(std::list<std::shared_ptr<I2NPMessage>>&)>;

struct I2NPDispatchTargets {
  I2NPMessageHandler netDbPostI2NPMsg;                 // DatabaseStore, DatabaseLookup
  I2NPMessageHandler netDbPostDatabaseSearchReplyMsg;  // DatabaseSearchReply
  I2NPMessageHandler tunnelsPostTunnelData;            // tunnel data, gateway and build messages
  I2NPMessageListHandler tunnelsPostTunnelDataList;    // a batch of them, spliced whole
  I2NPMessageHandler routerProcessGarlicMessage;       // the router context's garlic endpoint
  I2NPMessageHandler routerProcessDeliveryStatus;
  std::function<bool()> isFloodfill;                   // the router context's floodfill flag
  // The pool of the message's inbound tunnel; null when it came directly or the tunnel has
  // no pool.
  std::function<std::shared_ptr<I2NPTunnelPoolHandlers>(const I2NPMessage&)> tunnelPoolOf;
};

// Installs the entry points (empty ones are left as they were) / all of them at once.
I2NPDispatchTargets& GetI2NPDispatchTargets();
void SetI2NPDispatchTargets(I2NPDispatchTargets targets);

void DispatchI2NPMessage(std::shared_ptr<I2NPMessage> msg);

class I2NPMessageCollector {
 public:
  I2NPMessageCollector() = default;
  ~I2NPMessageCollector();
  I2NPMessageCollector(const I2NPMessageCollector&) = delete;
  I2NPMessageCollector& operator=(const I2NPMessageCollector&) = delete;

  void PutNextMessage(std::shared_ptr<I2NPMessage> msg);
  void Flush();

  size_t GetNumTunnelData() const { return m_TunnelMsgs.size(); }
  size_t GetNumTunnelGateway() const { return m_TunnelGatewayMsgs.size(); }

 private:
  std::list<std::shared_ptr<I2NPMessage>> m_TunnelMsgs, m_TunnelGatewayMsgs;
  uint64_t m_LastBuildMsgTime = 0;  // steady-clock milliseconds
  int m_NumBuildMsgsInBurst = 0;
  int m_NumDroppedBuildMsgs = 0;
};

}  // namespace i2p

#endif
