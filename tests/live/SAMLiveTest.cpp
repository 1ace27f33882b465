// Live: SAM clients on a local network of four routers with 1-hop tunnels, each side through
// its own router's SAM bridge (routers 1 and 4). The Node client @diva.exchange/i2p-sam
// (installed by the test set-up into the cache folder) moves 16 MiB each way over a stream to
// a forward and sends repliable and raw datagrams both ways, and carries a 64 MiB stream while
// bad input hits the same bridge; Twisted's txi2p carries an echo between its client and
// server endpoints; a plain-socket driver sends datagrams over TCP and UDP between the two
// bridges. The drivers are in sam_clients/ and print one "result" line per check.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ChildProcess.h"
#include "LiveNetwork.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

constexpr int kA = 1, kB = 4;
const std::string kClients = std::string(ZORV_SOURCE_DIR) + "/tests/live/sam_clients";

struct Bridge {
  std::string host;
  int tcp = 0, udp = 0;
};

// Router i's SAM bridge: its TCP endpoint from services.txt, its UDP port from its zorv.conf.
Bridge SAMBridgeOf(const LocalNet& net, int i) {
  Bridge b;
  for (const auto& l : ReadLines(net.Dir() + "/services.txt")) {
    std::istringstream words(l);
    std::string router, service, endpoint;
    words >> router >> service >> endpoint;
    if (router != "r" + std::to_string(i) || service != "sam") continue;
    b.host = endpoint.substr(0, endpoint.rfind(':'));
    b.tcp = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  }
  for (const auto& l : ReadLines(net.RouterDir(i) + "/zorv.conf"))
    if (l.rfind("portudp = ", 0) == 0) b.udp = std::stoi(l.substr(10));
  return b;
}

// The node_modules folder the set-up fills for these tests ("" when it is not there).
std::string NodeModules() {
  std::string cache;
  if (const char* z = std::getenv("ZORV_CACHE"))
    cache = z;
  else if (const char* x = std::getenv("XDG_CACHE_HOME"))
    cache = std::string(x) + "/zorv";
  else if (const char* h = std::getenv("HOME"))
    cache = std::string(h) + "/.cache/zorv";
  const std::string dir = cache + "/sam-node/node_modules";
  return std::filesystem::exists(dir + "/@diva.exchange/i2p-sam/lib/index.js") ? dir : "";
}

// The network: four routers, 1-hop tunnels, no HTTP or SOCKS proxy.
std::vector<std::string> NetworkArgs() {
  std::vector<std::string> args = {"--no-restart", "--tunnel-hops", "1"};
  for (const char* kv :
       {"httpproxy.enabled=false", "socksproxy.enabled=false", "shareddest.inbound.length=1",
        "shareddest.outbound.length=1", "exploratory.inbound.length=1", "exploratory.outbound.length=1"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
  return args;
}

// Runs a driver with its output in the file; returns its exit status and the output's lines.
std::pair<int, std::vector<std::string>> RunDriver(const std::string& cmd, const std::string& out, int seconds) {
  const int rc = zorv_test::RunCommand(cmd + " >" + out + " 2>&1", seconds);
  return {rc, ReadLines(out)};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Every check the driver must report as held.
void ExpectResults(const std::vector<std::string>& lines, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    bool ok = false;
    for (const auto& l : lines)
      if (l.rfind("result " + name + " ok", 0) == 0) ok = true;
    EXPECT_TRUE(ok) << name << "\n" << Joined(lines);
  }
  EXPECT_FALSE(lines.empty() || lines.back() != "done") << Joined(lines);
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

std::string BridgeJSON(const Bridge& b) {
  return "{\"host\":\"" + b.host + "\",\"tcp\":" + std::to_string(b.tcp) + ",\"udp\":" + std::to_string(b.udp) + "}";
}

// The Node driver's configuration: both bridges, spare ports of the network for its forward
// target and its four UDP listeners, 1-hop sessions.
std::string NodeConfig(const LocalNet& net, const Bridge& a, const Bridge& b, const std::string& mode, size_t bytes,
                       size_t bytesBack, int seconds) {
  std::string listen;
  for (int k = 1; k <= 4; k++) listen += (k > 1 ? "," : "") + std::to_string(net.SparePort(k));
  return "{\"a\":" + BridgeJSON(a) + ",\"b\":" + BridgeJSON(b) + ",\"mode\":\"" + mode +
         "\",\"bytes\":" + std::to_string(bytes) + ",\"bytesBack\":" + std::to_string(bytesBack) +
         ",\"forwardPort\":" + std::to_string(net.SparePort(0)) + ",\"listen\":[" + listen +
         "],\"seconds\":" + std::to_string(seconds) +
         ",\"options\":\"inbound.length=1 outbound.length=1 inbound.quantity=2 outbound.quantity=2\"}";
}

std::string NodeCommand(const std::string& modules, const std::string& config) {
  return "node " + kClients + "/node_client.mjs " + modules + " " + Quoted(config);
}

int Seconds(std::chrono::milliseconds ms) { return int(std::chrono::duration_cast<std::chrono::seconds>(ms).count()); }

// A network of the tests, its time and its two bridges; Ready() waits for the routers.
struct SAMNetwork {
  explicit SAMNetwork(const std::string& name) : net(4, NetworkArgs(), name, false) {}
  testing::AssertionResult Ready() {
    if (!net.WaitReady(budget.Up(120s))) return testing::AssertionFailure() << "not ready: " << net.Dir();
    a = SAMBridgeOf(net, kA);
    b = SAMBridgeOf(net, kB);
    if (a.tcp <= 0 || a.udp <= 0 || b.tcp <= 0 || b.udp <= 0)
      return testing::AssertionFailure() << "no SAM ports: " << net.Dir();
    return testing::AssertionSuccess();
  }
  TimeBudget budget{280s};
  LocalNet net;
  Bridge a, b;
};

TEST(SAMLiveClients, NodeClientStreamsSixteenMiBEachWayAndSendsDatagramsBothWays) {
  const std::string modules = NodeModules();
  if (modules.empty()) GTEST_SKIP() << "the Node SAM client is not installed (scripts/setup.sh test)";
  SAMNetwork n("sam-node");
  ASSERT_TRUE(n.Ready());
  const TimeBudget& budget = n.budget;
  LocalNet& net = n.net;
  const Bridge &a = n.a, &b = n.b;

  {
    SCOPED_TRACE("stream");
    const int seconds = Seconds(budget.Up(150s));
    auto [rc, lines] = RunDriver(NodeCommand(modules, NodeConfig(net, a, b, "stream", 16 << 20, 16 << 20, seconds - 5)),
                                 net.Dir() + "/node-stream.out", seconds);
    EXPECT_EQ(rc, 0) << Joined(lines) << net.Dir();
    ExpectResults(lines, {"stream-a-to-b", "stream-b-to-a", "stream-peer-line"});
  }
  {
    SCOPED_TRACE("datagrams");
    const int seconds = Seconds(budget.Up(90s));
    ASSERT_GT(seconds, 20) << "no time left for the datagrams";
    auto [rc, lines] = RunDriver(NodeCommand(modules, NodeConfig(net, a, b, "datagrams", 0, 0, seconds - 5)),
                                 net.Dir() + "/node-datagrams.out", seconds);
    EXPECT_EQ(rc, 0) << Joined(lines) << net.Dir();
    ExpectResults(
        lines, {"repliable-a-to-b", "repliable-b-to-a", "repliable-intact", "raw-a-to-b", "raw-b-to-a", "raw-intact"});
  }
  net.Stop();
  EXPECT_FALSE(net.Running());
}

// A connection to the bridge that says HELLO, reads the reply and then sends the bytes; true
// when the bridge closed it (end of file, or a reset for bytes it left unread) within 20 s.
bool BridgeClosesAfter(const Bridge& b, bool hello, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(b.tcp));
  inet_pton(AF_INET, b.host.c_str(), &addr.sin_addr);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  bool closed = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    char buf[4096];
    const std::string helloLine = "HELLO VERSION MIN=3.0 MAX=3.3\n";
    // the bad bytes follow the HELLO REPLY, as a client's next command would
    if (hello) {
      ::send(fd, helloLine.data(), helloLine.size(), MSG_NOSIGNAL);
      std::string reply;
      char c;
      while (reply.find('\n') == std::string::npos && recv(fd, &c, 1, 0) == 1) reply += c;
      if (reply.rfind("HELLO REPLY RESULT=OK", 0) != 0) {
        close(fd);
        return false;
      }
    }
    // a write the bridge refuses part-way is fine: it closed
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, std::min<size_t>(65536, bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) closed = true;
      if (n <= 0) break;
    }
  }
  close(fd);
  return closed;
}

// Router i's CPU time in clock ticks (user and system), from its pid file; -1 when unknown.
long RouterCPUTicks(const LocalNet& net, int i) {
  const auto pid = ReadLines(net.RouterDir(i) + "/zorv.pid");
  if (pid.empty()) return -1;
  const auto stat = ReadLines("/proc/" + pid[0] + "/stat");
  if (stat.empty()) return -1;
  // the fields after the command's closing parenthesis: state is field 3, utime 14, stime 15
  std::istringstream fields(stat[0].substr(stat[0].rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

TEST(SAMLiveClients, BadInputIsClosedWhileANodeStreamGoesOnAndTheBridgeStaysIdle) {
  const std::string modules = NodeModules();
  if (modules.empty()) GTEST_SKIP() << "the Node SAM client is not installed (scripts/setup.sh test)";
  SAMNetwork n("sam-bad");
  ASSERT_TRUE(n.Ready());
  const TimeBudget& budget = n.budget;
  LocalNet& net = n.net;
  const Bridge &a = n.a, &b = n.b;
  const int seconds = Seconds(budget.Up(150s));
  const std::string out = net.Dir() + "/node-stream.out";
  std::pair<int, std::vector<std::string>> node;
  std::thread stream([&] {
    node =
        RunDriver(NodeCommand(modules, NodeConfig(net, a, b, "stream", 64 << 20, 1 << 20, seconds - 5)), out, seconds);
  });
  // the bad connections go to A's bridge while its stream carries data
  const bool streaming = WaitUntil(
      [&] {
        for (const auto& l : ReadLines(out))
          if (l == "streaming" || l.rfind("done", 0) == 0 || l.rfind("failed", 0) == 0) return true;
        return false;
      },
      budget.Up(100s));
  EXPECT_TRUE(streaming) << Joined(ReadLines(out));
  std::string junk(4096, '\0');
  for (size_t k = 0; k < junk.size(); k++) junk[k] = char((k * 131 + 7) % 256);
  struct Bad {
    const char* name;
    bool hello;
    std::string bytes;
  } bad[] = {
      {"8 KiB without a line feed", true, std::string(8192, 'A')},
      {"a 1 MiB line", true, std::string(1 << 20, 'B') + "\n"},
      {"binary junk", true, junk},
      {"an unknown command", true, "FROB NICATE X=1\n"},
      {"junk for a handshake", false, junk.substr(0, 64) + "\n"},
  };
  // the log lines they leave, and how many of each at least
  const std::vector<std::pair<std::string, size_t>> logLines = {
      {"SAM: Command of 8192 bytes without a line feed fills the buffer, closing", 2},
      {"SAM: Unexpected message ", 2},  // the junk's first line, and the unknown command
      {"SAM: Unexpected message FROB NICATE", 1},
      {"SAM: Handshake mismatch", 1},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(BridgeClosesAfter(a, c.hello, c.bytes));
  }
  stream.join();
  EXPECT_EQ(node.first, 0) << Joined(node.second) << net.Dir();
  ExpectResults(node.second, {"stream-a-to-b", "stream-b-to-a", "stream-peer-line"});
  for (const auto& [text, count] : logLines) EXPECT_GE(LogLinesWith(net.RouterDir(kA), text).size(), count) << text;
  // no connection is left spinning: A takes less than half a core over 5 s once all are gone
  const long before = RouterCPUTicks(net, kA);
  std::this_thread::sleep_for(5s);
  const long after = RouterCPUTicks(net, kA);
  ASSERT_GE(before, 0);
  const double cores = double(after - before) / double(sysconf(_SC_CLK_TCK)) / 5.0;
  EXPECT_LT(cores, 0.5) << "router A used " << cores << " of a core while idle";
  std::cout << "router A idle after the bad input: " << cores << " of a core\n";
  net.Stop();
  EXPECT_FALSE(net.Running());
}

TEST(SAMLiveClients, DatagramsBetweenTwoRoutersOverTCPAndUDPWithARefusedForward) {
  SAMNetwork n("sam-datagrams");
  ASSERT_TRUE(n.Ready());
  const TimeBudget& budget = n.budget;
  LocalNet& net = n.net;
  const Bridge &a = n.a, &b = n.b;
  auto endpoint = [](const Bridge& x) { return x.host + ":" + std::to_string(x.tcp) + ":" + std::to_string(x.udp); };
  const int seconds = Seconds(budget.Up(150s));
  auto [rc, lines] = RunDriver("/usr/bin/python3 " + kClients + "/datagram_rows.py " + endpoint(a) + " " + endpoint(b) +
                                   " " + std::to_string(net.SparePort(0)) + " " + std::to_string(seconds - 10),
                               net.Dir() + "/datagrams.out", seconds);
  EXPECT_EQ(rc, 0) << Joined(lines) << net.Dir();
  ExpectResults(lines, {"intake-to-tcp", "datagram3-source", "lookup-of-a", "forward-after-dead-port",
                        "intake-after-refusals", "slow-reader", "size-refused"});
  EXPECT_FALSE(LogLinesWith(net.RouterDir(kA),
                            "SAM: Datagram size 18446744073709551615 does not fit the command buffer, closing")
                   .empty());
  // the datagrams for B's slow reader waited in its bridge, none dropped there
  EXPECT_TRUE(LogLinesWith(net.RouterDir(kB), "datagrams wait for the application, dropped").empty());
  net.Stop();
  EXPECT_FALSE(net.Running());
}

TEST(SAMLiveClients, Txi2pEndpointsCarryAnEchoWithGeneratedKeysAndKeepAlives) {
  if (zorv_test::RunCommand("/usr/bin/python3 -c 'import txi2p.sam'", 20) != 0)
    GTEST_SKIP() << "python3-txi2p-tahoe is not installed";
  SAMNetwork n("sam-txi2p");
  ASSERT_TRUE(n.Ready());
  const TimeBudget& budget = n.budget;
  LocalNet& net = n.net;
  const Bridge &a = n.a, &b = n.b;
  const int seconds = Seconds(budget.Up(150s));
  auto [rc, lines] =
      RunDriver("/usr/bin/python3 " + kClients + "/txi2p_client.py " + a.host + ":" + std::to_string(a.tcp) + " " +
                    b.host + ":" + std::to_string(b.tcp) + " " + net.Dir() + " 1048576 " + std::to_string(seconds - 15),
                net.Dir() + "/txi2p.out", seconds);
  EXPECT_EQ(rc, 0) << Joined(lines) << net.Dir();
  ExpectResults(lines, {"generate-EdDSA_SHA512_Ed25519", "generate-ECDSA_SHA256_P256", "naming-me", "echo",
                        "echo-after-pings", "pongs"});
  net.Stop();
  EXPECT_FALSE(net.Running());
}

}  // namespace
