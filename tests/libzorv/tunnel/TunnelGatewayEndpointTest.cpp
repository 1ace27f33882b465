// The tunnel gateway and endpoint together: messages packed at a gateway, carried through
// the layer encryption of every hop, reassembled and delivered at the endpoint.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/CryptoKey.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/GarlicTestUtil.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelGateway.h"
#include "tunnel/TunnelTestUtil.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace {

using i2p::I2NPMessage;
using i2p::tunnel::TunnelDeliveryType;
using i2p::tunnel::TunnelEndpoint;
using i2p::tunnel::TunnelGateway;
using i2p::tunnel::TunnelMessageBlock;
using namespace zorv_test;

constexpr uint32_t kNextTunnelID = 0x01020304;
constexpr uint32_t kDeliveryTunnelID = 77;

i2p::data::IdentHash HashOf(uint8_t fill) {
  i2p::data::IdentHash h;
  std::memset(h.data(), fill, 32);
  return h;
}

// What a tunnel data message reads as once every layer is off.
struct Plain {
  bool hasZero = false;
  bool paddingNonZero = false;
  bool checksumOk = false;
  size_t padding = 0;
};

Plain Inspect(const I2NPMessage& msg) {
  Plain p;
  const uint8_t* td = msg.GetPayload();
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(td + 24, 0, 1028 - 24));
  if (!zero) return p;
  p.hasZero = true;
  p.padding = size_t(zero - (td + 24));
  p.paddingNonZero = std::all_of(td + 24, zero, [](uint8_t b) { return b != 0; });
  i2p::crypto::Sha256Hasher h;
  h.Update(zero + 1, size_t(td + 1028 - (zero + 1)));
  h.Update(td + 4, 16);
  uint8_t hash[32];
  h.Final(hash);
  p.checksumOk = std::memcmp(hash, td + 20, 4) == 0;
  return p;
}

// Puts the blocks into a gateway of a tunnel through the hops and sends them; returns the
// TunnelData messages as the last hop passes them on (every layer applied), after checking
// the form of each on the wire and once plain.
std::vector<std::shared_ptr<I2NPMessage>> ThroughGateway(TunnelTraffic& traffic, const std::vector<HopKeys>& hops,
                                                         const std::vector<TunnelMessageBlock>& blocks,
                                                         std::vector<size_t>* paddings = nullptr) {
  LayeredTunnel tunnel(hops, kNextTunnelID, HashOf(0xAA));
  TunnelGateway gateway(tunnel);
  for (const auto& b : blocks) gateway.PutTunnelDataMsg(b);
  gateway.SendBuffer();
  std::vector<std::shared_ptr<I2NPMessage>> out;
  for (auto& s : traffic.TakeSent()) {
    EXPECT_EQ(s.to, HashOf(0xAA));
    EXPECT_EQ(s.msg->GetTypeID(), i2p::eI2NPTunnelData);
    EXPECT_EQ(s.msg->GetPayloadLength(), 1028u);
    EXPECT_EQ(i2p::util::BufBE32(s.msg->GetPayload()), kNextTunnelID);  // the next hop's id, not ours
    ApplyHopLayers(hops, *s.msg);
    const auto p = Inspect(*s.msg);
    EXPECT_TRUE(p.hasZero && p.paddingNonZero && p.checksumOk);
    if (paddings) paddings->push_back(p.padding);
    out.push_back(std::move(s.msg));
  }
  EXPECT_EQ(gateway.GetNumSentBytes(), 1028u * out.size());
  return out;
}

enum class Order { kInOrder, kFirstLast, kSwapLastTwo };

TEST(TunnelGatewayEndpoint, MessagesOfEverySizeCrossTheLayersAndReachTheirDelivery) {
  struct Route {
    const char* name;
    TunnelDeliveryType type;
    bool inboundEndpoint;  // own inbound tunnels deliver locally only
  } routes[] = {{"local", i2p::tunnel::eDeliveryTypeLocal, true},
                {"tunnel", i2p::tunnel::eDeliveryTypeTunnel, false},
                {"router", i2p::tunnel::eDeliveryTypeRouter, false}};
  struct {
    const char* name;
    Order order;
  } orders[] = {{"0-1-2", Order::kInOrder}, {"1-2-0", Order::kFirstLast}, {"0-2-1", Order::kSwapLastTwo}};
  // 1: shorter than a header; 62684: the largest that still fits a TunnelGateway message;
  // 62706: the largest a reassembly holds; 62708: over the limit
  const size_t sizes[] = {1, 100, 1000, 1001, 2000, 62684, 62706, 62708};
  uint32_t seed = 1;
  for (size_t numHops : {size_t(1), size_t(3)}) {
    const auto hops = MakeHopKeys(numHops, uint32_t(numHops));
    for (const auto& route : routes)
      for (size_t size : sizes)
        for (const auto& order : orders) {
          SCOPED_TRACE(std::to_string(numHops) + " hops, " + route.name + ", " + std::to_string(size) + " bytes, " +
                       order.name);
          TunnelTraffic traffic;
          TunnelMessageBlock block;
          block.deliveryType = route.type;
          block.hash = HashOf(0xBB);
          block.tunnelID = route.type == i2p::tunnel::eDeliveryTypeTunnel ? kDeliveryTunnelID : 0;
          block.data = MakeGarlicTypedMessage(size, seed++);
          const auto expected = Bytes(*block.data);
          auto tdMsgs = ThroughGateway(traffic, hops, {block});
          const size_t n = tdMsgs.size();
          ASSERT_GE(n, 1u);
          if (order.order == Order::kFirstLast) std::rotate(tdMsgs.begin(), tdMsgs.begin() + 1, tdMsgs.end());
          if (order.order == Order::kSwapLastTwo && n >= 2) std::swap(tdMsgs[n - 1], tdMsgs[n - 2]);

          TunnelEndpoint endpoint(route.inboundEndpoint);
          for (auto& m : tdMsgs) endpoint.HandleDecryptedTunnelDataMsg(m);
          endpoint.FlushMessages();
          EXPECT_EQ(endpoint.GetNumReceivedBytes(), 1028u * n);

          // A follow-on fragment that is not the next one of the message being read is saved
          // and that message abandoned: with the last two swapped, a message of three or more
          // fragments is lost.
          const bool lost = order.order == Order::kSwapLastTwo && n >= 3;
          const size_t largest = route.type == i2p::tunnel::eDeliveryTypeTunnel ? 62684 : 62706;
          const bool delivered = size >= 16 && size <= largest && !lost;
          std::vector<std::shared_ptr<I2NPMessage>> got;
          if (route.type == i2p::tunnel::eDeliveryTypeLocal) {
            got = traffic.TakeLocal();
          } else {
            for (auto& s : traffic.TakeSent()) {
              EXPECT_EQ(s.to, HashOf(0xBB));
              got.push_back(std::move(s.msg));
            }
          }
          ASSERT_EQ(got.size(), delivered ? 1u : 0u);
          if (!delivered) continue;
          EXPECT_EQ(endpoint.GetNumIncompleteMessages(), 0u);
          EXPECT_EQ(endpoint.GetNumOutOfSequenceFragments(), 0u);
          if (route.type == i2p::tunnel::eDeliveryTypeTunnel) {
            const auto& gw = *got[0];
            ASSERT_EQ(gw.GetTypeID(), i2p::eI2NPTunnelGateway);
            EXPECT_EQ(i2p::util::BufBE32(gw.GetPayload()), kDeliveryTunnelID);
            EXPECT_EQ(i2p::util::BufBE16(gw.GetPayload() + 4), size);
            ASSERT_EQ(gw.GetPayloadLength(), size + 6);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), gw.GetPayload() + 6));
          } else {
            EXPECT_EQ(Bytes(*got[0]), expected);
          }
        }
  }
}

TEST(TunnelGatewayEndpoint, GatewayPacksAndFragmentsByTheFreeRoom) {
  const auto hops = MakeHopKeys(2, 5);
  struct Put {
    TunnelDeliveryType type;
    size_t length;  // of the whole I2NP message
  };
  struct Case {
    const char* name;
    std::vector<Put> puts;
    std::vector<size_t> paddings;  // per tunnel data message, in sending order
  } cases[] = {
      {"100 bytes local take 103", {{i2p::tunnel::eDeliveryTypeLocal, 100}}, {900}},
      {"1000 bytes local fill the area", {{i2p::tunnel::eDeliveryTypeLocal, 1000}}, {0}},
      // 964 in the first fragment, 996 in the second, the last 40 in the third
      {"2000 bytes to a router", {{i2p::tunnel::eDeliveryTypeRouter, 2000}}, {0, 0, 1003 - 47}},
      // 150 bytes free, F = 1100: the last piece would fit, but the first would be under F / 5
      {"small room starts a new message",
       {{i2p::tunnel::eDeliveryTypeLocal, 850}, {i2p::tunnel::eDeliveryTypeLocal, 1097}},
       {150, 0, 1003 - 108}},
      // 300 bytes free: the first fragment of 293 bytes goes in, 804 follow
      {"enough room is filled first",
       {{i2p::tunnel::eDeliveryTypeLocal, 700}, {i2p::tunnel::eDeliveryTypeLocal, 1097}},
       {0, 1003 - 811}},
      // 4 bytes free: the message would not even start in them
      {"a nearly full message is finished first",
       {{i2p::tunnel::eDeliveryTypeLocal, 996}, {i2p::tunnel::eDeliveryTypeTunnel, 500}},
       {4, 1003 - 539}},
      {"two small messages share one", {{i2p::tunnel::eDeliveryTypeLocal, 100}, {i2p::tunnel::eDeliveryTypeRouter, 200}},
       {1003 - 103 - 235}},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelTraffic traffic;
    std::vector<TunnelMessageBlock> blocks;
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& p : c.puts) {
      TunnelMessageBlock b;
      b.deliveryType = p.type;
      b.hash = HashOf(0xCC);
      b.tunnelID = p.type == i2p::tunnel::eDeliveryTypeTunnel ? 9 : 0;
      b.data = MakeGarlicTypedMessage(p.length, seed++);
      expected.push_back(Bytes(*b.data));
      blocks.push_back(b);
    }
    std::vector<size_t> paddings;
    auto tdMsgs = ThroughGateway(traffic, hops, blocks, &paddings);
    EXPECT_EQ(paddings, c.paddings);
    // and the endpoint reads every message back (router and tunnel deliveries go out)
    TunnelEndpoint endpoint(false);
    for (auto& m : tdMsgs) endpoint.HandleDecryptedTunnelDataMsg(m);
    endpoint.FlushMessages();
    const size_t numOut = traffic.TakeLocal().size() + traffic.TakeSent().size();
    EXPECT_EQ(numOut, c.puts.size());
  }
}

TEST(TunnelGatewayEndpoint, RatchetGarlicGetsItsChecksumAtTheGateway) {
  // a session message of the ratchet leaves its checksum to whoever sends its whole header
  garlictest::Carrier carrier;
  garlictest::TestDestination alice({4}, &carrier), bob({4}, &carrier);
  auto bobAsSeen = std::make_shared<garlictest::TestRemote>(bob, 4);
  auto session = alice.GetRoutingSession(bobAsSeen, true);
  ASSERT_TRUE(session);
  auto garlic = session->WrapSingleMessage(garlictest::MakeDataMessage(300));
  ASSERT_TRUE(garlic);
  ASSERT_TRUE(garlic->IsChksDeferred());
  uint8_t hash[32];
  i2p::crypto::Sha256Hash(garlic->GetPayload(), garlic->GetPayloadLength(), hash);
  garlic->SetChks(uint8_t(hash[0] ^ 0xFF));  // whatever the buffer held: not the checksum

  TunnelTraffic traffic;
  const auto hops = MakeHopKeys(3, 9);
  TunnelMessageBlock block;
  block.data = garlic;
  auto tdMsgs = ThroughGateway(traffic, hops, {block});
  TunnelEndpoint endpoint(true);
  for (auto& m : tdMsgs) endpoint.HandleDecryptedTunnelDataMsg(m);
  auto got = traffic.TakeLocal();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetHeader()[i2p::I2NP_HEADER_CHKS_OFFSET], hash[0]);
  EXPECT_EQ(got[0]->GetPayloadLength(), garlic->GetPayloadLength());
}

TEST(TunnelGatewayEndpoint, EndpointRefusesMalformedTunnelData) {
  const auto whole = MakeGarlicTypedMessage(200, 3);
  const auto area = FirstFragment(whole->GetBuffer(), whole->GetLength(), 0);
  struct Case {
    const char* name;
    void (*spoil)(I2NPMessage&);
    const char* logLine;  // null: dropped without a line of the endpoint
  } cases[] = {
      {"checksum byte changed", [](I2NPMessage& m) { m.GetPayload()[21] ^= 1; },
       "TunnelMessage: Checksum verification failed"},
      {"data byte changed", [](I2NPMessage& m) { m.GetPayload()[1027] ^= 1; },
       "TunnelMessage: Checksum verification failed"},
      {"no zero byte", [](I2NPMessage& m) { std::memset(m.GetPayload() + 24, 0x11, 1028 - 24); }, nullptr},
      {"payload one byte short", [](I2NPMessage& m) { m.len -= 1; }, "TunnelMessage: Tunnel data message of 1027 bytes"},
      {"payload one byte long", [](I2NPMessage& m) { m.len += 1; }, "TunnelMessage: Tunnel data message of 1029 bytes"},
      {"intact", [](I2NPMessage&) {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelTraffic traffic;
    auto msg = MakeTunnelData(area);
    c.spoil(*msg);
    const bool intact = std::string(c.name) == "intact";
    LogCapture log("debug");
    TunnelEndpoint endpoint(true);
    endpoint.HandleDecryptedTunnelDataMsg(msg);
    const auto lines = log.StopAndRead();
    EXPECT_EQ(traffic.TakeLocal().size(), intact ? 1u : 0u);
    if (c.logLine) {
      EXPECT_EQ(LogCapture::Count(lines, c.logLine), 1u);
    } else if (!intact) {
      EXPECT_EQ(LogCapture::Count(lines, "TunnelMessage"), 0u);
    }
  }
}

// A reassembly that would pass the size limit drops the whole message (never a truncated
// one), whether the fragments come in order or were saved before the first one.
TEST(TunnelGatewayEndpoint, OverlongReassemblyDropsTheMessage) {
  constexpr uint32_t kMsgID = 0x1234;
  constexpr size_t kFollowOn = i2p::tunnel::TUNNEL_DATA_MAX_FOLLOW_ON_SIZE;  // 996
  // a first fragment and 63 follow-ons of 996 bytes: 62,748 + the first > 62,707
  std::vector<uint8_t> bytes(1000 * 64, 0x5A);
  const size_t firstSize = 996 - 6;
  std::vector<std::shared_ptr<I2NPMessage>> first{MakeTunnelData(FirstFragment(bytes.data(), firstSize, kMsgID))};
  std::vector<std::shared_ptr<I2NPMessage>> followOns;
  for (int n = 1; n <= 63; n++)
    followOns.push_back(MakeTunnelData(FollowOnFragment(bytes.data(), kFollowOn, kMsgID, n, n == 63)));
  struct Case {
    const char* name;
    bool savedFirst;
  } cases[] = {{"in order", false}, {"follow-ons saved first", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelTraffic traffic;
    LogCapture log("error");
    TunnelEndpoint endpoint(true);
    std::vector<std::shared_ptr<I2NPMessage>> order;
    if (c.savedFirst) {
      order = followOns;
      order.insert(order.end(), first.begin(), first.end());
    } else {
      order = first;
      order.insert(order.end(), followOns.begin(), followOns.end());
    }
    for (auto& m : order) endpoint.HandleDecryptedTunnelDataMsg(CopyI2NPMessage(m));
    EXPECT_TRUE(traffic.TakeLocal().empty());
    EXPECT_EQ(endpoint.GetNumIncompleteMessages(), 0u);
    // the saved fragments of the dropped message go with it (in order, the ones after the
    // limit start an unknown message and are saved as such)
    if (c.savedFirst) {
      EXPECT_EQ(endpoint.GetNumOutOfSequenceFragments(), 0u);
    }
    EXPECT_EQ(log.Count("exceeds max I2NP message size, message dropped"), 1);
  }
}

TEST(TunnelGatewayEndpoint, CleanupDropsFragmentsOlderThanEightSeconds) {
  const auto whole = MakeGarlicTypedMessage(1500, 8);
  struct Case {
    uint64_t age;
    bool kept;
  } cases[] = {{8000, true}, {8001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    TunnelTraffic traffic;
    uint64_t now = 1000000;
    TunnelEndpoint endpoint(true);
    endpoint.SetClock([&now] { return now; });
    // fragment 1 saved, then a first fragment of another message stashed by a whole one
    endpoint.HandleDecryptedTunnelDataMsg(MakeTunnelData(FollowOnFragment(whole->GetBuffer() + 900, 600, 5, 1, true)));
    auto area = FirstFragment(whole->GetBuffer(), 100, 6);
    const auto tail = FirstFragment(whole->GetBuffer(), 100, 0);
    area.insert(area.end(), tail.begin(), tail.end());
    endpoint.HandleDecryptedTunnelDataMsg(MakeTunnelData(area));
    ASSERT_EQ(endpoint.GetNumOutOfSequenceFragments(), 1u);
    ASSERT_EQ(endpoint.GetNumIncompleteMessages(), 1u);
    now += c.age;
    endpoint.Cleanup();
    EXPECT_EQ(endpoint.GetNumOutOfSequenceFragments(), c.kept ? 1u : 0u);
    EXPECT_EQ(endpoint.GetNumIncompleteMessages(), c.kept ? 1u : 0u);
  }
}

TEST(TunnelGatewayEndpoint, EndpointDeliveryRules) {
  struct Case {
    const char* name;
    bool inbound;
    TunnelDeliveryType type;
    int64_t expiresIn;  // ms from now
    bool delivered;
    const char* logLine;
  } cases[] = {
      {"inbound refuses tunnel delivery", true, i2p::tunnel::eDeliveryTypeTunnel, 5000, false,
       "TunnelMessage: Delivery type 'tunnel' arrived from an inbound tunnel, dropped"},
      {"inbound refuses router delivery", true, i2p::tunnel::eDeliveryTypeRouter, 5000, false,
       "TunnelMessage: Delivery type 'router' arrived from an inbound tunnel, dropped"},
      {"outbound refuses a message expired 61 s ago", false, i2p::tunnel::eDeliveryTypeRouter, -61000, false,
       "TunnelMessage: Message expired"},
      {"outbound takes one expired 59 s ago", false, i2p::tunnel::eDeliveryTypeRouter, -59000, true, nullptr},
      {"inbound takes an old one locally", true, i2p::tunnel::eDeliveryTypeLocal, -61000, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelTraffic traffic;
    auto m = MakeGarlicTypedMessage(120, 77);
    m->SetExpiration(uint64_t(int64_t(i2p::util::NowMilliseconds()) + c.expiresIn));
    std::vector<uint8_t> area{uint8_t(c.type << 5)};
    if (c.type == i2p::tunnel::eDeliveryTypeTunnel) area.insert(area.end(), {0, 0, 0, 9});
    if (c.type != i2p::tunnel::eDeliveryTypeLocal) area.insert(area.end(), 32, 0xDD);
    area.push_back(0);
    area.push_back(uint8_t(m->GetLength()));
    area.insert(area.end(), m->GetBuffer(), m->GetBuffer() + m->GetLength());
    LogCapture log("info");
    TunnelEndpoint endpoint(c.inbound);
    endpoint.HandleDecryptedTunnelDataMsg(MakeTunnelData(area));
    endpoint.FlushMessages();
    const auto lines = log.StopAndRead();
    EXPECT_EQ(traffic.TakeLocal().size() + traffic.TakeSent().size(), c.delivered ? 1u : 0u);
    if (c.logLine) {
      EXPECT_EQ(LogCapture::Count(lines, c.logLine), 1u);
    }
  }
}

TEST(TunnelGatewayEndpoint, TunnelDeliveriesAreBatchedPerRouter) {
  TunnelTraffic traffic;
  TunnelEndpoint endpoint(false);
  auto tunnelDelivery = [](uint8_t router, uint32_t seed) {
    auto m = MakeGarlicTypedMessage(60, seed);
    std::vector<uint8_t> area{uint8_t(i2p::tunnel::eDeliveryTypeTunnel << 5), 0, 0, 0, 3};
    area.insert(area.end(), 32, router);
    area.push_back(0);
    area.push_back(uint8_t(m->GetLength()));
    area.insert(area.end(), m->GetBuffer(), m->GetBuffer() + m->GetLength());
    return MakeTunnelData(area);
  };
  EXPECT_EQ(endpoint.GetCurrentRouterHash(), nullptr);
  endpoint.HandleDecryptedTunnelDataMsg(tunnelDelivery(1, 1));
  endpoint.HandleDecryptedTunnelDataMsg(tunnelDelivery(1, 2));
  EXPECT_TRUE(traffic.TakeSent().empty());  // held until a flush or another router
  ASSERT_NE(endpoint.GetCurrentRouterHash(), nullptr);
  EXPECT_EQ(*endpoint.GetCurrentRouterHash(), HashOf(1));
  endpoint.HandleDecryptedTunnelDataMsg(tunnelDelivery(2, 3));
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.to, HashOf(1));
    EXPECT_EQ(s.msg->GetTypeID(), i2p::eI2NPTunnelGateway);
  }
  EXPECT_EQ(*endpoint.GetCurrentRouterHash(), HashOf(2));
  endpoint.FlushMessages();
  sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, HashOf(2));
  EXPECT_EQ(*endpoint.GetCurrentRouterHash(), HashOf(2));  // a flush keeps the router
}

}  // namespace
