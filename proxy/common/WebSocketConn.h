// A WebSocket connection to a relay presented as a byte stream: what is written goes out as
// binary messages of at most 2048 bytes; received messages, of any size and either kind,
// are read as bytes through a 2048-byte buffer, so no whole message is ever held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/ByteStream.h"
#include "common/Format.h"
#include "common/Pipe.h"
#include "common/Signal.h"

namespace glimmet::websocketconn {

// Bytes moved per read of the connection and per message sent.
inline constexpr size_t kBufferSize = 2048;
// While one socket write goes out, at most this many bytes written meanwhile are gathered
// (as messages of at most kBufferSize each) for the next one; further writes wait.
inline constexpr size_t kGatherBytes = 16 * kBufferSize;
// Longest wait for the close frame to go out when closing.
inline constexpr Duration kCloseWriteTimeout = std::chrono::seconds(1);

// The WebSocket connection itself; every operation runs on its strand.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // A strand of the process-wide loop, or a single-threaded connection loop's own executor.
  using Strand = asio::any_io_executor;
  explicit Transport(Strand strand) : strand_(std::move(strand)) {}
  virtual ~Transport() = default;
  Strand& GetStrand() { return strand_; }
  virtual awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // Sends each buffer as one binary message, in order, all of them in one socket write.
  virtual awaitable<Error> WriteBinary(std::span<const std::span<const uint8_t>> messages) = 0;
  // Sends the close frame once writesDone has fired (the write task has sent what it had
  // taken), all within writeTimeout, and closes the connection.
  virtual awaitable<Error> CloseGracefully(Duration writeTimeout, std::shared_ptr<OneShot> writesDone) = 0;
  virtual void SetDeadline(std::chrono::steady_clock::time_point t) = 0;

 protected:
  Strand strand_;
};

class Conn : public ByteStream, public std::enable_shared_from_this<Conn> {
 public:
  static std::shared_ptr<Conn> New(std::shared_ptr<Transport> ws);

  awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  awaitable<Error> Close() override;
  // Sets the read and write deadline of the connection (a time point of the steady clock;
  // the zero time point removes it).
  awaitable<Error> SetDeadline(std::chrono::steady_clock::time_point t);

  std::shared_ptr<Pipe> Reader() const { return reader_; }
  std::shared_ptr<Pipe> Writer() const { return writer_; }

 private:
  awaitable<void> readLoop();
  awaitable<void> writeLoop();

  std::shared_ptr<Transport> ws_;
  std::shared_ptr<Pipe> reader_;  // receiving pipe: written by readLoop
  std::shared_ptr<Pipe> writer_;  // sending pipe: read by writeLoop
  std::shared_ptr<OneShot> writesDone_ = std::make_shared<OneShot>();  // writeLoop has ended
  std::atomic<bool> closed_{false};
};

struct DialOptions {
  // The whole opening: connection, TLS and WebSocket handshakes.
  Duration handshakeTimeout = std::chrono::seconds(45);
  // When set, only resolved addresses it accepts are dialled.
  std::function<bool(const boost::asio::ip::address&)> acceptAddress;
  // The loop on which the connection's tasks run; none: the process-wide loop.
  asio::io_context* loop = nullptr;
};

// Opens a WebSocket connection to a "ws" or "wss" URL (certificate and host verified).
awaitable<Result<std::shared_ptr<Conn>>> Dial(std::string url, DialOptions options);

}  // namespace glimmet::websocketconn
