// The relay stream and the relaying against WebSocket relays on loopback (python3-websockets),
// ws and wss with a test certificate authority exported through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "ProxyTestSupport.h"
#include "common/ProxyEnv.h"
#include "lib/RelayConnection.h"
#include "lib/WebRTCConn.h"

using namespace std::chrono_literals;
using namespace glimmet;
using namespace glimmet::test;
namespace ip = boost::asio::ip;

namespace {
// A view without a copy: the string has to stay alive and unchanged until the write that uses it
// has finished, so callers pass named strings rather than temporaries.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The two relays are started once and shared by the whole suite. Their records gather in one file
// each, so tests that look up a record need a path of their own.
class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the authority writes into the folder, and the TLS relay can start only
    // once its certificate has been issued.
    dir = new TempDir();
    ca = new TestCA(*dir);
    ca->IssueServer("relay", "DNS:localhost,IP:127.0.0.1");
    // Makes the test authority trusted for the wss dials of the suite; a test can override it for
    // its own duration.
    env = new ScopedEnv("SSL_CERT_FILE", ca->CertFile());
    wss = new HelperProcess({"/usr/bin/python3", SourceDir() + "/relay.py", "--cert", dir->File("relay.pem"), "--key",
                             dir->File("relay.key"), "--record", dir->File("wss.jsonl")});
    ws = new HelperProcess({"/usr/bin/python3", SourceDir() + "/relay.py", "--record", dir->File("ws.jsonl")});
  }
  // Undoes the set-up in reverse: the relays stop before the folder with their certificates and
  // records is removed.
  static void TearDownTestSuite() {
    delete ws;
    delete wss;
    delete env;
    delete ca;
    delete dir;
  }
  // Dials by name while Ws dials by address, so name lookup is exercised too; the certificate was
  // issued for both.
  static std::string Wss(const std::string& path) { return "wss://localhost:" + std::to_string(wss->Port()) + path; }
  static std::string Ws(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(ws->Port()) + path; }

  // The relay's record of the connection whose path starts with prefix, once it ended.
  static boost::json::object Record(const std::string& file, const std::string& prefix) {
    // Tries 500 times at 10 ms intervals, about five seconds, because the relay writes the record
    // only after the connection has ended.
    for (int i = 0; i < 500; ++i) {
      // Only whole lines: the relay may be in the middle of writing a long record.
      std::string text = ReadFile(dir->File(file));
      // Cuts everything after the last line break, and the whole text if there is none. A file
      // holding one full line and half of the next yields just the first.
      text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) {
        auto v = boost::json::parse(line).as_object();
        // Comparing by prefix lets a caller leave out the query. The first match wins, so a path
        // used twice in one file gives the older record.
        if (std::string(v["path"].as_string()).rfind(prefix, 0) == 0) return v;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no record for " << prefix;
    return {};
  }

  static std::shared_ptr<websocketconn::Conn> Connect(const std::string& url,
                                                      std::optional<ip::address> client = std::nullopt) {
    auto c = BlockOn(connectToRelay(url, client));
    // An EXPECT because ASSERT cannot be used in a function that returns a value; callers check
    // the returned pointer themselves before using it.
    EXPECT_FALSE(c.err) << c.err.Text();
    return c.value;
  }

  // Plain pointers rather than objects, so that the suite's set-up and tear-down decide when each
  // is made and destroyed.
  static TempDir* dir;
  static TestCA* ca;
  static ScopedEnv* env;
  static HelperProcess* wss;
  static HelperProcess* ws;
};
TempDir* RelayTest::dir = nullptr;
TestCA* RelayTest::ca = nullptr;
ScopedEnv* RelayTest::env = nullptr;
HelperProcess* RelayTest::wss = nullptr;
HelperProcess* RelayTest::ws = nullptr;

// Reads until at least the wanted number of bytes has arrived. An error or the end of the stream
// stops it early, and the short result then shows up in the caller's comparison.
std::string ReadAll(ByteStream& s, size_t want) {
  std::array<uint8_t, 2048> buf;
  std::string got;
  while (got.size() < want) {
    auto r = BlockOn(s.Read(buf));
    if (r.err) break;
    got.append(reinterpret_cast<char*>(buf.data()), r.value);
  }
  return got;
}
}  // namespace

TEST_F(RelayTest, WritesGoOutAsBinaryMessagesOfAtMost2048Bytes) {
  for (const std::string& url : {Wss("/sink/a"), Ws("/sink/a")}) {
    auto c = Connect(url);
    ASSERT_TRUE(c);
    // 5000 bytes split at 2048 give 2048, 2048 and 904, the sizes expected in the relay's record.
    std::string data(5000, 'd');
    auto w = BlockOn(c->Write(Bytes(data)));
    EXPECT_EQ(w.value, 5000u);
    // Leaves time for the messages to go out before the close; the next test closes without any
    // pause.
    std::this_thread::sleep_for(100ms);
    BlockOn(c->Close());
    auto rec = Record(url.rfind("wss", 0) == 0 ? "wss.jsonl" : "ws.jsonl", "/sink/a");
    EXPECT_EQ(boost::json::serialize(rec["sizes"]), "[2048,2048,904]") << url;
    EXPECT_EQ(boost::json::serialize(rec["binary"]), "[true,true,true]") << url;
  }
}

// A close straight after a write still sends everything the write queued before the close.
TEST_F(RelayTest, CloseRightAfterAWriteLosesNothing) {
  for (const std::string& url : {Wss("/sink/close-after-write"), Ws("/sink/close-after-write")}) {
    SCOPED_TRACE(url);
    auto c = Connect(url);
    ASSERT_TRUE(c);
    const std::string data(5000, 'e');
    EXPECT_EQ(BlockOn(c->Write(Bytes(data))).value, 5000u);
    BlockOn(c->Close());
    auto rec = Record(url.rfind("wss", 0) == 0 ? "wss.jsonl" : "ws.jsonl", "/sink/close-after-write");
    EXPECT_EQ(boost::json::serialize(rec["sizes"]), "[2048,2048,904]");
    // The recorded end must not mention an error, so the connection has to finish with a proper
    // close and not be cut off.
    const std::string end(rec["end"].as_string());
    EXPECT_EQ(end.find("error"), std::string::npos) << end;
  }
}

TEST_F(RelayTest, EchoBothWaysAndClientIPInTheQuery) {
  glimmet::test::LogCapture logs;
  // The query is given as b before a; the path recorded by the relay shows it sorted and with the
  // client's address added.
  auto c = Connect(Wss("/echo/q?b=2&a=1"), ip::make_address("203.0.113.5"));
  ASSERT_TRUE(c);
  std::string data = "hello relay";
  BlockOn(c->Write(Bytes(data)));
  EXPECT_EQ(ReadAll(*c, data.size()), data);
  BlockOn(c->Close());
  auto rec = Record("wss.jsonl", "/echo/q");
  EXPECT_EQ(std::string(rec["path"].as_string()), "/echo/q?a=1&b=2&client_ip=203.0.113.5");
  // The logged URL is the one passed in, without the client_ip parameter that was sent to the
  // relay.
  EXPECT_TRUE(logs.Has("Connected to relay: " + Wss("/echo/q?b=2&a=1")));
  // Without a client address the URL is dialled as it is.
  auto d = Connect(Ws("/echo/noaddr"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(logs.Has("no remote address given in websocket"));
  BlockOn(d->Close());
  EXPECT_EQ(std::string(Record("ws.jsonl", "/echo/noaddr")["path"].as_string()), "/echo/noaddr");
}

// Writes in quick succession, which the write task gathers into shared socket writes while
// earlier ones go out: every byte comes back in order, and the relay sees each write as the
// messages a 2048-byte read of it gives, over TLS and without.
TEST_F(RelayTest, WritesInQuickSuccessionKeepOrderAndMessageSizes) {
  // Sizes on both sides of the 2048-byte limit, mixed with tiny and longer writes. One round adds
  // up to 15,944 bytes, so 40 rounds make 637,760.
  const size_t sizes[] = {1, 2047, 2048, 2049, 5000, 700, 4096, 3};
  std::string data;
  std::vector<size_t> messages;
  std::vector<std::string> writes;
  for (int round = 0; round < 40; ++round) {
    for (size_t n : sizes) {
      std::string w(n, '\0');
      // The value depends on the position in the whole stream, since data grows only after the
      // write is filled. The pattern repeats every 251 bytes, which does not line up with 2048, so
      // swapped or lost pieces are noticed.
      for (size_t i = 0; i < n; ++i) w[i] = static_cast<char>((data.size() + i) * 131 % 251);
      data += w;
      writes.push_back(std::move(w));
      // Works out the messages each write must become: 5000 gives 2048, 2048 and 904, while 2049
      // gives 2048 and 1. A piece never spans two writes.
      for (size_t left = n; left > 0; left -= std::min(left, websocketconn::kBufferSize))
        messages.push_back(std::min(left, websocketconn::kBufferSize));
    }
  }
  for (const std::string& url : {Wss("/echo/burst"), Ws("/echo/burst")}) {
    SCOPED_TRACE(url);
    auto c = Connect(url);
    ASSERT_TRUE(c);
    // Has no captures: the arguments are copied into the coroutine's own frame, so they outlive
    // the call. The pointed-to vector must stay alive until the future has been read.
    auto writer = [](std::shared_ptr<websocketconn::Conn> c, const std::vector<std::string>* writes) -> awaitable<Error> {
      for (const auto& w : *writes) {
        auto r = co_await c->Write(Bytes(w));
        if (r.err) co_return r.err;
      }
      co_return Error();
    };
    // The writer runs on the runtime while this thread reads the echo. Writing everything first
    // could stall both sides, as the returned bytes would fill the buffers with nobody reading
    // them.
    auto written = asio::co_spawn(Runtime::Get().Executor(), writer(c, &writes), asio::use_future);
    EXPECT_EQ(ReadAll(*c, data.size()), data);
    // Waits for the writer to finish and fetches its Error, which must be empty.
    EXPECT_FALSE(written.get());
    BlockOn(c->Close());
    auto rec = Record(url.rfind("wss", 0) == 0 ? "wss.jsonl" : "ws.jsonl", "/echo/burst");
    std::vector<size_t> got;
    for (const auto& v : rec["sizes"].as_array()) got.push_back(static_cast<size_t>(v.as_int64()));
    // Twelve messages per round over 40 rounds make 480 sizes, all of which must agree in order.
    EXPECT_EQ(got, messages);
  }
}

// The relay sends one message of 1,048,576 bytes but keeps back its last fragment until it is told
// to go on. A Read that waited for the whole message would hang in the first loop.
TEST_F(RelayTest, AMegabyteMessageStreamsThroughTheBuffer) {
  auto c = Connect(Wss("/big/1048576"));
  ASSERT_TRUE(c);
  std::array<uint8_t, 4096> buf;
  // The first pieces arrive while the relay still holds back the message's last fragment.
  size_t got = 0;
  while (got < 100000) {
    auto r = BlockOn(c->Read(buf));
    ASSERT_FALSE(r.err) << r.err.Text();
    // The buffer has room for 4096 bytes, yet a single Read hands out no more than kBufferSize.
    EXPECT_LE(r.value, websocketconn::kBufferSize);
    got += r.value;
  }
  std::string go = "go";
  // Any earlier and the first loop would prove nothing: this message is what releases the last
  // fragment.
  BlockOn(c->Write(Bytes(go)));
  while (got < 1048576) {
    auto r = BlockOn(c->Read(buf));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_LE(r.value, websocketconn::kBufferSize);
    got += r.value;
  }
  EXPECT_EQ(got, 1048576u);
  BlockOn(c->Close());
}

// Code 1000 is the normal closure and reads as the end of data. Any other code tried here must
// surface as an error that names it, so a caller can tell a failure from a finished stream.
TEST_F(RelayTest, CloseCodes) {
  struct Case {
    int code;
    bool eof;
  } cases[] = {{1000, true}, {1011, false}, {4000, false}};
  for (const auto& cs : cases) {
    auto c = Connect(Ws("/close/" + std::to_string(cs.code)));
    ASSERT_TRUE(c);
    std::array<uint8_t, 64> buf;
    auto r = BlockOn(c->Read(buf));
    ASSERT_TRUE(r.err);
    if (cs.eof) {
      EXPECT_TRUE(r.err.IsEndOfData()) << r.err.Text();
    } else {
      EXPECT_NE(r.err.Text().find(std::to_string(cs.code)), std::string::npos) << r.err.Text();
      EXPECT_FALSE(r.err.IsEndOfData());
    }
    // Closing after the stream has already ended is allowed and still releases the connection.
    BlockOn(c->Close());
  }
}

TEST_F(RelayTest, TextMessagesAreBytesToo) {
  auto c = Connect(Ws("/text"));
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadAll(*c, 11), "hello relay");
  BlockOn(c->Close());
  EXPECT_FALSE(BlockOn(c->Close()));  // repeated close
}

TEST_F(RelayTest, HandshakeTimeOutAndDialErrors) {
  // A listener that accepts and never answers.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The kernel completes the TCP connection from the
  // listen queue though accept is not called, so the dial gets through and then waits in vain for
  // the handshake's answer.
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  int port = acceptor.local_endpoint().port();
  RelayDialSettings settings;
  settings.handshakeTimeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = BlockOn(connectToRelay("ws://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, settings));
  ASSERT_TRUE(r.err);
  // Far above the 500 ms set for the handshake but still bounded, so the check is that the setting
  // takes effect, not how exact it is.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.err.Text(), "error dialing relay: ws://127.0.0.1:" + std::to_string(port) +
                              "/ = websocket: opening handshake timed out");
  auto bad = BlockOn(connectToRelay("wss://relay glimmet/%zz", std::nullopt));
  EXPECT_EQ(bad.err.Text().rfind("invalid relay url: ", 0), 0u) << bad.err.Text();
  // A relay named by the broker is dialled only on remote addresses.
  RelayDialSettings remote;
  remote.requireRemoteAddresses = true;
  // The relay is up and would answer, but localhost leads to loopback, so with this setting no
  // address is left to dial.
  auto local = BlockOn(connectToRelay(Wss("/echo/"), std::nullopt, remote));
  ASSERT_TRUE(local.err);
  EXPECT_NE(local.err.Text().find("no permitted address"), std::string::npos) << local.err.Text();
}

TEST_F(RelayTest, WrongAuthorityIsRefused) {
  // Uses another name so that its files do not overwrite those of the suite's authority in the
  // same folder.
  TestCA other(*dir, "otherca");
  // Replaces the suite's setting until the end of this test. The relay's certificate was signed by
  // the first authority, so verification against this one has to fail.
  ScopedEnv wrong("SSL_CERT_FILE", other.CertFile());
  auto r = BlockOn(connectToRelay(Wss("/echo/"), std::nullopt));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("certificate verify failed"), std::string::npos) << r.err.Text();
}

// The dial error quotes the URL, which by then carries client_ip, so both that address and the
// relay's are expected in scrubbed form.
TEST_F(RelayTest, DialErrorsDoNotLogTheClientAddress) {
  glimmet::test::LogCapture logs;
  RelayHandlerSettings settings;
  settings.defaultRelayURL = "ws://127.0.0.1:1/";
  std::atomic<int> returned{0};
  // The callback refers to a local counter, which is sound because BlockOn does not return before
  // the handler has finished.
  settings.returnSlot = [&] { returned++; };
  settings.shutdown = std::make_shared<OneShot>();
  auto dc = std::make_shared<MemoryDataChannel>();
  auto pc = std::make_shared<MemoryPeerConnection>(dc);
  auto client = newWebRTCConn(pc, dc, Pipe::Make(), newBytesSyncLogger());
  // The close handler is stored in the data channel, which the client is built on; a strong
  // pointer there could tie the two into a cycle that keeps both alive.
  std::weak_ptr<webRTCConn> weak = client;
  dc->OnClose([weak] {
    if (auto c = weak.lock()) c->CloseSendMore();
  });
  BlockOn(datachannelHandler(settings, client, ip::make_address("203.0.113.5"), ""));
  // Even when the dial fails, the handler has to give its slot back and close the peer connection,
  // each exactly once; otherwise capacity would leak away.
  EXPECT_EQ(returned.load(), 1);
  EXPECT_EQ(pc->Closes(), 1);
  EXPECT_TRUE(logs.Has("error dialing relay: ws://[scrubbed]:1/?client_ip=[scrubbed] = dial tcp"));
  // Goes through every captured line and not only the dial error, so the address must not show up
  // anywhere else either.
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("203.0.113.5"), std::string::npos) << l;
}

// A client data channel joined to an echo relay: bytes go both ways; stopping the proxy
// ends both streams at once.
TEST_F(RelayTest, RelayingCopiesBothWaysAndEndsBothAtShutdown) {
  glimmet::test::LogCapture logs;
  auto dc = std::make_shared<MemoryDataChannel>();
  auto pc = std::make_shared<MemoryPeerConnection>(dc);
  auto pipe = Pipe::Make();
  auto client = newWebRTCConn(pc, dc, pipe, newBytesSyncLogger());
  std::weak_ptr<webRTCConn> weak = client;
  // A closed channel has to be noticed in both directions, so the handler shuts the client's
  // sending side and also the writing end of the pipe that feeds it.
  dc->OnClose([pipe, weak] {
    if (auto c = weak.lock()) c->CloseSendMore();
    pipe->CloseWriter();
  });
  RelayHandlerSettings settings;
  settings.defaultRelayURL = Wss("/echo/relayed");
  settings.allowPrivateAddresses = true;
  // Kept as a shared pointer because the handler waits on the same object that is fired further
  // down.
  settings.shutdown = std::make_shared<OneShot>();
  std::atomic<int> returned{0};
  settings.returnSlot = [&] { returned++; };
  // Runs on the runtime's threads, leaving this thread free to feed the pipe and watch the
  // channel.
  auto handler = asio::co_spawn(Runtime::Get().Executor(),
                                datachannelHandler(settings, client, std::nullopt, ""), asio::use_future);
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>('a' + i % 26);
  // The client's messages, as the message callback writes them into the pipe.
  ASSERT_TRUE(logs.WaitFor("Connected to relay", 10s));
  ASSERT_FALSE(pipe->WriteBlocking(Bytes(data)).err);
  // The bytes travel from the pipe to the relay and come back as messages on the data channel, so
  // waiting for the full length covers both directions.
  ASSERT_TRUE(dc->WaitSentBytes(data.size(), 10s));
  EXPECT_EQ(dc->SentBytes(), data);
  // The size of each message is bounded by the copy buffer, however large the original write was.
  for (const auto& m : dc->Sent()) EXPECT_LE(m.size(), kCopyBufferSize);
  // All the data has been echoed by now, so a handler that is still running shows that an idle
  // connection does not end the relaying.
  EXPECT_EQ(handler.wait_for(100ms), std::future_status::timeout);
  settings.shutdown->Fire();
  ASSERT_EQ(handler.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(logs.Has("copy loop ended"));
  EXPECT_TRUE(logs.Has("datachannelHandler ends"));
  EXPECT_EQ(returned.load(), 1);
  // Closing the peer connection also closes its data channel, which is how the channel comes to be
  // closed on the next line.
  EXPECT_EQ(pc->Closes(), 1);
  EXPECT_TRUE(dc->Closed());
  auto rec = Record("wss.jsonl", "/echo/relayed");
  std::string end(rec["end"].as_string());
  // Shutdown must reach the relay as a proper close, not as a dropped connection.
  EXPECT_EQ(end.find("error"), std::string::npos) << end;
}

TEST_F(RelayTest, RelayEndingEndsTheRelaying) {
  glimmet::test::LogCapture logs;
  auto dc = std::make_shared<MemoryDataChannel>();
  auto pc = std::make_shared<MemoryPeerConnection>(dc);
  auto pipe = Pipe::Make();
  auto client = newWebRTCConn(pc, dc, pipe, newBytesSyncLogger());
  std::weak_ptr<webRTCConn> weak = client;
  dc->OnClose([weak] {
    if (auto c = weak.lock()) c->CloseSendMore();
  });
  RelayHandlerSettings settings;
  // The relay closes with code 1011 on its own. It is not the normal code, so the copy loop has to
  // log it as an error.
  settings.defaultRelayURL = Ws("/close/1011");
  // Not fired in this test, so only the relay's close can end the handler.
  settings.shutdown = std::make_shared<OneShot>();
  auto handler = asio::co_spawn(Runtime::Get().Executor(),
                                datachannelHandler(settings, client, std::nullopt, ""), asio::use_future);
  ASSERT_EQ(handler.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(logs.Has("io.CopyBuffer inside CopyLoop generated an error: websocket: close 1011"));
  EXPECT_EQ(pc->Closes(), 1);
}

// Which destinations go through the proxy that the environment names.
TEST(ProxyFromEnvironment, SettingsAndExceptions) {
  struct Case {
    std::map<std::string, std::string> env;
    bool secure;
    std::string host, port;
    std::optional<std::string> proxy;  // "host:port", none for a direct connection
    bool fails;
  } cases[] = {
      {{}, true, "relay.example", "443", std::nullopt, false},
      {{{"HTTPS_PROXY", "http://px.example:3128"}}, true, "relay.example", "443", "px.example:3128", false},
      {{{"https_proxy", "px.example:8080"}}, true, "relay.example", "443", "px.example:8080", false},
      {{{"HTTPS_PROXY", "http://px.example"}}, true, "relay.example", "443", "px.example:80", false},
      // plain destinations take the HTTP proxy only
      {{{"HTTPS_PROXY", "px.example:1"}}, false, "relay.example", "80", std::nullopt, false},
      {{{"HTTP_PROXY", "px.example:2"}}, false, "relay.example", "80", "px.example:2", false},
      // loopback never goes through a proxy
      {{{"HTTPS_PROXY", "px.example:1"}}, true, "localhost", "443", std::nullopt, false},
      {{{"HTTPS_PROXY", "px.example:1"}}, true, "127.0.0.1", "443", std::nullopt, false},
      {{{"HTTPS_PROXY", "px.example:1"}}, true, "::1", "443", std::nullopt, false},
      // NO_PROXY: domains with their subdomains, addresses, networks, ports, "*"
      {{{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "example.org"}}, true, "relay.example.org", "443", std::nullopt, false},
      {{{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", ".example.org"}}, true, "example.org", "443", std::nullopt, false},
      {{{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "example.org"}}, true, "badexample.org", "443", "px:1", false},
      {{{"HTTPS_PROXY", "px:1"}, {"no_proxy", " a.test , 192.0.2.7"}}, true, "192.0.2.7", "443", std::nullopt, false},
      {{{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "198.51.100.0/24"}}, true, "198.51.100.9", "443", std::nullopt, false},
      {{{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "198.51.100.0/24"}}, true, "198.51.101.9", "443", "px:1", false},
      {{{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "relay.test:8443"}}, true, "relay.test", "443", "px:1", false},
      {{{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "relay.test:443"}}, true, "relay.test", "443", std::nullopt, false},
      {{{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "*"}}, true, "relay.test", "443", std::nullopt, false},
      // settings that cannot be used are errors, not a silent direct connection
      {{{"HTTPS_PROXY", "socks5://px:1080"}}, true, "relay.test", "443", std::nullopt, true},
      {{{"HTTPS_PROXY", "http://user:secret@px:1"}}, true, "relay.test", "443", std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace + c.host + ":" + c.port);
    // Stands in for the process environment, so the machine's own proxy settings have no
    // influence. A missing name gives a null pointer, as the standard function does; the returned
    // text lives in the case's map.
    auto getenv = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto r = proxyenv::ProxyFor(c.secure, c.host, c.port, getenv);
    EXPECT_EQ(static_cast<bool>(r.err), c.fails) << r.err.Text();
    if (c.fails) {
      // The last row puts a password in the proxy URL; the error may say that the setting is
      // unusable but must not repeat it.
      EXPECT_EQ(r.err.Text().find("secret"), std::string::npos) << "credentials in an error text";
      continue;
    }
    // Both must be present or both absent, which is settled before either one is dereferenced.
    ASSERT_EQ(r.value.has_value(), c.proxy.has_value());
    if (c.proxy) {
      EXPECT_EQ(r.value->host + ":" + r.value->port, *c.proxy);
    }
  }
}

// The relay dial through a CONNECT proxy from the environment: the proxy is asked for the
// relay's name and port and carries the WebSocket; NO_PROXY and loopback go direct.
TEST_F(RelayTest, DialUsesTheProxyFromTheEnvironment) {
  // The proxy is told to lead relay.test to loopback. The made-up name does not resolve directly,
  // so a working connection proves that the tunnel was used.
  std::string record = dir->File("connect.jsonl");
  HelperProcess proxy({"/usr/bin/python3", SourceDir() + "/connect_proxy.py", "--record", record, "--map",
                       "relay.test=127.0.0.1"});
  // HTTP_PROXY and not HTTPS_PROXY, because the relay is dialled as plain ws.
  ScopedEnv httpProxy("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.Port()));
  std::string viaProxy = "ws://relay.test:" + std::to_string(ws->Port()) + "/echo/proxied";
  auto c = Connect(viaProxy);
  ASSERT_TRUE(c);
  std::string data = "through the tunnel";
  BlockOn(c->Write(Bytes(data)));
  EXPECT_EQ(ReadAll(*c, data.size()), data);
  BlockOn(c->Close());
  // A snapshot of the record: the later comparisons with it show that the dials in between sent
  // nothing to the proxy.
  std::string seen = ReadFile(record);
  EXPECT_NE(seen.find("\"CONNECT\", \"target\": \"relay.test:" + std::to_string(ws->Port()) + "\""),
            std::string::npos)
      << seen;
  // Loopback goes direct: the proxy sees nothing more.
  auto d = Connect(Ws("/echo/direct"));
  ASSERT_TRUE(d);
  BlockOn(d->Close());
  EXPECT_EQ(ReadFile(record), seen);
  // Listed in NO_PROXY: dialled directly, so the made-up name does not resolve.
  ScopedEnv noProxy("NO_PROXY", "relay.test");
  auto e = BlockOn(connectToRelay(viaProxy, std::nullopt));
  ASSERT_TRUE(e.err);
  EXPECT_NE(e.err.Text().find("lookup relay.test"), std::string::npos) << e.err.Text();
  EXPECT_EQ(ReadFile(record), seen);
  // A proxy that refuses the tunnel fails the dial.
  ScopedEnv none("NO_PROXY", "");
  // The proxy was given no mapping for this name and answers the CONNECT with 502, which must
  // appear in the dial error.
  auto f = BlockOn(connectToRelay("ws://other.test:1/", std::nullopt));
  ASSERT_TRUE(f.err);
  EXPECT_NE(f.err.Text().find("status 502"), std::string::npos) << f.err.Text();
}

// Through a proxy from the environment, a relay named by the broker is still refused when its
// host is in a private or loopback range: the check runs before the proxy is asked, and the
// proxy (which would carry the tunnel to our own relay) never sees a CONNECT.
TEST_F(RelayTest, ProxiedDialKeepsTheAddressCheck) {
  // A record file of its own, so that it can be checked for being completely empty.
  std::string record = dir->File("connect-private.jsonl");
  // One address from each of the three private IPv4 ranges. All are mapped to loopback, so if the
  // proxy were asked, the dial would reach the running relay and the expected error would be
  // missing.
  const char* const hosts[] = {"10.0.0.7", "192.168.20.9", "172.16.3.4"};
  std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/connect_proxy.py", "--record", record};
  for (const char* h : hosts) {
    args.push_back("--map");
    args.push_back(std::string(h) + "=127.0.0.1");
  }
  HelperProcess proxy(args);
  ScopedEnv httpProxy("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.Port()));
  RelayDialSettings remote;
  remote.requireRemoteAddresses = true;
  for (const char* h : hosts) {
    SCOPED_TRACE(h);
    auto r = BlockOn(connectToRelay("ws://" + std::string(h) + ":" + std::to_string(ws->Port()) + "/echo/", std::nullopt,
                                    remote));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("no permitted address"), std::string::npos) << r.err.Text();
  }
  // ReadFile gives an empty string for a missing file as well as for an empty one, so either
  // passes.
  EXPECT_EQ(ReadFile(record), "");
  // The same proxy carries a dial that is allowed private addresses.
  auto allowed = Connect("ws://10.0.0.7:" + std::to_string(ws->Port()) + "/echo/allowed");
  ASSERT_TRUE(allowed);
  BlockOn(allowed->Close());
  // Also shows that the proxy does write down what it is asked, which gives the empty record above
  // its meaning.
  EXPECT_NE(ReadFile(record).find("10.0.0.7"), std::string::npos);
}
