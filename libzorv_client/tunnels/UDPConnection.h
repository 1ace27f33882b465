#ifndef ZORV_UDP_CONNECTION_H
#define ZORV_UDP_CONNECTION_H

// The per-peer state of a UDP tunnel: sequence numbers and acknowledgements carried in the
// options of datagram3 datagrams ("seqn", "acked", "flags"), the round-trip time they measure,
// the window of packets in flight, the pacing of packets that ask for acknowledgement and the
// detection of a dead routing path. Lost packets are never resent: this decides how a packet
// goes, not whether it arrives.
//
// Threads: everything runs on the local destination's loop; there is no lock.

#include <boost/asio.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "data/Identity.h"
#include "destination/Datagram.h"
#include "util/Mapping.h"

namespace i2p {
namespace client {

constexpr uint64_t UDP_CONNECTION_MAX_RTO = 8000;           // ms, also the RTO without a sample
constexpr uint64_t UDP_CONNECTION_MIN_RTO = 500;            // ms
constexpr uint64_t UDP_CONNECTION_MIN_PACING = 50;          // ms between tracked packets at least
constexpr uint64_t UDP_CONNECTION_DEFAULT_GAP = 100;        // ms, tracking gap outside 100..999 ms RTT
constexpr uint64_t UDP_CONNECTION_UNACKED_EXPIRY = 8000;    // ms an unacknowledged packet is remembered
constexpr uint64_t UDP_CONNECTION_MIN_RTT_WINDOW = 15000;   // ms before the minimum RTT may rise
constexpr uint64_t UDP_CONNECTION_RATE_INTERVAL = 200;      // ms of one rate measurement
constexpr uint64_t UDP_CONNECTION_PEAK_RATE_AGE = 5000;     // ms a peak rate is kept
constexpr uint64_t UDP_CONNECTION_MIN_WINDOW = 500;         // packets
constexpr uint64_t UDP_CONNECTION_PATH_SILENCE = 8000;      // ms of silence before a path reset
constexpr uint64_t UDP_CONNECTION_RESTART_SILENCE = 32000;  // ms of silence before asking the peer to reset
constexpr int UDP_CONNECTION_MAX_BACKOFF_SHIFT = 3;         // time-outs back off to 8 x RTO
constexpr uint32_t UDP_CONNECTION_PATH_RESET_TIMEOUTS = 3;  // consecutive time-outs before a reset
constexpr size_t UDP_CONNECTION_MAX_DRAIN = 64;             // waiting local packets sent after one
constexpr uint32_t UDP_CONNECTION_DROP_LOG_EVERY = 100;     // drops between two warnings

constexpr uint8_t UDP_FLAG_RESET_PATH = 0x01;
constexpr uint8_t UDP_FLAG_ACK_REQUEST = 0x02;
constexpr uint8_t UDP_FLAG_SEQN_RESTART = 0x04;

class UDPConnection : public std::enable_shared_from_this<UDPConnection> {
 public:
  using Clock = std::function<uint64_t()>;  // ms
  // Reads the next local packet already waiting on the socket: false when there is none.
  using Drain = std::function<bool(const uint8_t*& buf, size_t& len, uint16_t& fromPort)>;

  struct UnackedPacket {
    uint32_t seqn;
    uint64_t sendTime;
  };
  struct Forwarded {
    size_t drained = 0;     // packets read from the socket and sent raw after this one
    bool sequenced = false;  // this one carried a sequence number
  };

  UDPConnection(boost::asio::io_context& service, std::shared_ptr<i2p::datagram::DatagramDestination> datagramDestination);
  virtual ~UDPConnection();
  UDPConnection(const UDPConnection&) = delete;
  UDPConnection& operator=(const UDPConnection&) = delete;

  virtual void Start() {}
  virtual void Stop();

  std::shared_ptr<i2p::datagram::DatagramSession> GetDatagramSession();

  // One local packet: admitted by the window (false: dropped and counted), then forwarded.
  bool SendPacket(const uint8_t* buf, size_t len, uint16_t fromPort, uint16_t toPort, const Drain& drain);
  bool AdmitPacket();
  Forwarded ForwardPacket(const uint8_t* buf, size_t len, uint16_t fromPort, uint16_t toPort, const Drain& drain);
  void ProcessOptions(const i2p::util::Mapping& options, uint16_t ackFromPort, uint16_t ackToPort,
                      bool resetPathOnRequest);
  void ProcessAck(uint32_t acked);
  void ArmAckTimer(uint32_t seqn);
  void HandleAckTimeout(const boost::system::error_code& ecode);
  void UpdateRtt(uint64_t rtt, uint64_t now);
  void UpdateRate(uint32_t packets, uint64_t now);
  void ExpireUnacked(uint64_t now);
  uint64_t GetWindow() const;
  bool IsWindowFull() const;
  uint64_t GetRto() const;
  uint64_t GetPacingInterval() const;
  uint64_t GetTrackingGap() const;

  void SetClock(Clock clock) { m_Clock = std::move(clock); }
  uint64_t Now() const { return m_Clock(); }
  void SetMaxWindow(uint64_t w) { m_MaxWindow = w; }
  uint64_t GetMaxWindow() const { return m_MaxWindow; }
  void SetRemote(const i2p::data::IdentHash& remote);
  const i2p::data::IdentHash& GetRemoteIdentHash() const { return m_RemoteIdent; }
  bool IsRemoteKnown() const { return m_RemoteKnown; }
  void NoteReceipt() { m_LastReceipt = Now(); }

  uint32_t GetNextSeqn() const { return m_NextSeqn; }
  uint32_t GetLastReceivedSeqn() const { return m_LastReceivedSeqn; }
  const std::deque<UnackedPacket>& GetUnacked() const { return m_Unacked; }
  uint64_t GetSmoothedRtt() const { return m_SRtt; }
  uint64_t GetRttVar() const { return m_RttVar; }
  uint64_t GetMinRtt() const { return m_MinRtt; }
  uint32_t GetPeakRate() const { return m_PeakRate; }
  uint32_t GetAwaitedSeqn() const { return m_AwaitedSeqn; }
  bool IsAckTimerArmed() const { return m_AckTimerArmed; }
  uint64_t GetLastAckTimeout() const { return m_LastAckTimeout; }  // ms the timer was last armed for
  bool IsConfirmed() const { return m_Confirmed; }
  bool IsRestartPending() const { return m_RestartPending; }
  uint32_t GetConsecutiveTimeouts() const { return m_ConsecutiveTimeouts; }
  uint32_t GetWindowDrops() const { return m_WindowDrops; }
  uint32_t GetAckTimeouts() const { return m_AckTimeouts; }
  uint32_t GetOversizeDrops() const { return m_OversizeDrops; }
  uint64_t GetLastSequencedSend() const { return m_LastSequencedSend; }

 protected:
  // The datagram layer under the connection; a test puts a recorder in its place.
  virtual void EmitDatagram(const std::shared_ptr<i2p::datagram::DatagramSession>& session, const uint8_t* buf,
                            size_t len, uint16_t fromPort, uint16_t toPort, const i2p::util::Mapping* options);
  virtual void EmitRawDatagram(const std::shared_ptr<i2p::datagram::DatagramSession>& session, const uint8_t* buf,
                               size_t len, uint16_t fromPort, uint16_t toPort);
  virtual void FlushDatagrams(const std::shared_ptr<i2p::datagram::DatagramSession>& session);
  virtual void ResetPath(const std::shared_ptr<i2p::datagram::DatagramSession>& session, bool requestLeaseSet);
  // The largest payload the peer can take in that form (0: raw).
  virtual size_t GetMaxPayload(int form) const;

  // Drops a packet the peer could not inflate; true when it was dropped.
  bool DropOversize(size_t len, int form);
  void CancelAckTimer();
  // Back to the state of a new connection's sequencing (the client tunnel's recovery).
  void RestartSequence();

  boost::asio::io_context& m_Service;
  std::shared_ptr<i2p::datagram::DatagramDestination> m_DatagramDestination;
  std::weak_ptr<i2p::datagram::DatagramSession> m_SessionCache;
  std::string m_LogPrefix = "UDP Connection";  // the window-full warning's
  uint64_t m_LastSequencedSend = 0;
  i2p::data::IdentHash m_RemoteIdent;
  bool m_RemoteKnown = false;
  uint32_t m_NextSeqn = 1, m_LastReceivedSeqn = 0;
  std::deque<UnackedPacket> m_Unacked;
  uint64_t m_SRtt = 0, m_RttVar = 0;
  uint64_t m_MinRtt = 0, m_MinRttCandidate = 0, m_MinRttWindowStart = 0;
  uint64_t m_LastReceipt = 0;
  uint64_t m_RateWindowStart = 0, m_PeakRateTime = 0;
  uint32_t m_RateWindowPackets = 0, m_PeakRate = 0;
  uint64_t m_MaxWindow = UDP_CONNECTION_MIN_WINDOW;
  boost::asio::steady_timer m_AckTimer;
  bool m_AckTimerArmed = false;
  uint64_t m_LastAckTimeout = 0;
  uint32_t m_AwaitedSeqn = 0;
  bool m_Confirmed = true;
  bool m_RestartPending = true;
  uint32_t m_ConsecutiveTimeouts = 0;
  uint64_t m_LastForcedSend = 0;
  bool m_AdmittedFull = false;  // the window was full when the packet being sent was admitted
  uint32_t m_WindowDrops = 0, m_AckTimeouts = 0, m_OversizeDrops = 0;
  Clock m_Clock;
};

}  // namespace client
}  // namespace i2p

#endif
