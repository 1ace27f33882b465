#ifndef ZORV_I2P_CONTROL_H
#define ZORV_I2P_CONTROL_H

// The control service: listens on a TCP address and port, or on a Unix-domain socket path
// when the port is 0, and runs on the "I2PC" thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace i2p {
namespace client {

// A failed accept (no descriptor left, most often) waits this long before the next one, so
// that a listener with a connection it cannot take does not spin.
constexpr int I2P_CONTROL_ACCEPT_RETRY_INTERVAL = 1000;  // ms

class I2PControlService {
 public:
  // Binds the listener; throws a system error when the address is not an IP literal, cannot
  // be bound, or (port 0) the path does not fit a socket address.
  I2PControlService(const std::string& address, uint16_t port);
  ~I2PControlService();

  void Start();
  void Stop();

 private:
  void Run();
  template <typename Acceptor>
  void Accept(Acceptor& acceptor);

  std::atomic<bool> m_IsRunning{false};
  std::string m_SocketPath;
  boost::asio::io_context m_Service;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_Acceptor;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> m_LocalAcceptor;
  boost::asio::steady_timer m_AcceptRetryTimer{m_Service};
  std::unique_ptr<std::thread> m_Thread;
};

}  // namespace client
}  // namespace i2p

#endif
