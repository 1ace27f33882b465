/*
 * Converts between bytes and text in Base64, with the alphabet ending in - and ~ and with =
 * padding, and in lower-case Base32 without padding. The decoders return the number of bytes
 * written, and 0 also stands for bad input. Base64 input is checked in full before anything is
 * written, whereas the Base32 decoder writes as it goes.
 */
#include "util/Base.h"

#include <array>

namespace i2p {
namespace data {

namespace {
// Base32 alphabet followed by the Base64 alphabet.
const char kAlphabets[] =
    "abcdefghijklmnopqrstuvwxyz234567"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
const char* const kBase32 = kAlphabets;
const char* const kBase64 = kAlphabets + 32;
constexpr char kPad = '=';
constexpr uint8_t kInvalid = 255;

// Built at static initialisation, so concurrent first decodes never see a partial table.
const std::array<uint8_t, 256> kBase64Table = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabets[32 + i])] = static_cast<uint8_t>(i);
  // Padding decodes to zero bits so that the last group needs no special case; DecodeBase64
  // rejects misplaced padding itself.
  t[static_cast<uint8_t>(kPad)] = 0;
  return t;
}();
}  // namespace

const char* GetBase64Alphabet() { return kBase64; }
// Only the first 32 characters belong to Base32; the string runs on into the Base64 alphabet.
const char* GetBase32Alphabet() { return kBase32; }

std::string EncodeBase64(const uint8_t* in, size_t len) {
  std::string out;
  if (!len) return out;
  out.reserve(4 * ((len + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
    out += kBase64[b0 >> 2];
    out += kBase64[((b0 & 3) << 4) | (b1 >> 4)];
    out += kBase64[((b1 & 15) << 2) | (b2 >> 6)];
    out += kBase64[b2 & 63];
  }
  if (len - i == 2) {
    uint8_t b0 = in[i], b1 = in[i + 1];
    out += kBase64[b0 >> 2];
    out += kBase64[((b0 & 3) << 4) | (b1 >> 4)];
    out += kBase64[(b1 & 15) << 2];
    out += kPad;
  } else if (len - i == 1) {
    uint8_t b0 = in[i];
    out += kBase64[b0 >> 2];
    out += kBase64[(b0 & 3) << 4];
    out += kPad;
    out += kPad;
  }
  return out;
}

size_t DecodeBase64(const char* in, size_t len, uint8_t* out, size_t outLen) {
  if (!len || !in || in[0] == kPad || len % 4) return 0;
  size_t pads = 0;
  while (pads < len && in[len - 1 - pads] == kPad) pads++;
  if (pads > 2) return 0;
  for (size_t i = 0; i < len - pads; i++)
    if (in[i] == kPad || kBase64Table[static_cast<uint8_t>(in[i])] == kInvalid) return 0;
  // Each group of four gives three bytes, less one per pad: "QQ==" has two pads and yields the
  // single byte 65.
  const size_t size = 3 * (len / 4) - pads;
  if (size > outLen) return 0;
  size_t w = 0;
  for (size_t i = 0; i < len; i += 4) {
    const uint8_t a = kBase64Table[static_cast<uint8_t>(in[i])], b = kBase64Table[static_cast<uint8_t>(in[i + 1])],
                  c = kBase64Table[static_cast<uint8_t>(in[i + 2])], d = kBase64Table[static_cast<uint8_t>(in[i + 3])];
    const uint8_t bytes[3] = {static_cast<uint8_t>((a << 2) | (b >> 4)), static_cast<uint8_t>((b << 4) | (c >> 2)),
                              static_cast<uint8_t>((c << 6) | d)};
    for (int k = 0; k < 3 && w < size; k++) out[w++] = bytes[k];
  }
  return size;
}

std::string EncodeBase32(const uint8_t* in, size_t len) {
  std::string out;
  if (!len) return out;
  out.reserve((8 * len + 4) / 5);
  uint32_t acc = in[0];
  int bits = 8;
  size_t next = 1;
  while (bits > 0 || next < len) {
    if (bits < 5) {
      if (next < len) {
        acc = (acc << 8) | in[next++];
        bits += 8;
      } else {
        // The last bits are padded with zeros on the right to fill a character. The byte 0xFF
        // gives 31, then its remaining 111 becomes 11100, which is 28, so the text is "74".
        acc <<= 5 - bits;
        bits = 5;
      }
    }
    bits -= 5;
    out += kBase32[(acc >> bits) & 0x1F];
  }
  return out;
}

size_t DecodeBase32(const char* in, size_t len, uint8_t* out, size_t outLen) {
  if (!len || !in) return 0;
  uint32_t acc = 0;
  int bits = 0;
  size_t w = 0;
  for (size_t i = 0; i < len; i++) {
    const char ch = in[i];
    uint32_t v;
    if (ch >= 'a' && ch <= 'z')
      v = static_cast<uint32_t>(ch - 'a');
    else if (ch >= '2' && ch <= '7')
      v = static_cast<uint32_t>(ch - '2') + 26;
    else
      return 0;
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      // A full buffer ends decoding early and returns what fits, without checking the remaining
      // characters.
      if (w >= outLen) return w;
      bits -= 8;
      out[w++] = static_cast<uint8_t>(acc >> bits);
    }
    // Keeps only the bits not yet written out. Fewer than 8 left at the end are the encoder's fill
    // and are dropped.
    acc &= (1u << bits) - 1;
  }
  return w;
}

}  // namespace data
}  // namespace i2p
