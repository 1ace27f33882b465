// The floodfill trie against a brute-force XOR sort, its shape after inserts and removals,
// filters and clean-up, and the daily routing key.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "netdb/KadDHT.h"
#include "data/RouterInfo.h"
#include "data/RouterInfoTestUtil.h"
#include "util/Timestamp.h"

namespace {

using i2p::data::IdentHash;

// A record with a chosen hash, so the tests can build hashes bit by bit.
struct FakeRecord {
  // The hash is fixed here and the version defaults to 0, so a test that only cares about tree
  // shape can leave the version out.
  explicit FakeRecord(const IdentHash& h, int v = 0) : hash(h), version(v) {}
  const IdentHash& GetIdentHash() const { return hash; }
  IdentHash hash;
  // Tells records with equal hashes apart; where a test fills the tree in a loop it is the
  // insertion index, which the filters then test.
  int version;
};
using Tree = i2p::data::BasicRouterHashTree<FakeRecord>;
using Rec = std::shared_ptr<FakeRecord>;

// Draws one number per byte and keeps its low 8 bits, so a given seed yields the same hashes
// again.
IdentHash RandomHash(std::mt19937& gen) {
  IdentHash h;
  for (size_t i = 0; i < 32; i++) h.data()[i] = uint8_t(gen());
  return h;
}

// Bit 0 is the top bit of byte 0, the order in which the trie descends. For i = 100 the byte is
// 100 >> 3 = 12 and the mask 0x80 >> 4 = 0x08.
void SetBit(IdentHash& h, size_t i, bool v) {
  uint8_t mask = uint8_t(0x80 >> (i & 7));
  if (v)
    h.data()[i >> 3] |= mask;
  else
    h.data()[i >> 3] &= uint8_t(~mask);
}

// Brute force: every accepted record sorted by XOR distance to the key.
std::vector<Rec> SortByDistance(std::vector<Rec> all, const IdentHash& key, const Tree::Filter& filter) {
  std::vector<Rec> accepted;
  for (auto& r : all)
    if (!filter || filter(r)) accepted.push_back(r);
  // XOR with one fixed key maps different hashes to different distances, so records with distinct
  // hashes have exactly one correct order and the results can be compared as whole vectors.
  std::sort(accepted.begin(), accepted.end(), [&](const Rec& a, const Rec& b) {
    return i2p::data::XORMetric(a->hash, key) < i2p::data::XORMetric(b->hash, key);
  });
  return accepted;
}

TEST(RouterHashTree, EmptyTree) {
  Tree tree;
  std::mt19937 gen(1);
  auto key = RandomHash(gen);
  EXPECT_EQ(tree.GetSize(), 0u);
  EXPECT_EQ(tree.FindClosest(key), nullptr);
  EXPECT_TRUE(tree.FindClosestN(key, 5).empty());
  EXPECT_FALSE(tree.Remove(key));
  // A null record must be ignored, not counted or stored.
  tree.Insert(nullptr);
  EXPECT_EQ(tree.GetSize(), 0u);
}

TEST(RouterHashTree, SameHashTwiceReplacesTheRecord) {
  Tree tree;
  std::mt19937 gen(2);
  auto h = RandomHash(gen);
  tree.Insert(std::make_shared<FakeRecord>(h, 1));
  tree.Insert(std::make_shared<FakeRecord>(h, 2));
  EXPECT_EQ(tree.GetSize(), 1u);
  // With one record in the tree any key leads to it, so a random key is enough to fetch the
  // survivor.
  auto r = tree.FindClosest(RandomHash(gen));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->version, 2);
  // also when the record sits deep below a split
  auto other = h;
  // Flipping bit 100 alone leaves bits 0 to 99 shared, so both records lie far below the root and
  // the next insert of h has to replace a record there.
  SetBit(other, 100, !Tree::GetBit(h, 100));
  tree.Insert(std::make_shared<FakeRecord>(other));
  tree.Insert(std::make_shared<FakeRecord>(h, 3));
  EXPECT_EQ(tree.GetSize(), 2u);
  EXPECT_EQ(tree.FindClosest(h)->version, 3);
}

TEST(RouterHashTree, HashesPartingAtBit200LieAtDepth201AndMergeBackOnRemove) {
  Tree tree;
  std::mt19937 gen(3);
  auto a = RandomHash(gen);
  auto b = a;
  SetBit(b, 200, !Tree::GetBit(a, 200));
  // The bits after 200 are random to show that the first differing bit alone sets the depth.
  for (size_t i = 201; i < 256; i++) SetBit(b, i, gen() & 1);
  tree.Insert(std::make_shared<FakeRecord>(a));
  // A lone record stays at the root; nodes are split when a second hash arrives, not before.
  EXPECT_EQ(tree.GetDepth(a), 0);
  tree.Insert(std::make_shared<FakeRecord>(b));
  EXPECT_EQ(tree.GetSize(), 2u);
  EXPECT_EQ(tree.GetDepth(a), 201);
  EXPECT_EQ(tree.GetDepth(b), 201);
  EXPECT_TRUE(tree.Remove(a));
  EXPECT_FALSE(tree.Remove(a));
  EXPECT_EQ(tree.GetSize(), 1u);
  // Once a is gone nothing forces the split, so b climbs the whole chain from depth 201 back to
  // the root.
  EXPECT_EQ(tree.GetDepth(b), 0);
  EXPECT_EQ(tree.FindClosest(a)->hash, b);
}

TEST(RouterHashTree, RemoveKeepsTheOtherRecordsAndMovesLoneOnesUp) {
  Tree tree;
  IdentHash base;  // all zero
  // three records: 00..., 010..., 011...
  auto r0 = base;
  auto r1 = base;
  SetBit(r1, 1, true);
  auto r2 = r1;
  SetBit(r2, 2, true);
  for (auto& h : {r0, r1, r2}) tree.Insert(std::make_shared<FakeRecord>(h));
  // r0 and r1 part at bit 1, which puts r0 at depth 2; r1 and r2 part at bit 2, which puts them at
  // depth 3.
  EXPECT_EQ(tree.GetDepth(r0), 2);
  EXPECT_EQ(tree.GetDepth(r1), 3);
  EXPECT_EQ(tree.GetDepth(r2), 3);
  EXPECT_TRUE(tree.Remove(r2));
  // r1 is alone below the node of prefix 01 and moves up to it
  EXPECT_EQ(tree.GetDepth(r1), 2);
  EXPECT_TRUE(tree.Remove(r0));
  EXPECT_EQ(tree.GetDepth(r1), 0);
  EXPECT_EQ(tree.GetSize(), 1u);
}

TEST(RouterHashTree, FilterRejectingTheNearestGivesTheNextOneAcrossTheHalves) {
  Tree tree;
  IdentHash key;  // zero
  auto near = key;
  SetBit(near, 255, true);  // same first half as the key
  auto far = key;
  SetBit(far, 0, true);  // the other half
  tree.Insert(std::make_shared<FakeRecord>(near));
  tree.Insert(std::make_shared<FakeRecord>(far));
  EXPECT_EQ(tree.FindClosest(key)->hash, near);
  auto notNear = [&](const Rec& r) { return r->hash != near; };
  // The half holding the key has no accepted record left, so the search must go on into the other
  // half: near is at distance 1, far at 2^255.
  EXPECT_EQ(tree.FindClosest(key, notNear)->hash, far);
  EXPECT_EQ(tree.FindClosest(key, [](const Rec&) { return false; }), nullptr);
  // the filter lives only for the call
  EXPECT_EQ(tree.FindClosest(key)->hash, near);
}

TEST(RouterHashTree, CleanupWithFilterAndWithout) {
  Tree tree;
  std::mt19937 gen(4);
  std::vector<Rec> all;
  for (int i = 0; i < 500; i++) {
    all.push_back(std::make_shared<FakeRecord>(RandomHash(gen), i));
    tree.Insert(all.back());
  }
  ASSERT_EQ(tree.GetSize(), 500u);
  auto even = [](const Rec& r) { return r->version % 2 == 0; };
  // The predicate names what to keep, so the 250 even versions from 0 to 498 stay.
  tree.Cleanup(even);
  EXPECT_EQ(tree.GetSize(), 250u);
  auto key = RandomHash(gen);
  // Asking for more than the 250 left returns all of them in order; the comparison filters the
  // original 500, so it checks both which records survived and their sequence.
  auto found = tree.FindClosestN(key, 1000);
  EXPECT_EQ(found, SortByDistance(all, key, even));
  // the remaining ones can all be removed again
  for (auto& r : all) EXPECT_EQ(tree.Remove(r->hash), even(r));
  EXPECT_EQ(tree.GetSize(), 0u);

  for (auto& r : all) tree.Insert(r);
  tree.Cleanup([](const Rec&) { return false; });
  EXPECT_EQ(tree.GetSize(), 0u);
  EXPECT_EQ(tree.FindClosest(key), nullptr);
  for (auto& r : all) tree.Insert(r);
  // Without a filter Cleanup drops everything, whereas a null filter in the find calls accepts
  // everything.
  tree.Cleanup(nullptr);
  EXPECT_EQ(tree.GetSize(), 0u);
  EXPECT_TRUE(tree.FindClosestN(key, 3).empty());
}

// Property: over 10,000 random hashes the tree's answers equal a brute-force sort, with and
// without filters, for many keys and list lengths, also after removing a part of them.
TEST(RouterHashTree, FindClosestEqualsBruteForceOverTenThousandHashes) {
  // The seed differs from run to run; the trace prints it on failure, and putting that value here
  // repeats the run.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  Tree tree;
  std::vector<Rec> all;
  for (int i = 0; i < 10000; i++) {
    all.push_back(std::make_shared<FakeRecord>(RandomHash(gen), i));
    tree.Insert(all.back());
  }
  ASSERT_EQ(tree.GetSize(), 10000u);
  std::set<int> excluded;
  for (int i = 0; i < 300; i++) excluded.insert(int(gen() % 10000));
  const Tree::Filter filters[] = {
      nullptr,
      [&](const Rec& r) { return !excluded.count(r->version); },
      [](const Rec& r) { return r->version % 7 == 3; },
  };
  const size_t lengths[] = {0, 1, 3, 8, 20};
  // Compares the tree with a sort over records, which must hold exactly what the tree holds and
  // must not be empty, since the key choice takes a remainder by its size.
  auto check = [&](const std::vector<Rec>& records, int rounds) {
    for (int round = 0; round < rounds; round++) {
      // random keys and keys equal to a stored hash
      auto key = (round % 4 == 0) ? records[gen() % records.size()]->hash : RandomHash(gen);
      for (const auto& filter : filters) {
        auto expected = SortByDistance(records, key, filter);
        auto closest = tree.FindClosest(key, filter);
        // These are shared pointers, so the very same record object is required, not just one with
        // an equal hash.
        ASSERT_EQ(closest, expected.empty() ? nullptr : expected.front());
        for (size_t n : lengths) {
          auto got = tree.FindClosestN(key, n, filter);
          // A filter may leave fewer than n records; the minimum keeps the end iterator inside
          // expected.
          std::vector<Rec> want(expected.begin(), expected.begin() + std::min(n, expected.size()));
          ASSERT_EQ(got, want) << "n=" << n;
        }
      }
    }
  };
  check(all, 40);
  // remove a third, then compare again
  std::vector<Rec> kept;
  for (auto& r : all) {
    if (gen() % 3 == 0)
      ASSERT_TRUE(tree.Remove(r->hash));
    else
      kept.push_back(r);
  }
  ASSERT_EQ(tree.GetSize(), kept.size());
  check(kept, 40);
  // N larger than the tree: everything, sorted
  auto key = RandomHash(gen);
  EXPECT_EQ(tree.FindClosestN(key, kept.size() + 10), SortByDistance(kept, key, nullptr));
}

TEST(RouterHashTree, HoldsRealRouterRecords) {
  i2p::data::RouterHashTree tree;
  auto a = zorv_test::SignedRouterInfo();
  tree.Insert(a);
  EXPECT_EQ(tree.GetSize(), 1u);
  EXPECT_EQ(tree.FindClosest(IdentHash()), a);
  EXPECT_TRUE(tree.Remove(a->GetIdentHash()));
  EXPECT_EQ(tree.GetSize(), 0u);
}

TEST(XORMetric, IsTheBytewiseXor) {
  std::mt19937 gen(5);
  auto a = RandomHash(gen), b = RandomHash(gen);
  auto m = i2p::data::XORMetric(a, b);
  for (size_t i = 0; i < 32; i++) EXPECT_EQ(m.data()[i], a.data()[i] ^ b.data()[i]);
  EXPECT_TRUE(i2p::data::XORMetric(a, a).IsZero());
}

class FixedClock : public testing::Test {
 protected:
  static uint64_t Now() { return s_Now; }
  void SetUp() override { i2p::util::SetWallClockSource(&Now); }
  void TearDown() override { i2p::util::SetWallClockSource(nullptr); }
  static inline uint64_t s_Now = 0;
};

// Hashes 40 bytes: the 32-byte ident followed by the eight date digits without a terminator, so
// date needs at least eight characters.
IdentHash ExpectedKey(const IdentHash& h, const char* date) {
  uint8_t buf[40];
  std::memcpy(buf, h.data(), 32);
  std::memcpy(buf + 32, date, 8);
  IdentHash k;
  SHA256(buf, 40, k.data());
  return k;
}

TEST_F(FixedClock, RoutingKeyChangesAtUtcMidnight) {
  std::mt19937 gen(6);
  auto h = RandomHash(gen);
  // The offset outlives the test, so it is saved here and put back at the end. The checks in
  // between are EXPECTs; a failing ASSERT would return early and skip the restore.
  const int64_t offset = i2p::util::GetClockOffset();
  i2p::util::SetClockOffset(0);
  // 2025-03-01 23:59:59 UTC
  s_Now = 1740873599ULL * 1000000;
  auto today = i2p::data::CreateRoutingKey(h);
  EXPECT_EQ(today, ExpectedKey(h, "20250301"));
  auto tomorrow = i2p::data::CreateRoutingKey(h, true);
  EXPECT_EQ(tomorrow, ExpectedKey(h, "20250302"));
  s_Now += 1000000;  // 00:00:00
  EXPECT_EQ(i2p::data::CreateRoutingKey(h), tomorrow);
  EXPECT_NE(i2p::data::CreateRoutingKey(h), today);
  // the corrected clock counts: one day of offset is the next day's key
  i2p::util::SetClockOffset(-86400);
  // The clock reads 2025-03-02 00:00:00; less 86400 seconds that is 2025-03-01 00:00:00, so the
  // earlier day's key comes back.
  EXPECT_EQ(i2p::data::CreateRoutingKey(h), today);
  i2p::util::SetClockOffset(offset);
}

}  // namespace
