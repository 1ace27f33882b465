/*
 * Derives the data phase keys, then seals and opens frames and writes and parses the blocks inside
 * them. A sender fills a payload with the block writers and passes it to EncryptFrame; a receiver
 * runs ReceiveLength on the two length bytes, DecryptFrame on the body and ParseNTCP2FrameBlocks
 * on the plaintext. Each direction has its own cipher object, whose frame counter and length mask
 * chain must advance once per frame, in wire order, to match the peer. The cipher objects and the
 * padding pool change state without locking.
 */
#include "transport/NTCP2DataPhase.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "crypto/Crypto.h"
#include "i2np/I2NPMessageOfLength.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

namespace {

constexpr int kClockSkew = 60;  // seconds a DateTime block may be off
constexpr size_t kShortHeaderSize = 9;

// The 12-byte nonce is four zero bytes and the counter in little-endian, so frame 1 gives 00 00 00
// 00 01 and seven more zeros.
void MakeNonce(uint64_t counter, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

// Built byte by byte, so neither the alignment of p nor the host's byte order matters.
uint64_t Load64LE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// b must lie in 1..63, because a 64-bit shift by 64 is undefined.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

// Two chains start from ck: one expands straight into the two AEAD keys, the other goes through
// the ask master and the handshake hash to the SipHash material. In both, the first 32 bytes serve
// the _ab direction and the rest _ba.
void DeriveNTCP2DataPhaseKeys(const uint8_t* ck, const uint8_t* h, NTCP2DataPhaseKeys& keys) {
  uint8_t out[64];
  i2p::crypto::HKDF(ck, nullptr, 0, "", out, 64);
  std::memcpy(keys.k_ab, out, 32);
  std::memcpy(keys.k_ba, out + 32, 32);
  uint8_t askMaster[32];
  i2p::crypto::HKDF(ck, nullptr, 0, "ask", askMaster, 32);
  // 32 bytes of h and the 7 letters of the label, without its terminating zero.
  uint8_t ikm[39];
  std::memcpy(ikm, h, 32);
  std::memcpy(ikm + 32, "siphash", 7);
  uint8_t k[32];
  i2p::crypto::HKDF(askMaster, ikm, sizeof(ikm), "", k, 32);
  i2p::crypto::HKDF(k, nullptr, 0, "", out, 64);
  std::memcpy(keys.sipkeys_ab, out, 32);
  std::memcpy(keys.sipkeys_ba, out + 32, 32);
  // A plain memset of locals about to go out of scope could be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(out, sizeof(out));
  OPENSSL_cleanse(askMaster, sizeof(askMaster));
  OPENSSL_cleanse(k, sizeof(k));
}

// ---------------------------------------------------------------------------------------
// SipHash-2-4

SipHash24::SipHash24(const uint8_t* key) : m_K0(Load64LE(key)), m_K1(Load64LE(key + 8)) {}

// Each 8-byte word goes into v3 before two rounds and into v0 after them. The result is written
// only once the input has been consumed, which lets NextLengthMask hash the IV onto itself.
void SipHash24::Hash(const uint8_t* in, size_t len, uint8_t* out) const {
  uint64_t v0 = 0x736f6d6570736575ULL ^ m_K0, v1 = 0x646f72616e646f6dULL ^ m_K1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ m_K0, v3 = 0x7465646279746573ULL ^ m_K1;
  auto round = [&] {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  };
  size_t off = 0;
  for (; off + 8 <= len; off += 8) {
    const uint64_t m = Load64LE(in + off);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The final word has the length's low byte on top and the 0 to 7 leftover bytes below. For the
  // 8-byte IV nothing is left over, so it is just 8 << 56.
  uint64_t last = uint64_t(len & 0xff) << 56;
  for (size_t i = 0; off + i < len; i++) last |= uint64_t(in[off + i]) << (8 * i);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; i++) round();
  const uint64_t r = v0 ^ v1 ^ v2 ^ v3;
  for (int i = 0; i < 8; i++) out[i] = uint8_t(r >> (8 * i));
}

// ---------------------------------------------------------------------------------------
// Frames

NTCP2FrameCipher::NTCP2FrameCipher(const uint8_t* key, const uint8_t* sipkeys) : m_SipHash(sipkeys) {
  std::memcpy(m_Key, key, 32);
  std::memcpy(m_IV, sipkeys + 16, 8);
}

// An IV that now starts with 34 12 yields the mask 0x1234. A skipped or extra call shifts the
// chain, and later lengths no longer unmask correctly.
uint16_t NTCP2FrameCipher::NextLengthMask() {
  m_SipHash.Hash(m_IV, 8, m_IV);
  return uint16_t(m_IV[0] | (uint16_t(m_IV[1]) << 8));
}

void NTCP2FrameCipher::MaskLength(uint16_t frameLength, uint8_t* out) {
  LogPrint(eLogDebug, "NTCP2: Sent length ", frameLength);
  // Length 0x0020 under mask 0x1234 goes out as 12 14.
  i2p::util::PutBE16(out, uint16_t(frameLength ^ NextLengthMask()));
}

uint16_t NTCP2FrameCipher::UnmaskLength(const uint8_t* in) {
  return uint16_t(i2p::util::BufBE16(in) ^ NextLengthMask());
}

bool NTCP2FrameCipher::ReceiveLength(const uint8_t* in, uint16_t& frameLength) {
  frameLength = UnmaskLength(in);
  LogPrint(eLogDebug, "NTCP2: Received length ", frameLength);
  // The mask has been consumed by now, also for a length that is refused.
  if (frameLength < NTCP2_MIN_FRAME_LENGTH) {
    LogPrint(eLogError, "NTCP2: Received length ", frameLength, " is too short");
    return false;
  }
  return true;
}

std::vector<uint8_t> NTCP2FrameCipher::EncryptFrame(const uint8_t* payload, size_t len) {
  // Refused before a nonce or mask is taken, so an oversized payload leaves the cipher state in
  // step with the peer.
  if (len > NTCP2_MAX_FRAME_PAYLOAD) {
    LogPrint(eLogError, "NTCP2: Buffer to send is too long ", len);
    return {};
  }
  // A 100-byte payload makes a 118-byte frame whose length field says 116, as the field does not
  // count itself.
  std::vector<uint8_t> frame(2 + len + NTCP2_FRAME_TAG_LEN);
  uint8_t nonce[12];
  MakeNonce(NextNonce(), nonce);
  i2p::crypto::AEADChaCha20Poly1305(payload, len, nullptr, 0, m_Key, nonce, frame.data() + 2,
                                    len + NTCP2_FRAME_TAG_LEN, true);
  MaskLength(uint16_t(len + NTCP2_FRAME_TAG_LEN), frame.data());
  return frame;
}

bool NTCP2FrameCipher::DecryptFrame(uint8_t* frame, size_t frameLength) {
  uint8_t nonce[12];
  MakeNonce(NextNonce(), nonce);
  // The length test comes first so that the subtraction of the tag length cannot wrap below zero.
  if (frameLength < NTCP2_FRAME_TAG_LEN ||
      !i2p::crypto::AEADChaCha20Poly1305(frame, frameLength - NTCP2_FRAME_TAG_LEN, nullptr, 0, m_Key, nonce, frame,
                                         frameLength - NTCP2_FRAME_TAG_LEN, false)) {
    LogPrint(eLogWarning, "NTCP2: Received AEAD verification failed ");
    return false;
  }
  LogPrint(eLogDebug, "NTCP2: Received message decrypted");
  return true;
}

// ---------------------------------------------------------------------------------------
// Blocks

namespace {

size_t WriteBlockHeader(uint8_t* buf, size_t room, uint8_t type, size_t size) {
  // The size field has 16 bits and does not include the 3 header bytes; on failure nothing is
  // written.
  if (size > 0xffff || room < size + 3) return 0;
  buf[0] = type;
  i2p::util::PutBE16(buf + 1, uint16_t(size));
  return size + 3;
}

}  // namespace

size_t WriteNTCP2DateTimeBlock(uint8_t* buf, size_t room, uint32_t ts) {
  if (!WriteBlockHeader(buf, room, eNTCP2BlkDateTime, 4)) return 0;
  i2p::util::PutBE32(buf + 3, ts);
  return 7;
}

size_t WriteNTCP2RouterInfoBlock(uint8_t* buf, size_t room, const uint8_t* ri, size_t riLen) {
  // The extra byte is the flag ahead of the router info, so the block takes riLen + 4 bytes.
  const size_t n = WriteBlockHeader(buf, room, eNTCP2BlkRouterInfo, riLen + 1);
  if (!n) return 0;
  buf[3] = 0;  // flag
  std::memcpy(buf + 4, ri, riLen);
  return n;
}

size_t WriteNTCP2TerminationBlock(uint8_t* buf, size_t room, uint64_t numReceivedFrames, uint8_t reason) {
  if (!WriteBlockHeader(buf, room, eNTCP2BlkTermination, 9)) return 0;
  i2p::util::PutBE64(buf + 3, numReceivedFrames);
  buf[11] = reason;
  return 12;
}

size_t WriteNTCP2I2NPBlockHeader(uint8_t* buf, size_t room, const I2NPMessage& msg) {
  if (msg.GetLength() < I2NP_HEADER_SIZE) return 0;
  // The 9-byte short header replaces the 16-byte one: a 116-byte message gives size 109 and a
  // block of 112 bytes. Room is checked for all of it although only 12 bytes are written here, so
  // the payload can follow.
  const size_t size = msg.GetLength() - I2NP_HEADER_SIZE + kShortHeaderSize;
  if (!WriteBlockHeader(buf, room, eNTCP2BlkI2NPMessage, size)) return 0;
  const uint8_t* header = msg.GetHeader();
  buf[3] = header[I2NP_HEADER_TYPEID_OFFSET];
  std::memcpy(buf + 4, header + I2NP_HEADER_MSGID_OFFSET, 4);
  // The message holds milliseconds, the short header whole seconds in 32 bits.
  i2p::util::PutBE32(buf + 8, uint32_t(msg.GetExpiration() / 1000));
  return 3 + kShortHeaderSize;
}

size_t WriteNTCP2I2NPBlock(uint8_t* buf, size_t room, const I2NPMessage& msg) {
  const size_t n = WriteNTCP2I2NPBlockHeader(buf, room, msg);
  if (!n) return 0;
  std::memcpy(buf + n, msg.GetPayload(), msg.GetPayloadLength());
  return n + msg.GetPayloadLength();
}

uint16_t NTCP2PaddingPool::NextValue() {
  // m_Next starts at 16, so the first draw fills the pool.
  if (m_Next >= 16) {
    RAND_bytes(reinterpret_cast<uint8_t*>(m_Values), sizeof(m_Values));
    m_Next = 0;
  }
  return m_Values[m_Next++];
}

size_t NTCP2PaddingPool::CreatePaddingBlock(size_t f, uint8_t* buf, size_t room) {
  if (room < 3) return 0;
  // Frames below 257 bytes are treated as 256, which allows up to 15 bytes of padding even for
  // tiny ones.
  const size_t m = f >= 257 ? f : 256;
  // 6 % in integer steps: 1000 bytes give 6000 / 4 = 1500, then 1500 / 25 = 60.
  int64_t bound = int64_t(6 * m / 4) / 25;
  // 65516 and the 3-byte block header add up to the largest payload, 65519. At m = 65000 the bound
  // of 3900 is therefore cut to 516.
  if (int64_t(m) + bound > 65516) {
    bound = 65516 - int64_t(m);
    if (bound <= 0) return 0;
  }
  bound = std::min<int64_t>(bound, int64_t(room) - 3);
  // The bound is inclusive, and a draw of 0 still produces a block, consisting of the header
  // alone.
  const size_t padding = bound > 0 ? NextValue() % size_t(bound + 1) : 0;
  buf[0] = eNTCP2BlkPadding;
  i2p::util::PutBE16(buf + 1, uint16_t(padding));
  std::memset(buf + 3, 0, padding);
  return padding + 3;
}

void ParseNTCP2FrameBlocks(const uint8_t* payload, size_t len, NTCP2BlockHandler& handler) {
  size_t offset = 0;
  while (offset < len) {
    // One or two bytes are left, too few for a type and a size.
    if (offset + 3 > len) {
      LogPrint(eLogError, "NTCP2: Unexpected block length ", len - offset, " of type ", int(payload[offset]));
      break;
    }
    const uint8_t type = payload[offset];
    size_t size = i2p::util::BufBE16(payload + offset + 1);
    LogPrint(eLogDebug, "NTCP2: Block type ", int(type), " of size ", size);
    if (offset + 3 + size > len) {
      if (type != eNTCP2BlkPadding) {
        LogPrint(eLogError, "NTCP2: Unexpected block length ", size, " of type ", int(type));
        break;
      }
      // The cut size makes the step at the end of the loop land exactly on len.
      size = len - offset - 3;
    }
    const uint8_t* data = payload + offset + 3;
    // A break inside the switch drops only the current block: offset still moves past it and
    // parsing continues. The breaks above leave the loop instead.
    switch (type) {
      case eNTCP2BlkDateTime: {
        LogPrint(eLogDebug, "NTCP2: Datetime");
        if (size <= 3) {
          LogPrint(eLogWarning, "NTCP2: Datetime block is too short ", size);
          break;
        }
        if (handler.IsEstablished()) {
          const uint64_t now = i2p::util::NowSeconds();
          const uint32_t ts = i2p::util::BufBE32(data);
          // Compared as signed 64-bit values so that neither side wraps. The limits themselves
          // pass: at now = 1000, timestamps 940 to 1060 are accepted.
          if (int64_t(ts) < int64_t(now) - kClockSkew || int64_t(ts) > int64_t(now) + kClockSkew) {
            LogPrint(eLogWarning, "NTCP2: Established session time difference ", int32_t(uint32_t(now) - ts),
                     " exceeds clock skew");
            handler.HandleClockSkew();
          }
        }
        break;
      }
      case eNTCP2BlkOptions:
        LogPrint(eLogDebug, "NTCP2: Options");
        break;
      case eNTCP2BlkRouterInfo:
        if (!size) {
          LogPrint(eLogWarning, "NTCP2: RouterInfo block is too short");
          break;
        }
        LogPrint(eLogDebug, "NTCP2: RouterInfo flag=", int(data[0]));
        if (size > NTCP2_MAX_ROUTER_INFO_BLOCK_SIZE) {
          LogPrint(eLogInfo, "NTCP2: RouterInfo block is too long ", size);
          break;
        }
        // The flag byte is only logged; the handler gets what follows it, which is empty for a
        // block of size 1.
        handler.HandleRouterInfo(data + 1, size - 1);
        break;
      case eNTCP2BlkI2NPMessage: {
        LogPrint(eLogDebug, "NTCP2: I2NP");
        if (size > NTCP2_MAX_I2NP_BLOCK_SIZE) {
          LogPrint(eLogError, "NTCP2: I2NP block is too long ", size);
          break;
        }
        if (size < NTCP2_MIN_I2NP_BLOCK_SIZE) {
          LogPrint(eLogError, "NTCP2: I2NP block is too short ", size);
          break;
        }
        auto msg = data[0] == eI2NPTunnelData
                       ? handler.NewTunnelMessage()
                       : NewI2NPMessageOfLength(I2NP_MESSAGE_OFFSET + I2NP_HEADER_SIZE + size - kShortHeaderSize);
        // size + 7 is the 16-byte header plus the payload, size - 9. The check matters for the
        // handler's tunnel message, whose capacity is not derived from this block.
        if (!msg || msg->offset + size + 7 > msg->maxLen) {
          LogPrint(eLogError, "NTCP2: I2NP block is too long for I2NP message");
          break;
        }
        // Rebuilds the full header from the short one: len first covers the header alone and grows
        // once the payload is copied, ending at offset + 116 for size 109.
        msg->len = msg->offset + I2NP_HEADER_SIZE;
        msg->SetTypeID(data[0]);
        std::memcpy(msg->GetHeader() + I2NP_HEADER_MSGID_OFFSET, data + 1, 4);
        msg->SetExpiration(uint64_t(i2p::util::BufBE32(data + 5)) * 1000);
        msg->SetSize(uint16_t(size - kShortHeaderSize));
        msg->SetChks(0);
        std::memcpy(msg->GetPayload(), data + kShortHeaderSize, size - kShortHeaderSize);
        msg->len += size - kShortHeaderSize;
        msg->DeferChks();  // the short header has none: owed if the whole header goes on
        handler.HandleI2NPMessage(std::move(msg));
        break;
      }
      case eNTCP2BlkTermination:
        if (size < NTCP2_MIN_TERMINATION_BLOCK_SIZE) {
          LogPrint(eLogWarning, "NTCP2: Unexpected termination block size ", size);
          break;
        }
        LogPrint(eLogDebug, "NTCP2: Termination. reason=", int(data[8]));
        // The reason follows the 8-byte frame count, which is not read. Parsing goes on
        // afterwards, so the handler may still receive later blocks of this frame.
        handler.HandleTermination(data[8]);
        break;
      case eNTCP2BlkPadding:
        LogPrint(eLogDebug, "NTCP2: Padding");
        break;
      default:
        // Unknown types are stepped over by their size, so the blocks behind them are still
        // handled.
        LogPrint(eLogWarning, "NTCP2: Unknown block type ", int(type));
    }
    offset += size + 3;
  }
}

}  // namespace transport
}  // namespace i2p
