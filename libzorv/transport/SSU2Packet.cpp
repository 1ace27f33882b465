/*
 * Masks and unmasks packet headers, derives header and data keys, and writes and reads the typed
 * blocks of a payload. A block is a type byte, a two-byte big-endian data length and the data, so
 * a writer's return value is how far the caller moves on for the next block. The walker hands out
 * pointers just past that three-byte header, which is where the two block readers expect to start.
 * A sender has to finish the ciphertext before masking, because the mask nonces are taken from the
 * packet's last 24 bytes, and a receiver unmasks first. The only state kept between calls is one
 * cipher context per thread.
 */
#include "transport/SSU2Packet.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/Crypto.h"
#include "util/BigEndian.h"
#include "util/Gzip.h"
#include "util/Log.h"

namespace i2p {
namespace transport {

namespace {

constexpr int kRouterInfoCompressionLevel = 9;
constexpr uint8_t kRouterInfoGzipFlag = 0x02;

// The header masks run several times per packet: one cipher context per thread spares each
// run a context allocation and a cipher lookup (each run sets its own key and nonce).
i2p::crypto::ChaCha20Context& MaskCipher() {
  // Being thread_local, the context needs no lock; the returned reference must not be passed to
  // another thread.
  thread_local i2p::crypto::ChaCha20Context context;
  return context;
}

// XORs the 8 bytes at p with the first 8 bytes of the key stream under key and nonce.
void MaskEight(uint8_t* p, const uint8_t* key, const uint8_t* nonce) {
  static const uint8_t kZeros[8] = {};
  uint8_t mask[8];
  MaskCipher().Encrypt(kZeros, 8, key, nonce, mask);
  for (int i = 0; i < 8; i++) p[i] ^= mask[i];
}

// The size counts the data only and is stored in 16 bits. There is no room check here, so each
// caller makes its own first. The returned 3 is the whole length of a block without data, as the
// relay tag request uses it.
size_t WriteBlockHeader(uint8_t* buf, uint8_t type, size_t size) {
  buf[0] = type;
  i2p::util::PutBE16(buf + 1, uint16_t(size));
  return 3;
}

// Gives null both for a type past the table and for entries without a name. Termination (6) and
// peer test (10) are such entries although they are dispatched, so the walker has to test the
// result before logging it.
const char* BlockName(uint8_t type) {
  static const char* const kNames[] = {
      "SSU2: Datetime",          "SSU2: Options",          "SSU2: RouterInfo", "SSU2: I2NP message",
      "SSU2: First fragment",    "SSU2: Follow-on fragment", nullptr,           "SSU2: RelayRequest",
      "SSU2: RelayResponse",     "SSU2: RelayIntro",       nullptr,            nullptr,
      "SSU2: Ack",               "SSU2: Address",          nullptr,            "SSU2: RelayTagRequest",
      "SSU2: RelayTag",          "SSU2: New token",        "SSU2: Path challenge", "SSU2: Path response",
      nullptr};
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : nullptr;
}

// Types 0 to 20 have handlers but for the unused 11, 14 and 20.
bool IsDispatched(uint8_t type) {
  return type <= eSSU2BlkFirstPacketNumber && type != eSSU2BlkNextNonce && type != eSSU2BlkIntroKey &&
         type != eSSU2BlkFirstPacketNumber;
}

}  // namespace

void SSU2MaskConnID(uint8_t* packet, size_t len, const uint8_t* k1) { MaskEight(packet, k1, packet + len - 24); }

void SSU2MaskHeaderRest(uint8_t* packet, size_t len, const uint8_t* k2) {
  MaskEight(packet + 8, k2, packet + len - 12);
}

void SSU2MaskHeader(uint8_t* packet, size_t len, const uint8_t* k1, const uint8_t* k2) {
  SSU2MaskConnID(packet, len, k1);
  SSU2MaskHeaderRest(packet, len, k2);
}

// Works on a copy of the first 8 bytes, so the packet stays masked and can still be tried under
// another key.
uint64_t SSU2RecoverDestConnID(const uint8_t* packet, size_t len, const uint8_t* k1) {
  uint8_t id[8];
  std::memcpy(id, packet, 8);
  MaskEight(id, k1, packet + len - 24);
  return SSU2ReadConnID(id);
}

void SSU2RecoverHeaderRest(const uint8_t* packet, size_t len, const uint8_t* k2, uint8_t* rest) {
  std::memcpy(rest, packet + 8, 8);
  MaskEight(rest, k2, packet + len - 12);
}

void SSU2CryptHeaderExtension(uint8_t* data, size_t len, const uint8_t* k2) {
  static const uint8_t kZeroNonce[12] = {};
  MaskCipher().Encrypt(data, len, k2, kZeroNonce, data);
}

// Least significant byte first: packet number 0x0102 gives nonce[4] = 0x02, nonce[5] = 0x01 and
// zeros elsewhere.
void SSU2CreateNonce(uint64_t packetNum, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(packetNum >> (8 * i));
}

void SSU2DeriveHeaderKey(const uint8_t* ck, const char* info, uint8_t* key) {
  i2p::crypto::HKDF(ck, nullptr, 0, info, key, 32);
}

// Two rounds of HKDF: the first splits the chaining key into one 32-byte key per direction, the
// second expands each of those into 64 bytes, data key first and header key second. Both ends must
// keep this order, or one side's sending keys will not match the other's receiving keys.
void DeriveSSU2DataPhaseKeys(const uint8_t* ck, SSU2DataPhaseKeys& keys) {
  uint8_t kab[64];  // k_ab, then k_ba
  i2p::crypto::HKDF(ck, nullptr, 0, "", kab, 64);
  uint8_t out[64];
  i2p::crypto::HKDF(kab, nullptr, 0, SSU2_DATA_KEYS_INFO, out, 64);
  std::memcpy(keys.dataAB, out, 32);
  std::memcpy(keys.headerAB, out + 32, 32);
  i2p::crypto::HKDF(kab + 32, nullptr, 0, SSU2_DATA_KEYS_INFO, out, 64);
  std::memcpy(keys.dataBA, out, 32);
  std::memcpy(keys.headerBA, out + 32, 32);
  // These buffers hold key material; OPENSSL_cleanse is used because a plain memset before return
  // may be optimised away.
  OPENSSL_cleanse(kab, sizeof(kab));
  OPENSSL_cleanse(out, sizeof(out));
}

// memcpy allows any alignment and keeps the byte order of the wire. The number therefore differs
// between little- and big-endian machines: compare it or write it back, but do not calculate with
// it.
uint64_t SSU2ReadConnID(const uint8_t* p) {
  uint64_t id;
  std::memcpy(&id, p, 8);
  return id;
}

void SSU2WriteConnID(uint8_t* p, uint64_t id) { std::memcpy(p, &id, 8); }

// ---------------------------------------------------------------------------------------
// Block writers

size_t SSU2WriteDateTimeBlock(uint8_t* buf, size_t room, uint32_t seconds) {
  if (room < 7) return 0;
  WriteBlockHeader(buf, eSSU2BlkDateTime, 4);
  i2p::util::PutBE32(buf + 3, seconds);
  return 7;
}

size_t SSU2WritePaddingBlockOf(uint8_t* buf, size_t room, size_t len) {
  // Testing room < 3 first keeps room - 3 from wrapping round to a huge value.
  if (room < 3 || len > room - 3) return 0;
  WriteBlockHeader(buf, eSSU2BlkPadding, len);
  std::memset(buf + 3, 0, len);
  return len + 3;
}

size_t SSU2WritePaddingBlock(uint8_t* buf, size_t room, size_t minimum, uint32_t random) {
  if (room < minimum || room < 3) return 0;
  // The minimum counts the 3 header bytes. With minimum 8 and random bits giving 2, the length is
  // raised to 5 for a block of 8 bytes; with room 10 and random bits giving 31, it is cut to 7 and
  // fills the room.
  size_t len = random & 0x1F;
  if (len + 3 > room)
    len = room - 3;
  else if (len + 3 < minimum)
    len = minimum - 3;
  return SSU2WritePaddingBlockOf(buf, room, len);
}

size_t SSU2WriteAddressBlock(uint8_t* buf, size_t room, const boost::asio::ip::udp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v4()) {
    if (room <= 8) return 0;
    WriteBlockHeader(buf, eSSU2BlkAddress, 6);
    i2p::util::PutBE16(buf + 3, ep.port());
    const auto bytes = addr.to_v4().to_bytes();
    std::memcpy(buf + 5, bytes.data(), 4);
    return 9;
  }
  if (room < 21) return 0;
  WriteBlockHeader(buf, eSSU2BlkAddress, 18);
  i2p::util::PutBE16(buf + 3, ep.port());
  const auto bytes = addr.to_v6().to_bytes();
  std::memcpy(buf + 5, bytes.data(), 16);
  return 21;
}

size_t SSU2WriteRouterInfoBlock(uint8_t* buf, size_t room, const uint8_t* ri, size_t riLen) {
  if (room < 5 || !ri || !riLen) return 0;
  size_t dataLen;
  uint8_t flag = 0;
  // The comparison is strict: with room 1000, a RouterInfo of 994 bytes is stored as it is, while
  // one of 995 already goes through the deflater.
  if (riLen + 5 < room) {
    std::memcpy(buf + 5, ri, riLen);
    dataLen = riLen;
  } else {
    i2p::util::GzipDeflater deflater;
    deflater.SetCompressionLevel(kRouterInfoCompressionLevel);
    dataLen = deflater.Deflate(ri, riLen, buf + 5, room - 5);
    if (!dataLen) return 0;
    flag = kRouterInfoGzipFlag;
  }
  // The length covers the flag and fragment bytes as well as the RouterInfo, hence the 2. The
  // header is written last because the data length is known only after a possible compression.
  WriteBlockHeader(buf, eSSU2BlkRouterInfo, dataLen + 2);
  buf[3] = flag;
  buf[4] = 1;  // fragment 0 of 1
  return dataLen + 5;
}

size_t SSU2WriteTerminationBlock(uint8_t* buf, size_t room, uint64_t lastReceivedPacketNum, uint8_t reason) {
  if (room < 12) return 0;
  WriteBlockHeader(buf, eSSU2BlkTermination, 9);
  i2p::util::PutBE64(buf + 3, lastReceivedPacketNum);
  buf[11] = reason;
  return 12;
}

size_t SSU2WriteRelayTagRequestBlock(uint8_t* buf, size_t room) {
  if (room < 3) return 0;
  return WriteBlockHeader(buf, eSSU2BlkRelayTagRequest, 0);
}

size_t SSU2WriteRelayTagBlock(uint8_t* buf, size_t room, uint32_t tag) {
  if (room < 7) return 0;
  WriteBlockHeader(buf, eSSU2BlkRelayTag, 4);
  i2p::util::PutBE32(buf + 3, tag);
  return 7;
}

size_t SSU2WriteNewTokenBlock(uint8_t* buf, size_t room, uint32_t expiry, uint64_t token) {
  if (room < 15) return 0;
  WriteBlockHeader(buf, eSSU2BlkNewToken, 12);
  i2p::util::PutBE32(buf + 3, expiry);
  // The token is copied in memory order, unlike the big-endian expiry before it, so it has to be
  // kept and compared as raw bytes.
  std::memcpy(buf + 7, &token, 8);
  return 15;
}

std::vector<uint8_t> SSU2UnpackRouterInfo(const uint8_t* data, size_t size) {
  // Guarantees the flag and fragment bytes, so that size - 2 below cannot wrap. A size of exactly
  // 2 without the gzip flag yields an empty vector and logs nothing.
  if (size <= 1) return {};
  if (data[0] & kRouterInfoGzipFlag) {
    std::vector<uint8_t> out(SSU2_MAX_RI_SIZE);
    i2p::util::GzipInflater inflater;
    const size_t n = inflater.Inflate(data + 2, size - 2, out.data(), out.size());
    if (!n || n > SSU2_MAX_RI_SIZE) {
      LogPrint(eLogInfo, "SSU2: RouterInfo decompression failed ", n);
      return {};
    }
    out.resize(n);
    return out;
  }
  if (size > SSU2_MAX_RI_BLOCK_DATA) {
    LogPrint(eLogInfo, "SSU2: RouterInfo is too long ", size);
    return {};
  }
  return std::vector<uint8_t>(data + 2, data + size);
}

// The size alone selects the address family: 2 port bytes plus 4 or 16 address bytes. For another
// size the endpoint keeps its old value.
bool SSU2ReadAddressBlock(const uint8_t* data, size_t size, boost::asio::ip::udp::endpoint& ep) {
  if (size == 6) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), data + 2, 4);
    ep = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(b), i2p::util::BufBE16(data));
    return true;
  }
  if (size == 18) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), data + 2, 16);
    ep = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(b), i2p::util::BufBE16(data));
    return true;
  }
  return false;
}

bool SSU2WalkBlocks(const uint8_t* payload, size_t len, const SSU2BlockHandler& handler) {
  size_t offset = 0;
  // One or two bytes left at the end are ignored and the walk still succeeds.
  while (offset + 3 <= len) {
    const uint8_t type = payload[offset];
    const size_t size = i2p::util::BufBE16(payload + offset + 1);
    offset += 3;
    LogPrint(eLogDebug, "SSU2: Block type ", int(type), " of size ", size);
    // The loop condition keeps offset within len, so this subtraction cannot wrap, whereas the
    // handler has seen the earlier blocks by the time a bad length is found. Callers must allow
    // for such a partly processed payload.
    if (size > len - offset) {
      LogPrint(eLogError, "SSU2: Unexpected block length ", size);
      return false;
    }
    if (IsDispatched(type)) {
      if (const char* name = BlockName(type)) LogPrint(eLogDebug, name);
      // The data is not copied: the pointer lies inside the payload. The size may be 0 and is not
      // checked against the type, so the handler has to check it before reading.
      if (handler) handler(type, payload + offset, size);
    } else if (type == eSSU2BlkPadding)
      LogPrint(eLogDebug, "SSU2: Padding");
    else if (type > eSSU2BlkFirstPacketNumber)
      LogPrint(eLogWarning, "SSU2: Unknown block type ", int(type));
    offset += size;
  }
  return true;
}

}  // namespace transport
}  // namespace i2p
