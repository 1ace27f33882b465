#ifndef ZORV_DAEMON_H
#define ZORV_DAEMON_H

// The daemon object: initialises the router from its options, starts every component in
// order, runs the main loop and stops the components in reverse order.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

namespace i2p {
namespace util {

struct Daemon_Singleton_Private;

class Daemon_Singleton {
 public:
  virtual bool Init(int argc, char* argv[]);
  virtual bool Start();
  virtual bool Stop();
  virtual void Run() {}
  virtual int32_t GracefulSecondsLeft() { return 0; }
  virtual ~Daemon_Singleton();

  bool isDaemon = false;
  std::atomic<bool> isRunning{true};

 protected:
  Daemon_Singleton();

 private:
  std::unique_ptr<Daemon_Singleton_Private> d;
};

class DaemonUnix : public Daemon_Singleton {
 public:
  static DaemonUnix& Instance();

  bool Start() override;
  bool Stop() override;
  void Run() override;
  int32_t GracefulSecondsLeft() override { return gracefulSecondsLeft; }

  // One pass of the main loop after its one-second sleep: acts on the signals that arrived,
  // counts a graceful shutdown down. False when the loop is to end.
  bool HandlePending();
  // Installs the handler for the signals the main loop acts on.
  void InstallSignalHandlers();

  std::atomic<int32_t> gracefulSecondsLeft{0};

 private:
  DaemonUnix() = default;
  void HandleSignal(int sig);

  std::string pidFilePath;
  int pidFileDescriptor = -1;
};

// Flags of the signals that arrived and were not handled yet, by signal number.
constexpr int kNumSignalFlags = 32;
extern volatile sig_atomic_t pendingSignals[kNumSignalFlags];
// Seconds a graceful shutdown waits at most for transit tunnels to end.
constexpr int32_t kGracefulShutdownSeconds = 600;

// The lock file of the data directory: a second router on the directory is refused.
constexpr char kDataDirLockFile[] = "zorv.lock";

// Removes the data directory (and the parents of it) that this start created, when it
// created one; for a start that fails. Nothing when the directory was there before.
void RemoveNewDataDir();

// Writes every log line queued so far (the writer may not have started) and stops the writer;
// for a start-up that fails.
void FlushLog();

// The `bandwidth` option applied to the router context (the empty text picks the class from
// the floodfill flag and the hardware threads).
void ApplyBandwidthOption(const std::string& bandwidth, bool floodfill, unsigned hardwareThreads);

}  // namespace util
}  // namespace i2p

#endif
