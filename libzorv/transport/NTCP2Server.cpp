/*
 * Accepts and opens the TCP connections of NTCP2 sessions and keeps the tables that say which
 * sessions exist. An incoming connection is vetted by address, waits in the pending table during
 * its handshake and moves to the session table through AddSession; an outgoing one enters the
 * session table before its socket is opened, either directly or through the proxy. While the
 * service thread runs, the tables, timers and acceptors are worked on there, so calls from other
 * threads are posted to it, and some wait for the result. Environment, proxy and local addresses
 * have to be set before StartListening, which reads them. Stop ends the sessions on that same
 * thread before the thread itself is stopped.
 */
#include "transport/NTCP2Server.h"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "netdb/NetDb.h"           // upward: the records of the routers that connect to us
#include "netdb/Profiling.h"       // upward: the duplicated mark of a router's profile
#include "router/RouterContext.h"  // upward: our own record's addresses and the router's errors
#include "transport/NTCP2Session.h"
#include "transport/Transports.h"
#include "util/Config.h"
#include "util/HTTP.h"
#include "util/Log.h"
#include "util/NetIface.h"
#include "util/RateLimitedLog.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

uint16_t GetNTCP2Port() {
  uint16_t port = 0;
  i2p::config::QueryOption("ntcp2.port", port);
  // A configured value of 0 counts as not set: with ntcp2.port 0 and port 12345 the result is
  // 12345.
  if (!port) i2p::config::QueryOption("port", port);
  return port;
}

// The second generator is seeded with a number drawn from the first, so m_Rng must stay declared
// before m_EstablisherService: members are initialised in the order of their declaration, not of
// this list.
NTCP2Server::NTCP2Server()
    : RunnableServiceWithWork("NTCP2"),
      m_TerminationTimer(GetIOService()),
      m_Rng(uint32_t(i2p::util::ClockSeed())),
      m_EstablisherService(uint32_t(m_Rng())),
      m_Resolver(GetIOService()) {
  // Fills in every default that SetEnvironment knows, so the callbacks used without a check can be
  // called even if no environment is ever set.
  SetEnvironment({});
}

NTCP2Server::~NTCP2Server() { Stop(); }

// Replaces the whole environment: a member left unset here gets its default again, not the value
// of an earlier call. receivedMessage and reportFatal get no default, so code that uses them has
// to test them first. A local router that GetLocalRouter has already fetched stays in use.
void NTCP2Server::SetEnvironment(NTCP2ServerEnvironment env) {
  using IdentHash = i2p::data::IdentHash;
  using Address = boost::asio::ip::address;
  if (!env.localRouter) env.localRouter = [] { return GetLocalNTCP2Router(); };
  if (!env.localAddresses) env.localAddresses = [] { return i2p::context.GetRouterInfo().GetAddresses(); };
  if (!env.localSupportedTransports)
    env.localSupportedTransports = [] { return i2p::context.GetRouterInfo().GetSupportedTransports(); };
  if (!env.getError)
    env.getError = [](bool v6) { return int(v6 ? i2p::context.GetErrorV6() : i2p::context.GetError()); };
  if (!env.setError)
    env.setError = [](bool v6, int e) {
      if (v6)
        i2p::context.SetErrorV6(RouterError(e));
      else
        i2p::context.SetError(RouterError(e));
    };
  if (!env.addRouterInfo)
    env.addRouterInfo = [](const uint8_t* buf, size_t len) -> std::shared_ptr<const i2p::data::RouterInfo> {
      return i2p::data::netdb.AddRouterInfo(buf, len);
    };
  if (!env.setUnreachable) env.setUnreachable = [](const IdentHash& h, bool u) { i2p::data::netdb.SetUnreachable(h, u); };
  if (!env.isDuplicated) env.isDuplicated = [](const IdentHash& h) { return i2p::data::IsRouterDuplicated(h); };
  if (!env.markDuplicated)
    env.markDuplicated = [](const IdentHash& h) {
      i2p::data::UpdateRouterProfile(h, [](std::shared_ptr<i2p::data::RouterProfile> p) {
        if (p) p->Duplicated();
      });
    };
  if (!env.peerConnected) env.peerConnected = [](std::shared_ptr<TransportSession> s) { transports.PeerConnected(s); };
  if (!env.peerDisconnected)
    env.peerDisconnected = [](std::shared_ptr<TransportSession> s) { transports.PeerDisconnected(s); };
  if (!env.updatePeerRouterInfo)
    env.updatePeerRouterInfo = [](std::shared_ptr<const i2p::data::RouterInfo> r) { transports.UpdatePeerRouterInfo(r); };
  if (!env.isInReservedRange) env.isInReservedRange = [](const Address& a) { return transports.IsInReservedRange(a); };
  if (!env.isBanned) env.isBanned = [](const Address& a) { return transports.IsBanned(a); };
  if (!env.addBan) env.addBan = [](const Address& a) { return transports.AddBan(a); };
  if (!env.updateSentBytes) env.updateSentBytes = [](uint64_t n) { transports.UpdateSentBytes(n); };
  if (!env.updateReceivedBytes) env.updateReceivedBytes = [](uint64_t n) { transports.UpdateReceivedBytes(n); };
  m_Env = std::move(env);
}

// The router is fetched once and then kept, even across Stop and a new start. StartListening calls
// this before it starts the service thread, so that later calls normally find the pointer set and
// only read it.
std::shared_ptr<const NTCP2LocalRouter> NTCP2Server::GetLocalRouter() {
  if (!m_LocalRouter) m_LocalRouter = m_Env.localRouter();
  return m_LocalRouter;
}

// Keeps one local address for each of three kinds, a later call of the same kind replacing the
// earlier. Port 0 lets the system choose the source port when ConnectStep binds to the endpoint;
// StartListening takes only the address and adds the published port.
void NTCP2Server::SetLocalAddress(const boost::asio::ip::address& localAddress) {
  auto ep = std::make_shared<boost::asio::ip::tcp::endpoint>(localAddress, 0);
  if (localAddress.is_v4())
    m_LocalAddressV4 = ep;
  else if (i2p::util::IsYggdrasilAddress(localAddress))
    m_LocalAddressYggdrasil = ep;
  else
    m_LocalAddressV6 = ep;
}

// Runs f on the service thread and returns its result. It calls f directly when the thread is not
// running, as nobody would take the posted task, and when already on that thread, as waiting there
// for a task queued behind the caller would block forever. An exception thrown by f in the task
// reaches the caller through the future.
template <typename F>
auto NTCP2Server::RunOnService(F f) -> decltype(f()) {
  if (!IsRunning() || GetService().get_executor().running_in_this_thread()) return f();
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  // The task lives on this stack frame and is captured by reference; that holds because the next
  // line does not return before the task has run.
  boost::asio::post(GetService(), [&task] { task(); });
  return result.get();
}

// Opens one listener for the address family, closing the one it may already have. Each step runs
// only if those before it succeeded, so ec keeps the first failure for the report. On failure the
// slot is left null, which Accept takes as nothing to do.
bool NTCP2Server::OpenListener(bool v6, const boost::asio::ip::tcp::endpoint& ep) {
  auto& acceptor = v6 ? m_AcceptorV6 : m_AcceptorV4;
  boost::system::error_code ec;
  if (acceptor) acceptor->close(ec);
  acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(GetService());
  acceptor->open(ep.protocol(), ec);
  // Has to come before bind. Without it a v6 listener on the unspecified address may also claim
  // the IPv4 side of the port and collide with the v4 listener on the same number.
  if (!ec && v6) acceptor->set_option(boost::asio::ip::v6_only(true), ec);
  if (!ec) acceptor->set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(NTCP2_LISTEN_BACKLOG, ec);
  if (ec) {
    LogPrint(eLogCritical, "NTCP2: Failed to bind to ", v6 ? "v6" : "v4", " port ", ep.port(), ": ", ec.message());
    if (m_Env.reportFatal)
      m_Env.reportFatal(std::string(v6 ? "Unable to start IPv6 NTCP2 transport at port " :
                                         "Unable to start IPv4 NTCP2 transport at port ") +
                        std::to_string(ep.port()) + ": " + ec.message());
    acceptor.reset();
    return false;
  }
  (v6 ? m_ListenV6 : m_ListenV4) = acceptor->local_endpoint(ec);
  LogPrint(eLogInfo, "NTCP2: Start listening ", v6 ? "v6" : "v4", " TCP port ", ep.port());
  Accept(v6);
  return true;
}

// Starts the handshake thread first, then the service thread, then resolves the proxy, and opens
// the listeners last, so that both loops exist before a connection can arrive. The caller is held
// until the listeners have been tried; one that fails to open does not keep the others from
// starting.
void NTCP2Server::StartListening() {
  m_EstablisherService.StartThread();
  if (IsRunning()) {
    m_IsStarted = true;
    return;
  }
  GetLocalRouter();
  StartThread();
  if (m_ProxyType != eNoProxy)
    ResolveProxy();
  else
    LogPrint(eLogInfo, "NTCP2: Proxy is not used");
  RunOnService([this] {
    auto addresses = m_Env.localAddresses();
    if (!addresses) return;
    const uint8_t supported = m_Env.localSupportedTransports();
    using RI = i2p::data::RouterInfo;
    for (size_t idx = 0; idx < RI::eNumTransports; idx++) {
      const auto& a = (*addresses)[idx];
      if (!a || !a->IsPublishedNTCP2() || !a->port) continue;
      bool seen = false;  // one address in two slots gets one listener
      // Compares pointers, not contents. If slots 1 and 3 hold the same address object, slot 3
      // finds it at j = 1 and is skipped; otherwise OpenListener would close the listener just
      // opened and bind it again.
      for (size_t j = 0; j < idx; j++) seen = seen || (*addresses)[j] == a;
      if (seen) continue;
      const auto port = uint16_t(a->port);
      if (a->IsV4()) {
        boost::asio::ip::tcp::endpoint ep(m_LocalAddressV4 ? m_LocalAddressV4->address() : boost::asio::ip::address_v4(),
                                          port);
        OpenListener(false, ep);
      } else if (a->IsV6() && (supported & (RI::eNTCP2V6 | RI::eSSU2V6 | RI::eNTCP2V6Mesh))) {
        // A particular local address is used only when it serves all that is supported. With the
        // mesh flag alone the Yggdrasil address is taken, with eNTCP2V6 alone the ordinary v6 one;
        // with both flags neither condition holds and the listener stays on the unspecified
        // address, reachable by both kinds of peer.
        boost::asio::ip::address host = boost::asio::ip::address_v6();
        if (m_LocalAddressV6 && !(supported & RI::eNTCP2V6Mesh))
          host = m_LocalAddressV6->address();
        else if (m_LocalAddressYggdrasil && !(supported & (RI::eNTCP2V6 | RI::eSSU2V6)))
          host = m_LocalAddressYggdrasil->address();
        OpenListener(true, boost::asio::ip::tcp::endpoint(host, port));
      }
    }
    ScheduleTerminationCheck();
    m_IsStarted = true;
  });
}

// Waits for one connection, to be taken by the given session or by a new one. The handler owns the
// session meanwhile, and HandleAccept calls back here, so one accept follows another until the
// acceptor is closed or descriptors run out.
void NTCP2Server::Accept(bool v6, std::shared_ptr<NTCP2Session> session) {
  auto& acceptor = v6 ? m_AcceptorV6 : m_AcceptorV4;
  if (!acceptor || !acceptor->is_open()) return;
  if (!session) session = std::make_shared<NTCP2Session>(*this);
  acceptor->async_accept(session->GetSocket(), [this, session, v6](const boost::system::error_code& ec) mutable {
    HandleAccept(std::move(session), ec, v6);
  });
}

void NTCP2Server::HandleAccept(std::shared_ptr<NTCP2Session> session, const boost::system::error_code& error,
                               bool v6) {
  if (error || !session || (!v6 && !m_IsStarted)) {
    // the cancelled accept of a stop is no fault
    LogPrint(error == boost::asio::error::operation_aborted ? eLogDebug : eLogError,
             v6 ? "NTCP2: Accept ipv6 error " : "NTCP2: Accept error ", error.message());
    // Returning here breaks the chain of accepts for this family, since trying again at once would
    // fail the same way in a tight loop. The error stored through setError is what
    // HandleTerminationCheck looks for to start the chain again.
    if (error == boost::asio::error::no_descriptors) {
      m_Env.setError(v6, eRouterErrorNoDescriptors);
      // the termination check resumes accepting with this object: freeing it here, with no
      // descriptor left, would be the one thing the process does in that state
      m_WaitingAccept[v6 ? 1 : 0] = std::move(session);
      return;
    }
  } else {
    boost::system::error_code ec;
    // This can fail although the accept succeeded, for instance when the peer has already gone.
    // The session then stays set and is closed below like a refused one.
    auto ep = session->GetSocket().remote_endpoint(ec);
    if (ec)
      LogPrint(eLogError, "NTCP2: Connected from error ", ec.message());
    else {
      LogPrint(eLogDebug, "NTCP2: Connected from ", ep);
      const auto addr = ep.address();
      // Yggdrasil addresses are excepted from the reserved range check, but not from the ban.
      const bool refused = v6 ? ((m_Env.isInReservedRange(addr) && !i2p::util::IsYggdrasilAddress(addr)) ||
                                 m_Env.isBanned(addr))
                              : (m_Env.isInReservedRange(addr) || m_Env.isBanned(addr));
      static i2p::log::RateLimitedLog refusedAddress;  // outside input: once a minute
      if (refused)
        refusedAddress.Print(eLogError, "NTCP2: Incoming connection from invalid or banned IP ", addr);
      else if (!m_PendingIncomingSessions.emplace(addr, session).second)
        LogPrint(eLogInfo, "NTCP2: Incoming session from ", addr, " is already pending");
      else {
        session->SetRemoteEndpoint(ep);
        session->StartResponder(v6 && i2p::util::IsYggdrasilAddress(addr) ? 2 : m_Version);
        // The pending table now holds the session; clearing the pointer keeps the code below from
        // closing it and makes Accept create a new one.
        session = nullptr;
      }
    }
  }
  // The acceptor was closed or its wait cancelled, so no further accept may be started.
  if (error == boost::asio::error::operation_aborted) return;
  if (session) session->Close();  // refused, duplicate or failed: the object takes the next connection
  Accept(v6, session && !session->IsTerminated() ? std::move(session) : nullptr);
}

void NTCP2Server::OpenOutgoing(std::shared_ptr<NTCP2Session> session) {
  if (!session || session->GetRemoteTCPEndpoint().address().is_unspecified()) {
    LogPrint(eLogError, "NTCP2: Can't connect to unspecified address");
    return;
  }
  LogPrint(eLogDebug, "NTCP2: Connecting to ", session->GetRemoteTCPEndpoint(), " (",
           session->GetIdentHashBase64().substr(0, 4), ")");
  boost::asio::post(GetService(), [this, session] { ConnectStep(session); });
}

// The session enters the table before any socket work, so a second connect to the same router is
// dropped by AddSession before it costs a connection.
void NTCP2Server::ConnectStep(std::shared_ptr<NTCP2Session> session) {
  if (!m_IsStarted) return;
  if (!AddSession(session, false)) {
    session->Terminate();
    return;
  }
  session->SetTerminationTimeout(NTCP2_CONNECT_TERMINATION_TIMEOUT);
  auto timer = StartConnectTimer(session);
  const auto& remote = session->GetRemoteTCPEndpoint();
  boost::system::error_code ec;
  // Opened by hand, since bind needs an open socket; async_connect alone would open it only after
  // the chance to bind had passed.
  session->GetSocket().open(remote.protocol(), ec);
  std::shared_ptr<boost::asio::ip::tcp::endpoint> local;
  if (remote.address().is_v4())
    local = m_LocalAddressV4;
  else
    local = i2p::util::IsYggdrasilAddress(remote.address()) ? m_LocalAddressYggdrasil : m_LocalAddressV6;
  if (!ec && local) {
    // A failed bind is only logged: the connect goes on and the system chooses the source address.
    session->GetSocket().bind(*local, ec);
    if (ec) LogPrint(eLogError, "NTCP2: Can't bind to ", local->address(), ": ", ec.message());
  }
  session->GetSocket().async_connect(remote, [this, session, timer](const boost::system::error_code& e) {
    HandleOutgoingConnect(e, session, timer);
  });
}

// The caller must keep the returned timer, as destroying it cancels the wait; the connect handlers
// do so by capturing it. The wait in turn holds the session until the timer fires or is cancelled.
std::shared_ptr<boost::asio::steady_timer> NTCP2Server::StartConnectTimer(std::shared_ptr<NTCP2Session> session) {
  auto timer = std::make_shared<boost::asio::steady_timer>(GetService());
  timer->expires_after(m_ConnectTimeout);
  // For the log only, and cut to whole seconds: a time-out of 1500 ms is reported as 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_ConnectTimeout).count();
  timer->async_wait([session = std::move(session), seconds](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    LogPrint(eLogInfo, "NTCP2: Not connected in ", seconds, " seconds");
    session->Terminate();
  });
  return timer;
}

void NTCP2Server::HandleOutgoingConnect(const boost::system::error_code& ec, std::shared_ptr<NTCP2Session> session,
                                        std::shared_ptr<boost::asio::steady_timer> timer) {
  // From here on the connect time-out no longer applies; the handshake is left to the session.
  timer->cancel();
  if (ec) {
    LogPrint(eLogInfo, "NTCP2: Connect error ", ec.message());
    session->Terminate();
    return;
  }
  LogPrint(eLogDebug, "NTCP2: Connected to ", session->GetRemoteTCPEndpoint(), " (",
           session->GetIdentHashBase64().substr(0, 4), ")");
  session->StartInitiator();
}

// ---------------------------------------------------------------------------------------
// Upstream proxy

std::string MakeHTTPProxyConnectRequest(const boost::asio::ip::tcp::endpoint& peer, const std::string& authorization) {
  const auto addr = peer.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  std::string target = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  target += ":" + std::to_string(peer.port());
  std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
  if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
  request += "\r\n";
  return request;
}

// Both forms of credentials are cleared first, so a change of type leaves nothing behind from the
// previous proxy.
void NTCP2Server::SetProxy(ProxyType type, const std::string& address, uint16_t port, const std::string& user,
                           const std::string& password) {
  m_ProxyType = type;
  m_ProxyAddress = address;
  m_ProxyPort = port;
  m_ProxyAuthorization.clear();
  m_ProxyCredentials = {};
  if (type == eHTTPProxy)
    m_ProxyAuthorization = i2p::http::MakeBasicAuthorization(user, password);
  else if (type == eSocksProxy)
    m_ProxyCredentials = {user, password};
}

std::shared_ptr<const boost::asio::ip::tcp::endpoint> NTCP2Server::GetProxyEndpoint() const {
  return std::atomic_load(&m_ProxyEndpoint);
}

// On the caller of StartListening, which waits for the resolver.
void NTCP2Server::ResolveProxy() {
  LogPrint(eLogInfo, "NTCP2: Using proxy to connect to peers");
  boost::system::error_code ec;
  auto results = m_Resolver.resolve(m_ProxyAddress, std::to_string(m_ProxyPort), ec);
  if (!ec && results.empty()) ec = boost::asio::error::host_not_found;
  if (ec) {
    LogPrint(eLogCritical, "NTCP2: Failed to resolve proxy ", ec.message());
    return;
  }
  auto ep = std::make_shared<const boost::asio::ip::tcp::endpoint>(results.begin()->endpoint());
  std::atomic_store(&m_ProxyEndpoint, ep);
  LogPrint(eLogDebug, "NTCP2: m_ProxyEndpoint ", *ep);
}

// Tests the endpoint on the caller's thread, to drop the request early. ProxyConnectStep loads it
// again, because Stop may clear it before the posted step runs.
void NTCP2Server::OpenOutgoingThroughProxy(std::shared_ptr<NTCP2Session> session) {
  if (!GetProxyEndpoint()) return;
  if (!session || session->GetRemoteTCPEndpoint().address().is_unspecified()) {
    LogPrint(eLogError, "NTCP2: Can't connect to unspecified address");
    return;
  }
  boost::asio::post(GetService(), [this, session] { ProxyConnectStep(session); });
}

// Like ConnectStep, but the socket goes to the proxy's endpoint and is not bound to a local
// address. The peer's own endpoint is used later, in the request to the proxy.
void NTCP2Server::ProxyConnectStep(std::shared_ptr<NTCP2Session> session) {
  if (!AddSession(session, false)) return;
  session->SetTerminationTimeout(NTCP2_CONNECT_TERMINATION_TIMEOUT);
  auto timer = StartConnectTimer(session);
  auto proxy = GetProxyEndpoint();
  if (!proxy) {  // stopped meanwhile
    timer->cancel();
    session->Terminate();
    return;
  }
  boost::system::error_code ec;
  session->GetSocket().open(proxy->protocol(), ec);
  session->GetSocket().async_connect(*proxy, [this, session, timer](const boost::system::error_code& e) {
    HandleProxyConnect(e, session, timer);
  });
}

// Unlike a direct connect, success leaves the timer running: it also covers the proxy's answer and
// is cancelled once that has arrived or failed.
void NTCP2Server::HandleProxyConnect(const boost::system::error_code& ec, std::shared_ptr<NTCP2Session> session,
                                     std::shared_ptr<boost::asio::steady_timer> timer) {
  if (ec) {
    LogPrint(eLogWarning, "NTCP2: Failed to connect to proxy ", ec.message());
    timer->cancel();
    session->Terminate();
    return;
  }
  if (session->IsTerminated()) return;  // the time-out came first
  auto& socket = session->GetSocket();
  switch (m_ProxyType) {
    case eHTTPProxy: {
      // Asio does not copy the buffer, so the write handler captures the string to keep it alive
      // until the write has ended.
      auto request = std::make_shared<std::string>(
          MakeHTTPProxyConnectRequest(session->GetRemoteTCPEndpoint(), m_ProxyAuthorization));
      boost::asio::async_write(socket, boost::asio::buffer(*request),
                               [request](const boost::system::error_code& e, std::size_t) {
                                 // The session is not ended here. The read below or the timer does
                                 // that, so there is one place that deals with the outcome of the
                                 // exchange.
                                 if (e) LogPrint(eLogError, "NTCP2: HTTP proxy write error ", e.message());
                               });
      // The size limit bounds what a proxy can make us store; without it the read would go on for
      // as long as no empty line came.
      auto response = std::make_shared<boost::asio::streambuf>(NTCP2_MAX_PROXY_RESPONSE_SIZE);
      boost::asio::async_read_until(socket, *response, "\r\n\r\n",
                                    [this, session, timer, response](const boost::system::error_code& e, std::size_t) {
                                      HandleHTTPProxyResponse(e, session, timer, response);
                                    });
      break;
    }
    case eSocksProxy:
      Socks5Handshake(socket, session->GetRemoteTCPEndpoint(), m_ProxyCredentials,
                      [session, timer](const boost::system::error_code& e) {
                        timer->cancel();
                        if (e) {
                          LogPrint(eLogError, "NTCP2: SOCKS proxy handshake error ", e.message());
                          session->Terminate();
                        } else if (!session->IsTerminated())
                          session->StartInitiator();
                      });
      break;
    default:
      LogPrint(eLogError, "NTCP2: Unknown proxy type, invalid state");
  }
}

void NTCP2Server::HandleHTTPProxyResponse(const boost::system::error_code& ec, std::shared_ptr<NTCP2Session> session,
                                          std::shared_ptr<boost::asio::steady_timer> timer,
                                          std::shared_ptr<boost::asio::streambuf> response) {
  timer->cancel();
  // a full buffer without the empty line ends the read with "not found"
  if (ec && ec != boost::asio::error::not_found) {
    LogPrint(eLogError, "NTCP2: HTTP proxy read error ", ec.message());
    session->Terminate();
    return;
  }
  i2p::http::HTTPResponse res;
  const std::string text(boost::asio::buffers_begin(response->data()), boost::asio::buffers_end(response->data()));
  // An error still set here can only be the "not found" of a full buffer, which counts as
  // malformed like an answer that Parse does not accept.
  if (ec || res.Parse(text) < 1) {
    LogPrint(eLogError, "NTCP2: HTTP proxy gave malformed response");
    session->Terminate();
    return;
  }
  if (res.code != 200) {
    LogPrint(eLogError, "NTCP2: HTTP proxy rejected request ", res.code);
    session->Terminate();
    return;
  }
  // The time-out may have ended the session just before the answer was handled, in which case
  // cancelling the timer came too late.
  if (!session->IsTerminated()) session->StartInitiator();
}

// Makes the session the one for its router, and returns false if it was not added. When the router
// already has a session, an incoming one takes its place and an outgoing one is terminated.
// Callers must have the remote identity set, or the session is terminated too.
bool NTCP2Server::AddSession(std::shared_ptr<NTCP2Session> session, bool incoming) {
  if (!session || !m_IsStarted) return false;
  // Done before the checks that follow, so the address is free for another handshake even if this
  // session is then rejected.
  if (incoming) m_PendingIncomingSessions.erase(session->GetRemoteEndpoint());
  auto ident = session->GetRemoteIdentity();
  if (!ident) {
    LogPrint(eLogWarning, "NTCP2: Unknown identity for ", session->GetRemoteTCPEndpoint());
    session->Terminate();
    return false;
  }
  const auto& h = ident->GetIdentHash();
  auto it = m_Sessions.find(h);
  if (it != m_Sessions.end()) {
    LogPrint(eLogWarning, "NTCP2: Session with ", h.ToBase64(), " already exists. ", incoming ? "Replaced" : "Dropped");
    if (!incoming) {
      session->Terminate();
      return false;
    }
    auto old = it->second;
    // What the old session still had to send is handed over before it is terminated, or it would
    // end with it.
    old->MoveSendQueue(session);
    // Taken out first, since emplace does not overwrite and would leave the old session in the
    // table. The local pointer keeps the old session alive for the calls that follow.
    m_Sessions.erase(it);
    old->MarkReplaced();
    old->Terminate();
  }
  m_Sessions.emplace(h, session);
  return true;
}

void NTCP2Server::RemoveSession(std::shared_ptr<NTCP2Session> session) {
  if (!session) return;
  auto ident = session->GetRemoteIdentity();
  if (!ident) return;
  auto it = m_Sessions.find(ident->GetIdentHash());
  // The pointer is compared as well as the router: a replaced session that is removed late must
  // not take out its successor, which has the same key.
  if (it != m_Sessions.end() && it->second == session) m_Sessions.erase(it);
}

void NTCP2Server::RemovePendingIncomingSession(const std::shared_ptr<NTCP2Session>& session) {
  // The same care as in RemoveSession: the entry for this address may belong to another session,
  // as when this one was a duplicate that was refused.
  auto it = m_PendingIncomingSessions.find(session->GetRemoteEndpoint());
  if (it != m_PendingIncomingSessions.end() && it->second == session) m_PendingIncomingSessions.erase(it);
}

std::shared_ptr<NTCP2Session> NTCP2Server::FindSession(const i2p::data::IdentHash& ident) const {
  auto it = m_Sessions.find(ident);
  return it != m_Sessions.end() ? it->second : nullptr;
}

// Sets a single wait of 28 to 32 seconds, as the remainder adds 0 to 4; HandleTerminationCheck
// calls this again to keep the check going.
void NTCP2Server::ScheduleTerminationCheck() {
  m_TerminationTimer.expires_after(
      std::chrono::seconds(NTCP2_TERMINATION_CHECK_TIMEOUT + m_Rng() % NTCP2_TERMINATION_CHECK_TIMEOUT_VARIANCE));
  m_TerminationTimer.async_wait([this](const boost::system::error_code& ec) { HandleTerminationCheck(ec); });
}

// Runs the check without waiting for the timer. The pending wait is cancelled first because the
// check sets a new one at its end, and a server should have just one going.
void NTCP2Server::RunTerminationCheck() {
  boost::asio::post(GetService(), [this] {
    m_TerminationTimer.cancel();  // its handler sees the aborted wait and does nothing
    HandleTerminationCheck({});
  });
}

void NTCP2Server::HandleTerminationCheck(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted || !m_IsStarted) return;
  const uint64_t now = i2p::util::NowSeconds();
  for (const auto& [h, session] : m_Sessions) {
    if (!session->IsTerminationTimeoutExpired(now))
      session->ReleaseIdleReceiveBuffer(now);
    else {
      LogPrint(eLogDebug, "NTCP2: No activity for ", session->GetTerminationTimeout(), " seconds");
      session->SendTerminationAndTerminate(eNTCP2IdleTimeout);
    }
  }
  for (auto it = m_PendingIncomingSessions.begin(); it != m_PendingIncomingSessions.end();) {
    auto session = it->second;
    if (session->IsEstablished() || session->IsTerminationTimeoutExpired(now) || session->IsTerminated()) {
      // The iterator moves on before Terminate is called, which may come back to
      // RemovePendingIncomingSession and would then find the entry already gone. The copied
      // pointer keeps the session alive after the erase.
      it = m_PendingIncomingSessions.erase(it);
      session->Terminate();
    } else
      ++it;
  }
  ScheduleTerminationCheck();
  for (bool v6 : {false, true})
    if (m_Env.getError(v6) == eRouterErrorNoDescriptors) {
      // Cleared before accepting again, so that a new lack of descriptors sets it afresh and the
      // next check tries once more. The move empties the slot; if nothing was kept there, Accept
      // creates a session.
      m_Env.setError(v6, eRouterErrorNone);
      Accept(v6, std::move(m_WaitingAccept[v6 ? 1 : 0]));
    }
}

// The flag falls first, so steps still queued on the service thread, such as ConnectStep, find the
// server stopped and add nothing. The clean-up then runs on that thread while its loop still
// turns, and only afterwards is the thread stopped. With no thread running the clean-up is done by
// the caller.
void NTCP2Server::Stop() {
  m_IsStarted = false;
  m_EstablisherService.StopThread();
  auto end = [this] {
    // Both tables are copied before the loops, because terminating a session may call back to
    // remove it from the table, which would break an iteration over the table itself.
    auto sessions = m_Sessions;
    for (auto& [h, s] : sessions) s->Terminate();
    auto pending = m_PendingIncomingSessions;
    for (auto& [a, s] : pending) s->Terminate();
    m_Sessions.clear();
    m_PendingIncomingSessions.clear();
    for (auto& s : m_WaitingAccept) s.reset();
    boost::system::error_code ec;
    m_TerminationTimer.cancel();
    // Read by other threads through GetProxyEndpoint, hence the atomic store; a caller that
    // already loaded the old endpoint keeps its own reference.
    std::atomic_store(&m_ProxyEndpoint, std::shared_ptr<const boost::asio::ip::tcp::endpoint>());
    // Closed here, not at destruction: a server started again binds the same ports.
    if (m_AcceptorV4) m_AcceptorV4->close(ec);
    if (m_AcceptorV6) m_AcceptorV6->close(ec);
  };
  if (IsRunning()) {
    RunOnService(end);
    StopThread();
  } else
    end();
}

boost::asio::ip::tcp::endpoint NTCP2Server::GetListenEndpointV4() const { return m_ListenV4; }
boost::asio::ip::tcp::endpoint NTCP2Server::GetListenEndpointV6() const { return m_ListenV6; }

// Blocks the caller until the service thread has answered, so it should not be called while
// holding something that thread waits for.
size_t NTCP2Server::GetNumSessions() {
  return RunOnService([this] { return m_Sessions.size(); });
}

// Does not wait itself; the caller decides how long to wait on the future. Called on the service
// thread it fills the future at once, because waiting there for a posted task would never end. The
// copy shares ownership, so its sessions stay alive even if they leave the table meanwhile.
std::future<NTCP2Server::SessionTable> NTCP2Server::CopySessions() {
  auto done = std::make_shared<std::promise<SessionTable>>();
  auto result = done->get_future();
  if (!IsRunning() || GetService().get_executor().running_in_this_thread())
    done->set_value(m_Sessions);
  else
    boost::asio::post(GetService(), [this, done] { done->set_value(m_Sessions); });
  return result;
}

size_t NTCP2Server::GetNumPendingIncomingSessions() {
  return RunOnService([this] { return m_PendingIncomingSessions.size(); });
}

}  // namespace transport
}  // namespace i2p
