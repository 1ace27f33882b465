// The web console of a real router in headless Chromium: the markup through tidy, and the
// commands page's links and forms with their token, without it, with a stale one and with guessed
// ones fired from a page of another origin. The browser side is console_browser.py (selenium with
// chromium-driver); its pass over every language at two widths takes a few minutes and runs as
// the README says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool Installed(const char* path) { return access(path, X_OK) == 0; }

}  // namespace

TEST(WebConsoleBrowser, TidyAndCommandTokens) {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/tidy"})
    if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/daemon.txt)";
  if (std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-selenium is not installed (scripts/packages/daemon.txt)";
  const std::string shots = std::string(ZORV_BINARY_DIR) + "/console-screenshots";
  // the script ends the router and the browser itself; timeout bounds it all
  const std::string command = "timeout -k 5 150 /usr/bin/python3 " + std::string(ZORV_SOURCE_DIR) +
                              "/tests/integration/console_browser.py " + FERROWYN_BIN + " " +
                              ZORV_SOURCE_DIR + "/i18n " + shots + " commands 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find("0 findings"), std::string::npos) << out;
}
