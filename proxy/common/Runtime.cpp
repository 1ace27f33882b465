#include "common/Runtime.h"

#include <openssl/crypto.h>

#include "common/Log.h"

namespace glimmet {

namespace {
// The loop threads are never stopped and may still be in TLS code when the process ends:
// OpenSSL's own clean-up at exit would free its global locks under them. It is switched off
// here, before the first use of OpenSSL.
[[maybe_unused]] const bool kOpenSslNoAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

Runtime& Runtime::Get() {
  // Never destroyed: loop threads may still run when the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

namespace {
thread_local bool tLoopThread = false;
}  // namespace

Runtime::Runtime() : work_(io_.get_executor()), blocking_(kBlockingThreads) {
  for (int i = 0; i < kLoopThreads; ++i)
    threads_.emplace_back([this] {
      tLoopThread = true;
      io_.run();
    });
  for (int i = 0; i < kConnectionLoops; ++i) {
    connectionLoops_.push_back(std::make_unique<Loop>());
    threads_.emplace_back([loop = connectionLoops_.back().get()] {
      tLoopThread = true;
      loop->io.run();
    });
  }
  for (auto& t : threads_) t.detach();
}

asio::io_context& Runtime::ConnectionLoop() {
  return connectionLoops_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % connectionLoops_.size()]->io;
}

bool Runtime::InLoopThread() { return tLoopThread; }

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
