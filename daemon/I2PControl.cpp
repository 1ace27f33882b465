#include "I2PControl.h"

#include <unistd.h>

#include <chrono>

#include "util/Log.h"
#include "util/RateLimitedLog.h"
#include "util/ThreadName.h"

namespace i2p {
namespace client {

I2PControlService::I2PControlService(const std::string& address, uint16_t port) {
  if (port) {
    m_Acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
        m_Service, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port));
  } else {
    m_SocketPath = address;
    ::unlink(m_SocketPath.c_str());
    m_LocalAcceptor = std::make_unique<boost::asio::local::stream_protocol::acceptor>(
        m_Service, boost::asio::local::stream_protocol::endpoint(address));
  }
}

I2PControlService::~I2PControlService() { Stop(); }

void I2PControlService::Start() {
  if (m_IsRunning) return;
  m_IsRunning = true;
  if (m_Acceptor) Accept(*m_Acceptor);
  if (m_LocalAcceptor) Accept(*m_LocalAcceptor);
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void I2PControlService::Run() {
  i2p::util::SetThreadName("I2PC");
  while (m_IsRunning) {
    try {
      m_Service.run();
    } catch (const std::exception& e) {
      LogPrint(eLogError, "I2PControl: Runtime exception: ", e.what());
    }
  }
}

template <typename Acceptor>
void I2PControlService::Accept(Acceptor& acceptor) {
  auto socket = std::make_shared<typename Acceptor::protocol_type::socket>(m_Service);
  acceptor.async_accept(*socket, [this, &acceptor, socket](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (!ec) {
      boost::system::error_code e;
      socket->close(e);
      Accept(acceptor);
      return;
    }
    // the connection stays queued: accepting again at once would fail again at once
    static i2p::log::RateLimitedLog acceptError;
    acceptError.Print(eLogError, "I2PControl: Accept error ", ec.message());
    m_AcceptRetryTimer.expires_after(std::chrono::milliseconds(I2P_CONTROL_ACCEPT_RETRY_INTERVAL));
    m_AcceptRetryTimer.async_wait([this, &acceptor](const boost::system::error_code& e) {
      if (e != boost::asio::error::operation_aborted) Accept(acceptor);
    });
  });
}

void I2PControlService::Stop() {
  if (m_IsRunning) {
    m_IsRunning = false;
    m_Service.stop();
    if (m_Thread) {
      if (m_Thread->joinable()) m_Thread->join();
      m_Thread.reset();
    }
    boost::system::error_code ec;
    if (m_Acceptor) m_Acceptor->close(ec);
    if (m_LocalAcceptor) m_LocalAcceptor->close(ec);
  }
  if (!m_SocketPath.empty()) {
    ::unlink(m_SocketPath.c_str());
    m_SocketPath.clear();
  }
}

}  // namespace client
}  // namespace i2p
