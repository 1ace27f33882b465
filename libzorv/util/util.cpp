#include "util/util.h"

#include <exception>

#include "util/Log.h"
#include "util/ThreadName.h"

namespace i2p {
namespace util {

RunnableService::RunnableService(const std::string& name) : m_Name(name), m_IsRunning(false) {}

RunnableService::~RunnableService() = default;

void RunnableService::StartThread() {
  if (m_IsRunning) return;
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void RunnableService::StopThread(bool stopLoop) {
  if (!m_IsRunning) return;
  m_IsRunning = false;
  if (stopLoop) m_Service.stop();
  if (m_Thread) {
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread = nullptr;
  }
}

void RunnableService::SetName(const char* name, size_t len) {
  if (len > kMaxServiceNameLength) len = kMaxServiceNameLength;
  m_Name.assign(name, len);
}

void RunnableService::Run() {
  SetThreadName(m_Name);
  // The loop is entered at least once, also when a stop came before the thread got here:
  // a loop that was only let run out of work (RunnableServiceWithWork) still runs every
  // handler queued before the stop.
  for (;;) {
    try {
      m_Service.run();
      if (!m_IsRunning) break;
      // run() returned because the loop was stopped or ran out of work; a loop that
      // returned must be restarted before it runs handlers again.
      m_Service.restart();
    } catch (const std::exception& ex) {
      LogPrint(eLogError, m_Name, ": Runtime exception: ", ex.what());
      // The loop goes on with the handlers still queued, unless it was stopped.
      if (!m_IsRunning && m_Service.stopped()) break;
    }
  }
}

RunnableServiceWithWork::RunnableServiceWithWork(const std::string& name)
    : RunnableService(name), m_Work(std::in_place, m_Service.get_executor()) {}

RunnableServiceWithWork::~RunnableServiceWithWork() = default;

void RunnableServiceWithWork::StopThread() {
  m_Work.reset();
  RunnableService::StopThread(false);
}

}  // namespace util
}  // namespace i2p
