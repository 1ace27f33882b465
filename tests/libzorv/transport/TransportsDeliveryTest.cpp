// The transports manager's delivery path and session notices, driven with fake sessions and a
// fake network database: the waiting queue's limits, loopback delivery, the end of a connect
// attempt, trusted routes for inbound sessions, the clean-up of peers without a session and
// the subnet counts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "i2np/I2NPDispatch.h"
#include "transport/TransportsTestUtil.h"
#include "util/LogCapture.h"

namespace {

using i2p::transport::Peer;
using i2p::transport::Transports;
using zorv_test::Drain;
using zorv_test::FakeSession;
using zorv_test::TestMessage;
using zorv_test::TestRouterInfo;
using IdentHash = i2p::data::IdentHash;

// Base for the tests that drive a manager without calling Start. SendMessages, PeerConnected and
// PeerDisconnected leave work for the loop, and Drain runs it, so assertions on peers and sessions
// come after a Drain.
class TransportsDeliveryTest : public testing::Test {
 protected:
  // WaitingQueueLimits also calls this by hand for each of its rows, so it must stay repeatable:
  // it replaces the manager and the identity but leaves m_World as it is. State in m_World is
  // looked up by hash, so a new identity starts without old marks.
  void SetUp() override {
    m_Transports = std::make_unique<Transports>();
    m_Transports->SetEnvironment(m_World.Environment());
    // With this check off a connected session does not raise the subnet count, as
    // SubnetCountsFollowTheReservedCheck shows, so the tests that read those counts depend on it.
    m_Transports->SetCheckReserved(true);
    m_Ident = zorv_test::NewRouterIdentity();
  }

  const IdentHash& Hash() const { return m_Ident->GetIdentHash(); }

  // Sends n messages (each with a drop counter) to the router and runs the loop.
  void Send(const IdentHash& to, int n, std::atomic<int>* drops = nullptr) {
    // SendMessages empties the list it is given, so a list has to be built for each call.
    Transports::MessageList msgs;
    for (int i = 0; i < n; i++) msgs.push_back(TestMessage(drops));
    m_Transports->SendMessages(to, msgs);
    Drain(*m_Transports);
  }

  // Gives 0 both for a missing entry and for an entry with an empty queue. Tests that must tell
  // the two apart also ask FindPeer.
  size_t Waiting(const IdentHash& h) {
    auto peer = m_Transports->FindPeer(h);
    return peer ? peer->delayedMessages.size() : 0;
  }

  // Members are destroyed in reverse order, so the manager goes before the world whose environment
  // it was given and before the clock. Keep m_Transports below both.
  zorv_test::FakeClock m_Clock;
  zorv_test::FakeRouterWorld m_World;
  std::unique_ptr<Transports> m_Transports;
  std::shared_ptr<const i2p::data::IdentityEx> m_Ident;
};

TEST_F(TransportsDeliveryTest, WaitingQueueLimits) {
  // queued before: how many messages wait already; sent: the new ones (all with a drop
  // callback); banned: the router's profile is in its unreachable window when they arrive
  struct Case {
    const char* name;
    int queued, sent;
    bool banned;
    size_t waitingAfter;  // 0 with peerErased
    int drops;
    bool peerErased;
    // Null means that the last send may log no "Transports: " line at warning level.
    const char* warning;
  };
  // The limit is judged on the queue as it stands before a batch: 75 waiting still takes all 5 and
  // ends at 80, while 76 refuses 3 of 3. A banned profile matters only when a batch takes the
  // queue from 14 to 15; 13 to 14 and 15 to 16 both pass. The two rows that erase the peer expect
  // no drop callback at all.
  const Case cases[] = {
      {"14 + 1 with a good profile", 14, 1, false, 15, 0, false, nullptr},
      {"14 + 1 banned: the profile check drops the peer", 14, 1, true, 0, 0, true,
       " is banned. Peer dropped"},
      {"13 + 1 banned: below the check", 13, 1, true, 14, 0, false, nullptr},
      {"15 + 1 banned: past the check", 15, 1, true, 16, 0, false, nullptr},
      {"75 takes a batch whole", 75, 5, false, 80, 0, false, nullptr},
      {"76 refuses droppable messages", 76, 3, false, 76, 3, false, nullptr},
      {"149 still refuses them one by one", 149, 2, false, 149, 2, false, nullptr},
      {"150 erases the entry", 150, 1, false, 0, 0, true, " exceeds 150"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager and a new hash for each row, so neither a queue nor a profile mark carries
    // over from the row before.
    SetUp();
    // The fake connect step keeps the peer waiting; fill its queue to the starting length
    // without drop callbacks, in batches below the profile check.
    const int first = std::min(c.queued, 14);
    Send(Hash(), first);
    if (c.queued > first) Send(Hash(), c.queued - first);
    ASSERT_EQ(Waiting(Hash()), size_t(c.queued));
    // The mark has to come after the filling. In the "15 + 1" row the second filling batch takes
    // the queue from 14 to 15, the very step at which a banned profile drops the peer, so an
    // earlier mark would erase the entry before the send under test.
    if (c.banned) m_World.unreachableProfiles.insert(Hash());
    // Capturing starts after the filling, so the text holds just what the last send logged.
    LogCapture log("warn");
    std::atomic<int> drops{0};
    Send(Hash(), c.sent, &drops);
    EXPECT_EQ(m_Transports->FindPeer(Hash()) == nullptr, c.peerErased);
    if (!c.peerErased) {
      EXPECT_EQ(Waiting(Hash()), c.waitingAfter);
    }
    EXPECT_EQ(drops.load(), c.drops);
    const std::string text = log.Text();
    if (c.warning) {
      EXPECT_NE(text.find("Transports: "), std::string::npos);
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
      EXPECT_NE(text.find(Hash().ToBase64()), std::string::npos) << text;
    } else
      EXPECT_EQ(text.find("Transports: "), std::string::npos) << text;
  }
}

// Above the limit the choice is made message by message: the two with a drop callback are refused
// and reported, while the plain one between them is still queued, which takes the queue from 76 to
// 77.
TEST_F(TransportsDeliveryTest, MessagesWithoutDropCallbackStillQueueAbove76) {
  Send(Hash(), 14);
  Send(Hash(), 62);
  ASSERT_EQ(Waiting(Hash()), 76u);
  std::atomic<int> drops{0};
  Transports::MessageList msgs{TestMessage(&drops), TestMessage(), TestMessage(&drops)};
  m_Transports->SendMessages(Hash(), msgs);
  Drain(*m_Transports);
  EXPECT_EQ(drops.load(), 2);
  EXPECT_EQ(Waiting(Hash()), 77u);
}

TEST_F(TransportsDeliveryTest, OwnHashGoesToTheLoopbackCollector) {
  auto& targets = i2p::GetI2NPDispatchTargets();
  // GetI2NPDispatchTargets returns a reference to state shared beyond this test. The handlers set
  // below capture the local vector by reference, so leaving them in place would let later tests
  // write to a dead object.
  const auto saved = targets;
  std::vector<uint8_t> delivered;
  targets.netDbPostI2NPMsg = [&](std::shared_ptr<i2p::I2NPMessage> m) { delivered.push_back(m->GetTypeID()); };
  targets.netDbPostDatabaseSearchReplyMsg = [&](std::shared_ptr<i2p::I2NPMessage> m) {
    delivered.push_back(m->GetTypeID());
  };
  Transports::MessageList msgs{TestMessage(nullptr, i2p::eI2NPDatabaseStore),
                               TestMessage(nullptr, i2p::eI2NPDatabaseSearchReply)};
  auto future = m_Transports->SendMessages(m_World.own, msgs);
  // The messages are moved out of the caller's list during the call itself, before the loop has
  // run.
  EXPECT_TRUE(msgs.empty());
  Drain(*m_Transports);
  // Restored before the first ASSERT, because a failing ASSERT returns from the test at once and
  // would skip the restore.
  targets = saved;
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The future still completes for loopback delivery, but with a null session, since no peer entry
  // or connect attempt was involved.
  EXPECT_EQ(future.get(), nullptr);
  EXPECT_EQ(delivered, (std::vector<uint8_t>{i2p::eI2NPDatabaseStore, i2p::eI2NPDatabaseSearchReply}));
  EXPECT_EQ(m_Transports->GetNumPeers(), 0);
  EXPECT_EQ(m_World.ConnectCalls(m_World.own), 0);
}

TEST_F(TransportsDeliveryTest, OfflineSendMessageHasNoStateButSendMessagesDelivers) {
  m_Transports->SetOnline(false);
  auto none = m_Transports->SendMessage(Hash(), TestMessage());
  // The future returned while offline has no shared state, so a caller must test valid() before it
  // waits on it or calls get().
  EXPECT_FALSE(none.valid());
  Drain(*m_Transports);
  EXPECT_EQ(Waiting(Hash()), 0u);
  // SendMessages does not look at the online flag here: the same router gets an entry and one
  // waiting message although the manager is still offline.
  m_Transports->SendMessages(Hash(), Transports::MessageList{TestMessage()});
  Drain(*m_Transports);
  EXPECT_EQ(Waiting(Hash()), 1u);
}

TEST_F(TransportsDeliveryTest, RecordsThatCannotBeReachedAreNotTried) {
  struct Case {
    const char* name;
    uint8_t transports, caps;
    const char* version;
    bool unreachableMark;
    bool tried;
  };
  // The last two rows show that an old version alone is no reason to refuse: 0.9.56 is turned down
  // with caps 0x08 but tried with 0x0A. The other refusals hold even with a recent version and the
  // better caps.
  const Case cases[] = {
      {"usable", i2p::data::RouterInfo::eNTCP2V4, 0x0A, "0.9.62", false, true},
      {"marked unreachable", i2p::data::RouterInfo::eNTCP2V4, 0x0A, "0.9.62", true, false},
      {"no reachable transport", 0, 0x0A, "0.9.62", false, false},
      {"old and not high-bandwidth", i2p::data::RouterInfo::eNTCP2V4, 0x08, "0.9.56", false, false},
      {"old but high-bandwidth", i2p::data::RouterInfo::eNTCP2V4, 0x0A, "0.9.56", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router for each row keeps the connect count at 0 before the send and leaves no peer
    // entry from an earlier row.
    auto ident = zorv_test::NewRouterIdentity();
    auto r = std::make_shared<TestRouterInfo>(ident, c.transports, c.caps, c.version);
    r->SetUnreachable(c.unreachableMark);
    m_World.Add(r);
    Send(ident->GetIdentHash(), 1);
    EXPECT_EQ(m_World.ConnectCalls(ident->GetIdentHash()), c.tried ? 1 : 0);
    // A record that is refused must also lose its entry; otherwise its message would go on waiting
    // for an attempt that was not made.
    EXPECT_EQ(m_Transports->FindPeer(ident->GetIdentHash()) != nullptr, c.tried);
  }
}

TEST_F(TransportsDeliveryTest, ConnectedOnThirdTransportExcludesTheFirstTwo) {
  using RI = i2p::data::RouterInfo;
  auto r = std::make_shared<TestRouterInfo>(m_Ident, RI::eNTCP2V4 | RI::eNTCP2V6 | RI::eSSU2V4);
  m_World.Add(r);
  // Replaces the fake connect step to put the peer in the middle of its attempts. numAttempts
  // counts those already started, so the running one is priority[numAttempts - 1], here
  // priority[2], NTCP2 over IPv4.
  m_World.onConnect = [](const IdentHash&, std::shared_ptr<Peer> p) {
    p->priority = {RI::eNTCP2V6, RI::eSSU2V4, RI::eNTCP2V4};
    p->numAttempts = 3;  // the third attempt is running
    return true;
  };
  Send(Hash(), 3);
  auto session = std::make_shared<FakeSession>(r, "10.1.2.3");
  m_Transports->PeerConnected(session);
  Drain(*m_Transports);
  // The entries before the running one have failed: priority[0] and priority[1] are combined into
  // one mask, and the transport that did connect stays out of it.
  EXPECT_EQ(m_World.excluded[Hash()], RI::eNTCP2V6 | RI::eSSU2V4);
  EXPECT_EQ(m_World.profileConnected[Hash()], 1);  // NTCP2 succeeded
  EXPECT_EQ(m_World.markedReachable[Hash()], 1);
  auto peer = m_Transports->FindPeer(Hash());
  ASSERT_TRUE(peer);
  // A successful connect ends the attempt state: the counter returns to 0, the entry lets go of
  // the router record, and the three waiting messages move to the session.
  EXPECT_EQ(peer->numAttempts, 0);
  EXPECT_EQ(peer->router, nullptr);
  EXPECT_TRUE(peer->delayedMessages.empty());
  EXPECT_EQ(session->NumSent(), 3u);
  // One update with false is the introduction sent on connecting. The periodic refresh in
  // CleanupDropsEndedSessionsAndRefreshesRouterInfo is recorded as true.
  EXPECT_EQ(session->RouterInfoUpdates(), std::vector<bool>{false});
  EXPECT_EQ(m_Transports->GetSubnetPeerCount(boost::asio::ip::make_address("10.1.2.77")), 1);

  // the next message goes straight through the session
  auto future = m_Transports->SendMessage(Hash(), TestMessage());
  Drain(*m_Transports);
  EXPECT_EQ(future.get(), session);
  EXPECT_EQ(session->NumSent(), 4u);
}

TEST_F(TransportsDeliveryTest, FirstAttemptConnectedExcludesNothing) {
  using RI = i2p::data::RouterInfo;
  auto r = std::make_shared<TestRouterInfo>(m_Ident, RI::eSSU2V4);
  m_World.Add(r);
  m_World.onConnect = [](const IdentHash&, std::shared_ptr<Peer> p) {
    p->priority = {RI::eSSU2V4, RI::eNTCP2V4};
    // With one attempt started there is nothing before the running entry, so no exclusion may be
    // reported, not even an empty mask.
    p->numAttempts = 1;
    return true;
  };
  Send(Hash(), 1);
  m_Transports->PeerConnected(std::make_shared<FakeSession>(r, "10.9.9.9"));
  Drain(*m_Transports);
  // Uses count() because operator[] would insert an entry and hide whether the manager had made
  // the call.
  EXPECT_EQ(m_World.excluded.count(Hash()), 0u);
  EXPECT_EQ(m_World.profileConnected[Hash()], 0);  // SSU2 does not mark the profile
  EXPECT_EQ(m_World.markedReachable[Hash()], 1);
}

// When a DatabaseStore for our own hash is already waiting, the session gets our record from the
// queue. The manager then sends no introduction of its own and gives the session a termination
// timeout of 10.
TEST_F(TransportsDeliveryTest, QueuedOwnRouterInfoShortensTheSession) {
  auto r = std::make_shared<TestRouterInfo>(m_Ident);
  m_World.Add(r);
  auto store = i2p::NewI2NPShortMessage();
  std::vector<uint8_t> payload(i2p::DATABASE_STORE_HEADER_SIZE + 4, 0);
  // The payload of a DatabaseStore begins with the 32-byte key of the stored record, and this is
  // what marks the message as ours. The remaining bytes stay zero.
  std::memcpy(payload.data(), m_World.own.data(), 32);
  store->Append(payload.data(), payload.size());
  // The header is filled last, because an I2NP header carries the size and checksum of the
  // payload.
  store->FillHeader(i2p::eI2NPDatabaseStore);
  m_Transports->SendMessages(Hash(), Transports::MessageList{store, TestMessage()});
  Drain(*m_Transports);
  auto session = std::make_shared<FakeSession>(r, "10.9.9.9");
  m_Transports->PeerConnected(session);
  Drain(*m_Transports);
  EXPECT_EQ(session->GetTerminationTimeout(), 10);
  EXPECT_TRUE(session->RouterInfoUpdates().empty());
  EXPECT_EQ(session->NumSent(), 2u);
}

TEST_F(TransportsDeliveryTest, UntrustedInboundUnderRestrictedRoutesIsClosed) {
  IdentHash trusted;
  trusted.data()[5] = 9;
  m_Transports->RestrictRoutesToRouters({trusted});
  LogCapture log("warn");
  // No router record, just the remote identity: this is how the tests present an incoming session.
  auto session = std::make_shared<FakeSession>(nullptr, "10.4.4.4", m_Ident);
  m_Transports->PeerConnected(session);
  Drain(*m_Transports);
  EXPECT_EQ(session->NumDone(), 1);
  // The refused session leaves neither a peer entry nor a subnet count, so closing it needs no
  // later correction.
  EXPECT_EQ(m_Transports->GetNumPeers(), 0);
  EXPECT_EQ(m_Transports->GetSubnetPeerCount(boost::asio::ip::make_address("10.4.4.4")), 0);
  EXPECT_TRUE(session->RouterInfoUpdates().empty());
  EXPECT_EQ(log.Count("Transports: Closing untrusted inbound connection from " + Hash().ToBase64()), 1);

  // the same session from a trusted router is kept and counted
  auto ok = std::make_shared<FakeSession>(nullptr, "10.4.4.5", m_Ident);
  m_Transports->RestrictRoutesToRouters({trusted, Hash()});
  m_Transports->PeerConnected(ok);
  Drain(*m_Transports);
  EXPECT_EQ(ok->NumDone(), 0);
  EXPECT_EQ(m_Transports->GetNumPeers(), 1);
  EXPECT_EQ(ok->RouterInfoUpdates(), std::vector<bool>{false});  // incoming: we introduce ourselves
  EXPECT_EQ(m_Transports->GetSubnetPeerCount(boost::asio::ip::make_address("10.4.4.4")), 1);
  m_Transports->RestrictRoutesToRouters({});
}

TEST_F(TransportsDeliveryTest, PeerWithoutSessionRemovedAtFirstCleanupAfter15s) {
  Send(Hash(), 2);
  ASSERT_TRUE(m_Transports->FindPeer(Hash()));
  // Keeps the entry alive after the table has dropped it, so that its final state can be checked
  // below.
  auto peer = m_Transports->FindPeer(Hash());
  LogCapture log("warn");
  m_Clock.AdvanceSeconds(15);
  m_Transports->CleanupPeers();  // exactly 15 s: kept
  EXPECT_TRUE(m_Transports->FindPeer(Hash()));
  // The limit is strict: 15 s after creation the entry stays, at 16 s it goes.
  m_Clock.AdvanceSeconds(1);
  m_Transports->CleanupPeers();
  EXPECT_FALSE(m_Transports->FindPeer(Hash()));
  // A further clean-up must find nothing to do; the count of 1 below would show a second warning.
  m_Transports->CleanupPeers();
  EXPECT_TRUE(peer->isTerminated);
  EXPECT_TRUE(peer->delayedMessages.empty());
  EXPECT_EQ(log.Count("Transports: Session to peer " + Hash().ToBase64() + " has not been created in 15 seconds"), 1);
}

TEST_F(TransportsDeliveryTest, CleanupDropsEndedSessionsAndRefreshesRouterInfo) {
  auto r = std::make_shared<TestRouterInfo>(m_Ident);
  m_World.Add(r);
  Send(Hash(), 1);
  auto a = std::make_shared<FakeSession>(r, "10.1.1.1"), b = std::make_shared<FakeSession>(r, "10.2.2.2");
  m_Transports->PeerConnected(a);
  m_Transports->PeerConnected(b);
  Drain(*m_Transports);
  // Ended without a PeerDisconnected notice, so the clean-up itself has to notice that the session
  // is no longer established.
  a->SetEstablished(false);
  m_Clock.AdvanceSeconds(1861);
  m_Transports->CleanupPeers();
  auto peer = m_Transports->FindPeer(Hash());
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->sessions.size(), 1u);
  EXPECT_EQ(peer->sessions.front(), b);
  EXPECT_EQ(b->RouterInfoUpdates().back(), true);
  // The next refresh is due 1860 s from now plus a spread of 0 to 419 s. At time 5000 that allows
  // 6860 to 7279.
  EXPECT_GE(peer->nextRouterInfoUpdateTime, m_Clock.Seconds() + 1860);
  EXPECT_LT(peer->nextRouterInfoUpdateTime, m_Clock.Seconds() + 1860 + 420);
}

// The sessions counted by transport, only the established ones, both address families.
TEST_F(TransportsDeliveryTest, EstablishedSessionsCountedByTransport) {
  auto r = std::make_shared<TestRouterInfo>(m_Ident);
  m_World.Add(r);
  EXPECT_EQ(m_Transports->CountEstablishedSessions().ntcp2, 0u);
  struct Made {
    const char* remote;
    i2p::data::RouterInfo::SupportedTransports type;
  };
  const Made made[] = {{"10.1.1.1", i2p::data::RouterInfo::eNTCP2V4},
                       {"10.2.2.2", i2p::data::RouterInfo::eSSU2V4},
                       {"2001:db8::1", i2p::data::RouterInfo::eSSU2V6},
                       {"10.3.3.3", i2p::data::RouterInfo::eNTCP2V4}};
  std::vector<std::shared_ptr<FakeSession>> sessions;
  // The sessions share one router record, so they gather under a single peer entry. The count
  // therefore has to go through the sessions of a peer and not just through the peers.
  for (const auto& m : made) {
    sessions.push_back(std::make_shared<FakeSession>(r, m.remote));
    sessions.back()->SetTransportType(m.type);
    m_Transports->PeerConnected(sessions.back());
  }
  Drain(*m_Transports);
  ASSERT_EQ(m_Transports->FindPeer(Hash())->sessions.size(), 4u);
  sessions[3]->SetEstablished(false);  // ended, not yet cleaned up
  const auto counts = m_Transports->CountEstablishedSessions();
  // Two NTCP2 sessions less the ended one leave 1; SSU2 counts its IPv4 and its IPv6 session
  // together and gives 2.
  EXPECT_EQ(counts.ntcp2, 1u);
  EXPECT_EQ(counts.ssu2, 2u);
}

// A failed attempt whose session object is gone before the "Transports" thread handles the
// notice still leads to the next transport.
TEST_F(TransportsDeliveryTest, FailedAttemptTriesTheNextTransportAfterTheSessionIsGone) {
  auto r = std::make_shared<TestRouterInfo>(m_Ident);
  m_World.Add(r);
  Send(Hash(), 2);
  // The first send accounts for one connect call, so a total of 2 at the end means exactly one
  // further attempt.
  ASSERT_EQ(m_World.ConnectCalls(Hash()), 1);
  {
    auto attempt = std::make_shared<FakeSession>(r, "10.1.2.3");
    // A session that ends without having been established is what the manager takes for a failed
    // attempt.
    attempt->SetEstablished(false);
    m_Transports->PeerDisconnected(attempt);
  }  // the transport has released its session before the notice runs
  Drain(*m_Transports);
  EXPECT_EQ(m_World.ConnectCalls(Hash()), 2);
  ASSERT_TRUE(m_Transports->FindPeer(Hash()));
  EXPECT_EQ(Waiting(Hash()), 2u);
}

// Both routers dialled at once: the server let the incoming session replace our attempt. The
// attempt's end is no failure: no next transport, and the messages wait for the new session.
TEST_F(TransportsDeliveryTest, ReplacedAttemptIsNoFailedAttempt) {
  auto r = std::make_shared<TestRouterInfo>(m_Ident);
  m_World.Add(r);
  Send(Hash(), 2);
  ASSERT_EQ(m_World.ConnectCalls(Hash()), 1);
  {
    auto attempt = std::make_shared<FakeSession>(r, "10.1.2.3");
    attempt->SetEstablished(false);
    // The mark is the only difference from the test above. It keeps the connect calls at 1 instead
    // of 2, while the entry and both messages stay.
    attempt->MarkReplaced();
    m_Transports->PeerDisconnected(attempt);
  }
  Drain(*m_Transports);
  EXPECT_EQ(m_World.ConnectCalls(Hash()), 1);
  ASSERT_TRUE(m_Transports->FindPeer(Hash()));
  EXPECT_EQ(Waiting(Hash()), 2u);
}

TEST_F(TransportsDeliveryTest, EndOfLastSessionWithMessagesWaitingStartsOver) {
  auto r = std::make_shared<TestRouterInfo>(m_Ident);
  m_World.Add(r);
  Send(Hash(), 1);
  auto s = std::make_shared<FakeSession>(r, "10.1.2.3");
  m_Transports->PeerConnected(s);
  Drain(*m_Transports);
  auto peer = m_Transports->FindPeer(Hash());
  ASSERT_TRUE(peer);
  // messages arrive for the peer while its only session ends
  peer->delayedMessages.push_back(TestMessage());
  // A value other than 0 makes the reset visible: starting over must begin with the first
  // transport again, not go on from the third.
  peer->numAttempts = 2;
  m_Transports->PeerDisconnected(s);
  Drain(*m_Transports);
  EXPECT_EQ(peer->numAttempts, 0);
  // One call came from the first send and one from the restart.
  EXPECT_EQ(m_World.ConnectCalls(Hash()), 2);

  // without waiting messages the entry goes, and the record's buffer may be released unless
  // the record has changes not saved yet
  for (bool unsaved : {true, false}) {
    SCOPED_TRACE(unsaved);
    r->SetUpdated(unsaved);
    // Clears the mark left by an earlier session end, so the check below reflects this pass alone.
    r->CancelBufferToDelete();
    // The first pass still has the entry from the restart above. That pass erases it, so the
    // second one has to create it again.
    if (!m_Transports->FindPeer(Hash())) Send(Hash(), 1);
    auto s2 = std::make_shared<FakeSession>(r, "10.1.2.3");
    // Connecting hands the waiting messages to the session, so its end finds an empty queue and
    // the entry is erased instead of started over.
    m_Transports->PeerConnected(s2);
    Drain(*m_Transports);
    m_Transports->PeerDisconnected(s2);
    Drain(*m_Transports);
    EXPECT_FALSE(m_Transports->FindPeer(Hash()));
    EXPECT_EQ(r->IsBufferScheduledToDelete(), !unsaved);
  }
}

// Failed attempts never lower the count of another router's established session.
TEST_F(TransportsDeliveryTest, FailedAttemptsLeaveSubnetCountsAlone) {
  const auto subnet = boost::asio::ip::make_address("10.7.7.0");
  auto established = std::make_shared<FakeSession>(nullptr, "10.7.7.1", zorv_test::NewRouterIdentity());
  m_Transports->PeerConnected(established);
  Drain(*m_Transports);
  ASSERT_EQ(m_Transports->GetSubnetPeerCount(subnet), 1);

  auto r = std::make_shared<TestRouterInfo>(m_Ident);
  m_World.Add(r);
  // Creates the waiting entry to which the failed attempts below belong.
  Send(Hash(), 1);
  for (int i = 0; i < 3; i++) {
    // In the same subnet as the established session. If an ended attempt lowered the count, the
    // first pass would already take it from 1 to 0.
    auto attempt = std::make_shared<FakeSession>(r, "10.7.7.2");
    attempt->SetEstablished(false);
    m_Transports->PeerDisconnected(attempt);
    Drain(*m_Transports);
  }
  EXPECT_EQ(m_Transports->GetSubnetPeerCount(subnet), 1);
  // the established session's own end lowers it, once
  m_Transports->PeerDisconnected(established);
  m_Transports->PeerDisconnected(established);
  Drain(*m_Transports);
  EXPECT_EQ(m_Transports->GetSubnetPeerCount(subnet), 0);
}

TEST_F(TransportsDeliveryTest, SubnetCountsFollowTheReservedCheck) {
  m_Transports->SetCheckReserved(false);
  auto s = std::make_shared<FakeSession>(nullptr, "10.8.8.8", m_Ident);
  m_Transports->PeerConnected(s);
  Drain(*m_Transports);
  // The peer is accepted as usual; only the counting by subnet is left out.
  EXPECT_EQ(m_Transports->GetNumPeers(), 1);
  EXPECT_EQ(m_Transports->GetSubnetPeerCount(boost::asio::ip::make_address("10.8.8.8")), 0);
}

TEST_F(TransportsDeliveryTest, UpdatePeerRouterInfoRefreshesFlagsNotTheRecord) {
  auto r = std::make_shared<TestRouterInfo>(m_Ident, 1, 0x08, "0.9.61");
  m_World.Add(r);
  Send(Hash(), 1);
  auto peer = m_Transports->FindPeer(Hash());
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->isEligible);
  EXPECT_FALSE(peer->isHighBandwidth);
  auto newer = std::make_shared<TestRouterInfo>(m_Ident, 1, 0x0A, "0.9.62");
  m_Transports->UpdatePeerRouterInfo(newer);
  EXPECT_TRUE(peer->isEligible);
  EXPECT_TRUE(peer->isHighBandwidth);
  // The entry takes over the two flags of the newer record but keeps pointing to the record it
  // started with.
  EXPECT_EQ(peer->router, r);
}

// Messages handed over before Start wait in the loop and are delivered once it runs.
TEST(Transports, SendMessagesBeforeStartIsHarmless) {
  // Declared before the manager so that it is destroyed after it; the environment given to the
  // manager comes from this object.
  zorv_test::FakeRouterWorld world;
  Transports t;
  t.SetEnvironment(world.Environment());
  auto ident = zorv_test::NewRouterIdentity();
  auto future = t.SendMessages(ident->GetIdentHash(), Transports::MessageList{TestMessage()});
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  t.Start(false, false);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Ready with a null session means that the message was queued and a connect attempt began, not
  // that a session exists. IsConnected is already true for such an entry.
  EXPECT_EQ(future.get(), nullptr);
  EXPECT_TRUE(t.IsConnected(ident->GetIdentHash()));
  t.Stop();
  EXPECT_EQ(t.GetNumPeers(), 0);
}

// Trusted family names come from the configuration before the network database has loaded
// the family certificates: Start looks them up again, and names still unknown are skipped.
TEST(Transports, TrustedFamiliesAreLookedUpAgainAtStart) {
  zorv_test::FakeRouterWorld world;
  auto env = world.Environment();
  // Atomic, and the list below has a mutex, because the callbacks may run on the manager's own
  // threads once Start has been called.
  std::atomic<bool> loaded{false};
  std::mutex mutex;
  std::vector<int> asked;
  // Matches the lower-case name alone, so "Alpha" is found only if the manager folds the case
  // before asking. 0 stands for an unknown family.
  env.familyID = [&](const std::string& f) { return loaded && f == "alpha" ? 7 : 0; };
  env.randomRouterInFamily = [&](int id) -> std::shared_ptr<const i2p::data::RouterInfo> {
    std::lock_guard<std::mutex> l(mutex);
    asked.push_back(id);
    return nullptr;
  };
  Transports t;
  t.SetEnvironment(env);
  t.RestrictRoutesToFamilies({"Alpha", "beta"});
  // The restriction holds even while none of the names is known, so an early lookup cannot fall
  // back to unrestricted routes.
  EXPECT_TRUE(t.RoutesRestricted());
  EXPECT_EQ(t.GetRestrictedPeer(), nullptr);
  loaded = true;
  t.Start(false, false);
  EXPECT_EQ(t.GetRestrictedPeer(), nullptr);
  t.Stop();
  std::lock_guard<std::mutex> l(mutex);
  // A single query for 7 proves three things: the call before Start had no family to ask for,
  // "beta" was not passed on as 0, and "alpha" was entered once.
  EXPECT_EQ(asked, std::vector<int>{7});
}

}  // namespace
