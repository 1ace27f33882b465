#ifndef ZORV_NET_IFACE_H
#define ZORV_NET_IFACE_H

// The router's own network interfaces (addresses and MTUs, read afresh from the system on
// every call) and the classes of addresses and ports it must treat specially.

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace i2p {
namespace util {

// MTUs used when the interface of an address cannot be found or read.
constexpr int kFallbackMTUv4 = 620;
constexpr int kFallbackMTUv6 = 1280;

int GetMTUForAddress(const boost::asio::ip::address& localAddress);
int GetMaxMTUForIPv6(const boost::asio::ip::address& address);
boost::asio::ip::address GetInterfaceAddress(const std::string& ifname, bool ipv6);
bool IsLocalInterfaceAddress(const boost::asio::ip::address& address);
boost::asio::ip::address GetYggdrasilInterfaceAddress();
boost::asio::ip::address GetPublicIPv6InterfaceAddress();

bool IsYggdrasilAddress(const boost::asio::ip::address& address);
bool IsInReservedRange(const boost::asio::ip::address& address);
bool IsReservedPort(uint16_t port);

}  // namespace util
}  // namespace i2p

#endif
