#ifndef ZORV_CLIENT_TUNNELS_SERVER_TUNNEL_CONNECTIONS_H
#define ZORV_CLIENT_TUNNELS_SERVER_TUNNEL_CONNECTIONS_H

// The rewriting connections of the HTTP and IRC server tunnels: a tunnel connection whose
// bytes from the I2P side (and, for HTTP, the response header of the local server) go through
// the rewriters of HeaderRewriters.h on their way.

#include <memory>
#include <string>

#include "tunnels/HeaderRewriters.h"
#include "tunnels/I2PTunnelConnection.h"

namespace i2p {
namespace client {

class I2PServerTunnelConnectionHTTP : public I2PTunnelConnection {
 public:
  // host: replaces the request's Host line and is the TLS server name, when not empty;
  // identBlock: the X-I2P lines of the remote peer (may be empty).
  I2PServerTunnelConnectionHTTP(std::shared_ptr<I2PService> owner, std::shared_ptr<i2p::stream::Stream> stream,
                                const boost::asio::ip::tcp::endpoint& target, const std::string& host,
                                const std::string& identBlock,
                                std::shared_ptr<boost::asio::ssl::context> sslCtx = nullptr);

 protected:
  void Write(const uint8_t* buf, size_t len) override;
  void WriteToStream(const uint8_t* buf, size_t len) override;

 private:
  std::string m_Host;
  HTTPRequestRewriter m_Request;
  HTTPResponseRewriter m_Response;
  std::string m_RequestOut, m_ResponseOut;  // what the base writes, kept until its write completes
};

class I2PTunnelConnectionIRC : public I2PTunnelConnection {
 public:
  // An empty password: no WEBIRC line.
  I2PTunnelConnectionIRC(std::shared_ptr<I2PService> owner, std::shared_ptr<i2p::stream::Stream> stream,
                         const boost::asio::ip::tcp::endpoint& target, const std::string& webircpass,
                         std::shared_ptr<boost::asio::ssl::context> sslCtx = nullptr);

 protected:
  void Write(const uint8_t* buf, size_t len) override;

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_From;
  std::string m_OutPacket;
  IRCRewriter m_Rewriter;
  bool m_NeedsWebIrc;
  std::string m_WebircPass;
};

}  // namespace client
}  // namespace i2p

#endif
