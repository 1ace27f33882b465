/*
 * Sends console commands through the real request parser and checks both the reply and the effect
 * on a fake router state. RunCommand turns a query into a raw GET request, passes the parsed
 * request to the console, and splits the answer into status, Refresh header and body. Commands
 * carry a token issued by the same console object, which a test requests directly or reads from
 * the commands page. The tables run top to bottom against one console and one state, so a row may
 * depend on those before it. The language and the external style sheet live outside the console,
 * so tests select or reset them explicitly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "FakeConsoleState.h"
#include "HTTPPages.h"
#include "I18N.h"
#include "WebConsole.h"
#include "util/Base.h"
#include "util/HTTP.h"

using i2p::http::WebConsole;
using zorv_test::FakeConsoleState;

namespace {

// The code stays 0 when the reply could not be parsed, which fails a comparison with 200 or 400.
struct Result {
  int code = 0;
  std::string refresh, body;
};

// The query goes into the request line as it stands, so a caller percent-encodes whatever would
// break that line, such as a space. The accumulator must report a complete request after this
// single Add, since no more data follows.
Result RunCommand(WebConsole& console, const std::string& query) {
  const std::string raw = "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  i2p::http::RequestAccumulator acc;
  EXPECT_EQ(acc.Add(raw.data(), raw.size()), i2p::http::RequestAccumulator::eComplete);
  const std::string reply = console.Answer(acc.GetRequest(), "127.0.0.1", "127.0.0.1");
  i2p::http::HTTPResponse r;
  // A positive result is the length of the header part, and the body starts at that offset. Zero
  // or less means no usable header, and the default Result goes back to the caller.
  const int len = r.Parse(reply.data(), reply.size());
  Result out;
  if (len <= 0) return out;
  out.code = r.code;
  out.refresh = r.GetHeader("Refresh");
  out.body = reply.substr(len);
  return out;
}

// The wording is the English one, so tests that compare with it select that locale first. The
// tables below keep c_str() pointers into this string, which stay valid because it is constant and
// lives as long as the program.
const std::string kAccepted =
    "<b>SUCCESS</b>:&nbsp;Command accepted<br><br>\r\n<a href=\"/?page=commands\">Back to commands list</a><br>\r\n"
    "<p>You will be redirected in 5 seconds</b>";

}  // namespace

// Moves the fake clock instead of waiting, and tells an accepted command from a refused one by
// whether the peer test counter went up.
TEST(WebConsoleCommands, TokenLifetime) {
  i2p::i18n::SelectLocale("english");
  FakeConsoleState st;
  WebConsole console(st);
  const uint64_t t0 = st.now;
  const uint32_t token = console.IssueCommandToken();
  // Tokens stay within 31 bits, which makes 2147483648 in the table the first number above the
  // range.
  EXPECT_LE(token, 0x7FFFFFFFu);
  const std::string T = std::to_string(token);
  struct Case {
    uint64_t at;
    std::string token;
    bool issueFirst;  // issue another token at that time before the command
    bool accepted;
  };
  // The order matters: the clock only moves forward, and tokens issued by one row remain for the
  // next. Parsing takes the leading number, so a plus sign or trailing letters do no harm, while a
  // minus sign, no digits or a number out of range is refused. The row that adds 2^32 to the token
  // would match if the value were cut to 32 bits.
  const Case cases[] = {
      {t0, T, false, true},
      {t0 + 30, T, false, true},
      {t0 + 30, T, true, true},  // exactly 30 s old: kept
      {t0 + 30, T + "xyz", false, true},
      {t0 + 30, "+" + T, false, true},
      {t0 + 30, "-" + T, false, false},
      {t0 + 30, "", false, false},
      {t0 + 30, "abc", false, false},
      {t0 + 30, std::to_string(uint64_t(token) + (uint64_t(1) << 32)), false, false},
      {t0 + 30, "2147483648", false, false},
      {t0 + 31, T, true, false},  // a newer token expired it
  };
  for (const auto& c : cases) {
    st.now = c.at;
    // Old tokens are dropped when a new one is issued. At t0 + 30 the first token is exactly at
    // the limit and survives; at t0 + 31 it is one second over and goes.
    if (c.issueFirst) console.IssueCommandToken();
    // The counter grows over the whole table, so each row compares the difference and not the
    // total.
    const int before = st.peerTests;
    const Result r = RunCommand(console, "cmd=run_peer_test&token=" + c.token);
    // A refused token still gets status 200; the refusal shows only in the body and in the missing
    // Refresh header.
    EXPECT_EQ(r.code, 200) << c.token;
    EXPECT_EQ(st.peerTests - before, c.accepted ? 1 : 0) << c.at - t0 << " " << c.token;
    if (c.accepted) {
      EXPECT_NE(r.body.find(kAccepted), std::string::npos) << c.token;
      EXPECT_EQ(r.refresh, "5; url=/?page=commands");
    } else {
      EXPECT_NE(r.body.find("<b>ERROR:</b>&nbsp;Invalid token<br>\r\n"), std::string::npos) << c.token;
      EXPECT_TRUE(r.refresh.empty());
    }
  }
  // Three tokens were issued in all, and the first was dropped at 31 s.
  EXPECT_EQ(console.NumCommandTokens(), 2u);  // the one issued at 30 s and the one at 31 s
}

// One token serves the whole table because the fake clock never moves here.
TEST(WebConsoleCommands, EffectsReadBack) {
  i2p::i18n::SelectLocale("english");
  FakeConsoleState st;
  WebConsole console(st);
  const std::string T = "&token=" + std::to_string(console.IssueCommandToken());
  struct Case {
    const char* query;
    // Runs after the command of its row and sees the state as all rows so far have left it.
    std::function<void()> check;
    int code;
    const char* bodyPart;
  };
  // Refused limits must leave the last accepted one, so the rows for 1, 10000001 and abc all
  // expect 10000000; 2 and 10000000 themselves are inside the range. Number texts that do not
  // parse give 400, while values that parse but are not allowed give 200 with an error text.
  // Stream id 0 is reported before the unknown destination aaaa is.
  const Case cases[] = {
      {"cmd=disable_transit", [&] { EXPECT_FALSE(st.router.acceptsTunnels); }, 200, kAccepted.c_str()},
      {"cmd=enable_transit", [&] { EXPECT_TRUE(st.router.acceptsTunnels); }, 200, kAccepted.c_str()},
      {"cmd=shutdown_start",
       [&] {
         // Starting the shutdown also stops accepting tunnels, and the cancel row expects both to
         // be undone.
         EXPECT_EQ(st.router.gracefulSecondsLeft, 600);
         EXPECT_FALSE(st.router.acceptsTunnels);
       },
       200, kAccepted.c_str()},
      {"cmd=shutdown_cancel",
       [&] {
         EXPECT_EQ(st.router.gracefulSecondsLeft, 0);
         EXPECT_TRUE(st.router.acceptsTunnels);
       },
       200, kAccepted.c_str()},
      {"cmd=terminate", [&] { EXPECT_EQ(st.terminations, 1); }, 200, kAccepted.c_str()},
      {"cmd=run_peer_test", [&] { EXPECT_EQ(st.peerTests, 1); }, 200, kAccepted.c_str()},
      {"cmd=reload_tunnels_config", [&] { EXPECT_EQ(st.reloads, 1); }, 200, kAccepted.c_str()},
      {"cmd=set_loglevel&level=debug",
       [&] {
         // The later row with DEBUG in capitals also gets the success text, yet this list keeps
         // its single entry: the unknown spelling never reaches the state.
         EXPECT_EQ(st.logLevelsSet, std::vector<std::string>{"debug"});
         EXPECT_EQ(st.reopens, 1);
       },
       200, kAccepted.c_str()},
      {"cmd=set_loglevel&level=DEBUG", [&] { EXPECT_EQ(st.logLevelsSet.size(), 1u); }, 200, kAccepted.c_str()},
      {"cmd=limittransit&limit=2", [&] { EXPECT_EQ(st.maxTransit, 2u); }, 200, kAccepted.c_str()},
      {"cmd=limittransit&limit=10000000", [&] { EXPECT_EQ(st.maxTransit, 10000000u); }, 200, kAccepted.c_str()},
      {"cmd=limittransit&limit=1", [&] { EXPECT_EQ(st.maxTransit, 10000000u); }, 200,
       "<b>ERROR</b>:&nbsp;Transit tunnels count must be at least 2 and not exceed 10000000\r\n<br><br>\r\n"},
      {"cmd=limittransit&limit=10000001", [&] { EXPECT_EQ(st.maxTransit, 10000000u); }, 200,
       "not exceed 10000000\r\n"},
      {"cmd=limittransit&limit=abc", [&] { EXPECT_EQ(st.maxTransit, 10000000u); }, 400,
       "<b>ERROR:</b>&nbsp;Invalid request<br>"},
      {"cmd=closestream&b32=aaaa&streamID=x", [] {}, 400, "Invalid request"},
      {"cmd=closestream&b32=aaaa&streamID=0", [] {}, 200, "<b>ERROR</b>:&nbsp;StreamID can't be null"},
      {"cmd=closestream&b32=aaaa&streamID=5", [] {}, 200, "<b>ERROR</b>:&nbsp;Destination not found"},
      {"cmd=expirelease&b32=aaaa&lease=bbbb", [] {}, 200, "<b>ERROR</b>:&nbsp;Destination not found"},
      {"cmd=nosuch", [] {}, 400, "<b>ERROR:</b>&nbsp;Unknown command: nosuch<br>"},
      {"cmd=<img>", [] {}, 400, "Unknown command: &lt;img&gt;<br>"},
  };
  for (const auto& c : cases) {
    const Result r = RunCommand(console, std::string(c.query) + T);
    EXPECT_EQ(r.code, c.code) << c.query;
    EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << c.query << "\n" << r.body;
    c.check();
  }
}

// Covers the commands that act on one local destination, then checks the signature of a
// registration record.
TEST(WebConsoleCommands, DestinationCommands) {
  i2p::i18n::SelectLocale("english");
  FakeConsoleState st;
  WebConsole console(st);
  const auto keys = i2p::data::PrivateKeys::CreateRandomKeys();
  const auto ident = keys.GetPublic()->GetIdentHash();
  // The destination has to be known to the fake before its stream and lease set entries below can
  // be found.
  st.destinations.emplace(ident, keys);
  i2p::data::IdentHash remote;
  remote.Fill(7);
  // The first row closes this stream, which is why the identical second row expects it to be gone.
  st.streams[FakeConsoleState::Key(ident, "42")] = true;
  st.remoteLeaseSets[FakeConsoleState::Key(ident, remote.ToBase32())] = 0;
  const std::string b32 = ident.ToBase32();
  const std::string T = "&token=" + std::to_string(console.IssueCommandToken());
  struct Case {
    std::string query;
    const char* bodyPart;
    bool redirect;
    // The default lets most rows leave this out. The row that sets it asks for an unknown
    // destination of 52 letters, the Base32 length of a 32-byte hash, and its link must name that
    // hash.
    std::string linked = "";  // the hash the links name, when not the destination's
  };
  const Case cases[] = {
      {"cmd=closestream&b32=" + b32 + "&streamID=42", "<b>SUCCESS</b>:&nbsp;Stream closed", true},
      {"cmd=closestream&b32=" + b32 + "&streamID=42", "Stream not found or already was closed", true},
      // a full address decodes as well; the link carries the re-encoded hash, not the text
      {"cmd=closestream&b32=" + b32 + ".b32.i2p%22%3E%3Cscript%3E&streamID=43", "Stream not found", true},
      {"cmd=expirelease&b32=" + b32 + "&lease=" + remote.ToBase32(), "LeaseSet expiration time updated", true},
      {"cmd=expirelease&b32=" + b32 + "&lease=" + b32, "LeaseSet is not found or already expired", true},
      {"cmd=get_reg_string&b32=" + b32 + "&name=abc", "<b>ERROR</b>:&nbsp;Domain must end with .i2p\r\n", false},
      {"cmd=get_reg_string&b32=" + b32 + "&name=a.i2p.i2p", "Domain must end with .i2p", false},
      {"cmd=get_reg_string&b32=" + b32 + "&name=x.b32.i2p", "Domain can't end with .b32.i2p", false},
      {"cmd=get_reg_string&b32=" + std::string(52, 'a') + "&name=x.i2p", "Such destination is not found", false,
       std::string(52, 'a')},
  };
  for (const auto& c : cases) {
    const Result r = RunCommand(console, c.query + T);
    EXPECT_EQ(r.code, 200) << c.query;
    EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << c.query << "\n" << r.body;
    const std::string linked = c.linked.empty() ? b32 : c.linked;
    EXPECT_NE(r.body.find("<a href=\"/?page=local_destination&b32=" + linked + "\">Return to destination page</a>"),
              std::string::npos)
        << c.query;
    // One row appends an encoded script tag to the address. Neither its decoded nor its
    // percent-encoded form may reach the page.
    EXPECT_EQ(r.body.find("<script>"), std::string::npos) << c.query;
    EXPECT_EQ(r.body.find("%3C"), std::string::npos) << c.query;
    // Stream and lease set commands redirect even when they fail, whereas get_reg_string never
    // does. The redirecting rows all use the known destination, so b32 is the right hash here.
    EXPECT_EQ(r.refresh, c.redirect ? "5; url=/?page=local_destination&b32=" + b32 : "") << c.query;
  }
  // Expiring means setting the time to now in milliseconds. The entry began at 0, so an update
  // that was skipped would show.
  EXPECT_EQ(st.remoteLeaseSets[FakeConsoleState::Key(ident, remote.ToBase32())], st.now * 1000);

  // the registration line verifies with the destination's public key
  const Result r = RunCommand(console, "cmd=get_reg_string&b32=" + b32 + "&name=my%2Dsite.i2p" + T);
  std::smatch m;
  // An assertion and not an expectation, because the code below reads the captured group.
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("<textarea readonly name=\"record\" cols=\"80\" rows=\"10\">([^<]*)</textarea>")))
      << r.body;
  const std::string record = m[1];
  const auto sigPos = record.find("#!sig=");
  ASSERT_NE(sigPos, std::string::npos);
  // The signature covers the text before the separator, without the separator itself. The name was
  // sent as my%2Dsite.i2p, so the comparison below also shows that it is decoded before it is
  // signed.
  const std::string signedText = record.substr(0, sigPos);
  EXPECT_EQ(signedText, "my-site.i2p=" + keys.GetPublic()->ToBase64());
  // Skips the six characters of "#!sig=".
  const std::string sig64 = record.substr(sigPos + 6);
  // Base64 text is longer than the bytes it stands for, four characters for three bytes, so its
  // length is enough room. The vector is then cut to the count the decoder returns.
  std::vector<uint8_t> sig(sig64.size());
  sig.resize(i2p::data::DecodeBase64(sig64.data(), sig64.size(), sig.data(), sig.size()));
  // Verify takes the signature as a bare pointer, so a wrong length has to stop the test before
  // that call.
  ASSERT_EQ(sig.size(), keys.GetPublic()->GetSignatureLen());
  EXPECT_TRUE(keys.GetPublic()->Verify(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(),
                                       sig.data()));
  EXPECT_NE(r.body.find("action=\"http://reg.i2p/add\" method=\"post\" rel=\"noreferrer\" target=\"_blank\""),
            std::string::npos);
}

// Switches the language and the style sheet, both shared by the whole process, and leaves English
// and the "none" sheet selected at the end.
TEST(WebConsoleCommands, LanguageAndStyleSheet) {
  FakeConsoleState st;
  WebConsole console(st);
  const std::string T = "&token=" + std::to_string(console.IssueCommandToken());
  i2p::i18n::SelectLocale("german");
  auto before = i2p::i18n::GetCurrentLocale();
  RunCommand(console, "cmd=setlanguage&lang=german" + T);
  EXPECT_EQ(i2p::i18n::GetCurrentLocale(), before);  // not selected again
  const Result r = RunCommand(console, "cmd=setlanguage&lang=russian" + T);
  EXPECT_EQ(i2p::i18n::GetCurrentLanguage(), "russian");
  // the result is written in the language just selected
  EXPECT_NE(r.body.find("\u041a\u043e\u043c\u0430\u043d\u0434\u0430 \u043f\u0440\u0438\u043d\u044f\u0442\u0430"),
            std::string::npos)
      << r.body;
  // An unknown language name falls back to English and does not keep Russian.
  RunCommand(console, "cmd=setlanguage&lang=Klingon" + T);
  EXPECT_EQ(i2p::i18n::GetCurrentLanguage(), "english");

  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::string dir = testing::TempDir() + "/zorv-css-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/webconsole");
  std::ofstream(dir + "/webconsole/mine.css") << "p{margin:0}";
  std::ofstream(dir + "/webconsole/style.css") << "p{margin:1px}";
  st.settings.dataDir = dir;
  // A theme with a file of its own name uses it, black takes style.css, and blackish, which has no
  // file, ends up with an empty sheet. The two files differ in their margin, so the text tells
  // which one was read.
  for (const auto& [theme, sheet] : std::vector<std::pair<std::string, std::string>>{
           {"mine", "p{margin:0}"}, {"black", "p{margin:1px}"}, {"blackish", ""}}) {
    st.settings.theme = theme;
    // Loads a name without a file, so that a sheet from the previous row cannot pass for the
    // result of this one.
    i2p::http::LoadStyleSheet("none", dir);
    const Result res = RunCommand(console, "cmd=reload_css" + T);
    // The command reports success even for the theme that has no file.
    EXPECT_NE(res.body.find(kAccepted), std::string::npos);
    EXPECT_EQ(i2p::http::ExternalStyleSheet(), sheet) << theme;
  }
  std::filesystem::remove_all(dir);
  // Keeps the sheet loaded above from showing up in tests that run later in this process.
  i2p::http::LoadStyleSheet("none", dir);
}

// Starts without a token: asking for the page is enough to get one, and the links must carry it.
TEST(WebConsoleCommands, CommandsPage) {
  i2p::i18n::SelectLocale("english");
  FakeConsoleState st;
  // Level 4 is the one the page must mark as selected under the name info.
  st.logLevel = 4;
  st.maxTransit = 2500;
  WebConsole console(st);
  const Result r = RunCommand(console, "page=commands");
  ASSERT_EQ(r.code, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("cmd=run_peer_test&token=([0-9]+)\"")));
  const std::string T = m[1];
  // every link of the page carries the one token and is accepted with it
  for (const char* part :
       {"  <a href=\"/?cmd=disable_transit&token=", "  <a href=\"/?cmd=shutdown_start&token=",
        "\">Force shutdown</a><br><br>\r\n", "\">Reload external CSS styles</a>\r\n</div><br>\r\n<small>",
        "  <a class=\"button selected\" href=\"/?cmd=set_loglevel&level=info&token=",
        "\"> debug </a><br>\r\n<br>\r\n",
        "  <input type=\"number\" min=\"2\" max=\"10000000\" name=\"limit\" value=\"2500\">\r\n",
        "    <option value=\"english\" selected>English</option>\r\n",
        "    <option value=\"hebrew\">\u05e2\u05b4\u05d1\u05b0\u05e8\u05b4\u05d9\u05ea</option>\r\n"})
    EXPECT_NE(r.body.find(part), std::string::npos) << part;
  // The page offers only the half of each pair that fits the state: transit can be disabled and a
  // shutdown started, so their opposites must be absent.
  EXPECT_EQ(r.body.find("enable_transit"), std::string::npos);
  EXPECT_EQ(r.body.find("shutdown_cancel"), std::string::npos);
  // The closing quote right after the digits limits the match to tokens that end a quoted
  // attribute.
  const std::regex tokenRe("token=([0-9]+)\"");
  std::sregex_iterator it(r.body.begin(), r.body.end(), tokenRe), end;
  int links = 0;
  for (; it != end; ++it, ++links) EXPECT_EQ((*it)[1], T);
  // Without the count the loop above would also pass on a page where nothing matched.
  EXPECT_EQ(links, 6 + 6);
  // The test never issued a token itself, so this one was registered with the console while the
  // page was made.
  EXPECT_TRUE(console.IsValidToken(T));
}
