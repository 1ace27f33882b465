#ifndef ZORV_PROFILING_H
#define ZORV_PROFILING_H

// Router profiles: per-router counters of tunnel builds, reachability and sessions, kept in
// one process-wide table keyed by ident hash and saved as small INI files under the data
// directory's "peerProfiles", so that reputation survives restarts for 36 hours.
//
// A profile's fields are guarded by its own mutex: transport threads, the "Tunnels" thread,
// the network database's thread, the tunnel pools and the asynchronous update tasks may
// change the same profile at once.

#include <cstdint>
#include <functional>
#include <future>
#include <istream>
#include <memory>
#include <mutex>

#include <boost/asio/ip/udp.hpp>

#include "data/Identity.h"

namespace i2p {
namespace data {

constexpr uint64_t PEER_PROFILE_EXPIRATION_TIMEOUT = 36 * 60 * 60;  // s: older files and profiles start over
constexpr uint64_t PEER_PROFILE_PERSIST_INTERVAL = 1320;            // s: at most one save per interval
constexpr uint64_t PEER_PROFILE_DECLINED_RECENTLY_INTERVAL = 330;   // s: bad after a declined build
constexpr uint64_t PEER_PROFILE_UNREACHABLE_INTERVAL = 480;         // s: unreachable window
constexpr float PEER_PROFILE_USEFUL_THRESHOLD = 3.0f;               // non-replies that make a profile useful

// INI keys and sections of a profile file
constexpr char PEER_PROFILE_LAST_UPDATE_TIME[] = "lastupdatetime";  // older text form
constexpr char PEER_PROFILE_LAST_UPDATE_TIMESTAMP[] = "lastupdatetimestamp";
constexpr char PEER_PROFILE_LAST_UNREACHABLE_TIME[] = "lastunreachabletime";
constexpr char PEER_PROFILE_SECTION_PARTICIPATION[] = "participation";
constexpr char PEER_PROFILE_SECTION_USAGE[] = "usage";
constexpr char PEER_PROFILE_PARTICIPATION_AGREED[] = "agreed";
constexpr char PEER_PROFILE_PARTICIPATION_DECLINED[] = "declined";
constexpr char PEER_PROFILE_PARTICIPATION_NON_REPLIED[] = "nonreplied";
constexpr char PEER_PROFILE_USAGE_TAKEN[] = "taken";
constexpr char PEER_PROFILE_USAGE_REJECTED[] = "rejected";
constexpr char PEER_PROFILE_USAGE_CONNECTED[] = "connected";
constexpr char PEER_PROFILE_USAGE_DUPLICATED[] = "duplicated";

class RouterProfile {
 public:
  RouterProfile();
  RouterProfile(const RouterProfile&) = delete;
  RouterProfile& operator=(const RouterProfile&) = delete;

  void Save(const IdentHash& identHash);
  void Load(const IdentHash& identHash);
  // Reads a profile file's text (INI) for the named router, as Load does with its file.
  void LoadFromStream(std::istream& in, const std::string& ident);

  bool IsBad();
  bool IsUnreachable();
  bool IsUseful() const;
  bool IsDuplicated() const;

  void TunnelBuildResponse(uint8_t ret);
  void TunnelNonReplied(int numHops);
  void Unreachable(bool unreachable);
  void Connected();
  void Duplicated();

  boost::asio::ip::udp::endpoint GetLastEndpoint() const;
  void SetLastEndpoint(const boost::asio::ip::udp::endpoint& ep);

  // Read-outs (for the console and the tests)
  bool IsUpdated() const;
  uint64_t GetLastUpdateTime() const;
  uint64_t GetLastAccessTime() const;
  uint64_t GetLastDeclineTime() const;
  uint64_t GetLastUnreachableTime() const;
  uint32_t GetTunnelsAgreed() const;
  uint32_t GetTunnelsDeclined() const;
  float GetTunnelsNonReplied() const;
  uint32_t GetTimesTaken() const;
  uint32_t GetTimesRejected() const;
  bool IsConnected() const;

  // Called by the table (table mutex held)
  void SetLastAccessTime(uint64_t ts);
  // PersistProfiles step 1: true when the profile is to be saved now (the persist time is
  // stamped and the updated flag cleared).
  bool TakeForPersist(uint64_t ts);
  // A profile whose last update and last access are older than the interval.
  bool IsIdle(uint64_t ts) const;
  bool IsOutdated(uint64_t ts) const;

 private:
  void UpdateTime();  // mutex held
  bool IsUnreachableLocked(uint64_t ts);

  mutable std::mutex m_Mutex;
  bool m_IsUpdated = false;
  uint64_t m_LastDeclineTime = 0, m_LastUnreachableTime = 0, m_LastUpdateTime, m_LastAccessTime = 0,
           m_LastPersistTime = 0;
  uint32_t m_NumTunnelsAgreed = 0, m_NumTunnelsDeclined = 0;
  float m_NumTunnelsNonReplied = 0;
  uint32_t m_NumTimesTaken = 0, m_NumTimesRejected = 0;
  bool m_HasConnected = false, m_IsDuplicated = false;
  boost::asio::ip::udp::endpoint m_LastEndpoint;
};

void InitProfilesStorage();
std::shared_ptr<RouterProfile> FindOrCreateRouterProfile(const IdentHash& identHash);
bool UpdateRouterProfile(const IdentHash& identHash, std::function<void(std::shared_ptr<RouterProfile>)> update);
bool IsRouterUnreachable(const IdentHash& identHash);
bool IsRouterDuplicated(const IdentHash& identHash);
std::future<void> PersistProfiles();
void SaveProfiles();
std::future<void> DeleteObsoleteProfiles();
std::future<void> ApplyProfileUpdates();

// Number of profiles in memory; and a forced empty table (the queued updates too), for a
// router that starts over.
size_t GetNumProfiles();
void DropProfiles();
// The path of a router's profile file.
std::string GetProfilePath(const IdentHash& identHash);

// What IsBad draws from and compares with. By default: the profiles' own generator (seeded
// from ClockSeed, draws serialised) and the tunnels' precise tunnel-creation success rate.
// Null puts the default back.
void SetProfileRandomSource(std::function<uint32_t()> source);
void SetTunnelCreationSuccessRateSource(std::function<double()> source);

}  // namespace data
}  // namespace i2p

#endif
