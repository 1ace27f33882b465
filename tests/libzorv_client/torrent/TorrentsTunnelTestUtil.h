#ifndef ZORV_TESTS_CLIENT_TORRENT_TORRENTS_TUNNEL_TEST_UTIL_H
#define ZORV_TESTS_CLIENT_TORRENT_TORRENTS_TUNNEL_TEST_UTIL_H

// Torrents engines on the streaming tests' two destinations (their loop run by the test), with
// a torrents directory of their own, clocks and random draws set by the test, host names
// resolved from a table, and the datagrams and peer dials they make recorded instead of sent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestEngine.h"
#include "addressbook/AddressBook.h"
#include "streaming/StreamingTestUtil.h"
#include "torrent/TorrentsTunnel.h"
#include "util/Timestamp.h"

namespace torrents_test {

using namespace i2p::torrents;
namespace fs = std::filesystem;

struct SentDatagram {
  i2p::data::IdentHash to;
  uint16_t fromPort, toPort;
  int version;
  std::vector<uint8_t> bytes;
};

struct EngineFixture {
  streamtest::StreamPair p;
  fs::path dir;
  uint64_t nowMs, wallSeconds;
  uint32_t random = 0;
  std::map<std::string, i2p::data::IdentHash> hosts;
  std::vector<SentDatagram> sent;
  std::vector<i2p::data::IdentHash> dials;
  bool sessions = true;  // false: no datagram session can be had
  std::vector<std::shared_ptr<TorrentsTunnel>> engines, started;

  EngineFixture()
      : dir(fs::path(testing::TempDir()) /
            ("zorv-torrents-" + std::to_string(getpid()) + "-" + std::to_string(Counter()++))),
        nowMs(i2p::util::MonotonicMilliseconds()),
        wallSeconds(i2p::util::NowSeconds()) {
    fs::create_directories(dir);
  }
  ~EngineFixture() {
    for (auto& e : started) e->Stop();
    started.clear();
    Run();
    engines.clear();
    Run();
    fs::remove_all(dir);
  }
  static std::atomic<int>& Counter() {
    static std::atomic<int> n{0};
    return n;
  }

  // An engine on destination a (or b) with the hooks of this fixture; started when asked.
  // An engine on destination a (or another) with the hooks of this fixture; started when asked.
  // The trackers text is read at construction, through the router's address book: ".b32.i2p"
  // names resolve there without a lookup.
  std::shared_ptr<TorrentsTunnel> Make(const std::string& trackers = "", bool start = false, bool dht = false,
                                       std::shared_ptr<i2p::client::ClientDestination> dest = nullptr,
                                       const fs::path& torrentsDir = {}) {
    auto e = std::make_shared<TorrentsTunnel>(
        "torrents", dest ? dest : p.a, (torrentsDir.empty() ? dir : torrentsDir).string(), trackers, dht, "", true);
    Hook(*e);
    engines.push_back(e);
    if (start) {
      e->Start();
      started.push_back(e);
    }
    return e;
  }
  void Hook(TorrentsTunnel& e) {
    e.SetClocks([this] { return nowMs; }, [this] { return wallSeconds; });
    e.SetRandom([this] { return random; });
    e.SetResolver([this](std::string_view host) { return Resolve(host); });
    e.SetDatagramSender([this](const i2p::data::IdentHash& to, uint16_t from, uint16_t toPort, int version,
                               const std::vector<uint8_t>& bytes) {
      if (!sessions) return false;
      sent.push_back({to, from, toPort, version, bytes});
      return true;
    });
    e.SetPeerDialer([this](const i2p::data::IdentHash& to, TorrentsTunnel::StreamCallback) { dials.push_back(to); });
  }
  std::shared_ptr<const i2p::client::Address> Resolve(std::string_view host) {
    constexpr std::string_view b32 = ".b32.i2p";
    if (host.size() > b32.size() && host.substr(host.size() - b32.size()) == b32) {
      auto a = std::make_shared<i2p::client::Address>(host.substr(0, host.size() - b32.size()));
      return a->IsValid() ? a : nullptr;
    }
    auto it = hosts.find(std::string(host));
    if (it == hosts.end()) return nullptr;
    return std::make_shared<i2p::client::Address>(it->second);
  }
  static i2p::data::IdentHash Hash(uint8_t b) {
    i2p::data::IdentHash h;
    std::memset(h.data(), b, 32);
    return h;
  }

  // Runs the destinations' loop a little.
  void Run() { p.net.RunFor(std::chrono::milliseconds(20)); }
  // Every disk job posted so far has run.
  static bool DrainDisk(TorrentsTunnel& e) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    boost::asio::post(e.DiskIOService(), [done] { done->set_value(); });
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  // Loop and disk until both are quiet for this test's purposes.
  void Settle(TorrentsTunnel& e) {
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(DrainDisk(e));
      Run();
    }
  }
};

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline std::string Hex(const InfoHash& h) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : h) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

}  // namespace torrents_test

#endif
