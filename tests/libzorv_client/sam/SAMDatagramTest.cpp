// Datagrams through the SAM bridge: DATAGRAM SEND and RAW SEND over TCP, received datagrams
// on the control connection and forwarded by UDP, the UDP intake with its ports, and the
// bounds: a SIZE that cannot fit, and many datagrams for an application that reads slowly.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "SAMTestUtil.h"
#include "destination/Datagram.h"
#include "garlic/Garlic.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace {

using samtest::Client;

// A UDP socket on a free loopback port with a receive time-out.
class UdpSocket {
 public:
  UdpSocket() {
    m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
    timeval tv{10, 0};
    setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UdpSocket() { Close(); }
  void Close() {
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
  }
  uint16_t Port() const { return m_Port; }
  bool SendTo(uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(m_Fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == ssize_t(data.size());
  }
  std::string Receive() {
    char buf[65536];
    ssize_t n = recv(m_Fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

 private:
  int m_Fd = -1;
  uint16_t m_Port = 0;
};

class SAMDatagramTest : public samtest::BridgeFixture {
 protected:
  struct Received {
    std::string from, payload;
    uint16_t fromPort, toPort;
  };
  // b keeps what reaches it, repliable and raw.
  void ListenOnB() {
    auto dd = p.b->CreateDatagramDestination();
    dd->SetReceiver(
        [this](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
               const i2p::util::Mapping*) {
          atB.push_back({from.ToBase64(), std::string(reinterpret_cast<const char*>(buf), len), fromPort, toPort});
        },
        0);
    dd->SetRawReceiver(
        [this](uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len) {
          atB.push_back({"", std::string(reinterpret_cast<const char*>(buf), len), fromPort, toPort});
        },
        0);
  }
  i2p::data::IdentHash SessionHash(const std::string& id) {
    auto s = bridge->FindSession(id);
    return s ? s->GetLocalDestination()->GetIdentHash() : i2p::data::IdentHash();
  }
  std::vector<Received> atB;
  std::atomic<bool> stop{false};  // an application thread waiting for the loop gives up
  // Set when it goes: a failed check on the loop's side lets the application thread end.
  struct StopOnExit {
    std::atomic<bool>& flag;
    ~StopOnExit() { flag = true; }
  };
};

TEST_F(SAMDatagramTest, RepliableAndRawOverTheControlConnection) {
  ListenOnB();
  const std::string b = p.b->GetIdentity()->ToBase64();
  std::atomic<int> stage{0};
  std::string dgKeys;
  e2etest::AsyncTask app([&] {
    Client dg(port), raw(port);
    dgKeys = CreateSession(dg, "dg", "DATAGRAM");
    ASSERT_FALSE(dgKeys.empty());
    ASSERT_FALSE(CreateSession(raw, "raw", "RAW").empty());
    // the payload comes in a second segment: sent once, after it
    ASSERT_TRUE(dg.Send("DATAGRAM SEND DESTINATION=" + b + " SIZE=10\nhello"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(dg.Send(" dg!\n"));
    stage = 1;
    // Each session's first datagram opens a new garlic session at b, and b drops a second
    // new session that comes within its minimal interval of the last: the raw one goes once
    // b has the first and that interval has passed.
    while (stage < 2 && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(raw.Send("RAW SEND DESTINATION=" + b + " SIZE=3\nraw"));
    stage = 3;  // the loop sends a datagram to each session
    const std::string a = p.a->GetIdentity()->ToBase64();
    EXPECT_EQ(dg.ReadLine(), "DATAGRAM RECEIVED DESTINATION=" + a + " SIZE=5 FROM_PORT=7 TO_PORT=0\n");
    EXPECT_EQ(dg.Read(5), "to-dg");
    EXPECT_EQ(raw.ReadLine(), "RAW RECEIVED SIZE=6\n");
    EXPECT_EQ(raw.Read(6), "to-raw");
    EXPECT_EQ(dg.Command("PING after"), "PONG after\n");
  });
  StopOnExit releaseApp{stop};
  ASSERT_TRUE(RunUntil([&] { return (stage >= 1 && !atB.empty()) || app.Done(); }));
  const uint64_t firstAt = i2p::util::NowMilliseconds();
  EXPECT_TRUE(RunUntil([&] {
    return i2p::util::NowMilliseconds() > firstAt + i2p::garlic::INCOMING_SESSIONS_MINIMAL_INTERVAL;
  }));
  stage = 2;
  ASSERT_TRUE(RunUntil([&] { return stage >= 3 || app.Done(); }));
  auto ad = p.a->CreateDatagramDestination();
  ad->SendDatagramTo(reinterpret_cast<const uint8_t*>("to-dg"), 5, SessionHash("dg"), 7, 0);
  ad->SendRawDatagramTo(reinterpret_cast<const uint8_t*>("to-raw"), 6, SessionHash("raw"), 0, 0);
  EXPECT_TRUE(RunUntil([&] { return app.Done() && atB.size() >= 2; }));
  app.Join();
  std::string seen;
  for (const auto& r : atB) seen += "[" + r.payload + "] ";
  ASSERT_EQ(atB.size(), 2u) << seen;
  const std::string dgPub = PublicOf(dgKeys);
  bool repliable = false, rawSeen = false;
  for (const auto& r : atB) {
    if (r.payload == "hello dg!\n" && r.from == dgPub && r.fromPort == 0 && r.toPort == 0) repliable = true;
    if (r.payload == "raw" && r.from.empty()) rawSeen = true;
  }
  EXPECT_TRUE(repliable);
  EXPECT_TRUE(rawSeen);
}

TEST_F(SAMDatagramTest, UDPIntakeWithPortsAndForwardingThatSurvivesARefusedPort) {
  ListenOnB();
  const std::string b = p.b->GetIdentity()->ToBase64();
  UdpSocket listening, app;
  uint16_t closedPort;
  {
    UdpSocket gone;
    closedPort = gone.Port();
  }
  const uint16_t udpPort = bridge->GetUDPEndpoint().port();
  std::atomic<int> stage{0};
  LogCapture log("debug");
  e2etest::AsyncTask task([&] {
    Client first(port), second(port);
    ASSERT_FALSE(CreateSession(first, "nobody", "DATAGRAM",
                               " HOST=127.0.0.1 PORT=" + std::to_string(closedPort)).empty());
    ASSERT_FALSE(CreateSession(second, "fw", "DATAGRAM3",
                               " HOST=127.0.0.1 PORT=" + std::to_string(listening.Port())).empty());
    stage = 1;  // a datagram to each: the first goes to a port nobody listens on
    const std::string got = listening.Receive();
    const std::string a = p.a->GetIdentHash().ToBase64();
    EXPECT_EQ(a.size(), 44u);
    EXPECT_EQ(got, a + "\nforwarded");
    // the intake still works after the refused forward
    ASSERT_TRUE(app.SendTo(udpPort, "3.0 fw " + b + " FROM_PORT=7 TO_PORT=9\nby-udp"));
    ASSERT_TRUE(app.SendTo(udpPort, "3.0 fw no-line-feed"));
    ASSERT_TRUE(app.SendTo(udpPort, "3.0 unknown " + b + "\nx"));
    stage = 2;
  });
  ASSERT_TRUE(RunUntil([&] { return stage >= 1 || task.Done(); }));
  auto ad = p.a->CreateDatagramDestination(true, 3);
  ad->SendDatagramTo(reinterpret_cast<const uint8_t*>("refused"), 7, SessionHash("nobody"), 0, 0);
  // the refusal reaches the bridge's UDP socket before the second forward
  p.net.RunFor(std::chrono::milliseconds(500));
  ad->SendDatagramTo(reinterpret_cast<const uint8_t*>("forwarded"), 9, SessionHash("fw"), 0, 0);
  EXPECT_TRUE(RunUntil([&] { return task.Done() && !atB.empty(); }));
  task.Join();
  ASSERT_FALSE(atB.empty());
  EXPECT_EQ(atB[0].payload, "by-udp");
  EXPECT_EQ(atB[0].fromPort, 7);
  EXPECT_EQ(atB[0].toPort, 9);
  EXPECT_TRUE(log.WaitFor("SAM: Invalid datagram"));
  EXPECT_TRUE(log.WaitFor("SAM: Session unknown not found"));
  const std::string text = log.Text();
  EXPECT_NE(text.find("SAM: Datagram params are FROM_PORT=7 TO_PORT=9"), std::string::npos);
}

TEST_F(SAMDatagramTest, ASizeThatCannotFitClosesTheConnection) {
  const std::string b = p.b->GetIdentity()->ToBase64();
  LogCapture log("debug");
  Drive([&] {
    for (const std::string size : {"18446744073709551615", "9000"}) {
      SCOPED_TRACE(size);
      Client c(port);
      ASSERT_FALSE(CreateSession(c, "big" + size, "DATAGRAM").empty());
      ASSERT_TRUE(c.Send("DATAGRAM SEND DESTINATION=" + b + " SIZE=" + size + "\nxyz"));
      EXPECT_TRUE(c.WaitClosed());
    }
  });
  EXPECT_EQ(log.Count("SAM: Datagram size 18446744073709551615 does not fit the command buffer, closing"), 1);
}

TEST_F(SAMDatagramTest, ManyDatagramsForASlowReaderArriveIntact) {
  constexpr int kCount = 200;
  std::atomic<int> stage{0};
  int intact = 0;
  std::set<std::string> expected;
  for (int i = 0; i < kCount; i++) expected.insert(std::string(1000, char('A' + i % 26)) + std::to_string(i));
  e2etest::AsyncTask app([&] {
    Client c(port, 30000);
    ASSERT_FALSE(CreateSession(c, "slow", "DATAGRAM").empty());
    stage = 1;
    // reads only once all are on their way
    while (stage < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i <= kCount; i++) {  // the first one opened the way
      const std::string line = c.ReadLine();
      const std::string size = samtest::Value(line, "SIZE");
      if (size.empty()) break;
      const std::string payload = c.Read(std::stoul(size));
      if (expected.erase(payload)) intact++;
    }
  });
  ASSERT_TRUE(RunUntil([&] { return stage >= 1 || app.Done(); }));
  auto ad = p.a->CreateDatagramDestination();
  // the first one makes a find the session's lease set
  ad->SendDatagramTo(reinterpret_cast<const uint8_t*>("warm-up"), 7, SessionHash("slow"));
  EXPECT_TRUE(RunUntil([&] { return p.a->FindLeaseSet(SessionHash("slow")) != nullptr; }));
  p.net.RunFor(std::chrono::milliseconds(200));
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; i++) {
    sent.push_back(std::string(1000, char('A' + i % 26)) + std::to_string(i));
    ad->SendDatagramTo(reinterpret_cast<const uint8_t*>(sent.back().data()), sent.back().size(), SessionHash("slow"));
    p.net.RunFor(std::chrono::milliseconds(2));
  }
  stage = 2;
  EXPECT_TRUE(RunUntil([&] { return app.Done(); }, std::chrono::seconds(60)));
  app.Join();
  EXPECT_EQ(intact, kCount);
}

}  // namespace
