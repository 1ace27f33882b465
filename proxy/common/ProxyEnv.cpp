/*
 * Decides from environment variables whether a connection goes through an HTTP proxy, and opens
 * the tunnel on a stream already connected to it. ProxyFor picks the setting by scheme, rules out
 * loopback and NO_PROXY destinations, and only then parses the address, so a bad setting does not
 * disturb direct connections. Connect is separate: the caller makes the TCP connection in between
 * and passes the destination, not the proxy, as host and port.
 */
#include "common/ProxyEnv.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/Format.h"

namespace glimmet::proxyenv {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

namespace {

// The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Upper-case name first, then the lower-case one; an empty value counts as unset.
std::string Lookup(const Getenv& getenv, const char* upper, const char* lower) {
  // An upper-case variable that is set but empty falls through to the lower-case one.
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = Lower(StripBrackets(host));
  // ".localhost" has 10 characters, so the size test demands something before the dot. Names are
  // not resolved; beyond these, only literal loopback addresses count.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  boost::system::error_code ec;
  auto a = ip::make_address(h, ec);
  return !ec && a.is_loopback();
}

}  // namespace

// Tries the comma-separated entries in turn until one matches; an entry that cannot be parsed is
// skipped and does not end the search. The host is compared as given, without a DNS lookup.
bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  std::string h = Lower(StripBrackets(host));
  boost::system::error_code ec;
  auto addr = ip::make_address(h, ec);
  bool isIP = !ec;
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = Lower(Trim(noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    // After the last entry, start moves past size() to end the loop. An empty list gives one empty
    // entry, which is skipped.
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A network in CIDR form matches the addresses in it.
    if (entry.find('/') != std::string::npos) {
      if (!isIP) continue;
      boost::system::error_code nec;
      if (addr.is_v4()) {
        auto net = ip::make_network_v4(entry, nec);
        if (!nec && ip::make_network_v4(addr.to_v4(), net.prefix_length()).canonical() == net.canonical()) return true;
      } else {
        auto net = ip::make_network_v6(entry, nec);
        if (!nec && ip::make_network_v6(addr.to_v6(), net.prefix_length()).canonical() == net.canonical()) return true;
      }
      continue;
    }
    // An optional port: "host:port", "[v6]:port".
    std::string entryHost = entry, entryPort;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      entryHost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon marks a port, as in "example.com:443". A bare IPv6 address has at least
      // two and stays whole.
      size_t colon = entry.find(':');
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    // An entry without a port covers all ports; otherwise the ports are compared as text.
    if (!entryPort.empty() && entryPort != port) continue;
    // Addresses are compared in parsed form, so different spellings of one IPv6 address are equal.
    // An address never reaches the domain suffix test below.
    if (isIP) {
      boost::system::error_code eec;
      auto e = ip::make_address(entryHost, eec);
      if (!eec && e == addr) return true;
      continue;
    }
    // A domain matches itself and its subdomains, with or without a leading dot.
    std::string domain = entryHost.starts_with("*.") ? entryHost.substr(1) : entryHost;
    // "*.example.com", ".example.com" and "example.com" all end up as "example.com". The dot added
    // in the comparison keeps "badexample.com" out.
    if (domain.starts_with(".")) domain = domain.substr(1);
    if (domain.empty()) continue;
    if (h == domain || (h.size() > domain.size() && h.ends_with("." + domain))) return true;
  }
  return false;
}

Result<std::optional<ProxyAddress>> ProxyFor(bool secure, const std::string& host, const std::string& port,
                                             const Getenv& getenvArg) {
  Getenv getenv = getenvArg ? getenvArg : Getenv([](const char* n) { return std::getenv(n); });
  std::string setting = secure ? Lookup(getenv, "HTTPS_PROXY", "https_proxy") : Lookup(getenv, "HTTP_PROXY", "http_proxy");
  // Loopback destinations go direct whatever NO_PROXY says. An empty optional without an error
  // means a direct connection.
  if (setting.empty() || IsLoopbackHost(host)) return std::optional<ProxyAddress>();
  if (NoProxyMatches(Lookup(getenv, "NO_PROXY", "no_proxy"), host, port)) return std::optional<ProxyAddress>();
  // A setting without a scheme is an HTTP proxy's address.
  std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error("invalid proxy address in the environment");
  // Applies to the proxy's own scheme: even for an https destination, the proxy itself is spoken
  // to in plain HTTP.
  if (Lower(std::string(parsed->scheme())) != "http")
    return Errorf("proxy scheme %s not supported", std::string(parsed->scheme()));
  if (parsed->has_userinfo()) return Error("proxy credentials are not supported");
  ProxyAddress out;
  // The URL keeps the brackets of an IPv6 host; they are removed to leave the bare address.
  out.host = StripBrackets(std::string(parsed->encoded_host()));
  out.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  if (out.host.empty()) return Error("invalid proxy address in the environment");
  return std::optional<ProxyAddress>(out);
}

awaitable<Error> Connect(boost::beast::tcp_stream& stream, const std::string& host, const std::string& port) {
  // Expects an IPv6 host without brackets and adds them: "::1" and "443" give "[::1]:443".
  std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return Errorf("proxyconnect tcp: %s", wec.message());
  // Reading the header may pull in bytes beyond it. They would be lost with this local buffer, so
  // any remainder fails the attempt.
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxConnectReplyHeader);
  // Without this the parser could expect a body after the header, going by the reply's length
  // fields.
  parser.skip(true);  // a successful CONNECT reply has no body: the tunnel follows
  auto [rec, rn] = co_await http::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) co_return Errorf("proxyconnect tcp: %s", rec.message());
  // Only 200 is accepted; other 2xx codes count as a refusal too.
  if (parser.get().result_int() != 200)
    co_return Errorf("proxyconnect tcp: proxy refused the tunnel with status %d", parser.get().result_int());
  // Bytes after the reply header would belong to the tunnel before it is up.
  if (buf.size() != 0) co_return Error("proxyconnect tcp: unexpected data after the proxy's reply");
  co_return Error();
}

}  // namespace glimmet::proxyenv
