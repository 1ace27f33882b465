/*
 * Runs the SSU2 handshake for both sides, without a socket: incoming bytes are passed in and
 * outgoing datagrams gather in m_Datagrams. Alice starts with Connect, which sends a
 * SessionRequest when a token is stored and a TokenRequest otherwise, and feeds the answers to
 * ProcessHandshakeReply. Bob enters through ReceiveFirstDatagram or ReceiveFirstPacket and
 * finishes in ProcessSessionConfirmed. The Noise state links the messages: both sides must mix the
 * same bytes and keys in the same order, or the next decryption fails. From the final chaining key
 * both derive the data phase keys.
 */
#include "transport/SSU2Handshake.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "router/RouterContext.h"  // upward: the default local router is the router context's
#include "transport/Transports.h"
#include "util/BigEndian.h"
#include "util/Config.h"
#include "util/Log.h"
#include "util/RateLimitedLog.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t kRetryPayloadRoom = 56;            // a Retry's blocks, padding included
constexpr size_t kSessionRequestPaddingRoom = 32;   // at most this much padding in SessionRequest
constexpr size_t kSessionCreatedPaddingRoom = 64;   // and in SessionCreated
constexpr size_t kTokenRequestMaxPadding = 15;
// With a max payload of 1420 the blocks of a handshake message get 1420 - 48 = 1372 bytes.
constexpr size_t kPayloadReserve = 48;              // max payload minus this is the handshake room
constexpr size_t kSecondFragmentMin = 24;           // a second fragment carries at least this much

// Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2. Plain truncation would make
// the peer see this clock up to a second late.
uint32_t RoundedNowSeconds() { return uint32_t((i2p::util::NowMilliseconds() + 500) / 1000); }

bool IsSupportedVersion(int v) { return v >= 2 && v <= 4; }

// Version 3 maps to crypto type 5 and version 4 to 6. Callers use it from version 3 on, since
// version 2 has no ML-KEM part.
uint16_t CryptoTypeOf(int version) { return uint16_t(version + 2); }

}  // namespace

// A request for 4 that the payload size can't carry falls back to 2, not to 3. Other values than 3
// and 4 give 2 as well.
int SSU2NegotiatedVersion(int requested, size_t maxPayloadSize) {
  if (requested == 3) return 3;
  if (requested == 4 && maxPayloadSize >= SSU2_MIN_PAYLOAD_FOR_VERSION_4) return 4;
  return 2;
}

// Builds a new snapshot of the router context on each call. Identity, keys and version are fixed
// at that moment, while the router info is fetched later through a callback.
std::shared_ptr<const SSU2LocalRouter> GetLocalSSU2Router() {
  auto local = std::make_shared<SSU2LocalRouter>();
  local->identHash = i2p::context.GetIdentHash();
  local->networkId = uint8_t(i2p::context.GetNetID());
  local->staticKeys = i2p::context.GetSSU2StaticKeys();
  if (const auto* keys = i2p::context.GetSSU2Keys()) std::memcpy(local->introKey.data(), keys->intro, 32);
  int version = 2;
  i2p::config::QueryOption("ssu2.version", version);
  local->version = version;
  // Runs when SendSessionConfirmed asks for it, so Alice sends the router info current at that
  // time. An empty vector stands for no buffer.
  local->routerInfo = [] {
    auto buf = i2p::context.CopyRouterInfoBuffer();
    if (!buf) return std::vector<uint8_t>();
    return std::vector<uint8_t>(buf->data(), buf->data() + buf->GetBufferLen());
  };
  return local;
}

// Alice's side. She draws both connection ids, Bob's included, because he has no state yet and
// will adopt the id she addresses him by.
SSU2Handshake::SSU2Handshake(std::shared_ptr<const SSU2LocalRouter> local, SSU2Tokens& tokens, SSU2Rng rng,
                             const SSU2RemoteRouter& bob)
    : m_Local(std::move(local)), m_Tokens(tokens), m_Rng(std::move(rng)), m_IsInitiator(true), m_Bob(bob),
      m_RemoteEndpoint(bob.endpoint) {
  RAND_bytes(reinterpret_cast<uint8_t*>(&m_DestConnID), 8);
  RAND_bytes(reinterpret_cast<uint8_t*>(&m_SourceConnID), 8);
}

// Bob's side. No ids are drawn here: ReceiveFirstPacket sets his own from the incoming header, and
// the request handlers read Alice's from the header extension.
SSU2Handshake::SSU2Handshake(std::shared_ptr<const SSU2LocalRouter> local, SSU2Tokens& tokens, SSU2Rng rng,
                             const boost::asio::ip::udp::endpoint& from)
    : m_Local(std::move(local)), m_Tokens(tokens), m_Rng(std::move(rng)), m_IsInitiator(false),
      m_RemoteEndpoint(from) {}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// released.
SSU2Handshake::~SSU2Handshake() {
  if (m_NoiseState) OPENSSL_cleanse(m_NoiseState.get(), sizeof(*m_NoiseState));
  if (m_MlKemKeySeed) OPENSSL_cleanse(m_MlKemKeySeed.get(), 64);
  OPENSSL_cleanse(m_KeyDataSend, 32);
  OPENSSL_cleanse(m_KeyDataReceive, 32);
}

// Copies 64 bytes, from which SendSessionRequest then generates the ML-KEM key pair instead of a
// random one. It has to be set before Connect to have an effect.
void SSU2Handshake::SetMlKemKeySeed(const uint8_t* seed) {
  m_MlKemKeySeed.reset(new uint8_t[64]);
  std::memcpy(m_MlKemKeySeed.get(), seed, 64);
}

// Copies the 32 bytes that SendSessionCreated passes to Encaps, which fixes the ciphertext and
// secret on Bob's side for a given public key.
void SSU2Handshake::SetMlKemEncapsRandom(const uint8_t* m) {
  m_MlKemEncapsRandom.reset(new uint8_t[32]);
  std::memcpy(m_MlKemEncapsRandom.get(), m, 32);
}

// An injected source wins over random numbers, so a caller can make the packets reproducible.
// SessionConfirmed doesn't come through here, as its number must be 0.
uint32_t SSU2Handshake::NextPacketNumber() {
  if (m_PacketNumbers) return m_PacketNumbers();
  uint32_t n = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&n), 4);
  return n;
}

// Moving the member out empties it, so a preset pair serves one message and the next call goes to
// the shared supply. The result may be empty, and the senders check for that.
std::shared_ptr<i2p::crypto::X25519Keys> SSU2Handshake::TakeEphemeralKeys() {
  if (m_NextEphemeralKeys) return std::move(m_NextEphemeralKeys);
  return i2p::transport::transports.GetNextX25519KeysPair();
}

// A local version below 3 forces 2 whatever is asked for. From 3 on, the requested version and the
// payload size decide, so m_MaxPayloadSize must be set before this runs.
void SSU2Handshake::ChooseVersion(int requested) {
  m_Version = m_Local->version >= 3 ? SSU2NegotiatedVersion(requested, m_MaxPayloadSize) : 2;
}

// Starts a new Noise state and drops the previous one; m_Version must be settled first because it
// selects the protocol. Both sides pass Bob's static key, which Alice knows in advance. From
// version 3 on his identity hash is mixed in too, so the two sides must agree on it or the first
// decryption fails.
void SSU2Handshake::InitNoise(const uint8_t* bobStatic, const uint8_t* bobIdentHash) {
  m_NoiseState = std::make_unique<i2p::crypto::NoiseSymmetricState>();
  if (m_Version >= 3) {
    i2p::crypto::InitNoiseStateSSU2MLKEM(*m_NoiseState, CryptoTypeOf(m_Version), bobStatic);
    m_NoiseState->MixHash(bobIdentHash, 32);
  } else
    i2p::crypto::InitNoiseStateSSU2(*m_NoiseState, bobStatic);
}

// Keeps the chaining key and hash as they stand after a complete message. Callers therefore run it
// after the last MixHash of that message.
void SSU2Handshake::SaveChain() {
  if (!m_NoiseState) return;
  std::memcpy(m_LastCK, m_NoiseState->m_CK, 32);
  std::memcpy(m_LastH, m_NoiseState->m_H, 32);
}

// Joins short header, optional extension and encrypted payload into one datagram, masks its header
// and queues it. The caller's header stays unmasked because the masking works on the joined copy.
// The mask depends on the datagram's last bytes, so the payload must already be in its final
// encrypted form.
void SSU2Handshake::Send(const uint8_t* header, const uint8_t* headerX, size_t headerXLen, const uint8_t* payload,
                         size_t payloadLen, const uint8_t* k1, const uint8_t* k2) {
  std::vector<uint8_t> d(SSU2_SHORT_HEADER_LEN + headerXLen + payloadLen);
  std::memcpy(d.data(), header, SSU2_SHORT_HEADER_LEN);
  // The second SessionConfirmed fragment has no extension and passes a null pointer, which memcpy
  // must not get even for zero bytes.
  if (headerXLen) std::memcpy(d.data() + SSU2_SHORT_HEADER_LEN, headerX, headerXLen);
  std::memcpy(d.data() + SSU2_SHORT_HEADER_LEN + headerXLen, payload, payloadLen);
  if (d.size() < SSU2_MIN_PACKET_SIZE) return;  // never: every message ends with a tag
  SSU2MaskHeader(d.data(), d.size(), k1, k2);
  m_Datagrams.push_back(std::move(d));
}

// Splits the final chaining key into one key set per direction. Alice sends with AB and receives
// with BA, Bob the other way round, so each side's send keys are the other's receive keys. It must
// run after the last MixKey of SessionConfirmed; later MixHash calls change the hash but not the
// chaining key.
void SSU2Handshake::DeriveDataPhaseKeys() {
  if (!m_NoiseState) return;
  SSU2DataPhaseKeys keys;
  DeriveSSU2DataPhaseKeys(m_NoiseState->m_CK, keys);
  const bool alice = m_IsInitiator;
  std::memcpy(m_KeyDataSend, alice ? keys.dataAB : keys.dataBA, 32);
  std::memcpy(m_KeyHeaderSend, alice ? keys.headerAB : keys.headerBA, 32);
  std::memcpy(m_KeyDataReceive, alice ? keys.dataBA : keys.dataAB, 32);
  std::memcpy(m_KeyHeaderReceive, alice ? keys.headerBA : keys.headerAB, 32);
  OPENSSL_cleanse(&keys, sizeof(keys));
  m_HasDataPhaseKeys = true;
}

// Takes one block of a payload that has already passed its AEAD check. Blocks that are too short
// or of another type are skipped without failing the message, and some count for one role only.
void SSU2Handshake::HandleBlock(uint8_t type, const uint8_t* data, size_t size) {
  switch (type) {
    case eSSU2BlkDateTime:
      if (size >= 4) {
        // Peer time minus local time, so a positive value means the peer is ahead: 1000 against
        // 940 gives 60. The signed casts keep a peer that is behind from wrapping to a huge
        // number.
        m_PeerClockOffset = int64_t(i2p::util::BufBE32(data)) - int64_t(i2p::util::NowSeconds());
        // The flag is on only while Bob walks a TokenRequest or SessionRequest. The reason set
        // here turns his answer into a refusing Retry; elsewhere the offset is just recorded.
        if (m_CheckClockSkew && (m_PeerClockOffset > SSU2_CLOCK_SKEW || m_PeerClockOffset < -SSU2_CLOCK_SKEW)) {
          LogPrint(eLogWarning, "SSU2: Clock skew detected ", m_PeerClockOffset, ". Check your clock");
          m_TerminationReason = eSSU2TerminationReasonClockSkew;
        }
      }
      break;
    case eSSU2BlkAddress:
      // The block holds this router's own endpoint as the peer sees it.
      SSU2ReadAddressBlock(data, size, m_OwnEndpoint);
      break;
    case eSSU2BlkRelayTag:
      if (size >= 4 && m_IsInitiator) m_RelayTag = i2p::util::BufBE32(data);
      break;
    case eSSU2BlkRelayTagRequest:
      // Bob obtains a tag once; a repeated request finds m_RelayTag set and keeps it.
      // SendSessionCreated then writes it into the reply.
      if (!m_IsInitiator && !m_RelayTag && m_RelayTagSource) m_RelayTag = m_RelayTagSource();
      break;
    case eSSU2BlkNewToken:
      // Four bytes of expiry come before eight of token, hence the minimum of 12. The token is
      // stored under Bob's endpoint, where a later Connect finds it and saves the TokenRequest
      // round trip.
      if (size >= 12 && m_IsInitiator) {
        uint64_t token;
        std::memcpy(&token, data + 4, 8);
        m_Tokens.StorePeerToken(m_RemoteEndpoint, token, i2p::util::BufBE32(data));
      }
      break;
    case eSSU2BlkTermination:
      // The reason follows an 8-byte field, so index 8 needs at least 9 bytes.
      if (size >= 9) m_ReceivedTerminationReason = data[8];
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------
// TokenRequest and Retry

bool SSU2Handshake::SendIntroKeyPacket(uint8_t type, uint64_t token, const uint8_t* payload, size_t payloadLen) {
  // Builds a TokenRequest or Retry, the two messages sealed with Bob's intro key alone, without a
  // Noise state. The 32-byte long header is destination id, packet number, type, version, network
  // id and flag, then source id and token.
  uint8_t header[SSU2_LONG_HEADER_LEN];
  SSU2WriteConnID(header, m_DestConnID);
  // The number goes into the header and also forms the nonce, so the receiver can rebuild the
  // nonce from the packet itself.
  const uint32_t pn = NextPacketNumber();
  i2p::util::PutBE32(header + 8, pn);
  header[12] = type;
  header[13] = uint8_t(m_Version);
  header[14] = m_Local->networkId;
  header[15] = 0;
  SSU2WriteConnID(header + 16, m_SourceConnID);
  std::memcpy(header + 24, &token, 8);
  std::vector<uint8_t> sealed(payloadLen + SSU2_TAG_LEN);
  uint8_t nonce[12];
  SSU2CreateNonce(pn, nonce);
  const uint8_t* key = BobIntroKey();
  // The plain header is the associated data, so a change to the ids, version or token makes the
  // opening fail.
  if (!i2p::crypto::AEADChaCha20Poly1305(payload, payloadLen, header, SSU2_LONG_HEADER_LEN, key, nonce,
                                         sealed.data(), sealed.size(), true))
    return false;
  // Must come after the AEAD call, which authenticates the plain extension. The receiver undoes
  // the steps in reverse: unmask, decrypt the extension, then verify.
  SSU2CryptHeaderExtension(header + 16, 16, key);
  Send(header, header + 16, 16, sealed.data(), sealed.size(), key, key);
  return true;
}

// Opens what SendIntroKeyPacket built; the first 16 bytes must be unmasked already. The extension
// is decrypted in place, so callers can read the source id and token from buf afterwards. The
// length must cover long header and tag, since the payload size is an unsigned subtraction: 60
// bytes leave 60 - 32 - 16 = 12.
bool SSU2Handshake::OpenIntroKeyPacket(uint8_t* buf, size_t len, std::vector<uint8_t>& payload) {
  const uint8_t* key = BobIntroKey();
  SSU2CryptHeaderExtension(buf + 16, 16, key);
  uint8_t nonce[12];
  SSU2CreateNonce(i2p::util::BufBE32(buf + 8), nonce);
  payload.resize(len - SSU2_LONG_HEADER_LEN - SSU2_TAG_LEN);
  return i2p::crypto::AEADChaCha20Poly1305(buf + SSU2_LONG_HEADER_LEN, payload.size(), buf, SSU2_LONG_HEADER_LEN,
                                           key, nonce, payload.data(), payload.size(), false);
}

// Starts the handshake, or goes on after a Retry was taken; in other states it refuses, so a
// running exchange isn't restarted. PeerTokenFor giving zero means no token is known.
bool SSU2Handshake::Connect() {
  if (m_State != eSSU2SessionStateUnknown && m_State != eSSU2SessionStateTokenReceived) return false;
  if (const uint64_t token = m_Tokens.PeerTokenFor(m_RemoteEndpoint)) return SendSessionRequest(token);
  // ProcessHandshakeReply accepts a Retry in this state, which is the answer a TokenRequest waits
  // for.
  m_State = eSSU2SessionStateUnknown;
  return SendTokenRequest();
}

bool SSU2Handshake::SendTokenRequest() {
  ChooseVersion(m_Bob.pq);
  // Sized exactly: 7 bytes for the date block, 3 for the padding block's header and up to 15 of
  // padding, 25 in all.
  uint8_t payload[7 + 3 + kTokenRequestMaxPadding];
  size_t n = SSU2WriteDateTimeBlock(payload, sizeof(payload), RoundedNowSeconds());
  // The mask gives 0 to 31 and the cap cuts that to 15, so 17 of the 32 values end up as full
  // padding.
  n += SSU2WritePaddingBlockOf(payload + n, sizeof(payload) - n, std::min<size_t>(m_Rng() & 0x1F, kTokenRequestMaxPadding));
  return SendIntroKeyPacket(eSSU2TokenRequest, 0, payload, n);
}

// Bob's answer to a sender without a token. He replies with a Retry and keeps no Noise state;
// false means the packet was dropped unanswered.
bool SSU2Handshake::ProcessTokenRequest(uint8_t* buf, size_t len) {
  if (len < SSU2_MIN_TOKEN_REQUEST_LEN) {
    static i2p::log::RateLimitedLog shortTokenRequest;  // outside input: per kind, once a minute
    shortTokenRequest.Print(eLogWarning, "SSU2: Incorrect TokenRequest len ", len);
    return false;
  }
  // Read before the packet is verified, but the header is part of the authenticated data, so a
  // changed version byte fails the opening below.
  const int version = buf[13];
  if (!IsSupportedVersion(version)) {
    static i2p::log::RateLimitedLog tokenRequestVersion;
    tokenRequestVersion.Print(eLogWarning, "SSU2: TokenRequest protocol version ", version, " is not supported");
    return false;
  }
  ChooseVersion(version);
  std::vector<uint8_t> payload;
  if (!OpenIntroKeyPacket(buf, len, payload)) {
    static i2p::log::RateLimitedLog tokenRequestAEAD;
    tokenRequestAEAD.Print(eLogWarning, "SSU2: TokenRequest AEAD verification failed ");
    return false;
  }
  // Readable only now, because OpenIntroKeyPacket has just decrypted the extension. It becomes the
  // destination of the Retry.
  m_DestConnID = SSU2ReadConnID(buf + 16);
  m_State = eSSU2SessionStateTokenRequestReceived;
  // A skewed clock found in this walk sets m_TerminationReason, and SendRetry then refuses instead
  // of handing out a token.
  m_CheckClockSkew = true;
  SSU2WalkBlocks(payload.data(), payload.size(), [this](uint8_t t, const uint8_t* d, size_t s) { HandleBlock(t, d, s); });
  m_CheckClockSkew = false;
  SendRetry();
  return true;
}

// Answers with a usable token, or refuses with a zero token and a Termination block when a reason
// is set. The address block tells Alice which endpoint her packets come from.
void SSU2Handshake::SendRetry() {
  const uint64_t token = m_TerminationReason ? 0 : m_Tokens.RetryTokenFor(m_RemoteEndpoint);
  uint8_t payload[kRetryPayloadRoom];
  size_t n = SSU2WriteDateTimeBlock(payload, sizeof(payload), RoundedNowSeconds());
  n += SSU2WriteAddressBlock(payload + n, sizeof(payload) - n, m_RemoteEndpoint);
  if (m_TerminationReason) n += SSU2WriteTerminationBlock(payload + n, sizeof(payload) - n, 0, m_TerminationReason);
  n += SSU2WritePaddingBlock(payload + n, sizeof(payload) - n, 0, m_Rng());
  SendIntroKeyPacket(eSSU2Retry, token, payload, n);
}

// Alice's handling of a Retry, decrypting buf in place. True means that a SessionRequest carrying
// the new token has been queued.
bool SSU2Handshake::ProcessRetry(uint8_t* buf, size_t len) {
  if (len < SSU2_MIN_PACKET_SIZE) return false;
  // Both halves of the header are masked with Bob's intro key here, unlike in SessionCreated,
  // where the second half uses a derived key.
  SSU2MaskHeader(buf, len, BobIntroKey(), BobIntroKey());
  if (buf[12] != eSSU2Retry) {
    LogPrint(eLogWarning, "SSU2: Unexpected message type ", int(buf[12]), " instead ", int(eSSU2Retry));
    return false;
  }
  if (len < SSU2_MIN_RETRY_LEN) {
    LogPrint(eLogWarning, "SSU2: Retry message too short ", len);
    return false;
  }
  std::vector<uint8_t> payload;
  if (!OpenIntroKeyPacket(buf, len, payload)) {
    LogPrint(eLogWarning, "SSU2: Retry AEAD verification failed");
    return false;
  }
  // The token is kept only once the header it came in has verified.
  uint64_t token;
  std::memcpy(&token, buf + 24, 8);
  // Zero isn't stored, because Connect reads zero as having no token.
  if (token)
    m_Tokens.StorePeerToken(m_RemoteEndpoint, token, uint32_t(i2p::util::NowSeconds() + SSU2_RETRY_TOKEN_EXPIRATION));
  m_State = eSSU2SessionStateTokenReceived;
  // The blocks are walked before a zero token is refused, so the termination reason Bob gave is
  // recorded even when the attempt ends here.
  SSU2WalkBlocks(payload.data(), payload.size(), [this](uint8_t t, const uint8_t* d, size_t s) { HandleBlock(t, d, s); });
  if (!token) {
    LogPrint(eLogWarning, "SSU2: Retry token is zero");
    return false;
  }
  m_TerminationReason = eSSU2TerminationReasonNormalClose;
  return SendSessionRequest(token);
}

// ---------------------------------------------------------------------------------------
// SessionRequest

bool SSU2Handshake::SendSessionRequest(uint64_t token) {
  // The version comes first, as it decides whether an ML-KEM key is sent and how the Noise state
  // starts. The message is the 16-byte header, 48 bytes of source id, token and ephemeral key, the
  // encrypted ML-KEM key if there is one, then the encrypted blocks.
  ChooseVersion(m_Bob.pq);
  // Kept in a member because ProcessSessionCreated needs the private half for the agreement with
  // Bob's ephemeral key.
  m_EphemeralKeys = TakeEphemeralKeys();
  if (!m_EphemeralKeys) return false;
  auto packet = std::make_unique<SSU2HandshakePacket>();
  packet->sendTime = i2p::util::NowMilliseconds();
  uint8_t* header = packet->header;
  uint8_t* headerX = packet->headerX;
  SSU2WriteConnID(header, m_DestConnID);
  i2p::util::PutBE32(header + 8, NextPacketNumber());
  header[12] = eSSU2SessionRequest;
  header[13] = uint8_t(m_Version);
  header[14] = m_Local->networkId;
  header[15] = 0;
  SSU2WriteConnID(headerX, m_SourceConnID);
  std::memcpy(headerX + 8, &token, 8);
  std::memcpy(headerX + 16, m_EphemeralKeys->GetPublicKey(), 32);

  size_t offset = 0;  // the encrypted encapsulation key comes first in the payload area
  std::vector<uint8_t> encapsKey;
  if (m_Version >= 3) {
    // The pair stays in m_PQKeys until SessionCreated arrives, whose ciphertext only its private
    // key can decapsulate.
    m_PQKeys = i2p::crypto::MlKemKeyPair::CreateForCryptoType(CryptoTypeOf(m_Version));
    if (!m_PQKeys) return false;
    if (m_MlKemKeySeed)
      m_PQKeys->GenerateKeys(m_MlKemKeySeed.get());
    else
      m_PQKeys->GenerateKeys();
    encapsKey.resize(m_PQKeys->GetPublicKeyLen());
    m_PQKeys->GetPublicKey(encapsKey.data());
    // The key is sealed separately and has its own tag: an 800-byte key moves the blocks to offset
    // 816.
    offset = encapsKey.size() + SSU2_TAG_LEN;
  }
  // A max payload of 48 or less gives zero instead of wrapping, and the size check below then
  // fails the send.
  const size_t room = m_MaxPayloadSize > kPayloadReserve ? m_MaxPayloadSize - kPayloadReserve : 0;
  uint8_t* payload = packet->payload;
  constexpr size_t area = SSU2_HANDSHAKE_PAYLOAD_SIZE - SSU2_TAG_LEN;
  size_t n = offset;
  n += SSU2WriteDateTimeBlock(payload + n, area - n, RoundedNowSeconds());
  if (m_RequestRelayTag) n += SSU2WriteRelayTagRequestBlock(payload + n, area - n);
  // Must come before the padding, where room - n would otherwise wrap.
  if (n > room) {
    LogPrint(eLogError, "SSU2: SessionRequest max payload size is too small ", m_MaxPayloadSize);
    return false;
  }
  n += SSU2WritePaddingBlock(payload + n, std::min(kSessionRequestPaddingRoom, room - n), 0, m_Rng());

  InitNoise(m_Bob.staticKey.data(), m_Bob.identHash.data());
  // One hash over both pieces, equal to Bob's single MixHash over 32 bytes; two separate calls
  // would give another value. The plain header is hashed, so the extension is encrypted only
  // further down.
  m_NoiseState->MixHash({{header, 16}, {headerX, 16}});
  m_NoiseState->MixHash(headerX + 16, 32);
  uint8_t shared[32];
  // Alice's ephemeral key with Bob's static key: only the holder of that static key can read what
  // follows.
  if (!m_EphemeralKeys->Agree(m_Bob.staticKey.data(), shared)) return false;
  m_NoiseState->MixKey(shared);
  OPENSSL_cleanse(shared, 32);
  if (m_Version >= 3) {
    if (!m_NoiseState->Encrypt(encapsKey.data(), payload, encapsKey.size())) {
      LogPrint(eLogWarning, "SSU2: SessionRequest ML-KEM encap_key frame AEAD encryption failed ");
      return false;
    }
    // Covers the ciphertext with its tag, as Bob hashes the bytes he received.
    m_NoiseState->MixHash(payload, offset);
  }
  // Encrypts in place and adds the tag behind the blocks, which is why the writers above stop
  // SSU2_TAG_LEN short of the buffer's end.
  if (!m_NoiseState->Encrypt(payload + offset, payload + offset, n - offset)) {
    LogPrint(eLogWarning, "SSU2: SessionRequest payload encryption failed ");
    return false;
  }
  m_NoiseState->MixHash(payload + offset, n - offset + SSU2_TAG_LEN);
  packet->payloadSize = n + SSU2_TAG_LEN;
  SaveChain();

  // Also hides the ephemeral public key, under Bob's intro key. Bob decrypts it before hashing, so
  // this has to follow the MixHash calls.
  SSU2CryptHeaderExtension(headerX, 48, m_Bob.introKey.data());
  m_State = eSSU2SessionStateSessionRequestSent;
  // Holds the send time for now; ProcessSessionCreated replaces it with the elapsed time.
  m_HandshakeInterval = packet->sendTime;
  Send(header, headerX, 48, payload, packet->payloadSize, m_Bob.introKey.data(), m_Bob.introKey.data());
  // Send masks only its own copy, so the masked header is read back from the queued datagram,
  // which must still be the last one.
  std::memcpy(header, m_Datagrams.back().data(), 16);  // kept masked, as sent
  m_SentHandshakePacket = std::move(packet);
  return true;
}

// Bob's handling of a SessionRequest whose first 16 bytes are already unmasked. True means that
// the request was taken up, which includes answering it with a Retry instead of a SessionCreated.
bool SSU2Handshake::ProcessSessionRequest(uint8_t* buf, size_t len) {
  if (len < SSU2_MIN_SESSION_REQUEST_LEN) {
    static i2p::log::RateLimitedLog shortSessionRequest;  // outside input: per kind, once a minute
    shortSessionRequest.Print(eLogWarning, "SSU2: SessionRequest message too short ", len);
    return false;
  }
  const int requested = buf[13];
  if (!IsSupportedVersion(requested)) {
    static i2p::log::RateLimitedLog sessionRequestVersion;
    sessionRequestVersion.Print(eLogWarning, "SSU2: SessionRequest protocol version ", requested, " is not supported");
    return false;
  }
  // The extension first: a Retry refusing the version goes to Alice's id.
  SSU2CryptHeaderExtension(buf + 16, 48, LocalIntroKey());
  m_DestConnID = SSU2ReadConnID(buf + 16);
  if (m_Local->version >= 3) {
    ChooseVersion(requested);
    // A version isn't quietly lowered, as Alice has already laid out her message for the one she
    // named. If she asks for 4 and the local payload size allows only 2, she gets a Retry with the
    // reason.
    if (m_Version != requested) {
      m_TerminationReason = eSSU2TerminationReasonIncompatibleVersion;
      SendRetry();
      return true;
    }
  } else
    m_Version = 2;
  // Stays null for version 2, which makes the later ML-KEM steps drop out.
  const auto* mlkem = m_Version >= 3 ? i2p::crypto::GetMlKemParameters(CryptoTypeOf(m_Version)) : nullptr;
  if (mlkem && len < mlkem->publicKeyLen + 106) {
    LogPrint(eLogWarning, "SSU2: SessionRequest version ", m_Version, " message too short ", len);
    return false;
  }
  uint64_t token;
  std::memcpy(&token, buf + 24, 8);
  std::memcpy(m_RemoteEphemeralKey, buf + 32, 32);
  // The token shows that Alice receives at the address she sends from. It is compared before any
  // key agreement, so a request without the right token costs no such computation, just a new
  // Retry. A zero token is refused whatever is on record.
  if (!token || token != m_Tokens.RetryTokenFor(m_RemoteEndpoint)) {
    LogPrint(eLogDebug, "SSU2: SessionRequest token mismatch. Retry");
    SendRetry();
    return true;
  }
  if (!m_Local->staticKeys) return false;
  // The same two values that Alice took from her record of Bob; if hers are outdated, the first
  // decryption fails.
  InitNoise(m_Local->staticKeys->GetPublicKey(), m_Local->identHash.data());
  m_NoiseState->MixHash(buf, 32);
  m_NoiseState->MixHash(m_RemoteEphemeralKey, 32);
  uint8_t shared[32];
  if (!m_Local->staticKeys->Agree(m_RemoteEphemeralKey, shared)) return false;
  m_NoiseState->MixKey(shared);
  OPENSSL_cleanse(shared, 32);
  // The 16-byte header and 48-byte extension end here.
  size_t offset = 64;
  if (mlkem) {
    std::vector<uint8_t> encapsKey(mlkem->publicKeyLen);
    if (!m_NoiseState->Decrypt(buf + offset, encapsKey.data(), encapsKey.size())) {
      LogPrint(eLogWarning, "SSU2: SessionRequest ML-KEM ciphertext section AEAD decryption failed");
      return false;
    }
    m_NoiseState->MixHash(buf + offset, encapsKey.size() + SSU2_TAG_LEN);
    // This object gets only Alice's public key, which is enough for Encaps in SendSessionCreated.
    m_PQKeys = i2p::crypto::MlKemKeyPair::CreateForCryptoType(CryptoTypeOf(m_Version));
    m_PQKeys->SetPublicKey(encapsKey.data());
    offset += encapsKey.size() + SSU2_TAG_LEN;
  }
  // Checked again after the ML-KEM section moved the offset, because the subtraction below is
  // unsigned. In version 2 a message of 88 bytes gives 88 - 64 - 16 = 8 bytes of blocks.
  if (len < offset + SSU2_TAG_LEN) {
    LogPrint(eLogWarning, "SSU2: SessionRequest message is too short ", len);
    return false;
  }
  const size_t payloadLen = len - offset - SSU2_TAG_LEN;
  std::vector<uint8_t> payload(payloadLen);
  if (!m_NoiseState->Decrypt(buf + offset, payload.data(), payloadLen)) {
    static i2p::log::RateLimitedLog sessionRequestAEAD;
    sessionRequestAEAD.Print(eLogWarning, "SSU2: SessionRequest AEAD verification failed ");
    return false;
  }
  m_NoiseState->MixHash(buf + offset, payloadLen + SSU2_TAG_LEN);
  SaveChain();
  m_State = eSSU2SessionStateSessionRequestReceived;
  m_CheckClockSkew = true;
  SSU2WalkBlocks(payload.data(), payload.size(), [this](uint8_t t, const uint8_t* d, size_t s) { HandleBlock(t, d, s); });
  m_CheckClockSkew = false;
  // Set by HandleBlock when the clocks differ too much. Alice then gets the reason in a Retry and
  // no SessionCreated is built.
  if (m_TerminationReason) {
    SendRetry();
    return true;
  }
  SendSessionCreated();
  return true;
}

// ---------------------------------------------------------------------------------------
// SessionCreated

bool SSU2Handshake::SendSessionCreated() {
  // Bob's reply, built on the Noise state and the remote ephemeral key left by
  // ProcessSessionRequest. A fresh ephemeral pair is taken for it and kept for SessionConfirmed.
  m_EphemeralKeys = TakeEphemeralKeys();
  if (!m_EphemeralKeys || !m_NoiseState) return false;
  auto packet = std::make_unique<SSU2HandshakePacket>();
  packet->sendTime = i2p::util::NowMilliseconds();
  uint8_t* header = packet->header;
  uint8_t* headerX = packet->headerX;
  SSU2WriteConnID(header, m_DestConnID);
  i2p::util::PutBE32(header + 8, NextPacketNumber());
  header[12] = eSSU2SessionCreated;
  header[13] = uint8_t(m_Version);
  header[14] = m_Local->networkId;
  header[15] = 0;
  SSU2WriteConnID(headerX, m_SourceConnID);
  // The token field has no use in this direction and is sent as zeros.
  std::memset(headerX + 8, 0, 8);
  std::memcpy(headerX + 16, m_EphemeralKeys->GetPublicKey(), 32);

  // Derived before MixKey changes the chaining key. Alice must unmask the header before she can
  // read Bob's ephemeral key, so it has to come from the state both already share after
  // SessionRequest.
  SSU2DeriveHeaderKey(m_NoiseState->m_CK, SSU2_SESSION_CREATED_HEADER_INFO, m_HeaderKey);
  m_NoiseState->MixHash({{header, 16}, {headerX, 16}});
  m_NoiseState->MixHash(headerX + 16, 32);
  uint8_t shared[32];
  // The agreement between the two ephemeral keys, which ties the session to keys that are not kept
  // for long.
  if (!m_EphemeralKeys->Agree(m_RemoteEphemeralKey, shared)) return false;
  m_NoiseState->MixKey(shared);
  uint8_t* payload = packet->payload;
  size_t offset = 0;
  if (m_Version >= 3 && m_PQKeys) {
    std::vector<uint8_t> ct(m_PQKeys->GetCiphertextLen());
    if (m_MlKemEncapsRandom)
      m_PQKeys->Encaps(ct.data(), shared, m_MlKemEncapsRandom.get());
    else
      m_PQKeys->Encaps(ct.data(), shared);
    // The ciphertext is encrypted under the key from the ephemeral agreement, and its secret is
    // mixed in only afterwards. Alice has to decrypt the ciphertext before she can know that
    // secret, so the order can't be swapped.
    if (!m_NoiseState->Encrypt(ct.data(), payload, ct.size())) {
      LogPrint(eLogWarning, "SSU2: SessionCreated ML-KEM ciphertext section AEAD encryption failed");
      OPENSSL_cleanse(shared, 32);
      return false;
    }
    offset = ct.size() + SSU2_TAG_LEN;
    m_NoiseState->MixHash(payload, offset);
    m_NoiseState->MixKey(shared);
  }
  OPENSSL_cleanse(shared, 32);

  const size_t room = std::min(m_MaxPayloadSize > kPayloadReserve ? m_MaxPayloadSize - kPayloadReserve : 0,
                               SSU2_HANDSHAKE_PAYLOAD_SIZE - SSU2_TAG_LEN);
  size_t n = offset;
  // Tested first so that room - n can't wrap when the ML-KEM part has already used up the space.
  bool fits = n < room;
  if (fits) {
    // A new token for Alice's next connection. The expiry she is told is earlier by
    // SSU2_TOKEN_EXPIRATION_THRESHOLD, so she stops using it before Bob's own limit.
    const auto [token, expiry] = m_Tokens.IssueFreshToken(m_RemoteEndpoint);
    size_t w;
    // Each writer's zero result ends the chain and leaves fits false, while n grows by what was
    // written. The relay tag is the one optional link: with no tag it counts as done.
    fits = (w = SSU2WriteDateTimeBlock(payload + n, room - n, RoundedNowSeconds())) && (n += w) &&
           (w = SSU2WriteAddressBlock(payload + n, room - n, m_RemoteEndpoint)) && (n += w) &&
           (!m_RelayTag || ((w = SSU2WriteRelayTagBlock(payload + n, room - n, m_RelayTag)) && (n += w))) &&
           (w = SSU2WriteNewTokenBlock(payload + n, room - n, expiry - SSU2_TOKEN_EXPIRATION_THRESHOLD, token)) &&
           (n += w);
  }
  if (!fits) {
    LogPrint(eLogError, "SSU2: SessionCreated max payload size is too small ", room);
    return false;
  }
  n += SSU2WritePaddingBlock(payload + n, std::min(kSessionCreatedPaddingRoom, room - n), 0, m_Rng());
  if (!m_NoiseState->Encrypt(payload + offset, payload + offset, n - offset)) {
    LogPrint(eLogWarning, "SSU2: SessionCreated payload encryption failed ");
    return false;
  }
  m_NoiseState->MixHash(payload + offset, n - offset + SSU2_TAG_LEN);
  packet->payloadSize = n + SSU2_TAG_LEN;
  SaveChain();

  SSU2CryptHeaderExtension(headerX, 48, m_HeaderKey);
  m_State = eSSU2SessionStateSessionCreatedSent;
  m_HandshakeInterval = packet->sendTime;
  // The destination id is masked with Bob's intro key and the rest with the derived key, matching
  // the two unmasking steps in ProcessSessionCreated.
  Send(header, headerX, 48, payload, packet->payloadSize, LocalIntroKey(), m_HeaderKey);
  std::memcpy(header, m_Datagrams.back().data(), 16);
  m_SentHandshakePacket = std::move(packet);
  return true;
}

// The masked type byte can't tell a SessionCreated from a Retry, as each uses its own key. Both
// readings are therefore tried in turn, each on its own copy because they decrypt in place.
bool SSU2Handshake::ProcessHandshakeReply(const uint8_t* buf, size_t len) {
  if (len < SSU2_MIN_PACKET_SIZE || len > SSU2_MAX_PACKET_SIZE) return false;
  std::vector<uint8_t> copy(buf, buf + len);
  // A Noise state exists only after a SessionRequest was built, so after a TokenRequest this goes
  // straight to the Retry.
  if (m_NoiseState && ProcessSessionCreated(copy.data(), len)) return true;
  // Once SessionCreated has been accepted, a late Retry must not restart the exchange.
  if (m_State != eSSU2SessionStateSessionRequestSent && m_State != eSSU2SessionStateUnknown) return false;
  copy.assign(buf, buf + len);
  return ProcessRetry(copy.data(), len);
}

bool SSU2Handshake::ProcessSessionCreated(uint8_t* buf, size_t len) {
  if (!m_NoiseState) {
    LogPrint(eLogWarning, "SSU2: Unexpected SessionCreated message");
    return false;
  }
  if (len < SSU2_MIN_PACKET_SIZE) return false;
  // Work on a copy of the chain: a forged or damaged SessionCreated leaves the handshake able
  // to take the real one.
  auto noise = std::make_unique<i2p::crypto::NoiseSymmetricState>(*m_NoiseState);
  uint8_t headerKey[32];
  SSU2MaskConnID(buf, len, m_Bob.introKey.data());
  SSU2DeriveHeaderKey(noise->m_CK, SSU2_SESSION_CREATED_HEADER_INFO, headerKey);
  SSU2MaskHeaderRest(buf, len, headerKey);
  // No log here, since the datagram may be a Retry that the caller tries next.
  if (buf[12] != eSSU2SessionCreated) return false;
  if (len < SSU2_MIN_SESSION_CREATED_LEN) {
    LogPrint(eLogWarning, "SSU2: SessionCreated message too short ", len);
    return false;
  }
  const uint64_t now = i2p::util::NowMilliseconds();
  SSU2CryptHeaderExtension(buf + 16, 48, headerKey);
  noise->MixHash(buf, 32);
  noise->MixHash(buf + 32, 32);
  uint8_t shared[32];
  // Alice's half of the ephemeral agreement, with the pair SendSessionRequest kept. From here on
  // the steps mirror SendSessionCreated one by one.
  if (!m_EphemeralKeys || !m_EphemeralKeys->Agree(buf + 32, shared)) return false;
  noise->MixKey(shared);
  size_t offset = 64;
  if (m_Version >= 3 && m_PQKeys) {
    std::vector<uint8_t> ct(m_PQKeys->GetCiphertextLen());
    if (len < offset + ct.size() + SSU2_TAG_LEN || !noise->Decrypt(buf + offset, ct.data(), ct.size())) {
      LogPrint(eLogWarning, "SSU2: SessionCreated ML-KEM ciphertext section AEAD decryption failed");
      OPENSSL_cleanse(shared, 32);
      return false;
    }
    noise->MixHash(buf + offset, ct.size() + SSU2_TAG_LEN);
    m_PQKeys->Decaps(ct.data(), shared);
    noise->MixKey(shared);
    offset += ct.size() + SSU2_TAG_LEN;
  }
  OPENSSL_cleanse(shared, 32);
  if (len < offset + SSU2_TAG_LEN) {
    LogPrint(eLogWarning, "SSU2: SessionCreated message is too short ", len);
    return false;
  }
  const size_t payloadLen = len - offset - SSU2_TAG_LEN;
  std::vector<uint8_t> payload(payloadLen);
  if (!noise->Decrypt(buf + offset, payload.data(), payloadLen)) {
    LogPrint(eLogWarning, "SSU2: SessionCreated AEAD verification failed");
    return false;
  }
  noise->MixHash(buf + offset, payloadLen + SSU2_TAG_LEN);
  // Both times are in ms: sent at 10000 and answered at 10080 gives 80.
  if (m_SentHandshakePacket) m_HandshakeInterval = now - m_SentHandshakePacket->sendTime;
  // The members change only from here on, after the payload has verified.
  std::memcpy(m_RemoteEphemeralKey, buf + 32, 32);
  std::memcpy(m_HeaderKey, headerKey, 32);
  m_NoiseState = std::move(noise);
  SaveChain();
  m_State = eSSU2SessionStateSessionCreatedReceived;
  SSU2WalkBlocks(payload.data(), payload.size(), [this](uint8_t t, const uint8_t* d, size_t s) { HandleBlock(t, d, s); });
  // Must run before the keys are derived, because it mixes the last agreement into the chaining
  // key.
  SendSessionConfirmed();
  DeriveDataPhaseKeys();
  return true;
}

// ---------------------------------------------------------------------------------------
// SessionConfirmed

void SSU2Handshake::SendSessionConfirmed() {
  // Sends Alice's static key and router info, in two datagrams if the info doesn't fit into one.
  // After its MixKey the chaining key is final.
  auto packet = std::make_unique<SSU2HandshakePacket>();
  packet->sendTime = i2p::util::NowMilliseconds();
  uint8_t headerKey[32];
  // Taken from the chaining key as SessionCreated left it, since Bob has to unmask this header
  // before he can do the last MixKey.
  SSU2DeriveHeaderKey(m_NoiseState->m_CK, SSU2_SESSION_CONFIRMED_HEADER_INFO, headerKey);
  uint8_t* header = packet->header;
  SSU2WriteConnID(header, m_DestConnID);
  i2p::util::PutBE32(header + 8, 0);
  header[12] = eSSU2SessionConfirmed;
  // The low four bits hold the number of fragments and the high four the index: 0x01 is a single
  // packet, 0x02 the first of two and 0x12 the second.
  header[13] = 0x01;
  header[14] = header[15] = 0;

  const std::vector<uint8_t> ri = m_Local->routerInfo ? m_Local->routerInfo() : std::vector<uint8_t>();
  uint8_t* payload = packet->payload;
  const size_t maxArea = SSU2_HANDSHAKE_PAYLOAD_SIZE - SSU2_TAG_LEN;
  size_t room = std::min(m_MaxPayloadSize - kPayloadReserve, maxArea);
  size_t n = SSU2WriteRouterInfoBlock(payload, room, ri.data(), ri.size());
  // Zero means that the router info didn't fit one datagram. With a max payload of 1420 the room
  // grows from 1372 to 2 * 1420 - 48 = 2792, as far as the packet buffer allows.
  if (!n) {
    room = std::min(2 * m_MaxPayloadSize - kPayloadReserve, maxArea);
    n = SSU2WriteRouterInfoBlock(payload, room, ri.data(), ri.size());
    header[13] = 0x02;
  }
  n += SSU2WritePaddingBlock(payload + n, room - n, 0, m_Rng());

  // The header is hashed with its final fragment count, so byte 13 must not change after this.
  m_NoiseState->MixHash(header, 16);
  if (!m_Local->staticKeys) return;
  // Alice's static key is sent encrypted, 32 bytes and a tag, filling the 48-byte extension.
  m_NoiseState->Encrypt(m_Local->staticKeys->GetPublicKey(), packet->headerX, 32);
  m_NoiseState->MixHash(packet->headerX, 48);
  uint8_t shared[32];
  // Alice's static key with Bob's ephemeral key: this proves to Bob that she owns the static key
  // she sent.
  if (!m_Local->staticKeys->Agree(m_RemoteEphemeralKey, shared)) return;
  m_NoiseState->MixKey(shared);
  OPENSSL_cleanse(shared, 32);
  m_NoiseState->Encrypt(payload, payload, n);
  m_NoiseState->MixHash(payload, n + SSU2_TAG_LEN);
  const size_t total = n + SSU2_TAG_LEN;
  SaveChain();

  size_t first = total;
  const size_t oneRoom = m_MaxPayloadSize - kPayloadReserve;
  if (header[13] == 0x02 && total > oneRoom) {
    // Varies the size of the first datagram by up to 15 bytes.
    first = oneRoom - (m_Rng() & 0x0F);
    // Moves bytes over when the rest would be tiny. With oneRoom 1372, a total of 1380 and no
    // variation, 8 bytes would be left, so first drops to 1348 and the second fragment carries 32.
    if (total - first < kSecondFragmentMin) first -= kSecondFragmentMin;
  }
  packet->payloadSize = first;
  m_State = eSSU2SessionStateSessionConfirmedSent;
  Send(header, packet->headerX, 48, payload, first, m_Bob.introKey.data(), headerKey);
  if (first < total) {
    auto fragment = std::make_unique<SSU2HandshakePacket>();
    // Relies on Send leaving header unmasked. Only byte 13 differs, and this second header is not
    // part of the Noise hash.
    std::memcpy(fragment->header, header, 16);
    fragment->header[13] = 0x12;
    fragment->payloadSize = total - first;
    std::memcpy(fragment->payload, payload + first, fragment->payloadSize);
    Send(fragment->header, nullptr, 0, fragment->payload, fragment->payloadSize, m_Bob.introKey.data(), headerKey);
    m_SessionConfirmedFragment = std::move(fragment);
  }
  std::memcpy(m_HeaderKey, headerKey, 32);
  m_SentHandshakePacket = std::move(packet);
}

// Bob's handling of SessionConfirmed. It unmasks buf in place and either completes the message at
// once or holds a fragment until its partner comes.
bool SSU2Handshake::ProcessSessionConfirmed(uint8_t* buf, size_t len) {
  if (!m_NoiseState) {
    LogPrint(eLogWarning, "SSU2: Unexpected SessionConfirmed message");
    return false;
  }
  if (len < SSU2_MIN_PACKET_SIZE) return false;
  uint8_t headerKey[32];
  SSU2MaskConnID(buf, len, LocalIntroKey());
  SSU2DeriveHeaderKey(m_NoiseState->m_CK, SSU2_SESSION_CONFIRMED_HEADER_INFO, headerKey);
  SSU2MaskHeaderRest(buf, len, headerKey);
  if (buf[12] != eSSU2SessionConfirmed) {
    LogPrint(eLogInfo, "SSU2: Unexpected message type ", int(buf[12]), " instead ", int(eSSU2SessionConfirmed));
    // Counts as dealt with: the packet is ignored and the handshake goes on waiting for its
    // SessionConfirmed.
    return true;
  }
  std::memcpy(m_HeaderKey, headerKey, 32);
  if (i2p::util::BufBE32(buf + 8)) {
    LogPrint(eLogError, "SSU2: Non zero packet number in SessionConfirmed");
    return false;
  }
  // For 0x12 the total is 2 and the index, in the high bits below, is 1.
  const int total = buf[13] & 0x0F;
  if (total <= 1) return CompleteSessionConfirmed(buf, len);
  if (total != 2) {
    LogPrint(eLogError, "SSU2: Too many fragments ", total, " in SessionConfirmed from ", m_RemoteEndpoint);
    return false;
  }
  if (len < SSU2_MIN_SESSION_CONFIRMED_FRAGMENT_LEN) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed fragment too short ", len);
    ReleaseFragment();
    return false;
  }
  const bool isFirst = !(buf[13] >> 4);
  auto& stored = m_SessionConfirmedFragment;
  // The two datagrams may arrive in either order, so whichever comes first is stored with its
  // unmasked header and a note of which one it is.
  if (!stored) {
    stored = std::make_unique<SSU2HandshakePacket>();
    std::memcpy(stored->header, buf, 16);
    stored->payloadSize = len - 16;
    std::memcpy(stored->payload, buf + 16, stored->payloadSize);
    stored->isSecondFragment = !isFirst;
    return true;
  }
  if (stored->isSecondFragment == !isFirst) return true;  // a repeat of the fragment already held
  // Join: the first fragment's bytes 16 onwards, then the second's.
  const SSU2HandshakePacket& f = *stored;
  // The first fragment's header is needed whatever the order of arrival, as it is the one Alice
  // hashed.
  const uint8_t* firstHeader = isFirst ? buf : f.header;
  const uint8_t* firstData = isFirst ? buf + 16 : f.payload;
  const size_t firstLen = isFirst ? len - 16 : f.payloadSize;
  const uint8_t* secondData = isFirst ? f.payload : buf + 16;
  size_t secondLen = isFirst ? f.payloadSize : len - 16;
  if (firstLen > SSU2_HANDSHAKE_PAYLOAD_SIZE) return false;  // never: a datagram is shorter
  if (firstLen + secondLen > SSU2_HANDSHAKE_PAYLOAD_SIZE) secondLen = 0;  // fails the payload check
  // The result has the layout of an unfragmented message, so one routine serves both cases.
  std::vector<uint8_t> msg(16 + firstLen + secondLen);
  std::memcpy(msg.data(), firstHeader, 16);
  std::memcpy(msg.data() + 16, firstData, firstLen);
  if (secondLen) std::memcpy(msg.data() + 16 + firstLen, secondData, secondLen);
  return CompleteSessionConfirmed(msg.data(), msg.size());
}

// Verifies a whole SessionConfirmed with its header in plain form: 16 bytes of header, 48 of
// encrypted static key, then the payload with the router info first.
bool SSU2Handshake::CompleteSessionConfirmed(const uint8_t* msg, size_t len) {
  if (len < SSU2_MIN_SESSION_CONFIRMED_LEN) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed message too short ", len);
    ReleaseFragment();
    return false;
  }
  if (m_SentHandshakePacket) m_HandshakeInterval = i2p::util::NowMilliseconds() - m_SentHandshakePacket->sendTime;
  m_NoiseState->MixHash(msg, 16);
  // Reads 48 bytes, the key and its tag, and writes 32.
  if (!m_NoiseState->Decrypt(msg + 16, m_RemoteStaticKey, 32)) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed part 1 AEAD verification failed ");
    ReleaseFragment();
    return false;
  }
  m_NoiseState->MixHash(msg + 16, 48);
  uint8_t shared[32];
  // Bob's ephemeral key with Alice's static key gives the same secret she computed from the
  // opposite halves.
  if (!m_EphemeralKeys || !m_EphemeralKeys->Agree(m_RemoteStaticKey, shared)) return false;
  m_NoiseState->MixKey(shared);
  OPENSSL_cleanse(shared, 32);
  // The chaining key is final after this last MixKey, and decrypting the payload doesn't alter it,
  // so the result equals what Alice derives.
  DeriveDataPhaseKeys();
  const size_t payloadLen = len - 64 - SSU2_TAG_LEN;
  std::vector<uint8_t> payload(payloadLen);
  if (!m_NoiseState->Decrypt(msg + 64, payload.data(), payloadLen)) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed part 2 AEAD verification failed ");
    ReleaseFragment();
    return false;
  }
  m_NoiseState->MixHash(msg + 64, payloadLen + SSU2_TAG_LEN);
  SaveChain();
  ReleaseFragment();
  // The router info has to be the first block, because the code below reads its size and data from
  // fixed positions.
  if (payload[0] != eSSU2BlkRouterInfo) {
    LogPrint(eLogError, "SSU2: SessionConfirmed unexpected first block type ", int(payload[0]));
    return false;
  }
  const size_t riSize = i2p::util::BufBE16(payload.data() + 1);
  // The 3 bytes are the block's type and size: a router info of 900 bytes needs a payload of at
  // least 903.
  if (riSize + 3 > payloadLen) {
    LogPrint(eLogError, "SSU2: SessionConfirmed RouterInfo block is too long ", riSize);
    return false;
  }
  LogPrint(eLogDebug, "SSU2: RouterInfo in SessionConfirmed");
  auto ri = SSU2UnpackRouterInfo(payload.data() + 3, riSize);
  if (ri.empty()) {
    LogPrint(eLogError, "SSU2: SessionConfirmed malformed RouterInfo block");
    return false;
  }
  // The optional hook gets the router info with the static key proven by the handshake, so it can
  // compare the two. A refusal leaves the remote router info unset and the state short of
  // established.
  if (m_RouterInfoCheck && !m_RouterInfoCheck(ri, m_RemoteStaticKey)) return false;
  m_RemoteRouterInfo = std::move(ri);
  // Keeps the blocks behind the router info, which are walked next and stay available afterwards.
  m_ConfirmedPayload.assign(payload.begin() + 3 + riSize, payload.end());
  SSU2WalkBlocks(m_ConfirmedPayload.data(), m_ConfirmedPayload.size(),
                 [this](uint8_t t, const uint8_t* d, size_t s) { HandleBlock(t, d, s); });
  m_State = eSSU2SessionStateEstablished;
  return true;
}

// ---------------------------------------------------------------------------------------
// First packets

bool SSU2Handshake::ReceiveFirstDatagram(const uint8_t* buf, size_t len) {
  // For a caller with the raw datagram: it unmasks the destination id on a copy and leaves buf
  // untouched.
  if (len < SSU2_MIN_PACKET_SIZE || len > SSU2_MAX_PACKET_SIZE) return false;
  std::vector<uint8_t> copy(buf, buf + len);
  SSU2MaskConnID(copy.data(), len, LocalIntroKey());
  return ReceiveFirstPacket(SSU2ReadConnID(copy.data()), copy.data(), len);
}

// For a caller that has already unmasked the destination id, for instance to look up the session;
// buf is changed in place. The type decides which handler runs.
bool SSU2Handshake::ReceiveFirstPacket(uint64_t connID, uint8_t* buf, size_t len) {
  if (len < SSU2_MIN_PACKET_SIZE) return false;
  // The id Alice addressed becomes Bob's source id, which he then puts into his replies.
  m_SourceConnID = connID;
  // A provisional version from the local setting; the request handlers replace it once they have
  // read the one Alice asks for.
  if (m_Local->version >= 3)
    m_Version = SSU2NegotiatedVersion(m_Local->version, m_MaxPayloadSize);
  // First messages use Bob's intro key for this half too, as no chaining key is shared yet.
  SSU2MaskHeaderRest(buf, len, LocalIntroKey());
  switch (buf[12]) {
    case eSSU2SessionRequest:
      return ProcessSessionRequest(buf, len);
    case eSSU2TokenRequest:
      return ProcessTokenRequest(buf, len);
    case eSSU2PeerTest:
      // The extension decrypted below spans bytes 16 to 31, so 32 bytes are needed.
      if (len < 32) {
        static i2p::log::RateLimitedLog shortPeerTest;  // outside input: per kind, once a minute
        shortPeerTest.Print(eLogWarning, "SSU2: PeerTest message too short ", len);
        return true;
      }
      // Decrypted just so that the log shows the real id; the message gets no answer.
      SSU2CryptHeaderExtension(buf + 16, 16, LocalIntroKey());
      static i2p::log::RateLimitedLog unexpectedPeerTest;
      unexpectedPeerTest.Print(eLogWarning, "SSU2: Unexpected PeerTest message SourceConnID=", connID,
                               " DestConnID=", SSU2ReadConnID(buf + 16));
      return true;
    case eSSU2HolePunch:
      LogPrint(eLogDebug, "SSU2: Late HolePunch for ", connID);
      // True marks it as dealt with, and nothing but the source id and provisional version has
      // changed.
      return true;
    default: {
      static i2p::log::RateLimitedLog unexpectedType;
      unexpectedType.Print(eLogWarning, "SSU2: Unexpected message type ", int(buf[12]), " from ", m_RemoteEndpoint,
                           " of ", len, " bytes");
      return false;
    }
  }
}

}  // namespace transport
}  // namespace i2p
