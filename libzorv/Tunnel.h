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

namespace i2p {
namespace tunnel {

class TransitTunnel;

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
};

extern Tunnels tunnels;

}  // namespace tunnel
}  // namespace i2p

#endif
