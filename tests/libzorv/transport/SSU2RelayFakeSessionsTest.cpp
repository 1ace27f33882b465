// Bob's and Charlie's side of a relay driven through fake sessions on a real server: each
// fake session is established by fiat (no keys), its peer is a loopback socket of the test,
// and what the server sends there is opened with the keys such a session uses (none) and read
// block by block. At Charlie a RelayIntro for an Alice in a family his sockets do not serve
// is answered with code 65; at Bob a second RelayRequest with the same nonce through the same
// Charlie is ignored, while another nonce is forwarded.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "SSU2ServerTestUtil.h"
#include "crypto/Crypto.h"
#include "transport/SSU2Packet.h"
#include "transport/SSU2PeerTest.h"
#include "transport/SSU2ProxyTestUtil.h"
#include "util/LogCapture.h"
#include "util/BigEndian.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {
namespace {

using namespace i2p::transport;
using ssu2_proxy_test::Bytes;

class FakeSession : public SSU2Session {
 public:
  FakeSession(SSU2Server& server, const TestRouter& peer, uint16_t port)
      : SSU2Session(server, peer.Parsed(), peer.Parsed()->GetSSU2V4Address()) {
    SetState(eSSU2SessionStateEstablished);
    SetRemoteEndpoint(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  using SSU2Session::OnRelayIntroBlock;
  using SSU2Session::OnRelayRequestBlock;
};

// A loopback socket standing for a fake session's peer.
class Peer {
 public:
  Peer() : m_Fd(ssu2_proxy_test::LoopbackSocket(SOCK_DGRAM)) {
    timeval tv{0, 300000};
    setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Peer() { close(m_Fd); }
  uint16_t Port() const { return ssu2_proxy_test::LocalPort(m_Fd); }
  // The next datagram (empty after 300 ms without one).
  Bytes Next() {
    uint8_t buf[2048];
    const ssize_t n = recv(m_Fd, buf, sizeof(buf), 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }

 private:
  int m_Fd;
};

// The blocks of a Data packet from a session without data-phase keys (all zero), whose
// connection id is masked with the intro key of the peer's address.
std::vector<std::pair<uint8_t, Bytes>> OpenBlocks(Bytes p, const std::array<uint8_t, 32>& introKey) {
  std::vector<std::pair<uint8_t, Bytes>> blocks;
  if (p.size() < 32) return blocks;
  const uint8_t zero[32] = {};
  SSU2MaskConnID(p.data(), p.size(), introKey.data());
  SSU2MaskHeaderRest(p.data(), p.size(), zero);
  if (p[12] != eSSU2Data) return blocks;
  uint8_t nonce[12];
  SSU2CreateNonce(i2p::util::BufBE32(p.data() + 8), nonce);
  const size_t len = p.size() - 32;
  Bytes payload(len);
  if (!i2p::crypto::AEADChaCha20Poly1305(p.data() + 16, len, p.data(), 16, zero, nonce, payload.data(), len, false))
    return blocks;
  SSU2WalkBlocks(payload.data(), len, [&](uint8_t t, const uint8_t* d, size_t s) { blocks.emplace_back(t, Bytes(d, d + s)); });
  return blocks;
}

const Bytes* Find(const std::vector<std::pair<uint8_t, Bytes>>& blocks, uint8_t type) {
  for (const auto& b : blocks)
    if (b.first == type) return &b.second;
  return nullptr;
}

// Alice's RelayRequest block for Charlie through Bob, with her endpoint.
Bytes RelayRequest(const TestRouter& alice, const TestRouter& bob, const TestRouter& charlie, uint32_t nonce,
                   uint32_t tag, const udp::endpoint& aliceEp, bool corruptSignature = false) {
  uint8_t buf[512];
  const auto& keys = alice.Keys();
  const size_t n = SSU2WriteRelayRequestBlock(
      buf, sizeof(buf), nonce, tag, uint32_t(i2p::util::NowSeconds()), 2, aliceEp, bob.Ident(), charlie.Ident(),
      [&](const uint8_t* d, size_t len, uint8_t* sig) {
        keys.Sign(d, len, sig);
        if (corruptSignature) sig[3] ^= 0x10;
      },
      keys.GetSignatureLen());
  return Bytes(buf + 3, buf + n);  // without the block header
}

// What Bob hands Charlie: flag, Alice's hash, the RelayRequest from its nonce on.
Bytes RelayIntro(const TestRouter& alice, const Bytes& request) {
  Bytes intro{0};
  intro.insert(intro.end(), alice.Ident().data(), alice.Ident().data() + 32);
  intro.insert(intro.end(), request.begin() + 1, request.end());
  return intro;
}

TEST(SSU2RelayFakeSessions, CharlieAnswersEachIntroWithItsCode) {
  LoopbackRecords loopback;
  struct Case {
    const char* name;
    const char* aliceAt;  // the endpoint in her request
    bool corrupt;
    int code;
    const char* logged;  // null: none expected
  } cases[] = {
      {"served family", "127.0.0.1", false, eSSU2RelayResponseCodeAccept, nullptr},
      {"family not served", "::1", false, eSSU2RelayResponseCodeCharlieUnsupportedAddress,
       "SSU2: RelayIntro unsupported address"},
      {"bad signature", "::1", true, eSSU2RelayResponseCodeCharlieSignatureFailure,
       "SSU2: RelayIntro signature verification failed"},
  };
  TestRouter alice, bob, charlie;
  charlie.Learn(alice);
  charlie.Start();  // an IPv4 socket only
  uint32_t nonce = 0x51000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Peer bobSocket;
    auto atCharlie = std::make_shared<FakeSession>(charlie.Server(), bob, bobSocket.Port());
    const auto request = RelayRequest(alice, bob, charlie, ++nonce, 77,
                                      udp::endpoint(boost::asio::ip::make_address(c.aliceAt), 30777), c.corrupt);
    const auto intro = RelayIntro(alice, request);
    charlie.OnServerThread([&] { atCharlie->OnRelayIntroBlock(intro.data(), intro.size(), 0); });
    const auto blocks = OpenBlocks(bobSocket.Next(), bob.IntroKey());
    const Bytes* response = Find(blocks, eSSU2BlkRelayResponse);
    ASSERT_TRUE(response) << log.Text();
    ASSERT_GE(response->size(), 6u);
    EXPECT_EQ((*response)[1], c.code);
    EXPECT_EQ(i2p::util::BufBE32(response->data() + 2), nonce);
    // Only an accepted intro punches a hole towards Alice.
    // Its session is known by the complement of the nonce written twice.
    uint8_t twice[8];
    i2p::util::PutBE32(twice, nonce);
    i2p::util::PutBE32(twice + 4, nonce);
    std::shared_ptr<SSU2Session> punch;
    charlie.OnServerThread([&] { punch = charlie.Server().FindSessionByConnID(~SSU2ReadConnID(twice)); });
    EXPECT_EQ(punch != nullptr, c.code == eSSU2RelayResponseCodeAccept);
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
    }
    if (c.code == eSSU2RelayResponseCodeAccept) {
      // The same intro again: a hole-punch session for the nonce exists, nothing is sent.
      charlie.OnServerThread([&] { atCharlie->OnRelayIntroBlock(intro.data(), intro.size(), 0); });
      EXPECT_TRUE(bobSocket.Next().empty());
    }
  }
}

TEST(SSU2RelayFakeSessions, BobIgnoresASecondRequestWithTheSameNonce) {
  LoopbackRecords loopback;
  TestRouter alice, bob, charlie;
  bob.Start();
  Peer aliceSocket, charlieSocket;
  auto aliceAtBob = std::make_shared<FakeSession>(bob.Server(), alice, aliceSocket.Port());
  auto charlieAtBob = std::make_shared<FakeSession>(bob.Server(), charlie, charlieSocket.Port());
  constexpr uint32_t kTag = 0x7a6b5c4d;
  bob.OnServerThread([&] { ASSERT_TRUE(bob.Server().AddRelay(kTag, charlieAtBob)); });
  const udp::endpoint aliceEp(boost::asio::ip::make_address("127.0.0.1"), 30778);

  struct Step {
    uint32_t nonce;
    bool forwarded;
    size_t pending;  // Charlie's session's pending relays afterwards
  } steps[] = {
      {0x1001, true, 1},
      {0x1001, false, 1},  // the same nonce again
      {0x1002, true, 2},
      {0x1001, false, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.nonce);
    LogCapture log;
    const auto request = RelayRequest(alice, bob, charlie, s.nonce, kTag, aliceEp);
    bob.OnServerThread([&] { aliceAtBob->OnRelayRequestBlock(request.data(), request.size()); });
    const auto sent = charlieSocket.Next();
    size_t pending = 0;
    bob.OnServerThread([&] { pending = charlieAtBob->GetNumPendingRelays(); });
    EXPECT_EQ(pending, s.pending);
    if (s.forwarded) {
      const auto blocks = OpenBlocks(sent, charlie.IntroKey());
      const Bytes* intro = Find(blocks, eSSU2BlkRelayIntro);
      ASSERT_TRUE(intro);
      EXPECT_EQ(*intro, RelayIntro(alice, request));
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(log.Count("SSU2: Relay request nonce " + std::to_string(s.nonce) + " already exists. Ignore"), 1)
          << log.Text();
    }
    EXPECT_TRUE(aliceSocket.Next().empty());  // Alice hears nothing from Bob either way
  }
}

}  // namespace
}  // namespace ssu2_server_test
