// The SSU2 server's tables and the session object without a peer: the clock-offset vote, the
// connected-recently windows, the router table with terminated and replaced sessions, the
// session MTU and version, the lifecycle steps that must run once, and the received queue's
// limits.

#include <gtest/gtest.h>

#include <future>
#include <random>

#include "SSU2ServerTestUtil.h"
#include "SSU2TestUtil.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {
namespace {

using i2p::data::RouterInfo;

std::shared_ptr<const i2p::data::IdentityEx> NewIdentity() {
  return i2p::data::PrivateKeys::CreateRandomKeys().GetPublic();
}

TEST(SSU2ServerTables, VoteClockOffset) {
  auto a = NewIdentity(), b = NewIdentity();
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::shared_ptr<const i2p::data::IdentityEx>>> votes;
    int64_t applied, pending;
  };
  const Case cases[] = {
      {"agree", {{30, a}, {40, b}}, 35, 0},
      {"too different", {{30, a}, {-40, b}}, 0, 0},
      {"same router twice", {{30, a}, {40, a}}, 0, 30},
      {"59 apart, rounded toward zero", {{10, a}, {69, b}}, 39, 0},
      {"negative, rounded toward zero", {{-10, a}, {-69, b}}, -39, 0},
      {"zero clears", {{30, a}, {0, b}}, 0, 0},
      {"one report is never applied", {{30, a}}, 0, 30},
  };
  for (const auto& c : cases) {
    SSU2Server server;
    const int64_t before = i2p::util::GetClockOffset();
    for (const auto& [offset, from] : c.votes) server.VoteClockOffset(offset, from);
    const int64_t applied = i2p::util::GetClockOffset() - before;
    i2p::util::AdjustClockOffset(-applied);
    EXPECT_EQ(applied, c.applied) << c.name;
    EXPECT_EQ(server.GetPendingClockOffset(), c.pending) << c.name;
  }
}

TEST(SSU2ServerTables, ConnectedRecentlyWindows) {
  ssu2_test::FixedClock clock(1800000000);
  SSU2Server server;
  const udp::endpoint ep(boost::asio::ip::make_address("127.0.0.5"), 4000);
  server.AddConnectedRecently(ep, 1800000000);
  server.AddConnectedRecently(udp::endpoint(ep.address(), 0), 1800000000);
  EXPECT_FALSE(server.IsConnectedRecently(udp::endpoint(ep.address(), 0), true));
  EXPECT_TRUE(server.IsConnectedRecently(ep, false));

  clock.Set(1800000000 + 100);
  EXPECT_FALSE(server.IsConnectedRecently(ep, false));
  EXPECT_TRUE(server.IsConnectedRecently(ep, true));

  clock.Set(1800000000 + 200);
  EXPECT_FALSE(server.IsConnectedRecently(ep, false));
  EXPECT_FALSE(server.IsConnectedRecently(ep, true));  // and the entry goes
  clock.Set(1800000000 + 100);
  EXPECT_FALSE(server.IsConnectedRecently(ep, true));

  // A contact older than the long window is not recorded at all.
  server.AddConnectedRecently(ep, 1800000000 - 100);
  EXPECT_FALSE(server.IsConnectedRecently(ep, true));
}

// An outgoing session to the router, as the server builds it.
std::shared_ptr<SSU2Session> SessionTo(SSU2Server& server, const TestRouter& to) {
  auto r = to.Parsed();
  return std::make_shared<SSU2Session>(server, r, r->GetSSU2V4Address());
}

TEST(SSU2ServerTables, RouterTableForgetsTerminatedAndReplacedSessions) {
  LoopbackRecords loopback;
  TestRouter local, peer;
  auto& server = local.Server();
  auto first = SessionTo(server, peer);
  ASSERT_TRUE(server.AddSession(first));
  EXPECT_FALSE(server.AddSession(first));  // the connection id is taken
  EXPECT_EQ(server.FindSession(peer.Ident()), first);

  // A second session to the same router replaces the first, which gets the messages it still
  // had queued and is closed by a posted task.
  auto msg = i2p::CreateI2NPMessage(i2p::eI2NPData, reinterpret_cast<const uint8_t*>("abcd"), 4);
  std::list<std::shared_ptr<i2p::I2NPMessage>> msgs{msg};
  first->SendI2NPMessages(msgs);
  auto second = SessionTo(server, peer);
  ASSERT_TRUE(server.AddSession(second));
  EXPECT_EQ(server.FindSession(peer.Ident()), second);
  server.GetService().poll();  // the server thread's tasks, run here
  EXPECT_EQ(first->GetState(), i2p::transport::eSSU2SessionStateTerminated);
  EXPECT_EQ(second->GetSendQueueLength(), 1u);
  EXPECT_EQ(local.NumDisconnected(), 1u);
  EXPECT_FALSE(server.FindSessionByConnID(first->GetSourceConnID()));
  EXPECT_EQ(server.FindSession(peer.Ident()), second);  // removing the first left the second

  // A terminated session is not found, and its entry is gone for good.
  second->SetState(i2p::transport::eSSU2SessionStateTerminated);
  EXPECT_FALSE(server.FindSession(peer.Ident()));
  second->SetState(i2p::transport::eSSU2SessionStateEstablished);
  EXPECT_FALSE(server.FindSession(peer.Ident()));
}

TEST(SSU2ServerTables, RelaysAndPeerTests) {
  LoopbackRecords loopback;
  TestRouter local, peer;
  auto& server = local.Server();
  auto s = SessionTo(server, peer);
  EXPECT_TRUE(server.AddRelay(7, s));
  EXPECT_FALSE(server.AddRelay(7, s));
  EXPECT_FALSE(server.FindRelaySession(7));  // not established: the entry goes
  EXPECT_TRUE(server.AddRelay(7, s));
  s->SetState(i2p::transport::eSSU2SessionStateEstablished);
  EXPECT_EQ(server.FindRelaySession(7), s);
  EXPECT_EQ(server.FindRelaySession(7), s);  // the entry stays

  ssu2_test::FixedClock clock(1800000000);
  EXPECT_TRUE(server.AddPeerTest(1, s, 1800000000));
  EXPECT_TRUE(server.AddPeerTest(2, s, 1800000000 - 61));
  server.CleanUp(1800000000);
  EXPECT_FALSE(server.GetPeerTest(2));  // unanswered for 61 s: removed
  EXPECT_EQ(server.GetPeerTest(1), s);
  EXPECT_FALSE(server.GetPeerTest(1));  // a found entry is erased
}

// A server whose own record has the given SSU2 addresses.
struct LocalAddresses {
  std::shared_ptr<RouterInfo::Addresses> addresses = std::make_shared<RouterInfo::Addresses>();
  void Add(bool v4, int mtu) {
    auto a = std::make_shared<RouterInfo::Address>();
    a->transportStyle = RouterInfo::eTransportSSU2;
    a->host = v4 ? boost::asio::ip::address(boost::asio::ip::make_address("127.0.0.1"))
                 : boost::asio::ip::address(boost::asio::ip::make_address("::1"));
    a->ssu = std::make_unique<RouterInfo::SSU2Ext>();
    a->ssu->mtu = mtu;
    (*addresses)[v4 ? RouterInfo::eSSU2V4Idx : RouterInfo::eSSU2V6Idx] = a;
  }
  void Install(SSU2Server& server) {
    auto env = server.GetEnvironment();
    env.localAddresses = [a = addresses] { return a; };
    server.SetEnvironment(env);
  }
};

std::shared_ptr<const RouterInfo::Address> PeerAddress(bool v4, int mtu) {
  auto a = std::make_shared<RouterInfo::Address>();
  a->transportStyle = RouterInfo::eTransportSSU2;
  a->host = v4 ? boost::asio::ip::address(boost::asio::ip::make_address("127.0.0.2"))
               : boost::asio::ip::address(boost::asio::ip::make_address("::2"));
  a->port = 5000;
  a->ssu = std::make_unique<RouterInfo::SSU2Ext>();
  a->ssu->mtu = mtu;
  return a;
}

TEST(SSU2Sessions, MtuAndMaxPayloadSize) {
  struct Case {
    bool v4;
    int localMtu, peerMtu;
    size_t maxPayload;
  };
  const Case cases[] = {
      {false, 1500, 1280, 1200},  // IPv6: MTU - 80
      {true, 0, 0, 1440},         // no MTU anywhere: 1500, IPv4: MTU - 60
      {true, 1400, 0, 1340},
      {true, 1500, 1000, 1220},   // raised to 1280
      {true, 1600, 1600, 1440},   // lowered to 1500
  };
  for (const auto& c : cases) {
    SSU2Server server;
    LocalAddresses local;
    local.Add(c.v4, c.localMtu);
    local.Install(server);
    SSU2Session s(server, std::make_shared<RouterInfo>(), PeerAddress(c.v4, c.peerMtu));
    EXPECT_EQ(s.GetMaxPayloadSize(), c.maxPayload) << c.v4 << " " << c.localMtu << " " << c.peerMtu;
  }
  // Without an own SSU2 address of the peer's family nothing changes.
  SSU2Server server;
  LocalAddresses local;
  local.Add(true, 1280);
  local.Install(server);
  SSU2Session s(server, std::make_shared<RouterInfo>(), PeerAddress(false, 1280));
  EXPECT_EQ(s.GetMaxPayloadSize(), i2p::transport::SSU2_DEFAULT_MAX_PAYLOAD);
}

TEST(SSU2Sessions, IncomingVersionFourNeedsTheRoom) {
  SSU2Server server;
  LocalAddresses local;
  local.Add(false, 1280);
  local.Install(server);
  auto s = std::make_shared<SSU2Session>(server);
  s->SetRemoteEndpoint(udp::endpoint(boost::asio::ip::make_address("::2"), 5000));
  s->SetMTU(1500);
  EXPECT_EQ(s->GetMaxPayloadSize(), 1200u);
  EXPECT_FALSE(s->NegotiateVersion(4));
  EXPECT_EQ(s->GetVersion(), 2);
  EXPECT_TRUE(s->NegotiateVersion(3));
  EXPECT_EQ(s->GetVersion(), 3);
}

TEST(SSU2Sessions, TerminateRunsOnceAndConnectOnlyFromTheFirstStates) {
  LoopbackRecords loopback;
  TestRouter local, peer;
  auto& server = local.Server();
  auto s = SessionTo(server, peer);
  s->SetState(i2p::transport::eSSU2SessionStateSessionRequestSent);
  s->Connect();
  EXPECT_TRUE(s->GetSentHandshakeTypes().empty());
  EXPECT_EQ(s->GetState(), i2p::transport::eSSU2SessionStateSessionRequestSent);

  ASSERT_TRUE(server.AddSession(s));
  bool ran = false;
  s->SetOnEstablished([&ran] { ran = true; });
  s->Terminate();
  s->Terminate();
  EXPECT_EQ(local.NumDisconnected(), 1u);
  EXPECT_FALSE(ran);  // dropped without running
  EXPECT_FALSE(server.FindSessionByConnID(s->GetSourceConnID()));
  s->Connect();  // a terminated session is never reused
  EXPECT_TRUE(s->GetSentHandshakeTypes().empty());
}

TEST(SSU2ReceivedQueue, LimitsForBatchesAndNewSessions) {
  LoopbackRecords loopback;
  TestRouter bob;
  bob.Start();
  auto& server = bob.Server();
  // Park the server thread; the test runs the dispatch in its place meanwhile.
  auto parked = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto parkedFuture = parked->get_future();
  boost::asio::post(server.GetService(), [parked, released = release->get_future().share()] {
    parked->set_value();
    released.wait();
  });
  parkedFuture.wait();

  std::mt19937 rng(3);
  auto packet = [&] {
    auto* p = server.AcquirePacket();
    auto d = ssu2_test::RandomBytes(rng, 100);
    std::memcpy(p->buf, d.data(), d.size());
    p->len = d.size();
    p->from = udp::endpoint(boost::asio::ip::make_address("127.0.0.9"), 1234);
    return p;
  };
  for (int i = 0; i < 500; i++) server.EnqueueReceived(packet());
  auto d = ssu2_test::RandomBytes(rng, 100);
  server.DispatchDatagram(d.data(), d.size(), udp::endpoint(boost::asio::ip::make_address("127.0.0.9"), 1234));
  EXPECT_EQ(server.GetNumRefusedIncoming(), 1u);

  while (server.GetReceivedQueueSize() < i2p::transport::SSU2_MAX_RECEIVED_QUEUE_SIZE) {
    std::list<SSU2Server::Packet*> batch{packet(), packet()};
    server.EnqueueReceived(batch);
  }
  EXPECT_EQ(server.GetNumDroppedBatches(), 0u);
  std::list<SSU2Server::Packet*> batch{packet(), packet()};
  server.EnqueueReceived(batch);
  EXPECT_EQ(server.GetNumDroppedBatches(), 1u);
  server.EnqueueReceived(packet());  // a single packet too
  EXPECT_EQ(server.GetNumDroppedPackets(), 1u);
  EXPECT_EQ(server.GetReceivedQueueSize(), i2p::transport::SSU2_MAX_RECEIVED_QUEUE_SIZE);

  release->set_value();
  ASSERT_TRUE(WaitUntil([&] { return server.GetReceivedQueueSize() == 0; }));
  EXPECT_TRUE(server.GetSessions().empty());
}

}  // namespace
}  // namespace ssu2_server_test

namespace ssu2_server_test {
namespace {

// Parks a thread's loop until the guard goes.
class Parked {
 public:
  explicit Parked(boost::asio::io_context& io) {
    auto parked = std::make_shared<std::promise<void>>();
    auto parkedFuture = parked->get_future();
    boost::asio::post(io, [parked, released = m_Release->get_future().share()] {
      parked->set_value();
      released.wait();
    });
    parkedFuture.wait();
  }
  ~Parked() { m_Release->set_value(); }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

 private:
  std::shared_ptr<std::promise<void>> m_Release = std::make_shared<std::promise<void>>();
};

TEST(SSU2ReceivePath, ShortDatagramsAreDroppedAndABurstIsReadInBatchesOf64) {
  LoopbackRecords loopback;
  TestRouter bob;
  bob.Start();
  auto& server = bob.Server();
  boost::asio::io_context io;
  udp::socket sender(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::vector<uint8_t> d(100, 0x42);
  {
    Parked dispatch(server.GetService());  // the queue keeps what the receive thread puts in it
    sender.send_to(boost::asio::buffer(d.data(), 39), bob.Endpoint());
    sender.send_to(boost::asio::buffer(d.data(), 40), bob.Endpoint());
    ASSERT_TRUE(WaitUntil([&] { return server.GetReceivedQueueSize() == 1; }));
    EXPECT_EQ(server.GetNumReceiveWakeUps(), 2u);

    const uint64_t wakeUps = server.GetNumReceiveWakeUps();
    {
      Parked receive(server.GetReceiveService());  // 100 datagrams wait in the socket
      for (int i = 0; i < 100; i++) sender.send_to(boost::asio::buffer(d), bob.Endpoint());
    }
    ASSERT_TRUE(WaitUntil([&] { return server.GetReceivedQueueSize() == 101; }));
    EXPECT_EQ(server.GetNumReceiveWakeUps() - wakeUps, 2u);  // 64, then 36
  }
  ASSERT_TRUE(WaitUntil([&] { return server.GetReceivedQueueSize() == 0; }));
}

TEST(SSU2ReceivePath, RoutersDialingEachOtherAtOnceBothConnect) {
  LoopbackRecords loopback;
  TestRouter alice, bob;
  alice.Start();
  bob.Start();
  const auto start = std::chrono::steady_clock::now();
  {
    // Both dials wait behind the parked server threads, so each router's first packet finds
    // the other's outgoing session to it pending.
    Parked a(alice.Server().GetService()), b(bob.Server().GetService());
    ASSERT_TRUE(alice.Dial(bob));
    ASSERT_TRUE(bob.Dial(alice));
  }
  // Well inside the 5 s connect time-out: a request taken for a broken answer to one's own
  // would leave both sides waiting for nothing until then.
  EXPECT_TRUE(alice.WaitForReports(1, 0, std::chrono::seconds(4)));
  EXPECT_TRUE(bob.WaitForReports(1, 0, std::chrono::seconds(4)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  auto s = alice.Connected(0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetRemoteIdentity()->GetIdentHash(), bob.Ident());
}

}  // namespace
}  // namespace ssu2_server_test
