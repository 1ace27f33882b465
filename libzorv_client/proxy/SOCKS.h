#ifndef ZORV_CLIENT_PROXY_SOCKS_H
#define ZORV_CLIENT_PROXY_SOCKS_H

// The SOCKS proxy (4, 4a and 5): a local listener whose clients name a target host; ".i2p"
// names are reached over I2P streams, other names through a configured upstream SOCKS5 proxy
// (TCP, or a Unix-domain socket when its port is 0), and the resolve command hands out fake
// 255.x.y.z addresses that later requests may use in place of the name. UDP ASSOCIATE to a
// ".i2p" name opens a UDP client tunnel on a local port that takes datagrams from the TCP
// client's address only and lives as long as the TCP connection; the datagrams are the bare
// payloads, without the RFC 1928 UDP request header. One handler per
// connection parses the request (SOCKSRequest) and then hands the connection over to a tunnel
// connection or a socket pipe. Everything runs on the loop of the proxy's local destination.

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "proxy/SOCKSRequest.h"
#include "tunnels/I2PService.h"

namespace i2p {
namespace proxy {

class SOCKSServer : public i2p::client::TCPIPAcceptor {
 public:
  SOCKSServer(const std::string& name, const std::string& address, uint16_t port, bool outEnable,
              const std::string& outAddress, uint16_t outPort,
              std::shared_ptr<i2p::client::ClientDestination> localDestination);

  std::string GetName() const override { return m_Name; }

  // Clients must then authenticate with exactly this user name and password.
  void SetCredentials(std::optional<SOCKSCredentials> credentials) { m_Credentials = std::move(credentials); }
  const std::optional<SOCKSCredentials>& GetCredentials() const { return m_Credentials; }
  // How long a client may take to send its request, and an upstream proxy its exchange.
  void SetNegotiationTimeout(std::chrono::milliseconds timeout) { m_Timeout = timeout; }
  std::chrono::milliseconds GetNegotiationTimeout() const { return m_Timeout; }

  bool IsForwarding() const { return m_Forwarding; }
  const std::string& GetUpstreamAddress() const { return m_UpstreamAddress; }
  uint16_t GetUpstreamPort() const { return m_UpstreamPort; }

  // The local UDP endpoint of a new association: the listen address with the smallest port,
  // from the listen port up, that no live association holds; the port is then held until
  // ReleaseUdpPort. Empty when every port is held.
  std::optional<boost::asio::ip::udp::endpoint> AllocateUdpEndpoint();
  void ReleaseUdpPort(uint16_t port);
  size_t GetNumUdpPortsInUse() const;

  // Destination loop only.
  FakeAddressTable& GetFakeAddresses() { return m_FakeAddresses; }
  // For tests: the hash the fake addresses come from.
  void SetFakeAddressHash(FakeAddressTable::Hash hash) { m_FakeAddresses = FakeAddressTable(std::move(hash)); }

 protected:
  std::shared_ptr<i2p::client::I2PServiceHandler> CreateHandler(
      std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;

 private:
  std::string m_Name;
  std::string m_UpstreamAddress;
  uint16_t m_UpstreamPort = 0;
  bool m_Forwarding = false;
  std::optional<SOCKSCredentials> m_Credentials;
  std::chrono::milliseconds m_Timeout{std::chrono::seconds(SOCKS_NEGOTIATION_TIMEOUT)};
  FakeAddressTable m_FakeAddresses;
  mutable std::mutex m_UdpPortsMutex;  // a handler may end on the thread that stops the service
  std::set<uint16_t> m_UdpPortsInUse;
};

}  // namespace proxy
}  // namespace i2p

#endif
