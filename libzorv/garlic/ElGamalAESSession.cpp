/*
 * Wraps I2NP messages into garlic messages encrypted with one AES session key. A message opens
 * either with a one-time session tag or, when no live tag is left, with an ElGamal block that
 * carries the key itself. Fresh tags travel inside the encrypted block together with a
 * DeliveryStatus clove, wait under that message's id, and become usable only once MessageConfirmed
 * sees the id come back. The same round trip confirms a LeaseSet sent along. Tags, pending batches
 * and LeaseSet state share m_Mutex, which is not recursive, so public methods take it and the
 * helpers they call expect it held.
 */
#include "garlic/ElGamalAESSession.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace garlic {

using i2p::util::PutBE16;
using i2p::util::PutBE32;
using i2p::util::PutBE64;

ElGamalAESSession::ElGamalAESSession(GarlicDestination* owner,
                                     std::shared_ptr<const i2p::data::RoutingDestination> destination, int numTags,
                                     bool attachLeaseSet)
    : GarlicRoutingSession(owner, attachLeaseSet), m_Destination(std::move(destination)), m_NumTags(numTags) {
  RAND_bytes(m_SessionKey.data(), 32);
  m_Encryption.SetKey(m_SessionKey.data());
}

// Starts from a key and a single tag supplied by the caller. With no destination the ElGamal
// fallback is refused, so once this tag is used or expired WrapSingleMessage returns null.
ElGamalAESSession::ElGamalAESSession(const uint8_t* sessionKey, const uint8_t* sessionTag)
    : m_SessionKey(sessionKey), m_NumTags(1) {
  m_Encryption.SetKey(m_SessionKey.data());
  m_SessionTags.emplace_back(sessionTag, uint32_t(i2p::util::NowSeconds()));
}

// OPENSSL_cleanse is used because a plain memset just before destruction may be optimized away.
ElGamalAESSession::~ElGamalAESSession() { OPENSSL_cleanse(m_SessionKey.data(), 32); }

std::shared_ptr<I2NPMessage> ElGamalAESSession::WrapSingleMessage(std::shared_ptr<I2NPMessage> msg) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto m = NewI2NPLongMessage();
  uint8_t* buf = m->GetPayload() + 4;  // after the length
  const size_t room = m->GetRoom() - 4;
  size_t prefix = 0;
  const uint64_t ts = i2p::util::NowSeconds();
  // Takes tags from the front, dropping expired ones, until a live one is found. The tag leaves
  // the list before use, so it never opens two messages, and it stays spent even if building the
  // block fails later.
  while (!m_SessionTags.empty()) {
    const SessionTag tag = m_SessionTags.front();
    m_SessionTags.pop_front();
    if (ts < tag.creationTime + uint64_t(OUTGOING_TAGS_EXPIRATION_TIMEOUT)) {
      std::memcpy(buf, tag.data(), 32);
      // The IV is the first 16 bytes of the tag's SHA-256, so the receiver can derive it from the
      // tag and it need not be sent.
      uint8_t iv[32];
      SHA256(tag.data(), 32, iv);
      std::memcpy(m_IV, iv, 16);
      prefix = 32;
      break;
    }
  }
  if (!prefix) {
    LogPrint(eLogInfo, "Garlic: No tags available, will use ElGamal");
    if (!m_Destination) {
      LogPrint(eLogError, "Garlic: Can't use ElGamal for unknown destination");
      return nullptr;
    }
    // ElGamal plaintext: session key in bytes 0-31, random pre-IV in bytes 32-63, zeros after
    // that. The IV is derived by hashing the pre-IV, as it is from a tag on the other path.
    uint8_t block[i2p::crypto::ELGAMAL_DATA_LENGTH] = {};
    std::memcpy(block, m_SessionKey.data(), 32);
    RAND_bytes(block + 32, 32);  // pre-IV
    uint8_t iv[32];
    SHA256(block + 32, 32, iv);
    std::memcpy(m_IV, iv, 16);
    m_Destination->Encrypt(block, buf);
    OPENSSL_cleanse(block, sizeof(block));
    prefix = i2p::crypto::ELGAMAL_BLOCK_LENGTH;
  }
  const size_t len = CreateAESBlock(buf + prefix, room - prefix, msg);
  if (!len) return nullptr;
  // The length field excludes its own 4 bytes. With a 32-byte tag and a 160-byte AES block it
  // holds 192, while the message grows by 196.
  PutBE32(m->GetPayload(), uint32_t(prefix + len));
  m->len += prefix + len + 4;
  m->FillHeader(eI2NPGarlic);
  return m;
}

size_t ElGamalAESSession::CreateAESBlock(uint8_t* buf, size_t len, std::shared_ptr<I2NPMessage> msg) {
  std::unique_ptr<PendingTagBatch> newTags;
  // Only tags in m_SessionTags count, not those awaiting confirmation, so consecutive messages may
  // each carry a new batch until one is confirmed. With m_NumTags 40 the threshold is 40 * 2 / 3 =
  // 26: a batch is made at 26 tags or fewer.
  if (GetOwner() && m_NumTags && int(m_SessionTags.size()) <= m_NumTags * 2 / 3) newTags = GenerateSessionTags();
  const size_t numTags = newTags ? newTags->tags.size() : 0;
  // Tag count, tags, payload size, payload hash and the new-key flag: 40 tags give 2 + 1280 + 4 +
  // 32 + 1 = 1319 bytes. Requiring 16 more keeps the subtraction of offset and 15 below from
  // wrapping around.
  const size_t header = 2 + numTags * 32 + 4 + 32 + 1;
  if (header + 16 > len) return 0;
  PutBE16(buf, uint16_t(numTags));
  size_t offset = 2;
  for (size_t i = 0; i < numTags; i++, offset += 32) std::memcpy(buf + offset, newTags->tags[i].data(), 32);
  uint8_t* payloadSize = buf + offset;
  uint8_t* payloadHash = buf + offset + 4;
  buf[offset + 36] = 0;  // no new session key
  offset += 37;
  // The 15 bytes held back are the most padding the AES block can need.
  const size_t payloadLen = CreateGarlicPayload(buf + offset, len - offset - 15, msg, std::move(newTags));
  if (!payloadLen) return 0;
  PutBE32(payloadSize, uint32_t(payloadLen));
  // Size and hash cover the payload without its padding and must be filled in before the buffer is
  // encrypted in place.
  SHA256(buf + offset, payloadLen, payloadHash);
  size_t blockSize = offset + payloadLen;
  // Rounds up to whole AES blocks: 1319 + 200 = 1519 leaves remainder 15, so one random byte is
  // added to make 1520.
  if (blockSize % 16) {
    const size_t padding = 16 - blockSize % 16;
    RAND_bytes(buf + blockSize, int(padding));
    blockSize += padding;
  }
  m_Encryption.Encrypt(buf, blockSize, m_IV, buf);
  return blockSize;
}

size_t ElGamalAESSession::CreateGarlicPayload(uint8_t* payload, size_t len, std::shared_ptr<I2NPMessage> msg,
                                              std::unique_ptr<PendingTagBatch> newTags) {
  const uint64_t ts = i2p::util::NowMilliseconds();
  uint32_t msgID;
  // This one id goes into the trailer and the DeliveryStatus clove, and keys both the tag batch
  // and the LeaseSet update, so a single confirmation settles them all.
  RAND_bytes(reinterpret_cast<uint8_t*>(&msgID), 4);
  constexpr size_t trailer = 3 + 4 + 8;  // certificate, message id, expiration
  if (len < 1 + trailer) return 0;
  // Trailer space is set aside first, so the cloves can't use it up.
  const size_t cloveRoom = len - trailer;
  size_t size = 1;
  int numCloves = 0;
  auto owner = GetOwner();
  if (owner) {
    // A LeaseSet left unconfirmed past the timeout goes back to the updated state, which makes
    // this same call send it again.
    if (GetLeaseSetUpdateState() == eLeaseSetSubmitted &&
        ts > GetLeaseSetSubmissionTime() + LEASESET_CONFIRMATION_TIMEOUT) {
      SetLeaseSetUpdateState(eLeaseSetUpdated);
      SetSharedRoutingPath(nullptr);  // the path that lost the LeaseSet
    }
    if (newTags || GetLeaseSetUpdateState() == eLeaseSetUpdated) {
      const size_t cloveSize = CreateDeliveryStatusClove(payload + size, cloveRoom - size, msgID);
      if (cloveSize) {
        size += cloveSize;
        numCloves++;
        // A batch is kept only if the clove asking for its confirmation fitted. Otherwise it is
        // discarded on return and its tags are never used for sending, although the message still
        // carries them.
        if (newTags) {
          newTags->msgID = msgID;
          m_UnconfirmedTagsMsgs.insert_or_assign(msgID, std::move(newTags));
        }
        // shared_from_this requires that a session with an owner be held by a shared_ptr.
        owner->RegisterDeliveryStatus(shared_from_this(), msgID);
      } else
        LogPrint(eLogWarning, "Garlic: DeliveryStatus clove was not created");
    }
    if (GetLeaseSetUpdateState() == eLeaseSetUpdated) {
      // A newer update replaces the one in flight, so the owner stops waiting for the old id.
      if (GetLeaseSetUpdateMsgID()) owner->ForgetDeliveryStatus(GetLeaseSetUpdateMsgID());
      SetLeaseSetUpdateState(eLeaseSetSubmitted);
      SetLeaseSetUpdateMsgID(msgID);
      SetLeaseSetSubmissionTime(ts);
      auto leaseSet = owner->GetLeaseSet();
      if (leaseSet) {
        auto store = CreateLocalLeaseSetDatabaseStoreMsg(leaseSet->GetStoreHash(), leaseSet->GetStoreType(),
                                                         leaseSet->GetBuffer(), leaseSet->GetBufferLen(), 0);
        const size_t cloveSize = CreateGarlicClove(payload + size, cloveRoom - size, store, false);
        if (cloveSize) {
          size += cloveSize;
          numCloves++;
        }
      }
    }
  }
  if (msg) {
    const size_t cloveSize = CreateGarlicClove(payload + size, cloveRoom - size, msg,
                                               m_Destination && m_Destination->IsDestination());
    if (!cloveSize) {
      LogPrint(eLogError, "Garlic: Message of ", msg->GetLength(), " bytes does not fit a garlic message");
      return 0;
    }
    size += cloveSize;
    numCloves++;
  }
  std::memset(payload + size, 0, 3);
  size += 3;
  std::memcpy(payload + size, &msgID, 4);
  size += 4;
  PutBE64(payload + size, ts + GARLIC_MESSAGE_EXPIRATION_TIMEOUT);
  size += 8;
  // The clove count comes first in the payload but is known only now, since optional cloves may
  // have been left out.
  payload[0] = uint8_t(numCloves);
  return size;
}

size_t ElGamalAESSession::CreateGarlicClove(uint8_t* buf, size_t len, std::shared_ptr<I2NPMessage> msg,
                                            bool isDestination) {
  if (!msg) return 0;
  // Delivery byte, optional 32-byte destination hash, the message, then 15 bytes: clove id 4,
  // expiration 8, certificate 3.
  const size_t needed = 1 + (isDestination ? 32 : 0) + msg->GetLength() + 15;
  if (needed > len) return 0;
  msg->EnsureChks();  // the clove carries the whole header
  const uint64_t ts = i2p::util::NowMilliseconds();
  size_t offset = 0;
  if (isDestination) {
    buf[offset++] = eGarlicDeliveryTypeDestination << 5;
    std::memcpy(buf + offset, m_Destination->GetIdentity()->GetIdentHash().data(), 32);
    offset += 32;
  } else
    buf[offset++] = 0;
  std::memcpy(buf + offset, msg->GetBuffer(), msg->GetLength());
  offset += msg->GetLength();
  RAND_bytes(buf + offset, 4);  // clove id
  offset += 4;
  PutBE64(buf + offset, ts + GARLIC_MESSAGE_EXPIRATION_TIMEOUT);
  offset += 8;
  std::memset(buf + offset, 0, 3);
  return offset + 3;
}

// Addresses the clove to one of the owner's inbound tunnels by gateway hash and tunnel id, so the
// confirmation returns to us through it. Returns 0 without an owner, an inbound tunnel or enough
// room, and the caller then goes on without a confirmation.
size_t ElGamalAESSession::CreateDeliveryStatusClove(uint8_t* buf, size_t len, uint32_t msgID) {
  auto owner = GetOwner();
  if (!owner) {
    LogPrint(eLogWarning, "Garlic: Missing local LeaseSet");
    return 0;
  }
  auto pool = owner->GetTunnelPool();
  auto inbound = pool ? pool->GetNextInboundTunnel(nullptr, 255) : nullptr;
  if (!inbound) {
    LogPrint(eLogError, "Garlic: No inbound tunnels in the pool for DeliveryStatus");
    return 0;
  }
  auto msg = CreateSealedDeliveryStatus(msgID);
  if (!msg) return 0;
  const size_t needed = 1 + 32 + 4 + msg->GetLength() + 15;
  if (needed > len) return 0;
  const uint64_t ts = i2p::util::NowMilliseconds();
  size_t offset = 0;
  buf[offset++] = eGarlicDeliveryTypeTunnel << 5;
  std::memcpy(buf + offset, inbound->GetNextIdentHash(), 32);
  offset += 32;
  PutBE32(buf + offset, inbound->GetNextTunnelID());
  offset += 4;
  std::memcpy(buf + offset, msg->GetBuffer(), msg->GetLength());
  offset += msg->GetLength();
  RAND_bytes(buf + offset, 4);
  offset += 4;
  PutBE64(buf + offset, ts + GARLIC_MESSAGE_EXPIRATION_TIMEOUT);
  offset += 8;
  std::memset(buf + offset, 0, 3);
  return offset + 3;
}

std::unique_ptr<ElGamalAESSession::PendingTagBatch> ElGamalAESSession::GenerateSessionTags() {
  auto batch = std::make_unique<PendingTagBatch>();
  const uint32_t ts = uint32_t(i2p::util::NowSeconds());
  batch->creationTime = ts;
  batch->tags.resize(size_t(m_NumTags));
  for (auto& tag : batch->tags) {
    RAND_bytes(tag.data(), 32);
    tag.creationTime = ts;
  }
  return batch;
}

// Moves a confirmed batch to the usable tags. Unknown ids are ignored, and a batch confirmed after
// its tags have expired is dropped. Needs m_Mutex held.
void ElGamalAESSession::ConfirmTags(uint32_t msgID) {
  auto it = m_UnconfirmedTagsMsgs.find(msgID);
  if (it == m_UnconfirmedTagsMsgs.end()) return;
  const uint64_t ts = i2p::util::NowSeconds();
  if (ts < it->second->creationTime + uint64_t(OUTGOING_TAGS_EXPIRATION_TIMEOUT))
    for (const auto& tag : it->second->tags) m_SessionTags.push_back(tag);
  m_UnconfirmedTagsMsgs.erase(it);
}

bool ElGamalAESSession::MessageConfirmed(uint32_t msgID) {
  std::lock_guard<std::mutex> l(m_Mutex);
  ConfirmTags(msgID);
  // Zero also stands for "no update pending", so a message id of 0 counts as a LeaseSet
  // confirmation only while one is submitted.
  if (msgID == GetLeaseSetUpdateMsgID() && (msgID || GetLeaseSetUpdateState() == eLeaseSetSubmitted)) {
    SetLeaseSetUpdateState(eLeaseSetUpToDate);
    SetLeaseSetUpdateMsgID(0);
    LogPrint(eLogInfo, "Garlic: LeaseSet update confirmed");
  } else
    CleanupExpiredTagsLocked();
  return true;
}

bool ElGamalAESSession::CleanupExpiredTags() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return CleanupExpiredTagsLocked();
}

// Returns false once neither usable tags nor pending batches remain.
bool ElGamalAESSession::CleanupExpiredTagsLocked() {
  const uint64_t ts = i2p::util::NowSeconds();
  for (auto it = m_SessionTags.begin(); it != m_SessionTags.end();)
    if (ts >= it->creationTime + uint64_t(OUTGOING_TAGS_EXPIRATION_TIMEOUT))
      it = m_SessionTags.erase(it);
    else
      ++it;
  CleanupUnconfirmedTagsLocked();
  ExpireLeaseSetConfirmation(ts);
  return !m_SessionTags.empty() || !m_UnconfirmedTagsMsgs.empty();
}

bool ElGamalAESSession::CleanupUnconfirmedTags() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return CleanupUnconfirmedTagsLocked();
}

// Drops batches whose confirmation is overdue and has the owner forget their ids. Returns true if
// at least one was dropped.
bool ElGamalAESSession::CleanupUnconfirmedTagsLocked() {
  bool ret = false;
  const uint64_t ts = i2p::util::NowSeconds();
  auto owner = GetOwner();
  for (auto it = m_UnconfirmedTagsMsgs.begin(); it != m_UnconfirmedTagsMsgs.end();)
    if (ts >= it->second->creationTime + uint64_t(OUTGOING_TAGS_CONFIRMATION_TIMEOUT)) {
      if (owner) owner->ForgetDeliveryStatus(it->first);
      it = m_UnconfirmedTagsMsgs.erase(it);
      ret = true;
    } else
      ++it;
  return ret;
}

// Tags still awaiting confirmation are not counted.
int ElGamalAESSession::GetNumOutgoingTags() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return int(m_SessionTags.size());
}

size_t ElGamalAESSession::GetNumPendingBatches() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_UnconfirmedTagsMsgs.size();
}

// Takes the lock because WrapSingleMessage reads and changes the LeaseSet state under it.
void ElGamalAESSession::MarkLeaseSetUpdated() {
  std::lock_guard<std::mutex> l(m_Mutex);
  GarlicRoutingSession::MarkLeaseSetUpdated();
}

}  // namespace garlic
}  // namespace i2p
