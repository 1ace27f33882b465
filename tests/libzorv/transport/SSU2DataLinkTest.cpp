// Two SSU2 servers on loopback through a UDP relay of the test: every I2NP message crosses a
// link that drops, duplicates and reorders datagrams exactly once and in bounded time; a peer
// whose datagrams start coming from a new port is challenged and followed only once it
// answers; forged or replayed datagrams from another source change nothing.

#include <gtest/gtest.h>

#include <map>

#include "SSU2DroppingRelay.h"
#include "SSU2LossyLinkUtil.h"
#include "SSU2ServerTestUtil.h"
#include "transport/SSU2Packet.h"
#include "util/BigEndian.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {
namespace {

using i2p::I2NPMessage;

std::shared_ptr<I2NPMessage> NumberedMessage(size_t payloadLen, uint32_t id) {
  auto m = i2p::NewI2NPMessage(payloadLen);
  for (size_t i = 0; i < payloadLen; i++) m->GetPayload()[i] = uint8_t(id * 7 + i);
  m->len = m->offset + i2p::I2NP_HEADER_SIZE + payloadLen;
  m->FillHeader(i2p::eI2NPData, id);
  return m;
}

// Alice dials Bob through the relay; both sessions once established.
struct RelayedPair {
  LoopbackRecords loopback;
  TestRouter alice, bob;
  std::unique_ptr<LossyRelay> relay;
  std::shared_ptr<SSU2Session> a, b;

  explicit RelayedPair(uint32_t seed) {
    alice.Start();
    bob.Start();
    relay = std::make_unique<LossyRelay>(bob.Endpoint(), seed);
    auto r = bob.Parsed();
    auto addr = CopyAddress(*r->GetSSU2V4Address());
    addr->port = relay->FrontPort();
    EXPECT_TRUE(alice.Server().CreateSession(r, addr, false));
    EXPECT_TRUE(WaitUntil([&] { return alice.NumConnected() == 1 && bob.NumConnected() == 1; }));
    a = alice.Connected(0);
    b = bob.Connected(0);
  }
  static void Send(const std::shared_ptr<SSU2Session>& s, std::list<std::shared_ptr<I2NPMessage>> msgs) {
    s->SendI2NPMessages(msgs);
  }
};

// Counts of delivered message ids, and whether each payload came intact.
std::map<uint32_t, int> CountIds(const std::vector<std::shared_ptr<I2NPMessage>>& got, bool& intact) {
  std::map<uint32_t, int> counts;
  intact = true;
  for (const auto& m : got) {
    const uint32_t id = m->GetMsgID();
    counts[id]++;
    for (size_t i = 0; i < m->GetPayloadLength(); i++)
      if (m->GetPayload()[i] != uint8_t(id * 7 + i)) intact = false;
  }
  return counts;
}

TEST(SSU2LossyLink, EveryMessageArrivesExactlyOnceInBoundedTime) {
  RelayedPair p(20260101);
  ASSERT_TRUE(p.a && p.b);
  p.relay->SetLoss({0.10, 0.05, 0.10});
  // Alice sends small, packet-sized and fragmented (62 KiB) messages in bursts; Bob a few back.
  std::map<uint32_t, size_t> toBob, toAlice;
  uint32_t id = 1;
  for (int burst = 0; burst < 20; burst++) {
    std::list<std::shared_ptr<I2NPMessage>> msgs;
    for (int i = 0; i < 10; i++, id++) {
      const size_t len = (i == 0 && burst % 4 == 0) ? 62000 : (i % 3 == 0 ? 1300 : 40 + 97 * i);
      toBob[id] = len;
      msgs.push_back(NumberedMessage(len, id));
    }
    p.Send(p.a, std::move(msgs));
    const uint32_t back = 100000 + uint32_t(burst);
    toAlice[back] = 500;
    p.Send(p.b, {NumberedMessage(500, back)});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return p.bob.Received().size() >= toBob.size() && p.alice.Received().size() >= toAlice.size(); },
                        std::chrono::seconds(30)))
      << "Bob has " << p.bob.Received().size() << " of " << toBob.size() << ", Alice " << p.alice.Received().size()
      << " of " << toAlice.size();
  // Resends of packets already delivered would show up as late duplicates: give them time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bool intact;
  auto got = CountIds(p.bob.Received(), intact);
  EXPECT_TRUE(intact);
  ASSERT_EQ(got.size(), toBob.size());
  for (auto& [mid, len] : toBob) EXPECT_EQ(got[mid], 1) << "message " << mid << " of " << len << " bytes";
  auto back = CountIds(p.alice.Received(), intact);
  EXPECT_TRUE(intact);
  ASSERT_EQ(back.size(), toAlice.size());
  for (auto& [mid, len] : toAlice) EXPECT_EQ(back[mid], 1) << "message " << mid;
  // The link really was lossy, and the sessions lived through it.
  EXPECT_GT(p.relay->Dropped(), 20u);
  EXPECT_GT(p.relay->Duplicated(), 5u);
  EXPECT_GT(p.relay->Reordered(), 20u);
  // Resends follow the losses: a lost datagram or a lost Ack costs about one resend each; a
  // packet resent under its old number (whose Acks then match nothing) costs many more.
  const uint64_t resent = OnServerThread(p.alice.Server(), [&] { return p.a->GetDataPhase().GetNumResent(); }) +
                          OnServerThread(p.bob.Server(), [&] { return p.b->GetDataPhase().GetNumResent(); });
  EXPECT_GT(resent, 0u);
  EXPECT_LE(resent, 2 * p.relay->Dropped() + 20) << p.relay->Dropped() << " datagrams dropped";
  EXPECT_TRUE(p.a->IsEstablished());
  EXPECT_TRUE(p.b->IsEstablished());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(SSU2PathValidation, ANewSourcePortIsChallengedAndFollowedOnlyOnTheAnswer) {
  RelayedPair p(5);
  ASSERT_TRUE(p.a && p.b);
  const auto oldEp = p.relay->BackEndpoint();
  EXPECT_EQ(OnServerThread(p.bob.Server(), [&] { return p.b->GetRemoteUdpEndpoint(); }), oldEp);
  // Alice's datagrams now come from another port, and the challenge cannot reach her yet.
  p.relay->PauseToAlice(true);
  p.relay->Rebind();
  const auto newEp = p.relay->BackEndpoint();
  ASSERT_NE(newEp, oldEp);
  p.Send(p.a, {NumberedMessage(100, 1)});
  ASSERT_TRUE(WaitUntil([&] { return p.bob.Received().size() == 1; }));  // processed all the same
  auto state = [&] {
    return OnServerThread(p.bob.Server(), [&] {
      return std::make_pair(p.b->GetRemoteUdpEndpoint(), p.b->GetPendingPathEndpoint());
    });
  };
  auto s = state();
  EXPECT_EQ(s.first, oldEp);
  ASSERT_TRUE(s.second);
  EXPECT_EQ(*s.second, newEp);
  // The challenge was lost. Alice moves once more, and this time the challenge reaches her:
  // it replaces the first, and Bob follows on her answer.
  p.relay->PauseToAlice(false);
  p.relay->Rebind();
  const auto newerEp = p.relay->BackEndpoint();
  p.Send(p.a, {NumberedMessage(100, 2)});
  ASSERT_TRUE(WaitUntil([&] { return state().first == newerEp; }));
  EXPECT_FALSE(state().second);
  p.Send(p.b, {NumberedMessage(100, 3)});
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& m : p.alice.Received())
      if (m->GetMsgID() == 3) return true;
    return false;
  }));
}

// Someone who knows the connection id (it can be unmasked with the published intro key) sends
// from elsewhere: a datagram of random bytes, and a genuine datagram replayed.
TEST(SSU2PathValidation, ForgedOrReplayedDatagramsFromAnotherSourceChangeNothing) {
  RelayedPair p(9);
  ASSERT_TRUE(p.a && p.b);
  p.Send(p.a, {NumberedMessage(100, 1)});
  ASSERT_TRUE(WaitUntil([&] { return p.bob.Received().size() == 1; }));
  const auto genuine = p.relay->LastToBob();
  ASSERT_FALSE(genuine.empty());
  const auto ep = OnServerThread(p.bob.Server(), [&] { return p.b->GetRemoteUdpEndpoint(); });

  std::vector<uint8_t> forged(120);
  RAND_bytes(forged.data(), int(forged.size()));
  i2p::transport::SSU2WriteConnID(forged.data(), p.b->GetSourceConnID());
  forged[12] = i2p::transport::eSSU2Data;
  i2p::transport::SSU2MaskConnID(forged.data(), forged.size(), p.bob.IntroKey().data());

  boost::asio::io_context io;
  udp::socket spoofer(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  for (const std::vector<uint8_t>* d : {static_cast<const std::vector<uint8_t>*>(&forged), &genuine}) {
    for (int i = 0; i < 3; i++) spoofer.send_to(boost::asio::buffer(*d), p.bob.Endpoint());
  }
  // Let them be dispatched, then a genuine packet from Alice to be sure Bob got that far.
  p.Send(p.a, {NumberedMessage(100, 2)});
  ASSERT_TRUE(WaitUntil([&] { return p.bob.Received().size() == 2; }));
  auto pending = OnServerThread(p.bob.Server(), [&] { return p.b->GetPendingPathEndpoint(); });
  EXPECT_FALSE(pending);
  EXPECT_EQ(OnServerThread(p.bob.Server(), [&] { return p.b->GetRemoteUdpEndpoint(); }), ep);
  // The clean-up that ends a session with an unanswered challenge leaves this one alone.
  OnServerThread(p.bob.Server(), [&] {
    p.bob.Server().CheckTermination(i2p::util::NowSeconds());
    return 0;
  });
  EXPECT_TRUE(p.b->IsEstablished());
  EXPECT_EQ(p.bob.NumDisconnected(), 0u);
}

}  // namespace
}  // namespace ssu2_server_test
