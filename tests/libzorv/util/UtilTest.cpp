/*
 * Exercises the service base classes, which run an io_context on a named thread, and the memory
 * pools, which keep released blocks for reuse. Service tests post work to the loop, wait for an
 * answer through RunOn and check what a stop, a throwing handler or an early stop does to queued
 * callbacks. Pool tests compare addresses to see reuse and use the counters of Tracked to see
 * constructions and destructions. Those counters are shared by all pool tests, so changes are
 * compared, not absolute values.
 */
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/LogCapture.h"
#include "util/util.h"

using namespace i2p::util;

namespace {

// Bounds the wait in RunOn, so a service that does not answer fails the test instead of hanging
// it.
constexpr auto kWaitLimit = std::chrono::seconds(10);

std::string ReadComm(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// A multiset keeps equal names apart, so a second thread of the same name shows in the count. A
// thread that ends between the listing and the read is left out.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(entry.path() / "comm");
    std::string name;
    if (std::getline(f, name)) names.insert(name);
  }
  return names;
}

// Runs fn on the service's thread and waits (bounded) for its result.
template <typename Fn>
auto RunOn(RunnableService& s, Fn fn) -> decltype(fn()) {
  // The task carries the result, or an exception thrown by fn, back through its future. It can
  // only be moved, not copied, so the posted handler refers to it here on the caller's stack.
  std::packaged_task<decltype(fn())()> task(fn);
  auto result = task.get_future();
  boost::asio::post(s.GetIOService(), [&task] { task(); });
  if (result.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("service did not answer");
  return result.get();
}

// A plain service keeps itself alive with a far timer, as real services do with a socket.
class TimerService : public RunnableService {
 public:
  explicit TimerService(const std::string& name) : RunnableService(name), m_KeepAlive(m_Service) {}
  // The timer is armed before the thread starts; with nothing pending the loop would return at
  // once. The wait's handler is empty because only the pending operation matters.
  void Start() {
    m_KeepAlive.expires_after(std::chrono::hours(1));
    m_KeepAlive.async_wait([](const boost::system::error_code&) {});
    StartThread();
  }
  const std::thread* ThreadObject() const { return m_Thread.get(); }

 private:
  boost::asio::steady_timer m_KeepAlive;
};

}  // namespace

TEST(RunnableService, StartTwiceAndStopTwiceAreHarmless) {
  TimerService s("Twice");
  EXPECT_FALSE(s.IsRunning());
  s.StopThread();  // not running: nothing happens
  EXPECT_FALSE(s.IsRunning());
  s.Start();
  ASSERT_TRUE(s.IsRunning());
  // A second start is checked in two ways: the thread object must be the same, and the kernel's
  // thread id must not change.
  const std::thread* first = s.ThreadObject();
  const pid_t tid = RunOn(s, [] { return gettid(); });
  s.StartThread();  // already running: same thread
  EXPECT_EQ(s.ThreadObject(), first);
  EXPECT_EQ(RunOn(s, [] { return gettid(); }), tid);
  s.StopThread();
  EXPECT_FALSE(s.IsRunning());
  EXPECT_EQ(s.ThreadObject(), nullptr);
  s.StopThread();
  EXPECT_FALSE(s.IsRunning());
}

TEST(RunnableService, ThreadNamesAreVisibleToTheSystem) {
  struct Case {
    const char* given;
    const char* shown;
  };
  // Linux keeps 15 characters of a thread name. The 20-character name is therefore expected to be
  // cut alike in GetName and in the kernel's list.
  const Case cases[] = {
      {"Router", "Router"},
      {"exactly15chars_", "exactly15chars_"},
      {"nickname-of-20-chars", "nickname-of-20-"},  // SetName keeps the first 15
  };
  for (const auto& c : cases) {
    RunnableServiceWithWork s("Destination");
    s.SetName(c.given);
    EXPECT_EQ(s.GetName(), c.shown);
    s.StartThread();
    const pid_t tid = RunOn(s, [] { return gettid(); });
    EXPECT_EQ(ReadComm(tid), c.shown) << c.given;
    // A count of one shows that only the service's thread took the name, not the thread that
    // started it.
    EXPECT_EQ(ThreadNames().count(c.shown), 1u) << c.given;
    s.StopThread();
    // a joined thread can stay listed for a moment while the kernel finishes its exit
    for (int i = 0; i < 200 && ThreadNames().count(c.shown); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ThreadNames().count(c.shown), 0u) << c.given << ": thread still there after the stop";
  }
}

TEST(RunnableService, SetNameCutsAtTheGivenLength) {
  RunnableService s("X");
  const char text[] = "NetDbReqAndMore";
  s.SetName(text, 8);
  EXPECT_EQ(s.GetName(), "NetDbReq");
}

TEST(RunnableService, ThrowingHandlerIsLoggedOnceAndServiceGoesOn) {
  LogCapture log;
  RunnableServiceWithWork s("Thrower");
  s.StartThread();
  std::atomic<int> laterHandlers{0};
  boost::asio::post(s.GetIOService(), [] { throw std::runtime_error("handler failed on purpose"); });
  // Posted behind the throwing handler. With one thread running handlers in order, the answer 42
  // can arrive only after all three have run, so the count needs no further wait.
  for (int i = 0; i < 3; i++) boost::asio::post(s.GetIOService(), [&] { laterHandlers++; });
  // the service still answers after the exception
  EXPECT_EQ(RunOn(s, [] { return 42; }), 42);
  EXPECT_EQ(laterHandlers, 3);
  s.StopThread();
  auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "/error - Thrower: Runtime exception: handler failed on purpose"), 1u);
  // The first count checks the whole text; this one shows that no other exception line was
  // written.
  EXPECT_EQ(LogCapture::Count(lines, "Runtime exception"), 1u);
}

// This variant holds no work guard and lives on its timer alone, so it shows that the loop is
// entered again after an exception without losing what was queued behind it.
TEST(RunnableService, PlainServiceThrowingHandlerKeepsQueuedWork) {
  LogCapture log;
  TimerService s("PlainThrow");
  s.Start();
  std::atomic<int> after{0};
  boost::asio::post(s.GetIOService(), [] { throw std::logic_error("second kind"); });
  boost::asio::post(s.GetIOService(), [&] { after++; });
  EXPECT_EQ(RunOn(s, [&] { return after.load(); }), 1);
  s.StopThread();
  EXPECT_EQ(LogCapture::Count(log.StopAndRead(), "PlainThrow: Runtime exception: second kind"), 1u);
}

TEST(RunnableServiceWithWork, StopRunsEveryCallbackPostedBefore) {
  RunnableServiceWithWork s("Drain");
  s.StartThread();
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  constexpr int kCallbacks = 200;
  // The first callback holds the loop until the stop has begun, so the others are still
  // queued when StopThread is called.
  boost::asio::post(s.GetIOService(), [&] {
    while (!release) std::this_thread::yield();
  });
  for (int i = 0; i < kCallbacks; i++) boost::asio::post(s.GetIOService(), [&] { done++; });
  // StopThread blocks until the loop has ended, so the release has to come from another thread.
  // The 20 ms give the stop time to begin first.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  EXPECT_LT(done, kCallbacks);
  s.StopThread();
  releaser.join();
  EXPECT_EQ(done, kCallbacks);
  EXPECT_FALSE(s.IsRunning());
}

TEST(RunnableServiceWithWork, StopRightAfterStartStillRunsQueuedWork) {
  // The stop may come before the new thread has entered its loop.
  for (int round = 0; round < 20; round++) {
    RunnableServiceWithWork s("Quick");
    std::atomic<int> done{0};
    // Posted before the thread exists; the callbacks wait in the io_context until its loop runs.
    for (int i = 0; i < 10; i++) boost::asio::post(s.GetIOService(), [&] { done++; });
    s.StartThread();
    s.StopThread();
    ASSERT_EQ(done, 10) << "round " << round;
  }
}

TEST(RunnableServiceWithWork, ThrowWhileStoppingStillDrainsTheQueue) {
  LogCapture log;
  RunnableServiceWithWork s("Draining");
  std::atomic<int> done{0};
  // The exception is first in the queue, so the five callbacks behind it run only if the loop is
  // resumed after the throw, even with the stop already under way.
  boost::asio::post(s.GetIOService(), [] { throw std::runtime_error("late failure"); });
  for (int i = 0; i < 5; i++) boost::asio::post(s.GetIOService(), [&] { done++; });
  s.StartThread();
  s.StopThread();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(LogCapture::Count(log.StopAndRead(), "Draining: Runtime exception: late failure"), 1u);
}

TEST(RunnableServiceWithWork, IdleLoopStaysAliveUntilStopped) {
  RunnableServiceWithWork s("Idle");
  s.StartThread();
  // nothing queued: the work guard keeps the loop waiting for posts
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(RunOn(s, [] { return 7; }), 7);
  s.StopThread();
  // The loop has truly finished: the io_context reports stopped once it has run out of work.
  EXPECT_TRUE(s.GetIOService().stopped());
}

namespace {

// Counts constructions and destructions of pooled objects.
struct Tracked {
  static inline std::atomic<int> alive{0};
  static inline std::atomic<int> destroyed{0};
  // The throw comes before alive is raised, and C++ runs no destructor for an object whose
  // constructor threw, so the counters stay balanced.
  explicit Tracked(uint64_t v = 0, bool fail = false) : value(v), padding{} {
    if (fail) throw std::runtime_error("constructor refused");
    alive++;
  }
  ~Tracked() {
    alive--;
    destroyed++;
  }
  uint64_t value;
  char padding[24];
};

// Stricter than the alignment ordinary new usually guarantees, so the pools have to ask for it
// explicitly.
struct alignas(64) Wide {
  explicit Wide(int v) : value(v) {}
  int value;
};

}  // namespace

TEST(MemoryPool, ReleaseOfNullDoesNothing) {
  MemoryPool<Tracked> pool;
  MemoryPoolMt<Tracked> poolMt;
  const int before = Tracked::destroyed;
  pool.Release(nullptr);
  poolMt.ReleaseMt(nullptr);
  EXPECT_EQ(Tracked::destroyed, before);
  // the free lists stay empty: a new object is constructed with its arguments
  Tracked* t = pool.Acquire(5);
  EXPECT_EQ(t->value, 5u);
  pool.Release(t);
}

TEST(MemoryPool, ReleasedStorageIsReusedWithNewArguments) {
  MemoryPool<Tracked> pool;
  Tracked* a = pool.Acquire(1);
  Tracked* b = pool.Acquire(2);
  // Both objects are alive, so they cannot share a block; this makes the address comparisons
  // further down meaningful.
  EXPECT_NE(a, b);
  const int destroyedBefore = Tracked::destroyed;
  pool.Release(a);
  EXPECT_EQ(Tracked::destroyed, destroyedBefore + 1) << "release runs the destructor";
  pool.Release(b);
  // last released comes back first
  Tracked* c = pool.Acquire(3);
  Tracked* d = pool.Acquire(4);
  EXPECT_EQ(c, b);
  EXPECT_EQ(d, a);
  EXPECT_EQ(c->value, 3u);
  EXPECT_EQ(d->value, 4u);
  pool.Release(c);
  pool.Release(d);
}

TEST(MemoryPool, SharedPointerDeleterReturnsStorage) {
  MemoryPool<Tracked> pool;
  std::shared_ptr<Tracked> p = pool.AcquireShared(11);
  Tracked* raw = p.get();
  const int alive = Tracked::alive;
  // Dropping the last reference runs the destructor and hands the block back, which is why the
  // next AcquireShared gets the same address.
  p.reset();
  EXPECT_EQ(Tracked::alive, alive - 1);
  auto q = pool.AcquireShared(12);
  EXPECT_EQ(q.get(), raw);
  EXPECT_EQ(q->value, 12u);
}

TEST(MemoryPool, ThrowingConstructorKeepsTheFreeBlock) {
  MemoryPool<Tracked> pool;
  Tracked* a = pool.Acquire(1);
  pool.Release(a);
  // Fails on a block taken from the free list. If that block were lost, the next Acquire would
  // have to return a different one.
  EXPECT_THROW(pool.Acquire(2, true), std::runtime_error);
  Tracked* b = pool.Acquire(3);
  EXPECT_EQ(b, a) << "the block taken for the failed construction went back to the list";
  pool.Release(b);
  EXPECT_THROW(pool.Acquire(4, true), std::runtime_error);  // fresh allocation path: freed, not leaked
}

TEST(MemoryPool, OverAlignedTypesKeepTheirAlignment) {
  MemoryPool<Wide> pool;
  MemoryPoolMt<Wide> poolMt;
  Wide* w = pool.Acquire(1);
  Wide* m = poolMt.AcquireMt(2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 64, 0u);
  pool.Release(w);
  poolMt.ReleaseMt(m);
  // A reused block must be aligned too; getting the same address back proves it without a second
  // modulo check.
  Wide* w2 = pool.Acquire(3);
  Wide* m2 = poolMt.AcquireMt(4);
  EXPECT_EQ(w2, w);
  EXPECT_EQ(m2, m);
  EXPECT_EQ(w2->value + m2->value, 7);
  pool.Release(w2);
  poolMt.ReleaseMt(m2);
}

TEST(MemoryPoolMt, ReuseSharedAndCleanUp) {
  MemoryPoolMt<Tracked> pool;
  Tracked* a = pool.AcquireMt(1);
  pool.ReleaseMt(a);
  Tracked* b = pool.AcquireMt(2);
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->value, 2u);
  auto inUse = pool.AcquireSharedMt(3);
  // From here b's block is free while the block of inUse is not, so the clean-up has exactly one
  // block to drop.
  pool.ReleaseMt(b);
  pool.CleanUpMt();  // frees b's block; the object in use is untouched
  EXPECT_EQ(inUse->value, 3u);
  Tracked* raw = inUse.get();
  inUse.reset();
  Tracked* c = pool.AcquireMt(9);
  EXPECT_EQ(c, raw) << "the block released after the clean-up is the only free one";
  pool.CleanUpMt();  // nothing free: harmless
  pool.ReleaseMt(c);
}

TEST(MemoryPoolMt, ObjectsCrossThreads) {
  constexpr int kThreads = 4, kRounds = 5000;
  // Tests before this one share the counter, so the end is compared with this value and not with
  // zero.
  const int aliveBefore = Tracked::alive;
  {
    // Declared before handOver, and so destroyed after it: the pointers' deleters return their
    // blocks to this pool, which must still exist then.
    MemoryPoolMt<Tracked> pool;
    std::mutex m;
    std::vector<std::shared_ptr<Tracked>> handOver;
    std::atomic<uint64_t> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; i++) {
          auto p = pool.AcquireSharedMt(uint64_t(i));
          sum += p->value;
          // Lives outside the locked block, so the object it takes over is released after the
          // mutex is free, often on another thread than the one that acquired it.
          std::shared_ptr<Tracked> other;
          {
            std::lock_guard<std::mutex> l(m);
            handOver.push_back(std::move(p));  // dropped later by whichever thread takes it
            // Keeps at most eight objects waiting, so blocks go round between the threads instead
            // of piling up.
            if (handOver.size() > 8) {
              other = std::move(handOver.front());
              handOver.erase(handOver.begin());
            }
          }
          // One thread drops the free blocks five times, at rounds 0, 1000, 2000, 3000 and 4000,
          // while the others may be acquiring and releasing.
          if (i % 1000 == 0 && t == 0) pool.CleanUpMt();
        }
      });
    }
    for (auto& th : threads) th.join();
    handOver.clear();
    // Each thread adds 0 to 4999, which is 12497500, so four threads give 49990000. A block handed
    // to two threads at once could spoil a value and with it the sum.
    EXPECT_EQ(sum, uint64_t(kThreads) * (uint64_t(kRounds) * (kRounds - 1) / 2));
  }
  // Every object has been destroyed once the pointers and the pool are gone.
  EXPECT_EQ(Tracked::alive, aliveBefore);
}
