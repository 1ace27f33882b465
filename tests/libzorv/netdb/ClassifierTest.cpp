// The router hash classifier: classes against libsodium's SipHash-2-4 with 128-bit output
// (through /usr/bin/python3 and python3-nacl), the cache and its expiry with an injected clock.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util/Base.h"
#include "netdb/RouterHashClassifier.h"
#include "util/Timestamp.h"

using i2p::data::IdentHash;
using i2p::data::RouterHashClassifier;

namespace {

uint64_t g_WallUs = 0;
uint64_t FakeWall() { return g_WallUs; }

struct FakeClock {
  explicit FakeClock(uint64_t s) {
    g_WallUs = s * 1000000;
    i2p::util::SetWallClockSource(FakeWall);
  }
  void Set(uint64_t s) { g_WallUs = s * 1000000; }
  ~FakeClock() { i2p::util::SetWallClockSource(nullptr); }
};

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// First output byte of SipHash-2-4 (128-bit output) of each message under key, per libsodium.
std::vector<int> ReferenceFirstBytes(const RouterHashClassifier::Key& key, const std::vector<IdentHash>& msgs) {
  std::string script = "import nacl.hash, nacl.encoding\nk = bytes.fromhex('" + Hex(key.data(), 16) + "')\n";
  script += "for m in [";
  for (const auto& m : msgs) script += "'" + Hex(m.data(), 32) + "',";
  script += "]:\n  print(nacl.hash.siphashx24(bytes.fromhex(m), key=k, encoder=nacl.encoding.RawEncoder)[0])\n";
  const std::string path = testing::TempDir() + "/zorv-siphash-" + std::to_string(getpid()) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return {};
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::vector<int> out;
  FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r");
  if (!p) return {};
  int v;
  while (std::fscanf(p, "%d", &v) == 1) out.push_back(v);
  pclose(p);
  std::remove(path.c_str());
  return out;
}

IdentHash RandomHash() {
  IdentHash h;
  RAND_bytes(h.data(), 32);
  return h;
}

}  // namespace

TEST(Classifier, ClassesMatchLibsodiumSipHash) {
  const RouterHashClassifier::Key keys[] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
      {},
      {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7, 0xf6, 0xf5, 0xf4, 0xf3, 0xf2, 0xf1, 0xf0},
  };
  std::vector<IdentHash> msgs(100);
  for (auto& m : msgs) m = RandomHash();
  msgs[0] = IdentHash();  // all zero
  for (const auto& key : keys) {
    SCOPED_TRACE(Hex(key.data(), 16));
    auto ref = ReferenceFirstBytes(key, msgs);
    ASSERT_EQ(ref.size(), msgs.size()) << "python3-nacl missing?";
    RouterHashClassifier c;
    c.SetKey(key);
    int counts[4] = {};
    for (size_t i = 0; i < msgs.size(); i++) {
      const int cl = c.Classify(msgs[i]);
      EXPECT_EQ(cl, ref[i] & 3) << i;
      counts[cl]++;
    }
    for (int n : counts) EXPECT_GT(n, 0);  // 100 routers fall into all four classes
  }
  // the all-zero message under key 00..0f, from libsodium: de68ba78...
  RouterHashClassifier c;
  c.SetKey(keys[0]);
  EXPECT_EQ(c.Classify(IdentHash()), 0xde & 3);
}

TEST(Classifier, KeysAndIndependence) {
  RouterHashClassifier a, b;
  EXPECT_NE(a.GetKey(), b.GetKey());  // random keys
  auto before = a.GetKey();
  a.SetKey();
  EXPECT_NE(a.GetKey(), before);
  std::vector<IdentHash> hashes(64);
  for (auto& h : hashes) h = RandomHash();
  int differ = 0;
  for (const auto& h : hashes) differ += a.Classify(h) != b.Classify(h);
  EXPECT_GT(differ, 0);
  RouterHashClassifier c, d;
  c.SetKey(a.GetKey());
  d.SetKey(a.GetKey());
  for (const auto& h : hashes) EXPECT_EQ(c.Classify(h), d.Classify(h));
}

TEST(Classifier, CacheExpiresAfter400Seconds) {
  FakeClock clock(1000000);
  RouterHashClassifier c;
  RouterHashClassifier::Key k{};
  k[0] = 1;
  c.SetKey(k);
  const auto h1 = RandomHash(), h2 = RandomHash();
  const int c1 = c.Classify(h1);
  EXPECT_EQ(c.Classify(h1), c1);
  EXPECT_EQ(c.GetCacheSize(), 1u);
  clock.Set(1000001);
  c.Classify(h2);
  // a new key leaves the cached classes in place
  RouterHashClassifier::Key other{};
  other[0] = 2;
  c.SetKey(other);
  EXPECT_EQ(c.Classify(h1), c1);  // refreshes h1 at 1000001
  EXPECT_EQ(c.GetCacheSize(), 2u);
  c.ExpireCache(1000401);  // last use exactly 400 s before: kept
  EXPECT_EQ(c.GetCacheSize(), 2u);
  c.ExpireCache(1000402);  // 401 s
  EXPECT_EQ(c.GetCacheSize(), 0u);
  c.SetKey(k);
  EXPECT_EQ(c.Classify(h1), c1);  // recomputed with the same key, same class
}
