// The service framework: settings, readiness and the connect time-out, idle close and resume,
// and the listening acceptor (port 0, handlers, restarts, descriptor exhaustion).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <fcntl.h>

#include "ClientContext.h"
#include "addressbook/AddressBook.h"
#include "tunnel/TunnelPool.h"
#include "tunnels/I2PService.h"
#include "ServiceTestUtil.h"

namespace {

using i2p::client::Address;
using i2p::client::I2PService;
using i2p::client::I2PServiceHandler;
using i2p::client::TCPIPAcceptor;
using svctest::ServicePair;
using svctest::tcp;

std::string TimedOutText() { return boost::system::error_code(ETIMEDOUT, boost::system::system_category()).message(); }

// Scaled seconds since the clock was installed.
uint64_t NowS() { return i2p::util::MonotonicSeconds(); }

TEST(ServiceSettings, IdleCloseTimeIsRaisedToItsMinimum) {
  ServicePair p;
  auto service = std::make_shared<I2PService>(p.pair.a);
  const struct {
    uint64_t set, stored;
  } cases[] = {{0, 0}, {1, 30000}, {29999, 30000}, {30000, 30000}, {30001, 30001}, {600000, 600000}};
  for (const auto& c : cases) {
    service->SetIdleCloseTime(c.set);
    EXPECT_EQ(service->GetIdleCloseTime(), c.stored) << c.set;
  }
}

TEST(ServiceSettings, ServiceCountsItselfInItsDestination) {
  ServicePair p;
  EXPECT_EQ(p.pair.a->GetUseCount(), 0);
  {
    auto s1 = std::make_shared<I2PService>(p.pair.a);
    auto s2 = std::make_shared<I2PService>(p.pair.a);
    EXPECT_EQ(p.pair.a->GetUseCount(), 2);
    s2->SetLocalDestination(p.pair.b);
    EXPECT_EQ(p.pair.a->GetUseCount(), 1);
    EXPECT_EQ(p.pair.b->GetUseCount(), 1);
    EXPECT_EQ(s2->GetLocalDestination(), p.pair.b);
  }
  EXPECT_EQ(p.pair.a->GetUseCount(), 0);
  EXPECT_EQ(p.pair.b->GetUseCount(), 0);
}

// ---------------------------------------------------------------------------------------
// Readiness

struct StreamResult {
  bool called = false;
  std::shared_ptr<i2p::stream::Stream> stream;
  uint64_t at = 0;  // scaled s
};

I2PService::StreamRequestComplete Keep(StreamResult& r) {
  return [&r](std::shared_ptr<i2p::stream::Stream> s) {
    EXPECT_FALSE(r.called) << "called twice";
    r.called = true;
    r.stream = s;
    r.at = NowS();
  };
}

TEST(ServiceReadiness, ConnectTimeoutEndsTheWaitForADestinationThatNeverBecomesReady) {
  ServicePair p;
  LogCapture log;
  auto service = std::make_shared<I2PService>(p.lonely);
  service->SetConnectTimeout(10);
  StreamResult r;
  const uint64_t start = NowS();
  service->CreateStream(Keep(r), std::make_shared<const Address>(p.pair.b->GetIdentHash()), 0);
  ASSERT_TRUE(p.RunUntil([&] { return r.called; }, std::chrono::seconds(5)));
  EXPECT_EQ(r.stream, nullptr);
  // the deadline is looked at once a second, in whole seconds
  EXPECT_GE(r.at - start, 10u);
  EXPECT_LE(r.at - start, 12u);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "I2PService::CreateStream() " + TimedOutText()), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "I2PService::AddReadyCallback() "), 1u);
  // no lookup was ever started for b
  EXPECT_EQ(p.lonely->GetNumPendingRequests(), 0u);
}

// The same time-out at its real pace, once, with nothing scaled.
TEST(ServiceReadiness, ConnectTimeoutOfTenRealSeconds) {
  ServicePair p(1);
  auto service = std::make_shared<I2PService>(p.lonely);
  service->SetConnectTimeout(10);
  StreamResult r;
  const auto start = std::chrono::steady_clock::now();
  service->CreateStream(Keep(r), std::make_shared<const Address>(p.pair.b->GetIdentHash()), 0);
  ASSERT_TRUE(p.RunUntil([&] { return r.called; }, std::chrono::seconds(15)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_GE(waited, std::chrono::milliseconds(9000));
  EXPECT_LE(waited, std::chrono::milliseconds(12500));
}

TEST(ServiceReadiness, WithoutConnectTimeoutTheDestinationIsAskedAtOnce) {
  ServicePair p;
  LogCapture log;
  auto service = std::make_shared<I2PService>(p.lonely);
  StreamResult r;
  const uint64_t start = NowS();
  service->CreateStream(Keep(r), std::make_shared<const Address>(p.pair.b->GetIdentHash()), 0);
  // the unready destination fails the lookup itself, without waiting for readiness
  ASSERT_TRUE(p.RunUntil([&] { return r.called; }, std::chrono::seconds(5)));
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_LT(r.at - start, 10u);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "I2PService::AddReadyCallback()"), 0u);
  EXPECT_EQ(LogCapture::Count(lines, "I2PService::CreateStream()"), 0u);
}

TEST(ServiceReadiness, ReadyDestinationOpensTheStreamAtOnce) {
  ServicePair p;
  LogCapture log;
  auto service = std::make_shared<I2PService>(p.pair.a);
  service->SetConnectTimeout(10);
  StreamResult r;
  const uint64_t start = i2p::util::MonotonicMilliseconds();
  uint64_t end = 0;
  service->CreateStream(
      [&](std::shared_ptr<i2p::stream::Stream> s) {
        end = i2p::util::MonotonicMilliseconds();
        Keep(r)(s);
      },
      std::make_shared<const Address>(p.pair.b->GetIdentHash()), 0);
  ASSERT_TRUE(p.RunUntil([&] { return r.called; }));
  ASSERT_NE(r.stream, nullptr);
  // sooner than the first readiness poll could have run
  EXPECT_LT(end - start, i2p::client::SERVICE_READY_POLL_INTERVAL);
  EXPECT_EQ(r.stream->GetRemoteIdentity()->GetIdentHash(), p.pair.b->GetIdentHash());
  EXPECT_EQ(log.Count("I2PService::AddReadyCallback()"), 0);
}

TEST(ServiceReadiness, UnresolvedNameGivesANullStreamAtOnce) {
  ServicePair p;
  LogCapture log;
  auto service = std::make_shared<I2PService>(p.pair.a);
  StreamResult r;
  service->CreateStream(Keep(r), "nosuchhost.i2p", 0);
  EXPECT_TRUE(r.called);
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_TRUE(log.WaitFor("I2PService: Remote destination not found: nosuchhost.i2p"));

  // a b32 name resolves and reaches b
  StreamResult ok;
  service->CreateStream(Keep(ok), p.pair.b->GetIdentHash().ToBase32() + ".b32.i2p", 0);
  ASSERT_TRUE(p.RunUntil([&] { return ok.called; }));
  EXPECT_NE(ok.stream, nullptr);
}

// Callbacks with different deadlines: the one that expires goes, the others keep their order
// and are served together by the poll that finds the destination ready.
TEST(ServiceReadiness, ExpiredCallbacksLeaveAndTheRestAreServedTogether) {
  ServicePair p;
  auto service = std::make_shared<I2PService>(p.lonely);
  std::vector<std::pair<int, boost::system::error_code>> calls;
  std::vector<uint64_t> when;
  auto cb = [&](int id) {
    return [&, id](const boost::system::error_code& ec) {
      calls.emplace_back(id, ec);
      when.push_back(i2p::util::MonotonicMilliseconds());
    };
  };
  service->SetConnectTimeout(30);
  service->AddReadyCallback(cb(1));
  service->SetConnectTimeout(2);
  service->AddReadyCallback(cb(2));
  service->SetConnectTimeout(0);  // no deadline
  service->AddReadyCallback(cb(3));
  ASSERT_TRUE(p.RunUntil([&] { return !calls.empty(); }, std::chrono::seconds(5)));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 2);
  EXPECT_EQ(calls[0].second, boost::system::error_code(ETIMEDOUT, boost::system::system_category()));

  // a late one joins the same poll
  service->AddReadyCallback(cb(4));
  p.pair.Attach(p.lonely);
  ASSERT_TRUE(p.RunUntil([&] { return calls.size() == 4; }, std::chrono::seconds(5)));
  EXPECT_EQ(calls[1].first, 1);
  EXPECT_EQ(calls[2].first, 3);
  EXPECT_EQ(calls[3].first, 4);
  for (size_t i = 1; i < 4; i++) EXPECT_FALSE(calls[i].second) << calls[i].second.message();
  // one poll: within a few real milliseconds of each other (the poll is 100 scaled ms apart)
  EXPECT_LT(when[3] - when[1], 50u);
  EXPECT_TRUE(p.lonely->IsReady());

  // the timer stops once the list is empty: nothing further is called
  p.net().RunFor(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.size(), 4u);
}

TEST(ServiceReadiness, StoppingWithATimeoutCancelsTheWaitWithAnError) {
  ServicePair p;
  auto service = std::make_shared<I2PService>(p.lonely);
  service->SetConnectTimeout(60);
  StreamResult r;
  service->CreateStream(Keep(r), std::make_shared<const Address>(p.pair.b->GetIdentHash()), 0);
  p.net().RunFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(r.called);
  service->ClearHandlers();
  ASSERT_TRUE(p.RunUntil([&] { return r.called; }, std::chrono::seconds(1)));
  EXPECT_EQ(r.stream, nullptr);
}

TEST(ServiceReadiness, DestroyingAServiceWithWaitingCallbacksNeverCallsThem) {
  ServicePair p;
  int called = 0;
  std::weak_ptr<I2PService> weak;
  {
    auto io = std::make_unique<boost::asio::io_context>();
    auto dest = std::make_shared<i2p::client::ClientDestination>(*io, desttest::NewDestinationKeys(), false);
    {
      auto service = std::make_shared<I2PService>(dest);
      weak = service;
      service->SetConnectTimeout(5);
      service->AddReadyCallback([&](const boost::system::error_code&) { called++; });
      service->AddReadyCallback([&](const boost::system::error_code&) { called++; });
    }
    dest.reset();
    EXPECT_FALSE(weak.expired());  // the waiting poll holds it
    io.reset();                    // the poll goes without running
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(called, 0);
}

// ---------------------------------------------------------------------------------------
// Idle close

struct IdleFixture : testing::Test {
  static constexpr int kScale = 100;
  ServicePair p{kScale};
};

TEST_F(IdleFixture, IdleCloseMarksTheDestinationIdleAndTrafficWakesIt) {
  const struct {
    bool newDest;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newDest);
    auto dest = c.newDest ? p.pair.b : p.pair.a;
    auto service = std::make_shared<I2PService>(dest);
    service->SetIdleCloseTime(30000);
    service->SetNewDestOnResume(c.newDest);
    const auto sig = dest->GetIdentity()->GetSigningKeyType();
    const auto hash = dest->GetIdentHash();
    const uint64_t start = i2p::util::MonotonicMilliseconds();
    service->Start();
    ASSERT_TRUE(p.RunUntil([&] { return dest->IsIdle(); }, std::chrono::seconds(3)));
    const uint64_t idleAfter = i2p::util::MonotonicMilliseconds() - start;
    EXPECT_GE(idleAfter, 30000u);
    EXPECT_LE(idleAfter, 60000u);
    EXPECT_EQ(dest->GetIdentHash(), hash);

    service->RecordActivity();
    EXPECT_FALSE(dest->IsIdle());
    if (c.newDest) {
      EXPECT_NE(dest->GetIdentHash(), hash);
      EXPECT_EQ(dest->GetIdentity()->GetSigningKeyType(), sig);
    } else
      EXPECT_EQ(dest->GetIdentHash(), hash);
    // and it falls idle again once traffic stops
    ASSERT_TRUE(p.RunUntil([&] { return dest->IsIdle(); }, std::chrono::seconds(3)));
    service->Stop();
    service->RecordActivity();
    dest->SetIdle(false);
  }
}

// A registered destination whose pool has one-hop tunnels and no peers: every pass of the
// pool that builds logs its attempts, so the log shows whether it built.
TEST_F(IdleFixture, IdleDestinationsPoolBuildsNothingAndResumesWithANewAddress) {
  auto env = i2p::client::GetDestinationEnvironment();
  auto netEnv = env;
  env.createPool = [](int, int, int inNum, int outNum, int, int, bool) {
    return std::make_shared<i2p::tunnel::TunnelPool>(1, 1, inNum, outNum, 0, 0, false);
  };
  i2p::client::SetDestinationEnvironment(env);
  auto dest = i2p::client::context.CreateNewLocalDestination(p.io(), desttest::NewDestinationKeys(), true);
  i2p::client::SetDestinationEnvironment(netEnv);
  ASSERT_NE(dest, nullptr);
  auto pool = dest->GetTunnelPool();
  auto builds = [&] {
    LogCapture log;
    pool->SetNextManageTime(0);
    pool->ManageTunnels(i2p::util::NowSeconds());
    return log.Count("Tunnels: Creating destination");
  };
  EXPECT_GT(builds(), 0);

  auto service = std::make_shared<I2PService>(dest);
  service->SetIdleCloseTime(30000);
  service->SetNewDestOnResume(true);
  service->Start();
  const auto oldHash = dest->GetIdentHash();
  const auto oldB32 = oldHash.ToBase32() + ".b32.i2p";
  ASSERT_TRUE(p.RunUntil([&] { return dest->IsIdle(); }, std::chrono::seconds(3)));
  EXPECT_EQ(builds(), 0);
  EXPECT_EQ(i2p::client::context.FindLocalDestination(oldHash), dest);

  service->RecordActivity();
  EXPECT_FALSE(dest->IsIdle());
  EXPECT_GT(builds(), 0);
  const auto newHash = dest->GetIdentHash();
  EXPECT_NE(newHash.ToBase32() + ".b32.i2p", oldB32);
  EXPECT_EQ(i2p::client::context.FindLocalDestination(newHash), dest);
  EXPECT_EQ(i2p::client::context.FindLocalDestination(oldHash), nullptr);

  service->Stop();
  p.io().stop();
  i2p::client::context.DeleteLocalDestination(dest);
  p.net().RunFor(std::chrono::milliseconds(5));
  EXPECT_EQ(i2p::client::context.FindLocalDestination(newHash), nullptr);
}

TEST_F(IdleFixture, SteadyTrafficKeepsTheDestinationAwake) {
  auto service = std::make_shared<I2PService>(p.pair.a);
  service->SetIdleCloseTime(30000);
  service->Start();
  const uint64_t start = i2p::util::MonotonicMilliseconds();
  while (i2p::util::MonotonicMilliseconds() - start < 90000) {
    service->RecordActivity();
    p.net().RunFor(std::chrono::milliseconds(50));  // 5 scaled s
    ASSERT_FALSE(p.pair.a->IsIdle());
  }
  service->Stop();
  // stopped: no check runs any more
  p.net().RunFor(std::chrono::milliseconds(700));
  EXPECT_FALSE(p.pair.a->IsIdle());
}

TEST_F(IdleFixture, IdleCloseIsRefusedOnASharedDestination) {
  LogCapture log;
  auto first = std::make_shared<I2PService>(p.pair.a);
  auto second = std::make_shared<I2PService>(p.pair.a);
  second->SetIdleCloseTime(30000);
  second->Start();
  p.net().RunFor(std::chrono::milliseconds(900));  // 90 scaled s
  EXPECT_FALSE(p.pair.a->IsIdle());
  EXPECT_EQ(log.Count("I2PService: i2cp.closeIdleTime can't be set for Generic I2P Service on shared destination"), 1);
  // traffic on it changes nothing
  second->RecordActivity();
  EXPECT_FALSE(p.pair.a->IsIdle());
}

// ---------------------------------------------------------------------------------------
// Acceptor

class TestHandler : public I2PServiceHandler, public std::enable_shared_from_this<TestHandler> {
 public:
  TestHandler(std::shared_ptr<I2PService> owner, std::shared_ptr<tcp::socket> socket)
      : I2PServiceHandler(owner), socket(std::move(socket)) {}
  void Handle() override { handled++; }
  void Finish() { DetachFromService(shared_from_this()); }
  std::shared_ptr<tcp::socket> socket;
  int handled = 0;
};

class TestAcceptor : public TCPIPAcceptor {
 public:
  using TCPIPAcceptor::TCPIPAcceptor;
  bool makeHandlers = true;
  std::vector<std::shared_ptr<TestHandler>> made;
  int asked = 0;
  std::atomic<int> accepted{0};  // asked, for a thread other than the loop's

 protected:
  std::shared_ptr<I2PServiceHandler> CreateHandler(std::shared_ptr<tcp::socket> socket) override {
    asked++;
    accepted++;
    if (!makeHandlers) return nullptr;
    auto h = std::make_shared<TestHandler>(shared_from_this(), socket);
    made.push_back(h);
    return h;
  }
};

TEST(ServiceAcceptor, ListenAddressMustBeAnIpLiteral) {
  ServicePair p;
  const struct {
    const char* address;
    bool ok;
  } cases[] = {{"127.0.0.1", true}, {"::1", true}, {"0.0.0.0", true},  {"localhost", false},
               {"", false},         {"1.2.3", false}, {"127.0.0.1 ", false}, {"example.i2p", false}};
  for (const auto& c : cases) {
    if (c.ok)
      EXPECT_NO_THROW(std::make_shared<TestAcceptor>(c.address, 0, p.pair.a)) << c.address;
    else
      EXPECT_ANY_THROW(std::make_shared<TestAcceptor>(c.address, 0, p.pair.a)) << c.address;
  }
}

TEST(ServiceAcceptor, PortZeroBindsAPortAndEveryConnectionGetsAHandler) {
  ServicePair p;
  auto acceptor = std::make_shared<TestAcceptor>("127.0.0.1", 0, p.pair.a);
  EXPECT_EQ(acceptor->GetName(), "Generic TCP/IP accepting daemon");
  acceptor->Start();
  const auto ep = acceptor->GetLocalEndpoint();
  ASSERT_NE(ep.port(), 0);
  EXPECT_EQ(ep.address().to_string(), "127.0.0.1");
  auto c1 = svctest::ConnectTo(p, ep);
  auto c2 = svctest::ConnectTo(p, ep);
  ASSERT_TRUE(p.RunUntil([&] { return acceptor->made.size() == 2; }));
  EXPECT_EQ(acceptor->GetNumHandlers(), 2u);
  for (auto& h : acceptor->made) {
    EXPECT_EQ(h->handled, 1);
    EXPECT_TRUE(h->socket->is_open());
  }
  // the handler's socket is the accepted end of the client's connection
  svctest::WriteAll(p, *c1, "ping");
  std::array<char, 4> got;
  bool read = false;
  for (auto& h : acceptor->made)
    if (h->socket->remote_endpoint() == c1->local_endpoint())
      boost::asio::async_read(*h->socket, boost::asio::buffer(got),
                              [&](const boost::system::error_code& ec, size_t) { read = !ec; });
  ASSERT_TRUE(p.RunUntil([&] { return read; }));
  EXPECT_EQ(std::string(got.data(), 4), "ping");

  // a handler that finished leaves the set
  acceptor->made[0]->Finish();
  EXPECT_EQ(acceptor->GetNumHandlers(), 1u);
  acceptor->Stop();
}

TEST(ServiceAcceptor, NoHandlerClosesTheSocketAndAcceptingGoesOn) {
  ServicePair p;
  auto acceptor = std::make_shared<TestAcceptor>("127.0.0.1", 0, p.pair.a);
  acceptor->makeHandlers = false;
  acceptor->Start();
  for (int i = 0; i < 3; i++) {
    auto c = svctest::ConnectTo(p, acceptor->GetLocalEndpoint());
    bool closed = false;
    svctest::ReadSome(p, *c, 1, &closed, std::chrono::seconds(5));
    EXPECT_TRUE(closed) << i;
  }
  EXPECT_EQ(acceptor->asked, 3);
  EXPECT_EQ(acceptor->GetNumHandlers(), 0u);
  acceptor->makeHandlers = true;
  auto c = svctest::ConnectTo(p, acceptor->GetLocalEndpoint());
  EXPECT_TRUE(p.RunUntil([&] { return acceptor->made.size() == 1; }));
}

TEST(ServiceAcceptor, BindFailureThrowsAndLeavesTheServiceUnstarted) {
  ServicePair p;
  auto first = std::make_shared<TestAcceptor>("127.0.0.1", 0, p.pair.a);
  first->Start();
  auto second = std::make_shared<TestAcceptor>("127.0.0.1", first->GetLocalEndpoint().port(), p.pair.a);
  EXPECT_THROW(second->Start(), boost::system::system_error);
  // the first still accepts
  auto c = svctest::ConnectTo(p, first->GetLocalEndpoint());
  EXPECT_TRUE(p.RunUntil([&] { return first->made.size() == 1; }));
  EXPECT_EQ(second->asked, 0);
}

TEST(ServiceAcceptor, StopEndsHandlersAndListenerAndStartListensAgain) {
  ServicePair p;
  auto acceptor = std::make_shared<TestAcceptor>("127.0.0.1", 0, p.pair.a);
  acceptor->Start();
  const auto ep = acceptor->GetLocalEndpoint();
  auto c1 = svctest::ConnectTo(p, ep);
  ASSERT_TRUE(p.RunUntil([&] { return acceptor->made.size() == 1; }));
  auto handler = acceptor->made[0];
  EXPECT_FALSE(handler->IsTerminated());
  acceptor->Stop();
  EXPECT_TRUE(handler->IsTerminated());
  EXPECT_EQ(acceptor->GetNumHandlers(), 0u);
  // the terminated flag was set by the service: the handler's own clean-up is not run
  EXPECT_FALSE(handler->MarkTerminated());

  // nobody listens now
  tcp::socket probe(p.io());
  boost::system::error_code ec;
  probe.connect(ep, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);

  acceptor->Start();
  EXPECT_EQ(acceptor->GetLocalEndpoint(), ep);
  auto c2 = svctest::ConnectTo(p, ep);
  ASSERT_TRUE(p.RunUntil([&] { return acceptor->made.size() == 2; }));
  EXPECT_EQ(acceptor->made[1]->handled, 1);
}

TEST(ServiceAcceptor, DestroyedAcceptorStopsListening) {
  ServicePair p;
  tcp::endpoint ep;
  {
    auto acceptor = std::make_shared<TestAcceptor>("127.0.0.1", 0, p.pair.a);
    acceptor->Start();
    ep = acceptor->GetLocalEndpoint();
    p.net().RunFor(std::chrono::milliseconds(5));
  }
  p.net().RunFor(std::chrono::milliseconds(5));
  tcp::socket probe(p.io());
  boost::system::error_code ec;
  probe.connect(ep, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  EXPECT_EQ(p.pair.a->GetUseCount(), 0);
}

// Stop called from another thread while connections keep arriving, as a reload or the
// router's own stop calls it: the accept loop on the destination's thread must not take up
// the listener that Stop closes and lets go (without the listener's mutex, UBSan reported the
// call through the emptied pointer in every run of this test).
TEST(ServiceAcceptor, StopFromAnotherThreadWhileConnectionsArrive) {
  desttest::Net net;
  desttest::ScopedDataDir dir;
  auto dest = desttest::MakeDestination(net, desttest::NewDestinationKeys(), false);
  for (int round = 0; round < 30; round++) {
    auto acceptor = std::make_shared<TestAcceptor>("127.0.0.1", 0, dest);
    acceptor->makeHandlers = false;  // each accepted socket is closed, and the loop accepts again
    acceptor->Start();
    const auto ep = acceptor->GetLocalEndpoint();
    auto work = boost::asio::make_work_guard(net.io);
    std::thread loop([&] { net.io.run(); });
    std::atomic<bool> stopped{false};
    std::atomic<int> connected{0};
    std::thread clients([&] {
      boost::asio::io_context cio;
      while (!stopped) {
        tcp::socket s(cio);
        boost::system::error_code ec;
        s.connect(ep, ec);
        if (!ec) connected++;
      }
    });
    // the loop is accepting one connection after another when Stop comes
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (acceptor->accepted < 5 + round % 7 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    acceptor->Stop();
    stopped = true;
    clients.join();
    work.reset();
    net.io.stop();
    loop.join();
    net.io.restart();
    EXPECT_GE(acceptor->asked, 5) << "the listener did not take the connections in round " << round;
  }
}

// Lowers the soft descriptor limit and fills every free descriptor; gives them back on
// Release or when it goes.
class DescriptorFiller {
 public:
  explicit DescriptorFiller(int headroom) {
    getrlimit(RLIMIT_NOFILE, &m_Old);
    // the highest descriptor in use now, plus room for what the test opens itself
    int highest = 0;
    for (int fd = 0; fd < 4096; fd++)
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit lower = m_Old;
    lower.rlim_cur = rlim_t(highest + 1 + headroom);
    setrlimit(RLIMIT_NOFILE, &lower);
  }
  // Takes every descriptor left; true when the process is out of them afterwards.
  bool Fill() {
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno == EMFILE;
      m_Fds.push_back(fd);
    }
  }
  void Release() {
    for (int fd : m_Fds) close(fd);
    m_Fds.clear();
  }
  ~DescriptorFiller() {
    Release();
    setrlimit(RLIMIT_NOFILE, &m_Old);
  }

 private:
  rlimit m_Old{};
  std::vector<int> m_Fds;
};

// Only the listener runs while no descriptor is left: its destination is not started, so no
// destination timer does work that needs a descriptor (the sanitizers' own checks need some).
TEST(ServiceAcceptor, ListenerOutOfDescriptorsKeepsAcceptingAfterwards) {
  desttest::Net net;
  desttest::ScopedDataDir dir;
  auto dest = desttest::MakeDestination(net, desttest::NewDestinationKeys(), false);
  LogCapture log;
  auto acceptor = std::make_shared<TestAcceptor>("127.0.0.1", 0, dest);
  acceptor->Start();
  const auto ep = acceptor->GetLocalEndpoint();
  auto connectOne = [&] {
    auto s = std::make_shared<tcp::socket>(net.io);
    boost::system::error_code ec;
    s->connect(ep, ec);
    EXPECT_FALSE(ec) << ec.message();
    return s;
  };
  // one connection before, so that every path the accept takes has run once
  auto first = connectOne();
  ASSERT_TRUE(net.RunUntil([&] { return acceptor->made.size() == 1; }));
  // the clients' sockets exist before the descriptors run out
  std::vector<std::shared_ptr<tcp::socket>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_shared<tcp::socket>(net.io));
    clients.back()->open(tcp::v4());
  }
  {
    DescriptorFiller filler(64);
    ASSERT_TRUE(filler.Fill());
    // the kernel completes the connections; the accepts fail for want of descriptors
    for (auto& c : clients) {
      boost::system::error_code ec;
      c->connect(ep, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    // several retries: the log file cannot be read while no descriptor is left
    net.RunFor(std::chrono::milliseconds(3 * i2p::client::SERVICE_ACCEPT_RETRY_DELAY));
    EXPECT_EQ(acceptor->made.size(), 1u);
    filler.Release();
    EXPECT_GE(LogCapture::Count(log.Lines(), "ServiceAcceptor: Generic TCP/IP accepting daemon closing socket on accept "
                                             "because: Too many open files"),
              2u);
    ASSERT_TRUE(net.RunUntil([&] { return acceptor->made.size() == 4; }, std::chrono::seconds(5)));
  }
  // and a new client after the pressure is accepted as well
  auto late = connectOne();
  EXPECT_TRUE(net.RunUntil([&] { return acceptor->made.size() == 5; }));
  for (auto& h : acceptor->made) EXPECT_EQ(h->handled, 1);
  EXPECT_EQ(log.Count("ServiceAcceptor: Generic TCP/IP accepting daemon accepted"), 5);
  acceptor->Stop();
}

}  // namespace
