// The proxies with real clients on the test pipe: curl answering address-helper links with and
// without a Referer; outproxies seen from capturing servers (a local origin behind microsocks,
// a SOCKS server that keeps the names it is asked for, an origin behind a server tunnel as the
// outproxy inside I2P); curl, socat and proxychains4 through the SOCKS proxy; the SOCKS byte
// table from a Python client, in one segment and a byte per segment.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "../tunnels/EndToEndTestUtil.h"
#include "ClientContext.h"
#include "ProxyTestUtil.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "tunnels/ServerTunnel.h"
#include "util/LogCapture.h"

namespace {

using namespace e2etest;
using proxytest::Outside;
using proxytest::ProxyFixture;

const std::string kClients = std::string(ZORV_SOURCE_DIR) + "/tests/libzorv_client/proxy/proxy_clients.py";

std::string Port(uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

// One of the capturing servers of proxy_clients.py on a free port; what it kept.
struct Capture {
  TempDir dir{"capture"};
  uint16_t port = zorv_test::FreeTcpPort();
  std::unique_ptr<zorv_test::ChildProcess> process;
  explicit Capture(const std::string& kind) {
    process = std::make_unique<zorv_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", kClients, kind, std::to_string(port), dir / "kept"}, dir / "log");
    EXPECT_TRUE(zorv_test::WaitForTcpPort(port));
  }
  std::string Kept() const { return ReadFile(dir / "kept"); }
};

// curl through a proxy of the fixture: "CODE LOCATION" and the body.
struct CurlResult {
  std::string status, body;
};
CurlResult CurlThrough(ProxyFixture& f, const std::string& proxy, const std::string& args) {
  TempDir out("curl");
  f.net.Run("curl -s --max-time 30 -o " + (out / "body") + " -w '%{http_code} %{redirect_url}' -x http://" + proxy +
                " " + args + " > " + (out / "status"),
            40);
  return {ReadFile(out / "status"), ReadFile(out / "body")};
}

std::string B32Host(const i2p::data::IdentHash& h) { return i2p::data::MakeB32Address(h); }

// Waits until something accepts connections on address:port, or the file exists.
bool WaitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 500; i++) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
bool Accepts(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// The address-helper decision as curl meets it, with and without "-e" (a Referer): every row
// of the decision, what the address book holds afterwards, and that a name added by the helper
// then reaches the site.
TEST(ProxyClients, AddressHelperRowsWithCurl) {
  NEED_PROGRAMS("nginx", "curl");
  ProxyFixture f;
  WriteFile(f.nginx.Www("hello.txt"), "hello\n");
  auto http = f.AddHttp();
  auto noHelper = f.net.AddServer(
      std::make_shared<i2p::proxy::HTTPProxy>("HTTP Proxy", "127.0.0.1", 0, "", false, false, f.net.p.a));
  auto& book = i2p::client::context.GetAddressBook();
  const std::string b32 = f.b32.substr(0, 52);  // the helper's text: the site's Base32 name
  const std::string other = B32Host(f.net.p.a->GetIdentHash());
  book.InsertAddress("old.i2p", other);
  const std::string hp = Port(f.Port(http)), off = Port(f.Port(noHelper));
  const std::string helper = "i2paddresshelper=" + b32 + ".b32.i2p";
  struct Row {
    std::string name, proxy, args, status, text, log;
    std::string name2, destination;  // the book's entry for the name afterwards ("" none)
  } rows[] = {
      {"1: helper off", off, "'http://new1.i2p/?" + helper + "'", "500 ", "Addresshelper is not supported",
       "HTTPProxy: Addresshelper request rejected", "new1.i2p", ""},
      {"2: the book agrees", hp, "'http://site.i2p/a?x=1&" + helper + "'", "302 http://site.i2p/a?x=1", "", "",
       "site.i2p", f.b32},
      {"3: known name, another destination", hp, "'http://old.i2p/?" + helper + "'", "500 ",
       "Host old.i2p is <font color=red>already in router's addressbook</font>. Click here to update record: "
       "<a href=\"http://old.i2p/?" +
           helper + "&update=true\">Continue</a>.",
       "", "old.i2p", other},
      {"3: known name, same-host referer, no update flag", hp, "-e http://old.i2p/ 'http://old.i2p/?" + helper + "'",
       "500 ", "Addresshelper update", "", "old.i2p", other},
      {"5: update without referer", hp, "'http://old.i2p/?" + helper + "&update=true'", "500 ",
       "Addresshelper forced update rejected",
       "HTTPProxy: Address update from addresshelper rejected for old.i2p (referer is empty)", "old.i2p", other},
      {"5: update from another host", hp, "-e http://evil.i2p/ 'http://old.i2p/?" + helper + "&update=true'", "500 ",
       "<b>Be careful: source of this URL may be harmful!</b>",
       "HTTPProxy: Address update from addresshelper rejected for old.i2p (referer is harmful)", "old.i2p", other},
      {"6: new name without referer", hp, "'http://new6.i2p/p?" + helper + "'", "500 ",
       "To add host <b>new6.i2p</b> in router's addressbook, click here: <a href=\"http://new6.i2p/p?" + helper +
           "\">Continue</a>.",
       "HTTPProxy: Adding address from addresshelper for new6.i2p (generate refer-base page)", "new6.i2p", ""},
      {"6: new name, referer of another host", hp, "-e http://new6.i2p.evil/ 'http://new6.i2p/?" + helper + "'", "500 ",
       "Addresshelper request", "", "new6.i2p", ""},
      {"4: new name, same-host referer", hp, "-e 'http://new4.i2p/?" + helper + "' 'http://new4.i2p/?" + helper + "'",
       "500 ",
       "Host new4.i2p added to router's addressbook from helper. Click here to proceed: <a "
       "href=\"http://new4.i2p/\">Continue</a>.",
       "HTTPProxy: Added address from addresshelper for new4.i2p", "new4.i2p", f.b32},
      {"4: update from the same host", hp, "-e http://old.i2p/x 'http://old.i2p/?" + helper + "&update=true'", "500 ",
       "Addresshelper adding", "HTTPProxy: Added address from addresshelper for old.i2p", "old.i2p", f.b32},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    const auto got = CurlThrough(f, r.proxy, r.args);
    EXPECT_EQ(got.status, r.status);
    if (!r.text.empty()) {
      EXPECT_NE(got.body.find(r.text), std::string::npos) << got.body;
    }
    const auto lines = log.StopAndRead();
    if (!r.log.empty()) {
      EXPECT_EQ(LogCapture::Count(lines, r.log), 1u);
    }
    auto entry = book.GetAddress(r.name2);
    if (r.destination.empty()) {
      EXPECT_FALSE(entry);
    } else {
      ASSERT_TRUE(entry);
      EXPECT_EQ(B32Host(entry->identHash), r.destination);
    }
  }
  // the names the helper added reach the site
  for (const char* name : {"new4.i2p", "old.i2p"}) {
    SCOPED_TRACE(name);
    const auto got = CurlThrough(f, hp, std::string("http://") + name + "/hello.txt");
    EXPECT_EQ(got.status, "200 ");
    EXPECT_EQ(got.body, "hello\n");
  }
}

// Outproxies seen from the servers they reach: through microsocks a GET arrives at the origin
// relative, with the fixed Firefox User-Agent and its body, and a CONNECT tunnel carries a
// request as it was; "socks://" without a port goes to 9050; a host of 255 bytes is asked for
// by name and one of 256 gets its page; an HTTP outproxy inside I2P gets the absolute target and
// exactly one Proxy-Authorization, its own.
TEST(ProxyClients, OutproxiesSeenFromTheServersTheyReach) {
  NEED_PROGRAMS("nginx", "curl", "microsocks");
  ProxyFixture f;
  Capture origin("capture"), names("socks");
  const uint16_t msPort = zorv_test::FreeTcpPort();
  zorv_test::ChildProcess ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(msPort)}, origin.dir / "ms.log");
  ASSERT_TRUE(zorv_test::WaitForTcpPort(msPort));
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/form?q=1";

  auto viaMs = f.AddHttp("socks://" + Port(msPort));
  auto got = CurlThrough(f, Port(f.Port(viaMs)), "-X GET -d 'the body' -H 'User-Agent: curl/test' '" + url + "'");
  EXPECT_EQ(got.status, "200 ");
  EXPECT_EQ(got.body, "captured\n");
  got = CurlThrough(f, Port(f.Port(viaMs)), "-p -H 'User-Agent: curl/test' '" + url + "'");
  EXPECT_EQ(got.status, "200 ");
  const std::string kept = origin.Kept();
  const auto requests =
      std::vector<std::string>{kept.substr(0, kept.find("\n===\n")), kept.substr(kept.find("\n===\n") + 5)};
  EXPECT_EQ(requests[0].rfind("GET /form?q=1 HTTP/1.1\n", 0), 0u) << kept;
  EXPECT_NE(requests[0].find("\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; rv:109.0) Gecko/20100101 Firefox/115.0\n"),
            std::string::npos)
      << kept;
  EXPECT_NE(requests[0].find("\n\nthe body"), std::string::npos) << kept;
  // the tunnel's request is curl's own
  EXPECT_EQ(requests[1].rfind("GET /form?q=1 HTTP/1.1\n", 0), 0u) << kept;
  EXPECT_NE(requests[1].find("\nUser-Agent: curl/test\n"), std::string::npos) << kept;

  // no port: 9050 (on an address of loopback of its own, so that no other server answers there)
  zorv_test::ChildProcess ms9050({"microsocks", "-i", "127.0.0.75", "-p", "9050"}, origin.dir / "ms9050.log");
  if (WaitFor([] { return Accepts("127.0.0.75", 9050); })) {
    auto defaultPort = f.AddHttp("socks://127.0.0.75");
    got = CurlThrough(f, Port(f.Port(defaultPort)), "'" + url + "'");
    EXPECT_EQ(got.status, "200 ");
    EXPECT_EQ(got.body, "captured\n");
  } else {
    ADD_FAILURE() << "microsocks did not listen on 127.0.0.75:9050";
  }

  // host names of 255 and 256 bytes, in labels of 63
  auto longName = [](size_t n) {
    std::string s;
    while (s.size() < n) s += s.size() % 64 == 63 ? '.' : 'a';
    s.back() = 'a';
    return s;
  };
  auto viaNames = f.AddHttp("socks://" + Port(names.port));
  got = CurlThrough(f, Port(f.Port(viaNames)), "http://" + longName(255) + "/");
  EXPECT_EQ(got.status, "200 ");
  EXPECT_EQ(names.Kept(), "host 255 " + longName(255) + " 80\n");
  got = CurlThrough(f, Port(f.Port(viaNames)), "http://" + longName(256) + "/");
  EXPECT_EQ(got.status, "500 ");
  EXPECT_NE(got.body.find("Hostname is too long"), std::string::npos) << got.body;
  EXPECT_EQ(names.Kept(), "host 255 " + longName(255) + " 80\n");  // nothing more was asked

  // an HTTP outproxy inside I2P: the capture behind a plain server tunnel of the second destination
  Capture inside("capture");
  auto tunnel = std::make_shared<i2p::client::I2PServerTunnel>("out", "127.0.0.1", inside.port, f.net.p.b, 81, false);
  f.net.AddServer(tunnel);
  auto viaI2P = f.AddHttp("http://user:pass@" + f.b32 + ":81");
  got = CurlThrough(f, Port(f.Port(viaI2P)),
                    "--proxy-user someone:else -H 'Proxy-Thing: 1' http://outside.example/path?x=1");
  EXPECT_EQ(got.status, "200 ");
  const std::string head = inside.Kept();
  EXPECT_EQ(head.rfind("GET http://outside.example/path?x=1 HTTP/1.1\n", 0), 0u) << head;
  size_t count = 0;
  for (size_t at = 0; (at = head.find("\nProxy-", at)) != std::string::npos; at++) count++;
  EXPECT_EQ(count, 1u) << head;
  EXPECT_NE(head.find("\nProxy-Authorization: Basic dXNlcjpwYXNz\n"), std::string::npos) << head;
}

// curl's --socks5 names an IPv4 target, which the proxy cannot reach: code 8. With forwarding
// to a Unix socket (port 0), socat in front of microsocks carries a name outside I2P to a local
// origin. proxychains4 carries nc to a socat echo behind a server tunnel.
TEST(ProxyClients, SocksWithCurlSocatAndProxychains) {
  NEED_PROGRAMS("nginx", "curl", "microsocks", "socat", "proxychains4", "nc");
  ProxyFixture f;
  Outside outside;
  TempDir dir("socks-clients");
  const std::string path = dir / "ms.sock";
  zorv_test::ChildProcess bridge({"socat", "UNIX-LISTEN:" + path + ",fork", "TCP:" + Port(outside.socksPort)},
                                 dir / "socat.log");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(path); }));
  auto socks = f.AddSocks(true, path, 0);
  const std::string sp = Port(f.Port(socks));

  // --socks5: curl resolves the name itself and sends the IPv4 address
  const int rc = f.net.Run("curl -sS --max-time 20 --socks5 " + sp + " http://127.0.0.1:9/ 2> " + (dir / "err"), 30);
  EXPECT_EQ(rc, 97) << ReadFile(dir / "err");  // CURLE_PROXY
  // curl shows the reply code: 8, address type not supported
  EXPECT_NE(ReadFile(dir / "err").find("SOCKS5 connection to 127.0.0.1. (8)"), std::string::npos)
      << ReadFile(dir / "err");

  // a name outside I2P through the Unix socket to microsocks
  EXPECT_EQ(f.net.Run("curl -sS --max-time 20 -o " + (dir / "got") + " --socks5-hostname " + sp +
                          " http://localhost:" + std::to_string(outside.originPort) + "/hello.txt",
                      30),
            0);
  EXPECT_EQ(ReadFile(dir / "got"), "hello from outside\n");

  // proxychains4 (names sent to the proxy) with nc to an echo behind a server tunnel
  const uint16_t echoPort = zorv_test::FreeTcpPort();
  zorv_test::ChildProcess echo(
      {"socat", "TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork,reuseaddr", "PIPE"}, dir / "echo.log");
  ASSERT_TRUE(zorv_test::WaitForTcpPort(echoPort));
  f.net.AddServer(std::make_shared<i2p::client::I2PServerTunnel>("echo", "127.0.0.1", echoPort, f.net.p.b, 7, false));
  WriteFile(dir / "proxychains.conf",
            "strict_chain\nproxy_dns\nremote_dns_subnet 224\ntcp_read_time_out 15000\n"
            "tcp_connect_time_out 8000\nlocalnet 127.0.0.0/255.0.0.0\n[ProxyList]\nsocks5 127.0.0.1 " +
                std::to_string(f.Port(socks)) + "\n");
  // nc quits 2 s after its input ends, the echo long back by then
  f.net.Run("(printf 'through the chain\\n'; sleep 3) | proxychains4 -q -f " + (dir / "proxychains.conf") +
                " nc -q 2 site.i2p 7 > " + (dir / "nc.out") + " 2> " + (dir / "nc.err"),
            40);
  EXPECT_EQ(ReadFile(dir / "nc.out"), "through the chain\n") << ReadFile(dir / "nc.err");
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The SOCKS byte table, from a Python client in one segment and a byte per segment: each
// request, the proxy's exact answer and whether it closed the connection.
TEST(ProxyClients, SocksByteTableFromPython) {
  NEED_PROGRAMS("nginx");
  using proxytest::Bytes;
  ProxyFixture f;
  WriteFile(f.nginx.Www("hello.txt"), "hello\n");
  // forwarding to a Unix path longer than sun_path holds; names collide in the fake-address hash
  auto socks = f.AddSocks(true, std::string(109, 'p'), 0, false);
  socks->SetNegotiationTimeout(std::chrono::milliseconds(1500));
  socks->SetFakeAddressHash([](const std::string&) { return size_t(7); });
  socks->Start();
  auto locked = f.AddSocks(false, "", 0, false);
  locked->SetCredentials(i2p::proxy::SOCKSCredentials{"alice", "s3cret"});
  locked->Start();
  const uint16_t open = f.Port(socks), closed = f.Port(locked);
  const std::string hello = Bytes({5, 1, 0});
  auto named = [](int command, const std::string& host) {
    return Bytes({5, command, 0, 3, int(host.size())}) + host + Bytes({0, 80});
  };
  struct Row {
    std::string name;
    uint16_t port;
    std::string request, reply;
    bool closes;
  } rows[] = {
      {"socks4 to an IPv4 address", open, Bytes({4, 1, 0, 0x50, 10, 0, 0, 1}) + "user" + Bytes({0}),
       Bytes({0, 0x5B, 0, 0x50, 10, 0, 0, 1}), true},
      {"address type 2", open, hello + Bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}),
       Bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), true},
      {"methods 00 02 without credentials", open, Bytes({5, 2, 0, 2}), Bytes({5, 0}), false},
      {"methods 00 02 with credentials", closed, Bytes({5, 2, 0, 2}), Bytes({5, 2}), false},
      {"a wrong password", closed, Bytes({5, 1, 2, 1, 5}) + "alice" + Bytes({5}) + "wrong", Bytes({5, 2, 1, 1}), true},
      {"an HTTP request", open, "GET / HTTP/1.1\r\n\r\n", "", true},
      // refused as soon as the length is read: the reply names an empty host and port 0
      {"host length 0", open, hello + Bytes({5, 1, 0, 3, 0, 0, 80}), Bytes({5, 0, 5, 1, 0, 3, 0, 0, 0}), true},
      {"no methods", open, Bytes({5, 0}), Bytes({5, 0xFF}), true},
      {"a name outside I2P, the Unix path too long", open, hello + named(1, "example.com"),
       Bytes({5, 0, 5, 1, 0, 3, 11}) + "example.com" + Bytes({0, 80}), true},
      {"half a greeting times out", open, Bytes({5, 1}), "", true},
  };
  TempDir dir("socks-bytes");
  auto run = [&](const std::string& input) {
    WriteFile(dir / "in", input);
    EXPECT_EQ(f.net.Run("/usr/bin/python3 " + kClients + " bytes < " + (dir / "in") + " > " + (dir / "out"), 120), 0);
    std::vector<std::string> lines;
    std::istringstream ss(ReadFile(dir / "out"));
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  };
  std::string input;
  for (const char* mode : {"whole", "bytes"})
    for (const auto& r : rows)
      input += std::to_string(r.port) + " " + mode + " " + (r.closes ? "closed" : "open") + " " + Hex(r.request) + "\n";
  const auto out = run(input);
  ASSERT_EQ(out.size(), 2 * std::size(rows));
  for (size_t i = 0; i < out.size(); i++) {
    const auto& r = rows[i % std::size(rows)];
    SCOPED_TRACE(r.name + (i < std::size(rows) ? " in one segment" : " a byte per segment"));
    EXPECT_EQ(out[i], Hex(r.reply) + (r.closes ? " closed" : " open"));
  }

  // the resolve command, in both forms: two names whose hash collides get two addresses, each
  // connection closes after its reply; a CONNECT by the dotted text of the first reaches the site
  const auto resolved = run(std::to_string(open) + " whole closed " + Hex(hello + named(0xF0, "site.i2p")) + "\n" +
                            std::to_string(open) + " bytes closed " + Hex(hello + named(0xF0, "other.i2p")) + "\n");
  ASSERT_EQ(resolved.size(), 2u);
  std::string dotted[2];
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(resolved[i]);
    ASSERT_EQ(resolved[i].size(), 24u + 7u);
    EXPECT_EQ(resolved[i].substr(0, 14),
              "05000500000"
              "1ff");
    EXPECT_EQ(resolved[i].substr(20), "0050 closed");
    for (size_t k = 0; k < 4; k++)
      dotted[i] += (k ? "." : "") + std::to_string(std::stoi(resolved[i].substr(12 + 2 * k, 2), nullptr, 16));
  }
  EXPECT_NE(dotted[0], dotted[1]);
  for (const char* mode : {"whole", "bytes"}) {
    SCOPED_TRACE(mode);
    const auto viaFake = run(std::to_string(open) + " " + mode + " closed " +
                             Hex(hello + named(1, dotted[0]) + "GET /hello.txt HTTP/1.0\r\n\r\n") + "\n");
    ASSERT_EQ(viaFake.size(), 1u);
    EXPECT_EQ(viaFake[0].substr(0, 24), "050005000001000000000000");
    EXPECT_NE(viaFake[0].find(Hex("200 OK")), std::string::npos) << viaFake[0];
    EXPECT_NE(viaFake[0].find(Hex("\r\n\r\nhello\n")), std::string::npos) << viaFake[0];
  }
}

}  // namespace
