/*
 * Runs an event loop on a thread of its own and keeps it going when a handler throws or the loop
 * runs out of work. Owners must call StopThread before destruction, because destroying a joinable
 * std::thread terminates the process.
 */
#include "util.h"

#include <exception>

#include "Log.h"
#include "ThreadName.h"

namespace i2p {
namespace util {

RunnableService::RunnableService(const std::string& name) : m_Name(name), m_IsRunning(false) {}

RunnableService::~RunnableService() = default;

void RunnableService::StartThread() {
  if (m_IsRunning) return;
  // Set before the thread exists, since Run leaves at once if it finds the flag false.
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
  while (m_IsRunning) {
    try {
      m_Service.run();
      // run() returned because the loop was stopped or ran out of work; a loop that
      // returned must be restarted before it runs handlers again.
      if (m_IsRunning) m_Service.restart();
    } catch (const std::exception& ex) {
      LogPrint(eLogError, m_Name, ": Runtime exception: ", ex.what());
    }
  }
}

RunnableServiceWithWork::RunnableServiceWithWork(const std::string& name)
    : RunnableService(name), m_Work(std::in_place, m_Service.get_executor()) {}

RunnableServiceWithWork::~RunnableServiceWithWork() = default;

void RunnableServiceWithWork::StopThread() {
  // Releasing the work guard lets the loop finish what is queued and return by itself, so the base
  // class need not stop it.
  m_Work.reset();
  RunnableService::StopThread(false);
}

}  // namespace util
}  // namespace i2p
