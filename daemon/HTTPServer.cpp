/*
 * Accepts TCP connections for the web console and answers one request on each before closing it.
 * Start launches a single thread that runs the io_context, and accepting, reading, the deadlines
 * and writing all happen as handlers on it, so the connection state needs no locks. A connection
 * reads until its accumulator calls the request complete or refused, takes the reply text from the
 * shared WebConsole, sends it and closes. Pending handlers own the connection through shared
 * pointers, and a shared counter limits how many are open. Stop closes the acceptor on the loop's
 * thread before it ends the loop and joins the thread.
 */
#include "HTTPServer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <future>

#include "HTTPPages.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/RateLimitedLog.h"
#include "util/ThreadName.h"

namespace i2p {
namespace http {

// Listen backlog of the console's socket.
constexpr int kListenBacklog = 128;

// Counts itself as open and sets the deadline's time, though nothing waits on it until
// StartReceive. The timer takes its executor from the member m_Socket, the parameter having been
// moved from, so m_Socket must be declared before m_Deadline.
HTTPConnection::HTTPConnection(std::string listenAddress, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                               WebConsole& console, std::chrono::milliseconds readTimeout,
                               std::shared_ptr<std::atomic<int>> openConnections)
    : m_Socket(std::move(socket)),
      m_Deadline(m_Socket->get_executor()),
      m_ListenAddress(std::move(listenAddress)),
      m_Console(console),
      m_OpenConnections(std::move(openConnections)) {
  ++*m_OpenConnections;
  m_Deadline.expires_after(readTimeout);
}

// Balances the constructor's increment. It runs when the last handler holding the connection is
// gone, not when the socket is closed.
HTTPConnection::~HTTPConnection() { --*m_OpenConnections; }

// Must be called on an object already owned by a shared_ptr, so not from the constructor. The
// deadline is started once and not renewed by later reads: it bounds the whole request, so a peer
// that sends a byte at a time gains nothing.
void HTTPConnection::StartReceive() {
  auto self = shared_from_this();
  if (!m_Replying)
    m_Deadline.async_wait([self](const boost::system::error_code& ec) {
      if (!ec && !self->m_Replying) self->Close({});
    });
  m_Socket->async_read_some(boost::asio::buffer(m_Buffer.data(), std::min(m_Buffer.size(), m_Request.Room())),
                            [self](const boost::system::error_code& ec, std::size_t bytes) { self->OnRead(ec, bytes); });
}

void HTTPConnection::OnRead(const boost::system::error_code& ecode, std::size_t bytes) {
  if (ecode) {
    // An aborted read means the socket was closed on this side, so there is nothing left to close.
    if (ecode != boost::asio::error::operation_aborted) Close(ecode);
    return;
  }
  if (m_Replying) return;
  const auto result = m_Request.Add(m_Buffer.data(), bytes);
  switch (result) {
    case RequestAccumulator::eIncomplete: {
      auto self = shared_from_this();
      m_Socket->async_read_some(
          boost::asio::buffer(m_Buffer.data(), std::min(m_Buffer.size(), m_Request.Room())),
          [self](const boost::system::error_code& ec, std::size_t n) { self->OnRead(ec, n); });
      return;
    }
    case RequestAccumulator::eComplete: {
      boost::system::error_code ec;
      // The peer may already have gone, in which case the call fails and the console gets an empty
      // address instead of an exception.
      const auto peer = m_Socket->remote_endpoint(ec);
      WriteReply(m_Console.Answer(m_Request.GetRequest(), ec ? std::string() : peer.address().to_string(),
                                  m_ListenAddress));
      return;
    }
    default:
      WriteReply(WebConsole::AnswerRefused(result));
  }
}

// The flag is set first so that a deadline expiring during the write no longer closes the
// connection. The text is kept in a member because async_write only refers to the buffer, which
// must live until the handler runs.
void HTTPConnection::WriteReply(std::string reply) {
  m_Replying = true;
  m_SendBuffer = std::move(reply);
  auto self = shared_from_this();
  boost::asio::async_write(*m_Socket, boost::asio::buffer(m_SendBuffer),
                           [self](const boost::system::error_code& ec, std::size_t) { self->Close(ec); });
}

void HTTPConnection::Close(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  boost::system::error_code ec;
  // Cancelling ends the pending wait, whose handler holds a reference; otherwise a finished
  // connection would stay counted until the deadline. The calls below take an error code because
  // shutdown fails when the peer has already disconnected.
  m_Deadline.cancel();
  m_Socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  m_Socket->close(ec);
}

// Binds at once, so a bad address or an occupied port throws here and not in Start. The address
// must be a numeric IP, as make_address does not resolve names. reuse_address has to come between
// open and bind to have an effect.
HTTPServer::HTTPServer(const std::string& address, uint16_t port, std::unique_ptr<ConsoleState> state)
    : m_Work(boost::asio::make_work_guard(m_Service)),
      m_Acceptor(m_Service),
      m_AcceptBackoff(m_Service),
      m_ListenAddress(address),
      m_State(state ? std::move(state) : MakeRouterConsoleState()),
      m_Console(*m_State) {
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(address), port);
  m_Acceptor.open(ep.protocol());
  m_Acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  m_Acceptor.bind(ep);
  m_Acceptor.listen();
}

HTTPServer::~HTTPServer() { Stop(); }

// Acts only when authentication is on and no password is set. The password is stored in the
// configuration first; if that is refused, no file is written.
void HTTPServer::SetUpPassword() {
  bool auth = false;
  std::string pass;
  i2p::config::QueryOption("http.auth", auth);
  i2p::config::QueryOption("http.pass", pass);
  if (!auth || !pass.empty()) return;
  pass = GeneratePassword();
  if (!i2p::config::StoreOption<std::string>("http.pass", pass)) return;
  // the password goes to an owner-only file; the log names only the file
  const std::string path = i2p::fs::JoinDataDir(kGeneratedPasswordFile);
  // The file is created before the stream opens it, because a stream creating it would apply the
  // default permissions.
  i2p::fs::CreatePrivateFile(path);
  std::ofstream f(path, std::ios::trunc);
  f << pass << "\n";
  // Closing flushes the data, so the test below also catches a write that fails only at this
  // point, such as on a full disk.
  f.close();
  if (f)
    LogPrint(eLogInfo, "HTTPServer: Password set, see ", path);
  else
    LogPrint(eLogError, "HTTPServer: Can't write the generated password to ", path);
}

void HTTPServer::Start() {
  if (m_IsRunning) return;
  SetUpPassword();
  LoadStyleSheet("style", m_State->Settings().dataDir);
  // Set before the thread starts, since ThreadLoop would otherwise see false and return at once.
  // The style sheet is loaded earlier for a similar reason: afterwards it belongs to that thread.
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { ThreadLoop(); });
  m_Acceptor.listen(kListenBacklog);
  boost::system::error_code ec;
  LogPrint(eLogInfo, "HTTPServer: Listening on ", m_Acceptor.local_endpoint(ec));
  boost::asio::post(m_Service, [this] { AcceptNext(); });
}

void HTTPServer::ThreadLoop() {
  i2p::util::SetThreadName("Webconsole");
  while (m_IsRunning) {
    try {
      // An exception from a handler leaves run(), and the loop enters it again so that one failed
      // request does not end the console. The work guard keeps run() from returning while idle,
      // which would make this loop spin.
      m_Service.run();
    } catch (const std::exception& e) {
      LogPrint(eLogError, "HTTPServer: Runtime exception: ", e.what());
    }
  }
}

void HTTPServer::AcceptNext() {
  if (!m_IsRunning || !m_Acceptor.is_open()) return;
  auto socket = std::make_shared<boost::asio::ip::tcp::socket>(m_Service);
  m_Acceptor.async_accept(*socket, [this, socket](const boost::system::error_code& ec) { OnAccepted(ec, socket); });
}

void HTTPServer::OnAccepted(const boost::system::error_code& ecode,
                            std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  // Reported when Stop cancels the accept; returning without a new AcceptNext ends the chain.
  if (ecode == boost::asio::error::operation_aborted) return;
  if (ecode) {
    boost::system::error_code ec;
    socket->close(ec);
    // said again at every attempt of the back-off while descriptors stay out: once a minute
    static i2p::log::RateLimitedLog acceptError;
    acceptError.Print(eLogError, "HTTP Server: Error handling accept: ", ecode.message());
    // out of descriptors or buffers: retrying at once would only spin
    namespace errc = boost::system::errc;
    if (ecode == boost::asio::error::no_descriptors || ecode == errc::too_many_files_open_in_system ||
        ecode == boost::asio::error::no_buffer_space || ecode == boost::asio::error::no_memory) {
      m_AcceptBackoff.expires_after(kAcceptBackoff);
      m_AcceptBackoff.async_wait([this](const boost::system::error_code& e) {
        if (!e) AcceptNext();
      });
      // Leaves without reaching the AcceptNext below, because the timer's handler makes that call.
      // Doing both would put two accepts in flight.
      return;
    }
  } else
    OpenConnection(std::move(socket));
  AcceptNext();
}

// At the limit the new socket is closed without a reply. Otherwise the local pointer is dropped on
// return, and the handlers started by StartReceive keep the connection alive.
void HTTPServer::OpenConnection(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  if (*m_OpenConnections >= kMaxConnections) {
    boost::system::error_code ec;
    socket->close(ec);
    return;
  }
  auto conn = std::make_shared<HTTPConnection>(m_ListenAddress, std::move(socket), m_Console, m_ReadTimeout,
                                               m_OpenConnections);
  conn->StartReceive();
}

// The exchange lets only the first call after Start proceed, so the destructor may follow an
// explicit Stop. It must not be called from the console's own thread, which cannot join itself.
void HTTPServer::Stop() {
  if (!m_IsRunning.exchange(false)) return;
  // the acceptor is the loop's: cancel and close it there, then stop the loop
  std::promise<void> done;
  boost::asio::post(m_Service, [this, &done] {
    boost::system::error_code ec;
    m_Acceptor.cancel(ec);
    if (ec) LogPrint(eLogDebug, "HTTPServer: Error while cancelling operations on acceptor: ", ec.message());
    m_Acceptor.close(ec);
    m_AcceptBackoff.cancel();
    done.set_value();
  });
  auto finished = done.get_future();
  // Waiting matters because stop() abandons handlers still queued. If the wait times out, the join
  // below still comes before this method returns, so a late handler never touches a destroyed
  // promise.
  if (m_Thread && m_Thread->joinable() && finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    LogPrint(eLogWarning, "HTTPServer: The loop did not close the acceptor in time");
  m_Service.stop();
  if (m_Thread) {
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread.reset();
  }
  boost::system::error_code ec;
  // Covers the case where the posted handler did not run; with the thread joined, the acceptor can
  // be used from here.
  m_Acceptor.close(ec);
}

}  // namespace http
}  // namespace i2p
