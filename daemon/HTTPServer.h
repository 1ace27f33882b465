#ifndef ZORV_HTTP_SERVER_H
#define ZORV_HTTP_SERVER_H

// The web console: listens on its address and port and runs on the "Webconsole" thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace i2p {
namespace http {

class HTTPServer {
 public:
  // Binds the listener; throws a system error when the address is not an IP literal or
  // cannot be bound.
  HTTPServer(const std::string& address, uint16_t port);
  ~HTTPServer();

  void Start();
  void Stop();
  boost::asio::ip::tcp::endpoint GetLocalEndpoint() const { return m_Acceptor.local_endpoint(); }

 private:
  void Run();
  void Accept();

  std::atomic<bool> m_IsRunning{false};
  boost::asio::io_context m_Service;
  boost::asio::ip::tcp::acceptor m_Acceptor;
  std::unique_ptr<std::thread> m_Thread;
};

}  // namespace http
}  // namespace i2p

#endif
