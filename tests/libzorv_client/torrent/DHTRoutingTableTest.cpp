// The DHT's node-id rule, routing table and nodes file: splits along the own id, refusals,
// the cleanup walk, random ids inside a bucket and the 54-byte records of the file.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "DHTTestNet.h"
#include "torrent/DHTRoutingTable.h"
#include "torrent/Node.h"
#include "util/LogCapture.h"

namespace {

using namespace i2p::torrents;
using namespace dht_test;
using i2p::data::IdentHash;

// An id from its first bytes, the rest zero.
DHTID ID(std::initializer_list<uint8_t> head) {
  DHTID id{};
  std::copy(head.begin(), head.end(), id.begin());
  return id;
}

std::shared_ptr<Node> NodeAt(const DHTID& id, uint16_t port = 7000) { return std::make_shared<Node>(id, IdentHash(), port); }

TEST(DHTNodeTest, IdRuleBindsIdentHashAndPort) {
  uint8_t h[32];
  for (int i = 0; i < 32; i++) h[i] = uint8_t(i + 1);  // 01 02 03 04 05 06 ...
  IdentHash ident(h);
  DHTID own = MakeOwnDHTID(ident, 0x1A2B);
  const uint8_t head[] = {0x01, 0x02, 0x03, 0x04, 0x1F, 0x2D};
  EXPECT_EQ(std::memcmp(own.data(), head, 6), 0);
  DHTID other = MakeOwnDHTID(ident, 0x1A2B);
  EXPECT_NE(std::memcmp(own.data() + 6, other.data() + 6, 14), 0) << "free bytes are random";

  DHTID flipped3 = own, flipped5 = own, flipped19 = own;
  flipped3[3] ^= 1;
  flipped5[5] ^= 1;
  flipped19[19] ^= 0xFF;
  IdentHash otherIdent = ident;
  otherIdent.data()[0] ^= 0x80;
  struct {
    DHTID id;
    IdentHash ident;
    uint16_t port;
    bool valid;
  } cases[] = {
      {own, ident, 0x1A2B, true},       {own, ident, 0x1A2C, false},  {own, ident, 0x2B1A, false},
      {flipped3, ident, 0x1A2B, false}, {flipped5, ident, 0x1A2B, false}, {flipped19, ident, 0x1A2B, true},
      {own, otherIdent, 0x1A2B, false}, {DHTID{}, IdentHash(), 0, true},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    Node n(cases[i].id, cases[i].ident, cases[i].port);
    EXPECT_EQ(n.IsValidID(), cases[i].valid) << "case " << i;
  }

  // compact form: id, hash, big-endian port, and back
  Node n(own, ident, 0x1A2B);
  uint8_t rec[DHT_COMPACT_NODE_SIZE];
  n.ToCompact(rec);
  EXPECT_EQ(std::memcmp(rec, own.data(), 20), 0);
  EXPECT_EQ(std::memcmp(rec + 20, h, 32), 0);
  EXPECT_EQ(rec[52], 0x1A);
  EXPECT_EQ(rec[53], 0x2B);
  Node back(rec);
  EXPECT_EQ(back.id, own);
  EXPECT_EQ(back.ident, ident);
  EXPECT_EQ(back.port, 0x1A2B);
}

TEST(DHTBucketTest, SplitPointsAndContains) {
  uint64_t now = 1000;
  // split points of the prefix tree: [0,inf) at 80.., then [0,80..) at 40.., [80..,inf) at C0..
  DHTBucket root(DHTID{}, now);
  EXPECT_EQ(root.GetSplitPoint(), ID({0x80}));
  ASSERT_TRUE(root.Split(now + 5));
  ASSERT_TRUE(root.GetNext());
  EXPECT_EQ(root.GetNext()->GetLowBound(), ID({0x80}));
  EXPECT_EQ(root.GetNext()->GetLastChanged(), now + 5);
  EXPECT_EQ(root.GetLastChanged(), now);
  EXPECT_EQ(root.GetSplitPoint(), ID({0x40}));
  EXPECT_EQ(root.GetNext()->GetSplitPoint(), ID({0xC0}));
  struct {
    DHTID id;
    bool inLow, inHigh;
  } cases[] = {{DHTID{}, true, false}, {ID({0x7F, 0xFF}), true, false}, {ID({0x80}), false, true},
               {ID({0xFF, 0xFF, 0xFF}), false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(root.Contains(c.id), c.inLow);
    EXPECT_EQ(root.GetNext()->Contains(c.id), c.inHigh);
  }
  // the deepest bucket has no split point
  DHTID last{};
  last[19] = 1;
  DHTBucket leaf(last, now);
  EXPECT_FALSE(leaf.GetSplitPoint());
  EXPECT_FALSE(leaf.Split(now));

  // split moves the ids at or above the split point
  DHTBucket b(DHTID{}, now);
  b.GetNodes().emplace(ID({0x10}), NodeAt(ID({0x10})));
  b.GetNodes().emplace(ID({0x80}), NodeAt(ID({0x80})));
  b.GetNodes().emplace(ID({0xF0}), NodeAt(ID({0xF0})));
  ASSERT_TRUE(b.Split(now));
  EXPECT_EQ(b.GetNodes().size(), 1u);
  EXPECT_EQ(b.GetNext()->GetNodes().size(), 2u);
}

TEST(DHTBucketTest, GenerateRandomIdStaysInsideThePrefix) {
  uint32_t seq = 0;
  DHTRandom rng = [&seq]() { return 0xA1B2C3D4u + seq++; };
  // one bucket [0, inf): every bit random, the first byte from the low byte of one output
  DHTBucket all(DHTID{}, 0);
  seq = 0;
  DHTID r = all.GenerateRandomID(rng);
  EXPECT_EQ(r[0], 0xD4);
  EXPECT_EQ(r[1], 0xD5);  // next output, least significant byte first
  EXPECT_EQ(r[2], 0xC3);
  EXPECT_EQ(r[4], 0xA1);
  EXPECT_EQ(r[5], 0xD6);
  EXPECT_EQ(seq, 6u);  // 1 + ceil(19 / 4)

  // [0x80.., 0xC0..): prefix "10" kept, 6 free bits of byte 0
  DHTBucket low(DHTID{}, 0);
  low.Split(0);                       // [0,80) [80,inf)
  DHTBucket* high = low.GetNext();
  high->Split(0);                     // [80,C0) [C0,inf)
  std::mt19937 mt(7);
  DHTRandom mtr = [&mt]() { return uint32_t(mt()); };
  for (int i = 0; i < 200; i++) {
    DHTID id = high->GenerateRandomID(mtr);
    EXPECT_TRUE(high->Contains(id));
    EXPECT_EQ(id[0] & 0xC0, 0x80);
  }
  // the deepest bucket gives its low bound
  DHTID deep{};
  deep[19] = 1;
  DHTBucket leaf(deep, 0);
  EXPECT_EQ(leaf.GenerateRandomID(mtr), deep);
}

TEST(DHTRoutingTableTest, AddNodeSplitsOnlyAlongTheOwnId) {
  uint64_t now = 5000;
  DHTRoutingTable table(ID({0x01}), now);  // own id in the lowest half
  EXPECT_EQ(table.GetNumBuckets(), 1u);
  EXPECT_FALSE(table.AddNode(nullptr, now));
  EXPECT_FALSE(table.AddNode(NodeAt(ID({0x01})), now)) << "own id";
  // eight nodes in the high half fill the only bucket
  std::vector<std::shared_ptr<Node>> high;
  for (uint8_t i = 0; i < 8; i++) {
    high.push_back(NodeAt(ID({uint8_t(0x80 + i)})));
    ASSERT_EQ(table.AddNode(high.back(), now), high.back());
  }
  EXPECT_EQ(table.GetNumBuckets(), 1u);
  // a ninth splits at 80..: the high bucket keeps its eight and refuses the newcomer
  auto ninth = NodeAt(ID({0xF0}));
  EXPECT_FALSE(table.AddNode(ninth, now + 1));
  EXPECT_EQ(table.GetNumBuckets(), 2u);
  EXPECT_EQ(table.GetFirstBucket()->GetNext()->GetLowBound(), ID({0x80}));
  EXPECT_EQ(table.GetNumNodes(), 8u);
  EXPECT_EQ(table.FindBucket(ID({0xF0}))->GetNodes().size(), 8u);
  // the low half holds the own id: further nodes there split as needed
  for (uint8_t i = 0; i < 8; i++) ASSERT_TRUE(table.AddNode(NodeAt(ID({uint8_t(0x40 + i)})), now));
  ASSERT_TRUE(table.AddNode(NodeAt(ID({0x02})), now));  // [0,80) full: split at 40
  EXPECT_EQ(table.GetNumBuckets(), 3u);
  EXPECT_EQ(table.FindBucket(ID({0x02}))->GetLowBound(), DHTID{});
  EXPECT_EQ(table.FindBucket(ID({0x45}))->GetLowBound(), ID({0x40}));
  // a known id: the stored record comes back, refreshed, with its own port
  auto again = std::make_shared<Node>(high[3]->id, IdentHash(), 9999);
  high[3]->lastSeen = 1;
  auto r = table.AddNode(again, now + 50);
  EXPECT_EQ(r, high[3]);
  EXPECT_EQ(r->lastSeen, now + 50);
  EXPECT_EQ(r->port, 7000);
  EXPECT_EQ(table.FindBucket(high[3]->id)->GetLastChanged(), now + 50);
  // ordered walk
  auto all = table.GetAllNodes();
  EXPECT_EQ(all.size(), table.GetNumNodes());
  for (size_t i = 1; i < all.size(); i++) EXPECT_LT(all[i - 1]->id, all[i]->id);
  table.RemoveNode(high[0]->id);
  EXPECT_EQ(table.GetNumNodes(), all.size() - 1);
}

// Builds buckets A [0,40), B [40,80), C [80,inf) with nodes at the given last-seen times.
struct ThreeBuckets {
  DHTRoutingTable table{ID({0x00, 0x01}), 0};
  ThreeBuckets(uint64_t a, uint64_t b, uint64_t c) {
    auto* first = table.GetFirstBucket();
    first->Split(0);
    first->Split(0);
    Put(ID({0x10}), a);
    Put(ID({0x50}), b);
    Put(ID({0x90}), c);
  }
  void Put(const DHTID& id, uint64_t seen) {
    auto n = NodeAt(id);
    n->lastSeen = seen;
    table.FindBucket(id)->GetNodes().emplace(id, n);
  }
};

TEST(DHTRoutingTableTest, CleanupKeepsMiddleDropsEnds) {
  const uint64_t now = 2000;  // buckets last changed at 0, so all are examined
  const uint64_t old = now - DHT_NODE_EXPIRE_TIME - 1, fresh = now - DHT_NODE_EXPIRE_TIME;
  struct {
    const char* name;
    uint64_t a, b, c;
    size_t removed, buckets;
    std::vector<DHTID> lows;
  } cases[] = {
      {"middle emptied stays", fresh, old, fresh, 1, 3, {DHTID{}, ID({0x40}), ID({0x80})}},
      {"first emptied: next is first from zero", old, fresh, fresh, 1, 2, {DHTID{}, ID({0x80})}},
      {"last emptied: deleted", fresh, fresh, old, 1, 2, {DHTID{}, ID({0x40})}},
      {"nothing old", fresh, fresh, fresh, 0, 3, {DHTID{}, ID({0x40}), ID({0x80})}},
  };
  for (const auto& c : cases) {
    ThreeBuckets t(c.a, c.b, c.c);
    LogCapture log;
    EXPECT_EQ(t.table.CleanupNodes(now), c.removed) << c.name;
    auto lines = log.StopAndRead();
    ASSERT_EQ(t.table.GetNumBuckets(), c.buckets) << c.name;
    size_t i = 0;
    for (auto* b = t.table.GetFirstBucket(); b; b = b->GetNext()) EXPECT_EQ(b->GetLowBound(), c.lows[i++]) << c.name;
    EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: first bucket deleted"), c.a == old ? 1u : 0u) << c.name;
    EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: last bucket deleted"), c.c == old ? 1u : 0u) << c.name;
  }
  // a recently changed bucket is not examined
  ThreeBuckets recent(old, old, old);
  EXPECT_EQ(recent.table.CleanupNodes(DHT_BUCKET_UNCHANGED_TIME), 0u);
  // a single empty bucket is never deleted
  DHTRoutingTable single(ID({0x01}), 0);
  auto n = NodeAt(ID({0x33}));
  n->lastSeen = 0;
  single.AddNode(n, 0);
  single.GetFirstBucket()->GetNodes().begin()->second->lastSeen = 0;
  EXPECT_EQ(single.CleanupNodes(now), 1u);
  EXPECT_EQ(single.CleanupNodes(now), 0u);
  EXPECT_EQ(single.GetNumBuckets(), 1u);
  ASSERT_TRUE(single.FindBucket(ID({0xFF})));
}

TEST(DHTRoutingTableTest, StaleNodesAndRefreshTargets) {
  const uint64_t now = 3000, stale = now - DHT_NODE_STALE_TIME - 1, live = now - 10;
  DHTRoutingTable table(ID({0x01}), 0);
  table.GetFirstBucket()->Split(0);  // [0,80) with the own id, [80,inf) without
  auto* low = table.GetFirstBucket();
  auto* high = low->GetNext();
  for (uint8_t i = 0; i < 8; i++) {
    auto n = NodeAt(ID({uint8_t(0x80 + i)}));
    n->lastSeen = i < 2 ? stale : live;
    high->GetNodes().emplace(n->id, n);
  }
  auto s = NodeAt(ID({0x30}));
  s->lastSeen = stale;
  low->GetNodes().emplace(s->id, s);
  auto stales = table.GetStaleNodes(now);
  ASSERT_EQ(stales.size(), 3u);
  EXPECT_EQ(stales[0]->id, ID({0x30}));
  EXPECT_EQ(stales[1]->id, ID({0x80}));
  EXPECT_EQ(stales[2]->id, ID({0x81}));
  EXPECT_TRUE(table.GetStaleNodes(DHT_BUCKET_UNCHANGED_TIME).empty()) << "recently changed buckets are skipped";

  std::mt19937 mt(1);
  DHTRandom rng = [&mt]() { return uint32_t(mt()); };
  // the full high bucket loses its first stale node, gets a target with 7 left
  auto targets = table.GetRefreshTargets(rng, now);
  EXPECT_EQ(high->GetNodes().size(), 7u);
  EXPECT_FALSE(high->GetNodes().count(ID({0x80})));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_TRUE(low->Contains(targets[0].first));
  EXPECT_TRUE(high->Contains(targets[1].first));
  // full again with no stale node and without the own id: no target
  auto n = NodeAt(ID({0x80}));
  n->lastSeen = live;
  high->GetNodes().emplace(n->id, n);
  high->GetNodes().at(ID({0x81}))->lastSeen = live;
  targets = table.GetRefreshTargets(rng, now);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].second, low);
}

// The nodes file through a DHT of a test network.
TEST(DHTNodesFileTest, RoundTripAndOddFiles) {
  DHTTestNet net;
  auto& a = net.AddNode(0x1A2B);
  auto& b = net.AddNode(0x2000);
  // fill a's table with valid nodes of other identities
  std::vector<std::shared_ptr<Node>> added;
  for (int i = 0; i < 12; i++) {
    IdentHash h = RandomIdent();
    auto node = std::make_shared<Node>(MakeOwnDHTID(h, uint16_t(7000 + i)), h, uint16_t(7000 + i));
    if (a.dht->GetRoutingTable()->AddNode(node, i2p::util::MonotonicSeconds())) added.push_back(node);
  }
  std::stringstream file;
  LogCapture log("info");
  EXPECT_EQ(a.dht->SaveNodes(file), added.size());
  std::string bytes = file.str();
  ASSERT_EQ(bytes.size(), DHT_COMPACT_NODE_SIZE * (added.size() + 1));
  Node own(reinterpret_cast<const uint8_t*>(bytes.data()));
  EXPECT_EQ(own.id, a.dht->GetOwnID());
  EXPECT_EQ(own.ident, a.link->GetIdentHash());
  EXPECT_EQ(own.port, 0x1A2B);

  // a fresh DHT of the same destination and another port takes back id, port and nodes
  DHTTestNet::Member& a2 = net.AddNodeWithIdentity(a.identity, 0x3333);
  std::stringstream in(bytes);
  a2.dht->LoadNodes(in);
  EXPECT_EQ(a2.dht->GetOwnID(), a.dht->GetOwnID());
  EXPECT_EQ(a2.dht->GetPort(), 0x1A2B);
  auto before = a.dht->GetRoutingTable()->GetAllNodes(), after = a2.dht->GetRoutingTable()->GetAllNodes();
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(before[i]->id, after[i]->id);
    EXPECT_EQ(before[i]->ident, after[i]->ident);
    EXPECT_EQ(before[i]->port, after[i]->port);
  }
  // another destination reads the first record as an ordinary node
  std::stringstream other(bytes);
  b.dht->LoadNodes(other);
  EXPECT_EQ(b.dht->GetPort(), 0x2000);
  EXPECT_EQ(b.dht->GetRoutingTable()->GetNumNodes(), added.size() + 1);

  // the own record alone: own id and port back, no nodes, one bucket
  std::stringstream alone(bytes.substr(0, DHT_COMPACT_NODE_SIZE));
  auto& a3 = net.AddNodeWithIdentity(a.identity, 0x4444);
  a3.dht->LoadNodes(alone);
  EXPECT_EQ(a3.dht->GetPort(), 0x1A2B);
  EXPECT_EQ(a3.dht->GetRoutingTable()->GetNumNodes(), 0u);
  // 100 bytes whose first record is not b's own: at most one node, the rest ignored
  std::stringstream hundred(bytes.substr(DHT_COMPACT_NODE_SIZE, 100));
  auto& b2 = net.AddNodeWithIdentity(b.identity, 0x2000);
  b2.dht->LoadNodes(hundred);
  EXPECT_LE(b2.dht->GetRoutingTable()->GetNumNodes(), 1u);
  // a record breaking the id rule is skipped
  std::string broken = bytes.substr(DHT_COMPACT_NODE_SIZE, DHT_COMPACT_NODE_SIZE);
  broken[0] ^= 1;
  std::stringstream brokenIn(broken);
  auto& b3 = net.AddNodeWithIdentity(b.identity, 0x2000);
  b3.dht->LoadNodes(brokenIn);
  EXPECT_EQ(b3.dht->GetRoutingTable()->GetNumNodes(), 0u);
  // an empty table saves the own record only and logs nothing
  std::stringstream empty;
  EXPECT_EQ(a3.dht->SaveNodes(empty), 0u);
  EXPECT_EQ(empty.str().size(), DHT_COMPACT_NODE_SIZE);
  auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: " + std::to_string(added.size()) + " DHT nodes saved"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: 0 DHT nodes loaded to 1 buckets"), 2u);
  EXPECT_EQ(LogCapture::Count(lines, "DHT nodes saved"), 1u);
}

}  // namespace
