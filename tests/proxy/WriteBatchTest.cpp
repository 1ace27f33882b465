// Writes gathered while the relay connection is busy: the pipe's gathering reader, and the
// relay stream's write task against a scripted WebSocket transport on a loop of the test's
// own, run until it has nothing left to do, so every step is deterministic.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/Pipe.h"
#include "common/WebSocketConn.h"

using namespace glimmet;
using websocketconn::kBufferSize;
using websocketconn::kGatherBytes;

namespace {

// Bytes that differ from write to write and from offset to offset, so that a reordering or a
// lost piece shows.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (seed * 31 + i * 7) % 90);
  return s;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

template <typename T>
std::future<T> Start(asio::io_context& io, awaitable<T> a) {
  return asio::co_spawn(io, std::move(a), asio::use_future);
}

template <typename T>
bool Ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void RunIdle(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace

// --- the pipe's gathering reader ---

struct GatherCase {
  const char* name;
  size_t capacity;                  // of the gathering buffer
  std::vector<size_t> before;       // writes pending when the gathering begins
  std::vector<size_t> during;       // writes made while it is active
  std::vector<size_t> pieces;       // what it takes
  size_t completed;                 // how many writes (before, then during) it completed
};

TEST(PipeGather, TakesWhatFitsInPiecesOfOneRead) {
  const GatherCase cases[] = {
      {"a pending write is taken whole", 32768, {5000}, {}, {2048, 2048, 904}, 1},
      {"writes made meanwhile are taken", 32768, {}, {2048, 100, 5000}, {2048, 100, 2048, 2048, 904}, 3},
      {"pending writes first, then new ones", 32768, {3000}, {10}, {2048, 952, 10}, 2},
      {"a full buffer leaves the rest waiting", 4096, {5000}, {}, {2048, 2048}, 0},
      {"room for two reads takes two pieces", 4096, {100, 3000}, {}, {100, 2048}, 1},
      {"empty writes count against the bound", 4096, {0, 0, 0}, {}, {0, 0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto p = Pipe::Make();
    std::vector<std::string> data;
    std::vector<std::future<Result<size_t>>> writes;
    auto write = [&](size_t n) {
      data.push_back(Pattern(n, static_cast<int>(data.size())));
      writes.push_back(Start(io, p->Write(Bytes(data.back()))));
      RunIdle(io);
    };
    for (size_t n : c.before) write(n);
    std::vector<uint8_t> buf(c.capacity);
    p->BeginGather(buf, kBufferSize);
    for (size_t n : c.during) write(n);
    RunIdle(io);
    auto pieces = p->EndGather();
    EXPECT_EQ(pieces, c.pieces);
    size_t done = 0;
    for (auto& w : writes) done += Ready(w);
    EXPECT_EQ(done, c.completed);

    // Whatever was not gathered is read afterwards; in all, the bytes in the order written.
    std::string all = std::accumulate(data.begin(), data.end(), std::string());
    size_t gathered = std::accumulate(pieces.begin(), pieces.end(), size_t(0));
    std::string got(reinterpret_cast<const char*>(buf.data()), gathered);
    std::array<uint8_t, kBufferSize> rbuf;
    auto allDone = [&] {
      for (auto& w : writes)
        if (!Ready(w)) return false;
      return true;
    };
    while (got.size() < all.size() || !allDone()) {
      auto r = Start(io, p->Read(rbuf));
      RunIdle(io);
      ASSERT_TRUE(Ready(r));
      auto rr = r.get();
      ASSERT_FALSE(rr.err) << rr.err.Text();
      got.append(reinterpret_cast<const char*>(rbuf.data()), rr.value);
    }
    EXPECT_EQ(got, all);
    for (size_t i = 0; i < writes.size(); ++i) {
      ASSERT_TRUE(Ready(writes[i]));
      auto wr = writes[i].get();
      EXPECT_FALSE(wr.err);
      EXPECT_EQ(wr.value, data[i].size());
    }
  }
}

// Closing the reading end fails the writes that did not fit; what was gathered stays taken.
TEST(PipeGather, CloseFailsTheWaitingWritesOnly) {
  asio::io_context io;
  auto p = Pipe::Make();
  std::vector<uint8_t> buf(4096);
  p->BeginGather(buf, kBufferSize);
  std::string a = Pattern(4096, 1), b = Pattern(10, 2);
  auto wa = Start(io, p->Write(Bytes(a)));
  auto wb = Start(io, p->Write(Bytes(b)));
  RunIdle(io);
  EXPECT_TRUE(Ready(wa));
  EXPECT_FALSE(Ready(wb));
  p->CloseReader(Error("relay gone"));
  RunIdle(io);
  ASSERT_TRUE(Ready(wb));
  EXPECT_EQ(wb.get().err.Text(), "relay gone");
  EXPECT_EQ(wa.get().value, 4096u);
  EXPECT_EQ(p->EndGather(), (std::vector<size_t>{2048, 2048}));
}

// --- the relay stream's write task ---

namespace {

// A WebSocket connection whose sends complete when the test lets them, or fail as told.
class ScriptedTransport : public websocketconn::Transport {
 public:
  explicit ScriptedTransport(asio::io_context& io) : Transport(io.get_executor()), idle_(io) {}

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t>) override {
    // Nothing comes from the relay until it closes.
    idle_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Error::EndOfData();
  }

  awaitable<Error> WriteBinary(std::span<const std::span<const uint8_t>> messages) override {
    std::vector<std::string> batch;
    for (auto m : messages) batch.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
    batches.push_back(std::move(batch));
    events.push_back("write");
    asio::steady_timer gate(strand_, std::chrono::steady_clock::time_point::max());
    gates_.push_back(&gate);
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(gates_, &gate);
    if (!failures.empty()) {
      Error e = failures.front();
      failures.pop_front();
      co_return e;
    }
    co_return Error();
  }

  awaitable<Error> CloseGracefully(Duration, std::shared_ptr<OneShot> writesDone) override {
    // As the real connection: the close frame waits for the write task to finish.
    Release();
    if (writesDone) co_await writesDone->Wait();
    events.push_back("close");
    idle_.cancel();
    co_return Error();
  }
  void SetDeadline(std::chrono::steady_clock::time_point) override {}

  // Lets the sends in progress complete; when failures has entries, they fail with them.
  void Release() {
    for (auto* g : gates_) g->cancel();
  }
  size_t InProgress() const { return gates_.size(); }

  std::vector<std::vector<std::string>> batches;  // each send, as its messages
  std::vector<std::string> events;
  std::deque<Error> failures;

 private:
  asio::steady_timer idle_;
  std::vector<asio::steady_timer*> gates_;
};

struct ConnFixture {
  asio::io_context io;
  std::shared_ptr<ScriptedTransport> ws = std::make_shared<ScriptedTransport>(io);
  std::shared_ptr<websocketconn::Conn> conn = websocketconn::Conn::New(ws);
  std::vector<std::string> written;

  std::future<Result<size_t>> Write(size_t n) {
    written.push_back(Pattern(n, static_cast<int>(written.size())));
    auto f = Start(io, conn->Write(Bytes(written.back())));
    RunIdle(io);
    return f;
  }
  // Lets the send in progress complete and runs until the next one waits (or none comes).
  void Step() {
    ws->Release();
    RunIdle(io);
  }
  std::vector<std::vector<size_t>> Sizes() const {
    std::vector<std::vector<size_t>> out;
    for (const auto& b : ws->batches) {
      out.emplace_back();
      for (const auto& m : b) out.back().push_back(m.size());
    }
    return out;
  }
  std::string Sent() const {
    std::string s;
    for (const auto& b : ws->batches)
      for (const auto& m : b) s += m;
    return s;
  }
  ~ConnFixture() {
    auto c = Start(io, conn->Close());
    for (int i = 0; i < 100 && !Ready(c); ++i) Step();
  }
};

}  // namespace

// Writes made while a send is in progress go out together in the next one, in order, each
// message still what a 2048-byte read of its write gives.
TEST(RelayWriteBatching, GatheredWritesKeepOrderAndMessageSizes) {
  ConnFixture f;
  auto w1 = f.Write(5000);  // 2048 goes out; the rest is gathered meanwhile
  auto w2 = f.Write(3000);
  auto w3 = f.Write(1);
  EXPECT_EQ(f.ws->InProgress(), 1u);
  EXPECT_TRUE(Ready(w1) && Ready(w2) && Ready(w3));  // handed on, as a read would have taken them
  f.Step();
  auto w4 = f.Write(2048);  // made while the batch goes out: the batch after it
  f.Step();
  f.Step();
  EXPECT_EQ(f.Sizes(), (std::vector<std::vector<size_t>>{{2048}, {2048, 904, 2048, 952, 1}, {2048}}));
  EXPECT_EQ(f.Sent(), f.written[0] + f.written[1] + f.written[2] + f.written[3]);
  EXPECT_TRUE(Ready(w4));
  EXPECT_EQ(f.ws->InProgress(), 0u);
}

// A write the gathering has no room for waits until sends make room, so the copy task that
// made it reads nothing more meanwhile.
TEST(RelayWriteBatching, AFullGatheringHoldsTheWriter) {
  ConnFixture f;
  const size_t big = 3 * kGatherBytes;
  auto w = f.Write(big);
  EXPECT_FALSE(Ready(w));
  EXPECT_EQ(f.Sizes(), (std::vector<std::vector<size_t>>{{kBufferSize}}));
  std::vector<size_t> sent;
  while (!Ready(w) && f.ws->batches.size() < 20) {
    f.Step();
    ASSERT_LE(f.ws->batches.back().size() * kBufferSize, kGatherBytes);
  }
  ASSERT_TRUE(Ready(w));
  EXPECT_EQ(w.get().value, big);
  for (int i = 0; i < 3; ++i) f.Step();
  EXPECT_EQ(f.Sent(), f.written[0]);
  // While one send was in progress, never more than the bound was taken from the writer.
  auto sizes = f.Sizes();
  EXPECT_EQ(sizes[1].size(), kGatherBytes / kBufferSize);
}

// A send that fails ends the write task: the write waiting for room gets the failure, and so
// does every later write; nothing more is sent.
TEST(RelayWriteBatching, AFailedSendIsReportedToTheWriters) {
  struct Case {
    const char* name;
    int okSends;  // sends that succeed before the failing one
  };
  for (const Case& c : {Case{"the first send", 0}, Case{"a gathered batch", 1}}) {
    SCOPED_TRACE(c.name);
    ConnFixture f;
    auto taken = f.Write(kGatherBytes / 2);
    auto waiting = f.Write(2 * kGatherBytes);
    EXPECT_TRUE(Ready(taken));
    EXPECT_FALSE(Ready(waiting));
    for (int i = 0; i < c.okSends; ++i) f.Step();
    size_t sends = f.ws->batches.size();
    f.ws->failures.push_back(Error("websocket: close 1011"));
    f.Step();
    ASSERT_TRUE(Ready(waiting));
    EXPECT_EQ(waiting.get().err.Text(), "websocket: close 1011");
    auto later = f.Write(10);
    ASSERT_TRUE(Ready(later));
    EXPECT_EQ(later.get().err.Text(), "websocket: close 1011");
    EXPECT_EQ(f.ws->batches.size(), sends);
  }
}

// Closing right after writes that were gathered sends them before the close frame.
TEST(RelayWriteBatching, CloseSendsWhatWasGatheredFirst) {
  ConnFixture f;
  auto w1 = f.Write(5000);
  auto w2 = f.Write(700);
  ASSERT_TRUE(Ready(w1) && Ready(w2));
  auto closed = Start(f.io, f.conn->Close());
  for (int i = 0; i < 10 && !Ready(closed); ++i) f.Step();
  ASSERT_TRUE(Ready(closed));
  EXPECT_EQ(f.ws->events, (std::vector<std::string>{"write", "write", "close"}));
  EXPECT_EQ(f.Sent(), f.written[0] + f.written[1]);
}
