#include <gtest/gtest.h>

#include <set>
#include <vector>
#include <string>

#include "FakeConsoleState.h"
#include "I18N.h"
#include "I18NKeys.h"
#include "WebConsole.h"

using zorv_test::FakeConsoleState;

namespace {

std::set<std::string>* g_Recorded = nullptr;
void Record(std::string_view text) {
  if (g_Recorded) g_Recorded->emplace(text);
}

void Answer(i2p::http::WebConsole& console, const std::string& query) {
  const std::string raw = "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  i2p::http::RequestAccumulator acc;
  ASSERT_EQ(acc.Add(raw.data(), raw.size()), i2p::http::RequestAccumulator::eComplete);
  console.Answer(acc.GetRequest(), "127.0.0.1", "127.0.0.1");
}

}  // namespace

// Every text the pages and commands pass for translation is one of the translated keys or one
// of the few that stay English; and the pages pass a good part of the keys.
TEST(WebConsoleTexts, EveryTextIsAKey) {
  std::set<std::string> recorded;
  g_Recorded = &recorded;
  i2p::i18n::SetTextRecorder(Record);
  i2p::i18n::SelectLocale("english");
  FakeConsoleState st;
  i2p::http::WebConsole console(st);
  for (int variant = 0; variant < 4; variant++) {
    st.router.supportsV4 = st.router.supportsV6 = variant & 1;
    st.router.status = st.router.statusV6 = variant;
    st.router.error = st.router.errorV6 = variant + 1;
    st.router.testing = variant & 2;
    st.router.gracefulSecondsLeft = variant * 100;
    st.router.family = variant ? "fam" : "";
    st.router.floodfill = st.router.sam = st.router.acceptsTunnels = variant & 1;
    st.settings.showTotalTCSR = variant & 2;
    i2p::http::ConsoleAddress a;
    a.transport = i2p::http::ConsoleAddress::Transport(variant % 3);
    st.router.addresses[variant] = a;
    Answer(console, "");
    Answer(console, "page=commands");
  }
  const auto keys = i2p::data::PrivateKeys::CreateRandomKeys();
  st.destinations.emplace(keys.GetPublic()->GetIdentHash(), keys);
  const std::string b32 = keys.GetPublic()->GetIdentHash().ToBase32();
  const std::string T = "&token=" + std::to_string(console.IssueCommandToken());
  for (const std::string& q : std::vector<std::string>
       {"cmd=run_peer_test", "cmd=limittransit&limit=1", "cmd=limittransit&limit=x", "cmd=x",
        "cmd=closestream&b32=a&streamID=0", "cmd=closestream&b32=a&streamID=1",
        "cmd=closestream&b32=" + b32 + "&streamID=1", "cmd=expirelease&b32=a&lease=b",
        "cmd=expirelease&b32=" + b32 + "&lease=b", "cmd=get_reg_string&b32=a&name=x",
        "cmd=get_reg_string&b32=" + b32 + "&name=x", "cmd=get_reg_string&b32=" + b32 + "&name=x.b32.i2p",
        "cmd=get_reg_string&b32=" + b32 + "&name=x.i2p", "page=nosuch"})
    Answer(console, q + T);
  Answer(console, "cmd=run_peer_test&token=1");
  i2p::i18n::SetTextRecorder(nullptr);
  g_Recorded = nullptr;

  std::set<std::string_view> allowed(std::begin(zorv_test::kTranslatedKeys), std::end(zorv_test::kTranslatedKeys));
  allowed.insert(std::begin(zorv_test::kUntranslatedTexts), std::end(zorv_test::kUntranslatedTexts));
  for (const auto& text : recorded) EXPECT_TRUE(allowed.count(text)) << '"' << text << '"';
  EXPECT_GE(recorded.size(), 70u);
}
