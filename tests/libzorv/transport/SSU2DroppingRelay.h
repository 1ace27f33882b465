#ifndef ZORV_TESTS_SSU2_DROPPING_RELAY_H
#define ZORV_TESTS_SSU2_DROPPING_RELAY_H

// A UDP relay between two SSU2 servers over loopback that loses exactly one chosen datagram,
// and a router's SSU2 address moved to the relay's port.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "data/RouterInfo.h"

namespace ssu2_server_test {

using udp = boost::asio::ip::udp;

// Alice dials the front socket; Bob sees her at the back socket. The n-th datagram of one
// direction (counted from 1) is dropped.
class DroppingRelay {
 public:
  DroppingRelay(const udp::endpoint& bob, bool toBob, int n)
      : m_Bob(bob), m_Front(m_Io, udp::endpoint(bob.address(), 0)), m_Back(m_Io, udp::endpoint(bob.address(), 0)),
        m_DropToBob(toBob), m_DropAt(n) {
    m_Front.non_blocking(true);
    m_Back.non_blocking(true);
    m_Thread = std::thread([this] { Run(); });
  }
  ~DroppingRelay() {
    m_Stop = true;
    m_Thread.join();
  }
  uint16_t FrontPort() const { return m_Front.local_endpoint().port(); }
  int ToBob() const { return m_ToBob.load(); }
  int ToAlice() const { return m_ToAlice.load(); }

 private:
  void Run() {
    uint8_t buf[2048];
    while (!m_Stop) {
      pollfd fds[2] = {{m_Front.native_handle(), POLLIN, 0}, {m_Back.native_handle(), POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      boost::system::error_code ec;
      udp::endpoint from;
      if (fds[0].revents & POLLIN) {
        const size_t n = m_Front.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (!ec) {
          m_Alice = from;
          const int k = ++m_ToBob;
          if (!(m_DropToBob && k == m_DropAt)) m_Back.send_to(boost::asio::buffer(buf, n), m_Bob, 0, ec);
        }
      }
      if (fds[1].revents & POLLIN) {
        const size_t n = m_Back.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (!ec) {
          const int k = ++m_ToAlice;
          if (!(!m_DropToBob && k == m_DropAt)) m_Front.send_to(boost::asio::buffer(buf, n), m_Alice, 0, ec);
        }
      }
    }
  }

  boost::asio::io_context m_Io;
  udp::endpoint m_Bob, m_Alice;
  udp::socket m_Front, m_Back;
  bool m_DropToBob;
  int m_DropAt;
  std::atomic<int> m_ToBob{0}, m_ToAlice{0};
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
};

// A copy of the address (its SSU2 part copied, not shared).
inline std::shared_ptr<i2p::data::RouterInfo::Address> CopyAddress(const i2p::data::RouterInfo::Address& from) {
  auto a = std::make_shared<i2p::data::RouterInfo::Address>();
  a->transportStyle = from.transportStyle;
  a->host = from.host;
  a->s = from.s;
  a->i = from.i;
  a->pqLevel = from.pqLevel;
  a->port = from.port;
  a->caps = from.caps;
  a->published = from.published;
  if (from.ssu) a->ssu = std::make_unique<i2p::data::RouterInfo::SSU2Ext>(*from.ssu);
  return a;
}

// The address with another port, everything else as it is.
inline std::shared_ptr<i2p::data::RouterInfo::Address> AddressAtPort(const i2p::data::RouterInfo::Address& from,
                                                                     uint16_t port) {
  auto a = CopyAddress(from);
  a->port = port;
  return a;
}

}  // namespace ssu2_server_test

#endif
