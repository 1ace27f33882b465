// Reseed downloads against real servers on loopback: nginx over TLS with a test CA (trusted
// through SSL_CERT_FILE), tinyproxy as HTTP CONNECT proxy, microsocks as SOCKS5 proxy, and
// small in-process servers for replies nginx does not give (chunked, never answering).

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <thread>

#include "util/FS.h"
#include "util/LogCapture.h"
#include "netdb/ReseedFixtures.h"

using namespace reseed_test;
using i2p::data::Reseeder;
using zorv_test::ChildProcess;

namespace {

class ReseedDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto& k = GetSigners();
    setenv("SSL_CERT_FILE", k.caCert.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    dir = FreshDir("www");
    stdfs::create_directories(dir + "/www/big");
    files = FreshRecords(6, 7);
    bundle = MakeSu3(MakeZip(files), {}, k.key);
    WriteFile(dir + "/www/i2pseeds.su3", bundle);
    WriteFile(dir + "/www/big/i2pseeds.su3", std::string(3 * 1024 * 1024, 'x'));
    port = zorv_test::FreeTcpPort();
    wrongPort = zorv_test::FreeTcpPort();
    proxiedPort = zorv_test::FreeTcpPort();
    const std::string p = std::to_string(port);
    nginx = StartNginx(dir,
                       "  server {\n"
                       "    listen 127.0.0.1:" + p + " ssl; listen 127.0.0.2:" + p + " ssl; server_name localhost;\n"
                       "    ssl_certificate " + k.serverCert + "; ssl_certificate_key " + k.serverKey + ";\n"
                       "    root " + dir + "/www;\n"
                       "    location = /moved/i2pseeds.su3 { return 302 https://localhost:" + p + "/i2pseeds.su3; }\n"
                       "    location = /plain/i2pseeds.su3 { return 302 http://localhost:" + p + "/i2pseeds.su3; }\n"
                       "    location = /loop/i2pseeds.su3 { return 307 https://localhost:" + p + "/loop/i2pseeds.su3; }\n"
                       "  }\n"
                       "  server {\n"
                       "    listen 127.0.0.1:" + std::to_string(wrongPort) + " ssl; server_name localhost;\n"
                       "    ssl_certificate " + k.wrongCert + "; ssl_certificate_key " + k.wrongKey + ";\n"
                       "    root " + dir + "/www;\n"
                       "  }\n"
                       // served only to connections from the SOCKS proxy's outgoing address
                       "  server {\n"
                       "    listen 127.0.0.1:" + std::to_string(proxiedPort) + " ssl; server_name localhost;\n"
                       "    ssl_certificate " + k.serverCert + "; ssl_certificate_key " + k.serverKey + ";\n"
                       "    allow " + kSocksOutgoing + "; deny all;\n"
                       "    root " + dir + "/www;\n"
                       "  }\n");
    ASSERT_TRUE(zorv_test::WaitForTcpPort(port)) << ReadFile(dir + "/nginx-error.log");
    ASSERT_TRUE(zorv_test::WaitForTcpPort(wrongPort));
    ASSERT_TRUE(zorv_test::WaitForTcpPort(proxiedPort));
    certs = dir + "/certs";
    InstallSignerCertificate(certs, "test.crt");
    i2p::fs::SetCertificatesDirectory(certs);
  }
  void TearDown() override {
    nginx.reset();
    proxy.reset();
    stdfs::remove_all(dir);
  }

  std::string Url(const std::string& path = "/") { return "https://localhost:" + std::to_string(port) + path; }

  Reseeder MakeReseeder(i2p::data::ReseedLimits limits = {}) {
    limits.downloadDeadline = std::chrono::seconds(20);
    Reseeder r(db.Hooks(), limits);
    r.LoadSignerCertificates();
    return r;
  }

  void StartTinyproxy() {
    proxyPort = zorv_test::FreeTcpPort();
    WriteFile(dir + "/tinyproxy.conf", "Port " + std::to_string(proxyPort) +
                                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                                           "LogLevel Info\nConnectPort " + std::to_string(port) + "\n");
    proxy = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.log");
    ASSERT_TRUE(zorv_test::WaitForTcpPort(proxyPort)) << ReadFile(dir + "/tinyproxy.log");
  }

  // Its connections onward leave from kSocksOutgoing; it logs each one.
  void StartMicrosocks() {
    proxyPort = zorv_test::FreeTcpPort();
    proxy = std::make_unique<ChildProcess>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort), "-b", kSocksOutgoing},
        dir + "/microsocks.log");
    ASSERT_TRUE(zorv_test::WaitForTcpPort(proxyPort));
  }

  void ExpectBundleImported(int n) {
    EXPECT_EQ(n, 6);
    ASSERT_EQ(db.routers.size(), 6u);
    for (const auto& [name, data] : files) EXPECT_EQ(db.routers.count(RecordHash(data)), 1u) << name;
  }

  FakeNetDb db;
  std::string dir, certs, bundle;
  std::vector<std::pair<std::string, std::string>> files;
  static constexpr const char* kSocksOutgoing = "127.0.0.2";
  uint16_t port = 0, wrongPort = 0, proxiedPort = 0, proxyPort = 0;
  std::unique_ptr<ChildProcess> nginx, proxy;
};

TEST_F(ReseedDownloadTest, Direct) {
  LoadOptions(kEmptyLists);
  LogCapture log;
  Reseeder r = MakeReseeder();
  EXPECT_EQ(r.FetchOverHttps(Url("/i2pseeds.su3")), bundle);
  ExpectBundleImported(r.FetchAndReadSU3(Url("/i2pseeds.su3"), true));
  auto text = log.Text();
  EXPECT_NE(text.find("Reseed: Connected to 127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("Reseed: Connected to localhost:" + std::to_string(port)), std::string::npos);
  // the request line carries the URL in absolute form, with the port filled in
  EXPECT_NE(ReadFile(dir + "/access.log").find("\"GET https://localhost:" + std::to_string(port) +
                                               "/i2pseeds.su3 HTTP/1.0\""),
            std::string::npos)
      << ReadFile(dir + "/access.log");
}

TEST_F(ReseedDownloadTest, FromServerListAndReseedFile) {
  {  // one server in the list: "i2pseeds.su3" is appended to its base URL
    LoadOptions("[reseed]\nurls = " + Url("/") + "\nyggurls =\n");
    Reseeder r = MakeReseeder();
    EXPECT_EQ(r.BootstrapFromUrlLists(), 6);
  }
  {  // reseed.file as an https address: used unchanged
    db.routers.clear();
    LoadOptions(kEmptyLists, {"--reseed.file=" + Url("/i2pseeds.su3")});
    Reseeder r = MakeReseeder();
    r.RunBootstrap();
    EXPECT_EQ(db.routers.size(), 6u);
  }
}

TEST_F(ReseedDownloadTest, ThroughHttpConnectProxy) {
  StartTinyproxy();
  LoadOptions(kEmptyLists, {"--reseed.proxy=http://127.0.0.1:" + std::to_string(proxyPort)});
  Reseeder r = MakeReseeder();
  ExpectBundleImported(r.FetchAndReadSU3(Url("/i2pseeds.su3"), true));
  EXPECT_NE(ReadFile(dir + "/tinyproxy.log").find("CONNECT"), std::string::npos);
}

TEST_F(ReseedDownloadTest, HttpProxyRefusesPort) {
  StartTinyproxy();
  LoadOptions(kEmptyLists, {"--reseed.proxy=http://127.0.0.1:" + std::to_string(proxyPort)});
  LogCapture log;
  Reseeder r = MakeReseeder();
  // tinyproxy allows CONNECT only to the nginx port
  EXPECT_EQ(r.FetchOverHttps("https://localhost:" + std::to_string(wrongPort) + "/i2pseeds.su3"), "");
  EXPECT_EQ(log.Count("Reseed: HTTP CONNECT got bad status: 403"), 1) << log.Text();
}

TEST_F(ReseedDownloadTest, ThroughSocks5Proxy) {
  const std::string url = "https://localhost:" + std::to_string(proxiedPort) + "/i2pseeds.su3";
  {  // the server refuses a direct connection
    LoadOptions(kEmptyLists);
    Reseeder r = MakeReseeder();
    EXPECT_EQ(r.FetchOverHttps(url), "");
  }
  StartMicrosocks();
  LoadOptions(kEmptyLists, {"--reseed.proxy=socks://127.0.0.1:" + std::to_string(proxyPort)});
  Reseeder r = MakeReseeder();
  ExpectBundleImported(r.FetchAndReadSU3(url, true));
  // the proxy relayed it, asked for the host by name
  EXPECT_NE(ReadFile(dir + "/microsocks.log").find("connected to localhost:" + std::to_string(proxiedPort)),
            std::string::npos)
      << ReadFile(dir + "/microsocks.log");
}

TEST_F(ReseedDownloadTest, ProxyUrls) {
  struct Case {
    std::string proxy;
    const char* line;
  };
  const Case cases[] = {
      {"ftp://user:secret@127.0.0.1:21", "Reseed: Bad proxy url: ftp://127.0.0.1:21"},
      {"::not a url", "Reseed: Bad proxy url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    LoadOptions(kEmptyLists, {"--reseed.proxy=" + c.proxy});
    LogCapture log;
    Reseeder r = MakeReseeder();
    EXPECT_EQ(r.FetchOverHttps(Url("/i2pseeds.su3")), "");
    auto text = log.Text();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST_F(ReseedDownloadTest, CredentialsNeverInRequestLineOrLog) {
  LoadOptions(kEmptyLists);
  LogCapture log;
  Reseeder r = MakeReseeder();
  EXPECT_EQ(r.FetchAndReadSU3("https://user:secret@localhost:" + std::to_string(port) + "/i2pseeds.su3", true), 6);
  auto text = log.Text();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  std::string access = ReadFile(dir + "/access.log");
  EXPECT_EQ(access.find("secret"), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET https://localhost:"), std::string::npos) << access;
  EXPECT_NE(access.find(" user "), std::string::npos) << access;  // sent as Basic authorization
}

TEST_F(ReseedDownloadTest, Redirects) {
  struct Case {
    const char* path;
    bool follow;
    bool ok;
    const char* line;
  };
  const Case cases[] = {
      {"/moved/i2pseeds.su3", false, false, ", http code 302"},
      {"/moved/i2pseeds.su3", true, true, "Reseed: Received redirect from "},
      {"/plain/i2pseeds.su3", true, false, "Reseed: Refused redirect from "},  // never down to HTTP
      {"/loop/i2pseeds.su3", true, false, "Reseed: Too many redirects from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : ""));
    LoadOptions(kEmptyLists, {std::string("--reseed.followredirect=") + (c.follow ? "true" : "false")});
    LogCapture log;
    Reseeder r = MakeReseeder();
    std::string body = r.FetchOverHttps(Url(c.path));
    EXPECT_EQ(body == bundle, c.ok);
    if (!c.ok) {
      EXPECT_EQ(body, "");
    }
    auto lines = log.StopAndRead();
    EXPECT_GE(LogCapture::Count(lines, c.line), 1u);
    if (std::string(c.path) == "/loop/i2pseeds.su3") {
      EXPECT_EQ(LogCapture::Count(lines, "Reseed: Received redirect from "), size_t(i2p::data::RESEED_MAX_REDIRECTS) + 1);
    }
  }
}

TEST_F(ReseedDownloadTest, WrongCertificateRefused) {
  LoadOptions(kEmptyLists);
  for (const std::string& url : {"https://localhost:" + std::to_string(wrongPort) + "/i2pseeds.su3",
                                // trusted certificate, but not for this host name
                                "https://127.0.0.2:" + std::to_string(port) + "/i2pseeds.su3"}) {
    SCOPED_TRACE(url);
    LogCapture log;
    Reseeder r = MakeReseeder();
    EXPECT_EQ(r.FetchOverHttps(url), "");
    auto text = log.Text();
    EXPECT_NE(text.find("Reseed: SSL handshake failed: "), std::string::npos) << text;
  }
}

TEST_F(ReseedDownloadTest, SizeCap) {
  LoadOptions(kEmptyLists);
  LogCapture log;
  i2p::data::ReseedLimits limits;
  limits.maxResponseSize = 1024 * 1024;
  Reseeder r = MakeReseeder(limits);
  EXPECT_EQ(r.FetchOverHttps(Url("/big/i2pseeds.su3")), "");
  EXPECT_EQ(log.Count("is larger than 1048576 bytes"), 1);
}

TEST_F(ReseedDownloadTest, IPv6OnlyHostNotEligible) {
  LoadOptions(kEmptyLists);
  LogCapture log;
  Reseeder r = MakeReseeder();
  EXPECT_EQ(r.FetchOverHttps("https://[::1]:" + std::to_string(port) + "/i2pseeds.su3"), "");
  EXPECT_EQ(log.Count("Reseed: Failed to connect to ::1"), 1) << log.Text();
}

// A TLS server on loopback that answers every request with a fixed reply (or never answers).
class ScriptedTlsServer {
 public:
  ScriptedTlsServer(std::string reply, bool answer)
      : m_Reply(std::move(reply)), m_Answer(answer), m_Ctx(boost::asio::ssl::context::tls_server),
        m_Acceptor(m_Io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    const auto& k = GetSigners();
    m_Ctx.use_certificate_chain_file(k.serverCert);
    m_Ctx.use_private_key_file(k.serverKey, boost::asio::ssl::context::pem);
    Accept();
    m_Thread = std::thread([this] { m_Io.run(); });
  }
  ~ScriptedTlsServer() {
    m_Io.stop();
    m_Thread.join();
  }
  uint16_t Port() const { return m_Acceptor.local_endpoint().port(); }

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  void Accept() {
    auto s = std::make_shared<Stream>(m_Io, m_Ctx);
    m_Acceptor.async_accept(s->next_layer(), [this, s](const boost::system::error_code& ec) {
      if (ec) return;
      m_Held.push_back(s);
      if (m_Answer)
        s->async_handshake(boost::asio::ssl::stream_base::server, [this, s](const boost::system::error_code& e) {
          if (e) return;
          auto buf = std::make_shared<boost::asio::streambuf>();
          boost::asio::async_read_until(*s, *buf, "\r\n\r\n", [this, s, buf](const boost::system::error_code& e2, size_t) {
            if (e2) return;
            boost::asio::async_write(*s, boost::asio::buffer(m_Reply), [s](const boost::system::error_code&, size_t) {
              s->async_shutdown([s](const boost::system::error_code&) {});
            });
          });
        });
      Accept();
    });
  }
  std::string m_Reply;
  bool m_Answer;
  boost::asio::io_context m_Io;
  boost::asio::ssl::context m_Ctx;
  boost::asio::ip::tcp::acceptor m_Acceptor;
  std::vector<std::shared_ptr<Stream>> m_Held;
  std::thread m_Thread;
};

std::string Chunked(const std::string& body, size_t piece) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    char len[16];
    snprintf(len, sizeof(len), "%zx", part.size());
    out += std::string(len) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(ReseedDownloadTest, ChunkedReplies) {
  LoadOptions(kEmptyLists);
  {
    ScriptedTlsServer server(Chunked(bundle, 1000), true);
    LogCapture log;
    Reseeder r = MakeReseeder();
    ExpectBundleImported(r.FetchAndReadSU3("https://localhost:" + std::to_string(server.Port()) + "/i2pseeds.su3", true));
    EXPECT_EQ(log.Count("(" + std::to_string(bundle.size()) + ") bytes of data from "), 1);
  }
  {
    ScriptedTlsServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nbroken", true);
    LogCapture log;
    Reseeder r = MakeReseeder();
    EXPECT_EQ(r.FetchOverHttps("https://localhost:" + std::to_string(server.Port()) + "/i2pseeds.su3"), "");
    EXPECT_EQ(log.Count("Reseed: Failed to merge chunked response from "), 1);
  }
  {
    ScriptedTlsServer server("HTTP/1.1 200 OK\r\nContent-Le", true);
    LogCapture log;
    Reseeder r = MakeReseeder();
    EXPECT_EQ(r.FetchOverHttps("https://localhost:" + std::to_string(server.Port()) + "/i2pseeds.su3"), "");
    EXPECT_EQ(log.Count("Reseed: Incomplete/broken response from https://localhost:"), 1);
  }
}

TEST_F(ReseedDownloadTest, ServerThatNeverAnswersEndsAtDeadline) {
  LoadOptions(kEmptyLists);
  ScriptedTlsServer server("", false);
  LogCapture log;
  i2p::data::ReseedLimits limits;
  limits.downloadDeadline = std::chrono::milliseconds(800);
  Reseeder r(db.Hooks(), limits);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.FetchOverHttps("https://localhost:" + std::to_string(server.Port()) + "/i2pseeds.su3"), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(log.Count("Reseed: SSL handshake failed: "), 1) << log.Text();
}

TEST_F(ReseedDownloadTest, FailedRoundsThenGiveUp) {
  // three servers that all fail: three attempts, then rounds until the give-up time
  const std::string bad = "https://localhost:" + std::to_string(wrongPort) + "/";
  LoadOptions("[reseed]\nurls = " + bad + "a/," + bad + "b/," + bad + "c/\nyggurls =\n");
  LogCapture log;
  i2p::data::ReseedLimits limits;
  // a round here takes well under the pause, so exactly two rounds run
  limits.roundPause = std::chrono::seconds(2);
  limits.giveUpAfter = std::chrono::seconds(2);
  Reseeder r(db.Hooks(), limits);
  r.RunBootstrap();
  auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "Reseed: Failed to reseed from 0 servers after 3 attempts"), 2u);
  EXPECT_EQ(LogCapture::Count(lines, "Reseed: Failed to reseed from servers. Waiting for 2 seconds"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "Reseed: Failed to reseed from servers. Give up"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "Reseed: Downloading SU3 from "), 6u);
}

}  // namespace
