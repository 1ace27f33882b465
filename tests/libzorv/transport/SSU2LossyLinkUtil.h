#ifndef ZORV_TESTS_SSU2_LOSSY_LINK_UTIL_H
#define ZORV_TESTS_SSU2_LOSSY_LINK_UTIL_H

// A UDP relay on loopback between two SSU2 servers. Alice dials the relay's front socket as if
// it were Bob; Bob sees Alice's datagrams coming from the relay's back socket. With a fixed
// seed it drops, duplicates and holds back (reorders) datagrams in a repeatable pattern of
// the datagram sequence. The back socket can be replaced by a new one (a new source port, as
// a NAT rebinding gives), and forwarding towards Alice can be paused.

#include <poll.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "transport/SSU2Server.h"

namespace ssu2_server_test {

struct LossProfile {
  double drop = 0, duplicate = 0, reorder = 0;
};

class LossyRelay {
 public:
  using udp = boost::asio::ip::udp;
  LossyRelay(const udp::endpoint& bob, uint32_t seed)
      : m_Bob(bob), m_Rng(seed), m_Front(m_Io, udp::endpoint(bob.address(), 0)), m_Back(m_Io, udp::endpoint(bob.address(), 0)) {
    m_Front.non_blocking(true);
    m_Back.non_blocking(true);
    m_Thread = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    m_Stop = true;
    m_Thread.join();
  }
  uint16_t FrontPort() const { return m_Front.local_endpoint().port(); }
  udp::endpoint BackEndpoint() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Back.local_endpoint();
  }
  void SetLoss(LossProfile p) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Loss = p;
  }
  void PauseToAlice(bool on) { m_PauseToAlice = on; }
  // Datagrams from Bob to Alice from now on come from a new back socket.
  void Rebind() {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Back = udp::socket(m_Io, udp::endpoint(m_Bob.address(), 0));
    m_Back.non_blocking(true);
  }
  // The last datagram Alice sent to Bob, as forwarded.
  std::vector<uint8_t> LastToBob() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_LastToBob;
  }
  uint64_t Dropped() const { return m_Dropped; }
  uint64_t Duplicated() const { return m_Duplicated; }
  uint64_t Reordered() const { return m_Reordered; }
  uint64_t Forwarded() const { return m_Forwarded; }

 private:
  struct Held {
    std::vector<uint8_t> data;
    bool toBob;
  };
  void Forward(const std::vector<uint8_t>& d, bool toBob) {
    boost::system::error_code ec;
    if (toBob)
      m_Back.send_to(boost::asio::buffer(d), m_Bob, 0, ec);
    else
      m_Front.send_to(boost::asio::buffer(d), m_Alice, 0, ec);
    m_Forwarded++;
  }
  // Drop, duplicate, hold back for after the next datagram, or pass: drawn in datagram order.
  void Handle(std::vector<uint8_t> d, bool toBob) {
    const double r = std::uniform_real_distribution<double>(0, 1)(m_Rng);
    if (toBob) m_LastToBob = d;
    if (r < m_Loss.drop) {
      m_Dropped++;
      return;
    }
    std::deque<Held> release;
    release.swap(m_Held);
    if (r < m_Loss.drop + m_Loss.reorder) {
      m_Reordered++;
      m_Held.push_back({std::move(d), toBob});
    } else {
      Forward(d, toBob);
      if (r < m_Loss.drop + m_Loss.reorder + m_Loss.duplicate) {
        m_Duplicated++;
        Forward(d, toBob);
      }
    }
    for (auto& h : release) Forward(h.data, h.toBob);
  }
  void Run() {
    std::vector<uint8_t> buf(2048);
    while (!m_Stop) {
      pollfd fds[2];
      {
        std::lock_guard<std::mutex> l(m_Mutex);
        fds[0] = {m_Front.native_handle(), POLLIN, 0};
        fds[1] = {m_Back.native_handle(), POLLIN, 0};
      }
      const int n = ::poll(fds, 2, 5);
      std::lock_guard<std::mutex> l(m_Mutex);
      if (n <= 0) {
        // Nothing came for a while: what was held back goes now.
        for (auto& h : m_Held) Forward(h.data, h.toBob);
        m_Held.clear();
        continue;
      }
      boost::system::error_code ec;
      udp::endpoint from;
      for (;;) {
        const size_t len = m_Front.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec) break;
        m_Alice = from;
        Handle(std::vector<uint8_t>(buf.begin(), buf.begin() + len), true);
      }
      for (;;) {
        const size_t len = m_Back.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec) break;
        if (m_PauseToAlice || m_Alice.port() == 0) continue;
        Handle(std::vector<uint8_t>(buf.begin(), buf.begin() + len), false);
      }
    }
  }

  udp::endpoint m_Bob, m_Alice;
  std::mt19937 m_Rng;
  boost::asio::io_context m_Io;
  udp::socket m_Front, m_Back;
  std::mutex m_Mutex;
  LossProfile m_Loss;
  std::deque<Held> m_Held;
  std::vector<uint8_t> m_LastToBob;
  std::atomic<bool> m_Stop{false}, m_PauseToAlice{false};
  std::atomic<uint64_t> m_Dropped{0}, m_Duplicated{0}, m_Reordered{0}, m_Forwarded{0};
  std::thread m_Thread;
};

// Runs f on the server's thread and waits for its result.
template <typename F>
auto OnServerThread(i2p::transport::SSU2Server& server, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  boost::asio::post(server.GetService(), [&task] { task(); });
  return result.get();
}

}  // namespace ssu2_server_test

#endif
