#ifndef ZORV_TEST_DESCRIPTORS_H
#define ZORV_TEST_DESCRIPTORS_H

// A listener of the process with a connection queued and no descriptor left to accept it:
// the share of a core the whole process spends meanwhile, for the rows of the web console
// and I2PControl, whose accept loops must wait instead of spinning.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/LogCapture.h"

namespace zorv_test {

inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A connection to the loopback port through fd (a new socket when -1); -1 when it fails.
inline int ConnectTo(uint16_t port, int fd = -1) {
  if (fd < 0) fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Holds every descriptor the soft limit leaves, and gives them back when it goes.
struct Exhaust {
  std::vector<int> fds;
  Exhaust() {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  }
  ~Exhaust() { Release(); }
  void Release() {
    for (int fd : fds) close(fd);
    fds.clear();
  }
};

struct ExhaustedAccept {
  bool exhausted = false;  // no descriptor was left
  int client = -1;         // the queued connection, open (the caller closes it)
  double cpu = 0;          // share of a core of the whole process meanwhile
};

// Connects to port with every descriptor taken (the soft limit lowered to 256 at most), holds
// them for the period, and gives them and the limit back. The listener's thread is the only
// one at work in the process meanwhile; log is the capture running at error level.
inline ExhaustedAccept AcceptWithoutDescriptors(uint16_t port, const LogCapture& log,
                                                std::chrono::milliseconds period = std::chrono::milliseconds(1500)) {
  ExhaustedAccept r;
  // UndefinedBehaviorSanitizer's check of a polymorphic type it meets for the first time reads
  // memory through a pipe, which needs two descriptors: the kinds of object the listener's
  // failure makes and lets go (a log record, on the listener's and the log's thread) are met
  // once before the descriptors run out.
  LogPrint(eLogError, "Test: the descriptors run out now");
  if (!log.WaitFor("Test: the descriptors run out now")) return r;
  rlimit saved{};
  if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return r;
  const int socketFd = socket(AF_INET, SOCK_STREAM, 0);  // the connection's own, made before
  if (socketFd < 0) return r;
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
    close(socketFd);
    return r;
  }
  {
    Exhaust all;
    r.exhausted = !all.fds.empty();
    r.client = ConnectTo(port, socketFd);
    const double before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(period);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = (ProcessCpuSeconds() - before) / wall;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  return r;
}

}  // namespace zorv_test

#endif
