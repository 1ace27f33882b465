// I2NP messages: buffers, header, expiry, and every builder.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <set>
#include <vector>

#include "util/BigEndian.h"
#include "crypto/CryptoTestUtil.h"
#include "util/Gzip.h"
#include "i2np/I2NPProtocol.h"
#include "data/RouterInfo.h"
#include "data/RouterInfoTestUtil.h"
#include "util/Timestamp.h"

using namespace i2p;
using i2p::data::IdentHash;
using i2p::util::BufBE16;
using i2p::util::BufBE32;
using i2p::util::BufBE64;
using zorv_test::CaptureLog;
using zorv_test::SignedRouterInfo;

namespace {

// Microseconds, the unit the wall clock source has to return.
uint64_t g_FakeNowUs = 0;
uint64_t FakeWall() { return g_FakeNowUs; }

// Freezes the wall clock for the life of the object. The destructor restores the default source,
// not the previous one, so two of these must not be nested.
struct FakeClock {
  explicit FakeClock(uint64_t ms) {
    g_FakeNowUs = ms * 1000;
    i2p::util::SetWallClockSource(FakeWall);
  }
  ~FakeClock() { i2p::util::SetWallClockSource(nullptr); }
};

IdentHash RandomHash() {
  IdentHash h;
  RAND_bytes(h.data(), 32);
  return h;
}

// Draws until n distinct hashes are present, since the set swallows duplicates. Its iteration
// order is fixed, so tests can walk it to check the order in which a builder wrote the peers.
std::set<IdentHash> RandomHashes(size_t n) {
  std::set<IdentHash> s;
  while (s.size() < n) s.insert(RandomHash());
  return s;
}

// Header fields that every builder fills, checked against the payload; a message that owes
// its checksum (owesChks) has it written only before its whole header travels.
void ExpectValidHeader(const I2NPMessage& m, uint8_t type, bool owesChks = false) {
  EXPECT_EQ(m.GetTypeID(), type);
  // Compares the size field in the header with the length derived from the buffer positions; a
  // builder that appends after filling the header would fail here.
  EXPECT_EQ(m.GetSize(), m.GetPayloadLength());
  EXPECT_EQ(m.IsChksDeferred(), owesChks);
  uint8_t hash[32];
  SHA256(m.GetPayload(), m.GetPayloadLength(), hash);
  // While the checksum is owed, its byte has no defined value, so only the flag is checked.
  if (!owesChks) {
    EXPECT_EQ(m.GetHeader()[I2NP_HEADER_CHKS_OFFSET], hash[0]);
  }
  EXPECT_LE(m.len, m.maxLen);
  // Parses the raw bytes as a receiver would: header plus size field must give exactly the length
  // of the message.
  EXPECT_EQ(GetI2NPMessageLength(m.GetBuffer(), m.GetLength()), m.GetLength());
}

}  // namespace

// A message needs 18 bytes besides its payload: 2 in front and 16 of header. So 4078 + 18 = 4096
// just fits the smallest buffer and 4079 moves to the next; 16366 and 62690 are the same edge for
// the larger ones.
TEST(I2NP, BufferSizesFollowThePayload) {
  struct Case {
    size_t payload, maxLen;
  } cases[] = {{0, 4096}, {4078, 4096}, {4079, 16384}, {16366, 16384}, {16367, 62708}, {62690, 62708}};
  for (const auto& c : cases) EXPECT_EQ(NewI2NPMessage(c.payload)->maxLen, c.maxLen) << c.payload;
  EXPECT_EQ(NewI2NPShortMessage()->maxLen, 4096u);
  EXPECT_EQ(NewI2NPLongMessage()->maxLen, 62708u);
  auto m = NewI2NPShortMessage();
  EXPECT_EQ(m->offset, 2u);
  // len is a position counted from the start of the buffer, not a length: 2 bytes in front plus
  // the 16-byte header, with the payload still empty.
  EXPECT_EQ(m->len, 18u);
  EXPECT_EQ(m->GetPayloadLength(), 0u);
  EXPECT_EQ(NewI2NPTunnelMessage(true)->maxLen, 2106u);
  EXPECT_EQ(NewI2NPTunnelMessage(false)->maxLen, 1078u);
}

TEST(I2NP, HeaderFields) {
  FakeClock clock(1700000000000);
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  auto m = CreateI2NPMessage(eI2NPData, payload, sizeof(payload), 0x01020304);
  EXPECT_EQ(m->GetMsgID(), 0x01020304u);
  // The frozen clock makes the lifetime exact: 8000 ms after the time of creation.
  EXPECT_EQ(m->GetExpiration(), 1700000008000u);
  EXPECT_EQ(m->GetPayloadLength(), 5u);
  // the generic builder leaves the checksum to whoever sends the whole header
  ExpectValidHeader(*m, eI2NPData, true);
  // Writes the checksum and clears the owed flag, so the same message now passes the strict form
  // of the check.
  m->EnsureChks();
  ExpectValidHeader(*m, eI2NPData);
  const uint8_t* h = m->GetHeader();
  // Checks the raw layout, big-endian: type at 0, id at 1, expiration at 5, size at 13, and the
  // payload from 16.
  EXPECT_EQ(h[0], eI2NPData);
  EXPECT_EQ(BufBE32(h + 1), 0x01020304u);
  EXPECT_EQ(BufBE64(h + 5), 1700000008000u);
  EXPECT_EQ(BufBE16(h + 13), 5);
  EXPECT_EQ(0, std::memcmp(h + 16, payload, 5));
  // id 0 gets a random id
  std::set<uint32_t> ids;
  for (int i = 0; i < 8; i++) ids.insert(CreateI2NPMessage(eI2NPData, payload, 5, 0)->GetMsgID());
  // Asks only for two different ids among eight, so a chance collision cannot fail the test.
  EXPECT_GT(ids.size(), 1u);
}

// A message is accepted from 180000 ms before its expiration to 60000 ms after it, both ends
// included. One millisecond further on either side counts as expired, so a date too far ahead is
// refused as well.
TEST(I2NP, ExpiryEdges) {
  auto m = CreateDeliveryStatusMsg(1);
  const uint64_t e = 1800000000000;
  m->SetExpiration(e);
  struct Case {
    int64_t delta;
    bool expired;
  } cases[] = {{60000, false}, {60001, true}, {0, false}, {-180000, false}, {-180001, true}};
  // The sum is done in signed arithmetic because some deltas are negative.
  for (const auto& c : cases) EXPECT_EQ(m->IsExpired(uint64_t(int64_t(e) + c.delta)), c.expired) << c.delta;
  // The form without an argument reads the wall clock, here set one millisecond past the late
  // edge.
  FakeClock clock(e + 60001);
  EXPECT_TRUE(m->IsExpired());
}

// Bytes 13 and 14 hold the payload size 20, so the message is 16 + 20 = 36 bytes long. Extra bytes
// behind it are ignored. When the buffer is shorter than the message or the header, the result is
// the buffer's own length, together with a log line.
TEST(I2NP, MessageLengthOfABuffer) {
  std::vector<uint8_t> buf(40, 0);
  buf[13] = 0;
  buf[14] = 20;
  struct Case {
    size_t len, result;
    const char* line;
  } cases[] = {{36, 36, nullptr},
               {40, 36, nullptr},
               {35, 35, "I2NP: Message length 36 exceeds buffer length 35"},
               {14, 14, "I2NP: Message length 14 is smaller than header"},
               {0, 0, "I2NP: Message length 0 is smaller than header"}};
  for (const auto& c : cases) {
    std::string log = CaptureLog([&] { EXPECT_EQ(GetI2NPMessageLength(buf.data(), c.len), c.result); });
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
  }
}

TEST(I2NP, CopiesAndOversizeInput) {
  std::vector<uint8_t> big(70000, 7);
  std::shared_ptr<I2NPMessage> m;
  std::string log = CaptureLog([&] { m = CreateI2NPMessage(eI2NPData, big.data(), big.size()); });
  EXPECT_NE(log.find("I2NP: Message length 70000 exceeds max length 62708"), std::string::npos) << log;
  // Oversize input is cut to what fits, and the message is filled to its last byte.
  EXPECT_EQ(m->len, m->maxLen);
  // The bytes are placed behind the 2 in front: 62706 + 2 = 62708 reaches the maximum and is
  // already refused, while 62705 + 2 = 62707 is accepted. A refused buffer leaves an empty message
  // with len 18, not a cut one.
  log = CaptureLog([&] { m = CreateI2NPMessageFromBuffer(big.data(), 62706); });
  EXPECT_NE(log.find("I2NP: Message length 62706 exceeds max length"), std::string::npos) << log;
  EXPECT_EQ(m->len, 18u);
  m = CreateI2NPMessageFromBuffer(big.data(), 62705);
  EXPECT_EQ(m->len, 62707u);

  auto src = CreateDeliveryStatusMsg(77);
  src->onDrop = [] {};
  auto copy = CopyI2NPMessage(src);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), src.get());
  EXPECT_EQ(copy->GetLength(), src->GetLength());
  EXPECT_EQ(0, std::memcmp(copy->GetBuffer(), src->GetBuffer(), src->GetLength()));
  // The drop callback stays with the source; a copy that carried it could report the same message
  // twice.
  EXPECT_FALSE(copy->onDrop);
  EXPECT_EQ(CopyI2NPMessage(nullptr), nullptr);
}

TEST(I2NP, DeliveryStatusAndTunnelTest) {
  FakeClock clock(1700000000123);
  auto m = CreateDeliveryStatusMsg(0xAABBCCDD);
  ExpectValidHeader(*m, eI2NPDeliveryStatus);
  ASSERT_EQ(m->GetPayloadLength(), 12u);
  EXPECT_EQ(BufBE32(m->GetPayload()), 0xAABBCCDDu);
  EXPECT_EQ(BufBE64(m->GetPayload() + 4), 1700000000123u);
  EXPECT_EQ(m->maxLen, 4096u);
  // id 0: random id, and the network id (2 by default) as timestamp
  m = CreateDeliveryStatusMsg(0);
  EXPECT_EQ(BufBE64(m->GetPayload() + 4), 2u);

  // FakeClock replaces only the wall clock. The tunnel test carries monotonic microseconds, which
  // are still running, so the value is bracketed between two readings instead of compared with a
  // constant.
  const uint64_t before = i2p::util::MonotonicMicroseconds();
  m = CreateTunnelTestMsg(42);
  ExpectValidHeader(*m, eI2NPTunnelTest);
  EXPECT_EQ(BufBE32(m->GetPayload()), 42u);
  EXPECT_GE(BufBE64(m->GetPayload() + 4), before);
  EXPECT_LE(BufBE64(m->GetPayload() + 4), i2p::util::MonotonicMicroseconds());
}

// Bit 0 of the flag is set when there is a reply tunnel, and the exploratory form turns 0x08 into
// 0x0C; both together give 0x0D. Up to 7 excluded peers use the short buffer, from 8 on the long
// one. The last row is the most that fits: 18 + 71 + 32 * 1956 = 62681, and one more hash would
// make 62713, beyond 62708.
TEST(I2NP, RouterInfoLookup) {
  const IdentHash key = RandomHash(), from = RandomHash();
  struct Case {
    size_t excluded;
    uint32_t tunnel;
    bool exploratory;
    uint8_t flag;
    size_t maxLen;
  } cases[] = {{0, 0, false, 0x08, 4096},   {7, 0, false, 0x08, 4096}, {8, 0, false, 0x08, 62708},
               {3, 55, false, 0x09, 4096},  {3, 0, true, 0x0C, 4096},  {9, 66, true, 0x0D, 62708},
               {1956, 1, false, 0x09, 62708}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excluded);
    auto peers = RandomHashes(c.excluded);
    auto m = CreateRouterInfoDatabaseLookupMsg(key.data(), from.data(), c.tunnel, c.exploratory, &peers);
    ExpectValidHeader(*m, eI2NPDatabaseLookup);
    EXPECT_EQ(m->maxLen, c.maxLen);
    const uint8_t* p = m->GetPayload();
    EXPECT_EQ(0, std::memcmp(p, key.data(), 32));
    EXPECT_EQ(0, std::memcmp(p + 32, from.data(), 32));
    EXPECT_EQ(p[64], c.flag);
    size_t pos = 65;
    // The tunnel id takes its 4 bytes only when it is not zero, so the position of all that
    // follows depends on it.
    if (c.tunnel) {
      EXPECT_EQ(BufBE32(p + pos), c.tunnel);
      pos += 4;
    }
    // Stops the test on a wrong count, because the loop below reads that many hashes from the
    // payload.
    ASSERT_EQ(BufBE16(p + pos), c.excluded);
    pos += 2;
    for (const auto& h : peers) {
      EXPECT_EQ(0, std::memcmp(p + pos, h.data(), 32));
      pos += 32;
    }
    EXPECT_EQ(m->GetPayloadLength(), pos);
  }
  // more than the long buffer holds: the list is cut, the message stays in its buffer
  auto peers = RandomHashes(2000);
  std::shared_ptr<I2NPMessage> m;
  std::string log =
      CaptureLog([&] { m = CreateRouterInfoDatabaseLookupMsg(key.data(), from.data(), 1, false, &peers); });
  EXPECT_NE(log.find("I2NP: Too many peers to exclude 2000 for DatabaseLookup"), std::string::npos) << log;
  // The count lies at 32 + 32 + 1 + 4 = 69, as this lookup has a tunnel.
  EXPECT_EQ(BufBE16(m->GetPayload() + 69), 1956);
  EXPECT_LE(m->len, m->maxLen);
}

// Unlike the router lookup, which cuts a long list, this one leaves out the whole list above 512
// peers. 513 therefore gives a count of 0 and the short buffer, while the reply key and tag still
// follow.
TEST(I2NP, LeaseSetLookup) {
  const IdentHash dest = RandomHash(), gateway = RandomHash();
  uint8_t replyKey[32], replyTag[8];
  RAND_bytes(replyKey, 32);
  RAND_bytes(replyTag, 8);
  for (size_t n : {size_t(0), size_t(7), size_t(8), size_t(512), size_t(513)}) {
    SCOPED_TRACE(n);
    auto excluded = RandomHashes(n);
    std::shared_ptr<I2NPMessage> m;
    std::string log = CaptureLog(
        [&] { m = CreateLeaseSetDatabaseLookupMsg(dest, excluded, 0x11223344, gateway.data(), replyKey, replyTag); });
    ExpectValidHeader(*m, eI2NPDatabaseLookup);
    EXPECT_EQ(m->maxLen, (n > 7 && n <= 512) ? 62708u : 4096u);  // a refused list is sent empty
    const uint8_t* p = m->GetPayload();
    EXPECT_EQ(0, std::memcmp(p, dest.data(), 32));
    EXPECT_EQ(0, std::memcmp(p + 32, gateway.data(), 32));
    EXPECT_EQ(p[64], 0x15);
    EXPECT_EQ(BufBE32(p + 65), 0x11223344u);
    const size_t count = n > 512 ? 0 : n;
    if (n > 512) {
      EXPECT_NE(log.find("I2NP: Too many peers to exclude 513 for DatabaseLookup"), std::string::npos);
    }
    EXPECT_EQ(BufBE16(p + 69), count);
    // The fixed part is 32 + 32 + 1 + 4 + 2 = 71 bytes. With 7 peers the key starts at 71 + 224 =
    // 295.
    const size_t keyPos = 71 + 32 * count;
    EXPECT_EQ(0, std::memcmp(p + keyPos, replyKey, 32));
    // The number of tags that follow the key.
    EXPECT_EQ(p[keyPos + 32], 1);
    EXPECT_EQ(0, std::memcmp(p + keyPos + 33, replyTag, 8));
    // The tail is a 32-byte key, the tag count and an 8-byte tag: 41 bytes.
    EXPECT_EQ(m->GetPayloadLength(), keyPos + 41);
  }
}

TEST(I2NP, DatabaseSearchReply) {
  auto own = SignedRouterInfo();
  // The reply ends with the hash of the local router, so a source has to be set before the builder
  // runs.
  SetLocalRouterInfoSource([own] { return own; });
  const IdentHash key = RandomHash();
  // 125 peers give 65 + 4000 = 4065 bytes of payload, which with the 18 others still fits 4096.
  // 126 peers need 4115 and so a larger buffer. 255 is the most the count byte can hold.
  for (size_t n : {size_t(3), size_t(125), size_t(126), size_t(255)}) {
    SCOPED_TRACE(n);
    auto set = RandomHashes(n);
    std::vector<IdentHash> peers(set.begin(), set.end());
    auto m = CreateDatabaseSearchReplyMsg(key, peers);
    ExpectValidHeader(*m, eI2NPDatabaseSearchReply);
    ASSERT_EQ(m->GetPayloadLength(), 32 + 1 + 32 * n + 32);
    const uint8_t* p = m->GetPayload();
    EXPECT_EQ(p[32], n);
    EXPECT_EQ(0, std::memcmp(p + 33 + 32 * (n - 1), peers.back().data(), 32));
    // The sender's own hash comes directly after the last peer and is not part of the count.
    EXPECT_EQ(0, std::memcmp(p + 33 + 32 * n, own->GetIdentHash().data(), 32));
  }
  // the one-byte count caps the list
  auto set = RandomHashes(300);
  std::vector<IdentHash> peers(set.begin(), set.end());
  std::shared_ptr<I2NPMessage> m;
  CaptureLog([&] { m = CreateDatabaseSearchReplyMsg(key, peers); });
  // Of 300 peers 255 are written, and the length must agree with the count: 65 + 32 * 255 = 8225.
  EXPECT_EQ(m->GetPayload()[32], 255);
  EXPECT_EQ(m->GetPayloadLength(), 32 + 1 + 32 * 255 + 32u);
  // The source is process-wide, so it is removed to keep this router out of later tests.
  SetLocalRouterInfoSource(nullptr);
}

TEST(I2NP, RouterInfoStore) {
  // header part without reply: 37 + 2 bytes; the stored form holds up to 940 bytes
  auto exact = SignedRouterInfo(940 - 39);
  // The edge depends on the exact length, so the test stops if the helper does not deliver it.
  ASSERT_EQ(exact->GetBufferLen() + 39, 940u);
  auto larger = SignedRouterInfo(940 - 39 + 1);
  for (const auto& [ri, stored] : {std::pair{exact, true}, std::pair{larger, false}}) {
    auto m = CreateRouterInfoDatabaseStoreMsg(ri);
    ASSERT_TRUE(m);
    ExpectValidHeader(*m, eI2NPDatabaseStore);
    const uint8_t* p = m->GetPayload();
    EXPECT_EQ(0, std::memcmp(p, ri->GetIdentHash().data(), 32));
    EXPECT_EQ(p[32], 0);
    EXPECT_EQ(BufBE32(p + 33), 0u);
    // Without a reply token the size field follows directly: 32 for the hash, 1 for the type and 4
    // for the token make 37.
    const size_t size = BufBE16(p + 37);
    EXPECT_EQ(m->GetPayloadLength(), 39 + size);
    // a stored member: gzip header then a final stored block (BFINAL 1, BTYPE 00)
    EXPECT_EQ(p[39], 0x1f);
    EXPECT_EQ(p[40], 0x8b);
    if (stored) {
      // The gzip header is 10 bytes long, so the first block starts at 39 + 10 = 49. The larger
      // router info is checked only by the round trip below.
      EXPECT_EQ(p[49], 0x01);
    }
    std::vector<uint8_t> out(4096);
    i2p::util::GzipInflater inflater;
    // The router info must come back unchanged whichever form was chosen.
    ASSERT_EQ(inflater.Inflate(p + 39, size, out.data(), out.size()), ri->GetBufferLen());
    EXPECT_EQ(0, std::memcmp(out.data(), ri->GetBuffer(), ri->GetBufferLen()));
  }
  // a reply token with a tunnel, and one without (our own hash, tunnel 0)
  auto own = SignedRouterInfo();
  SetLocalRouterInfoSource([own] { return own; });
  const IdentHash gateway = RandomHash();
  // A token that is not zero inserts the tunnel id at 37 and the gateway hash at 41, ahead of the
  // size field.
  auto m = CreateRouterInfoDatabaseStoreMsg(exact, 0x55667788, 99, gateway.data());
  EXPECT_EQ(BufBE32(m->GetPayload() + 33), 0x55667788u);
  EXPECT_EQ(BufBE32(m->GetPayload() + 37), 99u);
  EXPECT_EQ(0, std::memcmp(m->GetPayload() + 41, gateway.data(), 32));
  // Without a router info the builder takes the local one, which is why the source had to be set
  // first.
  m = CreateRouterInfoDatabaseStoreMsg(nullptr, 7);
  ASSERT_TRUE(m);
  EXPECT_EQ(0, std::memcmp(m->GetPayload(), own->GetIdentHash().data(), 32));
  EXPECT_EQ(BufBE32(m->GetPayload() + 37), 0u);
  EXPECT_EQ(0, std::memcmp(m->GetPayload() + 41, own->GetIdentHash().data(), 32));
  SetLocalRouterInfoSource(nullptr);

  // With the source removed, null has nothing to fall back on and yields null and a log line.
  std::string log = CaptureLog([&] { EXPECT_EQ(CreateRouterInfoDatabaseStoreMsg(nullptr), nullptr); });
  EXPECT_NE(log.find("I2NP: Invalid RouterInfo buffer for DatabaseStore"), std::string::npos);
  // A router info object that exists but holds no buffer is refused as well.
  auto noBuffer = std::make_shared<i2p::data::LocalRouterInfo>();
  EXPECT_EQ(CreateRouterInfoDatabaseStoreMsg(noBuffer), nullptr);
}

TEST(I2NP, LeaseSetStoresStayInsideTheirBuffers) {
  const IdentHash key = RandomHash(), gateway = RandomHash();
  // 4041 + 37 + 18 = 4096 fills the short buffer to the end, and 4042 is one too many. The local
  // form adds 36 reply bytes, so it crosses that edge earlier.
  for (size_t len : {size_t(100), size_t(4041), size_t(4042), size_t(4096), size_t(16000)}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> ls(len);
    RAND_bytes(ls.data(), int(len));
    auto m = CreateLeaseSetDatabaseStoreMsg(key, 3, ls.data(), ls.size());
    ASSERT_TRUE(m);
    ExpectValidHeader(*m, eI2NPDatabaseStore);
    EXPECT_EQ(m->GetPayloadLength(), 37 + len);
    EXPECT_EQ(m->GetPayload()[32], 3);
    EXPECT_EQ(BufBE32(m->GetPayload() + 33), 0u);
    EXPECT_EQ(0, std::memcmp(m->GetPayload() + 37, ls.data(), len));

    auto local = CreateLocalLeaseSetDatabaseStoreMsg(key, 5, ls.data(), ls.size(), 1234, 77, gateway.data());
    ASSERT_TRUE(local);
    ExpectValidHeader(*local, eI2NPDatabaseStore);
    // The reply fields take 36 bytes, a 4-byte tunnel id and a 32-byte gateway hash, which moves
    // the lease set from 37 to 73.
    EXPECT_EQ(local->GetPayloadLength(), 37 + 36 + len);
    EXPECT_EQ(BufBE32(local->GetPayload() + 33), 1234u);
    EXPECT_EQ(BufBE32(local->GetPayload() + 37), 77u);
    EXPECT_EQ(0, std::memcmp(local->GetPayload() + 41, gateway.data(), 32));
    EXPECT_EQ(0, std::memcmp(local->GetPayload() + 73, ls.data(), len));
  }
  // a token without a tunnel carries no reply fields
  std::vector<uint8_t> ls(50, 1);
  auto m = CreateLocalLeaseSetDatabaseStoreMsg(key, 1, ls.data(), ls.size(), 1234);
  EXPECT_EQ(m->GetPayloadLength(), 37 + 50u);
  // more than the largest message can hold is refused
  std::vector<uint8_t> huge(62700);
  std::string log = CaptureLog([&] { EXPECT_EQ(CreateLeaseSetDatabaseStoreMsg(key, 3, huge.data(), huge.size()), nullptr); });
  EXPECT_NE(log.find("I2NP: LeaseSet of 62700 bytes is too long for DatabaseStore"), std::string::npos);
  EXPECT_EQ(CreateLeaseSetDatabaseStoreMsg(key, 3, nullptr, 0), nullptr);
}

TEST(I2NP, TunnelGateway) {
  // sizeof counts the terminating zero too, so 23 bytes travel.
  const uint8_t payload[] = "tunnel gateway payload";
  auto m = CreateTunnelGatewayMsg(0xCAFE, payload, sizeof(payload));
  ExpectValidHeader(*m, eI2NPTunnelGateway);
  EXPECT_EQ(BufBE32(m->GetPayload()), 0xCAFEu);
  EXPECT_EQ(BufBE16(m->GetPayload() + 4), sizeof(payload));
  EXPECT_EQ(0, std::memcmp(m->GetPayload() + 6, payload, sizeof(payload)));

  // wrapping a whole message: a copy when there is no room in front, with the drop callback
  auto inner = CreateDeliveryStatusMsg(5);
  int dropped = 0;
  inner->onDrop = [&dropped] { dropped++; };
  // Keeps the bytes as they were before wrapping, to prove that the inner message arrives
  // unchanged.
  const std::vector<uint8_t> innerBytes(inner->GetBuffer(), inner->GetBuffer() + inner->GetLength());
  auto wrapped = CreateTunnelGatewayMsg(7, inner);
  EXPECT_NE(wrapped.get(), inner.get());
  ExpectValidHeader(*wrapped, eI2NPTunnelGateway);
  EXPECT_EQ(BufBE16(wrapped->GetPayload() + 4), innerBytes.size());
  EXPECT_EQ(0, std::memcmp(wrapped->GetPayload() + 6, innerBytes.data(), innerBytes.size()));
  // Dropping the wrapper must run the callback of the message inside it, exactly once.
  wrapped->Drop();
  EXPECT_EQ(dropped, 1);

  // in place when 22 bytes lie in front of the header
  auto roomy = NewI2NPShortMessage();
  // 22 is the 16-byte outer header plus a 4-byte tunnel id and a 2-byte length. len moves along
  // with offset because both count from the start of the buffer.
  roomy->offset += 22;
  roomy->len += 22;
  const uint8_t data[] = {1, 2, 3};
  ASSERT_TRUE(roomy->Append(data, 3));
  roomy->FillHeader(eI2NPData);
  const std::vector<uint8_t> roomyBytes(roomy->GetBuffer(), roomy->GetBuffer() + roomy->GetLength());
  // The pointer is saved before the move, to show afterwards that the same object came back.
  I2NPMessage* raw = roomy.get();
  auto inPlace = CreateTunnelGatewayMsg(8, std::move(roomy));
  EXPECT_EQ(inPlace.get(), raw);
  // Wrapping takes the 22 bytes back: the offset goes from 24 to 2.
  EXPECT_EQ(inPlace->offset, 2u);
  ExpectValidHeader(*inPlace, eI2NPTunnelGateway);
  EXPECT_EQ(BufBE32(inPlace->GetPayload()), 8u);
  EXPECT_EQ(0, std::memcmp(inPlace->GetPayload() + 6, roomyBytes.data(), roomyBytes.size()));

  // built in one buffer: the inner message is a complete message of its own
  auto built = CreateTunnelGatewayMsg(9, eI2NPData, payload, sizeof(payload), 0x1234);
  ExpectValidHeader(*built, eI2NPTunnelGateway);
  const uint8_t* innerMsg = built->GetPayload() + 6;
  const size_t innerLen = BufBE16(built->GetPayload() + 4);
  // The inner length covers its own header: 16 + 23 = 39.
  EXPECT_EQ(innerLen, 16 + sizeof(payload));
  EXPECT_EQ(innerMsg[0], eI2NPData);
  EXPECT_EQ(BufBE32(innerMsg + 1), 0x1234u);
  EXPECT_EQ(GetI2NPMessageLength(innerMsg, innerLen), innerLen);
  EXPECT_EQ(0, std::memcmp(innerMsg + 16, payload, sizeof(payload)));

  // payloads beyond the largest message are cut, with the length field telling what is there
  std::vector<uint8_t> big(70000, 1);
  std::shared_ptr<I2NPMessage> cut;
  std::string log = CaptureLog([&] { cut = CreateTunnelGatewayMsg(1, big.data(), big.size()); });
  EXPECT_NE(log.find("I2NP: Tunnel gateway buffer overflow 62708"), std::string::npos);
  EXPECT_EQ(cut->len, cut->maxLen);
  // The length field describes what is left after the cut: 62708 - 18 = 62690 bytes of payload,
  // less the 6 in front, gives 62684 and not 70000.
  EXPECT_EQ(BufBE16(cut->GetPayload() + 4) + 6u, cut->GetPayloadLength());
  log = CaptureLog([&] { cut = CreateTunnelGatewayMsg(1, eI2NPData, big.data(), big.size()); });
  EXPECT_NE(log.find("I2NP: Tunnel gateway buffer overflow 62708"), std::string::npos);
  EXPECT_LE(cut->len, cut->maxLen);
}

TEST(I2NP, DeferredChecksumIsWrittenBeforeTheWholeHeaderTravels) {
  // A message whose checksum was left for later gets it when it is wrapped for a tunnel
  // gateway (copied or in place), and a copy keeps owing it.
  const uint8_t body[] = "garlic for a ratchet session";
  // Without room the gateway message is a copy, with room it is built in place; the checksum has
  // to be written on both paths.
  for (bool roomy : {false, true}) {
    auto m = NewI2NPShortMessage();
    if (roomy) {
      m->offset += 22;
      m->len += 22;
    }
    ASSERT_TRUE(m->Append(body, sizeof(body)));
    m->FillHeader(eI2NPGarlic, 0x55, false);
    // Puts a known wrong value in the byte, so that a later write can be seen.
    m->SetChks(0);
    uint8_t hash[32];
    SHA256(m->GetPayload(), m->GetPayloadLength(), hash);
    // If the real checksum were 0 too, a missing write would go unnoticed.
    ASSERT_NE(hash[0], 0) << "pick another body";
    // From here the message owes its checksum; FillHeader with false alone would not record that.
    m->DeferChks();
    // The copy takes over the debt and settles it in its own buffer, leaving the original at 0 and
    // still owing for the wrapping below.
    auto copy = CopyI2NPMessage(m);
    EXPECT_TRUE(copy->IsChksDeferred());
    copy->EnsureChks();
    EXPECT_EQ(copy->GetHeader()[I2NP_HEADER_CHKS_OFFSET], hash[0]);
    EXPECT_FALSE(copy->IsChksDeferred());
    EXPECT_EQ(m->GetHeader()[I2NP_HEADER_CHKS_OFFSET], 0) << "the original is not touched by its copy";

    auto gw = CreateTunnelGatewayMsg(3, m);
    ExpectValidHeader(*gw, eI2NPTunnelGateway);
    const uint8_t* inner = gw->GetPayload() + 6;
    // The inner header now travels as data inside the gateway message, so its checksum must be
    // there already.
    EXPECT_EQ(inner[I2NP_HEADER_CHKS_OFFSET], hash[0]) << roomy;
    EXPECT_EQ(0, std::memcmp(inner + 16, body, sizeof(body)));
  }
  // A header filled again without a checksum owes none; one filled with it is complete.
  auto m = CreateI2NPMessage(eI2NPData, body, sizeof(body));
  m->DeferChks();
  // Filling the header replaces the earlier state: the debt is gone although no checksum was
  // written.
  m->FillHeader(eI2NPData, 1, false);
  EXPECT_FALSE(m->IsChksDeferred());
  m->DeferChks();
  m->FillHeader(eI2NPData, 1, true);
  EXPECT_FALSE(m->IsChksDeferred());
  ExpectValidHeader(*m, eI2NPData);
}

// An empty message already has its full payload of 1028 bytes. Its end is at 2 + 16 + 1028 = 1046,
// which fits both buffer sizes.
TEST(I2NP, EmptyTunnelData) {
  for (bool endpoint : {true, false}) {
    auto m = CreateEmptyTunnelDataMsg(endpoint);
    EXPECT_EQ(m->maxLen, endpoint ? 2106u : 1078u);
    EXPECT_EQ(m->GetPayloadLength(), 1028u);
    EXPECT_LE(m->len, m->maxLen);
  }
}
