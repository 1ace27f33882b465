#ifndef ZORV_TESTS_LIVE_LOCAL_NET_H
#define ZORV_TESTS_LIVE_LOCAL_NET_H

// The harness of the live tests: one run of scripts/localnet.sh with the routers of
// LiveRouter.cpp, their remote control and the files they write.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv_live {

using namespace std::chrono_literals;

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline int PortOf(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }
inline std::string HostOf(const std::string& endpoint) { return endpoint.substr(0, endpoint.rfind(':')); }

// A loopback TCP connection to "HOST:PORT" with send and receive time-outs; -1 on failure.
inline int Dial(const std::string& endpoint, int timeoutMs) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(PortOf(endpoint)));
  inet_pton(AF_INET, HostOf(endpoint).c_str(), &a.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// One run of scripts/localnet.sh; stopped (Ctrl-C, as a user does) when it goes.
class LocalNet {
 public:
  // The routers log at debug level (the tests read some of those lines) unless debug is off;
  // an extra "--bin" runs another program than the tests' router. prepare runs on the empty
  // folder before the script starts (files the routers read at their first start).
  LocalNet(int n, std::vector<std::string> extra, const std::string& name, bool debug = true,
           const std::function<void(const LocalNet&)>& prepare = nullptr)
      : m_N(n) {
    static int counter = 0;
    m_Dir = testing::TempDir() + "/localnet-" + name + "-" + std::to_string(getpid()) + "-" +
            std::to_string(counter++);
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    // A range of 200 ports held for this network's life, so networks of tests running side by
    // side never share one; all below the system's range of ephemeral ports (32768 and up).
    const int base = 20000 + AcquirePortSlot() * 200;
    m_BasePort = base;
    if (prepare) prepare(*this);
    std::vector<std::string> args = {"/bin/bash", std::string(ZORV_SOURCE_DIR) + "/scripts/localnet.sh",
                                     std::to_string(n), "--dir", m_Dir, "--base-port", std::to_string(base),
                                     "--status", "0", "--bin", LIVE_ROUTER_BIN};
    if (debug) args.push_back("--debug");
    // "{spare:K}" in an argument stands for SparePort(K), known only now
    for (auto a : extra) {
      for (size_t at; (at = a.find("{spare:")) != std::string::npos;) {
        const size_t end = a.find('}', at);
        if (end == std::string::npos) break;
        a.replace(at, end - at + 1, std::to_string(SparePort(std::stoi(a.substr(at + 7, end - at - 7)))));
      }
      args.push_back(a);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (m_Dir + "/localnet.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&m_Pid, argv[0], &actions, &attr, argv.data(), environ) != 0) m_Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~LocalNet() {
    Stop();
    if (m_SlotFd >= 0) close(m_SlotFd);
  }
  LocalNet(const LocalNet&) = delete;
  LocalNet& operator=(const LocalNet&) = delete;

  // Waits until every router runs with the others' records; fills the ident hashes.
  bool WaitReady(std::chrono::milliseconds limit = 120s) {
    const bool ready = WaitUntil(
        [this] {
          for (auto& l : ReadLines(m_Dir + "/localnet.out"))
            if (l == "localnet: ready") return true;
          return !Running();
        },
        limit);
    if (!ready || !Running()) return false;
    for (auto& l : ReadLines(m_Dir + "/routers.txt")) {
      std::istringstream words(l);
      std::string name, addr, hash;
      words >> name >> addr >> hash;
      m_Hashes.push_back(hash);
    }
    return int(m_Hashes.size()) == m_N;
  }

  bool Running() {
    if (m_Pid <= 0) return false;
    int status = 0;
    if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
      m_Pid = -1;
      m_ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // The exit status of a run that ended by itself (-1 while it runs or when it was stopped).
  int ExitStatus() const { return m_ExitStatus; }
  std::vector<std::string> Output() const { return ReadLines(m_Dir + "/localnet.out"); }

  void Stop() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGINT);
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(m_Pid, &status, WNOHANG) == m_Pid; }, 40s);
    if (!ended) {
      kill(-m_Pid, SIGKILL);
      waitpid(m_Pid, &status, 0);
    }
    m_Pid = -1;
    ExpectNoSanitizerReports();
  }

  // Every router runs under the sanitizers; a report (a memory error at any time, a leak at
  // its end) fails the test even where the test itself never looks at that router's output.
  void ExpectNoSanitizerReports() const {
    for (int i = 1; i <= m_N; i++)
      for (const auto& l : ReadLines(RouterDir(i) + "/stdout.log"))
        if (l.find("ERROR: AddressSanitizer") != std::string::npos ||
            l.find("ERROR: LeakSanitizer") != std::string::npos || l.find("runtime error:") != std::string::npos) {
          ADD_FAILURE() << "r" << i << ": " << l << "\nsee " << RouterDir(i) << "/stdout.log";
          break;
        }
  }

  // Router i counts from 1.
  const std::string& Hash(int i) const { return m_Hashes.at(size_t(i - 1)); }
  std::string RouterDir(int i) const { return m_Dir + "/r" + std::to_string(i); }
  void Command(int i, const std::string& line) {
    std::ofstream(RouterDir(i) + "/live-commands.txt", std::ios::app) << line << "\n";
  }
  std::vector<std::string> Received(int i) const { return ReadLines(RouterDir(i) + "/live-received.txt"); }
  // The version of router i's established session with router `with`, or -1.
  int SessionVersion(int i, int with) const {
    for (auto& l : ReadLines(RouterDir(i) + "/live-status.txt"))
      if (l.rfind(Hash(with) + " established ", 0) == 0) return std::stoi(l.substr(Hash(with).size() + 13));
    return -1;
  }
  bool Established(int i, int with) const { return SessionVersion(i, with) >= 0; }
  // The versions of every established session router i has seen with router `with`.
  std::vector<int> SessionsSeen(int i, int with) const {
    std::vector<int> versions;
    for (auto& l : ReadLines(RouterDir(i) + "/live-sessions.txt"))
      if (l.rfind(Hash(with) + " ", 0) == 0) versions.push_back(std::stoi(l.substr(Hash(with).size() + 1)));
    return versions;
  }
  std::vector<std::string> Cycles(int i) const { return ReadLines(RouterDir(i) + "/live-cycles.txt"); }
  const std::string& Dir() const { return m_Dir; }
  // Ports of the network's range that no router uses (k from 0 to 39), for the tests' own
  // servers and listeners: routers take base + 20 i .. + 9, clear of these for up to 7 routers.
  int SparePort(int k) const { return m_BasePort + 160 + k; }

 private:
  // One of 60 port ranges, held through an exclusive lock on its lock file (released when the
  // descriptor closes, also when the test process dies).
  int AcquirePortSlot() {
    for (int k = 0; k < 60; k++) {
      const int slot = int((getpid() + k) % 60);
      const std::string path = "/tmp/zorv-localnet-ports-" + std::to_string(slot) + ".lock";
      const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        m_SlotFd = fd;
        return slot;
      }
      close(fd);
    }
    return int(getpid() % 60);
  }

  int m_N;
  int m_SlotFd = -1;
  int m_BasePort = 0;
  pid_t m_Pid = -1;
  int m_ExitStatus = -1;
  std::string m_Dir;
  std::vector<std::string> m_Hashes;
};

}  // namespace zorv_live

#endif
