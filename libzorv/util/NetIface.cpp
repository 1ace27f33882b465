/*
 * Answers questions about the host's interfaces and classifies addresses and ports. The interface
 * queries take a new InterfaceList on each call and walk it to the first match: FindMTU serves the
 * MTU lookup and the local-address test, FindIPv6Address the two searches by leading byte, and
 * GetInterfaceAddress does its own walk by name. Failures are not thrown for a missing match; each
 * query has a fallback value, such as a default MTU, the loopback address or ::. The
 * classification functions use only their argument and fixed tables, which are built on first use
 * and not changed afterwards.
 */
#include "util/NetIface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/Log.h"

namespace i2p {
namespace util {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// The system's interface-address list, released when it goes out of scope.
class InterfaceList {
 public:
  // errno is taken in the same expression as the call, before any other call can overwrite it.
  InterfaceList() : m_Error(getifaddrs(&m_List) == 0 ? 0 : errno) {}
  ~InterfaceList() {
    // Entries, and the names and addresses they point to, belong to the list and die here, so a
    // pointer to one must not outlive the InterfaceList.
    if (m_List) freeifaddrs(m_List);
  }
  InterfaceList(const InterfaceList&) = delete;
  InterfaceList& operator=(const InterfaceList&) = delete;
  bool Ok() const { return m_Error == 0; }
  int Error() const { return m_Error; }
  const ifaddrs* begin() const { return m_List; }

 private:
  // Must stay declared before m_Error: members are initialized in this order, and the getifaddrs
  // call in m_Error's initializer writes m_List. The other way round, the nullptr here would
  // overwrite the list just obtained.
  ifaddrs* m_List = nullptr;
  int m_Error;
};

bool HoldsAddress(const ifaddrs* entry, const address& addr) {
  // The system may list an interface entry without an address, so the pointer is tested before its
  // family is read.
  if (!entry->ifa_addr) return false;
  if (addr.is_v4()) {
    if (entry->ifa_addr->sa_family != AF_INET) return false;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const auto bytes = addr.to_v4().to_bytes();
    // Both sides are in network byte order, so the raw bytes compare without conversion.
    return std::memcmp(&sin->sin_addr, bytes.data(), 4) == 0;
  }
  if (entry->ifa_addr->sa_family != AF_INET6) return false;
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
  const auto bytes = addr.to_v6().to_bytes();
  // Only the 16 address bytes count; the scope id is left out, so the same link-local address on
  // two interfaces matches whichever is listed first.
  return std::memcmp(&sin6->sin6_addr, bytes.data(), 16) == 0;
}

// The caller must have checked that the entry has an address of family AF_INET6; the cast relies
// on it.
address_v6 ToAddressV6(const ifaddrs* entry) {
  address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
  return address_v6(bytes);
}

// The MTU of the interface holding exactly this address; 0 when it cannot be found or read.
int FindMTU(const address& addr, bool warnNotFound) {
  InterfaceList list;
  if (!list.Ok()) {
    LogPrint(eLogError, "NetIface: Can't call getifaddrs(): ", std::strerror(list.Error()));
    return 0;
  }
  const ifaddrs* found = nullptr;
  for (const ifaddrs* e = list.begin(); e; e = e->ifa_next) {
    if (HoldsAddress(e, addr)) {
      found = e;
      break;
    }
  }
  if (!found) {
    if (warnNotFound) LogPrint(eLogWarning, "NetIface: Interface for local address", addr.to_string(), " not found");
    return 0;
  }
  // The socket only gives ioctl a descriptor to work on; nothing is bound or sent.
  int fd = socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) {
    LogPrint(eLogError, "NetIface: Failed to create datagram socket");
    return 0;
  }
  ifreq ifr{};
  // ifr was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays null-terminated.
  // The ioctl below finds the interface by this name.
  std::strncpy(ifr.ifr_name, found->ifa_name, IFNAMSIZ - 1);  // at most 15 characters
  int mtu = 0;
  if (ioctl(fd, SIOCGIFMTU, &ifr) < 0)
    LogPrint(eLogError, "NetIface: Failed to run ioctl: ", std::strerror(errno));
  else
    mtu = ifr.ifr_mtu;
  // Reached whether or not the ioctl worked, so the descriptor is released on both paths; mtu is
  // still 0 after a failure.
  close(fd);
  return mtu;
}

// The first IPv6 interface address that passes the test; :: when there is none.
address FindIPv6Address(const std::function<bool(const address_v6&)>& test) {
  try {
    InterfaceList list;
    if (list.Ok()) {
      for (const ifaddrs* e = list.begin(); e; e = e->ifa_next) {
        if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET6) continue;
        auto a = ToAddressV6(e);
        if (test(a)) return a;
      }
    }
  } catch (const std::exception& ex) {
    LogPrint(eLogError, "NetIface: Exception while searching ipv6 address using ifaddr: ", ex.what());
  }
  // A failed getifaddrs call, a caught exception and a list without a match all end here, so the
  // caller sees :: in each case.
  LogPrint(eLogWarning, "NetIface: Interface with ipv6 network address not found");
  return address_v6();
}

// The two accepted first bytes are the whole of 0200::/7: 0x02 and 0x03 differ only in their
// eighth bit.
bool IsYggdrasilV6(const address_v6& a) {
  const uint8_t first = a.to_bytes()[0];
  return first == 0x02 || first == 0x03;
}

}  // namespace

int GetMTUForAddress(const address& localAddress) {
  // Chosen by address family: 1280 for IPv6 and 620 for IPv4. FindMTU reports its failures as 0,
  // which the test below turns into this value.
  const int fallback = localAddress.is_v6() ? kFallbackMTUv6 : kFallbackMTUv4;
  int mtu = FindMTU(localAddress, true);
  return mtu > 0 ? mtu : fallback;
}

// Looks at the first four address bytes alone and asks no interface. 2001:470:1::1 gives 1480,
// while other IPv6 prefixes and IPv4 addresses give 1500.
int GetMaxMTUForIPv6(const address& addr) {
  if (addr.is_v6()) {
    const auto b = addr.to_v6().to_bytes();
    // tunnel brokers whose links carry 20 bytes less
    if ((b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x04 && b[3] == 0x70) ||
        (b[0] == 0x26 && b[1] == 0x00 && b[2] == 0x70 && b[3] == 0xff))
      return 1480;
  }
  return 1500;
}

address GetInterfaceAddress(const std::string& ifname, bool ipv6) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  try {
    InterfaceList list;
    if (list.Ok()) {
      for (const ifaddrs* e = list.begin(); e; e = e->ifa_next) {
        // Comparing a std::string with ifa_name compares the characters, not the pointers. An
        // interface can appear in several entries, one for each address, so the family must match
        // too.
        if (!e->ifa_addr || e->ifa_addr->sa_family != family || ifname != e->ifa_name) continue;
        char text[INET6_ADDRSTRLEN] = {0};
        const void* src = ipv6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr)
                               : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr);
        // The address goes through text to become a boost address, and INET6_ADDRSTRLEN is large
        // enough for both families. If inet_ntop fails, the walk goes on to the next entry.
        if (inet_ntop(family, src, text, sizeof(text))) return boost::asio::ip::make_address(text);
      }
    }
  } catch (const std::exception& ex) {
    LogPrint(eLogError, "NetIface: Exception while searching address using ifaddr: ", ex.what());
  }
  LogPrint(eLogWarning, "NetIface: Cannot find ", ipv6 ? "IPv6" : "IPv4", " address for interface ", ifname);
  // The fallback has the requested family, so a caller that asked for IPv6 gets ::1 and not
  // 127.0.0.1.
  return ipv6 ? address(address_v6::loopback()) : address(address_v4::loopback());
}

// True needs both a matching interface and a readable MTU above 0. The false argument keeps a
// plain "not local" answer from logging a warning.
bool IsLocalInterfaceAddress(const address& addr) { return FindMTU(addr, false) > 0; }

address GetYggdrasilInterfaceAddress() { return FindIPv6Address(IsYggdrasilV6); }

address GetPublicIPv6InterfaceAddress() {
  return FindIPv6Address([](const address_v6& a) {
    const uint8_t first = a.to_bytes()[0];
    return (first >= 0x20 && first <= 0x2f) || first >= 0xfc;
  });
}

// The is_v6 test has to come first, since to_v6 throws for an IPv4 address.
bool IsYggdrasilAddress(const address& addr) { return addr.is_v6() && IsYggdrasilV6(addr.to_v6()); }

bool IsInReservedRange(const address& addr) {
  if (addr.is_unspecified()) return false;
  if (addr.is_v4()) {
    // Built once, on the first IPv4 call; C++ makes this initialization of a local static
    // thread-safe.
    static const std::vector<std::pair<uint32_t, uint32_t>> reservedV4 = [] {
      const char* const texts[][2] = {
          {"0.0.0.0", "0.255.255.255"},       {"10.0.0.0", "10.255.255.255"},
          {"100.64.0.0", "100.127.255.255"},  {"127.0.0.0", "127.255.255.255"},
          {"169.254.0.0", "169.254.255.255"}, {"172.16.0.0", "172.31.255.255"},
          {"192.0.0.0", "192.0.0.255"},       {"192.0.2.0", "192.0.2.255"},
          {"192.88.99.0", "192.88.99.255"},   {"192.168.0.0", "192.168.255.255"},
          {"198.18.0.0", "198.19.255.255"},   {"198.51.100.0", "198.51.100.255"},
          {"203.0.113.0", "203.0.113.255"},   {"224.0.0.0", "255.255.255.255"}};
      std::vector<std::pair<uint32_t, uint32_t>> v;
      for (const auto& r : texts)
        v.emplace_back(boost::asio::ip::make_address_v4(r[0]).to_uint(), boost::asio::ip::make_address_v4(r[1]).to_uint());
      return v;
    }();
    const uint32_t a = addr.to_v4().to_uint();
    for (const auto& r : reservedV4)
      if (a >= r.first && a <= r.second) return true;
    return false;
  }
  using Bytes = address_v6::bytes_type;
  static const std::vector<std::pair<Bytes, Bytes>> reservedV6 = [] {
    const char* const texts[][2] = {{"64:ff9b::", "64:ff9b:ffff:ffff:ffff:ffff:ffff:ffff"},
                                    {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
                                    {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
                                    {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
                                    {"ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
                                    {"::1", "::1"},
                                    {"::ffff:0:0", "::ffff:ffff:ffff"}};
    std::vector<std::pair<Bytes, Bytes>> v;
    for (const auto& r : texts)
      v.emplace_back(boost::asio::ip::make_address_v6(r[0]).to_bytes(), boost::asio::ip::make_address_v6(r[1]).to_bytes());
    return v;
  }();
  const Bytes a = addr.to_v6().to_bytes();
  for (const auto& r : reservedV6)
    if (a >= r.first && a <= r.second) return true;  // std::array compares bytewise, big-endian
  // Yggdrasil addresses are not in the table but count as reserved too.
  return IsYggdrasilAddress(addr);
}

bool IsReservedPort(uint16_t port) {
  static const std::unordered_set<uint16_t> reservedPorts = {
      9119,  9150,  9306,  9312,  9389,  9418,  9535,  9536,  9695,  9800,  9899,  10000, 10050,
      10051, 10110, 10212, 10933, 11001, 11112, 11235, 11371, 12222, 12223, 13075, 13400, 13720,
      13721, 13724, 13782, 13783, 13785, 13786, 15345, 16992, 16993, 16994, 16995, 17224, 17225,
      17500, 18104, 19788, 19812, 19813, 19814, 19999, 20000, 24465, 24554, 26000, 27000, 27001,
      27002, 27003, 27004, 27005, 27006, 27007, 27008, 27009, 28000};
  // Only listed numbers match: 10050 is reserved, 10052 is not, and low ports such as 80 give
  // false.
  return reservedPorts.count(port) > 0;
}

}  // namespace util
}  // namespace i2p
