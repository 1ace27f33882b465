/*
 * Repeats a piece of work on a clock's timer, at a fixed interval or with a wait that doubles
 * while failures continue. Start sets the running flag and does the first run on the calling
 * thread; RunOnce arms the next timer after the work has ended, and the timer's callback starts
 * the cycle again. Tasks must be owned by a shared_ptr, since each armed callback holds a
 * reference to its task.
 */
#include "common/Task.h"

#include "common/Log.h"

namespace glimmet::task {

bool TimedTask::hasClosed() {
  std::lock_guard<std::mutex> lk(access);
  return !running;
}

Error TimedTask::RunOnce(const std::function<void(bool failed)>& armNext) {
  if (hasClosed()) return Error();
  // The mutex is not held here, so the work can itself call hasClosed without deadlock.
  Error err = Execute ? Execute() : Error();
  if (err) {
    if (!OnError) {
      std::lock_guard<std::mutex> lk(access);
      running = false;
      return err;
    }
    OnError(err);
  }
  // Close may have come during the work, so armNext must test running again under the lock. A
  // failure that OnError took counts as success for the caller.
  armNext(bool(err));
  return Error();
}

Error TimedTask::Close() {
  std::lock_guard<std::mutex> lk(access);
  running = false;
  if (timer) {
    timer->Stop();
    timer.reset();
  }
  return Error();
}

std::shared_ptr<Periodic> Periodic::Make(Duration interval, std::function<Error()> execute,
                                         std::function<void(const Error&)> onError) {
  auto p = std::make_shared<Periodic>();
  p->Interval = interval;
  p->Execute = std::move(execute);
  p->OnError = std::move(onError);
  return p;
}

Error Periodic::Start() {
  if (Interval.count() <= 0) return Errorf("invalid interval of %d", Interval.count());
  {
    std::lock_guard<std::mutex> lk(access);
    if (running) return Error();
    running = true;
  }
  Error err = checkedExecute();
  if (err) {
    std::lock_guard<std::mutex> lk(access);
    running = false;
  }
  return err;
}

// The first run comes one Interval from now; running stays false until Start sets it.
void Periodic::WaitThenStart() {
  std::lock_guard<std::mutex> lk(access);
  timer = clock->AfterFunc(Interval, [self = shared_from_this()] {
    Error err = self->Start();
    if (err) Logf("Periodic task failed: %s", err);
  });
}

Error Periodic::checkedExecute() {
  return RunOnce([this](bool) { Arm(); });
}

void Periodic::Arm() {
  std::lock_guard<std::mutex> lk(access);
  // Testing and arming under one lock keeps Close from slipping in between and leaving a timer
  // armed.
  if (!running) return;
  timer = clock->AfterFunc(Interval, [self = shared_from_this()] { self->checkedExecute(); });
}

std::shared_ptr<ExpBackoff> ExpBackoff::Make(Duration minInterval, Duration maxInterval,
                                             std::function<Error()> execute,
                                             std::function<void(const Error&)> onError) {
  auto b = std::make_shared<ExpBackoff>();
  b->MinInterval = minInterval;
  b->MaxInterval = maxInterval;
  b->Execute = std::move(execute);
  b->OnError = std::move(onError);
  return b;
}

Error ExpBackoff::Start() {
  {
    std::lock_guard<std::mutex> lk(access);
    interval = MaxInterval;
    if (running) return Error();
    running = true;
  }
  return checkedExecute();
}

Error ExpBackoff::checkedExecute() {
  return RunOnce([this](bool failedNow) {
    // A success keeps the current wait; the first failure after it drops the wait to MinInterval.
    if (!failedNow) {
      failed = false;
    } else if (failed) {
      // Comparing with half the maximum avoids doubling past it: with a maximum of 10 s, 4 s
      // becomes 8 s, then 10 s.
      interval = interval > MaxInterval / 2 ? MaxInterval : std::min(interval * 2, MaxInterval);
    } else {
      failed = true;
      interval = MinInterval;
    }
    std::lock_guard<std::mutex> lk(access);
    if (running) timer = clock->AfterFunc(interval, [self = shared_from_this()] { self->checkedExecute(); });
  });
}

}  // namespace glimmet::task
