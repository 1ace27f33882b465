#ifndef ZORV_TESTS_LOG_CAPTURE_H
#define ZORV_TESTS_LOG_CAPTURE_H

// Sends the process-wide log to a file of its own while it lives, so a test can look at the
// lines a component wrote. Lines queued before it are drained to a scratch file first, so
// only the lines of the code under test are seen. When it goes, the log gets back the
// destination, level and running state it had before.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/Log.h"
#include "util/RateLimitedLog.h"

class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "debug") {
    static std::atomic<int> counter{0};
    m_Path = testing::TempDir() + "/zorv-log-capture-" + std::to_string(getpid()) + "-" +
             std::to_string(counter++) + ".log";
    m_Scratch = m_Path + ".old";
    std::remove(m_Path.c_str());
    // the rate-limited kinds start afresh: the capture sees the first line of each
    i2p::log::ResetRateLimitedLogs();
    auto& w = i2p::log::GetLogWriter();
    m_Destination = w.GetLogType();
    m_FilePath = w.GetLogFilePath();
    m_Level = w.GetLogLevel();
    m_WasRunning = w.IsRunning();
    w.Stop();
    w.UseFile(m_Scratch);
    w.Start();
    w.Stop();
    w.SetLogLevelByName(level);
    w.UseFile(m_Path);
    w.Start();
  }
  ~LogCapture() {
    auto& w = i2p::log::GetLogWriter();
    w.Stop();
    if (m_Destination == i2p::log::eLogFile)
      w.UseFile(m_FilePath);
    else
      w.UseStdout();  // syslog is never a test's destination
    i2p::log::g_LogLevel = m_Level;
    if (m_WasRunning) w.Start();
    std::remove(m_Path.c_str());
    std::remove(m_Scratch.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines written so far (the writer flushes after each batch).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream f(m_Path);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  // Stops the writer, so every line queued before is in the file, and returns them all.
  std::vector<std::string> StopAndRead() {
    i2p::log::GetLogWriter().Stop();
    return Lines();
  }

  // Stops the writer and returns everything written since the capture began.
  std::string Text() {
    std::string all;
    for (const auto& line : StopAndRead()) all += line + "\n";
    return all;
  }

  // Stops the writer and counts the lines holding the text.
  int Count(const std::string& text) { return int(Count(StopAndRead(), text)); }

  static size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // Waits (bounded) until a line holding the text has been written.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(Lines(), text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string m_Path;
  std::string m_Scratch;
  i2p::log::LogDestination m_Destination;
  std::string m_FilePath;
  i2p::log::LogLevel m_Level;
  bool m_WasRunning;
};

#endif
