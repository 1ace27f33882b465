/*
 * Accepts local TCP connections and pairs each with a stream to one of the configured
 * destinations. CreateHandler takes the next address that resolves and gives it to a handler,
 * which asks the service for a stream and, once it is there, passes socket and stream to an
 * I2PTunnelConnection and drops out. The resolved addresses are shared by the accepting side, Stop
 * and the keep-alive pings, so they are touched under m_AddressesMutex. The ping timer fires once
 * per arming and is armed again after each round.
 */
#include "tunnels/ClientTunnel.h"

#include <boost/algorithm/string.hpp>

#include "ClientContext.h"
#include "addressbook/AddressBook.h"
#include "streaming/Streaming.h"
#include "tunnels/I2PTunnelConnection.h"
#include "util/Log.h"

namespace i2p {
namespace client {

// ---------------------------------------------------------------------------------------
// I2PClientTunnel

I2PClientTunnel::I2PClientTunnel(const std::string& name, const std::string& destinations,
                                 const std::string& address, uint16_t port,
                                 std::shared_ptr<ClientDestination> localDestination, uint16_t destinationPort)
    : TCPIPAcceptor(address, port, localDestination), m_Name(name), m_DestinationPort(destinationPort) {
  // "a, ,b" splits into "a", " " and "b"; the blank piece is empty after trimming and is left out,
  // which leaves two destinations.
  std::vector<std::string> pieces;
  boost::split(pieces, destinations, boost::is_any_of(","));
  for (auto& piece : pieces) {
    boost::trim(piece);
    if (!piece.empty()) m_Destinations.push_back(piece);
  }
  // Both vectors share their indexes: m_Addresses[i] is the resolved form of m_Destinations[i], so
  // their sizes must stay equal.
  m_Addresses.resize(m_Destinations.size());
}

I2PClientTunnel::~I2PClientTunnel() {
  if (m_KeepAliveTimer) m_KeepAliveTimer->cancel();
}

void I2PClientTunnel::SetKeepAliveInterval(uint32_t seconds) {
  m_KeepAliveInterval = seconds;
  if (seconds && !m_KeepAliveTimer) m_KeepAliveTimer = std::make_unique<boost::asio::steady_timer>(GetService());
}

void I2PClientTunnel::Start() {
  ServiceAcceptor::Start();
  // The result is dropped, but the turn moves on: with A and B both resolving, this call takes A
  // and the first connection gets B.
  NextAddress();  // begins resolving the first destination
  // on the loop of the destination it has now (a reload may have moved it)
  if (m_KeepAliveInterval) m_KeepAliveTimer = std::make_unique<boost::asio::steady_timer>(GetService());
  if (m_KeepAliveInterval) ScheduleKeepAlive();
}

void I2PClientTunnel::Stop() {
  ServiceAcceptor::Stop();
  {
    // The slots are emptied, not removed, so the indexes still match and a later Start looks the
    // names up again.
    std::lock_guard<std::mutex> l(m_AddressesMutex);
    for (auto& a : m_Addresses) a.reset();
  }
  if (m_KeepAliveTimer) m_KeepAliveTimer->cancel();
}

// Tries each destination at most once, starting where the last call left off. With three
// destinations, the turn at 1 and number 1 unresolved, it returns number 2 and sets the turn to 0.
// Without destinations the loop body never runs, so nothing is divided by zero.
std::shared_ptr<const Address> I2PClientTunnel::NextAddress() {
  std::lock_guard<std::mutex> l(m_AddressesMutex);
  const size_t n = m_Destinations.size();
  for (size_t tries = 0; tries < n; tries++) {
    const size_t i = size_t(m_NextIndex % n);
    m_NextIndex = (i + 1) % n;
    // Only a found address stays cached; a null slot is looked up again at its next turn.
    if (!m_Addresses[i]) m_Addresses[i] = context.GetAddressBook().GetAddress(m_Destinations[i]);
    if (m_Addresses[i]) return m_Addresses[i];
    LogPrint(eLogWarning, "I2PTunnel: Remote destination ", m_Destinations[i], " not found");
  }
  return nullptr;
}

std::shared_ptr<I2PServiceHandler> I2PClientTunnel::CreateHandler(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  auto address = NextAddress();
  if (!address) return nullptr;
  return std::make_shared<I2PClientTunnelHandler>(shared_from_this(), address, m_DestinationPort, socket);
}

void I2PClientTunnel::ScheduleKeepAlive() {
  if (!m_KeepAliveTimer) return;
  m_KeepAliveTimer->expires_after(ScaledTimer(uint64_t(m_KeepAliveInterval) * 1000));
  // weak: a tunnel that goes away stops pinging
  std::weak_ptr<I2PService> weak = weak_from_this();
  // Stop and the destructor cancel the wait, which arrives here as operation_aborted and must not
  // arm the timer again.
  m_KeepAliveTimer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (auto self = weak.lock()) static_cast<I2PClientTunnel*>(self.get())->HandleKeepAlive(ec);
  });
}

void I2PClientTunnel::HandleKeepAlive(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  auto dest = GetLocalDestination();
  std::vector<std::shared_ptr<const Address>> addresses;
  {
    // Pings go out from a copy, so the mutex isn't held during them and NextAddress needn't wait.
    std::lock_guard<std::mutex> l(m_AddressesMutex);
    addresses = m_Addresses;
  }
  for (const auto& address : addresses) {
    // Pings never trigger a lookup: a destination stays unpinged until NextAddress has resolved
    // it.
    if (!address) continue;
    if (address->IsIdentHash())
      dest->SendPing(address->identHash);
    else if (address->addressType == Address::eAddressBlindedPublicKey && address->blindedPublicKey)
      dest->SendPing(address->blindedPublicKey);
  }
  ScheduleKeepAlive();
}

// ---------------------------------------------------------------------------------------
// I2PClientTunnelHandler

I2PClientTunnelHandler::I2PClientTunnelHandler(std::shared_ptr<I2PService> parent,
                                               std::shared_ptr<const Address> address, uint16_t destinationPort,
                                               std::shared_ptr<boost::asio::ip::tcp::socket> socket)
    : I2PServiceHandler(parent),
      m_Address(std::move(address)),
      m_DestinationPort(destinationPort),
      m_Socket(std::move(socket)) {}

void I2PClientTunnelHandler::Handle() {
  auto owner = GetOwner();
  if (!owner) return;
  owner->RecordActivity();
  // The callback's strong pointer keeps this handler alive until the stream request is answered.
  owner->CreateStream(
      [self = shared_from_this()](std::shared_ptr<i2p::stream::Stream> stream) {
        self->HandleStreamRequestComplete(stream);
      },
      m_Address, m_DestinationPort);
}

void I2PClientTunnelHandler::HandleStreamRequestComplete(std::shared_ptr<i2p::stream::Stream> stream) {
  if (!stream) {
    LogPrint(eLogError,
             "I2PTunnel: Client Tunnel Issue when creating the stream, check the previous warnings for more info.");
    Terminate();
    return;
  }
  // Marking comes before the handover: a later Terminate then returns at once and doesn't close
  // the socket that the new connection is using.
  if (!MarkTerminated()) {
    // ended meanwhile (the service stopped): the stream has nobody to serve
    stream->AsyncClose();
    return;
  }
  if (m_Socket && m_Socket->is_open()) {
    LogPrint(eLogDebug, "I2PTunnel: New connection");
    if (auto owner = GetOwner()) {
      auto connection = std::make_shared<I2PTunnelConnection>(owner, m_Socket, stream);
      owner->AddHandler(connection);
      connection->SendInitialData(nullptr, 0);
    } else
      stream->AsyncClose();
  } else
    stream->AsyncClose();
  DetachFromService(shared_from_this());
}

// The mark lets the body run only once, whether the service or a failed stream request ends the
// handler. The close overload with an error code doesn't throw.
void I2PClientTunnelHandler::Terminate() {
  if (!MarkTerminated()) return;
  if (m_Socket) {
    boost::system::error_code ec;
    m_Socket->close(ec);
    m_Socket.reset();
  }
  DetachFromService(shared_from_this());
}

}  // namespace client
}  // namespace i2p
