#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/any.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/opensslv.h>

#include "util/Config.h"

using namespace i2p::config;

namespace {
// Builds a fresh option table and parses "ferrowyn" followed by the arguments.
void ParseArgs(const std::vector<std::string>& args) {
  BuildOptionTable();
  std::vector<std::string> words = {"ferrowyn"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ReadCommandLine(static_cast<int>(words.size()), argv.data());
}

// What the tests made in the temporary folder, removed when the process that made them ends.
// A death test's child ends inside the statement by exit, which runs this destructor too: a
// forked child (the fast style) holds a copy of its parent's list and removes only what it
// made itself; a child of the threadsafe style runs its test again up to the statement and
// makes its own files there.
struct MadePaths {
  std::vector<std::pair<pid_t, std::string>> paths;
  ~MadePaths() {
    for (const auto& [pid, p] : paths) {
      if (pid != getpid()) continue;
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  }
};
const std::string& Made(const std::string& path) {
  static MadePaths made;
  made.paths.emplace_back(getpid(), path);
  return path;
}

std::string WriteConf(const std::string& text) {
  char tmpl[] = "/tmp/zorv-conf-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::ofstream(tmpl) << text;
  return Made(tmpl);
}

void Load(const std::vector<std::string>& args, const std::string& conf) {
  ParseArgs(args);
  const std::string path = WriteConf(conf);
  ReadConfigFile(path);
  unlink(path.c_str());
  CommitOptions();
}

// The threads of this process (its entries in /proc/self/task).
size_t ThreadCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

// A death test forks a child that ends by exit: alone in its process (as ctest runs each
// test), the child is forked as it is; beside the threads of other tests (the program run
// whole), a forked child would lack them at exit, so it starts the program again instead.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, ThreadCount() == 1 ? "fast" : "threadsafe"); }
};
}  // namespace

TEST_F(ConfigTest, CatalogueShape) {
  BuildOptionTable();
  // the catalogue and the SOCKS proxy's socksproxy.user and socksproxy.password
  EXPECT_EQ(g_OptionsDesc.options().size(), 187u);
  // the help rendering: 23 section captions, in catalogue order
  std::stringstream help;
  help << g_OptionsDesc;
  std::vector<std::string> captions;
  for (std::string line; std::getline(help, line);)
    if (!line.empty() && line[0] != ' ' && line.back() == ':') captions.push_back(line);
  ASSERT_EQ(captions.size(), 23u);
  EXPECT_EQ(captions.front(), "General options:");
  EXPECT_EQ(captions[1], "Limits options:");
  EXPECT_EQ(captions.back(), "Meshnet transports options:");
  ParseArgs({});
  // every option with a value is in the map; help and version are not
  EXPECT_EQ(g_Options.size(), 185u);
  for (const auto& opt : g_OptionsDesc.options()) {
    const std::string& key = opt->long_name();
    if (key == "help" || key == "version") continue;
    EXPECT_TRUE(OptionIsDefault(key.c_str())) << key;
  }
}

TEST_F(ConfigTest, Defaults) {
  ParseArgs({});
  const std::pair<const char*, uint16_t> ports[] = {
      {"http.port", 7070}, {"httpproxy.port", 4444}, {"socksproxy.port", 4447},         {"sam.port", 7656},
      {"bob.port", 2827},  {"i2cp.port", 7654},      {"socksproxy.outproxyport", 9050}, {"i2pcontrol.port", 7650},
      {"reseed.threshold", 25}};
  for (const auto& [key, value] : ports) EXPECT_EQ(GetOption<uint16_t>(key), value) << key;
  const std::pair<const char*, int> ints[] = {{"netid", 2},
                                              {"share", 100},
                                              {"ntcp2.version", 4},
                                              {"ssu2.version", 4},
                                              {"nettime.ntpsyncinterval", 72},
                                              {"persist.netdbinterval", 60},
                                              {"exploratory.inbound.length", 2},
                                              {"exploratory.outbound.length", 2},
                                              {"exploratory.inbound.quantity", 3},
                                              {"exploratory.outbound.quantity", 3}};
  for (const auto& [key, value] : ints) EXPECT_EQ(GetOption<int>(key), value) << key;
  EXPECT_EQ(GetOption<uint32_t>("limits.transittunnels"), 25000u);
  EXPECT_EQ(GetOption<std::string>("loglevel"), "warn");
  EXPECT_EQ(GetOption<std::string>("http.address"), "127.0.0.1");
  EXPECT_EQ(GetOption<std::string>("ntcp2.addressv6"), "::");
  EXPECT_EQ(GetOption<std::string>("http.lang"), "english");
  EXPECT_EQ(GetOption<double>("limits.zombies"), 0.0);
  EXPECT_EQ(GetOption<uint64_t>("httpproxy.i2cp.closeIdleTime"), 0u);
  const std::pair<const char*, bool> bools[] = {{"ipv4", true},         {"nat", true},          {"reservedrange", true},
                                                {"ipv6", false},        {"floodfill", false},   {"http.enabled", true},
                                                {"upnp.enabled", false}, {"nettime.enabled", false}, {"ntcp2.enabled", true},
                                                {"cpuext.aesni", true}, {"i2pcontrol.enabled", false}};
  for (const auto& [key, value] : bools) EXPECT_EQ(GetOption<bool>(key), value) << key;
  // the shipped reseed list: 19 HTTPS URLs ending in "/"
  std::string urls = GetOption<std::string>("reseed.urls");
  size_t n = 0;
  for (size_t pos = 0; pos != std::string::npos; pos = urls.find(',', pos + 1)) n++;
  EXPECT_EQ(n, 19u);
  EXPECT_EQ(urls.rfind("https://", 0), 0u);
}

TEST_F(ConfigTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {{"--http.port=7071"}, "http.port", "7071"},
      {{"--http.port", "7072"}, "http.port", "7072"},
      {{"-http.port=7073"}, "http.port", "7073"},
      {{"-http.port", "7074"}, "http.port", "7074"},
      {{"--loglevel=debug"}, "loglevel", "debug"},
      {{"--floodfill"}, "floodfill", "1"},
      {{"--ntcp2.enabled=no"}, "ntcp2.enabled", "0"},
      {{"--ntcp2.enabled=ON"}, "ntcp2.enabled", "1"},
      {{"--ntcp2.enabled", "False"}, "ntcp2.enabled", "0"},
      {{"--ntcp2.enabled=1"}, "ntcp2.enabled", "1"},
      {{"--ipv4"}, "ipv4", "1"},
      // the ends of the checked ranges, and the accepted words of the checked texts
      {{"--share=0"}, "share", "0"},
      {{"--share=100"}, "share", "100"},
      {{"--netid=255"}, "netid", "255"},
      {{"--port=65535"}, "port", "65535"},
      {{"--loglevel=DEBUG"}, "loglevel", "DEBUG"},
      {{"--log=syslog"}, "log", "syslog"},
      {{"--bandwidth=X"}, "bandwidth", "X"},
      {{"--bandwidth=2048"}, "bandwidth", "2048"},
      {{"--bandwidth=3mb"}, "bandwidth", "3mb"},
  };
  for (const auto& c : cases) {
    ParseArgs(c.args);
    std::string got;
    const auto& v = g_Options[c.key].value();
    if (v.type() == typeid(bool))
      got = boost::any_cast<bool>(v) ? "1" : "0";
    else if (v.type() == typeid(uint16_t))
      got = std::to_string(boost::any_cast<uint16_t>(v));
    else if (v.type() == typeid(int))
      got = std::to_string(boost::any_cast<int>(v));
    else
      got = boost::any_cast<std::string>(v);
    EXPECT_EQ(got, c.want) << c.args[0];
    EXPECT_FALSE(OptionIsDefault(c.key)) << c.args[0];
  }
}

TEST_F(ConfigTest, BadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},                          // no one-letter alias
      {"-help=1"},                     // help takes no value
      {"--floodfill=0"},               // a switch takes no value
      {"--ntcp2.enabled"},             // a bool that is not a switch needs one
      {"--ntcp2.enabled=maybe"},       // not a bool word
      {"--http.port=70000"},           // out of range for 16 bits
      {"--http.port=abc"},             // not a number
      {"--netid=1", "--netid=2"},      // given twice
      {"--colour=red"},                // undeclared
      {"--HTTP.port=1"},               // keys are case-sensitive
      {"--http.po=1"},                 // no abbreviation guessing
  };
  for (const auto& args : cases)
    EXPECT_EXIT(ParseArgs(args), testing::ExitedWithCode(1), "^args: ") << args[0];
}

// Values outside an option's type or range, and words that are not options, are refused with
// exit 1 and a message that names the option (or the word); from the file the same.
TEST_F(ConfigTest, BadValuesNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--port=-1"}, "^args: the argument \\('-1'\\) for option '--port' is invalid"},
      {{"--http.port=-1"}, "^args: the argument \\('-1'\\) for option '--http.port' is invalid"},
      {{"--limits.transittunnels=-1"}, "^args: the argument \\('-1'\\) for option '--limits.transittunnels' is invalid"},
      {{"--httpproxy.i2cp.closeIdleTime=-5"}, "^args: the argument \\('-5'\\) for option '--httpproxy.i2cp.closeIdleTime'"},
      {{"--share=1000"}, "^args: the argument \\('1000'\\) for option '--share' is out of range 0 to 100"},
      {{"--share=-5"}, "^args: the argument \\('-5'\\) for option '--share' is out of range 0 to 100"},
      {{"--netid=-1"}, "^args: the argument \\('-1'\\) for option '--netid' is out of range 0 to 255"},
      {{"--ntcp2.version=9"}, "^args: the argument \\('9'\\) for option '--ntcp2.version' is out of range 2 to 5"},
      {{"--nettime.ntpsyncinterval=0"}, "for option '--nettime.ntpsyncinterval' is out of range 1 to "},
      {{"--limits.zombies=101"}, "for option '--limits.zombies' is out of range 0 to 100"},
      {{"--loglevel=bogus"}, "^args: the argument \\('bogus'\\) for option '--loglevel' is invalid: expected none, "},
      {{"--log=bogus"}, "^args: the argument \\('bogus'\\) for option '--log' is invalid: expected stdout, file or syslog"},
      {{"--bandwidth=-5"}, "^args: the argument \\('-5'\\) for option '--bandwidth' is invalid: expected a class letter"},
      {{"--bandwidth=10KB"}, "for option '--bandwidth' is invalid"},
      {{"--bandwidth=o"}, "for option '--bandwidth' is invalid"},
      {{"help"}, "^args: unexpected argument 'help'"},
      {{"--floodfill", "extra"}, "^args: unexpected argument 'extra'"},
      {{"word", "--netid=7"}, "^args: unexpected argument 'word'"},
      // a value holding the error text's own placeholders is shown, not substituted for ever
      {{"--loglevel=x%value%"}, "^args: the argument \\('x\\\\x25value\\\\x25'\\) for option '--loglevel' is invalid"},
      {{"--share=%canonical_option%"}, "^args: the argument \\('\\\\x25canonical_option\\\\x25'\\) for option '--share'"},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(ParseArgs(c.args), testing::ExitedWithCode(1), c.error) << c.args[0];

  struct FileCase {
    const char* text;
    const char* error;
  };
  const FileCase files[] = {
      {"[http]\nport = -1\n", "^the argument \\('-1'\\) for option 'http.port' is invalid"},
      {"share = 1000\n", "^the argument \\('1000'\\) for option 'share' is out of range 0 to 100"},
      {"loglevel = loud\n", "^the argument \\('loud'\\) for option 'loglevel' is invalid: expected "},
      {"loglevel = %value%\n", "^the argument \\('\\\\x25value\\\\x25'\\) for option 'loglevel' is invalid"},
  };
  for (const auto& c : files) {
    const std::string path = WriteConf(c.text);
    EXPECT_EXIT(
        {
          ParseArgs({});
          ReadConfigFile(path);
        },
        testing::ExitedWithCode(1), c.error)
        << c.text;
    unlink(path.c_str());
  }
}

// A configuration path that names a directory is refused like a missing file; a bad line is
// quoted with its control characters escaped and cut to a sane length.
TEST_F(ConfigTest, DirectoryAndOddLinesInErrors) {
  char tmpl[] = "/tmp/zorv-confdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  Made(tmpl);
  EXPECT_EXIT(
      {
        ParseArgs({});
        ReadConfigFile(tmpl);
      },
      // (a death test runs the test again in a child, which makes its own directory)
      testing::ExitedWithCode(1), "^missing/unreadable config file: /tmp/zorv-confdir-[^/]*\n$");
  rmdir(tmpl);

  EXPECT_EQ(QuoteForError("a\x1b[31mb\tc\x7f"), "a\\x1b[31mb\\x09c\\x7f");
  EXPECT_EQ(QuoteForError(std::string(500, 'x')), std::string(200, 'x') + "...");
  const std::string path = WriteConf("\x1b]0;title\x07 " + std::string(5000, 'y') + "\n");
  EXPECT_EXIT(
      {
        ParseArgs({});
        ReadConfigFile(path);
      },
      testing::ExitedWithCode(1),
      "^the options configuration file contains an invalid line '\\\\x1b\\]0;title\\\\x07 y+\\.\\.\\. \\(in /tmp/zorv-conf-[^/]*, line 1\\)\n$");
  unlink(path.c_str());
}

TEST_F(ConfigTest, HelpShowsThePlatformDefaults) {
  BuildOptionTable();
  std::stringstream help;
  help << g_OptionsDesc;
  const std::string text = help.str();
#if defined(__APPLE__)
  EXPECT_NE(text.find("~/Library/Application Support/zorv/zorv.conf"), std::string::npos) << text;
#else
  EXPECT_EQ(text.find("Library/Application Support"), std::string::npos) << text;
  for (const char* path : {"~/.zorv/zorv.conf", "~/.zorv/tunnels.conf", "~/.zorv/tunnels.d", "~/.zorv/certificates",
                           "~/.zorv/zorv.pid"})
    EXPECT_NE(text.find(path), std::string::npos) << path;
#endif
}

// The help names every value the checks accept: the five log levels with critical, and each
// bandwidth class letter and unit.
TEST_F(ConfigTest, HelpNamesTheValuesTheChecksAccept) {
  BuildOptionTable();
  std::stringstream help;
  help << g_OptionsDesc;
  std::string text;
  for (std::string word; help >> word;) text += word + " ";  // the wrapping undone
  EXPECT_NE(text.find("Set the minimal level of log messages (debug, info, warn, error, critical, none)"),
            std::string::npos)
      << text;
  const auto at = text.find("Transit traffic bandwidth limit:");
  ASSERT_NE(at, std::string::npos);
  const std::string bandwidth = text.substr(at, text.find("--", at) - at);
  for (const char* word : {"K (12)", "L (48)", "M (64)", "N (128)", "O (256)", "P (2048)", "X (1000000)", " b,",
                           " kb,", " mb ", " gb"})
    EXPECT_NE(bandwidth.find(word), std::string::npos) << word << " in " << bandwidth;
}

TEST_F(ConfigTest, CommandLineOverridesFile) {
  Load({"--http.port=7071"}, "[http]\nport = 7072\naddress = 127.0.0.2 # comment\n");
  EXPECT_EQ(GetOption<uint16_t>("http.port"), 7071);
  EXPECT_FALSE(OptionIsDefault("http.port"));
  EXPECT_EQ(GetOption<std::string>("http.address"), "127.0.0.2");
  EXPECT_FALSE(OptionIsDefault("http.address"));
  EXPECT_TRUE(OptionIsDefault("sam.port"));
}

TEST_F(ConfigTest, FileForms) {
  Load({}, "# general options first\nfloodfill = true\nloglevel=debug\n\n[ntcp2]\nenabled = no\n"
           "[limits]\ntransittunnels = 3000\n[websockets]\nenabled = true\n[cpuext]\naesni = false\n");
  EXPECT_TRUE(GetOption<bool>("floodfill"));
  EXPECT_EQ(GetOption<std::string>("loglevel"), "debug");
  EXPECT_FALSE(GetOption<bool>("ntcp2.enabled"));
  EXPECT_EQ(GetOption<uint32_t>("limits.transittunnels"), 3000u);
  EXPECT_TRUE(GetOption<bool>("websockets.enabled"));
  EXPECT_FALSE(GetOption<bool>("cpuext.aesni"));  // a true switch can only be turned off here
}

TEST_F(ConfigTest, BadConfigFiles) {
  struct Case {
    const char* text;
    const char* error;  // the library's message, alone on standard error
  };
  const Case cases[] = {
      {"[http]\nport = 1\nport = 2\n", "^option 'http.port' cannot be specified more than once"},
      {"[http]\ncolour = red\n", "^unrecognised option 'http.colour'"},
      {"[ntcp2]\nenabled = maybe\n", "^the argument \\('maybe'\\) for option 'ntcp2.enabled' is invalid"},
      {"just some words\n", "^the options configuration file contains an invalid line 'just some words'"},
      // the file and the line the error is about (comments, blank lines and sections counted)
      {"# mine\n\n[http]\nport = 1\ncolour = red\n", "^unrecognised option 'http.colour' \\(in /tmp/zorv-conf-[^/ ]*, line 5\\)\n$"},
      {"[http]\nport = 1 # first\n[ntcp2]\nport = 2\n[http]\nport = 3\n",
       "^option 'http.port' cannot be specified more than once \\(in /tmp/zorv-conf-[^/ ]*, line 6\\)\n$"},
      {"floodfill = true\n[ntcp2]\n  enabled  =  maybe\n",
       "^the argument \\('maybe'\\) for option 'ntcp2.enabled' is invalid.* \\(in /tmp/zorv-conf-[^/ ]*, line 3\\)\n$"},
      {"netid = 7\n\n  just words # and a comment\n",
       "^the options configuration file contains an invalid line 'just words' \\(in /tmp/zorv-conf-[^/ ]*, line 3\\)\n$"},
      {"netid = 7\r\njust words\r\n",
       "^the options configuration file contains an invalid line 'just words' \\(in /tmp/zorv-conf-[^/ ]*, line 2\\)\n$"},
  };
  for (const auto& c : cases) {
    const std::string path = WriteConf(c.text);
    EXPECT_EXIT(
        {
          ParseArgs({});
          ReadConfigFile(path);
        },
        testing::ExitedWithCode(1), c.error)
        << c.text;
    unlink(path.c_str());
  }
  EXPECT_EXIT(ReadConfigFile("/nonexistent/zorv.conf"), testing::ExitedWithCode(1),
              "^missing/unreadable config file: /nonexistent/zorv.conf");
}

TEST_F(ConfigTest, QueryStoreAndDefaults) {
  ParseArgs({});
  std::string text = "x";
  EXPECT_FALSE(QueryOption("no.such.key", text));
  EXPECT_TRUE(text.empty());
  uint16_t port = 5;
  EXPECT_FALSE(QueryOption("no.such.key", port));
  EXPECT_EQ(port, 0);
  EXPECT_THROW(
      {
        try {
          OptionIsDefault("no.such.key");
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "try to check non-existent option");
          throw;
        }
      },
      std::exception);
  EXPECT_THROW(GetOption<int>("http.port"), boost::bad_any_cast);

  EXPECT_TRUE(StoreOption<std::string>("http.pass", "generated"));
  EXPECT_EQ(GetOption<std::string>("http.pass"), "generated");
  EXPECT_TRUE(OptionIsDefault("http.pass"));
  EXPECT_FALSE(StoreOption<std::string>("no.such.key", "v"));
  EXPECT_FALSE(g_Options.count("no.such.key"));

  // a new table forgets what the last one was given
  ParseArgs({"--netid=9"});
  ParseArgs({});
  EXPECT_EQ(GetOption<int>("netid"), 2);
  EXPECT_TRUE(OptionIsDefault("netid"));
}

TEST_F(ConfigTest, VersionText) {
  const std::string v = VersionText();
  EXPECT_EQ(v.rfind("zorv version 3.0.0 (0.9.71)\nBoost version ", 0), 0u) << v;
  EXPECT_NE(v.find(OPENSSL_VERSION_TEXT), std::string::npos);
  EXPECT_EXIT(ParseArgs({"--version"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ParseArgs({"--help", "--version"}), testing::ExitedWithCode(0), "");
}
