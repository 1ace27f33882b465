// The router context as a garlic endpoint and its "Router" service: entry points before the
// service exists, malformed garlic, DeliveryStatus and tunnel-test payloads, one-time tags,
// Noise N garlic to the router reaching the dispatcher through the "Router" loop, the
// congestion tables, and the publication of the own record (poll schedule, one floodfill at
// a time, confirmation, retries and the reset after 15, hidden mode, a floodfill skipping
// itself, direct or through exploratory tunnels, the drop handler) on scaled timers.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/BigEndian.h"
#include "util/Config.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "util/FS.h"
#include "tunnel/FixedTunnelPool.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "util/LogCapture.h"
#include "netdb/NetDb.h"
#include "router/RouterContext.h"
#include "data/RouterInfoTestUtil.h"
#include "util/ThreadName.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace {

using namespace zorv_test;
using i2p::I2NPMessage;
using i2p::RouterContext;
using i2p::data::IdentHash;
using i2p::data::PrivateKeys;
using i2p::data::RouterInfo;
using TimerUse = RouterContext::TimerUse;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(10);  // bound of every wait for the "Router" thread

// Polls until pred holds or the bound passes; the result of the last poll.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = kWait) {
  // The steady clock keeps the bound right when the system time is changed during the wait.
  const auto end = Clock::now() + bound;
  // The predicate runs before the deadline is looked at, so it is polled at least once even with a
  // zero bound. It runs on the calling thread and must itself lock whatever the "Router" thread
  // writes.
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitForLine(LogCapture& log, const std::string& text) { return log.WaitFor(text); }

// A floodfill's signed record: one published NTCP2 address on a public IPv4 host.
struct Floodfill {
  PrivateKeys keys;
  // Tests compare this with the destination of a store, and ClearNetDb uses it to mark the record
  // unreachable.
  IdentHash hash;
  // The whole record in wire form: identity, timestamp, address, properties and, at the end, the
  // signature over all that precedes it.
  std::vector<uint8_t> bytes;
};

// Builds the record byte by byte in RouterInfo order, so that netdb parses and verifies it like
// one received from the network. Each call makes new random keys, hence a new hash and a new
// distance from our router.
Floodfill NewFloodfill(const std::string& caps = "XfR") {
  Floodfill f{PrivateKeys::CreateRandomKeys(7, 4), {}, {}};
  f.hash = f.keys.GetPublic()->GetIdentHash();
  auto& rec = f.bytes;
  rec.resize(f.keys.GetPublic()->GetFullLen());
  f.keys.GetPublic()->ToBuffer(rec.data(), rec.size());
  uint8_t ts[8];
  // The publication time is a big-endian count of milliseconds, taken now so that the record is a
  // current one.
  i2p::util::PutBE64(ts, i2p::util::NowMilliseconds());
  rec.insert(rec.end(), ts, ts + 8);
  // The address count, then the address itself: its cost byte, eight expiration bytes left at
  // zero, the transport name and its options.
  rec.push_back(1);
  rec.push_back(5);
  rec.insert(rec.end(), 8, 0);
  PutString(rec, "NTCP2");
  // The option names are listed in sorted order, as the I2P mapping format wants them in signed
  // structures.
  auto a = MappingBytes({{"host", "8.8.4.4"}, {"i", RandomKey(16)}, {"port", "12345"}, {"s", RandomKey()}, {"v", "2"}});
  rec.insert(rec.end(), a.begin(), a.end());
  // The peer count, which is zero; the router's own properties follow it directly.
  rec.push_back(0);
  auto m = MappingBytes({{"caps", caps}, {"netId", "2"}, {"router.version", "0.9.66"}});
  rec.insert(rec.end(), m.begin(), m.end());
  // The signed length is fixed before the buffer grows by the signature. Sign gets rec.data() only
  // after the resize, because growing may move the bytes.
  const size_t len = rec.size();
  rec.resize(len + f.keys.GetSignatureLen());
  f.keys.Sign(rec.data(), len, rec.data() + len);
  return f;
}

// A tunnel of the exploratory pool: a latency in microseconds (0: not measured) and hops.
struct FakeOutbound : public i2p::tunnel::OutboundTunnel {
  FakeOutbound(uint64_t latencyUs, int hops) : latency(latencyUs), hops(hops) {}
  bool IsEstablished() const override { return true; }
  // Zero stands for an unmeasured tunnel, for which the context has to estimate from the number of
  // hops.
  bool LatencyIsKnown() const override { return latency > 0; }
  uint64_t GetMeanLatency() const override { return latency; }
  int GetNumHops() const override { return hops; }
  // Nothing is sent: the target router, tunnel id and message are only recorded. The lock is there
  // because a publication may call this from the "Router" thread.
  void SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg) override {
    std::lock_guard<std::mutex> l(mutex);
    sent.push_back({IdentHash(gwHash), gwTunnel, msg});
  }
  // Separate from the Sent at namespace scope: this one has the tunnel id, the other the reply
  // token.
  struct Sent {
    IdentHash to;
    uint32_t tunnel;
    std::shared_ptr<I2NPMessage> msg;
  };
  uint64_t latency;
  int hops;
  std::mutex mutex;
  std::vector<Sent> sent;
};

struct FakeInbound : public i2p::tunnel::InboundTunnel {
  // The gateway hash and tunnel id are where replies would come in; the creation time is the
  // current time, so the tunnel is a fresh one.
  FakeInbound(const uint8_t* gw, uint32_t tunnelID, uint64_t latencyUs, int hops)
      : InboundTunnel(gw, tunnelID, uint32_t(i2p::util::NowSeconds())), latency(latencyUs), hops(hops) {}
  bool IsEstablished() const override { return true; }
  bool LatencyIsKnown() const override { return latency > 0; }
  uint64_t GetMeanLatency() const override { return latency; }
  int GetNumHops() const override { return hops; }
  uint64_t latency;
  int hops;
};

struct FakePool : public zorv_test::FixedTunnelPool<FakeOutbound, FakeInbound> {
  // The message ids the pool claims as its own tests; other ids are refused.
  std::set<uint32_t> knownTests;
  // Every call is noted, including refused ones, so a test can tell "asked and refused" from
  // "never asked".
  mutable std::vector<std::pair<uint32_t, uint64_t>> tests;
  // A false result tells the context that the test is not the pool's; it then handles the clove as
  // an ordinary message, as CloveHandling checks.
  bool ProcessTunnelTest(uint32_t msgID, uint64_t timestamp) override {
    tests.emplace_back(msgID, timestamp);
    return knownTests.count(msgID) > 0;
  }
};

// What left the router: stores to floodfills in order, with their reply tokens.
struct Sent {
  IdentHash to;
  // Zero for a message that is not a DatabaseStore.
  uint32_t token;
  std::shared_ptr<I2NPMessage> msg;
};

// Runs a real RouterContext against replaced surroundings: a message sink instead of transports,
// netdb filled by hand, and recorded timer armings. A test calls Options if it needs other
// settings, then Start, then fills netdb, then StartService. From then on the "Router" thread
// writes the recorded lists, so they are read under m_Mutex or through the copying helpers.
class RouterServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-router-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_Dir = tmpl;
    // The data directory and the reserved-range check are process-wide, so their old values are
    // kept for TearDown.
    m_OldDataDir = i2p::fs::GetDataDirectoryCopy();
    i2p::fs::LocateDataDir(m_Dir);
    m_CheckReserved = i2p::transport::transports.IsCheckReserved();
    i2p::transport::transports.SetCheckReserved(false);
    Options({});
    // The sink takes the place of the network: what the context hands to transports ends up in
    // m_Sent, in order.
    i2p::transport::transports.SetMessageSink([this](const IdentHash& to, std::shared_ptr<I2NPMessage> msg) {
      std::function<void(std::shared_ptr<I2NPMessage>)> onSend;
      {
        std::lock_guard<std::mutex> l(m_Mutex);
        // The reply token sits at this offset only in a DatabaseStore; other types would give
        // unrelated payload bytes, so they get 0.
        const uint32_t token = msg->GetTypeID() == i2p::eI2NPDatabaseStore
                                   ? i2p::util::BufBE32(msg->GetPayload() + i2p::DATABASE_STORE_REPLY_TOKEN_OFFSET)
                                   : 0;
        m_Sent.push_back({to, token, msg});
        m_Events.push_back("send");
        // The hook is copied under the lock and called after it is released. It may drop the
        // message, which can lead to another send into this sink, and m_Mutex cannot be locked
        // twice by one thread.
        onSend = m_OnSend;
      }
      if (onSend) onSend(msg);
    });
    i2p::SetI2NPDispatchTargets({});
  }

  void TearDown() override {
    // The service stops first, so its thread no longer reaches the sink and the observer, which
    // point into this fixture. Only then are the context destroyed and the process-wide hooks
    // removed. ctx is null if a test failed before Start.
    if (ctx) ctx->StopService();
    ctx.reset();
    i2p::SetI2NPDispatchTargets({});
    i2p::transport::transports.SetMessageSink(nullptr);
    i2p::transport::transports.SetConnectedCheck(nullptr);
    i2p::transport::transports.SetOnline(true);
    i2p::tunnel::tunnels.SetExploratoryPool(nullptr);
    ClearNetDb();
    i2p::transport::transports.SetCheckReserved(m_CheckReserved);
    i2p::fs::LocateDataDir(m_OldDataDir);
    std::filesystem::remove_all(m_Dir);
    i2p::config::BuildOptionTable();
  }

  // Rebuilds the option table first, so a second call replaces the options of the first and does
  // not add to them.
  void Options(std::vector<std::string> args) {
    i2p::config::BuildOptionTable();
    // The parser expects the program name in front. The fixed host makes the own address
    // independent of the machine's interfaces.
    args.insert(args.begin(), {"test", "--host=127.0.0.1", "--address4=127.0.0.1"});
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away until the options
    // are read.
    for (auto& a : args) argv.push_back(a.data());
    i2p::config::ReadCommandLine(static_cast<int>(argv.size()), argv.data());
    i2p::config::CommitOptions();
  }

  // Makes an initialised context without its service thread. Tests that stop here call the context
  // directly and get synchronous results.
  void Start() {
    ctx = std::make_unique<RouterContext>();
    ctx->Initialise();
  }

  // Starts the service with the timers of the given uses scaled (others stay real time)
  // and every arming recorded.
  void StartService(std::vector<std::pair<TimerUse, double>> scales) {
    // Scales and observer go in before the start, because starting the service already arms
    // timers; set later, the first armings would be missed.
    for (const auto& [use, scale] : scales) ctx->SetTimerScale(use, scale);
    // The observer is given the unscaled delay: with a scale of 0.001 a 10-second timer fires
    // after 10 ms but is still recorded as 10000.
    ctx->SetTimerObserver([this](TimerUse use, uint64_t delay) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Arms.emplace_back(use, delay);
      // Sends and armings share this one list, which shows their relative order. An entry reads
      // "arm", the number of the use and the delay, such as "arm 2 1600".
      m_Events.push_back("arm " + std::to_string(int(use)) + " " + std::to_string(delay));
    });
    ctx->StartService();
  }

  // The hashes come back in order of creation, which says nothing about distance; ByDistance sorts
  // them.
  std::vector<IdentHash> AddFloodfills(int n) {
    std::vector<IdentHash> hashes;
    for (int i = 0; i < n; i++) {
      auto f = NewFloodfill();
      EXPECT_TRUE(AddRecord(f.hash, f.bytes.data(), f.bytes.size()));
      hashes.push_back(f.hash);
    }
    return hashes;
  }
  bool AddRecord(const IdentHash& h, const uint8_t* buf, size_t len) {
    // Noted before the insertion, so a record whose insertion reports failure is still marked at
    // cleanup.
    m_Added.push_back(h);
    return i2p::data::netdb.AddRouterInfo(buf, len) != nullptr;
  }
  // Dropping the records leaves the floodfill table as it is: the floodfills of a test are
  // marked unreachable first, so that later ones never pick them.
  void ClearNetDb() {
    for (const auto& h : m_Added) i2p::data::netdb.SetUnreachable(h, true);
    m_Added.clear();
    i2p::data::netdb.DropAllRouterInfos();
  }

  // The floodfills in the order the publication should try them: closest first.
  static std::vector<IdentHash> ByDistance(const IdentHash& own, std::vector<IdentHash> hashes) {
    // Distance is measured from the routing key derived from our hash, not from the hash itself.
    const IdentHash key = i2p::data::NetDbRoutingKey(own);
    auto distance = [&key](const IdentHash& h) {
      IdentHash d;
      // This is the XOR metric, where a smaller result is closer. With a first key byte of 0xF0, a
      // hash starting with 0xF1 gives 0x01 and one starting with 0x70 gives 0x80, so the first is
      // tried earlier.
      for (size_t i = 0; i < 32; i++) d[i] = uint8_t(key[i] ^ h[i]);
      return d;
    };
    std::sort(hashes.begin(), hashes.end(),
              [&](const IdentHash& a, const IdentHash& b) { return distance(a) < distance(b); });
    return hashes;
  }

  size_t NumSent() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Sent.size();
  }
  // Returns a copy, so the caller can look through it unlocked while the "Router" thread goes on
  // adding.
  std::vector<Sent> SentCopy() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Sent;
  }
  std::vector<std::pair<TimerUse, uint64_t>> ArmsOf(TimerUse use) {
    std::lock_guard<std::mutex> l(m_Mutex);
    std::vector<std::pair<TimerUse, uint64_t>> r;
    for (const auto& a : m_Arms)
      if (a.first == use) r.push_back(a);
    return r;
  }

  static std::shared_ptr<I2NPMessage> DeliveryStatus(uint32_t id) { return i2p::CreateDeliveryStatusMsg(id); }

  std::unique_ptr<RouterContext> ctx;
  std::string m_Dir, m_OldDataDir;
  bool m_CheckReserved = true;
  std::mutex m_Mutex;
  std::vector<Sent> m_Sent;
  std::vector<std::pair<TimerUse, uint64_t>> m_Arms;
  // Sends and timer armings in the order they happened, which the two separate lists cannot show.
  std::vector<std::string> m_Events;
  // Called for each message that reaches the sink; it may be empty. Set it under m_Mutex and
  // before the service starts.
  std::function<void(std::shared_ptr<I2NPMessage>)> m_OnSend;
  // Every hash given to AddRecord since the last cleanup, for ClearNetDb to mark unreachable.
  std::vector<IdentHash> m_Added;
};

// A garlic message with the given payload bytes as they came from outside.
std::shared_ptr<I2NPMessage> RawGarlic(const std::vector<uint8_t>& payload) {
  // No length field is added: the four bytes a garlic payload should begin with have to be part of
  // the given bytes, which lets a test leave them out or make them wrong.
  return i2p::CreateI2NPMessage(i2p::eI2NPGarlic, payload.data(), payload.size());
}

// ---------------------------------------------------------------------------------------
// Garlic endpoint

TEST_F(RouterServiceTest, EntryPointsWithoutServiceDropWithALine) {
  // Deliberately without StartService: there is no loop to post to.
  Start();
  int dispatched = 0;
  i2p::GetI2NPDispatchTargets().netDbPostDatabaseSearchReplyMsg = [&](std::shared_ptr<I2NPMessage>) { dispatched++; };
  // A well-formed message with the right key, so the missing service is the only reason left for
  // dropping it.
  auto inner = i2p::CreateDatabaseSearchReplyMsg(ctx->GetIdentHash(), {});
  const uint8_t* key = ctx->GetIdentity()->GetEncryptionPublicKey();
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"garlic", [&] { ctx->ProcessGarlicMessage(i2p::garlic::WrapECIESX25519MessageForRouter(inner, key)); }},
      {"delivery status", [&] { ctx->ProcessDeliveryStatusMessage(DeliveryStatus(7)); }},
      {"key", [&] {
         uint8_t k[32] = {1};
         ctx->SubmitECIESx25519Key(k, 42);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("error");
    c.call();
    // StopAndRead ends the capture and returns its lines: exactly one error for each call, and the
    // next check says which.
    EXPECT_EQ(log.StopAndRead().size(), 1u);
    EXPECT_EQ(log.Count("Router: service is NULL"), 1);
  }
  EXPECT_EQ(dispatched, 0);
  // The submitted key must be dropped as well, not stored from the calling thread.
  EXPECT_EQ(ctx->GetNumIncomingECIESx25519Tags(), 0u);
}

TEST_F(RouterServiceTest, MalformedPayloadsAreDroppedWithALine) {
  Start();
  StartService({});
  int dispatched = 0;
  i2p::GetI2NPDispatchTargets().netDbPostDatabaseSearchReplyMsg = [&](std::shared_ptr<I2NPMessage>) { dispatched++; };
  // Gives total bytes of 0xAB with the first four replaced by the length l. Below four bytes there
  // is no room for a length, so the filler stays.
  auto lengthOf = [](uint32_t l, size_t total) {
    std::vector<uint8_t> p(total, 0xAB);
    if (total >= 4) i2p::util::PutBE32(p.data(), l);
    return p;
  };
  // The lengths sit at the edges. A 64-byte payload has 60 bytes after the length field, so 61 is
  // the first value that does not fit; the log counts the 16-byte I2NP header too, hence 80. For
  // 0xFFFFFFFF, adding the four bytes of the field in 32 bits would wrap to 3 and seem to fit.
  struct Case {
    const char* name;
    std::shared_ptr<I2NPMessage> msg;
    bool garlic;
    const char* line;
  } cases[] = {
      {"empty garlic", RawGarlic({}), true, "Router: garlic message payload of 0 bytes has no length field"},
      {"3-byte garlic", RawGarlic({0, 0, 0}), true, "Router: garlic message payload of 3 bytes has no length field"},
      {"length one past", RawGarlic(lengthOf(61, 64)), true, "Router: garlic message length 61 exceeds I2NP message length 80"},
      {"length near 2^32", RawGarlic(lengthOf(0xFFFFFFFF, 64)), true,
       "Router: garlic message length 4294967295 exceeds I2NP message length 80"},
      {"length with 4-byte payload", RawGarlic(lengthOf(1, 4)), true,
       "Router: garlic message length 1 exceeds I2NP message length 20"},
      {"empty delivery status", i2p::CreateI2NPMessage(i2p::eI2NPDeliveryStatus, lengthOf(0, 3).data(), 0), false,
       "Router: DeliveryStatus payload of 0 bytes is too short"},
      {"3-byte delivery status", i2p::CreateI2NPMessage(i2p::eI2NPDeliveryStatus, lengthOf(0, 3).data(), 3), false,
       "Router: DeliveryStatus payload of 3 bytes is too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("warn");
    if (c.garlic)
      ctx->ProcessGarlicMessage(c.msg);
    else
      ctx->ProcessDeliveryStatusMessage(c.msg);
    // The message is handled on the "Router" thread, so the line may come after the call has
    // returned.
    EXPECT_TRUE(WaitForLine(log, c.line));
    EXPECT_EQ(log.StopAndRead().size(), 1u);  // nothing else happened
  }
  EXPECT_EQ(dispatched, 0);
  // Bad input must cost only the message; the loop has to survive it.
  EXPECT_TRUE(ctx->IsServiceRunning());
}

TEST_F(RouterServiceTest, GarlicToTheRouterReachesTheDispatcherOnTheRouterThread) {
  Start();
  StartService({});
  // The dispatch target runs on the "Router" thread while the test reads got, so both sides lock.
  std::mutex m;
  std::vector<std::pair<std::string, std::shared_ptr<I2NPMessage>>> got;
  i2p::GetI2NPDispatchTargets().netDbPostDatabaseSearchReplyMsg = [&](std::shared_ptr<I2NPMessage> msg) {
    std::lock_guard<std::mutex> l(m);
    // The thread name is taken inside the callback, the only place that shows which thread
    // dispatches.
    got.emplace_back(i2p::util::GetThreadName(), msg);
  };
  auto count = [&] {
    std::lock_guard<std::mutex> l(m);
    return got.size();
  };
  IdentHash asked;
  RAND_bytes(asked, 32);

  // Noise N to the router's static key: the incoming ratchet session opens it
  auto inner = i2p::CreateDatabaseSearchReplyMsg(asked, {});
  ctx->ProcessGarlicMessage(
      i2p::garlic::WrapECIESX25519MessageForRouter(inner, ctx->GetIdentity()->GetEncryptionPublicKey()));
  // Fatal on a timeout, because the block below reads got[0].
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(got[0].first, "Router");
    EXPECT_EQ(got[0].second->GetMsgID(), inner->GetMsgID());
    // The length is checked fatally first, as it bounds the comparison on the next line.
    ASSERT_EQ(got[0].second->GetPayloadLength(), inner->GetPayloadLength());
    EXPECT_EQ(0, std::memcmp(got[0].second->GetPayload(), inner->GetPayload(), inner->GetPayloadLength()));
  }

  // a one-time key and tag: handled by the tag table once
  uint8_t key[32];
  RAND_bytes(key, 32);
  const uint64_t tag = 0x0123456789abcdefULL;
  ctx->SubmitECIESx25519Key(key, tag);
  // The key is posted to the loop, not stored at once. Waiting for the count makes sure the tag is
  // known before the message that uses it is sent.
  ASSERT_TRUE(WaitFor([&] { return ctx->GetNumIncomingECIESx25519Tags() == 1; }));
  auto reply = i2p::CreateDatabaseSearchReplyMsg(asked, {});
  auto wrapped = i2p::garlic::WrapECIESX25519Message(reply, key, tag);
  // Copied before the first pass, so the replay below has the bytes as they were sent, whatever
  // the handling does to the first buffer.
  auto copy = i2p::CopyI2NPMessage(wrapped);
  ctx->ProcessGarlicMessage(wrapped);
  ASSERT_TRUE(WaitFor([&] { return count() == 2; }));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(got[1].first, "Router");
    EXPECT_EQ(got[1].second->GetMsgID(), reply->GetMsgID());
  }
  // The tag went away with its first use, which is what makes the replay below fail.
  EXPECT_EQ(ctx->GetNumIncomingECIESx25519Tags(), 0u);
  // the same message again: the tag is gone and the Noise N reader refuses it. A short
  // DeliveryStatus queued behind it on the same loop shows when it has been handled.
  LogCapture log("warn");
  ctx->ProcessGarlicMessage(copy);
  static const uint8_t none[1] = {0};
  // The loop works in posting order, so the warning for this empty payload proves that the
  // replayed garlic before it is done. Without it, an unchanged count could just mean that the
  // replay was still waiting.
  ctx->ProcessDeliveryStatusMessage(i2p::CreateI2NPMessage(i2p::eI2NPDeliveryStatus, none, 0));
  EXPECT_TRUE(log.WaitFor("Router: DeliveryStatus payload of 0 bytes is too short"));
  EXPECT_EQ(count(), 2u);
}

TEST_F(RouterServiceTest, CloveHandling) {
  // The service is not started: clove handling runs on the calling thread, and the results can be
  // checked right after each call.
  Start();
  auto pool = std::make_shared<FakePool>();
  pool->knownTests = {0x11223344};
  i2p::tunnel::tunnels.SetExploratoryPool(pool);
  EXPECT_EQ(ctx->GetTunnelPool(), pool);
  EXPECT_EQ(ctx->GetLeaseSet(), nullptr);
  auto testPayload = [](uint32_t id, uint64_t ts, size_t len) {
    // At least 12 bytes are allocated so that the id at 0 and the timestamp at 4 can be written in
    // full; the cut to len comes afterwards. For 11 bytes this loses the last byte of the
    // timestamp.
    std::vector<uint8_t> p(std::max<size_t>(len, 12));
    i2p::util::PutBE32(p.data(), id);
    i2p::util::PutBE64(p.data() + 4, ts);
    p.resize(len);
    return p;
  };
  // The result says whether the clove was well formed, not whether the pool knew it: an unknown
  // test still returns true but is passed on as an ordinary message. Short cloves return false and
  // never reach the pool.
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool result;
    bool poolAsked;
    int dispatched;  // "Handling message with type 231" lines
    const char* line;
  } cases[] = {
      {"known test", testPayload(0x11223344, 0x0102030405060708ULL, 12), true, true, 0, nullptr},
      {"unknown test", testPayload(0x55667788, 9, 12), true, true, 1, nullptr},
      {"11 bytes", testPayload(0x11223344, 9, 11), false, false, 0, "Router: tunnel test clove of 11 bytes is too short"},
      {"empty", {}, false, false, 0, "Router: tunnel test clove of 0 bytes is too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool->tests.clear();
    LogCapture log("debug");
    EXPECT_EQ(ctx->HandleCloveI2NPMessage(i2p::eI2NPTunnelTest, c.payload.data(), c.payload.size(), 77, nullptr),
              c.result);
    log.StopAndRead();
    EXPECT_EQ(log.Count("I2NP: Handling message with type 231"), c.dispatched);
    // Fatal, since the lines below read tests[0].
    ASSERT_EQ(pool->tests.size(), c.poolAsked ? 1u : 0u);
    if (c.poolAsked) {
      // The pool must get the id from the payload, not the message id 77 passed with the clove.
      EXPECT_EQ(pool->tests[0].first, i2p::util::BufBE32(c.payload.data()));
      EXPECT_EQ(pool->tests[0].second, i2p::util::BufBE64(c.payload.data() + 4));
    }
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1);
    }
  }

  // other cloves and whole messages are built and dispatched with their own ids
  std::vector<std::shared_ptr<I2NPMessage>> got;
  i2p::GetI2NPDispatchTargets().netDbPostDatabaseSearchReplyMsg = [&](std::shared_ptr<I2NPMessage> msg) {
    got.push_back(msg);
  };
  auto reply = i2p::CreateDatabaseSearchReplyMsg(ctx->GetIdentHash(), {});
  // A clove brings only a payload, so its message id comes in as an argument. HandleI2NPMessage
  // below gets the whole buffer and takes the id from the header, which is why the two results
  // have different ids.
  EXPECT_TRUE(ctx->HandleCloveI2NPMessage(i2p::eI2NPDatabaseSearchReply, reply->GetPayload(),
                                          reply->GetPayloadLength(), 0x0a0b0c0d, nullptr));
  ctx->HandleI2NPMessage(reply->GetBuffer(), reply->GetLength());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->GetMsgID(), 0x0a0b0c0du);
  EXPECT_EQ(got[1]->GetMsgID(), reply->GetMsgID());
  for (const auto& g : got) {
    ASSERT_EQ(g->GetPayloadLength(), reply->GetPayloadLength());
    EXPECT_EQ(0, std::memcmp(g->GetPayload(), reply->GetPayload(), reply->GetPayloadLength()));
  }
}

TEST_F(RouterServiceTest, SharedDestinationIsTheContextAndOwnsNothing) {
  Start();
  {
    auto shared = ctx->GetSharedDestination();
    // The shared pointer refers to the context itself. The fixture's unique_ptr stays the only
    // owner; if the shared one deleted it too, the end of this block would free the context under
    // the test.
    EXPECT_EQ(shared.get(), static_cast<i2p::garlic::GarlicDestination*>(ctx.get()));
    EXPECT_EQ(shared->GetIdentHash(), ctx->GetIdentHash());
  }
  // still alive after the last holder went (ASan reports a freed context otherwise)
  EXPECT_EQ(ctx->GetIdentity()->GetIdentHash(), ctx->GetIdentHash());
}

// ---------------------------------------------------------------------------------------
// Congestion

TEST(RouterCongestion, TransitLoadTable) {
  // The load is a percentage rounded down: 3 of 7 is 42.86 and gives 42. A limit of 0 counts as
  // full load, so there is no division by zero.
  struct Case {
    uint64_t transit;
    uint32_t limit;
    int load;
  } cases[] = {{0, 0, 100}, {5, 0, 100}, {0, 100, 0}, {70, 100, 70}, {71, 100, 71}, {250, 1000, 25},
               {3, 7, 42}, {25000, 25000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.transit) + "/" + std::to_string(c.limit));
    EXPECT_EQ(RouterContext::TransitLoad(c.transit, c.limit), c.load);
  }
}

TEST(RouterCongestion, LevelTable) {
  // Refusing tunnels or sharing nothing gives level 3 whatever the load. Otherwise a load up to 70
  // is level 0, 71 to 90 is level 1, and from 91 on it is level 2. A share of 1 counts like a
  // share of 100.
  struct Case {
    bool accepts;
    int share;
    int load;
    int level;
  } cases[] = {{true, 0, 0, 3},   {false, 100, 0, 3}, {false, 0, 95, 3}, {true, 100, 0, 0},  {true, 100, 70, 0},
               {true, 100, 71, 1}, {true, 100, 90, 1}, {true, 100, 91, 2}, {true, 100, 100, 2}, {true, 1, 71, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.accepts) + " " + std::to_string(c.share) + " " + std::to_string(c.load));
    EXPECT_EQ(RouterContext::CongestionLevelFor(c.accepts, c.share, c.load), c.level);
  }
}

TEST_F(RouterServiceTest, UpdateCongestionSetsTheRecordsLevel) {
  Start();
  ctx->SetBandwidthCap('L');  // as the daemon does: without a limit the bandwidth counts as full
  // A zero letter means that no congestion letter may be in the caps. The idle row comes last, so
  // it also shows that the G of the earlier rows is removed again.
  struct Case {
    const char* name;
    bool accepts;
    int share;
    int level;
    char letter;
  } cases[] = {{"share 0", true, 0, 3, 'G'}, {"no transit", false, 100, 3, 'G'}, {"idle", true, 100, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->SetAcceptsTunnels(c.accepts);
    ctx->SetShareRatio(c.share);
    ctx->UpdateCongestion();
    EXPECT_EQ(ctx->GetRouterInfo().GetCongestion(), c.level);
    const std::string caps = ctx->GetRouterInfo().GetProperty("caps");
    if (c.letter)
      EXPECT_EQ(caps.back(), c.letter);
    else
      EXPECT_EQ(caps.find_first_of("DEG"), std::string::npos);
    // the rebuilt record carries it
    auto buffer = ctx->CopyRouterInfoBuffer();
    // Parsing the serialised bytes again checks what other routers would read, not just the value
    // held in memory.
    RouterInfo parsed(buffer->data(), buffer->GetBufferLen());
    EXPECT_EQ(parsed.GetCongestion(), c.level);
  }
  EXPECT_EQ(ctx->GetCongestionLevel(true), 0);  // no transit tunnels, idle transports
}

// ---------------------------------------------------------------------------------------
// Publication

TEST_F(RouterServiceTest, InitialPublishPollsUntilATransportIsReachable) {
  // With neither transport published, the record has no reachable transport, and that keeps the
  // initial poll going.
  Options({"--ntcp2.published=false", "--ssu2.published=false"});
  Start();
  ASSERT_EQ(ctx->GetRouterInfo().GetReachableTransports(), 0);
  AddFloodfills(3);
  StartService({{TimerUse::eInitialPublish, 0.001}});
  // At a scale of 0.001 each 10-second poll takes about 10 ms. Five armings show that the timer is
  // set again after each unsuccessful look.
  ASSERT_TRUE(WaitFor([&] { return ArmsOf(TimerUse::eInitialPublish).size() >= 5; }));
  for (const auto& a : ArmsOf(TimerUse::eInitialPublish)) EXPECT_EQ(a.second, 10000u);
  EXPECT_EQ(NumSent(), 0u);
  EXPECT_TRUE(ArmsOf(TimerUse::ePublishResend).empty());
  // the other two timers were armed once each with their delays
  auto congestion = ArmsOf(TimerUse::eCongestion);
  ASSERT_EQ(congestion.size(), 1u);
  // The congestion delay varies in whole seconds, from 660 up to 789, so only its range and
  // granularity can be checked.
  EXPECT_GE(congestion[0].second, 660000u);
  EXPECT_LT(congestion[0].second, 790000u);
  EXPECT_EQ(congestion[0].second % 1000, 0u);
  auto cleanup = ArmsOf(TimerUse::eCleanup);
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0].second, 102000u);
}

TEST_F(RouterServiceTest, OneFloodfillAtATimeThenResetAfterFifteen) {
  Start();
  // Without a reachable transport the initial poll would go on for ever and nothing would be sent.
  ASSERT_NE(ctx->GetRouterInfo().GetReachableTransports(), 0);
  // Twenty floodfills are more than the 16 of one round, so the list does not run out before the
  // reset.
  const auto order = ByDistance(ctx->GetIdentHash(), AddFloodfills(20));
  StartService({{TimerUse::eInitialPublish, 0.001}, {TimerUse::ePublishResend, 0.001}});
  LogCapture log("warn");
  // Sixteen stores make up the first round; two more show that the next one starts again from the
  // closest.
  ASSERT_TRUE(WaitFor([&] { return NumSent() >= 18; }));
  // Stopping the service first ends the sending, so the copy and the event list below belong
  // together.
  ctx->StopService();
  auto sent = SentCopy();
  // the 16 closest in order, then the set is reset and the closest comes again
  for (size_t i = 0; i < 16; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].to, order[i]);
    EXPECT_EQ(sent[i].msg->GetTypeID(), i2p::eI2NPDatabaseStore);
    // A DatabaseStore payload starts with the key it is stored under, here our own hash.
    EXPECT_EQ(0, std::memcmp(sent[i].msg->GetPayload(), ctx->GetIdentHash(), 32));
  }
  EXPECT_EQ(sent[16].to, order[0]);
  EXPECT_EQ(sent[17].to, order[1]);
  log.StopAndRead();
  EXPECT_GE(log.Count("Router: Couldn't publish our RouterInfo to 15 closest routers. Try again"), 1);
  // each store is followed by one resend arming of 1600 ms before the next store
  std::lock_guard<std::mutex> l(m_Mutex);
  std::vector<std::string> afterSends;
  bool seenSend = false;
  for (const auto& e : m_Events) {
    // Leaves out the armings of uses 0, 3 and 4. Sends and armings of the remaining uses stay, so
    // an arming of use 1 among the stores would break the pairs checked below.
    if (e.rfind("arm 0", 0) == 0 || e.rfind("arm 3", 0) == 0 || e.rfind("arm 4", 0) == 0) continue;
    // Armings before the first store belong to no store and are skipped.
    if (e == "send") seenSend = true;
    if (seenSend) afterSends.push_back(e);
  }
  // Goes through pairs of a store and its arming. The bound i + 1 passes over a last store whose
  // arming was cut off by the stop.
  for (size_t i = 0; i + 1 < afterSends.size(); i += 2) {
    EXPECT_EQ(afterSends[i], "send");
    EXPECT_EQ(afterSends[i + 1], "arm 2 1600");
  }
}

TEST_F(RouterServiceTest, DeliveryStatusConfirmsOnceAndOthersGoToTheEndpoint) {
  Start();
  AddFloodfills(4);
  // Only the initial poll is sped up; the resend keeps its real 1.6 seconds, which leaves time to
  // confirm the first store before a second one goes out.
  StartService({{TimerUse::eInitialPublish, 0.001}});
  ASSERT_TRUE(WaitFor([&] { return NumSent() == 1; }));
  const uint32_t token = SentCopy()[0].token;
  // The token is what a DeliveryStatus is matched against, so a publication needs one that is not
  // 0.
  ASSERT_NE(token, 0u);
  LogCapture log("info");
  // another id first: not the publication
  ctx->ProcessDeliveryStatusMessage(DeliveryStatus(token + 1));
  ctx->ProcessDeliveryStatusMessage(DeliveryStatus(token));
  // The same confirmation twice: the first ends the publication, so the second must neither log
  // again nor arm another publish timer.
  ctx->ProcessDeliveryStatusMessage(DeliveryStatus(token));
  const std::string confirmed = "Router: Publishing confirmed. reply token=" + std::to_string(token);
  ASSERT_TRUE(WaitForLine(log, confirmed));
  ASSERT_TRUE(WaitFor([&] { return !ArmsOf(TimerUse::ePublish).empty(); }));
  // Leaves the loop time for the duplicate, which was posted last and would otherwise go
  // unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  log.StopAndRead();
  EXPECT_EQ(log.Count("Router: Publishing confirmed"), 1);
  auto publish = ArmsOf(TimerUse::ePublish);
  ASSERT_EQ(publish.size(), 1u);
  // After a confirmation the next publication is due in 39 minutes to 40 minutes 44 seconds; the
  // delay varies, so only the bounds are checked.
  EXPECT_GE(publish[0].second, 2340000u);
  EXPECT_LE(publish[0].second, 2444000u);
  EXPECT_EQ(NumSent(), 1u);
}

TEST_F(RouterServiceTest, HiddenModeNeverPublishes) {
  Start();
  AddFloodfills(3);
  ctx->SetHiddenMode(true);
  // At this scale a publish delay of about 2,400,000 ms takes about 24 ms, so several periods pass
  // quickly.
  StartService({{TimerUse::eInitialPublish, 0.001}, {TimerUse::ePublish, 0.00001}});
  // A hidden router keeps arming its publish timer although it sends nothing; four armings show
  // that several turns went by without a store.
  ASSERT_TRUE(WaitFor([&] { return ArmsOf(TimerUse::ePublish).size() >= 4; }));
  ctx->StopService();
  EXPECT_EQ(NumSent(), 0u);
  for (const auto& a : ArmsOf(TimerUse::ePublish)) {
    EXPECT_GE(a.second, 2340000u);
    EXPECT_LE(a.second, 2444000u);
    EXPECT_EQ(a.second % 1000, 0u);
  }
  EXPECT_TRUE(ArmsOf(TimerUse::ePublishResend).empty());
}

TEST_F(RouterServiceTest, FloodfillNeverPublishesToItself) {
  Start();
  ctx->SetFloodfill(true);
  // Copied after SetFloodfill, so that the bytes put into netdb already mark us as a floodfill.
  auto own = ctx->CopyRouterInfoBuffer();
  ASSERT_TRUE(AddRecord(ctx->GetIdentHash(), own->data(), own->GetBufferLen()));
  // Without our own entry among the floodfills, the test would pass for the wrong reason.
  ASSERT_TRUE(i2p::data::netdb.IsInFloodfills(ctx->GetIdentHash()));
  const auto others = AddFloodfills(2);
  StartService({{TimerUse::eInitialPublish, 0.001}, {TimerUse::ePublishResend, 0.001}});
  LogCapture log("warn");
  // This line appears once both others have been tried and only our own record is left, which
  // shows that it was passed over.
  ASSERT_TRUE(WaitForLine(log, "Router: Can't find floodfill to publish our RouterInfo"));
  ctx->StopService();
  auto sent = SentCopy();
  ASSERT_EQ(sent.size(), 2u);
  // Compared as sets, because the keys are random and either of the two may be the closer one.
  EXPECT_EQ(std::set<IdentHash>({sent[0].to, sent[1].to}), std::set<IdentHash>(others.begin(), others.end()));
  // As a floodfill, the router states in its record how many routers and lease sets it holds.
  EXPECT_EQ(ctx->GetRouterInfo().GetProperty(i2p::ROUTER_INFO_PROPERTY_ROUTERS),
            std::to_string(i2p::data::netdb.GetNumRouters()));
  EXPECT_EQ(ctx->GetRouterInfo().GetProperty(i2p::ROUTER_INFO_PROPERTY_LEASESETS), "0");
}

TEST_F(RouterServiceTest, DroppedStoreTriesTheNextFloodfillAtOnce) {
  Start();
  const auto order = ByDistance(ctx->GetIdentHash(), AddFloodfills(3));
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    // The counter sits behind a shared_ptr because std::function needs a copyable target, which an
    // atomic is not. The sink also copies the hook for each message, and all copies must count
    // together.
    m_OnSend = [n = std::make_shared<std::atomic<int>>(0)](std::shared_ptr<I2NPMessage> msg) {
      if (++*n == 1) msg->Drop();  // the first one never left
    };
  }
  // the resend waits its real 1.6 s: a second store before that comes from the drop
  StartService({{TimerUse::eInitialPublish, 0.001}});
  // The bound of 1200 ms is below the 1600 ms of the resend timer, so a second store within it can
  // only come from the drop handler.
  ASSERT_TRUE(WaitFor([&] { return NumSent() >= 2; }, std::chrono::milliseconds(1200)));
  ctx->StopService();
  auto sent = SentCopy();
  // Dropping one message must lead to one more store, not to one from the handler and another from
  // the timer.
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, order[0]);
  EXPECT_EQ(sent[1].to, order[1]);
}

TEST_F(RouterServiceTest, PublishPathTable) {
  Start();
  uint8_t gw[32];
  RAND_bytes(gw, 32);
  // eDirect goes to the message sink, eTunnel to the fake outbound tunnel, and eNone reaches
  // neither.
  enum Path { eDirect, eTunnel, eNone };
  // The timeout is the delay Publish returns: 1600 for a direct store, the same plus both tunnel
  // latencies through tunnels, and 10000 when nothing could be sent. The unmeasured outbound
  // tunnel counts 250 ms for each of its 3 hops, so 1600 + 12 + 750 = 2362.
  struct Case {
    const char* name;
    i2p::RouterStatus status;
    bool connected, online, pool, restricted;
    Path path;
    uint64_t timeout;
    const char* line;
  } cases[] = {
      {"reachable floodfill", i2p::eRouterStatusOK, false, true, true, false, eDirect, 1600, nullptr},
      {"connected while Proxy", i2p::eRouterStatusProxy, true, true, true, false, eDirect, 1600, nullptr},
      {"connected while restricted", i2p::eRouterStatusOK, true, true, true, true, eDirect, 1600, nullptr},
      // inbound measured 12.4 ms -> 12, outbound 3 hops unmeasured -> 750
      {"Proxy through tunnels", i2p::eRouterStatusProxy, false, true, true, false, eTunnel, 1600 + 12 + 750, nullptr},
      {"Stan through tunnels", i2p::eRouterStatusStan, false, true, true, false, eTunnel, 2362, nullptr},
      {"restricted through tunnels", i2p::eRouterStatusOK, false, true, true, true, eTunnel, 2362, nullptr},
      {"no tunnels", i2p::eRouterStatusProxy, false, true, false, false, eNone, 10000,
       "Router: Can't publish our RouterInfo. No tunnels. Try again in 10000 milliseconds"},
      {"offline", i2p::eRouterStatusOK, true, false, true, false, eNone, 10000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the new floodfill as the only candidate, so the choice of target is certain in every
    // row.
    ClearNetDb();
    auto f = NewFloodfill();
    ASSERT_TRUE(AddRecord(f.hash, f.bytes.data(), f.bytes.size()));
    ctx->ChangeNetworkStatusV4(c.status);
    const IdentHash target = f.hash;
    // The only connected peer, if there is one, is the target. An existing connection is used even
    // where the status or restricted routes would otherwise call for tunnels.
    i2p::transport::transports.SetConnectedCheck([&](const IdentHash& h) { return c.connected && h == target; });
    i2p::transport::transports.SetOnline(c.online);
    if (c.restricted)
      i2p::transport::transports.RestrictRoutesToRouters({target});
    else
      i2p::transport::transports.RestrictRoutesToRouters({});
    // The pool exists in every row; without c.pool it just has no tunnels.
    auto pool = std::make_shared<FakePool>();
    if (c.pool) {
      pool->outbound = std::make_shared<FakeOutbound>(0, 3);
      pool->inbound = std::make_shared<FakeInbound>(gw, 4242, 12400, 2);
    }
    i2p::tunnel::tunnels.SetExploratoryPool(pool);
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Sent.clear();
    }
    LogCapture log("warn");
    // Called directly on this thread, with no service running, so the sends are complete when it
    // returns.
    EXPECT_EQ(ctx->Publish(), c.timeout);
    log.StopAndRead();
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1);
    }
    auto sent = SentCopy();
    ASSERT_EQ(sent.size(), c.path == eDirect ? 1u : 0u);
    // Together with the check before it, this makes the two ways exclusive: a store must not go
    // out both directly and through a tunnel.
    ASSERT_EQ(pool->outbound ? pool->outbound->sent.size() : 0u, c.path == eTunnel ? 1u : 0u);
    if (c.path == eDirect) {
      EXPECT_EQ(sent[0].to, target);
      ASSERT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPDatabaseStore);
      const uint8_t* p = sent[0].msg->GetPayload();
      // A token other than zero asks the floodfill for a DeliveryStatus, and the reply tunnel id
      // and gateway that follow the header say where to send it.
      EXPECT_NE(i2p::util::BufBE32(p + i2p::DATABASE_STORE_REPLY_TOKEN_OFFSET), 0u);
      // reply directly to us: tunnel id 0 and our ident hash
      EXPECT_EQ(i2p::util::BufBE32(p + i2p::DATABASE_STORE_HEADER_SIZE), 0u);
      EXPECT_EQ(0, std::memcmp(p + i2p::DATABASE_STORE_HEADER_SIZE + 4, ctx->GetIdentHash(), 32));
    }
    if (c.path == eTunnel) {
      const auto& s = pool->outbound->sent[0];
      EXPECT_EQ(s.to, target);
      // Tunnel id 0 addresses the floodfill itself and not a tunnel that starts there. The store
      // travels inside garlic, so the outbound endpoint sees only an encrypted message.
      EXPECT_EQ(s.tunnel, 0u);
      EXPECT_EQ(s.msg->GetTypeID(), i2p::eI2NPGarlic);
    }
    // a second attempt never picks a floodfill already tried
    if (c.online) {
      LogCapture again("warn");
      // The only floodfill was used up by the first attempt, so this one finds none and asks for a
      // retry in 10 seconds. That holds for the row without tunnels too: a floodfill counts as
      // tried once it is picked, even if nothing was sent. Offline, no floodfill is looked for, so
      // that row is left out.
      EXPECT_EQ(ctx->Publish(), 10000u);
      again.StopAndRead();
      EXPECT_EQ(again.Count("Router: Can't find floodfill to publish our RouterInfo"), 1);
    }
    // reset the excluded set between cases: a fresh cycle through a confirmation-less context
    i2p::transport::transports.RestrictRoutesToRouters({});
    // Each row begins with a new context, which has no floodfills excluded yet and none of the
    // previous row's network status.
    ctx = std::make_unique<RouterContext>();
    ctx->Initialise();
  }
}

}  // namespace
