// I2PControl's request path, bytes in and bytes out: framing, envelope, tokens and methods.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "FakeI2PControlState.h"
#include "I2PControlRequest.h"
#include "util/LogCapture.h"

using i2p::client::I2PControlHandler;
using i2p::client::I2PControlRequestReader;

namespace {

const std::string kPassword = "correct horse";

// Expected success reply. The id is JSON text already, so a string id comes with its quotes, and
// result holds the members without their braces: Env("5", "") is
// {"id":5,"result":{},"jsonrpc":"2.0"} and a newline.
std::string Env(const std::string& id, const std::string& result) {
  return "{\"id\":" + id + ",\"result\":{" + result + "},\"jsonrpc\":\"2.0\"}\n";
}

// Expected error reply. Its id is null even where the request carried one. The message goes in
// unescaped, so a caller must escape quotes in it.
std::string Error(int code, const std::string& message) {
  return "{\"id\":null,\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message +
         "\"},\"jsonrpc\":\"2.0\"}\n";
}

// Drives one handler over a fake state. GoogleTest builds a new fixture for each test, so tokens,
// password changes and recorded shutdowns do not leak from one test to the next.
struct I2PControlRequestTest : testing::Test {
  zorv_test::FakeI2PControlState state;
  std::vector<int> shutdowns;
  // Declared after state and shutdowns because it uses both. The callback records the requested
  // delay instead of ending anything.
  I2PControlHandler handler{state, kPassword, [this](int s) { shutdowns.push_back(s); }};

  std::string Call(const std::string& json, bool* failed = nullptr) { return handler.ProcessJson(json, failed); }

  // Logs in and returns the token, or an empty string when the result has none, which is how a
  // wrong password is answered. An error reply has no "result", so at() would throw and fail the
  // test. The password is pasted in unescaped and must need no JSON escaping.
  std::string Authenticate(const std::string& password = kPassword) {
    const auto reply = Call(R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":")" + password + "\"}}");
    const auto v = boost::json::parse(reply);
    const auto* token = v.as_object().at("result").as_object().if_contains("Token");
    return token ? std::string(token->as_string()) : std::string();
  }

  // A call of the method with the token and the other params (a JSON object's members).
  std::string CallWith(const std::string& token, const std::string& method, const std::string& params,
                       const std::string& id = "5") {
    // The token goes first and the other members follow after a comma, so "Echo":"x" becomes
    // "Token":"...","Echo":"x". With empty params no comma is added, which keeps the JSON valid.
    std::string p = "\"Token\":\"" + token + "\"";
    if (!params.empty()) p += "," + params;
    return Call("{\"id\":" + id + ",\"method\":\"" + method + "\",\"params\":{" + p + "},\"jsonrpc\":\"2.0\"}");
  }
};

}  // namespace

// The first read decides the framing. Bytes that open with an upper-case POST are read as HTTP;
// the GET and lower-case post rows are handed on whole as raw JSON text and left for the parser to
// refuse.
TEST(I2PControlFraming, FirstReadTable) {
  struct Row {
    const char* name;
    std::string bytes;
    // eReady means the request can be handled, eNeedMore that body bytes are outstanding, and
    // eDrop that the framing is unusable.
    I2PControlRequestReader::Status status;
    bool http;
    std::string json;  // ready: the JSON text; need more: ignored
    // Body bytes still to come, compared for eNeedMore rows.
    uint64_t missing;
    // A length without digits is still eReady, with this text set, so that the client gets an
    // error reply instead of a dropped connection.
    std::string error;
  };
  using R = I2PControlRequestReader;
  // Ends after the Host line without the empty line, so each row can add its own headers and close
  // the block itself.
  const std::string hdr = "POST / HTTP/1.1\r\nHost: x\r\n";
  // The length rules show in pairs. 65536 is the largest accepted length, and with "ab" present
  // 65536 - 2 = 65534 bytes are missing; 65537 is dropped. Header names match in either case, but
  // a blank before the colon makes the line unknown, so "12" is taken as the whole body, just as
  // with no length at all. When the header repeats, the last value counts: 100 and then 2 makes
  // "12" complete.
  const std::vector<Row> rows = {
      {"raw JSON", R"({"id":1})", R::eReady, false, R"({"id":1})", 0, ""},
      {"GET taken as raw", "GET / HTTP/1.1\r\n\r\n{}", R::eReady, false, "GET / HTTP/1.1\r\n\r\n{}", 0, ""},
      {"post lower case", "post / HTTP/1.1\r\n\r\n", R::eReady, false, "post / HTTP/1.1\r\n\r\n", 0, ""},
      {"complete POST", hdr + "Content-Length: 5\r\n\r\n12345", R::eReady, true, "12345", 0, ""},
      {"lower-case name", hdr + "content-length: 5\r\n\r\n12", R::eNeedMore, true, "", 3, ""},
      {"blank before colon", hdr + "Content-Length : 5\r\n\r\n12", R::eReady, true, "12", 0, ""},
      {"later line wins", hdr + "Content-Length: 100\r\nContent-Length: 2\r\n\r\n12", R::eReady, true, "12", 0, ""},
      {"no length", hdr + "\r\n{}", R::eReady, true, "{}", 0, ""},
      {"65536 accepted", hdr + "Content-Length: 65536\r\n\r\nab", R::eNeedMore, true, "", 65534, ""},
      {"65537 dropped", hdr + "Content-Length: 65537\r\n\r\nab", R::eDrop, true, "", 0, ""},
      {"negative dropped", hdr + "Content-Length: -1\r\n\r\nab", R::eDrop, true, "", 0, ""},
      {"bare LF dropped", "POST / HTTP/1.1\nContent-Length: 2\n\nab", R::eDrop, true, "", 0, ""},
      {"no empty line", hdr + "Content-Length: 2\r\n", R::eDrop, true, "", 0, ""},
      {"header cut off", hdr + "Content-Len", R::eDrop, true, "", 0, ""},
      {"no digits", hdr + "Content-Length: abc\r\n\r\n", R::eReady, true, "", 0, "stoll"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    R r;
    ASSERT_EQ(r.Begin(row.bytes), row.status);
    EXPECT_EQ(r.IsHttp(), row.http);
    EXPECT_EQ(r.Error(), row.error);
    // Json is compared only where a body was accepted; after a length error or a drop there is
    // none to rely on.
    if (row.status == R::eReady && row.error.empty()) {
      EXPECT_EQ(r.Json(), row.json);
    }
    if (row.status == R::eNeedMore) {
      EXPECT_EQ(r.Missing(), row.missing);
    }
  }
}

TEST(I2PControlFraming, BodyInPieces) {
  I2PControlRequestReader r;
  // 42 bytes of prefix, 2000 of filler and 3 of ending make 2045, more than one piece of 1024 can
  // carry.
  const std::string body = std::string(R"({"id":1,"method":"Echo","params":{"Echo":")") + std::string(2000, 'x') + "\"}}";
  const std::string first = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body.substr(0, 100);
  ASSERT_EQ(r.Begin(first), I2PControlRequestReader::eNeedMore);
  size_t at = 100;
  while (r.Missing()) {
    // Never more than the reader asks for. After the first 100 bytes 1945 are missing, so the
    // pieces are 1024 and then 921 bytes.
    const size_t n = std::min<uint64_t>(r.Missing(), 1024);
    // The reader must not ask for more than is left of the body, or a caller would wait for bytes
    // that never come.
    EXPECT_LE(r.Missing(), body.size() - at);
    const auto status = r.Append(std::string_view(body).substr(at, n));
    at += n;
    if (at < body.size()) {
      EXPECT_EQ(status, I2PControlRequestReader::eNeedMore);
    }
  }
  EXPECT_EQ(at, body.size());
  EXPECT_EQ(r.Json(), body);
  // a peer that stops early: what came is the body
  I2PControlRequestReader cut;
  ASSERT_EQ(cut.Begin("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12"), I2PControlRequestReader::eNeedMore);
  EXPECT_EQ(cut.Append("34"), I2PControlRequestReader::eNeedMore);
  // An empty piece stands for the end of the stream. Only 4 of the 10 announced bytes came, yet
  // the request becomes ready with those 4, and it is left to the JSON parser to judge them.
  EXPECT_EQ(cut.Append({}), I2PControlRequestReader::eReady);
  EXPECT_EQ(cut.Json(), "1234");
}

TEST_F(I2PControlRequestTest, EnvelopeAndErrorReplies) {
  // The rows need a live token, so that the Echo cases get past the token check and reach what
  // they are about.
  const std::string token = Authenticate();
  ASSERT_FALSE(token.empty());
  struct Row {
    const char* name;
    std::string request;
    std::string reply;
  };
  // The rows pin the order of the checks. An unknown method is reported before missing params or a
  // missing token, and the token is checked before the method's own parameters: Echo without a
  // token gives -32602, Echo with a token but no text gives -32700. Authenticate needs no token.
  // Numeric and string ids come back in their own kind, so "7" keeps its quotes, while an object,
  // a null or two ids of different kinds come back as null. An empty echo text also comes back as
  // null.
  const std::vector<Row> rows = {
      {"unknown method without token", R"({"id":1,"method":"GetRate","params":{}})", Error(-32601, "Method not found")},
      {"unknown method, no params", R"({"id":1,"method":"Nope"})", Error(-32601, "Method not found")},
      {"known method, no token", R"({"id":1,"method":"Echo","params":{"Echo":"x"}})",
       Error(-32602, "Invalid or missing token")},
      {"known method, wrong token", R"({"id":1,"method":"Echo","params":{"Token":"abc","Echo":"x"}})",
       Error(-32602, "Invalid or missing token")},
      {"no params", R"({"id":1,"method":"Echo"})", Error(-32700, "No such node (params)")},
      {"no id", R"({"method":"Echo","params":{}})", Error(-32700, "No such node (id)")},
      {"no method", R"({"id":1,"params":{}})", Error(-32700, "No such node (method)")},
      {"not JSON", "GET / HTTP/1.1\r\n\r\n", Error(-32700, "<unspecified file>(1): expected value")},
      {"numeric id", R"({"id":7,"method":"Echo","params":{"Token":")" + token + R"(","Echo":"x"}})",
       Env("7", R"("Result":"x")")},
      {"string id", R"({"id":"abc","method":"Echo","params":{"Token":")" + token + R"(","Echo":"x"}})",
       Env("\"abc\"", R"("Result":"x")")},
      {"string id with quote", R"({"id":"a\"b","method":"Echo","params":{"Token":")" + token + R"(","Echo":"x"}})",
       Env(R"("a\"b")", R"("Result":"x")")},
      {"numeric text id stays a string", R"({"id":"7","method":"Echo","params":{"Token":")" + token + R"(","Echo":"x"}})",
       Env("\"7\"", R"("Result":"x")")},
      {"object id", R"({"id":{"a":1},"method":"Echo","params":{"Token":")" + token + R"(","Echo":"x"}})",
       Env("null", R"("Result":"x")")},
      {"duplicate ids of two kinds", R"({"id":"abc","id":5,"method":"Echo","params":{"Token":")" + token + R"(","Echo":"x"}})",
       Env("null", R"("Result":"x")")},
      {"null id", R"({"id":null,"method":"Echo","params":{"Token":")" + token + R"(","Echo":"x"}})",
       Env("null", R"("Result":"x")")},
      {"echo escaped", R"({"id":1,"method":"Echo","params":{"Token":")" + token + R"(","Echo":"a\"b\\c\n"}})",
       Env("1", R"("Result":"a\"b\\c\n")")},
      {"echo empty", R"({"id":1,"method":"Echo","params":{"Token":")" + token + R"(","Echo":""}})",
       Env("1", R"("Result":null)")},
      {"echo missing", R"({"id":1,"method":"Echo","params":{"Token":")" + token + R"("}})",
       Error(-32700, "No such node (Echo)")},
      {"authenticate without API", R"({"id":1,"method":"Authenticate","params":{"Password":"x"}})",
       Error(-32700, "No such node (API)")},
      {"authenticate with a bad API", R"({"id":1,"method":"Authenticate","params":{"API":"one","Password":"x"}})",
       Error(-32700, R"(conversion of data to type \"i\" failed)")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Call(row.request), row.reply);
  }
}

TEST_F(I2PControlRequestTest, HttpFramedReplies) {
  // The Date header is taken from the state's clock, so a fixed time makes the whole reply
  // comparable byte for byte.
  state.now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  // The same body is sent once as a POST and once raw; the two replies may differ only by the HTTP
  // header.
  const std::string body = R"({"id":1,"method":"Nope"})";
  I2PControlRequestReader post;
  ASSERT_EQ(post.Begin("POST /jsonrpc HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
            I2PControlRequestReader::eReady);
  // The JSON-RPC error travels under HTTP status 200, and Content-Length counts the newline that
  // ends the reply.
  const std::string reply = Error(-32601, "Method not found");
  EXPECT_EQ(handler.HandleRequest(post).bytes,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.size()) +
                "\r\nContent-Type: application/json\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n" + reply);
  I2PControlRequestReader raw;
  ASSERT_EQ(raw.Begin(body), I2PControlRequestReader::eReady);
  EXPECT_EQ(handler.HandleRequest(raw).bytes, reply);
  // bad digits in the length: -32700 with the header
  I2PControlRequestReader bad;
  // The reader is ready although the length was unreadable; HandleRequest turns the stored error
  // text into the reply.
  ASSERT_EQ(bad.Begin("POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n"), I2PControlRequestReader::eReady);
  const std::string badReply = handler.HandleRequest(bad).bytes;
  // "HTTP/1.1 200 OK" is 15 characters, 17 with its line end.
  EXPECT_EQ(badReply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(badReply.find("\r\n\r\n" + Error(-32700, "stoll")), std::string::npos);
}

TEST_F(I2PControlRequestTest, AuthenticateIssuesDistinctTokens) {
  LogCapture log;
  // Two logins in a row must give two tokens that stay valid side by side; a later login does not
  // revoke an earlier one.
  const std::string a = Authenticate(), b = Authenticate();
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(b.size(), 44u);
  EXPECT_NE(a, b);
  EXPECT_EQ(handler.NumTokens(), 2u);
  EXPECT_TRUE(handler.CheckToken(a));
  EXPECT_TRUE(handler.CheckToken(b));
  EXPECT_FALSE(handler.CheckToken(""));
  // A 43-character prefix of a valid token must fail, so the comparison has to cover the full
  // length.
  EXPECT_FALSE(handler.CheckToken(a.substr(0, 43)));
  // the reply echoes API and carries the token
  EXPECT_EQ(Call(R"({"id":3,"method":"Authenticate","params":{"API":2,"Password":"correct horse"}})").substr(0, 35),
            R"({"id":3,"result":{"API":2,"Token":")");
  // a wrong byte, a longer and a shorter password: empty result, flagged for the delay
  for (const std::string wrong : {"correct horsf", "correct horse!", "correct hors", ""}) {
    SCOPED_TRACE(wrong);
    // Starts out false, so the call itself has to raise it. The reply is a success envelope with
    // an empty result, not an error, which leaves this flag to tell the caller about the failure.
    bool failed = false;
    EXPECT_EQ(Call(R"({"id":4,"method":"Authenticate","params":{"API":1,"Password":")" + wrong + "\"}}", &failed),
              Env("4", ""));
    EXPECT_TRUE(failed);
  }
  // Starts out true, so a successful login has to clear it and not just leave it alone.
  bool failed = true;
  Authenticate();
  Call(R"({"id":4,"method":"Authenticate","params":{"API":1,"Password":"correct horse"}})", &failed);
  EXPECT_FALSE(failed);
  // Read after good and bad logins alike, so both paths are covered by the search for secrets.
  const std::string text = log.Text();
  EXPECT_EQ(text.find(kPassword), std::string::npos) << "the password reached the log";
  EXPECT_EQ(text.find(a), std::string::npos) << "a token reached the log";
  EXPECT_NE(text.find("I2PControl: Authenticate - Invalid password"), std::string::npos);
}

TEST_F(I2PControlRequestTest, TokenWorksThroughItsExpirySecond) {
  const uint64_t start = state.now;
  const std::string token = Authenticate();
  // The limit is inclusive: at 3600 seconds the token still works, at 3601 it is refused.
  state.now = start + 3600;
  EXPECT_EQ(CallWith(token, "Echo", R"("Echo":"x")"), Env("5", R"("Result":"x")"));
  state.now = start + 3601;
  EXPECT_EQ(CallWith(token, "Echo", R"("Echo":"x")"), Error(-32602, "Invalid or missing token"));
  // The refused call also removed the expired token from the table.
  EXPECT_EQ(handler.NumTokens(), 0u);
  // an unknown method is not token-checked, and so it removes nothing
  state.now = start;
  const std::string t2 = Authenticate();
  // The token is now 4000 seconds old and expired, yet it stays counted, because removal happens
  // in the token check and an unknown method is answered before that.
  state.now = start + 4000;
  EXPECT_EQ(Call(R"({"id":1,"method":"GetRate","params":{}})"), Error(-32601, "Method not found"));
  EXPECT_EQ(handler.NumTokens(), 1u);
}

TEST_F(I2PControlRequestTest, TokenTableIsCappedOldestFirst) {
  const std::string first = Authenticate();
  const std::string second = Authenticate();
  // Starts at 2 for the two tokens already issued, so the table is exactly full afterwards and
  // nothing has been pushed out.
  for (size_t i = 2; i < i2p::client::I2P_CONTROL_MAX_TOKENS; i++) Authenticate();
  EXPECT_EQ(handler.NumTokens(), i2p::client::I2P_CONTROL_MAX_TOKENS);
  // One token over the cap removes exactly one, the first issued. The test never moves the clock,
  // so the order of issue has to decide which is oldest, not the time.
  const std::string last = Authenticate();
  EXPECT_EQ(handler.NumTokens(), i2p::client::I2P_CONTROL_MAX_TOKENS);
  EXPECT_FALSE(handler.CheckToken(first));
  EXPECT_TRUE(handler.CheckToken(second));
  EXPECT_TRUE(handler.CheckToken(last));
}

TEST_F(I2PControlRequestTest, PasswordSettingDropsTokens) {
  LogCapture log;
  // Two tokens, so the test can tell dropping all of them from dropping just the caller's.
  const std::string a = Authenticate(), b = Authenticate();
  // an empty new password is refused: nothing changes
  EXPECT_EQ(CallWith(a, "I2PControl", R"("i2pcontrol.password":"")"), Env("5", ""));
  EXPECT_TRUE(handler.CheckToken(a));
  // An object is not a usable password either; it is refused like the empty one, with an empty
  // result and the tokens kept.
  EXPECT_EQ(CallWith(a, "I2PControl", R"("i2pcontrol.password":{"x":"y"})"), Env("5", ""));
  EXPECT_TRUE(handler.CheckToken(a));
  // the port is not a setting; the password changes and every token goes
  EXPECT_EQ(CallWith(a, "I2PControl", R"("i2pcontrol.port":"7651","i2pcontrol.password":"n3w-secret")"),
            Env("5", R"("i2pcontrol.password":null)"));
  // The caller's own token goes too, so a client has to authenticate again with the new password
  // after changing it.
  EXPECT_EQ(handler.NumTokens(), 0u);
  EXPECT_EQ(CallWith(a, "Echo", R"("Echo":"x")"), Error(-32602, "Invalid or missing token"));
  EXPECT_EQ(CallWith(b, "Echo", R"("Echo":"x")"), Error(-32602, "Invalid or missing token"));
  EXPECT_TRUE(Authenticate(kPassword).empty());
  EXPECT_EQ(Authenticate("n3w-secret").size(), 44u);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("n3w-secret"), std::string::npos) << "the new password reached the log";
  // An unknown setting is logged by its key and left out of the reply, while the rest of the
  // request is still carried out.
  EXPECT_NE(text.find("I2PControl: I2PControl unknown request: i2pcontrol.port"), std::string::npos);
}

TEST_F(I2PControlRequestTest, RouterInfoKeys) {
  // Neighbouring fields get different values, so a key that reads the field next to its own is
  // caught.
  auto& s = state.stats;
  // Kept in seconds and reported in milliseconds: 3725 becomes 3725000.
  s.uptime = 3725;
  s.sharedDestinationReady = true;
  s.knownPeers = 1234;
  s.activePeers = 56;
  s.floodfills = 78;
  s.leaseSets = 9;
  s.inBandwidth1s = 1536;
  s.inBandwidth15s = 1234.567;
  s.outBandwidth1s = 0;
  // Bandwidth is printed with two decimals. The double nearest to 10.005 lies slightly above it,
  // so the expected text is 10.01.
  s.outBandwidth15s = 10.005;
  s.status = 1;
  s.statusV6 = 2;
  s.error = 3;
  s.errorV6 = 5;
  s.testing = true;
  s.testingV6 = false;
  s.transitTunnels = 11;
  s.inboundTunnels = 12;
  s.outboundTunnels = 13;
  // A fraction reported as a rounded percentage: 0.875 is 87.5 and becomes 88, while 0.874 further
  // down becomes 87.
  s.tunnelCreationSuccessRate = 0.875;
  // The total rate is successes over all builds: 3 / (3 + 1) gives 75.
  s.totalSuccessfulBuilds = 3;
  s.totalFailedBuilds = 1;
  s.tunnelsQueue = 4;
  s.transitQueue = 6;
  // Does not fit in 32 bits, so a narrower type on the way to the reply would show.
  s.totalReceived = 10000000000ull;
  s.totalSent = 42;
  s.totalTransit = 0;
  s.transitBandwidth15s = 99.5;
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"i2p.router.uptime", "3725000"},
      {"i2p.router.version", "\"3.0.0\""},
      {"i2p.router.status", "\"1\""},
      {"i2p.router.netdb.knownpeers", "1234"},
      {"i2p.router.netdb.activepeers", "56"},
      {"i2p.router.netdb.floodfills", "78"},
      {"i2p.router.netdb.leasesets", "9"},
      {"i2p.router.net.bw.inbound.1s", "1536.00"},
      {"i2p.router.net.bw.inbound.15s", "1234.57"},
      {"i2p.router.net.bw.outbound.1s", "0.00"},
      {"i2p.router.net.bw.outbound.15s", "10.01"},
      {"i2p.router.net.status", "1"},
      {"i2p.router.net.status.v6", "2"},
      {"i2p.router.net.error", "3"},
      {"i2p.router.net.error.v6", "5"},
      {"i2p.router.net.testing", "1"},
      {"i2p.router.net.testing.v6", "0"},
      {"i2p.router.net.tunnels.participating", "11"},
      {"i2p.router.net.tunnels.inbound", "12"},
      {"i2p.router.net.tunnels.outbound", "13"},
      {"i2p.router.net.tunnels.successrate", "88"},
      {"i2p.router.net.tunnels.totalsuccessrate", "75"},
      {"i2p.router.net.tunnels.queue", "4"},
      {"i2p.router.net.tunnels.tbmqueue", "6"},
      {"i2p.router.net.total.received.bytes", "10000000000.00"},
      {"i2p.router.net.total.sent.bytes", "42.00"},
      {"i2p.router.net.total.transit.bytes", "0.00"},
      {"i2p.router.net.bw.transit.15s", "99.50"},
  };
  // Guards the table itself: a row lost in an edit would otherwise go unnoticed.
  ASSERT_EQ(keys.size(), 28u);
  const std::string token = Authenticate();
  std::string params, expected;
  // Asks for each key alone and collects the same keys for one combined request.
  for (const auto& [key, value] : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(CallWith(token, "RouterInfo", "\"" + key + "\":null"), Env("5", "\"" + key + "\":" + value));
    // Here the value is an empty string where the single request used null; the answer must not
    // depend on it. The leading comma is cut off later by substr(1).
    params += ",\"" + key + "\":\"\"";
    expected += (expected.empty() ? "" : ",") + ("\"" + key + "\":" + value);
  }
  // all at once, in the request's order
  EXPECT_EQ(CallWith(token, "RouterInfo", params.substr(1)), Env("5", expected));
  // an unknown key before a known one leaves no stray comma
  EXPECT_EQ(CallWith(token, "RouterInfo", R"("i2p.router.nope":null,"i2p.router.uptime":null,"x":null)"),
            Env("5", R"("i2p.router.uptime":3725000)"));
  EXPECT_EQ(CallWith(token, "RouterInfo", R"("nope":null)"), Env("5", ""));
  // rounding of the success rates; no build yet gives 0
  s.tunnelCreationSuccessRate = 0.874;
  // With no builds the total is 0, and the rate must come out as 0 instead of dividing by it.
  s.totalSuccessfulBuilds = s.totalFailedBuilds = 0;
  // Turns the status from "1" to "0"; it is a string in the reply, unlike the net.status numbers.
  s.sharedDestinationReady = false;
  EXPECT_EQ(CallWith(token, "RouterInfo",
                     R"("i2p.router.net.tunnels.successrate":null,"i2p.router.net.tunnels.totalsuccessrate":null,)"
                     R"("i2p.router.status":null)"),
            Env("5", R"("i2p.router.net.tunnels.successrate":87,"i2p.router.net.tunnels.totalsuccessrate":0,)"
                     R"("i2p.router.status":"0")"));
}

TEST_F(I2PControlRequestTest, NetworkSettingSetsBothDirections) {
  // There is one bandwidth value behind both keys: what is set through "in" is read back through
  // "out". A null value only reads, and the text "null" does the same.
  const std::string token = Authenticate();
  EXPECT_EQ(CallWith(token, "NetworkSetting", R"("i2p.router.net.bw.in":"2048")"),
            Env("5", R"("i2p.router.net.bw.in":2048)"));
  EXPECT_EQ(state.bandwidth, 2048);
  EXPECT_EQ(CallWith(token, "NetworkSetting", R"("x":"1","i2p.router.net.bw.out":null)"),
            Env("5", R"("i2p.router.net.bw.out":2048)"));
  EXPECT_EQ(state.bandwidth, 2048);
  // Keys are handled in request order, so the second one already reports the 512 set by the first.
  EXPECT_EQ(CallWith(token, "NetworkSetting", R"("i2p.router.net.bw.out":512,"i2p.router.net.bw.in":"null")"),
            Env("5", R"("i2p.router.net.bw.out":512,"i2p.router.net.bw.in":512)"));
  // Text is read as a leading integer: without digits it gives 0, a blank and a plus sign before
  // the digits and letters after them are ignored, and a number that is too large stops at
  // 2147483647.
  EXPECT_EQ(CallWith(token, "NetworkSetting", R"("i2p.router.net.bw.in":"abc")"), Env("5", R"("i2p.router.net.bw.in":0)"));
  EXPECT_EQ(CallWith(token, "NetworkSetting", R"("i2p.router.net.bw.in":" +77kb")"), Env("5", R"("i2p.router.net.bw.in":77)"));
  EXPECT_EQ(CallWith(token, "NetworkSetting", R"("i2p.router.net.bw.in":"99999999999")"),
            Env("5", R"("i2p.router.net.bw.in":2147483647)"));
}

TEST_F(I2PControlRequestTest, RouterManagerActions) {
  const std::string token = Authenticate();
  // Restart is not a known action here, so it is left out of the reply and triggers nothing;
  // Shutdown asks for a delay of 1.
  EXPECT_EQ(CallWith(token, "RouterManager", R"("Restart":null,"Shutdown":null)"), Env("5", R"("Shutdown":null)"));
  EXPECT_EQ(shutdowns, std::vector<int>{1});
  EXPECT_EQ(CallWith(token, "RouterManager", R"("Reseed":null)"), Env("5", R"("Reseed":null)"));
  EXPECT_EQ(state.reseeds, 1);
  EXPECT_EQ(CallWith(token, "RouterManager", R"("ShutdownGraceful":null)"), Env("5", R"("ShutdownGraceful":null)"));
  // A graceful shutdown first stops taking new tunnels, so the existing ones can run out.
  EXPECT_FALSE(state.acceptsTunnels);
  // The delay is the remaining transit time plus one: 580 gives 581.
  state.transitExpiration = 580;
  CallWith(token, "RouterManager", R"("ShutdownGraceful":"")");
  EXPECT_EQ(shutdowns, (std::vector<int>{1, 1, 581}));
  EXPECT_EQ(state.stops, 0) << "the handler only arms the timer";
}

TEST_F(I2PControlRequestTest, ClientServicesInfoSections) {
  const std::string token = Authenticate();
  // Flags are the strings "true" and "false", not JSON booleans, and clients depend on that form.
  EXPECT_EQ(CallWith(token, "ClientServicesInfo", R"("BOB":null)"), Env("5", R"("BOB":{"enabled":"false"})"));
  // With no tunnels, client and server are empty strings rather than empty objects, and the
  // unknown section X is skipped.
  EXPECT_EQ(CallWith(token, "ClientServicesInfo", R"("X":null,"I2PTunnel":null,"HTTPProxy":"","SOCKS":"","SAM":"","I2CP":"")"),
            Env("5", R"("I2PTunnel":{"client":"","server":""},"HTTPProxy":{"enabled":"false"},)"
                     R"("SOCKS":{"enabled":"false"},"SAM":{"enabled":"false"},"I2CP":{"enabled":"false"})"));
  auto& c = state.services;
  // A dot in a tunnel name splits it into nested objects, so "web.proxy" appears as proxy inside
  // web. The two tunnels named irc both stay, as a repeated key, in list order.
  c.clientTunnels = {{"irc", "aaa.b32.i2p", {}}, {"web.proxy", "bbb.b32.i2p", {}}, {"irc", "ccc.b32.i2p", {}}};
  // The port is optional and written as a string; without one the member is left out instead of
  // being null.
  c.serverTunnels = {{"site", "ddd.b32.i2p", uint16_t(80)}, {"udp", "eee.b32.i2p", {}}};
  c.httpProxy = "fff.b32.i2p";
  // s1 has three sockets, one without a peer, to fix their order and the empty peer text; s2 has
  // none, and its sockets come out as an empty string, not an empty array.
  c.sam = std::vector<i2p::client::I2PControlSamSessionInfo>{
      {"s1", "nick", "ggg.b32.i2p", {{2, "127.0.0.1:4000"}, {1, ""}, {2, "[::1]:5"}}}, {"s2", "n2", "hhh.b32.i2p", {}}};
  c.bob = c.i2cp = true;
  EXPECT_EQ(CallWith(token, "ClientServicesInfo", R"("I2PTunnel":null,"HTTPProxy":null,"SAM":null,"BOB":null,"I2CP":null)"),
            Env("5",
                R"("I2PTunnel":{"client":{"irc":{"address":"aaa.b32.i2p"},"web":{"proxy":{"address":"bbb.b32.i2p"}},)"
                R"("irc":{"address":"ccc.b32.i2p"}},"server":{"site":{"address":"ddd.b32.i2p","port":"80"},)"
                R"("udp":{"address":"eee.b32.i2p"}}},"HTTPProxy":{"enabled":"true","address":"fff.b32.i2p"},)"
                R"("SAM":{"enabled":"true","sessions":{"s1":{"name":"nick","address":"ggg.b32.i2p","sockets":)"
                R"([{"type":"2","peer":"127.0.0.1:4000"},{"type":"1","peer":""},{"type":"2","peer":"[::1]:5"}]},)"
                R"("s2":{"name":"n2","address":"hhh.b32.i2p","sockets":""}}},"BOB":{"enabled":"true"},)"
                R"("I2CP":{"enabled":"true"})"));
}

TEST_F(I2PControlRequestTest, LocalDestinationInfo) {
  const std::string token = Authenticate();
  // Sent as a normal result with an error member, not as a JSON-RPC error. A missing parameter and
  // an unknown destination get the same answer.
  const std::string notFound = Env("5", R"("error":"destination not found")");
  EXPECT_EQ(CallWith(token, "LocalDestinationInfo", ""), notFound);
  EXPECT_EQ(CallWith(token, "LocalDestinationInfo", R"("destination":"remote.b32.i2p")"), notFound);
  // Empty lists are written as [] here, unlike the empty strings of ClientServicesInfo. The reply
  // carries the stored address, not the name that was asked for.
  state.destinations["empty.i2p"] = {"aaaa.b32.i2p", {}, {}};
  EXPECT_EQ(CallWith(token, "LocalDestinationInfo", R"("destination":"empty.i2p")"),
            Env("5", R"("destination":"aaaa.b32.i2p","leasesets":[],"streams":[])"));
  // Numbers inside the lists are written as strings. The stream id 4000000000 is above the signed
  // 32-bit maximum of 2147483647, so it would turn negative if handled as a signed int.
  state.destinations["full.i2p"] = {"bbbb.b32.i2p",
                                    {{"r1.b32.i2p", 3, 4}, {"r2.b32.i2p", 1, 0}},
                                    {{4000000000u, "peer.b32.i2p", 10, 20}, {7, "", 0, 0}}};
  EXPECT_EQ(CallWith(token, "LocalDestinationInfo", R"("destination":"full.i2p")"),
            Env("5", R"("destination":"bbbb.b32.i2p","leasesets":[{"address":"r1.b32.i2p","type":"3","encType":"4"},)"
                     R"({"address":"r2.b32.i2p","type":"1","encType":"0"}],"streams":[{"id":"4000000000",)"
                     R"("destination":"peer.b32.i2p","sent":"10","received":"20"},{"id":"7","destination":"",)"
                     R"("sent":"0","received":"0"}])"));
}
