// Router lookups and exploration of the network database: attempts to successive floodfills,
// retries and time-outs under an injected clock, shared lookups, search replies and the
// routers they name, explorations through tunnels and directly, and the ends of a lookup
// (stop, dropped message). Outgoing messages are captured at the transports' sink and in a
// fake exploratory tunnel pool.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/BigEndian.h"
#include "util/Config.h"
#include "util/FS.h"
#include "tunnel/FixedTunnelPool.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "util/LogCapture.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRequests.h"
#include "netdb/NetDbTestUtil.h"
#include "data/RouterInfoTestUtil.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

using namespace i2p::data;
using zorv_test::ExpectedRoutingKey;
using zorv_test::Xor;
using zorv_test::MappingBytes;
using zorv_test::PutString;
using zorv_test::RandomKey;

namespace {

constexpr uint64_t kNow = 1800000000000ULL;  // ms, 2027-01-15 08:00 UTC
// The fake wall clock in microseconds. It is atomic because the test thread sets it while the
// requests' loop reads it.
std::atomic<uint64_t> g_WallUs{0};

// Reads of the wall clock by threads other than the test's: the requests' loop reads it once
// in every tick of the request management (with an exploratory pool), so the count proves
// that ticks happened and the times when they did span the wait.
struct LoopClockReads {
  // A default thread id matches no running thread, so before the first Reset a read by the test
  // thread is counted too.
  std::atomic<std::thread::id> testThread{};
  std::atomic<int> count{0};
  std::atomic<std::chrono::steady_clock::rep> first{0}, last{0};
  // Call it on the thread that runs the test and before the loop under observation starts. It
  // records the calling thread as the one whose reads are left out.
  void Reset() {
    testThread = std::this_thread::get_id();
    count = 0;
    first = last = 0;
  }
  // The steady time between the first and the last read.
  std::chrono::steady_clock::duration Span() const { return std::chrono::steady_clock::duration(last - first); }
};
LoopClockReads g_LoopReads;

uint64_t FakeWall() {
  // The counts are timed with the steady clock, because the fake wall clock stands still between
  // calls of SetNow and could not show that real time has passed.
  if (std::this_thread::get_id() != g_LoopReads.testThread.load()) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (g_LoopReads.count++ == 0) g_LoopReads.first = now;
    g_LoopReads.last = now;
  }
  return g_WallUs;
}
// Takes milliseconds and stores microseconds, the unit FakeWall returns: kNow becomes
// 1800000000000000. Now() divides back, so a time set here is read back unchanged.
void SetNow(uint64_t ms) { g_WallUs = ms * 1000; }
uint64_t Now() { return g_WallUs / 1000; }

void SetOptions() {
  // The order matters: the table is built, the command line is read against it, and then the
  // values are committed. The only argument is the program name, so the options keep their
  // defaults.
  i2p::config::BuildOptionTable();
  std::vector<std::string> args{"test"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop and must
  // outlive the parsing.
  for (auto& a : args) argv.push_back(a.data());
  i2p::config::ReadCommandLine(int(argv.size()), argv.data());
  i2p::config::CommitOptions();
}

struct Record {
  IdentHash hash;
  std::vector<uint8_t> bytes;
};

// A signed ECIES-X25519 record with one published NTCP2 address on a public IPv4 host.
Record NewRecord(uint64_t timestamp, const std::string& caps, int host) {
  auto keys = PrivateKeys::CreateRandomKeys(7, 4);
  Record r{keys.GetPublic()->GetIdentHash(), std::vector<uint8_t>(keys.GetPublic()->GetFullLen())};
  keys.GetPublic()->ToBuffer(r.bytes.data(), r.bytes.size());
  // From here the record is put together in its serialized order: timestamp, address count, the
  // address, a zero byte, the router's options, and the signature last.
  uint8_t ts[8];
  i2p::util::PutBE64(ts, timestamp);
  r.bytes.insert(r.bytes.end(), ts, ts + 8);
  r.bytes.push_back(1);
  r.bytes.push_back(5);
  r.bytes.insert(r.bytes.end(), 8, 0);
  PutString(r.bytes, "NTCP2");
  auto a = MappingBytes({{"host", "1.1." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1)},
                         {"i", RandomKey(16)},
                         {"port", "12345"},
                         {"s", RandomKey()},
                         {"v", "2"}});
  r.bytes.insert(r.bytes.end(), a.begin(), a.end());
  r.bytes.push_back(0);
  auto m = MappingBytes({{"caps", caps}, {"netId", "2"}, {"router.version", "0.9.66"}});
  r.bytes.insert(r.bytes.end(), m.begin(), m.end());
  // The length is taken before the buffer grows, so the signature covers everything written so far
  // but not its own space. The resize must come before Sign, because it may move the data and Sign
  // writes behind len.
  const size_t len = r.bytes.size();
  r.bytes.resize(len + keys.GetSignatureLen());
  keys.Sign(r.bytes.data(), len, r.bytes.data() + len);
  return r;
}

// Stands for a router or key that the database does not know; with 32 random bytes a clash with
// another hash can be ruled out in practice.
IdentHash RandomHash() {
  IdentHash h;
  RAND_bytes(h.data(), 32);
  return h;
}

struct Lookup {
  IdentHash key, from;
  uint8_t flags = 0;
  uint32_t replyTunnel = 0;
  std::set<IdentHash> excluded;
};

// Reads a DatabaseLookup as a floodfill would.
Lookup ParseLookup(const i2p::I2NPMessage& msg) {
  Lookup l;
  EXPECT_EQ(msg.GetTypeID(), i2p::eI2NPDatabaseLookup);
  const uint8_t* p = msg.GetPayload();
  const size_t len = msg.GetPayloadLength();
  // The smallest lookup is 32 bytes of key, 32 of sender, 1 of flags and 2 of count, together 67.
  // ADD_FAILURE is used because the ASSERT macros cannot return from a function that has a result.
  if (len < 67) {
    ADD_FAILURE() << "lookup of " << len << " bytes";
    return l;
  }
  l.key = IdentHash(p);
  l.from = IdentHash(p + 32);
  l.flags = p[64];
  size_t off = 65;
  // Bit 0 says that a reply tunnel follows the flags. Its 4 bytes push the count of excluded
  // hashes from offset 65 to 69.
  if (l.flags & 1) {
    l.replyTunnel = i2p::util::BufBE32(p + off);
    off += 4;
  }
  const size_t n = i2p::util::BufBE16(p + off);
  off += 2;
  // Nothing may follow the excluded hashes: a lookup without a reply tunnel and with 3 exclusions
  // has exactly 67 + 96 = 163 bytes. The loop below checks the length again, since a failed EXPECT
  // does not stop the function.
  EXPECT_EQ(len, off + 32 * n);
  for (size_t i = 0; i < n && off + 32 <= len; i++, off += 32) l.excluded.insert(IdentHash(p + off));
  return l;
}

std::shared_ptr<i2p::I2NPMessage> SearchReply(const IdentHash& key, uint8_t declared,
                                              const std::vector<IdentHash>& peers, bool withSender = true) {
  // The layout is the key, one count byte, the peer hashes and the sender's hash. The count is
  // written as given and not checked against peers, so a test can declare more hashes than it
  // sends.
  std::vector<uint8_t> payload(key.data(), key.data() + 32);
  payload.push_back(declared);
  for (const auto& p : peers) payload.insert(payload.end(), p.data(), p.data() + 32);
  // Without the sender the payload ends at the last peer hash, so a reader that runs past the
  // declared peers finds no further 32 bytes to take for one.
  if (withSender) {
    auto sender = RandomHash();
    payload.insert(payload.end(), sender.data(), sender.data() + 32);
  }
  return i2p::CreateI2NPMessage(i2p::eI2NPDatabaseSearchReply, payload.data(), payload.size());
}

struct Sent {
  IdentHash to;
  uint32_t tunnelID;
  std::shared_ptr<i2p::I2NPMessage> msg;
};

// Collects messages on the thread that sends them, usually the requests' loop, for the test thread
// to look at.
class Outbox {
 public:
  void Add(Sent s) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Sent.push_back(std::move(s));
  }
  // Returns a copy, so callers can walk it without the lock while more messages arrive. The copies
  // share the messages themselves: dropping a message taken from here drops the captured one.
  std::vector<Sent> Get() const {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Sent;
  }
  size_t Size() const { return Get().size(); }
  void Clear() {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Sent.clear();
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<Sent> m_Sent;
};

// Records what would go into an outbound tunnel. Single messages, used by router lookups, and
// batches, used by explorations, are kept apart so that a test can tell which path was taken.
class FakeOutbound : public i2p::tunnel::OutboundTunnel {
 public:
  void SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<i2p::I2NPMessage> msg) override {
    // A null gateway hash is stored as a default-constructed one, since Sent has no way to say
    // that there was none.
    sent.Add({gwHash ? IdentHash(gwHash) : IdentHash(), gwTunnel, std::move(msg)});
  }
  void SendTunnelDataMsgs(const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) override {
    std::lock_guard<std::mutex> l(mutex);
    batches.push_back(msgs);
  }
  Outbox sent;
  std::mutex mutex;
  // Tests read this without the mutex, but only after RunInLoop has returned or the loop has
  // stopped, when the batch is complete.
  std::vector<std::vector<i2p::tunnel::TunnelMessageBlock>> batches;
};

using FakePool = zorv_test::FixedTunnelPool<FakeOutbound, i2p::tunnel::InboundTunnel>;

// Polls cond (on the test thread) until it holds or the limit passes.
template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the limit: if the thread was held up in its sleep past the end, a
  // condition that has come true meanwhile still counts.
  return cond();
}

// A repeating timer on the requests' own loop: it counts the loop's passes through a period,
// whatever the machine's load. Made, stopped and destroyed on the loop. A wait that had
// already expired when the ticker stopped is not cancelled: its handler still runs, later, with
// success. So the handlers hold the state they touch, and a stopped ticker does not re-arm.
class LoopTicker {
 public:
  LoopTicker(NetDbRequests& req, std::chrono::microseconds period)
      : m_Req(req), m_State(std::make_shared<State>()) {
    // The period is set before anything runs on the loop, because Arm reads it there.
    m_State->period = period;
    m_Req.RunInLoop([this] {
      m_State->timer.emplace(m_Req.GetIOService());
      Arm(m_State);
    });
  }
  ~LoopTicker() {
    // The state is captured by value and stopped is set before the cancel. Both calls happen on
    // the loop, so no handler can run between them.
    m_Req.RunInLoop([state = m_State] {
      state->stopped = true;
      state->timer->cancel();
    });
  }
  int Ticks() const { return m_State->ticks; }

 private:
  struct State {
    std::chrono::microseconds period{};
    // Optional because a timer needs the loop's io service and is made on the loop, after the
    // state itself.
    std::optional<boost::asio::steady_timer> timer;
    std::atomic<int> ticks{0};
    bool stopped = false;  // loop only
  };
  static void Arm(const std::shared_ptr<State>& state) {
    state->timer->expires_after(state->period);
    state->timer->async_wait([state](const boost::system::error_code& ec) {
      // The error code covers a wait cancelled in time, and stopped covers one that had expired
      // before the cancel and so reports success.
      if (ec || state->stopped) return;
      state->ticks++;
      // The next wait starts only once this one has been handled, so n ticks take at least n
      // periods: ten ticks of 7 ms span 70 ms or more, however late the handlers run.
      Arm(state);
    });
  }
  NetDbRequests& m_Req;
  std::shared_ptr<State> m_State;
};

// Collects every call of its callbacks, null results included, so a test can check both the result
// and that it came exactly once. The callback holds a plain pointer to this object, which must
// therefore outlive the lookup. Stopping the requests calls the pending callbacks, so a test with
// a lookup still open stops them before its Results go.
struct Results {
  std::mutex mutex;
  std::vector<std::shared_ptr<RouterInfo>> got;
  RequestedDestination::RequestComplete Callback() {
    return [this](std::shared_ptr<RouterInfo> r) {
      std::lock_guard<std::mutex> l(mutex);
      got.push_back(std::move(r));
    };
  }
  std::vector<std::shared_ptr<RouterInfo>> Get() {
    std::lock_guard<std::mutex> l(mutex);
    return got;
  }
};

class NetDbRequestsTest : public testing::Test {
 protected:
  // More than MAX_NUM_REQUEST_ATTEMPTS, so a lookup that keeps failing runs out of attempts before
  // it runs out of floodfills.
  static constexpr int kFloodfills = 8;

  void SetUp() override {
    // The clock comes first: the records and the database's view of their age depend on it.
    SetNow(kNow);
    i2p::util::SetWallClockSource(FakeWall);
    SetOptions();
    own = RandomHash();
    for (int i = 0; i < kFloodfills; i++) {
      floodfills.push_back(NewRecord(kNow - 60000, "fOR", i));
      ASSERT_TRUE(db.AddRouterInfo(floodfills.back().hash, floodfills.back().bytes.data(),
                                   floodfills.back().bytes.size()));
    }
    // FloodfillOrder sorts exactly these routers, so the expected order is right only if the
    // database took them all as floodfills.
    ASSERT_EQ(db.GetNumFloodfills(), kFloodfills);
    // The sink and the check below are global and capture this fixture, so TearDown has to take
    // them out again.
    i2p::transport::transports.SetMessageSink(
        [this](const IdentHash& to, std::shared_ptr<i2p::I2NPMessage> msg) { direct.Add({to, 0, std::move(msg)}); });
    i2p::transport::transports.SetConnectedCheck([this](const IdentHash& h) {
      std::lock_guard<std::mutex> l(mutex);
      return connected.count(h) > 0;
    });
    pool = std::make_shared<FakePool>();
    pool->outbound = std::make_shared<FakeOutbound>();
    // The gateway and the tunnel number are known values, so a test can recognise them as the
    // reply path inside a captured lookup.
    pool->inbound = std::make_shared<i2p::tunnel::InboundTunnel>(gateway.data(), 0x01020304, 0);
    i2p::tunnel::tunnels.SetExploratoryPool(pool);
  }

  void TearDown() override {
    // The loop is stopped first, so that no more messages are captured while the containers below
    // are emptied. Tests that reset req themselves, or use the database's own requests, come here
    // with none.
    if (req) req->Stop();
    // the captured lookups hold the requests object through their drop handlers
    direct.Clear();
    if (pool) {
      pool->outbound->sent.Clear();
      pool->outbound->batches.clear();
    }
    req.reset();
    i2p::transport::transports.SetMessageSink(nullptr);
    i2p::transport::transports.SetConnectedCheck(nullptr);
    i2p::tunnel::tunnels.SetExploratoryPool(nullptr);
    i2p::SetLocalRouterInfoSource(nullptr);
    i2p::util::SetWallClockSource(nullptr);
  }

  // scale multiplies the timer periods; the default keeps the timers out of the way so that
  // the tests drive the ticks themselves.
  void StartRequests(double scale = 1000.0, bool hidden = true, uint8_t ownTransports = 0xFF) {
    // The environment and the time scale are set before Start, which sets the timers going. At the
    // default scale a management period of 0.4 to 0.7 s becomes 400 to 700 s, far longer than a
    // test runs.
    req = std::make_shared<NetDbRequests>(db);
    NetDbRequestsEnvironment env;
    env.ownIdentHash = [this] { return own; };
    env.isFloodfill = [] { return false; };
    env.isHiddenMode = [hidden] { return hidden; };
    // The value is a bit mask of our transports. With 0xFF a floodfill shares one with us and can
    // be asked directly; with 0 none does, and lookups take the tunnels unless a session exists.
    env.ownSupportedTransports = [ownTransports] { return ownTransports; };
    env.transportsReady = [] { return false; };
    env.isRouterUnreachable = [this](const IdentHash& h) {
      // The requests ask this on their loop while a test may be filling the set, hence the lock.
      std::lock_guard<std::mutex> l(mutex);
      return banned.count(h) > 0;
    };
    req->SetEnvironment(std::move(env));
    req->SetTimeScale(scale);
    req->Start();
  }

  // Returns after the loop has run an empty function, and so after the handlers posted before it.
  // Work that those handlers post in turn is queued behind it and needs a second Barrier.
  void Barrier() { req->RunInLoop([] {}); }
  // Does by hand what the management timer does, on the loop where the requests' state belongs,
  // and returns when it is done. Set the fake time first: the tick judges time-outs by it.
  void Tick() { req->RunInLoop([this] { req->ManageRequests(); }); }
  std::shared_ptr<RequestedDestination> Find(const IdentHash& h) {
    std::shared_ptr<RequestedDestination> d;
    // The search runs on the loop, and RunInLoop waits for it, so the local variable can be
    // captured by reference. The result is null if no lookup of h is kept.
    req->RunInLoop([&] { d = req->FindRequest(h); });
    return d;
  }
  size_t NumDiscovered() {
    size_t n = 0;
    req->RunInLoop([&] { n = req->GetNumDiscoveredRouters(); });
    return n;
  }

  // The floodfills in the order a lookup of key asks them.
  std::vector<IdentHash> FloodfillOrder(const IdentHash& key) const {
    // The routing key is worked out for the fake time, so call this with the clock at the time of
    // the lookup in question. The smallest XOR distance to it comes first: element 0 is asked
    // first, element 1 on the retry.
    const auto rk = ExpectedRoutingKey(key, Now());
    std::vector<IdentHash> v;
    for (const auto& f : floodfills) v.push_back(f.hash);
    std::sort(v.begin(), v.end(), [&](const IdentHash& a, const IdentHash& b) { return Xor(a, rk) < Xor(b, rk); });
    return v;
  }

  // Direct lookups sent for key, in order.
  std::vector<std::pair<IdentHash, Lookup>> DirectLookupsFor(const IdentHash& key) const {
    std::vector<std::pair<IdentHash, Lookup>> res;
    for (const auto& s : direct.Get()) {
      // Other types are passed over before parsing, because ParseLookup reports a failure for
      // anything but a lookup.
      if (s.msg->GetTypeID() != i2p::eI2NPDatabaseLookup) continue;
      auto l = ParseLookup(*s.msg);
      if (l.key == key) res.emplace_back(s.to, l);
    }
    return res;
  }

  // Declared before req, so it is destroyed after it: the requests work on this database.
  NetDb db;
  std::shared_ptr<NetDbRequests> req;
  std::vector<Record> floodfills;
  IdentHash own, gateway = RandomHash();
  Outbox direct;
  std::shared_ptr<FakePool> pool;
  // Guards connected and banned, which the loop reads through the callbacks set in SetUp and
  // StartRequests.
  std::mutex mutex;
  std::set<IdentHash> connected, banned;
};

// ---------------------------------------------------------------------------------------
// Attempts, retries and time-outs

TEST_F(NetDbRequestsTest, RetriesFollowTimeoutUntilAttemptsRunOut) {
  struct Case {
    const char* name;
    uint8_t ownTransports;  // 0: no shared transport, so lookups go through tunnels
    // The time after which an attempt counts as lost, in milliseconds; a lookup through tunnels
    // gets twice as long as a direct one.
    uint64_t timeout;
  };
  const Case cases[] = {{"direct", 0xFF, 600}, {"through tunnels", 0, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetNow(kNow);
    LogCapture log;
    StartRequests(1000.0, true, c.ownTransports);
    const bool viaTunnels = c.ownTransports == 0;
    auto sent = [&] { return viaTunnels ? pool->outbound->sent.Get() : direct.Get(); };
    const auto target = RandomHash();
    const auto order = FloodfillOrder(target);
    Results results;
    req->RequestDestination(target, results.Callback(), true);
    Barrier();
    ASSERT_EQ(sent().size(), 1u);
    // Each time-out counts from the attempt before, not from the start. With 600 ms the attempts
    // go out at 0, 601, 1202, 1803 and 2404 ms, and the lookup fails at 3005 ms.
    uint64_t last = Now();
    for (size_t attempt = 2; attempt <= MAX_NUM_REQUEST_ATTEMPTS; attempt++) {
      // Both sides of the limit are tried: a tick at exactly 600 ms must not send, and one at 601
      // ms must.
      SetNow(last + c.timeout);
      Tick();
      EXPECT_EQ(sent().size(), attempt - 1) << "retried at exactly the time-out";
      SetNow(last + c.timeout + 1);
      Tick();
      ASSERT_EQ(sent().size(), attempt);
      last = Now();
    }
    const auto all = sent();
    for (size_t i = 0; i < all.size(); i++) {
      EXPECT_EQ(all[i].to, order[i]) << "attempt " << i + 1;
      EXPECT_EQ(all[i].tunnelID, 0u);
      if (viaTunnels) {
        // Through tunnels the lookup is wrapped in a garlic message and cannot be parsed here, so
        // only its type and its receiver are checked.
        EXPECT_EQ(all[i].msg->GetTypeID(), i2p::eI2NPGarlic);
      } else {
        const auto l = ParseLookup(*all[i].msg);
        EXPECT_EQ(l.key, target);
        EXPECT_EQ(l.from, own);
        EXPECT_EQ(l.flags & 1, 0);
        // Each attempt excludes the floodfills asked before it: none in the first, order[0] in the
        // second, and order[0] to order[3] in the fifth.
        EXPECT_EQ(l.excluded, std::set<IdentHash>(order.begin(), order.begin() + i));
      }
    }
    EXPECT_TRUE(results.Get().empty());
    // The last attempt gets its full time-out as well. The tick after it sends nothing more and
    // calls the callback with null.
    SetNow(last + c.timeout + 1);
    Tick();
    EXPECT_EQ(sent().size(), size_t(MAX_NUM_REQUEST_ATTEMPTS));
    ASSERT_EQ(results.Get().size(), 1u);
    EXPECT_EQ(results.Get()[0], nullptr);
    EXPECT_EQ(log.Count("not found after 5 attempts"), 1);
    // the finished lookup stays until 49.5 s after its creation
    SetNow(kNow + REQUEST_CACHE_TIME - 1);
    Tick();
    EXPECT_NE(Find(target), nullptr);
    SetNow(kNow + REQUEST_CACHE_TIME);
    Tick();
    EXPECT_EQ(Find(target), nullptr);
    req->Stop();
    EXPECT_EQ(results.Get().size(), 1u) << "called again at stop";
    // The next case starts new requests on the same fixture, so the captured messages go first;
    // they would keep the old object alive and spoil the counts.
    direct.Clear();
    pool->outbound->sent.Clear();
    req.reset();
  }
}

TEST_F(NetDbRequestsTest, LookupFailsAtLifetimeWithAttemptsLeft) {
  StartRequests();
  const auto target = RandomHash();
  Results results;
  req->RequestDestination(target, results.Callback(), true);
  Barrier();
  // By now many time-outs have passed, but one tick sends only one retry, so the lookup reaches
  // the limit with 2 of its 5 attempts used.
  SetNow(kNow + MAX_DESTINATION_LOOKUP_TIME - 1);
  Tick();
  EXPECT_EQ(direct.Size(), 2u);
  EXPECT_TRUE(results.Get().empty());
  // The lifetime ends at exactly this time, whereas a retry needs its time-out to be exceeded. The
  // tick ends the lookup instead of sending the third attempt.
  SetNow(kNow + MAX_DESTINATION_LOOKUP_TIME);
  Tick();
  EXPECT_EQ(direct.Size(), 2u);
  ASSERT_EQ(results.Get().size(), 1u);
  EXPECT_EQ(results.Get()[0], nullptr);
  auto d = Find(target);
  ASSERT_NE(d, nullptr);
  // A failed lookup is not removed at once: it stays in the table, inactive.
  EXPECT_FALSE(d->IsActive());
  EXPECT_EQ(d->GetNumAttempts(), 2);
}

TEST_F(NetDbRequestsTest, NoFloodfillOrNoTunnelsFailsAtOnce) {
  struct Case {
    const char* name;
    bool clearFloodfills;
    uint8_t ownTransports;
    bool inbound, outbound;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"no floodfill", true, 0xFF, true, true, {"No more floodfills for", "after 0attempts"}},
      {"no inbound tunnel", false, 0, false, true, {"No inbound tunnels"}},
      {"no outbound tunnel", false, 0, true, false, {"No outbound tunnels"}},
      {"no tunnels", false, 0, false, false, {"No inbound tunnels", "No outbound tunnels"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests made below refer to this database, so each pass resets req before it ends.
    NetDb empty;
    LogCapture log;
    if (!c.inbound) pool->inbound = nullptr;
    if (!c.outbound) pool->outbound = nullptr;
    if (c.clearFloodfills) {
      req = std::make_shared<NetDbRequests>(empty);
      NetDbRequestsEnvironment env;
      env.isHiddenMode = [] { return true; };
      req->SetEnvironment(env);
      req->SetTimeScale(1000.0);
      req->Start();
    } else
      StartRequests(1000.0, true, c.ownTransports);
    Results results;
    req->RequestDestination(RandomHash(), results.Callback(), true);
    Barrier();
    ASSERT_EQ(results.Get().size(), 1u);
    EXPECT_EQ(results.Get()[0], nullptr);
    EXPECT_EQ(direct.Size(), 0u);
    const auto lines = log.StopAndRead();
    // Each warning must come exactly once. With neither tunnel both are expected, so a missing
    // inbound tunnel does not keep the outbound one from being checked.
    for (const auto& w : c.warnings) EXPECT_EQ(LogCapture::Count(lines, w), 1u) << w;
    req->Stop();
    req.reset();
    // Puts back whatever this case took away, so that the next one starts with a complete pool.
    pool->outbound = std::make_shared<FakeOutbound>();
    pool->inbound = std::make_shared<i2p::tunnel::InboundTunnel>(gateway.data(), 0x01020304, 0);
  }
}

TEST_F(NetDbRequestsTest, ConnectedFloodfillIsAskedDirectly) {
  // no transport in common, but a session exists with the closest floodfill
  StartRequests(1000.0, true, 0);
  const auto target = RandomHash();
  {
    std::lock_guard<std::mutex> l(mutex);
    // The session is with the first floodfill in this target's order, the one the first attempt
    // picks; a session with any other would leave that attempt to the tunnels.
    connected.insert(FloodfillOrder(target)[0]);
  }
  req->RequestDestination(target, nullptr, true);
  Barrier();
  ASSERT_EQ(direct.Size(), 1u);
  EXPECT_EQ(direct.Get()[0].to, FloodfillOrder(target)[0]);
  EXPECT_EQ(pool->outbound->sent.Size(), 0u);
  // a lookup not allowed to go directly takes the tunnels even to a connected floodfill
  const auto other = RandomHash();
  {
    std::lock_guard<std::mutex> l(mutex);
    connected.insert(FloodfillOrder(other)[0]);
  }
  req->RequestDestination(other, nullptr, false);
  Barrier();
  EXPECT_EQ(direct.Size(), 1u);
  ASSERT_EQ(pool->outbound->sent.Size(), 1u);
  EXPECT_EQ(pool->outbound->sent.Get()[0].to, FloodfillOrder(other)[0]);
}

TEST_F(NetDbRequestsTest, DroppedLookupIsRetriedAtOnce) {
  StartRequests();
  const auto target = RandomHash();
  req->RequestDestination(target, nullptr, true);
  Barrier();
  ASSERT_EQ(direct.Size(), 1u);
  // The clock stands still and no tick is run, so the second lookup can only come from the drop.
  direct.Get()[0].msg->Drop();
  Barrier();
  Barrier();  // the drop handler posts the next attempt
  const auto lookups = DirectLookupsFor(target);
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[1].first, FloodfillOrder(target)[1]);
}

// ---------------------------------------------------------------------------------------
// Shared lookups and completion

TEST_F(NetDbRequestsTest, DuplicateRequestsShareOneLookup) {
  StartRequests();
  LogCapture log;
  const auto rec = NewRecord(kNow - 1000, "LR", 100);
  Results first, second, late;
  req->RequestDestination(rec.hash, first.Callback(), true);
  // Joins the lookup already running: its callback is added, and no second message goes out.
  req->RequestDestination(rec.hash, second.Callback(), true);
  Barrier();
  EXPECT_EQ(direct.Size(), 1u);
  auto r = db.AddRouterInfo(rec.bytes.data(), rec.bytes.size());
  ASSERT_NE(r, nullptr);
  req->RequestComplete(rec.hash, r);
  Barrier();
  ASSERT_EQ(first.Get().size(), 1u);
  ASSERT_EQ(second.Get().size(), 1u);
  EXPECT_EQ(first.Get()[0], r);
  EXPECT_EQ(second.Get()[0], r);
  // a lookup that has ended answers a newcomer with null at once
  req->RequestDestination(rec.hash, late.Callback(), true);
  Barrier();
  ASSERT_EQ(late.Get().size(), 1u);
  EXPECT_EQ(late.Get()[0], nullptr);
  EXPECT_EQ(direct.Size(), 1u);
  // a second completion calls nobody again
  req->RequestComplete(rec.hash, r);
  Barrier();
  EXPECT_EQ(first.Get().size(), 1u);
  EXPECT_EQ(second.Get().size(), 1u);
  // The two lines come from the second request and from the late one. The first request and both
  // completions write none.
  EXPECT_EQ(log.Count("is requested already or cached"), 2);
}

TEST_F(NetDbRequestsTest, StopCallsPendingCallbacksWithNull) {
  StartRequests();
  Results a, b;
  req->RequestDestination(RandomHash(), a.Callback(), true);
  // One lookup goes directly and one through tunnels, so stopping is checked for both kinds.
  req->RequestDestination(RandomHash(), b.Callback(), false);
  Barrier();
  EXPECT_TRUE(a.Get().empty());
  // The callbacks have been called by the time Stop returns, so the results are read without
  // waiting.
  req->Stop();
  ASSERT_EQ(a.Get().size(), 1u);
  ASSERT_EQ(b.Get().size(), 1u);
  EXPECT_EQ(a.Get()[0], nullptr);
  EXPECT_EQ(b.Get()[0], nullptr);
  EXPECT_EQ(req->GetNumRequests(), 0u);
}

// ---------------------------------------------------------------------------------------
// Search replies

TEST_F(NetDbRequestsTest, EmptyRepliesEndLookupAfterThirdAttempt) {
  StartRequests();
  const auto target = RandomHash();
  Results results;
  req->RequestDestination(target, results.Callback(), true);
  Barrier();
  // Time does not move here: each empty reply itself causes the next attempt. Replies 1 and 2 send
  // attempts 2 and 3, and reply 3 ends the lookup although MAX_NUM_REQUEST_ATTEMPTS would allow
  // more.
  for (size_t attempt = 1; attempt <= 3; attempt++) {
    ASSERT_EQ(DirectLookupsFor(target).size(), attempt);
    EXPECT_TRUE(results.Get().empty());
    req->PostDatabaseSearchReplyMsg(SearchReply(target, 0, {}));
    Barrier();
  }
  EXPECT_EQ(DirectLookupsFor(target).size(), 3u);
  ASSERT_EQ(results.Get().size(), 1u);
  EXPECT_EQ(results.Get()[0], nullptr);
}

TEST_F(NetDbRequestsTest, PeerHashesAreBoundedAndFetched) {
  struct Case {
    const char* name;
    uint8_t declared;
    size_t present;
    size_t fetched;
    bool tooMany, exceeds;
  };
  const Case cases[] = {
      {"20 declared, 5 present", 20, 5, 5, true, true},
      {"20 declared and present", 20, 20, 16, true, false},
      {"3 declared, 1 present", 3, 1, 1, false, true},
      {"2 declared and present", 2, 2, 2, false, false},
  };
  // The same requests serve all cases. Each case has its own random target and peers, and
  // DirectLookupsFor counts by key, so earlier cases do not disturb later ones.
  StartRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto target = RandomHash();
    req->RequestDestination(target, nullptr, true);
    Barrier();
    std::vector<IdentHash> peers;
    for (size_t i = 0; i < c.present; i++) peers.push_back(RandomHash());
    // Where the declared number is to exceed the message, the sender is left out: 5 peers then
    // make 33 + 160 = 193 bytes, with room for exactly 5 hashes.
    req->PostDatabaseSearchReplyMsg(SearchReply(target, c.declared, peers, !c.exceeds));
    Barrier();
    EXPECT_EQ(DirectLookupsFor(target).size(), 2u) << "the search goes on at the next floodfill";
    // Peers are taken from the front: of 20 hashes, numbers 0 to 15 are looked up and 16 to 19 are
    // not.
    for (size_t i = 0; i < peers.size(); i++)
      EXPECT_EQ(DirectLookupsFor(peers[i]).size(), i < c.fetched ? 1u : 0u) << "peer " << i;
    const auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "Too many peer hashes " + std::to_string(c.declared) +
                                           " in database search reply, Reduced to 16"),
              c.tooMany ? 1u : 0u);
    // The limit of 16 is applied before the message size. With 20 declared and 5 present the line
    // speaks of 16 reduced to 5, and with 3 declared and 1 present of 3 reduced to 1.
    const std::string exceeds = "Declared number of peer hashes " + std::to_string(std::min<int>(c.declared, 16)) +
                                " exceeds message size, reduced to " + std::to_string(c.present);
    EXPECT_EQ(LogCapture::Count(lines, exceeds), c.exceeds ? 1u : 0u);
  }
}

TEST_F(NetDbRequestsTest, MalformedOrUnsolicitedRepliesChangeNothing) {
  StartRequests();
  const auto target = RandomHash();
  req->RequestDestination(target, nullptr, true);
  Barrier();
  struct Case {
    const char* name;
    std::shared_ptr<i2p::I2NPMessage> msg;
    std::string line;
  };
  std::vector<uint8_t> key32(target.data(), target.data() + 32);
  const Case cases[] = {
      {"empty payload", i2p::CreateI2NPMessage(i2p::eI2NPDatabaseSearchReply, nullptr, 0),
       "Database search reply is too short, 0"},
      {"key only", i2p::CreateI2NPMessage(i2p::eI2NPDatabaseSearchReply, key32.data(), 32),
       "Database search reply is too short, 32"},
      {"unrequested key", SearchReply(RandomHash(), 1, {RandomHash()}), "Unsolicited or late database search reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    req->PostDatabaseSearchReplyMsg(c.msg);
    Barrier();
    // Still only the first lookup: the unrequested reply does not get the router it names fetched
    // either.
    EXPECT_EQ(direct.Size(), 1u);
    EXPECT_EQ(req->GetNumRequests(), 1u);
    EXPECT_EQ(log.Count(c.line), 1);
  }
  // The running lookup is untouched: still active, on its first attempt and waiting for a proper
  // reply.
  auto d = Find(target);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->IsActive());
  EXPECT_EQ(d->GetNumAttempts(), 1);
}

TEST_F(NetDbRequestsTest, KnownFreshAndBannedRoutersAreNotFetched) {
  StartRequests();
  // The two records stand on either side of the age limit: one exactly that old still counts as
  // fresh, and one a millisecond older is fetched again.
  const auto fresh = NewRecord(kNow - ROUTER_INFO_FRESH_AGE, "LR", 101);
  const auto stale = NewRecord(kNow - ROUTER_INFO_FRESH_AGE - 1, "LR", 102);
  ASSERT_NE(db.AddRouterInfo(fresh.bytes.data(), fresh.bytes.size()), nullptr);
  ASSERT_NE(db.AddRouterInfo(stale.bytes.data(), stale.bytes.size()), nullptr);
  const auto bannedHash = RandomHash(), unknown = RandomHash();
  {
    std::lock_guard<std::mutex> l(mutex);
    banned.insert(bannedHash);
  }
  LogCapture log;
  const auto target = RandomHash();
  req->RequestDestination(target, nullptr, true);
  Barrier();
  req->PostDatabaseSearchReplyMsg(SearchReply(target, 4, {fresh.hash, stale.hash, bannedHash, unknown}));
  Barrier();
  EXPECT_EQ(DirectLookupsFor(fresh.hash).size(), 0u);
  EXPECT_EQ(DirectLookupsFor(stale.hash).size(), 1u);
  EXPECT_EQ(DirectLookupsFor(bannedHash).size(), 0u);
  EXPECT_EQ(DirectLookupsFor(unknown).size(), 1u);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "NetDbReq: [:|||:]"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "Router " + bannedHash.ToBase64() + " is banned. Skipped"), 1u);
}

// ---------------------------------------------------------------------------------------
// Exploration

TEST_F(NetDbRequestsTest, ExplorationThroughTunnelsSendsOneBatch) {
  const auto ownRecord = NewRecord(kNow - 1000, "LR", 200);
  auto ownRi = std::make_shared<RouterInfo>(ownRecord.bytes.data(), ownRecord.bytes.size());
  // Each exploration sends our own record along with its lookup, so the requests need one to send.
  i2p::SetLocalRouterInfoSource([ownRi] { return ownRi; });
  StartRequests();
  req->RunInLoop([this] { req->Explore(3); });
  EXPECT_EQ(direct.Size(), 0u);
  EXPECT_EQ(pool->outbound->sent.Size(), 0u);
  ASSERT_EQ(pool->outbound->batches.size(), 1u);
  const auto& blocks = pool->outbound->batches[0];
  // Three explorations give three pairs: at each even index a store of our record, and behind it
  // the lookup. Both go to the same floodfill, so it has our record before it reads the request.
  ASSERT_EQ(blocks.size(), 6u);
  for (size_t i = 0; i < blocks.size(); i += 2) {
    EXPECT_EQ(blocks[i].deliveryType, i2p::tunnel::eDeliveryTypeRouter);
    EXPECT_EQ(blocks[i + 1].deliveryType, i2p::tunnel::eDeliveryTypeRouter);
    EXPECT_EQ(blocks[i].hash, blocks[i + 1].hash);
    EXPECT_EQ(blocks[i].tunnelID, 0u);
    EXPECT_EQ(blocks[i].data->GetTypeID(), i2p::eI2NPDatabaseStore);
    const auto l = ParseLookup(*blocks[i + 1].data);
    EXPECT_EQ(l.from, gateway);
    EXPECT_EQ(l.replyTunnel, 0x01020304u);
    // The mask 0x0C picks the lookup type out of the flags and leaves aside the reply-tunnel bit
    // and the others.
    EXPECT_EQ(l.flags & 0x0C, i2p::DATABASE_LOOKUP_TYPE_EXPLORATORY_LOOKUP);
    // Each exploration has a key of its own, so its floodfill is worked out from the key found in
    // the captured lookup.
    EXPECT_EQ(blocks[i].hash, FloodfillOrder(l.key)[0]);
    auto d = Find(l.key);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->IsExploratory());
    EXPECT_FALSE(d->IsDirect());
  }
}

TEST_F(NetDbRequestsTest, ExplorationWithoutTunnelsGoesDirectAndTimesOut) {
  // Without an exploratory pool there is no tunnel to send through or to be answered by: the
  // lookups go straight to the floodfills and name our own hash as the sender.
  i2p::tunnel::tunnels.SetExploratoryPool(nullptr);
  StartRequests();
  req->RunInLoop([this] { req->Explore(2); });
  const auto sent = direct.Get();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<IdentHash> keys;
  for (const auto& s : sent) {
    const auto l = ParseLookup(*s.msg);
    EXPECT_EQ(s.to, FloodfillOrder(l.key)[0]);
    EXPECT_EQ(l.from, own);
    auto d = Find(l.key);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->IsExploratory());
    keys.push_back(l.key);
  }
  // explorations are never retried and go at 30 s
  SetNow(kNow + MAX_EXPLORATORY_REQUEST_TIME - 1);
  Tick();
  EXPECT_EQ(direct.Size(), 2u);
  for (const auto& k : keys) EXPECT_NE(Find(k), nullptr);
  SetNow(kNow + MAX_EXPLORATORY_REQUEST_TIME);
  Tick();
  for (const auto& k : keys) EXPECT_EQ(Find(k), nullptr);
}

TEST_F(NetDbRequestsTest, ExplorationReplyRoutersFetchedOnePerTick) {
  i2p::tunnel::tunnels.SetExploratoryPool(nullptr);
  StartRequests(0.01);  // discovered-routers ticks every 3.6..9 ms
  req->RunInLoop([this] { req->Explore(1); });
  ASSERT_EQ(direct.Size(), 1u);
  const auto key = ParseLookup(*direct.Get()[0].msg).key;
  const auto fresh = NewRecord(kNow - 1000, "LR", 103);
  ASSERT_NE(db.AddRouterInfo(fresh.bytes.data(), fresh.bytes.size()), nullptr);
  const std::vector<IdentHash> peers{RandomHash(), fresh.hash, RandomHash()};
  size_t pendingAfterReply = 0;
  size_t fetchedAtReply = 0;
  // The reply is handled and the counts are read in one function on the loop. The timer, which
  // ticks every few milliseconds at this scale, cannot fire in between and take a router off the
  // list.
  req->RunInLoop([&] {
    req->HandleDatabaseSearchReplyMsg(SearchReply(key, 3, peers));
    pendingAfterReply = req->GetNumDiscoveredRouters();
    fetchedAtReply = DirectLookupsFor(peers[0]).size() + DirectLookupsFor(peers[2]).size();
    EXPECT_EQ(req->FindRequest(key), nullptr) << "an answered exploration ends at once";
  });
  EXPECT_EQ(pendingAfterReply, 3u);
  EXPECT_EQ(fetchedAtReply, 0u);
  ASSERT_TRUE(WaitUntil([&] { return NumDiscovered() == 0; }));
  EXPECT_EQ(DirectLookupsFor(peers[0]).size(), 1u);
  // The router with a fresh record is taken off the waiting list like the others, but no lookup is
  // sent for it.
  EXPECT_EQ(DirectLookupsFor(peers[1]).size(), 0u);
  EXPECT_EQ(DirectLookupsFor(peers[2]).size(), 1u);
}

TEST_F(NetDbRequestsTest, NextExplorationReplyFetchesWaitingRoutersAtOnce) {
  i2p::tunnel::tunnels.SetExploratoryPool(nullptr);
  // At the default scale the timer for discovered routers does not fire during the test, so the
  // lookups seen below come from the second reply.
  StartRequests();
  req->RunInLoop([this] { req->Explore(2); });
  ASSERT_EQ(direct.Size(), 2u);
  const auto k1 = ParseLookup(*direct.Get()[0].msg).key, k2 = ParseLookup(*direct.Get()[1].msg).key;
  const auto a = RandomHash(), b = RandomHash(), c = RandomHash();
  req->PostDatabaseSearchReplyMsg(SearchReply(k1, 2, {a, b}));
  Barrier();
  EXPECT_EQ(NumDiscovered(), 2u);
  EXPECT_EQ(DirectLookupsFor(a).size(), 0u);
  req->PostDatabaseSearchReplyMsg(SearchReply(k2, 1, {c}));
  Barrier();
  EXPECT_EQ(DirectLookupsFor(a).size(), 1u);
  EXPECT_EQ(DirectLookupsFor(b).size(), 1u);
  // The second reply sends out the two routers that were waiting and then puts its own on the
  // list, so c is the one left.
  EXPECT_EQ(DirectLookupsFor(c).size(), 0u);
  EXPECT_EQ(NumDiscovered(), 1u);
}

TEST_F(NetDbRequestsTest, ExplorationTimerFollowsHiddenModeAndEmptyTable) {
  struct Case {
    const char* name;
    bool hidden;
    bool expectError;
  };
  const Case cases[] = {{"visible", false, true}, {"hidden", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetDb empty;
    LogCapture log;
    req = std::make_shared<NetDbRequests>(empty);
    NetDbRequestsEnvironment env;
    env.isHiddenMode = [&c] { return c.hidden; };
    req->SetEnvironment(env);
    req->SetTimeScale(0.0002);  // first at 11 ms, then every 5.4..10.8 ms; management every 0.08..0.14 ms
    // Done before Start, so that the loop's first read of the clock is counted from zero.
    g_LoopReads.Reset();
    req->Start();
    const std::string error = "NetDbReq: No known routers, reseed seems to be totally failed";
    if (c.expectError)
      EXPECT_TRUE(WaitUntil([&] { return LogCapture::Count(log.Lines(), error) >= 3; }));
    else  // the loop's own ticks span ten first periods of the exploration
      EXPECT_TRUE(WaitUntil([] {
        // An error that stays away proves nothing unless the loop was running. At least 20 reads
        // spread over 110 ms, ten times the 11 ms to the first exploration, show that the timer
        // had its chance.
        return g_LoopReads.count >= 20 && g_LoopReads.Span() >= std::chrono::milliseconds(110);
      }))
          << g_LoopReads.count << " management ticks seen";
    // Stopping comes before the log is read, so no later tick can add a line, and before empty and
    // c go, which the requests refer to.
    req->Stop();
    const auto n = LogCapture::Count(log.StopAndRead(), error);
    if (c.expectError)
      EXPECT_GE(n, 3u);
    else
      EXPECT_EQ(n, 0u);
    EXPECT_EQ(direct.Size(), 0u);
    req.reset();
  }
}

TEST_F(NetDbRequestsTest, ManageTimerRetriesWithScaledPeriod) {
  StartRequests(0.01);  // ticks every 4..7 ms
  const auto target = RandomHash();
  req->RequestDestination(target, nullptr, true);
  Barrier();
  ASSERT_EQ(DirectLookupsFor(target).size(), 1u);
  // One millisecond past the time-out, so the next management tick, now driven by the real timer,
  // sends the second attempt.
  SetNow(kNow + MIN_REQUEST_TIME + 1);
  EXPECT_TRUE(WaitUntil([&] { return DirectLookupsFor(target).size() == 2; }));
  // without an exploratory pool the ticks do nothing: the loop passes ten of the longest
  // management periods (7 ms scaled) and the retry that is due stays unsent ...
  i2p::tunnel::tunnels.SetExploratoryPool(nullptr);
  // Lets a tick that may have begun with the pool still in place finish before the clock moves on;
  // otherwise it could send the retry that must stay unsent.
  Barrier();
  // The second attempt went out at MIN_REQUEST_TIME + 1, so its time-out ends at twice
  // MIN_REQUEST_TIME + 1. This time lies 2 ms beyond that.
  SetNow(kNow + 2 * (MIN_REQUEST_TIME + 1) + 1);
  {
    LoopTicker ticker(*req, std::chrono::microseconds(7000));
    EXPECT_TRUE(WaitUntil([&] { return ticker.Ticks() >= 10; }));
  }
  EXPECT_EQ(DirectLookupsFor(target).size(), 2u);
  // ... while the timer went on: with the pool back, the next tick sends it.
  i2p::tunnel::tunnels.SetExploratoryPool(pool);
  EXPECT_TRUE(WaitUntil([&] { return DirectLookupsFor(target).size() == 3; }));
}

// The ticker's own stop, when its wait is already due: the loop is kept busy past the period,
// so the expired wait is queued behind the stop and its handler runs after the ticker is gone
// (it wrote into the destroyed ticker before; AddressSanitizer saw it in the test above).
TEST_F(NetDbRequestsTest, TickerStoppedWithItsWaitDue) {
  StartRequests();
  for (int i = 0; i < 20; i++) {
    {
      LoopTicker ticker(*req, std::chrono::microseconds(200));
      // The 2 ms of sleep are ten times the ticker's period, and the destructor's stop is queued
      // behind them, so the wait has expired by the time it is cancelled.
      boost::asio::post(req->GetIOService(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    }
    // Gives the expired wait's handler its turn on the loop before the next round. There is
    // nothing to expect here: the test passes if the handlers run without touching freed memory.
    Barrier();
  }
  Barrier();
}

// ---------------------------------------------------------------------------------------
// The database's entries

class NetDbRequestsWiringTest : public NetDbRequestsTest {
 protected:
  void SetUp() override {
    NetDbRequestsTest::SetUp();
    // The process id keeps test processes running side by side out of each other's directories.
    m_Dir = testing::TempDir() + "/zorv-netdbreq-" + std::to_string(getpid());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    // The data directory must be set before the test starts the database, which then loads from
    // the empty store in it.
    i2p::fs::LocateDataDir(m_Dir);
    NetDbEnvironment env;
    env.reseed = [] {};
    env.transportsReady = [] { return false; };
    db.SetEnvironment(env);
  }
  void TearDown() override {
    // The database runs requests of its own here, and they use the global hooks that the base
    // class removes. They have to end before that.
    db.Stop();
    NetDbRequestsTest::TearDown();
    std::filesystem::remove_all(m_Dir);
  }
  std::string m_Dir;
};

TEST_F(NetDbRequestsWiringTest, DatabaseForwardsLookupsAndCompletions) {
  LogCapture log;
  Results before;
  db.RequestDestination(RandomHash(), before.Callback(), true);
  // Before Start the database has no requests to forward to: it logs the fact and does not call
  // the callback.
  EXPECT_EQ(log.Count("NetDb: Requests is null"), 1);
  EXPECT_TRUE(before.Get().empty());

  db.Start();  // loads nothing from the empty store; the floodfills added in SetUp are dropped
  ASSERT_NE(db.GetRequests(), nullptr);
  EXPECT_TRUE(bool(i2p::GetI2NPDispatchTargets().netDbPostDatabaseSearchReplyMsg));
  for (const auto& f : floodfills) ASSERT_TRUE(db.AddRouterInfo(f.hash, f.bytes.data(), f.bytes.size()));
  {
    std::lock_guard<std::mutex> l(mutex);
    // These requests are made by the database and not by StartRequests, so the test does not
    // choose their transports. A session with every floodfill makes the lookups go directly, where
    // they can be read.
    for (const auto& f : floodfills) connected.insert(f.hash);
  }

  const auto rec = NewRecord(kNow - 1000, "LR", 150);
  Results found, pending;
  db.RequestDestination(rec.hash, found.Callback(), true);
  // The database's loop is not reached through Barrier, which needs req, so this test polls for
  // each effect.
  ASSERT_TRUE(WaitUntil([&] { return DirectLookupsFor(rec.hash).size() == 1; }));
  EXPECT_EQ(DirectLookupsFor(rec.hash)[0].first, FloodfillOrder(rec.hash)[0]);
  // Storing the record is enough here: the running database completes the lookup itself, where the
  // tests above call RequestComplete by hand.
  ASSERT_NE(db.AddRouterInfo(rec.bytes.data(), rec.bytes.size()), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return found.Get().size() == 1; }));
  ASSERT_NE(found.Get()[0], nullptr);
  EXPECT_EQ(found.Get()[0]->GetIdentHash(), rec.hash);

  // a search reply reaches the requests: the lookup moves on to the next floodfill
  const auto other = RandomHash();
  db.RequestDestination(other, pending.Callback(), true);
  ASSERT_TRUE(WaitUntil([&] { return DirectLookupsFor(other).size() == 1; }));
  db.PostDatabaseSearchReplyMsg(SearchReply(other, 0, {}));
  ASSERT_TRUE(WaitUntil([&] { return DirectLookupsFor(other).size() == 2; }));

  direct.Clear();  // the captured lookups hold the requests object
  db.Stop();
  EXPECT_EQ(db.GetRequests(), nullptr);
  // The open lookup gets its null before Stop returns, and the one that was answered is not called
  // a second time.
  ASSERT_EQ(pending.Get().size(), 1u);
  EXPECT_EQ(pending.Get()[0], nullptr);
  EXPECT_EQ(found.Get().size(), 1u);
}

}  // namespace
