// Lease sets: type-1 records and their leases, LeaseSet2, encrypted LeaseSet2 with client
// authorisation, and the local writers built from inbound tunnels.

#include "data/LeaseSet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util/BigEndian.h"
#include "data/Blinding.h"
#include "crypto/Crypto.h"
#include "crypto/CryptoTestUtil.h"
#include "data/Identity.h"
#include "util/Timestamp.h"
#include "tunnel/Tunnel.h"

using namespace i2p::data;
using namespace i2p::crypto;
using i2p::tunnel::InboundTunnel;
using zorv_test::CaptureLog;
using zorv_test::ToHex;

namespace {

// Held in microseconds, the unit FakeWall hands to the clock hook. Because it is one global, a
// test that moves time moves it for the fixtures and the library alike; SetUp rewinds it to noon,
// so a test need not put it back at its end.
uint64_t g_FakeNowUs = 0;
uint64_t FakeWall() { return g_FakeNowUs; }

constexpr uint64_t kMidnight = 1765756800;     // 2025-12-15 00:00:00 UTC
// Midday lies twelve hours from either UTC day change, so leases of ten minutes or so do not cross
// it. Blinded keys depend on the date and an encrypted record ends at midnight, so a start near
// midnight would change results.
constexpr uint64_t kNoon = kMidnight + 43200;  // 2025-12-15 12:00:00 UTC

// Installs the fake clock around each test and supplies one Ed25519/X25519 key set. GoogleTest
// builds a new fixture object per test, so the keys differ from test to test and nothing may
// depend on their exact bytes.
class LeaseSetTest : public testing::Test {
 protected:
  void SetUp() override {
    SetNow(kNoon * 1000);
    i2p::util::SetWallClockSource(FakeWall);
  }
  // Takes FakeWall out again so that tests outside this fixture do not inherit the frozen time.
  void TearDown() override { i2p::util::SetWallClockSource(nullptr); }
  // Takes milliseconds and stores microseconds, so callers holding seconds must multiply by 1000
  // first, as in SetNow(kNoon * 1000).
  static void SetNow(uint64_t ms) { g_FakeNowUs = ms * 1000; }
  static uint64_t NowMs() { return g_FakeNowUs / 1000; }
  static uint32_t NowS() { return uint32_t(g_FakeNowUs / 1000000); }

  PrivateKeys keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                   CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true);
};

// A recognisable gateway hash: 32 equal bytes of i + 1, so Gateway(2) is 0x03 repeated. The cast
// wraps at 256, so indexes 256 apart give the same hash.
IdentHash Gateway(uint32_t i) {
  IdentHash h;
  h.Fill(uint8_t(i + 1));
  return h;
}

struct RawLease {
  uint32_t tunnelID;
  uint64_t endDate;  // ms for type 1, seconds for LeaseSet2
};

std::vector<uint8_t> IdentityBytes(const IdentityEx& id) {
  std::vector<uint8_t> buf(id.GetFullLen());
  id.ToBuffer(buf.data(), buf.size());
  return buf;
}

// A signed type-1 record; count overrides the lease count byte.
std::vector<uint8_t> RawLeaseSet1(const PrivateKeys& keys, const std::vector<RawLease>& leases, int count = -1) {
  auto id = keys.GetPublic();
  auto buf = IdentityBytes(*id);
  // Filler for the 256-byte encryption key; LeaseCountEdges looks for this 0x11 to prove the key
  // is read from the right offset.
  buf.insert(buf.end(), 256, 0x11);
  buf.insert(buf.end(), id->GetSigningPublicKeyLen(), 0);
  // The override is written before signing, so a record with a wrong count still carries a good
  // signature and must be refused for its count.
  buf.push_back(uint8_t(count < 0 ? leases.size() : size_t(count)));
  for (const auto& l : leases) {
    auto gw = Gateway(l.tunnelID);
    buf.insert(buf.end(), gw.data(), gw.data() + 32);
    // With the 32-byte gateway this makes 44 bytes per lease: a 4-byte tunnel id and an 8-byte end
    // date, both big-endian.
    uint8_t b[12];
    i2p::util::PutBE32(b, l.tunnelID);
    i2p::util::PutBE64(b + 4, l.endDate);
    buf.insert(buf.end(), b, b + 12);
  }
  // The signed length is fixed before the buffer grows for the signature. resize may move the
  // storage, so the pointers passed to Sign are taken afterwards. Unlike LeaseSet2, no store type
  // byte is signed here.
  const size_t n = buf.size();
  buf.resize(n + id->GetSignatureLen());
  keys.Sign(buf.data(), n, buf.data() + n);
  return buf;
}

// The length is both written in the record and used for the number of key bytes, so {4, 64} is a
// well-formed entry whose size is wrong for its type.
struct RawKey {
  uint16_t type;
  size_t len;
};

// Describes a LeaseSet2 to be serialised by RawLeaseSet2. The defaults give a ten-minute record
// with one 32-byte type 4 key and no leases, so a test sets just the fields it is about.
struct Ls2Spec {
  explicit Ls2Spec(uint32_t p, uint16_t e = 600) : published(p), expires(e) {}
  uint32_t published;
  uint16_t expires;
  uint16_t flags = 0;
  std::vector<RawKey> keys{{4, 32}};
  std::vector<RawLease> leases;
  uint8_t signedType = NETDB_STORE_TYPE_STANDARD_LEASESET2;  // type byte under the signature
};

// Writes the record by hand, independently of LocalLeaseSet2, so that the reader can be given
// values the local writer would not produce. The header is published (4 bytes), expires (2) and
// flags (2), followed by properties, keys, leases and the signature.
std::vector<uint8_t> RawLeaseSet2(const PrivateKeys& keys, const Ls2Spec& s) {
  auto buf = IdentityBytes(*keys.GetPublic());
  uint8_t b[8];
  i2p::util::PutBE32(b, s.published);
  i2p::util::PutBE16(b + 4, s.expires);
  i2p::util::PutBE16(b + 6, s.flags);
  buf.insert(buf.end(), b, b + 8);
  buf.push_back(0);  // empty properties
  buf.push_back(0);
  buf.push_back(uint8_t(s.keys.size()));
  for (const auto& k : s.keys) {
    i2p::util::PutBE16(b, k.type);
    i2p::util::PutBE16(b + 2, uint16_t(k.len));
    buf.insert(buf.end(), b, b + 4);
    std::vector<uint8_t> key(k.len, 0x42);
    // A well-formed type 4 entry gets a real X25519 public key. Other entries keep the 0x42
    // filler, including the 256-byte type 0 key that LeaseSet2KeyPreference encrypts to.
    if (k.type == CRYPTO_KEY_TYPE_ECIES_X25519_AEAD && k.len == 32) {
      X25519Keys x;
      x.GenerateKeys();
      std::memcpy(key.data(), x.GetPublicKey(), 32);
    }
    buf.insert(buf.end(), key.begin(), key.end());
  }
  buf.push_back(uint8_t(s.leases.size()));
  for (const auto& l : s.leases) {
    auto gw = Gateway(l.tunnelID);
    buf.insert(buf.end(), gw.data(), gw.data() + 32);
    i2p::util::PutBE32(b, l.tunnelID);
    // End dates are 4-byte seconds here, making a lease 40 bytes instead of the 44 of type 1.
    // Passing milliseconds would be cut to 32 bits.
    i2p::util::PutBE32(b + 4, uint32_t(l.endDate));
    buf.insert(buf.end(), b, b + 8);
  }
  // The signature covers the type byte plus the record, yet the type byte is not part of the
  // returned bytes, hence the separate copy. It must be taken before buf is resized, or the empty
  // signature space would be signed as well.
  std::vector<uint8_t> signedData(1, s.signedType);
  signedData.insert(signedData.end(), buf.begin(), buf.end());
  const size_t n = buf.size();
  buf.resize(n + keys.GetSignatureLen());
  keys.Sign(signedData.data(), signedData.size(), buf.data() + n);
  return buf;
}

// Matches a substring, so an expected line may stop before a variable value, as "Published time is
// too old " does.
bool Has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// Builds n tunnels with ids 1000, 1001 and so on, gateways Gateway(0), Gateway(1) and so on, and a
// shared creation time in seconds. A tunnel lasts 600 s, so created = now - 100 leaves 500 s.
InboundTunnels MakeTunnels(size_t n, uint32_t created) {
  InboundTunnels tunnels;
  for (size_t i = 0; i < n; i++)
    tunnels.push_back(std::make_shared<InboundTunnel>(Gateway(uint32_t(i)).data(), uint32_t(1000 + i), created));
  return tunnels;
}

// A LocalLeaseSet built from tunnels leaves its signature to the caller. This signs what precedes
// the signature and writes the result in place; without it LeaseSet would refuse the bytes.
// LocalLeaseSet2 takes the private keys itself and needs no such step.
void SignLocal(const PrivateKeys& keys, LocalLeaseSet& ls) {
  keys.Sign(ls.GetBuffer(), ls.GetBufferLen() - ls.GetSignatureLen(), ls.GetSignature());
}

// Stands in for a destination whose supported key types a test can choose. With an empty list it
// supports nothing, which differs from passing no destination at all.
struct FakeDestination : LocalDestination {
  std::vector<CryptoKeyType> supported;
  bool SupportsCryptoKeyType(CryptoKeyType t) const override {
    for (auto s : supported)
      if (s == t) return true;
    return false;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// LeaseSet (store type 1)

TEST_F(LeaseSetTest, LeaseCountEdges) {
  // A count of -1 writes the true number of leases. In the {2, 3} row the record has 88 lease
  // bytes and a 64-byte signature, 152 in total, while three leases and a signature need 196; the
  // third lease would be read out of the signature.
  struct Case {
    size_t leases;
    int count;
    bool valid;
    const char* line;
  } cases[] = {
      {1, -1, true, nullptr},
      {16, -1, true, nullptr},
      {17, -1, false, "LeaseSet: Incorrect number of leases17"},
      {1, 0, false, "LeaseSet: Incorrect number of leases0"},
      {2, 3, false, "exceeds buffer size"},  // count larger than the leases present
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leases);
    std::vector<RawLease> leases;
    for (size_t i = 0; i < c.leases; i++) leases.push_back({uint32_t(i), NowMs() + 300000});
    auto buf = RawLeaseSet1(keys, leases, c.count);
    // A pointer lets the object be built inside the captured lambda, so its log lines are
    // collected, and still be examined afterwards.
    std::unique_ptr<LeaseSet> ls;
    auto log = CaptureLog([&] { ls = std::make_unique<LeaseSet>(buf.data(), buf.size()); });
    EXPECT_EQ(ls->IsValid(), c.valid) << log;
    if (c.valid) {
      EXPECT_EQ(ls->GetLeases().size(), c.leases);
      EXPECT_EQ(ls->GetIdentHash(), keys.GetPublic()->GetIdentHash());
      EXPECT_EQ(ls->GetStoreType(), NETDB_STORE_TYPE_LEASESET);
      EXPECT_TRUE(ls->IsDestination());
      ASSERT_NE(ls->GetEncryptionPublicKey(), nullptr);
      EXPECT_EQ(ls->GetEncryptionPublicKey()[0], 0x11);
    }
    if (c.line) {
      EXPECT_TRUE(Has(log, c.line)) << log;
    }
    // The static check must agree with the constructor in each row, since either may be used to
    // decide whether a record is acceptable.
    uint64_t latest = 0;
    CaptureLog([&] { EXPECT_EQ(LeaseSet::ValidateLeaseSetBuffer(buf.data(), buf.size(), latest), c.valid); });
  }
}

TEST_F(LeaseSetTest, LeaseExpiryEdges) {
  const uint64_t now = NowMs();
  // 50 s past is still within the threshold, 52 s past is dropped, 40 s ahead is "soon"
  auto buf = RawLeaseSet1(keys, {{1, now - 50000}, {2, now - 52000}, {3, now + 40000}, {4, now + 300000}});
  // The threshold lies between the two past leases: lease 1, ended 50 s ago, stays, and lease 2,
  // ended 52 s ago, goes. Moving either value across the threshold changes the counts below.
  std::unique_ptr<LeaseSet> ls;
  auto log = CaptureLog([&] { ls = std::make_unique<LeaseSet>(buf.data(), buf.size()); });
  ASSERT_TRUE(ls->IsValid()) << log;
  EXPECT_TRUE(Has(log, "LeaseSet: Lease is expired already")) << log;
  // The logged number is the count in the record, taken before expired leases are dropped; the
  // next check sees the three that remain.
  EXPECT_TRUE(Has(log, "LeaseSet: Read num=4")) << log;
  EXPECT_EQ(ls->GetLeases().size(), 3u);
  // The set outlives its latest lease by the threshold, so the time is taken from lease 4 and not
  // from the first or the earliest lease.
  EXPECT_EQ(ls->GetExpirationTime(), now + 300000 + LEASE_ENDDATE_THRESHOLD);
  auto withThreshold = ls->GetNonExpiredLeases(true);
  ASSERT_EQ(withThreshold.size(), 3u);
  EXPECT_EQ(withThreshold[0]->tunnelID, 1u);  // ordered by tunnel id
  // Without the threshold in its favour a lease must have more than that margin left. Lease 3 ends
  // in 40 s and is left out along with lease 1, so lease 4 remains alone.
  auto without = ls->GetNonExpiredLeases(false);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0]->tunnelID, 4u);
  // The filter works on the tolerant list of 1, 3 and 4, so leaving out 3 gives two leases, one of
  // them already past its end.
  auto excluding = ls->GetNonExpiredLeasesExcluding([](const Lease& l) { return l.tunnelID == 3; });
  EXPECT_EQ(excluding.size(), 2u);
  // One stale lease is enough for HasExpiredLeases, while IsExpired looks at the set as a whole,
  // which lease 4 still carries.
  EXPECT_TRUE(ls->HasExpiredLeases());
  EXPECT_FALSE(ls->IsExpired());

  // every lease expired: invalid even though the signature is good
  auto expired = RawLeaseSet1(keys, {{1, now - 60000}, {2, now - 52000}});
  // Here both leases, 60 s and 52 s past, are beyond the threshold, so nothing is left to use.
  std::unique_ptr<LeaseSet> dead;
  log = CaptureLog([&] { dead = std::make_unique<LeaseSet>(expired.data(), expired.size()); });
  EXPECT_FALSE(dead->IsValid());
  EXPECT_TRUE(Has(log, "LeaseSet: All leases are expired. Dropped")) << log;
}

// Tunnels and sessions can hold lease pointers across an update, so Update must change matching
// leases in place. Comparing raw pointers rather than values proves that no replacement object was
// made.
TEST_F(LeaseSetTest, UpdateKeepsLeaseObjects) {
  const uint64_t now = NowMs();
  auto first = RawLeaseSet1(keys, {{1, now + 100000}, {2, now + 100000}, {3, now + 100000}});
  LeaseSet ls(first.data(), first.size());
  ASSERT_TRUE(ls.IsValid());
  auto before = ls.GetNonExpiredLeases();
  ASSERT_EQ(before.size(), 3u);
  auto second = RawLeaseSet1(keys, {{1, now + 200000}, {3, now + 250000}});
  // The earliest end moves from now + 100000 to now + 200000, so the second record is newer. The
  // first compared with itself is not, because equal times do not count.
  EXPECT_TRUE(ls.IsNewer(second.data(), second.size()));
  EXPECT_FALSE(ls.IsNewer(first.data(), first.size()));
  ls.Update(second.data(), second.size(), nullptr, true);
  ASSERT_TRUE(ls.IsValid());
  auto after = ls.GetNonExpiredLeases();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].get(), before[0].get());  // same object, new end date
  EXPECT_EQ(after[0]->endDate, now + 200000);
  // The update has no lease 2, so index 1 is now lease 3, which was index 2 before; both lists are
  // ordered by tunnel id.
  EXPECT_EQ(after[1].get(), before[2].get());
  EXPECT_EQ(before[1]->endDate, 0u);  // removed lease is marked gone for its holders
  EXPECT_EQ(ls.GetExpirationTime(), now + 250000 + LEASE_ENDDATE_THRESHOLD);

  // IsNewer compares the earliest end dates
  auto laterMax = RawLeaseSet1(keys, {{1, now + 150000}, {3, now + 900000}});
  // The held set's earliest end is now + 200000. This record's latest end is far later, but its
  // earliest is now + 150000, so it does not count as newer.
  EXPECT_FALSE(ls.IsNewer(laterMax.data(), laterMax.size()));
  EXPECT_EQ(ls.ExtractExpirationTimestamp(laterMax.data(), laterMax.size()), now + 150000);
  // A hundred bytes cannot even hold the 256-byte encryption key field, so no end date can be
  // reached and zero is returned.
  EXPECT_EQ(ls.ExtractExpirationTimestamp(laterMax.data(), 100), 0u);
}

// Covers three limits of the type-1 reader: oversized input is cut to 4096 bytes, a changed
// signature is refused, and a record cut at any length is refused.
TEST_F(LeaseSetTest, BufferLimitSignatureAndTruncation) {
  std::vector<uint8_t> big(5000, 0);
  LeaseSet ls(true);
  auto log = CaptureLog([&] { ls.SetBuffer(big.data(), big.size()); });
  EXPECT_EQ(ls.GetBufferLen(), 4096u);
  EXPECT_TRUE(Has(log, "LeaseSet: Buffer is too long 5000")) << log;

  const uint64_t now = NowMs();
  auto buf = RawLeaseSet1(keys, {{1, now + 100000}});
  auto bad = buf;
  // The third byte from the end lies inside the 64-byte signature, so the identity and leases
  // still parse and verification alone can fail.
  bad[bad.size() - 3] ^= 1;
  std::unique_ptr<LeaseSet> tampered;
  log = CaptureLog([&] { tampered = std::make_unique<LeaseSet>(bad.data(), bad.size()); });
  EXPECT_FALSE(tampered->IsValid());
  EXPECT_TRUE(Has(log, "LeaseSet: Verification failed")) << log;
  uint64_t latest = 0;
  EXPECT_TRUE(LeaseSet::ValidateLeaseSetBuffer(buf.data(), buf.size(), latest));
  // The reported time is the plain lease end date; unlike GetExpirationTime it does not include
  // the threshold.
  EXPECT_EQ(latest, now + 100000);
  CaptureLog([&] { EXPECT_FALSE(LeaseSet::ValidateLeaseSetBuffer(bad.data(), bad.size(), latest)); });

  // every truncation is refused without reading past the bytes
  CaptureLog([&] {
    for (size_t len = 0; len < buf.size(); len++) {
      // Copying each prefix into a vector of exactly that size puts the end of the allocation at
      // the cut, so a memory checker can notice a read beyond it.
      std::vector<uint8_t> part(buf.begin(), buf.begin() + len);
      LeaseSet t(part.data(), part.size());
      EXPECT_FALSE(t.IsValid()) << len;
      EXPECT_FALSE(LeaseSet::ValidateLeaseSetBuffer(part.data(), part.size(), latest)) << len;
    }
  });
}

TEST_F(LeaseSetTest, ExpiresSoonAndPopulate) {
  const uint64_t now = NowMs();
  auto buf = RawLeaseSet1(keys, {{1, now + 10000}});
  LeaseSet ls(buf.data(), buf.size());
  ASSERT_TRUE(ls.IsValid());
  // Already includes the threshold, so it is later than the lease end at now + 10000.
  const uint64_t exp = ls.GetExpirationTime();
  // Fixes the boundary to one millisecond: the set expires soon once now plus the first argument
  // reaches exp. At exp - 1 an argument of 0 falls short and 1 just reaches it.
  SetNow(exp - 1);
  EXPECT_FALSE(ls.ExpiresSoon(0, 0));
  EXPECT_TRUE(ls.ExpiresSoon(1, 0));
  SetNow(exp);
  EXPECT_TRUE(ls.ExpiresSoon(0, 0));
  // The clock must go back before the next object is built, because at exp the only lease in buf
  // has used up its threshold.
  SetNow(now);

  // a floodfill copy keeps no leases until asked
  LeaseSet stored(buf.data(), buf.size(), false);
  EXPECT_TRUE(stored.IsValid());
  // Validity does not depend on leases being kept. Callers must be ready for an empty list and a
  // null encryption key until PopulateLeases has read the buffer again.
  EXPECT_TRUE(stored.GetLeases().empty());
  EXPECT_EQ(stored.GetEncryptionPublicKey(), nullptr);
  stored.PopulateLeases();
  EXPECT_TRUE(stored.IsValid());
  EXPECT_EQ(stored.GetLeases().size(), 1u);
  EXPECT_NE(stored.GetEncryptionPublicKey(), nullptr);
}

// ---------------------------------------------------------------------------------------
// LeaseSet2 (store type 3)

TEST_F(LeaseSetTest, LeaseSet2TimeEdges) {
  // The limit on both sides lies between 11 and 13 minutes. In the second row the record runs from
  // now - 780 for 900 s and so still has 120 s left; it is refused for its age, not because it has
  // ended.
  const uint32_t now = NowS();
  struct Case {
    const char* name;
    uint32_t published;
    uint16_t expires;
    bool valid;
    const char* line;
  } cases[] = {
      {"published 11 minutes ago", now - 660, 900, true, nullptr},
      {"published 13 minutes ago", now - 780, 900, false, "LeaseSet2: Published time is too old "},
      {"expires 13 minutes ahead", now, 780, false, "LeaseSet2: Expiration time is from future "},
      {"expires 11 minutes ahead", now, 660, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ls2Spec s{c.published, c.expires};
    s.leases = {{1, now + 300}};
    auto buf = RawLeaseSet2(keys, s);
    std::unique_ptr<LeaseSet2> ls;
    auto log = CaptureLog([&] { ls = std::make_unique<LeaseSet2>(3, buf.data(), buf.size()); });
    EXPECT_EQ(ls->IsValid(), c.valid) << log;
    if (c.line) {
      EXPECT_TRUE(Has(log, c.line)) << log;
    }
    if (c.valid) {
      EXPECT_EQ(ls->GetPublishedTimestamp(), c.published);
      // The expiration is the later of the header's end and the last lease's end. Published 660 s
      // ago for 900 s ends at now + 240, so the lease at now + 300 wins; in the last row the
      // header's now + 660 wins.
      EXPECT_EQ(ls->GetExpirationTime(), std::max<uint64_t>((c.published + c.expires) * 1000ULL, (now + 300) * 1000ULL));
      EXPECT_EQ(ls->GetLeases().size(), 1u);
      EXPECT_EQ(ls->GetBufferLen(), buf.size());
    }
  }
  // a lease ending past the tolerance refuses the record
  Ls2Spec s{now};
  // The header keeps its default 600 s and is acceptable, so the refusal can come from the lease
  // at 13 minutes alone.
  s.leases = {{1, now + 780}};
  auto buf = RawLeaseSet2(keys, s);
  std::unique_ptr<LeaseSet2> ls;
  auto log = CaptureLog([&] { ls = std::make_unique<LeaseSet2>(3, buf.data(), buf.size()); });
  EXPECT_FALSE(ls->IsValid());
  EXPECT_TRUE(Has(log, "LeaseSet2: Lease end date is from future ")) << log;
}

TEST_F(LeaseSetTest, LeaseSet2KeyPreference) {
  // The preferred type wins wherever it stands in the record. If it is absent, a higher type is
  // not given up for a lower one: preferring 6 with types 4 and 0 gives 4. A type the destination
  // cannot use is skipped even when preferred.
  const uint32_t now = NowS();
  struct Case {
    const char* name;
    std::vector<RawKey> keys;
    CryptoKeyType preferred;
    std::vector<CryptoKeyType> destSupports;  // empty: no local destination
    CryptoKeyType chosen;
    bool noUsableKey;
  } cases[] = {
      {"0 then 4, prefer 4", {{0, 256}, {4, 32}}, 4, {}, 4, false},
      {"4 then 0, prefer 4", {{4, 32}, {0, 256}}, 4, {}, 4, false},
      {"4 then 0, prefer 0", {{4, 32}, {0, 256}}, 0, {}, 0, false},
      {"4 then 0, prefer 6: lower type not taken", {{4, 32}, {0, 256}}, 6, {}, 4, false},
      {"destination without type 4", {{4, 32}, {0, 256}}, 4, {0}, 0, false},
      {"type 4 of wrong length only", {{4, 64}}, 4, {}, 0, true},
      {"unknown type only", {{9, 32}}, 4, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ls2Spec s{now};
    s.keys = c.keys;
    s.leases = {{1, now + 300}};
    auto buf = RawLeaseSet2(keys, s);
    std::shared_ptr<FakeDestination> dest;
    // An empty list means no destination is passed, so this must not create one that supports
    // nothing.
    if (!c.destSupports.empty()) {
      dest = std::make_shared<FakeDestination>();
      dest->supported = c.destSupports;
    }
    LeaseSet2 ls(3, buf.data(), buf.size(), true, dest, c.preferred);
    // Having no usable key does not make the record invalid. Since type 0 is also what
    // GetEncryptionType returns when nothing was chosen, callers need IsNoUsableKey to tell the
    // two apart.
    EXPECT_TRUE(ls.IsValid());
    EXPECT_EQ(ls.GetEncryptionType(), c.chosen);
    EXPECT_EQ(ls.IsNoUsableKey(), c.noUsableKey);
    // encrypting works only through a chosen key
    std::vector<uint8_t> data(222, 1), out(514, 0);
    // Both conditions are needed, because the rows without a usable key also report type 0. The
    // key is filler, so a changed output buffer is as much as can be checked.
    if (!c.noUsableKey && c.chosen == CRYPTO_KEY_TYPE_ELGAMAL) {
      ls.Encrypt(data.data(), out.data());
      EXPECT_NE(out, std::vector<uint8_t>(514, 0));
    }
  }
}

TEST_F(LeaseSetTest, LeaseSet2FlagsAndSignedType) {
  const uint32_t now = NowS();
  // Bit 2 marks the set as unpublished and bit 4 says it is published in encrypted form. Bit 4
  // outweighs bit 2 in IsPublic, so 6 reads as public.
  struct Case {
    uint16_t flags;
    bool isPublic, publishedEncrypted;
  } cases[] = {{0, true, false}, {2, false, false}, {4, true, true}, {6, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    Ls2Spec s{now};
    s.flags = c.flags;
    s.leases = {{1, now + 300}};
    auto buf = RawLeaseSet2(keys, s);
    LeaseSet2 ls(3, buf.data(), buf.size());
    EXPECT_TRUE(ls.IsValid());
    EXPECT_EQ(ls.IsPublic(), c.isPublic);
    EXPECT_EQ(ls.IsPublishedEncrypted(), c.publishedEncrypted);
  }
  Ls2Spec s{now};
  s.leases = {{1, now + 300}};
  auto buf = RawLeaseSet2(keys, s);
  // the store type under the signature is part of what is checked
  std::unique_ptr<LeaseSet2> ls;
  // The bytes are a good type 3 record; giving type 7 to the constructor is enough to have it
  // refused.
  auto log = CaptureLog([&] { ls = std::make_unique<LeaseSet2>(7, buf.data(), buf.size()); });
  EXPECT_FALSE(ls->IsValid());
  EXPECT_TRUE(Has(log, "LeaseSet2: Store type 7 is not supported")) << log;
  // Now the record is signed as type 7 but read as type 3. The returned bytes show no sign of
  // this, so the mismatch can surface in the signature check alone.
  s.signedType = 7;
  auto signed7 = RawLeaseSet2(keys, s);
  log = CaptureLog([&] { ls = std::make_unique<LeaseSet2>(3, signed7.data(), signed7.size()); });
  EXPECT_FALSE(ls->IsValid());
  EXPECT_TRUE(Has(log, "LeaseSet2: Verification failed")) << log;

  // trailing bytes are dropped; newer and expiration read from given bytes
  auto padded = buf;
  padded.insert(padded.end(), 10, 0xEE);
  LeaseSet2 good(3, padded.data(), padded.size());
  ASSERT_TRUE(good.IsValid());
  EXPECT_EQ(good.GetBufferLen(), buf.size());
  Ls2Spec later{now + 5};
  later.leases = {{1, now + 400}};
  auto newer = RawLeaseSet2(keys, later);
  EXPECT_TRUE(good.IsNewer(newer.data(), newer.size()));
  // A record with the same published time is not newer, so a repeated copy does not replace the
  // one held.
  EXPECT_FALSE(good.IsNewer(buf.data(), buf.size()));
  // Read from the header as published plus expires, now + 605 s. The lease at now + 400 ends
  // sooner and does not lower it.
  EXPECT_EQ(good.ExtractExpirationTimestamp(newer.data(), newer.size()), (now + 5 + 600) * 1000ULL);
  good.Update(newer.data(), newer.size(), nullptr, true);
  EXPECT_TRUE(good.IsValid());
  EXPECT_EQ(good.GetPublishedTimestamp(), now + 5);

  // truncations never crash and never validate
  CaptureLog([&] {
    // Runs from no bytes to one byte short of a complete record, so each field and the signature
    // are cut at every possible position.
    for (size_t len = 0; len < buf.size(); len++) {
      LeaseSet2 t(3, buf.data(), len);
      EXPECT_FALSE(t.IsValid()) << len;
    }
  });
}

// ---------------------------------------------------------------------------------------
// Local lease sets

TEST_F(LeaseSetTest, LocalLeaseSetFromTunnels) {
  auto id = keys.GetPublic();
  uint8_t encKey[256];
  std::memset(encKey, 0x22, sizeof(encKey));
  const uint32_t now = NowS();
  // The size without leases: identity, 256-byte encryption key, signing key, the count byte and
  // the signature. Each lease adds 44 bytes.
  const size_t fixed = id->GetFullLen() + 256 + id->GetSigningPublicKeyLen() + 1 + id->GetSignatureLen();
  {
    // Created 300 s ago, the tunnels have 300 s left. Twenty are offered and the writer stops at
    // sixteen, the largest count LeaseSet accepts.
    LocalLeaseSet ls(id, encKey, MakeTunnels(20, now - 300));
    EXPECT_EQ(ls.GetBufferLen(), fixed + 16 * 44);
    // GetLeasesPos points at the first lease, so the count is the byte just before it.
    EXPECT_EQ(ls.GetBuffer()[ls.GetLeasesPos() - 1], 16);
    // (C + 600) * 1000 + 300000 * 2 / 660
    EXPECT_EQ(i2p::util::BufBE64(ls.GetBuffer() + ls.GetLeasesPos() + 36), (uint64_t(now) + 300) * 1000 + 909);
    // The end date written in the lease is 909 ms later, since 300000 * 2 / 660 is cut to 909 by
    // integer division. The set's own expiration leaves that addition out.
    EXPECT_EQ(ls.GetExpirationTime(), (uint64_t(now) + 300) * 1000);
    SignLocal(keys, ls);
    LeaseSet read(ls.GetBuffer(), ls.GetBufferLen());
    EXPECT_TRUE(read.IsValid());
    EXPECT_EQ(read.GetLeases().size(), 16u);
    EXPECT_EQ(ls.GetStoreHash(), id->GetIdentHash());
    EXPECT_EQ(ls.GetInnerLeaseSet(), nullptr);
  }
  {
    auto tunnels = MakeTunnels(3, now - 100);
    // Its end falls exactly on now, which already counts as expired. Placing it in the middle
    // shows that the later tunnel moves up without leaving a gap.
    tunnels[1] = std::make_shared<InboundTunnel>(Gateway(7).data(), 77, now - 600);  // past its 600 s
    LocalLeaseSet ls(id, encKey, tunnels);
    EXPECT_EQ(ls.GetBufferLen(), fixed + 2 * 44);
    EXPECT_EQ(ls.GetBuffer()[ls.GetLeasesPos() - 1], 2);
    SignLocal(keys, ls);
    // The signature must directly follow the two leases actually written; space reserved for the
    // third tunnel would shift it and break reading.
    EXPECT_EQ(ls.GetSignature(), ls.GetBuffer() + ls.GetLeasesPos() + 2 * 44);
    LeaseSet read(ls.GetBuffer(), ls.GetBufferLen());
    EXPECT_TRUE(read.IsValid());
    auto leases = read.GetNonExpiredLeases();
    ASSERT_EQ(leases.size(), 2u);
    EXPECT_EQ(leases[0]->tunnelID, 1000u);
    EXPECT_EQ(leases[1]->tunnelID, 1002u);
    EXPECT_EQ(leases[1]->tunnelGateway, Gateway(2));
  }
  {
    // Built from a null pointer and zero length, the object stays empty and GetBuffer returns
    // null, so callers have to check before reading.
    LocalLeaseSet copy(id, nullptr, 0);
    EXPECT_EQ(copy.GetBufferLen(), 0u);
    EXPECT_EQ(copy.GetBuffer(), nullptr);
  }
}

TEST_F(LeaseSetTest, LocalLeaseSet2Flags) {
  auto key = std::make_shared<LocalEncryptionKey>(CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  key->GenerateKeys();
  auto elg = std::make_shared<LocalEncryptionKey>(CRYPTO_KEY_TYPE_ELGAMAL);
  elg->GenerateKeys();
  const uint32_t now = NowS();
  // Flags follow the 4-byte published time and the 2-byte expires field, so they begin 6 bytes
  // after the identity, and expires is 2 bytes before them.
  const size_t flagsPos = keys.GetPublic()->GetFullLen() + 6;
  // A set published encrypted is written with flag 4 whether or not it is public; the last row
  // gives 4, not 6.
  struct Case {
    bool isPublic, publishedEncrypted;
    uint16_t flags;
  } cases[] = {{true, false, 0}, {false, false, 2}, {true, true, 4}, {false, true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    LocalLeaseSet2 ls(3, keys, {key, elg}, MakeTunnels(2, now - 100), c.isPublic, now, c.publishedEncrypted);
    EXPECT_EQ(ls.GetStoreType(), 3);
    EXPECT_EQ(i2p::util::BufBE16(ls.GetBuffer() + flagsPos), c.flags);
    // The tunnels were created 100 s ago and last 600 s, so the record is given the 500 s that are
    // left.
    EXPECT_EQ(i2p::util::BufBE16(ls.GetBuffer() + flagsPos - 2), 500);  // expires
    EXPECT_EQ(ls.GetExpirationTime(), (uint64_t(now) + 500) * 1000);
    LeaseSet2 read(3, ls.GetBuffer(), ls.GetBufferLen());
    EXPECT_TRUE(read.IsValid());
    EXPECT_EQ(read.GetBufferLen(), ls.GetBufferLen());
    EXPECT_EQ(read.GetLeases().size(), 2u);
    // Both keys are in the record and the reader's default preference picks X25519.
    EXPECT_EQ(read.GetEncryptionType(), CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
    // The unpublished bit is not written together with the encrypted one, so a private set that is
    // published encrypted reads back as public.
    EXPECT_EQ(read.IsPublic(), c.isPublic || c.publishedEncrypted);
  }
  // no live tunnel: no leases, expires 0
  auto tunnels = MakeTunnels(20, now - 600);
  // Tunnels at exactly 600 s are over, so the record has a zero lifetime and ends when it is
  // published. It still reads as valid with no leases, whereas a type 1 record whose leases have
  // all expired is refused.
  LocalLeaseSet2 none(3, keys, {key}, tunnels, true, now);
  EXPECT_EQ(i2p::util::BufBE16(none.GetBuffer() + flagsPos - 2), 0);
  EXPECT_EQ(none.GetExpirationTime(), uint64_t(now) * 1000);
  LeaseSet2 read(3, none.GetBuffer(), none.GetBufferLen());
  EXPECT_TRUE(read.IsValid());
  EXPECT_TRUE(read.GetLeases().empty());
  // twenty live tunnels give sixteen leases
  LocalLeaseSet2 many(3, keys, {key}, MakeTunnels(20, now - 10), true, now);
  LeaseSet2 readMany(3, many.GetBuffer(), many.GetBufferLen());
  EXPECT_TRUE(readMany.IsValid());
  EXPECT_EQ(readMany.GetLeases().size(), 16u);
  // bytes handed over as they are
  LocalLeaseSet2 given(3, keys.GetPublic(), many.GetBuffer(), many.GetBufferLen());
  // This constructor takes an identity without private keys, so it cannot sign again; the bytes
  // must come through unchanged.
  EXPECT_EQ(given.GetStoreType(), 3);
  ASSERT_EQ(given.GetBufferLen(), many.GetBufferLen());
  EXPECT_EQ(std::memcmp(given.GetBuffer(), many.GetBuffer(), many.GetBufferLen()), 0);
}

// ---------------------------------------------------------------------------------------
// Encrypted LeaseSet2

namespace {

// One DH client: the public half goes into the publisher's list and the private half is what the
// reader passes as its secret.
struct ClientKey {
  uint8_t priv[32];
  AuthPublicKey pub;
  ClientKey() {
    X25519Keys k;
    k.GenerateKeys();
    k.GetPrivateKey(priv);
    pub = AuthPublicKey(k.GetPublicKey());
  }
};

// The outer plaintext of an encrypted record (bytes without the type byte).
std::vector<uint8_t> OuterPlaintext(const BlindedPublicKey& blinded, const uint8_t* rec, size_t len) {
  // Ahead of the published time at 34 stand a 2-byte signature type and the 32-byte blinded key.
  // Expires is at 38, flags at 40 and the ciphertext length at 42. That length counts the 32-byte
  // salt at 44, so the encrypted bytes begin at 76 and number c - 32.
  const uint8_t* published = rec + 34;
  const size_t c = i2p::util::BufBE16(rec + 42);
  EXPECT_LE(44 + c, len);
  // The key material is the 32-byte subcredential followed by the 4 published bytes, taken as they
  // stand in the record. The same ciphertext under another published time therefore gives a
  // different key.
  uint8_t ikm[36];
  blinded.GetSubcredential(rec + 2, 32, ikm);
  std::memcpy(ikm + 32, published, 4);
  uint8_t k[64];
  // One 64-byte output serves both purposes: the first 32 bytes are the ChaCha20 key and the nonce
  // begins at byte 32.
  HKDF(rec + 44, ikm, 36, "ELS2_L1K", k, 64);
  std::vector<uint8_t> p(c - 32);
  ChaCha20(rec + 76, p.size(), k, k + 32, p.data());
  return p;
}

// Runs the Python script through a shell and returns its standard output without trailing line
// ends. The arguments are not quoted, so they must stay plain words and hex. If the process cannot
// be started the result is empty and the caller's comparison fails.
std::string RunOracle(const std::string& args) {
  const std::string cmd = "timeout 60 /usr/bin/python3 " ZORV_SOURCE_DIR "/tests/libzorv/data/leaseset_oracle.py " + args;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

// Adds an inner LeaseSet2 to the base fixture for the encrypted writers to wrap. Two tunnels
// created 100 s before the given time give it two leases and 500 s of life.
class EncryptedLeaseSetTest : public LeaseSetTest {
 protected:
  void SetUp() override {
    // The base must run first, since MakeInner takes its times from the fake clock. The encryption
    // key must also be generated before the inner set, which carries its public half.
    LeaseSetTest::SetUp();
    key->GenerateKeys();
    inner = MakeInner(NowS());
  }
  // The type can be changed so that a test can wrap an inner record the reader does not support.
  // The last argument marks the set as published encrypted.
  std::shared_ptr<LocalLeaseSet2> MakeInner(uint32_t now, uint8_t type = 3) {
    return std::make_shared<LocalLeaseSet2>(type, keys, LocalEncryptionKeys{key}, MakeTunnels(2, now - 100), true, now,
                                            true);
  }
  // Puts the store type byte in front of the record, the form in which the inner layer is
  // encrypted and in which the oracle prints it.
  std::vector<uint8_t> InnerBytes(const LocalLeaseSet2& ls) {
    std::vector<uint8_t> v(1, ls.GetStoreType());
    v.insert(v.end(), ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
    return v;
  }
  std::shared_ptr<BlindedPublicKey> Blinded() { return std::make_shared<BlindedPublicKey>(keys.GetPublic()); }

  std::shared_ptr<LocalEncryptionKey> key = std::make_shared<LocalEncryptionKey>(CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  std::shared_ptr<LocalLeaseSet2> inner;
};

TEST_F(EncryptedLeaseSetTest, RoundTripWithoutAuthorisation) {
  LocalEncryptedLeaseSet2 enc(inner, keys);
  ASSERT_GT(enc.GetBufferLen(), 0u);
  EXPECT_EQ(enc.GetStoreType(), NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
  EXPECT_EQ(enc.GetInnerLeaseSet(), inner);
  auto blinded = Blinded();
  EXPECT_EQ(enc.GetStoreHash(), blinded->GetStoreHash());
  auto outer = OuterPlaintext(*blinded, enc.GetBuffer(), enc.GetBufferLen());
  // The 34 extra bytes are one flag byte, a 32-byte salt for the inner layer and the inner store
  // type byte.
  EXPECT_EQ(outer.size(), inner->GetBufferLen() + 34);
  EXPECT_EQ(outer[0], 0x00);

  LeaseSet2 ls(enc.GetBuffer(), enc.GetBufferLen(), blinded, nullptr);
  ASSERT_TRUE(ls.IsValid());
  // After decryption the object describes the inner set: type 3, the real identity, and a buffer
  // holding the inner record instead of the encrypted one.
  EXPECT_EQ(ls.GetStoreType(), NETDB_STORE_TYPE_STANDARD_LEASESET2);
  EXPECT_EQ(ls.GetIdentHash(), keys.GetPublic()->GetIdentHash());
  EXPECT_EQ(ls.GetLeases().size(), 2u);
  EXPECT_TRUE(ls.IsPublishedEncrypted());
  ASSERT_EQ(ls.GetBufferLen(), inner->GetBufferLen());
  EXPECT_EQ(std::memcmp(ls.GetBuffer(), inner->GetBuffer(), inner->GetBufferLen()), 0);

  // handed over as bytes: the inner layer is found again
  LocalEncryptedLeaseSet2 given(keys.GetPublic(), enc.GetBuffer(), enc.GetBufferLen());
  // The constructor gets public keys and bytes alone, so it has to decrypt the record to recover
  // the inner set and the store hash.
  ASSERT_NE(given.GetInnerLeaseSet(), nullptr);
  EXPECT_EQ(given.GetStoreHash(), blinded->GetStoreHash());
  EXPECT_EQ(given.GetInnerLeaseSet()->GetBufferLen(), inner->GetBufferLen());
  auto garbage = std::vector<uint8_t>(enc.GetBuffer(), enc.GetBuffer() + enc.GetBufferLen());
  // Byte 50 lies in the salt at 44 to 75, so the length fields still parse while the signed
  // content has changed. The object is still built; a null inner set and a zero store hash are how
  // callers see the failure.
  garbage[50] ^= 1;
  std::unique_ptr<LocalEncryptedLeaseSet2> bad;
  auto log = CaptureLog([&] { bad = std::make_unique<LocalEncryptedLeaseSet2>(keys.GetPublic(), garbage.data(), garbage.size()); });
  EXPECT_EQ(bad->GetInnerLeaseSet(), nullptr);
  EXPECT_TRUE(bad->GetStoreHash().IsZero());
  EXPECT_TRUE(Has(log, "LeaseSet2: Couldn't extract inner layer")) << log;
}

TEST_F(EncryptedLeaseSetTest, DHClientAuthorisation) {
  ClientKey clients[3], stranger;
  auto list = std::make_shared<std::vector<AuthPublicKey>>();
  for (auto& c : clients) list->push_back(c.pub);
  LocalEncryptedLeaseSet2 enc(inner, keys, ENCRYPTED_LEASESET_AUTH_TYPE_DH, list);
  ASSERT_GT(enc.GetBufferLen(), 0u);
  auto blinded = Blinded();
  auto outer = OuterPlaintext(*blinded, enc.GetBuffer(), enc.GetBufferLen());
  // Authorisation adds 34 bytes of its own, a 32-byte key and a 2-byte client count, to the 34 of
  // an open record, giving 68. Each client entry takes 40 bytes, so three add 120.
  EXPECT_EQ(outer.size(), inner->GetBufferLen() + 68 + 120);
  EXPECT_EQ(outer[0], 0x01);
  for (auto& c : clients) {
    LeaseSet2 ls(enc.GetBuffer(), enc.GetBufferLen(), blinded, nullptr, c.priv);
    EXPECT_TRUE(ls.IsValid());
    EXPECT_EQ(ls.GetLeases().size(), 2u);
  }
  // Someone not listed and someone without a secret are both refused, but with different messages,
  // so a missing setting can be told from a missing permission.
  struct Case {
    const char* name;
    const uint8_t* secret;
    const char* line;
  } cases[] = {
      {"not listed", stranger.priv, "LeaseSet2: Client cookie DH not found"},
      {"no secret", nullptr, "LeaseSet2: Can't calculate authCookie: csk_i is not provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LeaseSet2> ls;
    auto log = CaptureLog([&] { ls = std::make_unique<LeaseSet2>(enc.GetBuffer(), enc.GetBufferLen(), blinded, nullptr, c.secret); });
    EXPECT_FALSE(ls->IsValid());
    EXPECT_TRUE(Has(log, c.line)) << log;
    // no secret of ours reaches the log
    EXPECT_FALSE(Has(log, ToHex(stranger.priv, 32)));
    EXPECT_FALSE(Has(log, stranger.pub.ToBase64()));
  }
}

TEST_F(EncryptedLeaseSetTest, PSKClientAuthorisation) {
  // The three keys use separate byte ranges, starting at 0x00, 0x80 and 0x40, so no two of them
  // share a byte.
  uint8_t psk1[32], psk2[32], other[32];
  for (int i = 0; i < 32; i++) {
    psk1[i] = uint8_t(i);
    psk2[i] = uint8_t(0x80 + i);
    other[i] = uint8_t(0x40 + i);
  }
  auto list = std::make_shared<std::vector<AuthPublicKey>>();
  // For PSK the list holds the shared secrets themselves in the AuthPublicKey type, so these
  // entries need the same secrecy as private keys.
  list->push_back(AuthPublicKey(psk1));
  list->push_back(AuthPublicKey(psk2));
  LocalEncryptedLeaseSet2 enc(inner, keys, ENCRYPTED_LEASESET_AUTH_TYPE_PSK, list);
  ASSERT_GT(enc.GetBufferLen(), 0u);
  auto blinded = Blinded();
  auto outer = OuterPlaintext(*blinded, enc.GetBuffer(), enc.GetBufferLen());
  EXPECT_EQ(outer.size(), inner->GetBufferLen() + 68 + 80);
  // The flag byte is not the configured type: DH is 1 in both, but PSK is configured as 2 and
  // written as 0x03. A reader learns the scheme from this byte, so it passes a DH or PSK secret in
  // the same argument.
  EXPECT_EQ(outer[0], 0x03);
  for (const uint8_t* psk : {psk1, psk2}) {
    LeaseSet2 ls(enc.GetBuffer(), enc.GetBufferLen(), blinded, nullptr, psk);
    EXPECT_TRUE(ls.IsValid());
  }
  std::unique_ptr<LeaseSet2> ls;
  auto log = CaptureLog([&] { ls = std::make_unique<LeaseSet2>(enc.GetBuffer(), enc.GetBufferLen(), blinded, nullptr, other); });
  EXPECT_FALSE(ls->IsValid());
  EXPECT_TRUE(Has(log, "LeaseSet2: Client cookie PSK not found")) << log;
  EXPECT_FALSE(Has(log, ToHex(other, 32)));
}

TEST_F(EncryptedLeaseSetTest, MisconfiguredAuthorisationBuildsNothing) {
  ClientKey c;
  auto empty = std::make_shared<std::vector<AuthPublicKey>>();
  auto one = std::make_shared<std::vector<AuthPublicKey>>(1, c.pub);
  struct Case {
    const char* name;
    // A signed type, so that a negative setting reaches the constructor unchanged and is reported
    // as -1.
    int authType;
    std::shared_ptr<std::vector<AuthPublicKey>> clients;
    const char* line;
  } cases[] = {
      {"DH without keys", 1, nullptr, "LeaseSet2: No client keys for auth type 1"},
      {"PSK with an empty list", 2, empty, "LeaseSet2: No client keys for auth type 2"},
      {"unknown type", 3, one, "LeaseSet2: Unknown client auth type 3"},
      {"negative type", -1, one, "LeaseSet2: Unknown client auth type -1"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::unique_ptr<LocalEncryptedLeaseSet2> enc;
    auto log = CaptureLog([&] { enc = std::make_unique<LocalEncryptedLeaseSet2>(inner, keys, t.authType, t.clients); });
    EXPECT_EQ(enc->GetBufferLen(), 0u);  // never a record without the asked authorisation
    EXPECT_TRUE(Has(log, t.line)) << log;
    EXPECT_FALSE(Has(log, c.pub.ToBase64()));
  }
}

// Without a blinded key the outer record can be verified and stored but not decrypted, so the type
// stays 5 and the identity is null. The record's own lengths set its end, which drops the 20
// padding bytes.
TEST_F(EncryptedLeaseSetTest, FloodfillKeepsOuterRecord) {
  LocalEncryptedLeaseSet2 enc(inner, keys);
  std::vector<uint8_t> rec(enc.GetBuffer(), enc.GetBuffer() + enc.GetBufferLen());
  auto padded = rec;
  padded.insert(padded.end(), 20, 0xAB);
  LeaseSet2 ff(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, padded.data(), padded.size(), false);
  EXPECT_TRUE(ff.IsValid());
  EXPECT_EQ(ff.GetStoreType(), NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
  EXPECT_EQ(ff.GetIdentity(), nullptr);
  ASSERT_EQ(ff.GetBufferLen(), rec.size());
  EXPECT_EQ(std::memcmp(ff.GetBuffer(), rec.data(), rec.size()), 0);
  EXPECT_EQ(ff.GetExpirationTime(), enc.GetExpirationTime());
  // Update only replaces the buffer
  LocalEncryptedLeaseSet2 enc2(MakeInner(NowS() + 1), keys);
  // IsNewer needs a later published time, so the clock moves one second before the replacement is
  // built.
  SetNow(NowMs() + 1000);
  LocalEncryptedLeaseSet2 enc3(MakeInner(NowS()), keys);
  EXPECT_TRUE(ff.IsNewer(enc3.GetBuffer(), enc3.GetBufferLen()));
  ff.Update(enc3.GetBuffer(), enc3.GetBufferLen(), nullptr, true);
  EXPECT_EQ(ff.GetStoreType(), NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
  ASSERT_EQ(ff.GetBufferLen(), enc3.GetBufferLen());
  EXPECT_EQ(std::memcmp(ff.GetBuffer(), enc3.GetBuffer(), enc3.GetBufferLen()), 0);

  // Starts again from the unpadded record; its last byte belongs to the signature, so nothing but
  // verification changes.
  auto bad = rec;
  bad[bad.size() - 1] ^= 1;
  std::unique_ptr<LeaseSet2> t;
  auto log = CaptureLog([&] { t = std::make_unique<LeaseSet2>(5, bad.data(), bad.size(), false); });
  EXPECT_FALSE(t->IsValid());
  EXPECT_TRUE(Has(log, "LeaseSet2: Verification failed")) << log;
  CaptureLog([&] {
    for (size_t len = 0; len < rec.size(); len++) {
      LeaseSet2 cut(5, rec.data(), len, false);
      EXPECT_FALSE(cut.IsValid()) << len;
      // Cuts the same prefix for the decrypting constructor as well, because that one goes through
      // different length checks before it reaches the inner layers.
      LeaseSet2 cut2(rec.data(), len, Blinded(), nullptr);
      EXPECT_FALSE(cut2.IsValid()) << len;
    }
  });
}

TEST_F(EncryptedLeaseSetTest, YesterdaysBlindedKey) {
  // built yesterday, then given today's publication time and signed again with yesterday's key
  SetNow((kNoon - 86400) * 1000);
  // The writer blinds its keys for the date on the clock, so it has to run while the clock still
  // shows yesterday.
  LocalEncryptedLeaseSet2 old(MakeInner(NowS()), keys);
  SetNow(kNoon * 1000);
  std::vector<uint8_t> rec(old.GetBuffer(), old.GetBuffer() + old.GetBufferLen());
  // Offset 34 is the published time. The signature no longer matches after this, which is why the
  // record is signed again below.
  i2p::util::PutBE32(rec.data() + 34, NowS());
  // Room for eight digits and the terminator, here 20251214.
  char yesterday[9];
  i2p::util::FormatDateString(kNoon - 86400, yesterday);
  auto blinded = Blinded();
  uint8_t priv[64], pub[32];
  ASSERT_EQ(blinded->BlindPrivateKey(keys.GetSigningPrivateKey(), yesterday, priv, pub), 32u);
  auto signer = PrivateKeys::CreateSigner(blinded->GetBlindedSigType(), priv);
  // The signed data is the type byte 5 followed by the record without its 64-byte signature, the
  // same rule as for LeaseSet2.
  std::vector<uint8_t> data(1, 5);
  data.insert(data.end(), rec.begin(), rec.end() - 64);
  signer->Sign(data.data(), data.size(), rec.data() + rec.size() - 64);
  // The outer check uses the blinded key carried in the record, so it passes. Comparing that key
  // with the one derived from the identity for the published day needs the blinded key object, and
  // there the record is refused.
  LeaseSet2 outerOnly(5, rec.data(), rec.size(), false);
  EXPECT_TRUE(outerOnly.IsValid());
  std::unique_ptr<LeaseSet2> ls;
  auto log = CaptureLog([&] { ls = std::make_unique<LeaseSet2>(rec.data(), rec.size(), blinded, nullptr); });
  EXPECT_FALSE(ls->IsValid());
  EXPECT_TRUE(Has(log, "LeaseSet2: Blinded public key doesn't match")) << log;
}

TEST_F(EncryptedLeaseSetTest, InnerMetaTypeAndMidnight) {
  // Both outer layers are good, so the reader gets as far as the inner type byte and refuses it
  // there.
  LocalEncryptedLeaseSet2 meta(MakeInner(NowS(), 7), keys);
  std::unique_ptr<LeaseSet2> ls;
  auto log = CaptureLog([&] { ls = std::make_unique<LeaseSet2>(meta.GetBuffer(), meta.GetBufferLen(), Blinded(), nullptr); });
  EXPECT_FALSE(ls->IsValid());
  EXPECT_TRUE(Has(log, "LeaseSet2: Store type 7 is not supported")) << log;

  // 23:59:30 with an inner set expiring in ten minutes: the record ends at midnight
  SetNow((kMidnight + 86400 - 30) * 1000);
  // The tunnel is created at the current moment, so the inner set has its full 600 s and runs 570
  // s past midnight.
  auto in = std::make_shared<LocalLeaseSet2>(3, keys, LocalEncryptionKeys{key}, MakeTunnels(1, NowS()), true, NowS(), true);
  EXPECT_EQ(in->GetExpirationTime(), (uint64_t(NowS()) + 600) * 1000);
  LocalEncryptedLeaseSet2 enc(in, keys);
  ASSERT_GT(enc.GetBufferLen(), 0u);
  // Expires stands at offset 38. Midnight minus 23:59:30 leaves 30 s, because the blinded key
  // belongs to one date and the record may not outlast it.
  EXPECT_EQ(i2p::util::BufBE16(enc.GetBuffer() + 38), 30);
  EXPECT_EQ(enc.GetExpirationTime(), (kMidnight + 86400) * 1000);
}

TEST_F(EncryptedLeaseSetTest, OfflineKeysWithoutDayKey) {
  // a keys file with an offline signature and no b33 day keys
  auto longTerm = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  // The transient pair signs for the destination in place of the long-term key, which is used
  // below just once, to sign the offline block.
  uint8_t tPriv[32], tPub[32];
  CreateEDDSA25519RandomKeys(tPriv, tPub);
  std::vector<uint8_t> full(longTerm.GetFullLen());
  longTerm.ToBuffer(full.data(), full.size());
  const size_t idLen = longTerm.GetPublic()->GetFullLen();
  // Keeps the identity and the 32-byte encryption private key; the long-term signing key that
  // follows is left out and its 32 bytes are filled on the next line.
  std::vector<uint8_t> file(full.begin(), full.begin() + idLen + 32);
  file.insert(file.end(), 32, 0);
  // The block is 4 bytes of expiry, 2 of key type, 32 of transient public key and 64 of signature,
  // 102 together. The long-term key signs the first 38.
  std::vector<uint8_t> block(102);
  i2p::util::PutBE32(block.data(), NowS() + 86400);
  i2p::util::PutBE16(block.data() + 4, SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
  std::memcpy(block.data() + 6, tPub, 32);
  longTerm.Sign(block.data(), 38, block.data() + 38);
  file.insert(file.end(), block.begin(), block.end());
  file.insert(file.end(), tPriv, tPriv + 32);
  PrivateKeys offline;
  // FromBuffer returns the number of bytes used, so equality shows that the block and the
  // transient key were both read to the end.
  ASSERT_EQ(offline.FromBuffer(file.data(), file.size()), file.size());
  ASSERT_TRUE(offline.IsOfflineSignature());

  // LeaseSet2 signed by the transient key
  LocalLeaseSet2 ls(3, offline, {key}, MakeTunnels(2, NowS() - 10), true, NowS());
  const size_t flagsPos = offline.GetPublic()->GetFullLen() + 6;
  EXPECT_EQ(i2p::util::BufBE16(ls.GetBuffer() + flagsPos), LEASESET2_FLAG_OFFLINE_KEYS);
  LeaseSet2 read(3, ls.GetBuffer(), ls.GetBufferLen());
  EXPECT_TRUE(read.IsValid());
  // The reader must keep a verifier for the transient key, since the identity's own key did not
  // sign this record.
  EXPECT_NE(read.GetTransientVerifier(), nullptr);
  EXPECT_EQ(read.GetLeases().size(), 2u);

  auto in = std::make_shared<LocalLeaseSet2>(3, offline, LocalEncryptionKeys{key}, MakeTunnels(2, NowS() - 10), true,
                                             NowS(), true);
  std::unique_ptr<LocalEncryptedLeaseSet2> enc;
  auto log = CaptureLog([&] { enc = std::make_unique<LocalEncryptedLeaseSet2>(in, offline); });
  // Blinding for a day starts from the long-term signing key, which these keys do not hold.
  // Without a ready key for that date the writer leaves the buffer empty, so callers must check
  // the length before publishing.
  EXPECT_EQ(enc->GetBufferLen(), 0u);
  EXPECT_TRUE(Has(log, "LeaseSet2: Can't sign an encrypted LeaseSet for 20251215")) << log;
}

// A separate Python implementation decrypts the records, which catches a mistake made alike in the
// C++ writer and reader that a round trip would miss.
TEST_F(EncryptedLeaseSetTest, IndependentOracleDecrypts) {
  ClientKey clients[2];
  auto list = std::make_shared<std::vector<AuthPublicKey>>();
  for (auto& c : clients) list->push_back(c.pub);
  LocalEncryptedLeaseSet2 enc(inner, keys, ENCRYPTED_LEASESET_AUTH_TYPE_DH, list);
  ASSERT_GT(enc.GetBufferLen(), 0u);
  auto blinded = Blinded();
  uint8_t subcredential[32];
  // The script gets the subcredential ready made, computed from the blinded key at offset 2, so it
  // checks the encryption layers and not the blinding.
  blinded->GetSubcredential(enc.GetBuffer() + 2, 32, subcredential);
  const std::string rec = ToHex(enc.GetBuffer(), enc.GetBufferLen()), sub = ToHex(subcredential, 32);
  const std::string expected = ToHex(InnerBytes(*inner));
  // Uses the second client, so the script has to find the right one among two entries.
  EXPECT_EQ(RunOracle(rec + " " + sub + " dh " + ToHex(clients[1].priv, 32)), expected);
  ClientKey stranger;
  EXPECT_EQ(RunOracle(rec + " " + sub + " dh " + ToHex(stranger.priv, 32)), "error: client not listed");

  LocalEncryptedLeaseSet2 open(inner, keys);
  blinded->GetSubcredential(open.GetBuffer() + 2, 32, subcredential);
  EXPECT_EQ(RunOracle(ToHex(open.GetBuffer(), open.GetBufferLen()) + " " + ToHex(subcredential, 32)), expected);
}

// Calls ExtractClientAuthData directly on hand-made plaintexts, with no record, signature or clock
// involved, so it needs no fixture.
TEST(LeaseSetClientAuth, HeaderEdges) {
  uint8_t subcredential[32] = {}, published[4] = {}, secret[32] = {7}, cookie[32];
  // The count occupies bytes 33 and 34, after the flag and a 32-byte field, so it is written only
  // when at least 35 bytes exist. Shorter rows keep just the flag.
  auto plain = [](uint8_t flag, size_t len, uint16_t clients) {
    std::vector<uint8_t> p(len, 0);
    if (len) p[0] = flag;
    if (len >= 35) i2p::util::PutBE16(p.data() + 33, clients);
    return p;
  };
  // authLen is the length past the flag byte: 32 + 2 + 40 per client, so 114 for two and 74 for
  // one. It is returned even when no cookie was obtained. The "DH too many clients" row has 114
  // bytes where two clients need 115.
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
    const uint8_t* secret;
    size_t authLen;
    const char* line;
  } cases[] = {
      {"empty", {}, secret, 0, nullptr},
      {"no authorisation", plain(0x00, 100, 0), secret, 0, nullptr},
      {"unknown scheme", plain(0x05, 100, 1), secret, 0, "LeaseSet2: Unknown client auth type 5"},
      {"DH header short", plain(0x01, 34, 0), secret, 0, "LeaseSet2: Buffer too short for DH auth data header"},
      {"PSK header short", plain(0x03, 20, 0), secret, 0, "LeaseSet2: Buffer too short for PSK auth data header"},
      {"DH too many clients", plain(0x01, 35 + 80 - 1, 2), secret, 0, "LeaseSet2: Too many clients 2 in DH auth data"},
      {"PSK too many clients", plain(0x03, 100, 0xFFFF), secret, 0,
       "LeaseSet2: Too many clients 65535 in PSK auth data"},
      {"DH without secret", plain(0x01, 35 + 80, 2), nullptr, 114,
       "LeaseSet2: Can't calculate authCookie: csk_i is not provided"},
      {"PSK not listed", plain(0x03, 35 + 40, 1), secret, 74, "LeaseSet2: Client cookie PSK not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that the check below proves the call itself cleared it, also for the rows
    // that return early.
    bool found = true;
    size_t len = 0;
    auto log = CaptureLog([&] {
      len = ExtractClientAuthData(c.p.data(), c.p.size(), c.secret, subcredential, published, cookie, found);
    });
    EXPECT_EQ(len, c.authLen);
    EXPECT_FALSE(found);
    if (c.line) {
      EXPECT_TRUE(Has(log, c.line)) << log;
    }
  }
}
