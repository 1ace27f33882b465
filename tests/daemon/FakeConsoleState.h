/*
 * Answers the web console from public fields in place of a router. A test fills the fields, hands
 * the object to the console, and afterwards reads what the commands left there. Several setters
 * write the field a getter returns, so stopping tunnel acceptance shows up in the next Snapshot.
 * The command calls look destinations up in one map while the page calls read their own lists and
 * views, and nothing ties these together, so a test fills the ones its request reaches. The fields
 * have no lock, so a test that runs the console on another thread has to order its accesses
 * itself.
 */
#ifndef ZORV_TEST_FAKE_CONSOLE_STATE_H
#define ZORV_TEST_FAKE_CONSOLE_STATE_H

// A console state of fixed values with a settable clock; commands record their effects.

#include <map>
#include <string>
#include <vector>

#include "ConsoleState.h"

namespace zorv_test {

struct FakeConsoleState : i2p::http::ConsoleState {
  i2p::http::ConsoleSettings settings;
  i2p::http::RouterSnapshot router;
  // Both clock calls derive from this field, so moving it by 1 moves NowMilliseconds by 1000. Time
  // stands still until the test changes it.
  uint64_t now = 1700000000;  // seconds
  int logLevel = 3;
  // Names in the order they were passed, unchecked. Setting a level this way leaves logLevel
  // alone, so GetLogLevel goes on returning what the test put there.
  std::vector<std::string> logLevelsSet;
  int reopens = 0, peerTests = 0, reloads = 0, terminations = 0;
  uint32_t maxTransit = 5000;
  // DeleteStream and ExpireRemoteLeaseSet fail for an ident without an entry here, even if their
  // own map has a matching key.
  std::map<i2p::data::IdentHash, i2p::data::PrivateKeys> destinations;
  // keyed by text: a pair's ordering would compare ident hashes by address
  std::map<std::string, bool> streams;              // Base32 ":" stream id
  std::map<std::string, uint64_t> remoteLeaseSets;  // Base32 ":" remote Base32 -> expiration

  // The second part is a decimal stream id for streams and the Base32 of the remote hash for
  // remoteLeaseSets. Tests must build their entries with the same function, or the lookups miss
  // them.
  static std::string Key(const i2p::data::IdentHash& a, const std::string& b) { return a.ToBase32() + ":" + b; }

  i2p::http::ConsoleSettings Settings() const override { return settings; }
  i2p::http::RouterSnapshot Snapshot() const override { return router; }
  uint64_t NowSeconds() const override { return now; }
  uint64_t NowMilliseconds() const override { return now * 1000; }
  void SetAcceptsTunnels(bool accepts) override { router.acceptsTunnels = accepts; }
  // Only stores the number; nothing here counts it down, so a test reads back exactly what the
  // command set.
  void SetGracefulSecondsLeft(int32_t seconds) override { router.gracefulSecondsLeft = seconds; }
  void Terminate() override { terminations++; }
  void PeerTest() override { peerTests++; }
  void ReloadTunnels() override { reloads++; }
  int GetLogLevel() const override { return logLevel; }
  void SetLogLevelByName(const std::string& name) override { logLevelsSet.push_back(name); }
  void ReopenLog() override { reopens++; }
  uint32_t GetMaxTransitTunnels() const override { return maxTransit; }
  void SetMaxTransitTunnels(uint32_t limit) override { maxTransit = limit; }
  bool HasLocalDestination(const i2p::data::IdentHash& ident) const override { return destinations.count(ident); }
  // The erase count becomes the result: 1 for a known stream, 0 when it is absent, so closing the
  // same stream twice succeeds once. With an unknown destination the erase is not reached and the
  // entry stays.
  bool DeleteStream(const i2p::data::IdentHash& ident, uint32_t id) override {
    return destinations.count(ident) && streams.erase(Key(ident, std::to_string(id)));
  }
  // Overwrites the stored time and keeps the entry, so a repeated call succeeds again and the test
  // can read the last value.
  bool ExpireRemoteLeaseSet(const i2p::data::IdentHash& ident, const i2p::data::IdentHash& remote,
                            uint64_t expirationMs) override {
    auto it = remoteLeaseSets.find(Key(ident, remote.ToBase32()));
    if (!destinations.count(ident) || it == remoteLeaseSets.end()) return false;
    it->second = expirationMs;
    return true;
  }
  std::optional<i2p::data::PrivateKeys> GetLocalDestinationKeys(const i2p::data::IdentHash& ident) const override {
    auto it = destinations.find(ident);
    if (it == destinations.end()) return std::nullopt;
    return it->second;
  }

  // Pages.
  std::vector<i2p::data::IdentHash> localDestinations;
  // Looked up apart from localDestinations: an ident listed there without a view here is shown in
  // the list but not found by GetLocalDestination.
  std::map<i2p::data::IdentHash, i2p::http::ConsoleDestination> destinationViews;
  std::optional<std::vector<i2p::http::ConsoleI2CPSession>> i2cpSessions;  // nothing: no I2CP server
  std::map<uint16_t, i2p::http::ConsoleDestination> i2cpDestinations;
  i2p::http::ConsoleTunnels tunnels;
  // Independent of the size of transitTunnels; a test that needs the two to agree sets both.
  int transitCount = 0;
  std::vector<i2p::http::ConsoleTransitTunnel> transitTunnels;
  std::optional<i2p::http::ConsoleTransportSessions> ntcp2;
  std::optional<SessionsReply> ssu2;
  // Mutable because the const SSU2Sessions records it; empty until the first call.
  mutable std::optional<std::chrono::steady_clock::duration> ssu2Wait;  // deadline minus the time of the call
  std::vector<i2p::http::ConsoleStoredLeaseSet> netDbLeaseSets;
  std::optional<std::vector<i2p::http::ConsoleSAMSessionRow>> samSessions;
  std::map<std::string, i2p::http::ConsoleSAMSession> samSessionViews;
  i2p::http::ConsoleServices services;
  i2p::http::ConsoleTorrents torrents;

  std::vector<i2p::data::IdentHash> ListLocalDestinations() const override { return localDestinations; }
  std::optional<i2p::http::ConsoleDestination> GetLocalDestination(const i2p::data::IdentHash& ident) const override {
    auto it = destinationViews.find(ident);
    if (it == destinationViews.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<i2p::http::ConsoleI2CPSession>> ListI2CPSessions() const override { return i2cpSessions; }
  std::optional<i2p::http::ConsoleDestination> GetI2CPDestination(uint16_t id) const override {
    auto it = i2cpDestinations.find(id);
    if (it == i2cpDestinations.end()) return std::nullopt;
    return it->second;
  }
  i2p::http::ConsoleTunnels GetTunnels() const override { return tunnels; }
  int CountTransitTunnels() const override { return transitCount; }
  std::vector<i2p::http::ConsoleTransitTunnel> ListTransitTunnels() const override { return transitTunnels; }
  std::optional<i2p::http::ConsoleTransportSessions> NTCP2Sessions() const override { return ntcp2; }
  std::optional<SessionsReply> SSU2Sessions(std::chrono::steady_clock::time_point deadline) const override {
    // Measured at the call, so it comes out slightly below the wait the caller allowed, and
    // negative if the deadline has already passed.
    ssu2Wait = deadline - std::chrono::steady_clock::now();
    return ssu2;
  }
  std::vector<i2p::http::ConsoleStoredLeaseSet> ListNetDbLeaseSets() const override { return netDbLeaseSets; }
  std::optional<std::vector<i2p::http::ConsoleSAMSessionRow>> ListSAMSessions() const override { return samSessions; }
  std::optional<i2p::http::ConsoleSAMSession> FindSAMSession(const std::string& id) const override {
    auto it = samSessionViews.find(id);
    if (it == samSessionViews.end()) return std::nullopt;
    return it->second;
  }
  i2p::http::ConsoleServices GetServices() const override { return services; }
  i2p::http::ConsoleTorrents GetTorrentsTunnels() const override { return torrents; }
};

}  // namespace zorv_test

#endif
