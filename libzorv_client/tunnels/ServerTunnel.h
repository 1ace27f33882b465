#ifndef ZORV_CLIENT_TUNNELS_SERVER_TUNNEL_H
#define ZORV_CLIENT_TUNNELS_SERVER_TUNNEL_H

// Server tunnels: a local TCP service (plain, HTTP or IRC) published as an I2P destination.
// Every stream that reaches the tunnel's destination is joined to the local service by a
// tunnel connection; the tunnel finds the service by address and port (resolving a host name
// when needed), may bind its connections to a local address, may speak TLS to the service
// (verified unless the section opts out) and may admit only the destinations of its access
// list. Everything runs on the local destination's loop except construction, the setters,
// Start and Stop, which run on the creator's thread.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "data/Identity.h"
#include "tunnels/I2PService.h"

namespace i2p {
namespace stream {
class Stream;
class StreamingDestination;
}  // namespace stream
namespace client {

class I2PTunnelConnection;

class I2PServerTunnel : public I2PService {
 public:
  I2PServerTunnel(const std::string& name, const std::string& address, uint16_t port,
                  std::shared_ptr<ClientDestination> localDestination, uint16_t inport = 0, bool gzip = true);
  ~I2PServerTunnel() override;

  // Throws std::invalid_argument when the section's settings are unusable (a bad access list,
  // a TLS context that cannot be made); nothing is accepted then.
  void Start() override;
  void Stop() override;
  std::string GetName() const override { return m_Name; }

  // An IPv4 or IPv6 literal; anything else is logged and leaves the address unchanged.
  void SetLocalAddress(const std::string& localAddress);
  // TLS to the local service. The certificate chain is verified against the default trust
  // store, or the CA file when one is set, and its name against the HTTP host override or else
  // the address; TLS 1.2 or higher. SetSSLVerify(false) is the explicit opt-out for a
  // self-signed service on loopback: the chain and name are then not checked.
  void UseSSL(bool ssl);
  void SetSSLVerify(bool verify) { m_SSLVerify = verify; }
  void SetSSLCAFile(const std::string& caFile) { m_SSLCAFile = caFile; }
  bool IsSSL() const { return m_UseSSL; }
  // Turns the access check on; an empty set admits nobody.
  void SetAccessList(const std::set<i2p::data::IdentHash>& accessList);
  // Parses the text with ParseAccessList; a text that does not parse is logged and keeps the
  // tunnel from starting (never an empty list that admits everyone). False on failure.
  bool SetAccessList(const std::string& text);
  // Entries separated by ",", trimmed; each is the 52-character Base32 text of an ident hash,
  // with or without ".b32.i2p". False, with the offending entry in bad, for anything else,
  // an empty entry or an empty text included.
  static bool ParseAccessList(const std::string& text, std::set<i2p::data::IdentHash>& accessList,
                              std::string& bad);
  bool IsAccessListEnabled() const { return m_IsAccessList; }
  void SetUniqueLocal(bool isUniqueLocal) { m_IsUniqueLocal = isUniqueLocal; }
  bool IsUniqueLocal() const { return m_IsUniqueLocal; }

  void StartAccepting();
  void StopAccepting();

  const std::string& GetAddress() const { return m_Address; }
  uint16_t GetPort() const { return m_Port; }
  const boost::asio::ip::tcp::endpoint& GetEndpoint() const { return m_Endpoint; }
  std::shared_ptr<i2p::stream::StreamingDestination> GetPortDestination() const { return m_PortDestination; }
  bool IsResolving() const { return m_Resolver != nullptr; }

 protected:
  virtual std::shared_ptr<I2PTunnelConnection> CreateConnection(std::shared_ptr<i2p::stream::Stream> stream);
  // The name the local service's certificate must carry.
  virtual std::string GetTLSName() const { return m_Address; }
  std::shared_ptr<boost::asio::ssl::context> GetSSLContext() const { return m_SSLCtx; }

 private:
  void HandleAccept(std::shared_ptr<i2p::stream::Stream> stream);
  void ConnectStream(std::shared_ptr<i2p::stream::Stream> stream);
  bool ResolveServerAddress(std::shared_ptr<i2p::stream::Stream> pending);
  void HandleServerAddressResolved(const boost::system::error_code& ec,
                                   const boost::asio::ip::tcp::resolver::results_type& results,
                                   std::shared_ptr<i2p::stream::Stream> pending);
  std::shared_ptr<boost::asio::ssl::context> MakeSSLContext();

  bool m_IsUniqueLocal = true;
  bool m_IsAccepting = false;
  std::string m_Name;
  std::string m_Address;
  uint16_t m_Port;
  boost::asio::ip::tcp::endpoint m_Endpoint;
  std::shared_ptr<i2p::stream::StreamingDestination> m_PortDestination;
  std::set<i2p::data::IdentHash> m_AccessList;
  bool m_IsAccessList = false;
  std::string m_ConfigError;  // set by a bad access list: Start refuses
  std::optional<boost::asio::ip::address> m_LocalAddress;
  bool m_UseSSL = false;
  bool m_SSLVerify = true;
  std::string m_SSLCAFile;
  std::shared_ptr<boost::asio::ssl::context> m_SSLCtx;
  std::shared_ptr<boost::asio::ip::tcp::resolver> m_Resolver;
};

class I2PServerTunnelHTTP : public I2PServerTunnel {
 public:
  I2PServerTunnelHTTP(const std::string& name, const std::string& address, uint16_t port,
                      std::shared_ptr<ClientDestination> localDestination, const std::string& host,
                      uint16_t inport = 0, bool gzip = true, bool isI2PHeaders = true);

  // The identification lines for a remote peer: X-I2P-DestB32, X-I2P-DestHash, X-I2P-DestB64.
  static std::string MakeIdentificationBlock(const i2p::data::IdentityEx& identity);
  const std::string& GetHost() const { return m_Host; }

 protected:
  std::shared_ptr<I2PTunnelConnection> CreateConnection(std::shared_ptr<i2p::stream::Stream> stream) override;
  std::string GetTLSName() const override { return m_Host.empty() ? GetAddress() : m_Host; }

 private:
  std::string m_Host;
  std::string m_XI2P;  // the identification block of the last remote peer
  std::weak_ptr<const i2p::data::IdentityEx> m_From;
  bool m_IsI2PHeaders;
};

class I2PServerTunnelIRC : public I2PServerTunnel {
 public:
  I2PServerTunnelIRC(const std::string& name, const std::string& address, uint16_t port,
                     std::shared_ptr<ClientDestination> localDestination, const std::string& webircpass,
                     uint16_t inport = 0, bool gzip = true);

 protected:
  std::shared_ptr<I2PTunnelConnection> CreateConnection(std::shared_ptr<i2p::stream::Stream> stream) override;

 private:
  std::string m_WebircPass;
};

}  // namespace client
}  // namespace i2p

#endif
