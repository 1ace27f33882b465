// The slab pool of the database's record buffers: buffers come zero-filled and apart, a slab
// more is mapped only when one is full, released buffers are used again, and a clean-up
// unmaps exactly the slabs none of whose buffers is held.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "netdb/RecordBuffers.h"

using i2p::data::RecordBufferPool;
using i2p::data::RouterInfo;

namespace {

bool AllZero(const RouterInfo::Buffer& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; }) && b.GetBufferLen() == 0;
}

}  // namespace

TEST(RecordBufferPoolTest, BuffersAreZeroedDistinctAndFillSlabsInTurn) {
  RecordBufferPool pool;
  const size_t perSlab = RecordBufferPool::BuffersPerSlab();
  ASSERT_GE(perSlab, 600u);  // 2 MiB of 3 KiB buffers
  std::vector<RouterInfo::Buffer*> held;
  for (size_t i = 0; i < perSlab; i++) {
    auto* b = pool.Acquire();
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(AllZero(*b)) << i;
    std::memset(b->data(), int(i & 0xFF) | 1, b->size());  // the whole buffer is ours to write
    b->SetBufferLen(i + 1);
    held.push_back(b);
  }
  EXPECT_EQ(pool.GetNumSlabs(), 1u);
  // no two buffers overlap
  std::vector<const uint8_t*> starts;
  for (auto* b : held) starts.push_back(b->data());
  std::sort(starts.begin(), starts.end());
  for (size_t i = 1; i < starts.size(); i++) ASSERT_GE(size_t(starts[i] - starts[i - 1]), sizeof(RouterInfo::Buffer));
  // what was written stays: no buffer was handed out twice
  for (size_t i = 0; i < held.size(); i++) {
    ASSERT_EQ(held[i]->GetBufferLen(), i + 1);
    ASSERT_EQ(held[i]->data()[held[i]->size() - 1], uint8_t(int(i & 0xFF) | 1));
  }

  auto* extra = pool.Acquire();
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(pool.GetNumSlabs(), 2u);
  EXPECT_EQ(pool.GetNumInUse(), perSlab + 1);

  // a released buffer comes back zero-filled, before a new slab is mapped
  RouterInfo::Buffer* again = held.back();
  held.pop_back();
  pool.Release(again);
  pool.Release(extra);
  std::set<RouterInfo::Buffer*> reused;
  for (int i = 0; i < 2; i++) {
    auto* b = pool.Acquire();
    ASSERT_TRUE(AllZero(*b));
    reused.insert(b);
  }
  EXPECT_EQ(reused, (std::set<RouterInfo::Buffer*>{again, extra}));
  EXPECT_EQ(pool.GetNumSlabs(), 2u);
  for (auto* b : reused) pool.Release(b);
  for (auto* b : held) pool.Release(b);
  EXPECT_EQ(pool.GetNumInUse(), 0u);
}

TEST(RecordBufferPoolTest, CleanUpUnmapsOnlySlabsWithoutBuffersInUse) {
  RecordBufferPool pool;
  const size_t perSlab = RecordBufferPool::BuffersPerSlab();
  std::vector<RouterInfo::Buffer*> first, second, third;
  for (size_t i = 0; i < 3 * perSlab; i++) {
    auto* b = pool.Acquire();
    ASSERT_NE(b, nullptr);
    (i < perSlab ? first : i < 2 * perSlab ? second : third).push_back(b);
  }
  ASSERT_EQ(pool.GetNumSlabs(), 3u);
  // the second slab wholly free, one buffer of the first and of the third kept
  for (auto* b : second) pool.Release(b);
  for (size_t i = 1; i < first.size(); i++) pool.Release(first[i]);
  for (size_t i = 1; i < third.size(); i++) pool.Release(third[i]);
  std::memcpy(first[0]->data(), "kept", 4);
  std::memcpy(third[0]->data(), "also", 4);

  pool.CleanUp();
  EXPECT_EQ(pool.GetNumSlabs(), 2u);
  EXPECT_EQ(pool.GetNumInUse(), 2u);
  EXPECT_EQ(std::memcmp(first[0]->data(), "kept", 4), 0);
  EXPECT_EQ(std::memcmp(third[0]->data(), "also", 4), 0);

  // the free slots of the kept slabs serve the next buffers; none of the unmapped slab's
  // (touching one would fault) is handed out
  const std::set<RouterInfo::Buffer*> gone(second.begin(), second.end());
  std::vector<RouterInfo::Buffer*> more;
  for (size_t i = 0; i < 2 * (perSlab - 1); i++) {
    auto* b = pool.Acquire();
    ASSERT_EQ(gone.count(b), 0u) << i;
    ASSERT_TRUE(AllZero(*b));
    more.push_back(b);
  }
  EXPECT_EQ(pool.GetNumSlabs(), 2u);
  pool.Release(first[0]);
  pool.Release(third[0]);
  for (auto* b : more) pool.Release(b);
  pool.CleanUp();
  EXPECT_EQ(pool.GetNumSlabs(), 0u);
  auto* b = pool.Acquire();  // maps anew
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(AllZero(*b));
  EXPECT_EQ(pool.GetNumSlabs(), 1u);
  pool.Release(b);
}
