#include "common/Pipe.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>

namespace glimmet {

std::shared_ptr<Pipe> Pipe::Make() { return std::make_shared<Pipe>(); }

Pipe::Pipe() : wrCh_(Runtime::Get().Executor(), 0), rdCh_(Runtime::Get().Executor(), 0) {}

bool Pipe::Done() const {
  std::lock_guard<std::mutex> lk(m_);
  return done_;
}

Error Pipe::ReadCloseError() const {
  std::lock_guard<std::mutex> lk(m_);
  if (!rerr_ && werr_) return *werr_;
  return Error::ClosedPipe();
}

Error Pipe::WriteCloseError() const {
  std::lock_guard<std::mutex> lk(m_);
  if (!werr_ && rerr_) return *rerr_;
  return Error::ClosedPipe();
}

void Pipe::CloseChannels() {
  // Closing completes the waiting receivers; cancelling, the waiting senders.
  wrCh_.close();
  rdCh_.close();
  wrCh_.cancel();
  rdCh_.cancel();
}

void Pipe::CloseReader(Error err) {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (!rerr_) rerr_ = err ? err : Error::ClosedPipe();
    done_ = true;
  }
  CloseChannels();
}

void Pipe::CloseWriter(Error err) {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (!werr_) werr_ = err ? err : Error::EndOfData();
    done_ = true;
  }
  CloseChannels();
}

awaitable<Result<size_t>> Pipe::Read(std::span<uint8_t> buf) {
  if (Done()) co_return ReadCloseError();
  auto [ec, data, n] = co_await wrCh_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ReadCloseError();
  size_t nr = std::min(n, buf.size());
  if (nr > 0) std::memcpy(buf.data(), data, nr);
  // The writer waits for this answer; when the pipe closed meanwhile it fails by itself.
  co_await rdCh_.async_send(error_code{}, nr, asio::as_tuple(asio::use_awaitable));
  co_return Result<size_t>(nr);
}

awaitable<Result<size_t>> Pipe::Write(std::span<const uint8_t> data) {
  if (Done()) co_return WriteCloseError();
  co_await wrMu_.Lock();
  size_t n = 0;
  Error err;
  for (bool once = true; once || !data.empty(); once = false) {
    auto [ec] = co_await wrCh_.async_send(error_code{}, data.data(), data.size(),
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      err = WriteCloseError();
      break;
    }
    auto [ec2, nw] = co_await rdCh_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec2) {
      err = WriteCloseError();
      break;
    }
    data = data.subspan(nw);
    n += nw;
  }
  wrMu_.Unlock();
  co_return Result<size_t>(n, err);
}

Result<size_t> Pipe::WriteBlocking(std::span<const uint8_t> data) { return BlockOn(Write(data)); }

Result<size_t> Pipe::ReadBlocking(std::span<uint8_t> buf) { return BlockOn(Read(buf)); }

}  // namespace glimmet
