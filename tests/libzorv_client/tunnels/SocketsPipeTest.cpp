// The sockets pipe between two connected sockets: 1 GiB relayed byte-exact between socat
// endpoints, TCP to TCP and TCP to a Unix-domain socket (and each form the other way); data both ways at once;
// one side's close closing the other; and the owner's stop ending its pipes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "destination/DestinationTestUtil.h"
#include "tunnels/I2PService.h"
#include "tunnels/SocketsPipe.h"
#include "util/LogCapture.h"

namespace {

using boost::asio::ip::tcp;
using UnixSocket = boost::asio::local::stream_protocol::socket;
using i2p::client::CreateSocketsPipe;

// A service on a destination of the test's loop, which runs on a thread of its own.
class PipeFixture : public testing::Test {
 protected:
  void SetUp() override {
    destination = desttest::MakeDestination(net, desttest::NewDestinationKeys(), false);
    service = std::make_shared<i2p::client::I2PService>(destination);
    work.emplace(net.io.get_executor());
    loop = std::thread([this] { net.io.run(); });
    acceptor.open(tcp::v4());
    acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
  }
  void TearDown() override {
    boost::asio::post(net.io, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
    service.reset();
    work.reset();
    net.io.stop();
    if (loop.joinable()) loop.join();
  }
  uint16_t AcceptPort() const { return acceptor.local_endpoint().port(); }

  // Accepts one connection on the acceptor, connects the second socket to `to`, and pipes
  // the two; the future holds the pipe once it runs.
  template <typename Down>
  std::future<std::shared_ptr<i2p::client::I2PServiceHandler>> PipeNextConnection(
      typename Down::endpoint_type to) {
    auto done = std::make_shared<std::promise<std::shared_ptr<i2p::client::I2PServiceHandler>>>();
    auto future = done->get_future();
    auto up = std::make_shared<tcp::socket>(net.io);
    acceptor.async_accept(*up, [this, up, to, done](const boost::system::error_code& ec) {
      ASSERT_FALSE(ec) << ec.message();
      auto down = std::make_shared<Down>(net.io);
      down->async_connect(to, [this, up, down, done](const boost::system::error_code& ec) {
        ASSERT_FALSE(ec) << ec.message();
        auto pipe = CreateSocketsPipe(service, up, down);
        pipe->Start();
        done->set_value(pipe);
      });
    });
    return future;
  }

  desttest::Net net;
  desttest::ScopedDataDir dir;
  std::shared_ptr<i2p::client::ClientDestination> destination;
  std::shared_ptr<i2p::client::I2PService> service;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread loop;
  tcp::acceptor acceptor{net.io};
};

std::string ReadFirstWord(const std::string& path) {
  std::ifstream f(path);
  std::string word;
  f >> word;
  return word;
}

// Waits until a socket listens on 127.0.0.1:port, without connecting to it (a socat that
// listens without forking serves only its first connection).
bool WaitForListener(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", unsigned(port));
  for (int i = 0; i < 1000; i++) {
    std::ifstream f("/proc/net/tcp");
    for (std::string line; std::getline(f, line);) {
      std::istringstream in(line);
      std::string slot, addr, remote, state;
      in >> slot >> addr >> remote >> state;
      if (addr == local && state == "0A") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool WaitExited(zorv_test::ChildProcess& p, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (p.Running()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(PipeFixture, OneGibibyteRelayedByteExactBetweenSocatEndpoints) {
  struct Case {
    const char* what;
    bool unixServer;    // the second socket is a Unix-domain socket
    bool fromClient;    // the data flows from the first socket's peer to the second's
    const char* bytes;  // 1 GiB each form once; the other directions a shorter run
  };
  const Case cases[] = {
      {"TCP to TCP, client to server", false, true, "1073741824"},
      {"TCP to Unix, server to client", true, false, "1073741824"},
      {"TCP to TCP, server to client", false, false, "67108864"},
      {"TCP to Unix, client to server", true, true, "67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = dir.Path() + "/pipe";
    const std::string srcSha = base + ".src", dstSha = base + ".dst", sock = base + ".sock";
    std::remove(srcSha.c_str());
    std::remove(dstSha.c_str());
    std::remove(sock.c_str());
    const uint16_t serverPort = zorv_test::FreeTcpPort();
    const std::string listen =
        c.unixServer ? "UNIX-LISTEN:" + sock : "TCP-LISTEN:" + std::to_string(serverPort) + ",bind=127.0.0.1";
    const std::string connect = "TCP:127.0.0.1:" + std::to_string(AcceptPort());
    const std::string source = "head -c " + std::string(c.bytes) + " /dev/urandom | tee >(sha256sum > " + srcSha +
                               ") | socat -u STDIN ";
    const std::string sink = "socat -u ";
    const std::string sinkTail = " STDOUT | sha256sum > " + dstSha;
    // the server side listens first; the client side runs to its end on this thread
    const std::string serverCmd = c.fromClient ? sink + listen + sinkTail : source + listen;
    const std::string clientCmd = c.fromClient ? source + connect : sink + connect + sinkTail;
    zorv_test::ChildProcess server({"bash", "-c", serverCmd});
    if (c.unixServer) {
      for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(std::filesystem::exists(sock));
    } else
      ASSERT_TRUE(WaitForListener(serverPort));
    std::future<std::shared_ptr<i2p::client::I2PServiceHandler>> piped =
        c.unixServer ? PipeNextConnection<UnixSocket>(boost::asio::local::stream_protocol::endpoint(sock))
                     : PipeNextConnection<tcp::socket>(tcp::endpoint(boost::asio::ip::address_v4::loopback(), serverPort));
    EXPECT_EQ(zorv_test::RunCommand("bash -c '" + clientCmd + "'", 240), 0);
    ASSERT_TRUE(WaitExited(server, std::chrono::seconds(60)));
    ASSERT_EQ(piped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // the sha256sum of the tee may finish a moment after its pipeline
    for (int i = 0; i < 200 && ReadFirstWord(srcSha).size() != 64; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string sent = ReadFirstWord(srcSha), received = ReadFirstWord(dstSha);
    EXPECT_EQ(sent.size(), 64u);
    EXPECT_EQ(received, sent);
  }
}

// Two pairs of connected sockets on the test's loop, piped in the middle: what a peer writes
// on one end arrives at the peer on the other.
struct Ends {
  std::shared_ptr<tcp::socket> left, right;  // the outer peers
  std::shared_ptr<i2p::client::I2PServiceHandler> pipe;
};

class PipeEnds : public PipeFixture {
 protected:
  Ends Make() {
    tcp::acceptor serverAcceptor(net.io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto piped = PipeNextConnection<tcp::socket>(serverAcceptor.local_endpoint());
    Ends e;
    e.left = std::make_shared<tcp::socket>(net.io);
    e.left->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), AcceptPort()));
    e.right = std::make_shared<tcp::socket>(net.io);
    serverAcceptor.accept(*e.right);
    EXPECT_EQ(piped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    e.pipe = piped.get();
    return e;
  }
};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Reads until end of stream (or error); returns what came.
std::vector<uint8_t> ReadToEnd(tcp::socket& s) {
  std::vector<uint8_t> all;
  uint8_t buf[65536];
  boost::system::error_code ec;
  for (;;) {
    const size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    all.insert(all.end(), buf, buf + n);
  }
  return all;
}

// ReadToEnd within a time limit: a peer that is never closed fails the check instead of
// hanging the test (its socket is shut down to release the reader).
bool EndsEmptyWithin(tcp::socket& s, std::chrono::seconds limit) {
  auto reading = std::async(std::launch::async, [&] { return ReadToEnd(s); });
  if (reading.wait_for(limit) == std::future_status::timeout) {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    reading.wait();
    return false;
  }
  return reading.get().empty();
}

TEST_F(PipeEnds, BothDirectionsAtOnceArriveUnmixedAndOneCloseEndsBoth) {
  struct Case {
    const char* what;
    bool leftCloses;
  };
  for (const Case c : {Case{"the first side closes", true}, Case{"the second side closes", false}}) {
    SCOPED_TRACE(c.what);
    auto e = Make();
    // more than the kernel buffers and the pipe's halves hold, so both directions are busy at
    // the same time
    const auto toRight = RandomBytes(8 << 20, 1), toLeft = RandomBytes(8 << 20, 2);
    std::vector<uint8_t> atRight, atLeft;
    std::thread writerL([&] { boost::asio::write(*e.left, boost::asio::buffer(toRight)); });
    std::thread writerR([&] { boost::asio::write(*e.right, boost::asio::buffer(toLeft)); });
    std::thread readerR([&] {
      atRight.resize(toRight.size());
      boost::asio::read(*e.right, boost::asio::buffer(atRight));
    });
    std::thread readerL([&] {
      atLeft.resize(toLeft.size());
      boost::asio::read(*e.left, boost::asio::buffer(atLeft));
    });
    writerL.join();
    writerR.join();
    readerR.join();
    readerL.join();
    EXPECT_TRUE(atRight == toRight);
    EXPECT_TRUE(atLeft == toLeft);

    // one peer closes: the pipe closes the other peer's connection
    auto& closing = c.leftCloses ? *e.left : *e.right;
    auto& other = c.leftCloses ? *e.right : *e.left;
    closing.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(EndsEmptyWithin(other, std::chrono::seconds(10)));
    boost::system::error_code ec;
    closing.close(ec);
    other.close(ec);
  }
}

TEST_F(PipeEnds, StoppingTheOwnerMarksItsPipesButTheyRelayUntilAnEnd) {
  auto e = Make();
  // the owner's clean-up only marks the pipe: it keeps relaying, and a later end of stream
  // still closes the other side, since the sockets go with the pipe
  service->ClearHandlers();
  const auto bytes = RandomBytes(100000, 3);
  boost::asio::write(*e.left, boost::asio::buffer(bytes));
  std::vector<uint8_t> got(bytes.size());
  boost::asio::read(*e.right, boost::asio::buffer(got));
  EXPECT_TRUE(got == bytes);
  e.pipe.reset();
  e.left->shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(EndsEmptyWithin(*e.right, std::chrono::seconds(10)));
}

}  // namespace
