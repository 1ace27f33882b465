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

// What both kinds of task share: the work, its error handler, the running flag and the armed
// timer, and one run of the work.
class TimedTask {
 public:
  std::function<Error()> Execute;
  std::function<void(const Error&)> OnError;  // empty: a failure ends the task
  Clock* clock = &RealClock();

  Error Close();
  bool hasClosed();

 protected:
  // Runs the work once, unless the task has closed. A failure goes to OnError; with no handler
  // it ends the task and is returned. Otherwise armNext(failed) arms the next run.
  Error RunOnce(const std::function<void(bool failed)>& armNext);

  std::mutex access;
  std::shared_ptr<Timer> timer;
  bool running = false;
};

class Periodic : public TimedTask, public std::enable_shared_from_this<Periodic> {
 public:
  Duration Interval{0};

  static std::shared_ptr<Periodic> Make(Duration interval, std::function<Error()> execute,
                                        std::function<void(const Error&)> onError = {});

  Error Start();
  void WaitThenStart();
  Error checkedExecute();

 private:
  void Arm();
};

class ExpBackoff : public TimedTask, public std::enable_shared_from_this<ExpBackoff> {
 public:
  Duration MinInterval{0};
  Duration MaxInterval{0};

  static std::shared_ptr<ExpBackoff> Make(Duration minInterval, Duration maxInterval, std::function<Error()> execute,
                                          std::function<void(const Error&)> onError = {});

  Error Start();
  Error checkedExecute();
  // The current wait between runs.
  Duration CurrentInterval() const { return interval; }

 private:
  bool failed = false;
  Duration interval{0};
};

}  // namespace glimmet::task
