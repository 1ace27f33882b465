// The peer test between three SSU2 servers over loopback in one process (Alice tests, Bob
// relays, Charlie answers): the result codes as Alice sees them and the status each gives,
// a duplicate nonce at Bob, and Alice's handling of out-of-session messages 5 and 7 sent to
// her from a plain socket (the status they set, the symmetric-NAT error, the answer 6).

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "SSU2ServerTestUtil.h"
#include "SSU2TestUtil.h"
#include "transport/SSU2PeerTest.h"
#include "transport/SSU2PeerTestSession.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {
namespace {

using namespace i2p::transport;

constexpr int kOK = 0, kFirewalled = 1, kUnknown = 2;

RecordOptions Tester(i2p::data::SigningKeyType type = i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519) {
  RecordOptions o;
  o.peerTesting = true;
  o.introducer = true;
  o.signingType = type;
  return o;
}

bool HasLine(LogCapture& log, const std::string& text) {
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

size_t CountSessionsInState(TestRouter& r, int state) {
  size_t n = 0;
  for (auto& s : r.Server().GetSessions())
    if (s->GetState() == state) n++;
  return n;
}

std::shared_ptr<SSU2Session> SessionTo(TestRouter& from, const TestRouter& to) {
  std::shared_ptr<SSU2Session> s;
  from.OnServerThread([&] { s = from.Server().FindSession(to.Ident()); });
  return s;
}

// Alice, Bob and Charlie, each knowing the others; Charlie linked to Bob when asked.
struct Trio {
  LoopbackRecords loopback;
  TestRouter alice, bob, charlie;
  explicit Trio(const RecordOptions& aliceOptions = Tester()) : alice(aliceOptions), bob(Tester()), charlie(Tester()) {
    for (auto* r : {&alice, &bob, &charlie})
      for (auto* o : {&alice, &bob, &charlie})
        if (r != o) r->Learn(*o);
    alice.Start();
    bob.Start();
    charlie.Start();
  }
  bool Link(TestRouter& from, TestRouter& to) {
    const size_t before = from.NumConnected();
    return from.Dial(to) && WaitUntil([&] {
             auto s = SessionTo(from, to);
             return from.NumConnected() > before && s && s->IsEstablished();
           });
  }
};

struct CodeCase {
  const char* name;
  int code;              // what Charlie (or Bob) answers
  int statusBefore;      // Alice's IPv4 status while she tests
  int statusAfter;
  bool testing = true;   // her testing flag when message 4 comes (a test of hers runs)
};

class SSU2PeerTestCodes : public ::testing::TestWithParam<CodeCase> {};

// Each case sets up the one fault that decides the code; Alice logs it with its source and
// sets Unknown unless she is Firewalled, and her test session ends at once.
TEST_P(SSU2PeerTestCodes, AliceLogsTheCodeAndSetsTheStatus) {
  const auto c = GetParam();
  LogCapture log("debug");
  // Code 64 needs an Alice whose signatures are longer than Charlie's.
  Trio t(c.code == 64 ? Tester(i2p::crypto::SIGNING_KEY_TYPE_ECDSA_SHA384_P384) : Tester());
  t.bob.Server().SetConnectTimeout(std::chrono::seconds(20));
  switch (c.code) {
    case 2:
      break;  // Bob has no session but Alice's
    case 64:
      t.alice.SetSigning(TestRouter::Signing::Short);
      break;
    case 65:
      t.charlie.SetLocalPeerTesting(false);
      break;
    case 67:
      t.alice.SetSigning(TestRouter::Signing::Corrupt);
      break;
    case 68:
      ASSERT_TRUE(t.Link(t.alice, t.charlie));
      break;
    case 70:
      t.charlie.Forget(t.alice.Ident());
      t.charlie.SetReceivedRecords(TestRouter::Records::Refuse);
      break;
  }
  if (c.code != 2) {
    ASSERT_TRUE(t.Link(t.charlie, t.bob));
  }
  ASSERT_TRUE(t.Link(t.alice, t.bob));
  t.alice.SetStatus(c.statusBefore);
  t.alice.SetTesting(c.testing);
  auto ab = SessionTo(t.alice, t.bob);
  ASSERT_TRUE(ab);
  t.alice.OnServerThread([&] { ab->SendPeerTest(); });
  const std::string line = "SSU2: Peer test 4 error code " + std::to_string(c.code) + " from ";
  ASSERT_TRUE(WaitUntil([&] { return HasLine(log, line); }, std::chrono::seconds(10))) << c.name;
  // The answer is handled on the server thread before any later task there.
  t.alice.OnServerThread([] {});
  ASSERT_TRUE(WaitUntil([&] { return t.alice.Status() == c.statusAfter; }, std::chrono::seconds(2)))
      << c.name << ": status " << t.alice.Status();
  // The source named is Bob for his code, Charlie for the others.
  const auto& source = c.code < 64 ? t.bob : t.charlie;
  EXPECT_TRUE(HasLine(log, line + source.Ident().ToBase64().substr(0, 4))) << c.name;
  // Alice's test session is gone, and Charlie started none (no message 5).
  EXPECT_TRUE(WaitUntil([&] { return CountSessionsInState(t.alice, eSSU2SessionStatePeerTest) == 0; })) << c.name;
  EXPECT_EQ(CountSessionsInState(t.charlie, eSSU2SessionStatePeerTest), 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SSU2PeerTestCodes,
    ::testing::Values(CodeCase{"bob has no charlie", 2, kOK, kUnknown},
                      CodeCase{"signature too short", 64, kOK, kUnknown},
                      CodeCase{"charlie does not test", 65, kUnknown, kUnknown},
                      CodeCase{"bad signature", 67, kOK, kUnknown},
                      CodeCase{"charlie knows alice", 68, kOK, kUnknown},
                      CodeCase{"alice unknown", 70, kOK, kUnknown},
                      CodeCase{"alice unknown, firewalled stays", 70, kFirewalled, kFirewalled},
                      // A test that could not run undoes no outcome of an earlier, ended one.
                      CodeCase{"charlie knows alice, no test running, ok stays", 68, kOK, kOK, false},
                      CodeCase{"bob has no charlie, no test running, ok stays", 2, kOK, kOK, false}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(SSU2PeerTest, ReachableAliceEndsOkAndEveryTestSessionGoes) {
  LogCapture log("debug");
  Trio t;
  ASSERT_TRUE(t.Link(t.charlie, t.bob));
  ASSERT_TRUE(t.Link(t.alice, t.bob));
  t.alice.SetStatus(kUnknown);
  t.alice.SetTesting(true);
  // Through the server, as the transports manager starts it.
  ASSERT_TRUE(t.alice.Server().StartPeerTest(t.bob.Parsed(), true));
  ASSERT_TRUE(WaitUntil([&] { return t.alice.Status() == kOK; }, std::chrono::seconds(10))) << t.alice.Status();
  EXPECT_FALSE(t.alice.Testing());
  // Message 6 reaches Charlie, message 7 reaches Alice: both test sessions are removed.
  EXPECT_TRUE(WaitUntil([&] { return HasLine(log, "SSU2: PeerTest msg=7 code=0"); }));
  EXPECT_TRUE(WaitUntil([&] {
    return CountSessionsInState(t.alice, eSSU2SessionStatePeerTest) == 0 &&
           CountSessionsInState(t.charlie, eSSU2SessionStatePeerTest) == 0;
  }));
  EXPECT_EQ(t.alice.Error(), 0);
  // Bob and Charlie stay as they were.
  EXPECT_EQ(t.bob.Status(), kUnknown);
  EXPECT_EQ(t.charlie.Status(), kUnknown);
}

TEST(SSU2PeerTest, ForcedFirewallIgnoresMessageFiveAndEndsFirewalled) {
  LogCapture log("debug");
  Trio t;
  ASSERT_TRUE(t.Link(t.charlie, t.bob));
  ASSERT_TRUE(t.Link(t.alice, t.bob));
  t.alice.Server().SetFirewallForced(true, true);
  t.alice.SetStatus(kUnknown);
  t.alice.SetTesting(true);
  auto ab = SessionTo(t.alice, t.bob);
  t.alice.OnServerThread([&] { ab->SendPeerTest(); });
  ASSERT_TRUE(WaitUntil([&] { return t.alice.Status() == kFirewalled; }, std::chrono::seconds(10))) << t.alice.Status();
  // Message 5 came (Charlie answered code 0): its line is written on Alice's server thread
  // as she starts handling it, so once her thread has run a task after it, it was handled.
  // The status stays Firewalled.
  ASSERT_TRUE(WaitUntil([&] { return HasLine(log, "SSU2: PeerTest msg=5 code=0"); }, std::chrono::seconds(10)));
  t.alice.OnServerThread([] {});
  EXPECT_EQ(t.alice.Status(), kFirewalled);
  EXPECT_FALSE(HasLine(log, "SSU2: PeerTest msg=7 ")) << "Alice answered message 5";
}

TEST(SSU2PeerTest, SameNonceTwiceAtBobReachesCharlieOnce) {
  LogCapture log("debug");
  Trio t;
  ASSERT_TRUE(t.Link(t.charlie, t.bob));
  ASSERT_TRUE(t.Link(t.alice, t.bob));
  auto ab = SessionTo(t.alice, t.bob);
  const uint32_t nonce = 0x0BADCAFE;
  t.alice.OnServerThread([&] {
    uint8_t block[400];
    const size_t n = ab->WritePeerTestBlock(block, sizeof(block), nonce);
    ASSERT_GT(n, 0u);
    ab->SendData(block, n, 1);
    ab->SendData(block, n, 1);
  });
  ASSERT_TRUE(WaitUntil([&] { return HasLine(log, "SSU2: Peer test 1 nonce " + std::to_string(nonce) + " already exists. Ignored"); }));
  // Charlie accepted the one message 2 he got.
  ASSERT_TRUE(WaitUntil([&] { return HasLine(log, "SSU2: PeerTest msg=3 code=0"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t twos = 0;
  for (const auto& l : log.Lines())
    if (l.find("SSU2: PeerTest msg=2 code=0") != std::string::npos) twos++;
  EXPECT_EQ(twos, 1u);
}

// ---------------------------------------------------------------------------------------
// Out-of-session messages to Alice

struct OutOfSessionCase {
  const char* name;
  uint8_t msg;
  bool nonceMatches;
  bool forced;            // ssu2.firewalled4
  int statusBefore, errorBefore;
  int reportedPortDelta;  // Address block: Alice's port plus this
  int statusAfter, errorAfter;
  bool answered;          // message 6 comes back
};

class SSU2PeerTestAtAlice : public ::testing::TestWithParam<OutOfSessionCase> {};

TEST_P(SSU2PeerTestAtAlice, OutOfSessionMessageSetsStatusAndError) {
  const auto c = GetParam();
  LogCapture log;
  LoopbackRecords loopback;
  TestRouter alice(Tester());
  alice.Start();
  alice.Server().SetFirewallForced(true, c.forced);
  alice.SetStatus(c.statusBefore);
  alice.SetError(c.errorBefore);
  boost::asio::io_context io;
  udp::socket charlie(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  charlie.non_blocking(true);
  std::array<uint8_t, 32> charlieIntro;
  RAND_bytes(charlieIntro.data(), 32);
  const uint32_t nonce = 0x11223344;
  uint8_t xb[8];
  i2p::util::PutBE32(xb, nonce);
  i2p::util::PutBE32(xb + 4, nonce);
  const uint64_t x = SSU2ReadConnID(xb);
  std::shared_ptr<SSU2PeerTestSession> test;
  alice.OnServerThread([&] {
    test = std::make_shared<SSU2PeerTestSession>(alice.Server(), x, 0);
    // Charlie's address as message 4 would have set it.
    auto a = std::make_shared<i2p::data::RouterInfo::Address>();
    a->transportStyle = i2p::data::RouterInfo::eTransportSSU2;
    a->host = charlie.local_endpoint().address();
    a->port = charlie.local_endpoint().port();
    a->caps = i2p::data::RouterInfo::eV4 | i2p::data::RouterInfo::eSSUTesting;
    std::memcpy(a->i.data(), charlieIntro.data(), 32);
    test->SetAddress(a);
    ASSERT_TRUE(alice.Server().AddSession(test));
  });
  // Charlie's data: the block from offset 3 is copied into message 6.
  std::vector<uint8_t> data(10 + 6 + 64, 0x5A);
  data[0] = 2;
  i2p::util::PutBE32(data.data() + 1, c.nonceMatches ? nonce : nonce + 1);
  data[9] = 6;
  uint8_t payload[300];
  size_t n = SSU2WriteDateTimeBlock(payload, sizeof(payload), uint32_t(i2p::util::NowSeconds()));
  n += SSU2WriteAddressBlock(payload + n, sizeof(payload) - n,
                             udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                           uint16_t(alice.Port() + c.reportedPortDelta)));
  n += SSU2FramePeerTestBlock(payload + n, sizeof(payload) - n, c.msg, 0, nullptr, data.data(), data.size());
  SSU2LongHeader h;
  h.destConnID = x;
  h.sourceConnID = ~x;
  h.packetNum = 77;
  h.type = eSSU2PeerTest;
  const auto wire = SSU2SealOutOfSessionMessage(h, payload, n, alice.IntroKey().data());
  charlie.send_to(boost::asio::buffer(wire), alice.Endpoint());
  // The session counts the message's bytes once it is opened, and handles its blocks in the
  // same task on the server thread: a count seen from a task of that thread means the message
  // was handled, whatever it changed or left alone (and an answer was sent then).
  ASSERT_TRUE(WaitUntil([&] {
    uint64_t bytes = 0;
    alice.OnServerThread([&] { bytes = test->GetNumReceivedBytes(); });
    return bytes > 0;
  }, std::chrono::seconds(10))) << c.name;
  EXPECT_EQ(alice.Status(), c.statusAfter) << c.name;
  EXPECT_EQ(alice.Error(), c.errorAfter) << c.name;
  if (!c.nonceMatches) {
    EXPECT_TRUE(WaitUntil([&] { return HasLine(log, "SSU2: Peer test 5 nonce mismatch"); })) << c.name;
  }
  std::vector<uint8_t> got(1500);
  boost::system::error_code ec;
  udp::endpoint from;
  size_t len = 0;
  // an answer is on its way already: a bounded wait for it; no answer: none is there now
  WaitUntil([&] {
    len = charlie.receive_from(boost::asio::buffer(got), from, 0, ec);
    return !ec || !c.answered;
  }, std::chrono::seconds(5));
  EXPECT_EQ(!ec && len > 0, c.answered) << c.name;
  if (!ec && len > 0) {
    SSU2LongHeader rh;
    std::vector<uint8_t> plain;
    ASSERT_EQ(SSU2OpenOutOfSessionMessage(got.data(), len, charlieIntro.data(), eSSU2PeerTest, rh, plain),
              SSU2OpenResult::Ok);
    EXPECT_EQ(rh.destConnID, ~x);
    EXPECT_EQ(rh.sourceConnID, x);
    // Message 6 carries the data of message 5 and Charlie's endpoint as Alice saw it.
    uint8_t expected[300];
    const size_t e = SSU2FramePeerTestBlock(expected, sizeof(expected), 6, 0, nullptr, data.data(), data.size());
    const std::string plainHex = zorv_test::ToHex(plain);
    EXPECT_NE(plainHex.find(zorv_test::ToHex(std::vector<uint8_t>(expected, expected + e))), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SSU2PeerTestAtAlice,
    ::testing::Values(
        OutOfSessionCase{"seven_same_port_clears_symmetric_nat", 7, true, false, kFirewalled, 3, 0, kFirewalled, 0, false},
        OutOfSessionCase{"seven_other_port_sets_symmetric_nat", 7, true, false, kFirewalled, 0, 1, kFirewalled, 3, false},
        OutOfSessionCase{"seven_while_ok_changes_nothing", 7, true, false, kOK, 0, 1, kOK, 0, false},
        OutOfSessionCase{"five_sets_ok_and_answers_six", 5, true, false, kFirewalled, 0, 0, kOK, 0, true},
        OutOfSessionCase{"five_forced_firewall_changes_nothing", 5, true, true, kFirewalled, 0, 0, kFirewalled, 0, false},
        OutOfSessionCase{"five_nonce_mismatch_only_warns", 5, false, false, kUnknown, 0, 0, kUnknown, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ssu2_server_test
