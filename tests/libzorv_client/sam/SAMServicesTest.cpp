// The client-services manager starts the SAM bridge when it is enabled, on the configured
// address and ports, stops it with the other services, and reports a bridge that cannot start
// without keeping the rest from starting.

#include <gtest/gtest.h>

#include "SAMTestUtil.h"
#include "util/LogCapture.h"

namespace {

void UseOptions(const std::vector<std::string>& extra) {
  i2p::config::BuildOptionTable();
  std::vector<std::string> args{"test", "--addressbook.enabled=false", "--httpproxy.enabled=false",
                                "--socksproxy.enabled=false"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  i2p::config::ReadCommandLine(int(argv.size()), argv.data());
  i2p::config::CommitOptions();
}

class SAMServicesTest : public testing::Test {
 protected:
  desttest::Net net;
  desttest::ScopedDataDir dir;
  i2p::client::ClientServices services;
};

TEST_F(SAMServicesTest, StartRunsTheBridgeOnItsThreadAndStopEndsIt) {
  const uint16_t tcp = zorv_test::FreeTcpPort();
  UseOptions({"--sam.port=" + std::to_string(tcp), "--sam.portudp=0"});
  LogCapture log("info");
  services.Start();
  auto bridge = services.GetSAMBridge();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->GetTCPEndpoint().port(), tcp);
  EXPECT_EQ(bridge->GetUDPEndpoint().port(), tcp - 1);  // the TCP port minus 1
  {
    samtest::Client c(tcp);
    EXPECT_EQ(c.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    EXPECT_EQ(c.Command("PING x"), "PONG x\n");
    services.Stop();
    // the bridge's connections end with it, and nothing listens any more
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_FALSE(services.GetSAMBridge());
  EXPECT_FALSE(samtest::Client(tcp).Valid());
  const std::string text = log.Text();
  EXPECT_NE(text.find("Clients: Starting SAM bridge at 127.0.0.1:[" + std::to_string(tcp) + "|0]"), std::string::npos);
  EXPECT_NE(text.find("Clients: Stopping SAM bridge"), std::string::npos);
}

TEST_F(SAMServicesTest, ABridgeThatCannotStartIsReportedAndTheOthersStart) {
  UseOptions({"--sam.address=not-an-address", "--sam.port=0"});
  std::vector<std::string> reports;
  services.SetFatalErrorHandler([&](const std::string& t) { reports.push_back(t); });
  LogCapture log("info");
  services.Start();
  EXPECT_FALSE(services.GetSAMBridge());
  EXPECT_TRUE(services.GetSharedLocalDestination());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Unable to start SAM bridge at not-an-address:[0|0]: ", 0), 0u) << reports[0];
  EXPECT_TRUE(log.WaitFor("Clients: Exception in SAM bridge: "));
  services.Stop();
}

TEST_F(SAMServicesTest, DisabledMeansNoBridge) {
  UseOptions({"--sam.enabled=false"});
  services.Start();
  EXPECT_FALSE(services.GetSAMBridge());
  services.Stop();
}

}  // namespace
