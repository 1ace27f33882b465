/*
 * Remembers how other routers behaved, such as tunnel builds accepted, declined or left unanswered
 * and failed connections, and judges from that whether a router should be used now. Profiles live
 * in a table of shared pointers; one missing there is read from its text file on first use and
 * leaves memory again when idle. Updates for a router that is not in memory are queued and applied
 * later by a background task, so the reporting thread does not read files. The table, the update
 * queue and each profile have their own mutex: a profile's may be taken while the table's is held,
 * not the other way round. File writes happen outside all of them.
 */
#include "netdb/Profiling.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <list>
#include <locale>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "util/Base.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/Timestamp.h"
#include "tunnel/Tunnel.h"
#include "util/util.h"

namespace i2p {
namespace data {

namespace {

struct IdentHashHasher {
  size_t operator()(const IdentHash& h) const { return h.GetLL(); }
};

// The root stays empty until InitProfilesStorage sets it; until then Save writes nothing and Load
// leaves the profile as constructed.
i2p::fs::HashedStorage g_ProfilesStorage("peerProfiles", "p", "profile-", "txt");

// Profiles return here when their last shared pointer goes. Never destroyed, so that a
// profile still held by some component at exit has a pool to go back to.
i2p::util::MemoryPoolMt<RouterProfile>& ProfilesPool() {
  static auto* pool = new i2p::util::MemoryPoolMt<RouterProfile>;
  return *pool;
}

using ProfilesTable = std::unordered_map<IdentHash, std::shared_ptr<RouterProfile>, IdentHashHasher>;
using Update = std::function<void(std::shared_ptr<RouterProfile>)>;

// The queue of updates has a mutex of its own, so adding to it does not wait for a walk over the
// table. The two are not held together anywhere.
struct Profiles {
  Profiles() { table.max_load_factor(1.0f); }
  std::mutex mutex;
  ProfilesTable table;
  std::mutex updatesMutex;
  std::list<std::pair<IdentHash, Update>> updates;
};

Profiles& GetProfiles() {
  static auto* profiles = new Profiles;  // outlives every asynchronous task
  return *profiles;
}

// IsBad's draws and the success rate it compares with.
std::mutex g_RandomMutex;
// The generator is not thread-safe, and IsBad may run on several threads at once, so draws go
// through DrawRandom under the mutex.
std::mt19937 g_Generator{uint32_t(i2p::util::ClockSeed())};
std::function<uint32_t()> g_RandomSource;
std::function<double()> g_SuccessRateSource;

uint32_t DrawRandom() {
  std::lock_guard<std::mutex> l(g_RandomMutex);
  // A source set from outside is called with the mutex held, so it must not call
  // SetProfileRandomSource or the other setter, which take the same mutex.
  return g_RandomSource ? g_RandomSource() : uint32_t(g_Generator());
}

double TunnelCreationSuccessRate() {
  std::function<double()> source;
  {
    std::lock_guard<std::mutex> l(g_RandomMutex);
    // Copied and then called without the lock, unlike the random source, so a slow source does not
    // hold up the draws of other threads.
    source = g_SuccessRateSource;
  }
  return source ? source() : i2p::tunnel::tunnels.GetPreciseTunnelCreationSuccessRate();
}

// True when t lies within the interval on either side of now, so a clock set back a little does
// not end the window early. Sums instead of differences keep the unsigned values from wrapping.
// With t = 1000 and an interval of 300, now may be anything from 700 to 1300.
bool InWindow(uint64_t t, uint64_t now, uint64_t interval) { return now <= t + interval && t <= now + interval; }

// "2024-Mar-05 12:30:00", local time, as the oldest profile files hold it.
bool ParseOldTimeText(const std::string& text, uint64_t& ts) {
  if (text.empty()) return false;
  std::tm tm{};
  std::istringstream s(text);
  // Month names such as Mar are parsed by locale, so the classic one is fixed here whatever the
  // process uses.
  s.imbue(std::locale::classic());
  s >> std::get_time(&tm, "%Y-%b-%d %H:%M:%S");
  if (s.fail()) return false;
  // A negative value lets mktime find out whether daylight saving applied on that date; zero would
  // shift summer times by an hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == std::time_t(-1) || t < 0) return false;
  ts = uint64_t(t);
  return true;
}

// A key's value; the default when the key is missing; a value that does not convert raises.
template <typename T>
T ReadValue(const boost::property_tree::ptree& pt, const char* key, T def) {
  // A missing key is normal, as Save leaves out some values, and is kept apart from a damaged one:
  // the exception for the latter ends the whole load in LoadFromStream.
  auto child = pt.get_child_optional(key);
  return child ? child->get_value<T>() : def;
}

}  // namespace

// Starting from now keeps a profile without a file from looking outdated at once.
RouterProfile::RouterProfile() : m_LastUpdateTime(i2p::util::NowSeconds()) {}

// The caller holds the profile's mutex; locking here as well would deadlock, since it is not
// recursive. The flag set here is what makes PersistProfiles pick the profile up.
void RouterProfile::UpdateTime() {
  m_LastUpdateTime = i2p::util::NowSeconds();
  m_IsUpdated = true;
}

// Takes a consistent copy of the values under the mutex, then formats and writes without it, so
// tunnel code reporting to the same profile does not wait for the disk. The time of the last
// decline is not written, so that mark does not survive a restart.
void RouterProfile::Save(const IdentHash& identHash) {
  boost::property_tree::ptree pt;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    pt.put(PEER_PROFILE_LAST_UPDATE_TIMESTAMP, m_LastUpdateTime);
    // Left out when zero; Load reads a missing key as zero again.
    if (m_LastUnreachableTime) pt.put(PEER_PROFILE_LAST_UNREACHABLE_TIME, m_LastUnreachableTime);
    boost::property_tree::ptree participation;
    participation.put(PEER_PROFILE_PARTICIPATION_AGREED, m_NumTunnelsAgreed);
    participation.put(PEER_PROFILE_PARTICIPATION_DECLINED, m_NumTunnelsDeclined);
    // nine significant digits read back to the same float
    std::ostringstream nonReplied;
    // The classic locale writes a point as decimal separator and no digit grouping, so the file
    // reads back the same under another locale.
    nonReplied.imbue(std::locale::classic());
    nonReplied << std::setprecision(9) << m_NumTunnelsNonReplied;
    participation.put(PEER_PROFILE_PARTICIPATION_NON_REPLIED, nonReplied.str());
    boost::property_tree::ptree usage;
    usage.put(PEER_PROFILE_USAGE_TAKEN, m_NumTimesTaken);
    usage.put(PEER_PROFILE_USAGE_REJECTED, m_NumTimesRejected);
    usage.put(PEER_PROFILE_USAGE_CONNECTED, m_HasConnected);
    if (m_IsDuplicated) usage.put(PEER_PROFILE_USAGE_DUPLICATED, true);
    pt.put_child(PEER_PROFILE_SECTION_PARTICIPATION, participation);
    pt.put_child(PEER_PROFILE_SECTION_USAGE, usage);
  }
  if (g_ProfilesStorage.GetRoot().empty()) return;  // storage not set up
  std::ostringstream text;
  try {
    boost::property_tree::write_ini(text, pt);
  } catch (std::exception& ex) {
    LogPrint(eLogError, "Profiling: ", ex.what());
    return;
  }
  std::string error;
  if (!i2p::fs::WriteFileAtomic(g_ProfilesStorage.PathFor(identHash.ToBase64()), text.str(), i2p::fs::kPublicFileMode,
                                &error))
    LogPrint(eLogError, "Profiling: ", error);
}

// In each case that finds no file to read, the profile keeps its constructed values and counts as
// not updated, so merely asking about an unknown router does not create a file for it.
void RouterProfile::Load(const IdentHash& identHash) {
  const std::string ident = identHash.ToBase64();
  if (g_ProfilesStorage.GetRoot().empty()) {  // storage not set up
    std::lock_guard<std::mutex> l(m_Mutex);
    m_IsUpdated = false;
    return;
  }
  const std::string path = g_ProfilesStorage.PathFor(ident);
  if (!i2p::fs::Exists(path)) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_IsUpdated = false;
    LogPrint(eLogWarning, "Profiling: No profile yet for ", ident);
    return;
  }
  std::ifstream f(path);
  if (!f) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_IsUpdated = false;
    LogPrint(eLogError, "Profiling: Can't open ", path);
    return;
  }
  LoadFromStream(f, ident);
}

void RouterProfile::LoadFromStream(std::istream& in, const std::string& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_IsUpdated = false;
  boost::property_tree::ptree pt;
  try {
    boost::property_tree::read_ini(in, pt);
  } catch (std::exception& ex) {
    LogPrint(eLogError, "Profiling: ", ex.what());
    return;
  }
  try {
    // Newer files hold seconds, the oldest ones a text. If neither gives a time, the value from
    // the constructor stays, and the profile counts as just updated.
    auto ts = ReadValue(pt, PEER_PROFILE_LAST_UPDATE_TIMESTAMP, uint64_t(0));
    if (ts)
      m_LastUpdateTime = ts;
    else {
      uint64_t old;
      if (ParseOldTimeText(ReadValue(pt, PEER_PROFILE_LAST_UPDATE_TIME, std::string()), old)) m_LastUpdateTime = old;
    }
    const uint64_t now = i2p::util::NowSeconds();
    // The first test keeps the unsigned difference from wrapping when the file is dated in the
    // future; such a profile is not treated as expired. For an expired one the function returns
    // before reading the counters, so they keep their initial values.
    if (now >= m_LastUpdateTime && now - m_LastUpdateTime >= PEER_PROFILE_EXPIRATION_TIMEOUT) {
      // outdated: start over
      m_LastUpdateTime = now;
      return;
    }
    m_LastUnreachableTime = ReadValue(pt, PEER_PROFILE_LAST_UNREACHABLE_TIME, uint64_t(0));
    auto participation = pt.get_child_optional(PEER_PROFILE_SECTION_PARTICIPATION);
    if (participation) {
      m_NumTunnelsAgreed = ReadValue(*participation, PEER_PROFILE_PARTICIPATION_AGREED, uint32_t(0));
      m_NumTunnelsDeclined = ReadValue(*participation, PEER_PROFILE_PARTICIPATION_DECLINED, uint32_t(0));
      m_NumTunnelsNonReplied = ReadValue(*participation, PEER_PROFILE_PARTICIPATION_NON_REPLIED, 0.0f);
    } else
      LogPrint(eLogWarning, "Profiling: Missing section ", PEER_PROFILE_SECTION_PARTICIPATION, " in profile for ",
               ident);
    auto usage = pt.get_child_optional(PEER_PROFILE_SECTION_USAGE);
    if (usage) {
      m_NumTimesTaken = ReadValue(*usage, PEER_PROFILE_USAGE_TAKEN, uint32_t(0));
      m_NumTimesRejected = ReadValue(*usage, PEER_PROFILE_USAGE_REJECTED, uint32_t(0));
      m_HasConnected = ReadValue(*usage, PEER_PROFILE_USAGE_CONNECTED, false);
      m_IsDuplicated = ReadValue(*usage, PEER_PROFILE_USAGE_DUPLICATED, false);
    } else
      LogPrint(eLogWarning, "Profiling: Missing section ", PEER_PROFILE_SECTION_USAGE, " in profile for ", ident);
  } catch (std::exception& ex) {
    LogPrint(eLogError, "Profiling: Can't read profile ", ident, " :", ex.what());
  }
}

// Zero means that the router agreed to take part in the tunnel; any other code is a refusal.
// Agreement also clears the decline mark, so IsBad stops rejecting the router for a recent refusal
// as soon as it accepts again.
void RouterProfile::TunnelBuildResponse(uint8_t ret) {
  std::lock_guard<std::mutex> l(m_Mutex);
  UpdateTime();
  if (ret > 0) {
    m_NumTunnelsDeclined++;
    m_LastDeclineTime = m_LastUpdateTime;
  } else {
    m_NumTunnelsAgreed++;
    m_LastDeclineTime = 0;
  }
}

// When a build gets no answer the silent hop is not known, so each hop carries an equal share:
// with 3 hops a router gets about 0.33, and three such failures add up to one. Zero or fewer hops
// are refused, as the share would need a division by zero.
void RouterProfile::TunnelNonReplied(int numHops) {
  if (numHops <= 0) return;
  std::lock_guard<std::mutex> l(m_Mutex);
  UpdateTime();
  m_NumTunnelsNonReplied += 1.0f / float(numHops);
  // A router whose silence outweighs all its answers is treated like one that has just declined.
  // The threshold keeps a few shared failures from having that effect on a router with no answers
  // yet.
  if (m_NumTunnelsNonReplied > PEER_PROFILE_USEFUL_THRESHOLD &&
      m_NumTunnelsNonReplied > float(m_NumTunnelsAgreed) + float(m_NumTunnelsDeclined))
    m_LastDeclineTime = m_LastUpdateTime;
}

void RouterProfile::Unreachable(bool unreachable) {
  std::lock_guard<std::mutex> l(m_Mutex);
  UpdateTime();
  // Passing false wipes the mark at once; otherwise it runs out by itself in IsUnreachableLocked.
  m_LastUnreachableTime = unreachable ? m_LastUpdateTime : 0;
}

void RouterProfile::Connected() {
  std::lock_guard<std::mutex> l(m_Mutex);
  UpdateTime();
  m_HasConnected = true;
}

void RouterProfile::Duplicated() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_IsDuplicated = true;
}

// The caller holds the mutex. A mark outside its window is cleared on the way, so asking changes
// the profile, which is why neither this nor IsUnreachable is const.
bool RouterProfile::IsUnreachableLocked(uint64_t ts) {
  if (!m_LastUnreachableTime) return false;
  if (InWindow(m_LastUnreachableTime, ts, PEER_PROFILE_UNREACHABLE_INTERVAL)) return true;
  m_LastUnreachableTime = 0;
  return false;
}

bool RouterProfile::IsUnreachable() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return IsUnreachableLocked(i2p::util::NowSeconds());
}

// Tells whether the profile holds anything worth a file; SaveProfiles skips those that do not.
bool RouterProfile::IsUseful() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_HasConnected || m_NumTunnelsAgreed > 0 || m_NumTunnelsDeclined > 0 ||
         m_NumTunnelsNonReplied >= PEER_PROFILE_USEFUL_THRESHOLD;
}

bool RouterProfile::IsDuplicated() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_IsDuplicated;
}

// Decides whether to pass over the router this time. Fixed reasons come first: unreachable,
// duplicated or declined recently. After them the answer is drawn at random by the router's
// record, so two calls may differ and a poor router still gets a chance now and then. Only a
// decision that reaches the end is counted as taken or rejected; the early returns leave the
// counters alone.
bool RouterProfile::IsBad() {
  const uint64_t now = i2p::util::NowSeconds();
  std::unique_lock<std::mutex> l(m_Mutex);
  if (IsUnreachableLocked(now) || m_IsDuplicated) return true;
  if (m_LastDeclineTime) {
    if (InWindow(m_LastDeclineTime, now, PEER_PROFILE_DECLINED_RECENTLY_INTERVAL)) return true;
    m_LastDeclineTime = 0;
  }
  // Copied so that the checks below work on one consistent set of numbers while other threads go
  // on updating the profile.
  const uint32_t agreed = m_NumTunnelsAgreed, declined = m_NumTunnelsDeclined;
  const float nonReplied = m_NumTunnelsNonReplied;
  l.unlock();  // the draws and the rate are taken outside the profile's mutex

  // A router that never answered is an unknown, and the worse our tunnel builds go, the fewer
  // unknowns are tried. At a success rate of 0.3 the draws 31 to 99 reject, 69 in 100; at 1.0 none
  // does.
  if (!agreed && !declined && double(DrawRandom() % 100) > 100.0 * TunnelCreationSuccessRate()) return true;
  bool bad = false;
  // Widened before adding so that the sum cannot wrap. With 1 agreed and 3 declined the draw is 0
  // to 3, and 2 or 3 reject the router, half of the time; with 3 agreed and 1 declined no draw
  // does.
  const uint64_t e = uint64_t(agreed) + declined;
  if (e > 0)
    bad = agreed < DrawRandom() % e;
  else {
    // Without any answer the whole part of the silent share decides: 0.9 gives 0 and no rejection,
    // 1.5 gives 1 and still none, 3.2 gives 3 and a rejection in two of three draws. The test for
    // zero also guards the modulo.
    const uint32_t k = uint32_t(nonReplied);
    if (k) bad = DrawRandom() % k != 0;
  }
  l.lock();
  if (bad)
    m_NumTimesRejected++;
  else
    m_NumTimesTaken++;
  return bad;
}

boost::asio::ip::udp::endpoint RouterProfile::GetLastEndpoint() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_LastEndpoint;
}

void RouterProfile::SetLastEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_LastEndpoint = ep;
}

// Each getter made from this takes the profile's mutex, so methods that already hold it must read
// the fields directly.
#define PROFILE_GETTER(type, name, field)   \
  type RouterProfile::name() const {        \
    std::lock_guard<std::mutex> l(m_Mutex); \
    return field;                           \
  }
PROFILE_GETTER(bool, IsUpdated, m_IsUpdated)
PROFILE_GETTER(uint64_t, GetLastUpdateTime, m_LastUpdateTime)
PROFILE_GETTER(uint64_t, GetLastAccessTime, m_LastAccessTime)
PROFILE_GETTER(uint64_t, GetLastDeclineTime, m_LastDeclineTime)
PROFILE_GETTER(uint64_t, GetLastUnreachableTime, m_LastUnreachableTime)
PROFILE_GETTER(uint32_t, GetTunnelsAgreed, m_NumTunnelsAgreed)
PROFILE_GETTER(uint32_t, GetTunnelsDeclined, m_NumTunnelsDeclined)
PROFILE_GETTER(float, GetTunnelsNonReplied, m_NumTunnelsNonReplied)
PROFILE_GETTER(uint32_t, GetTimesTaken, m_NumTimesTaken)
PROFILE_GETTER(uint32_t, GetTimesRejected, m_NumTimesRejected)
PROFILE_GETTER(bool, IsConnected, m_HasConnected)
#undef PROFILE_GETTER

void RouterProfile::SetLastAccessTime(uint64_t ts) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_LastAccessTime = ts;
}

// Tests and clears the flag under one lock, so a change arriving after it sets the flag again and
// is saved in a later round. The interval limits how often a busy profile is written.
bool RouterProfile::TakeForPersist(uint64_t ts) {
  std::lock_guard<std::mutex> l(m_Mutex);
  if (!m_IsUpdated || ts <= m_LastPersistTime + PEER_PROFILE_PERSIST_INTERVAL) return false;
  m_LastPersistTime = ts;
  m_IsUpdated = false;
  return true;
}

bool RouterProfile::IsIdle(uint64_t ts) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Either a report or a mere lookup counts as use, so a profile that is only being read stays in
  // memory too.
  return ts > std::max(m_LastUpdateTime, m_LastAccessTime) + PEER_PROFILE_PERSIST_INTERVAL;
}

bool RouterProfile::IsOutdated(uint64_t ts) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return ts >= m_LastUpdateTime + PEER_PROFILE_EXPIRATION_TIMEOUT;
}

// Has to run before profiles are first loaded or saved, since both do without files while the root
// is empty.
void InitProfilesStorage() {
  g_ProfilesStorage.SetRoot(i2p::fs::GetDataDirectory());
  g_ProfilesStorage.Init(i2p::data::GetBase64Alphabet(), 64);
}

std::string GetProfilePath(const IdentHash& identHash) { return g_ProfilesStorage.PathFor(identHash.ToBase64()); }

std::shared_ptr<RouterProfile> FindOrCreateRouterProfile(const IdentHash& identHash) {
  auto& profiles = GetProfiles();
  {
    std::lock_guard<std::mutex> l(profiles.mutex);
    auto it = profiles.table.find(identHash);
    if (it != profiles.table.end()) {
      // Refreshing the access time keeps PersistProfiles from dropping a profile that is still
      // asked for.
      it->second->SetLastAccessTime(i2p::util::NowSeconds());
      return it->second;
    }
  }
  auto profile = ProfilesPool().AcquireSharedMt();
  // Reading the file may be slow, and with the table mutex held it would stall each lookup of any
  // other profile.
  profile->Load(identHash);  // outside the table mutex
  std::lock_guard<std::mutex> l(profiles.mutex);
  auto ins = profiles.table.emplace(identHash, profile);
  (void)ins;  // another thread's profile, when it came first, stays
  return profile;
}

// True when the update ran now or was empty, false when it was queued for ApplyProfileUpdates. The
// update runs without the table mutex, as it locks the profile and may do work of its own.
bool UpdateRouterProfile(const IdentHash& identHash, Update update) {
  if (!update) return true;
  auto& profiles = GetProfiles();
  std::shared_ptr<RouterProfile> profile;
  {
    std::lock_guard<std::mutex> l(profiles.mutex);
    auto it = profiles.table.find(identHash);
    if (it != profiles.table.end()) profile = it->second;
  }
  if (profile) {
    update(profile);
    return true;
  }
  std::lock_guard<std::mutex> l(profiles.updatesMutex);
  profiles.updates.emplace_back(identHash, std::move(update));
  return false;
}

// Looks only at profiles in memory and reads no file, which keeps it quick; a router without a
// loaded profile counts as reachable.
bool IsRouterUnreachable(const IdentHash& identHash) {
  auto& profiles = GetProfiles();
  std::lock_guard<std::mutex> l(profiles.mutex);
  auto it = profiles.table.find(identHash);
  return it != profiles.table.end() && it->second->IsUnreachable();
}

bool IsRouterDuplicated(const IdentHash& identHash) {
  auto& profiles = GetProfiles();
  std::lock_guard<std::mutex> l(profiles.mutex);
  auto it = profiles.table.find(identHash);
  return it != profiles.table.end() && it->second->IsDuplicated();
}

// Saves changed profiles in the background and drops idle ones from memory. The future is invalid
// when there is nothing to save, so check valid() before waiting. Otherwise it comes from
// std::async, whose future waits for the task when destroyed: throwing it away makes the call
// synchronous.
std::future<void> PersistProfiles() {
  const uint64_t now = i2p::util::NowSeconds();
  std::list<std::pair<IdentHash, std::shared_ptr<RouterProfile>>> toSave;
  auto& profiles = GetProfiles();
  {
    std::lock_guard<std::mutex> l(profiles.mutex);
    for (auto it = profiles.table.begin(); it != profiles.table.end();) {
      auto& profile = it->second;
      if (profile->IsUpdated()) {
        // Changed, but written too recently: it stays in the table even when idle, as erasing it
        // now would lose the change.
        if (!profile->TakeForPersist(now)) {
          ++it;
          continue;
        }
        // The list shares ownership, so the profile may be erased from the table just below and
        // still live until its file is written.
        toSave.emplace_back(it->first, profile);
      }
      if (profile->IsIdle(now))
        it = profiles.table.erase(it);
      else
        ++it;
    }
  }
  if (toSave.empty()) return std::future<void>();
  return std::async(std::launch::async, [toSave = std::move(toSave)]() {
    for (auto& [hash, profile] : toSave) profile->Save(hash);
  });
}

// Writes on the calling thread and without regard to the persist interval. The table is copied so
// that its mutex is free during the disk work; only the pointers are copied, so later changes to a
// profile may still get into its file.
void SaveProfiles() {
  ProfilesTable copy;
  auto& profiles = GetProfiles();
  {
    std::lock_guard<std::mutex> l(profiles.mutex);
    copy = profiles.table;
  }
  const uint64_t now = i2p::util::NowSeconds();
  for (auto& [hash, profile] : copy)
    if (profile->IsUseful() && (profile->IsUpdated() || !profile->IsOutdated(now))) profile->Save(hash);
}

// Clears expired profiles from memory at once and their files in the background. Files are judged
// by modification time alone, which avoids opening and parsing each one.
std::future<void> DeleteObsoleteProfiles() {
  const uint64_t now = i2p::util::NowSeconds();
  auto& profiles = GetProfiles();
  {
    std::lock_guard<std::mutex> l(profiles.mutex);
    for (auto it = profiles.table.begin(); it != profiles.table.end();) {
      if (it->second->IsOutdated(now))
        it = profiles.table.erase(it);
      else
        ++it;
    }
  }
  return std::async(std::launch::async, [now]() {
    std::vector<std::string> files;
    try {
      g_ProfilesStorage.Traverse(files);
    } catch (std::exception& ex) {
      LogPrint(eLogError, "Profiling: ", ex.what());
      return;
    }
    for (const auto& path : files) {
      struct stat st;
      if (stat(path.c_str(), &st) != 0) {
        LogPrint(eLogWarning, "Profiling: Can't stat(): ", path);
        continue;
      }
      // In whole seconds this is the same as an age of at least the time-out. The signed types
      // matter: a file dated in the future gets a negative age and stays.
      if (int64_t(now) - int64_t(st.st_mtime) > int64_t(PEER_PROFILE_EXPIRATION_TIMEOUT) - 1) {
        LogPrint(eLogDebug, "Profiling: Removing expired peer profile: ", path);
        std::error_code ec;
        // With an error code the call does not throw, so one file that cannot be removed does not
        // stop the rest.
        std::filesystem::remove(path, ec);
      }
    }
  });
}

// Applies the queued updates in the order they came, loading profiles from file where needed, on a
// task of its own. As with PersistProfiles, an empty queue gives an invalid future.
std::future<void> ApplyProfileUpdates() {
  std::list<std::pair<IdentHash, Update>> updates;
  auto& profiles = GetProfiles();
  {
    std::lock_guard<std::mutex> l(profiles.updatesMutex);
    if (profiles.updates.empty()) return std::future<void>();
    // Swapping empties the shared queue in one step, so the mutex is held only briefly and new
    // updates gather for the next call.
    updates.swap(profiles.updates);
  }
  return std::async(std::launch::async, [updates = std::move(updates)]() {
    for (auto& [hash, update] : updates) update(FindOrCreateRouterProfile(hash));
  });
}

size_t GetNumProfiles() {
  auto& profiles = GetProfiles();
  std::lock_guard<std::mutex> l(profiles.mutex);
  return profiles.table.size();
}

// Forgets all profiles and queued updates without saving or applying them. The contents are
// swapped into locals, so their destructors run after both mutexes are released.
void DropProfiles() {
  auto& profiles = GetProfiles();
  ProfilesTable table;
  std::list<std::pair<IdentHash, Update>> updates;
  {
    std::lock_guard<std::mutex> l(profiles.mutex);
    table.swap(profiles.table);
  }
  {
    std::lock_guard<std::mutex> l(profiles.updatesMutex);
    updates.swap(profiles.updates);
  }
}

// An empty function restores the built-in generator; the setter below works likewise for the
// success rate.
void SetProfileRandomSource(std::function<uint32_t()> source) {
  std::lock_guard<std::mutex> l(g_RandomMutex);
  g_RandomSource = std::move(source);
}

void SetTunnelCreationSuccessRateSource(std::function<double()> source) {
  std::lock_guard<std::mutex> l(g_RandomMutex);
  g_SuccessRateSource = std::move(source);
}

}  // namespace data
}  // namespace i2p
