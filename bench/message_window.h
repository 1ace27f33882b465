#ifndef ZORV_BENCH_MESSAGE_WINDOW_H
#define ZORV_BENCH_MESSAGE_WINDOW_H

// Messages per second with a window of messages in flight: the benchmarks of message paths
// (I2CP, SAM datagrams) and their baselines measure with the same loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace benchrate {

struct Figure {
  double perSecond = 0;
  uint64_t received = 0, lost = 0;
};

// send() one message at a time while fewer than `window` are unread by the receiver, for
// `seconds` or until `cap` arrived; messages that have not arrived 0.5 s after the last
// progress count as lost and open the window again.
template <typename Send>
Figure Measure(Send send, const std::atomic<uint64_t>& received, uint64_t window, double seconds = 3.0,
               uint64_t cap = 24000) {
  using Clock = std::chrono::steady_clock;
  Figure f;
  const uint64_t base = received.load();
  uint64_t sent = 0, lost = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto lastProgress = start;
  uint64_t lastSeen = base;
  while (Clock::now() < end && received.load() - base < cap) {
    const uint64_t got = received.load();
    if (got != lastSeen) {
      lastSeen = got;
      lastProgress = Clock::now();
    }
    if (sent - lost - (got - base) < window) {
      if (!send()) return f;
      sent++;
    } else if (Clock::now() - lastProgress > std::chrono::milliseconds(500)) {
      lost = sent - (got - base);
      lastProgress = Clock::now();
    } else {
      std::this_thread::yield();
    }
  }
  f.received = received.load() - base;
  f.lost = lost;
  f.perSecond = double(f.received) / std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

}  // namespace benchrate

#endif
