/*
 * Serves a control request over TLS, one request and one reply per connection, on either a TCP
 * port or a Unix-domain socket. Constructing the service binds the listener, settles the password,
 * loads or makes the certificate and builds the request handler; Start then queues an accept and
 * runs the io_context on one thread. An accepted socket moves into an I2PControlConnection, which
 * goes through handshake, read, handler and write as a chain of asynchronous operations on that
 * thread, so the steps need no locks among themselves. Connections use the service's limits, TLS
 * context, handler and open count by reference, so the service must outlive them. Stop ends the
 * thread and must come before the members are destroyed.
 */
#include "I2PControl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "util/Config.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/RateLimitedLog.h"
#include "util/ThreadName.h"

namespace i2p {
namespace client {

namespace {

// Length of a generated password, from 62 letters and digits.
constexpr size_t I2P_CONTROL_PASSWORD_LENGTH = 24;
constexpr long I2P_CONTROL_CERT_VALIDITY = 315360000;  // seconds, 3650 days
constexpr int I2P_CONTROL_KEY_BITS = 4096;

// An absolute path is returned as it is, and so is an empty one, which therefore stays
// recognisable as "not set".
std::string InDataDir(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return i2p::fs::JoinDataDir(path);
}

// Takes the oldest error of this thread's OpenSSL queue and then empties the queue, so that
// leftovers are not reported for a later failure. The code has to be fetched before the clearing.
std::string TlsErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace

// The password file has a fixed name and no option of its own; it matters only while the
// configured password is empty.
I2PControlOptions I2PControlOptions::FromConfig() {
  using i2p::config::GetOption;
  I2PControlOptions o;
  o.password = GetOption<std::string>("i2pcontrol.password");
  o.passwordFile = i2p::fs::JoinDataDir(I2P_CONTROL_PASSWORD_FILE);
  o.certPath = InDataDir(GetOption<std::string>("i2pcontrol.cert"));
  o.keyPath = InDataDir(GetOption<std::string>("i2pcontrol.key"));
  return o;
}

// One connection: handshake, one request, one reply. It lives as long as its pending operation.
template <typename Socket>
class I2PControlConnection : public std::enable_shared_from_this<I2PControlConnection<Socket>> {
 public:
  // Counting starts here, on the service thread, so the next accept handler already sees this
  // connection in its comparison with the limit.
  I2PControlConnection(I2PControlService& service, Socket&& socket)
      : m_Owner(service), m_Stream(std::move(socket), service.m_SslContext), m_Timer(service.m_Service) {
    m_Owner.m_NumConnections++;
  }
  // Pending handlers own connections and are destroyed with the io_context, so this can run during
  // the service's own destruction. The counter must therefore be declared before m_Service, to be
  // destroyed after it.
  ~I2PControlConnection() { m_Owner.m_NumConnections--; }

  // Needs an object already owned by a shared_ptr, which is why this is not done in the
  // constructor. The handler's self is what keeps the connection alive; returning without starting
  // another operation releases it and closes the socket.
  void Start() {
    ArmDeadline(m_Owner.m_Limits.deadline);
    m_Stream.async_handshake(boost::asio::ssl::stream_base::server,
                             [self = this->shared_from_this()](const boost::system::error_code& ec) {
                               if (ec) {
                                 if (!self->m_TimedOut) LogPrint(eLogError, "I2PControl: Handshake error: ", ec.message());
                                 return;
                               }
                               self->ReadRequest();
                             });
  }

 private:
  // Setting a new expiry cancels the previous wait, so a stage gets its full time and does not
  // share one total: 30 with a second of 1000 ms gives 30 s from this call.
  void ArmDeadline(int seconds) {
    m_Timer.expires_after(seconds * m_Owner.m_Limits.second);
    // The weak reference lets a finished connection go at once instead of being held until its
    // deadline.
    m_Timer.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec == boost::asio::error::operation_aborted || !self) return;
      // Set before the close, because closing makes the pending stream operation fail and its
      // handler checks this flag to avoid logging the time-out as a second error.
      self->m_TimedOut = true;
      LogPrint(eLogWarning, "I2PControl: Connection timed out");
      boost::system::error_code e;
      self->m_Stream.lowest_layer().close(e);
    });
  }

  void ReadRequest() {
    ArmDeadline(m_Owner.m_Limits.deadline);
    // Completes with whatever arrives first, up to the buffer size; waiting for a full buffer
    // would stall on a short request.
    m_Stream.async_read_some(boost::asio::buffer(m_Buffer),
                             [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
                               if (ec) {
                                 if (!self->m_TimedOut) LogPrint(eLogError, "I2PControl: Read error: ", ec.message());
                                 return;
                               }
                               self->Continue(self->m_Request.Begin(std::string_view(self->m_Buffer, n)));
                             });
  }

  // Decides the next step after a piece of the request. On eDrop nothing new is started, so the
  // connection closes without a reply; on eNeedMore ReadBody fetches more and comes back here.
  void Continue(I2PControlRequestReader::Status status) {
    switch (status) {
      case I2PControlRequestReader::eDrop:
        return;
      case I2PControlRequestReader::eNeedMore:
        ReadBody();
        return;
      case I2PControlRequestReader::eReady:
        break;
    }
    // Runs on the service thread, so the other connections wait until the handler returns. An
    // empty reply closes the connection unanswered.
    auto reply = m_Owner.m_Handler->HandleRequest(m_Request);
    if (reply.bytes.empty()) return;
    m_Reply = std::move(reply.bytes);
    if (reply.failedAuthenticate) {
      // a wrong password is answered late, other connections are served meanwhile
      m_Timer.expires_after(m_Owner.m_Limits.authFailureDelay * m_Owner.m_Limits.second);
      // This wait holds a strong reference, unlike the deadline's, since no stream operation is
      // pending to keep the connection alive. Setting the expiry has also cancelled the read
      // deadline.
      m_Timer.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted) self->Write();
      });
      return;
    }
    Write();
  }

  // Reads the next piece of the body, no longer than what is missing or what the buffer holds.
  // async_read waits for the full size, so asking for more than the missing bytes would wait for
  // data the peer never sends. A body of one and a half buffers takes two rounds.
  void ReadBody() {
    ArmDeadline(m_Owner.m_Limits.deadline);
    const size_t size = size_t(std::min<uint64_t>(m_Request.Missing(), sizeof(m_Buffer)));
    boost::asio::async_read(
        m_Stream, boost::asio::buffer(m_Buffer, size),
        [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
          if (self->m_TimedOut) return;
          if (!ec) {
            self->Continue(self->m_Request.Append(std::string_view(self->m_Buffer, n)));
            return;
          }
          // A failed read can still have delivered bytes; they are added before the error is
          // judged, so the end of the body is not lost.
          if (n) self->m_Request.Append(std::string_view(self->m_Buffer, n));
          // The first is an orderly end of the TLS stream, the second a TCP close without it; both
          // count as the end of the body.
          if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
            self->Continue(self->m_Request.Append({}));  // the peer is done: what came is the body
            return;
          }
          LogPrint(eLogError, "I2PControl: Exception when handle request: ", ec.message());
          // -32700 is the JSON-RPC code for a parse error. The HTTP header goes in front only for
          // a request that came as HTTP, and its length is taken from the reply before the two are
          // joined.
          self->m_Reply = I2PControlHandler::ErrorReply(-32700, ec.message());
          if (self->m_Request.IsHttp()) self->m_Reply = self->m_Owner.m_Handler->HttpHeader(self->m_Reply.size()) + self->m_Reply;
          self->Write();
        });
  }

  void Write() {
    ArmDeadline(m_Owner.m_Limits.deadline);
    boost::asio::async_write(m_Stream, boost::asio::buffer(m_Reply),
                             [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                               if (ec && !self->m_TimedOut) LogPrint(eLogError, "I2PControl: Write error: ", ec.message());
                               // Ends the deadline's wait; with this handler gone nothing owns the
                               // connection and it closes.
                               self->m_Timer.cancel();
                             });
  }

  I2PControlService& m_Owner;
  boost::asio::ssl::stream<Socket> m_Stream;
  boost::asio::steady_timer m_Timer;  // the deadline, and the delay of a failed Authenticate
  bool m_TimedOut = false;
  // Reused by the reads, so a view into it is good only until the next read starts.
  char m_Buffer[I2P_CONTROL_REQUEST_BUFFER_SIZE] = {};
  I2PControlRequestReader m_Request;
  // A member because async_write refers to these bytes until it completes.
  std::string m_Reply;
};

I2PControlService::I2PControlService(const std::string& address, uint16_t port)
    : I2PControlService(address, port, MakeRouterI2PControlState(), I2PControlOptions::FromConfig()) {}

// The listener comes first, so an unusable address throws before any password or certificate file
// is written. The handler keeps using *m_State, which is why m_State is declared before it and
// destroyed after it.
I2PControlService::I2PControlService(const std::string& address, uint16_t port,
                                     std::unique_ptr<I2PControlState> state, const I2PControlOptions& options,
                                     const I2PControlLimits& limits)
    : m_Limits(limits), m_State(std::move(state)) {
  if (port) {
    // This constructor opens, binds and listens, so clients can already queue before Start.
    m_Acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
        m_Service, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port));
  } else {
    // A path of 103 bytes passes, one of 104 throws.
    if (address.size() > I2P_CONTROL_MAX_SOCKET_PATH)
      throw std::system_error(ENAMETOOLONG, std::generic_category(), "I2PControl: socket path too long");
    // Remembered so that Stop can remove the file. A file left at this path would make the bind
    // fail, hence the unlink first.
    m_SocketPath = address;
    ::unlink(m_SocketPath.c_str());
    m_LocalAcceptor = std::make_unique<boost::asio::local::stream_protocol::acceptor>(
        m_Service, boost::asio::local::stream_protocol::endpoint(address));
  }
  std::string password = options.password;
  if (password.empty()) password = LoadOrCreatePassword(options.passwordFile);
  PrepareTlsContext(options.certPath, options.keyPath);
  // The callback captures this, so the handler must not outlive the service.
  m_Handler = std::make_unique<I2PControlHandler>(*m_State, std::move(password),
                                                  [this](int seconds) { ScheduleShutdown(seconds); });
}

// A std::thread destroyed while joinable terminates the process, so the thread is joined here
// first.
I2PControlService::~I2PControlService() { Stop(); }

// Only the first line of the file counts. A missing file or an empty first line leads to a new
// password, which replaces the file's content.
std::string I2PControlService::LoadOrCreatePassword(const std::string& path) {
  if (path.empty()) throw std::invalid_argument("I2PControl: no password and no password file");
  {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) {
      LogPrint(eLogInfo, "I2PControl: Using the password in ", path);
      return line;
    }
  }
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string password;
  while (password.size() < I2P_CONTROL_PASSWORD_LENGTH) {
    uint8_t b;
    if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("I2PControl: no random bytes for a password");
    // Bytes 248 to 255 are thrown away and drawn again; otherwise the first eight letters would
    // each have five source bytes instead of four. For example 130 % 62 = 6 gives 'G'.
    if (b < 248) password += chars[b % 62];  // 248 = 4 * 62: no letter more likely than another
  }
  // The file gets its permissions before it is opened for writing, and truncating keeps them, so
  // the password is not written under default ones.
  i2p::fs::CreatePrivateFile(path);
  std::ofstream out(path, std::ofstream::binary | std::ofstream::trunc);
  out << password << '\n';
  // Buffered output may reach the disk only at the close, so a full disk shows in the stream state
  // only afterwards.
  out.close();
  if (!out) throw std::runtime_error("I2PControl: can't write the password file " + path);
  LogPrint(eLogInfo, "I2PControl: New password written to ", path);
  return password;
}

// Makes a new pair when either file is missing, since a key and a certificate have to match. A
// pair that does not load is overwritten at the same paths and tried once more; a second failure
// is logged, not thrown.
void I2PControlService::PrepareTlsContext(const std::string& certPath, const std::string& keyPath) {
  if (i2p::fs::Exists(certPath) && i2p::fs::Exists(keyPath)) {
    LogPrint(eLogDebug, "I2PControl: Using cert from ", certPath, " key ", keyPath);
  } else {
    LogPrint(eLogInfo, "I2PControl: Creating new certificate for control connection ", certPath, " ", keyPath);
    MakeCertificateFiles(certPath, keyPath);
  }
  m_SslContext.set_options(boost::asio::ssl::context::default_workarounds);
  // Connections inherit the context's settings when their stream is created, so this is done
  // before any is accepted. Peers that offer less than TLS 1.2 fail the handshake.
  SSL_CTX_set_min_proto_version(m_SslContext.native_handle(), TLS1_2_VERSION);
  std::string error;
  if (!LoadCertificates(certPath, keyPath, error)) {
    LogPrint(eLogInfo, "I2PControl: Failed to load ceritifcate: ", error, ". Recreating");
    MakeCertificateFiles(certPath, keyPath);
    if (!LoadCertificates(certPath, keyPath, error)) LogPrint(eLogError, "I2PControl: Can't load certificates");
  }
}

bool I2PControlService::LoadCertificates(const std::string& certPath, const std::string& keyPath,
                                         std::string& error) {
  SSL_CTX* ctx = m_SslContext.native_handle();
  ERR_clear_error();
  // The certificate goes first: OpenSSL then checks the key against it, and a mismatched pair
  // fails here rather than during a handshake.
  if (SSL_CTX_use_certificate_file(ctx, certPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = TlsErrorText();
    return false;
  }
  return true;
}

// Reports failures only in the log, so the caller learns of them when it loads the files.
void I2PControlService::MakeCertificateFiles(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* pkey = EVP_RSA_gen(I2P_CONTROL_KEY_BITS);
  X509* x509 = pkey ? X509_new() : nullptr;
  // Covers a failure of either allocation; EVP_PKEY_free accepts null.
  if (!x509) {
    LogPrint(eLogError, "I2PControl: Can't create a key: ", TlsErrorText());
    EVP_PKEY_free(pkey);
    return;
  }
  X509_set_version(x509, 0);  // version 1, no extensions
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), I2P_CONTROL_CERT_VALIDITY);
  X509_set_pubkey(x509, pkey);
  // Points into the certificate, so the entries change it in place and the name is not freed
  // separately.
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("A1"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrel I2P"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zorv.i2pcontrol"), -1,
                             -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed.
  X509_set_issuer_name(x509, name);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x509, pkey, EVP_sha1());

  if (FILE* f = std::fopen(certPath.c_str(), "wb")) {
    LogPrint(eLogInfo, "I2PControl: Saving new cert to ", certPath);
    PEM_write_X509(f, x509);
    std::fclose(f);
  } else {
    LogPrint(eLogError, "I2PControl: Can't write cert: ", std::strerror(errno));
  }
  // owner-only before any key byte is written
  i2p::fs::CreatePrivateFile(keyPath);
  if (FILE* f = std::fopen(keyPath.c_str(), "wb")) {
    LogPrint(eLogInfo, "I2PControl: saving cert key to ", keyPath);
    // No cipher and no passphrase callback: the key is stored unencrypted, so it can be loaded
    // without anyone present.
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  } else {
    LogPrint(eLogError, "I2PControl: Can't write key: ", std::strerror(errno));
  }
  // The certificate holds its own reference to the key, so both are released.
  X509_free(x509);
  EVP_PKEY_free(pkey);
}

// Gives 0 for a Unix-domain socket, and also when the endpoint can't be read.
uint16_t I2PControlService::GetPort() const {
  boost::system::error_code ec;
  return m_Acceptor ? m_Acceptor->local_endpoint(ec).port() : 0;
}

// restart() is needed after an earlier Stop, or run() would return at once. The accept is queued
// and m_IsRunning set before the thread starts, because Run needs work to wait on and loops on
// that flag.
void I2PControlService::Start() {
  if (m_IsRunning) return;
  m_Service.restart();
  if (m_Acceptor) Accept(*m_Acceptor);
  if (m_LocalAcceptor) Accept(*m_LocalAcceptor);
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void I2PControlService::Run() {
  i2p::util::SetThreadName("I2PC");
  // An exception from a handler leaves run(), which may be entered again without restart(), so one
  // failed handler does not end the service.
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
  using Socket = typename Acceptor::protocol_type::socket;
  // Shared with the handler so that the socket exists until the accept completes.
  auto socket = std::make_shared<Socket>(m_Service);
  acceptor.async_accept(*socket, [this, &acceptor, socket](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      // the connection stays queued: accepting again at once would fail again at once
      static i2p::log::RateLimitedLog acceptError;
      acceptError.Print(eLogError, "I2PControl: Accept error: ", ec.message());
      // One timer is enough, because the constructor creates only one of the two acceptors.
      m_AcceptRetryTimer.expires_after(std::chrono::milliseconds(I2P_CONTROL_ACCEPT_RETRY_INTERVAL));
      m_AcceptRetryTimer.async_wait([this, &acceptor](const boost::system::error_code& e) {
        if (e != boost::asio::error::operation_aborted) Accept(acceptor);
      });
      return;
    }
    // Queued before this socket is handled, so that an exception further down, such as
    // remote_endpoint() throwing for a peer already gone, does not end the accepting.
    Accept(acceptor);
    // With a limit of 32, a count of 31 admits the connection and a count of 32 closes it.
    // Connections still in their handshake count too.
    if (m_NumConnections >= m_Limits.maxConnections) {
      static i2p::log::RateLimitedLog tooMany;
      tooMany.Print(eLogWarning, "I2PControl: Too many connections, one refused");
      boost::system::error_code e;
      socket->close(e);
      return;
    }
    LogPrint(eLogDebug, "I2PControl: New request from ", socket->remote_endpoint());
    std::make_shared<I2PControlConnection<Socket>>(*this, std::move(*socket))->Start();
  });
}

// The router is stopped whether the wait expires or is cancelled, since the error is not looked
// at. If Stop comes first, nothing runs the handler.
void I2PControlService::ScheduleShutdown(int seconds) {
  // arming again completes a pending wait at once, and that ends the run too
  m_ShutdownTimer.expires_after(seconds * m_Limits.second);
  m_ShutdownTimer.async_wait([this](const boost::system::error_code&) { m_State->StopRouter(); });
}

// Must not be called on the "I2PC" thread, which cannot join itself. The flag is cleared before
// the io_context is stopped, or Run would enter its loop again.
void I2PControlService::Stop() {
  if (m_IsRunning) {
    m_IsRunning = false;
    m_Service.stop();
    if (m_Thread) {
      if (m_Thread->joinable()) m_Thread->join();
      m_Thread.reset();
    }
    boost::system::error_code ec;
    // Done after the join, so no other thread is using the acceptor. The aborted handlers stay
    // queued and return at once if Start runs the io_context again.
    if (m_Acceptor) m_Acceptor->cancel(ec);
    if (m_LocalAcceptor) m_LocalAcceptor->cancel(ec);
  }
  // Outside the condition, so the socket file also goes when the service was never started.
  // Clearing the path makes a second call leave a later file there alone.
  if (!m_SocketPath.empty()) {
    ::unlink(m_SocketPath.c_str());
    m_SocketPath.clear();
  }
}

}  // namespace client
}  // namespace i2p
