// The I2P stream as an Asio byte stream: writes of buffer sequences, reads of data, of the end,
// of nothing and into nothing; and Beast reading responses through it.

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>

#include "addressbook/BoostAsyncStream.h"
#include "BookNetUtil.h"

namespace {

using i2p::client::BoostAsyncStream;
using i2p::stream::Stream;

struct Connected {
  streamtest::StreamPair pair{nullptr, nullptr, booktest::kBookTimeScale};
  // Filled by Connect, one stream for each end. Declared after the pair, so they are released
  // before it.
  std::shared_ptr<Stream> out, in;
  Connected() { EXPECT_TRUE(pair.Connect(out, in)); }
  // Everything in has received, after the loop ran a while.
  std::string Received(size_t want) {
    // Reads inside the loop's condition, so data is collected as it arrives. Returns once at least
    // the wanted bytes are there, or with whatever came when 5 seconds are over; a test for no
    // data asks for 1 byte and expects an empty string.
    std::string got;
    std::vector<uint8_t> buf(65536);
    pair.net.RunUntil([&] {
      const size_t n = in->ReadSome(buf.data(), buf.size());
      got.append(reinterpret_cast<char*>(buf.data()), n);
      return got.size() >= want;
    }, std::chrono::seconds(5));
    return got;
  }
};

// Records how an asynchronous call ended. The handler keeps a pointer to this object, so it must
// stay in place until the handler has run.
struct Result {
  bool done = false;
  boost::system::error_code ec;
  size_t n = 0;
  auto Handler() {
    return [this](const boost::system::error_code& e, size_t bytes) {
      ec = e;
      n = bytes;
      done = true;
    };
  }
};

// Each row starts one operation on a fresh connection, then the loop runs until the handler is
// called, and the error, the byte count and, where given, the other end's data are compared.
TEST(BoostAsyncStreamAdapter, EdgeCases) {
  struct Row {
    const char* name;
    std::function<void(Connected&, BoostAsyncStream&, Result&)> start;
    boost::system::error_code ec;
    size_t n;
    std::function<void(Connected&, const Result&)> check;
  } rows[] = {
      {"EmptyWrite",
       [](Connected&, BoostAsyncStream& s, Result& r) {
         std::vector<boost::asio::const_buffer> none;
         s.async_write_some(none, r.Handler());
         EXPECT_FALSE(r.done);  // never inside the call
       },
       {}, 0, [](Connected& c, const Result&) { EXPECT_EQ(c.Received(1), ""); }},
      {"ThreeBuffersOneBlock",
       [](Connected&, BoostAsyncStream& s, Result& r) {
         // Static, because the write completes after this function has returned and the bytes must
         // live until then. The middle buffer is empty and must not cut the sequence short: 10 + 0
         // + 5 = 15.
         static const std::string a(10, 'a'), b, c(5, 'c');
         std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer(a), boost::asio::buffer(b),
                                                     boost::asio::buffer(c)};
         s.async_write_some(bufs, r.Handler());
       },
       {}, 15, [](Connected& c, const Result&) { EXPECT_EQ(c.Received(15), std::string(10, 'a') + "ccccc"); }},
      {"ReadIntoNothing",
       [](Connected&, BoostAsyncStream& s, Result& r) { s.async_read_some(boost::asio::mutable_buffer(), r.Handler()); },
       {}, 0, nullptr},
      {"NothingToReadTimesOut",
       [](Connected&, BoostAsyncStream& s, Result& r) {
         // Static for the same reason: the read is still pending when this function returns.
         static std::vector<uint8_t> buf(100);
         s.async_read_some(boost::asio::buffer(buf), r.Handler());
       },
       boost::asio::error::timed_out, 0, nullptr},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connected c;
    BoostAsyncStream s(c.out, 120);
    Result r;
    const auto start = std::chrono::steady_clock::now();
    row.start(c, s, r);
    ASSERT_TRUE(c.pair.net.RunUntil([&] { return r.done; }, std::chrono::seconds(10)));
    EXPECT_EQ(r.ec, row.ec);
    EXPECT_EQ(r.n, row.n);
    if (row.ec == boost::asio::error::timed_out) {
      // 120 s at the scale
      const auto took = std::chrono::steady_clock::now() - start;
      // With timers 100 times faster, 120 s become 1.2 s. The bound is 110 s, or 1.1 s, which
      // leaves room for a timer that fires slightly early.
      EXPECT_GE(took, i2p::client::ScaledTimer(110000));
    }
    if (row.check) row.check(c, r);
  }
}

TEST(BoostAsyncStreamAdapter, DataFirstThenTheEndOfAClosedStream) {
  Connected c;
  const std::string data = "hello";
  c.in->Send(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  c.in->Close();
  ASSERT_TRUE(c.pair.net.RunUntil([&] { return c.out->GetStatus() == i2p::stream::StreamStatus::Closed ||
                                               c.out->GetStatus() == i2p::stream::StreamStatus::Terminated ||
                                               c.out->GetReceiveQueueSize() > 0; }));
  // Queued data alone ends the wait above, so the loop runs a little longer to let the close
  // arrive as well.
  c.pair.net.RunFor(std::chrono::milliseconds(200));
  BoostAsyncStream s(c.out, 120);
  std::string got;
  std::vector<uint8_t> buf(64);
  Result r;
  // Reads until the first error, at most ten times. The bytes may come in several pieces, and the
  // end must be reported only after all of them.
  for (int i = 0; i < 10 && !r.ec; i++) {
    // Clears done, or the next wait would end at once. The object itself stays the same, so new
    // handlers point to it as before.
    r = Result();
    s.async_read_some(boost::asio::buffer(buf), r.Handler());
    ASSERT_TRUE(c.pair.net.RunUntil([&] { return r.done; }));
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(r.ec, boost::asio::error::eof);
}

TEST(BoostAsyncStreamAdapter, BeastReadsResponsesOfEveryFraming) {
  namespace http = boost::beast::http;
  const std::string body(3000, 'x');
  // The chunk sizes are hexadecimal: 3e8 is 1000 and 7d0 is 2000, together the 3000 bytes of the
  // body. The last reply gives no length, so Beast can finish it only if the adapter reports the
  // close as Asio's eof.
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body.substr(0, 1000) + "\r\n7d0\r\n" +
          body.substr(1000) + "\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n" + body,  // ended by close
  };
  for (const auto& reply : replies) {
    Connected c;
    c.in->Send(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    c.in->Close();
    BoostAsyncStream s(c.out, 120);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    std::string result;
    std::atomic<bool> done{false};
    // The reader blocks on its future, so it needs its own thread while this one runs the loop
    // that feeds it.
    std::thread reader([&] {
      try {
        http::async_read(s, buffer, parser, boost::asio::use_future).get();
        result = parser.get().body();
      } catch (const std::exception& e) {
        // An exception leaving the thread would end the whole program; as text it shows up in the
        // comparison with the body.
        result = std::string("error: ") + e.what();
      }
      done = true;
    });
    EXPECT_TRUE(c.pair.net.RunUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    // The join would hang if the reader still waited for a loop that no longer runs, so a late
    // reader gets more time after the failure is recorded.
    if (!done) c.pair.net.RunUntil([&] { return done.load(); }, std::chrono::seconds(200));
    reader.join();
    EXPECT_EQ(result, body);
  }
}

}  // namespace
