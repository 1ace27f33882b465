#ifndef ZORV_UTIL_H
#define ZORV_UTIL_H

// Service threads and object pools of the foundation layer.
//
// RunnableService: an I/O loop run on one named thread of its own.
// RunnableServiceWithWork: the same, kept alive by a work guard while it has nothing to do.
// MemoryPool / MemoryPoolMt: free-list pools whose objects come back from a shared
// pointer's deleter.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace i2p {
namespace util {

// The longest thread name the system keeps (Linux: 15 characters plus the terminating zero).
constexpr size_t kMaxServiceNameLength = 15;

class RunnableService {
 public:
  explicit RunnableService(const std::string& name);
  virtual ~RunnableService();
  RunnableService(const RunnableService&) = delete;
  RunnableService& operator=(const RunnableService&) = delete;

  // Starts the service thread once; a running service is left as it is.
  void StartThread();
  // Clears the running flag, stops the loop when asked, joins the thread. Does nothing when
  // the service is not running.
  void StopThread(bool stopLoop = true);
  // Replaces the thread name (before StartThread); names are cut to 15 characters.
  void SetName(const char* name, size_t len);
  void SetName(const std::string& name) { SetName(name.data(), name.size()); }

  const std::string& GetName() const { return m_Name; }
  bool IsRunning() const { return m_IsRunning; }
  boost::asio::io_context& GetIOService() { return m_Service; }

 protected:
  std::string m_Name;
  std::atomic<bool> m_IsRunning;
  std::unique_ptr<std::thread> m_Thread;
  boost::asio::io_context m_Service;

 private:
  void Run();
};

class RunnableServiceWithWork : public RunnableService {
 public:
  explicit RunnableServiceWithWork(const std::string& name);
  ~RunnableServiceWithWork() override;

  // Lets the loop run out of work: every handler already queued runs, then the thread ends.
  void StopThread();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::optional<WorkGuard> m_Work;  // empty once released
};

// A single-threaded free-list pool. A free block is the storage of a destroyed T whose first
// machine word links to the next free block.
template <typename T>
class MemoryPool {
  static_assert(sizeof(T) >= sizeof(void*), "a pooled type must hold at least one pointer");

 public:
  MemoryPool() = default;
  ~MemoryPool() { FreeList(m_Head); }
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  template <typename... TArgs>
  T* Acquire(TArgs&&... args) {
    if (!m_Head) return CreateNew(std::forward<TArgs>(args)...);
    T* t = m_Head;
    m_Head = NextOf(t);
    return ConstructIn(t, std::forward<TArgs>(args)...);
  }

  void Release(T* t) {
    if (!t) return;
    t->~T();
    Link(t);
  }

  template <typename... TArgs>
  std::shared_ptr<T> AcquireShared(TArgs&&... args) {
    return std::shared_ptr<T>(Acquire(std::forward<TArgs>(args)...), [this](T* t) { this->Release(t); });
  }

 protected:
  // Every block comes from the global allocator with T's size and alignment, whatever
  // allocation functions T itself declares.
  static void* AllocateBlock() {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      return ::operator new(sizeof(T), std::align_val_t(alignof(T)));
    else
      return ::operator new(sizeof(T));
  }

  static void FreeBlock(void* block) {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      ::operator delete(block, std::align_val_t(alignof(T)));
    else
      ::operator delete(block);
  }

  template <typename... TArgs>
  static T* CreateNew(TArgs&&... args) {
    void* block = AllocateBlock();
    try {
      return ::new (block) T(std::forward<TArgs>(args)...);
    } catch (...) {
      FreeBlock(block);
      throw;
    }
  }

  static T* NextOf(T* t) {
    T* next;
    std::memcpy(&next, static_cast<void*>(t), sizeof(next));
    return next;
  }

  // Makes t (storage of a destroyed T) the head of the free list.
  void Link(T* t) {
    std::memcpy(static_cast<void*>(t), &m_Head, sizeof(m_Head));
    m_Head = t;
  }

  // Constructs a T in a block taken from the free list; a throwing constructor gives the
  // block back to the list before the exception goes on.
  template <typename... TArgs>
  T* ConstructIn(T* t, TArgs&&... args) {
    try {
      return ::new (static_cast<void*>(t)) T(std::forward<TArgs>(args)...);
    } catch (...) {
      Link(t);
      throw;
    }
  }

  static void FreeList(T* head) {
    while (head) {
      T* next = NextOf(head);
      FreeBlock(static_cast<void*>(head));
      head = next;
    }
  }

  T* m_Head = nullptr;
};

// The same pool shared between threads: the mutex guards the free list only.
template <typename T>
class MemoryPoolMt : public MemoryPool<T> {
 public:
  MemoryPoolMt() = default;

  template <typename... TArgs>
  T* AcquireMt(TArgs&&... args) {
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      if (this->m_Head) {
        T* t = this->m_Head;
        this->m_Head = this->NextOf(t);
        return this->ConstructIn(t, std::forward<TArgs>(args)...);
      }
    }
    return this->CreateNew(std::forward<TArgs>(args)...);
  }

  void ReleaseMt(T* t) {
    if (!t) return;
    t->~T();
    std::lock_guard<std::mutex> l(m_Mutex);
    this->Link(t);
  }

  template <typename... TArgs>
  std::shared_ptr<T> AcquireSharedMt(TArgs&&... args) {
    return std::shared_ptr<T>(AcquireMt(std::forward<TArgs>(args)...), [this](T* t) { this->ReleaseMt(t); });
  }

  // Gives every free block back to the allocator; blocks in use are not affected.
  void CleanUpMt() {
    T* head;
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      head = this->m_Head;
      this->m_Head = nullptr;
    }
    MemoryPool<T>::FreeList(head);
  }

 private:
  std::mutex m_Mutex;
};

}  // namespace util
}  // namespace i2p

#endif
