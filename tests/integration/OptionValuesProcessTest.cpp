// Option values outside their type or range, stray words and a configuration file that is a
// directory: the real router refuses each with exit code 1 and a message naming the option,
// before it writes anything into its data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "RouterProcess.h"

using namespace zorv_test;

TEST(OptionValuesProcess, OutOfRangeValuesExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string conf;  // extra lines of the configuration file (general section)
    const char* err;   // regular expression for standard error
  };
  const Case cases[] = {
      {{"--port=-1"}, "", "^args: the argument \\('-1'\\) for option '--port' is invalid"},
      {{"--share=1000"}, "", "^args: the argument \\('1000'\\) for option '--share' is out of range 0 to 100"},
      {{"--share=-5"}, "", "^args: the argument \\('-5'\\) for option '--share' is out of range"},
      {{"--netid=-1"}, "", "^args: the argument \\('-1'\\) for option '--netid' is out of range"},
      {{"--limits.transittunnels=-1"}, "", "^args: the argument \\('-1'\\) for option '--limits.transittunnels'"},
      {{"--loglevel=bogus"}, "", "^args: the argument \\('bogus'\\) for option '--loglevel' is invalid"},
      {{"--log=bogus"}, "", "^args: the argument \\('bogus'\\) for option '--log' is invalid"},
      {{"--bandwidth=-5"}, "", "^args: the argument \\('-5'\\) for option '--bandwidth' is invalid"},
      {{"--bandwidth=10KB"}, "", "^args: the argument \\('10KB'\\) for option '--bandwidth' is invalid"},
      {{"help"}, "", "^args: unexpected argument 'help'"},
      {{"--floodfill", "extra"}, "", "^args: unexpected argument 'extra'"},
      {{}, "port = -1", "^the argument \\('-1'\\) for option 'port' is invalid"},
      {{}, "share = 101", "^the argument \\('101'\\) for option 'share' is out of range 0 to 100"},
      // the option parser's placeholders inside a value (this start used to hang)
      {{}, "bandwidth = %value%", "^the argument \\('\\\\x25value\\\\x25'\\) for option 'bandwidth' is invalid"},
      // the file and line of a bad line (the file's first three lines are the test's own)
      {{}, "# mine\n[http]\ncolour = red", "^unrecognised option 'http.colour' \\(in /tmp/zorv-it-[^/]*/test.conf, line 6\\)\n$"},
      {{}, "netid = 300", "^the argument \\('300'\\) for option 'netid' is out of range 0 to 255 \\(in [^ ]*/test.conf, line 4\\)"},
      // refused after the file was read: the new data directory goes all the same
      {{}, "address6 = banana", "^zorv: Invalid address in option address6: banana"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RouterProcess r(dir.Path(), c.conf);
    const std::string what = c.args.empty() ? c.conf : c.args[0];
    EXPECT_EQ(r.Run(c.args), 1) << what;
    EXPECT_TRUE(std::regex_search(r.Stderr(), std::regex(c.err))) << what << "\n" << r.Stderr();
    EXPECT_FALSE(std::filesystem::exists(r.DataDir() + "/router.keys")) << what;
    EXPECT_FALSE(std::filesystem::exists(r.DataDir())) << what << ": a refused start leaves no new data directory";
  }
}

TEST(OptionValuesProcess, ConfigurationFileThatIsADirectory) {
  // the default zorv.conf of the data directory, and one named with --conf
  TempDir dir;
  const std::string data = dir.Path() + "/data";
  std::filesystem::create_directories(data + "/zorv.conf");
  RouterProcess r(dir.Path());
  EXPECT_EQ(r.Run({"--datadir=" + data}, false), 1);
  EXPECT_EQ(r.Stderr(), "missing/unreadable config file: " + data + "/zorv.conf\n");
  EXPECT_FALSE(std::filesystem::exists(data + "/router.keys"));
  EXPECT_EQ(r.Run({"--datadir=" + data, "--conf=" + dir.Path()}, false), 1);
  EXPECT_EQ(r.Stderr(), "missing/unreadable config file: " + dir.Path() + "\n");
}

TEST(OptionValuesProcess, HelpNamesThisPlatformsDefaults) {
  TempDir dir;
  RouterProcess r(dir.Path());
  EXPECT_EQ(r.Run({"--help"}), 0);
  // the help wraps its descriptions: compare with every run of white space as one space
  const std::string out = std::regex_replace(r.Stdout(), std::regex("\\s+"), " ");
#if !defined(__APPLE__)
  EXPECT_EQ(out.find("Library/Application Support"), std::string::npos) << out;
  EXPECT_NE(out.find("(default: try ~/.zorv/zorv.conf)"), std::string::npos) << out;
#endif
}
