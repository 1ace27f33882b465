#ifndef ZORV_I2P_CONTROL_H
#define ZORV_I2P_CONTROL_H

// The control service: JSON-RPC over TLS on a TCP address and port, or on a Unix-domain socket
// path when the port is 0, run on the "I2PC" thread. One request per connection; the request
// path itself is I2PControlHandler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "I2PControlRequest.h"
#include "I2PControlState.h"

namespace i2p {
namespace client {

// A failed accept (no descriptor left, most often) waits this long before the next one, so
// that a listener with a connection it cannot take does not spin.
constexpr int I2P_CONTROL_ACCEPT_RETRY_INTERVAL = 1000;  // ms
// The longest Unix-domain socket path taken (the shortest limit of the platforms we run on).
constexpr size_t I2P_CONTROL_MAX_SOCKET_PATH = 103;
// The file of the generated password, in the data directory.
constexpr const char I2P_CONTROL_PASSWORD_FILE[] = "i2pcontrol.password";

// Time-outs and caps of the connections; tests shrink the second.
struct I2PControlLimits {
  std::chrono::milliseconds second{1000};
  int deadline = 30;          // seconds for the handshake, each read and the write
  int authFailureDelay = 1;   // seconds before a failed Authenticate is answered
  size_t maxConnections = 32;  // open at once; more are closed at accept
};

struct I2PControlOptions {
  // Empty: the password in passwordFile, made there at first start.
  std::string password;
  std::string passwordFile;
  std::string certPath, keyPath;
  // From i2pcontrol.password, i2pcontrol.cert and i2pcontrol.key, relative paths in the
  // data directory.
  static I2PControlOptions FromConfig();
};

class I2PControlService {
 public:
  // Binds the listener; throws a system error when the address is not an IP literal, cannot
  // be bound, or (port 0) the path does not fit a socket address.
  I2PControlService(const std::string& address, uint16_t port);
  I2PControlService(const std::string& address, uint16_t port, std::unique_ptr<I2PControlState> state,
                    const I2PControlOptions& options, const I2PControlLimits& limits = {});
  ~I2PControlService();

  void Start();
  void Stop();

  // Writes a new RSA-4096 key (owner-only file) and its self-signed certificate.
  static void MakeCertificateFiles(const std::string& certPath, const std::string& keyPath);
  // The password of an empty i2pcontrol.password: read from the file, or drawn and written to
  // it (owner-only) when there is none.
  static std::string LoadOrCreatePassword(const std::string& path);

  uint16_t GetPort() const;
  size_t NumConnections() const { return m_NumConnections; }

 private:
  template <typename Socket>
  friend class I2PControlConnection;

  void Run();
  template <typename Acceptor>
  void Accept(Acceptor& acceptor);
  void PrepareTlsContext(const std::string& certPath, const std::string& keyPath);
  bool LoadCertificates(const std::string& certPath, const std::string& keyPath, std::string& error);
  void ScheduleShutdown(int seconds);

  I2PControlLimits m_Limits;
  std::unique_ptr<I2PControlState> m_State;
  std::unique_ptr<I2PControlHandler> m_Handler;
  boost::asio::ssl::context m_SslContext{boost::asio::ssl::context::tls_server};
  std::atomic<size_t> m_NumConnections{0};
  std::atomic<bool> m_IsRunning{false};
  std::string m_SocketPath;
  boost::asio::io_context m_Service;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_Acceptor;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> m_LocalAcceptor;
  boost::asio::steady_timer m_AcceptRetryTimer{m_Service};
  boost::asio::steady_timer m_ShutdownTimer{m_Service};
  std::unique_ptr<std::thread> m_Thread;
};

}  // namespace client
}  // namespace i2p

#endif
