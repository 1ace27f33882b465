// Two routers of our own in one process, each with its NTCP2 server on a loopback port:
// dial, accept and handshake in every crypto type, I2NP messages both ways and in order, the
// checks of the peer's record after SessionConfirmed, termination paths, the vetting of
// incoming connections and the too-many-open-files row of the listener.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <random>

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
  a.Listen();
  b.Listen();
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


// A peer of our own making on a raw socket: its frames reach the session in pieces of any
// size (a length cut in two, a frame a byte at a time, a burst of frames in one write that
// overfills one read, largest frames), and each message arrives once, in order.
TEST(NTCP2Server, FramesAreParsedWhateverTheReadsCutOff) {
  TestClock clock;
  TestRouter a, b;
  b.Listen();
  auto address = b.Parsed()->GetNTCP2V4Address();
  ASSERT_TRUE(address);
  std::mt19937 rng(5);
  i2p::transport::NTCP2Establisher alice(a.Server().GetLocalRouter(), [&rng] { return uint32_t(rng()); }, b.Ident(),
                                         address->s.data(), address->i.data(), i2p::transport::NTCP2_CRYPTO_TYPE_X25519);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket peer(io);
  peer.connect({boost::asio::ip::make_address("127.0.0.1"), b.Port()});
  peer.set_option(boost::asio::ip::tcp::no_delay(true));
  auto status = alice.Start();
  while (true) {
    auto out = alice.TakeOutput();
    if (!out.empty()) boost::asio::write(peer, boost::asio::buffer(out));
    if (status != i2p::transport::NTCP2Establisher::eRead) break;
    std::vector<uint8_t> in(alice.GetBytesToRead());
    boost::asio::read(peer, boost::asio::buffer(in));
    status = alice.Receive(in.data(), in.size());
  }
  ASSERT_EQ(status, i2p::transport::NTCP2Establisher::eEstablished);
  ASSERT_TRUE(WaitUntil([&] { return b.NumConnected() == 1; }));
  i2p::transport::NTCP2DataPhaseKeys keys;
  i2p::transport::DeriveNTCP2DataPhaseKeys(alice.GetState().GetCK(), alice.GetState().GetH(), keys);
  i2p::transport::NTCP2FrameCipher send(keys.k_ab, keys.sipkeys_ab);

  // one message a frame, of these payload sizes in turn (62690: the largest message)
  const size_t sizes[] = {64, 3000, 62690, 100, 20000, 4};
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t n = 0; n < 120; n++) {
    auto msg = NumberedMessage(n, sizes[n % 6]);
    std::vector<uint8_t> payload(msg->GetLength() - 4);
    ASSERT_EQ(i2p::transport::WriteNTCP2I2NPBlock(payload.data(), payload.size(), *msg), payload.size());
    frames.push_back(send.EncryptFrame(payload.data(), payload.size()));
  }
  const auto writeAll = [&](size_t first, size_t last) {
    std::vector<uint8_t> burst;
    for (size_t i = first; i < last; i++) burst.insert(burst.end(), frames[i].begin(), frames[i].end());
    boost::asio::write(peer, boost::asio::buffer(burst));
  };
  for (uint8_t byte : frames[0]) boost::asio::write(peer, boost::asio::buffer(&byte, 1));
  boost::asio::write(peer, boost::asio::buffer(frames[1].data(), 1));  // half the length
  boost::asio::write(peer, boost::asio::buffer(frames[1].data() + 1, frames[1].size() - 1));
  writeAll(2, 100);  // about 2.5 MB in one write
  for (size_t i = 100; i < 120; i++) {
    // a frame cut in three, the last piece sent with the start of the next frame
    const auto& f = frames[i];
    boost::asio::write(peer, boost::asio::buffer(f.data(), f.size() / 3));
    boost::asio::write(peer, boost::asio::buffer(f.data() + f.size() / 3, f.size() / 3));
    std::vector<uint8_t> rest(f.begin() + std::ptrdiff_t(2 * (f.size() / 3)), f.end());
    if (i + 1 < 120) {
      rest.insert(rest.end(), frames[i + 1].begin(), frames[i + 1].begin() + 1);
      frames[i + 1].erase(frames[i + 1].begin());
    }
    boost::asio::write(peer, boost::asio::buffer(rest));
  }
  ASSERT_TRUE(WaitUntil([&] { return b.NumReceived() == 120; })) << b.NumReceived();
  ExpectInOrder(b, 120);
  {
    std::lock_guard<std::mutex> l(b.m_Mutex);
    for (uint32_t n = 0; n < 120; n++) EXPECT_EQ(b.m_Received[n]->GetPayloadLength(), sizes[n % 6]) << n;
  }
  EXPECT_EQ(b.NumDisconnected(), 0u);
}

// The peer checks of the responder after SessionConfirmed: the record's age (90 minutes is
// the limit), the version and bandwidth class, and the published static key. Each row: does
// the session come up, the responder's log line, the Termination reason the initiator
// receives (0: none) and whether the initiator's address is banned.
TEST(NTCP2Server, PeerRecordChecksAfterSessionConfirmed) {
  struct Row {
    const char* name;
    RecordOptions record;
    bool established;
    const char* log;
    int reason;
    bool ban;
  };
  const int64_t ninety = 90 * 60 * 1000;
  auto opts = [](std::string version, std::string caps, int64_t age, bool wrongKey = false) {
    RecordOptions o;
    o.version = version;
    o.caps = caps;
    o.ageMs = age;
    o.wrongStaticKey = wrongKey;
    return o;
  };
  const std::vector<Row> rows = {
      {"exactly 90 minutes old", opts("0.9.62", "XR", ninety), true, "NTCP2: SessionConfirmed from", 0, false},
      {"1 ms older", opts("0.9.62", "XR", ninety + 1), false,
       "NTCP2: RouterInfo is too old in SessionConfirmed for 5400 seconds", 13, false},
      {"2 minutes and 1 s ahead", opts("0.9.62", "XR", -121000), false,
       "NTCP2: RouterInfo is from future for 121 seconds", 13, false},
      {"version 956 without O", opts("0.9.56", "LR", 0), false,
       "NTCP2: Router version 956 is too old in SessionConfirmed", 17, false},
      {"version 956 with O", opts("0.9.56", "OR", 0), true, "NTCP2: SessionConfirmed from", 0, false},
      {"version 957 without O", opts("0.9.57", "LR", 0), true, "NTCP2: SessionConfirmed from", 0, false},
      {"wrong static key", opts("0.9.62", "XR", 0, true), false, "NTCP2: Wrong static key in SessionConfirmed", 0,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestClock clock;
    TestRouter a, b;
    a.Sign(row.record);
    b.Listen();
    a.Listen();
    LogCapture log;
    auto out = a.Dial(b);
    if (row.established) {
      ASSERT_TRUE(WaitUntil([&] { return b.NumConnected() == 1 && out->IsEstablished(); }));
      EXPECT_EQ(b.Server().GetNumSessions(), 1u);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return a.NumDisconnected() == 1 && b.NumDisconnected() == 1; }));
      EXPECT_EQ(b.NumConnected(), 0u);
      EXPECT_EQ(b.Server().GetNumSessions(), 0u);
      EXPECT_TRUE(out->IsTerminated());
    }
    const auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, row.log), 1u);
    const std::string reason = "NTCP2: Termination. reason=" + std::string(row.reason ? std::to_string(row.reason) : "");
    EXPECT_EQ(LogCapture::Count(lines, reason), row.reason ? 1u : 0u);
    std::lock_guard<std::mutex> l(b.m_Mutex);
    ASSERT_EQ(b.m_Bans.size(), row.ban ? 1u : 0u);
    if (row.ban) {
      EXPECT_EQ(b.m_Bans[0].to_string(), "127.0.0.1");
    }
  }
}

// The termination check ends an idle session with reason 2, which the peer reads; a busy
// one stays.
TEST(NTCP2Server, IdleSessionEndsWithTerminationReason2) {
  TestClock clock;
  TestRouter a, b;
  a.Listen();
  b.Listen();
  auto p = Connect(a, b);
  ASSERT_TRUE(p.out && p.in);
  const int timeout = p.out->GetTerminationTimeout();
  EXPECT_GE(timeout, 115);
  EXPECT_LE(timeout, 124);
  LogCapture log;
  clock.Advance(100);  // within both ends' time-outs
  a.Server().RunTerminationCheck();
  b.Server().RunTerminationCheck();
  SendNumbered(*p.out, 0, 1);
  ASSERT_TRUE(WaitUntil([&] { return b.NumReceived() == 1; }));
  EXPECT_TRUE(p.out->IsEstablished());
  clock.Advance(uint64_t(timeout));
  a.Server().RunTerminationCheck();
  ASSERT_TRUE(WaitUntil([&] { return a.NumDisconnected() == 1 && b.NumDisconnected() == 1; }));
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "NTCP2: No activity for " + std::to_string(timeout) + " seconds"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "NTCP2: Termination. reason=2"), 1u);
  EXPECT_EQ(a.Server().GetNumSessions(), 0u);
}

// Each end sends its own record again 25 to 50 minutes after the session came up, behind a
// frame it sent, and not before; once per due time however many frames
// follow, and again 25 to 50 minutes after that time was due.
TEST(NTCP2Server, OwnRecordIsSentAgainEvery25To50Minutes) {
  TestClock clock;
  TestRouter a, b;
  a.Listen();
  b.Listen();
  auto p = Connect(a, b);
  ASSERT_TRUE(p.out && p.in);
  uint32_t n = 0;
  // Sends one message each way at the clock's time and waits for both.
  const auto exchange = [&] {
    const size_t atA = a.NumReceived(), atB = b.NumReceived();
    SendNumbered(*p.out, n++, 1);
    SendNumbered(*p.in, n++, 1);
    return WaitUntil([&] { return a.NumReceived() == atA + 1 && b.NumReceived() == atB + 1; });
  };
  // A record is sealed right after the frame that was due to bring it, so a second round
  // trip behind the first lets any record in before the counts are read.
  const auto records = [&](size_t expected) {
    EXPECT_TRUE(exchange());
    EXPECT_TRUE(exchange());
    return a.NumPeerRecords() == expected && b.NumPeerRecords() == expected;
  };
  ASSERT_TRUE(records(0));
  clock.Advance(1499);  // 25 minutes less a second
  ASSERT_TRUE(records(0)) << a.NumPeerRecords() << " " << b.NumPeerRecords();
  clock.Advance(1501);  // 50 minutes: every drawn time has passed
  ASSERT_TRUE(records(1)) << a.NumPeerRecords() << " " << b.NumPeerRecords();
  {
    std::lock_guard<std::mutex> l(a.m_Mutex);
    EXPECT_EQ(a.m_PeerRecords[0], b.Record());
  }
  {
    std::lock_guard<std::mutex> l(b.m_Mutex);
    EXPECT_EQ(b.m_PeerRecords[0], a.Record());
  }
  // the next time is 25 to 50 minutes after the one that was due: by 50 minutes later it came
  clock.Advance(3000);
  ASSERT_TRUE(exchange());
  EXPECT_TRUE(WaitUntil([&] { return a.NumPeerRecords() >= 2 && b.NumPeerRecords() >= 2; }))
      << a.NumPeerRecords() << " " << b.NumPeerRecords();
}

// A plain TCP client of the listener.
struct RawClient {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit RawClient(uint16_t port) { socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
  // The server closed the connection within the limit (end of file or reset, nothing read).
  bool ClosedWithin(int ms) {
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0) return false;
    char c;
    boost::system::error_code ec;
    const size_t n = socket.read_some(boost::asio::buffer(&c, 1), ec);
    return n == 0 && ec;
  }
};

// Vetting at accept: a banned address is closed at once; a second connection from an address
// whose handshake is pending is closed, and the pending one ends at the first check after
// its 10 s.
TEST(NTCP2Server, IncomingConnectionsAreVetted) {
  TestClock clock;
  TestRouter b;
  b.Listen();
  LogCapture log;
  {
    b.m_Banned = true;
    RawClient banned(b.Port());
    EXPECT_TRUE(banned.ClosedWithin(5000));
    b.m_Banned = false;
  }
  RawClient first(b.Port());
  ASSERT_TRUE(WaitUntil([&] { return b.Server().GetNumPendingIncomingSessions() == 1; }));
  RawClient second(b.Port());
  EXPECT_TRUE(second.ClosedWithin(5000));
  EXPECT_FALSE(first.ClosedWithin(50));
  clock.Advance(9);
  b.Server().RunTerminationCheck();
  EXPECT_FALSE(first.ClosedWithin(50));  // 9 s is within the time-out
  clock.Advance(1);
  b.Server().RunTerminationCheck();
  EXPECT_TRUE(first.ClosedWithin(5000));
  EXPECT_EQ(b.Server().GetNumPendingIncomingSessions(), 0u);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "NTCP2: Incoming connection from invalid or banned IP 127.0.0.1"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "NTCP2: Incoming session from 127.0.0.1 is already pending"), 1u);
}

// 64 random bytes are a SessionRequest that fails its checks: the connection stays open and
// closes, without a reply, after at most 286 more bytes.
TEST(NTCP2Server, ProbeGetsNoAnswerAndIsClosedAfterMoreBytes) {
  TestClock clock;
  TestRouter b;
  b.Listen();
  LogCapture log;
  for (int run = 0; run < 3; run++) {
    RawClient probe(b.Port());
    std::vector<uint8_t> bytes(64 + 286);
    RAND_bytes(bytes.data(), int(bytes.size()));
    boost::asio::write(probe.socket, boost::asio::buffer(bytes.data(), 64));
    EXPECT_FALSE(probe.ClosedWithin(100));
    boost::system::error_code ec;
    boost::asio::write(probe.socket, boost::asio::buffer(bytes.data() + 64, 286), ec);
    EXPECT_TRUE(probe.ClosedWithin(5000));
  }
  EXPECT_EQ(log.Count("NTCP2: Incoming session from"), 0);  // each closed probe freed its address
}

// Hostile connections at the default level: 10,000 from a refused address and 10,000 that
// send 64 random bytes as their SessionRequest and end. Each kind of line they cause is
// written once a minute, not once per connection.
TEST(NTCP2Server, TenThousandBadConnectionsLogEachKindOnce) {
  constexpr int kConnections = 10000;
  TestClock clock;
  TestRouter b;
  b.Listen();
  std::mt19937 rng(71);
  LogCapture log("warn");
  b.m_Banned = true;
  for (int i = 0; i < kConnections; i++) {
    RawClient refused(b.Port());
    ASSERT_TRUE(refused.ClosedWithin(5000)) << i;
  }
  b.m_Banned = false;
  for (int i = 0; i < kConnections; i++) {
    RawClient bad(b.Port());
    std::array<uint8_t, 64> request;
    for (auto& x : request) x = uint8_t(rng());
    boost::system::error_code ec;
    boost::asio::write(bad.socket, boost::asio::buffer(request), ec);
    // the end comes with the bytes: a request that asks for more (ML-KEM) reads it at once
    bad.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    ASSERT_TRUE(bad.ClosedWithin(5000)) << i;
  }
  // the last one's address is free again before the lines are read
  ASSERT_TRUE(WaitUntil([&] { return b.Server().GetNumPendingIncomingSessions() == 0; }));
  const auto lines = log.StopAndRead();
  std::printf("[ ntcp2 ] %zu lines at warn level or above for %d refused and %d random connections\n", lines.size(),
              kConnections, kConnections);
  EXPECT_EQ(LogCapture::Count(lines, "NTCP2: Incoming connection from invalid or banned IP 127.0.0.1"), 1u);
  EXPECT_LE(lines.size(), 5u) << (lines.empty() ? "" : lines.back());
}

// Queue limits of a session that cannot send yet (its peer never answers SessionRequest):
// above 250 queued, a message with a drop callback is dropped at once; above 500 the session
// ends and every queued message is dropped.
TEST(NTCP2Server, SendQueueLimitsWhileNotSending) {
  TestClock clock;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  TestRouter a, b(silent.local_endpoint().port());
  a.Listen();
  boost::asio::ip::tcp::socket peer(io);
  auto out = a.Dial(b);
  silent.accept(peer);
  SendNumbered(*out, 0, 251);
  ASSERT_TRUE(WaitUntil([&] { return out->GetSendQueueSize() == 251; }));
  std::atomic<int> dropped{0};
  {
    auto msg = NumberedMessage(1000);
    msg->onDrop = [&] { dropped++; };
    std::list<std::shared_ptr<i2p::I2NPMessage>> l{msg};
    out->SendI2NPMessages(l);
  }
  ASSERT_TRUE(WaitUntil([&] { return dropped == 1; }));
  EXPECT_EQ(out->GetSendQueueSize(), 251u);
  LogCapture log;
  SendNumbered(*out, 2000, 250);
  ASSERT_TRUE(WaitUntil([&] { return out->IsTerminated() && a.NumDisconnected() == 1; }));
  EXPECT_EQ(out->GetSendQueueSize(), 0u);
  EXPECT_EQ(log.Count("exceeds 500"), 1);
  EXPECT_EQ(a.NumDisconnected(), 1u);
}

// Too many open files on accept: the router's IPv4 error becomes No Descriptors and nothing
// is accepted until the next termination check, which clears it and accepts again.
TEST(NTCP2Server, AcceptResumesAfterTooManyOpenFiles) {
  TestClock clock;
  TestRouter b;
  b.Listen();
  LogCapture log;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.open(boost::asio::ip::tcp::v4());  // its descriptor exists before the limit
  std::vector<int> fillers;
  // Take every descriptor below a limit just above the ones in use, so accept has none.
  int highest = 0;
  for (int fd = 0; fd < 4096; fd++)
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit low = old;
  low.rlim_cur = rlim_t(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  boost::system::error_code ec;
  client.connect({boost::asio::ip::make_address("127.0.0.1"), b.Port()}, ec);
  const bool hit = WaitUntil([&] { return b.m_ErrorV4 == 5; }, std::chrono::seconds(5));
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(hit);
  EXPECT_EQ(b.Server().GetNumPendingIncomingSessions(), 0u);
  RawClient later(b.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b.Server().GetNumPendingIncomingSessions(), 0u);  // still not accepting
  b.Server().RunTerminationCheck();
  ASSERT_TRUE(WaitUntil([&] { return b.Server().GetNumPendingIncomingSessions() == 1; }));
  EXPECT_EQ(b.m_ErrorV4, 0);
  EXPECT_GE(log.Count("NTCP2: Accept error Too many open files"), 1);
}

// A second outgoing attempt to a router with a session is dropped before it connects; the
// first goes on.
TEST(NTCP2Server, SecondOutgoingSessionIsDropped) {
  TestClock clock;
  TestRouter a, b;
  a.Listen();
  b.Listen();
  LogCapture log;
  auto first = a.Dial(b);
  auto second = a.Dial(b);
  ASSERT_TRUE(WaitUntil([&] { return second->IsTerminated() && first->IsEstablished(); }));
  EXPECT_EQ(log.Count("NTCP2: Session with " + b.Ident().ToBase64() + " already exists. Dropped"), 1);
  EXPECT_EQ(a.Server().GetNumSessions(), 1u);
  EXPECT_FALSE(first->IsTerminated());
}

// A listener port already taken: the critical line and the fatal report, and the server
// still runs its check.
TEST(NTCP2Server, TakenPortIsReported) {
  TestClock clock;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4(), 0});
  TestRouter b(taken.local_endpoint().port());
  std::string fatal;
  auto env = b.Server().GetEnvironment();
  env.reportFatal = [&](const std::string& s) { fatal = s; };
  b.Server().SetEnvironment(env);
  LogCapture log;
  b.Server().StartListening();
  EXPECT_TRUE(b.Server().IsStarted());
  EXPECT_EQ(fatal.rfind("Unable to start IPv4 NTCP2 transport at port " + std::to_string(b.Port()) + ": ", 0), 0u)
      << fatal;
  EXPECT_EQ(log.Count("NTCP2: Failed to bind to v4 port " + std::to_string(b.Port()) + ": "), 1);
}

}  // namespace
