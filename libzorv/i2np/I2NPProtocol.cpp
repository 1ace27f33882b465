/*
 * Allocates I2NP messages, reads and writes their headers and builds the network database, status
 * and tunnel gateway messages the router sends. A message is one buffer in which offset marks the
 * header and len the end of the data, both counted from the start of the buffer, so the space
 * before offset can later take another header. The builders share one order: pick a buffer size,
 * write the payload, raise len by the bytes written, then call FillHeader, which works from the
 * final len. Buffers are not zero-filled, so the bytes covered by len must be written before the
 * message is sent.
 */
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPMessageOfLength.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/BigEndian.h"
#include "util/Gzip.h"
#include "util/Log.h"
#include "router/RouterContext.h"  // upward: a delivery-status message carries the router's network id
#include "data/RouterInfo.h"
#include "crypto/Sha256.h"
#include "util/Timestamp.h"
#include "util/util.h"

namespace i2p {

using i2p::util::BufBE16;
using i2p::util::BufBE32;
using i2p::util::BufBE64;
using i2p::util::PutBE16;
using i2p::util::PutBE32;
using i2p::util::PutBE64;

// Message ids come from the cryptographic source in batches: one call (and its fork check,
// a system call) per 64 ids instead of one per message.
static uint32_t RandomMsgID() {
  constexpr int kBatch = 64;
  thread_local uint32_t ids[kBatch];
  // Starting at kBatch makes a thread's first call fill its array. Ids 0 to 63 then serve 64 calls
  // and the 65th draws again; being thread-local, the batch needs no lock.
  thread_local int next = kBatch;
  if (next == kBatch) {
    RAND_bytes(reinterpret_cast<uint8_t*>(ids), sizeof(ids));
    next = 0;
  }
  return ids[next++];
}

// ---------------------------------------------------------------------------------------
// Message and header

void I2NPMessage::SetMsgID(uint32_t msgID) { PutBE32(GetHeader() + I2NP_HEADER_MSGID_OFFSET, msgID); }
uint32_t I2NPMessage::GetMsgID() const { return BufBE32(GetHeader() + I2NP_HEADER_MSGID_OFFSET); }
void I2NPMessage::SetExpiration(uint64_t expiration) {
  PutBE64(GetHeader() + I2NP_HEADER_EXPIRATION_OFFSET, expiration);
}
uint64_t I2NPMessage::GetExpiration() const { return BufBE64(GetHeader() + I2NP_HEADER_EXPIRATION_OFFSET); }
void I2NPMessage::SetSize(uint16_t size) { PutBE16(GetHeader() + I2NP_HEADER_SIZE_OFFSET, size); }
uint16_t I2NPMessage::GetSize() const { return BufBE16(GetHeader() + I2NP_HEADER_SIZE_OFFSET); }

// The checksum is the first byte of the payload's SHA-256 hash. It covers the payload as it
// stands, so a later change to the payload needs another call.
void I2NPMessage::UpdateChks() {
  uint8_t hash[32];
  i2p::crypto::Sha256Hash(GetPayload(), GetPayloadLength(), hash);
  SetChks(hash[0]);
  chksDeferred = false;
}

// Takes all of the data or none: with too little room the message stays unchanged. The header's
// size field is not touched, so FillHeader or UpdateSize has to follow.
bool I2NPMessage::Append(const uint8_t* data, size_t size) {
  if (size > GetRoom()) return false;
  if (size) std::memcpy(buf + len, data, size);
  len += size;
  return true;
}

// A msgID of 0 asks for a random id. Without checksum the checksum byte is left as it is and any
// deferral is cancelled, so a caller that wants it computed later calls DeferChks after this, as
// CreateI2NPMessage does.
void I2NPMessage::FillHeader(uint8_t type, uint32_t msgID, bool checksum) {
  SetTypeID(type);
  SetMsgID(msgID ? msgID : RandomMsgID());
  SetExpiration(i2p::util::NowMilliseconds() + I2NP_MESSAGE_EXPIRATION_TIMEOUT);
  UpdateSize();
  if (checksum)
    UpdateChks();
  else
    chksDeferred = false;
}

// A message counts as expired when it is too old and also when its expiration lies too far ahead.
// The tolerances are added on both sides instead of subtracted, so unsigned times near zero do not
// wrap.
bool I2NPMessage::IsExpired(uint64_t ts) const {
  const uint64_t expiration = GetExpiration();
  return ts > expiration + I2NP_MESSAGE_CLOCK_SKEW_PAST ||
         ts + I2NP_MESSAGE_CLOCK_SKEW_FUTURE < expiration;
}

bool I2NPMessage::IsExpired() const { return IsExpired(i2p::util::NowMilliseconds()); }

// ---------------------------------------------------------------------------------------
// Allocation

namespace {
// The message owns its buffer, so both are freed together. make_shared remembers this concrete
// type, so m_Storage is released even when the last owner holds a pointer to the base.
struct I2NPMessageOfLength : public I2NPMessage {
  explicit I2NPMessageOfLength(size_t size)
      : m_Storage(std::make_unique_for_overwrite<uint8_t[]>(size + I2NP_BUFFER_SLACK)) {
    buf = m_Storage.get();
    maxLen = size;
  }
  std::unique_ptr<uint8_t[]> m_Storage;
};
}  // namespace

// A request above I2NP_MAX_MESSAGE_SIZE is cut to it without an error, so a caller with input of
// unknown length compares it with GetRoom before writing.
std::shared_ptr<I2NPMessage> NewI2NPMessageOfLength(size_t bufferLen) {
  return std::make_shared<I2NPMessageOfLength>(std::min(bufferLen, I2NP_MAX_MESSAGE_SIZE));
}

std::shared_ptr<I2NPMessage> NewI2NPShortMessage() { return NewI2NPMessageOfLength(I2NP_MAX_SHORT_MESSAGE_SIZE); }

std::shared_ptr<I2NPMessage> NewI2NPMediumMessage() { return NewI2NPMessageOfLength(I2NP_MAX_MEDIUM_MESSAGE_SIZE); }

std::shared_ptr<I2NPMessage> NewI2NPLongMessage() { return NewI2NPMessageOfLength(I2NP_MAX_MESSAGE_SIZE); }

// Picks the smallest of three sizes that holds the payload plus the header and the space before
// it. Anything above the medium size gets the long buffer, even if that is still too small, so
// callers with unbounded input check GetRoom.
std::shared_ptr<I2NPMessage> NewI2NPMessage(size_t payloadLen) {
  const size_t needed = payloadLen + I2NP_MESSAGE_OFFSET + I2NP_HEADER_SIZE;
  if (needed <= I2NP_MAX_SHORT_MESSAGE_SIZE) return NewI2NPShortMessage();
  if (needed <= I2NP_MAX_MEDIUM_MESSAGE_SIZE) return NewI2NPMediumMessage();
  return NewI2NPLongMessage();
}

// The pools of tunnel messages live as long as the process (messages may outlive every
// component); the tunnels service purges the free buffers now and then.
namespace {
// As I2NPMessageBuffer, without zero-filling a buffer taken again and again.
template <size_t Size>
struct PooledI2NPMessageBuffer : public I2NPMessage {
  PooledI2NPMessageBuffer() {
    buf = m_Buffer;
    maxLen = Size;
  }
  alignas(16) uint8_t m_Buffer[Size + I2NP_BUFFER_SLACK];
};
using TunnelEndpointBuffer = PooledI2NPMessageBuffer<I2NP_TUNNEL_ENPOINT_MESSAGE_SIZE>;
using TunnelMessageBuffer = PooledI2NPMessageBuffer<I2NP_TUNNEL_MESSAGE_SIZE>;
// Allocated once and never deleted: a static object would be destroyed at exit while messages
// might still have to be returned to it.
i2p::util::MemoryPoolMt<TunnelEndpointBuffer>& TunnelEndpointPool() {
  static auto* pool = new i2p::util::MemoryPoolMt<TunnelEndpointBuffer>();
  return *pool;
}
i2p::util::MemoryPoolMt<TunnelMessageBuffer>& TunnelMessagePool() {
  static auto* pool = new i2p::util::MemoryPoolMt<TunnelMessageBuffer>();
  return *pool;
}
}  // namespace

std::shared_ptr<I2NPMessage> NewI2NPTunnelMessage(bool endpoint) {
  if (endpoint) return TunnelEndpointPool().AcquireSharedMt();
  return TunnelMessagePool().AcquireSharedMt();
}

void PurgeI2NPTunnelMessagePools() {
  TunnelEndpointPool().CleanUpMt();
  TunnelMessagePool().CleanUpMt();
}

std::shared_ptr<I2NPMessage> CreateI2NPMessage(uint8_t type, const uint8_t* buf, size_t len, uint32_t replyMsgID) {
  auto msg = NewI2NPMessageOfLength(I2NP_MESSAGE_OFFSET + I2NP_HEADER_SIZE + len);
  if (len > msg->GetRoom()) {
    LogPrint(eLogError, "I2NP: Message length ", len, " exceeds max length ", msg->maxLen);
    len = msg->GetRoom();
  }
  msg->Append(buf, len);
  // Transports carry the short header, which has no checksum: it is written only where the
  // whole header leaves the router (a tunnel gateway, a gateway message, a garlic clove).
  msg->FillHeader(type, replyMsgID, false);
  msg->SetChks(0);
  msg->DeferChks();
  return msg;
}

// Here buf already begins with the I2NP header, unlike in CreateI2NPMessage, and is copied
// unchanged. An input that is too long still yields a message, not null, but one without the data
// and without from.
std::shared_ptr<I2NPMessage> CreateI2NPMessageFromBuffer(const uint8_t* buf, size_t len,
                                                         std::shared_ptr<i2p::tunnel::InboundTunnel> from) {
  auto msg = NewI2NPLongMessage();
  if (I2NP_MESSAGE_OFFSET + len <= I2NP_MAX_MESSAGE_SIZE - 1) {
    std::memcpy(msg->buf + I2NP_MESSAGE_OFFSET, buf, len);
    msg->len = I2NP_MESSAGE_OFFSET + len;
    msg->from = std::move(from);
  } else
    LogPrint(eLogError, "I2NP: Message length ", len, " exceeds max length");
  return msg;
}

std::shared_ptr<I2NPMessage> CopyI2NPMessage(const std::shared_ptr<I2NPMessage>& msg) {
  if (!msg) return nullptr;
  auto newMsg = NewI2NPMessage(msg->len);
  if (msg->len > newMsg->maxLen) return nullptr;  // a message never outgrows the long buffer
  // Keeping the offset keeps the space before the header, which CreateTunnelGatewayMsg can use in
  // place; the bytes in that space are not copied, and neither is onDrop.
  newMsg->offset = msg->offset;
  std::memcpy(newMsg->buf + msg->offset, msg->buf + msg->offset, msg->len - msg->offset);
  newMsg->len = msg->len;
  newMsg->from = msg->from;
  newMsg->chksDeferred = msg->chksDeferred;
  return newMsg;
}

// Returns the length the header claims, header included, but never more than len: a header that is
// cut short or claims too much yields len itself. With a size field of 100 in a 500-byte buffer
// the result is 100 + I2NP_HEADER_SIZE.
size_t GetI2NPMessageLength(const uint8_t* msg, size_t len) {
  if (len < I2NP_HEADER_SIZE_OFFSET + 2) {
    LogPrint(eLogError, "I2NP: Message length ", len, " is smaller than header");
    return len;
  }
  const size_t l = BufBE16(msg + I2NP_HEADER_SIZE_OFFSET) + I2NP_HEADER_SIZE;
  if (l > len) {
    LogPrint(eLogError, "I2NP: Message length ", l, " exceeds buffer length ", len);
    return len;
  }
  return l;
}

// ---------------------------------------------------------------------------------------
// Local router hook

namespace {
std::mutex g_LocalRouterInfoMutex;
LocalRouterInfoSource g_LocalRouterInfoSource;
}  // namespace

void SetLocalRouterInfoSource(LocalRouterInfoSource source) {
  std::lock_guard<std::mutex> l(g_LocalRouterInfoMutex);
  g_LocalRouterInfoSource = std::move(source);
}

std::shared_ptr<const i2p::data::RouterInfo> GetLocalRouterInfo() {
  LocalRouterInfoSource source;
  {
    // The source is copied under the lock and called after it is released, so a slow source blocks
    // nobody here and one that calls back into these functions does not deadlock.
    std::lock_guard<std::mutex> l(g_LocalRouterInfoMutex);
    source = g_LocalRouterInfoSource;
  }
  return source ? source() : nullptr;
}

static i2p::data::IdentHash GetLocalIdentHash() {
  auto ri = GetLocalRouterInfo();
  return ri ? ri->GetIdentHash() : i2p::data::IdentHash();
}

// ---------------------------------------------------------------------------------------
// Builders

std::shared_ptr<I2NPMessage> CreateDeliveryStatusMsg(uint32_t msgID) {
  auto m = NewI2NPShortMessage();
  uint8_t* payload = m->GetPayload();
  // A nonzero id confirms that message and carries the wall-clock time. With 0 nothing is
  // confirmed: the id is random and the time field carries the network id instead.
  if (msgID) {
    PutBE32(payload, msgID);
    PutBE64(payload + 4, i2p::util::NowMilliseconds());
  } else {
    PutBE32(payload, RandomMsgID());
    PutBE64(payload + 4, uint64_t(int64_t(i2p::context.GetNetID())));
  }
  m->len += 12;
  m->FillHeader(eI2NPDeliveryStatus);
  return m;
}

std::shared_ptr<I2NPMessage> CreateTunnelTestMsg(uint32_t msgID) {
  auto m = NewI2NPShortMessage();
  uint8_t* payload = m->GetPayload();
  PutBE32(payload, msgID);
  // A monotonic reading lets the round trip be measured across clock changes, but it means
  // something only to the host that took it.
  PutBE64(payload + 4, i2p::util::MonotonicMicroseconds());
  m->len += 12;
  m->FillHeader(eI2NPTunnelTest);
  return m;
}

std::shared_ptr<I2NPMessage> CreateRouterInfoDatabaseLookupMsg(const uint8_t* key, const uint8_t* from,
                                                               uint32_t replyTunnelID, bool exploratory,
                                                               const std::set<i2p::data::IdentHash>* excludedPeers) {
  size_t cnt = excludedPeers ? excludedPeers->size() : 0;
  if (cnt > MAX_NUM_ROUTERINFO_EXCLUDED_PEERS) {
    LogPrint(eLogWarning, "I2NP: Too many peers to exclude ", cnt, " for DatabaseLookup, only ",
             MAX_NUM_ROUTERINFO_EXCLUDED_PEERS, " sent");
    cnt = MAX_NUM_ROUTERINFO_EXCLUDED_PEERS;
  }
  auto m = cnt > 7 ? NewI2NPLongMessage() : NewI2NPShortMessage();
  uint8_t* buf = m->GetPayload();
  std::memcpy(buf, key, 32);
  std::memcpy(buf + 32, from, 32);
  buf += 64;
  uint8_t flag = exploratory ? DATABASE_LOOKUP_TYPE_EXPLORATORY_LOOKUP : DATABASE_LOOKUP_TYPE_ROUTERINFO_LOOKUP;
  // The tunnel id is present only when the delivery flag is set, so the peer count sits at payload
  // byte 65 without a reply tunnel and at 69 with one.
  if (replyTunnelID) {
    *buf++ = flag | DATABASE_LOOKUP_DELIVERY_FLAG;
    PutBE32(buf, replyTunnelID);
    buf += 4;
  } else
    *buf++ = flag;
  PutBE16(buf, uint16_t(cnt));
  buf += 2;
  if (excludedPeers) {
    size_t i = 0;
    for (auto it = excludedPeers->begin(); i < cnt; ++it, ++i) {
      std::memcpy(buf, it->data(), 32);
      buf += 32;
    }
  }
  m->len += buf - m->GetPayload();
  m->FillHeader(eI2NPDatabaseLookup);
  return m;
}

std::shared_ptr<I2NPMessage> CreateLeaseSetDatabaseLookupMsg(const i2p::data::IdentHash& dest,
                                                             const std::set<i2p::data::IdentHash>& excludedFloodfills,
                                                             uint32_t replyTunnelID, const uint8_t* replyGateway,
                                                             const uint8_t* replyKey, const uint8_t* replyTag) {
  size_t cnt = excludedFloodfills.size();
  // Unlike in the RouterInfo lookup, a set above the limit is left out whole instead of being
  // shortened.
  if (cnt > MAX_NUM_LEASESET_EXCLUDED_PEERS) {
    LogPrint(eLogWarning, "I2NP: Too many peers to exclude ", cnt, " for DatabaseLookup");
    cnt = 0;
  }
  auto m = cnt > 7 ? NewI2NPLongMessage() : NewI2NPShortMessage();
  uint8_t* buf = m->GetPayload();
  std::memcpy(buf, dest.data(), 32);
  std::memcpy(buf + 32, replyGateway, 32);
  buf += 64;
  *buf++ = DATABASE_LOOKUP_DELIVERY_FLAG | DATABASE_LOOKUP_ECIES_FLAG | DATABASE_LOOKUP_TYPE_LEASESET_LOOKUP;
  PutBE32(buf, replyTunnelID);
  buf += 4;
  PutBE16(buf, uint16_t(cnt));
  buf += 2;
  if (cnt)
    for (const auto& it : excludedFloodfills) {
      std::memcpy(buf, it.data(), 32);
      buf += 32;
    }
  // The key and tag are for encrypting the reply: 32 + 1 + 8 = 41 bytes behind the peers. With 7
  // peers the payload is 71 + 224 + 41 = 336 bytes.
  std::memcpy(buf, replyKey, 32);
  buf[32] = 1;  // one tag
  std::memcpy(buf + 33, replyTag, 8);
  buf += 41;
  m->len += buf - m->GetPayload();
  m->FillHeader(eI2NPDatabaseLookup);
  return m;
}

std::shared_ptr<I2NPMessage> CreateDatabaseSearchReplyMsg(const i2p::data::IdentHash& ident,
                                                          const std::vector<i2p::data::IdentHash>& routers) {
  size_t num = routers.size();
  if (num > MAX_NUM_SEARCH_REPLY_PEERS) {
    LogPrint(eLogWarning, "I2NP: Too many peers ", num, " for DatabaseSearchReply, only ",
             MAX_NUM_SEARCH_REPLY_PEERS, " sent");
    num = MAX_NUM_SEARCH_REPLY_PEERS;
  }
  auto m = NewI2NPMessage(32 + 1 + 32 * num + 32);
  uint8_t* buf = m->GetPayload();
  std::memcpy(buf, ident.data(), 32);
  buf[32] = uint8_t(num);
  buf += 33;
  for (size_t i = 0; i < num; i++) {
    std::memcpy(buf, routers[i].data(), 32);
    buf += 32;
  }
  // The answering router's own hash closes the message; for 3 peers the payload is 32 + 1 + 96 +
  // 32 = 161 bytes.
  std::memcpy(buf, GetLocalIdentHash().data(), 32);
  buf += 32;
  m->len += buf - m->GetPayload();
  m->FillHeader(eI2NPDatabaseSearchReply);
  return m;
}

std::shared_ptr<I2NPMessage> CreateRouterInfoDatabaseStoreMsg(std::shared_ptr<const i2p::data::RouterInfo> router,
                                                              uint32_t replyToken, uint32_t replyTunnelID,
                                                              const uint8_t* replyGateway) {
  if (!router) router = GetLocalRouterInfo();
  if (!router || !router->GetBuffer()) {
    LogPrint(eLogError, "I2NP: Invalid RouterInfo buffer for DatabaseStore");
    return nullptr;
  }
  auto m = NewI2NPShortMessage();
  uint8_t* payload = m->GetPayload();
  std::memcpy(payload + DATABASE_STORE_KEY_OFFSET, router->GetIdentHash().data(), 32);
  payload[DATABASE_STORE_TYPE_OFFSET] = 0;  // RouterInfo
  PutBE32(payload + DATABASE_STORE_REPLY_TOKEN_OFFSET, replyToken);
  uint8_t* buf = payload + DATABASE_STORE_HEADER_SIZE;
  // A zero token asks for no confirmation, and the 36-byte reply block is left out. Without a
  // gateway, tunnel 0 and our own hash ask for a direct reply.
  if (replyToken) {
    if (replyGateway) {
      PutBE32(buf, replyTunnelID);
      std::memcpy(buf + 4, replyGateway, 32);
    } else {
      PutBE32(buf, 0);
      std::memcpy(buf + 4, GetLocalIdentHash().data(), 32);
    }
    buf += 36;
  }
  // The compressed size is known only later, so its two bytes are reserved here and filled in
  // after compression.
  uint8_t* sizePtr = buf;
  buf += 2;
  // len is raised before compressing because GetRoom must count only the space behind the fields
  // written so far.
  m->len += buf - payload;
  const uint8_t* ri = router->GetBuffer();
  const size_t riLen = router->GetBufferLen();
  size_t size;
  // A short RouterInfo is wrapped uncompressed, which saves the deflate work; the limit applies to
  // the fields already written plus the raw RouterInfo.
  if (size_t(buf - payload) + riLen <= DATABASE_STORE_STORED_GZIP_LIMIT)
    size = i2p::util::GzipWrapStored(ri, riLen, buf, m->GetRoom());
  else {
    i2p::util::GzipDeflater deflater;
    size = deflater.Deflate(ri, riLen, buf, m->GetRoom());
  }
  if (!size) return nullptr;
  PutBE16(sizePtr, uint16_t(size));
  m->len += size;
  m->FillHeader(eI2NPDatabaseStore);
  return m;
}

static std::shared_ptr<I2NPMessage> CreateDatabaseStoreMsg(const i2p::data::IdentHash& key, uint8_t storeType,
                                                           const uint8_t* leaseSet, size_t leaseSetLen,
                                                           uint32_t replyToken, uint32_t replyTunnelID,
                                                           const uint8_t* replyGateway) {
  if (!leaseSet) return nullptr;
  const bool withReply = replyToken && replyGateway;
  const size_t payloadLen = DATABASE_STORE_HEADER_SIZE + (withReply ? 36 : 0) + leaseSetLen;
  auto m = NewI2NPMessage(payloadLen);
  // A lease set that does not fit is refused, not cut, since a partial one would be useless to the
  // receiver.
  if (payloadLen > m->GetRoom()) {
    LogPrint(eLogError, "I2NP: LeaseSet of ", leaseSetLen, " bytes is too long for DatabaseStore");
    return nullptr;
  }
  uint8_t* payload = m->GetPayload();
  std::memcpy(payload + DATABASE_STORE_KEY_OFFSET, key.data(), 32);
  payload[DATABASE_STORE_TYPE_OFFSET] = storeType;
  PutBE32(payload + DATABASE_STORE_REPLY_TOKEN_OFFSET, replyToken);
  size_t pos = DATABASE_STORE_HEADER_SIZE;
  if (withReply) {
    PutBE32(payload + pos, replyTunnelID);
    std::memcpy(payload + pos + 4, replyGateway, 32);
    pos += 36;
  }
  // Unlike a RouterInfo, the lease set goes in as it is, with no size field and no compression.
  std::memcpy(payload + pos, leaseSet, leaseSetLen);
  m->len += payloadLen;
  m->FillHeader(eI2NPDatabaseStore);
  return m;
}

std::shared_ptr<I2NPMessage> CreateLeaseSetDatabaseStoreMsg(const i2p::data::IdentHash& key, uint8_t storeType,
                                                            const uint8_t* leaseSet, size_t leaseSetLen) {
  return CreateDatabaseStoreMsg(key, storeType, leaseSet, leaseSetLen, 0, 0, nullptr);
}

std::shared_ptr<I2NPMessage> CreateLocalLeaseSetDatabaseStoreMsg(const i2p::data::IdentHash& storeHash,
                                                                 uint8_t storeType, const uint8_t* leaseSet,
                                                                 size_t leaseSetLen, uint32_t replyToken,
                                                                 uint32_t replyTunnelID, const uint8_t* replyGateway) {
  return CreateDatabaseStoreMsg(storeHash, storeType, leaseSet, leaseSetLen, replyToken, replyTunnelID,
                                replyGateway);
}

std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, const uint8_t* buf, size_t len) {
  auto msg = NewI2NPMessage(len + TUNNEL_GATEWAY_HEADER_SIZE);
  if (TUNNEL_GATEWAY_HEADER_SIZE + len > msg->GetRoom()) {
    LogPrint(eLogError, "I2NP: Tunnel gateway buffer overflow ", msg->maxLen);
    len = msg->GetRoom() - TUNNEL_GATEWAY_HEADER_SIZE;
  }
  uint8_t* payload = msg->GetPayload();
  PutBE32(payload + TUNNEL_GATEWAY_HEADER_TUNNELID_OFFSET, tunnelID);
  PutBE16(payload + TUNNEL_GATEWAY_HEADER_LENGTH_OFFSET, uint16_t(len));
  std::memcpy(payload + TUNNEL_GATEWAY_HEADER_SIZE, buf, len);
  msg->len += TUNNEL_GATEWAY_HEADER_SIZE + len;
  msg->FillHeader(eI2NPTunnelGateway);
  return msg;
}

std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return nullptr;
  msg->EnsureChks();  // the whole header travels inside the gateway message
  // Reuses the message when there is enough space before its header. The result is then the same
  // object, so the caller's msg has turned into the gateway message.
  if (msg->offset >= I2NP_HEADER_SIZE + TUNNEL_GATEWAY_HEADER_SIZE) {
    // in place: the gateway header goes in front of the old header
    const size_t len = msg->GetLength();
    uint8_t* payload = msg->GetBuffer() - TUNNEL_GATEWAY_HEADER_SIZE;
    PutBE32(payload + TUNNEL_GATEWAY_HEADER_TUNNELID_OFFSET, tunnelID);
    PutBE16(payload + TUNNEL_GATEWAY_HEADER_LENGTH_OFFSET, uint16_t(len));
    // len counts from the start of the buffer and stays: lowering offset alone makes the message
    // longer by both headers.
    msg->offset -= I2NP_HEADER_SIZE + TUNNEL_GATEWAY_HEADER_SIZE;
    msg->FillHeader(eI2NPTunnelGateway);
    return msg;
  }
  auto newMsg = CreateTunnelGatewayMsg(tunnelID, msg->GetBuffer(), msg->GetLength());
  newMsg->onDrop = msg->onDrop;
  return newMsg;
}

std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, uint8_t msgType, const uint8_t* buf,
                                                    size_t len, uint32_t replyMsgID) {
  const size_t gatewayMsgOffset = I2NP_HEADER_SIZE + TUNNEL_GATEWAY_HEADER_SIZE;
  auto msg = NewI2NPMessage(len + gatewayMsgOffset);
  // offset and len move together, which puts the inner message behind the space kept for the outer
  // header and the gateway header.
  msg->offset += gatewayMsgOffset;
  msg->len += gatewayMsgOffset;
  if (len > msg->GetRoom()) {
    LogPrint(eLogError, "I2NP: Tunnel gateway buffer overflow ", msg->maxLen);
    len = msg->GetRoom();
  }
  msg->Append(buf, len);
  msg->FillHeader(msgType, replyMsgID);  // the inner message
  const size_t innerLen = msg->GetLength();
  uint8_t* payload = msg->GetBuffer() - TUNNEL_GATEWAY_HEADER_SIZE;
  PutBE32(payload + TUNNEL_GATEWAY_HEADER_TUNNELID_OFFSET, tunnelID);
  PutBE16(payload + TUNNEL_GATEWAY_HEADER_LENGTH_OFFSET, uint16_t(innerLen));
  // The inner message is complete at this point, so offset can return to the outer header. Filled
  // earlier, the outer header would miss the inner message's final size.
  msg->offset -= gatewayMsgOffset;
  msg->FillHeader(eI2NPTunnelGateway);
  return msg;
}

std::shared_ptr<I2NPMessage> CreateEmptyTunnelDataMsg(bool endpoint) {
  auto msg = NewI2NPTunnelMessage(endpoint);
  // The bytes counted here are not cleared and the header is not filled; the caller must write
  // both before sending.
  msg->len += TUNNEL_DATA_MSG_SIZE_WITH_ID;
  return msg;
}

}  // namespace i2p
