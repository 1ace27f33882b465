// RouterInfo records: parsing of received and hand-made records, address judging, caps,
// the local record's writer and signing, address-table changes and the questions asked.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "util/Base.h"
#include "util/BigEndian.h"
#include "crypto/CryptoTestUtil.h"
#include "data/RouterInfo.h"
#include "data/RouterInfoTestUtil.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"

using namespace i2p::data;
using zorv_test::CaptureLog;
using zorv_test::MappingBytes;
using zorv_test::PutString;
using zorv_test::RandomKey;
using zorv_test::TestRouterKeys;
using Options = std::vector<std::pair<std::string, std::string>>;
using RI = RouterInfo;

namespace {

// Wall time in microseconds that FakeWall hands out. It sits at namespace scope because the clock
// hook is given a bare function, which has nowhere else to keep a value.
uint64_t g_FakeNowUs = 0;
uint64_t FakeWall() { return g_FakeNowUs; }
// Freezes the wall clock at a given millisecond for as long as the object lives. The destructor
// passes nullptr to take the hook out again, so a test that ends early through a failed ASSERT
// does not leave later tests with a stopped clock.
struct FakeClock {
  explicit FakeClock(uint64_t ms) {
    // The value is set before the hook is installed, so the first reading through FakeWall already
    // gives the wanted time.
    g_FakeNowUs = ms * 1000;
    i2p::util::SetWallClockSource(FakeWall);
  }
  ~FakeClock() { i2p::util::SetWallClockSource(nullptr); }
};


// One address before it is turned into bytes. The style is free text and the options are a plain
// list, so tests can write unknown styles, missing options or a key given twice.
struct RawAddress {
  std::string style;
  Options options;
};

const Options kGoodProperties = {{"caps", "LR"}, {"netId", "2"}, {"router.version", "0.9.66"}};

// A record as another router would send it: identity, timestamp, addresses, no peers,
// properties, signature. body replaces everything between identity and signature when given.
std::vector<uint8_t> BuildRecord(const std::vector<RawAddress>& addresses, const Options& properties = kGoodProperties,
                                 uint64_t timestamp = 0, const std::vector<uint8_t>* body = nullptr,
                                 const PrivateKeys& keys = TestRouterKeys()) {
  // The identity comes first and its length depends on the keys. For the shared test keys it is
  // 391 bytes, the number that later offsets into a record start from.
  std::vector<uint8_t> rec(keys.GetPublic()->GetFullLen());
  keys.GetPublic()->ToBuffer(rec.data(), rec.size());
  // A given body is copied in unchecked, and addresses, properties and timestamp are then ignored.
  // The result is still signed below, so a refusal of such a record comes from its layout and not
  // from a bad signature.
  if (body)
    rec.insert(rec.end(), body->begin(), body->end());
  else {
    uint8_t ts[8];
    // Zero stands for the present time, so a record cannot be given a real timestamp of 0 through
    // this argument. Only a hand-made body can carry one.
    i2p::util::PutBE64(ts, timestamp ? timestamp : i2p::util::NowMilliseconds());
    rec.insert(rec.end(), ts, ts + 8);
    rec.push_back(uint8_t(addresses.size()));
    for (const auto& a : addresses) {
      // Each address starts with a cost byte, here 5 throughout, and eight expiration bytes left
      // at zero. The style string and the option mapping follow.
      rec.push_back(5);
      rec.insert(rec.end(), 8, 0);
      PutString(rec, a.style);
      auto m = MappingBytes(a.options);
      rec.insert(rec.end(), m.begin(), m.end());
    }
    // The number of peers. With zero, no peer hashes follow and the properties begin at the next
    // byte.
    rec.push_back(0);
    auto m = MappingBytes(properties);
    rec.insert(rec.end(), m.begin(), m.end());
  }
  // The length is taken before the buffer grows, because the signature covers only the bytes in
  // front of it. The pointers passed to Sign are read after the resize, which may have moved the
  // storage.
  const size_t len = rec.size();
  rec.resize(len + keys.GetSignatureLen());
  keys.Sign(rec.data(), len, rec.data() + len);
  return rec;
}

// Gives the least an NTCP2 address needs to be usable, with no host, so it is unpublished unless
// the caller adds one. Extra options are appended and do not replace the defaults.
RawAddress NTCP2(Options extra = {}) {
  Options o = {{"s", RandomKey()}, {"v", "2"}};
  o.insert(o.end(), extra.begin(), extra.end());
  return {"NTCP2", o};
}

// The SSU2 counterpart, which needs the intro key "i" as well. Because extras are appended,
// SSU2({{"v", "3"}}) lists v twice, first 2 and then 3, and the test for a wrong version relies on
// that second entry.
RawAddress SSU2(Options extra = {}) {
  Options o = {{"i", RandomKey()}, {"s", RandomKey()}, {"v", "2"}};
  o.insert(o.end(), extra.begin(), extra.end());
  return {"SSU2", o};
}

// The keys of every address mapping and of the properties, as written in a record.
std::vector<std::vector<std::string>> MappingKeys(const uint8_t* rec, size_t len) {
  // One list per mapping, in the order of the record: addresses first, properties last. With three
  // addresses, index 3 therefore holds the property keys. The walk trusts the lengths it reads, so
  // it must be given a well-formed record.
  std::vector<std::vector<std::string>> result;
  // Steps over the identity and the 8-byte timestamp, which leaves pos on the address count.
  size_t pos = GetIdentityBufferLen(rec, len) + 8;
  const size_t num = rec[pos++];
  // Reads one mapping at pos and leaves pos just behind it. A mapping is a two-byte big-endian
  // size followed by entries of the form length, key, "=", length, value, ";". The entry v=2 takes
  // 1+1+1+1+1+1 = 6 bytes.
  auto readMapping = [&]() {
    std::vector<std::string> keys;
    const size_t size = i2p::util::BufBE16(rec + pos);
    pos += 2;
    const size_t end = pos + size;
    while (pos < end) {
      const size_t kl = rec[pos];
      keys.emplace_back(reinterpret_cast<const char*>(rec + pos + 1), kl);
      // Moves past the key's length byte, the key and the "=", so that rec[pos] on the next line
      // is the length of the value.
      pos += 1 + kl + 1;
      pos += 1 + rec[pos] + 1;
    }
    result.push_back(keys);
  };
  for (size_t i = 0; i < num; i++) {
    // Cost and expiration, 1 + 8 bytes. The style string after them is skipped by its own length
    // byte.
    pos += 9;
    pos += 1 + rec[pos];
    readMapping();
  }
  // Peers are a count byte and 32 bytes for each hash. Records from BuildRecord have a count of 0,
  // so this moves one byte.
  pos += 1 + 32 * rec[pos];
  readMapping();
  return result;
}

class RouterInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { i2p::transport::transports.SetCheckReserved(false); }
  void TearDown() override { i2p::transport::transports.SetCheckReserved(true); }
};

}  // namespace

TEST_F(RouterInfoTest, MalformedRecords) {
  const auto good = BuildRecord({NTCP2({{"host", "1.2.3.4"}, {"i", RandomKey(16)}, {"port", "1234"}})});
  // Eight timestamp bytes and a count byte, nothing more.
  auto truncatedBody = std::vector<uint8_t>(9, 0);
  truncatedBody[8] = 1;  // one address announced, nothing follows
  std::vector<uint8_t> badOptionsBody(8, 0);
  badOptionsBody.push_back(1);
  // A complete address header for "NTCP2" whose option mapping claims 0xFFFF = 65535 bytes, far
  // past the end of the record. The parser has to notice this before it reads any option.
  badOptionsBody.insert(badOptionsBody.end(), {5, 0, 0, 0, 0, 0, 0, 0, 0, 5, 'N', 'T', 'C', 'P', '2', 0xFF, 0xFF});
  // A null line means the log is not checked. Neighbouring rows mark the edges: netId "002" is
  // accepted as 2 while "2x" is not, and 391 bytes are refused although the identity fits exactly,
  // because nothing follows it. The body of 3073 zeros is refused for its length, before its
  // content matters.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* line;
    bool unreachable;
  } cases[] = {
      {"good", good, nullptr, false},
      {"no netId", BuildRecord({NTCP2()}, {{"router.version", "0.9.66"}}), nullptr, true},
      {"other netId", BuildRecord({NTCP2()}, {{"netId", "3"}, {"router.version", "0.9.66"}}),
       "RouterInfo: Unexpected netId=3", true},
      {"netId not a number", BuildRecord({NTCP2()}, {{"netId", "2x"}, {"router.version", "0.9.66"}}),
       "RouterInfo: Unexpected netId=2x", true},
      {"netId overflows", BuildRecord({NTCP2()}, {{"netId", "99999999999"}, {"router.version", "0.9.66"}}),
       "RouterInfo: Unexpected netId=99999999999", true},
      {"netId with leading zeros", BuildRecord({NTCP2()}, {{"netId", "002"}, {"router.version", "0.9.66"}}), nullptr,
       false},
      {"no version", BuildRecord({NTCP2()}, {{"netId", "2"}}), nullptr, true},
      {"empty properties", BuildRecord({NTCP2()}, {}), nullptr, true},
      {"no usable address", BuildRecord({{"XYZ", {{"host", "1.2.3.4"}}}, SSU2({{"v", "3"}})}), nullptr, true},
      {"bad signature", [&] { auto b = good; b.back() ^= 1; return b; }(), "RouterInfo: Signature verification failed",
       true},
      {"identity only", std::vector<uint8_t>(good.begin(), good.begin() + 391),
       "RouterInfo: Identity length 391 exceeds buffer size 391", true},
      {"short identity", std::vector<uint8_t>(good.begin(), good.begin() + 300),
       "RouterInfo: Identity length 387 exceeds buffer size 300", true},
      {"address missing", BuildRecord({}, {}, 0, &truncatedBody), "RouterInfo: Malformed message", true},
      {"options beyond the record", BuildRecord({}, {}, 0, &badOptionsBody), "RouterInfo: Malformed message", true},
      {"too long", std::vector<uint8_t>(3073, 0), "RouterInfo: Buffer is too long 3073. Ignored", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that the object can be constructed inside the log capture and still be
    // examined after it.
    std::unique_ptr<RouterInfo> ri;
    std::string log = CaptureLog([&] { ri = std::make_unique<RouterInfo>(c.bytes.data(), c.bytes.size()); });
    EXPECT_EQ(ri->IsUnreachable(), c.unreachable) << log;
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    // The updated flag is set by construction from bytes even when the record is refused, so it
    // says nothing about validity.
    EXPECT_TRUE(ri->IsUpdated());
  }
}

// A record padded with properties to exactly total bytes.
static std::vector<uint8_t> RecordOfSize(size_t total) {
  Options o = kGoodProperties;
  const RawAddress address = NTCP2({{"caps", "4"}});
  // Measures the unpadded record and works on the difference. The same address object is used for
  // both builds, so the second one differs only by the padding. The difference must be 0 or at
  // least 6, the size of the smallest entry.
  size_t needed = total - BuildRecord({address}, o).size();
  for (int k = 0; needed; k++) {
    // An entry costs 6 bytes besides its value: two length bytes, a two-letter key, "=" and ";".
    // From 212 up, 200 bytes are used so that at least 6 remain for a last entry. For 212 this
    // takes 206 and leaves 6, an empty value. For 211 the value is 205 and ends the loop. Either
    // way the value's length fits its single length byte.
    const size_t value = needed >= 212 ? 200 : needed - 6;
    o.push_back({std::string("z") + char('a' + k), std::string(value, 'v')});
    needed -= value + 6;
  }
  return BuildRecord({address}, o);
}

// Fixes the limit for received records at 3072 bytes for both ways in, the constructor and
// UpdateFromBuffer.
TEST_F(RouterInfoTest, LargestRecordIsAccepted) {
  auto rec = RecordOfSize(3072);
  ASSERT_EQ(rec.size(), 3072u);
  RouterInfo accepted(rec.data(), rec.size());
  EXPECT_FALSE(accepted.IsUnreachable());
  EXPECT_EQ(accepted.GetBufferLen(), 3072u);
  RouterInfo holder(rec.data(), rec.size());
  // Updating with the very bytes already held succeeds. UpdateFromBuffer does not ask for a later
  // timestamp; callers who care must ask IsNewer first.
  EXPECT_TRUE(holder.UpdateFromBuffer(rec.data(), rec.size()));
  std::vector<uint8_t> tooLong(3073, 0);
  std::string log = CaptureLog([&] { EXPECT_FALSE(holder.UpdateFromBuffer(tooLong.data(), tooLong.size())); });
  EXPECT_NE(log.find("RouterInfo: Updated buffer is too long 3073. Not changed"), std::string::npos) << log;
}

TEST_F(RouterInfoTest, AddressJudging) {
  // Introducer expiry is written in seconds, unlike the record's timestamp, which is in
  // milliseconds. The live row uses now + 600 to leave ample time for the test to run.
  const uint32_t now = uint32_t(i2p::util::NowSeconds());
  const std::string ih = RandomKey();
  // The three masks nest: published transports are also reachable, and reachable ones are also
  // supported. A live introducer makes an address reachable without making it published. A
  // Yggdrasil host sets the mesh bit alone, not the IPv6 one. Index 72 in the expected log line is
  // 'x' minus '0', 120 - 48. In the last row, the style "NTCP" with a good s still counts as NTCP2
  // over IPv4.
  struct Case {
    const char* name;
    std::vector<RawAddress> addresses;
    uint8_t supported, reachable, published;
    const char* line;
  } cases[] = {
      {"NTCP2 without host and caps: IPv4, unpublished", {NTCP2()}, RI::eNTCP2V4, 0, 0, nullptr},
      {"NTCP2 caps 46", {NTCP2({{"caps", "46"}})}, RI::eNTCP2V4 | RI::eNTCP2V6, 0, 0, nullptr},
      {"NTCP2 published IPv4",
       {NTCP2({{"host", "1.2.3.4"}, {"i", RandomKey(16)}, {"port", "1234"}})},
       RI::eNTCP2V4, RI::eNTCP2V4, RI::eNTCP2V4, nullptr},
      {"NTCP2 published IPv6",
       {NTCP2({{"host", "2001:db8::1"}, {"i", RandomKey(16)}, {"port", "1234"}})},
       RI::eNTCP2V6, RI::eNTCP2V6, RI::eNTCP2V6, nullptr},
      {"NTCP2 Yggdrasil host", {NTCP2({{"host", "200::1"}, {"i", RandomKey(16)}, {"port", "1"}})},
       RI::eNTCP2V6Mesh, RI::eNTCP2V6Mesh, RI::eNTCP2V6Mesh, nullptr},
      {"NTCP2 host without port: caps decide", {NTCP2({{"caps", "6"}, {"host", "1.2.3.4"}})}, RI::eNTCP2V6, 0, 0,
       nullptr},
      {"NTCP2 without s", {{"NTCP2", {{"v", "2"}}}}, 0, 0, 0, nullptr},
      {"NTCP2 s with top bit set", {{"NTCP2", {{"s", EncodeBase64(std::vector<uint8_t>(32, 0xFF).data(), 32)}}}}, 0, 0,
       0, nullptr},
      {"NTCP2 i of 15 bytes", {NTCP2({{"i", RandomKey(15)}})}, 0, 0, 0, nullptr},
      {"NTCP2 mtu", {NTCP2({{"mtu", "1400"}})}, RI::eNTCP2V4, 0, 0, "RouterInfo: Unexpected field 'mtu' for NTCP2"},
      {"NTCP2 introducer", {NTCP2({{"ih0", ih}})}, RI::eNTCP2V4, 0, 0,
       "RouterInfo: Introducer is presented for non-SSU address. Skipped"},
      {"bad port", {NTCP2({{"port", "12x"}})}, RI::eNTCP2V4, 0, 0, "RouterInfo: 'port' conversion error: "},
      {"v is 3", {SSU2({{"caps", "4"}, {"v", "3"}})}, 0, 0, 0, "RouterInfo: Unexpected value 3 for v"},
      {"SSU2 without v", {{"SSU2", {{"caps", "4"}, {"i", RandomKey()}, {"s", RandomKey()}}}}, 0, 0, 0, nullptr},
      {"SSU2 without intro key", {{"SSU2", {{"caps", "4"}, {"s", RandomKey()}, {"v", "2"}}}}, 0, 0, 0, nullptr},
      {"SSU2 without caps or host", {SSU2()}, 0, 0, 0, nullptr},
      {"SSU2 published IPv6", {SSU2({{"host", "2001:db8::2"}, {"port", "9"}})}, RI::eSSU2V6, RI::eSSU2V6, RI::eSSU2V6,
       nullptr},
      {"SSU2 with live introducer",
       {SSU2({{"caps", "4"}, {"iexp0", std::to_string(now + 600)}, {"ih0", ih}, {"itag0", "5"}})},
       RI::eSSU2V4, RI::eSSU2V4, 0, nullptr},
      {"SSU2 introducers all expired",
       {SSU2({{"caps", "4"}, {"iexp0", std::to_string(now - 1)}, {"ih0", ih}, {"itag0", "5"}})},
       RI::eSSU2V4, 0, 0, nullptr},
      {"SSU2 introducer without tag", {SSU2({{"caps", "4"}, {"iexp0", std::to_string(now + 600)}, {"ih0", ih}})},
       RI::eSSU2V4, 0, 0, nullptr},
      {"ih10 is no introducer key", {SSU2({{"caps", "4"}, {"ih10", ih}, {"itag10", "5"}})}, RI::eSSU2V4, 0, 0, nullptr},
      {"introducer index not a digit", {SSU2({{"caps", "4"}, {"ihx", ih}})}, RI::eSSU2V4, 0, 0,
       "RouterInfo: Unexpected introducer's index 72 skipped"},
      {"bad itag", {SSU2({{"caps", "4"}, {"itag0", "-1"}})}, RI::eSSU2V4, 0, 0, "RouterInfo: 'itag' conversion error: "},
      {"unknown transport", {{"NTCP", {{"s", RandomKey()}}}, {"SSU1", {}}}, RI::eNTCP2V4, 0, 0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = BuildRecord(c.addresses);
    std::unique_ptr<RouterInfo> ri;
    std::string log = CaptureLog([&] { ri = std::make_unique<RouterInfo>(rec.data(), rec.size()); });
    EXPECT_EQ(ri->GetSupportedTransports(), c.supported) << log;
    EXPECT_EQ(ri->GetReachableTransports(), c.reachable);
    EXPECT_EQ(ri->GetPublishedTransports(), c.published);
    // With good properties and signature, a record is unreachable exactly when no address could be
    // used.
    EXPECT_EQ(ri->IsUnreachable(), c.supported == 0);
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
  }
}

TEST_F(RouterInfoTest, AddressSlots) {
  // caps 46: one object in both NTCP2 slots
  auto rec = BuildRecord({NTCP2({{"caps", "46"}})});
  RouterInfo both(rec.data(), rec.size());
  ASSERT_TRUE(both.GetNTCP2V4Address());
  // Compares pointers, not contents: a change made through one slot is seen through the other,
  // which the functions that remove or disable addresses must allow for.
  EXPECT_EQ(both.GetNTCP2V4Address(), both.GetNTCP2V6Address());
  EXPECT_FALSE(both.GetNTCP2V4Address()->published);
  EXPECT_EQ(both.GetPublishedNTCP2V4Address(), nullptr);

  // two NTCP2 IPv4 addresses: the first one wins
  rec = BuildRecord({NTCP2({{"host", "1.2.3.4"}, {"i", RandomKey(16)}, {"port", "1111"}}),
                     NTCP2({{"host", "5.6.7.8"}, {"i", RandomKey(16)}, {"port", "2222"}})});
  RouterInfo two(rec.data(), rec.size());
  ASSERT_TRUE(two.GetPublishedNTCP2V4Address());
  // Port 1111 is that of the first address, so the second neither replaces it nor overwrites its
  // fields.
  EXPECT_EQ(two.GetNTCP2V4Address()->port, 1111);

  // expired introducers are emptied out
  rec = BuildRecord({SSU2({{"caps", "4"}, {"iexp0", "1"}, {"ih0", RandomKey()}, {"itag0", "5"}})});
  RouterInfo expired(rec.data(), rec.size());
  // The address itself survives the loss of its introducers. It remains usable for outgoing
  // knowledge such as the supported mask and only stops being reachable.
  ASSERT_TRUE(expired.GetSSU2V4Address());
  EXPECT_TRUE(expired.GetSSU2V4Address()->ssu->introducers.empty());
  EXPECT_TRUE(expired.GetSSU2Address(true));
  EXPECT_FALSE(expired.GetSSU2Address(false));

  // SSU2 extras of a published address
  rec = BuildRecord({SSU2({{"caps", "BC"}, {"host", "9.9.9.9"}, {"mtu", "1400"}, {"port", "7"}, {"pq", "4"}})});
  // In the caps of an SSU2 address, B stands for peer testing and C for introducer. Both questions
  // take true for IPv4 and false for IPv6, and this record has no IPv6 address to answer for.
  RouterInfo ssu(rec.data(), rec.size());
  auto a = ssu.GetSSU2V4Address();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ssu->mtu, 1400);
  EXPECT_EQ(a->pqLevel, 4);
  EXPECT_TRUE(ssu.IsSSU2PeerTesting(true));
  EXPECT_TRUE(ssu.IsSSU2Introducer(true));
  EXPECT_FALSE(ssu.IsSSU2Introducer(false));
}

TEST_F(RouterInfoTest, ReservedHosts) {
  // Undoes what SetUp did. TearDown sets the same value, so nothing needs restoring here.
  i2p::transport::transports.SetCheckReserved(true);
  struct Case {
    // Private and loopback hosts lose the whole address, which leaves nothing supported. The mesh
    // host 200::1 must still pass while the check is on.
    const char* host;
    uint8_t supported;
  } cases[] = {{"10.0.0.1", 0}, {"127.0.0.1", 0}, {"200::1", RI::eNTCP2V6Mesh}, {"1.2.3.4", RI::eNTCP2V4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto rec = BuildRecord({NTCP2({{"host", c.host}, {"i", RandomKey(16)}, {"port", "1"}})});
    RouterInfo ri(rec.data(), rec.size());
    EXPECT_EQ(ri.GetSupportedTransports(), c.supported);
  }
}

TEST_F(RouterInfoTest, CapsLetters) {
  // P and X each set both the high and the extra bandwidth bit, while O sets only the first. D, E
  // and G give congestion 1, 2 and 3 and appear in no bit of GetCaps. For "OL" the reported letter
  // is L, yet the bit set by O remains, since bits are only added. Unknown letters are passed
  // over.
  struct Case {
    const char* caps;
    uint8_t bits;
    char bandwidth;
    int congestion;
  } cases[] = {
      {"LR", RI::eReachable, 'L', 0},
      {"Of", RI::eHighBandwidth | RI::eFloodfill, 'O', 0},
      {"XfR", RI::eHighBandwidth | RI::eExtraBandwidth | RI::eFloodfill | RI::eReachable, 'X', 0},
      {"PU", RI::eHighBandwidth | RI::eExtraBandwidth | RI::eUnreachable, 'P', 0},
      {"KH", RI::eHidden, 'K', 0},
      {"MD", 0, 'M', 1},
      {"NE", 0, 'N', 2},
      {"LG", 0, 'L', 3},
      {"OL", RI::eHighBandwidth, 'L', 0},  // the last bandwidth letter stays
      {"zq!", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    auto rec = BuildRecord({NTCP2()}, {{"caps", c.caps}, {"netId", "2"}, {"router.version", "0.9.66"}});
    RouterInfo ri(rec.data(), rec.size());
    EXPECT_EQ(ri.GetCaps(), c.bits);
    EXPECT_EQ(ri.GetBandwidthCap(), c.bandwidth);
    EXPECT_EQ(ri.GetCongestion(), c.congestion);
    EXPECT_EQ(ri.IsFloodfill(), bool(c.bits & RI::eFloodfill));
  }
}

TEST_F(RouterInfoTest, VersionAndPeerTesting) {
  // The code joins the numbers, so "0.9.62" becomes 962. That is the first version whose B cap is
  // believed; with 961 the same address reports no peer testing. A version without digits gives 0
  // and makes the record unreachable.
  struct Case {
    const char* version;
    int code;
    bool testing;
  } cases[] = {{"0.9.61", 961, false}, {"0.9.62", 962, true}, {"0.9.66", 966, true}, {"x", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto rec = BuildRecord({SSU2({{"caps", "B"}, {"host", "9.9.9.9"}, {"port", "7"}})},
                           {{"netId", "2"}, {"router.version", c.version}});
    RouterInfo ri(rec.data(), rec.size());
    EXPECT_EQ(ri.GetVersion(), c.code);
    ASSERT_TRUE(ri.GetSSU2V4Address());
    EXPECT_EQ(ri.GetSSU2V4Address()->IsPeerTesting(), c.testing);
    EXPECT_EQ(ri.IsUnreachable(), c.code == 0);
  }
}

TEST_F(RouterInfoTest, ParameterSyntax) {
  // a property whose key is not followed by "=" is skipped with a warning; the rest is read
  std::vector<uint8_t> body(8, 0);
  // A real timestamp replaces the zeros, so the warning about the bad property is the only thing
  // out of the ordinary in this record.
  i2p::util::PutBE64(body.data(), i2p::util::NowMilliseconds());
  body.push_back(1);
  body.push_back(5);
  body.insert(body.end(), 8, 0);
  PutString(body, "NTCP2");
  auto m = MappingBytes({{"s", RandomKey()}});
  body.insert(body.end(), m.begin(), m.end());
  body.push_back(0);
  // Six bytes shaped like the entry a=b, with X where "=" belongs. The lengths are right, which
  // lets the parser step over the entry and find the next one.
  std::vector<uint8_t> props = {'\x01', 'a', 'X', '\x01', 'b', ';'};
  auto good = MappingBytes({{"netId", "2"}, {"router.version", "0.9.66"}});
  // The first two bytes of MappingBytes are the size of the good part alone. They are dropped
  // because the combined size is written below.
  props.insert(props.end(), good.begin() + 2, good.end());
  body.push_back(0);
  // The size fits the low byte, with the high byte written as 0 above: 6 bytes of bad entry, 10
  // for netId and 24 for router.version make 40.
  body.push_back(uint8_t(props.size()));
  body.insert(body.end(), props.begin(), props.end());
  auto rec = BuildRecord({}, {}, 0, &body);
  std::unique_ptr<RouterInfo> ri;
  std::string log = CaptureLog([&] { ri = std::make_unique<RouterInfo>(rec.data(), rec.size()); });
  EXPECT_NE(log.find("RouterInfo: Unexpected character X instead '=' after a"), std::string::npos) << log;
  // Being reachable needs both netId and router.version, so this shows that the entries behind the
  // bad one were read.
  EXPECT_FALSE(ri->IsUnreachable());
  EXPECT_EQ(ri->GetVersion(), 966);
}

TEST_F(RouterInfoTest, FilesAreNotSignatureChecked) {
  auto rec = BuildRecord({NTCP2()});
  rec.back() ^= 1;  // the signature no longer matches
  // The process id keeps test processes that run side by side from sharing a file.
  const std::string path = testing::TempDir() + "/ri-" + std::to_string(getpid()) + ".dat";
  auto buffer = std::make_shared<RI::Buffer>(rec.data(), rec.size());
  ASSERT_TRUE(RouterInfo::SaveToPath(path, buffer));
  // The same bytes are accepted from a file and refused from memory, so whoever writes files must
  // verify a record before saving it.
  RouterInfo fromFile(path);
  EXPECT_FALSE(fromFile.IsUnreachable());
  EXPECT_EQ(fromFile.GetBufferLen(), rec.size());
  CaptureLog([&] {
    RouterInfo fromNetwork(rec.data(), rec.size());
    EXPECT_TRUE(fromNetwork.IsUnreachable());
  });
  // buffer dropped and loaded again from the file
  fromFile.DeleteBuffer();
  // Dropping the buffer frees only the raw bytes. LoadBuffer reads them back from the path, so the
  // file must still be intact here, and it is overwritten only further down.
  EXPECT_EQ(fromFile.GetBuffer(), nullptr);
  ASSERT_NE(fromFile.LoadBuffer(path), nullptr);
  EXPECT_EQ(0, std::memcmp(fromFile.GetBuffer(), rec.data(), rec.size()));
  auto copy = fromFile.CopyBuffer();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetBufferLen(), rec.size());

  // The stream is a temporary that closes at the end of the statement, so the five bytes are on
  // disk before the next load.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "short";
  std::string log = CaptureLog([&] {
    RouterInfo small(path);
    EXPECT_TRUE(small.IsUnreachable());
  });
  EXPECT_NE(log.find("RouterInfo: File " + path + " is malformed"), std::string::npos) << log;
  std::remove(path.c_str());
  log = CaptureLog([&] {
    RouterInfo missing(path);
    EXPECT_TRUE(missing.IsUnreachable());
  });
  EXPECT_NE(log.find("RouterInfo: Can't open file " + path), std::string::npos) << log;
  log = CaptureLog([&] { EXPECT_FALSE(RouterInfo::SaveToPath("/nonexistent-dir/x", buffer)); });
  EXPECT_NE(log.find("RouterInfo: Can't save to /nonexistent-dir/x"), std::string::npos) << log;
  // A null buffer is answered with false, even though the path itself could be written.
  EXPECT_FALSE(RouterInfo::SaveToPath(path, nullptr));
}

TEST_F(RouterInfoTest, UpdateAndNewer) {
  // Starting ten seconds back keeps every timestamp used here in the past; the latest, t0 + 9000,
  // is still a second old.
  const uint64_t t0 = i2p::util::NowMilliseconds() - 10000;
  auto older = BuildRecord({NTCP2()}, kGoodProperties, t0);
  auto newer = BuildRecord({NTCP2({{"caps", "6"}})}, kGoodProperties, t0 + 5000);
  RouterInfo ri(older.data(), older.size());
  EXPECT_EQ(ri.GetTimestamp(), t0);
  EXPECT_TRUE(ri.IsNewer(newer.data(), newer.size()));
  EXPECT_FALSE(ri.IsNewer(older.data(), older.size()));
  // The timestamp occupies bytes 391 to 398. A length of 391 + 7 cuts off its last byte, and the
  // answer must be false rather than a comparison with a partial value.
  EXPECT_FALSE(ri.IsNewer(newer.data(), 391 + 7));
  // Construction has set the flag, so it is cleared to make sure the later true comes from the
  // update.
  ri.SetUpdated(false);
  EXPECT_TRUE(ri.UpdateFromBuffer(newer.data(), newer.size()));
  EXPECT_TRUE(ri.IsUpdated());
  EXPECT_EQ(ri.GetTimestamp(), t0 + 5000);
  EXPECT_EQ(ri.GetSupportedTransports(), RI::eNTCP2V6);
  EXPECT_EQ(0, std::memcmp(ri.GetBuffer(), newer.data(), newer.size()));
  // bytes signed by another router are refused and change nothing
  auto otherKeys = PrivateKeys::CreateRandomKeys(7, 4);
  // This record is newer and correctly signed by its own keys, so only the difference of identity
  // can make the update fail. The signature is checked against the identity already held.
  auto foreign = BuildRecord({NTCP2()}, kGoodProperties, t0 + 9000, nullptr, otherKeys);
  std::string log = CaptureLog([&] { EXPECT_FALSE(ri.UpdateFromBuffer(foreign.data(), foreign.size())); });
  EXPECT_NE(log.find("RouterInfo: Updated signature verification failed. Not changed"), std::string::npos);
  EXPECT_EQ(ri.GetTimestamp(), t0 + 5000);
}

// ---------------------------------------------------------------------------------------
// The local record

TEST_F(RouterInfoTest, WrittenRecordParsesBackWithSortedKeys) {
  const auto& keys = TestRouterKeys();
  LocalRouterInfo local;
  local.SetRouterIdentity(keys.GetPublic());
  uint8_t s1[32], i1[32], s2[32], i2[32];
  RAND_bytes(s1, 32);
  RAND_bytes(i1, 32);
  RAND_bytes(s2, 32);
  RAND_bytes(i2, 32);
  // The reader refuses an NTCP2 s whose last byte has its top bit set. Without this mask, random
  // bytes would fail the test about every other run.
  s1[31] &= 0x7F;
  s2[31] &= 0x7F;
  local.AddPublishedNTCP2Address(s1, i1, boost::asio::ip::make_address("1.2.3.4"), 1234);
  local.AddPublishedSSU2Address(s2, i2, boost::asio::ip::make_address("1.2.3.4"), 1235);
  local.AddSSU2Address(s2, i2, 0, RI::eV6);
  // The slot getters return the live object, so fields can be set directly. Such changes reach the
  // record only through a later SignRecord, which is why all of them come before it.
  local.GetSSU2V4Address()->ssu->mtu = 1400;
  local.GetNTCP2V4Address()->pqLevel = 5;
  local.SetProperty("netId", "2");
  local.SetProperty("router.version", "0.9.66");
  local.SetProperty("family", "fam");
  local.SetCaps(RI::eReachable | RI::eHighBandwidth);
  // The caps text is made by SetCaps itself, not at signing: O for high bandwidth, then R for
  // reachable.
  EXPECT_EQ(local.GetProperty("caps"), "OR");
  local.SignRecord(keys);
  ASSERT_TRUE(local.GetBuffer());

  // The signed bytes are parsed again as if received, which also verifies the signature.
  RouterInfo ri(local.GetBuffer(), local.GetBufferLen());
  ASSERT_FALSE(ri.IsUnreachable());
  EXPECT_EQ(ri.GetIdentHash(), keys.GetPublic()->GetIdentHash());
  EXPECT_EQ(ri.GetTimestamp(), local.GetTimestamp());
  EXPECT_EQ(ri.GetSupportedTransports(), RI::eNTCP2V4 | RI::eSSU2V4 | RI::eSSU2V6);
  EXPECT_EQ(ri.GetPublishedTransports(), RI::eNTCP2V4 | RI::eSSU2V4);
  EXPECT_EQ(ri.GetCaps(), RI::eReachable | RI::eHighBandwidth);
  EXPECT_EQ(ri.GetVersion(), 966);
  auto n = ri.GetNTCP2V4Address();
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->published);
  EXPECT_EQ(n->host.to_string(), "1.2.3.4");
  EXPECT_EQ(n->port, 1234);
  EXPECT_EQ(0, std::memcmp(n->s.data(), s1, 32));
  // For NTCP2 only 16 bytes of i are written although 32 were handed over, while SSU2 below keeps
  // all 32.
  EXPECT_EQ(0, std::memcmp(n->i.data(), i1, 16));
  EXPECT_EQ(n->pqLevel, 5);
  auto u = ri.GetSSU2V4Address();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, 1235);
  // AddPublishedSSU2Address sets testing and introducer on its own, and they come back from the
  // letters B and C.
  EXPECT_EQ(u->caps, RI::eSSUTesting | RI::eSSUIntroducer);
  EXPECT_EQ(u->ssu->mtu, 1400);
  EXPECT_EQ(0, std::memcmp(u->i.data(), i2, 32));
  auto u6 = ri.GetSSU2V6Address();
  ASSERT_TRUE(u6);
  EXPECT_FALSE(u6->published);
  EXPECT_EQ(u6->caps, RI::eV6);

  // every mapping is in byte-wise key order
  auto keysOf = MappingKeys(local.GetBuffer(), local.GetBufferLen());
  // Three addresses and the properties. The address order follows the slots: NTCP2 IPv4, SSU2
  // IPv4, SSU2 IPv6.
  ASSERT_EQ(keysOf.size(), 4u);
  for (const auto& k : keysOf) EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
  EXPECT_EQ(keysOf[0], (std::vector<std::string>{"host", "i", "port", "pq", "s", "v"}));
  EXPECT_EQ(keysOf[1], (std::vector<std::string>{"caps", "host", "i", "mtu", "port", "s", "v"}));
  EXPECT_EQ(keysOf[2], (std::vector<std::string>{"caps", "i", "s", "v"}));
  EXPECT_EQ(keysOf[3], (std::vector<std::string>{"caps", "family", "netId", "router.version"}));

  // a local record read back from bytes keeps the properties in its map
  const std::string path = testing::TempDir() + "/local-ri-" + std::to_string(getpid()) + ".dat";
  ASSERT_TRUE(RouterInfo::SaveToPath(path, local.GetSharedBuffer()));
  // Loading through LocalRouterInfo fills the property map, so the caller can change single
  // properties and sign again without losing the others.
  LocalRouterInfo reread(path);
  EXPECT_EQ(reread.GetProperties(), local.GetProperties());
  std::remove(path.c_str());
}

TEST_F(RouterInfoTest, WriterOptionForms) {
  const auto& keys = TestRouterKeys();
  uint8_t k[32] = {1};
  // The option set and the cost depend on whether the address can be dialled. With port 0 host and
  // port are left out and caps are written instead, though the cost stays at 3. A published SSU2
  // address with no caps bits writes no caps option at all, rather than an empty one.
  struct Case {
    const char* name;
    std::function<void(LocalRouterInfo&)> build;
    uint8_t cost;
    std::vector<std::string> keys;
  } cases[] = {
      {"published but port 0", [&](LocalRouterInfo& l) {
         l.AddPublishedNTCP2Address(k, k, boost::asio::ip::make_address("1.2.3.4"), 0);
       }, 3, {"caps", "s", "v"}},
      {"unpublished NTCP2", [&](LocalRouterInfo& l) { l.AddNTCP2Address(k, k, 0, RI::eV4); }, 14, {"caps", "s", "v"}},
      {"published SSU2 without B or C", [&](LocalRouterInfo& l) {
         l.AddPublishedSSU2Address(k, k, boost::asio::ip::make_address("1.2.3.4"), 5);
         l.GetSSU2V4Address()->caps = 0;
       }, 8, {"host", "i", "port", "s", "v"}},
      {"unpublished SSU2", [&](LocalRouterInfo& l) { l.AddSSU2Address(k, k, 0, RI::eV6); }, 15, {"caps", "i", "s", "v"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRouterInfo local;
    c.build(local);
    local.SignRecord(keys);
    const uint8_t* rec = local.GetBuffer();
    // The count byte lies behind the 391 identity bytes and the 8 of the timestamp, and the first
    // address starts right after it with its cost.
    EXPECT_EQ(rec[391 + 8], 1);        // one address
    EXPECT_EQ(rec[391 + 9], c.cost);   // its cost
    EXPECT_EQ(MappingKeys(rec, local.GetBufferLen())[0], c.keys);
  }

  // caps text of unpublished addresses: "6" for an IPv6 cap, "4" with neither
  for (const auto& [caps, text] : {std::pair{uint8_t(RI::eV6), "6"}, std::pair{uint8_t(RI::eV4 | RI::eV6), "46"}}) {
    LocalRouterInfo local;
    local.AddSSU2Address(k, k, 0, caps);
    local.SignRecord(keys);
    RouterInfo ri(local.GetBuffer(), local.GetBufferLen());
    // Goes straight to the caps value: identity, timestamp and count (391+9), cost (1), expiration
    // (8), "SSU2" with its length (5), mapping size (2), then the key length, "caps", "=" and the
    // value length (1+4+1+1). That is offset 423, and it holds because caps sorts first among the
    // keys.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(local.GetBuffer()) + 391 + 9 + 1 + 8 + 5 + 2 + 1 + 4 + 1 + 1,
                          std::strlen(text)),
              text);
  }

  // one address object in two slots is written once
  LocalRouterInfo shared;
  shared.AddNTCP2Address(k, k, 0, RI::eV4 | RI::eV6);
  EXPECT_EQ(shared.GetNTCP2V4Address(), shared.GetNTCP2V6Address());
  shared.SignRecord(keys);
  EXPECT_EQ(shared.GetBuffer()[391 + 8], 1);
}

TEST_F(RouterInfoTest, IntroducersAreWrittenWithoutGaps) {
  LocalRouterInfo local;
  uint8_t k[32] = {2};
  local.AddSSU2Address(k, k, 0, RI::eV4);
  RI::Introducer a, b, c;
  RAND_bytes(a.iH.data(), 32);
  RAND_bytes(b.iH.data(), 32);
  RAND_bytes(c.iH.data(), 32);
  // The three differ in what gets written: a is complete, b has tag 0 and c has a tag but no
  // expiry.
  a.iTag = 5;
  a.iExp = 100;
  b.iTag = 0;
  c.iTag = 7;
  EXPECT_TRUE(local.AddSSU2Introducer(a, true));
  EXPECT_TRUE(local.AddSSU2Introducer(b, true));
  EXPECT_TRUE(local.AddSSU2Introducer(c, true));
  RI::Introducer dup = a;
  // Introducers are told apart by hash, so a second one with the hash of a is refused.
  EXPECT_FALSE(local.AddSSU2Introducer(dup, true));
  EXPECT_EQ(local.GetSSU2V4Address()->ssu->introducers.size(), 3u);
  EXPECT_FALSE(local.AddSSU2Introducer(a, false));  // no IPv6 SSU2 address
  local.SignRecord(TestRouterKeys());
  // b is left out for its zero tag and c moves up to index 1, so the numbering in the record can
  // differ from the position in the list. There is no iexp1, because c was given no expiry.
  EXPECT_EQ(MappingKeys(local.GetBuffer(), local.GetBufferLen())[0],
            (std::vector<std::string>{"caps", "i", "iexp0", "ih0", "ih1", "itag0", "itag1", "s", "v"}));
  EXPECT_TRUE(local.GetReachableTransports() & RI::eSSU2V4);
  EXPECT_TRUE(local.UpdateSSU2Introducer(c.iH, true, 9, 200));
  // The update finds c by hash at its place in the list, index 2, although it was written as
  // number 1.
  EXPECT_EQ(local.GetSSU2V4Address()->ssu->introducers[2].iTag, 9u);
  EXPECT_FALSE(local.UpdateSSU2Introducer(IdentHash(), true, 1, 1));
  EXPECT_TRUE(local.RemoveSSU2Introducer(a.iH, true));
  EXPECT_TRUE(local.RemoveSSU2Introducer(b.iH, true));
  // The reachable bit stays while an introducer remains, here c. Removing the last one clears it.
  EXPECT_TRUE(local.GetReachableTransports() & RI::eSSU2V4);
  EXPECT_TRUE(local.RemoveSSU2Introducer(c.iH, true));
  EXPECT_FALSE(local.GetReachableTransports() & RI::eSSU2V4);
  EXPECT_FALSE(local.RemoveSSU2Introducer(c.iH, true));
}

TEST_F(RouterInfoTest, SignRecordLengthLimit) {
  // Our own record may have at most 3071 bytes, one fewer than the 3072 accepted from others.
  auto ok = zorv_test::SignedRouterInfo(3071);
  EXPECT_EQ(ok->GetBufferLen(), 3071u);
  RouterInfo parsed(ok->GetBuffer(), ok->GetBufferLen());
  EXPECT_EQ(parsed.GetIdentHash(), TestRouterKeys().GetPublic()->GetIdentHash());
  // one more byte of properties: refused, buffer as it was
  const std::vector<uint8_t> before(ok->GetBuffer(), ok->GetBuffer() + ok->GetBufferLen());
  // Lengthening an existing value by one character adds exactly one byte to the record, whereas a
  // new property would add its own overhead too.
  ok->SetProperty("pa", ok->GetProperty("pa") + "v");
  std::string log = CaptureLog([&] { ok->SignRecord(TestRouterKeys()); });
  EXPECT_NE(log.find("RouterInfo: Our RouterInfo is too long 3072"), std::string::npos) << log;
  // A failed signing leaves the earlier record in place, so there is still a valid one to send,
  // although the property map already holds the longer value.
  EXPECT_EQ(ok->GetBufferLen(), 3071u);
  EXPECT_EQ(0, std::memcmp(ok->GetBuffer(), before.data(), before.size()));
}

TEST_F(RouterInfoTest, CapsProperty) {
  // The letters come in a fixed order: bandwidth, f, then R, U or H, then congestion. Extra
  // bandwidth alone gives P, together with high bandwidth X. Floodfill alone is already written
  // with O, and no bandwidth bit at all gives L.
  struct Case {
    uint8_t caps;
    int congestion;
    const char* letters;
  } cases[] = {
      {RI::eReachable | RI::eFloodfill | RI::eExtraBandwidth | RI::eHighBandwidth, 0, "XfR"},
      {RI::eUnreachable, 2, "LUE"},
      {RI::eExtraBandwidth, 1, "PD"},
      {RI::eFloodfill, 3, "OfG"},
      {RI::eFloodfill | RI::eHighBandwidth | RI::eHidden, 0, "OfH"},
      {RI::eHighBandwidth, 0, "O"},
      {0, 0, "L"},
  };
  for (const auto& c : cases) {
    LocalRouterInfo local;
    // Congestion is set first because SetCaps writes its letter into the text.
    local.SetCongestion(c.congestion);
    local.SetCaps(c.caps);
    EXPECT_EQ(local.GetProperty("caps"), c.letters);
  }
  LocalRouterInfo local;
  local.SetCaps(0);
  EXPECT_TRUE(local.SetCongestion(2));
  EXPECT_EQ(local.GetProperty("caps"), "LE");
  // A marker that no caps text could equal. If SetCongestion rewrote the property for an unchanged
  // level, the marker would be gone.
  local.SetProperty("caps", "kept");
  EXPECT_FALSE(local.SetCongestion(2));
  EXPECT_EQ(local.GetProperty("caps"), "kept");
  local.SetFloodfill(true);
  EXPECT_TRUE(local.IsFloodfill());
  // SetFloodfill builds the text anew from the stored flags, so the marker is lost while
  // congestion level 2 is kept as E.
  EXPECT_EQ(local.GetProperty("caps"), "OfE");
  local.SetFloodfill(false);
  EXPECT_FALSE(local.IsFloodfill());
  EXPECT_TRUE(local.DeleteProperty("caps"));
  EXPECT_FALSE(local.DeleteProperty("caps"));
  // A missing property reads as an empty string, so GetProperty cannot tell it from one that is
  // set but empty.
  EXPECT_EQ(local.GetProperty("caps"), "");
}

// ---------------------------------------------------------------------------------------
// Address table changes and questions

TEST_F(RouterInfoTest, TableChanges) {
  uint8_t k[32] = {3};
  LocalRouterInfo l;
  // An address from the mesh range goes to the mesh slot even when added through the ordinary
  // NTCP2 call, and the IPv6 slot stays empty.
  l.AddPublishedNTCP2Address(k, k, boost::asio::ip::make_address("200::5"), 1);
  EXPECT_TRUE(l.GetMeshAddress());
  EXPECT_EQ(l.GetSupportedTransports(), RI::eNTCP2V6Mesh);
  EXPECT_FALSE(l.GetNTCP2V6Address());
  l.DisableMesh();
  EXPECT_FALSE(l.GetMeshAddress());
  EXPECT_EQ(l.GetSupportedTransports(), 0);
  // Only the supported mask is checked here: the bit returns after enabling, though DisableMesh
  // has emptied the slot. A set bit therefore does not promise an address.
  l.EnableMesh();
  EXPECT_EQ(l.GetSupportedTransports(), RI::eNTCP2V6Mesh);

  LocalRouterInfo both;
  both.AddNTCP2Address(k, k, 0, RI::eV4 | RI::eV6);
  // Keeping the pointer lets the test look at the shared object after one slot has let go of it.
  // The remaining slot must hold the same object, with the cap of the removed family taken away.
  auto obj = both.GetNTCP2V4Address();
  EXPECT_EQ(obj, both.GetNTCP2V6Address());
  EXPECT_EQ(both.GetSupportedTransports(), RI::eNTCP2V4 | RI::eNTCP2V6);
  both.RemoveNTCP2Address(true);
  EXPECT_FALSE(both.GetNTCP2V4Address());
  EXPECT_EQ(both.GetNTCP2V6Address(), obj);
  EXPECT_EQ(obj->caps, RI::eV6);
  EXPECT_EQ(both.GetSupportedTransports(), RI::eNTCP2V6);

  // EnableV4 only changes caps: the address stays in its IPv6 slot
  LocalRouterInfo v6only;
  v6only.AddSSU2Address(k, k, 0, RI::eV6);
  v6only.EnableV4();
  EXPECT_EQ(v6only.GetSSU2V6Address()->caps, RI::eV4 | RI::eV6);
  EXPECT_FALSE(v6only.GetSSU2V4Address());
  // The mask follows the caps, not the slots, so IPv4 shows as supported while GetSSU2V4Address is
  // null.
  EXPECT_EQ(v6only.GetSupportedTransports(), RI::eSSU2V4 | RI::eSSU2V6);

  LocalRouterInfo dual;
  dual.AddSSU2Address(k, k, 0, RI::eV4 | RI::eV6);
  auto ssu = dual.GetSSU2V4Address();
  EXPECT_EQ(ssu, dual.GetSSU2V6Address());
  dual.DisableV6();
  EXPECT_FALSE(dual.GetSSU2V6Address());
  EXPECT_EQ(ssu->caps, RI::eV4);
  EXPECT_EQ(dual.GetSupportedTransports(), RI::eSSU2V4);
  // Enabling IPv6 brings back the cap and the mask bit on the object still in the IPv4 slot, but
  // does not refill the IPv6 slot.
  dual.EnableV6();
  EXPECT_EQ(ssu->caps, RI::eV4 | RI::eV6);
  EXPECT_EQ(dual.GetSupportedTransports(), RI::eSSU2V4 | RI::eSSU2V6);
  dual.DisableV4();
  EXPECT_FALSE(dual.GetSSU2V4Address());
  // The object was left in the IPv4 slot only, so disabling IPv4 removes the last address, and the
  // IPv6 bit goes with it.
  EXPECT_EQ(dual.GetSupportedTransports(), 0);
  dual.AddSSU2Address(k, k, 0, RI::eV6);
  dual.RemoveSSU2Address(false);
  EXPECT_EQ(dual.GetSupportedTransports(), 0);

  EXPECT_EQ(RouterInfo::GetTransportName(RI::eNTCP2V4), "NTCP2V4");
  EXPECT_EQ(RouterInfo::GetTransportName(RI::eNTCP2V6Mesh), "Mesh");
  // A value outside the known transports gives an empty name.
  EXPECT_EQ(RouterInfo::GetTransportName(RI::SupportedTransports(0x20)), "");
}

TEST_F(RouterInfoTest, Introducers) {
  RI::Address a;
  a.transportStyle = RI::eTransportSSU2;
  a.ssu = std::make_unique<RI::SSU2Ext>();
  // Three kinds at time 1000: live until 1001, expiring at this very second, and one with time
  // left but no hash, which does not count as an introducer.
  RI::Introducer live, expiresNow, zeroHash;
  RAND_bytes(live.iH.data(), 32);
  live.iTag = 1;
  live.iExp = 1001;
  expiresNow = live;
  expiresNow.iExp = 1000;
  zeroHash.iTag = 3;
  zeroHash.iExp = 2000;
  a.ssu->introducers = {live, expiresNow, zeroHash};
  EXPECT_TRUE(RouterInfo::RemoveExpiredIntroducers(a, 1000));
  // While one introducer is live, the dead ones keep their places and are marked by tag 0. The
  // list is cleared only when none is left, and the result then turns false.
  ASSERT_EQ(a.ssu->introducers.size(), 3u);
  EXPECT_EQ(a.ssu->introducers[0].iTag, 1u);
  EXPECT_EQ(a.ssu->introducers[1].iTag, 0u);  // expiry equal to now: expired
  EXPECT_EQ(a.ssu->introducers[2].iTag, 0u);
  EXPECT_FALSE(RouterInfo::RemoveExpiredIntroducers(a, 1001));
  EXPECT_TRUE(a.ssu->introducers.empty());

  // UpdateIntroducers waits 20 minutes after publication
  const uint64_t now = i2p::util::NowSeconds();
  // The introducer has another minute to run, so the constructor still accepts it. The record's
  // own timestamp lies ten minutes back and is given in milliseconds.
  auto rec = BuildRecord({SSU2({{"caps", "4"}, {"iexp0", std::to_string(now + 60)}, {"ih0", RandomKey()}, {"itag0", "5"}})},
                         kGoodProperties, (now - 600) * 1000);
  RouterInfo ri(rec.data(), rec.size());
  EXPECT_EQ(ri.GetReachableTransports(), RI::eSSU2V4);
  ri.UpdateIntroducers(now + 120);  // all expired, but published 12 minutes before
  EXPECT_EQ(ri.GetReachableTransports(), RI::eSSU2V4);
  ri.UpdateIntroducers(now + 601);  // 20 minutes and one second after publication
  EXPECT_EQ(ri.GetReachableTransports(), 0);
  EXPECT_TRUE(ri.GetSSU2V4Address()->ssu->introducers.empty());
}

TEST_F(RouterInfoTest, Questions) {
  const uint64_t now = 1800000000000;
  // With the clock frozen, the age of a record is exactly the difference written in the test,
  // however long the run takes.
  FakeClock clock(now);
  // Builds, signs and parses a record with the given caps and version, so the questions are asked
  // of an object made the way a received one is. A ts of 0 means the frozen time.
  auto record = [&](std::vector<RawAddress> a, std::string caps, std::string version, uint64_t ts = 0) {
    auto rec = BuildRecord(a, {{"caps", caps}, {"netId", "2"}, {"router.version", version}}, ts ? ts : now);
    return std::make_unique<RouterInfo>(rec.data(), rec.size());
  };
  auto v4 = [](const char* host) { return NTCP2({{"host", host}, {"i", RandomKey(16)}, {"port", "1"}}); };
  // congestion level 2 counts for 15 minutes after publication
  EXPECT_TRUE(record({v4("1.2.3.4")}, "LE", "0.9.66", now - 14 * 60000)->IsCongested(false));
  EXPECT_FALSE(record({v4("1.2.3.4")}, "LE", "0.9.66", now - 16 * 60000)->IsCongested(false));
  // Level 1 counts as congestion only when the argument is true. Level 3 counts even with false.
  EXPECT_TRUE(record({v4("1.2.3.4")}, "LD", "0.9.66")->IsCongested(true));
  EXPECT_FALSE(record({v4("1.2.3.4")}, "LD", "0.9.66")->IsCongested(false));
  EXPECT_TRUE(record({v4("1.2.3.4")}, "LG", "0.9.66")->IsCongested(false));
  EXPECT_FALSE(record({v4("1.2.3.4")}, "L", "0.9.66")->IsCongested(true));

  // same subnet: /24 for IPv4, first 7 bytes for IPv6
  auto a = record({v4("192.0.2.1")}, "L", "0.9.66");
  EXPECT_TRUE(a->IsSameSubnet(*record({v4("192.0.2.200")}, "L", "0.9.66")));
  EXPECT_FALSE(a->IsSameSubnet(*record({v4("192.0.3.1")}, "L", "0.9.66")));
  auto v6 = [](const char* host) { return NTCP2({{"host", host}, {"i", RandomKey(16)}, {"port", "1"}}); };
  // The fourth groups are 0x0001 and 0x00ff. Both have 00 as the seventh byte of the address and
  // differ only in the eighth, so they match. In the next check 0x0100 puts 01 in the seventh byte
  // and they do not.
  EXPECT_TRUE(record({v6("2001:db8:1:1::1")}, "L", "0.9.66")
                  ->IsSameSubnet(*record({v6("2001:db8:1:ff::2")}, "L", "0.9.66")));
  EXPECT_FALSE(record({v6("2001:db8:1:1::1")}, "L", "0.9.66")
                   ->IsSameSubnet(*record({v6("2001:db8:1:100::2")}, "L", "0.9.66")));
  EXPECT_FALSE(a->IsSameSubnet(*record({NTCP2()}, "L", "0.9.66")));  // no host to compare

  // floodfill eligibility
  EXPECT_TRUE(record({v4("1.2.3.4")}, "Of", "0.9.62")->IsEligibleFloodfill());
  EXPECT_FALSE(record({v4("1.2.3.4")}, "Of", "0.9.61")->IsEligibleFloodfill());
  EXPECT_FALSE(record({v4("1.2.3.4")}, "OfU", "0.9.66")->IsEligibleFloodfill());
  EXPECT_FALSE(record({v6("2001:db8::1")}, "Of", "0.9.66")->IsEligibleFloodfill());

  // reachability
  auto pub = record({v4("1.2.3.4")}, "L", "0.9.66");
  EXPECT_TRUE(pub->IsReachableBy(RI::eNTCP2V4));
  EXPECT_FALSE(pub->IsReachableBy(RI::eSSU2V4));
  EXPECT_TRUE(pub->IsReachableOverIP(true));
  EXPECT_FALSE(pub->IsReachableOverIP(false));
  // The hidden cap overrules the published address, so the record is not reachable although a host
  // and port are known.
  EXPECT_FALSE(record({v4("1.2.3.4")}, "LH", "0.9.66")->IsReachableOverIP(true));
  auto hidden = record({NTCP2()}, "L", "0.9.66");
  // Common transports are judged by what both support, not by what is reachable: the unpublished
  // NTCP2 address still matches the published one.
  EXPECT_FALSE(pub->HasNoCommonTransport(*hidden));
  // SSU2 over IPv6 on one side and NTCP2 over IPv4 on the other share no bit of the mask.
  auto ssuOnly = record({SSU2({{"caps", "6"}})}, "L", "0.9.66");
  EXPECT_TRUE(hidden->HasNoCommonTransport(*ssuOnly));
}
