// The tunnel hop's transport sender against a transports manager with fake sessions: the
// first batches go through the manager, the first one after the session is up pins it, later
// ones go to it directly until it is gone.

#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "transport/TransportsTestUtil.h"
#include "tunnel/TunnelTransportSender.h"

namespace {

using i2p::transport::Transports;
using i2p::tunnel::TunnelTransportSender;
using zorv_test::Drain;
using zorv_test::FakeSession;
using zorv_test::TestMessage;
using zorv_test::TestRouterInfo;
using IdentHash = i2p::data::IdentHash;
using MessageList = std::list<std::shared_ptr<i2p::I2NPMessage>>;

MessageList Batch(int n) {
  MessageList msgs;
  for (int i = 0; i < n; i++) msgs.push_back(TestMessage());
  return msgs;
}

class TunnelTransportSenderTest : public testing::Test {
 protected:
  void SetUp() override {
    m_Transports.SetEnvironment(m_World.Environment());
    m_Ident = zorv_test::NewRouterIdentity();
    m_Router = std::make_shared<TestRouterInfo>(m_Ident);
    m_World.Add(m_Router);
  }
  const IdentHash& Hash() const { return m_Ident->GetIdentHash(); }
  size_t Waiting() {
    auto peer = m_Transports.FindPeer(Hash());
    return peer ? peer->delayedMessages.size() : 0;
  }

  zorv_test::FakeClock m_Clock;
  zorv_test::FakeRouterWorld m_World;  // the connect step keeps every peer waiting
  Transports m_Transports;
  std::shared_ptr<const i2p::data::IdentityEx> m_Ident;
  std::shared_ptr<TestRouterInfo> m_Router;
};

TEST_F(TunnelTransportSenderTest, PinsTheSessionOnceItIsUpAndDropsItWhenItIsGone) {
  // the manager knows the peer and waits for its connection
  m_Transports.SendMessages(Hash(), Batch(1));
  Drain(m_Transports);
  ASSERT_EQ(Waiting(), 1u);
  auto session = std::make_shared<FakeSession>(m_Router, "10.1.2.3");
  m_Transports.PeerConnected(session);  // handled at the next run of the loop

  TunnelTransportSender sender(m_Transports);
  sender.SendMessagesTo(Hash(), Batch(2));  // first batch: through the manager
  EXPECT_TRUE(sender.HasPendingTransport());
  sender.SendMessagesTo(Hash(), Batch(3));  // still connecting: through the manager again
  EXPECT_TRUE(sender.HasPendingTransport());
  EXPECT_EQ(sender.GetCurrentSession(), nullptr);
  EXPECT_EQ(session->NumSent(), 0u);
  Drain(m_Transports);
  EXPECT_EQ(session->NumSent(), 1u + 2u + 3u);  // the waiting message, then both batches

  sender.SendMessagesTo(Hash(), Batch(4));  // the fulfilled hand-over pins the session
  EXPECT_EQ(sender.GetCurrentSession(), session);
  EXPECT_FALSE(sender.HasPendingTransport());
  EXPECT_EQ(session->NumSent(), 10u);  // sent directly, without a run of the loop
  sender.SendMessagesTo(Hash(), Batch(1));
  EXPECT_EQ(session->NumSent(), 11u);

  // the session ends and the manager lets it go: the next batch asks the manager again
  m_Transports.PeerDisconnected(session);
  Drain(m_Transports);
  std::weak_ptr<FakeSession> gone = session;
  session.reset();
  ASSERT_TRUE(gone.expired());
  m_Transports.SendMessages(Hash(), Batch(1));  // a new peer entry that waits again
  Drain(m_Transports);
  const size_t before = Waiting();
  sender.SendMessagesTo(Hash(), Batch(2));
  EXPECT_EQ(sender.GetCurrentSession(), nullptr);
  EXPECT_TRUE(sender.HasPendingTransport());
  Drain(m_Transports);
  EXPECT_EQ(Waiting(), before + 2);
}

TEST_F(TunnelTransportSenderTest, HandOverFulfilledEmptyIsReplacedAndLvalueListsAreEmptied) {
  TunnelTransportSender sender(m_Transports);
  MessageList first = Batch(2);
  sender.SendMessagesTo(Hash(), first);
  EXPECT_TRUE(first.empty());
  Drain(m_Transports);  // queued: the future holds no session
  EXPECT_EQ(Waiting(), 2u);
  MessageList second = Batch(1);
  sender.SendMessagesTo(Hash(), second);
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(sender.HasPendingTransport());  // a new hand-over replaced the empty one
  EXPECT_EQ(sender.GetCurrentSession(), nullptr);
  Drain(m_Transports);
  EXPECT_EQ(Waiting(), 3u);

  // a session that is not established is not pinned either
  auto session = std::make_shared<FakeSession>(m_Router, "10.1.2.4");
  session->SetEstablished(false);
  m_Transports.PeerConnected(session);
  Drain(m_Transports);
  sender.SendMessagesTo(Hash(), Batch(1));  // the pending future was fulfilled empty: new one
  Drain(m_Transports);
  sender.SendMessagesTo(Hash(), Batch(1));
  EXPECT_EQ(sender.GetCurrentSession(), nullptr);
  EXPECT_TRUE(sender.HasPendingTransport());

  sender.Reset();
  EXPECT_FALSE(sender.HasPendingTransport());
  sender.SendMessagesTo(Hash(), MessageList{});  // an empty list starts nothing
  EXPECT_FALSE(sender.HasPendingTransport());
}

}  // namespace
