// Shared by the proxy's tests: helper processes on loopback, a test certificate authority,
// a fake clock, an in-memory data channel and peer connection, and a log capture.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "common/Log.h"
#include "lib/DataChannel.h"

// POSIX leaves it to the program to declare this. Both spawn calls below pass it on, so children
// inherit variables set through ScopedEnv.
extern char** environ;

namespace glimmet::test {

// The folder from which RelayTest starts relay.py and connect_proxy.py.
inline std::string SourceDir() { return std::string(ZORV_SOURCE_DIR) + "/tests/proxy"; }

// A fresh folder under the build tree, removed at the end.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer ending in a null
  // byte rather than the string itself.
  TempDir() {
    std::string tmpl = std::string(ZORV_BINARY_DIR) + "/proxy-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty string, not an error. Callers lean on this while a
// helper has not yet written its record.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a program, waits for it (at most timeout) and returns its exit status.
inline int RunProgram(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  // The pointers refer into argv, which has to stay alive through the spawn. argv[0] must be a
  // path, because posix_spawn does not search PATH.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the child's output and error streams to /dev/null so that its messages do not mix with
  // the test's own output.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // -1 stands for a failed start, a timeout or death by a signal; it cannot be confused with an
  // exit status, which lies between 0 and 255.
  if (rc != 0) return -1;
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running, so the loop can look at the
  // deadline every 10 ms.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // A blocking wait after SIGKILL collects the child, which would otherwise remain as a
      // zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A helper process that prints "READY <port>" when it listens; killed on destruction.
class HelperProcess {
 public:
  // Starts the child with its standard output on a pipe and blocks until the first full line
  // arrives, so a constructed object has a port that can be dialled.
  HelperProcess(const std::vector<std::string>& argv, std::chrono::seconds startTimeout = std::chrono::seconds(20)) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or read would not report end of file when
    // the child dies early.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    out_ = fds[0];
    std::string line;
    auto end = std::chrono::steady_clock::now() + startTimeout;
    // A read may return only part of the line, so pieces are joined until a line break appears; a
    // timeout, end of file or error leaves the loop early.
    while (line.find('\n') == std::string::npos) {
      // Worked out afresh from a fixed end time, so output arriving in small pieces cannot stretch
      // the start timeout.
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      char c[256];
      ssize_t n = read(out_, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    if (line.rfind("READY ", 0) != 0) {
      // A destructor does not run for an object whose constructor throws, so the child and the
      // pipe are released here by hand.
      Stop();
      throw std::runtime_error("helper did not start: " + argv[1] + " said: " + line);
    }
    // Skips the six characters of "READY "; stoi stops at the line break, so "READY 50123\n" gives
    // 50123.
    port_ = std::stoi(line.substr(6));
  }
  ~HelperProcess() { Stop(); }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  int Port() const { return port_; }

  // Asks with SIGTERM, waits up to 200 times 10 ms, about two seconds, and then kills. Both
  // handles are reset to -1, so a second call, such as the destructor's, does nothing.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // If the loop has already collected the child, this call returns -1 rather than 0, so
      // SIGKILL goes only to a child that is still running.
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// A certificate authority made for the test with the openssl command, and a server
// certificate for localhost and 127.0.0.1 (or other names) signed by it.
class TestCA {
 public:
  // Keeps a reference to the folder, which must therefore outlive this object. The name also forms
  // the file names, so two authorities in one folder need different names.
  explicit TestCA(const TempDir& dir, const std::string& name = "ca") : dir_(dir), name_(name) {
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             KeyFile(), "-out", CertFile(), "-days", "2", "-subj", "/CN=glimmet test " + name});
  }
  std::string CertFile() const { return dir_.File(name_ + ".pem"); }
  std::string KeyFile() const { return dir_.File(name_ + ".key"); }

  // Writes <name>.pem and <name>.key; altNames like "DNS:localhost,IP:127.0.0.1".
  void IssueServer(const std::string& name, const std::string& altNames) const {
    std::string ext = dir_.File(name + ".ext");
    // The temporary stream is closed at the end of this statement, so the extension file is
    // complete before openssl reads it.
    std::ofstream(ext) << "subjectAltName=" << altNames
                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // Two steps: a key with a signing request, then the authority's signature, which takes the
    // alternative names from the extension file.
    Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir_.File(name + ".key"), "-out", dir_.File(name + ".csr"), "-subj", "/CN=" + name});
    Openssl({"x509", "-req", "-in", dir_.File(name + ".csr"), "-CA", CertFile(), "-CAkey", KeyFile(),
             "-CAcreateserial", "-out", dir_.File(name + ".pem"), "-days", "2", "-extfile", ext});
  }

 private:
  // Takes the arguments by value because it puts the program's path in front; after that args[1]
  // is the subcommand, so a failure reads "openssl req failed".
  static void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    if (RunProgram(args) != 0) throw std::runtime_error("openssl " + args[1] + " failed");
  }
  const TempDir& dir_;
  std::string name_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so it has to outlive the object; string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // Tells a variable that was unset from one that was set but empty, so that the destructor
    // restores the right one of the two.
    had_ = std::getenv(name) != nullptr;
    setenv(name, value.c_str(), 1);
  }
  // Objects for the same variable must end in reverse order of their making, as nested locals do;
  // each then puts back the value the one before it had set.
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Collects the proxy's log lines.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(m_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  // The sink holds a bare pointer to this object, so it is replaced before the members it uses are
  // destroyed.
  ~LogCapture() { SetLogSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Lines logged before the call count too, because the condition is tested before the first wait.
  // Returns false if the timeout passes without a match.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A clock that moves only when the test advances it; due timers run on the test's thread.
class FakeClock : public Clock {
 public:
  // Holds a plain pointer to the clock, which must outlive its timers. Stop returns true only if
  // the timer was still pending, and false once it has run or been stopped.
  class FakeTimer : public Timer {
   public:
    FakeTimer(FakeClock* c, uint64_t id) : clock_(c), id_(id) {}
    bool Stop() override { return clock_->Remove(id_); }

   private:
    FakeClock* clock_;
    uint64_t id_;
  };

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    std::lock_guard<std::mutex> lk(m_);
    // Ids grow with each call, so the map is ordered by the time of arming.
    uint64_t id = ++next_;
    pending_[id] = Entry{now_ + d, std::move(f)};
    return std::make_shared<FakeTimer>(this, id);
  }

  Duration Now() override {
    std::lock_guard<std::mutex> lk(m_);
    return now_;
  }

  // The timers that have run so far.
  uint64_t Fired() {
    std::lock_guard<std::mutex> lk(m_);
    return fired_;
  }

  // Moves the time on by d, running every timer that falls due, in time order.
  void Advance(Duration d) {
    Duration target;
    {
      std::lock_guard<std::mutex> lk(m_);
      target = now_ + d;
    }
    // Looks through the pending timers again on each round, since a callback may have armed or
    // stopped some in the meantime.
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> lk(m_);
        auto best = pending_.end();
        // The strict comparison keeps the lowest id among timers due at the same moment, so they
        // run in the order they were armed. A timer due exactly at the target still runs.
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
          if (it->second.at <= target && (best == pending_.end() || it->second.at < best->second.at)) best = it;
        if (best == pending_.end()) {
          now_ = target;
          return;
        }
        // The time is set to the timer's own due time before it runs, so timers armed inside the
        // callback count from there. One that re-arms itself every second runs three times in
        // Advance(3s).
        now_ = best->second.at;
        f = std::move(best->second.f);
        pending_.erase(best);
        ++fired_;
      }
      // Called with the lock released, because the callback may itself use AfterFunc, Stop or Now,
      // which take the same mutex.
      f();
    }
  }

  // The waits of the pending timers, from now.
  std::vector<Duration> PendingWaits() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<Duration> out;
    // The order is that of arming, not of falling due.
    for (auto& [id, e] : pending_) out.push_back(e.at - now_);
    return out;
  }

 private:
  bool Remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(m_);
    return pending_.erase(id) > 0;
  }
  struct Entry {
    Duration at;
    std::function<void()> f;
  };
  std::mutex m_;
  Duration now_{0};
  uint64_t next_ = 0;
  uint64_t fired_ = 0;
  std::map<uint64_t, Entry> pending_;
};

// An in-memory data channel: sent messages are kept; the test drains the buffered amount.
class MemoryDataChannel : public DataChannel {
 public:
  std::string Label() const override { return "test"; }
  uint16_t ID() const override { return 1; }
  // Keeps a copy of each message with its boundaries. After Close it returns an error and records
  // nothing.
  Error Send(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lk(m_);
    if (closed_) return Error("data channel closed");
    sent_.emplace_back(data.begin(), data.end());
    buffered_ += data.size();
    cv_.notify_all();
    return Error();
  }
  uint64_t BufferedAmount() const override {
    std::lock_guard<std::mutex> lk(m_);
    return buffered_;
  }
  void SetBufferedAmountLowThreshold(uint64_t t) override {
    std::lock_guard<std::mutex> lk(m_);
    threshold_ = t;
  }
  void OnBufferedAmountLow(std::function<void()> f) override {
    std::lock_guard<std::mutex> lk(m_);
    onLow_ = std::move(f);
  }
  void OnOpen(std::function<void()> f) override { onOpen_ = std::move(f); }
  void OnClose(std::function<void()> f) override {
    std::lock_guard<std::mutex> lk(m_);
    onClose_ = std::move(f);
  }
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> f) override { onMessage_ = std::move(f); }
  Error Close() override {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (closed_) return Error();
      closed_ = true;
      // The handler is moved out under the lock and called after it is released, so it may use the
      // channel again. A repeated Close returns early, so the handler runs at most once.
      f = std::move(onClose_);
    }
    if (f) f();
    return Error();
  }

  // As the transport takes bytes: lowers the buffered amount and signals when it falls
  // to the threshold.
  void Drain(uint64_t n) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lk(m_);
      uint64_t before = buffered_;
      buffered_ = n > buffered_ ? 0 : buffered_ - n;
      // Signals only on the way down across the threshold: with a threshold of 100 and 150
      // buffered, Drain(60) signals at 90, and a further Drain(10) does not. The callback is
      // copied, as it can be needed again.
      if (before > threshold_ && buffered_ <= threshold_) f = onLow_;
    }
    if (f) f();
  }
  // Sets the amount directly, without calling the low-amount callback even if this crosses the
  // threshold.
  void SetBuffered(uint64_t n) {
    std::lock_guard<std::mutex> lk(m_);
    buffered_ = n;
  }
  // A message from the client, through the message callback.
  void Deliver(std::span<const uint8_t> data, bool isString = false) { onMessage_(data, isString); }
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard<std::mutex> lk(m_);
    return sent_;
  }
  std::string SentBytes() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out;
    for (auto& m : sent_) out.append(m.begin(), m.end());
    return out;
  }
  // Counts bytes over all messages, so the caller need not know how the data was split. Returns at
  // once if enough has already been sent.
  bool WaitSentBytes(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t total = 0;
      for (auto& m : sent_) total += m.size();
      return total >= n;
    });
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(m_);
    return closed_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t buffered_ = 0;
  uint64_t threshold_ = 0;
  std::vector<std::vector<uint8_t>> sent_;
  std::function<void()> onLow_, onOpen_, onClose_;
  std::function<void(std::span<const uint8_t>, bool)> onMessage_;
};

// A peer connection with a fixed answer as its local description; the remote one comes from the
// constructor, and an empty string means there is none.
class MemoryPeerConnection : public PeerConnection {
 public:
  explicit MemoryPeerConnection(std::shared_ptr<MemoryDataChannel> dc, std::string remoteSdp = "")
      : dc_(std::move(dc)), remote_(std::move(remoteSdp)) {}
  std::optional<util::SessionDescription> LocalDescription() const override {
    return util::SessionDescription{"answer", "v=0\r\n"};
  }
  std::optional<util::SessionDescription> RemoteDescription() const override {
    if (remote_.empty()) return std::nullopt;
    return util::SessionDescription{"offer", remote_};
  }
  Error Close() override {
    // Counts every call, repeated ones included, so a test can demand exactly one close. The data
    // channel is closed along with it, which runs its close handler.
    closes_++;
    if (dc_) dc_->Close();
    return Error();
  }
  int Closes() const { return closes_; }

 private:
  std::shared_ptr<MemoryDataChannel> dc_;
  std::string remote_;
  std::atomic<int> closes_{0};
};

}  // namespace glimmet::test
