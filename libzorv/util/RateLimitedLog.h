#ifndef ZORV_RATE_LIMITED_LOG_H
#define ZORV_RATE_LIMITED_LOG_H

// A kind of log line that others can make the router write at will (malformed datagrams,
// refused connections). Of each period the first line is written; the others are only
// counted, and the first line after the period carries the count of those left out, so a
// flood costs one line a minute and is still seen. The clock is the monotonic one of
// util/Timestamp (tests set its source).

#include <atomic>
#include <cstdint>
#include <mutex>

#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace log {

constexpr uint64_t RATE_LIMITED_LOG_PERIOD = 60000;  // ms between two lines of one kind

// Raised by ResetRateLimitedLogs: every kind starts afresh, its next line is written.
inline std::atomic<uint64_t> g_RateLimitedLogEpoch{0};
inline void ResetRateLimitedLogs() { g_RateLimitedLogEpoch++; }

class RateLimitedLog {
 public:
  explicit RateLimitedLog(uint64_t periodMs = RATE_LIMITED_LOG_PERIOD) : m_Period(periodMs) {}
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // True when a line at nowMs is written; left gives the lines left out before it.
  bool Admit(uint64_t nowMs, uint64_t& left) {
    std::lock_guard<std::mutex> l(m_Mutex);
    const uint64_t epoch = g_RateLimitedLogEpoch.load();
    if (m_Started && epoch == m_Epoch && nowMs < m_PeriodStart + m_Period) {
      m_Left++;
      return false;
    }
    if (epoch != m_Epoch) m_Left = 0;
    m_Started = true;
    m_Epoch = epoch;
    m_PeriodStart = nowMs;
    left = m_Left;
    m_Left = 0;
    return true;
  }

  template <typename... TArgs>
  void Print(LogLevel level, TArgs&&... args) noexcept {
    if (!IsLevelEnabled(level)) return;
    uint64_t left = 0;
    if (!Admit(i2p::util::MonotonicMilliseconds(), left)) return;
    if (left)
      FormatAndEnqueue(level, args..., " (", left, " more of this kind left out since the last one logged)");
    else
      FormatAndEnqueue(level, args...);
  }

 private:
  const uint64_t m_Period;
  std::mutex m_Mutex;
  bool m_Started = false;
  uint64_t m_PeriodStart = 0, m_Left = 0, m_Epoch = 0;
};

}  // namespace log
}  // namespace i2p

#endif
