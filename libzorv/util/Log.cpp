/*
 * Moves log lines from the threads that produce them to one writer thread and on to stdout, a file
 * or syslog. Enqueue adds a message to the queue, Run takes it out, and WriteMessage formats it
 * for the current destination. One mutex guards the queue, another the destination, its stream and
 * the cached time, so Enqueue does not wait for a line being written. Lines queued before Start
 * stay in the queue until the thread runs.
 */
#include "util/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "util/ThreadName.h"

namespace i2p {
namespace log {

std::atomic<LogLevel> g_LogLevel{eLogInfo};

// Indexed by LogLevel like the two tables below, so their orders must match the enum. The names
// must be lower case, because SetLogLevelByName compares them with lowered input.
const char* const g_LogLevelNames[eNumLogLevels] = {"none", "critical", "error", "warn", "info", "debug"};

namespace {
const char* const kLogColors[eNumLogLevels] = {"\033[1;32m", "\033[1;41m", "\033[1;31m",
                                               "\033[1;33m", "\033[1;36m", "\033[1;34m"};
const char* const kColorReset = "\033[0m";
const int kSyslogPriority[eNumLogLevels] = {LOG_CRIT, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};

// A number from 0 to 999, which fits the three digits of the syslog format; two threads may share
// one.
unsigned ThreadNumber(std::thread::id tid) {
  return static_cast<uint16_t>(std::hash<std::thread::id>{}(tid) % 1000);
}

// A level outside the enum counts as critical, which keeps the table lookups in bounds.
int LevelIndex(LogLevel l) { return (l < eLogNone || l >= eNumLogLevels) ? eLogCritical : l; }
}  // namespace

const char* LogLevelName(LogLevel level) { return g_LogLevelNames[LevelIndex(level)]; }

LogWriter::LogWriter()
    : m_Destination(eLogStdout),
      m_LastTimestamp(0),
      m_LastDateTime{},
      m_TimeFormat("%H:%M:%S"),
      m_IsRunning(false) {}

// Destroying a std::thread that is still joinable ends the process, so a running writer is stopped
// first.
LogWriter::~LogWriter() {
  if (m_Thread && m_Thread->joinable()) Stop();
}

// Built on the first call, so static initialisers elsewhere can use it before those of this file
// have run.
LogWriter& GetLogWriter() {
  static LogWriter writer;
  return writer;
}

// Constructed during static initialisation so lines can be emitted from main's first instruction.
static LogWriter& g_EarlyLogWriter = GetLogWriter();

void LogWriter::SetLogLevelByName(const std::string& name) {
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < eNumLogLevels; i++) {
    if (lower == g_LogLevelNames[i]) {
      g_LogLevel = static_cast<LogLevel>(i);
      EmitLogLine(eLogInfo, "Log: Logging level set to ", lower);
      return;
    }
  }
  EmitLogLine(eLogCritical, "Log: Unknown loglevel: ", lower);
}

// The caller must hold m_OutputMutex, which cannot be locked twice. When the file does not open,
// destination and path keep their values and m_LogStream stays null.
void LogWriter::UseFileLocked(const std::string& path) {
  m_LogStream = nullptr;
  // A new log file is readable by its owner only, whatever the process's umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
  // The descriptor served to create the file with the narrow mode; the stream below opens the
  // existing file and leaves its mode alone.
  if (fd >= 0) ::close(fd);
  auto os = std::make_shared<std::ofstream>(path, std::ofstream::out | std::ofstream::app);
  if (os->is_open()) {
    m_LogStream = os;
    m_LogFilePath = path;
    m_Destination = eLogFile;
  } else
    EmitLogLine(eLogCritical, "Log: Can't open file ", path);
}

void LogWriter::UseFile(const std::string& path) {
  std::lock_guard<std::mutex> l(m_OutputMutex);
  UseFileLocked(path);
}

void LogWriter::UseStdout() {
  std::lock_guard<std::mutex> l(m_OutputMutex);
  m_LogStream = nullptr;
  m_Destination = eLogStdout;
}

void LogWriter::UseSyslog(const std::string& ident, int facility) {
  // At level none the previous destination stays in use.
  if (GetLogLevel() == eLogNone) return;
  std::lock_guard<std::mutex> l(m_OutputMutex);
  m_Destination = eLogSyslog;
  m_LogStream = nullptr;
  static std::string s_Ident;  // openlog keeps the pointer
  s_Ident = ident;
  openlog(s_Ident.c_str(), LOG_CONS | LOG_PID, facility);
}

LogDestination LogWriter::GetLogType() const {
  std::lock_guard<std::mutex> l(m_OutputMutex);
  return m_Destination;
}

std::string LogWriter::GetLogFilePath() const {
  std::lock_guard<std::mutex> l(m_OutputMutex);
  return m_LogFilePath;
}

// Opens by path again, so once the file has been renamed, lines go to a new file under the old
// name.
void LogWriter::Reopen() {
  std::lock_guard<std::mutex> l(m_OutputMutex);
  if (m_Destination == eLogFile) UseFileLocked(m_LogFilePath);
}

void LogWriter::Start() {
  if (m_IsRunning) return;
  // Set before the thread exists; otherwise Run could find it false and leave after its first
  // pass.
  m_IsRunning = true;
  // Opened here, not on the writer's thread: when Start returns the destination is open (or
  // its failure logged), whatever the process does next with its descriptors.
  Reopen();
  m_Thread = std::make_unique<std::thread>(std::bind(&LogWriter::Run, this));
}

void LogWriter::Stop() {
  {
    // The flag changes under the queue lock so that it cannot fall between Run's check and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> l(m_QueueMutex);
    m_IsRunning = false;
  }
  m_QueueCond.notify_all();
  if (m_Thread) {
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread = nullptr;
  }
  // After the writer's last pass, so that no line reaches a closed destination (syslog would
  // reopen itself under another name).
  std::lock_guard<std::mutex> l(m_OutputMutex);
  if (m_Destination == eLogFile) {
    if (m_LogStream) m_LogStream->flush();
  } else if (m_Destination == eLogSyslog)
    closelog();
}

void LogWriter::Enqueue(std::shared_ptr<LogMsg> msg) {
  {
    std::lock_guard<std::mutex> l(m_QueueMutex);
    m_Queue.push_back(std::move(msg));
  }
  m_QueueCond.notify_one();
}

void LogWriter::Run() {
  i2p::util::SetThreadName("Logging");
  // Each pass drains the queue; the stop is seen only after a pass, so every line queued
  // before Stop is written.
  for (;;) {
    for (;;) {
      std::shared_ptr<LogMsg> msg;
      {
        std::lock_guard<std::mutex> l(m_QueueMutex);
        if (m_Queue.empty()) break;
        msg = std::move(m_Queue.front());
        m_Queue.pop_front();
      }
      WriteMessage(msg);
    }
    {
      std::lock_guard<std::mutex> l(m_OutputMutex);
      if (m_LogStream) m_LogStream->flush();
    }
    std::unique_lock<std::mutex> l(m_QueueMutex);
    // A line may have arrived since the pass ended, so the queue is checked again under the lock
    // before leaving.
    if (!m_IsRunning && m_Queue.empty()) break;
    m_QueueCond.wait(l, [this] { return !m_Queue.empty() || !m_IsRunning; });
  }
}

// Formats again when the second changes and otherwise returns the cached text. The buffer is a
// member, so the caller must hold m_OutputMutex and use the result before the next call.
const char* LogWriter::FormatTime(std::time_t t) {
  if (t != m_LastTimestamp || !m_LastDateTime[0]) {
    struct tm tm;
    localtime_r(&t, &tm);
    if (!strftime(m_LastDateTime, sizeof(m_LastDateTime), m_TimeFormat.c_str(), &tm)) m_LastDateTime[0] = 0;
    m_LastTimestamp = t;
  }
  return m_LastDateTime;
}

// Gives lines such as "12:00:05@37/warn - text", and needs m_OutputMutex held because of
// FormatTime.
std::string LogWriter::FormatForFile(const LogMsg& msg) {
  std::string s = FormatTime(msg.timestamp);
  s += '@';
  s += std::to_string(ThreadNumber(msg.tid));
  s += '/';
  s += LogLevelName(msg.level);
  s += " - ";
  s += msg.text;
  return s;
}

void LogWriter::WriteMessage(const std::shared_ptr<LogMsg>& msg) {
  const unsigned number = ThreadNumber(msg->tid);
  const int lvl = LevelIndex(msg->level);
  std::lock_guard<std::mutex> l(m_OutputMutex);
  switch (m_Destination) {
    case eLogSyslog:
      // The text goes in as an argument, so a percent sign in it is not read as a format.
      syslog(kSyslogPriority[lvl], "[%03u] %s", number, msg->text.c_str());
      break;
    case eLogFile:
      // The stream is null after a failed open; the line is then dropped.
      if (!m_LogStream) return;
      *m_LogStream << FormatForFile(*msg) << std::endl;
      break;
    case eLogStdout:
    default:
      std::cout << FormatTime(msg->timestamp) << "@" << number << "/" << kLogColors[lvl] << g_LogLevelNames[lvl]
                << kColorReset << " - " << msg->text << std::endl;
      break;
  }
}

}  // namespace log
}  // namespace i2p
