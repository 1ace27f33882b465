// Two SSU2 servers over loopback UDP in one process: the handshake from the first datagram to
// established sessions on both sides, I2NP messages both ways, the stored token of a second
// connection, a SessionConfirmed too large for one packet, the Retry that refuses a skewed
// clock, datagrams that belong to no session, and termination.

#include <gtest/gtest.h>

#include <random>

#include "SSU2ServerTestUtil.h"
#include "SSU2TestUtil.h"
#include "transport/SSU2Handshake.h"
#include "transport/SSU2Packet.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {
namespace {

using i2p::transport::eSSU2Retry;
using i2p::transport::eSSU2SessionConfirmed;
using i2p::transport::eSSU2SessionRequest;
using i2p::transport::eSSU2TokenRequest;

std::shared_ptr<i2p::I2NPMessage> Message(uint8_t type, size_t len, uint8_t fill) {
  std::vector<uint8_t> payload(len, fill);
  return i2p::CreateI2NPMessage(type, payload.data(), payload.size());
}

void SendOne(const std::shared_ptr<SSU2Session>& s, std::shared_ptr<i2p::I2NPMessage> msg) {
  std::list<std::shared_ptr<i2p::I2NPMessage>> msgs{std::move(msg)};
  s->SendI2NPMessages(msgs);
}

// The received message equals the sent one in type, id and payload.
void ExpectSame(const i2p::I2NPMessage& got, const i2p::I2NPMessage& sent) {
  EXPECT_EQ(got.GetTypeID(), sent.GetTypeID());
  EXPECT_EQ(got.GetMsgID(), sent.GetMsgID());
  ASSERT_EQ(got.GetPayloadLength(), sent.GetPayloadLength());
  EXPECT_EQ(0, std::memcmp(got.GetPayload(), sent.GetPayload(), sent.GetPayloadLength()));
}

struct VersionCase {
  int version;
  int pq;
};

class SSU2ServersByVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SSU2ServersByVersion, HandshakeEstablishesBothSidesCarriesI2NPAndReusesTheNewToken) {
  LoopbackRecords loopback;
  const auto c = GetParam();
  TestRouter alice({c.version, 0}), bob({c.version, c.pq});
  alice.Start();
  bob.Start();
  // The socket listens on the port the record publishes.
  ASSERT_EQ(bob.Server().GetPort(true), bob.Port());

  ASSERT_TRUE(alice.Dial(bob));
  ASSERT_TRUE(WaitUntil([&] { return alice.NumConnected() == 1 && bob.NumConnected() == 1; }));
  auto a = alice.Connected(0), b = bob.Connected(0);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->IsEstablished());
  EXPECT_TRUE(b->IsEstablished());
  EXPECT_TRUE(a->IsOutgoing());
  EXPECT_FALSE(b->IsOutgoing());
  EXPECT_EQ(a->GetVersion(), c.version);
  EXPECT_EQ(b->GetVersion(), c.version);
  ASSERT_TRUE(b->GetRemoteIdentity());
  EXPECT_EQ(b->GetRemoteIdentity()->GetIdentHash(), alice.Ident());
  EXPECT_EQ(alice.Server().FindSession(bob.Ident()), a);
  EXPECT_EQ(bob.Server().FindSession(alice.Ident()), b);
  // The first contact asks for a token.
  EXPECT_EQ(a->GetSentHandshakeTypes(),
            (std::vector<uint8_t>{eSSU2TokenRequest, eSSU2SessionRequest, eSSU2SessionConfirmed}));

  auto toBob = Message(i2p::eI2NPData, 900, 0xAB), toAlice = Message(i2p::eI2NPDeliveryStatus, 12, 0x5C);
  SendOne(a, toBob);
  SendOne(b, toAlice);
  ASSERT_TRUE(WaitUntil([&] { return bob.Received().size() == 1 && alice.Received().size() == 1; }));
  ExpectSame(*bob.Received()[0], *toBob);
  ExpectSame(*alice.Received()[0], *toAlice);

  // Alice ends the session; Bob learns it from her Termination.
  a->Done();
  ASSERT_TRUE(WaitUntil([&] { return alice.NumDisconnected() == 1 && bob.NumDisconnected() == 1; }));
  EXPECT_EQ(a->GetState(), i2p::transport::eSSU2SessionStateTerminated);
  EXPECT_EQ(b->GetState(), i2p::transport::eSSU2SessionStateTerminated);
  EXPECT_EQ(b->GetTerminationReason(), i2p::transport::eSSU2TerminationReasonTerminationReceived);
  EXPECT_FALSE(bob.Server().FindSession(alice.Ident()));
  EXPECT_TRUE(bob.Server().GetSessions().empty());
  EXPECT_TRUE(alice.Server().GetSessions().empty());
  EXPECT_TRUE(alice.Server().IsConnectedRecently(bob.Endpoint(), false));

  // The second connection uses the token Bob gave in SessionCreated.
  ASSERT_TRUE(alice.Dial(bob));
  ASSERT_TRUE(WaitUntil([&] { return alice.NumConnected() == 2 && bob.NumConnected() == 2; }));
  EXPECT_EQ(alice.Connected(1)->GetSentHandshakeTypes(),
            (std::vector<uint8_t>{eSSU2SessionRequest, eSSU2SessionConfirmed}));
  EXPECT_TRUE(bob.Connected(1)->IsEstablished());
}

INSTANTIATE_TEST_SUITE_P(Versions, SSU2ServersByVersion,
                         ::testing::Values(VersionCase{2, 0}, VersionCase{3, 3}, VersionCase{4, 4}),
                         [](const auto& info) { return "V" + std::to_string(info.param.version); });

TEST(SSU2Servers, RecordTooLargeForOnePacketGoesInTwoFragments) {
  LoopbackRecords loopback;
  TestRouter alice({2, 0, 1280, 1400}), bob;
  alice.Start();
  bob.Start();
  ASSERT_TRUE(alice.Dial(bob));
  ASSERT_TRUE(WaitUntil([&] { return alice.NumConnected() == 1 && bob.NumConnected() == 1; }));
  auto a = alice.Connected(0);
  EXPECT_EQ(a->GetMaxPayloadSize(), 1280u - 60u);
  // The record does not fit one SessionConfirmed of that size (not even compressed, as it is
  // mostly random text).
  EXPECT_GT(alice.Record().size(), 1400u);
  EXPECT_EQ(a->GetSentHandshakeTypes(),
            (std::vector<uint8_t>{eSSU2TokenRequest, eSSU2SessionRequest, eSSU2SessionConfirmed, eSSU2SessionConfirmed}));
  ASSERT_TRUE(bob.Connected(0)->GetRemoteIdentity());
  EXPECT_EQ(bob.Connected(0)->GetRemoteIdentity()->GetIdentHash(), alice.Ident());
}

TEST(SSU2Servers, VersionFourNeedsRoomForTheMlKemRequest) {
  LoopbackRecords loopback;
  // Alice's MTU of 1280 leaves a payload of 1220, too small for a version 4 SessionRequest:
  // she runs version 2 with Bob even though both are configured for 4.
  TestRouter alice({4, 0, 1280}), bob({4, 4});
  alice.Start();
  bob.Start();
  ASSERT_TRUE(alice.Dial(bob));
  ASSERT_TRUE(WaitUntil([&] { return alice.NumConnected() == 1 && bob.NumConnected() == 1; }));
  EXPECT_EQ(alice.Connected(0)->GetVersion(), 2);
  EXPECT_EQ(bob.Connected(0)->GetVersion(), 2);
}

// A plain UDP socket on loopback that talks to a server.
struct PlainPeer {
  boost::asio::io_context io;
  udp::socket socket{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  void Send(const std::vector<uint8_t>& d, const udp::endpoint& to) { socket.send_to(boost::asio::buffer(d), to); }
  // The next datagram within the limit, empty without one.
  std::vector<uint8_t> Receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    socket.non_blocking(true);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> buf(1500);
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      udp::endpoint from;
      const size_t n = socket.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (!ec) {
        buf.resize(n);
        return buf;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
  }
};

// Alice's handshake without a server, dialling the router.
std::unique_ptr<i2p::transport::SSU2Handshake> HandshakeTo(const TestRouter& bob, i2p::transport::SSU2Tokens& tokens,
                                                           std::mt19937& rng) {
  auto local = ssu2_test::MakeLocal(rng, 2, ssu2_test::RandomBytes(rng, 300));
  i2p::transport::SSU2RemoteRouter r;
  r.identHash = bob.Ident();
  std::memcpy(r.staticKey.data(), bob.StaticKeys()->GetPublicKey(), 32);
  r.introKey = bob.IntroKey();
  r.pq = 2;
  r.endpoint = bob.Endpoint();
  return std::make_unique<i2p::transport::SSU2Handshake>(local, tokens, [&rng] { return uint32_t(rng()); }, r);
}

TEST(SSU2Servers, TokenRequestGetsARetryWithATokenAndASkewedClockGetsATermination) {
  LoopbackRecords loopback;
  TestRouter bob;
  bob.Start();
  std::mt19937 rng(7);
  PlainPeer peer;

  {
    i2p::transport::SSU2Tokens tokens;
    auto alice = HandshakeTo(bob, tokens, rng);
    ASSERT_TRUE(alice->SendTokenRequest());
    peer.Send(ssu2_test::Only(alice->TakeDatagrams()), bob.Endpoint());
    auto retry = peer.Receive();
    ASSERT_FALSE(retry.empty());
    EXPECT_TRUE(alice->ProcessRetry(retry.data(), retry.size()));  // a token, then a SessionRequest
    EXPECT_NE(tokens.PeerTokenFor(bob.Endpoint()), 0u);
    EXPECT_EQ(alice->GetState(), i2p::transport::eSSU2SessionStateSessionRequestSent);
  }
  {
    // A TokenRequest whose DateTime is two minutes ahead of Bob's clock.
    i2p::transport::SSU2Tokens tokens;
    auto alice = HandshakeTo(bob, tokens, rng);
    const int64_t before = i2p::util::GetClockOffset();
    i2p::util::AdjustClockOffset(120);
    ASSERT_TRUE(alice->SendTokenRequest());
    i2p::util::AdjustClockOffset(before - i2p::util::GetClockOffset());
    peer.Send(ssu2_test::Only(alice->TakeDatagrams()), bob.Endpoint());
    auto retry = peer.Receive();
    ASSERT_FALSE(retry.empty());
    EXPECT_FALSE(alice->ProcessRetry(retry.data(), retry.size()));
    EXPECT_EQ(alice->GetReceivedTerminationReason(), i2p::transport::eSSU2TerminationReasonClockSkew);
    EXPECT_EQ(tokens.PeerTokenFor(bob.Endpoint()), 0u);
  }
  EXPECT_TRUE(bob.Server().GetSessions().empty());  // a Retry leaves no session behind
}

// Bob judges the record in Alice's SessionConfirmed before his database sees it: too old,
// too far ahead, or of an old version without a high-bandwidth letter, it is refused, no
// session is made and the record is not kept.
TEST(SSU2Servers, SessionConfirmedRecordsOfAgeAndVersion) {
  LoopbackRecords loopback;
  struct Row {
    const char* name;
    std::string version, caps;
    int64_t ageMs;
    bool established;
    const char* log;  // Bob's line when refused
  };
  const int64_t minute = 60 * 1000;
  const std::vector<Row> rows = {
      {"89 minutes old", "0.9.62", "XR", 89 * minute, true, nullptr},
      {"91 minutes old", "0.9.62", "XR", 91 * minute, false, "SSU2: RouterInfo in SessionConfirmed is too old for 5460 seconds"},
      {"3 minutes ahead", "0.9.62", "XR", -3 * minute, false, "SSU2: RouterInfo in SessionConfirmed is from future for 17"},
      {"version 0.9.50 with LU", "0.9.50", "LU", 0, false, "SSU2: Router version 950 is too old in SessionConfirmed"},
      {"version 0.9.50 with XR", "0.9.50", "XR", 0, true, nullptr},
      {"version 0.9.57 with LU", "0.9.57", "LU", 0, true, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordOptions o;
    o.routerVersion = row.version;
    o.caps = row.caps;
    o.ageMs = row.ageMs;
    TestRouter alice(o), bob;
    alice.Start();
    bob.Start();
    LogCapture log;
    ASSERT_TRUE(alice.Dial(bob));
    if (row.established) {
      ASSERT_TRUE(WaitUntil([&] { return alice.NumConnected() == 1 && bob.NumConnected() == 1; }));
      EXPECT_TRUE(bob.Knows(alice.Ident()));
      continue;
    }
    const auto logged = [&] {
      for (const auto& line : log.Lines())
        if (line.find(row.log) != std::string::npos) return true;
      return false;
    };
    if (!WaitUntil(logged)) {
      ADD_FAILURE() << "not refused: " << (bob.Knows(alice.Ident()) ? "the record was kept" : "nothing logged");
      continue;
    }
    // Bob ends the session on his loop right after the refusal; a handshake of another
    // router after it shows the loop has moved on.
    TestRouter carol;
    carol.Start();
    ASSERT_TRUE(carol.Dial(bob));
    ASSERT_TRUE(WaitUntil([&] { return bob.NumConnected() == 1; }));
    EXPECT_EQ(bob.Connected(0)->GetRemoteIdentity()->GetIdentHash(), carol.Ident());
    EXPECT_FALSE(bob.Server().FindSession(alice.Ident()));
    EXPECT_FALSE(bob.Knows(alice.Ident()));
    EXPECT_EQ(alice.NumConnected(), 0u);
  }
}

TEST(SSU2Servers, DatagramsOfNoSessionMakeNoSessionAndNoReply) {
  LoopbackRecords loopback;
  TestRouter alice, bob;
  alice.Start();
  bob.Start();
  PlainPeer peer;
  std::mt19937 rng(11);
  // 39 bytes are dropped on receipt; 40 and more reach the dispatch, which finds no session
  // for the connection id and no first message in the bytes.
  for (size_t len : {39, 40, 60, 200, 1500}) {
    auto d = ssu2_test::RandomBytes(rng, len);
    peer.Send(d, bob.Endpoint());
  }
  ASSERT_TRUE(WaitUntil([&] { return bob.Server().GetNumReceiveWakeUps() >= 1; }));
  // A handshake after them: the dispatch runs in arrival order, so once it completes the
  // datagrams before it have been handled.
  ASSERT_TRUE(alice.Dial(bob));
  ASSERT_TRUE(WaitUntil([&] { return bob.NumConnected() == 1; }));
  EXPECT_EQ(bob.Server().GetSessions().size(), 1u);
  EXPECT_TRUE(peer.Receive(std::chrono::milliseconds(50)).empty());
  EXPECT_EQ(bob.NumDisconnected(), 0u);
}

TEST(SSU2Servers, StopTerminatesEverySessionAndThePeerHearsOfIt) {
  LoopbackRecords loopback;
  TestRouter alice, bob;
  alice.Start();
  bob.Start();
  ASSERT_TRUE(alice.Dial(bob));
  ASSERT_TRUE(WaitUntil([&] { return alice.NumConnected() == 1 && bob.NumConnected() == 1; }));
  bob.Server().Stop();
  EXPECT_EQ(bob.NumDisconnected(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return alice.NumDisconnected() == 1; }));
  EXPECT_EQ(alice.Connected(0)->GetTerminationReason(), i2p::transport::eSSU2TerminationReasonTerminationReceived);
}

TEST(SSU2Servers, DialToAnAddressNobodyAnswersEndsAfterTheConnectTimeout) {
  LoopbackRecords loopback;
  TestRouter alice, silent;  // the second router's server never starts
  alice.Server().SetConnectTimeout(std::chrono::milliseconds(300));
  alice.Start();
  ASSERT_TRUE(alice.Dial(silent));
  EXPECT_FALSE(alice.Dial(silent));  // already pending for that endpoint
  ASSERT_TRUE(WaitUntil([&] { return alice.NumDisconnected() == 1; }));
  EXPECT_EQ(alice.NumConnected(), 0u);
  EXPECT_FALSE(alice.Server().FindPendingOutgoingSession(silent.Endpoint()));
}

}  // namespace
}  // namespace ssu2_server_test
