// The real router fills its empty network database at start from a reseed bundle: a local ZIP
// (reseed.zipfile), a local SU3 signed by a signer whose certificate sits in the certificates
// directory (reseed.file), or an SU3 served by nginx over TLS (reseed.urls, the test CA
// trusted through SSL_CERT_FILE), or inside a network namespace an SU3 served by nginx over
// plain HTTP on a Yggdrasil address (reseed.yggurls). The imported records are saved as
// netDb/r?/routerInfo-*.dat and found again at the next start.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "netdb/ReseedFixtures.h"
#include "ReseedBundle.h"
#include "ChildProcess.h"
#include "NetNamespace.h"
#include "data/Identity.h"
#include "data/RouterInfo.h"
#include "RouterProcess.h"

namespace {

const char kReseedOnlyConf[] = "reservedrange = false\nssu2.enabled = false\nntcp2.proxy = socks://127.0.0.1:9\n";


namespace stdfs = std::filesystem;
using zorv_test::RouterProcess;
using zorv_test::TempDir;
using zorv_test::WaitFor;
using zorv_test::Bundle;
using zorv_test::MakeBundle;

// Records in a bundle, and how many of them announce the floodfill cap: enough for the router
// not to reseed again at its next start (reseed.threshold 25, at least 5 floodfills).
constexpr int kRecords = 30;
constexpr int kFloodfills = 6;
// The first save of new records comes one persist interval (15 s at the least) after the
// transports are up; the sanitizer build starts slower.
constexpr auto kSaveWait = std::chrono::seconds(60);

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Base64 ident hashes of the record files in the data directory's netDb.
std::set<std::string> SavedRecords(const std::string& dataDir) {
  std::set<std::string> out;
  static const std::regex name("routerInfo-([A-Za-z0-9~=-]{44})\\.dat");
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dataDir + "/netDb", ec), end; !ec && it != end; it.increment(ec)) {
    std::smatch m;
    const std::string file = it->path().filename().string();
    const std::string parent = it->path().parent_path().filename().string();
    if (std::regex_match(file, m, name) && parent == std::string("r") + m[1].str()[0]) out.insert(m[1].str());
  }
  return out;
}

class ReseedProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto& k = reseed_test::GetSigners();
    bundle = MakeBundle(kRecords, kFloodfills);
    dir = std::make_unique<TempDir>();
    const std::string d = dir->Path();
    zipPath = d + "/bundle.zip";
    su3Path = d + "/bundle.su3";
    foreignSu3Path = d + "/foreign.su3";
    const std::string zip = reseed_test::MakeZip(bundle.files);
    reseed_test::WriteFile(zipPath, zip);
    reseed_test::WriteFile(su3Path, reseed_test::MakeSu3(zip, {}, k.key));
    // the same signer name with a key whose certificate is not installed
    reseed_test::WriteFile(foreignSu3Path, reseed_test::MakeSu3(zip, {}, k.otherKey));
    certsDir = d + "/certs";
    reseed_test::InstallSignerCertificate(certsDir, "test_at_zorv.test.crt");
  }
  void TearDown() override {
    nginx.reset();
    unsetenv("SSL_CERT_FILE");
  }

  // nginx over TLS on 127.0.0.1 serving the signed bundle as /i2pseeds.su3.
  void StartNginx() {
    const auto& k = reseed_test::GetSigners();
    const std::string d = dir->Path() + "/nginx";
    stdfs::create_directories(d + "/www");
    stdfs::copy_file(su3Path, d + "/www/i2pseeds.su3");
    httpsPort = zorv_test::FreeTcpPort();
    nginx = reseed_test::StartNginx(d,
                                    "  server {\n"
                                    "    listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl; server_name localhost;\n"
                                    "    ssl_certificate " + k.serverCert + "; ssl_certificate_key " + k.serverKey +
                                        ";\n"
                                    "    root " + d + "/www;\n"
                                    "  }\n");
    ASSERT_TRUE(zorv_test::WaitForTcpPort(httpsPort)) << reseed_test::ReadFile(d + "/nginx-error.log");
    nginxAccessLog = d + "/access.log";
  }

  Bundle bundle;
  std::unique_ptr<TempDir> dir;
  std::string zipPath, su3Path, foreignSu3Path, certsDir, nginxAccessLog;
  uint16_t httpsPort = 0;
  std::unique_ptr<zorv_test::ChildProcess> nginx;
};

TEST_F(ReseedProcessTest, EmptyDatabaseFilledAtStart) {
  StartNginx();
  if (HasFatalFailure()) return;
  // the router's TLS client trusts the test CA that issued nginx's certificate
  setenv("SSL_CERT_FILE", reseed_test::GetSigners().caCert.c_str(), 1);
  const std::string url = "https://localhost:" + std::to_string(httpsPort) + "/";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> lines;   // each must appear in the log
    std::vector<std::string> absent;  // none may appear
    bool imports;                     // the bundle's records end up in netDb
  };
  const std::vector<Case> cases = {
      {"zip file", {"--reseed.zipfile=" + zipPath}, {}, {"Reseed: Failed to reseed from", "Reseed: Downloading"}, true},
      {"signed su3 file",
       {"--reseed.file=" + su3Path, "--certsdir=" + certsDir},
       {"Reseed: 1 certificates loaded\n"},
       {"Reseed: Failed to reseed from", "Reseed: SU3 signature verification failed"},
       true},
      {"https server",
       {"--reseed.urls=" + url, "--certsdir=" + certsDir},
       {"Reseed: 1 certificates loaded\n", "Reseed: Downloading SU3 from " + url + "i2pseeds.su3\n"},
       {"Reseed: SU3 download failed", "Reseed: Failed to reseed from"},
       true},
      {"su3 file of a signer whose key is not installed",
       {"--reseed.file=" + foreignSu3Path, "--certsdir=" + certsDir},
       {"Reseed: SU3 signature verification failed\n", "Reseed: SU3 verification failed\n",
        "Reseed: Failed to reseed from " + foreignSu3Path + "\n"},
       {"NetDb: RouterInfo added: "},
       false},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<RouterProcess>> routers;
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    // loopback records are only accepted when reserved ranges are not refused. The bundle's
    // routers do not exist: dialled directly, each would be marked unreachable and its saved
    // record deleted; through a proxy (here one that is not there) failed dials mark nothing.
    routers.push_back(std::make_unique<RouterProcess>(dirs.back()->Path(), kReseedOnlyConf));
    std::vector<std::string> args = c.args;
    args.push_back("--persist.netdbinterval=15");
    routers.back()->Start(args);
  }
  const std::set<std::string> expected(bundle.hashes.begin(), bundle.hashes.end());
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    auto& r = *routers[i];
    if (!c.imports) continue;
    EXPECT_TRUE(WaitFor([&] { return SavedRecords(r.DataDir()) == expected; }, kSaveWait))
        << c.name << ": " << SavedRecords(r.DataDir()).size() << " saved\n"
        << r.Stdout() << r.Stderr();
    EXPECT_TRUE(Contains(r.Stdout(), "NetDb: Saved " + std::to_string(kRecords) + " new/updated routers")) << c.name;
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    auto& r = *routers[i];
    ASSERT_TRUE(WaitFor([&] { return Contains(r.Stdout(), "Daemon: Starting Client"); })) << c.name << r.Stderr();
    r.Signal(SIGTERM);
    EXPECT_EQ(r.Wait(), 0) << c.name;
    const std::string out = r.Stdout();
    // the reseed ran while the network database started, before the transports
    const auto reseedAt = out.find("Reseed: "), transportsAt = out.find("Daemon: Starting Transports");
    EXPECT_LT(out.find("Daemon: Starting NetDB"), reseedAt) << c.name;
    EXPECT_LT(reseedAt, transportsAt) << c.name;
    for (const auto& h : bundle.hashes)
      EXPECT_EQ(Contains(out, "NetDb: RouterInfo added: " + h + "\n"), c.imports) << c.name << ": " << h;
    for (const auto& l : c.lines) EXPECT_TRUE(Contains(out, l)) << c.name << ": " << l << "\n" << out;
    for (const auto& l : c.absent) EXPECT_FALSE(Contains(out, l)) << c.name << ": " << l;
    if (!c.imports) {
      EXPECT_TRUE(SavedRecords(r.DataDir()).empty()) << c.name;
    }
  }
  EXPECT_TRUE(Contains(reseed_test::ReadFile(nginxAccessLog), "\"GET " + url + "i2pseeds.su3 HTTP/1.0\" 200"))
      << reseed_test::ReadFile(nginxAccessLog);

  // the next start finds the saved records and does not reseed
  auto& again = *routers[0];
  again.Start({"--reseed.zipfile=" + zipPath});
  ASSERT_TRUE(WaitFor([&] { return Contains(again.Stdout(), "Daemon: Starting Client"); })) << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
  const std::string out = again.Stdout();
  EXPECT_TRUE(Contains(out, "NetDb: " + std::to_string(kRecords) + " routers loaded (" + std::to_string(kFloodfills) +
                                " floodfils)\n"))
      << out;
  EXPECT_FALSE(Contains(out, "Reseed: ")) << out;
}

TEST_F(ReseedProcessTest, OverYggdrasilInANamespace) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a network namespace: Yggdrasil reseed at start not tested";
  const std::string ns = "zorvyggp" + std::to_string(getpid());
  if (!reseed_test::MakeNamespace(ns))
    GTEST_SKIP() << "network namespaces cannot be made here: Yggdrasil reseed at start not tested";
  struct Cleanup {
    std::string ns;
    std::unique_ptr<zorv_test::ChildProcess> server;
    ~Cleanup() {
      server.reset();
      zorv_test::RunCommand("ip netns del " + ns, 20);
    }
  } cleanup{ns, nullptr};
  // a mesh address on a veth pair inside the namespace
  const std::string ygg = "200:4321:8765::1";
  ASSERT_EQ(reseed_test::AddYggdrasilInterface(ns, ygg), 0);
  const std::string d = dir->Path() + "/ygg";
  stdfs::create_directories(d + "/www");
  stdfs::copy_file(su3Path, d + "/www/i2pseeds.su3");
  const uint16_t port = 8089;
  cleanup.server = reseed_test::StartNginx(
      d, "  server { listen [" + ygg + "]:" + std::to_string(port) + "; root " + d + "/www; }\n",
      {"ip", "netns", "exec", ns});
  bool up = false;
  zorv_test::InNamespace(ns, [&] { up = zorv_test::WaitForListener(ygg, port); });
  ASSERT_TRUE(up) << reseed_test::ReadFile(d + "/nginx-error.log");

  const std::string url = "http://[" + ygg + "]:" + std::to_string(port) + "/";
  TempDir routerDir;
  RouterProcess r(routerDir.Path(), kReseedOnlyConf);
  r.Start({"--meshnets.yggdrasil", "--reseed.yggurls=" + url, "--certsdir=" + certsDir, "--persist.netdbinterval=15"},
          {"ip", "netns", "exec", ns});
  const std::set<std::string> expected(bundle.hashes.begin(), bundle.hashes.end());
  // Over Yggdrasil the router dials the bundle's (absent) routers directly, marks them
  // unreachable and deletes their files after a while: the first save must hold every record.
  EXPECT_TRUE(WaitFor([&] { return Contains(r.Stdout(), "NetDb: Saved " + std::to_string(kRecords) + " new/updated routers"); },
                      kSaveWait))
      << r.Stdout() << r.Stderr();
  for (const auto& h : SavedRecords(r.DataDir())) EXPECT_TRUE(expected.count(h)) << h;
  ASSERT_TRUE(WaitFor([&] { return Contains(r.Stdout(), "Daemon: Starting Client"); })) << r.Stderr();
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
  const std::string out = r.Stdout();
  for (const std::string& l : {std::string("Reseed: Yggdrasil is supported\n"),
                               "Reseed: Downloading SU3 from " + url + "i2pseeds.su3\n",
                               "NetDb: Saved " + std::to_string(kRecords) + " new/updated routers"})
    EXPECT_TRUE(Contains(out, l)) << l << "\n" << out;
  EXPECT_FALSE(Contains(out, "Reseed: SU3 download failed")) << out;
  EXPECT_TRUE(Contains(reseed_test::ReadFile(d + "/access.log"), "\"GET " + url + "i2pseeds.su3 HTTP/1.0\" 200"))
      << reseed_test::ReadFile(d + "/access.log");
}

}  // namespace
