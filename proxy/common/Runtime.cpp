#include "common/Runtime.h"

#include "common/Log.h"

namespace glimmet {

Runtime& Runtime::Get() {
  // Never destroyed: loop threads may still run when the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : work_(io_.get_executor()), blocking_(kBlockingThreads) {
  for (int i = 0; i < kLoopThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  for (auto& t : threads_) t.detach();
}

namespace {
void ReportTaskEnd(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Logf("task ended with an exception: %s", ex.what());
  } catch (...) {
    LogLine("task ended with an exception");
  }
}
}  // namespace

void Spawn(awaitable<void> task) { Spawn(Runtime::Get().Executor(), std::move(task)); }

void Spawn(asio::any_io_executor ex, awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), ReportTaskEnd);
}

}  // namespace glimmet
