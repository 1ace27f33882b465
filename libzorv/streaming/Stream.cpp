// The stream: send buffers, receiving and acknowledging, options and authentication, sending
// and closing, remote leases, and the blocking read.

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "data/Blinding.h"
#include "data/RouterInfo.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "streaming/Streaming.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace stream {

// Converts a delay in microseconds into one for the timers here, divided by the environment's
// timerScale. A scale below 1 counts as 1, so the division is never by zero; with a scale of 10,
// 300000 becomes 30000, and a delay smaller than the scale becomes 0.
boost::asio::chrono::microseconds StreamTimer(uint64_t us) {
  const int scale = std::max(1, i2p::client::GetDestinationEnvironment().timerScale);
  return boost::asio::chrono::microseconds(us / uint64_t(scale));
}

// Both arguments are milliseconds, the result is microseconds. The part of the running millisecond
// that has already gone by is taken off, so a timer lands on the tick itself: with ms = now + 1
// and 400 microseconds gone, the result is 600. A time that is not in the future gives 0 and keeps
// the unsigned difference from wrapping.
uint64_t MicrosecondsUntil(uint64_t ms, uint64_t now) {
  if (ms <= now) return 0;
  return (ms - now) * 1000 - i2p::util::WallClockMicroseconds() % 1000;
}

// ---------------------------------------------------------------------------------------
// Send buffers

SendBuffer::SendBuffer(const uint8_t* b, size_t l, SendHandler h) : buf(new uint8_t[l]), len(l), handler(std::move(h)) {
  // The bytes are copied, so the caller's memory is free again once the constructor returns. The
  // test lets an empty buffer come with a null pointer, which memcpy must not be given.
  if (l) std::memcpy(buf.get(), b, l);
}

// Gathers scattered parts into one block. The length l caps the copy: parts of 10 and 20 bytes
// with l = 25 give 10 and 15, and later parts are not looked at.
SendBuffer::SendBuffer(const std::vector<boost::asio::const_buffer>& bufs, size_t l, SendHandler h)
    : buf(new uint8_t[l]), len(l), handler(std::move(h)) {
  size_t off = 0;
  for (const auto& it : bufs) {
    const size_t n = std::min(it.size(), l - off);
    if (n) std::memcpy(buf.get() + off, it.data(), n);
    off += n;
    if (off >= l) break;
  }
}

// Destruction is how a send reports success: when the last holder lets the buffer go, the handler
// gets no error and the full length. A buffer that is thrown away unsent therefore has to go
// through Cancel first, or its sender would be told that the data had left.
SendBuffer::~SendBuffer() {
  if (handler) handler(boost::system::error_code(), len);
}

// Reports an abort together with the number of bytes that had already been taken into packets. The
// handler is moved out and cleared before it is called, so the destructor that follows has nothing
// left to call and the sender hears once.
void SendBuffer::Cancel() {
  if (handler) {
    auto h = std::move(handler);
    handler = nullptr;
    h(boost::asio::error::make_error_code(boost::asio::error::operation_aborted), offset);
  }
}

// m_Size is the number of bytes still to be taken over all queued buffers. Adding the whole length
// relies on a buffer arriving with nothing consumed yet. A null pointer is ignored.
void SendBufferQueue::Add(std::shared_ptr<SendBuffer> buf) {
  if (!buf) return;
  m_Size += buf->len;
  m_Buffers.push_back(std::move(buf));
}

// Moves up to len bytes from the front of the queue into buf and returns how many. Buffers used up
// are released, which reports success to their senders: that means cut into packets, not
// acknowledged by the peer. For example, buffers of 1000 and 1500 bytes with len = 1200 give all
// of the first and 200 of the second, whose offset becomes 200 while m_Size falls to 1300.
size_t SendBufferQueue::Get(uint8_t* buf, size_t len) {
  if (!m_Size) return 0;
  size_t offset = 0;
  // Everything fits, so no buffer has to be split and the queue can be emptied in one go.
  if (len >= m_Size) {
    for (auto& it : m_Buffers) {
      const size_t rem = it->GetRemainingSize();
      std::memcpy(buf + offset, it->GetRemaningBuffer(), rem);
      offset += rem;
    }
    m_Buffers.clear();
    m_Size = 0;
    return offset;
  }
  while (!m_Buffers.empty() && offset < len) {
    // The copy of the pointer keeps the buffer alive past pop_front, so its handler runs at the
    // end of this pass of the loop, after the bytes were copied and the queue no longer lists it.
    auto nextBuffer = m_Buffers.front();
    const size_t rem = nextBuffer->GetRemainingSize();
    if (offset + rem <= len) {
      std::memcpy(buf + offset, nextBuffer->GetRemaningBuffer(), rem);
      offset += rem;
      m_Buffers.pop_front();  // the handler is called when the buffer goes
    } else {
      const size_t n = len - offset;
      std::memcpy(buf + offset, nextBuffer->GetRemaningBuffer(), n);
      nextBuffer->offset += n;
      offset = len;
    }
  }
  m_Size -= offset;
  return offset;
}

// Cancels every buffer before dropping it. Clearing the list alone would run the destructors, and
// those report success.
void SendBufferQueue::CleanUp() {
  if (m_Buffers.empty()) return;
  for (auto& it : m_Buffers) it->Cancel();
  m_Buffers.clear();
  m_Size = 0;
}

// ---------------------------------------------------------------------------------------
// Construction

namespace {

// Draws the 32-bit id from OpenSSL's random generator. The constructor stores it as
// m_RecvStreamID, which goes out in the second field of this stream's packets.
uint32_t RandomStreamID() {
  uint32_t id = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&id), sizeof(id));
  return id;
}

}  // namespace

// The remote lease set may be null, as it is for an incoming stream, whose peer is learned from
// its first packet. The destination must already be owned by a shared pointer, since
// shared_from_this throws otherwise; that extra hold keeps the object behind the
// m_LocalDestination reference alive for as long as the stream.
Stream::Stream(boost::asio::io_context& service, StreamingDestination& local,
               std::shared_ptr<const i2p::data::LeaseSet> remote, int port)
    : m_Service(service),
      m_IsIncoming(false),
      m_LocalDestination(local),
      m_LocalDestinationHold(local.shared_from_this()),
      m_RemoteLeaseSet(std::move(remote)),
      m_ReceiveTimer(service),
      m_SendTimer(service),
      m_ResendTimer(service),
      m_AckSendTimer(service),
      m_LeaseSetLookupTimer(service),
      m_Port(uint16_t(port)) {
  m_RecvStreamID = RandomStreamID();
  if (m_RemoteLeaseSet) {
    m_RemoteIdentity = m_RemoteLeaseSet->GetIdentity();
    m_TransientVerifier = m_RemoteLeaseSet->GetTransientVerifier();
  }
  auto owner = local.GetOwner();
  m_DontSign = owner->IsStreamingDontSign();
  m_AckDelay = owner->GetStreamingAckDelay();
  m_MaxWindowSize = float(owner->GetStreamingMaxWindowSize());
  m_MaxNumResendAttempts = owner->GetStreamingMaxResends();
  const int out = owner->GetStreamingOutboundSpeed();
  // A speed limit becomes a time per packet in microseconds: a speed of 1000000 gives 1730.
  // Without an outbound limit the minimum pacing time is 0, but without an inbound limit the ACK
  // interval is 1, because SendQuickAck divides by it.
  m_MinPacingTime = out > 0 ? uint64_t(1730000000) / uint64_t(out) : 0;
  const int in = owner->GetStreamingInboundSpeed();
  m_PacketACKInterval = in > 0 ? uint64_t(1730000000) / uint64_t(in) : 1;
  m_ACKRecieveInterval = uint64_t(m_AckDelay);
}

// Delegates with no remote and port 0. The flag has to be set in the body, since the constructor
// delegated to has just initialised it to false.
Stream::Stream(boost::asio::io_context& service, StreamingDestination& local) : Stream(service, local, nullptr, 0) {
  m_IsIncoming = true;
}

Stream::~Stream() {
  CleanUp();
  LogPrint(eLogDebug, "Streaming: Stream deleted");
}

void Stream::DeletePacket(Packet* p) { m_LocalDestination.DeletePacket(p); }

void Stream::CleanUp() {
  // The in-flight count belongs to the routing session and other streams may share it. This
  // stream's unacknowledged packets are taken off while m_SentPackets still holds them, or they
  // would go on using up the session's window. The result is kept from going below zero.
  if (m_RoutingSession && !m_SentPackets.empty()) {
    const int n = m_RoutingSession->GetNumInFlightPackets() - int(m_SentPackets.size());
    m_RoutingSession->SetNumInFlightPackets(n > 0 ? n : 0);
  }
  // Senders still waiting are told of the abort. The packets of the receive, sent and saved
  // collections then go back through DeletePacket, while the NACKed collection is only emptied.
  m_SendBuffer.CleanUp();
  for (auto p : m_ReceiveQueue) DeletePacket(p);
  m_ReceiveQueue.clear();
  for (auto p : m_SentPackets) DeletePacket(p);
  m_SentPackets.clear();
  for (auto p : m_SavedPackets) DeletePacket(p);
  m_SavedPackets.clear();
  m_NACKedPackets.clear();
}

uint16_t Stream::GetLocalPort() const { return m_LocalDestination.GetLocalPort(); }

// ---------------------------------------------------------------------------------------
// Receiving

void Stream::HandleNextPacket(Packet* packet) {
  // From here on the stream owns the packet, so every way out of this method has to delete it,
  // queue it for the reader or keep it among the saved ones. A terminated stream takes nothing
  // more.
  if (m_Status == StreamStatus::Terminated) {
    DeletePacket(packet);
    return;
  }
  m_NumReceivedBytes += packet->GetLength();
  // The first packet tells which id the peer uses for this stream. Eight NACKs on such a packet,
  // with no session and no known identity, are not sequence numbers but the 32-byte ident hash the
  // peer meant to reach, as SendBuffer writes it on a SYN. A hash other than our own means the
  // packet was meant for another destination.
  if (!m_SendStreamID) {
    m_SendStreamID = packet->GetReceiveStreamID();
    if (!m_RemoteIdentity && !packet->from && packet->GetNACKCount() == 8 &&
        std::memcmp(packet->GetNACKs(), m_LocalDestination.GetOwner()->GetIdentHash().data(), 32)) {
      LogPrint(eLogWarning, "Streaming: Destination mismatch for ",
               m_LocalDestination.GetOwner()->GetIdentHash().ToBase32());
      DeletePacket(packet);
      return;
    }
  }
  // An opening SYN carries the no-ACK flag, because its ack-through field is 0 without anything
  // having been received. Reading it as an acknowledgement would confirm packet 0 wrongly.
  // ProcessAck can end the stream, hence the second status test.
  if (!packet->IsNoAck()) ProcessAck(packet);
  if (m_Status == StreamStatus::Terminated) {
    DeletePacket(packet);
    return;
  }

  const int32_t receivedSeqn = int32_t(packet->GetSeqn());
  // Sequence number 0 belongs to the SYN, so once something has been received it marks a message
  // outside the data sequence. Without flags it is a plain ACK, already handled above. With flags
  // its options still count, and a repeated SYN is acknowledged again so that the peer can stop
  // resending it.
  if (!receivedSeqn && m_LastReceivedSequenceNumber >= 0) {
    const uint16_t flags = packet->GetFlags();
    if (!flags) {
      LogPrint(eLogDebug, "Streaming: Plain ACK received");
      // SendQuickAck asked for an immediate answer and stored the time in m_LastSendTime, so the
      // gap until now is a round trip. The first sample replaces the estimate, later ones are
      // averaged in by half: an m_RTT of 200 and a sample of 100 give 150.
      if (m_IsImmediateAckRequested) {
        const double rtt = double(i2p::util::NowMilliseconds() - m_LastSendTime);
        if (m_IsFirstRttSample) {
          m_RTT = rtt;
          m_IsFirstRttSample = false;
        } else
          m_RTT = (m_RTT + rtt) / 2;
        m_IsImmediateAckRequested = false;
      }
    } else {
      ProcessOptions(flags, packet);
      if (packet->IsSYN()) SendQuickAck();
    }
    DeletePacket(packet);
    return;
  }

  LogPrint(eLogDebug, "Streaming: Received seqn=", receivedSeqn, " on sSID=", m_SendStreamID);
  // The reader is too slow. The limit is three windows of packets, so with a window of 128 a
  // packet is refused once more than 384 are waiting. The flag makes the next quick ACK tell the
  // peer that the queue is full, and the packet must be sent again later since its number is not
  // acknowledged.
  if (m_ReceiveQueue.size() > size_t(m_MaxWindowSize) * 3) {
    LogPrint(eLogDebug, "Streaming: ReceiveQueue is full, delete packet");
    DeletePacket(packet);
    m_IsReceiveQueueFull = true;
    if (!m_IsAckSendScheduled) SendQuickAck();
    return;
  }
  // The next packet in order may close a gap, so saved packets are taken as long as they follow
  // on. With 4 as the last number and 6, 7 and 9 saved, the arrival of 5 delivers 5, 6 and 7,
  // while 9 waits for 8. The status is tested after each one because processing can terminate the
  // stream.
  if (receivedSeqn == m_LastReceivedSequenceNumber + 1) {
    bool isSYN = packet->IsSYN();  // read before the packet may go back to the pool
    ProcessPacket(packet);
    if (m_Status == StreamStatus::Terminated) return;
    while (!m_SavedPackets.empty()) {
      auto savedPacket = *m_SavedPackets.begin();
      if (int32_t(savedPacket->GetSeqn()) != m_LastReceivedSequenceNumber + 1) break;
      m_SavedPackets.erase(m_SavedPackets.begin());
      isSYN = savedPacket->IsSYN();
      ProcessPacket(savedPacket);
      if (m_Status == StreamStatus::Terminated) return;
    }
    if (m_Status != StreamStatus::Open) {
      // an incoming stream answers its SYN and opens
      if (isSYN) SendBuffer();
      return;
    }
    // The ACK is put off for a tenth of the round trip, at most m_AckDelay, so one ACK can cover
    // several packets. An m_RTT of 1500 with a delay limit of 200 gives 150 ms. An ACK that is
    // already due is left at its time.
    if (!m_IsAckSendScheduled) ScheduleAck(int(std::min(m_RTT / 10, double(m_AckDelay))));
  } else if (receivedSeqn > m_LastReceivedSequenceNumber + 1) {
    LogPrint(eLogInfo, "Streaming: Missing messages on sSID=", m_SendStreamID, ": from ",
             m_LastReceivedSequenceNumber + 1, " to ", receivedSeqn - 1);
    // The distance is computed in 64 bits so that the sum of large numbers cannot overflow. A
    // packet three windows or more ahead is not kept; the dropped flag makes the next quick ACK
    // ask for everything to be resent.
    const int64_t d = int64_t(receivedSeqn) - m_LastReceivedSequenceNumber;
    if (d >= int64_t(m_MaxWindowSize) * 3) {
      DeletePacket(packet);
      m_IsPacketDropped = true;
    } else if (m_SavedPackets.empty()) {
      if (d > int64_t(MAX_NACKS)) {
        DeletePacket(packet);
        m_IsPacketDropped = true;
      } else
        SavePacket(packet);
    } else {
      // Estimates how many NACKs would be needed if this packet were kept. h is the highest saved
      // number and m the count of those missing below it: after 10, with 12 and 15 saved, m is 5 -
      // 2 = 3, namely 11, 13 and 14. A packet 20 adds 5 more, so 8 is held against MAX_NACKS.
      const int64_t h = int64_t((*m_SavedPackets.rbegin())->GetSeqn());
      const int64_t m = (h - m_LastReceivedSequenceNumber) - int64_t(m_SavedPackets.size());
      if ((receivedSeqn - h) + m > int64_t(MAX_NACKS)) {
        DeletePacket(packet);
        m_IsPacketDropped = true;
      } else
        SavePacket(packet);
    }
    // Data has overtaken the SYN, and with nothing received there is no number to acknowledge. The
    // ACK timer is used as a wait for the SYN instead: if it runs out with the number still
    // negative, HandleAckSendTimer resets the stream. A further early packet starts the wait
    // again.
    if (m_LastReceivedSequenceNumber < 0) {
      ScheduleAck(SYN_TIMEOUT);
      return;
    }
    if (!m_IsAckSendScheduled) SendQuickAck();
  } else {
    LogPrint(eLogInfo, "Streaming: Duplicate message ", receivedSeqn, " on sSID=", m_SendStreamID);
    // A duplicate suggests that our ACKs do not arrive. Numbers rising from one duplicate to the
    // next look like a single burst of resends and change nothing. A number that does not rise
    // above the previous duplicate, or a repeat of the newest packet, moves the stream to another
    // outbound tunnel and another remote lease.
    if (receivedSeqn <= m_PreviousReceivedSequenceNumber || receivedSeqn == m_LastReceivedSequenceNumber) {
      if (auto pool = m_LocalDestination.GetOwner()->GetTunnelPool())
        m_CurrentOutboundTunnel = pool->GetNextOutboundTunnel(m_CurrentOutboundTunnel);
      CancelRemoteLeaseChange();
      UpdateCurrentRemoteLease();
    }
    // Holds the number of the latest duplicate, not of the latest packet, for the comparison
    // above.
    m_PreviousReceivedSequenceNumber = receivedSeqn;
    DeletePacket(packet);
    if (!m_IsAckSendScheduled) SendQuickAck();
  }
}

void Stream::SavePacket(Packet* packet) {
  // The set is ordered by sequence number, so inserting a number that is already saved fails. The
  // second copy then has no owner and must be deleted here.
  if (!m_SavedPackets.insert(packet).second) DeletePacket(packet);
}

void Stream::ProcessPacket(Packet* packet) {
  // The number and the flags are read out first because the packet may be deleted further down,
  // before they are used for the last time.
  const uint32_t receivedSeqn = packet->GetSeqn();
  const uint16_t flags = packet->GetFlags();
  LogPrint(eLogDebug, "Streaming: Process seqn=", receivedSeqn, ", flags=", flags);
  // The options are checked before the payload reaches the reader and before the sequence number
  // advances. A failure ends the stream unless the packet carried CLOSE or RESET.
  if (!ProcessOptions(flags, packet)) {
    DeletePacket(packet);
    if (flags & (PACKET_FLAG_CLOSE | PACKET_FLAG_RESET)) {
      // a CLOSE or RESET that does not authenticate is someone else's: the stream goes on
      // (its sequence number stays free for the genuine packet)
      LogPrint(eLogWarning, "Streaming: Unauthenticated close or reset dropped, sSID=", m_SendStreamID);
      return;
    }
    Terminate();
    return;
  }
  // Moves the packet's offset past header and options, so that GetLength and GetBuffer now speak
  // of the payload. ConcatenatePackets relies on this and advances the same offset as the reader
  // takes bytes.
  packet->offset = packet->GetPayload() - packet->buf;
  const size_t payloadLen = packet->GetLength();
  if (payloadLen > 0) {
    m_ReceiveQueue.push_back(packet);
    // m_BytesAwaited is what a waiting read still lacks. Enough data cancels the receive timer and
    // thereby ends the wait early; less only lowers the count. A packet without payload has
    // nothing for the reader and goes back at once.
    if (m_BytesAwaited > payloadLen)
      m_BytesAwaited -= payloadLen;
    else {
      m_BytesAwaited = 0;
      m_ReceiveTimer.cancel();
    }
  } else
    DeletePacket(packet);
  m_LastReceivedSequenceNumber = int32_t(receivedSeqn);
  if (flags & PACKET_FLAG_RESET) {
    LogPrint(eLogDebug, "Streaming: closing stream sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID,
             ": reset flag received in packet #", receivedSeqn);
    m_Status = StreamStatus::Reset;
    Close();
  } else if (flags & PACKET_FLAG_CLOSE) {
    // The peer's close is answered with our own unless the stream is already Closed. Terminate is
    // posted, not called, because SendClose posts the sending of its packet: the jobs run in that
    // order, and a direct call would terminate the stream before the answer had left.
    if (m_Status != StreamStatus::Closed) SendClose();
    m_Status = StreamStatus::Closed;
    boost::asio::post(m_Service, [s = shared_from_this()]() { s->Terminate(); });
  }
}

bool Stream::CheckStaticKey(i2p::garlic::ECIESX25519AEADRatchetSession* from, bool& failed) {
  // true: the session's key is the one the remote's lease set publishes
  failed = false;
  // There are three outcomes. True means the keys are equal. False with failed unset means that
  // there is no lease set or key to compare with, so a signature has to decide. False with failed
  // set means that the keys differ, and the callers reject the packet outright.
  uint8_t pub[32];
  if (!m_RemoteLeaseSet || !i2p::client::GetLeaseSetStaticKey(*m_RemoteLeaseSet, pub)) return false;
  if (std::memcmp(pub, from->GetRemoteStaticKey(), 32)) {
    LogPrint(eLogError, "Streaming: Remote LeaseSet static key mismatch for stream from ",
             m_RemoteIdentity ? m_RemoteIdentity->GetIdentHash().ToBase32() : std::string());
    failed = true;
    return false;
  }
  return true;
}

bool Stream::ProcessOptions(uint16_t flags, Packet* packet) {
  // The options carry no tags of their own: the flags say which are present, and they follow each
  // other in the fixed order of the blocks below. Each block has to step over exactly its own
  // bytes, or the later ones are read from the wrong place. A false return means that the packet
  // must not be used.
  const uint16_t optionSize = packet->GetOptionSize();
  const size_t head = PACKET_HEADER_SIZE + 4 * size_t(packet->GetNACKCount());
  // The options start after the fixed header and 4 bytes for each NACK. The first test keeps the
  // unsigned subtraction in the second from wrapping on a packet shorter than that.
  if (packet->len < head || packet->len - head < optionSize) {
    LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
    return false;
  }
  if (!flags) return true;
  bool immediateAckRequested = false;
  const uint8_t* optionData = packet->GetOptionData();
  const uint8_t* const optionEnd = optionData + optionSize;
  const size_t packetEnd = packet->len;
  // Stays true while nothing asks for proof of the sender. An included identity, a CLOSE or a
  // RESET can clear it, and then only a valid signature lets the packet through.
  bool authenticated = true;
  auto owner = m_LocalDestination.GetOwner();
  if (flags & PACKET_FLAG_DELAY_REQUESTED) {
    if (optionEnd - optionData < 2) {
      LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
      return false;
    }
    const uint16_t delayRequested = i2p::util::BufBE16(optionData);
    // A delay of 0 asks for an ACK at once, which is only noted here and done at the very end,
    // after all checks have passed. Other values are acted on only while no ACK is scheduled.
    if (!delayRequested) immediateAckRequested = true;
    else if (!m_IsAckSendScheduled) {
      if (m_RTT > delayRequested) {
        m_IsAckSendScheduled = true;
        m_AckSendTimer.expires_after(StreamTimer(uint64_t(delayRequested) * 1000));
        m_AckSendTimer.async_wait(
            [s = shared_from_this()](const boost::system::error_code& ecode) { s->HandleAckSendTimer(ecode); });
      }
      // Values from DELAY_CHOKING up are signals, not times. They slow the sender down: the
      // pending flags keep SendBuffer from starting an early send pass. m_SequenceNumber is the
      // next number to use, so the one stored for the window drop is that of the last packet sent.
      if (delayRequested >= DELAY_CHOKING) {
        if (delayRequested == DELAY_RESEND_ALL) {
          m_IsResendAll = true;
          m_DropWindowDelaySequenceNumber = m_SequenceNumber - 1;
        } else if (delayRequested == DELAY_QUEUE_FULL) {
          m_NumResendAttempts = 0;
          m_WindowDropTargetSize = MIN_WINDOW_DROP_TARGET;
          m_IsClientChoked = true;
          // Falls back to the initial window because the peer's reader is not keeping up. The
          // resend attempts start from zero again, so packets refused for lack of room do not
          // count towards giving up.
          ResetWindowSize();
        } else if (!m_IsClientChoked) {
          LogPrint(eLogDebug, "Streaming: Client choked, set min. window size");
          if (delayRequested == DELAY_CHOKING_JAVA) {
            LogPrint(eLogDebug, "Streaming: limit window size for java client");
            m_MaxWindowSize = MAX_WINDOW_SIZE_LIMITED_PEER;
            m_IsWindowLimited = true;
            if (m_RoutingSession) m_RoutingSession->SetIsWindowLimited(true);
          }
          m_LastWindowDropSize = 0;
          m_WindowDropTargetSize = MIN_WINDOW_DROP_TARGET;
          m_WindowIncCounter = 0;
          m_IsClientChoked = true;
          m_IsWinDropped = false;
          m_DropWindowDelaySequenceNumber = m_SequenceNumber - 1;
          m_IsFirstRttSample = true;
          UpdatePacingTime();
        }
      }
    }
    optionData += 2;
  }
  if (flags & PACKET_FLAG_FROM_INCLUDED) {
    // The identity of a known lease set takes precedence and the one in the packet is parsed only
    // when none is known. In either case the bytes are stepped over by the length of
    // m_RemoteIdentity, and a signature is later verified with that same identity.
    if (m_RemoteLeaseSet) m_RemoteIdentity = m_RemoteLeaseSet->GetIdentity();
    if (!m_RemoteIdentity) {
      auto identity = std::make_shared<i2p::data::IdentityEx>();
      const size_t l = identity->FromBuffer(optionData, size_t(optionEnd - optionData));
      if (!l) {
        LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
        return false;
      }
      m_RemoteIdentity = identity;
    }
    if (m_RemoteIdentity->GetSigningKeyType() == i2p::crypto::SIGNING_KEY_TYPE_RSA_SHA256_2048 ||
        m_RemoteIdentity->GetSigningKeyType() == i2p::crypto::SIGNING_KEY_TYPE_RSA_SHA384_3072 ||
        m_RemoteIdentity->GetSigningKeyType() == i2p::crypto::SIGNING_KEY_TYPE_RSA_SHA512_4096) {
      LogPrint(eLogInfo, "Streaming: Incoming stream from RSA destination ",
               m_RemoteIdentity->GetIdentHash().ToBase64(), " Discarded");
      return false;
    }
    if (size_t(optionEnd - optionData) < m_RemoteIdentity->GetFullLen()) {
      LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
      return false;
    }
    optionData += m_RemoteIdentity->GetFullLen();
    if (!m_RemoteLeaseSet) {
      LogPrint(eLogDebug, "Streaming: Incoming stream from ", m_RemoteIdentity->GetIdentHash().ToBase32(),
               ", sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID);
      // The lease set matters at this point for its static key, which can only be compared when
      // the packet came through a ratchet session. Without a session the signature is the proof.
      if (packet->from) m_RemoteLeaseSet = owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash());
    }
    // A session whose static key is the one published in the remote's lease set proves the sender
    // by itself, so no signature is needed. A peer that leaves its signature out in that case gets
    // unsigned packets back. The key is kept, since a later CLOSE or RESET is checked against it.
    if (packet->from && m_RemoteLeaseSet) {
      bool failed = false;
      if (!CheckStaticKey(packet->from, failed)) {
        if (failed) return false;
        authenticated = false;
      } else {
        if (!(flags & PACKET_FLAG_SIGNATURE_INCLUDED)) m_DontSign = true;
        std::memcpy(m_AuthenticatedStaticKey, packet->from->GetRemoteStaticKey(), 32);
        m_HasAuthenticatedStaticKey = true;
      }
    } else
      authenticated = false;
  }
  if (flags & PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED) {
    if (optionEnd - optionData < 2) {
      LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
      return false;
    }
    LogPrint(eLogDebug, "Streaming: Max packet size ", i2p::util::BufBE16(optionData));
    optionData += 2;
  }
  if (flags & (PACKET_FLAG_CLOSE | PACKET_FLAG_RESET)) {
    // CLOSE and RESET without a signature must come through the very session whose static
    // key authenticated the stream (or the one the remote's lease set names).
    if (!packet->from)
      authenticated = false;
    else {
      if (!m_RemoteLeaseSet && m_RemoteIdentity)
        m_RemoteLeaseSet = owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash());
      // The key remembered from the stream's start decides when there is one, and on a mismatch a
      // valid signature can still prove the packet. Only when the key has to come from the lease
      // set does a mismatch reject the packet at once.
      if (m_HasAuthenticatedStaticKey)
        authenticated = !std::memcmp(m_AuthenticatedStaticKey, packet->from->GetRemoteStaticKey(), 32);
      else if (m_RemoteLeaseSet) {
        bool failed = false;
        authenticated = CheckStaticKey(packet->from, failed);
        if (failed) return false;
      } else
        authenticated = false;
    }
  }
  if (flags & PACKET_FLAG_OFFLINE_SIGNATURE) {
    if (!m_RemoteIdentity) {
      LogPrint(eLogInfo, "Streaming: offline signature without identity");
      return false;
    }
    const size_t avail = size_t(optionEnd - optionData);
    // The session has already proved the sender, so the offline block is only measured and stepped
    // over. The verifier is created just to learn the length of the transient key. With Ed25519
    // for both keys the block is 6 + 32 + 64 = 102 bytes, and the key type stands at offset 4.
    if (authenticated) {
      if (avail < 6) {
        LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
        return false;
      }
      const uint16_t keyType = i2p::util::BufBE16(optionData + 4);
      auto verifier = i2p::data::IdentityEx::CreateVerifier(keyType);
      if (!verifier) {
        LogPrint(eLogInfo, "Streaming: Unknown offline signature key type ", keyType);
        return false;
      }
      const size_t skip = 6 + verifier->GetPublicKeyLen() + m_RemoteIdentity->GetSignatureLen();
      if (avail < skip) {
        LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
        return false;
      }
      optionData += skip;
    } else {
      // The packet's signature has to be checked, which takes the transient key. The one from the
      // lease set comes first, then one learned earlier, and the block is then just skipped by its
      // length. Only without either is the block itself parsed and verified against the identity,
      // with offset returning the bytes it used.
      if (m_RemoteLeaseSet) m_TransientVerifier = m_RemoteLeaseSet->GetTransientVerifier();
      if (m_TransientVerifier) {
        const size_t skip = 6 + m_TransientVerifier->GetPublicKeyLen() + m_RemoteIdentity->GetSignatureLen();
        if (avail < skip) {
          LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
          return false;
        }
        optionData += skip;
      } else {
        size_t offset = 0;
        m_TransientVerifier = i2p::data::ProcessOfflineSignature(m_RemoteIdentity.get(), optionData, avail, offset);
        optionData += offset;
        if (!m_TransientVerifier) {
          LogPrint(eLogError, "Streaming: offline signature failed");
          return false;
        }
      }
    }
  }
  if (flags & PACKET_FLAG_SIGNATURE_INCLUDED) {
    size_t signatureLen;
    // A transient key, where there is one, has made the signature, so its signature length applies
    // and not that of the identity's own key.
    if (m_TransientVerifier)
      signatureLen = m_TransientVerifier->GetSignatureLen();
    else if (m_RemoteIdentity)
      signatureLen = m_RemoteIdentity->GetSignatureLen();
    else {
      LogPrint(eLogError, "Streaming: Signature included without remote identity");
      return false;
    }
    const size_t sigOffset = size_t(optionData - packet->buf);
    // The signature has to lie within the options as well as within the packet, because the code
    // below writes to these bytes.
    if (sigOffset + signatureLen > packetEnd || optionData + signatureLen > optionEnd) {
      LogPrint(eLogError, "Streaming: Signature too big, ", signatureLen, " bytes");
      return false;
    }
    if (!authenticated) {
      // The sender signs the whole packet with zeros where the signature goes. To verify it, the
      // signature is copied out, its place is zeroed and the packet checked up to its end; the
      // bytes are put back afterwards whatever the result.
      std::vector<uint8_t> signature(packet->buf + sigOffset, packet->buf + sigOffset + signatureLen);
      std::memset(packet->buf + sigOffset, 0, signatureLen);
      const bool verified = m_TransientVerifier ? m_TransientVerifier->Verify(packet->buf, packetEnd, signature.data())
                                                : m_RemoteIdentity->Verify(packet->buf, packetEnd, signature.data());
      std::memcpy(packet->buf + sigOffset, signature.data(), signatureLen);
      if (!verified) {
        LogPrint(eLogError, "Streaming: Signature verification failed, sSID=", m_SendStreamID, ", rSID=",
                 m_RecvStreamID);
        return false;
      }
    }
    optionData += signatureLen;
  } else if (!authenticated) {
    LogPrint(eLogError, "Streaming: Missing signature, sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID);
    return false;
  }
  // The ACK is posted because ProcessPacket advances the last received number only after this
  // method returns; sent from here, it would not cover the packet that asked for it. Nothing is
  // posted if an ACK went out within the same millisecond. An ACK that was already scheduled gets
  // a new wait, as this one has just done its work.
  if (immediateAckRequested && i2p::util::NowMilliseconds() != m_LastACKSendTime) {
    boost::asio::post(m_Service, [s = shared_from_this()]() {
      const bool wasScheduled = s->m_IsAckSendScheduled;
      s->SendQuickAck();
      if (wasScheduled) s->ScheduleAck(int(std::min(double(s->m_AckDelay), s->m_RTT / 10)));
    });
  }
  return true;
}

void Stream::HandlePing(Packet* packet) {
  // The reply goes out only when the ping passes its option checks and the remote identity is
  // known. The ping's first id is returned in the second field, where its sender can recognise it,
  // and the first field stays 0. The payload fits, because it starts no earlier than a bare header
  // does in the ping.
  const uint16_t flags = packet->GetFlags();
  if (ProcessOptions(flags, packet) && m_RemoteIdentity) {
    // The packet lives on the stack and is not entered in m_SentPackets, so a lost reply is not
    // sent again.
    Packet p;
    std::memset(p.buf, 0, PACKET_HEADER_SIZE);
    i2p::util::PutBE32(p.buf + 4, packet->GetSendStreamID());
    i2p::util::PutBE16(p.buf + 18, PACKET_FLAG_ECHO);
    const uint8_t* payload = packet->GetPayload();
    const size_t payloadLen = packet->len - size_t(payload - packet->buf);
    if (payloadLen) std::memcpy(p.buf + PACKET_HEADER_SIZE, payload, payloadLen);
    p.len = PACKET_HEADER_SIZE + payloadLen;
    SendPackets({&p});
    LogPrint(eLogDebug, "Streaming: Pong of ", p.len, " bytes sent");
  }
  DeletePacket(packet);
}

size_t Stream::ConcatenatePackets(uint8_t* buf, size_t len) {
  size_t pos = 0;
  // A packet leaves the queue only when its last byte has been read. With two packets of 60 bytes
  // and room for 100, the first is used up, the second gives 40, and its offset keeps the
  // remaining 20 at the front for the next call.
  while (pos < len && !m_ReceiveQueue.empty()) {
    Packet* packet = m_ReceiveQueue.front();
    const size_t l = std::min(packet->GetLength(), len - pos);
    std::memcpy(buf + pos, packet->GetBuffer(), l);
    pos += l;
    packet->offset += l;
    if (!packet->GetLength()) {
      m_ReceiveQueue.pop_front();
      DeletePacket(packet);
    }
  }
  return pos;
}

size_t Stream::Receive(uint8_t* buf, size_t len, int timeout) {
  if (!len) return 0;
  // The handler may run after a time-out: everything it touches lives in this shared state,
  // and the call returns only once the handler has run, so it never writes into a frame
  // that has gone.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    size_t received = 0;
  };
  auto state = std::make_shared<State>();
  AsyncReceive(boost::asio::buffer(buf, len),
               [state](const boost::system::error_code& ecode, size_t n) {
                 std::lock_guard<std::mutex> l(state->mutex);
                 state->received = ecode ? 0 : n;
                 state->done = true;
                 state->cv.notify_all();
               },
               timeout);
  std::unique_lock<std::mutex> l(state->mutex);
  // A timeout of 0 or less does not wait at all. Once the time is up, the cancel is posted because
  // the timer belongs to the stream's loop, and the second wait has no limit. The thread that runs
  // m_Service therefore must not call this: it would wait for a job that only it can run.
  if (!state->cv.wait_for(l, std::chrono::seconds(timeout > 0 ? timeout : 0), [&] { return state->done; })) {
    l.unlock();
    boost::asio::post(m_Service, [s = shared_from_this()]() { s->m_ReceiveTimer.cancel(); });
    l.lock();
    state->cv.wait(l, [&] { return state->done; });
    return 0;
  }
  return state->received;
}

// ---------------------------------------------------------------------------------------
// Acknowledgements

void Stream::SendQuickAck() {
  // The number acknowledged starts as the last one received in order. It can be lowered by the
  // inbound speed limit, raised by saved packets beyond a gap, or the ACK can be left out
  // altogether, so a call does not guarantee that a packet goes out.
  int32_t lastReceivedSeqn = m_LastReceivedSequenceNumber;
  const uint64_t now = i2p::util::NowMilliseconds();
  // the inbound speed limit: the peer may send this many packets since the last ACK
  const uint64_t elapsed = m_LastACKSendTime ? (now - m_LastACKSendTime) * 1000 : 10 * m_PacketACKInterval;
  const uint64_t n = (elapsed + m_PacketACKIntervalRem) / m_PacketACKInterval;
  const int64_t rem = int64_t(elapsed + m_PacketACKIntervalRem) - int64_t(n * m_PacketACKInterval);
  m_PacketACKIntervalRem = rem > 0 ? uint64_t(rem) : 0;
  const int64_t limit = int64_t(m_LastConfirmedReceivedSequenceNumber) + int64_t(n);
  // With 20 confirmed last and n = 2, the ACK may reach 22 at most. If 30 has arrived, only 22 is
  // acknowledged and another ACK is scheduled for the rest, which holds the peer to the set speed.
  if (limit < lastReceivedSeqn) {
    lastReceivedSeqn = int32_t(limit);
    if (!m_IsAckSendScheduled) ScheduleAck(int(std::min(m_RTT / 10, double(m_AckDelay))));
  }
  if (!n) return;
  // Saved packets let the ACK reach beyond the gap: it takes the highest saved number within the
  // limit, and the missing ones are listed as NACKs below. If even the lowest saved number is
  // above the limit, nothing is sent now and the scheduled ACK takes over.
  if (!m_SavedPackets.empty()) {
    bool raised = false;
    for (auto it : m_SavedPackets) {
      const int64_t seqn = it->GetSeqn();
      if (seqn > limit) {
        if (!m_IsAckSendScheduled) ScheduleAck(int(std::min(m_RTT / 10, double(m_AckDelay))));
        if (!raised) return;
        break;
      }
      if (seqn > lastReceivedSeqn) {
        lastReceivedSeqn = int32_t(seqn);
        raised = true;
      }
    }
  }
  // There is no number to acknowledge. A stream that has not sent anything either has no exchange
  // to wait for: the first two calls are counted and the third resets it.
  if (lastReceivedSeqn < 0) {
    LogPrint(eLogError, "Streaming: No packets have been received yet");
    if (!m_SequenceNumber) {
      if (m_NumResendAttempts >= 2) {
        m_Status = StreamStatus::Reset;
        Close();
      } else
        m_NumResendAttempts++;
    }
    return;
  }

  Packet p;
  uint8_t* packet = p.buf;
  size_t size = 0;
  i2p::util::PutBE32(packet + size, m_SendStreamID);
  size += 4;
  i2p::util::PutBE32(packet + size, m_RecvStreamID);
  size += 4;
  // Sequence number 0 together with empty flags is what HandleNextPacket at the other end
  // recognises as a plain ACK. It does not use up a number of the data sequence.
  i2p::util::PutBE32(packet + size, 0);  // this is plain Ack message
  size += 4;
  i2p::util::PutBE32(packet + size, uint32_t(lastReceivedSeqn));
  size += 4;
  bool choking = false;
  size_t numNacks = 0;
  // Lists the numbers missing between the last one in order and the saved ones. With 4 as the last
  // and 6 and 9 saved, the packet acknowledges through 9 with NACKs 5, 7 and 8. The list starts
  // one byte further on because the count in front of it is known only at the end.
  if (lastReceivedSeqn > m_LastReceivedSequenceNumber) {
    uint8_t* nacks = packet + size + 1;
    int64_t nextSeqn = int64_t(m_LastReceivedSequenceNumber) + 1;
    for (auto it : m_SavedPackets) {
      const int64_t seqn = it->GetSeqn();
      if (seqn > limit) {
        // Offset 12 is the ack-through field written above. It goes back to the last saved number
        // whose gaps are fully listed. A higher one would claim packets whose absence is not
        // reported.
        i2p::util::PutBE32(packet + 12, uint32_t(nextSeqn - 1));
        break;
      }
      if (int64_t(numNacks) + (seqn - nextSeqn) > int64_t(MAX_NACKS)) {
        LogPrint(eLogError, "Streaming: Number of NACKs exceeds 256. seqn=", seqn, " nextSeqn=", nextSeqn);
        i2p::util::PutBE32(packet + 12, uint32_t(nextSeqn - 1));
        choking = true;
        break;
      }
      for (int64_t i = nextSeqn; i < seqn; i++) {
        i2p::util::PutBE32(nacks, uint32_t(i));
        nacks += 4;
        numNacks++;
      }
      nextSeqn = seqn + 1;
    }
    packet[size] = uint8_t(numNacks);
    size++;
    size += numNacks * 4;
  } else {
    packet[size] = 0;
    size++;
  }
  packet[size] = 0;  // resend delay
  size++;
  // Trouble on the receiving side is reported in the delay option, whose values ProcessOptions at
  // the other end tells apart. Only one fits, so a full receive queue comes before a dropped
  // packet, and that before too many NACKs.
  if (m_IsPacketDropped || m_IsReceiveQueueFull || choking) {
    i2p::util::PutBE16(packet + size, PACKET_FLAG_DELAY_REQUESTED);
    size += 2;
    i2p::util::PutBE16(packet + size, 2);
    size += 2;
    i2p::util::PutBE16(packet + size, m_IsReceiveQueueFull ? DELAY_QUEUE_FULL
                                                           : (m_IsPacketDropped ? DELAY_RESEND_ALL : DELAY_CHOKING));
    size += 2;
  } else if (m_LastSendTime && now > m_LastSendTime + IMMEDIATE_ACK_INTERVAL &&
             now > m_LastSendTime + IMMEDIATE_ACK_INTERVAL + m_LocalDestination.GetRandom() % 3200) {
    // After a long silence, lengthened by a random part of up to 3199, the peer is asked for an
    // immediate ACK with a delay of 0. The send time and the flag set here let its plain ACK serve
    // as a round-trip sample.
    i2p::util::PutBE16(packet + size, PACKET_FLAG_DELAY_REQUESTED);
    size += 2;
    i2p::util::PutBE16(packet + size, 2);
    size += 2;
    i2p::util::PutBE16(packet + size, 0);
    size += 2;
    m_LastSendTime = now;
    m_IsImmediateAckRequested = true;
  } else {
    i2p::util::PutBE16(packet + size, 0);
    size += 2;
    i2p::util::PutBE16(packet + size, 0);
    size += 2;
  }
  p.len = size;
  SendPackets({&p});
  // The time and the number are the base from which the next call works out its allowance. The
  // trouble flags are cleared once they have been reported.
  m_LastACKSendTime = now;
  m_LastConfirmedReceivedSequenceNumber = lastReceivedSeqn;
  m_IsPacketDropped = false;
  m_IsReceiveQueueFull = false;
  LogPrint(eLogDebug, "Streaming: Quick Ack sent. ", int(numNacks), " NACKs");
}

void Stream::ScheduleAck(int timeout) {
  // as with the other timers: a wait armed now would hold the stream in its loop
  if (m_Status == StreamStatus::Terminated) return;
  // There is one ACK timer, so an earlier wait is given up and its handler ends on the abort code.
  // The new wait holds a shared pointer, which keeps the stream alive until it fires or is
  // cancelled. Timeouts of 2 and below all become 2 ms.
  if (m_IsAckSendScheduled) m_AckSendTimer.cancel();
  m_IsAckSendScheduled = true;
  if (timeout < 3) timeout = 2;
  m_AckSendTimer.expires_after(StreamTimer(uint64_t(timeout) * 1000));
  m_AckSendTimer.async_wait(
      [s = shared_from_this()](const boost::system::error_code& ecode) { s->HandleAckSendTimer(ecode); });
}

void Stream::HandleAckSendTimer(const boost::system::error_code& ecode) {
  // The flag is tested as well as the abort code: a handler already queued when SendBuffer or
  // SendPacket dropped the scheduled ACK arrives without an error, and must do nothing then.
  if (ecode == boost::asio::error::operation_aborted || !m_IsAckSendScheduled) return;
  // This timer also guards the wait for a SYN that was overtaken by data. Without it the saved
  // packets can never be delivered, so the stream is reset.
  if (m_LastReceivedSequenceNumber < 0) {
    LogPrint(eLogWarning, "Streaming: SYN has not been received after ", SYN_TIMEOUT,
             " milliseconds after follow on, terminate rSID=", m_RecvStreamID, ", sSID=", m_SendStreamID);
    m_Status = StreamStatus::Reset;
    Close();
    return;
  }
  if (m_Status == StreamStatus::Open) {
    // Our lease set went out over the session but was not confirmed in time, so the path in use is
    // doubtful. Dropping tunnel and lease makes the SendPackets call behind the ACK choose them
    // anew.
    if (m_RoutingSession &&
        m_RoutingSession->GetLeaseSetUpdateState() == i2p::garlic::GarlicRoutingSession::eLeaseSetSubmitted &&
        i2p::util::NowMilliseconds() >
            m_RoutingSession->GetLeaseSetSubmissionTime() + i2p::garlic::LEASESET_CONFIRMATION_TIMEOUT) {
      m_CurrentOutboundTunnel = nullptr;
      m_CurrentRemoteLease = nullptr;
    }
    if (m_LastReceivedSequenceNumber == 0 && m_SequenceNumber == 1) {
      if (m_NumResendAttempts >= 2) {
        m_Status = StreamStatus::Reset;
        Close();
        return;
      }
      m_NumResendAttempts++;
      ScheduleAck(SYNACK_ACK_TIMEOUT);
    }
    // also after the SYN exchange alone: the peer may wait for it (a FIN after its SYN reply)
    SendQuickAck();
  }
  m_IsAckSendScheduled = false;
}

// ---------------------------------------------------------------------------------------
// Sending

size_t Stream::Send(const uint8_t* buf, size_t len) {
  // Returns at once with the full length: the data is copied and queued, and without a handler the
  // caller does not hear of an abort.
  AsyncSend(buf, len, nullptr);
  return len;
}

void Stream::AsyncSend(const uint8_t* buf, size_t len, SendHandler handler) {
  std::shared_ptr<i2p::stream::SendBuffer> buffer;
  // An empty send has no buffer to report through, so its handler is posted with success and 0
  // bytes. The null buffer is still passed on, because the job it posts runs SendBuffer, which can
  // open a new stream without any data.
  if (len && buf)
    buffer = std::make_shared<i2p::stream::SendBuffer>(buf, len, std::move(handler));
  else if (handler)
    boost::asio::post(m_Service, [handler = std::move(handler)]() { handler(boost::system::error_code(), 0); });
  AsyncSendBuffer(buffer);
}

void Stream::AsyncSendBuffer(std::shared_ptr<i2p::stream::SendBuffer> buffer) {
  // Counts sends that are posted but not yet in the queue. Close looks at it, so a close asked for
  // right after a send does not put the FIN ahead of that data. It goes up before the post and
  // down only once the buffer is queued or cancelled.
  m_PostedSends.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(m_Service, [s = shared_from_this(), buffer]() {
    if (s->m_Status == StreamStatus::Terminated) {
      // kept, it would never leave nor let its handler go
      s->m_PostedSends.fetch_sub(1, std::memory_order_relaxed);
      if (buffer) buffer->Cancel();
      return;
    }
    if (buffer) s->m_SendBuffer.Add(buffer);
    s->m_PostedSends.fetch_sub(1, std::memory_order_relaxed);
    s->SendBuffer();
    // a close that waited for this send ends now if nothing is left to send
    if (s->m_Status == StreamStatus::Closing) s->Close();
  });
}

void Stream::SendBuffer() {
  const uint64_t ts = i2p::util::NowMilliseconds();
  if (m_RemoteLeaseSet) ScheduleSend();
  // The room left in the window: a window of 64 with 50 packets unacknowledged leaves 14. The
  // signed conversion matters, because after a window drop more packets can be out than the window
  // allows, and the result is then negative.
  int numMsgs = int(m_WindowSize) - int(m_SentPackets.size());
  if (numMsgs >= 1 && !m_IsSendTime && IsEstablished() && !m_SendBuffer.IsEmpty() && !m_IsNAcked &&
      !m_IsResendNeeded && !m_IsClientChoked && !m_IsResendAll) {
    if (IsPacingDue(ts)) {
      // The window has room, data waits and the pacing clock has run out: this is a pass of the
      // send timer come early (an acknowledgement opened the window). Waiting for the timer,
      // which every call here arms again, would leave the sender idle.
      m_SendTimer.cancel();
      SendTimerPass(ts);
      return;
    }
    if (m_PacingTime < 1000) {
      // Not due only because the millisecond clock has not moved on since the last send (an
      // acknowledgement or new data came within it): the pass is due at the clock's next tick,
      // not at the send timer's floor, which every call here would push further out.
      m_SendTimer.cancel();
      ArmSendTimer(MicrosecondsUntil(ts + 1, ts));
    }
  }
  // Packets are built only when a send pass has set m_IsSendTime and there is room. This holds for
  // the SYN of a new stream too, so a call at another time merely records the time.
  if (numMsgs < 1 || !m_IsSendTime) {
    m_LastSendTime = ts;
    return;
  }
  if (numMsgs > m_NumPacketsToSend) numMsgs = m_NumPacketsToSend;
  auto owner = m_LocalDestination.GetOwner();
  if (!m_RemoteLeaseSet && m_RemoteIdentity) m_RemoteLeaseSet = owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash());
  if (m_RemoteLeaseSet && !m_RoutingSession) m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, false);
  if (m_RoutingSession) {
    m_IsWindowLimited = m_RoutingSession->IsWindowLimited();
    if (m_IsWindowLimited) m_MaxWindowSize = MAX_WINDOW_SIZE_LIMITED_PEER;
    // The session's count covers the packets of all streams over it, so the window is shared. With
    // a maximum of 128 and 120 in flight, 8 may go. When nothing is free, a stream that has not
    // exchanged anything yet is reset, while others wait for a later pass.
    const int w = int(m_MaxWindowSize) - m_RoutingSession->GetNumInFlightPackets();
    if (w < 1) {
      if (m_LastReceivedSequenceNumber < 1 && !m_SequenceNumber) {
        LogPrint(eLogWarning, "Streaming: limit of unacknowledged packets has been reached, terminate, rSID=",
                 m_RecvStreamID, ", sSID=", m_SendStreamID);
        m_Status = StreamStatus::Reset;
        Close();
      } else
        m_LastSendTime = ts;
      return;
    }
    if (numMsgs > w) numMsgs = w;
  }
  const int32_t lastReceived = m_LastReceivedSequenceNumber;
  std::vector<Packet*> packets;
  // A new stream goes through once even without data, since the SYN has to go out, and its status
  // becomes Open inside the loop. After that each pass needs data and room in the window.
  while ((m_Status == StreamStatus::New) ||
         (IsEstablished() && !m_SendBuffer.IsEmpty() && numMsgs > 0)) {
    Packet* p = m_LocalDestination.NewPacket();
    uint8_t* packet = p->buf;
    size_t size = 0;
    i2p::util::PutBE32(packet + size, m_SendStreamID);
    size += 4;
    i2p::util::PutBE32(packet + size, m_RecvStreamID);
    size += 4;
    i2p::util::PutBE32(packet + size, m_SequenceNumber++);
    size += 4;
    // Every packet made in this call acknowledges the same number. Before anything has arrived the
    // field is 0, which the no-ACK flag on the SYN tells the peer to ignore.
    i2p::util::PutBE32(packet + size, lastReceived >= 0 ? uint32_t(lastReceived) : 0);
    size += 4;
    if (m_Status == StreamStatus::New && !m_SendStreamID && m_RemoteIdentity && !m_DontSign) {
      // the ident hash of the destination addressed, in 8 NACKs
      packet[size] = 8;
      size++;
      std::memcpy(packet + size, m_RemoteIdentity->GetIdentHash().data(), 32);
      size += 32;
    } else {
      packet[size] = 0;
      size++;
    }
    // One byte of whole seconds, while m_RTO is in milliseconds: 9000 is written as 9 and anything
    // below 1000 as 0.
    packet[size] = uint8_t(m_RTO / 1000);
    size++;
    if (m_Status == StreamStatus::New) {
      m_Status = StreamStatus::Open;
      if (!m_RemoteLeaseSet && m_RemoteIdentity)
        m_RemoteLeaseSet = owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash());
      if (m_RemoteLeaseSet) {
        // The kind of session decides how much payload fits in a packet, so m_MTU has to be set
        // before WriteFromAndSignature announces it and before the payload is cut.
        m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, !m_IsIncoming);
        m_MTU = m_RoutingSession && m_RoutingSession->IsRatchets() ? STREAMING_MTU_RATCHETS : STREAMING_MTU;
      }
      uint16_t flags = PACKET_FLAG_SYNCHRONIZE | PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED;
      if (lastReceived < 0) flags |= PACKET_FLAG_NO_ACK;
      uint8_t* signature = nullptr;
      size = WriteFromAndSignature(packet, size, flags, signature);
      size += m_SendBuffer.Get(packet + size, m_MTU);
      // The signing comes last because it covers the payload too. At this moment the signature's
      // place still holds zeros, as the receiver will restore it for its check.
      if (signature) owner->GetPrivateKeys().Sign(packet, size, signature);
    } else {
      // Asks for an immediate ACK, but no more than about once in a tenth of the smallest round
      // trip: with an m_MinRTT of 300, packets within 30 ms of the last request go without.
      // Options of this size have to be written before the payload, which starts right after them.
      if (!m_LastACKRequestTime || ts > m_LastACKRequestTime + uint64_t(m_MinRTT / 10)) {
        m_LastACKRequestTime = ts;
        i2p::util::PutBE16(packet + size, PACKET_FLAG_DELAY_REQUESTED);
        size += 2;
        i2p::util::PutBE16(packet + size, 2);
        size += 2;
        i2p::util::PutBE16(packet + size, 0);
        size += 2;
      } else {
        i2p::util::PutBE16(packet + size, 0);
        size += 2;
        i2p::util::PutBE16(packet + size, 0);
        size += 2;
      }
      size += m_SendBuffer.Get(packet + size, m_MTU);
    }
    p->len = size;
    p->sendTime = ts;
    packets.push_back(p);
    numMsgs--;
  }
  m_IsSendQueueEmpty = m_SendBuffer.GetSize() == 0;
  if (packets.empty()) return;
  // The packets made here carry the acknowledgement themselves, so a separate ACK is not needed.
  // With saved packets there are gaps to report, and only SendQuickAck writes NACKs, so the
  // scheduled one stays.
  if (m_SavedPackets.empty()) {
    m_IsAckSendScheduled = false;
    m_AckSendTimer.cancel();
  }
  SendPackets(packets);
  m_LastSendTime = ts;
  m_IsSendTime = false;
  // Read before the packets are added: if others were already unacknowledged, the resend timer is
  // running for them and must not be pushed back. From the insertion on, m_SentPackets owns the
  // packets and keeps them for resending.
  const bool isEmpty = m_SentPackets.empty();
  for (auto it : packets) m_SentPackets.insert(it);
  if (m_RoutingSession) {
    m_RoutingSession->SetNumInFlightPackets(m_RoutingSession->GetNumInFlightPackets() + int(packets.size()));
    m_RoutingSession->SetLastSendTime(ts);
  }
  if (m_Status == StreamStatus::Closing && m_SendBuffer.IsEmpty() && !m_PostedSends.load(std::memory_order_relaxed)) {
    m_Status = StreamStatus::Closed;  // the FIN follows the last data
    SendClose();
  }
  if (isEmpty) ScheduleResend();
}

void Stream::SendPackets(const std::vector<Packet*>& packets) {
  // Sends the packets without taking ownership, so callers may pass one from the stack. The method
  // reports no failure: when there is no lease, session or tunnel it returns, and packets held in
  // m_SentPackets are left to the resend timer.
  if (m_Status == StreamStatus::Terminated) return;
  if (!m_RemoteLeaseSet) {
    CancelRemoteLeaseChange();
    UpdateCurrentRemoteLease();
    if (!m_RemoteLeaseSet) {
      LogPrint(eLogError, "Streaming: Can't send packets, missing remote LeaseSet, sSID=", m_SendStreamID);
      return;
    }
  }
  auto owner = m_LocalDestination.GetOwner();
  if (!m_RoutingSession || m_RoutingSession->IsTerminated() || !m_RoutingSession->IsReadyToSend()) {
    m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, !m_IsIncoming || m_SequenceNumber > 1);
    if (!m_RoutingSession) {
      LogPrint(eLogError, "Streaming: Can't obtain routing session, sSID=", m_SendStreamID);
      Terminate();
      return;
    }
  }
  // Another stream over the same session may have found a working path. Its tunnel, lease and
  // round-trip time are taken over together, as the time was measured on exactly that path.
  if (!m_CurrentOutboundTunnel) {
    if (auto routingPath = m_RoutingSession->GetSharedRoutingPath()) {
      m_CurrentOutboundTunnel = routingPath->outboundTunnel;
      m_CurrentRemoteLease = routingPath->remoteLease;
      m_RTT = routingPath->rtt;
    }
  }
  const uint64_t ts = i2p::util::NowMilliseconds();
  if (!m_CurrentRemoteLease || !m_CurrentRemoteLease->endDate) {
    CancelRemoteLeaseChange();
    UpdateCurrentRemoteLease(true);
  }
  // The second half of a gradual change: the new lease has been tried with one packet and the
  // waiting time is over, so the stream now moves to it for good and starts with the initial
  // window.
  if (m_IsRemoteLeaseChangeInProgress && m_RemoteLeaseChangeTime && ts > m_RemoteLeaseChangeTime + REMOTE_LEASE_CHANGE_TIME) {
    LogPrint(eLogDebug, "Streaming: RemoteLease changed, set initial window size");
    CancelRemoteLeaseChange();
    m_CurrentRemoteLease = m_NextRemoteLease;
    ResetWindowSize();
  }
  auto oldLease = m_CurrentRemoteLease;
  // Every lease of the cached copy ends soon: the remote has published a newer one by now,
  // which is fetched before the copy runs out rather than once it has.
  if (m_RemoteLeaseSet && m_RemoteLeaseSet->ExpiresSoon(LEASE_END_THRESHOLD, 0)) LookUpRemoteLeaseSet(false);
  if (!m_IsRemoteLeaseChangeInProgress && m_RemoteLeaseSet) {
    if (!m_CurrentRemoteLease) goto unavailable;
    // The lease is about to end. With no other valid lease the stream switches at once. Otherwise
    // the flag is set first, which keeps UpdateCurrentRemoteLease from resetting the window while
    // the old lease is still in use. The lease it picks is remembered as the next one.
    if (ts + LEASE_END_THRESHOLD >= m_CurrentRemoteLease->endDate) {
      if (m_RemoteLeaseSet->GetNonExpiredLeases(false).empty())
        UpdateCurrentRemoteLease(true);
      else {
        m_IsRemoteLeaseChangeInProgress = true;
        UpdateCurrentRemoteLease(true);
        m_NextRemoteLease = m_CurrentRemoteLease;
      }
    }
  }
  // A lease is still used for LEASE_END_THRESHOLD past its end date. Beyond that the code falls
  // through to the label below, where the goto above also leads.
  if (m_CurrentRemoteLease && ts < m_CurrentRemoteLease->endDate + LEASE_END_THRESHOLD) {
    bool freshTunnel = false;
    auto pool = owner->GetTunnelPool();
    if (m_CurrentOutboundTunnel) {
      if (!m_CurrentOutboundTunnel->IsEstablished() && pool) {
        auto res = pool->GetNewOutboundTunnel(m_CurrentOutboundTunnel);
        m_CurrentOutboundTunnel = res.first;
        freshTunnel = res.second;
      }
    } else if (pool) {
      // 255 accepts every transport. If the router at the lease's gateway is known, the choice
      // narrows to the transports that work with it, so that the tunnel's far end can reach that
      // gateway directly.
      uint8_t transports = 255;
      auto& env = i2p::client::GetDestinationEnvironment();
      if (env.findRouter)
        if (auto leaseRouter = env.findRouter(m_CurrentRemoteLease->tunnelGateway))
          transports = leaseRouter->GetCompatibleTransports(false);
      m_CurrentOutboundTunnel = pool->GetNextOutboundTunnel(nullptr, transports);
      freshTunnel = true;
    }
    if (!m_CurrentOutboundTunnel) {
      LogPrint(eLogError, "Streaming: No outbound tunnels in the pool, sSID=", m_SendStreamID);
      // Without the lease, the next call goes through the selection again instead of relying on a
      // half-finished path.
      m_CurrentRemoteLease = nullptr;
      return;
    }
    if (freshTunnel) {
      LogPrint(eLogDebug, "Streaming: OutboundTunnel changed, set initial window size");
      ResetWindowSize();
    }
    std::vector<i2p::tunnel::TunnelMessageBlock> msgs;
    const bool checksum = !m_RoutingSession->IsRatchets();
    for (auto it : packets) {
      auto msg = m_RoutingSession->WrapSingleMessage(
          m_LocalDestination.CreateDataMessage(it->GetBuffer(), it->GetLength(), m_Port, checksum, it->IsSYN()));
      i2p::tunnel::TunnelMessageBlock block;
      block.deliveryType = i2p::tunnel::eDeliveryTypeTunnel;
      block.hash = m_CurrentRemoteLease->tunnelGateway;
      block.tunnelID = m_CurrentRemoteLease->tunnelID;
      block.data = msg;
      if (msg) msgs.push_back(block);
      m_NumSentBytes += it->GetLength();
      // While a change is in progress, exactly one packet goes to the new lease, since its block
      // is built before this test. The time is then noted and the old lease restored for the rest,
      // until REMOTE_LEASE_CHANGE_TIME has passed.
      if (m_IsRemoteLeaseChangeInProgress && !m_RemoteLeaseChangeTime) {
        m_RemoteLeaseChangeTime = ts;
        m_CurrentRemoteLease = oldLease;  // the next packets go to the old lease
      }
    }
    if (!msgs.empty()) m_CurrentOutboundTunnel->SendTunnelDataMsgs(msgs);
    return;
  }
unavailable:
  LogPrint(eLogWarning, "Streaming: Remote lease is not available, sSID=", m_SendStreamID);
  // Takes back the shared path so that other streams over this session do not pick up a lease that
  // cannot be used.
  if (m_RoutingSession) m_RoutingSession->SetSharedRoutingPath(nullptr);
}

bool Stream::SendPacket(Packet* packet) {
  // Takes the packet over: it stays in m_SentPackets until it is acknowledged. Since it carries an
  // ack-through number itself, a scheduled ACK is dropped. The session's in-flight count is not
  // touched here; SendClose adds its packet on its own.
  if (!packet) return false;
  if (m_IsAckSendScheduled) {
    m_IsAckSendScheduled = false;
    m_AckSendTimer.cancel();
  }
  if (!packet->sendTime) packet->sendTime = i2p::util::NowMilliseconds();
  SendPackets({packet});
  const bool isEmpty = m_SentPackets.empty();
  m_SentPackets.insert(packet);
  if (isEmpty) ScheduleResend();
  return true;
}

// Flags (with the from, signature and offline-signature flags added), the options size and
// the options: the own identity, the maximum packet size when flags ask for it, the offline
// signature, and room for the signature, which the caller fills in once the payload is
// written (signature points at it, or is null when the stream does not sign).
size_t Stream::WriteFromAndSignature(uint8_t* packet, size_t size, uint16_t flags, uint8_t*& signature) {
  auto owner = m_LocalDestination.GetOwner();
  const auto& keys = owner->GetPrivateKeys();
  const bool isOfflineSignature = keys.IsOfflineSignature();
  flags |= PACKET_FLAG_FROM_INCLUDED;
  if (!m_DontSign) {
    flags |= PACKET_FLAG_SIGNATURE_INCLUDED;
    if (isOfflineSignature) flags |= PACKET_FLAG_OFFLINE_SIGNATURE;
  }
  i2p::util::PutBE16(packet + size, flags);
  size += 2;
  // The place of the size field is kept, because the length is known only when all options are
  // written. An identity of 391 bytes with the maximum packet size and a signature of 64 bytes
  // gives 391 + 2 + 64 = 457. The order written here is the one ProcessOptions reads.
  uint8_t* optionsSize = packet + size;
  size += 2;
  uint8_t* optionStart = packet + size;
  const auto identity = owner->GetIdentity();
  const size_t identityLen = identity->GetFullLen();
  identity->ToBuffer(packet + size, identityLen);
  size += identityLen;
  if (flags & PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED) {
    i2p::util::PutBE16(packet + size, uint16_t(m_MTU));
    size += 2;
  }
  signature = nullptr;
  if (!m_DontSign) {
    if (isOfflineSignature) {
      const auto& offline = keys.GetOfflineSignature();
      std::memcpy(packet + size, offline.data(), offline.size());
      size += offline.size();
    }
    signature = packet + size;
    const size_t signatureLen = keys.GetSignatureLen();
    // The signature is made and checked over a packet with zeros in this place, so leftovers in
    // the buffer would make it fail at the other end.
    std::memset(signature, 0, signatureLen);
    size += signatureLen;
  }
  i2p::util::PutBE16(optionsSize, uint16_t(packet + size - optionStart));
  return size;
}

void Stream::SendPing() {
  Packet p;
  uint8_t* packet = p.buf;
  size_t size = 0;
  // Our own receive id goes into the first field, where HandlePing at the other end picks it up to
  // send it back. Like the reply, the ping is built on the stack and is not resent.
  i2p::util::PutBE32(packet, m_RecvStreamID);
  size += 4;
  std::memset(packet + size, 0, 14);  // receive id, sequence number, ack through, NACK count, delay
  size += 14;
  uint8_t* signature = nullptr;
  size = WriteFromAndSignature(packet, size, PACKET_FLAG_ECHO, signature);
  p.len = size;
  if (signature) m_LocalDestination.GetOwner()->GetPrivateKeys().Sign(packet, size, signature);
  SendPackets({&p});
  LogPrint(eLogDebug, "Streaming: Ping of ", p.len, " bytes sent");
}

// ---------------------------------------------------------------------------------------
// Remote leases

void Stream::RequestRemoteLeaseSet(bool withCompletion) {
  auto owner = m_LocalDestination.GetOwner();
  if (!m_RemoteIdentity) return;
  i2p::client::LeaseSetDestination::RequestComplete done;
  // When the look-up finds nothing, an open stream can no longer reach its peer. It is marked
  // Closed first, so that Close terminates it without trying to send a FIN. The callback keeps the
  // stream alive until the answer comes.
  if (withCompletion)
    done = [s = shared_from_this()](std::shared_ptr<i2p::data::LeaseSet> ls) {
      if (!ls && s->m_Status == StreamStatus::Open) {
        s->m_Status = StreamStatus::Closed;
        s->AsyncClose();
      }
    };
  // An encrypted lease set is requested by the blinded key derived from the remote's identity; an
  // ordinary one by the plain ident hash.
  if (m_RemoteLeaseSet && m_RemoteLeaseSet->IsPublishedEncrypted())
    owner->RequestDestinationWithEncryptedLeaseSet(std::make_shared<i2p::data::BlindedPublicKey>(m_RemoteIdentity),
                                                   done);
  else
    owner->RequestDestination(m_RemoteIdentity->GetIdentHash(), done);
}

void Stream::LookUpRemoteLeaseSet(bool failed) {
  if (!m_RemoteIdentity || m_Status == StreamStatus::Terminated || m_Status == StreamStatus::Reset) return;
  // The failure is recorded before the time check below, so it holds even when a recent look-up
  // means that no new request is made now.
  if (failed) {
    m_IsRemoteFailing = true;
    if (!m_IsIncoming) m_LocalDestination.SetRemoteFailing(m_RemoteIdentity->GetIdentHash(), true);
  }
  const uint64_t ts = i2p::util::NowMilliseconds();
  if (m_LastRemoteLeaseSetLookupTime && ts < m_LastRemoteLeaseSetLookupTime + REMOTE_LEASESET_LOOKUP_INTERVAL) return;
  m_LastRemoteLeaseSetLookupTime = ts;
  m_LeaseSetLookupTimer.cancel();
  LogPrint(eLogInfo, "Streaming: Looking up LeaseSet ", m_RemoteIdentity->GetIdentHash().ToBase32(),
           failed ? " again, its leases do not answer" : " again, it expires soon", ", sSID=", m_SendStreamID);
  if (failed && !m_IsIncoming) RestartSilentSession();
  auto owner = m_LocalDestination.GetOwner();
  // The bytes in use are copied, because a newer lease set may be read into the same object.
  // Comparing pointers alone in HandleRemoteLeaseSetLookup could then not tell a fresh copy from
  // an unchanged one.
  std::vector<uint8_t> before;
  if (m_RemoteLeaseSet && m_RemoteLeaseSet->GetBuffer())
    before.assign(m_RemoteLeaseSet->GetBuffer(), m_RemoteLeaseSet->GetBuffer() + m_RemoteLeaseSet->GetBufferLen());
  // A weak pointer, so that a slow look-up does not keep a finished stream alive.
  std::weak_ptr<Stream> weak = shared_from_this();
  auto done = [weak, failed, before = std::move(before)](std::shared_ptr<i2p::data::LeaseSet> ls) {
    if (auto s = weak.lock()) s->HandleRemoteLeaseSetLookup(std::move(ls), failed, before);
  };
  if (m_RemoteLeaseSet && m_RemoteLeaseSet->IsPublishedEncrypted())
    owner->RequestDestinationWithEncryptedLeaseSet(std::make_shared<i2p::data::BlindedPublicKey>(m_RemoteIdentity),
                                                   done);
  else
    owner->RequestDestination(m_RemoteIdentity->GetIdentHash(), done);
}

void Stream::RestartSilentSession() {
  // Nothing came over the ratchet session for a while although packets went out: the remote
  // may have restarted and lost it, and would drop every message of it. A new session starts
  // now, for this stream and the streams after it; only a session old enough that the remote
  // would take a new one in its place (a younger one the remote keeps, and its answers would
  // go through the session dropped here).
  auto ratchet = std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(m_RoutingSession);
  if (!ratchet || !m_RemoteLeaseSet || !ratchet->IsReadyToSend()) return;
  const uint64_t now = i2p::util::NowSeconds();
  // The two times are in seconds. The session must be allowed to restart and must have been silent
  // for longer than SILENT_SESSION_RESTART; otherwise it stays.
  if (!ratchet->CanBeRestarted(now) || now <= ratchet->GetLastActivityTimestamp() + SILENT_SESSION_RESTART) return;
  uint8_t staticKey[32];
  if (!i2p::client::GetLeaseSetStaticKey(*m_RemoteLeaseSet, staticKey)) return;
  auto owner = m_LocalDestination.GetOwner();
  LogPrint(eLogInfo, "Streaming: Nothing received over the session with ", m_RemoteIdentity->GetIdentHash().ToBase32(),
           ", a new one is started, sSID=", m_SendStreamID);
  // another stream may have replaced it already: its successor stays
  if (owner->FindRatchetSession(staticKey) == ratchet) owner->RemoveRatchetSession(staticKey);
  if (m_RoutingSession) m_RoutingSession->SetSharedRoutingPath(nullptr);
  m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, true);
}

void Stream::RestartUnansweredSession(uint64_t ts) {
  auto ratchet = std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(m_RoutingSession);
  // none, or a New Session on its way already (a session left by another stream is not ready)
  if (!ratchet || !m_RemoteLeaseSet || !ratchet->IsReadyToSend()) return;
  // At most one restart per interval for this stream, so that a run of unanswered resends does not
  // replace each new session before the peer could answer on it.
  if (m_LastSessionRestartTime && ts < m_LastSessionRestartTime + UNANSWERED_SESSION_RESTART_INTERVAL) return;
  m_LastSessionRestartTime = ts;
  auto owner = m_LocalDestination.GetOwner();
  LogPrint(eLogInfo, "Streaming: Resends to ", m_RemoteLeaseSet->GetIdentHash().ToBase32(),
           " go unanswered, a new session is started, sSID=", m_SendStreamID);
  ratchet->SetSharedRoutingPath(nullptr);
  // the other streams and datagram sessions to the remote leave it too: it is not ready any more
  owner->RetireRatchetSession(ratchet);
  m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, true);
}

void Stream::DistrustCachedLeaseSet() {
  // Only an outgoing stream looks the remote up again here, and it does so as a failure, which
  // also marks the remote as failing for the destination.
  if (m_IsIncoming || m_Status == StreamStatus::Terminated) return;
  LookUpRemoteLeaseSet(true);
}

void Stream::HandleRemoteLeaseSetLookup(std::shared_ptr<i2p::data::LeaseSet> ls, bool failed,
                                        const std::vector<uint8_t>& before) {
  if (m_Status == StreamStatus::Terminated || m_Status == StreamStatus::Reset) return;
  // The answer counts only if it is still valid and belongs to the very identity this stream talks
  // to.
  const bool usable =
      ls && !ls->IsExpired() && m_RemoteIdentity && ls->GetIdentHash() == m_RemoteIdentity->GetIdentHash();
  // the floodfills still hold the copy in use: no other lease to try
  const bool unchanged = usable && ls == m_RemoteLeaseSet && ls->GetBufferLen() == before.size() &&
                         !memcmp(ls->GetBuffer(), before.data(), before.size());
  if (!usable || unchanged) {
    // Nothing fresh yet (the remote may not have published again): asked again soon while
    // the leases still fail, without waiting for the next resend time-out.
    if (failed && m_IsRemoteFailing) {
      m_LeaseSetLookupTimer.cancel();
      m_LeaseSetLookupTimer.expires_after(StreamTimer(REMOTE_LEASESET_LOOKUP_INTERVAL * 1000));
      m_LeaseSetLookupTimer.async_wait([weak = std::weak_ptr<Stream>(shared_from_this())](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (ec || !s || !s->m_IsRemoteFailing) return;
        s->LookUpRemoteLeaseSet(true);
      });
    }
    return;
  }
  m_RemoteLeaseSet = ls;
  m_TransientVerifier = ls->GetTransientVerifier();
  // An acknowledgement since the look-up began: the path works, the leases in use stay.
  if (!failed || !m_IsRemoteFailing || m_SentPackets.empty()) return;
  if (m_RoutingSession) m_RoutingSession->SetSharedRoutingPath(nullptr);
  CancelRemoteLeaseChange();
  UpdateCurrentRemoteLease();
  // what is unacknowledged goes out again at once, to the fresh lease
  for (auto p : m_SentPackets) p->sendTime = 0;
  m_ResendTimer.cancel();
  HandleResendTimer(boost::system::error_code());
}

void Stream::UpdateCurrentRemoteLease(bool expired) {
  auto owner = m_LocalDestination.GetOwner();
  // Step one makes sure that there is a valid lease set: the destination's cached copy replaces an
  // expired or absent one. Failing that, an incoming stream is closed, while an outgoing one
  // requests the lease set again and is closed only if that fails.
  if (!m_RemoteLeaseSet || m_RemoteLeaseSet->IsExpired()) {
    if (!m_RemoteIdentity) {
      m_Status = StreamStatus::Closed;
      AsyncClose();
      return;
    }
    auto remoteLeaseSet = owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash());
    if (remoteLeaseSet) {
      m_RemoteLeaseSet = remoteLeaseSet;
      m_RemoteIdentity = remoteLeaseSet->GetIdentity();
      m_TransientVerifier = remoteLeaseSet->GetTransientVerifier();
    } else {
      LogPrint(eLogWarning, "Streaming: LeaseSet ", m_RemoteIdentity->GetIdentHash().ToBase32(),
               m_RemoteLeaseSet ? " expired" : " not found");
      if (m_IsIncoming) {
        m_Status = StreamStatus::Closed;
        AsyncClose();
      } else if (m_RemoteLeaseSet && m_RemoteLeaseSet->IsPublishedEncrypted()) {
        RequestRemoteLeaseSet(true);
        return;
      } else {
        m_RemoteLeaseSet = nullptr;
        RequestRemoteLeaseSet(true);
      }
    }
  }
  if (m_RemoteLeaseSet) {
    if (!m_RoutingSession) m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, true);
    // The first list is the preferred one. When it is empty, a new lease set is requested without
    // closing the stream on failure, and the second form of the call serves as a fallback until
    // then.
    auto leases = m_RemoteLeaseSet->GetNonExpiredLeases(false);
    if (leases.empty()) {
      RequestRemoteLeaseSet(false);
      leases = m_RemoteLeaseSet->GetNonExpiredLeases(true);
    }
    if (!leases.empty()) {
      bool updated = false;
      // When a lease runs out, its gateway is kept if it offers another tunnel, because the path
      // to that router is known. A random choice follows only when there is none.
      if (expired && m_CurrentRemoteLease) {
        for (const auto& it : leases)
          if (it->tunnelGateway == m_CurrentRemoteLease->tunnelGateway &&
              it->tunnelID != m_CurrentRemoteLease->tunnelID) {
            m_CurrentRemoteLease = it;
            updated = true;
            break;
          }
      }
      if (!updated) {
        // A random pick spreads streams over the remote's leases. If it hits the current tunnel
        // the next one is taken, wrapping round: with 3 leases and a hit at index 2, index 0 is
        // used. With a single lease the entry is only replaced, which brings in its current end
        // date.
        size_t i = m_LocalDestination.GetRandom() % leases.size();
        if (m_CurrentRemoteLease && leases[i]->tunnelID == m_CurrentRemoteLease->tunnelID) {
          if (leases.size() == 1) {
            m_CurrentRemoteLease = leases[i];
            return;  // the same lease: the window stays
          }
          i = (i + 1) % leases.size();
        }
        m_CurrentRemoteLease = leases[i];
      }
    } else {
      LogPrint(eLogWarning, "Streaming: All remote leases are expired");
      m_RemoteLeaseSet = nullptr;
      m_CurrentRemoteLease = nullptr;
    }
  } else {
    LogPrint(eLogWarning, "Streaming: Remote LeaseSet not found");
    m_CurrentRemoteLease = nullptr;
  }
  // During a gradual change the old lease goes on carrying the data, so its window is kept.
  // SendPackets resets it when the change is complete.
  if (!m_IsRemoteLeaseChangeInProgress) {
    LogPrint(eLogDebug, "Streaming: RemoteLease changed, set initial window size");
    ResetWindowSize();
  }
}

void Stream::ResetRoutingPath() {
  // With tunnel, lease and shared path gone, the next SendPackets chooses all of them anew. The
  // measured times belonged to the old path, so the initial estimates return.
  m_CurrentOutboundTunnel = nullptr;
  m_CurrentRemoteLease = nullptr;
  m_RTT = INITIAL_RTT;
  m_RTO = INITIAL_RTO;
  if (m_RoutingSession) m_RoutingSession->SetSharedRoutingPath(nullptr);
}

void Stream::SendUpdatedLeaseSet() {
  if (m_RoutingSession && !m_RoutingSession->IsTerminated()) {
    // A quick ACK serves as the message that takes the updated lease set along through the
    // session. A lease set submitted but not confirmed in time is tried over another path, which
    // is why tunnel and lease are dropped before that ACK.
    const auto state = m_RoutingSession->GetLeaseSetUpdateState();
    if (state == i2p::garlic::GarlicRoutingSession::eLeaseSetUpdated) {
      LogPrint(eLogDebug, "Streaming: sending updated LeaseSet");
      SendQuickAck();
    } else if (state == i2p::garlic::GarlicRoutingSession::eLeaseSetSubmitted &&
               i2p::util::NowMilliseconds() >
                   m_RoutingSession->GetLeaseSetSubmissionTime() + i2p::garlic::LEASESET_CONFIRMATION_TIMEOUT) {
      LogPrint(eLogWarning, "Streaming: LeaseSet was not confirmed in ", i2p::garlic::LEASESET_CONFIRMATION_TIMEOUT,
               " milliseconds. Trying to resubmit");
      m_RoutingSession->SetSharedRoutingPath(nullptr);
      m_CurrentOutboundTunnel = nullptr;
      m_CurrentRemoteLease = nullptr;
      SendQuickAck();
    }
  } else
    SendQuickAck();
}

// ---------------------------------------------------------------------------------------
// Closing

void Stream::AsyncClose() {
  // Puts the close on the stream's own loop, so other threads can ask for it, and so can code that
  // is still in the middle of handling this stream.
  boost::asio::post(m_Service, [s = shared_from_this()]() { s->Close(); });
}

void Stream::Close() {
  LogPrint(eLogDebug, "Streaming: closing stream with sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID,
           ", status=", int(m_Status));
  switch (m_Status) {
    case StreamStatus::Open:
      // Goes straight on to the Closing case through the nested call. If data is still queued or
      // unacknowledged, the status stays Closing and a later call ends it once everything has
      // gone.
      m_Status = StreamStatus::Closing;
      Close();
      if (m_Status == StreamStatus::Closing)
        LogPrint(eLogDebug, "Streaming: Trying to send stream data before closing, sSID=", m_SendStreamID);
      break;
    case StreamStatus::Reset:
      boost::asio::post(m_Service, [s = shared_from_this()]() { s->Terminate(); });
      break;
    case StreamStatus::Closing:
      // Three places can still hold data: packets not acknowledged, bytes not yet cut into
      // packets, and sends posted but not queued. The FIN must follow all of them, since its
      // sequence number marks the end of the data.
      if (m_SentPackets.empty() && m_SendBuffer.IsEmpty() && !m_PostedSends.load(std::memory_order_relaxed)) {
        m_Status = StreamStatus::Closed;
        m_IsFinPending = true;  // from now: SendClose runs in the posted job
        boost::asio::post(m_Service, [s = shared_from_this()]() { s->SendClose(); });
      }
      break;
    case StreamStatus::New:
      // A send posted before the close runs first and may make the SYN: then the far end has
      // a stream, and the close goes on as for an open one so that it learns of it.
      boost::asio::post(m_Service, [s = shared_from_this()]() {
        if (s->m_Status == StreamStatus::Open)
          s->Close();
        else if (s->m_Status != StreamStatus::Terminated)
          s->Terminate();
      });
      break;
    case StreamStatus::Closed:
      // Our FIN is already on its way or cannot be delivered, so a further close ends the stream.
      // Posting it lets the jobs already waiting run first.
      boost::asio::post(m_Service, [s = shared_from_this()]() { s->Terminate(); });
      break;
    default:
      LogPrint(eLogWarning, "Streaming: Unexpected stream status=", int(m_Status), " for sSID=", m_SendStreamID);
  }
}

void Stream::SendClose() {
  auto owner = m_LocalDestination.GetOwner();
  const auto& keys = owner->GetPrivateKeys();
  Packet* p = m_LocalDestination.NewPacket();
  uint8_t* packet = p->buf;
  size_t size = 0;
  i2p::util::PutBE32(packet + size, m_SendStreamID);
  size += 4;
  i2p::util::PutBE32(packet + size, m_RecvStreamID);
  size += 4;
  // The FIN takes a number of its own in the data sequence. It is therefore acknowledged and
  // resent like data, and the receiver acts on it only after everything before it.
  i2p::util::PutBE32(packet + size, m_SequenceNumber++);
  size += 4;
  i2p::util::PutBE32(packet + size, m_LastReceivedSequenceNumber > 0 ? uint32_t(m_LastReceivedSequenceNumber) : 0);
  size += 4;
  packet[size] = 0;  // NACK count
  size++;
  packet[size] = 0;  // resend delay
  size++;
  // A stream that does not sign relies on the session: the receiver compares its static key with
  // the one that authenticated the stream. There are no options, so their size is 0.
  if (m_DontSign) {
    i2p::util::PutBE16(packet + size, PACKET_FLAG_CLOSE);
    size += 2;
    i2p::util::PutBE16(packet + size, 0);
    size += 2;
  } else {
    const bool isOfflineSignature = keys.IsOfflineSignature();
    uint16_t flags = PACKET_FLAG_CLOSE | PACKET_FLAG_SIGNATURE_INCLUDED;
    // With offline keys the peer has to know which transient key signed this packet, so the
    // identity and the offline signature go along, in the order ProcessOptions reads them.
    if (isOfflineSignature) flags |= PACKET_FLAG_FROM_INCLUDED | PACKET_FLAG_OFFLINE_SIGNATURE;
    i2p::util::PutBE16(packet + size, flags);
    size += 2;
    uint8_t* optionsSize = packet + size;
    size += 2;
    uint8_t* optionStart = packet + size;
    if (isOfflineSignature) {
      const auto identity = owner->GetIdentity();
      identity->ToBuffer(packet + size, identity->GetFullLen());
      size += identity->GetFullLen();
      const auto& offline = keys.GetOfflineSignature();
      std::memcpy(packet + size, offline.data(), offline.size());
      size += offline.size();
    }
    const size_t signatureLen = keys.GetSignatureLen();
    uint8_t* signature = packet + size;
    std::memset(signature, 0, signatureLen);
    size += signatureLen;
    // The options size must be in place before Sign, because the signature covers the whole packet
    // including this field.
    i2p::util::PutBE16(optionsSize, uint16_t(packet + size - optionStart));
    keys.Sign(packet, size, signature);
  }
  p->len = size;
  // The packet is sent from a posted job, so the flag shows in the meantime that a FIN is still to
  // leave. The session's in-flight count below is raised at once, without waiting for that job.
  m_IsFinPending = true;
  boost::asio::post(m_Service, [s = shared_from_this(), p]() {
    s->m_IsFinPending = false;
    s->SendPacket(p);
  });
  if (m_RoutingSession) m_RoutingSession->SetNumInFlightPackets(m_RoutingSession->GetNumInFlightPackets() + 1);
  LogPrint(eLogDebug, "Streaming: FIN sent, sSID=", m_SendStreamID);
}

void Stream::Terminate(bool deleteFromDestination) {
  // Pending waits hold shared pointers to this stream; cancelling them lets their handlers finish
  // with the abort code and release it. Packets already received are not dropped here but stay
  // until the destructor's CleanUp.
  m_AckSendTimer.cancel();
  m_ReceiveTimer.cancel();
  m_ResendTimer.cancel();
  m_SendTimer.cancel();
  m_LeaseSetLookupTimer.cancel();
  // Set before the stream is removed and its senders are told, so that whatever those calls set
  // off already finds it terminated: ScheduleAck and SendPackets then do nothing, and a posted
  // send is cancelled.
  m_Status = StreamStatus::Terminated;
  if (deleteFromDestination) m_LocalDestination.DeleteStream(shared_from_this());
  // Nothing more is sent: the senders hear so now. Their handlers often hold what holds this
  // stream (a connection, an announce), and kept in the queue they would keep both for ever.
  m_SendBuffer.CleanUp();
}

}  // namespace stream
}  // namespace i2p
