#ifndef ZORV_BANNED_IPS_H
#define ZORV_BANNED_IPS_H

// Addresses banned for a while after a misbehaving handshake, by exact address, with their
// expiry in monotonic seconds.

#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace i2p {
namespace transport {

// A ban lasts this long plus a random part below the spread (seconds).
constexpr uint64_t TRANSPORTS_BAN_DURATION = 1800;
constexpr uint64_t TRANSPORTS_BAN_DURATION_SPREAD = 540;

class BannedIPs {
 public:
  // Bans the address until expiry; an address already banned keeps its earlier expiry.
  // True when it was not banned yet.
  bool Add(const boost::asio::ip::address& addr, uint64_t expiry);
  // Banned while now is below the expiry; an expired entry is erased by the query.
  bool IsBanned(const boost::asio::ip::address& addr, uint64_t now);
  // Erases every entry whose expiry is at or below now.
  void Cleanup(uint64_t now);
  size_t GetSize() const;
  void Clear();

 private:
  mutable std::mutex m_Mutex;
  std::map<boost::asio::ip::address, uint64_t> m_Expiries;
};

}  // namespace transport
}  // namespace i2p

#endif
