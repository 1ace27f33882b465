// DatabaseStore and DatabaseLookup messages handed to the network database, checked against
// what reaches the transports (message sink) and the exploratory outbound tunnel; the
// lease-set table with its key rules and expiry. Clocks are injected.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "util/Base.h"
#include "util/BigEndian.h"
#include "data/Blinding.h"
#include "crypto/Crypto.h"
#include "crypto/CryptoTestUtil.h"
#include "garlic/GarlicTestUtil.h"
#include "util/Gzip.h"
#include "i2np/I2NPProtocol.h"
#include "data/LeaseSet.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbTestUtil.h"
#include "data/RouterInfoTestUtil.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

using namespace i2p::data;
using i2p::I2NPMessage;
using zorv_test::BuildPeerRecord;
using zorv_test::CaptureLog;
using zorv_test::MappingBytes;
using zorv_test::PutString;
using zorv_test::RandomKey;
using RawOptionsList = std::vector<std::pair<std::string, std::string>>;

namespace i2p {
namespace data {
// ident hashes in failure messages
static void PrintTo(const IdentHash& h, std::ostream* os) { *os << h.ToBase64(); }
}  // namespace data
}  // namespace i2p

namespace {

constexpr uint64_t kMidnight = 1799971200;  // 2027-01-15 00:00:00 UTC, seconds
constexpr uint64_t kNoon = kMidnight + 12 * 3600;
// Microseconds. SetTime fills it from seconds, while lease ends and record dates are in
// milliseconds, hence the factors of 1000 in the tests.
std::atomic<uint64_t> g_WallUs{0};
uint64_t FakeWall() { return g_WallUs; }

bool Has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// An identity with its signed record. The serialized bytes are kept so that a test can both send
// them and compare a reply with them.
struct Router {
  PrivateKeys keys;
  IdentHash hash;
  std::vector<uint8_t> bytes;
};

// The record is dated 60 seconds before kNoon whatever the fake clock says, so tests that move the
// clock to late evening use records that are about twelve hours old.
Router NewRouter(const std::string& caps = "LR", const std::string& host = "8.8.4.4") {
  Router r{PrivateKeys::CreateRandomKeys(7, 4), {}, {}};
  r.hash = r.keys.GetPublic()->GetIdentHash();
  r.bytes = BuildPeerRecord(r.keys, kNoon * 1000 - 60000, caps, "0.9.66", host);
  return r;
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& in) {
  i2p::util::GzipDeflater d;
  // Short or incompressible input can grow when deflated, so there are 128 spare bytes; the buffer
  // is then cut to the length Deflate returns.
  std::vector<uint8_t> out(in.size() + 128);
  out.resize(d.Deflate(in.data(), in.size(), out.data(), out.size()));
  return out;
}

// A signed type-1 lease set with leases ending at the given times (ms).
std::vector<uint8_t> LeaseSet1(const PrivateKeys& keys, const std::vector<uint64_t>& ends) {
  // Order of the fields: identity, 256 bytes of encryption key, a zeroed signing key, the lease
  // count, the leases and the signature. The two keys are filler.
  auto id = keys.GetPublic();
  std::vector<uint8_t> buf(id->GetFullLen());
  id->ToBuffer(buf.data(), buf.size());
  buf.insert(buf.end(), 256, 0x11);
  buf.insert(buf.end(), id->GetSigningPublicKeyLen(), 0);
  // The count is a single byte, so ends may hold at most 255 entries.
  buf.push_back(uint8_t(ends.size()));
  for (size_t i = 0; i < ends.size(); i++) {
    // One lease takes 44 bytes: 32 of gateway hash, 4 of tunnel id and 8 of end time. The gateway
    // filler and the id both vary with i.
    buf.insert(buf.end(), 32, uint8_t(0x20 + i));
    uint8_t b[12];
    i2p::util::PutBE32(b, uint32_t(100 + i));
    i2p::util::PutBE64(b + 4, ends[i]);
    buf.insert(buf.end(), b, b + 12);
  }
  // n is the signed length, everything before the signature. The buffer grows before Sign is
  // called because resizing can move it and would leave earlier pointers dangling.
  const size_t n = buf.size();
  buf.resize(n + id->GetSignatureLen());
  keys.Sign(buf.data(), n, buf.data() + n);
  return buf;
}

// A signed LeaseSet2 (store type 3) of exactly total bytes: one X25519 key, one lease, and
// properties padding it out.
std::vector<uint8_t> LeaseSet2OfSize(const PrivateKeys& keys, uint32_t published, size_t total) {
  auto id = keys.GetPublic();
  std::vector<uint8_t> buf(id->GetFullLen());
  id->ToBuffer(buf.data(), buf.size());
  uint8_t b[8];
  // The eight header bytes are the publication time in seconds, a lifetime of 600 seconds counted
  // from it, and flags of 0.
  i2p::util::PutBE32(b, published);
  i2p::util::PutBE16(b + 4, 600);
  i2p::util::PutBE16(b + 6, 0);
  buf.insert(buf.end(), b, b + 8);
  // Adds what is still to come besides the properties: 2 bytes of mapping length, a key count, 36
  // for the key (type, length, 32 bytes), a lease count, 40 for the lease and the signature. total
  // must not be smaller than this, or the unsigned subtraction below wraps; the remainder must be
  // 0 or at least 7, the cost of an entry with an empty value.
  const size_t fixed = buf.size() + 2 + 1 + 36 + 1 + 40 + keys.GetSignatureLen();
  size_t room = total - fixed;  // bytes of properties
  RawOptionsList props;
  for (int k = 0; room; k++) {
    // an entry costs 7 bytes plus its value (three-letter key)
    size_t value = room >= 7 + 255 + 8 ? 255 : room - 7;
    // With 263 to 269 bytes left, one entry would need a value above 255, which a one-byte length
    // cannot express. Holding back 8 bytes leaves room for a last entry with a one-byte value: 265
    // gives a value of 250, costs 257 and leaves 8.
    if (room > 7 + 255 && room < 7 + 255 + 8) value = room - 7 - 8;
    // Two letters counted in base 26 make distinct keys in ascending order, paa, pab and so on,
    // for up to 676 entries.
    char key[4] = {'p', char('a' + k / 26), char('a' + k % 26), 0};
    props.emplace_back(key, std::string(value, 'v'));
    room -= 7 + value;
  }
  auto m = MappingBytes(props);
  buf.insert(buf.end(), m.begin(), m.end());
  buf.push_back(1);
  i2p::util::PutBE16(b, 4);
  i2p::util::PutBE16(b + 2, 32);
  buf.insert(buf.end(), b, b + 4);
  buf.insert(buf.end(), 32, 0x42);
  buf.push_back(1);
  buf.insert(buf.end(), 32, 0x33);
  i2p::util::PutBE32(b, 9);
  // Lease ends are in seconds in this format, not milliseconds as in type 1, and 500 lies inside
  // the 600-second lifetime.
  i2p::util::PutBE32(b + 4, published + 500);
  buf.insert(buf.end(), b, b + 8);
  // The signature covers the store type byte followed by the set, but that byte is not part of the
  // stored buffer. It is therefore signed from a separate copy, and the signature is appended to
  // buf.
  std::vector<uint8_t> signedData(1, NETDB_STORE_TYPE_STANDARD_LEASESET2);
  signedData.insert(signedData.end(), buf.begin(), buf.end());
  const size_t n = buf.size();
  buf.resize(n + keys.GetSignatureLen());
  keys.Sign(signedData.data(), signedData.size(), buf.data() + n);
  return buf;
}

std::shared_ptr<I2NPMessage> Message(uint8_t type, const std::vector<uint8_t>& payload) {
  return i2p::CreateI2NPMessage(type, payload.data(), payload.size());
}

// The defaults let a test name only the leading fields. Tunnel and gateway have an effect only
// with a nonzero token, because StorePayload leaves them out otherwise.
struct StoreSpec {
  StoreSpec(IdentHash k = {}, uint8_t t = 0, uint32_t tok = 0, uint32_t tun = 0, IdentHash gw = {},
            std::vector<uint8_t> rec = {})
      : key(k), type(t), token(tok), tunnel(tun), gateway(gw), record(std::move(rec)) {}
  IdentHash key;
  uint8_t type;
  uint32_t token;
  uint32_t tunnel;
  IdentHash gateway;
  std::vector<uint8_t> record;  // after the header
};

// The header is 32 + 1 + 4 = 37 bytes without a reply token and 37 + 4 + 32 = 73 with one. The
// edge cases and the payload offsets in the tests rest on these two sizes.
std::vector<uint8_t> StorePayload(const StoreSpec& s) {
  std::vector<uint8_t> p(s.key.data(), s.key.data() + 32);
  p.push_back(s.type);
  uint8_t b[4];
  i2p::util::PutBE32(b, s.token);
  p.insert(p.end(), b, b + 4);
  if (s.token) {
    i2p::util::PutBE32(b, s.tunnel);
    p.insert(p.end(), b, b + 4);
    p.insert(p.end(), s.gateway.data(), s.gateway.data() + 32);
  }
  p.insert(p.end(), s.record.begin(), s.record.end());
  return p;
}

// A router record travels as a two-byte big-endian compressed length followed by the gzip data,
// unlike a lease set, which follows the header as it is.
std::vector<uint8_t> RouterInfoRecord(const std::vector<uint8_t>& ri) {
  auto z = Gzip(ri);
  std::vector<uint8_t> rec(2);
  i2p::util::PutBE16(rec.data(), uint16_t(z.size()));
  rec.insert(rec.end(), z.begin(), z.end());
  return rec;
}

struct LookupSpec {
  LookupSpec(IdentHash k, IdentHash f, uint8_t fl = 0, uint32_t tun = 0, std::vector<IdentHash> ex = {},
             std::vector<uint8_t> kb = {})
      : key(k), from(f), flags(fl), tunnel(tun), excluded(std::move(ex)), keyBlock(std::move(kb)) {}
  IdentHash key;
  IdentHash from;
  uint8_t flags;
  uint32_t tunnel;
  std::vector<IdentHash> excluded;
  std::vector<uint8_t> keyBlock;  // reply key, tag count, tags
};

// Without excluded peers or a key block the payload is 32 + 32 + 1 + 2 = 67 bytes, and 71 when a
// reply tunnel is named.
std::vector<uint8_t> LookupPayload(const LookupSpec& s) {
  std::vector<uint8_t> p(s.key.data(), s.key.data() + 32);
  p.insert(p.end(), s.from.data(), s.from.data() + 32);
  p.push_back(s.flags);
  uint8_t b[4];
  // Bit 0 of the flags decides whether the tunnel id is written; a tunnel set in the spec without
  // that bit does not reach the payload.
  if (s.flags & 1) {
    i2p::util::PutBE32(b, s.tunnel);
    p.insert(p.end(), b, b + 4);
  }
  i2p::util::PutBE16(b, uint16_t(s.excluded.size()));
  p.insert(p.end(), b, b + 2);
  for (const auto& h : s.excluded) p.insert(p.end(), h.data(), h.data() + 32);
  p.insert(p.end(), s.keyBlock.begin(), s.keyBlock.end());
  return p;
}

// Meant for shortening: an n above the size would pad the payload with zeros instead.
std::vector<uint8_t> Cut(std::vector<uint8_t> p, size_t n) {
  p.resize(n);
  return p;
}

IdentHash RandomHash() {
  IdentHash h;
  RAND_bytes(h.data(), 32);
  return h;
}

// Works out the XOR here instead of calling the library's metric, so the expected peer lists do
// not depend on the code they check.
IdentHash Distance(const IdentHash& a, const IdentHash& b) {
  IdentHash d;
  for (int i = 0; i < 32; i++) d.data()[i] = a.data()[i] ^ b.data()[i];
  return d;
}

// The n hashes closest to the routing key, leaving out the excluded.
std::vector<IdentHash> Closest(const std::vector<IdentHash>& all, const IdentHash& routingKey, size_t n,
                               const std::set<IdentHash>& excluded) {
  std::vector<IdentHash> v;
  for (const auto& h : all)
    if (!excluded.count(h)) v.push_back(h);
  std::sort(v.begin(), v.end(),
            [&](const IdentHash& a, const IdentHash& b) { return Distance(a, routingKey) < Distance(b, routingKey); });
  // Cuts only when there are too many; an unconditional resize would fill a short list with zero
  // hashes.
  if (v.size() > n) v.resize(n);
  return v;
}

struct Sent {
  IdentHash to;
  std::shared_ptr<I2NPMessage> msg;
};

struct TunnelSend {
  IdentHash gateway;
  uint32_t tunnel;
  std::shared_ptr<I2NPMessage> msg;
};

struct RecordingOutbound : i2p::tunnel::OutboundTunnel {
  void SendTunnelDataMsgTo(const uint8_t* gw, uint32_t tunnel, std::shared_ptr<I2NPMessage> msg) override {
    sends->push_back({IdentHash(gw), tunnel, std::move(msg)});
  }
  // Not owned. SetUp points it at the fixture's tunnelSends, which has to happen before the first
  // send because the pointer is used unchecked.
  std::vector<TunnelSend>* sends = nullptr;
};

// Hands out the same tunnel whatever the arguments ask for, so a message sent through the pool
// ends up in the recorder.
struct OnePool : i2p::tunnel::TunnelPool {
  std::shared_ptr<i2p::tunnel::OutboundTunnel> GetNextOutboundTunnel(std::shared_ptr<i2p::tunnel::OutboundTunnel>,
                                                                     uint8_t) const override {
    return outbound;
  }
  std::shared_ptr<i2p::tunnel::OutboundTunnel> outbound;
};

// Messages go straight into the handlers of db, and what they cause is collected at two exits:
// sent for the transports and tunnelSends for the outbound tunnel. SetUp prepares the pool but
// does not install it, so tests that need tunnels call SetExploratoryPool themselves.
class NetDbMessageTest : public testing::Test {
 protected:
  void SetUp() override {
    // The time is set before the clock source is installed, so the first reading is noon and not
    // zero.
    SetTime(kNoon);
    i2p::util::SetWallClockSource(FakeWall);
    // our own record only offers IPv6, so IPv4-only peers are not reachable from us
    own = NewRouter("LR", "2a01:4f8::1");
    ownRecord = std::make_shared<RouterInfo>(own.bytes.data(), own.bytes.size());
    NetDbEnvironment env;
    // Read through the lambda at each query, so a test can switch the role between messages
    // without setting the environment again.
    env.isFloodfill = [this] { return floodfill.load(); };
    env.ownRouterInfo = [this] { return ownRecord; };
    env.uptime = [] { return uint64_t(3600); };
    env.tunnelCreationSuccessRate = [] { return 0.5; };  // exploratory answers need not be proven
    db.SetEnvironment(std::move(env));
    i2p::SetLocalRouterInfoSource([this] { return std::shared_ptr<const RouterInfo>(ownRecord); });
    i2p::transport::transports.SetMessageSink(
        [this](const IdentHash& h, std::shared_ptr<I2NPMessage> m) { sent.push_back({h, std::move(m)}); });
    // Lets a test declare a peer connected by adding its hash to the set, without any real
    // session.
    i2p::transport::transports.SetConnectedCheck([this](const IdentHash& h) { return connected.count(h) > 0; });
    outbound->sends = &tunnelSends;
    pool->outbound = outbound;
  }
  void TearDown() override {
    // These hooks belong to global objects and hold lambdas that capture this fixture; left in
    // place they would refer to a destroyed object.
    i2p::transport::transports.SetMessageSink(nullptr);
    i2p::transport::transports.SetConnectedCheck(nullptr);
    i2p::tunnel::tunnels.SetExploratoryPool(nullptr);
    i2p::SetLocalRouterInfoSource(nullptr);
    i2p::util::SetWallClockSource(nullptr);
  }
  static void SetTime(uint64_t seconds) { g_WallUs = seconds * 1000000; }
  // A null from stands for a message that came directly from a peer; a tunnel there marks it as
  // received through that tunnel.
  void Store(const StoreSpec& s, std::shared_ptr<i2p::tunnel::InboundTunnel> from = nullptr) {
    auto m = Message(i2p::eI2NPDatabaseStore, StorePayload(s));
    m->from = std::move(from);
    db.HandleDatabaseStoreMsg(m);
  }
  void Lookup(const LookupSpec& s) { db.HandleDatabaseLookupMsg(Message(i2p::eI2NPDatabaseLookup, LookupPayload(s))); }
  // The capability f makes these records count as floodfills. The final check compares the total,
  // so the table must not contain floodfills beforehand. The hashes come back in order of
  // creation, not of distance.
  std::vector<IdentHash> AddFloodfills(int n) {
    std::vector<IdentHash> v;
    for (int i = 0; i < n; i++) {
      auto r = NewRouter("fLR");
      EXPECT_TRUE(db.AddRouterInfo(r.bytes.data(), r.bytes.size()));
      v.push_back(r.hash);
    }
    EXPECT_EQ(db.GetNumFloodfills(), n);
    return v;
  }
  std::vector<IdentHash> SentTo() const {
    std::vector<IdentHash> v;
    for (const auto& s : sent) v.push_back(s.to);
    return v;
  }

  NetDb db;
  std::atomic<bool> floodfill{false};
  Router own;
  std::shared_ptr<RouterInfo> ownRecord;
  std::set<IdentHash> connected;
  std::vector<Sent> sent;
  std::vector<TunnelSend> tunnelSends;
  std::shared_ptr<RecordingOutbound> outbound = std::make_shared<RecordingOutbound>();
  std::shared_ptr<OnePool> pool = std::make_shared<OnePool>();
};

// ---------------------------------------------------------------------------------------
// DatabaseStore: sizes and refusals

TEST_F(NetDbMessageTest, StoreRefusedAtItsEdges) {
  const auto key = RandomHash();
  auto zipped = [](size_t n) { return Gzip(std::vector<uint8_t>(n, 'a')); };
  // The length prefix is independent of the body, so a case can claim more bytes than it carries.
  auto withLength = [](uint16_t z, std::vector<uint8_t> body) {
    std::vector<uint8_t> rec(2);
    i2p::util::PutBE16(rec.data(), z);
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
  };
  struct Case {
    // A refused store sends nothing and stores nothing, so the log fragment in line is what tells
    // one reason for refusal from another.
    const char* name;
    std::vector<uint8_t> payload;
    bool floodfill;
    const char* line;
  };
  StoreSpec zeroKey;
  zeroKey.record = {0, 0};
  StoreSpec ri{key};
  StoreSpec ls{key, 1};
  // With a token the header needs 73 bytes, so cutting this payload to 72 leaves it one byte
  // short.
  StoreSpec tok{key, 0, 7};
  // Tunnel 0 and a gateway would normally bring a direct confirmation, yet this token value must
  // bring none, which the check for an empty sent list covers.
  StoreSpec noConfirm{key, 0, 0xFFFFFFFF, 0, RandomHash()};
  auto big = ri;
  // The body really has 3073 bytes, so the limit of 3072 is the reason for the refusal and not a
  // missing byte.
  big.record = withLength(3073, std::vector<uint8_t>(3073, 0));
  auto beyond = ri;
  beyond.record = withLength(100, std::vector<uint8_t>(99, 0));
  auto exact = ri;
  // A run of equal bytes compresses to far less than 3072, so these two records pass the length
  // check and fail at inflation. The expected line for 3072 leaves the logged number open; for
  // 3073 it is 0.
  exact.record = withLength(uint16_t(zipped(3072).size()), zipped(3072));
  auto over = ri;
  over.record = withLength(uint16_t(zipped(3073).size()), zipped(3073));
  auto longLs = ls;
  // One byte over the limit of 4096; the log counts the header too, 4097 + 37 = 4134.
  longLs.record.assign(4097, 0);
  auto lsNotFloodfill = ls;
  lsNotFloodfill.record.assign(10, 0);
  std::vector<Case> cases = {
      {"36 bytes", Cut(StorePayload(ri), 36), false,
       "NetDb: Database store msg is too short 36. Dropped"},
      {"zero key", StorePayload(zeroKey), false, "NetDb: Database store with zero ident, dropped"},
      {"37 bytes RouterInfo", StorePayload(ri), false, "NetDb: Invalid RouterInfo length 0"},
      {"37 bytes lease set", StorePayload(ls), true, "is not that destination's. Refused"},
      {"token, 72 bytes", Cut(StorePayload(tok), 72), false,
       "NetDb: Database store msg with reply token is too short 72. Dropped"},
      {"token FFFFFFFF, 73 bytes", StorePayload(noConfirm), false, "NetDb: Invalid RouterInfo length 0"},
      {"length above 3072", StorePayload(big), false, "NetDb: Invalid RouterInfo length 3073"},
      {"length beyond payload", StorePayload(beyond), false, "NetDb: Invalid RouterInfo length 100"},
      {"inflates to 3072", StorePayload(exact), false, "NetDb: Decompression failed "},
      {"inflates beyond 3072", StorePayload(over), false, "NetDb: Decompression failed 0"},
      {"lease set above 4096", StorePayload(longLs), true, "NetDb: Database store message is too long 4134"},
      {"lease set, not floodfill", StorePayload(lsNotFloodfill), false,
       "NetDb: Not Floodfill, LeaseSet store request ignored for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    floodfill = c.floodfill;
    sent.clear();
    // Goes to the handler as raw bytes and not through Store, since a payload that has been cut
    // cannot be described by a StoreSpec.
    auto log = CaptureLog([&] { db.HandleDatabaseStoreMsg(Message(i2p::eI2NPDatabaseStore, c.payload)); });
    EXPECT_TRUE(Has(log, c.line)) << log;
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(db.GetNumLeaseSets(), 0);
    EXPECT_FALSE(db.FindRouter(key));
  }
}

// Walks through the ways a confirmation can travel: directly for tunnel 0, wrapped for the gateway
// if that router is connected or unknown, through an outbound tunnel if it is known but
// unreachable, and not at all without a tunnel.
TEST_F(NetDbMessageTest, StoreConfirmationGoesToTheNamedGateway) {
  i2p::tunnel::tunnels.SetExploratoryPool(pool);
  auto known = NewRouter();  // IPv4 only: not reachable from our IPv6-only record
  ASSERT_TRUE(db.AddRouterInfo(known.bytes.data(), known.bytes.size()));
  struct Case {
    const char* name;
    uint32_t tunnel;
    IdentHash gateway;
    bool connected, withPool;
    enum { kDirect, kGatewayMsg, kOutbound, kNone } route;
  };
  const std::vector<Case> cases = {
      {"tunnel 0", 0, known.hash, false, true, Case::kDirect},
      {"connected gateway", 77, known.hash, true, true, Case::kGatewayMsg},
      {"unknown gateway", 78, RandomHash(), false, true, Case::kGatewayMsg},
      {"unreachable gateway", 79, known.hash, false, true, Case::kOutbound},
      {"unreachable, no tunnels", 80, known.hash, false, false, Case::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    tunnelSends.clear();
    connected.clear();
    if (c.connected) connected.insert(c.gateway);
    i2p::tunnel::tunnels.SetExploratoryPool(c.withPool ? pool : nullptr);
    // The tunnel number makes the token differ between cases, for example 0x01020351 for tunnel
    // 77, so a reply to another case would not match.
    const uint32_t token = 0x01020304u + c.tunnel;
    // The record is empty, so the store itself fails; the confirmation is expected all the same,
    // because it goes out before the record is examined.
    StoreSpec s{RandomHash(), 0, token, c.tunnel, c.gateway, {}};
    auto log = CaptureLog([&] { Store(s); });
    switch (c.route) {
      case Case::kDirect:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, c.gateway);
        EXPECT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPDeliveryStatus);
        EXPECT_EQ(i2p::util::BufBE32(sent[0].msg->GetPayload()), token);
        break;
      case Case::kGatewayMsg: {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, c.gateway);
        ASSERT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPTunnelGateway);
        const uint8_t* p = sent[0].msg->GetPayload();
        EXPECT_EQ(i2p::util::BufBE32(p), c.tunnel);
        // Four bytes of tunnel id and two of length precede the carried message, whose first
        // header byte is its type.
        EXPECT_EQ(p[6], i2p::eI2NPDeliveryStatus);  // the header of the carried message
        // The inner header is 16 bytes long, so the token sits at offset 6 + 16 = 22.
        EXPECT_EQ(i2p::util::BufBE32(p + 6 + 16), token);
        EXPECT_TRUE(tunnelSends.empty());
        break;
      }
      case Case::kOutbound:
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(tunnelSends.size(), 1u);
        EXPECT_EQ(tunnelSends[0].gateway, c.gateway);
        EXPECT_EQ(tunnelSends[0].tunnel, c.tunnel);
        EXPECT_EQ(tunnelSends[0].msg->GetTypeID(), i2p::eI2NPDeliveryStatus);
        EXPECT_EQ(i2p::util::BufBE32(tunnelSends[0].msg->GetPayload()), token);
        break;
      case Case::kNone:
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(tunnelSends.empty());
        EXPECT_TRUE(Has(log, "NetDb: No outbound tunnels for DatabaseStore reply found")) << log;
        break;
    }
  }
}

TEST_F(NetDbMessageTest, OwnRecordIsConfirmedThenDropped) {
  const auto gw = RandomHash();
  StoreSpec s{own.hash, 0, 99, 0, gw, RouterInfoRecord(own.bytes)};
  auto log = CaptureLog([&] { Store(s); });
  // The record is valid and the tunnel is 0, so the one message is the direct confirmation; it
  // must leave before the check for our own hash ends the processing.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, gw);
  EXPECT_EQ(i2p::util::BufBE32(sent[0].msg->GetPayload()), 99u);
  EXPECT_TRUE(Has(log, "NetDb: Database store with own RouterInfo received, dropped")) << log;
  EXPECT_FALSE(db.FindRouter(own.hash));
}

TEST_F(NetDbMessageTest, RouterInfoStoreUnderAnotherKeyIsRefused) {
  auto r = NewRouter();
  const auto victim = RandomHash();
  // The record is validly signed, so the foreign key alone can refuse it. The second store sends
  // the same bytes under their own hash and succeeds.
  Store({victim, 0, 0, 0, {}, RouterInfoRecord(r.bytes)});
  EXPECT_FALSE(db.FindRouter(victim));
  Store({r.hash, 0, 0, 0, {}, RouterInfoRecord(r.bytes)}, std::make_shared<i2p::tunnel::InboundTunnel>(
                                                               RandomHash().data(), 5, uint32_t(kNoon)));
  EXPECT_TRUE(db.FindRouter(r.hash)) << "a RouterInfo store through a tunnel is processed";
}

// ---------------------------------------------------------------------------------------
// Flooding

TEST_F(NetDbMessageTest, FloodingToClosestFloodfillsAroundMidnight) {
  floodfill = true;
  const auto floodfills = AddFloodfills(10);
  struct Case {
    const char* name;
    uint64_t time;
    bool leaseSet;
    uint32_t token;
    // Marks the times near midnight at which tomorrow's closest floodfills are served too. In the
    // table a router record is still on today's key at 23:15 and on both at 23:16; for a lease set
    // the change falls between 23:50 and 23:52.
    bool nextDay;
  };
  const std::vector<Case> cases = {
      {"RouterInfo at noon", kNoon, false, 5, false},
      {"RouterInfo at 23:15", kMidnight + 23 * 3600 + 15 * 60, false, 5, false},
      {"RouterInfo at 23:16", kMidnight + 23 * 3600 + 16 * 60, false, 5, true},
      {"RouterInfo at 23:55", kMidnight + 23 * 3600 + 55 * 60, false, 5, true},
      {"RouterInfo without token", kNoon, false, 0, false},
      {"lease set at 23:40", kMidnight + 23 * 3600 + 40 * 60, true, 5, false},
      {"lease set at 23:50", kMidnight + 23 * 3600 + 50 * 60, true, 5, false},
      {"lease set at 23:52", kMidnight + 23 * 3600 + 52 * 60, true, 5, true},
      {"lease set without token", kNoon, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTime(c.time);
    sent.clear();
    StoreSpec s;
    s.token = c.token;
    s.gateway = RandomHash();
    if (c.leaseSet) {
      // A new identity in each round keeps the store from being taken for one that is already
      // known.
      auto keys = PrivateKeys::CreateRandomKeys(7, 0);
      s.key = keys.GetPublic()->GetIdentHash();
      s.type = 1;
      // The lease ends ten minutes after the case's own time, so the set is current whatever hour
      // the clock shows.
      s.record = LeaseSet1(keys, {c.time * 1000 + 600000});
    } else {
      // The default capabilities contain no f, so the routers stored here do not join the ten
      // floodfills that the expected list is built from.
      auto r = NewRouter();
      s.key = r.hash;
      s.record = RouterInfoRecord(r.bytes);
    }
    Store(s);
    std::vector<IdentHash> flooded;
    for (const auto& m : sent) {
      // The confirmation leaves through the same sink and must not be counted as a flood.
      if (m.msg->GetTypeID() != i2p::eI2NPDatabaseStore) continue;
      flooded.push_back(m.to);
      const uint8_t* p = m.msg->GetPayload();
      EXPECT_EQ(IdentHash(p), s.key);
      EXPECT_EQ(p[32], s.type);
      EXPECT_EQ(i2p::util::BufBE32(p + 33), 0u) << "floods carry no reply token";
      // A flood copy has the short 37-byte header, so the record starts at offset 37 even though
      // the incoming store carried a token.
      ASSERT_EQ(m.msg->GetPayloadLength(), 37 + s.record.size());
      EXPECT_EQ(std::memcmp(p + 37, s.record.data(), s.record.size()), 0);
    }
    std::vector<IdentHash> want;
    // Without a reply token the expected list stays empty: such a store is kept but not passed on.
    if (c.token) {
      const std::set<IdentHash> base{s.key, own.hash};
      want = Closest(floodfills, NetDbRoutingKey(s.key), 3, base);
      // Adds tomorrow's two closest after today's three. One that is already in today's list is
      // dropped without a replacement, so between three and five peers are expected, in exactly
      // this order.
      if (c.nextDay) {
        std::set<IdentHash> today(want.begin(), want.end());
        for (const auto& h : Closest(floodfills, NetDbRoutingKey(s.key, true), 2, base))
          if (!today.count(h)) want.push_back(h);
      }
    }
    EXPECT_EQ(flooded, want);
  }
}

TEST_F(NetDbMessageTest, NotFloodedByNonFloodfill) {
  // With four floodfills in the table there are peers to flood to, so the missing floods are due
  // to our own role.
  AddFloodfills(4);
  auto r = NewRouter();
  Store({r.hash, 0, 5, 0, RandomHash(), RouterInfoRecord(r.bytes)});
  EXPECT_TRUE(db.FindRouter(r.hash));
  ASSERT_EQ(sent.size(), 1u) << "only the confirmation";
  EXPECT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPDeliveryStatus);
}

// ---------------------------------------------------------------------------------------
// Lease-set table

TEST_F(NetDbMessageTest, LeaseSetKeyMustBeTheSetsOwn) {
  floodfill = true;
  const uint64_t now = kNoon * 1000;
  auto victim = PrivateKeys::CreateRandomKeys(7, 0);
  auto attacker = PrivateKeys::CreateRandomKeys(7, 0);
  const auto vh = victim.GetPublic()->GetIdentHash();
  const auto original = LeaseSet1(victim, {now + 600000});
  ASSERT_TRUE(db.AddLeaseSet(vh, original.data(), original.size()));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool updated;
  };
  // The rows run in order against one table: the first two must leave the original ending at now +
  // 600000, and the third replaces it with a set ending at now + 700000.
  const std::vector<Case> cases = {
      {"another destination's newer set", LeaseSet1(attacker, {now + 900000}), false},
      {"an older set of its own", LeaseSet1(victim, {now + 300000}), false},
      {"a newer set of its own", LeaseSet1(victim, {now + 700000}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = db.FindLeaseSet(vh);
    ASSERT_TRUE(before);
    // The bytes are copied before the update so that the comparison does not depend on whether the
    // stored object is changed in place or replaced.
    const std::vector<uint8_t> stored(before->GetBuffer(), before->GetBuffer() + before->GetBufferLen());
    EXPECT_EQ(db.AddLeaseSet(vh, c.bytes.data(), c.bytes.size()), c.updated);
    auto after = db.FindLeaseSet(vh);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->GetIdentHash(), vh);
    const std::vector<uint8_t> now2(after->GetBuffer(), after->GetBuffer() + after->GetBufferLen());
    // Holds in both directions: the offered bytes are in the table after an accepted update and
    // are not there after a refused one.
    EXPECT_EQ(now2 == c.bytes, c.updated);
    if (!c.updated) {
      EXPECT_EQ(now2, stored);
    }
  }
  EXPECT_EQ(db.GetNumLeaseSets(), 1);
}

TEST_F(NetDbMessageTest, LeaseSet2StoreRules) {
  const uint32_t now = uint32_t(kNoon);
  auto keys = PrivateKeys::CreateRandomKeys(7, 4);
  const auto h = keys.GetPublic()->GetIdentHash();
  auto encKey = std::make_shared<i2p::crypto::LocalEncryptionKey>(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  encKey->GenerateKeys();
  auto tunnels = [&] {
    InboundTunnels t;
    t.push_back(std::make_shared<i2p::tunnel::InboundTunnel>(RandomHash().data(), 9, now - 100));
    return t;
  }();
  // The bytes are copied out because the set that owns the buffer ends with the lambda.
  auto make = [&](uint32_t published, bool isPublic) {
    LocalLeaseSet2 ls(3, keys, {encKey}, tunnels, isPublic, published);
    return std::vector<uint8_t>(ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
  };
  const auto first = make(now - 10, true);
  struct Case {
    const char* name;
    IdentHash key;
    std::vector<uint8_t> bytes;
    bool result;
    int numAfter;
  };
  // The rows build on each other. An equal publication time is not newer and is refused; the last
  // row returns false and yet changes the table, because an unpublished set takes the stored one
  // out.
  const std::vector<Case> cases = {
      {"under another key", RandomHash(), first, false, 0},
      {"stored", h, first, true, 1},
      {"same publication time", h, first, false, 1},
      {"newer", h, make(now - 5, true), true, 1},
      {"unpublished removes it", h, make(now, false), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db.AddLeaseSet2(c.key, c.bytes.data(), c.bytes.size(), 3), c.result);
    EXPECT_EQ(db.GetNumLeaseSets(), c.numAfter);
  }

  // an encrypted set is stored under the hash of its blinded key
  auto inner = std::make_shared<LocalLeaseSet2>(3, keys, LocalEncryptionKeys{encKey}, tunnels, true, now, true);
  LocalEncryptedLeaseSet2 enc(inner, keys);
  // If encryption had produced nothing, the refusal checked next would pass for the wrong reason.
  ASSERT_GT(enc.GetBufferLen(), 0u);
  // Under the plain destination hash the same bytes that are accepted one line later must be
  // refused.
  EXPECT_FALSE(db.AddLeaseSet2(h, enc.GetBuffer(), enc.GetBufferLen(), 5));
  EXPECT_TRUE(db.AddLeaseSet2(enc.GetStoreHash(), enc.GetBuffer(), enc.GetBufferLen(), 5));
  EXPECT_TRUE(db.FindLeaseSet(enc.GetStoreHash()));
}

TEST_F(NetDbMessageTest, LargestLeaseSetIsStoredAndServedWhole) {
  floodfill = true;
  // Gives the store peers it could be flooded to, so that the single message seen afterwards shows
  // that the flood was left out.
  AddFloodfills(3);
  auto keys = PrivateKeys::CreateRandomKeys(7, 4);
  const auto h = keys.GetPublic()->GetIdentHash();
  const auto largest = LeaseSet2OfSize(keys, uint32_t(kNoon), 4096);
  ASSERT_EQ(largest.size(), 4096u);
  // with a reply token the flood copy would not fit a 4096-byte message: confirmed, not flooded
  StoreSpec s{h, 3, 11, 0, RandomHash(), largest};
  auto log = CaptureLog([&] { Store(s); });
  ASSERT_TRUE(db.FindLeaseSet(h)) << log;
  EXPECT_TRUE(Has(log, "NetDb: Database store message is too long 4151")) << log;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPDeliveryStatus);

  sent.clear();
  // Type 0x04 asks for a lease set, and without the tunnel bit the answer goes straight to the
  // requester.
  Lookup({h, RandomHash(), 0x04});
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = sent[0].msg;
  ASSERT_EQ(m->GetTypeID(), i2p::eI2NPDatabaseStore);
  // The reply carries no token, so its payload is 37 + 4096 = 4133 bytes.
  ASSERT_EQ(m->GetPayloadLength(), 37 + largest.size());
  EXPECT_LE(m->len, m->maxLen);
  EXPECT_EQ(m->GetPayload()[32], 3);
  EXPECT_EQ(std::memcmp(m->GetPayload() + 37, largest.data(), largest.size()), 0);

  // one byte more is refused before it is parsed
  auto keys2 = PrivateKeys::CreateRandomKeys(7, 4);
  const auto h2 = keys2.GetPublic()->GetIdentHash();
  // The set is well formed and signed apart from its size, 4097 + 37 = 4134 bytes with the header,
  // so the limit is what stops it.
  log = CaptureLog([&] { Store({h2, 3, 0, 0, {}, LeaseSet2OfSize(keys2, uint32_t(kNoon), 4097)}); });
  EXPECT_TRUE(Has(log, "NetDb: Database store message is too long 4134")) << log;
  EXPECT_FALSE(db.FindLeaseSet(h2));
}

TEST_F(NetDbMessageTest, LeaseSetStoreThroughTunnelIsIgnored) {
  floodfill = true;
  auto keys = PrivateKeys::CreateRandomKeys(7, 0);
  const auto h = keys.GetPublic()->GetIdentHash();
  StoreSpec s{h, 1, 0, 0, {}, LeaseSet1(keys, {kNoon * 1000 + 600000})};
  auto log = CaptureLog(
      [&] { Store(s, std::make_shared<i2p::tunnel::InboundTunnel>(RandomHash().data(), 5, uint32_t(kNoon))); });
  EXPECT_FALSE(db.FindLeaseSet(h));
  EXPECT_FALSE(Has(log, "Store request: LeaseSet")) << log;
  // The same message without a tunnel is stored, which shows that the record was valid and that
  // the route decided the first outcome.
  Store(s);
  EXPECT_TRUE(db.FindLeaseSet(h));
}

TEST_F(NetDbMessageTest, LeaseSetExpiry) {
  const uint64_t now = kNoon * 1000;
  struct Case {
    // Time from now until the set expires, not until its lease ends; the loop subtracts the
    // threshold to get the lease end.
    uint64_t aheadMs;
    bool kept;
  };
  // The clean-up acts ahead of the expiry: a set with 50 seconds left is already removed, while
  // one with 52 seconds stays.
  const std::vector<Case> cases = {{50000, false}, {52000, true}, {600000, true}};
  std::vector<IdentHash> hashes;
  for (const auto& c : cases) {
    auto keys = PrivateKeys::CreateRandomKeys(7, 0);
    hashes.push_back(keys.GetPublic()->GetIdentHash());
    // a type-1 set expires the lease threshold after its last lease ends
    auto bytes = LeaseSet1(keys, {now + c.aheadMs - LEASE_ENDDATE_THRESHOLD});
    ASSERT_TRUE(db.AddLeaseSet(hashes.back(), bytes.data(), bytes.size()));
    // Confirms the expiry before the clean-up runs, so a change in how it is calculated fails here
    // and not as a puzzling removal.
    ASSERT_EQ(db.FindLeaseSet(hashes.back())->GetExpirationTime(), now + c.aheadMs);
  }
  db.ManageLeaseSets();
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(db.FindLeaseSet(hashes[i]) != nullptr, cases[i].kept) << i;
}

// ---------------------------------------------------------------------------------------
// DatabaseLookup

TEST_F(NetDbMessageTest, LookupRefusedAtItsEdges) {
  const auto key = RandomHash();
  // Complete at 67 bytes. Cut to 64 it loses the flags byte as well; cut to 66 it has the flags
  // but not the whole count of excluded peers.
  LookupSpec plain{key, RandomHash()};
  // Bit 0 adds the tunnel id, which raises the minimum to 71 bytes, so the cut to 70 is one short.
  LookupSpec viaTunnel{key, RandomHash(), 1, 5};
  LookupSpec zero{IdentHash(), RandomHash()};
  LookupSpec many{key, RandomHash()};
  // One hash repeated 513 times: the count is what exceeds the limit. LookupAnswers shows that 512
  // are accepted.
  many.excluded.assign(513, RandomHash());
  LookupSpec claims{key, RandomHash()};
  claims.excluded.assign(3, RandomHash());
  auto claimsBytes = LookupPayload(claims);
  // Three excluded peers need 67 + 96 = 163 bytes; with 162 the count promises more than the
  // payload holds.
  claimsBytes.resize(claimsBytes.size() - 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"64 bytes", Cut(LookupPayload(plain), 64), "NetDb: DatabaseLookup message is too short 64"},
      {"zero key", LookupPayload(zero), "NetDb: DatabaseLookup for zero ident. Ignored"},
      {"66 bytes", Cut(LookupPayload(plain), 66), "NetDb: DatabaseLookup message is too short for its flags"},
      {"70 bytes via tunnel", Cut(LookupPayload(viaTunnel), 70),
       "NetDb: DatabaseLookup message is too short for its flags"},
      {"513 excluded", LookupPayload(many), "NetDb: Number of excluded peers513 is too much"},
      {"excluded beyond payload", claimsBytes, "NetDb: Number of excluded peers3 is too much"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    auto log = CaptureLog([&] { db.HandleDatabaseLookupMsg(Message(i2p::eI2NPDatabaseLookup, c.payload)); });
    EXPECT_TRUE(Has(log, c.line)) << log;
    EXPECT_TRUE(sent.empty());
  }
}

TEST_F(NetDbMessageTest, LookupAnswers) {
  const auto floodfills = AddFloodfills(6);
  auto router = NewRouter();
  ASSERT_TRUE(db.AddRouterInfo(router.bytes.data(), router.bytes.size()));
  // Kept apart from the floodfills because an exploratory lookup is answered with these routers
  // and the other search replies with floodfills.
  std::vector<IdentHash> plainRouters{router.hash};
  for (int i = 0; i < 3; i++) {
    auto r = NewRouter();
    ASSERT_TRUE(db.AddRouterInfo(r.bytes.data(), r.bytes.size()));
    plainRouters.push_back(r.hash);
  }
  auto lsKeys = PrivateKeys::CreateRandomKeys(7, 0);
  const auto lsHash = lsKeys.GetPublic()->GetIdentHash();
  const auto lsBytes = LeaseSet1(lsKeys, {kNoon * 1000 + 600000});
  ASSERT_TRUE(db.AddLeaseSet(lsHash, lsBytes.data(), lsBytes.size()));
  // a lease set stored under the router's hash as well (as a floodfill may hold both)
  const auto unknown = RandomHash();

  enum Reply { kRouterInfo, kLeaseSet, kSearchFloodfills, kSearchRouters, kNothing };
  struct Case {
    const char* name;
    bool floodfill;
    IdentHash key;
    // The lookup type in the flags: 0x04 asks for a lease set, 0x08 for a router record, 0x00 for
    // either, and 0x0C is exploratory.
    uint8_t type;
    size_t numExcluded;
    Reply reply;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"RouterInfo lookup", false, router.hash, 0x08, 0, kRouterInfo, nullptr},
      {"any lookup of a router", true, router.hash, 0x00, 0, kRouterInfo, nullptr},
      {"lease set lookup", true, lsHash, 0x04, 0, kLeaseSet, nullptr},
      {"any lookup of a lease set", true, lsHash, 0x00, 0, kLeaseSet, nullptr},
      {"lease set lookup, not floodfill", false, lsHash, 0x04, 0, kNothing,
       "NetDb: Explicit LeaseSet lookup to non-floodfill dropped"},
      {"any lookup of a lease set, not floodfill", false, lsHash, 0x00, 0, kSearchFloodfills, nullptr},
      {"unknown RouterInfo", false, unknown, 0x08, 2, kSearchFloodfills, nullptr},
      {"unknown, 512 excluded", true, unknown, 0x00, 512, kSearchFloodfills, nullptr},
      {"exploratory, not floodfill", false, unknown, 0x0C, 0, kNothing,
       "NetDb: Exploratory lookup to non-floodfill dropped"},
      {"exploratory", true, unknown, 0x0C, 1, kSearchRouters, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    floodfill = c.floodfill;
    sent.clear();
    LookupSpec s{c.key, RandomHash(), c.type};
    // Hides the fixture's tunnel pool of the same name; here it is the list of peers that the
    // search reply is drawn from.
    const auto& pool = c.reply == kSearchRouters ? plainRouters : floodfills;
    // Takes the excluded peers from the expected list first and fills up with unknown hashes. With
    // 512 all six floodfills are excluded and the reply has to be empty; with 2 the closest three
    // of the remaining four are due.
    for (size_t i = 0; i < c.numExcluded; i++) s.excluded.push_back(i < pool.size() ? pool[i] : RandomHash());
    auto log = CaptureLog([&] { Lookup(s); });
    if (c.line) {
      EXPECT_TRUE(Has(log, c.line)) << log;
    }
    if (c.reply == kNothing) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, s.from);
    const auto& m = sent[0].msg;
    const uint8_t* p = m->GetPayload();
    EXPECT_EQ(IdentHash(p), c.key);
    std::set<IdentHash> excluded(s.excluded.begin(), s.excluded.end());
    switch (c.reply) {
      case kRouterInfo: {
        ASSERT_EQ(m->GetTypeID(), i2p::eI2NPDatabaseStore);
        EXPECT_EQ(p[32], 0);
        i2p::util::GzipInflater inflater;
        std::vector<uint8_t> out(3072);
        // The two-byte compressed length follows the 37-byte header, so the gzip data starts at
        // 39. The result must equal the router's original bytes.
        const size_t n = inflater.Inflate(p + 39, i2p::util::BufBE16(p + 37), out.data(), out.size());
        out.resize(n);
        EXPECT_EQ(out, router.bytes);
        break;
      }
      case kLeaseSet:
        ASSERT_EQ(m->GetTypeID(), i2p::eI2NPDatabaseStore);
        EXPECT_EQ(p[32], 1);
        ASSERT_EQ(m->GetPayloadLength(), 37 + lsBytes.size());
        EXPECT_EQ(std::memcmp(p + 37, lsBytes.data(), lsBytes.size()), 0);
        break;
      case kSearchFloodfills:
      case kSearchRouters: {
        ASSERT_EQ(m->GetTypeID(), i2p::eI2NPDatabaseSearchReply);
        std::vector<IdentHash> listed;
        // Byte 32 holds the number of peers, and their hashes of 32 bytes each follow from offset
        // 33.
        for (int i = 0; i < p[32]; i++) listed.push_back(IdentHash(p + 33 + 32 * i));
        auto want = Closest(pool, NetDbRoutingKey(c.key), c.reply == kSearchRouters ? 16 : 3, excluded);
        // The order of an exploratory answer is left open, so both lists are sorted by hash first.
        // Three floodfills are compared in order of distance.
        if (c.reply == kSearchRouters) {
          std::sort(listed.begin(), listed.end());
          std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(listed, want);
        break;
      }
      case kNothing:
        break;
    }
  }
}

TEST_F(NetDbMessageTest, LookupReplyRoutes) {
  auto known = NewRouter();  // IPv4 only: not reachable from us
  ASSERT_TRUE(db.AddRouterInfo(known.bytes.data(), known.bytes.size()));
  struct Case {
    const char* name;
    IdentHash from;
    uint8_t flags;
    uint32_t tunnel;
    bool connected, withPool;
    enum { kDirect, kGatewayMsg, kOutbound, kNone } route;
  };
  // Type 0x09 is a router lookup (0x08) with the reply-tunnel bit (0x01). In the second row 0x10
  // asks for encryption without naming a tunnel, and the answer goes out directly and unencrypted.
  const std::vector<Case> cases = {
      {"no tunnel", known.hash, 0x08, 0, false, true, Case::kDirect},
      {"encryption asked, no tunnel", known.hash, 0x08 | 0x10, 0, false, true, Case::kDirect},
      {"tunnel, connected", known.hash, 0x09, 12, true, true, Case::kGatewayMsg},
      {"tunnel, unknown router", RandomHash(), 0x09, 13, false, true, Case::kGatewayMsg},
      {"tunnel, unreachable", known.hash, 0x09, 14, false, true, Case::kOutbound},
      {"tunnel, unreachable, no pool", known.hash, 0x09, 15, false, false, Case::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    tunnelSends.clear();
    connected.clear();
    if (c.connected) connected.insert(c.from);
    i2p::tunnel::tunnels.SetExploratoryPool(c.withPool ? pool : nullptr);
    // The key is a stored router in each case, so there is an answer to send and the cases differ
    // in its route alone.
    LookupSpec s{known.hash, c.from, c.flags, c.tunnel};
    auto log = CaptureLog([&] { Lookup(s); });
    switch (c.route) {
      case Case::kDirect:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, c.from);
        EXPECT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPDatabaseStore);
        break;
      case Case::kGatewayMsg:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, c.from);
        ASSERT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPTunnelGateway);
        EXPECT_EQ(i2p::util::BufBE32(sent[0].msg->GetPayload()), c.tunnel);
        EXPECT_EQ(sent[0].msg->GetPayload()[6], i2p::eI2NPDatabaseStore);
        break;
      case Case::kOutbound:
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(tunnelSends.size(), 1u);
        EXPECT_EQ(tunnelSends[0].gateway, c.from);
        EXPECT_EQ(tunnelSends[0].tunnel, c.tunnel);
        EXPECT_EQ(tunnelSends[0].msg->GetTypeID(), i2p::eI2NPDatabaseStore);
        break;
      case Case::kNone:
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(tunnelSends.empty());
        EXPECT_TRUE(Has(log, "NetDb: Can't send lookup reply to " + c.from.ToBase64() +
                                 ". Non reachable and no outbound tunnels"))
            << log;
        break;
    }
  }
}

TEST_F(NetDbMessageTest, EncryptedLookupReplies) {
  auto known = NewRouter();
  ASSERT_TRUE(db.AddRouterInfo(known.bytes.data(), known.bytes.size()));
  const auto from = RandomHash();  // not in the table: the reply goes directly
  std::vector<uint8_t> key(32), tag32(32), tag8(8);
  RAND_bytes(key.data(), 32);
  RAND_bytes(tag32.data(), 32);
  RAND_bytes(tag8.data(), 8);
  // Builds 32 bytes of key, a count and the tag: 41 bytes with the short tag, 65 with the long
  // one. The count is not tied to the tag, so a block can claim none, and cut takes bytes off the
  // end.
  auto block = [&](uint8_t count, const std::vector<uint8_t>& tag, size_t cut = 0) {
    std::vector<uint8_t> b = key;
    b.push_back(count);
    b.insert(b.end(), tag.begin(), tag.end());
    b.resize(b.size() - cut);
    return b;
  };
  struct Case {
    const char* name;
    uint8_t flags;
    std::vector<uint8_t> keyBlock;
    const char* dropLine;  // null: an encrypted reply goes out
  };
  const std::vector<Case> cases = {
      {"ECIES tag", 0x10 | 0x09, block(1, tag8), nullptr},
      {"ElGamal/AES tag", 0x02 | 0x09, block(1, tag32), nullptr},
      {"ECIES, block one byte short", 0x10 | 0x09, block(1, tag8, 1),
       "NetDb: DatabaseLookup reply key block is truncated"},
      {"ElGamal/AES, block one byte short", 0x02 | 0x09, block(1, tag32, 1),
       "NetDb: DatabaseLookup reply key block is truncated"},
      {"no tags", 0x10 | 0x09, block(0, tag8), "NetDb: Encrypted reply requested but no tags provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    LookupSpec s{known.hash, from, c.flags, 21, {}, c.keyBlock};
    auto log = CaptureLog([&] { Lookup(s); });
    if (c.dropLine) {
      EXPECT_TRUE(Has(log, c.dropLine)) << log;
      EXPECT_TRUE(sent.empty()) << "never sent in the clear";
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, from);
    ASSERT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPTunnelGateway);
    const uint8_t* p = sent[0].msg->GetPayload();
    EXPECT_EQ(i2p::util::BufBE32(p), 21u);
    // The inner message begins after the tunnel id and the length at offset 4, and is rebuilt here
    // so that the requester can process it like a received one.
    auto garlic = i2p::CreateI2NPMessageFromBuffer(p + 6, i2p::util::BufBE16(p + 4));
    ASSERT_EQ(garlic->GetTypeID(), i2p::eI2NPGarlic);
    // the requester opens it with the key and tag it sent
    garlictest::TestDestination requester({i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD});
    if (c.flags & 0x10) {
      uint64_t t;
      // Copied as raw memory, so the number holds the tag's bytes in the order in which they were
      // sent.
      std::memcpy(&t, tag8.data(), 8);
      requester.SubmitECIESx25519Key(key.data(), t);
    } else
      requester.SubmitSessionKey(key.data(), tag32.data());
    // The key and tag have to be registered before this call, since the requester finds the
    // decryption key by the tag at the front of the message.
    requester.HandleGarlicMessage(garlic);
    ASSERT_EQ(requester.received.size(), 1u);
    EXPECT_EQ(requester.received[0].type, i2p::eI2NPDatabaseStore);
    ASSERT_GE(requester.received[0].payload.size(), 32u);
    // A store starts with the key of its record, so these 32 bytes show that the decrypted answer
    // is the router that was asked for.
    EXPECT_EQ(IdentHash(requester.received[0].payload.data()), known.hash);
  }
}

}  // namespace
