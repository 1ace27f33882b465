#ifndef ZORV_TESTS_NTCP2_PROXY_TEST_UTIL_H
#define ZORV_TESTS_NTCP2_PROXY_TEST_UTIL_H

// Dialling a router of our own through an upstream proxy: the dialler's server gets the
// proxy and starts, the target's server listens; and a scripted proxy on a loopback port that
// runs one function per connection (blocking reads and writes on its own thread), records
// what it received and can splice a connection to a loopback port.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "transport/NTCP2ServerTestUtil.h"

namespace ntcp2_proxy_test {

using boost::asio::ip::tcp;
using ntcp2_server_test::TestRouter;

// An outgoing session to the peer's published IPv4 address, handed to the proxy path.
inline std::shared_ptr<i2p::transport::NTCP2Session> DialThroughProxy(TestRouter& from, TestRouter& to) {
  auto r = to.Parsed();
  auto session = std::make_shared<i2p::transport::NTCP2Session>(from.Server(), r, r->GetNTCP2V4Address());
  from.Server().OpenOutgoingThroughProxy(session);
  return session;
}

// Copies bytes both ways between two connected sockets until one side closes (at most 30 s).
inline void Splice(int a, int b) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[16384];
  while (std::chrono::steady_clock::now() < end) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0) return;
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      if (send(fds[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

class ScriptedProxy {
 public:
  // Runs on the proxy's thread for each accepted connection; the socket closes after it.
  using Script = std::function<void(ScriptedProxy&, tcp::socket&)>;

  explicit ScriptedProxy(Script script)
      : m_Script(std::move(script)), m_Acceptor(m_Io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    m_Thread = std::thread([this] { m_Io.run(); });
  }
  ~ScriptedProxy() {
    boost::asio::post(m_Io, [this] {
      boost::system::error_code ec;
      m_Acceptor.close(ec);
    });
    m_Thread.join();
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      for (auto& s : m_Sockets) ::shutdown(s->native_handle(), SHUT_RDWR);  // wakes blocked reads
    }
    for (auto& t : m_Workers) t.join();
  }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  uint16_t Port() const { return m_Acceptor.local_endpoint().port(); }
  int Connections() const { return m_Connections.load(); }
  std::string Received() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Received;
  }

  // Script helpers: exact reads (recorded), writes, and reading up to the empty line.
  std::string Read(tcp::socket& s, size_t n) {
    std::string data(n, '\0');
    boost::system::error_code ec;
    const size_t got = boost::asio::read(s, boost::asio::buffer(data), ec);
    data.resize(got);
    Record(data);
    return data;
  }
  std::string ReadHeaders(tcp::socket& s) {
    std::string data;
    char c;
    boost::system::error_code ec;
    while (data.size() < 65536 && data.find("\r\n\r\n") == std::string::npos &&
           boost::asio::read(s, boost::asio::buffer(&c, 1), ec) == 1)
      data.push_back(c);
    Record(data);
    return data;
  }
  static void Write(tcp::socket& s, const std::string& data) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(data), ec);
  }
  // Waits until the client closes (or 30 s pass), reading and dropping what it sends.
  static void Drain(tcp::socket& s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[1024];
    while (std::chrono::steady_clock::now() < end) {
      pollfd fd{s.native_handle(), POLLIN, 0};
      if (poll(&fd, 1, 100) > 0 && recv(s.native_handle(), buf, sizeof(buf), 0) <= 0) return;
    }
  }
  // Connects to 127.0.0.1:port and relays both ways.
  static void SpliceTo(tcp::socket& s, uint16_t port) {
    boost::asio::io_context io;
    tcp::socket target(io);
    boost::system::error_code ec;
    target.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) Splice(s.native_handle(), target.native_handle());
  }

 private:
  void Accept() {
    auto s = std::make_shared<tcp::socket>(m_Io);
    m_Acceptor.async_accept(*s, [this, s](const boost::system::error_code& ec) {
      if (ec) return;
      m_Connections++;
      {
        std::lock_guard<std::mutex> l(m_Mutex);
        m_Sockets.push_back(s);
        m_Workers.emplace_back([this, s] {
          m_Script(*this, *s);
          ::shutdown(s->native_handle(), SHUT_RDWR);  // the descriptor stays until the proxy goes
        });
      }
      Accept();
    });
  }
  void Record(const std::string& data) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Received += data;
  }

  Script m_Script;
  boost::asio::io_context m_Io;
  tcp::acceptor m_Acceptor;
  std::thread m_Thread;
  std::atomic<int> m_Connections{0};
  std::mutex m_Mutex;
  std::string m_Received;
  std::vector<std::shared_ptr<tcp::socket>> m_Sockets;
  std::vector<std::thread> m_Workers;
};

}  // namespace ntcp2_proxy_test

#endif
