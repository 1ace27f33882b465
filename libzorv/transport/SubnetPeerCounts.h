#ifndef ZORV_SUBNET_PEER_COUNTS_H
#define ZORV_SUBNET_PEER_COUNTS_H

// Subnet keys of IP addresses and the count of established sessions per subnet, which keeps
// tunnels from taking too many first hops out of one network.

#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace i2p {
namespace transport {

// More established sessions than this in one subnet make it full.
constexpr int MAX_NUM_PEERS_IN_SUBNET = 3;

// IPv4: the /24 network; IPv6: the /56 network with the scope id; a Yggdrasil address
// (200::/7): its node's /64 with the first byte 0x02, so the 0x03 subnet of the same node
// shares it. The unspecified address (no key) for an unspecified address.
boost::asio::ip::address GetSubnetKey(const boost::asio::ip::address& addr);

class SubnetPeerCounts {
 public:
  // Raises the count of the key by one.
  void Add(const boost::asio::ip::address& key);
  // Lowers the count by one and forgets the key at 0; a key without a count is left alone.
  void Remove(const boost::asio::ip::address& key);
  int Get(const boost::asio::ip::address& key) const;
  // The key holds more than MAX_NUM_PEERS_IN_SUBNET sessions.
  bool IsFull(const boost::asio::ip::address& key) const { return Get(key) > MAX_NUM_PEERS_IN_SUBNET; }
  void Clear();

 private:
  mutable std::mutex m_Mutex;
  std::map<boost::asio::ip::address, int> m_Counts;
};

}  // namespace transport
}  // namespace i2p

#endif
