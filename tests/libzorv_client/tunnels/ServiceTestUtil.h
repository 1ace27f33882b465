#ifndef ZORV_TESTS_CLIENT_SERVICE_TEST_UTIL_H
#define ZORV_TESTS_CLIENT_SERVICE_TEST_UTIL_H

// Helpers for the client-service tests: a monotonic clock that runs as fast as the scaled
// destination timers, two published destinations joined by the streaming tests' pipe plus a
// third one that never gets tunnels, and loopback sockets driven by the same loop.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "streaming/StreamingTestUtil.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace svctest {

using tcp = boost::asio::ip::tcp;

// Monotonic time running `scale` times faster than the steady clock, from the real now.
class ScaledMonotonicClock {
 public:
  explicit ScaledMonotonicClock(int scale) {
    Scale() = scale;
    i2p::util::SetMonotonicClockSource(nullptr);
    Base() = i2p::util::MonotonicMicroseconds();
    Start() = std::chrono::steady_clock::now();
    i2p::util::SetMonotonicClockSource(&Read);
  }
  ~ScaledMonotonicClock() { i2p::util::SetMonotonicClockSource(nullptr); }
  ScaledMonotonicClock(const ScaledMonotonicClock&) = delete;
  ScaledMonotonicClock& operator=(const ScaledMonotonicClock&) = delete;

 private:
  static uint64_t& Base() {
    static uint64_t b = 0;
    return b;
  }
  static std::chrono::steady_clock::time_point& Start() {
    static std::chrono::steady_clock::time_point t;
    return t;
  }
  static int& Scale() {
    static int s = 1;
    return s;
  }
  static uint64_t Read() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Start()).count();
    return Base() + uint64_t(elapsed) * uint64_t(Scale());
  }
};

// a and b are published and reach each other; lonely has no tunnels and is never ready.
struct ServicePair {
  ScaledMonotonicClock mono;
  streamtest::StreamPair pair;
  std::shared_ptr<streamtest::TapDestination> lonely;

  explicit ServicePair(int scale = streamtest::kTimeScale) : mono(scale), pair(nullptr, nullptr, scale) {
    lonely = std::make_shared<streamtest::TapDestination>(pair.net.io, desttest::NewDestinationKeys(), true);
    lonely->Start();
  }
  ~ServicePair() { pair.net.Stop(lonely); }
  desttest::Net& net() { return pair.net; }
  boost::asio::io_context& io() { return pair.net.io; }
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return pair.net.RunUntil(pred, limit);
  }
};

// Connects a client socket to a loopback endpoint while the loop runs. The handler's state is
// shared with it: a connect that has not ended within the limit is cancelled, and its handler
// may still run in a later turn of the loop, after this frame is gone.
inline std::shared_ptr<tcp::socket> ConnectTo(ServicePair& p, const tcp::endpoint& ep) {
  auto s = std::make_shared<tcp::socket>(p.io());
  struct State {
    bool done = false;
    boost::system::error_code result;
  };
  auto st = std::make_shared<State>();
  s->async_connect(ep, [st](const boost::system::error_code& ec) {
    st->result = ec;
    st->done = true;
  });
  EXPECT_TRUE(p.RunUntil([&] { return st->done; }));
  if (!st->done) {
    boost::system::error_code ec;
    s->cancel(ec);
  }
  EXPECT_FALSE(st->result) << st->result.message();
  return s;
}

// Reads from the socket until `want` bytes arrived, the peer closed or the limit passed.
inline std::string ReadSome(ServicePair& p, tcp::socket& s, size_t want, bool* closed = nullptr,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string got;
  bool eof = false, pending = false;
  std::array<char, 16384> buf;
  std::function<void()> next = [&] {
    pending = true;
    s.async_read_some(boost::asio::buffer(buf), [&](const boost::system::error_code& ec, size_t n) {
      pending = false;
      got.append(buf.data(), n);
      if (ec)
        eof = true;
      else if (got.size() < want)
        next();
    });
  };
  next();
  p.RunUntil([&] { return eof || got.size() >= want; }, limit);
  if (pending) {
    s.cancel();
    p.RunUntil([&] { return !pending; });
  }
  if (closed) *closed = eof;
  return got;
}

// Writes everything while the loop runs; the data and the handler's flag live as long as the
// write, which is cancelled if it has not ended within the limit.
inline void WriteAll(ServicePair& p, tcp::socket& s, const std::string& data) {
  auto bytes = std::make_shared<std::string>(data);
  auto done = std::make_shared<bool>(false);
  boost::asio::async_write(s, boost::asio::buffer(*bytes), [bytes, done](const boost::system::error_code& ec, size_t) {
    EXPECT_TRUE(!ec || ec == boost::asio::error::operation_aborted) << ec.message();
    *done = true;
  });
  EXPECT_TRUE(p.RunUntil([&] { return *done; }));
  if (!*done) {
    boost::system::error_code ec;
    s.cancel(ec);
  }
}


// A loopback listener of the test that keeps every socket it accepts.
struct LocalListener {
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<tcp::socket>> accepted;
  explicit LocalListener(boost::asio::io_context& io, const std::string& address = "127.0.0.1")
      : acceptor(io, tcp::endpoint(boost::asio::ip::make_address(address), 0)) {
    Accept();
  }
  tcp::endpoint Endpoint() const { return acceptor.local_endpoint(); }
  void Accept() {
    auto s = std::make_shared<tcp::socket>(acceptor.get_executor());
    acceptor.async_accept(*s, [this, s](const boost::system::error_code& ec) {
      if (ec) return;
      accepted.push_back(s);
      Accept();
    });
  }
  ~LocalListener() {
    boost::system::error_code ec;
    acceptor.close(ec);
  }
};

// Collects what arrives on a stream until it ends.
struct StreamReader : std::enable_shared_from_this<StreamReader> {
  std::shared_ptr<i2p::stream::Stream> stream;
  std::string data;
  boost::system::error_code end;  // set when the stream ended
  bool ended = false;
  std::array<uint8_t, 16384> buf;
  static std::shared_ptr<StreamReader> Start(std::shared_ptr<i2p::stream::Stream> s) {
    auto r = std::make_shared<StreamReader>();
    r->stream = std::move(s);
    r->Next();
    return r;
  }
  void Next() {
    stream->AsyncReceive(
        boost::asio::buffer(buf),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          self->data.append(reinterpret_cast<const char*>(self->buf.data()), n);
          if (ec && ec != boost::asio::error::timed_out) {
            self->end = ec;
            self->ended = true;
          } else
            self->Next();
        },
        30);
  }
};

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (auto& c : s) c = char(rng());
  return s;
}

// The payload of the first SYN among the streaming packets a destination received.
inline std::optional<std::string> SynPayload(const std::vector<std::vector<uint8_t>>& packets) {
  for (const auto& p : packets) {
    if (p.size() < 22) continue;
    const size_t nacks = p[16];
    const size_t o = 17 + 4 * nacks;
    if (p.size() < o + 5) continue;
    const uint16_t flags = i2p::util::BufBE16(p.data() + o + 1);
    const uint16_t optLen = i2p::util::BufBE16(p.data() + o + 3);
    if (!(flags & i2p::stream::PACKET_FLAG_SYNCHRONIZE) || p.size() < o + 5 + optLen) continue;
    return std::string(p.begin() + long(o + 5 + optLen), p.end());
  }
  return std::nullopt;
}

}  // namespace svctest

#endif
