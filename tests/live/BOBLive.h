#ifndef ZORV_TESTS_LIVE_BOB_LIVE_H
#define ZORV_TESTS_LIVE_BOB_LIVE_H

// Helpers of the BOB and I2CP live tests: the client services' addresses of a local network,
// loopback connections, and a BOB command connection read line by line.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>

#include "LocalNet.h"

namespace zorv_live {

// "HOST:PORT" of service on router i, from the services.txt localnet.sh writes.
inline std::string ServiceOf(const LocalNet& net, int i, const std::string& service) {
  for (const auto& l : ReadLines(net.Dir() + "/services.txt")) {
    std::istringstream words(l);
    std::string router, name, endpoint;
    words >> router >> name >> endpoint;
    if (router == "r" + std::to_string(i) && name == service) return endpoint;
  }
  return "";
}

// The .b32.i2p address of a server tunnel of the network, from tunnels.txt.
inline std::string ServerTunnelAddress(const LocalNet& net, const std::string& tunnel) {
  for (const auto& l : ReadLines(net.Dir() + "/tunnels.txt")) {
    std::istringstream words(l);
    std::string name, kind, router, endpoint, address;
    words >> name >> kind >> router >> endpoint >> address;
    if (name == tunnel && kind == "server") return address;
  }
  return "";
}

// Sends the bytes (as far as the peer takes them) and reads until the peer closes: true when
// it closed (or reset) before the time-out.
inline bool SendAndSeeClosed(const std::string& endpoint, const std::string& bytes) {
  const int fd = Dial(endpoint, 10000);
  if (fd < 0) return false;
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // closed while sending: the rest is not wanted
    off += size_t(n);
  }
  char buf[4096];
  bool closed = false;
  while (true) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      closed = true;
      break;
    }
    if (n < 0) break;
  }
  close(fd);
  return closed;
}

inline std::string RandomBytes(size_t n, std::mt19937& rng, bool newlines) {
  std::string s(n, '\0');
  for (auto& c : s) {
    c = char(rng());
    if (!newlines && c == '\n') c = 'x';
  }
  return s;
}

// A BOB command connection that reads whole reply lines.
class BobLines {
 public:
  explicit BobLines(const std::string& endpoint) : m_Fd(Dial(endpoint, 30000)) {}
  ~BobLines() {
    if (m_Fd >= 0) close(m_Fd);
  }
  BobLines(const BobLines&) = delete;
  BobLines& operator=(const BobLines&) = delete;
  bool Ok() const { return m_Fd >= 0; }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    ::send(m_Fd, l.data(), l.size(), MSG_NOSIGNAL);
  }
  // The next line without its newline; "" when the connection ended or timed out.
  std::string Line() {
    while (m_Pending.find('\n') == std::string::npos) {
      char buf[4096];
      const ssize_t n = recv(m_Fd, buf, sizeof(buf), 0);
      if (n <= 0) return "";
      m_Pending.append(buf, size_t(n));
    }
    const auto nl = m_Pending.find('\n');
    std::string l = m_Pending.substr(0, nl);
    m_Pending.erase(0, nl + 1);
    return l;
  }
  // Sends a command and returns its one reply line.
  std::string Command(const std::string& line) {
    Send(line);
    return Line();
  }

 private:
  int m_Fd;
  std::string m_Pending;
};

inline pid_t RouterPid(const LocalNet& net, int i) {
  const auto lines = ReadLines(net.RouterDir(i) + "/zorv.pid");
  return lines.empty() ? -1 : pid_t(std::stol(lines[0]));
}

}  // namespace zorv_live

#endif
