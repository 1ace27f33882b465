#ifndef ZORV_TUNNEL_H
#define ZORV_TUNNEL_H

// The tunnels manager: the "Tunnels" thread and the table of transit tunnels.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "Identity.h"

namespace i2p {
struct I2NPMessage;
namespace tunnel {

class TransitTunnel;
class TunnelPool;

// An own tunnel as the garlic layer uses it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Established, or its last test failed.
  virtual bool IsEstablished() const { return false; }
};

class InboundTunnel : public Tunnel {
 public:
  // Where a message must be sent to enter the tunnel: the gateway and its tunnel id.
  virtual const i2p::data::IdentHash& GetNextIdentHash() const = 0;
  virtual uint32_t GetNextTunnelID() const = 0;
  std::shared_ptr<TunnelPool> GetTunnelPool() const { return m_Pool.lock(); }
  void SetTunnelPool(std::shared_ptr<TunnelPool> pool) { m_Pool = pool; }

 private:
  std::weak_ptr<TunnelPool> m_Pool;
};

class OutboundTunnel : public Tunnel {
 public:
  // Sends the message through the tunnel to that tunnel of that gateway.
  virtual void SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg) = 0;
};

// Transit tunnels accepted at most when no option says otherwise.
constexpr uint32_t DEFAULT_MAX_NUM_TRANSIT_TUNNELS = 25000;

class Tunnels {
 public:
  Tunnels();
  ~Tunnels();

  void Start();
  void Stop();
  bool IsRunning() const { return m_IsRunning; }

  void SetMaxNumTransitTunnels(uint32_t maxNumTransitTunnels);
  uint32_t GetMaxNumTransitTunnels() const { return m_MaxNumTransitTunnels; }
  uint64_t CountTransitTunnels() const;

 private:
  void Run();

  std::atomic<bool> m_IsRunning{false};
  std::unique_ptr<std::thread> m_Thread;
  std::mutex m_QueueMutex;
  std::condition_variable m_QueueCond;
  std::atomic<uint32_t> m_MaxNumTransitTunnels{DEFAULT_MAX_NUM_TRANSIT_TUNNELS};
  mutable std::mutex m_TransitTunnelsMutex;
  std::list<std::shared_ptr<TransitTunnel>> m_TransitTunnels;
};

extern Tunnels tunnels;

}  // namespace tunnel
}  // namespace i2p

#endif
