// The address book: Load and Save of 100,000 names against their raw floors measured in the
// same run (reading the file and splitting its lines; writing the same bytes with the same
// fsync and rename), GetAddress calls per second from 1 and 8 threads, and the worst GetAddress
// latency while a 50,000-line hosts file is imported.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "addressbook/AddressBook.h"
#include "addressbook/AddressBookStorage.h"
#include "data/Identity.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Log.h"

namespace {

using Clock = std::chrono::steady_clock;
// The names saved and loaded, and also the count that both the loaded map and the floor's split
// must reach before any ratio is printed.
constexpr int kNames = 100000;
constexpr int kImportLines = 50000;
constexpr int kRounds = 5;

double Seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the shortest of kRounds runs, so a round slowed by other work on the machine does not
// count. The starting 1e9 seconds only has to exceed any real run. f is called five times and must
// be repeatable.
double Best(const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < kRounds; i++) best = std::min(best, Seconds(f));
  return best;
}

// Writes i into the first four bytes, lowest byte first, so different i give different hashes: 258
// gives 02 01 00 00. The fixed last byte keeps the hash for 0 from being all zeros.
i2p::data::IdentHash HashOf(int i) {
  i2p::data::IdentHash h;
  h.Fill(0);
  for (int b = 0; b < 4; b++) h[b] = uint8_t(i >> (8 * b));
  h[31] = 0x5a;
  return h;
}

// The threads wait on one flag, then each counts its calls over its own 400 ms; the sum is divided
// by that nominal time. names must not be empty, since it is the divisor of the index.
double CallsPerSecond(i2p::client::AddressBook& book, const std::vector<std::string>& names, int threads) {
  std::atomic<bool> go{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> ts;
  const auto duration = std::chrono::milliseconds(400);
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Taken after the flag is seen, so the time spent creating threads is not measured.
      const auto end = Clock::now() + duration;
      uint64_t n = 0;
      // Spreads the starting points so the threads do not ask for the same names in step: with
      // 1000 names thread 1 starts at 919 and thread 2 at 838.
      size_t i = size_t(t) * 7919;
      while (Clock::now() < end) {
        // The clock is read once per 64 calls, which keeps its cost out of the figure; a thread
        // may overrun its end by part of one batch.
        for (int k = 0; k < 64; k++) {
          // A null result ends the program, as a failed lookup would otherwise be counted as a
          // call.
          if (!book.GetAddress(names[i++ % names.size()])) std::abort();
          n++;
        }
      }
      // Added once per thread, so the shared counter causes no contention inside the loop.
      calls += n;
    });
  go = true;
  for (auto& t : ts) t.join();
  return double(calls) / std::chrono::duration<double>(duration).count();
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  // The process id keeps runs at the same time in separate directories.
  const std::string dir = std::filesystem::temp_directory_path() / ("zorv-bench-book-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  i2p::fs::LocateDataDir(dir);
  i2p::fs::CreateDataDirs();
  i2p::config::BuildOptionTable();
  {
    std::vector<std::string> args{"bench"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged while the
    // command line is read.
    for (auto& a : args) argv.push_back(a.data());
    i2p::config::ReadCommandLine(int(argv.size()), argv.data());
    i2p::config::CommitOptions();
    i2p::config::StoreOption<std::string>("addressbook.subscriptions", std::string());
  }

  i2p::client::AddressBookFilesystemStorage storage;
  storage.Init();
  i2p::client::AddressMap map;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; i++) {
    names.push_back("host-" + std::to_string(i) + ".i2p");
    map[names.back()] = std::make_shared<const i2p::client::Address>(HashOf(i));
  }
  const std::string index = i2p::fs::JoinDataDir("addressbook", "addresses.csv");
  const std::string floorPath = i2p::fs::JoinDataDir("addressbook", "floor.csv");

  // Save against writing the same bytes through the same atomic write
  int count = 0;
  // Formatted once outside the timer, so the floor below is the cost of the write alone.
  const std::string bytes = i2p::client::FormatAddressIndex(map, count, nullptr);
  const double saveFloor = Best([&] { i2p::fs::WriteFileAtomic(floorPath, bytes, i2p::fs::kPublicFileMode); });
  const double save = Best([&] { storage.Save(map); });
  // Load against reading the file and splitting its lines
  size_t lines = 0;
  // The views point into data and end with it, so only their count leaves the lambda.
  const double loadFloor = Best([&] {
    std::vector<uint8_t> data;
    i2p::fs::ReadWholeFile(index, data);
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::vector<std::string_view> split;
    split.reserve(kNames);
    for (size_t p = 0; p < text.size();) {
      size_t e = text.find('\n', p);
      // A last line without a newline still counts: "a\nb" and "a\nb\n" both give two lines.
      if (e == std::string_view::npos) e = text.size();
      split.push_back(text.substr(p, e - p));
      p = e + 1;
    }
    lines = split.size();
  });
  i2p::client::AddressMap loaded;
  const double load = Best([&] { storage.Load(loaded); });
  // Both sides must have seen all the names, or the ratio would compare different amounts of work.
  if (loaded.size() != map.size() || lines != map.size()) {
    std::fprintf(stderr, "addressbook: load gave %zu names, floor %zu lines\n", loaded.size(), lines);
    return 1;
  }
  const double mb = double(bytes.size()) / 1e6;
  std::printf("addressbook: %d names, index %.2f MB\n", kNames, mb);
  // The ratio is floor time over measured time, so 1 means as fast as the floor: 0.02 s against
  // 0.04 s prints 0.500.
  std::printf("  Save %.3f of its floor (%.1f MB/s, floor %.1f MB/s; target >= 0.5)\n", saveFloor / save, mb / save,
              mb / saveFloor);
  std::printf("  Load %.3f of its floor (%.1f MB/s, floor %.1f MB/s; target >= 0.1)\n", loadFloor / load, mb / load,
              mb / loadFloor);

  // GetAddress from 1 and 8 threads
  i2p::client::AddressBook book;
  {
    std::ostringstream hosts;
    // One identity serves all 1000 names, so only one key pair is generated.
    auto ident = i2p::data::PrivateKeys::CreateRandomKeys(7, 0, true).GetPublic();
    for (int i = 0; i < 1000; i++) hosts << names[size_t(i)] << "=" << ident->ToBase64() << "\n";
    std::istringstream in(hosts.str());
    book.LoadHostsFromStream(in, false);
  }
  std::vector<std::string> known(names.begin(), names.begin() + 1000), b32;
  // These hashes are not that of the identity loaded above, so the lookups have to be answered
  // from the name itself.
  for (int i = 0; i < 1000; i++) b32.push_back(HashOf(i).ToBase32() + ".b32.i2p");
  for (int threads : {1, 8}) {
    std::printf("  GetAddress, %d thread%s: map names %.0f calls/s, .b32.i2p names %.0f calls/s\n", threads,
                threads > 1 ? "s" : "", CallsPerSecond(book, known, threads), CallsPerSecond(book, b32, threads));
  }

  // the worst GetAddress latency during a 50,000-line import (it holds the book mutex)
  std::string hostsFile;
  {
    std::vector<std::shared_ptr<const i2p::data::IdentityEx>> idents;
    for (int i = 0; i < 16; i++) idents.push_back(i2p::data::PrivateKeys::CreateRandomKeys(7, 0, true).GetPublic());
    std::ostringstream hosts;
    for (int i = 0; i < kImportLines; i++) hosts << "import-" << i << ".i2p=" << idents[size_t(i) % 16]->ToBase64() << "\n";
    hostsFile = hosts.str();
  }
  // Set before the reader starts, so its loop cannot end before the import begins.
  std::atomic<bool> importing{true};
  // Only the reader writes worst, and it is read after join, so it needs no atomic.
  double worst = 0, importTime = 0;
  std::thread reader([&] {
    while (importing) {
      const auto t0 = Clock::now();
      book.GetAddress(known[0]);
      worst = std::max(worst, std::chrono::duration<double>(Clock::now() - t0).count());
    }
  });
  importTime = Seconds([&] {
    std::istringstream in(hostsFile);
    book.LoadHostsFromStream(in, true);
  });
  // Cleared before join, or the reader would never finish; a call still running at this moment is
  // counted too.
  importing = false;
  reader.join();
  std::printf("  import of %d lines %.3f s; worst GetAddress meanwhile %.3f s\n", kImportLines, importTime, worst);
  std::filesystem::remove_all(dir);
  return 0;
}
