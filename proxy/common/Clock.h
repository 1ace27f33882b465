// Timers behind an interface, so that timed tasks can run on a fake clock in tests.
#pragma once

#include <functional>
#include <memory>

#include "common/Format.h"

namespace glimmet {

class Timer {
 public:
  virtual ~Timer() = default;
  // Stops the timer; true when that kept it from firing.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Runs f once after d, on a thread that may block.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
  // The time of this clock, from an arbitrary origin; it never goes back.
  virtual Duration Now() = 0;
};

// Timers of the runtime's event loop; their functions run on the blocking pool.
Clock& RealClock();

}  // namespace glimmet
