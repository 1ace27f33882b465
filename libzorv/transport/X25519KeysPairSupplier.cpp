/*
 * Keeps a list of generated key pairs near a target length, with one mutex guarding the list and
 * the running flag. Run works out the shortfall, CreateEphemeralKeys builds that many pairs
 * without the lock and splices them in, and Acquire takes from the front and signals the condition
 * variable so that Run refills. Pairs made by NewPair carry a deleter that hands their memory back
 * to the shared pool, on whichever thread drops the last reference. Start launches the thread;
 * Stop joins it and drops what is queued.
 */
#include "transport/X25519KeysPairSupplier.h"

#include <chrono>
#include <vector>

#include "util/Log.h"
#include "util/ThreadName.h"

namespace i2p {
namespace transport {

X25519KeysPairSupplier::X25519KeysPairSupplier(int size)
    : m_QueueSize(size),
      m_KeysPool(std::make_shared<i2p::util::MemoryPoolMt<i2p::crypto::X25519Keys>>()),
      m_Generate([](i2p::crypto::X25519Keys& k) { k.GenerateKeys(); }) {}

X25519KeysPairSupplier::~X25519KeysPairSupplier() { Stop(); }

void X25519KeysPairSupplier::Start() {
  std::lock_guard<std::mutex> l(m_AcquiredMutex);
  if (m_IsRunning) return;
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void X25519KeysPairSupplier::Stop() {
  {
    std::lock_guard<std::mutex> l(m_AcquiredMutex);
    m_IsRunning = false;
  }
  m_Acquired.notify_one();
  // Joined before the queue is swapped out, because Run may still add a last batch, and without
  // holding m_AcquiredMutex, which that batch needs.
  if (m_Thread) {
    m_Thread->join();
    m_Thread.reset();
  }
  std::list<std::shared_ptr<i2p::crypto::X25519Keys>> queue;
  {
    std::lock_guard<std::mutex> l(m_AcquiredMutex);
    queue.swap(m_Queue);
  }
  // Dropping the last references runs the deleters, so this comes before the pool's clean-up.
  queue.clear();
  m_KeysPool->CleanUpMt();
}

bool X25519KeysPairSupplier::IsRunning() const {
  std::lock_guard<std::mutex> l(m_AcquiredMutex);
  return m_IsRunning;
}

size_t X25519KeysPairSupplier::Drain() {
  std::list<std::shared_ptr<i2p::crypto::X25519Keys>> queue;
  {
    std::lock_guard<std::mutex> l(m_AcquiredMutex);
    queue.swap(m_Queue);
  }
  return queue.size();  // released outside the mutex
}

size_t X25519KeysPairSupplier::GetQueueLength() const {
  std::lock_guard<std::mutex> l(m_AcquiredMutex);
  return m_Queue.size();
}

std::shared_ptr<i2p::crypto::X25519Keys> X25519KeysPairSupplier::NewPair() {
  auto pool = m_KeysPool;
  std::shared_ptr<i2p::crypto::X25519Keys> pair(pool->AcquireMt(),
                                                [pool](i2p::crypto::X25519Keys* k) { pool->ReleaseMt(k); });
  // Called without the mutex, possibly on the Run thread and on Acquire callers at once, so a
  // replacement generator has to cope with concurrent calls.
  m_Generate(*pair);
  return pair;
}

int X25519KeysPairSupplier::CreateEphemeralKeys(int n) {
  if (n <= 0) {
    std::lock_guard<std::mutex> l(m_AcquiredMutex);
    return int(m_Queue.size());
  }
  std::list<std::shared_ptr<i2p::crypto::X25519Keys>> pairs;
  for (int i = 0; i < n; i++) pairs.push_back(NewPair());
  std::lock_guard<std::mutex> l(m_AcquiredMutex);
  m_Queue.splice(m_Queue.end(), pairs);
  return int(m_Queue.size());
}

void X25519KeysPairSupplier::Run() {
  i2p::util::SetThreadName("Ephemerals");
  int missing = 0;
  for (;;) {
    if (missing <= 0) {
      std::lock_guard<std::mutex> l(m_AcquiredMutex);
      if (!m_IsRunning) return;
      missing = m_QueueSize - int(m_Queue.size());
    }
    int generated = 0;
    // Repeats while pairs are taken during generation. With a target of 5 and 2 queued, 3 are
    // built; if one is taken meanwhile the length is 4 and 1 more is built; if all 4 go during
    // that, 4 more follow. That makes 8, above 5, so the thread warns and pauses.
    while (missing > 0 && generated < m_QueueSize) {
      const int length = CreateEphemeralKeys(missing);
      generated += missing;
      missing = m_QueueSize - length;
    }
    if (generated > m_QueueSize) {
      LogPrint(eLogWarning, "Transports: ", generated, " ephemeral keys generated at the time");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      missing = 0;
    } else {
      m_KeysPool->CleanUpMt();
      std::unique_lock<std::mutex> l(m_AcquiredMutex);
      // Pairs taken since the last generation count as well: a take that signalled before this
      // thread waited (while it cleaned up the pool, say) would otherwise leave the queue short
      // until the next take.
      m_Acquired.wait(l, [this] { return !m_IsRunning || int(m_Queue.size()) < m_QueueSize; });
      if (!m_IsRunning) return;
      missing = m_QueueSize - int(m_Queue.size());
    }
  }
}

std::shared_ptr<i2p::crypto::X25519Keys> X25519KeysPairSupplier::Acquire() {
  std::shared_ptr<i2p::crypto::X25519Keys> pair;
  {
    std::lock_guard<std::mutex> l(m_AcquiredMutex);
    if (!m_Queue.empty()) {
      pair = std::move(m_Queue.front());
      m_Queue.pop_front();
    }
  }
  if (pair) {
    m_Acquired.notify_one();
    return pair;
  }
  return NewPair();
}

void X25519KeysPairSupplier::Return(std::shared_ptr<i2p::crypto::X25519Keys> pair) {
  if (!pair) {
    LogPrint(eLogError, "Transports: Return null keys");
    return;
  }
  std::lock_guard<std::mutex> l(m_AcquiredMutex);
  // With a target of 5 a pair is kept up to a length of 9, so returns fill the queue to 10 at
  // most. Run needs no signal, since a longer queue gives it no work.
  if (int(m_Queue.size()) < 2 * m_QueueSize) m_Queue.push_back(std::move(pair));
  // else the pair goes back to the pool when the caller's reference ends
}

}  // namespace transport
}  // namespace i2p
