/*
 * Builds client contexts that verify the peer and binds a single connection to the host it must
 * prove to be. PrepareClient has to run on the connection's SSL object before the handshake,
 * because the server name goes out in the first message and the host check is part of verifying
 * the certificate.
 */
#include "common/Tls.h"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/Format.h"

namespace glimmet::tls {

namespace ssl = boost::asio::ssl;

namespace {
// The Debian bundle: an OpenSSL built into a private prefix does not look there itself.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

Result<std::shared_ptr<ssl::context>> MakeClientContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  // Without verify_peer an OpenSSL client carries on after a failed certificate check, including a
  // host mismatch.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Errorf("tls: %s", ec.message());
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  ctx->set_default_verify_paths(ec);
  if (ec) return Errorf("tls: unable to load trusted certificates: %s", ec.message());
  // When either variable is set the bundle is left out, so it cannot widen the chosen trust.
  if (!file && !dir && std::filesystem::exists(kSystemBundle)) {
    ctx->load_verify_file(kSystemBundle, ec);
    if (ec) return Errorf("tls: unable to load %s: %s", kSystemBundle, ec.message());
  }
  return ctx;
}

Error PrepareClient(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An IP literal is matched against the certificate's address entries and sends no server name,
  // which may only carry DNS names.
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) != 1)
      return Errorf("tls: cannot verify address %s", host);
    return Error();
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Errorf("tls: cannot set server name %s", host);
  // "*.example.com" still matches, but "w*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return Errorf("tls: cannot verify host %s", host);
  return Error();
}

}  // namespace glimmet::tls
