/*
 * Carries TCP connections over I2P in both directions for a BOB destination. An inbound tunnel
 * accepts a local client, reads one address line, resolves it to a lease set and hands the socket,
 * with any bytes after the line, to an I2PTunnelConnection. An outbound tunnel connects streams
 * arriving at the destination to one fixed TCP endpoint. BOBDestination holds up to one tunnel of
 * each kind over a shared local destination: the Make methods build them, StartTunnels sets them
 * going, and HaltTunnels stops and drops them, so they must be made again before another start.
 */
#include <cstring>

#include "ClientContext.h"
#include "bob/BOB.h"
#include "streaming/Streaming.h"
#include "util/Log.h"

namespace i2p {
namespace client {

// ---------------------------------------------------------------------------------------
// Inbound tunnel: local TCP to I2P

BOBI2PInboundTunnel::BOBI2PInboundTunnel(const boost::asio::ip::tcp::endpoint& ep,
                                         std::shared_ptr<ClientDestination> localDestination)
    : BOBI2PTunnel(std::move(localDestination)), m_Acceptor(GetService()), m_RetryTimer(GetService()) {
  // These overloads throw, so a port already in use surfaces from the constructor and
  // MakeInboundTunnel stores no tunnel.
  m_Acceptor.open(ep.protocol());
  m_Acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  m_Acceptor.bind(ep);
  m_Acceptor.listen(BOB_ACCEPT_BACKLOG);
}

// If the tunnel was made with port 0, the system chose the port and it can be read here. A closed
// acceptor gives a default endpoint instead of an exception.
boost::asio::ip::tcp::endpoint BOBI2PInboundTunnel::GetLocalEndpoint() const {
  boost::system::error_code ec;
  return m_Acceptor.local_endpoint(ec);
}

void BOBI2PInboundTunnel::Start() {
  boost::system::error_code ec;
  m_Acceptor.listen(BOB_ACCEPT_BACKLOG, ec);
  Accept();
}

void BOBI2PInboundTunnel::Stop() {
  // The flag goes up before the acceptor closes: an accept that had already succeeded is not
  // cancelled by the close, and its handler must find the flag set.
  m_IsStopped = true;
  boost::system::error_code ec;
  m_Acceptor.close(ec);
  m_RetryTimer.cancel();
  ClearHandlers();
}

void BOBI2PInboundTunnel::Accept() {
  if (m_IsStopped || !m_Acceptor.is_open()) return;
  auto receiver = std::make_shared<AddressReceiver>();
  receiver->socket = std::make_shared<boost::asio::ip::tcp::socket>(GetService());
  // The pending accept holds only a weak pointer, so it does not keep the tunnel alive; the
  // receiver is held by the handler itself.
  std::weak_ptr<I2PService> weak = weak_from_this();
  m_Acceptor.async_accept(*receiver->socket, [weak, receiver](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (auto self = weak.lock()) static_cast<BOBI2PInboundTunnel*>(self.get())->HandleAccept(ec, receiver);
  });
}

void BOBI2PInboundTunnel::HandleAccept(const boost::system::error_code& ec, std::shared_ptr<AddressReceiver> receiver) {
  if (ec) {
    // out of descriptors, or a peer that gave up: the listener stays and accepts again shortly
    LogPrint(eLogError, "BOB: Inbound tunnel accept error: ", ec.message());
    RetryAccept();
    return;
  }
  // The next accept is armed before this client's address is read, so a slow client does not hold
  // up the others.
  Accept();
  ReceiveAddress(receiver);
}

void BOBI2PInboundTunnel::RetryAccept() {
  if (m_IsStopped || !m_Acceptor.is_open()) return;
  // The pause keeps a lasting error, such as a lack of descriptors, from turning into a busy loop
  // of failing accepts.
  m_RetryTimer.expires_after(std::chrono::milliseconds(BOB_ACCEPT_RETRY_DELAY));
  std::weak_ptr<I2PService> weak = weak_from_this();
  m_RetryTimer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) static_cast<BOBI2PInboundTunnel*>(self.get())->Accept();
  });
}

void BOBI2PInboundTunnel::ReceiveAddress(std::shared_ptr<AddressReceiver> receiver) {
  auto self = std::static_pointer_cast<BOBI2PInboundTunnel>(shared_from_this());
  receiver->socket->async_read_some(
      boost::asio::buffer(receiver->buffer + receiver->filled, BOB_INBOUND_ADDRESS_BUFFER_SIZE - receiver->filled),
      [self, receiver](const boost::system::error_code& ec, size_t n) {
        self->HandleReceivedAddress(ec, n, receiver);
      });
}

void BOBI2PInboundTunnel::HandleReceivedAddress(const boost::system::error_code& ec, size_t bytes,
                                                std::shared_ptr<AddressReceiver> receiver) {
  if (ec) {
    LogPrint(eLogError, "BOB: Inbound tunnel read error: ", ec.message());
    return;
  }
  if (m_IsStopped) return;
  receiver->filled += bytes;
  // The terminator lands at index filled, which is 1024 when the buffer is full, so the array
  // needs one byte beyond BOB_INBOUND_ADDRESS_BUFFER_SIZE.
  receiver->buffer[receiver->filled] = 0;
  char* eol = std::strchr(receiver->buffer, '\n');
  if (!eol) {
    // The line may arrive in pieces, so reading goes on while there is room. Returning without a
    // new read releases the receiver, and its socket closes with it.
    if (receiver->filled < BOB_INBOUND_ADDRESS_BUFFER_SIZE)
      ReceiveAddress(receiver);
    else
      LogPrint(eLogError, "BOB: Missing inbound address");
    return;
  }
  *eol = 0;
  if (eol != receiver->buffer && eol[-1] == '\r') eol[-1] = 0;
  // The length still counts a stripped '\r'. For "abc.i2p\r\nGET", filled is 12 and the newline is
  // at 8, so restLength is 12 - 8 - 1 = 3 and rest points at "GET" inside the receiver's own
  // buffer.
  const size_t lineLength = size_t(eol - receiver->buffer);
  receiver->rest = reinterpret_cast<const uint8_t*>(eol + 1);
  receiver->restLength = receiver->filled - lineLength - 1;
  const std::string line(receiver->buffer);
  auto addr = context.GetAddress(line);
  if (!addr) {
    LogPrint(eLogError, "BOB: Address ", line, " not found");
    return;
  }
  auto local = GetLocalDestination();
  auto self = std::static_pointer_cast<BOBI2PInboundTunnel>(shared_from_this());
  auto done = [self, receiver](std::shared_ptr<i2p::data::LeaseSet> ls) {
    self->HandleDestinationRequestComplete(std::move(ls), receiver);
  };
  // Such an address carries a blinded public key instead of a hash, so the local lookup by hash
  // below cannot serve it.
  if (!addr->IsIdentHash()) {
    local->RequestDestinationWithEncryptedLeaseSet(addr->blindedPublicKey, done);
    return;
  }
  if (auto ls = local->FindLeaseSet(addr->identHash)) {
    CreateConnection(receiver, ls);
    return;
  }
  local->RequestDestination(addr->identHash, done);
}

void BOBI2PInboundTunnel::HandleDestinationRequestComplete(std::shared_ptr<i2p::data::LeaseSet> leaseSet,
                                                           std::shared_ptr<AddressReceiver> receiver) {
  if (!leaseSet) {
    LogPrint(eLogError, "BOB: LeaseSet for inbound destination not found");
    return;
  }
  CreateConnection(receiver, leaseSet);
}

void BOBI2PInboundTunnel::CreateConnection(std::shared_ptr<AddressReceiver> receiver,
                                           std::shared_ptr<const i2p::data::LeaseSet> ls) {
  // The lease set may arrive after Stop; a handler added then would have missed ClearHandlers.
  if (m_IsStopped) return;
  LogPrint(eLogDebug, "BOB: New inbound connection");
  auto conn = std::make_shared<I2PTunnelConnection>(shared_from_this(), receiver->socket, ls);
  AddHandler(conn);
  conn->SendInitialData(receiver->rest, receiver->restLength);
}

// ---------------------------------------------------------------------------------------
// Outbound tunnel: I2P to local TCP

BOBI2POutboundTunnel::BOBI2POutboundTunnel(const std::string& outhost, uint16_t port,
                                           std::shared_ptr<ClientDestination> localDestination, bool quiet)
    : BOBI2PTunnel(std::move(localDestination)),
      m_Endpoint(boost::asio::ip::make_address(outhost), port),
      m_IsQuiet(quiet) {}

void BOBI2POutboundTunnel::Start() {
  auto local = GetLocalDestination();
  if (!local) {
    LogPrint(eLogError, "BOB: Local destination not set for server tunnel");
    return;
  }
  // The local destination keeps this callback while the tunnel keeps the destination; a strong
  // pointer here would close a reference cycle.
  std::weak_ptr<I2PService> weak = weak_from_this();
  local->AcceptStreams([weak](std::shared_ptr<i2p::stream::Stream> stream) {
    if (auto self = weak.lock()) static_cast<BOBI2POutboundTunnel*>(self.get())->Accept(std::move(stream));
  });
}

void BOBI2POutboundTunnel::Stop() {
  // New streams are refused before the handlers are cleared, so that none is added behind the
  // clearing.
  if (auto local = GetLocalDestination()) local->StopAcceptingStreams();
  ClearHandlers();
}

void BOBI2POutboundTunnel::Accept(std::shared_ptr<i2p::stream::Stream> stream) {
  if (!stream) return;
  auto conn = std::make_shared<BOBI2PTunnelIncomingConnection>(shared_from_this(), stream, m_Endpoint, m_IsQuiet);
  AddHandler(conn);
  conn->Connect();
}

void BOBI2PTunnelIncomingConnection::Established() {
  if (m_IsQuiet || !m_Stream || !m_Stream->GetRemoteIdentity()) {
    I2PTunnelConnection::Established();
    return;
  }
  // the caller's destination goes first, as if it had come from the stream
  m_IdentityLine = m_Stream->GetRemoteIdentity()->ToBase64() + "\n";
  // The line is a member and not a local, so its bytes outlive this call.
  Write(reinterpret_cast<const uint8_t*>(m_IdentityLine.data()), m_IdentityLine.size());
  Receive();
}

// ---------------------------------------------------------------------------------------
// BOBDestination

BOBDestination::BOBDestination(std::shared_ptr<ClientDestination> localDestination, const std::string& nickname,
                               const std::string& inhost, const std::string& outhost, uint16_t inport, uint16_t outport,
                               bool quiet)
    : m_LocalDestination(std::move(localDestination)),
      m_Nickname(nickname),
      m_InHost(inhost),
      m_OutHost(outhost),
      m_InPort(inport),
      m_OutPort(outport),
      m_IsQuiet(quiet) {
  // a reload of the tunnels configuration leaves destinations in use alone
  if (m_LocalDestination) m_LocalDestination->IncUseCount();
}

BOBDestination::~BOBDestination() {
  // The tunnels use the local destination, so they stop first; then the use count taken by the
  // constructor is given back before deletion is requested.
  HaltTunnels();
  if (m_LocalDestination) {
    m_LocalDestination->DecUseCount();
    context.DeleteLocalDestination(m_LocalDestination);
  }
}

void BOBDestination::StartTunnels() {
  if (m_OutboundTunnel) m_OutboundTunnel->Start();
  if (m_InboundTunnel) m_InboundTunnel->Start();
  m_IsRunning = true;
}

void BOBDestination::HaltTunnels() {
  m_IsRunning = false;
  if (m_OutboundTunnel) {
    m_OutboundTunnel->Stop();
    m_OutboundTunnel = nullptr;
  }
  if (m_InboundTunnel) {
    m_InboundTunnel->Stop();
    m_InboundTunnel = nullptr;
  }
}

void BOBDestination::Shutdown() {
  HaltTunnels();
  // The local destination is stopped but still held, with its use count, until the destructor
  // runs.
  if (m_LocalDestination) m_LocalDestination->Stop();
}

// Does nothing when a tunnel exists. The in-host must be a numeric IP address: make_address does
// not resolve names and throws on other text, by which time m_InPort and m_InHost already hold the
// new values.
void BOBDestination::MakeInboundTunnel(uint16_t port, const std::string& inhost) {
  if (m_InboundTunnel) return;
  m_InPort = port;
  m_InHost = inhost;
  // an empty in-host keeps the tunnel to this machine
  const auto addr = inhost.empty() ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                                   : boost::asio::ip::make_address(inhost);
  m_InboundTunnel =
      std::make_shared<BOBI2PInboundTunnel>(boost::asio::ip::tcp::endpoint(addr, port), m_LocalDestination);
}

// The same rules hold as for the inbound tunnel, except that an empty host has no default and
// throws.
void BOBDestination::MakeOutboundTunnel(const std::string& outhost, uint16_t port, bool quiet) {
  if (m_OutboundTunnel) return;
  m_OutPort = port;
  m_OutHost = outhost;
  m_OutboundTunnel = std::make_shared<BOBI2POutboundTunnel>(outhost, port, m_LocalDestination, quiet);
}

}  // namespace client
}  // namespace i2p
