// TLS client settings shared by the broker client and the relay dial: the peer's
// certificate chain is verified against the trusted authorities (SSL_CERT_FILE and
// SSL_CERT_DIR when set, else OpenSSL's defaults and the system bundle) and its names
// against the host being dialled.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "common/Error.h"

namespace glimmet::tls {

// A new client context; reads the trust settings of the environment at each call.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientContext();

// Sets the server name and the host (a name or an IP literal) the certificate must carry.
Error PrepareClient(SSL* ssl, const std::string& host);

}  // namespace glimmet::tls
