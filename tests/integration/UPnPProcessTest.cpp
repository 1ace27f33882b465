// The real router in the LAN namespace of UPnPGateway.h: with upnp.enabled it asks the
// gateway to forward its NTCP2 (TCP) and SSU2 (UDP) ports, under the name upnp.name, and
// removes the mappings when it stops; without the option the gateway never hears of it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RouterProcess.h"
#include "UPnPGateway.h"

namespace {

using zorv_test::RouterProcess;
using zorv_test::TempDir;
using zorv_test::UPnPGateway;
using zorv_test::WaitFor;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// upnpc -l text of one mapping to this LAN host, as in "TCP 23456->10.77.0.2:23456 'Zorv'".
std::string MappingLine(const std::string& protocol, uint16_t port, const std::string& name) {
  const std::string p = std::to_string(port);
  return protocol + " " + p + "->" + UPnPGateway::kLanAddress + ":" + p + " '" + name + "'";
}

// The text with runs of spaces folded to one, so that upnpc's column widths do not matter.
std::string Folded(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out.push_back(c);
  return out;
}

TEST(UPnPProcess, PortsMappedWhileRunningAndRemovedAtStop) {
  const std::string why = UPnPGateway::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why << ": UPnP of the router process not tested";
  UPnPGateway net("process");
  if (!net.Make()) GTEST_SKIP() << "network namespaces cannot be made here: UPnP of the router process not tested";
  net.Start();
  if (testing::Test::HasFatalFailure()) return;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string mappingName;  // empty: no mapping expected
  };
  const std::vector<Case> cases = {
      {"default name", {"--upnp.enabled=true"}, "Zorv"},
      {"own name", {"--upnp.enabled=true", "--upnp.name=ZorvProcess"}, "ZorvProcess"},
      {"disabled", {}, ""},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<RouterProcess>> routers;
  std::vector<uint16_t> ports;
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    routers.push_back(std::make_unique<RouterProcess>(dirs.back()->Path()));
    // distinct ports: the routers share the LAN namespace, where nothing else listens
    ports.push_back(uint16_t(24000 + ports.size()));
    std::vector<std::string> args = c.args;
    args.push_back("--port=" + std::to_string(ports.back()));
    args.push_back("--notransit");  // SIGINT then stops at once
    routers.back()->Start(args, {"ip", "netns", "exec", net.Lan()});
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    auto& r = *routers[i];
    ASSERT_TRUE(WaitFor([&] { return Contains(r.Stdout(), "Daemon: Starting Client"); }, std::chrono::seconds(30)))
        << c.name << r.Stdout() << r.Stderr();
    if (c.mappingName.empty()) continue;
    EXPECT_TRUE(WaitFor([&] {
      const std::string out = r.Stdout();
      return Contains(out, "UPnP: Port successfully forwarded (" + std::string(UPnPGateway::kExternalAddress) + ":" +
                               std::to_string(ports[i]) + " type TCP") &&
             Contains(out, "UPnP: Port successfully forwarded (" + std::string(UPnPGateway::kExternalAddress) + ":" +
                               std::to_string(ports[i]) + " type UDP");
    })) << c.name << r.Stdout();
  }
  const std::string during = Folded(net.Mappings());
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    const std::string port = std::to_string(ports[i]) + "->";
    if (c.mappingName.empty()) {
      EXPECT_FALSE(Contains(during, port)) << c.name << "\n" << during;
      continue;
    }
    EXPECT_TRUE(Contains(during, (MappingLine("TCP", ports[i], c.mappingName)))) << c.name << "\n" << during;
    EXPECT_TRUE(Contains(during, (MappingLine("UDP", ports[i], c.mappingName)))) << c.name << "\n" << during;
  }

  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    auto& r = *routers[i];
    r.Signal(SIGINT);
    EXPECT_EQ(r.Wait(std::chrono::seconds(30)), 0) << c.name;
    const std::string out = r.Stdout();
    if (c.mappingName.empty()) {
      EXPECT_FALSE(Contains(out, "UPnP: ")) << c.name << "\n" << out;
      continue;
    }
    // started after the network database and before the transports; stopped after the
    // tunnels and before the transports
    const auto netdb = out.find("Daemon: Starting NetDB"), started = out.find("UPnP: Starting"),
               transports = out.find("Daemon: Starting Transports");
    EXPECT_LT(netdb, started) << c.name;
    EXPECT_LT(started, transports) << c.name;
    const auto tunnels = out.find("Daemon: Stopping Tunnels"), stopping = out.find("UPnP: Stopping"),
               transportsStop = out.find("Daemon: Stopping Transports");
    ASSERT_NE(stopping, std::string::npos) << c.name << "\n" << out;
    EXPECT_LT(tunnels, stopping) << c.name;
    EXPECT_LT(stopping, transportsStop) << c.name;
    EXPECT_TRUE(Contains(out, "UPnP: Found Internet Gateway Device http://" + std::string(UPnPGateway::kGatewayAddress) +
                                  ":"))
        << c.name;
    size_t deleted = 0;
    for (auto at = out.find("UPnP: DeletePortMapping() returned : 0\n"); at != std::string::npos;
         at = out.find("UPnP: DeletePortMapping() returned : 0\n", at + 1))
      deleted++;
    EXPECT_EQ(deleted, 2u) << c.name << "\n" << out;
  }
  const std::string after = Folded(net.Mappings());
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_FALSE(Contains(after, std::to_string(ports[i]) + "->")) << cases[i].name << "\n" << after;
}

}  // namespace
