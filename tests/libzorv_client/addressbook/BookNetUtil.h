#ifndef ZORV_TESTS_BOOK_NET_UTIL_H
#define ZORV_TESTS_BOOK_NET_UTIL_H

// Two destinations on the streaming tests' pipe, a being the shared local destination of an
// address book and b a web server of hosts files: b answers each HTTP request on its streams
// with the bytes the test gives (or holds it until the test answers), and keeps every request
// head. Timers and clocks run kBookTimeScale times faster.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addressbook/AddressBook.h"
#include "AddressBookTestUtil.h"
#include "streaming/StreamingTestUtil.h"

namespace booktest {

constexpr int kBookTimeScale = 100;

struct HttpServer {
  std::vector<std::string> heads;
  // the reply to a request head; empty: held until Reply
  std::function<std::string(const std::string&)> respond;
  std::shared_ptr<i2p::stream::Stream> held;

  void Serve(streamtest::TapDestination& dest) {
    dest.AcceptStreams([this](std::shared_ptr<i2p::stream::Stream> s) {
      if (s) Read(s, std::make_shared<std::string>());
    });
  }
  void Reply(const std::shared_ptr<i2p::stream::Stream>& s, const std::string& bytes) {
    if (!bytes.empty()) s->Send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    s->Close();
  }

 private:
  void Read(std::shared_ptr<i2p::stream::Stream> s, std::shared_ptr<std::string> head) {
    auto buf = std::make_shared<std::vector<uint8_t>>(4096);
    s->AsyncReceive(
        boost::asio::buffer(buf->data(), buf->size()),
        [this, s, head, buf](const boost::system::error_code& ecode, size_t n) {
          head->append(reinterpret_cast<const char*>(buf->data()), n);
          if (head->find("\r\n\r\n") != std::string::npos) {
            heads.push_back(*head);
            const std::string reply = respond ? respond(*head) : std::string();
            if (reply.empty())
              held = s;
            else
              Reply(s, reply);
            return;
          }
          if (!ecode || ecode == boost::asio::error::operation_aborted) Read(s, head);
        },
        30);
  }
};

// An HTTP reply with a body and extra header lines ("Name: value\r\n" each).
inline std::string HttpReply(int status, const std::string& body, const std::string& headers = "",
                             bool withLength = true) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers;
  if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

struct BookNet {
  streamtest::StreamPair pair{nullptr, nullptr, kBookTimeScale};
  HttpServer server;
  std::string url;  // of b's hosts.txt

  BookNet() {
    server.Serve(*pair.b);
    url = "http://" + pair.b->GetIdentHash().ToBase32() + ".b32.i2p/hosts.txt";
  }
  // An index of one name, so that a started book is loaded and, with no subscriptions, runs no
  // download of its own.
  void SeedIndex() {
    WriteFile(BookPath("addresses.csv"), "seed.i2p," + pair.a->GetIdentHash().ToBase32() + "\n");
  }
  i2p::client::AddressBook::SharedDestinationSource Source() {
    return [this]() -> std::shared_ptr<i2p::client::ClientDestination> { return pair.a; };
  }
  // Runs the loop while fn runs on a thread of its own.
  template <typename Fn>
  bool RunWhile(Fn fn, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    const bool ok = pair.net.RunUntil([&] { return done.load(); }, limit);
    if (!ok) pair.net.RunUntil([&] { return done.load(); }, std::chrono::seconds(60));
    t.join();
    return ok;
  }
};

}  // namespace booktest

#endif
