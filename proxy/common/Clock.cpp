/*
 * Runs one-shot delayed functions: the delay is waited out on the runtime's event loop, and the
 * function itself runs on the blocking pool. AfterFunc creates a timer and arms it once. From then
 * on the expiry and Stop compete for one atomic state, and whichever moves it out of pending
 * decides whether the function runs. The pending wait holds the timer alive, so dropping the
 * returned pointer does not cancel it.
 */
#include "common/Clock.h"

#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/Runtime.h"

namespace glimmet {

namespace {
class LoopTimer : public Timer, public std::enable_shared_from_this<LoopTimer> {
 public:
  explicit LoopTimer(std::function<void()> f)
      : strand_(asio::make_strand(Runtime::Get().Io())), timer_(strand_), f_(std::move(f)) {}

  // Needs a timer already owned by a shared_ptr, because shared_from_this cannot work in the
  // constructor.
  void Arm(Duration d) {
    // The steady timer is touched only on its strand.
    asio::post(strand_, [self = shared_from_this(), d] {
      self->timer_.expires_after(d);
      self->timer_.async_wait([self](const boost::system::error_code& ec) {
        if (ec) return;
        int pending = kPending;
        if (!self->state_.compare_exchange_strong(pending, kFired)) return;
        asio::post(Runtime::Get().Blocking(), [self] {
          // Moved out of the timer, so that its captures go when the call ends, even if a caller
          // still holds the timer.
          auto f = std::move(self->f_);
          f();
        });
      });
    });
  }

  bool Stop() override {
    int pending = kPending;
    if (!state_.compare_exchange_strong(pending, kStopped)) return false;
    // The state is already stopped, so an expiry handler that runs before this cancel does
    // nothing. Clearing f_ releases its captures.
    asio::post(strand_, [self = shared_from_this()] {
      self->timer_.cancel();
      self->f_ = nullptr;
    });
    return true;
  }

 private:
  static constexpr int kPending = 0, kFired = 1, kStopped = 2;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::function<void()> f_;
  std::atomic<int> state_{kPending};
};

class LoopClock : public Clock {
 public:
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    auto t = std::make_shared<LoopTimer>(std::move(f));
    t->Arm(d);
    return t;
  }
  Duration Now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
};
}  // namespace

Clock& RealClock() {
  // Never destroyed, so the reference stays valid during static destruction.
  static LoopClock* clock = new LoopClock();
  return *clock;
}

}  // namespace glimmet
