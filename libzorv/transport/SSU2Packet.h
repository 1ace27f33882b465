#ifndef ZORV_SSU2_PACKET_H
#define ZORV_SSU2_PACKET_H

// The SSU2 wire format without sockets: header layouts and message types, header protection
// (the masked first 16 bytes and the encrypted long-header extension), the AEAD nonce, the
// header and data-phase key derivations, the handshake packet buffer, the block writers of
// the handshake and the walk over the blocks of a decrypted payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace i2p {
namespace transport {

// Largest SSU2 datagram we read (IPv6 MTU 1500 minus headers is smaller; a little room for bad peers).
constexpr size_t SSU2_MAX_PACKET_SIZE = 1500;
// The masks are keyed by the last 24 bytes: anything shorter cannot be an SSU2 packet.
constexpr size_t SSU2_MIN_PACKET_SIZE = 24;
constexpr size_t SSU2_SHORT_HEADER_LEN = 16;
constexpr size_t SSU2_LONG_HEADER_LEN = 32;
constexpr size_t SSU2_HEADER_EXTENSION_LEN = 48;  // long-header rest plus the ephemeral key
constexpr size_t SSU2_TAG_LEN = 16;
// Payload area of a handshake packet buffer, and the most a reassembled SessionConfirmed holds.
constexpr size_t SSU2_HANDSHAKE_PAYLOAD_SIZE = 3000;
constexpr size_t SSU2_MAX_RI_SIZE = 3072;        // an inflated RouterInfo
constexpr size_t SSU2_MAX_RI_BLOCK_DATA = 3074;  // flag byte, fragment byte and a RouterInfo
constexpr size_t SSU2_DEFAULT_MAX_PAYLOAD = 1420;
constexpr size_t SSU2_MIN_PAYLOAD_FOR_VERSION_4 = 1258;  // an ML-KEM-768 SessionRequest needs this much
constexpr size_t SSU2_MIN_DATA_PAYLOAD = 8;
constexpr size_t SSU2_MAX_DATA_PAYLOAD = 1484;

// Shortest accepted handshake packets.
constexpr size_t SSU2_MIN_SESSION_REQUEST_LEN = 90;
constexpr size_t SSU2_MIN_SESSION_CREATED_LEN = 80;
constexpr size_t SSU2_MIN_TOKEN_REQUEST_LEN = 48;
constexpr size_t SSU2_MIN_RETRY_LEN = 48;
constexpr size_t SSU2_MIN_SESSION_CONFIRMED_LEN = 83;
constexpr size_t SSU2_MIN_SESSION_CONFIRMED_FRAGMENT_LEN = 32;

// Tokens (seconds).
constexpr uint32_t SSU2_TOKEN_EXPIRATION_THRESHOLD = 2;  // a token this close to its expiry is not used
constexpr uint32_t SSU2_RETRY_TOKEN_EXPIRATION = 9;
constexpr uint32_t SSU2_NEW_TOKEN_EXPIRATION = 3120;
constexpr int SSU2_CLOCK_SKEW = 60;  // seconds either way before a DateTime counts as skewed

enum SSU2MessageType : uint8_t {
  eSSU2SessionRequest = 0,
  eSSU2SessionCreated = 1,
  eSSU2SessionConfirmed = 2,
  eSSU2Data = 6,
  eSSU2PeerTest = 7,
  eSSU2Retry = 9,
  eSSU2TokenRequest = 10,
  eSSU2HolePunch = 11
};

enum SSU2BlockType : uint8_t {
  eSSU2BlkDateTime = 0,
  eSSU2BlkOptions = 1,
  eSSU2BlkRouterInfo = 2,
  eSSU2BlkI2NPMessage = 3,
  eSSU2BlkFirstFragment = 4,
  eSSU2BlkFollowOnFragment = 5,
  eSSU2BlkTermination = 6,
  eSSU2BlkRelayRequest = 7,
  eSSU2BlkRelayResponse = 8,
  eSSU2BlkRelayIntro = 9,
  eSSU2BlkPeerTest = 10,
  eSSU2BlkNextNonce = 11,
  eSSU2BlkAck = 12,
  eSSU2BlkAddress = 13,
  eSSU2BlkIntroKey = 14,
  eSSU2BlkRelayTagRequest = 15,
  eSSU2BlkRelayTag = 16,
  eSSU2BlkNewToken = 17,
  eSSU2BlkPathChallenge = 18,
  eSSU2BlkPathResponse = 19,
  eSSU2BlkFirstPacketNumber = 20,
  eSSU2BlkPadding = 254
};

enum SSU2TerminationReason : uint8_t {
  eSSU2TerminationReasonNormalClose = 0,
  eSSU2TerminationReasonTerminationReceived = 1,
  eSSU2TerminationReasonIdleTimeout = 2,
  eSSU2TerminationReasonRouterShutdown = 3,
  eSSU2TerminationReasonClockSkew = 7,
  eSSU2TerminationReasonTimeout = 14,
  eSSU2TerminationReasonIncompatibleVersion = 20,
  eSSU2TerminationReasonReplacedByNewSession = 22
};

constexpr char SSU2_SESSION_CREATED_HEADER_INFO[] = "SessCreateHeader";
constexpr char SSU2_SESSION_CONFIRMED_HEADER_INFO[] = "SessionConfirmed";
constexpr char SSU2_DATA_KEYS_INFO[] = "HKDFSSU2DataKeys";

// ---------------------------------------------------------------------------------------
// Header protection

// XORs bytes 0..7 with the mask under k1 (nonce: the 12 bytes 24 before the end) and bytes
// 8..15 with the mask under k2 (nonce: the last 12 bytes). Its own inverse. len >= 24.
void SSU2MaskHeader(uint8_t* packet, size_t len, const uint8_t* k1, const uint8_t* k2);
// Only bytes 0..7 (k1) or only bytes 8..15 (k2).
void SSU2MaskConnID(uint8_t* packet, size_t len, const uint8_t* k1);
void SSU2MaskHeaderRest(uint8_t* packet, size_t len, const uint8_t* k2);
// The DestConnID of a masked packet, as the receiver finds its session by it. len >= 24.
uint64_t SSU2RecoverDestConnID(const uint8_t* packet, size_t len, const uint8_t* k1);
// Bytes 8..15 of a masked packet unmasked under k2 (packet number, type, flags), the packet
// left as it is. len >= 24.
void SSU2RecoverHeaderRest(const uint8_t* packet, size_t len, const uint8_t* k2, uint8_t* rest);
// Encrypts (or decrypts) the long-header extension, bytes 16 onwards, with ChaCha20 under k2
// and an all-zero nonce.
void SSU2CryptHeaderExtension(uint8_t* data, size_t len, const uint8_t* k2);

// The AEAD nonce of a packet: 4 zero bytes, then the packet number as 64-bit little-endian.
void SSU2CreateNonce(uint64_t packetNum, uint8_t* nonce);

// k_header_2 of SessionCreated and SessionConfirmed: HKDF(ck, empty, info), 32 bytes.
void SSU2DeriveHeaderKey(const uint8_t* ck, const char* info, uint8_t* key);

struct SSU2DataPhaseKeys {
  uint8_t dataAB[32], headerAB[32];  // Alice sends with these
  uint8_t dataBA[32], headerBA[32];  // Bob sends with these
};
// From the final chaining key: k_ab and k_ba, then each into a data key and a header key.
void DeriveSSU2DataPhaseKeys(const uint8_t* ck, SSU2DataPhaseKeys& keys);

// Connection ids are opaque 8-byte strings held in a uint64 in memory order.
uint64_t SSU2ReadConnID(const uint8_t* p);
void SSU2WriteConnID(uint8_t* p, uint64_t id);

// A handshake message as sent (for resending), or a received SessionConfirmed fragment.
struct SSU2HandshakePacket {
  uint8_t header[SSU2_SHORT_HEADER_LEN] = {};
  uint8_t headerX[SSU2_HEADER_EXTENSION_LEN] = {};
  uint8_t payload[SSU2_HANDSHAKE_PAYLOAD_SIZE] = {};
  size_t payloadSize = 0;
  uint64_t sendTime = 0;          // milliseconds
  bool isSecondFragment = false;  // the second fragment arrived before the first
};

// ---------------------------------------------------------------------------------------
// Blocks. Each writer takes the output and the room left in it and returns the bytes
// written, 0 when the block does not fit.

size_t SSU2WriteDateTimeBlock(uint8_t* buf, size_t room, uint32_t seconds);
// Data length: the low 5 bits of random, cut to the room or raised to the minimum. Nothing
// when the room is below the minimum or below 3.
size_t SSU2WritePaddingBlock(uint8_t* buf, size_t room, size_t minimum, uint32_t random);
// Padding of exactly len data bytes (0 when it does not fit).
size_t SSU2WritePaddingBlockOf(uint8_t* buf, size_t room, size_t len);
size_t SSU2WriteAddressBlock(uint8_t* buf, size_t room, const boost::asio::ip::udp::endpoint& ep);
// Uncompressed with flag 0 when it fits, else gzip level 9 with flag 2; 0 when neither fits.
size_t SSU2WriteRouterInfoBlock(uint8_t* buf, size_t room, const uint8_t* ri, size_t riLen);
size_t SSU2WriteTerminationBlock(uint8_t* buf, size_t room, uint64_t lastReceivedPacketNum, uint8_t reason);
size_t SSU2WriteRelayTagRequestBlock(uint8_t* buf, size_t room);
size_t SSU2WriteRelayTagBlock(uint8_t* buf, size_t room, uint32_t tag);
size_t SSU2WriteNewTokenBlock(uint8_t* buf, size_t room, uint32_t expiry, uint64_t token);

// The RouterInfo bytes of a RouterInfo block's data (inflated when flagged); empty with the
// reason logged when the block is too short, too long or does not inflate.
std::vector<uint8_t> SSU2UnpackRouterInfo(const uint8_t* data, size_t size);

// An Address block's endpoint; false for a size other than 6 or 18.
bool SSU2ReadAddressBlock(const uint8_t* data, size_t size, boost::asio::ip::udp::endpoint& ep);

// Walks the blocks of a payload while 3 bytes remain, handing each known block (types 0 to
// 20 but 11, 14 and 20) to the handler; padding and unknown types are skipped. False when a
// block length runs past the end (the blocks before it were handed over).
using SSU2BlockHandler = std::function<void(uint8_t type, const uint8_t* data, size_t size)>;
bool SSU2WalkBlocks(const uint8_t* payload, size_t len, const SSU2BlockHandler& handler);

}  // namespace transport
}  // namespace i2p

#endif
