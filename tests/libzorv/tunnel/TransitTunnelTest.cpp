// Transit tunnels on their own: the role a request's flags give, what a participant, a
// gateway and an endpoint make of what they receive, the calls a role refuses, and the
// housekeeping of the transit table on an injected time.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/Sha256.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/TransitTunnel.h"
#include "tunnel/TransitTunnels.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelOracle.h"
#include "tunnel/TunnelTestUtil.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace {

using i2p::I2NPMessage;
using i2p::data::IdentHash;
using i2p::tunnel::CreateTransitTunnel;
using i2p::tunnel::TransitTunnel;
using namespace zorv_test;

// Logged in decimal, so the expected texts below spell these ids out as "256" and "256->512";
// changing a value here means changing those strings too.
constexpr uint32_t kReceiveID = 256, kNextID = 512;

struct Keys {
  std::array<uint8_t, 32> layer, iv;
};

// Derives both keys from one seed, so a test can hand the same pair to the tunnel and to its own
// check. The sums wrap at 8 bits. Seed 7 gives layer bytes 7 to 38 and iv bytes 21 to 52.
Keys MakeKeys(uint8_t seed) {
  Keys k;
  for (size_t i = 0; i < 32; i++) {
    k.layer[i] = uint8_t(seed + i);
    k.iv[i] = uint8_t(seed * 3 + i);
  }
  return k;
}

IdentHash HashOf(uint8_t b) {
  IdentHash h;
  std::memset(h.data(), b, 32);
  return h;
}

// The default next hop, 32 bytes of 0x4E, is the router that the forwarding tests expect in the
// destination of what was sent.
std::shared_ptr<TransitTunnel> Make(bool gateway, bool endpoint, const Keys& k = MakeKeys(1),
                                    const IdentHash& next = HashOf(0x4E)) {
  return CreateTransitTunnel(kReceiveID, next, kNextID, k.layer.data(), k.iv.data(), gateway, endpoint);
}

// The fourth case sets both flags and expects an endpoint, so the endpoint flag takes precedence
// over the gateway flag.
TEST(TransitTunnel, RoleFollowsTheFlags) {
  struct Case {
    bool gateway, endpoint;
    const char* role;
  } cases[] = {{false, false, "participant"}, {true, false, "gateway"}, {false, true, "endpoint"}, {true, true, "endpoint"}};
  for (const auto& c : cases) {
    auto t = Make(c.gateway, c.endpoint);
    // The casts are tried in turn on the created object, which tests its real type rather than a
    // value it reports about itself. A null or unrelated object ends as "none" and fails the
    // comparison.
    std::string role = dynamic_cast<i2p::tunnel::TransitTunnelParticipant*>(t.get())
                           ? "participant"
                           : dynamic_cast<i2p::tunnel::TransitTunnelGateway*>(t.get())
                                 ? "gateway"
                                 : dynamic_cast<i2p::tunnel::TransitTunnelEndpoint*>(t.get()) ? "endpoint" : "none";
    EXPECT_EQ(role, c.role) << c.gateway << c.endpoint;
    EXPECT_EQ(t->GetTunnelID(), kReceiveID);
    EXPECT_EQ(t->GetNextTunnelID(), kNextID);
    EXPECT_EQ(t->GetNumTransmittedBytes(), 0u);
  }
}

// The data flag chooses which call is made, not how the message is built: both branches pass the
// result of MakeTunnelData. A refusal must log once, send nothing and leave the byte count at
// zero.
TEST(TransitTunnel, RolesRefuseWhatTheyDoNotCarry) {
  struct Case {
    bool gateway, endpoint, data;  // data: a TunnelData message, else a plain message
    const char* log;
  } cases[] = {{false, false, false, "TransitTunnel: We are not a gateway for 256"},
               {false, true, false, "TransitTunnel: We are not a gateway for 256"},
               {true, false, true, "TransitTunnel: Incoming tunnel message is not supported 256"}};
  for (const auto& c : cases) {
    TunnelTraffic traffic;
    auto t = Make(c.gateway, c.endpoint);
    LogCapture log;
    auto msg = MakeTunnelData(std::vector<uint8_t>(10, 1), kReceiveID);
    if (c.data)
      t->HandleTunnelDataMsg(std::move(msg));
    else
      t->SendTunnelDataMsg(msg);
    // The flush comes before the checks so that a message that was queued despite the refusal
    // would show up as sent.
    t->FlushTunnelDataMsgs();
    EXPECT_EQ(log.Count(c.log), 1) << c.log;
    EXPECT_TRUE(traffic.TakeSent().empty());
    EXPECT_EQ(t->GetNumTransmittedBytes(), 0u);
  }
}

TEST(TransitTunnel, ParticipantAddsItsLayerAndForwardsEachBatchAtTheFlush) {
  const Keys keys = MakeKeys(7);
  // One message and three, because the batch log line checked at the end is expected for more than
  // one message and must be absent for a single one.
  for (size_t n : {size_t(1), size_t(3)}) {
    SCOPED_TRACE(n);
    TunnelTraffic traffic;
    auto t = Make(false, false, keys);
    std::vector<std::vector<uint8_t>> expected;
    std::vector<uint32_t> oldIDs;
    // This counter belongs to the global transports object and may already hold bytes from
    // elsewhere, so the test compares the difference.
    const uint64_t transitBefore = i2p::transport::transports.GetTotalTransitTransmittedBytes();
    LogCapture log;
    for (size_t i = 0; i < n; i++) {
      // Length and fill byte vary with i, so messages forwarded in the wrong order would not match
      // their expected bytes.
      auto msg = MakeTunnelData(std::vector<uint8_t>(100 + i, uint8_t(i + 1)), kReceiveID);
      // what the hop's layer makes of the 1024 bytes (by the independent model), behind the next
      // hop's tunnel id
      std::ostringstream in;
      in << "{\"data_hex\":\"" << zorv_test::Hex(msg->GetPayload() + 4, 1024) << "\",\"layer_key\":\""
         << zorv_test::Hex(keys.layer.data(), 32) << "\",\"iv_key\":\"" << zorv_test::Hex(keys.iv.data(), 32)
         << "\",\"direction\":\"encrypt\"}";
      // The model has to see the block before the tunnel does, since the message is moved into the
      // handler below. The leading 4 bytes are left out because the tunnel id is replaced, not
      // encrypted.
      auto layered = zorv_test::RunTunnelOracle("layer", in.str());
      ASSERT_TRUE(layered.ok) << layered.Get("error");
      std::vector<uint8_t> e(4);
      i2p::util::PutBE32(e.data(), kNextID);
      const auto body = layered.Bytes("data_hex");
      ASSERT_EQ(body.size(), 1024u);
      e.insert(e.end(), body.begin(), body.end());
      expected.push_back(e);
      // Read before the move, which gives the message away; the forwarded message must carry a
      // different id.
      oldIDs.push_back(msg->GetMsgID());
      t->HandleTunnelDataMsg(std::move(msg));
    }
    EXPECT_TRUE(traffic.TakeSent().empty()) << "nothing leaves before the flush";
    t->FlushTunnelDataMsgs();
    auto sent = traffic.TakeSent();
    ASSERT_EQ(sent.size(), n);
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(sent[i].to, HashOf(0x4E));
      const auto& m = *sent[i].msg;
      EXPECT_EQ(m.GetTypeID(), i2p::eI2NPTunnelData);
      ASSERT_EQ(m.GetPayloadLength(), 1028u);
      EXPECT_EQ(std::vector<uint8_t>(m.GetPayload(), m.GetPayload() + 1028), expected[i]) << i;
      uint8_t hash[32];
      // The header's checksum byte is the first byte of the SHA-256 of the payload, so it must be
      // computed over the new tunnel id and the encrypted block.
      i2p::crypto::Sha256Hash(m.GetPayload(), 1028, hash);
      EXPECT_EQ(m.GetHeader()[i2p::I2NP_HEADER_CHKS_OFFSET], hash[0]);
      EXPECT_NE(m.GetMsgID(), oldIDs[i]);
    }
    // The tunnel counts 16 bytes more per message than the transports do: for three messages 3132
    // here against 3084 below.
    EXPECT_EQ(t->GetNumTransmittedBytes(), n * (16 + 1028));
    EXPECT_EQ(i2p::transport::transports.GetTotalTransitTransmittedBytes() - transitBefore, n * 1028);
    EXPECT_EQ(log.Count("TransitTunnel: 256->512 " + std::to_string(n)), n > 1 ? 1 : 0);
    t->FlushTunnelDataMsgs();
    EXPECT_TRUE(traffic.TakeSent().empty()) << "a flush sends each message once";
  }
}

TEST(TransitTunnel, GatewayPacksPlainMessagesThatTheBuilderCanRead) {
  TunnelTraffic traffic;
  const Keys keys = MakeKeys(9);
  auto t = Make(true, false, keys);
  auto data = MakeGarlicTypedMessage(500, 3);
  const auto expected = Bytes(*data);
  t->SendTunnelDataMsg(data);
  EXPECT_TRUE(traffic.TakeSent().empty());
  t->FlushTunnelDataMsgs();
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, HashOf(0x4E));
  auto& m = sent[0].msg;
  ASSERT_EQ(m->GetTypeID(), i2p::eI2NPTunnelData);
  EXPECT_EQ(i2p::util::BufBE32(m->GetPayload()), kNextID);
  EXPECT_EQ(t->GetNumTransmittedBytes(), 1028u);
  // the builder removes the gateway's layer and reads the message at its endpoint
  i2p::crypto::TunnelDecryption dec;
  // Decrypting with the gateway's own keys undoes the layer it added. The work is done in place
  // and starts after the 4-byte tunnel id, leaving the message in the form the endpoint reads.
  dec.SetKeys(keys.layer.data(), keys.iv.data());
  dec.Decrypt(m->GetPayload() + 4, m->GetPayload() + 4);
  i2p::tunnel::TunnelEndpoint endpoint(true);
  endpoint.HandleDecryptedTunnelDataMsg(m);
  auto local = traffic.TakeLocal();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(Bytes(*local[0]), expected);
}

TEST(TransitTunnel, EndpointRemovesTheLastLayerAndDeliversToTheNamedGateway) {
  TunnelTraffic traffic;
  const Keys keys = MakeKeys(5);
  auto t = Make(false, true, keys);
  EXPECT_EQ(t->GetNextHopLabel(), "");
  // a whole message for tunnel 77 of router G, as the builder's gateway left it
  const IdentHash g = HashOf(0x33);
  auto data = MakeGarlicTypedMessage(300, 8);
  const auto body = Bytes(*data);
  // The delivery instructions take 39 bytes: one flag byte, the tunnel id 77 in four bytes, the
  // 32-byte router hash and a two-byte length, high byte first. A length of 300 would be written
  // as 1, 44.
  std::vector<uint8_t> area{0x20, 0, 0, 0, 77};
  area.insert(area.end(), g.data(), g.data() + 32);
  area.push_back(uint8_t(body.size() >> 8));
  area.push_back(uint8_t(body.size()));
  area.insert(area.end(), body.begin(), body.end());
  auto msg = MakeTunnelData(area, kReceiveID);
  // The endpoint runs its own layer over the block when it receives it. Applying the inverse with
  // the same keys first makes the two cancel, so the endpoint ends up with the plain instructions
  // built above.
  i2p::crypto::TunnelDecryption pre;
  pre.SetKeys(keys.layer.data(), keys.iv.data());
  pre.Decrypt(msg->GetPayload() + 4, msg->GetPayload() + 4);
  t->HandleTunnelDataMsg(std::move(msg));
  // Checked before the flush: the bytes count as soon as the message is handled.
  EXPECT_EQ(t->GetNumTransmittedBytes(), 1028u);
  // The label comes from the router named in the delivery instructions, not from the next hop
  // given at creation.
  EXPECT_EQ(t->GetNextHopLabel(), g.ToBase64().substr(0, 4));
  t->FlushTunnelDataMsgs();
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, g);
  ASSERT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPTunnelGateway);
  EXPECT_EQ(i2p::util::BufBE32(sent[0].msg->GetPayload()), 77u);
  // The carried message starts at offset 6, behind the 4-byte tunnel id and a 2-byte length.
  EXPECT_EQ(std::vector<uint8_t>(sent[0].msg->GetPayload() + 6, sent[0].msg->GetPayload() + 6 + body.size()), body);
}

class TransitTable : public testing::Test {
 protected:
  // Creates a participant and adds it to the table with a chosen creation time. With used set, one
  // message passes through before the tunnel is added, so housekeeping does not see it as idle.
  std::shared_ptr<TransitTunnel> Add(uint32_t id, uint32_t created, bool used) {
    const Keys k = MakeKeys(uint8_t(id));
    auto t = CreateTransitTunnel(id, HashOf(0x11), id + 1, k.layer.data(), k.iv.data(), false, false);
    t->SetCreationTime(created);
    if (used) {
      t->HandleTunnelDataMsg(MakeTunnelData(std::vector<uint8_t>(10, 1), id));
      t->FlushTunnelDataMsgs();
    }
    EXPECT_TRUE(table.AddTransitTunnel(t));
    return t;
  }
  // Returns the ids in table order, which the callers compare exactly, and checks on the way that
  // the global registry gives the same object for each listed id.
  std::vector<uint32_t> IDs() {
    std::vector<uint32_t> ids;
    for (const auto& t : table.GetTransitTunnels()) {
      ids.push_back(t->GetTunnelID());
      EXPECT_EQ(i2p::tunnel::tunnels.GetTunnel(t->GetTunnelID()), t) << "registered while listed";
    }
    return ids;
  }

  // Declared before the table, so it is constructed first and still exists while the table is
  // destroyed.
  TunnelTraffic traffic;
  i2p::tunnel::TransitTunnels table{i2p::tunnel::tunnels, i2p::context};
};

TEST_F(TransitTable, HousekeepingRemovesOldAndIdleTunnels) {
  const uint32_t t0 = 1700000000;
  Add(0x7001, t0, true);
  Add(0x7002, t0, false);
  // The steps run on one table with time moving forward. The unused tunnel survives at 120 seconds
  // and is gone at 121; the used one survives at 660 and is gone at 661.
  struct Step {
    int64_t offset;  // now - creation
    std::vector<uint32_t> left;
  } steps[] = {{120, {0x7001, 0x7002}}, {121, {0x7001}}, {660, {0x7001}}, {661, {}}};
  for (const auto& s : steps) {
    table.ManageTransitTunnels(uint64_t(int64_t(t0) + s.offset));
    EXPECT_EQ(IDs(), s.left) << "T + " << s.offset;
  }
  EXPECT_FALSE(i2p::tunnel::tunnels.GetTunnel(0x7001));
  EXPECT_FALSE(i2p::tunnel::tunnels.GetTunnel(0x7002));

  // a clock that went back by more than a lifetime expires everything
  Add(0x7003, t0, true);
  // The limit is the same in both directions: 660 seconds before creation still keeps the tunnel,
  // 661 removes it.
  table.ManageTransitTunnels(t0 - 660);
  EXPECT_EQ(IDs(), std::vector<uint32_t>{0x7003});
  table.ManageTransitTunnels(t0 - 661);
  EXPECT_TRUE(IDs().empty());
}

TEST_F(TransitTable, ExpirationTimeoutAndTakenIds) {
  EXPECT_EQ(table.GetTransitTunnelsExpirationTimeout(), 0);
  // The timeout call takes no time argument, so creation times are set relative to the real clock,
  // and the checks allow one second for it to tick in between.
  const uint32_t now = uint32_t(i2p::util::NowSeconds());
  auto fresh = Add(0x7101, now, false);
  EXPECT_GE(table.GetTransitTunnelsExpirationTimeout(), 659);
  EXPECT_LE(table.GetTransitTunnelsExpirationTimeout(), 660);
  fresh->SetCreationTime(now - 100);
  EXPECT_NEAR(table.GetTransitTunnelsExpirationTimeout(), 560, 1);
  // An age of 1000 seconds is past the 660 second lifetime; the result stops at 0 instead of
  // becoming -340.
  fresh->SetCreationTime(now - 1000);
  EXPECT_EQ(table.GetTransitTunnelsExpirationTimeout(), 0);

  const Keys k = MakeKeys(2);
  LogCapture log;
  // Same id, 28929 in decimal, but another next hop. The add must fail and leave the first tunnel
  // both listed and registered.
  auto twin = CreateTransitTunnel(0x7101, HashOf(0x12), 9, k.layer.data(), k.iv.data(), false, false);
  EXPECT_FALSE(table.AddTransitTunnel(twin));
  EXPECT_EQ(log.Count("TransitTunnel: Tunnel with id 28929 already exists"), 1);
  EXPECT_EQ(table.GetNumTransitTunnels(), 1u);
  EXPECT_EQ(i2p::tunnel::tunnels.GetTunnel(0x7101), fresh);
}

}  // namespace
