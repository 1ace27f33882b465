// The book from many threads at once: GetAddress of known, unknown and .b32.i2p names from 8
// threads while a 50,000-line hosts file is imported and lookup answers arrive, both real ones
// (the parent's resolver answers over datagrams on the destinations' loop, which runs on a
// thread of its own) and forged ones handed in from yet another thread. Run under
// scripts/tsan.sh as well.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AddressBookTestUtil.h"
#include "destination/DestinationPair.h"
#include "util/BigEndian.h"

namespace {

TEST(AddressBookThreads, LookupsDuringALargeImportAndAnswers) {
  // a runs the book, b is the destination of parent.i2p and answers for the names of local.csv
  desttest::Pair pair;
  ASSERT_TRUE(pair.Published(pair.a));
  ASSERT_TRUE(pair.Published(pair.b));
  booktest::SetOptions({"--persist.addressbook=false"});  // no file per line
  constexpr int kSubNames = 64;
  std::vector<i2p::data::IdentHash> subs;
  std::string local = "warm.parent.i2p," + booktest::NewIdentity()->GetIdentHash().ToBase32() + "\n";
  for (int i = 0; i < kSubNames; i++) {
    subs.push_back(booktest::NewIdentity()->GetIdentHash());
    local += "sub-" + std::to_string(i) + ".parent.i2p," + subs.back().ToBase32() + "\n";
  }
  booktest::WriteFile(booktest::BookPath("local.csv"), local);
  auto a = pair.a, b = pair.b;
  i2p::client::AddressBook book(
      [a]() -> std::shared_ptr<i2p::client::ClientDestination> { return a; },
      [b](const i2p::data::IdentHash& h) -> std::shared_ptr<i2p::client::ClientDestination> {
        return h == b->GetIdentHash() ? b : nullptr;
      });
  book.Start();
  book.InsertAddress("parent.i2p", b->GetIdentity()->ToBase64());
  book.StartResolvers();
  ASSERT_EQ(book.GetNumResolvers(), 1u);
  const std::string b32 = b->GetIdentHash().ToBase32() + ".b32.i2p";
  // one answer on this thread first, so that the datagram sessions between a and b exist
  EXPECT_FALSE(book.GetAddress("warm.parent.i2p"));
  ASSERT_TRUE(pair.net.RunUntil([&] { return book.FindAddress("warm.parent.i2p") != nullptr; }));

  std::vector<std::shared_ptr<const i2p::data::IdentityEx>> idents;
  for (int i = 0; i < 8; i++) idents.push_back(booktest::NewIdentity());
  std::ostringstream hosts;
  for (int i = 0; i < 50000; i++) hosts << "host-" << i << ".i2p=" << idents[size_t(i % 8)]->ToBase64() << "\n";
  const std::string text = hosts.str();

  // the readers go on until the import has ended and every sub name has its answer (or the
  // time is up)
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, wrong{0}, resolved{0};
  std::thread loop([&] {
    while (!stop) pair.net.RunFor(std::chrono::milliseconds(5));
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++)
    readers.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        if (!book.GetAddress("parent.i2p") || !book.GetAddress(b32)) failures++;
        book.GetAddress("host-" + std::to_string((i * 8 + t) % 50000) + ".i2p");
        // answered "not found", then asked again: now and then only, or the requests would
        // fill the loop faster than it sends them
        if (i % 64 == 0) book.GetAddress("unknown-" + std::to_string((i / 64) % 50) + ".parent.i2p");
        const int k = (i * 8 + t) % kSubNames;
        if (auto addr = book.GetAddress("sub-" + std::to_string(k) + ".parent.i2p"))
          if (addr->identHash != subs[size_t(k)]) wrong++;
      }
    });
  // answers nobody asked for, from a destination that was never asked (refused even when a
  // nonce happens to match), handed in from a thread of their own
  const auto forger = booktest::NewIdentity();
  std::thread unasked([&] {
    uint8_t buf[44] = {};
    std::memset(buf + 8, 0x33, 32);
    for (uint32_t nonce = 0; !stop; nonce++) {
      i2p::util::PutBE32(buf + 4, nonce);
      book.HandleLookupResponse(*forger, 53, 54, buf, sizeof(buf));
    }
  });
  std::istringstream in(text);
  const auto importStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(book.LoadHostsFromStream(in, true));
  const double importSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - importStart).count();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    int n = 0;
    for (int k = 0; k < kSubNames; k++) n += book.FindAddress("sub-" + std::to_string(k) + ".parent.i2p") != nullptr;
    resolved = n;
    if (n == kSubNames) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& r : readers) r.join();
  unasked.join();
  loop.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(resolved.load(), kSubNames) << "answers of the parent's resolver";
  EXPECT_TRUE(book.GetAddress("host-49999.i2p"));
  EXPECT_FALSE(book.FindAddress("unknown-0.parent.i2p"));
  EXPECT_LE(book.GetNumPendingLookups(), i2p::client::MAX_PENDING_LOOKUPS);
  std::cout << "import " << importSeconds << " s, " << resolved << " names answered\n";
  book.Stop();
}

}  // namespace
