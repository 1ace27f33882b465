/*
 * Keeps a map from address to ban expiry behind one mutex, which each operation holds from start
 * to end. Expired entries leave through a query for their address or in bulk through Cleanup, and
 * both count an expiry equal to now as over.
 */
#include "transport/BannedIPs.h"

namespace i2p {
namespace transport {

bool BannedIPs::Add(const boost::asio::ip::address& addr, uint64_t expiry) {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Expiries.emplace(addr, expiry).second;
}

bool BannedIPs::IsBanned(const boost::asio::ip::address& addr, uint64_t now) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Expiries.find(addr);
  if (it == m_Expiries.end()) return false;
  if (now < it->second) return true;
  m_Expiries.erase(it);
  return false;
}

void BannedIPs::Cleanup(uint64_t now) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // The iterator returned by erase replaces the invalidated one.
  for (auto it = m_Expiries.begin(); it != m_Expiries.end();)
    it = it->second <= now ? m_Expiries.erase(it) : std::next(it);
}

size_t BannedIPs::GetSize() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Expiries.size();
}

void BannedIPs::Clear() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Expiries.clear();
}

}  // namespace transport
}  // namespace i2p
