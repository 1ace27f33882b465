// I2PControl's listener when descriptors run out: a queued connection it cannot accept does
// not make it spin, and it accepts again once descriptors are free.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <filesystem>

#include "ChildProcess.h"
#include "FakeI2PControlState.h"
#include "I2PControl.h"
#include "util/LogCapture.h"

// Present when UndefinedBehaviorSanitizer checks virtual calls: its check tests memory through
// a pipe, and without a descriptor left it reports every virtual call as a fault.
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*);
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*);

namespace {

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int ConnectTo(uint16_t port, int fd = -1) {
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

}  // namespace

TEST(I2PControl, NoSpinWhileDescriptorsRunOut) {
  if (&__ubsan_handle_dynamic_type_cache_miss_abort || &__ubsan_handle_dynamic_type_cache_miss)
    GTEST_SKIP() << "UBSan's vptr check needs descriptors; run in a build without it (the ThreadSanitizer one)";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const uint16_t port = zorv_test::FreeTcpPort();
  LogCapture log("error");
  // the certificate pair made beforehand, in a folder of its own
  const std::string dir = testing::TempDir() + "/zorv-i2pcontrol-fd-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  i2p::client::I2PControlOptions options;
  options.password = "not-used-here";
  options.certPath = dir + "/c.pem";
  options.keyPath = dir + "/k.pem";
  std::filesystem::copy_file(std::string(ZORV_SOURCE_DIR) + "/tests/daemon/data/i2pcontrol.crt.pem", options.certPath,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(std::string(ZORV_SOURCE_DIR) + "/tests/daemon/data/i2pcontrol.key.pem", options.keyPath,
                             std::filesystem::copy_options::overwrite_existing);
  i2p::client::I2PControlService service("127.0.0.1", port, std::make_unique<zorv_test::FakeI2PControlState>(),
                                         options);
  service.Start();
  timeval tv{5, 0};
  char c;
  {
    // a first connection is taken and closed: the service's loop runs (and its checks are
    // done) before anything runs out
    const int first = ConnectTo(port);
    ASSERT_GE(first, 0);
    setsockopt(first, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    shutdown(first, SHUT_WR);  // no TLS handshake comes: the service drops the connection
    EXPECT_EQ(recv(first, &c, 1, 0), 0);
    close(first);
  }
  // nothing is left for the accept of a connection that comes now (its own socket is made
  // before)
  const int socketFd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socketFd, 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  double cpu = 0;
  int client = -1;
  {
    Exhaust all;
    ASSERT_FALSE(all.fds.empty());
    client = ConnectTo(port, socketFd);
    ASSERT_GE(client, 0);
    // the service's thread is the only one at work in the process meanwhile
    const double before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = (ProcessCpuSeconds() - before) / wall;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  std::printf("[ i2pcontrol ] CPU with descriptors exhausted: %.1f %% of a core\n", cpu * 100);
  EXPECT_LT(cpu, 0.10) << "the accept loop spins";
  // descriptors are free again: the queued connection is taken (and closed) within the back-off
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  shutdown(client, SHUT_WR);
  EXPECT_EQ(recv(client, &c, 1, 0), 0) << "the connection was not accepted after the descriptors came back";
  close(client);
  service.Stop();
  std::filesystem::remove_all(dir);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "I2PControl: Accept error: "), 1u);  // once, not once per attempt
}
