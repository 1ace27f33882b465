// The lease-set destination: options, tunnel pool, start and stop, the own lease set and its
// publication to the floodfills (confirmation, verification, retries).

#include <openssl/rand.h>

#include <algorithm>

#include "data/RouterInfo.h"
#include "destination/Destination.h"
#include "i2np/I2NPDispatch.h"
#include "netdb/NetDb.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/Base.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

namespace {

// A function-local static is built on first use, so the environment exists even if another static
// initialiser asks for it early. The reference is mutable; code outside this file goes through
// SetDestinationEnvironment and GetDestinationEnvironment.
DestinationEnvironment& Environment() {
  static DestinationEnvironment env;
  return env;
}

// A tunnel's measured mean latency (ms), or an estimate per hop while it has none.
uint64_t TunnelLatency(const std::shared_ptr<i2p::tunnel::Tunnel>& tunnel) {
  // A missing tunnel counts as 0 ms, so a caller can add the latencies of two tunnels without
  // checking either.
  if (!tunnel) return 0;
  if (tunnel->LatencyIsKnown()) return tunnel->GetMeanLatency() / 1000;
  // The hop count is raised to at least 0 before the cast, because a negative int would turn into
  // a huge unsigned number.
  return uint64_t(TUNNEL_HOP_LATENCY_ESTIMATE) * uint64_t(std::max(tunnel->GetNumHops(), 0));
}

}  // namespace

// Replaces the whole environment. A hook left empty gets the netDb, tunnel or dispatch default,
// not the hook that was installed before, so a caller that wants to keep an earlier hook has to
// pass it again.
void SetDestinationEnvironment(DestinationEnvironment env) {
  using namespace i2p::data;
  if (!env.closestFloodfill)
    env.closestFloodfill = [](const IdentHash& key, const std::set<IdentHash>& excluded) {
      return netdb.GetClosestFloodfill(key, excluded);
    };
  if (!env.findRouter)
    env.findRouter = [](const IdentHash& h) -> DestinationEnvironment::RouterInfoPtr { return netdb.FindRouter(h); };
  if (!env.requestRouter) env.requestRouter = [](const IdentHash& h) { netdb.RequestDestination(h, nullptr, false); };
  if (!env.createPool)
    env.createPool = [](int inHops, int outHops, int inNum, int outNum, int inVar, int outVar, bool hb) {
      return i2p::tunnel::tunnels.CreateTunnelPool(inHops, outHops, inNum, outNum, inVar, outVar, hb);
    };
  if (!env.stopPool) env.stopPool = [](std::shared_ptr<i2p::tunnel::TunnelPool> p) { i2p::tunnel::tunnels.StopTunnelPool(p); };
  if (!env.deletePool)
    env.deletePool = [](std::shared_ptr<i2p::tunnel::TunnelPool> p) { i2p::tunnel::tunnels.DeleteTunnelPool(p); };
  if (!env.dispatch) env.dispatch = [](std::shared_ptr<I2NPMessage> m) { i2p::DispatchI2NPMessage(std::move(m)); };
  // ScaledTimer divides by this value, so it must not be 0 or negative.
  if (env.timerScale < 1) env.timerScale = 1;
  Environment() = std::move(env);
}

// The static initialiser runs once, on the first call, and installs the defaults unless
// SetDestinationEnvironment came first. createPool serves as the sign of that, because the setter
// never leaves it empty. The result refers to the live object, so environments set later are seen
// here too.
const DestinationEnvironment& GetDestinationEnvironment() {
  static const bool initialised = [] {
    if (!Environment().createPool) SetDestinationEnvironment({});
    return true;
  }();
  (void)initialised;
  return Environment();
}

// Multiplies before dividing, so that short waits survive a large scale: 5 ms at scale 1000 gives
// 5 * 1000 / 1000 = 5 microseconds, where dividing first would give 0.
boost::asio::chrono::microseconds ScaledTimer(uint64_t ms) {
  return boost::asio::chrono::microseconds(ms * 1000 / uint64_t(GetDestinationEnvironment().timerScale));
}

// ---------------------------------------------------------------------------------------
// Construction, options

LeaseSetDestination::LeaseSetDestination(boost::asio::io_context& service, bool isPublic,
                                         const i2p::util::Mapping* params)
    : m_Service(service),
      m_IsPublic(isPublic),
      m_PublishConfirmationTimer(service),
      m_PublishVerificationTimer(service),
      m_PublishDelayTimer(service),
      m_CleanupTimer(service) {
  // These defaults go to the pool as they are when there are no params; otherwise ReadParameters
  // overwrites them with the options it finds.
  int inLen = DEFAULT_INBOUND_TUNNEL_LENGTH, outLen = DEFAULT_OUTBOUND_TUNNEL_LENGTH;
  int inQty = DEFAULT_INBOUND_TUNNELS_QUANTITY, outQty = DEFAULT_OUTBOUND_TUNNELS_QUANTITY;
  int inVar = 0, outVar = 0;
  bool isHighBandwidth = true;
  SetNumTags(DEFAULT_TAGS_TO_SEND);
  if (params) ReadParameters(*params, isHighBandwidth, inLen, outLen, inQty, outQty, inVar, outVar);
  const auto& env = GetDestinationEnvironment();
  m_Pool = env.createPool(inLen, outLen, inQty, outQty, inVar, outVar, isHighBandwidth);
  // What follows only applies options to the pool. The pool may be null from here on, so the
  // methods below test it before use.
  if (!m_Pool || !params) return;
  std::string peers(params->Get(I2CP_PARAM_EXPLICIT_PEERS));
  if (!peers.empty()) {
    auto list = i2p::data::ParseIdentHashList(peers);
    if (!list.empty()) m_Pool->SetExplicitPeers(std::move(list));
  }
  std::string trusted(params->Get(I2CP_PARAM_TRUSTED_ROUTERS));
  if (!trusted.empty()) {
    auto list = i2p::data::ParseIdentHashList(trusted);
    if (!list.empty()) m_Pool->SetTrustedRouters(std::move(list));
  }
  // Takes the first 16 decoded bytes as the key: a 32-byte value is accepted and its second half
  // ignored, while one of 15 bytes or fewer is skipped silently and the pool gets no key for that
  // direction.
  auto randomKey = [&](const char* name, bool inbound) {
    std::string v(params->Get(name));
    if (v.empty()) return;
    uint8_t buf[64];
    const size_t n = i2p::data::DecodeBase64(v.data(), v.size(), buf, sizeof(buf));
    if (n <= 15) return;
    i2p::data::RouterHashClassifier::Key key;
    std::copy(buf, buf + 16, key.begin());
    if (inbound)
      m_Pool->SetInboundRandomKey(key);
    else
      m_Pool->SetOutboundRandomKey(key);
  };
  randomKey(I2CP_PARAM_INBOUND_RANDOM_KEY, true);
  randomKey(I2CP_PARAM_OUTBOUND_RANDOM_KEY, false);
  int maxLatency = 0, minLatency = 0;
  // Both limits must be present and positive. A single one is ignored, and the pool keeps its own
  // latency settings.
  if (params->Get(I2CP_PARAM_MAX_TUNNEL_LATENCY, maxLatency) && params->Get(I2CP_PARAM_MIN_TUNNEL_LATENCY, minLatency) &&
      minLatency > 0 && maxLatency > 0) {
    LogPrint(eLogInfo, "Destination: Requiring tunnel latency [", minLatency, "ms, ", maxLatency, "ms]");
    m_Pool->SetLatencyRequirements(minLatency, maxLatency);
  }
}

// Runs inside the constructor before the pool exists, so it must not touch m_Pool or call
// shared_from_this. Tunnel settings go back through the references for createPool; the rest is
// stored in members.
void LeaseSetDestination::ReadParameters(const i2p::util::Mapping& params, bool& isHighBandwidth, int& inLen,
                                         int& outLen, int& inQty, int& outQty, int& inVar, int& outVar) {
  params.Get(I2CP_PARAM_INBOUND_TUNNEL_LENGTH, inLen);
  params.Get(I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH, outLen);
  params.Get(I2CP_PARAM_INBOUND_TUNNELS_QUANTITY, inQty);
  params.Get(I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY, outQty);
  params.Get(I2CP_PARAM_INBOUND_TUNNELS_LENGTH_VARIANCE, inVar);
  params.Get(I2CP_PARAM_OUTBOUND_TUNNELS_LENGTH_VARIANCE, outVar);
  int numTags = DEFAULT_TAGS_TO_SEND;
  params.Get(I2CP_PARAM_TAGS_TO_SEND, numTags);
  SetNumTags(numTags);
  LogPrint(eLogInfo, "Destination: Parameters for tunnel set to: ", inQty, " inbound (", inLen, " hops), ", outQty,
           " outbound (", outLen, " hops), ", numTags, " tags");
  // Zero is passed on unchanged, but any other value below the minimum, negative ones included, is
  // raised to it.
  int ratchetTags = 0;
  if (params.Get(I2CP_PARAM_RATCHET_INBOUND_TAGS, ratchetTags) && ratchetTags != 0 &&
      ratchetTags < MIN_RATCHET_INBOUND_TAGS)
    ratchetTags = MIN_RATCHET_INBOUND_TAGS;
  SetNumRatchetInboundTags(ratchetTags);
  // The inbound nickname wins over the outbound one. If both are empty, Start derives a name from
  // the ident hash.
  std::string nickname(params.Get(I2CP_PARAM_INBOUND_NICKNAME));
  if (nickname.empty()) nickname = std::string(params.Get(I2CP_PARAM_OUTBOUND_NICKNAME));
  m_Nickname = nickname;
  // If something throws in this block, the members set so far keep their values, the streaming
  // profile is not read, and isHighBandwidth stays as the caller set it.
  try {
    bool dontPublish = false;
    // The isPublic argument of the constructor stands unless this option can be read.
    if (params.Get(I2CP_PARAM_DONT_PUBLISH_LEASESET, dontPublish)) m_IsPublic = !dontPublish;
    params.Get(I2CP_PARAM_LEASESET_TYPE, m_LeaseSetType);
    // The auth type is looked at only for an encrypted lease set; with other store types the
    // option has no effect.
    if (m_LeaseSetType == i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2 &&
        params.Contains(I2CP_PARAM_LEASESET_AUTH_TYPE)) {
      int authType = 0;
      if (!params.Get(I2CP_PARAM_LEASESET_AUTH_TYPE, authType) || authType < i2p::data::ENCRYPTED_LEASESET_AUTH_TYPE_NONE ||
          authType > i2p::data::ENCRYPTED_LEASESET_AUTH_TYPE_PSK) {
        // An unknown client authorisation must not turn into "none": nothing is published.
        LogPrint(eLogError, "Destination: Unknown auth type: ", params.Get(I2CP_PARAM_LEASESET_AUTH_TYPE));
        SetConfigError("unknown " + std::string(I2CP_PARAM_LEASESET_AUTH_TYPE));
      } else
        m_AuthType = authType;
    }
    std::string privKey(params.Get(I2CP_PARAM_LEASESET_PRIV_KEY));
    if (!privKey.empty()) {
      // The buffer is larger than the 32 bytes needed, so a slightly long value is noticed: 33
      // decoded bytes give n = 33 and are rejected, rather than being cut to a key that looks
      // valid.
      uint8_t buf[64];
      const size_t n = i2p::data::DecodeBase64(privKey.data(), privKey.size(), buf, sizeof(buf));
      if (n == 32)
        m_LeaseSetPrivKey.emplace(buf);
      else  // the value is a secret: only its decoded length is told
        LogPrint(eLogCritical, "Destination: Invalid value ", I2CP_PARAM_LEASESET_PRIV_KEY, ": decoded length ", n);
    }
  } catch (std::exception& ex) {
    LogPrint(eLogError, "Destination: Unable to parse parameters for destination: ", ex.what());
    return;  // high bandwidth
  }
  // Profile 2 alone turns high bandwidth off; any other value that is read turns it on.
  int profile = 0;
  if (params.Get(I2CP_PARAM_STREAMING_PROFILE, profile)) isHighBandwidth = profile != 2;
}

// Keeps the first reason only; later errors do not replace it.
void LeaseSetDestination::SetConfigError(const std::string& reason) {
  if (m_ConfigError.empty()) m_ConfigError = reason;
}

// A pending cleanup timer holds a shared_ptr to this object, so a started destination normally
// gets here only after Stop has cancelled it. Stop merely stops the pool and keeps it for another
// Start; the pool is deleted here.
LeaseSetDestination::~LeaseSetDestination() {
  if (m_Pool) GetDestinationEnvironment().deletePool(m_Pool);
  CompleteAllRequests();
}

// The map is moved into a local first, because a callback may start a new request or end up here
// again, which would otherwise disturb the loop. Requests added by a callback land in the emptied
// member and are not completed by this pass.
void LeaseSetDestination::CompleteAllRequests() {
  auto requests = std::move(m_LeaseSetRequests);
  m_LeaseSetRequests.clear();
  for (auto& [key, request] : requests) {
    request->requestTimeoutTimer.cancel();
    request->Complete(nullptr);
  }
}

// The object must already be owned by a shared_ptr, since the pool and the timer handler get one
// from shared_from_this.
void LeaseSetDestination::Start() {
  m_IsStopped = false;
  if (m_Nickname.empty()) m_Nickname = GetIdentHash().ToBase64().substr(0, 4);
  LoadTags();
  if (m_Pool) {
    // The pool learns its destination before it becomes active, so it does not start working
    // without one.
    m_Pool->SetLocalDestination(shared_from_this());
    m_Pool->SetActive(true);
  }
  m_CleanupTimer.expires_after(ScaledTimer(uint64_t(DESTINATION_CLEANUP_TIMEOUT) * 1000));
  m_CleanupTimer.async_wait(
      [s = shared_from_this()](const boost::system::error_code& ec) { s->HandleCleanupTimer(ec); });
}

void LeaseSetDestination::Stop() {
  // Set before the timers are cancelled: cancel cannot recall a handler that is already queued
  // with a success code, and such a handler is stopped by this flag, directly or in Publish.
  m_IsStopped = true;
  m_CleanupTimer.cancel();
  m_PublishConfirmationTimer.cancel();
  m_PublishVerificationTimer.cancel();
  m_PublishDelayTimer.cancel();
  if (m_Pool) {
    m_Pool->SetLocalDestination(nullptr);
    GetDestinationEnvironment().stopPool(m_Pool);
  }
  SaveTags();
  CleanUp();
  // Waiting callers hear back now; their callbacks may hold sessions that hold us.
  CompleteAllRequests();
}

// Options missing from params keep their current values, because each variable starts from the
// present setting. Without a pool, only the publish flag is taken over and the result is false;
// otherwise the result is the pool's own answer.
bool LeaseSetDestination::Reconfigure(const i2p::util::Mapping& params) {
  bool dontPublish = !m_IsPublic;
  params.Get(I2CP_PARAM_DONT_PUBLISH_LEASESET, dontPublish);
  m_IsPublic = !dontPublish;
  int numTags = GetNumTags(), ratchetTags = GetNumRatchetInboundTags();
  params.Get(I2CP_PARAM_TAGS_TO_SEND, numTags);
  params.Get(I2CP_PARAM_RATCHET_INBOUND_TAGS, ratchetTags);
  if (!m_Pool) return false;
  int inLen = m_Pool->GetNumInboundHops(), outLen = m_Pool->GetNumOutboundHops();
  int inQty = m_Pool->GetNumInboundTunnels(), outQty = m_Pool->GetNumOutboundTunnels();
  params.Get(I2CP_PARAM_INBOUND_TUNNEL_LENGTH, inLen);
  params.Get(I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH, outLen);
  params.Get(I2CP_PARAM_INBOUND_TUNNELS_QUANTITY, inQty);
  params.Get(I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY, outQty);
  // Unlike the other settings, the latency limits start from 0 rather than from their current
  // values, so params without them pass 0 and 0 to the pool.
  int minLatency = 0, maxLatency = 0;
  params.Get(I2CP_PARAM_MIN_TUNNEL_LATENCY, minLatency);
  params.Get(I2CP_PARAM_MAX_TUNNEL_LATENCY, maxLatency);
  m_Pool->SetLatencyRequirements(minLatency, maxLatency);
  SetNumTags(numTags);
  SetNumRatchetInboundTags(ratchetTags);
  return m_Pool->Reconfigure(inLen, outLen, inQty, outQty);
}

void LeaseSetDestination::HandleCleanupTimer(const boost::system::error_code& ecode) {
  // The error code covers a timer that Stop cancelled in time; the flag covers a handler that was
  // already queued by then.
  if (ecode == boost::asio::error::operation_aborted || m_IsStopped) return;
  CleanupExpiredTags();
  DropExpiredRemoteLeaseSets();
  CleanupDestination();
  // Adds between 0 and VARIANCE - 1 seconds, so that the cleanups do not run at a fixed rhythm.
  const uint64_t s = DESTINATION_CLEANUP_TIMEOUT + GetRng()() % DESTINATION_CLEANUP_TIMEOUT_VARIANCE;
  m_CleanupTimer.expires_after(ScaledTimer(s * 1000));
  m_CleanupTimer.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->HandleCleanupTimer(ec); });
}

void LeaseSetDestination::DropExpiredRemoteLeaseSets() {
  const uint64_t ts = i2p::util::NowMilliseconds();
  std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
  for (auto it = m_RemoteLeaseSets.begin(); it != m_RemoteLeaseSets.end();) {
    // A lease set without leases goes at once, whatever its expiration time. One that expires in
    // this very millisecond stays until the next pass, as the comparison is strict.
    if (it->second->GetLeases().empty() || ts > it->second->GetExpirationTime()) {
      LogPrint(eLogDebug, "Destination: Remote LeaseSet ", it->second->GetIdentHash().ToBase64(), " expired");
      it = m_RemoteLeaseSets.erase(it);
    } else
      ++it;
  }
}

// ---------------------------------------------------------------------------------------
// The own lease set

std::shared_ptr<const i2p::data::LocalLeaseSet> LeaseSetDestination::GetLeaseSet() {
  if (!m_Pool) return nullptr;
  // Built on demand. The result can still be null afterwards, for instance when the pool has no
  // inbound tunnels yet, so callers have to check.
  if (!GetCurrentLeaseSet()) RebuildLeaseSet();
  auto ls = GetCurrentLeaseSet();
  // Callers get the readable inner lease set, while Publish takes the encrypted outer one from
  // GetCurrentLeaseSet. Using this method for publication would send out the wrong one.
  if (ls && ls->GetStoreType() == i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2) {
    auto inner = ls->GetInnerLeaseSet();
    if (inner) return inner;
  }
  return ls;
}

// Returns its own shared_ptr taken under the lock, so the caller's lease set stays alive and
// unchanged in identity even if SetLeaseSet swaps in another meanwhile.
std::shared_ptr<const i2p::data::LocalLeaseSet> LeaseSetDestination::GetCurrentLeaseSet() const {
  std::lock_guard<std::mutex> l(m_LeaseSetMutex);
  return m_LeaseSet;
}

void LeaseSetDestination::SetLeaseSet(std::shared_ptr<const i2p::data::LocalLeaseSet> newLeaseSet) {
  // A null or empty lease set is refused and the previous one stays installed.
  if (!newLeaseSet || !newLeaseSet->GetBuffer() || !newLeaseSet->GetBufferLen()) {
    LogPrint(eLogError, "Destination: Empty LeaseSet is not installed");
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_LeaseSetMutex);
    m_LeaseSet = std::move(newLeaseSet);
  }
  // The qualified call reaches the base class. Unqualified, it would pick this class's
  // SetLeaseSetUpdated, whose false argument means "rebuild now" and would start another rebuild.
  i2p::garlic::GarlicDestination::SetLeaseSetUpdated(false);
  // Publication state and timers are handled on m_Service, whichever thread installed the lease
  // set. The pending verification is cancelled because it was scheduled for the previous lease
  // set.
  if (m_IsPublic)
    boost::asio::post(m_Service, [s = shared_from_this()]() {
      s->m_PublishVerificationTimer.cancel();
      s->Publish();
    });
}

// With post the rebuild is queued on m_Service; without it the rebuild runs in the calling thread
// before this returns.
void LeaseSetDestination::SetLeaseSetUpdated(bool post) {
  if (post)
    boost::asio::post(m_Service, [s = shared_from_this()]() { s->RebuildLeaseSet(); });
  else
    RebuildLeaseSet();
}

void LeaseSetDestination::RebuildLeaseSet() {
  if (!m_Pool) return;
  // Asks for two tunnels more than configured, within the lease limit: with 3 inbound tunnels
  // configured it asks for up to 5, so tunnels beyond the configured number can be listed too.
  const int num = std::min(m_Pool->GetNumInboundTunnels() + 2, MAX_LEASESET_TUNNELS);
  auto inbound = m_Pool->GetInboundTunnels(num);
  // Without inbound tunnels nothing is created, and the current lease set stays in place, even if
  // it has expired.
  if (inbound.empty()) {
    LogPrint(eLogInfo, "Destination: No inbound tunnels for LeaseSet");
    return;
  }
  CreateNewLeaseSet(inbound);
}

bool LeaseSetDestination::IsReady() const {
  auto ls = GetCurrentLeaseSet();
  return ls && !ls->IsExpired() && m_Pool && m_Pool->GetNextOutboundTunnel();
}

// ---------------------------------------------------------------------------------------
// Publication

void LeaseSetDestination::Publish() {
  // Also ends the loop when Stop completes a pending verification request with null, since that
  // callback calls Publish again.
  if (m_IsStopped) return;
  auto leaseSet = GetCurrentLeaseSet();
  if (!leaseSet || !m_Pool) {
    LogPrint(eLogError, "Destination: Can't publish non-existing LeaseSet");
    return;
  }
  // Returns before any token or timer is touched, so a misconfigured destination does not keep
  // retrying.
  if (IsMisconfigured()) {
    LogPrint(eLogError, "Destination: LeaseSet is not published: ", m_ConfigError);
    return;
  }
  if (m_PublishReplyToken && m_IsPublishRetryWait) {
    // Waiting for the destination to become ready: a new lease set, or the pool's first
    // outbound tunnel, may have made it so. Tried now rather than at the end of the wait (a
    // restarted router would be unreachable for all of it); failing, the wait starts again.
    m_PublishConfirmationTimer.cancel();
    m_PublishReplyToken = 0;
    m_IsPublishRetryWait = false;
  }
  // A nonzero token means that one publication is outstanding. A lease set installed meanwhile is
  // not lost: a timeout publishes whatever is current then, and after a confirmation the
  // verification compares the network's copy with the current one and publishes again if they
  // differ.
  if (m_PublishReplyToken) {
    LogPrint(eLogDebug, "Destination: Publishing LeaseSet is pending");
    return;
  }
  const uint64_t ts = i2p::util::NowSeconds();
  // Every call that comes too early restarts the delay for a full interval, so a burst of new
  // lease sets ends in a single publication of the latest one.
  if (ts < m_LastSubmissionTime + PUBLISH_MIN_INTERVAL) {
    LogPrint(eLogDebug, "Destination: Publishing LeaseSet is too fast. Wait for ", PUBLISH_MIN_INTERVAL, " seconds");
    m_PublishDelayTimer.cancel();
    m_PublishDelayTimer.expires_after(ScaledTimer(uint64_t(PUBLISH_MIN_INTERVAL) * 1000));
    m_PublishDelayTimer.async_wait(
        [s = shared_from_this()](const boost::system::error_code& ec) { s->HandlePublishDelayTimer(ec); });
    return;
  }
  const auto& env = GetDestinationEnvironment();
  auto floodfill = env.closestFloodfill(leaseSet->GetStoreHash(), m_ExcludedFloodfills);
  if (!floodfill) {
    LogPrint(eLogError, "Destination: Can't publish LeaseSet, no more floodfills found");
    // All known floodfills have been tried, so the next round may start again with any of them.
    m_ExcludedFloodfills.clear();
    RetryPublishLater();
    return;
  }
  // The store message leaves through the outbound tunnel and its confirmation returns through the
  // inbound one, so both are chosen to suit the floodfill's transports.
  auto outbound = m_Pool->GetNextOutboundTunnel(nullptr, floodfill->GetCompatibleTransports(false));
  auto inbound = m_Pool->GetNextInboundTunnel(nullptr, floodfill->GetCompatibleTransports(true));
  if (!outbound || !inbound) {
    // Asking again without a transport filter tells "no tunnels at all" from "none that suit this
    // floodfill". Only in the second case is the floodfill excluded and one other tried; if that
    // fails too, the retry wait begins.
    if (m_Pool->GetNextInboundTunnel() && m_Pool->GetNextOutboundTunnel()) {
      LogPrint(eLogInfo, "Destination: No compatible tunnels with ", floodfill->GetIdentHash().ToBase64(),
               ". Trying another floodfill");
      m_ExcludedFloodfills.insert(floodfill->GetIdentHash());
      floodfill = env.closestFloodfill(leaseSet->GetStoreHash(), m_ExcludedFloodfills);
      if (floodfill) {
        outbound = m_Pool->GetNextOutboundTunnel(nullptr, floodfill->GetCompatibleTransports(false));
        if (outbound) {
          inbound = m_Pool->GetNextInboundTunnel(nullptr, floodfill->GetCompatibleTransports(true));
          if (!inbound) LogPrint(eLogError, "Destination: Can't publish LeaseSet. No inbound tunnels");
        } else
          LogPrint(eLogError, "Destination: Can't publish LeaseSet. No outbound tunnels");
      } else
        LogPrint(eLogError, "Destination: Can't publish LeaseSet, no more floodfills found");
    } else
      LogPrint(eLogDebug, "Destination: No tunnels in pool");
    if (!floodfill || !outbound || !inbound) {
      RetryPublishLater();
      return;
    }
  }
  // Excluded before sending, so that an attempt without confirmation goes to a different floodfill
  // next time. The list is cleared once a confirmation arrives.
  m_ExcludedFloodfills.insert(floodfill->GetIdentHash());
  LogPrint(eLogDebug, "Destination: Publish LeaseSet of ", GetIdentHash().ToBase32());
  // Zero stands for "nothing outstanding", so the token is drawn until it is nonzero.
  uint32_t token = 0;
  while (!token) RAND_bytes(reinterpret_cast<uint8_t*>(&token), sizeof(token));
  m_PublishReplyToken = token;
  auto msg = WrapMessageForRouter(floodfill, i2p::CreateLocalLeaseSetDatabaseStoreMsg(leaseSet, token, inbound));
  // The token has to be released here, or later calls would take this attempt for one still
  // pending.
  if (!msg) {
    m_PublishReplyToken = 0;
    RetryPublishLater();
    return;
  }
  // The message holds only a weak pointer, so one lingering in a queue does not keep the
  // destination alive.
  auto weak = weak_from_this();
  msg->onDrop = [weak]() {
    if (auto s = weak.lock())
      boost::asio::post(s->m_Service, [s]() {
        // A dropped message is handled like a timeout, but at once. Cancelling the timer first
        // keeps the same attempt from being retried twice, and if the token is already 0 the
        // handler does nothing.
        s->m_PublishConfirmationTimer.cancel();
        s->HandlePublishConfirmationTimeout(boost::system::error_code(), 0);
      });
  };
  // The base timeout grows by the latency of both tunnels. Two unmeasured tunnels of 3 hops each,
  // for example, add 6 times the per-hop estimate.
  const int timeout = PUBLISH_CONFIRMATION_TIMEOUT + int(TunnelLatency(inbound) + TunnelLatency(outbound));
  m_PublishConfirmationTimer.expires_after(ScaledTimer(uint64_t(timeout)));
  m_PublishConfirmationTimer.async_wait([s = shared_from_this(), timeout](const boost::system::error_code& ec) {
    s->HandlePublishConfirmationTimeout(ec, timeout);
  });
  outbound->SendTunnelDataMsgTo(floodfill->GetIdentHash().data(), 0, msg);
  // Recorded only after a real send, so attempts that failed earlier do not count towards the
  // minimum interval.
  m_LastSubmissionTime = ts;
}

// Starts a wait that looks like a pending publication. The token 1 is a placeholder that belongs
// to no sent message, and m_IsPublishRetryWait marks it as such, which lets Publish break off this
// wait but not a real one.
void LeaseSetDestination::RetryPublishLater() {
  m_ExcludedFloodfills.clear();
  m_PublishReplyToken = 1;
  m_IsPublishRetryWait = true;
  LogPrint(eLogInfo,
           "Destination: Can't publish LeaseSet because destination is not ready. Try publishing again after ",
           PUBLISH_FAILED_RETRY, " milliseconds");
  m_PublishConfirmationTimer.expires_after(ScaledTimer(PUBLISH_FAILED_RETRY));
  m_PublishConfirmationTimer.async_wait([s = shared_from_this()](const boost::system::error_code& ec) {
    s->HandlePublishConfirmationTimeout(ec, PUBLISH_FAILED_RETRY);
  });
}

void LeaseSetDestination::HandlePublishConfirmationTimeout(const boost::system::error_code& ecode, int timeout) {
  if (ecode == boost::asio::error::operation_aborted) return;
  // HandlePublishDeliveryStatus leaves the confirmation timer running, so it may still expire
  // after a confirmation; the cleared token turns that into a no-op. A new publication cancels the
  // old wait through expires_after.
  if (!m_PublishReplyToken) return;
  LogPrint(eLogWarning, "Destination: Publish confirmation was not received in ", timeout,
           " milliseconds or failed. will try again");
  // Both must be reset before Publish, which would otherwise see a publication still pending.
  m_PublishReplyToken = 0;
  m_IsPublishRetryWait = false;
  Publish();
}

void LeaseSetDestination::HandlePublishDelayTimer(const boost::system::error_code& ecode) {
  if (ecode != boost::asio::error::operation_aborted && !m_IsStopped) Publish();
}

void LeaseSetDestination::HandlePublishDeliveryStatus(uint32_t msgID) {
  // An ID other than the publish token belongs to some other message and is passed on to
  // ConfirmDeliveryStatus.
  if (msgID != m_PublishReplyToken) {
    ConfirmDeliveryStatus(msgID);
    return;
  }
  LogPrint(eLogDebug, "Destination: Publishing LeaseSet confirmed for ", GetIdentHash().ToBase32());
  m_ExcludedFloodfills.clear();
  m_PublishReplyToken = 0;
  // A confirmation only says that the floodfill got the message. Whether the lease set can be
  // found is checked after this delay, which varies by up to VARIANCE - 1 seconds.
  const uint64_t s = PUBLISH_VERIFICATION_TIMEOUT + GetRng()() % PUBLISH_VERIFICATION_TIMEOUT_VARIANCE;
  m_PublishVerificationTimer.expires_after(ScaledTimer(s * 1000));
  m_PublishVerificationTimer.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->HandlePublishVerificationTimer(ec); });
}

void LeaseSetDestination::HandlePublishVerificationTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted || m_IsStopped) return;
  auto ls = GetCurrentLeaseSet();
  if (!ls) {
    LogPrint(eLogWarning, "Destination: Couldn't verify LeaseSet for ", GetIdentHash().ToBase32());
    return;
  }
  // The request's callback holds a strong reference while the request sits in this object's own
  // map. Completing the request breaks that cycle, which is one reason why Stop must complete them
  // all.
  auto self = shared_from_this();
  StartLeaseSetRequest(
      ls->GetStoreHash(),
      [self, ls](std::shared_ptr<i2p::data::LeaseSet> leaseSet) {
        const auto b32 = self->GetIdentHash().ToBase32();
        // Three outcomes: not found or different publishes again, identical schedules the next
        // check. The lengths are compared before the bytes because std::equal reads the full
        // length of our lease set from the received buffer.
        if (!leaseSet) {
          LogPrint(eLogWarning, "Destination: Couldn't find published LeaseSet for ", b32);
          self->Publish();
        } else if (leaseSet->GetBufferLen() == ls->GetBufferLen() &&
                   std::equal(ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen(), leaseSet->GetBuffer())) {
          LogPrint(eLogDebug, "Destination: Published LeaseSet verified for ", b32);
          // Verification goes on at this longer, regular pace for as long as the copies match.
          // After a mismatch, the confirmation of the new publication sets the timer instead.
          self->m_PublishVerificationTimer.expires_after(
              ScaledTimer(uint64_t(PUBLISH_REGULAR_VERIFICATION_INTERNAL) * 1000));
          self->m_PublishVerificationTimer.async_wait(
              [self](const boost::system::error_code& ec) { self->HandlePublishVerificationTimer(ec); });
        } else {
          LogPrint(eLogDebug, "Destination: LeaseSet is different than just published for ", b32);
          self->Publish();
        }
      },
      nullptr);
}

}  // namespace client
}  // namespace i2p
