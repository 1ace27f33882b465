// The client-services manager starts the SAM bridge when it is enabled, on the configured
// address and ports, stops it with the other services, and reports a bridge that cannot start
// without keeping the rest from starting.

#include <gtest/gtest.h>

#include <thread>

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

// The router's stop while an application holds its session's control connection open and
// waits on a second one in STREAM ACCEPT: the session's destination, its streaming
// destination (which holds the acceptor) and both connections are freed, with no wait for a
// loop that no longer runs. A destination on the bridge's own loop only stops while that loop
// runs; one stopped after it would keep itself through its streaming destination and pool.
TEST_F(SAMServicesTest, StopFreesTheDestinationsAndConnectionsOfOpenSessions) {
  struct Case {
    const char* name;
    const char* singleThread;
  };
  for (const Case& c : {Case{"destinations on the bridge's loop", "true"}, Case{"destinations on own threads", "false"}}) {
    SCOPED_TRACE(c.name);
    i2p::client::ClientServices manager;
    const uint16_t tcp = zorv_test::FreeTcpPort();
    UseOptions({"--sam.port=" + std::to_string(tcp), "--sam.portudp=0", std::string("--sam.singlethread=") + c.singleThread});
    LogCapture log("info");
    manager.Start();
    auto bridge = manager.GetSAMBridge();
    ASSERT_TRUE(bridge);
    samtest::Client control(tcp), acceptor(tcp);
    ASSERT_EQ(control.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    // no tunnels here: the session never gets ready, and its reply never comes
    ASSERT_TRUE(control.Send("SESSION CREATE STYLE=STREAM ID=held DESTINATION=TRANSIENT\n"));
    std::shared_ptr<i2p::client::SAMSession> session;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(session = bridge->FindSession("held")) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(session);
    ASSERT_EQ(acceptor.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    EXPECT_EQ(acceptor.Command("STREAM ACCEPT ID=held"), "STREAM STATUS RESULT=OK\n");
    std::weak_ptr<i2p::client::ClientDestination> dest = session->GetLocalDestination();
    ASSERT_TRUE(dest.lock());
    std::weak_ptr<i2p::stream::StreamingDestination> streaming = dest.lock()->GetStreamingDestination();
    EXPECT_TRUE(streaming.lock());
    std::vector<std::weak_ptr<i2p::client::SAMSocket>> sockets;
    for (const auto& s : bridge->ListSockets("held")) sockets.push_back(s);
    EXPECT_EQ(sockets.size(), 2u);
    session.reset();
    bridge.reset();

    const auto asked = std::chrono::steady_clock::now();
    manager.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_TRUE(control.WaitClosed());
    EXPECT_TRUE(acceptor.WaitClosed());
    EXPECT_TRUE(dest.expired());
    EXPECT_TRUE(streaming.expired());
    for (const auto& s : sockets) EXPECT_TRUE(s.expired());
    EXPECT_EQ(log.Text().find("didn't stop the destination"), std::string::npos) << log.Text();
  }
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
