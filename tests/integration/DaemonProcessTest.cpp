#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <openssl/opensslv.h>
#include <memory>
#include <regex>
#include <atomic>
#include <thread>

#include "RouterProcess.h"
#include "data/RouterInfo.h"

using namespace zorv_test;

namespace {
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string LogOf(const RouterProcess& r) { return ReadFile(r.DataDir() + "/zorv.log"); }

bool WaitForLog(const std::function<std::string()>& read, const std::string& part) {
  return WaitFor([&] { return Contains(read(), part); });
}

mode_t Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Exit code and standard error of one run with a fresh data directory.
struct Outcome {
  int code;
  std::string err, out;
};
Outcome RunOnce(const std::vector<std::string>& args, const std::string& conf = "", bool withDefaults = true) {
  TempDir dir;
  RouterProcess r(dir.Path(), conf);
  int code = r.Run(args, withDefaults);
  return {code, r.Stderr(), r.Stdout()};
}
}  // namespace

TEST(DaemonProcess, HelpAndVersion) {
  auto help = RunOnce({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("zorv version 3.0.0 (0.9.71)\n", 0), 0u) << help.out;
  EXPECT_TRUE(Contains(help.out, "General options:"));
  EXPECT_TRUE(Contains(help.out, "Meshnet transports options:"));
  EXPECT_TRUE(Contains(help.out, "--floodfill "));
  EXPECT_TRUE(Contains(help.out, "--http.port arg (=7070)"));

  auto version = RunOnce({"--version"});
  EXPECT_EQ(version.code, 0);
  const std::string boost = std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) +
                            "." + std::to_string(BOOST_VERSION % 100);
  EXPECT_EQ(version.out, "zorv version 3.0.0 (0.9.71)\nBoost version " + boost + "\n" OPENSSL_VERSION_TEXT "\n");

  // help wins over version
  auto both = RunOnce({"--version", "--help"});
  EXPECT_EQ(both.code, 0);
  EXPECT_TRUE(Contains(both.out, "General options:"));
}

TEST(DaemonProcess, ConfigurationErrorsExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string conf;  // extra lines of the configuration file (general section)
    const char* err;   // regular expression for standard error
  };
  const Case cases[] = {
      {{"-h"}, "", "^args: unrecognised option '-h'"},
      {{"--help=1"}, "", "^args: option '--help' does not take any arguments"},
      {{"--ntcp2.enabled"}, "", "^args: "},
      {{"--http.port=abc"}, "", "^args: the argument \\('abc'\\) for option '--http.port' is invalid"},
      {{}, "colour = red", "^unrecognised option 'colour'"},
      {{}, "netid = 3\nnetid = 4", "^option 'netid' cannot be specified more than once"},
      {{}, "floodfill = maybe", "^the argument \\('maybe'\\) for option 'floodfill' is invalid"},
      // addresses the transports and the router parse
      {{"--address4=not-an-ip"}, "", "^zorv: Invalid address in option address4: not-an-ip"},
      {{"--address6=::zz"}, "", "^zorv: Invalid address in option address6: ::zz"},
      {{"--host=300.1.1.1"}, "", "^zorv: Invalid address in option host: 300.1.1.1"},
      // restricted routing with nothing to restrict to
      {{"--trust.enabled=true"}, "", "^zorv: No trusted routers of families specified"},
      {{"--trust.enabled=true", "--trust.routers=abc,,xyz"}, "", "^zorv: No trusted routers of families specified"},
  };
  for (const auto& c : cases) {
    auto o = RunOnce(c.args, c.conf);
    const std::string what = c.args.empty() ? c.conf : c.args[0];
    EXPECT_EQ(o.code, 1) << what;
    EXPECT_TRUE(std::regex_search(o.err, std::regex(c.err))) << what << "\n" << o.err;
  }
  {
    TempDir dir;
    auto o = RunOnce({"--datadir=" + dir.Path() + "/data", "--conf=/nonexistent/zorv.conf"}, "", false);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "missing/unreadable config file: /nonexistent/zorv.conf\n");
  }
  // a configured data directory whose parent does not exist
  auto o = RunOnce({"--datadir=/nonexistent/parent/data", "--address4=127.0.0.1"}, "", false);
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Contains(o.err, "zorv: Could not create data directory /nonexistent/parent/data")) << o.err;
}

TEST(DaemonProcess, PidFileLockedSecondRouterRefused) {
  TempDir dir;
  RouterProcess a(dir.Path());
  a.Start({});
  ASSERT_TRUE(WaitForLog([&] { return a.Stdout(); }, "Daemon: Starting Client")) << a.Stdout() << a.Stderr();
  const std::string pidText = ReadFile(a.PidFile());
  EXPECT_EQ(pidText, std::to_string(a.Pid()) + "\n");
  EXPECT_EQ(Mode(a.DataDir()), 0700u);
  // the lock is held: a test-lock from this process fails
  int fd = open(a.PidFile().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_NE(lockf(fd, F_TEST, 0), 0);
  close(fd);

  RouterProcess b(dir.Path());
  EXPECT_EQ(b.Run({}), 1);
  EXPECT_TRUE(Contains(b.Stderr(), "zorv: Data directory " + a.DataDir() + " is in use by another router (" +
                                       a.DataDir() + "/zorv.lock is locked)"))
      << b.Stderr();
  EXPECT_EQ(ReadFile(a.PidFile()), pidText);

  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(a.PidFile()));
  EXPECT_TRUE(Contains(a.Stdout(), "Daemon: Stopping Transports"));
}

TEST(DaemonProcess, SignalsOnFileLog) {
  TempDir dir;
  RouterProcess r(dir.Path());
  r.Start({"--log=file"});
  const auto log = [&] { return LogOf(r); };
  ASSERT_TRUE(WaitForLog(log, "Daemon: Starting Client")) << r.Stderr();
  EXPECT_EQ(Mode(r.DataDir() + "/zorv.log"), 0600u);
  EXPECT_TRUE(Contains(log(), "/info - Log: Sending messages to " + r.DataDir() + "/zorv.log\n"));
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"((^|\n)\d\d:\d\d:\d\d@\d{1,3}/none - zorv v3\.0\.0 \(0\.9\.71\) starting\.\.\.\n)")))
      << log();
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\n\d\d:\d\d:\d\d@\d{1,3}/info - Daemon: Starting Transports\n)")));

  r.Signal(SIGHUP);
  EXPECT_TRUE(WaitForLog(log, "Daemon: Got SIGHUP, reopening tunnel configuration..."));
  r.Signal(SIGPIPE);
  EXPECT_TRUE(WaitForLog(log, "SIGPIPE received"));

  // SIGUSR1 reopens the log: after a rotation the next lines go to a new file
  const std::string rotated = r.DataDir() + "/zorv.log.1";
  std::filesystem::rename(r.DataDir() + "/zorv.log", rotated);
  r.Signal(SIGUSR1);
  // the line is queued before the reopen, so it may still reach the old file
  EXPECT_TRUE(WaitForLog([&] { return ReadFile(rotated) + log(); }, "Daemon: Got SIGUSR1, reopening logs..."));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(r.DataDir() + "/zorv.log"); }));

  r.Signal(SIGINT);
  EXPECT_EQ(r.Wait(), 0);
  const std::string after = log();
  const auto graceful = after.find("Graceful shutdown after 600 seconds");
  ASSERT_NE(graceful, std::string::npos) << after;
  EXPECT_NE(after.find("Graceful shutdown\n", graceful), std::string::npos);
  EXPECT_TRUE(Contains(after, "Daemon: Shutting down"));
  EXPECT_FALSE(Contains(after, "Got SIGHUP"));  // that went to the rotated file
  EXPECT_TRUE(Contains(ReadFile(rotated), "Got SIGHUP"));
}

TEST(DaemonProcess, SigintWithoutTransitStopsAtOnce) {
  TempDir dir;
  RouterProcess r(dir.Path());
  r.Start({"--notransit"});
  ASSERT_TRUE(WaitForLog([&] { return r.Stdout(); }, "Daemon: Starting Client"));
  // its record refuses transit tunnels from the start, not only from its first publication
  i2p::data::RouterInfo record(r.DataDir() + "/router.info");
  EXPECT_EQ(record.GetCongestion(), i2p::data::RouterInfo::eRejectAll) << int(record.GetCaps());
  r.Signal(SIGINT);
  EXPECT_EQ(r.Wait(), 0);
  EXPECT_FALSE(Contains(r.Stdout(), "Graceful shutdown"));
  EXPECT_TRUE(Contains(r.Stdout(), "Daemon: Shutting down"));
}

TEST(DaemonProcess, StdoutColouredAndOptionsApplied) {
  TempDir dir;
  RouterProcess r(dir.Path(), "floodfill = true\nfamily = tester\n");
  r.Start({"--loglevel=debug", "--trust.enabled=true", "--trust.family=a,b"});
  const auto out = [&] { return r.Stdout(); };
  ASSERT_TRUE(WaitForLog(out, "Daemon: Starting Client")) << r.Stderr();
  const std::string text = out();
  EXPECT_TRUE(std::regex_search(text, std::regex("\\d\\d:\\d\\d:\\d\\d@\\d{1,3}/\x1b\\[1;36minfo\x1b\\[0m - Daemon: Starting Transports\n")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("@\\d{1,3}/\x1b\\[1;32mnone\x1b\\[0m - zorv v3.0.0 \\(0.9.71\\) starting...\n")));
  EXPECT_TRUE(Contains(text, "FS: Main config file: " + dir.Path() + "/test.conf\n"));
  EXPECT_TRUE(Contains(text, "Daemon: Router configured as floodfill"));
  EXPECT_TRUE(Contains(text, "Daemon: Floodfill bandwidth set to class X"));
  EXPECT_TRUE(Contains(text, "Tunnel: Max number of transit tunnels set to 50000"));
  EXPECT_TRUE(Contains(text, "Daemon: Router family set to tester"));
  EXPECT_TRUE(Contains(text, "Daemon: Explicit trust enabled"));
  EXPECT_FALSE(Contains(text, "No trusted routers"));
  EXPECT_TRUE(std::regex_search(text, std::regex("NTCP2: Start listening v4 TCP port \\d+")));
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
}

TEST(DaemonProcess, StartupOptionMessages) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;   // each must appear
    std::vector<std::string> absent;  // none may appear
  };
  const Case cases[] = {
      {{"--limits.transittunnels=1"}, {"Tunnel: Max number of transit tunnels set to 2\n"}, {}},
      {{"--floodfill", "--limits.transittunnels=3000"}, {"Tunnel: Max number of transit tunnels set to 3000\n"}, {}},
      {{"--bandwidth=O"}, {"Daemon: Bandwidth set to 256KBps\n"}, {"Daemon: bandwidth set to"}},
      {{"--bandwidth=512"}, {"RouterContext: Set bandwidth 512. kb/s\n", "Daemon: Bandwidth set to 512 KBps\n"}, {}},
      {{"--bandwidth=0"}, {"Daemon: Unexpected bandwidth 0. Set to class L\n"}, {}},
      {{"--bandwidth=2048b"}, {"RouterContext: Set bandwidth 2. kb/s\n"}, {"Daemon: Bandwidth set to"}},
      {{}, {std::thread::hardware_concurrency() < 4 ? "Daemon: bandwidth set to class O\n" : "Daemon: bandwidth set to class P\n",
            "FS: Main config file: "},
       {"Tunnel: Max number of transit tunnels set to"}},
      {{"--trust.enabled=true", "--trust.hidden=true", "--trust.routers=" + std::string(43, 'A') + "="},
       {"Daemon: Setting restricted routes to use 1 trusted routers\n", "Daemon: Hidden mode enabled\n"},
       {"No trusted routers"}},
  };
  // all routers at once, each in its own data directory, so the test stays short
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<RouterProcess>> routers;
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    routers.push_back(std::make_unique<RouterProcess>(dirs.back()->Path()));
    std::vector<std::string> args = c.args;
    args.push_back("--loglevel=debug");
    routers.back()->Start(args);
  }
  for (size_t i = 0; i < routers.size(); i++) {
    auto& r = *routers[i];
    const auto& c = cases[i];
    const std::string what = c.args.empty() ? "no options" : c.args[0];
    EXPECT_TRUE(WaitForLog([&] { return r.Stdout(); }, "Daemon: Starting Client")) << what << r.Stderr();
    r.Signal(SIGTERM);
    EXPECT_EQ(r.Wait(), 0) << what;
    const std::string out = r.Stdout();
    for (const auto& l : c.lines) EXPECT_TRUE(Contains(out, l)) << what << ": " << l;
    for (const auto& l : c.absent) EXPECT_FALSE(Contains(out, l)) << what << ": " << l;
  }
}

TEST(DaemonProcess, NoTransportsFails) {
  TempDir dir;
  RouterProcess r(dir.Path());
  EXPECT_EQ(r.Run({"--ntcp2.enabled=false", "--ssu2.enabled=false"}), 1);
  const std::string out = r.Stdout();
  const auto ssu2 = out.find("Daemon: SSU2 disabled"), ntcp2 = out.find("Daemon: NTCP2 disabled"),
             failed = out.find("Daemon: Failed to start Transports");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(ssu2, ntcp2);
  EXPECT_LT(ntcp2, failed);
  EXPECT_TRUE(std::filesystem::exists(r.PidFile()));  // a failed start leaves it
}

TEST(DaemonProcess, ConsoleBindFailureKeepsRunning) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = busy.local_endpoint().port();
  TempDir dir;
  RouterProcess r(dir.Path());
  r.Start({"--http.port=" + std::to_string(port), "--i2pcontrol.enabled=true", "--i2pcontrol.port=0",
           "--i2pcontrol.address=" + dir.Path() + "/ctl.sock"});
  ASSERT_TRUE(WaitForLog([&] { return r.Stdout(); }, "Daemon: Starting I2PControl at " + dir.Path() + "/ctl.sock:0"));
  EXPECT_TRUE(WaitForLog([&] { return r.Stdout(); }, "Daemon: Failed to start Webconsole: "));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::is_socket(dir.Path() + "/ctl.sock"); }));
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
  EXPECT_TRUE(Contains(r.Stdout(), "Daemon: Stopping I2PControl"));
  EXPECT_FALSE(Contains(r.Stdout(), "Daemon: Stopping HTTP Server"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/ctl.sock"));
}

TEST(DaemonProcess, DaemonModeDetaches) {
  // the detached child is re-parented to this process, so it can be waited for
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  RouterProcess r(dir.Path());
  r.Start({"--daemon", "--logclftime"});
  const pid_t parent = r.Pid();
  EXPECT_EQ(r.Wait(), 0);  // the parent leaves at once
  ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile(r.PidFile()), "\n"); }));
  const pid_t child = std::stoi(ReadFile(r.PidFile()));
  EXPECT_NE(child, parent);
  EXPECT_EQ(ReadFile(r.PidFile()), std::to_string(child) + "\n");
  // daemon mode logs to zorv.log in the data directory, owner only
  const auto log = [&] { return LogOf(r); };
  EXPECT_TRUE(WaitForLog(log, "Daemon: Starting Client"));
  EXPECT_EQ(Mode(r.DataDir() + "/zorv.log"), 0600u);
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\]@\d{1,3}/info - Daemon: Starting Transports\n)")))
      << log();
  EXPECT_TRUE(r.Stdout().empty());
  kill(child, SIGTERM);
  int status = 0;
  const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(r.PidFile()));
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(DaemonProcess, SyslogDestination) {
  // A private mount namespace gets its own /dev whose "log" points at a socket of this test.
  if (system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespaces here (needs root and unshare): syslog destination not tested";
  TempDir dir;
  const std::string sockPath = dir.Path() + "/log";
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  RouterProcess r(dir.Path());
  r.Start({"--log=syslog"}, {"unshare", "-m", "--propagation", "private", "sh", "-c",
                             "mount -t tmpfs tmpfs /dev && ln -s " + sockPath + " /dev/log && exec \"$0\" \"$@\""});
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline && !Contains(got, "Daemon: Starting Client")) {
    char buf[2048];
    ssize_t n = recv(s, buf, sizeof(buf), 0);
    if (n > 0) got.append(buf, n).append("\n");
  }
  // The socket is read until the router has gone: a full socket would block its log writer,
  // and its shutdown with it, as a stalled syslog daemon does.
  std::atomic<bool> stopped{false};
  std::thread drain([&] {
    char buf[2048];
    while (!stopped)
      if (recv(s, buf, sizeof(buf), 0) > 0) {
      }
  });
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
  stopped = true;
  drain.join();
  close(s);
  // LOG_DAEMON with LOG_INFO is priority 30; the thread number has three digits
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(<30>.*zorv\[\d+\]: \[\d{3}\] Daemon: Starting Transports)"))) << got;
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(<26>.*zorv\[\d+\]: \[\d{3}\] zorv v3\.0\.0 \(0\.9\.71\) starting\.\.\.)")))
      << got;
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(zorv\[\d+\]: \[\d{3}\] Log: Sending messages to syslog)"))) << got;
  EXPECT_FALSE(Contains(r.Stdout(), "Daemon: Starting Transports"));
}
