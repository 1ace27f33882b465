// Live: I2PControl on routers of a local network of three, driven by the tests' Python client.
// Router 1 runs every client service, a server tunnel and a SAM session the test holds open;
// its ClientServicesInfo reports them, router 3's reports its services off. Router 3 takes no
// transit tunnels: ShutdownGraceful ends it about a second later. Router 1 carries transit
// tunnels: ShutdownGraceful leaves it running, and a Shutdown while that is pending ends it
// at once. Both end with status 0.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ChildProcess.h"
#include "ConsoleLiveConf.h"
#include "LiveNetwork.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

const std::string kSource = ZORV_SOURCE_DIR;
const std::string kPassword = "live-control-pass";

// One authenticated call of the client to router i; its printed reply (empty on failure).
std::string Call(const LocalNet& net, int i, const std::string& cert, const std::string& method,
                 const std::string& params) {
  const std::string out = net.Dir() + "/client-" + std::to_string(i) + ".out";
  std::filesystem::remove(out);
  const int rc = zorv_test::RunCommand("/usr/bin/python3 " + kSource + "/tests/daemon/i2pcontrol_client.py --host " +
                                           RouterAddress(i) + " --port " + std::to_string(ConfPort(net, i, "i2pcontrol")) +
                                           " --cafile " + cert + " call " + method + " '" + params +
                                           "' --password " + kPassword + " >" + out + " 2>&1",
                                       60);
  std::stringstream s;
  s << std::ifstream(out).rdbuf();
  EXPECT_EQ(rc, 0) << method << " on r" << i << ": " << s.str();
  return rc == 0 ? s.str() : std::string();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line localnet.sh prints when router i ended by itself, or "".
std::string ExitLine(const LocalNet& net, int i) {
  for (const auto& l : net.Output())
    if (l.rfind("localnet: r" + std::to_string(i) + " exited with status ", 0) == 0) return l;
  return "";
}

// The transit-tunnel count in router i's status.txt, or -1.
int TransitTunnels(const LocalNet& net, int i) {
  const auto lines = ReadLines(net.RouterDir(i) + "/status.txt");
  std::istringstream words(lines.empty() ? std::string() : lines[0]);
  for (std::string w; words >> w;)
    if (w == "transit" && words >> w) return std::stoi(w);
  return -1;
}

// A SAM client's control connection: lines out, a line back.
struct SamLine {
  int fd = -1;
  SamLine(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      fd = -1;
    }
    timeval tv{90, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~SamLine() {
    if (fd >= 0) close(fd);
  }
  std::string Ask(const std::string& line) {
    if (fd < 0 || send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return "";
    std::string reply;
    for (char c; recv(fd, &c, 1, 0) == 1 && c != '\n';) reply += c;
    return reply;
  }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

TEST(I2PControlLive, ClientServicesAndGracefulShutdownWithAndWithoutTransit) {
  TimeBudget budget(280s);
  const std::string dir = testing::TempDir() + "/i2pcontrol-live-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // the pair made beforehand, shared by both routers that run I2PControl
  const std::string cert = dir + "/ctl.crt.pem", key = dir + "/ctl.key.pem";
  std::filesystem::copy_file(kSource + "/tests/daemon/data/i2pcontrol.crt.pem", cert);
  std::filesystem::copy_file(kSource + "/tests/daemon/data/i2pcontrol.key.pem", key);
  std::vector<std::string> args = {"--no-restart", "--floodfills", "1", "--tunnel-hops", "1", "--server-tunnel",
                                   "1:site:{spare:0}", "--set-3", "notransit=true"};
  for (const char* kv : {"exploratory.inbound.length=1", "exploratory.outbound.length=1", "shareddest.inbound.length=1",
                         "shareddest.outbound.length=1", "httpproxy.inbound.length=1", "httpproxy.outbound.length=1",
                         "socksproxy.inbound.length=1", "socksproxy.outbound.length=1"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
  for (int i : {1, 3})
    for (const std::string& kv : std::vector<std::string>{"i2pcontrol.enabled=true", "i2pcontrol.password=" + kPassword,
                                                           "i2pcontrol.cert=" + cert, "i2pcontrol.key=" + key}) {
      args.push_back("--set-" + std::to_string(i));
      args.push_back(kv);
    }
  for (const char* kv : {"bob.enabled=true", "i2cp.enabled=true"}) {
    args.push_back("--set-1");
    args.push_back(kv);
  }
  LocalNet net(3, args, "i2pcontrol", false);
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << "the network did not start; see " << net.Dir();

  // a SAM session on router 1, its control connection held open (an id with a dot nests)
  SamLine sam(RouterAddress(1), ConfPort(net, 1, "sam"));
  ASSERT_GE(sam.fd, 0);
  ASSERT_EQ(sam.Ask("HELLO VERSION MIN=3.0 MAX=3.3\n").rfind("HELLO REPLY RESULT=OK", 0), 0u);
  const std::string created =
      sam.Ask("SESSION CREATE STYLE=STREAM ID=live.one DESTINATION=TRANSIENT inbound.length=1 outbound.length=1\n");
  ASSERT_EQ(created.rfind("SESSION STATUS RESULT=OK", 0), 0u) << created;

  const std::string all = R"({"I2PTunnel":null,"HTTPProxy":null,"SOCKS":null,"SAM":null,"BOB":null,"I2CP":null})";
  const std::string one = Call(net, 1, cert, "ClientServicesInfo", all);
  std::string site;
  for (const auto& l : ReadLines(net.Dir() + "/tunnels.txt"))
    if (l.rfind("site server ", 0) == 0) site = l.substr(l.rfind(' ') + 1);
  ASSERT_FALSE(site.empty());
  for (const std::string& want : std::vector<std::string>{
           R"("server": {"site": {"address": ")" + site + "\"", R"("HTTPProxy": {"enabled": "true", "address": ")",
        R"("SOCKS": {"enabled": "true", "address": ")", R"("SAM": {"enabled": "true", "sessions": {"live": {"one": {)",
        R"("peer": "127.0.0.1:)" + std::to_string(sam.LocalPort()) + "\"", R"("BOB": {"enabled": "true"})",
        R"("I2CP": {"enabled": "true"})"})
    EXPECT_TRUE(Contains(one, want)) << want << "\n" << one;
  const std::string three = Call(net, 3, cert, "ClientServicesInfo", all);
  for (const std::string want : {R"("I2PTunnel": {"client": "", "server": ""})",
                                 R"("SAM": {"enabled": "true", "sessions": ""})", R"("BOB": {"enabled": "false"})",
                                 R"("I2CP": {"enabled": "false"})"})
    EXPECT_TRUE(Contains(three, want)) << want << "\n" << three;

  // router 1 carries a transit tunnel before the shutdowns
  ASSERT_TRUE(WaitUntil([&] { return TransitTunnels(net, 1) >= 1; }, budget.Up(120s)))
      << "router 1 carries no transit tunnel; see " << net.Dir();

  // without transit tunnels: the end about a second after the reply
  ASSERT_EQ(TransitTunnels(net, 3), 0);
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(Contains(Call(net, 3, cert, "RouterManager", R"({"ShutdownGraceful":null})"),
                       R"("result": {"ShutdownGraceful": null})"));
  EXPECT_TRUE(WaitUntil([&] { return !ExitLine(net, 3).empty(); }, budget.Up(20s)));
  EXPECT_EQ(ExitLine(net, 3), "localnet: r3 exited with status 0");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);

  // with transit tunnels: still running a while later; a Shutdown then ends it at once
  EXPECT_TRUE(Contains(Call(net, 1, cert, "RouterManager", R"({"ShutdownGraceful":null})"),
                       R"("result": {"ShutdownGraceful": null})"));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ExitLine(net, 1), "") << "ended with transit tunnels still running";
  asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(Contains(Call(net, 1, cert, "RouterManager", R"({"Shutdown":null})"), R"("result": {"Shutdown": null})"));
  EXPECT_TRUE(WaitUntil([&] { return !ExitLine(net, 1).empty(); }, budget.Up(20s)));
  EXPECT_EQ(ExitLine(net, 1), "localnet: r1 exited with status 0");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  net.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
