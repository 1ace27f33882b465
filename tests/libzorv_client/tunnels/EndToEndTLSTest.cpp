// TLS from the server tunnel to nginx on loopback: the server name sent is the host override,
// and a certificate of a CA outside the trust store is refused unless the section names that
// CA or opts out of verification; a certificate for another name is refused too.

#include <gtest/gtest.h>

#include "EndToEndTestUtil.h"
#include "util/LogCapture.h"

namespace {

using namespace e2etest;
using i2p::client::I2PServerTunnelHTTP;

// A test CA and a certificate of it for svc.test.
struct Certificates {
  TempDir dir{"tls"};
  bool ok = false;
  Certificates() {
    const std::string d = dir.Path();
    WriteFile(dir / "ext.cnf", "subjectAltName=DNS:svc.test\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok = zorv_test::RunCommand("cd " + d + " && openssl req -x509" + ec +
                               " -keyout ca.key -out ca.pem -days 2 -subj /CN=zorv-test-ca >/dev/null 2>&1 &&"
                               " openssl req" + ec + " -keyout srv.key -out srv.csr -subj /CN=svc.test >/dev/null 2>&1 &&"
                               " openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem"
                               " -days 2 -extfile ext.cnf >/dev/null 2>&1") == 0;
  }
};

TEST(EndToEndTLS, VerificationTable) {
  NEED_PROGRAMS("nginx", "curl", "openssl");
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  Nginx nginx({certs.dir / "srv.pem", certs.dir / "srv.key"});
  ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
  WriteFile(nginx.Www("index.html"), "secure\n");
  struct Case {
    const char* name;
    std::string hostOverride;
    bool verify;
    bool withCA;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the section's CA verifies the chain and the name", "svc.test", true, true, true},
      {"a CA outside the trust store is refused", "svc.test", true, false, false},
      {"the explicit opt-out admits it", "svc.test", false, false, true},
      {"a certificate for another name is refused", "other.test", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TunnelNet net;
    auto server = std::make_shared<I2PServerTunnelHTTP>("tls", "127.0.0.1", nginx.Port(), net.p.b, c.hostOverride, 0,
                                                        false, true);
    server->UseSSL(true);
    server->SetSSLVerify(c.verify);
    if (c.withCA) server->SetSSLCAFile(certs.dir / "ca.pem");
    net.AddServer(server);
    uint16_t port = 0;
    net.AddClientTunnel(net.p.a, net.p.b, port);
    TempDir out("curl");
    const int rc = net.Run("curl -s --max-time 20 -o " + (out / "body") + " -w '%{http_code}' http://127.0.0.1:" +
                               std::to_string(port) + "/index.html > " + (out / "code"),
                           30);
    if (c.passes) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(ReadFile(out / "code"), "200");
      EXPECT_EQ(ReadFile(out / "body"), "secure\n");
      auto lines = nginx.AccessLog();
      ASSERT_FALSE(lines.empty());
      // the server name indication is the host override
      auto fields = Fields(lines.back());
      ASSERT_EQ(fields.size(), 10u) << lines.back();
      EXPECT_EQ(fields[4], c.hostOverride);
      EXPECT_EQ(fields[9], c.hostOverride);
    } else {
      EXPECT_EQ(ReadFile(out / "code"), "000");
      EXPECT_GT(log.Count("I2PTunnel: Handshake error: "), 0);
    }
  }
}

}  // namespace
