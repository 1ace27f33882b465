#ifndef ZORV_NTCP2_SERVER_H
#define ZORV_NTCP2_SERVER_H

// The NTCP2 server: listens for incoming TCP connections of other routers. Without the
// session layer an accepted connection is closed at once.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace i2p {
namespace transport {

class NTCP2Server {
 public:
  explicit NTCP2Server(boost::asio::io_context& service) : m_Service(service) {}
  ~NTCP2Server();

  void Start(const std::vector<boost::asio::ip::address>& addrs);
  void Stop();
  // Local endpoints actually bound (with the system-chosen port when the option is 0).
  std::vector<boost::asio::ip::tcp::endpoint> GetLocalEndpoints() const;

 private:
  void Accept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);

  boost::asio::io_context& m_Service;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> m_Acceptors;
};

// The NTCP2 listening port: `ntcp2.port`, else `port`, else 0 (chosen by the system).
uint16_t GetNTCP2Port();

}  // namespace transport
}  // namespace i2p

#endif
