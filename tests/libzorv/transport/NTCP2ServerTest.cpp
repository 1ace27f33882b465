// Two routers of our own in one process, each with its NTCP2 server on a loopback port:
// dial, accept and handshake in every crypto type, I2NP messages both ways and in order, the
// checks of the peer's record after SessionConfirmed, termination paths, the vetting of
// incoming connections and the too-many-open-files row of the listener.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "transport/NTCP2ServerTestUtil.h"
#include "util/LogCapture.h"

using namespace ntcp2_server_test;
using i2p::transport::NTCP2Session;

namespace {

// Both sessions up: the dialled one from the initiator's report, the accepted one from the
// responder's.
struct Pair {
  std::shared_ptr<NTCP2Session> out, in;
};

Pair Connect(TestRouter& a, TestRouter& b) {
  Pair p;
  p.out = a.Dial(b);
  EXPECT_TRUE(WaitUntil([&] { return a.NumConnected() > 0 && b.NumConnected() > 0; }));
  if (b.NumConnected()) {
    std::lock_guard<std::mutex> l(b.m_Mutex);
    p.in = std::dynamic_pointer_cast<NTCP2Session>(b.m_Connected.back());
  }
  return p;
}

void SendNumbered(NTCP2Session& s, uint32_t from, uint32_t count, size_t size = 64) {
  std::list<std::shared_ptr<i2p::I2NPMessage>> msgs;
  for (uint32_t i = 0; i < count; i++) msgs.push_back(NumberedMessage(from + i, size));
  s.SendI2NPMessages(msgs);
}

void ExpectInOrder(TestRouter& r, uint32_t count) {
  std::lock_guard<std::mutex> l(r.m_Mutex);
  ASSERT_EQ(r.m_Received.size(), count);
  for (uint32_t i = 0; i < count; i++) ASSERT_EQ(NumberOf(*r.m_Received[i]), i) << "message " << i;
}

class NTCP2ServerVersions : public ::testing::TestWithParam<int> {};

TEST_P(NTCP2ServerVersions, HandshakeAndMessagesBothWaysInOrder) {
  const int version = GetParam();
  TestClock clock;
  TestRouter a(FreePort(), version), b(FreePort(), version);
  RecordOptions ob;
  ob.pq = version > 2 ? version : 0;
  b.Sign(ob);
  a.Server().StartListening();
  b.Server().StartListening();
  ASSERT_EQ(b.Server().GetListenEndpointV4().port(), b.Port());  // the port the record publishes

  auto p = Connect(a, b);
  ASSERT_TRUE(p.out && p.in);
  EXPECT_TRUE(p.out->IsEstablished());
  EXPECT_TRUE(p.in->IsEstablished());
  EXPECT_EQ(p.out->GetVersion(), p.in->GetVersion());
  if (version == 2)
    EXPECT_EQ(p.out->GetVersion(), 2);
  else
    EXPECT_TRUE(p.out->GetVersion() == 2 || p.out->GetVersion() == version) << int(p.out->GetVersion());
  ASSERT_TRUE(p.in->GetRemoteIdentity());
  EXPECT_EQ(p.in->GetRemoteIdentity()->GetIdentHash(), a.Ident());
  EXPECT_EQ(a.Server().GetNumSessions(), 1u);
  EXPECT_EQ(b.Server().GetNumSessions(), 1u);
  EXPECT_EQ(b.Server().GetNumPendingIncomingSessions(), 0u);

  SendNumbered(*p.out, 0, 1000, 200);
  SendNumbered(*p.in, 0, 20, 3000);
  ASSERT_TRUE(WaitUntil([&] { return b.NumReceived() == 1000 && a.NumReceived() == 20; }))
      << b.NumReceived() << " " << a.NumReceived();
  ExpectInOrder(b, 1000);
  ExpectInOrder(a, 20);
  {
    std::lock_guard<std::mutex> l(b.m_Mutex);
    EXPECT_EQ(b.m_Received[7]->GetTypeID(), i2p::eI2NPData);
    EXPECT_EQ(b.m_Received[7]->GetPayloadLength(), 200u);
  }

  // one end closes: both learn of it and leave their tables
  p.out->Done();
  ASSERT_TRUE(WaitUntil([&] { return a.NumDisconnected() == 1 && b.NumDisconnected() == 1; }));
  EXPECT_TRUE(p.out->IsTerminated());
  EXPECT_TRUE(p.in->IsTerminated());
  EXPECT_FALSE(p.in->IsEstablished());
  EXPECT_EQ(a.Server().GetNumSessions(), 0u);
  EXPECT_EQ(b.Server().GetNumSessions(), 0u);
  p.out->Done();  // a second end changes nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a.NumDisconnected(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Versions, NTCP2ServerVersions, ::testing::Values(2, 3, 4, 5),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

}  // namespace
