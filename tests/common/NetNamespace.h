#ifndef ZORV_TESTS_NET_NAMESPACE_H
#define ZORV_TESTS_NET_NAMESPACE_H

// Running test code inside a network namespace that the test made with `ip netns add`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zorv_test {

// Runs f on a thread that entered the named network namespace; threads it starts stay there.
inline void InNamespace(const std::string& ns, const std::function<void()>& f) {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    f();
  });
  t.join();
}

// True once something accepts TCP connections at the address, seen from the calling thread's
// network namespace; gives up after about five seconds.
inline bool WaitForListener(const std::string& address, uint16_t port) {
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(address), port);
  for (int i = 0; i < 200; i++) {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(ep, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace zorv_test

#endif
