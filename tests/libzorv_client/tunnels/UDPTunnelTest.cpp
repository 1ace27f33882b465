// UDP server and client tunnels between two in-process destinations (zero-hop stand-in
// tunnels, one shared loop), with local UDP programs on loopback.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "destination/DestinationPair.h"
#include "tunnels/UDPTunnel.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace {

using boost::asio::ip::udp;
using i2p::client::I2PUDPClientTunnel;
using i2p::client::I2PUDPServerTunnel;

constexpr uint16_t kServerPort = 9000;

std::string B32(const i2p::data::IdentHash& h) { return h.ToBase32() + ".b32.i2p"; }

// A UDP echo service on the test loop that counts what it got.
struct Echo {
  udp::socket socket;
  udp::endpoint sender;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
  size_t received = 0;
  std::vector<udp::endpoint> senders;
  explicit Echo(boost::asio::io_context& io) : socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    Receive();
  }
  void Receive() {
    socket.async_receive_from(boost::asio::buffer(buf), sender, [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      received++;
      senders.push_back(sender);
      boost::system::error_code e;
      socket.send_to(boost::asio::buffer(buf.data(), n), sender, 0, e);
      Receive();
    });
  }
  udp::endpoint Endpoint() const { return socket.local_endpoint(); }
};

// A local program: a blocking socket that the test reads without blocking.
struct LocalPeer {
  boost::asio::io_context io;
  udp::socket socket;
  explicit LocalPeer(const char* address = "127.0.0.1")
      : socket(io, udp::endpoint(boost::asio::ip::make_address(address), 0)) {
    socket.non_blocking(true);
  }
  void SendTo(const udp::endpoint& to, const std::string& text) { socket.send_to(boost::asio::buffer(text), to); }
  bool Waiting() {
    boost::system::error_code ec;
    return socket.available(ec) > 0;
  }
  std::string Read() {
    std::vector<char> b(65536);
    udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = socket.receive_from(boost::asio::buffer(b), from, 0, ec);
    return ec ? std::string() : std::string(b.data(), n);
  }
  uint16_t Port() const { return socket.local_endpoint().port(); }
};

// a (client tunnel) and b (server tunnel in front of an echo service).
struct UdpPair : desttest::Pair {
  Echo echo{net.io};
  std::shared_ptr<I2PUDPServerTunnel> server;
  std::shared_ptr<I2PUDPClientTunnel> client;

  udp::endpoint listen{boost::asio::ip::address_v4::loopback(), 0};

  // forwardTo: the local service (the echo when not given); listen: the client's endpoint.
  explicit UdpPair(bool startClient = true, std::optional<udp::endpoint> forwardTo = std::nullopt,
                   std::optional<udp::endpoint> listenOn = std::nullopt) {
    EXPECT_TRUE(Published(a));
    EXPECT_TRUE(Published(b));
    if (listenOn) listen = *listenOn;
    server = std::make_shared<I2PUDPServerTunnel>("srv", b, boost::asio::ip::address_v4::loopback(),
                                                  forwardTo ? *forwardTo : echo.Endpoint(), kServerPort, false);
    server->Start();
    if (startClient) StartClient();
  }
  void StartClient() {
    client = std::make_shared<I2PUDPClientTunnel>("cli", B32(b->GetIdentHash()), listen, a, kServerPort, false, 3);
    client->Start();
    EXPECT_TRUE(net.RunUntil([&] { return client->IsResolved(); }));
  }
  udp::endpoint ClientEndpoint() const { return client->GetBoundEndpoint(); }
  // Sends one packet through the pair and waits for its echo.
  bool RoundTrip(LocalPeer& peer, const std::string& text) {
    peer.SendTo(ClientEndpoint(), text);
    if (!net.RunUntil([&] { return peer.Waiting(); })) return false;
    return peer.Read() == text;
  }
  ~UdpPair() {
    net.io.stop();
    if (client) client->Stop();
    client.reset();
    server.reset();
  }
};

TEST(UDPTunnel, EchoThroughTheTunnelPair) {
  UdpPair p;
  LocalPeer peer;
  ASSERT_TRUE(p.RoundTrip(peer, "hello through the tunnels"));
  // the first packet asked for acknowledgement and restart; the echo acknowledged it
  EXPECT_TRUE(p.net.RunUntil([&] { return !p.client->IsRestartPending() && p.client->GetUnacked().empty(); }));
  EXPECT_TRUE(p.client->IsConfirmed());
  auto session = p.server->FindSession(p.a->GetIdentHash(), peer.Port(), kServerPort);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->GetLastReceivedSeqn(), 1u);
  // a burst: the packets after the first go raw, and the server takes them from a's session
  for (int i = 0; i < 5; i++) peer.SendTo(p.ClientEndpoint(), "burst " + std::to_string(i));
  std::vector<std::string> got;
  EXPECT_TRUE(p.net.RunUntil([&] {
    while (peer.Waiting()) got.push_back(peer.Read());
    return got.size() == 5;
  }));
  EXPECT_EQ(p.echo.received, 6u);
  EXPECT_EQ(p.server->GetRawDrops(), 0u);
  // a second local sender: a second local client, replies by port; its first packet goes
  // sequenced once the tracking gap has passed (a raw one would find no session to take it)
  p.clock.AdvanceMs(200);
  LocalPeer other;
  ASSERT_TRUE(p.RoundTrip(other, "second sender"));
  EXPECT_TRUE(p.server->FindSession(p.a->GetIdentHash(), other.Port(), kServerPort));
  EXPECT_FALSE(peer.Waiting());
  auto listing = p.server->GetSessions();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]->TunnelName, "srv");
  EXPECT_EQ(*listing[0]->RemoteIdentHash, p.a->GetIdentHash());
  EXPECT_TRUE(p.client->GetSessions().empty());
}

TEST(UDPTunnel, SessionSocketsBindUniqueLoopbackAddresses) {
  i2p::data::IdentHash h;
  h.data()[0] = 0x0a;
  h.data()[1] = 0x0b;
  h.data()[2] = 0x0c;
  struct Case {
    const char* local;
    bool unique;
    const char* bound;
  } cases[] = {
      {"127.0.0.1", true, "127.10.11.12"}, {"::1", true, "127.10.11.12"}, {"127.0.0.1", false, "127.0.0.1"},
      {"192.168.1.5", true, "192.168.1.5"}, {"10.0.0.1", true, "10.0.0.1"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(i2p::client::GetUDPSessionBindAddress(boost::asio::ip::make_address(k.local), k.unique, h).to_string(),
              k.bound)
        << k.local;
  // and the session socket of a real peer
  UdpPair p;
  LocalPeer peer;
  ASSERT_TRUE(p.RoundTrip(peer, "x"));
  auto session = p.server->FindSession(p.a->GetIdentHash(), peer.Port(), kServerPort);
  ASSERT_TRUE(session);
  const auto* ah = p.a->GetIdentHash().data();
  const auto ep = session->GetSocket().local_endpoint();
  EXPECT_EQ(ep.address().to_string(), boost::asio::ip::address_v4({127, ah[0], ah[1], ah[2]}).to_string());
  EXPECT_NE(ep.port(), 0);
  ASSERT_FALSE(p.echo.senders.empty());
  EXPECT_EQ(p.echo.senders.back(), ep);
}

// Raw datagrams carry no sender: a third destination that guesses the ports reaches neither
// the local service nor the local client.
TEST(UDPTunnel, InjectedRawDatagramsAreRefused) {
  UdpPair p;
  LocalPeer peer;
  ASSERT_TRUE(p.RoundTrip(peer, "legitimate"));
  auto c = desttest::MakeDestination(p.net, desttest::NewDestinationKeys(), true);
  c->Start();
  p.net.AttachTunnels(c);
  ASSERT_TRUE(p.Published(c));
  auto dc = c->CreateDatagramDestination(false, 3);
  p.clock.AdvanceMs(500);  // the garlic layer takes one new incoming session per 200 ms
  LogCapture log;
  const std::string evil = "injected";
  // to the server, with the legitimate peer's ports
  dc->SendRawDatagramTo(reinterpret_cast<const uint8_t*>(evil.data()), evil.size(), p.b->GetIdentHash(), peer.Port(),
                        kServerPort);
  EXPECT_TRUE(p.net.RunUntil([&] { return p.server->GetRawDrops() == 1; }));
  // to the client, to the local sender's port
  dc->SendRawDatagramTo(reinterpret_cast<const uint8_t*>(evil.data()), evil.size(), p.a->GetIdentHash(), kServerPort,
                        peer.Port());
  EXPECT_TRUE(desttest::RunUntilLogged(p.net, log, "UDP Client: Unwarranted raw datagram"));
  // and without any ratchet session at all
  p.server->HandleRemoteRawDatagram(peer.Port(), kServerPort, reinterpret_cast<const uint8_t*>(evil.data()),
                                    evil.size(), nullptr);
  EXPECT_EQ(p.server->GetRawDrops(), 2u);
  p.client->HandleRemoteRawDatagram(kServerPort, peer.Port(), reinterpret_cast<const uint8_t*>(evil.data()),
                                    evil.size(), nullptr);
  p.net.RunFor(std::chrono::milliseconds(100));
  EXPECT_EQ(p.echo.received, 1u);
  EXPECT_FALSE(peer.Waiting());
  // the legitimate peer still gets through
  EXPECT_TRUE(p.RoundTrip(peer, "still here"));
  p.net.Stop(c);
}

TEST(UDPTunnel, SessionsAreCappedPerSenderAndPerTunnelAndSamePortPeersCoexist) {
  UdpPair p(false);
  auto identity = [](int) {
    return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                    i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)
        .GetPublic();
  };
  auto first = identity(0);
  auto second = identity(1);
  // two peers whose applications use the same source port: each keeps its session
  p.server->HandleRemoteDatagram(*first, 5000, kServerPort, nullptr, 0, nullptr);
  p.server->HandleRemoteDatagram(*second, 5000, kServerPort, nullptr, 0, nullptr);
  p.server->HandleRemoteDatagram(*first, 5000, kServerPort, nullptr, 0, nullptr);
  EXPECT_EQ(p.server->GetNumSessions(), 2u);
  ASSERT_TRUE(p.server->FindSession(first->GetIdentHash(), 5000, kServerPort));
  ASSERT_TRUE(p.server->FindSession(second->GetIdentHash(), 5000, kServerPort));
  // one sender opening port after port: its least recently used session goes
  for (uint16_t port = 5001; port < 5001 + i2p::client::UDP_SERVER_MAX_SESSIONS_PER_SENDER + 4; port++) {
    p.server->HandleRemoteDatagram(*first, port, kServerPort, nullptr, 0, nullptr);
    if (port == 5010) p.server->HandleRemoteDatagram(*first, 5000, kServerPort, nullptr, 0, nullptr);  // keep 5000 used
  }
  size_t ofFirst = 0;
  for (uint16_t port = 5000; port < 5001 + i2p::client::UDP_SERVER_MAX_SESSIONS_PER_SENDER + 4; port++)
    if (p.server->FindSession(first->GetIdentHash(), port, kServerPort)) ofFirst++;
  EXPECT_EQ(ofFirst, i2p::client::UDP_SERVER_MAX_SESSIONS_PER_SENDER);
  EXPECT_TRUE(p.server->FindSession(first->GetIdentHash(), 5000, kServerPort));  // recently used
  EXPECT_FALSE(p.server->FindSession(first->GetIdentHash(), 5001, kServerPort));  // the oldest
  EXPECT_TRUE(p.server->FindSession(second->GetIdentHash(), 5000, kServerPort));  // another sender's stays
  // many senders: the tunnel's cap holds
  const size_t perSender = i2p::client::UDP_SERVER_MAX_SESSIONS_PER_SENDER;
  std::vector<std::shared_ptr<const i2p::data::IdentityEx>> others;
  for (size_t i = 0; i < i2p::client::UDP_SERVER_MAX_SESSIONS / perSender + 1; i++) {
    others.push_back(identity(int(i)));
    for (uint16_t port = 1; port <= perSender; port++)
      p.server->HandleRemoteDatagram(*others.back(), port, kServerPort, nullptr, 0, nullptr);
  }
  EXPECT_EQ(p.server->GetNumSessions(), i2p::client::UDP_SERVER_MAX_SESSIONS);
  EXPECT_TRUE(p.server->FindSession(others.back()->GetIdentHash(), perSender, kServerPort));
  EXPECT_FALSE(p.server->FindSession(second->GetIdentHash(), 5000, kServerPort));  // the least recently used
}

TEST(UDPTunnel, IdleSessionsExpireAfterTwoMinutes) {
  UdpPair p(false);
  auto id = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                     i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)
                .GetPublic();
  p.server->HandleRemoteDatagram(*id, 5000, kServerPort, nullptr, 0, nullptr);
  const uint64_t base = i2p::util::NowMilliseconds();
  auto session = p.server->FindSession(id->GetIdentHash(), 5000, kServerPort);
  ASSERT_TRUE(session);
  struct Case {
    uint64_t after;
    size_t left;
  } cases[] = {{119000, 1}, {120000, 0}};
  for (const auto& k : cases) {
    p.server->SetClock([&] { return base + k.after; });
    p.server->ExpireSessions();
    EXPECT_EQ(p.server->GetNumSessions(), k.left) << k.after;
  }
  EXPECT_FALSE(session->GetSocket().is_open());
}

TEST(UDPTunnel, PacketsLargerThanADatagramAreDroppedAtTheClient) {
  UdpPair p;
  LocalPeer peer;
  LogCapture log;
  ASSERT_TRUE(p.RoundTrip(peer, "small"));
  const size_t before = p.echo.received;
  const std::string big(40000, 'B');
  peer.SendTo(p.ClientEndpoint(), big);
  EXPECT_TRUE(p.net.RunUntil([&] { return p.client->GetOversizeDrops() == 1; }));
  EXPECT_TRUE(desttest::RunUntilLogged(p.net, log, "UDP Client: Dropped a 40000B packet"));
  // the largest a datagram3 takes goes through
  const std::string fits(i2p::datagram::MAX_DATAGRAM_SIZE - 34 - 256, 'F');
  p.clock.AdvanceMs(150);  // past the tracking gap: sequenced again
  EXPECT_TRUE(p.RoundTrip(peer, fits));
  EXPECT_EQ(p.echo.received, before + 1);
}

TEST(UDPTunnel, ClientTakesTheDefaultReceiverOnlyWhenFreeAndClearsOnlyItsOwn) {
  struct Case {
    bool otherFirst;
    bool took;
    bool defaultFreeAfterStop;
  } cases[] = {{false, true, true}, {true, false, false}};
  for (const auto& k : cases) {
    UdpPair p(false);
    LogCapture log;
    auto da = p.a->CreateDatagramDestination(false, 3);
    int otherCalls = 0;
    if (k.otherFirst) {
      // another service bound a port first (the address book does, on the shared destination)
      da->SetReceiver([&](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t*, size_t,
                          const i2p::util::Mapping*) { otherCalls++; },
                      54);
      da->SetRawReceiver([&](uint16_t, uint16_t, const uint8_t*, size_t) { otherCalls++; }, 54);
    }
    p.StartClient();
    EXPECT_EQ(p.client->HasDefaultReceiver(), k.took) << k.otherFirst;
    const auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "UDP Client: cli: another service already takes the datagrams"),
              k.took ? 0u : 1u);
    p.client->Stop();
    // whether the default is free now: a new receiver for port 0 takes it only then
    EXPECT_EQ(da->SetReceiver([](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t*, size_t,
                                 const i2p::util::Mapping*) {},
                              0),
              k.defaultFreeAfterStop)
        << k.otherFirst;
    EXPECT_EQ(da->SetRawReceiver([](uint16_t, uint16_t, const uint8_t*, size_t) {}, 0), k.defaultFreeAfterStop);
  }
}

// The sender filter: only the allowed address (and port, when given) reaches the remote, both
// for the packet a receive completes and for the waiting ones sent behind it.
TEST(UDPTunnel, ClientTakesLocalPacketsOnlyFromTheAllowedSender) {
  struct Case {
    const char* name;
    bool filter, withPort;
    bool otherAddressPasses, otherPortPasses;
  } cases[] = {
      {"no filter", false, false, true, true},
      {"address", true, false, false, true},
      {"address and port", true, true, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    UdpPair p(false);
    LocalPeer peer, otherPort, otherAddress("127.0.0.2");
    p.client = std::make_shared<I2PUDPClientTunnel>("cli", B32(p.b->GetIdentHash()), p.listen, p.a, kServerPort,
                                                    false, 3);
    if (k.filter) p.client->SetSenderFilter(boost::asio::ip::address_v4::loopback(), k.withPort ? peer.Port() : 0);
    p.client->Start();
    ASSERT_TRUE(p.net.RunUntil([&] { return p.client->IsResolved(); }));
    ASSERT_TRUE(p.RoundTrip(peer, "first"));
    const size_t before = p.echo.received;
    const uint32_t blocked = (k.otherAddressPasses ? 0 : 1) + (k.otherPortPasses ? 0 : 1);
    // all four wait on the socket when the loop takes the first: the others go by the drain
    peer.SendTo(p.ClientEndpoint(), "a");
    otherAddress.SendTo(p.ClientEndpoint(), "x");
    otherPort.SendTo(p.ClientEndpoint(), "y");
    peer.SendTo(p.ClientEndpoint(), "b");
    std::vector<std::string> got;
    EXPECT_TRUE(p.net.RunUntil([&] {
      while (peer.Waiting()) got.push_back(peer.Read());
      return got.size() == 2;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.client->GetFilteredDrops(), blocked);
    EXPECT_EQ(p.echo.received, before + 2);
    // each other sender on its own, as a new local client (sequenced after the tracking gap)
    struct Other {
      LocalPeer& peer;
      bool passes;
    } others[] = {{otherAddress, k.otherAddressPasses}, {otherPort, k.otherPortPasses}};
    uint32_t drops = blocked;
    for (auto& o : others) {
      p.clock.AdvanceMs(200);
      if (o.passes) {
        EXPECT_TRUE(p.RoundTrip(o.peer, "other"));
        continue;
      }
      o.peer.SendTo(p.ClientEndpoint(), "other");
      drops++;
      EXPECT_TRUE(p.net.RunUntil([&] { return p.client->GetFilteredDrops() == drops; }));
      p.net.RunFor(std::chrono::milliseconds(50));
      EXPECT_FALSE(o.peer.Waiting());
    }
    EXPECT_EQ(p.client->GetFilteredDrops(), drops);
  }
}

TEST(UDPTunnel, ClientWithoutResolvedRemoteDropsLocalPackets) {
  desttest::Pair p;
  ASSERT_TRUE(p.Published(p.a));
  LogCapture log;
  auto client = std::make_shared<I2PUDPClientTunnel>("cli", "nowhere.i2p",
                                                     udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), p.a,
                                                     kServerPort, false, 3);
  client->Start();
  LocalPeer peer;
  peer.SendTo(client->GetBoundEndpoint(), "lost");
  EXPECT_TRUE(desttest::RunUntilLogged(p.net, log, "UDP Client: Remote endpoint not resolved yet"));
  EXPECT_TRUE(log.WaitFor("UDP Tunnel: Failed to lookup nowhere.i2p"));
  EXPECT_EQ(client->GetNextSeqn(), 1u);
  p.net.io.stop();
  client->Stop();
  EXPECT_TRUE(log.WaitFor("UDP Tunnel: Lookup of nowhere.i2p was cancelled"));
}

TEST(UDPTunnel, UnconfirmedClientSendsOnePacketASecond) {
  desttest::Pair p;
  ASSERT_TRUE(p.Published(p.a));
  i2p::data::IdentHash nobody;
  nobody.data()[0] = 1;  // no lease set anywhere: nothing ever acknowledges
  auto client = std::make_shared<I2PUDPClientTunnel>(
      "cli", B32(nobody), udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), p.a, kServerPort, false, 3);
  uint64_t now = 5000000;
  client->SetClock([&] { return now; });
  client->Start();
  ASSERT_TRUE(p.net.RunUntil([&] { return client->IsResolved(); }));
  LocalPeer peer;
  struct Step {
    uint64_t advance;
    uint32_t nextSeqn;
  } steps[] = {{0, 2}, {10, 2}, {500, 2}, {1000, 3}, {10, 3}, {1001, 4}};
  for (const auto& s : steps) {
    now += s.advance;
    peer.SendTo(client->GetBoundEndpoint(), "p");
    p.net.RunFor(std::chrono::milliseconds(30));
    EXPECT_EQ(client->GetNextSeqn(), s.nextSeqn) << s.advance;
    EXPECT_FALSE(client->IsConfirmed());
  }
  p.net.io.stop();
  client->Stop();
}

// Real programs at both ends: a socat UDP echo behind the server tunnel, then iperf3 -u.

bool HasProgram(const std::string& name) { return zorv_test::RunCommand("command -v " + name + " >/dev/null", 5) == 0; }

TEST(UDPTunnel, SocatEchoBehindTheServerTunnel) {
  ASSERT_TRUE(HasProgram("socat")) << "scripts/packages/udp-tunnels.txt lists it";
  const uint16_t port = zorv_test::FreeTcpPort();
  zorv_test::ChildProcess socat({"socat", "-T", "2", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork",
                                 "PIPE"});
  UdpPair p(true, udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  i2p::util::SetWallClockSource(nullptr);  // real time from here: tracking gaps and RTTs as in use
  LocalPeer peer;
  // socat may still be starting: ask again until the first echo comes
  bool echoed = false;
  for (int i = 0; i < 20 && !echoed; i++) {
    peer.SendTo(p.ClientEndpoint(), "ping 0");
    echoed = p.net.RunUntil([&] { return peer.Waiting(); }, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(echoed);
  EXPECT_EQ(peer.Read(), "ping 0");
  while (peer.Waiting()) peer.Read();
  std::vector<std::string> got;
  for (int i = 1; i <= 20; i++) {
    const std::string text = "ping " + std::to_string(i) + std::string(size_t(i) * 50, '.');
    peer.SendTo(p.ClientEndpoint(), text);
    ASSERT_TRUE(p.net.RunUntil([&] { return peer.Waiting(); }, std::chrono::seconds(5))) << i;
    got.push_back(peer.Read());
    EXPECT_EQ(got.back(), text);
  }
  // the session's socket, on the peer's own loopback address, is what the service sees
  auto session = p.server->FindSession(p.a->GetIdentHash(), peer.Port(), kServerPort);
  ASSERT_TRUE(session);
  const auto bound = session->GetSocket().local_endpoint();
  const auto* ah = p.a->GetIdentHash().data();
  EXPECT_EQ(bound.address().to_string(), boost::asio::ip::address_v4({127, ah[0], ah[1], ah[2]}).to_string());
  // files of this process only: copies of the test binary may run side by side
  const std::string ssOut = testing::TempDir() + "udp-ss-" + std::to_string(getpid()) + ".txt";
  zorv_test::RunCommand("ss -uan > " + ssOut, 10);
  std::ifstream in(ssOut);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(ssOut.c_str());
  EXPECT_NE(ss.str().find(bound.address().to_string() + ":" + std::to_string(bound.port())), std::string::npos)
      << ss.str();
  std::printf("UDP echo through the tunnels: 21 round trips, client RTT %llu/%llu ms, session socket %s:%u\n",
              (unsigned long long)p.client->GetSmoothedRtt(), (unsigned long long)p.client->GetRttVar(),
              bound.address().to_string().c_str(), bound.port());
}

TEST(UDPTunnel, Iperf3UdpThroughTheTunnelPair) {
  ASSERT_TRUE(HasProgram("iperf3")) << "scripts/packages/udp-tunnels.txt lists it";
  ASSERT_TRUE(HasProgram("socat"));
  const uint16_t port = zorv_test::FreeTcpPort();
  const std::string ps = std::to_string(port);
  const std::string dir = testing::TempDir() + "udp-iperf3-" + std::to_string(getpid()) + "-";
  // iperf3 speaks TCP for control: that goes straight to the server by a relay, the UDP test
  // traffic through the tunnels (client tunnel on 127.0.0.2, service on 127.0.0.3)
  zorv_test::ChildProcess server({"iperf3", "-s", "-1", "-B", "127.0.0.3", "-p", ps}, dir + "iperf3-server.log");
  zorv_test::ChildProcess relay({"socat", "TCP4-LISTEN:" + ps + ",bind=127.0.0.2,reuseaddr,fork", "TCP4:127.0.0.3:" + ps});
  UdpPair p(true, udp::endpoint(boost::asio::ip::make_address("127.0.0.3"), port),
            udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), port));
  i2p::util::SetWallClockSource(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string json = dir + "iperf3-client.json";
  std::remove(json.c_str());
  zorv_test::ChildProcess client({"iperf3", "-c", "127.0.0.2", "-p", ps, "-u", "-b", "20M", "-l", "1200", "-t", "3",
                                  "--json"},
                                 json);
  EXPECT_TRUE(p.net.RunUntil([&] { return !client.Running(); }, std::chrono::seconds(40)));
  std::ifstream in(json);
  std::stringstream text;
  text << in.rdbuf();
  const std::string out = text.str();
  std::remove(json.c_str());
  std::remove((dir + "iperf3-server.log").c_str());
  ASSERT_NE(out.find("\"end\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
  // the figures of both sides: what iperf3 sent, and what reached the service during the test
  auto number = [&](const std::string& key, size_t from) {
    const auto at = out.find("\"" + key + "\":", from);
    if (at == std::string::npos) return -1.0;
    return std::stod(out.substr(at + key.size() + 3));
  };
  const auto sent = out.find("\"sum_sent\":"), received = out.find("\"sum_received\":");
  ASSERT_NE(sent, std::string::npos) << out;
  ASSERT_NE(received, std::string::npos) << out;
  const double sentBps = number("bits_per_second", sent), sentPackets = number("packets", sent);
  const double bps = number("bits_per_second", received), packets = number("packets", received);
  const double lost = number("lost_percent", received), jitter = number("jitter_ms", received);
  std::printf("iperf3 -u through the UDP tunnels (in-process, zero-hop, one loop): sent %.2f Mbit/s (%.0f packets), "
              "received %.2f Mbit/s (%.0f packets, %.2f%% lost, jitter %.3f ms)\n",
              sentBps / 1e6, sentPackets, bps / 1e6, packets, lost, jitter);
  EXPECT_GT(sentPackets, 1000);
  // 20 Mbit/s is far below what the pair carries on loopback (no loss in clean runs, also on a
  // loaded machine): more than a few per cent lost is a fault of the tunnels, not of the link
  EXPECT_GE(lost, 0) << out;
  EXPECT_LT(lost, 5.0) << out;
}

}  // namespace
