// How the SSU2 server reaches a router it is asked to connect to: not again while a session
// exists or one to the endpoint is pending; a firewalled router at the endpoint its profile
// remembers while that was in contact within 30 s, else through its introducers, and not at
// all when every introducer has expired.

#include <gtest/gtest.h>

#include "SSU2ServerTestUtil.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {
namespace {

using Address = i2p::data::RouterInfo::Address;

// Bob's SSU2 address without host and port (a firewalled router), with these introducers.
std::shared_ptr<Address> Firewalled(const TestRouter& bob, std::vector<i2p::data::RouterInfo::Introducer> intros) {
  auto a = std::make_shared<Address>();
  const auto record = bob.Parsed();
  const auto& pub = *record->GetSSU2V4Address();
  a->transportStyle = pub.transportStyle;
  a->s = pub.s;
  a->i = pub.i;
  a->caps = i2p::data::RouterInfo::eV4;
  a->host = boost::asio::ip::address_v4();
  a->ssu = std::make_unique<i2p::data::RouterInfo::SSU2Ext>();
  a->ssu->introducers = std::move(intros);
  return a;
}

i2p::data::RouterInfo::Introducer Intro(uint32_t tag, uint32_t exp) {
  i2p::data::RouterInfo::Introducer i;
  i.iH.Fill(0x42);
  i.iTag = tag;
  i.iExp = exp;
  return i;
}

TEST(SSU2CreateSession, AnExistingSessionOrAPendingEndpointMakesNoNewOne) {
  LoopbackRecords loopback;
  LogCapture log("debug");
  TestRouter alice, bob;
  alice.Start();
  bob.Start();
  ASSERT_TRUE(alice.Dial(bob));
  ASSERT_TRUE(WaitUntil([&] { return alice.NumConnected() == 1; }));
  auto r = bob.Parsed();
  for (bool peerTest : {false, true}) EXPECT_FALSE(alice.Server().CreateSession(r, r->GetSSU2V4Address(), peerTest));
  // No new session to Bob: the peer test asked for went out on the existing one.
  ASSERT_TRUE(log.WaitFor("SSU2: PeerTest msg=1 sent to " + bob.Ident().ToShortBase64()));
  size_t toBob = 0;
  for (auto& s : alice.Server().GetSessions()) {
    auto ident = s->GetRemoteIdentity();
    if (ident && ident->GetIdentHash() == bob.Ident()) toBob++;
  }
  EXPECT_EQ(toBob, 1u);

  // Nobody answers at that port: the first dial stays pending, the second is refused.
  TestRouter carol;
  auto c = carol.Parsed();
  EXPECT_TRUE(alice.Server().CreateSession(c, c->GetSSU2V4Address(), false));
  EXPECT_TRUE(alice.Server().FindPendingOutgoingSession(carol.Endpoint()));
  EXPECT_FALSE(alice.Server().CreateSession(c, c->GetSSU2V4Address(), true));
}

TEST(SSU2CreateSession, FirewalledRouterAtItsProfileEndpointOrThroughIntroducers) {
  LoopbackRecords loopback;
  const uint32_t now = uint32_t(i2p::util::NowSeconds());
  struct Case {
    const char* name;
    int seenAgo;  // seconds since the profile endpoint was in contact; -1: no profile endpoint
    std::vector<i2p::data::RouterInfo::Introducer> intros;
    bool created, direct, endsAtOnce;
  };
  const Case cases[] = {
      {"seen 20 s ago", 20, {}, true, true, false},
      {"seen 40 s ago, no introducers", 40, {}, false, false, false},
      {"seen 40 s ago, introducers", 40, {Intro(7, now + 600)}, true, false, true},
      {"introducers expired or without tag", -1, {Intro(7, now - 1), Intro(0, now + 600)}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRouter alice, bob;
    const auto profileEp = bob.Endpoint();
    auto env = alice.Server().GetEnvironment();
    env.lastEndpoint = [&](const i2p::data::IdentHash& h, bool v4) {
      EXPECT_TRUE(v4);
      return c.seenAgo >= 0 && h == bob.Ident() ? profileEp : udp::endpoint();
    };
    alice.Server().SetEnvironment(env);
    alice.Start();
    if (c.seenAgo >= 0) alice.Server().AddConnectedRecently(profileEp, now - uint32_t(c.seenAgo));
    EXPECT_EQ(alice.Server().CreateSession(bob.Parsed(), Firewalled(bob, c.intros), false), c.created);
    EXPECT_EQ(bool(alice.Server().FindPendingOutgoingSession(profileEp)), c.direct);
    if (c.endsAtOnce) {
      // No usable introducer: the waiting session is done without a datagram.
      EXPECT_TRUE(alice.WaitForReports(0, 1, std::chrono::seconds(5)));
    }
    if (c.direct) {
      // Bob (not started here, so start him) answers at the remembered endpoint.
      bob.Start();
      EXPECT_TRUE(alice.WaitForReports(1, 0));
    }
  }
}

}  // namespace
}  // namespace ssu2_server_test
