// Live tests: small networks of our own routers on 127.0.0.x, started with scripts/localnet.sh
// (the routers are ferrowyn with the remote control of LiveRouter.cpp). Each test bounds its
// waits and stops its network; the folder with every log is kept under the test's temporary
// directory and named in a failure.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

namespace {

using namespace std::chrono_literals;

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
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
  LocalNet(int n, std::vector<std::string> extra, const std::string& name) : m_N(n) {
    static int counter = 0;
    m_Dir = testing::TempDir() + "/localnet-" + name + "-" + std::to_string(getpid()) + "-" +
            std::to_string(counter++);
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    // Ports derived from the process id, so tests running side by side do not collide; all
    // below the system's range of ephemeral ports (32768 and up).
    const int base = 20000 + int(getpid() % 60) * 200;
    std::vector<std::string> args = {"/bin/bash", std::string(ZORV_SOURCE_DIR) + "/scripts/localnet.sh",
                                     std::to_string(n), "--dir", m_Dir, "--base-port", std::to_string(base),
                                     "--status", "0", "--bin", LIVE_ROUTER_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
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
  ~LocalNet() { Stop(); }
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
      return false;
    }
    return true;
  }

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

 private:
  int m_N;
  pid_t m_Pid = -1;
  std::string m_Dir;
  std::vector<std::string> m_Hashes;
};

TEST(LocalNet, ThousandMessagesOverNTCP2ArriveInOrder) {
  LocalNet net(2, {"--no-ssu2"}, "order");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  net.Command(1, "watch " + net.Hash(2));
  net.Command(2, "watch " + net.Hash(1));
  // Messages wait for a session in a queue of at most 150; the session comes first.
  net.Command(1, "connect " + net.Hash(2));
  ASSERT_TRUE(WaitUntil([&] { return net.Established(1, 2) && net.Established(2, 1); }, 30s)) << net.Dir();
  net.Command(1, "send " + net.Hash(2) + " 1000");
  EXPECT_TRUE(WaitUntil([&] { return net.Received(2).size() >= 1000; }, 60s))
      << net.Received(2).size() << " arrived; " << net.Dir();
  const auto received = net.Received(2);
  ASSERT_EQ(received.size(), 1000u) << net.Dir();
  for (size_t i = 0; i < received.size(); i++) ASSERT_EQ(received[i], std::to_string(i)) << net.Dir();
  EXPECT_TRUE(net.Established(1, 2) && net.Established(2, 1)) << net.Dir();
}

TEST(LocalNet, HybridHandshakeTakenThreeTimesInFour) {
  LocalNet net(2, {"--no-ssu2", "--set", "ntcp2.version=4"}, "hybrid");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  constexpr int kCycles = 200;
  net.Command(1, "cycle " + net.Hash(2) + " " + std::to_string(kCycles));
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto c = net.Cycles(1);
        return !c.empty() && c.back() == "done";
      },
      150s))
      << net.Dir();
  int hybrid = 0, standard = 0, other = 0;
  for (auto& l : net.Cycles(1)) {
    if (l == "done") continue;
    if (l == "4")
      hybrid++;
    else if (l == "2")
      standard++;
    else
      other++;
  }
  EXPECT_EQ(hybrid + standard, kCycles) << net.Dir();
  EXPECT_EQ(other, 0) << net.Dir();
  // one draw in four falls back to the standard handshake: 150 expected, 5 standard
  // deviations (6.1 each) either way
  EXPECT_GE(hybrid, 120) << standard << " standard; " << net.Dir();
  EXPECT_LE(hybrid, 180) << standard << " standard; " << net.Dir();
}

// Versions 2 to 5 against each other: every pair connects, with the hybrid only when both
// ends run one, and then in the responder's variant. The lower-numbered router dials (the
// network's own traffic may dial first either way); the second network reverses the versions.
TEST(LocalNet, EveryVersionPairConnects) {
  for (bool reversed : {false, true}) {
    std::vector<int> versions = {2, 3, 4, 5};
    if (reversed) versions = {5, 4, 3, 2};
    std::vector<std::string> extra = {"--no-ssu2"};
    for (int i = 1; i <= 4; i++) {
      extra.push_back("--set-" + std::to_string(i));
      extra.push_back("ntcp2.version=" + std::to_string(versions[size_t(i - 1)]));
    }
    LocalNet net(4, extra, reversed ? "matrix-reversed" : "matrix");
    ASSERT_TRUE(net.WaitReady()) << net.Dir();
    for (int i = 1; i <= 4; i++)
      for (int j = 1; j <= 4; j++)
        if (i != j) net.Command(i, "watch " + net.Hash(j));
    // One end dials: two ends dialling at once would race for the session.
    for (int i = 1; i <= 4; i++)
      for (int j = i + 1; j <= 4; j++) net.Command(i, "connect " + net.Hash(j));
    for (int i = 1; i <= 4; i++)
      for (int j = i + 1; j <= 4; j++) {
        const int vi = versions[size_t(i - 1)], vj = versions[size_t(j - 1)];
        const std::string pair = "versions " + std::to_string(vi) + " and " + std::to_string(vj) + ": ";
        EXPECT_TRUE(WaitUntil([&] { return !net.SessionsSeen(i, j).empty() && !net.SessionsSeen(j, i).empty(); },
                              30s))
            << pair << net.Dir();
        for (int v : net.SessionsSeen(i, j)) {
          if (vi > 2 && vj > 2)
            EXPECT_TRUE(v == vi || v == vj || v == 2) << pair << v;
          else
            EXPECT_EQ(v, 2) << pair;
        }
      }
  }
}

}  // namespace
