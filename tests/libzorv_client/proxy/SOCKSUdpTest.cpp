// UDP ASSOCIATE through the SOCKS proxy: datagrams of the TCP client's address go through a
// UDP client tunnel to an echo behind a UDP server tunnel on the second destination and come
// back; other addresses are dropped; the association and its port end with the connection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <optional>

#include "../tunnels/EndToEndTestUtil.h"
#include "ProxyTestUtil.h"
#include "ClientContext.h"
#include "proxy/SOCKS.h"
#include "tunnels/UDPTunnel.h"
#include "util/LogCapture.h"

namespace {

using boost::asio::ip::udp;
using e2etest::AsyncTask;
using e2etest::Socket;
using e2etest::TunnelNet;

constexpr uint16_t kEchoPort = 9000;  // the I2P port of the UDP server tunnel

using proxytest::Bytes;
using proxytest::ReadN;

// A UDP echo on the destinations' loop that keeps what it got.
struct Echo {
  udp::socket socket;
  udp::endpoint sender;
  std::vector<char> buf = std::vector<char>(65536);
  std::vector<std::string> got;
  explicit Echo(boost::asio::io_context& io) : socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    Receive();
  }
  void Receive() {
    socket.async_receive_from(boost::asio::buffer(buf), sender, [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      got.emplace_back(buf.data(), n);
      boost::system::error_code e;
      socket.send_to(boost::asio::buffer(buf.data(), n), sender, 0, e);
      Receive();
    });
  }
};

// A blocking UDP socket for the client thread, bound to an address of its own.
class UdpSocket {
 public:
  explicit UdpSocket(const char* address, uint16_t port = 0, bool reuse = false) {
    m_Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    if (reuse) setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    m_Bound = ::bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~UdpSocket() { ::close(m_Fd); }
  bool Bound() const { return m_Bound; }
  void SendTo(uint16_t port, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(m_Fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  std::optional<std::string> Receive(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char b[2048];
    const ssize_t n = ::recv(m_Fd, b, sizeof(b), 0);
    if (n < 0) return std::nullopt;
    return std::string(b, size_t(n));
  }
  // Sends until the echo comes back (the tunnel resolves its remote first); false when none came.
  bool RoundTrip(uint16_t port, const std::string& text) {
    for (int i = 0; i < 60; i++) {
      SendTo(port, text);
      if (auto got = Receive(250)) {
        while (Receive(50)) {
        }  // echoes of the earlier tries
        return *got == text;
      }
    }
    return false;
  }

 private:
  int m_Fd = -1;
  bool m_Bound = false;
};

struct UdpFixture {
  TunnelNet net;
  Echo echo{net.p.net.io};
  std::shared_ptr<i2p::client::I2PUDPServerTunnel> server;
  std::shared_ptr<i2p::proxy::SOCKSServer> socks;
  uint16_t port = 0;

  UdpFixture() {
    server = std::make_shared<i2p::client::I2PUDPServerTunnel>(
        "echo", net.p.b, boost::asio::ip::address_v4::loopback(), echo.socket.local_endpoint(), kEchoPort, false);
    server->Start();
    i2p::client::context.GetAddressBook().InsertAddress("echo.i2p", i2p::data::MakeB32Address(net.p.b->GetIdentHash()));
    socks = net.AddServer(std::make_shared<i2p::proxy::SOCKSServer>("SOCKS", "127.0.0.1", 0, false, "", 0, net.p.a));
    port = socks->GetLocalEndpoint().port();
  }
  ~UdpFixture() {
    net.StopServices();
    server->Stop();
  }
  // Whether the count of held UDP ports reaches n in time (from the client thread).
  bool WaitForPortsInUse(size_t n) {
    for (int i = 0; i < 200; i++) {
      if (socks->GetNumUdpPortsInUse() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Opens an association with the proxy; the UDP port its reply names (0 when the reply is not
// the expected one).
uint16_t Associate(Socket& s, const std::string& host, uint16_t remotePort) {
  s.Send(Bytes({5, 1, 0}) + Bytes({5, 3, 0, 3, int(host.size())}) + host +
         Bytes({remotePort >> 8, remotePort & 0xFF}));
  const std::string reply = ReadN(s, 12);
  if (reply.size() != 12 || reply.substr(0, 8) != Bytes({5, 0, 5, 0, 0, 1, 127, 0}) || reply[8] != 0 ||
      reply[9] != 1)
    return 0;
  return uint16_t(uint8_t(reply[10]) << 8 | uint8_t(reply[11]));
}

TEST(SOCKSUdpAssociate, DatagramsOfTheClientEchoThroughAUdpServerTunnelOthersAreDropped) {
  UdpFixture f;
  LogCapture log;
  uint16_t first = 0, second = 0, third = 0, again = 0;
  bool echoed = false, intruderAnswered = true, echoedAfterIntruder = false, echoedAgain = false;
  bool secondPortFree = false, firstPortFree = false, closedOnData = false;
  AsyncTask client([&] {
    auto a = Socket::Connect(f.port);
    first = Associate(a, "echo.i2p", kEchoPort);
    UdpSocket peer("127.0.0.1");
    echoed = peer.RoundTrip(first, "ping from the client");
    // another loopback address is not the TCP client's
    UdpSocket intruder("127.0.0.2");
    for (int i = 0; i < 3; i++) intruder.SendTo(first, "intruder");
    intruderAnswered = intruder.Receive(500).has_value();
    echoedAfterIntruder = peer.RoundTrip(first, "still the client");
    // a second association while the first lives takes the next port; closing it frees that
    {
      auto b = Socket::Connect(f.port);
      second = Associate(b, "echo.i2p", kEchoPort);
    }
    if (f.WaitForPortsInUse(1)) secondPortFree = UdpSocket("127.0.0.1", second).Bound();
    {
      auto c = Socket::Connect(f.port);
      third = Associate(c, "echo.i2p", kEchoPort);
    }
    f.WaitForPortsInUse(1);
    // any byte on the connection ends the association
    a.Send("x");
    std::string rest;
    closedOnData = a.ReadToEnd(rest) && rest.empty();
    if (f.WaitForPortsInUse(0)) firstPortFree = UdpSocket("127.0.0.1", first).Bound();
    // and a new one works as the first did
    auto d = Socket::Connect(f.port);
    again = Associate(d, "echo.i2p", kEchoPort);
    UdpSocket later("127.0.0.1");
    echoedAgain = later.RoundTrip(again, "a new association");
  });
  f.net.RunWhile(client, std::chrono::seconds(90));
  EXPECT_TRUE(f.net.RunUntil([&] { return f.socks->GetNumUdpPortsInUse() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(first, f.port);  // the listen port first, as long as it is free
  EXPECT_TRUE(echoed);
  EXPECT_FALSE(intruderAnswered);
  EXPECT_TRUE(echoedAfterIntruder);
  EXPECT_EQ(second, f.port + 1);
  EXPECT_TRUE(secondPortFree);
  EXPECT_EQ(third, f.port + 1);
  EXPECT_TRUE(closedOnData);
  EXPECT_TRUE(firstPortFree);
  EXPECT_EQ(again, f.port);
  EXPECT_TRUE(echoedAgain);
  for (const auto& g : f.echo.got) EXPECT_NE(g, "intruder");
  EXPECT_FALSE(f.echo.got.empty());
  const auto lines = log.StopAndRead();
  EXPECT_GE(LogCapture::Count(lines, "UDP Client: Dropped a packet from 127.0.0.2:"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "SOCKS: New UDP associate connection"), 4u);
  EXPECT_EQ(LogCapture::Count(lines, "SOCKS: Start UDP tunnel"), 4u);
}

// Two associations at once on the proxy's one destination, each with a UDP socket of its own:
// both get their echoes, while the other lives and after it ended.
TEST(SOCKSUdpAssociate, TwoAssociationsAtOnceEachGetTheirEchoes) {
  UdpFixture f;
  uint16_t first = 0, second = 0;
  bool firstEchoed = false, secondEchoed = false, firstAfterSecond = false, secondAfterFirstEnded = false;
  AsyncTask client([&] {
    auto a = Socket::Connect(f.port);
    first = Associate(a, "echo.i2p", kEchoPort);
    UdpSocket one("127.0.0.1");
    firstEchoed = one.RoundTrip(first, "to the first");
    auto b = Socket::Connect(f.port);
    second = Associate(b, "echo.i2p", kEchoPort);
    UdpSocket two("127.0.0.1");
    secondEchoed = two.RoundTrip(second, "to the second");
    firstAfterSecond = one.RoundTrip(first, "the first again");
    a.Close();
    if (f.WaitForPortsInUse(1)) secondAfterFirstEnded = two.RoundTrip(second, "the second alone");
  });
  f.net.RunWhile(client, std::chrono::seconds(90));
  EXPECT_EQ(first, f.port);
  EXPECT_EQ(second, f.port + 1);
  EXPECT_TRUE(firstEchoed);
  EXPECT_TRUE(secondEchoed);
  EXPECT_TRUE(firstAfterSecond);
  EXPECT_TRUE(secondAfterFirstEnded);
}

// A client of RFC 1928 names its own address (type 1) in the request, where the proxy takes
// only the I2P host name: python3-socks gets code 8 and sends nothing.
TEST(SOCKSUdpAssociate, AStandardClientNamingItsOwnAddressIsRefused) {
  if (zorv_test::RunCommand("/usr/bin/python3 -c 'import socks'", 10) != 0)
    GTEST_SKIP() << "python3-socks is not installed";
  UdpFixture f;
  e2etest::TempDir dir("pysocks");
  e2etest::WriteFile(dir / "client.py",
                     "import socket, socks, sys\n"
                     "s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                     "s.set_proxy(socks.SOCKS5, '127.0.0.1', int(sys.argv[1]))\n"
                     "s.settimeout(10)\n"
                     "try:\n"
                     "    s.sendto(b'ping', ('echo.i2p', 9000))\n"
                     "    print('sent', s.recvfrom(2048))\n"
                     "except Exception as e:\n"
                     "    print(type(e).__name__, e)\n");
  ASSERT_EQ(f.net.Run("/usr/bin/python3 " + (dir / "client.py") + " " + std::to_string(f.port) + " > " +
                          (dir / "out.txt") + " 2>&1",
                      30),
            0);
  const std::string out = e2etest::ReadFile(dir / "out.txt");
  EXPECT_NE(out.find("0x08"), std::string::npos) << out;
  EXPECT_TRUE(f.echo.got.empty());
  EXPECT_EQ(f.socks->GetNumUdpPortsInUse(), 0u);
}

}  // namespace
