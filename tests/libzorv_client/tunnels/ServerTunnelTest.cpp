// Server tunnels in one process: access-list parsing, how the local service is found (IP
// literals, host names resolved with the local address in mind), the identification lines per
// remote peer, and which streaming ports a tunnel accepts on. A recording loopback server
// stands in for the local service.

#include <gtest/gtest.h>

#include "EndToEndTestUtil.h"
#include "util/LogCapture.h"

namespace {

using namespace e2etest;
using i2p::client::I2PServerTunnel;
using i2p::client::I2PServerTunnelHTTP;
using i2p::data::IdentHash;

TEST(ServerTunnel, AccessListParsingTable) {
  IdentHash h1, h2;
  RAND_bytes(h1.data(), 32);
  RAND_bytes(h2.data(), 32);
  const std::string b1 = h1.ToBase32(), b2 = h2.ToBase32();
  std::string upper = b2;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string text;
    bool ok;
    std::set<IdentHash> hashes;
    std::string bad;
  };
  const std::vector<Case> cases = {
      {b1, true, {h1}, ""},
      {b1 + ".b32.i2p", true, {h1}, ""},
      {" " + b1 + " ,\t" + b2 + ".b32.i2p ", true, {h1, h2}, ""},
      {upper + ".B32.I2P", true, {h2}, ""},
      {b1 + "," + b1, true, {h1}, ""},
      {"", false, {}, ""},
      {"  ", false, {}, "  "},
      {b1 + ",", false, {}, ""},                                  // an empty entry
      {b1 + ",,", false, {}, ""},
      {b1 + "," + b2.substr(0, 51), false, {}, b2.substr(0, 51)}, // one character short
      {b1 + "x", false, {}, b1 + "x"},                            // one too many
      {b1.substr(0, 51) + "1", false, {}, b1.substr(0, 51) + "1"},  // outside the alphabet
      {b1 + ".i2p", false, {}, b1 + ".i2p"},
      {h1.ToBase64(), false, {}, h1.ToBase64()},                  // the Base64 form is not taken
      {"example.i2p", false, {}, "example.i2p"},
  };
  for (const auto& c : cases) {
    std::set<IdentHash> got{h1};  // whatever was there goes
    std::string bad;
    EXPECT_EQ(I2PServerTunnel::ParseAccessList(c.text, got, bad), c.ok) << "[" << c.text << "]";
    EXPECT_EQ(got, c.hashes) << "[" << c.text << "]";
    if (!c.ok) {
      EXPECT_EQ(bad, c.bad) << "[" << c.text << "]";
    }
  }
  // the 52nd character holds one bit of the hash and four zero bits: "b" sets one of those
  std::string noncanonical = b1;
  noncanonical.back() = 'b';
  std::set<IdentHash> got;
  std::string bad;
  EXPECT_FALSE(I2PServerTunnel::ParseAccessList(noncanonical, got, bad));
  EXPECT_TRUE(got.empty());
}

TEST(ServerTunnel, AnIPLiteralNeedsNoResolution) {
  TunnelNet net;
  auto t = net.AddServer(std::make_shared<I2PServerTunnel>("v6", "::1", 8080, net.p.b, 0, false));
  net.p.net.RunFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(t->IsResolving());
  EXPECT_EQ(t->GetEndpoint(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 8080));
}

// A host name is resolved at the start, with the local address deciding between IPv4 and IPv6
// results; a stream then reaches the recording server.
TEST(ServerTunnel, HostNameResolvedForTheLocalAddressTable) {
  struct Case {
    const char* localAddress;
    bool connects;
  };
  for (const Case& c : std::vector<Case>{{"", true}, {"127.0.0.1", true}, {"::1", false}}) {
    SCOPED_TRACE(c.localAddress);
    LogCapture log;
    TunnelNet net;
    Listener upstream;
    auto t = std::make_shared<I2PServerTunnel>("named", "localhost", upstream.Port(), net.p.b, 0, false);
    if (*c.localAddress) t->SetLocalAddress(c.localAddress);
    net.AddServer(t);
    ASSERT_TRUE(net.RunUntil([&] { return !t->IsResolving() && LogCapture::Count(log.Lines(), "resolve") > 0; },
                             std::chrono::seconds(10)));
    if (c.connects) {
      EXPECT_EQ(t->GetEndpoint(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                                 upstream.Port()));
      EXPECT_EQ(log.Count("I2PTunnel: Server tunnel localhost has been resolved to 127.0.0.1"), 1);
      uint16_t port = 0;
      net.AddClientTunnel(net.p.a, net.p.b, port);
      std::string got;
      AsyncTask server([&] {
        Socket s = upstream.Accept();
        s.ReadUntil(got, "hello");
      });
      AsyncTask client([&] {
        Socket s = Socket::Connect(port);
        s.Send("hello");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      });
      net.RunWhile(server);
      EXPECT_EQ(got, "hello");
    } else {
      EXPECT_EQ(log.Count("I2PTunnel: Unable to resolve localhost to compatible address"), 1);
      EXPECT_TRUE(t->GetEndpoint().address().is_unspecified());
    }
  }
}

// A bad local address leaves the one set before in place: streams still reach the local
// service, from that address.
TEST(ServerTunnel, BadLocalAddressIsLoggedAndIgnored) {
  LogCapture log;
  TunnelNet net;
  Listener upstream;
  auto t = std::make_shared<I2PServerTunnel>("x", "127.0.0.1", upstream.Port(), net.p.b, 0, false);
  t->SetLocalAddress("127.0.0.2");
  t->SetLocalAddress("not-an-ip");
  EXPECT_EQ(log.Count("I2PTunnel: Can't set local address not-an-ip"), 1);
  net.AddServer(t);
  uint16_t port = 0;
  net.AddClientTunnel(net.p.a, net.p.b, port);
  std::string got, from;
  AsyncTask server([&] {
    Socket s = upstream.Accept();
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (s.Valid() && getpeername(s.Fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      from = boost::asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)).to_string();
    s.ReadUntil(got, "hello");
  });
  AsyncTask client([&] {
    Socket s = Socket::Connect(port);
    s.Send("hello");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  net.RunWhile(server);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(from, "127.0.0.2");
}

// The identification lines name each stream's own peer, and none are added with the flag off
// (forged ones are still dropped).
TEST(ServerTunnel, IdentificationLinesPerPeerTable) {
  for (bool headers : {true, false}) {
    SCOPED_TRACE(headers);
    TunnelNet net;
    auto c = net.AddDestination();
    Listener upstream;
    net.AddServer(std::make_shared<I2PServerTunnelHTTP>("web", "127.0.0.1", upstream.Port(), net.p.b, "", 0, false,
                                                        headers));
    uint16_t fromA = 0, fromC = 0;
    net.AddClientTunnel(net.p.a, net.p.b, fromA);
    net.AddClientTunnel(c, net.p.b, fromC);
    for (auto [port, dest] : {std::pair{fromA, net.p.a}, std::pair{fromC, c}, std::pair{fromA, net.p.a}}) {
      std::string got;
      AsyncTask server([&] {
        Socket s = upstream.Accept();
        if (s.ReadUntil(got, "\r\n\r\n")) s.Send("HTTP/1.0 200 OK\r\n\r\n");
      });
      AsyncTask client([&, port = port] {
        Socket s = Socket::Connect(port);
        s.Send("GET / HTTP/1.1\r\nHost: x\r\nX-I2P-DestB32: forged\r\n\r\n");
        std::string reply;
        s.ReadToEnd(reply);
      });
      net.RunWhile(server);
      net.RunWhile(client);
      EXPECT_EQ(got.find("forged"), std::string::npos) << got;
      if (headers) {
        EXPECT_NE(got.find("X-I2P-DestB32: " + TunnelNet::B32(dest) + "\r\nX-I2P-DestHash: " +
                           dest->GetIdentHash().ToBase64() + "\r\nX-I2P-DestB64: " + dest->GetIdentity()->ToBase64() +
                           "\r\n\r\n"),
                  std::string::npos)
            << got;
      } else {
        EXPECT_EQ(got, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      }
    }
  }
}

// In-port 0 takes the default streaming destination; another in-port its own and the default
// one while nobody else accepts there.
TEST(ServerTunnel, InPortAcceptorsTable) {
  TunnelNet net;
  Listener upstream;
  auto t = net.AddServer(std::make_shared<I2PServerTunnel>("p", "127.0.0.1", upstream.Port(), net.p.b, 8080, false));
  EXPECT_TRUE(net.p.b->GetStreamingDestination(8080)->IsAcceptorSet());
  EXPECT_TRUE(net.p.b->IsAcceptingStreams());
  t->StopAccepting();
  EXPECT_FALSE(net.p.b->GetStreamingDestination(8080)->IsAcceptorSet());
  EXPECT_FALSE(net.p.b->IsAcceptingStreams());
  // someone else on the default streaming destination keeps it
  net.p.b->AcceptStreams([](std::shared_ptr<i2p::stream::Stream> s) {
    if (s) s->Close();
  });
  t->StartAccepting();
  EXPECT_TRUE(net.p.b->GetStreamingDestination(8080)->IsAcceptorSet());
  t->StopAccepting();
  EXPECT_TRUE(net.p.b->IsAcceptingStreams());
  net.p.b->StopAcceptingStreams();

  auto t0 = net.AddServer(std::make_shared<I2PServerTunnel>("p0", "127.0.0.1", upstream.Port(), net.p.b, 0, false));
  EXPECT_EQ(t0->GetPortDestination(), net.p.b->GetStreamingDestination(0));
  EXPECT_TRUE(net.p.b->IsAcceptingStreams());
}

}  // namespace
