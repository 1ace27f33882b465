/*
 * Serves browsers through a local HTTP proxy, with one handler per accepted connection. The
 * handler feeds received chunks to m_Head until the request head is complete, and the outcome then
 * selects a page of its own, a stream into I2P, a CONNECT tunnel or an outproxy. On success the
 * client socket is passed to a tunnel connection or a socket pipe, and the handler detaches from
 * the service without closing it. Callbacks hold shared pointers to the handler, and
 * MarkTerminated() settles which of several competing paths gets to end it.
 */
#include "proxy/HTTPProxy.h"

#include <utility>

// the client services own the address book the proxy resolves names in
#include "ClientContext.h"
#include "addressbook/AddressBook.h"
#include "streaming/Streaming.h"
#include "tunnels/I2PTunnelConnection.h"
#include "tunnels/SocketsPipe.h"
#include "util/Log.h"
#include "util/Socks5.h"

namespace i2p {
namespace proxy {

using boost::asio::ip::tcp;

namespace {

// Lets the proxy code query the client's address book through the ProxyAddressBook interface. It
// keeps only a reference, so the book must outlive the adapter.
class BookAdapter : public ProxyAddressBook {
 public:
  explicit BookAdapter(i2p::client::AddressBook& book) : m_Book(book) {}
  bool IsEnabled() override { return m_Book.IsEnabled(); }
  bool RecordMatches(const std::string& host, const std::string& address) override {
    return m_Book.RecordMatches(host, address);
  }
  bool HasAddress(const std::string& host) override { return m_Book.FindAddress(host) != nullptr; }
  void InsertAddress(const std::string& host, const std::string& address) override {
    m_Book.InsertAddress(host, address);
  }
  // Null means the name is unknown; otherwise the caller owns the returned text.
  std::unique_ptr<std::string> ResolveBase32(const std::string& host) override {
    auto address = m_Book.GetAddress(host);
    if (!address) return nullptr;
    return std::make_unique<std::string>(address->ToBase32());
  }

 private:
  i2p::client::AddressBook& m_Book;
};

// Owns both sockets until they are handed over or closed. Handing over means resetting the pointer
// without closing, so that neither Terminate() nor a late timer can close a socket that now
// belongs to someone else.
class HTTPReqHandler : public i2p::client::I2PServiceHandler, public std::enable_shared_from_this<HTTPReqHandler> {
 public:
  // Settings are copied per connection, so later changes on the proxy affect new connections only.
  // NextOutproxy() is called for each connection, which advances the rotation even if the request
  // turns out not to need an outproxy.
  HTTPReqHandler(std::shared_ptr<HTTPProxy> parent, std::shared_ptr<tcp::socket> socket)
      : I2PServiceHandler(parent),
        m_Book(parent->GetAddressBook()),
        m_ClientSocket(std::move(socket)),
        m_UpstreamSocket(std::make_shared<tcp::socket>(parent->GetService())),
        m_Resolver(parent->GetService()),
        m_Timer(parent->GetService()),
        m_Timeout(parent->GetHeadTimeout()),
        m_OutproxyText(parent->NextOutproxy()),
        m_SendUserAgent(parent->GetSendUserAgent()),
        m_Head(MakeOptions(*parent), *m_Book) {}
  // Closes the sockets directly instead of calling Terminate(), because shared_from_this() throws
  // once the last owner is gone.
  ~HTTPReqHandler() override {
    if (!MarkTerminated()) return;
    boost::system::error_code ec;
    if (m_ClientSocket) m_ClientSocket->close(ec);
    if (m_UpstreamSocket) m_UpstreamSocket->close(ec);
  }

  // The timer is armed once for the whole head and not per read, so a client sending a byte at a
  // time can't extend its limit.
  void Handle() override {
    ArmTimer();
    ReadFromClient();
  }

 private:
  static HeadOptions MakeOptions(HTTPProxy& parent) {
    HeadOptions o;
    o.addressHelper = parent.GetHelperSupport();
    o.sendUserAgent = parent.GetSendUserAgent();
    return o;
  }

  // Arming again cancels the earlier wait, whose callback then gets an error and returns. The wait
  // holds a reference to the handler until it fires or is cancelled.
  void ArmTimer() {
    m_Timer.expires_after(m_Timeout);
    m_Timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      LogPrint(eLogWarning, "HTTPProxy: Client time-out, closing");
      self->Terminate();
      // also after the service let go of the handler: its sockets hold nobody's data
      boost::system::error_code ignored;
      if (self->m_ClientSocket) self->m_ClientSocket->close(ignored);
      if (self->m_UpstreamSocket) self->m_UpstreamSocket->close(ignored);
    });
  }

  void ReadFromClient() {
    LogPrint(eLogDebug, "HTTPProxy: Async sock read");
    if (!m_ClientSocket) {
      LogPrint(eLogError, "HTTPProxy: No socket for read");
      return;
    }
    m_ClientSocket->async_read_some(boost::asio::buffer(m_RecvChunk, sizeof(m_RecvChunk)),
                                    [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                      self->HandleClientReceive(ec, n);
                                    });
  }

  void HandleClientReceive(const boost::system::error_code& ec, size_t n) {
    LogPrint(eLogDebug, "HTTPProxy: Sock recv: ", n, " bytes, recv buf: ", m_Head.GetReceived().size(),
             ", send buf: ", m_SendBuffer.size());
    if (ec) {
      LogPrint(eLogWarning, "HTTPProxy: Sock recv got error: ", ec);
      Terminate();
      return;
    }
    // A read that completed before the socket was closed can still be delivered after Terminate().
    if (IsTerminated()) return;
    // The head may arrive in several chunks; m_Head keeps what came before, so each call passes
    // only the new bytes.
    auto outcome = m_Head.Feed(std::string_view(reinterpret_cast<const char*>(m_RecvChunk), n));
    if (outcome.kind == HeadOutcome::eNeedMore) {
      ReadFromClient();
      return;
    }
    // Has to come before the switch: ForwardToUpstreamProxy() arms the timer again for its own
    // exchange, and cancelling afterwards would remove that limit.
    m_Timer.cancel();
    switch (outcome.kind) {
      case HeadOutcome::ePage: SendPage(std::move(outcome.response)); break;
      case HeadOutcome::eStream:
        // Kept in the handler until the stream is ready, when HandleStreamReady() sends it as the
        // first data.
        m_SendBuffer = std::move(outcome.sendBuffer);
        OpenStream(outcome.host, outcome.port, false);
        break;
      case HeadOutcome::eConnect:
        LogPrint(eLogDebug, "HTTPProxy: CONNECT ", outcome.host, ":", outcome.port);
        OpenStream(outcome.host, outcome.port, true);
        break;
      case HeadOutcome::eOutproxy: ForwardToUpstreamProxy(); break;
      case HeadOutcome::eNeedMore: break;
    }
  }

  // Asks the service for a stream and continues in one of two callbacks: a plain request is
  // forwarded over the stream, while CONNECT first needs a reply to the client. Failure arrives as
  // a null stream.
  void OpenStream(const std::string& host, uint16_t port, bool connect) {
    LogPrint(eLogDebug, "HTTPProxy: Connecting to host ", host, ":", port);
    auto owner = GetOwner();
    if (!owner) return;
    owner->RecordActivity();
    auto self = shared_from_this();
    owner->CreateStream(
        [self, connect](std::shared_ptr<i2p::stream::Stream> stream) {
          if (connect)
            self->HandleConnectStreamReady(stream);
          else
            self->HandleStreamReady(stream);
        },
        host, port);
  }

  void HandleStreamReady(std::shared_ptr<i2p::stream::Stream> stream) {
    if (!stream) {
      LogPrint(eLogError, "HTTPProxy: Error when creating the stream, check the previous warnings for more info");
      SendPage(m_Head.ErrorPage("Host is down",
                                "Can't create connection to requested host, it may be down. Please try again later."));
      return;
    }
    // The handler may have ended while the stream was being created, in which case the stream has
    // no user and is closed. Otherwise this claims the end, and a later Terminate() can't touch
    // the socket being handed over.
    if (!MarkTerminated()) {
      stream->AsyncClose();
      return;
    }
    LogPrint(eLogDebug, "HTTPProxy: Created new I2PTunnel stream, sSID=", stream->GetSendStreamID(),
             ", rSID=", stream->GetRecvStreamID());
    if (auto owner = GetOwner()) {
      auto connection = std::make_shared<i2p::client::I2PClientTunnelConnectionHTTP>(owner, m_ClientSocket, stream);
      owner->AddHandler(connection);
      connection->SendInitialData(reinterpret_cast<const uint8_t*>(m_SendBuffer.data()), m_SendBuffer.size());
    } else
      stream->AsyncClose();
    // Drops this handler's reference without closing, as the tunnel connection now uses the
    // socket.
    m_ClientSocket.reset();
    CloseUpstream();
    DetachFromService(shared_from_this());
  }

  // The client must receive the success reply before any tunnelled byte, so the tunnel connection
  // is created only in the write's completion handler.
  void HandleConnectStreamReady(std::shared_ptr<i2p::stream::Stream> stream) {
    if (!stream) {
      SendPage(m_Head.ErrorPage("CONNECT error", "Failed to connect"));
      return;
    }
    if (!m_ClientSocket || !m_ClientSocket->is_open() || IsTerminated()) {
      stream->AsyncClose();
      Terminate();
      return;
    }
    m_SendBuffer = ConnectReply();
    auto self = shared_from_this();
    boost::asio::async_write(*m_ClientSocket, boost::asio::buffer(m_SendBuffer),
                             [self, stream](const boost::system::error_code& ec, size_t) {
                               // On a write error the short circuit leaves MarkTerminated()
                               // uncalled, so Terminate() below still does its full cleanup. If
                               // the handler had already ended, Terminate() does nothing and only
                               // the stream needs closing.
                               if (ec || !self->MarkTerminated()) {
                                 // the reply did not reach the client: nobody uses the stream
                                 stream->AsyncClose();
                                 self->Terminate();
                                 return;
                               }
                               if (auto owner = self->GetOwner()) {
                                 auto connection =
                                     std::make_shared<i2p::client::I2PTunnelConnection>(owner, self->m_ClientSocket, stream);
                                 owner->AddHandler(connection);
                                 // There is no request to forward for CONNECT, so the connection
                                 // starts with no initial data.
                                 connection->SendInitialData(nullptr, 0);
                               } else {
                                 stream->AsyncClose();
                                 boost::system::error_code ignored;
                                 // Closed by hand because the handler is already marked terminated
                                 // and Terminate() would return at once.
                                 self->m_ClientSocket->close(ignored);
                               }
                               self->m_ClientSocket.reset();
                               self->CloseUpstream();
                               self->DetachFromService(self);
                             });
  }

  // Decides how to reach the outproxy. One inside I2P is opened like any site; the TCP kinds leave
  // the switch and go on through resolving, connecting and, for SOCKS, the handshake.
  void ForwardToUpstreamProxy() {
    m_Plan = PlanOutproxy(m_Head, m_OutproxyText, m_SendUserAgent);
    switch (m_Plan.kind) {
      case OutproxyPlan::ePage: SendPage(std::move(m_Plan.response)); return;
      case OutproxyPlan::eI2PStream:
        m_SendBuffer = std::move(m_Plan.sendBuffer);
        // Passing false means no CONNECT reply is written here; the client sees what the outproxy
        // itself answers.
        OpenStream(m_Plan.host, m_Plan.port, false);
        return;
      case OutproxyPlan::eHttpTCP:
      case OutproxyPlan::eSocks: break;
    }
    // One limit covers everything from name resolution to HandOverToUpstream(), which cancels it.
    ArmTimer();
    auto self = shared_from_this();
    m_Resolver.async_resolve(m_Plan.host, std::to_string(m_Plan.port),
                             [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                               self->HandleUpstreamResolved(ec, results);
                             });
  }

  void HandleUpstreamResolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
    // Terminate() resets m_UpstreamSocket, so going on after it would dereference a null pointer.
    if (IsTerminated()) return;
    if (ec || results.empty()) {
      SendPage(m_Head.OutsideErrorPage("Cannot resolve upstream proxy",
                                       ec ? ec.message() : std::string("no address")));
      return;
    }
    auto self = shared_from_this();
    // Connects to the first resolved address only; if that fails, the client gets an error page.
    m_UpstreamSocket->async_connect(*results.begin(), [self](const boost::system::error_code& ec) {
      if (self->m_Plan.kind == OutproxyPlan::eSocks)
        self->HandleSocksUpstreamConnected(ec);
      else
        self->HandleHttpUpstreamConnected(ec);
    });
  }

  void HandleHttpUpstreamConnected(const boost::system::error_code& ec) {
    if (IsTerminated()) return;
    if (ec) {
      SendPage(m_Head.OutsideErrorPage("Cannot connect to upstream HTTP proxy", ec.message()));
      return;
    }
    LogPrint(eLogDebug, "HTTPProxy: Connected to http upstream");
    SendPage(m_Head.ErrorPage("Cannot connect", "HTTP out proxy not implemented"));
  }

  void HandleSocksUpstreamConnected(const boost::system::error_code& ec) {
    if (IsTerminated()) return;
    if (ec) {
      SendPage(m_Head.OutsideErrorPage("Cannot connect to upstream SOCKS proxy", ec.message()));
      return;
    }
    // SOCKS5 sends a host name behind a one-byte length, so an overlong name can't be expressed
    // and is refused before the handshake.
    if (m_Plan.targetHost.size() > HTTP_PROXY_MAX_SOCKS_HOST) {
      SendPage(m_Head.OutsideErrorPage("Hostname is too long", m_Plan.targetHost));
      return;
    }
    LogPrint(eLogDebug, "HTTPProxy: Connected to SOCKS upstream");
    auto self = shared_from_this();
    // Takes the target, not the proxy's own address in m_Plan.host. The name is passed on without
    // being resolved locally.
    i2p::transport::Socks5Handshake(*m_UpstreamSocket, std::make_pair(m_Plan.targetHost, m_Plan.targetPort),
                                    [self](const boost::system::error_code& ec) {
                                      if (self->IsTerminated()) return;
                                      if (ec)
                                        self->SendPage(self->m_Head.OutsideErrorPage("SOCKS proxy error", ec.message()));
                                      else
                                        self->SendToSocksUpstream();
                                    });
  }

  // After the handshake the upstream socket leads to the target. A plain request is written to it,
  // whereas for CONNECT nothing goes upstream and the client is told that the tunnel is open. Both
  // ways meet in HandOverToUpstream().
  void SendToSocksUpstream() {
    auto self = shared_from_this();
    if (!m_Plan.connect) {
      m_SendBuffer = m_Plan.upstreamRequest;
      LogPrint(eLogDebug, "HTTPProxy: Send ", m_SendBuffer.size(), " bytes");
      boost::asio::async_write(*m_UpstreamSocket, boost::asio::buffer(m_SendBuffer),
                               [self](const boost::system::error_code& ec, size_t) {
                                 if (ec)
                                   self->SendPage(
                                       self->m_Head.OutsideErrorPage("Failed to send request to upstream", ec.message()));
                                 else
                                   self->HandOverToUpstream();
                               });
    } else {
      m_SendBuffer = ConnectReply();
      boost::asio::async_write(*m_ClientSocket, boost::asio::buffer(m_SendBuffer),
                               [self](const boost::system::error_code& ec, size_t) {
                                 if (ec)
                                   self->SendPage(self->m_Head.OutsideErrorPage("SOCKS proxy error", ec.message()));
                                 else
                                   self->HandOverToUpstream();
                               });
    }
  }

  void HandOverToUpstream() {
    LogPrint(eLogDebug, "HTTPProxy: Handover to SOCKS proxy");
    m_Timer.cancel();
    if (IsTerminated()) return;
    if (auto owner = GetOwner()) {
      auto pipe = i2p::client::CreateSocketsPipe(owner, m_UpstreamSocket, m_ClientSocket);
      // Both pointers are reset before Terminate() runs below, so it ends the handler without
      // closing sockets the pipe now uses. If the owner is gone they are still set, and
      // Terminate() closes them.
      m_UpstreamSocket.reset();
      m_ClientSocket.reset();
      pipe->Start();
    }
    Terminate();
  }

  // Writes one response and then ends the connection, whether or not the write succeeded.
  void SendPage(std::string response) {
    // Write callbacks may get here after Terminate() has reset the socket, so they can report an
    // error without checking for that themselves.
    if (!m_ClientSocket) {
      Terminate();
      return;
    }
    // The write does not copy its data, so the text has to live in a member until the callback
    // runs.
    m_PageText = std::move(response);
    boost::asio::async_write(*m_ClientSocket, boost::asio::buffer(m_PageText),
                             [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                               if (ec)
                                 LogPrint(eLogError, "HTTPProxy: Closing socket after sending failure because: ",
                                          ec.message());
                               self->Terminate();
                             });
  }

  // Does nothing on a second call, as the pointer is reset after closing.
  void CloseUpstream() {
    if (m_UpstreamSocket) {
      LogPrint(eLogDebug, "HTTPProxy: Close proxysock");
      boost::system::error_code ec;
      if (m_UpstreamSocket->is_open()) m_UpstreamSocket->close(ec);
      m_UpstreamSocket.reset();
    }
  }

  // Only the first caller gets past the check. Closing the sockets and cancelling the timer and
  // resolver makes pending callbacks complete, which releases the references they hold to the
  // handler.
  void Terminate() {
    if (!MarkTerminated()) return;
    m_Timer.cancel();
    if (m_ClientSocket) {
      LogPrint(eLogDebug, "HTTPProxy: Close sock");
      boost::system::error_code ec;
      m_ClientSocket->close(ec);
      m_ClientSocket.reset();
    }
    CloseUpstream();
    m_Resolver.cancel();
    DetachFromService(shared_from_this());
  }

  uint8_t m_RecvChunk[HTTP_PROXY_RECV_CHUNK_SIZE];
  // Must be declared before m_Head, which is constructed from *m_Book; members are initialised in
  // declaration order. Sharing ownership keeps this book alive if SetAddressBook() installs
  // another one.
  std::shared_ptr<ProxyAddressBook> m_Book;
  std::shared_ptr<tcp::socket> m_ClientSocket, m_UpstreamSocket;
  tcp::resolver m_Resolver;
  boost::asio::steady_timer m_Timer;
  std::chrono::milliseconds m_Timeout;
  std::string m_OutproxyText;
  bool m_SendUserAgent;
  HTTPProxyHead m_Head;
  // Data of asynchronous writes, which must not change while a write is pending.
  std::string m_SendBuffer, m_PageText;
  // Filled by ForwardToUpstreamProxy() and read by later callbacks, so it has to last for the
  // whole outproxy exchange.
  OutproxyPlan m_Plan;
};

}  // namespace

std::shared_ptr<ProxyAddressBook> MakeProxyAddressBook(i2p::client::AddressBook& book) {
  return std::make_shared<BookAdapter>(book);
}

// Without a destination of its own the proxy uses the client's shared one. An address book set
// later replaces the default for new connections.
HTTPProxy::HTTPProxy(const std::string& name, const std::string& address, uint16_t port, const std::string& outproxy,
                     bool addressHelper, bool sendUserAgent,
                     std::shared_ptr<i2p::client::ClientDestination> localDestination)
    : TCPIPAcceptor(address, port, localDestination ? localDestination : i2p::client::context.GetSharedLocalDestination()),
      m_Name(name),
      m_Outproxies(SplitOutproxyList(outproxy)),
      m_AddressHelper(addressHelper),
      m_SendUserAgent(sendUserAgent),
      m_Book(MakeProxyAddressBook(i2p::client::context.GetAddressBook())) {}

// Hands out the outproxies in turn: with three entries the index runs 0, 1, 2, 0. The check for an
// empty list also prevents a modulo by zero.
std::string HTTPProxy::NextOutproxy() {
  if (m_Outproxies.empty()) return {};
  const std::string out = m_Outproxies[m_OutproxyIndex];
  m_OutproxyIndex = (m_OutproxyIndex + 1) % m_Outproxies.size();
  return out;
}

// The cast relies on the proxy being owned by a shared_ptr. The handler is only created here and
// does nothing until Handle() is called.
std::shared_ptr<i2p::client::I2PServiceHandler> HTTPProxy::CreateHandler(std::shared_ptr<tcp::socket> socket) {
  return std::make_shared<HTTPReqHandler>(std::static_pointer_cast<HTTPProxy>(shared_from_this()), std::move(socket));
}

}  // namespace proxy
}  // namespace i2p
