/*
 * Takes decrypted tunnel data messages apart into fragments, joins these into I2NP messages and
 * delivers them locally, to a router or to another tunnel's gateway. One unfinished message is
 * current; when a new one starts, it is parked in m_IncompleteMessages, and follow-ons that come
 * too early wait in m_OutOfSequenceFragments. Tunnel deliveries are batched by target router, so
 * FlushMessages has to be called after a run of messages to send the last batch. Cleanup has to be
 * called from time to time to remove parked messages and saved fragments that were not completed.
 */
#include "tunnel/TunnelEndpoint.h"

#include <cstring>
#include <utility>

#include "crypto/Sha256.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace tunnel {

namespace {
constexpr uint8_t FOLLOW_ON_FLAG = 0x80;
constexpr uint8_t FRAGMENTED_FLAG = 0x08;
// Fragment numbers have six bits, 0 to 63, so DropMessage can find a message's saved fragments by
// trying each number.
constexpr size_t MAX_FRAGMENT_NUMBERS = 64;

// The message id fills the upper 32 bits and the fragment number the low byte: message 5, fragment
// 2 gives 0x500000002.
uint64_t FragmentKey(uint32_t msgID, uint8_t fragmentNum) { return (uint64_t(msgID) << 32) | fragmentNum; }
}  // namespace

TunnelEndpoint::TunnelEndpoint(bool isInbound) : m_IsInbound(isInbound) {}
TunnelEndpoint::~TunnelEndpoint() = default;

// Fragment ages and message expiry are measured on this one clock, so a replacement in m_Clock has
// to count milliseconds too.
uint64_t TunnelEndpoint::Now() const { return m_Clock ? m_Clock() : i2p::util::NowMilliseconds(); }

// Id 0 marks that no message is current. The other fields keep old values until the next first
// fragment replaces them.
void TunnelEndpoint::ClearCurrentMessage() {
  m_CurrentMsgID = 0;
  m_CurrentMessage.data.data = nullptr;
}

void TunnelEndpoint::HandleDecryptedTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  if (msg->GetPayloadLength() != TUNNEL_DATA_MSG_SIZE_WITH_ID) {
    LogPrint(eLogError, "TunnelMessage: Tunnel data message of ", msg->GetPayloadLength(), " bytes, dropped");
    return;
  }
  m_NumReceivedBytes += TUNNEL_DATA_MSG_SIZE_WITH_ID;
  // The sender moves from the message into the endpoint, and DeliverMessage puts it on the
  // messages it hands out, including those put together from several tunnel data messages.
  if (msg->from) {
    m_From = msg->from;
    msg->from = nullptr;
  }
  uint8_t* tunnelData = msg->GetPayload();
  uint8_t* const end = tunnelData + TUNNEL_DATA_MSG_SIZE_WITH_ID;
  // Padding ends at its first zero byte and the delivery instructions start right behind it.
  auto* zero = static_cast<uint8_t*>(std::memchr(tunnelData + TUNNEL_DATA_PADDING_OFFSET, 0,
                                                 TUNNEL_DATA_MSG_SIZE_WITH_ID - TUNNEL_DATA_PADDING_OFFSET));
  if (!zero) return;  // not a tunnel data message of ours to read
  uint8_t* fragment = zero + 1;
  // checksum: the instructions area followed by the IV
  i2p::crypto::Sha256Hasher hasher;
  hasher.Update(fragment, end - fragment);
  hasher.Update(tunnelData + TUNNEL_DATA_IV_OFFSET, 16);
  uint8_t hash[32];
  hasher.Final(hash);
  if (std::memcmp(hash, tunnelData + TUNNEL_DATA_CHECKSUM_OFFSET, 4)) {
    LogPrint(eLogError, "TunnelMessage: Checksum verification failed");
    return;
  }

  // A length that runs past the end leaves no way to find the next fragment, so the rest of the
  // tunnel data is given up along with the current message. Fragments handled before it keep their
  // effect.
  auto fragmentSizeError = [this](size_t size) {
    LogPrint(eLogError, "TunnelMessage: Fragment size ", size, " exceeds tunnel data message, message dropped");
    ClearCurrentMessage();
  };
  while (fragment < end) {
    const uint8_t flag = *fragment++;
    if (flag & FOLLOW_ON_FLAG) {
      if (end - fragment < 6) return fragmentSizeError(0);
      const uint32_t msgID = i2p::util::BufBE32(fragment);
      const size_t size = i2p::util::BufBE16(fragment + 4);
      fragment += 6;
      if (size_t(end - fragment) < size) return fragmentSizeError(size);
      // For flag 0x85 the number is (0x85 >> 1) & 0x3F = 2, and bit 0 marks it as the last
      // fragment.
      const uint8_t fragmentNum = (flag >> 1) & 0x3F;
      const bool isLastFragment = flag & 0x01;
      // The current message may have begun in an earlier tunnel data message, since it is kept
      // between calls.
      if (m_CurrentMsgID && m_CurrentMsgID == msgID && fragmentNum == m_CurrentMessage.nextFragmentNum)
        ContinueCurrentMessage(fragment, size, isLastFragment);
      else {
        HandleOtherFollowOnFragment(msgID, isLastFragment, fragmentNum, fragment, size);
        ClearCurrentMessage();
      }
      fragment += size;
      continue;
    }

    // first fragment or a whole message
    if (m_CurrentMsgID) StashCurrentMessage();
    TunnelMessageBlock block;
    // Bits 5 and 6 hold the type: flag 0x48 gives (0x48 >> 5) & 0x03 = 2, with the fragmented bit
    // set as well.
    block.deliveryType = TunnelDeliveryType((flag >> 5) & 0x03);
    if (block.deliveryType == eDeliveryTypeTunnel) {
      // Covers the 4-byte tunnel id and the 32-byte hash behind it in one check.
      if (end - fragment < 36) return fragmentSizeError(0);
      block.tunnelID = i2p::util::BufBE32(fragment);
      fragment += 4;
    }
    if (block.deliveryType == eDeliveryTypeTunnel || block.deliveryType == eDeliveryTypeRouter) {
      if (end - fragment < 32) return fragmentSizeError(0);
      std::memcpy(block.hash.data(), fragment, 32);
      fragment += 32;
    }
    const bool isFragmented = flag & FRAGMENTED_FLAG;
    uint32_t msgID = 0;
    if (isFragmented) {
      if (end - fragment < 4) return fragmentSizeError(0);
      msgID = i2p::util::BufBE32(fragment);
      fragment += 4;
    }
    if (end - fragment < 2) return fragmentSizeError(0);
    const size_t size = i2p::util::BufBE16(fragment);
    fragment += 2;
    if (size_t(end - fragment) < size) return fragmentSizeError(size);

    if (fragment + size < end) {
      // more follows in this tunnel data message: the fragment gets a message of its own
      auto copy = tunnels.NewI2NPTunnelMessage(true);
      copy->len = copy->offset;
      copy->Append(fragment, size);
      block.data = std::move(copy);
    } else {
      // the last thing in the tunnel data: the received message becomes it
      const size_t offset = size_t(fragment - msg->buf);
      if (offset + size > msg->maxLen) {
        LogPrint(eLogError, "TunnelMessage: Fragment is too long ", size);
        ClearCurrentMessage();
        return;
      }
      msg->offset = offset;
      msg->len = offset + size;
      block.data = msg;
    }
    m_CurrentMsgID = msgID;
    m_CurrentMessage.data = std::move(block);
    if (isFragmented) {
      // Id 0 stands for no current message, so follow-ons could not be matched to a message with
      // that id.
      if (msgID) {
        // The first fragment counts as number 0 and follow-ons start at 1. If all of them came
        // before it, PullSavedFragments delivers the message right here.
        m_CurrentMessage.nextFragmentNum = 1;
        m_CurrentMessage.receiveTime = Now();
        PullSavedFragments(msgID, m_CurrentMessage);
      } else {
        LogPrint(eLogError, "TunnelMessage: Message is fragmented, but msgID is not presented");
        ClearCurrentMessage();
      }
    } else {
      DeliverMessage(m_CurrentMessage);
      ClearCurrentMessage();
    }
    fragment += size;
  }
}

void TunnelEndpoint::StashCurrentMessage() {
  if (!m_CurrentMsgID) return;
  // emplace keeps an existing entry, so on a repeated id the message parked earlier stays and the
  // current one is dropped.
  if (!m_IncompleteMessages.emplace(m_CurrentMsgID, m_CurrentMessage).second)
    LogPrint(eLogError, "TunnelMessage: Incomplete message ", m_CurrentMsgID, " already exists");
  ClearCurrentMessage();
}

void TunnelEndpoint::ContinueCurrentMessage(const uint8_t* fragment, size_t size, bool isLastFragment) {
  if (!AppendFragment(m_CurrentMessage, fragment, size)) {
    LogPrint(eLogError, "TunnelMessage: Fragment ", int(m_CurrentMessage.nextFragmentNum), " of message ",
             m_CurrentMsgID, " exceeds max I2NP message size, message dropped");
    DropMessage(m_CurrentMsgID, m_CurrentMessage);
    return;
  }
  if (isLastFragment) {
    DeliverMessage(m_CurrentMessage);
    ClearCurrentMessage();
    return;
  }
  m_CurrentMessage.nextFragmentNum++;
  PullSavedFragments(m_CurrentMsgID, m_CurrentMessage);
}

// Appends to a parked message when the fragment is the one it expects next. An early one, or one
// whose first fragment is not parked, is saved under its id and number.
void TunnelEndpoint::HandleOtherFollowOnFragment(uint32_t msgID, bool isLastFragment, uint8_t fragmentNum,
                                                 const uint8_t* fragment, size_t size) {
  auto it = m_IncompleteMessages.find(msgID);
  if (it == m_IncompleteMessages.end()) {
    LogPrint(eLogDebug, "TunnelMessage: First fragment of message ", msgID, " not found, saved");
    SaveOutOfSequenceFragment(msgID, fragmentNum, isLastFragment, fragment, size);
    return;
  }
  auto& m = it->second;
  if (fragmentNum != m.nextFragmentNum) {
    LogPrint(eLogWarning, "TunnelMessage: Unexpected fragment ", int(fragmentNum), " instead ",
             int(m.nextFragmentNum), " of message ", msgID, ", saved");
    SaveOutOfSequenceFragment(msgID, fragmentNum, isLastFragment, fragment, size);
    return;
  }
  if (!AppendFragment(m, fragment, size)) {
    LogPrint(eLogError, "TunnelMessage: Fragment ", int(fragmentNum), " of message ", msgID,
             "exceeds max I2NP message size, message dropped");
    DropMessage(msgID, m);
    return;
  }
  if (isLastFragment) {
    DeliverMessage(m);
    m_IncompleteMessages.erase(it);
    return;
  }
  m.nextFragmentNum++;
  // This may erase the map entry, so neither m nor it can be used after the call.
  PullSavedFragments(msgID, m);
}

void TunnelEndpoint::SaveOutOfSequenceFragment(uint32_t msgID, uint8_t fragmentNum, bool isLastFragment,
                                               const uint8_t* fragment, size_t size) {
  const uint64_t key = FragmentKey(msgID, fragmentNum);
  // A key already present is exempt: emplace below discards the new copy, so the map does not grow
  // and no other fragment has to make room.
  if (m_OutOfSequenceFragments.size() >= TUNNEL_ENDPOINT_MAX_OUT_OF_SEQUENCE_FRAGMENTS &&
      !m_OutOfSequenceFragments.count(key)) {
    // a gateway that keeps sending new message ids must not grow this without bound
    auto oldest = m_OutOfSequenceFragments.begin();
    for (auto it = oldest; it != m_OutOfSequenceFragments.end(); ++it)
      if (it->second.receiveTime < oldest->second.receiveTime) oldest = it;
    LogPrint(eLogDebug, "TunnelMessage: Too many out-of-sequence fragments, fragment ", int(oldest->first & 0xFF),
             " of message ", uint32_t(oldest->first >> 32), " dropped");
    m_OutOfSequenceFragments.erase(oldest);
  }
  OutOfSequenceFragment f;
  f.isLastFragment = isLastFragment;
  f.receiveTime = Now();
  f.data.assign(fragment, fragment + size);
  // The first copy wins, and a repeat changes neither its data nor its receive time.
  if (!m_OutOfSequenceFragments.emplace(key, std::move(f)).second)
    LogPrint(eLogInfo, "TunnelMessage: Duplicate out-of-sequence fragment ", int(fragmentNum), " of message ", msgID);
}

// Appends saved fragments as long as the next number is there. If 2 and 3 are saved, 3 being the
// last, and m expects 2, the loop appends 2, then 3, which sets nextFragmentNum to 0, and the
// message is delivered. If 2 is missing, m stays as it is. The id comes by value, so it survives
// clearing m_CurrentMsgID.
void TunnelEndpoint::PullSavedFragments(uint32_t msgID, IncompleteTunnelMessage& m) {
  SavedFragmentResult r;
  while ((r = AppendNextSavedFragment(msgID, m)) == SavedFragmentResult::eAppended && m.nextFragmentNum) {
  }
  if (r != SavedFragmentResult::eAppended) return;  // waiting for the next fragment, or dropped
  DeliverMessage(m);
  // m is either the member or a map entry, and its address tells which of the two has to be
  // released.
  if (&m == &m_CurrentMessage)
    ClearCurrentMessage();
  else
    m_IncompleteMessages.erase(msgID);
  LogPrint(eLogDebug, "TunnelMessage: All fragments of message ", msgID, " found");
}

TunnelEndpoint::SavedFragmentResult TunnelEndpoint::AppendNextSavedFragment(uint32_t msgID,
                                                                           IncompleteTunnelMessage& m) {
  const uint8_t fragmentNum = m.nextFragmentNum;
  auto it = m_OutOfSequenceFragments.find(FragmentKey(msgID, fragmentNum));
  if (it == m_OutOfSequenceFragments.end()) return SavedFragmentResult::eNone;
  LogPrint(eLogDebug, "TunnelMessage: Out-of-sequence fragment ", int(fragmentNum), " of message ", msgID, " found");
  // Copied out because the entry is erased before the flag is used. The erase itself waits until
  // AppendFragment has read the entry's data.
  const bool isLastFragment = it->second.isLastFragment;
  // This just logs; AppendFragment moves the message to a larger buffer when room runs out.
  if (m.data.data && it->second.data.size() > m.data.data->GetRoom())
    LogPrint(eLogWarning, "TunnelMessage: Tunnel endpoint I2NP message size ", m.data.data->maxLen, " is not enough");
  const bool appended = AppendFragment(m, it->second.data.data(), it->second.data.size());
  m_OutOfSequenceFragments.erase(it);
  if (!appended) {
    LogPrint(eLogError, "TunnelMessage: Fragment ", int(fragmentNum), " of message ", msgID,
             " exceeds max I2NP message size, message dropped");
    DropMessage(msgID, m);
    return SavedFragmentResult::eDropped;
  }
  // 0 tells PullSavedFragments that the message is complete; it cannot be a number waited for, as
  // follow-ons start at 1.
  m.nextFragmentNum = isLastFragment ? 0 : fragmentNum + 1;
  return SavedFragmentResult::eAppended;
}

// Fails when there is no buffer or the total would pass the size limit, and callers then drop the
// whole message, since a gap could not be filled later.
bool TunnelEndpoint::AppendFragment(IncompleteTunnelMessage& m, const uint8_t* fragment, size_t size) {
  auto& msg = m.data.data;
  if (!msg || msg->GetLength() + size > TUNNEL_ENDPOINT_MAX_MESSAGE_SIZE) return false;
  if (size > msg->GetRoom()) {
    auto bigger = NewI2NPMessage(msg->GetLength() + size);
    // Empties the new message first, because the copied bytes already bring their own I2NP header.
    bigger->len = bigger->offset;
    bigger->Append(msg->GetBuffer(), msg->GetLength());
    msg = std::move(bigger);
  }
  if (!msg->Append(fragment, size)) {
    LogPrint(eLogError, "TunnelMessage: I2NP buffer overflow ", msg->maxLen);
    return false;
  }
  return true;
}

// For a parked message this destroys m, so callers return without touching it again.
void TunnelEndpoint::DropMessage(uint32_t msgID, IncompleteTunnelMessage& m) {
  // the message and every fragment of it saved so far
  for (size_t n = 0; n < MAX_FRAGMENT_NUMBERS; n++) m_OutOfSequenceFragments.erase(FragmentKey(msgID, uint8_t(n)));
  if (&m == &m_CurrentMessage)
    ClearCurrentMessage();
  else
    m_IncompleteMessages.erase(msgID);
}

// Does not reset m, even when the message is refused here; the callers clear or erase it right
// after.
void TunnelEndpoint::DeliverMessage(IncompleteTunnelMessage& m) {
  auto msg = m.data.data;
  if (!msg) return;
  // Type and expiration are read from the header, so its length is checked before either is used.
  if (msg->GetLength() < I2NP_HEADER_SIZE) {
    LogPrint(eLogError, "TunnelMessage: Message of ", msg->GetLength(), " bytes is shorter than I2NP header, dropped");
    return;
  }
  if (!m_IsInbound && msg->IsExpired(Now())) {
    LogPrint(eLogInfo, "TunnelMessage: Message expired");
    return;
  }
  LogPrint(eLogDebug, "TunnelMessage: Handle fragment of ", msg->GetLength(), " bytes, msg type ",
           int(msg->GetTypeID()));
  // Null when the sender no longer exists.
  msg->from = m_From.lock();
  switch (m.data.deliveryType) {
    case eDeliveryTypeLocal:
      i2p::DispatchI2NPMessage(std::move(msg));
      break;
    case eDeliveryTypeTunnel:
      if (m_IsInbound)
        LogPrint(eLogError, "TunnelMessage: Delivery type 'tunnel' arrived from an inbound tunnel, dropped");
      else {
        // Taken before msg is moved away, for the comparison with the wrapped payload.
        const size_t len = msg->GetLength();
        auto wrapped = CreateTunnelGatewayMsg(m.data.tunnelID, std::move(msg));
        if (!wrapped || wrapped->GetPayloadLength() != len + TUNNEL_GATEWAY_HEADER_SIZE) {
          // never forward a cut message
          LogPrint(eLogError, "TunnelMessage: Message of ", len, " bytes does not fit a TunnelGateway message, dropped");
          return;
        }
        SendMessageTo(m.data.hash, std::move(wrapped));
      }
      break;
    case eDeliveryTypeRouter:
      if (m_IsInbound)
        LogPrint(eLogError, "TunnelMessage: Delivery type 'router' arrived from an inbound tunnel, dropped");
      else
        i2p::transport::transports.SendMessage(m.data.hash, std::move(msg));
      break;
    default:
      LogPrint(eLogError, "TunnelMessage: Unknown delivery type ", int(m.data.deliveryType));
  }
}

// Collects messages for one router and sends them when the target changes. For targets A, A, B the
// first two are queued together; B flushes them, resets the sender and starts its own batch, which
// stays queued until the next change or FlushMessages.
void TunnelEndpoint::SendMessageTo(const i2p::data::IdentHash& to, std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  // m_CurrentHash has a meaning once a message was queued or a sender exists; before that it must
  // not be compared.
  const bool hasBatch = m_Sender || !m_I2NPMsgs.empty();
  if (hasBatch && to == m_CurrentHash) {
    m_I2NPMsgs.push_back(std::move(msg));
    return;
  }
  if (hasBatch) {
    FlushMessages();
    if (m_Sender) m_Sender->Reset();
  }
  m_CurrentHash = to;
  m_I2NPMsgs.push_back(std::move(msg));
}

void TunnelEndpoint::FlushMessages() {
  if (m_I2NPMsgs.empty()) return;
  if (!m_Sender) m_Sender = std::make_unique<TunnelTransportSender>();
  m_Sender->SendMessagesTo(m_CurrentHash, m_I2NPMsgs);
}

// Null until the first tunnel delivery. The pointer leads to the member itself, so its content
// changes with the next target.
const i2p::data::IdentHash* TunnelEndpoint::GetCurrentRouterHash() const {
  return (m_Sender || !m_I2NPMsgs.empty()) ? &m_CurrentHash : nullptr;
}

// An entry goes once its age exceeds the timeout. A parked message is aged from its first
// fragment, as later ones do not renew receiveTime. The current message is not looked at here.
void TunnelEndpoint::Cleanup() {
  const uint64_t now = Now();
  for (auto it = m_OutOfSequenceFragments.begin(); it != m_OutOfSequenceFragments.end();)
    it = it->second.receiveTime + TUNNEL_ENDPOINT_FRAGMENT_TIMEOUT < now ? m_OutOfSequenceFragments.erase(it) : ++it;
  for (auto it = m_IncompleteMessages.begin(); it != m_IncompleteMessages.end();)
    it = it->second.receiveTime + TUNNEL_ENDPOINT_FRAGMENT_TIMEOUT < now ? m_IncompleteMessages.erase(it) : ++it;
}

}  // namespace tunnel
}  // namespace i2p
