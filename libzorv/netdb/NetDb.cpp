/*
 * Keeps the known router records in a table and the floodfills among them also in a trie, each
 * under its own mutex; code that needs both takes the table's mutex first. Records arrive from
 * disk in Load, from a reseed or as bytes through AddRouterInfo, which checks, stores or updates
 * them and completes waiting requests. A thread begun by Start hands queued messages to handlers
 * and periodically calls SaveUpdated, which writes changed records and drops stale ones. The
 * selection methods answer from the same two structures. Profiles, peers and uptime are reached
 * through the hooks in m_Env.
 */
#include "netdb/NetDb.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>

#include "util/Base.h"
#include "util/BigEndian.h"
#include "util/Config.h"
#include "i2np/I2NPDispatch.h"
#include "util/Log.h"
#include "netdb/NetDbRequests.h"
#include "router/RouterContext.h"  // upward: the database follows the router's status, caps and own record
#include "netdb/RouterHashClassifier.h"
#include "util/ThreadName.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"

namespace i2p {
namespace data {

NetDb netdb;

namespace {

// A future that holds no task counts as finished, so the first run of a job passes; the wait of 0
// seconds only polls.
bool FutureFinished(std::future<void>& f) {
  if (!f.valid()) return true;
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Takes the result of a finished task; rethrows what the task threw.
void Collect(std::future<void>& f) {
  // get() also empties the future, so collecting the same one again does nothing.
  if (f.valid()) f.get();
}

// The XOR distance of two hashes, compared as big-endian numbers.
IdentHash XorDistance(const IdentHash& a, const IdentHash& b) {
  IdentHash d;
  for (size_t i = 0; i < 32; i++) d.data()[i] = a.data()[i] ^ b.data()[i];
  return d;
}

}  // namespace

IdentHash NetDbRoutingKey(const IdentHash& key, bool nextDay) { return CreateRoutingKey(key, nextDay); }

// The empty environment is filled with defaults at once, so the hooks can be called even if no
// owner ever sets them.
NetDb::NetDb() : m_Storage("netDb", "r", "routerInfo-", "dat"), m_Rng(uint32_t(i2p::util::ClockSeed())) {
  SetEnvironment({});
}

NetDb::~NetDb() {
  Stop();
  // The family store installed by Start points at a member of this object, so it is taken away
  // before the members go.
  if (this == &netdb) SetRouterInfoFamilyStore(nullptr);
}

// Gives a default to each empty hook, which is why the rest of the code calls them without a test.
// The whole set is replaced: a hook left out of a second call falls back to its default, not to
// the one set before. The assignment takes no lock while the thread reads the hooks, so this
// belongs before Start.
void NetDb::SetEnvironment(NetDbEnvironment env) {
  if (!env.transportsReady)
    env.transportsReady = [] { return i2p::transport::transports.IsOnline() && i2p::transport::transports.IsRunning(); };
  if (!env.numPeers) env.numPeers = [] { return i2p::transport::transports.GetNumPeers(); };
  if (!env.isConnected) env.isConnected = [](const IdentHash&) { return false; };
  if (!env.isTrustedRouter)
    env.isTrustedRouter = [](const IdentHash& h) { return i2p::transport::transports.IsTrustedRouter(h); };
  // A rate of 0 counts as below 10 percent. Together with the default profileHasHistory, which
  // says no, it makes GetExploratoryNonFloodfill select nothing until real hooks are given.
  if (!env.tunnelCreationSuccessRate) env.tunnelCreationSuccessRate = [] { return 0.0; };
  // An uptime of 0 keeps the age-based expiry of SaveUpdated off.
  if (!env.uptime) env.uptime = [] { return uint64_t(0); };
  if (!env.isFloodfill) env.isFloodfill = [] { return false; };
  if (!env.ownRouterInfo) env.ownRouterInfo = [] { return std::shared_ptr<RouterInfo>(); };
  if (!env.profileIsUnreachable) env.profileIsUnreachable = [](const RouterInfo&) { return false; };
  if (!env.profileHasHistory) env.profileHasHistory = [](const RouterInfo&) { return false; };
  if (!env.profileUnreachable) env.profileUnreachable = [](const RouterInfo&, bool) {};
  if (!env.requestComplete) env.requestComplete = [](const IdentHash&, std::shared_ptr<RouterInfo>) {};
  if (!env.reseed) env.reseed = [this] { Reseed(); };
  if (!env.handleDatabaseStore)
    env.handleDatabaseStore = [this](std::shared_ptr<const I2NPMessage> m) { HandleDatabaseStoreMsg(std::move(m)); };
  if (!env.handleDatabaseLookup)
    env.handleDatabaseLookup = [this](std::shared_ptr<const I2NPMessage> m) { HandleDatabaseLookupMsg(std::move(m)); };
  if (!env.persistProfiles) env.persistProfiles = [] {};
  if (!env.deleteObsoleteProfiles) env.deleteObsoleteProfiles = [] {};
  if (!env.applyProfileUpdates) env.applyProfileUpdates = [] {};
  m_Env = std::move(env);
}

// ---------------------------------------------------------------------------------------
// Start, stop, load

void NetDb::Start() {
  {
    // Stop drops the requests object, so a later Start has to make a new one here.
    std::lock_guard<std::mutex> l(m_RequestsMutex);
    if (!m_Requests) m_Requests = std::make_shared<NetDbRequests>(*this);
    m_Requests->Start();
  }
  // search replies reach the process-wide database's requests
  GetI2NPDispatchTargets().netDbPostDatabaseSearchReplyMsg = [](std::shared_ptr<I2NPMessage> msg) {
    netdb.PostDatabaseSearchReplyMsg(std::move(msg));
  };
  m_Storage.SetRoot(i2p::fs::GetDataDirectory());
  m_Storage.Init(GetBase64Alphabet(), 64);
  if (!m_FamiliesLoaded) {
    m_Families.LoadCertificates();
    m_FamiliesLoaded = true;
  }
  // records parsed from now on check their "family.sig" against these families
  if (this == &netdb) SetRouterInfoFamilyStore(&m_Families);
  Load();

  // Reseeds when routers or floodfills are too few, and also when the counts suffice but no stored
  // record passes the hop test against the router's own, for example because no transport is
  // shared.
  const uint16_t threshold = i2p::config::GetOption<uint16_t>("reseed.threshold");
  if (GetNumRouters() < threshold || GetNumFloodfills() < NETDB_MIN_FLOODFILLS)
    m_Env.reseed();
  else if (auto own = m_Env.ownRouterInfo(); own && !GetRandomRouter(own, false, false, false, nullptr))
    m_Env.reseed();

  // A copy of the own record may have come from disk. It is removed first because emplace would
  // keep the old entry, and SaveUpdated recognises the own record by its pointer, so the table has
  // to hold this very object.
  if (auto own = m_Env.ownRouterInfo()) {
    const auto& h = own->GetIdentHash();
    {
      std::lock_guard<std::mutex> l(m_FloodfillsMutex);
      m_Floodfills.Remove(h);
    }
    std::lock_guard<std::mutex> l(m_RouterInfosMutex);
    m_RouterInfos.erase(h);
    m_RouterInfos.emplace(h, own);
    if (m_Env.isFloodfill()) {
      std::lock_guard<std::mutex> l1(m_FloodfillsMutex);
      m_Floodfills.Insert(own);
    }
  }

  m_PersistProfiles = i2p::config::GetOption<bool>("persist.profiles");
  int interval = i2p::config::GetOption<int>("persist.netdbinterval");
  // The option is in seconds and is held within both limits before it becomes milliseconds; a
  // permitted 60 gives 60000.
  if (interval < NETDB_MIN_PERSIST_INTERVAL) interval = NETDB_MIN_PERSIST_INTERVAL;
  if (interval > NETDB_MAX_PERSIST_INTERVAL) interval = NETDB_MAX_PERSIST_INTERVAL;
  m_PersistInterval = uint64_t(interval) * 1000;

  // Set before the thread starts, since Run tests it first and would otherwise end at once.
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

// Ends the requests, then the thread, then waits for the background tasks. Everything that belongs
// to the thread is skipped when it is not running, so a second call, such as the one from the
// destructor, does no harm.
void NetDb::Stop() {
  std::shared_ptr<NetDbRequests> requests;
  {
    std::lock_guard<std::mutex> l(m_RequestsMutex);
    // The pointer is copied so that the requests are stopped outside the mutex, and a GetRequests
    // call made meanwhile does not block.
    requests = m_Requests;
  }
  if (requests) requests->Stop();
  if (m_IsRunning) {
    if (m_PersistProfiles) m_Env.persistProfiles();
    try {
      Collect(m_DeletingProfiles);
    } catch (const std::exception& ex) {
      LogPrint(eLogError, "NetDb: Runtime exception: ", ex.what());
    }
    {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      m_RouterInfos.clear();
    }
    {
      std::lock_guard<std::mutex> l(m_FloodfillsMutex);
      m_Floodfills.Clear();
    }
    {
      std::lock_guard<std::mutex> l(m_QueueMutex);
      // Cleared under the queue mutex because Run tests the flag under it just before waiting.
      // Otherwise the notification could fall between test and wait, and the join would take up to
      // a second longer.
      m_IsRunning = false;
    }
    m_QueueCond.notify_all();
    if (m_Thread) {
      m_Thread->join();
      m_Thread.reset();
    }
    {
      std::lock_guard<std::mutex> l(m_QueueMutex);
      m_Queue.clear();
    }
    std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
    m_LeaseSets.clear();
  }
  // the record save and the profile tasks copy what they need; wait so none outlives us
  for (auto* f : {&m_PersistingRouters, &m_SavingProfiles, &m_ApplyingProfileUpdates, &m_DeletingProfiles}) {
    // Each future has its own try, so an exception from one task does not keep the others from
    // being waited for.
    try {
      Collect(*f);
    } catch (const std::exception& ex) {
      LogPrint(eLogError, "NetDb: Runtime exception: ", ex.what());
    }
  }
  // From here on GetRequests returns null, and the methods that use it do nothing or only log.
  std::lock_guard<std::mutex> l(m_RequestsMutex);
  m_Requests.reset();
}

// Returns a shared copy, so the object outlives a reset in Stop for as long as a caller still uses
// it.
std::shared_ptr<NetDbRequests> NetDb::GetRequests() const {
  std::lock_guard<std::mutex> l(m_RequestsMutex);
  return m_Requests;
}

// Without a requests object the callback is not called at all. The direct argument is only a wish:
// restricted routes or either of the two statuses tested below turn it off.
void NetDb::RequestDestination(const IdentHash& destination,
                               std::function<void(std::shared_ptr<RouterInfo>)> requestComplete, bool direct) {
  auto requests = GetRequests();
  if (!requests) {
    LogPrint(eLogError, "NetDb: Requests is null");
    return;
  }
  const auto status = i2p::context.GetStatus();
  direct = direct && !i2p::transport::transports.RoutesRestricted() && status != eRouterStatusProxy &&
           status != eRouterStatusStan;
  requests->RequestDestination(destination, std::move(requestComplete), direct);
}

void NetDb::PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg) {
  if (auto requests = GetRequests()) requests->PostDatabaseSearchReplyMsg(std::move(msg));
}

// The reseeder is made and its certificates are loaded on the first call only; later calls reuse
// it.
void NetDb::Reseed() {
  if (!m_Reseeder) {
    m_Reseeder = std::make_unique<Reseeder>(GetReseedDatabase());
    m_Reseeder->LoadSignerCertificates();
  }
  m_Reseeder->RunBootstrap();
}

// Starts from empty tables and judges the age of each file against one moment, taken once.
void NetDb::Load() {
  {
    std::lock_guard<std::mutex> l(m_RouterInfosMutex);
    m_RouterInfos.clear();
  }
  {
    std::lock_guard<std::mutex> l(m_FloodfillsMutex);
    m_Floodfills.Clear();
  }
  const uint64_t ts = i2p::util::NowMilliseconds();
  // The paths are collected before the first one is loaded, because LoadRouterInfo may delete
  // files and would otherwise change the directories during the walk.
  std::vector<std::string> files;
  m_Storage.Traverse(files);
  for (const auto& path : files) LoadRouterInfo(path, ts);
  LogPrint(eLogInfo, "NetDb: ", GetNumRouters(), " routers loaded (", GetNumFloodfills(), " floodfils)");
}

// Parses one file and either puts the record into the tables or deletes the file. A file that
// yields no identity skips the name test and is deleted by the last branch.
void NetDb::LoadRouterInfo(const std::string& path, uint64_t ts) {
  auto r = std::make_shared<RouterInfo>(path);
  // A record is kept under the name of its own identity: any other name (a copy, a left-over
  // temporary file) would shadow or be shadowed by the record of that name.
  auto tail = [](const std::string& p) {  // sub-directory and file name
    // Only the last two parts are compared, so the way the root is written does not matter:
    // /a/netDb/rA/x.dat and netDb/rA/x.dat both give rA/x.dat.
    const std::filesystem::path fp(p);
    return fp.parent_path().filename() / fp.filename();
  };
  if (r->GetRouterIdentity() && tail(m_Storage.PathFor(r->GetIdentHash().ToBase64())) != tail(path)) {
    LogPrint(eLogWarning, "NetDb: RI from ", path, " is stored under another name than its identity ",
             r->GetIdentHash().ToBase64(), ". Delete");
    i2p::fs::RemoveFile(path);
    return;
  }
  // A record of a low version is kept only when it is high bandwidth; SaveUpdated applies the same
  // rule to records already in the table.
  if (r->GetRouterIdentity() && !r->IsUnreachable() && r->GetSupportedTransports() &&
      ts < r->GetTimestamp() + NETDB_MAX_STORED_AGE &&
      (r->GetVersion() > int(NETDB_MIN_HIGHBANDWIDTH_VERSION) || r->IsHighBandwidth())) {
    // The bytes are on disk, so memory keeps only the parsed record; PopulateRouterInfoBuffer
    // reads them back when they are needed.
    r->DeleteBuffer();
    r->CancelBufferToDelete();
    bool inserted;
    {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      inserted = m_RouterInfos.emplace(r->GetIdentHash(), r).second;
    }
    // Depends on inserted, so that the trie holds the same object as the table and not a second
    // one of the same hash.
    if (inserted && r->IsFloodfill() && r->IsEligibleFloodfill()) {
      std::lock_guard<std::mutex> l(m_FloodfillsMutex);
      m_Floodfills.Insert(r);
    }
  } else {
    LogPrint(eLogWarning, "NetDb: RI from ", path, " is invalid or too old. Delete");
    i2p::fs::RemoveFile(path);
  }
}

// ---------------------------------------------------------------------------------------
// Records

std::shared_ptr<RouterInfo> NetDb::AddRouterInfo(const uint8_t* buf, size_t len) {
  // The key is the hash of the identity's bytes. A parsed identity would also make a verifier
  // (a key object of the crypto library), which the record's own parse makes again.
  if (!buf) return nullptr;
  // The certificate length stands in the last two bytes of this fixed part, so the part has to be
  // complete before the length is read.
  if (len < DEFAULT_IDENTITY_SIZE) {
    LogPrint(eLogError, "Identity: Buffer length ", len, " is too small");
    return nullptr;
  }
  const size_t identityLen = GetIdentityBufferLen(buf, len);
  if (!identityLen) {
    LogPrint(eLogError, "Identity: Certificate length ", i2p::util::BufBE16(buf + DEFAULT_IDENTITY_SIZE - 2),
             " exceeds buffer length ", len - DEFAULT_IDENTITY_SIZE);
    return nullptr;
  }
  IdentHash ident;
  SHA256(buf, identityLen, ident.data());
  bool updated;
  // The flag is dropped here: the caller may get the stored record though the bytes were older, or
  // a parsed record that was not stored.
  return AddRouterInfo(ident, buf, len, updated);
}

bool NetDb::AddRouterInfo(const IdentHash& ident, const uint8_t* buf, size_t len) {
  bool updated;
  auto r = AddRouterInfo(ident, buf, len, updated);
  // Both parts are needed: an update that leads to the record's removal returns null while the
  // flag is still true, and older bytes return the stored record with the flag false.
  return r && updated;
}

// Once the trie has reached its threshold, a floodfill without history only loses its flag. It
// stays in the router table as an ordinary router, and SetUnreachable can restore the flag later,
// since the published caps remain.
void NetDb::InsertFloodfill(const std::shared_ptr<RouterInfo>& r) {
  std::lock_guard<std::mutex> l(m_FloodfillsMutex);
  if (m_Floodfills.GetSize() >= size_t(NETDB_NUM_FLOODFILLS_THRESHOLD) && !m_Env.profileHasHistory(*r))
    r->SetFloodfillFlag(false);
  else
    m_Floodfills.Insert(r);
}

// Tells both the requests and the hook that the search for ident has ended; a null record means
// that it ended without one.
void NetDb::RequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r) {
  // only posts to the requests loop: safe under the routers mutex
  if (auto requests = GetRequests()) requests->RequestComplete(ident, r);
  m_Env.requestComplete(ident, std::move(r));
}

// Updates the stored record in place or parses and adds a new one. Null comes back for a refused
// size, an exhausted pool or a record dropped after its update. Otherwise the result is the stored
// record, or a parsed one that failed a test and is in no table.
std::shared_ptr<RouterInfo> NetDb::AddRouterInfo(const IdentHash& ident, const uint8_t* buf, size_t len,
                                                 bool& updated) {
  updated = true;
  // Tested before anything is copied, since the bytes later go into a pool buffer.
  if (!buf || len > MAX_RI_BUFFER_SIZE) {
    LogPrint(eLogWarning, "NetDb: RouterInfo of ", len, " bytes is refused");
    updated = false;
    return nullptr;
  }
  const uint64_t now = i2p::util::NowMilliseconds();
  auto r = FindRouter(ident);
  if (r) {
    // bytes carrying another identity never replace the stored record
    auto identity = r->GetRouterIdentity();
    const size_t identityLen = identity ? identity->GetFullLen() : 0;
    // The record begins with its identity, so the stored identity is written out and compared with
    // the first bytes of buf; a buffer shorter than that identity is refused as well.
    std::vector<uint8_t> own(identityLen);
    if (identity) identity->ToBuffer(own.data(), own.size());
    if (!identity || len < identityLen || std::memcmp(own.data(), buf, identityLen) != 0) {
      LogPrint(eLogWarning, "NetDb: RouterInfo for ", ident.ToBase64(), " carries another identity. Refused");
      updated = false;
      return r;
    }
    if (r->IsNewer(buf, len)) {
      // Taken before the update, which may change the flag on the same object.
      const bool wasFloodfill = r->IsFloodfill();
      std::unique_lock<std::mutex> l(m_RouterInfosMutex);
      // Done under the table's mutex because PickRandomRouter and ForEachRouterInfo look at
      // records while holding it.
      if (!r->UpdateFromBuffer(buf, len)) {
        updated = false;
        // Unlocked before the hook runs: the hook may call FindRouter, which takes the same mutex,
        // and a std::mutex must not be locked twice by one thread.
        l.unlock();
        RequestComplete(ident, r);
        return r;
      }
      if (!r->IsUnreachable() && r->GetTimestamp() <= now + NETDB_MAX_FUTURE_TIMESTAMP) {
        l.unlock();
        LogPrint(eLogInfo, "NetDb: RouterInfo updated: ", ident.ToBase64());
        // The object and its hash stay the same through an update, so the trie needs work only
        // when the floodfill flag has changed.
        if (wasFloodfill != r->IsFloodfill()) {
          LogPrint(eLogDebug, "NetDb: RouterInfo floodfill status updated: ", ident.ToBase64());
          if (wasFloodfill) {
            std::lock_guard<std::mutex> l1(m_FloodfillsMutex);
            m_Floodfills.Remove(ident);
          } else if (r->IsEligibleFloodfill())
            InsertFloodfill(r);
        }
      } else {
        // The update left the record unreachable or dated too far ahead, so it leaves both
        // structures and the waiting request gets null.
        m_RouterInfos.erase(ident);
        if (wasFloodfill) {
          std::lock_guard<std::mutex> l1(m_FloodfillsMutex);
          m_Floodfills.Remove(ident);
        }
        l.unlock();
        RequestComplete(ident, nullptr);
        return nullptr;
      }
    } else {
      // Calls off a release of the buffer that SaveUpdated may have scheduled.
      r->CancelBufferToDelete();
      LogPrint(eLogDebug, "NetDb: RouterInfo is older: ", ident.ToBase64());
      updated = false;
    }
  } else {
    auto* raw = m_RouterInfoBuffersPool.Acquire();
    if (!raw) {
      updated = false;
      return nullptr;
    }
    // The deleter returns the buffer to this object's pool, so the records and buffers handed out
    // must be gone before the NetDb is.
    auto buffer =
        std::shared_ptr<RouterInfo::Buffer>(raw, [this](RouterInfo::Buffer* b) { m_RouterInfoBuffersPool.Release(b); });
    std::memcpy(buffer->data(), buf, len);
    r = std::make_shared<RouterInfo>(std::move(buffer), len);
    const uint64_t ts = r->GetTimestamp();
    if (!r->GetRouterIdentity() || r->GetIdentHash() != ident) {
      // the key of a store must be the record's own hash
      LogPrint(eLogWarning, "NetDb: RouterInfo stored under ", ident.ToBase64(), " is not that router's. Refused");
      updated = false;
      // Returns without RequestComplete: another router's record does not answer the request for
      // ident, which stays open.
      return r;
    }
    // The limit on age counts only after a certain uptime, so a router that has just started still
    // takes older records. The limit on future dates applies from the beginning.
    if (r->IsUnreachable() || !r->GetSupportedTransports() ||
        (r->IsFloodfill() && m_Env.profileIsUnreachable(*r)) || ts >= now + NETDB_MAX_FUTURE_TIMESTAMP ||
        (ts + NETDB_MAX_EXPIRATION_TIMEOUT <= now && m_Env.uptime() >= NETDB_NEW_RECORD_MAX_AGE_UPTIME)) {
      LogPrint(eLogWarning, "NetDb: RouterInfo can't be updated ", ident.ToBase64());
      updated = false;
    } else {
      bool inserted;
      {
        std::lock_guard<std::mutex> l(m_RouterInfosMutex);
        // The parse ran without the mutex, so another thread may have added the same router since
        // FindRouter. Its record stays, and the one made here is returned but not stored.
        inserted = m_RouterInfos.emplace(ident, r).second;
      }
      if (!inserted) {
        LogPrint(eLogWarning, "NetDb: Duplicated RouterInfo ", ident.ToBase64());
        updated = false;
      } else {
        LogPrint(eLogInfo, "NetDb: RouterInfo added: ", ident.ToBase64());
        if (r->IsFloodfill() && r->IsEligibleFloodfill()) InsertFloodfill(r);
      }
    }
  }
  // Reached with older or refused records too, so updated does not tell whether the request was
  // completed.
  RequestComplete(ident, r);
  return r;
}

std::shared_ptr<RouterInfo> NetDb::FindRouter(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  auto it = m_RouterInfos.find(ident);
  return it != m_RouterInfos.end() ? it->second : nullptr;
}

// Besides the mark, this restores a floodfill that InsertFloodfill had turned into an ordinary
// router: its caps still name it one, and by now it has a history. The profile hook runs before
// the history is asked for.
void NetDb::SetUnreachable(const IdentHash& ident, bool unreachable) {
  auto r = FindRouter(ident);
  if (!r) return;
  r->SetUnreachable(unreachable);
  m_Env.profileUnreachable(*r, unreachable);
  if (!unreachable && (r->GetCaps() & RouterInfo::eFloodfill) && !r->IsFloodfill() && r->IsEligibleFloodfill() &&
      m_Env.profileHasHistory(*r)) {
    r->SetFloodfillFlag(true);
    std::lock_guard<std::mutex> l(m_FloodfillsMutex);
    m_Floodfills.Insert(r);
  }
}

void NetDb::ExcludeReachableTransports(const IdentHash& ident, uint8_t transports) {
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  auto it = m_RouterInfos.find(ident);
  if (it != m_RouterInfos.end() && it->second) it->second->RemoveReachableTransports(transports);
}

// The counterpart of the buffer release: reads the bytes from the record's file. False means a
// null record or a file that gave no buffer.
bool NetDb::PopulateRouterInfoBuffer(std::shared_ptr<RouterInfo> r) {
  if (!r) return false;
  if (r->GetBuffer()) return true;
  return r->LoadBuffer(m_Storage.PathFor(r->GetIdentHash().ToBase64())) != nullptr;
}

// The visitor runs under the table's mutex, so it must not call FindRouter, AddRouterInfo or
// another method that takes it, or the thread locks itself out.
void NetDb::ForEachRouterInfo(const std::function<void(std::shared_ptr<const RouterInfo>)>& visitor) {
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  for (const auto& it : m_RouterInfos) visitor(it.second);
}

void NetDb::DropAllRouterInfos() {
  {
    std::lock_guard<std::mutex> l(m_RouterInfosMutex);
    m_RouterInfos.clear();
  }
  std::lock_guard<std::mutex> l(m_FloodfillsMutex);  // a dropped record is no floodfill either
  m_Floodfills.Clear();
}

// Reads the files, not the table, so no mutex is held. The visitor gets a temporary record for
// each file without a test and has to check it.
void NetDb::VisitStoredRouterInfos(const std::function<void(std::shared_ptr<const RouterInfo>)>& visitor) {
  m_Storage.Iterate([&visitor](const std::string& path) { visitor(std::make_shared<const RouterInfo>(path)); });
}

size_t NetDb::VisitRandomRouterInfos(const std::function<bool(std::shared_ptr<const RouterInfo>)>& filter,
                                     const std::function<void(std::shared_ptr<const RouterInfo>)>& visitor,
                                     size_t n) {
  // Each pick starts at a random place and takes the first accepted record from there to the end,
  // without wrapping round. Of 10 records, a start of 7 tests only places 7, 8 and 9. After three
  // misses the pick is given up, so fewer than n may be found, and the same record may be found
  // twice.
  std::vector<std::shared_ptr<const RouterInfo>> found;
  int attempts = 3;
  while (n > 0) {
    bool got = false;
    {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      if (!m_RouterInfos.empty()) {
        size_t start;
        {
          std::lock_guard<std::mutex> l1(m_RngMutex);
          start = m_Rng() % m_RouterInfos.size();
        }
        size_t i = 0;
        for (const auto& it : m_RouterInfos) {
          if (i++ < start) continue;
          if (it.second && filter(it.second)) {
            found.push_back(it.second);
            got = true;
            break;
          }
        }
      }
    }
    if (got) {
      n--;
      attempts = 3;
      continue;
    }
    if (--attempts == 0) {
      n--;
      attempts = 3;
    }
  }
  // Called after the mutex is released, so the visitor may use the database; the filter ran under
  // the mutex and may not.
  for (const auto& r : found) visitor(r);
  return found.size();
}

// ---------------------------------------------------------------------------------------
// Router selection

std::shared_ptr<const RouterInfo> NetDb::PickRandomRouter(const std::function<bool(const RouterInfo&)>& filter) const {
  // Tries a random place first, then a window around it, then the part before and the part after,
  // so null means that no record was usable. The filter runs under the table's mutex and must not
  // call a method that takes it.
  if (!GetNumRouters()) return nullptr;
  uint16_t inds[3];
  RAND_bytes(reinterpret_cast<uint8_t*>(inds), sizeof(inds));
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  const size_t count = m_RouterInfos.size();
  // Asked again under the mutex, since the table may have been emptied after the first test and
  // the remainder by 0 is undefined.
  if (!count) return nullptr;
  auto usable = [&filter](const std::shared_ptr<RouterInfo>& r) { return r && !r->IsUnreachable() && filter(*r); };
  const uint16_t i0 = uint16_t(inds[0] % count);
  auto it = m_RouterInfos.begin();
  std::advance(it, i0);
  if (usable(it->second)) return it->second;
  auto it1 = it;
  // The window opens between half of i0 and i0 and closes at most halfway to the end. With 100
  // records, i0 = 40 and remainders 10 and 30, it runs from (10 + 40) / 2 = 25 up to 40 + 30 / 2 =
  // 55; then 0 to 24 and 55 to 99 follow.
  if (i0) {
    const uint16_t i1 = uint16_t(inds[1] % i0);
    it1 = m_RouterInfos.begin();
    std::advance(it1, (i1 + i0) / 2);
  }
  auto it2 = it;
  // The last place has nothing behind it, and the test also keeps the divisor from being 0.
  if (i0 < count - 1) std::advance(it2, (inds[2] % (count - 1 - i0)) / 2);
  for (auto j = it1; j != it2 && j != m_RouterInfos.end(); ++j)
    if (usable(j->second)) return j->second;
  for (auto j = m_RouterInfos.begin(); j != it1; ++j)
    if (usable(j->second)) return j->second;
  for (auto j = it2; j != m_RouterInfos.end(); ++j)
    if (usable(j->second)) return j->second;
  return nullptr;
}

// Tests whether r can serve as a hop next to c. The conditions are cumulative and the first
// failure ends the test, so a new rule can be added anywhere as an early return.
bool NetDb::IsUsableHop(const RouterInfo& r, const RouterInfo& c, bool reverse, bool endpoint, bool clientTunnel,
                        RouterHashClassifier* classifier, bool checkIsReal, bool highBandwidth) const {
  const bool v4 = r.GetSupportedTransports() & (RouterInfo::eNTCP2V4 | RouterInfo::eSSU2V4);
  // Class bit 2 is kept for endpoints: an endpoint must have it, and an IPv4 router that has it is
  // refused in other places. Without a classifier this test is skipped.
  if (classifier) {
    const int cl = classifier->Classify(r.GetIdentHash());
    if (endpoint && !(cl & 2)) return false;
    if (!endpoint && (cl & 2) && v4) return false;
  }
  if (r.IsHidden()) return false;
  // Compares addresses, so it recognises c only if the table holds that same object.
  if (&r == &c) return false;
  // Normally c has to reach r; in reverse r has to reach c, and r must still be reachable in some
  // way itself. For example, r reachable by mask 1 and c supporting mask 3 share 1 and pass, while
  // masks 1 and 2 share nothing.
  if (!reverse) {
    if (!(r.GetReachableTransports() & c.GetSupportedTransports())) return false;
  } else if (!(c.GetReachableTransports() & r.GetSupportedTransports()) || !r.GetReachableTransports())
    return false;
  if (r.HasNoCommonTransport(c)) return false;
  if (highBandwidth) {
    if (!r.IsHighBandwidth() || r.GetVersion() < NETDB_MIN_HIGHBANDWIDTH_HOP_VERSION) return false;
  } else if (r.GetVersion() < NETDB_MIN_HOP_VERSION)
    return false;
  auto identity = r.GetRouterIdentity();
  if (!identity || identity->GetCryptoKeyType() != i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD) return false;
  if (r.IsCongested(highBandwidth ? true : clientTunnel)) return false;
  // Family 0 means no family, so two routers without one do not count as related. Family and
  // subnet are compared only while the transports ask for it.
  if (i2p::transport::transports.IsCheckReserved() &&
      ((r.GetFamilyID() && r.GetFamilyID() == c.GetFamilyID()) || r.IsSameSubnet(c)))
    return false;
  if (checkIsReal && !m_Env.profileHasHistory(r)) return false;
  if (endpoint && !v4) return false;
  if (endpoint && reverse && !r.IsReachableOverIP(true)) return false;
  return true;
}

std::shared_ptr<const RouterInfo> NetDb::GetRandomRouter(std::shared_ptr<const RouterInfo> compatibleWith,
                                                         bool reverse, bool endpoint, bool clientTunnel,
                                                         RouterHashClassifier* classifier) const {
  if (!compatibleWith) return nullptr;
  // The rate is a fraction: 0.05 * 100 = 5 is below 10, so only routers with a history are taken.
  // This holds for client tunnels alone, and not before the uptime limit has passed.
  const bool checkIsReal =
      clientTunnel && m_Env.tunnelCreationSuccessRate() * 100 < 10 && m_Env.uptime() > NETDB_CHECK_FOR_EXPIRATION_UPTIME;
  return PickRandomRouter([&](const RouterInfo& r) {
    return IsUsableHop(r, *compatibleWith, reverse, endpoint, clientTunnel, classifier, checkIsReal, false);
  });
}

std::shared_ptr<const RouterInfo> NetDb::GetHighBandwidthRandomRouter(std::shared_ptr<const RouterInfo> compatibleWith,
                                                                      bool reverse, bool endpoint,
                                                                      RouterHashClassifier* classifier) const {
  if (!compatibleWith) return nullptr;
  // Here the history rule does not depend on the tunnel's kind, since the caller does not give it.
  const bool checkIsReal =
      m_Env.tunnelCreationSuccessRate() * 100 < 10 && m_Env.uptime() > NETDB_CHECK_FOR_EXPIRATION_UPTIME;
  return PickRandomRouter([&](const RouterInfo& r) {
    return IsUsableHop(r, *compatibleWith, reverse, endpoint, false, classifier, checkIsReal, true);
  });
}

std::shared_ptr<const RouterInfo> NetDb::GetRandomSSU2PeerTestRouter(bool v4, const Excluded& excluded) const {
  return PickRandomRouter([&](const RouterInfo& r) {
    auto identity = r.GetRouterIdentity();
    return !r.IsHidden() && identity && identity->GetCryptoKeyType() == i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD &&
           r.IsSSU2PeerTesting(v4) && !excluded.count(r.GetIdentHash());
  });
}

std::shared_ptr<const RouterInfo> NetDb::GetRandomSSU2Introducer(bool v4, const Excluded& excluded) const {
  return PickRandomRouter([&](const RouterInfo& r) {
    return !r.IsHidden() && r.IsSSU2Introducer(v4) && !excluded.count(r.GetIdentHash());
  });
}

std::shared_ptr<const RouterInfo> NetDb::GetRandomRouterInFamily(int familyID) const {
  // The first test keeps a familyID of 0 from matching the routers that have no family.
  return PickRandomRouter([familyID](const RouterInfo& r) { return r.GetFamilyID() && r.GetFamilyID() == familyID; });
}

std::shared_ptr<const RouterInfo> NetDb::GetRandomRouter() const {
  return PickRandomRouter([](const RouterInfo& r) { return !r.IsHidden(); });
}

std::shared_ptr<const RouterInfo> NetDb::GetClosestFloodfill(const IdentHash& destination, const Excluded& excluded,
                                                             bool nextDay) const {
  // The trie is ordered by plain ident hashes, but the search uses the destination's key of the
  // day, so the same destination leads to other floodfills after the date changes.
  const IdentHash key = CreateRoutingKey(destination, nextDay);
  std::lock_guard<std::mutex> l(m_FloodfillsMutex);
  return m_Floodfills.FindClosest(key, [&](const std::shared_ptr<RouterInfo>& r) {
    return !r->IsUnreachable() && !m_Env.profileIsUnreachable(*r) && !excluded.count(r->GetIdentHash());
  });
}

// Takes the num closest floodfills first and cuts the list afterwards, so with closeThanUsOnly the
// result can be shorter or empty.
std::vector<IdentHash> NetDb::GetClosestFloodfills(const IdentHash& destination, size_t num,
                                                   const Excluded& excluded, bool closeThanUsOnly) const {
  const IdentHash key = CreateRoutingKey(destination);
  std::vector<std::shared_ptr<RouterInfo>> closest;
  {
    std::lock_guard<std::mutex> l(m_FloodfillsMutex);
    closest = m_Floodfills.FindClosestN(key, num, [&](const std::shared_ptr<RouterInfo>& r) {
      return !r->IsUnreachable() && !m_Env.profileIsUnreachable(*r) && !excluded.count(r->GetIdentHash());
    });
  }
  std::vector<IdentHash> res;
  std::optional<IdentHash> ownDistance;
  if (closeThanUsOnly) {
    if (auto own = m_Env.ownRouterInfo()) ownDistance = XORMetric(key, own->GetIdentHash());
  }
  for (const auto& r : closest) {  // closest first
    // The list is sorted, so the first router farther away than ourselves ends it. With distances
    // 3, 5 and 9 and our own at 6, the first two remain. Without an own record nothing is cut.
    if (ownDistance && *ownDistance < XORMetric(key, r->GetIdentHash())) break;
    res.push_back(r->GetIdentHash());
  }
  return res;
}

std::vector<IdentHash> NetDb::GetExploratoryNonFloodfill(const IdentHash& destination, size_t num,
                                                         const Excluded& excluded) {
  std::vector<IdentHash> res;
  // The selection used below is not guarded by a mutex, so calls to this method must not overlap.
  if (!num || !GetNumRouters()) return res;
  const uint64_t now = i2p::util::MonotonicSeconds();
  // The candidates are gathered once per interval and reused in between, so the selection may
  // still name a router that the table has dropped since.
  if (now > m_LastExploratorySelectionUpdateTime + NETDB_EXPLORATORY_SELECTION_UPDATE_INTERVAL) {
    m_ExploratorySelection.clear();
    const bool onlyReal = m_Env.tunnelCreationSuccessRate() * 100 < 10.0;
    std::vector<std::shared_ptr<RouterInfo>> all;
    {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      for (const auto& it : m_RouterInfos) {
        const auto& r = it.second;
        // Goes by the published caps, not by the flag, so a floodfill that lost its flag to the
        // threshold is left out too.
        if (!r || (r->GetCaps() & RouterInfo::eFloodfill)) continue;
        if (onlyReal && !m_Env.profileHasHistory(*r)) continue;
        all.push_back(r);
      }
    }
    if (all.size() <= NETDB_MAX_EXPLORATORY_SELECTION_SIZE)
      m_ExploratorySelection = std::move(all);
    else {
      // selection sampling: keeps table order, each record equally likely
      std::lock_guard<std::mutex> l(m_RngMutex);
      size_t needed = NETDB_MAX_EXPLORATORY_SELECTION_SIZE;
      for (size_t i = 0; i < all.size() && needed; i++) {
        // The chance is what is still needed over what is left: for 2 out of 3 the first record is
        // taken at 2 in 3. Once both numbers are equal every remaining record is taken, so the
        // selection always fills up.
        if (m_Rng() % (all.size() - i) < needed) {
          m_ExploratorySelection.push_back(all[i]);
          needed--;
        }
      }
    }
    m_LastExploratorySelectionUpdateTime = now;
  }
  const IdentHash key = NetDbRoutingKey(destination);
  // Ordered by distance, so the first num entries are the closest. Different hashes have different
  // distances to one key, so no router displaces another.
  std::map<IdentHash, IdentHash> sorted;
  for (const auto& r : m_ExploratorySelection)
    if (!excluded.count(r->GetIdentHash())) sorted.emplace(XorDistance(key, r->GetIdentHash()), r->GetIdentHash());
  for (const auto& [d, h] : sorted) {
    if (res.size() >= num) break;
    res.push_back(h);
  }
  return res;
}

int NetDb::GetNumRouters() const {
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  return int(m_RouterInfos.size());
}

int NetDb::GetNumFloodfills() const {
  std::lock_guard<std::mutex> l(m_FloodfillsMutex);
  return int(m_Floodfills.GetSize());
}

bool NetDb::IsInFloodfills(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_FloodfillsMutex);
  // GetDepth gives -1 for a hash that is not in the trie; the root's depth 0 is a valid find.
  return m_Floodfills.GetDepth(ident) >= 0;
}

// The callbacks hold this object's address, so the result must not be used after the NetDb is
// gone.
ReseedDatabase NetDb::GetReseedDatabase() {
  ReseedDatabase db;
  db.addRouterInfo = [this](const uint8_t* buf, size_t len) {
    // only a record the table holds afterwards counts as imported
    auto r = AddRouterInfo(buf, len);
    // AddRouterInfo may return a record that it did not store, hence the comparison of pointers.
    // Older bytes of a known router return the stored object and so count as well.
    return r && FindRouter(r->GetIdentHash()) == r;
  };
  db.forEachRouterInfo = [this](const std::function<void(const IdentHash&, uint64_t)>& visitor) {
    ForEachRouterInfo([&visitor](std::shared_ptr<const RouterInfo> r) {
      if (r) visitor(r->GetIdentHash(), r->GetTimestamp());
    });
  };
  db.dropAllRouterInfos = [this] { DropAllRouterInfos(); };
  return db;
}

// ---------------------------------------------------------------------------------------
// The "NetDB" thread

void NetDb::PostI2NPMsg(std::shared_ptr<const I2NPMessage> msg) {
  // The message is only queued here and handled later on the thread; what still waits when the
  // thread ends is thrown away by Stop.
  if (!msg) return;
  {
    std::lock_guard<std::mutex> l(m_QueueMutex);
    m_Queue.push_back(std::move(msg));
  }
  m_QueueCond.notify_one();
}

// Each round handles the queued messages and then looks at four timers. They run on the monotonic
// clock, so a change of the system time does not move them.
void NetDb::Run() {
  i2p::util::SetThreadName("NetDB");
  const uint64_t start = i2p::util::MonotonicMilliseconds();
  uint64_t lastSave = start, lastProfiles = start, lastObsolete = start, lastUpdates = start;
  // The first two delays are seconds and are multiplied by 1000 below, the third is milliseconds:
  // a draw of 300 moves the profile save by 300000 ms, but the profile updates by 300 ms.
  uint64_t profilesDelay = 0, obsoleteDelay = 0, updatesDelay = 0;
  bool firstPass = true;
  auto draw = [this](uint32_t mod) {
    std::lock_guard<std::mutex> l(m_RngMutex);
    return uint64_t(m_Rng() % mod);
  };
  while (m_IsRunning) {
    // Stands inside the loop, so an exception from a handler or a collected task costs the rest of
    // this round but does not end the thread.
    try {
      std::list<std::shared_ptr<const I2NPMessage>> msgs;
      {
        std::unique_lock<std::mutex> l(m_QueueMutex);
        // Waits at most a second, so that the timers are looked at without messages too. A wakeup
        // without cause only gives an empty batch.
        if (m_Queue.empty() && m_IsRunning) m_QueueCond.wait_for(l, std::chrono::seconds(1));
        // The whole queue is taken at once, so the handlers run without the mutex and posting
        // threads do not wait for them.
        msgs.swap(m_Queue);
      }
      for (const auto& msg : msgs) {
        const uint8_t type = msg->GetBuffer()[0];
        LogPrint(eLogDebug, "NetDb: Got request with type ", int(type));
        switch (type) {
          case eI2NPDatabaseStore:
            m_Env.handleDatabaseStore(msg);
            break;
          case eI2NPDatabaseLookup:
            m_Env.handleDatabaseLookup(msg);
            break;
          default:
            LogPrint(eLogError, "NetDb: Unexpected message type ", int(type));
        }
      }
      if (!m_IsRunning) break;
      // Messages are handled even before the transports are ready, but saving and the profile jobs
      // wait until then.
      if (!m_Env.transportsReady()) continue;

      const uint64_t now = i2p::util::MonotonicMilliseconds();
      // The save interval counts from the first ready round, not from the thread's start, so no
      // save follows directly after a long wait for the transports.
      if (firstPass) {
        lastSave = now;
        firstPass = false;
      } else if (now >= lastSave + m_PersistInterval) {
        {
          std::lock_guard<std::mutex> l(m_RouterInfosMutex);
          const uint64_t ts = i2p::util::NowSeconds();
          for (auto& it : m_RouterInfos)
            if (it.second) it.second->UpdateIntroducers(ts);
        }
        SaveUpdated();
        ManageLeaseSets();
        lastSave = now;
      }
      if (now >= lastProfiles + NETDB_PROFILES_INTERVAL + profilesDelay * 1000) {
        if (m_PersistProfiles) {
          // Tested first because assigning over the future of a running async task would block
          // this thread until the task ends. A skipped run waits for the next interval, as the
          // time is moved on in either case.
          if (FutureFinished(m_SavingProfiles)) {
            Collect(m_SavingProfiles);
            m_SavingProfiles = std::async(std::launch::async, m_Env.persistProfiles);
          } else
            LogPrint(eLogWarning, "NetDb: Can't persist profiles. Profiles are being saved to disk");
        }
        lastProfiles = now;
        profilesDelay = draw(900);
      }
      if (now >= lastObsolete + NETDB_OBSOLETE_PROFILES_INTERVAL + obsoleteDelay * 1000) {
        if (FutureFinished(m_DeletingProfiles)) {
          Collect(m_DeletingProfiles);
          m_DeletingProfiles = std::async(std::launch::async, m_Env.deleteObsoleteProfiles);
        } else
          LogPrint(eLogWarning, "NetDb: Can't delete profiles. Profiles are being deleted from disk");
        lastObsolete = now;
        obsoleteDelay = draw(2400);
      }
      if (now >= lastUpdates + NETDB_PROFILE_UPDATES_INTERVAL + updatesDelay) {
        if (FutureFinished(m_ApplyingProfileUpdates)) {
          Collect(m_ApplyingProfileUpdates);
          m_ApplyingProfileUpdates = std::async(std::launch::async, m_Env.applyProfileUpdates);
        }
        lastUpdates = now;
        updatesDelay = draw(500);
      }
    } catch (const std::exception& ex) {
      LogPrint(eLogError, "NetDb: Runtime exception: ", ex.what());
    }
  }
}

// Blocks until the running save has ended and passes on its exception, if there was one; without a
// save it returns at once.
void NetDb::WaitForSave() {
  if (m_PersistingRouters.valid()) m_PersistingRouters.wait();
  Collect(m_PersistingRouters);
}

// One pass over the table: schedules buffer releases, collects changed records to write and stale
// ones to delete, starts the writing in the background and then sweeps both structures. While an
// earlier save still runs, the pass is left out and the records keep their updated flags.
void NetDb::SaveUpdated() {
  if (!FutureFinished(m_PersistingRouters)) {
    LogPrint(eLogWarning, "NetDb: Can't save updated routers. Routers are being saved to disk");
    return;
  }
  // Rethrows a failure of the last save, which ends this pass; the future is empty then, so the
  // next pass goes ahead.
  Collect(m_PersistingRouters);

  const int total = GetNumRouters();
  const int totalFloodfills = GetNumFloodfills();
  const uint64_t now = i2p::util::NowMilliseconds();
  const uint64_t uptime = m_Env.uptime();
  const double zombies = i2p::config::GetOption<double>("limits.zombies");
  const double rate = m_Env.tunnelCreationSuccessRate() * 100;
  const bool isFloodfill = m_Env.isFloodfill();
  const auto own = m_Env.ownRouterInfo();

  bool checkForExpiration = total > NETDB_MIN_ROUTERS && uptime > NETDB_CHECK_FOR_EXPIRATION_UPTIME;
  uint64_t expirationTimeout = NETDB_MAX_EXPIRATION_TIMEOUT;
  // For a router that is no floodfill the permitted age shrinks as the table grows: at twice
  // NETDB_MIN_ROUTERS half of the span above the minimum remains, at ten times a tenth. Up to an
  // uptime of 3600 the maximum applies.
  if (checkForExpiration && uptime > 3600)
    expirationTimeout = isFloodfill ? NETDB_MIN_FLOODFILL_EXPIRATION_TIMEOUT
                                    : NETDB_MIN_EXPIRATION_TIMEOUT +
                                          (NETDB_MAX_EXPIRATION_TIMEOUT - NETDB_MIN_EXPIRATION_TIMEOUT) *
                                              NETDB_MIN_ROUTERS / uint64_t(total);
  // With so few peers the fault may lie with our own connection, so unreachable marks are lifted
  // below instead of leading to deletions.
  const bool isOffline = checkForExpiration && m_Env.numPeers() < NETDB_MIN_TRANSPORTS;

  // Works on a copy of the pointers, so that the hooks below are not called with the table's mutex
  // held.
  std::vector<std::shared_ptr<RouterInfo>> snapshot;
  {
    std::lock_guard<std::mutex> l(m_RouterInfosMutex);
    snapshot.reserve(m_RouterInfos.size());
    for (const auto& it : m_RouterInfos) snapshot.push_back(it.second);
  }

  std::list<std::pair<std::string, std::shared_ptr<RouterInfo::Buffer>>> save;
  std::list<std::string> remove;
  int updatedCount = 0, deletedCount = 0, deletedFloodfills = 0;
  for (const auto& r : snapshot) {
    if (!r || r == own) continue;
    const auto& h = r->GetIdentHash();
    // Release takes two passes: one schedules it, a later one carries it out, and
    // CancelBufferToDelete can stop it in between.
    if (r->IsBufferScheduledToDelete()) {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      r->DeleteBuffer();
    }
    if (r->IsUpdated()) {
      if (r->GetBuffer() && !r->IsUnreachable()) {
        std::shared_ptr<RouterInfo::Buffer> copy;
        {
          std::lock_guard<std::mutex> l(m_RouterInfosMutex);
          // The background task gets a copy, since an update could change the record's own buffer
          // while the file is written.
          copy = r->CopyBuffer();
        }
        // A connected router keeps its bytes in memory; the others can get them back from the
        // file.
        if (!m_Env.isConnected(h)) r->ScheduleBufferToDelete();
        if (copy) save.emplace_back(h.ToBase64(), copy);
      }
      r->SetUpdated(false);
      updatedCount++;
      // A record updated since the last pass is not tested for expiry in this one.
      continue;
    }
    if (r->GetBuffer() && now > r->GetTimestamp() + NETDB_BUFFER_RELEASE_AGE) r->ScheduleBufferToDelete();
    if (m_Env.profileIsUnreachable(*r)) r->SetUnreachable(true);
    if (r->IsUnreachable()) {
      // Lifts the mark when deleting would hurt: the tunnel success rate is under the
      // limits.zombies percentage (say 10 against 15), we seem offline, or too few routers or
      // floodfills would remain. The counts fall with each deletion, so a pass stops by itself
      // near the minimum.
      if (zombies > rate || isOffline || total - deletedCount < NETDB_MIN_ROUTERS ||
          (r->IsFloodfill() && totalFloodfills - deletedFloodfills < NETDB_MIN_FLOODFILLS))
        r->SetUnreachable(false);
    }
    if (!r->IsUnreachable()) {
      const uint64_t ts = r->GetTimestamp();
      bool mark = false;
      // Missing transports, a low version and a future date count always, age only while expiry is
      // on. In a large table ordinary routers go at half the age. A floodfill spares those whose
      // routing key shares its first 7 bits: 0x41 ^ 0x40 = 1 stays, 0x42 ^ 0x40 = 2 goes.
      if (!r->GetReachableTransports())
        mark = true;
      else if (r->GetVersion() <= int(NETDB_MIN_HIGHBANDWIDTH_VERSION) && !r->IsHighBandwidth())
        mark = true;
      else if (ts > now + NETDB_MAX_FUTURE_TIMESTAMP) {
        LogPrint(eLogWarning, "NetDb: RouterInfo is from future for ", (ts - now) / 1000, " seconds");
        mark = true;
      } else if (checkForExpiration && now > ts + expirationTimeout)
        mark = true;
      else if (checkForExpiration && total > NETDB_NUM_ROUTERS_THRESHOLD && now > ts + expirationTimeout / 2 &&
               !r->IsHighBandwidth() && !r->IsFloodfill() &&
               (!isFloodfill || !own || (NetDbRoutingKey(h).data()[0] ^ own->GetIdentHash().data()[0]) >= 2))
        mark = true;
      if (!mark) continue;
      r->SetUnreachable(true);
    }
    if (m_Env.isConnected(h) || m_Env.isTrustedRouter(h)) {
      // The mark must be cleared as well, because the sweep at the end goes by the mark and would
      // erase the record.
      r->SetUnreachable(false);
      continue;
    }
    if (r->IsFloodfill()) deletedFloodfills++;
    remove.push_back(h.ToBase64());
    deletedCount++;
    // Once the rest falls below the minimum, age no longer counts against the records that follow.
    if (total - deletedCount < NETDB_MIN_ROUTERS) checkForExpiration = false;
  }

  // The task takes over both lists and uses this object's storage, which is why Stop waits for it.
  if (!save.empty() || !remove.empty())
    m_PersistingRouters = std::async(std::launch::async, &NetDb::PersistRouters, this, std::move(save),
                                     std::move(remove));
  m_RouterInfoBuffersPool.CleanUp();

  if (updatedCount > 0) LogPrint(eLogInfo, "NetDb: Saved ", updatedCount, " new/updated routers");
  if (deletedCount > 0) {
    LogPrint(eLogInfo, "NetDb: Deleting ", deletedCount, " unreachable routers");
    {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      for (auto it = m_RouterInfos.begin(); it != m_RouterInfos.end();) {
        // Goes by the mark, not by the list of names, so each record spared above had to have its
        // mark lifted.
        if (!it->second || it->second->IsUnreachable())
          it = m_RouterInfos.erase(it);
        else
          ++it;
      }
    }
    std::lock_guard<std::mutex> l(m_FloodfillsMutex);
    // Keeps the trie in step with the table and also drops routers that are no longer flagged as
    // floodfills.
    m_Floodfills.Cleanup([](const std::shared_ptr<RouterInfo>& r) { return r->IsFloodfill() && !r->IsUnreachable(); });
  }
}

// Runs in the background without a mutex, on copied buffers and names only. No name is in both
// lists, since an updated record is never put up for deletion in the same pass.
void NetDb::PersistRouters(std::list<std::pair<std::string, std::shared_ptr<RouterInfo::Buffer>>> update,
                           std::list<std::string> remove) {
  for (const auto& [name, buf] : update) RouterInfo::SaveToPath(m_Storage.PathFor(name), buf);
  for (const auto& name : remove) m_Storage.Remove(name);
}

}  // namespace data
}  // namespace i2p
