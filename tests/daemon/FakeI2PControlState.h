/*
 * Feeds I2PControl from public fields and keeps what its actions change, so a test can read the
 * effect back. The clock and the fields the actions write are atomic and may be touched while
 * another thread serves requests. The statistics, services, destinations and transit expiration
 * are plain members, so they have to be set before such a thread starts reading them.
 */
#ifndef ZORV_TEST_FAKE_I2P_CONTROL_STATE_H
#define ZORV_TEST_FAKE_I2P_CONTROL_STATE_H

// Router values for I2PControl, fixed by the test, with a settable clock; the actions are
// counted.

#include <atomic>
#include <map>
#include <string>

#include "I2PControlState.h"

namespace zorv_test {

struct FakeI2PControlState : i2p::client::I2PControlState {
  std::atomic<uint64_t> now{1700000000};
  i2p::client::I2PControlRouterStats stats;
  i2p::client::I2PControlClientServices services;
  std::map<std::string, i2p::client::I2PControlLocalDestination> destinations;  // by name
  std::atomic<int> bandwidth{128};
  std::atomic<int> reseeds{0}, stops{0};
  std::atomic<bool> acceptsTunnels{true};
  int transitExpiration = 0;

  uint64_t NowSeconds() const override { return now; }
  i2p::client::I2PControlRouterStats RouterStats() const override { return stats; }
  // Stored without a range check; GetBandwidthLimit then returns the same number.
  void SetBandwidth(int limit) override { bandwidth = limit; }
  int GetBandwidthLimit() const override { return bandwidth; }
  void Reseed() override { reseeds++; }
  void SetAcceptsTunnels(bool accepts) override { acceptsTunnels = accepts; }
  int GetTransitTunnelsExpirationTimeout() const override { return transitExpiration; }
  void StopRouter() override { stops++; }
  i2p::client::I2PControlClientServices ClientServices() const override { return services; }
  std::optional<i2p::client::I2PControlLocalDestination> FindLocalDestination(const std::string& name) const override {
    auto it = destinations.find(name);
    if (it == destinations.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace zorv_test

#endif
