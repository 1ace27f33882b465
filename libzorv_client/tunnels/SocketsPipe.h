#ifndef ZORV_CLIENT_SOCKETS_PIPE_H
#define ZORV_CLIENT_SOCKETS_PIPE_H

// Relays bytes both ways between two connected sockets for as long as both stay open: the
// proxies hand a client connection over to an upstream proxy with it. Each direction has one
// read or one write outstanding at a time, through its own half of a fixed buffer; the first
// end of stream or error in either direction closes both sockets. A pipe is a handler of the
// service that made it, so stopping that service ends it.
//
// Threads: both sockets belong to the loop of the owner's local destination, where every
// completion runs; only the terminated flag is touched from other threads.

#include <boost/asio.hpp>

#include <cstdint>
#include <memory>

#include "tunnels/I2PService.h"
#include "util/Log.h"

namespace i2p {
namespace client {

// Bytes of one direction's half of a pipe's buffer, and the receive buffer asked of each socket.
constexpr size_t SOCKETS_PIPE_BUFFER_SIZE = 65536;

template <typename SocketUp, typename SocketDown>
class SocketsPipe : public I2PServiceHandler, public std::enable_shared_from_this<SocketsPipe<SocketUp, SocketDown>> {
 public:
  SocketsPipe(std::shared_ptr<I2PService> owner, std::shared_ptr<SocketUp> upstream,
              std::shared_ptr<SocketDown> downstream)
      : I2PServiceHandler(owner), m_Up(std::move(upstream)), m_Down(std::move(downstream)) {
    boost::system::error_code ec;
    const boost::asio::socket_base::receive_buffer_size option{int(SOCKETS_PIPE_BUFFER_SIZE)};
    if (m_Up) m_Up->set_option(option, ec);
    if (!ec && m_Down) m_Down->set_option(option, ec);
    if (ec)
      LogPrint(eLogWarning, "SocketsPipe: ", owner ? owner->GetName() : std::string(),
               " failed to set receive buffer size: ", ec.message());
  }
  ~SocketsPipe() override {
    if (MarkTerminated()) CloseSockets();
  }
  SocketsPipe(const SocketsPipe&) = delete;
  SocketsPipe& operator=(const SocketsPipe&) = delete;

  void Start() override {
    Transfer(m_Up, m_Down, m_Buffer, SOCKETS_PIPE_BUFFER_SIZE);
    Transfer(m_Down, m_Up, m_Buffer + SOCKETS_PIPE_BUFFER_SIZE, SOCKETS_PIPE_BUFFER_SIZE);
  }

  // Ends the pipe once: both sockets closed, and the pipe leaves its owner's handlers. A pipe
  // the owner already let go of (its stop marked it) still closes both sockets here, so that
  // one side's end never leaves the other side's connection open.
  void Terminate() {
    const bool first = MarkTerminated();
    CloseSockets();
    if (first) DetachFromService(this->shared_from_this());
  }

 private:
  template <typename From, typename To>
  void Transfer(std::shared_ptr<From> from, std::shared_ptr<To> to, uint8_t* buf, size_t len) {
    if (!from || !to || !buf) return;
    auto self = this->shared_from_this();
    from->async_read_some(boost::asio::buffer(buf, len), [self, from, to, buf, len](
                                                                const boost::system::error_code& ec, size_t n) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (ec) {
        LogPrint(eLogWarning, "SocketsPipe: Read error:", ec.message());
        self->Terminate();
        return;
      }
      boost::asio::async_write(*to, boost::asio::buffer(buf, n),
                               [self, from, to, buf, len](const boost::system::error_code& ec, size_t) {
                                 if (ec == boost::asio::error::operation_aborted) return;
                                 if (ec) {
                                   LogPrint(eLogWarning, "SocketsPipe: Write error:", ec.message());
                                   self->Terminate();
                                   return;
                                 }
                                 self->Transfer(from, to, buf, len);
                               });
    });
  }

  void CloseSockets() {
    boost::system::error_code ec;
    if (m_Up) {
      if (m_Up->is_open()) m_Up->close(ec);
      m_Up = nullptr;
    }
    if (m_Down) {
      if (m_Down->is_open()) m_Down->close(ec);
      m_Down = nullptr;
    }
  }

  uint8_t m_Buffer[2 * SOCKETS_PIPE_BUFFER_SIZE];
  std::shared_ptr<SocketUp> m_Up;
  std::shared_ptr<SocketDown> m_Down;
};

using TCPSocketsPipe = SocketsPipe<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>;
using TCPUnixSocketsPipe = SocketsPipe<boost::asio::ip::tcp::socket, boost::asio::local::stream_protocol::socket>;

// A pipe between the two sockets, added to the owner's handlers; the caller starts it.
template <typename SocketUp, typename SocketDown>
std::shared_ptr<I2PServiceHandler> CreateSocketsPipe(std::shared_ptr<I2PService> owner,
                                                     std::shared_ptr<SocketUp> upstream,
                                                     std::shared_ptr<SocketDown> downstream) {
  auto pipe = std::make_shared<SocketsPipe<SocketUp, SocketDown>>(owner, std::move(upstream), std::move(downstream));
  if (owner) owner->AddHandler(pipe);
  return pipe;
}

}  // namespace client
}  // namespace i2p

#endif
