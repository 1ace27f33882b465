// Own tunnels (build, reply, receive, zero-hop delivery) and the tunnels manager's dispatch
// of a batch of tunnel messages.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelBuildRecords.h"
#include "tunnel/TunnelHopSimulator.h"
#include "tunnel/TunnelTestUtil.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace {

using i2p::I2NPMessage;
using i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;
using i2p::tunnel::TunnelConfig;
using namespace zorv_test;

// A tunnel that records what the manager does with it.
class RecordingTunnel : public i2p::tunnel::TunnelBase {
 public:
  // The tunnel keeps a reference to the test's event list and no copy, so the list has to outlive
  // every tunnel built on it. Several tunnels write to one list, which is what makes the order of
  // calls across tunnels visible.
  RecordingTunnel(uint32_t id, std::vector<std::string>& events)
      : TunnelBase(id, 0, i2p::data::IdentHash()), m_Events(events) {}
  // Handlers append their name and the decimal tunnel id, then keep the message in last, so a test
  // can check both the order of calls and the bytes that arrived.
  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& msg) override {
    m_Events.push_back("data " + std::to_string(GetTunnelID()));
    last = std::move(msg);
  }
  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override {
    m_Events.push_back("gateway " + std::to_string(GetTunnelID()));
    last = std::move(msg);
  }
  void FlushTunnelDataMsgs() override { m_Events.push_back("flush " + std::to_string(GetTunnelID())); }
  void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage>, std::shared_ptr<I2NPMessage>) override {}
  std::shared_ptr<I2NPMessage> last;

 private:
  std::vector<std::string>& m_Events;
};

// Builds a message whose payload is 0x11 throughout, with the id in its first four bytes. The id
// goes in after the fill, which would otherwise overwrite it. A payloadLen of 3 still writes four
// id bytes into the buffer, but the length then covers three of them, so the receiver sees an
// incomplete id.
std::shared_ptr<I2NPMessage> TunnelDataFor(uint32_t id, size_t payloadLen = 1028) {
  auto m = i2p::NewI2NPShortMessage();
  std::memset(m->GetPayload(), 0x11, payloadLen);
  i2p::util::PutBE32(m->GetPayload(), id);
  m->len += payloadLen;
  m->FillHeader(i2p::eI2NPTunnelData);
  return m;
}

class TunnelsDispatch : public testing::Test {
 protected:
  // Registers the two tunnels in a fixed order: added[0] is 0x1001 and added[1] is 0x1002. Tests
  // rely on these positions.
  void SetUp() override {
    for (uint32_t id : {0x1001u, 0x1002u}) {
      auto t = std::make_shared<RecordingTunnel>(id, events);
      ASSERT_TRUE(i2p::tunnel::tunnels.AddTunnel(t));
      added.push_back(t);
    }
  }
  // The manager is one global object shared by all tests. An id left in it would make AddTunnel
  // return false in the next SetUp, because a taken id is refused.
  void TearDown() override {
    for (const auto& t : added) i2p::tunnel::tunnels.RemoveTunnel(t->GetTunnelID());
  }
  // The list is taken by value so that callers can pass a braced list and the manager still gets a
  // named list of its own to work on.
  void Run(std::list<std::shared_ptr<I2NPMessage>> msgs) {
    i2p::tunnel::tunnels.HandleTunnelMessages(msgs, i2p::util::NowMilliseconds());
  }
  // Declared before added, and so destroyed after it: the tunnels hold a reference to this list.
  std::vector<std::string> events;
  std::vector<std::shared_ptr<RecordingTunnel>> added;
};

TEST_F(TunnelsDispatch, ConsecutiveMessagesForOneTunnelShareOneFlush) {
  EXPECT_FALSE(i2p::tunnel::tunnels.AddTunnel(std::make_shared<RecordingTunnel>(0x1001, events)));  // id taken
  Run({TunnelDataFor(0x1001), TunnelDataFor(0x1001), TunnelDataFor(0x1002)});
  // The ids appear in decimal, 0x1001 as 4097 and 0x1002 as 4098. A flush comes when the next
  // message is for another tunnel and again at the end of the batch, so the two messages in a row
  // for 4097 cause one flush.
  EXPECT_EQ(events, (std::vector<std::string>{"data 4097", "data 4097", "flush 4097", "data 4098", "flush 4098"}));
}

TEST_F(TunnelsDispatch, MalformedExpiredAndUnknownMessagesAreDropped) {
  auto expired = TunnelDataFor(0x1001);
  expired->SetExpiration(i2p::util::NowMilliseconds() - 61000);
  auto shortGateway = i2p::NewI2NPShortMessage();
  // Five bytes hold the four-byte tunnel id and just one of the two length bytes that follow it,
  // so the id is readable but the length is not.
  std::memset(shortGateway->GetPayload(), 0, 5);
  i2p::util::PutBE32(shortGateway->GetPayload(), 0x1001);
  shortGateway->len += 5;
  shortGateway->FillHeader(i2p::eI2NPTunnelGateway);
  // The sizes sit on both sides of the 1028 bytes that tunnel data must have: 1027 and 1029 are
  // refused, and 3 is too short even for the id. In the last case 0x7777 is logged as 30583, and
  // type 18 is tunnel data.
  struct Case {
    const char* name;
    std::shared_ptr<I2NPMessage> msg;
    const char* logLine;  // null: no line of the manager at all
  } cases[] = {
      {"expired 61 s ago", expired, nullptr},
      {"tunnel data one byte short", TunnelDataFor(0x1001, 1027), "Tunnel: TunnelData of 1027 bytes dropped"},
      {"tunnel data one byte long", TunnelDataFor(0x1001, 1029), "Tunnel: TunnelData of 1029 bytes dropped"},
      {"tunnel data without a whole id", TunnelDataFor(0x1001, 3), "Tunnel: TunnelData of 3 bytes dropped"},
      {"gateway without its length", shortGateway, "Tunnel: TunnelGateway of 5 bytes dropped"},
      {"unknown tunnel", TunnelDataFor(0x7777),
       "Tunnel: Tunnel not found, tunnelID=30583 previousTunnelID=0 type=18"},
  };
  // Each case runs as a batch of its own with a fresh log capture, so a line or event from one
  // case cannot satisfy another. The level is debug so that quiet messages are caught as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    LogCapture log("debug");
    Run({c.msg});
    const auto lines = log.StopAndRead();
    // An empty list also means no flush: a message dropped at this stage does not touch the tunnel
    // it names.
    EXPECT_TRUE(events.empty());
    if (c.logLine) {
      EXPECT_EQ(LogCapture::Count(lines, c.logLine), 1u);
    } else {
      EXPECT_EQ(LogCapture::Count(lines, "Tunnel:"), 0u);
    }
  }
}

// Checks the limit of the gateway length field. The carried message has 80 bytes: a field of 80 is
// delivered, while 81 claims one byte more than the message holds and is refused.
TEST_F(TunnelsDispatch, GatewayMessageLengthMustFit) {
  auto inner = MakeGarlicTypedMessage(80, 3);
  struct Case {
    int lengthDelta;
    bool delivered;
  } cases[] = {{0, true}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lengthDelta);
    events.clear();
    auto gw = i2p::CreateTunnelGatewayMsg(0x1002, inner->GetBuffer(), inner->GetLength());
    // The length field lies at offset 4, right after the tunnel id. Only the claimed length is
    // changed, the real size of the message stays as it was. A delta of 0 writes the same value
    // back.
    i2p::util::PutBE16(gw->GetPayload() + 4, uint16_t(inner->GetLength() + c.lengthDelta));
    LogCapture log("error");
    Run({gw});
    const auto lines = log.StopAndRead();
    if (c.delivered) {
      EXPECT_EQ(events, (std::vector<std::string>{"gateway 4098", "flush 4098"}));
      EXPECT_EQ(Bytes(*added[1]->last), Bytes(*inner));
    } else {
      // The flush still happens although nothing was delivered, because the tunnel had already
      // been found when the length was refused. This differs from a gateway message too short for
      // its length field, which leaves no event.
      EXPECT_EQ(events, (std::vector<std::string>{"flush 4098"}));
      EXPECT_EQ(LogCapture::Count(lines, "Tunnel: Gateway payload 81 exceeds message length"), 1u);
    }
  }
}

TEST(ZeroHopsTunnels, DeliverLocallyOrToTheTransports) {
  TunnelTraffic traffic;
  auto inbound = std::make_shared<i2p::tunnel::ZeroHopsInboundTunnel>();
  auto inner = MakeGarlicTypedMessage(50, 4);
  // A copy is sent so that inner stays untouched for the comparisons below.
  inbound->SendTunnelDataMsg(CopyI2NPMessage(inner));
  auto local = traffic.TakeLocal();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(Bytes(*local[0]), Bytes(*inner));
  EXPECT_EQ(local[0]->from, inbound);  // the tunnel it came through
  EXPECT_EQ(inbound->GetNumReceivedBytes(), 50u);

  auto outbound = std::make_shared<i2p::tunnel::ZeroHopsOutboundTunnel>();
  i2p::data::IdentHash router;
  std::memset(router.data(), 0x21, 32);
  // The three calls cover the three ways out: no router means local delivery, a router with tunnel
  // 0 gets the message as it is, and a router with tunnel 5 gets it wrapped in a gateway message
  // for that tunnel.
  outbound->SendTunnelDataMsgTo(nullptr, 0, CopyI2NPMessage(inner));
  outbound->SendTunnelDataMsgTo(router.data(), 0, CopyI2NPMessage(inner));
  outbound->SendTunnelDataMsgTo(router.data(), 5, CopyI2NPMessage(inner));
  EXPECT_EQ(traffic.TakeLocal().size(), 1u);
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, router);
  EXPECT_EQ(Bytes(*sent[0].msg), Bytes(*inner));
  EXPECT_EQ(sent[1].to, router);
  EXPECT_EQ(sent[1].msg->GetTypeID(), i2p::eI2NPTunnelGateway);
  EXPECT_EQ(i2p::util::BufBE32(sent[1].msg->GetPayload()), 5u);
  // Three messages of 50 bytes each. The local one counts too, and the gateway header around the
  // third does not.
  EXPECT_EQ(outbound->GetNumSentBytes(), 150u);
}

// One call with many blocks, as a stream's window sends them: every message reaches its router
// in the order given, wrapped when it names a tunnel, and local ones are dispatched where they
// stand among them. Gateway messages for a tunnel of our own router go straight to the tunnels
// manager's queue, in lists of consecutive ones; everything else goes through the transports.
TEST(ZeroHopsTunnels, BlocksOfOneCallKeepTheirRoutersAndOrder) {
  TunnelTraffic traffic;
  std::vector<std::vector<std::shared_ptr<i2p::I2NPMessage>>> posted;  // the lists handed to the queue
  // The targets are read after TunnelTraffic has been set up, so its hooks stay in place and just
  // the queue's one is replaced.
  auto targets = i2p::GetI2NPDispatchTargets();
  targets.tunnelsPostTunnelDataList = [&](std::list<std::shared_ptr<i2p::I2NPMessage>>& l) {
    posted.emplace_back(l.begin(), l.end());
    l.clear();
  };
  i2p::SetI2NPDispatchTargets(targets);  // TunnelTraffic puts the saved ones back
  auto outbound = std::make_shared<i2p::tunnel::ZeroHopsOutboundTunnel>();
  const i2p::data::IdentHash self = i2p::context.GetIdentHash();
  i2p::data::IdentHash a, b;
  std::memset(a.data(), 0x31, 32);
  std::memset(b.data(), 0x32, 32);
  // The fixed hashes must differ from our own, or rows meant for the transports would take the
  // path for our own router.
  ASSERT_NE(a, self);
  ASSERT_NE(b, self);
  struct Row {
    const i2p::data::IdentHash* to;  // null: local delivery
    uint32_t tunnel;                 // 0: to the router itself
  };
  // The rows mix repeated routers, changes of tunnel and local deliveries. Rows 3 and 12 are
  // local, rows 4, 5 and 8 are gateway messages for our own tunnels, and the other nine go through
  // the transports, row 6 among them because it names our router but no tunnel.
  const std::vector<Row> rows = {{&a, 7},     {&a, 7},     {&a, 0},     {nullptr, 0}, {&self, 11}, {&self, 12},
                                 {&self, 0},  {&b, 9},     {&self, 11}, {&a, 7},      {&b, 0},     {&b, 9},
                                 {nullptr, 0}, {&a, 8}};
  std::vector<i2p::tunnel::TunnelMessageBlock> blocks;
  std::vector<std::shared_ptr<i2p::I2NPMessage>> inner;
  for (size_t i = 0; i < rows.size(); i++) {
    // Length and number differ from row to row, so a swapped or repeated message shows up in the
    // byte comparison.
    inner.push_back(MakeGarlicTypedMessage(40 + i, uint32_t(i + 1)));
    i2p::tunnel::TunnelMessageBlock block;
    block.deliveryType = !rows[i].to      ? i2p::tunnel::eDeliveryTypeLocal
                         : rows[i].tunnel ? i2p::tunnel::eDeliveryTypeTunnel
                                          : i2p::tunnel::eDeliveryTypeRouter;
    if (rows[i].to) block.hash = *rows[i].to;
    block.tunnelID = rows[i].tunnel;
    block.data = CopyI2NPMessage(inner.back());
    blocks.push_back(block);
  }
  // Inserted after the loop, so that the index of a row still matches its entry in inner. The
  // empty block sits between rows 1 and 2 and adds nothing to the byte count.
  blocks.insert(blocks.begin() + 2, i2p::tunnel::TunnelMessageBlock{});  // no message: skipped
  outbound->SendTunnelDataMsgs(blocks);

  EXPECT_EQ(traffic.TakeLocal().size(), 2u);
  auto sent = traffic.TakeSent();
  // a gateway message of row i carries inner[i] for tunnel t
  auto checkGateway = [&](const i2p::I2NPMessage& m, size_t i) {
    // A failed ASSERT leaves this lambda and not the test, so the loop below goes on with the next
    // row.
    ASSERT_EQ(m.GetTypeID(), i2p::eI2NPTunnelGateway) << "row " << i;
    EXPECT_EQ(i2p::util::BufBE32(m.GetPayload()), rows[i].tunnel) << "row " << i;
    const uint8_t* carried = m.GetPayload() + i2p::TUNNEL_GATEWAY_HEADER_SIZE;
    EXPECT_EQ(std::vector<uint8_t>(carried, carried + inner[i]->GetLength()), Bytes(*inner[i])) << "row " << i;
  };
  // Three cursors replay the rows against the output: next walks the sent messages, while list and
  // inList walk the posted lists. Rows 4 and 5 match posted[0][0] and posted[0][1], row 6 closes
  // that list, and row 8 matches posted[1][0].
  size_t next = 0, list = 0, inList = 0;
  size_t bytes = 0;
  bool prevOwnGateway = false;
  for (size_t i = 0; i < rows.size(); i++) {
    bytes += 40 + i;
    // This compares addresses and not hash values, so a row for our own router has to point to the
    // variable self.
    const bool ownGateway = rows[i].to == &self && rows[i].tunnel;
    if (prevOwnGateway && !ownGateway) {
      list++;  // the list ended with the row before
      inList = 0;
    }
    prevOwnGateway = ownGateway;
    // Local rows are skipped after the byte count and the list step, since they count as sent and
    // would also end a run of own gateway messages.
    if (!rows[i].to) continue;
    if (ownGateway) {
      ASSERT_LT(list, posted.size()) << "row " << i;
      ASSERT_LT(inList, posted[list].size()) << "row " << i;
      checkGateway(*posted[list][inList++], i);
      continue;
    }
    ASSERT_LT(next, sent.size()) << "row " << i;
    const auto& s = sent[next++];
    EXPECT_EQ(s.to, *rows[i].to) << "row " << i;
    if (rows[i].tunnel)
      checkGateway(*s.msg, i);
    else
      EXPECT_EQ(Bytes(*s.msg), Bytes(*inner[i])) << "row " << i;
  }
  // Nothing may be left over, so an extra or repeated send fails here.
  EXPECT_EQ(next, sent.size());
  ASSERT_EQ(posted.size(), 2u);  // rows 4-5 and row 8
  EXPECT_EQ(posted[0].size(), 2u);
  EXPECT_EQ(posted[1].size(), 1u);
  // The sum of the plain message lengths, 40 to 53 for the 14 rows, which is 651. Local rows are
  // included and gateway headers are not.
  EXPECT_EQ(outbound->GetNumSentBytes(), bytes);
}

// A garlic message for a zero-hop inbound tunnel of our own router, held by nobody else, is
// dispatched as that tunnel dispatches (the same message, marked as come through it) without a
// gateway message or the tunnels manager's queue; a message still held elsewhere, one of another
// type and one for a tunnel id that is not a zero-hop inbound tunnel take the queue, wrapped.
// Queued messages before a dispatched one are handed on first.
TEST(ZeroHopsTunnels, OwnZeroHopInboundTakesGarlicDirectly) {
  TunnelTraffic traffic;
  std::vector<std::string> events;  // "queue N" for a list of N, "local" for a dispatch
  std::vector<std::shared_ptr<i2p::I2NPMessage>> queued;
  auto targets = i2p::GetI2NPDispatchTargets();
  targets.tunnelsPostTunnelDataList = [&](std::list<std::shared_ptr<i2p::I2NPMessage>>& l) {
    events.push_back("queue " + std::to_string(l.size()));
    queued.insert(queued.end(), l.begin(), l.end());
    l.clear();
  };
  // The former handler is copied into the lambda before the assignment replaces it. Calling it
  // through targets instead would make the lambda call itself. Passing the message on lets
  // TunnelTraffic record it as well.
  targets.routerProcessGarlicMessage = [&, local = targets.routerProcessGarlicMessage](
                                           std::shared_ptr<i2p::I2NPMessage> m) {
    events.push_back("local");
    local(std::move(m));
  };
  i2p::SetI2NPDispatchTargets(targets);
  auto inbound = std::make_shared<i2p::tunnel::ZeroHopsInboundTunnel>();
  ASSERT_TRUE(i2p::tunnel::tunnels.AddTunnel(inbound));
  const uint32_t other = inbound->GetTunnelID() + 1;  // in no table
  const auto& self = i2p::context.GetIdentHash();
  // The message is taken by value and moved into the block, so a caller who moves it in leaves the
  // block as its holder, while one who passes a copy of the pointer remains a second holder.
  auto block = [&](uint32_t tunnel, std::shared_ptr<i2p::I2NPMessage> m) {
    i2p::tunnel::TunnelMessageBlock b;
    b.deliveryType = i2p::tunnel::eDeliveryTypeTunnel;
    b.hash = self;
    b.tunnelID = tunnel;
    b.data = std::move(m);
    return b;
  };
  // This variable keeps its own reference while the blocks are sent, which makes message 1 one
  // that is still held elsewhere.
  auto held = MakeGarlicTypedMessage(60, 2);
  std::vector<std::shared_ptr<i2p::I2NPMessage>> inner = {MakeGarlicTypedMessage(50, 1), held,
                                                          MakeGarlicTypedMessage(70, 3), MakeGarlicTypedMessage(80, 4),
                                                          MakeGarlicTypedMessage(90, 5)};
  // Gives message 2 another type while its length of 70 stays, so its type alone keeps it from
  // direct dispatch.
  inner[2]->FillHeader(i2p::eI2NPDeliveryStatus, 3);
  // Plain pointers are taken before the messages are moved out of inner. They do not count as
  // holders, so they leave messages 0 and 3 free for direct dispatch, and they serve below just to
  // compare addresses.
  std::vector<const i2p::I2NPMessage*> direct = {inner[0].get(), inner[3].get()};
  std::vector<i2p::tunnel::TunnelMessageBlock> blocks = {
      block(inbound->GetTunnelID(), std::move(inner[0])), block(inbound->GetTunnelID(), held),
      block(inbound->GetTunnelID(), std::move(inner[2])), block(inbound->GetTunnelID(), std::move(inner[3])),
      block(other, std::move(inner[4]))};
  auto outbound = std::make_shared<i2p::tunnel::ZeroHopsOutboundTunnel>();
  outbound->SendTunnelDataMsgs(blocks);
  // Removed before the next ASSERT, which could leave the test early and keep the tunnel in the
  // global manager.
  i2p::tunnel::tunnels.RemoveTunnel(inbound->GetTunnelID());
  blocks.clear();

  auto got = traffic.TakeLocal();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].get(), direct[i]);  // not copied, not wrapped
    EXPECT_EQ(got[i]->GetTypeID(), i2p::eI2NPGarlic);
    EXPECT_EQ(got[i]->from, inbound);
  }
  // Only the two direct messages reach the tunnel. The queued ones stop at the hook above and are
  // not counted here.
  EXPECT_EQ(inbound->GetNumReceivedBytes(), 50u + 80u);
  // Message 0 is dispatched at once. Messages 1 and 2 wait for the queue until message 3 can go
  // directly, so they are handed on as a list of two before it. Message 4 names an unknown tunnel
  // and forms the last list.
  EXPECT_EQ(events, (std::vector<std::string>{"local", "queue 2", "local", "queue 1"}));
  ASSERT_EQ(queued.size(), 3u);
  const std::vector<uint32_t> queuedFor = {inbound->GetTunnelID(), inbound->GetTunnelID(), other};
  const std::vector<size_t> queuedLength = {60, 70, 90};
  for (size_t i = 0; i < queued.size(); i++) {
    EXPECT_EQ(queued[i]->GetTypeID(), i2p::eI2NPTunnelGateway) << i;
    EXPECT_EQ(i2p::util::BufBE32(queued[i]->GetPayload()), queuedFor[i]) << i;
    EXPECT_EQ(i2p::util::BufBE16(queued[i]->GetPayload() + 4), queuedLength[i]) << i;
  }
  EXPECT_EQ(outbound->GetNumSentBytes(), 50u + 60u + 70u + 80u + 90u);
}

class OwnTunnels : public testing::Test {
 protected:
  // Profiles are kept globally, so they are dropped before and after each test. The counts of
  // exactly 1 in the declined build depend on starting from nothing.
  void SetUp() override { i2p::data::DropProfiles(); }
  void TearDown() override { i2p::data::DropProfiles(); }
};

TEST_F(OwnTunnels, InboundTunnelIsBuiltAndCarriesData) {
  TunnelTraffic traffic;
  auto hops = MakeSimulatedHops(3);
  TunnelConfig::Peers peers;
  for (const auto& h : hops) peers.push_back(h.keys.GetPublic());
  auto config = std::make_shared<TunnelConfig>(peers, 6);
  auto tunnel = std::make_shared<i2p::tunnel::InboundTunnel>(config);
  EXPECT_EQ(tunnel->GetTunnelID(), config->GetTunnelID());
  EXPECT_EQ(tunnel->GetNextIdentHash(), hops[0].keys.GetPublic()->GetIdentHash());
  tunnel->Build(0x4242);
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, hops[0].keys.GetPublic()->GetIdentHash());
  auto& build = *sent[0].msg;
  EXPECT_EQ(build.GetTypeID(), i2p::eI2NPShortTunnelBuild);
  // One count byte and four short records of 218 bytes: 1 + 4 * 218 = 873. There is one record
  // more than there are hops.
  EXPECT_EQ(build.GetPayloadLength(), 873u);

  std::vector<OpenedRequest> opened;
  // The hops write their answers into the build message itself, so the same buffer is then read as
  // the reply. Three zeros mean that all hops accept, and opened receives the keys each hop found
  // in its record.
  AnswerBuild(hops, build, {0, 0, 0}, &opened);
  ASSERT_EQ(opened.size(), 3u);
  ASSERT_TRUE(tunnel->HandleTunnelBuildResponse(build.GetPayload(), build.GetPayloadLength()));
  EXPECT_EQ(tunnel->GetState(), i2p::tunnel::eTunnelStateEstablished);
  // A tunnel that is established lets go of its config, so the peers are asked from the tunnel
  // from here on.
  EXPECT_EQ(tunnel->GetTunnelConfig(), nullptr);
  EXPECT_EQ(tunnel->GetNumHops(), 3);
  EXPECT_EQ(tunnel->GetFarEndTransports(), 6);
  auto peersBack = tunnel->GetPeers();
  ASSERT_EQ(peersBack.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(peersBack[i], peers[i]);
  EXPECT_EQ(tunnel->GetReversedPeers()[0], peers[2]);
  // The latency is in microseconds and is judged per hop: 750000 over 3 hops is exactly 250 ms and
  // still passes, one microsecond more is slow.
  tunnel->SetLatency(750000);
  EXPECT_FALSE(tunnel->IsSlow());  // 250 ms per hop
  tunnel->SetLatency(750001);
  EXPECT_TRUE(tunnel->IsSlow());

  // data entering at the gateway hop: each hop lays its layer with the keys it read
  std::vector<HopKeys> layers;
  for (const auto& o : opened) {
    HopKeys k;
    std::copy(o.layerKey.begin(), o.layerKey.end(), k.layerKey.begin());
    std::copy(o.ivKey.begin(), o.ivKey.end(), k.ivKey.begin());
    layers.push_back(k);
  }
  auto inner = MakeGarlicTypedMessage(300, 12);
  // The 300 bytes fit into one tunnel message, so a single fragment is enough. The layers go on in
  // hop order, and the tunnel must take all three off again before it can read the fragment.
  auto td = MakeTunnelData(FirstFragment(inner->GetBuffer(), inner->GetLength(), 0), tunnel->GetTunnelID());
  ApplyHopLayers(layers, *td);
  tunnel->SetState(i2p::tunnel::eTunnelStateTestFailed);
  tunnel->HandleTunnelDataMsg(std::move(td));
  EXPECT_EQ(tunnel->GetState(), i2p::tunnel::eTunnelStateTestFailed);  // a failed test is not undone
  auto local = traffic.TakeLocal();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(Bytes(*local[0]), Bytes(*inner));
  EXPECT_EQ(local[0]->from, tunnel);
}

TEST_F(OwnTunnels, DeclinedBuildKeepsTheConfigAndCountsEveryHop) {
  TunnelTraffic traffic;
  auto hops = MakeSimulatedHops(3);
  TunnelConfig::Peers peers;
  std::vector<std::shared_ptr<i2p::data::RouterProfile>> profiles;
  for (const auto& h : hops) {
    peers.push_back(h.keys.GetPublic());
    // The profiles are fetched before the build and kept, so the counts the tunnel adds later can
    // be read through these pointers.
    profiles.push_back(i2p::data::FindOrCreateRouterProfile(h.keys.GetPublic()->GetIdentHash()));
  }
  i2p::data::IdentHash replyGateway;
  std::memset(replyGateway.data(), 0x31, 32);
  auto config = std::make_shared<TunnelConfig>(peers, 44, replyGateway);
  auto tunnel = std::make_shared<i2p::tunnel::OutboundTunnel>(config);
  EXPECT_EQ(tunnel->GetEndpointIdentHash(), hops[2].keys.GetPublic()->GetIdentHash());
  tunnel->Build(0x4343);
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  auto& build = *sent[0].msg;
  // The middle hop answers 30, which is taken as a decline. One decline fails the whole tunnel,
  // yet the hops on either side are still credited with having agreed.
  AnswerBuild(hops, build, {0, 30, 0});
  EXPECT_FALSE(tunnel->HandleTunnelBuildResponse(build.GetPayload(), build.GetPayloadLength()));
  EXPECT_EQ(tunnel->GetTunnelConfig(), config);
  // The hops are set up on success only, so the count stays 0 while the config remains available.
  EXPECT_EQ(tunnel->GetNumHops(), 0);
  EXPECT_EQ(profiles[0]->GetTunnelsAgreed(), 1u);
  EXPECT_EQ(profiles[1]->GetTunnelsDeclined(), 1u);
  EXPECT_EQ(profiles[2]->GetTunnelsAgreed(), 1u);
}

TEST_F(OwnTunnels, BuildMessageDroppedByTheTransportsFailsTheBuild) {
  TunnelTraffic traffic;
  auto hops = MakeSimulatedHops(1);
  auto tunnel = std::make_shared<i2p::tunnel::InboundTunnel>(
      std::make_shared<TunnelConfig>(TunnelConfig::Peers{hops[0].keys.GetPublic()}));
  tunnel->Build(1);
  auto sent = traffic.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // The capture starts after the build was sent, so the counted line can come only from the drop.
  LogCapture log("info");
  sent[0].msg->Drop();
  EXPECT_EQ(tunnel->GetState(), i2p::tunnel::eTunnelStateBuildFailed);
  EXPECT_EQ(log.Count("I2NP: Tunnel " + std::to_string(tunnel->GetTunnelID()) + " request was not sent"), 1);
}

TEST(OwnTunnelLatency, RangeAndSlowness) {
  auto hops = MakeSimulatedHops(3);
  TunnelConfig::Peers peers;
  for (const auto& h : hops) peers.push_back(h.keys.GetPublic());
  auto tunnel = std::make_shared<i2p::tunnel::InboundTunnel>(std::make_shared<TunnelConfig>(peers));
  // With no latency measured yet the tunnel is neither slow nor within a range.
  EXPECT_FALSE(tunnel->IsSlow());
  EXPECT_FALSE(tunnel->LatencyFitsRange(100, 200));
  // The range is in milliseconds and the latency in microseconds, rounded to the nearest
  // millisecond before the comparison. Both ends belong to the range: 99500 becomes 100 and fits,
  // 99499 becomes 99 and does not, 200499 becomes 200 and fits, 200500 becomes 201 and does not.
  struct Case {
    int latency;
    bool fits;
  } cases[] = {{99500, true}, {99499, false}, {200499, true}, {200500, false}};
  for (const auto& c : cases) {
    tunnel->SetLatency(c.latency);
    EXPECT_EQ(tunnel->LatencyFitsRange(100, 200), c.fits) << c.latency;
  }
}

}  // namespace
