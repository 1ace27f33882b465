/*
 * Builds the signed peer test and relay messages, picks the answer codes for both exchanges, and
 * seals and opens the long-header packets used outside a session. For a signature, the message
 * fields are written first, the covered bytes are gathered into a separate buffer behind a
 * prologue and router hashes, and the signer then writes its result straight after the fields.
 * Whoever verifies must rebuild the same bytes with the same hashes in the same order. Integers in
 * the message fields are big-endian, while connection ids and tokens are copied as raw bytes. The
 * functions share no state; what they need comes in as arguments.
 */
#include "transport/SSU2PeerTest.h"

#include <algorithm>
#include <cstring>

#include "crypto/Crypto.h"
#include "transport/SSU2Packet.h"
#include "util/BigEndian.h"
#include "util/Log.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t kBlockHeaderLen = 3;
constexpr size_t kMaxSignedEndpointInResponse = 70;  // csz counted into the RelayResponse signed data

void PutBlockHeader(uint8_t* buf, uint8_t type, size_t size) {
  buf[0] = type;
  i2p::util::PutBE16(buf + 1, uint16_t(size));
}

// The data a peer-test or relay signature covers: a prologue, hashes, then as much of the
// message as fits SSU2_SIGNED_DATA_MAX_LEN. Written into a buffer of that size from the start
// (growing a vector piece by piece made the optimiser warn of overruns it could not rule out).
class SignedData {
 public:
  explicit SignedData(const char* prologue) : m_Data(SSU2_SIGNED_DATA_MAX_LEN) {
    Append(reinterpret_cast<const uint8_t*>(prologue), SSU2_PROLOGUE_LEN);
  }
  void Append(const uint8_t* p, size_t n) {
    // Input beyond the remaining space is dropped silently, and once the buffer is full later
    // calls add nothing. Signer and verifier get the same bytes only if both build them through
    // the same cut.
    n = std::min(n, m_Data.size() - m_Size);
    if (n) std::memcpy(m_Data.data() + m_Size, p, n);
    m_Size += n;
  }
  // Moves the buffer out, so call it once, after the last Append.
  std::vector<uint8_t> Take() {
    m_Data.resize(m_Size);
    return std::move(m_Data);
  }

 private:
  std::vector<uint8_t> m_Data;
  size_t m_Size = 0;
};

}  // namespace

// Writes port then address without a block header. The returned 6 or 18 doubles as the endpoint
// size byte in the messages below, and 0 means it did not fit.
size_t SSU2WriteEndpoint(uint8_t* buf, size_t room, const boost::asio::ip::udp::endpoint& ep) {
  const bool v4 = ep.address().is_v4();
  const size_t n = v4 ? 6 : 18;
  if (room < n) return 0;
  i2p::util::PutBE16(buf, ep.port());
  if (v4) {
    const auto b = ep.address().to_v4().to_bytes();
    std::memcpy(buf + 2, b.data(), 4);
  } else {
    const auto b = ep.address().to_v6().to_bytes();
    std::memcpy(buf + 2, b.data(), 16);
  }
  return n;
}

bool SSU2ReadEndpoint(const uint8_t* data, size_t size, boost::asio::ip::udp::endpoint& ep) {
  return SSU2ReadAddressBlock(data, size, ep);
}

// ---------------------------------------------------------------------------------------
// Peer test

std::vector<uint8_t> SSU2PeerTestSignedData(const i2p::data::IdentHash& bob, const i2p::data::IdentHash* alice,
                                            const uint8_t* data, size_t dataLen) {
  SignedData v(SSU2_PEER_TEST_PROLOGUE);
  v.Append(bob.data(), 32);
  // The message starter signs without its own hash (null), while the second signer includes it.
  // The two signatures thus cover different bytes even over identical message data.
  if (alice) v.Append(alice->data(), 32);
  v.Append(data, dataLen);
  return v.Take();
}

std::vector<uint8_t> SSU2MakePeerTestData(uint32_t nonce, uint32_t ts, const boost::asio::ip::udp::endpoint& alice,
                                          const i2p::data::IdentHash& bob, const SSU2Signer& sign, size_t sigLen) {
  // Sized for the larger IPv6 endpoint and shrunk below. The 10 fixed bytes are version (1), nonce
  // (4), timestamp (4) and endpoint size (1).
  std::vector<uint8_t> d(10 + 18);
  d[0] = SSU2_PEER_TEST_VERSION;
  i2p::util::PutBE32(d.data() + 1, nonce);
  i2p::util::PutBE32(d.data() + 5, ts);
  const size_t asz = SSU2WriteEndpoint(d.data() + 10, 18, alice);
  d[9] = uint8_t(asz);
  // The cut has to come before signing so that no unused endpoint bytes are covered. For IPv4 the
  // signed message part is 10 + 6 = 16 bytes, and with a 64-byte signature the result is 80 bytes.
  d.resize(10 + asz);
  const auto signedData = SSU2PeerTestSignedData(bob, nullptr, d.data(), d.size());
  // Growing the vector may move it, which does no harm to signedData since that is a copy; the
  // signer's output pointer is taken after the resize for the same reason.
  d.resize(d.size() + sigLen);
  sign(signedData.data(), signedData.size(), d.data() + 10 + asz);
  return d;
}

std::vector<uint8_t> SSU2MakeCharliePeerTestData(const uint8_t* aliceData, size_t size, const i2p::data::IdentHash& bob,
                                                 const i2p::data::IdentHash& alice, const SSU2Signer& sign,
                                                 size_t sigLen) {
  // The first test makes sure that byte 9, the endpoint size, exists before the second reads it.
  // An empty result means the message was too short.
  if (size < 10 || size < 10 + size_t(aliceData[9])) return {};
  // Only the fields are kept: with an endpoint size of 6, the first 16 bytes are copied, whatever
  // follows them (Alice's signature) is left behind, and the new signature takes its place.
  const size_t len = 10 + aliceData[9];
  const auto signedData = SSU2PeerTestSignedData(bob, &alice, aliceData, len);
  std::vector<uint8_t> d(len + sigLen);
  std::memcpy(d.data(), aliceData, len);
  sign(signedData.data(), signedData.size(), d.data() + len);
  return d;
}

size_t SSU2FramePeerTestBlock(uint8_t* buf, size_t room, uint8_t msg, uint8_t code, const uint8_t* hash,
                              const uint8_t* data, size_t size) {
  // Block header, then message number, code and flag, then the optional hash. With a hash and 80
  // data bytes this is 3 + 3 + 32 + 80 = 118, and the length field holds 115. A null hash leaves
  // no gap: the data then starts at byte 6 instead of 38.
  const size_t total = kBlockHeaderLen + 3 + (hash ? 32 : 0) + size;
  if (total > room) return 0;
  PutBlockHeader(buf, eSSU2BlkPeerTest, total - kBlockHeaderLen);
  buf[3] = msg;
  buf[4] = code;
  buf[5] = 0;
  size_t off = 6;
  if (hash) {
    std::memcpy(buf + off, hash, 32);
    off += 32;
  }
  if (size) std::memcpy(buf + off, data, size);
  return total;
}

// The first failed check decides the code, so the order matters. The signature is judged before
// anything about existing connections is answered. A current session outranks an unusable address,
// but a recent connection does not: with both a recent connection and an unserved family, the
// answer is the unsupported address.
uint8_t SSU2PeerTestCharlieCode(const SSU2PeerTestCharlieChecks& c) {
  if (!c.aliceKnown) return eSSU2PeerTestCodeCharlieAliceIsUnknown;
  if (!c.longEnough) return eSSU2PeerTestCodeCharlieSignatureMissing;
  if (!c.signatureValid) return eSSU2PeerTestCodeCharlieSignatureFailure;
  if (c.sessionWithAlice) return eSSU2PeerTestCodeCharlieAliceIsAlreadyConnected;
  if (!c.endpointUsable || !c.familyServed || !c.ownPeerTesting) return eSSU2PeerTestCodeCharlieUnsupportedAddress;
  if (c.connectedRecently) return eSSU2PeerTestCodeCharlieAliceIsAlreadyConnected;
  return eSSU2PeerTestCodeAccept;
}

// ---------------------------------------------------------------------------------------
// Relay

std::vector<uint8_t> SSU2RelayRequestSignedData(const i2p::data::IdentHash& bob, const i2p::data::IdentHash& charlie,
                                                const uint8_t* fromNonce, size_t len) {
  // Expects the pointer at the nonce, not at the flag byte before it; the flag stays outside the
  // signature.
  SignedData v(SSU2_RELAY_REQUEST_PROLOGUE);
  v.Append(bob.data(), 32);
  v.Append(charlie.data(), 32);
  v.Append(fromNonce, len);
  return v.Take();
}

size_t SSU2WriteRelayRequestBlock(uint8_t* buf, size_t room, uint32_t nonce, uint32_t relayTag, uint32_t ts,
                                  uint8_t version, const boost::asio::ip::udp::endpoint& alice,
                                  const i2p::data::IdentHash& bob, const i2p::data::IdentHash& charlie,
                                  const SSU2Signer& sign, size_t sigLen) {
  const size_t asz = alice.address().is_v4() ? 6 : 18;
  // The 15 fixed bytes are flag (1), nonce (4), relay tag (4), timestamp (4), version (1) and
  // endpoint size (1). With IPv4 and a 64-byte signature the block takes 3 + 15 + 6 + 64 = 88
  // bytes.
  const size_t total = kBlockHeaderLen + 15 + asz + sigLen;
  if (total > room) return 0;
  uint8_t* d = buf + kBlockHeaderLen;
  d[0] = 0;
  i2p::util::PutBE32(d + 1, nonce);
  i2p::util::PutBE32(d + 5, relayTag);
  i2p::util::PutBE32(d + 9, ts);
  d[13] = version;
  d[14] = uint8_t(asz);
  SSU2WriteEndpoint(d + 15, asz, alice);
  // Covers d[1] up to the end of the endpoint, so all of these fields must be in place by now. The
  // 14 is the fixed part without the flag.
  const auto signedData = SSU2RelayRequestSignedData(bob, charlie, d + 1, 14 + asz);
  sign(signedData.data(), signedData.size(), d + 15 + asz);
  PutBlockHeader(buf, eSSU2BlkRelayRequest, total - kBlockHeaderLen);
  return total;
}

size_t SSU2WriteRelayIntroBlock(uint8_t* buf, size_t room, const i2p::data::IdentHash& alice, const uint8_t* data,
                                size_t size) {
  // header (3), flag (1), Alice's hash (32), then the data
  if (size + 36 > room) return 0;
  // The 33 is the flag and the hash, which the length field counts along with the data.
  PutBlockHeader(buf, eSSU2BlkRelayIntro, size + 33);
  buf[3] = 0;
  std::memcpy(buf + 4, alice.data(), 32);
  if (size) std::memcpy(buf + 36, data, size);
  return size + 36;
}

std::vector<uint8_t> SSU2RelayResponseSignedData(const i2p::data::IdentHash& bob, const uint8_t* fromNonce, size_t csz) {
  SignedData v(SSU2_RELAY_RESPONSE_PROLOGUE);
  v.Append(bob.data(), 32);
  // The 10 bytes are nonce, timestamp, version and endpoint size. The cap keeps the read to at
  // most 80 bytes from fromNonce however large csz is; the 0, 6 or 18 of the writer below never
  // reach it.
  v.Append(fromNonce, 10 + std::min(csz, kMaxSignedEndpointInResponse));
  return v.Take();
}

// Bytes may already have been written when this returns 0, so only the returned length tells
// whether buf holds a block. The endpoint and the token are used for an accept only; for other
// codes both are ignored and the endpoint size is 0.
size_t SSU2WriteRelayResponseBlock(uint8_t* buf, size_t room, uint8_t code, uint32_t nonce, uint32_t ts,
                                   const boost::asio::ip::udp::endpoint* charlie, const i2p::data::IdentHash& bob,
                                   const SSU2Signer& sign, size_t sigLen, uint64_t token) {
  // Covers the block header and the 12 fixed bytes, which also keeps room - 15 from wrapping
  // below.
  if (room < 15) return 0;
  uint8_t* d = buf + kBlockHeaderLen;
  d[0] = 0;
  d[1] = code;
  i2p::util::PutBE32(d + 2, nonce);
  i2p::util::PutBE32(d + 6, ts);
  d[10] = 2;
  size_t csz = 0;
  if (code == eSSU2RelayResponseCodeAccept) {
    if (!charlie) return 0;
    csz = SSU2WriteEndpoint(d + 12, room - 15, *charlie);
    if (!csz) return 0;
  }
  d[11] = uint8_t(csz);
  if (15 + csz + sigLen > room) return 0;
  // Starts at the nonce, which leaves the flag and the code out of the signed bytes.
  const auto signedData = SSU2RelayResponseSignedData(bob, d + 2, csz);
  sign(signedData.data(), signedData.size(), d + 12 + csz);
  size_t size = 12 + csz + sigLen;
  if (code == eSSU2RelayResponseCodeAccept) {
    // The token follows the signature and is not covered by it. An IPv4 accept with a 64-byte
    // signature takes 23 + 6 + 64 = 93 bytes, a refusal 15 + 64 = 79.
    if (23 + csz + sigLen > room) return 0;
    std::memcpy(d + size, &token, 8);
    size += 8;
  }
  PutBlockHeader(buf, eSSU2BlkRelayResponse, size);
  return size + kBlockHeaderLen;
}

// The first failed check decides. Three different conditions share the code for an unknown Alice,
// so the receiver cannot tell from it whether the router, its endpoint or its address was the
// problem.
uint8_t SSU2RelayCharlieCode(const SSU2RelayCharlieChecks& c) {
  if (!c.aliceKnown) return eSSU2RelayResponseCodeCharlieAliceIsUnknown;
  if (!c.signatureValid) return eSSU2RelayResponseCodeCharlieSignatureFailure;
  if (!c.endpointUsable) return eSSU2RelayResponseCodeCharlieAliceIsUnknown;
  if (!c.familyServed) return eSSU2RelayResponseCodeCharlieUnsupportedAddress;
  if (!c.aliceHasAddress) return eSSU2RelayResponseCodeCharlieAliceIsUnknown;
  return eSSU2RelayResponseCodeAccept;
}

// ---------------------------------------------------------------------------------------
// Out-of-session messages

std::vector<uint8_t> SSU2SealOutOfSessionMessage(const SSU2LongHeader& h, const uint8_t* payload, size_t len,
                                                 const uint8_t* introKey) {
  // Allocated at full length at once, so header stays valid throughout: a 50-byte payload gives 32
  // + 50 + 16 = 98 bytes.
  std::vector<uint8_t> pkt(SSU2_LONG_HEADER_LEN + len + SSU2_TAG_LEN);
  uint8_t* header = pkt.data();
  SSU2WriteConnID(header, h.destConnID);
  i2p::util::PutBE32(header + 8, h.packetNum);
  header[12] = h.type;
  header[13] = h.version;
  header[14] = h.networkId;
  header[15] = h.flag;
  SSU2WriteConnID(header + 16, h.sourceConnID);
  std::memcpy(header + 24, &h.token, 8);
  uint8_t nonce[12];
  // The header carries the packet number big-endian, the nonce little-endian; both come from the
  // same field and must agree for the receiver to open the packet.
  SSU2CreateNonce(h.packetNum, nonce);
  // The complete plaintext header is the associated data, so it has to be filled in before this
  // call and encrypted only after it.
  if (!i2p::crypto::AEADChaCha20Poly1305(payload, len, header, SSU2_LONG_HEADER_LEN, introKey, nonce,
                                         pkt.data() + SSU2_LONG_HEADER_LEN, len + SSU2_TAG_LEN, true))
    return {};
  SSU2CryptHeaderExtension(header + 16, 16, introKey);
  // Masking comes last because its nonces are the final 24 bytes, which must already be as they
  // will be sent. The intro key serves as both mask keys here.
  SSU2MaskHeader(pkt.data(), pkt.size(), introKey, introKey);
  return pkt;
}

// Undoes the sealing steps in reverse, in place, so buf is changed even on failure. After
// WrongType only h.type has been set and the first 16 bytes remain unmasked. After AeadFailed the
// header fields are filled in but unauthenticated, and payload has been resized; neither may be
// used.
SSU2OpenResult SSU2OpenOutOfSessionMessage(uint8_t* buf, size_t len, const uint8_t* introKey, uint8_t type,
                                           SSU2LongHeader& h, std::vector<uint8_t>& payload) {
  // Enough for the mask nonces and for reading the type at byte 12. The full length is tested
  // after the type, so a short packet of another type is reported as WrongType.
  if (len < SSU2_MIN_PACKET_SIZE) return SSU2OpenResult::TooShort;
  SSU2MaskHeader(buf, len, introKey, introKey);
  h.type = buf[12];
  if (h.type != type) return SSU2OpenResult::WrongType;
  if (len < SSU2_MIN_OUT_OF_SESSION_MESSAGE_LEN) return SSU2OpenResult::TooShort;
  SSU2CryptHeaderExtension(buf + 16, 16, introKey);
  h.destConnID = SSU2ReadConnID(buf);
  h.packetNum = i2p::util::BufBE32(buf + 8);
  h.version = buf[13];
  h.networkId = buf[14];
  h.flag = buf[15];
  h.sourceConnID = SSU2ReadConnID(buf + 16);
  std::memcpy(&h.token, buf + 24, 8);
  uint8_t nonce[12];
  SSU2CreateNonce(h.packetNum, nonce);
  // Header and tag are taken off, so 98 received bytes leave 50 of payload. The decryption is
  // given this length, with the tag lying right behind the ciphertext.
  payload.resize(len - SSU2_LONG_HEADER_LEN - SSU2_TAG_LEN);
  if (!i2p::crypto::AEADChaCha20Poly1305(buf + SSU2_LONG_HEADER_LEN, payload.size(), buf, SSU2_LONG_HEADER_LEN,
                                         introKey, nonce, payload.data(), payload.size(), false))
    return SSU2OpenResult::AeadFailed;
  return SSU2OpenResult::Ok;
}

// Reduces the result to a bool for callers that only need to log and drop; name serves the log
// text alone. Logging h.type for a wrong type works because it is set before that result is
// returned.
bool SSU2OpenOutOfSessionMessageLogged(uint8_t* buf, size_t len, const uint8_t* introKey, uint8_t type,
                                       const char* name, SSU2LongHeader& h, std::vector<uint8_t>& payload) {
  switch (SSU2OpenOutOfSessionMessage(buf, len, introKey, type, h, payload)) {
    case SSU2OpenResult::WrongType:
      LogPrint(eLogWarning, "SSU2: Unexpected message type ", int(h.type), " instead ", int(type));
      return false;
    case SSU2OpenResult::TooShort:
      LogPrint(eLogWarning, "SSU2: ", name, " message too short ", len);
      return false;
    case SSU2OpenResult::AeadFailed:
      LogPrint(eLogWarning, "SSU2: ", name, " AEAD verification failed ");
      return false;
    case SSU2OpenResult::Ok:
      break;
  }
  return true;
}

}  // namespace transport
}  // namespace i2p
