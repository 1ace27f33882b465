// The synchronous pipe and the client data-channel stream over an in-memory data channel.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ProxyTestSupport.h"
#include "common/Pipe.h"
#include "lib/WebRTCConn.h"

using namespace std::chrono_literals;
using namespace glimmet;
using glimmet::test::FakeClock;
using glimmet::test::MemoryDataChannel;
using glimmet::test::MemoryPeerConnection;

namespace {
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

template <typename T>
std::future<T> Start(awaitable<T> a) {
  return asio::co_spawn(Runtime::Get().Executor(), std::move(a), asio::use_future);
}
}  // namespace

TEST(Pipe, WriteWaitsUntilEveryByteIsTaken) {
  auto p = Pipe::Make();
  std::string data(5000, 'a');
  auto w = std::async(std::launch::async, [&] { return p->WriteBlocking(Bytes(data)); });
  std::vector<size_t> pieces;
  std::array<uint8_t, 2048> buf;
  size_t total = 0;
  while (total < data.size()) {
    EXPECT_NE(w.wait_for(0ms), std::future_status::ready);
    auto r = p->ReadBlocking(buf);
    ASSERT_FALSE(r.err);
    pieces.push_back(r.value);
    total += r.value;
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{2048, 2048, 904}));
  auto wr = w.get();
  EXPECT_FALSE(wr.err);
  EXPECT_EQ(wr.value, 5000u);
}

TEST(Pipe, Closing) {
  std::array<uint8_t, 16> buf;
  {  // closing the reading end fails a pending write with the closed-pipe error
    auto p = Pipe::Make();
    std::string data = "hello";
    auto w = std::async(std::launch::async, [&] { return p->WriteBlocking(Bytes(data)); });
    std::this_thread::sleep_for(20ms);
    p->CloseReader();
    auto r = w.get();
    EXPECT_TRUE(r.err.IsClosedPipe());
    EXPECT_TRUE(p->ReadBlocking(buf).err.IsClosedPipe());
  }
  {  // closing the writing end: the end of data, or the given error
    auto p = Pipe::Make();
    auto r = std::async(std::launch::async, [&] { return p->ReadBlocking(buf); });
    std::this_thread::sleep_for(20ms);
    p->CloseWriter();
    EXPECT_TRUE(r.get().err.IsEndOfData());
    EXPECT_TRUE(p->WriteBlocking(Bytes("x")).err.IsClosedPipe());
    auto q = Pipe::Make();
    q->CloseWriter(Error("websocket: close 1011"));
    EXPECT_EQ(q->ReadBlocking(buf).err.Text(), "websocket: close 1011");
    auto s = Pipe::Make();
    s->CloseReader(Error("relay gone"));
    EXPECT_EQ(s->WriteBlocking(Bytes("x")).err.Text(), "relay gone");
  }
}

namespace {
// What the client-session code does with a data channel's callbacks (buffered-amount-low,
// close and message callbacks), reduced to the stream's side.
struct Client {
  std::shared_ptr<MemoryDataChannel> dc = std::make_shared<MemoryDataChannel>();
  std::shared_ptr<MemoryPeerConnection> pc;
  std::shared_ptr<Pipe> pipe = Pipe::Make();
  std::shared_ptr<bytesSyncLogger> logger = newBytesSyncLogger();
  std::shared_ptr<webRTCConn> conn;

  explicit Client(Duration inactivity = 30s, std::string remoteSdp = "",
                  std::shared_ptr<MemoryDataChannel> channel = nullptr, Clock* clock = &RealClock()) {
    if (channel) dc = std::move(channel);
    pc = std::make_shared<MemoryPeerConnection>(dc, std::move(remoteSdp));
    conn = newWebRTCConn(pc, dc, pipe, logger, inactivity, clock);
    dc->SetBufferedAmountLowThreshold(kBufferedAmountLowThreshold);
    std::weak_ptr<webRTCConn> weak = conn;
    dc->OnBufferedAmountLow([weak] {
      if (auto c = weak.lock()) c->SignalSendMore();
    });
    dc->OnClose([this, weak] {
      auto c = weak.lock();
      if (!c) return;
      c->CloseSendMore();
      c->LockBlocking();
      c->ClearDataChannel();
      pipe->CloseWriter();
      c->Unlock();
    });
    dc->OnMessage([this](std::span<const uint8_t> data, bool) {
      auto r = pipe->WriteBlocking(data);
      if (r.err) pipe->CloseWriter(r.err);
      BlockOn(logger->AddOutbound(static_cast<int64_t>(data.size())));
    });
  }
};
}  // namespace

TEST(WebRTCConn, WriteSendsAndWaitsWhileTooMuchIsBuffered) {
  Client c;
  c.dc->SetBuffered(600000);
  std::string data(10000, 'z');
  auto w = Start(c.conn->Write(Bytes(data)));
  ASSERT_TRUE(c.dc->WaitSentBytes(10000, 5s));  // sent first, then waits
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout);
  c.dc->Drain(300000);  // still above the low threshold
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout);
  c.dc->Drain(100000);  // falls to the threshold: the send-more signal
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  auto r = w.get();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, 10000u);
  auto [in, out] = BlockOn(c.logger->GetStat());
  EXPECT_EQ(in, 10000);
  EXPECT_EQ(out, 0);
  BlockOn(c.conn->Close());
}

TEST(WebRTCConn, ChannelCloseReleasesAWaitingWrite) {
  Client c;
  c.dc->SetBuffered(600000);
  std::string data(100, 'q');
  auto w = Start(c.conn->Write(Bytes(data)));
  ASSERT_TRUE(c.dc->WaitSentBytes(100, 5s));
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  c.dc->Close();  // the close callback closes the signal before it takes the lock
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(w.get().value, 100u);
  // Later writes are dropped silently but reported as written and counted.
  auto again = BlockOn(c.conn->Write(Bytes(data)));
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.value, 100u);
  EXPECT_EQ(c.dc->Sent().size(), 1u);
  EXPECT_EQ(BlockOn(c.logger->GetStat()).first, 200);
  // The reader sees the end of data.
  std::array<uint8_t, 16> buf;
  EXPECT_TRUE(BlockOn(c.conn->Read(buf)).err.IsEndOfData());
  BlockOn(c.conn->Close());
}

TEST(WebRTCConn, ReadsClientMessagesAndCountsThem) {
  Client c;
  std::string msg(3000, 'm');
  auto deliver = std::async(std::launch::async, [&] { c.dc->Deliver(Bytes(msg), true); });
  std::array<uint8_t, 2048> buf;
  std::string got;
  while (got.size() < msg.size()) {
    auto r = BlockOn(c.conn->Read(buf));
    ASSERT_FALSE(r.err);
    got.append(reinterpret_cast<char*>(buf.data()), r.value);
  }
  deliver.get();
  EXPECT_EQ(got, msg);
  EXPECT_EQ(BlockOn(c.logger->GetStat()).second, 3000);
  BlockOn(c.conn->Close());
  EXPECT_TRUE(BlockOn(c.conn->Read(buf)).err.IsClosedPipe());
}

TEST(WebRTCConn, CloseActsOnce) {
  Client c;
  EXPECT_FALSE(BlockOn(c.conn->Close()));
  EXPECT_FALSE(BlockOn(c.conn->Close()));
  EXPECT_EQ(c.pc->Closes(), 1);
  EXPECT_TRUE(c.dc->Closed());
}

// A channel closed as over a network: the close callback runs when the peer has answered
// the stream reset, some time after Close returned.
class AnsweredResetChannel : public MemoryDataChannel {
 public:
  explicit AnsweredResetChannel(std::chrono::milliseconds delay) : delay_(delay) {}
  ~AnsweredResetChannel() override {
    if (answer_.joinable()) answer_.join();
  }
  Error Close() override {
    closeCalls++;
    if (!answer_.joinable())
      answer_ = std::thread([this] {
        std::this_thread::sleep_for(delay_);
        MemoryDataChannel::Close();
      });
    return Error();
  }
  std::atomic<int> closeCalls{0};
  // Waits until the answer has been delivered and its close callback has returned.
  void WaitForAnswer() {
    if (answer_.joinable()) answer_.join();
  }

 private:
  std::chrono::milliseconds delay_;
  std::thread answer_;
};

// Closing the peer connection at once would drop what is still queued towards the client:
// the stream closes the channel first and closes the peer connection after the channel's
// close callback has run.
TEST(WebRTCConn, CloseLetsTheChannelCloseBeforeThePeerConnection) {
  auto dc = std::make_shared<AnsweredResetChannel>(300ms);
  Client c(30s, "", dc);
  auto closing = Start(c.conn->Close());
  EXPECT_EQ(closing.wait_for(150ms), std::future_status::timeout);
  EXPECT_EQ(dc->closeCalls.load(), 1);
  EXPECT_EQ(c.pc->Closes(), 0) << "peer connection closed before the channel";
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(closing.get());
  EXPECT_TRUE(dc->Closed());
  EXPECT_EQ(c.pc->Closes(), 1);
  // The close callback goes on after it let Close continue; it uses the client's pipe, so it
  // must be done before the client goes away.
  dc->WaitForAnswer();
  // A channel the client closed already is not closed again.
  Client gone;
  gone.dc->Close();
  EXPECT_FALSE(BlockOn(gone.conn->Close()));
  EXPECT_EQ(gone.pc->Closes(), 1);
}

TEST(WebRTCConn, DeadlinesAreNotImplemented) {
  Client c;
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(c.conn->SetDeadline(t).Text(), "SetDeadline not implemented");
  EXPECT_EQ(c.conn->SetReadDeadline(t).Text(), "SetReadDeadline not implemented");
  EXPECT_EQ(c.conn->SetWriteDeadline(t).Text(), "SetWriteDeadline not implemented");
  EXPECT_EQ(c.conn->LocalAddr(), nullptr);
  EXPECT_EQ(c.pc->Closes(), 0);
  BlockOn(c.conn->Close());
}

TEST(WebRTCConn, RemoteIPFromTheOffer) {
  Client c(30s,
           "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
           "c=IN IP4 0.0.0.0\r\na=candidate:1 1 udp 1 198.51.100.99 5000 typ srflx raddr 0.0.0.0 rport 0\r\n");
  auto ip = c.conn->RemoteIP();
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->to_string(), "198.51.100.99");
  Client none;
  EXPECT_FALSE(none.conn->RemoteIP());
  BlockOn(c.conn->Close());
  BlockOn(none.conn->Close());
}

namespace {
constexpr const char* kInactivityLine = "Closed connection due to inactivity";

// Moves the fake clock on by d, then waits until the stream's inactivity task has dealt with
// whatever fell due: it waits on a timer again, or it has closed the stream. False when it
// did neither.
bool Step(FakeClock& clock, glimmet::test::LogCapture& logs, Duration d) {
  clock.Advance(d);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!clock.PendingWaits().empty() || logs.Has(kInactivityLine)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}
}  // namespace

// Inactivity on the fake clock: only writes towards the client count, so the stream closes
// one time-out after it opened while the client keeps sending, and not a step earlier.
TEST(WebRTCConn, InactivityClosesEvenWhileTheClientSends) {
  glimmet::test::LogCapture logs;
  FakeClock clock;
  Client c(300ms, "", nullptr, &clock);
  std::thread reader([&] {
    std::array<uint8_t, 64> buf;
    while (!BlockOn(c.conn->Read(buf)).err) {
    }
  });
  bool stepped = Step(clock, logs, 0ms);
  EXPECT_TRUE(stepped) << "no inactivity timer";
  for (int i = 1; i <= 15 && stepped; ++i) {  // 20 ms apart
    SCOPED_TRACE(i);
    c.dc->Deliver(Bytes("ping"));
    stepped = Step(clock, logs, 20ms);
    EXPECT_TRUE(stepped) << "the inactivity task neither waits nor closed";
    EXPECT_EQ(logs.Has(kInactivityLine), i == 15) << "at " << i * 20 << " ms";
  }
  EXPECT_GE(clock.Fired(), 1u);
  EXPECT_TRUE(logs.WaitFor(kInactivityLine, 1s));
  EXPECT_EQ(c.pc->Closes(), 1);
  BlockOn(c.conn->Close());  // acts once: this only ends the reader when the time-out did not
  reader.join();
}

// Writes towards the client keep the stream open over two time-outs' worth of fake time,
// while the timer falls due; after the last write it closes one full time-out later.
TEST(WebRTCConn, WritesTowardsTheClientKeepItOpen) {
  glimmet::test::LogCapture logs;
  FakeClock clock;
  Client c(600ms, "", nullptr, &clock);
  ASSERT_TRUE(Step(clock, logs, 0ms)) << "no inactivity timer";
  std::string m = "data";
  for (int i = 0; i < 12; ++i) {  // a write every 100 ms, the last at 1100 ms
    BlockOn(c.conn->Write(Bytes(m)));
    ASSERT_TRUE(Step(clock, logs, 100ms)) << "the inactivity task neither waits nor closed, at " << (i + 1) * 100;
  }
  EXPECT_GE(clock.Fired(), 2u) << "the time-out never fell due";
  EXPECT_FALSE(logs.Has(kInactivityLine));
  EXPECT_EQ(c.pc->Closes(), 0);
  int closedAt = 0;
  for (int t = 1300; t <= 3000 && !closedAt; t += 100) {
    ASSERT_TRUE(Step(clock, logs, 100ms)) << "the inactivity task neither waits nor closed, at " << t;
    if (logs.Has(kInactivityLine)) closedAt = t;
  }
  EXPECT_EQ(closedAt, 1700);
  EXPECT_EQ(c.pc->Closes(), 1);
}
