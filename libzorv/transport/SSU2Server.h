#ifndef ZORV_SSU2_SERVER_H
#define ZORV_SSU2_SERVER_H

// The SSU2 server: owns the UDP sockets other routers send to, and is what the transports
// manager asks for outgoing SSU2 sessions, recent contacts and peer tests. Without the session
// layer received packets are dropped and no outgoing session or peer test can be started; the
// operations the manager uses are virtual, so a test can stand in for the whole transport.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "data/RouterInfo.h"

namespace i2p {
namespace transport {

// Largest SSU2 packet (IPv6 MTU 1500 minus headers is smaller; a little room for bad peers).
constexpr size_t SSU2_MAX_PACKET_SIZE = 1500;

class SSU2Server {
 public:
  explicit SSU2Server(boost::asio::io_context& service) : m_Service(service) {}
  virtual ~SSU2Server();
  SSU2Server(const SSU2Server&) = delete;
  SSU2Server& operator=(const SSU2Server&) = delete;

  // The protocol version handed to new sessions (2 standard, 3 and 4 post-quantum).
  void SetVersion(int version) { m_Version = version; }
  int GetVersion() const { return m_Version; }
  // A SOCKS5 relay for every datagram: a literal address and a port; false (and no proxy)
  // when they cannot be used.
  virtual bool SetProxy(const std::string& address, uint16_t port);
  bool IsThroughProxy() const { return m_IsThroughProxy; }
  // The own address of that family that the socket binds (the unspecified one until set).
  virtual void SetLocalAddress(const boost::asio::ip::address& addr);

  // Opens a socket for each SSU2 address of the router's own record, on the record's port.
  virtual void Start();
  virtual void Stop();
  std::vector<boost::asio::ip::udp::endpoint> GetLocalEndpoints() const;

  // True when a new outgoing session was created and its connecting started.
  virtual bool CreateSession(std::shared_ptr<const i2p::data::RouterInfo> router,
                             std::shared_ptr<const i2p::data::RouterInfo::Address> address, bool peerTest);
  // Whether the endpoint was in contact within the short (30 s) or, with max, the long (160 s)
  // window.
  virtual bool IsConnectedRecently(const boost::asio::ip::udp::endpoint& ep, bool max) const;
  // True when a peer test with the router was started or scheduled.
  virtual bool StartPeerTest(std::shared_ptr<const i2p::data::RouterInfo> router, bool v4);

 private:
  struct Socket {
    explicit Socket(boost::asio::io_context& s) : socket(s) {}
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint from;
    std::array<uint8_t, SSU2_MAX_PACKET_SIZE> buf;
  };
  void Open(const boost::asio::ip::address& addr, uint16_t port);
  void Receive(const std::shared_ptr<Socket>& s);

  boost::asio::io_context& m_Service;
  int m_Version = 2;
  bool m_IsThroughProxy = false;
  boost::asio::ip::address m_AddressV4 = boost::asio::ip::address_v4(), m_AddressV6 = boost::asio::ip::address_v6();
  std::vector<std::shared_ptr<Socket>> m_Sockets;
};

}  // namespace transport
}  // namespace i2p

#endif
