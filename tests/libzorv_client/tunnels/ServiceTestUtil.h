#ifndef ZORV_TESTS_CLIENT_SERVICE_TEST_UTIL_H
#define ZORV_TESTS_CLIENT_SERVICE_TEST_UTIL_H

// Helpers for the client-service tests: a monotonic clock that runs as fast as the scaled
// destination timers, two published destinations joined by the streaming tests' pipe plus a
// third one that never gets tunnels, and loopback sockets driven by the same loop.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>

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

// Connects a client socket to a loopback endpoint while the loop runs.
inline std::shared_ptr<tcp::socket> ConnectTo(ServicePair& p, const tcp::endpoint& ep) {
  auto s = std::make_shared<tcp::socket>(p.io());
  bool done = false;
  boost::system::error_code result;
  s->async_connect(ep, [&](const boost::system::error_code& ec) {
    result = ec;
    done = true;
  });
  EXPECT_TRUE(p.RunUntil([&] { return done; }));
  EXPECT_FALSE(result) << result.message();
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

inline void WriteAll(ServicePair& p, tcp::socket& s, const std::string& data) {
  bool done = false;
  boost::asio::async_write(s, boost::asio::buffer(data), [&](const boost::system::error_code& ec, size_t) {
    EXPECT_FALSE(ec) << ec.message();
    done = true;
  });
  EXPECT_TRUE(p.RunUntil([&] { return done; }));
}

}  // namespace svctest

#endif
