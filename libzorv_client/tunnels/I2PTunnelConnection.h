#ifndef ZORV_CLIENT_TUNNELS_I2P_TUNNEL_CONNECTION_H
#define ZORV_CLIENT_TUNNELS_I2P_TUNNEL_CONNECTION_H

// One local TCP connection (plain, or TLS towards a local service) relayed to and from one
// I2P stream. Client tunnels, server tunnels, the HTTP proxy and BOB make one per connection;
// the derived classes rewrite the bytes on the way. Everything runs on the loop of the owning
// service's local destination.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "tunnels/I2PService.h"

namespace i2p {
namespace data {
class LeaseSet;
}
namespace stream {
class Stream;
}
namespace client {

constexpr size_t I2P_TUNNEL_CONNECTION_BUFFER_SIZE = 8192;          // largest single local read
constexpr size_t I2P_TUNNEL_CONNECTION_STREAM_BUFFER_SIZE = 16384;  // largest single stream read
constexpr size_t I2P_TUNNEL_CONNECTION_INITIAL_DATA_SIZE = 906;     // local bytes that ride with the SYN
// No local read while more than this minus one byte waits in the stream's send queue; near it,
// one read takes only what fills the queue up to it.
constexpr size_t I2P_TUNNEL_CONNECTION_STREAM_MAX_QUEUE_SIZE = 65536;
constexpr int I2P_TUNNEL_CONNECTION_MAX_IDLE = 3600;  // s, one stream receive
constexpr int I2P_TUNNEL_CONNECTION_RECEIVE_BUFFER_SIZE = 8192;  // socket option before a bound connect
constexpr size_t I2P_TUNNEL_HTTP_MAX_HEADER_LINE = 8192;    // longest unfinished header line
constexpr size_t I2P_TUNNEL_HTTP_MAX_HEADER_SIZE = 8192;    // header bytes kept while waiting for more
constexpr int I2P_TUNNEL_HTTP_MAX_HEADER_LINES = 100;

using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// How a connection checks the local service it reaches over TLS.
struct TLSClientOptions {
  // Off only on request, for a self-signed service on loopback: then any certificate passes.
  bool verify = true;
  // PEM file of the trusted certificates; empty: OpenSSL's default trust store.
  std::string caFile;
  // The name (or IP address) the certificate must carry; a name also goes out as the server
  // name indication. Empty: only the chain is checked.
  std::string hostName;
};

// A TLS 1.2+ client context for the options. Throws boost::system::system_error when the CA file
// cannot be read.
std::shared_ptr<boost::asio::ssl::context> CreateTLSClientContext(const TLSClientOptions& options);

class I2PTunnelConnection : public I2PServiceHandler, public std::enable_shared_from_this<I2PTunnelConnection> {
 public:
  // Opens a new outgoing stream to the lease set through the owner's destination.
  I2PTunnelConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                      std::shared_ptr<const i2p::data::LeaseSet> leaseSet, uint16_t port = 0);
  // A connected socket and an open stream.
  I2PTunnelConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                      std::shared_ptr<i2p::stream::Stream> stream);
  // A socket of its own that Connect opens towards target; TLS over it with a context.
  I2PTunnelConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<i2p::stream::Stream> stream,
                      const boost::asio::ip::tcp::endpoint& target,
                      std::shared_ptr<boost::asio::ssl::context> sslContext = nullptr);
  ~I2PTunnelConnection() override;

  // Client side: the local socket is connected; buf (or what the client already sent) goes
  // with the stream's first data.
  void SendInitialData(const uint8_t* buf, size_t len);
  // Server side.
  void Connect();
  void BindAndConnect(const std::string& localAddress);
  // Safe to call any number of times; only the first acts.
  void Terminate();

  std::shared_ptr<i2p::stream::Stream> GetStream() const { return m_Stream; }
  std::shared_ptr<boost::asio::ip::tcp::socket> GetSocket() const { return m_Socket; }
  const boost::asio::ip::tcp::endpoint& GetRemoteEndpoint() const { return m_RemoteEndpoint; }
  bool IsTLS() const { return m_SSL != nullptr; }
  // The server name indication of the TLS handshake (before Connect).
  void SetTLSServerName(const std::string& name);

 protected:
  virtual void Established();
  // From the stream towards the local peer; the bytes must stay valid until the write completes.
  virtual void Write(const uint8_t* buf, size_t len);
  // From the local peer into the stream (the stream copies them).
  virtual void WriteToStream(const uint8_t* buf, size_t len);

  void Receive();
  void StreamReceive();
  void HandleStreamReceive(const boost::system::error_code& ecode, std::size_t bytes_transferred);

  uint8_t m_Buffer[I2P_TUNNEL_CONNECTION_BUFFER_SIZE];
  uint8_t m_StreamBuffer[I2P_TUNNEL_CONNECTION_STREAM_BUFFER_SIZE];
  std::shared_ptr<boost::asio::ip::tcp::socket> m_Socket;
  std::shared_ptr<TLSStream> m_SSL;
  std::shared_ptr<i2p::stream::Stream> m_Stream;
  boost::asio::ip::tcp::endpoint m_RemoteEndpoint;
  bool m_IsReceiving = false;

 private:
  void HandleReceive(const boost::system::error_code& ecode, std::size_t bytes_transferred);
  void HandleWrite(const boost::system::error_code& ecode);
  void HandleConnect(const boost::system::error_code& ecode);
  void HandleHandshake(const boost::system::error_code& ecode);
  // The stream's send queue, 0 without a stream.
  size_t StreamQueue() const;
};

// The HTTP proxy's connection: the response header from the I2P side gets "Connection: close"
// and "Proxy-Connection: close" (an Upgrade passes) before it reaches the browser.
class I2PClientTunnelConnectionHTTP : public I2PTunnelConnection {
 public:
  I2PClientTunnelConnectionHTTP(std::shared_ptr<I2PService> owner,
                                std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                std::shared_ptr<i2p::stream::Stream> stream)
      : I2PTunnelConnection(owner, socket, stream) {}

 protected:
  void Write(const uint8_t* buf, size_t len) override;

 private:
  std::string m_InHeader;       // unread header bytes
  size_t m_InHeaderPos = 0;     // read position in m_InHeader
  size_t m_InHeaderCount = 0;   // bytes appended since the header began
  std::string m_OutHeader;      // the rewritten header
  bool m_HeaderSent = false, m_ConnectionSent = false, m_ProxyConnectionSent = false;
  int m_LineCount = 0;
};

}  // namespace client
}  // namespace i2p

#endif
