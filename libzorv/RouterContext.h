#ifndef ZORV_ROUTER_CONTEXT_H
#define ZORV_ROUTER_CONTEXT_H

// The local router: network id, floodfill flag, transit acceptance, bandwidth class and
// limit, share ratio, family and hidden mode, as set from the options at start-up.

#include <atomic>
#include <cstdint>
#include <string>

#include "Garlic.h"

namespace i2p {

// Bandwidth limits of the class letters, in KB/s.
constexpr uint64_t LOW_BANDWIDTH_LIMIT = 48;
constexpr uint64_t HIGH_BANDWIDTH_LIMIT = 256;
constexpr uint64_t EXTRA_BANDWIDTH_LIMIT = 2048;

class RouterContext : public i2p::garlic::GarlicDestination {
 public:
  RouterContext();

  void SetNetID(int netID) { m_NetID = netID; }
  int GetNetID() const { return m_NetID; }
  void SetFloodfill(bool floodfill) { m_IsFloodfill = floodfill; }
  bool IsFloodfill() const { return m_IsFloodfill; }
  void SetAcceptsTunnels(bool acceptsTunnels) { m_AcceptsTunnels = acceptsTunnels; }
  bool AcceptsTunnels() const { return m_AcceptsTunnels; }
  void SetHiddenMode(bool hide) { m_IsHidden = hide; }
  bool IsHidden() const { return m_IsHidden; }
  void SetShareRatio(int percents);
  int GetShareRatio() const { return m_ShareRatio; }
  void SetFamily(const std::string& family) { m_Family = family; }
  const std::string& GetFamily() const { return m_Family; }

  // Class letter K, L, M, N, O, P or X (any other letter counts as L).
  void SetBandwidthCap(char letter);
  // Limit in KB/s; the class follows from the value.
  void SetBandwidth(int limit);
  uint64_t GetBandwidthLimit() const { return m_BandwidthLimit; }
  // The class letter of the current limit: the letter given or derived from the value.
  char GetBandwidthCap() const { return m_BandwidthCap; }

 private:
  int m_NetID = 2;
  std::atomic<bool> m_IsFloodfill{false}, m_AcceptsTunnels{true}, m_IsHidden{false};
  std::atomic<int> m_ShareRatio{100};
  std::atomic<uint64_t> m_BandwidthLimit{0};
  std::atomic<char> m_BandwidthCap{0};
  std::string m_Family;
};

extern RouterContext context;

}  // namespace i2p

#endif
