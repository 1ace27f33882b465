// One-shot signals and an awaitable mutex, usable from coroutines and from other threads.
#pragma once

#include <condition_variable>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/Format.h"
#include "common/Runtime.h"

namespace glimmet {

// A signal fired once; any number of tasks can wait for it or test it without waiting.
class OneShot {
 public:
  OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Fires the signal; later calls find it fired already and do nothing.
  void Fire();
  bool Fired() const;
  awaitable<void> Wait();
  // Waits at most d; true when the signal fired.
  awaitable<bool> WaitFor(Duration d);
  // The same for threads that are not loop threads.
  void WaitBlocking();
  bool WaitForBlocking(Duration d);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Waits until the first of two signals has fired.
awaitable<void> WaitFirst(OneShot& a, OneShot& b);

// A mutex that a coroutine may hold across suspension points; threads that are not loop
// threads take it with LockBlocking.
class AsyncMutex {
 public:
  AsyncMutex();
  awaitable<void> Lock();
  void LockBlocking();
  void Unlock();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace glimmet
