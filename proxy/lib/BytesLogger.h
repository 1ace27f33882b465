// Byte counts of the relayed traffic, shared by all client connections, and the periodic
// traffic summary built from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/Event.h"
#include "common/Runtime.h"
#include "common/Task.h"

namespace glimmet {

struct bytesLoggerStats {
  int64_t outbound = 0;
  int64_t inbound = 0;
};

class bytesLogger {
 public:
  virtual ~bytesLogger() = default;
  // Bytes towards a client.
  virtual awaitable<void> AddInbound(int64_t count) = 0;
  // Bytes from a client.
  virtual awaitable<void> AddOutbound(int64_t count) = 0;
  // The totals since the previous call: (inbound, outbound).
  virtual awaitable<std::pair<int64_t, int64_t>> GetStat() = 0;
  // Counts without waiting, from any thread; false when the count would have to wait (the
  // caller then uses AddInbound or AddOutbound).
  virtual bool TryAddInbound(int64_t) { return false; }
  virtual bool TryAddOutbound(int64_t) { return false; }
};

// The proxy's byte counter. Counts are added to two atomic totals, from any thread and
// without waiting (one count per relayed piece: no hand-off to another thread); the counting
// task alone takes them into the period's totals, on each request for them, which travels
// through its queue in order.
class bytesSyncLogger : public bytesLogger, public std::enable_shared_from_this<bytesSyncLogger> {
 public:
  // Requests for the totals that may be pending before a caller waits.
  static constexpr size_t kPendingRequests = 10;

  bytesSyncLogger();
  awaitable<void> AddInbound(int64_t count) override;
  awaitable<void> AddOutbound(int64_t count) override;
  awaitable<std::pair<int64_t, int64_t>> GetStat() override;
  bool TryAddInbound(int64_t count) override;
  bool TryAddOutbound(int64_t count) override;

 private:
  friend std::shared_ptr<bytesSyncLogger> newBytesSyncLogger();
  using error_code = boost::system::error_code;
  using StatsReply = asio::experimental::concurrent_channel<void(error_code, bytesLoggerStats)>;
  struct TakeStats {
    std::shared_ptr<StatsReply> reply;
  };

  awaitable<void> Count(std::shared_ptr<bytesSyncLogger> self);

  std::atomic<int64_t> inbound{0}, outbound{0};  // counted since the counting task last took them
  asio::experimental::concurrent_channel<void(error_code, TakeStats)> countChan;
  bytesLoggerStats stats;  // touched only by the counting task
};

std::shared_ptr<bytesSyncLogger> newBytesSyncLogger();

// The count divided by 1000, remainder dropped, and "KB".
std::pair<int64_t, std::string> formatTraffic(int64_t count);

class periodicProxyStats : public event::GlimmetEventReceiver,
                           public std::enable_shared_from_this<periodicProxyStats> {
 public:
  void OnNewGlimmetEvent(const event::GlimmetEvent& e) override;
  Error logTick();
  Error Close();
  std::shared_ptr<task::Periodic> Task() const { return task; }

 private:
  friend std::shared_ptr<periodicProxyStats> newPeriodicProxyStats(
      Duration, std::shared_ptr<event::GlimmetEventDispatcher>, std::shared_ptr<bytesLogger>, Clock*);
  std::shared_ptr<bytesLogger> bytesLog;
  std::atomic<int32_t> connectionCount{0};
  std::atomic<uint32_t> failedConnectionCount{0};
  Duration logPeriod{0};
  std::shared_ptr<task::Periodic> task;
  // Weak: the dispatcher holds the summariser as a listener.
  std::weak_ptr<event::GlimmetEventDispatcher> dispatcher;
};

// Makes the summariser; its first summary comes one period later.
std::shared_ptr<periodicProxyStats> newPeriodicProxyStats(Duration period,
                                                          std::shared_ptr<event::GlimmetEventDispatcher> dispatcher,
                                                          std::shared_ptr<bytesLogger> logger,
                                                          Clock* clock = &RealClock());

}  // namespace glimmet
