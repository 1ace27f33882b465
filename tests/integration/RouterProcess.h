#ifndef ZORV_TEST_ROUTER_PROCESS_H
#define ZORV_TEST_ROUTER_PROCESS_H

// Starts the real ferrowyn in a temporary data directory with a loopback-only configuration,
// captures its standard output and error, and always ends it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorv_test {

// Upper bound for anything a test waits for (the sanitizer build starts slower).
constexpr auto kWaitLimit = std::chrono::seconds(10);

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls until the condition holds or the wait limit passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zorv-it-XXXXXX";
    if (mkdtemp(tmpl)) m_Path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
  }
  const std::string& Path() const { return m_Path; }

 private:
  std::string m_Path;
};

class RouterProcess {
 public:
  // data: the data directory (created by the router inside dir); conf: a loopback-only
  // configuration written into dir.
  explicit RouterProcess(const std::string& dir, const std::string& extraConf = "")
      : m_Dir(dir), m_DataDir(dir + "/data"), m_Conf(dir + "/test.conf") {
    std::ofstream(m_Conf) << "loglevel = info\naddress4 = 127.0.0.1\nhost = 127.0.0.1\n"
                          << extraConf
                          << "\n[http]\naddress = 127.0.0.1\nport = 0\n"
                             "[httpproxy]\nport = 0\n[socksproxy]\nport = 0\n"
                             "[reseed]\nurls =\nyggurls =\n[nettime]\nenabled = false\n[upnp]\nenabled = false\n"
                             "[sam]\nenabled = false\n";
  }
  ~RouterProcess() { Kill(); }

  const std::string& DataDir() const { return m_DataDir; }
  std::string PidFile() const { return m_DataDir + "/zorv.pid"; }
  std::string Stdout() const { return ReadFile(m_Dir + "/stdout" + std::to_string(m_Runs)); }
  std::string Stderr() const { return ReadFile(m_Dir + "/stderr" + std::to_string(m_Runs)); }
  pid_t Pid() const { return m_Pid; }

  // Starts ferrowyn with the data directory, the configuration and the given arguments;
  // prefix words (for instance a namespace wrapper) come before the program.
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
             bool withDefaults = true) {
    m_Runs++;
    std::vector<std::string> words = prefix;
    words.push_back(FERROWYN_BIN);
    if (withDefaults) {
      words.push_back("--datadir=" + m_DataDir);
      words.push_back("--conf=" + m_Conf);
    }
    words.insert(words.end(), args.begin(), args.end());
    const std::string out = m_Dir + "/stdout" + std::to_string(m_Runs), err = m_Dir + "/stderr" + std::to_string(m_Runs);
    m_Pid = fork();
    if (m_Pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }

  // Exit code of the process, or -1 when it did not end within the limit (it is then killed).
  int Wait(std::chrono::milliseconds limit = kWaitLimit) {
    if (m_Pid <= 0) return -1;
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(m_Pid, &status, WNOHANG) == m_Pid; }, limit);
    if (!ended) {
      Kill();
      return -1;
    }
    m_Pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Signal(int sig) {
    if (m_Pid > 0) kill(m_Pid, sig);
  }
  void Kill() {
    if (m_Pid > 0) {
      kill(m_Pid, SIGKILL);
      waitpid(m_Pid, nullptr, 0);
      m_Pid = -1;
    }
  }
  // Runs to the end with the given arguments; returns the exit code.
  int Run(const std::vector<std::string>& args, bool withDefaults = true) {
    Start(args, {}, withDefaults);
    return Wait();
  }

 private:
  std::string m_Dir, m_DataDir, m_Conf;
  pid_t m_Pid = -1;
  int m_Runs = 0;
};

}  // namespace zorv_test

#endif
