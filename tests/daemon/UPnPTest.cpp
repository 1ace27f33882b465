// UPnP port mapping inside network namespaces made here (UPnPGateway.h): the mapping code
// runs in the LAN namespace, miniupnpd in the gateway namespace, and upnpc lists the
// gateway's mappings. Without a gateway the start returns within a few seconds.

#include <gtest/gtest.h>

#include <chrono>

#include "ChildProcess.h"
#include "NetNamespace.h"
#include "UPnPGateway.h"
#include "util/Config.h"
#include "UPnP.h"
#include "util/LogCapture.h"

namespace {

using i2p::transport::UPnP;

using zorv_test::InNamespace;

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
    const std::string why = zorv_test::UPnPGateway::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    net = std::make_unique<zorv_test::UPnPGateway>("unit");
    ASSERT_TRUE(net->Make());
    lan = net->Lan();
  }
  void TearDown() override { net.reset(); }

  void StartGateway() { net->Start(); }
  std::string Mappings() { return net->Mappings(); }

  std::unique_ptr<zorv_test::UPnPGateway> net;
  std::string lan;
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
  ASSERT_NE(net->InLan("upnpc -e Earlier -r 12345 TCP").find("is redirected"), std::string::npos);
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
