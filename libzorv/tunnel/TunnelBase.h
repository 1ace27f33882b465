#ifndef ZORV_TUNNEL_BASE_H
#define ZORV_TUNNEL_BASE_H

// What every tunnel has in common (own tunnels and transit tunnels), its build state, and the
// unit of work of a tunnel gateway: one I2NP message and where the far end of the tunnel
// delivers it.

#include <cstdint>
#include <memory>

#include "data/Identity.h"

namespace i2p {
struct I2NPMessage;
namespace tunnel {

// Tunnel data message (the payload of a TunnelData message): tunnel id (4), IV (16), checksum
// (4), non-zero padding, a zero byte, then delivery instructions and fragments.
constexpr size_t TUNNEL_DATA_ENCRYPTED_SIZE = 1024;  // IV and the 1008 layer-encrypted bytes
constexpr size_t TUNNEL_DATA_IV_OFFSET = 4;
constexpr size_t TUNNEL_DATA_CHECKSUM_OFFSET = 20;
constexpr size_t TUNNEL_DATA_PADDING_OFFSET = 24;
constexpr size_t TUNNEL_DATA_MAX_PAYLOAD_SIZE = 1003;  // instructions and fragments, behind the zero byte
constexpr size_t TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE = 7;  // flag, message id, size
constexpr size_t TUNNEL_DATA_MAX_FOLLOW_ON_SIZE = TUNNEL_DATA_MAX_PAYLOAD_SIZE - TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE;

enum TunnelDeliveryType : uint8_t {
  eDeliveryTypeLocal = 0,
  eDeliveryTypeTunnel = 1,
  eDeliveryTypeRouter = 2
};

struct TunnelMessageBlock {
  TunnelDeliveryType deliveryType = eDeliveryTypeLocal;
  i2p::data::IdentHash hash;  // the router (router delivery) or the gateway (tunnel delivery)
  uint32_t tunnelID = 0;      // the gateway's tunnel id (tunnel delivery)
  std::shared_ptr<I2NPMessage> data;
};

enum TunnelState : int32_t {
  eTunnelStatePending = 0,        // build sent, waiting for the reply
  eTunnelStateBuildReplyReceived = 1,
  eTunnelStateBuildFailed = 2,    // declined, unreadable reply, or the build message was not sent
  eTunnelStateEstablished = 3,
  eTunnelStateTestFailed = 4,     // established, but the last test failed
  eTunnelStateFailed = 5,         // removed at the next management pass
  eTunnelStateExpiring = 6        // older than its lifetime; no new traffic
};

// A tunnel this router receives on or sends into: the id it receives on, the router and id
// it forwards to.
class TunnelBase {
 public:
  TunnelBase(uint32_t tunnelID, uint32_t nextTunnelID, const i2p::data::IdentHash& nextIdent);
  virtual ~TunnelBase() = default;
  TunnelBase(const TunnelBase&) = delete;
  TunnelBase& operator=(const TunnelBase&) = delete;

  virtual void Cleanup() {}
  // One received TunnelData message.
  virtual void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) = 0;
  // One I2NP message to send into the tunnel at its gateway.
  virtual void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) = 0;
  // Sends what was collected.
  virtual void FlushTunnelDataMsgs() {}
  // The tunnel's layer cryptography on the 1024 bytes behind the tunnel id of a TunnelData
  // message; in and out may be the same message.
  virtual void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, std::shared_ptr<I2NPMessage> out) = 0;
  virtual uint32_t GetTunnelID() const { return m_TunnelID; }

  uint32_t GetNextTunnelID() const { return m_NextTunnelID; }
  const i2p::data::IdentHash& GetNextIdentHash() const { return m_NextIdent; }
  uint32_t GetCreationTime() const { return m_CreationTime; }
  void SetCreationTime(uint32_t t) { m_CreationTime = t; }

 private:
  uint32_t m_TunnelID, m_NextTunnelID;
  i2p::data::IdentHash m_NextIdent;
  uint32_t m_CreationTime;  // seconds since the epoch
};

}  // namespace tunnel
}  // namespace i2p

#endif
