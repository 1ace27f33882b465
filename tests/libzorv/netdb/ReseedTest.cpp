// Reseed bundles: signer certificates, the SU3 reader and its signature check, the ZIP walker
// and the age check, against bundles made here (Python zipfile, openssl signer).

#include <gtest/gtest.h>

#include <sstream>

#include "util/FS.h"
#include "util/LogCapture.h"
#include "netdb/ReseedFixtures.h"

using namespace reseed_test;
using i2p::data::Reseeder;

namespace {

class ReseedBundleTest : public testing::Test {
 protected:
  void SetUp() override {
    // the bundles made here are unsigned unless a test signs them
    LoadOptions(kEmptyLists, {"--reseed.verify=false"});
    certs = FreshDir("certs");
    stdfs::create_directories(certs + "/reseed");
    i2p::fs::SetCertificatesDirectory(certs);
  }
  void TearDown() override { stdfs::remove_all(certs); }

  // A reseeder with the test signer's certificate loaded.
  Reseeder SignedReseeder() {
    stdfs::copy_file(GetSigners().cert, certs + "/reseed/test_at_zorv.test.crt",
                     stdfs::copy_options::overwrite_existing);
    Reseeder r(db.Hooks());
    r.LoadSignerCertificates();
    return r;
  }

  int ReadSU3(Reseeder& r, const std::string& bytes, bool fromNetwork = false) {
    std::istringstream s(bytes);
    return r.ReadSU3Stream(s, fromNetwork);
  }
  int ReadZIP(Reseeder& r, const std::string& bytes) {
    std::istringstream s(bytes);
    return r.ProcessZIPStream(s, bytes.size());
  }

  FakeNetDb db;
  std::string certs;
};

// ---------------------------------------------------------------------------------------
// Signer certificates

TEST_F(ReseedBundleTest, LoadsCertificatesByNameAndIgnoresOthers) {
  stdfs::copy_file(GetSigners().cert, certs + "/reseed/one.crt");
  WriteFile(certs + "/reseed/upper.CRT", ReadFile(GetSigners().cert));
  WriteFile(certs + "/reseed/broken.crt", "not a certificate");
  LogCapture log;
  Reseeder r(db.Hooks());
  r.LoadSignerCertificates();
  auto text = log.Text();
  EXPECT_NE(text.find("Reseed: Ignoring file " + certs + "/reseed/upper.CRT"), std::string::npos) << text;
  EXPECT_NE(text.find("Reseed: Can't open certificate file " + certs + "/reseed/broken.crt"), std::string::npos);
  EXPECT_NE(text.find("Reseed: 2 certificates loaded"), std::string::npos);  // unusable ones count too
  ASSERT_EQ(r.GetSignerKeys().size(), 1u);
  EXPECT_EQ(r.GetSignerKeys().begin()->first, "test@zorv.test");
  // the modulus, left-padded into 512 bytes: a 4096-bit key fills them all
  EXPECT_NE(r.GetSignerKeys().begin()->second[0], 0);
}

TEST_F(ReseedBundleTest, MissingCertificatesDirectory) {
  i2p::fs::SetCertificatesDirectory(certs + "/none");
  LogCapture log;
  Reseeder r(db.Hooks());
  r.LoadSignerCertificates();
  EXPECT_EQ(log.Count("Reseed: Can't load reseed certificates from " + certs + "/none/reseed"), 1);
  EXPECT_TRUE(r.GetSignerKeys().empty());
}

// ---------------------------------------------------------------------------------------
// SU3 header

struct HeaderCase {
  const char* name;
  Su3Fields fields;
  const char* line;  // expected log text; null: accepted
};

TEST_F(ReseedBundleTest, HeaderEdges) {
  std::string zip = MakeZip(FreshRecords(3));
  auto with = [](auto change) {
    Su3Fields f;
    change(f);
    return f;
  };
  const HeaderCase cases[] = {
      {"seventh byte not zero", with([](Su3Fields& f) { f.magic[6] = 1; }), "Reseed: Unexpected SU3 magic number"},
      {"wrong magic", with([](Su3Fields& f) { f.magic = std::string("I2Psu4\0", 7); }),
       "Reseed: Unexpected SU3 magic number"},
      {"content length limit", with([](Su3Fields& f) { f.contentLength = 134217728; }), nullptr},
      {"content length above limit", with([](Su3Fields& f) { f.contentLength = 134217729; }),
       "Reseed: SU3 content length too large: 134217729"},
      {"file type 1", with([](Su3Fields& f) { f.fileType = 1; }), "Reseed: Can't handle file type 1"},
      {"content type 2", with([](Su3Fields& f) { f.contentType = 2; }), "Reseed: Unexpected content type 2"},
      {"unknown signer, not verified", with([](Su3Fields& f) { f.signer = "nobody@example"; }), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.routers.clear();
    LogCapture log;
    Reseeder r(db.Hooks());
    int n = ReadSU3(r, MakeSu3(zip, c.fields));
    if (c.line) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(log.Count(c.line), 1) << log.Text();
      EXPECT_TRUE(db.routers.empty());
    } else {
      EXPECT_EQ(n, 3);
      EXPECT_EQ(db.routers.size(), 3u);
    }
  }
}

TEST_F(ReseedBundleTest, CantOpenFiles) {
  LogCapture log;
  Reseeder r(db.Hooks());
  EXPECT_EQ(r.ReadSU3File(certs + "/missing.su3"), 0);
  EXPECT_EQ(r.ReadZIPFile(certs + "/missing.zip"), 0);
  EXPECT_EQ(log.Count("Reseed: Can't open file " + certs + "/missing."), 2);
}

// ---------------------------------------------------------------------------------------
// Signature check

TEST_F(ReseedBundleTest, SignedBundleFillsEmptyDatabase) {
  LoadOptions(kEmptyLists, {"--reseed.verify=true"});
  auto files = FreshRecords(12);
  std::string su3 = MakeSu3(MakeZip(files), {}, GetSigners().key);
  std::string path = certs + "/i2pseeds.su3";
  WriteFile(path, su3);
  Reseeder r = SignedReseeder();
  EXPECT_EQ(r.ReadSU3File(path), 12);
  ASSERT_EQ(db.routers.size(), 12u);
  for (const auto& [name, data] : files) EXPECT_EQ(db.routers.count(RecordHash(data)), 1u) << name;
}

struct SignatureCase {
  const char* name;
  std::function<std::string()> bundle;
  bool verifyOption;
  bool fromNetwork;
  std::vector<const char*> lines;  // empty: accepted
};

TEST_F(ReseedBundleTest, SignatureChecks) {
  const auto& k = GetSigners();
  std::string zip = MakeZip(FreshRecords(4));
  auto unknownSigner = [zip, &k] {
    Su3Fields f;
    f.signer = "nobody@example";
    return MakeSu3(zip, f, k.key);
  };
  auto good = [zip, &k] { return MakeSu3(zip, {}, k.key); };
  auto otherKey = [zip, &k] { return MakeSu3(zip, {}, k.otherKey); };
  auto unsignedBundle = [zip] { return MakeSu3(zip); };
  auto tampered = [zip, &k] {
    std::string b = MakeSu3(zip, {}, k.key);
    b[Su3Head({}, zip.size()).size() + 40] ^= 1;  // one content byte changed after signing
    return b;
  };
  auto rsaType = [zip, &k] {
    Su3Fields f;
    f.sigType = 5;
    return MakeSu3(zip, f, k.key);
  };
  // The digest sits in the last 64 bytes of the RSA block, but the padding and DigestInfo
  // in front of it are not PKCS#1: a check of the last 64 bytes alone would accept it.
  auto weakPadding = [zip, &k] {
    std::string signedPart = Su3Head({}, zip.size()) + zip;
    std::string block(512 - 64, '\0');
    block[1] = 0x01;
    block += Digest(EVP_sha512(), signedPart);
    return signedPart + RawRSA(k.key, block);
  };
  auto truncated = [zip, &k] {
    std::string b = MakeSu3(zip, {}, k.key);
    return b.substr(0, b.size() - 100);
  };
  const char* failed = "Reseed: SU3 verification failed";
  const char* badSig = "Reseed: SU3 signature verification failed";
  const SignatureCase cases[] = {
      {"good, option on", good, true, false, {}},
      {"good, from the network", good, false, true, {}},
      {"unknown signer, option on", unknownSigner, true, false,
       {"Reseed: Certificate for nobody@example not loaded", failed}},
      {"unknown signer, option off (local)", unknownSigner, false, false, {}},
      {"unknown signer, from the network", unknownSigner, false, true,
       {"Reseed: Certificate for nobody@example not loaded", failed}},
      {"unsigned, from the network", unsignedBundle, false, true, {badSig, failed}},
      {"other key, option on", otherKey, true, false, {badSig, failed}},
      {"other key, from the network", otherKey, false, true, {badSig, failed}},
      {"content changed after signing", tampered, true, false, {badSig, failed}},
      {"signature type 5", rsaType, true, false, {"Reseed: Signature type 5 is not supported", failed}},
      {"digest without PKCS#1 padding", weakPadding, true, false, {badSig, failed}},
      {"signature cut short", truncated, true, false, {badSig, failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions(kEmptyLists, {std::string("--reseed.verify=") + (c.verifyOption ? "true" : "false")});
    db.routers.clear();
    Reseeder r = SignedReseeder();
    std::string bundle = c.bundle();
    LogCapture log;
    int n = ReadSU3(r, bundle, c.fromNetwork);
    auto text = log.Text();
    if (c.lines.empty()) {
      EXPECT_EQ(n, 4) << text;
      EXPECT_EQ(db.routers.size(), 4u);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_TRUE(db.routers.empty());
      for (const char* line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }
}

// ---------------------------------------------------------------------------------------
// ZIP walk

TEST_F(ReseedBundleTest, ArchiveKinds) {
  for (const char* mode : {"stored", "deflated", "descriptor"}) {
    SCOPED_TRACE(mode);
    db.routers.clear();
    auto files = FreshRecords(5);
    std::string zip = MakeZip(files, mode);
    LogCapture log;
    Reseeder r(db.Hooks());
    EXPECT_EQ(ReadZIP(r, zip), 5);
    EXPECT_EQ(db.routers.size(), 5u);
    EXPECT_EQ(log.Count("Reseed: Missing zip central directory header"), 0);  // ends at the central directory
  }
}

TEST_F(ReseedBundleTest, ZipFileFromDisk) {
  std::string path = certs + "/bundle.zip";
  WriteFile(path, MakeZip(FreshRecords(7), "deflated"));
  Reseeder r(db.Hooks());
  EXPECT_EQ(r.ReadZIPFile(path), 7);
  EXPECT_EQ(db.routers.size(), 7u);
}

// Sets a little-endian field of the local header of entry i.
void PatchLE(std::string& zip, size_t at, uint64_t value, int bytes) {
  for (int b = 0; b < bytes; b++) zip[at + size_t(b)] = char(value >> (8 * b));
}

TEST_F(ReseedBundleTest, EntryCRC) {
  auto files = FreshRecords(3);
  for (const char* mode : {"stored", "deflated"}) {
    SCOPED_TRACE(mode);
    db.routers.clear();
    std::string zip = MakeZip(files, mode);
    auto headers = LocalHeaders(zip);
    ASSERT_EQ(headers.size(), 3u);
    zip[headers[1] + 14] ^= 0x5a;  // CRC-32 of the second entry
    LogCapture log;
    Reseeder r(db.Hooks());
    int n = ReadZIP(r, zip);
    if (std::string(mode) == "stored") {  // stored entries are not CRC-checked
      EXPECT_EQ(n, 3);
      EXPECT_EQ(log.Count("Reseed: CRC32 verification failed"), 0);
    } else {  // the bad entry is skipped, the walk goes on
      EXPECT_EQ(n, 2);
      EXPECT_EQ(log.Count("Reseed: CRC32 verification failed"), 1);
      EXPECT_EQ(db.routers.count(RecordHash(files[1].second)), 0u);
      EXPECT_EQ(db.routers.count(RecordHash(files[2].second)), 1u);
    }
  }
}

TEST_F(ReseedBundleTest, StructuralEdges) {
  auto files = FreshRecords(3);
  std::string zip = MakeZip(files, "deflated");
  auto h = LocalHeaders(zip);
  ASSERT_EQ(h.size(), 3u);
  struct Case {
    const char* name;
    std::function<std::string()> make;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"truncated in the second entry's data", [&] { return zip.substr(0, h[1] + 40); }, 1,
       "Reseed: Truncated zip file data"},
      {"truncated in the second entry's header", [&] { return zip.substr(0, h[1] + 20); }, 1,
       "Reseed: Truncated zip local file header"},
      {"unknown signature after the first entry",
       [&] {
         std::string z = zip;
         PatchLE(z, h[1], 0x12345678, 4);
         return z;
       },
       1, "Reseed: Missing zip central directory header"},
      {"file name of 255 bytes",
       [&] {
         std::string z = zip;
         PatchLE(z, h[1] + 26, 255, 2);
         return z;
       },
       1, "Reseed: SU3 fileNameLength too large: 255"},
      {"compressed size above 64 MiB",
       [&] {
         std::string z = zip;
         PatchLE(z, h[2] + 18, 67108865, 4);
         return z;
       },
       2, "Reseed: SU3 file size too large, compressed=67108865 uncompressed="},
      {"uncompressed size above 64 MiB",
       [&] {
         std::string z = zip;
         PatchLE(z, h[2] + 22, 67108865, 4);
         return z;
       },
       2, "uncompressed=67108865"},
      {"data descriptor flag without a descriptor",
       [&] {
         std::string z = zip.substr(0, h[2]);
         std::string last = zip.substr(h[2], 30 + 64);
         PatchLE(last, 6, 0x0008, 2);
         return z + last;
       },
       2, "Reseed: SU3 archive data descriptor not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.routers.clear();
    std::string z = c.make();
    LogCapture log;
    Reseeder r(db.Hooks());
    EXPECT_EQ(ReadZIP(r, z), c.result);
    EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    EXPECT_EQ(db.routers.size(), size_t(c.result));
  }
}

TEST_F(ReseedBundleTest, FileNameOf254BytesIsRead) {
  std::vector<std::pair<std::string, std::string>> files = {{std::string(250, 'n') + ".dat", MakeRecord(7, NowMs())}};
  std::string zip = MakeZip(files, "stored");
  LogCapture log;
  Reseeder r(db.Hooks());
  EXPECT_EQ(ReadZIP(r, zip), 1);
  EXPECT_EQ(log.Count("Reseed: Processing file " + files[0].first + " "), 1);
}

TEST_F(ReseedBundleTest, EmptyEntryIsSkipped) {
  auto files = FreshRecords(2);
  files.insert(files.begin() + 1, {"empty.dat", ""});
  std::string zip = MakeZip(files, "stored");
  LogCapture log;
  Reseeder r(db.Hooks());
  EXPECT_EQ(ReadZIP(r, zip), 2);
  EXPECT_EQ(log.Count("Reseed: Unexpected size 0. Skipped"), 1);
}

std::string LE(uint64_t v, int bytes) {
  std::string out;
  for (int b = 0; b < bytes; b++) out.push_back(char(v >> (8 * b)));
  return out;
}

// A stored local entry written by hand; with the descriptor flag its sizes stay 0 in the header.
std::string StoredEntry(const std::string& name, const std::string& data, bool descriptorFlag) {
  uint32_t size = descriptorFlag ? 0 : uint32_t(data.size());
  return LE(0x04034b50, 4) + LE(20, 2) + LE(descriptorFlag ? 8 : 0, 2) + LE(0, 2) + LE(0, 4) + LE(0, 4) +
         LE(size, 4) + LE(size, 4) + LE(name.size(), 2) + LE(0, 2) + name + data;
}

std::string Descriptor(uint32_t size) { return LE(0x08074b50, 4) + LE(0, 4) + LE(size, 4) + LE(size, 4); }

const std::string kCentralDirectory = LE(0x02014b50, 4) + std::string(42, '\0');

TEST_F(ReseedBundleTest, DescriptorSearch) {
  std::string r1 = MakeRecord(31, NowMs()), r2 = MakeRecord(32, NowMs());
  {  // 50 50 4B 07 08 is no descriptor signature: the second 50 is not a new start
    std::string data = r1 + std::string("\x50\x50\x4b\x07\x08", 5);
    std::string zip = StoredEntry("a.dat", data, true) + Descriptor(uint32_t(data.size())) +
                      StoredEntry("b.dat", r2, false) + kCentralDirectory;
    LogCapture log;
    Reseeder r(db.Hooks());
    EXPECT_EQ(ReadZIP(r, zip), 2);
    EXPECT_EQ(db.routers.count(RecordHash(r1)), 1u);
    EXPECT_EQ(db.routers.count(RecordHash(r2)), 1u);
    EXPECT_EQ(log.Count("Reseed: Missing zip central directory header"), 0);
  }
  {  // a signature inside the data cuts the entry there; the walk then meets no header
    db.routers.clear();
    db.offered = 0;
    std::string data = r1 + Descriptor(uint32_t(r1.size())) + "rest";
    std::string zip = StoredEntry("a.dat", data, true) + Descriptor(uint32_t(data.size())) + kCentralDirectory;
    LogCapture log;
    Reseeder r(db.Hooks());
    EXPECT_EQ(ReadZIP(r, zip), 1);
    EXPECT_EQ(db.offered, 1);
    EXPECT_EQ(db.routers.count(RecordHash(r1)), 1u);
    EXPECT_EQ(log.Count("Reseed: Missing zip central directory header"), 1);
  }
}

TEST_F(ReseedBundleTest, RefusedRecordsAreNotCounted) {
  auto files = FreshRecords(4);
  files.emplace_back("refused-1.dat", MakeRecord(91, NowMs(), false));
  files.emplace_back("refused-2.dat", MakeRecord(92, NowMs(), false));
  Reseeder r(db.Hooks());
  EXPECT_EQ(ReadZIP(r, MakeZip(files)), 4);
  EXPECT_EQ(db.offered, 6);
  // a bundle whose records are all refused is a failed reseed
  db.routers.clear();
  std::vector<std::pair<std::string, std::string>> refused = {{"r.dat", MakeRecord(93, NowMs(), false)}};
  EXPECT_EQ(ReadZIP(r, MakeZip(refused)), 0);
}

TEST_F(ReseedBundleTest, AgeCheck) {
  const uint64_t old = NowMs() - 972000000 - 7200000;  // 272 hours
  for (int outdated : {5, 6}) {
    SCOPED_TRACE(outdated);
    db.routers.clear();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 10; i++)
      files.emplace_back("r" + std::to_string(i) + ".dat",
                         MakeRecord(uint32_t(500 + i), i < outdated ? old : NowMs() - 1000));
    LogCapture log;
    Reseeder r(db.Hooks());
    int n = ReadZIP(r, MakeZip(files));
    auto lines = log.StopAndRead();
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    EXPECT_EQ(LogCapture::Count(lines, " is outdated by 272 hours"), size_t(outdated));
    if (outdated == 5) {
      EXPECT_EQ(n, 10);
      EXPECT_EQ(db.routers.size(), 10u);
      EXPECT_EQ(text.find("Mammoth"), std::string::npos);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_TRUE(db.routers.empty());
      EXPECT_NE(text.find("Reseed: Mammoth's shit\n\t   *_____*\n\t  *_*****_*\n"), std::string::npos) << text;
    }
  }
}

TEST_F(ReseedBundleTest, LocalFilesInBootstrapOrder) {
  std::string su3 = certs + "/local.su3", zip = certs + "/local.zip";
  WriteFile(su3, MakeSu3(MakeZip(FreshRecords(3, 1))));
  WriteFile(zip, MakeZip(FreshRecords(5, 2)));
  {  // verification is on by default: an unsigned local bundle is refused
    LoadOptions(kEmptyLists, {"--reseed.file=" + su3});
    Reseeder r(db.Hooks());
    r.RunBootstrap();
    EXPECT_TRUE(db.routers.empty());
  }
  {  // both set: only the SU3 file is used
    LoadOptions(kEmptyLists, {"--reseed.verify=false", "--reseed.file=" + su3, "--reseed.zipfile=" + zip});
    Reseeder r(db.Hooks());
    r.RunBootstrap();
    EXPECT_EQ(db.routers.size(), 3u);
  }
  {
    db.routers.clear();
    LoadOptions(kEmptyLists, {"--reseed.zipfile=" + zip});
    Reseeder r(db.Hooks());
    r.RunBootstrap();
    EXPECT_EQ(db.routers.size(), 5u);
  }
  {
    LoadOptions(kEmptyLists, {"--reseed.zipfile=" + certs + "/none.zip"});
    LogCapture log;
    Reseeder r(db.Hooks());
    r.RunBootstrap();
    EXPECT_EQ(log.Count("Reseed: Failed to reseed from " + certs + "/none.zip"), 1);
  }
}

TEST_F(ReseedBundleTest, NoServersGivesUpAtOnce) {
  LoadOptions(kEmptyLists);
  LogCapture log;
  Reseeder r(db.Hooks());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.BootstrapFromUrlLists(), -1);
  r.RunBootstrap();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "Reseed: No reseed servers specified"), 2u);
  EXPECT_EQ(LogCapture::Count(lines, "Reseed: Failed to reseed from servers. Give up"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "Waiting for"), 0u);
}

TEST(ReseedRedact, UserInformationIsRemoved) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@host:8443/path?q", "https://host:8443/path?q"},
      {"socks://secret@127.0.0.1", "socks://127.0.0.1"},
      {"ftp://u:p@host/a@b", "ftp://host/a@b"},
      {"https://host/i2pseeds.su3", "https://host/i2pseeds.su3"},
      {"user:secret@proxy:3128", "proxy:3128"},
      {"/local/path@file", "/local/path@file"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(i2p::data::RedactUrl(in), out) << in;
}

}  // namespace
