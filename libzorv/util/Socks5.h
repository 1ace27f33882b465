#ifndef ZORV_SOCKS5_H
#define ZORV_SOCKS5_H

// Client side of a SOCKS5 CONNECT (RFC 1928), without authentication or with a user name and
// password (RFC 1929), run asynchronously on a stream socket that is already connected to the
// upstream proxy. The target is a TCP endpoint (the NTCP2 transport) or a host name and port
// (the reseeder, the client proxies). The completion handler is called exactly once, on the
// socket's executor: with no error the socket is a byte pipe to the target. The caller keeps
// the socket alive until then and closes it on failure.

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
// Longest user name and password of the RFC 1929 exchange (one length byte each).
constexpr size_t SOCKS5_MAX_CREDENTIAL_LENGTH = 255;

// A user name and password for the proxy; with an empty user name none is offered.
struct Socks5Credentials {
  std::string user, password;
  bool Empty() const { return user.empty(); }
};

namespace socks5_detail {

constexpr uint8_t METHOD_NONE = 0x00, METHOD_USER_PASSWORD = 0x02;

inline const uint8_t* MethodSelection() {
  static const uint8_t methodSelection[3] = {0x05, 0x01, METHOD_NONE};  // version 5, one method
  return methodSelection;
}

inline const uint8_t* MethodSelectionWithPassword() {
  static const uint8_t methodSelection[4] = {0x05, 0x02, METHOD_NONE, METHOD_USER_PASSWORD};
  return methodSelection;
}

// The RFC 1929 request: version 1, the user name and the password, each after its length.
inline std::shared_ptr<std::vector<uint8_t>> PasswordRequest(const Socks5Credentials& c) {
  auto req = std::make_shared<std::vector<uint8_t>>();
  req->reserve(3 + c.user.size() + c.password.size());
  req->push_back(0x01);
  req->push_back(uint8_t(c.user.size()));
  req->insert(req->end(), c.user.begin(), c.user.end());
  req->push_back(uint8_t(c.password.size()));
  req->insert(req->end(), c.password.begin(), c.password.end());
  return req;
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

// The user name and password exchange (RFC 1929) after the proxy chose it; a status other
// than 0 is access denied. Then the CONNECT request.
template <typename Socket, typename Endpoint, typename Handler>
void Socks5Authenticate(Socket& s, Endpoint ep, const Socks5Credentials& credentials, Handler handler) {
  auto req = socks5_detail::PasswordRequest(credentials);
  boost::asio::async_write(
      s, boost::asio::buffer(*req),
      [&s, ep = std::move(ep), handler = std::move(handler), req](const boost::system::error_code& ec,
                                                                  std::size_t) mutable {
        if (ec) {
          handler(ec);
          return;
        }
        auto readbuff = std::make_shared<std::vector<uint8_t>>(2);
        boost::asio::async_read(
            s, boost::asio::buffer(*readbuff),
            [&s, ep = std::move(ep), handler = std::move(handler), readbuff](
                const boost::system::error_code& ec, std::size_t) mutable {
              if (ec)
                handler(ec);
              else if ((*readbuff)[1] != 0x00)
                handler(socks5_detail::MakeError(boost::asio::error::access_denied));
              else
                Socks5Connect(s, std::move(handler), ep);
            });
      });
}

// Entry point: method selection (none, or with credentials also user name and password),
// the password exchange when the proxy chose it, then the CONNECT request for the target (a
// TCP endpoint or a pair of host name and port), then the reply. A method the client did not
// offer is the invalid-argument error.
template <typename Socket, typename Endpoint, typename Handler>
void Socks5Handshake(Socket& s, Endpoint ep, const Socks5Credentials& credentials, Handler handler) {
  const bool withPassword = !credentials.Empty();
  if (withPassword && (credentials.user.size() > SOCKS5_MAX_CREDENTIAL_LENGTH ||
                       credentials.password.size() > SOCKS5_MAX_CREDENTIAL_LENGTH)) {
    handler(socks5_detail::MakeError(boost::asio::error::name_too_long));
    return;
  }
  auto selection = withPassword ? boost::asio::buffer(socks5_detail::MethodSelectionWithPassword(), 4)
                                : boost::asio::buffer(socks5_detail::MethodSelection(), 3);
  boost::asio::async_write(
      s, selection,
      [&s, ep = std::move(ep), credentials = withPassword ? credentials : Socks5Credentials(),
       handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) mutable {
        if (ec) {
          handler(ec);
          return;
        }
        auto readbuff = std::make_shared<std::vector<uint8_t>>(2);
        boost::asio::async_read(
            s, boost::asio::buffer(*readbuff),
            [&s, ep = std::move(ep), credentials = std::move(credentials), handler = std::move(handler),
             readbuff](const boost::system::error_code& ec, std::size_t transferred) mutable {
              const uint8_t method = transferred == 2 ? (*readbuff)[1] : 0xff;  // version not examined
              if (ec)
                handler(ec);
              else if (method == socks5_detail::METHOD_NONE)
                Socks5Connect(s, std::move(handler), ep);
              else if (method == socks5_detail::METHOD_USER_PASSWORD && !credentials.Empty())
                Socks5Authenticate(s, std::move(ep), credentials, std::move(handler));
              else
                handler(socks5_detail::MakeError(boost::asio::error::invalid_argument));
            });
      });
}

// Without authentication.
template <typename Socket, typename Endpoint, typename Handler>
void Socks5Handshake(Socket& s, Endpoint ep, Handler handler) {
  Socks5Handshake(s, std::move(ep), Socks5Credentials(), std::move(handler));
}

}  // namespace transport
}  // namespace i2p

#endif
