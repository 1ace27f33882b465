// The stream's congestion control: acknowledgement processing, round-trip times and the
// retransmission time-out, pacing, window growth and drops, and resends.

#include <algorithm>
#include <cmath>
#include <limits>

#include "streaming/Streaming.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace stream {

void Stream::ProcessAck(Packet* packet) {
  const uint64_t ts = i2p::util::NowMilliseconds();
  const uint32_t ackThrough = packet->GetAckThrough();
  if (ackThrough > m_SequenceNumber) {
    LogPrint(eLogError, "Streaming: Unexpected ackThrough=", ackThrough, " > seqn=", m_SequenceNumber);
    return;
  }
  m_IsNAcked = false;
  m_IsResendNeeded = false;
  int rttSample = std::numeric_limits<int>::max();
  int nackCount = packet->GetNACKCount();
  int acknowledged = 0;
  int windowCredit = 0;
  std::set<Packet*, PacketCmp> nacked;
  for (auto it = m_SentPackets.begin(); it != m_SentPackets.end();) {
    const uint32_t seqn = (*it)->GetSeqn();
    if (seqn > ackThrough) break;
    bool nacked_ = false;
    for (int i = 0; i < nackCount; i++)
      if (seqn == packet->GetNACK(i)) {
        nacked_ = true;
        break;
      }
    if (nacked_) {
      nacked.insert(*it);
      m_IsNAcked = true;
      LogPrint(eLogDebug, "Streaming: Packet ", seqn, " NACK");
      ++it;
      continue;
    }
    const int64_t rtt = int64_t(ts) - int64_t((*it)->sendTime);
    if (rtt < 0)
      LogPrint(eLogError, "Streaming: Packet ", seqn, "sent from the future, sendTime=", (*it)->sendTime);
    // Send times count whole milliseconds, so an acknowledgement within the same millisecond
    // reads 0: it counts as 1 ms. A zero round trip would make the minimum RTT 0, the pacing
    // time 0 (raised to the speed floor) and stop the window from ever growing again.
    if (!seqn) {
      m_IsFirstRttSample = true;
      rttSample = rtt < 1 ? 1 : int(rtt);
    } else if (!(*it)->resent && rtt >= 0 && std::max<int64_t>(rtt, 1) < rttSample)
      rttSample = int(std::max<int64_t>(rtt, 1));
    LogPrint(eLogDebug, "Streaming: Packet ", seqn, " acknowledged rtt=", rtt, " sentTime=", (*it)->sendTime);
    Packet* done = *it;
    it = m_SentPackets.erase(it);
    DeletePacket(done);
    if (m_MaxWindowSize > float(m_WindowIncCounter) && !m_IsFirstACK && !m_IsWinDropped) windowCredit++;
    acknowledged++;
  }
  m_NACKedPackets = std::move(nacked);
  if (m_LastACKRecieveTime) {
    const uint64_t interval = ts - m_LastACKRecieveTime;
    m_ACKRecieveInterval = m_ACKRecieveInterval ? (m_ACKRecieveInterval + interval) / 2 : interval;
  }
  m_LastACKRecieveTime = ts;
  if (rttSample != std::numeric_limits<int>::max()) {
    if (m_IsFirstRttSample && !m_IsFirstACK) {
      m_RTT = rttSample;
      m_SlowRTT = rttSample;
      m_FastRTT = rttSample;
      m_MinRTT = rttSample;
      m_PrevRTTSample = rttSample;
      m_Jitter = double(rttSample / 5 + 5);
      m_JitterAccum = uint64_t(rttSample / 5 + 5);
      m_NumJitterSamples = 1;
      m_IsFirstRttSample = false;
    } else
      m_RTT = double((m_PrevRTTSample + rttSample) / 2);
    if (!m_IsWinDropped) {
      m_SlowRTT = (1 - SLOW_RTT_EWMA_ALPHA) * m_SlowRTT + SLOW_RTT_EWMA_ALPHA * m_RTT;
      m_FastRTT = (1 - FAST_RTT_EWMA_ALPHA) * m_FastRTT + FAST_RTT_EWMA_ALPHA * m_RTT;
      const int j = std::abs(rttSample - m_PrevRTTSample);
      if (j > 0) {
        m_JitterAccum += uint64_t(j + 5);
        m_Jitter = double(m_JitterAccum / uint64_t(m_NumJitterSamples));
        m_NumJitterSamples++;
      }
      if (m_MinRTT > m_RTT) {
        m_MinRTT = m_RTT;
        m_SlowRTT = m_Jitter + m_RTT;
        m_FastRTT = m_Jitter + m_RTT;
      }
    }
    const double growthMargin = m_MinRTT + 4 * m_Jitter;
    if (m_IsSendQueueEmpty || m_FastRTT >= growthMargin || m_RTT >= growthMargin || m_RTT > m_FastRTT ||
        m_SlowRTT >= growthMargin)
      m_WindowIncCounter = 0;
    else
      m_WindowIncCounter += windowCredit;
    const double congestionMargin = m_MinRTT + 8 * m_Jitter;
    if (m_RTT > m_SlowRTT && m_SlowRTT >= m_FastRTT && congestionMargin < m_SlowRTT && congestionMargin < m_FastRTT &&
        !m_IsWinDropped && !m_IsClientChoked) {
      LogPrint(eLogDebug, "Streaming: Congestion detected, reduce window size");
      ProcessWindowDrop();
    }
    UpdatePacingTime();
    m_PrevRTTSample = rttSample;
    const bool wasInitial = m_RTO == INITIAL_RTO;
    m_RTO = std::max(MIN_RTO, int(double(m_ACKRecieveInterval) + m_RTT + 2 * m_Jitter));
    if (wasInitial) ScheduleResend();
  }
  if (m_IsClientChoked && (ackThrough >= m_DropWindowDelaySequenceNumber || m_SentPackets.empty()))
    m_IsClientChoked = false;
  if (m_IsResendAll && (ackThrough >= m_DropWindowDelaySequenceNumber || m_SentPackets.empty()))
    m_IsResendAll = false;
  if (m_IsWinDropped && ackThrough > m_DropWindowDelaySequenceNumber) {
    m_IsFirstRttSample = true;
    m_IsWinDropped = false;
  }
  if (m_WindowDropTargetSize > 0 && m_WindowDropTargetSize >= float(m_SentPackets.size())) {
    m_WindowSize = m_WindowDropTargetSize;
    m_WindowDropTargetSize = 0;
  }
  if (acknowledged > 0 || m_IsNAcked) ScheduleResend();
  if (m_SendBuffer.IsEmpty()) {
    if (!m_SentPackets.empty()) {
      m_IsResendNeeded = true;
      m_RTO = std::max(MIN_RTO, int(double(m_ACKRecieveInterval) + m_RTT * 1.5 + m_Jitter));
    } else {
      m_ResendTimer.cancel();
      m_SendTimer.cancel();
      m_LastACKRecieveTime = 0;
      m_ACKRecieveInterval = uint64_t(m_AckDelay);
    }
  }
  if (acknowledged > 0) {
    if (m_IsFirstACK && m_RoutingSession) {
      auto path = std::make_shared<i2p::garlic::GarlicRoutingPath>();
      path->outboundTunnel = m_CurrentOutboundTunnel;
      path->remoteLease = m_CurrentRemoteLease;
      path->rtt = int(m_RTT);
      m_RoutingSession->SetSharedRoutingPath(path);
    }
    m_IsFirstACK = false;
    if (m_RoutingSession) {
      const int n = m_RoutingSession->GetNumInFlightPackets() - acknowledged;
      m_RoutingSession->SetNumInFlightPackets(n > 0 ? n : 0);
    }
    m_NumResendAttempts = 0;
    m_LastSessionRestartTime = 0;
    m_IsTimeOutResend = false;
    if (m_IsRemoteFailing) {
      // the leases answer again: no more look-ups, and new streams trust the cached copy
      m_IsRemoteFailing = false;
      m_LeaseSetLookupTimer.cancel();
      if (m_RemoteIdentity) m_LocalDestination.SetRemoteFailing(m_RemoteIdentity->GetIdentHash(), false);
    }
    SendBuffer();
  }
  if (m_Status == StreamStatus::Closing)
    Close();
  else if (m_Status == StreamStatus::Closed && m_SentPackets.empty() && !m_IsFinPending)
    Terminate();  // everything, the FIN included, is acknowledged
}

void Stream::ScheduleSend() {
  if (m_Status == StreamStatus::Terminated) return;
  m_SendTimer.cancel();
  const uint64_t floor = MIN_SEND_TIMER_US + m_LocalDestination.GetRandom() % 1000;
  ArmSendTimer(std::max(m_PacingTime, floor));
}

void Stream::ArmSendTimer(uint64_t us) {
  m_SendTimer.expires_after(StreamTimer(us));
  m_SendTimer.async_wait(
      [s = shared_from_this()](const boost::system::error_code& ecode) { s->HandleSendTimer(ecode); });
}

void Stream::UpdatePacingTime() {
  const double rtt = m_IsWinDropped ? m_SlowRTT : m_MinRTT;
  const float w = m_WindowDropTargetSize > 0 ? m_WindowDropTargetSize : m_WindowSize;
  const double window = std::round(double(w));
  m_PacingTime = window > 0 ? uint64_t(std::llround(rtt * 1000 / window)) : m_PacingTime;
  if (m_MinPacingTime && m_PacingTime < m_MinPacingTime) m_PacingTime = m_MinPacingTime;
}

void Stream::HandleSendTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  const uint64_t ts = i2p::util::NowMilliseconds();
  if (!m_LastSendTime) {
    ScheduleSend();
    return;
  }
  if (ts * 1000 <= m_LastSendTime * 1000 + m_PacingTime) {
    // Not due yet: the millisecond clock has not passed the pacing time since the last send
    // (the timer ran out within the millisecond it was due in, or a call that could not send
    // moved the last send time on). The pass is due once the clock reaches the millisecond
    // after that point, which is sooner than another whole pacing time from now. Never longer
    // than the send timer's own wait, so that a clock set back (or a network time offset that
    // moved) is looked at again as often as before.
    const uint64_t due = m_LastSendTime + m_PacingTime / 1000 + 1;
    ArmSendTimer(std::min(MicrosecondsUntil(due, ts), std::max(m_PacingTime, MIN_SEND_TIMER_US)));
    return;
  }
  SendTimerPass(ts);
}

bool Stream::IsPacingDue(uint64_t ts) const {
  if (!m_PacingTime || !m_RoutingSession) return false;
  const uint64_t base = m_RoutingSession->GetLastSendTime() ? m_RoutingSession->GetLastSendTime() : m_LastSendTime;
  if (!base) return false;
  return int64_t(ts * 1000) - int64_t(base * 1000) + m_PacingTimeRem >= int64_t(m_PacingTime);
}

void Stream::SendTimerPass(uint64_t ts) {
  if (!m_PacingTime) {
    LogPrint(eLogError, "Streaming: pacing time is zero");
    m_NumPacketsToSend = 1;
    m_PacingTimeRem = 0;
  } else if (m_RoutingSession) {
    const uint64_t base = m_RoutingSession->GetLastSendTime() ? m_RoutingSession->GetLastSendTime() : m_LastSendTime;
    const int64_t numerator = int64_t(ts * 1000) - int64_t(base * 1000) + m_PacingTimeRem;
    m_NumPacketsToSend = int(numerator / int64_t(m_PacingTime));
    m_PacingTimeRem = numerator % int64_t(m_PacingTime);
  }
  m_IsSendTime = true;
  if (m_NumPacketsToSend > 0 && m_WindowIncCounter &&
      (m_MaxWindowSize > m_WindowSize || m_WindowDropTargetSize > 0) && !m_SendBuffer.IsEmpty() &&
      m_PacingTime > m_MinPacingTime) {
    float maxWinSize = m_MaxWindowSize;
    if (m_LastWindowIncTime) {
      const float base = m_WindowDropTargetSize > 0 ? m_WindowDropTargetSize : m_WindowSize;
      maxWinSize = base + float(double(ts - m_LastWindowIncTime) / (m_RTT / MAX_WINDOW_GROWTH_PER_RTT));
    }
    const int k = std::min(m_WindowIncCounter, m_NumPacketsToSend);
    auto grow = [&](float t) {
      const float l = m_LastWindowDropSize;
      float next;
      if (l != 0 && l >= t)
        next = t + float(k) * (1 - t / (l + 0.2f));
      else if (l != 0)
        next = t + float(k) * (t - (l - 0.2f)) / t;
      else
        next = t + float(k) * (t - 0.8f) / t;
      return std::min({m_MaxWindowSize, next, maxWinSize});
    };
    if (m_WindowDropTargetSize > 0)
      m_WindowDropTargetSize = grow(m_WindowDropTargetSize);
    else
      m_WindowSize = grow(m_WindowSize);
    m_WindowIncCounter -= k;
    UpdatePacingTime();
  }
  m_LastWindowIncTime = ts;
  if (m_IsNAcked || m_IsResendNeeded || m_IsClientChoked || m_IsResendAll)
    ResendPacket();
  else if (m_WindowSize > float(m_SentPackets.size()))
    SendBuffer();
}

void Stream::ResetWindowSize() {
  m_RTO = INITIAL_RTO;
  if (!m_IsClientChoked) {
    if (m_WindowSize > INITIAL_WINDOW_SIZE)
      m_WindowDropTargetSize = INITIAL_WINDOW_SIZE;
    else
      m_WindowSize = INITIAL_WINDOW_SIZE;
  }
  m_LastWindowDropSize = 0;
  m_WindowIncCounter = 0;
  m_IsFirstRttSample = true;
  m_IsFirstACK = true;
  m_IsWinDropped = true;
  m_DropWindowDelaySequenceNumber = m_SequenceNumber - uint32_t(m_SentPackets.size()) + INITIAL_WINDOW_SIZE;
  UpdatePacingTime();
}

void Stream::ProcessWindowDrop() {
  const float base = m_WindowDropTargetSize > 0 ? m_WindowDropTargetSize : m_WindowSize;
  m_LastWindowDropSize = float((6 * m_Jitter + m_MinRTT) / m_SlowRTT * double(base));
  m_WindowDropTargetSize = std::max(float(MIN_WINDOW_DROP_TARGET), float(m_MinRTT * double(base) / m_SlowRTT));
  m_WindowIncCounter = 0;
  m_DropWindowDelaySequenceNumber = m_SequenceNumber + uint32_t(int(m_WindowDropTargetSize));
  m_IsFirstACK = true;
  m_IsWinDropped = true;
  UpdatePacingTime();
}

void Stream::ScheduleResend() {
  if (m_Status == StreamStatus::Terminated) return;
  m_ResendTimer.cancel();
  if (m_RTO <= 0) m_RTO = INITIAL_RTO;
  m_ResendTimer.expires_after(StreamTimer(uint64_t(m_RTO) * 1000));
  m_ResendTimer.async_wait(
      [s = shared_from_this()](const boost::system::error_code& ecode) { s->HandleResendTimer(ecode); });
}

void Stream::HandleResendTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  m_IsSendTime = true;
  if (m_RTO > INITIAL_RTO) m_RTO = INITIAL_RTO;
  m_SendTimer.cancel();
  m_IsTimeOutResend = true;
  m_IsNAcked = false;
  m_IsResendNeeded = false;
  m_NumPacketsToSend = 1;
  ResendPacket();
}

void Stream::ResendPacket() {
  if (m_IsIncoming && m_SequenceNumber == 1 && m_NumResendAttempts > 0) {
    if (!m_RoutingSession || !m_RoutingSession->GetSharedRoutingPath()) {
      LogPrint(eLogWarning, "Streaming: SYNACK packet was not ACKed after ", m_NumResendAttempts,
               " attempts, terminate, rSID=", m_RecvStreamID, ", sSID=", m_SendStreamID);
      m_Status = StreamStatus::Reset;
      Close();
      return;
    }
  }
  if (m_NumResendAttempts >= m_MaxNumResendAttempts) {
    LogPrint(eLogWarning, "Streaming: packet was not ACKed after ", m_MaxNumResendAttempts,
             " attempts, terminate, rSID=", m_RecvStreamID, ", sSID=", m_SendStreamID);
    m_Status = StreamStatus::Reset;
    Close();
    return;
  }
  const uint64_t ts = i2p::util::NowMilliseconds();
  const size_t budget = size_t(std::max(1, m_NumPacketsToSend));
  std::vector<Packet*> packets;
  const bool nackedOnly = m_IsNAcked && !m_IsClientChoked && !m_IsResendAll;
  auto& list = nackedOnly ? m_NACKedPackets : m_SentPackets;
  for (auto it : list) {
    if (it->sendTime + uint64_t(m_RTO) <= ts) {
      it->resent = ts < it->sendTime + 3 * uint64_t(m_RTO);
      it->sendTime = ts;
      packets.push_back(it);
      if (!nackedOnly && m_IsResendAll && it->GetSeqn() == m_DropWindowDelaySequenceNumber) m_IsResendAll = false;
      if (packets.size() >= budget) break;
    }
  }
  if (!packets.empty() && m_IsSendTime) {
    if (m_IsNAcked)
      m_NumResendAttempts = 1;
    else if (m_IsTimeOutResend) {
      m_NumResendAttempts++;
      // no acknowledgement through the leases of the cached copy: a fresh one from the floodfills
      LookUpRemoteLeaseSet(true);
      // The path this stream resends over is no longer handed to the streams opened after it
      // (a dead hop on it would hold each of them for two time-outs, as long as this one);
      // they choose their own. A path another stream found since then stays.
      if (m_RoutingSession)
        if (auto shared = m_RoutingSession->GetSharedRoutingPath();
            shared && shared->outboundTunnel == m_CurrentOutboundTunnel && shared->remoteLease == m_CurrentRemoteLease)
          m_RoutingSession->SetSharedRoutingPath(nullptr);
      // Two time-outs in a row and no acknowledgement in between: nothing the remote read
      // came back for two resend time-outs. One alone is a lost packet or a slow path (the
      // look-up above answers a dead lease); a second may be a remote that restarted and
      // can no longer read the ratchet session, which it would drop for as long as it is
      // used. A New Session costs a key agreement on each side; a live remote that kept
      // the old session answers over it, and the old session is taken up again.
      if (m_NumResendAttempts >= 2 && !m_IsIncoming) RestartUnansweredSession(ts);
      if (m_NumResendAttempts >= 2) {
        // repeated time-outs: another path, with the window restarted
        m_LastWindowDropSize = 0;
        m_WindowDropTargetSize = INITIAL_WINDOW_SIZE;
        m_WindowIncCounter = 0;
        m_RTO = INITIAL_RTO;
        m_IsWinDropped = true;
        m_IsFirstRttSample = true;
        m_DropWindowDelaySequenceNumber = 0;
        m_IsFirstACK = true;
        m_LastACKRecieveTime = 0;
        m_ACKRecieveInterval = uint64_t(m_AckDelay);
        UpdatePacingTime();
        if (m_RoutingSession) m_RoutingSession->SetSharedRoutingPath(nullptr);
        if (m_NumResendAttempts & 1) {
          if (auto pool = m_LocalDestination.GetOwner()->GetTunnelPool())
            m_CurrentOutboundTunnel = pool->GetNextOutboundTunnel(m_CurrentOutboundTunnel);
          LogPrint(eLogWarning, "Streaming: Resend #", m_NumResendAttempts,
                   ", another outbound tunnel has been selected for stream with sSID=", m_SendStreamID);
        } else {
          CancelRemoteLeaseChange();
          UpdateCurrentRemoteLease();
          LogPrint(eLogWarning, "Streaming: Resend #", m_NumResendAttempts,
                   ", another remote lease has been selected for stream with rSID=", m_RecvStreamID,
                   ", sSID=", m_SendStreamID);
        }
      }
    }
    if (m_IsTimeOutResend) ScheduleResend();
    SendPackets(packets);
    m_LastSendTime = ts;
    if (m_RoutingSession) m_RoutingSession->SetLastSendTime(ts);
  } else if (!m_IsClientChoked && !m_IsResendAll)
    SendBuffer();
  m_IsSendTime = false;
  if (m_IsTimeOutResend)
    ScheduleResend();
  else if (m_IsNAcked || m_IsResendNeeded || m_IsClientChoked || m_IsResendAll)
    ScheduleSend();
}

}  // namespace stream
}  // namespace i2p
