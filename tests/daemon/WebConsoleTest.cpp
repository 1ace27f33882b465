#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "FakeConsoleState.h"
#include "GoldenFile.h"
#include "HTTPPages.h"
#include "I18N.h"
#include "WebConsole.h"
#include "util/HTTP.h"
#include "util/LogCapture.h"

using i2p::http::ConsoleAddress;
using i2p::http::RequestAccumulator;
using i2p::http::WebConsole;
using zorv_test::FakeConsoleState;

namespace {

struct Reply {
  int code = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Reply ParseReply(const std::string& bytes) {
  i2p::http::HTTPResponse r;
  Reply out;
  const int len = r.Parse(bytes.data(), bytes.size());
  EXPECT_GT(len, 0) << bytes.substr(0, 200);
  if (len <= 0) return out;
  out.code = r.code;
  out.headers = r.headers;
  out.body = bytes.substr(len);
  return out;
}

i2p::http::HTTPRequest MakeRequest(const std::string& target, const std::string& extraHeaders = "Host: 127.0.0.1\r\n") {
  const std::string raw = "GET " + target + " HTTP/1.1\r\n" + extraHeaders + "\r\n";
  RequestAccumulator acc;
  EXPECT_EQ(acc.Add(raw.data(), raw.size()), RequestAccumulator::eComplete) << raw;
  return acc.GetRequest();
}

// A fixed router for the status page.
FakeConsoleState FixedRouter() {
  FakeConsoleState st;
  auto& r = st.router;
  r.uptime = 86405;  // 1 day, 5 seconds
  r.status = 1;
  r.testing = true;
  r.error = 3;
  r.supportsV4 = true;
  r.tunnelCreationSuccessRate = 0.125;
  r.totalSuccessfulBuilds = 1;
  r.totalFailedBuilds = 2;
  r.totalReceived = 0;
  r.totalSent = 1048575;
  r.totalTransit = 1048576;
  r.inBandwidth = 1536;
  r.outBandwidth = 0;
  r.transitBandwidth = 1;
  r.dataDir = "/var/lib/zorv";
  r.identBase64 = "AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHIIIIJJJJKKK=";
  r.routerCaps = "LR";
  ConsoleAddress ntcp2;
  ntcp2.transport = ConsoleAddress::eNTCP2;
  ntcp2.published = true;
  ntcp2.host = "192.0.2.7";
  ntcp2.port = 12345;
  r.addresses[0] = ntcp2;
  ConsoleAddress ssu2v4;  // unpublished, port 0
  ssu2v4.transport = ConsoleAddress::eSSU2;
  r.addresses[2] = ssu2v4;
  ConsoleAddress ssu2v6;
  ssu2v6.transport = ConsoleAddress::eSSU2;
  ssu2v6.isV6 = true;
  ssu2v6.alsoV4 = true;
  ssu2v6.published = true;
  ssu2v6.host = "2001:db8::1";
  ssu2v6.port = 23456;
  r.addresses[3] = ssu2v6;
  r.numRouters = 2500;
  r.numFloodfills = 300;
  r.numLeaseSets = 7;
  r.numClientTunnels = 10;
  r.numTransitTunnels = 3;
  st.settings.showTotalTCSR = true;
  st.settings.dataDir = "/nonexistent-zorv-data";
  return st;
}

std::string StatusPage(FakeConsoleState& st) {
  WebConsole console(st);
  return ParseReply(console.Answer(MakeRequest("/"), "127.0.0.1", "127.0.0.1")).body;
}

void ExpectGolden(const std::string& name, const std::string& text) { zorv_test::ExpectGoldenFile(name, text); }

struct LocaleGuard {
  explicit LocaleGuard(const char* lang) { i2p::i18n::SelectLocale(lang); }
  ~LocaleGuard() {
    i2p::i18n::SelectLocale("english");
    std::setlocale(LC_NUMERIC, "C");
  }
};

}  // namespace

TEST(WebConsolePages, StatusPageGolden) {
  LocaleGuard english("english");
  auto st = FixedRouter();
  const std::string page = StatusPage(st);
  ExpectGolden("status_english.html", page);
  // every line ends in CR LF
  for (size_t pos = page.find('\n'); pos != std::string::npos; pos = page.find('\n', pos + 1))
    ASSERT_TRUE(pos > 0 && page[pos - 1] == '\r') << "bare LF at " << pos;
}

TEST(WebConsolePages, StatusPageValues) {
  LocaleGuard english("english");
  auto st = FixedRouter();
  const std::string page = StatusPage(st);
  for (const char* part : {
           "<b>Uptime:</b> 1 day, 5 seconds<br>\r\n",
           "<b>Network status:</b> Firewalled (Testing) - Symmetric NAT<br>\r\n",
           "<b>Tunnel creation success rate:</b> 13%<br>\r\n",
           "<b>Total tunnel creation success rate:</b> 33%<br/>\r\n",
           "<b>Received:</b> 0.00 KiB (1.50 KiB/s)<br>\r\n",
           "<b>Sent:</b> 1024.00 KiB (0.00 KiB/s)<br>\r\n",
           "<b>Transit:</b> 1.00 MiB (0.00 KiB/s)<br>\r\n",
           "<tr>\r\n<td>NTCP2</td>\r\n<td style=\"padding-left: 0.5em;\">192.0.2.7:12345</td>\r\n</tr>\r\n",
           "<tr>\r\n<td>SSU2</td>\r\n<td style=\"padding-left: 0.5em;\">supported</td>\r\n</tr>\r\n",
           "<tr>\r\n<td>SSU2v4v6</td>\r\n<td style=\"padding-left: 0.5em;\">[2001:db8::1]:23456</td>\r\n</tr>\r\n",
           "<b>Routers:</b> 2500&nbsp;&nbsp;&nbsp;<b>Floodfills:</b> 300&nbsp;&nbsp;&nbsp;<b>LeaseSets:</b> 7<br>\r\n",
           "<tr><td>HTTP Proxy</td><td class='disabled'>Disabled</td></tr>\r\n",
       })
    EXPECT_NE(page.find(part), std::string::npos) << part;
  EXPECT_EQ(page.find("Network status v6"), std::string::npos);
  EXPECT_EQ(page.find("Stopping in"), std::string::npos);
}

// One changed value per row, and the fragment it must (or must not) produce.
TEST(WebConsolePages, StatusPageCases) {
  LocaleGuard english("english");
  struct Case {
    const char* name;
    void (*change)(FakeConsoleState&);
    const char* present;
    const char* absent;
  };
  const Case cases[] = {
      {"rate 0.124", [](FakeConsoleState& s) { s.router.tunnelCreationSuccessRate = 0.124; },
       "success rate:</b> 12%<br>", nullptr},
      {"rate 1", [](FakeConsoleState& s) { s.router.tunnelCreationSuccessRate = 1; }, "success rate:</b> 100%<br>",
       nullptr},
      {"no builds", [](FakeConsoleState& s) { s.router.totalSuccessfulBuilds = s.router.totalFailedBuilds = 0; },
       "Total tunnel creation success rate:</b> 0%<br/>", nullptr},
      {"TCSR off", [](FakeConsoleState& s) { s.settings.showTotalTCSR = false; }, nullptr, "Total tunnel"},
      {"no IPv4, status Unknown",
       [](FakeConsoleState& s) {
         s.router.supportsV4 = false;
         s.router.status = 2;
       },
       nullptr, "Network status"},
      {"no IPv4, status OK",
       [](FakeConsoleState& s) {
         s.router.supportsV4 = false;
         s.router.status = 0;
         s.router.testing = false;
         s.router.error = 0;
       },
       "<b>Network status:</b> OK<br>", nullptr},
      {"IPv6", [](FakeConsoleState& s) { s.router.supportsV6 = true; s.router.statusV6 = 7; s.router.errorV6 = 5; },
       "<b>Network status v6:</b> Unknown - No Descriptors<br>", nullptr},
      {"graceful", [](FakeConsoleState& s) { s.router.gracefulSecondsLeft = 600; },
       "<b>Stopping in:</b> 10 minutes, 0 seconds<br>", nullptr},
      {"uptime 1 1 1 1", [](FakeConsoleState& s) { s.router.uptime = 86400 + 3600 + 60 + 1; },
       "<b>Uptime:</b> 1 day, 1 hour, 1 minute, 1 second<br>", nullptr},
      {"uptime 0", [](FakeConsoleState& s) { s.router.uptime = 0; }, "<b>Uptime:</b> 0 seconds<br>", nullptr},
      {"family", [](FakeConsoleState& s) { s.router.family = s.router.routerFamily = "<fam>"; },
       "<b>Family:</b> &lt;fam&gt;<br>", nullptr},
      {"no family", [](FakeConsoleState&) {}, nullptr, "Family"},
      {"gibibytes", [](FakeConsoleState& s) { s.router.totalReceived = uint64_t(3) << 30; },
       "<b>Received:</b> 3.00 GiB", nullptr},
      {"unpublished with port", [](FakeConsoleState& s) { s.router.addresses[2]->port = 4567; },
       ">supported :4567</td>", nullptr},
      {"services", [](FakeConsoleState& s) { s.router.sam = true; s.settings.i2pcontrolEnabled = true; },
       "<tr><td>SAM</td><td class='enabled'>Enabled</td></tr>\r\n", nullptr},
      {"menu floodfill", [](FakeConsoleState& s) { s.router.floodfill = true; }, "?page=leasesets\">LeaseSets</a>",
       nullptr},
      {"menu not floodfill", [](FakeConsoleState&) {}, nullptr, "?page=leasesets"},
      {"menu no transit", [](FakeConsoleState& s) { s.router.acceptsTunnels = false; s.router.numTransitTunnels = 0; },
       nullptr, "?page=transit_tunnels"},
      {"menu SAM", [](FakeConsoleState& s) { s.router.sam = true; }, "?page=sam_sessions\">SAM sessions</a>", nullptr},
      {"webroot", [](FakeConsoleState& s) { s.settings.webroot = "/console/"; },
       "<a href=\"/console/?page=commands\">Router commands</a>", nullptr},
  };
  for (const auto& c : cases) {
    auto st = FixedRouter();
    c.change(st);
    const std::string page = StatusPage(st);
    if (c.present) {
      EXPECT_NE(page.find(c.present), std::string::npos) << c.name;
    }
    if (c.absent) {
      EXPECT_EQ(page.find(c.absent), std::string::npos) << c.name;
    }
  }
}

TEST(WebConsolePages, ThemesAndStyleSheets) {
  LocaleGuard english("english");
  const std::string dir = testing::TempDir() + "/zorv-webconsole-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/webconsole");
  std::ofstream(dir + "/webconsole/style.css") << "body{color:red}\n";
  std::ofstream(dir + "/webconsole/mine.css") << "body{color:blue}\n";
  const std::string darkBlock = "<style>:root {\r\n--main-bg-color: #242424;\r\n";
  struct Case {
    const char* theme;
    bool withFiles;
    const char* sheet;  // nullptr: the built-in one
    bool dark;
  };
  const Case cases[] = {
      {"black", false, nullptr, true},        {"black", true, "body{color:red}\n", true},
      {"blackish", true, "body{color:red}\n", false}, {"light", true, "body{color:red}\n", false},
      {"mine", true, "body{color:blue}\n", false},   {"absent", true, nullptr, false},
      {"light", false, nullptr, false},
  };
  for (const auto& c : cases) {
    auto st = FixedRouter();
    st.settings.theme = c.theme;
    st.settings.dataDir = c.withFiles ? dir : dir + "/none";
    const std::string page = StatusPage(st);
    const auto head = page.substr(0, page.find("</head>"));
    if (c.sheet)
      EXPECT_NE(head.find(std::string("<style>\r\n") + c.sheet + "</style>\r\n"), std::string::npos) << c.theme;
    else
      EXPECT_NE(head.find(i2p::http::BuiltinStyleSheet), std::string::npos) << c.theme;
    EXPECT_EQ(head.find(darkBlock) != std::string::npos, c.dark) << c.theme;
    if (c.dark) {
      EXPECT_NE(page.find("--main-link-hover-color: #000000;\r\n}\r\n</style></head>"), std::string::npos);
    }
  }
  auto st = FixedRouter();
  st.settings.theme = "black";
  ExpectGolden("frame_black.html", StatusPage(st));
  std::filesystem::remove_all(dir);
}

TEST(WebConsolePages, LanguageOfTheFrame) {
  auto st = FixedRouter();
  {
    LocaleGuard hebrew("hebrew");
    const std::string page = StatusPage(st);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\r\n<html lang=\"he\" dir=\"rtl\">\r\n<head>\r\n", 0), 0u);
  }
  {
    LocaleGuard persian("persian");
    EXPECT_EQ(StatusPage(st).rfind("<!DOCTYPE html>\r\n<html lang=\"fa\">\r\n", 0), 0u);
  }
  LocaleGuard english("english");
  EXPECT_EQ(StatusPage(st).rfind("<!DOCTYPE html>\r\n<html lang=\"en\">\r\n", 0), 0u);
}

// Numbers do not follow the C locale: with a decimal-comma numeric locale the page is the same.
// The targets of the aliases "russian" and "german" (glibc's locale.alias) are made for the
// test with localedef, in a folder of its own that LOCPATH names.
TEST(WebConsolePages, NumbersIndependentOfTheCLocale) {
  auto st = FixedRouter();
  std::string reference;
  {
    LocaleGuard english("english");
    reference = StatusPage(st);
  }
  const std::string dir = testing::TempDir() + "/zorv-locales-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const char* spec : {"ru_RU KOI8-R", "de_DE ISO-8859-1"}) {
    const std::string s(spec), source = s.substr(0, s.find(' ')), charmap = s.substr(s.find(' ') + 1);
    const std::string cmd = "localedef -i " + source + " -f " + charmap + " " + dir + "/" + source + "." + charmap +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::filesystem::remove_all(dir);
      GTEST_SKIP() << "localedef or the locales package's sources are missing: " << cmd;
    }
  }
  setenv("LOCPATH", dir.c_str(), 1);
  for (const char* name : {"russian", "german"}) {
    LocaleGuard english("english");
    ASSERT_NE(std::setlocale(LC_NUMERIC, name), nullptr) << name;
    EXPECT_STREQ(std::localeconv()->decimal_point, ",") << name;
    EXPECT_EQ(StatusPage(st), reference) << name;
    std::setlocale(LC_NUMERIC, "C");
  }
  unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
}

TEST(WebConsoleServer, AuthenticationBeforeHostCheck) {
  FakeConsoleState st;
  st.settings.auth = true;
  st.settings.user = "admin";
  st.settings.pass = "s3cret";
  WebConsole console(st);
  const std::string good = "Authorization: " + i2p::http::MakeBasicAuthorization("admin", "s3cret") + "\r\n";
  struct Case {
    std::string target, headers;
    int code;
  };
  const Case cases[] = {
      {"/", "Host: 127.0.0.1\r\n", 401},
      {"/", "Host: evil.example\r\n", 401},  // fails both: 401 first
      {"/", good + "Host: 127.0.0.1\r\n", 200},
      {"/", good + "Host: evil.example\r\n", 403},
      {"/", "Authorization: " + i2p::http::MakeBasicAuthorization("admin", "s3cre") + "\r\nHost: 127.0.0.1\r\n", 401},
      {"/", "authorization: " + i2p::http::MakeBasicAuthorization("admin", "s3cret") + "\r\nHost: 127.0.0.1\r\n", 200},
      {"http://admin:s3cret@127.0.0.1:7070/", "Host: 127.0.0.1\r\n", 200},
      {"http://admin:wrong@127.0.0.1:7070/", "Host: 127.0.0.1\r\n", 401},
      {"http://root:s3cret@127.0.0.1:7070/", "Host: 127.0.0.1\r\n", 401},
  };
  for (const auto& c : cases) {
    Reply r = ParseReply(console.Answer(MakeRequest(c.target, c.headers), "127.0.0.9", "127.0.0.1"));
    EXPECT_EQ(r.code, c.code) << c.target << " " << c.headers;
    if (c.code == 401) {
      EXPECT_EQ(r.headers["WWW-Authenticate"], "Basic realm=\"WebAdmin\"");
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(WebConsoleServer, HostCheck) {
  FakeConsoleState st;
  WebConsole console(st);
  struct Case {
    const char* headers;
    int code;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1\r\n", 200},       {"Host: 127.0.0.1:7070\r\n", 200}, {"Host: localhost\r\n", 200},
      {"Host: localhost:7070\r\n", 200},  {"HOST: localhost\r\n", 200},      {"Host: example.com\r\n", 403},
      {"Host: example.com:7070\r\n", 403}, {"", 403},                        {"Host: [::1]:7070\r\n", 403},
      {"Host: 127.0.0.1.evil\r\n", 403},
  };
  for (const auto& c : cases) {
    Reply r = ParseReply(console.Answer(MakeRequest("/", c.headers), "127.0.0.1", "127.0.0.1"));
    EXPECT_EQ(r.code, c.code) << c.headers;
    if (c.code == 403) {
      EXPECT_EQ(r.body, "host mismatch");
    }
  }
  // a bracketed literal fails even when the console listens on it
  EXPECT_EQ(ParseReply(console.Answer(MakeRequest("/", "Host: [::1]\r\n"), "::1", "::1")).code, 403);
  st.settings.strictHeaders = false;
  EXPECT_EQ(ParseReply(console.Answer(MakeRequest("/", "Host: example.com\r\n"), "127.0.0.1", "127.0.0.1")).code, 200);
}

TEST(WebConsoleServer, DispatchHeadersAndEscaping) {
  LocaleGuard english("english");
  FakeConsoleState st;
  st.settings.auth = true;
  st.settings.pass = "p";
  WebConsole console(st);
  const std::string auth = "Authorization: " + i2p::http::MakeBasicAuthorization("zorv", "p") + "\r\n";
  struct Case {
    std::string target, headers;
    int code;
    const char* bodyPart;
  };
  const Case cases[] = {
      {"/", auth + "Host: localhost\r\n", 200, "<b>Uptime:</b>"},
      {"/anything/at/all", auth + "Host: localhost\r\n", 200, "<b>Uptime:</b>"},
      {"/?page=<script>alert(1)</script>", auth + "Host: localhost\r\n", 400,
       "<b>ERROR:</b>&nbsp;Unknown page: &lt;script&gt;alert(1)&lt;/script&gt;<br>\r\n"},
      {"/?xpage=commands", auth + "Host: localhost\r\n", 400, "Unknown page: <br>"},
      {"/?page=commands", auth + "Host: localhost\r\n", 200, "<b>Router commands</b><br>"},
      {"/", "Host: localhost\r\n", 401, nullptr},
      {"/", auth + "Host: elsewhere\r\n", 403, "host mismatch"},
  };
  for (const auto& c : cases) {
    Reply r = ParseReply(console.Answer(MakeRequest(c.target, c.headers), "127.0.0.1", "127.0.0.1"));
    EXPECT_EQ(r.code, c.code) << c.target;
    EXPECT_EQ(r.headers["X-Frame-Options"], "SAMEORIGIN") << c.target;
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff") << c.target;
    EXPECT_EQ(r.headers["X-XSS-Protection"], "1; mode=block") << c.target;
    EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.target;
    EXPECT_EQ(r.headers.count("Refresh"), c.code == 200 && c.target.find("page=") == std::string::npos ? 1u : 0u)
        << c.target;
    if (c.bodyPart) {
      EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << c.target << "\n" << r.body;
    }
    EXPECT_EQ(r.body.find("<script>"), std::string::npos) << c.target;
  }
  for (auto result : {RequestAccumulator::eTooLarge, RequestAccumulator::eMalformed}) {
    Reply r = ParseReply(WebConsole::AnswerRefused(result));
    EXPECT_EQ(r.code, result == RequestAccumulator::eTooLarge ? 431 : 400);
    EXPECT_EQ(r.headers["X-Frame-Options"], "SAMEORIGIN");
  }
}

TEST(WebConsoleServer, Accumulation) {
  RequestAccumulator split;
  const std::string head = "GET /?page=commands HTTP/1.1\r\nHost: loc";
  const std::string tail = "alhost\r\n\r\n";
  EXPECT_EQ(split.Add(head.data(), head.size()), RequestAccumulator::eIncomplete);
  EXPECT_EQ(split.Add(tail.data(), tail.size()), RequestAccumulator::eComplete);
  EXPECT_EQ(split.GetRequest().GetHeader("Host"), "localhost");

  auto blockOf = [](size_t total) {
    std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'a') + end;
  };
  for (size_t total : {size_t(8192), size_t(8193), size_t(20000)}) {
    RequestAccumulator acc;
    const std::string block = blockOf(total);
    RequestAccumulator::Result result = RequestAccumulator::eIncomplete;
    for (size_t pos = 0; pos < block.size() && result == RequestAccumulator::eIncomplete; pos += 1000) {
      const size_t n = std::min<size_t>(1000, block.size() - pos);
      result = acc.Add(block.data() + pos, n);
    }
    EXPECT_EQ(result, total <= 8192 ? RequestAccumulator::eComplete : RequestAccumulator::eTooLarge) << total;
  }
  RequestAccumulator nul;
  const std::string withNul("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29);
  EXPECT_EQ(nul.Add(withNul.data(), withNul.size()), RequestAccumulator::eMalformed);
  RequestAccumulator garbage;
  EXPECT_EQ(garbage.Add("\x01\x02 nonsense\r\n\r\n", 15), RequestAccumulator::eMalformed);
}

TEST(WebConsoleServer, DebugLineHidesSecrets) {
  FakeConsoleState st;
  st.settings.auth = true;
  st.settings.user = "admin";
  st.settings.pass = "topsecretpass";
  WebConsole console(st);
  const uint32_t token = console.IssueCommandToken();
  {
    LogCapture log("debug");
    console.Answer(MakeRequest("http://admin:topsecretpass@127.0.0.1:7070/?cmd=run_peer_test&token=" +
                               std::to_string(token)),
                   "127.0.0.1", "127.0.0.1");
    const std::string text = log.Text();
    EXPECT_NE(text.find("HTTPServer: Request: http://127.0.0.1:7070/?cmd=run_peer_test&token="), std::string::npos)
        << text;
    EXPECT_EQ(text.find("topsecretpass"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(token)), std::string::npos) << text;
  }
  EXPECT_EQ(st.peerTests, 1);
  EXPECT_EQ(i2p::http::TargetForLog("/?page=x&token=123&b=1#f"), "/?page=x&token=&b=1#f");
  EXPECT_EQ(i2p::http::TargetForLog("/?mytoken=5"), "/?mytoken=5");
}

TEST(WebConsoleServer, GeneratedPassword) {
  std::set<std::string> seen;
  std::map<char, int> counts;
  for (int i = 0; i < 200; i++) {
    const std::string p = i2p::http::GeneratePassword();
    ASSERT_EQ(p.size(), 16u);
    for (char c : p) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
      counts[c]++;
    }
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(counts.size(), 62u);  // 3200 draws reach every one of the 62 characters
}
