// The proxy's task runtime: one process-wide Asio event loop on which every task runs as a
// C++20 coroutine, a few single-threaded connection loops, each of which runs the tasks of
// the relayed connections given to it (so that their hand-offs stay on one thread), and a
// pool of threads for work that blocks (calls into the WebRTC stack, timed work that waits on
// the network). Threads that are not loop threads (the start-up thread, the WebRTC stack's
// callback threads) wait for a coroutine with BlockOn.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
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
  // Single-threaded loops for relayed connections, handed out in turn.
  static constexpr int kConnectionLoops = 2;

  // The process-wide runtime, started on first use and never stopped (tasks still running
  // end with the process).
  static Runtime& Get();

  asio::io_context& Io() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  asio::thread_pool& Blocking() { return blocking_; }
  // The loop for the next relayed connection: every task of that connection runs on it.
  asio::io_context& ConnectionLoop();
  // True on the threads of the process-wide loop and of the connection loops.
  static bool InLoopThread();

 private:
  Runtime();
  struct Loop {
    Loop() : io(1), work(io.get_executor()) {}
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
  };
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Loop>> connectionLoops_;
  std::atomic<unsigned> nextLoop_{0};
};

// Note for coroutine code: g++ 12 destroys an aggregate or lambda temporary that is created
// inside a co_await expression twice. Such values are made as named locals first.

// Runs a coroutine on the runtime and waits for its result on the calling thread, which
// must not be a loop thread.
template <typename T>
T BlockOn(awaitable<T> task) {
  if (Runtime::InLoopThread()) throw std::logic_error("BlockOn called on a loop thread");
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
