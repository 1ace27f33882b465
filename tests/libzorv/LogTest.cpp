/*
 * Checks the log writer through its public calls: level names, the format of a file line, and the
 * path of a line from EmitLogLine to the file. The tests share the writer that GetLogWriter
 * returns. A level set in one test therefore lasts until it is set again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Log.h"

using namespace i2p::log;

TEST(Log, LevelByName) {
  struct Case {
    const char* name;
    LogLevel expect;
  };
  // start from a known level; unknown names leave it unchanged
  const Case cases[] = {{"DEBUG", eLogDebug}, {"warn", eLogWarning}, {"verbose", eLogWarning},
                        {"Error", eLogError}, {"none", eLogNone},    {"info", eLogInfo}};
  auto& w = GetLogWriter();
  // Order matters here: "verbose" expects eLogWarning because the "warn" row ran just before it.
  for (const auto& c : cases) {
    w.SetLogLevelByName(c.name);
    EXPECT_EQ(w.GetLogLevel(), c.expect) << c.name;
  }
}

TEST(Log, FileLineFormat) {
  auto& w = GetLogWriter();
  LogMsg m(eLogWarning, std::time(nullptr), "Test: hello");
  std::string line = w.FormatForFile(m);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d@\d{1,3}/warn - Test: hello)"))) << line;
}

TEST(Log, WritesQueuedLinesToFileInOrder) {
  auto& w = GetLogWriter();
  std::string path = testing::TempDir() + "/zorv-log-test.log";
  std::remove(path.c_str());
  w.SetLogLevelByName("debug");
  EmitLogLine(eLogDebug, "Test: before start ", 1);
  w.UseFile(path);
  w.Start();
  EmitLogLine(eLogInfo, "Test: after start ", 2, " ", 3.5);
  EmitLogLine(eLogDebug, "Test: third");
  // Raised after the debug line above was emitted: that line must still reach the file, while the
  // info line below must not.
  w.SetLogLevelByName("warn");
  EmitLogLine(eLogInfo, "Test: suppressed");
  w.Stop();
  EmitLogLine(eLogCritical, "Test: after stop");
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  auto p1 = all.find("Test: before start 1");
  auto p2 = all.find("Test: after start 2 3.5");
  auto p3 = all.find("Test: third");
  ASSERT_NE(p1, std::string::npos) << all;
  ASSERT_NE(p2, std::string::npos) << all;
  ASSERT_NE(p3, std::string::npos) << all;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_EQ(all.find("suppressed"), std::string::npos);
  EXPECT_EQ(all.find("after stop"), std::string::npos);
  w.SetLogLevelByName("info");
}
