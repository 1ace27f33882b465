// Subnet keys and limits, address bans and first-hop selection of the transports manager.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "transport/BannedIPs.h"
#include "transport/SubnetPeerCounts.h"
#include "transport/TransportsTestUtil.h"

namespace {

using boost::asio::ip::make_address;
using i2p::transport::GetSubnetKey;
using i2p::transport::Transports;
using zorv_test::Drain;
using zorv_test::FakeSession;
using zorv_test::TestRouterInfo;

// The key keeps three bytes of an IPv4 address and seven of an ordinary IPv6 address. For
// Yggdrasil addresses it keeps eight, and 0x03 in the first byte becomes 0x02: the last row
// differs in the eighth byte alone and still gives two subnets.
TEST(SubnetKey, SharedAndSeparateSubnets) {
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"10.1.2.3", "10.1.2.200", true},
      {"10.1.2.3", "10.1.3.1", false},
      {"2001:db8:1:2200::1", "2001:db8:1:22ff:ffff::9", true},  // differ from the eighth byte on
      {"2001:db8:1:2200::1", "2001:db8:1:2300::1", false},      // the seventh byte differs
      {"fe80::1%1", "fe80::2%1", true},
      {"fe80::1%1", "fe80::1%2", false},  // the scope id is part of the key
      {"2ab:1:2:3:4::1", "3ab:1:2:3:5::1", true},  // a Yggdrasil node and its 0x03 subnet
      {"2ab:1:2:3:4::1", "2ab:1:2:4::1", false},
  };
  for (const auto& c : cases) {
    const auto ka = GetSubnetKey(make_address(c.a)), kb = GetSubnetKey(make_address(c.b));
    EXPECT_FALSE(ka.is_unspecified()) << c.a;
    EXPECT_EQ(ka == kb, c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(GetSubnetKey(make_address("10.1.2.3")), make_address("10.1.2.0"));
  EXPECT_EQ(GetSubnetKey(make_address("3ab:1:2:3:4:5:6:7")), make_address("2ab:1:2:3::"));
  // The fourth group, ccdd, holds bytes seven and eight: cc is kept and dd is cleared.
  EXPECT_EQ(GetSubnetKey(make_address("2001:db8:aabb:ccdd::1")), make_address("2001:db8:aabb:cc00::"));
  // An unspecified address gives an unspecified key, while the ordinary addresses above must not,
  // so the two cases can be told apart by the key.
  EXPECT_TRUE(GetSubnetKey(make_address("0.0.0.0")).is_unspecified());
  EXPECT_TRUE(GetSubnetKey(make_address("::")).is_unspecified());
}

TEST(SubnetPeerCounts, CountsDownToNothingAndIgnoresUnknownKeys) {
  i2p::transport::SubnetPeerCounts counts;
  const auto k = make_address("10.0.0.0");
  counts.Remove(k);
  EXPECT_EQ(counts.Get(k), 0);
  // Four is the limit: IsFull is true at 4 and false again at 3.
  for (int i = 0; i < 4; i++) counts.Add(k);
  EXPECT_TRUE(counts.IsFull(k));
  counts.Remove(k);
  EXPECT_FALSE(counts.IsFull(k));
  // Three of these calls bring the count to 0 and the other two must do nothing. If it went below
  // 0, the Add that follows would not give 1.
  for (int i = 0; i < 5; i++) counts.Remove(k);
  EXPECT_EQ(counts.Get(k), 0);
  counts.Add(k);
  EXPECT_EQ(counts.Get(k), 1);
}

TEST(BannedIPs, SecondBanKeepsTheExpiryAndExpiryClearsAtFirstQuery) {
  i2p::transport::BannedIPs bans;
  const auto a = make_address("192.0.2.1"), other = make_address("192.0.2.2");
  EXPECT_TRUE(bans.Add(a, 1000));
  EXPECT_FALSE(bans.Add(a, 5000));  // does not extend
  EXPECT_TRUE(bans.IsBanned(a, 999));
  EXPECT_FALSE(bans.IsBanned(other, 999));
  EXPECT_EQ(bans.GetSize(), 1u);
  EXPECT_FALSE(bans.IsBanned(a, 1000));  // at the expiry: cleared by this query
  // IsBanned changes the list: a query at or after the expiry erases the entry, which is why the
  // next Add for the same address succeeds.
  EXPECT_EQ(bans.GetSize(), 0u);
  EXPECT_TRUE(bans.Add(a, 2000));

  bans.Add(other, 3000);
  bans.Cleanup(2000);  // at or below: erased
  EXPECT_EQ(bans.GetSize(), 1u);
  EXPECT_TRUE(bans.IsBanned(other, 2999));
}

// The length of a ban varies, so the test checks just the ends of its range, which hold for any
// draw: still banned after 1799 s, free after 1000 + 799 + 540 = 2339 s. Had the second AddBan
// renewed the ban at 1000 s, it would last until at least 2800 s and the check at 2339 s would
// fail.
TEST(Transports, BanLastsBetween1800And2339Seconds) {
  zorv_test::FakeClock clock;
  Transports t;
  const auto a = make_address("198.51.100.7");
  EXPECT_TRUE(t.AddBan(a));
  clock.AdvanceSeconds(1000);
  EXPECT_FALSE(t.AddBan(a));
  clock.AdvanceSeconds(799);
  EXPECT_TRUE(t.IsBanned(a));  // 1799 s after the first ban: the second did not reset it
  clock.AdvanceSeconds(540);
  EXPECT_FALSE(t.IsBanned(a));  // 2339 s
  EXPECT_TRUE(t.AddBan(a));
}

// Base for the selection tests. Connect builds a ready peer through the same PeerConnected path as
// a real session, and GetRandomPeer then chooses among such peers.
class TransportsSelectionTest : public testing::Test {
 protected:
  void SetUp() override {
    m_Transports.SetEnvironment(m_World.Environment());
    m_Transports.SetCheckReserved(true);
  }

  // A connected peer with an eligible record and one established session from the address.
  std::shared_ptr<FakeSession> Connect(const char* remote, uint8_t caps = 0x0A) {
    auto ident = zorv_test::NewRouterIdentity();
    auto r = std::make_shared<TestRouterInfo>(ident, i2p::data::RouterInfo::eNTCP2V4, caps);
    m_World.Add(r);
    // The session carries no record, as for an incoming one, so the record has to be in m_World
    // before PeerConnected is handled.
    auto s = std::make_shared<FakeSession>(nullptr, remote, ident);
    m_Transports.PeerConnected(s);
    Drain(m_Transports);
    return s;
  }

  zorv_test::FakeClock m_Clock;
  zorv_test::FakeRouterWorld m_World;
  Transports m_Transports;
};

TEST_F(TransportsSelectionTest, FourSessionsFillASubnet) {
  // Not a peer itself: only its published address is used, to ask whether one more router from
  // that subnet would be too many.
  auto probe = std::make_shared<TestRouterInfo>(zorv_test::NewRouterIdentity());
  probe->SetHost(i2p::data::RouterInfo::eNTCP2V4Idx, "10.5.5.99");
  std::vector<std::shared_ptr<FakeSession>> sessions;
  for (const char* a : {"10.5.5.1", "10.5.5.2", "10.5.5.3"}) sessions.push_back(Connect(a));
  EXPECT_FALSE(m_Transports.HasTooManyPeersInSubnet(probe));
  // three in the subnet: still selectable
  std::set<const i2p::data::RouterInfo*> picked;
  for (int i = 0; i < 3; i++)
    if (auto r = m_Transports.GetRandomPeer(false, nullptr)) picked.insert(r.get());
  // Three calls give three different peers because a picked peer is passed over for a while.
  EXPECT_EQ(picked.size(), 3u);

  // Ends the rest of the three picked peers, so that the null result below comes from the full
  // subnet and not from resting.
  m_Clock.AdvanceSeconds(21);
  sessions.push_back(Connect("10.5.5.4"));
  EXPECT_TRUE(m_Transports.HasTooManyPeersInSubnet(probe));
  EXPECT_EQ(m_Transports.GetRandomPeer(false, nullptr), nullptr);
  m_Transports.SetCheckReserved(false);
  EXPECT_FALSE(m_Transports.HasTooManyPeersInSubnet(probe));
  EXPECT_NE(m_Transports.GetRandomPeer(false, nullptr), nullptr);
}

TEST_F(TransportsSelectionTest, PickedPeerRestsFor20Seconds) {
  Connect("10.6.0.1");
  auto first = m_Transports.GetRandomPeer(false, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(m_Transports.GetRandomPeer(false, nullptr), nullptr);
  // The limit is strict: 20 s after the pick the peer still rests, at 21 s it may be returned
  // again.
  m_Clock.AdvanceSeconds(20);
  EXPECT_EQ(m_Transports.GetRandomPeer(false, nullptr), nullptr);
  m_Clock.AdvanceSeconds(1);
  EXPECT_EQ(m_Transports.GetRandomPeer(false, nullptr), first);
}

TEST_F(TransportsSelectionTest, UnsuitablePeersAreNeverReturned) {
  struct Case {
    const char* name;
    std::function<void(FakeSession&, zorv_test::FakeClock&)> spoil;
    uint8_t caps;
    bool highBandwidthOnly;
  };
  const Case cases[] = {
      {"slow handshake", [](FakeSession& s, zorv_test::FakeClock&) { s.SetHandshakeInterval(800); }, 0x0A, false},
      {"26 queued messages", [](FakeSession& s, zorv_test::FakeClock&) { s.SetSendQueueSize(26); }, 0x0A, false},
      {"50000 B/s for a peer that is not high-bandwidth",
       [](FakeSession& s, zorv_test::FakeClock& clock) {
         // The clock moves first so that the bytes are spread over 6 s: 300000 bytes in 6 s make
         // 50000 B/s.
         clock.AdvanceSeconds(6);
         s.UpdateNumSentBytes(6 * 50000);
       },
       0x08, false},
      {"not high-bandwidth when only those are wanted", [](FakeSession&, zorv_test::FakeClock&) {}, 0x08, true},
  };
  int octet = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Connect(("10.7." + std::to_string(octet++) + ".1").c_str(), c.caps);
    c.spoil(*s, m_Clock);
    EXPECT_EQ(m_Transports.GetRandomPeer(c.highBandwidthOnly, nullptr), nullptr);
    // Removes the row's peer so that the next row is judged on its own peer alone.
    m_Transports.PeerDisconnected(s);
    Drain(m_Transports);
    EXPECT_EQ(m_Transports.GetNumPeers(), 0);
  }
  // the control: a fresh high-bandwidth peer is returned for the same request
  Connect("10.8.0.1", 0x0A);
  EXPECT_NE(m_Transports.GetRandomPeer(true, nullptr), nullptr);
}

TEST_F(TransportsSelectionTest, ConnectingPeerIsNeverReturned) {
  auto ident = zorv_test::NewRouterIdentity();
  m_World.Add(std::make_shared<TestRouterInfo>(ident));
  m_Transports.SendMessages(ident->GetIdentHash(), Transports::MessageList{zorv_test::TestMessage()});
  Drain(m_Transports);
  // IsConnected is true for an entry that has no session yet, so the null result below is not due
  // to an empty table.
  ASSERT_TRUE(m_Transports.IsConnected(ident->GetIdentHash()));
  EXPECT_EQ(m_Transports.GetRandomPeer(false, nullptr), nullptr);
}

TEST_F(TransportsSelectionTest, EverySuitablePeerCanBeFoundFromAnyStart) {
  // with random starts, every peer of a table where only one is suitable is still found
  std::vector<std::shared_ptr<FakeSession>> sessions;
  for (int i = 0; i < 12; i++) {
    auto s = Connect(("10.9." + std::to_string(i) + ".1").c_str());
    s->SetHandshakeInterval(900);  // slow: unsuitable
    sessions.push_back(s);
  }
  for (int good = 0; good < 12; good++) {
    sessions[good]->SetHandshakeInterval(0);
    for (uint16_t start = 0; start < 12; start++) {
      // Fixed draws replace the random ones, so each run tries the same starts. For start 2 they
      // are 2, 17 and 31, repeated in that order.
      uint16_t draws[3] = {start, uint16_t(start * 7 + 3), uint16_t(start * 13 + 5)};
      int next = 0;
      auto env = m_World.Environment();
      env.cryptoRandom16 = [&] { return draws[next++ % 3]; };
      m_Transports.SetEnvironment(env);
      // Puts the sequence back to its beginning, so the first number GetRandomPeer draws is start.
      next = 0;
      auto r = m_Transports.GetRandomPeer(false, nullptr);
      ASSERT_NE(r, nullptr) << good << " from " << start;
      EXPECT_EQ(r->GetIdentHash(), sessions[good]->GetRemoteIdentity()->GetIdentHash());
      // Lets the picked peer's rest end; otherwise the only suitable peer would be passed over at
      // the next start.
      m_Clock.AdvanceSeconds(21);
    }
    // Makes this peer unsuitable again, so that the next round also has exactly one right answer.
    sessions[good]->SetHandshakeInterval(900);
  }
}

}  // namespace
