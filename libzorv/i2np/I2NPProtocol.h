#ifndef ZORV_I2NP_PROTOCOL_H
#define ZORV_I2NP_PROTOCOL_H

// I2NP messages: the message object in one block with its buffer, the 16-byte header, the
// expiry test and the builders of the router's standard messages.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "data/Identity.h"

namespace i2p {

namespace tunnel {
class InboundTunnel;
}
namespace data {
class RouterInfo;
}

// Header, 16 bytes, big-endian numbers
constexpr size_t I2NP_HEADER_TYPEID_OFFSET = 0;
constexpr size_t I2NP_HEADER_MSGID_OFFSET = 1;
constexpr size_t I2NP_HEADER_EXPIRATION_OFFSET = 5;
constexpr size_t I2NP_HEADER_SIZE_OFFSET = 13;
constexpr size_t I2NP_HEADER_CHKS_OFFSET = 15;
constexpr size_t I2NP_HEADER_SIZE = 16;
constexpr size_t I2NP_MESSAGE_OFFSET = 2;  // room in front of a new message's header

// Buffer sizes: the builders' three, and the tunnels service's two
constexpr size_t I2NP_MAX_SHORT_MESSAGE_SIZE = 4096;
constexpr size_t I2NP_MAX_MEDIUM_MESSAGE_SIZE = 16384;
constexpr size_t I2NP_MAX_MESSAGE_SIZE = 62708;
constexpr size_t I2NP_TUNNEL_MESSAGE_SIZE = 1078;
constexpr size_t I2NP_TUNNEL_ENPOINT_MESSAGE_SIZE = 2106;
constexpr size_t I2NP_BUFFER_SLACK = 32;

constexpr uint64_t I2NP_MESSAGE_EXPIRATION_TIMEOUT = 8000;  // ms from now for a new message
constexpr uint64_t I2NP_MESSAGE_CLOCK_SKEW_PAST = 60000;    // still accepted this long after expiry
constexpr uint64_t I2NP_MESSAGE_CLOCK_SKEW_FUTURE = 180000; // refused when expiring further ahead

// TunnelGateway: tunnel id (4), length (2)
constexpr size_t TUNNEL_GATEWAY_HEADER_TUNNELID_OFFSET = 0;
constexpr size_t TUNNEL_GATEWAY_HEADER_LENGTH_OFFSET = 4;
constexpr size_t TUNNEL_GATEWAY_HEADER_SIZE = 6;
constexpr size_t TUNNEL_DATA_MSG_SIZE_WITH_ID = 1028;  // tunnel id and 1024 bytes

// DatabaseStore: key (32), type (1), reply token (4)
constexpr size_t DATABASE_STORE_KEY_OFFSET = 0;
constexpr size_t DATABASE_STORE_TYPE_OFFSET = 32;
constexpr size_t DATABASE_STORE_REPLY_TOKEN_OFFSET = 33;
constexpr size_t DATABASE_STORE_HEADER_SIZE = 37;
constexpr size_t DATABASE_STORE_STORED_GZIP_LIMIT = 940;  // up to here a RouterInfo is stored, not deflated

// DatabaseLookup flags
constexpr uint8_t DATABASE_LOOKUP_DELIVERY_FLAG = 0x01;
constexpr uint8_t DATABASE_LOOKUP_ENCRYPTION_FLAG = 0x02;
constexpr uint8_t DATABASE_LOOKUP_ECIES_FLAG = 0x10;
constexpr uint8_t DATABASE_LOOKUP_TYPE_FLAGS_MASK = 0x0C;
constexpr uint8_t DATABASE_LOOKUP_TYPE_NORMAL_LOOKUP = 0;
constexpr uint8_t DATABASE_LOOKUP_TYPE_LEASESET_LOOKUP = 0x04;
constexpr uint8_t DATABASE_LOOKUP_TYPE_ROUTERINFO_LOOKUP = 0x08;
constexpr uint8_t DATABASE_LOOKUP_TYPE_EXPLORATORY_LOOKUP = 0x0C;
constexpr size_t MAX_NUM_LEASESET_EXCLUDED_PEERS = 512;
// Largest lists that fit the long buffer or the 1-byte count.
constexpr size_t MAX_NUM_ROUTERINFO_EXCLUDED_PEERS = 1956;
constexpr size_t MAX_NUM_SEARCH_REPLY_PEERS = 255;

enum I2NPMessageType : uint8_t {
  eI2NPDatabaseStore = 1,
  eI2NPDatabaseLookup = 2,
  eI2NPDatabaseSearchReply = 3,
  eI2NPDeliveryStatus = 10,
  eI2NPGarlic = 11,
  eI2NPTunnelData = 18,
  eI2NPTunnelGateway = 19,
  eI2NPData = 20,
  eI2NPTunnelBuild = 21,
  eI2NPTunnelBuildReply = 22,
  eI2NPVariableTunnelBuild = 23,
  eI2NPVariableTunnelBuildReply = 24,
  eI2NPShortTunnelBuild = 25,
  eI2NPShortTunnelBuildReply = 26,
  eI2NPTunnelTest = 231
};

struct I2NPMessage {
  uint8_t* buf = nullptr;
  size_t len = I2NP_MESSAGE_OFFSET + I2NP_HEADER_SIZE;  // end of the message within buf
  size_t offset = I2NP_MESSAGE_OFFSET;                  // start of the header
  size_t maxLen = 0;
  std::shared_ptr<i2p::tunnel::InboundTunnel> from;
  std::function<void()> onDrop;
  bool chksDeferred = false;  // the checksum byte is not written yet (EnsureChks)

  I2NPMessage() = default;
  I2NPMessage(const I2NPMessage&) = delete;
  I2NPMessage& operator=(const I2NPMessage&) = delete;
  virtual ~I2NPMessage() = default;

  uint8_t* GetHeader() { return buf + offset; }
  const uint8_t* GetHeader() const { return buf + offset; }
  uint8_t* GetPayload() { return buf + offset + I2NP_HEADER_SIZE; }
  const uint8_t* GetPayload() const { return buf + offset + I2NP_HEADER_SIZE; }
  size_t GetPayloadLength() const { return len - offset - I2NP_HEADER_SIZE; }
  uint8_t* GetBuffer() { return buf + offset; }  // header and payload
  const uint8_t* GetBuffer() const { return buf + offset; }
  size_t GetLength() const { return len - offset; }
  // Bytes that still fit behind the current end.
  size_t GetRoom() const { return maxLen > len ? maxLen - len : 0; }

  void SetTypeID(uint8_t type) { GetHeader()[I2NP_HEADER_TYPEID_OFFSET] = type; }
  uint8_t GetTypeID() const { return GetHeader()[I2NP_HEADER_TYPEID_OFFSET]; }
  void SetMsgID(uint32_t msgID);
  uint32_t GetMsgID() const;
  void SetExpiration(uint64_t expiration);
  uint64_t GetExpiration() const;
  void SetSize(uint16_t size);
  uint16_t GetSize() const;
  void UpdateSize() { SetSize(uint16_t(GetPayloadLength())); }
  void SetChks(uint8_t chks) { GetHeader()[I2NP_HEADER_CHKS_OFFSET] = chks; }
  void UpdateChks();
  // The checksum of a message that usually travels with the short header (a garlic message
  // for a ratchet session) is left for later: whoever writes the whole 16-byte header into a
  // tunnel or into another message calls EnsureChks first.
  void DeferChks() { chksDeferred = true; }
  void EnsureChks() {
    if (chksDeferred) UpdateChks();
  }
  bool IsChksDeferred() const { return chksDeferred; }

  // Appends bytes behind the current end; false (nothing written) when they do not fit.
  bool Append(const uint8_t* data, size_t size);

  // Type; the message id or a random one for 0; expiration now + 8 s; payload size; checksum.
  void FillHeader(uint8_t type, uint32_t msgID = 0, bool checksum = true);
  bool IsExpired(uint64_t ts) const;
  bool IsExpired() const;

  void Drop() {
    if (onDrop) {
      auto f = std::move(onDrop);
      onDrop = nullptr;
      f();
    }
  }
};

template <size_t Size>
struct I2NPMessageBuffer : public I2NPMessage {
  I2NPMessageBuffer() {
    buf = m_Buffer;
    maxLen = Size;
  }
  alignas(16) uint8_t m_Buffer[Size + I2NP_BUFFER_SLACK] = {};
};

std::shared_ptr<I2NPMessage> NewI2NPShortMessage();
std::shared_ptr<I2NPMessage> NewI2NPMediumMessage();
std::shared_ptr<I2NPMessage> NewI2NPLongMessage();
// The smallest of the three whose capacity holds payloadLen + 18 (the long one otherwise).
std::shared_ptr<I2NPMessage> NewI2NPMessage(size_t payloadLen);
std::shared_ptr<I2NPMessage> NewI2NPTunnelMessage(bool endpoint);
// Frees the buffers the tunnel message pools keep for reuse (those in use stay).
void PurgeI2NPTunnelMessagePools();

std::shared_ptr<I2NPMessage> CreateI2NPMessage(uint8_t type, const uint8_t* buf, size_t len,
                                               uint32_t replyMsgID = 0);
std::shared_ptr<I2NPMessage> CreateI2NPMessageFromBuffer(const uint8_t* buf, size_t len,
                                                         std::shared_ptr<i2p::tunnel::InboundTunnel> from = nullptr);
std::shared_ptr<I2NPMessage> CopyI2NPMessage(const std::shared_ptr<I2NPMessage>& msg);

// 16 + the header's payload size, or the buffer length (with an error) when the buffer does
// not hold the header or the declared payload.
size_t GetI2NPMessageLength(const uint8_t* msg, size_t len);

std::shared_ptr<I2NPMessage> CreateDeliveryStatusMsg(uint32_t msgID);
std::shared_ptr<I2NPMessage> CreateTunnelTestMsg(uint32_t msgID);

// replyTunnelID 0: the reply goes to "from" directly. More excluded peers than the long
// buffer holds are left out with a warning.
std::shared_ptr<I2NPMessage> CreateRouterInfoDatabaseLookupMsg(const uint8_t* key, const uint8_t* from,
                                                               uint32_t replyTunnelID, bool exploratory = false,
                                                               const std::set<i2p::data::IdentHash>* excludedPeers = nullptr);
std::shared_ptr<I2NPMessage> CreateLeaseSetDatabaseLookupMsg(const i2p::data::IdentHash& dest,
                                                             const std::set<i2p::data::IdentHash>& excludedFloodfills,
                                                             uint32_t replyTunnelID, const uint8_t* replyGateway,
                                                             const uint8_t* replyKey, const uint8_t* replyTag);
// At most 255 peer hashes (the count is one byte); the buffer is sized from the list.
std::shared_ptr<I2NPMessage> CreateDatabaseSearchReplyMsg(const i2p::data::IdentHash& ident,
                                                          const std::vector<i2p::data::IdentHash>& routers);
// router null: the router's own record. replyGateway null with a token: our own ident hash.
std::shared_ptr<I2NPMessage> CreateRouterInfoDatabaseStoreMsg(std::shared_ptr<const i2p::data::RouterInfo> router = nullptr,
                                                              uint32_t replyToken = 0, uint32_t replyTunnelID = 0,
                                                              const uint8_t* replyGateway = nullptr);
// The lease-set stores take the record's store type and wire bytes; the buffer is sized from them.
std::shared_ptr<I2NPMessage> CreateLeaseSetDatabaseStoreMsg(const i2p::data::IdentHash& key, uint8_t storeType,
                                                            const uint8_t* leaseSet, size_t leaseSetLen);
std::shared_ptr<I2NPMessage> CreateLocalLeaseSetDatabaseStoreMsg(const i2p::data::IdentHash& storeHash,
                                                                 uint8_t storeType, const uint8_t* leaseSet,
                                                                 size_t leaseSetLen, uint32_t replyToken = 0,
                                                                 uint32_t replyTunnelID = 0,
                                                                 const uint8_t* replyGateway = nullptr);

std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, const uint8_t* buf, size_t len);
// Wraps a whole message; in place when it has 22 bytes in front of its header.
std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, std::shared_ptr<I2NPMessage> msg);
std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, uint8_t msgType, const uint8_t* buf,
                                                    size_t len, uint32_t replyMsgID = 0);
std::shared_ptr<I2NPMessage> CreateEmptyTunnelDataMsg(bool endpoint);

// Forms taking the objects of other layers: an inbound tunnel (GetNextTunnelID,
// GetNextIdentHash), a lease set (GetStoreType, GetBuffer, GetBufferLen) and a local lease set
// (GetStoreHash as well).
template <typename Tunnel>
std::shared_ptr<I2NPMessage> CreateRouterInfoDatabaseLookupMsg(const uint8_t* key, const std::shared_ptr<Tunnel>& replyTunnel,
                                                               bool exploratory,
                                                               const std::set<i2p::data::IdentHash>* excludedPeers) {
  if (!replyTunnel) return nullptr;
  return CreateRouterInfoDatabaseLookupMsg(key, replyTunnel->GetNextIdentHash(), replyTunnel->GetNextTunnelID(),
                                           exploratory, excludedPeers);
}

template <typename Tunnel>
std::shared_ptr<I2NPMessage> CreateLeaseSetDatabaseLookupMsg(const i2p::data::IdentHash& dest,
                                                             const std::set<i2p::data::IdentHash>& excludedFloodfills,
                                                             const std::shared_ptr<Tunnel>& replyTunnel,
                                                             const uint8_t* replyKey, const uint8_t* replyTag) {
  if (!replyTunnel) return nullptr;
  return CreateLeaseSetDatabaseLookupMsg(dest, excludedFloodfills, replyTunnel->GetNextTunnelID(),
                                         replyTunnel->GetNextIdentHash(), replyKey, replyTag);
}

template <typename LeaseSetT>
std::shared_ptr<I2NPMessage> CreateLeaseSetDatabaseStoreMsg(const i2p::data::IdentHash& key,
                                                            const std::shared_ptr<LeaseSetT>& leaseSet) {
  if (!leaseSet) return nullptr;
  return CreateLeaseSetDatabaseStoreMsg(key, leaseSet->GetStoreType(), leaseSet->GetBuffer(),
                                        leaseSet->GetBufferLen());
}

template <typename LocalLeaseSetT, typename Tunnel>
std::shared_ptr<I2NPMessage> CreateLocalLeaseSetDatabaseStoreMsg(const std::shared_ptr<LocalLeaseSetT>& leaseSet,
                                                                 uint32_t replyToken,
                                                                 const std::shared_ptr<Tunnel>& replyTunnel) {
  if (!leaseSet) return nullptr;
  if (replyToken && replyTunnel)
    return CreateLocalLeaseSetDatabaseStoreMsg(leaseSet->GetStoreHash(), leaseSet->GetStoreType(),
                                               leaseSet->GetBuffer(), leaseSet->GetBufferLen(), replyToken,
                                               replyTunnel->GetNextTunnelID(), replyTunnel->GetNextIdentHash());
  return CreateLocalLeaseSetDatabaseStoreMsg(leaseSet->GetStoreHash(), leaseSet->GetStoreType(),
                                             leaseSet->GetBuffer(), leaseSet->GetBufferLen(), replyToken);
}

// The router's own record, as the router context publishes it. Until the context provides
// it, the process (or a test) installs the source here; without one there is no own record.
using LocalRouterInfoSource = std::function<std::shared_ptr<const i2p::data::RouterInfo>()>;
void SetLocalRouterInfoSource(LocalRouterInfoSource source);
std::shared_ptr<const i2p::data::RouterInfo> GetLocalRouterInfo();

}  // namespace i2p

#endif
