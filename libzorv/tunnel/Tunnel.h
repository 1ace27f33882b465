#ifndef ZORV_TUNNEL_H
#define ZORV_TUNNEL_H

// The tunnels manager: the "Tunnels" thread and the table of transit tunnels.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/Identity.h"
#include "tunnel/TunnelBase.h"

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
  // Mean round-trip latency of the tunnel's tests in microseconds, once one was measured.
  virtual bool LatencyIsKnown() const { return false; }
  virtual uint64_t GetMeanLatency() const { return 0; }
  virtual int GetNumHops() const { return 0; }
};

class OutboundTunnel : public Tunnel {
 public:
  // Sends the message through the tunnel to that tunnel of that gateway. Its whole header goes
  // into the tunnel, so an implementation writes a deferred checksum first (EnsureChks).
  virtual void SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg) = 0;
  // Sends the blocks through the tunnel in one batch, in order. This form hands each block to
  // SendTunnelDataMsgTo; a tunnel with a gateway of its own batches them there.
  virtual void SendTunnelDataMsgs(const std::vector<TunnelMessageBlock>& msgs) {
    for (const auto& b : msgs)
      SendTunnelDataMsgTo(b.deliveryType == eDeliveryTypeLocal ? nullptr : b.hash.data(), b.tunnelID, b.data);
  }
};

// An inbound tunnel of ours, as far as lease sets and garlic need it: the gateway router and
// the tunnel id at the gateway (where a message must be sent to enter it), when the tunnel was
// built, and the pool it belongs to.
class InboundTunnel : public Tunnel {
 public:
  InboundTunnel(const uint8_t* nextIdentHash, uint32_t nextTunnelID, uint32_t creationTime)
      : m_NextTunnelID(nextTunnelID), m_CreationTime(creationTime) {
    std::memcpy(m_NextIdentHash, nextIdentHash, 32);
  }

  const uint8_t* GetNextIdentHash() const { return m_NextIdentHash; }  // the gateway's ident hash
  uint32_t GetNextTunnelID() const { return m_NextTunnelID; }          // tunnel id at the gateway
  uint32_t GetCreationTime() const { return m_CreationTime; }          // seconds since the epoch
  std::shared_ptr<TunnelPool> GetTunnelPool() const { return m_Pool.lock(); }
  void SetTunnelPool(std::shared_ptr<TunnelPool> pool) { m_Pool = pool; }

 private:
  uint8_t m_NextIdentHash[32];
  uint32_t m_NextTunnelID;
  uint32_t m_CreationTime;
  std::weak_ptr<TunnelPool> m_Pool;
};

// Seconds a tunnel lives from its creation.
constexpr int TUNNEL_EXPIRATION_TIMEOUT = 600;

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

  // The router's own exploratory pool; null until it is created.
  std::shared_ptr<TunnelPool> GetExploratoryPool() const;
  void SetExploratoryPool(std::shared_ptr<TunnelPool> pool);

  // Running fraction (0..1) of successful tunnel builds; read from many threads.
  double GetPreciseTunnelCreationSuccessRate() const { return m_TunnelCreationSuccessRate; }

 private:
  void Run();

  std::atomic<bool> m_IsRunning{false};
  std::unique_ptr<std::thread> m_Thread;
  std::mutex m_QueueMutex;
  std::condition_variable m_QueueCond;
  std::atomic<uint32_t> m_MaxNumTransitTunnels{DEFAULT_MAX_NUM_TRANSIT_TUNNELS};
  mutable std::mutex m_TransitTunnelsMutex;
  std::list<std::shared_ptr<TransitTunnel>> m_TransitTunnels;
  std::atomic<double> m_TunnelCreationSuccessRate{0.1};  // start value before any build
  mutable std::mutex m_PoolsMutex;
  std::shared_ptr<TunnelPool> m_ExploratoryPool;
};

extern Tunnels tunnels;

}  // namespace tunnel
}  // namespace i2p

#endif
