/*
 * Runs the UDP side of SSU2 on two threads. The receiving thread reads the sockets and puts pooled
 * packets in a locked queue. The server thread drains it, hands each datagram to a session by
 * connection ID, to a pending outgoing session by endpoint or to a new incoming one, and runs the
 * timers. Sends made inside a batch are gathered and leave together. m_Sessions holds the strong
 * references and has no lock, so it belongs to the server thread, while tables with a mutex can be
 * used from others. Stop ends the sessions while the sockets are still open, then the threads.
 */
#include "transport/SSU2Server.h"

#include <algorithm>
#include <cstring>
#include <future>

#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "crypto/Crypto.h"
#include "i2np/I2NPDispatch.h"
#include "netdb/NetDb.h"          // upward: a record received in SessionConfirmed is stored in the database
#include "netdb/Profiling.h"      // upward: a firewalled router may be dialled where its profile last met it
#include "router/RouterContext.h"  // upward: the sockets bind the ports of the router's own record
#include "transport/SSU2Session.h"
#include "transport/Transports.h"
#include "util/Config.h"
#include "util/Log.h"
#include "util/RateLimitedLog.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

// Ties the server to the process-wide router context, network database and transports manager. The
// server's methods below test a callback before they call it, so an environment may leave some of
// them empty.
SSU2ServerEnvironment DefaultSSU2ServerEnvironment() {
  SSU2ServerEnvironment env;
  env.localRouter = [] { return GetLocalSSU2Router(); };
  env.localAddresses = [] { return i2p::context.GetRouterInfo().GetAddresses(); };
  env.setMTU = [](int mtu, bool v4) { i2p::context.SetMTU(mtu, v4); };
  env.bandwidthLimit = [] { return i2p::context.GetBandwidthLimit(); };
  env.addRouterInfo = [](const uint8_t* buf, size_t len) -> std::shared_ptr<const i2p::data::RouterInfo> {
    return i2p::data::netdb.AddRouterInfo(buf, len);
  };
  env.peerConnected = [](std::shared_ptr<TransportSession> s) { transports.PeerConnected(std::move(s)); };
  env.peerDisconnected = [](std::shared_ptr<TransportSession> s) { transports.PeerDisconnected(std::move(s)); };
  env.isInReservedRange = [](const boost::asio::ip::address& a) { return transports.IsInReservedRange(a); };
  env.isBanned = [](const boost::asio::ip::address& a) { return transports.IsBanned(a); };
  env.updateSentBytes = [](uint64_t n) { transports.UpdateSentBytes(n); };
  env.updateReceivedBytes = [](uint64_t n) { transports.UpdateReceivedBytes(n); };
  env.ownRecord = []() -> std::shared_ptr<const i2p::data::RouterInfo::Buffer> { return i2p::context.CopyRouterInfoBuffer(); };
  env.updateAddress = [](const boost::asio::ip::address& a) { i2p::context.UpdateAddress(a); };
  env.updatePeerRouterInfo = [](std::shared_ptr<const i2p::data::RouterInfo> r) { transports.UpdatePeerRouterInfo(std::move(r)); };
  // The family argument is ignored, since the profile hands out one last endpoint. CreateSession
  // therefore compares the endpoint's family with the wanted address itself.
  env.lastEndpoint = [](const i2p::data::IdentHash& ident, bool) {
    auto profile = i2p::data::FindOrCreateRouterProfile(ident);
    return profile ? profile->GetLastEndpoint() : boost::asio::ip::udp::endpoint();
  };
  env.storeLastEndpoint = [](const i2p::data::IdentHash& ident, const boost::asio::ip::udp::endpoint& ep) {
    if (auto profile = i2p::data::FindOrCreateRouterProfile(ident)) profile->SetLastEndpoint(ep);
  };
  env.findRouter = [](const i2p::data::IdentHash& ident) -> std::shared_ptr<const i2p::data::RouterInfo> {
    // A record read from disk keeps its wire bytes there until someone needs them.
    auto r = i2p::data::netdb.FindRouter(ident);
    // An unreachable router and one whose wire bytes can't be loaded are reported like an unknown
    // one, so callers need a single null check.
    if (!r || r->IsUnreachable() || !i2p::data::netdb.PopulateRouterInfoBuffer(r)) return nullptr;
    return r;
  };
  env.sign = [](const uint8_t* data, size_t len, uint8_t* signature) {
    i2p::context.GetPrivateKeys().Sign(data, len, signature);
  };
  env.signatureLen = [] { return i2p::context.GetPrivateKeys().GetSignatureLen(); };
  env.acceptsTunnels = [] { return i2p::context.AcceptsTunnels(); };
  env.routerStatus = [](bool v4) { return int(v4 ? i2p::context.GetStatus() : i2p::context.GetStatusV6()); };
  env.routerError = [](bool v4) { return int(v4 ? i2p::context.GetError() : i2p::context.GetErrorV6()); };
  // The number is cast without a check, so callers must pass values of RouterStatus;
  // setRouterError does the same with RouterError.
  env.setRouterStatus = [](bool v4, int status) {
    if (v4)
      i2p::context.ChangeNetworkStatusV4(i2p::RouterStatus(status));
    else
      i2p::context.ChangeNetworkStatusV6(i2p::RouterStatus(status));
  };
  env.setRouterError = [](bool v4, int error) {
    if (v4)
      i2p::context.SetError(i2p::RouterError(error));
    else
      i2p::context.SetErrorV6(i2p::RouterError(error));
  };
  env.isTesting = [](bool v4) { return v4 ? i2p::context.GetTesting() : i2p::context.GetTestingV6(); };
  env.setTesting = [](bool v4, bool on) {
    if (v4)
      i2p::context.SetTesting(on);
    else
      i2p::context.SetTestingV6(on);
  };
  env.addIntroducer = [](const i2p::data::RouterInfo::Introducer& in, bool v4) {
    return i2p::context.AddSSU2Introducer(in, v4);
  };
  env.removeIntroducer = [](const i2p::data::IdentHash& h, bool v4) { i2p::context.RemoveSSU2Introducer(h, v4); };
  env.updateIntroducer = [](const i2p::data::IdentHash& h, bool v4, uint32_t tag, uint32_t exp) {
    i2p::context.UpdateSSU2Introducer(h, v4, tag, exp);
  };
  env.clearIntroducers = [](bool v4) { i2p::context.ClearSSU2Introducers(v4); };
  // The two arguments are one flag for each family, so just the named family is marked
  // unreachable.
  env.setUnreachable = [](bool v4) { i2p::context.SetUnreachable(v4, !v4); };
  env.randomIntroducer = [](bool v4, const std::set<i2p::data::IdentHash>& excluded) {
    return i2p::data::netdb.GetRandomSSU2Introducer(v4, excluded);
  };
  env.requestRouter = [](const i2p::data::IdentHash& ident) { i2p::data::netdb.RequestDestination(ident, nullptr, true); };
  return env;
}

// The sockets run on the receive service and the timers on the server's own io_context. Their
// handlers thus run on different threads, and moving one of them to the other context would change
// which state it may touch without a lock.
SSU2Server::SSU2Server()
    : RunnableServiceWithWork("SSU2"),
      m_Env(DefaultSSU2ServerEnvironment()),
      m_SocketV4(m_ReceiveService.GetIOService()),
      m_SocketV6(m_ReceiveService.GetIOService()),
      m_TerminationTimer(GetIOService()),
      m_CleanupTimer(GetIOService()),
      m_ResendTimer(GetIOService()),
      m_IntroducersUpdateTimer(GetIOService()),
      m_IntroducersUpdateTimerV6(GetIOService()),
      m_Rng(uint32_t(i2p::util::ClockSeed())) {}

SSU2Server::SSU2Server(boost::asio::io_context&) : SSU2Server() {}

// Stop comes first: it ends both threads and returns the queued packets, so nothing is using the
// pools when they are emptied.
SSU2Server::~SSU2Server() {
  Stop();
  m_PacketsPool.CleanUpMt();
  m_DataPhasePools->CleanUp();
}

// Must run before Start, which binds the sockets to the stored addresses. An unspecified address
// is ignored, and the family's earlier setting stays.
void SSU2Server::SetLocalAddress(const boost::asio::ip::address& addr) {
  if (addr.is_unspecified()) return;
  uint16_t mtu = 0;
  if (addr.is_v6()) {
    m_AddressV6 = addr;
    i2p::config::QueryOption("ssu2.mtu6", mtu);
  } else {
    m_AddressV4 = addr;
    i2p::config::QueryOption("ssu2.mtu4", mtu);
  }
  if (!mtu) return;  // the transports manager took the interface's MTU
  // A configured value outside the limits is pulled to the nearer one, and not refused.
  if (m_Env.setMTU) m_Env.setMTU(std::clamp(int(mtu), SSU2_MIN_MTU, SSU2_MAX_MTU), addr.is_v4());
}

void SSU2Server::Start(const std::vector<boost::asio::ip::address>& addrs) {
  for (const auto& a : addrs) SetLocalAddress(a);
  Start();
}

void SSU2Server::Start() {
  // A second Start on a running server does nothing, so the open sockets and armed timers are not
  // doubled.
  if (IsRunning()) return;
  m_Local = m_Env.localRouter ? m_Env.localRouter() : nullptr;
  // The record from the callback is shared, so a differing version is set on a private copy and
  // not in the shared object.
  if (m_Local && m_Local->version != m_Version) {
    auto local = std::make_shared<SSU2LocalRouter>(*m_Local);
    local->version = m_Version;
    m_Local = local;
  }
  StartThread();
  i2p::config::QueryOption("ssu2.published", m_IsPublished);
  i2p::config::QueryOption("nettime.frompeers", m_SyncClockFromPeers);
  bool found = false;
  auto addresses = m_Env.localAddresses ? m_Env.localAddresses() : nullptr;
  if (m_IsThroughProxy) {
    // No socket of our own towards the peers: the IPv4 one opens for the proxy's relay.
    if (addresses && m_Local)
      for (const auto& a : *addresses)
        if (a && a->IsSSU2()) found = true;
    // With a proxy, one SSU2 address of either family is enough to go on. The control connection
    // is opened from the receive service's context, as its handlers run there.
    if (found) {
      SetProxyMTUs();
      boost::asio::post(m_ReceiveService.GetIOService(), [this] { OpenProxyControl(); });
    }
  } else if (addresses && m_Local) {
    // The list may hold the same address object in more than one slot. Remembering the objects
    // already handled keeps a dual-family address, whose two sockets open in one pass, from being
    // processed again.
    const i2p::data::RouterInfo::Address* opened[2] = {nullptr, nullptr};
    for (const auto& a : *addresses) {
      if (!a || !a->IsSSU2() || a.get() == opened[0] || a.get() == opened[1]) continue;
      // The port is taken from the address, then from ssu2.port, then from port; the first value
      // other than 0 wins. With 0 everywhere this address is skipped, but the next one still gets
      // its chance.
      uint16_t port = uint16_t(a->port);
      if (!port) i2p::config::QueryOption("ssu2.port", port);
      if (!port) i2p::config::QueryOption("port", port);
      if (!port) {
        LogPrint(eLogCritical, "SSU2: Can't start server because port not specified");
        continue;
      }
      if (a->IsV4() && !m_SocketV4.is_open()) {
        i2p::config::QueryOption("ssu2.firewalled4", m_IsForcedFirewalled4);
        LogPrint(eLogDebug, "SSU2: Opening IPv4 socket at Start");
        OpenSocket(udp::endpoint(m_AddressV4, port));
        // The first read is posted to the receive service and waits there until its thread starts
        // further down. If opening failed and left the socket closed, Receive returns without
        // reading.
        boost::asio::post(m_ReceiveService.GetIOService(), [this] { Receive(m_SocketV4); });
        found = true;
      }
      if (a->IsV6() && !m_SocketV6.is_open()) {
        i2p::config::QueryOption("ssu2.firewalled6", m_IsForcedFirewalled6);
        LogPrint(eLogDebug, "SSU2: Opening IPv6 socket at Start");
        OpenSocket(udp::endpoint(m_AddressV6, port));
        boost::asio::post(m_ReceiveService.GetIOService(), [this] { Receive(m_SocketV6); });
        found = true;
      }
      opened[opened[0] ? 1 : 0] = a.get();
    }
  }
  // Read before the "SSU2r" thread starts: through a proxy that thread opens and closes the
  // IPv4 socket towards the relay from then on.
  const bool v4 = !m_IsThroughProxy && m_SocketV4.is_open(), v6 = !m_IsThroughProxy && m_SocketV6.is_open();
  if (found) m_ReceiveService.StartThread();
  // The timers belong to the server thread, so they are armed by a task on it. The introducer
  // timers are armed just for families that have an open socket of their own.
  boost::asio::post(GetIOService(), [this, v4, v6] {
    ArmTerminationTimer();
    ArmCleanupTimer();
    ArmResendTimer(false);
    if (v4) ArmIntroducersTimer(true);
    if (v6) ArmIntroducersTimer(false);
  });
}

void SSU2Server::OpenSocket(const udp::endpoint& ep) {
  // Also used to reopen a socket after a receive error, which is why an open one is closed first.
  // Failures are logged and not thrown, so Start goes on with the other family.
  auto& socket = SocketFor(ep.address().is_v4());
  boost::system::error_code ec;
  try {
    if (socket.is_open()) socket.close();
    socket.open(ep.protocol());
    // Without this an IPv6 socket on the unspecified address could claim the IPv4 side of the port
    // too, and the IPv4 socket on the same port would fail to bind.
    if (ep.address().is_v6()) socket.set_option(boost::asio::ip::v6_only(true));
    const uint64_t limit = m_Env.bandwidthLimit ? m_Env.bandwidthLimit() : 0;
    // The buffer grows with the bandwidth limit: a limit of 5000 gives 5000 * 1024 / 5 = 1024000
    // bytes before the clamp. A limit of 0 ends at the minimum.
    const int size = int(std::clamp<uint64_t>(limit * 1024 / 5, SSU2_SOCKET_MIN_BUFFER_SIZE, SSU2_SOCKET_MAX_BUFFER_SIZE));
    socket.set_option(udp::socket::receive_buffer_size(size));
    socket.set_option(udp::socket::send_buffer_size(size));
    udp::socket::receive_buffer_size r;
    udp::socket::send_buffer_size s;
    socket.get_option(r);
    socket.get_option(s);
    // Linux reports twice the size it was asked for (the kernel's bookkeeping share).
    auto granted = [size](int got) { return got == size || got == 2 * size; };
    if (granted(r.value()) && granted(s.value())) {
      LogPrint(eLogInfo, "SSU2: Socket receive buffer size: ", size);
      LogPrint(eLogInfo, "SSU2: Socket send buffer size: ", size);
    } else {
      LogPrint(eLogWarning, "SSU2: Socket receive buffer size: requested = ", size, ", got = ", r.value());
      LogPrint(eLogWarning, "SSU2: Socket send buffer size: requested = ", size, ", got = ", s.value());
    }
    // Sends run on the server thread, so a full socket buffer must return would_block at once and
    // not stall all sessions.
    socket.non_blocking(true);
  } catch (const std::exception& ex) {
    LogPrint(eLogCritical, "SSU2: Failed to open socket on ", ep.address().to_string(), ":", ep.port(), ": ", ex.what());
    return;
  }
  socket.bind(ep, ec);
  if (ec) {
    boost::system::error_code ec2;
    const auto local = socket.local_endpoint(ec2);
    LogPrint(eLogWarning, "SSU2: Failed to bind to ", ep.address().to_string(), ":", ep.port(), ": ", ec.message(),
             ". Actual endpoint is ", local.address().to_string(), ":", local.port());
    return;
  }
  LogPrint(eLogInfo, "SSU2: Start listening on ", ep.address().to_string(), ":", ep.port());
}

// Must not be called on the server thread: the wait below needs that thread to run the posted
// task, so it would wait for itself. The sessions end first, while the sockets can still carry
// their last messages.
void SSU2Server::Stop() {
  if (IsRunning()) {
    // The task holds the promise: it may still be inside set_value when the wait returns.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(GetIOService(), [this, done] {
      m_TerminationTimer.cancel();
      m_CleanupTimer.cancel();
      m_ResendTimer.cancel();
      m_IntroducersUpdateTimer.cancel();
      m_IntroducersUpdateTimerV6.cancel();
      m_Introducers.clear();
      m_IntroducersV6.clear();
      // Works on a copy, because ending a session may remove it from m_Sessions, which would break
      // a loop over the map itself.
      std::vector<std::shared_ptr<SSU2Session>> sessions;
      for (auto& it : m_Sessions) sessions.push_back(it.second);
      for (auto& s : sessions) {
        s->RequestTermination(eSSU2TerminationReasonRouterShutdown);
        s->Terminate();
      }
      std::vector<std::shared_ptr<SSU2Session>> pending;
      {
        // The lock covers the copying alone. RemovePendingOutgoingSession takes the same mutex, so
        // terminating a session under it could deadlock.
        std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
        for (auto& it : m_PendingOutgoingSessions) pending.push_back(it.second);
      }
      for (auto& s : pending) s->Terminate();
      done->set_value();
    });
    finished.wait();
  }
  if (m_ReceiveService.IsRunning()) {
    // The sockets are closed on the thread that reads them. Closing aborts the pending receive,
    // and HandleReceivedFrom does not ask for another after an abort.
    boost::asio::post(m_ReceiveService.GetIOService(), [this] {
      boost::system::error_code ec;
      m_SocketV4.close(ec);
      m_SocketV6.close(ec);
      CloseProxyControl();
      if (m_ProxyReconnectTimer) m_ProxyReconnectTimer->cancel();
      m_ProxyRelayEndpoint.store(nullptr);
    });
    m_ReceiveService.StopThread();
  }
  // Repeated for a receive service that never ran, where the task above was not posted. By now
  // that thread has ended, so closing from here meets no other user.
  CloseProxyControl();
  m_ProxyReconnectTimer.reset();
  m_ProxyRelayEndpoint.store(nullptr);
  boost::system::error_code ec;
  m_SocketV4.close(ec);
  m_SocketV6.close(ec);
  if (IsRunning()) RunnableService::StopThread(true);
  m_Sessions.clear();
  m_LastSession.reset();
  {
    std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
    m_SessionsByRouterHash.clear();
  }
  {
    std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
    m_PendingOutgoingSessions.clear();
  }
  m_Relays.clear();
  m_PeerTests.clear();
  m_RequestedPeerTests.clear();
  {
    std::lock_guard<std::mutex> l(m_ConnectedRecentlyMutex);
    m_ConnectedRecently.clear();
  }
  // Packets that were received but not yet dispatched go back to the pool; dropping the list alone
  // would lose them, as it holds plain pointers.
  std::list<Packet*> queued;
  {
    std::lock_guard<std::mutex> l(m_ReceivedPacketsMutex);
    queued.swap(m_ReceivedPackets);
  }
  for (auto* p : queued) ReleasePacket(p);
}

std::vector<boost::asio::ip::udp::endpoint> SSU2Server::GetLocalEndpoints() const {
  std::vector<udp::endpoint> eps;
  boost::system::error_code ec;
  for (const auto* s : {&m_SocketV4, &m_SocketV6})
    if (s->is_open()) {
      auto ep = s->local_endpoint(ec);
      if (!ec) eps.push_back(ep);
    }
  return eps;
}

uint16_t SSU2Server::GetPort(bool v4) const {
  boost::system::error_code ec;
  // Through a proxy the IPv4 socket serves both families, so its port is the answer for IPv6 as
  // well. A closed socket or a failed query gives 0.
  const auto& s = v4 || m_IsThroughProxy ? m_SocketV4 : m_SocketV6;
  if (!s.is_open()) return 0;
  auto ep = s.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

bool SSU2Server::IsSupported(const boost::asio::ip::address& addr) const {
  if (m_IsThroughProxy) return m_SocketV4.is_open();  // the relay reaches both families
  return addr.is_v4() ? m_SocketV4.is_open() : m_SocketV6.is_open();
}

// ---------------------------------------------------------------------------------------
// Receiving

SSU2Server::Packet* SSU2Server::AcquirePacket() {
  Packet* p = m_PacketsPool.AcquireMt();  // not zero-filled: only the len bytes read are used
  // A packet from the pool may still carry the length and sender of its last use, so both are
  // reset before the next read.
  p->len = 0;
  p->from = udp::endpoint();
  return p;
}

// Keeps one asynchronous read per socket. The packet belongs to the handler from here on, which
// must either queue it or release it, and must call Receive again to keep the socket alive.
void SSU2Server::Receive(udp::socket& socket) {
  if (!socket.is_open()) return;
  Packet* packet = AcquirePacket();
  socket.async_receive_from(boost::asio::buffer(packet->buf, SSU2_MAX_PACKET_SIZE), packet->from,
                            [this, packet, &socket](const boost::system::error_code& ec, size_t bytes) {
                              HandleReceivedFrom(ec, bytes, packet, socket);
                            });
}

namespace {
// The system's reports of ICMP errors caused by earlier sends.
bool IsIcmpReport(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  return ec == e::connection_refused || ec == e::connection_reset || ec == e::network_reset ||
         ec == e::network_unreachable || ec == e::host_unreachable;
}
}  // namespace

void SSU2Server::HandleReceivedFrom(const boost::system::error_code& ec, size_t bytes, Packet* packet,
                                    udp::socket& socket) {
  // An ICMP report concerns an earlier send and not this socket's health. It comes with no data,
  // so it passes on to the short-packet branch, which releases the packet and reads again.
  if (ec && !IsIcmpReport(ec)) {
    ReleasePacket(packet);
    if (ec == boost::asio::error::operation_aborted) return;
    LogPrint(eLogError, "SSU2: Receive error: code ", ec.value(), ": ", ec.message());
    // Through a proxy, a broken socket means a broken association, so the whole association is
    // built anew. No read is started here.
    if (m_IsThroughProxy) {
      DropProxyAssociation();
      OpenProxyControl();
      return;
    }
    LogPrint(eLogCritical, "SSU2: Reopening socket in HandleReceivedFrom: code ", ec.value(), ": ", ec.message());
    // The local endpoint must be read before OpenSocket closes the socket, so that the new one
    // listens on the same port that peers know.
    boost::system::error_code ec2;
    const auto local = socket.local_endpoint(ec2);
    if (!ec2) OpenSocket(local);
    Receive(socket);
    return;
  }
  m_NumWakeUps++;
  if (m_Env.updateReceivedBytes) m_Env.updateReceivedBytes(bytes);
  if (bytes < SSU2_MIN_RECEIVED_PACKET_SIZE) {
    ReleasePacket(packet);
    Receive(socket);
    return;
  }
  packet->len = bytes;
  // One wake-up collects more than the packet that caused it: ReceiveMore takes what is already
  // waiting, and the whole batch is queued under one lock with one wake-up of the server thread.
  std::list<Packet*> batch{packet};
  ReceiveMore(socket, batch);
  if (batch.size() == 1)
    EnqueueReceived(packet);
  else
    EnqueueReceived(batch);
  Receive(socket);
}

void SSU2Server::ReceiveMore(udp::socket& socket, std::list<Packet*>& batch) {
  // Reads without waiting until the socket runs dry or the batch is full. The cap lets the batch
  // reach the server thread even when datagrams arrive as fast as they are read.
  while (batch.size() < SSU2_MAX_NUM_PACKETS_PER_BATCH) {
    const size_t want = std::min(SSU2_MAX_NUM_PACKETS_PER_READ, SSU2_MAX_NUM_PACKETS_PER_BATCH - batch.size());
    Packet* packets[SSU2_MAX_NUM_PACKETS_PER_READ];
    mmsghdr msgs[SSU2_MAX_NUM_PACKETS_PER_READ];
    iovec iovs[SSU2_MAX_NUM_PACKETS_PER_READ];
    std::memset(msgs, 0, sizeof(msgs));
    for (size_t i = 0; i < want; i++) {
      packets[i] = AcquirePacket();
      iovs[i].iov_base = packets[i]->buf;
      iovs[i].iov_len = SSU2_MAX_PACKET_SIZE;
      // The kernel writes the sender straight into the endpoint's own storage, offered at full
      // capacity so that either family fits. It does not update the endpoint's length, which is
      // why resize is needed after the call.
      msgs[i].msg_hdr.msg_name = packets[i]->from.data();
      msgs[i].msg_hdr.msg_namelen = socklen_t(packets[i]->from.capacity());
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(socket.native_handle(), msgs, unsigned(want), MSG_DONTWAIT, nullptr);
    const size_t got = n > 0 ? size_t(n) : 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      const boost::system::error_code e(errno, boost::system::system_category());
      if (!IsIcmpReport(e)) LogPrint(eLogError, "SSU2: receive_from error: code ", e.value(), ": ", e.message());
    }
    for (size_t i = 0; i < want; i++) {
      Packet* p = packets[i];
      // Slots that the kernel did not fill, and packets whose sender address did not fit, go
      // straight back to the pool.
      if (i >= got || msgs[i].msg_hdr.msg_namelen > p->from.capacity()) {
        ReleasePacket(p);
        continue;
      }
      p->from.resize(msgs[i].msg_hdr.msg_namelen);
      p->len = msgs[i].msg_len;
      if (m_Env.updateReceivedBytes) m_Env.updateReceivedBytes(p->len);
      // Short datagrams still count as received traffic, but they are not queued.
      if (p->len >= SSU2_MIN_RECEIVED_PACKET_SIZE)
        batch.push_back(p);
      else
        ReleasePacket(p);
    }
    // Fewer packets than asked for means the socket has run dry or failed. If 8 were wanted and 5
    // came, another call would most likely find nothing.
    if (got < want) break;
  }
}

void SSU2Server::EnqueueReceived(Packet* p) {
  // Single packets obey the same limit as batches, or datagrams paced one per wake-up would
  // grow the queue without bound while the server thread lags.
  bool wasEmpty, dropped = false;
  {
    std::lock_guard<std::mutex> l(m_ReceivedPacketsMutex);
    wasEmpty = m_ReceivedPackets.empty();
    if (m_ReceivedPackets.size() >= SSU2_MAX_RECEIVED_QUEUE_SIZE) {
      LogPrint(eLogError, "SSU2: Received queue size ", m_ReceivedPackets.size(), " exceeds max size ",
               SSU2_MAX_RECEIVED_QUEUE_SIZE);
      dropped = true;
    } else
      m_ReceivedPackets.push_back(p);
  }
  if (dropped) {
    m_NumDroppedPackets++;
    ReleasePacket(p);
  }
  // A queue that was not empty already has a drain posted that has not run yet, and that drain
  // takes the whole list. Just the packet that makes the queue non-empty has to post one.
  if (wasEmpty) boost::asio::post(GetIOService(), [this] { DrainReceivedQueue(); });
}

void SSU2Server::EnqueueReceived(std::list<Packet*>& batch) {
  bool post = false;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> l(m_ReceivedPacketsMutex);
    // The size is tested before the batch is added, so the queue can pass the limit by up to one
    // batch less one packet. A batch is taken or dropped as a whole.
    if (m_ReceivedPackets.size() >= SSU2_MAX_RECEIVED_QUEUE_SIZE) {
      LogPrint(eLogError, "SSU2: Received queue size ", m_ReceivedPackets.size(), " exceeds max size ",
               SSU2_MAX_RECEIVED_QUEUE_SIZE);
      dropped = true;
      // A drop also posts a drain. If another one empties the queue first, DispatchBatch returns
      // at once on the empty list.
      post = true;
    } else {
      post = m_ReceivedPackets.empty();
      // Splicing moves the list nodes without copying or allocating under the lock, and leaves
      // batch empty, so the packets have one owner at a time.
      m_ReceivedPackets.splice(m_ReceivedPackets.end(), batch);
    }
  }
  if (dropped) {
    m_NumDroppedBatches++;
    for (auto* p : batch) ReleasePacket(p);
    batch.clear();
  }
  if (post) boost::asio::post(GetIOService(), [this] { DrainReceivedQueue(); });
}

size_t SSU2Server::GetReceivedQueueSize() const {
  std::lock_guard<std::mutex> l(m_ReceivedPacketsMutex);
  return m_ReceivedPackets.size();
}

void SSU2Server::DrainReceivedQueue() {
  std::list<Packet*> packets;
  {
    // Swapping the list out keeps the lock short: the receiving thread can go on queueing while
    // the sessions work through these packets.
    std::lock_guard<std::mutex> l(m_ReceivedPacketsMutex);
    packets.swap(m_ReceivedPackets);
  }
  DispatchBatch(packets);
}

void SSU2Server::DispatchBatch(std::list<Packet*>& packets) {
  if (packets.empty()) return;
  if (m_IsThroughProxy) {
    // Only the relay of the current association speaks UDP with us; anything else could
    // claim any peer's endpoint in its header.
    auto relay = m_ProxyRelayEndpoint.load();
    for (auto* p : packets)
      if (relay && p->from == *relay) DispatchRelayedDatagram(p->buf, p->len);
  } else {
    SendBatch batch(*this);  // what the datagrams cause (acknowledgements, released data) goes together
    for (auto* p : packets) DispatchDatagram(p->buf, p->len, p->from);
    for (auto* p : packets) ReleasePacket(p);
    packets.clear();
    // Runs while the SendBatch above still lives, so what the last session sends at the end of the
    // batch joins the gathered datagrams.
    FlushLastSession();
    return;
  }
  for (auto* p : packets) ReleasePacket(p);
  packets.clear();
  FlushLastSession();
}

void SSU2Server::FlushLastSession() {
  // Called when the datagrams switch to another session and at the end of a batch, so a run of
  // datagrams for one session causes a single AfterReceiveBatch. Sessions in other states are
  // passed over.
  if (!m_LastSession) return;
  const int state = m_LastSession->GetState();
  if (state == eSSU2SessionStateEstablished || state == eSSU2SessionStateClosing) m_LastSession->AfterReceiveBatch();
}

void SSU2Server::DispatchDatagram(uint8_t* buf, size_t len, const udp::endpoint& from) {
  if (len < SSU2_MIN_PACKET_SIZE || !m_Local) return;
  // The destination ID is masked with our intro key, so it can be looked up before anything is
  // decrypted. Without a local router there is no key, and the datagram is dropped above.
  const uint64_t connID = SSU2RecoverDestConnID(buf, len, m_Local->introKey.data());
  // Datagrams tend to come in runs for one session, so the last session found is kept and the map
  // lookup skipped. The previous session is flushed before the switch. An ID that matches nothing
  // sets the pointer to null.
  if (!m_LastSession || m_LastSession->GetSourceConnID() != connID) {
    if (m_LastSession) FlushLastSession();
    auto it = m_Sessions.find(connID);
    m_LastSession = it != m_Sessions.end() ? it->second : nullptr;
  }
  if (m_LastSession) {
    switch (m_LastSession->GetState()) {
      case eSSU2SessionStateSessionCreatedSent:
        // A confirmation that fails ends the handshake, and the kept pointer is cleared so that
        // the next datagram looks its session up afresh.
        if (!m_LastSession->ProcessSessionConfirmed(buf, len)) {
          m_LastSession->Done();
          m_LastSession.reset();
        }
        break;
      case eSSU2SessionStateSessionConfirmedSent:
      case eSSU2SessionStateEstablished:
        m_LastSession->ReceiveDataPacket(buf, len, from);
        break;
      case eSSU2SessionStateClosing:
        m_LastSession->ReceiveDataPacket(buf, len, from);
        // The pointer and the state are tested again because handling the packet may have finished
        // the session, and RemoveSession clears m_LastSession.
        if (m_LastSession && m_LastSession->GetState() == eSSU2SessionStateClosing)
          m_LastSession->RequestTermination(eSSU2TerminationReasonIdleTimeout);
        break;
      case eSSU2SessionStateClosingConfirmed:
      case eSSU2SessionStateTerminated:
        // The datagram is dropped, and the finished session is no longer kept alive by this
        // pointer.
        m_LastSession.reset();
        break;
      case eSSU2SessionStatePeerTest:
        // The sender becomes the session's endpoint only once the message verified.
        m_LastSession->ReceiveOutOfSessionPeerTest(buf, len, from);
        break;
      case eSSU2SessionStateIntroduced:
        // Likewise: a HolePunch moves the session only once it verified.
        m_LastSession->ReceiveHolePunch(buf, len, from);
        break;
      case eSSU2SessionStateHolePunch: {
        // The local reference keeps the session alive through the call, even if the handling
        // clears m_LastSession.
        auto s = m_LastSession;
        std::vector<uint8_t> copy(buf, buf + len);
        SSU2MaskConnID(copy.data(), len, m_Local->introKey.data());
        s->ReceiveFirstPacket(connID, copy.data(), len);
        break;
      }
      default:
        LogPrint(eLogWarning, "SSU2: Invalid session state ", m_LastSession->GetState());
    }
    return;
  }
  // Replies to our own handshake are masked with the peer's intro key, so the ID recovered with
  // ours means nothing for them. They are matched by the sender's endpoint, the key of the pending
  // table.
  auto pending = FindPendingOutgoingSession(from);
  if (pending && IsFirstPacketOfIncoming(buf, len)) pending.reset();  // the peer dials us as we dial it
  if (pending) {
    // A SessionCreated is expected just after a SessionRequest. When it is not due, or the
    // datagram does not pass as one, the same datagram is tried as a Retry. After success the
    // session leaves the pending table.
    if (pending->GetState() == eSSU2SessionStateSessionRequestSent && pending->ProcessSessionCreated(buf, len))
      RemovePendingOutgoingSession(from);
    else
      pending->ProcessRetry(buf, len);
    return;
  }
  // These filters come after the lookups, so they stop strangers but not the datagrams of sessions
  // already under way.
  if ((m_Env.isInReservedRange && m_Env.isInReservedRange(from.address())) || !from.port() ||
      (m_Env.isBanned && m_Env.isBanned(from.address()))) {
    static i2p::log::RateLimitedLog refusedEndpoint;  // outside input: once a minute
    refusedEndpoint.Print(eLogWarning, "SSU2: Incoming packet received from invalid or banned endpoint ",
                          from.address().to_string(), ":", from.port());
    return;
  }
  // With a long queue, new sessions are refused first, because a handshake costs more work than it
  // saves. Existing and pending sessions were served above and are not affected.
  const size_t queued = GetReceivedQueueSize();
  if (queued >= SSU2_RECEIVED_QUEUE_SIZE_THRESHOLD) {
    m_NumRefusedIncoming++;
    static i2p::log::RateLimitedLog droppedSession;
    droppedSession.Print(eLogWarning, "SSU2: Incoming session dropped from ", from.address().to_string(), ":",
                         from.port(), ". Queue size ", queued, " exceeds ", SSU2_RECEIVED_QUEUE_SIZE_THRESHOLD);
    return;
  }
  // The new session is in no table yet. It outlives this call just if the handling of its first
  // packet stores it somewhere; otherwise it ends with this local pointer.
  auto session = std::make_shared<SSU2Session>(*this);
  session->SetRemoteEndpoint(from);
  session->SetMTU(SSU2_MAX_MTU);
  session->NegotiateVersion(m_Version);
  std::vector<uint8_t> copy(buf, buf + len);
  SSU2MaskConnID(copy.data(), len, m_Local->introKey.data());
  session->ReceiveFirstPacket(connID, copy.data(), len);
}

bool SSU2Server::IsFirstPacketOfIncoming(const uint8_t* buf, size_t len) const {
  // A Retry or SessionCreated is masked with the peer's intro key; a TokenRequest or
  // SessionRequest to us with our own, so only then does our key show its type, a version we
  // know and our network id.
  if (len < SSU2_MIN_PACKET_SIZE || len > SSU2_MAX_PACKET_SIZE || !m_Local) return false;
  uint8_t header[SSU2_MAX_PACKET_SIZE];  // the masks take their nonces from the packet's end
  std::memcpy(header, buf, len);
  SSU2MaskHeader(header, len, m_Local->introKey.data(), m_Local->introKey.data());
  // Bytes 12, 13 and 14 hold type, version and network ID. If another key left them random, 2
  // types, 3 versions and 1 network would match by chance in 6 of 16777216 cases, about one in 2.8
  // million.
  return (header[12] == eSSU2TokenRequest || header[12] == eSSU2SessionRequest) && header[13] >= 2 &&
         header[13] <= 4 && header[14] == m_Local->networkId;
}

// ---------------------------------------------------------------------------------------
// Sending

void SSU2Server::Send(const uint8_t* header, size_t headerLen, const uint8_t* payload, size_t payloadLen,
                      const udp::endpoint& to) {
  Send(header, headerLen, nullptr, 0, payload, payloadLen, to);
}

void SSU2Server::Send(const uint8_t* header, size_t headerLen, const uint8_t* headerX, size_t headerXLen,
                      const uint8_t* payload, size_t payloadLen, const udp::endpoint& to) {
  // A datagram may come in three pieces, which saves the caller from joining them. There are three
  // ways out: through the proxy's relay, into the batch of the calling thread, or straight to the
  // socket.
  if (m_IsThroughProxy) {
    SendViaProxyRelay(header, headerLen, headerX, headerXLen, payload, payloadLen, to);
    return;
  }
  auto& socket = SocketFor(to.address().is_v4());
  if (!socket.is_open()) return;
  const size_t total = headerLen + headerXLen + payloadLen;
  // Relaxed order is enough, as a thread compares the owner just with its own ID, which it alone
  // stores and clears. Other threads see a mismatch and send directly, as does a datagram too
  // large for a slot.
  if (total <= SSU2_MAX_PACKET_SIZE && m_SendBatchOwner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    if (m_SendBatchDatagrams.size() < SSU2_MAX_NUM_PACKETS_PER_SEND)
      m_SendBatchDatagrams.resize(SSU2_MAX_NUM_PACKETS_PER_SEND);
    // The pieces are copied because the caller's buffers may be reused before the flush. A full
    // batch is flushed at once and collection goes on from slot 0.
    auto& d = m_SendBatchDatagrams[m_NumSendBatchDatagrams++];
    if (headerLen) std::memcpy(d.buf, header, headerLen);
    if (headerXLen) std::memcpy(d.buf + headerLen, headerX, headerXLen);
    if (payloadLen) std::memcpy(d.buf + headerLen + headerXLen, payload, payloadLen);
    d.len = total;
    d.to = to;
    if (m_NumSendBatchDatagrams == SSU2_MAX_NUM_PACKETS_PER_SEND) FlushSendBatch();
    return;
  }
  std::array<boost::asio::const_buffer, 3> bufs = {boost::asio::buffer(header, headerLen),
                                                   boost::asio::buffer(headerX, headerXLen),
                                                   boost::asio::buffer(payload, payloadLen)};
  boost::system::error_code ec;
  // A failed send is logged and not repeated here, and its bytes are not counted. A full socket
  // buffer is logged at a lower level than other errors.
  socket.send_to(bufs, to, 0, ec);
  if (ec) {
    LogPrint(ec == boost::asio::error::would_block ? eLogInfo : eLogError, "SSU2: Send exception: ", ec.message(),
             " to ", to.address().to_string(), ":", to.port());
    return;
  }
  if (m_Env.updateSentBytes) m_Env.updateSentBytes(headerLen + headerXLen + payloadLen);
}

// Batches nest on one thread by a depth count. When another thread owns the batch the result is
// false, and the caller's datagrams go out one by one, so EndSendBatch must not be called for it.
bool SSU2Server::BeginSendBatch() {
  const auto self = std::this_thread::get_id();
  if (m_SendBatchOwner.load() == self) {
    m_SendBatchDepth++;
    return true;
  }
  std::thread::id none;
  if (!m_SendBatchOwner.compare_exchange_strong(none, self)) return false;
  m_SendBatchDepth = 1;
  return true;
}

void SSU2Server::EndSendBatch() {
  if (--m_SendBatchDepth) return;
  // The flush must come before the owner is cleared; otherwise another thread could claim the
  // batch and write into slots that are still being sent.
  FlushSendBatch();
  m_SendBatchOwner.store(std::thread::id());
}

void SSU2Server::FlushSendBatch() {
  const size_t count = m_NumSendBatchDatagrams;
  m_NumSendBatchDatagrams = 0;
  // runs of one address family go to their socket in one call each
  for (size_t first = 0; first < count;) {
    // Datagrams keep their order. A batch of two IPv4, one IPv6 and one IPv4 takes three calls,
    // with 2, 1 and 1 datagrams. A run whose socket is closed is dropped, just as Send does with a
    // single one.
    const bool v4 = m_SendBatchDatagrams[first].to.address().is_v4();
    size_t end = first + 1;
    while (end < count && m_SendBatchDatagrams[end].to.address().is_v4() == v4) end++;
    auto& socket = SocketFor(v4);
    if (socket.is_open()) SendGathered(socket, &m_SendBatchDatagrams[first], end - first);
    first = end;
  }
}

void SSU2Server::SendGathered(udp::socket& socket, OutgoingDatagram* first, size_t count) {
  // The arrays are of fixed size, so count must not exceed SSU2_MAX_NUM_PACKETS_PER_SEND. The
  // batch keeps to that because Send flushes when it reaches this number.
  mmsghdr msgs[SSU2_MAX_NUM_PACKETS_PER_SEND];
  iovec iovs[SSU2_MAX_NUM_PACKETS_PER_SEND];
  std::memset(msgs, 0, sizeof(mmsghdr) * count);
  for (size_t i = 0; i < count; i++) {
    iovs[i].iov_base = first[i].buf;
    iovs[i].iov_len = first[i].len;
    msgs[i].msg_hdr.msg_name = first[i].to.data();
    msgs[i].msg_hdr.msg_namelen = socklen_t(first[i].to.size());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < count) {
    // The kernel may accept fewer than offered and reports an error just when the first one fails.
    // With 5 datagrams of which the third is bad, the calls send 2, fail once, skip one and send
    // the last 2.
    const int n = ::sendmmsg(socket.native_handle(), msgs + done, unsigned(count - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // as a single send would: this datagram is reported and skipped, the next ones go
      const boost::system::error_code ec(errno, boost::system::system_category());
      const auto& to = first[done].to;
      LogPrint(ec == boost::asio::error::would_block ? eLogInfo : eLogError, "SSU2: Send exception: ", ec.message(),
               " to ", to.address().to_string(), ":", to.port());
      done++;
      continue;
    }
    for (int i = 0; i < n; i++)
      if (m_Env.updateSentBytes) m_Env.updateSentBytes(first[done + size_t(i)].len);
    done += size_t(n);
  }
}

// ---------------------------------------------------------------------------------------
// Outgoing sessions and peer tests

bool SSU2Server::CreateSession(std::shared_ptr<const i2p::data::RouterInfo> router,
                               std::shared_ptr<const i2p::data::RouterInfo::Address> address, bool peerTest) {
  // False does not have to mean failure: it also comes back when a session to the router exists or
  // one is already being set up. True means that a connection attempt was posted.
  if (!router || !address || !address->IsSSU2() || !m_Local || !IsRunning()) return false;
  if (auto existing = FindSession(router->GetIdentHash())) {
    // A peer test needs no new session when one is up, so it is posted to run on the existing one.
    if (peerTest && existing->IsEstablished())
      boost::asio::post(GetIOService(), [existing] { existing->SendPeerTest(); });
    return false;
  }
  const auto& host = address->host;
  // A published host and port allow a direct dial. An address without them is not refused yet,
  // because the last known endpoint or an introducer may still lead there.
  bool valid = address->port && !host.is_unspecified();
  if (valid) {
    if (m_Env.isInReservedRange && m_Env.isInReservedRange(host)) return false;
    if (!IsSupported(host)) return false;
    if (CheckPendingOutgoingSession(udp::endpoint(host, uint16_t(address->port)), peerTest)) return false;
  }
  auto session = std::make_shared<SSU2Session>(*this, router, address);
  if (!valid && m_Env.lastEndpoint) {
    // A router without a published host may still be reachable where we met it lately.
    const auto ep = m_Env.lastEndpoint(router->GetIdentHash(), address->IsV4());
    // The endpoint is used just if it is of the wanted family and was in contact within the
    // shorter window, when the peer's NAT may still let us in.
    if (ep.port() && !ep.address().is_unspecified() && ep.address().is_v4() == address->IsV4() &&
        IsConnectedRecently(ep, false)) {
      if (CheckPendingOutgoingSession(ep, peerTest)) return false;
      session->SetRemoteEndpoint(ep);
      valid = IsSupported(ep.address());
    }
  }
  if (peerTest) {
    // The callback is stored in the session it refers to, so a strong pointer would make the
    // session keep itself alive.
    std::weak_ptr<SSU2Session> weak = session;
    session->SetOnEstablished([weak] {
      if (auto s = weak.lock()) s->SendPeerTest();
    });
  }
  if (valid) {
    // Fails when another thread has added a session for the same endpoint since the check above;
    // that attempt then goes ahead alone.
    if (!AddPendingOutgoingSession(session)) return false;
    boost::asio::post(GetIOService(), [session] { session->Connect(); });
    return true;
  }
  if (address->UsesIntroducer()) {
    boost::asio::post(GetIOService(), [this, session] { ConnectThroughIntroducer(session); });
    return true;
  }
  return false;
}

bool SSU2Server::CheckPendingOutgoingSession(const udp::endpoint& ep, bool peerTest) {
  // Tells whether an attempt to this endpoint is under way. If so, a wanted peer test is hung on
  // that attempt and starts once it is established.
  auto s = FindPendingOutgoingSession(ep);
  if (!s) return false;
  if (peerTest) {
    std::weak_ptr<SSU2Session> weak = s;
    s->ChainOnEstablished([weak] {
      if (auto p = weak.lock()) p->SendPeerTest();
    });
  }
  return true;
}

void SSU2Server::ConnectThroughIntroducer(std::shared_ptr<SSU2Session> session) {
  // Walks down a list of choices: an introducer we already have a session with, then one whose
  // record is known, then a request for the missing records. It reads m_Rng and the session state
  // unlocked, so it runs on the server thread.
  if (!session || !session->GetAddress()) return;
  session->AwaitIntroduction();
  const auto address = session->GetAddress();
  const uint64_t now = i2p::util::NowSeconds();
  std::vector<size_t> candidates;
  if (address->ssu) {
    const auto& introducers = address->ssu->introducers;
    for (size_t i = 0; i < introducers.size(); i++) {
      const auto& intro = introducers[i];
      // An introducer without a tag or past its expiry can't relay any more.
      if (!intro.iTag || now >= intro.iExp) continue;
      if (auto s = FindSession(intro.iH)) {
        auto a = s->GetAddress();
        if (a && a->IsIntroducer()) {
          if (s->IsEstablished())
            s->Introduce(session, intro.iTag);
          else {
            // still in its handshake: the relay request goes out once it is up
            std::weak_ptr<SSU2Session> bob = s, target = session;
            const uint32_t tag = intro.iTag;
            s->ChainOnEstablished([bob, target, tag] {
              auto b = bob.lock();
              auto t = target.lock();
              if (b && t) b->Introduce(t, tag);
            });
          }
          return;
        }
      } else
        candidates.push_back(i);
    }
  }
  if (candidates.empty()) {
    LogPrint(eLogInfo, "SSU2: Can't find introducer to connect through");
    session->Done();
    return;
  }
  // The order is shuffled so that the load does not fall on the introducer listed first.
  if (candidates.size() > 1) std::shuffle(candidates.begin(), candidates.end(), m_Rng);
  auto usable = [this](const std::shared_ptr<const i2p::data::RouterInfo::Address>& a) {
    return a && a->IsIntroducer() && !a->host.is_unspecified() && a->port &&
           !(m_Env.isInReservedRange && m_Env.isInReservedRange(a->host)) && IsSupported(a->host);
  };
  std::shared_ptr<const i2p::data::RouterInfo> introducer;
  std::shared_ptr<const i2p::data::RouterInfo::Address> introducerAddress;
  uint32_t tag = 0;
  std::vector<i2p::data::IdentHash> unknown;
  for (size_t i : candidates) {
    const auto& intro = address->ssu->introducers[i];
    auto r = m_Env.findRouter ? m_Env.findRouter(intro.iH) : nullptr;
    if (!r) {
      unknown.push_back(intro.iH);
      continue;
    }
    // An address with both families counts as IPv4 here. The introducer's own address may be of
    // the other family, which is tried when the preferred one can't be used.
    const bool v6 = address->IsV6() && !address->IsV4();
    std::shared_ptr<const i2p::data::RouterInfo::Address> a = v6 ? r->GetSSU2V6Address() : r->GetSSU2V4Address();
    if (!usable(a)) a = v6 ? r->GetSSU2V4Address() : r->GetSSU2V6Address();
    if (usable(a)) {
      introducer = r;
      introducerAddress = a;
      // The tag has to come from the same entry as the introducer, since each introducer gives out
      // its own.
      tag = intro.iTag;
      break;
    }
  }
  if (!introducer) {
    // The records are asked for so that a later attempt can succeed; this one ends now.
    for (const auto& h : unknown)
      if (m_Env.requestRouter) m_Env.requestRouter(h);
    session->Done();
    return;
  }
  std::weak_ptr<SSU2Session> target = session;
  const udp::endpoint ep(introducerAddress->host, uint16_t(introducerAddress->port));
  // If the introducer is already being dialled, the relay request is added to that session and no
  // second one is opened to the same endpoint.
  if (auto pending = FindPendingOutgoingSession(ep)) {
    std::weak_ptr<SSU2Session> bob = pending;
    pending->ChainOnEstablished([bob, target, tag] {
      auto b = bob.lock();
      auto t = target.lock();
      if (b && t) b->Introduce(t, tag);
    });
    return;
  }
  auto bobSession = std::make_shared<SSU2Session>(*this, introducer, introducerAddress);
  std::weak_ptr<SSU2Session> bob = bobSession;
  bobSession->SetOnEstablished([bob, target, tag] {
    auto b = bob.lock();
    auto t = target.lock();
    if (b && t) b->Introduce(t, tag);
  });
  // The pending table must hold the session before Connect, as the callback has just weak
  // pointers. Connect is called directly, since this already runs on the server thread.
  if (AddPendingOutgoingSession(bobSession)) bobSession->Connect();
}

bool SSU2Server::StartPeerTest(std::shared_ptr<const i2p::data::RouterInfo> router, bool v4) {
  if (!router) return false;
  auto address = v4 ? router->GetSSU2V4Address() : router->GetSSU2V6Address();
  if (!address) return false;
  if (auto s = FindSession(router->GetIdentHash())) {
    auto a = s->GetAddress();
    // The test runs over the session's own family, so a session of the other family can't answer
    // for this one even if the router has both.
    if (!a || !a->IsPeerTesting() || (v4 ? !a->IsV4() : !a->IsV6())) return false;
    if (s->IsEstablished())
      boost::asio::post(GetIOService(), [s] { s->SendPeerTest(); });
    else {
      std::weak_ptr<SSU2Session> weak = s;
      s->SetOnEstablished([weak] {
        if (auto p = weak.lock()) p->SendPeerTest();
      });
    }
    return true;
  }
  // The result of CreateSession is not passed on: true says that the router has an address of this
  // family.
  CreateSession(router, address, true);
  return true;
}

// ---------------------------------------------------------------------------------------
// Session tables

bool SSU2Server::AddSession(std::shared_ptr<SSU2Session> session) {
  if (!session) return false;
  // The table is keyed by our own source ID, and a duplicate is refused without touching the
  // session that is there.
  if (!m_Sessions.emplace(session->GetSourceConnID(), session).second) return false;
  // Test sessions stay out of the table by router, where they would push aside the ordinary
  // session with the same router.
  if (session->GetState() != eSSU2SessionStatePeerTest) RegisterRouterSession(session);
  return true;
}

void SSU2Server::RegisterRouterSession(const std::shared_ptr<SSU2Session>& session) {
  auto ident = session->GetRemoteIdentity();
  // Without a known identity there is no key to register under, so the session is then reachable
  // by connection ID alone.
  if (!ident) return;
  std::shared_ptr<SSU2Session> old;
  {
    std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
    auto& entry = m_SessionsByRouterHash[ident->GetIdentHash()];
    // The newest session wins. The old one is noted under the lock but dealt with after it, so
    // that no session code runs while the mutex is held.
    old = entry.lock();
    entry = session;
  }
  if (old && old != session) {
    LogPrint(eLogWarning, "SSU2: Session to ", ident->GetIdentHash().ToBase64(), " already exists");
    // The queue moves before the old session is ended, so that waiting messages go on to the new
    // one. The end itself is posted to the server thread.
    old->HandOverQueue(*session);
    old->MarkReplaced();
    boost::asio::post(GetIOService(), [old] { old->RequestTermination(eSSU2TerminationReasonReplacedByNewSession); });
  }
}

void SSU2Server::RemoveSession(uint64_t connID) {
  auto it = m_Sessions.find(connID);
  if (it == m_Sessions.end()) return;
  auto session = it->second;
  if (session->GetState() != eSSU2SessionStatePeerTest) {
    if (auto ident = session->GetRemoteIdentity()) {
      std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
      auto r = m_SessionsByRouterHash.find(ident->GetIdentHash());
      // The entry may already name a newer session with the same router, and that one must stay
      // findable when the old one is removed.
      if (r != m_SessionsByRouterHash.end() && r->second.lock() == session) m_SessionsByRouterHash.erase(r);
    }
  }
  // Otherwise the next datagram with this ID would still go to the removed session. The local
  // pointer keeps the session alive until the method ends.
  if (m_LastSession == session) m_LastSession.reset();
  m_Sessions.erase(it);
}

void SSU2Server::PostRemoveSession(uint64_t connID) {
  // A session can ask for its own removal this way while one of its methods is running; the table
  // entry goes after that work has returned.
  boost::asio::post(GetIOService(), [this, connID] { RemoveSession(connID); });
}

std::shared_ptr<SSU2Session> SSU2Server::FindSession(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
  auto it = m_SessionsByRouterHash.find(ident);
  if (it == m_SessionsByRouterHash.end()) return nullptr;
  auto s = it->second.lock();
  // Dead and terminated entries are removed when they are met, so a caller gets either a session
  // worth asking or null.
  if (!s || s->GetState() == eSSU2SessionStateTerminated) {
    m_SessionsByRouterHash.erase(it);
    return nullptr;
  }
  return s;
}

std::shared_ptr<SSU2Session> SSU2Server::FindSessionByConnID(uint64_t connID) const {
  // Reads m_Sessions without a lock, so it must run on the server thread while the server is
  // running.
  auto it = m_Sessions.find(connID);
  return it != m_Sessions.end() ? it->second : nullptr;
}

bool SSU2Server::AddPendingOutgoingSession(std::shared_ptr<SSU2Session> session) {
  if (!session) return false;
  std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
  // The key is the remote endpoint at this moment. It must be set before the call, and the same
  // endpoint must be used to remove the entry later.
  return m_PendingOutgoingSessions.emplace(session->GetRemoteUdpEndpoint(), session).second;
}

std::shared_ptr<SSU2Session> SSU2Server::FindPendingOutgoingSession(const udp::endpoint& ep) const {
  std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
  auto it = m_PendingOutgoingSessions.find(ep);
  return it != m_PendingOutgoingSessions.end() ? it->second : nullptr;
}

void SSU2Server::RemovePendingOutgoingSession(const udp::endpoint& ep) {
  std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
  m_PendingOutgoingSessions.erase(ep);
}

std::shared_ptr<SSU2Session> SSU2Server::PickPeerTestSession(uint8_t transports, const i2p::data::IdentHash& excluded) {
  if (m_Sessions.empty()) return nullptr;
  // Starts at a random place and wraps round: with 5 sessions and a start of 3 the order is 3, 4,
  // 0, 1, 2. Thus the tests are spread over the peers, and a suitable one is found if there is
  // one.
  const size_t start = m_Rng() % m_Sessions.size();
  auto suits = [&](const std::shared_ptr<SSU2Session>& s) {
    // The peer must offer peer testing for at least one of the asked transports and run a version
    // above 961. The asking router is excluded, since it can't probe itself.
    if (!s->IsEstablished() || !(s->GetRemotePeerTestTransports() & transports) || s->GetRemoteVersion() <= 961)
      return false;
    auto ident = s->GetRemoteIdentity();
    return ident && ident->GetIdentHash() != excluded;
  };
  auto it = m_Sessions.begin();
  std::advance(it, start);
  for (auto i = it; i != m_Sessions.end(); ++i)
    if (suits(i->second)) return i->second;
  for (auto i = m_Sessions.begin(); i != it; ++i)
    if (suits(i->second)) return i->second;
  return nullptr;
}

std::vector<std::shared_ptr<SSU2Session>> SSU2Server::GetSessions() {
  using Sessions = std::vector<std::shared_ptr<SSU2Session>>;
  if (!IsRunning()) return {};
  // The table is copied by a task on the server thread while the caller waits. Calling this on the
  // server thread would therefore block it for good.
  auto done = std::make_shared<std::promise<Sessions>>();
  auto result = done->get_future();
  boost::asio::post(GetIOService(), [this, done] {
    Sessions sessions;
    for (auto& it : m_Sessions) sessions.push_back(it.second);
    done->set_value(std::move(sessions));
  });
  return result.get();
}

std::future<SSU2Server::SessionTable> SSU2Server::GetSSU2Sessions() {
  auto done = std::make_shared<std::promise<SessionTable>>();
  auto result = done->get_future();
  // A stopped server runs no tasks, so the future is given an empty table at once and its holder
  // does not wait in vain.
  if (!IsRunning())
    done->set_value({});
  else
    boost::asio::post(GetIOService(), [this, done] { done->set_value(m_Sessions); });
  return result;
}

bool SSU2Server::AddRelay(uint32_t tag, std::shared_ptr<SSU2Session> session) {
  // A tag in use is refused, so the caller has to pick another. The table keeps a weak pointer, so
  // a relay entry does not keep its session alive.
  return m_Relays.emplace(tag, session).second;
}

void SSU2Server::RemoveRelay(uint32_t tag) { m_Relays.erase(tag); }

std::shared_ptr<SSU2Session> SSU2Server::FindRelaySession(uint32_t tag) {
  auto it = m_Relays.find(tag);
  if (it == m_Relays.end()) return nullptr;
  auto s = it->second.lock();
  // An entry whose session is gone or not established is erased, so its tag becomes free again.
  if (s && s->IsEstablished()) return s;
  m_Relays.erase(it);
  return nullptr;
}

bool SSU2Server::AddPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts) {
  // The limit bounds what other routers can make this one remember. A nonce already present passes
  // this check and is then refused by emplace, without the warning.
  if (m_PeerTests.size() >= SSU2_MAX_PEER_TESTS && !m_PeerTests.count(nonce)) {
    LogPrint(eLogWarning, "SSU2: Too many peer tests in progress (", m_PeerTests.size(), "). Nonce ", nonce, " dropped");
    return false;
  }
  return m_PeerTests.emplace(nonce, std::make_pair(std::weak_ptr<SSU2Session>(session), ts)).second;
}

bool SSU2Server::AddRequestedPeerTest(uint32_t nonce, std::shared_ptr<SSU2PeerTestSession> session, uint64_t ts) {
  // The table of our own tests, kept apart from those we relay as Bob, so equal nonces in the two
  // do not collide.
  if (m_RequestedPeerTests.size() >= SSU2_MAX_PEER_TESTS) return false;
  return m_RequestedPeerTests.emplace(nonce, std::make_pair(std::weak_ptr<SSU2PeerTestSession>(session), ts)).second;
}

std::shared_ptr<SSU2PeerTestSession> SSU2Server::GetRequestedPeerTest(uint32_t nonce) {
  auto it = m_RequestedPeerTests.find(nonce);
  if (it == m_RequestedPeerTests.end()) return nullptr;
  // Finding also removes the entry, so one nonce gives one answer. The pointer must be locked
  // before the erase, which makes the iterator invalid.
  auto s = it->second.first.lock();
  m_RequestedPeerTests.erase(it);
  return s;
}

std::shared_ptr<SSU2Session> SSU2Server::GetPeerTest(uint32_t nonce) {
  auto it = m_PeerTests.find(nonce);
  if (it == m_PeerTests.end()) return nullptr;
  // Null is also returned when Alice's session has ended meanwhile; the entry is removed either
  // way.
  auto s = it->second.first.lock();
  m_PeerTests.erase(it);
  return s;
}

// ---------------------------------------------------------------------------------------
// Connected recently, clock vote

bool SSU2Server::IsConnectedRecently(const udp::endpoint& ep, bool max) const {
  if (!ep.port() || ep.address().is_unspecified()) return false;
  std::lock_guard<std::mutex> l(m_ConnectedRecentlyMutex);
  auto it = m_ConnectedRecently.find(ep);
  if (it == m_ConnectedRecently.end()) return false;
  const uint64_t window = max ? SSU2_MAX_CONNECTED_RECENTLY_INTERVAL : SSU2_MIN_CONNECTED_RECENTLY_INTERVAL;
  const bool recent = it->second + window >= i2p::util::NowSeconds();
  // Just the check with the long window may erase an entry, for one that is too old for the short
  // window can still count for the long one.
  if (max && !recent) m_ConnectedRecently.erase(it);
  return recent;
}

void SSU2Server::AddConnectedRecently(const udp::endpoint& ep, uint64_t ts) {
  if (!ep.port() || ep.address().is_unspecified() ||
      ts + SSU2_MAX_CONNECTED_RECENTLY_INTERVAL < i2p::util::NowSeconds())
    return;
  std::lock_guard<std::mutex> l(m_ConnectedRecentlyMutex);
  auto [it, added] = m_ConnectedRecently.emplace(ep, ts);
  // The later time is kept, so an older report arriving afterwards does not shorten the window.
  if (!added && ts > it->second) it->second = ts;
}

void SSU2Server::VoteClockOffset(int64_t offset, std::shared_ptr<const i2p::data::IdentityEx> from) {
  // The clock moves just when two different routers report similar offsets. A report of 0 says the
  // clock is right and discards the vote that was waiting.
  if (!offset) {
    m_PendingClockOffset = 0;
    m_PendingClockOffsetFrom.reset();
    return;
  }
  if (!m_PendingClockOffset) {
    m_PendingClockOffset = offset;
    m_PendingClockOffsetFrom = std::move(from);
    return;
  }
  if (!m_PendingClockOffsetFrom || !from ||
      !std::memcmp(m_PendingClockOffsetFrom->GetIdentHash().data(), from->GetIdentHash().data(), 8)) {
    LogPrint(eLogWarning, "SSU2: Time offsets from same router. Clock not adjusted");
    return;
  }
  const int64_t diff = m_PendingClockOffset > offset ? m_PendingClockOffset - offset : offset - m_PendingClockOffset;
  if (diff >= SSU2_CLOCK_VOTE_WINDOW)
    LogPrint(eLogWarning, "SSU2: Time offsets are too different. Clock not adjusted");
  else {
    // The average of the two is applied: 40 and 44 seconds give 42 if they lie within the window.
    // Division cuts towards zero, so -5 and -8 give -6. Agreeing or not, the vote then starts
    // afresh.
    const int64_t correction = (m_PendingClockOffset + offset) / 2;
    LogPrint(eLogWarning, "SSU2: Clock adjusted by ", correction, " seconds");
    i2p::util::AdjustClockOffset(correction);
  }
  m_PendingClockOffset = 0;
  m_PendingClockOffsetFrom.reset();
}

// ---------------------------------------------------------------------------------------
// Own introducers

void SSU2Server::ArmIntroducersTimer(bool v4) {
  if (!m_IsPublished) return;
  auto& timer = v4 ? m_IntroducersUpdateTimer : m_IntroducersUpdateTimerV6;
  // The random part keeps routers from refreshing their introducers in step.
  timer.expires_after(
      std::chrono::seconds(SSU2_KEEP_ALIVE_INTERVAL + int(m_Rng() % SSU2_KEEP_ALIVE_INTERVAL_VARIANCE)));
  timer.async_wait([this, v4](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    OnIntroducersTimer(v4);
  });
}

void SSU2Server::RestartIntroducersTimer(bool v4) {
  if (!m_IsPublished) return;
  auto& timer = v4 ? m_IntroducersUpdateTimer : m_IntroducersUpdateTimerV6;
  timer.cancel();
  if (m_Env.clearIntroducers) m_Env.clearIntroducers(v4);
  (v4 ? m_Introducers : m_IntroducersV6).clear();
  // Half the usual wait, since the old introducers were just cleared and a firewalled router needs
  // new ones soon. The cancelled wait reports an abort and does nothing.
  timer.expires_after(
      std::chrono::seconds((SSU2_KEEP_ALIVE_INTERVAL + int(m_Rng() % SSU2_KEEP_ALIVE_INTERVAL_VARIANCE)) / 2));
  timer.async_wait([this, v4](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    OnIntroducersTimer(v4);
  });
}

void SSU2Server::OnIntroducersTimer(bool v4) {
  // While a test is running the status may still change, so the work is put off by one more
  // interval.
  if (m_Env.isTesting && m_Env.isTesting(v4)) {
    ArmIntroducersTimer(v4);
    return;
  }
  // Introducers serve just a router with status 1. Otherwise the list is cleared and the timer not
  // armed again; RestartIntroducersTimer, called when a peer test lowers the status, starts it
  // anew.
  if (!m_Env.routerStatus || m_Env.routerStatus(v4) != 1) {
    if (m_Env.clearIntroducers) m_Env.clearIntroducers(v4);
    (v4 ? m_Introducers : m_IntroducersV6).clear();
    return;
  }
  auto addresses = m_Env.localAddresses ? m_Env.localAddresses() : nullptr;
  if (addresses) {
    auto own = (*addresses)[v4 ? i2p::data::RouterInfo::eSSU2V4Idx : i2p::data::RouterInfo::eSSU2V6Idx];
    // Our own record still offers direct contact although the status is 1, so it is changed before
    // introducers are added.
    if (own && own->IsSSU2() && !own->UsesIntroducer() && m_Env.setUnreachable) m_Env.setUnreachable(v4);
  }
  RefreshIntroducers(v4);
  ArmIntroducersTimer(v4);
}

std::vector<std::shared_ptr<SSU2Session>> SSU2Server::CollectIntroducerCandidates(
    int max, bool v4, const std::set<i2p::data::IdentHash>& excluded) {
  std::vector<std::shared_ptr<SSU2Session>> found;
  // A negative max would become a huge number when it is converted to size_t below.
  if (max <= 0 || m_Sessions.empty()) return found;
  const uint32_t now = uint32_t(i2p::util::NowSeconds());
  const uint8_t bit = v4 ? i2p::data::RouterInfo::eSSU2V4 : i2p::data::RouterInfo::eSSU2V6;
  for (auto& it : m_Sessions) {
    auto& s = it.second;
    // An introducer must have given us a relay tag on a session that we opened, young enough to
    // serve for a while yet. The address family must also be one that the peer offers.
    if (!s->IsEstablished() || !s->GetRelayTag() || !s->IsOutgoing() ||
        now >= s->GetCreationTime() + SSU2_INTRODUCER_CANDIDATE_MAX_AGE || !(s->GetRemoteTransports() & bit))
      continue;
    auto ident = s->GetRemoteIdentity();
    if (!ident || excluded.count(ident->GetIdentHash())) continue;
    found.push_back(s);
  }
  if (found.size() <= size_t(max)) return found;
  // Selection sampling: each kept with the chance of the places still open.
  std::vector<std::shared_ptr<SSU2Session>> chosen;
  size_t needed = size_t(max);
  // With 4 found and 2 wanted, the first is kept with chance 2 in 4. The second then has 1 in 3,
  // or 2 in 3 if the first was passed over. When as many are left as needed the test can't fail,
  // so exactly max are chosen.
  for (size_t i = 0; i < found.size() && needed; i++)
    if (m_Rng() % (found.size() - i) < needed) {
      chosen.push_back(found[i]);
      needed--;
    }
  return chosen;
}

// Works in three steps: sort the present introducers by age, fill the free places from existing
// sessions, and dial new routers for later rounds. FindSession takes its own lock, so none may be
// held around it.
void SSU2Server::RefreshIntroducers(bool v4) {
  const uint32_t now = uint32_t(i2p::util::NowSeconds());
  auto& introducers = v4 ? m_Introducers : m_IntroducersV6;
  std::vector<std::pair<i2p::data::IdentHash, uint32_t>> active, aging;
  std::set<i2p::data::IdentHash> excluded;
  int reused = 0;
  for (const auto& [hash, tag] : introducers) {
    auto s = FindSession(hash);
    if (s) excluded.insert(hash);
    // Up to DURATION an introducer is active. From there to EXPIRATION it ages: it leaves our
    // record but still gets keep-alives, for peers that hold the older record. After that it is
    // dropped.
    if (s && s->IsEstablished() && s->GetRelayTag() && s->IsOutgoing() &&
        now < s->GetCreationTime() + SSU2_TO_INTRODUCER_SESSION_EXPIRATION) {
      s->SendKeepAlive();
      if (now < s->GetCreationTime() + SSU2_TO_INTRODUCER_SESSION_DURATION) {
        active.emplace_back(hash, s->GetRelayTag());
        // A replaced session brings a new relay tag. The record must follow, or peers would ask
        // with a tag that the introducer no longer ties to us.
        if (s->GetRelayTag() != tag) {
          LogPrint(eLogDebug, "SSU2: Introducer session to  ", hash.ToBase64(), " was replaced. iTag ", tag, "->",
                   s->GetRelayTag());
          if (m_Env.updateIntroducer)
            m_Env.updateIntroducer(hash, v4, s->GetRelayTag(), s->GetCreationTime() + SSU2_TO_INTRODUCER_SESSION_EXPIRATION);
        }
      } else {
        aging.emplace_back(hash, s->GetRelayTag());
        if (m_Env.removeIntroducer) m_Env.removeIntroducer(hash, v4);
      }
    } else if (m_Env.removeIntroducer)
      m_Env.removeIntroducer(hash, v4);
  }
  if (active.size() < size_t(SSU2_MAX_NUM_INTRODUCERS)) {
    auto sessions = CollectIntroducerCandidates(SSU2_MAX_NUM_INTRODUCERS - int(active.size()), v4, excluded);
    // Aging introducers are taken back just when no fresh session exists. The list is then
    // cleared, so that they are not appended a second time at the end.
    if (sessions.empty() && !aging.empty()) {
      LogPrint(eLogDebug, "SSU2: No new introducers found. Trying to reuse existing");
      for (const auto& [hash, tag] : aging) {
        auto s = FindSession(hash);
        const bool isActive =
            std::any_of(active.begin(), active.end(), [&hash = hash](const auto& a) { return a.first == hash; });
        if (s && !isActive) {
          sessions.push_back(s);
          reused++;
        }
      }
      aging.clear();
    }
    for (auto& s : sessions) {
      const uint32_t tag = s->GetRelayTag();
      const uint32_t exp = s->GetCreationTime() + SSU2_TO_INTRODUCER_SESSION_EXPIRATION;
      if (!tag && now >= exp) continue;
      auto ident = s->GetRemoteIdentity();
      if (!ident) continue;
      i2p::data::RouterInfo::Introducer introducer;
      introducer.iH = ident->GetIdentHash();
      introducer.iTag = tag;
      introducer.iExp = exp;
      excluded.insert(introducer.iH);
      // Just an introducer that the record accepted takes a place, so a refused one leaves room
      // for the next session.
      if (m_Env.addIntroducer && m_Env.addIntroducer(introducer, v4)) {
        LogPrint(eLogDebug, "SSU2: Introducer added ", tag, " at ", introducer.iH.ToBase64().substr(0, 4));
        active.emplace_back(introducer.iH, tag);
        s->SendKeepAlive();
        if (active.size() >= size_t(SSU2_MAX_NUM_INTRODUCERS)) break;
      }
    }
  }
  introducers = active;
  if (introducers.size() < size_t(SSU2_MAX_NUM_INTRODUCERS) || reused) {
    excluded.clear();
    {
      // Routers we already have a session with are left out of the draw, because dialling them
      // again would give no new introducer.
      std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
      for (const auto& it : m_SessionsByRouterHash) excluded.insert(it.first);
    }
    // Each reused introducer calls for a replacement. With a maximum of 3, 2 in place and 1 of
    // them reused, the loop runs from 2 to 3 and tries two routers. These sessions can serve in a
    // later round.
    for (int i = int(introducers.size()); i < SSU2_MAX_NUM_INTRODUCERS + reused; i++) {
      auto r = m_Env.randomIntroducer ? m_Env.randomIntroducer(v4, excluded) : nullptr;
      if (!r) {
        LogPrint(eLogDebug, "SSU2: Can't find more introducers");
        break;
      }
      auto a = v4 ? r->GetSSU2V4Address() : r->GetSSU2V6Address();
      if (a) {
        CreateSession(r, a, false);
        excluded.insert(r->GetIdentHash());
      }
    }
  }
  // Aging ones stay on the list, so the next round still sends them keep-alives and drops them
  // when they expire.
  introducers.insert(introducers.end(), aging.begin(), aging.end());
}

// ---------------------------------------------------------------------------------------
// Timers

void SSU2Server::ArmTerminationTimer() {
  m_TerminationTimer.expires_after(
      std::chrono::seconds(SSU2_TERMINATION_CHECK_TIMEOUT + int(m_Rng() % SSU2_TERMINATION_CHECK_TIMEOUT_VARIANCE)));
  m_TerminationTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    CheckTermination(i2p::util::NowSeconds());
    ArmTerminationTimer();
  });
}

// Pending sessions that timed out are simply dropped from their table. The others are copied
// first, because ending them can change m_Sessions.
void SSU2Server::CheckTermination(uint64_t now) {
  {
    std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
    for (auto it = m_PendingOutgoingSessions.begin(); it != m_PendingOutgoingSessions.end();)
      if (it->second->IsTerminationTimeoutExpired(now))
        it = m_PendingOutgoingSessions.erase(it);
      else
        ++it;
  }
  std::vector<std::shared_ptr<SSU2Session>> sessions;
  for (auto& it : m_Sessions) sessions.push_back(it.second);
  for (auto& s : sessions) {
    const int state = s->GetState();
    // Ending takes two rounds: an idle established session is first asked to terminate, which
    // gives the peer notice, and if it is still closing on a later round it is cut off. An
    // unfinished handshake is cut off at once.
    if (state == eSSU2SessionStateClosing || state == eSSU2SessionStateTerminated)
      s->Terminate();
    else if (!s->IsTerminationTimeoutExpired(now)) {
      if (state == eSSU2SessionStateEstablished) s->Housekeep(now);
    }
    else if (state == eSSU2SessionStateEstablished)
      s->RequestTermination(eSSU2TerminationReasonIdleTimeout);
    else
      s->Terminate();
  }
}

void SSU2Server::ArmCleanupTimer() {
  m_CleanupTimer.expires_after(std::chrono::seconds(SSU2_CLEANUP_INTERVAL));
  m_CleanupTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    CleanUp(i2p::util::NowSeconds());
    ArmCleanupTimer();
  });
}

void SSU2Server::CleanUp(uint64_t now) {
  for (auto it = m_Relays.begin(); it != m_Relays.end();)
    it = it->second.expired() ? m_Relays.erase(it) : std::next(it);
  for (auto it = m_PeerTests.begin(); it != m_PeerTests.end();) {
    // Both times are in seconds. An entry normally leaves when its answer arrives, so what is
    // found here was not answered or lost its session.
    if (it->second.second + SSU2_PEER_TEST_EXPIRATION_TIMEOUT < now || it->second.first.expired()) {
      LogPrint(eLogInfo, "SSU2: Peer test nonce ", it->first, " was not responded in ",
               SSU2_PEER_TEST_EXPIRATION_TIMEOUT, " seconds or session invalid. Deleted");
      it = m_PeerTests.erase(it);
    } else
      ++it;
  }
  for (auto it = m_RequestedPeerTests.begin(); it != m_RequestedPeerTests.end();)
    it = (it->second.second + SSU2_PEER_TEST_EXPIRATION_TIMEOUT < now || it->second.first.expired())
             ? m_RequestedPeerTests.erase(it)
             : std::next(it);
  m_Tokens.CleanUp(now);
  {
    std::lock_guard<std::mutex> l(m_ConnectedRecentlyMutex);
    for (auto it = m_ConnectedRecently.begin(); it != m_ConnectedRecently.end();)
      it = it->second + SSU2_MAX_CONNECTED_RECENTLY_INTERVAL < now ? m_ConnectedRecently.erase(it) : std::next(it);
  }
  {
    std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
    for (auto it = m_SessionsByRouterHash.begin(); it != m_SessionsByRouterHash.end();)
      it = it->second.expired() ? m_SessionsByRouterHash.erase(it) : std::next(it);
  }
  // The pools are trimmed here as well, so memory taken during a burst is given back on a quiet
  // server.
  m_PacketsPool.CleanUpMt();
  m_DataPhasePools->CleanUp();
}

void SSU2Server::ArmResendTimer(bool more) {
  const int ms = more ? SSU2_RESEND_CHECK_MORE_TIMEOUT + int(m_Rng() % SSU2_RESEND_CHECK_MORE_TIMEOUT_VARIANCE)
                      : SSU2_RESEND_CHECK_TIMEOUT + int(m_Rng() % SSU2_RESEND_CHECK_TIMEOUT_VARIANCE);
  m_ResendTimer.expires_after(std::chrono::milliseconds(ms));
  m_ResendTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    // The result of one round chooses the wait before the next: a round that hit its cap uses the
    // separate timing for unfinished work.
    ArmResendTimer(ResendRound(i2p::util::NowMilliseconds()));
  });
}

bool SSU2Server::ResendRound(uint64_t nowMs) {
  SendBatch batch(*this);
  size_t count = 0;
  bool stoppedEarly = false;
  std::vector<std::shared_ptr<SSU2Session>> sessions;
  for (auto& it : m_Sessions) sessions.push_back(it.second);
  for (auto& s : sessions) {
    // A session served a short while ago is skipped. After a round that stopped early, this lets
    // the next one reach the sessions further on, although it starts again at the front.
    if (s->GetLastResendAt() + SSU2_RESEND_SPACING > nowMs) continue;
    count += s->ResendDue(nowMs);
    // The cap is tested after each session, so the last one may carry the total past it. Pending
    // handshakes below are few and are served even then.
    if (count > SSU2_MAX_RESEND_PACKETS) {
      stoppedEarly = true;
      break;
    }
  }
  std::vector<std::shared_ptr<SSU2Session>> pending;
  {
    std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
    // Copied under the lock and resent outside it, since a resend may lead back to methods that
    // take this mutex.
    for (auto& it : m_PendingOutgoingSessions) pending.push_back(it.second);
  }
  for (auto& s : pending) s->ResendDue(nowMs);
  return stoppedEarly;
}

}  // namespace transport
}  // namespace i2p
