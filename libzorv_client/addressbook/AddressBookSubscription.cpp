/*
 * Downloads hosts files through the shared local destination and merges them into the address
 * book. The update timer picks a subscription and StartDownload runs it on a separate thread,
 * where Download resolves the host, Fetch exchanges request and response, and LoadHostsFromStream
 * merges the lines under the book's mutex. The thread ends in DownloadComplete, which saves the
 * validators after a success and arms the timer again, so each download leads to the next.
 * m_IsLoaded chooses between the default subscription and the configured ones, and m_Downloading
 * keeps two downloads from overlapping.
 */
#include "addressbook/AddressBookSubscription.h"

#include <boost/algorithm/string.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "addressbook/AddressBook.h"
#include "addressbook/AddressBookStorage.h"
#include "addressbook/BoostAsyncStream.h"
#include "destination/Destination.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Gzip.h"
#include "util/HTTP.h"
#include "util/Log.h"
#include "util/ThreadName.h"

namespace i2p {
namespace client {

namespace http = boost::beast::http;

namespace {
// Compressed bytes handed to the inflater at once: one piece inflates to a few MiB at most, so
// a body over the limit is stopped soon after it passes it.
constexpr size_t kInflatePiece = 4096;
}  // namespace

// ---------------------------------------------------------------------------------------
// Hosts files

bool AddressBook::LoadHostsFromStream(std::istream& f, bool isUpdate) {
  // Held for the whole stream and the save at the end. The storage takes its cache mutex inside
  // this one, so code holding the cache mutex must not call into the book.
  std::lock_guard<std::mutex> l(m_AddressBookMutex);
  int numAddresses = 0;
  bool incomplete = false;
  std::string s;
  while (f.peek() != std::char_traits<char>::eof() && std::getline(f, s)) {
    if (s.empty() || s[0] == '#') continue;
    const size_t pos = s.find('=');
    if (pos == std::string::npos) {
      // getline sets eof only when the line had no line feed, so a broken line counts as a cut
      // only if it is the unterminated last one. A broken line in the middle is skipped and the
      // file still counts as complete.
      incomplete = f.eof();
      continue;
    }
    const std::string name = s.substr(0, pos);
    std::string addr = s.substr(pos + 1);
    const size_t comment = addr.find('#');
    // Anything after a '#' is dropped, so "name.i2p=KEY#note" is read as KEY.
    if (comment != std::string::npos) addr.resize(comment);
    // Tested before the general suffix, because these names end in ".i2p" as well and would pass
    // it. The size test keeps the subtraction from wrapping on short names.
    if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".b32.i2p") == 0) {
      LogPrint(eLogError, "Addressbook: Skipped adding of b32 address: ", name);
      continue;
    }
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".i2p") != 0 || !IsValidHostName(name)) {
      LogPrint(eLogError, "Addressbook: Malformed domain: ", name);
      continue;
    }
    auto ident = std::make_shared<i2p::data::IdentityEx>();
    if (!ident->FromBase64(addr)) {
      LogPrint(eLogError, "Addressbook: Malformed address ", addr, " for ", name);
      incomplete = f.eof();
      continue;
    }
    // Counts each well-formed record, also those that change nothing, so a file of known hosts
    // still marks the book as loaded.
    numAddresses++;
    auto it = m_Addresses.find(name);
    if (it == m_Addresses.end()) {
      m_Addresses.emplace(name, std::make_shared<const Address>(ident->GetIdentHash()));
      if (m_Storage) m_Storage->AddAddress(ident);
      // A known name moves to another destination only when the hash differs and the new
      // identity's signing key is not DSA-SHA1. Otherwise the entry stays as it is.
      if (isUpdate) LogPrint(eLogInfo, "Addressbook: Added new host: ", name);
    } else if (it->second && it->second->IsIdentHash() && it->second->identHash != ident->GetIdentHash() &&
               ident->GetSigningKeyType() != i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1) {
      if (m_Storage) {
        m_Storage->AddAddress(ident);
        // Has to come before the map entry is replaced, since the old hash is read from that
        // entry.
        m_Storage->RemoveAddress(it->second->identHash);
      }
      it->second = std::make_shared<const Address>(ident->GetIdentHash());
      LogPrint(eLogInfo, "Addressbook: Updated host: ", name);
    }
  }
  LogPrint(eLogInfo, "Addressbook: ", numAddresses, " addresses processed");
  if (numAddresses > 0) {
    // Addresses from a cut file are kept and saved, but the book doesn't count as loaded through
    // them, so a book that wasn't loaded goes on using the default subscription.
    if (!incomplete) m_IsLoaded = true;
    if (m_Storage) m_Storage->Save(m_Addresses);
  }
  return !incomplete;
}

// ---------------------------------------------------------------------------------------
// The schedule

void AddressBook::LoadSubscriptions() {
  if (!m_Subscriptions.empty()) {
    LogPrint(eLogError, "Addressbook: Subscriptions already loaded");
    return;
  }
  // If this file opens, it alone decides: the config option isn't read, even when the file holds
  // no subscription.
  std::ifstream f(i2p::fs::JoinDataDir("subscriptions.txt"), std::ifstream::in);
  if (f.is_open()) {
    std::string s;
    while (std::getline(f, s)) {
      if (s.empty() || s[0] == '#') continue;
      m_Subscriptions.push_back(std::make_shared<AddressBookSubscription>(*this, s));
    }
    LogPrint(eLogInfo, "Addressbook: ", m_Subscriptions.size(), " subscriptions urls loaded");
    LogPrint(eLogWarning, "Addressbook: subscriptions.txt usage is deprecated, use config file instead");
    return;
  }
  LogPrint(eLogInfo, "Addressbook: Loading subscriptions from config");
  std::string list;
  i2p::config::QueryOption("addressbook.subscriptions", list);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    // Empty items are skipped: "a,,b" gives two subscriptions and an empty option gives none.
    if (comma > pos) m_Subscriptions.push_back(std::make_shared<AddressBookSubscription>(*this, list.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  LogPrint(eLogInfo, "Addressbook: ", m_Subscriptions.size(), " subscriptions urls loaded");
}

void AddressBook::HandleSubscriptionsUpdateTimer(const boost::system::error_code& ecode) {
  // The timer was cancelled or set anew, so this call must not start a download.
  if (ecode == boost::asio::error::operation_aborted) return;
  auto dest = GetSharedLocalDestination();
  if (!dest) {
    LogPrint(eLogWarning, "Addressbook: Missing local destination, skip subscription update");
    return;
  }
  if (m_Downloading.valid()) {
    // Only asks, without waiting. Assigning over the future of a running std::async task would
    // block the timer's thread until that task ends, so the handler comes back later instead.
    if (m_Downloading.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
      ArmUpdateTimer(INITIAL_SUBSCRIPTION_RETRY_TIMEOUT);
      return;
    }
    // Leaves the future invalid, so the next call doesn't take a finished download for a pending
    // one.
    m_Downloading.get();
  }
  if (!dest->IsReady()) {
    ArmUpdateTimer(INITIAL_SUBSCRIPTION_RETRY_TIMEOUT);
    return;
  }
  if (!m_IsLoaded) {
    LogPrint(eLogInfo, "Addressbook: Trying to download it from default subscription.");
    std::string defaultUrl;
    i2p::config::QueryOption("addressbook.defaulturl", defaultUrl);
    if (!m_DefaultSubscription) m_DefaultSubscription = std::make_shared<AddressBookSubscription>(*this, defaultUrl);
    StartDownload(m_DefaultSubscription);
  } else if (!m_Subscriptions.empty()) {
    // One subscription is picked at random per round; the test above keeps the modulus from being
    // zero. With a loaded book and no subscriptions nothing is started and this handler doesn't
    // arm the timer again.
    StartDownload(m_Subscriptions[size_t(rand()) % m_Subscriptions.size()]);
  }
}

void AddressBook::StartDownload(std::shared_ptr<AddressBookSubscription> subscription) {
  // The captured pointer keeps the subscription alive when DownloadComplete drops
  // m_DefaultSubscription in the middle of the task. The book is captured bare and has to outlive
  // the task.
  m_Downloading = std::async(std::launch::async, [this, subscription]() {
    i2p::util::SetThreadName("Addressbook");
    bool ok = false;
    try {
      ok = subscription->Download();
    } catch (const std::exception& e) {
      LogPrint(eLogError, "Addressbook: Download failed: ", e.what());
    }
    DownloadComplete(ok, subscription->GetIdentHash(), subscription->GetEtag(), subscription->GetLastModified());
  });
}

void AddressBook::DownloadComplete(bool success, const i2p::data::IdentHash& subscription, const std::string& etag,
                                   const std::string& lastModified) {
  const int n = m_NumRetries++;
  // The wait grows with each attempt that brings no success: one step after the first, two after
  // the second, three after the third. Once the stepped retries are used up, it is the regular
  // update interval.
  uint64_t next = n < SUBSCRIPTION_MAX_STEPPED_RETRIES ? SUBSCRIPTION_RETRY_STEP * uint64_t(n + 1)
                                                       : CONTINIOUS_SUBSCRIPTION_UPDATE_TIMEOUT;
  if (success) {
    m_NumRetries = 0;
    m_DefaultSubscription = nullptr;
    // LoadHostsFromStream has normally set the flag by now. If the file held no address, the flag
    // is set here and the short wait stays, so the next round soon turns to the configured
    // subscriptions.
    if (m_IsLoaded)
      next = CONTINIOUS_SUBSCRIPTION_UPDATE_TIMEOUT;
    else
      m_IsLoaded = true;
    if (m_Storage) m_Storage->SaveEtag(subscription, etag, lastModified);
  }
  ArmUpdateTimer(next);
}

// ---------------------------------------------------------------------------------------
// One download

bool InflateHostsBody(const std::string& body, std::string& out, size_t maxSize) {
  // Lives across the loop because the pieces are parts of one gzip stream and the inflater carries
  // its state from one to the next.
  i2p::util::GzipInflater inflater;
  std::ostringstream os;
  for (size_t pos = 0; pos < body.size(); pos += kInflatePiece) {
    const size_t n = std::min(kInflatePiece, body.size() - pos);
    inflater.InflateToStream(reinterpret_cast<const uint8_t*>(body.data()) + pos, n, os);
    // Has to precede the size test: tellp gives -1 on a failed stream, which would look like an
    // enormous size.
    if (os.fail()) return false;
    if (size_t(os.tellp()) > maxSize) {
      LogPrint(eLogError, "Addressbook: Inflated hosts file is over ", maxSize, " bytes");
      return false;
    }
  }
  // Set only on success. An empty body never enters the loop and gives an empty result, not a
  // failure.
  out = os.str();
  return true;
}

bool AddressBookSubscription::Download() {
  LogPrint(eLogInfo, "Addressbook: Downloading hosts database from ", m_Link);
  i2p::http::HTTPUrl url;
  if (!url.Parse(m_Link)) {
    LogPrint(eLogError, "Addressbook: Failed to parse url: ", m_Link);
    return false;
  }
  auto addr = m_Book.GetAddress(url.host);
  if (!addr || !addr->IsIdentHash()) {
    LogPrint(eLogError, "Addressbook: Can't resolve ", url.host);
    return false;
  }
  // Set before Fetch, which uses it both as the peer to connect to and as the key of the stored
  // validators.
  m_Ident = addr->identHash;
  return Fetch();
}

bool AddressBookSubscription::Fetch() {
  i2p::http::HTTPUrl url;
  // The result isn't tested because Download has already parsed the same link.
  url.Parse(m_Link);
  auto dest = m_Book.GetSharedLocalDestination();
  if (!dest) return false;
  // From here on the thread blocks on the stream and on futures, so Fetch must not run on the
  // thread that completes the stream's operations.
  auto stream = dest->CreateStreamSync(m_Ident, url.port ? url.port : 80);
  if (!stream) {
    LogPrint(eLogWarning, "Addressbook: LeaseSet for address ", url.host, " not found");
    return false;
  }
  // the stream goes on its own loop, whatever the outcome
  struct Release {
    // A reference to the local pointer, so that the destructor can empty it and the posted handler
    // takes over its share of the stream.
    std::shared_ptr<i2p::stream::Stream>& s;
    std::shared_ptr<ClientDestination> d;
    ~Release() { boost::asio::post(d->GetService(), [s = std::move(s)]() mutable { s.reset(); }); }
  } release{stream, dest};

  // Storage is asked only while neither validator is in memory; later rounds use those of the last
  // successful download.
  if (m_Etag.empty() && m_LastModified.empty()) {
    if (auto storage = m_Book.GetStorage()) storage->GetEtag(m_Ident, m_Etag, m_LastModified);
    LogPrint(eLogDebug, "Addressbook: Loaded for ", url.host, ": ETag: ", m_Etag, ", Last-Modified: ", m_LastModified);
  }
  http::request<http::empty_body> req{http::verb::get, url.ToString(true), 11};
  req.set(http::field::host, url.host);
  req.set(http::field::user_agent, SUBSCRIPTION_USER_AGENT);
  req.set(http::field::accept_encoding, "gzip");
  req.set("X-Accept-Encoding", SUBSCRIPTION_ACCEPT_ENCODING);
  // With these two headers the server can answer 304 without a body when the file hasn't changed.
  if (!m_Etag.empty()) req.set(http::field::if_none_match, m_Etag);
  if (!m_LastModified.empty()) req.set(http::field::if_modified_since, m_LastModified);
  req.set(http::field::connection, "close");

  BoostAsyncStream s(stream, SUBSCRIPTION_RECEIVE_TIMEOUT);
  try {
    // With use_future an error arrives as an exception from get(), hence the catch next to the
    // test for zero bytes.
    if (!http::async_write(s, req, boost::asio::use_future).get()) {
      LogPrint(eLogWarning, "Addressbook: HTTP request to ", url.host, " was not sent");
      return false;
    }
  } catch (const std::exception& e) {
    LogPrint(eLogWarning, "Addressbook: Send HTTP request exception: ", e.what());
    return false;
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(SUBSCRIPTION_MAX_HEADER_SIZE);
  // Limits the body as received, which may be compressed; InflateHostsBody applies its own limit
  // to the inflated text. Going over the limit ends in the catch below.
  parser.body_limit(SUBSCRIPTION_MAX_BODY_SIZE);
  try {
    if (!http::async_read(s, buffer, parser, boost::asio::use_future).get()) {
      LogPrint(eLogWarning, "Addressbook: HTTP response from ", url.host, " was not received");
      return false;
    }
  } catch (const std::exception& e) {
    LogPrint(eLogWarning, "Addressbook: Receive HTTP response exception: ", e.what());
    return false;
  }
  // The response is complete in memory, so the stream can close before the slower parsing and
  // saving.
  stream->AsyncClose();

  const auto& res = parser.get();
  const int status = res.result_int();
  if (status == 200) {
    const auto etag = res[http::field::etag];
    const auto lastModified = res[http::field::last_modified];
    LogPrint(eLogInfo, "Addressbook: Got update from ", url.host);
    const std::string encoding(res[http::field::content_encoding]);
    std::string inflated;
    // Points at the body that is to be parsed, so that a plain one needn't be copied into the
    // second string.
    const std::string* body = &res.body();
    if (boost::iequals(encoding, "gzip") || boost::iequals(encoding, "x-i2p-gzip")) {
      if (!InflateHostsBody(res.body(), inflated)) {
        LogPrint(eLogError, "Addressbook: Can't gunzip http response");
        return false;
      }
      body = &inflated;
    }
    std::istringstream in(*body);
    // a file cut in its last line is no update: its validators would hide the rest
    if (!m_Book.LoadHostsFromStream(in, true)) {
      LogPrint(eLogWarning, "Addressbook: Hosts file from ", url.host, " is incomplete");
      return false;
    }
    // Taken over only after the whole file was merged; DownloadComplete then writes them to
    // storage. A header the server left out doesn't erase the value held so far.
    if (!etag.empty()) m_Etag = std::string(etag);
    if (!lastModified.empty()) m_LastModified = std::string(lastModified);
    return true;
  }
  if (status == 304) {
    LogPrint(eLogInfo, "Addressbook: No updates from ", url.host, ", code 304");
    // Returning false leaves the stored validators alone, since DownloadComplete writes them on
    // success only.
    return false;
  }
  LogPrint(eLogWarning, "Addressbook: Response code ", status, " from ", url.host);
  return false;
}

}  // namespace client
}  // namespace i2p
