#ifndef ZORV_CLIENT_BOOST_ASYNC_STREAM_H
#define ZORV_CLIENT_BOOST_ASYNC_STREAM_H

// An I2P stream as an asynchronous byte stream of Asio (AsyncReadStream, AsyncWriteStream), so
// that Beast's HTTP reader and writer run over it. It keeps no buffers: a write is copied into
// one send buffer of the stream and completes once queued; a read copies what the stream has
// received or waits for more, up to the receive time-out. Both may be started from any thread:
// the stream is touched on its own loop only, and every completion is posted there.

#include <boost/asio.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "streaming/Streaming.h"

namespace i2p {
namespace client {

class BoostAsyncStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  BoostAsyncStream(std::shared_ptr<i2p::stream::Stream> stream, int receiveTimeout)
      : m_Stream(std::move(stream)), m_ReceiveTimeout(receiveTimeout) {}

  executor_type get_executor() { return m_Stream->GetLocalDestination().GetService().get_executor(); }
  const std::shared_ptr<i2p::stream::Stream>& GetStream() const { return m_Stream; }

  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          std::vector<boost::asio::const_buffer> parts;
          std::size_t total = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs);
               ++it) {
            boost::asio::const_buffer b(*it);
            if (!b.size()) continue;
            parts.push_back(b);
            total += b.size();
          }
          if (total > 0) m_Stream->AsyncSendBuffer(std::make_shared<i2p::stream::SendBuffer>(parts, total, nullptr));
          // queued on the same loop before the completion, so the order holds
          boost::asio::post(get_executor(), [h = std::move(handler), total]() mutable {
            Complete(std::move(h), boost::system::error_code(), total);
          });
        },
        token, buffers);
  }

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          boost::asio::mutable_buffer buffer;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
            buffer = boost::asio::mutable_buffer(*it);
            if (buffer.size()) break;
          }
          // the receive queue belongs to the stream's loop: read it there
          boost::asio::post(get_executor(), [s = m_Stream, buffer, timeout = m_ReceiveTimeout,
                                             h = std::move(handler)]() mutable {
            const std::size_t n = s->ReadSome(static_cast<uint8_t*>(buffer.data()), buffer.size());
            if (n > 0) return Complete(std::move(h), boost::system::error_code(), n);
            const auto status = s->GetStatus();
            if (status == i2p::stream::StreamStatus::Closed || status == i2p::stream::StreamStatus::Terminated)
              return Complete(std::move(h), boost::asio::error::make_error_code(boost::asio::error::eof), 0);
            if (!buffer.size()) return Complete(std::move(h), boost::system::error_code(), 0);
            s->AsyncReceive(
                buffer,
                [h = std::move(h)](const boost::system::error_code& ecode, std::size_t bytes) mutable {
                  Complete(std::move(h), ecode, bytes);
                },
                timeout);
          });
        },
        token, buffers);
  }

 private:
  // On the stream's loop already: the handler runs through its own executor.
  template <typename Handler>
  static void Complete(Handler&& handler, const boost::system::error_code& ecode, std::size_t bytes) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::dispatch(ex, [h = std::forward<Handler>(handler), ecode, bytes]() mutable {
      std::move(h)(ecode, bytes);
    });
  }

  std::shared_ptr<i2p::stream::Stream> m_Stream;
  int m_ReceiveTimeout;  // seconds
};

}  // namespace client
}  // namespace i2p

#endif
