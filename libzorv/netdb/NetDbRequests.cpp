/*
 * Looks up router records by hash and explores the network with random keys, keeping the open
 * lookups in one table owned by the loop thread. A lookup enters through a post to the loop, is
 * sent to one floodfill, and moves to the next closest one when a search reply names no match, the
 * message is dropped or the periodic sweep finds it timed out. Each lookup object remembers whom
 * it has asked and which callbacks wait on it, and turns inactive once when it ends. Routers named
 * in search replies feed back in as new direct lookups, at once or spaced out by a timer. Start
 * arms the timers on the loop, and Stop cancels them there, joins the thread and only then fails
 * what is left.
 */
#include "netdb/NetDbRequests.h"

#include <openssl/rand.h>

#include <atomic>
#include <future>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "util/Log.h"
#include "netdb/NetDb.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"  // upward: default environment of the requests (own hash, floodfill and hidden modes)
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace data {

namespace {
// Entries of every requests object's table, counted where the requests loop adds and removes
// them, so that the store of a record nobody looks up (nearly every one) posts nothing to that
// loop. A store racing with the lookup's creation may miss it, as a completion handled on the
// loop just before the creation would: the lookup then runs its course.
std::atomic<size_t> g_NumRequestedDestinations{0};
}  // namespace

// ---------------------------------------------------------------------------------------
// One lookup

RequestedDestination::RequestedDestination(const IdentHash& destination, bool isExploratory, bool isDirect,
                                           const IdentHash& ownHash, bool ownIsFloodfill)
    : m_Destination(destination),
      m_OwnHash(ownHash),
      m_IsExploratory(isExploratory),
      m_IsDirect(isDirect),
      m_CreationTime(i2p::util::NowMilliseconds()) {
  m_ExcludedPeers.max_load_factor(1.0f);
  // A floodfill router would otherwise be a candidate for its own lookup, since the next target is
  // chosen among the floodfills not in this set.
  if (ownIsFloodfill) m_ExcludedPeers.insert(ownHash);
}

// Callbacks still held here get null, so a request that goes away without Complete still answers
// its callers. A request that must vanish silently needs ClearRequestComplete first.
RequestedDestination::~RequestedDestination() {
  for (auto& f : m_RequestComplete)
    if (f) f(nullptr);
}

// The message builder takes an ordered set, while the lookup keeps a hash set for quick membership
// tests, hence the copy for each attempt.
std::set<IdentHash> RequestedDestination::ExcludedSet() const {
  return std::set<IdentHash>(m_ExcludedPeers.begin(), m_ExcludedPeers.end());
}

std::shared_ptr<I2NPMessage> RequestedDestination::CreateRequestMessage(
    std::shared_ptr<const RouterInfo> floodfill, std::shared_ptr<const i2p::tunnel::InboundTunnel> replyTunnel) {
  // Copied before the floodfill is added below, so the message lists the peers asked earlier and
  // not the one it is being sent to.
  const auto excluded = ExcludedSet();
  std::shared_ptr<I2NPMessage> msg;
  if (replyTunnel)
    msg = i2p::CreateRouterInfoDatabaseLookupMsg(m_Destination, replyTunnel->GetNextIdentHash(),
                                                 replyTunnel->GetNextTunnelID(), m_IsExploratory, &excluded);
  else
    msg = i2p::CreateRouterInfoDatabaseLookupMsg(m_Destination, m_OwnHash, 0, m_IsExploratory, &excluded);
  // From here on the next choice of floodfill skips this one. The attempt is counted even when the
  // message could not be built, so a failing builder cannot make a lookup go on forever.
  if (floodfill) m_ExcludedPeers.insert(floodfill->GetIdentHash());
  m_LastRequestTime = i2p::util::NowMilliseconds();
  m_NumAttempts++;
  m_IsSentDirectly = false;
  return msg;
}

std::shared_ptr<I2NPMessage> RequestedDestination::CreateRequestMessage(const IdentHash& floodfill) {
  const auto excluded = ExcludedSet();
  auto msg = i2p::CreateRouterInfoDatabaseLookupMsg(m_Destination, m_OwnHash, 0, false, &excluded);
  m_ExcludedPeers.insert(floodfill);
  m_NumAttempts++;
  m_LastRequestTime = i2p::util::NowMilliseconds();
  // ManageRequests reads this flag to pick the shorter time-out for direct attempts; the tunnel
  // variant above clears it, because one lookup may mix both kinds.
  m_IsSentDirectly = true;
  return msg;
}

void RequestedDestination::AddRequestComplete(RequestComplete requestComplete) {
  if (requestComplete) m_RequestComplete.push_back(std::move(requestComplete));
}

// Runs the callbacks at most once: the flag is cleared before any of them is called, so a second
// Success or Fail, even from inside a callback, returns at the first line. The list is moved to a
// local, which also leaves nothing for the destructor to call again.
void RequestedDestination::Complete(std::shared_ptr<RouterInfo> r) {
  if (!m_IsActive) return;
  m_IsActive = false;
  // a callback may add to the list of another request, never to this inactive one
  auto callbacks = std::move(m_RequestComplete);
  m_RequestComplete.clear();
  for (auto& f : callbacks)
    if (f) f(r);
}

void RequestedDestination::Success(std::shared_ptr<RouterInfo> r) { Complete(std::move(r)); }

void RequestedDestination::Fail() { Complete(nullptr); }

// ---------------------------------------------------------------------------------------
// The requests object

NetDbRequests::NetDbRequests(NetDb& db)
    : RunnableServiceWithWork("NetDbReq"),
      m_NetDb(db),
      m_ManageRequestsTimer(GetIOService()),
      m_ExploratoryTimer(GetIOService()),
      m_CleanupTimer(GetIOService()),
      m_DiscoveredRoutersTimer(GetIOService()),
      m_Rng(uint32_t(i2p::util::ClockSeed())) {
  m_RequestedDestinations.max_load_factor(1.0f);
  SetEnvironment({});
}

NetDbRequests::~NetDbRequests() { Stop(); }

// Fills each unset member with its default, so the rest of the code calls them without a check.
// The whole environment is replaced, so a member set by an earlier call and left empty in this one
// goes back to the default. The constructor calls it with an empty environment for the same
// reason.
void NetDbRequests::SetEnvironment(NetDbRequestsEnvironment env) {
  if (!env.ownIdentHash) env.ownIdentHash = [] { return i2p::context.GetIdentHash(); };
  if (!env.isFloodfill) env.isFloodfill = [] { return i2p::context.IsFloodfill(); };
  if (!env.isHiddenMode) env.isHiddenMode = [] { return i2p::context.IsHiddenMode(); };
  if (!env.ownSupportedTransports)
    env.ownSupportedTransports = [] { return uint8_t(i2p::context.GetRouterInfo().GetSupportedTransports()); };
  if (!env.transportsReady)
    env.transportsReady = [] { return i2p::transport::transports.IsOnline() && i2p::transport::transports.IsRunning(); };
  if (!env.isRouterUnreachable) env.isRouterUnreachable = [](const IdentHash& h) { return IsRouterUnreachable(h); };
  m_Env = std::move(env);
}

// Goes through floating point so that a fractional scale keeps its effect: 400 ms at a scale of
// 0.01 gives 4 ms.
boost::asio::steady_timer::duration NetDbRequests::Scaled(uint64_t ms) const {
  return std::chrono::duration_cast<boost::asio::steady_timer::duration>(
      std::chrono::duration<double, std::milli>(double(ms) * m_TimeScale));
}

void NetDbRequests::Start() {
  if (IsRunning()) return;
  StartThread();
  // the timers and the generator belong to the loop
  boost::asio::post(GetIOService(), [this] {
    ScheduleManageRequests();
    ScheduleCleanup();
    // Hidden mode is read once here, and only the exploratory handler re-arms its own timer, so a
    // router that starts hidden does not explore until the next Start.
    if (!m_Env.isHiddenMode()) ScheduleExploratory(EXPLORATORY_REQUEST_INTERVAL);
  });
}

void NetDbRequests::Stop() {
  if (IsRunning()) {
    // the timers belong to the loop: they are cancelled there so no handler re-arms one meanwhile
    RunInLoop([this] {
      m_ManageRequestsTimer.cancel();
      m_ExploratoryTimer.cancel();
      m_CleanupTimer.cancel();
      m_DiscoveredRoutersTimer.cancel();
    });
    // Once the thread has ended nothing else touches the table, so the code below may use it from
    // the calling thread. That also means the remaining callbacks run on the thread that called
    // Stop.
    RunnableService::StopThread(true);
    // pending lookups end here: their callbacks get null as the requests go
    auto requests = std::move(m_RequestedDestinations);
    m_RequestedDestinations.clear();
    // The counter is shared by all requests objects, so only this object's entries are taken off;
    // setting it to zero would hide the lookups of another one from RequestComplete.
    g_NumRequestedDestinations -= requests.size();
    // The table was emptied first, so a callback that looks at it sees no pending lookups and
    // cannot disturb this iteration.
    for (auto& it : requests) it.second->Fail();
    requests.clear();
    m_DiscoveredRouterHashes.clear();
    m_RequestedDestinationsPool.CleanUpMt();
  }
}

void NetDbRequests::RunInLoop(const std::function<void()>& f) {
  if (!IsRunning()) {
    f();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  // Capturing by reference works because the caller stays blocked in wait until the promise is
  // set, so f and done outlive the posted work. Called from the loop itself, the wait would block
  // the very thread that has to run it.
  boost::asio::post(GetIOService(), [&f, &done] {
    f();
    done.set_value();
  });
  fut.wait();
}

std::shared_ptr<RequestedDestination> NetDbRequests::CreateRequest(const IdentHash& destination, bool isExploratory,
                                                                   bool direct, RequestCompleteFunc requestComplete) {
  // The own hash and the floodfill flag are read anew for each request, so a change of the
  // router's role takes effect with the next lookup.
  auto dest = m_RequestedDestinationsPool.AcquireSharedMt(destination, isExploratory, direct, m_Env.ownIdentHash(),
                                                          m_Env.isFloodfill());
  if (requestComplete) dest->AddRequestComplete(std::move(requestComplete));
  return dest;
}

std::shared_ptr<RequestedDestination> NetDbRequests::FindRequest(const IdentHash& ident) const {
  auto it = m_RequestedDestinations.find(ident);
  return it != m_RequestedDestinations.end() ? it->second : nullptr;
}

// ---------------------------------------------------------------------------------------
// Lookups

void NetDbRequests::RequestDestination(const IdentHash& destination, RequestCompleteFunc requestComplete, bool direct) {
  // The post holds a weak pointer, so work still queued when the object goes is dropped instead of
  // keeping it alive. It also means that the object must be owned by a shared pointer; otherwise
  // the lock yields null and nothing happens.
  boost::asio::post(GetIOService(), [w = weak_from_this(), destination, f = std::move(requestComplete), direct]() mutable {
    if (auto s = w.lock()) s->HandleRequestDestination(destination, std::move(f), direct);
  });
}

// A hash has at most one entry in the table. The first caller creates it and sends the first
// attempt; later callers join it while it is active. Once it has finished, the entry stays for a
// while and answers null at once, which keeps repeated requests for the same hash from reaching
// the network.
void NetDbRequests::HandleRequestDestination(const IdentHash& destination, RequestCompleteFunc requestComplete,
                                             bool direct) {
  auto dest = CreateRequest(destination, false, direct, nullptr);
  auto [it, inserted] = m_RequestedDestinations.emplace(destination, dest);
  if (inserted) {
    g_NumRequestedDestinations++;
    dest->AddRequestComplete(std::move(requestComplete));
    // Nothing could be sent, for example with no floodfill known or no tunnels: the callback gets
    // null now, and the entry remains as a finished one.
    if (!SendNextRequest(dest)) HandleRequestComplete(destination, nullptr);
    return;
  }
  // The new object lost to the existing entry and is about to be discarded. It was made without a
  // callback and the caller's one is still in requestComplete, to be handed to the existing entry
  // below.
  dest->ClearRequestComplete();
  auto existing = it->second;
  if (requestComplete) {
    if (existing->IsActive())
      existing->AddRequestComplete(std::move(requestComplete));
    else
      requestComplete(nullptr);
  }
  LogPrint(eLogWarning, "NetDbReq: Destination ", destination.ToBase64(), " is requested already or cached");
}

void NetDbRequests::RequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r) {
  // Cheap way out for callers on other threads: with no entry in any table there is nothing to
  // complete, so no work is posted.
  if (!g_NumRequestedDestinations.load()) return;
  boost::asio::post(GetIOService(), [w = weak_from_this(), ident, r = std::move(r)]() mutable {
    if (auto s = w.lock()) s->HandleRequestComplete(ident, std::move(r));
  });
}

// Ends a lookup with a record, or with null for failure. An ordinary entry stays in the table,
// inactive, until ManageRequests erases it; an exploratory one has a random key that nobody will
// ask for again and goes right away. The local pointer keeps the request alive while its callbacks
// run after the erase.
void NetDbRequests::HandleRequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r) {
  auto it = m_RequestedDestinations.find(ident);
  if (it == m_RequestedDestinations.end()) return;
  auto dest = it->second;
  if (dest->IsExploratory()) {
    m_RequestedDestinations.erase(it);
    g_NumRequestedDestinations--;
  }
  if (r)
    dest->Success(std::move(r));
  else
    dest->Fail();
}

// Lets a lookup move on to the next floodfill as soon as its message is dropped, without waiting
// for the time-out. If no further attempt can be sent, the result is ignored here and the lookup
// stays active until ManageRequests retries it or fails it.
void NetDbRequests::SetDropHandler(I2NPMessage& msg, const std::shared_ptr<RequestedDestination>& dest) {
  msg.onDrop = [s = shared_from_this(), dest] {
    if (!dest->IsActive()) return;
    // The drop may be reported on another thread or in the middle of a send, while the request
    // belongs to the loop, so the retry is posted. The lookup may end before the posted work runs,
    // which is why its activity is tested again there.
    boost::asio::post(s->GetIOService(), [w = std::weak_ptr<NetDbRequests>(s), dest] {
      auto self = w.lock();
      if (self && dest->IsActive()) self->SendNextRequest(dest);
    });
  };
}

// Sends one attempt to the closest floodfill not asked yet. False means that nothing went out and
// no retry is pending; the request itself is not ended here, so the caller decides whether to fail
// it.
bool NetDbRequests::SendNextRequest(std::shared_ptr<RequestedDestination> dest) {
  if (!dest || !dest->IsActive()) return false;
  if (dest->IsExploratory()) return false;  // explorations are sent by Explore only
  const auto& key = dest->GetDestination();
  // Attempts are counted as messages are created, so with a limit of 5 the sixth call for the same
  // lookup stops here.
  if (dest->GetNumAttempts() >= MAX_NUM_REQUEST_ATTEMPTS) {
    LogPrint(eLogWarning, "NetDbReq: ", key.ToBase64(), " not found after ", MAX_NUM_REQUEST_ATTEMPTS, " attempts");
    return false;
  }
  const auto& excludedPeers = dest->GetExcludedPeers();
  auto floodfill = m_NetDb.GetClosestFloodfill(key, NetDb::Excluded(excludedPeers.begin(), excludedPeers.end()));
  if (!floodfill) {
    LogPrint(eLogWarning, "NetDbReq: No more floodfills for ", key.ToBase64(), " after ", dest->GetNumAttempts(),
             "attempts");
    return false;
  }
  const auto& ffHash = floodfill->GetIdentHash();
  // A direct message needs the caller's consent and a way to reach the floodfill: either one
  // transport bit in common, as with masks 0x06 and 0x02, or a session that is already open. If
  // neither holds, even a lookup asked to be direct goes through tunnels.
  const bool direct = dest->IsDirect() && ((floodfill->GetReachableTransports() & m_Env.ownSupportedTransports()) ||
                                           i2p::transport::transports.IsConnected(ffHash));
  if (direct) {
    LogPrint(eLogDebug, "NetDbReq: Try ", key.ToBase64(), " at ", dest->GetNumAttempts(), " floodfill ",
             ffHash.ToBase64(), " directly");
    auto msg = dest->CreateRequestMessage(ffHash);
    if (!msg) return false;
    SetDropHandler(*msg, dest);
    i2p::transport::transports.SendMessage(ffHash, msg);
    return true;
  }
  auto pool = i2p::tunnel::tunnels.GetExploratoryPool();
  if (!pool) {
    LogPrint(eLogWarning, "NetDbReq: Exploratory pool is not ready");
    return false;
  }
  // Both ends are needed before the message is built: the lookup leaves by the outbound tunnel,
  // and the reply address written into it is the gateway of the inbound one.
  auto outbound = pool->GetNextOutboundTunnel(nullptr, 255);
  auto inbound = pool->GetNextInboundTunnel(nullptr, 255);
  if (!outbound || !inbound) {
    if (!inbound) LogPrint(eLogWarning, "NetDbReq: No inbound tunnels");
    if (!outbound) LogPrint(eLogWarning, "NetDbReq: No outbound tunnels");
    return false;
  }
  LogPrint(eLogDebug, "NetDbReq: Try ", key.ToBase64(), " at ", dest->GetNumAttempts(), " floodfill ",
           ffHash.ToBase64(), " through tunnels");
  auto msg = dest->CreateRequestMessage(floodfill, inbound);
  if (!msg) return false;
  SetDropHandler(*msg, dest);
  auto identity = floodfill->GetIdentity();
  // The lookup is encrypted to the floodfill's own key, so the hops of the outbound tunnel do not
  // see which record is wanted. Without an identity there is no key, and the attempt is given up.
  auto wrapped = identity ? i2p::garlic::WrapECIESX25519MessageForRouter(msg, identity->GetEncryptionPublicKey())
                          : nullptr;
  if (!wrapped) return false;
  outbound->SendTunnelDataMsgTo(ffHash.data(), 0, wrapped);
  return true;
}

// ---------------------------------------------------------------------------------------
// Retries and time-outs

void NetDbRequests::ManageRequests() {
  // One time for the whole sweep, so all entries are judged by the same clock reading. A callback
  // run by Fail may start a new lookup through RequestDestination, because that only posts;
  // inserting into the table directly from here could rehash it and invalidate the iterator.
  const uint64_t ts = i2p::util::NowMilliseconds();
  for (auto it = m_RequestedDestinations.begin(); it != m_RequestedDestinations.end();) {
    auto dest = it->second;  // kept alive through the callbacks Fail calls
    bool erase = false;
    if (!dest->IsActive()) {
      // The age counts from creation, not from the end: a lookup that fails after 9.5 s stays for
      // about 40 s more.
      if (ts >= dest->GetCreationTime() + REQUEST_CACHE_TIME) erase = true;
    } else if (!dest->IsExploratory()) {
      if (ts < dest->GetCreationTime() + MAX_DESTINATION_LOOKUP_TIME) {
        // A direct attempt made at 1000 ms is retried by the first sweep after 1600 ms, one
        // through tunnels by the first after 2200 ms. A failed lookup is not erased here; it turns
        // inactive and serves as the cached answer.
        const uint64_t timeout = dest->IsSentDirectly() ? MIN_REQUEST_TIME : MAX_REQUEST_TIME;
        if (ts > dest->GetLastRequestTime() + timeout && !SendNextRequest(dest)) dest->Fail();
      } else
        dest->Fail();
    } else if (ts >= dest->GetCreationTime() + MAX_EXPLORATORY_REQUEST_TIME) {
      // Explorations are not retried: one ends with its first reply or here, after 30 s.
      dest->Fail();
      erase = true;
    }
    if (erase) {
      it = m_RequestedDestinations.erase(it);
      g_NumRequestedDestinations--;
    } else
      ++it;
  }
}

void NetDbRequests::ScheduleManageRequests() {
  // Gives 400 to 699 ms before scaling. The random part keeps the sweeps from falling into a fixed
  // rhythm.
  m_ManageRequestsTimer.expires_after(Scaled(MANAGE_REQUESTS_INTERVAL + m_Rng() % MANAGE_REQUESTS_INTERVAL_VARIANCE));
  m_ManageRequestsTimer.async_wait([this](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    // Without an exploratory pool the sweep is skipped but the timer goes on, so lookups neither
    // time out nor leave the table until the pool exists.
    if (i2p::tunnel::tunnels.GetExploratoryPool()) ManageRequests();
    ScheduleManageRequests();
  });
}

void NetDbRequests::ScheduleCleanup() {
  m_CleanupTimer.expires_after(Scaled(REQUESTS_CLEANUP_INTERVAL * 1000));
  m_CleanupTimer.async_wait([this](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    // Finished requests go back to a pool for reuse; this trims the pool from time to time, apart
    // from the sweep of the table.
    m_RequestedDestinationsPool.CleanUpMt();
    ScheduleCleanup();
  });
}

// ---------------------------------------------------------------------------------------
// Search replies

void NetDbRequests::PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg) {
  if (!msg) return;
  boost::asio::post(GetIOService(), [w = weak_from_this(), msg = std::move(msg)] {
    if (auto s = w.lock()) s->HandleDatabaseSearchReplyMsg(msg);
  });
}

void NetDbRequests::HandleDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg) {
  if (!msg) return;
  const uint8_t* buf = msg->GetPayload();
  // A message shorter than its own header counts as having no payload, which the next test then
  // rejects.
  const size_t len = msg->len >= msg->offset + I2NP_HEADER_SIZE ? msg->GetPayloadLength() : 0;
  // The payload is a 32-byte key, one count byte, then hashes of 32 bytes. At least 33 bytes are
  // needed to read the count, and the subtraction of 33 further down relies on this test not to
  // wrap.
  if (len <= 32) {
    LogPrint(eLogWarning, "NetDbReq: Database search reply is too short, ", len);
    return;
  }
  const IdentHash key(buf);
  size_t num = buf[32];
  LogPrint(eLogDebug, "NetDbReq: DatabaseSearchReply for ",
           i2p::log::GetLogWriter().GetLogLevel() >= eLogInfo ? key.ToBase64() : std::string(), " num=", num);
  auto dest = FindRequest(key);
  if (!dest || !dest->IsActive()) {
    LogPrint(eLogInfo, "NetDbReq: Unsolicited or late database search reply for ", key.ToBase64());
    return;
  }
  // Kept in a local because the exploratory entry leaves the table just below, while the handling
  // of the peer hashes still depends on its kind.
  const bool isExploratory = dest->IsExploratory();
  // A reply ends an exploration, whatever it names. An ordinary lookup goes straight on to the
  // next floodfill, except that an empty reply after the third attempt ends it; an empty one after
  // the second still leads to a third. The peers named in the reply are fetched in either case.
  if (isExploratory || (!num && dest->GetNumAttempts() > 2))
    HandleRequestComplete(key, nullptr);
  else if (!SendNextRequest(dest))
    HandleRequestComplete(key, nullptr);

  if (num > size_t(MAX_NUM_PEER_HASHES)) {
    LogPrint(eLogWarning, "NetDbReq: Too many peer hashes ", num, " in database search reply, Reduced to ",
             MAX_NUM_PEER_HASHES);
    num = MAX_NUM_PEER_HASHES;
  }
  // The count byte comes from the sender and may claim more than the message holds. With 200
  // declared and a payload of 129 bytes, the cap above gives 16 and this one (129 - 33) / 32 = 3,
  // so the loop reads no further than the buffer.
  const size_t fits = (len - 33) / 32;
  if (num > fits) {
    LogPrint(eLogWarning, "NetDbReq: Declared number of peer hashes ", num, " exceeds message size, reduced to ",
             fits);
    num = fits;
  }
  if (isExploratory && !m_DiscoveredRouterHashes.empty()) {
    // a new exploration reply: what is still waiting is fetched now
    auto pending = std::move(m_DiscoveredRouterHashes);
    m_DiscoveredRouterHashes.clear();
    // The list was moved out first, so the new reply's hashes start a fresh queue. The old timer
    // is cancelled because the queue it served is now empty; a new one is armed below if needed.
    for (const auto& h : pending) RequestRouter(h);
    m_DiscoveredRoutersTimer.cancel();
  }
  for (size_t i = 0; i < num; i++) {
    const IdentHash peer(buf + 33 + i * 32);
    LogPrint(eLogDebug, "NetDbReq: ", i, ": ", peer.ToBase64());
    if (isExploratory)
      m_DiscoveredRouterHashes.push_back(peer);
    else
      RequestRouter(peer);
  }
  if (isExploratory && !m_DiscoveredRouterHashes.empty()) ScheduleDiscoveredRoutersRequest();
}

// Fetches a router's record by a direct lookup without a callback, unless the one at hand is
// recent enough or the router is marked unreachable.
void NetDbRequests::RequestRouter(const IdentHash& router) {
  auto r = m_NetDb.FindRouter(router);
  if (r) {
    const uint64_t ts = i2p::util::NowMilliseconds();
    // Adding to the stored timestamp instead of subtracting it from now keeps the unsigned
    // arithmetic from wrapping when the record is dated in the future; such a record counts as
    // fresh. One 59 minutes old is skipped, one 61 minutes old is fetched.
    if (ts <= r->GetTimestamp() + ROUTER_INFO_FRESH_AGE) {
      LogPrint(eLogDebug, "NetDbReq: [:|||:]");
      return;
    }
  }
  LogPrint(eLogDebug, "NetDbReq: Found new/outdated router. Requesting RouterInfo...");
  if (m_Env.isRouterUnreachable(router))
    LogPrint(eLogDebug, "NetDbReq: Router ", router.ToBase64(), " is banned. Skipped");
  else
    HandleRequestDestination(router, nullptr, true);
}

void NetDbRequests::ScheduleDiscoveredRoutersRequest() {
  // 360 to 899 ms between two routers, so that one exploration reply does not set off a burst of
  // up to 16 lookups.
  m_DiscoveredRoutersTimer.expires_after(
      Scaled(DISCOVERED_REQUEST_INTERVAL + m_Rng() % DISCOVERED_REQUEST_INTERVAL_VARIANCE));
  m_DiscoveredRoutersTimer.async_wait([this](const boost::system::error_code& ecode) { HandleDiscoveredRoutersTimer(ecode); });
}

void NetDbRequests::HandleDiscoveredRoutersTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  if (!m_DiscoveredRouterHashes.empty()) {
    // One hash for each tick. It is copied out because pop_front destroys the element.
    const IdentHash h = m_DiscoveredRouterHashes.front();
    m_DiscoveredRouterHashes.pop_front();
    RequestRouter(h);
  }
  if (!m_DiscoveredRouterHashes.empty()) ScheduleDiscoveredRoutersRequest();
}

// ---------------------------------------------------------------------------------------
// Exploration

void NetDbRequests::ScheduleExploratory(uint64_t seconds) {
  m_ExploratoryTimer.expires_after(Scaled(seconds * 1000));
  m_ExploratoryTimer.async_wait([this](const boost::system::error_code& ecode) { HandleExploratoryTimer(ecode); });
}

void NetDbRequests::HandleExploratoryTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  const int numRouters = m_NetDb.GetNumRouters();
  const uint32_t r = m_Rng();
  // From 2500 records on the wait is 55 to 224 s. Below that it is half of 55 to 109 s, in whole
  // seconds 27 to 54, so a small table grows faster.
  const uint64_t next = numRouters >= EXPLORATORY_REQUEST_ROUTERS_THRESHOLD
                            ? EXPLORATORY_REQUEST_INTERVAL + r % EXPLORATORY_REQUEST_INTERVAL_VARIANCE
                            : (EXPLORATORY_REQUEST_INTERVAL + r % EXPLORATORY_REQUEST_INTERVAL) / 2;
  if (!numRouters)
    LogPrint(eLogError, "NetDbReq: No known routers, reseed seems to be totally failed");
  else if (m_Env.transportsReady()) {
    // The fewer records, the more keys: 50 records give 16, cut to 9; 200 give 4; 1000 give 0,
    // raised to 1. The test for zero records above also guards this division.
    int k = EXPLORATORY_DESTINATIONS_NUMERATOR / numRouters;
    if (k < 1) k = 1;
    if (k > MAX_EXPLORATORY_DESTINATIONS) k = MAX_EXPLORATORY_DESTINATIONS;
    Explore(k);
  }
  // Armed whatever happened above, so exploration resumes by itself once the transports are ready.
  ScheduleExploratory(next);
}

void NetDbRequests::Explore(int numDestinations) {
  auto pool = i2p::tunnel::tunnels.GetExploratoryPool();
  auto outbound = pool ? pool->GetNextOutboundTunnel(nullptr, 255) : nullptr;
  auto inbound = pool ? pool->GetNextInboundTunnel(nullptr, 255) : nullptr;
  bool throughTunnels = outbound && inbound;
  LogPrint(eLogInfo, "NetDbReq: Exploring new ", numDestinations, " routers ...");
  std::vector<i2p::tunnel::TunnelMessageBlock> msgs;
  for (int i = 0; i < numDestinations; i++) {
    IdentHash key;
    // A random key leads to the floodfills around a random point of the key space, and their
    // replies name routers near it that may be new to us.
    RAND_bytes(key.data(), 32);
    auto dest = CreateRequest(key, true, !throughTunnels, nullptr);
    if (!m_RequestedDestinations.emplace(key, dest).second) {
      LogPrint(eLogWarning, "NetDbReq: Exploratory destination is requested already");
      throughTunnels = false;
      break;
    }
    g_NumRequestedDestinations++;
    const auto& excludedPeers = dest->GetExcludedPeers();
    auto floodfill = m_NetDb.GetClosestFloodfill(key, NetDb::Excluded(excludedPeers.begin(), excludedPeers.end()));
    if (!floodfill) {
      // Removes the exploratory entry just added and lowers the counter again, so a key without a
      // floodfill leaves nothing behind.
      HandleRequestComplete(key, nullptr);
      continue;
    }
    const auto& ffHash = floodfill->GetIdentHash();
    if (!throughTunnels || i2p::transport::transports.IsConnected(ffHash)) {
      if (auto msg = dest->CreateRequestMessage(ffHash)) i2p::transport::transports.SendMessage(ffHash, msg);
      throughTunnels = false;
    } else {
      i2p::tunnel::TunnelMessageBlock store;
      store.deliveryType = i2p::tunnel::eDeliveryTypeRouter;
      store.hash = ffHash;
      store.data = i2p::CreateRouterInfoDatabaseStoreMsg();
      i2p::tunnel::TunnelMessageBlock lookup;
      lookup.deliveryType = i2p::tunnel::eDeliveryTypeRouter;
      lookup.hash = ffHash;
      lookup.data = dest->CreateRequestMessage(floodfill, inbound);
      // Both blocks go to the same floodfill, and the store is queued ahead of the lookup so that
      // it comes first in the batch.
      if (store.data) msgs.push_back(std::move(store));
      if (lookup.data) msgs.push_back(std::move(lookup));
    }
  }
  if (throughTunnels && !msgs.empty()) outbound->SendTunnelDataMsgs(msgs);
}

}  // namespace data
}  // namespace i2p
