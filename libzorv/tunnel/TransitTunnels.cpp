/*
 * Takes tunnel build requests from a queue on its own thread, passes each to the handler for its
 * form, and expires the tunnels relayed for others. Requests are posted from another thread; Run
 * swaps out the whole queue and works on it unlocked. A relayed tunnel sits both in the manager's
 * table and in m_TransitTunnels, so adding and removing touch the two together. m_QueueMutex
 * guards the queue and the changes of the running flag, m_TunnelsMutex the list.
 */
#include "tunnel/TransitTunnels.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"  // upward: the router's keys open the requests, its limits decide them
#include "tunnel/Tunnel.h"
#include "util/Log.h"
#include "util/ThreadName.h"
#include "util/Timestamp.h"

namespace i2p {
namespace tunnel {

TransitTunnels::TransitTunnels(Tunnels& manager, i2p::RouterContext& context)
    : m_Manager(manager), m_Context(context), m_Rng(uint32_t(i2p::util::ClockSeed())) {}

TransitTunnels::~TransitTunnels() { Stop(); }

void TransitTunnels::Start() {
  std::lock_guard<std::mutex> l(m_QueueMutex);
  if (m_IsRunning) return;
  // Set before the thread exists, because Run leaves its loop as soon as it sees false.
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void TransitTunnels::Stop() {
  {
    // The flag changes under the queue lock so that it cannot slip between Run's test and its
    // wait; the wake-up would be lost and the join could take 10 seconds.
    std::lock_guard<std::mutex> l(m_QueueMutex);
    m_IsRunning = false;
  }
  m_QueueCond.notify_all();
  // Joined before m_TunnelsMutex is taken: ManageTransitTunnels locks it on that thread, and
  // joining with it held could deadlock.
  if (m_Thread) {
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread.reset();
  }
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  // a stopped service relays nothing: the manager's table forgets its tunnels too
  for (const auto& t : m_TransitTunnels) m_Manager.RemoveTunnel(t->GetTunnelID());
  m_TransitTunnels.clear();
}

void TransitTunnels::PostTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  {
    std::lock_guard<std::mutex> l(m_QueueMutex);
    if (m_Queue.size() < TRANSIT_TUNNELS_MAX_QUEUED_BUILD_MSGS) {
      m_Queue.push_back(std::move(msg));
      // A msg still set after this block means the queue was full.
      msg = nullptr;
    }
  }
  if (msg)
    m_QueueCond.notify_all();  // full: the message is dropped, the waiter should hurry
  else
    m_QueueCond.notify_one();
}

size_t TransitTunnels::GetTBMQueueSize() const {
  std::lock_guard<std::mutex> l(m_QueueMutex);
  return m_Queue.size();
}

std::function<void(std::shared_ptr<I2NPMessage>)> TransitTunnels::GetBuildRequestHandler() {
  return [this](std::shared_ptr<I2NPMessage> msg) { PostTransitTunnelBuildMsg(std::move(msg)); };
}

size_t TransitTunnels::GetNumTransitTunnels() const {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  return m_TransitTunnels.size();
}

std::list<std::shared_ptr<TransitTunnel>> TransitTunnels::GetTransitTunnels() const {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  return m_TransitTunnels;
}

// Gives the longest remaining life: created at 1000 and asked at 1100, a tunnel has 1000 + 660 -
// 1100 = 560 seconds left. Overdue tunnels come out negative and count as 0.
int TransitTunnels::GetTransitTunnelsExpirationTimeout() const {
  const int64_t now = int64_t(i2p::util::NowSeconds());
  int64_t timeout = 0;
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  for (const auto& t : m_TransitTunnels) {
    if (t->IsUndelivered()) continue;  // gone at the next housekeeping
    timeout = std::max(timeout, int64_t(t->GetCreationTime()) + TRANSIT_TUNNEL_LIFETIME - now);
  }
  return int(timeout);
}

bool TransitTunnels::AddTransitTunnel(std::shared_ptr<TransitTunnel> tunnel) {
  if (!tunnel) return false;
  // The table refuses a taken id, and the list is then left alone, so the two stay in step.
  if (!m_Manager.AddTunnel(tunnel)) {
    LogPrint(eLogError, "TransitTunnel: Tunnel with id ", tunnel->GetTunnelID(), " already exists");
    return false;
  }
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  m_TransitTunnels.push_back(std::move(tunnel));
  return true;
}

void TransitTunnels::ManageTransitTunnels(uint64_t now) {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  for (auto it = m_TransitTunnels.begin(); it != m_TransitTunnels.end();) {
    const auto& t = *it;
    const uint64_t created = t->GetCreationTime();
    // For a tunnel created at 1000, age ends it from 1661 and idleness from 1121. The second test
    // catches a clock set back by more than the lifetime, as at 339.
    const bool expired = now > created + TRANSIT_TUNNEL_LIFETIME || now + TRANSIT_TUNNEL_LIFETIME < created ||
                         t->IsUndelivered() ||
                         (now > created + TRANSIT_TUNNEL_IDLE_LIFETIME && !t->GetNumTransmittedBytes());
    if (expired) {
      LogPrint(eLogDebug, "TransitTunnel: Transit tunnel with id ", t->GetTunnelID(), " expired or inactive");
      // t refers into the list node, so its id is used before the erase destroys it.
      m_Manager.RemoveTunnel(t->GetTunnelID());
      it = m_TransitTunnels.erase(it);
    } else {
      t->Cleanup();
      ++it;
    }
  }
}

void TransitTunnels::Run() {
  i2p::util::SetThreadName("TBM");
  std::list<std::shared_ptr<I2NPMessage>> msgs;
  uint64_t lastManageTime = 0;
  while (m_IsRunning) {
    try {
      {
        std::unique_lock<std::mutex> l(m_QueueMutex);
        // a request that came while we were busy is taken without waiting
        if (m_Queue.empty() && m_IsRunning)
          m_QueueCond.wait_for(l, std::chrono::seconds(TRANSIT_TUNNELS_QUEUE_WAIT));
        // Only an exception leaves messages here; the rest of that batch is dropped.
        msgs.clear();
        msgs.swap(m_Queue);
      }
      while (!msgs.empty() && m_IsRunning) {
        auto msg = std::move(msgs.front());
        msgs.pop_front();
        if (!msg) continue;
        const uint8_t type = msg->GetTypeID();
        switch (type) {
          case eI2NPShortTunnelBuild:
            HandleShortTransitTunnelBuildMsg(std::move(msg));
            break;
          case eI2NPVariableTunnelBuild:
            HandleVariableTransitTunnelBuildMsg(std::move(msg));
            break;
          default:
            LogPrint(eLogWarning, "TransitTunnel: Unexpected message type ", int(type));
        }
      }
      if (m_IsRunning) {
        const uint64_t now = i2p::util::NowSeconds();
        // The first pass runs at once, as lastManageTime starts at 0. After a pass at 1000 the
        // next is due from 1015, or when the clock falls below 985.
        if (now >= lastManageTime + TRANSIT_TUNNELS_MANAGE_INTERVAL ||
            now + TRANSIT_TUNNELS_MANAGE_INTERVAL < lastManageTime) {
          ManageTransitTunnels(now);
          lastManageTime = now;
        }
      }
    } catch (std::exception& ex) {
      LogPrint(eLogError, "TransitTunnel: Runtime exception: ", ex.what());
    }
  }
}

}  // namespace tunnel
}  // namespace i2p
