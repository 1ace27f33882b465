#ifndef ZORV_SOCKS5_H
#define ZORV_SOCKS5_H

// Client side of a SOCKS5 CONNECT (RFC 1928) without authentication, run asynchronously on
// a stream socket that is already connected to the upstream proxy. The completion handler is
// called exactly once, on the socket's executor: with no error the socket is a byte pipe to
// the target. The caller keeps the socket alive until then and closes it on failure.

#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace i2p {
namespace transport {

// Size of the reply buffer: the 5-byte reply head, then at most 255 + 2 more bytes.
constexpr size_t SOCKS5_REPLY_BUFFER_SIZE = 258;
// Longest host name a CONNECT request can carry (one length byte).
constexpr size_t SOCKS5_MAX_HOST_NAME_LENGTH = 255;

namespace socks5_detail {

inline const uint8_t* MethodSelection() {
  static const uint8_t methodSelection[3] = {0x05, 0x01, 0x00};  // version 5, one method: none
  return methodSelection;
}

inline boost::system::error_code MakeError(boost::asio::error::basic_errors e) {
  return boost::system::error_code(e, boost::system::system_category());
}

inline boost::system::error_code ReplyCodeError(uint8_t code) {
  using namespace boost::asio::error;
  switch (code) {
    case 1: return MakeError(access_denied);
    case 2: return MakeError(no_permission);
    case 3: return MakeError(network_unreachable);
    case 4: return MakeError(host_unreachable);
    case 5: return MakeError(connection_refused);
    case 6: return MakeError(timed_out);
    case 7: return MakeError(operation_not_supported);
    case 8: return MakeError(no_protocol_option);
    default: return MakeError(connection_aborted);
  }
}

}  // namespace socks5_detail

// Reads the proxy's reply to a CONNECT request and reports the outcome.
template <typename Socket, typename Handler>
void Socks5ReadReply(Socket& s, Handler handler) {
  auto readbuff = std::make_shared<std::vector<uint8_t>>(SOCKS5_REPLY_BUFFER_SIZE);
  boost::asio::async_read(
      s, boost::asio::buffer(readbuff->data(), 5),
      [&s, handler = std::move(handler), readbuff](const boost::system::error_code& ec,
                                                   std::size_t) mutable {
        if (ec) {
          handler(ec);
          return;
        }
        uint8_t code = (*readbuff)[1];
        if (code) {
          handler(socks5_detail::ReplyCodeError(code));
          return;
        }
        size_t len = 0;
        switch ((*readbuff)[3]) {  // address type
          case 1: len = 3 + 2; break;                    // IPv4: 3 more address bytes, port
          case 3: len = (*readbuff)[4]; if (len) len += 2; break;  // domain name, port
          case 4: len = 15 + 2; break;                   // IPv6: 15 more address bytes, port
          default: break;
        }
        if (!len) {
          handler(socks5_detail::MakeError(boost::asio::error::fault));
          return;
        }
        boost::asio::async_read(
            s, boost::asio::buffer(readbuff->data(), len),
            [handler = std::move(handler), readbuff](const boost::system::error_code& ec,
                                                     std::size_t) mutable {
              if (ec)
                handler(socks5_detail::MakeError(boost::asio::error::connection_aborted));
              else
                handler(boost::system::error_code());
            });
      });
}

// Fills the version, command and reserved bytes and the port of a prepared request, writes
// it and goes on with the reply.
template <typename Socket, typename Handler>
void Socks5Connect(Socket& s, Handler handler, std::shared_ptr<std::vector<uint8_t>> buff,
                   uint16_t port) {
  if (buff && buff->size() > 5) {
    (*buff)[0] = 0x05;  // version
    (*buff)[1] = 0x01;  // CONNECT
    (*buff)[2] = 0x00;  // reserved
    (*buff)[buff->size() - 2] = uint8_t(port >> 8);
    (*buff)[buff->size() - 1] = uint8_t(port);
    boost::asio::async_write(
        s, boost::asio::buffer(*buff),
        [&s, handler = std::move(handler), buff](const boost::system::error_code& ec,
                                                 std::size_t) mutable {
          if (ec)
            handler(ec);
          else
            Socks5ReadReply(s, std::move(handler));
        });
  } else
    handler(socks5_detail::MakeError(boost::asio::error::no_buffer_space));
}

// CONNECT request for a TCP endpoint (address type 1 or 4).
template <typename Socket, typename Handler>
void Socks5Connect(Socket& s, Handler handler, const boost::asio::ip::tcp::endpoint& ep) {
  std::shared_ptr<std::vector<uint8_t>> buff;
  auto addr = ep.address();
  if (addr.is_v4()) {
    buff = std::make_shared<std::vector<uint8_t>>(10);
    (*buff)[3] = 0x01;
    auto bytes = addr.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), buff->begin() + 4);
  } else {
    buff = std::make_shared<std::vector<uint8_t>>(22);
    (*buff)[3] = 0x04;
    auto bytes = addr.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), buff->begin() + 4);
  }
  Socks5Connect(s, std::move(handler), std::move(buff), ep.port());
}

// CONNECT request for a host name and port (address type 3); the proxy resolves the name.
template <typename Socket, typename Handler>
void Socks5Connect(Socket& s, Handler handler, const std::pair<std::string, uint16_t>& ep) {
  const auto& name = ep.first;
  if (name.size() > SOCKS5_MAX_HOST_NAME_LENGTH) {
    handler(socks5_detail::MakeError(boost::asio::error::name_too_long));
    return;
  }
  auto buff = std::make_shared<std::vector<uint8_t>>(name.size() + 7);
  (*buff)[3] = 0x03;
  (*buff)[4] = uint8_t(name.size());
  std::copy(name.begin(), name.end(), buff->begin() + 5);
  Socks5Connect(s, std::move(handler), std::move(buff), ep.second);
}

// Entry point: method selection, then the CONNECT request for the target (a TCP endpoint or
// a pair of host name and port), then the reply.
template <typename Socket, typename Endpoint, typename Handler>
void Socks5Handshake(Socket& s, Endpoint ep, Handler handler) {
  boost::asio::async_write(
      s, boost::asio::buffer(socks5_detail::MethodSelection(), 3),
      [&s, ep = std::move(ep), handler = std::move(handler)](const boost::system::error_code& ec,
                                                             std::size_t) mutable {
        if (ec) {
          handler(ec);
          return;
        }
        auto readbuff = std::make_shared<std::vector<uint8_t>>(2);
        boost::asio::async_read(
            s, boost::asio::buffer(*readbuff),
            [&s, ep = std::move(ep), handler = std::move(handler), readbuff](
                const boost::system::error_code& ec, std::size_t transferred) mutable {
              if (ec)
                handler(ec);
              else if (transferred == 2 && (*readbuff)[1] == 0x00)  // version not examined
                Socks5Connect(s, std::move(handler), ep);
              else
                handler(socks5_detail::MakeError(boost::asio::error::invalid_argument));
            });
      });
}

}  // namespace transport
}  // namespace i2p

#endif
