#include "common/Signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace glimmet {

using boost::system::error_code;

OneShot::OneShot() : ch_(Runtime::Get().Executor(), 0) {}

void OneShot::Fire() {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (fired_) return;
    fired_ = true;
  }
  cv_.notify_all();
  ch_.close();  // completes every waiting receive
}

bool OneShot::Fired() const {
  std::lock_guard<std::mutex> lk(m_);
  return fired_;
}

awaitable<void> OneShot::Wait() {
  if (Fired()) co_return;
  co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
}

awaitable<bool> OneShot::WaitFor(Duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (Fired()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await (ch_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return Fired();
}

void OneShot::WaitBlocking() {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [this] { return fired_; });
}

bool OneShot::WaitForBlocking(Duration d) {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, d, [this] { return fired_; });
}

awaitable<void> WaitFirst(OneShot& a, OneShot& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (a.Wait() || b.Wait());
}

AsyncMutex::AsyncMutex() : ch_(Runtime::Get().Executor(), 1) {}

awaitable<void> AsyncMutex::Lock() {
  // A free mutex is taken without suspending; a waiting taker fills the slot itself as soon
  // as Unlock empties it, so this cannot overtake one.
  if (ch_.try_send(error_code{})) co_return;
  co_await ch_.async_send(error_code{}, asio::use_awaitable);
}

void AsyncMutex::LockBlocking() {
  // The completion runs on the runtime's loop (which lives as long as the process), not on
  // Asio's system executor, whose context is torn down at exit.
  ch_.async_send(error_code{}, asio::bind_executor(Runtime::Get().Executor(), asio::use_future)).get();
}

void AsyncMutex::Unlock() { ch_.try_receive([](error_code) {}); }

}  // namespace glimmet
