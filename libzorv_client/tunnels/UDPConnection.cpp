// The sequencing and acknowledgement of one UDP tunnel peer.

#include "tunnels/UDPConnection.h"

#include <algorithm>

#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

namespace {

// "flags": decimal 0 to 255 and nothing else; other text counts as absent.
bool ReadFlags(const i2p::util::Mapping& options, uint8_t& flags) {
  // Three digits at most keep the sum at 999 or less, so it can't overflow before the range check.
  // "12" gives 1, then 1 * 10 + 2 = 12; "256" and "-1" are refused, and flags is left untouched.
  const auto text = options.Get("flags");
  if (text.empty() || text.size() > 3) return false;
  unsigned value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + unsigned(ch - '0');
  }
  if (value > 255) return false;
  flags = uint8_t(value);
  return true;
}

}  // namespace

UDPConnection::UDPConnection(boost::asio::io_context& service,
                             std::shared_ptr<i2p::datagram::DatagramDestination> datagramDestination)
    : m_Service(service),
      m_DatagramDestination(std::move(datagramDestination)),
      m_AckTimer(service),
      m_Clock([] { return i2p::util::NowMilliseconds(); }) {}

UDPConnection::~UDPConnection() { CancelAckTimer(); }

void UDPConnection::Stop() { CancelAckTimer(); }

// Leaves m_AwaitedSeqn as it is. ArmAckTimer does nothing while that is nonzero, so a caller that
// wants to arm again must zero it too.
void UDPConnection::CancelAckTimer() {
  if (!m_AckTimerArmed) return;
  m_AckTimer.cancel();
  m_AckTimerArmed = false;
}

void UDPConnection::SetRemote(const i2p::data::IdentHash& remote) {
  m_RemoteIdent = remote;
  m_RemoteKnown = true;
}

// The cache is a weak pointer, so the connection doesn't keep a session alive; once it has
// expired, the destination is asked again. Null until SetRemote was called, and callers must
// expect that.
std::shared_ptr<i2p::datagram::DatagramSession> UDPConnection::GetDatagramSession() {
  if (auto s = m_SessionCache.lock()) return s;
  if (!m_RemoteKnown || !m_DatagramDestination) return nullptr;
  auto s = m_DatagramDestination->GetSession(m_RemoteIdent);
  m_SessionCache = s;
  return s;
}

// ---------------------------------------------------------------------------------------
// Derived values

uint64_t UDPConnection::GetRto() const {
  // A smoothed time of 0 stands for "no sample yet". With 300 ms and a variation of 100 the result
  // is 700 ms; with 200 and 50 the sum of 400 is raised to 500.
  if (!m_SRtt) return UDP_CONNECTION_MAX_RTO;
  return std::clamp(m_SRtt + 4 * m_RttVar, UDP_CONNECTION_MIN_RTO, UDP_CONNECTION_MAX_RTO);
}

uint64_t UDPConnection::GetPacingInterval() const {
  if (!m_SRtt) return UDP_CONNECTION_MAX_RTO;
  return std::max(m_SRtt, UDP_CONNECTION_MIN_PACING);
}

uint64_t UDPConnection::GetTrackingGap() const {
  // A round trip of 250 ms gives a gap of 25 ms; one of 50 or 1000 ms falls outside the range and
  // gives the default 100.
  return (m_SRtt >= 100 && m_SRtt <= 999) ? m_SRtt / 10 : UDP_CONNECTION_DEFAULT_GAP;
}

uint64_t UDPConnection::GetWindow() const {
  if (!m_MinRtt || !m_PeakRate) return UDP_CONNECTION_MIN_WINDOW;
  // With a minimum of 200 ms and a peak of 1000 packets a second this is 300 * 1000 / 500 = 600
  // packets. The cap comes last, so 600 is reached only if SetMaxWindow has raised the limit from
  // its default of 500.
  uint64_t w = (m_MinRtt + 100) * m_PeakRate / 500;
  if (w < UDP_CONNECTION_MIN_WINDOW) w = UDP_CONNECTION_MIN_WINDOW;
  if (w > m_MaxWindow) w = m_MaxWindow;
  return w;
}

bool UDPConnection::IsWindowFull() const {
  // Measures the span of sequence numbers since the oldest tracked packet, so untracked packets in
  // between count too. With front 10 and a window of 500, next 510 still fits and 511 is full. The
  // sums are 64-bit so that they can't wrap.
  return !m_Unacked.empty() && uint64_t(m_Unacked.front().seqn) + GetWindow() < uint64_t(m_NextSeqn);
}

// ---------------------------------------------------------------------------------------
// Sending

void UDPConnection::ExpireUnacked(uint64_t now) {
  while (!m_Unacked.empty() && now > m_Unacked.front().sendTime + UDP_CONNECTION_UNACKED_EXPIRY)
    m_Unacked.pop_front();
}

bool UDPConnection::SendPacket(const uint8_t* buf, size_t len, uint16_t fromPort, uint16_t toPort,
                               const Drain& drain) {
  if (!AdmitPacket()) return false;
  ForwardPacket(buf, len, fromPort, toPort, drain);
  return true;
}

// Leaves its verdict in m_AdmittedFull for the ForwardPacket call that follows, so the two belong
// together, in this order, for one packet. Old entries expire first, since a stale front would
// keep the window full.
bool UDPConnection::AdmitPacket() {
  const uint64_t now = Now();
  ExpireUnacked(now);
  m_AdmittedFull = IsWindowFull();
  if (!m_AdmittedFull) return true;
  // A full window still lets one packet through per pacing interval. In version 3 ForwardPacket
  // makes it request an acknowledgement, which is what can open the window again.
  if (now < m_LastForcedSend + GetPacingInterval()) {
    m_WindowDrops++;
    if (m_WindowDrops == 1 || m_WindowDrops % UDP_CONNECTION_DROP_LOG_EVERY == 0)
      LogPrint(eLogWarning, m_LogPrefix, ": Window full (front=", m_Unacked.front().seqn, " next=", m_NextSeqn,
               "), dropped ", m_WindowDrops, " packets");
    return false;
  }
  m_LastForcedSend = now;
  return true;
}

size_t UDPConnection::GetMaxPayload(int form) const {
  if (m_DatagramDestination) return m_DatagramDestination->GetMaxPayloadSize(form);
  // without a destination of ours: room for the largest identity and signature we make
  return i2p::datagram::MaxDatagramPayload(form, 1024, 512);
}

bool UDPConnection::DropOversize(size_t len, int form) {
  const size_t limit = GetMaxPayload(form);
  if (len <= limit) return false;
  m_OversizeDrops++;
  if (m_OversizeDrops == 1 || m_OversizeDrops % UDP_CONNECTION_DROP_LOG_EVERY == 0)
    LogPrint(eLogWarning, m_LogPrefix, ": Dropped a ", len, "B packet, larger than the ", limit,
             "B a datagram can carry, ", m_OversizeDrops, " total");
  return true;
}

// Picks one of three forms: raw soon after the last sequenced send, a datagram without options
// when the version isn't 3, otherwise a datagram with a sequence number. Waiting local packets
// then follow raw, and the whole batch is flushed once.
UDPConnection::Forwarded UDPConnection::ForwardPacket(const uint8_t* buf, size_t len, uint16_t fromPort,
                                                      uint16_t toPort, const Drain& drain) {
  Forwarded result;
  const uint64_t now = Now();
  const bool full = m_AdmittedFull;
  // Used up here, so a verdict never carries over to a later packet.
  m_AdmittedFull = false;
  auto session = GetDatagramSession();
  const int version = session ? session->GetVersion() : (m_DatagramDestination ? m_DatagramDestination->GetVersion() : 1);
  if (!full && now <= m_LastSequencedSend + GetTrackingGap()) {
    if (!DropOversize(len, 0)) EmitRawDatagram(session, buf, len, fromPort, toPort);
  } else if (version != 3) {
    if (!DropOversize(len, version)) {
      EmitDatagram(session, buf, len, fromPort, toPort, nullptr);
      m_LastSequencedSend = now;
    }
  } else if (!DropOversize(len, 3)) {
    // Tracking is needed when the window was full, when there is no round-trip sample, when no
    // number is awaited, or when the oldest tracked packet is older than the gap. Other sequenced
    // packets go out without a request.
    const bool tracked = full || !m_SRtt || !m_AwaitedSeqn ||
                         (!m_Unacked.empty() && now > m_Unacked.front().sendTime + GetTrackingGap());
    if (tracked) {
      m_Unacked.push_back({m_NextSeqn, now});
      ArmAckTimer(m_NextSeqn);
    }
    i2p::util::Mapping options;
    options.Insert("seqn", m_NextSeqn);
    if (m_LastReceivedSeqn) options.Insert("acked", m_LastReceivedSeqn);
    // The restart flag is repeated on sequenced packets until ProcessAck sees an acknowledgement,
    // so losing one of them does no harm.
    const uint32_t flags = (tracked ? UDP_FLAG_ACK_REQUEST : 0) | (m_RestartPending ? UDP_FLAG_SEQN_RESTART : 0);
    if (flags) options.Insert("flags", flags);
    EmitDatagram(session, buf, len, fromPort, toPort, &options);
    m_LastSequencedSend = now;
    result.sequenced = true;
  }
  if (drain) {
    const uint8_t* more;
    size_t moreLen;
    uint16_t moreFrom;
    while (result.drained < UDP_CONNECTION_MAX_DRAIN && drain(more, moreLen, moreFrom)) {
      if (!DropOversize(moreLen, 0)) EmitRawDatagram(session, more, moreLen, moreFrom, toPort);
      result.drained++;
    }
  }
  // Raw and oversize packets take numbers as well, which makes the window a count of packets.
  // Sending number 10 with 3 drained makes the next one 14. This must follow the tracking above,
  // which uses the packet's own number.
  m_NextSeqn += uint32_t(1 + result.drained);
  UpdateRate(uint32_t(1 + result.drained), now);
  FlushDatagrams(session);
  return result;
}

void UDPConnection::EmitDatagram(const std::shared_ptr<i2p::datagram::DatagramSession>& session, const uint8_t* buf,
                                 size_t len, uint16_t fromPort, uint16_t toPort, const i2p::util::Mapping* options) {
  if (m_DatagramDestination && session)
    m_DatagramDestination->SendDatagram(session, buf, len, fromPort, toPort, options);
}

void UDPConnection::EmitRawDatagram(const std::shared_ptr<i2p::datagram::DatagramSession>& session,
                                    const uint8_t* buf, size_t len, uint16_t fromPort, uint16_t toPort) {
  if (m_DatagramDestination && session) m_DatagramDestination->SendRawDatagram(session, buf, len, fromPort, toPort);
}

void UDPConnection::FlushDatagrams(const std::shared_ptr<i2p::datagram::DatagramSession>& session) {
  if (m_DatagramDestination && session) m_DatagramDestination->FlushSendQueue(session);
}

void UDPConnection::ResetPath(const std::shared_ptr<i2p::datagram::DatagramSession>& session, bool requestLeaseSet) {
  if (!session) return;
  session->ResetRoutingPath();
  if (requestLeaseSet) session->RequestLeaseSet();
}

// ---------------------------------------------------------------------------------------
// Receiving

void UDPConnection::ProcessOptions(const i2p::util::Mapping& options, uint16_t ackFromPort, uint16_t ackToPort,
                                   bool resetPathOnRequest) {
  uint32_t seqn = 0;
  const bool hasSeqn = options.Get("seqn", seqn);
  // The maximum keeps a datagram that arrives out of order from moving the acknowledged number
  // back.
  if (hasSeqn) m_LastReceivedSeqn = std::max(m_LastReceivedSeqn, seqn);
  uint8_t flags = 0;
  if (ReadFlags(options, flags)) {
    if ((flags & UDP_FLAG_RESET_PATH) && resetPathOnRequest) ResetPath(GetDatagramSession(), false);
    // A restarting peer may count from a lower number, so this overrides the maximum taken above:
    // after 900, a flagged 1 sets the value to 1. It must precede the reply, which reports this
    // value.
    if ((flags & UDP_FLAG_SEQN_RESTART) && hasSeqn && seqn) m_LastReceivedSeqn = seqn;
    if (flags & UDP_FLAG_ACK_REQUEST) {
      i2p::util::Mapping ack;
      ack.Insert("acked", m_LastReceivedSeqn);
      auto session = GetDatagramSession();
      EmitDatagram(session, nullptr, 0, ackFromPort, ackToPort, &ack);
      FlushDatagrams(session);
      // The reply counts as a sequenced send, so local packets within the tracking gap after it go
      // raw.
      m_LastSequencedSend = Now();
    }
  }
  uint32_t acked = 0;
  if (options.Get("acked", acked)) ProcessAck(acked);
}

void UDPConnection::ProcessAck(uint32_t acked) {
  m_RestartPending = false;
  // While a number is awaited, only that number or a later one stops the timer. With none awaited,
  // as after a time-out, the newest tracked number replaces the received one, so the loop below
  // releases all tracked packets.
  if (m_AwaitedSeqn) {
    if (acked >= m_AwaitedSeqn) {
      m_AwaitedSeqn = 0;
      m_ConsecutiveTimeouts = 0;
      CancelAckTimer();
    }
  } else if (!m_Unacked.empty())
    acked = m_Unacked.back().seqn;
  if (m_Unacked.empty() || acked < m_Unacked.front().seqn) return;
  const uint64_t now = Now();
  bool sampled = false;
  while (!m_Unacked.empty() && m_Unacked.front().seqn <= acked) {
    // Only an exact match has a known send time. With 5, 9 and 14 tracked, an acknowledgement of 9
    // removes 5 and 9 and samples 9; one of 10 removes the same two without a sample. While
    // m_Confirmed is false, packets are released unsampled.
    if (m_Unacked.front().seqn == acked && m_Confirmed) {
      UpdateRtt(now - m_Unacked.front().sendTime, now);
      m_ConsecutiveTimeouts = 0;
      sampled = true;
    }
    m_Unacked.pop_front();
  }
  m_Confirmed = true;
  if (!m_Unacked.empty()) {
    // Zeroing the awaited number lets the timer start afresh for the new front. Without a sample,
    // a number still awaited keeps its running timer, and the call below changes nothing.
    if (sampled) {
      CancelAckTimer();
      m_AwaitedSeqn = 0;
    }
    ArmAckTimer(m_Unacked.front().seqn);
  }
}

void UDPConnection::UpdateRtt(uint64_t rtt, uint64_t now) {
  if (!m_SRtt) {
    m_SRtt = rtt;
    m_RttVar = rtt / 2;
  } else {
    // Needs the old average, so the variation is updated first. After a first sample of 200
    // (variation 100), one of 280 gives a difference of 80, a variation of (300 + 80) / 4 = 95 and
    // an average of (1400 + 280) / 8 = 210.
    const uint64_t diff = m_SRtt > rtt ? m_SRtt - rtt : rtt - m_SRtt;
    m_RttVar = (3 * m_RttVar + diff) / 4;
    m_SRtt = (7 * m_SRtt + rtt) / 8;
  }
  if (!m_MinRtt || rtt < m_MinRtt) {
    m_MinRtt = m_MinRttCandidate = rtt;
    m_MinRttWindowStart = now;
  } else {
    // A lower sample takes effect at once, but a rise waits for the window to end. With a minimum
    // of 100, later samples of 130 and 120 make 120 the candidate, which becomes the minimum at
    // the first such sample after 15 seconds.
    if (!m_MinRttCandidate || m_MinRttCandidate > rtt) m_MinRttCandidate = rtt;
    if (now > m_MinRttWindowStart + UDP_CONNECTION_MIN_RTT_WINDOW) {
      m_MinRtt = m_MinRttCandidate;
      m_MinRttCandidate = 0;
      m_MinRttWindowStart = now;
    }
  }
}

void UDPConnection::UpdateRate(uint32_t packets, uint64_t now) {
  m_RateWindowPackets += packets;
  if (!m_RateWindowStart) m_RateWindowStart = now;
  if (now - m_RateWindowStart < UDP_CONNECTION_RATE_INTERVAL) return;
  // The check above keeps the divisor at 200 or more. 300 packets in 250 ms give 1200 a second.
  const uint32_t rate = uint32_t(m_RateWindowPackets * 1000u / uint32_t(now - m_RateWindowStart));
  m_RateWindowPackets = 0;
  m_RateWindowStart = now;
  // An equal rate renews the peak's age; a lower one replaces it only after five seconds.
  if (rate >= m_PeakRate || now > m_PeakRateTime + UDP_CONNECTION_PEAK_RATE_AGE) {
    m_PeakRate = rate;
    m_PeakRateTime = now;
  }
}

// ---------------------------------------------------------------------------------------
// Acknowledgement timer

void UDPConnection::ArmAckTimer(uint32_t seqn) {
  // One wait at a time: packets tracked meanwhile rely on the running one. A seqn of 0 starts the
  // timer without awaiting a particular number.
  if (m_AwaitedSeqn) return;
  m_AwaitedSeqn = seqn;
  const int shift = int(std::min<uint32_t>(m_ConsecutiveTimeouts, UDP_CONNECTION_MAX_BACKOFF_SHIFT));
  // With an RTO of 700 ms, two time-outs in a row give 2800 ms, and three or more give 5600; the
  // cap is 8000.
  m_LastAckTimeout = std::min(GetRto() << shift, UDP_CONNECTION_MAX_RTO);
  m_AckTimer.expires_after(std::chrono::milliseconds(m_LastAckTimeout));
  m_AckTimerArmed = true;
  // A pending wait doesn't keep the connection alive. The object must be owned by a shared_ptr,
  // otherwise this pointer is empty and the time-out does nothing.
  std::weak_ptr<UDPConnection> weak = weak_from_this();
  m_AckTimer.async_wait([weak](const boost::system::error_code& ecode) {
    if (auto self = weak.lock()) self->HandleAckTimeout(ecode);
  });
}

void UDPConnection::HandleAckTimeout(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  m_AckTimerArmed = false;
  const uint64_t now = Now();
  m_AckTimeouts++;
  m_ConsecutiveTimeouts++;
  // Time-outs alone don't condemn the path: NoteReceipt must also have been silent for over 8
  // seconds. Beyond 32 seconds the probe asks the peer to reset its path and accept a restarted
  // sequence as well.
  const bool resetPath = m_ConsecutiveTimeouts >= UDP_CONNECTION_PATH_RESET_TIMEOUTS &&
                         now > m_LastReceipt + UDP_CONNECTION_PATH_SILENCE;
  const uint32_t flags = (resetPath && now > m_LastReceipt + UDP_CONNECTION_RESTART_SILENCE)
                             ? (UDP_FLAG_RESET_PATH | UDP_FLAG_ACK_REQUEST | UDP_FLAG_SEQN_RESTART)
                             : UDP_FLAG_ACK_REQUEST;
  LogPrint(eLogWarning, "UDP Connection: Packet ", m_AwaitedSeqn, " was not acked, rtt ", m_SRtt, "/", m_RttVar,
           "ms, ", m_ConsecutiveTimeouts, " in a row, ", m_AckTimeouts, " total", resetPath ? ", resetting path" : "");
  // Makes the next acknowledgement that releases packets restore confirmation without giving a
  // round-trip sample.
  if (m_RestartPending) m_Confirmed = false;
  m_AwaitedSeqn = 0;
  i2p::util::Mapping probe;
  probe.Insert("flags", flags);
  probe.Insert("seqn", m_NextSeqn);
  // The probe uses up a number but isn't put in m_Unacked, so its own round trip is not measured.
  m_NextSeqn++;
  // Works because m_AwaitedSeqn was zeroed above. It runs before the time-out count is reset, so
  // this wait still has the full back-off.
  if (!m_Unacked.empty()) ArmAckTimer(0);
  if (auto session = GetDatagramSession()) {
    if (resetPath) {
      ResetPath(session, true);
      // The next reset needs three more time-outs, giving the new path time to prove itself.
      m_ConsecutiveTimeouts = 0;
    }
    EmitDatagram(session, nullptr, 0, 0, 0, &probe);
    FlushDatagrams(session);
  }
}

// m_NextSeqn carries on from its value; the pending restart flag tells the peer to adopt it. With
// the average back at 0, the RTO is 8 seconds and each sequenced packet is tracked until a new
// sample arrives. The minimum round trip and peak rate are kept.
void UDPConnection::RestartSequence() {
  m_Confirmed = true;
  m_RestartPending = true;
  m_Unacked.clear();
  m_AwaitedSeqn = 0;
  CancelAckTimer();
  m_SRtt = m_RttVar = 0;
}

}  // namespace client
}  // namespace i2p
