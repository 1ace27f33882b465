// What relaying leaves behind at each router. A firewalled Charlie holds a relay tag from his
// introducer Bob for as long as Bob's record says he introduces: a RouterInfo block with Bob's
// record without the introducer capability ends the tag on Charlie's session; the same record
// with it, or another router's record without it, leaves the tag alone. The endpoint where a
// router without a published host was met goes into its profile: Charlie's at Alice once the
// introduction found him, and a dialling router's at the router it reached.

#include <gtest/gtest.h>

#include <algorithm>

#include "SSU2ServerTestUtil.h"
#include "transport/SSU2DataPhase.h"
#include "transport/SSU2Packet.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {
namespace {

using namespace i2p::transport;

RecordOptions Introducer() {
  RecordOptions o;
  o.introducer = true;
  return o;
}

std::shared_ptr<SSU2Session> SessionTo(TestRouter& from, const TestRouter& to) {
  std::shared_ptr<SSU2Session> s;
  from.OnServerThread([&] { s = from.Server().FindSession(to.Ident()); });
  return s;
}

// The router's record published anew, with or without the introducer capability.
std::vector<uint8_t> Republished(const TestRouter& r, bool introducer) {
  auto ri = std::make_shared<i2p::data::LocalRouterInfo>();
  ri->SetRouterIdentity(r.Keys().GetPublic());
  ri->AddPublishedSSU2Address(r.StaticKeys()->GetPublicKey(), r.IntroKey().data(),
                              boost::asio::ip::make_address("127.0.0.1"), r.Port());
  auto a = (*ri->GetAddresses())[i2p::data::RouterInfo::eSSU2V4Idx];
  if (introducer)
    a->caps |= i2p::data::RouterInfo::eSSUIntroducer;
  else
    a->caps &= uint8_t(~i2p::data::RouterInfo::eSSUIntroducer);
  ri->SetProperty("netId", "2");
  ri->SetProperty("router.version", "0.9.62");
  ri->SetProperty("caps", "XR");
  ri->SignRecord(r.Keys());
  return std::vector<uint8_t>(ri->GetBuffer(), ri->GetBuffer() + ri->GetBufferLen());
}

TEST(SSU2RelayTag, EndsWhenTheIntroducersNewRecordNoLongerIntroduces) {
  struct Case {
    const char* name;
    bool fromBob;     // Bob's own record, else a third router's
    bool introducer;  // the record's SSU2 address offers introductions
    bool tagKept;
  } cases[] = {
      {"bob still introduces", true, true, true},
      {"bob stopped introducing", true, false, false},
      {"another router without the capability", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRecords loopback;
    TestRouter bob(Introducer()), charlie(Introducer()), other(Introducer());
    bob.Learn(charlie);
    charlie.Learn(bob);
    bob.Start();
    charlie.Start();
    charlie.SetStatus(1);  // firewalled: asks for a tag
    ASSERT_TRUE(charlie.Dial(bob));
    ASSERT_TRUE(WaitUntil([&] {
      auto s = SessionTo(charlie, bob);
      return s && s->IsEstablished() && s->GetRelayTag() != 0;
    }));
    auto atCharlie = SessionTo(charlie, bob);
    auto atBob = SessionTo(bob, charlie);
    ASSERT_TRUE(atBob);
    const uint32_t tag = atCharlie->GetRelayTag();

    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a newer timestamp
    const auto record = Republished(c.fromBob ? bob : other, c.introducer);
    const size_t before = charlie.Received().size();
    bob.OnServerThread([&] {
      uint8_t payload[3000];
      size_t n = SSU2WriteRouterInfoBlock(payload, sizeof(payload), record.data(), record.size());
      ASSERT_GT(n, 0u);
      // an I2NP block after it shows when the packet has been handled
      auto msg = i2p::CreateI2NPMessage(20, payload, 8);
      n += SSU2WriteI2NPBlock(payload + n, sizeof(payload) - n, *msg);
      atBob->SendData(payload, n);
    });
    ASSERT_TRUE(WaitUntil([&] { return charlie.Received().size() > before; }));
    EXPECT_EQ(atCharlie->GetRelayTag(), c.tagKept ? tag : 0u);
    EXPECT_TRUE(atCharlie->IsEstablished());
  }
}

struct Stored {
  std::mutex m;
  std::vector<std::pair<i2p::data::IdentHash, udp::endpoint>> endpoints;
  void Into(TestRouter& r) {
    auto env = r.Server().GetEnvironment();
    env.storeLastEndpoint = [this](const i2p::data::IdentHash& h, const udp::endpoint& ep) {
      std::lock_guard<std::mutex> l(m);
      endpoints.emplace_back(h, ep);
    };
    r.Server().SetEnvironment(env);
  }
  size_t Count(const i2p::data::IdentHash& h, const udp::endpoint& ep) {
    std::lock_guard<std::mutex> l(m);
    return size_t(std::count(endpoints.begin(), endpoints.end(), std::make_pair(h, ep)));
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(m);
    return endpoints.size();
  }
};

TEST(SSU2RelayState, IntroducedCharliesEndpointGoesIntoHisProfileAtAlice) {
  LoopbackRecords loopback;
  TestRouter alice(Introducer()), bob(Introducer()), charlie(Introducer());
  Stored atAlice;
  atAlice.Into(alice);
  alice.Learn(bob);
  bob.Learn(alice);
  bob.Learn(charlie);
  charlie.Learn(bob);
  alice.Start();
  bob.Start();
  charlie.Start();
  charlie.SetStatus(1);
  ASSERT_TRUE(charlie.Dial(bob));
  ASSERT_TRUE(WaitUntil([&] {
    auto s = SessionTo(charlie, bob);
    return s && s->IsEstablished() && s->GetRelayTag() != 0;
  }));
  ASSERT_TRUE(alice.Dial(bob));
  ASSERT_TRUE(WaitUntil([&] {
    auto s = SessionTo(alice, bob);
    return s && s->IsEstablished();
  }));
  // A direct dial of a published router stores nothing.
  EXPECT_EQ(atAlice.Size(), 0u);

  i2p::data::RouterInfo::Introducer in;
  in.iH = bob.Ident();
  in.iTag = SessionTo(charlie, bob)->GetRelayTag();
  in.iExp = uint32_t(i2p::util::NowSeconds() + 600);
  auto record = charlie.FirewalledRecord({in});
  alice.Learn(record);
  ASSERT_TRUE(alice.Server().CreateSession(record, record->GetSSU2V4Address(), false));
  ASSERT_TRUE(WaitUntil([&] {
    auto s = SessionTo(alice, charlie);
    return s && s->IsEstablished();
  }));
  EXPECT_EQ(atAlice.Count(charlie.Ident(), charlie.Endpoint()), 1u);
  EXPECT_EQ(atAlice.Size(), 1u);
}

TEST(SSU2RelayState, RouterWithoutPublishedHostIsRememberedWhereItCameFrom) {
  for (bool published : {true, false}) {
    SCOPED_TRACE(published ? "published" : "no host");
    LoopbackRecords loopback;
    TestRouter bob(Introducer()), charlie(Introducer());
    Stored atBob;
    atBob.Into(bob);
    if (!published) {  // Charlie's SessionConfirmed carries his record without host
      const auto firewalled = charlie.FirewalledRecord({});
      const std::vector<uint8_t> bytes(firewalled->GetBuffer(), firewalled->GetBuffer() + firewalled->GetBufferLen());
      auto env = charlie.Server().GetEnvironment();
      auto own = env.localRouter;
      env.localRouter = [own, bytes] {
        auto local = std::make_shared<SSU2LocalRouter>(*own());
        local->routerInfo = [bytes] { return bytes; };
        return std::shared_ptr<const SSU2LocalRouter>(local);
      };
      charlie.Server().SetEnvironment(env);
    }
    bob.Start();
    charlie.Start();
    ASSERT_TRUE(charlie.Dial(bob));
    ASSERT_TRUE(bob.WaitForReports(1, 0));
    EXPECT_EQ(atBob.Count(charlie.Ident(), charlie.Endpoint()), published ? 0u : 1u);
  }
}

}  // namespace
}  // namespace ssu2_server_test
