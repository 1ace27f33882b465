#ifndef ZORV_TUNNEL_ENDPOINT_H
#define ZORV_TUNNEL_ENDPOINT_H

// The exit of a tunnel: tunnel data messages whose layers were removed are checked, their
// delivery instructions read, fragmented I2NP messages reassembled (also out of order) and
// every complete message delivered locally, to a router or to another tunnel's gateway.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelTransportSender.h"

namespace i2p {
struct I2NPMessage;
namespace tunnel {
class InboundTunnel;

// Largest I2NP message a reassembly may grow to (the long buffer less its last byte).
constexpr size_t TUNNEL_ENDPOINT_MAX_MESSAGE_SIZE = 62707;
// Fragments and incomplete messages older than this are dropped by Cleanup.
constexpr uint64_t TUNNEL_ENDPOINT_FRAGMENT_TIMEOUT = 8000;  // ms
// Out-of-sequence fragments kept at most (about 1 MiB of tunnel data); a new one beyond it
// pushes out the oldest.
constexpr size_t TUNNEL_ENDPOINT_MAX_OUT_OF_SEQUENCE_FRAGMENTS = 1024;

struct IncompleteTunnelMessage {
  TunnelMessageBlock data;  // the message holds the bytes gathered so far
  uint64_t receiveTime = 0; // ms, when the first fragment arrived
  uint8_t nextFragmentNum = 0;  // 0 once the last fragment was appended
};

struct OutOfSequenceFragment {
  bool isLastFragment = false;
  uint64_t receiveTime = 0;
  std::vector<uint8_t> data;
};

class TunnelEndpoint {
 public:
  // Inbound: the endpoint of an own inbound tunnel (local delivery only); otherwise the
  // endpoint of a transit tunnel.
  explicit TunnelEndpoint(bool isInbound);
  ~TunnelEndpoint();
  TunnelEndpoint(const TunnelEndpoint&) = delete;
  TunnelEndpoint& operator=(const TunnelEndpoint&) = delete;

  // One tunnel data message with every layer removed.
  void HandleDecryptedTunnelDataMsg(std::shared_ptr<I2NPMessage> msg);
  void Cleanup();
  void FlushMessages();
  // The router of the current batch while there is one (or a sender), else null.
  const i2p::data::IdentHash* GetCurrentRouterHash() const;
  uint64_t GetNumReceivedBytes() const { return m_NumReceivedBytes; }
  bool IsInbound() const { return m_IsInbound; }

  size_t GetNumIncompleteMessages() const { return m_IncompleteMessages.size(); }
  size_t GetNumOutOfSequenceFragments() const { return m_OutOfSequenceFragments.size(); }
  // Milliseconds clock of receive times, expiry and clean-up (the corrected clock by default).
  void SetClock(std::function<uint64_t()> clock) { m_Clock = std::move(clock); }

 private:
  enum class SavedFragmentResult { eNone, eAppended, eDropped };

  void ClearCurrentMessage();
  void StashCurrentMessage();
  void ContinueCurrentMessage(const uint8_t* fragment, size_t size, bool isLastFragment);
  void HandleOtherFollowOnFragment(uint32_t msgID, bool isLastFragment, uint8_t fragmentNum, const uint8_t* fragment,
                                   size_t size);
  void SaveOutOfSequenceFragment(uint32_t msgID, uint8_t fragmentNum, bool isLastFragment, const uint8_t* fragment,
                                 size_t size);
  // m is the current message or an entry of the incomplete messages under msgID.
  void PullSavedFragments(uint32_t msgID, IncompleteTunnelMessage& m);
  SavedFragmentResult AppendNextSavedFragment(uint32_t msgID, IncompleteTunnelMessage& m);
  bool AppendFragment(IncompleteTunnelMessage& m, const uint8_t* fragment, size_t size);
  void DropMessage(uint32_t msgID, IncompleteTunnelMessage& m);
  void DeliverMessage(IncompleteTunnelMessage& m);
  void SendMessageTo(const i2p::data::IdentHash& to, std::shared_ptr<I2NPMessage> msg);
  uint64_t Now() const;

  std::unordered_map<uint32_t, IncompleteTunnelMessage> m_IncompleteMessages;
  std::unordered_map<uint64_t, OutOfSequenceFragment> m_OutOfSequenceFragments;  // id << 32 | number
  const bool m_IsInbound;
  uint64_t m_NumReceivedBytes = 0;
  IncompleteTunnelMessage m_CurrentMessage;
  uint32_t m_CurrentMsgID = 0;  // 0: none
  std::list<std::shared_ptr<I2NPMessage>> m_I2NPMsgs;  // batch for m_CurrentHash
  i2p::data::IdentHash m_CurrentHash;
  std::unique_ptr<TunnelTransportSender> m_Sender;  // made at the first flush
  std::function<uint64_t()> m_Clock;
  // The tunnel the messages came through, given back to each message delivered. Messages
  // kept between tunnel data messages do not hold it: the tunnel owns this endpoint.
  std::weak_ptr<InboundTunnel> m_From;
};

}  // namespace tunnel
}  // namespace i2p

#endif
