#ifndef ZORV_SSU2_DATA_PHASE_H
#define ZORV_SSU2_DATA_PHASE_H

// The SSU2 data phase without sockets, keys or clocks of its own: the queue of outgoing I2NP
// messages and its packing into Data payloads (whole messages or first and follow-on
// fragments), the packets sent and not yet acknowledged with the round-trip estimate, the
// resend time-out and the send window, the Ack block in both directions, the numbers of the
// packets received, and the reassembly of fragmented messages with the ids delivered lately.
//
// The session supplies the hooks: sending a payload as a Data packet (the packet number it
// used), handing a received message on, and its random generator. Times are arguments
// (milliseconds, microseconds of the monotonic clock, or seconds as named) or read from the
// injectable clocks of util/Timestamp, so tests drive every time-out directly.
//
// Threads: one owner, the server thread ("SSU2").

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "util/util.h"

namespace i2p {
struct I2NPMessage;
namespace transport {

// Sending
constexpr size_t SSU2_SENT_PACKET_BLOCKS_SIZE = 1504;       // plain blocks of one packet
constexpr uint64_t SSU2_MIN_WINDOW_SIZE = 16;                // packets in flight
constexpr uint64_t SSU2_MAX_WINDOW_SIZE = 256;
constexpr uint64_t SSU2_INITIAL_RTO = 540;                   // ms, before the first sample
constexpr uint64_t SSU2_MIN_RTO = 100;                       // ms
constexpr uint64_t SSU2_MAX_RTO = 2500;                      // ms
constexpr float SSU2_RTO_FACTOR = 1.8f;                      // resend time-out per smoothed RTT
constexpr double SSU2_RTT_EWMA_ALPHA = 0.125;
constexpr uint32_t SSU2_INITIAL_MAX_QUEUE_LAG = 1000000;     // us
constexpr uint64_t SSU2_MIN_QUEUE_LAG = 200000;              // us, before halving
constexpr uint64_t SSU2_MAX_QUEUE_LAG = 2000000;             // us, before halving
constexpr uint64_t SSU2_MAX_QUEUED_MESSAGE_AGE = 4000000;    // us a message may wait to be packed
constexpr int SSU2_MAX_NUM_RESENDS = 6;                      // after the first transmission
constexpr size_t SSU2_MAX_NUM_ACK_RANGES = 32;
constexpr uint32_t SSU2_MAX_NUM_ACK_PACKETS = 511;           // packet numbers one Ack block covers
constexpr int SSU2_MAX_NUM_FRAGMENTS = 64;                   // fragment numbers 0..63 of one message
// Receiving
constexpr size_t SSU2_MAX_FOLLOW_ON_FRAGMENT_SIZE = 1505;    // block data: 5 bytes and 1500 of data
constexpr size_t SSU2_MAX_REASSEMBLED_MESSAGE_SIZE = 62708;  // header and payload of one message
constexpr size_t SSU2_MAX_INCOMPLETE_MESSAGES = 64;          // per session; the oldest goes first
constexpr size_t SSU2_MAX_STORED_FRAGMENT_BYTES = 1048576;   // out-of-order fragments per session
constexpr uint32_t SSU2_INCOMPLETE_MESSAGE_TIMEOUT = 30;     // s without progress
constexpr uint32_t SSU2_RECEIVED_MESSAGE_ID_TIMEOUT = 10;     // s an id stays known
constexpr size_t SSU2_MAX_RECEIVED_MESSAGE_IDS = 5000;
constexpr uint32_t SSU2_RECEIVED_IDS_IDLE_TIMEOUT = 20;      // s idle after which all ids go
constexpr size_t SSU2_MAX_OUT_OF_SEQUENCE_PACKETS = 64;      // kept before the lowest gap is given up
constexpr uint32_t SSU2_MAX_OUT_OF_SEQUENCE_SPAN = 511;
constexpr size_t SSU2_MAX_OUT_OF_SEQUENCE_HARD = 1020;
constexpr int SSU2_MAX_GAPS_GIVEN_UP = 8;                    // per clean-up

struct SSU2SentPacket {
  uint8_t blocks[SSU2_SENT_PACKET_BLOCKS_SIZE];
  size_t blocksLength = 0;
  uint64_t sentAt = 0;  // ms of the last transmission
  int resendCount = 0;  // transmissions after the first
};

struct SSU2IncompleteMessage {
  struct Fragment {
    uint8_t data[SSU2_MAX_FOLLOW_ON_FRAGMENT_SIZE - 5];
    size_t length = 0;
    int number = 0;
    bool isFinal = false;
    std::shared_ptr<Fragment> following;  // the next stored one, by number
  };
  std::shared_ptr<I2NPMessage> message;  // empty while only follow-on fragments came
  uint32_t expectedFragment = 0;
  uint32_t lastProgressAt = 0;           // seconds
  std::shared_ptr<Fragment> storedFragments;  // sorted by number, no number twice
  size_t storedBytes = 0;

  // Appends behind the message; false when the message would exceed the largest size.
  bool AppendFragment(const uint8_t* data, size_t size);
  // Attaches the stored fragments that follow in order: 1 complete, 0 not yet, -1 overflow.
  int DrainStoredFragments();
  // Keeps an out-of-order fragment; the bytes it added (0 when ignored).
  size_t StoreFragment(std::shared_ptr<Fragment> f, uint32_t now);
};

// The data phase's packets, incomplete messages and fragments are taken from pools that the
// sessions of one server share. A session may end on another thread than the server's, so
// the pools lock; each object keeps its pools alive until it goes back.
struct SSU2DataPhasePools {
  i2p::util::MemoryPoolMt<SSU2SentPacket> sentPackets;
  i2p::util::MemoryPoolMt<SSU2IncompleteMessage> incompleteMessages;
  i2p::util::MemoryPoolMt<SSU2IncompleteMessage::Fragment> fragments;

  // Gives the free objects back to the allocator (those in use stay).
  void CleanUp() {
    sentPackets.CleanUpMt();
    incompleteMessages.CleanUpMt();
    fragments.CleanUpMt();
  }
};

struct SSU2DataPhaseHooks {
  // Sends blocks as one Data packet with the header flag; the packet number, -1 on failure.
  std::function<int64_t(const uint8_t* blocks, size_t len, uint8_t flag)> sendData;
  std::function<void(std::shared_ptr<I2NPMessage>)> deliver;
  std::function<uint32_t()> rand;
};

// Short I2NP header writers (the 9-byte form of the 16-byte header).
size_t SSU2WriteI2NPBlock(uint8_t* buf, size_t room, const I2NPMessage& msg);
// The first room - 3 bytes of the short-header message as a First fragment block; 0 when room
// < 12 or the whole message fits.
size_t SSU2WriteFirstFragment(uint8_t* buf, size_t room, const I2NPMessage& msg);
// The bytes from offset on as a Follow-on fragment block numbered fragmentNum; sets last when
// they all fitted; 0 when room < 8.
size_t SSU2WriteFollowOnFragment(uint8_t* buf, size_t room, const I2NPMessage& msg, size_t& offset,
                                 int fragmentNum, uint32_t msgIdWire, bool& last);
// The message of a short-header block (I2NP or First fragment data); empty when it is too
// short or too long for the buffer.
std::shared_ptr<I2NPMessage> SSU2ReadShortHeaderMessage(const uint8_t* data, size_t size);
// Rewrites bytes 0..15 of a message that carries the short header at 7..15.
void SSU2ExpandShortHeader(I2NPMessage& msg);

class SSU2DataPhase {
 public:
  explicit SSU2DataPhase(SSU2DataPhaseHooks hooks);
  ~SSU2DataPhase();
  SSU2DataPhase(const SSU2DataPhase&) = delete;
  SSU2DataPhase& operator=(const SSU2DataPhase&) = delete;

  // The pools to take from (each data phase has pools of its own until then).
  void SetPools(std::shared_ptr<SSU2DataPhasePools> pools) {
    if (pools) m_Pools = std::move(pools);
  }
  const std::shared_ptr<SSU2DataPhasePools>& GetPools() const { return m_Pools; }
  // A sent packet from the pools, for blocks sent outside the packing.
  std::shared_ptr<SSU2SentPacket> NewPacket() const;

  void SetMaxPayloadSize(size_t n) { m_MaxPayloadSize = n; }
  size_t GetMaxPayloadSize() const { return m_MaxPayloadSize; }

  // --- Sending
  // Appends to the out queue stamped with mts (monotonic us). While the oldest message lags
  // more than maxQueueLag, new ones with a drop callback are dropped; the lag in us, or 0.
  uint64_t Enqueue(std::list<std::shared_ptr<I2NPMessage>>& msgs, uint64_t mts);
  // Packs queued messages into packets while the window allows; true when one with content
  // went out. ts in ms, mts in monotonic us.
  bool PackQueuedMessages(uint64_t ts, uint64_t mts);
  bool SendInFragments(const std::shared_ptr<I2NPMessage>& msg, uint64_t ts);
  size_t WriteAckBlock(uint8_t* buf, size_t room);
  void OnAckBlock(const uint8_t* data, size_t size, uint64_t ts);
  void AcknowledgeRange(uint32_t first, uint32_t last, uint64_t ts);
  // Sends again the packets whose time has come; giveUp when one was sent 7 times already
  // (the queues are then cleared). The number resent.
  size_t ResendPackets(uint64_t ts, bool& giveUp);
  // Records a packet sent outside the packing (a relay request, a peer test).
  void RecordSent(int64_t packetNum, std::shared_ptr<SSU2SentPacket> p);
  // Drops queued messages that expired at ts and gives the others, in order, to the caller.
  std::list<std::shared_ptr<I2NPMessage>> TakeQueue(uint64_t ts);
  void DropQueue();
  void ClearUnacked() { m_UnackedPackets.clear(); }

  // --- Receiving
  // False for a packet number already received or given up.
  bool NoteReceivedPacket(uint32_t n);
  // Blocks 3, 4 and 5; each sets ackOwed; malformed ones set sawMalformedBlock.
  void OnI2NPBlock(const uint8_t* data, size_t size, uint32_t lastActivity);
  void OnFirstFragment(const uint8_t* data, size_t size, uint32_t lastActivity);
  void OnFollowOnFragment(const uint8_t* data, size_t size, uint32_t lastActivity);
  void DeliverMessage(std::shared_ptr<I2NPMessage> msg, uint32_t lastActivity);
  // The periodic clean-up of the receive state (ts, lastActivity in seconds).
  void Housekeep(uint32_t ts, uint32_t lastActivity);

  // --- State
  uint32_t GetHighestInOrderPacket() const { return m_HighestInOrderPacket; }
  const std::set<uint32_t>& GetPacketsBeyondGap() const { return m_PacketsBeyondGap; }
  const std::map<uint32_t, std::shared_ptr<SSU2SentPacket>>& GetUnackedPackets() const { return m_UnackedPackets; }
  size_t GetOutQueueSize() const { return m_OutQueue.size(); }
  size_t GetNumPartialMessages() const { return m_PartialMessages.size(); }
  size_t GetStoredFragmentBytes() const { return m_StoredFragmentBytes; }
  size_t GetNumRecentMessageIds() const { return m_RecentMessageIds.size(); }
  double GetSmoothedRtt() const { return m_SmoothedRtt; }
  uint64_t GetResendTimeout() const { return m_ResendTimeout; }
  uint32_t GetMaxQueueLag() const { return m_MaxQueueLag; }
  uint64_t GetSendWindow() const { return m_SendWindow; }
  void SetSendWindow(uint64_t w) { m_SendWindow = w; }
  bool IsAckOwed() const { return m_AckOwed; }
  void SetAckOwed(bool on) { m_AckOwed = on; }
  bool SawMalformedBlock() const { return m_SawMalformedBlock; }
  uint64_t GetNumResent() const { return m_NumResent; }
  uint64_t GetNumSentPackets() const { return m_NumSentPackets; }

 private:
  struct Queued {
    std::shared_ptr<I2NPMessage> msg;
    uint64_t enqueuedAt;  // monotonic us
  };
  std::shared_ptr<SSU2IncompleteMessage> NewIncompleteMessage() const;
  std::shared_ptr<SSU2IncompleteMessage::Fragment> NewFragment() const;
  void Record(int64_t packetNum, std::shared_ptr<SSU2SentPacket> p, uint64_t ts);
  int64_t Send(SSU2SentPacket& p, uint8_t flag);
  void AppendPadding(SSU2SentPacket& p);
  uint32_t Rand() { return m_Hooks.rand ? m_Hooks.rand() : 0; }
  void RebuildAckRanges(uint32_t ackThrough, uint32_t& acnt, size_t maxRanges);
  // The entry of a message id, created (dropping the oldest beyond the cap) when absent.
  std::shared_ptr<SSU2IncompleteMessage> PartialFor(uint32_t key, bool& existed);
  void ErasePartial(uint32_t key);
  void Complete(uint32_t key, const std::shared_ptr<SSU2IncompleteMessage>& m, uint32_t lastActivity);
  // Attaches the stored fragments that follow in order, delivering or dropping the message
  // when that completes or overflows it: DrainStoredFragments' result.
  int DrainOrComplete(uint32_t key, const std::shared_ptr<SSU2IncompleteMessage>& m, uint32_t lastActivity);
  // The message of an I2NP or First fragment block ("what" names it in the warnings); empty
  // for a malformed block.
  std::shared_ptr<I2NPMessage> ReadShortHeaderBlock(const uint8_t* data, size_t size, const char* what);
  void DropOldestPartial();

  SSU2DataPhaseHooks m_Hooks;
  std::shared_ptr<SSU2DataPhasePools> m_Pools;
  size_t m_MaxPayloadSize = 1420;

  uint32_t m_HighestInOrderPacket = 0;
  std::set<uint32_t> m_PacketsBeyondGap;
  std::map<uint32_t, std::shared_ptr<SSU2SentPacket>> m_UnackedPackets;
  std::unordered_map<uint32_t, std::shared_ptr<SSU2IncompleteMessage>> m_PartialMessages;
  size_t m_StoredFragmentBytes = 0;
  std::list<Queued> m_OutQueue;
  bool m_AckOwed = false, m_SawMalformedBlock = false;
  double m_SmoothedRtt = -1.0;
  uint32_t m_MaxQueueLag = SSU2_INITIAL_MAX_QUEUE_LAG;
  uint64_t m_SendWindow = SSU2_MIN_WINDOW_SIZE;
  uint64_t m_ResendTimeout = SSU2_INITIAL_RTO;
  std::unordered_map<uint32_t, uint32_t> m_RecentMessageIds;
  int m_CachedRangeCount = 0;
  std::array<std::pair<uint8_t, uint8_t>, SSU2_MAX_NUM_ACK_RANGES> m_CachedRanges{};
  uint64_t m_NumResent = 0, m_NumSentPackets = 0;
};

}  // namespace transport
}  // namespace i2p

#endif
