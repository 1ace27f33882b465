// The web console's lease sets page over a network database of 10,000 type-1 lease sets: the
// page's build time, and how long the database's lease-set lock is held for it (the longest
// wait of another thread for that lock), against a walk that only copies the references. The page copies under the lock and parses
// afterwards, so its lock time must stay within 2 times that walk; the walk that parses every
// record under the lock is shown for comparison.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ConsolePages.h"
#include "ConsoleState.h"
#include "data/LeaseSet.h"
#include "netdb/NetDb.h"
#include "netdb_common.h"
#include "stats_common.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

using zorv_bench::Seconds;

namespace {

constexpr int kLeaseSets = 10000;
constexpr int kRounds = 7;
volatile size_t g_Sink = 0;

std::vector<uint8_t> LeaseSet1(const i2p::data::PrivateKeys& keys, uint64_t endMs) {
  auto id = keys.GetPublic();
  std::vector<uint8_t> buf(id->GetFullLen());
  id->ToBuffer(buf.data(), buf.size());
  buf.insert(buf.end(), 256, 0x11);
  buf.insert(buf.end(), id->GetSigningPublicKeyLen(), 0);
  buf.push_back(2);
  for (uint32_t tunnelID = 1; tunnelID <= 2; tunnelID++) {
    buf.insert(buf.end(), 32, uint8_t(tunnelID));
    uint8_t b[12];
    i2p::util::PutBE32(b, tunnelID);
    i2p::util::PutBE64(b + 4, endMs);
    buf.insert(buf.end(), b, b + 12);
  }
  const size_t n = buf.size();
  buf.resize(n + id->GetSignatureLen());
  keys.Sign(buf.data(), n, buf.data() + n);
  return buf;
}

// The longest time another thread waited for the database's lease-set lock while f ran: how
// long f held it at once.
template <typename F>
double LongestLockWait(F f) {
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread waiter([&] {
    while (!done.load()) {
      const auto start = std::chrono::steady_clock::now();
      g_Sink = g_Sink + size_t(i2p::data::netdb.GetNumLeaseSets());
      longest = std::max(longest, Seconds(start));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f();
  done = true;
  waiter.join();
  return longest;
}

template <typename F>
double MedianSeconds(F f) {
  std::vector<double> rounds;
  for (int i = 0; i < kRounds; i++) {
    const auto start = std::chrono::steady_clock::now();
    f();
    rounds.push_back(Seconds(start));
  }
  return zorv_bench::Median(rounds);
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  const uint64_t end = i2p::util::NowMilliseconds() + 3600 * 1000;
  for (int i = 0; i < kLeaseSets; i++) {
    const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
    const auto record = LeaseSet1(keys, end);
    i2p::data::netdb.AddLeaseSet(keys.GetPublic()->GetIdentHash(), record.data(), record.size());
  }
  const int held = i2p::data::netdb.GetNumLeaseSets();
  auto state = i2p::http::MakeRouterConsoleState();
  i2p::http::RouterSnapshot router;
  router.floodfill = true;

  auto refsWalk = [] {
    std::vector<std::shared_ptr<i2p::data::LeaseSet>> refs;
    i2p::data::netdb.VisitLeaseSets(
        [&](const i2p::data::IdentHash&, std::shared_ptr<i2p::data::LeaseSet> ls) { refs.push_back(std::move(ls)); });
    g_Sink = g_Sink + refs.size();
  };
  std::vector<double> walkLocks, pageLocks;
  for (int i = 0; i < kRounds; i++) {
    walkLocks.push_back(LongestLockWait(refsWalk));
    pageLocks.push_back(LongestLockWait([&] { g_Sink = g_Sink + state->ListNetDbLeaseSets().size(); }));
  }
  const double walkLock = zorv_bench::Median(walkLocks), pageLock = zorv_bench::Median(pageLocks);
  size_t pageBytes = 0;
  const double page = MedianSeconds([&] {
    std::ostringstream s;
    i2p::http::ShowLeasesSets(s, *state, router);
    pageBytes = s.str().size();
  });
  const double parseUnderLock = MedianSeconds([] {
    size_t valid = 0;
    i2p::data::netdb.VisitLeaseSets([&](const i2p::data::IdentHash&, std::shared_ptr<i2p::data::LeaseSet> ls) {
      i2p::data::LeaseSet copy(ls->GetBuffer(), ls->GetBufferLen(), true);
      valid += copy.IsValid();
    });
    g_Sink = g_Sink + valid;
  });
  if (held != kLeaseSets) {
    std::printf("unexpected state: %d lease sets held\n", held);
    return 1;
  }
  std::printf("lease sets page over %d lease sets: %zu bytes, built in %.1f ms\n", held, pageBytes, page * 1000);
  std::printf("lock held by a walk copying the references: %.3f ms (baseline)\n", walkLock * 1000);
  std::printf("lock held for the page:                    %.3f ms, %.2f times the baseline (at most 2)\n",
              pageLock * 1000, pageLock / walkLock);
  std::printf("parsing every record under the lock:       %.3f ms, %.1f times the baseline\n",
              parseUnderLock * 1000, parseUnderLock / walkLock);
  return 0;
}
