#ifndef ZORV_NTCP2_SERVER_H
#define ZORV_NTCP2_SERVER_H

// The NTCP2 server: listeners on the ports of our published NTCP2 addresses (IPv4, and IPv6
// also serving a Yggdrasil address), the vetting of incoming connections, direct outgoing
// connects, the tables of sessions by router and of incoming handshakes by address, and the
// periodic check that ends idle sessions, and outgoing connects through an upstream SOCKS5 or
// HTTP CONNECT proxy. It owns the "NTCP2" thread (sockets, timers, data
// phase) and the "NTCP2e" thread (handshake cryptography), and lends its sessions the loops,
// the generators and one pair of frame cipher contexts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "crypto/Crypto.h"
#include "data/RouterInfo.h"
#include "transport/NTCP2Handshake.h"
#include "util/Socks5.h"
#include "util/util.h"

namespace i2p {
struct I2NPMessage;
namespace transport {

class NTCP2Session;
class TransportSession;

// The termination check runs every this many seconds plus a random part.
constexpr int NTCP2_TERMINATION_CHECK_TIMEOUT = 28, NTCP2_TERMINATION_CHECK_TIMEOUT_VARIANCE = 5;
// An outgoing TCP connect gives up after this (s).
constexpr int NTCP2_CONNECT_TIMEOUT = 25;
constexpr int NTCP2_LISTEN_BACKLOG = 128;
// The HTTP proxy's answer to CONNECT is read up to this many bytes; one without the empty
// line by then is malformed.
constexpr size_t NTCP2_MAX_PROXY_RESPONSE_SIZE = 8192;

// The upstream proxy of outgoing IPv4 and IPv6 connects.
enum ProxyType { eNoProxy = 0, eSocksProxy = 1, eHTTPProxy = 2 };

// The CONNECT request for the peer's endpoint ("[address]:port" for IPv6), with the
// Proxy-Authorization header when the value is not empty.
std::string MakeHTTPProxyConnectRequest(const boost::asio::ip::tcp::endpoint& peer, const std::string& authorization);

// What the server and its sessions ask of the rest of the router; unset members get
// defaults that use the router context, the network database, the profiles and the
// transports manager. Tests and benchmarks run two routers in one process through it.
struct NTCP2ServerEnvironment {
  using IdentHash = i2p::data::IdentHash;
  using Address = boost::asio::ip::address;
  std::function<std::shared_ptr<const NTCP2LocalRouter>()> localRouter;
  // Our own record's addresses and supported transports, read by StartListening.
  std::function<std::shared_ptr<i2p::data::RouterInfo::Addresses>()> localAddresses;
  std::function<uint8_t()> localSupportedTransports;
  // The router's error of an address family (the router context's RouterError values).
  std::function<int(bool v6)> getError;
  std::function<void(bool v6, int error)> setError;
  // The network database's copy of a received record (null when refused).
  std::function<std::shared_ptr<const i2p::data::RouterInfo>(const uint8_t*, size_t)> addRouterInfo;
  std::function<void(const IdentHash&, bool unreachable)> setUnreachable;
  std::function<bool(const IdentHash&)> isDuplicated;
  std::function<void(const IdentHash&)> markDuplicated;
  std::function<void(std::shared_ptr<TransportSession>)> peerConnected, peerDisconnected;
  std::function<void(std::shared_ptr<const i2p::data::RouterInfo>)> updatePeerRouterInfo;
  std::function<bool(const Address&)> isInReservedRange, isBanned, addBan;
  std::function<void(uint64_t)> updateSentBytes, updateReceivedBytes;
  // A received I2NP message; unset: the session's collector (the router's I2NP dispatch).
  std::function<void(std::shared_ptr<I2NPMessage>)> receivedMessage;
  // The fatal report of a listener that cannot start; unset: nothing further.
  std::function<void(const std::string&)> reportFatal;
};

class NTCP2Server : private i2p::util::RunnableServiceWithWork {
 public:
  class EstablisherService : public i2p::util::RunnableServiceWithWork {
   public:
    explicit EstablisherService(uint32_t seed) : RunnableServiceWithWork("NTCP2e"), m_Rng(seed) {}
    std::mt19937& GetRng() { return m_Rng; }

   private:
    std::mt19937 m_Rng;
  };

  NTCP2Server();
  ~NTCP2Server() override;

  // Before StartListening.
  void SetEnvironment(NTCP2ServerEnvironment env);
  const NTCP2ServerEnvironment& GetEnvironment() const { return m_Env; }
  void SetVersion(int version) { m_Version = version; }
  int GetVersion() const { return m_Version; }
  void SetLocalAddress(const boost::asio::ip::address& localAddress);
  // The upstream proxy (host name or address, port): for HTTP the credentials become a Basic
  // Proxy-Authorization value, for SOCKS5 the RFC 1929 user name and password (offered only
  // with a user name).
  void SetProxy(ProxyType type, const std::string& address, uint16_t port, const std::string& user,
                const std::string& password);
  bool HasProxy() const { return m_ProxyType != eNoProxy; }
  // The resolved proxy endpoint, null before StartListening, after Stop or when the name did
  // not resolve.
  std::shared_ptr<const boost::asio::ip::tcp::endpoint> GetProxyEndpoint() const;
  // How long an outgoing connect (through the proxy: the connect and the proxy's answer) may
  // take; tests shorten it.
  void SetConnectTimeout(std::chrono::milliseconds timeout) { m_ConnectTimeout = timeout; }

  void StartListening();
  void Stop();
  bool IsStarted() const { return m_IsStarted.load(std::memory_order_relaxed); }

  // From the transports manager's thread: connects a session built with the peer's record
  // and NTCP2 address.
  void OpenOutgoing(std::shared_ptr<NTCP2Session> session);
  // The same through the proxy; nothing at all when the proxy's name did not resolve.
  void OpenOutgoingThroughProxy(std::shared_ptr<NTCP2Session> session);

  // On "NTCP2".
  bool AddSession(std::shared_ptr<NTCP2Session> session, bool incoming);
  void RemoveSession(std::shared_ptr<NTCP2Session> session);
  // An incoming session that ended in its handshake frees its address at once.
  void RemovePendingIncomingSession(const std::shared_ptr<NTCP2Session>& session);
  std::shared_ptr<NTCP2Session> FindSession(const i2p::data::IdentHash& ident) const;
  // The periodic check at once (the timer's handler); posts it to "NTCP2".
  void RunTerminationCheck();

  boost::asio::io_context& GetService() { return GetIOService(); }
  boost::asio::io_context& GetEstablisherService() { return m_EstablisherService.GetIOService(); }
  std::mt19937& GetRng() { return m_Rng; }
  std::mt19937& GetEstablisherRng() { return m_EstablisherService.GetRng(); }
  i2p::crypto::AEADChaCha20Poly1305Encryptor& GetEncryptor() { return m_Encryptor; }
  i2p::crypto::AEADChaCha20Poly1305Decryptor& GetDecryptor() { return m_Decryptor; }
  std::shared_ptr<const NTCP2LocalRouter> GetLocalRouter();

  // The bound listeners' endpoints (empty for a slot without one); any thread after
  // StartListening.
  boost::asio::ip::tcp::endpoint GetListenEndpointV4() const;
  boost::asio::ip::tcp::endpoint GetListenEndpointV6() const;
  // Table sizes, posted to "NTCP2" and waited for (tests and the console).
  size_t GetNumSessions();
  // A copy of the session table taken on "NTCP2" and handed over through the future's own
  // state: a caller that stopped waiting leaves nothing for the task to write into.
  using SessionTable = std::map<i2p::data::IdentHash, std::shared_ptr<NTCP2Session>>;
  std::future<SessionTable> CopySessions();
  size_t GetNumPendingIncomingSessions();

 private:
  void HandleAccept(std::shared_ptr<NTCP2Session> session, const boost::system::error_code& error, bool v6);
  void Accept(bool v6, std::shared_ptr<NTCP2Session> session = nullptr);
  void ConnectStep(std::shared_ptr<NTCP2Session> session);
  void HandleOutgoingConnect(const boost::system::error_code& ec, std::shared_ptr<NTCP2Session> session,
                             std::shared_ptr<boost::asio::steady_timer> timer);
  // The connect time-out of one attempt: unless cancelled it ends the session.
  std::shared_ptr<boost::asio::steady_timer> StartConnectTimer(std::shared_ptr<NTCP2Session> session);
  void ResolveProxy();
  void ProxyConnectStep(std::shared_ptr<NTCP2Session> session);
  void HandleProxyConnect(const boost::system::error_code& ec, std::shared_ptr<NTCP2Session> session,
                          std::shared_ptr<boost::asio::steady_timer> timer);
  void HandleHTTPProxyResponse(const boost::system::error_code& ec, std::shared_ptr<NTCP2Session> session,
                               std::shared_ptr<boost::asio::steady_timer> timer,
                               std::shared_ptr<boost::asio::streambuf> response);
  void ScheduleTerminationCheck();
  void HandleTerminationCheck(const boost::system::error_code& ec);
  bool OpenListener(bool v6, const boost::asio::ip::tcp::endpoint& ep);
  template <typename F>
  auto RunOnService(F f) -> decltype(f());

  boost::asio::steady_timer m_TerminationTimer;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_AcceptorV4, m_AcceptorV6;
  std::shared_ptr<NTCP2Session> m_WaitingAccept[2];  // kept after "No Descriptors", v4 and v6
  boost::asio::ip::tcp::endpoint m_ListenV4, m_ListenV6;
  std::map<i2p::data::IdentHash, std::shared_ptr<NTCP2Session>> m_Sessions;
  std::map<boost::asio::ip::address, std::shared_ptr<NTCP2Session>> m_PendingIncomingSessions;
  std::shared_ptr<boost::asio::ip::tcp::endpoint> m_LocalAddressV4, m_LocalAddressV6, m_LocalAddressYggdrasil;
  std::mt19937 m_Rng;
  EstablisherService m_EstablisherService;
  i2p::crypto::AEADChaCha20Poly1305Encryptor m_Encryptor;
  i2p::crypto::AEADChaCha20Poly1305Decryptor m_Decryptor;
  int m_Version = 2;
  std::atomic<bool> m_IsStarted{false};
  NTCP2ServerEnvironment m_Env;
  std::shared_ptr<const NTCP2LocalRouter> m_LocalRouter;
  std::chrono::milliseconds m_ConnectTimeout{std::chrono::seconds(NTCP2_CONNECT_TIMEOUT)};

  // Upstream proxy: set before StartListening; the endpoint is written at start and at Stop
  // and read on the "Transports" thread, so it is swapped atomically.
  ProxyType m_ProxyType = eNoProxy;
  std::string m_ProxyAddress, m_ProxyAuthorization;
  Socks5Credentials m_ProxyCredentials;
  uint16_t m_ProxyPort = 0;
  boost::asio::ip::tcp::resolver m_Resolver;
  std::shared_ptr<const boost::asio::ip::tcp::endpoint> m_ProxyEndpoint;
};

// The NTCP2 listening port: `ntcp2.port`, else `port`, else 0 (chosen by the system).
uint16_t GetNTCP2Port();

}  // namespace transport
}  // namespace i2p

#endif
