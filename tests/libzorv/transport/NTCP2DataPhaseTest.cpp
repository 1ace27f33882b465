// The NTCP2 data phase without sockets: SipHash-2-4 and the length mask, frame lengths and
// authentication, the block parser with its limits, the padding block and the block writers.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <set>

#include "transport/NTCP2TestUtil.h"

using namespace ntcp2_test;
using namespace i2p::transport;

namespace {

// Whole seconds. The block tests fix the clock here and build their timestamps from it. Blocks
// carry 4 bytes of seconds, while GetExpiration() is compared in milliseconds, hence the * 1000
// further down.
constexpr uint64_t kNow = 1734500000;

std::vector<uint8_t> Iota(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i);
  return v;
}

// OpenSSL's SipHash with an 8-byte output: an implementation that shares nothing with ours.
std::vector<uint8_t> OpenSSLSipHash(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL's SipHash gives 16 bytes unless told otherwise, so the size has to be passed at init.
  // The parameter keeps a pointer to this variable, which must therefore live until EVP_MAC_init
  // has run.
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(8);
  size_t outLen = 0;
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
  // function that returns a vector.
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EVP_MAC_update(ctx, msg.data(), msg.size());
  EVP_MAC_final(ctx, out.data(), &outLen, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_EQ(outLen, 8u);
  return out;
}

TEST(NTCP2SipHash, ReferenceVectorsAndOpenSSL) {
  // SipHash-2-4 reference outputs for key 00..0f over 00..(n-1)
  const std::pair<size_t, const char*> vectors[] = {
      {0, "310e0edd47db6f72"}, {8, "6224939a79f5f593"}, {15, "e545be4961ca29a1"}};
  // The key is the bytes 00 to 0f. The one hasher serves all three vectors and the in-place check
  // at the end, so Hash() must leave nothing behind from one message to the next.
  const auto key = Iota(16);
  SipHash24 h(key.data());
  for (auto [n, hex] : vectors) {
    uint8_t out[8];
    h.Hash(Iota(n).data(), n, out);
    EXPECT_EQ(ToHex(out, 8), hex) << n;
  }
  // SipHash works on 8-byte words and pads the last one, so lengths 0 to 40 meet each possible
  // remainder (0 to 7) at least five times, including empty input and exact multiples of 8.
  std::mt19937 rng(3);
  for (size_t n = 0; n <= 40; n++) {
    auto k = RandomBytes(rng, 16), m = RandomBytes(rng, n);
    SipHash24 s(k.data());
    std::vector<uint8_t> out(8);
    s.Hash(m.data(), m.size(), out.data());
    EXPECT_EQ(ToHex(out), ToHex(OpenSSLSipHash(k, m))) << n;
  }
  // in place, as the IV chain uses it
  uint8_t iv[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  // Input and output are the same 8 bytes, so the input must be fully read before the result is
  // written. The bytes are 00 to 07, hence the same output as the 8-byte vector above.
  h.Hash(iv, 8, iv);
  EXPECT_EQ(ToHex(iv, 8), "6224939a79f5f593");
}

TEST(NTCP2Frames, LengthMaskFollowsTheSipHashChain) {
  std::mt19937 rng(5);
  auto key = RandomBytes(rng, 32), sip = RandomBytes(rng, 32);
  NTCP2FrameCipher sender(key.data(), sip.data()), receiver(key.data(), sip.data());
  // The 32 bytes of sip are split: the first 16 are the SipHash key and the next 8 the starting
  // IV. This reference chain is stepped by hand beside the cipher's own.
  SipHash24 ref(sip.data());
  uint8_t iv[8];
  std::memcpy(iv, sip.data() + 16, 8);
  std::set<std::string> masked;
  for (int i = 0; i < 50; i++) {
    // The IV is hashed before it is used, so even the first frame's mask comes from a hash and not
    // from the starting IV. The mask is the first two bytes, low byte first, while the length
    // travels high byte first. With an IV starting 31 0e the mask is 0x0e31, and length 100
    // (0x0064) goes out as 0e 55.
    ref.Hash(iv, 8, iv);
    const uint16_t mask = uint16_t(iv[0] | (iv[1] << 8));
    uint8_t out[2];
    sender.MaskLength(100, out);
    EXPECT_EQ(i2p::util::BufBE16(out), uint16_t(100 ^ mask)) << i;
    masked.insert(ToHex(out, 2));
    uint16_t n = 0;
    // Each call steps the receiver's chain once, so lengths must be read in the order they were
    // masked, one call per frame. A skipped or repeated call would unmask the later lengths
    // wrongly.
    ASSERT_TRUE(receiver.ReceiveLength(out, n));
    EXPECT_EQ(n, 100);
  }
  // Masks have 16 bits, so two of the 50 may coincide by chance. The bound accepts up to four
  // repeats.
  EXPECT_GT(masked.size(), 45u);  // the same length looks different frame after frame
  // the other direction's chain is another one
  auto sip2 = RandomBytes(rng, 32);
  // Both ciphers have the same frame key and differ only in the SipHash material, so differing
  // masks show that the chain depends on that material. A few chance matches are allowed.
  NTCP2FrameCipher a(key.data(), sip.data()), b(key.data(), sip2.data());
  int same = 0;
  for (int i = 0; i < 20; i++) same += a.NextLengthMask() == b.NextLengthMask();
  EXPECT_LT(same, 3);
}

TEST(NTCP2Frames, LengthAndAuthentication) {
  std::mt19937 rng(7);
  auto key = RandomBytes(rng, 32), sip = RandomBytes(rng, 32);
  struct Case {
    uint16_t length;
    bool ok;
  };
  // A frame ends in a 16-byte authentication tag, so 16 is the shortest length that can be valid
  // and 15 is refused. The decoded length is handed back in n even when the call returns false.
  for (const Case c : {Case{15, false}, Case{16, true}, Case{0, false}, Case{17, true}, Case{65535, true}}) {
    SCOPED_TRACE(c.length);
    NTCP2FrameCipher sender(key.data(), sip.data()), receiver(key.data(), sip.data());
    uint8_t wire[2];
    sender.MaskLength(c.length, wire);
    LogCapture log("debug");
    uint16_t n = 0;
    EXPECT_EQ(receiver.ReceiveLength(wire, n), c.ok);
    EXPECT_EQ(n, c.length);
    auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "NTCP2: Received length " + std::to_string(c.length) + " is too short"),
              c.ok ? 0u : 1u);
  }
  // an empty frame is valid; a flipped bit anywhere in a frame fails it
  NTCP2FrameCipher sender(key.data(), sip.data()), receiver(key.data(), sip.data());
  // Two length bytes and the 16-byte tag, with no ciphertext between them.
  auto empty = sender.EncryptFrame(nullptr, 0);
  ASSERT_EQ(empty.size(), 18u);
  uint16_t n = 0;
  ASSERT_TRUE(receiver.ReceiveLength(empty.data(), n));
  EXPECT_EQ(n, 16);
  EXPECT_TRUE(receiver.DecryptFrame(empty.data() + 2, n));
  auto payload = RandomBytes(rng, 40);
  // First and last bit of the 40 ciphertext bytes, then first and last bit of the 16-byte tag: bit
  // 447 is the top bit of byte 55. The flip adds 2 to the byte offset to pass over the length,
  // which the tag does not cover.
  for (size_t bit : {size_t(0), size_t(39 * 8 + 7), size_t(40 * 8), size_t(55 * 8 + 7)}) {
    SCOPED_TRACE(bit);
    auto frame = sender.EncryptFrame(payload.data(), payload.size());
    frame[2 + bit / 8] ^= uint8_t(1 << (bit % 8));
    ASSERT_TRUE(receiver.ReceiveLength(frame.data(), n));
    // A failed frame still uses up its number. The same two ciphers go through all four rounds, so
    // if the receiver stayed behind, later rounds would fail on the nonce and no longer show
    // anything about the flipped bit.
    const uint64_t before = receiver.GetFrameCount();
    LogCapture log("warn");
    EXPECT_FALSE(receiver.DecryptFrame(frame.data() + 2, n));
    EXPECT_EQ(log.Count("NTCP2: Received AEAD verification failed "), 1);
    EXPECT_EQ(receiver.GetFrameCount(), before + 1);
  }
  // the nonce of each frame is its number: a frame decrypted out of turn fails
  auto f1 = sender.EncryptFrame(payload.data(), payload.size());
  auto f2 = sender.EncryptFrame(payload.data(), payload.size());
  // This uses up the number that belongs to f1, so the receiver opens f1 with the next one. The
  // length still unmasks, because the mask chain moves separately from the nonce.
  receiver.NextNonce();
  ASSERT_TRUE(receiver.ReceiveLength(f1.data(), n));
  EXPECT_FALSE(receiver.DecryptFrame(f1.data() + 2, n));
}

// ---------------------------------------------------------------------------------------
// Blocks

struct Recorder : NTCP2BlockHandler {
  // When false, a DateTime block far from the local clock must neither report a skew nor log a
  // line.
  bool established = true;
  int skews = 0;
  std::vector<std::vector<uint8_t>> routerInfos;
  std::vector<std::shared_ptr<i2p::I2NPMessage>> messages;
  std::vector<uint8_t> terminations;
  bool IsEstablished() const override { return established; }
  void HandleClockSkew() override { skews++; }
  // The bytes are copied so that they can be compared after parsing. The flag byte that precedes
  // the RouterInfo in its block is not part of what arrives here.
  void HandleRouterInfo(const uint8_t* ri, size_t len) override { routerInfos.emplace_back(ri, ri + len); }
  void HandleI2NPMessage(std::shared_ptr<i2p::I2NPMessage> msg) override { messages.push_back(std::move(msg)); }
  void HandleTermination(uint8_t reason) override { terminations.push_back(reason); }
  std::shared_ptr<i2p::I2NPMessage> NewTunnelMessage() override { return i2p::NewI2NPShortMessage(); }
};

// One block: type, big-endian 16-bit size, data. A size other than -1 is written as given,
// whatever the data holds, which makes blocks that claim more than they have: Block(254, {0, 0},
// 500) is fe 01 f4 00 00.
std::vector<uint8_t> Block(uint8_t type, const std::vector<uint8_t>& data, int size = -1) {
  std::vector<uint8_t> b = {type, 0, 0};
  i2p::util::PutBE16(b.data() + 1, uint16_t(size < 0 ? data.size() : size_t(size)));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The short I2NP header takes 9 bytes: type, message ID, expiration in seconds. Below 9 there is
// no room for it and the result is filler alone.
std::vector<uint8_t> I2NPData(size_t size, uint8_t type = 20) {
  std::vector<uint8_t> d(size, 0xab);
  if (size >= 9) {
    d[0] = type;
    i2p::util::PutBE32(d.data() + 1, 0x01020304);
    i2p::util::PutBE32(d.data() + 5, uint32_t(kNow + 30));
  }
  return d;
}

// The sum is made in signed 64 bits so that negative offsets work. The parser logs local time
// minus this value, so an offset of -61 appears as a difference of 61.
std::vector<uint8_t> DateTime(int64_t offset) {
  std::vector<uint8_t> d(4);
  i2p::util::PutBE32(d.data(), uint32_t(int64_t(kNow) + offset));
  return d;
}

// The reason is byte 8, after an 8-byte number. With size 8 there is none, and the parser must
// refuse the block.
std::vector<uint8_t> Termination(size_t size, uint8_t reason) {
  std::vector<uint8_t> d(size, 0);
  if (size > 8) d[8] = reason;
  return d;
}

TEST(NTCP2Blocks, ParserLimitsAndEffects) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    size_t messages, routerInfos, skews;
    std::vector<uint8_t> terminations;
    const char* log;  // a line expected at info level or above; empty: none
    bool established = true;
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<uint8_t> tail = Block(3, I2NPData(20));  // a message after the block under test
  // Where a case ends in the tail, the message count shows how the parser went on. Two means the
  // tested I2NP block was accepted as well; one means only the tail came through, so a bad block
  // was passed over by its size. Zero means parsing stopped, as it must when a block claims more
  // bytes than remain, since the next header cannot then be found. The RouterInfo limit of 3073 is
  // the flag byte plus 3072.
  const Case cases[] = {
      {"I2NP 8", cat({Block(3, I2NPData(8)), tail}), 1, 0, 0, {}, "NTCP2: I2NP block is too short 8"},
      {"I2NP 9", cat({Block(3, I2NPData(9)), tail}), 2, 0, 0, {}, ""},
      // a long message's buffer (62708 bytes with the 16-byte header) holds blocks up to 62699
      {"I2NP 62699", cat({Block(3, I2NPData(62699)), tail}), 2, 0, 0, {}, ""},
      {"I2NP 62700", cat({Block(3, I2NPData(62700)), tail}), 1, 0, 0, {},
       "NTCP2: I2NP block is too long for I2NP message"},
      {"I2NP 62708", cat({Block(3, I2NPData(62708)), tail}), 1, 0, 0, {},
       "NTCP2: I2NP block is too long for I2NP message"},
      {"I2NP 62709", cat({Block(3, I2NPData(62709)), tail}), 1, 0, 0, {}, "NTCP2: I2NP block is too long 62709"},
      {"Termination 8", cat({Block(4, Termination(8, 0)), tail}), 1, 0, 0, {},
       "NTCP2: Unexpected termination block size 8"},
      {"Termination 9", cat({Block(4, Termination(9, 7)), tail}), 1, 0, 0, {7}, ""},
      {"Termination 12", Block(4, Termination(12, 3)), 0, 0, 0, {3}, ""},
      {"RouterInfo 0", cat({Block(2, {}), tail}), 1, 0, 0, {}, "NTCP2: RouterInfo block is too short"},
      {"RouterInfo 3073", cat({Block(2, std::vector<uint8_t>(3073, 1)), tail}), 1, 1, 0, {}, ""},
      {"RouterInfo 3074", cat({Block(2, std::vector<uint8_t>(3074, 1)), tail}), 1, 0, 0, {},
       "NTCP2: RouterInfo block is too long 3074"},
      {"DateTime 60 s behind", Block(0, DateTime(-60)), 0, 0, 0, {}, ""},
      {"DateTime 60 s ahead", Block(0, DateTime(60)), 0, 0, 0, {}, ""},
      {"DateTime 61 s behind", cat({Block(0, DateTime(-61)), tail}), 1, 0, 1, {},
       "NTCP2: Established session time difference 61 exceeds clock skew"},
      {"DateTime 61 s ahead", Block(0, DateTime(61)), 0, 0, 1, {},
       "NTCP2: Established session time difference -61 exceeds clock skew"},
      {"DateTime off before establishment", Block(0, DateTime(1000)), 0, 0, 0, {}, "", false},
      {"DateTime 3 bytes", Block(0, {1, 2, 3}), 0, 0, 0, {}, "NTCP2: Datetime block is too short 3"},
      {"Padding longer than the frame", cat({tail, Block(254, {0, 0}, 500)}), 1, 0, 0, {}, ""},
      {"I2NP longer than the frame", cat({Block(3, I2NPData(20), 100), tail}), 0, 0, 0, {},
       "NTCP2: Unexpected block length 100 of type 3"},
      {"unknown type", cat({Block(9, {1, 2}), tail}), 1, 0, 0, {}, "NTCP2: Unknown block type 9"},
      {"Options", cat({Block(1, {1, 2, 3}), tail}), 1, 0, 0, {}, ""},
      {"empty", {}, 0, 0, 0, {}, ""},
      {"two header bytes left", cat({tail, {3, 0}}), 1, 0, 0, {}, "NTCP2: Unexpected block length"},
  };
  FixedClock clock(kNow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the table honest: each payload has to be one that a single frame could carry.
    ASSERT_LE(c.payload.size(), NTCP2_MAX_FRAME_PAYLOAD);
    Recorder r;
    r.established = c.established;
    LogCapture log("info");
    ParseNTCP2FrameBlocks(c.payload.data(), c.payload.size(), r);
    auto lines = log.StopAndRead();
    EXPECT_EQ(r.messages.size(), c.messages);
    EXPECT_EQ(r.routerInfos.size(), c.routerInfos);
    EXPECT_EQ(r.skews, int(c.skews));
    EXPECT_EQ(r.terminations, c.terminations);
    // With an empty expectation the prefix "NTCP2:" is counted instead, so a line at info level or
    // above fails the case.
    EXPECT_EQ(LogCapture::Count(lines, *c.log ? c.log : "NTCP2:"), *c.log ? 1u : 0u);
  }
}

TEST(NTCP2Blocks, I2NPBlockBecomesAMessageAndBack) {
  FixedClock clock(kNow);
  struct Case {
    size_t payloadLen;
    uint8_t type;
  };
  // 62690 is the largest body the parser takes: 62699 bytes of block data less the 9-byte header.
  for (const Case c : {Case{0, 20}, Case{1, 1}, Case{1028, 18}, Case{62690, 20}}) {
    SCOPED_TRACE(c.payloadLen);
    std::mt19937 rng(uint32_t(c.payloadLen));
    auto body = RandomBytes(rng, c.payloadLen);
    auto block = Block(3, I2NPData(9, c.type));
    // Block() wrote size 9 for the header alone. The size is now raised to cover the body appended
    // below, for example 1037 for a body of 1028.
    i2p::util::PutBE16(block.data() + 1, uint16_t(9 + c.payloadLen));
    block.insert(block.end(), body.begin(), body.end());
    Recorder r;
    ParseNTCP2FrameBlocks(block.data(), block.size(), r);
    ASSERT_EQ(r.messages.size(), 1u);
    const auto& m = *r.messages[0];
    EXPECT_EQ(m.GetTypeID(), c.type);
    EXPECT_EQ(m.GetMsgID(), 0x01020304u);
    EXPECT_EQ(m.GetExpiration(), (kNow + 30) * 1000);
    EXPECT_EQ(m.GetSize(), c.payloadLen);
    EXPECT_EQ(m.GetPayloadLength(), c.payloadLen);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), m.GetPayload()));
    // written back as a block: the same bytes (the expiration was whole seconds)
    std::vector<uint8_t> again(block.size() + 10);
    // The room is 10 bytes more than needed, so the return value has to be the block's own size
    // and not the space offered.
    ASSERT_EQ(WriteNTCP2I2NPBlock(again.data(), again.size(), m), block.size());
    again.resize(block.size());
    EXPECT_EQ(ToHex(again), ToHex(block));
    EXPECT_EQ(WriteNTCP2I2NPBlock(again.data(), block.size() - 1, m), 0u);  // no room
  }
}

TEST(NTCP2Blocks, WritersRoundTripThroughTheParser) {
  FixedClock clock(kNow);
  std::mt19937 rng(9);
  auto ri = RandomBytes(rng, 500);
  std::vector<uint8_t> buf(600);
  size_t off = 0;
  off += WriteNTCP2DateTimeBlock(buf.data() + off, buf.size() - off, uint32_t(kNow));
  off += WriteNTCP2RouterInfoBlock(buf.data() + off, buf.size() - off, ri.data(), ri.size());
  off += WriteNTCP2TerminationBlock(buf.data() + off, buf.size() - off, 0x0102030405060708ull, eNTCP2Banned);
  // Each block has a 3-byte header: 3 + 4 for the time, 3 + 1 + 500 for the RouterInfo with its
  // flag byte, 3 + 8 + 1 for the termination. A writer that found no room would return 0 and break
  // this sum.
  ASSERT_EQ(off, 7u + 504 + 12);
  EXPECT_EQ(ToHex(buf.data(), 3), "000004");
  EXPECT_EQ(i2p::util::BufBE32(buf.data() + 3), uint32_t(kNow));
  EXPECT_EQ(ToHex(buf.data() + 511, 12), "0400090102030405060708" "11");
  Recorder r;
  ParseNTCP2FrameBlocks(buf.data(), off, r);
  EXPECT_EQ(r.skews, 0);
  ASSERT_EQ(r.routerInfos.size(), 1u);
  EXPECT_EQ(r.routerInfos[0], ri);
  EXPECT_EQ(r.terminations, std::vector<uint8_t>{eNTCP2Banned});
  EXPECT_EQ(WriteNTCP2TerminationBlock(buf.data(), 11, 1, 2), 0u);
}

TEST(NTCP2Blocks, PaddingBlockBounds) {
  struct Case {
    size_t frame, room, bound;  // the largest padding allowed
  };
  // The bounds fit 6 percent of the frame, rounded down (256 gives 15, 10000 gives 600), then cut
  // to the room less the 3-byte header and to what is left below 65516.
  const Case cases[] = {
      {100, 1000, 15},      // frames below 257 bytes count as 256
      {256, 1000, 15},
      {10000, 1000, 600},
      {10000, 100, 97},     // room for the block header and 97 bytes
      {65000, 5000, 516},   // the frame may not grow past 65516
      {65516, 5000, 0},     // no room left: no block at all
      {100, 2, 0},          // room below a block header
      {100, 3, 0},          // a header only
  };
  NTCP2PaddingPool pool;
  // Filled with a non-zero byte so that the zero check on the padding sees bytes the pool wrote,
  // not a buffer that was zero from the start.
  std::vector<uint8_t> buf(70000, 0xee);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame) + "/" + std::to_string(c.room));
    size_t longest = 0;
    bool any = false;
    for (int i = 0; i < 2000; i++) {
      const size_t n = pool.CreatePaddingBlock(c.frame, buf.data(), c.room);
      if (c.room < 3 || (c.frame >= 65516)) {
        ASSERT_EQ(n, 0u);
        continue;
      }
      any = true;
      ASSERT_GE(n, 3u);
      ASSERT_LE(n, c.room);
      EXPECT_EQ(buf[0], 254);
      EXPECT_EQ(i2p::util::BufBE16(buf.data() + 1), n - 3);
      for (size_t k = 3; k < n; k++) ASSERT_EQ(buf[k], 0);
      longest = std::max(longest, n - 3);
    }
    if (!any) continue;
    EXPECT_LE(longest, c.bound);
    // small bounds are reached in 2000 draws
    if (c.bound <= 100) EXPECT_EQ(longest, c.bound);
    else EXPECT_GT(longest, c.bound * 9 / 10);
  }
}

}  // namespace
