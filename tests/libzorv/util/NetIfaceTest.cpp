/*
 * Checks address and port classification against tables of edge values, and interface lookups
 * against a network layout built for the test. The namespace tests create two interfaces with
 * `ip`, then run the lookups on a separate thread that has entered the namespace, so the host's
 * own interfaces do not influence the answers. Warnings are collected by a LogCapture opened
 * before the lookups and read after that thread has been joined. Where the namespace or its
 * interfaces cannot be made, those tests are skipped rather than failed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "util/LogCapture.h"
#include "util/NetIface.h"

using namespace i2p::util;
using boost::asio::ip::make_address;

TEST(NetIface, ReservedRanges) {
  struct Case {
    const char* addr;
    bool reserved;
  };
  const Case cases[] = {
      // the unspecified addresses are not reserved
      {"0.0.0.0", false}, {"::", false},
      // examples of the description
      {"198.19.0.1", true}, {"100.64.0.1", true}, {"::ffff:1.2.3.4", true}, {"fe80::1", true}, {"201::1", true},
      {"8.8.8.8", false}, {"2a00::1", false},
      // IPv4 table edges
      {"0.0.0.1", true}, {"0.255.255.255", true}, {"1.0.0.0", false},
      {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      {"100.63.255.255", false}, {"100.127.255.255", true}, {"100.128.0.0", false},
      {"126.255.255.255", false}, {"127.0.0.1", true}, {"127.255.255.255", true}, {"128.0.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true}, {"169.255.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.0.0.0", true}, {"192.0.0.255", true}, {"192.0.1.0", false}, {"192.0.2.0", true}, {"192.0.3.0", false},
      {"192.88.98.255", false}, {"192.88.99.1", true}, {"192.88.100.0", false},
      {"192.167.255.255", false}, {"192.168.1.1", true}, {"192.169.0.0", false},
      {"198.17.255.255", false}, {"198.18.0.0", true}, {"198.20.0.0", false},
      {"198.51.99.255", false}, {"198.51.100.9", true}, {"198.51.101.0", false},
      {"203.0.112.255", false}, {"203.0.113.255", true}, {"203.0.114.0", false},
      {"223.255.255.255", false}, {"224.0.0.0", true}, {"255.255.255.255", true},
      // IPv6 table edges
      {"64:ff9a:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"64:ff9b::", true},
      {"64:ff9b:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"64:ff9c::", false},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"2001:db8::", true}, {"2001:db9::", false},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"fc00::", true}, {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe00::", false}, {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fec0::", false}, {"ff00::", true}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"::1", true}, {"::2", false},
      {"::fffe:ffff:ffff", false}, {"::ffff:0:0", true}, {"::ffff:ffff:ffff", true}, {"::1:0:0:0", false},
      // Yggdrasil: 200::/7
      {"1ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"200::", true}, {"3ff:ffff::1", true}, {"400::", false},
      {"2001:4860::8888", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInReservedRange(make_address(c.addr)), c.reserved) << c.addr;
}

// A /7 fixes the top seven bits, so a first byte of 0x02 or 0x03 matches: 3ff:ffff:: is inside,
// 1ff::1 and 400:: are not. The IPv4 rows start with the bytes 2 and 3 as well and must still be
// refused, also in mapped form.
TEST(NetIface, YggdrasilAddresses) {
  struct Case {
    const char* addr;
    bool ygg;
  };
  const Case cases[] = {{"200::1", true},   {"201:abcd::1", true}, {"300::", true},  {"3ff:ffff::", true},
                        {"1ff::1", false},  {"400::", false},      {"::", false},    {"2001:db8::1", false},
                        {"2.0.0.1", false}, {"3.1.2.3", false},    {"::ffff:2.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsYggdrasilAddress(make_address(c.addr)), c.ygg) << c.addr;
}

// Two /32 prefixes are expected to give 1480 and everything else in the table 1500. The neighbours
// 2001:46f, 2001:471, 2600:70fe and 2600:7100 show that the full 32 bits are compared.
TEST(NetIface, MaxMTUForIPv6) {
  struct Case {
    const char* addr;
    int mtu;
  };
  const Case cases[] = {{"2001:470::1", 1480},   {"2001:470:ffff::1", 1480}, {"2001:471::1", 1500},
                        {"2001:46f::1", 1500},   {"2600:70ff::1", 1480},     {"2600:7100::1", 1500},
                        {"2600:70fe::1", 1500},  {"2a00::1", 1500},          {"::", 1500}};
  for (const auto& c : cases) EXPECT_EQ(GetMaxMTUForIPv6(make_address(c.addr)), c.mtu) << c.addr;
}

TEST(NetIface, ReservedPorts) {
  struct Case {
    uint16_t port;
    bool reserved;
  };
  const Case cases[] = {{10000, true}, {27005, true},  {9111, false},  {30777, false}, {9119, true},
                        {28000, true}, {27010, false}, {9120, false},  {0, false},     {65535, false}};
  for (const auto& c : cases) EXPECT_EQ(IsReservedPort(c.port), c.reserved) << c.port;
  int count = 0;
  // The counter is wider than a port on purpose: a uint16_t would wrap from 65535 to 0 and the
  // loop would not end.
  for (uint32_t p = 0; p <= 65535; p++) count += IsReservedPort(uint16_t(p));
  // The total over the whole port space catches an added or lost port that the table does not
  // list.
  EXPECT_EQ(count, 61);
}

// Expects a host whose loopback is up and holds 127.0.0.1. The expected MTU is read from sysfs,
// because it differs between systems.
TEST(NetIface, LoopbackOfThisHost) {
  int loMtu = 0;
  std::ifstream("/sys/class/net/lo/mtu") >> loMtu;
  // A file that cannot be read leaves loMtu at 0, and the test stops here instead of comparing
  // with it.
  ASSERT_GT(loMtu, 0);
  EXPECT_EQ(GetMTUForAddress(make_address("127.0.0.1")), loMtu);
  EXPECT_TRUE(IsLocalInterfaceAddress(make_address("127.0.0.1")));
  EXPECT_EQ(GetInterfaceAddress("lo", false), make_address("127.0.0.1"));
}

namespace {

// Gives back the status of std::system, where 0 means the command succeeded. Output is discarded,
// so callers have to say in their own message what failed.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A network namespace of this test process with two interfaces:
//   zt0: MTU 1400, 198.51.100.7/24 and 2001:db8:1::7/64
//   zt1: MTU 1500, 201:1::7/64 (Yggdrasil range), no IPv4
// Dummy interfaces where the kernel has them, else a veth pair inside the namespace. No
// link-local addresses, so every address is known.
class NetIfaceNamespace : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart.
    m_Name = "zorvtest" + std::to_string(getpid());
    // Clears a namespace of the same name left by an earlier run that did not reach TearDown.
    // Normally there is none and the command fails, so its status is ignored.
    Shell("ip netns del " + m_Name);
    if (Shell("ip netns add " + m_Name) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (`ip netns add` failed: needs root and iproute2)";
    // Set only once the namespace exists. GoogleTest calls TearDown after a skipped or failed
    // SetUp too, and it must delete only what was made here.
    m_Made = true;
    const std::string ip = "ip -n " + m_Name + " ";
    // The first add doubles as the probe for dummy support. In the veth branch one command creates
    // both ends, so zt1 needs no add of its own.
    if (Shell(ip + "link add zt0 type dummy") == 0) {
      if (Shell(ip + "link add zt1 type dummy") != 0) GTEST_SKIP() << "cannot add a second dummy interface";
    } else if (Shell(ip + "link add zt0 type veth peer name zt1") == 0)
      std::cout << "the kernel has no dummy interfaces: using a veth pair inside the namespace\n";
    else
      GTEST_SKIP() << "neither dummy nor veth interfaces can be made in the namespace";
    // Address generation is switched off before the links come up, since that is when the kernel
    // would add link-local addresses. With nodad the IPv6 addresses are usable at once instead of
    // staying tentative during duplicate detection.
    const char* const steps[] = {
        "link set zt0 addrgenmode none", "link set zt1 addrgenmode none", "link set zt0 mtu 1400",
        "link set zt1 mtu 1500",         "addr add 198.51.100.7/24 dev zt0", "addr add 2001:db8:1::7/64 dev zt0 nodad",
        "addr add 201:1::7/64 dev zt1 nodad", "link set zt0 up", "link set zt1 up"};
    // A fatal failure in SetUp keeps the test body from running on a half-built layout.
    for (const char* s : steps) ASSERT_EQ(Shell(ip + s), 0) << "ip " << s;
  }
  void TearDown() override {
    if (m_Made) Shell("ip netns del " + m_Name);
  }

  // Runs fn on a thread that has entered the namespace (setns changes only that thread).
  void InNamespace(const std::function<void()>& fn) {
    // Written by the thread and read only after the join, so it needs no lock. Empty means that fn
    // was run.
    std::string error;
    std::thread t([&] {
      int fd = open(("/run/netns/" + m_Name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
        error = std::strerror(errno);
      else
        fn();
      // Closed after errno has been turned into text, because close may change errno. The thread's
      // membership of the namespace does not depend on this descriptor.
      if (fd >= 0) close(fd);
    });
    t.join();
    ASSERT_TRUE(error.empty()) << "setns: " << error;
  }

  std::string m_Name;
  bool m_Made = false;
};

}  // namespace

TEST_F(NetIfaceNamespace, InterfaceLookups) {
  LogCapture log;
  InNamespace([] {
    struct MtuCase {
      const char* addr;
      int mtu;
    };
    // Four different numbers tell the outcomes apart: 1400 is zt0, 1500 is zt1, 620 the IPv4
    // fallback and 1280 the IPv6 fallback.
    const MtuCase mtus[] = {
        {"198.51.100.7", 1400}, {"2001:db8:1::7", 1400}, {"201:1::7", 1500},
        {"198.51.100.8", 620},  {"2001:db8:1::8", 1280},  // held by no interface: the fallbacks
        {"127.0.0.1", 620},     // loopback is down and has no address here
    };
    for (const auto& c : mtus) EXPECT_EQ(GetMTUForAddress(make_address(c.addr)), c.mtu) << c.addr;

    struct LocalCase {
      const char* addr;
      bool local;
    };
    // The addresses ending in 8 lie in the same subnets as those ending in 7, so a match by prefix
    // instead of by whole address would show up here.
    const LocalCase locals[] = {{"198.51.100.7", true},  {"2001:db8:1::7", true}, {"201:1::7", true},
                                {"198.51.100.8", false}, {"2001:db8:1::8", false}, {"::1", false}};
    for (const auto& c : locals) EXPECT_EQ(IsLocalInterfaceAddress(make_address(c.addr)), c.local) << c.addr;

    struct IfCase {
      const char* name;
      bool ipv6;
      const char* addr;
    };
    // A miss is answered with the loopback address of the requested family, not with an empty
    // address.
    const IfCase ifs[] = {
        {"zt0", false, "198.51.100.7"}, {"zt0", true, "2001:db8:1::7"}, {"zt1", true, "201:1::7"},
        {"zt1", false, "127.0.0.1"},  // IPv4 asked of an IPv6-only interface
        {"zt", false, "127.0.0.1"},   // names match exactly, not by prefix
        {"nosuch0", true, "::1"},
    };
    for (const auto& c : ifs) EXPECT_EQ(GetInterfaceAddress(c.name, c.ipv6), make_address(c.addr)) << c.name;

    EXPECT_EQ(GetYggdrasilInterfaceAddress(), make_address("201:1::7"));
    EXPECT_EQ(GetPublicIPv6InterfaceAddress(), make_address("2001:db8:1::7"));
  });
  auto lines = log.StopAndRead();
  // This address was asked of both GetMTUForAddress and IsLocalInterfaceAddress, so a count of one
  // also shows that only one of the two calls logged it.
  EXPECT_EQ(LogCapture::Count(lines, "/warn - NetIface: Interface for local address198.51.100.8 not found"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "/warn - NetIface: Interface for local address2001:db8:1::8 not found"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "/warn - NetIface: Cannot find IPv4 address for interface zt1"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "/warn - NetIface: Cannot find IPv6 address for interface nosuch0"), 1u);
}

TEST_F(NetIfaceNamespace, NoMeshOrPublicAddress) {
  // SetUp builds a new namespace for each test, so these changes do not reach InterfaceLookups.
  const std::string ip = "ip -n " + m_Name + " ";
  ASSERT_EQ(Shell(ip + "addr del 201:1::7/64 dev zt1"), 0);
  ASSERT_EQ(Shell(ip + "addr del 2001:db8:1::7/64 dev zt0"), 0);
  ASSERT_EQ(Shell(ip + "addr add fd00:1::7/64 dev zt0 nodad"), 0);  // unique local: counts as public here
  ASSERT_EQ(Shell(ip + "addr add 100::7/64 dev zt1 nodad"), 0);     // first byte 0x01: neither
  LogCapture log;
  InNamespace([] {
    EXPECT_EQ(GetYggdrasilInterfaceAddress(), make_address("::"));
    EXPECT_EQ(GetPublicIPv6InterfaceAddress(), make_address("fd00:1::7"));
  });
  EXPECT_EQ(LogCapture::Count(log.StopAndRead(), "/warn - NetIface: Interface with ipv6 network address not found"), 1u);
}
