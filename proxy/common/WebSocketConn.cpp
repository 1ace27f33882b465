#include "common/WebSocketConn.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/ProxyEnv.h"
#include "common/Tls.h"

namespace glimmet::websocketconn {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// A strand of the process-wide loop, or a single-threaded connection loop's own executor.
using Strand = asio::any_io_executor;

// The WebSocket connection; every operation runs on its strand.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(Strand strand) : strand_(std::move(strand)) {}
  virtual ~Transport() = default;
  Strand& GetStrand() { return strand_; }
  virtual awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  virtual awaitable<Error> WriteBinary(std::span<const uint8_t> data) = 0;
  virtual awaitable<Error> CloseGracefully(Duration writeTimeout) = 0;
  virtual void SetDeadline(std::chrono::steady_clock::time_point t) = 0;

 protected:
  Strand strand_;
};

namespace {

// A close frame with status 1000 (normal) or none (1005) is the end of data.
Error CloseErrorToEOF(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    auto code = static_cast<uint16_t>(reason.code);
    if (code == websocket::close_code::normal || code == websocket::close_code::none || code == 1005)
      return Error::EndOfData();
    std::string text = Sprintf("websocket: close %d", code);
    if (!reason.reason.empty()) text += Sprintf(": %s", std::string(reason.reason.data(), reason.reason.size()));
    return Error(text);
  }
  return Error(ec.message());
}

template <typename NextLayer>
class TransportImpl : public Transport {
 public:
  TransportImpl(Strand strand, websocket::stream<NextLayer> ws)
      : Transport(std::move(strand)), ws_(std::move(ws)), deadline_(strand_) {}

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return CloseErrorToEOF(ec, ws_.reason());
    co_return Result<size_t>(n);
  }

  awaitable<Error> WriteBinary(std::span<const uint8_t> data) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return CloseErrorToEOF(ec, ws_.reason());
    co_return Error();
  }

  awaitable<Error> CloseGracefully(Duration writeTimeout) override {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    asio::steady_timer timer(strand_, writeTimeout);
    timer.async_wait(CancelSocket());
    // An empty close frame: no status code.
    websocket::close_reason empty;
    co_await ws_.async_close(empty, asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    error_code ec;
    sock.close(ec);
    deadline_.cancel();
    co_return ec ? Error(ec.message()) : Error();
  }

  void SetDeadline(std::chrono::steady_clock::time_point t) override {
    deadline_.cancel();
    if (t == std::chrono::steady_clock::time_point{}) return;
    deadline_.expires_at(t);
    deadline_.async_wait(CancelSocket());
  }

 private:
  // A timer's handler that cancels the socket's operations when the timer expires. A handler
  // that is already queued is not called back by a cancel of its timer, so it can run after
  // the close has returned and the transport is gone: it holds only a weak reference.
  auto CancelSocket() {
    return [weak = weak_from_this(), this](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().cancel(ignored);
    };
  }

  websocket::stream<NextLayer> ws_;
  asio::steady_timer deadline_;
};

}  // namespace

std::shared_ptr<Conn> Conn::New(std::shared_ptr<Transport> ws) {
  auto c = std::make_shared<Conn>();
  c->ws_ = std::move(ws);
  c->reader_ = Pipe::Make();
  c->writer_ = Pipe::Make();
  Spawn(c->ws_->GetStrand(), c->readLoop());
  Spawn(c->ws_->GetStrand(), c->writeLoop());
  return c;
}

awaitable<void> Conn::readLoop() {
  auto self = shared_from_this();
  std::array<uint8_t, kBufferSize> buf;
  Error result;
  for (;;) {
    auto r = co_await ws_->ReadSome(buf);
    if (r.err) {
      result = r.err;
      break;
    }
    if (r.value == 0) continue;
    auto w = co_await reader_->Write(std::span<const uint8_t>(buf.data(), r.value));
    if (w.err) {
      result = w.err;
      break;
    }
  }
  reader_->CloseWriter(result);
}

awaitable<void> Conn::writeLoop() {
  auto self = shared_from_this();
  std::array<uint8_t, kBufferSize> buf;
  Error result;
  for (;;) {
    auto r = co_await writer_->Read(buf);
    if (r.err) {
      result = r.err;
      break;
    }
    if (Error e = co_await ws_->WriteBinary(std::span<const uint8_t>(buf.data(), r.value))) {
      result = e;
      break;
    }
  }
  writer_->CloseReader(result);
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) { co_return co_await reader_->Read(buf); }

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> data) { co_return co_await writer_->Write(data); }

awaitable<Error> Conn::Close() {
  if (closed_.exchange(true)) co_return Error();
  reader_->CloseReader();
  writer_->CloseWriter();
  auto ws = ws_;
  auto task = [ws]() -> awaitable<Error> { co_return co_await ws->CloseGracefully(kCloseWriteTimeout); };
  co_return co_await asio::co_spawn(ws->GetStrand(), std::move(task), asio::use_awaitable);
}

awaitable<Error> Conn::SetDeadline(std::chrono::steady_clock::time_point t) {
  auto ws = ws_;
  auto task = [ws, t]() -> awaitable<Error> {
    ws->SetDeadline(t);
    co_return Error();
  };
  co_return co_await asio::co_spawn(ws->GetStrand(), std::move(task), asio::use_awaitable);
}

namespace {

struct DialTarget {
  bool tls = false;
  std::string host, port, hostHeader, target;
};

Result<DialTarget> MakeDialTarget(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Errorf("parse \"%s\": %s", text, parsed.error().message());
  DialTarget t;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Error("malformed ws or wss URL");
  }
  t.host = std::string(parsed->host_address());
  if (t.host.empty()) return Error("malformed ws or wss URL");
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(parsed->encoded_host_and_port());
  t.target = std::string(parsed->encoded_target());
  if (t.target.empty() || t.target[0] != '/') t.target = "/" + t.target;
  return t;
}

// The opening's timer closes the socket; layers above may report that as a cancellation.
bool TimedOut(const error_code& ec, std::chrono::steady_clock::time_point deadline) {
  return ec == beast::error::timeout || std::chrono::steady_clock::now() + std::chrono::milliseconds(1) >= deadline;
}

template <typename NextLayer>
awaitable<Result<std::shared_ptr<Conn>>> Handshake(Strand strand, websocket::stream<NextLayer> ws, const DialTarget& t,
                                                   std::chrono::steady_clock::time_point deadline) {
  ws.auto_fragment(false);
  ws.read_message_max(0);  // any size: messages are streamed, never held whole
  auto [ec] = co_await ws.async_handshake(t.hostHeader, t.target, asio::as_tuple(asio::use_awaitable));
  if (ec && TimedOut(ec, deadline)) co_return Error("websocket: opening handshake timed out");
  if (ec) co_return Errorf("websocket: bad handshake: %s", ec.message());
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  auto impl = std::make_shared<TransportImpl<NextLayer>>(strand, std::move(ws));
  co_return Conn::New(impl);
}

awaitable<Result<std::shared_ptr<Conn>>> DialOnStrand(Strand strand, std::string url, DialOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto target = MakeDialTarget(url);
  if (target.err) co_return target.err;
  const DialTarget& t = target.value;
  auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;

  auto proxy = proxyenv::ProxyFor(t.tls, t.host, t.port);
  if (proxy.err) co_return proxy.err;
  // Through a proxy, the proxy's address is dialled and the proxy resolves the destination.
  std::string dialHost = proxy.value ? proxy.value->host : t.host;
  std::string dialPort = proxy.value ? proxy.value->port : t.port;

  tcp::resolver resolver(strand);
  asio::steady_timer timer(strand, options.handshakeTimeout);
  if (proxy.value && options.acceptAddress) {
    // The proxy may pick any address of the name, so every one of them must pass the address
    // filter before the proxy is asked to connect.
    auto own = co_await (resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (own.index() == 1) co_return Error("websocket: opening handshake timed out");
    auto [oec, addresses] = std::get<0>(own);
    if (oec) co_return Errorf("dial tcp: lookup %s: %s", t.host, oec.message());
    for (const auto& r : addresses)
      if (!options.acceptAddress(r.endpoint().address())) co_return Errorf("dial tcp: %s: no permitted address", t.host);
  }
  auto resolved = co_await (resolver.async_resolve(dialHost, dialPort, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (resolved.index() == 1) co_return Error("websocket: opening handshake timed out");
  auto [rec, results] = std::get<0>(resolved);
  if (rec) co_return Errorf("dial tcp: lookup %s: %s", dialHost, rec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) {
    if (proxy.value || !options.acceptAddress || options.acceptAddress(r.endpoint().address()))
      endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) co_return Errorf("dial tcp: %s: no permitted address", t.host);

  beast::tcp_stream tcpStream(strand);
  tcpStream.expires_at(deadline);
  auto [cec, ep] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec && TimedOut(cec, deadline)) co_return Error("websocket: opening handshake timed out");
  if (cec) co_return Errorf("dial tcp %s:%s: %s", dialHost, dialPort, cec.message());
  if (proxy.value) {
    Error tunnel = co_await proxyenv::Connect(tcpStream, t.host, t.port);
    if (tunnel && TimedOut(error_code{}, deadline)) co_return Error("websocket: opening handshake timed out");
    if (tunnel) co_return tunnel;
  }
  if (!t.tls) co_return co_await Handshake(strand, websocket::stream<beast::tcp_stream>(std::move(tcpStream)), t, deadline);

  auto ctx = tls::MakeClientContext();
  if (ctx.err) co_return ctx.err;
  // The connection's SSL object keeps its own reference to the context.
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcpStream), *ctx.value);
  if (Error e = tls::PrepareClient(ws.next_layer().native_handle(), t.host)) co_return e;
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec && TimedOut(hec, deadline)) co_return Error("websocket: opening handshake timed out");
  if (hec) co_return Errorf("tls: %s", hec.message());
  co_return co_await Handshake(strand, std::move(ws), t, deadline);
}

}  // namespace

awaitable<Result<std::shared_ptr<Conn>>> Dial(std::string url, DialOptions options) {
  // A connection loop has one thread: its executor serialises the connection's work by itself.
  Strand strand = options.loop ? Strand(options.loop->get_executor()) : Strand(asio::make_strand(Runtime::Get().Io()));
  co_return co_await asio::co_spawn(strand, DialOnStrand(strand, std::move(url), std::move(options)),
                                    asio::use_awaitable);
}

}  // namespace glimmet::websocketconn
