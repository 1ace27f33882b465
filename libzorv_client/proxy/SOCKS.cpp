/*
 * Serves SOCKS clients: each accepted connection gets a handler that negotiates, then connects the
 * client to an I2P stream, a UDP tunnel or an upstream SOCKS proxy. Client bytes go through
 * SOCKSRequest until the request is complete, and Dispatch picks the path by command and host
 * name. Once a stream or upstream is linked, its sockets pass to a tunnel connection or pipe and
 * the handler leaves the service; a UDP association keeps its handler. Pending operations hold a
 * shared pointer to the handler, and MarkTerminated lets just one path close or hand over its
 * sockets. SOCKSServer holds the settings and the UDP ports in use.
 */
#include "proxy/SOCKS.h"

#include <sys/un.h>

#include <utility>
#include <vector>

// the client services own the shared destination a proxy without its own one runs on
#include "ClientContext.h"
#include "streaming/Streaming.h"
#include "tunnels/I2PTunnelConnection.h"
#include "tunnels/SocketsPipe.h"
#include "tunnels/UDPTunnel.h"
#include "util/Log.h"
#include "util/Socks5.h"

namespace i2p {
namespace proxy {

using boost::asio::ip::tcp;
using UnixSocket = boost::asio::local::stream_protocol::socket;

namespace {

// Longest Unix-domain socket path the platform's socket address holds (with its final 0).
constexpr size_t kMaxUnixPath = sizeof(sockaddr_un::sun_path) - 1;

// Settings are copied from the server at construction, but the server itself is looked up again
// when needed and may be gone by then. Completions can arrive after the handler has ended, which
// is why so many of them test IsTerminated first.
class SOCKSHandler : public i2p::client::I2PServiceHandler, public std::enable_shared_from_this<SOCKSHandler> {
 public:
  SOCKSHandler(std::shared_ptr<SOCKSServer> parent, std::shared_ptr<tcp::socket> socket)
      : I2PServiceHandler(parent),
        m_Resolver(parent->GetService()),
        m_Timer(parent->GetService()),
        m_Timeout(parent->GetNegotiationTimeout()),
        m_Socket(std::move(socket)),
        m_Request(parent->GetCredentials()),
        m_Forwarding(parent->IsForwarding()),
        m_UpstreamAddress(parent->GetUpstreamAddress()),
        m_UpstreamPort(parent->GetUpstreamPort()) {}

  // Repeats the closing steps instead of calling CloseConnection, which uses shared_from_this;
  // that throws once the last shared pointer is gone. After a handover or an earlier close,
  // MarkTerminated returns false and nothing is closed here.
  ~SOCKSHandler() override {
    ReleaseUdp();
    if (!MarkTerminated()) return;
    boost::system::error_code ec;
    if (m_Socket) m_Socket->close(ec);
    if (m_Upstream) m_Upstream->close(ec);
    if (m_UpstreamLocal) m_UpstreamLocal->close(ec);
    if (m_Stream) m_Stream->AsyncClose();
  }

  void Handle() override {
    // One deadline covers the whole negotiation and is not renewed by reads, so a client sending
    // one byte at a time gains no extra time.
    m_Timer.expires_after(m_Timeout);
    m_Timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // Cancelling the timer also runs this callback, with an error; only a real expiry goes on.
      if (ec) return;
      LogPrint(eLogWarning, "SOCKS: Negotiation time-out, state ", int(self->m_Request.GetState()));
      self->CloseConnection();
      // also after the service let go of the handler: its sockets hold nobody's data
      boost::system::error_code ignored;
      if (self->m_Socket) self->m_Socket->close(ignored);
      if (self->m_Upstream) self->m_Upstream->close(ignored);
      if (self->m_UpstreamLocal) self->m_UpstreamLocal->close(ignored);
    });
    ReadClientData();
  }

 private:
  // Null once the server is gone, so each caller has to test the result.
  std::shared_ptr<SOCKSServer> Server() { return std::static_pointer_cast<SOCKSServer>(GetOwner()); }

  void ReadClientData() {
    LogPrint(eLogDebug, "SOCKS: Async sock read");
    if (!m_Socket) {
      LogPrint(eLogError, "SOCKS: No socket for read");
      return;
    }
    // Reads share m_Buffer, so a new one may start only after the bytes of the last have been
    // used.
    m_Socket->async_read_some(boost::asio::buffer(m_Buffer, sizeof(m_Buffer)),
                              [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                self->OnClientData(ec, n);
                              });
  }

  void OnClientData(const boost::system::error_code& ec, size_t n) {
    if (m_UdpTunnel) {
      // a UDP association ends with its TCP connection, and with any byte sent on it
      if (ec)
        LogPrint(eLogInfo, "SOCKS: UDP associate connection closed: ", ec.message());
      else
        LogPrint(eLogWarning, "SOCKS: Data on a UDP associate connection, closing it");
      ReleaseUdp();
      CloseConnection();
      return;
    }
    if (ec) {
      LogPrint(eLogWarning, "SOCKS: Recv got error: ", ec);
      CloseConnection();
      return;
    }
    // The read may have finished just before the handler was closed, leaving its completion in the
    // queue.
    if (IsTerminated()) return;
    LogPrint(eLogDebug, "SOCKS: Received ", n, " bytes");
    std::vector<uint8_t> replies;
    size_t consumed = 0;
    const auto result = m_Request.Feed(m_Buffer, n, replies, consumed);
    switch (result) {
      case SOCKSRequest::eClose: CloseConnection(); return;
      case SOCKSRequest::eFail: WriteThenClose(std::move(replies)); return;
      case SOCKSRequest::eNeedMore:
        // A reply goes out completely before the next read starts, which keeps to one write at a
        // time and to the step-by-step order of the SOCKS exchange.
        if (replies.empty())
          ReadClientData();
        else
          Write(std::move(replies), [](SOCKSHandler& h) { h.ReadClientData(); });
        return;
      case SOCKSRequest::eComplete:
        // A client may send data without waiting for the answer. If 30 bytes came and the request
        // took 22, the last 8 are kept and sent on once the link stands.
        m_EarlyData.assign(m_Buffer + consumed, m_Buffer + n);
        if (replies.empty())
          Dispatch();
        else
          Write(std::move(replies), [](SOCKSHandler& h) { h.Dispatch(); });
        return;
    }
  }

  // Writes the bytes and continues with next; a failed write closes.
  template <typename Next>
  void Write(std::vector<uint8_t> bytes, Next next) {
    // Asio does not copy the bytes, so they live in the member until the write completes. For that
    // reason a second write must not start before the first has ended.
    m_Reply = std::move(bytes);
    boost::asio::async_write(*m_Socket, boost::asio::buffer(m_Reply),
                             [self = shared_from_this(), next](const boost::system::error_code& ec, size_t) {
                               if (ec) {
                                 LogPrint(eLogError, "SOCKS: Closing socket after sending reply because: ", ec.message());
                                 self->CloseConnection();
                                 return;
                               }
                               // The continuation gets a plain reference, which is enough because
                               // self keeps the handler alive during the call.
                               if (!self->IsTerminated()) next(*self);
                             });
  }

  void WriteThenClose(std::vector<uint8_t> bytes) {
    if (!m_Socket) {
      CloseConnection();
      return;
    }
    m_Reply = std::move(bytes);
    boost::asio::async_write(*m_Socket, boost::asio::buffer(m_Reply),
                             [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                               if (ec)
                                 LogPrint(eLogError, "SOCKS: Closing socket after sending failure because: ",
                                          ec.message());
                               // Closes whether or not the write worked; the client learns the
                               // reason only if it did.
                               self->CloseConnection();
                             });
  }

  // Takes a SOCKS5 reply code whichever version the client speaks, and leaves the form of the
  // answer to FailureReply.
  void Fail(uint8_t code) {
    if (m_Request.GetVersion() == 5)
      LogPrint(eLogWarning, "SOCKS: v5 request failed: ", int(code));
    else
      LogPrint(eLogWarning, "SOCKS: v4 request failed: ", int(code));
    WriteThenClose(m_Request.FailureReply(code));
  }

  static bool EndsWithI2P(const std::string& name) {
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".i2p") == 0;
  }

  void Dispatch() {
    auto server = Server();
    if (server && !server->GetFakeAddresses().Empty()) {
      // Undoes an earlier RESOLVE: that command answered with an invented IPv4 address, and the
      // client now asks to connect to it. An address without a stored name stays as it is.
      if (auto fake = ParseFakeAddress(m_Request.GetHost())) {
        const std::string name = server->GetFakeAddresses().Find(*fake);
        if (!name.empty()) {
          LogPrint(eLogInfo, "SOCKS: Replaced ", m_Request.GetHost(), " to ", name);
          m_Request.SetHost(name);
        }
      }
    }
    // A reference into m_Request, taken after the replacement above so that the checks below see
    // the real name.
    const std::string& host = m_Request.GetHost();
    if (m_Request.GetCommand() == SOCKS_CMD_RESOLVE) {
      LogPrint(eLogInfo, "SOCKS: Resolve ", host);
      if (!server) {
        CloseConnection();
        return;
      }
      const uint32_t address = server->GetFakeAddresses().Allocate(host);
      const uint16_t port = m_Request.GetPort();
      // A SOCKS5 success reply written out by hand: version, status, reserved byte, address type 1
      // for IPv4, then address and port with the high byte first. 0x0A000001 with port 80 ends in
      // 10, 0, 0, 1, 0, 80.
      std::vector<uint8_t> reply{0x05, 0x00, 0x00, 0x01, uint8_t(address >> 24), uint8_t(address >> 16),
                                 uint8_t(address >> 8), uint8_t(address), uint8_t(port >> 8), uint8_t(port)};
      // the answer is all a resolving client waits for
      WriteThenClose(std::move(reply));
      return;
    }
    LogPrint(eLogInfo, "SOCKS: Requested ", host, ":", m_Request.GetPort());
    if (EndsWithI2P(host)) {
      if (m_Request.GetCommand() == SOCKS_CMD_UDP) {
        AssociateUDP();
        return;
      }
      if (!server) {
        CloseConnection();
        return;
      }
      // the stream request has a time limit of its own
      m_Timer.cancel();
      server->RecordActivity();
      server->CreateStream(
          [self = shared_from_this()](std::shared_ptr<i2p::stream::Stream> stream) { self->OnStreamCreated(stream); },
          host, m_Request.GetPort());
      return;
    }
    // Names outside I2P can be reached only through an upstream proxy; without one the client is
    // told that the address is not supported.
    if (m_Forwarding)
      ForwardSOCKS();
    else
      Fail(SOCKS5_ADDR_UNSUP);
  }

  void AssociateUDP() {
    LogPrint(eLogInfo, "SOCKS: New UDP associate connection");
    auto server = Server();
    if (!server) {
      CloseConnection();
      return;
    }
    boost::system::error_code ec;
    // The client's address is needed for the sender filter. Asking before a port is reserved means
    // that a failure here leaves nothing to give back.
    const auto client = m_Socket->remote_endpoint(ec);
    if (ec) {
      CloseConnection();
      return;
    }
    auto endpoint = server->AllocateUdpEndpoint();
    if (!endpoint) {
      LogPrint(eLogError, "SOCKS: No free UDP port for the association");
      Fail(SOCKS5_GEN_FAIL);
      return;
    }
    // Recorded at once, so that ReleaseUdp returns the port however the association ends.
    m_UdpPort = endpoint->port();
    // the association has no time limit: it lasts as long as the connection
    m_Timer.cancel();
    m_UdpTunnel = std::make_shared<i2p::client::I2PUDPClientTunnel>("", m_Request.GetHost(), *endpoint,
                                                                     server->GetLocalDestination(),
                                                                     m_Request.GetPort(), false, 3);
    m_UdpTunnel->SetResolver(&ResolveThroughAddressBook);
    // The request's port is the remote port in I2P, not the client's source port: any port
    // of the client's address may send.
    m_UdpTunnel->SetSenderFilter(client.address());
    // Sent from the service's queue rather than from inside this call. The handler may be closed
    // in between, which SendUdpReply checks.
    boost::asio::post(server->GetService(), [self = shared_from_this()] { self->SendUdpReply(); });
  }

  static bool ResolveThroughAddressBook(const std::string& name, i2p::data::IdentHash& out, bool& blinded) {
    auto address = i2p::client::context.GetAddressBook().GetAddress(name);
    // False means the name is unknown. An address without an identity hash is reported as blinded,
    // and then out is left untouched.
    if (!address) return false;
    blinded = !address->IsIdentHash();
    if (!blinded) out = address->identHash;
    return true;
  }

  void SendUdpReply() {
    if (IsTerminated() || !m_UdpTunnel) return;
    LogPrint(eLogInfo, "SOCKS: v5 connection success");
    // The reply tells the client where to send its datagrams: the tunnel's local address and port.
    // For an IPv4 endpoint the IPv6 bytes stay zero, and the other way round.
    const auto& local = m_UdpTunnel->GetLocalEndpoint();
    const auto address = local.address();
    std::array<uint8_t, 16> ipv6{};
    if (address.is_v6()) ipv6 = address.to_v6().to_bytes();
    auto reply = GenerateSOCKS5Response(SOCKS5_OK, address.is_v4() ? SOCKS_ADDR_IPV4 : SOCKS_ADDR_IPV6,
                                        address.is_v4() ? address.to_v4().to_uint() : 0, ipv6, "", local.port());
    Write(std::move(reply), [](SOCKSHandler& h) { h.StartUdpTunnel(); });
  }

  void StartUdpTunnel() {
    LogPrint(eLogInfo, "SOCKS: Start UDP tunnel");
    try {
      m_UdpTunnel->Start();
    } catch (const std::exception& e) {
      // The success reply has already been sent, so closing the connection is the only way left to
      // tell the client.
      LogPrint(eLogError, "SOCKS: UDP tunnel failed to start: ", e.what());
      ReleaseUdp();
      CloseConnection();
      return;
    }
    // This read only watches the connection: with m_UdpTunnel set, OnClientData ends the
    // association on any result, data or error.
    ReadClientData();
  }

  // Stops the association's tunnel and frees its port; also for a handler the service has
  // already let go of.
  void ReleaseUdp() {
    // The tunnel is stopped before its port is freed; otherwise a new association could be given a
    // port that is still bound. Both parts are cleared after use, so repeated calls do nothing.
    if (m_UdpTunnel) {
      m_UdpTunnel->Stop();
      m_UdpTunnel.reset();
    }
    if (m_UdpPort) {
      if (auto server = Server()) server->ReleaseUdpPort(*m_UdpPort);
      m_UdpPort.reset();
    }
  }

  void OnStreamCreated(std::shared_ptr<i2p::stream::Stream> stream) {
    // The client may have gone while the stream was being set up. Nothing else refers to the new
    // stream yet, so it has to be closed here.
    if (IsTerminated()) {
      if (stream) stream->AsyncClose();
      return;
    }
    if (!stream) {
      LogPrint(eLogError, "SOCKS: Error when creating the stream, check the previous warnings for more info");
      Fail(SOCKS5_HOST_UNREACH);
      return;
    }
    if (!m_Socket || !m_Socket->is_open()) {
      stream->AsyncClose();
      return;
    }
    m_Stream = stream;
    auto server = Server();
    if (!server) {
      CloseConnection();
      return;
    }
    LogPrint(eLogInfo, m_Request.GetVersion() == 5 ? "SOCKS: v5 connection success" : "SOCKS: v4 connection success");
    // The reply names this side's own I2P address as the bound address, not the destination.
    const std::string own = server->GetLocalDestination()->GetIdentHash().ToBase32() + ".b32.i2p";
    Write(m_Request.SuccessReply(own, m_Request.GetPort()), [](SOCKSHandler& h) { h.OnReplySent(); });
  }

  void OnReplySent() {
    // Claims the handler before the handover. From here on CloseConnection and the destructor
    // leave the socket and stream alone, as they now belong to the tunnel connection.
    if (!MarkTerminated()) return;
    m_Timer.cancel();
    LogPrint(eLogInfo, "SOCKS: New I2PTunnel connection");
    if (auto owner = GetOwner()) {
      auto connection = std::make_shared<i2p::client::I2PTunnelConnection>(owner, m_Socket, m_Stream);
      owner->AddHandler(connection);
      // Bytes the client sent behind its request travel first; with none, a null pointer and
      // length 0 are passed.
      connection->SendInitialData(m_EarlyData.empty() ? nullptr : m_EarlyData.data(), m_EarlyData.size());
    } else {
      boost::system::error_code ec;
      m_Socket->close(ec);
      m_Stream->AsyncClose();
    }
    // Dropping the pointers matters too: the time-out callback closes whatever sockets are still
    // here, even after termination, and may already be queued.
    m_Socket.reset();
    m_Stream.reset();
    DetachFromService(shared_from_this());
  }

  void ForwardSOCKS() {
    LogPrint(eLogInfo, "SOCKS: Forwarding to upstream");
    auto server = Server();
    if (!server) {
      CloseConnection();
      return;
    }
    // The port selects the kind of upstream: with a non-zero port the address is a host to
    // resolve, with port 0 it is the path of a Unix-domain socket.
    if (m_UpstreamPort) {
      m_Request.SetState(UPSTREAM_RESOLVING);
      m_Resolver.async_resolve(
          m_UpstreamAddress, std::to_string(m_UpstreamPort),
          [self = shared_from_this()](const boost::system::error_code& ec, tcp::resolver::results_type results) {
            self->OnUpstreamResolved(ec, results);
          });
      return;
    }
    if (m_UpstreamAddress.empty()) {
      LogPrint(eLogError, "SOCKS: Incorrect upstream proxy address");
      Fail(SOCKS5_ADDR_UNSUP);
      return;
    }
    // Checked beforehand because Asio's endpoint constructor throws on a path that is too long,
    // and nothing here would catch it.
    if (m_UpstreamAddress.size() > kMaxUnixPath) {
      LogPrint(eLogError, "SOCKS: Upstream socket path is longer than ", kMaxUnixPath, " bytes");
      Fail(SOCKS5_GEN_FAIL);
      return;
    }
    m_Request.SetState(UPSTREAM_CONNECTING);
    m_UpstreamLocal = std::make_shared<UnixSocket>(server->GetService());
    m_UpstreamLocal->async_connect(boost::asio::local::stream_protocol::endpoint(m_UpstreamAddress),
                                   [self = shared_from_this()](const boost::system::error_code& ec) {
                                     // Closing the handler also completes a pending connect, with
                                     // an error. This test keeps that from being answered as an
                                     // upstream failure.
                                     if (self->IsTerminated()) return;
                                     if (ec) {
                                       LogPrint(eLogWarning, "SOCKS: Could not connect to local upstream proxy: ",
                                                ec.message());
                                       self->Fail(SOCKS5_NET_UNREACH);
                                       return;
                                     }
                                     LogPrint(eLogInfo, "SOCKS: Connected to local upstream proxy");
                                     self->SendUpstreamRequest(self->m_UpstreamLocal);
                                   });
  }

  void OnUpstreamResolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
    if (IsTerminated()) return;
    if (ec) {
      LogPrint(eLogWarning, "SOCKS: Upstream proxy", m_UpstreamAddress, " not resolved: ", ec.message());
      Fail(SOCKS5_NET_UNREACH);
      return;
    }
    LogPrint(eLogInfo, "SOCKS: Upstream proxy resolved");
    m_Request.SetState(UPSTREAM_CONNECTING);
    auto server = Server();
    if (!server) {
      CloseConnection();
      return;
    }
    m_Upstream = std::make_shared<tcp::socket>(server->GetService());
    // Tries the resolved endpoints one after another and reports an error only when none accepts.
    boost::asio::async_connect(*m_Upstream, results,
                               [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
                                 if (self->IsTerminated()) return;
                                 if (ec) {
                                   LogPrint(eLogWarning, "SOCKS: Could not connect to upstream proxy: ", ec.message());
                                   self->Fail(SOCKS5_NET_UNREACH);
                                   return;
                                 }
                                 LogPrint(eLogInfo, "SOCKS: Connected to upstream proxy");
                                 self->SendUpstreamRequest(self->m_Upstream);
                               });
  }

  // A template because the upstream is either a TCP or a Unix-domain socket; the steps from here
  // on are the same for both.
  template <typename Socket>
  void SendUpstreamRequest(std::shared_ptr<Socket> upstream) {
    LogPrint(eLogInfo, "SOCKS: Negotiating with upstream proxy");
    m_Request.SetState(UPSTREAM_NEGOTIATING);
    if (!upstream) {
      LogPrint(eLogError, "SOCKS: No upstream socket to send handshake to");
      return;
    }
    // Asks the upstream for the same host and port the client requested. The callback holds the
    // socket as well, so it lives through the handshake.
    i2p::transport::Socks5Handshake(*upstream, std::make_pair(m_Request.GetHost(), m_Request.GetPort()),
                                    [self = shared_from_this(), upstream](const boost::system::error_code& ec) {
                                      if (self->IsTerminated()) return;
                                      if (ec) {
                                        self->Fail(SOCKS5_NET_UNREACH);
                                        LogPrint(eLogError, "SOCKS: Upstream proxy failure: ", ec.message());
                                        return;
                                      }
                                      self->LinkToUpstream(upstream);
                                    });
  }

  template <typename Socket>
  void LinkToUpstream(std::shared_ptr<Socket> upstream) {
    if (!m_Socket || !m_Socket->is_open()) {
      LogPrint(eLogWarning, "SOCKS: Can't link to upstream because socket is closed");
      CloseConnection();
      return;
    }
    LogPrint(eLogInfo, "SOCKS: Upstream success");
    LogPrint(eLogInfo, m_Request.GetVersion() == 5 ? "SOCKS: v5 connection success" : "SOCKS: v4 connection success");
    // The client hears of success only after the upstream has accepted the request. The early data
    // follows, then the pipe; starting the pipe sooner could let later client bytes overtake the
    // early ones.
    Write(m_Request.SuccessReply(m_Request.GetHost(), m_Request.GetPort()), [upstream](SOCKSHandler& h) {
      if (h.m_EarlyData.empty()) {
        h.StartPipe(upstream);
        return;
      }
      // what the client sent behind its request goes to the target first
      boost::asio::async_write(*upstream, boost::asio::buffer(h.m_EarlyData),
                               [self = h.shared_from_this(), upstream](const boost::system::error_code& ec, size_t) {
                                 if (ec) {
                                   self->CloseConnection();
                                   return;
                                 }
                                 if (!self->IsTerminated()) self->StartPipe(upstream);
                               });
    });
  }

  template <typename Socket>
  void StartPipe(std::shared_ptr<Socket> upstream) {
    // Negotiation is over; left running, the timer would end the handler's wait for nothing, as
    // the pipe has no such limit here.
    m_Timer.cancel();
    auto owner = GetOwner();
    if (!owner) {
      CloseConnection();
      return;
    }
    auto pipe = i2p::client::CreateSocketsPipe(owner, m_Socket, upstream);
    // The pipe was given both sockets. Letting go of them before CloseConnection means it finds
    // none to close and only detaches the handler; in the reverse order it would cut the new link.
    m_Socket.reset();
    m_Upstream.reset();
    m_UpstreamLocal.reset();
    pipe->Start();
    CloseConnection();
  }

  void CloseConnection() {
    // Runs before the termination test, so a tunnel or port is released even when the handler has
    // already been marked as ended.
    ReleaseUdp();
    // Only the first caller goes on, which makes repeated calls harmless, such as a failed read
    // following a time-out.
    if (!MarkTerminated()) return;
    m_Timer.cancel();
    boost::system::error_code ec;
    if (m_Socket) {
      LogPrint(eLogDebug, "SOCKS: Closing socket");
      m_Socket->close(ec);
      m_Socket.reset();
    }
    if (m_Upstream) {
      LogPrint(eLogDebug, "SOCKS: Closing upstream socket");
      m_Upstream->close(ec);
      m_Upstream.reset();
    }
    if (m_UpstreamLocal) {
      LogPrint(eLogDebug, "SOCKS: Closing upstream local socket");
      m_UpstreamLocal->close(ec);
      m_UpstreamLocal.reset();
    }
    if (m_Stream) {
      LogPrint(eLogDebug, "SOCKS: Closing stream");
      m_Stream->AsyncClose();
      m_Stream.reset();
    }
    m_Resolver.cancel();
    // Comes last, since the service may now drop its reference; the pointer passed in keeps the
    // handler alive during the call.
    DetachFromService(shared_from_this());
  }

  tcp::resolver m_Resolver;
  boost::asio::steady_timer m_Timer;
  std::chrono::milliseconds m_Timeout;
  uint8_t m_Buffer[SOCKS_RECV_BUFFER_SIZE];
  std::shared_ptr<tcp::socket> m_Socket, m_Upstream;
  std::shared_ptr<UnixSocket> m_UpstreamLocal;
  std::shared_ptr<i2p::stream::Stream> m_Stream;
  std::shared_ptr<i2p::client::I2PUDPClientTunnel> m_UdpTunnel;
  // Set exactly while a port is reserved at the server, and cleared when it is returned.
  std::optional<uint16_t> m_UdpPort;
  std::vector<uint8_t> m_EarlyData, m_Reply;
  SOCKSRequest m_Request;
  bool m_Forwarding;
  std::string m_UpstreamAddress;
  uint16_t m_UpstreamPort;
};

}  // namespace

SOCKSServer::SOCKSServer(const std::string& name, const std::string& address, uint16_t port, bool outEnable,
                         const std::string& outAddress, uint16_t outPort,
                         std::shared_ptr<i2p::client::ClientDestination> localDestination)
    : TCPIPAcceptor(address, port, localDestination ? localDestination : i2p::client::context.GetSharedLocalDestination()),
      m_Name(name) {
  // Without the flag or an address, forwarding stays off and Dispatch refuses hosts outside I2P. A
  // port of 0 is accepted, because it marks the address as a socket path.
  if (outEnable && !outAddress.empty()) {
    m_UpstreamAddress = outAddress;
    m_UpstreamPort = outPort;
    m_Forwarding = true;
  }
}

std::optional<boost::asio::ip::udp::endpoint> SOCKSServer::AllocateUdpEndpoint() {
  const auto& listen = GetLocalEndpoint();
  std::lock_guard<std::mutex> l(m_UdpPortsMutex);
  // The search starts at the listening port's own number, which is possible because TCP and UDP
  // ports are separate: with a listener on 4447 the first association gets 4447, the next 4448.
  // The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and never end the
  // loop.
  for (uint32_t port = listen.port(); port <= 0xFFFF; port++)
    if (m_UdpPortsInUse.insert(uint16_t(port)).second)
      return boost::asio::ip::udp::endpoint(listen.address(), uint16_t(port));
  return std::nullopt;
}

void SOCKSServer::ReleaseUdpPort(uint16_t port) {
  std::lock_guard<std::mutex> l(m_UdpPortsMutex);
  m_UdpPortsInUse.erase(port);
}

size_t SOCKSServer::GetNumUdpPortsInUse() const {
  std::lock_guard<std::mutex> l(m_UdpPortsMutex);
  return m_UdpPortsInUse.size();
}

std::shared_ptr<i2p::client::I2PServiceHandler> SOCKSServer::CreateHandler(std::shared_ptr<tcp::socket> socket) {
  // The cast restores the type that shared_from_this gives as a base class; it requires the server
  // itself to be held by a shared pointer.
  return std::make_shared<SOCKSHandler>(std::static_pointer_cast<SOCKSServer>(shared_from_this()), std::move(socket));
}

}  // namespace proxy
}  // namespace i2p
