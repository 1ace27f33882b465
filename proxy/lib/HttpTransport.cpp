/*
 * Sends one HTTP POST over a fresh connection and gives back the status and, for a 200, the body.
 * The URL is first broken into its parts, then the destination or a configured proxy is resolved
 * and dialled, and the request and reply run over plain TCP or TLS. One absolute deadline, taken
 * at the start, bounds connecting, handshaking, writing and reading, while a shorter limit can
 * apply to the wait for response headers. Failures come back as error values whose text names the
 * URL, except an oversized body, which keeps its own error kind.
 */
#include "lib/HttpTransport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/ProxyEnv.h"
#include "common/Tls.h"

namespace glimmet {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The object is created on first use and deliberately not deleted, so it stays usable while other
// static objects are being destroyed at exit.
HttpTransport& DefaultTransport() {
  static HttpTransport* t = new HttpTransport();
  return *t;
}

namespace {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

Result<Target> MakeTarget(boost::urls::url_view url) {
  Target t;
  std::string scheme(url.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Errorf("unsupported protocol scheme \"%s\"", scheme);
  }
  t.host = std::string(url.host_address());
  if (t.host.empty()) return Error("no Host in request URL");
  t.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(url.encoded_host_and_port());
  t.target = std::string(url.encoded_target());
  // A request line needs a path, so an empty target becomes "/" and "?a=1" becomes "/?a=1".
  if (t.target.empty() || t.target[0] != '/') t.target = "/" + t.target;
  return t;
}

// `stream` carries the HTTP bytes and `tcpLayer` is the layer beneath that owns the timer; for
// plain HTTP both are the same object. The write still runs under the expiry the caller set on
// `tcpLayer`.
template <typename Stream>
awaitable<Result<HttpReply>> Exchange(Stream& stream, beast::tcp_stream& tcpLayer, const Target& t,
                                      std::string body, size_t bodyLimit, Clock::time_point deadline,
                                      Duration headerTimeout, bool& headerTimedOut) {
  http::request<http::string_body> req{http::verb::post, t.target, 11};
  req.set(http::field::host, t.hostHeader);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the body assignment.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return Error(wec.message());

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // The body limit applies only once the status is known to be 200.
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  // The header wait is counted from the end of the write and is capped by the overall deadline.
  // With 20 s left and a 15 s header timeout the read stops after 15 s; with 10 s left it stops
  // after 10 s and is not reported as a header timeout. Zero turns the separate limit off.
  auto headerDeadline = headerTimeout.count() > 0 ? std::min(deadline, Clock::now() + headerTimeout) : deadline;
  tcpLayer.expires_at(headerDeadline);
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) {
    // The timer closes the socket; the layers above may report that as a cancellation.
    if (headerDeadline < deadline && Clock::now() + std::chrono::milliseconds(1) >= headerDeadline) headerTimedOut = true;
    co_return Error(hec.message());
  }
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  // Another status is a successful result with an empty body; judging it is left to the caller.
  if (reply.status != 200) co_return reply;
  parser.body_limit(bodyLimit);
  // A declared length over the limit fails before any more is read: with a limit of 1000, 1001 is
  // refused and 1000 passes. A body without a declared length is caught by the parser during the
  // read.
  if (auto length = parser.content_length(); length && *length > bodyLimit) co_return Error::UnexpectedEndOfData();
  // Restores the overall deadline; otherwise the body read would be cut off at the header
  // deadline.
  tcpLayer.expires_at(deadline);
  auto [bec, bn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)bn;
  if (bec == http::error::body_limit) co_return Error::UnexpectedEndOfData();
  if (bec) co_return Error(bec.message());
  reply.body = std::move(parser.get().body());
  co_return reply;
}

}  // namespace

// `url` is only a view, so the caller's text must stay alive until the awaited result arrives.
awaitable<Result<HttpReply>> HttpTransport::Post(boost::urls::url_view url, std::string body, size_t bodyLimit) {
  // The stream's deadline handler closes the socket from the stream's executor while the
  // exchange runs on the coroutine's: with several loop threads both must be one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, PostOnStrand(url, std::move(body), bodyLimit), asio::use_awaitable);
}

awaitable<Result<HttpReply>> HttpTransport::PostOnStrand(boost::urls::url_view url, std::string body,
                                                         size_t bodyLimit) {
  using namespace asio::experimental::awaitable_operators;
  std::string urlText(url.buffer());
  auto fail = [&](const std::string& text) { return Errorf("Post \"%s\": %s", urlText, text); };
  auto target = MakeTarget(url);
  if (target.err) co_return fail(target.err.Text());
  const Target& t = target.value;
  auto ex = co_await asio::this_coro::executor;
  // Both timeouts are read once, so a change made during a post affects later posts only.
  Duration exchange(exchangeTimeoutNs.load());
  Duration headerTimeout(responseHeaderTimeoutNs.load());
  auto deadline = Clock::now() + exchange;

  auto proxy = proxyenv::ProxyFor(t.tls, t.host, t.port);
  if (proxy.err) co_return fail(proxy.err.Text());
  // Through a proxy, the proxy's address is dialled and the proxy resolves the destination.
  std::string dialHost = proxy.value ? proxy.value->host : t.host;
  std::string dialPort = proxy.value ? proxy.value->port : t.port;

  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, exchange);
  // The resolver has no deadline of its own, so it races the timer and the loser is cancelled.
  // Index 1 means the timer finished first; a failed lookup still arrives as index 0, with its
  // error in `rec`.
  auto resolved = co_await (resolver.async_resolve(dialHost, dialPort, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (resolved.index() == 1) co_return fail("exchange deadline exceeded");
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return fail("dial tcp: lookup " + dialHost + ": " + rec.message());

  beast::tcp_stream tcpStream(ex);
  // This expiry stays in force for the connect, the proxy exchange, the TLS handshake and the
  // request write, until the header read replaces it.
  tcpStream.expires_at(deadline);
  auto [cec, ep] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return fail("dial tcp " + dialHost + ":" + dialPort + ": " + cec.message());
  if (proxy.value) {
    // The tunnel is requested for http and https alike, and must be open before the first TLS or
    // HTTP byte is sent.
    if (Error e = co_await proxyenv::Connect(tcpStream, t.host, t.port)) co_return fail(e.Text());
  }

  bool headerTimedOut = false;
  Result<HttpReply> r;
  if (t.tls) {
    auto ctx = tls::MakeClientContext();
    if (ctx.err) co_return fail(ctx.err.Text());
    beast::ssl_stream<beast::tcp_stream&> stream(tcpStream, *ctx.value);
    // The name given here is the destination's, not the proxy's, since the handshake runs through
    // the tunnel with the destination.
    if (Error e = tls::PrepareClient(stream.native_handle(), t.host)) co_return fail(e.Text());
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return fail("tls: " + hec.message());
    r = co_await Exchange(stream, tcpStream, t, std::move(body), bodyLimit, deadline, headerTimeout, headerTimedOut);
  } else {
    r = co_await Exchange(tcpStream, tcpStream, t, std::move(body), bodyLimit, deadline, headerTimeout,
                          headerTimedOut);
  }
  error_code ignored;
  // The connection is not kept for reuse. An error is ignored because the peer or the timer may
  // have closed the socket already.
  tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcpStream.close();
  if (r.err) {
    // Passed on without the URL prefix so that the caller can still recognise the kind.
    if (r.err.GetKind() == Error::Kind::UnexpectedEndOfData) co_return r;
    if (headerTimedOut) co_return fail("net/http: timeout awaiting response headers");
    co_return fail(r.err.Text());
  }
  co_return r;
}

}  // namespace glimmet
