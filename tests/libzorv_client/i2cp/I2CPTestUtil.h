#ifndef ZORV_TESTS_I2CP_TEST_UTIL_H
#define ZORV_TESTS_I2CP_TEST_UTIL_H

// Sessions without sockets: the bytes a session writes are collected here, and the test
// completes the writes itself (at once, or later to let the queue fill). The server is built
// (bound to a free loopback port) but not started; the test runs its loop.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/Identity.h"
#include "destination/DestinationTestUtil.h"
#include "i2cp/I2CP.h"
#include "I2CPSessionConfig.h"
#include "util/BigEndian.h"
#include "util/Mapping.h"
#include "util/Timestamp.h"

namespace i2cptest {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint8_t type;
  Bytes payload;
};

// Splits written bytes into frames; false when the bytes end inside a frame.
inline bool SplitFrames(const Bytes& bytes, std::vector<Frame>& out) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (bytes.size() - off < 5) return false;
    const uint32_t len = i2p::util::BufBE32(bytes.data() + off);
    if (bytes.size() - off - 5 < len) return false;
    out.push_back({bytes[off + 4], Bytes(bytes.begin() + off + 5, bytes.begin() + off + 5 + len)});
    off += 5 + len;
  }
  return true;
}

inline Bytes FrameBytes(uint8_t type, const Bytes& payload) {
  Bytes f(5);
  i2p::util::PutBE32(f.data(), uint32_t(payload.size()));
  f[4] = type;
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

class TestSession : public i2p::client::I2CPSession {
 public:
  explicit TestSession(i2p::client::I2CPServer& server)
      : I2CPSession(server, nullptr), serverService(server.GetService()) {}
  boost::asio::io_context& serverService;
  bool holdWrites = false;  // true: writes stay in flight until CompleteWrite
  Bytes written;
  size_t writesInFlight = 0;
  std::vector<size_t> writeSizes;

  void CompleteWrite() {
    writesInFlight = 0;
    HandleWriteComplete({});
  }
  std::vector<Frame> Frames() const {
    std::vector<Frame> f;
    EXPECT_TRUE(SplitFrames(written, f));
    return f;
  }

 protected:
  bool StartWrite(const uint8_t* buf, size_t len) override {
    written.insert(written.end(), buf, buf + len);
    writeSizes.push_back(len);
    writesInFlight++;
    if (!holdWrites) {
      auto self = std::static_pointer_cast<TestSession>(shared_from_this());
      boost::asio::post(serverService, [self]() { self->CompleteWrite(); });
    }
    return true;
  }
};

inline i2p::util::Mapping SmallPoolOptions() {
  i2p::util::Mapping m;
  m.Insert("inbound.quantity", "1");
  m.Insert("outbound.quantity", "1");
  return m;
}

class I2CPTest : public testing::Test {
 protected:
  std::shared_ptr<TestSession> NewSession() {
    auto s = std::make_shared<TestSession>(server);
    sessions.push_back(s);
    return s;
  }
  void Pump() {
    auto& io = server.GetService();
    for (int i = 0; i < 20; i++) {
      io.restart();
      if (!io.poll()) break;
    }
  }
  // Feeds one frame to the session's handler as the reader would.
  static void Send(TestSession& s, uint8_t type, const Bytes& payload) {
    s.DispatchMessage(type, payload.data(), payload.size());
  }
  // Creates a session for keys; the SessionStatus frame it got.
  std::shared_ptr<TestSession> Created(const i2p::data::PrivateKeys& keys) {
    auto s = NewSession();
    Send(*s, i2p::client::I2CP_CREATE_SESSION_MESSAGE, SessionConfig(keys, SmallPoolOptions()));
    Pump();
    return s;
  }
  void TearDown() override {
    for (auto& s : sessions) s->Terminate();
    Pump();
  }

  desttest::Net net;
  desttest::ScopedDataDir dir;
  std::vector<std::shared_ptr<TestSession>> sessions;
  i2p::client::I2CPServer server{"127.0.0.1", 0, true};
};

}  // namespace i2cptest

#endif
