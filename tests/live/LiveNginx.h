#ifndef ZORV_TESTS_LIVE_LIVE_NGINX_H
#define ZORV_TESTS_LIVE_LIVE_NGINX_H

// nginx for the live tests: the web server behind their server tunnels, and the shell helper
// it is checked with.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LocalNet.h"

namespace zorv_live {

// Output of a shell command (bounded by the command itself).
inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

// Ends a program the test started: SIGTERM, then SIGKILL after 10 s.
inline void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// A program in the background (found on the PATH unless named by its path), its output and
// errors to a file, stopped with the object.
class Background {
 public:
  Background(std::vector<std::string> args, const std::string& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&m_Pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() { StopProcess(m_Pid); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t m_Pid = -1;
};

// nginx in the foreground on 127.0.0.1:port, serving the files of <dir>/www, stopped with the
// object; access.log in the combined format, heads.log with the request line and headers;
// httpExtra goes into its http block (log formats, gzip).
class Nginx {
 public:
  Nginx(const std::string& dir, int port, const std::string& httpExtra = "") : m_Dir(dir), m_Port(port) {
    std::filesystem::create_directories(dir + "/www");
    std::filesystem::create_directories(dir + "/tmp");
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
        << "/error.log info;\nevents { worker_connections 256; }\nhttp {\n  access_log " << dir
        << "/access.log;\n"
        // the heads as the tests of the proxies read them: one request a line, fields split at "|"
        << "  log_format heads '$request|$http_host|$http_user_agent|$http_connection|$http_accept_encoding|"
           "$http_accept|$http_accept_language|$http_referer|$http_via|$http_from|$http_forwarded|"
           "$http_x_forwarded_for|$http_dnt|$http_proxy_authorization|$http_proxy_connection|$status|"
           "$body_bytes_sent';\n  access_log "
        << dir << "/heads.log heads;\n  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir
        << "/tmp/proxy;\n  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir
        << "/tmp/uwsgi;\n  scgi_temp_path " << dir << "/tmp/scgi;\n  default_type application/octet-stream;\n"
        << httpExtra << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/www;\n  }\n}\n";
    m_Process = std::make_unique<Background>(
        std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
        dir + "/out.log");
    WriteFile("hello.txt", "hello through the tunnels\n");
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool Ready() {
    return WaitUntil([&] { return Shell("curl -s -m 2 " + Url(m_Port, "hello.txt")) == "hello through the tunnels\n"; },
                     10s);
  }
  std::string Www(const std::string& name) const { return m_Dir + "/www/" + name; }
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(Www(name), std::ios::binary) << text;
  }
  int Port() const { return m_Port; }
  static std::string Url(int port, const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  }

 private:
  std::string m_Dir;
  int m_Port;
  std::unique_ptr<Background> m_Process;
};

}  // namespace zorv_live

#endif
