#ifndef ZORV_BANDWIDTH_METER_H
#define ZORV_BANDWIDTH_METER_H

// The router's traffic samples: once a second the three byte totals (received, sent, transit)
// go into a ring of 301 samples, and the rates over the last 1, 15 and 300 sample intervals
// follow from the recorded timestamps, so a late timer does not distort them.
//
// Samples are written on the transports manager's thread; the rates are read from any thread.

#include <array>
#include <atomic>
#include <cstdint>

namespace i2p {
namespace transport {

constexpr int TRAFFIC_SAMPLE_COUNT = 301;  // the newest and 300 intervals before it

struct TrafficSample {
  uint64_t timestamp = 0;  // ms on the corrected clock
  uint64_t totalReceivedBytes = 0;
  uint64_t totalSentBytes = 0;
  uint64_t totalTransitTransmittedBytes = 0;
};

class BandwidthMeter {
 public:
  // Fills the ring with zero totals one second apart, the newest taken at nowMs.
  void Init(uint64_t nowMs);
  // Records the next sample and recomputes the three windows.
  void AddSample(uint64_t nowMs, uint64_t received, uint64_t sent, uint64_t transit);

  uint32_t GetInBandwidth() const { return m_In[0]; }
  uint32_t GetOutBandwidth() const { return m_Out[0]; }
  uint32_t GetTransitBandwidth() const { return m_Transit[0]; }
  uint32_t GetInBandwidth15s() const { return m_In[1]; }
  uint32_t GetOutBandwidth15s() const { return m_Out[1]; }
  uint32_t GetTransitBandwidth15s() const { return m_Transit[1]; }
  uint32_t GetInBandwidth5m() const { return m_In[2]; }
  uint32_t GetOutBandwidth5m() const { return m_Out[2]; }
  uint32_t GetTransitBandwidth5m() const { return m_Transit[2]; }

  // Percent of the limits in use: bandwidth limit in KB/s and the transit share in percent;
  // 100 when either limit is 0. Long term uses the 5-minute rates, short term the 15-second
  // rates and the last second's transit rate. May exceed 100.
  int GetCongestionLevel(bool longTerm, uint64_t limitKBps, int sharePercent) const;

  const TrafficSample& GetSample(int index) const { return m_Samples[index]; }
  int GetSamplePtr() const { return m_SamplePtr; }

 private:
  void UpdateBandwidthValues(int window, int interval);

  std::array<TrafficSample, TRAFFIC_SAMPLE_COUNT> m_Samples{};
  int m_SamplePtr = TRAFFIC_SAMPLE_COUNT - 1;
  // windows of 1, 15 and 300 sample intervals
  std::atomic<uint32_t> m_In[3]{}, m_Out[3]{}, m_Transit[3]{};
};

}  // namespace transport
}  // namespace i2p

#endif
