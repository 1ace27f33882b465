// An independent I2CP client (tests/libzorv_client/i2cp/i2cp_client.py, python3-cryptography)
// against the server on loopback: framing, time and bandwidth, session creation and its
// refusals, the lease-set exchange once the destination has tunnels, message statuses and a
// short HostLookup. The destination's tunnels are in-process stand-ins.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "destination/DestinationTestUtil.h"
#include "i2cp/I2CP.h"

namespace {

bool HaveCryptography() { return std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(I2CPPythonClient, SessionLeaseSetAndStatuses) {
  if (!HaveCryptography()) GTEST_SKIP() << "python3-cryptography is not installed";
  desttest::Net net(10);
  desttest::ScopedDataDir dir;
  i2p::client::I2CPServer server("127.0.0.1", 0, true);
  server.Start();
  const std::string log = dir.Path() + "/client.log";
  zorv_test::ChildProcess client(
      {"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/libzorv_client/i2cp/i2cp_client.py",
       std::to_string(server.GetPort())},
      log);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool attached = false;
  while (client.Running() && std::chrono::steady_clock::now() < end) {
    if (!attached) {
      auto sessions = server.GetSessions();
      if (!sessions.empty()) {
        auto dest = sessions.begin()->second->GetDestination();
        if (dest) {
          std::promise<void> done;
          // The tunnels are attached on the server's loop, not on this thread. Waiting for the
          // promise keeps the objects captured by reference alive until the handler has used them.
          boost::asio::post(server.GetService(), [&]() {
            net.AttachTunnels(dest);
            done.set_value();
          });
          done.get_future().wait();
          attached = true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read before Stop, which ends the child and would make a hung client look finished.
  const bool finished = !client.Running();
  client.Stop();
  server.Stop();
  const std::string out = ReadFile(log);
  EXPECT_TRUE(finished) << out;
  EXPECT_TRUE(attached) << out;
  EXPECT_EQ(out.find("fail"), std::string::npos) << out;
  // The newline in front makes this match only at the start of a line.
  EXPECT_NE(out.find("\ndone"), std::string::npos) << out;
  for (const char* check : {"ok setdate", "ok bandwidth limits", "ok session created", "ok request lease set",
                            "ok accepted after the lease set", "ok no lease set of the remote", "ok oversized payload",
                            "ok duplicate destination refused", "ok short hostlookup", "ok destroyed"})
    EXPECT_NE(out.find(check), std::string::npos) << check << "\n" << out;
}

}  // namespace
