#include "transport/SSU2Server.h"

#include <boost/asio/ip/v6_only.hpp>

#include "util/Config.h"
#include "util/Log.h"

namespace i2p {
namespace transport {

uint16_t GetSSU2Port() {
  uint16_t port = 0;
  i2p::config::QueryOption("ssu2.port", port);
  if (!port) i2p::config::QueryOption("port", port);
  return port;
}

SSU2Server::~SSU2Server() { Stop(); }

void SSU2Server::Start(const std::vector<boost::asio::ip::address>& addrs) {
  const uint16_t port = GetSSU2Port();
  for (const auto& a : addrs) {
    auto s = std::make_shared<Socket>(m_Service);
    boost::system::error_code ec;
    const boost::asio::ip::udp::endpoint ep(a, port);
    s->socket.open(ep.protocol(), ec);
    if (!ec && a.is_v6()) s->socket.set_option(boost::asio::ip::v6_only(true), ec);
    if (!ec) s->socket.bind(ep, ec);
    if (ec) {
      LogPrint(eLogError, "SSU2: Failed to bind to ", a.to_string(), ":", port, ": ", ec.message());
      continue;
    }
    LogPrint(eLogInfo, "SSU2: Start listening UDP ", s->socket.local_endpoint(ec).address().to_string(), ":",
             s->socket.local_endpoint(ec).port());
    m_Sockets.push_back(s);
    Receive(s);
  }
}

void SSU2Server::Receive(const std::shared_ptr<Socket>& s) {
  s->socket.async_receive_from(boost::asio::buffer(s->buf), s->from,
                               [this, s](const boost::system::error_code& ec, size_t len) {
                                 if (ec == boost::asio::error::operation_aborted) return;
                                 if (!ec)
                                   LogPrint(eLogDebug, "SSU2: Dropped ", len, " bytes from ",
                                            s->from.address().to_string(), ": no session layer");
                                 if (s->socket.is_open()) Receive(s);
                               });
}

void SSU2Server::Stop() {
  boost::system::error_code ec;
  for (auto& s : m_Sockets) s->socket.close(ec);
  m_Sockets.clear();
}

std::vector<boost::asio::ip::udp::endpoint> SSU2Server::GetLocalEndpoints() const {
  std::vector<boost::asio::ip::udp::endpoint> eps;
  boost::system::error_code ec;
  for (const auto& s : m_Sockets) eps.push_back(s->socket.local_endpoint(ec));
  return eps;
}

}  // namespace transport
}  // namespace i2p
