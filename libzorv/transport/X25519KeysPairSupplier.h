#ifndef ZORV_X25519_KEYS_PAIR_SUPPLIER_H
#define ZORV_X25519_KEYS_PAIR_SUPPLIER_H

// A queue of ready ephemeral X25519 key pairs for handshakes, build records and ratchet
// sessions, refilled by the "Ephemerals" thread so that callers take a pair without waiting
// for a scalar multiplication. A caller that did not use a pair may give it back.

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "crypto/CryptoKey.h"
#include "util/util.h"

namespace i2p {
namespace transport {

class X25519KeysPairSupplier {
 public:
  // Generates the keys of one pair; replaceable before Start so tests can count and gate it.
  using Generator = std::function<void(i2p::crypto::X25519Keys&)>;

  explicit X25519KeysPairSupplier(int size);
  ~X25519KeysPairSupplier();
  X25519KeysPairSupplier(const X25519KeysPairSupplier&) = delete;
  X25519KeysPairSupplier& operator=(const X25519KeysPairSupplier&) = delete;

  void Start();
  // Stops and joins the thread, empties the queue; Acquire still works afterwards.
  void Stop();
  // A ready pair, or one generated on the caller's thread when none is ready; never empty.
  std::shared_ptr<i2p::crypto::X25519Keys> Acquire();
  // Keeps the pair while the queue holds fewer than twice the target; null is refused.
  void Return(std::shared_ptr<i2p::crypto::X25519Keys> pair);

  // Empties the queue (its pairs go back to the pool), so that the next pair given back is the
  // next one handed out; for tests that feed a fixed key. The number of pairs dropped.
  size_t Drain();

  int GetQueueSizeTarget() const { return m_QueueSize; }
  size_t GetQueueLength() const;
  bool IsRunning() const;
  void SetGenerator(Generator generator) { m_Generate = std::move(generator); }

 private:
  void Run();
  std::shared_ptr<i2p::crypto::X25519Keys> NewPair();
  // Builds n pairs outside the mutex and queues them; the queue's new length.
  int CreateEphemeralKeys(int n);

  const int m_QueueSize;
  // Shared with every pair's deleter, so pairs released after the supplier still find it.
  std::shared_ptr<i2p::util::MemoryPoolMt<i2p::crypto::X25519Keys>> m_KeysPool;
  std::list<std::shared_ptr<i2p::crypto::X25519Keys>> m_Queue;
  bool m_IsRunning = false;
  std::unique_ptr<std::thread> m_Thread;
  std::condition_variable m_Acquired;
  mutable std::mutex m_AcquiredMutex;
  Generator m_Generate;
};

}  // namespace transport
}  // namespace i2p

#endif
