// The proxy inside network namespaces that the tests make, so that the client's addresses
// are chosen by the test and nothing can reach a real host:
// - the library's end-to-end transfer, run again in a namespace where the client has a
//   public-looking address (a veth pair) and in one where it has only loopback addresses;
// - the glimmet-proxy program on its built-in service names, which a private hosts file in a
//   private mount namespace points at the test's broker, probe server and relay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ProxyTestSupport.h"

using namespace std::chrono_literals;
using namespace glimmet::test;

namespace {

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A network namespace with loopback up and, when asked, a veth pair with documentation
// addresses on both ends; removed with the object.
class Namespace {
 public:
  Namespace(const std::string& tag, bool veth) {
    if (geteuid() != 0 || Shell("command -v ip") != 0) return;
    name_ = "glm-" + tag + "-" + std::to_string(getpid());
    Shell("ip netns del " + name_);
    if (Shell("ip netns add " + name_) != 0) {
      name_.clear();
      return;
    }
    std::vector<std::string> steps = {"link set lo up"};
    if (veth) {
      steps.insert(steps.end(), {"link add gv0 type veth peer name gv1", "addr add " + kVethA + "/24 dev gv0",
                                 "addr add " + kVethB + "/24 dev gv1", "link set gv0 up", "link set gv1 up"});
    } else {
      steps.push_back("addr add 127.0.0.2/8 dev lo");
    }
    for (const auto& s : steps)
      if (Shell("ip -n " + name_ + " " + s) != 0) return;
    ok_ = true;
  }
  ~Namespace() {
    if (!name_.empty()) Shell("ip netns del " + name_);
  }
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }

  static inline const std::string kVethA = "198.51.100.1";
  static inline const std::string kVethB = "198.51.100.2";

 private:
  std::string name_;
  bool ok_ = false;
};

// A process with its output in a file; killed at the end unless it has ended.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& outFile) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // A process group of its own, so that what it starts (a browser's helpers) ends with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    group_ = pid_;
  }
  ~Process() {
    if (group_ > 0) kill(-group_, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit status, or nothing when the process did not end in time (it is then killed).
  std::optional<int> Wait(std::chrono::seconds bound) {
    if (pid_ <= 0) return std::nullopt;
    auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(-group_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

// The end of a long output, where a failing run reports why.
std::string Tail(const std::string& text, size_t n = 20000) { return text.size() <= n ? text : text.substr(text.size() - n); }

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::vector<boost::json::object> Records(const std::string& file, const std::string& event) {
  std::vector<boost::json::object> out;
  std::istringstream in(ReadFile(file));
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object() && v.as_object().contains("event") && v.as_object().at("event") == event.c_str())
      out.push_back(v.as_object());
  }
  return out;
}

std::optional<boost::json::object> WaitForRecord(const std::string& file, const std::string& event,
                                                 std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto r = Records(file, event);
    if (!r.empty()) return r.front();
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

}  // namespace

// The transfer test of the proxy session, run in a namespace whose addresses decide whether
// the relay is told the client's address: a veth address is public-looking, so the relay's
// URL carries it as client_ip; a loopback address is never passed on.
TEST(ProxyInNamespace, RelayLearnsOnlyAPublicClientAddress) {
  if (std::getenv("GLIMMET_TEST_CLIENT_ADDRESS")) GTEST_SKIP() << "already inside a test namespace";
  struct Case {
    std::string tag;
    bool veth;
    std::string expected;
  } cases[] = {
      {"p3v", true, "remote"},
      {"p3l", false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Namespace ns(c.tag, c.veth);
    if (!ns.Ok()) GTEST_SKIP() << "needs root and ip(8) to make a network namespace";
    TempDir dir;
    Process child({"/usr/bin/env", "GLIMMET_TEST_CLIENT_ADDRESS=" + c.expected, "ip", "netns", "exec", ns.Name(),
                   SelfPath(), "--gtest_filter=ProxySessionTest.FiveMegabytesEachWayArriveIntact"},
                  dir.File("out"));
    ASSERT_TRUE(child.Started());
    auto status = child.Wait(240s);
    std::string out = ReadFile(dir.File("out"));
    ASSERT_TRUE(status) << "the run in the namespace did not end in time:\n" << Tail(out);
    EXPECT_EQ(*status, 0) << Tail(out);
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << Tail(out);
  }
}

// The program as shipped: it measures its NAT type against the probe server on the built-in
// address, finds the built-in relay reachable, polls the built-in broker, answers the
// client's offer and relays 1 MB each way; an interrupt then stops it with status 0. The
// client is aiortc, and once a headless Chromium page.
TEST(ProgramInNamespace, BuiltInServicesThroughAPrivateResolver) {
  const char* kChromium = "/usr/bin/chromium";
  struct Case {
    std::string tag;
    bool browser;
  } cases[] = {
      {"p3b", false},
      {"p3c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    if (c.browser && access(kChromium, X_OK) != 0) {
      std::fprintf(stderr, "chromium is not installed: no browser client\n");
      continue;
    }
    Namespace ns(c.tag, true);
    if (!ns.Ok()) GTEST_SKIP() << "needs root and ip(8) to make a network namespace";
    if (Shell("command -v unshare") != 0) GTEST_SKIP() << "needs unshare(1)";
    // A browser gathers no candidates without a default route; this one stays inside.
    if (c.browser) {
      ASSERT_EQ(Shell("ip -n " + ns.Name() + " route add default via " + Namespace::kVethB + " dev gv0"), 0);
    }
    TempDir dir;
    TestCA ca(dir);
    ca.IssueServer("server", "DNS:broker.glimmet.net,DNS:relay.glimmet.net");
    ScopedEnv caEnv("SSL_CERT_FILE", ca.CertFile());
    {
      std::ofstream hosts(dir.File("hosts"));
      hosts << "127.0.0.1 localhost\n"
               "127.0.0.1 broker.glimmet.net\n"
               "127.0.0.3 relay.glimmet.net\n"
               "127.0.0.1 stun1.glimmet.net stun2.glimmet.net\n";
    }
    const int64_t size = 1024 * 1024;
    const std::string pagePort = "8080";
    std::string out = dir.File("out.jsonl");
    std::vector<std::string> peersArgs = {"/usr/bin/env", "ip", "netns", "exec", ns.Name(), "/usr/bin/python3",
                                          SourceDir() + "/proxy_peers.py", "--cert", dir.File("server.pem"), "--key",
                                          dir.File("server.key"), "--out", out, "--size", std::to_string(size),
                                          "--broker-port", "443", "--probe-port", "8443", "--relay-host", "127.0.0.3",
                                          "--relay-port", "443"};
    if (c.browser) peersArgs.insert(peersArgs.end(), {"--page-port", pagePort});
    HelperProcess peers(peersArgs, 60s);
    std::optional<Process> browser;
    if (c.browser) {
      browser.emplace(std::vector<std::string>{"/usr/bin/env", "ip", "netns", "exec", ns.Name(), kChromium,
                                               "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                               "--no-first-run", "--disable-background-networking",
                                               "--disable-component-update", "--disable-sync",
                                               "--disable-features=WebRtcHideLocalIpsWithMdns",
                                               "--user-data-dir=" + dir.File("profile"),
                                               "http://127.0.0.1:" + pagePort + "/"},
                      dir.File("browser.log"));
      ASSERT_TRUE(browser->Started());
      ASSERT_TRUE(WaitForRecord(out, "page-offer", 60s)) << ReadFile(out) << ReadFile(dir.File("browser.log"));
    }
    // The hosts file is bound over /etc/hosts in a mount namespace of the program's own.
    std::string binary = std::string(ZORV_BINARY_DIR) + "/proxy/glimmet-proxy";
    Process proxy({"/usr/bin/env", "ip", "netns", "exec", ns.Name(), "unshare", "--mount", "--propagation", "private",
                   "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$1\" --capacity 1", dir.File("hosts"),
                   binary},
                  dir.File("proxy.log"));
    ASSERT_TRUE(proxy.Started());
    auto client = WaitForRecord(out, "client", 120s);
    auto relay = WaitForRecord(out, "relay", 20s);
    std::string log = ReadFile(dir.File("proxy.log"));
    ASSERT_TRUE(client) << "the client's transfer did not finish:\n" << ReadFile(out) << "\n" << log.substr(0, 20000);
    ASSERT_TRUE(relay) << "the relay's transfer did not finish:\n" << log.substr(0, 20000);
    EXPECT_EQ(relay->at("received").as_int64(), size);
    EXPECT_EQ(relay->at("received_sha"), client->at("sent_sha"));
    EXPECT_EQ(client->at("received").as_int64(), size);
    EXPECT_EQ(client->at("received_sha"), relay->at("sent_sha"));
    // The client's candidates are the ends of the veth pair.
    std::string path(relay->at("path").as_string());
    EXPECT_NE(path.find("client_ip=198.51.100."), std::string::npos) << path;

    auto probes = Records(out, "probe");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes.front().at("level"), "strict");
    auto polls = Records(out, "poll");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.front().at("type"), "velmora");
    EXPECT_EQ(polls.front().at("pattern"), "glimmet.net$");
    EXPECT_EQ(polls.front().at("nat"), "open");
    EXPECT_FALSE(Records(out, "relay-probe").empty()) << "no reachability test of the relay";

    proxy.Signal(SIGINT);
    auto status = proxy.Wait(30s);
    ASSERT_TRUE(status) << "the program did not stop after the interrupt";
    EXPECT_EQ(*status, 0) << ReadFile(dir.File("proxy.log")).substr(0, 20000);
  }
}
