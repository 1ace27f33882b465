#ifndef ZORV_SSU2_SERVER_H
#define ZORV_SSU2_SERVER_H

// The SSU2 server: owns the UDP sockets other routers send to. Without the session layer
// received packets are dropped.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "transport/SSU2Packet.h"

namespace i2p {
namespace transport {

class SSU2Server {
 public:
  explicit SSU2Server(boost::asio::io_context& service) : m_Service(service) {}
  ~SSU2Server();

  void Start(const std::vector<boost::asio::ip::address>& addrs);
  void Stop();
  std::vector<boost::asio::ip::udp::endpoint> GetLocalEndpoints() const;

 private:
  struct Socket {
    explicit Socket(boost::asio::io_context& s) : socket(s) {}
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint from;
    std::array<uint8_t, SSU2_MAX_PACKET_SIZE> buf;
  };
  void Receive(const std::shared_ptr<Socket>& s);

  boost::asio::io_context& m_Service;
  std::vector<std::shared_ptr<Socket>> m_Sockets;
};

// The SSU2 port: `ssu2.port`, else `port`, else 0 (chosen by the system).
uint16_t GetSSU2Port();

}  // namespace transport
}  // namespace i2p

#endif
