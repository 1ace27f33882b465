// Timed tasks: work run periodically, or with an exponential back-off after failures.
// Each run arms the next one when it has ended, so runs of one task never overlap.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/Clock.h"
#include "common/Error.h"
#include "common/Format.h"

namespace glimmet::task {

class Periodic : public std::enable_shared_from_this<Periodic> {
 public:
  Duration Interval{0};
  std::function<Error()> Execute;
  std::function<void(const Error&)> OnError;  // empty: a failure ends the task
  Clock* clock = &RealClock();

  static std::shared_ptr<Periodic> Make(Duration interval, std::function<Error()> execute,
                                        std::function<void(const Error&)> onError = {});

  Error Start();
  void WaitThenStart();
  Error Close();
  Error checkedExecute();
  bool hasClosed();

 private:
  void Arm();

  std::mutex access;
  std::shared_ptr<Timer> timer;
  bool running = false;
};

class ExpBackoff : public std::enable_shared_from_this<ExpBackoff> {
 public:
  Duration MinInterval{0};
  Duration MaxInterval{0};
  std::function<Error()> Execute;
  std::function<void(const Error&)> OnError;
  Clock* clock = &RealClock();

  static std::shared_ptr<ExpBackoff> Make(Duration minInterval, Duration maxInterval, std::function<Error()> execute,
                                          std::function<void(const Error&)> onError = {});

  Error Start();
  Error Close();
  Error checkedExecute();
  bool hasClosed();
  // The current wait between runs.
  Duration CurrentInterval() const { return interval; }

 private:
  bool failed = false;
  Duration interval{0};
  std::mutex access;
  std::shared_ptr<Timer> timer;
  bool running = false;
};

}  // namespace glimmet::task
