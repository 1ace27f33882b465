#ifndef ZORV_HTTP_SERVER_H
#define ZORV_HTTP_SERVER_H

// The web console's server: the listening socket, the "Webconsole" thread, the accept cycle
// and the connections, each of which reads one request, answers it through the WebConsole
// and closes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ConsoleState.h"
#include "WebConsole.h"

namespace i2p {
namespace http {

// Connections open at once; a connection beyond is closed as soon as it is accepted.
constexpr int kMaxConnections = 64;
// A connection whose request has not arrived whole by then is closed.
constexpr std::chrono::milliseconds kReadTimeout{30000};
// Pause before accepting again when the process or the system is out of descriptors or
// buffers, instead of retrying at once.
constexpr std::chrono::milliseconds kAcceptBackoff{1000};
// Where the generated console password is kept, inside the data directory (owner-only).
constexpr char kGeneratedPasswordFile[] = "webconsole.password";

class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  HTTPConnection(std::string listenAddress, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                 WebConsole& console, std::chrono::milliseconds readTimeout,
                 std::shared_ptr<std::atomic<int>> openConnections);
  ~HTTPConnection();

  void StartReceive();

 private:
  void OnRead(const boost::system::error_code& ecode, std::size_t bytes);
  void WriteReply(std::string reply);
  void Close(const boost::system::error_code& ecode);

  std::shared_ptr<boost::asio::ip::tcp::socket> m_Socket;
  boost::asio::steady_timer m_Deadline;
  std::array<char, kMaxRequestSize + 1> m_Buffer;
  RequestAccumulator m_Request;
  std::string m_SendBuffer;
  std::string m_ListenAddress;
  WebConsole& m_Console;
  std::shared_ptr<std::atomic<int>> m_OpenConnections;
  bool m_Replying = false;
};

class HTTPServer {
 public:
  // Binds the listener; throws a system error when the address is not an IP literal or
  // cannot be bound. Without a state the console reads the running router.
  HTTPServer(const std::string& address, uint16_t port, std::unique_ptr<ConsoleState> state = nullptr);
  ~HTTPServer();

  void Start();
  void Stop();
  boost::asio::ip::tcp::endpoint GetLocalEndpoint() const { return m_Acceptor.local_endpoint(); }
  // For tests: a shorter read deadline (set before Start).
  void SetReadTimeout(std::chrono::milliseconds timeout) { m_ReadTimeout = timeout; }
  int GetOpenConnections() const { return *m_OpenConnections; }

 private:
  void ThreadLoop();
  void AcceptNext();
  void OnAccepted(const boost::system::error_code& ecode, std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  void OpenConnection(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  // A generated password when authentication is on without one.
  void SetUpPassword();

  std::atomic<bool> m_IsRunning{false};
  boost::asio::io_context m_Service;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
  boost::asio::ip::tcp::acceptor m_Acceptor;
  boost::asio::steady_timer m_AcceptBackoff;
  std::unique_ptr<std::thread> m_Thread;
  std::string m_ListenAddress;
  std::unique_ptr<ConsoleState> m_State;
  WebConsole m_Console;
  std::chrono::milliseconds m_ReadTimeout = kReadTimeout;
  std::shared_ptr<std::atomic<int>> m_OpenConnections = std::make_shared<std::atomic<int>>(0);
};

}  // namespace http
}  // namespace i2p

#endif
