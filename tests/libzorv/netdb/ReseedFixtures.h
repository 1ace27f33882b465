#ifndef ZORV_TESTS_RESEED_FIXTURES_H
#define ZORV_TESTS_RESEED_FIXTURES_H

// Bundles for the reseeder tests: RouterInfo-shaped records, ZIP archives made by Python's
// zipfile, SU3 containers signed with the openssl command line by a test signer, and a
// network database stand-in that keeps the records it accepted; and the servers that hand
// them out: nginx serving a folder, in a network namespace with a Yggdrasil address or not.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "util/Config.h"
#include "netdb/Reseed.h"

namespace reseed_test {

namespace stdfs = std::filesystem;

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string FreshDir(const std::string& name) {
  static int counter = 0;
  std::string dir = testing::TempDir() + "zorv-reseed-" + std::to_string(getpid()) + "-" + name + "-" +
                    std::to_string(counter++);
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  return dir;
}

inline std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr size_t kIdentityLength = 387;

// A record shaped like a RouterInfo: a 387-byte identity with a null certificate, the 8-byte
// big-endian publication time and an "acceptable" byte the stand-in database looks at.
inline std::string MakeRecord(uint32_t seed, uint64_t timestamp, bool acceptable = true) {
  std::string r(kIdentityLength, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < 384; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    r[i] = char(x);
  }
  for (int i = 7; i >= 0; i--) r.push_back(char(timestamp >> (8 * i)));
  r.push_back(acceptable ? 1 : 0);
  r += std::string(64, char(seed));
  return r;
}

inline i2p::data::IdentHash RecordHash(const std::string& record) {
  auto h = Digest(EVP_sha256(), record.substr(0, kIdentityLength));
  return i2p::data::IdentHash(reinterpret_cast<const uint8_t*>(h.data()));
}

// Keeps the records it accepts, by ident hash, like the network database's router table.
struct FakeNetDb {
  std::map<i2p::data::IdentHash, uint64_t> routers;
  int offered = 0;
  uint8_t transports = i2p::data::RESEED_TRANSPORT_NTCP2_V4 | i2p::data::RESEED_TRANSPORT_SSU2_V4;

  i2p::data::ReseedDatabase Hooks() {
    i2p::data::ReseedDatabase db;
    db.addRouterInfo = [this](const uint8_t* buf, size_t len) {
      offered++;
      if (len < kIdentityLength + 9) return false;
      std::string r(reinterpret_cast<const char*>(buf), len);
      if (!r[kIdentityLength + 8]) return false;  // refused: not held afterwards
      uint64_t ts = 0;
      for (int i = 0; i < 8; i++) ts = (ts << 8) | uint8_t(r[kIdentityLength + i]);
      routers[RecordHash(r)] = ts;
      return true;
    };
    db.forEachRouterInfo = [this](const std::function<void(const i2p::data::IdentHash&, uint64_t)>& f) {
      for (const auto& [h, ts] : routers) f(h, ts);
    };
    db.dropAllRouterInfos = [this]() { routers.clear(); };
    db.supportedTransports = [this]() { return transports; };
    return db;
  }
};

inline uint64_t NowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// n fresh acceptable records, named routerInfo-<i>.dat.
inline std::vector<std::pair<std::string, std::string>> FreshRecords(int n, uint32_t seed = 1) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < n; i++)
    files.emplace_back("routerInfo-" + std::to_string(seed) + "-" + std::to_string(i) + ".dat",
                       MakeRecord(seed * 1000 + uint32_t(i), NowMs() - 3600000));
  return files;
}

// A ZIP archive made by Python's zipfile. mode: "stored", "deflated", or "descriptor"
// (deflated and written to an unseekable stream, so every entry has a data descriptor).
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& files,
                           const std::string& mode = "deflated") {
  std::string dir = FreshDir("zip");
  WriteFile(dir + "/make_zip.py",
            "import io, os, sys, zipfile\n"
            "out, mode, files = sys.argv[1], sys.argv[2], sys.argv[3:]\n"
            "comp = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED\n"
            "class Unseekable(io.RawIOBase):\n"
            "    def __init__(self, f): self.f = f\n"
            "    def writable(self): return True\n"
            "    def write(self, b): return self.f.write(b)\n"
            "f = open(out, 'wb')\n"
            "z = zipfile.ZipFile(Unseekable(f) if mode == 'descriptor' else f, 'w', comp)\n"
            "for p in files: z.write(p, os.path.basename(p))\n"
            "z.close(); f.close()\n");
  std::string cmd = "cd " + dir + " && /usr/bin/python3 make_zip.py out.zip " + mode;
  for (const auto& [name, data] : files) {
    WriteFile(dir + "/" + name, data);
    cmd += " '" + name + "'";
  }
  EXPECT_EQ(zorv_test::RunCommand(cmd, 60), 0) << cmd;
  std::string zip = ReadFile(dir + "/out.zip");
  stdfs::remove_all(dir);
  return zip;
}

// Offsets of the local file headers of a ZIP archive (walks the headers the way a reader does).
inline std::vector<size_t> LocalHeaders(const std::string& zip) {
  std::vector<size_t> out;
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | uint8_t(zip[at + size_t(i)]);
    return v;
  };
  size_t pos = 0;
  while (pos + 30 <= zip.size() && le(pos, 4) == 0x04034b50) {
    out.push_back(pos);
    pos += 30 + le(pos + 26, 2) + le(pos + 28, 2) + le(pos + 18, 4);
  }
  return out;
}

// Signer keys and certificates, made once per build tree and shared by all test processes.
struct Signers {
  std::string dir;
  std::string key, cert;            // RSA-4096, CN "test@zorv.test"
  std::string otherKey, otherCert;  // another RSA-4096 key under the same name
  std::string caKey, caCert;        // the test CA of the TLS servers
  std::string serverKey, serverCert;  // "localhost", issued by the test CA
  std::string wrongKey, wrongCert;    // "localhost", self-signed (not trusted)
};

inline const Signers& GetSigners() {
  static Signers s = [] {
    Signers k;
    k.dir = std::string(ZORV_BINARY_DIR) + "/reseed-test-keys";
    stdfs::create_directories(k.dir);
    k.key = k.dir + "/signer.key";
    k.cert = k.dir + "/signer.crt";
    k.otherKey = k.dir + "/other.key";
    k.otherCert = k.dir + "/other.crt";
    k.caKey = k.dir + "/ca.key";
    k.caCert = k.dir + "/ca.crt";
    k.serverKey = k.dir + "/server.key";
    k.serverCert = k.dir + "/server.crt";
    k.wrongKey = k.dir + "/wrong.key";
    k.wrongCert = k.dir + "/wrong.crt";
    int lock = open((k.dir + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
    flock(lock, LOCK_EX);
    if (!stdfs::exists(k.dir + "/done")) {
      std::string d = k.dir;
      std::string cmd =
          "cd " + d + " && "
          "openssl req -x509 -newkey rsa:4096 -nodes -keyout signer.key -out signer.crt -days 30 "
          "-subj /O=Zorv/CN=test@zorv.test 2>/dev/null && "
          "openssl req -x509 -newkey rsa:4096 -nodes -keyout other.key -out other.crt -days 30 "
          "-subj /O=Zorv/CN=test@zorv.test 2>/dev/null && "
          "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 "
          "-subj /CN=Zorv-Test-CA 2>/dev/null && "
          "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
          "2>/dev/null && "
          "printf \"subjectAltName=DNS:localhost,IP:127.0.0.1\\n\" > san.ext && "
          "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
          "-days 30 -extfile san.ext 2>/dev/null && "
          "openssl req -x509 -newkey rsa:2048 -nodes -keyout wrong.key -out wrong.crt -days 30 "
          "-subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null && touch done";
      EXPECT_EQ(zorv_test::RunCommand(cmd, 240), 0);
    }
    flock(lock, LOCK_UN);
    close(lock);
    return k;
  }();
  return s;
}

// SU3 header fields; contentLength < 0 means the real length of the content.
struct Su3Fields {
  std::string magic = std::string("I2Psu3\0", 7);
  uint16_t sigType = 6;
  uint16_t sigLength = 512;
  std::string version = "1700000000";
  std::string signer = "test@zorv.test";
  int64_t contentLength = -1;
  uint8_t fileType = 0;
  uint8_t contentType = 3;
};

inline std::string Su3Head(const Su3Fields& f, size_t contentSize) {
  std::string h = f.magic;
  h.push_back(0);  // format version
  h.push_back(char(f.sigType >> 8));
  h.push_back(char(f.sigType));
  h.push_back(char(f.sigLength >> 8));
  h.push_back(char(f.sigLength));
  h.push_back(0);
  h.push_back(char(f.version.size()));
  h.push_back(0);
  h.push_back(char(f.signer.size()));
  uint64_t len = f.contentLength < 0 ? contentSize : uint64_t(f.contentLength);
  for (int i = 7; i >= 0; i--) h.push_back(char(len >> (8 * i)));
  h.push_back(0);
  h.push_back(char(f.fileType));
  h.push_back(0);
  h.push_back(char(f.contentType));
  h += std::string(12, '\0');
  h += f.version;
  h += f.signer;
  return h;
}

// Signs data with SHA512withRSA (PKCS#1 v1.5), as a reseed server's signing tool does.
inline std::string SignWith(const std::string& key, const std::string& data) {
  std::string dir = FreshDir("sign");
  WriteFile(dir + "/data", data);
  EXPECT_EQ(zorv_test::RunCommand("openssl dgst -sha512 -sign " + key + " -out " + dir + "/sig " + dir + "/data", 60),
            0);
  std::string sig = ReadFile(dir + "/sig");
  stdfs::remove_all(dir);
  return sig;
}

// Applies the private key to a raw 512-byte block (no padding added): a raw RSA
// decryption is the same operation as signing.
inline std::string RawRSA(const std::string& key, const std::string& block) {
  std::string dir = FreshDir("raw");
  WriteFile(dir + "/block", block);
  EXPECT_EQ(zorv_test::RunCommand("openssl pkeyutl -decrypt -inkey " + key + " -pkeyopt rsa_padding_mode:none -in " +
                                      dir + "/block -out " + dir + "/sig",
                                  60),
            0);
  std::string sig = ReadFile(dir + "/sig");
  stdfs::remove_all(dir);
  return sig;
}

// An SU3 container around the content, signed with key (no key: a zero signature).
inline std::string MakeSu3(const std::string& content, const Su3Fields& f = {}, const std::string& key = "") {
  std::string signedPart = Su3Head(f, content.size()) + content;
  std::string sig = key.empty() ? std::string(f.sigLength, '\0') : SignWith(key, signedPart);
  return signedPart + sig;
}

// Builds the option table from a configuration text (reseed lists empty unless given).
inline void LoadOptions(const std::string& conf, const std::vector<std::string>& args = {}) {
  i2p::config::BuildOptionTable();
  std::vector<std::string> words = {"ferrowyn"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  i2p::config::ReadCommandLine(int(words.size()), argv.data());
  std::string dir = FreshDir("conf");
  WriteFile(dir + "/zorv.conf", conf);
  i2p::config::ReadConfigFile(dir + "/zorv.conf");
  i2p::config::CommitOptions();
  stdfs::remove_all(dir);
}

inline const char* kEmptyLists = "[reseed]\nurls =\nyggurls =\n";

// A certificates directory holding the test signer's certificate as reseed/<name>.
inline void InstallSignerCertificate(const std::string& certsDir, const std::string& name) {
  stdfs::create_directories(certsDir + "/reseed");
  stdfs::copy_file(GetSigners().cert, certsDir + "/reseed/" + name);
}

// nginx in the foreground, one worker, with its configuration, pid, logs (nginx-error.log,
// access.log, nginx.out) and temporary files in dir; servers is the text of the server blocks of
// its http block. prefix: the command nginx runs under (as "ip netns exec <ns>"). The caller waits
// for its ports.
inline std::unique_ptr<zorv_test::ChildProcess> StartNginx(const std::string& dir, const std::string& servers,
                                                           const std::vector<std::string>& prefix = {}) {
  stdfs::create_directories(dir + "/tmp");
  WriteFile(dir + "/nginx.conf",
            "daemon off; master_process off; worker_processes 1;\n"
            "pid " + dir + "/nginx.pid; error_log " + dir + "/nginx-error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  access_log " + dir + "/access.log;\n"
            "  client_body_temp_path " + dir + "/tmp; proxy_temp_path " + dir + "/tmp;\n"
            "  fastcgi_temp_path " + dir + "/tmp; uwsgi_temp_path " + dir + "/tmp; scgi_temp_path " + dir + "/tmp;\n" +
                servers + "}\n");
  std::vector<std::string> argv = prefix;
  for (const std::string& w : {std::string("nginx"), std::string("-p"), dir, std::string("-c"), dir + "/nginx.conf",
                               std::string("-e"), dir + "/nginx-error.log"})
    argv.push_back(w);
  return std::make_unique<zorv_test::ChildProcess>(argv, dir + "/nginx.out");
}

// Makes the network namespace with its loopback up; false (and nothing left) when it cannot.
inline bool MakeNamespace(const std::string& ns) {
  if (zorv_test::RunCommand("ip netns add " + ns + " && ip -n " + ns + " link set lo up", 20) == 0) return true;
  zorv_test::RunCommand("ip netns del " + ns + " 2>/dev/null", 20);
  return false;
}

// Gives the namespace a veth pair whose end ygg0 holds a Yggdrasil address (in 200::/7);
// returns the exit status of the ip commands.
inline int AddYggdrasilInterface(const std::string& ns, const std::string& address) {
  return zorv_test::RunCommand("ip -n " + ns + " link add ygg0 type veth peer name ygg1 && ip -n " + ns +
                                   " link set ygg1 up && ip -n " + ns + " link set ygg0 up && ip -n " + ns +
                                   " addr add " + address + "/7 dev ygg0 nodad",
                               20);
}

}  // namespace reseed_test

#endif
