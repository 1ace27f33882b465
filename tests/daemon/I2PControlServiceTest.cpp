// I2PControl over TLS on loopback: the independent Python client, openssl s_client, the
// certificate files, the Unix-domain socket and the shutdown timer.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "ChildProcess.h"
#include "FakeI2PControlState.h"
#include "I2PControl.h"
#include "util/LogCapture.h"

namespace fs = std::filesystem;
using i2p::client::I2PControlLimits;
using i2p::client::I2PControlOptions;
using i2p::client::I2PControlService;

namespace {

const std::string kPassword = "s3cret-pass";
const std::string kClient = std::string(ZORV_SOURCE_DIR) + "/tests/daemon/i2pcontrol_client.py";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct I2PControlServiceTest : testing::Test {
  std::string dir;
  I2PControlOptions options;
  I2PControlLimits limits;
  zorv_test::FakeI2PControlState* state = nullptr;

  void SetUp() override {
    dir = testing::TempDir() + "/zorv-i2pcontrol-" + std::to_string(getpid()) + "-" +
          testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
    // a pair made beforehand: generating an RSA-4096 key takes seconds
    options.certPath = dir + "/i2pcontrol.crt.pem";
    options.keyPath = dir + "/i2pcontrol.key.pem";
    fs::copy_file(std::string(ZORV_SOURCE_DIR) + "/tests/daemon/data/i2pcontrol.crt.pem", options.certPath);
    fs::copy_file(std::string(ZORV_SOURCE_DIR) + "/tests/daemon/data/i2pcontrol.key.pem", options.keyPath);
    options.password = kPassword;
    limits.second = std::chrono::milliseconds(100);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<I2PControlService> Make(const std::string& address, uint16_t port) {
    auto s = std::make_unique<zorv_test::FakeI2PControlState>();
    state = s.get();
    state->stats.inBandwidth1s = 1536;
    state->stats.tunnelCreationSuccessRate = 0.875;
    return std::make_unique<I2PControlService>(address, port, std::move(s), options, limits);
  }

  // Runs the client with the arguments; its output in out.
  int Client(const std::string& args, std::string& out, int seconds = 120) {
    const std::string log = dir + "/client.out";
    std::remove(log.c_str());
    const int rc = zorv_test::RunCommand("/usr/bin/python3 " + kClient + " --cafile " + options.certPath + " " + args +
                                             " >" + log + " 2>&1",
                                         seconds);
    out = ReadFile(log);
    return rc;
  }

  int Shell(const std::string& cmd, std::string& out, int seconds = 30) {
    const std::string log = dir + "/shell.out";
    std::remove(log.c_str());
    const int rc = zorv_test::RunCommand("(" + cmd + ") >" + log + " 2>&1", seconds);
    out = ReadFile(log);
    return rc;
  }
};

}  // namespace

TEST_F(I2PControlServiceTest, PythonClientChecksOverTcp) {
  LogCapture log("debug");
  const uint16_t port = zorv_test::FreeTcpPort();
  auto service = Make("127.0.0.1", port);
  service->Start();
  std::string out;
  const double deadline = limits.deadline * limits.second.count() / 1000.0;
  const int rc = Client("--port " + std::to_string(port) + " check --password " + kPassword + " --deadline " +
                            std::to_string(deadline) + " --delay 0.1 --shutdown",
                        out);
  std::printf("%s", out.c_str());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(" 0 failed"), std::string::npos) << out;
  // Shutdown: the router stops one (scaled) second later
  EXPECT_TRUE(WaitFor([&] { return state->stops > 0; }, std::chrono::seconds(3)));
  service->Stop();
  const std::string text = log.Text();
  EXPECT_EQ(text.find(kPassword), std::string::npos) << "the password reached the log";
  EXPECT_NE(text.find("I2PControl: Connection timed out"), std::string::npos);
}

TEST_F(I2PControlServiceTest, OpensslClientVersions) {
  const uint16_t port = zorv_test::FreeTcpPort();
  auto service = Make("127.0.0.1", port);
  service->Start();
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                              options.certPath + " -verify_return_error";
  std::string out;
  EXPECT_EQ(Shell(connect + " -tls1_2 </dev/null", out), 0) << out;
  EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
  EXPECT_EQ(Shell(connect + " -tls1_3 </dev/null", out), 0) << out;
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(Shell(connect + " -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null", out), 0) << out;
  // a raw JSON request gets its reply
  // (the service closes without a TLS close alert, which s_client reports as an error)
  Shell("printf '%s' '{\"id\":1,\"method\":\"GetRate\",\"params\":{}}' | " + connect + " -quiet", out);
  EXPECT_NE(out.find(R"({"id":null,"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})"),
            std::string::npos)
      << out;
  // and curl's POST, with the certificate as its trust anchor and the service's name
  EXPECT_EQ(Shell("curl -sS --max-time 10 --cacert " + options.certPath + " --resolve zorv.i2pcontrol:" +
                      std::to_string(port) + ":127.0.0.1 https://zorv.i2pcontrol:" + std::to_string(port) +
                      "/ -d '{\"id\":\"abc\",\"method\":\"Echo\",\"params\":{}}'",
                  out),
            0)
      << out;
  EXPECT_EQ(out, R"({"id":null,"error":{"code":-32602,"message":"Invalid or missing token"},"jsonrpc":"2.0"})" "\n");
  service->Stop();
}

TEST_F(I2PControlServiceTest, UnixSocket) {
  const std::string path = dir + "/ctl.sock";
  { std::ofstream stale(path); }  // a stale file is replaced
  auto service = Make(path, 0);
  service->Start();
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  std::string out;
  EXPECT_EQ(Client("--unix " + path + " call Echo '{\"Echo\":\"over unix\"}' --password " + kPassword, out), 0) << out;
  EXPECT_NE(out.find(R"("result": {"Result": "over unix"})"), std::string::npos) << out;
  service->Stop();
  EXPECT_FALSE(fs::exists(path));
  // 103 bytes fit, 104 do not
  std::string longPath = dir + "/";
  longPath += std::string(104 - longPath.size(), 's');
  ASSERT_EQ(longPath.size(), 104u);
  EXPECT_THROW(Make(longPath, 0), std::system_error);
  longPath.pop_back();
  EXPECT_NO_THROW(Make(longPath, 0));
  fs::remove(longPath);
}

TEST_F(I2PControlServiceTest, ShutdownTimer) {
  const uint16_t port = zorv_test::FreeTcpPort();
  auto service = Make("127.0.0.1", port);
  service->Start();
  std::string out;
  const std::string base = "--port " + std::to_string(port) + " call RouterManager ";
  // graceful with transit tunnels: one second after the last one expires
  state->transitExpiration = 50;  // 5 s at this scale
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Client(base + "'{\"ShutdownGraceful\":null}' --password " + kPassword, out), 0) << out;
  EXPECT_NE(out.find(R"("result": {"ShutdownGraceful": null})"), std::string::npos) << out;
  EXPECT_FALSE(state->acceptsTunnels);
  EXPECT_EQ(state->stops, 0);
  // a Shutdown while it is pending ends the run at once
  ASSERT_EQ(Client(base + "'{\"Shutdown\":null}' --password " + kPassword, out), 0) << out;
  EXPECT_TRUE(WaitFor([&] { return state->stops > 0; }, std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // no transit tunnel: one second
  state->stops = 0;
  state->transitExpiration = 0;
  ASSERT_EQ(Client(base + "'{\"ShutdownGraceful\":null}' --password " + kPassword, out), 0) << out;
  EXPECT_TRUE(WaitFor([&] { return state->stops > 0; }, std::chrono::seconds(2)));
  service->Stop();
}

TEST_F(I2PControlServiceTest, GeneratedCertificate) {
  const std::string cert = dir + "/new.crt.pem", key = dir + "/new.key.pem";
  I2PControlService::MakeCertificateFiles(cert, key);
  struct stat st{};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string out;
  ASSERT_EQ(Shell("openssl x509 -in " + cert + " -noout -text", out), 0) << out;
  for (const char* want : {"Version: 1 (0x0)", "Serial Number: 1 (0x1)", "sha1WithRSAEncryption",
                           "Subject: C = A1, O = Ostrel I2P, CN = zorv.i2pcontrol",
                           "Issuer: C = A1, O = Ostrel I2P, CN = zorv.i2pcontrol", "Public-Key: (4096 bit)"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_EQ(out.find("X509v3"), std::string::npos) << "no extensions";
  // valid for 3650 days from now
  ASSERT_EQ(Shell("openssl x509 -in " + cert + " -noout -checkend " + std::to_string(315360000 - 3600), out), 0) << out;
  EXPECT_NE(Shell("openssl x509 -in " + cert + " -noout -checkend " + std::to_string(315360000 + 3600), out), 0) << out;
  ASSERT_EQ(Shell("openssl rsa -in " + key + " -check -noout", out), 0) << out;
}

TEST_F(I2PControlServiceTest, CertificateRecreatedOnceThenGivenUp) {
  {
    // a corrupted key: both files are made anew, once
    std::ofstream(options.keyPath, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\ngarbage\n";
    LogCapture log("debug");
    const uint16_t port = zorv_test::FreeTcpPort();
    auto service = Make("127.0.0.1", port);
    service->Start();
    std::string out;
    EXPECT_EQ(Client("--port " + std::to_string(port) + " call Echo '{\"Echo\":\"x\"}' --password " + kPassword, out), 0)
        << out;
    EXPECT_NE(out.find(R"({"Result": "x"})"), std::string::npos) << out;
    service->Stop();
    const auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "I2PControl: Failed to load ceritifcate: "), 1u);
    EXPECT_EQ(LogCapture::Count(lines, "I2PControl: Can't load certificates"), 0u);
  }
  {
    // files that cannot be written: given up after one try, handshakes fail
    options.certPath = dir + "/missing/c.pem";
    options.keyPath = dir + "/missing/k.pem";
    LogCapture log("debug");
    const uint16_t port = zorv_test::FreeTcpPort();
    auto service = Make("127.0.0.1", port);
    service->Start();
    std::string out;
    EXPECT_NE(Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " </dev/null", out), 0) << out;
    service->Stop();
    const auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "I2PControl: Can't load certificates"), 1u);
    EXPECT_EQ(LogCapture::Count(lines, "I2PControl: Can't write cert: "), 2u);
  }
}

TEST_F(I2PControlServiceTest, GeneratedPasswordFile) {
  const std::string path = dir + "/i2pcontrol.password";
  LogCapture log("debug");
  const std::string password = I2PControlService::LoadOrCreatePassword(path);
  EXPECT_EQ(password.size(), 24u);
  for (char c : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << password;
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(I2PControlService::LoadOrCreatePassword(path), password) << "read back at the next start";
  const std::string text = log.Text();
  EXPECT_EQ(text.find(password), std::string::npos) << "the password reached the log";
  EXPECT_NE(text.find(path), std::string::npos) << "its path is logged";
  EXPECT_NE(I2PControlService::LoadOrCreatePassword(dir + "/other.password"), password);
}

TEST_F(I2PControlServiceTest, ConnectionCap) {
  limits.maxConnections = 2;
  const uint16_t port = zorv_test::FreeTcpPort();
  auto service = Make("127.0.0.1", port);
  service->Start();
  // two connections that never start their handshake hold the two places
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
  for (int i = 0; i < 2; i++) {
    held.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    held.back()->connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  ASSERT_TRUE(WaitFor([&] { return service->NumConnections() == 2; }, std::chrono::seconds(2)));
  // a third is closed at once
  boost::asio::ip::tcp::socket third(io);
  third.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  char c;
  boost::system::error_code ec;
  third.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(service->NumConnections(), 2u);
  // once one goes, a request is served again
  held.pop_back();
  ASSERT_TRUE(WaitFor([&] { return service->NumConnections() == 1; }, std::chrono::seconds(2)));
  std::string out;
  EXPECT_EQ(Client("--port " + std::to_string(port) + " call Echo '{\"Echo\":\"x\"}' --password " + kPassword, out), 0)
      << out;
  EXPECT_NE(out.find(R"({"Result": "x"})"), std::string::npos) << out;
  service->Stop();
}
