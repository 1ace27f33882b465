#ifndef ZORV_TESTS_PROXY_SERVER_TEST_UTIL_H
#define ZORV_TESTS_PROXY_SERVER_TEST_UTIL_H

// Real proxy servers (dante, microsocks, tinyproxy) started by a test on a loopback port of
// their own, each with a scratch folder for its configuration and log, killed at the end.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace proxy_server_test {

// The program's path in PATH or the system folders, or empty.
inline std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline std::string ScratchDir(const std::string& name) {
  static int counter = 0;
  const std::string dir = testing::TempDir() + "/proxy-" + name + "-" + std::to_string(getpid()) + "-" +
                          std::to_string(counter++);
  zorv_test::RunCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  return dir;
}

// A proxy server process on 127.0.0.1:port with its log in its folder.
class ProxyServer {
 public:
  ProxyServer(const std::string& name, uint16_t port) : m_Dir(ScratchDir(name)), m_Port(port) {}
  // Starts the argv (its program found by FindProgram) and waits for the port.
  bool Start(std::vector<std::string> argv) {
    argv[0] = FindProgram(argv[0]);
    m_Process = std::make_unique<zorv_test::ChildProcess>(argv, m_Dir + "/server.log");
    return zorv_test::WaitForTcpPort(m_Port);
  }
  // SIGKILL to the server and every process it forked (its own process group).
  void Kill() {
    if (!m_Process) return;
    kill(-m_Process->Pid(), SIGKILL);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_Process->Running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m_Process.reset();
  }
  ~ProxyServer() { Kill(); }
  const std::string& Dir() const { return m_Dir; }
  uint16_t Port() const { return m_Port; }
  std::string Log() const { return ReadFile(m_Dir + "/server.log"); }

 private:
  std::string m_Dir;
  uint16_t m_Port;
  std::unique_ptr<zorv_test::ChildProcess> m_Process;
};

inline std::string CurrentUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// danted as the current user, loopback in and out, with socksmethod "none" or "username";
// commands: what the socks rule lets through ("connect", "udpassociate udpreply").
inline bool StartDante(ProxyServer& server, const std::string& method, const std::string& commands) {
  const std::string conf = server.Dir() + "/danted.conf";
  WriteFile(conf, "logoutput: " + server.Dir() + "/danted.log\n"
                  "internal: 127.0.0.1 port = " + std::to_string(server.Port()) + "\n"
                  "external: 127.0.0.1\n"
                  "socksmethod: " + method + "\n"
                  "clientmethod: none\n"
                  "user.privileged: " + CurrentUser() + "\n"
                  "user.unprivileged: " + CurrentUser() + "\n"
                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                  "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: " + commands + " }\n");
  return server.Start({"danted", "-f", conf, "-p", server.Dir() + "/danted.pid", "-N", "1"});
}

#define REQUIRE_PROGRAM(name) \
  if (proxy_server_test::FindProgram(name).empty()) GTEST_SKIP() << name " is not installed (scripts/packages/transport-proxy.txt)"

}  // namespace proxy_server_test

#endif
