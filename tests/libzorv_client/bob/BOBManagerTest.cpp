// The client-services manager starts the BOB command channel when bob.enabled is set, warns
// loudly about a listen address that is not loopback, logs one that cannot be used, and stops
// the channel with itself.

#include <gtest/gtest.h>

#include "../tunnels/EndToEndTestUtil.h"
#include "ClientContext.h"
#include "bob/BOB.h"
#include "destination/DestinationTestUtil.h"
#include "util/Config.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::ClientServices;

// Each case gets its own network, data directory, port and option table, then takes one manager
// through Start and Stop. The outcome is judged from the channel pointer, the greeting read over a
// real socket, and exact counts of log lines.
TEST(BOBManager, StartsWhenEnabledAndStopsWithTheManager) {
  struct Case {
    std::string enabled, address;
    // runs says whether a channel must exist after Start; critical says whether the loopback
    // warning must appear. They are separate because not-an-address fails without that warning.
    bool runs, critical;
  };
  const std::vector<Case> cases = {
      {"false", "127.0.0.1", false, false},
      {"true", "127.0.0.1", true, false},
      // not loopback (and not this machine's, so nothing listens beyond it): warned, then refused
      {"true", "192.0.2.1", false, true},
      {"true", "not-an-address", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled + " " + c.address);
    desttest::Net net;
    desttest::ScopedDataDir dir;
    uint16_t port;
    {
      // The inner scope closes the probe before the manager starts, since the channel has to bind
      // the same port.
      e2etest::Listener probe;
      port = probe.Port();
    }
    i2p::config::BuildOptionTable();
    // The first element fills the program-name slot of argv.
    std::vector<std::string> args{"test",
                                  "--httpproxy.enabled=false",
                                  "--socksproxy.enabled=false",
                                  "--sam.enabled=false",
                                  "--addressbook.enabled=false",
                                  "--bob.enabled=" + c.enabled,
                                  "--bob.address=" + c.address,
                                  "--bob.port=" + std::to_string(port)};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must stay unchanged and alive until
    // the command line is read.
    for (auto& a : args) argv.push_back(a.data());
    i2p::config::ReadCommandLine(int(argv.size()), argv.data());
    i2p::config::CommitOptions();
    LogCapture log("debug");
    {
      ClientServices services;
      services.Start();
      auto channel = services.GetBOBCommandChannel();
      EXPECT_EQ(channel != nullptr, c.runs);
      if (channel) {
        EXPECT_EQ(channel->GetEndpoint().port(), port);
        auto s = e2etest::Socket::Connect(port, 5000);
        ASSERT_TRUE(s.Valid());
        std::string got;
        EXPECT_TRUE(s.ReadUntil(got, "OK\n"));
        EXPECT_EQ(got, "BOB 00.00.10\nOK\n");
      }
      services.Stop();
      EXPECT_FALSE(services.GetBOBCommandChannel());
    }
    const int started = log.Count("Clients: Starting BOB command channel at " + c.address + ":" + std::to_string(port));
    EXPECT_EQ(started, c.enabled == "true" ? 1 : 0);
    EXPECT_EQ(log.Count("which is not loopback"), c.critical ? 1 : 0);
    // The && binds before the ?:, so the four cases expect 0, 0, 1 and 1.
    EXPECT_EQ(log.Count("Clients: Exception in BOB bridge: "), c.enabled == "true" && !c.runs ? 1 : 0);
    EXPECT_EQ(log.Count("Clients: Stopping BOB command channel"), c.runs ? 1 : 0);
  }
}

}  // namespace
