#ifndef ZORV_TRANSPORT_SESSION_H
#define ZORV_TRANSPORT_SESSION_H

// The base of every link between this router and one other router (NTCP2 and SSU2 sessions):
// the remote identity, the direction, the inactivity time-out, creation and activity times,
// traffic counters with a per-session bandwidth estimate, the handshake time, the send-queue
// length and the negotiated protocol variant. The transports manager, the tunnels and the web
// console read sessions only through this class.
//
// Threads: the remote identity is guarded by its own mutex. Every other member is written on
// the owning transport's thread and read from any thread as a relaxed atomic word, so readers
// may see a value a moment old.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "data/Identity.h"
#include "data/RouterInfo.h"

namespace i2p {
struct I2NPMessage;
namespace transport {

// Bandwidth estimate: recomputed at most every this many seconds, restarted after a pause of
// this many seconds or more (or a clock step back).
constexpr uint64_t TRANSPORT_SESSION_BANDWIDTH_UPDATE_MIN_INTERVAL = 6;
constexpr uint64_t TRANSPORT_SESSION_BANDWIDTH_UPDATE_FINAL_INTERVAL = 601;
// A handshake slower than this (ms), but not a stalled one, makes the session slow.
constexpr uint64_t TRANSPORT_SESSION_SLOWNESS_THRESHOLD = 500;
constexpr uint64_t TRANSPORT_SESSION_MAX_HANDSHAKE_INTERVAL = 10000;
// Per-session bandwidth limits, bytes per second.
constexpr uint32_t TRANSPORT_SESSION_BANDWIDTH_LIMIT = 49152;
constexpr uint32_t TRANSPORT_SESSION_HIGH_BANDWIDTH_LIMIT = 262144;

class TransportSession {
 public:
  // router: the remote router's record for an outgoing session, empty for an incoming one.
  TransportSession(std::shared_ptr<const i2p::data::RouterInfo> router, int terminationTimeout);
  virtual ~TransportSession() = default;
  TransportSession(const TransportSession&) = delete;
  TransportSession& operator=(const TransportSession&) = delete;

  // Ends the session at another component's request; the transport closes it on its own
  // thread and reports the end through Transports::PeerDisconnected.
  virtual void Done() = 0;
  // The tag under which the remote router introduces us (SSU2 only).
  virtual uint32_t GetRelayTag() const { return 0; }
  // Sends our own RouterInfo; the base sends one DatabaseStore of it whatever `update` says.
  virtual void SendLocalRouterInfo(bool update = false);
  // Queues the messages in their order; the callee may take the elements out of the list.
  virtual void SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage>>& msgs) = 0;
  // From the end of the handshake until the session ends.
  virtual bool IsEstablished() const = 0;
  virtual i2p::data::RouterInfo::SupportedTransports GetTransportType() const = 0;
  // The remote IP address (with its scope id), without the port. Read from any thread (first-hop
  // selection on the tunnels' threads), so it must not change unguarded once the session runs.
  virtual boost::asio::ip::address GetRemoteEndpoint() const = 0;

  std::shared_ptr<const i2p::data::IdentityEx> GetRemoteIdentity() const;
  void SetRemoteIdentity(std::shared_ptr<const i2p::data::IdentityEx> ident);
  // The remote ident hash in I2P Base64, empty while the identity is unknown.
  std::string GetIdentHashBase64() const;

  bool IsOutgoing() const { return m_IsOutgoing; }
  // Set by a server that let another session with the same router take this one's place:
  // its end is then no failed attempt, and the peer's waiting messages are the new one's.
  void MarkReplaced() { m_IsReplaced.store(true, std::memory_order_release); }
  bool IsReplaced() const { return m_IsReplaced.load(std::memory_order_acquire); }
  int GetTerminationTimeout() const { return m_TerminationTimeout.load(std::memory_order_relaxed); }
  void SetTerminationTimeout(int timeout) { m_TerminationTimeout.store(timeout, std::memory_order_relaxed); }
  // ts in seconds: the time-out has passed since the last activity, or the clock went back
  // by more than the time-out.
  bool IsTerminationTimeoutExpired(uint64_t ts) const;

  uint32_t GetCreationTime() const { return m_CreationTime; }
  uint64_t GetLastActivityTimestamp() const { return m_LastActivityTimestamp.load(std::memory_order_relaxed); }
  void SetLastActivityTimestamp(uint64_t ts) { m_LastActivityTimestamp.store(ts, std::memory_order_relaxed); }

  uint64_t GetNumSentBytes() const { return m_NumSentBytes.load(std::memory_order_relaxed); }
  uint64_t GetNumReceivedBytes() const { return m_NumReceivedBytes.load(std::memory_order_relaxed); }
  uint64_t GetSendQueueSize() const { return m_SendQueueSize.load(std::memory_order_relaxed); }
  void SetSendQueueSize(uint64_t size) { m_SendQueueSize.store(size, std::memory_order_relaxed); }
  uint64_t GetHandshakeInterval() const { return m_HandshakeInterval.load(std::memory_order_relaxed); }
  void SetHandshakeInterval(uint64_t ms) { m_HandshakeInterval.store(ms, std::memory_order_relaxed); }
  uint8_t GetVersion() const { return m_Version.load(std::memory_order_relaxed); }
  void SetVersion(uint8_t version) { m_Version.store(version, std::memory_order_relaxed); }
  uint32_t GetInBandwidth() const { return m_InBandwidth.load(std::memory_order_relaxed); }
  uint32_t GetOutBandwidth() const { return m_OutBandwidth.load(std::memory_order_relaxed); }

  // Count bytes put on / taken from the wire (the caller adds them to the manager's totals
  // too) and refresh the activity time and the bandwidth estimate.
  void UpdateNumSentBytes(uint64_t n);
  void UpdateNumReceivedBytes(uint64_t n);
  void UpdateBandwidth();

  // The handshake took more than 500 ms but less than 10 s.
  bool IsSlow() const;
  // The larger bandwidth exceeds the per-session limit for that kind of peer.
  bool IsBandwidthExceeded(bool isHighBandwidth) const;

  // Kept by the transports manager on its own thread: the subnet key under which this
  // established session is counted, so that only a counted session lowers a count.
  void SetCountedSubnet(const boost::asio::ip::address& key) { m_CountedSubnet = key; }
  std::optional<boost::asio::ip::address> TakeCountedSubnet() {
    auto key = m_CountedSubnet;
    m_CountedSubnet.reset();
    return key;
  }

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_RemoteIdentity;
  mutable std::mutex m_RemoteIdentityMutex;
  const bool m_IsOutgoing;
  std::atomic<int> m_TerminationTimeout;
  std::atomic<bool> m_IsReplaced{false};
  const uint32_t m_CreationTime;
  std::atomic<uint64_t> m_HandshakeInterval{0};
  std::atomic<uint8_t> m_Version{2};
  std::atomic<uint64_t> m_SendQueueSize{0};
  std::atomic<uint64_t> m_NumSentBytes{0}, m_NumReceivedBytes{0};
  std::atomic<uint64_t> m_LastBandwidthUpdateNumSentBytes{0}, m_LastBandwidthUpdateNumReceivedBytes{0};
  std::atomic<uint64_t> m_LastActivityTimestamp;
  std::atomic<uint64_t> m_LastBandwidthUpdateTimestamp;
  std::atomic<uint32_t> m_InBandwidth{0}, m_OutBandwidth{0};
  std::optional<boost::asio::ip::address> m_CountedSubnet;  // the transports manager's thread only
};

}  // namespace transport
}  // namespace i2p

#endif
