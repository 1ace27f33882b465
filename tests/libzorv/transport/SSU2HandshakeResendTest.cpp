// The end of the handshake when one of its last datagrams is lost, between two servers of our
// own with a relay that drops exactly one chosen datagram: Alice repeats SessionConfirmed, and
// Bob answers it with an Ack at once, whether his first Ack was lost (he is established and
// acknowledges again) or the SessionConfirmed itself was (he establishes now). The repeat is
// driven through Alice's resend check at times given by the test: one second after the send,
// and earlier does nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SSU2DroppingRelay.h"
#include "SSU2ServerTestUtil.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<SSU2Session> SessionInState(TestRouter& r, int state) {
  for (const auto& s : r.Server().GetSessions())
    if (s->GetState() == state) return s;
  return nullptr;
}

// The session's resend check at a time the test chooses, on its server thread.
size_t ResendAt(TestRouter& r, const std::shared_ptr<SSU2Session>& s, uint64_t ms) {
  size_t n = 0;
  r.OnServerThread([&] { n = s->ResendDue(ms); });
  return n;
}

TEST(SSU2HandshakeResend, RepeatedSessionConfirmedGetsAnAckAtOnce) {
  using i2p::transport::eSSU2SessionStateEstablished;
  using i2p::transport::eSSU2SessionStateSessionConfirmedSent;
  // Without a token the handshake runs TokenRequest, Retry, SessionRequest, SessionCreated,
  // SessionConfirmed, then Bob's first Ack: the third datagram each way is the one lost.
  // Alice waits in SessionConfirmedSent either way; her resend check repeats SessionConfirmed.
  struct Case {
    const char* name;
    bool toBob;  // the lost datagram goes to Bob (SessionConfirmed) or to Alice (the Ack)
    // What Bob logs on the repeat: established already, he knows it by SessionConfirmed's own
    // header key (under the data phase's key its header reads a random type, Data one time in
    // 256) and answers with an Ack at once. Still waiting, he takes it as the SessionConfirmed
    // it is.
    const char* warnedAtBob;
  } cases[] = {
      {"lost first Ack", false, "SSU2: SessionConfirmed again from "},
      {"lost SessionConfirmed", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRecords loopback;
    TestRouter alice, bob;
    alice.Start();
    bob.Start();
    DroppingRelay relay(bob.Endpoint(), c.toBob, 3);
    auto r = bob.Parsed();
    auto addr = AddressAtPort(*r->GetSSU2V4Address(), relay.FrontPort());
    const uint64_t sentAt = i2p::util::NowMilliseconds();
    ASSERT_TRUE(alice.Server().CreateSession(r, addr, false));
    std::shared_ptr<SSU2Session> waiting;
    ASSERT_TRUE(WaitUntil([&] { return (waiting = SessionInState(alice, eSSU2SessionStateSessionConfirmedSent)) != nullptr; }, 2s));
    ASSERT_TRUE(WaitUntil([&] { return c.toBob ? relay.ToBob() == 3 : relay.ToAlice() == 3; }, 2s));
    // Bob is established exactly when his Ack was the loss.
    EXPECT_EQ(bob.NumConnected(), c.toBob ? 0u : 1u);
    EXPECT_EQ(alice.NumConnected(), 0u);

    LogCapture log;
    const int toBob = relay.ToBob(), toAlice = relay.ToAlice();
    // Not yet a second after the send: nothing goes out again.
    EXPECT_EQ(ResendAt(alice, waiting, sentAt + 200), 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay.ToBob(), toBob);
    EXPECT_EQ(relay.ToAlice(), toAlice);
    EXPECT_EQ(alice.NumConnected(), 0u);

    // A second later the repeat goes out, and the peer answers it at once.
    const auto start = std::chrono::steady_clock::now();
    ResendAt(alice, waiting, i2p::util::NowMilliseconds() + 1000);
    ASSERT_TRUE(WaitUntil([&] { return alice.NumConnected() == 1 && bob.NumConnected() == 1; }, 3s)) << log.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);  // before any timer of its own
    if (c.warnedAtBob) {
      EXPECT_TRUE(log.WaitFor(c.warnedAtBob)) << log.Text();
    }
    EXPECT_EQ(alice.Connected(0)->GetState(), eSSU2SessionStateEstablished);
  }
}

}  // namespace
}  // namespace ssu2_server_test
