// The SSU2 wire format: header protection, the block writers and the block walk.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/SSU2Packet.h"
#include "transport/SSU2TestUtil.h"
#include "util/BigEndian.h"
#include "util/Gzip.h"
#include "util/LogCapture.h"

using namespace i2p::transport;
using namespace ssu2_test;

namespace {

// Works on one 80-byte random packet throughout, masking copies of it in place. The fixed seeds
// make every run see the same bytes, so the inequality checks cannot fail by chance on a later
// run.
TEST(SSU2HeaderProtection, MasksOnlyTheFirstSixteenBytesKeyedByTheLastTwentyFour) {
  std::mt19937 rng(7);
  const auto k1 = RandomBytes(rng, 32), k2 = RandomBytes(rng, 32);
  const auto plain = RandomBytes(rng, 80);
  auto masked = plain;
  SSU2MaskHeader(masked.data(), masked.size(), k1.data(), k2.data());
  EXPECT_NE(ToHex(masked.data(), 8), ToHex(plain.data(), 8));
  EXPECT_NE(ToHex(masked.data() + 8, 8), ToHex(plain.data() + 8, 8));
  EXPECT_EQ(ToHex(masked.data() + 16, 64), ToHex(plain.data() + 16, 64));
  // The destination ID is readable from the masked packet with k1 alone, before k2 is needed.
  EXPECT_EQ(SSU2RecoverDestConnID(masked.data(), masked.size(), k1.data()), SSU2ReadConnID(plain.data()));

  // Bytes 0..7 are keyed by k1 and the 12 bytes 24 before the end, bytes 8..15 by k2 and the
  // last 12 bytes: touching one nonce changes only its own half.
  struct Case {
    // With 80 bytes the first nonce is bytes 56..67 and the second is bytes 68..79. The cases flip
    // the first and last byte of each, so a nonce taken one byte off would fail, and byte 40 lies
    // outside both.
    size_t offset;
    bool firstChanges, secondChanges;
  } cases[] = {{80 - 24, true, false}, {80 - 13, true, false}, {80 - 12, false, true}, {79, false, true}, {40, false, false}};
  for (const auto& c : cases) {
    auto other = plain;
    other[c.offset] ^= 1;
    SSU2MaskHeader(other.data(), other.size(), k1.data(), k2.data());
    // The flipped byte is past the header, so the plain header is the same in both packets and a
    // difference here can only come from the mask.
    EXPECT_EQ(ToHex(other.data(), 8) != ToHex(masked.data(), 8), c.firstChanges) << c.offset;
    EXPECT_EQ(ToHex(other.data() + 8, 8) != ToHex(masked.data() + 8, 8), c.secondChanges) << c.offset;
  }
  // Swapping the keys gives another mask; masking twice gives the packet back.
  auto swapped = plain;
  SSU2MaskHeader(swapped.data(), swapped.size(), k2.data(), k1.data());
  EXPECT_NE(ToHex(swapped.data(), 16), ToHex(masked.data(), 16));
  // The two half functions together undo one SSU2MaskHeader call. This works because the tail that
  // supplies both nonces was never masked, so the same key streams come out again.
  SSU2MaskConnID(masked.data(), masked.size(), k1.data());
  SSU2MaskHeaderRest(masked.data(), masked.size(), k2.data());
  EXPECT_EQ(masked, plain);
}

TEST(SSU2HeaderProtection, ExtensionIsTheKeyStreamUnderAZeroNonce) {
  std::mt19937 rng(8);
  const auto k2 = RandomBytes(rng, 32);
  std::vector<uint8_t> zeros(48, 0), stream(48);
  // Encrypting zeros in place leaves the bare key stream, which can then be compared with a direct
  // ChaCha20 call.
  SSU2CryptHeaderExtension(zeros.data(), 48, k2.data());
  const uint8_t nonce[12] = {};
  // The temporary input vector lives until the end of this full expression, so its pointer stays
  // valid for the whole call.
  i2p::crypto::ChaCha20(std::vector<uint8_t>(48, 0).data(), 48, k2.data(), nonce, stream.data());
  EXPECT_EQ(zeros, stream);
  // The 16-byte extension of TokenRequest and Retry is the prefix of the 48-byte one.
  std::vector<uint8_t> sixteen(16, 0);
  SSU2CryptHeaderExtension(sixteen.data(), 16, k2.data());
  EXPECT_EQ(ToHex(sixteen), ToHex(stream.data(), 16));
}

TEST(SSU2Nonce, PacketNumberLittleEndianAfterFourZeros) {
  uint8_t nonce[12];
  // The lowest byte 08 lands at offset 4 and the highest byte 01 at offset 11, so a big-endian
  // write would give a different string.
  SSU2CreateNonce(0x0102030405060708ull, nonce);
  EXPECT_EQ(ToHex(nonce, 12), "000000000807060504030201");
}

TEST(SSU2Blocks, PaddingAddressAndFixedBlocksHonourTheirRoom) {
  uint8_t buf[64];
  struct Case {
    const char* what;
    // Both limits count the whole block with its 3-byte header. A draw of 2 makes 5 bytes and is
    // raised to 20; a draw of 20 makes 23 and is cut to 10.
    size_t room, minimum;
    uint32_t random;
    // For the third row the draw is 255: its low five bits are 31, and the header brings that to
    // 34.
    size_t expected;
  } padding[] = {
      {"room 2 writes nothing", 2, 0, 5, 0},
      {"room 3 writes an empty block", 3, 0, 5, 3},
      {"low 5 bits of the draw", 64, 0, 0x1F + 0x20 * 7, 34},
      {"cut to the room", 10, 0, 20, 10},
      {"raised to the minimum", 64, 20, 2, 20},
      {"room below the minimum", 10, 20, 2, 0},
  };
  for (const auto& c : padding) {
    // The fill is non-zero so that the zero check below proves the writer clears the padding
    // itself.
    std::memset(buf, 0xAA, sizeof(buf));
    const size_t n = SSU2WritePaddingBlock(buf, c.room, c.minimum, c.random);
    EXPECT_EQ(n, c.expected) << c.what;
    // A refused block has no header to check, and n - 3 would wrap around for n = 0.
    if (n) {
      EXPECT_EQ(buf[0], 254) << c.what;
      EXPECT_EQ(i2p::util::BufBE16(buf + 1), n - 3) << c.what;
      for (size_t i = 3; i < n; i++) EXPECT_EQ(buf[i], 0) << c.what;
    }
  }
  const boost::asio::ip::udp::endpoint v4(boost::asio::ip::make_address("10.1.2.3"), 0x1234),
      v6(boost::asio::ip::make_address("2001:db8::7"), 443);
  EXPECT_EQ(SSU2WriteAddressBlock(buf, 8, v4), 0u);
  // An IPv4 block is 3 header bytes, 2 of port and 4 of address, which is 9; IPv6 has 16 address
  // bytes and needs 21. One byte less room writes nothing. The port goes first, so 0x1234 precedes
  // 0a010203.
  ASSERT_EQ(SSU2WriteAddressBlock(buf, 9, v4), 9u);
  EXPECT_EQ(ToHex(buf, 9), "0d000612340a010203");
  boost::asio::ip::udp::endpoint back;
  // The reader takes the body without the header, and its length alone tells the family: 6 for
  // IPv4, 18 for IPv6. The 7 tried further down is neither and is refused.
  ASSERT_TRUE(SSU2ReadAddressBlock(buf + 3, 6, back));
  EXPECT_EQ(back, v4);
  EXPECT_EQ(SSU2WriteAddressBlock(buf, 20, v6), 0u);
  ASSERT_EQ(SSU2WriteAddressBlock(buf, 21, v6), 21u);
  ASSERT_TRUE(SSU2ReadAddressBlock(buf + 3, 18, back));
  EXPECT_EQ(back, v6);
  EXPECT_FALSE(SSU2ReadAddressBlock(buf + 3, 7, back));

  // The size field 0009 covers the eight-byte number, written big-endian, and the one-byte reason,
  // where 20 appears as 14.
  ASSERT_EQ(SSU2WriteTerminationBlock(buf, 12, 0x0102030405060708ull, 20), 12u);
  EXPECT_EQ(ToHex(buf, 12), "060009010203040506070814");
  EXPECT_EQ(SSU2WriteTerminationBlock(buf, 11, 1, 2), 0u);
  // The two fields differ in byte order: the 32-bit value is written high byte first, the 64-bit
  // token low byte first.
  ASSERT_EQ(SSU2WriteNewTokenBlock(buf, 15, 0x61000000, 0x0807060504030201ull), 15u);
  EXPECT_EQ(ToHex(buf, 15), "11000c61000000" "0102030405060708");
  ASSERT_EQ(SSU2WriteRelayTagBlock(buf, 7, 0xDEADBEEF), 7u);
  EXPECT_EQ(ToHex(buf, 7), "100004deadbeef");
  ASSERT_EQ(SSU2WriteDateTimeBlock(buf, 7, 0x5F000001), 7u);
  EXPECT_EQ(ToHex(buf, 7), "0000045f000001");
  // This block is a bare header with size zero, so 3 bytes of room are enough.
  ASSERT_EQ(SSU2WriteRelayTagRequestBlock(buf, 3), 3u);
  EXPECT_EQ(ToHex(buf, 3), "0f0000");
}

// A RouterInfo-like text: compresses well.
std::vector<uint8_t> Compressible(size_t n) {
  std::vector<uint8_t> v(n);
  // The literal has 31 characters, so the index wraps just before its terminating zero.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t("router.version=0.9.66;caps=XfR;"[i % 31]);
  return v;
}

TEST(SSU2Blocks, RouterInfoBlockCompressesOnlyWhenItMustAndUnpacksBack) {
  std::mt19937 rng(9);
  std::vector<uint8_t> buf(3000);
  struct Case {
    const char* what;
    std::vector<uint8_t> ri;
    // Five bytes precede the RouterInfo: the 3-byte header, the flag and one more byte. So 2000
    // bytes need 2005 uncompressed, too many for 1392 but not for 2832, while 3000 need 3005 and
    // must shrink even there.
    size_t room;
    int flag;  // -1: nothing written
  } cases[] = {
      {"fits: copied", RandomBytes(rng, 300), 1392, 0},
      {"2000 text bytes in 1392: compressed", Compressible(2000), 1392, 2},
      {"2000 random bytes in 1392: cannot be written", RandomBytes(rng, 2000), 1392, -1},
      {"2000 random bytes in 2832: copied", RandomBytes(rng, 2000), 2832, 0},
      {"3000 text bytes in 2832: compressed", Compressible(3000), 2832, 2},
      {"room below 5", RandomBytes(rng, 10), 4, -1},
  };
  for (const auto& c : cases) {
    const size_t n = SSU2WriteRouterInfoBlock(buf.data(), c.room, c.ri.data(), c.ri.size());
    if (c.flag < 0) {
      EXPECT_EQ(n, 0u) << c.what;
      continue;
    }
    ASSERT_GT(n, 5u) << c.what;
    EXPECT_LE(n, c.room) << c.what;
    EXPECT_EQ(buf[0], 2) << c.what;
    EXPECT_EQ(i2p::util::BufBE16(buf.data() + 1), n - 3) << c.what;
    EXPECT_EQ(buf[3], c.flag) << c.what;
    EXPECT_EQ(buf[4], 1) << c.what;
    // Unpacking starts at the flag byte, after the block header, and must give the input back
    // whether it was copied or compressed.
    EXPECT_EQ(SSU2UnpackRouterInfo(buf.data() + 3, n - 3), c.ri) << c.what;
  }
  // An empty RouterInfo is refused even though there is room for the five leading bytes.
  EXPECT_EQ(SSU2WriteRouterInfoBlock(buf.data(), 100, nullptr, 0), 0u);
}

TEST(SSU2Blocks, UnpackRefusesShortLongAndOversizedRouterInfos) {
  LogCapture log("info");
  std::vector<uint8_t> data(3075, 0);
  // One byte cannot hold the two bytes that precede the RouterInfo. At the other end 3074 is
  // accepted, being those two plus the 3072 allowed, and 3075 is one too many.
  EXPECT_TRUE(SSU2UnpackRouterInfo(data.data(), 1).empty());
  EXPECT_TRUE(SSU2UnpackRouterInfo(data.data(), 3075).empty());
  EXPECT_EQ(SSU2UnpackRouterInfo(data.data(), 3074).size(), 3072u);
  // A compressed RouterInfo that inflates past 3072 bytes, and garbage flagged as compressed.
  std::vector<uint8_t> block(3000);
  const auto big = Compressible(4000);
  i2p::util::GzipDeflater d;
  // The output starts two bytes in to leave space for the flag and the byte after it, so the body
  // passed on below is z + 2 bytes long.
  const size_t z = d.Deflate(big.data(), big.size(), block.data() + 2, block.size() - 2);
  ASSERT_GT(z, 0u);
  block[0] = 2;
  block[1] = 1;
  EXPECT_TRUE(SSU2UnpackRouterInfo(block.data(), z + 2).empty());
  std::vector<uint8_t> junk = {2, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_TRUE(SSU2UnpackRouterInfo(junk.data(), junk.size()).empty());
  const auto text = log.Text();
  EXPECT_NE(text.find("SSU2: RouterInfo is too long 3075"), std::string::npos);
  EXPECT_NE(text.find("SSU2: RouterInfo decompression failed 0"), std::string::npos);
}

TEST(SSU2Blocks, WalkHandsOverKnownBlocksAndStopsAtABadLength) {
  LogCapture log("debug");
  // DateTime, padding, unknown 200, unused 11, 14 and 20, Ack, then 2 stray bytes.
  const auto payload = FromHex("00000400000001" "fe000200ff" "c8000101" "0b0000" "0e0000" "140000" "0c0001aa" "0000");
  std::vector<std::pair<int, size_t>> seen;
  // Only type and size are recorded, which is enough to show which blocks reach the handler and in
  // what order.
  auto handler = [&](uint8_t t, const uint8_t*, size_t s) { seen.push_back({t, s}); };
  // The walk still succeeds with two bytes left over, as they are too few for a 3-byte header.
  EXPECT_TRUE(SSU2WalkBlocks(payload.data(), payload.size(), handler));
  EXPECT_EQ(seen, (std::vector<std::pair<int, size_t>>{{0, 4}, {12, 1}}));

  seen.clear();
  // The second block claims 16 bytes but only 7 follow its header. The walk must stop there: the
  // DateTime block has already been handed over, and the Ack behind the bad length must not be.
  const auto bad = FromHex("00000400000001" "0d0010aabbcc" "0c0001aa");
  EXPECT_FALSE(SSU2WalkBlocks(bad.data(), bad.size(), handler));
  EXPECT_EQ(seen, (std::vector<std::pair<int, size_t>>{{0, 4}}));
  const auto text = log.Text();
  EXPECT_NE(text.find("SSU2: Unknown block type 200"), std::string::npos);
  EXPECT_NE(text.find("SSU2: Unexpected block length 16"), std::string::npos);
  EXPECT_NE(text.find("SSU2: Padding"), std::string::npos);
  EXPECT_NE(text.find("SSU2: Datetime"), std::string::npos);
}

}  // namespace
