#include "transport/NTCP2Server.h"

#include <boost/asio/post.hpp>

#include <boost/asio/ip/v6_only.hpp>

#include "util/Config.h"
#include "util/Log.h"

namespace i2p {
namespace transport {

uint16_t GetNTCP2Port() {
  uint16_t port = 0;
  i2p::config::QueryOption("ntcp2.port", port);
  if (!port) i2p::config::QueryOption("port", port);
  return port;
}

NTCP2Server::~NTCP2Server() { Stop(); }

void NTCP2Server::Start(const std::vector<boost::asio::ip::address>& addrs) {
  const uint16_t port = GetNTCP2Port();
  for (const auto& a : addrs) {
    auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(m_Service);
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint ep(a, port);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec && a.is_v6()) acceptor->set_option(boost::asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
      LogPrint(eLogError, "NTCP2: Failed to bind to ", a.to_string(), ":", port, ": ", ec.message());
      continue;
    }
    LogPrint(eLogInfo, "NTCP2: Start listening TCP ", acceptor->local_endpoint(ec).address().to_string(), ":",
             acceptor->local_endpoint(ec).port());
    m_Acceptors.push_back(acceptor);
    Accept(acceptor);
  }
}

void NTCP2Server::Accept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor) {
  auto socket = std::make_shared<boost::asio::ip::tcp::socket>(m_Service);
  acceptor->async_accept(*socket, [this, acceptor, socket](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (!ec) {
      boost::system::error_code e;
      auto remote = socket->remote_endpoint(e);
      LogPrint(eLogDebug, "NTCP2: Connection from ", remote.address().to_string(), " closed: no session layer");
      socket->close(e);
    } else
      LogPrint(eLogError, "NTCP2: Accept error: ", ec.message());
    if (acceptor->is_open()) Accept(acceptor);
  });
}

void NTCP2Server::Stop() {
  boost::system::error_code ec;
  for (auto& a : m_Acceptors) a->close(ec);
  m_Acceptors.clear();
}

std::vector<boost::asio::ip::tcp::endpoint> NTCP2Server::GetLocalEndpoints() const {
  std::vector<boost::asio::ip::tcp::endpoint> eps;
  boost::system::error_code ec;
  for (const auto& a : m_Acceptors) eps.push_back(a->local_endpoint(ec));
  return eps;
}

}  // namespace transport
}  // namespace i2p
