#include "tunnel/Tunnel.h"

#include "util/Log.h"
#include "util/ThreadName.h"

namespace i2p {
namespace tunnel {

Tunnels tunnels;

Tunnels::Tunnels() = default;
Tunnels::~Tunnels() { Stop(); }

void Tunnels::SetMaxNumTransitTunnels(uint32_t maxNumTransitTunnels) {
  if (!maxNumTransitTunnels || maxNumTransitTunnels == m_MaxNumTransitTunnels) return;
  LogPrint(eLogDebug, "Tunnel: Max number of transit tunnels set to ", maxNumTransitTunnels);
  m_MaxNumTransitTunnels = maxNumTransitTunnels;
}

uint64_t Tunnels::CountTransitTunnels() const {
  std::lock_guard<std::mutex> l(m_TransitTunnelsMutex);
  return m_TransitTunnels.size();
}

std::shared_ptr<TunnelPool> Tunnels::GetExploratoryPool() const {
  std::lock_guard<std::mutex> l(m_PoolsMutex);
  return m_ExploratoryPool;
}

void Tunnels::SetExploratoryPool(std::shared_ptr<TunnelPool> pool) {
  std::lock_guard<std::mutex> l(m_PoolsMutex);
  m_ExploratoryPool = std::move(pool);
}

void Tunnels::Start() {
  if (m_IsRunning) return;
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void Tunnels::Stop() {
  {
    std::lock_guard<std::mutex> l(m_QueueMutex);
    m_IsRunning = false;
  }
  m_QueueCond.notify_all();
  if (m_Thread) {
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread.reset();
  }
}

void Tunnels::Run() {
  i2p::util::SetThreadName("Tunnels");
  std::unique_lock<std::mutex> l(m_QueueMutex);
  while (m_IsRunning) m_QueueCond.wait(l, [this] { return !m_IsRunning; });
}

}  // namespace tunnel
}  // namespace i2p
