/*
 * Maps an address to the key of its network and counts sessions per key under a mutex. Callers
 * must pass Add and Remove the same key, since neither derives it from an address.
 */
#include "transport/SubnetPeerCounts.h"

#include "util/NetIface.h"

namespace i2p {
namespace transport {

boost::asio::ip::address GetSubnetKey(const boost::asio::ip::address& addr) {
  if (addr.is_unspecified()) return {};
  if (addr.is_v4()) {
    auto bytes = addr.to_v4().to_bytes();
    bytes[3] = 0;
    return boost::asio::ip::address_v4(bytes);
  }
  const auto v6 = addr.to_v6();
  auto bytes = v6.to_bytes();
  if (i2p::util::IsYggdrasilAddress(addr)) {
    bytes[0] = 0x02;
    for (size_t i = 8; i < bytes.size(); i++) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes);
  }
  // Keeps the first 7 bytes, which are 56 bits, and clears the other 9.
  for (size_t i = 7; i < bytes.size(); i++) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes, v6.scope_id());
}

void SubnetPeerCounts::Add(const boost::asio::ip::address& key) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // A new key starts at 0, so its first session makes it 1. Remove erases at 1, so no entry with 0
  // stays in the map.
  m_Counts[key]++;
}

void SubnetPeerCounts::Remove(const boost::asio::ip::address& key) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Counts.find(key);
  if (it == m_Counts.end()) return;
  if (it->second > 1)
    it->second--;
  else
    m_Counts.erase(it);
}

int SubnetPeerCounts::Get(const boost::asio::ip::address& key) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Counts.find(key);
  return it == m_Counts.end() ? 0 : it->second;
}

void SubnetPeerCounts::Clear() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Counts.clear();
}

}  // namespace transport
}  // namespace i2p
