#ifndef ZORV_TESTS_SSU2_PROXY_TEST_UTIL_H
#define ZORV_TESTS_SSU2_PROXY_TEST_UTIL_H

// A scripted SOCKS5 proxy with a UDP relay on loopback, run by one thread of its own: it
// records the bytes of each control connection (greeting, UDP ASSOCIATE request) and answers
// with the replies it was given; its relay socket records every datagram the client sends,
// forwards the payload to the destination in the header from a second socket, and wraps what
// comes back with the sender's header. Control connections stay open until the client or
// CloseControl closes them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace ssu2_proxy_test {

using Bytes = std::vector<uint8_t>;

inline int LoopbackSocket(int type, uint16_t port = 0) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline void SendDatagram(int fd, const Bytes& b, uint16_t port) {
  auto to = Loopback(port);
  sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// The SOCKS5 UDP header for an IPv4 address on loopback and a port.
inline Bytes UdpHeaderV4(uint16_t port, uint8_t frag = 0, uint8_t atyp = 1) {
  return {0, 0, frag, atyp, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
}

struct RelayScript {
  Bytes greetingReply{0x05, 0x00};
  uint8_t rep = 0, atyp = 1;  // of the UDP ASSOCIATE reply
  bool closeAtAccept = false;  // closes each connection before reading anything
};

class ScriptedUdpRelay {
 public:
  using Script = RelayScript;

  explicit ScriptedUdpRelay(Script s = Script()) : m_Script(std::move(s)) {
    m_Listen = LoopbackSocket(SOCK_STREAM);
    listen(m_Listen, 8);
    m_Client = LoopbackSocket(SOCK_DGRAM);
    m_Peer = LoopbackSocket(SOCK_DGRAM);
    m_Thread = std::thread([this] { Run(); });
  }
  ~ScriptedUdpRelay() {
    m_Stop = true;
    m_Thread.join();
    for (int fd : m_Controls) close(fd);
    close(m_Listen);
    close(m_Client);
    close(m_Peer);
  }
  ScriptedUdpRelay(const ScriptedUdpRelay&) = delete;
  ScriptedUdpRelay& operator=(const ScriptedUdpRelay&) = delete;

  uint16_t Port() const { return LocalPort(m_Listen); }
  uint16_t RelayPort() const { return LocalPort(m_Client); }
  int Connections() const { return m_Connections.load(); }
  std::vector<Bytes> Greetings() { return Locked(m_Greetings); }
  std::vector<Bytes> Requests() { return Locked(m_Requests); }
  // Every datagram the client sent to the relay, header included.
  std::vector<Bytes> FromClient() { return Locked(m_FromClient); }
  // Sends bytes to the client's UDP port from the relay's own socket.
  void SendToClient(const Bytes& b, uint16_t clientPort) { SendDatagram(m_Client, b, clientPort); }
  void CloseControl() { m_CloseControl = true; }

 private:
  std::vector<Bytes> Locked(const std::vector<Bytes>& v) {
    std::lock_guard<std::mutex> l(m_Mutex);
    return v;
  }

  static bool ReadExactly(int fd, uint8_t* buf, size_t n) {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }

  void Accept() {
    const int fd = accept(m_Listen, nullptr, nullptr);
    if (fd < 0) return;
    m_Connections++;
    if (m_Script.closeAtAccept) {
      close(fd);
      return;
    }
    Bytes greeting(3), request(10);
    if (!ReadExactly(fd, greeting.data(), 3)) {
      close(fd);
      return;
    }
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Greetings.push_back(greeting);
    }
    send(fd, m_Script.greetingReply.data(), m_Script.greetingReply.size(), MSG_NOSIGNAL);
    if (m_Script.greetingReply == Bytes{0x05, 0x00} && ReadExactly(fd, request.data(), 10)) {
      {
        std::lock_guard<std::mutex> l(m_Mutex);
        m_Requests.push_back(request);
      }
      const uint16_t relay = RelayPort();
      const uint8_t reply[10] = {0x05, m_Script.rep, 0, m_Script.atyp, 127, 0, 0, 1, uint8_t(relay >> 8), uint8_t(relay)};
      send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
    }
    m_Controls.push_back(fd);
  }

  void FromClientSocket() {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = recvfrom(m_Client, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    m_ClientPort = ntohs(from.sin_port);
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_FromClient.emplace_back(buf, buf + n);
    }
    if (n > 10 && buf[3] == 1) {  // forwards only to IPv4 destinations
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, buf + 4, 4);
      std::memcpy(&to.sin_port, buf + 8, 2);
      sendto(m_Peer, buf + 10, size_t(n - 10), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }

  void FromPeerSocket() {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = recvfrom(m_Peer, buf + 10, sizeof(buf) - 10, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || !m_ClientPort) return;
    buf[0] = buf[1] = buf[2] = 0;
    buf[3] = 1;
    std::memcpy(buf + 4, &from.sin_addr, 4);
    std::memcpy(buf + 8, &from.sin_port, 2);
    auto to = Loopback(m_ClientPort);
    sendto(m_Client, buf, size_t(n + 10), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  void Run() {
    while (!m_Stop) {
      if (m_CloseControl.exchange(false)) {
        for (int fd : m_Controls) close(fd);
        m_Controls.clear();
      }
      std::vector<pollfd> fds = {{m_Listen, POLLIN, 0}, {m_Client, POLLIN, 0}, {m_Peer, POLLIN, 0}};
      for (int fd : m_Controls) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) Accept();
      if (fds[1].revents & POLLIN) FromClientSocket();
      if (fds[2].revents & POLLIN) FromPeerSocket();
      for (size_t i = 3; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t b[64];
        if (recv(fds[i].fd, b, sizeof(b), MSG_DONTWAIT) > 0) continue;
        close(fds[i].fd);
        m_Controls.erase(std::find(m_Controls.begin(), m_Controls.end(), fds[i].fd));
      }
    }
  }

  Script m_Script;
  int m_Listen = -1, m_Client = -1, m_Peer = -1;
  std::vector<int> m_Controls;  // relay thread only
  uint16_t m_ClientPort = 0;    // relay thread only
  std::atomic<int> m_Connections{0};
  std::atomic<bool> m_Stop{false}, m_CloseControl{false};
  std::mutex m_Mutex;
  std::vector<Bytes> m_Greetings, m_Requests, m_FromClient;
  std::thread m_Thread;
};

}  // namespace ssu2_proxy_test

#endif
