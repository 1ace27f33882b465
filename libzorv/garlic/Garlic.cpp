/*
 * Receives garlic messages, picks the way to decrypt them and hands the cloves on, and keeps the
 * sessions that wrap outgoing ones. A message is matched first against 8-byte ratchet tags, then
 * 32-byte AES session tags, then an ElGamal block, and finally as a new ratchet session. ElGamal
 * sessions, AES tags and delivery status entries each have a mutex of their own. The ratchet maps
 * are used without a lock, so calls that touch them must not overlap. Tags that are still fresh
 * can be saved to a file and loaded once at a later start.
 */
#include "garlic/Garlic.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/ElGamalAESSession.h"
#include "util/FS.h"
#include "util/Log.h"
#include "garlic/RatchetTagSet.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace garlic {

using i2p::util::BufBE16;
using i2p::util::BufBE32;
using i2p::util::PutBE32;

namespace {
// A New Session ephemeral key need not be remembered longer than a DateTime stays acceptable.
constexpr uint64_t NS_SEEN_KEYS_WINDOW = ECIESX25519_NS_MAX_PAST + ECIESX25519_NS_MAX_FUTURE;

// Starts at the last byte, so the first one ends up lowest whatever the host byte order: 01 02
// followed by six zero bytes gives 0x0201, which is 513.
uint64_t ReadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
}  // namespace

// ---------------------------------------------------------------------------------------
// GarlicRoutingSession

GarlicRoutingSession::GarlicRoutingSession(GarlicDestination* owner, bool attachLeaseSet)
    : m_Owner(owner), m_LeaseSetUpdateState(attachLeaseSet ? eLeaseSetUpdated : eLeaseSetDoNotSend) {}

// Without an owner no lease set is sent, and MarkLeaseSetUpdated leaves that state alone. Code
// that uses m_Owner has to check it for null.
GarlicRoutingSession::GarlicRoutingSession() : m_Owner(nullptr), m_LeaseSetUpdateState(eLeaseSetDoNotSend) {}

GarlicRoutingSession::~GarlicRoutingSession() = default;

// Returns true only if the id was the one the lease set waited for. Any other id leaves the state
// as it is.
bool GarlicRoutingSession::MessageConfirmed(uint32_t msgID) {
  // Id 0 is a real message id of a ratchet session (tag set 0, index 0) while the lease set
  // waits for it; otherwise it stands for none.
  if (msgID == m_LeaseSetUpdateMsgID && (msgID || m_LeaseSetUpdateState == eLeaseSetSubmitted)) {
    m_LeaseSetUpdateState = eLeaseSetUpToDate;
    m_LeaseSetUpdateMsgID = 0;
    LogPrint(eLogInfo, "Garlic: LeaseSet update confirmed");
    return true;
  }
  return false;
}

// Results keep the order of the input, one for each message, with nothing filtered out: element i
// of the result belongs to msgs[i].
std::vector<std::shared_ptr<I2NPMessage>> GarlicRoutingSession::WrapMultipleMessages(
    const std::vector<std::shared_ptr<I2NPMessage>>& msgs) {
  std::vector<std::shared_ptr<I2NPMessage>> ret;
  ret.reserve(msgs.size());
  for (const auto& msg : msgs) ret.push_back(WrapSingleMessage(msg));
  return ret;
}

// Checks the stored path on each call and drops it once it is stale, so a caller gets a path
// usable at this moment or null. CleanupExpiredTags calls it just for that effect.
std::shared_ptr<GarlicRoutingPath> GarlicRoutingSession::GetSharedRoutingPath() {
  if (m_SharedRoutingPath) {
    const uint64_t ts = i2p::util::NowSeconds();
    // Two units meet here: the lease end is in milliseconds, updateTime in seconds. At ts = 100
    // the lease is compared with 100000 and the age of the path with 100.
    if (!m_SharedRoutingPath->outboundTunnel || !m_SharedRoutingPath->outboundTunnel->IsEstablished() ||
        !m_SharedRoutingPath->remoteLease || ts * 1000 > m_SharedRoutingPath->remoteLease->endDate ||
        ts > m_SharedRoutingPath->updateTime + ROUTING_PATH_EXPIRATION_TIMEOUT)
      m_SharedRoutingPath = nullptr;
  }
  return m_SharedRoutingPath;
}

// A path that lacks its outbound tunnel or its lease clears the stored one instead of being kept
// half filled. The time set here starts the lifetime that GetSharedRoutingPath checks.
void GarlicRoutingSession::SetSharedRoutingPath(std::shared_ptr<GarlicRoutingPath> path) {
  if (path && path->outboundTunnel && path->remoteLease) {
    path->updateTime = uint32_t(i2p::util::NowSeconds());
    m_SharedRoutingPath = std::move(path);
  } else
    m_SharedRoutingPath = nullptr;
}

// Takes seconds and compares in milliseconds. The owner has to forget the id before it is zeroed
// here, otherwise its delivery status map would go on holding this session under an id nobody
// waits for.
void GarlicRoutingSession::ExpireLeaseSetConfirmation(uint64_t ts) {
  if (m_LeaseSetUpdateMsgID && ts * 1000 > m_LeaseSetSubmissionTime + LEASESET_CONFIRMATION_TIMEOUT) {
    if (m_Owner) m_Owner->ForgetDeliveryStatus(m_LeaseSetUpdateMsgID);
    m_LeaseSetUpdateMsgID = 0;
  }
}

// A session created without a lease set stays without one. For the others this also overrides a
// submission that is still waiting, so the newer lease set counts as not yet delivered.
void GarlicRoutingSession::MarkLeaseSetUpdated() {
  if (m_LeaseSetUpdateState != eLeaseSetDoNotSend) m_LeaseSetUpdateState = eLeaseSetUpdated;
}

// Builds the status message the remote is to send back. With an owner it is wrapped by a one-time
// session, without one it is returned as it is.
std::shared_ptr<I2NPMessage> GarlicRoutingSession::CreateSealedDeliveryStatus(uint32_t msgID) {
  auto msg = CreateDeliveryStatusMsg(msgID);
  if (m_Owner) {
    // Encrypted to a key and tag of our own, so that it comes back readable only by us.
    uint8_t key[32], tag[32];
    RAND_bytes(key, 32);
    RAND_bytes(tag, 32);
    // The owner must know this key and tag before the message leaves. By default they land in
    // m_Tags, where HandleGarlicMessage finds the tag when the status comes back.
    m_Owner->SubmitSessionKey(key, tag);
    auto garlic = std::make_shared<ElGamalAESSession>(key, tag);
    msg = garlic->WrapSingleMessage(msg);
    OPENSSL_cleanse(key, sizeof(key));
  }
  return msg;
}

// ---------------------------------------------------------------------------------------
// GarlicDestination: construction and the operations a concrete destination supplies

GarlicDestination::GarlicDestination() : m_Rng(uint32_t(i2p::util::ClockSeed())) {}

// Sessions are shared and may outlive this object, so each one reachable from here loses its raw
// owner pointer. The tag map is walked as well because a tag set can hold a session that is in
// neither of the session containers.
GarlicDestination::~GarlicDestination() {
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    for (auto& [ident, session] : m_Sessions) session->SetOwner(nullptr);
  }
  for (auto& [key, session] : m_ECIESx25519Sessions) session->SetOwner(nullptr);
  for (auto& session : m_RetiredRatchetSessions) session->SetOwner(nullptr);
  for (auto& [tag, entry] : m_ECIESx25519Tags)
    if (entry.tagset && entry.tagset->GetSession()) entry.tagset->GetSession()->SetOwner(nullptr);
  // The buffer may still hold plaintext of the last payload, so it is wiped before its memory is
  // released.
  if (m_PayloadBuffer) OPENSSL_cleanse(m_PayloadBuffer.get(), GARLIC_PAYLOAD_BUFFER_SIZE);
}

// A destination without ElGamal keys can leave this as it is: on false, HandleGarlicMessage goes
// on to try the message as a new ratchet session.
bool GarlicDestination::Decrypt(const uint8_t*, uint8_t*, i2p::data::CryptoKeyType) { return false; }

std::shared_ptr<const i2p::data::IdentityEx> GarlicDestination::GetIdentity() const { return nullptr; }

// Without an identity no type is supported, and by default only the one type of the identity is.
// HandleGarlicMessage uses this to skip the ElGamal attempt, GetRoutingSession to refuse remotes.
bool GarlicDestination::SupportsEncryptionType(i2p::data::CryptoKeyType keyType) const {
  auto identity = GetIdentity();
  return identity && identity->GetCryptoKeyType() == keyType;
}

// The default ignores the requested type, since an identity carries a single encryption key. A
// destination with several keys has to override this together with SupportsEncryptionType.
const uint8_t* GarlicDestination::GetEncryptionPublicKey(i2p::data::CryptoKeyType) const {
  auto identity = GetIdentity();
  return identity ? identity->GetEncryptionPublicKey() : nullptr;
}

// Reports true even when RegisterSessionKey ignored a null key, so the result does not prove that
// the tag was stored.
bool GarlicDestination::SubmitSessionKey(const uint8_t* key, const uint8_t* tag) {
  RegisterSessionKey(key, tag);
  return true;
}

void GarlicDestination::SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) { AddECIESx25519Key(key, tag); }

void GarlicDestination::ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) { HandleGarlicMessage(msg); }

// Only the message id in the first four bytes is used. Shorter messages are dropped silently.
void GarlicDestination::ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) {
  if (msg && msg->GetPayloadLength() >= 4) ConfirmDeliveryStatus(BufBE32(msg->GetPayload()));
}

// Marks the current sessions of both kinds, so that each one that carries a lease set sends the
// new one. Retired ratchet sessions are left out. The argument has no effect here.
void GarlicDestination::SetLeaseSetUpdated(bool) {
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    for (auto& [ident, session] : m_Sessions) session->MarkLeaseSetUpdated();
  }
  for (auto& [key, session] : m_ECIESx25519Sessions) session->MarkLeaseSetUpdated();
}

std::shared_ptr<const i2p::data::LocalLeaseSet> GarlicDestination::GetLeaseSet() { return nullptr; }

std::shared_ptr<i2p::tunnel::TunnelPool> GarlicDestination::GetTunnelPool() const { return nullptr; }

// Zero stands for no ratchet support and makes HandleGarlicMessage give up on a message that
// neither a tag nor ElGamal could open.
i2p::data::CryptoKeyType GarlicDestination::GetRatchetsCryptoType() const {
  auto identity = GetIdentity();
  if (!identity) return 0;
  const auto type = identity->GetCryptoKeyType();
  return type >= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD ? type : 0;
}

void GarlicDestination::SendRatchetsSessionResponse(std::shared_ptr<ECIESX25519AEADRatchetSession>) {}

void GarlicDestination::HandleI2NPMessage(const uint8_t*, size_t) {}

bool GarlicDestination::HandleCloveI2NPMessage(I2NPMessageType, const uint8_t*, size_t, uint32_t,
                                               ECIESX25519AEADRatchetSession*) {
  return false;
}

// Returns a reference, so the empty hash for a destination without an identity has to be static.
// Callers then need no null check.
const i2p::data::IdentHash& GarlicDestination::GetIdentHash() const {
  static const i2p::data::IdentHash none;
  auto identity = GetIdentity();
  // The identity is owned by the concrete destination and outlives this reference.
  return identity ? identity->GetIdentHash() : none;
}

// ---------------------------------------------------------------------------------------
// Receiving

void GarlicDestination::HandleGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  // The payload is decrypted in place, so the buffer of the message no longer holds the ciphertext
  // afterwards.
  if (!msg) return;
  uint8_t* buf = msg->GetPayload();
  const size_t payloadLen = msg->GetPayloadLength();
  // For a payload of 100 bytes the length field may be at most 96. The short-payload test comes
  // first in the condition below, so that payloadLen - 4 cannot wrap around.
  const uint32_t length = payloadLen >= 4 ? BufBE32(buf) : 0;
  // The length field must fit the bytes that follow it, not the message with its header.
  if (payloadLen < 4 || length > payloadLen - 4) {
    LogPrint(eLogWarning, "Garlic: Message length ", length, " exceeds I2NP message length ", msg->GetLength());
    return;
  }
  buf += 4;
  auto from = msg->from;
  // The ratchet lookup goes first because it works for any length. A known tag ends the matter
  // even if decryption fails.
  if (HandleECIESx25519TagMessage(buf, length)) return;
  // After a 32-byte tag come whole 16-byte AES blocks, so such a message is a multiple of 16 long.
  // After an ElGamal block the remainder is 2: a length of 578 is 36 * 16 + 2. Messages that fit a
  // form but cannot be opened fall through to the ratchet attempt, as their length alone proves
  // nothing.
  if (!(length & 0x0F)) {
    if (length < 32)
      LogPrint(eLogWarning, "Garlic: Message length ", length, " is less than 32 bytes");
    else {
      std::shared_ptr<AESDecryption> decryption;
      {
        // The lock covers just the lookup. HandleAESBlock takes the same mutex to store new tags,
        // and since it is not recursive, holding it across that call would deadlock.
        std::lock_guard<std::mutex> l(m_TagsMutex);
        auto it = m_Tags.find(SessionTag(buf));
        if (it != m_Tags.end()) {
          decryption = it->second;
          m_Tags.erase(it);  // a tag is used once
        }
      }
      if (decryption) {
        // SHA-256 writes 32 bytes, hence the size, although an AES block needs an IV of only 16.
        uint8_t iv[32];
        SHA256(buf, 32, iv);
        decryption->Decrypt(buf + 32, length - 32, iv, buf + 32);
        HandleAESBlock(buf + 32, length - 32, decryption, from);
        return;
      }
    }
  } else if ((length & 0x0F) == 2 && length >= i2p::crypto::ELGAMAL_BLOCK_LENGTH &&
             SupportsEncryptionType(i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL)) {
    uint8_t block[i2p::crypto::ELGAMAL_DATA_LENGTH];
    if (Decrypt(buf, block, i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL)) {
      // The first 32 bytes of the block are the AES key, and the hash of the next 32 gives the IV.
      // Both are wiped as soon as they have been used.
      auto decryption = std::make_shared<AESDecryption>(block);
      uint8_t iv[32];
      SHA256(block + 32, 32, iv);
      OPENSSL_cleanse(block, sizeof(block));
      const size_t len = length - i2p::crypto::ELGAMAL_BLOCK_LENGTH;
      uint8_t* aes = buf + i2p::crypto::ELGAMAL_BLOCK_LENGTH;
      decryption->Decrypt(aes, len, iv, aes);
      HandleAESBlock(aes, len, decryption, from);
      return;
    }
  }
  if (!GetRatchetsCryptoType()) {
    LogPrint(eLogError, "Garlic: Failed to decrypt message");
    return;
  }
  const uint64_t ts = i2p::util::NowMilliseconds();
  // Setting up a session costs key agreement work, so another one is not tried until the interval
  // has passed. The timestamp moves only on success: messages that fail do not shut out a real one
  // that follows.
  if (ts <= m_LastIncomingSessionTimestamp + INCOMING_SESSIONS_MINIMAL_INTERVAL) {
    LogPrint(eLogWarning, "Garlic: Incoming sessions come too often");
    return;
  }
  // Only this local pointer holds the new session at first. If handling the message stores it
  // nowhere, it is destroyed when this method returns.
  auto session = std::make_shared<ECIESX25519AEADRatchetSession>(this, false);
  if (session->HandleNextMessage(buf, length, nullptr, 0))
    m_LastIncomingSessionTimestamp = ts;
  else
    LogPrint(eLogError, "Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message");
}

// Parses a decrypted block: tag count (2 bytes), the tags (32 each), payload size (4), payload
// hash (32), a flag (1), a key if the flag is set (32), then the payload. With two tags the size
// field starts at 2 + 64 = 66. New tags share the decryption context of this message, since they
// belong to the same key.
void GarlicDestination::HandleAESBlock(uint8_t* buf, size_t len, std::shared_ptr<AESDecryption> decryption,
                                       std::shared_ptr<i2p::tunnel::InboundTunnel> from) {
  if (len < 2) {
    LogPrint(eLogError, "Garlic: AES block length ", len, " is too short");
    return;
  }
  const size_t numTags = BufBE16(buf);
  size_t offset = 2;
  if (numTags * 32 > len - offset) {
    LogPrint(eLogError, "Garlic: Tag count ", numTags, " exceeds length ", len - offset);
    return;
  }
  const uint32_t ts = uint32_t(i2p::util::NowSeconds());
  std::unique_lock<std::mutex> tagsLock(m_TagsMutex);
  for (size_t i = 0; i < numTags; i++) {
    SessionTag tag(buf + offset + i * 32, ts);
    // emplace would keep an entry that is already there. Erasing first lets a repeated tag take
    // the new context and creation time.
    m_Tags.erase(tag);
    m_Tags.emplace(tag, decryption);
  }
  tagsLock.unlock();
  offset += numTags * 32;
  const size_t remaining = len - offset;
  // Size and hash take 36 bytes and the flag one more, so at least 37 are needed before
  // buf[offset] may be read.
  if (remaining <= 36) {
    LogPrint(eLogError, "Garlic: AES block is too short for payload header, length ", remaining);
    return;
  }
  const uint32_t payloadSize = BufBE32(buf + offset);
  offset += 4;
  const uint8_t* payloadHash = buf + offset;
  offset += 32;
  if (buf[offset++]) {  // a new session key follows, which is not used
    // The flag is byte 37 and the key the 32 after it. A remaining length of 68 is refused, 69
    // leaves room for the key and an empty payload.
    if (remaining - 36 <= 32) {
      LogPrint(eLogError, "Garlic: AES block is too short for session key, length ", remaining);
      return;
    }
    offset += 32;
  }
  // offset is at most len after the checks above, so the subtraction cannot wrap, and the hash
  // below stays within the block.
  if (payloadSize > len - offset) {
    LogPrint(eLogError, "Garlic: Unexpected payload size ", payloadSize);
    return;
  }
  uint8_t hash[32];
  SHA256(buf + offset, payloadSize, hash);
  if (CRYPTO_memcmp(hash, payloadHash, 32)) {
    LogPrint(eLogError, "Garlic: Wrong payload hash");
    return;
  }
  HandleGarlicPayload(buf + offset, payloadSize, from);
}

// Walks the cloves of a decrypted payload. The count comes from the message, so each field is
// checked against the bytes left. A clove that does not fit ends the walk, but the ones before it
// have been handled already.
void GarlicDestination::HandleGarlicPayload(uint8_t* buf, size_t len, std::shared_ptr<i2p::tunnel::InboundTunnel> from) {
  if (len < 1) {
    LogPrint(eLogError, "Garlic: Payload is too short");
    return;
  }
  const int numCloves = buf[0];
  LogPrint(eLogDebug, "Garlic: ", numCloves, " cloves");
  size_t offset = 1;
  for (int i = 0; i < numCloves; i++) {
    if (offset >= len) {
      LogPrint(eLogError, "Garlic: Message is too short");
      break;
    }
    const uint8_t flag = buf[offset++];
    if (flag & 0x80) {
      LogPrint(eLogWarning, "Garlic: Clove encrypted");
      if (len - offset < 32) {
        LogPrint(eLogError, "Garlic: Message is too short");
        break;
      }
      offset += 32;
    }
    const auto deliveryType = GarlicDeliveryType((flag >> 5) & 0x03);
    // Bytes between the flag and the I2NP message: gateway hash and tunnel id for a tunnel (32 +
    // 4), nothing for local, one hash for the other two types.
    const size_t fixed = deliveryType == eGarlicDeliveryTypeTunnel ? 36
                         : deliveryType == eGarlicDeliveryTypeLocal ? 0
                                                                    : 32;
    // offset never exceeds len here, so len - offset is a true count. The I2NP header has to be
    // present before GetI2NPMessageLength reads it.
    if (len - offset < fixed + I2NP_HEADER_SIZE) {
      LogPrint(eLogError, "Garlic: Message is too short");
      break;
    }
    const uint8_t* ident = buf + offset;
    offset += fixed;
    uint8_t* message = buf + offset;
    const size_t msgLen = GetI2NPMessageLength(message, len - offset);
    switch (deliveryType) {
      case eGarlicDeliveryTypeLocal:
        LogPrint(eLogDebug, "Garlic: Type local");
        HandleI2NPMessage(message, len - offset);
        break;
      case eGarlicDeliveryTypeDestination:
        LogPrint(eLogDebug, "Garlic: Type destination");
        HandleI2NPMessage(message, len - offset);
        break;
      case eGarlicDeliveryTypeRouter:
        if (from)
          LogPrint(eLogWarning, "Garlic: Type router for inbound tunnels not supported");
        else
          i2p::transport::transports.SendMessage(i2p::data::IdentHash(ident),
                                                 CreateI2NPMessageFromBuffer(message, msgLen, from));
        break;
      case eGarlicDeliveryTypeTunnel: {
        LogPrint(eLogDebug, "Garlic: Type tunnel");
        const uint32_t gwTunnel = BufBE32(ident + 32);
        auto msg = CreateI2NPMessageFromBuffer(message, msgLen, from);
        // A message that came through one of our tunnels is answered through an outbound tunnel of
        // the same pool, so that this router does not contact the gateway directly. Only without
        // an inbound tunnel does it go out by the transports.
        if (from) {
          auto pool = from->GetTunnelPool();
          if (pool)
            SendThroughOwnTunnel(pool, ident, gwTunnel, msg);
          else
            LogPrint(eLogError, "Garlic: Tunnel pool is not set for inbound tunnel");
        } else
          i2p::transport::transports.SendMessage(i2p::data::IdentHash(ident), CreateTunnelGatewayMsg(gwTunnel, msg));
        break;
      }
    }
    offset += msgLen;
    // Four bytes of id, eight of expiration and three of certificate follow the message. They are
    // skipped unread, but must be counted to find the next flag.
    offset += 15;  // clove id, expiration, certificate
    if (offset > len) {
      LogPrint(eLogError, "Garlic: Clove is too long");
      break;
    }
  }
}

// The pool must not be null, as both callers check. If the pool has no outbound tunnel the clove
// is dropped with a warning, not queued.
void GarlicDestination::SendThroughOwnTunnel(std::shared_ptr<i2p::tunnel::TunnelPool> pool, const uint8_t* gwHash,
                                             uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg) {
  auto tunnel = pool->GetNextOutboundTunnel(nullptr, 255);
  if (tunnel)
    tunnel->SendTunnelDataMsgTo(gwHash, gwTunnel, msg);
  else
    LogPrint(eLogWarning, "Garlic: No outbound tunnels available for garlic clove");
}

// Ratchet cloves carry a short I2NP header of 9 bytes: type, message id and a 4-byte expiration.
// With the flag in front, the body starts at 10 for local delivery and, after the 32-byte hash, at
// 42 for a destination. Expirations are not checked here.
void GarlicDestination::HandleRatchetClove(const uint8_t* buf, size_t len, ECIESX25519AEADRatchetSession* from) {
  if (!len) {
    LogPrint(eLogError, "Garlic: Clove is empty");
    return;
  }
  const auto deliveryType = GarlicDeliveryType((buf[0] >> 5) & 0x03);
  size_t offset = 1;
  switch (deliveryType) {
    case eGarlicDeliveryTypeRouter:
      LogPrint(eLogWarning, "Garlic: Unexpected delivery type ", int(deliveryType));
      return;
    case eGarlicDeliveryTypeTunnel: {
      LogPrint(eLogDebug, "Garlic: Type tunnel");
      // Flag (1), gateway hash (32), tunnel id (4) and short header (9) make 46, where the body
      // starts. A body of zero bytes passes.
      if (len < 46) {
        LogPrint(eLogError, "Garlic: Message is too short");
        return;
      }
      const uint8_t* gwHash = buf + 1;
      const uint32_t gwTunnel = BufBE32(buf + 33);
      const uint8_t typeID = buf[37];
      const uint32_t msgID = BufBE32(buf + 38);
      auto msg = CreateI2NPMessage(typeID, buf + 46, len - 46, msgID);
      auto pool = GetTunnelPool();
      if (pool)
        SendThroughOwnTunnel(pool, gwHash, gwTunnel, msg);
      else
        LogPrint(eLogError, "Garlic: Tunnel pool is not set for inbound tunnel");
      return;
    }
    case eGarlicDeliveryTypeDestination:
      LogPrint(eLogDebug, "Garlic: Type destination");
      if (len < 33) {
        LogPrint(eLogError, "Garlic: Message is too short");
        return;
      }
      offset += 32;
      break;
    case eGarlicDeliveryTypeLocal:
      LogPrint(eLogDebug, "Garlic: Type local");
      break;
  }
  if (len < offset + 9) {
    LogPrint(eLogError, "Garlic: Message is too short");
    return;
  }
  const auto typeID = I2NPMessageType(buf[offset]);
  const uint32_t msgID = BufBE32(buf + offset + 1);
  offset += 9;  // type, message id, expiration
  HandleCloveI2NPMessage(typeID, buf + offset, len - offset, msgID, from);
}

// Returns whether the tag was known, not whether the message could be read. Once the tag matched,
// no other way of decrypting applies, so a failure is only logged.
bool GarlicDestination::HandleECIESx25519TagMessage(uint8_t* buf, size_t len) {
  if (len < 8) return false;
  auto it = m_ECIESx25519Tags.find(ReadLE64(buf));
  if (it == m_ECIESx25519Tags.end()) return false;
  // Copied before the erase, which destroys the map entry. The copy also keeps the tag set alive
  // while it handles the message.
  auto entry = it->second;
  m_ECIESx25519Tags.erase(it);  // a tag is used once
  CountECIESx25519Tags();
  if (!entry.tagset || !entry.tagset->HandleNextMessage(buf, len, entry.index))
    LogPrint(eLogError, "Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message");
  return true;
}

// ---------------------------------------------------------------------------------------
// Keys and sessions

void GarlicDestination::RegisterSessionKey(const uint8_t* key, const uint8_t* tag) {
  // A null key is ignored, the tag pointer is not checked and must hold 32 bytes. A tag that is
  // already known gets the new key and a fresh creation time.
  if (!key) return;
  SessionTag t(tag, uint32_t(i2p::util::NowSeconds()));
  std::lock_guard<std::mutex> l(m_TagsMutex);
  m_Tags.erase(t);
  m_Tags.emplace(t, std::make_shared<AESDecryption>(key));
}

// The tag set made here serves a single tag, hence index 0. An earlier entry under the same tag is
// replaced, unlike in RegisterNextRatchetTag.
void GarlicDestination::AddECIESx25519Key(const uint8_t* key, uint64_t tag) {
  auto tagset = std::make_shared<SymmetricKeyTagSet>(this, key);
  m_ECIESx25519Tags.insert_or_assign(tag, IndexedTagSet{0, tagset});
  CountECIESx25519Tags();
}

// Takes the next tag of a receive set and makes messages that start with it findable. A tag of 0
// means there was none and is not stored, and the caller sees it as the result. If the tag is
// already in the map, the older entry stays.
uint64_t GarlicDestination::RegisterNextRatchetTag(std::shared_ptr<ReceiveRatchetTagSet> tagset) {
  // Read before NextTag, so that the index stored is the one that belongs to the tag and leads to
  // the right key later.
  const int index = tagset->GetNextIndex();
  const uint64_t tag = tagset->NextTag(&m_HKDF);
  if (tag) m_ECIESx25519Tags.emplace(tag, IndexedTagSet{index, tagset});
  CountECIESx25519Tags();
  return tag;
}

// Makes a session the current one for its static key. One already in place gives way only if it
// may be restarted or its reply stayed unanswered, otherwise the new one is not entered.
void GarlicDestination::AddRatchetSession(const uint8_t* staticKey,
                                          std::shared_ptr<ECIESX25519AEADRatchetSession> session) {
  i2p::data::Tag<32> key(staticKey);
  auto it = m_ECIESx25519Sessions.find(key);
  if (it != m_ECIESx25519Sessions.end()) {
    const uint64_t ts = i2p::util::NowSeconds();
    if (!it->second->CanBeRestarted(ts) && !it->second->IsReplyUnansweredAt(ts)) {
      LogPrint(eLogInfo, "Garlic: ECIESx25519 session with static key ", key.ToBase64(), " already exists");
      return;
    }
    it->second->Terminate();
    m_ECIESx25519Sessions.erase(it);
  }
  // the remote has taken (or started) this one: a session left for it before is done
  for (auto r = m_RetiredRatchetSessions.begin(); r != m_RetiredRatchetSessions.end();)
    if ((*r) != session && !memcmp((*r)->GetRemoteStaticKey(), staticKey, 32)) {
      (*r)->Terminate();
      r = m_RetiredRatchetSessions.erase(r);
    } else
      ++r;
  m_ECIESx25519Sessions.emplace(key, std::move(session));
}

// Takes a session out of use for sending while keeping it, so that ReinstateRatchetSession can
// bring it back. Sessions already retired or terminated are ignored, which keeps duplicates out of
// the list.
void GarlicDestination::RetireRatchetSession(std::shared_ptr<ECIESX25519AEADRatchetSession> session) {
  if (!session || session->IsRetired() || session->IsTerminated()) return;
  auto it = m_ECIESx25519Sessions.find(i2p::data::Tag<32>(session->GetRemoteStaticKey()));
  // The place may belong to another session with the same static key by now, so the entry is
  // removed only if it is this very one.
  if (it != m_ECIESx25519Sessions.end() && it->second == session) m_ECIESx25519Sessions.erase(it);
  session->Retire();
  m_RetiredRatchetSessions.push_back(std::move(session));
}

// Does nothing for a session that is not in the retired list. There is at most one current session
// for a static key, and a retired one never pushes it out.
void GarlicDestination::ReinstateRatchetSession(std::shared_ptr<ECIESX25519AEADRatchetSession> session) {
  auto r = std::find(m_RetiredRatchetSessions.begin(), m_RetiredRatchetSessions.end(), session);
  if (r == m_RetiredRatchetSessions.end()) return;
  i2p::data::Tag<32> key(session->GetRemoteStaticKey());
  if (m_ECIESx25519Sessions.count(key)) return;  // another session has its place: it stays retired
  LogPrint(eLogInfo, "Garlic: ECIESx25519 session with static key ", key.ToBase64(),
           " is answered again, it is used again");
  m_RetiredRatchetSessions.erase(r);
  session->Reinstate();
  m_ECIESx25519Sessions.emplace(key, std::move(session));
}

// Affects only the current session. Retired ones with the same key stay until AddRatchetSession or
// the clean-up ends them.
void GarlicDestination::RemoveRatchetSession(const uint8_t* staticKey) {
  auto it = m_ECIESx25519Sessions.find(i2p::data::Tag<32>(staticKey));
  if (it != m_ECIESx25519Sessions.end()) {
    it->second->Terminate();
    m_ECIESx25519Sessions.erase(it);
  }
}

std::shared_ptr<ECIESX25519AEADRatchetSession> GarlicDestination::FindRatchetSession(const uint8_t* staticKey) const {
  auto it = m_ECIESx25519Sessions.find(i2p::data::Tag<32>(staticKey));
  return it != m_ECIESx25519Sessions.end() ? it->second : nullptr;
}

size_t GarlicDestination::GetNumElGamalSessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions.size();
}

// The copy is made under the lock and shares the sessions, so the caller can walk it without
// holding the mutex while the map changes.
std::vector<std::pair<i2p::data::IdentHash, std::shared_ptr<ElGamalAESSession>>>
GarlicDestination::CopyElGamalSessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return {m_Sessions.begin(), m_Sessions.end()};
}

std::vector<std::shared_ptr<ECIESX25519AEADRatchetSession>> GarlicDestination::CopyECIESx25519Sessions() const {
  std::vector<std::shared_ptr<ECIESX25519AEADRatchetSession>> out;
  out.reserve(m_ECIESx25519Sessions.size());
  for (const auto& [key, session] : m_ECIESx25519Sessions) out.push_back(session);
  return out;
}

size_t GarlicDestination::GetNumDeliveryStatusSessions() const {
  std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
  return m_DeliveryStatusSessions.size();
}

// Finds or creates the session for a remote. Types below ratchet use the identity hash and always
// get a session, even if requestNewIfNotFound is false. Ratchet types use the static key and can
// yield null, and attachLeaseSet has no effect on them. A missing identity or an unsupported type
// also gives null.
std::shared_ptr<GarlicRoutingSession> GarlicDestination::GetRoutingSession(
    std::shared_ptr<const i2p::data::RoutingDestination> destination, bool attachLeaseSet, bool requestNewIfNotFound) {
  if (!destination || !destination->GetIdentity()) return nullptr;
  const auto type = destination->GetEncryptionType();
  if (type < i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD) {
    const auto& ident = destination->GetIdentity()->GetIdentHash();
    // Held from the lookup to the insertion, so that two threads asking for the same remote cannot
    // create two sessions.
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    auto it = m_Sessions.find(ident);
    if (it != m_Sessions.end()) return it->second;
    auto session = std::make_shared<ElGamalAESSession>(this, destination,
                                                       attachLeaseSet ? m_NumTags : NUM_TAGS_WITHOUT_LEASESET,
                                                       attachLeaseSet);
    m_Sessions.emplace(ident, session);
    return session;
  }
  if (SupportsEncryptionType(type)) {
    uint8_t staticKey[32];
    // Called without data, this is used to obtain the static key of the remote, which is the key
    // of the ratchet map.
    destination->Encrypt(nullptr, staticKey);
    i2p::data::Tag<32> key(staticKey);
    std::shared_ptr<ECIESX25519AEADRatchetSession> session;
    auto it = m_ECIESx25519Sessions.find(key);
    if (it != m_ECIESx25519Sessions.end()) {
      session = it->second;
      const uint64_t ts = i2p::util::NowSeconds();
      // A session that fell silent or was never confirmed is replaced. It had existed, so the
      // caller gets a new one even if it asked only for an existing session.
      if (session->IsInactive(ts) || session->IsUnconfirmedAt(ts)) {
        LogPrint(eLogDebug, "Garlic: Session restarted");
        m_ECIESx25519Sessions.erase(it);
        session = nullptr;
        requestNewIfNotFound = true;
      }
    }
    if (!session && requestNewIfNotFound) {
      // The new session is not entered in m_ECIESx25519Sessions here. AddRatchetSession does that,
      // so until it is called another lookup will not find this one.
      session = std::make_shared<ECIESX25519AEADRatchetSession>(this, true);
      session->SetRemoteStaticKey(type, staticKey);
    }
    if (session && destination->IsDestination()) session->SetDestination(destination->GetIdentity()->GetIdentHash());
    return session;
  }
  LogPrint(eLogError, "Garlic: Non-supported encryption type ", type);
  return nullptr;
}

// For an X25519 router the message is encrypted to its public key directly and no session is kept.
// The other types go through GetRoutingSession. Null means that the message could not be wrapped
// and must not be sent.
std::shared_ptr<I2NPMessage> GarlicDestination::WrapMessageForRouter(
    std::shared_ptr<const i2p::data::RoutingDestination> router, std::shared_ptr<I2NPMessage> msg) {
  if (!router || !router->GetIdentity()) return nullptr;
  if (router->GetEncryptionType() == i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)
    return WrapECIESX25519MessageForRouter(msg, router->GetIdentity()->GetEncryptionPublicKey());
  auto session = GetRoutingSession(router, false);
  return session ? session->WrapSingleMessage(msg) : nullptr;
}

// Allocated on first use and then shared by all who ask, so the content lasts only until the next
// user writes to it. It holds GARLIC_PAYLOAD_BUFFER_SIZE bytes.
uint8_t* GarlicDestination::GetPayloadBuffer() {
  if (!m_PayloadBuffer) m_PayloadBuffer = std::make_unique<uint8_t[]>(GARLIC_PAYLOAD_BUFFER_SIZE);
  return m_PayloadBuffer.get();
}

bool GarlicDestination::EncryptRatchetPayload(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                              const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len) {
  return m_Encryptor.Encrypt(msg, msgLen, ad, adLen, key, nonce, buf, len);
}

bool GarlicDestination::DecryptRatchetPayload(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                              const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len) {
  return m_Decryptor.Decrypt(msg, msgLen, ad, adLen, key, nonce, buf, len);
}

// Returns true if the key was seen within the window, which marks a replayed New Session message.
// Were the limits 300 seconds past and 120 future, a message stamped 120 ahead would stay
// acceptable for 120 + 300 = 420 seconds, so its key has to be remembered that long. A repeat does
// not refresh the time of the first sighting.
bool GarlicDestination::CheckAndRememberNewSessionKey(const uint8_t* key, uint64_t ts) {
  i2p::data::Tag<32> k(key);
  auto it = m_SeenNewSessionKeys.find(k);
  if (it != m_SeenNewSessionKeys.end() && ts <= it->second + NS_SEEN_KEYS_WINDOW) return true;
  m_SeenNewSessionKeys.insert_or_assign(k, ts);
  // Bounds the memory a flood of new keys can take. Expired keys go first, and only if that is not
  // enough the oldest live ones. The scan for the oldest is linear, but an insertion adds one key,
  // so it seldom has to run more than once.
  if (m_SeenNewSessionKeys.size() > ECIESX25519_NS_MAX_SEEN_KEYS) {
    for (auto i = m_SeenNewSessionKeys.begin(); i != m_SeenNewSessionKeys.end();)
      if (ts > i->second + NS_SEEN_KEYS_WINDOW)
        i = m_SeenNewSessionKeys.erase(i);
      else
        ++i;
    while (m_SeenNewSessionKeys.size() > ECIESX25519_NS_MAX_SEEN_KEYS) {
      auto oldest = m_SeenNewSessionKeys.begin();
      for (auto i = m_SeenNewSessionKeys.begin(); i != m_SeenNewSessionKeys.end(); ++i)
        if (i->second < oldest->second) oldest = i;
      m_SeenNewSessionKeys.erase(oldest);
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Delivery status

void GarlicDestination::RegisterDeliveryStatus(std::shared_ptr<GarlicRoutingSession> session, uint32_t msgID) {
  std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
  m_DeliveryStatusSessions.insert_or_assign(msgID, std::move(session));
}

void GarlicDestination::ForgetDeliveryStatus(uint32_t msgID) {
  std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
  m_DeliveryStatusSessions.erase(msgID);
}

// An id nobody waits for is ignored. The entry is removed before the session is told, so a status
// that arrives twice counts once.
void GarlicDestination::ConfirmDeliveryStatus(uint32_t msgID) {
  std::shared_ptr<GarlicRoutingSession> session;
  {
    std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
    auto it = m_DeliveryStatusSessions.find(msgID);
    if (it != m_DeliveryStatusSessions.end()) {
      session = std::move(it->second);
      m_DeliveryStatusSessions.erase(it);
    }
  }
  // The mutex is free by now. A session may call RegisterDeliveryStatus or ForgetDeliveryStatus in
  // turn, and both take it, so calling with the lock held could deadlock.
  if (session) {
    session->MessageConfirmed(msgID);
    LogPrint(eLogDebug, "Garlic: Message ", msgID, " acknowledged");
  }
}

// ---------------------------------------------------------------------------------------
// Clean-up and the tags file

void GarlicDestination::CleanupExpiredTags() {
  const uint64_t ts = i2p::util::NowSeconds();
  int numExpired = 0;
  std::unique_lock<std::mutex> tagsLock(m_TagsMutex);
  for (auto it = m_Tags.begin(); it != m_Tags.end();)
    if (ts > it->first.creationTime + uint64_t(INCOMING_TAGS_EXPIRATION_TIMEOUT)) {
      it = m_Tags.erase(it);
      numExpired++;
    } else
      ++it;
  tagsLock.unlock();
  if (numExpired) LogPrint(eLogDebug, "Garlic: ", numExpired, " tags expired for ", GetIdentHash().ToBase64());
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
      // Called only to let go of a stale routing path. The result is not needed.
      it->second->GetSharedRoutingPath();
      if (!it->second->CleanupExpiredTags()) {
        LogPrint(eLogInfo, "Garlic: Routing session to ", it->first.ToBase32(), " deleted");
        // The lost owner is also the mark by which the loop below finds the delivery status
        // entries of this session.
        it->second->SetOwner(nullptr);
        it = m_Sessions.erase(it);
      } else
        ++it;
    }
  }
  {
    std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
    for (auto it = m_DeliveryStatusSessions.begin(); it != m_DeliveryStatusSessions.end();)
      if (it->second->GetOwner() != this)
        it = m_DeliveryStatusSessions.erase(it);
      else
        ++it;
  }
  for (auto it = m_ECIESx25519Sessions.begin(); it != m_ECIESx25519Sessions.end();)
    if (it->second->IsExpiredAt(ts)) {
      it->second->Terminate();
      it = m_ECIESx25519Sessions.erase(it);
    } else
      ++it;
  for (auto it = m_RetiredRatchetSessions.begin(); it != m_RetiredRatchetSessions.end();)
    if ((*it)->IsTerminated() || (*it)->IsExpiredAt(ts)) {
      (*it)->Terminate();
      it = m_RetiredRatchetSessions.erase(it);
    } else
      ++it;
  numExpired = 0;
  for (auto it = m_ECIESx25519Tags.begin(); it != m_ECIESx25519Tags.end();) {
    const auto& tagset = it->second.tagset;
    // An expired tag set or index also has its stored key forgotten. For a terminated session,
    // further down, removing the tag is enough.
    if (!tagset || tagset->IsExpired(ts) || tagset->IsIndexExpired(it->second.index)) {
      if (tagset) tagset->ForgetKey(it->second.index);
      it = m_ECIESx25519Tags.erase(it);
      numExpired++;
    } else if (tagset->IsSessionTerminated()) {
      it = m_ECIESx25519Tags.erase(it);
      numExpired++;
    } else
      ++it;
  }
  CountECIESx25519Tags();
  if (numExpired)
    LogPrint(eLogDebug, "Garlic: ", numExpired, " ECIESx25519 tags expired for ", GetIdentHash().ToBase64());
  for (auto it = m_SeenNewSessionKeys.begin(); it != m_SeenNewSessionKeys.end();)
    if (ts > it->second + NS_SEEN_KEYS_WINDOW)
      it = m_SeenNewSessionKeys.erase(it);
    else
      ++it;
}

// Drops all sessions and tags while the object itself lives on. Unlike the destructor it also
// terminates the ratchet sessions, since others may still hold them. Remembered New Session keys
// are kept, so an old message cannot be replayed after the clean-up.
void GarlicDestination::CleanUp() {
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    for (auto& [ident, session] : m_Sessions) session->SetOwner(nullptr);
    m_Sessions.clear();
  }
  {
    std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
    m_DeliveryStatusSessions.clear();
  }
  {
    std::lock_guard<std::mutex> l(m_TagsMutex);
    m_Tags.clear();
  }
  for (auto& [key, session] : m_ECIESx25519Sessions) {
    session->Terminate();
    session->SetOwner(nullptr);
  }
  m_ECIESx25519Sessions.clear();
  for (auto& session : m_RetiredRatchetSessions) {
    session->Terminate();
    session->SetOwner(nullptr);
  }
  m_RetiredRatchetSessions.clear();
  m_ECIESx25519Tags.clear();
  CountECIESx25519Tags();
}

std::string GarlicDestination::GetTagsFilePath() const {
  return i2p::fs::JoinDataDir("tags", GetIdentHash().ToBase32() + ".tags");
}

// Writes a record of 68 bytes for each live tag: creation time (4, lowest byte first), tag (32),
// AES key (32). A time of 0x01020304 is stored as 04 03 02 01. With no tags at all it returns at
// once and leaves an existing file alone.
void GarlicDestination::SaveTags() {
  std::string bytes;
  {
    std::lock_guard<std::mutex> l(m_TagsMutex);
    if (m_Tags.empty()) return;
    const uint64_t ts = i2p::util::NowSeconds();
    // Reserving the full size keeps the string from growing, which would leave copies of the keys
    // in freed memory that the wipe at the end cannot reach.
    bytes.reserve(m_Tags.size() * TAGS_FILE_RECORD_SIZE);
    for (const auto& [tag, decryption] : m_Tags) {
      if (ts >= tag.creationTime + uint64_t(INCOMING_TAGS_EXPIRATION_TIMEOUT)) continue;
      uint8_t record[TAGS_FILE_RECORD_SIZE];
      for (int i = 0; i < 4; i++) record[i] = uint8_t(tag.creationTime >> (8 * i));
      std::memcpy(record + 4, tag.data(), 32);
      std::memcpy(record + 36, decryption->GetKey().data(), 32);
      bytes.append(reinterpret_cast<const char*>(record), sizeof(record));
      OPENSSL_cleanse(record, sizeof(record));
    }
  }
  std::string error;
  // Done after the lock is released, so slow disk access does not hold up incoming messages. The
  // file contains keys, hence the private mode.
  if (!i2p::fs::WriteFileAtomic(GetTagsFilePath(), bytes, i2p::fs::kPrivateFileMode, &error))
    LogPrint(eLogError, "Garlic: Can't save tags: ", error);
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Reads the saved tags and then removes the file, whether or not it was read. Tags used from now
// on must not come back at the next start.
void GarlicDestination::LoadTags() {
  const std::string path = GetTagsFilePath();
  const uint64_t ts = i2p::util::NowSeconds();
  // A file cannot be younger than the tags in it. If its last write is a full timeout ago, all its
  // tags have expired and reading it is pointless.
  if (ts < uint64_t(i2p::fs::LastWriteTime(path) + INCOMING_TAGS_EXPIRATION_TIMEOUT)) {
    std::ifstream f(path, std::ifstream::binary);
    if (f) LoadTagsFromStream(f, ts);
    // LoadTagsFromStream takes and releases this mutex itself, so it may be locked only after that
    // call.
    std::lock_guard<std::mutex> l(m_TagsMutex);
    if (!m_Tags.empty())
      LogPrint(eLogInfo, "Garlic: ", m_Tags.size(), " tags loaded for ", GetIdentHash().ToBase32());
  }
  if (i2p::fs::Exists(path)) i2p::fs::RemoveFile(path);
}

void GarlicDestination::LoadTagsFromStream(std::istream& f, uint64_t ts) {
  std::lock_guard<std::mutex> l(m_TagsMutex);
  // Records with the same key share one decryption context, as they did when they came.
  std::map<i2p::data::Tag<32>, std::shared_ptr<AESDecryption>> decryptions;
  uint8_t record[TAGS_FILE_RECORD_SIZE];
  // The loop ends at the first incomplete record, so a cut-off tail is ignored and the whole
  // records before it are kept.
  while (f.read(reinterpret_cast<char*>(record), sizeof(record))) {
    uint32_t creationTime = 0;
    for (int i = 3; i >= 0; i--) creationTime = (creationTime << 8) | record[i];
    if (creationTime + uint64_t(INCOMING_TAGS_EXPIRATION_TIMEOUT) <= ts) continue;
    i2p::data::Tag<32> key(record + 36);
    // Creates an empty entry for a key met for the first time. The reference lets the next line
    // fill it in place.
    auto& decryption = decryptions[key];
    if (!decryption) decryption = std::make_shared<AESDecryption>(record + 36);
    SessionTag tag(record + 4, uint32_t(ts));
    m_Tags.erase(tag);
    m_Tags.emplace(tag, decryption);
  }
  OPENSSL_cleanse(record, sizeof(record));
}

// Goes by the age of the files alone and covers the whole tags directory, so it also clears up
// after destinations that no longer exist and will never call LoadTags.
void GarlicDestination::CleanUpTagsFiles() {
  std::vector<std::string> files;
  i2p::fs::ListFiles(i2p::fs::JoinDataDir("tags"), files);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& path : files)
    if (i2p::fs::LastWriteTime(path) + INCOMING_TAGS_EXPIRATION_TIMEOUT <= now) i2p::fs::RemoveFile(path);
}

}  // namespace garlic
}  // namespace i2p
