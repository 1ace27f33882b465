#include "transport/SSU2Server.h"

#include <boost/asio/ip/v6_only.hpp>

#include "router/RouterContext.h"  // upward: the sockets bind the ports of the router's own record
#include "util/Log.h"

namespace i2p {
namespace transport {

SSU2Server::~SSU2Server() { Stop(); }

bool SSU2Server::SetProxy(const std::string& address, uint16_t port) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(address, ec);
  if (ec) {
    LogPrint(eLogError, "SSU2: Invalid proxy address ", address, " ", ec.message());
    return false;
  }
  if (!port || addr.is_unspecified()) return false;
  // Without the session layer nothing is relayed, but the router is in proxy mode all the same.
  m_IsThroughProxy = true;
  return true;
}

void SSU2Server::SetLocalAddress(const boost::asio::ip::address& addr) {
  if (addr.is_v4())
    m_AddressV4 = addr;
  else if (addr.is_v6())
    m_AddressV6 = addr;
}

void SSU2Server::Start() {
  auto& ri = i2p::context.GetRouterInfo();
  if (auto a = ri.GetSSU2V4Address()) Open(m_AddressV4, uint16_t(a->port));
  if (auto a = ri.GetSSU2V6Address()) Open(m_AddressV6, uint16_t(a->port));
}

void SSU2Server::Open(const boost::asio::ip::address& addr, uint16_t port) {
  auto s = std::make_shared<Socket>(m_Service);
  boost::system::error_code ec;
  const boost::asio::ip::udp::endpoint ep(addr, port);
  s->socket.open(ep.protocol(), ec);
  if (!ec && addr.is_v6()) s->socket.set_option(boost::asio::ip::v6_only(true), ec);
  if (!ec) s->socket.bind(ep, ec);
  if (ec) {
    LogPrint(eLogError, "SSU2: Failed to bind to ", addr.to_string(), ":", port, ": ", ec.message());
    return;
  }
  LogPrint(eLogInfo, "SSU2: Start listening UDP ", s->socket.local_endpoint(ec).address().to_string(), ":",
           s->socket.local_endpoint(ec).port());
  m_Sockets.push_back(s);
  Receive(s);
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

bool SSU2Server::CreateSession(std::shared_ptr<const i2p::data::RouterInfo>,
                               std::shared_ptr<const i2p::data::RouterInfo::Address>, bool) {
  return false;  // no session layer
}

bool SSU2Server::IsConnectedRecently(const boost::asio::ip::udp::endpoint&, bool) const { return false; }

bool SSU2Server::StartPeerTest(std::shared_ptr<const i2p::data::RouterInfo>, bool) { return false; }

}  // namespace transport
}  // namespace i2p
