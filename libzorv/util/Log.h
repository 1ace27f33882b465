#ifndef ZORV_LOG_H
#define ZORV_LOG_H

// The process-wide log writer. Any thread emits a line with EmitLogLine; the line is
// formatted on the caller's thread and queued; the "Logging" thread writes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

namespace i2p {
namespace log {

enum LogLevel : int32_t {
  eLogNone = 0,
  eLogCritical = 1,
  eLogError = 2,
  eLogWarning = 3,
  eLogInfo = 4,
  eLogDebug = 5,
  eNumLogLevels
};

enum LogDestination { eLogStdout = 0, eLogFile, eLogSyslog };

struct LogMsg {
  LogMsg(LogLevel lvl, std::time_t ts, std::string&& txt)
      : timestamp(ts), text(std::move(txt)), level(lvl), tid(std::this_thread::get_id()) {}
  const std::time_t timestamp;
  const std::string text;
  const LogLevel level;
  const std::thread::id tid;
};

class LogWriter {
 public:
  LogWriter();
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  LogLevel GetLogLevel() const;
  // Under the output lock: the log thread rewrites both when it reopens the file.
  LogDestination GetLogType() const;
  std::string GetLogFilePath() const;
  void SetLogLevelByName(const std::string& name);
  void UseFile(const std::string& path);
  void UseSyslog(const std::string& ident, int facility);
  void SetTimeFormat(const std::string& format) { m_TimeFormat = format; }
  void Reopen();
  void Start();
  void Stop();
  bool IsRunning() const { return m_IsRunning; }
  void Enqueue(std::shared_ptr<LogMsg> msg);

  // Test hook: formats one line exactly as the file destination writes it.
  std::string FormatForFile(const LogMsg& msg);
  // Test hook: makes standard output the destination again (a capture puts back what it found).
  void UseStdout();

 private:
  void Run();
  void WriteMessage(const std::shared_ptr<LogMsg>& msg);
  const char* FormatTime(std::time_t t);
  void UseFileLocked(const std::string& path);

  LogDestination m_Destination;
  std::shared_ptr<std::ostream> m_LogStream;
  std::string m_LogFilePath;
  std::time_t m_LastTimestamp;
  char m_LastDateTime[64];
  std::list<std::shared_ptr<LogMsg>> m_Queue;
  std::mutex m_QueueMutex;
  std::condition_variable m_QueueCond;
  mutable std::mutex m_OutputMutex;  // guards the stream and destination against replacement while writing
  std::string m_TimeFormat;
  std::atomic<bool> m_IsRunning;
  std::unique_ptr<std::thread> m_Thread;
};

LogWriter& GetLogWriter();

// The writer's current level, read by every emitting thread: a plain load, so that a line
// above the level costs one comparison.
extern std::atomic<LogLevel> g_LogLevel;

inline bool IsLevelEnabled(LogLevel level) { return level <= g_LogLevel.load(std::memory_order_relaxed); }

inline LogLevel LogWriter::GetLogLevel() const { return g_LogLevel.load(std::memory_order_relaxed); }

const char* LogLevelName(LogLevel level);

// Level names in the order of their values, for option checks and the console.
extern const char* const g_LogLevelNames[eNumLogLevels];

// Formats and queues a line that passed the level check; kept out of the callers' hot paths.
template <typename... TArgs>
[[gnu::cold, gnu::noinline]] void FormatAndEnqueue(LogLevel level, const TArgs&... args) noexcept {
  try {
    std::stringstream ss;
    (ss << ... << args);
    GetLogWriter().Enqueue(std::make_shared<LogMsg>(level, std::time(nullptr), ss.str()));
  } catch (...) {
    // a line that cannot be formatted or allocated is lost, never thrown to the caller
  }
}

template <typename... TArgs>
inline void EmitLogLine(LogLevel level, TArgs&&... args) noexcept {
  if (!IsLevelEnabled(level)) return;
  FormatAndEnqueue(level, args...);
}

}  // namespace log
}  // namespace i2p

// Short spellings used across the code base.
using i2p::log::eLogCritical;
using i2p::log::eLogDebug;
using i2p::log::eLogError;
using i2p::log::eLogInfo;
using i2p::log::eLogNone;
using i2p::log::eLogWarning;

template <typename... TArgs>
inline void LogPrint(i2p::log::LogLevel level, TArgs&&... args) noexcept {
  i2p::log::EmitLogLine(level, std::forward<TArgs>(args)...);
}

#endif
