/*
 * Holds the state shared by the transports' sessions and computes the activity, time-out and
 * bandwidth values from it. Counting bytes first refreshes the activity time and then the
 * bandwidth estimate, which takes that time as its "now".
 */
#include "transport/TransportSession.h"

#include <algorithm>

#include "i2np/I2NPProtocol.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

TransportSession::TransportSession(std::shared_ptr<const i2p::data::RouterInfo> router, int terminationTimeout)
    : m_IsOutgoing(router != nullptr),
      m_TerminationTimeout(terminationTimeout),
      m_CreationTime(uint32_t(i2p::util::NowSeconds())),
      m_LastActivityTimestamp(m_CreationTime),
      m_LastBandwidthUpdateTimestamp(m_CreationTime) {
  // Needs no lock, as no other thread can know the object during construction.
  if (router) m_RemoteIdentity = router->GetRouterIdentity();
}

std::shared_ptr<const i2p::data::IdentityEx> TransportSession::GetRemoteIdentity() const {
  std::lock_guard<std::mutex> l(m_RemoteIdentityMutex);
  return m_RemoteIdentity;
}

void TransportSession::SetRemoteIdentity(std::shared_ptr<const i2p::data::IdentityEx> ident) {
  std::lock_guard<std::mutex> l(m_RemoteIdentityMutex);
  m_RemoteIdentity = std::move(ident);
}

std::string TransportSession::GetIdentHashBase64() const {
  // Works on its own shared pointer, so the hash is encoded outside the mutex even if the identity
  // is replaced meanwhile.
  auto ident = GetRemoteIdentity();
  return ident ? ident->GetIdentHash().ToBase64() : std::string();
}

bool TransportSession::IsTerminationTimeoutExpired(uint64_t ts) const {
  const uint64_t last = GetLastActivityTimestamp();
  const int64_t timeout = GetTerminationTimeout();
  // Signed arithmetic avoids wrap-around. With last = 1000 and a time-out of 60, this is true from
  // 1060 on, and also below 940 after the clock was set back.
  return int64_t(ts) >= int64_t(last) + timeout || int64_t(ts) + timeout < int64_t(last);
}

void TransportSession::SendLocalRouterInfo(bool) {
  std::list<std::shared_ptr<I2NPMessage>> msgs;
  if (auto msg = CreateRouterInfoDatabaseStoreMsg()) msgs.push_back(std::move(msg));
  if (!msgs.empty()) SendI2NPMessages(msgs);
}

void TransportSession::UpdateNumSentBytes(uint64_t n) {
  m_LastActivityTimestamp.store(i2p::util::NowSeconds(), std::memory_order_relaxed);
  m_NumSentBytes.fetch_add(n, std::memory_order_relaxed);
  UpdateBandwidth();
}

void TransportSession::UpdateNumReceivedBytes(uint64_t n) {
  m_LastActivityTimestamp.store(i2p::util::NowSeconds(), std::memory_order_relaxed);
  m_NumReceivedBytes.fetch_add(n, std::memory_order_relaxed);
  UpdateBandwidth();
}

void TransportSession::UpdateBandwidth() {
  const uint64_t last = GetLastActivityTimestamp();
  // unsigned: an activity time before the last computation (clock set back) is a huge interval
  const uint64_t interval = last - m_LastBandwidthUpdateTimestamp.load(std::memory_order_relaxed);
  // Also keeps the divisor below from being 0.
  if (interval < TRANSPORT_SESSION_BANDWIDTH_UPDATE_MIN_INTERVAL) return;
  const uint64_t sent = GetNumSentBytes(), received = GetNumReceivedBytes();
  // 60000 bytes sent over 10 seconds give 6000 bytes per second. After a longer interval the old
  // rates stay, and only the baselines below move, so the next estimate starts from here.
  if (interval < TRANSPORT_SESSION_BANDWIDTH_UPDATE_FINAL_INTERVAL) {
    m_OutBandwidth.store(uint32_t((sent - m_LastBandwidthUpdateNumSentBytes.load(std::memory_order_relaxed)) / interval),
                         std::memory_order_relaxed);
    m_InBandwidth.store(
        uint32_t((received - m_LastBandwidthUpdateNumReceivedBytes.load(std::memory_order_relaxed)) / interval),
        std::memory_order_relaxed);
  }
  m_LastBandwidthUpdateNumSentBytes.store(sent, std::memory_order_relaxed);
  m_LastBandwidthUpdateNumReceivedBytes.store(received, std::memory_order_relaxed);
  m_LastBandwidthUpdateTimestamp.store(last, std::memory_order_relaxed);
}

bool TransportSession::IsSlow() const {
  const uint64_t ms = GetHandshakeInterval();
  // Both bounds are exclusive: 501 to 9999 ms is slow. The initial 0, before a handshake time is
  // set, is not.
  return ms > TRANSPORT_SESSION_SLOWNESS_THRESHOLD && ms < TRANSPORT_SESSION_MAX_HANDSHAKE_INTERVAL;
}

bool TransportSession::IsBandwidthExceeded(bool isHighBandwidth) const {
  const uint32_t limit = isHighBandwidth ? TRANSPORT_SESSION_HIGH_BANDWIDTH_LIMIT : TRANSPORT_SESSION_BANDWIDTH_LIMIT;
  // The directions are not added up: the busier one alone must pass the limit, and a rate equal to
  // it is still allowed.
  return std::max(GetInBandwidth(), GetOutBandwidth()) > limit;
}

}  // namespace transport
}  // namespace i2p
