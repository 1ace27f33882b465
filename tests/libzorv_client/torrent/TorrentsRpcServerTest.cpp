// The torrents RPC server on loopback: routing, the static files, the checks that keep other
// sites' pages out, limits and deadlines; driven by curl and by raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "TorrentsRpcFakeEngine.h"
#include "torrent/TorrentsRPCServer.h"

namespace torrent_test {
namespace {

namespace fs = std::filesystem;

// A file that doesn't exist reads as an empty string, which Curl depends on when a request got no
// answer.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CurlResult {
  int code = 0;
  std::string headers, body;
};

// Runs a real server on loopback over a small web root and two engines, one with a running loop
// and one whose loop never runs. Tests send well-formed requests through Curl and hand-made bytes
// through Raw, then compare status, headers and body.
class TorrentsRpcServerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("zorv-rpcsrv-" + std::to_string(getpid()));
    // The name holds only the process id, so a directory left by an earlier run with the same id
    // is cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir / "web");
    std::ofstream(dir / "web" / "index.html") << "<p>index</p>";
    // The capitals check that the type is found whatever the extension's case.
    std::ofstream(dir / "web" / "app.JS") << "var x = 1;";
    // This file and "secret" below, which lies outside the web root, really exist, so a 403 for
    // them shows a refusal and not a failed lookup.
    std::ofstream(dir / "web" / "a..b.txt") << "dots";
    std::ofstream(dir / "secret") << "secret";
    engine = std::make_shared<FakeRpcEngine>(true, dir.string());
    stopped = std::make_shared<FakeRpcEngine>(false, dir.string());
    server = std::make_unique<i2p::torrents::TorrentsRPCServer>("127.0.0.1", 0);
    server->SetWebRoot((dir / "web").string());
    // Short limits keep the waiting tests quick; tests that need a longer read deadline set their
    // own.
    server->SetReadTimeout(std::chrono::milliseconds(500));
    server->SetEngineWait(std::chrono::milliseconds(300));
    // The names become URL paths: an empty one gives /rpc, "x" gives /x/rpc and "a/b" gives
    // /a/b/rpc. The "auth" entry alone asks for a user and password, and the last leads to the
    // engine whose loop stays idle.
    ASSERT_TRUE(server->AddTunnel("", engine, false, "", ""));
    ASSERT_TRUE(server->AddTunnel("x", engine, false, "", ""));
    ASSERT_TRUE(server->AddTunnel("a/b", engine, false, "", ""));
    ASSERT_TRUE(server->AddTunnel("auth", engine, true, "user", "pass"));
    ASSERT_TRUE(server->AddTunnel("stopped", stopped, false, "", ""));
    server->Start();
    port = std::to_string(server->GetPort());
  }
  void TearDown() override {
    // The server goes first so that it can post nothing more. Drain then runs the work left on the
    // idle loop; that work holds the engine that owns the loop, and neither would be freed
    // otherwise.
    server->Stop();
    server.reset();
    stopped->Drain();
    fs::remove_all(dir);
  }

  // curl with the arguments (" {SID}" stands for the session id, {PORT} for the port).
  CurlResult Curl(std::string args) {
    // The braces are escaped because they are repeat counts in a regular expression.
    args = std::regex_replace(args, std::regex("\\{SID\\}"), server->GetSessionId());
    args = std::regex_replace(args, std::regex("\\{PORT\\}"), port);
    std::string h = (dir / "h.txt").string(), b = (dir / "b.txt").string();
    // An unanswered request may write neither file, and the previous request's headers and body
    // would then be read as its own.
    fs::remove(h);
    fs::remove(b);
    // Without --path-as-is curl would fold "/web/../secret" into "/secret" before sending it. The
    // -w text is the only thing on standard output, so code.txt holds just the status.
    std::string cmd = "curl -s --max-time 10 --path-as-is -o " + b + " -D " + h + " -w '%{http_code}' " + args +
                      " > " + (dir / "code.txt").string();
    int rc = std::system(cmd.c_str());
    (void)rc;
    CurlResult r;
    // curl prints 000 when no response came, so code 0 means the connection ended unanswered.
    r.code = std::atoi(ReadFile(dir / "code.txt").c_str());
    r.headers = ReadFile(h);
    r.body = ReadFile(b);
    return r;
  }
  // The single quotes keep the shell from acting on characters such as "?" in the path.
  std::string Url(const std::string& path) { return "'http://127.0.0.1:" + port + path + "'"; }
  // The body is placed in single quotes for the shell, so it must not contain one. A given extra
  // replaces both default headers, and an empty one sends neither, which leaves curl's own form
  // type in place.
  std::string Post(const std::string& path, const std::string& body = R"({"method":"dht-stats"})",
                   const std::string& extra = "-H 'X-Transmission-Session-Id: {SID}' -H 'Content-Type: application/json'") {
    return "-X POST " + extra + " --data-binary '" + body + "' " + Url(path);
  }

  // A raw connection: sends the bytes, then reads until the server closes (or 5 s).
  std::string Raw(const std::string& bytes, bool* closed = nullptr) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After five silent seconds recv fails with an errno other than ECONNRESET, so the loop ends
    // and the connection counts as not closed by the server.
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    size_t off = 0;
    while (off < bytes.size()) {
      // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a connection
      // the server has already closed into an error return; the default SIGPIPE would end the test
      // process.
      ssize_t n = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    std::string got;
    char buf[4096];
    bool eof = false;
    for (;;) {
      ssize_t n = recv(s, buf, sizeof(buf), 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) eof = true;  // closed, or reset with our bytes unread
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    if (closed) *closed = eof;
    close(s);
    return got;
  }

  fs::path dir;
  std::shared_ptr<FakeRpcEngine> engine, stopped;
  std::unique_ptr<i2p::torrents::TorrentsRPCServer> server;
  std::string port;
};

// One request and what its answer must look like. The body's default is a marker and not an empty
// string, because an empty body is itself something that rows expect; rows that leave it out don't
// check the body.
struct HttpRow {
  const char* what;
  std::string args;
  int code;
  std::vector<std::string> headers;    // lines the answer holds
  std::vector<std::string> noHeaders;  // header names it must not hold
  std::string body = "\x01";           // the expected body unless \x01
};

TEST_F(TorrentsRpcServerTest, CurlTable) {
  // The fake engine has no DHT, so this short method gives the same fixed answer whenever a
  // request gets through to it.
  const std::string dht = R"({"result":"success","arguments":{"supported":false}})";
  const std::string json = "Content-Type: application/json; charset=UTF-8";
  // Several rows fix the order of the checks: missing credentials give 401 even with a valid
  // session id, and good credentials without a session id give 409. The expected Content-Length of
  // 12 is the size of "<p>index</p>": 3 + 5 + 4 characters.
  std::vector<HttpRow> rows = {
      {"POST /rpc", Post("/rpc"), 200, {json, "Server: zorv torrents RPC"}, {"Access-Control-Allow-Origin", "Connection"}, dht},
      {"POST /rpc/", Post("/rpc/"), 200, {json}, {}, dht},
      {"POST /x/rpc/", Post("/x/rpc/"), 200, {json}, {}, dht},
      {"POST /a/b/rpc", Post("/a/b/rpc"), 200, {}, {}, dht},
      {"a query is part of the target", Post("/rpc?x=1"), 404, {"Content-Type: text/plain"}, {}, ""},
      {"unregistered path", Post("/y/rpc"), 404, {}, {}, ""},
      {"PUT", "-X PUT " + Url("/rpc"), 405, {"Content-Length: 0"}, {}, ""},
      {"DELETE", "-X DELETE " + Url("/web/"), 405, {}, {}, ""},
      {"OPTIONS", "-X OPTIONS " + Url("/anything"), 204, {"Access-Control-Allow-Methods: GET, POST, OPTIONS"},
       {"Access-Control-Allow-Origin", "Content-Type"}, ""},
      {"no session id", Post("/rpc", R"({"method":"dht-stats"})", "-H 'Content-Type: application/json'"), 409,
       {"X-Transmission-Session-Id: {SID}"}, {}},
      {"a stale session id", Post("/rpc", R"({"method":"dht-stats"})", "-H 'X-Transmission-Session-Id: 0' -H 'Content-Type: application/json'"),
       409, {"X-Transmission-Session-Id: {SID}"}, {}},
      {"json as the type", Post("/rpc", R"({"method":"dht-stats"})", "-H 'X-Transmission-Session-Id: {SID}' -H 'Content-Type: json'"),
       200, {}, {}, dht},
      {"curl's form type", Post("/rpc", R"({"method":"dht-stats"})", "-H 'X-Transmission-Session-Id: {SID}'"), 200, {}, {}, dht},
      {"json with a charset", Post("/rpc", R"({"method":"dht-stats"})", "-H 'X-Transmission-Session-Id: {SID}' -H 'Content-Type: application/json; charset=UTF-8'"),
       200, {}, {}, dht},
      {"text/plain", Post("/rpc", R"({"method":"dht-stats"})", "-H 'X-Transmission-Session-Id: {SID}' -H 'Content-Type: text/plain'"),
       415, {}, {}, ""},
      {"form type with a charset", Post("/rpc", R"({"method":"dht-stats"})", "-H 'X-Transmission-Session-Id: {SID}' -H 'Content-Type: application/x-www-form-urlencoded; charset=UTF-8'"),
       415, {}, {}, ""},
      {"no type", Post("/rpc", R"({"method":"dht-stats"})", "-H 'X-Transmission-Session-Id: {SID}' -H 'Content-Type:'"),
       415, {}, {}, ""},
      {"Host evil.example", "-H 'Host: evil.example' " + Post("/rpc"), 403, {}, {}, ""},
      {"Host evil.example on the web", "-H 'Host: evil.example' " + Url("/web/"), 403, {}, {}, ""},
      {"Host localhost", "-H 'Host: localhost:{PORT}' " + Post("/rpc"), 200, {}, {}, dht},
      {"Host [::1]", "-H 'Host: [::1]:{PORT}' " + Post("/rpc"), 200, {}, {}, dht},
      {"a foreign Origin", "-H 'Origin: http://evil.example' " + Post("/rpc"), 403, {}, {}, ""},
      {"a foreign Origin's preflight", "-X OPTIONS -H 'Origin: http://evil.example' " + Url("/rpc"), 403, {}, {}, ""},
      {"the own Origin", "-H 'Origin: http://127.0.0.1:{PORT}' " + Post("/rpc"), 200, {}, {}, dht},
      {"no credentials", Post("/auth/rpc"), 401, {"WWW-Authenticate: Basic realm=\"zorv torrents RPC\""},
       {"Access-Control-Allow-Origin", "Content-Type"}, ""},
      {"wrong password", "-u user:wrong " + Post("/auth/rpc"), 401, {}, {}, ""},
      {"credentials", "-u user:pass " + Post("/auth/rpc/"), 200, {}, {}, dht},
      {"credentials before the session id", "-u user:pass " + Post("/auth/rpc", R"({"method":"dht-stats"})", ""), 409,
       {}, {}},
      {"preflight needs no credentials", "-X OPTIONS " + Url("/auth/rpc"), 204, {}, {}, ""},
      {"web needs no credentials", Url("/auth/web/"), 200, {"Content-Type: text/html; charset=utf-8"}, {}, "<p>index</p>"},
      {"GET /web", Url("/web"), 200, {"Content-Type: text/html; charset=utf-8", "Server: zorv torrents web", "Content-Length: 12"},
       {"Access-Control-Allow-Origin", "Transfer-Encoding"}, "<p>index</p>"},
      {"GET /web/", Url("/web/"), 200, {"Content-Type: text/html; charset=utf-8"}, {}, "<p>index</p>"},
      {"app.JS", Url("/x/web/app.JS"), 200, {"Content-Type: application/javascript; charset=utf-8"}, {}, "var x = 1;"},
      {"../secret", Url("/web/../secret"), 403, {}, {}, ""},
      {"a..b.txt", Url("/web/a..b.txt"), 403, {}, {}, ""},
      {"a two-part rpc path has no web", Url("/a/b/web/index.html"), 403, {}, {}, ""},
      {"GET /rpc", Url("/rpc"), 403, {}, {}, ""},
      {"GET /", Url("/"), 403, {}, {}, ""},
      {"missing file", Url("/web/none.css"), 404, {}, {}, ""},
      {"a directory", Url("/web/sub/"), 404, {}, {}, ""},
      {"engine without web", Url("/stopped/web/"), 200, {}, {}, "<p>index</p>"},
  };
  for (auto& row : rows) {
    CurlResult r = Curl(row.args);
    EXPECT_EQ(r.code, row.code) << row.what << "\n" << r.headers;
    // Taken by value because the session id is filled in here; it is made by the server and can't
    // be written in the table.
    for (auto h : row.headers) {
      h = std::regex_replace(h, std::regex("\\{SID\\}"), server->GetSessionId());
      // The added line end makes the whole value count: "Content-Type: text/html" would not match
      // a line that goes on with a charset.
      EXPECT_NE(r.headers.find(h + "\r\n"), std::string::npos) << row.what << ": " << h << "\n" << r.headers;
    }
    for (const auto& h : row.noHeaders)
      EXPECT_EQ(r.headers.find(h + ":"), std::string::npos) << row.what << ": " << h << "\n" << r.headers;
    if (row.body != "\x01") {
      EXPECT_EQ(r.body, row.body) << row.what;
    }
  }
  // The table's last row got the page from this engine although its loop is idle. Clearing the
  // flag turns the same URL into a 403, so the setting is read while the server runs.
  stopped->web = false;
  EXPECT_EQ(Curl(Url("/stopped/web/")).code, 403);
}

TEST_F(TorrentsRpcServerTest, BodyLimitExpectContinueAndClose) {
  // a body of exactly the limit passes, one byte more ends the connection unanswered; libcurl
  // sends bodies over 1 MiB with Expect: 100-continue and waits a second for the go-ahead.
  // The fixture's half-second read deadline is too short for the 27 MB at the limit on a busy
  // machine (the request was cut after the go-ahead): give it the time curl allows.
  server->SetReadTimeout(std::chrono::seconds(8));
  std::string head = R"({"method":"dht-stats","pad":")";
  const struct {
    size_t size;
    int code;
    bool quick;
  } rows[] = {
      {2 << 20, 200, true},
      {i2p::torrents::TORRENTS_RPC_BODY_LIMIT, 200, false},
      {i2p::torrents::TORRENTS_RPC_BODY_LIMIT + 1, 0, false},
  };
  for (const auto& row : rows) {
    // The 2 taken off are the closing quote and brace. For the 2 MiB row the head has 29
    // characters, so 2097152 - 29 - 2 = 2097121 letters fill the body to the exact size.
    std::string body = head + std::string(row.size - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(body.size(), row.size);
    // The body goes through a file because a command line can't hold megabytes.
    std::ofstream(dir / "big.json", std::ios::binary) << body;
    auto start = std::chrono::steady_clock::now();
    CurlResult r = Curl("-X POST -H 'X-Transmission-Session-Id: {SID}' -H 'Content-Type: application/json' "
                        "--data-binary @" + (dir / "big.json").string() + " " + Url("/rpc"));
    EXPECT_EQ(r.code, row.code) << row.size;
    if (row.code == 200) {
      EXPECT_EQ(r.body, R"({"result":"success","arguments":{"supported":false}})");
    }
    if (row.quick) {
      // Staying under 900 ms shows that the go-ahead was sent, as curl alone would have waited a
      // full second. Only the small body is timed, since a larger one takes long to send anyway.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << row.size;
    }
  }
  // keep-alive asked for, the connection is closed all the same
  bool closed = false;
  // The body is exactly the 22 bytes announced, so the server has a complete request and no reason
  // to wait for more.
  std::string req = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
                    "X-Transmission-Session-Id: " + server->GetSessionId() + "\r\nContent-Length: 22\r\n\r\n" +
                    R"({"method":"dht-stats"})";
  std::string got = Raw(req, &closed);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  // True only if the server ended the connection before Raw's own five seconds ran out.
  EXPECT_TRUE(closed);
}

TEST_F(TorrentsRpcServerTest, BadInputClosesAndTheNextRequestIsAnswered) {
  std::string sid = server->GetSessionId();
  // Announces the body's true length, so what happens depends on the content alone.
  auto post = [&](const std::string& body) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Transmission-Session-Id: " + sid +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The outer object is one level and the 32 arrays inside it make 33.
  auto nested = std::string(R"({"method":"dht-stats","x":)") + std::string(32, '[') + std::string(32, ']') + "}";
  const struct {
    const char* what;
    std::string bytes;
    std::string answer;  // the start of the answer; empty: closed unanswered
  } rows[] = {
      {"not JSON", post("nope"), "HTTP/1.1 200 OK"},
      {"a JSON array", post("[]"), "HTTP/1.1 200 OK"},
      {"33 levels", post(nested), "HTTP/1.1 200 OK"},
      {"invalid UTF-8", post("{\"method\":\"\xc3\x28\"}"), "HTTP/1.1 200 OK"},
      {"capitals", post(R"({"method":"DHT-STATS"})"), "HTTP/1.1 200 OK"},
      {"no arguments", post(R"({"method":"torrent-get"})"), "HTTP/1.1 200 OK"},
      {"a header over 8192 bytes", "GET /web/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(8200, 'p') + "\r\n\r\n", ""},
      {"half a request", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"me", ""},
      {"half a header", "GET /web/ HTTP/1.1\r\nHost: 127", ""},
      {"not HTTP", "\x16\x03\x01\x02\x00\r\n\r\n", ""},
  };
  // Complete requests with a bad body still get HTTP 200, with the outcome in the "result" field.
  // Broken or unfinished HTTP gets no bytes back at all.
  for (const auto& row : rows) {
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    std::string got = Raw(row.bytes, &closed);
    EXPECT_TRUE(closed) << row.what;
    // Leaves room for the half-second read deadline that ends the unfinished requests, yet stays
    // below the five seconds after which Raw gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << row.what;
    if (row.answer.empty()) {
      EXPECT_EQ(got, "") << row.what;
    } else {
      EXPECT_EQ(got.substr(0, row.answer.size()), row.answer) << row.what;
      EXPECT_NE(got.find(R"("result":)"), std::string::npos) << row.what;
    }
    // An ordinary request after each row shows that the bad one did not disturb the server.
    EXPECT_EQ(Curl(Post("/rpc")).code, 200) << "after " << row.what;
  }
}

TEST_F(TorrentsRpcServerTest, OpenConnectionsAreCapped) {
  // idle connections up to the cap; the next one is closed at once, until the idle ones pass
  // their read deadline (longer here, so a slow start of curl still finds them open)
  server->SetReadTimeout(std::chrono::milliseconds(2000));
  // These sockets connect and send nothing, so each holds a place until the server's read deadline
  // ends it.
  std::vector<int> idle;
  for (size_t i = 0; i < i2p::torrents::TORRENTS_RPC_MAX_CONNECTIONS; i++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    idle.push_back(s);
  }
  // connect returns once the system has set up the connection, which can be before the server has
  // accepted it; the pause lets the server count them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Curl(Post("/rpc")).code, 0);
  // Together with the pause above this is 2350 ms, past the 2000 ms deadline. The test's ends are
  // still open, so the places can only have been freed by the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Curl(Post("/rpc")).code, 200);
  for (int s : idle) close(s);
}

TEST_F(TorrentsRpcServerTest, StoppedEngineDoesNotHoldTheServer) {
  // Gives torrent-get a torrent to ask about; reading its name is work for the loop that never
  // runs.
  stopped->Register(std::make_shared<Torrent>(InfoHash{}), 1);
  auto start = std::chrono::steady_clock::now();
  CurlResult r = Curl(Post("/stopped/rpc", R"({"method":"torrent-get","arguments":{"fields":["name"]},"tag":2})"));
  EXPECT_EQ(r.code, 200);
  // The wait for the engine is 300 ms here, after which the server answers by itself: still HTTP
  // 200, with the request's tag kept and the failure named in "result".
  EXPECT_EQ(r.body, R"({"tag":2,"arguments":{},"result":"Engine not responding"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Another engine on the same server answers as usual afterwards.
  EXPECT_EQ(Curl(Post("/rpc")).code, 200);
}

TEST(TorrentsRpcServerRegistry, PathsAuthAndLookups) {
  auto a = std::make_shared<FakeRpcEngine>(true), b = std::make_shared<FakeRpcEngine>(true);
  i2p::torrents::TorrentsRPCServer server("127.0.0.1", 0);
  EXPECT_TRUE(server.AddTunnel("transmission", a, false, "", ""));
  EXPECT_TRUE(server.AddTunnel("transmission", b, false, "", ""));  // the first entry stays
  // authentication on without user and password: not registered at all
  EXPECT_FALSE(server.AddTunnel("open", b, true, "", ""));
  // The list holds weak pointers, so lock() is needed to compare an entry with its engine. One
  // name makes two paths, with and without the final slash.
  auto tunnels = server.GetTunnels();
  std::vector<std::string> paths;
  for (const auto& [path, e] : tunnels) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/transmission/rpc", "/transmission/rpc/"}));
  EXPECT_EQ(tunnels["/transmission/rpc"].lock(), a);
  auto [endpoint, path] = server.GetTunnelPath(a.get());
  EXPECT_EQ(path, "/transmission/rpc");
  EXPECT_EQ(endpoint.port(), server.GetPort());
  // The second engine was accepted above but got no entry of its own, so looking it up gives an
  // empty path and port 0.
  EXPECT_EQ(server.GetTunnelPath(b.get()).second, "");
  EXPECT_EQ(server.GetTunnelPath(b.get()).first.port(), 0);
  // The address must be a numeric one; a host name is not resolved. The line below shows that the
  // port is taken on construction, since Start was never called on the first server.
  EXPECT_THROW(i2p::torrents::TorrentsRPCServer("localhost", 0), boost::system::system_error);
  EXPECT_THROW(i2p::torrents::TorrentsRPCServer("127.0.0.1", server.GetPort()), boost::system::system_error);
}

TEST(TorrentsRpcServerRegistry, ContentTypes) {
  // The last extension decides, in any case: "a.b.css" is css. A name that is only a leading dot
  // and a word has no type, nor has an unknown extension, and a query is not cut off, so
  // "html?x=1" is not known.
  const struct {
    const char* name;
    const char* type;
  } rows[] = {
      {"index.html", "text/html; charset=utf-8"}, {"APP.JS", "application/javascript; charset=utf-8"},
      {"a.b.css", "text/css; charset=utf-8"},     {"logo.PNG", "image/png"},
      {"x.svgz", "image/svg+xml"},                {"f.ico", "image/vnd.microsoft.icon"},
      {".htaccess", ""},                          {"README", ""},
      {"x.exe", ""},                              {"index.html?x=1", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(i2p::torrents::TorrentsRPCServer::ContentTypeOf(r.name), r.type) << r.name;
}

}  // namespace
}  // namespace torrent_test

namespace torrent_test {
namespace {

// Route alone, without sockets: which Host and Origin values pass.
TEST(TorrentsRpcServerRegistry, HostAndOriginChecks) {
  auto engine = std::make_shared<FakeRpcEngine>(true);
  i2p::torrents::TorrentsRPCServer server("127.0.0.1", 0);
  ASSERT_TRUE(server.AddTunnel("", engine, false, "", ""));
  // Registered with capitals and matched below as "my.box:9091", so case and port don't count. The
  // whole name must match: "my.box.evil.example" only begins with it and is refused.
  server.AddAllowedHost("My.Box");
  // Numeric addresses and localhost pass as Host, and so does a request with no Host at all, but
  // an empty one doesn't. An Origin must name the same host and port over http, so port 9092
  // against 9091 fails, and an Origin without a Host has nothing to match.
  const struct {
    const char* host;    // nullptr: no Host header
    const char* origin;  // nullptr: no Origin header
    int status;
  } rows[] = {
      {"127.0.0.1:9091", nullptr, 200},
      {"10.1.2.3", nullptr, 200},
      {"[::1]:9091", nullptr, 200},
      {"LOCALHOST:9091", nullptr, 200},
      {"my.box:9091", nullptr, 200},
      {"my.box.evil.example", nullptr, 403},
      {"evil.example:9091", nullptr, 403},
      {"[::1", nullptr, 403},
      {"", nullptr, 403},
      {nullptr, nullptr, 200},
      {nullptr, "http://127.0.0.1:9091", 403},
      {"127.0.0.1:9091", "http://127.0.0.1:9091", 200},
      {"127.0.0.1:9091", "HTTP://127.0.0.1:9091", 200},
      {"127.0.0.1:9091", "http://127.0.0.1:9092", 403},
      {"127.0.0.1:9091", "null", 403},
      {"127.0.0.1:9091", "https://127.0.0.1:9091", 403},
  };
  for (const auto& r : rows) {
    // The number 11 is Beast's way of writing HTTP 1.1.
    i2p::torrents::TorrentsRPCRequest req{boost::beast::http::verb::post, "/rpc", 11};
    if (r.host) req.set(boost::beast::http::field::host, r.host);
    if (r.origin) req.set(boost::beast::http::field::origin, r.origin);
    req.set(boost::beast::http::field::content_type, "application/json");
    // The session id, like the content type above, is valid in each row, so only Host and Origin
    // can change the status.
    req.set(i2p::torrents::TORRENTS_RPC_SESSION_HEADER, server.GetSessionId());
    req.body() = R"({"method":"dht-stats"})";
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    auto answer = server.Route(req);
    EXPECT_EQ(int(answer.text.result()), r.status) << (r.host ? r.host : "(none)") << " " << (r.origin ? r.origin : "");
  }
}

}  // namespace
}  // namespace torrent_test
