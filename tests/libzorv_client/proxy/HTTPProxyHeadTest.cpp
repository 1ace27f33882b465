#include "proxy/HTTPProxyHead.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace i2p::proxy;
using i2p::http::HTTPRequest;
using i2p::http::HTTPUrl;

namespace {

const std::string kB32 = "ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq";
const std::string kOtherB32 = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
const std::string kDate = "Thu, 01 Jan 2026 00:00:00 GMT";

class FakeBook : public ProxyAddressBook {
 public:
  bool enabled = true;
  std::map<std::string, std::string> names{{"site.i2p", kB32}};
  std::vector<std::pair<std::string, std::string>> inserted;

  bool IsEnabled() override { return enabled; }
  bool RecordMatches(const std::string& host, const std::string& address) override {
    auto it = names.find(host);
    return it != names.end() && it->second + ".b32.i2p" == address;
  }
  bool HasAddress(const std::string& host) override { return names.count(host) > 0; }
  void InsertAddress(const std::string& host, const std::string& address) override {
    inserted.emplace_back(host, address);
  }
  std::unique_ptr<std::string> ResolveBase32(const std::string& host) override {
    if (host.size() > 8 && host.compare(host.size() - 8, 8, ".b32.i2p") == 0)
      return std::make_unique<std::string>(host.substr(0, host.size() - 8));
    auto it = names.find(host);
    if (it == names.end()) return nullptr;
    return std::make_unique<std::string>(it->second);
  }
};

HeadOptions Options(bool sendUserAgent = false) {
  HeadOptions o;
  o.sendUserAgent = sendUserAgent;
  o.date = kDate;
  return o;
}

// The head of what a stream carries: request line and headers, in order.
HTTPRequest ParseSent(const std::string& sent) {
  HTTPRequest r;
  EXPECT_GT(r.Parse(sent), 0) << sent;
  return r;
}

std::string Body(const std::string& response) {
  const size_t pos = response.find("\r\n\r\n");
  return pos == std::string::npos ? "" : response.substr(pos + 4);
}

}  // namespace

TEST(HTTPProxyHead, HeadSplitOverReadsIsDecidedOnceAndKeepsItsBody) {
  FakeBook book;
  HTTPProxyHead head(Options(), book);
  EXPECT_EQ(head.Feed("GET http://site.i2p/x HTTP/1.1\r\nHo").kind, HeadOutcome::eNeedMore);
  EXPECT_EQ(head.Feed("st: site.i2p\r\n").kind, HeadOutcome::eNeedMore);
  auto out = head.Feed("\r\nBODY");
  ASSERT_EQ(out.kind, HeadOutcome::eStream);
  EXPECT_EQ(out.sendBuffer, "GET /x HTTP/1.1\r\nHost: " + kB32 + ".b32.i2p\r\n\r\nBODY");
}

TEST(HTTPProxyHead, TargetHostAndPortOfStreams) {
  struct Case {
    std::string uri, hostHeader;
    std::string target, host;
    uint16_t port;
  } cases[] = {
      {"http://site.i2p/x", "site.i2p", "/x", kB32 + ".b32.i2p", 80},
      {"http://site.i2p:8080/x", "site.i2p:8080", "/x", kB32 + ".b32.i2p:8080", 8080},
      {"https://site.i2p/", "site.i2p", "/", kB32 + ".b32.i2p", 443},
      {"http://site.i2p/a?b=1#f", "x", "/a?b=1#f", kB32 + ".b32.i2p", 80},
      {"http://" + kOtherB32 + ".b32.i2p:81/", "h", "/", kOtherB32 + ".b32.i2p:81", 81},
      {"http://" + kOtherB32 + ".b32.i2p:80/", "h", "/", kOtherB32 + ".b32.i2p", 80},
      {"http://" + kOtherB32 + ".b32.i2p/", "h", "/", kOtherB32 + ".b32.i2p", 80},
      // a relative target takes host and port from the Host header and keeps it
      {"/", "site.i2p", "/", kB32 + ".b32.i2p", 0},
  };
  for (const auto& c : cases) {
    FakeBook book;
    HTTPProxyHead head(Options(), book);
    auto out = head.Feed("GET " + c.uri + " HTTP/1.1\r\nHost: " + c.hostHeader + "\r\n\r\n");
    ASSERT_EQ(out.kind, HeadOutcome::eStream) << c.uri;
    EXPECT_EQ(out.port, c.port) << c.uri;
    auto sent = ParseSent(out.sendBuffer);
    EXPECT_EQ(sent.uri, c.target) << c.uri;
    EXPECT_EQ(sent.GetHeader("Host"), c.host) << c.uri;
  }
}

TEST(HTTPProxyHead, RequestWithoutHostHeaderKeepsHavingNone) {
  FakeBook book;
  HTTPProxyHead head(Options(), book);
  auto out = head.Feed("GET http://site.i2p/ HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n");
  ASSERT_EQ(out.kind, HeadOutcome::eStream);
  EXPECT_EQ(out.sendBuffer, "GET / HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(HTTPProxyHead, HeaderCleaning) {
  HTTPRequest req;
  ASSERT_GT(req.Parse("GET http://site.i2p/ HTTP/1.1\r\n"
                      "Host: site.i2p\r\n"
                      "Via: 1.1 x\r\nFrom: me\r\nForwarded: for=1\r\nDNT: 1\r\n"
                      "Accept: */*\r\nAccept-Language: de\r\nAccept-Charset: utf-8\r\nAccept-Encoding: gzip\r\n"
                      "X-Forwarded-For: 1.2.3.4\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic x\r\n"
                      "User-Agent: Browser/1\r\nConnection: keep-alive\r\nCookie: a=1\r\n\r\n"),
            0);
  SanitizeRequest(req, false);
  std::vector<std::pair<std::string, std::string>> expected = {{"Host", "site.i2p"},
                                                               {"Accept-Encoding", "gzip"},
                                                               {"User-Agent", "RIRA/6.66 (AN/ON)"},
                                                               {"Connection", "close"},
                                                               {"Cookie", "a=1"}};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Headers(req.headers.begin(), req.headers.end()), expected);

  HTTPRequest kept;
  ASSERT_GT(kept.Parse("GET http://site.i2p/ HTTP/1.1\r\nUser-Agent: Browser/1\r\n\r\n"), 0);
  SanitizeRequest(kept, true);
  EXPECT_EQ(kept.GetHeader("User-Agent"), "Browser/1");
  SanitizeRequest(kept, false);
  EXPECT_EQ(kept.headers.size(), 1u);  // replaced, nothing added
}

TEST(HTTPProxyHead, ConnectionRequestedWithAndRefererRules) {
  struct Case {
    std::string header, value;
    bool kept;  // the value goes through unchanged
    std::string after;
  } cases[] = {
      {"Connection", "keep-alive", false, "close"},
      {"Connection", "Upgrade", true, ""},
      {"Connection", "keep-alive, upgrade", true, ""},
      {"Connection", "UPGRADE", false, "close"},
      {"Connection", "pgrade", false, "close"},
      {"X-Requested-With", "XMLHttpRequest", true, ""},
      {"X-Requested-With", "com.example.app", false, ""},
      {"Referer", "http://site.i2p/page", true, ""},
      {"Referer", "HTTP://SITE.I2P/page", true, ""},
      {"Referer", "https://site.i2p/page", false, ""},
      {"Referer", "http://site.i2p:81/page", false, ""},
      {"Referer", "http://other.i2p/page", false, ""},
  };
  for (const auto& c : cases) {
    HTTPRequest req;
    ASSERT_GT(req.Parse("GET http://site.i2p/ HTTP/1.1\r\n" + c.header + ": " + c.value + "\r\n\r\n"), 0);
    SanitizeRequest(req, false);
    EXPECT_EQ(req.GetHeader(c.header), c.kept ? c.value : c.after) << c.header << ": " << c.value;
  }
}

TEST(HTTPProxyHead, HostsOutsideI2PGoToTheOutproxyPath) {
  for (std::string uri : {"http://example.com/", "http://site.I2P/", "http://site.i2p.com/"}) {
    FakeBook book;
    HTTPProxyHead head(Options(), book);
    auto out = head.Feed("GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(out.kind, HeadOutcome::eOutproxy) << uri;
  }
}

TEST(HTTPProxyHead, ConnectTargets) {
  struct Case {
    std::string target;
    HeadOutcome::Kind kind;
    uint16_t port;
    std::string text;  // for pages
  } cases[] = {
      {"site.i2p:0443", HeadOutcome::eConnect, 443, ""},
      {"site.i2p:0", HeadOutcome::eConnect, 0, ""},
      {"site.i2p:443", HeadOutcome::eConnect, 443, ""},
      {"site.i2p:44x", HeadOutcome::ePage, 0, "Invalid request URI"},
      {"site.i2p", HeadOutcome::ePage, 0, "Invalid request URI"},
      {"site.i2p:65536", HeadOutcome::ePage, 0, "Proxy unable to parse your request"},
      {"site.i2p:", HeadOutcome::ePage, 0, "Proxy unable to parse your request"},
      {"example.com:443", HeadOutcome::eOutproxy, 443, ""},
  };
  for (const auto& c : cases) {
    FakeBook book;
    HTTPProxyHead head(Options(), book);
    auto out = head.Feed("CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n\r\n");
    ASSERT_EQ(out.kind, c.kind) << c.target;
    if (c.kind == HeadOutcome::ePage)
      EXPECT_NE(out.response.find("<p>" + c.text + "</p>"), std::string::npos) << c.target;
    else
      EXPECT_EQ(out.port, c.port) << c.target;
  }
}

TEST(HTTPProxyHead, PagesAreByteExact) {
  const std::string frameTop =
      "<html>\r\n<head>\r\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\r\n"
      "  <title>Zorv HTTP proxy</title>\r\n"
      "  <style type=\"text/css\">\r\n"
      "    body { font: 100%/1.5em sans-serif; margin: 0; padding: 1.5em; background: #FAFAFA; color: #103456; }\r\n"
      "    h1 { font-size: 1.7em; color: #894C84; }\r\n"
      "    @media screen and (max-width: 980px) { h1 { font-size: 1.7em; text-align: center; color: #894C84; }}\r\n"
      "  </style>\r\n</head>\r\n<body>";
  auto page = [&](const std::string& content) {
    const std::string body = frameTop + content + "</body>\r\n</html>\r\n";
    return "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nContent-Type: text/html; charset=UTF-8\r\nDate: " + kDate + "\r\n\r\n" +
           body;
  };
  auto error = [&](const std::string& title, const std::string& text) {
    return page("<h1>Proxy error: " + title + "</h1>\r\n<p>" + text + "</p>\r\n");
  };
  const std::string links = "  <li><a href=\"http://rekndzoqv3chfqcwrpxiyntjjdytvux5bl4isocjfm7lllxtvq4q.b32.i2p/jump/";
  struct Case {
    std::string head, expected;
  } cases[] = {
      {"BREW / HTTP/1.1\r\n\r\n", error("Invalid request", "Proxy unable to parse your request")},
      {"GET http://a.i2p/ HTTP/1.1\r\nName:value\r\n\r\n", error("Invalid request", "Proxy unable to parse your request")},
      {"CONNECT a.i2p:44x HTTP/1.1\r\n\r\n", error("Invalid request", "Invalid request URI")},
      {"CONNECT a.i2p:65536 HTTP/1.1\r\n\r\n", error("Invalid request", "Proxy unable to parse your request")},
      {"CONNECT a.i2p HTTP/1.1\r\n\r\n", error("Invalid request", "Invalid request URI")},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", error("Invalid request", "Can't detect destination host from request")},
      {"GET http://unknown.i2p/ HTTP/1.1\r\n\r\n",
       page("<h1>Proxy error: Host not found</h1>\r\n<p>Remote host not found in router's addressbook</p>\r\n"
            "<p>You may try to find this host on jump services below:</p>\r\n<ul>\r\n" +
            links +
            "unknown.i2p\">names.i2p</a></li>\r\n"
            "  <li><a href=\"http://zikjbewbx6e3fkb3ra3lqzjoqc2uzvhvbrx6uzfqfzklf2wopuxa.b32.i2p/cgi-bin/"
            "jump.cgi?a=unknown.i2p\">lookup.i2p</a></li>\r\n"
            "  <li><a href=\"http://c3ohhbvszxy6wflhhk5scjnumbviv5kzfsoceoca65dvfryee5iq.b32.i2p/cgi-bin/"
            "query?hostname=unknown.i2p\">finder.i2p</a></li>\r\n"
            "  <li><a href=\"http://7tijz3aogcu3qvdott32ylyfpsdmdsgk2fohuoas3hq44uqefw3q.b32.i2p/cgi-bin/"
            "jump.cgi?q=unknown.i2p\">directory.i2p</a></li>\r\n</ul>\r\n")},
  };
  for (const auto& c : cases) {
    FakeBook book;
    HTTPProxyHead head(Options(), book);
    auto out = head.Feed(c.head);
    ASSERT_EQ(out.kind, HeadOutcome::ePage) << c.head;
    EXPECT_EQ(out.response, c.expected) << c.head;
  }
}

TEST(HTTPProxyHead, OutsideTextsAreEscapedInPagesAndLinks) {
  FakeBook book;
  HTTPProxyHead head(Options(), book);
  auto out = head.Feed("GET http://a<\"'&.i2p/ HTTP/1.1\r\n\r\n");
  ASSERT_EQ(out.kind, HeadOutcome::ePage);
  const std::string body = Body(out.response);
  EXPECT_NE(body.find("/jump/a%3C%22%27%26.i2p\">names.i2p</a>"), std::string::npos) << body;
  EXPECT_EQ(body.find("a<"), std::string::npos);

  HTTPProxyHead outside(Options(), book);
  ASSERT_EQ(outside.Feed("GET http://x<b>\"'&.com/ HTTP/1.1\r\n\r\n").kind, HeadOutcome::eOutproxy);
  auto plan = PlanOutproxy(outside, "", false, kDate);
  ASSERT_EQ(plan.kind, OutproxyPlan::ePage);
  EXPECT_NE(plan.response.find("<p>Host x&lt;b&gt;&quot;&#39;&amp;.com is not inside I2P network, but outproxy "
                               "is not enabled</p>"),
            std::string::npos)
      << plan.response;
  EXPECT_NE(plan.response.find("<h1>Proxy error: Outproxy failure</h1>"), std::string::npos);
}

TEST(HTTPProxyHead, HeadIsCappedAt64KiB) {
  const std::string line = "GET http://site.i2p/ HTTP/1.1\r\n";
  auto headOfSize = [&](size_t size) {
    std::string h = line + "X: ";
    h.append(size - h.size() - 4, 'a');
    return h + "\r\n\r\n";
  };
  {
    FakeBook book;
    HTTPProxyHead head(Options(), book);
    EXPECT_EQ(head.Feed(headOfSize(HTTP_PROXY_MAX_HEAD_SIZE)).kind, HeadOutcome::eStream);
  }
  {
    FakeBook book;
    HTTPProxyHead head(Options(), book);
    auto out = head.Feed(headOfSize(HTTP_PROXY_MAX_HEAD_SIZE + 1));
    ASSERT_EQ(out.kind, HeadOutcome::ePage);
    EXPECT_NE(out.response.find("Request head is too long"), std::string::npos);
  }
  {
    // an unfinished head is refused as soon as it passes the cap
    FakeBook book;
    HTTPProxyHead head(Options(), book);
    std::string chunk(8192, 'a');
    HeadOutcome out = head.Feed(line + "X: ");
    size_t fed = line.size() + 3;
    while (out.kind == HeadOutcome::eNeedMore && fed < 4 * HTTP_PROXY_MAX_HEAD_SIZE) {
      out = head.Feed(chunk);
      fed += chunk.size();
    }
    EXPECT_EQ(out.kind, HeadOutcome::ePage);
    EXPECT_LE(fed, HTTP_PROXY_MAX_HEAD_SIZE + chunk.size());
  }
}

TEST(HTTPProxyHead, HelperAddressForms) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {kB32 + ".b32.i2p", true},
      {".b32.i2p", true},
      {"Ukeu.b32.i2p", false},
      {"ukeu1.b32.i2p", false},
      {"AbC-~09==", true},
      {"AbC=D", false},
      {"AbC+D", false},
      {"AbC/D", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHelperAddress(c.text), c.valid) << c.text;
}

TEST(HTTPProxyHead, HelperSpanIsTakenFromTheQuery) {
  struct Case {
    std::string url;
    bool taken;
    std::string address;
    bool confirm;
    std::string after;
  } cases[] = {
      {"http://h.i2p/p?i2paddresshelper=AAAA", true, "AAAA", false, "http://h.i2p/p"},
      {"http://h.i2p/p?a=1&i2paddresshelper=AAAA", true, "AAAA", false, "http://h.i2p/p?a=1"},
      {"http://h.i2p/p?i2paddresshelper=AAAA&a=1", true, "AAAA", false, "http://h.i2p/p?a=1"},
      {"http://h.i2p/p?i2paddresshelper=AAAA&update=true", true, "AAAA", true, "http://h.i2p/p"},
      {"http://h.i2p/p?i2paddresshelper=AA%3D%3D", true, "AA==", false, "http://h.i2p/p"},
      {"http://h.i2p/p?i2paddresshelper=", true, "", false, "http://h.i2p/p"},
      {"http://h.i2p/p?i2paddresshelper=A=A", false, "A=A", false, "http://h.i2p/p?i2paddresshelper=A=A"},
      {"http://h.i2p/p?a=1", false, "", false, "http://h.i2p/p?a=1"},
  };
  for (const auto& c : cases) {
    HTTPUrl url;
    ASSERT_TRUE(url.Parse(c.url));
    std::string address;
    bool confirm = true;
    EXPECT_EQ(TakeAddressHelper(url, address, confirm), c.taken) << c.url;
    if (c.taken) {
      EXPECT_EQ(address, c.address) << c.url;
    }
    EXPECT_EQ(confirm, c.confirm) << c.url;
    EXPECT_EQ(url.ToString(), c.after) << c.url;
  }
}

TEST(HTTPProxyHead, AddressHelperDecisionRows) {
  const std::string helper = kOtherB32 + ".b32.i2p";
  struct Case {
    std::string name;
    bool enabled;
    std::string url, referer;
    bool inBook;  // new.i2p already has another address
    std::string title;
    bool inserted;
  } cases[] = {
      {"disabled", false, "http://new.i2p/?i2paddresshelper=" + helper, "", false, "Proxy error: Invalid request", false},
      {"matches", true, "http://site.i2p/x?i2paddresshelper=" + kB32 + ".b32.i2p", "", true, "", false},
      {"update offer", true, "http://new.i2p/?i2paddresshelper=" + helper, "http://new.i2p/", true,
       "Proxy info: Addresshelper update", false},
      {"added", true, "http://new.i2p/?i2paddresshelper=" + helper, "http://new.i2p/", false,
       "Proxy info: Addresshelper adding", true},
      {"update added", true, "http://new.i2p/?i2paddresshelper=" + helper + "&update=true", "http://new.i2p/", true,
       "Proxy info: Addresshelper adding", true},
      {"update from elsewhere", true, "http://new.i2p/?i2paddresshelper=" + helper + "&update=true",
       "http://evil.i2p/", true, "Proxy info: Addresshelper forced update rejected", false},
      {"update without referer", true, "http://new.i2p/?i2paddresshelper=" + helper + "&update=true", "", true,
       "Proxy info: Addresshelper forced update rejected", false},
      {"request", true, "http://new.i2p/?i2paddresshelper=" + helper, "", false, "Proxy info: Addresshelper request",
       false},
      {"request other referer", true, "http://new.i2p/?i2paddresshelper=" + helper, "http://evil.i2p/", false,
       "Proxy info: Addresshelper request", false},
  };
  for (const auto& c : cases) {
    FakeBook book;
    book.enabled = c.enabled;
    if (c.inBook) book.names["new.i2p"] = kB32;
    HTTPProxyHead head(Options(), book);
    std::string h = "GET " + c.url + " HTTP/1.1\r\nHost: x\r\n";
    if (!c.referer.empty()) h += "Referer: " + c.referer + "\r\n";
    auto out = head.Feed(h + "\r\n");
    ASSERT_EQ(out.kind, HeadOutcome::ePage) << c.name;
    if (c.title.empty()) {
      EXPECT_EQ(out.response, "HTTP/1.1 302 Found\r\nConnection: close\r\nDate: " + kDate +
                                  "\r\nLocation: http://site.i2p/x\r\n\r\n")
          << c.name;
    } else {
      EXPECT_EQ(out.response.rfind("HTTP/1.1 500 ", 0), 0u) << c.name;
      EXPECT_NE(out.response.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.name << out.response;
    }
    EXPECT_EQ(book.inserted.size(), c.inserted ? 1u : 0u) << c.name;
    if (c.inserted) {
      EXPECT_EQ(book.inserted[0], std::make_pair(std::string("new.i2p"), helper));
    }
  }
}

TEST(HTTPProxyHead, AddressHelperPagesCarryExactAndEscapedLinks) {
  FakeBook book;
  HTTPProxyHead head(Options(), book);
  auto out = head.Feed("GET http://new.i2p/a?b=1&i2paddresshelper=" + kOtherB32 + ".b32.i2p HTTP/1.1\r\n\r\n");
  EXPECT_NE(out.response.find("<p>To add host <b>new.i2p</b> in router's addressbook, click here: <a "
                              "href=\"http://new.i2p/a?b=1&amp;i2paddresshelper=" +
                              kOtherB32 + ".b32.i2p\">Continue</a>.</p>"),
            std::string::npos)
      << out.response;

  // a value that passes the check by its suffix but carries markup behind it
  HTTPProxyHead bad(Options(), book);
  out = bad.Feed("GET http://new.i2p/?i2paddresshelper=.b32.i2p%22%3E%3Cscript%3E HTTP/1.1\r\n\r\n");
  ASSERT_EQ(out.kind, HeadOutcome::ePage);
  EXPECT_EQ(Body(out.response).find("<script>"), std::string::npos) << out.response;
  EXPECT_NE(out.response.find("href=\"http://new.i2p/?i2paddresshelper=.b32.i2p%22%3E%3Cscript%3E\""),
            std::string::npos)
      << out.response;
}

TEST(HTTPProxyHead, TranslateFormatFillsInOrder) {
  EXPECT_EQ(TranslateFormat("a %s b %s c", {"1", "2"}), "a 1 b 2 c");
  EXPECT_EQ(TranslateFormat("no argument", {"1"}), "no argument");
  EXPECT_EQ(TranslateFormat("100%% %s", {"x"}), "100% x");
  EXPECT_EQ(TranslateFormat("%s %s", {"only"}), "only ");
}

TEST(HTTPProxyHead, OutproxyList) {
  EXPECT_EQ(SplitOutproxyList(" http://a.i2p , ,socks://b:1,"),
            (std::vector<std::string>{"http://a.i2p", "socks://b:1"}));
  EXPECT_TRUE(SplitOutproxyList("").empty());
}

TEST(HTTPProxyHead, OutproxyPlans) {
  const std::string req =
      "POST http://example.com/form?q=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Browser/1\r\n"
      "Proxy-Authorization: Basic old\r\nContent-Length: 4\r\n\r\nBODY";
  auto plan = [&](const std::string& outproxy, bool sendUserAgent = false) {
    static FakeBook book;
    auto head = std::make_unique<HTTPProxyHead>(Options(sendUserAgent), book);
    EXPECT_EQ(head->Feed(req).kind, HeadOutcome::eOutproxy);
    return PlanOutproxy(*head, outproxy, sendUserAgent, kDate);
  };
  auto socks = plan("socks://127.0.0.1");
  ASSERT_EQ(socks.kind, OutproxyPlan::eSocks);
  EXPECT_EQ(socks.port, 9050);
  EXPECT_EQ(socks.targetHost, "example.com");
  EXPECT_EQ(socks.targetPort, 80);
  EXPECT_EQ(socks.upstreamRequest,
            "POST /form?q=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: " + std::string(HTTP_PROXY_OUTPROXY_USER_AGENT) +
                "\r\nContent-Length: 4\r\n\r\nBODY");
  EXPECT_NE(plan("socks://127.0.0.1:1080", true).upstreamRequest.find("User-Agent: Browser/1\r\n"), std::string::npos);
  EXPECT_EQ(plan("socks://127.0.0.1:1080").port, 1080);

  auto unknown = plan("socks5://user:secret@127.0.0.1:1080");
  ASSERT_EQ(unknown.kind, OutproxyPlan::ePage);
  EXPECT_NE(unknown.response.find("<h1>Proxy error: Unknown outproxy URL</h1>\r\n<p>socks5://127.0.0.1:1080</p>"),
            std::string::npos)
      << unknown.response;
  EXPECT_EQ(unknown.response.find("secret"), std::string::npos);

  auto tcp = plan("127.0.0.1:3128");
  EXPECT_EQ(tcp.kind, OutproxyPlan::eHttpTCP);
  EXPECT_EQ(tcp.port, 3128);
  EXPECT_EQ(plan("http://proxy.example").port, 80);

  auto inside = plan("http://user:pw@out.i2p");
  ASSERT_EQ(inside.kind, OutproxyPlan::eI2PStream);
  EXPECT_EQ(inside.host, "out.i2p");
  EXPECT_EQ(inside.port, 80);
  HTTPRequest sent;
  ASSERT_GT(sent.Parse(inside.sendBuffer), 0);
  EXPECT_EQ(sent.uri, "http://example.com/form?q=1");
  size_t auths = 0;
  for (const auto& h : sent.headers) auths += h.first == "Proxy-Authorization";
  EXPECT_EQ(auths, 1u);
  EXPECT_EQ(sent.headers.back(), std::make_pair(std::string("Proxy-Authorization"), std::string("Basic dXNlcjpwdw==")));
  EXPECT_EQ(inside.sendBuffer.substr(inside.sendBuffer.size() - 4), "BODY");
}

TEST(HTTPProxyHead, ConnectThroughSocksOutproxyTakesTheRequestedPort) {
  FakeBook book;
  HTTPProxyHead head(Options(), book);
  ASSERT_EQ(head.Feed("CONNECT example.com:8443 HTTP/1.1\r\n\r\n").kind, HeadOutcome::eOutproxy);
  auto plan = PlanOutproxy(head, "socks://127.0.0.1:1080", false, kDate);
  ASSERT_EQ(plan.kind, OutproxyPlan::eSocks);
  EXPECT_TRUE(plan.connect);
  EXPECT_EQ(plan.targetHost, "example.com");
  EXPECT_EQ(plan.targetPort, 8443);
  EXPECT_EQ(ConnectReply(kDate), "HTTP/1.1 200 OK\r\nDate: " + kDate + "\r\n\r\n");
}
