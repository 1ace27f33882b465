// Router families: certificates made with the openssl command line, signatures, and the
// family check of received records.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/CryptoTestUtil.h"
#include "util/FS.h"
#include "data/Family.h"
#include "data/RouterInfo.h"
#include "data/RouterInfoTestUtil.h"
#include "netdb/NetDb.h"
#include "transport/Transports.h"

using namespace i2p::data;
using zorv_test::CaptureLog;

namespace {

// Each test gets an empty directory tree, and the process-wide data and certificate paths point
// into it. The tests write keys and certificates there, then call code that finds them through
// those paths.
class FamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, but tests in one process share the path, so
    // leftovers are removed before the directories are made.
    m_Dir = testing::TempDir() + "/zorv-family-" + std::to_string(getpid());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir + "/data/family");
    std::filesystem::create_directories(m_Dir + "/certs/family");
    i2p::fs::LocateDataDir(m_Dir + "/data");
    i2p::fs::SetCertificatesDirectory(m_Dir + "/certs");
  }
  void TearDown() override {
    // The record check reaches the store through a process-wide pointer. A test that set it passed
    // a local object, which no longer exists here, so the pointer must be cleared before another
    // record is parsed.
    SetRouterInfoFamilyStore(nullptr);
    std::filesystem::remove_all(m_Dir);
  }

  // A key in the data directory and a self-signed certificate (issuer CN = cn).
  void MakeFamily(const std::string& keyName, const std::string& certFile, const std::string& cn,
                  const std::string& curve = "prime256v1") {
    const std::string key = m_Dir + "/data/family/" + keyName + ".key";
    // The "&&" runs the certificate step only after the key was written, and the status of the
    // whole chain is what std::system returns. The names go into the shell text unescaped, so they
    // must not contain a single quote.
    const std::string cmd = "/usr/bin/openssl ecparam -name " + curve + " -genkey -noout -out '" + key +
                            "' 2>/dev/null && /usr/bin/openssl req -new -x509 -key '" + key + "' -subj '/O=Test/CN=" +
                            cn + "' -days 2 -out '" + m_Dir + "/certs/family/" + certFile + "' 2>/dev/null";
    // A failed ASSERT in a helper leaves the helper but not the test that called it.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // A key only (common names of certificates stop at 64 characters).
  void MakeKey(const std::string& keyName) {
    const std::string cmd = "/usr/bin/openssl ecparam -name prime256v1 -genkey -noout -out '" + m_Dir +
                            "/data/family/" + keyName + ".key' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::string m_Dir;
};

// A hash of equal bytes: two different values of b give two different routers.
IdentHash SomeHash(uint8_t b) {
  IdentHash h;
  h.Fill(b);
  return h;
}

}  // namespace

TEST_F(FamilyTest, CertificatesLoadAndSignaturesVerify) {
  MakeFamily("alpha", "alpha.crt", "alpha.family");
  MakeFamily("beta", "beta.crt", "beta");  // no ".family": the whole name
  // The key file is named "dup", but the certificate claims "alpha" again, so its signatures can
  // be made separately and tried against the first alpha key.
  MakeFamily("dup", "gamma.crt", "alpha.family");
  MakeFamily("p384", "zeta.crt", "zeta.family", "secp384r1");
  std::ofstream(m_Dir + "/certs/family/readme.txt") << "not a certificate";
  std::ofstream(m_Dir + "/certs/family/broken.crt") << "not PEM";

  FamilyStore store;
  std::string log = CaptureLog([&] { store.LoadCertificates(); });
  EXPECT_NE(log.find("Family: ignoring file " + m_Dir + "/certs/family/readme.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("Family: Can't open certificate file " + m_Dir + "/certs/family/broken.crt"), std::string::npos);
  EXPECT_NE(log.find("Family: Duplicated family name alpha"), std::string::npos);
  EXPECT_NE(log.find("Family: elliptic curve 715 is not supported"), std::string::npos);
  // Five are alpha, beta, gamma, zeta and broken.crt: the number counts the .crt files tried,
  // including the duplicate, the refused curve and the unreadable one, not the families kept.
  EXPECT_NE(log.find("Family: 5 certificates loaded"), std::string::npos);
  // Numbers start at 1, and 0 means that the family is not known. zeta stays at 0 because its
  // curve was refused.
  EXPECT_EQ(store.GetFamilyID("alpha"), 1);
  EXPECT_EQ(store.GetFamilyID("beta"), 2);
  EXPECT_EQ(store.GetFamilyID("zeta"), 0);
  EXPECT_EQ(store.GetFamilyID("unknown"), 0);

  const IdentHash ident = SomeHash(7);
  const std::string sig = CreateFamilySignature("alpha", ident);
  // 64 signature bytes take 22 base64 groups of 4 characters, which is 88.
  ASSERT_EQ(sig.size(), 88u);
  EXPECT_TRUE(store.VerifyFamily("alpha", ident, sig.c_str(), sig.size()));
  // The signature covers the router's hash, so it fails for another router as well as for another
  // family.
  EXPECT_FALSE(store.VerifyFamily("alpha", SomeHash(8), sig.c_str(), sig.size()));
  EXPECT_FALSE(store.VerifyFamily("beta", ident, sig.c_str(), sig.size()));
  // the duplicate's key was not taken: its signature fails for "alpha"
  const std::string dupSig = CreateFamilySignature("dup", ident);
  ASSERT_FALSE(dupSig.empty());
  EXPECT_FALSE(store.VerifyFamily("alpha", ident, dupSig.c_str(), dupSig.size()));
  // a signature text of 63 bytes fails; an unknown family is not checked
  const std::string sig63 = EncodeBase64(std::vector<uint8_t>(63, 1).data(), 63);
  EXPECT_FALSE(store.VerifyFamily("alpha", ident, sig63.c_str(), sig63.size()));
  // True means "not disproved" here: without a certificate there is no key to check against, and
  // even text that is no signature passes.
  EXPECT_TRUE(store.VerifyFamily("unknown", ident, "garbage", 7));

  // names of 69 bytes are too long for both
  const std::string longName(69, 'n');
  MakeKey(longName);
  // The long name has no certificate either, yet the result is false, unlike "unknown" above: the
  // length is checked before the lookup of the family.
  log = CaptureLog([&] {
    EXPECT_EQ(CreateFamilySignature(longName, ident), "");
    EXPECT_FALSE(store.VerifyFamily(longName, ident, sig.c_str(), sig.size()));
  });
  EXPECT_NE(log.find("Family: " + longName + " is too long"), std::string::npos);
  // 68 bytes is the longest name accepted, one below the refused length.
  const std::string name68(68, 'm');
  MakeKey(name68);
  EXPECT_EQ(CreateFamilySignature(name68, ident).size(), 88u);

  log = CaptureLog([&] { EXPECT_EQ(CreateFamilySignature("nokey", ident), ""); });
  EXPECT_NE(log.find("Family: Can't open keys file: " + m_Dir + "/data/family/nokey.key"), std::string::npos);
  log = CaptureLog([&] { EXPECT_EQ(CreateFamilySignature("p384", ident), ""); });
  EXPECT_NE(log.find("Family: elliptic curve 715 is not supported"), std::string::npos);
}

TEST_F(FamilyTest, MissingDirectory) {
  std::filesystem::remove_all(m_Dir + "/certs/family");
  FamilyStore store;
  std::string log = CaptureLog([&] { store.LoadCertificates(); });
  EXPECT_NE(log.find("Family: Can't load family certificates from " + m_Dir + "/certs/family"), std::string::npos);
}

TEST_F(FamilyTest, RecordsClaimingAFamily) {
  MakeFamily("alpha", "alpha.crt", "alpha.family");
  FamilyStore store;
  CaptureLog([&] { store.LoadCertificates(); });
  SetRouterInfoFamilyStore(&store);
  // This switch is process-wide, so the last line of the test turns it on for the tests that
  // follow.
  i2p::transport::transports.SetCheckReserved(false);
  const auto& keys = zorv_test::TestRouterKeys();
  // Builds and signs a local record, then parses its bytes as a received one, so the family check
  // runs inside the RouterInfo constructor. The record signature is valid in each case, which
  // leaves the family properties as the difference.
  auto make = [&](const std::string& family, const std::string& sig) {
    LocalRouterInfo local;
    uint8_t k[32] = {};
    local.AddNTCP2Address(k, k, 0, RouterInfo::eV4);
    local.SetProperty("netId", "2");
    local.SetProperty("router.version", "0.9.66");
    local.SetProperty("family", family);
    local.SetProperty("family.sig", sig);
    local.SignRecord(keys);
    return std::make_unique<RouterInfo>(local.GetBuffer(), local.GetBufferLen());
  };
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  auto good = make("Alpha", CreateFamilySignature("alpha", ident));  // names are compared in lower case
  EXPECT_FALSE(good->IsUnreachable());
  EXPECT_EQ(good->GetFamilyID(), 1);
  std::unique_ptr<RouterInfo> bad;
  // A genuine alpha signature, but made for another router's hash: membership cannot be carried
  // over to this record.
  std::string log = CaptureLog([&] { bad = make("alpha", CreateFamilySignature("alpha", SomeHash(1))); });
  EXPECT_TRUE(bad->IsUnreachable());
  EXPECT_NE(log.find("RouterInfo: Family alpha signature verification failed"), std::string::npos) << log;
  // A family without a certificate does not make the record unreachable; it just gets number 0.
  auto unknown = make("other", "AAAA");
  EXPECT_FALSE(unknown->IsUnreachable());
  EXPECT_EQ(unknown->GetFamilyID(), 0);
  i2p::transport::transports.SetCheckReserved(true);
}

// The database loads the family certificates once, at its first start, before it reads any
// record; a second start keeps the numbering.
TEST_F(FamilyTest, NetworkDatabaseLoadsFamiliesAtStart) {
  MakeFamily("alpha", "alpha.crt", "alpha.family");
  MakeFamily("beta", "beta.crt", "beta.family");
  NetDb db;
  NetDbEnvironment env;
  // The reseed step does nothing here, so starting with an empty database needs no outside source.
  env.reseed = [] {};
  db.SetEnvironment(env);
  EXPECT_EQ(db.GetFamilies().GetFamilyID("alpha"), 0);
  std::string log = CaptureLog([&] {
    db.Start();
    db.Stop();
    db.Start();
    db.Stop();
  });
  EXPECT_EQ(db.GetFamilies().GetFamilyID("alpha"), 1);
  EXPECT_EQ(db.GetFamilies().GetFamilyID("beta"), 2);
  // Loading the same files twice into one store would report each name as a duplicate, so the
  // missing message shows that the second start did not load them again.
  EXPECT_EQ(log.find("Duplicated family name"), std::string::npos) << log;
}
