// A router's tunnels manager with its transit side running: a build request of another router
// goes the way a transport hands it over (collector, dispatch, the "Tunnels" queue, "TBM"), is
// answered and passed on; then the data of that tunnel reaches the transit tunnel through the
// manager's table and leaves for the next hop with this hop's layer added.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "crypto/Crypto.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/TransitTunnelTestUtil.h"
#include "tunnel/TransitTunnels.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelTestUtil.h"
#include "util/BigEndian.h"
#include "util/Mapping.h"

namespace {

using i2p::I2NPMessage;
using i2p::data::IdentHash;
using i2p::tunnel::Tunnels;
using namespace zorv_test;

// What the transports were given, once something was, within ten seconds.
std::vector<TunnelTraffic::Sent> WaitForSent(TunnelTraffic& traffic) {
  std::vector<TunnelTraffic::Sent> sent;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       sent.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sent = traffic.TakeSent();
  }
  return sent;
}

// Messages into the router as a transport session hands them over.
void Receive(std::vector<std::shared_ptr<I2NPMessage>> msgs) {
  i2p::I2NPMessageCollector collector;
  for (auto& m : msgs) collector.PutNextMessage(std::move(m));
  collector.Flush();
}

struct Role {
  const char* name;
  uint8_t flags;
  // the message that enters the tunnel at this router, for the tunnel id it receives on
  std::function<std::shared_ptr<I2NPMessage>(uint32_t tunnelID)> entering;
  // checks the one relayed TunnelData payload once this hop's layer is taken off again
  std::function<void(const uint8_t* clear)> check;
};

std::vector<uint8_t> Marker() {
  std::vector<uint8_t> m(200);
  for (size_t i = 0; i < m.size(); i++) m[i] = uint8_t(0x41 + i % 23);
  return m;
}

TEST(TunnelsWithTransit, BuildRequestThroughDispatchIsAnsweredAndItsTunnelRelays) {
  auto& routers = TestRouters::Get();
  ASSERT_GE(routers.size(), 1u);
  routers.Reset();
  auto& router = routers[0];

  std::vector<uint8_t> area(300);
  for (size_t i = 0; i < area.size(); i++) area[i] = uint8_t(i * 7 + 1);
  const std::vector<uint8_t> marker = Marker();
  std::shared_ptr<I2NPMessage> relayedOriginal;

  const Role roles[] = {
      {"participant: TunnelData", 0x00,
       [&](uint32_t id) {
         auto m = MakeTunnelData(area, id);
         relayedOriginal = i2p::CopyI2NPMessage(m);
         return m;
       },
       [&](const uint8_t* clear) {
         // the same 1024 bytes the previous hop sent
         EXPECT_EQ(0, std::memcmp(clear, relayedOriginal->GetPayload() + 4, 1024));
       }},
      {"inbound gateway: TunnelGateway", 0x80,
       [&](uint32_t id) {
         auto inner = i2p::CreateI2NPMessage(i2p::eI2NPData, marker.data(), marker.size());
         return i2p::CreateTunnelGatewayMsg(id, inner);
       },
       [&](const uint8_t* clear) {
         // packed into a tunnel data message of its own
         EXPECT_NE(std::search(clear, clear + 1024, marker.begin(), marker.end()), clear + 1024);
       }},
  };

  for (const auto& role : roles) {
    SCOPED_TRACE(role.name);
    TunnelTraffic traffic;  // before Start: it puts back the dispatch targets Start installs
    Tunnels manager(router);
    auto env = manager.GetEnvironment();
    env.isOnline = [] { return false; };  // no own tunnels are built meanwhile
    manager.SetEnvironment(env);
    manager.Start();
    ASSERT_TRUE(manager.GetTransitTunnels().IsRunning());
    // The request comes while the "Tunnels" thread still sleeps its first second, so no one
    // waits for it: it must be taken all the same, not left until another message is posted.

    const IdentHash next = RandomHash();
    const auto req = MakeShortRequest(*router.GetIdentity(), role.flags, next);
    // a foreign record first: ours is found by its ident prefix
    Receive({MakeShortBuildMsg({RandomRecord(), std::vector<uint8_t>(req.record.begin(), req.record.end())})});

    auto sent = WaitForSent(traffic);
    ASSERT_EQ(sent.size(), 1u) << "the request was not passed on";
    EXPECT_EQ(sent[0].to, next);
    ASSERT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPShortTunnelBuild);
    EXPECT_EQ(sent[0].msg->GetMsgID(), req.nextMsgID);
    ASSERT_EQ(sent[0].msg->GetPayloadLength(), 1 + 2 * i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE);
    uint8_t code = 0xFF;
    i2p::util::Mapping options;
    ASSERT_TRUE(req.OpenReply(sent[0].msg->GetPayload() + 1 + i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE, 1, code,
                              options));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(manager.CountTransitTunnels(), 1u);
    EXPECT_GE(manager.GetTransitTunnelsExpirationTimeout(), 659);
    EXPECT_EQ(manager.GetTBMQueueSize(), 0u);
    ASSERT_TRUE(manager.GetTunnel(req.receiveTunnelID));

    Receive({role.entering(req.receiveTunnelID)});
    sent = WaitForSent(traffic);
    ASSERT_EQ(sent.size(), 1u) << "nothing relayed";
    EXPECT_EQ(sent[0].to, next);
    ASSERT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPTunnelData);
    ASSERT_EQ(sent[0].msg->GetPayloadLength(), i2p::TUNNEL_DATA_MSG_SIZE_WITH_ID);
    EXPECT_EQ(i2p::util::BufBE32(sent[0].msg->GetPayload()), req.nextTunnelID);
    uint8_t clear[1024];
    i2p::crypto::TunnelDecryption layer;
    layer.SetKeys(req.layerKey.data(), req.ivKey.data());
    layer.Decrypt(sent[0].msg->GetPayload() + 4, clear);
    role.check(clear);

    // stopping the manager stops the transit side, which forgets its tunnels
    manager.Stop();
    EXPECT_FALSE(manager.GetTransitTunnels().IsRunning());
    EXPECT_EQ(manager.CountTransitTunnels(), 0u);
    EXPECT_FALSE(manager.GetTunnel(req.receiveTunnelID));
  }
}

}  // namespace
