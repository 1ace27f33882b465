// What an established SSU2 session does with what it receives beyond the data itself, between
// two servers on loopback: received messages go through the session's collector, which hands
// tunnel messages on once per received batch; an Address block updates our external address
// and the NAT errors; a RouterInfo block goes to the network database and, when it is the
// peer's own, replaces the session's address (and a relay tag its address no longer offers);
// the own record goes out again as a RouterInfo block, or as a DatabaseStore when too large.

#include <gtest/gtest.h>

#include <mutex>

#include "SSU2LossyLinkUtil.h"
#include "SSU2ServerTestUtil.h"
#include "i2np/I2NPDispatch.h"
#include "transport/SSU2Packet.h"
#include "util/Base.h"

namespace ssu2_server_test {
namespace {

using i2p::I2NPMessage;
using i2p::data::RouterInfo;
using i2p::transport::SSU2ServerEnvironment;

// What the environment of one router was told.
struct Taps {
  std::mutex mutex;
  std::vector<boost::asio::ip::address> addresses;
  std::vector<std::shared_ptr<const RouterInfo>> offered;
  std::shared_ptr<const RouterInfo::Buffer> ownRecord;

  std::vector<boost::asio::ip::address> Addresses() {
    std::lock_guard<std::mutex> l(mutex);
    return addresses;
  }
  std::vector<std::shared_ptr<const RouterInfo>> Offered() {
    std::lock_guard<std::mutex> l(mutex);
    return offered;
  }
};

void Tap(TestRouter& r, Taps& t, const std::function<void(SSU2ServerEnvironment&)>& more) {
  auto env = r.Server().GetEnvironment();
  env.updateAddress = [&t](const boost::asio::ip::address& a) {
    std::lock_guard<std::mutex> l(t.mutex);
    t.addresses.push_back(a);
  };
  env.updatePeerRouterInfo = [&t](std::shared_ptr<const RouterInfo> ri) {
    std::lock_guard<std::mutex> l(t.mutex);
    t.offered.push_back(std::move(ri));
  };
  env.ownRecord = [&t] {
    std::lock_guard<std::mutex> l(t.mutex);
    return t.ownRecord;
  };
  if (more) more(env);
  r.Server().SetEnvironment(std::move(env));
}

// Alice dials Bob directly; both sessions once established.
struct Pair {
  LoopbackRecords loopback;
  TestRouter alice, bob;
  Taps aliceTaps, bobTaps;
  std::shared_ptr<SSU2Session> a, b;

  explicit Pair(const std::function<void(SSU2ServerEnvironment&)>& bobEnv = {}) {
    Tap(alice, aliceTaps, {});
    Tap(bob, bobTaps, bobEnv);
    alice.Start();
    bob.Start();
    EXPECT_TRUE(alice.Dial(bob));
    EXPECT_TRUE(WaitUntil([&] { return alice.NumConnected() == 1 && bob.NumConnected() == 1; }));
    a = alice.Connected(0);
    b = bob.Connected(0);
  }
};

std::shared_ptr<I2NPMessage> Marker(uint32_t id) {
  auto m = i2p::NewI2NPMessage(16);
  m->len = m->offset + i2p::I2NP_HEADER_SIZE + 16;
  m->FillHeader(i2p::eI2NPData, id);
  return m;
}

bool HasMessage(TestRouter& r, uint32_t id) {
  for (const auto& m : r.Received())
    if (m->GetMsgID() == id) return true;
  return false;
}

// One Data packet from the session holding the blocks and, behind them, a marker message;
// waits until the receiver has the marker, so the blocks before it were handled.
void SendBlocksAndWait(TestRouter& from, const std::shared_ptr<SSU2Session>& s, TestRouter& to,
                       const std::vector<uint8_t>& blocks, uint32_t markerId) {
  std::vector<uint8_t> payload(blocks);
  payload.resize(blocks.size() + 64);
  const size_t n = i2p::transport::SSU2WriteI2NPBlock(payload.data() + blocks.size(), 64, *Marker(markerId));
  ASSERT_GT(n, 0u);
  payload.resize(blocks.size() + n);
  ASSERT_GE(OnServerThread(from.Server(), [&] { return s->SendData(payload.data(), payload.size()); }), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasMessage(to, markerId); })) << "marker " << markerId;
}

std::vector<uint8_t> AddressBlock(const udp::endpoint& ep) {
  std::vector<uint8_t> b(21);
  b.resize(i2p::transport::SSU2WriteAddressBlock(b.data(), b.size(), ep));
  return b;
}

// A record of the router signed with its keys: its SSU2 address with or without the
// introducer capability, made larger by random (hardly compressible) properties.
std::shared_ptr<const RouterInfo> RecordOf(const TestRouter& r, size_t padding, bool introducer) {
  auto ri = std::make_shared<i2p::data::LocalRouterInfo>();
  ri->SetRouterIdentity(r.Keys().GetPublic());
  ri->AddPublishedSSU2Address(r.StaticKeys()->GetPublicKey(), r.IntroKey().data(),
                              boost::asio::ip::make_address("127.0.0.1"), r.Port());
  auto a = (*ri->GetAddresses())[RouterInfo::eSSU2V4Idx];
  if (!introducer) a->caps &= uint8_t(~RouterInfo::eSSUIntroducer);
  ri->SetProperty("netId", "2");
  ri->SetProperty("router.version", "0.9.63");
  ri->SetProperty("caps", "XR");
  for (size_t i = 0; i * 200 < padding; i++) {
    std::vector<uint8_t> bytes(150);
    RAND_bytes(bytes.data(), int(bytes.size()));
    ri->SetProperty("zorv.pad" + std::to_string(i), i2p::data::EncodeBase64(bytes.data(), bytes.size()));
  }
  ri->SignRecord(r.Keys());
  return std::make_shared<RouterInfo>(ri->GetBuffer(), ri->GetBufferLen());
}

// Restores the dispatch targets of received I2NP messages when it goes.
struct DispatchTargetsGuard {
  i2p::I2NPDispatchTargets saved = i2p::GetI2NPDispatchTargets();
  ~DispatchTargetsGuard() { i2p::SetI2NPDispatchTargets(saved); }
};

TEST(SSU2ReceivedMessages, TunnelMessagesOfABatchGoOnTogetherAfterIt) {
  DispatchTargetsGuard guard;
  std::mutex mutex;
  std::vector<std::pair<uint8_t, size_t>> tunnelLists;  // type and size of each list handed on
  std::vector<uint8_t> direct;                          // types dispatched one by one
  size_t listsBeforeStore = size_t(-1);
  i2p::I2NPDispatchTargets targets;
  targets.tunnelsPostTunnelDataList = [&](std::list<std::shared_ptr<I2NPMessage>>& msgs) {
    std::lock_guard<std::mutex> l(mutex);
    tunnelLists.emplace_back(msgs.front()->GetTypeID(), msgs.size());
  };
  targets.netDbPostI2NPMsg = [&](std::shared_ptr<I2NPMessage> m) {
    std::lock_guard<std::mutex> l(mutex);
    direct.push_back(m->GetTypeID());
    if (m->GetTypeID() == i2p::eI2NPDatabaseStore) listsBeforeStore = tunnelLists.size();
  };
  i2p::SetI2NPDispatchTargets(targets);

  // Bob has no tap on received messages: his sessions' collectors dispatch them.
  Pair p([](SSU2ServerEnvironment& env) { env.receivedMessage = nullptr; });
  ASSERT_TRUE(p.a && p.b);

  // Alice's next datagrams go to a socket of the test instead of Bob.
  boost::asio::io_context io;
  udp::socket catcher(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  catcher.non_blocking(true);
  std::vector<uint8_t> tunnelData(1028, 0x5A);
  auto tunnel = [&] { return i2p::CreateI2NPMessage(i2p::eI2NPTunnelData, tunnelData.data(), tunnelData.size()); };
  auto gateway = [&] { return i2p::CreateTunnelGatewayMsg(7, tunnelData.data(), 100); };
  auto store = [&] { return i2p::CreateRouterInfoDatabaseStoreMsg(p.alice.Parsed()); };
  const std::vector<std::vector<std::shared_ptr<I2NPMessage>>> packets = {
      {tunnel()}, {tunnel(), gateway()}, {tunnel()}, {store()}};
  OnServerThread(p.alice.Server(), [&] {
    const auto bobEp = p.a->GetRemoteUdpEndpoint();
    p.a->SetRemoteEndpoint(catcher.local_endpoint());
    for (const auto& msgs : packets) {
      std::vector<uint8_t> payload(1400);
      size_t n = 0;
      for (const auto& m : msgs) {
        const size_t written = i2p::transport::SSU2WriteI2NPBlock(payload.data() + n, payload.size() - n, *m);
        EXPECT_GT(written, 0u);
        n += written;
      }
      EXPECT_GE(p.a->SendData(payload.data(), n), 0);
    }
    p.a->SetRemoteEndpoint(bobEp);
    return 0;
  });
  std::vector<std::vector<uint8_t>> caught;
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<uint8_t> d(2000);
    udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = catcher.receive_from(boost::asio::buffer(d), from, 0, ec);
    if (!ec) caught.emplace_back(d.begin(), d.begin() + n);
    return caught.size() == packets.size();
  }));

  // Bob receives them as one batch from Alice's endpoint.
  OnServerThread(p.bob.Server(), [&] {
    std::list<SSU2Server::Packet*> batch;
    for (const auto& d : caught) {
      auto* pk = p.bob.Server().AcquirePacket();
      std::memcpy(pk->buf, d.data(), d.size());
      pk->len = d.size();
      pk->from = p.b->GetRemoteUdpEndpoint();
      batch.push_back(pk);
    }
    p.bob.Server().DispatchBatch(batch);
    return 0;
  });
  std::lock_guard<std::mutex> l(mutex);
  // The DatabaseStore was dispatched while the batch was read, before any tunnel message.
  ASSERT_EQ(direct, std::vector<uint8_t>{i2p::eI2NPDatabaseStore});
  EXPECT_EQ(listsBeforeStore, 0u);
  // After the batch: the three TunnelData messages in one list, the gateway message in another.
  const std::vector<std::pair<uint8_t, size_t>> expected = {{i2p::eI2NPTunnelData, 3}, {i2p::eI2NPTunnelGateway, 1}};
  EXPECT_EQ(tunnelLists, expected);
}

TEST(SSU2AddressBlock, UpdatesOurAddressAndTheNatErrors) {
  // Addresses in 192.168.0.0/16 count as reserved here; loopback must not, or the test's
  // own packets would be refused.
  Pair p([](SSU2ServerEnvironment& env) {
    env.isInReservedRange = [](const boost::asio::ip::address& a) {
      return a.is_v4() && (a.to_v4().to_uint() >> 16) == 0xC0A8;
    };
  });
  ASSERT_TRUE(p.a && p.b);
  const uint16_t ownPort = p.bob.Port(), otherPort = uint16_t(ownPort + 1);
  const auto pub = boost::asio::ip::make_address("203.0.113.7"), reserved = boost::asio::ip::make_address("192.168.1.9");
  struct Case {
    const char* name;
    boost::asio::ip::address address;
    uint16_t port;
    int errorBefore;
    bool testing;
    bool updated;
    int errorAfter;
  };
  const Case cases[] = {
      {"own port clears full cone NAT", pub, ownPort, 4, false, true, 0},
      {"own port clears symmetric NAT", pub, ownPort, 3, true, true, 0},
      {"own port keeps clock skew", pub, ownPort, 1, false, true, 1},
      {"other port while testing: symmetric NAT", pub, otherPort, 0, true, true, 3},
      {"other port, not testing: unchanged", pub, otherPort, 4, false, true, 4},
      {"reserved address changes nothing", reserved, otherPort, 4, true, false, 4},
  };
  uint32_t marker = 1000;
  for (const auto& c : cases) {
    p.bob.SetError(c.errorBefore);
    p.bob.SetTesting(c.testing);
    const size_t before = p.bobTaps.Addresses().size();
    SendBlocksAndWait(p.alice, p.a, p.bob, AddressBlock(udp::endpoint(c.address, c.port)), ++marker);
    const auto got = p.bobTaps.Addresses();
    if (c.updated) {
      ASSERT_EQ(got.size(), before + 1) << c.name;
      EXPECT_EQ(got.back(), c.address) << c.name;
    } else
      EXPECT_EQ(got.size(), before) << c.name;
    EXPECT_EQ(p.bob.Error(), c.errorAfter) << c.name;
  }
  // A block of another size than 6 or 18 is ignored.
  p.bob.SetError(4);
  auto odd = AddressBlock(udp::endpoint(pub, ownPort));
  odd.pop_back();
  odd[2] = uint8_t(odd.size() - 3);
  const size_t before = p.bobTaps.Addresses().size();
  SendBlocksAndWait(p.alice, p.a, p.bob, odd, ++marker);
  EXPECT_EQ(p.bobTaps.Addresses().size(), before);
  EXPECT_EQ(p.bob.Error(), 4);
}

TEST(SSU2RouterInfoBlock, EveryRecordIsStoredOnlyThePeersOwnChangesTheSession) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  TestRouter carol;
  OnServerThread(p.alice.Server(), [&] {
    p.a->SetRelayTag(77);
    return 0;
  });
  auto blockOf = [](const RouterInfo& r, size_t room) {
    std::vector<uint8_t> b(room);
    b.resize(i2p::transport::SSU2WriteRouterInfoBlock(b.data(), b.size(), r.GetBuffer(), r.GetBufferLen()));
    return b;
  };
  struct Case {
    const char* name;
    std::shared_ptr<const RouterInfo> record;
    size_t room;  // the record's own length forces the compressed form
    uint32_t relayTagAfter;
    bool introducerAfter;
  };
  const auto carolRecord = RecordOf(carol, 0, false);
  const auto bobPlain = RecordOf(p.bob, 0, true);
  const auto bobNoIntroducer = RecordOf(p.bob, 600, false);
  const Case cases[] = {
      {"another router's record", carolRecord, 1400, 77, true},
      {"the peer's record, as before", bobPlain, 1400, 77, true},
      {"the peer's record without introductions, compressed", bobNoIntroducer, bobNoIntroducer->GetBufferLen(), 0,
       false},
  };
  uint32_t marker = 2000;
  for (const auto& c : cases) {
    const auto block = blockOf(*c.record, c.room);
    ASSERT_FALSE(block.empty()) << c.name;
    if (c.room <= c.record->GetBufferLen()) {
      ASSERT_TRUE(block[3] & 2) << c.name << ": not compressed";
    }
    const size_t before = p.aliceTaps.Offered().size();
    SendBlocksAndWait(p.bob, p.b, p.alice, block, ++marker);
    const auto offered = p.aliceTaps.Offered();
    ASSERT_EQ(offered.size(), before + 1) << c.name;
    EXPECT_EQ(offered.back()->GetIdentHash(), c.record->GetIdentHash()) << c.name;
    EXPECT_EQ(offered.back()->GetBufferLen(), c.record->GetBufferLen()) << c.name;
    const auto s = OnServerThread(p.alice.Server(), [&] {
      return std::make_tuple(p.a->GetRelayTag(), p.a->GetAddress()->IsIntroducer(),
                             p.a->GetRemoteIdentity()->GetIdentHash());
    });
    EXPECT_EQ(std::get<0>(s), c.relayTagAfter) << c.name;
    EXPECT_EQ(std::get<1>(s), c.introducerAfter) << c.name;
    EXPECT_EQ(std::get<2>(s), p.bob.Ident()) << c.name;
  }
  // Carol is known now, through the database of the test router.
  EXPECT_TRUE(OnServerThread(p.alice.Server(), [&] {
    return p.alice.Server().GetEnvironment().findRouter(carol.Ident()) != nullptr;
  }));
}

TEST(SSU2OwnRecord, GoesAsABlockOrAsADatabaseStoreWhenTooLarge) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  const size_t room = p.b->GetMaxPayloadSize() - 32;
  enum class Form { Plain, Compressed, Store };
  // The form a record takes in a block of that room.
  auto formOf = [&](const RouterInfo& r) {
    std::vector<uint8_t> b(room);
    if (!i2p::transport::SSU2WriteRouterInfoBlock(b.data(), room, r.GetBuffer(), r.GetBufferLen())) return Form::Store;
    return (b[3] & 2) ? Form::Compressed : Form::Plain;
  };
  // Records of Bob of each form: padded with random properties until they take it.
  auto recordTaking = [&](Form f) {
    for (size_t padding = 0; padding < 6000; padding += 200) {
      auto r = RecordOf(p.bob, padding, true);
      if (formOf(*r) == f) return r;
    }
    return std::shared_ptr<const RouterInfo>();
  };
  struct Case {
    const char* name;
    Form form;
  };
  const Case cases[] = {{"small: plain block", Form::Plain},
                        {"large: compressed block", Form::Compressed},
                        {"too large even compressed: DatabaseStore", Form::Store}};
  for (const auto& c : cases) {
    const auto record = recordTaking(c.form);
    ASSERT_TRUE(record) << c.name;
    {
      std::lock_guard<std::mutex> l(p.bobTaps.mutex);
      p.bobTaps.ownRecord = std::make_shared<RouterInfo::Buffer>(record->GetBuffer(), record->GetBufferLen());
    }
    const size_t offeredBefore = p.aliceTaps.Offered().size(), receivedBefore = p.alice.Received().size();
    const size_t unackedBefore = OnServerThread(p.bob.Server(), [&] {
      p.b->SendLocalRouterInfo(true);
      return p.b->GetDataPhase().GetUnackedPackets().size();
    });
    if (c.form == Form::Store) {
      ASSERT_TRUE(WaitUntil([&] { return p.alice.Received().size() > receivedBefore; })) << c.name;
      const auto m = p.alice.Received().back();
      EXPECT_EQ(m->GetTypeID(), i2p::eI2NPDatabaseStore) << c.name;
      EXPECT_EQ(0, std::memcmp(m->GetPayload(), p.bob.Ident().data(), 32)) << c.name;
      EXPECT_EQ(p.aliceTaps.Offered().size(), offeredBefore) << c.name;
    } else {
      ASSERT_TRUE(WaitUntil([&] { return p.aliceTaps.Offered().size() > offeredBefore; })) << c.name;
      EXPECT_EQ(p.aliceTaps.Offered().back()->GetBufferLen(), record->GetBufferLen()) << c.name;
      EXPECT_EQ(p.alice.Received().size(), receivedBefore) << c.name;
      // The block went once, not kept for resending.
      EXPECT_LE(OnServerThread(p.bob.Server(), [&] { return p.b->GetDataPhase().GetUnackedPackets().size(); }),
                unackedBefore)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace ssu2_server_test
