/*
 * Checks the Base64 and Base32 encoders and decoders against fixed vectors, malformed text, tight
 * buffers and random data. The small helpers let tests pass strings and compare byte vectors,
 * while the calls that depend on exact buffers go to the library directly. Both decoders return
 * the number of bytes written, and 0 stands for refused text as well as for empty text. They
 * differ on a short buffer: Base64 refuses the whole text, Base32 stops when the buffer is full
 * and keeps what it has.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/Base.h"

using namespace i2p::data;

namespace {
std::string Enc64(const std::string& s) { return EncodeBase64(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string Enc32(const std::string& s) { return EncodeBase32(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Decodes into a buffer of the given capacity; returns the written bytes, or nullopt on 0.
std::vector<uint8_t> Dec64(const std::string& s, size_t cap, size_t* result = nullptr) {
  // The 0xAA fill makes a byte that is counted but never written show up in the comparison.
  std::vector<uint8_t> out(cap, 0xAA);
  size_t n = DecodeBase64(s.data(), s.size(), out.data(), out.size());
  if (result) *result = n;
  out.resize(n);
  return out;
}
std::vector<uint8_t> Dec32(const std::string& s, size_t cap) {
  std::vector<uint8_t> out(cap, 0xAA);
  size_t n = DecodeBase32(s.data(), s.size(), out.data(), out.size());
  out.resize(n);
  return out;
}
}  // namespace

TEST(Base, Alphabets) {
  EXPECT_EQ(std::string(GetBase64Alphabet(), 64), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~");
  EXPECT_EQ(std::string(GetBase32Alphabet(), 32), "abcdefghijklmnopqrstuvwxyz234567");
  // This compares addresses, not text: the 64 characters must follow the 32 directly in memory, so
  // the two tables cannot be separated.
  EXPECT_EQ(GetBase32Alphabet() + 32, GetBase64Alphabet());
}

// RFC 4648 section 10; none of these texts uses the characters where I2P's alphabet differs.
TEST(Base, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* b64;
    const char* b32;  // lower case, padding removed
  };
  // For "f" (0x66, bits 01100110), six-bit groups give 25 and 32, "Zg", and five-bit groups give
  // 12 and 24, "my".
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "my"},
                        {"fo", "Zm8=", "mzxq"},
                        {"foo", "Zm9v", "mzxw6"},
                        {"foob", "Zm9vYg==", "mzxw6yq"},
                        {"fooba", "Zm9vYmE=", "mzxw6ytb"},
                        {"foobar", "Zm9vYmFy", "mzxw6ytboi"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Enc64(c.in), c.b64) << c.in;
    EXPECT_EQ(Enc32(c.in), c.b32) << c.in;
    if (*c.in) {
      EXPECT_EQ(Dec64(c.b64, 16), Bytes(c.in)) << c.b64;
      EXPECT_EQ(Dec32(c.b32, 16), Bytes(c.in)) << c.b32;
    }
  }
}

TEST(Base, Base64Cases) {
  EXPECT_EQ(Enc64("abc"), "YWJj");
  const uint8_t fbff[] = {0xFB, 0xFF};
  // The bits split into 62, 63 and 60, so both of the alphabet's special characters appear.
  EXPECT_EQ(EncodeBase64(fbff, 2), "-~8=");
  EXPECT_EQ(Enc64("ab"), "YWI=");
  EXPECT_EQ(Enc64("a"), "YQ==");
  EXPECT_EQ(Dec64("-~8=", 4), std::vector<uint8_t>({0xFB, 0xFF}));

  std::vector<uint8_t> hash(32, 0x5A), ident(387, 0x17);
  std::string h = EncodeBase64(hash.data(), hash.size());
  // 32 bytes leave two over after ten groups of three, hence one padding character; 387 divides by
  // three and needs none.
  EXPECT_EQ(h.size(), 44u);
  EXPECT_EQ(h.back(), '=');
  EXPECT_NE(h[42], '=');
  std::string i = EncodeBase64(ident.data(), ident.size());
  EXPECT_EQ(i.size(), 516u);
  EXPECT_EQ(i.find('='), std::string::npos);
}

TEST(Base, Base64Refused) {
  struct Case {
    const char* text;
    size_t cap;
  };
  const Case cases[] = {
      {"YWJ", 16},       // length not a multiple of 4
      {"=AAA", 16},      // leading padding
      {"YWJj", 2},       // does not fit: nothing written
      {"A===", 16},      // three padding characters
      {"A=======", 16},  // padding count larger than the text's groups
      {"========", 16},  // padding only
      {"AA=A", 16},      // padding inside the text
      {"YW=jYWJj", 16},  // padding inside an earlier group
      {"YW+j", 16},      // standard alphabet's 62
      {"YW/j", 16},      // standard alphabet's 63
      {"YW j", 16},      // space
      {"YW\x80j", 16},   // byte outside ASCII
  };
  for (const auto& c : cases) {
    // Starts nonzero so that the 0 must come from the decoder.
    size_t n = 99;
    auto out = Dec64(c.text, c.cap, &n);
    EXPECT_EQ(n, 0u) << c.text;
  }
  // nothing is written on failure
  uint8_t buf[2] = {0xAA, 0xAA};
  EXPECT_EQ(DecodeBase64("YWJj", 4, buf, 2), 0u);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(DecodeBase64("", 0, buf, 2), 0u);
}

TEST(Base, Base32Cases) {
  EXPECT_EQ(Enc32("abc"), "mfrgg");
  const uint8_t ff = 0xFF;
  // Eight one bits give 31 ("7"), then 111 padded with zeros gives 28 ("4").
  EXPECT_EQ(EncodeBase32(&ff, 1), "74");
  std::vector<uint8_t> hash(32, 0x01);
  EXPECT_EQ(EncodeBase32(hash.data(), hash.size()).size(), 52u);
  EXPECT_EQ(Dec32("74", 4), std::vector<uint8_t>({0xFF}));
  EXPECT_TRUE(Dec32("MFRGG", 8).empty());
  EXPECT_EQ(Dec32("mfrgg", 2), Bytes("ab"));  // full buffer ends the decoding without error
  // One character outside the alphabet voids the result, even after valid ones.
  for (const char* bad : {"mf1gg", "mf8gg", "mfrg=", "mfr.g", "mfrg9"}) EXPECT_TRUE(Dec32(bad, 8).empty()) << bad;
}

TEST(Base, RandomRoundTrips) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(12345);
  for (size_t len = 1; len < 200; len++) {
    std::vector<uint8_t> in(len);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    std::string b64 = EncodeBase64(in.data(), len);
    EXPECT_EQ(b64.size(), 4 * ((len + 2) / 3));
    std::vector<uint8_t> out(len);
    ASSERT_EQ(DecodeBase64(b64.data(), b64.size(), out.data(), out.size()), len);
    EXPECT_EQ(out, in);
    std::string b32 = EncodeBase32(in.data(), len);
    // Rounds up to whole characters: one byte gives 12 / 5 = 2.
    EXPECT_EQ(b32.size(), (8 * len + 4) / 5);
    // The spare byte exposes a surplus output byte, which an exact-size buffer would hide by
    // ending the decoding.
    std::vector<uint8_t> out32(len + 1);
    ASSERT_EQ(DecodeBase32(b32.data(), b32.size(), out32.data(), out32.size()), len);
    out32.resize(len);
    EXPECT_EQ(out32, in);
  }
}
