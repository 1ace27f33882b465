#include "HTTPServer.h"

#include "util/Log.h"
#include "util/ThreadName.h"

namespace i2p {
namespace http {

HTTPServer::HTTPServer(const std::string& address, uint16_t port)
    : m_Acceptor(m_Service, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port)) {}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Start() {
  if (m_IsRunning) return;
  m_IsRunning = true;
  Accept();
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void HTTPServer::Run() {
  i2p::util::SetThreadName("Webconsole");
  while (m_IsRunning) {
    try {
      m_Service.run();
    } catch (const std::exception& e) {
      LogPrint(eLogError, "HTTPServer: Runtime exception: ", e.what());
    }
  }
}

void HTTPServer::Accept() {
  auto socket = std::make_shared<boost::asio::ip::tcp::socket>(m_Service);
  m_Acceptor.async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (!ec) {
      boost::system::error_code e;
      socket->close(e);
    }
    Accept();
  });
}

void HTTPServer::Stop() {
  if (!m_IsRunning) return;
  m_IsRunning = false;
  m_Service.stop();
  if (m_Thread) {
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread.reset();
  }
  boost::system::error_code ec;
  m_Acceptor.close(ec);
}

}  // namespace http
}  // namespace i2p
