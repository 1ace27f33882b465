/*
 * Opens blocking IPv4 connections to the local host and moves exact byte counts over them. The
 * caller owns the descriptor from ConnectLoopback and closes it. WriteAll and ReadAll repeat
 * partial transfers until n bytes have passed, and a false return does not tell how many did.
 */
#ifndef ZORV_BENCH_LOOPBACK_SOCKET_H
#define ZORV_BENCH_LOOPBACK_SOCKET_H

// Blocking loopback TCP for the benchmarks' own clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace benchsock {

// A connection to 127.0.0.1:port whose reads time out after receiveTimeoutSeconds (0: never);
// -1 on failure.
inline int ConnectLoopback(uint16_t port, int receiveTimeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{receiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
    // process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

inline bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, 0);
    // 0 means the peer closed early; -1 includes the receive timeout.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace benchsock

#endif
