#ifndef ZORV_TESTS_CLIENT_TUNNELS_END_TO_END_TEST_UTIL_H
#define ZORV_TESTS_CLIENT_TUNNELS_END_TO_END_TEST_UTIL_H

// Real local services behind our tunnels: two destinations in one process joined by the
// streaming tests' pipe (zero-hop stand-in tunnels, no loss), a client tunnel on the first and
// a server tunnel on the second, and the Debian servers the tests start on free loopback
// ports with their own temporary prefix (nginx, ngircd), always ended with the fixture.
// The destinations' loop runs on the test thread while the clients (curl, ab, sockets in
// threads) run beside it.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "data/Blinding.h"
#include "streaming/StreamingTestUtil.h"
#include "tunnels/ClientTunnel.h"
#include "tunnels/ServerTunnel.h"

namespace e2etest {

inline bool HaveProgram(const std::string& name) {
  return zorv_test::RunCommand("command -v " + name + " >/dev/null 2>&1", 10) == 0;
}

// Skips the test when one of the programs is missing.
#define NEED_PROGRAMS(...)                \
  for (const char* prog : {__VA_ARGS__}) \
    if (!e2etest::HaveProgram(prog)) GTEST_SKIP() << prog << " is not installed";

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}


// Blocking loopback sockets with a receive time-out, for clients and recording servers in
// threads beside the loop.
class Socket {
 public:
  explicit Socket(int fd = -1) : m_Fd(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : m_Fd(o.m_Fd) { o.m_Fd = -1; }
  Socket& operator=(Socket&& o) noexcept {
    Close();
    m_Fd = o.m_Fd;
    o.m_Fd = -1;
    return *this;
  }
  static Socket Connect(uint16_t port, int timeoutMs = 20000) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return Socket();
    }
    Socket s(fd);
    s.SetTimeout(timeoutMs);
    return s;
  }
  void SetTimeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  bool Valid() const { return m_Fd >= 0; }
  int Fd() const { return m_Fd; }
  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(m_Fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // Reads until the text has arrived (true), the peer closed or the time-out passed.
  bool ReadUntil(std::string& got, const std::string& text) {
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      ssize_t n = ::recv(m_Fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      got.append(buf, size_t(n));
    }
    return true;
  }
  // Reads until the peer closes or the time-out passes; true when it closed.
  bool ReadToEnd(std::string& got) {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(m_Fd, buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) return false;
      got.append(buf, size_t(n));
    }
  }
  void Close() {
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
  }

 private:
  int m_Fd;
};

// A listening loopback socket on a free port.
class Listener {
 public:
  Listener() {
    m_Fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(m_Fd, 16);
    socklen_t len = sizeof(a);
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
  }
  ~Listener() { close(m_Fd); }
  uint16_t Port() const { return m_Port; }
  // Waits (bounded) for one connection.
  Socket Accept(int timeoutMs = 20000) {
    pollfd p{m_Fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return Socket();
    Socket s(accept(m_Fd, nullptr, nullptr));
    s.SetTimeout(timeoutMs);
    return s;
  }

 private:
  int m_Fd;
  uint16_t m_Port = 0;
};

// The fields of one line of the nginx access log: destb32, desthash, destb64, keep-alive,
// host, connection, x-i2p-forged, uri, status, sni.
inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string x; std::getline(ss, x, '|');) out.push_back(x);
  return out;
}

// A folder of its own under the test temp folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    static std::atomic<int> counter{0};
    m_Path = testing::TempDir() + "zorv-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::filesystem::remove_all(m_Path);
    std::filesystem::create_directories(m_Path);
  }
  ~TempDir() { std::filesystem::remove_all(m_Path); }
  const std::string& Path() const { return m_Path; }
  std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Path;
};

// A file of random bytes of the given size.
inline void MakeRandomFile(const std::string& path, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> buf(1 << 20);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(buf.size(), size - done);
    RAND_bytes(buf.data(), int(n));
    f.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(n));
    done += n;
  }
}

// nginx in the foreground, one process, serving <prefix>/www; every request logged as
// destb32|desthash|destb64|keep-alive|host|connection|x-i2p-forged|uri|status|sni.
class Nginx {
 public:
  struct TLS {
    std::string cert, key;  // PEM files; empty: plain HTTP
  };
  explicit Nginx(const TLS& tls = {}) : m_Dir("nginx") {
    m_Port = zorv_test::FreeTcpPort();
    std::filesystem::create_directories(m_Dir / "www");
    std::filesystem::create_directories(m_Dir / "tmp");
    std::string listen = "listen 127.0.0.1:" + std::to_string(m_Port) + (tls.cert.empty() ? "" : " ssl") + ";\n";
    std::string ssl;
    if (!tls.cert.empty()) ssl = "    ssl_certificate " + tls.cert + ";\n    ssl_certificate_key " + tls.key + ";\n";
    const std::string d = m_Dir.Path();
    WriteFile(m_Dir / "nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                  "/error.log info;\nevents { worker_connections 512; }\nhttp {\n"
                  "  log_format tunnel '$http_x_i2p_destb32|$http_x_i2p_desthash|$http_x_i2p_destb64|"
                  "$http_keep_alive|$http_host|$http_connection|$http_x_i2p_forged|$request_uri|$status|"
                  "$ssl_server_name';\n  access_log " + d + "/access.log tunnel;\n"
                  "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d + "/tmp/proxy;\n"
                  "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
                  "  scgi_temp_path " + d + "/tmp/scgi;\n  default_type application/octet-stream;\n"
                  "  large_client_header_buffers 4 32k;\n"
                  "  server {\n    " + listen + ssl + "    root " + d + "/www;\n  }\n}\n");
    m_Process = std::make_unique<zorv_test::ChildProcess>(
        std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d + "/out.log");
    m_Ready = zorv_test::WaitForTcpPort(m_Port);
  }
  bool Ready() const { return m_Ready; }
  uint16_t Port() const { return m_Port; }
  std::string Www(const std::string& name) const { return m_Dir / ("www/" + name); }
  std::vector<std::string> AccessLog() const { return SplitLines(ReadFile(m_Dir / "access.log")); }
  std::string ErrorLog() const { return ReadFile(m_Dir / "error.log") + ReadFile(m_Dir / "out.log"); }

 private:
  TempDir m_Dir;
  uint16_t m_Port = 0;
  std::unique_ptr<zorv_test::ChildProcess> m_Process;
  bool m_Ready = false;
};

// ngircd in the foreground on a free loopback port, with a WEBIRC password.
class Ngircd {
 public:
  explicit Ngircd(const std::string& webircPassword) : m_Dir("ngircd") {
    m_Port = zorv_test::FreeTcpPort();
    // DNS on: the host a WEBIRC line names is taken (loopback lookups only)
    WriteFile(m_Dir / "ngircd.conf",
              "[Global]\n  Name = irc.test\n  Info = zorv test server\n  Listen = 127.0.0.1\n  Ports = " +
                  std::to_string(m_Port) + "\n  PidFile = " + (m_Dir / "ngircd.pid") +
                  "\n  MotdPhrase = hello\n[Limits]\n  MaxConnectionsIP = 0\n[Options]\n  DNS = yes\n  Ident = no\n"
                  "  PAM = no\n  WebircPassword = " + webircPassword + "\n");
    m_Process = std::make_unique<zorv_test::ChildProcess>(
        std::vector<std::string>{"ngircd", "-n", "-f", m_Dir / "ngircd.conf"}, m_Dir / "ngircd.log");
    m_Ready = zorv_test::WaitForTcpPort(m_Port);
  }
  bool Ready() const { return m_Ready; }
  uint16_t Port() const { return m_Port; }
  std::string Log() const { return ReadFile(m_Dir / "ngircd.log"); }

 private:
  TempDir m_Dir;
  uint16_t m_Port = 0;
  std::unique_ptr<zorv_test::ChildProcess> m_Process;
  bool m_Ready = false;
};

// A shell command run in a thread, so the destinations' loop can run meanwhile.
class AsyncCommand {
 public:
  explicit AsyncCommand(const std::string& cmd, int seconds = 120)
      : m_Thread([this, cmd, seconds] {
          m_Status = zorv_test::RunCommand(cmd, seconds);
          m_Done = true;
        }) {}
  ~AsyncCommand() {
    if (m_Thread.joinable()) m_Thread.join();
  }
  bool Done() const { return m_Done; }
  int Status() {
    if (m_Thread.joinable()) m_Thread.join();
    return m_Status;
  }

 private:
  std::atomic<bool> m_Done{false};
  int m_Status = -1;
  std::thread m_Thread;
};

// Any work in a thread beside the loop (a socket client).
class AsyncTask {
 public:
  explicit AsyncTask(std::function<void()> f) : m_Thread([this, f] {
    f();
    m_Done = true;
  }) {}
  ~AsyncTask() {
    if (m_Thread.joinable()) m_Thread.join();
  }
  bool Done() const { return m_Done; }
  void Join() {
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  std::atomic<bool> m_Done{false};
  std::thread m_Thread;
};

// Destination a carries client tunnels, destination b the server tunnel; further destinations
// (another client) join the same pipe.
struct TunnelNet {
  streamtest::StreamPair p{nullptr, nullptr, 1};
  std::vector<std::shared_ptr<streamtest::TapDestination>> others;
  std::vector<std::shared_ptr<i2p::client::I2PService>> services;

  TunnelNet() {
    p.a->keepPackets = p.b->keepPackets = false;
  }
  ~TunnelNet() {
    StopServices();
    for (auto& o : others) p.net.Stop(o);
  }
  void StopServices() {
    for (auto& s : services) s->Stop();
    services.clear();
    p.net.RunFor(std::chrono::milliseconds(20));
  }
  // Another started destination with published lease set on the pipe.
  std::shared_ptr<streamtest::TapDestination> AddDestination() {
    auto d = std::make_shared<streamtest::TapDestination>(p.net.io, desttest::NewDestinationKeys(), true, nullptr);
    d->keepPackets = false;
    d->Start();
    p.Attach(d);
    EXPECT_TRUE(p.Published(d));
    others.push_back(d);
    return d;
  }
  static std::string B32(const std::shared_ptr<streamtest::TapDestination>& d) {
    return i2p::data::MakeB32Address(d->GetIdentHash());
  }
  // A started client tunnel on from, listening on a free loopback port, towards to.
  std::shared_ptr<i2p::client::I2PClientTunnel> AddClientTunnel(const std::shared_ptr<streamtest::TapDestination>& from,
                                                                const std::shared_ptr<streamtest::TapDestination>& to,
                                                                uint16_t& port) {
    auto t = std::make_shared<i2p::client::I2PClientTunnel>("client", B32(to), "127.0.0.1", 0, from, 0);
    t->Start();
    port = t->GetLocalEndpoint().port();
    services.push_back(t);
    return t;
  }
  template <typename T>
  std::shared_ptr<T> AddServer(std::shared_ptr<T> t, bool start = true) {
    if (start) t->Start();
    services.push_back(t);
    return t;
  }
  bool RunUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return p.net.RunUntil(pred, limit);
  }
  // Runs the loop while the command runs; its exit status.
  int Run(const std::string& cmd, int seconds = 120) {
    AsyncCommand c(cmd, seconds);
    RunUntil([&] { return c.Done(); }, std::chrono::seconds(seconds + 5));
    return c.Status();
  }
  void RunWhile(AsyncTask& t, std::chrono::seconds limit = std::chrono::seconds(60)) {
    RunUntil([&] { return t.Done(); }, limit);
    t.Join();
  }
};

}  // namespace e2etest

#endif
