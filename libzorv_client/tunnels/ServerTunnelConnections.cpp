/*
 * Passes tunnelled HTTP and IRC traffic between an I2P stream and a local server through
 * rewriters. Bytes from the stream enter through Write; for HTTP, the server's answer enters
 * through WriteToStream, and the base class sends on what the rewriters yield. The HTTP connection
 * rewrites until a direction's rewriter is done and then hands blocks over unchanged, while the
 * IRC connection feeds each block to its rewriter. A call that only stores a partial header or
 * line asks for more input itself, because it starts no write that could carry the exchange on.
 */
#include "tunnels/ServerTunnelConnections.h"

#include "data/Blinding.h"
#include "streaming/Streaming.h"
#include "util/Log.h"

namespace i2p {
namespace client {

I2PServerTunnelConnectionHTTP::I2PServerTunnelConnectionHTTP(std::shared_ptr<I2PService> owner,
                                                             std::shared_ptr<i2p::stream::Stream> stream,
                                                             const boost::asio::ip::tcp::endpoint& target,
                                                             const std::string& host, const std::string& identBlock,
                                                             std::shared_ptr<boost::asio::ssl::context> sslCtx)
    : I2PTunnelConnection(owner, stream, target, sslCtx), m_Host(host), m_Request(host, identBlock) {
  if (sslCtx && !host.empty()) SetTLSServerName(host);
}

void I2PServerTunnelConnectionHTTP::Write(const uint8_t* buf, size_t len) {
  if (m_Request.IsDone()) {
    I2PTunnelConnection::Write(buf, len);
    return;
  }
  switch (m_Request.Feed(buf, len)) {
    case RewriteResult::Done:
      m_RequestOut = m_Request.TakeOutput();
      I2PTunnelConnection::Write(reinterpret_cast<const uint8_t*>(m_RequestOut.data()), m_RequestOut.size());
      break;
    case RewriteResult::NeedMore:
      StreamReceive();
      break;
    case RewriteResult::Failed:
      LogPrint(eLogError, m_Request.Error());
      Terminate();
      break;
  }
}

void I2PServerTunnelConnectionHTTP::WriteToStream(const uint8_t* buf, size_t len) {
  if (m_Response.IsDone()) {
    I2PTunnelConnection::WriteToStream(buf, len);
    return;
  }
  if (m_Response.Feed(buf, len) == RewriteResult::Done) {
    // the stream copies what it is given
    m_ResponseOut = m_Response.TakeOutput();
    I2PTunnelConnection::WriteToStream(reinterpret_cast<const uint8_t*>(m_ResponseOut.data()), m_ResponseOut.size());
    m_ResponseOut.clear();
  } else {
    Receive();
  }
}

// The rewriter's initializer reads m_From, which works because the class declares m_From before
// m_Rewriter; members are set up in declaration order, so swapping them there would read an unset
// pointer. Without a stream the address is empty.
I2PTunnelConnectionIRC::I2PTunnelConnectionIRC(std::shared_ptr<I2PService> owner,
                                               std::shared_ptr<i2p::stream::Stream> stream,
                                               const boost::asio::ip::tcp::endpoint& target,
                                               const std::string& webircpass,
                                               std::shared_ptr<boost::asio::ssl::context> sslCtx)
    : I2PTunnelConnection(owner, stream, target, sslCtx),
      m_From(stream ? stream->GetRemoteIdentity() : nullptr),
      m_Rewriter(m_From ? i2p::data::MakeB32Address(m_From->GetIdentHash()) : std::string()),
      m_NeedsWebIrc(!webircpass.empty()),
      m_WebircPass(webircpass) {}

void I2PTunnelConnectionIRC::Write(const uint8_t* buf, size_t len) {
  m_OutPacket.clear();
  if (m_NeedsWebIrc) {
    // Cleared before anything can fail, so the line is built for the first block alone.
    m_NeedsWebIrc = false;
    boost::system::error_code ec;
    const auto local = m_Socket->local_endpoint(ec);
    // Placed in m_OutPacket ahead of Feed, so that the server reads it before the client's own
    // lines. If the local address can't be read, the loopback address stands in.
    m_OutPacket = "WEBIRC " + m_WebircPass + " cgiirc " +
                  (m_From ? i2p::data::MakeB32Address(m_From->GetIdentHash()) : std::string()) + " " +
                  (ec ? std::string("127.0.0.1") : local.address().to_string()) + "\n";
  }
  if (!m_Rewriter.Feed(buf, len, m_OutPacket)) {
    LogPrint(eLogError, m_Rewriter.Error());
    Terminate();
    return;
  }
  if (m_OutPacket.empty()) {
    // the block was the start of a line: wait for its end
    StreamReceive();
    return;
  }
  I2PTunnelConnection::Write(reinterpret_cast<const uint8_t*>(m_OutPacket.data()), m_OutPacket.size());
}

}  // namespace client
}  // namespace i2p
