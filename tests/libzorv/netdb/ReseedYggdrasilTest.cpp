// Reseeding over Yggdrasil inside a network namespace made here: a veth interface carries an
// address in 200::/7, nginx serves signed and foreign-signed bundles over plain HTTP on it, and
// the reseeder runs on a thread that entered the namespace. Skipped when no namespace can be
// made.

#include <gtest/gtest.h>

#include <thread>

#include "util/FS.h"
#include "util/LogCapture.h"
#include "util/NetIface.h"
#include "NetNamespace.h"
#include "netdb/ReseedFixtures.h"

using namespace reseed_test;
using i2p::data::Reseeder;
using zorv_test::InNamespace;
using zorv_test::WaitForListener;

namespace {

// The address starts with the bytes 0x02 0x00, so its top seven bits match 200::/7. It appears
// bare in the expected log lines and in brackets inside URLs, which Base adds.
constexpr const char* kYggAddress = "200:1234:5678::1";
constexpr uint16_t kPort = 8088;

// Each test gets its own namespace and directory. SetUp leaves the namespace without a mesh
// address, and a test that needs one calls StartServer. The reseeder itself must run through
// InNamespace, because its view of interfaces and sockets is that of the calling thread.
class ReseedYggdrasilTest : public testing::Test {
 protected:
  void SetUp() override {
    // The root check comes first, so an unprivileged run starts no shell. A nonzero result of the
    // command counts as a missing tool.
    if (getuid() != 0 || zorv_test::RunCommand("(command -v ip && command -v nginx) >/dev/null", 10))
      GTEST_SKIP() << "needs root, ip and nginx: Yggdrasil reseed not tested";
    // Namespace names are shared by the whole machine; the process id keeps test processes running
    // side by side from taking the same one.
    ns = "zorvygg" + std::to_string(getpid());
    if (!MakeNamespace(ns)) GTEST_SKIP() << "network namespaces cannot be made here: Yggdrasil reseed not tested";
    // Set only after success, because gtest runs TearDown after a skip in SetUp too, and it must
    // not delete a namespace that was not made.
    made = true;
    const auto& k = GetSigners();
    dir = FreshDir("ygg");
    stdfs::create_directories(dir + "/www/foreign");
    // These six records are what a successful case must import, by count and by hash.
    files = FreshRecords(6, 11);
    const std::string zip = MakeZip(files);
    // Both bundles wrap the same zip and differ only in the signing key, so a different result for
    // /foreign/ can only come from the signature check.
    WriteFile(dir + "/www/i2pseeds.su3", MakeSu3(zip, {}, k.key));
    WriteFile(dir + "/www/foreign/i2pseeds.su3", MakeSu3(zip, {}, k.otherKey));
    certs = dir + "/certs";
    InstallSignerCertificate(certs, "test.crt");
    // The directory is a process-wide setting; LoadSignerCertificates takes no path, so this has
    // to be in place before a test calls it.
    i2p::fs::SetCertificatesDirectory(certs);
  }
  // The order matters: nginx stops first, since it runs in the namespace and keeps its logs in
  // dir. After a skip, made is false or dir is empty, and those steps are passed over.
  void TearDown() override {
    nginx.reset();
    if (made) zorv_test::RunCommand("ip netns del " + ns, 20);
    if (!dir.empty()) stdfs::remove_all(dir);
  }

  // A veth interface with the Yggdrasil address, and nginx listening there and on ::1.
  void StartServer() {
    // A fatal assertion leaves only this helper, not the test that called it, so the caller has to
    // check HasFatalFailure afterwards.
    ASSERT_EQ(AddYggdrasilInterface(ns, kYggAddress), 0);
    const std::string p = std::to_string(kPort);
    // The exact-match location answers 302 for one path and points at the good bundle in the root.
    // The command prefix starts nginx inside the namespace, where the address exists.
    nginx = StartNginx(dir,
                       "  server {\n"
                       "    listen [" + std::string(kYggAddress) + "]:" + p + "; listen [::1]:" + p + ";\n"
                       "    root " + dir + "/www;\n"
                       "    location = /moved/i2pseeds.su3 { return 302 http://[" + kYggAddress + "]:" + p +
                           "/i2pseeds.su3; }\n"
                       "  }\n",
                       {"ip", "netns", "exec", ns});
    bool up = false;
    // The probe has to run inside the namespace too. Checking ::1 as well shows that the later
    // refusal of ::1 is the reseeder's choice and not a missing listener.
    InNamespace(ns, [&] { up = WaitForListener(kYggAddress, kPort) && WaitForListener("::1", kPort); });
    ASSERT_TRUE(up) << ReadFile(dir + "/nginx-error.log") << ReadFile(dir + "/nginx.out");
  }

  std::string Base(const std::string& host, const std::string& path = "/") {
    return "http://[" + host + "]:" + std::to_string(kPort) + path;
  }

  FakeNetDb db;
  std::string ns, dir, certs;
  bool made = false;
  std::vector<std::pair<std::string, std::string>> files;
  std::unique_ptr<zorv_test::ChildProcess> nginx;
};

TEST_F(ReseedYggdrasilTest, NoMeshAddressNoServers) {
  // meshnets.yggdrasil on, but no interface holds a 200::/7 address: the list is not used
  LoadOptions("ipv4 = false\n[reseed]\nurls =\nyggurls = " + Base(kYggAddress) + "\n", {"--meshnets.yggdrasil"});
  LogCapture log;
  // Starts at a value that is not expected, so a body that never ran cannot pass.
  int r = 1;
  InNamespace(ns, [&] {
    EXPECT_TRUE(i2p::util::GetYggdrasilInterfaceAddress().is_unspecified());
    Reseeder reseeder(db.Hooks());
    r = reseeder.BootstrapFromUrlLists();
  });
  // -1 means there was no server to try; a server that was tried without success gives 0, as the
  // next test shows.
  EXPECT_EQ(r, -1);
  auto text = log.Text();
  EXPECT_NE(text.find("Reseed: No reseed servers specified"), std::string::npos) << text;
  EXPECT_EQ(text.find("Reseed: Yggdrasil is supported"), std::string::npos);
}

TEST_F(ReseedYggdrasilTest, FetchesFromServersInsideTheMesh) {
  StartServer();
  if (HasFatalFailure()) return;
  using i2p::data::RESEED_TRANSPORT_MESH;
  using i2p::data::RESEED_TRANSPORT_NTCP2_V4;
  // One row is a router configuration together with its expected import count, log lines and nginx
  // request.
  struct Case {
    std::string name;
    std::string yggUrls;
    uint8_t transports;
    bool followRedirect;
    int imported;                     // result of BootstrapFromUrlLists
    std::vector<std::string> lines;   // each must appear in the log
    std::vector<std::string> absent;  // none may appear
    std::string requested;            // request line nginx must have logged, or empty
  };
  const std::string p = std::to_string(kPort);
  // The expected request lines hold this full URL, not just the path, because nginx logs the
  // request line as the client sent it.
  const std::string su3 = Base(kYggAddress) + "i2pseeds.su3";
  const std::vector<Case> cases = {
      {"signed bundle",
       Base(kYggAddress),
       RESEED_TRANSPORT_MESH,
       false,
       6,
       {"Reseed: Yggdrasil is supported", "Reseed: Downloading SU3 from " + su3,
        std::string("Reseed: Yggdrasil: Resolved to ") + kYggAddress,
        std::string("Reseed: Yggdrasil: Connected to ") + kYggAddress + ":" + p},
       {"Reseed: SU3 download failed"},
       "\"GET " + su3 + " HTTP/1.0\" 200"},
      {"bundle of a signer whose key is not installed",
       Base(kYggAddress, "/foreign/"),
       RESEED_TRANSPORT_MESH,
       false,
       0,
       {"Reseed: SU3 signature verification failed", "Reseed: SU3 verification failed",
        "Reseed: Failed to reseed from 0 servers after 1 attempts"},
       {},
       "\"GET " + Base(kYggAddress, "/foreign/i2pseeds.su3") + " HTTP/1.0\" 200"},
      {"router without the mesh transport",
       Base(kYggAddress),
       RESEED_TRANSPORT_NTCP2_V4,
       false,
       0,
       {std::string("Reseed: Yggdrasil: Failed to connect to ") + kYggAddress, "Reseed: SU3 download failed"},
       {"Reseed: Yggdrasil: Resolved to"},
       ""},
      {"address outside the mesh",
       Base("::1"),
       RESEED_TRANSPORT_MESH,
       false,
       0,
       {"Reseed: Yggdrasil: Failed to connect to ::1"},
       {"Reseed: Yggdrasil: Resolved to"},
       ""},
      {"redirect inside the mesh",
       Base(kYggAddress, "/moved/"),
       RESEED_TRANSPORT_MESH,
       true,
       6,
       {"Reseed: Received redirect from " + Base(kYggAddress, "/moved/i2pseeds.su3")},
       {},
       "\"GET " + su3 + " HTTP/1.0\" 200"},
      {"redirect not followed",
       Base(kYggAddress, "/moved/"),
       RESEED_TRANSPORT_MESH,
       false,
       0,
       {"Reseed: Failed to reseed from " + Base(kYggAddress, "/moved/i2pseeds.su3") + ", http code 302"},
       {"Reseed: Received redirect from"},
       "\"GET " + Base(kYggAddress, "/moved/i2pseeds.su3") + " HTTP/1.0\" 302"},
  };
  for (const auto& c : cases) {
    // The access log grows over all cases; its size now marks where this case's requests begin.
    const size_t accessBefore = ReadFile(dir + "/access.log").size();
    db.routers.clear();
    db.transports = c.transports;
    std::vector<std::string> args = {"--meshnets.yggdrasil"};
    if (c.followRedirect) args.push_back("--reseed.followredirect=true");
    // The IPv4 switch is off and the ordinary URL list is empty, which leaves the mesh list as the
    // only source.
    LoadOptions("ipv4 = false\n[reseed]\nurls =\nyggurls = " + c.yggUrls + "\n", args);
    LogCapture log;
    int r = -2;
    InNamespace(ns, [&] {
      Reseeder reseeder(db.Hooks());
      reseeder.LoadSignerCertificates();
      r = reseeder.BootstrapFromUrlLists();
    });
    EXPECT_EQ(r, c.imported) << c.name;
    EXPECT_EQ(db.routers.size(), size_t(c.imported)) << c.name;
    if (c.imported) {
      // The count alone would accept wrong records, so each bundled record is looked up by its
      // hash.
      for (const auto& [name, data] : files) EXPECT_EQ(db.routers.count(RecordHash(data)), 1u) << c.name << name;
    }
    const auto text = log.Text();
    for (const auto& l : c.lines) EXPECT_NE(text.find(l), std::string::npos) << c.name << ": " << l << "\n" << text;
    for (const auto& l : c.absent) EXPECT_EQ(text.find(l), std::string::npos) << c.name << ": " << l;
    const std::string access = ReadFile(dir + "/access.log").substr(accessBefore);  // this case's requests
    // An empty entry means the reseeder must give up before sending a request: no GET at all may
    // have reached nginx, not even a failed one.
    if (c.requested.empty()) {
      EXPECT_EQ(access.find("GET "), std::string::npos) << c.name << "\n" << access;
    } else {
      EXPECT_NE(access.find(c.requested), std::string::npos) << c.name << "\n" << access;
    }
  }
}

}  // namespace
