// Live: the web console of router 1 of a local network of three in headless Chromium, every
// page its links reach, in each language (groups of languages, one network each, to stay
// inside a row's time). Router 1 is the floodfill and runs a client tunnel "siteclient" to the
// server tunnel "site" of router 3, a UDP server tunnel "usite", the I2CP server and a torrents
// engine "tor" whose JSON-RPC server listens on the console's address; the browser side, with
// the SAM and I2CP sessions, the stream, the page buttons, the engine's web panel and the SAM
// clients that go while a page is built, is ConsoleLiveBrowser.py.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ConsoleLiveConf.h"
#include "LiveNetwork.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

bool Installed(const char* path) { return access(path, X_OK) == 0; }

class ConsoleLive : public testing::TestWithParam<const char*> {};

TEST_P(ConsoleLive, EveryPageInEachLanguageAndThePageButtons) {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/tidy"})
    if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/daemon.txt)";
  if (std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-selenium is not installed (scripts/packages/daemon.txt)";
  TimeBudget budget(285s);
  std::vector<std::string> args = {"--no-restart", "--floodfills", "1", "--tunnel-hops", "1",
                                   "--server-tunnel", "3:site:{spare:0}", "--client-tunnel", "1:siteclient:{spare:1}:site",
                                   "--server-tunnel", "1:usite:{spare:2}:udp", "--set-1", "i2cp.enabled=true",
                                   "--torrents", "1:tor", "--tunnel-option", "tor:rpcport={spare:3}",
                                   "--tunnel-option", "tor:rpcaddress=" + RouterAddress(1),
                                   // one tunnel each way: fewer builds beside the other services' at the start
                                   "--tunnel-option", "tor:inbound.quantity=1", "--tunnel-option", "tor:outbound.quantity=1"};
  for (const char* kv : {"exploratory.inbound.length=1", "exploratory.outbound.length=1", "shareddest.inbound.length=1",
                         "shareddest.outbound.length=1", "httpproxy.inbound.length=1", "httpproxy.outbound.length=1",
                         "socksproxy.inbound.length=1", "socksproxy.outbound.length=1"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
  LocalNet net(3, args, "console", false);
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << "the network did not start; see " << net.Dir();
  const std::string shots = net.Dir() + "/screenshots";
  const std::string console = "http://" + RouterAddress(1) + ":" + std::to_string(ConfPort(net, 1, "http")) + "/";
  const std::string sam = RouterAddress(1) + ":" + std::to_string(ConfPort(net, 1, "sam"));
  const std::string i2cp = RouterAddress(1) + ":" + std::to_string(ConfPort(net, 1, "i2cp"));
  // the engine's RPC server serves its web interface from the router's data directory
  const std::string web = net.RouterDir(1) + "/torrents/web";
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(budget.Up(240s)).count();
  // the script ends the browser itself; timeout bounds it all
  const std::string command = "timeout -k 5 " + std::to_string(left) + " /usr/bin/python3 " + ZORV_SOURCE_DIR +
                              "/tests/live/ConsoleLiveBrowser.py " + console + " " + sam + " " + i2cp + " " +
                              std::to_string(net.SparePort(1)) + " " + std::to_string(net.SparePort(0)) + " " +
                              std::to_string(net.SparePort(3)) + " " + web + " " + ZORV_SOURCE_DIR + "/i18n " + shots +
                              " " + GetParam() + " 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << out << "\nsee " << net.Dir();
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0 findings in "), std::string::npos) << out;
  std::printf("%s", out.c_str());
}

// The 23 languages in groups of at most three, so that each fits its browser time on a loaded
// machine: seventeen pages at two widths took the browser 20 to 30 s a language in one run and
// 40 s at a load average of 36, besides up to a minute for the sessions, the crawl and tidy
// before them. The first group ("+") also runs the buttons, the web panel and the SAM checks
// (half a minute to two minutes after the languages); the others only the pages.
INSTANTIATE_TEST_SUITE_P(Languages, ConsoleLive,
                         testing::Values("+afrikaans,armenian,chinese", "czech,english,esperanto",
                                         "filipino,finnish,french", "german,hebrew,hindi", "italian,persian,polish",
                                         "portuguese,russian,spanish", "swedish,turkish,turkmen", "ukrainian,uzbek"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return "Group" + std::to_string(info.index + 1);
                         });

}  // namespace
