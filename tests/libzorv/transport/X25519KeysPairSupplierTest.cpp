// The ephemeral key pool: who generates the pairs, the return limit, the null return and the
// pool after Stop. Generation is counted per thread through the supplier's generator.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "transport/X25519KeysPairSupplier.h"
#include "util/LogCapture.h"

namespace {

using i2p::crypto::X25519Keys;
using i2p::transport::X25519KeysPairSupplier;

// Counts the pairs generated on the test's thread; can hold every other thread's generation
// until it is opened again.
class CountingGenerator {
 public:
  CountingGenerator() : m_Caller(std::this_thread::get_id()) {}
  X25519KeysPairSupplier::Generator Get() {
    return [this](X25519Keys& k) {
      if (std::this_thread::get_id() == m_Caller)
        m_OnCaller++;
      else {
        std::unique_lock<std::mutex> l(m_Mutex);
        m_Cond.wait(l, [this] { return m_Open; });
      }
      k.GenerateKeys();
    };
  }
  void Close() {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Open = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Open = true;
    }
    m_Cond.notify_all();
  }
  int OnCaller() const { return m_OnCaller; }

 private:
  std::thread::id m_Caller;
  std::atomic<int> m_OnCaller{0};
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  bool m_Open = true;
};

bool WaitForLength(const X25519KeysPairSupplier& s, size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (s.GetQueueLength() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(X25519KeysPairSupplier, TwentyFiveTakesAreReadyTheNextIsGeneratedByTheCaller) {
  CountingGenerator gen;
  X25519KeysPairSupplier supplier(25);
  supplier.SetGenerator(gen.Get());
  supplier.Start();
  ASSERT_TRUE(WaitForLength(supplier, 25));
  gen.Close();  // the refill thread may wake but cannot finish a pair now
  std::set<const X25519Keys*> seen;
  std::vector<std::shared_ptr<X25519Keys>> held;
  for (int i = 0; i < 25; i++) {
    auto k = supplier.Acquire();
    ASSERT_TRUE(k);
    seen.insert(k.get());
    held.push_back(k);
  }
  EXPECT_EQ(gen.OnCaller(), 0);
  EXPECT_EQ(seen.size(), 25u);
  auto extra = supplier.Acquire();
  ASSERT_TRUE(extra);
  EXPECT_EQ(gen.OnCaller(), 1);
  uint8_t shared1[32], shared2[32];
  EXPECT_TRUE(extra->Agree(held[0]->GetPublicKey(), shared1));
  EXPECT_TRUE(held[0]->Agree(extra->GetPublicKey(), shared2));
  EXPECT_EQ(std::memcmp(shared1, shared2, 32), 0);
  gen.Open();
  // the thread fills the queue again once it may
  EXPECT_TRUE(WaitForLength(supplier, 25));
  supplier.Stop();
}

TEST(X25519KeysPairSupplier, ReturnKeepsUpToTwiceTheTargetAndTheMark) {
  X25519KeysPairSupplier supplier(25);  // not started: the queue holds only what comes back
  auto marked = supplier.Acquire();
  marked->SetElligatorIneligible();
  supplier.Return(marked);
  ASSERT_EQ(supplier.GetQueueLength(), 1u);
  auto again = supplier.Acquire();
  EXPECT_EQ(again, marked);
  EXPECT_TRUE(again->IsElligatorIneligible());
  marked.reset();
  again.reset();

  const struct {
    size_t before;
    bool kept;
  } cases[] = {{0, true}, {48, true}, {49, true}, {50, false}, {50, false}};
  std::vector<std::shared_ptr<X25519Keys>> spares;
  for (const auto& c : cases) {
    while (supplier.GetQueueLength() < c.before) supplier.Return(std::make_shared<X25519Keys>());
    ASSERT_EQ(supplier.GetQueueLength(), c.before);
    auto k = std::make_shared<X25519Keys>();
    k->GenerateKeys();
    supplier.Return(k);
    EXPECT_EQ(k.use_count() == 2, c.kept) << c.before;
    EXPECT_EQ(supplier.GetQueueLength(), std::min<size_t>(c.before + 1, 50)) << c.before;
    spares.push_back(k);
  }
}

TEST(X25519KeysPairSupplier, NullReturnIsRefusedWithALogLine) {
  X25519KeysPairSupplier supplier(25);
  LogCapture log("error");
  supplier.Return(nullptr);
  EXPECT_EQ(supplier.GetQueueLength(), 0u);
  EXPECT_EQ(log.Count("Transports: Return null keys"), 1);
}

TEST(X25519KeysPairSupplier, AcquireWorksAfterStop) {
  CountingGenerator gen;
  X25519KeysPairSupplier supplier(25);
  supplier.SetGenerator(gen.Get());
  supplier.Start();
  ASSERT_TRUE(WaitForLength(supplier, 25));
  supplier.Stop();
  EXPECT_FALSE(supplier.IsRunning());
  EXPECT_EQ(supplier.GetQueueLength(), 0u);
  auto k = supplier.Acquire();
  ASSERT_TRUE(k);
  EXPECT_EQ(gen.OnCaller(), 1);
  supplier.Stop();  // twice is harmless
}

// Pairs released after their supplier is gone still go back to the pool safely.
TEST(X25519KeysPairSupplier, PairsOutliveTheSupplier) {
  std::shared_ptr<X25519Keys> k;
  {
    X25519KeysPairSupplier supplier(4);
    k = supplier.Acquire();
  }
  ASSERT_TRUE(k);
  EXPECT_NE(k->GetPublicKey()[0] | k->GetPublicKey()[1] | k->GetPublicKey()[2], 0);
  k.reset();
}

}  // namespace
