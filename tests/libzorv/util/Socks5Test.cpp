// The upstream SOCKS5 client against a scripted proxy on a socket pair (every reply form of
// RFC 1928 and the error each maps to) and against a real proxy (microsocks) on loopback.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <optional>
#include <thread>

#include "ChildProcess.h"
#include "util/Socks5.h"

namespace {

using boost::asio::local::stream_protocol;
using bytes = std::string;
using namespace boost::asio::error;

// What the proxy does in one exchange. The strings are written byte for byte and an empty one
// writes nothing; since the proxy then closes its sending side, a shortened reply reaches the
// client as an end of stream.
struct Script {
  bytes methodReply;       // written after the 3-byte method selection has been read
  size_t requestLength;    // bytes of CONNECT request the proxy then reads (0: none)
  bytes reply;             // written after the request
};

// An empty ec means that the handler never ran, which is different from a success, where ec holds
// an error_code that tests false.
struct Outcome {
  std::optional<boost::system::error_code> ec;
  int calls = 0;
  bytes methodSelection, request, afterwards;  // what the proxy received
  bytes leftForCaller;  // first byte the caller can still read after success
};

// Runs one handshake between an asynchronous client on the calling thread and a proxy doing
// blocking I/O on a thread of its own. Each side fills different members of out, and the caller
// gets them only after the join.
template <typename Target>
Outcome RunExchange(const Script& script, const Target& target) {
  boost::asio::io_context io, proxyIo;
  stream_protocol::socket client(io), proxy(proxyIo);
  // A connected Unix socket pair needs no port and no listener.
  boost::asio::local::connect_pair(client, proxy);
  Outcome out;
  std::thread proxyThread([&] {
    boost::system::error_code ec;
    bytes sel(3, '\0');
    boost::asio::read(proxy, boost::asio::buffer(sel), ec);
    out.methodSelection = sel;
    boost::asio::write(proxy, boost::asio::buffer(script.methodReply), ec);
    // With a length of 0 no request is awaited, and anything the client still sends ends up in
    // afterwards. That is how tests show that no request was written.
    if (script.requestLength) {
      bytes req(script.requestLength, '\0');
      // Only the bytes that really arrived are kept, so a request that is too short shows as such
      // instead of being padded with zeros.
      size_t n = boost::asio::read(proxy, boost::asio::buffer(req), ec);
      out.request = req.substr(0, n);
    }
    boost::asio::write(proxy, boost::asio::buffer(script.reply), ec);
    // Only the sending direction is closed: the client sees the end of the scripted bytes while
    // the proxy can go on reading.
    proxy.shutdown(stream_protocol::socket::shutdown_send, ec);  // the proxy closes its side
    char c;
    while (boost::asio::read(proxy, boost::asio::buffer(&c, 1), ec) == 1) out.afterwards.push_back(c);
  });
  i2p::transport::Socks5Handshake(client, target, [&](const boost::system::error_code& ec) {
    out.ec = ec;
    out.calls++;
  });
  // Returns as soon as the handshake has no work left; the ten seconds only bound a hang, after
  // which out.ec is still empty.
  io.run_for(std::chrono::seconds(10));
  // Reads one byte past the reply. This blocking read ends even without such a byte, because the
  // proxy has closed its sending side.
  if (out.ec && !*out.ec) {
    char c;
    boost::system::error_code ec;
    if (boost::asio::read(client, boost::asio::buffer(&c, 1), ec) == 1) out.leftForCaller.push_back(c);
  }
  boost::system::error_code ignored;
  // Must come before the join: the proxy's last loop reads until the client's side is closed.
  client.close(ignored);
  proxyThread.join();
  return out;
}

// Lengths are given explicitly, since a zero byte would otherwise end the string.
const bytes kMethodOk("\x05\x00", 2);
const bytes kIPv4Reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);

// Builds the expected CONNECT request with a host name: four fixed bytes, one length byte, the
// name and the port with its high byte first. Port 443 becomes 01 bb. The single length byte
// limits the name to 255 characters.
bytes Request(const std::string& host, uint16_t port) {
  return bytes("\x05\x01\x00\x03", 4) + char(host.size()) + host + char(port >> 8) + char(port & 0xff);
}

TEST(Socks5, HostNameRequestAndReplies) {
  const std::pair<std::string, uint16_t> target{"reseed.example", 443};
  const bytes request = Request(target.first, target.second);
  // Lengths of 200 and 255 do not fit a signed char, so these replies would expose a length byte
  // read as negative. The final X is not part of the reply.
  auto domainReply = [](size_t len) {
    return bytes("\x05\x00\x00\x03", 4) + char(len) + bytes(len, 'd') + "\x01\xbb" + "X";
  };
  struct Case {
    const char* name;
    Script script;
    boost::system::error_code expected;
  };
  // Successful replies are followed by an X that the client must leave unread. The cut replies
  // show two stages: ending after three bytes gives eof, ending after five, with the address
  // begun, gives connection_aborted.
  const Case cases[] = {
      {"IPv4 bound address", {kMethodOk, request.size(), kIPv4Reply + "X"}, {}},
      {"wrong version in method reply is accepted", {bytes("\x04\x00", 2), request.size(), kIPv4Reply + "X"}, {}},
      {"IPv6 bound address", {kMethodOk, request.size(), bytes("\x05\x00\x00\x04", 4) + bytes(16, 'a') + "\x01\xbb" + "X"}, {}},
      {"domain of 255 bytes", {kMethodOk, request.size(), domainReply(255)}, {}},
      {"domain of 200 bytes", {kMethodOk, request.size(), domainReply(200)}, {}},
      {"domain of length 0", {kMethodOk, request.size(), bytes("\x05\x00\x00\x03\x00", 5)}, make_error_code(fault)},
      {"address type 2", {kMethodOk, request.size(), bytes("\x05\x00\x00\x02\x00", 5)}, make_error_code(fault)},
      {"closed before the bound address", {kMethodOk, request.size(), bytes("\x05\x00\x00\x01\x7f", 5)},
       make_error_code(connection_aborted)},
      {"closed inside the reply head", {kMethodOk, request.size(), bytes("\x05\x00\x00", 3)}, make_error_code(eof)},
      {"closed before the method reply", {bytes("\x05", 1), 0, ""}, make_error_code(eof)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunExchange(c.script, target);
    // The handler has to run exactly once, on failures as well as on success.
    EXPECT_EQ(out.calls, 1);
    ASSERT_TRUE(out.ec);
    EXPECT_EQ(*out.ec, c.expected) << out.ec->message();
    EXPECT_EQ(out.methodSelection, bytes("\x05\x01\x00", 3));
    if (c.script.requestLength) {
      EXPECT_EQ(out.request, request);
    }
    EXPECT_EQ(out.afterwards, "");
    if (!c.expected) {
      EXPECT_EQ(out.leftForCaller, "X");  // nothing read past the reply
    }
  }
}

TEST(Socks5, ReplyCodes) {
  // Codes 1 to 8 have an error each; 9 and 255 lie beyond them and share connection_aborted.
  const std::pair<boost::asio::error::basic_errors, int> codes[] = {
      {access_denied, 1},        {no_permission, 2}, {network_unreachable, 3}, {host_unreachable, 4},
      {connection_refused, 5},   {timed_out, 6},     {operation_not_supported, 7}, {no_protocol_option, 8},
      {connection_aborted, 9},   {connection_aborted, 255},
  };
  const std::pair<std::string, uint16_t> target{"h", 80};
  for (const auto& [err, code] : codes) {
    SCOPED_TRACE(code);
    // The request for the host "h" takes 4 + 1 + 1 + 2 = 8 bytes. The reply stops after five
    // bytes, so the code must be reported without waiting for a full bound address.
    auto out = RunExchange(Script{kMethodOk, 8, bytes("\x05", 1) + char(code) + bytes("\x00\x01\x00", 3)}, target);
    ASSERT_TRUE(out.ec);
    // Error codes compare equal only when their category matches as well as their value.
    EXPECT_EQ(*out.ec, boost::system::error_code(err, boost::system::system_category()));
  }
}

// The client offered only method 0. A proxy choosing method 2 and one answering 0xff, no
// acceptable method, must end the same way.
TEST(Socks5, MethodRefused) {
  for (const bytes& reply : {bytes("\x05\x02", 2), bytes("\x05\xff", 2)}) {
    auto out = RunExchange(Script{reply, 0, ""}, std::make_pair(std::string("h"), uint16_t(80)));
    ASSERT_TRUE(out.ec);
    EXPECT_EQ(*out.ec, make_error_code(invalid_argument));
    EXPECT_EQ(out.afterwards, "");  // no request follows
  }
}

TEST(Socks5, HostNameLengthLimit) {
  std::string name255(255, 'n'), name256(256, 'n');
  // 4 + 1 + 255 + 2 = 262 bytes, the longest request a one-byte name length allows.
  auto ok = RunExchange(Script{kMethodOk, 262, kIPv4Reply}, std::make_pair(name255, uint16_t(1)));
  ASSERT_TRUE(ok.ec);
  EXPECT_FALSE(*ok.ec);
  EXPECT_EQ(ok.request.size(), 262u);
  EXPECT_EQ(ok.request, Request(name255, 1));
  auto tooLong = RunExchange(Script{kMethodOk, 0, ""}, std::make_pair(name256, uint16_t(1)));
  ASSERT_TRUE(tooLong.ec);
  EXPECT_EQ(*tooLong.ec, make_error_code(name_too_long));
  EXPECT_EQ(tooLong.afterwards, "");  // no request written
}

TEST(Socks5, EndpointTargets) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  // The two bytes of port 0x1234 differ, so a swapped byte order would be seen: the request must
  // end in 12 34.
  auto v4 = RunExchange(Script{kMethodOk, 10, kIPv4Reply}, tcp::endpoint(make_address("10.1.2.3"), 0x1234));
  EXPECT_EQ(v4.request, bytes("\x05\x01\x00\x01\x0a\x01\x02\x03\x12\x34", 10));
  // An IPv6 request has 4 + 16 + 2 = 22 bytes, with the port starting at offset 20.
  auto v6 = RunExchange(Script{kMethodOk, 22, kIPv4Reply}, tcp::endpoint(make_address("2001:db8::1"), 443));
  ASSERT_EQ(v6.request.size(), 22u);
  EXPECT_EQ(v6.request.substr(0, 6), bytes("\x05\x01\x00\x04\x20\x01", 6));
  EXPECT_EQ(v6.request.substr(20), bytes("\x01\xbb", 2));
  ASSERT_TRUE(v6.ec);
  EXPECT_FALSE(*v6.ec);
}

// One io_context, driven by this thread, serves the greeting server, the handshake and the final
// read, while the proxy is a child process. The test needs a microsocks program that can be
// started by name.
TEST(Socks5, ThroughMicrosocks) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  // the target: a loopback server that sends a greeting to whoever connects
  tcp::acceptor target(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket accepted(io);
  const std::string greeting = "hello through socks";
  target.async_accept(accepted, [&](const boost::system::error_code& ec) {
    if (!ec) boost::asio::async_write(accepted, boost::asio::buffer(greeting), [](auto, auto) {});
  });
  uint16_t port = zorv_test::FreeTcpPort();
  zorv_test::ChildProcess proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  // Connecting before the child listens would be refused, so its port is awaited first.
  ASSERT_TRUE(zorv_test::WaitForTcpPort(port));
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  std::optional<boost::system::error_code> result;
  // The address is passed as text in a pair, so it takes the host name form of the request and not
  // the endpoint form.
  i2p::transport::Socks5Handshake(s, std::make_pair(std::string("127.0.0.1"), target.local_endpoint().port()),
                                  [&](const boost::system::error_code& ec) { result = ec; });
  std::string got(greeting.size(), '\0');
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits at most 100 ms per call, so that the loops using it can look at their result and the
  // shared deadline again.
  auto step = [&io] {
    if (io.stopped()) io.restart();  // the loop stops whenever it runs out of work
    io.run_one_for(std::chrono::milliseconds(100));
  };
  while (!result && std::chrono::steady_clock::now() < deadline) step();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result) << result->message();
  std::optional<boost::system::error_code> readResult;
  boost::asio::async_read(s, boost::asio::buffer(got), [&](auto ec, auto) { readResult = ec; });
  while (!readResult && std::chrono::steady_clock::now() < deadline) step();
  ASSERT_TRUE(readResult);
  EXPECT_FALSE(*readResult) << readResult->message();
  EXPECT_EQ(got, greeting);
}

// The user name and password offer (RFC 1929): a proxy reads each step's bytes and answers;
// what it received and the outcome are compared.
TEST(Socks5, UserPasswordExchange) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  const tcp::endpoint target(make_address("10.1.2.3"), 0x1234);
  // The offer lists two methods, 0 and 2. The login is version 1, length 5, "alice", length 6,
  // "s3cret": 14 bytes in all.
  const bytes offer("\x05\x02\x00\x02", 4), login = bytes("\x01\x05", 2) + "alice" + "\x06" + "s3cret";
  const bytes connect("\x05\x01\x00\x01\x0a\x01\x02\x03\x12\x34", 10);
  struct Step {
    size_t read;
    bytes reply;
  };
  // The received field is everything the client sent, joined over the steps, so surplus bytes fail
  // the comparison too.
  struct Case {
    const char* name;
    i2p::transport::Socks5Credentials credentials;
    std::vector<Step> steps;
    bytes received;
    boost::system::error_code expected;
  };
  // Without credentials only method 0 is offered, in three bytes. Names or passwords of 256
  // characters must fail before anything is sent, hence no steps and nothing received.
  const Case cases[] = {
      {"password chosen and accepted", {"alice", "s3cret"},
       {{4, bytes("\x05\x02", 2)}, {login.size(), bytes("\x01\x00", 2)}, {10, kIPv4Reply}},
       offer + login + connect, {}},
      {"no authentication chosen", {"alice", "s3cret"}, {{4, bytes("\x05\x00", 2)}, {10, kIPv4Reply}},
       offer + connect, {}},
      {"password refused", {"alice", "s3cret"}, {{4, bytes("\x05\x02", 2)}, {login.size(), bytes("\x01\x01", 2)}},
       offer + login, make_error_code(access_denied)},
      {"no acceptable method", {"alice", "s3cret"}, {{4, bytes("\x05\xff", 2)}}, offer,
       make_error_code(invalid_argument)},
      {"password chosen without credentials", {}, {{3, bytes("\x05\x02", 2)}}, bytes("\x05\x01\x00", 3),
       make_error_code(invalid_argument)},
      {"closed during the password step", {"alice", "s3cret"}, {{4, bytes("\x05\x02", 2)}, {login.size(), ""}},
       offer + login, make_error_code(eof)},
      {"user name too long", {std::string(256, 'u'), "p"}, {}, "", make_error_code(name_too_long)},
      {"password too long", {"u", std::string(256, 'p')}, {}, "", make_error_code(name_too_long)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io, proxyIo;
    stream_protocol::socket client(io), proxy(proxyIo);
    boost::asio::local::connect_pair(client, proxy);
    bytes received;
    std::thread proxyThread([&] {
      boost::system::error_code ec;
      for (const auto& step : c.steps) {
        bytes got(step.read, '\0');
        received += got.substr(0, boost::asio::read(proxy, boost::asio::buffer(got), ec));
        // A short read means the client gave up, so the remaining replies are not sent.
        if (ec) break;
        boost::asio::write(proxy, boost::asio::buffer(step.reply), ec);
      }
      proxy.shutdown(stream_protocol::socket::shutdown_send, ec);
      char ch;
      while (boost::asio::read(proxy, boost::asio::buffer(&ch, 1), ec) == 1) received.push_back(ch);
    });
    std::optional<boost::system::error_code> result;
    int calls = 0;
    i2p::transport::Socks5Handshake(client, target, c.credentials, [&](const boost::system::error_code& ec) {
      result = ec;
      calls++;
    });
    io.run_for(std::chrono::seconds(10));
    boost::system::error_code ignored;
    // Ends the proxy's read loop, so that the join returns and received can be compared without a
    // lock.
    client.close(ignored);
    proxyThread.join();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected) << result->message();
    EXPECT_EQ(received, c.received);
  }
}

}  // namespace
