// A synchronous in-memory byte pipe: a write waits until readers have taken every byte (a
// read returns at most its buffer's size of the pending write). Closing the reading end
// makes pending and later writes fail with the closed-pipe error (or the given error);
// closing the writing end makes later reads return the end of data (or the given error).
//
// A reader copies straight out of the pending write, and a writer straight into a waiting
// reader's buffer; the side that finds the other one waiting completes it and goes on without
// suspending, so a write that a waiting reader takes whole returns at once, and a reader
// that finds a write pending never waits. Waiting coroutines are resumed on their own
// executor; threads that are not loop threads wait on a condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>

#include "common/Error.h"
#include "common/Runtime.h"

namespace glimmet {

class Pipe {
 public:
  static std::shared_ptr<Pipe> Make();
  Pipe() = default;

  awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  awaitable<Result<size_t>> Write(std::span<const uint8_t> data);
  // Closing the reading end; no error means the closed-pipe error for writers.
  void CloseReader(Error err = Error());
  // Closing the writing end; no error means the end of data for readers.
  void CloseWriter(Error err = Error());

  // For threads that are not loop threads (the WebRTC stack's callbacks).
  Result<size_t> WriteBlocking(std::span<const uint8_t> data);
  Result<size_t> ReadBlocking(std::span<uint8_t> buf);

  // Gathering, for a reader that is busy with what it read before: until EndGather, writes
  // (pending ones first) are taken into buf in pieces of at most `piece` bytes, each piece
  // what one Read of that size would have returned, and complete as if read. A write whose
  // next piece does not fit any more waits for the next read or gathering. One gathering at
  // a time; buf must stay valid until EndGather.
  void BeginGather(std::span<uint8_t> buf, size_t piece);
  // Ends the gathering: the sizes of the pieces taken, in order, laid end to end in buf.
  std::vector<size_t> EndGather();

 private:
  // A waiting coroutine's continuation and the executor it resumes on.
  struct Resume {
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> handler;
  };
  // A waiting read or write; it lives on its waiter's stack or coroutine frame.
  struct Op {
    uint8_t* rbuf = nullptr;        // read: the reader's buffer
    const uint8_t* wdata = nullptr;  // write: what is not taken yet
    size_t size = 0;                 // read: the buffer's size; write: bytes not taken yet
    size_t count = 0;                // bytes moved so far
    bool handed = false;             // write: a reader has taken part of it (also of an empty write)
    bool done = false;
    Error err;
    std::optional<Resume> resume;    // a coroutine's continuation; none for a blocked thread
  };
  using Wakes = std::vector<Resume>;

  // Under m_: completes the operation if it can now, moving bytes between it and the waiting
  // side; continuations to resume go to wakes.
  bool TryRead(Op& op, Wakes& wakes);
  bool TryWrite(Op& op, Wakes& wakes);
  void Complete(Op& op, Wakes& wakes);
  void CloseAll(Wakes& wakes);
  Error ReadCloseError() const;
  Error WriteCloseError() const;
  bool Closed() const { return rerr_.has_value() || werr_.has_value(); }
  static void Wake(Wakes& wakes);
  template <bool IsRead>
  awaitable<Result<size_t>> Await(Op& op);

  std::mutex m_;
  std::condition_variable cv_;   // blocked threads wait here for their op's completion
  std::optional<Error> rerr_;    // set when the reading end was closed
  std::optional<Error> werr_;    // set when the writing end was closed
  std::deque<Op*> writers_;      // pending writes in order; readers take from the first
  std::deque<Op*> readers_;      // waiting reads in order

  // The gathering reader, while one is active.
  struct Gather {
    uint8_t* buf = nullptr;
    size_t capacity = 0;
    size_t used = 0;
    size_t piece = 0;
    size_t maxPieces = 0;  // also bounds the empty pieces of empty writes
    std::vector<size_t> pieces;
  };
  std::optional<Gather> gather_;
  // Under m_: moves what fits of the write into the gathering; true when all of it did.
  bool GatherFrom(Op& w);
};

}  // namespace glimmet
