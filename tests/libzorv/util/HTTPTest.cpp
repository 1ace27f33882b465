#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "util/HTTP.h"

using namespace i2p::http;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers ListOf(const HTTPRequest& r) { return Headers(r.headers.begin(), r.headers.end()); }
Headers ListOf(const HTTPResponse& r) { return Headers(r.headers.begin(), r.headers.end()); }

// Parses from an exact-size heap copy, so that ASan sees any read past the buffer's end.
template <typename Msg>
int ParseExact(Msg& msg, const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  memcpy(copy.get(), text.data(), text.size());
  return msg.Parse(copy.get(), text.size());
}

bool ParseUrlExact(HTTPUrl& url, const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  memcpy(copy.get(), text.data(), text.size());
  return url.Parse(copy.get(), text.size());
}

}  // namespace

TEST(HTTPUrl, ParseTable) {
  struct Case {
    std::string url;
    bool ok;
    // expected fields when ok
    std::string scheme{}, user{}, pass{}, host{};
    uint16_t port = 0;
    std::string path{};
    bool hasquery = false;
    std::string query{}, frag{};
    bool ipv6 = false;
  };
  const Case cases[] = {
      {"http://user:secret@h.i2p:8080/a/b?x=1&y#top", true, "http", "user", "secret", "h.i2p", 8080, "/a/b", true,
       "x=1&y", "top", false},
      {"http://[::1]:7070/", true, "http", "", "", "::1", 7070, "/", false, "", "", true},
      {"http://[::1]", true, "http", "", "", "::1", 0, "", false, "", "", true},
      {"http://[::1", false},
      {"h.i2p", true, "", "", "", "h.i2p", 0, "", false, "", "", false},
      {"http://h:/p", false},
      {"http://h:70000/p", false},
      {"http://h:99999999999999999999999/p", false},
      {"http://h:x/p", false},
      {"http://h:080x/p", true, "http", "", "", "h", 80, "/p", false, "", "", false},
      {"http://h:65535", true, "http", "", "", "h", 65535, "", false, "", "", false},
      {"http://h/p?q", true, "http", "", "", "h", 0, "/p", true, "q", "", false},
      {"http://h/p?", true, "http", "", "", "h", 0, "/p", true, "", "", false},
      {"http://h", true, "http", "", "", "h", 0, "", false, "", "", false},
      {"", false},
      {"http://", false},
      {"http://user@", false},
      {"http://u:@h/", true, "http", "u", "", "h", 0, "/", false, "", "", false},
      {"http://:p@h/", true, "http", "", "p", "h", 0, "/", false, "", "", false},
      {":p@h/", true, "", ":p", "", "h", 0, "/", false, "", "", false},  // ":" at position 0
      {"http://u@h/a@b", true, "http", "u", "", "h", 0, "/a@b", false, "", "", false},
      {"http://h/a@b", true, "http", "", "", "h", 0, "/a@b", false, "", "", false},
      {"/rel/path?a=b#f", true, "", "", "", "", 0, "/rel/path", true, "a=b", "f", false},
      {"/x#frag?notquery", true, "", "", "", "", 0, "/x", false, "", "frag?notquery", false},
      {"/", true, "", "", "", "", 0, "/", false, "", "", false},
      {"h.i2p:443", true, "", "", "", "h.i2p", 443, "", false, "", "", false},
      {"http://h/%41%20", true, "http", "", "", "h", 0, "/%41%20", false, "", "", false},  // no decoding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HTTPUrl u;
    ASSERT_EQ(ParseUrlExact(u, c.url), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.pass, c.pass);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.hasquery, c.hasquery);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.frag, c.frag);
    EXPECT_EQ(u.ipv6, c.ipv6);
  }
}

TEST(HTTPUrl, ToStringTable) {
  struct Case {
    std::string url, full, relative;
  };
  const Case cases[] = {
      {"http://user:secret@h.i2p:8080/a/b?x=1&y#top", "http://user:secret@h.i2p:8080/a/b?x=1&y#top", "/a/b?x=1&y#top"},
      {"http://[::1]:7070/", "http://[::1]:7070/", "/"},
      {"h.i2p", "/", "/"},  // the authority is written only with a scheme
      {"http://h", "http://h", "/"},
      {"http://h/p?q", "http://h/p?q", "/p?q"},
      {"http://h/p?", "http://h/p?", "/p?"},
      {"http://u:@h/", "http://u@h/", "/"},
      {"http://h:0/x", "http://h/x", "/x"},
      {"/rel?a#b", "/rel?a#b", "/rel?a#b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HTTPUrl u;
    ASSERT_TRUE(u.Parse(c.url));
    EXPECT_EQ(u.ToString(), c.full);
    EXPECT_EQ(u.ToString(true), c.relative);
  }
}

TEST(HTTPUrl, QueryParams) {
  HTTPUrl u;
  ASSERT_TRUE(u.Parse("http://h.i2p:8080/a/b?x=1&y#top"));
  std::map<std::string, std::string> params{{"stale", "entry"}};
  EXPECT_TRUE(u.ParseQuery(params));
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"x", "1"}, {"y", ""}}));

  u.query = "a=1&&b&a=2&=v&c=x=y&";
  u.ParseQuery(params);
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"", "v"}, {"a", "1"}, {"b", ""}, {"c", "x=y"}}));

  HTTPUrl v;
  ASSERT_TRUE(v.Parse("http://h/p"));
  v.SetQueryParams({});
  EXPECT_FALSE(v.hasquery);
  EXPECT_EQ(v.ToString(), "http://h/p");
  v.SetQueryParams({{"b", "2"}, {"a", "1 1"}});
  EXPECT_TRUE(v.hasquery);
  EXPECT_EQ(v.query, "a=1 1&b=2");
  EXPECT_EQ(v.ToString(true), "/p?a=1 1&b=2");
}

TEST(HTTPUrl, IsI2P) {
  struct Case {
    const char* host;
    bool i2p;
  };
  for (const Case c : {Case{"h.i2p", true}, Case{".i2p", true}, Case{"h.I2P", false}, Case{"i2p", false},
                       Case{"h.i2p.org", false}, Case{"", false}}) {
    HTTPUrl u;
    u.host = c.host;
    EXPECT_EQ(u.IsI2P(), c.i2p) << c.host;
  }
}

TEST(HTTPRequest, ParseTable) {
  struct Case {
    std::string text;
    int result;
    std::string method{}, uri{}, version{};
    Headers headers{};
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27, "GET", "/", "HTTP/1.1", {{"Host", "a"}}},
      {"GET / HTTP/1.1\r\nHost:a\r\n\r\n", -1},
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", -1},
      {"GET / HTTP/2\r\nHost: a\r\n\r\n", -1},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
      {"", 0},
      {"GET / HTTP/1.1 \r\n\r\n", 19, "GET", "/", "HTTP/1.1", {}},  // a trailing space adds no piece
      {"GET  / HTTP/1.1\r\n\r\n", -1},                              // two spaces give an empty piece
      {"GET / HTTP/1.1 x\r\n\r\n", -1},
      {"GET /\r\n\r\n", -1},
      {"\r\n\r\n", -1},
      {"\r\nGET / HTTP/1.1\r\n\r\n", -1},
      {"GET http://h:99999/ HTTP/1.1\r\n\r\n", -1},  // the target must parse as a URL
      {"CONNECT h.i2p:443 HTTP/1.0\r\n\r\n", 30, "CONNECT", "h.i2p:443", "HTTP/1.0", {}},
      {"POST /x?a=%20 HTTP/1.1\r\nA: 1\r\na: 2\r\nX:\r\nY:\tv\r\nZ:   a:b  \r\n\r\n", 60, "POST", "/x?a=%20", "HTTP/1.1",
       {{"A", "1"}, {"a", "2"}, {"X", ""}, {"Y", "v"}, {"Z", "a:b  "}}},
      {"GET / HTTP/1.1\r\n: v\r\n\r\n", -1},     // empty name
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", -1},
      {"GET / HTTP/1.1\r\nA: 1\r\n\r\nB: 2\r\n\r\n", 24, "GET", "/", "HTTP/1.1", {{"A", "1"}}},  // first blank line ends it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HTTPRequest r;
    EXPECT_EQ(ParseExact(r, c.text), c.result);
    if (c.result <= 0) continue;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.uri, c.uri);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(ListOf(r), c.headers);
  }
}

TEST(HTTPRequest, EveryMethodOfTheTable) {
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "COPY", "LOCK", "MKCOL",
                        "MOVE", "PROPFIND", "PROPPATCH", "UNLOCK", "SEARCH"}) {
    HTTPRequest r;
    std::string text = std::string(m) + " / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(r.Parse(text), int(text.size())) << m;
    EXPECT_EQ(r.method, m);
  }
  for (const char* m : {"TRACE", "Get", "GETX", "BREW"}) {
    HTTPRequest r;
    EXPECT_EQ(r.Parse(std::string(m) + " / HTTP/1.1\r\n\r\n"), -1) << m;
  }
}

TEST(HTTPRequest, FailedRequestLineKeepsEarlierFields) {
  HTTPRequest r;
  ASSERT_GT(r.Parse("GET /first HTTP/1.0\r\n\r\n"), 0);
  EXPECT_EQ(r.Parse("GET /second HTTP/2\r\n\r\n"), -1);
  EXPECT_EQ(r.uri, "/first");
  EXPECT_EQ(r.version, "HTTP/1.0");
}

TEST(HTTPRequest, HeaderEditing) {
  HTTPRequest r;
  r.method = "GET";
  r.uri = "/";
  r.version = "HTTP/1.1";
  for (const char* n : {"X-Forwarded-For", "Host", "x-forwarded-proto", "X-Forwarded-Host", "X-Other"}) r.AddHeader(n, "v");
  r.AddHeader("Host", "second");

  EXPECT_EQ(r.GetHeader("host"), "v");  // first match, ignoring case
  EXPECT_EQ(r.GetHeader("Absent"), "");
  r.UpdateHeader("HOST", "h.i2p");
  EXPECT_EQ(ListOf(r)[1], (std::pair<std::string, std::string>{"Host", "h.i2p"}));
  EXPECT_EQ(ListOf(r)[5].second, "second");
  r.UpdateHeader("Absent", "x");
  EXPECT_EQ(r.headers.size(), 6u);

  r.RemoveHeader("X-Forwarded", "X-Forwarded-Proto");
  EXPECT_EQ(ListOf(r), (Headers{{"Host", "h.i2p"}, {"x-forwarded-proto", "v"}, {"X-Other", "v"}, {"Host", "second"}}));
  r.RemoveHeader("x-", "");
  EXPECT_EQ(ListOf(r), (Headers{{"Host", "h.i2p"}, {"Host", "second"}}));

  const std::string expect = "GET / HTTP/1.1\r\nHost: h.i2p\r\nHost: second\r\n\r\n";
  EXPECT_EQ(r.ToString(), expect);
  std::ostringstream os;
  r.Write(os);
  EXPECT_EQ(os.str(), expect);
  HTTPRequest back;
  EXPECT_EQ(back.Parse(expect), int(expect.size()));
  EXPECT_EQ(ListOf(back), ListOf(r));
}

TEST(HTTPResponse, ParseTable) {
  struct Case {
    std::string text;
    int result;
    std::string version{};
    uint16_t code = 0;
    std::string status{};
    Headers headers{};
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", 26, "HTTP/1.1", 404, "Not Found", {}},
      {"HTTP/1.1 200\r\n\r\n", -1},
      {"HTTP/1.1 200 \r\n\r\n", -1},
      {"HTTP/1.1  200 OK\r\n\r\n", -1},
      {"HTTP/1.1 99 Low\r\n\r\n", -1},
      {"HTTP/1.1 600 High\r\n\r\n", -1},
      {"HTTP/1.1 abc OK\r\n\r\n", -1},
      {"HTTP/1.1 99999999999999999999999 OK\r\n\r\n", -1},
      {"HTTP/2 200 OK\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\n", 0},
      {"HTTP/1.0 100 Continue\r\n\r\n", 25, "HTTP/1.0", 100, "Continue", {}},
      {"HTTP/1.1 599 x\r\n\r\n", 18, "HTTP/1.1", 599, "x", {}},
      {"HTTP/1.1 0200 OK\r\n\r\n", 20, "HTTP/1.1", 200, "OK", {}},
      {"HTTP/1.1 200x OK\r\n\r\n", 20, "HTTP/1.1", 200, "OK", {}},
      {"HTTP/1.1 302 Found  it \r\nLocation: /x\r\nB: 1\r\nA: 2\r\nB: 3\r\n\r\n", 59, "HTTP/1.1", 302, "Found  it ",
       {{"A", "2"}, {"B", "1"}, {"Location", "/x"}}},
      {"HTTP/1.1 200 OK\r\nBad\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nA:b\r\n\r\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HTTPResponse r;
    EXPECT_EQ(ParseExact(r, c.text), c.result);
    if (c.result <= 0) {
      // a failed status line leaves the defaults
      if (c.result < 0 && c.text.find("\r\n") == c.text.find("\r\n\r\n")) {
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.status, "OK");
      }
      continue;
    }
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ListOf(r), c.headers);
  }
}

TEST(HTTPResponse, ToString) {
  HTTPResponse r;
  r.version = "HTTP/1.0";
  r.code = 503;
  r.body = "hello";
  EXPECT_EQ(r.ToString(), "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nhello");

  HTTPResponse own;
  own.version = "HTTP/1.0";
  own.code = 404;
  own.status = "Gone Fishing";
  own.body = "hello";
  own.AddHeader("Content-Length", "99");
  own.AddHeader("A-First", std::string("1"));
  EXPECT_EQ(own.ToString(), "HTTP/1.0 404 Gone Fishing\r\nA-First: 1\r\nContent-Length: 99\r\n\r\nhello");

  HTTPResponse dated;  // HTTP/1.1, 200 OK, no body
  std::string text = dated.ToString();
  EXPECT_TRUE(std::regex_match(text, std::regex("HTTP/1\\.1 200 OK\r\nDate: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d "
                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                                "\\d\\d:\\d\\d:\\d\\d GMT\r\n\r\n")))
      << text;
  HTTPResponse keep;
  keep.AddHeader("Date", "fixed");
  EXPECT_EQ(keep.ToString(), "HTTP/1.1 200 OK\r\nDate: fixed\r\n\r\n");
}

TEST(HTTPResponse, HeadersAndChunked) {
  HTTPResponse r;
  r.AddHeader("A", "1");
  r.AddHeader("A", "2");
  EXPECT_EQ(r.GetHeader("A"), "1");
  r.AddHeader("A", "3", true);
  EXPECT_EQ(r.GetHeader("A"), "3");
  EXPECT_EQ(r.GetHeader("a"), "");  // exact names
  struct Case {
    const char* name;
    const char* value;
    bool chunked;
  };
  for (const Case c : {Case{"Transfer-Encoding", "chunked", true}, Case{"Transfer-Encoding", "gzip, chunked", true},
                       Case{"Transfer-Encoding", "Chunked", false}, Case{"transfer-encoding", "chunked", false},
                       Case{"Transfer-Encoding", "identity", false}}) {
    HTTPResponse t;
    t.AddHeader(c.name, c.value);
    EXPECT_EQ(t.IsChunked(), c.chunked) << c.name << ": " << c.value;
  }
}

TEST(HTTP, StatusTexts) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {{105, "Name Not Resolved"},
                        {200, "OK"},
                        {206, "Partial Content"},
                        {301, "Moved Permanently"},
                        {302, "Found"},
                        {304, "Not Modified"},
                        {307, "Temporary Redirect"},
                        {400, "Bad Request"},
                        {401, "Unauthorized"},
                        {403, "Forbidden"},
                        {404, "Not Found"},
                        {407, "Proxy Authentication Required"},
                        {408, "Request Timeout"},
                        {500, "Internal Server Error"},
                        {501, "Not Implemented"},
                        {502, "Bad Gateway"},
                        {503, "Service Unavailable"},
                        {504, "Gateway Timeout"},
                        {0, "Unknown Status"},
                        {201, "Unknown Status"},
                        {505, "Unknown Status"},
                        {-1, "Unknown Status"}};
  for (const auto& c : cases) EXPECT_STREQ(HTTPCodeToStatus(c.code), c.text) << c.code;
}

TEST(HTTP, FormatDate) {
  struct Case {
    std::time_t t;
    const char* text;
  };
  // RFC 7231's own example, the epoch and a leap day
  for (const Case c : {Case{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, Case{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                       Case{951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}})
    EXPECT_EQ(FormatHTTPDate(c.t), c.text);
}

TEST(HTTP, UrlDecodeTable) {
  struct Case {
    std::string in;
    bool allowNull;
    std::string out;
  };
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"%41%4", false, "A%4"},
      {"ab%4", false, "ab%4"},
      {"%zz", false, "%zz"},
      {"%00", false, "%00"},
      {"%00", true, std::string(1, '\0')},
      {"%4G", false, "\x04"},
      {"%7e%7E", false, "~~"},
      {"%%41", false, "%%41"},
      {"a+b", false, "a+b"},
      {"100%", false, "100%"},
      {"%", false, "%"},
      {"", false, ""},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"%0G", false, "%0G"},  // one digit giving zero is a zero byte too
      {"%0G", true, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    std::unique_ptr<char[]> copy(new char[c.in.size()]);
    memcpy(copy.get(), c.in.data(), c.in.size());
    EXPECT_EQ(UrlDecode(copy.get(), c.in.size(), c.allowNull), c.out) << c.in << " allowNull " << c.allowNull;
  }
}

TEST(HTTP, MergeChunkedBodyTable) {
  struct Case {
    const char* what;
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true, "hello"},
      {"several chunks", "1\r\na\r\n2\r\nbc\r\nA\r\n0123456789\r\n0\r\n", true, "abc0123456789"},
      {"extension ignored", "3;name=value\r\nabc\r\n0\r\n", true, "abc"},
      {"bare LF lines", "3\nabc\n0\n", true, "abc"},
      {"upper-case hex", "B\r\nhello world\r\n0\r\n", true, "hello world"},
      {"empty input", "", true, ""},
      {"input ends without the last chunk", "5\r\nhello\r\n", true, "hello"},
      {"trailer is not read", "0\r\nX: y\r\n\r\n", true, ""},
      {"size not hexadecimal", "zz\r\nhello\r\n0\r\n", false, ""},
      {"empty size line", "\r\n", false, ""},
      {"negative size", "-5\r\nhello\r\n", false, ""},
      {"just above 10 MiB", "a00001\r\n", false, ""},
      {"size overflows", "FFFFFFFFFFFFFFFFFFFFFFFF\r\n", false, ""},
      {"short chunk", "3\r\nabc\r\n5\r\nhe", false, "abc"},
      {"many leading zeros", std::string(300, '0') + "5\r\nhello\r\n0\r\n", true, "hello"},
      {"long extension", "2;" + std::string(100000, 'x') + "\r\nok\r\n0\r\n", true, "ok"},
      {"data line longer than its chunk", "2\r\nokIGNORED\r\n1\r\n!\r\n0\r\n", true, "ok!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.in);
    std::ostringstream out;
    EXPECT_EQ(MergeChunkedBody(in, out), c.ok);
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST(HTTP, MergeChunkedBodyAtTheSizeLimit) {
  const std::string chunk(kMaxChunkSize, 'z');
  std::istringstream in("a00000\r\n" + chunk + "\r\n0\r\n\r\n");
  std::ostringstream out;
  EXPECT_TRUE(MergeChunkedBody(in, out));
  EXPECT_EQ(out.str().size(), kMaxChunkSize);
  // the same size with one byte of data missing
  std::istringstream shortIn("a00000\r\n" + chunk.substr(1));
  std::ostringstream shortOut;
  EXPECT_FALSE(MergeChunkedBody(shortIn, shortOut));
}

TEST(HTTP, BasicAuthorization) {
  struct Case {
    const char* user;
    const char* pass;
    const char* value;
  };
  const Case cases[] = {
      {"user", "pass", "Basic dXNlcjpwYXNz"},
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617
      {"user", "", "Basic dXNlcjo="},                                    // the colon is still encoded
      {"", "p", "Basic OnA="},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeBasicAuthorization(c.user, c.pass), c.value) << c.user << ":" << c.pass;
}

TEST(HTTP, EncodeBase64StandardVectors) {
  struct Case {
    std::string in, out;
  };
  // RFC 4648 section 10, and the two characters where the standard alphabet differs from I2P's
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    std::string out(4 * ((c.in.size() + 2) / 3), '\0');
    EXPECT_EQ(EncodeBase64Standard(out.data(), reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()),
              c.out.size());
    EXPECT_EQ(out, c.out);
  }
}
