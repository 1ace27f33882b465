/*
 * Moves bytes both ways between a TCP socket, optionally under TLS, and one I2P stream. Local data
 * runs through Receive, HandleReceive and WriteToStream; stream data through StreamReceive,
 * HandleStreamReceive, Write and HandleWrite, which starts the next stream read. A connected
 * socket enters by SendInitialData, one still to be connected by Connect or BindAndConnect, and
 * both directions end in Terminate. Completions hold the connection through shared_from_this, so a
 * shared_ptr must own it before any of these is called. The HTTP variant overrides Write to
 * rewrite the header before the rest passes through unchanged.
 */
#include "tunnels/I2PTunnelConnection.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "streaming/Streaming.h"
#include "util/Log.h"

namespace i2p {
namespace client {

namespace {

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  std::ostringstream s;
  s << ep;
  return s.str();
}

bool IsIPAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TLS towards the local service

std::shared_ptr<boost::asio::ssl::context> CreateTLSClientContext(const TLSClientOptions& options) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_compression);
  // This path returns before a host name is stored, so the connection's constructor finds none in
  // such a context and sets no server name; SetTLSServerName can still supply one.
  if (!options.verify) {
    ctx->set_verify_mode(boost::asio::ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  // Both calls throw on failure, so a CA file that cannot be loaded ends in an exception and no
  // context is returned.
  if (options.caFile.empty())
    ctx->set_default_verify_paths();
  else
    ctx->load_verify_file(options.caFile);
  if (!options.hostName.empty()) {
    // the context's parameters go to every connection made from it
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->native_handle());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (IsIPAddress(options.hostName))
      X509_VERIFY_PARAM_set1_ip_asc(param, options.hostName.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, options.hostName.c_str(), options.hostName.size());
  }
  return ctx;
}

// ---------------------------------------------------------------------------------------
// I2PTunnelConnection

I2PTunnelConnection::I2PTunnelConnection(std::shared_ptr<I2PService> owner,
                                         std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                         std::shared_ptr<const i2p::data::LeaseSet> leaseSet, uint16_t port)
    : I2PServiceHandler(owner), m_Socket(std::move(socket)) {
  // Without an owner m_Stream stays empty, and SendInitialData then ends the connection.
  if (owner) m_Stream = owner->GetLocalDestination()->CreateStream(leaseSet, port);
}

I2PTunnelConnection::I2PTunnelConnection(std::shared_ptr<I2PService> owner,
                                         std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                         std::shared_ptr<i2p::stream::Stream> stream)
    : I2PServiceHandler(owner), m_Socket(std::move(socket)), m_Stream(std::move(stream)) {}

// The owner must not be null here: the initializer list already takes its loop for the new socket.
// The socket is only created, and Connect or BindAndConnect has to follow.
I2PTunnelConnection::I2PTunnelConnection(std::shared_ptr<I2PService> owner,
                                         std::shared_ptr<i2p::stream::Stream> stream,
                                         const boost::asio::ip::tcp::endpoint& target,
                                         std::shared_ptr<boost::asio::ssl::context> sslContext)
    : I2PServiceHandler(owner),
      m_Socket(std::make_shared<boost::asio::ip::tcp::socket>(owner->GetService())),
      m_Stream(std::move(stream)),
      m_RemoteEndpoint(target) {
  if (sslContext) {
    m_SSL = std::make_shared<TLSStream>(*m_Socket, *sslContext);
    // the name the certificate is checked against also names the service we want
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(sslContext->native_handle());
    // A context set up for an address holds no host name; the lookup then gives null and no server
    // name is set.
    if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) SetTLSServerName(host);
  }
}

I2PTunnelConnection::~I2PTunnelConnection() = default;

void I2PTunnelConnection::SetTLSServerName(const std::string& name) {
  // a server name indication holds a host name, never an address
  if (m_SSL && !name.empty() && !IsIPAddress(name))
    SSL_set_tlsext_host_name(m_SSL->native_handle(), name.c_str());
}

// A missing stream counts as an empty queue, so callers need no check of their own.
size_t I2PTunnelConnection::StreamQueue() const { return m_Stream ? m_Stream->GetSendBufferSize() : 0; }

// Starts the traffic of a socket that is already connected. The first Send carries the caller's
// bytes, nothing under TLS, or what waits in the socket, and it is made even when that is 0 bytes.
// After it both reading loops run.
void I2PTunnelConnection::SendInitialData(const uint8_t* buf, size_t len) {
  if (!m_Stream || !m_Socket || !m_Socket->is_open()) {
    Terminate();
    return;
  }
  if (buf)
    m_Stream->Send(buf, len);
  else if (m_SSL)
    m_Stream->Send(m_Buffer, 0);
  else {
    // what the client wrote already goes with the SYN
    boost::system::error_code ec;
    boost::asio::socket_base::bytes_readable readable(true);
    m_Socket->io_control(readable, ec);
    size_t n = 0;
    if (!ec && readable.get() > 0) {
      // This read is synchronous and could block on an empty socket, which is why it is made only
      // after bytes_readable has reported something.
      n = m_Socket->read_some(
          boost::asio::buffer(m_Buffer, std::min(readable.get(), I2P_TUNNEL_CONNECTION_INITIAL_DATA_SIZE)), ec);
      if (ec) n = 0;
    }
    m_Stream->Send(m_Buffer, n);
  }
  StreamReceive();
  Receive();
}

// ---------------------------------------------------------------------------------------
// Server side: connecting to the local service

void I2PTunnelConnection::BindAndConnect(const std::string& localAddress) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(localAddress, ec);
  if (!ec) {
    // The family comes from the target, so an IPv4 local address with an IPv6 target fails in
    // bind. Port 0 lets the system choose the source port. A failure is only logged, and Connect
    // goes on without the wanted source address.
    m_Socket->open(m_RemoteEndpoint.address().is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(),
                   ec);
    if (!ec) m_Socket->bind(boost::asio::ip::tcp::endpoint(addr, 0), ec);
  }
  if (ec) LogPrint(eLogError, "I2PTunnel: Can't bind to ", localAddress, ": ", ec.message());
  Connect();
}

void I2PTunnelConnection::Connect() {
  // Only an open socket takes options, and here that is one BindAndConnect has opened;
  // async_connect opens a closed one itself. The error is ignored, as the connection works with
  // the default buffer too.
  if (m_Socket->is_open()) {
    boost::system::error_code ec;
    m_Socket->set_option(boost::asio::socket_base::receive_buffer_size(I2P_TUNNEL_CONNECTION_RECEIVE_BUFFER_SIZE),
                         ec);
  }
  m_Socket->async_connect(m_RemoteEndpoint, [s = shared_from_this()](const boost::system::error_code& ec) {
    s->HandleConnect(ec);
  });
}

void I2PTunnelConnection::HandleConnect(const boost::system::error_code& ecode) {
  if (ecode) {
    LogPrint(eLogError, "I2PTunnel: Connect error to ", EndpointText(m_RemoteEndpoint), " : ", ecode.message());
    Terminate();
    return;
  }
  LogPrint(eLogDebug, "I2PTunnel: Connected to ", EndpointText(m_RemoteEndpoint));
  if (!m_SSL) {
    Established();
    return;
  }
  // Neither reading loop runs during the handshake: Established starts both, and it is called only
  // once the handshake has succeeded.
  m_SSL->async_handshake(boost::asio::ssl::stream_base::client,
                         [s = shared_from_this()](const boost::system::error_code& ec) { s->HandleHandshake(ec); });
}

void I2PTunnelConnection::HandleHandshake(const boost::system::error_code& ecode) {
  if (ecode) {
    LogPrint(eLogError, "I2PTunnel: Handshake error: ", ecode.message());
    Terminate();
    return;
  }
  LogPrint(eLogDebug, "I2PTunnel: SSL connected");
  Established();
}

void I2PTunnelConnection::Established() {
  StreamReceive();
  Receive();
}

// ---------------------------------------------------------------------------------------
// From the local peer to the stream

void I2PTunnelConnection::Receive() {
  // HandleReceive and the send completion both call this method. The flag keeps a second read from
  // filling m_Buffer while one is pending.
  if (m_IsReceiving) return;
  size_t limit = I2P_TUNNEL_CONNECTION_BUFFER_SIZE;
  if (const size_t q = StreamQueue()) {
    // the send completion calls again once the queue has room
    if (q >= I2P_TUNNEL_CONNECTION_STREAM_MAX_QUEUE_SIZE) return;
    // Near the maximum the read shrinks to the room left. With a maximum of 1000 and a buffer of
    // 100, say, a queue of 900 still allows a full 100, while 950 passes the test (950 >= 901) and
    // allows 50.
    if (q >= I2P_TUNNEL_CONNECTION_STREAM_MAX_QUEUE_SIZE - I2P_TUNNEL_CONNECTION_BUFFER_SIZE + 1)
      limit = I2P_TUNNEL_CONNECTION_STREAM_MAX_QUEUE_SIZE - q;
  }
  m_IsReceiving = true;
  auto handler = [s = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
    s->HandleReceive(ec, n);
  };
  auto buffer = boost::asio::buffer(m_Buffer, std::min(limit, I2P_TUNNEL_CONNECTION_BUFFER_SIZE));
  if (m_SSL)
    m_SSL->async_read_some(buffer, std::move(handler));
  else
    m_Socket->async_read_some(buffer, std::move(handler));
}

void I2PTunnelConnection::HandleReceive(const boost::system::error_code& ecode, std::size_t bytes_transferred) {
  m_IsReceiving = false;
  if (ecode) {
    // Terminate cancels the pending read itself, so an aborted read has nothing left to end.
    if (ecode == boost::asio::error::operation_aborted) return;
    if (ecode != boost::asio::error::bad_descriptor && ecode != boost::asio::error::eof)
      LogPrint(eLogError, "I2PTunnel: Read error: ", ecode.message());
    Terminate();
    return;
  }
  size_t n = bytes_transferred;
  // Plain sockets only: under TLS the bytes waiting in the socket are records, and taking them
  // away from the TLS stream would break its decoding.
  if (n < I2P_TUNNEL_CONNECTION_BUFFER_SIZE && !m_SSL) {
    // top the block up with what is waiting already
    boost::system::error_code ec;
    boost::asio::socket_base::bytes_readable readable(true);
    m_Socket->io_control(readable, ec);
    const size_t q = StreamQueue();
    if (!ec && readable.get() > 0 && q < I2P_TUNNEL_CONNECTION_STREAM_MAX_QUEUE_SIZE) {
      // Bounded by what is waiting, by the space left behind the first n bytes and by the room in
      // the stream's queue. If the extra read fails, the first n bytes are still sent.
      size_t more = std::min(readable.get(), I2P_TUNNEL_CONNECTION_BUFFER_SIZE - n);
      if (m_Stream) more = std::min(more, I2P_TUNNEL_CONNECTION_STREAM_MAX_QUEUE_SIZE - q);
      const size_t got = m_Socket->read_some(boost::asio::buffer(m_Buffer + n, more), ec);
      if (!ec) n += got;
    }
  }
  WriteToStream(m_Buffer, n);
  // With a full queue this call returns without reading, and the send completion in WriteToStream
  // takes up the reading later.
  Receive();
}

void I2PTunnelConnection::WriteToStream(const uint8_t* buf, size_t len) {
  // Terminate resets the stream, so a read that completes after the end is dropped here.
  if (!m_Stream) return;
  m_Stream->AsyncSend(buf, len, [s = shared_from_this()](const boost::system::error_code& ec, size_t) {
    if (ec)
      s->Terminate();
    else
      s->Receive();
  });
  if (auto owner = GetOwner()) owner->RecordActivity();
}

// ---------------------------------------------------------------------------------------
// From the stream to the local peer

void I2PTunnelConnection::StreamReceive() {
  if (!m_Stream) return;
  const auto status = m_Stream->GetStatus();
  if (status == i2p::stream::StreamStatus::New || status == i2p::stream::StreamStatus::Open) {
    m_Stream->AsyncReceive(
        boost::asio::buffer(m_StreamBuffer, I2P_TUNNEL_CONNECTION_STREAM_BUFFER_SIZE),
        [s = shared_from_this()](const boost::system::error_code& ec, std::size_t n) { s->HandleStreamReceive(ec, n); },
        I2P_TUNNEL_CONNECTION_MAX_IDLE);
    return;
  }
  // no longer open: what is still queued goes out, then the connection ends
  const size_t n = m_Stream->ReadSome(m_StreamBuffer, I2P_TUNNEL_CONNECTION_STREAM_BUFFER_SIZE);
  if (n > 0)
    Write(m_StreamBuffer, n);
  else
    Terminate();
}

void I2PTunnelConnection::HandleStreamReceive(const boost::system::error_code& ecode, std::size_t bytes_transferred) {
  if (!ecode) {
    Write(m_StreamBuffer, bytes_transferred);
    return;
  }
  if (ecode == boost::asio::error::operation_aborted) {
    Terminate();
    return;
  }
  // the end of a stream, its reset by the remote or a receive time-out are the stream's course,
  // nothing for the user to act on
  const bool course = ecode == boost::asio::error::eof || ecode == boost::asio::error::connection_reset ||
                      ecode == boost::asio::error::timed_out;
  LogPrint(course ? eLogDebug : eLogError, "I2PTunnel: Stream read error: ", ecode.message());
  // Bytes that arrive together with an error are written first, and HandleWrite returns to
  // StreamReceive, which then judges the stream by its status. A time-out without bytes on a
  // stream still open is only a quiet spell, so reading goes on.
  if (bytes_transferred > 0)
    Write(m_StreamBuffer, bytes_transferred);
  else if (ecode == boost::asio::error::timed_out && m_Stream && m_Stream->GetStatus() == i2p::stream::StreamStatus::Open)
    StreamReceive();
  else
    Terminate();
}

// The buffer has to stay unchanged until HandleWrite runs, as async_write does not copy it. No
// stream read is started while a write is out, which keeps m_StreamBuffer intact and makes a slow
// local peer slow the stream down.
void I2PTunnelConnection::Write(const uint8_t* buf, size_t len) {
  auto handler = [s = shared_from_this()](const boost::system::error_code& ec, std::size_t) { s->HandleWrite(ec); };
  if (m_SSL)
    boost::asio::async_write(*m_SSL, boost::asio::buffer(buf, len), std::move(handler));
  else
    boost::asio::async_write(*m_Socket, boost::asio::buffer(buf, len), std::move(handler));
  if (auto owner = GetOwner()) owner->RecordActivity();
}

void I2PTunnelConnection::HandleWrite(const boost::system::error_code& ecode) {
  if (ecode) {
    // Comes from the cancel in Terminate, so the connection is already being ended.
    if (ecode == boost::asio::error::operation_aborted) return;
    if (ecode != boost::asio::error::bad_descriptor) LogPrint(eLogError, "I2PTunnel: Write error: ", ecode.message());
    Terminate();
    return;
  }
  StreamReceive();
}

// ---------------------------------------------------------------------------------------
// The end

void I2PTunnelConnection::Terminate() {
  // Both directions may fail one after the other; only the call that sets the flag cleans up.
  if (!MarkTerminated()) return;
  // the TLS stream stays allocated while a completion of it may still run: it goes with the
  // connection, which those completions hold
  if (m_Stream) {
    m_Stream->Close();
    // From here on WriteToStream and StreamReceive find no stream and return at once.
    m_Stream.reset();
  }
  if (m_Socket && m_Socket->is_open()) {
    boost::system::error_code ec;
    m_Socket->cancel(ec);
    m_Socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    m_Socket->close(ec);
  }
  // Kept last, since leaving the set may drop the owner's reference; the temporary shared_ptr
  // keeps the object alive through the call.
  DetachFromService(shared_from_this());
}

// ---------------------------------------------------------------------------------------
// I2PClientTunnelConnectionHTTP

void I2PClientTunnelConnectionHTTP::Write(const uint8_t* buf, size_t len) {
  // Collects the header line by line and sends it as one block. "HTTP/1.1 200 OK\r\nConnection:
  // keep-alive\r\n\r\nhi" goes out as "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection:
  // close\r\n\r\nhi", and later blocks take the short way through this test.
  if (m_HeaderSent) {
    I2PTunnelConnection::Write(buf, len);
    return;
  }
  m_InHeader.append(reinterpret_cast<const char*>(buf), len);
  m_InHeaderCount += len;
  for (;;) {
    const size_t nl = m_InHeader.find('\n', m_InHeaderPos);
    if (nl == std::string::npos) {
      // an unfinished line (or nothing) is kept for the next block
      std::string rest = m_InHeader.substr(m_InHeaderPos);
      if (rest.size() > I2P_TUNNEL_HTTP_MAX_HEADER_LINE) {
        LogPrint(eLogError, "I2PTunnel: HTTP header line exceeds max size ", I2P_TUNNEL_HTTP_MAX_HEADER_LINE);
        Terminate();
        return;
      }
      m_InHeaderCount += rest.size();
      m_InHeader = std::move(rest);
      m_InHeaderPos = 0;
      // Nothing has been written to the socket yet, so no HandleWrite will come to ask for more;
      // the next stream read has to be started here.
      if (m_InHeaderCount < I2P_TUNNEL_HTTP_MAX_HEADER_SIZE && m_OutHeader.size() < I2P_TUNNEL_HTTP_MAX_HEADER_SIZE)
        StreamReceive();
      else {
        LogPrint(eLogError, "I2PTunnel: HTTP header exceeds max size ", I2P_TUNNEL_HTTP_MAX_HEADER_SIZE);
        Terminate();
      }
      return;
    }
    // The line keeps its "\r" and loses only the "\n", so an empty line reads as "\r" and a line
    // passed on gets just "\n" added back.
    const std::string line = m_InHeader.substr(m_InHeaderPos, nl - m_InHeaderPos);
    m_InHeaderPos = nl + 1;
    // The test uses the count before this line, so exactly the maximum number of lines passes, the
    // first line and the closing empty one included.
    if (m_LineCount++ >= I2P_TUNNEL_HTTP_MAX_HEADER_LINES) {
      LogPrint(eLogError, "I2PTunnel: HTTP headers number exceeds max ", I2P_TUNNEL_HTTP_MAX_HEADER_LINES);
      Terminate();
      return;
    }
    if (line == "\r") {
      if (!m_ConnectionSent) m_OutHeader += "Connection: close\r\n";
      if (!m_ProxyConnectionSent) m_OutHeader += "Proxy-Connection: close\r\n";
      m_OutHeader += "\r\n";
      // Body bytes that came in the same block follow the header in the same write. If there are
      // none, the position equals the size and nothing is appended.
      m_OutHeader.append(m_InHeader, m_InHeaderPos, std::string::npos);
      m_InHeader.clear();
      m_InHeaderPos = 0;
      // Set before the write: from now on m_OutHeader is not touched again, which the pending
      // write relies on.
      m_HeaderSent = true;
      I2PTunnelConnection::Write(reinterpret_cast<const uint8_t*>(m_OutHeader.data()), m_OutHeader.size());
      return;
    }
    // A line shorter than the name simply compares unequal, since compare takes only the
    // characters that are there.
    if (!m_ConnectionSent && line.compare(0, 10, "Connection") == 0) {
      // Searching for "pgrade" and testing the letter before it accepts both "Upgrade" and
      // "upgrade".
      const auto x = line.find("pgrade");
      if (x != std::string::npos && x > 0 && std::tolower(static_cast<unsigned char>(line[x - 1])) == 'u')
        m_OutHeader += line + "\n";  // an Upgrade keeps its connection
      else
        m_OutHeader += "Connection: close\r\n";
      m_ConnectionSent = true;
    } else if (!m_ProxyConnectionSent && line.compare(0, 16, "Proxy-Connection") == 0) {
      m_OutHeader += "Proxy-Connection: close\r\n";
      m_ProxyConnectionSent = true;
    } else
      m_OutHeader += line + "\n";
  }
}

}  // namespace client
}  // namespace i2p
