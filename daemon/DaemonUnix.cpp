/*
 * Moves the process to the background when asked, applies resource limits, claims the pid file,
 * and then runs the main loop. Start relies on options and a data directory that are already set
 * up, and hands over to the base class once the process-level steps have succeeded. Signals take
 * two steps: the handler only raises a flag in pendingSignals, and the loop later picks it up
 * through HandlePending and acts on it in HandleSignal. The loop ends when isRunning turns false
 * or the graceful countdown finishes.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "ClientContext.h"
#include "util/Config.h"
#include "Daemon.h"
#include "util/FS.h"
#include "StatusFile.h"
#include "util/Log.h"
#include "router/RouterContext.h"
#include "util/ThreadName.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace util {

volatile sig_atomic_t pendingSignals[kNumSignalFlags];

namespace {

// Only sets a flag, since logging or taking a lock is not allowed inside a signal handler. Repeats
// of one signal before the next pass merge into one.
void SignalHandler(int sig) {
  const int savedErrno = errno;
  if (sig > 0 && sig < kNumSignalFlags) pendingSignals[sig] = 1;
  errno = savedErrno;
}

// A failed start step: logged (the writer has not started: main writes the queued lines
// before the process ends) and written to standard error.
bool StartFailure(i2p::log::LogLevel level, const std::string& text) {
  LogPrint(level, "Daemon: ", text);
  // After daemon mode has pointed stderr at /dev/null, only the log line can still be seen.
  std::cerr << "zorv: " << text << std::endl;
  return false;
}

std::string ErrorText() { return std::strerror(errno); }

void ApplyOpenFilesLimit() {
  const uint16_t openfiles = i2p::config::GetOption<uint16_t>("limits.openfiles");
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (openfiles == 0) {
    LogPrint(eLogInfo, "Daemon: Using system limit in ", limit.rlim_cur, " max open files");
  } else if (openfiles > limit.rlim_max) {
    LogPrint(eLogError, "Daemon: limits.openfiles exceeds system limit: ", limit.rlim_max);
  } else {
    // Only the soft limit changes; the hard limit is passed back as it was read.
    limit.rlim_cur = openfiles;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      LogPrint(eLogError, "Daemon: Can't set max number of open files: ", ErrorText());
    else
      LogPrint(eLogInfo, "Daemon: Set max number of open files to ", openfiles, " (system limit is ", limit.rlim_max,
               ")");
  }
}

void ApplyCoreSizeLimit() {
  const uint32_t coresize = i2p::config::GetOption<uint32_t>("limits.coresize");
  if (!coresize) return;
  // Widened before multiplying: 4194304 * 1024 is 2^32, which would wrap to 0 in 32 bits.
  const uint64_t bytes = static_cast<uint64_t>(coresize) * 1024;
  struct rlimit limit;
  getrlimit(RLIMIT_CORE, &limit);
  if (bytes > limit.rlim_max) {
    LogPrint(eLogError, "Daemon: limits.coresize exceeds system limit: ", limit.rlim_max);
    return;
  }
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_CORE, &limit) != 0)
    LogPrint(eLogError, "Daemon: Can't set max size of coredump: ", ErrorText());
  else
    LogPrint(eLogInfo, "Daemon: Set max size of core files to ", coresize, "Kb");
}

}  // namespace

DaemonUnix& DaemonUnix::Instance() {
  static DaemonUnix instance;
  return instance;
}

void DaemonUnix::InstallSignalHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SignalHandler;
  sigemptyset(&sa.sa_mask);
  // System calls interrupted by a handled signal resume where the system allows it, instead of
  // failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGHUP, SIGUSR1, SIGABRT, SIGTERM, SIGINT, SIGPIPE}) sigaction(sig, &sa, nullptr);
  bool handleSigtstp = false;
  i2p::config::QueryOption("unix.handle_sigtstp", handleSigtstp);
  if (handleSigtstp) {
    sigaction(SIGTSTP, &sa, nullptr);
    sigaction(SIGCONT, &sa, nullptr);
  }
}

bool DaemonUnix::Start() {
  // The fork comes before the base Start launches components, because a child process keeps only
  // the calling thread.
  if (isDaemon) {
    const pid_t pid = fork();
    // _exit skips static destructors and stdio flushing, which would act on state the child also
    // holds.
    if (pid > 0) ::_exit(EXIT_SUCCESS);
    if (pid < 0) return StartFailure(eLogError, "Could not fork: " + ErrorText());
    // New files lose group write and all access for others: 0666 becomes 0640.
    umask(S_IWGRP | S_IRWXO);
    if (setsid() < 0) return StartFailure(eLogError, "Could not create process group.");
    if (chdir(i2p::fs::GetDataDirectory().c_str()) != 0) return StartFailure(eLogError, "Could not chdir: " + ErrorText());
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))
      LogPrint(eLogError, "Daemon: Could not redirect standard streams: ", ErrorText());
  }

  ApplyOpenFilesLimit();
  ApplyCoreSizeLimit();

  pidFilePath = i2p::config::GetOption<std::string>("pidfile");
  if (pidFilePath.empty()) pidFilePath = i2p::fs::JoinDataDir("zorv.pid");
  // Opened without O_TRUNC, so the pid of a process holding the lock survives a failed start.
  pidFileDescriptor = open(pidFilePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (pidFileDescriptor < 0)
    return StartFailure(eLogError, "Could not create pid file " + pidFilePath + ": " + ErrorText());
  // Taken after the fork because a child does not inherit lockf locks. F_TLOCK fails at once
  // instead of waiting.
  if (lockf(pidFileDescriptor, F_TLOCK, 0) < 0)
    return StartFailure(eLogError, "Could not lock pid file " + pidFilePath + ": " + ErrorText());
  char pid[16];
  const int len = std::snprintf(pid, sizeof(pid), "%d\n", getpid());
  // Without truncation, writing "99" over an old "12345" would leave "45" on a second line.
  if (ftruncate(pidFileDescriptor, 0) < 0 || write(pidFileDescriptor, pid, len) != len)
    return StartFailure(eLogCritical, "Could not write pidfile " + pidFilePath + ": " + ErrorText());

  gracefulSecondsLeft = 0;
  InstallSignalHandlers();
  return Daemon_Singleton::Start();
}

bool DaemonUnix::Stop() {
  // The files go first, while the log writer still runs; a pid file that cannot be removed does
  // not hold up the shutdown.
  RemoveStatusFile();
  try {
    i2p::fs::RemoveFile(pidFilePath);
  } catch (const std::filesystem::filesystem_error& e) {
    LogPrint(eLogError, "Daemon: Could not remove pid file ", pidFilePath, ": ", e.code().message());
  }
  return Daemon_Singleton::Stop();
}

void DaemonUnix::HandleSignal(int sig) {
  switch (sig) {
    case SIGHUP:
      LogPrint(eLogInfo, "Daemon: Got SIGHUP, reopening tunnel configuration...");
      i2p::client::context.Reload();
      break;
    case SIGUSR1:
      LogPrint(eLogInfo, "Daemon: Got SIGUSR1, reopening logs...");
      i2p::log::GetLogWriter().Reopen();
      break;
    case SIGINT:
      // The first SIGINT starts the countdown; a second one, or a first one when transit tunnels
      // are already refused, ends the loop directly.
      if (i2p::context.AcceptsTunnels() && !gracefulSecondsLeft) {
        i2p::context.SetAcceptsTunnels(false);
        gracefulSecondsLeft = kGracefulShutdownSeconds;
        LogPrint(eLogInfo, "Graceful shutdown after ", kGracefulShutdownSeconds, " seconds");
      } else
        isRunning = false;
      break;
    case SIGABRT:
    case SIGTERM:
      isRunning = false;
      break;
    case SIGPIPE:
      LogPrint(eLogInfo, "SIGPIPE received");
      break;
    case SIGTSTP:
      LogPrint(eLogInfo, "Daemon: Got SIGTSTP, disconnecting from network...");
      i2p::transport::transports.SetOnline(false);
      break;
    case SIGCONT:
      LogPrint(eLogInfo, "Daemon: Got SIGCONT, restoring connection to network...");
      i2p::transport::transports.SetOnline(true);
      break;
    default:
      break;
  }
}

bool DaemonUnix::HandlePending() {
  for (int sig = 1; sig < kNumSignalFlags; sig++) {
    if (pendingSignals[sig]) {
      // Cleared before handling, so the same signal arriving meanwhile is kept for the next pass.
      pendingSignals[sig] = 0;
      HandleSignal(sig);
    }
  }
  int32_t left = gracefulSecondsLeft;
  // The web console may cancel the countdown meanwhile: decrement only what is still there.
  while (left > 0 && !gracefulSecondsLeft.compare_exchange_weak(left, left - 1)) {
  }
  // Here left is the value before the decrement: 1 means the counter has just reached 0. A
  // cancelled countdown reloads left as 0 and skips this branch.
  if (left > 0 && (left - 1 == 0 || i2p::tunnel::tunnels.CountTransitTunnels() == 0)) {
    LogPrint(eLogInfo, "Graceful shutdown");
    return false;
  }
  return isRunning;
}

void DaemonUnix::Run() {
  SetThreadName("zorv-daemon");
  for (int second = 0; isRunning; second++) {
    // Counts passes, not clock time; the first pass writes the file immediately.
    if (second % kStatusFileSeconds == 0) WriteStatusFile();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!HandlePending()) break;
  }
}

}  // namespace util
}  // namespace i2p
