// A synchronous in-memory byte pipe: a write waits until readers have taken every byte (a
// read returns at most its buffer's size of the pending write). Closing the reading end
// makes pending and later writes fail with the closed-pipe error (or the given error);
// closing the writing end makes later reads return the end of data (or the given error).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/Error.h"
#include "common/Runtime.h"
#include "common/Signal.h"

namespace glimmet {

class Pipe {
 public:
  static std::shared_ptr<Pipe> Make();
  Pipe();

  awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  awaitable<Result<size_t>> Write(std::span<const uint8_t> data);
  // Closing the reading end; no error means the closed-pipe error for writers.
  void CloseReader(Error err = Error());
  // Closing the writing end; no error means the end of data for readers.
  void CloseWriter(Error err = Error());

  // For threads that are not loop threads (the WebRTC stack's callbacks).
  Result<size_t> WriteBlocking(std::span<const uint8_t> data);
  Result<size_t> ReadBlocking(std::span<uint8_t> buf);

 private:
  using error_code = boost::system::error_code;
  bool Done() const;
  Error ReadCloseError() const;
  Error WriteCloseError() const;
  void CloseChannels();

  mutable std::mutex m_;
  std::optional<Error> rerr_;  // set when the reading end was closed
  std::optional<Error> werr_;  // set when the writing end was closed
  bool done_ = false;
  // The pending write is handed to a reader, who answers with the count it took.
  asio::experimental::concurrent_channel<void(error_code, const uint8_t*, size_t)> wrCh_;
  asio::experimental::concurrent_channel<void(error_code, size_t)> rdCh_;
  AsyncMutex wrMu_;
};

}  // namespace glimmet
