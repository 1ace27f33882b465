// The torrents engine of a real router behind its RPC server, driven by transmission-remote 3.00
// and by Transmission's web client in headless Chromium (torrents_router.py): the README's
// section and example, adds, removal with the files, the 2 MiB add with "Expect: 100-continue",
// the web client's list, dialog and toolbar, and pages of another origin that post torrent-add.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool Installed(const char* path) { return access(path, X_OK) == 0; }

std::string RunScript(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

}  // namespace

TEST(TorrentsRouterProcess, TransmissionClientsAgainstTheRealEngine) {
  for (const char* tool : {"/usr/bin/transmission-remote", "/usr/bin/transmission-create"})
    if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/torrent.txt)";
  // the web rows need the browser, its driver and selenium; without them the script runs the
  // remote rows alone
  const bool web = Installed("/usr/bin/chromium") && Installed("/usr/bin/chromedriver") &&
                   std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") == 0;
  const std::string command = "timeout -k 5 200 /usr/bin/python3 " + std::string(ZORV_SOURCE_DIR) +
                              "/tests/integration/torrents_router.py " + FERROWYN_BIN + " " + ZORV_SOURCE_DIR +
                              "/README.md " + ZORV_BINARY_DIR + "/torrents-screenshots " + (web ? "all" : "remote") +
                              " 2>&1";
  int status = -1;
  const std::string out = RunScript(command, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find("0 findings"), std::string::npos) << out;
  if (web) {
    EXPECT_NE(out.find("torrents unchanged: True"), std::string::npos) << out;
  }
}
