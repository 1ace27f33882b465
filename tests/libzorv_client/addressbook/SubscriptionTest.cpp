// Subscription downloads over an I2P stream: the request head byte for byte, the validators of
// the next request, the replies (200 plain and gzip, 304, other codes) and the bodies that fail
// the download (cut, inflating beyond the limit, over the body limit).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "addressbook/AddressBookStorage.h"
#include "addressbook/AddressBookSubscription.h"
#include "BookNetUtil.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::AddressBook;
using i2p::client::AddressBookSubscription;

struct DownloadRow {
  const char* name;
  std::function<std::string(const std::string& hosts)> reply;
  bool ok;
  bool imported;  // new.i2p is in the book afterwards
  std::string log;
};

const DownloadRow kDownloads[] = {
    {"Plain", [](const std::string& h) { return booktest::HttpReply(200, h, "ETag: \"v1\"\r\n"); }, true, true,
     "Addressbook: Got update from "},
    {"GzipInCapitals",
     [](const std::string& h) { return booktest::HttpReply(200, booktest::Gzip(h), "Content-Encoding: GZIP\r\n"); },
     true, true, "Addressbook: Added new host: new.i2p"},
    {"XI2pGzip",
     [](const std::string& h) { return booktest::HttpReply(200, booktest::Gzip(h), "Content-Encoding: x-i2p-gzip\r\n"); },
     true, true, "Addressbook: Added new host: new.i2p"},
    // the body is taken as it came: here plain text, so its names arrive
    {"DeflateIsNotInflated",
     [](const std::string& h) { return booktest::HttpReply(200, h, "Content-Encoding: deflate\r\n"); }, true, true,
     "Addressbook: Got update from "},
    {"Chunked",
     [](const std::string& h) {
       char len[16];
       std::snprintf(len, sizeof(len), "%zx", h.size());
       return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(len) + "\r\n" + h + "\r\n0\r\n\r\n";
     },
     true, true, "Addressbook: Added new host: new.i2p"},
    {"EndedByClose", [](const std::string& h) { return booktest::HttpReply(200, h, "", false); }, true, true,
     "Addressbook: Added new host: new.i2p"},
    {"NotModified", [](const std::string&) { return booktest::HttpReply(304, ""); }, false, false,
     ", code 304"},
    {"OtherCode", [](const std::string&) { return booktest::HttpReply(404, "no"); }, false, false,
     "Addressbook: Response code 404 from "},
    {"CutFile",
     [](const std::string& h) { return booktest::HttpReply(200, h.substr(0, h.size() - 40), "ETag: \"cut\"\r\n"); },
     false, false, "is incomplete"},
    {"GzipBomb",
     [](const std::string&) {
       return booktest::HttpReply(200, booktest::Gzip(std::string(48 << 20, 'a'), 9), "Content-Encoding: gzip\r\n");
     },
     false, false, "Addressbook: Can't gunzip http response"},
    {"BodyOverTheLimit",
     [](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\nabc"; }, false, false,
     "Addressbook: Receive HTTP response exception: "},
};

class SubscriptionDownload : public testing::TestWithParam<DownloadRow> {};

TEST_P(SubscriptionDownload, Reply) {
  booktest::BookNet net;
  booktest::SetOptions({});
  const auto& row = GetParam();
  auto fresh = booktest::NewIdentity();
  const std::string hosts = "old.i2p=" + booktest::NewIdentity()->ToBase64() + "\nnew.i2p=" + fresh->ToBase64() + "\n";
  const std::string reply = row.reply(hosts);  // before: the stream times out in 1.2 s at the scale
  net.server.respond = [&](const std::string&) { return reply; };
  net.SeedIndex();
  AddressBook book(net.Source());
  book.Start();
  AddressBookSubscription sub(book, net.url);
  LogCapture log("info");
  bool ok = !row.ok;
  ASSERT_TRUE(net.RunWhile([&] { ok = sub.Download(); }));
  EXPECT_EQ(ok, row.ok);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, row.log), 1u) << row.log;
  if (LogCapture::Count(lines, row.log) != 1)
    for (const auto& l : lines)
      if (l.find("Addressbook") != std::string::npos) ADD_FAILURE() << l;
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Downloading hosts database from " + net.url), 1u);
  EXPECT_EQ(bool(book.FindAddress("new.i2p")), row.imported);
  EXPECT_EQ(sub.GetIdentHash(), net.pair.b->GetIdentHash());
  // what the schedule makes of it: validators only after a whole file
  book.DownloadComplete(ok, sub.GetIdentHash(), sub.GetEtag(), sub.GetLastModified());
  std::string etag, lm;
  EXPECT_EQ(book.GetStorage()->GetEtag(sub.GetIdentHash(), etag, lm), row.ok);
  EXPECT_EQ(book.GetRetryCount(), row.ok ? 0 : 1);
  book.Stop();
}

INSTANTIATE_TEST_SUITE_P(Table, SubscriptionDownload, testing::ValuesIn(kDownloads),
                         [](const testing::TestParamInfo<DownloadRow>& info) { return info.param.name; });

TEST(SubscriptionRequest, HeadByteForByteAndValidatorsOnTheNextFetch) {
  booktest::BookNet net;
  booktest::SetOptions({});
  const std::string lm = "Tue, 15 Dec 2026 10:00:00 GMT";
  int n = 0;
  net.server.respond = [&](const std::string&) {
    return n++ == 0 ? booktest::HttpReply(200, "", "ETag: \"v1\"\r\nLast-Modified: " + lm + "\r\n")
                    : booktest::HttpReply(304, "");
  };
  net.SeedIndex();
  AddressBook book(net.Source());
  book.Start();
  AddressBookSubscription sub(book, net.url);
  bool first = false, second = true;
  ASSERT_TRUE(net.RunWhile([&] { first = sub.Download(); }));
  ASSERT_TRUE(net.RunWhile([&] { second = sub.Download(); }));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  const std::string host = net.pair.b->GetIdentHash().ToBase32() + ".b32.i2p";
  const std::string common = "GET /hosts.txt HTTP/1.1\r\nHost: " + host +
                             "\r\nUser-Agent: Wget/1.11.4\r\nAccept-Encoding: gzip\r\n"
                             "X-Accept-Encoding: x-i2p-gzip;q=1.0, identity;q=0.5, deflate;q=0, gzip;q=0, *;q=0\r\n";
  ASSERT_EQ(net.server.heads.size(), 2u);
  EXPECT_EQ(net.server.heads[0], common + "Connection: close\r\n\r\n");
  EXPECT_EQ(net.server.heads[1],
            common + "If-None-Match: \"v1\"\r\nIf-Modified-Since: " + lm + "\r\nConnection: close\r\n\r\n");
  // a new subscription object takes the validators from the file once a success saved them
  book.DownloadComplete(true, sub.GetIdentHash(), sub.GetEtag(), sub.GetLastModified());
  AddressBookSubscription again(book, net.url);
  ASSERT_TRUE(net.RunWhile([&] { again.Download(); }));
  ASSERT_EQ(net.server.heads.size(), 3u);
  EXPECT_EQ(net.server.heads[2], net.server.heads[1]);
  book.Stop();
}

// The book's own schedule on scaled timers, started with the validators a 200 saved before (as
// after a restart): the scheduled fetch carries them, gets 304, and as a failure brings the next
// try 5 minutes later (not the 60 s of a retry, the 10 minutes of a second failure or the 720
// minutes after a success), again with the validators. The destinations' stand-in tunnels last
// about 10 minutes at the scale, so the schedule cannot run a 200 and a restart first.
TEST(SubscriptionSchedule, NotModifiedBringsTheNextTryFiveMinutesLater) {
  using Clock = std::chrono::steady_clock;
  booktest::BookNet net;
  booktest::SetOptions({"--addressbook.subscriptions=" + net.url});
  const std::string lm = "Tue, 15 Dec 2026 10:00:00 GMT";
  std::vector<Clock::time_point> at;
  net.server.respond = [&](const std::string&) {
    at.push_back(Clock::now());
    return booktest::HttpReply(304, "");
  };
  net.SeedIndex();
  booktest::WriteFile(booktest::BookPath("etags/" + net.pair.b->GetIdentHash().ToBase32() + ".txt"),
                      "\"v1\"\n" + lm + "\n");
  AddressBook book(net.Source());
  LogCapture log("info");
  const auto start = Clock::now();
  book.Start();
  ASSERT_TRUE(book.IsLoaded());
  ASSERT_TRUE(net.pair.net.RunUntil([&] { return at.size() >= 2; }, std::chrono::seconds(20)));
  const double scale = booktest::kBookTimeScale;
  const double initial = double(i2p::client::INITIAL_SUBSCRIPTION_UPDATE_TIMEOUT) / 1000 / scale;  // 1.8 s
  const double step = double(i2p::client::SUBSCRIPTION_RETRY_STEP) / 1000 / scale;                 // 3 s
  EXPECT_GE(std::chrono::duration<double>(at[0] - start).count(), initial);
  const double gap = std::chrono::duration<double>(at[1] - at[0]).count();
  EXPECT_GE(gap, step);
  EXPECT_LT(gap, 2 * step - 0.5);
  // the second 304 is the second failure in a row
  EXPECT_TRUE(net.pair.net.RunUntil([&] { return book.GetRetryCount() == 2; }, std::chrono::seconds(20)));

  const std::string validators = "If-None-Match: \"v1\"\r\nIf-Modified-Since: " + lm + "\r\n";
  ASSERT_EQ(net.server.heads.size(), 2u);
  EXPECT_NE(net.server.heads[0].find(validators), std::string::npos) << net.server.heads[0];
  EXPECT_NE(net.server.heads[1].find(validators), std::string::npos) << net.server.heads[1];
  book.Stop();
  EXPECT_EQ(LogCapture::Count(log.StopAndRead(), ", code 304"), 2u);
}

TEST(SubscriptionRequest, UnresolvableAndUnparsableLinksFailBeforeAnyStream) {
  booktest::BookNet net;
  booktest::SetOptions({});
  net.SeedIndex();
  AddressBook book(net.Source());
  book.Start();
  LogCapture log("info");
  AddressBookSubscription unknown(book, "http://unknown.i2p/hosts.txt"), bad(book, "");
  EXPECT_FALSE(unknown.Download());
  EXPECT_FALSE(bad.Download());
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Can't resolve unknown.i2p"), 1u);
  EXPECT_TRUE(net.server.heads.empty());
  book.Stop();
}

}  // namespace
