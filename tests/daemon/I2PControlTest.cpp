// I2PControl's listener when descriptors run out: a queued connection it cannot accept does
// not make it spin, and it accepts again once descriptors are free.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "ChildProcess.h"
#include "Descriptors.h"
#include "FakeI2PControlState.h"
#include "I2PControl.h"
#include "util/LogCapture.h"

TEST(I2PControl, NoSpinWhileDescriptorsRunOut) {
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
    const int first = zorv_test::ConnectTo(port);
    ASSERT_GE(first, 0);
    setsockopt(first, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    shutdown(first, SHUT_WR);  // no TLS handshake comes: the service drops the connection
    EXPECT_EQ(recv(first, &c, 1, 0), 0);
    close(first);
  }
  const auto r = zorv_test::AcceptWithoutDescriptors(port, log);
  ASSERT_TRUE(r.exhausted);
  ASSERT_GE(r.client, 0);
  const int client = r.client;
  const double cpu = r.cpu;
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
