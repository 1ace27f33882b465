#ifndef ZORV_NTCP2_DATA_PHASE_H
#define ZORV_NTCP2_DATA_PHASE_H

// The NTCP2 data phase without sockets: the keys derived from the finished handshake, the
// SipHash length mask of each direction, ChaCha20-Poly1305 frames, the payload blocks and
// the parser of a received frame's blocks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace transport {

constexpr size_t NTCP2_FRAME_TAG_LEN = 16;
constexpr size_t NTCP2_MIN_FRAME_LENGTH = 16;          // an empty payload and its tag
constexpr size_t NTCP2_MAX_FRAME_PAYLOAD = 65519;      // 65535 - the tag
constexpr size_t NTCP2_MAX_I2NP_BLOCK_SIZE = 62708;    // short header and payload
constexpr size_t NTCP2_MIN_I2NP_BLOCK_SIZE = 9;        // the short header alone
constexpr size_t NTCP2_MIN_TERMINATION_BLOCK_SIZE = 9;  // frames received (8) and reason (1)
constexpr size_t NTCP2_MAX_ROUTER_INFO_BLOCK_SIZE = 3073;

enum NTCP2BlockType : uint8_t {
  eNTCP2BlkDateTime = 0,
  eNTCP2BlkOptions = 1,
  eNTCP2BlkRouterInfo = 2,
  eNTCP2BlkI2NPMessage = 3,
  eNTCP2BlkTermination = 4,
  eNTCP2BlkPadding = 254
};

enum NTCP2TerminationReason : uint8_t {
  eNTCP2IdleTimeout = 2,
  eNTCP2DataPhaseAEADFailure = 4,
  eNTCP2ClockSkew = 7,
  eNTCP2Message3Error = 13,
  eNTCP2RouterInfoSignatureVerificationFail = 15,
  eNTCP2Banned = 17
};

// The four keys of both directions. The initiator sends with the _ab keys and receives with
// the _ba keys; the responder the other way round.
struct NTCP2DataPhaseKeys {
  uint8_t k_ab[32], k_ba[32];
  uint8_t sipkeys_ab[32], sipkeys_ba[32];  // SipHash key (0..15) and initial IV (16..23)
};
// From ck and h as left by the last MixHash of SessionConfirmed.
void DeriveNTCP2DataPhaseKeys(const uint8_t* ck, const uint8_t* h, NTCP2DataPhaseKeys& keys);

// SipHash-2-4 with its 64-bit output, written as 8 bytes little-endian.
class SipHash24 {
 public:
  explicit SipHash24(const uint8_t* key);  // 16 bytes
  void Hash(const uint8_t* in, size_t len, uint8_t* out) const;  // out: 8 bytes, may alias in

 private:
  uint64_t m_K0, m_K1;
};

// One direction of framing: the AEAD key, the frame counter and the length mask chain.
class NTCP2FrameCipher {
 public:
  NTCP2FrameCipher(const uint8_t* key, const uint8_t* sipkeys);

  // The next mask of the chain: the IV is replaced by SipHash(IV), the first two bytes of it
  // read little-endian.
  uint16_t NextLengthMask();
  void MaskLength(uint16_t frameLength, uint8_t* out);   // writes 2 bytes
  uint16_t UnmaskLength(const uint8_t* in);              // reads 2 bytes
  // Receiver: the frame length from the 2 received bytes; false (logged) when it is below 16,
  // which ends the session.
  bool ReceiveLength(const uint8_t* in, uint16_t& frameLength);
  // The nonce counter of the next frame; every call takes one.
  uint64_t NextNonce() { return m_Counter++; }
  uint64_t GetFrameCount() const { return m_Counter; }
  const uint8_t* GetKey() const { return m_Key; }

  // Sender: the whole frame (masked length, ciphertext, tag) of a payload.
  std::vector<uint8_t> EncryptFrame(const uint8_t* payload, size_t len);
  // Receiver: decrypts the frame body (frame length bytes: ciphertext and tag) in place; the
  // counter moves on also when the tag is wrong.
  bool DecryptFrame(uint8_t* frame, size_t frameLength);

 private:
  uint8_t m_Key[32];
  SipHash24 m_SipHash;
  uint8_t m_IV[8];
  uint64_t m_Counter = 0;
};

// Block writers: each returns the block's length (header included) or 0 when it does not fit.
size_t WriteNTCP2DateTimeBlock(uint8_t* buf, size_t room, uint32_t ts);
size_t WriteNTCP2RouterInfoBlock(uint8_t* buf, size_t room, const uint8_t* ri, size_t riLen);
size_t WriteNTCP2TerminationBlock(uint8_t* buf, size_t room, uint64_t numReceivedFrames, uint8_t reason);
// An I2NP message (with its 16-byte header) as a block with the 9-byte short header.
size_t WriteNTCP2I2NPBlock(uint8_t* buf, size_t room, const I2NPMessage& msg);
// The same block's first 12 bytes (block header and short header) when the whole block fits
// in room: 12, or 0. The message's payload follows them in the block.
size_t WriteNTCP2I2NPBlockHeader(uint8_t* buf, size_t room, const I2NPMessage& msg);

// Padding lengths drawn from a pool of 16 random values refilled from the cryptographic
// source, bounded to about 6 % of the frame.
class NTCP2PaddingPool {
 public:
  // The padding block for a frame of f bytes so far, in at most room bytes; its length or 0.
  size_t CreatePaddingBlock(size_t f, uint8_t* buf, size_t room);

 private:
  uint16_t NextValue();
  uint16_t m_Values[16] = {};
  int m_Next = 16;
};

// What the block parser hands to the session.
class NTCP2BlockHandler {
 public:
  virtual ~NTCP2BlockHandler() = default;
  // DateTime blocks are checked only in an established session.
  virtual bool IsEstablished() const { return true; }
  // A DateTime block more than 60 s off: the session ends with Termination reason 7.
  virtual void HandleClockSkew() = 0;
  virtual void HandleRouterInfo(const uint8_t* ri, size_t len) = 0;
  virtual void HandleI2NPMessage(std::shared_ptr<I2NPMessage> msg) = 0;
  // A Termination block: the session ends without an answer.
  virtual void HandleTermination(uint8_t reason) = 0;
  // A message for a received TunnelData block.
  virtual std::shared_ptr<I2NPMessage> NewTunnelMessage() { return NewI2NPTunnelMessage(true); }
};

// Parses the decrypted payload of one frame, block by block; a block that runs past the end
// ends the parse (a Padding block is cut to the rest instead).
void ParseNTCP2FrameBlocks(const uint8_t* payload, size_t len, NTCP2BlockHandler& handler);

}  // namespace transport
}  // namespace i2p

#endif
