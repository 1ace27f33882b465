// UPnP port mapping inside network namespaces made here: a LAN namespace where the mapping
// code runs and a gateway namespace running miniupnpd (nftables backend); upnpc lists the
// gateway's mappings. Without a gateway the start returns within a few seconds.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ChildProcess.h"
#include "Config.h"
#include "UPnP.h"
#include "../libzorv/LogCapture.h"

namespace {

using i2p::transport::UPnP;

std::string Output(const std::string& cmd) {
  std::string file = testing::TempDir() + "zorv-upnp-out-" + std::to_string(getpid());
  zorv_test::RunCommand(cmd + " > " + file + " 2>&1", 30);
  std::ifstream f(file);
  std::string out((std::istreambuf_iterator<char>(f)), {});
  std::remove(file.c_str());
  return out;
}

// Runs f on a thread that has entered the named network namespace; threads it starts stay there.
void InNamespace(const std::string& ns, const std::function<void()>& f) {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    f();
  });
  t.join();
}

void LoadOptions(const std::vector<std::string>& args) {
  i2p::config::BuildOptionTable();
  std::vector<std::string> words = {"ferrowyn"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  i2p::config::ReadCommandLine(int(words.size()), argv.data());
  i2p::config::CommitOptions();
}

class UPnPNamespaceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || zorv_test::RunCommand("command -v miniupnpd && command -v upnpc && command -v nft", 10))
      GTEST_SKIP() << "needs root, miniupnpd, upnpc and nft";
    tag = std::to_string(getpid());
    gw = "zorvgw" + tag;
    lan = "zorvlan" + tag;
    dir = testing::TempDir() + "zorv-upnp-" + tag;
    std::filesystem::create_directories(dir);
    ASSERT_EQ(zorv_test::RunCommand("ip netns add " + gw + " && ip netns add " + lan + " && ip -n " + gw +
                                    " link set lo up && ip -n " + lan + " link set lo up"),
              0);
    made = true;
  }
  void TearDown() override {
    gateway.reset();
    if (made) zorv_test::RunCommand("ip netns del " + gw + "; ip netns del " + lan, 20);
    std::filesystem::remove_all(dir);
  }

  // A LAN link 10.77.0.0/24 between the namespaces, and a gateway with a WAN address.
  void StartGateway() {
    const std::string a = "zu" + tag + "a", b = "zu" + tag + "b", w0 = "zw" + tag + "a", w1 = "zw" + tag + "b";
    ASSERT_EQ(zorv_test::RunCommand(
                  "ip link add " + a + " type veth peer name " + b + " && ip link set " + a + " netns " + gw +
                  " && ip link set " + b + " netns " + lan + " && ip -n " + gw + " addr add 10.77.0.1/24 dev " + a +
                  " && ip -n " + lan + " addr add 10.77.0.2/24 dev " + b + " && ip -n " + gw + " link set " + a +
                  " up && ip -n " + lan + " link set " + b + " up && ip -n " + lan +
                  " route add default via 10.77.0.1 && ip -n " + gw + " link add " + w0 + " type veth peer name " +
                  w1 + " && ip -n " + gw + " addr add 11.22.33.44/24 dev " + w0 + " && ip -n " + gw + " link set " +
                  w0 + " up && ip -n " + gw + " link set " + w1 + " up"),
              0);
    std::ofstream(dir + "/rules.nft") << "table inet filter {\n"
                                         "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
                                         "  chain miniupnpd { }\n"
                                         "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                                         "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                                         "  chain prerouting_miniupnpd { }\n"
                                         "  chain postrouting_miniupnpd { }\n"
                                         "}\n";
    ASSERT_EQ(zorv_test::RunCommand("ip netns exec " + gw + " nft -f " + dir + "/rules.nft"), 0);
    std::ofstream(dir + "/miniupnpd.conf") << "ext_ifname=" << w0 << "\nlistening_ip=" << a
                                           << "\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\n"
                                              "system_uptime=yes\nuuid=3a8e2c1b-0000-4000-8000-00000000f009\n"
                                              "allow 1024-65535 0.0.0.0/0 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    gateway = std::make_unique<zorv_test::ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", gw, "miniupnpd", "-d", "-f", dir + "/miniupnpd.conf", "-P",
                                 dir + "/miniupnpd.pid"},
        dir + "/miniupnpd.log");
    // ready once upnpc finds it
    for (int i = 0; i < 20; i++) {
      if (Output("ip netns exec " + lan + " upnpc -s").find("ExternalIPAddress = 11.22.33.44") != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << "miniupnpd did not come up";
  }

  std::string Mappings() { return Output("ip netns exec " + lan + " upnpc -l"); }

  std::string tag, gw, lan, dir;
  bool made = false;
  std::unique_ptr<zorv_test::ChildProcess> gateway;
};

TEST(UPnPCompat, NoDevicesNoGateway) {
  struct UPNPUrls urls {};
  struct IGDdatas data {};
  char lan[64] = "x", wan[40] = "x";
  EXPECT_EQ(i2p::transport::GetValidIGDCompat(nullptr, &urls, &data, lan, sizeof(lan), wan, sizeof(wan)), 0);
  EXPECT_EQ(wan[0], 0);
}

TEST(UPnPCompat, StopWithoutStart) {
  LogCapture log;
  UPnP u;
  u.Stop();
  EXPECT_EQ(log.Count("UPnP: Stopping"), 0);
}

TEST_F(UPnPNamespaceTest, NoGatewayReturnsWithinSeconds) {
  LoadOptions({});
  LogCapture log;
  InNamespace(lan, [&] {
    UPnP u;
    u.SetAddressSource([] { return std::vector<UPnP::Address>{{true, false, 12345}}; });
    auto start = std::chrono::steady_clock::now();
    u.Start();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(5500));
    u.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  });
  auto text = log.Text();
  EXPECT_TRUE(text.find("UPnP: Unable to discover Internet Gateway Devices: error ") != std::string::npos ||
              text.find("UPnP: Unable to find valid Internet Gateway Device: error ") != std::string::npos)
      << text;
  EXPECT_NE(text.find("UPnP: Stopping"), std::string::npos);
  EXPECT_EQ(text.find("forwarded"), std::string::npos);
}

TEST_F(UPnPNamespaceTest, MapsPortsAndRemovesThemAtStop) {
  StartGateway();
  if (HasFatalFailure()) return;
  // a mapping that already exists on the gateway is left as it is, and deleted at stop
  ASSERT_NE(Output("ip netns exec " + lan + " upnpc -e Earlier -r 12345 TCP").find("is redirected"), std::string::npos);
  LoadOptions({"--upnp.name=ZorvTest"});
  LogCapture log;
  boost::asio::ip::address external;
  std::string during;
  InNamespace(lan, [&] {
    UPnP u;
    u.SetAddressSource([] {
      return std::vector<UPnP::Address>{{true, false, 12345}, {false, false, 12345}, {true, true, 23456}};
    });
    u.SetExternalAddressHandler([&](const boost::asio::ip::address& a) { external = a; });
    u.Start();
    EXPECT_TRUE(log.WaitFor("UPnP: Port successfully forwarded (", std::chrono::seconds(15)));
    during = Mappings();
    u.Stop();
    EXPECT_EQ(u.GetExternalAddress(), "11.22.33.44");
  });
  EXPECT_EQ(external.to_string(), "11.22.33.44");
  EXPECT_NE(during.find("UDP 12345->10.77.0.2:12345 'ZorvTest'"), std::string::npos) << during;
  EXPECT_NE(during.find("TCP 12345->10.77.0.2:12345 'Earlier'"), std::string::npos) << during;
  EXPECT_EQ(during.find("23456"), std::string::npos) << during;  // IPv6 address: never mapped
  std::string after = Mappings();
  EXPECT_EQ(after.find("12345->"), std::string::npos) << after;
  auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "UPnP: Found Internet Gateway Device http://10.77.0.1:"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "UPnP: External forward from 10.77.0.2:12345 exists on current Internet Gateway Device"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "UPnP: Port successfully forwarded (11.22.33.44:12345 type UDP -> 10.77.0.2:12345)"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "UPnP: DeletePortMapping() returned : 0"), 2u);
}

}  // namespace
