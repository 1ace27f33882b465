// An IRC client -> client tunnel -> IRC server tunnel -> ngircd with a WEBIRC password: the
// server knows the client by its b32 address, and a command split across stream packets
// arrives whole. A recording server shows the bytes the tunnel hands to the IRC server.

#include <gtest/gtest.h>

#include "EndToEndTestUtil.h"

namespace {

using namespace e2etest;
using i2p::client::I2PServerTunnelIRC;

TEST(EndToEndIRC, NgircdSeesTheClientsB32AsHost) {
  NEED_PROGRAMS("ngircd");
  TunnelNet net;
  Ngircd irc("s3cret");
  ASSERT_TRUE(irc.Ready()) << irc.Log();
  net.AddServer(std::make_shared<I2PServerTunnelIRC>("irc", "127.0.0.1", irc.Port(), net.p.b, "s3cret", 0, false));
  uint16_t port = 0;
  net.AddClientTunnel(net.p.a, net.p.b, port);
  std::string got;
  AsyncTask client([&] {
    Socket s = Socket::Connect(port);
    // the server side is connected before the first piece, and each piece is its own packet
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.Send("NICK ali");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.Send("ce\r\nUSER alice 8 * :Alice\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.Send("\n");
    if (!s.ReadUntil(got, " 001 ")) return;
    s.Send("WHOIS alice\r\n");
    s.ReadUntil(got, " 318 ");
    s.Send("QUIT\r\n");
    s.ReadToEnd(got);
  });
  net.RunWhile(client);
  const std::string b32 = TunnelNet::B32(net.p.a);
  EXPECT_NE(got.find(" 001 alice :Welcome"), std::string::npos) << got;
  EXPECT_NE(got.find(":irc.test 311 alice alice cgiirc " + b32 + " * :Alice\r\n"), std::string::npos) << got;
}

TEST(EndToEndIRC, BytesTheServerReceivesTable) {
  struct Case {
    const char* name;
    std::string password;
    bool webirc;
  };
  for (const Case& c : std::vector<Case>{{"with a WEBIRC password", "pw", true}, {"without", "", false}}) {
    SCOPED_TRACE(c.name);
    TunnelNet net;
    Listener upstream;
    net.AddServer(std::make_shared<I2PServerTunnelIRC>("irc", "127.0.0.1", upstream.Port(), net.p.b, c.password, 0, false));
    uint16_t port = 0;
    net.AddClientTunnel(net.p.a, net.p.b, port);
    std::string serverGot;
    AsyncTask server([&] {
      Socket s = upstream.Accept();
      s.ReadUntil(serverGot, "PRIVMSG #c :USER a b c d\r\n");
    });
    AsyncTask client([&] {
      Socket s = Socket::Connect(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      s.Send("NICK alice\r\nUSER alice 0 * :Al");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      s.Send("ice\r\nPRIVMSG #c :USER a b c d\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    net.RunWhile(client);
    net.RunWhile(server);
    const std::string b32 = TunnelNet::B32(net.p.a);
    const std::string webirc = c.webirc ? "WEBIRC pw cgiirc " + b32 + " 127.0.0.1\n" : "";
    EXPECT_EQ(serverGot, webirc + "NICK alice\r\nUSER alice " + b32 + " * :Alice\r\nPRIVMSG #c :USER a b c d\r\n");
  }
}

}  // namespace
