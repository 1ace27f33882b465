#ifndef ZORV_TESTS_UPNP_GATEWAY_H
#define ZORV_TESTS_UPNP_GATEWAY_H

// A LAN and an Internet gateway in two network namespaces made here: the gateway namespace
// runs miniupnpd (nftables backend) with a WAN address, the LAN namespace reaches it over a
// veth link 10.77.0.0/24; upnpc in the LAN namespace lists the gateway's mappings. Both
// namespaces and the daemon go away with the object.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace zorv_test {

class UPnPGateway {
 public:
  // The WAN address the gateway reports, and the LAN addresses of both ends.
  static constexpr const char* kExternalAddress = "11.22.33.44";
  static constexpr const char* kGatewayAddress = "10.77.0.1";
  static constexpr const char* kLanAddress = "10.77.0.2";

  explicit UPnPGateway(const std::string& name)
      : m_Tag(std::to_string(getpid())), m_Gw("zorvgw" + m_Tag), m_Lan("zorvlan" + m_Tag),
        m_Dir(testing::TempDir() + "zorv-upnp-" + name + "-" + m_Tag) {}
  ~UPnPGateway() {
    m_Daemon.reset();
    if (m_Made) RunCommand("ip netns del " + m_Gw + "; ip netns del " + m_Lan, 20);
    std::error_code ec;
    std::filesystem::remove_all(m_Dir, ec);
  }

  // Why the namespaces cannot be made here, or empty when they can.
  static std::string Unavailable() {
    if (getuid() != 0) return "needs root to make network namespaces";
    if (RunCommand("(command -v miniupnpd && command -v upnpc && command -v nft && command -v ip) >/dev/null", 10))
      return "needs miniupnpd, upnpc, nft and ip";
    return "";
  }

  // Makes both namespaces with their loopback up; false when that fails.
  bool Make() {
    std::filesystem::create_directories(m_Dir);
    m_Made = RunCommand("ip netns add " + m_Gw + " && ip netns add " + m_Lan + " && ip -n " + m_Gw +
                        " link set lo up && ip -n " + m_Lan + " link set lo up") == 0;
    return m_Made;
  }

  const std::string& Lan() const { return m_Lan; }
  const std::string& Dir() const { return m_Dir; }

  // Links the namespaces, gives the gateway its WAN address and starts miniupnpd; returns
  // once upnpc in the LAN namespace finds it.
  void Start() {
    const std::string a = "zu" + m_Tag + "a", b = "zu" + m_Tag + "b", w0 = "zw" + m_Tag + "a", w1 = "zw" + m_Tag + "b";
    ASSERT_EQ(RunCommand("ip link add " + a + " type veth peer name " + b + " && ip link set " + a + " netns " + m_Gw +
                         " && ip link set " + b + " netns " + m_Lan + " && ip -n " + m_Gw + " addr add " +
                         kGatewayAddress + "/24 dev " + a + " && ip -n " + m_Lan + " addr add " + kLanAddress +
                         "/24 dev " + b + " && ip -n " + m_Gw + " link set " + a + " up && ip -n " + m_Lan +
                         " link set " + b + " up && ip -n " + m_Lan + " route add default via " + kGatewayAddress +
                         " && ip -n " + m_Gw + " link add " + w0 + " type veth peer name " + w1 + " && ip -n " + m_Gw +
                         " addr add " + kExternalAddress + "/24 dev " + w0 + " && ip -n " + m_Gw + " link set " + w0 +
                         " up && ip -n " + m_Gw + " link set " + w1 + " up"),
              0);
    std::ofstream(m_Dir + "/rules.nft")
        << "table inet filter {\n"
           "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
    ASSERT_EQ(RunCommand("ip netns exec " + m_Gw + " nft -f " + m_Dir + "/rules.nft"), 0);
    std::ofstream(m_Dir + "/miniupnpd.conf") << "ext_ifname=" << w0 << "\nlistening_ip=" << a
                                             << "\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\n"
                                                "system_uptime=yes\nuuid=3a8e2c1b-0000-4000-8000-00000000f009\n"
                                                "allow 1024-65535 0.0.0.0/0 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    m_Daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", m_Gw, "miniupnpd", "-d", "-f", m_Dir + "/miniupnpd.conf", "-P",
                                 m_Dir + "/miniupnpd.pid"},
        m_Dir + "/miniupnpd.log");
    for (int i = 0; i < 20; i++) {
      if (InLan("upnpc -s").find(std::string("ExternalIPAddress = ") + kExternalAddress) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << "miniupnpd did not come up";
  }

  // Output of a shell command run in the LAN namespace.
  std::string InLan(const std::string& cmd) const { return Output("ip netns exec " + m_Lan + " " + cmd); }
  // The gateway's mapping list as upnpc shows it.
  std::string Mappings() const { return InLan("upnpc -l"); }

  static std::string Output(const std::string& cmd) {
    static int counter = 0;
    const std::string file =
        testing::TempDir() + "zorv-upnp-out-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    RunCommand(cmd + " > " + file + " 2>&1", 30);
    std::ifstream f(file);
    std::string out((std::istreambuf_iterator<char>(f)), {});
    std::remove(file.c_str());
    return out;
  }

 private:
  std::string m_Tag, m_Gw, m_Lan, m_Dir;
  bool m_Made = false;
  std::unique_ptr<ChildProcess> m_Daemon;
};

}  // namespace zorv_test

#endif
