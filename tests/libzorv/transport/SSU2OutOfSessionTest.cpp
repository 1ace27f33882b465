// The resend schedules of the out-of-session SSU2 sessions, seen from a plain socket that
// never answers: Charlie's HolePunch and the peer test's messages 5, 6 and 7. Each message
// opens with the receiver's intro key, carries the exchange's connection ids and its type,
// and goes out as often as the schedule says and then no more. The delays run divided, so
// seconds pass in milliseconds.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <chrono>
#include <thread>

#include "SSU2ServerTestUtil.h"
#include "SSU2TestUtil.h"
#include "transport/SSU2HolePunchSession.h"
#include "transport/SSU2OutOfSessionSession.h"
#include "transport/SSU2PeerTest.h"
#include "transport/SSU2PeerTestSession.h"

namespace ssu2_server_test {
namespace {

using namespace i2p::transport;

constexpr int kDivisor = 50;  // 1000 ms -> 20 ms

struct ResendCase {
  const char* name;
  bool holePunch;  // else a peer test message
  uint8_t msg;
  bool delayed;
  size_t sent;     // messages that reach the silent peer
};

class SSU2OutOfSessionResends : public ::testing::TestWithParam<ResendCase> {
 protected:
  void SetUp() override { SSU2OutOfSessionSession::SetResendDelayDivisor(kDivisor); }
  void TearDown() override { SSU2OutOfSessionSession::SetResendDelayDivisor(1); }
};

TEST_P(SSU2OutOfSessionResends, SilentPeerGetsTheScheduledNumberThenNoMore) {
  const auto c = GetParam();
  LoopbackRecords loopback;
  TestRouter local;
  local.Start();
  boost::asio::io_context io;
  udp::socket peer(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  peer.non_blocking(true);
  std::array<uint8_t, 32> peerIntro;
  RAND_bytes(peerIntro.data(), 32);
  auto address = std::make_shared<i2p::data::RouterInfo::Address>();
  address->transportStyle = i2p::data::RouterInfo::eTransportSSU2;
  address->host = peer.local_endpoint().address();
  address->port = peer.local_endpoint().port();
  address->caps = i2p::data::RouterInfo::eV4 | i2p::data::RouterInfo::eSSUTesting;
  std::memcpy(address->i.data(), peerIntro.data(), 32);
  const uint32_t nonce = 0x01020304;
  const uint64_t x = SSU2NonceConnID(nonce);
  std::shared_ptr<SSU2Session> session;
  local.OnServerThread([&] {
    std::vector<uint8_t> data(10 + 6 + 64, 0x5A);  // as messages 5 to 7 carry it
    if (c.holePunch) {
      auto punch = std::make_shared<SSU2HolePunchSession>(local.Server(), nonce, peer.local_endpoint(), address);
      ASSERT_TRUE(local.Server().AddSession(punch));
      const uint8_t response[] = {eSSU2BlkRelayResponse, 0, 6, 0, 0, 1, 2, 3, 4};
      punch->StartHolePunch(response, sizeof(response));
      session = punch;
    } else {
      auto test = std::make_shared<SSU2PeerTestSession>(local.Server(), 0, x);
      test->SetRemoteEndpoint(peer.local_endpoint());
      ASSERT_TRUE(local.Server().AddSession(test));
      test->SchedulePeerTestTo(c.msg, data.data(), data.size(), address, c.delayed);
      session = test;
    }
  });
  ASSERT_TRUE(session);
  // Four rounds of the longest delay (1500 or 5000 ms, divided) and more.
  std::vector<std::vector<uint8_t>> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * 5000 / kDivisor + 600);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<uint8_t> buf(1500);
    boost::system::error_code ec;
    udp::endpoint from;
    const size_t len = peer.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    EXPECT_EQ(from, local.Endpoint());
    buf.resize(len);
    got.push_back(buf);
  }
  EXPECT_EQ(got.size(), c.sent) << c.name;
  for (auto& wire : got) {
    SSU2LongHeader h;
    std::vector<uint8_t> payload;
    ASSERT_EQ(SSU2OpenOutOfSessionMessage(wire.data(), wire.size(), peerIntro.data(),
                                          c.holePunch ? eSSU2HolePunch : eSSU2PeerTest, h, payload),
              SSU2OpenResult::Ok)
        << c.name;
    // Charlie's side of the exchange: destination X, source its complement.
    EXPECT_EQ(h.destConnID, x) << c.name;
    EXPECT_EQ(h.sourceConnID, ~x) << c.name;
    if (!c.holePunch) {
      EXPECT_EQ(h.token, 0u) << c.name;
    }
  }
  local.OnServerThread([&] { local.Server().RemoveSession(session->GetSourceConnID()); });
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, SSU2OutOfSessionResends,
    ::testing::Values(ResendCase{"HolePunch: the first and three resends", true, 0, false, 4},
                      ResendCase{"message 5: at once and three resends", false, 5, false, 4},
                      ResendCase{"message 6 at once: four in all", false, 6, false, 4},
                      ResendCase{"message 6 delayed: only the three resends", false, 6, true, 3},
                      ResendCase{"message 7: once", false, 7, false, 1}),
    [](const testing::TestParamInfo<ResendCase>& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace ssu2_server_test
