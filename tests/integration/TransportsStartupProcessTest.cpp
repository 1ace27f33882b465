// The router's NTCP2 listener binds the port its published record carries, and the port
// stays the same when the router starts again on the same data directory.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include "RouterProcess.h"
#include "data/RouterInfo.h"
#include "transport/Transports.h"

namespace {

using zorv_test::RouterProcess;
using zorv_test::TempDir;
using zorv_test::WaitFor;

int ListeningPort(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("NTCP2: Start listening v4 TCP port (\\d+)"))) return -1;
  return std::stoi(m[1]);
}

int RecordPort(const std::string& dataDir) {
  // The record publishes 127.0.0.1, which a record read with the reserved-range check on loses.
  i2p::transport::transports.SetCheckReserved(false);
  i2p::data::RouterInfo ri(dataDir + "/router.info");
  auto a = ri.GetNTCP2V4Address();
  return a ? a->port : -1;
}

TEST(TransportsStartupProcess, ListenerBindsTheRecordsPortAcrossRestarts) {
  TempDir dir;
  RouterProcess r(dir.Path(), "[ssu2]\nenabled = false\n");
  int first = -1;
  for (int run = 0; run < 2; run++) {
    r.Start({});
    const auto out = [&] { return r.Stdout(); };
    ASSERT_TRUE(WaitFor([&] { return out().find("Daemon: Transports started") != std::string::npos; }))
        << r.Stdout() << r.Stderr();
    const int port = ListeningPort(out());
    r.Signal(SIGTERM);
    EXPECT_EQ(r.Wait(), 0);
    ASSERT_GT(port, 0) << out();
    EXPECT_EQ(RecordPort(r.DataDir()), port) << "run " << run;
    if (run == 0)
      first = port;
    else
      EXPECT_EQ(port, first);
  }
}

}  // namespace
