// The glimmet-proxy program: its flag parsing and its stop on SIGINT. The interrupt test runs
// the program in a network namespace of its own with no interface up, so none of its built-in
// service addresses can be reached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ProxyTestSupport.h"

using namespace std::chrono_literals;
using namespace glimmet::test;

namespace {
std::string Binary() { return std::string(ZORV_BINARY_DIR) + "/proxy/glimmet-proxy"; }

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome RunCaptured(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv = {Binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  Outcome o;
  if (posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ) != 0) return o;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return o;
    }
    std::this_thread::sleep_for(10ms);
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadFile(dir.File("out"));
  o.err = ReadFile(dir.File("err"));
  return o;
}
}  // namespace

TEST(ProgramTest, Flags) {
  ASSERT_TRUE(std::filesystem::exists(Binary())) << Binary();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string usageOn;  // "out" or "err"
    std::string says = "";  // the first line of standard error begins so
  } cases[] = {
      {{"-h"}, 0, "out"},
      {{"--help"}, 0, "out"},
      {{"-bogus"}, 2, "err", "unrecognised option '-bogus'"},
      {{"--capacity", "many"}, 2, "err", "the argument ('many') for option '--capacity' is invalid"},
      {{"--capacity=-1"}, 2, "err", "the argument ('-1') for option '--capacity' is invalid"},
      {{"-capacity", "+3"}, 2, "err", "the argument ('+3') for option '--capacity' is invalid"},
      {{"--capacity"}, 2, "err"},
      // stray words are refused, wherever they stand
      {{"--capacity", "4", "extra"}, 2, "err", "unexpected argument: extra"},
      {{"extra", "--capacity", "4"}, 2, "err", "unexpected argument: extra"},
      {{"help"}, 2, "err", "unexpected argument: help"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto o = RunCaptured(c.args, dir);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::string& usage = c.usageOn == "out" ? o.out : o.err;
    EXPECT_NE(usage.find("most people helped at once"), std::string::npos) << usage;
    EXPECT_NE(usage.find("capacity"), std::string::npos);
    if (!c.says.empty()) {
      EXPECT_EQ(o.err.substr(0, o.err.find('\n')).rfind(c.says, 0), 0u) << o.err;
    }
  }
}

TEST(ProgramTest, InterruptStopsWithinOnePollPeriod) {
  if (geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  TempDir dir;
  std::vector<std::string> argv = {"/usr/bin/unshare", "--net", Binary(), "-capacity", "2"};
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // unshare execs the program in place, so pid is the proxy itself. Wait until it polls
  // (its relay-reachability test has run, so it is in the poll loop).
  auto end = std::chrono::steady_clock::now() + 60s;
  bool inLoop = false;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadFile(dir.File("err")).find("Connection to bridge at") != std::string::npos) {
      inLoop = true;
      break;
    }
    int st;
    if (waitpid(pid, &st, WNOHANG) != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  std::string log = ReadFile(dir.File("err"));
  if (!inLoop) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the proxy did not reach its poll loop:\n" << log;
  }
  EXPECT_NE(log.find("glimmet proxy starting"), std::string::npos);
  // Every line starts with the local date and time.
  EXPECT_TRUE(log.size() > 20 && log[4] == '/' && log[7] == '/' && log[10] == ' ' && log[13] == ':') << log;
  auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  auto bound = sent + 5s + 2s;  // one poll period of 5 s, and some slack
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > bound) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "no exit within one poll period of SIGINT";
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir.File("err"));
}
