// SSU2 through the UDP relay of a SOCKS5 proxy (RFC 1928, UDP ASSOCIATE): the TCP control
// connection with the greeting and the association request, the watch that keeps reading it
// while the association lasts, the reconnects, and the SOCKS5 UDP request header in front of
// every datagram both ways.
//
// Everything of the control connection runs on the receive loop ("SSU2r"); datagrams are sent
// from the server thread, which sees the relay endpoint through an atomically replaced shared
// value and holds the socket mutex against the socket's closing on the receive loop.

#include <algorithm>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "transport/SSU2Server.h"
#include "transport/SSU2Session.h"
#include "util/Config.h"
#include "util/Log.h"

namespace i2p {
namespace transport {

namespace {
using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;

constexpr uint8_t SOCKS5_GREETING[3] = {0x05, 0x01, 0x00};  // version 5, one method: none
// The all-zero address and port say that the source of the datagrams is not known yet: the request
// goes out before StartProxyAssociation binds the UDP socket.
constexpr uint8_t SOCKS5_UDP_ASSOCIATE[10] = {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};  // from 0.0.0.0:0
// Two reserved bytes, the fragment number and the address type, then 4 or 16 address bytes and 2
// port bytes: 4 + 4 + 2 = 10 and 4 + 16 + 2 = 22.
constexpr size_t SOCKS5_UDP_HEADER_V4 = 10, SOCKS5_UDP_HEADER_V6 = 22;
// The largest MTU that still fits a 1500-byte datagram with the header in front.
constexpr int SSU2_PROXY_MAX_MTU_V4 = SSU2_MAX_MTU - int(SOCKS5_UDP_HEADER_V4);
constexpr int SSU2_PROXY_MAX_MTU_V6 = SSU2_MAX_MTU - int(SOCKS5_UDP_HEADER_V6);
}  // namespace

// Accepts only a literal IP address, since make_address resolves no host names. Until every check
// has passed no member is touched, so a refused address leaves the former proxy settings as they
// were.
bool SSU2Server::SetProxy(const std::string& address, uint16_t port) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(address, ec);
  if (ec) {
    LogPrint(eLogError, "SSU2: Invalid proxy address ", address, " ", ec.message());
    return false;
  }
  if (!port || addr.is_unspecified()) return false;
  m_ProxyEndpoint = tcp::endpoint(addr, port);
  m_IsThroughProxy = true;
  return true;
}

// Lowers the MTU of our published SSU2 addresses so that a full packet plus the SOCKS5 header
// still fits. Each family is set at most once, and a family without an SSU2 address is left alone.
void SSU2Server::SetProxyMTUs() {
  auto addresses = m_Env.localAddresses ? m_Env.localAddresses() : nullptr;
  if (!addresses || !m_Env.setMTU) return;
  bool done[2] = {false, false};
  for (const auto& a : *addresses) {
    if (!a || !a->IsSSU2()) continue;
    for (bool v4 : {true, false}) {
      // The bool serves as the index: done[1] is IPv4 and done[0] is IPv6. An address that
      // supports both families sets both in one pass.
      if ((v4 ? !a->IsV4() : !a->IsV6()) || done[v4]) continue;
      uint16_t mtu = 0;
      i2p::config::QueryOption(v4 ? "ssu2.mtu4" : "ssu2.mtu6", mtu);
      const int cap = v4 ? SSU2_PROXY_MAX_MTU_V4 : SSU2_PROXY_MAX_MTU_V6;
      // A configured MTU can only lower the value. 0 (not set) and anything above the cap both
      // give the cap, which for IPv4 is SSU2_MAX_MTU - 10.
      m_Env.setMTU(!mtu || mtu > cap ? cap : int(mtu), v4);
      done[v4] = true;
    }
  }
}

// Closing makes the pending operations complete with operation_aborted. The reset also covers a
// completion that was already queued as a success, because its captured pointer no longer matches
// m_ProxyControl.
void SSU2Server::CloseProxyControl() {
  if (!m_ProxyControl) return;
  boost::system::error_code ec;
  m_ProxyControl->close(ec);
  m_ProxyControl.reset();
}

// Starts the chain connect, greeting, greeting reply, associate, associate reply,
// StartProxyAssociation, where each step is launched by the completion of the one before. A
// control connection still open is dropped first, so there is one at a time.
void SSU2Server::OpenProxyControl() {
  if (m_ProxyEndpoint.address().is_unspecified() || !m_ProxyEndpoint.port()) return;
  CloseProxyControl();
  m_ProxyControl = std::make_unique<tcp::socket>(m_ReceiveService.GetIOService());
  boost::system::error_code ec;
  m_ProxyControl->open(m_ProxyEndpoint.protocol(), ec);
  if (ec) {
    // Posted instead of called, so the failure is handled from the receive loop like a failed
    // connect and not inside the caller. The error is captured by value because the local is gone
    // by then.
    boost::asio::post(m_ReceiveService.GetIOService(), [this, ec] { HandleProxyConnect(ec); });
    return;
  }
  auto* control = m_ProxyControl.get();
  control->async_connect(m_ProxyEndpoint, [this, control](const boost::system::error_code& ec) {
    // The captured pointer is only compared here, never dereferenced, so it does no harm if the
    // socket it named has been destroyed.
    if (ec == boost::asio::error::operation_aborted || control != m_ProxyControl.get()) return;
    HandleProxyConnect(ec);
  });
}

void SSU2Server::HandleProxyConnect(const boost::system::error_code& ec) {
  if (ec) {
    LogPrint(eLogError, "SSU2: Can't connect to proxy ", m_ProxyEndpoint, " ", ec.message());
    CloseProxyControl();
    ReconnectToProxy();
    return;
  }
  SendProxyGreeting();
}

// Common end for a failed read or write during the handshake: the connection is given up and a
// fresh one is tried after the reconnect interval.
void SSU2Server::HandleProxyIOError(const char* what, const boost::system::error_code& ec) {
  LogPrint(eLogError, what, ec.message());
  CloseProxyControl();
  ReconnectToProxy();
}

// The completions below belong to the control connection that started them: one that a newer
// connection replaced (or Stop closed) is ignored.
#define SSU2_PROXY_CURRENT(control, ec) \
  if ((ec) == boost::asio::error::operation_aborted || (control) != m_ProxyControl.get()) return

void SSU2Server::SendProxyGreeting() {
  auto* control = m_ProxyControl.get();
  // The asynchronous write keeps only a reference to the bytes. The greeting is a namespace-scope
  // constant, so it outlives the operation.
  boost::asio::async_write(*control, boost::asio::buffer(SOCKS5_GREETING),
                           [this, control](const boost::system::error_code& ec, size_t) {
                             SSU2_PROXY_CURRENT(control, ec);
                             if (ec)
                               HandleProxyIOError("SSU2: Proxy write error ", ec);
                             else
                               ReadProxyGreetingReply();
                           });
}

void SSU2Server::ReadProxyGreetingReply() {
  auto* control = m_ProxyControl.get();
  // async_read completes only when both bytes are there or an error occurs, so a reply split over
  // TCP segments needs no handling.
  boost::asio::async_read(*control, boost::asio::buffer(m_ProxyExchange.data(), 2),
                          [this, control](const boost::system::error_code& ec, size_t) {
                            SSU2_PROXY_CURRENT(control, ec);
                            if (ec) {
                              HandleProxyIOError("SSU2: Proxy read error ", ec);
                              return;
                            }
                            // Version 5 and method 0, the only one offered. Any other answer
                            // closes the connection without arming the reconnect timer, unlike an
                            // I/O error.
                            if (m_ProxyExchange[0] == 0x05 && m_ProxyExchange[1] == 0x00) {
                              SendProxyAssociate();
                              return;
                            }
                            LogPrint(eLogError, "SSU2: Invalid proxy reply");
                            CloseProxyControl();
                          });
}

void SSU2Server::SendProxyAssociate() {
  auto* control = m_ProxyControl.get();
  // The one exchange buffer serves requests and replies in turn. That works because the steps
  // never overlap: the greeting reply has been checked before it is overwritten here.
  std::memcpy(m_ProxyExchange.data(), SOCKS5_UDP_ASSOCIATE, sizeof(SOCKS5_UDP_ASSOCIATE));
  boost::asio::async_write(*control, boost::asio::buffer(m_ProxyExchange.data(), sizeof(SOCKS5_UDP_ASSOCIATE)),
                           [this, control](const boost::system::error_code& ec, size_t) {
                             SSU2_PROXY_CURRENT(control, ec);
                             if (ec)
                               HandleProxyIOError("SSU2: Proxy write error ", ec);
                             else
                               ReadProxyAssociateReply();
                           });
}

void SSU2Server::ReadProxyAssociateReply() {
  auto* control = m_ProxyControl.get();
  // 10 bytes are a whole reply with an IPv4 address: version, result, reserved, address type, 4
  // address bytes, 2 port bytes. The first four sit at the same place for every address type, so
  // the checks below are valid before the type is known.
  boost::asio::async_read(
      *control, boost::asio::buffer(m_ProxyExchange.data(), 10), [this, control](const boost::system::error_code& ec, size_t) {
        SSU2_PROXY_CURRENT(control, ec);
        if (ec) {
          HandleProxyIOError("SSU2: Proxy read error ", ec);
          return;
        }
        const auto& r = m_ProxyExchange;
        if (r[0] != 0x05 || r[1] != 0x00) {
          LogPrint(eLogError, "SSU2: Proxy UDP associate error ", int(r[1]));
          CloseProxyControl();
          return;
        }
        if (r[3] != 0x01) {
          LogPrint(eLogError, "SSU2: Proxy UDP associate unsupported ATYP ", int(r[3]));
          CloseProxyControl();
          return;
        }
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), r.data() + 4, 4);
        boost::asio::ip::address addr = boost::asio::ip::address_v4(bytes);
        // A relay that names no address of its own is on the proxy's host (RFC 1928).
        if (addr.is_unspecified()) addr = m_ProxyEndpoint.address();
        // The port is in network byte order: the bytes 0x1F 0x90 give 0x1F90, port 8080.
        StartProxyAssociation(udp::endpoint(addr, uint16_t((r[8] << 8) | r[9])));
      });
}

// Replaces the UDP socket with one for this relay. m_SocketV4 is used whatever the family of the
// relay, so it may be an IPv6 socket here.
void SSU2Server::StartProxyAssociation(const udp::endpoint& relay) {
  LogPrint(eLogInfo, "SSU2: Proxy UDP relay at ", relay);
  {
    // Held from the closing of the old socket until the new relay endpoint is stored, so the
    // server thread can't send on a half-prepared socket.
    std::lock_guard<std::mutex> l(m_ProxySocketMutex);
    boost::system::error_code ec;
    m_SocketV4.close(ec);
    // Bound to a port of its own at once, so that the port is known before the first send.
    const udp::endpoint local(relay.address().is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4())
                                                      : boost::asio::ip::address(boost::asio::ip::address_v6()),
                              0);
    m_SocketV4.open(local.protocol(), ec);
    if (!ec) m_SocketV4.bind(local, ec);
    // Non-blocking, so a send with a full socket buffer returns an error at once instead of
    // stalling the server thread while it holds the mutex.
    if (!ec) m_SocketV4.non_blocking(true, ec);
    if (ec) {
      // Logged before the close below, which overwrites ec.
      LogPrint(eLogError, "SSU2: Can't open socket to proxy relay: ", ec.message());
      m_SocketV4.close(ec);
      CloseProxyControl();
      // Runs with the socket mutex still held. This doesn't deadlock, because ReconnectToProxy
      // only arms a timer, and DropProxyAssociation, which takes the mutex, runs later from its
      // handler.
      ReconnectToProxy();
      return;
    }
    // Stored last: a non-null relay endpoint is what lets SendViaProxyRelay go on.
    m_ProxyRelayEndpoint.store(std::make_shared<const udp::endpoint>(relay));
  }
  Receive(m_SocketV4);
  WatchProxyControl();
}

// A UDP association ends with its TCP connection, so a read is kept pending just to notice the
// end. Bytes that do arrive are discarded, and a close by the proxy shows up as an error (end of
// file).
void SSU2Server::WatchProxyControl() {
  auto* control = m_ProxyControl.get();
  if (!control) return;
  control->async_read_some(boost::asio::buffer(&m_ProxyWatchByte, 1),
                           [this, control](const boost::system::error_code& ec, size_t) {
                             SSU2_PROXY_CURRENT(control, ec);
                             if (!ec) {
                               WatchProxyControl();
                               return;
                             }
                             LogPrint(eLogWarning, "SSU2: Proxy UDP Associate socket error ", ec.message());
                             DropProxyAssociation();
                             // The first new attempt is made at once. Only if it fails does the
                             // reconnect interval apply.
                             OpenProxyControl();
                           });
}

#undef SSU2_PROXY_CURRENT

void SSU2Server::DropProxyAssociation() {
  CloseProxyControl();
  // A sender may have loaded the relay endpoint just before it is cleared. It then waits for this
  // mutex and finds the socket closed.
  std::lock_guard<std::mutex> l(m_ProxySocketMutex);
  m_ProxyRelayEndpoint.store(nullptr);
  boost::system::error_code ec;
  m_SocketV4.close(ec);
}

// Uses a single timer: arming it again cancels the earlier wait, whose handler returns on
// operation_aborted, so repeated failures don't pile up attempts.
void SSU2Server::ReconnectToProxy() {
  const auto interval = m_ProxyReconnectInterval;
  LogPrint(eLogInfo, "SSU2: Reconnect to proxy after ",
           std::chrono::duration_cast<std::chrono::seconds>(interval).count(), " seconds");
  if (!m_ProxyReconnectTimer)
    m_ProxyReconnectTimer = std::make_unique<boost::asio::steady_timer>(m_ReceiveService.GetIOService());
  else
    m_ProxyReconnectTimer->cancel();
  m_ProxyReconnectTimer->expires_after(interval);
  m_ProxyReconnectTimer->async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    DropProxyAssociation();
    LogPrint(eLogInfo, "SSU2: Reconnecting to proxy");
    OpenProxyControl();
  });
}

// Sends one SSU2 packet wrapped for the relay. Without an association the datagram is silently
// dropped, not queued.
void SSU2Server::SendViaProxyRelay(const uint8_t* header, size_t headerLen, const uint8_t* headerX,
                                   size_t headerXLen, const uint8_t* payload, size_t payloadLen,
                                   const udp::endpoint& to) {
  // The local shared pointer keeps the endpoint alive even if the receive loop replaces or clears
  // the shared value meanwhile.
  auto relay = m_ProxyRelayEndpoint.load();
  if (!relay) return;
  // RSV, FRAG, ATYP, DST.ADDR, DST.PORT: built per datagram on this thread's stack.
  uint8_t socks[SOCKS5_UDP_HEADER_V6] = {0};
  size_t socksLen;
  if (to.address().is_v4()) {
    socks[3] = 0x01;
    const auto bytes = to.address().to_v4().to_bytes();
    std::memcpy(socks + 4, bytes.data(), 4);
    socksLen = SOCKS5_UDP_HEADER_V4;
  } else {
    socks[3] = 0x04;
    const auto bytes = to.address().to_v6().to_bytes();
    std::memcpy(socks + 4, bytes.data(), 16);
    socksLen = SOCKS5_UDP_HEADER_V6;
  }
  // The port takes the last two header bytes, high byte first: offsets 8 and 9 for IPv4, 20 and 21
  // for IPv6.
  socks[socksLen - 2] = uint8_t(to.port() >> 8);
  socks[socksLen - 1] = uint8_t(to.port());
  // The four parts are gathered into one datagram without being copied together; a part of length
  // 0 adds nothing.
  std::array<boost::asio::const_buffer, 4> bufs = {
      boost::asio::buffer(socks, socksLen), boost::asio::buffer(header, headerLen),
      boost::asio::buffer(headerX, headerXLen), boost::asio::buffer(payload, payloadLen)};
  boost::system::error_code ec;
  {
    std::lock_guard<std::mutex> l(m_ProxySocketMutex);
    if (!m_SocketV4.is_open()) return;
    m_SocketV4.send_to(bufs, *relay, 0, ec);
  }
  if (ec) {
    LogPrint(eLogError, "SSU2: Send exception: ", ec.message(), " to ", to);
    return;
  }
  // Counts the SSU2 bytes only, without the 10 or 22 bytes of the SOCKS5 header.
  if (m_Env.updateSentBytes) m_Env.updateSentBytes(headerLen + headerXLen + payloadLen);
}

// Removes the relay's header and passes the rest on in place. The first check makes the fragment
// byte and the address type readable; the length needed for the rest depends on that type.
void SSU2Server::DispatchRelayedDatagram(uint8_t* buf, size_t len) {
  if (len < 4) return;
  if (buf[2]) {
    LogPrint(eLogWarning, "SSU2: Proxy packet fragmentation is not supported");
    return;
  }
  udp::endpoint from;
  size_t offset;
  switch (buf[3]) {
    case 0x01: {
      if (len < SOCKS5_UDP_HEADER_V4) return;
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), buf + 4, 4);
      from = udp::endpoint(boost::asio::ip::address_v4(bytes), uint16_t((buf[8] << 8) | buf[9]));
      offset = SOCKS5_UDP_HEADER_V4;
      break;
    }
    case 0x04: {
      if (len < SOCKS5_UDP_HEADER_V6) return;
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), buf + 4, 16);
      from = udp::endpoint(boost::asio::ip::address_v6(bytes), uint16_t((buf[20] << 8) | buf[21]));
      offset = SOCKS5_UDP_HEADER_V6;
      break;
    }
    default:
      LogPrint(eLogWarning, "SSU2: Unknown ATYP ", int(buf[3]), " from proxy relay");
      return;
  }
  // The sender reported is the remote peer named in the header, not the relay the datagram came
  // from. A datagram that is all header goes on with length 0.
  DispatchDatagram(buf + offset, len - offset, from);
}

}  // namespace transport
}  // namespace i2p
