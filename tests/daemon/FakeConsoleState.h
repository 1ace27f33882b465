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
  uint64_t now = 1700000000;  // seconds
  int logLevel = 3;
  std::vector<std::string> logLevelsSet;
  int reopens = 0, peerTests = 0, reloads = 0, terminations = 0;
  uint32_t maxTransit = 5000;
  std::map<i2p::data::IdentHash, i2p::data::PrivateKeys> destinations;
  // keyed by text: a pair's ordering would compare ident hashes by address
  std::map<std::string, bool> streams;              // Base32 ":" stream id
  std::map<std::string, uint64_t> remoteLeaseSets;  // Base32 ":" remote Base32 -> expiration

  static std::string Key(const i2p::data::IdentHash& a, const std::string& b) { return a.ToBase32() + ":" + b; }

  i2p::http::ConsoleSettings Settings() const override { return settings; }
  i2p::http::RouterSnapshot Snapshot() const override { return router; }
  uint64_t NowSeconds() const override { return now; }
  uint64_t NowMilliseconds() const override { return now * 1000; }
  void SetAcceptsTunnels(bool accepts) override { router.acceptsTunnels = accepts; }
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
  bool DeleteStream(const i2p::data::IdentHash& ident, uint32_t id) override {
    return destinations.count(ident) && streams.erase(Key(ident, std::to_string(id)));
  }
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
};

}  // namespace zorv_test

#endif
