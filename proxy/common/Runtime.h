// The proxy's task runtime: one process-wide Asio event loop on which every task runs as a
// C++20 coroutine, and a pool of threads for work that blocks (calls into the WebRTC stack,
// timed work that waits on the network). Threads that are not loop threads (the start-up
// thread, the WebRTC stack's callback threads) wait for a coroutine with BlockOn.
#pragma once

#include <exception>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace glimmet {

namespace asio = boost::asio;
template <typename T = void>
using awaitable = asio::awaitable<T>;

class Runtime {
 public:
  // Loop threads of the process-wide runtime.
  static constexpr int kLoopThreads = 2;
  // Threads for blocking work; each blocked caller holds one.
  static constexpr int kBlockingThreads = 8;

  // The process-wide runtime, started on first use and never stopped (tasks still running
  // end with the process).
  static Runtime& Get();

  asio::io_context& Io() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  asio::thread_pool& Blocking() { return blocking_; }
  bool InLoopThread() { return io_.get_executor().running_in_this_thread(); }

 private:
  Runtime();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Note for coroutine code: g++ 12 destroys an aggregate or lambda temporary that is created
// inside a co_await expression twice. Such values are made as named locals first.

// Runs a coroutine on the runtime and waits for its result on the calling thread, which
// must not be a loop thread.
template <typename T>
T BlockOn(awaitable<T> task) {
  if (Runtime::Get().InLoopThread()) throw std::logic_error("BlockOn called on a loop thread");
  auto fut = asio::co_spawn(Runtime::Get().Executor(), std::move(task), asio::use_future);
  return fut.get();
}

// Runs a blocking function on the blocking pool and resumes the caller with its result.
template <typename F>
auto Offload(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto task = [f = std::move(f)]() mutable -> awaitable<void> {
      f();
      co_return;
    };
    co_await asio::co_spawn(Runtime::Get().Blocking(), std::move(task), asio::use_awaitable);
  } else {
    auto task = [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); };
    co_return co_await asio::co_spawn(Runtime::Get().Blocking(), std::move(task), asio::use_awaitable);
  }
}

// Starts an independent task on the runtime (or on the given executor).
void Spawn(awaitable<void> task);
void Spawn(asio::any_io_executor ex, awaitable<void> task);

}  // namespace glimmet
