/*
 * Moves tunnel data through this router in one of three roles that share a base class. The base
 * holds the two keys and applies the layer; data enters through HandleTunnelDataMsg or, at a
 * gateway, SendTunnelDataMsg, and FlushTunnelDataMsgs pushes on what has gathered. A participant
 * keeps its queue without a lock, while gateway and endpoint guard their inner object with a
 * mutex, because other threads read its counters or clean it up. The cipher, the participant's
 * sender and the endpoint's inner object are built at first use, so the code that reads them has
 * to allow for their absence.
 */
#include "tunnel/TransitTunnel.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "i2np/I2NPProtocol.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "util/BigEndian.h"
#include "util/Log.h"

namespace i2p {
namespace tunnel {

namespace {
constexpr size_t NEXT_HOP_LABEL_LENGTH = 4;  // characters of the Base64 hash
}

TransitTunnel::TransitTunnel(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent, uint32_t nextTunnelID,
                             const uint8_t* layerKey, const uint8_t* ivKey)
    : TunnelBase(receiveTunnelID, nextTunnelID, nextIdent) {
  // The keys are copied because the caller wipes its own buffers once the tunnel exists. Both
  // pointers must lead to at least as many bytes as the member arrays hold, 32 each.
  std::memcpy(m_LayerKey, layerKey, sizeof(m_LayerKey));
  std::memcpy(m_IVKey, ivKey, sizeof(m_IVKey));
}

TransitTunnel::~TransitTunnel() {
  OPENSSL_cleanse(m_LayerKey, sizeof(m_LayerKey));
  OPENSSL_cleanse(m_IVKey, sizeof(m_IVKey));
}

void TransitTunnel::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&&) {
  LogPrint(eLogError, "TransitTunnel: Incoming tunnel message is not supported ", GetTunnelID());
}

void TransitTunnel::SendTunnelDataMsg(std::shared_ptr<I2NPMessage>) {
  LogPrint(eLogError, "TransitTunnel: We are not a gateway for ", GetTunnelID());
}

void TransitTunnel::EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, std::shared_ptr<I2NPMessage> out) {
  // No lock protects this first-use set-up, so one tunnel's messages must not be encrypted on two
  // threads at once.
  if (!m_Encryption) {
    m_Encryption = std::make_unique<i2p::crypto::TunnelEncryption>();
    m_Encryption->SetKeys(m_LayerKey, m_IVKey);
  }
  // Skips the 4-byte tunnel id, which stays readable for the next hop. The two messages may be the
  // same one, as at a participant, or different ones, as at an endpoint.
  m_Encryption->Encrypt(in->GetPayload() + 4, out->GetPayload() + 4);
  i2p::transport::transports.UpdateTotalTransitTransmittedBytes(TUNNEL_DATA_MSG_SIZE_WITH_ID);
}

std::string TransitTunnel::GetNextHopLabel() const {
  return GetNextIdentHash().ToBase64().substr(0, NEXT_HOP_LABEL_LENGTH);
}

// ---------------------------------------------------------------------------------------
// Participant

TransitTunnelParticipant::~TransitTunnelParticipant() = default;

void TransitTunnelParticipant::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) {
  if (!tunnelMsg) return;
  EncryptTunnelMsg(tunnelMsg, tunnelMsg);
  m_NumTransmittedBytes += tunnelMsg->GetLength();
  // Overwrites the incoming tunnel id, which the layer did not touch. The checksum is updated
  // after this, so that it matches the finished payload.
  i2p::util::PutBE32(tunnelMsg->GetPayload(), GetNextTunnelID());
  tunnelMsg->SetMsgID(uint32_t(tunnels.GetRng()()));
  tunnelMsg->UpdateChks();
  m_TunnelDataMsgs.push_back(std::move(tunnelMsg));
}

void TransitTunnelParticipant::FlushTunnelDataMsgs() {
  // Returning here keeps an idle tunnel from creating a sender.
  if (m_TunnelDataMsgs.empty()) return;
  const size_t num = m_TunnelDataMsgs.size();
  if (num > 1) LogPrint(eLogDebug, "TransitTunnel: ", GetTunnelID(), "->", GetNextTunnelID(), " ", num);
  if (!m_Sender) m_Sender = std::make_unique<TunnelTransportSender>();
  m_Sender->SendMessagesTo(GetNextIdentHash(), m_TunnelDataMsgs);
}

// ---------------------------------------------------------------------------------------
// Gateway

TransitTunnelGateway::TransitTunnelGateway(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent,
                                           uint32_t nextTunnelID, const uint8_t* layerKey, const uint8_t* ivKey)
    : TransitTunnel(receiveTunnelID, nextIdent, nextTunnelID, layerKey, ivKey), m_Gateway(*this) {}

TransitTunnelGateway::~TransitTunnelGateway() = default;

void TransitTunnelGateway::SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) {
  TunnelMessageBlock block;
  // Local delivery needs no target router or tunnel in the block. The block is filled before the
  // lock is taken, which keeps the locked part to the hand-over itself.
  block.deliveryType = eDeliveryTypeLocal;
  block.data = std::move(msg);
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Gateway.PutTunnelDataMsg(block);
}

void TransitTunnelGateway::FlushTunnelDataMsgs() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Gateway.SendBuffer();
}

uint64_t TransitTunnelGateway::GetNumTransmittedBytes() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Gateway.GetNumSentBytes();
}

// ---------------------------------------------------------------------------------------
// Endpoint

TransitTunnelEndpoint::~TransitTunnelEndpoint() = default;

void TransitTunnelEndpoint::Cleanup() {
  std::lock_guard<std::mutex> l(m_Mutex);
  if (m_Endpoint) m_Endpoint->Cleanup();
}

void TransitTunnelEndpoint::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) {
  if (!tunnelMsg) return;
  auto newMsg = CreateEmptyTunnelDataMsg(true);
  // Done before the lock, so that Cleanup and the counter readers do not wait for the cipher. The
  // incoming message is left unchanged, as the result goes into newMsg.
  EncryptTunnelMsg(tunnelMsg, newMsg);
  LogPrint(eLogDebug, "TransitTunnel: handle msg for endpoint ", GetTunnelID());
  std::lock_guard<std::mutex> l(m_Mutex);
  if (!m_Endpoint) m_Endpoint = std::make_unique<TunnelEndpoint>(false);
  m_Endpoint->HandleDecryptedTunnelDataMsg(std::move(newMsg));
}

void TransitTunnelEndpoint::FlushTunnelDataMsgs() {
  std::lock_guard<std::mutex> l(m_Mutex);
  if (m_Endpoint) m_Endpoint->FlushMessages();
}

uint64_t TransitTunnelEndpoint::GetNumTransmittedBytes() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Before the first message there is no inner endpoint, and 0 then matches the base class's
  // meaning of an unused tunnel.
  return m_Endpoint ? m_Endpoint->GetNumReceivedBytes() : 0;
}

std::string TransitTunnelEndpoint::GetNextHopLabel() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  // The hash is reached through a pointer obtained from m_Endpoint, so the lock is held until its
  // text has been made. The base version would give the next ident, which for an endpoint is only
  // where the build reply goes.
  const i2p::data::IdentHash* current = m_Endpoint ? m_Endpoint->GetCurrentRouterHash() : nullptr;
  return current ? current->ToBase64().substr(0, NEXT_HOP_LABEL_LENGTH) : std::string();
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<TransitTunnel> CreateTransitTunnel(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent,
                                                   uint32_t nextTunnelID, const uint8_t* layerKey,
                                                   const uint8_t* ivKey, bool isGateway, bool isEndpoint) {
  // Only creates the object; Decide registers it afterwards through AddTransitTunnel.
  if (isEndpoint) {
    LogPrint(eLogDebug, "TransitTunnel: endpoint ", receiveTunnelID, " created");
    return std::make_shared<TransitTunnelEndpoint>(receiveTunnelID, nextIdent, nextTunnelID, layerKey, ivKey);
  }
  if (isGateway) {
    LogPrint(eLogInfo, "TransitTunnel: gateway ", receiveTunnelID, " created");
    return std::make_shared<TransitTunnelGateway>(receiveTunnelID, nextIdent, nextTunnelID, layerKey, ivKey);
  }
  LogPrint(eLogDebug, "TransitTunnel: ", receiveTunnelID, "->", nextTunnelID, " created");
  return std::make_shared<TransitTunnelParticipant>(receiveTunnelID, nextIdent, nextTunnelID, layerKey, ivKey);
}

}  // namespace tunnel
}  // namespace i2p
