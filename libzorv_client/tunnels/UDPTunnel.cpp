// UDP server and client tunnels and the server's per-peer sessions.

#include "tunnels/UDPTunnel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "util/Base.h"
#include "util/Log.h"
#include "util/ThreadName.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

namespace {

// Carries UDP between local sockets and I2P datagrams, once as a server that forwards to a local
// service and once as a client that listens for local programs. On the server, a datagram from a
// remote peer finds or creates a session with its own local socket, and whatever the service sends
// to that socket goes back to the peer of that session. On the client, packets from one listening
// socket go to one remote destination, and answers are handed out by the port each local program
// sent from. Both sides send through ForwardPacket of their UDPConnection base. Start must come
// before traffic, and Stop detaches receivers, timers and sockets.
std::string SessionKey(const i2p::data::IdentHash& sender, uint16_t remotePort, uint16_t localPort) {
  std::string key(reinterpret_cast<const char*>(sender.data()), 32);
  // Ports are stored high byte first, so port 4660 (0x1234) becomes the bytes 0x12 and 0x34. Each
  // part has a fixed width, 32 + 2 + 2 bytes, so no separator is needed for two different triples
  // to give different keys.
  key.push_back(char(remotePort >> 8));
  key.push_back(char(remotePort & 0xFF));
  key.push_back(char(localPort >> 8));
  key.push_back(char(localPort & 0xFF));
  return key;
}

// Opens, configures and binds in that order, since address reuse takes effect only if it is set
// before the bind. Failures surface as exceptions: the throwing overloads report trouble with
// opening or options, and the bind error is turned into a runtime_error below.
void OpenUDPSocket(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& ep, bool reuse) {
  socket.open(ep.protocol());
  if (reuse) socket.set_option(boost::asio::socket_base::reuse_address(true));
  socket.set_option(boost::asio::socket_base::receive_buffer_size(UDP_TUNNEL_SOCKET_BUFFER_SIZE));
  socket.set_option(boost::asio::socket_base::send_buffer_size(UDP_TUNNEL_SOCKET_BUFFER_SIZE));
  // ReadWaiting and the direct send_to calls rely on this: an operation that can't complete at
  // once returns an error instead of stalling the thread that runs it.
  socket.non_blocking(true);
  // a port in use is named by its address, not by the library's source
  boost::system::error_code ec;
  socket.bind(ep, ec);
  if (ec) {
    std::ostringstream text;
    text << "Can't bind " << ep << ": " << ec.message();
    throw std::runtime_error(text.str());
  }
}

// Reads a packet already waiting on the socket, without blocking.
bool ReadWaiting(boost::asio::ip::udp::socket& socket, std::vector<uint8_t>& buffer,
                 boost::asio::ip::udp::endpoint& sender, size_t& len) {
  boost::system::error_code ec;
  // The error code is tested after available() has filled it in. Zero bytes available and a failed
  // query both end the read here, so callers see one "nothing to take" result.
  if (!socket.is_open() || !socket.available(ec) || ec) return false;
  len = socket.receive_from(boost::asio::buffer(buffer), sender, 0, ec);
  return !ec;
}

}  // namespace

// Picks the local address a server session binds to. With uniqueLocal on and a loopback address
// configured, the address is derived from the sender's hash, so the local service can tell peers
// apart by source address. Other addresses are returned unchanged, because only the loopback range
// can be varied freely without configuring an interface.
boost::asio::ip::address GetUDPSessionBindAddress(const boost::asio::ip::address& localAddress, bool uniqueLocal,
                                                  const i2p::data::IdentHash& sender) {
  if (!uniqueLocal) return localAddress;
  const bool loopback = (localAddress.is_v4() && localAddress.to_v4().to_bytes()[0] == 127) ||
                        (localAddress.is_v6() && localAddress.to_v6() == boost::asio::ip::address_v6::loopback());
  if (!loopback) return localAddress;
  // A hash that begins with the bytes 10, 20 and 30 gives the octets 127, 10, 20 and 30. Senders
  // whose first three bytes agree share an address, and their sessions are then told apart by the
  // port.
  return boost::asio::ip::address_v4({127, sender.data()[0], sender.data()[1], sender.data()[2]});
}

// ---------------------------------------------------------------------------------------
// Server sessions

UDPSession::UDPSession(const boost::asio::ip::udp::endpoint& bindEndpoint,
                       const std::shared_ptr<i2p::client::ClientDestination>& localDestination,
                       const boost::asio::ip::udp::endpoint& forwardTo, const i2p::data::IdentHash& remoteIdent,
                       uint16_t localPort, uint16_t remotePort)
    : UDPConnection(localDestination->GetService(), localDestination->GetDatagramDestination()),
      m_Socket(localDestination->GetService()),
      m_ForwardTo(forwardTo),
      m_LastActivity(i2p::util::NowMilliseconds()),
      m_LocalPort(localPort),
      m_RemotePort(remotePort),
      m_Buffer(UDP_TUNNEL_BUFFER_SIZE) {
  m_LogPrefix = "UDP Server";
  // This throws if the bind fails, so no session object comes into being. The exception travels
  // through FindOrCreateSession to HandleRemoteDatagram, which logs it and drops the datagram.
  OpenUDPSocket(m_Socket, bindEndpoint, false);
  SetRemote(remoteIdent);
  // The first read isn't started here, because Receive needs shared_from_this, which works only
  // once a shared_ptr owns the object. FindOrCreateSession calls Receive after make_shared for
  // that reason.
  Start();
}

void UDPSession::Receive() {
  LogPrint(eLogDebug, "UDPSession: Receive");
  // The pending read owns a reference to the session, so the buffer and m_Sender stay valid until
  // the handler runs. It also means that removing a session from the map doesn't destroy it: Close
  // has to end the read first.
  auto self = std::static_pointer_cast<UDPSession>(shared_from_this());
  m_Socket.async_receive_from(boost::asio::buffer(m_Buffer), m_Sender,
                              [self](const boost::system::error_code& ecode, size_t len) {
                                self->HandleLocalPacket(ecode, len);
                              });
}

// Closing the socket completes the pending read with operation_aborted. The handler then returns
// without reading again, and the last reference held by the read goes away.
void UDPSession::Close() {
  UDPConnection::Stop();
  boost::system::error_code ec;
  m_Socket.close(ec);
}

// Sends one payload from the peer to the local service. A failed send returns false and leaves
// m_LastActivity as it was, so a session whose service can't be reached isn't kept from expiring
// by these attempts.
bool UDPSession::Forward(const uint8_t* buf, size_t len, uint64_t now) {
  boost::system::error_code ec;
  m_Socket.send_to(boost::asio::buffer(buf, len), m_ForwardTo, 0, ec);
  if (ec) {
    LogPrint(eLogInfo, "UDP Server: Send exception: ", ec.message(), " to ", m_ForwardTo);
    return false;
  }
  m_LastActivity = now;
  return true;
}

// Handles a packet from the local service and then starts the next read, so a session has one read
// pending at a time. An error ends this chain.
void UDPSession::HandleLocalPacket(const boost::system::error_code& ecode, size_t len) {
  if (ecode) {
    if (ecode != boost::asio::error::operation_aborted) LogPrint(eLogError, "UDPSession: ", ecode.message());
    return;
  }
  // A packet that AdmitPacket refuses is dropped, not queued. It still counts as activity, and the
  // next read is still started below.
  if (AdmitPacket()) {
    LogPrint(eLogDebug, "UDPSession: Forward ", len, "B from ", m_Sender);
    // ForwardPacket can call this to take further packets already waiting, instead of a round
    // through the event loop for each one. Every call overwrites m_Buffer, so the bytes of the
    // previous packet must be finished with before the next call.
    auto drain = [this](const uint8_t*& buf, size_t& n, uint16_t& fromPort) {
      boost::asio::ip::udp::endpoint sender;
      if (!ReadWaiting(m_Socket, m_Buffer, sender, n)) return false;
      buf = m_Buffer.data();
      fromPort = m_LocalPort;
      return true;
    };
    auto result = ForwardPacket(m_Buffer.data(), len, m_LocalPort, m_RemotePort, drain);
    if (result.drained)
      LogPrint(eLogDebug, "UDPSession: Forward more ", result.drained, "packets B from ", m_Sender);
  }
  m_LastActivity = Now();
  Receive();
}

// ---------------------------------------------------------------------------------------
// Server tunnel

I2PUDPServerTunnel::I2PUDPServerTunnel(const std::string& name,
                                       std::shared_ptr<i2p::client::ClientDestination> localDestination,
                                       const boost::asio::ip::address& localAddress,
                                       const boost::asio::ip::udp::endpoint& forwardTo, uint16_t port, bool gzip)
    : m_Name(name),
      m_LocalAddress(localAddress),
      m_ForwardTo(forwardTo),
      m_LocalDestination(std::move(localDestination)),
      m_Port(port),
      m_Gzip(gzip),
      m_Clock([] { return i2p::util::NowMilliseconds(); }) {
  // The constructor parameter has been moved from by now, so the member is used. The count raised
  // here is given back in the destructor, after Stop has made its last use of the destination.
  m_LocalDestination->IncUseCount();
}

I2PUDPServerTunnel::~I2PUDPServerTunnel() {
  Stop();
  m_LocalDestination->DecUseCount();
}

// The tunnel must already be owned by a shared_ptr when this runs: the timers hold weak_from_this,
// and without an owner their handlers would find nothing and never run again.
void I2PUDPServerTunnel::Start() {
  m_IsRunning = true;
  m_LocalDestination->Start();
  auto dest = m_LocalDestination->CreateDatagramDestination(m_Gzip, 1);
  // Both receivers capture a plain this, so they must be removed before the tunnel is destroyed.
  // Stop does that, and the destructor calls Stop.
  dest->SetReceiver(
      [this](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
             const i2p::util::Mapping* options) { HandleRemoteDatagram(from, fromPort, toPort, buf, len, options); },
      m_Port);
  dest->SetRawSessionReceiver(
      [this](uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
             const i2p::garlic::ECIESX25519AEADRatchetSession* from) {
        HandleRemoteRawDatagram(fromPort, toPort, buf, len, from);
      },
      m_Port);
  auto& service = m_LocalDestination->GetService();
  m_StatsTimer = std::make_unique<boost::asio::steady_timer>(service);
  m_CleanupTimer = std::make_unique<boost::asio::steady_timer>(service);
  ScheduleStats();
  ScheduleCleanup();
}

void I2PUDPServerTunnel::Stop() {
  // Makes a second call harmless, which matters because the destructor calls Stop even after an
  // explicit one.
  if (!m_IsRunning) return;
  m_IsRunning = false;
  if (m_StatsTimer) m_StatsTimer->cancel();
  if (m_CleanupTimer) m_CleanupTimer->cancel();
  if (auto dest = m_LocalDestination->GetDatagramDestination()) {
    dest->ResetReceiver(m_Port);
    dest->ResetRawReceiver(m_Port);
  }
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  // Each session is closed before the map is cleared. Clearing alone would leave sessions alive
  // through the references held by their pending reads.
  for (auto& it : m_Sessions) it.second->Close();
  m_Sessions.clear();
  m_LastSession = nullptr;
}

// Routes a datagram that names its sender. The session used last is tried first, which saves
// building a key and searching the map during a run of packets from one peer.
void I2PUDPServerTunnel::HandleRemoteDatagram(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                              const uint8_t* buf, size_t len, const i2p::util::Mapping* options) {
  const auto& sender = from.GetIdentHash();
  std::shared_ptr<UDPSession> session = m_LastSession;
  // Source port 0 matches whatever remote port the last session has. If that session belongs to
  // this sender with port 5000, datagrams from port 0 or 5000 reuse it, while one from port 5001
  // goes through the lookup.
  if (!session || session->GetRemoteIdentHash() != sender || (fromPort && fromPort != session->GetRemotePort())) {
    try {
      session = FindOrCreateSession(from, toPort, fromPort);
    } catch (const std::exception& e) {
      LogPrint(eLogError, "UDPServer: Cannot open a session socket for ", sender.ToBase32(), ": ", e.what());
      return;
    }
    m_LastSession = session;
  }
  const uint64_t now = m_Clock();
  session->NoteReceipt();
  // The tick grows with each datagram, so two sessions used within the same millisecond still have
  // a definite order when EvictForNewSession looks for the oldest.
  session->SetLastUse(++m_UseTick);
  // A datagram without payload can still carry options, so only the forwarding is skipped.
  if (len) session->Forward(buf, len, now);
  if (options) session->ProcessOptions(*options, session->GetLocalPort(), session->GetRemotePort(), true);
}

// Routes a datagram without a sender identity to an existing session. It can't create one, because
// the session key and the reply address both need the sender's hash, which only
// HandleRemoteDatagram receives.
void I2PUDPServerTunnel::HandleRemoteRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                                 const i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  auto dest = m_LocalDestination->GetDatagramDestination();
  if (!dest) return;
  // A raw datagram names no sender: only the session of the peer whose ratchet session it
  // came through may take it.
  auto matches = [&](const std::shared_ptr<UDPSession>& s) {
    return s->GetRemotePort() == fromPort && s->GetLocalPort() == toPort &&
           dest->IsRawFromRemote(s->GetRemoteIdentHash(), from);
  };
  // The cached session has to pass the same test of ports and peer as those in the map. Matching
  // by ports alone could hand one peer's data to another peer that uses the same ports.
  std::shared_ptr<UDPSession> session = m_LastSession;
  if (!session || !matches(session)) {
    session = nullptr;
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    for (auto& it : m_Sessions)
      if (matches(it.second)) {
        session = it.second;
        break;
      }
    if (session) m_LastSession = session;
  }
  if (!session) {
    m_RawDrops++;
    LogPrint(eLogWarning, "UDP Server: No session for raw datagram from port ", fromPort, " to ", toPort,
             ", dropped, ", m_RawDrops, " total");
    return;
  }
  const uint64_t now = m_Clock();
  session->NoteReceipt();
  session->SetLastUse(++m_UseTick);
  session->Forward(buf, len, now);
}

// All three parts must match exactly. Port 0 is an ordinary value here, not the wildcard it is in
// HandleRemoteDatagram.
std::shared_ptr<UDPSession> I2PUDPServerTunnel::FindSession(const i2p::data::IdentHash& sender, uint16_t remotePort,
                                                            uint16_t localPort) {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_Sessions.find(SessionKey(sender, remotePort, localPort));
  return it != m_Sessions.end() ? it->second : nullptr;
}

size_t I2PUDPServerTunnel::GetNumSessions() {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions.size();
}

// Returns the session for this sender and port pair, opening one if needed. The new session is
// built outside the lock and before any eviction, so a bind failure costs no existing session its
// place.
std::shared_ptr<UDPSession> I2PUDPServerTunnel::FindOrCreateSession(const i2p::data::IdentityEx& from,
                                                                    uint16_t localPort, uint16_t remotePort) {
  const auto& sender = from.GetIdentHash();
  const auto key = SessionKey(sender, remotePort, localPort);
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    auto it = m_Sessions.find(key);
    if (it != m_Sessions.end()) {
      // The error code keeps this log line from throwing if the socket has no local endpoint to
      // report.
      boost::system::error_code ec;
      LogPrint(eLogDebug, "UDPServer: Found session ", it->second->GetSocket().local_endpoint(ec), " ",
               sender.ToBase32());
      return it->second;
    }
  }
  // Port 0 lets the system choose a free port for each session. The service sees each session as a
  // separate client, and its replies arrive on the socket that belongs to the right peer.
  const boost::asio::ip::udp::endpoint bindEndpoint(GetUDPSessionBindAddress(m_LocalAddress, m_IsUniqueLocal, sender),
                                                    0);
  auto session =
      std::make_shared<UDPSession>(bindEndpoint, m_LocalDestination, m_ForwardTo, sender, localPort, remotePort);
  session->SetMaxWindow(m_MaxWindow);
  session->Receive();
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  // Runs under the same lock as the insertion and before it, so the limits are checked without
  // counting the new session and still hold once it is added.
  EvictForNewSession(sender);
  m_Sessions[key] = session;
  return session;
}

// Makes room for one more session. The caller must hold m_SessionsMutex, which isn't recursive, so
// nothing in here may lock it again. The sender's own limit is applied first, so a peer that opens
// many ports gives up its own sessions before those of others.
void I2PUDPServerTunnel::EvictForNewSession(const i2p::data::IdentHash& sender) {
  auto evictOldest = [this](bool ofSender, const i2p::data::IdentHash& h) {
    auto oldest = m_Sessions.end();
    for (auto it = m_Sessions.begin(); it != m_Sessions.end(); ++it) {
      if (ofSender && it->second->GetRemoteIdentHash() != h) continue;
      // The lowest tick loses: with last uses of 7, 3 and 9, the session with 3 is closed.
      if (oldest == m_Sessions.end() || it->second->GetLastUse() < oldest->second->GetLastUse()) oldest = it;
    }
    if (oldest == m_Sessions.end()) return;
    // Holds a reference of its own, so the session stays valid for the log, the close and the
    // comparison with m_LastSession, whatever happens to the map entry.
    auto s = oldest->second;
    LogPrint(eLogInfo, "UDPServer: Too many sessions", ofSender ? " of one sender" : "",
             ", closed the least recently used one from ", s->GetRemotePort(), " to ", s->GetLocalPort(), " of ",
             s->GetRemoteIdentHash().ToBase32());
    s->Close();
    if (m_LastSession == s) m_LastSession = nullptr;
    m_Sessions.erase(oldest);
  };
  size_t ofSender = 0;
  for (auto& it : m_Sessions)
    if (it.second->GetRemoteIdentHash() == sender) ofSender++;
  if (ofSender >= UDP_SERVER_MAX_SESSIONS_PER_SENDER) evictOldest(true, sender);
  // The size is read again after the first step. If that step already removed a session, the total
  // has dropped by one and a second eviction is often not needed.
  if (m_Sessions.size() >= UDP_SERVER_MAX_SESSIONS) evictOldest(false, sender);
}

void I2PUDPServerTunnel::ExpireSessions() {
  const uint64_t now = m_Clock();
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
    // The timeout is added to the stamp instead of subtracting the stamp from now. These are
    // unsigned values: with now at 990 and a stamp of 1000, the subtraction would wrap to a huge
    // age and expire a live session.
    if (now >= it->second->GetLastActivity() + UDP_SESSION_TIMEOUT) {
      it->second->Close();
      // The cached pointer has to go together with the map entry, or later datagrams would still
      // be routed to a closed session.
      if (m_LastSession == it->second) m_LastSession = nullptr;
      it = m_Sessions.erase(it);
    } else
      ++it;
  }
}

// The timer fires once per wait, so the handler arms it again after each pass. A cancelled wait or
// a stopped tunnel ends the chain.
void I2PUDPServerTunnel::ScheduleCleanup() {
  m_CleanupTimer->expires_after(std::chrono::seconds(UDP_SERVER_CLEANUP_INTERVAL));
  // the tunnel may be gone when a completion queued before its stop runs
  m_CleanupTimer->async_wait([weak = weak_from_this()](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self || !self->m_IsRunning) return;
    self->ExpireSessions();
    self->ScheduleCleanup();
  });
}

void I2PUDPServerTunnel::ScheduleStats() {
  m_StatsTimer->expires_after(std::chrono::seconds(UDP_TUNNEL_STATS_INTERVAL));
  m_StatsTimer->async_wait([weak = weak_from_this()](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self || !self->m_IsRunning) return;
    self->LogStats();
    self->ScheduleStats();
  });
}

void I2PUDPServerTunnel::LogStats() {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (auto& it : m_Sessions) {
    auto& s = *it.second;
    // There may be no datagram session for the peer, in which case the two path counters are
    // logged as 0.
    auto ds = s.GetDatagramSession();
    LogPrint(eLogDebug, "UDP Server: stats port=", s.GetRemotePort(), " rtt=", s.GetSmoothedRtt(), "/",
             s.GetRttVar(), "/", s.GetMinRtt(), "ms rto=", s.GetRto(), "ms rate=", s.GetPeakRate(),
             "/s window=", s.GetWindow(), " unacked=", s.GetUnacked().size(), " nextSeqn=", s.GetNextSeqn(),
             " lastRecvSeqn=", s.GetLastReceivedSeqn(), " winDrops=", s.GetWindowDrops(),
             " ackTimeouts=", s.GetAckTimeouts(), " pathDrops=", ds ? ds->GetNumPathResets() : 0,
             " noPathDrops=", ds ? ds->GetNumNoPathDrops() : 0);
  }
}

// Builds a snapshot with copied hashes, so callers can keep it after sessions close. The path data
// is looked up by peer, so several sessions of one peer report the same gateway and endpoint, and
// peers without path data are left out.
std::vector<std::shared_ptr<DatagramSessionInfo>> I2PUDPServerTunnel::GetSessions() {
  std::vector<std::shared_ptr<DatagramSessionInfo>> sessions;
  auto dest = m_LocalDestination->GetDatagramDestination();
  if (!dest) return sessions;
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (auto& it : m_Sessions) {
    auto info = dest->GetInfoForRemote(it.second->GetRemoteIdentHash());
    if (!info) continue;
    auto s = std::make_shared<DatagramSessionInfo>();
    s->TunnelName = m_Name;
    s->LocalIdentHash = std::make_shared<i2p::data::IdentHash>(m_LocalDestination->GetIdentHash());
    s->RemoteIdentHash = std::make_shared<i2p::data::IdentHash>(it.second->GetRemoteIdentHash());
    s->CurrentGateway = info->RemoteGateway;
    s->CurrentEndpoint = info->OutboundEndpoint;
    sessions.push_back(s);
  }
  return sessions;
}

// ---------------------------------------------------------------------------------------
// Client tunnel

I2PUDPClientTunnel::I2PUDPClientTunnel(const std::string& name, const std::string& remoteDestination,
                                       const boost::asio::ip::udp::endpoint& localEndpoint,
                                       std::shared_ptr<i2p::client::ClientDestination> localDestination,
                                       uint16_t remotePort, bool gzip, int datagramVersion)
    : UDPConnection(localDestination->GetService(), localDestination->GetDatagramDestination()),
      m_Name(name),
      m_RemoteDestination(remoteDestination),
      m_LocalDestination(std::move(localDestination)),
      m_LocalEndpoint(localEndpoint),
      m_Buffer(UDP_TUNNEL_BUFFER_SIZE),
      m_RemotePort(remotePort),
      m_Gzip(gzip),
      m_DatagramVersion(datagramVersion),
      m_Resolver(&I2PUDPClientTunnel::DefaultResolve) {
  m_LogPrefix = "UDP Client";
  m_LocalDestination->IncUseCount();
}

I2PUDPClientTunnel::~I2PUDPClientTunnel() {
  Stop();
  m_LocalDestination->DecUseCount();
}

// Turns a textual destination into a hash. The return value means that the lookup is finished, not
// that out is usable: a blinded address returns true with out untouched, so callers must test
// blinded before using the hash.
bool I2PUDPClientTunnel::DefaultResolve(const std::string& name, i2p::data::IdentHash& out, bool& blinded) {
  blinded = false;
  static const std::string suffix = ".b32.i2p";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    const std::string b32 = name.substr(0, name.size() - suffix.size());
    // A 32-byte hash has 256 bits, and at 5 bits per character that takes 52 characters (260
    // bits). A longer label is reported as blinded, and a shorter one is a plain failure.
    if (b32.size() != 52) {
      blinded = b32.size() > 52;
      return blinded;
    }
    return i2p::data::DecodeBase32(b32.data(), b32.size(), out.data(), 32) == 32;
  }
  i2p::data::IdentityEx identity;
  if (name.size() < 387 || !identity.FromBase64(name)) return false;
  out = identity.GetIdentHash();
  return true;
}

namespace {

// An IPv4 address in IPv6 form (from a dual-stack socket) compares as the IPv4 address.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a) {
  // The mapped test has to come first, because the conversion throws for an IPv6 address that
  // isn't mapped.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

// The address is stored in its unmapped form and AdmitSender unmaps the sender too, so the filter
// works the same on IPv4 and dual-stack sockets. Port 0 admits every port of that address.
void I2PUDPClientTunnel::SetSenderFilter(const boost::asio::ip::address& address, uint16_t port) {
  m_AllowedAddress = Unmapped(address);
  m_AllowedPort = port;
}

bool I2PUDPClientTunnel::AdmitSender(const boost::asio::ip::udp::endpoint& sender) {
  if (!m_AllowedAddress) return true;
  if (Unmapped(sender.address()) == *m_AllowedAddress && (!m_AllowedPort || sender.port() == m_AllowedPort))
    return true;
  // the first drop is worth a warning; a flood would only fill the log
  LogPrint(m_FilteredDrops++ ? eLogDebug : eLogWarning, "UDP Client: Dropped a packet from ", sender,
           ", not the allowed sender");
  return false;
}

// Useful when the configured port is 0 and the system picks the real one. Without an open socket
// the result is a default endpoint with port 0.
boost::asio::ip::udp::endpoint I2PUDPClientTunnel::GetBoundEndpoint() const {
  boost::system::error_code ec;
  return m_Socket ? m_Socket->local_endpoint(ec) : boost::asio::ip::udp::endpoint();
}

void I2PUDPClientTunnel::Start() {
  m_IsRunning = true;
  m_Stopping = false;
  m_Socket = std::make_unique<boost::asio::ip::udp::socket>(m_LocalDestination->GetService());
  // Binding comes before the receivers and the resolver thread, so a port that is in use throws
  // before either is set up. m_IsRunning is already true at that point, so Stop still cleans up.
  OpenUDPSocket(*m_Socket, m_LocalEndpoint, true);
  m_DatagramDestination = m_LocalDestination->CreateDatagramDestination(m_Gzip, m_DatagramVersion);
  m_SessionCache.reset();
  auto weak = std::weak_ptr<I2PUDPClientTunnel>(Self());
  // The results are remembered because another tunnel may hold the default receivers. Stop removes
  // only what was taken here, and BindLocalClientPort fills the gap with receivers for single
  // ports.
  m_TookReceiver = m_DatagramDestination->SetReceiver(MakeReceiver(), 0);
  m_TookRawReceiver = m_DatagramDestination->SetRawSessionReceiver(MakeRawReceiver(), 0);
  if (!m_TookReceiver || !m_TookRawReceiver)
    LogPrint(eLogWarning, "UDP Client: ", m_Name,
             ": another service already takes the datagrams of this destination, the tunnel takes the answers to "
             "the ports of its local clients");
  m_LocalDestination->Start();
  // The thread works on a plain this, which holds because Stop joins it before the object can go.
  // The weak pointer is for the task it posts to the event loop, which may run after that.
  if (!m_ResolveThread) m_ResolveThread = std::make_unique<std::thread>([this, weak] { ResolveRemote(weak); });
  Receive();
  if (m_KeepAliveInterval) ScheduleKeepAlive();
  m_StatsTimer = std::make_unique<boost::asio::steady_timer>(m_LocalDestination->GetService());
  ScheduleStats();
}

i2p::datagram::DatagramReceiver I2PUDPClientTunnel::MakeReceiver() {
  return [weak = std::weak_ptr<I2PUDPClientTunnel>(Self())](const i2p::data::IdentityEx& from, uint16_t fromPort,
                                                            uint16_t toPort, const uint8_t* buf, size_t len,
                                                            const i2p::util::Mapping* options) {
    if (auto self = weak.lock()) self->HandleRemoteDatagram(from, fromPort, toPort, buf, len, options);
  };
}

i2p::datagram::RawSessionDatagramReceiver I2PUDPClientTunnel::MakeRawReceiver() {
  return [weak = std::weak_ptr<I2PUDPClientTunnel>(Self())](uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                                                            size_t len,
                                                            const i2p::garlic::ECIESX25519AEADRatchetSession* from) {
    if (auto self = weak.lock()) self->HandleRemoteRawDatagram(fromPort, toPort, buf, len, from);
  };
}

// Callers hold m_LocalClientsMutex, which also guards m_BoundPorts. Both call sites run this only
// when a port gets its first entry, so a port is registered once per run.
void I2PUDPClientTunnel::BindLocalClientPort(uint16_t port) {
  // Answers come to the port a local client sent from. Without the destination's default
  // receivers (another tunnel of the same destination holds them, as a second SOCKS UDP
  // association does) the tunnel hears them only through receivers of those ports.
  if (HasDefaultReceiver() || !m_DatagramDestination) return;
  m_DatagramDestination->SetReceiver(MakeReceiver(), port);
  m_DatagramDestination->SetRawSessionReceiver(MakeRawReceiver(), port);
  m_BoundPorts.push_back(port);
}

void I2PUDPClientTunnel::Stop() {
  if (!m_IsRunning) return;
  m_IsRunning = false;
  if (m_KeepAliveTimer) m_KeepAliveTimer->cancel();
  if (m_StatsTimer) m_StatsTimer->cancel();
  if (auto dest = m_LocalDestination->GetDatagramDestination()) {
    // only the defaults this tunnel set: another service's stay
    if (m_TookReceiver) dest->ResetReceiver(0);
    if (m_TookRawReceiver) dest->ResetRawReceiver(0);
    std::lock_guard<std::mutex> l(m_LocalClientsMutex);
    for (uint16_t port : m_BoundPorts) {
      dest->ResetReceiver(port);
      dest->ResetRawReceiver(port);
    }
  }
  m_TookReceiver = m_TookRawReceiver = false;
  // Must be set before the join below, since the resolver loop ends only when it finds the remote
  // or sees this flag.
  m_Stopping = true;
  {
    std::lock_guard<std::mutex> l(m_LocalClientsMutex);
    m_BoundPorts.clear();
    m_LocalClients.clear();
    m_CurrentLocalClient = nullptr;
  }
  if (m_Socket && m_Socket->is_open()) {
    boost::system::error_code ec;
    m_Socket->close(ec);
  }
  if (m_ResolveThread) {
    // The resolver checks the flag between naps of 100 ms, so the wait here is short unless a
    // lookup is in progress, which has to return first.
    if (m_ResolveThread->joinable()) m_ResolveThread->join();
    m_ResolveThread.reset();
  }
  CancelAckTimer();
}

// Set this before Start, which schedules the keep-alive only if the interval isn't zero by then.
void I2PUDPClientTunnel::SetKeepAliveInterval(uint32_t seconds) {
  m_KeepAliveInterval = seconds;
  if (seconds && !m_KeepAliveTimer)
    m_KeepAliveTimer = std::make_unique<boost::asio::steady_timer>(m_LocalDestination->GetService());
}

// Runs on its own thread, so a slow lookup doesn't hold up the event loop. It retries until the
// resolver reports success or the tunnel stops.
void I2PUDPClientTunnel::ResolveRemote(std::weak_ptr<I2PUDPClientTunnel> weak) {
  i2p::util::SetThreadName("UDP Resolver");
  LogPrint(eLogInfo, "UDP Tunnel: Trying to resolve ", m_RemoteDestination);
  i2p::data::IdentHash hash;
  bool blinded = false, found = false;
  while (!m_Stopping) {
    found = m_Resolver(m_RemoteDestination, hash, blinded);
    if (found || m_Stopping) break;
    LogPrint(eLogWarning, "UDP Tunnel: Failed to lookup ", m_RemoteDestination);
    // Ten naps of 100 ms make about one second between attempts, while Stop is noticed within one
    // nap.
    for (int i = 0; i < 10 && !m_Stopping; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (m_Stopping) {
    LogPrint(eLogError, "UDP Tunnel: Lookup of ", m_RemoteDestination, " was cancelled");
    return;
  }
  if (blinded) {
    LogPrint(eLogError, "UDP Tunnel: ", m_RemoteDestination, " resolved to invalid address type");
    return;
  }
  LogPrint(eLogInfo, "UDP Tunnel: Resolved ", m_RemoteDestination, " to ", hash.ToBase32());
  // the loop owns the connection's remote: hand the hash over to it
  boost::asio::post(m_Service, [weak, hash] {
    auto self = weak.lock();
    // Stop may have run between the post and this task, so the flag is checked again before the
    // remote is set.
    if (!self || self->m_Stopping) return;
    self->SetRemote(hash);
    self->m_RemoteResolved = true;
  });
}

// The pending read holds a strong reference to the tunnel. Dropping the last outside reference
// therefore doesn't run the destructor while the socket is listening: the owner has to call Stop,
// which closes the socket and lets the read finish.
void I2PUDPClientTunnel::Receive() {
  if (!m_Socket || !m_Socket->is_open()) return;
  auto self = Self();
  m_Socket->async_receive_from(boost::asio::buffer(m_Buffer), m_Sender,
                               [self](const boost::system::error_code& ecode, size_t len) {
                                 self->HandleLocalPacket(ecode, len, false);
                               });
}

// Takes both real packets and the empty ones made by ScheduleKeepAlive. A packet has to pass the
// sender filter, the check for a resolved remote, the confirmation gate and AdmitPacket, in that
// order, and is dropped at the first that refuses it.
void I2PUDPClientTunnel::HandleLocalPacket(const boost::system::error_code& ecode, size_t len, bool keepAlive) {
  // A keep-alive must not start a read, because the socket's own read is still pending and a
  // second one would share m_Buffer and m_Sender with it.
  auto next = [&] {
    if (!keepAlive) Receive();
  };
  if (m_Stopping) {
    LogPrint(eLogDebug, "UDP Client: Ignoring incoming data: stopping");
    return;
  }
  if (ecode) {
    // Reading goes on after an error, as one failed receive doesn't make the socket useless. If
    // the socket is closed, Receive returns without starting a read, so this can't loop on it.
    LogPrint(eLogError, "UDP Client: Reading from socket error: ", ecode.message(), ". Restarting listener...");
    next();
    return;
  }
  if (!keepAlive && !AdmitSender(m_Sender)) {
    next();
    return;
  }
  if (!IsRemoteKnown()) {
    LogPrint(eLogWarning, "UDP Client: Remote endpoint not resolved yet");
    next();
    return;
  }
  const uint64_t now = Now();
  if (!m_Confirmed) {
    if (!m_RestartPending && now > m_LastSequencedSend + UDP_CLIENT_RESTART_AFTER) RestartSequence();
    // While the connection is unconfirmed, a packet passes only during a pending restart and once
    // the last sequenced send is older than the interval. The rest are dropped, which holds the
    // sender back until the remote has answered. m_Confirmed is tested again because
    // RestartSequence may have run in between.
    if (!m_Confirmed && !(m_RestartPending && now > m_LastSequencedSend + UDP_CLIENT_UNCONFIRMED_INTERVAL)) {
      next();
      return;
    }
  }
  if (!AdmitPacket()) {
    next();
    return;
  }
  const uint16_t port = m_Sender.port();
  // Packets that keep coming from the same port skip the lock and the map search. Port 0 stands
  // for no current client yet.
  if (!m_CurrentLocalPort || m_CurrentLocalPort != port) {
    std::lock_guard<std::mutex> l(m_LocalClientsMutex);
    auto& entry = m_LocalClients[port];
    if (!entry) {
      entry = std::make_shared<LocalClient>(LocalClient{m_Sender, 0});
      BindLocalClientPort(port);
    }
    m_CurrentLocalClient = entry;
    m_CurrentLocalPort = port;
  }
  const auto remote = GetRemoteIdentHash().ToBase32();
  LogPrint(eLogDebug, "UDP Client: Send ", len, " to ", remote, ":", m_RemotePort);
  auto drain = [this](const uint8_t*& buf, size_t& n, uint16_t& fromPort) {
    boost::asio::ip::udp::endpoint sender;
    // packets of other senders are skipped, as many as one drain takes at most
    size_t skipped = 0;
    // Rejected packets are read and thrown away, since they would otherwise block the queue in
    // front of admitted ones. The cap keeps a flood from a foreign sender from holding the event
    // loop here.
    do {
      if (!ReadWaiting(*m_Socket, m_Buffer, sender, n)) return false;
    } while (!AdmitSender(sender) && ++skipped < UDP_CONNECTION_MAX_DRAIN);
    if (skipped == UDP_CONNECTION_MAX_DRAIN) return false;
    buf = m_Buffer.data();
    fromPort = sender.port();
    std::lock_guard<std::mutex> l(m_LocalClientsMutex);
    auto& entry = m_LocalClients[fromPort];
    if (!entry) {
      entry = std::make_shared<LocalClient>(LocalClient{sender, 0});
      BindLocalClientPort(fromPort);
    }
    entry->lastActivity = Now();
    return true;
  };
  // A keep-alive passes an empty drain, so packets waiting on the socket are left to the read that
  // is already pending.
  auto result = ForwardPacket(m_Buffer.data(), len, port, m_RemotePort, keepAlive ? Drain() : Drain(drain));
  // After a sequenced packet has gone out during a restart, the next local packet has to pass the
  // confirmation gate above again.
  if (result.sequenced && m_RestartPending) m_Confirmed = false;
  if (result.drained) LogPrint(eLogDebug, "UDP Client: Sent ", result.drained, " more packets to ", remote);
  if (m_CurrentLocalClient) m_CurrentLocalClient->lastActivity = Now();
  next();
}

void I2PUDPClientTunnel::HandleRemoteDatagram(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                              const uint8_t* buf, size_t len, const i2p::util::Mapping* options) {
  (void)fromPort;
  // The tunnel talks to one remote only. Until it is resolved nothing can be matched against it,
  // so early datagrams are dropped as well.
  if (!IsRemoteKnown() || from.GetIdentHash() != GetRemoteIdentHash()) {
    LogPrint(eLogWarning, "UDP Client: Unwarranted traffic from ", from.GetIdentHash().ToBase32());
    return;
  }
  NoteReceipt();
  // Options are handled even when there is no payload, so a datagram that carries only options
  // still has its effect without anything being sent to a local program.
  if (options) ProcessOptions(*options, m_CurrentLocalPort, m_RemotePort, false);
  if (len) DeliverToLocal(toPort, buf, len);
}

void I2PUDPClientTunnel::HandleRemoteRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                                 const i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  (void)fromPort;
  // A raw datagram names no sender: only the resolved remote's ratchet session vouches for it.
  if (!IsRemoteKnown() || !m_DatagramDestination || !m_DatagramDestination->IsRawFromRemote(GetRemoteIdentHash(), from)) {
    LogPrint(eLogWarning, "UDP Client: Unwarranted raw datagram to port ", toPort, ", dropped");
    return;
  }
  NoteReceipt();
  DeliverToLocal(toPort, buf, len);
}

// Finds the local program by the port it first sent from: an answer to port 40000 goes to the
// endpoint recorded for 40000. Ports that have sent nothing in this run have no entry, and their
// datagrams are dropped.
void I2PUDPClientTunnel::DeliverToLocal(uint16_t toPort, const uint8_t* buf, size_t len) {
  std::shared_ptr<LocalClient> client;
  {
    // The lock covers only the lookup. The copied shared_ptr keeps the client entry valid during
    // the send even if Stop empties the map meanwhile.
    std::lock_guard<std::mutex> l(m_LocalClientsMutex);
    auto it = m_LocalClients.find(toPort);
    if (it != m_LocalClients.end()) client = it->second;
  }
  if (!client) {
    LogPrint(eLogWarning, "UDP Client: Not tracking udp session using port ", toPort);
    return;
  }
  if (!len || !m_Socket) return;
  LogPrint(eLogDebug, "UDP Client: Got ", len, "B from ", IsRemoteKnown() ? GetRemoteIdentHash().ToBase32() : "");
  boost::system::error_code ec;
  m_Socket->send_to(boost::asio::buffer(buf, len), client->endpoint, 0, ec);
  if (ec)
    LogPrint(eLogInfo, "UDP Client: Send exception: ", ec.message(), " to ", client->endpoint);
  else
    client->lastActivity = Now();
}

void I2PUDPClientTunnel::ScheduleKeepAlive() {
  if (!m_KeepAliveTimer) return;
  m_KeepAliveTimer->expires_after(std::chrono::seconds(m_KeepAliveInterval));
  // Unlike the socket read, the timer holds only a weak reference, so a waiting timer doesn't keep
  // the tunnel alive.
  std::weak_ptr<I2PUDPClientTunnel> weak = Self();
  m_KeepAliveTimer->async_wait([weak](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self || !self->m_IsRunning) return;
    // The interval is widened before it is turned into milliseconds, because 5,000,000 seconds
    // times 1000 no longer fits in 32 bits. With an interval of 10, an empty packet is tried only
    // if the last sequenced send is more than 10,000 ms old, so a busy tunnel adds no traffic.
    if (self->Now() > self->m_LastSequencedSend + uint64_t(self->m_KeepAliveInterval) * 1000)
      self->HandleLocalPacket({}, 0, true);
    self->ScheduleKeepAlive();
  });
}

// Start creates the timer just before the first call. After that the handler arms it again itself,
// until Stop cancels it or the tunnel is gone.
void I2PUDPClientTunnel::ScheduleStats() {
  m_StatsTimer->expires_after(std::chrono::seconds(UDP_TUNNEL_STATS_INTERVAL));
  std::weak_ptr<I2PUDPClientTunnel> weak = Self();
  m_StatsTimer->async_wait([weak](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self || !self->m_IsRunning) return;
    auto ds = self->GetDatagramSession();
    LogPrint(eLogDebug, "UDP Client: stats rtt=", self->m_SRtt, "/", self->m_RttVar, "/", self->m_MinRtt,
             "ms rto=", self->GetRto(), "ms rate=", self->m_PeakRate, "/s window=", self->GetWindow(),
             " unacked=", self->m_Unacked.size(), " nextSeqn=", self->m_NextSeqn, " winDrops=", self->m_WindowDrops,
             " ackTimeouts=", self->m_AckTimeouts, " pathDrops=", ds ? ds->GetNumPathResets() : 0,
             " noPathDrops=", ds ? ds->GetNumNoPathDrops() : 0);
    self->ScheduleStats();
  });
}

}  // namespace client
}  // namespace i2p
