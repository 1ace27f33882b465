/*
 * Counts relayed bytes and turns them, with connection counts, into a periodic summary event.
 * Callers add to two atomics from any thread; one long-running task empties them whenever a
 * request arrives on its channel and answers on the channel that came with the request. The
 * summariser collects connection events between ticks, and on each tick fetches the byte totals,
 * resets its own counters and sends one event.
 */
#include "lib/BytesLogger.h"

#include <boost/asio/as_tuple.hpp>

namespace glimmet {

bytesSyncLogger::bytesSyncLogger() : countChan(Runtime::Get().Executor(), kPendingRequests) {}

std::shared_ptr<bytesSyncLogger> newBytesSyncLogger() {
  // The task is started here and not in the constructor, because it needs a shared_ptr to the
  // finished object.
  auto l = std::make_shared<bytesSyncLogger>();
  Spawn(l->Count(l));
  return l;
}

awaitable<void> bytesSyncLogger::Count([[maybe_unused]] std::shared_ptr<bytesSyncLogger> self) {
  // Runs for the life of the process. The logger is kept alive by this task from the call on
  // (the parameter lives in the coroutine frame), not only once the task first runs.
  for (;;) {
    auto [ec, take] = co_await countChan.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Every count added before the request is in the totals by now.
    stats.inbound += inbound.exchange(0);
    // exchange reads and zeroes in one step, so an add made at the same moment lands in this total
    // or the next, never in both.
    stats.outbound += outbound.exchange(0);
    // The reply channel has room for one item, so this succeeds even if the requester is not
    // receiving yet.
    take.reply->try_send(error_code{}, stats);
    stats = bytesLoggerStats{};
  }
}

awaitable<void> bytesSyncLogger::AddInbound(int64_t count) {
  TryAddInbound(count);
  co_return;
}

awaitable<void> bytesSyncLogger::AddOutbound(int64_t count) {
  TryAddOutbound(count);
  co_return;
}

bool bytesSyncLogger::TryAddInbound(int64_t count) {
  inbound.fetch_add(count);
  return true;
}

bool bytesSyncLogger::TryAddOutbound(int64_t count) {
  outbound.fetch_add(count);
  return true;
}

awaitable<std::pair<int64_t, int64_t>> bytesSyncLogger::GetStat() {
  auto ex = co_await asio::this_coro::executor;
  auto reply = std::make_shared<StatsReply>(ex, 1);
  TakeStats take{reply};
  co_await countChan.async_send(error_code{}, std::move(take), asio::as_tuple(asio::use_awaitable));
  auto [ec, s] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return std::make_pair(s.inbound, s.outbound);
}

// 2500 gives 2 and "KB"; 999 gives 0.
std::pair<int64_t, std::string> formatTraffic(int64_t count) { return {count / 1000, "KB"}; }

std::shared_ptr<periodicProxyStats> newPeriodicProxyStats(Duration period,
                                                          std::shared_ptr<event::GlimmetEventDispatcher> dispatcher,
                                                          std::shared_ptr<bytesLogger> logger, Clock* clock) {
  auto s = std::make_shared<periodicProxyStats>();
  s->logPeriod = period;
  s->dispatcher = std::move(dispatcher);
  s->bytesLog = std::move(logger);
  // A strong pointer would form a cycle, since the summariser owns the task that owns this
  // callback.
  std::weak_ptr<periodicProxyStats> weak = s;
  s->task = task::Periodic::Make(period, [weak]() -> Error {
    auto self = weak.lock();
    return self ? self->logTick() : Error();
  });
  s->task->clock = clock;
  s->task->WaitThenStart();
  return s;
}

void periodicProxyStats::OnNewGlimmetEvent(const event::GlimmetEvent& e) {
  if (dynamic_cast<const event::EventOnProxyConnectionOver*>(&e)) {
    connectionCount.fetch_add(1);
  } else if (dynamic_cast<const event::EventOnProxyConnectionFailed*>(&e)) {
    failedConnectionCount.fetch_add(1);
  }
}

Error periodicProxyStats::logTick() {
  // Holds the calling thread until the counting task has answered.
  auto [inbound, outbound] = BlockOn(bytesLog->GetStat());
  event::EventOnProxyStats ev;
  ev.ConnectionCount = connectionCount.exchange(0);
  ev.FailedConnectionCount = failedConnectionCount.exchange(0);
  std::tie(ev.InboundBytes, ev.InboundUnit) = formatTraffic(inbound);
  std::tie(ev.OutboundBytes, ev.OutboundUnit) = formatTraffic(outbound);
  ev.SummaryInterval = logPeriod;
  if (auto d = dispatcher.lock()) d->OnNewGlimmetEvent(ev);
  return Error();
}

Error periodicProxyStats::Close() { return task->Close(); }

}  // namespace glimmet
