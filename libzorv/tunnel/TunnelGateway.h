#ifndef ZORV_TUNNEL_GATEWAY_H
#define ZORV_TUNNEL_GATEWAY_H

// The entry of a tunnel: whole I2NP messages with delivery instructions for the far end are
// packed, cut into fragments where needed, into 1028-byte tunnel data messages, which get the
// tunnel's layer cryptography and go to the tunnel's first hop in one batch.

#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelTransportSender.h"

namespace i2p {
struct I2NPMessage;
namespace tunnel {

// Room a gateway keeps in front of the fragments it writes: the I2NP header and the whole
// tunnel data message, so that finishing one only moves the offset back.
constexpr size_t TUNNEL_GATEWAY_DATA_RESERVE = 16 + 1028;
constexpr size_t TUNNEL_GATEWAY_NON_ZERO_BUFFER_SIZE = TUNNEL_DATA_MAX_PAYLOAD_SIZE + 1;

class TunnelGatewayBuffer {
 public:
  TunnelGatewayBuffer();
  ~TunnelGatewayBuffer();
  TunnelGatewayBuffer(const TunnelGatewayBuffer&) = delete;
  TunnelGatewayBuffer& operator=(const TunnelGatewayBuffer&) = delete;

  void PutMessage(const TunnelMessageBlock& block);
  // Finishes the message being filled; the finished ones, in order.
  void CompleteCurrentTunnelDataMessage();
  const std::vector<std::shared_ptr<I2NPMessage>>& GetMessages() const { return m_TunnelDataMsgs; }
  void ClearTunnelDataMsgs();

 private:
  void CreateCurrentTunnelDataMessage();
  void AppendToCurrent(const uint8_t* data, size_t len);
  void MoveDropNotification(I2NPMessage& from);
  const uint8_t* NonZeroRandomBuffer();

  std::vector<std::shared_ptr<I2NPMessage>> m_TunnelDataMsgs;
  std::shared_ptr<I2NPMessage> m_CurrentTunnelDataMsg;
  size_t m_RemainingSize = 0;
  std::unique_ptr<uint8_t[]> m_NonZeroRandomBuffer;  // made at the first padding
  std::unique_ptr<std::mt19937> m_Rng;               // made at the first finished message
};

class TunnelGateway {
 public:
  // The gateway is a member of the tunnel it serves.
  explicit TunnelGateway(TunnelBase& tunnel) : m_Tunnel(tunnel) {}
  TunnelGateway(const TunnelGateway&) = delete;
  TunnelGateway& operator=(const TunnelGateway&) = delete;

  // Callers serialise all calls on one gateway (the owning tunnel's mutex), put a batch of
  // blocks and then call SendBuffer once. A block without a message is ignored.
  void PutTunnelDataMsg(const TunnelMessageBlock& block);
  void SendBuffer();
  void SendTunnelDataMsg(const TunnelMessageBlock& block);
  uint64_t GetNumSentBytes() const { return m_NumSentBytes; }

 private:
  TunnelBase& m_Tunnel;
  TunnelGatewayBuffer m_Buffer;
  uint64_t m_NumSentBytes = 0;
  std::unique_ptr<TunnelTransportSender> m_Sender;  // made at the first send
};

}  // namespace tunnel
}  // namespace i2p

#endif
