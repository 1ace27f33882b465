// The upstream SOCKS5 client on a Unix-domain socket, as the SOCKS proxy's forwarding uses it:
// the exchange byte by byte against a scripted upstream on the other end of a socket pair.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <string>
#include <thread>

#include "util/Socks5.h"

namespace {

using boost::asio::local::stream_protocol;

struct Script {
  std::string methodReply, connectReply;
};

// Runs one exchange for the host; the upstream answers from the script and records what it got.
boost::system::error_code Exchange(const std::string& host, const Script& script, std::string& received) {
  boost::asio::io_context io;
  stream_protocol::socket client(io), upstream(io);
  boost::asio::local::connect_pair(client, upstream);
  std::thread peer([&] {
    boost::system::error_code ec;
    char buf[600];
    size_t n = boost::asio::read(upstream, boost::asio::buffer(buf, 3), ec);
    received.append(buf, n);
    boost::asio::write(upstream, boost::asio::buffer(script.methodReply), ec);
    if (script.connectReply.empty()) {
      upstream.shutdown(stream_protocol::socket::shutdown_both, ec);
      return;
    }
    n = boost::asio::read(upstream, boost::asio::buffer(buf, 7 + host.size()), ec);
    received.append(buf, n);
    boost::asio::write(upstream, boost::asio::buffer(script.connectReply), ec);
  });
  boost::system::error_code result = boost::asio::error::would_block;
  i2p::transport::Socks5Handshake(client, std::make_pair(host, uint16_t(80)),
                                  [&](const boost::system::error_code& ec) { result = ec; });
  io.run_for(std::chrono::seconds(10));
  boost::system::error_code ignored;
  upstream.shutdown(stream_protocol::socket::shutdown_both, ignored);
  peer.join();
  return result;
}

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

}  // namespace

TEST(Socks5Unix, ExchangeOverAUnixSocket) {
  const std::string bound = B({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
  struct Case {
    std::string name, host;
    Script script;
    boost::system::error_code expected;
    std::string sent;  // what the upstream received
  } cases[] = {
      {"success", "site.example", {B({5, 0}), bound}, {}, B({5, 1, 0, 5, 1, 0, 3, 12}) + "site.example" + B({0, 80})},
      {"host unreachable", "a.b", {B({5, 0}), B({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
       boost::asio::error::host_unreachable, B({5, 1, 0, 5, 1, 0, 3, 3}) + "a.b" + B({0, 80})},
      {"password wanted", "a.b", {B({5, 2}), ""}, boost::asio::error::invalid_argument, B({5, 1, 0})},
      {"name of 256 bytes", std::string(256, 'n'), {B({5, 0}), ""}, boost::asio::error::name_too_long, B({5, 1, 0})},
  };
  for (const auto& c : cases) {
    std::string received;
    const auto ec = Exchange(c.host, c.script, received);
    EXPECT_EQ(ec, boost::system::error_code(c.expected.value(), boost::system::system_category())) << c.name;
    EXPECT_EQ(received, c.sent) << c.name;
  }
}
