// The server on loopback: the protocol byte, a frame answered, the length limit, and stop.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>

#include "I2CPTestUtil.h"
#include "destination/DestinationTestUtil.h"
#include "i2cp/I2CP.h"
#include "util/BigEndian.h"

namespace {

using boost::asio::ip::tcp;
using i2cptest::Bytes;
using i2cptest::FrameBytes;
using namespace i2p::client;

// Talks to a running I2CP server through plain TCP sockets on loopback. The server is started
// before each test and stopped after it. Exchange opens a fresh connection, writes all its bytes
// at once and gathers the answer, so one test can use several connections in turn; io only backs
// these sockets and is not run.
class I2CPServerTest : public testing::Test {
 protected:
  void SetUp() override { server.Start(); }
  void TearDown() override { server.Stop(); }

  // Connects, writes the bytes and reads until the server closes or `want` bytes came; a
  // socket time-out bounds the wait.
  Bytes Exchange(const Bytes& out, size_t want, bool& closed) {
    tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server.GetPort()});
    timeval tv{5, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    boost::asio::write(sock, boost::asio::buffer(out));
    Bytes in;
    closed = false;
    // May return more than want, as one read takes up to 4096 bytes. When enough has arrived,
    // closed stays false.
    while (in.size() < want) {
      uint8_t buf[4096];
      boost::system::error_code ec;
      size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      if (ec) {
        // Only an end of stream or a reset counts as closed by the server; another error ends the
        // loop with closed false.
        closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
        break;
      }
      in.insert(in.end(), buf, buf + n);
    }
    return in;
  }

  desttest::Net net;
  boost::asio::io_context io;
  I2CPServer server{"127.0.0.1", 0, true};
};

TEST_F(I2CPServerTest, FramesOverLoopback) {
  bool closed = false;
  Bytes out{0x2A};
  // Type 42 gets no answer, so three frames bring two replies.
  auto f = FrameBytes(42, Bytes(10, 1));
  out.insert(out.end(), f.begin(), f.end());
  f = FrameBytes(I2CP_GET_DATE_MESSAGE, {});
  out.insert(out.end(), f.begin(), f.end());
  f = FrameBytes(I2CP_GET_BANDWIDTH_LIMITS_MESSAGE, {});
  out.insert(out.end(), f.begin(), f.end());
  // A SetDate frame is 5 + 15 = 20 bytes and a BandwidthLimits frame 5 + 64 = 69.
  auto in = Exchange(out, 20 + 69, closed);
  std::vector<i2cptest::Frame> frames;
  ASSERT_TRUE(i2cptest::SplitFrames(in, frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, I2CP_SET_DATE_MESSAGE);
  EXPECT_EQ(frames[0].payload.size(), 15u);
  EXPECT_EQ(frames[1].type, I2CP_BANDWIDTH_LIMITS_MESSAGE);
  EXPECT_EQ(frames[1].payload.size(), 64u);
}

TEST_F(I2CPServerTest, BadInputCloses) {
  struct Case {
    const char* name;
    Bytes out;
  };
  const std::vector<Case> cases = {
      {"wrong protocol byte", {0x2B, 0, 0, 0, 0, 32}},
      {"65536-byte length", {0x2A, 0, 1, 0, 0, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // Asking for one byte makes a stray reply end the read with closed false, which fails both
    // checks.
    auto in = Exchange(c.out, 1, closed);
    EXPECT_TRUE(in.empty());
    EXPECT_TRUE(closed);
  }
  // the server goes on
  bool closed = false;
  Bytes out{0x2A};
  auto f = FrameBytes(I2CP_GET_DATE_MESSAGE, {});
  out.insert(out.end(), f.begin(), f.end());
  EXPECT_EQ(Exchange(out, 20, closed).size(), 20u);
}

}  // namespace
