#ifndef ZORV_TESTS_CLIENT_PROXY_PROXY_TEST_UTIL_H
#define ZORV_TESTS_CLIENT_PROXY_PROXY_TEST_UTIL_H

// Byte strings and exact reads for the raw SOCKS clients of the proxy tests.

#include <sys/socket.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "../tunnels/EndToEndTestUtil.h"

namespace proxytest {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(x));
  return s;
}

// Reads exactly n bytes (or fewer when the peer closes or the time-out passes).
inline std::string ReadN(e2etest::Socket& s, size_t n) {
  std::string got;
  char buf[512];
  while (got.size() < n) {
    ssize_t r = ::recv(s.Fd(), buf, std::min(sizeof(buf), n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

}  // namespace proxytest

#endif
