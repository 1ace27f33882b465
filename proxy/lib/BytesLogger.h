// Byte counts of the relayed traffic, shared by all client connections, and the periodic
// traffic summary built from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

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
};

// The proxy's byte counter: counts travel through a bounded queue to one counting task,
// which alone touches the totals.
class bytesSyncLogger : public bytesLogger, public std::enable_shared_from_this<bytesSyncLogger> {
 public:
  // Counts that may be pending before a caller waits (5 of each kind).
  static constexpr size_t kPendingCounts = 10;

  bytesSyncLogger();
  awaitable<void> AddInbound(int64_t count) override;
  awaitable<void> AddOutbound(int64_t count) override;
  awaitable<std::pair<int64_t, int64_t>> GetStat() override;

 private:
  friend std::shared_ptr<bytesSyncLogger> newBytesSyncLogger();
  using error_code = boost::system::error_code;
  using StatsReply = asio::experimental::concurrent_channel<void(error_code, bytesLoggerStats)>;
  struct Inbound {
    int64_t n;
  };
  struct Outbound {
    int64_t n;
  };
  struct TakeStats {
    std::shared_ptr<StatsReply> reply;
  };
  using Entry = std::variant<Inbound, Outbound, TakeStats>;

  awaitable<void> Count(std::shared_ptr<bytesSyncLogger> self);

  // One queue carries both kinds of count and the requests for the totals, in order.
  asio::experimental::concurrent_channel<void(error_code, Entry)> countChan;
  bytesLoggerStats stats;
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
