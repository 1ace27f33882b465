#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <syslog.h>

#include <iostream>

#include "util/Log.h"
#include "util/LogCapture.h"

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
  for (const auto& c : cases) {
    w.SetLogLevelByName(c.name);
    EXPECT_EQ(w.GetLogLevel(), c.expect) << c.name;
  }
}

namespace {
unsigned ThreadNumberOf(std::thread::id id) { return std::hash<std::thread::id>{}(id) % 1000; }

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Puts standard output back as the destination when a test that moved it ends.
struct BackToStdout {
  ~BackToStdout() {
    GetLogWriter().Stop();
    GetLogWriter().UseStdout();
  }
};

// Runs the writer with standard output captured; returns what it wrote.
template <typename F>
std::string CaptureStdout(F emit) {
  std::stringstream captured;
  auto* old = std::cout.rdbuf(captured.rdbuf());
  auto& w = GetLogWriter();
  w.Start();
  emit();
  w.Stop();
  std::cout.rdbuf(old);
  return captured.str();
}
}  // namespace

TEST(Log, IsLevelEnabled) {
  auto& w = GetLogWriter();
  w.SetLogLevelByName("warn");
  EXPECT_TRUE(IsLevelEnabled(eLogNone));
  EXPECT_TRUE(IsLevelEnabled(eLogWarning));
  EXPECT_FALSE(IsLevelEnabled(eLogInfo));
  w.SetLogLevelByName("none");
  EXPECT_TRUE(IsLevelEnabled(eLogNone));
  EXPECT_FALSE(IsLevelEnabled(eLogCritical));
  w.SetLogLevelByName("info");
}

TEST(Log, StdoutColoursEveryLevel) {
  // the process starts on standard output, and every test that moves the log puts it back
  auto& w = GetLogWriter();
  ASSERT_EQ(w.GetLogType(), eLogStdout) << "an earlier test left the log elsewhere: " << w.GetLogFilePath();
  w.SetLogLevelByName("debug");
  unsigned otherThread = 0;
  std::string out = CaptureStdout([&otherThread] {
    EmitLogLine(eLogNone, "T: none");
    EmitLogLine(eLogCritical, "T: critical");
    EmitLogLine(eLogError, "T: error");
    EmitLogLine(eLogWarning, "T: warn");
    EmitLogLine(eLogInfo, "T: info");
    EmitLogLine(eLogDebug, "T: debug");
    std::thread t([&otherThread] {
      otherThread = ThreadNumberOf(std::this_thread::get_id());
      EmitLogLine(eLogInfo, "T: other thread");
    });
    t.join();
    GetLogWriter().SetLogLevelByName("verbose");
    GetLogWriter().SetLogLevelByName("Debug");
  });
  w.SetLogLevelByName("info");
  EXPECT_TRUE(std::regex_search(out, std::regex("/\x1b\\[1;41mcritical\x1b\\[0m - Log: Unknown loglevel: verbose\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("/\x1b\\[1;36minfo\x1b\\[0m - Log: Logging level set to debug\n"))) << out;
  const unsigned me = ThreadNumberOf(std::this_thread::get_id());
  const std::pair<const char*, const char*> colours[] = {{"none", "1;32"}, {"critical", "1;41"}, {"error", "1;31"},
                                                         {"warn", "1;33"}, {"info", "1;36"},     {"debug", "1;34"}};
  for (const auto& [name, code] : colours) {
    std::regex line(std::string(R"((^|\n)\d\d:\d\d:\d\d@)") + std::to_string(me) + "/\x1b\\[" + code + "m" + name +
                    "\x1b\\[0m - T: " + name + "\n");
    EXPECT_TRUE(std::regex_search(out, line)) << name << "\n" << out;
  }
  EXPECT_TRUE(std::regex_search(out, std::regex("@" + std::to_string(otherThread) + "/\x1b\\[1;36minfo\x1b\\[0m - T: other thread")))
      << out;
}

TEST(Log, FileLineFormat) {
  auto& w = GetLogWriter();
  LogMsg m(eLogWarning, std::time(nullptr), "Test: hello");
  std::string line = w.FormatForFile(m);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d@\d{1,3}/warn - Test: hello)"))) << line;
}

TEST(Log, WritesQueuedLinesToFileInOrder) {
  BackToStdout restore;
  auto& w = GetLogWriter();
  std::string path = testing::TempDir() + "/zorv-log-test.log";
  std::remove(path.c_str());
  w.SetLogLevelByName("debug");
  EmitLogLine(eLogDebug, "Test: before start ", 1);
  w.UseFile(path);
  w.Start();
  EmitLogLine(eLogInfo, "Test: after start ", 2, " ", 3.5);
  EmitLogLine(eLogDebug, "Test: third");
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
  std::remove(path.c_str());
}

TEST(Log, FileIsPrivateAndReopens) {
  BackToStdout restore;
  auto& w = GetLogWriter();
  const std::string path = testing::TempDir() + "/zorv-log-private.log";
  std::remove(path.c_str());
  const mode_t old = umask(0);
  w.UseFile(path);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(w.GetLogType(), eLogFile);
  EXPECT_EQ(w.GetLogFilePath(), path);

  w.Start();
  EmitLogLine(eLogError, "T: first file");
  // a rotated file: the next reopen starts a new one at the same path. The writer thread
  // writes the first line in its own time: wait until it is there (bounded) before rotating.
  const std::string rotated = path + ".1";
  for (int i = 0; i < 500 && ReadAll(path).find("T: first file") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::rename(path.c_str(), rotated.c_str());
  w.Reopen();
  EmitLogLine(eLogError, "T: second file");
  w.Stop();
  EXPECT_NE(ReadAll(rotated).find("T: first file"), std::string::npos);
  const std::string second = ReadAll(path);
  EXPECT_NE(second.find("T: second file"), std::string::npos);
  EXPECT_EQ(second.find("T: first file"), std::string::npos);
  EXPECT_TRUE(std::regex_search(second, std::regex(R"(\d\d:\d\d:\d\d@\d{1,3}/error - T: second file\n)"))) << second;

  // a file that cannot be opened keeps the old destination and path
  w.UseFile("/nonexistent-dir/zorv.log");
  EXPECT_EQ(w.GetLogType(), eLogFile);
  EXPECT_EQ(w.GetLogFilePath(), path);
  std::remove(rotated.c_str());
  // the writer keeps the path (its descriptor closed at Stop); the file itself goes
  std::remove(path.c_str());
}

TEST(Log, SyslogRefusedAtLevelNone) {
  auto& w = GetLogWriter();
  const auto before = w.GetLogType();
  w.SetLogLevelByName("none");
  w.UseSyslog("zorv-test", LOG_DAEMON);
  EXPECT_EQ(w.GetLogType(), before);
  w.SetLogLevelByName("info");
}

TEST(Log, TimeFormats) {
  auto& w = GetLogWriter();
  // 2026-03-04 05:06:07 UTC, shown in local time; only the shape is fixed
  LogMsg m(eLogInfo, 1772600767, "T: clf");
  w.SetTimeFormat("[%d/%b/%Y:%H:%M:%S %z]");
  std::string clf = w.FormatForFile(m);
  w.SetTimeFormat("%H:%M:%S");
  EXPECT_TRUE(std::regex_match(clf, std::regex(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\]@\d{1,3}/info - T: clf)")))
      << clf;
  // a new second gives a new time text even after the same second was formatted before
  LogMsg a(eLogInfo, 1000, "a"), b(eLogInfo, 1001, "b"), c(eLogInfo, 1000, "c");
  std::string ta = w.FormatForFile(a).substr(0, 8), tb = w.FormatForFile(b).substr(0, 8),
              tc = w.FormatForFile(c).substr(0, 8);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(ta, tc);
}

TEST(Log, CaptureGivesBackWhatItFound) {
  BackToStdout restore;
  auto& w = GetLogWriter();
  const std::string file = testing::TempDir() + "/zorv-log-before-capture.log";
  struct Case {
    const char* name;
    bool toFile;
    const char* level;
    bool running;
  };
  const Case cases[] = {{"stdout, stopped", false, "warn", false},
                        {"file, running", true, "error", true},
                        {"stdout, running", false, "info", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.Stop();
    if (c.toFile)
      w.UseFile(file);
    else
      w.UseStdout();
    w.SetLogLevelByName(c.level);
    const LogLevel level = w.GetLogLevel();
    if (c.running) w.Start();
    {
      LogCapture log;
      EXPECT_EQ(w.GetLogType(), eLogFile);
      EXPECT_EQ(w.GetLogLevel(), eLogDebug);
      EmitLogLine(eLogDebug, "T: captured");
      EXPECT_EQ(log.Count("T: captured"), 1);
    }
    EXPECT_EQ(w.GetLogType(), c.toFile ? eLogFile : eLogStdout);
    if (c.toFile) {
      EXPECT_EQ(w.GetLogFilePath(), file);
    }
    EXPECT_EQ(w.GetLogLevel(), level);
    EXPECT_EQ(w.IsRunning(), c.running);
  }
  w.Stop();
  w.SetLogLevelByName("info");
  std::remove(file.c_str());
}
