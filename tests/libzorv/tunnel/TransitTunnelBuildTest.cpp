// Build requests answered by real router contexts: whole builds made by our own builder
// through three routers and read back, the reply record against the oracle, the acceptance
// limits, the record count and size checks, refused records, endpoint replies, the variable
// form, and the "TBM" thread fed through the tunnels manager.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "i2np/I2NPProtocol.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/TransitTunnelTestUtil.h"
#include "tunnel/TransitTunnels.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelBuildRecords.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelOracle.h"
#include "tunnel/TunnelTestUtil.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Mapping.h"
#include "util/Timestamp.h"

namespace {

using i2p::I2NPMessage;
using i2p::data::IdentHash;
using i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;
using i2p::tunnel::TransitTunnel;
using i2p::tunnel::TransitTunnels;
using i2p::tunnel::TunnelConfig;
using namespace zorv_test;

// Copies the bytes out so that raw buffers and fixed arrays can be compared with EXPECT_EQ and put
// into the record lists that MakeShortBuildMsg takes.
std::vector<uint8_t> V(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// A tunnel of the manager's table that records what it is given.
class RecordingTunnel : public i2p::tunnel::TunnelBase {
 public:
  // Tests put this tunnel into the manager's table to hold a particular id, so the id is the one
  // argument they choose; the next hop is left blank.
  explicit RecordingTunnel(uint32_t id) : TunnelBase(id, 0, IdentHash()) {}
  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&&) override {}
  // Keeps the message as it was handed over, so a test can tell whether a reply came to a local
  // tunnel bare or still wrapped.
  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override { sent.push_back(std::move(msg)); }
  void FlushTunnelDataMsgs() override { flushes++; }
  void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage>, std::shared_ptr<I2NPMessage>) override {}
  std::vector<std::shared_ptr<I2NPMessage>> sent;
  int flushes = 0;
};

// Runs three router contexts in one process, with one TransitTunnels per router. All three
// register their tunnels in the same global table, i2p::tunnel::tunnels, so one call to the
// tunnels manager serves whichever router a tunnel id belongs to. That table outlives a test,
// which is why tunnels and handlers that a test adds itself are taken out again. Whatever the
// routers send ends up in traffic, and TakeSent hands it over for checking or for the next hop.
class TransitBuild : public testing::Test {
 protected:
  // The tests index routers 0 to 2 directly, so any other number has to stop them here. The
  // routers come from a shared object, and a test may leave them changed, as the variable-form
  // test does when it ends with SetAcceptsTunnels(false); hence the reset before each test.
  // Congestion is pinned to 0 so that a request is not declined because of the real state of the
  // process.
  void SetUp() override {
    ASSERT_EQ(routers.size(), 3u);
    routers.Reset();
    for (size_t i = 0; i < routers.size(); i++) {
      transit.push_back(std::make_unique<TransitTunnels>(i2p::tunnel::tunnels, routers[i]));
      transit.back()->SetCongestionSource([] { return 0; });
    }
  }

  // Gives the index of the router with that hash, or -1 for a stranger. The signed result lets
  // RelayUntilOut test for a known router with ">= 0".
  int RouterOf(const IdentHash& h) {
    for (size_t i = 0; i < routers.size(); i++)
      if (routers[i].GetIdentHash() == h) return int(i);
    return -1;
  }

  // Hands the TunnelData messages sent to the routers to the tunnels manager, one batch per
  // round as a transport would, until something is sent elsewhere; returns that.
  std::vector<TunnelTraffic::Sent> RelayUntilOut() {
    // Each round moves the messages one hop. For the outbound tunnel, round 1 hands over what the
    // builder sent to router 0, rounds 2 and 3 what routers 0 and 1 sent on, and round 4 finds the
    // endpoint's output. Six rounds leave some room, and if nothing ever comes out the loop still
    // ends and the caller sees an empty result.
    std::vector<TunnelTraffic::Sent> out;
    for (int round = 0; round < 6 && out.empty(); round++) {
      std::list<std::shared_ptr<I2NPMessage>> batch;
      // Both conditions matter: a message counts as relayed traffic if it goes to one of our
      // routers and is TunnelData. Anything else, even another type sent to a known router, is
      // output. A round that finds both still hands its batch on before the loop ends.
      for (auto& s : traffic.TakeSent()) {
        if (RouterOf(s.to) >= 0 && s.msg->GetTypeID() == i2p::eI2NPTunnelData)
          batch.push_back(s.msg);
        else
          out.push_back(s);
      }
      if (!batch.empty()) i2p::tunnel::tunnels.HandleTunnelMessages(batch, i2p::util::NowMilliseconds());
    }
    return out;
  }

  // Our own builder's message for the config, passed through the routers in order; returns
  // what the last one sent.
  std::vector<TunnelTraffic::Sent> BuildThroughRouters(TunnelConfig& config, uint32_t replyMsgID) {
    // Seeding with the reply id makes whatever WriteBuildRecords draws from this generator repeat
    // from run to run, so a failure can be reproduced.
    std::mt19937 rng(replyMsgID);
    auto msg = i2p::NewI2NPShortMessage();
    // The length has to grow by the written records before FillHeader runs, because an I2NP header
    // describes the payload through its size and checksum.
    msg->len += i2p::tunnel::WriteBuildRecords(config, replyMsgID, rng, msg->GetPayload());
    msg->FillHeader(i2p::eI2NPShortTunnelBuild);
    for (size_t hop = 0; hop < routers.size(); hop++) {
      // The message is moved into the hop and gone afterwards; the next round works on the message
      // this hop sent, picked up at the end of the loop.
      transit[hop]->HandleShortTransitTunnelBuildMsg(std::move(msg));
      auto sent = traffic.TakeSent();
      // The last hop's output goes back unchecked because it differs by direction: an outbound
      // build ends in a TunnelGateway message to the reply gateway, an inbound one in a
      // ShortTunnelBuild to the builder. The callers check it.
      if (hop + 1 == routers.size()) return sent;
      EXPECT_EQ(sent.size(), 1u) << "hop " << hop;
      // EXPECT_EQ does not stop the function, and the ASSERT forms cannot be used in one that
      // returns a value. Leaving with an empty list keeps sent[0] from being read out of range and
      // makes the caller's own size assertion fail.
      if (sent.size() != 1) return {};
      EXPECT_EQ(sent[0].to, routers[hop + 1].GetIdentHash()) << "hop " << hop;
      EXPECT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPShortTunnelBuild);
      msg = sent[0].msg;
    }
    return {};
  }

  // Returns null when the router has no tunnel, so callers assert the pointers before using them.
  // More than one tunnel is reported as a failure, but the first is still returned.
  std::shared_ptr<TransitTunnel> OnlyTunnelOf(size_t router) {
    auto list = transit[router]->GetTransitTunnels();
    EXPECT_EQ(list.size(), 1u) << "router " << router;
    return list.empty() ? nullptr : list.front();
  }

  // One request record for router 0 at that index among random records, handled; returns
  // what was sent.
  std::vector<TunnelTraffic::Sent> HandleOne(const ShortRequest& req, size_t index = 0, size_t numRecords = 1) {
    // Our record sits at the index and random ones fill the rest, so the router has to find its
    // own. The reply is bound to that position: a test that passes index 1 must read the answer
    // one record further on and give OpenReply the same index.
    std::vector<std::vector<uint8_t>> records;
    for (size_t i = 0; i < numRecords; i++)
      records.push_back(i == index ? V(req.record.data(), req.record.size()) : RandomRecord());
    transit[0]->HandleShortTransitTunnelBuildMsg(MakeShortBuildMsg(records));
    return traffic.TakeSent();
  }

  // Members are destroyed in reverse order, so the TransitTunnels go first, while traffic, which
  // collects what they send, still exists.
  TestRouters& routers = TestRouters::Get();
  TunnelTraffic traffic;
  std::vector<std::unique_ptr<TransitTunnels>> transit;
};

// Covers the outbound direction from end to end: the build passes all three routers, the
// endpoint's sealed reply is opened with the builder's keys, the builder's tunnel accepts it, and
// then data travels the same path. The config made with a reply tunnel and gateway is what makes
// this build outbound; the inbound test leaves both out.
TEST_F(TransitBuild, OutboundTunnelThroughThreeRoutersIsAcceptedAndCarriesData) {
  const TunnelConfig::Peers peers = {routers[0].GetIdentity(), routers[1].GetIdentity(), routers[2].GetIdentity()};
  const IdentHash replyGateway = RandomHash();
  const uint32_t replyTunnelID = 0x51505150, replyMsgID = 0x0BADCAFE;
  auto config = std::make_shared<TunnelConfig>(peers, replyTunnelID, replyGateway);
  auto sent = BuildThroughRouters(*config, replyMsgID);
  // the key and tag the builder keeps for the endpoint's reply (written with the records)
  const auto garlic = config->GetLastHop()->GetReplyGarlicKey();
  const std::vector<uint8_t> garlicKey = V(garlic.first, 32);
  // the endpoint sends the reply to the builder's inbound gateway, sealed for the builder
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, replyGateway);
  ASSERT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPTunnelGateway);
  // A TunnelGateway payload starts with the 4-byte big-endian tunnel id, here the builder's
  // inbound tunnel that is to carry the reply home.
  EXPECT_EQ(i2p::util::BufBE32(sent[0].msg->GetPayload()), replyTunnelID);
  auto inner = UnwrapTunnelGateway(*sent[0].msg);
  ASSERT_TRUE(inner);
  auto clove = OpenOneTimeGarlic(*inner, garlicKey.data(), garlic.second);
  ASSERT_TRUE(clove.ok);
  EXPECT_EQ(clove.type, i2p::eI2NPShortTunnelBuildReply);
  EXPECT_EQ(clove.msgID, replyMsgID);
  // Three hops are sent as four records, so the reply is 1 count byte plus 4 records of 218 bytes,
  // 873 in all.
  ASSERT_EQ(clove.body.size(), i2p::tunnel::BuildPayloadSize(4));

  // The tunnel must be made from the same config object that went through WriteBuildRecords, since
  // that holds the keys the reply records are opened with.
  auto tunnel = std::make_shared<i2p::tunnel::OutboundTunnel>(config);
  ASSERT_TRUE(tunnel->HandleTunnelBuildResponse(clove.body.data(), clove.body.size()));
  auto first = OnlyTunnelOf(0), middle = OnlyTunnelOf(1), last = OnlyTunnelOf(2);
  ASSERT_TRUE(first && middle && last);
  // The casts check the role each router took from its request. The builder itself is the gateway
  // of an outbound tunnel, so the first router is a plain participant and the last one the
  // endpoint.
  EXPECT_TRUE(dynamic_cast<i2p::tunnel::TransitTunnelParticipant*>(first.get()));
  EXPECT_TRUE(dynamic_cast<i2p::tunnel::TransitTunnelParticipant*>(middle.get()));
  EXPECT_TRUE(dynamic_cast<i2p::tunnel::TransitTunnelEndpoint*>(last.get()));
  EXPECT_EQ(first->GetNextIdentHash(), routers[1].GetIdentHash());
  // The id that one hop sends to must be the id under which the next hop registered its tunnel, or
  // data would stop between them.
  EXPECT_EQ(first->GetNextTunnelID(), middle->GetTunnelID());
  EXPECT_EQ(last->GetNextIdentHash(), replyGateway);

  // a 2000-byte message for another router: three tunnel data messages through every hop
  const IdentHash target = RandomHash();
  auto data = MakeGarlicTypedMessage(2000, 41);
  // The bytes are copied before sending because the message is handed over to the tunnel and may
  // be changed on the way.
  const auto expected = Bytes(*data);
  tunnel->SendTunnelDataMsgTo(target.data(), 0, data);
  auto out = RelayUntilOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, target);
  EXPECT_EQ(Bytes(*out[0].msg), expected);
  // The three data messages count 16 + 1028 bytes apiece at the two participants, 3132 in all, but
  // 1028 apiece at the endpoint, 3084 in all.
  EXPECT_EQ(first->GetNumTransmittedBytes(), 3u * (16 + 1028));
  EXPECT_EQ(middle->GetNumTransmittedBytes(), 3u * (16 + 1028));
  EXPECT_EQ(last->GetNumTransmittedBytes(), 3u * 1028);
}

// Covers the inbound direction: router 0 becomes the gateway, routers 1 and 2 participants, and
// the builder is its own endpoint. The answer needs no garlic layer here, because the build
// message itself comes back with its records filled in, and its payload goes straight into
// HandleTunnelBuildResponse.
TEST_F(TransitBuild, InboundTunnelThroughThreeRoutersIsAcceptedAndCarriesData) {
  const TunnelConfig::Peers peers = {routers[0].GetIdentity(), routers[1].GetIdentity(), routers[2].GetIdentity()};
  const uint32_t replyMsgID = 0x600DF00D;
  auto config = std::make_shared<TunnelConfig>(peers);
  auto sent = BuildThroughRouters(*config, replyMsgID);
  // the last hop hands the build message back to the builder under the reply id
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, i2p::context.GetIdentHash());
  ASSERT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPShortTunnelBuild);
  EXPECT_EQ(sent[0].msg->GetMsgID(), replyMsgID);

  auto tunnel = std::make_shared<i2p::tunnel::InboundTunnel>(config);
  ASSERT_TRUE(tunnel->HandleTunnelBuildResponse(sent[0].msg->GetPayload(), sent[0].msg->GetPayloadLength()));
  auto gateway = OnlyTunnelOf(0), middle = OnlyTunnelOf(1), last = OnlyTunnelOf(2);
  ASSERT_TRUE(gateway && middle && last);
  EXPECT_TRUE(dynamic_cast<i2p::tunnel::TransitTunnelGateway*>(gateway.get()));
  EXPECT_TRUE(dynamic_cast<i2p::tunnel::TransitTunnelParticipant*>(middle.get()));
  EXPECT_TRUE(dynamic_cast<i2p::tunnel::TransitTunnelParticipant*>(last.get()));
  EXPECT_EQ(last->GetNextTunnelID(), tunnel->GetTunnelID());

  // a message given to the gateway reaches the builder's endpoint and its local delivery
  ASSERT_TRUE(i2p::tunnel::tunnels.AddTunnel(tunnel));
  auto data = MakeGarlicTypedMessage(1500, 42);
  const auto expected = Bytes(*data);
  // The wrapping names the gateway's own receive id, by which the tunnels manager finds router 0's
  // tunnel in the shared table.
  std::list<std::shared_ptr<I2NPMessage>> batch{i2p::CreateTunnelGatewayMsg(gateway->GetTunnelID(), data)};
  i2p::tunnel::tunnels.HandleTunnelMessages(batch, i2p::util::NowMilliseconds());
  auto out = RelayUntilOut();
  ASSERT_FALSE(out.empty());
  std::list<std::shared_ptr<I2NPMessage>> arrived;
  for (auto& s : out) {
    EXPECT_EQ(s.to, i2p::context.GetIdentHash());
    arrived.push_back(s.msg);
  }
  // 1500 bytes do not fit into one tunnel data message, so the fragments that reached the builder
  // are handed over together and its endpoint has to put them back into one message.
  i2p::tunnel::tunnels.HandleTunnelMessages(arrived, i2p::util::NowMilliseconds());
  // The table is global, so the builder's tunnel is taken out before the delivered message is
  // checked; a failed assertion there cannot leave it behind for later tests.
  i2p::tunnel::tunnels.RemoveTunnel(tunnel->GetTunnelID());
  auto local = traffic.TakeLocal();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(Bytes(*local[0]), expected);
  EXPECT_EQ(gateway->GetNumTransmittedBytes(), out.size() * 1028);
}

// Checks the answer byte for byte against an independent calculation. The oracle makes the request
// from fixed inputs, the router answers it, and the oracle then works out both the reply record
// and the masked form of the other records from the same reply key and hash.
TEST_F(TransitBuild, ShortReplyRecordAndMasksMatchTheOracle) {
  auto& router = routers[0];
  uint8_t eph[32], next[32];
  // The ephemeral key and next hash are fixed byte runs, 0x21 to 0x40 and 0xA0 to 0xBF, so the
  // oracle can rebuild the same record, and no byte repeats within a run, so a shifted copy would
  // show.
  for (int i = 0; i < 32; i++) {
    eph[i] = uint8_t(0x21 + i);
    next[i] = uint8_t(0xA0 ^ i);
  }
  // The two tunnel ids and the message id are 0x01020304, 0x0A0B0C0D and 0x11223344 in hex. Their
  // four bytes all differ, so a field read in the wrong byte order cannot pass.
  std::ostringstream in;
  in << "{\"hop_static_public\":\"" << Hex(router.GetIdentity()->GetEncryptionPublicKey(), 32) << "\","
     << "\"hop_ident_hash\":\"" << Hex(router.GetIdentHash().data(), 32) << "\","
     << "\"ephemeral_private\":\"" << Hex(eph, 32) << "\","
     << "\"receive_tunnel_id\":16909060,\"next_tunnel_id\":168496141,"
     << "\"next_ident_hash\":\"" << Hex(next, 32) << "\",\"flags\":0,\"request_time\":29000000,"
     << "\"request_expiration\":600,\"next_message_id\":287454020,\"options\":{\"r\":\"200\"}}";
  auto request = RunTunnelOracle("short-request", in.str());
  ASSERT_TRUE(request.ok);
  const auto record = request.Bytes("record_hex");
  ASSERT_EQ(record.size(), SHORT_TUNNEL_BUILD_RECORD_SIZE);

  // our record at index 2 of 4; 900 KB/s of transit traffic against 1000 KB/s leave 100
  std::mt19937 gen(3);
  // Copying our record first gives all four the right length; the other three are then overwritten
  // with bytes from a fixed seed. They are kept here unmasked, since the oracle needs them again
  // below to work out the expected masks.
  std::vector<std::vector<uint8_t>> records(4);
  for (size_t k = 0; k < 4; k++) {
    records[k] = record;
    if (k != 2)
      for (auto& b : records[k]) b = uint8_t(gen());
  }
  transit[0]->SetTransitBandwidthSource([] { return 900u * 1024; });
  transit[0]->HandleShortTransitTunnelBuildMsg(MakeShortBuildMsg(records));
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, IdentHash(next));
  EXPECT_EQ(sent[0].msg->GetMsgID(), 287454020u);
  ASSERT_EQ(sent[0].msg->GetPayloadLength(), i2p::tunnel::BuildPayloadSize(4));
  const uint8_t* got = sent[0].msg->GetPayload() + 1;

  std::ostringstream rin;
  rin << "{\"reply_key\":\"" << request.Get("reply_key") << "\",\"h\":\"" << request.Get("h")
      << "\",\"record_index\":2,\"reply_code\":0,\"granted\":100}";
  auto reply = RunTunnelOracle("reply-record", rin.str());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(Hex(got + 2 * SHORT_TUNNEL_BUILD_RECORD_SIZE, SHORT_TUNNEL_BUILD_RECORD_SIZE), reply.Get("record_hex"));
  // The records that are not ours come back masked under our reply key, with the record's index as
  // a further input, so each is checked with its own index. The record at 2 was sealed instead and
  // has been compared above.
  for (int k : {0, 1, 3}) {
    std::ostringstream min;
    min << "{\"reply_key\":\"" << request.Get("reply_key") << "\",\"index\":" << k << ",\"record_hex\":\""
        << Hex(records[k].data(), records[k].size()) << "\"}";
    auto mask = RunTunnelOracle("mask-record", min.str());
    ASSERT_TRUE(mask.ok);
    EXPECT_EQ(Hex(got + k * SHORT_TUNNEL_BUILD_RECORD_SIZE, SHORT_TUNNEL_BUILD_RECORD_SIZE), mask.Get("record_hex"))
        << "record " << k;
  }
}

// Sends one request per case to router 0 and reads the code and grant back from the reply. Code 0
// means accepted, with the tunnel in both tables; code 30 means declined, with no tunnel, though
// the message still travels on to the next hop so that the builder learns of it.
TEST_F(TransitBuild, AcceptanceFollowsTheRouterStateAndLimits) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    int congestion;
    // The cases fit one rule: above 70 a request is declined when x mod 30 is less than congestion
    // minus 70. At 85 the bound is 15, so 14 is declined, 15 accepted, and 44 declined because it
    // falls back to 14. At 99 the bound is 29 and x = 29 still passes; at 100 no remainder passes.
    uint32_t draw;
    // Measured against a limit of 1000 KB/s. "m" is a minimum that must fit whole: 950 + 100 is
    // declined, 900 + 100 is just accepted. "r" is a wish that is cut to what is left: 200 at 900
    // gets 100, and at 1000 nothing is left, so it is declined.
    uint32_t currentKBps;
    // Values are strings, as in a received mapping, so "lots" can stand for a number that does not
    // parse; it is ignored. For the values around 2^22 the case names tell what a 32-bit product
    // with 1024 would give. The expected answers are those of the full value: 4194305 does not fit
    // under 1000 and is declined, and a wish of 4194404 gets the whole 1000.
    Options options;
    uint8_t code;
    uint32_t granted;  // "b" in the reply; 0: absent
    bool accepts = true;
    i2p::RouterStatus status = i2p::eRouterStatusOK;
    bool duplicatedNext = false;
    uint8_t flags = 0;
  } cases[] = {
      {"congestion 69", 69, 0, 0, {}, 0, 0},
      {"congestion 70, x = 0", 70, 0, 0, {}, 0, 0},
      {"congestion 85, x = 14", 85, 14, 0, {}, 30, 0},
      {"congestion 85, x = 15", 85, 15, 0, {}, 0, 0},
      {"congestion 85, x = 44 (14 mod 30)", 85, 44, 0, {}, 30, 0},
      {"congestion 99, x = 29", 99, 29, 0, {}, 0, 0},
      {"congestion 100", 100, 29, 0, {}, 30, 0},
      {"m 100 at 950 KB/s", 0, 0, 950, {{"m", "100"}}, 30, 0},
      {"m 100 at 900 KB/s", 0, 0, 900, {{"m", "100"}}, 0, 0},
      {"r 100 at 900 KB/s", 0, 0, 900, {{"r", "100"}}, 0, 100},
      {"r 200 at 900 KB/s", 0, 0, 900, {{"r", "200"}}, 0, 100},
      {"r 100 at 1000 KB/s", 0, 0, 1000, {{"r", "100"}}, 30, 0},
      {"r 100 at 1100 KB/s", 0, 0, 1100, {{"r", "100"}}, 30, 0},
      {"m 2^22 (wraps 32 bits to 0)", 0, 0, 0, {{"m", "4194304"}}, 30, 0},
      {"m 2^22 + 1 (wraps to 1 KB/s)", 0, 0, 0, {{"m", "4194305"}}, 30, 0},
      {"r 2^22 + 100 (wraps to 100 KB/s)", 0, 0, 0, {{"r", "4194404"}}, 0, 1000},
      {"m and r", 0, 0, 500, {{"m", "100"}, {"r", "800"}}, 0, 500},
      {"m not a number", 0, 0, 990, {{"m", "lots"}}, 0, 0},
      {"no transit", 0, 0, 0, {}, 30, 0, false},
      {"status proxy", 0, 0, 0, {}, 30, 0, true, i2p::eRouterStatusProxy},
      {"status stan", 0, 0, 0, {}, 30, 0, true, i2p::eRouterStatusStan},
      {"status firewalled", 0, 0, 0, {}, 0, 0, true, i2p::eRouterStatusFirewalled},
      {"duplicated next hop", 0, 0, 0, {}, 30, 0, true, i2p::eRouterStatusOK, true},
      {"duplicated next hop of a gateway", 0, 0, 0, {}, 30, 0, true, i2p::eRouterStatusOK, true, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's accept flag and status before this case sets its own.
    routers.Reset();
    routers[0].SetAcceptsTunnels(c.accepts);
    routers[0].ChangeNetworkStatusV4(c.status);
    transit[0]->SetCongestionSource([&c] { return c.congestion; });
    transit[0]->SetCongestionDraw([&c] { return c.draw; });
    transit[0]->SetTransitBandwidthSource([&c] { return c.currentKBps * 1024; });
    // A fresh hash per case keeps a profile marked as duplicated from affecting the cases after
    // it.
    const IdentHash next = RandomHash();
    if (c.duplicatedNext) i2p::data::FindOrCreateRouterProfile(next)->Duplicated();
    i2p::util::Mapping options;
    for (const auto& [k, v] : c.options) options.Insert(k, v);
    const auto req = MakeShortRequest(*routers[0].GetIdentity(), c.flags, next, options);
    // Accepted tunnels pile up over the cases, as nothing clears transit[0] in between, so the
    // count is compared with its value before the request.
    const size_t before = transit[0]->GetNumTransitTunnels();

    auto sent = HandleOne(req, 1, 3);
    // answered either way, and passed on
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, next);
    EXPECT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPShortTunnelBuild);
    // Starts at a value that no case expects, so a code that OpenReply left unset could not pass
    // for 0 or 30.
    uint8_t code = 0xFF;
    i2p::util::Mapping reply;
    ASSERT_TRUE(req.OpenReply(sent[0].msg->GetPayload() + 1 + SHORT_TUNNEL_BUILD_RECORD_SIZE, 1, code, reply));
    EXPECT_EQ(int(code), int(c.code));
    uint32_t b = 0;
    if (c.granted) {
      EXPECT_TRUE(reply.Get("b", b));
      EXPECT_EQ(b, c.granted);
      EXPECT_EQ(reply.GetSize(), 1u);
    } else
      EXPECT_TRUE(reply.IsEmpty()) << "a reply without a grant carries no options";
    EXPECT_EQ(transit[0]->GetNumTransitTunnels(), before + (c.code == 0 ? 1 : 0));
    auto registered = i2p::tunnel::tunnels.GetTunnel(req.receiveTunnelID);
    EXPECT_EQ(registered != nullptr, c.code == 0);
  }
  // The sources refer to the cases array, which dies with the test body, while transit[0] lives
  // until the fixture is destroyed. They are replaced here so that no later call reads the dead
  // array.
  transit[0]->SetCongestionSource([] { return 0; });
  transit[0]->SetCongestionDraw(nullptr);
  transit[0]->SetTransitBandwidthSource(nullptr);
}

TEST_F(TransitBuild, DuplicatedNextHopDoesNotMatterToAnEndpointAndTakenIdsAreDeclined) {
  const IdentHash next = RandomHash();
  i2p::data::FindOrCreateRouterProfile(next)->Duplicated();
  // Flag 0x40 asks for an endpoint. Its next hash names the reply gateway rather than a hop of
  // this tunnel, so the duplicated mark that declines a participant or a gateway has no effect.
  const auto endpointReq = MakeShortRequest(*routers[0].GetIdentity(), 0x40, next);
  auto sent = HandleOne(endpointReq);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, next);
  auto inner = UnwrapTunnelGateway(*sent[0].msg);
  ASSERT_TRUE(inner);
  auto clove = OpenOneTimeGarlic(*inner, endpointReq.garlicKey.data(), endpointReq.garlicTag);
  ASSERT_TRUE(clove.ok);
  EXPECT_EQ(clove.type, i2p::eI2NPShortTunnelBuildReply);
  EXPECT_EQ(clove.msgID, endpointReq.nextMsgID);
  uint8_t code = 0xFF;
  i2p::util::Mapping reply;
  ASSERT_TRUE(endpointReq.OpenReply(clove.body.data() + 1, 0, code, reply));
  EXPECT_EQ(code, 0);

  // a second request for a receive id that is taken
  auto taken = MakeShortRequest(*routers[0].GetIdentity(), 0, RandomHash());
  // The holder sits in the shared table but not in transit[0]'s own list, so the clash shows up
  // when the new tunnel is to be registered. The request is then answered with code 30 instead of
  // being dropped.
  auto holder = std::make_shared<RecordingTunnel>(taken.receiveTunnelID);
  ASSERT_TRUE(i2p::tunnel::tunnels.AddTunnel(holder));
  LogCapture log;
  sent = HandleOne(taken);
  i2p::tunnel::tunnels.RemoveTunnel(holder->GetTunnelID());
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(taken.OpenReply(sent[0].msg->GetPayload() + 1, 0, code, reply));
  EXPECT_EQ(code, 30);
  EXPECT_EQ(log.Count("TransitTunnel: Tunnel with id " + std::to_string(taken.receiveTunnelID) + " already exists"), 1);
  EXPECT_EQ(transit[0]->GetNumTransitTunnels(), 1u);  // the endpoint's
}

// A payload needs 1 count byte plus the records: 8 short ones take 1 + 8 * 218 = 1745 bytes, 8
// variable ones 1 + 8 * 528 = 4225, and one byte less is refused. More than 8 records are refused
// even when all bytes are there. The expected texts must match the logged lines letter for letter,
// spelling included.
TEST_F(TransitBuild, RecordCountAndPayloadSizeAreChecked) {
  struct Case {
    const char* name;
    bool variable;
    size_t numRecords;
    int countByte;    // -1: the number of records
    int lengthDelta;  // bytes added to (or cut from) the payload
    const char* log;  // nullptr: handled and passed on
  } cases[] = {
      {"8 short records in 1745 bytes", false, 8, -1, 0, nullptr},
      {"8 short records in 1744 bytes", false, 8, -1, -1,
       "TransitTunnel: ShortTunnelBuild message of 8 records is too short 1744"},
      {"count byte 9", false, 9, -1, 0, "TransitTunnel: Too many records in ShortTunnelBuild message 9"},
      {"count byte 2 with one record", false, 1, 2, 0,
       "TransitTunnel: ShortTunnelBuild message of 2 records is too short 219"},
      {"empty payload", false, 0, -1, -1, "TransitTunnel: ShortTunnelBuild message of 0 records is too short 0"},
      {"8 variable records in 4225 bytes", true, 8, -1, 0, nullptr},
      {"8 variable records in 4224 bytes", true, 8, -1, -1,
       "TransitTunnel: VaribleTunnelBuild message of 8 records is too short 4224"},
      {"9 variable records", true, 9, -1, 0, "TransitTunnle: Too many records in VaribleTunnelBuild message 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentHash next = RandomHash();
    const size_t recordSize = c.variable ? i2p::tunnel::TUNNEL_BUILD_RECORD_SIZE : SHORT_TUNNEL_BUILD_RECORD_SIZE;
    // The count byte comes first and can disagree with what follows: with 2 announced and one
    // record present there are 219 bytes where 437 are needed. For the empty payload this byte is
    // the one that gets cut off.
    std::vector<uint8_t> payload{uint8_t(c.countByte < 0 ? int(c.numRecords) : c.countByte)};
    for (size_t i = 0; i < c.numRecords; i++) {
      // ours last, so that the whole payload is read
      std::vector<uint8_t> r = RandomRecord(recordSize);
      if (i + 1 == c.numRecords) {
        if (c.variable)
          r = MakeVariableRequest(*routers[0].GetIdentity(), 0, next).record;
        else {
          auto req = MakeShortRequest(*routers[0].GetIdentity(), 0, next);
          r.assign(req.record.begin(), req.record.end());
        }
      }
      payload.insert(payload.end(), r.begin(), r.end());
    }
    if (c.lengthDelta < 0) payload.resize(payload.size() - size_t(-c.lengthDelta));
    auto msg = i2p::CreateI2NPMessage(c.variable ? i2p::eI2NPVariableTunnelBuild : i2p::eI2NPShortTunnelBuild,
                                      payload.data(), payload.size());
    LogCapture log;
    if (c.variable)
      transit[0]->HandleVariableTransitTunnelBuildMsg(std::move(msg));
    else
      transit[0]->HandleShortTransitTunnelBuildMsg(std::move(msg));
    auto sent = traffic.TakeSent();
    if (c.log) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(log.Count(c.log), 1);
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].to, next);
      EXPECT_EQ(sent[0].msg->GetPayloadLength(), payload.size());
    }
  }
}

// Unlike a declined request, these get no answer at all: nothing is sent on and no tunnel is made.
TEST_F(TransitBuild, RecordsThatCannotBeUsedAreDropped) {
  const auto& own = routers[0].GetIdentHash();
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> record;
    const char* log;  // nullptr: dropped without a word
  } cases[] = {
      {"no record for us", [] { return RandomRecord(); }, nullptr},
      {"ciphertext changed",
       [&] {
         auto req = MakeShortRequest(*routers[0].GetIdentity(), 0, RandomHash());
         // Byte 100 lies in the encrypted part, so the router still recognises the record as its
         // own and the failure comes from decryption. The random record above is not recognised in
         // the first place and is passed over silently.
         req.record[100] ^= 1;
         return V(req.record.data(), req.record.size());
       },
       "TransitTunnel: Can't decrypt short request record 0"},
      {"layer encryption type 1",
       [&] {
         auto req = MakeShortRequest(*routers[0].GetIdentity(), 0, RandomHash(), {}, 1);
         return V(req.record.data(), req.record.size());
       },
       "TransitTunnel: Unknown layer encryption type 1 in short request record"},
      {"next ident is ours",
       [&] {
         auto req = MakeShortRequest(*routers[0].GetIdentity(), 0, own);
         return V(req.record.data(), req.record.size());
       },
       "TransitTunnel: Next ident is ours in short request record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    transit[0]->HandleShortTransitTunnelBuildMsg(MakeShortBuildMsg({c.record()}));
    EXPECT_TRUE(traffic.TakeSent().empty());
    EXPECT_EQ(transit[0]->GetNumTransitTunnels(), 0u);
    const auto text = log.Text();
    if (c.log)
      EXPECT_NE(text.find(c.log), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("TransitTunnel: Short request record"), std::string::npos) << text;
  }
}

// A next ident equal to our own is refused for a participant, but for an endpoint it means that
// the reply gateway is this same router. The reply then skips the network: it goes to the local
// tunnel with the requested id, without the garlic and TunnelGateway layers, and is flushed once.
TEST_F(TransitBuild, EndpointReplyToThisRouterGoesToTheLocalTunnel) {
  const auto req = MakeShortRequest(*routers[0].GetIdentity(), 0x40, routers[0].GetIdentHash());
  auto local = std::make_shared<RecordingTunnel>(req.nextTunnelID);
  ASSERT_TRUE(i2p::tunnel::tunnels.AddTunnel(local));
  auto sent = HandleOne(req, 0, 2);
  i2p::tunnel::tunnels.RemoveTunnel(local->GetTunnelID());
  EXPECT_TRUE(sent.empty());
  ASSERT_EQ(local->sent.size(), 1u);
  EXPECT_EQ(local->flushes, 1);
  const auto& reply = local->sent[0];
  EXPECT_EQ(reply->GetTypeID(), i2p::eI2NPShortTunnelBuildReply);
  EXPECT_EQ(reply->GetMsgID(), req.nextMsgID);
  ASSERT_EQ(reply->GetPayloadLength(), i2p::tunnel::BuildPayloadSize(2));
  uint8_t code = 0xFF;
  i2p::util::Mapping options;
  ASSERT_TRUE(req.OpenReply(reply->GetPayload() + 1, 0, code, options));
  EXPECT_EQ(code, 0);

  // no such tunnel: the reply is dropped with a word
  const auto lost = MakeShortRequest(*routers[0].GetIdentity(), 0x40, routers[0].GetIdentHash());
  LogCapture log;
  EXPECT_TRUE(HandleOne(lost).empty());
  EXPECT_EQ(log.Count("I2NP: Tunnel " + std::to_string(lost.nextTunnelID) + " not found for short tunnel build reply"),
            1);
}

// Runs for a participant and for an endpoint. If the answer cannot be delivered, the builder will
// not use the tunnel, so dropping the message has to expire it early.
TEST_F(TransitBuild, UndeliveredAnswerExpiresItsTunnel) {
  for (uint8_t flags : {uint8_t(0), uint8_t(0x40)}) {
    SCOPED_TRACE(int(flags));
    const auto req = MakeShortRequest(*routers[0].GetIdentity(), flags, RandomHash());
    auto sent = HandleOne(req);
    ASSERT_EQ(sent.size(), 1u);
    auto tunnel = i2p::tunnel::tunnels.GetTunnel(req.receiveTunnelID);
    ASSERT_TRUE(tunnel);
    const uint64_t now = i2p::util::NowSeconds();
    EXPECT_GE(transit[0]->GetTransitTunnelsExpirationTimeout(), 659);
    // The first call shows that a fresh tunnel survives management at this time. After the drop
    // the same value of now is used, so the removal comes from the lost reply and not from the
    // clock.
    transit[0]->ManageTransitTunnels(now);
    ASSERT_EQ(transit[0]->GetNumTransitTunnels(), 1u);
    // the transports give the message up (through every wrapping of an endpoint's reply)
    LogCapture log;
    sent[0].msg->Drop();
    EXPECT_EQ(log.Count("TransitTunnel: Failed to send reply for transit tunnel " + std::to_string(req.receiveTunnelID)),
              1);
    // Dropping does not remove the tunnel; it brings the timeout to 0, and the next
    // ManageTransitTunnels takes it out of both tables.
    EXPECT_EQ(transit[0]->GetTransitTunnelsExpirationTimeout(), 0);
    transit[0]->ManageTransitTunnels(now);
    EXPECT_EQ(transit[0]->GetNumTransitTunnels(), 0u);
    EXPECT_FALSE(i2p::tunnel::tunnels.GetTunnel(req.receiveTunnelID));
  }
}

TEST_F(TransitBuild, VariableRequestsAreAnsweredAndPassedOn) {
  for (uint8_t flags : {uint8_t(0), uint8_t(0x40)}) {
    SCOPED_TRACE(int(flags));
    const IdentHash next = RandomHash();
    const auto req = MakeVariableRequest(*routers[0].GetIdentity(), flags, next);
    const std::vector<std::vector<uint8_t>> others = {RandomRecord(528), RandomRecord(528)};
    // Three records with ours in the middle, so it starts 528 bytes after the count byte, and
    // there is a foreign record on either side to check.
    std::vector<uint8_t> payload{3};
    payload.insert(payload.end(), others[0].begin(), others[0].end());
    payload.insert(payload.end(), req.record.begin(), req.record.end());
    payload.insert(payload.end(), others[1].begin(), others[1].end());
    transit[0]->HandleVariableTransitTunnelBuildMsg(
        i2p::CreateI2NPMessage(i2p::eI2NPVariableTunnelBuild, payload.data(), payload.size()));
    auto sent = traffic.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, next);
    std::shared_ptr<I2NPMessage> msg = sent[0].msg;
    // An endpoint wraps its answer in a TunnelGateway message for the requested tunnel. In the
    // variable form there is no garlic layer inside, so the reply can be read right after
    // unwrapping.
    if (flags & 0x40) {
      ASSERT_EQ(msg->GetTypeID(), i2p::eI2NPTunnelGateway);
      EXPECT_EQ(i2p::util::BufBE32(msg->GetPayload()), req.nextTunnelID);
      msg = UnwrapTunnelGateway(*msg);
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->GetTypeID(), i2p::eI2NPVariableTunnelBuildReply);
    } else
      EXPECT_EQ(msg->GetTypeID(), i2p::eI2NPVariableTunnelBuild);
    EXPECT_EQ(msg->GetMsgID(), req.nextMsgID);
    ASSERT_EQ(msg->GetPayloadLength(), payload.size());
    const uint8_t* records = msg->GetPayload() + 1;

    // ours: sealed under the chaining key, code at 511, the record's own bytes kept between
    uint8_t clear[512];
    const uint8_t zero[12] = {};
    // The 528 bytes are 512 of text and a 16-byte tag, opened with the chaining key, the handshake
    // hash as associated data and an all-zero nonce.
    ASSERT_TRUE(i2p::crypto::AEADChaCha20Poly1305(records + 528, 512, req.h.data(), 32, req.ck.data(), zero, clear,
                                                  512, false));
    EXPECT_EQ(clear[0], 0);
    EXPECT_EQ(clear[1], 0);
    EXPECT_EQ(clear[511], 0);
    // 509 bytes from offset 2 end at byte 510, just before the code.
    EXPECT_EQ(V(clear + 2, 509), V(req.record.data() + 2, 509));
    // the others: AES-CBC under the reply key and IV, each from the same IV
    i2p::crypto::CBCDecryption d;
    d.SetKey(req.replyKey.data());
    // Records 0 and 2 map to others[0] and others[1] through k / 2. The IV is passed anew for each
    // one; chaining from one record to the next would spoil the start of the second.
    for (int k : {0, 2}) {
      std::vector<uint8_t> back(528);
      d.Decrypt(records + k * 528, 528, req.replyIV.data(), back.data());
      EXPECT_EQ(back, others[k / 2]) << "record " << k;
    }
    EXPECT_TRUE(i2p::tunnel::tunnels.GetTunnel(req.receiveTunnelID));
  }
  // declined: code 30 at byte 511
  routers[0].SetAcceptsTunnels(false);
  const auto req = MakeVariableRequest(*routers[0].GetIdentity(), 0, RandomHash());
  std::vector<uint8_t> payload{1};
  payload.insert(payload.end(), req.record.begin(), req.record.end());
  transit[0]->HandleVariableTransitTunnelBuildMsg(
      i2p::CreateI2NPMessage(i2p::eI2NPVariableTunnelBuild, payload.data(), payload.size()));
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  uint8_t clear[512];
  const uint8_t zero[12] = {};
  ASSERT_TRUE(i2p::crypto::AEADChaCha20Poly1305(sent[0].msg->GetPayload() + 1, 512, req.h.data(), 32, req.ck.data(),
                                                zero, clear, 512, false));
  EXPECT_EQ(clear[511], 30);
  // Both tunnels come from the two accepted requests in the loop; the declined one adds none.
  EXPECT_EQ(transit[0]->GetNumTransitTunnels(), 2u);
}

// Follows the asynchronous path: the manager sorts the build messages of a batch to the handler,
// the handler queues them, and the thread begun by Start answers them.
TEST_F(TransitBuild, RequestsReachTheBuildThreadThroughTheTunnelsManager) {
  const IdentHash next = RandomHash();
  const auto req = MakeShortRequest(*routers[0].GetIdentity(), 0, next);
  i2p::tunnel::tunnels.SetBuildMessageHandlers(transit[0]->GetBuildRequestHandler(), nullptr);
  transit[0]->Start();
  LogCapture log;
  const uint8_t one[1] = {1};
  // The second message announces one variable record but holds just the count byte. Its log line
  // marks the point where the thread has worked through the batch.
  std::list<std::shared_ptr<I2NPMessage>> batch{MakeShortBuildMsg({V(req.record.data(), req.record.size())}),
                                                i2p::CreateI2NPMessage(i2p::eI2NPVariableTunnelBuild, one, 1)};
  // a message of another type that reached the queue is refused there
  transit[0]->PostTransitTunnelBuildMsg(i2p::CreateI2NPMessage(i2p::eI2NPData, one, 1));
  i2p::tunnel::tunnels.HandleTunnelMessages(batch, i2p::util::NowMilliseconds());
  std::vector<TunnelTraffic::Sent> sent;
  // The answer comes from another thread, so it is polled for and the wait ends with the first
  // message sent; ten seconds is the limit if none comes.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       sent.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sent = traffic.TakeSent();
  }
  // The poll above ends with the short request's answer, while the variable message behind it may
  // still be queued. Stopping before this line appears could lose it.
  EXPECT_TRUE(log.WaitFor("TransitTunnel: VaribleTunnelBuild message of 1 records is too short 1"));
  transit[0]->Stop();
  // The handler was given out by transit[0], which goes away with the fixture, while the manager
  // is global; left in place, it would be called after its owner is gone.
  i2p::tunnel::tunnels.SetBuildMessageHandlers(nullptr, nullptr);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, next);
  EXPECT_EQ(log.Count("TransitTunnel: Unexpected message type 20"), 1);
  // stopping empties the table and the manager's table
  EXPECT_EQ(transit[0]->GetNumTransitTunnels(), 0u);
  EXPECT_FALSE(i2p::tunnel::tunnels.GetTunnel(req.receiveTunnelID));
}

TEST_F(TransitBuild, QueueHoldsAtMostOneHundredRequests) {
  // The thread is not started here, so nothing empties the queue: the first 100 messages stay and
  // the 101st is turned away. The null message posted afterwards leaves the size as it is.
  for (int i = 0; i < 101; i++) transit[0]->PostTransitTunnelBuildMsg(MakeShortBuildMsg({RandomRecord()}));
  transit[0]->PostTransitTunnelBuildMsg(nullptr);
  EXPECT_EQ(transit[0]->GetTBMQueueSize(), 100u);
}

}  // namespace
