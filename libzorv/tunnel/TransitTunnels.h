#ifndef ZORV_TRANSIT_TUNNELS_H
#define ZORV_TRANSIT_TUNNELS_H

// The transit tunnels this router carries for others, and the "TBM" thread that answers their
// build requests (ShortTunnelBuild and VariableTunnelBuild) and expires them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "data/Identity.h"
#include "tunnel/TransitTunnel.h"

namespace i2p {
class RouterContext;
struct I2NPMessage;
namespace util {
class Mapping;
}
namespace tunnel {

class Tunnels;

// Seconds a transit tunnel lives from its creation, and without any traffic.
constexpr uint32_t TRANSIT_TUNNEL_LIFETIME = 660;
constexpr uint32_t TRANSIT_TUNNEL_IDLE_LIFETIME = 120;
// Seconds between two housekeeping passes of "TBM".
constexpr uint64_t TRANSIT_TUNNELS_MANAGE_INTERVAL = 15;
// Seconds "TBM" waits at most for the next build request.
constexpr int TRANSIT_TUNNELS_QUEUE_WAIT = 10;
// Build requests waiting for "TBM"; a request beyond it is dropped.
constexpr size_t TRANSIT_TUNNELS_MAX_QUEUED_BUILD_MSGS = 100;

// Variable build records (528 bytes; 464 bytes of clear text)
constexpr size_t TUNNEL_BUILD_RECORD_SIZE = 528;
constexpr size_t TUNNEL_BUILD_RECORD_CLEAR_TEXT_SIZE = 464;
constexpr size_t TUNNEL_BUILD_RECORD_ENCRYPTED_OFFSET = 16;
constexpr size_t TUNNEL_BUILD_RECORD_LAYER_KEY_OFFSET = 40;
constexpr size_t TUNNEL_BUILD_RECORD_IV_KEY_OFFSET = 72;
constexpr size_t TUNNEL_BUILD_RECORD_REPLY_KEY_OFFSET = 104;
constexpr size_t TUNNEL_BUILD_RECORD_REPLY_IV_OFFSET = 136;
constexpr size_t TUNNEL_BUILD_RECORD_FLAG_OFFSET = 152;
constexpr size_t TUNNEL_BUILD_RECORD_SEND_MSG_ID_OFFSET = 164;
constexpr size_t TUNNEL_BUILD_REPLY_RECORD_CODE_OFFSET = 511;
// Short request: the layer encryption type (0 is the only one)
constexpr size_t SHORT_REQUEST_RECORD_LAYER_ENCRYPTION_TYPE_OFFSET = 43;
// Short reply: the options mapping fills at most this much in front of the code
constexpr size_t SHORT_REPLY_RECORD_MAX_OPTIONS_SIZE = 201;

constexpr uint8_t TUNNEL_BUILD_REPLY_ACCEPTED = 0;
constexpr uint8_t TUNNEL_BUILD_REPLY_DECLINED = 30;

class TransitTunnels {
 public:
  // The tunnels manager whose table routes data to the transit tunnels, and the router they
  // are relayed by (its keys open the requests, its state and limits decide on them).
  TransitTunnels(Tunnels& manager, i2p::RouterContext& context);
  ~TransitTunnels();
  TransitTunnels(const TransitTunnels&) = delete;
  TransitTunnels& operator=(const TransitTunnels&) = delete;

  void Start();
  void Stop();
  bool IsRunning() const { return m_IsRunning; }

  // A build request for "TBM"; called on "Tunnels". Dropped when 100 are waiting.
  void PostTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage> msg);
  size_t GetTBMQueueSize() const;
  // For Tunnels::SetBuildMessageHandlers: the build requests that are not replies to our own
  // builds go to the queue.
  std::function<void(std::shared_ptr<I2NPMessage>)> GetBuildRequestHandler();

  size_t GetNumTransitTunnels() const;
  std::list<std::shared_ptr<TransitTunnel>> GetTransitTunnels() const;
  // Seconds until the last transit tunnel expires (0 with none).
  int GetTransitTunnelsExpirationTimeout() const;
  // Messages waiting for the "TBM" thread.
  size_t GetQueueSize() const {
    std::lock_guard<std::mutex> l(m_QueueMutex);
    return m_Queue.size();
  }
  // Into the manager's table and the list; false when the id is taken.
  bool AddTransitTunnel(std::shared_ptr<TransitTunnel> tunnel);
  // Housekeeping at that time (seconds): removes expired and idle tunnels, cleans the others.
  void ManageTransitTunnels(uint64_t now);

  // The build requests; "TBM" calls them (tests call them directly, on one thread).
  void HandleShortTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg);
  void HandleVariableTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg);

  // Sources of the acceptance steps; null restores the default. Congestion in percent (the
  // router's level, or the transit load if that is larger); the transit bandwidth of the last
  // second in bytes/s; the draw of the congestion step (the generator of this object).
  void SetCongestionSource(std::function<int()> source) { m_CongestionSource = std::move(source); }
  void SetTransitBandwidthSource(std::function<uint32_t()> source) { m_TransitBandwidthSource = std::move(source); }
  void SetCongestionDraw(std::function<uint32_t()> draw) { m_CongestionDraw = std::move(draw); }

 private:
  struct Request {
    uint32_t receiveTunnelID = 0, nextTunnelID = 0;
    i2p::data::IdentHash nextIdent;
    const uint8_t* layerKey = nullptr;
    const uint8_t* ivKey = nullptr;
    uint8_t flags = 0;
    // The receive id, next id and next router: at the same offsets in both forms.
    void ReadIds(const uint8_t* clearText);
    bool IsGateway() const;
    bool IsEndpoint() const;
  };

  void Run();
  // The steps every request passes: code 0 with the registered tunnel, or 30. The options of
  // a short request, when given, may ask for bandwidth: granted is what we give.
  uint8_t Decide(const Request& request, const i2p::util::Mapping* options, uint32_t& granted,
                 std::shared_ptr<TransitTunnel>& tunnel);
  bool CheckBandwidth(const i2p::util::Mapping& options, uint32_t& granted) const;
  int GetCongestion() const;
  uint32_t DrawCongestion();
  bool HandleBuildRequestRecords(int num, uint8_t* records, uint8_t* clearText);

  Tunnels& m_Manager;
  i2p::RouterContext& m_Context;

  std::atomic<bool> m_IsRunning{false};
  std::unique_ptr<std::thread> m_Thread;

  mutable std::mutex m_TunnelsMutex;
  std::list<std::shared_ptr<TransitTunnel>> m_TransitTunnels;

  mutable std::mutex m_QueueMutex;
  std::condition_variable m_QueueCond;
  std::list<std::shared_ptr<I2NPMessage>> m_Queue;

  std::mt19937 m_Rng;  // "TBM" only
  std::function<int()> m_CongestionSource;
  std::function<uint32_t()> m_TransitBandwidthSource;
  std::function<uint32_t()> m_CongestionDraw;
};

}  // namespace tunnel
}  // namespace i2p

#endif
