#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/any.hpp>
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

std::string WriteConf(const std::string& text) {
  char tmpl[] = "/tmp/zorv-conf-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::ofstream(tmpl) << text;
  return tmpl;
}

void Load(const std::vector<std::string>& args, const std::string& conf) {
  ParseArgs(args);
  const std::string path = WriteConf(conf);
  ReadConfigFile(path);
  unlink(path.c_str());
  CommitOptions();
}

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
}  // namespace

TEST_F(ConfigTest, CatalogueShape) {
  BuildOptionTable();
  EXPECT_EQ(g_OptionsDesc.options().size(), 185u);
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
  EXPECT_EQ(g_Options.size(), 183u);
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
      {{"word", "--netid=7", "other"}, "netid", "7"},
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
