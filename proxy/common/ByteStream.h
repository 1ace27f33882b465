// A byte stream with read, write and close, as the copy loop uses it.
#pragma once

#include <cstdint>
#include <span>

#include "common/Error.h"
#include "common/Runtime.h"

namespace glimmet {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte (or fails); the end of data is Error::EndOfData().
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Writes every byte (or fails).
  virtual awaitable<Result<size_t>> Write(std::span<const uint8_t> data) = 0;
  virtual awaitable<Error> Close() = 0;
};

}  // namespace glimmet
