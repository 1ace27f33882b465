// The real router and its data directory: a second router on the directory is refused before
// it touches anything; two routers started together leave the survivor with the identity on
// disk; key files that cannot be read or written end the start with exit 1, and the log lines
// of a failed start are written; the run command's configuration restarts without an error.

#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "RouterProcess.h"
#include "data/Identity.h"
#include "data/RouterInfo.h"

using namespace zorv_test;
namespace stdfs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string LoggedIdentity(const std::string& out) {
  std::smatch m;
  static const std::regex line("Daemon: Router identity ([A-Za-z0-9~=-]{44})\n");
  return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

// The identity router.keys holds, or an empty text.
std::string IdentityOnDisk(const std::string& dataDir) {
  const std::string bytes = ReadFile(dataDir + "/router.keys");
  i2p::data::PrivateKeys keys;
  if (bytes.empty() || !keys.FromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return "";
  return keys.GetPublic()->GetIdentHash().ToBase64();
}

// Every entry below the directory with its content and modification time.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    const auto t = stdfs::last_write_time(e.path(), ec).time_since_epoch().count();
    out[e.path().string()] = std::to_string(t) + ":" + (e.is_regular_file() ? ReadFile(e.path().string()) : "dir");
  }
  return out;
}

bool Started(const RouterProcess& r) { return Contains(r.Stdout(), "Daemon: Starting Client"); }

// The arguments that run a router whose outputs live in its own folder on another router's
// data directory.
std::vector<std::string> OnDataDir(const std::string& ownDir, const std::string& dataDir,
                                   std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), {"--datadir=" + dataDir, "--conf=" + ownDir + "/test.conf"});
  return extra;
}

}  // namespace

TEST(DataDirProcess, SecondRouterIsRefusedBeforeTouchingTheDirectory) {
  // with the pid file in the data directory, and with each router's pid file elsewhere
  for (const bool pidElsewhere : {false, true}) {
    SCOPED_TRACE(pidElsewhere ? "--pidfile elsewhere" : "default pid file");
    TempDir dir, other;
    RouterProcess a(dir.Path()), b(other.Path());
    std::vector<std::string> argsA, argsB;
    if (pidElsewhere) {
      argsA = {"--pidfile=" + dir.Path() + "/a.pid"};
      argsB = {"--pidfile=" + dir.Path() + "/b.pid"};
    }
    a.Start(argsA);
    ASSERT_TRUE(WaitFor([&] { return Started(a); })) << a.Stdout() << a.Stderr();
    const std::string identity = LoggedIdentity(a.Stdout());
    // the first router is held still, so that every change seen is the second one's
    a.Signal(SIGSTOP);
    const auto before = Snapshot(a.DataDir());

    EXPECT_EQ(b.Run(OnDataDir(other.Path(), a.DataDir(), argsB), false), 1);
    const std::string refusal = "Data directory " + a.DataDir() + " is in use by another router";
    EXPECT_TRUE(Contains(b.Stderr(), "zorv: " + refusal)) << b.Stderr();
    // the refusal reaches the log too, before the process ends
    EXPECT_TRUE(Contains(b.Stdout(), "Daemon: " + refusal)) << b.Stdout();
    EXPECT_EQ(Snapshot(a.DataDir()), before);
    EXPECT_FALSE(stdfs::exists(dir.Path() + "/b.pid"));

    a.Signal(SIGCONT);
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(IdentityOnDisk(a.DataDir()), identity);
  }
}

TEST(DataDirProcess, TwoRoutersStartedTogetherLeaveTheSurvivorsIdentityOnDisk) {
  for (int trial = 0; trial < 5; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir dir, other;
    RouterProcess a(dir.Path()), b(other.Path());
    a.Start({});
    b.Start(OnDataDir(other.Path(), a.DataDir()), {}, false);
    ASSERT_TRUE(WaitFor([&] { return Started(a) || Started(b); })) << a.Stderr() << b.Stderr();
    RouterProcess* survivor = Started(a) ? &a : &b;
    RouterProcess* loser = survivor == &a ? &b : &a;
    EXPECT_EQ(loser->Wait(), 1);
    EXPECT_FALSE(Started(*loser));
    std::vector<RouterProcess*> running{survivor};
    EXPECT_TRUE(Contains(loser->Stderr(), "is in use by another router")) << loser->Stderr();
    EXPECT_EQ(LoggedIdentity(running[0]->Stdout()), IdentityOnDisk(a.DataDir()));
    i2p::data::RouterInfo record(a.DataDir() + "/router.info");
    EXPECT_EQ(record.GetIdentHash().ToBase64(), IdentityOnDisk(a.DataDir()));
    running[0]->Signal(SIGTERM);
    EXPECT_EQ(running[0]->Wait(), 0);
  }
}

TEST(DataDirProcess, FailedStartsExitOneAndKeepTheirLogLines) {
  struct Case {
    const char* name;
    std::function<void(const RouterProcess&, const std::string& dir)> arrange;
    std::vector<std::string> args;
    const char* stderrText;  // after "zorv: "
    bool logToFile;
  } const cases[] = {
      {"router.keys is a directory",
       [](const RouterProcess& r, const std::string&) { stdfs::create_directories(r.DataDir() + "/router.keys"); },
       {},
       "Could not start the router: Can't read ",
       false},
      {"router.keys is a directory, log to file",
       [](const RouterProcess& r, const std::string&) { stdfs::create_directories(r.DataDir() + "/router.keys"); },
       {"--log=file"},
       "Could not start the router: Can't read ",
       true},
      {"router.keys a dangling link into a missing directory",
       [](const RouterProcess& r, const std::string& dir) {
         stdfs::create_directories(r.DataDir());
         stdfs::create_symlink(dir + "/unmounted/router.keys", r.DataDir() + "/router.keys");
       },
       {},
       "Could not start the router: Can't save the router identity: Can't create ",
       false},
      {"the pid file is locked by another process",
       [](const RouterProcess&, const std::string&) {},
       {"--log=file"},
       "Could not lock pid file ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RouterProcess r(dir.Path());
    c.arrange(r, dir.Path());
    std::vector<std::string> args = c.args;
    int holder = -1;
    if (std::string(c.stderrText).rfind("Could not lock pid file", 0) == 0) {
      const std::string pid = dir.Path() + "/held.pid";
      holder = open(pid.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(holder, 0);
      ASSERT_EQ(lockf(holder, F_LOCK, 0), 0);
      args.push_back("--pidfile=" + pid);
    }
    EXPECT_EQ(r.Run(args), 1);
    if (holder >= 0) close(holder);
    const std::string err = r.Stderr();
    EXPECT_TRUE(Contains(err, std::string("zorv: ") + c.stderrText)) << err;
    // the start banner and the failure are in the log destination
    const std::string log = c.logToFile ? ReadFile(r.DataDir() + "/zorv.log") : r.Stdout();
    EXPECT_TRUE(Contains(log, ") starting...")) << log;
    EXPECT_TRUE(Contains(log, c.stderrText)) << log;
  }
}

TEST(DataDirProcess, RunCommandConfigurationRestartsWithoutAnError) {
  TempDir dir;
  RouterProcess r(dir.Path());
  const std::vector<std::string> args = {"--datadir=" + r.DataDir(),
                                         "--conf=" + std::string(ZORV_SOURCE_DIR) + "/scripts/local.conf",
                                         "--http.port=0"};
  std::string identity;
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    r.Start(args, {}, false);
    ASSERT_TRUE(WaitFor([&] { return Started(r); })) << r.Stdout() << r.Stderr();
    r.Signal(SIGTERM);
    EXPECT_EQ(r.Wait(), 0);
    const std::string out = r.Stdout();
    if (run == 0) {
      identity = LoggedIdentity(out);
      continue;
    }
    EXPECT_EQ(LoggedIdentity(out), identity);
    EXPECT_FALSE(Contains(out, "malformed")) << out;
    EXPECT_FALSE(Contains(out, "/error - ")) << out;
    EXPECT_FALSE(Contains(out, "/critical - ")) << out;
  }
}
