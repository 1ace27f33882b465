/*
 * Packs I2NP messages behind delivery instructions into tunnel data messages, then encrypts these
 * and sends them to the next hop as one batch. PutMessage writes into the current message,
 * completing it and opening another as space runs out; CompleteCurrentTunnelDataMessage adds IV,
 * checksum and padding and moves it to the finished list. SendBuffer completes what is still open,
 * has the tunnel encrypt each finished message and empties the buffer. A drop notification travels
 * from the packed message to its tunnel data message and on to the encrypted one.
 */
#include "tunnel/TunnelGateway.h"

#include <cstring>
#include <utility>

#include "crypto/Sha256.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/Tunnel.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace tunnel {

namespace {
constexpr uint8_t FRAGMENTED_FLAG = 0x08;
constexpr uint8_t FOLLOW_ON_FLAG = 0x80;
constexpr size_t MAX_DELIVERY_INSTRUCTIONS_SIZE = 1 + 4 + 32;  // flag, tunnel id, hash
}  // namespace

TunnelGatewayBuffer::TunnelGatewayBuffer() = default;
TunnelGatewayBuffer::~TunnelGatewayBuffer() = default;

void TunnelGatewayBuffer::CreateCurrentTunnelDataMessage() {
  m_CurrentTunnelDataMsg = tunnels.NewI2NPTunnelMessage(true);
  m_CurrentTunnelDataMsg->offset += TUNNEL_GATEWAY_DATA_RESERVE;
  m_CurrentTunnelDataMsg->len = m_CurrentTunnelDataMsg->offset;
  m_RemainingSize = TUNNEL_DATA_MAX_PAYLOAD_SIZE;
}

void TunnelGatewayBuffer::AppendToCurrent(const uint8_t* data, size_t len) {
  // the reserve and 1003 bytes always fit the endpoint-sized buffer
  m_CurrentTunnelDataMsg->Append(data, len);
}

// Several packed messages can share one tunnel data message, so an existing callback is chained
// rather than replaced: with two packed, a drop runs both in the order they were put. The source
// is cleared, which leaves a single holder of the notification.
void TunnelGatewayBuffer::MoveDropNotification(I2NPMessage& from) {
  if (!from.onDrop) return;
  auto f = std::move(from.onDrop);
  from.onDrop = nullptr;
  auto& to = m_CurrentTunnelDataMsg->onDrop;
  if (to)
    to = [first = std::move(to), second = std::move(f)]() {
      first();
      second();
    };
  else
    to = std::move(f);
}

void TunnelGatewayBuffer::PutMessage(const TunnelMessageBlock& block) {
  const auto& msg = block.data;
  if (!msg) return;
  msg->EnsureChks();  // the whole header travels through the tunnel
  bool messageCreated = false;
  if (!m_CurrentTunnelDataMsg) {
    CreateCurrentTunnelDataMessage();
    messageCreated = true;
  }

  uint8_t di[MAX_DELIVERY_INSTRUCTIONS_SIZE];
  size_t diLen = 1;
  di[0] = uint8_t(block.deliveryType << 5);
  if (block.deliveryType == eDeliveryTypeTunnel) {
    i2p::util::PutBE32(di + 1, block.tunnelID);
    std::memcpy(di + 5, block.hash.data(), 32);
    diLen = 37;
  } else if (block.deliveryType == eDeliveryTypeRouter) {
    std::memcpy(di + 1, block.hash.data(), 32);
    diLen = 33;
  }
  const uint8_t* data = msg->GetBuffer();
  const size_t len = msg->GetLength();
  const size_t fullSize = diLen + 2 + len;

  // A message opened just above is still empty, so completing it here would only send padding.
  if (!messageCreated && fullSize > m_RemainingSize) {
    // Fragmenting here would cut the message into pieces whose last one does not fit, or
    // spend many bytes of this message on a small fragment: start a new one instead.
    const size_t numFollowOn = fullSize / TUNNEL_DATA_MAX_PAYLOAD_SIZE;
    // Each follow-on fragment costs a 7-byte header. With fullSize 2500 there are 2 of them and
    // lastSize is (2500 + 14) % 1003 = 508: with 400 bytes remaining a new message is started,
    // with 600 the fragmenting begins in the current one.
    const size_t lastSize = (fullSize + numFollowOn * TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE) % TUNNEL_DATA_MAX_PAYLOAD_SIZE;
    if (!lastSize || lastSize > m_RemainingSize || m_RemainingSize < fullSize / 5) {
      CompleteCurrentTunnelDataMessage();
      CreateCurrentTunnelDataMessage();
    }
  }
  if (fullSize > m_RemainingSize && diLen + 6 > m_RemainingSize) {
    // not even the first fragment's header fits
    CompleteCurrentTunnelDataMessage();
    // The call opens a fresh message of 1003 bytes and the header needs 43 at most, so the
    // recursion goes one level deep.
    PutMessage(block);
    return;
  }
  // Comes after every switch to another message, so that the notification lands on the one holding
  // the first piece.
  MoveDropNotification(*msg);

  if (fullSize <= m_RemainingSize) {
    uint8_t size[2];
    i2p::util::PutBE16(size, uint16_t(len));
    AppendToCurrent(di, diLen);
    AppendToCurrent(size, 2);
    AppendToCurrent(data, len);
    m_RemainingSize -= fullSize;
    if (!m_RemainingSize) CompleteCurrentTunnelDataMessage();
    return;
  }
  // first fragment, into what is left of the current message
  const uint8_t* msgID = msg->GetHeader() + I2NP_HEADER_MSGID_OFFSET;  // as stored in the header
  di[0] |= FRAGMENTED_FLAG;
  // Since fullSize exceeds the remaining size, len is at least size + 5, so at least one follow-on
  // fragment is bound to come.
  size_t size = m_RemainingSize - diLen - 6;
  uint8_t sizeBuf[2];
  i2p::util::PutBE16(sizeBuf, uint16_t(size));
  AppendToCurrent(di, diLen);
  AppendToCurrent(msgID, 4);
  AppendToCurrent(sizeBuf, 2);
  AppendToCurrent(data, size);
  CompleteCurrentTunnelDataMessage();

  // follow-on fragments, each starting a message of its own
  size_t sent = size;
  for (uint8_t fragmentNumber = 1; sent < len; fragmentNumber++) {
    CreateCurrentTunnelDataMessage();
    const size_t left = len - sent;
    const bool isLast = left <= TUNNEL_DATA_MAX_FOLLOW_ON_SIZE;
    size = isLast ? left : TUNNEL_DATA_MAX_FOLLOW_ON_SIZE;
    uint8_t header[TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE];
    // Fragment 2 as the last one gives 0x80 | 2 << 1 | 1 = 0x85.
    header[0] = uint8_t(FOLLOW_ON_FLAG | (fragmentNumber << 1) | (isLast ? 1 : 0));
    std::memcpy(header + 1, msgID, 4);
    i2p::util::PutBE16(header + 5, uint16_t(size));
    AppendToCurrent(header, sizeof(header));
    AppendToCurrent(data + sent, size);
    sent += size;
    if (!isLast) {
      CompleteCurrentTunnelDataMessage();
      continue;
    }
    if (m_RemainingSize < size + TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE)
      LogPrint(eLogError, "TunnelGateway: remaining size overflow: ", m_RemainingSize, " < ",
               size + TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE);
    else {
      // The last fragment leaves its message open, so that the next PutMessage can use the rest of
      // it.
      m_RemainingSize -= size + TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE;
      if (!m_RemainingSize) CompleteCurrentTunnelDataMessage();
    }
  }
}

// Needs m_Rng, which CompleteCurrentTunnelDataMessage makes before it calls. Zeros are replaced
// because the first zero byte after the checksum marks the end of the padding.
const uint8_t* TunnelGatewayBuffer::NonZeroRandomBuffer() {
  if (!m_NonZeroRandomBuffer) {
    m_NonZeroRandomBuffer = std::make_unique<uint8_t[]>(TUNNEL_GATEWAY_NON_ZERO_BUFFER_SIZE);
    uint8_t* b = m_NonZeroRandomBuffer.get();
    for (size_t i = 0; i < TUNNEL_GATEWAY_NON_ZERO_BUFFER_SIZE; i += 4) {
      const uint32_t r = (*m_Rng)();
      std::memcpy(b + i, &r, 4);
    }
    for (size_t i = 0; i < TUNNEL_GATEWAY_NON_ZERO_BUFFER_SIZE; i++)
      if (!b[i]) b[i] = uint8_t((*m_Rng)() % 255 + 1);
  }
  return m_NonZeroRandomBuffer.get();
}

void TunnelGatewayBuffer::CompleteCurrentTunnelDataMessage() {
  if (!m_CurrentTunnelDataMsg) return;
  if (!m_Rng) m_Rng = std::make_unique<std::mt19937>(uint32_t(i2p::util::ClockSeed()));
  auto& msg = *m_CurrentTunnelDataMsg;
  const size_t dataSize = msg.len - msg.offset;  // instructions and fragments written
  const uint8_t* dataStart = msg.buf + msg.offset;
  // The fragments stay where they were written; only the offset moves, so that the 1028-byte
  // payload ends exactly at len. dataStart was taken before the move and still points at them.
  msg.offset = msg.len - TUNNEL_GATEWAY_DATA_RESERVE;
  uint8_t* tunnelData = msg.GetPayload();
  for (size_t i = 0; i < 4; i++) {
    const uint32_t r = (*m_Rng)();
    std::memcpy(tunnelData + TUNNEL_DATA_IV_OFFSET + 4 * i, &r, 4);
  }
  i2p::crypto::Sha256Hasher hasher;
  // The hash takes the data first and the IV second, although the IV lies in front of the data in
  // the message.
  hasher.Update(dataStart, dataSize);
  hasher.Update(tunnelData + TUNNEL_DATA_IV_OFFSET, 16);
  uint8_t hash[32];
  hasher.Final(hash);
  std::memcpy(tunnelData + TUNNEL_DATA_CHECKSUM_OFFSET, hash, 4);
  const size_t paddingSize = TUNNEL_DATA_MAX_PAYLOAD_SIZE - dataSize;
  tunnelData[TUNNEL_DATA_PADDING_OFFSET + paddingSize] = 0;
  if (paddingSize) {
    const uint8_t* nonZero = NonZeroRandomBuffer();
    // The start varies from 0 to dataSize. As paddingSize is 1003 - dataSize, the copy ends at
    // byte 1003 at the latest, inside the 1004-byte buffer.
    std::memcpy(tunnelData + TUNNEL_DATA_PADDING_OFFSET, nonZero + (*m_Rng)() % (dataSize + 1), paddingSize);
  }
  m_TunnelDataMsgs.push_back(std::move(m_CurrentTunnelDataMsg));
  m_CurrentTunnelDataMsg = nullptr;
  m_RemainingSize = 0;
}

// Discards an unfinished message too, which is why SendBuffer completes it first.
void TunnelGatewayBuffer::ClearTunnelDataMsgs() {
  m_TunnelDataMsgs.clear();
  m_CurrentTunnelDataMsg = nullptr;
  m_RemainingSize = 0;
}

void TunnelGateway::PutTunnelDataMsg(const TunnelMessageBlock& block) {
  if (block.data) m_Buffer.PutMessage(block);
}

void TunnelGateway::SendTunnelDataMsg(const TunnelMessageBlock& block) {
  if (!block.data) return;
  m_Buffer.PutMessage(block);
  SendBuffer();
}

void TunnelGateway::SendBuffer() {
  m_Buffer.CompleteCurrentTunnelDataMessage();
  std::list<std::shared_ptr<I2NPMessage>> newTunnelMsgs;
  for (const auto& tunnelDataMsg : m_Buffer.GetMessages()) {
    auto newMsg = CreateEmptyTunnelDataMsg(false);
    m_Tunnel.EncryptTunnelMsg(tunnelDataMsg, newMsg);
    i2p::util::PutBE32(newMsg->GetPayload(), m_Tunnel.GetNextTunnelID());
    newMsg->FillHeader(eI2NPTunnelData, 0, false);
    newMsg->DeferChks();  // a transport carries the short header; a whole one gets it written first
    if (tunnelDataMsg->onDrop) {
      newMsg->onDrop = std::move(tunnelDataMsg->onDrop);
      tunnelDataMsg->onDrop = nullptr;
    }
    newTunnelMsgs.push_back(std::move(newMsg));
    m_NumSentBytes += TUNNEL_DATA_MSG_SIZE_WITH_ID;
  }
  m_Buffer.ClearTunnelDataMsgs();
  if (newTunnelMsgs.empty()) return;
  if (!m_Sender) m_Sender = std::make_unique<TunnelTransportSender>();
  m_Sender->SendMessagesTo(m_Tunnel.GetNextIdentHash(), std::move(newTunnelMsgs));
}

}  // namespace tunnel
}  // namespace i2p
