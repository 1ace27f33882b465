// The transports manager's connect step: the transport order built from both records and the
// router's profile, one attempt at a time through that order, the fallback to the next
// transport when an attempt fails, and giving a peer up once every transport was tried. The
// NTCP2 dial and the SSU2 server are fakes that record what they are asked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "netdb/Profiling.h"
#include "transport/NTCP2Server.h"
#include "transport/SSU2Server.h"
#include "transport/TransportsTestUtil.h"
#include "util/LogCapture.h"

namespace {

using i2p::transport::Peer;
using i2p::transport::Transports;
using zorv_test::Drain;
using zorv_test::FakeSSU2Server;
using zorv_test::FakeSession;
using zorv_test::TestMessage;
using zorv_test::TestRouterInfo;
using IdentHash = i2p::data::IdentHash;
using RI = i2p::data::RouterInfo;
using Priority = std::vector<RI::SupportedTransports>;

// Single-bit masks, combined with | into the transport sets of a record. Address slots are chosen
// by the separate Idx values, so the two must not be swapped.
constexpr uint8_t N4 = RI::eNTCP2V4, N6 = RI::eNTCP2V6, S4 = RI::eSSU2V4, S6 = RI::eSSU2V6, MESH = RI::eNTCP2V6Mesh;

// What the profile lookup yields: no profile object at all, one that has had Connected() called on
// it, or a newly made one without that call.
enum class ProfileState { eNone, eReal, eNotReal };

std::shared_ptr<i2p::data::RouterProfile> NewProfile(bool real) {
  auto p = std::make_shared<i2p::data::RouterProfile>();
  if (real) p->Connected();
  return p;
}

// Fixture around a real Transports whose surroundings are replaced by callbacks. Tests set the m_
// fields that the callbacks return, drive the manager through Send, FailAttempt, SetPriority or
// ConnectToPeer, then read what was recorded in m_Dials, m_SSU2 and the counters. All records
// share one identity, so Hash() names the same peer throughout a test.
class TransportsConnectTest : public testing::Test {
 protected:
  void SetUp() override {
    m_Transports = std::make_unique<Transports>();
    auto env = m_World.Environment();
    env.connectToPeer = nullptr;  // the manager's own connect step
    env.localSupportedTransports = [this] { return m_Local; };
    env.isProxyOrStan = [this] { return m_ProxyOrStan; };
    env.setUnreachable = [this](const IdentHash& h, bool u) {
      std::lock_guard<std::mutex> l(m_Mutex);
      (u ? m_Unreachable : m_Reachable)[h]++;
    };
    // With load false the manager asks for what is already in memory; with load true it asks for a
    // load, which is counted so that a test can require that none took place.
    env.routerProfile = [this](const IdentHash&, bool load) -> std::shared_ptr<i2p::data::RouterProfile> {
      std::lock_guard<std::mutex> l(m_Mutex);
      if (!load) return m_InMemory;
      m_Loads++;
      return m_Loaded;
    };
    // Nothing is dialled here. The request is noted and m_DialResult tells the manager whether an
    // attempt was started; its outcome comes later from FailAttempt or PeerConnected.
    env.openNTCP2Session = [this](std::shared_ptr<RI> r, std::shared_ptr<const RI::Address> a, bool mesh) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Dials.push_back({r->GetIdentHash(), a, mesh});
      return m_DialResult;
    };
    m_Transports->SetEnvironment(env);
    m_Transports->SetCheckReserved(false);
    auto ssu2 = std::make_unique<FakeSSU2Server>(m_Transports->GetService());
    // The raw pointer is taken before ownership moves into the manager. A test that calls
    // SetServers again must refresh it, or it would keep looking at the replaced server.
    m_SSU2 = ssu2.get();
    m_Transports->SetServers(std::make_unique<i2p::transport::NTCP2Server>(),
                             std::move(ssu2));
    m_Ident = zorv_test::NewRouterIdentity();
  }

  // The first state answers the in-memory lookup, the second the load. For example,
  // SetProfile(eNone, eNotReal) means nothing is in memory and loading gives a profile that never
  // connected.
  void SetProfile(ProfileState inMemory, ProfileState loaded = ProfileState::eReal) {
    auto make = [](ProfileState s) {
      return s == ProfileState::eNone ? nullptr : NewProfile(s == ProfileState::eReal);
    };
    m_InMemory = make(inMemory);
    m_Loaded = make(loaded);
  }

  // A record with an address for every transport in `supported`, and the three sets given.
  std::shared_ptr<TestRouterInfo> Record(uint8_t supported, uint8_t reachable, uint8_t direct, int pq = 2) {
    auto r = std::make_shared<TestRouterInfo>(m_Ident, supported);
    if (supported & N4) r->SetAddress(RI::eNTCP2V4Idx, "203.0.113.4", 14000, true, pq);
    if (supported & N6) r->SetAddress(RI::eNTCP2V6Idx, "2001:db8::6", 16000, true, pq);
    if (supported & S4) r->SetAddress(RI::eSSU2V4Idx, "203.0.113.4", 24000, true, pq);
    if (supported & S6) r->SetAddress(RI::eSSU2V6Idx, "2001:db8::6", 26000, true, pq);
    if (supported & MESH) r->SetAddress(RI::eNTCP2V6MeshIdx, "200::1", 36000, true);
    // The sets are given apart from the addresses, so a record can carry an SSU2 address and
    // support SSU2 while leaving it out of `direct`, which is how the firewalled cases are made.
    r->SetTransportSets(supported, reachable, direct);
    m_World.Add(r);
    return r;
  }

  const IdentHash& Hash() const { return m_Ident->GetIdentHash(); }

  // All n messages go in as one batch. Draining before returning lets the tests check the dials
  // and sessions right after the call.
  void Send(int n, std::atomic<int>* drops = nullptr) {
    Transports::MessageList msgs;
    for (int i = 0; i < n; i++) msgs.push_back(TestMessage(drops));
    m_Transports->SendMessages(Hash(), msgs);
    Drain(*m_Transports);
  }

  // The attempt that was just started failed before its handshake completed.
  void FailAttempt(const std::shared_ptr<RI>& r) {
    // The manager is given a new session for the same router, marked as not established. That is
    // enough for it to count the current attempt as failed and go to the next entry of the peer's
    // order.
    auto s = std::make_shared<FakeSession>(r, "203.0.113.4");
    s->SetEstablished(false);
    m_Transports->PeerDisconnected(s);
    Drain(*m_Transports);
  }

  struct Dial {
    IdentHash ident;
    std::shared_ptr<const RI::Address> address;
    bool mesh;
  };

  zorv_test::FakeClock m_Clock;
  zorv_test::FakeRouterWorld m_World;
  std::unique_ptr<Transports> m_Transports;
  FakeSSU2Server* m_SSU2 = nullptr;
  std::shared_ptr<const i2p::data::IdentityEx> m_Ident;
  // Guards the data the callbacks touch: both profiles, the load counter, the reachability counts
  // and the dials. The SSU2 fake has a mutex of its own.
  std::mutex m_Mutex;
  uint8_t m_Local = N4 | N6 | S4 | S6 | MESH;
  bool m_ProxyOrStan = false, m_DialResult = true;
  std::shared_ptr<i2p::data::RouterProfile> m_InMemory, m_Loaded = NewProfile(true);
  int m_Loads = 0;
  std::map<IdentHash, int> m_Unreachable, m_Reachable;
  std::vector<Dial> m_Dials;
};

TEST_F(TransportsConnectTest, PriorityFollowsBothRecordsAndTheProfile) {
  // Each case is run many times: the draw that picks the SSU2 order is random, so the set of
  // orders seen must equal the set the case allows.
  struct Case {
    const char* name;
    uint8_t local, supported, reachable, direct;
    ProfileState inMemory, loaded;
    int ssu2Version, pq;
    std::set<Priority> orders;
    bool loads;  // whether the profile may be loaded
  };
  // In the expected orders IPv6 stands before IPv4 within each protocol, and 0x0F covers the four
  // transports other than mesh. In the firewalled case `direct` holds N4 alone, so the first pass
  // yields NTCP2 and the second adds SSU2; this leaves one order even though the profile is real.
  const Case cases[] = {
      {"NTCP2 on both families, whatever the draw", 0x0F, N4 | N6, N4 | N6, N4 | N6, ProfileState::eNone,
       ProfileState::eReal, 2, 2, {{RI::eNTCP2V6, RI::eNTCP2V4}}, false},
      {"profile in memory never connected: no SSU2 at all", 0x0F, 0x0F, 0x0F, 0x0F, ProfileState::eNotReal,
       ProfileState::eReal, 2, 2, {{RI::eNTCP2V6, RI::eNTCP2V4}}, false},
      {"no profile in memory, a real one loaded: either order", 0x0F, 0x0F, 0x0F, 0x0F, ProfileState::eNone,
       ProfileState::eReal, 2, 2,
       {{RI::eNTCP2V6, RI::eNTCP2V4, RI::eSSU2V6, RI::eSSU2V4}, {RI::eSSU2V6, RI::eSSU2V4, RI::eNTCP2V6, RI::eNTCP2V4}},
       true},
      {"no profile in memory, loaded one not real: SSU2 dropped when drawn", 0x0F, 0x0F, 0x0F, 0x0F,
       ProfileState::eNone, ProfileState::eNotReal, 2, 2,
       {{RI::eNTCP2V6, RI::eNTCP2V4, RI::eSSU2V6, RI::eSSU2V4}, {RI::eNTCP2V6, RI::eNTCP2V4}}, true},
      {"post-quantum SSU2 only, own version 3: kept without loading", 0x0F, 0x0F, 0x0F, 0x0F, ProfileState::eNone,
       ProfileState::eNotReal, 3, 3,
       {{RI::eNTCP2V6, RI::eNTCP2V4, RI::eSSU2V6, RI::eSSU2V4}, {RI::eSSU2V6, RI::eSSU2V4, RI::eNTCP2V6, RI::eNTCP2V4}},
       false},
      {"firewalled SSU2 comes in the second pass", 0x0F, N4 | S4, N4 | S4, N4, ProfileState::eReal,
       ProfileState::eReal, 2, 2, {{RI::eNTCP2V4, RI::eSSU2V4}}, false},
      {"mesh comes last", N4 | N6 | MESH, N4 | N6 | MESH, N4 | N6 | MESH, N4 | N6 | MESH, ProfileState::eNone,
       ProfileState::eReal, 2, 2, {{RI::eNTCP2V6, RI::eNTCP2V4, RI::eNTCP2V6Mesh}}, false},
      {"only what the local router supports", N4, 0x0F, 0x0F, 0x0F, ProfileState::eNone, ProfileState::eReal, 2, 2,
       {{RI::eNTCP2V4}}, false},
  };
  for (const auto& c : cases) {
    m_Local = c.local;
    SetProfile(c.inMemory, c.loaded);
    m_Loads = 0;
    m_SSU2->SetVersion(c.ssu2Version);
    auto r = Record(c.supported, c.reachable, c.direct, c.pq);
    std::set<Priority> seen;
    for (int i = 0; i < 64; i++) {
      auto peer = std::make_shared<Peer>(r, 0);
      // Leftovers from an earlier round: SetPriority must set the attempt counter back to 0 and
      // replace the old list, not append to it.
      peer->numAttempts = 3;
      peer->priority = {RI::eNTCP2V4};
      m_Transports->SetPriority(peer);
      EXPECT_EQ(peer->numAttempts, 0) << c.name;
      seen.insert(peer->priority);
    }
    EXPECT_EQ(seen, c.orders) << c.name;
    // The check goes one way. Where loading is allowed, whether it happens can depend on the draw,
    // so the count is left open.
    if (!c.loads) {
      EXPECT_EQ(m_Loads, 0) << c.name;
    }
  }
}

// With nothing reachable or direct in the record, the order can only come from the endpoint kept
// in the profile. An IPv4 endpoint is looked up in the short window and an IPv6 one in the long
// window; if the server has seen it, that family's SSU2 becomes the sole entry, otherwise the list
// stays empty. The recorded queries also show when the server must not be asked at all.
TEST_F(TransportsConnectTest, UnpublishedRouterIsTriedAtARecentSSU2Endpoint) {
  const auto v4 = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("203.0.113.9"), 24000);
  const auto v6 = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("2001:db8::9"), 26000);
  struct Case {
    const char* name;
    uint8_t supported;
    boost::asio::ip::udp::endpoint last;
    bool recent;
    Priority expected;
    std::vector<std::pair<boost::asio::ip::udp::endpoint, bool>> queries;  // (endpoint, long window)
  };
  const Case cases[] = {
      {"IPv4 endpoint in the short window", S4 | S6, v4, true, {RI::eSSU2V4}, {{v4, false}}},
      {"IPv4 endpoint not seen lately", S4 | S6, v4, false, {}, {{v4, false}}},
      {"IPv6 endpoint in the long window", S4 | S6, v6, true, {RI::eSSU2V6}, {{v6, true}}},
      {"no SSU2 in common: not asked", N4, v4, true, {}, {}},
      {"no endpoint remembered", S4 | S6, {}, true, {}, {}},
  };
  for (const auto& c : cases) {
    m_InMemory = NewProfile(true);
    m_InMemory->SetLastEndpoint(c.last);
    {
      // The fake's lock is held for the set-up alone and released before SetPriority puts its
      // question to the server.
      std::lock_guard<std::mutex> l(m_SSU2->mutex);
      m_SSU2->recent.clear();
      if (c.recent) m_SSU2->recent.insert(c.last);
      m_SSU2->recentQueries.clear();
    }
    auto r = Record(c.supported, 0, 0);
    auto peer = std::make_shared<Peer>(r, 0);
    m_Transports->SetPriority(peer);
    EXPECT_EQ(peer->priority, c.expected) << c.name;
    std::lock_guard<std::mutex> l(m_SSU2->mutex);
    EXPECT_EQ(m_SSU2->recentQueries, c.queries) << c.name;
  }
}

// Without SSU2 in m_Local no random draw affects the order, so it is NTCP2 over IPv6, then IPv4,
// then mesh. Two failures lead to the third dial, the only one with the mesh flag set.
TEST_F(TransportsConnectTest, ConnectedOnTheThirdEntryExcludesTheFirstTwo) {
  m_Local = N4 | N6 | MESH;
  auto r = Record(N4 | N6 | MESH, N4 | N6 | MESH, N4 | N6 | MESH);
  Send(2);
  FailAttempt(r);
  FailAttempt(r);
  ASSERT_EQ(m_Dials.size(), 3u);
  EXPECT_EQ(m_Dials[0].address, r->GetNTCP2V6Address());
  EXPECT_EQ(m_Dials[1].address, r->GetNTCP2V4Address());
  EXPECT_EQ(m_Dials[2].address, r->GetMeshAddress());
  EXPECT_EQ(std::vector<bool>({m_Dials[0].mesh, m_Dials[1].mesh, m_Dials[2].mesh}),
            std::vector<bool>({false, false, true}));

  auto session = std::make_shared<FakeSession>(r, "200::1");
  m_Transports->PeerConnected(session);
  Drain(*m_Transports);
  // The two entries tried before the successful one are excluded, and mesh, which connected, is
  // not. The two messages queued at the start outlived both failures and go out on this session.
  EXPECT_EQ(m_World.excluded[Hash()], N6 | N4);
  EXPECT_EQ(session->NumSent(), 2u);
  auto peer = m_Transports->FindPeer(Hash());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->numAttempts, 0);
}

TEST_F(TransportsConnectTest, FailedNTCP2AttemptFallsBackToSSU2AtOnce) {
  // NTCP2 is published; SSU2 only through introducers, so the order is fixed: NTCP2, SSU2.
  auto r = Record(N4 | S4, N4 | S4, N4);
  // Overwrites the address made by Record: no host, not published, one introducer. The world holds
  // the same object, so the manager sees the change.
  r->SetAddress(RI::eSSU2V4Idx, nullptr, 0, false, 2, 1);
  SetProfile(ProfileState::eReal);
  Send(3);
  ASSERT_EQ(m_Dials.size(), 1u);
  EXPECT_TRUE(m_SSU2->created.empty());

  FailAttempt(r);  // the SSU2 attempt is started within the same turn of the loop
  ASSERT_EQ(m_SSU2->created.size(), 1u);
  EXPECT_EQ(m_SSU2->created[0].address, r->GetSSU2V4Address());
  EXPECT_FALSE(m_SSU2->created[0].peerTest);
  EXPECT_EQ(m_Dials.size(), 1u);

  auto session = std::make_shared<FakeSession>(r, "203.0.113.4");
  m_Transports->PeerConnected(session);
  Drain(*m_Transports);
  EXPECT_EQ(m_World.excluded[Hash()], N4);
  EXPECT_EQ(session->NumSent(), 3u);
  EXPECT_EQ(m_Reachable[Hash()], 1);
}

// ConnectToPeer is called with a hand-written order, so what is tested is the walk through the
// list and not how it is built. An unusable entry is passed over within the same call. Since one
// attempt runs at a time, a successful dial leaves SSU2 untouched, as in the second case with 1
// dial and 0 sessions.
TEST_F(TransportsConnectTest, EntriesWithoutAServerOrAUsableAddressAreSkipped) {
  struct Case {
    const char* name;
    bool checkReserved, ntcp2Server;
    const char* ntcp2Host;
    bool ssu2Published;
    int introducers;
    size_t dials, ssu2Sessions;
  };
  const Case cases[] = {
      {"reserved host under the check", true, true, "10.0.0.1", true, 0, 0, 1},
      {"reserved host without the check", false, true, "10.0.0.1", true, 0, 1, 0},
      {"no NTCP2 server", false, false, "11.0.0.2", true, 0, 0, 1},
      {"SSU2 neither published nor introduced", true, true, "10.0.0.1", false, 0, 0, 0},
      {"SSU2 introduced only", true, true, "10.0.0.1", false, 2, 0, 1},
  };
  for (const auto& c : cases) {
    m_Transports->SetCheckReserved(c.checkReserved);
    // A new fake for each case starts with an empty `created` list. The dials live in the fixture
    // and have to be cleared by hand.
    auto ssu2 = std::make_unique<FakeSSU2Server>(m_Transports->GetService());
    m_SSU2 = ssu2.get();
    m_Transports->SetServers(
        c.ntcp2Server ? std::make_unique<i2p::transport::NTCP2Server>() : nullptr,
        std::move(ssu2));
    m_Dials.clear();
    auto r = Record(N4 | S4, N4 | S4, N4 | S4);
    r->SetAddress(RI::eNTCP2V4Idx, c.ntcp2Host, 14000, true);
    r->SetAddress(RI::eSSU2V4Idx, "11.0.0.1", 24000, c.ssu2Published, 2, c.introducers);
    auto peer = std::make_shared<Peer>(r, 0);
    peer->priority = {RI::eNTCP2V4, RI::eSSU2V4};
    m_Transports->ConnectToPeer(Hash(), peer);
    EXPECT_EQ(m_Dials.size(), c.dials) << c.name;
    EXPECT_EQ(m_SSU2->created.size(), c.ssu2Sessions) << c.name;
  }
}

// Giving up always ends the peer and drops its waiting message, but the router is marked
// unreachable only if the failure says something about it. In the third case the local set S6 and
// the record's N4 share no bit, so the router was never really tried.
TEST_F(TransportsConnectTest, UsedUpListGivesThePeerUp) {
  struct Case {
    const char* name;
    bool proxyOrStan;
    uint8_t local;
    int markedUnreachable;
  };
  const Case cases[] = {
      {"marked unreachable", false, N4 | S4, 1},
      {"not marked through a proxy or in Stan mode", true, N4 | S4, 0},
      {"not marked when nothing of its record is ours", false, S6, 0},
  };
  for (const auto& c : cases) {
    m_ProxyOrStan = c.proxyOrStan;
    m_Local = c.local;
    m_Unreachable.clear();
    auto r = Record(N4, N4, N4);
    std::atomic<int> drops{0};
    auto peer = std::make_shared<Peer>(r, 0);
    peer->delayedMessages.push_back(TestMessage(&drops));
    // The record has no SSU2 address, so the first entry leads nowhere. The second, 0x40, is the
    // 64 expected in the log line.
    peer->priority = {RI::eSSU2V6, RI::SupportedTransports(0x40)};  // nothing usable, one unknown bit
    LogCapture log;
    EXPECT_FALSE(m_Transports->ConnectToPeer(Hash(), peer)) << c.name;
    const auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "Transports: Unknown transport 64"), 1u) << c.name;
    EXPECT_EQ(LogCapture::Count(lines, "Transports: No compatible addresses available"), 1u) << c.name;
    EXPECT_EQ(m_Unreachable[Hash()], c.markedUnreachable) << c.name;
    EXPECT_TRUE(peer->isTerminated) << c.name;
    EXPECT_EQ(drops, 1) << c.name;
    EXPECT_FALSE(m_Transports->FindPeer(Hash())) << c.name;
  }
}

// Two transports give two dials. After the first failure the peer must still be known, as it holds
// the messages for the next attempt. After the second there is no third dial: the peer is removed,
// its four messages are dropped and the router is marked unreachable once.
TEST_F(TransportsConnectTest, EveryAttemptFailingDropsTheWaitingMessages) {
  auto r = Record(N4 | N6, N4 | N6, N4 | N6);
  std::atomic<int> drops{0};
  Send(4, &drops);
  FailAttempt(r);
  EXPECT_EQ(m_Dials.size(), 2u);
  EXPECT_TRUE(m_Transports->FindPeer(Hash()));
  FailAttempt(r);
  EXPECT_EQ(m_Dials.size(), 2u);
  EXPECT_FALSE(m_Transports->FindPeer(Hash()));
  EXPECT_EQ(drops, 4);
  EXPECT_EQ(m_Unreachable[Hash()], 1);
}

}  // namespace

namespace {

// The same fallback with the real NTCP2 server dialling a closed loopback port.
TEST(TransportsConnectOverSockets, ClosedNTCP2PortFallsBackToSSU2AtOnce) {
  uint16_t closedPort = 0;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so a
    // later connect to that number is refused quickly instead of timing out.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  zorv_test::FakeRouterWorld world;
  Transports t;
  FakeSSU2Server* ssu2 = nullptr;
  auto env = world.Environment();
  env.connectToPeer = nullptr;
  env.routerProfile = [](const IdentHash&, bool) { return NewProfile(true); };
  // With no router to run a peer test with, the single session counted below can be taken as the
  // fallback.
  env.randomPeerTestRouter = [](bool, const std::set<IdentHash>&) { return nullptr; };
  env.createSSU2Server = [&ssu2](boost::asio::io_context& service) {
    auto s = std::make_unique<FakeSSU2Server>(service);
    ssu2 = s.get();
    return s;
  };
  t.SetEnvironment(env);
  // The NTCP2 address is on loopback. With the check on, that entry would be skipped as reserved
  // and no connect would be refused.
  t.SetCheckReserved(false);
  // The environment has to be set before this call, because the SSU2 factory runs during it and
  // fills in `ssu2`.
  t.Start(true, true);
  ASSERT_TRUE(t.HasNTCP2Server());
  ASSERT_TRUE(ssu2);

  auto ident = zorv_test::NewRouterIdentity();
  const IdentHash hash = ident->GetIdentHash();
  auto r = std::make_shared<TestRouterInfo>(ident, N4 | S4);
  r->SetAddress(RI::eNTCP2V4Idx, "127.0.0.1", closedPort, true);
  r->SetAddress(RI::eSSU2V4Idx, nullptr, 0, false, 2, 1);
  r->SetTransportSets(N4 | S4, N4 | S4, N4);
  world.Add(r);

  // Capturing starts before the message is sent, so the connect error can't be logged too early to
  // be seen.
  LogCapture log;
  const auto sent = std::chrono::steady_clock::now();
  t.SendMessage(hash, TestMessage());
  // The manager works on its own thread here, so the list is read under the fake's lock. There is
  // no Drain in this test; the result is polled for.
  auto created = [ssu2] {
    std::lock_guard<std::mutex> l(ssu2->mutex);
    return ssu2->created.size();
  };
  // The 10 s limit turns a missing fallback into a failed assertion instead of a hang.
  while (created() == 0 && std::chrono::steady_clock::now() - sent < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(created(), 1u);
  // straight after the refused connect, long before the 15 s clean-up would give up
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  // Shows that SSU2 was reached through a real refused connect and not because the NTCP2 entry was
  // passed over.
  EXPECT_TRUE(log.WaitFor("NTCP2: Connect error"));

  t.PeerConnected(std::make_shared<FakeSession>(r, "127.0.0.1"));
  // A missing entry reads as 0 through operator[], so the loop below waits until the manager has
  // handled PeerConnected and stored the exclusion.
  auto excluded = [&world, &hash] {
    std::lock_guard<std::mutex> l(world.mutex);
    return world.excluded[hash];
  };
  const auto connected = std::chrono::steady_clock::now();
  while (excluded() == 0 && std::chrono::steady_clock::now() - connected < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(excluded(), N4);
  // Stopped while the log capture and the locals held by the callbacks still exist; `ssu2` is
  // declared after `t` and so ends before it.
  t.Stop();
}

}  // namespace
