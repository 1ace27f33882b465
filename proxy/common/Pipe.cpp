/*
 * Moves bytes directly between a reader's and a writer's buffers, under one mutex. An operation
 * first tries to complete against the opposite queue; failing that, it is queued by pointer and
 * the other side, a gathering or a close completes it later. Continuations are collected while the
 * mutex is held and posted after its release. Coroutines and blocked threads share the same queues
 * and differ only in how they are woken.
 */
#include "common/Pipe.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace glimmet {

std::shared_ptr<Pipe> Pipe::Make() { return std::make_shared<Pipe>(); }

// An end that was closed itself sees the closed-pipe error; only a reader whose own end is still
// open learns the writer's reason.
Error Pipe::ReadCloseError() const {
  if (!rerr_ && werr_) return *werr_;
  return Error::ClosedPipe();
}

Error Pipe::WriteCloseError() const {
  if (!werr_ && rerr_) return *rerr_;
  return Error::ClosedPipe();
}

// Call it with the results filled in and the operation already off its queue: a blocked waiter may
// return, and its Op vanish, as soon as the mutex is free. All blocked threads share cv_, so all
// are notified and each checks its own done flag.
void Pipe::Complete(Op& op, Wakes& wakes) {
  op.done = true;
  if (op.resume) {
    wakes.push_back(std::move(*op.resume));
    op.resume.reset();
  } else {
    cv_.notify_all();
  }
}

// Takes from the first pending write only. With a 10-byte write and a 4-byte buffer the read
// returns 4, and the write stays in front with 6 bytes left.
bool Pipe::TryRead(Op& op, Wakes& wakes) {
  if (Closed()) {
    op.err = ReadCloseError();
    op.done = true;
    return true;
  }
  if (writers_.empty()) return false;
  Op& w = *writers_.front();
  size_t n = std::min(w.size, op.size);
  if (n > 0) std::memcpy(op.rbuf, w.wdata, n);
  op.count = n;
  op.done = true;
  w.wdata += n;
  w.size -= n;
  w.count += n;
  w.handed = true;
  if (w.size == 0) {
    writers_.pop_front();
    Complete(w, wakes);
  }
  return true;
}

bool Pipe::TryWrite(Op& op, Wakes& wakes) {
  if (Closed()) {
    op.err = WriteCloseError();
    op.done = true;
    return true;
  }
  // Only the first pending write is handed to readers; later ones queue behind it.
  if (!writers_.empty()) return false;
  // An empty write also goes round once, since handed is still false: it completes one waiting
  // read with a count of 0.
  while (!readers_.empty() && (op.size > 0 || !op.handed)) {
    Op& r = *readers_.front();
    readers_.pop_front();
    size_t n = std::min(op.size, r.size);
    if (n > 0) std::memcpy(r.rbuf, op.wdata, n);
    r.count = n;
    Complete(r, wakes);
    op.wdata += n;
    op.size -= n;
    op.count += n;
    op.handed = true;
  }
  if (op.size == 0 && op.handed) {
    op.done = true;
    return true;
  }
  if (gather_ && GatherFrom(op)) {
    op.done = true;
    return true;
  }
  return false;
}

// Progress stays in the write even when false is returned, so a later read goes on from there.
// With pieces of 4, a 10-byte write is taken as 4, 4 and 2; a piece that does not fit is never
// split.
bool Pipe::GatherFrom(Op& w) {
  Gather& g = *gather_;
  while (w.size > 0 || !w.handed) {
    size_t n = std::min(w.size, g.piece);
    if (g.pieces.size() >= g.maxPieces || g.capacity - g.used < n) return false;
    if (n > 0) std::memcpy(g.buf + g.used, w.wdata, n);
    g.used += n;
    g.pieces.push_back(n);
    w.wdata += n;
    w.size -= n;
    w.count += n;
    w.handed = true;
  }
  return true;
}

void Pipe::BeginGather(std::span<uint8_t> buf, size_t piece) {
  Wakes wakes;
  {
    std::lock_guard<std::mutex> lk(m_);
    gather_.emplace(Gather{});  // clang 14 finds no default constructor of the nested aggregate here
    gather_->buf = buf.data();
    gather_->capacity = buf.size();
    gather_->piece = piece;
    // A 4096-byte buffer with pieces of 1024 takes at most 4 pieces, and short pieces count as
    // much as full ones.
    gather_->maxPieces = std::max<size_t>(1, buf.size() / std::max<size_t>(1, piece));
    // Writes that waited meanwhile come first, in order.
    while (!Closed() && !writers_.empty() && GatherFrom(*writers_.front())) {
      Op& w = *writers_.front();
      writers_.pop_front();
      Complete(w, wakes);
    }
  }
  Wake(wakes);
}

std::vector<size_t> Pipe::EndGather() {
  std::lock_guard<std::mutex> lk(m_);
  if (!gather_) return {};
  std::vector<size_t> pieces = std::move(gather_->pieces);
  gather_.reset();
  return pieces;
}

// Expects rerr_ or werr_ to be set already, as the errors are derived from them. A write that was
// partly taken keeps its count beside the error.
void Pipe::CloseAll(Wakes& wakes) {
  while (!writers_.empty()) {
    Op& w = *writers_.front();
    writers_.pop_front();
    w.err = WriteCloseError();
    Complete(w, wakes);
  }
  while (!readers_.empty()) {
    Op& r = *readers_.front();
    readers_.pop_front();
    r.err = ReadCloseError();
    Complete(r, wakes);
  }
}

void Pipe::Wake(Wakes& wakes) {
  // Posted rather than called, so that a resumed coroutine never runs inside the caller. Call this
  // without m_.
  for (auto& r : wakes) asio::post(r.ex, std::move(r.handler));
  wakes.clear();
}

void Pipe::CloseReader(Error err) {
  Wakes wakes;
  {
    std::lock_guard<std::mutex> lk(m_);
    // The first close of an end fixes its error; later ones change nothing.
    if (!rerr_) rerr_ = err ? err : Error::ClosedPipe();
    CloseAll(wakes);
  }
  Wake(wakes);
}

void Pipe::CloseWriter(Error err) {
  Wakes wakes;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (!werr_) werr_ = err ? err : Error::EndOfData();
    CloseAll(wakes);
  }
  Wake(wakes);
}

template <bool IsRead>
awaitable<Result<size_t>> Pipe::Await(Op& op) {
  Wakes wakes;
  bool done;
  {
    std::lock_guard<std::mutex> lk(m_);
    done = IsRead ? TryRead(op, wakes) : TryWrite(op, wakes);
  }
  Wake(wakes);
  // The mutex was free since the first try, so the try is repeated and the operation queued under
  // a single lock; otherwise a partner arriving in between would be missed. What the first try
  // moved is kept in op, which lives in the calling coroutine's frame.
  if (!done) {
    auto ex = co_await asio::this_coro::executor;
    auto initiate = [this, &op, &ex](asio::any_completion_handler<void()> handler) {
      Resume resume{ex, std::move(handler)};
      Wakes w;
      {
        std::lock_guard<std::mutex> lk(m_);
        // The other side may have come meanwhile.
        if (!(IsRead ? TryRead(op, w) : TryWrite(op, w))) {
          op.resume = std::move(resume);
          (IsRead ? readers_ : writers_).push_back(&op);
        } else {
          // Completed after all: the coroutine's own continuation is posted along with the others.
          w.push_back(std::move(resume));
        }
      }
      Wake(w);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  }
  co_return Result<size_t>(op.count, op.err);
}

awaitable<Result<size_t>> Pipe::Read(std::span<uint8_t> buf) {
  Op op;
  op.rbuf = buf.data();
  op.size = buf.size();
  co_return co_await Await<true>(op);
}

awaitable<Result<size_t>> Pipe::Write(std::span<const uint8_t> data) {
  Op op;
  op.wdata = data.data();
  op.size = data.size();
  co_return co_await Await<false>(op);
}

Result<size_t> Pipe::WriteBlocking(std::span<const uint8_t> data) {
  Op op;
  op.wdata = data.data();
  op.size = data.size();
  Wakes wakes;
  {
    std::unique_lock<std::mutex> lk(m_);
    if (!TryWrite(op, wakes)) {
      // Queued before the mutex is released, so the write keeps its place and may complete before
      // the wait begins; the predicate on done covers that.
      writers_.push_back(&op);
      // Readers taken by TryWrite are resumed before this thread waits for the rest.
      lk.unlock();
      Wake(wakes);
      lk.lock();
      cv_.wait(lk, [&] { return op.done; });
    }
  }
  Wake(wakes);
  return Result<size_t>(op.count, op.err);
}

Result<size_t> Pipe::ReadBlocking(std::span<uint8_t> buf) {
  Op op;
  op.rbuf = buf.data();
  op.size = buf.size();
  Wakes wakes;
  {
    std::unique_lock<std::mutex> lk(m_);
    // A failed TryRead wakes nobody, so unlike in WriteBlocking there is nothing to post before
    // waiting.
    if (!TryRead(op, wakes)) {
      readers_.push_back(&op);
      cv_.wait(lk, [&] { return op.done; });
    }
  }
  Wake(wakes);
  return Result<size_t>(op.count, op.err);
}

}  // namespace glimmet
