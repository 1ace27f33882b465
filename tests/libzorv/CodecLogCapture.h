#ifndef ZORV_TESTS_CODEC_LOG_CAPTURE_H
#define ZORV_TESTS_CODEC_LOG_CAPTURE_H

// Collects the log lines written while it lives: lines queued before it are drained to a
// scratch file first, so only the lines of the code under test are seen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Log.h"

class CodecLogCapture {
 public:
  explicit CodecLogCapture(const char* level = "debug") {
    static std::atomic<int> counter{0};
    std::string base = testing::TempDir() + "/zorv-codec-log-" + std::to_string(getpid()) + "-" +
                       std::to_string(counter++);
    m_Scratch = base + ".old";
    m_Path = base + ".log";
    auto& w = i2p::log::GetLogWriter();
    w.Stop();
    w.UseFile(m_Scratch);
    w.Start();
    w.Stop();
    std::remove(m_Path.c_str());
    w.SetLogLevelByName(level);
    w.UseFile(m_Path);
    w.Start();
  }
  ~CodecLogCapture() {
    i2p::log::GetLogWriter().Stop();
    std::remove(m_Path.c_str());
    std::remove(m_Scratch.c_str());
  }
  CodecLogCapture(const CodecLogCapture&) = delete;
  CodecLogCapture& operator=(const CodecLogCapture&) = delete;

  // Stops the writer and returns everything written since the capture began.
  std::string Text() {
    i2p::log::GetLogWriter().Stop();
    std::ifstream f(m_Path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Number of lines holding text.
  int Count(const std::string& text) {
    std::istringstream all(Text());
    std::string line;
    int n = 0;
    while (std::getline(all, line))
      if (line.find(text) != std::string::npos) n++;
    return n;
  }

 private:
  std::string m_Path, m_Scratch;
};

#endif
