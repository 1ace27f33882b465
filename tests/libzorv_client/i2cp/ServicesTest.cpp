// The client-services manager starts the I2CP server only when it is enabled, and stops it.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ClientContext.h"
#include "destination/DestinationTestUtil.h"
#include "i2cp/I2CP.h"
#include "util/Config.h"

namespace {

// Checks that ClientServices has an I2CP server, reachable on the configured port, only when the
// option enables it. Configure rebuilds the option table and commits the given arguments, and has
// to run before the services start. Connects then tries the port as a client would.
void Configure(const std::vector<std::string>& args) {
  i2p::config::BuildOptionTable();
  std::vector<char*> argv{const_cast<char*>("test")};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  i2p::config::ReadCommandLine(int(argv.size()), argv.data());
  i2p::config::CommitOptions();
}

bool Connects(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST(I2CPServices, StartedOnlyWhenEnabled) {
  desttest::Net net;
  desttest::ScopedDataDir dir;
  // Both halves use this one port, so the failed connection in the first shows that no server
  // listens there, not that the port was wrong.
  const uint16_t port = zorv_test::FreeTcpPort();
  const std::string portArg = "--i2cp.port=" + std::to_string(port);
  {
    Configure({portArg});
    i2p::client::ClientServices services;
    services.Start();
    EXPECT_EQ(services.GetI2CPServer(), nullptr);
    EXPECT_FALSE(Connects(port));
    services.Stop();
  }
  {
    Configure({"--i2cp.enabled=true", portArg});
    i2p::client::ClientServices services;
    services.Start();
    ASSERT_NE(services.GetI2CPServer(), nullptr);
    EXPECT_EQ(services.GetI2CPServer()->GetPort(), port);
    EXPECT_TRUE(Connects(port));
    services.Stop();
    EXPECT_EQ(services.GetI2CPServer(), nullptr);
    EXPECT_FALSE(Connects(port));
  }
  // The options outlive this test, so the defaults are put back.
  Configure({});
}

}  // namespace
