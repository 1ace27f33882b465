// The book's start and stop with its shared local destination, on scaled timers: what it loads,
// which ETag files stay, the first download from the default subscription, and a stop while a
// download is still running.

#include <gtest/gtest.h>

#include <string>

#include "addressbook/AddressBookStorage.h"
#include "BookNetUtil.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::AddressBook;

struct LifecycleRow {
  const char* name;
  bool enabled;
  bool index;     // addresses.csv holds indexed.i2p
  bool hostsTxt;  // hosts.txt holds fromfile.i2p
  bool hold;      // the server holds the reply until the book is stopping
};

const LifecycleRow kRows[] = {
    {"Disabled", false, true, true, false},
    {"NonEmptyIndex", true, true, true, false},
    {"HostsTxtWhenTheIndexIsEmpty", true, false, true, false},
    {"EmptyIndexNoHostsTxtDownloadsTheDefault", true, false, false, false},
    {"StopDuringADownload", true, false, false, true},
};

class BookLifecycle : public testing::TestWithParam<LifecycleRow> {};

TEST_P(BookLifecycle, Row) {
  booktest::BookNet net;
  const auto& row = GetParam();
  booktest::SetOptions({"--addressbook.enabled=" + std::string(row.enabled ? "true" : "false"),
                        "--addressbook.defaulturl=" + net.url});
  auto indexed = booktest::NewIdentity(), fromFile = booktest::NewIdentity(), downloaded = booktest::NewIdentity();
  const std::string etag = booktest::BookPath("etags/" + net.pair.b->GetIdentHash().ToBase32() + ".txt");
  booktest::WriteFile(etag, "\"e\"\nlm\n");
  if (row.index) booktest::WriteFile(booktest::BookPath("addresses.csv"), "indexed.i2p," + indexed->GetIdentHash().ToBase32() + "\n");
  if (row.hostsTxt) booktest::WriteFile(i2p::fs::JoinDataDir("hosts.txt"), "fromfile.i2p=" + fromFile->ToBase64() + "\n");
  const std::string hosts = "downloaded.i2p=" + downloaded->ToBase64() + "\n";
  net.server.respond = [&](const std::string&) { return row.hold ? std::string() : booktest::HttpReply(200, hosts); };

  LogCapture log("info");
  auto book = std::make_unique<AddressBook>(net.Source());
  book->Start();
  if (!row.enabled) {
    EXPECT_FALSE(book->GetAddress("indexed.i2p"));
    EXPECT_FALSE(net.pair.a->GetDatagramDestination());  // no lookup receiver
    book->Stop();
    EXPECT_EQ(log.Count("Addressbook"), 0);
    EXPECT_TRUE(std::filesystem::exists(etag));
    return;
  }
  EXPECT_TRUE(net.pair.a->GetDatagramDestination());
  EXPECT_EQ(bool(book->FindAddress("indexed.i2p")), row.index);
  EXPECT_EQ(bool(book->FindAddress("fromfile.i2p")), !row.index && row.hostsTxt);
  EXPECT_EQ(book->IsLoaded(), row.index || row.hostsTxt);
  // the ETags go when the index was empty
  EXPECT_EQ(std::filesystem::exists(etag), row.index);

  if (!row.index && !row.hostsTxt) {
    // 180 s (scaled) later the first download goes to the default subscription
    ASSERT_TRUE(net.pair.net.RunUntil([&] { return !net.server.heads.empty(); }, std::chrono::seconds(15)));
    if (row.hold) {
      // the download ends 2 s (scaled) after the stop began
      boost::asio::steady_timer later(net.pair.net.io);
      later.expires_after(i2p::client::ScaledTimer(2000));
      later.async_wait([&](const boost::system::error_code&) {
        net.server.Reply(net.server.held, booktest::HttpReply(200, hosts));
      });
      std::atomic<bool> stopped{false};
      std::thread stopper([&] {
        book->Stop();
        stopped = true;
      });
      EXPECT_TRUE(net.pair.net.RunUntil([&] { return stopped.load(); }, std::chrono::seconds(20)));
      stopper.join();
      const auto lines = log.StopAndRead();
      EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Subscriptions are downloading, abort"), 1u);
      EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Subscriptions download complete"), 1u);
      EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Subscription download timeout"), 0u);
      EXPECT_NE(booktest::ReadFile(booktest::BookPath("addresses.csv")).find("downloaded.i2p,"), std::string::npos);
      return;
    }
    ASSERT_TRUE(net.pair.net.RunUntil([&] { return book->IsLoaded(); }, std::chrono::seconds(15)));
    EXPECT_TRUE(log.WaitFor("Addressbook: Trying to download it from default subscription."));
    EXPECT_EQ(book->GetRetryCount(), 0);
    ASSERT_TRUE(book->GetAddress("downloaded.i2p"));
  }
  book->Stop();
  const std::string index = booktest::ReadFile(booktest::BookPath("addresses.csv"));
  EXPECT_NE(index.find(row.index ? "indexed.i2p," : row.hostsTxt ? "fromfile.i2p," : "downloaded.i2p,"),
            std::string::npos);
  // a second stop finds nothing to do
  book.reset();
}

INSTANTIATE_TEST_SUITE_P(Table, BookLifecycle, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<LifecycleRow>& info) { return info.param.name; });

}  // namespace
