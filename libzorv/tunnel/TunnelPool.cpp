/*
 * Keeps a set of inbound and a set of outbound tunnels at the wanted size, tests them in pairs and
 * picks tunnels for traffic. ManageTunnels drives it: each pass that is due builds missing tunnels
 * from selected peers, judges the tests left unanswered since the pass before and sends new ones.
 * Tunnels enter through OnTunnelCreated and leave through OnTunnelExpired, failed tests or
 * DetachTunnels. Each tunnel set, the test map, the destination and the custom selector have a
 * mutex of their own, and methods that lock one of these must not be called while it is held.
 */
#include "tunnel/TunnelPool.h"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "data/RouterInfo.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"  // upward: tunnel tests travel garlic-wrapped to the owner
#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/RateLimitedLog.h"
#include "util/Timestamp.h"

namespace i2p {
namespace tunnel {

namespace {

// Orders the tunnel sets, so that begin() is the newest tunnel. The address decides between equal
// creation times; without it two tunnels created at the same time would count as duplicates and
// the second would not be inserted.
template <class T>
bool NewerFirst(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (a->GetCreationTime() != b->GetCreationTime()) return a->GetCreationTime() > b->GetCreationTime();
  return a.get() < b.get();
}

// A negative variance may shorten a tunnel to one hop at least, a positive one lengthen it to
// four hops at most.
int ClampVariance(int hops, int variance) {
  // With 2 hops and variance -3 the result is -1, which leaves one hop. With 3 hops and variance 2
  // it is 1, which stops at four. Zero hops with a negative variance stay at zero.
  if (variance < 0 && hops + variance <= 0) return hops > 0 ? 1 - hops : 0;
  if (variance > 0 && hops + variance > TUNNEL_POOL_MAX_VARIANCE_HOPS)
    return hops < TUNNEL_POOL_MAX_VARIANCE_HOPS ? TUNNEL_POOL_MAX_VARIANCE_HOPS - hops : 0;
  return variance;
}

const TunnelsEnvironment& Env() { return tunnels.GetEnvironment(); }

}  // namespace

// A null router is skipped without a sign, so callers check for it first where a missing hop has
// to fail the path.
void Path::Add(std::shared_ptr<const i2p::data::RouterInfo> r) {
  if (r) peers.push_back(r->GetRouterIdentity());
}

void Path::Reverse() { std::reverse(peers.begin(), peers.end()); }

// The variance initialisers read the hop counts already capped, so those members have to be
// declared before the variances in the class.
TunnelPool::TunnelPool(int numInboundHops, int numOutboundHops, int numInboundTunnels, int numOutboundTunnels,
                       int inboundVariance, int outboundVariance, bool isHighBandwidth)
    : m_NumInboundHops(std::min(numInboundHops, TUNNEL_POOL_MAX_NUM_HOPS)),
      m_NumOutboundHops(std::min(numOutboundHops, TUNNEL_POOL_MAX_NUM_HOPS)),
      m_NumInboundTunnels(std::min(numInboundTunnels, TUNNEL_POOL_MAX_NUM_TUNNELS)),
      m_NumOutboundTunnels(std::min(numOutboundTunnels, TUNNEL_POOL_MAX_NUM_TUNNELS)),
      m_InboundVariance(ClampVariance(m_NumInboundHops, inboundVariance)),
      m_OutboundVariance(ClampVariance(m_NumOutboundHops, outboundVariance)),
      m_InboundTunnels(&NewerFirst<InboundTunnel>),
      m_OutboundTunnels(&NewerFirst<OutboundTunnel>),
      m_IsHighBandwidth(isHighBandwidth),
      m_Rng(uint32_t(i2p::util::ClockSeed())) {
  m_InboundClassifier.SetKey();
  m_OutboundClassifier.SetKey();
  // The random start spreads the first passes of pools that were made at the same moment.
  m_NextManageTime = i2p::util::NowSeconds() + m_Rng() % TUNNEL_POOL_MANAGE_INTERVAL;
}

TunnelPool::~TunnelPool() { DetachTunnels(); }

// The const getters draw from the generator too, hence its own mutex. PickTunnel calls this while
// a tunnel set is locked, so no tunnel set may be locked while m_RngMutex is held.
uint32_t TunnelPool::NextRandom() const {
  std::lock_guard<std::mutex> l(m_RngMutex);
  return m_Rng();
}

// ---------------------------------------------------------------------------------------
// Settings

std::shared_ptr<i2p::garlic::GarlicDestination> TunnelPool::GetLocalDestination() const {
  // The caller gets a shared pointer of its own and can use the destination after the lock is
  // gone, even if SetLocalDestination replaces it meanwhile.
  std::lock_guard<std::mutex> l(m_DestinationMutex);
  return m_LocalDestination;
}

void TunnelPool::SetLocalDestination(std::shared_ptr<i2p::garlic::GarlicDestination> destination) {
  std::lock_guard<std::mutex> l(m_DestinationMutex);
  m_LocalDestination = std::move(destination);
}

// Shortens the tunnels to the length of the list and never lengthens them: with 2 peers, 3 hops
// become 2 and 1 hop stays 1. One tunnel each way is kept from then on. An empty list clears the
// peers but does not bring the former counts back.
void TunnelPool::SetExplicitPeers(std::vector<i2p::data::IdentHash> peers) {
  m_ExplicitPeers = std::move(peers);
  if (m_ExplicitPeers.empty()) return;
  const int n = int(m_ExplicitPeers.size());
  if (m_NumInboundHops > n) {
    m_NumInboundHops = n;
    LogPrint(eLogInfo, "Tunnels: Inbound tunnel length has been adjusted to ", n, " for explicit peers");
  }
  if (m_NumOutboundHops > n) {
    m_NumOutboundHops = n;
    LogPrint(eLogInfo, "Tunnels: Outbound tunnel length has been adjusted to ", n, " for explicit peers");
  }
  m_NumInboundTunnels = 1;
  m_NumOutboundTunnels = 1;
}

void TunnelPool::SetTrustedRouters(std::vector<i2p::data::IdentHash> routers) { m_TrustedRouters = std::move(routers); }

void TunnelPool::SetInboundRandomKey(const i2p::data::RouterHashClassifier::Key& key) { m_InboundClassifier.SetKey(key); }

void TunnelPool::SetOutboundRandomKey(const i2p::data::RouterHashClassifier::Key& key) {
  m_OutboundClassifier.SetKey(key);
}

// Checks all four values before it changes one, so a refused call leaves the pool as it was. Zero
// hops are accepted, zero tunnels are not. Nothing is built or closed here; CreateMissingTunnels
// compares with the new counts at its next pass.
bool TunnelPool::Reconfigure(int numInboundHops, int numOutboundHops, int numInboundTunnels, int numOutboundTunnels) {
  if (numInboundTunnels <= 0 || numOutboundTunnels <= 0 || numInboundHops < 0 || numOutboundHops < 0) return false;
  m_NumInboundHops = std::min(numInboundHops, TUNNEL_POOL_MAX_NUM_HOPS);
  m_NumOutboundHops = std::min(numOutboundHops, TUNNEL_POOL_MAX_NUM_HOPS);
  m_NumInboundTunnels = numInboundTunnels;
  m_NumOutboundTunnels = numOutboundTunnels;
  return true;
}

// PickTunnel applies the range only while both limits are above zero, so a zero in either one
// switches it off.
void TunnelPool::SetLatencyRequirements(int minLatency, int maxLatency) {
  m_MinLatency = minLatency;
  m_MaxLatency = maxLatency;
}

// The pool does not own the selector. SelectPeers holds the same mutex during its call to it, so
// once this returns, no call into the former selector is still running.
void TunnelPool::SetCustomPeerSelector(ITunnelPeerSelector* selector) {
  std::lock_guard<std::mutex> l(m_CustomPeerSelectorMutex);
  m_CustomPeerSelector = selector;
}

void TunnelPool::UnsetCustomPeerSelector() { SetCustomPeerSelector(nullptr); }

bool TunnelPool::HasCustomPeerSelector() const {
  std::lock_guard<std::mutex> l(m_CustomPeerSelectorMutex);
  return m_CustomPeerSelector != nullptr;
}

bool TunnelPool::IsExploratory() const { return tunnels.GetExploratoryPool().get() == this; }

// ---------------------------------------------------------------------------------------
// Tunnel sets

void TunnelPool::OnTunnelCreated(std::shared_ptr<InboundTunnel> tunnel) {
  if (!m_IsActive || !tunnel) return;
  {
    std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
    if (tunnel->IsRecreated()) {
      // the replacement arrived: the tunnel it replaces stops taking new traffic
      tunnel->SetRecreated(false);
      // Runs before the new tunnel is inserted. The old tunnel must carry the recreated flag as
      // well and have the same next router; the set order makes the newest such tunnel the one
      // retired. The new tunnel's flag is cleared first, since a flagged one in the set could be
      // retired in its turn.
      for (const auto& t : m_InboundTunnels)
        if (t->IsRecreated() && t->GetNextIdentHash() == tunnel->GetNextIdentHash()) {
          t->SetState(eTunnelStateExpiring);
          break;
        }
    }
    m_InboundTunnels.insert(tunnel);
  }
  // The set is unlocked by now. A destination that asked the pool for its inbound tunnels from
  // this call would otherwise lock the same mutex twice.
  if (auto dest = GetLocalDestination()) dest->SetLeaseSetUpdated(true);
}

void TunnelPool::OnTunnelCreated(std::shared_ptr<OutboundTunnel> tunnel) {
  if (!m_IsActive || !tunnel) return;
  bool first;
  {
    std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
    // Read under the same lock as the insert, so that of two tunnels arriving together only one
    // sees an empty set.
    first = m_OutboundTunnels.empty();
    m_OutboundTunnels.insert(tunnel);
  }
  // a destination whose inbound tunnels came first could not publish its lease set yet
  if (first)
    if (auto dest = GetLocalDestination()) dest->SetLeaseSetUpdated(true);
}

void TunnelPool::OnTunnelExpired(std::shared_ptr<InboundTunnel> tunnel) {
  if (!tunnel) return;
  tunnel->SetTunnelPool(nullptr);
  {
    // Only this tunnel's half of a running test is cleared, not the whole entry: the answer can
    // still be credited to the other tunnel, and TestTunnels can still judge it. The mutex is
    // released before the set is locked, so the two are not held together.
    std::lock_guard<std::mutex> l(m_TestsMutex);
    for (auto& [id, test] : m_Tests)
      if (test.second == tunnel) test.second = nullptr;
  }
  std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
  m_InboundTunnels.erase(tunnel);
}

void TunnelPool::OnTunnelExpired(std::shared_ptr<OutboundTunnel> tunnel) {
  if (!tunnel) return;
  tunnel->SetTunnelPool(nullptr);
  {
    std::lock_guard<std::mutex> l(m_TestsMutex);
    for (auto& [id, test] : m_Tests)
      if (test.first == tunnel) test.first = nullptr;
  }
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  m_OutboundTunnels.erase(tunnel);
}

// Breaks the link in both directions: the tunnels no longer refer to this pool and the pool
// forgets them. Pending tests go as well, so a late answer finds no entry and ProcessTunnelTest
// returns false.
void TunnelPool::DetachTunnels() {
  {
    std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
    for (const auto& t : m_InboundTunnels) t->SetTunnelPool(nullptr);
    m_InboundTunnels.clear();
  }
  {
    std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
    for (const auto& t : m_OutboundTunnels) t->SetTunnelPool(nullptr);
    m_OutboundTunnels.clear();
  }
  std::lock_guard<std::mutex> l(m_TestsMutex);
  m_Tests.clear();
}

// Counts tunnels in any state, while CreateMissingTunnels counts only the established ones.
size_t TunnelPool::CountInboundTunnels() const {
  std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
  return m_InboundTunnels.size();
}

size_t TunnelPool::CountOutboundTunnels() const {
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  return m_OutboundTunnels.size();
}

// Returns a snapshot, newest first, that can be walked without the lock while the set changes.
std::vector<std::shared_ptr<InboundTunnel>> TunnelPool::CopyInboundTunnels() const {
  std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
  return {m_InboundTunnels.begin(), m_InboundTunnels.end()};
}

std::vector<std::shared_ptr<OutboundTunnel>> TunnelPool::CopyOutboundTunnels() const {
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  return {m_OutboundTunnels.begin(), m_OutboundTunnels.end()};
}

size_t TunnelPool::CountTests() const {
  std::lock_guard<std::mutex> l(m_TestsMutex);
  return m_Tests.size();
}

// ---------------------------------------------------------------------------------------
// Selection

template <class TSet, class TTunnel>
std::shared_ptr<TTunnel> TunnelPool::PickTunnel(const TSet& set, const std::shared_ptr<TTunnel>& excluded,
                                                uint8_t compatible) const {
  // The caller holds the mutex of the set. A null result means that no established tunnel was
  // found.
  if (set.empty()) return nullptr;
  std::shared_ptr<TTunnel> tunnel;
  bool skipped = false;
  const int minLatency = m_MinLatency, maxLatency = m_MaxLatency;
  const bool latencyRequired = minLatency > 0 && maxLatency > 0;
  // Favours the newer tunnels. With 6 in the set stop is 0 to 3, so the walk ends at the first to
  // fourth candidate. If there are fewer candidates than that, the last suitable one stays chosen.
  uint32_t stop = NextRandom() % (set.size() / 2 + 1), i = 0;
  for (const auto& t : set) {
    if (!t->IsEstablished() || t == excluded || !(t->GetFarEndTransports() & compatible)) continue;
    // A tunnel not measured yet has a negative latency and passes. A rejected one still advances
    // i, so it uses up a place in the draw: with stop 0 and a slow tunnel in front, the next
    // suitable one is taken.
    if (t->IsSlow() || (latencyRequired && t->GetLatency() >= 0 && !t->LatencyFitsRange(minLatency, maxLatency))) {
      i++;
      skipped = true;
      continue;
    }
    tunnel = t;
    i++;
    if (i > stop && tunnel) break;
  }
  // Slow tunnels and those outside the latency range are better than none. This second walk asks
  // only that a tunnel is established and not the excluded one.
  if (!tunnel && skipped) {
    stop = NextRandom() % (set.size() / 2 + 1);
    i = 0;
    for (const auto& t : set) {
      if (!t->IsEstablished() || t == excluded) continue;
      tunnel = t;
      i++;
      if (i > stop && tunnel) break;
    }
  }
  // The excluded tunnel is the last resort, so a caller must be ready to get back the one it
  // wanted to avoid.
  if (!tunnel && excluded && excluded->IsEstablished()) tunnel = excluded;
  return tunnel;
}

std::shared_ptr<OutboundTunnel> TunnelPool::GetNextOutboundTunnel(std::shared_ptr<OutboundTunnel> excluded,
                                                                  uint8_t compatible) const {
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  return PickTunnel(m_OutboundTunnels, excluded, compatible);
}

std::shared_ptr<InboundTunnel> TunnelPool::GetNextInboundTunnel(std::shared_ptr<InboundTunnel> excluded,
                                                                uint8_t compatible) const {
  std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
  return PickTunnel(m_InboundTunnels, excluded, compatible);
}

std::vector<std::shared_ptr<InboundTunnel>> TunnelPool::GetInboundTunnels(int num) const {
  std::vector<std::shared_ptr<InboundTunnel>> v;
  std::shared_ptr<InboundTunnel> slow;
  std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
  for (const auto& t : m_InboundTunnels) {
    if (int(v.size()) >= num) break;
    if (!t->IsEstablished()) continue;
    if (!slow && t->IsSlow()) {
      slow = t;
      continue;
    }
    v.push_back(t);
  }
  // The first slow tunnel met was held back and joins only a short list. With num 5 it is added
  // when at most 2 others were found, and it then stands last, out of age order.
  if (slow && int(v.size()) <= num / 2) v.push_back(slow);
  return v;
}

// The flag in the result tells whether the far end may have changed: false for the old tunnel or
// another with the same endpoint, true for a fresh pick. With true the tunnel can still be null.
std::pair<std::shared_ptr<OutboundTunnel>, bool> TunnelPool::GetNewOutboundTunnel(
    std::shared_ptr<OutboundTunnel> old) const {
  if (old && old->IsEstablished()) return {old, false};
  if (old) {
    // The lock ends with this block because GetNextOutboundTunnel below takes the same mutex.
    std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
    for (const auto& t : m_OutboundTunnels)
      if (t->IsEstablished() && t->GetEndpointIdentHash() == old->GetEndpointIdentHash()) return {t, false};
  }
  return {GetNextOutboundTunnel(nullptr, 255), true};
}

// The caller holds the mutex of the set. Tunnels without a measurement are passed over, so the
// result is null until a test has been answered.
template <class TSet, class TTunnel>
std::shared_ptr<TTunnel> TunnelPool::GetLowestLatencyTunnel(const TSet& set,
                                                            const std::shared_ptr<TTunnel>& excluded) const {
  std::shared_ptr<TTunnel> best;
  int bestMs = 1000000;
  for (const auto& t : set) {
    if (t == excluded || t->GetLatency() < 0) continue;
    // Rounds microseconds to milliseconds: 1499 becomes 1 and 1500 becomes 2. Tunnels equal after
    // rounding count as a tie, which the first one met, the newer, wins.
    const int ms = (t->GetLatency() + 500) / 1000;
    if (ms < bestMs) {
      bestMs = ms;
      best = t;
    }
  }
  return best;
}

std::shared_ptr<InboundTunnel> TunnelPool::GetLowestLatencyInboundTunnel(std::shared_ptr<InboundTunnel> excluded) const {
  std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
  return GetLowestLatencyTunnel(m_InboundTunnels, excluded);
}

std::shared_ptr<OutboundTunnel> TunnelPool::GetLowestLatencyOutboundTunnel(
    std::shared_ptr<OutboundTunnel> excluded) const {
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  return GetLowestLatencyTunnel(m_OutboundTunnels, excluded);
}

// ---------------------------------------------------------------------------------------
// Messages through the pool's inbound tunnels

void TunnelPool::ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  if (auto dest = GetLocalDestination())
    dest->ProcessGarlicMessage(std::move(msg));
  else
    LogPrint(eLogWarning, "Tunnels: Local destination doesn't exist, dropped");
}

void TunnelPool::ProcessDeliveryStatus(std::shared_ptr<I2NPMessage> msg) {
  if (auto dest = GetLocalDestination())
    dest->ProcessDeliveryStatusMessage(std::move(msg));
  else
    LogPrint(eLogWarning, "Tunnels: Local destination doesn't exist, dropped");
}

// The payload is the test's message ID in 4 bytes followed by the sending time in 8, both
// big-endian. A shorter one is ignored.
void TunnelPool::ProcessTunnelTestMsg(std::shared_ptr<I2NPMessage> msg) {
  if (!msg || msg->GetPayloadLength() < TUNNEL_TEST_PAYLOAD_SIZE) return;
  const uint8_t* payload = msg->GetPayload();
  ProcessTunnelTest(i2p::util::BufBE32(payload), i2p::util::BufBE64(payload + 4));
}

// Returns false when the ID is not pending: answered before, dropped by the transport, or already
// judged by TestTunnels. The entry is taken out under the lock, so an answer counts once, and the
// tunnels are updated after it is released.
bool TunnelPool::ProcessTunnelTest(uint32_t msgID, uint64_t timestamp) {
  std::pair<std::shared_ptr<OutboundTunnel>, std::shared_ptr<InboundTunnel>> test;
  {
    std::lock_guard<std::mutex> l(m_TestsMutex);
    auto it = m_Tests.find(msgID);
    if (it == m_Tests.end()) return false;
    test = std::move(it->second);
    m_Tests.erase(it);
  }
  // The low 32 bits are enough, because unsigned subtraction wraps correctly. The result holds for
  // round trips up to 2^31 microseconds, about 35 minutes; a negative one is raised to zero below.
  int32_t latency = int32_t(uint32_t(i2p::util::MonotonicMicroseconds()) - uint32_t(timestamp));
  LogPrint(eLogDebug, "Tunnels: Test of ", msgID, " successful. ", latency, " microseconds");
  if (latency < 0) latency = 0;
  const int outHops = test.first ? test.first->GetNumHops() : 0, inHops = test.second ? test.second->GetNumHops() : 0;
  const int total = outHops + inHops;
  // Splits the round trip by hops: 600000 microseconds over 2 outbound and 3 inbound hops give
  // 240000 and 360000. A share of zero, as for a zero-hop tunnel, becomes half the round trip, and
  // the check of total avoids a division by zero. An answer also clears a test failure, but an
  // expiring tunnel stays expiring.
  auto update = [latency, total](Tunnel& t, int hops) {
    if (t.GetState() != eTunnelStateExpiring) t.SetState(eTunnelStateEstablished);
    int share = total ? int(int64_t(latency) * hops / total) : 0;
    if (!share) share = latency / 2;
    const int old = t.GetLatency();
    // Averages with the former value to smooth single outliers: 200000 followed by a share of
    // 240000 gives 220000. The first measurement is taken whole.
    t.SetLatency(old < 0 ? share : int((int64_t(old) + share) / 2));
  };
  if (test.first) update(*test.first, outHops);
  if (test.second) update(*test.second, inHops);
  return true;
}

// ---------------------------------------------------------------------------------------
// Management

void TunnelPool::ManageTunnels(uint64_t now) {
  // The second condition covers a clock that was set back: a due time implausibly far ahead would
  // otherwise stop the management until the clock caught up.
  if (now <= m_NextManageTime && m_NextManageTime <= now + TUNNEL_POOL_MANAGE_MAX_AHEAD) return;
  auto dest = GetLocalDestination();
  // An idle destination gets neither new tunnels nor tests, but the next pass is still scheduled,
  // so management resumes by itself once it is no longer idle.
  if (!dest || !dest->IsIdle()) {
    CreateMissingTunnels(now);
    TestTunnels(now);
    m_InboundClassifier.ExpireCache(now);
    m_OutboundClassifier.ExpireCache(now);
  }
  // The next pass comes one to one and a half intervals later, which keeps pools from falling into
  // step.
  m_NextManageTime = now + TUNNEL_POOL_MANAGE_INTERVAL + (tunnels.GetRng()() % TUNNEL_POOL_MANAGE_INTERVAL) / 2;
}

void TunnelPool::CreateMissingTunnels(uint64_t now) {
  // The count is made in a block of its own, because CreateOutboundTunnel locks the same mutex.
  // The number built in one pass is limited; if more are missing, the rest waits for later passes.
  int num = 0;
  {
    std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
    for (const auto& t : m_OutboundTunnels)
      if (t->IsEstablished()) num++;
  }
  const int wantedOut = m_NumOutboundTunnels;
  if (num < wantedOut) {
    const int n = std::min(wantedOut - num, TUNNEL_POOL_MAX_NEW_TUNNELS_PER_PASS);
    for (int i = 0; i < n; i++) CreateOutboundTunnel(now);
  }
  num = 0;
  {
    std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
    for (const auto& t : m_InboundTunnels)
      if (t->IsEstablished()) num++;
  }
  const int wantedIn = m_NumInboundTunnels;
  int d = wantedIn - num;
  if (d > 0) {
    d = std::min(d, TUNNEL_POOL_MAX_NEW_TUNNELS_PER_PASS);
    for (int i = 0; i < d; i++) CreateInboundTunnel(now);
  }
  if (d < wantedIn && m_NumInboundHops <= 0)
    if (auto dest = GetLocalDestination()) dest->SetLeaseSetUpdated(true);  // zero-hop lease sets stay fresh
}

// Swapping the map out leaves an empty one for the new tests. What was still in it has had no
// answer since the pass before and counts as failed.
void TunnelPool::TestTunnels(uint64_t now) {
  decltype(m_Tests) tests;
  {
    std::lock_guard<std::mutex> l(m_TestsMutex);
    tests.swap(m_Tests);
  }
  for (auto& [id, test] : tests) {
    LogPrint(eLogWarning, "Tunnels: Test of tunnel ", id, " failed");
    // One unanswered test only marks the tunnel as test failed; a second in a row fails it and
    // takes it out of the set. An expired tunnel is null here and skipped.
    if (auto& outbound = test.first) {
      if (outbound->GetState() == eTunnelStateTestFailed) {
        outbound->SetState(eTunnelStateFailed);
        bool kept = false;
        {
          std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
          if (m_OutboundTunnels.size() > 1)
            m_OutboundTunnels.erase(outbound);
          else {
            // The last tunnel of the set stays usable as test failed, so that the pool is not left
            // without a way out while its replacement is built.
            outbound->SetState(eTunnelStateTestFailed);
            kept = true;
          }
        }
        // Built only after the block has released the mutex, which CreateOutboundTunnel locks
        // itself.
        if (kept) CreateOutboundTunnel(now);
      } else if (outbound->GetState() != eTunnelStateExpiring)
        outbound->SetState(eTunnelStateTestFailed);
    }
    if (auto& inbound = test.second) {
      if (inbound->GetState() == eTunnelStateTestFailed) {
        inbound->SetState(eTunnelStateFailed);
        bool kept = false;
        {
          std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
          if (m_InboundTunnels.size() > 1)
            m_InboundTunnels.erase(inbound);
          else {
            inbound->SetState(eTunnelStateTestFailed);
            kept = true;
          }
        }
        if (kept) CreateInboundTunnel(now);
        // The destination is told whether the tunnel was removed or kept, since its set of usable
        // inbound tunnels may have changed.
        if (auto dest = GetLocalDestination()) dest->SetLeaseSetUpdated(true);
      } else if (inbound->GetState() != eTunnelStateExpiring)
        inbound->SetState(eTunnelStateTestFailed);
    }
  }
  auto dest = GetLocalDestination();
  // Without a destination nobody could take the key and tag submitted below, so no test is sent.
  if (!dest) return;
  std::vector<std::shared_ptr<OutboundTunnel>> outbound;
  std::vector<std::shared_ptr<InboundTunnel>> inbound;
  {
    std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
    for (const auto& t : m_OutboundTunnels)
      if (t->IsEstablished()) outbound.push_back(t);
  }
  {
    std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
    for (const auto& t : m_InboundTunnels)
      if (t->IsEstablished()) inbound.push_back(t);
  }
  if (outbound.empty() || inbound.empty()) return;
  // Shuffling pairs the tunnels differently from pass to pass, so a bad tunnel does not keep
  // spoiling the tests of the same partner. With 4 outbound and 3 inbound tunnels, 3 tests go out
  // and one outbound tunnel is left out this time.
  std::shuffle(outbound.begin(), outbound.end(), tunnels.GetRng());
  std::shuffle(inbound.begin(), inbound.end(), tunnels.GetRng());
  const size_t n = std::min(outbound.size(), inbound.size());
  for (size_t i = 0; i < n; i++) {
    uint32_t msgID = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&msgID), sizeof(msgID));
    {
      // Entered before the message is sent, so that a quick answer finds its entry.
      std::lock_guard<std::mutex> l(m_TestsMutex);
      m_Tests[msgID] = {outbound[i], inbound[i]};
    }
    auto msg = CreateTunnelTestMsg(msgID);
    // Weak pointers, because the message can wait in a transport queue longer than the pool or the
    // tunnel lives.
    std::weak_ptr<TunnelPool> weakSelf = shared_from_this();
    std::weak_ptr<OutboundTunnel> weakOutbound = outbound[i];
    msg->onDrop = [weakSelf, weakOutbound, msgID]() {
      auto self = weakSelf.lock();
      auto out = weakOutbound.lock();
      if (self && out) self->OnTestMessageDropped(msgID, out);
    };
    uint8_t key[32];
    uint64_t tag = 0;
    RAND_bytes(key, sizeof(key));
    RAND_bytes(reinterpret_cast<uint8_t*>(&tag), sizeof(tag));
    // The destination must know key and tag before the message returns, as it comes back encrypted
    // with them.
    dest->SubmitECIESx25519Key(key, tag);
    auto wrapped = i2p::garlic::WrapECIESX25519Message(msg, key, tag);
    if (!wrapped) continue;
    // The wrapped message is the one that travels, so it needs the notification unless the
    // wrapping already gave it one.
    if (!wrapped->onDrop) wrapped->onDrop = msg->onDrop;
    // Addressed to the gateway of the inbound tunnel, so the message leaves through one tunnel and
    // comes home through the other.
    outbound[i]->SendTunnelDataMsgTo(inbound[i]->GetNextIdentHash().data(), inbound[i]->GetNextTunnelID(), wrapped);
  }
}

// A transport drops a test message when its queue to the first hop lags, which a tunnel
// busy with a stream causes itself: the drop counts as one unanswered test, and the last
// outbound tunnel of the pool stays (as test failed) until the next pass tests it again or
// builds its replacement. Failing and removing the tunnel at once left a destination that
// sends at full rate without any outbound tunnel, and its streams without a way out.
void TunnelPool::OnTestMessageDropped(uint32_t msgID, std::shared_ptr<OutboundTunnel> outbound) {
  {
    // With the entry gone, the next TestTunnels does not count the same test as unanswered a
    // second time.
    std::lock_guard<std::mutex> l(m_TestsMutex);
    m_Tests.erase(msgID);
  }
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  const auto state = outbound->GetState();
  if (state == eTunnelStateTestFailed && m_OutboundTunnels.size() > 1) {
    outbound->SetState(eTunnelStateFailed);
    m_OutboundTunnels.erase(outbound);
  } else if (state != eTunnelStateExpiring && state != eTunnelStateFailed)
    outbound->SetState(eTunnelStateTestFailed);
}

void TunnelPool::CreateOutboundTunnel(uint64_t now) {
  LogPrint(eLogDebug, "Tunnels: Creating destination outbound tunnel...");
  Path path;
  if (!SelectPeers(path, false)) {
    // said again at every pass of the manager: the network database tells of no known routers
    LogPrint(eLogInfo, "Tunnels: Can't create outbound tunnel, no peers available");
    return;
  }
  std::shared_ptr<InboundTunnel> inbound;
  // The request needs an inbound tunnel for its reply. The pool's own are used once it has
  // outbound tunnels, or while its newest inbound one is still young; begin() is the newest.
  // Otherwise, or if none fits, one is taken from the common tunnels.
  bool useOwn = CountOutboundTunnels() > 0;
  if (!useOwn) {
    std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
    useOwn = !m_InboundTunnels.empty() &&
             (*m_InboundTunnels.begin())->GetCreationTime() + TUNNEL_POOL_REPLY_TUNNEL_MAX_AGE > now;
  }
  if (useOwn) inbound = GetNextInboundTunnel(nullptr, path.farEndTransports);
  if (!inbound) inbound = tunnels.GetNextInboundTunnel();
  if (!inbound) {
    LogPrint(eLogInfo, "Tunnels: Can't create outbound tunnel, no inbound tunnels found");
    return;
  }
  // For zero hops the config stays null.
  std::shared_ptr<TunnelConfig> config;
  if (m_NumOutboundHops > 0 && !path.peers.empty())
    config = std::make_shared<TunnelConfig>(path.peers, inbound->GetNextTunnelID(), inbound->GetNextIdentHash(),
                                            path.farEndTransports);
  auto tunnel = tunnels.CreateOutboundTunnel(config, inbound->GetTunnelPool());
  if (!tunnel) return;
  // The pool is set before OnTunnelCreated makes the tunnel visible to other callers.
  tunnel->SetTunnelPool(shared_from_this());
  if (tunnel->IsEstablished()) OnTunnelCreated(tunnel);
}

// Mirrors CreateOutboundTunnel with the roles swapped: the request goes out through an outbound
// tunnel. Unlike there, the creation goes on when no such tunnel is found.
void TunnelPool::CreateInboundTunnel(uint64_t now) {
  LogPrint(eLogDebug, "Tunnels: Creating destination inbound tunnel...");
  Path path;
  if (!SelectPeers(path, true)) {
    LogPrint(eLogInfo, "Tunnels: Can't create inbound tunnel, no peers available");
    return;
  }
  std::shared_ptr<OutboundTunnel> outbound;
  bool useOwn = CountInboundTunnels() > 0;
  if (!useOwn) {
    std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
    useOwn = !m_OutboundTunnels.empty() &&
             (*m_OutboundTunnels.begin())->GetCreationTime() + TUNNEL_POOL_REPLY_TUNNEL_MAX_AGE > now;
  }
  if (useOwn) outbound = GetNextOutboundTunnel(nullptr, path.farEndTransports);
  if (!outbound) outbound = tunnels.GetNextOutboundTunnel();
  std::shared_ptr<TunnelConfig> config;
  if (m_NumInboundHops > 0 && !path.peers.empty()) {
    // SelectPeers picks hops starting next to this router, whereas messages of an inbound tunnel
    // run towards it.
    path.Reverse();  // the gateway first
    config = std::make_shared<TunnelConfig>(path.peers, path.farEndTransports);
  }
  auto tunnel = tunnels.CreateInboundTunnel(config, shared_from_this(), outbound);
  if (tunnel && tunnel->IsEstablished()) OnTunnelCreated(tunnel);
}

// Builds the replacement over the same peers as the old tunnel. Exploratory pools and slow tunnels
// get a newly selected path instead, as repeating a slow one would gain nothing.
void TunnelPool::RecreateInboundTunnel(std::shared_ptr<InboundTunnel> old) {
  if (!old) return;
  if (IsExploratory() || old->IsSlow()) {
    CreateInboundTunnel(i2p::util::NowSeconds());
    return;
  }
  auto outbound = GetNextOutboundTunnel(nullptr, old->GetFarEndTransports());
  if (!outbound) outbound = tunnels.GetNextOutboundTunnel();
  LogPrint(eLogDebug, "Tunnels: Re-creating destination inbound tunnel...");
  const int hops = m_NumInboundHops;
  if (hops < 0) return;
  std::shared_ptr<TunnelConfig> config;
  if (hops > 0) {
    auto peers = old->GetPeers();
    // Gives up without a replacement when a peer is congested; CreateMissingTunnels fills the gap
    // with fresh peers once the old tunnel no longer counts as established.
    if (peers.empty() || !CheckRecreatePeers(peers)) return;
    config = std::make_shared<TunnelConfig>(peers, old->GetFarEndTransports());
  }
  auto tunnel = tunnels.CreateInboundTunnel(config, shared_from_this(), outbound);
  if (!tunnel) return;
  if (tunnel->IsEstablished())
    OnTunnelCreated(tunnel);
  else
    tunnel->SetRecreated(true);  // its arrival retires the old one
}

// The outbound counterpart of RecreateInboundTunnel. It cannot go on without an inbound tunnel for
// the reply, and it sets no recreated mark, since OnTunnelCreated looks for that mark on inbound
// tunnels only.
void TunnelPool::RecreateOutboundTunnel(std::shared_ptr<OutboundTunnel> old) {
  if (!old) return;
  if (IsExploratory() || old->IsSlow()) {
    CreateOutboundTunnel(i2p::util::NowSeconds());
    return;
  }
  auto inbound = GetNextInboundTunnel(nullptr, old->GetFarEndTransports());
  if (!inbound) inbound = tunnels.GetNextInboundTunnel();
  if (!inbound) {
    LogPrint(eLogDebug, "Tunnels: Can't re-create outbound tunnel, no inbound tunnels found");
    return;
  }
  LogPrint(eLogDebug, "Tunnels: Re-creating destination outbound tunnel...");
  const int hops = m_NumOutboundHops;
  if (hops < 0) return;
  std::shared_ptr<TunnelConfig> config;
  if (hops > 0) {
    auto peers = old->GetPeers();
    if (peers.empty() || !CheckRecreatePeers(peers)) return;
    config = std::make_shared<TunnelConfig>(peers, inbound->GetNextTunnelID(), inbound->GetNextIdentHash(),
                                            old->GetFarEndTransports());
  }
  auto tunnel = tunnels.CreateOutboundTunnel(config, inbound->GetTunnelPool());
  if (!tunnel) return;
  tunnel->SetTunnelPool(shared_from_this());
  if (tunnel->IsEstablished()) OnTunnelCreated(tunnel);
}

// One congested peer rejects the whole path. A peer whose router is not found is no reason to
// refuse.
bool TunnelPool::CheckRecreatePeers(const std::vector<std::shared_ptr<const i2p::data::IdentityEx>>& peers) const {
  const auto& env = Env();
  for (const auto& p : peers) {
    auto r = env.findRouter ? env.findRouter(p->GetIdentHash()) : nullptr;
    if (r && r->IsCongested(true)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Hop selection

bool TunnelPool::SelectPeers(Path& path, bool isInbound) {
  // True with an empty path means a zero-hop tunnel, false means that no path could be found.
  // Explicit peers come before everything else, then a custom selector, then the standard
  // selection.
  if (!m_ExplicitPeers.empty()) return SelectExplicitPeers(path, isInbound);
  int numHops = isInbound ? m_NumInboundHops : m_NumOutboundHops;
  const int variance = isInbound ? m_InboundVariance : m_OutboundVariance;
  if (variance) {
    // The length varies from the configured one up to the full variance: 3 hops with variance -2
    // give 3, 2 or 1.
    const int extra = int(tunnels.GetRng()() % uint32_t(std::abs(variance) + 1));
    numHops += variance < 0 ? -extra : extra;
  }
  if (numHops < 1) return true;
  {
    // Held during the call, so the selector must not set, unset or query the pool's custom
    // selector itself: that would lock this mutex twice.
    std::lock_guard<std::mutex> l(m_CustomPeerSelectorMutex);
    if (m_CustomPeerSelector) return m_CustomPeerSelector->SelectPeers(path, numHops, isInbound);
  }
  return StandardSelectPeers(path, numHops, isInbound,
                             [this](std::shared_ptr<const i2p::data::RouterInfo> prev, bool inbound, bool endpoint) {
                               return PickNextHop(std::move(prev), inbound, endpoint);
                             });
}

// Takes the first peers of the list in their order, without a random choice. One unknown or
// unusable router fails the path, which may then be partly filled, so callers discard it on false.
bool TunnelPool::SelectExplicitPeers(Path& path, bool isInbound) {
  const int n = std::min(isInbound ? int(m_NumInboundHops) : int(m_NumOutboundHops), int(m_ExplicitPeers.size()));
  if (n < 1) return true;
  const auto& env = Env();
  for (int i = 0; i < n; i++) {
    const auto& ident = m_ExplicitPeers[i];
    auto r = env.findRouter ? env.findRouter(ident) : nullptr;
    if (!r) {
      LogPrint(eLogInfo, "Tunnels: Can't find router for ", ident.ToBase64());
      // Asking for the router now gives a later pass the chance to find it.
      if (env.requestRouter) env.requestRouter(ident);
      return false;
    }
    if (r->GetRouterIdentity()->GetCryptoKeyType() != i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD) {
      LogPrint(eLogError, "Tunnels: ElGamal router ", ident.ToBase64(), " is not supported");
      return false;
    }
    path.Add(r);
    // The last peer is the far end. For an inbound tunnel others must be able to connect to it, so
    // its reachable transports count; for an outbound one it connects onward itself, so the
    // supported ones do. PickTunnel matches against this mask.
    if (i == n - 1)
      path.farEndTransports = isInbound ? r->GetReachableTransports() : r->GetSupportedTransports();
  }
  return true;
}

// Applied to an already connected peer offered as first hop. A null router is simply invalid, so
// the result of a lookup can be passed in unchecked.
bool TunnelPool::ValidatePeer(std::shared_ptr<const i2p::data::RouterInfo> r, int numHops, bool isInbound) const {
  if (!r || r->GetRouterIdentity()->GetCryptoKeyType() != i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD) return false;
  const auto& env = Env();
  if (env.isBadProfile && env.isBadProfile(r->GetIdentHash())) return false;
  if (numHops == 1) {
    // a one-hop tunnel's only hop must be usable over IPv4 from both sides
    if (!(r->GetSupportedTransports() & (i2p::data::RouterInfo::eNTCP2V4 | i2p::data::RouterInfo::eSSU2V4)))
      return false;
    if (isInbound && !r->IsReachableOverIP(true)) return false;
  }
  return true;
}

bool TunnelPool::StandardSelectPeers(Path& path, int numHops, bool isInbound, const SelectHopFunc& nextHop) {
  const auto& env = Env();
  std::shared_ptr<const i2p::data::RouterInfo> prev = env.ownRouterInfo ? env.ownRouterInfo() : nullptr;
  auto* classifier = isInbound ? &m_InboundClassifier : &m_OutboundClassifier;
  int chosen = 0;
  const bool restricted = env.routesRestricted && env.routesRestricted();
  // With trusted routers or restricted routes the first hop must come from there, and there is no
  // fallback: without such a router the selection fails rather than use another.
  if (!m_TrustedRouters.empty() || restricted) {
    auto hop = !m_TrustedRouters.empty() ? PickTrustedRouter(isInbound)
                                         : (env.restrictedPeer ? env.restrictedPeer() : nullptr);
    if (!hop) return false;
    path.Add(hop);
    prev = hop;
    chosen = 1;
  } else {
    const int numPeers = env.numPeers ? env.numPeers() : 0;
    const bool proxyOrStan = env.isProxyOrStan && env.isProxyOrStan();
    // With enough connected peers the first hop is taken from them. Inbound tunnels have a
    // threshold of their own, and behind a proxy or a stan network one connected peer is enough
    // for them. A peer that fails validation leaves the choice to the loop below.
    if (numPeers > TUNNEL_POOL_MANY_PEERS ||
        (isInbound && (numPeers > TUNNEL_POOL_MANY_PEERS_INBOUND || (proxyOrStan && numPeers > 0)))) {
      auto hop = env.randomPeer ? env.randomPeer(m_IsHighBandwidth && !proxyOrStan, classifier) : nullptr;
      if (ValidatePeer(hop, numHops, isInbound)) {
        path.Add(hop);
        prev = hop;
        chosen = 1;
      }
    }
  }
  // Starts after a first hop already chosen: with 3 hops and one chosen it runs for i = 1 and 2,
  // and the last call gets true for the endpoint.
  for (int i = chosen; i < numHops; i++) {
    auto hop = nextHop(prev, isInbound, i == numHops - 1);
    // Only the first hop may fall back on a connected peer; a later hop that cannot be found fails
    // the path.
    if (!hop && !chosen) {
      LogPrint(eLogInfo, "Tunnels: Can't select first hop for a tunnel. Trying already connected");
      hop = env.randomPeer ? env.randomPeer(false, classifier) : nullptr;
      if (hop && hop->GetRouterIdentity()->GetCryptoKeyType() != i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)
        hop = nullptr;
    }
    if (!hop) {
      // a router without reachable peers fails here at every pass of every pool: once a minute
      static i2p::log::RateLimitedLog noNextHop;
      noNextHop.Print(eLogError, "Tunnels: Can't select next hop for ",
                      prev ? prev->GetIdentHash().ToBase64() : std::string("our router"));
      return false;
    }
    path.Add(hop);
    prev = hop;
    chosen++;
  }
  // prev is the last hop chosen here, the far end of the tunnel, since SelectPeers does not ask
  // for fewer than one hop.
  if (prev) path.farEndTransports = isInbound ? prev->GetReachableTransports() : prev->GetSupportedTransports();
  return true;
}

std::shared_ptr<const i2p::data::RouterInfo> TunnelPool::PickNextHop(std::shared_ptr<const i2p::data::RouterInfo> prev,
                                                                     bool isInbound, bool isEndpoint) {
  const auto& env = Env();
  bool client = !IsExploratory() && !(env.isProxyOrStan && env.isProxyOrStan());
  auto* classifier = isInbound ? &m_InboundClassifier : &m_OutboundClassifier;
  auto own = env.ownRouterInfo ? env.ownRouterInfo() : nullptr;
  std::shared_ptr<const i2p::data::RouterInfo> hop;
  // A client search that finds nothing drops to the general one, without classifier, and this uses
  // up one of the tries. Only when the general search finds nothing either does the method return
  // null early.
  for (int i = 0; i < TUNNEL_POOL_MAX_NEXT_HOP_TRIES; i++) {
    if (client)
      hop = m_IsHighBandwidth
                ? (env.highBandwidthRandomRouter ? env.highBandwidthRandomRouter(prev, isInbound, isEndpoint, classifier)
                                                 : nullptr)
                : (env.randomRouter ? env.randomRouter(prev, isInbound, isEndpoint, true, classifier) : nullptr);
    else
      hop = env.randomRouter ? env.randomRouter(prev, isInbound, isEndpoint, false, nullptr) : nullptr;
    if (!hop) {
      if (client) {
        client = false;
        continue;
      }
      return nullptr;
    }
    bool bad = env.isBadProfile && env.isBadProfile(hop->GetIdentHash());
    // The subnet limit matters only for the hop this router connects to directly, which is the
    // case when prev is the router itself.
    if (!bad && prev && own && prev->GetIdentHash() == own->GetIdentHash())
      bad = env.tooManyPeersInSubnet && env.tooManyPeersInSubnet(hop);
    if (!bad) return hop;
  }
  // When the tries are used up, a hop rejected above is still returned, as a poor hop is preferred
  // to no tunnel. It is null if the last try found nothing.
  return hop;
}

std::shared_ptr<const i2p::data::RouterInfo> TunnelPool::PickTrustedRouter(bool isInbound) {
  if (m_TrustedRouters.empty()) return nullptr;
  const auto& env = Env();
  const size_t count = m_TrustedRouters.size();
  // A random start with wrap-around visits each router at most once: with 4 routers and start 3
  // the order is 3, 0, 1, 2.
  const size_t start = tunnels.GetRng()() % count;
  auto own = env.ownRouterInfo ? env.ownRouterInfo() : nullptr;
  for (size_t k = 0; k < count; k++) {
    const auto& ident = m_TrustedRouters[(start + k) % count];
    if (isInbound) {
      // For an inbound tunnel this hop delivers to us, so only a trusted router with an existing
      // connection is taken.
      if (env.isConnected && env.isConnected(ident)) return env.findRouter ? env.findRouter(ident) : nullptr;
      continue;
    }
    auto r = env.findRouter ? env.findRouter(ident) : nullptr;
    if (!r) {
      if (env.requestRouter) env.requestRouter(ident);
      continue;
    }
    // For an outbound tunnel we make the connection, so the router must be reachable over a
    // transport this router supports.
    if (!r->IsUnreachable() && own && (r->GetReachableTransports() & own->GetSupportedTransports())) return r;
  }
  return nullptr;
}

}  // namespace tunnel
}  // namespace i2p
