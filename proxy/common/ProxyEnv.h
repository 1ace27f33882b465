// Outgoing HTTP(S) and WebSocket connections through the proxy that the environment names:
// HTTPS_PROXY (or https_proxy) for https and wss, HTTP_PROXY (or http_proxy) for http and ws,
// except for the hosts that NO_PROXY (or no_proxy) lists and for loopback destinations. The
// connection to the proxy is turned into a tunnel with CONNECT.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>

#include "common/Error.h"
#include "common/Runtime.h"

namespace glimmet::proxyenv {

// Longest CONNECT reply header taken from a proxy.
inline constexpr size_t kMaxConnectReplyHeader = 16 * 1024;

struct ProxyAddress {
  std::string host;
  std::string port;
};

using Getenv = std::function<const char*(const char*)>;

// The proxy for a destination, or none for a direct connection; a proxy setting that cannot
// be used is an error. secure: https or wss.
Result<std::optional<ProxyAddress>> ProxyFor(bool secure, const std::string& host, const std::string& port,
                                             const Getenv& getenv = {});

// Whether NO_PROXY's list keeps the destination off the proxy.
bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port);

// Asks the proxy on the connected stream for a tunnel to host:port.
awaitable<Error> Connect(boost::beast::tcp_stream& stream, const std::string& host, const std::string& port);

}  // namespace glimmet::proxyenv
