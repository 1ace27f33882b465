#ifndef ZORV_STREAMING_H
#define ZORV_STREAMING_H

// Streams over local destinations: the streaming packet, the send buffers, the stream (receiving
// and acknowledging, sending and closing, congestion control and resends, asynchronous receive)
// and the streaming destination that dispatches the packets of one port of a client
// destination, accepts incoming streams and owns the packet and message pools.
//
// Threads: a stream and its streaming destination run on the owning destination's loop. Send,
// AsyncSend, AsyncClose, AsyncReceive and Receive may be called from any thread (they post); the
// streaming destination's stream table, acceptor and pong handler have locks because the
// console, the services and the callers of CreateNewOutgoingStream reach them from theirs.

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/Identity.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "util/BigEndian.h"
#include "util/Gzip.h"
#include "util/util.h"

namespace i2p {
namespace garlic {
class ECIESX25519AEADRatchetSession;
}
namespace tunnel {
class OutboundTunnel;
}
namespace stream {

// Flags of the packet's 16-bit flags field.
constexpr uint16_t PACKET_FLAG_SYNCHRONIZE = 0x0001;
constexpr uint16_t PACKET_FLAG_CLOSE = 0x0002;
constexpr uint16_t PACKET_FLAG_RESET = 0x0004;
constexpr uint16_t PACKET_FLAG_SIGNATURE_INCLUDED = 0x0008;
constexpr uint16_t PACKET_FLAG_SIGNATURE_REQUESTED = 0x0010;
constexpr uint16_t PACKET_FLAG_FROM_INCLUDED = 0x0020;
constexpr uint16_t PACKET_FLAG_DELAY_REQUESTED = 0x0040;
constexpr uint16_t PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED = 0x0080;
constexpr uint16_t PACKET_FLAG_PROFILE_INTERACTIVE = 0x0100;
constexpr uint16_t PACKET_FLAG_ECHO = 0x0200;
constexpr uint16_t PACKET_FLAG_NO_ACK = 0x0400;
constexpr uint16_t PACKET_FLAG_OFFLINE_SIGNATURE = 0x0800;

constexpr size_t STREAMING_MTU = 1730;           // payload per packet over ElGamal/AES
constexpr size_t STREAMING_MTU_RATCHETS = 1812;  // payload per packet over ratchet sessions
constexpr size_t MAX_PACKET_SIZE = 3072;         // a packet's buffer
constexpr size_t PACKET_HEADER_SIZE = 22;        // header without NACKs and options
constexpr size_t MAX_NACKS = 255;                // NACKs one ACK can carry
constexpr uint8_t PROTOCOL_TYPE_STREAMING = 6;

// Delay values of the delay requested option.
constexpr uint16_t DELAY_CHOKING = 60000;           // the sender is choked
constexpr uint16_t DELAY_CHOKING_JAVA = 60999;      // choked, window at most 64
constexpr uint16_t DELAY_QUEUE_FULL = 65534;        // receive queue full
constexpr uint16_t DELAY_RESEND_ALL = 65535;        // resend everything unacknowledged

// Windows, round trips and time-outs.
constexpr int INITIAL_WINDOW_SIZE = 10;
constexpr int MIN_WINDOW_DROP_TARGET = 3;
constexpr int MAX_WINDOW_SIZE_LIMITED_PEER = 64;
constexpr double INITIAL_RTT = 1500;      // ms
constexpr int INITIAL_RTO = 9000;         // ms, also the largest after a resend time-out
constexpr int MIN_RTO = 20;               // ms
constexpr uint64_t INITIAL_PACING_TIME = 150000;  // us
constexpr uint64_t MIN_SEND_TIMER_US = 5000;      // plus 0-999 us
constexpr double SLOW_RTT_EWMA_ALPHA = 0.03;
constexpr double FAST_RTT_EWMA_ALPHA = 0.1;
constexpr int MAX_WINDOW_GROWTH_PER_RTT = 512;
constexpr int SYN_TIMEOUT = 200;                   // ms an early follow-on waits for its SYN
constexpr int SYNACK_ACK_TIMEOUT = 9000;           // ms, only the SYN has been exchanged
constexpr uint64_t LEASE_END_THRESHOLD = 51000;    // ms before a lease's end it is changed
constexpr uint64_t REMOTE_LEASE_CHANGE_TIME = 9000;  // ms a new lease is tried
constexpr uint64_t REMOTE_LEASESET_LOOKUP_INTERVAL = 5000;  // ms between two look-ups of one stream
constexpr uint64_t SILENT_SESSION_RESTART = 10;      // s without a message from the remote over the
                                                     // ratchet session of a failing stream: a new one
constexpr uint64_t UNANSWERED_SESSION_RESTART_INTERVAL = 10000;  // ms before a stream whose resends
                                                                   // still go unanswered leaves the
                                                                   // session it started again
constexpr uint64_t FAILING_REMOTE_MEMORY = 60000;    // ms a remote whose leases failed a stream stays
                                                     // suspect for the streams opened after it
constexpr uint64_t IMMEDIATE_ACK_INTERVAL = 7500;    // ms, plus 0-3199 ms
constexpr int MAX_RECEIVE_TIMEOUT = 90;              // s of one receive wait

// The streaming destination's limits.
constexpr size_t MAX_PENDING_INCOMING_BACKLOG = 1024;
constexpr int PENDING_INCOMING_TIMEOUT = 10;         // s after the latest pending stream
constexpr int EARLY_PACKETS_TIMEOUT = 10;            // s an early packet waits for its SYN
constexpr size_t MAX_EARLY_PACKETS_TOTAL = 4096;     // early packets of all ids together
constexpr size_t MAX_EARLY_PACKET_IDS = 256;         // ids that may hold early packets
constexpr uint64_t POOLS_CLEANUP_INTERVAL = 646;     // s between two pool clean-ups
constexpr int CONNS_PER_MINUTE_WINDOW = 60;          // s
constexpr size_t SMALL_MESSAGE_BUFFER_SIZE = 4096;   // pooled Data messages: any packet, gzipped or stored

// The microseconds of a stream timer after the destinations' timer scale.
boost::asio::chrono::microseconds StreamTimer(uint64_t us);
// The microseconds of the wall clock until the millisecond clock reads ms (now: its reading).
uint64_t MicrosecondsUntil(uint64_t ms, uint64_t now);

enum class StreamStatus { New = 0, Open = 1, Reset = 2, Closing = 3, Closed = 4, Terminated = 5 };

struct Packet {
  size_t len = 0;
  size_t offset = 0;
  uint8_t buf[MAX_PACKET_SIZE];
  uint64_t sendTime = 0;  // ms, 0 when never sent
  bool resent = false;
  i2p::garlic::ECIESX25519AEADRatchetSession* from = nullptr;

  Packet() {}  // the buffer is not cleared: its bytes up to len are written before use

  uint8_t* GetBuffer() { return buf + offset; }
  size_t GetLength() const { return len > offset ? len - offset : 0; }
  uint32_t GetSendStreamID() const { return i2p::util::BufBE32(buf); }
  uint32_t GetReceiveStreamID() const { return i2p::util::BufBE32(buf + 4); }
  uint32_t GetSeqn() const { return i2p::util::BufBE32(buf + 8); }
  uint32_t GetAckThrough() const { return i2p::util::BufBE32(buf + 12); }
  uint8_t GetNACKCount() const { return buf[16]; }
  uint32_t GetNACK(int i) const { return i2p::util::BufBE32(buf + 17 + 4 * i); }
  const uint8_t* GetNACKs() const { return buf + 17; }
  uint8_t GetResendDelay() const { return buf[17 + 4 * size_t(GetNACKCount())]; }
  uint16_t GetFlags() const { return i2p::util::BufBE16(buf + 18 + 4 * size_t(GetNACKCount())); }
  uint16_t GetOptionSize() const { return i2p::util::BufBE16(buf + 20 + 4 * size_t(GetNACKCount())); }
  const uint8_t* GetOptionData() const { return buf + 22 + 4 * size_t(GetNACKCount()); }
  uint8_t* GetOptionData() { return buf + 22 + 4 * size_t(GetNACKCount()); }
  const uint8_t* GetPayload() const { return GetOptionData() + GetOptionSize(); }
  bool IsSYN() const { return GetFlags() & PACKET_FLAG_SYNCHRONIZE; }
  bool IsNoAck() const { return GetFlags() & PACKET_FLAG_NO_ACK; }
  bool IsEcho() const { return GetFlags() & PACKET_FLAG_ECHO; }
  // The header, its NACKs and its options lie within len.
  bool IsWellFormed() const {
    if (len < PACKET_HEADER_SIZE) return false;
    const size_t head = PACKET_HEADER_SIZE + 4 * size_t(GetNACKCount());
    return len >= head && len - head >= GetOptionSize();
  }
};

struct PacketCmp {
  bool operator()(const Packet* p1, const Packet* p2) const { return p1->GetSeqn() < p2->GetSeqn(); }
};

using SendHandler = std::function<void(const boost::system::error_code& ecode, size_t bytes)>;

class SendBuffer {
 public:
  SendBuffer(const uint8_t* b, size_t l, SendHandler h);
  SendBuffer(const std::vector<boost::asio::const_buffer>& bufs, size_t l, SendHandler h);
  ~SendBuffer();
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  size_t GetRemainingSize() const { return len - offset; }
  const uint8_t* GetRemaningBuffer() const { return buf.get() + offset; }
  void Cancel();

  std::unique_ptr<uint8_t[]> buf;
  size_t len;
  size_t offset = 0;
  SendHandler handler;
};

class SendBufferQueue {
 public:
  SendBufferQueue() = default;
  ~SendBufferQueue() { CleanUp(); }
  SendBufferQueue(const SendBufferQueue&) = delete;
  SendBufferQueue& operator=(const SendBufferQueue&) = delete;

  void Add(std::shared_ptr<SendBuffer> buf);
  size_t Get(uint8_t* buf, size_t len);
  size_t GetSize() const { return m_Size; }
  bool IsEmpty() const { return m_Buffers.empty(); }
  void CleanUp();

 private:
  std::list<std::shared_ptr<SendBuffer>> m_Buffers;
  size_t m_Size = 0;
};

class StreamingDestination;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Outgoing and incoming.
  Stream(boost::asio::io_context& service, StreamingDestination& local,
         std::shared_ptr<const i2p::data::LeaseSet> remote, int port = 0);
  Stream(boost::asio::io_context& service, StreamingDestination& local);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t GetSendStreamID() const { return m_SendStreamID; }
  uint32_t GetRecvStreamID() const { return m_RecvStreamID; }
  std::shared_ptr<const i2p::data::LeaseSet> GetRemoteLeaseSet() const { return m_RemoteLeaseSet; }
  std::shared_ptr<const i2p::data::IdentityEx> GetRemoteIdentity() const { return m_RemoteIdentity; }
  bool IsOpen() const { return m_Status == StreamStatus::Open; }
  bool IsEstablished() const { return m_SendStreamID; }
  bool IsIncoming() const { return m_IsIncoming; }
  StreamStatus GetStatus() const { return m_Status; }
  StreamingDestination& GetLocalDestination() { return m_LocalDestination; }
  uint16_t GetLocalPort() const;
  int GetPort() const { return m_Port; }

  void HandleNextPacket(Packet* packet);
  void HandlePing(Packet* packet);
  size_t Send(const uint8_t* buf, size_t len);
  void AsyncSend(const uint8_t* buf, size_t len, SendHandler handler);
  void AsyncSendBuffer(std::shared_ptr<SendBuffer> buffer);
  void SendPing();

  template <typename Buffer, typename ReceiveHandler>
  void AsyncReceive(const Buffer& buffer, ReceiveHandler&& handler, int timeout = 0, size_t bytesAwaited = 0);
  size_t ReadSome(uint8_t* buf, size_t len) { return ConcatenatePackets(buf, len); }
  // A blocking read for a thread other than the loop's; 0 on time-out or error.
  size_t Receive(uint8_t* buf, size_t len, int timeout);

  void AsyncClose();
  void Close();
  void Terminate(bool deleteFromDestination = true);
  void Cancel() { m_ReceiveTimer.cancel(); }
  void ResetRoutingPath();
  void SendUpdatedLeaseSet();
  // The remote's leases gave no acknowledgement to a stream shortly before this one opened:
  // its lease set is looked up again at once instead of after the first resend time-out.
  void DistrustCachedLeaseSet();

  size_t GetNumSentBytes() const { return m_NumSentBytes; }
  size_t GetNumReceivedBytes() const { return m_NumReceivedBytes; }
  size_t GetSendQueueSize() const { return m_SentPackets.size(); }
  size_t GetReceiveQueueSize() const { return m_ReceiveQueue.size(); }
  size_t GetSendBufferSize() const { return m_SendBuffer.GetSize(); }
  float GetWindowSize() const { return m_WindowSize; }
  float GetWindowDropTarget() const { return m_WindowDropTargetSize; }
  float GetMaxWindowSize() const { return m_MaxWindowSize; }
  double GetRTT() const { return m_RTT; }
  double GetMinRTT() const { return m_MinRTT; }
  int GetRTO() const { return m_RTO; }
  double GetJitter() const { return m_Jitter; }
  uint64_t GetPacingTime() const { return m_PacingTime; }
  int GetNumResendAttempts() const { return m_NumResendAttempts; }
  size_t GetMTU() const { return m_MTU; }
  bool IsDontSign() const { return m_DontSign; }
  std::shared_ptr<const i2p::data::Lease> GetCurrentRemoteLease() const { return m_CurrentRemoteLease; }
  std::shared_ptr<i2p::tunnel::OutboundTunnel> GetCurrentOutboundTunnel() const { return m_CurrentOutboundTunnel; }
  std::shared_ptr<i2p::garlic::GarlicRoutingSession> GetRoutingSession() const { return m_RoutingSession; }

  void ProcessAck(Packet* packet);
  void HandleSendTimer(const boost::system::error_code& ecode);
  void HandleResendTimer(const boost::system::error_code& ecode);
  void ResetWindowSize();

 private:
  friend struct StreamTestAccess;  // the tests of windows and timers set inner state
  void CleanUp();
  void SendBuffer();
  void SendQuickAck();
  void SendClose();
  bool SendPacket(Packet* packet);
  void SendPackets(const std::vector<Packet*>& packets);
  size_t WriteFromAndSignature(uint8_t* packet, size_t size, uint16_t flags, uint8_t*& signature);
  void SendFromBuffer() { SendBuffer(); }

  void SavePacket(Packet* packet);
  void ProcessPacket(Packet* packet);
  bool ProcessOptions(uint16_t flags, Packet* packet);
  bool CheckStaticKey(i2p::garlic::ECIESX25519AEADRatchetSession* from, bool& failed);
  void UpdateCurrentRemoteLease(bool expired = false);
  void CancelRemoteLeaseChange() {
    m_RemoteLeaseChangeTime = 0;
    m_IsRemoteLeaseChangeInProgress = false;
  }
  void RequestRemoteLeaseSet(bool withCompletion);
  // Looks the remote lease set up again at the floodfills now (at most once per interval),
  // the cached copy notwithstanding; failed: the leases in use gave no acknowledgement.
  void LookUpRemoteLeaseSet(bool failed);
  // before: the buffer of the copy in use when the look-up began (the destination updates its
  // copy in place, so the pointer alone does not tell a fresh one).
  void HandleRemoteLeaseSetLookup(std::shared_ptr<i2p::data::LeaseSet> ls, bool failed,
                                  const std::vector<uint8_t>& before);
  // Drops a ratchet session to the remote that nothing came over for a while, so that the
  // next packet starts a new one (a restarted remote lost the old one).
  void RestartSilentSession();
  // Leaves the ratchet session to the remote for a New Session after repeated resend
  // time-outs (ts: ms now), at most once an interval unless an acknowledgement came between.
  void RestartUnansweredSession(uint64_t ts);
  size_t ConcatenatePackets(uint8_t* buf, size_t len);

  template <typename Buffer, typename ReceiveHandler>
  void HandleReceiveTimer(const boost::system::error_code& ecode, const Buffer& buffer, ReceiveHandler handler,
                          int remainingTimeout);

  void ScheduleSend();
  // Arms the send timer to run HandleSendTimer after us microseconds (scaled).
  void ArmSendTimer(uint64_t us);
  // The budget, window growth and send (or resend) of one pass of the send timer.
  void SendTimerPass(uint64_t ts);
  // The pacing clock shared through the routing session allows at least one packet now.
  bool IsPacingDue(uint64_t ts) const;
  void ScheduleResend();
  void ResendPacket();
  void ScheduleAck(int timeout);
  void HandleAckSendTimer(const boost::system::error_code& ecode);
  void UpdatePacingTime();
  void ProcessWindowDrop();
  void DeletePacket(Packet* p);

  boost::asio::io_context& m_Service;
  uint32_t m_SendStreamID = 0, m_RecvStreamID = 0, m_SequenceNumber = 0;
  uint32_t m_DropWindowDelaySequenceNumber = INITIAL_WINDOW_SIZE;
  int32_t m_LastReceivedSequenceNumber = -1;
  int32_t m_PreviousReceivedSequenceNumber = -1;
  int32_t m_LastConfirmedReceivedSequenceNumber = 0;
  StreamStatus m_Status = StreamStatus::New;
  bool m_IsIncoming, m_IsAckSendScheduled = false, m_IsNAcked = false, m_IsSendTime = true,
      m_IsWinDropped = true, m_IsChoking2 = false, m_IsClientChoked = false, m_IsTimeOutResend = false,
      m_IsImmediateAckRequested = false, m_IsRemoteLeaseChangeInProgress = false, m_DoubleWinIncCounter = false,
      m_IsResendNeeded = false, m_IsFirstRttSample = false, m_IsFirstACK = false, m_IsSendQueueEmpty = false,
      m_IsWindowLimited = false, m_DontSign = false, m_IsPacketDropped = false, m_IsReceiveQueueFull = false,
      m_IsResendAll = false;
  StreamingDestination& m_LocalDestination;
  // Keeps the streaming destination (its pools) alive while the stream or a handler of it is.
  std::shared_ptr<StreamingDestination> m_LocalDestinationHold;
  std::shared_ptr<const i2p::data::IdentityEx> m_RemoteIdentity;
  std::shared_ptr<const i2p::crypto::Verifier> m_TransientVerifier;
  std::shared_ptr<const i2p::data::LeaseSet> m_RemoteLeaseSet;
  std::shared_ptr<i2p::garlic::GarlicRoutingSession> m_RoutingSession;
  std::shared_ptr<const i2p::data::Lease> m_CurrentRemoteLease, m_NextRemoteLease;
  std::shared_ptr<i2p::tunnel::OutboundTunnel> m_CurrentOutboundTunnel;
  // The static key of the ratchet session that authenticated the SYN: CLOSE and RESET must
  // come through it, or carry a valid signature.
  bool m_HasAuthenticatedStaticKey = false;
  // The FIN is built and posted but not yet in the sent list: an acknowledgement that arrives
  // meanwhile finds nothing unacknowledged, and must not end the stream before its FIN left.
  bool m_IsFinPending = false;
  // Sends posted to the loop and not yet in the send buffer: a close on the loop waits for them,
  // so that data a caller sent before closing never follows the FIN.
  std::atomic<int> m_PostedSends{0};
  uint8_t m_AuthenticatedStaticKey[32] = {};
  std::deque<Packet*> m_ReceiveQueue;
  size_t m_BytesAwaited = 0;
  std::set<Packet*, PacketCmp> m_SavedPackets;
  std::set<Packet*, PacketCmp> m_SentPackets;
  std::set<Packet*, PacketCmp> m_NACKedPackets;
  boost::asio::steady_timer m_ReceiveTimer, m_SendTimer, m_ResendTimer, m_AckSendTimer;
  // Looks the remote lease set up again while the leases fail and no fresh copy came.
  boost::asio::steady_timer m_LeaseSetLookupTimer;
  // No acknowledgement through the remote's leases since the last look-up of its lease set.
  bool m_IsRemoteFailing = false;
  size_t m_NumSentBytes = 0, m_NumReceivedBytes = 0;
  uint16_t m_Port = 0;
  i2p::stream::SendBufferQueue m_SendBuffer;
  double m_RTT = INITIAL_RTT, m_MinRTT = INITIAL_RTT, m_SlowRTT = INITIAL_RTT, m_FastRTT = INITIAL_RTT;
  float m_WindowSize = INITIAL_WINDOW_SIZE, m_MaxWindowSize, m_LastWindowDropSize = 0, m_WindowDropTargetSize = 0;
  int m_WindowIncCounter = 0, m_RTO = INITIAL_RTO, m_AckDelay, m_PrevRTTSample = int(INITIAL_RTT);
  double m_Jitter = 0;
  uint64_t m_MinPacingTime, m_PacingTime = INITIAL_PACING_TIME;
  int64_t m_PacingTimeRem = 0;
  uint64_t m_LastSendTime = 0, m_LastACKRecieveTime = 0, m_ACKRecieveInterval, m_RemoteLeaseChangeTime = 0,
           m_LastWindowIncTime = 0, m_LastACKRequestTime = 0, m_LastACKSendTime = 0,
           m_LastRemoteLeaseSetLookupTime = 0;
  uint64_t m_LastSessionRestartTime = 0;  // ms; 0 again at an acknowledgement
  uint64_t m_PacketACKInterval, m_PacketACKIntervalRem = 0;
  int m_NumResendAttempts = 0, m_MaxNumResendAttempts, m_NumPacketsToSend = 0;
  uint64_t m_JitterAccum = 0;
  int m_NumJitterSamples = 1;
  size_t m_MTU = STREAMING_MTU;
};

class StreamingDestination : public std::enable_shared_from_this<StreamingDestination> {
 public:
  using Acceptor = std::function<void(std::shared_ptr<Stream>)>;
  using PongHandler = std::function<void(const i2p::data::IdentHash*)>;

  StreamingDestination(std::shared_ptr<i2p::client::ClientDestination> owner, uint16_t localPort = 0,
                       bool gzip = false);
  ~StreamingDestination();
  StreamingDestination(const StreamingDestination&) = delete;
  StreamingDestination& operator=(const StreamingDestination&) = delete;

  void Start() { m_IsStopped = false; }
  // Ends every stream; from here on nothing is taken (streams, packets), since what it took
  // would hold this destination and its owner for good once the owner's loop stops.
  void Stop();

  std::shared_ptr<Stream> CreateNewOutgoingStream(std::shared_ptr<const i2p::data::LeaseSet> remote, int port = 0);
  void SendPing(std::shared_ptr<const i2p::data::LeaseSet> remote);
  void DeleteStream(std::shared_ptr<Stream> stream);
  bool DeleteStream(uint32_t recvStreamID);
  std::vector<std::shared_ptr<Stream>> GetAllStreams() const;
  size_t GetNumStreams() const;
  size_t GetNumPendingIncomingStreams() const { return m_PendingIncomingStreams.size(); }  // loop only
  size_t GetNumEarlyPackets() const;  // loop only

  void SetAcceptor(const Acceptor& acceptor);
  void ResetAcceptor();
  bool IsAcceptorSet() const;
  void AcceptOnce(const Acceptor& acceptor);
  // Blocks until an incoming stream arrives (0: no limit); never on the owner's loop.
  std::shared_ptr<Stream> AcceptStream(int timeout = 0);

  void SetPongHandler(const PongHandler& handler);
  void ResetPongHandler();

  // Remotes whose leases gave a stream no acknowledgement, until a stream to them is
  // acknowledged again (the loop only): streams opened meanwhile distrust the cached lease set.
  void SetRemoteFailing(const i2p::data::IdentHash& remote, bool failing);
  bool IsRemoteFailing(const i2p::data::IdentHash& remote);

  std::shared_ptr<i2p::client::ClientDestination> GetOwner() const { return m_Owner; }
  uint16_t GetLocalPort() const { return m_LocalPort; }
  boost::asio::io_context& GetService() { return m_Owner->GetService(); }

  void HandleDataMessagePayload(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession* from);
  std::shared_ptr<I2NPMessage> CreateDataMessage(const uint8_t* payload, size_t len, uint16_t toPort,
                                                 bool checksum = true, bool gzip = false);

  Packet* NewPacket() {
    m_PacketsInUse++;
    return m_PacketsPool.AcquireMt();
  }
  void DeletePacket(Packet* p) {
    if (!p) return;
    m_PacketsInUse--;
    m_PacketsPool.ReleaseMt(p);
  }
  uint32_t GetRandom();
  // Packets taken from the pool and not yet given back (the loop only).
  int64_t GetNumPacketsInUse() const { return m_PacketsInUse; }
  // Small Data messages taken from the pool and not yet dropped (any thread).
  int64_t GetNumMessagesInUse() const { return m_I2NPMsgsPool->inUse.load(); }

 private:
  friend class Stream;
  struct MessagePool : i2p::util::MemoryPoolMt<I2NPMessageBuffer<SMALL_MESSAGE_BUFFER_SIZE>> {
    std::atomic<int64_t> inUse{0};
  };

  void HandleNextPacket(Packet* packet);
  std::shared_ptr<Stream> CreateNewIncomingStream(uint32_t receiveStreamID);
  std::shared_ptr<Stream> FindStream(uint32_t recvStreamID);
  std::shared_ptr<Stream> FindIncomingStream(uint32_t sendStreamID);
  void HandlePendingIncomingTimer(const boost::system::error_code& ecode);
  void HandleEarlyPacketsTimer(const boost::system::error_code& ecode, uint32_t receiveStreamID);
  void SaveEarlyPacket(Packet* packet, uint32_t receiveStreamID);
  void DropEarlyPackets();
  bool PassesConnectionsPerMinute(i2p::garlic::ECIESX25519AEADRatchetSession* from);
  void CallAcceptor(std::shared_ptr<Stream> stream);
  void AcceptOnceAcceptor(std::shared_ptr<Stream> stream, Acceptor acceptor, Acceptor prev);

  int64_t m_PacketsInUse = 0;
  i2p::util::MemoryPoolMt<Packet> m_PacketsPool;
  std::shared_ptr<MessagePool> m_I2NPMsgsPool;
  std::shared_ptr<i2p::client::ClientDestination> m_Owner;
  uint16_t m_LocalPort;
  bool m_Gzip;
  mutable std::mutex m_StreamsMutex;
  std::atomic<bool> m_IsStopped{false};  // set with m_StreamsMutex held
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> m_Streams;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> m_IncomingStreams;
  std::shared_ptr<Stream> m_LastStream;
  mutable std::mutex m_AcceptorMutex;
  Acceptor m_Acceptor;
  PongHandler m_PongHandler;
  std::list<std::shared_ptr<Stream>> m_PendingIncomingStreams;
  boost::asio::steady_timer m_PendingIncomingTimer;
  struct EarlyPackets {
    std::vector<Packet*> packets;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  std::unordered_map<uint32_t, EarlyPackets> m_SavedPackets;
  size_t m_NumEarlyPackets = 0;
  uint64_t m_LastCleanupTime;  // s
  struct KeyHash {
    size_t operator()(const i2p::data::Tag<32>& t) const { return size_t(t.GetLL()); }
  };
  std::unordered_map<i2p::data::Tag<32>, std::deque<uint64_t>, KeyHash> m_ConnTrackers;
  std::unordered_map<i2p::data::IdentHash, uint64_t, i2p::client::IdentHashHash> m_FailingRemotes;  // ms
  i2p::util::GzipInflater m_Inflator;
  i2p::util::GzipDeflater m_Deflator;
};

// ---------------------------------------------------------------------------------------
// Asynchronous receive

template <typename Buffer, typename ReceiveHandler>
void Stream::AsyncReceive(const Buffer& buffer, ReceiveHandler&& handler, int timeout, size_t bytesAwaited) {
  auto s = shared_from_this();
  boost::asio::post(m_Service, [s, buffer, handler = std::move(handler), timeout, bytesAwaited]() mutable {
    if (!s->m_ReceiveQueue.empty() || int(s->m_Status) >= int(StreamStatus::Reset))
      s->HandleReceiveTimer(boost::asio::error::make_error_code(boost::asio::error::operation_aborted), buffer,
                            std::move(handler), 0);
    else {
      s->m_BytesAwaited = bytesAwaited;
      const int t = timeout < MAX_RECEIVE_TIMEOUT ? timeout : MAX_RECEIVE_TIMEOUT;
      s->m_ReceiveTimer.expires_after(StreamTimer(uint64_t(t > 0 ? t : 0) * 1000000));
      const int left = timeout - t;
      s->m_ReceiveTimer.async_wait(
          [s, buffer, handler = std::move(handler), left](const boost::system::error_code& ecode) mutable {
            s->HandleReceiveTimer(ecode, buffer, std::move(handler), left);
          });
    }
  });
}

template <typename Buffer, typename ReceiveHandler>
void Stream::HandleReceiveTimer(const boost::system::error_code& ecode, const Buffer& buffer,
                                ReceiveHandler handler, int remainingTimeout) {
  if (ecode == boost::asio::error::operation_aborted) {
    const size_t received = ConcatenatePackets(static_cast<uint8_t*>(buffer.data()), buffer.size());
    if (received > 0) {
      handler(boost::system::error_code(), received);
      return;
    }
    switch (m_Status) {
      case StreamStatus::New:
        handler(boost::asio::error::make_error_code(boost::asio::error::not_connected), 0);
        break;
      case StreamStatus::Reset:
        handler(boost::asio::error::make_error_code(boost::asio::error::connection_reset), 0);
        break;
      case StreamStatus::Closed:
      case StreamStatus::Terminated:
        handler(boost::asio::error::make_error_code(boost::asio::error::eof), 0);
        break;
      default:
        handler(boost::asio::error::make_error_code(boost::asio::error::operation_aborted), 0);
    }
    return;
  }
  if (remainingTimeout > 0) {
    SendUpdatedLeaseSet();
    AsyncReceive(buffer, std::move(handler), remainingTimeout, m_BytesAwaited);
    return;
  }
  m_BytesAwaited = 0;
  // A terminated stream still tells its reader: the reader would otherwise wait for ever.
  if (m_Status == StreamStatus::Terminated)
    handler(boost::asio::error::make_error_code(boost::asio::error::eof), 0);
  else
    handler(boost::asio::error::make_error_code(boost::asio::error::timed_out), 0);
}

}  // namespace stream
}  // namespace i2p

#endif
