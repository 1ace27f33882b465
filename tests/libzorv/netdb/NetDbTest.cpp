// The network database: acceptance and update of router records at the edges of the time
// rules, the "netDb" store (load rules, background save), expiry by SaveUpdated, the reseed
// import functions and the "NetDB" thread's message queue. Clocks are injected.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/Base.h"
#include "util/BigEndian.h"
#include "util/Config.h"
#include "crypto/CryptoTestUtil.h"
#include "util/FS.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbTestUtil.h"
#include "netdb/RouterHashClassifier.h"
#include "data/RouterInfo.h"
#include "data/RouterInfoTestUtil.h"
#include "util/Timestamp.h"

using namespace i2p::data;
using zorv_test::BuildPeerRecord;
using zorv_test::CaptureLog;
using zorv_test::ExpectedRoutingKey;
using zorv_test::MappingBytes;
using zorv_test::PutString;
using zorv_test::RandomKey;
using zorv_test::Xor;
using Options = std::vector<std::pair<std::string, std::string>>;

namespace {

// In UTC this instant is 08:00:00, so it sits well inside its day. Record timestamps in the tests
// are this value plus or minus an offset, which makes the age of each record exact.
constexpr uint64_t kNow = 1800000000000ULL;  // ms, 2027-01-15
// The fake wall clock counts microseconds while record timestamps are in milliseconds, so a test
// sets it to milliseconds times 1000. It is atomic because the save and the database thread can
// run beside the test that moves it.
std::atomic<uint64_t> g_WallUs{0};
uint64_t FakeWall() { return g_WallUs; }
std::atomic<uint64_t> g_MonoUs{0};
uint64_t FakeMono() { return g_MonoUs; }

// Runs the given arguments through the real option parser, so a test gets defaults and parsing as
// the program would. An empty list leaves the defaults in force. The table is rebuilt on each
// call, which lets one test go through several configurations.
void SetOptions(std::vector<std::string> args) {
  i2p::config::BuildOptionTable();
  // This word fills the place of the program name in argv[0]. It must go in before the pointers
  // are taken, because inserting into the vector moves the strings and would leave earlier
  // pointers dangling.
  args.insert(args.begin(), "test");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  i2p::config::ReadCommandLine(static_cast<int>(argv.size()), argv.data());
  i2p::config::CommitOptions();
}

// A generated router: its private keys, its identity hash and the signed record bytes. The keys
// are kept so that a test can later sign an update for the same identity, or sign foreign bytes to
// offer under someone else's hash.
struct Record {
  PrivateKeys keys;
  IdentHash hash;
  std::vector<uint8_t> bytes;
};

// Makes a new random identity on each call, so two records never share a hash in practice. The
// defaults describe an ordinary low bandwidth router; tests override one property at a time, for
// example caps "fOR" for a floodfill or crypto type 0 for an ElGamal key.
Record NewRecord(uint64_t timestamp, const std::string& caps = "LR", const std::string& version = "0.9.66",
                 const std::string& host = "8.8.4.4", uint16_t cryptoType = 4) {
  Record r{PrivateKeys::CreateRandomKeys(7, cryptoType), {}, {}};
  // The hash comes from the generated keys and not from the record bytes, so tests can compare it
  // with the hash the database works out by parsing.
  r.hash = r.keys.GetPublic()->GetIdentHash();
  r.bytes = BuildPeerRecord(r.keys, timestamp, caps, version, host);
  return r;
}

// Fixture with a database that is not started: most tests call its methods directly on their own
// thread, and those that need files call OpenStore first. The environment callbacks read the
// fields below, so a test changes uptime, peers or the floodfill state by assigning to them.
class NetDbTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both clocks get their values before they are installed, so no reader ever sees the initial
    // zero. They then stand still until a test moves them, which makes limits of a single
    // millisecond testable.
    g_WallUs = kNow * 1000;
    g_MonoUs = 1000000000;
    i2p::util::SetWallClockSource(FakeWall);
    i2p::util::SetMonotonicClockSource(FakeMono);
    SetOptions({});
    // Process id and test name make the directory distinct, so test processes running side by side
    // do not delete each other's files. Leftovers of an earlier run with the same name are removed
    // before use.
    m_Dir = testing::TempDir() + "/zorv-netdb-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    i2p::fs::LocateDataDir(m_Dir);
    ResetEnv();
  }
  void TearDown() override {
    // Stopping comes first: the database thread may still read the clocks and write to the
    // directory, and both are taken away in the following lines.
    db.Stop();
    i2p::util::SetWallClockSource(nullptr);
    i2p::util::SetMonotonicClockSource(nullptr);
    std::filesystem::remove_all(m_Dir);
  }
  void ResetEnv() {
    NetDbEnvironment env;
    env.uptime = [this] { return uptime.load(); };
    env.numPeers = [this] { return peers.load(); };
    env.isFloodfill = [this] { return floodfill.load(); };
    env.tunnelCreationSuccessRate = [] { return 1.0; };
    env.transportsReady = [] { return true; };
    env.reseed = [this] { reseeds++; };
    // Keeps the key together with whether a record came with it. That lets tests tell a lookup
    // answered with a record from one that ended with none.
    env.requestComplete = [this](const IdentHash& h, std::shared_ptr<RouterInfo> r) {
      completions.emplace_back(h, r != nullptr);
    };
    db.SetEnvironment(std::move(env));
  }
  // Opens the store in the test's directory without Start, so no thread runs and the test decides
  // when Load and SaveUpdated happen. The cast is needed because GetStorage hands out a const
  // reference.
  void OpenStore() {
    auto& s = const_cast<i2p::fs::HashedStorage&>(db.GetStorage());
    s.SetRoot(m_Dir);
    // A failed ASSERT in a helper such as this one leaves just the helper; the calling test goes
    // on with the failure recorded.
    ASSERT_TRUE(s.Init(GetBase64Alphabet(), 64));
  }
  std::string StorePath(const IdentHash& h) const { return db.GetStorage().PathFor(h.ToBase64()); }
  // Puts a record into the store under its own hash, bypassing the database and its acceptance
  // rules. This is how tests get files on disk that AddRouterInfo never saw. The bytes must fit
  // the fixed buffer, as the copy does not check the length.
  void WriteFile(const Record& r) {
    auto buf = std::make_shared<RouterInfo::Buffer>();
    std::memcpy(buf->data(), r.bytes.data(), r.bytes.size());
    buf->SetBufferLen(r.bytes.size());
    ASSERT_TRUE(RouterInfo::SaveToPath(StorePath(r.hash), buf));
  }

  NetDb db;
  std::string m_Dir;
  // These values are atomic since the callbacks that read them may be called from the database's
  // own threads while the test writes them.
  std::atomic<uint64_t> uptime{0};
  std::atomic<int> peers{100};
  std::atomic<bool> floodfill{false};
  std::atomic<int> reseeds{0};
  // A plain vector without a lock, so tests look at it after calls made on their own thread.
  std::vector<std::pair<IdentHash, bool>> completions;
};

// ---------------------------------------------------------------------------------------
// Acceptance of new records

TEST_F(NetDbTest, NewRecordTimeEdges) {
  // Each edge is tested from both sides. A new record is refused from 120000 ms ahead on, while
  // 119999 is stored. Once the router has been up 60 s, one that is exactly 27 hours old is
  // refused and one a millisecond younger is stored; at 59 s even 28 hours pass.
  struct Case {
    const char* name;
    int64_t offset;     // record timestamp minus now, ms
    uint64_t uptime;    // s
    bool stored;
  };
  const Case cases[] = {
      {"now", 0, 0, true},
      {"1 ms less than 2 minutes ahead", 119999, 0, true},
      {"exactly 2 minutes ahead", 120000, 0, false},
      {"3 minutes ahead", 180000, 0, false},
      {"28 hours old, up 59 s", -28LL * 3600000, 59, true},
      {"28 hours old, up 60 s", -28LL * 3600000, 60, false},
      {"27 hours old, up 60 s", -27LL * 3600000, 60, false},
      {"1 ms less than 27 hours old, up 60 s", -27LL * 3600000 + 1, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uptime = c.uptime;
    // The sum is done in signed arithmetic because the offset can be negative: minus 28 hours is
    // -100800000 ms, giving the timestamp 1799899200000.
    auto rec = NewRecord(uint64_t(int64_t(kNow) + c.offset));
    // Starts as true so that a refused case proves the call really writes false, instead of
    // leaving the variable alone.
    bool updated = true;
    std::string log;
    std::shared_ptr<RouterInfo> r;
    log = CaptureLog([&] { r = db.AddRouterInfo(rec.hash, rec.bytes.data(), rec.bytes.size(), updated); });
    ASSERT_NE(r, nullptr);  // the parsed record comes back either way
    EXPECT_EQ(updated, c.stored);
    EXPECT_EQ(db.FindRouter(rec.hash) != nullptr, c.stored);
    // For a stored case this is a duplicate with an equal timestamp, for a refused one the same
    // rule applies again. The overload without the out parameter returns just whether something
    // was added or updated, so both give false.
    EXPECT_EQ(db.AddRouterInfo(rec.hash, rec.bytes.data(), rec.bytes.size()), false);  // never twice
    const std::string expected = c.stored ? "NetDb: RouterInfo added: " : "NetDb: RouterInfo can't be updated ";
    EXPECT_NE(log.find(expected + rec.hash.ToBase64()), std::string::npos);
  }
}

TEST_F(NetDbTest, StoreUnderAnotherKeyIsRefused) {
  auto rec = NewRecord(kNow);
  auto victim = NewRecord(kNow);
  bool updated = true;
  // Offers validly signed bytes under the hash of a different router. The record is sound in
  // itself, so the mismatch between key and identity is the one ground for refusal, and it must
  // end up under neither hash.
  std::string log = CaptureLog([&] { db.AddRouterInfo(victim.hash, rec.bytes.data(), rec.bytes.size(), updated); });
  EXPECT_FALSE(updated);
  EXPECT_EQ(db.FindRouter(victim.hash), nullptr);
  EXPECT_EQ(db.FindRouter(rec.hash), nullptr);
  EXPECT_NE(log.find("is not that router's"), std::string::npos);
  EXPECT_TRUE(completions.empty());  // a lookup for the victim is not answered by it

  // a stored record is not replaced by newer bytes of another identity
  ASSERT_TRUE(db.AddRouterInfo(victim.hash, victim.bytes.data(), victim.bytes.size()));
  // Five seconds newer than the held record, so the timestamp alone would let it replace that
  // record. The identity check has to stop it.
  auto newerForeign = BuildPeerRecord(rec.keys, kNow + 5000);
  EXPECT_FALSE(db.AddRouterInfo(victim.hash, newerForeign.data(), newerForeign.size()));
  auto held = db.FindRouter(victim.hash);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->GetIdentHash(), victim.hash);
  EXPECT_EQ(held->GetTimestamp(), kNow);
}

// Updates follow a slightly different rule from new records: exactly 120000 ms ahead is still
// taken here, though a new record with that timestamp is refused. One millisecond more does not
// merely reject the update, it removes the router from the table.
TEST_F(NetDbTest, UpdateTimeEdges) {
  struct Case {
    const char* name;
    uint64_t ahead;  // ms beyond now of the update's timestamp
    bool kept;
  };
  const Case cases[] = {
      {"exactly 2 minutes ahead", 120000, true},
      {"1 ms more than 2 minutes ahead", 120001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding the record and updating it each complete a lookup, so with the list emptied here the
    // count per case is exactly two.
    completions.clear();
    auto rec = NewRecord(kNow - 1000);
    ASSERT_TRUE(db.AddRouterInfo(rec.hash, rec.bytes.data(), rec.bytes.size()));
    // The update changes the caps from "LR" to "OR", so IsHighBandwidth shows whether the new
    // content was applied and not just the timestamp.
    auto update = BuildPeerRecord(rec.keys, kNow + c.ahead, "OR");
    bool updated = false;
    auto r = db.AddRouterInfo(rec.hash, update.data(), update.size(), updated);
    // True in both cases: erasing the router counts as a change too. Callers must therefore look
    // at the returned pointer, which is null after an erase, and not at this flag alone.
    EXPECT_TRUE(updated);
    EXPECT_EQ(r != nullptr, c.kept);
    EXPECT_EQ(db.FindRouter(rec.hash) != nullptr, c.kept);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions.back().second, c.kept);  // the lookup completes with no record when erased
    if (c.kept) {
      EXPECT_TRUE(db.FindRouter(rec.hash)->IsHighBandwidth());
    }
  }
  // older and equal bytes leave the record and report no update
  auto rec = NewRecord(kNow);
  ASSERT_TRUE(db.AddRouterInfo(rec.hash, rec.bytes.data(), rec.bytes.size()));
  // One millisecond older than the held record. The call still returns the held record, so a
  // non-null result does not mean that the offered bytes were used.
  auto older = BuildPeerRecord(rec.keys, kNow - 1, "OR");
  bool updated = true;
  EXPECT_NE(db.AddRouterInfo(rec.hash, older.data(), older.size(), updated), nullptr);
  EXPECT_FALSE(updated);
  EXPECT_FALSE(db.FindRouter(rec.hash)->IsHighBandwidth());
  // a newer record with a broken signature is refused, the stored one stays
  auto bad = BuildPeerRecord(rec.keys, kNow + 10);
  // Flips one bit in the last byte, leaving length and timestamp as they were. The record is newer
  // than the stored one, so the signature is what decides.
  bad.back() ^= 1;
  EXPECT_FALSE(db.AddRouterInfo(rec.hash, bad.data(), bad.size()));
  EXPECT_EQ(db.FindRouter(rec.hash)->GetTimestamp(), kNow);
}

TEST_F(NetDbTest, ShortAndOversizeInput) {
  const uint8_t junk[10] = {};
  EXPECT_EQ(db.AddRouterInfo(junk, sizeof(junk)), nullptr);
  EXPECT_EQ(db.AddRouterInfo(nullptr, 0), nullptr);
  // A valid record padded to one byte over the limit. As its front part would parse and verify,
  // the refusal can be put down to the size alone.
  std::vector<uint8_t> big(MAX_RI_BUFFER_SIZE + 1, 0);
  auto rec = NewRecord(kNow);
  std::memcpy(big.data(), rec.bytes.data(), rec.bytes.size());
  EXPECT_EQ(db.AddRouterInfo(big.data(), big.size()), nullptr);
  EXPECT_EQ(db.GetNumRouters(), 0);
}

// A record handed without its key is stored under the hash of its identity's bytes; bytes that
// end inside the identity or its certificate are refused with the identity's log line.
TEST_F(NetDbTest, StoredRecordsHoldPoolBuffersAndGiveThemBack) {
  const auto& pool = db.GetRecordBuffers();
  auto a = NewRecord(kNow), b = NewRecord(kNow), refused = NewRecord(kNow);
  ASSERT_NE(db.AddRouterInfo(a.bytes.data(), a.bytes.size()), nullptr);
  ASSERT_NE(db.AddRouterInfo(b.bytes.data(), b.bytes.size()), nullptr);
  // One buffer per stored record; the records that were built but not handed over yet take none
  // from the pool.
  EXPECT_EQ(pool.GetNumInUse(), 2u);
  // the bytes of a held record live in its pool buffer
  auto held = db.FindRouter(a.hash);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->GetBufferLen(), a.bytes.size());
  EXPECT_EQ(std::memcmp(held->GetBuffer(), a.bytes.data(), a.bytes.size()), 0);
  // The reference has to go before the table is emptied below. A record that is still referenced
  // keeps its pool buffer, and the final count would be 1 instead of 0.
  held.reset();
  // an update keeps the record's buffer; a refused record gives its own back once let go
  const auto newer = BuildPeerRecord(a.keys, kNow + 1000);
  EXPECT_TRUE(db.AddRouterInfo(a.hash, newer.data(), newer.size()));
  bool updated = true;
  // Refused because the bytes belong to another identity. The returned pointer is dropped at once,
  // so the buffer taken for parsing is back in the pool when the count is checked.
  db.AddRouterInfo(b.hash, refused.bytes.data(), refused.bytes.size(), updated);
  EXPECT_FALSE(updated);
  EXPECT_EQ(pool.GetNumInUse(), 2u);
  db.DropAllRouterInfos();
  EXPECT_EQ(pool.GetNumInUse(), 0u);
}

TEST_F(NetDbTest, RecordWithoutKeyTakesItsIdentityHash) {
  auto rec = NewRecord(kNow);
  // The certificate's length is a big-endian 16-bit number in the last two bytes of the standard
  // identity. With 387 bytes of identity those are offsets 385 and 386, and the certificate's
  // payload begins right after them.
  const size_t certLen = i2p::util::BufBE16(rec.bytes.data() + DEFAULT_IDENTITY_SIZE - 2);
  ASSERT_GT(certLen, 0u);  // a key certificate
  struct Case {
    const char* name;
    size_t len;        // bytes of the record handed over
    const char* line;  // the refusal logged, or null when the record is stored
  };
  // The truncated inputs come first, so the table is still empty when they are checked. Each cut
  // is one byte short of a boundary: 386 bytes miss the end of the identity, and the second case
  // misses the final byte of the certificate.
  const Case cases[] = {
      {"inside the standard identity", DEFAULT_IDENTITY_SIZE - 1, "Identity: Buffer length 386 is too small"},
      {"inside the certificate", DEFAULT_IDENTITY_SIZE + certLen - 1, "Identity: Certificate length "},
      {"whole record", rec.bytes.size(), nullptr},
  };
  for (const auto& c : cases) {
    std::shared_ptr<RouterInfo> r;
    const std::string log = CaptureLog([&] { r = db.AddRouterInfo(rec.bytes.data(), c.len); });
    if (c.line) {
      EXPECT_EQ(r, nullptr) << c.name;
      EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
      EXPECT_EQ(db.GetNumRouters(), 0) << c.name;
    } else {
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_EQ(r->GetIdentHash(), rec.hash) << c.name;
      EXPECT_EQ(db.FindRouter(rec.hash), r) << c.name;
    }
  }
}

TEST_F(NetDbTest, ReseedImportCountsOnlyHeldRecords) {
  auto db2 = db.GetReseedDatabase();
  auto good = NewRecord(kNow);
  auto floodfill = NewRecord(kNow, "fOR");
  ASSERT_TRUE(db.AddRouterInfo(floodfill.hash, floodfill.bytes.data(), floodfill.bytes.size()));
  // 200 s ahead, beyond the 2 minutes allowed for a new record, so the import must report that it
  // is not held.
  auto future = NewRecord(kNow + 200000);
  // The import answers whether the router is held afterwards, not whether it was new. That is why
  // a repeated import of the same bytes also returns true, unlike AddRouterInfo.
  EXPECT_TRUE(db2.addRouterInfo(good.bytes.data(), good.bytes.size()));
  EXPECT_TRUE(db2.addRouterInfo(good.bytes.data(), good.bytes.size()));  // a duplicate of a held one
  EXPECT_FALSE(db2.addRouterInfo(future.bytes.data(), future.bytes.size()));
  // Two records are expected: the imported one and the floodfill that was added directly, since
  // the reseed view works on the same table. The duplicate import adds no second entry.
  int seen = 0;
  db2.forEachRouterInfo([&](const IdentHash& h, uint64_t ts) {
    EXPECT_TRUE(h == good.hash || h == floodfill.hash);
    EXPECT_EQ(ts, kNow);
    seen++;
  });
  EXPECT_EQ(seen, 2);
  db2.dropAllRouterInfos();
  EXPECT_EQ(db.GetNumRouters(), 0);
  // a dropped floodfill can no longer be chosen
  EXPECT_EQ(db.GetNumFloodfills(), 0);
  EXPECT_EQ(db.GetClosestFloodfill(floodfill.hash, {}), nullptr);
}

TEST_F(NetDbTest, FloodfillLimitAndReturnFromUnreachable) {
  // Stands for whether the profile knows the router from before. That answer decides if a
  // floodfill may join the tree once the threshold is reached.
  std::atomic<bool> history{false};
  NetDbEnvironment env;
  env.profileHasHistory = [&](const RouterInfo&) { return history.load(); };
  db.SetEnvironment(env);
  // Fills the tree exactly to the threshold, so the next floodfill without history is the first to
  // be turned down.
  for (int i = 0; i < NETDB_NUM_FLOODFILLS_THRESHOLD; i++) {
    auto r = NewRecord(kNow, "fOR");
    ASSERT_TRUE(db.AddRouterInfo(r.hash, r.bytes.data(), r.bytes.size()));
  }
  ASSERT_EQ(db.GetNumFloodfills(), NETDB_NUM_FLOODFILLS_THRESHOLD);
  auto plain = NewRecord(kNow, "fOR");
  ASSERT_TRUE(db.AddRouterInfo(plain.hash, plain.bytes.data(), plain.bytes.size()));
  // Holds the object that is in the table, so a later change of its floodfill flag shows through
  // this pointer without another lookup.
  auto stored = db.FindRouter(plain.hash);
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->IsFloodfill());  // stored as a plain router
  EXPECT_FALSE(db.IsInFloodfills(plain.hash));

  // reachable again without history: stays out; with history: back in the tree
  db.SetUnreachable(plain.hash, false);
  EXPECT_FALSE(db.IsInFloodfills(plain.hash));
  history = true;
  // Marked unreachable first, so that the next call is a true return to reachable. With history
  // now present, that return puts the router into the tree and gives back its floodfill flag,
  // although the threshold was already reached.
  db.SetUnreachable(plain.hash, true);
  EXPECT_FALSE(db.IsInFloodfills(plain.hash));
  db.SetUnreachable(plain.hash, false);
  EXPECT_TRUE(db.IsInFloodfills(plain.hash));
  EXPECT_TRUE(stored->IsFloodfill());

  // with history a new floodfill goes into the tree beyond 2000
  auto known = NewRecord(kNow, "fOR");
  ASSERT_TRUE(db.AddRouterInfo(known.hash, known.bytes.data(), known.bytes.size()));
  EXPECT_TRUE(db.IsInFloodfills(known.hash));

  // unreachable floodfills stay in the tree until the next save
  db.SetUnreachable(known.hash, true);
  EXPECT_TRUE(db.IsInFloodfills(known.hash));

  // an update that drops the floodfill cap takes the router out of the tree
  auto update = BuildPeerRecord(known.keys, kNow + 1000, "OR");
  // The mark is cleared before the update, so the router's leaving the tree is due to the missing
  // cap and not to reachability.
  db.SetUnreachable(known.hash, false);
  ASSERT_TRUE(db.AddRouterInfo(known.hash, update.data(), update.size()));
  EXPECT_FALSE(db.IsInFloodfills(known.hash));
}

// ---------------------------------------------------------------------------------------
// The store

TEST_F(NetDbTest, LoadRulesDeleteOldFiles) {
  // Load works on the files in the store, so it must be opened before any are written.
  OpenStore();
  const uint64_t day = 86400000ULL;
  struct Case {
    const char* name;
    Record rec;
    bool kept;
  };
  // The age limit is bracketed by 179 and 181 days. The version rule is bracketed likewise: 0.9.56
  // is dropped with low bandwidth caps but kept with high ones, and 0.9.57 is kept with low ones.
  // Four of the six files therefore survive.
  std::vector<Case> cases;
  cases.push_back({"fresh", NewRecord(kNow - day), true});
  cases.push_back({"179 days old", NewRecord(kNow - 179 * day), true});
  cases.push_back({"181 days old", NewRecord(kNow - 181 * day), false});
  cases.push_back({"0.9.56 low bandwidth", NewRecord(kNow, "LR", "0.9.56"), false});
  cases.push_back({"0.9.56 high bandwidth", NewRecord(kNow, "OR", "0.9.56"), true});
  cases.push_back({"0.9.57 low bandwidth", NewRecord(kNow, "LR", "0.9.57"), true});
  for (const auto& c : cases) WriteFile(c.rec);
  // a file that does not parse is deleted too
  const std::string junk = db.GetStorage().PathFor(NewRecord(kNow).hash.ToBase64());
  { std::ofstream(junk) << "not a record"; }

  std::string log = CaptureLog([&] { db.Load(); });
  int kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(StorePath(c.rec.hash)), c.kept);
    auto r = db.FindRouter(c.rec.hash);
    EXPECT_EQ(r != nullptr, c.kept);
    if (r) {
      EXPECT_EQ(r->GetBuffer(), nullptr);  // the file stays the source of the bytes
      // Reads the bytes back from the record's file, which is why the file must still exist and
      // hold the same content. Until this call a loaded record has its parsed fields but a null
      // buffer.
      EXPECT_TRUE(db.PopulateRouterInfoBuffer(r));
      ASSERT_NE(r->GetBuffer(), nullptr);
      EXPECT_EQ(0, std::memcmp(r->GetBuffer(), c.rec.bytes.data(), c.rec.bytes.size()));
      kept++;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(junk));
  EXPECT_EQ(db.GetNumRouters(), kept);
  EXPECT_NE(log.find("NetDb: " + std::to_string(kept) + " routers loaded (0 floodfils)"), std::string::npos);
  EXPECT_NE(log.find("is invalid or too old. Delete"), std::string::npos);
}

TEST_F(NetDbTest, LoadSkipsAndRemovesRecordsStoredUnderAnotherName) {
  OpenStore();
  const Record a = NewRecord(kNow), b = NewRecord(kNow), c = NewRecord(kNow);
  WriteFile(c);  // c is also in its own file
  // Writes raw bytes to any path, whereas WriteFile derives the path from the identity. That
  // freedom is needed to plant files whose name and content disagree.
  auto put = [](const std::string& path, const Record& r) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ofstream::binary);
    f.write(reinterpret_cast<const char*>(r.bytes.data()), std::streamsize(r.bytes.size()));
  };
  const std::string own = StorePath(a.hash);
  const std::string ownName = std::filesystem::path(own).filename().string();
  // a sub-directory whose letter is not the first of a's name
  std::string otherDir = db.GetStorage().GetRoot() + "/r" + (ownName[11] == 'A' ? "B" : "A");
  // Each case pairs a misplaced path with the record inside it. The content is a reference to a
  // record declared above, so no keys are copied. None of the paths is the proper one for its
  // content, so all four files must go.
  struct Case {
    const char* name;
    std::string path;
    const Record& content;
  } const cases[] = {
      {"a's record under b's name", StorePath(b.hash), a},
      {"a's record with its name in another sub-directory", otherDir + "/" + ownName, a},
      {"a temporary file left by a crash", own + ".tmp", a},
      {"a copy of c under another name", db.GetStorage().GetRoot() + "/r" + ownName[11] + "/copy.dat", c},
  };
  for (const auto& cs : cases) put(cs.path, cs.content);

  std::string log = CaptureLog([&] { db.Load(); });
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_FALSE(std::filesystem::exists(cs.path));
    EXPECT_NE(log.find("NetDb: RI from " + cs.path + " is stored under another name than its identity " +
                       cs.content.hash.ToBase64() + ". Delete"),
              std::string::npos)
        << log;
  }
  // Router a was in three misplaced files and never in its own, so nothing of it may be loaded,
  // and b must not appear merely because a file bore its name.
  EXPECT_EQ(db.FindRouter(a.hash), nullptr);
  EXPECT_EQ(db.FindRouter(b.hash), nullptr);
  ASSERT_NE(db.FindRouter(c.hash), nullptr);  // from its own file, which stays
  EXPECT_TRUE(std::filesystem::exists(StorePath(c.hash)));
  EXPECT_EQ(db.GetNumRouters(), 1);
}

TEST_F(NetDbTest, SaveWritesUpdatedRecordsAndLoadReadsThemBack) {
  OpenStore();
  std::vector<Record> recs;
  // Timestamps kNow, kNow - 1 and kNow - 2: recent enough to be accepted, and freshly added
  // records count as updated, so the save has exactly three to write.
  for (int i = 0; i < 3; i++) recs.push_back(NewRecord(kNow - i));
  for (auto& r : recs) ASSERT_TRUE(db.AddRouterInfo(r.hash, r.bytes.data(), r.bytes.size()));
  std::string log = CaptureLog([&] {
    db.SaveUpdated();
    // The files are written in the background, so the test has to wait before looking at the disk.
    // The wait sits inside the capture so that the line logged by the save is caught as well.
    db.WaitForSave();
  });
  EXPECT_NE(log.find("NetDb: Saved 3 new/updated routers"), std::string::npos);
  for (auto& r : recs) {
    const std::string path = StorePath(r.hash);
    EXPECT_NE(path.find("/netDb/r" + std::string(1, r.hash.ToBase64()[0]) + "/routerInfo-" + r.hash.ToBase64() + ".dat"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(db.FindRouter(r.hash)->IsUpdated());
    // not connected: the wire buffer goes at the next save
    EXPECT_TRUE(db.FindRouter(r.hash)->IsBufferScheduledToDelete());
  }
  // nothing updated now: a second save writes nothing
  log = CaptureLog([&] { db.SaveUpdated(); });
  EXPECT_EQ(log.find("new/updated routers"), std::string::npos);
  EXPECT_EQ(db.FindRouter(recs[0].hash)->GetBuffer(), nullptr);

  // A second database over the same directory has none of the records in memory, so what it finds
  // can come from the files alone.
  NetDb other;
  auto& s = const_cast<i2p::fs::HashedStorage&>(other.GetStorage());
  s.SetRoot(m_Dir);
  other.Load();
  EXPECT_EQ(other.GetNumRouters(), 3);
  for (auto& r : recs) EXPECT_NE(other.FindRouter(r.hash), nullptr);
}

// ---------------------------------------------------------------------------------------
// Expiry

// Fills the table with n records of the given age (ms) plus the extra ones, all through
// the store path so they count as not updated.
class NetDbExpiryTest : public NetDbTest {
 protected:
  // Adds n records of one age and remembers their hashes in held. Clearing the updated flag
  // afterwards leaves the next SaveUpdated with nothing to write, so only its expiry part matters.
  void Fill(int n, uint64_t age, const std::string& caps = "LR") {
    for (int i = 0; i < n; i++) {
      auto r = NewRecord(kNow - age, caps);
      ASSERT_TRUE(db.AddRouterInfo(r.hash, r.bytes.data(), r.bytes.size())) << i;
      db.FindRouter(r.hash)->SetUpdated(false);
      held.push_back(r.hash);
    }
  }
  // Counts the remembered hashes that are still in the table, so routers added outside Fill do not
  // distort the result.
  int Remaining() {
    int n = 0;
    for (const auto& h : held) n += db.FindRouter(h) != nullptr;
    return n;
  }
  std::vector<IdentHash> held;
};

TEST_F(NetDbExpiryTest, AgeLimitsFollowTableSizeUptimeAndFloodfill) {
  // Together 88020000 ms, or 24 hours and 27 minutes. The limit depends on the table size, so it
  // holds for the 100 records used below and must be worked out anew if that count changes.
  const uint64_t nonFloodfillLimit = 5400000 + 82620000;  // 100 records
  struct Case {
    const char* name;
    int count;
    uint64_t uptime;
    bool isFloodfill;
    uint64_t age;
    bool expired;
  };
  // In a case marked expired all 100 records are too old, yet 11 are deleted and 89 stay, because
  // deletion stops near the floor. The cases at 7200001 ms are past the one hour limit of a
  // floodfill, so their survival shows that table size or uptime held expiry back.
  const Case cases[] = {
      {"non-floodfill, just inside", 100, 3601, false, nonFloodfillLimit, false},
      {"non-floodfill, just beyond", 100, 3601, false, nonFloodfillLimit + 1, true},
      {"floodfill, just inside one hour", 100, 3601, true, 3600000, false},
      {"floodfill, beyond one hour", 100, 3601, true, 3600001, true},
      {"90 records: none expire", 90, 3601, true, 3600001 + 3600000, false},
      {"uptime 600 s: none expire", 100, 600, true, 3600001 + 3600000, false},
      {"uptime 601..3600 s: 27 hours apply", 100, 1800, true, 3600001 + 3600000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Table and hash list are emptied together, otherwise Remaining would count routers of the
    // previous case.
    db.DropAllRouterInfos();
    held.clear();
    uptime = 0;  // accept old records while filling
    Fill(c.count, c.age);
    // Uptime and floodfill state are set after filling, so they govern the expiry in SaveUpdated
    // and uptime does not get in the way of adding the records.
    uptime = c.uptime;
    floodfill = c.isFloodfill;
    db.SaveUpdated();
    db.WaitForSave();
    // deletion stops when fewer than 90 would remain
    EXPECT_EQ(Remaining(), c.expired ? 89 : c.count);
  }
}

// An unreachable router is deleted only when the node itself seems healthy. Each case after the
// first breaks one condition: a success rate of 0.4 against a limit of 50 percent, 9 peers, or a
// table of 89 records.
TEST_F(NetDbExpiryTest, UnreachableKeptWhenDeletingWouldHurt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int peers;
    double rate;
    int count;
    bool deleted;
  };
  const Case cases[] = {
      {"deleted", {}, 100, 1.0, 100, true},
      {"success rate below limits.zombies", {"--limits.zombies=50"}, 100, 0.4, 100, false},
      {"offline", {}, 9, 1.0, 100, false},
      {"would leave under 90", {}, 100, 1.0, 89, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetOptions(c.args);
    NetDbEnvironment env;
    env.uptime = [] { return uint64_t(4000); };
    env.numPeers = [&] { return c.peers; };
    env.tunnelCreationSuccessRate = [&] { return c.rate; };
    db.SetEnvironment(env);
    db.DropAllRouterInfos();
    held.clear();
    // Age 0 keeps the age limits out of play, so the unreachable mark is the one thing that can
    // remove a router here.
    Fill(c.count, 0);
    db.SetUnreachable(held[0], true);
    db.SaveUpdated();
    db.WaitForSave();
    EXPECT_EQ(db.FindRouter(held[0]) == nullptr, c.deleted);
    // A router that is spared also loses its mark, so it becomes usable again instead of waiting
    // for the next save to judge it.
    if (!c.deleted) {
      EXPECT_FALSE(db.FindRouter(held[0])->IsUnreachable());
    }
  }
}

TEST_F(NetDbExpiryTest, OldVersionConnectedAndTrusted) {
  OpenStore();
  // 95 records plus the three below make 98, enough for deletion to be allowed and for one removal
  // to leave 97.
  Fill(95, 0);
  auto old = NewRecord(kNow, "LR", "0.9.56");
  auto connected = NewRecord(kNow, "LR", "0.9.56");
  auto trusted = NewRecord(kNow, "LR", "0.9.56");
  // The three routers have the same age, caps and version. Each callback below matches a single
  // hash, so the differing outcomes come from being connected or trusted. Their files are written
  // by hand to show that deletion also removes the file.
  for (auto* r : {&old, &connected, &trusted}) {
    ASSERT_TRUE(db.AddRouterInfo(r->hash, r->bytes.data(), r->bytes.size()));
    db.FindRouter(r->hash)->SetUpdated(false);
    WriteFile(*r);
  }
  NetDbEnvironment env;
  env.uptime = [] { return uint64_t(4000); };
  env.numPeers = [] { return 100; };
  env.tunnelCreationSuccessRate = [] { return 1.0; };
  env.isConnected = [&](const IdentHash& h) { return h == connected.hash; };
  env.isTrustedRouter = [&](const IdentHash& h) { return h == trusted.hash; };
  db.SetEnvironment(env);
  std::string log = CaptureLog([&] {
    db.SaveUpdated();
    db.WaitForSave();
  });
  EXPECT_EQ(db.FindRouter(old.hash), nullptr);
  EXPECT_FALSE(std::filesystem::exists(StorePath(old.hash)));
  EXPECT_NE(db.FindRouter(connected.hash), nullptr);
  EXPECT_NE(db.FindRouter(trusted.hash), nullptr);
  EXPECT_TRUE(std::filesystem::exists(StorePath(trusted.hash)));
  EXPECT_NE(log.find("NetDb: Deleting 1 unreachable routers"), std::string::npos);
}

TEST_F(NetDbExpiryTest, RecordFromFutureIsMarked) {
  Fill(95, 0);
  auto r = db.FindRouter(held[0]);
  // the clock goes back three minutes: the record now lies in the future
  g_WallUs = (kNow - 180000) * 1000;
  NetDbEnvironment env;
  env.uptime = [] { return uint64_t(4000); };
  env.tunnelCreationSuccessRate = [] { return 1.0; };
  env.numPeers = [] { return 100; };
  db.SetEnvironment(env);
  std::string log = CaptureLog([&] { db.SaveUpdated(); db.WaitForSave(); });
  EXPECT_NE(log.find("NetDb: RouterInfo is from future for 180 seconds"), std::string::npos);
  EXPECT_EQ(db.FindRouter(held[0]), nullptr);
}

// ---------------------------------------------------------------------------------------
// Start and the thread

TEST_F(NetDbTest, PersistIntervalIsClamped) {
  // The option is in seconds and the result in milliseconds. Values are held between 15 s and 30
  // minutes: 5 becomes 15000, 4000 becomes 1800000, and 60 passes unchanged as 60000.
  struct Case {
    const char* arg;
    uint64_t ms;
  };
  const Case cases[] = {{"--persist.netdbinterval=5", 15000},
                        {"--persist.netdbinterval=4000", 1800000},
                        {"--persist.netdbinterval=60", 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // Options are set before Start, since the interval and the profile switch are taken from them
    // when the database starts. Stopping at the end of the round lets the next one start with new
    // values.
    SetOptions({c.arg, "--persist.profiles=false"});
    db.Start();
    EXPECT_EQ(db.GetPersistInterval(), c.ms);
    EXPECT_FALSE(db.IsPersistProfiles());
    db.Stop();
  }
  EXPECT_EQ(reseeds, 3);  // an empty store asks for a reseed at every start
  for (char ch : std::string(GetBase64Alphabet(), 64))
    EXPECT_TRUE(std::filesystem::is_directory(m_Dir + "/netDb/r" + ch)) << ch;
}

TEST_F(NetDbTest, StartInsertsOwnRecordAndSkipsIt) {
  auto own = NewRecord(kNow);
  auto ownRi = std::make_shared<RouterInfo>(own.bytes.data(), own.bytes.size());
  NetDbEnvironment env;
  env.ownRouterInfo = [&] { return ownRi; };
  env.reseed = [] {};
  db.SetEnvironment(env);
  db.Start();
  // Compares pointers and not contents: the table must hold the very object the callback returned,
  // so later changes to the own record are seen through the database too.
  EXPECT_EQ(db.FindRouter(own.hash), ownRi);
  db.Stop();
  // Stop empties the table, the own record included, so a restart begins with what Load and the
  // callback provide.
  EXPECT_EQ(db.GetNumRouters(), 0);
}

TEST_F(NetDbTest, ThreadHandlesQueuedMessages) {
  std::atomic<int> stores{0}, lookups{0};
  NetDbEnvironment env;
  env.reseed = [] {};
  env.transportsReady = [] { return false; };  // no periodic jobs: messages are still handled
  env.handleDatabaseStore = [&](std::shared_ptr<const i2p::I2NPMessage>) { stores++; };
  env.handleDatabaseLookup = [&](std::shared_ptr<const i2p::I2NPMessage>) { lookups++; };
  db.SetEnvironment(env);
  // The capture spans everything from Start to Stop, because the expected log line comes from the
  // database's thread and not from the test's.
  std::string log = CaptureLog([&] {
    db.Start();
    // Types 1 and 2 go to the store and lookup handlers. Type 11 has no handler here and must be
    // logged without disturbing the messages around it.
    for (uint8_t type : {uint8_t(1), uint8_t(2), uint8_t(1), uint8_t(11)}) {
      auto msg = i2p::NewI2NPShortMessage();
      msg->FillHeader(type);
      db.PostI2NPMsg(msg);
    }
    // The real steady clock is used for the deadline, as the injected clocks stand still and would
    // never reach it. The loop normally ends as soon as the handlers have run; the 5 s bound keeps
    // a failure from hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((stores < 2 || lookups < 1) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    db.Stop();
  });
  EXPECT_EQ(stores, 2);
  EXPECT_EQ(lookups, 1);
  EXPECT_NE(log.find("NetDb: Unexpected message type 11"), std::string::npos);
}

TEST_F(NetDbTest, RandomVisitFindsOnlyMatches) {
  std::vector<Record> recs;
  for (int i = 0; i < 10; i++) {
    recs.push_back(NewRecord(kNow, i < 3 ? "OR" : "LR"));
    ASSERT_TRUE(db.AddRouterInfo(recs.back().hash, recs.back().bytes.data(), recs.back().bytes.size()));
  }
  int visited = 0;
  // Three of the ten records match. The start is random, so the test asks for bounds instead of an
  // exact number: at least one visit, at most the requested 5, and as many visitor calls as the
  // returned count.
  size_t n = db.VisitRandomRouterInfos([](std::shared_ptr<const RouterInfo> r) { return r->IsHighBandwidth(); },
                                       [&](std::shared_ptr<const RouterInfo> r) {
                                         EXPECT_TRUE(r->IsHighBandwidth());
                                         visited++;
                                       },
                                       5);
  EXPECT_EQ(size_t(visited), n);
  EXPECT_LE(n, 5u);
  EXPECT_GE(n, 1u);
  // With a filter that accepts nothing the search must still end and report 0, although four
  // visits were asked for.
  EXPECT_EQ(db.VisitRandomRouterInfos([](std::shared_ptr<const RouterInfo>) { return false; },
                                      [](std::shared_ptr<const RouterInfo>) {}, 4),
            0u);
}

// ---------------------------------------------------------------------------------------
// Router selection

TEST_F(NetDbTest, HopFilterTable) {
  auto c = NewRecord(kNow, "OR", "0.9.66", "9.9.9.9");
  auto compatible = std::make_shared<RouterInfo>(c.bytes.data(), c.bytes.size());
  struct Case {
    const char* name;
    Record rec;
    bool unreachable;
    bool random, highBandwidth;
  };
  // Apart from the first entry, the candidates change one property of a good "OR" record, so a
  // refusal points to that property. Version 0.9.61 is good enough for an ordinary hop but not for
  // a high bandwidth one.
  std::vector<Case> cases;
  cases.push_back({"plain 0.9.66", NewRecord(kNow, "LR", "0.9.66", "1.1.1.1"), false, true, false});
  cases.push_back({"high bandwidth 0.9.66", NewRecord(kNow, "OR", "0.9.66", "1.1.1.1"), false, true, true});
  cases.push_back({"high bandwidth 0.9.61", NewRecord(kNow, "OR", "0.9.61", "1.1.1.1"), false, true, false});
  cases.push_back({"0.9.56", NewRecord(kNow, "OR", "0.9.56", "1.1.1.1"), false, false, false});
  cases.push_back({"hidden", NewRecord(kNow, "OHR", "0.9.66", "1.1.1.1"), false, false, false});
  cases.push_back({"same subnet", NewRecord(kNow, "OR", "0.9.66", "9.9.9.10"), false, false, false});
  cases.push_back({"flagged unreachable", NewRecord(kNow, "OR", "0.9.66", "1.1.1.1"), true, false, false});
  cases.push_back({"ElGamal key", NewRecord(kNow, "OR", "0.9.66", "1.1.1.1", 0), false, false, false});
  cases.push_back({"rejecting all tunnels", NewRecord(kNow, "ORG", "0.9.66", "1.1.1.1"), false, false, false});
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The table holds a single candidate at a time, so a null result means that this candidate was
    // filtered out and not that another one was drawn.
    db.DropAllRouterInfos();
    ASSERT_TRUE(db.AddRouterInfo(cs.rec.hash, cs.rec.bytes.data(), cs.rec.bytes.size()));
    if (cs.unreachable) db.SetUnreachable(cs.rec.hash, true);
    auto r = db.GetRandomRouter(compatible, false, false, false, nullptr);
    EXPECT_EQ(r != nullptr, cs.random);
    if (r) {
      EXPECT_EQ(r->GetIdentHash(), cs.rec.hash);
    }
    EXPECT_EQ(db.GetHighBandwidthRandomRouter(compatible, false, false, nullptr) != nullptr, cs.highBandwidth);
    // The overload without arguments applies fewer rules: it turns down the hidden and the
    // unreachable router, while the old version, the shared subnet, the ElGamal key and the
    // tunnel-rejecting caps still pass.
    EXPECT_EQ(db.GetRandomRouter() != nullptr, !cs.unreachable && std::string(cs.name) != "hidden");
  }
  // the classifier: an endpoint needs class bit 1; a non-endpoint hop with it set must not
  // support IPv4 (every record here does)
  db.DropAllRouterInfos();
  auto rec = NewRecord(kNow, "OR", "0.9.66", "1.1.1.1");
  ASSERT_TRUE(db.AddRouterInfo(rec.hash, rec.bytes.data(), rec.bytes.size()));
  // Each round makes a new classifier and derives the expectation from the class it reports, so no
  // fixed class is assumed. With class 2 or 3 the router is found as an endpoint and not
  // otherwise; with 0 or 1 it is the reverse.
  for (int k = 0; k < 8; k++) {
    RouterHashClassifier classifier;
    const int cl = classifier.Classify(rec.hash);
    EXPECT_EQ(db.GetRandomRouter(compatible, false, true, false, &classifier) != nullptr, (cl & 2) != 0) << cl;
    EXPECT_EQ(db.GetRandomRouter(compatible, false, false, false, &classifier) != nullptr, (cl & 2) == 0) << cl;
  }
  // the compatible record itself is never picked
  db.DropAllRouterInfos();
  ASSERT_TRUE(db.AddRouterInfo(c.hash, c.bytes.data(), c.bytes.size()));
  EXPECT_EQ(db.GetRandomRouter(db.FindRouter(c.hash), false, false, false, nullptr), nullptr);
}

TEST_F(NetDbTest, ClosestFloodfillsByRoutingKey) {
  // 23:59:30 UTC: tomorrow's key is a different day's
  const uint64_t nearMidnight = (kNow / 86400000) * 86400000 + 86400000 - 30000;
  g_WallUs = nearMidnight * 1000;
  std::vector<Record> ffs;
  for (int i = 0; i < 8; i++) {
    ffs.push_back(NewRecord(nearMidnight, "fOR", "0.9.66", "1.1.1." + std::to_string(i + 1)));
    ASSERT_TRUE(db.AddRouterInfo(ffs.back().hash, ffs.back().bytes.data(), ffs.back().bytes.size()));
  }
  ASSERT_EQ(db.GetNumFloodfills(), 8);
  IdentHash target;
  // The target is random, so the expected order is computed for each run by sorting on XOR
  // distance, independently of the database's tree.
  RAND_bytes(target.data(), 32);
  EXPECT_EQ(NetDbRoutingKey(target), ExpectedRoutingKey(target, nearMidnight));
  EXPECT_EQ(NetDbRoutingKey(target, true), ExpectedRoutingKey(target, nearMidnight + 86400000));
  // The distance is measured from the router's plain hash to the target's routing key; only the
  // key changes with the day. Sorting by today's and by tomorrow's key therefore gives two
  // separate orders of the same eight routers.
  auto sortedBy = [&](const IdentHash& key) {
    std::vector<IdentHash> v;
    for (const auto& f : ffs) v.push_back(f.hash);
    std::sort(v.begin(), v.end(), [&](const IdentHash& a, const IdentHash& b) { return Xor(a, key) < Xor(b, key); });
    return v;
  };
  const auto today = sortedBy(ExpectedRoutingKey(target, nearMidnight));
  const auto tomorrow = sortedBy(ExpectedRoutingKey(target, nearMidnight + 86400000));
  EXPECT_EQ(db.GetClosestFloodfill(target, {})->GetIdentHash(), today[0]);
  EXPECT_EQ(db.GetClosestFloodfill(target, {}, true)->GetIdentHash(), tomorrow[0]);
  EXPECT_EQ(db.GetClosestFloodfill(target, {today[0]})->GetIdentHash(), today[1]);
  // Excluding the second closest must not shorten the result: the next ones move up, giving
  // positions 0, 2 and 3. Asking for 20 below simply yields the eight that exist.
  auto three = db.GetClosestFloodfills(target, 3, {today[1]});
  EXPECT_EQ(three, (std::vector<IdentHash>{today[0], today[2], today[3]}));
  EXPECT_EQ(db.GetClosestFloodfills(target, 20, {}).size(), 8u);
  db.SetUnreachable(today[0], true);
  EXPECT_EQ(db.GetClosestFloodfill(target, {})->GetIdentHash(), today[1]);
  // The closest router is made available again, as the checks below count on it being first.
  db.SetUnreachable(today[0], false);

  // closer than us: the own record sits between the 3rd and 4th closest
  const auto key = ExpectedRoutingKey(target, nearMidnight);
  Record own;
  // Draws random identities until one lies between the third and fourth closest floodfill. A
  // failed draw has its bytes cleared, so empty bytes after the loop mean that none fitted and the
  // assertion stops the test there.
  for (int tries = 0; tries < 2000; tries++) {
    own = NewRecord(nearMidnight);
    if (Xor(today[2], key) < Xor(own.hash, key) && Xor(own.hash, key) < Xor(today[3], key)) break;
    own.bytes.clear();
  }
  ASSERT_FALSE(own.bytes.empty());
  auto ownRi = std::make_shared<RouterInfo>(own.bytes.data(), own.bytes.size());
  NetDbEnvironment env;
  env.ownRouterInfo = [&] { return ownRi; };
  db.SetEnvironment(env);
  // Eight are requested, but only the three nearer to the key than the own record qualify. When
  // those three are excluded the result is empty, as the search does not fall back to routers
  // farther away than the own one.
  EXPECT_EQ(db.GetClosestFloodfills(target, 8, {}, true), (std::vector<IdentHash>{today[0], today[1], today[2]}));
  EXPECT_EQ(db.GetClosestFloodfills(target, 8, {today[0], today[1], today[2]}, true).size(), 0u);
}

TEST_F(NetDbTest, ExploratorySelection) {
  std::vector<Record> recs;
  // The first five are floodfills and the other fifteen are not. The exploratory search must leave
  // out the floodfills even when one of them is nearest to the target.
  for (int i = 0; i < 20; i++) {
    recs.push_back(NewRecord(kNow, i < 5 ? "fOR" : "LR", "0.9.66", "1.1.2." + std::to_string(i + 1)));
    ASSERT_TRUE(db.AddRouterInfo(recs.back().hash, recs.back().bytes.data(), recs.back().bytes.size()));
  }
  IdentHash target;
  RAND_bytes(target.data(), 32);
  EXPECT_TRUE(db.GetExploratoryNonFloodfill(target, 0, {}).empty());
  auto got = db.GetExploratoryNonFloodfill(target, 4, {});
  ASSERT_EQ(got.size(), 4u);
  std::vector<IdentHash> nonFloodfills;
  for (int i = 5; i < 20; i++) nonFloodfills.push_back(recs[i].hash);
  const auto key = ExpectedRoutingKey(target, kNow);
  std::sort(nonFloodfills.begin(), nonFloodfills.end(),
            [&](const IdentHash& a, const IdentHash& b) { return Xor(a, key) < Xor(b, key); });
  // The order matters as well as the set: the result is sorted by distance to today's routing key,
  // nearest first. Excluding the nearest one below makes the second and third move up.
  EXPECT_EQ(got, std::vector<IdentHash>(nonFloodfills.begin(), nonFloodfills.begin() + 4));
  auto without = db.GetExploratoryNonFloodfill(target, 2, {nonFloodfills[0]});
  EXPECT_EQ(without, (std::vector<IdentHash>{nonFloodfills[1], nonFloodfills[2]}));
}

}  // namespace
