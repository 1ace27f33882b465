// The book from many threads at once: GetAddress of known, unknown and .b32.i2p names from 8
// threads while a 50,000-line hosts file is imported and lookup answers arrive (run under
// scripts/tsan.sh as well).

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AddressBookTestUtil.h"
#include "util/BigEndian.h"

namespace {

TEST(AddressBookThreads, LookupsDuringALargeImportAndAnswers) {
  desttest::Net net;
  desttest::ScopedDataDir dir;
  booktest::SetOptions({"--persist.addressbook=false"});  // no file per line
  auto dest = desttest::MakeDestination(net, desttest::NewDestinationKeys(), true);
  dest->Start();
  i2p::client::AddressBook book([dest]() -> std::shared_ptr<i2p::client::ClientDestination> { return dest; });
  book.Start();
  auto parent = booktest::NewIdentity();
  book.InsertAddress("parent.i2p", parent->ToBase64());
  const std::string b32 = parent->GetIdentHash().ToBase32() + ".b32.i2p";

  std::vector<std::shared_ptr<const i2p::data::IdentityEx>> idents;
  for (int i = 0; i < 8; i++) idents.push_back(booktest::NewIdentity());
  std::ostringstream hosts;
  for (int i = 0; i < 50000; i++) hosts << "host-" << i << ".i2p=" << idents[size_t(i % 8)]->ToBase64() << "\n";
  const std::string text = hosts.str();

  std::atomic<bool> importing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++)
    readers.emplace_back([&, t] {
      int i = 0;
      while (importing) {
        if (!book.GetAddress("parent.i2p") || !book.GetAddress(b32)) failures++;
        book.GetAddress("host-" + std::to_string((i * 8 + t) % 50000) + ".i2p");
        book.GetAddress("unknown-" + std::to_string(i % 50) + ".parent.i2p");  // a lookup each
        i++;
      }
    });
  std::thread answers([&] {
    const i2p::data::IdentityEx& from = *parent;
    uint8_t buf[44] = {};
    uint32_t nonce = 0;
    while (importing) {
      i2p::util::PutBE32(buf + 4, nonce++);
      buf[8] = 1;
      book.HandleLookupResponse(from, 53, 54, buf, sizeof(buf));
    }
  });
  std::istringstream in(text);
  EXPECT_TRUE(book.LoadHostsFromStream(in, true));
  importing = false;
  for (auto& r : readers) r.join();
  answers.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(book.GetAddress("host-49999.i2p"));
  EXPECT_LE(book.GetNumPendingLookups(), i2p::client::MAX_PENDING_LOOKUPS);
  book.Stop();
  net.Stop(dest);
}

}  // namespace
