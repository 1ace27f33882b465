#ifndef ZORV_TRANSIT_TUNNEL_H
#define ZORV_TRANSIT_TUNNEL_H

// One hop of another router's tunnel that this router relays: a participant adds its layer and
// forwards, an inbound gateway packs plain I2NP messages into tunnel data messages, an
// outbound endpoint removes the last layer and delivers what the tunnel carried.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/Crypto.h"
#include "data/Identity.h"
#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelGateway.h"
#include "tunnel/TunnelTransportSender.h"

namespace i2p {
struct I2NPMessage;
namespace tunnel {

class TransitTunnel : public TunnelBase {
 public:
  TransitTunnel(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent, uint32_t nextTunnelID,
                const uint8_t* layerKey, const uint8_t* ivKey);
  ~TransitTunnel() override;

  // A role that does not take the call logs it and drops the message.
  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) override;
  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override;
  // One layer over the 1024 bytes behind the tunnel id; counted as transit traffic.
  void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, std::shared_ptr<I2NPMessage> out) override;

  // What this hop relayed so far: 0 means the tunnel was never used.
  virtual uint64_t GetNumTransmittedBytes() const { return 0; }
  // The first 4 characters of the next router's Base64 hash.
  virtual std::string GetNextHopLabel() const;

  // The reply or forwarded build message of this tunnel could not be delivered: the builder
  // will not use it, and the next housekeeping removes it. Called from the transports.
  void MarkUndelivered() { m_Undelivered = true; }
  bool IsUndelivered() const { return m_Undelivered; }

 private:
  uint8_t m_LayerKey[32], m_IVKey[32];
  std::unique_ptr<i2p::crypto::TunnelEncryption> m_Encryption;  // made at the first message
  std::atomic<bool> m_Undelivered{false};
};

class TransitTunnelParticipant : public TransitTunnel {
 public:
  using TransitTunnel::TransitTunnel;
  ~TransitTunnelParticipant() override;

  // In place: the layer, the next tunnel id, a new message id and checksum; queued for the flush.
  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) override;
  void FlushTunnelDataMsgs() override;
  uint64_t GetNumTransmittedBytes() const override { return m_NumTransmittedBytes; }

 private:
  std::atomic<uint64_t> m_NumTransmittedBytes{0};
  std::list<std::shared_ptr<I2NPMessage>> m_TunnelDataMsgs;  // touched on "Tunnels" only
  std::unique_ptr<TunnelTransportSender> m_Sender;           // made at the first flush
};

class TransitTunnelGateway : public TransitTunnel {
 public:
  TransitTunnelGateway(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent, uint32_t nextTunnelID,
                       const uint8_t* layerKey, const uint8_t* ivKey);
  ~TransitTunnelGateway() override;

  // A plain I2NP message for the tunnel's far end (the builder).
  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override;
  void FlushTunnelDataMsgs() override;
  uint64_t GetNumTransmittedBytes() const override;

 private:
  mutable std::mutex m_Mutex;  // the gateway is fed on "Tunnels" and read elsewhere
  TunnelGateway m_Gateway;
};

class TransitTunnelEndpoint : public TransitTunnel {
 public:
  using TransitTunnel::TransitTunnel;
  ~TransitTunnelEndpoint() override;

  void Cleanup() override;
  // The last layer comes off into a new message, which the endpoint reads and delivers.
  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) override;
  void FlushTunnelDataMsgs() override;
  uint64_t GetNumTransmittedBytes() const override;
  // The router the endpoint currently delivers to, or empty.
  std::string GetNextHopLabel() const override;

 private:
  mutable std::mutex m_Mutex;  // data arrives on "Tunnels", clean-up runs on "TBM"
  std::unique_ptr<TunnelEndpoint> m_Endpoint;  // made at the first message
};

// The role follows the request's flags; the endpoint flag wins over the gateway flag.
std::shared_ptr<TransitTunnel> CreateTransitTunnel(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent,
                                                   uint32_t nextTunnelID, const uint8_t* layerKey,
                                                   const uint8_t* ivKey, bool isGateway, bool isEndpoint);

}  // namespace tunnel
}  // namespace i2p

#endif
