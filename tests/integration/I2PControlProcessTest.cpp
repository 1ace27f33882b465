// I2PControl on the real router, driven by the tests' Python client: RouterManager Reseed
// fills the network database from a local bundle, ClientServicesInfo reports the services the
// router runs (BOB and I2CP included), and Shutdown ends the process about a second later with
// status 0.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "ChildProcess.h"
#include "ReseedBundle.h"
#include "RouterProcess.h"
#include "netdb/ReseedFixtures.h"

namespace {

using zorv_test::ReadFile;
using zorv_test::RouterProcess;
using zorv_test::TempDir;
using zorv_test::WaitFor;

const std::string kPassword = "process-row-pass";
const std::string kSource = ZORV_SOURCE_DIR;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct I2PControlProcessTest : testing::Test {
  TempDir dir;
  uint16_t port = zorv_test::FreeTcpPort();
  std::string cert = dir.Path() + "/ctl.crt.pem", key = dir.Path() + "/ctl.key.pem";

  void SetUp() override {
    // the pair made beforehand (generating an RSA-4096 key takes seconds)
    std::filesystem::copy_file(kSource + "/tests/daemon/data/i2pcontrol.crt.pem", cert);
    std::filesystem::copy_file(kSource + "/tests/daemon/data/i2pcontrol.key.pem", key);
  }

  // One call of the client (authenticated); its printed reply.
  std::string Call(const std::string& method, const std::string& params) {
    const std::string out = dir.Path() + "/client.out";
    std::filesystem::remove(out);
    const int rc = zorv_test::RunCommand("/usr/bin/python3 " + kSource + "/tests/daemon/i2pcontrol_client.py --port " +
                                             std::to_string(port) + " --cafile " + cert + " call " + method + " '" +
                                             params + "' --password " + kPassword + " >" + out + " 2>&1",
                                         60);
    const std::string text = ReadFile(out);
    EXPECT_EQ(rc, 0) << method << ": " << text;
    return text;
  }
  int KnownPeers() {
    static const std::regex count("\"i2p.router.netdb.knownpeers\": ([0-9]+)");
    std::smatch m;
    const std::string reply = Call("RouterInfo", R"({"i2p.router.netdb.knownpeers":null})");
    return std::regex_search(reply, m, count) ? std::stoi(m[1].str()) : -1;
  }
};

TEST_F(I2PControlProcessTest, ReseedServicesAndShutdown) {
  // records on loopback are taken only without the reserved-range check; the bundle's routers
  // do not exist, and failed dials through a proxy that is not there mark nothing
  RouterProcess r(dir.Path(), "reservedrange = false\nssu2.enabled = false\nntcp2.proxy = socks://127.0.0.1:9\n");
  const std::string bundlePath = dir.Path() + "/bundle.zip";
  const uint16_t sam = zorv_test::FreeTcpPort(), bob = zorv_test::FreeTcpPort(), i2cp = zorv_test::FreeTcpPort();
  r.Start({"--i2pcontrol.enabled=true", "--i2pcontrol.port=" + std::to_string(port),
           "--i2pcontrol.password=" + kPassword, "--i2pcontrol.cert=" + cert, "--i2pcontrol.key=" + key,
           "--reseed.zipfile=" + bundlePath, "--sam.enabled=true", "--sam.port=" + std::to_string(sam),
           "--sam.portudp=" + std::to_string(sam), "--bob.enabled=true", "--bob.port=" + std::to_string(bob),
           "--i2cp.enabled=true", "--i2cp.port=" + std::to_string(i2cp)});
  ASSERT_TRUE(zorv_test::WaitForTcpPort(port, std::chrono::seconds(30))) << r.Stdout() << r.Stderr();
  // the start found no bundle yet: the router knows its own record only
  ASSERT_TRUE(WaitFor([&] { return Contains(r.Stdout(), "Reseed: Failed to reseed from " + bundlePath); }))
      << r.Stdout();
  EXPECT_EQ(KnownPeers(), 1);

  // Reseed reads the bundle that is there now
  const auto bundle = zorv_test::MakeBundle(12, 3);
  reseed_test::WriteFile(bundlePath, reseed_test::MakeZip(bundle.files));
  EXPECT_TRUE(Contains(Call("RouterManager", R"({"Reseed":null})"), R"("result": {"Reseed": null})"));
  EXPECT_TRUE(WaitFor([&] { return KnownPeers() == 1 + 12; }, std::chrono::seconds(30))) << r.Stdout();

  // the services as they run: every leaf a string, no tunnel configured
  const std::string services =
      Call("ClientServicesInfo", R"({"I2PTunnel":null,"HTTPProxy":null,"SOCKS":null,"SAM":null,"BOB":null,"I2CP":null})");
  for (const std::string want :
       {R"("I2PTunnel": {"client": "", "server": ""})", R"("SAM": {"enabled": "true", "sessions": ""})",
        R"("BOB": {"enabled": "true"})", R"("I2CP": {"enabled": "true"})", R"("HTTPProxy": {"enabled": "true", "address": ")",
        R"("SOCKS": {"enabled": "true", "address": ")"})
    EXPECT_TRUE(Contains(services, want)) << want << "\n" << services;

  // Shutdown: the reply first, the end about a second later, status 0
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(Contains(Call("RouterManager", R"({"Shutdown":null})"), R"("result": {"Shutdown": null})"));
  EXPECT_EQ(r.Wait(std::chrono::seconds(20)), 0) << r.Stdout() << r.Stderr();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
