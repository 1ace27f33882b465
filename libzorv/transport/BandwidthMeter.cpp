/*
 * Turns running byte totals into rates and a congestion percentage. Init backdates a full ring of
 * zero totals; each AddSample then overwrites the oldest slot and recomputes the three windows,
 * whose rates GetCongestionLevel weighs against the limits. The ring has no lock, while the rates
 * are atomics, so other threads can read them during sampling.
 */
#include "transport/BandwidthMeter.h"

#include <algorithm>

#include "util/Log.h"

namespace i2p {
namespace transport {

namespace {
constexpr int kWindows[3] = {1, 15, 300};
}

void BandwidthMeter::Init(uint64_t nowMs) {
  for (int i = 0; i < TRAFFIC_SAMPLE_COUNT; i++) {
    m_Samples[i] = TrafficSample{};
    m_Samples[i].timestamp = nowMs - uint64_t(TRAFFIC_SAMPLE_COUNT - 1) * 1000 + uint64_t(i) * 1000;
  }
  m_SamplePtr = TRAFFIC_SAMPLE_COUNT - 1;
}

void BandwidthMeter::AddSample(uint64_t nowMs, uint64_t received, uint64_t sent, uint64_t transit) {
  m_SamplePtr = (m_SamplePtr + 1) % TRAFFIC_SAMPLE_COUNT;
  m_Samples[m_SamplePtr] = TrafficSample{nowMs, received, sent, transit};
  for (int w = 0; w < 3; w++) UpdateBandwidthValues(w, kWindows[w]);
}

void BandwidthMeter::UpdateBandwidthValues(int window, int interval) {
  const TrafficSample& newest = m_Samples[m_SamplePtr];
  // Adding the ring size keeps the index from going negative: at slot 0 an interval of 15 gives
  // 286.
  const TrafficSample& old = m_Samples[(m_SamplePtr - interval + TRAFFIC_SAMPLE_COUNT) % TRAFFIC_SAMPLE_COUNT];
  // The signed cast turns a clock that stepped back into a negative delta; the window then keeps
  // its previous rates.
  const int64_t delta = int64_t(newest.timestamp - old.timestamp);
  if (delta > 0) {
    // Bytes per millisecond scaled to bytes per second: 30000 bytes in 1500 ms give 20000.
    m_In[window] = uint32_t((newest.totalReceivedBytes - old.totalReceivedBytes) * 1000 / uint64_t(delta));
    m_Out[window] = uint32_t((newest.totalSentBytes - old.totalSentBytes) * 1000 / uint64_t(delta));
    m_Transit[window] =
        uint32_t((newest.totalTransitTransmittedBytes - old.totalTransitTransmittedBytes) * 1000 / uint64_t(delta));
  } else
    LogPrint(eLogError, "Transports: Backward clock jump detected, got ", delta, " instead of ", interval * 1000);
}

int BandwidthMeter::GetCongestionLevel(bool longTerm, uint64_t limitKBps, int sharePercent) const {
  const uint64_t limit = limitKBps * 1024;
  const uint64_t transitLimit = (limitKBps * uint64_t(std::max(sharePercent, 0)) / 100) * 1024;
  if (!limit || !transitLimit) return 100;
  uint64_t bw, tbw;
  if (longTerm) {
    bw = std::max(GetInBandwidth5m(), GetOutBandwidth5m());
    tbw = GetTransitBandwidth5m();
  } else {
    bw = std::max(GetInBandwidth15s(), GetOutBandwidth15s());
    tbw = GetTransitBandwidth();
  }
  return int(std::max(bw * 100 / limit, tbw * 100 / transitLimit));
}

}  // namespace transport
}  // namespace i2p
