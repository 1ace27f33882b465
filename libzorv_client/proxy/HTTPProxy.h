#ifndef ZORV_CLIENT_PROXY_HTTP_PROXY_H
#define ZORV_CLIENT_PROXY_HTTP_PROXY_H

// The HTTP proxy: a local listener that carries a browser's requests for I2P sites over
// streams, answers address-helper links and errors with pages of its own, and sends other
// hosts to an outproxy (inside I2P, or a SOCKS5 proxy). One handler per accepted connection
// reads one request head (HTTPProxyHead decides), then hands the connection over to a tunnel
// connection or a socket pipe. Everything runs on the loop of the proxy's local destination.

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxy/HTTPProxyHead.h"
#include "tunnels/I2PService.h"

namespace i2p {
namespace client {
class AddressBook;
}
namespace proxy {

class HTTPProxy : public i2p::client::TCPIPAcceptor {
 public:
  HTTPProxy(const std::string& name, const std::string& address, uint16_t port, const std::string& outproxy,
            bool addressHelper, bool sendUserAgent, std::shared_ptr<i2p::client::ClientDestination> localDestination);

  std::string GetName() const override { return m_Name; }
  // The outproxy URL of the next connection, in turn; empty without outproxies.
  std::string NextOutproxy();
  const std::vector<std::string>& GetOutproxies() const { return m_Outproxies; }
  bool GetHelperSupport() const { return m_AddressHelper; }
  bool GetSendUserAgent() const { return m_SendUserAgent; }

  // The book that names resolve in (default: the client services' address book).
  void SetAddressBook(std::shared_ptr<ProxyAddressBook> book) { m_Book = std::move(book); }
  std::shared_ptr<ProxyAddressBook> GetAddressBook() const { return m_Book; }
  // How long a client may take to send its head (and an outproxy its exchange).
  void SetHeadTimeout(std::chrono::milliseconds timeout) { m_HeadTimeout = timeout; }
  std::chrono::milliseconds GetHeadTimeout() const { return m_HeadTimeout; }

 protected:
  std::shared_ptr<i2p::client::I2PServiceHandler> CreateHandler(
      std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;

 private:
  std::string m_Name;
  std::vector<std::string> m_Outproxies;
  size_t m_OutproxyIndex = 0;
  bool m_AddressHelper, m_SendUserAgent;
  std::shared_ptr<ProxyAddressBook> m_Book;
  std::chrono::milliseconds m_HeadTimeout{std::chrono::seconds(HTTP_PROXY_HEAD_TIMEOUT)};
};

// The client services' address book as the proxies ask it.
std::shared_ptr<ProxyAddressBook> MakeProxyAddressBook(i2p::client::AddressBook& book);

}  // namespace proxy
}  // namespace i2p

#endif
