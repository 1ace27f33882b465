// The wire format: frame reading (whole, byte by byte), the limits, the fixed replies, the
// HostLookup and key-record parsers.

#include <gtest/gtest.h>

#include "I2CPTestUtil.h"
#include "i2cp/I2CPFrames.h"
#include "util/BigEndian.h"

namespace {

using i2cptest::Bytes;
using i2cptest::FrameBytes;
using namespace i2p::client;

// Checks the I2CP byte formats without a server or a session. Streams are put together from a
// protocol byte and frames, then fed by Read to an I2CPFrameReader in pieces of a chosen size; the
// outcome must not depend on where they are cut. The other tests compare built payloads byte by
// byte and run the HostLookup and key-record parsers over cut and whole inputs, including what a
// parser leaves in its output when it refuses.
struct ReadResult {
  bool ok;
  std::vector<i2cptest::Frame> frames;
};

ReadResult Read(const Bytes& in, size_t chunk) {
  ReadResult r{true, {}};
  I2CPFrameReader reader([&r](uint8_t type, const uint8_t* p, size_t len) {
    // Copied inside the callback, so the result does not depend on how long the reader keeps its
    // buffer.
    r.frames.push_back({type, Bytes(p, p + len)});
  });
  // Stops at the first refused piece, but frames delivered before it stay in the result. The last
  // piece may be shorter: 10 bytes in chunks of 7 are fed as 7 and 3.
  for (size_t off = 0; off < in.size() && r.ok; off += chunk)
    r.ok = reader.Feed(in.data() + off, std::min(chunk, in.size() - off));
  return r;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(I2CPFrameReader, TableOfStreams) {
  const Bytes proto{0x2A};
  Bytes maxLen = FrameBytes(32, Bytes(65535, 7));
  // A header is a 4-byte big-endian length and a type. No payload follows here, so the refusal has
  // to come from the length alone.
  Bytes tooLong{0x00, 0x01, 0x00, 0x00, 32};  // 65536
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    std::vector<std::pair<uint8_t, size_t>> frames;  // type, payload length
  };
  const std::vector<Case> cases = {
      {"wrong protocol byte", Cat({{0x2B}, FrameBytes(32, {})}), false, {}},
      {"protocol byte only", proto, true, {}},
      {"empty GetDate", Cat({proto, FrameBytes(32, {})}), true, {{32, 0}}},
      {"two frames", Cat({proto, FrameBytes(8, {}), FrameBytes(38, Bytes(43, 1))}), true, {{8, 0}, {38, 43}}},
      {"65535 bytes", Cat({proto, maxLen}), true, {{32, 65535}}},
      {"65536 bytes", Cat({proto, FrameBytes(32, {}), tooLong}), false, {{32, 0}}},
      {"header cut", Cat({proto, {0, 0, 0}}), true, {}},
  };
  // Chunk 1 cuts every header, 7 puts the cuts at shifting places, and 1 << 20 feeds each stream
  // in one call.
  for (const auto& c : cases)
    for (size_t chunk : {size_t(1), size_t(7), size_t(1 << 20)}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      auto r = Read(c.in, chunk);
      EXPECT_EQ(r.ok, c.ok);
      ASSERT_EQ(r.frames.size(), c.frames.size());
      for (size_t i = 0; i < c.frames.size(); i++) {
        EXPECT_EQ(r.frames[i].type, c.frames[i].first);
        EXPECT_EQ(r.frames[i].payload.size(), c.frames[i].second);
      }
    }
}

TEST(I2CPFrameReader, PayloadBytesArriveUnchanged) {
  Bytes payload(1000);
  // Neighbouring bytes differ by 31 modulo 256, so a lost or doubled byte would show.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 31);
  auto r = Read(Cat({{0x2A}, FrameBytes(5, payload), FrameBytes(5, {9})}), 3);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].payload, payload);
  EXPECT_EQ(r.frames[1].payload, Bytes{9});
}

TEST(I2CPFrames, BuildLimits) {
  // The builder's limit covers the whole frame: 65530 + 5 = 65535 fits, and one byte more gives an
  // empty result. The reader's limit is on the payload alone.
  EXPECT_EQ(BuildI2CPFrame(31, Bytes(65530).data(), 65530).size(), 65535u);
  EXPECT_TRUE(BuildI2CPFrame(31, Bytes(65531).data(), 65531).empty());
  const Bytes f = BuildI2CPFrame(20, Bytes{1, 2, 3}.data(), 3);
  EXPECT_EQ(f, (Bytes{0, 0, 0, 3, 20, 1, 2, 3}));
}

TEST(I2CPFrames, FixedReplies) {
  const auto date = CreateSetDatePayload(0x0102030405060708ULL);
  EXPECT_EQ(date, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 6, '0', '.', '9', '.', '7', '1'}));
  const auto bw = CreateBandwidthLimitsPayload(2048, 1000);
  ASSERT_EQ(bw.size(), 64u);
  EXPECT_EQ(i2p::util::BufBE32(bw.data()), 2048u);
  EXPECT_EQ(i2p::util::BufBE32(bw.data() + 4), 1000u);
  EXPECT_EQ(Bytes(bw.begin() + 8, bw.end()), Bytes(56, 0));
  const auto st = CreateMessageStatusPayload(0x1234, 7, 4, 0xAABBCCDD);
  // The layout is 2 + 4 + 1 + 4 + 4 = 15 bytes: session id, message id, status, four zero bytes
  // and the nonce.
  EXPECT_EQ(Bytes(st.begin(), st.end()), (Bytes{0x12, 0x34, 0, 0, 0, 7, 4, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST(I2CPFrames, HostLookupLengths) {
  auto lookup = [](uint8_t type, Bytes tail) {
    Bytes b{0xFF, 0xFF, 0, 0, 0, 9, 0, 0, 0x27, 0x10, type};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes name{4, 'a', '.', 'i', '2'};
  // Without the type byte the request id is still whole, so 9 is expected although the parse
  // fails.
  Bytes noType = lookup(0, {});
  noType.pop_back();
  struct Case {
    const char* name;
    Bytes in;
    I2CPHostLookupParse result;
    uint32_t requestID;
  };
  const std::vector<Case> cases = {
      {"empty", {}, I2CPHostLookupParse::eTooShort, 0},
      {"session id only", {0xFF, 0xFF}, I2CPHostLookupParse::eTooShort, 0},
      {"no request type", noType, I2CPHostLookupParse::eTooShort, 9},
      {"hash of 31", lookup(0, Bytes(31, 1)), I2CPHostLookupParse::eTooShort, 9},
      {"hash of 32", lookup(0, Bytes(32, 1)), I2CPHostLookupParse::eOk, 9},
      {"name cut", lookup(1, Bytes(name.begin(), name.end() - 1)), I2CPHostLookupParse::eTooShort, 9},
      {"name without length", lookup(1, {}), I2CPHostLookupParse::eTooShort, 9},
      {"name whole", lookup(1, name), I2CPHostLookupParse::eOk, 9},
      {"type 2", lookup(2, {}), I2CPHostLookupParse::eOk, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    I2CPHostLookup out;
    EXPECT_EQ(ParseHostLookup(c.in.data(), c.in.size(), out), c.result);
    EXPECT_EQ(out.requestID, c.requestID);
    if (c.result == I2CPHostLookupParse::eOk && out.requestType == 1) {
      EXPECT_EQ(out.name, "a.i2");
    }
  }
}

TEST(I2CPFrames, KeyRecords) {
  auto record = [](uint16_t type, size_t len) {
    Bytes r(4 + len, 0x5A);
    i2p::util::PutBE16(r.data(), type);
    i2p::util::PutBE16(r.data() + 2, uint16_t(len));
    return r;
  };
  struct Case {
    const char* name;
    Bytes in;
    I2CPKeyRecordsParse result;
    size_t records;
  };
  // An unknown key type such as 9 counts as a wrong length even when its bytes are all there,
  // because no size is known to check it against.
  const std::vector<Case> cases = {
      {"none", {0}, I2CPKeyRecordsParse::eOk, 0},
      {"x25519", Cat({{1}, record(4, 32)}), I2CPKeyRecordsParse::eOk, 1},
      {"x25519 and elgamal", Cat({{2}, record(4, 32), record(0, 256)}), I2CPKeyRecordsParse::eOk, 2},
      {"short x25519", Cat({{1}, record(4, 31)}), I2CPKeyRecordsParse::eWrongKeyLength, 0},
      {"long elgamal", Cat({{2}, record(4, 32), record(0, 257)}), I2CPKeyRecordsParse::eWrongKeyLength, 1},
      {"type without size", Cat({{1}, record(9, 32)}), I2CPKeyRecordsParse::eWrongKeyLength, 0},
      {"second record runs past the end",
       [&] {
         auto b = Cat({{2}, record(4, 32), record(0, 256)});
         b.pop_back();
         return b;
       }(),
       I2CPKeyRecordsParse::eTruncated, 1},
      {"count without records", {1}, I2CPKeyRecordsParse::eTruncated, 0},
      {"header cut", {1, 0, 4, 0}, I2CPKeyRecordsParse::eTruncated, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<I2CPKeyRecord> out;
    EXPECT_EQ(ParseI2CPKeyRecords(c.in.data(), c.in.size(), out), c.result);
    // Records read before the failing one stay in the output: the long elgamal case keeps its
    // x25519 record.
    EXPECT_EQ(out.size(), c.records);
    for (auto& r : out) EXPECT_EQ(r.keyLen, GetI2CPPrivateKeyLength(r.cryptoType));
  }
}

}  // namespace
