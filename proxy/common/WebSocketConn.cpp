#include "common/WebSocketConn.h"

#include <array>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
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
using Strand = Transport::Strand;

namespace {

// The layer under the WebSocket (and TLS) stream that lets several messages go out in one
// socket write: while held, writes complete at once and their bytes wait; Release writes
// them all in one socket write and completes when that is done. Writes that come while bytes
// wait or go out (a pong or a close frame sent by the WebSocket stream itself) queue behind
// them in order and complete when their bytes are written, so nothing is reordered and no two
// socket writes overlap. Otherwise writes go straight to the socket.
template <typename Next>
class GatherStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::socket_type;  // the TLS stream needs it

  explicit GatherStream(Next&& next) : next_(std::move(next)), st_(std::make_shared<State>()) { st_->next = &next_; }
  GatherStream(GatherStream&& o) noexcept : next_(std::move(o.next_)), st_(std::move(o.st_)) {
    if (st_) st_->next = &next_;
  }
  GatherStream& operator=(GatherStream&&) = delete;
  ~GatherStream() {
    if (st_) st_->next = nullptr;
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) { this->StartWrite(b, std::move(handler)); }, token, buffers);
  }

  void Hold() { st_->held = true; }

  template <typename Token>
  auto async_release(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          st_->held = false;
          st_->releases.emplace_back(std::move(handler));
          st_->Flush();
        },
        token);
  }

  // The WebSocket closing handshake ends with the socket's own teardown.
  friend void teardown(beast::role_type role, GatherStream& s, error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_, ec);
  }
  template <typename Handler>
  friend void async_teardown(beast::role_type role, GatherStream& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }

 private:
  using WriteHandler = asio::any_completion_handler<void(error_code, size_t)>;
  using ReleaseHandler = asio::any_completion_handler<void(error_code)>;
  struct Waiter {
    size_t size;
    WriteHandler handler;
  };

  // Shared with the socket write in flight, which may outlive the stream.
  struct State : std::enable_shared_from_this<State> {
    Next* next = nullptr;          // none once the stream is gone
    bool held = false;
    bool flushing = false;         // a socket write of `out` is in flight
    int direct = 0;                // straight writes in flight
    std::vector<uint8_t> buf;      // bytes waiting to be written
    std::vector<uint8_t> out;      // bytes being written
    std::vector<Waiter> waiters;   // writes whose bytes are in buf
    std::vector<ReleaseHandler> releases;

    template <typename H, typename... Args>
    static void Complete(H& h, Args... args) {
      auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
    }

    void Flush() {
      if (flushing || direct > 0 || held || !next) return;
      if (buf.empty()) {
        auto done = std::move(releases);
        releases.clear();
        for (auto& r : done) Complete(r, error_code());
        return;
      }
      flushing = true;
      out.swap(buf);
      buf.clear();
      auto waiting = std::move(waiters);
      waiters.clear();
      auto released = std::move(releases);
      releases.clear();
      asio::async_write(*next, asio::buffer(out),
                        [self = this->shared_from_this(), waiting = std::move(waiting), released = std::move(released)](
                            error_code ec, size_t) mutable {
                          self->flushing = false;
                          self->out.clear();
                          for (auto& w : waiting) Complete(w.handler, ec, ec ? size_t(0) : w.size);
                          for (auto& r : released) Complete(r, ec);
                          self->Flush();
                        });
    }
  };

  template <typename ConstBuffers, typename Handler>
  void StartWrite(const ConstBuffers& buffers, Handler handler) {
    State& st = *st_;
    size_t n = asio::buffer_size(buffers);
    if (!st.held && !st.flushing && st.direct == 0 && st.buf.empty()) {
      ++st.direct;
      auto ex = asio::get_associated_executor(handler, get_executor());
      next_.async_write_some(buffers, asio::bind_executor(ex, [st = st_, h = std::move(handler)](
                                                                   error_code ec, size_t written) mutable {
                               --st->direct;
                               std::move(h)(ec, written);
                               st->Flush();
                             }));
      return;
    }
    size_t at = st.buf.size();
    st.buf.resize(at + n);
    asio::buffer_copy(asio::buffer(st.buf.data() + at, n), buffers);
    if (st.held) {
      auto ex = asio::get_associated_executor(handler, get_executor());
      asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
      return;
    }
    st.waiters.push_back(Waiter{n, WriteHandler(std::move(handler))});
    st.Flush();
  }

  Next next_;
  std::shared_ptr<State> st_;
};

template <typename T>
struct IsGatherStream : std::false_type {};
template <typename N>
struct IsGatherStream<GatherStream<N>> : std::true_type {};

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

  awaitable<Error> WriteBinary(std::span<const std::span<const uint8_t>> messages) override {
    ws_.binary(true);
    if (messages.size() == 1) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(messages[0].data(), messages[0].size()),
                                              asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return CloseErrorToEOF(ec, ws_.reason());
      co_return Error();
    }
    auto& gather = Gather();
    gather.Hold();
    Error err;
    for (const auto& m : messages) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(m.data(), m.size()), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        err = CloseErrorToEOF(ec, ws_.reason());
        break;
      }
    }
    // Released also after a failure, so that nothing stays held.
    auto [ec] = co_await gather.async_release(asio::as_tuple(asio::use_awaitable));
    if (!err && ec) err = CloseErrorToEOF(ec, ws_.reason());
    co_return err;
  }

  awaitable<Error> CloseGracefully(Duration writeTimeout, std::shared_ptr<OneShot> writesDone) override {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    asio::steady_timer timer(strand_, writeTimeout);
    timer.async_wait(CancelSocket());
    // What the write task took before the close goes out before the close frame; a write
    // that does not finish in time ends when the timer cancels the socket.
    if (writesDone) co_await writesDone->WaitFor(writeTimeout);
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

  auto& Gather() {
    if constexpr (IsGatherStream<NextLayer>::value)
      return ws_.next_layer();
    else
      return ws_.next_layer().next_layer();  // under TLS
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
  // While one batch goes out, the next is gathered into the other buffer.
  std::array<std::vector<uint8_t>, 2> gathered{std::vector<uint8_t>(kGatherBytes), std::vector<uint8_t>(kGatherBytes)};
  std::vector<std::span<const uint8_t>> batch;
  Error result;
  for (;;) {
    auto r = co_await writer_->Read(buf);
    if (r.err) {
      result = r.err;
      break;
    }
    batch.assign(1, std::span<const uint8_t>(buf.data(), r.value));
    for (size_t next = 0; !batch.empty(); next ^= 1) {
      writer_->BeginGather(gathered[next], kBufferSize);
      Error e = co_await ws_->WriteBinary(batch);
      auto pieces = writer_->EndGather();
      if (e) {
        result = e;
        break;
      }
      batch.clear();
      size_t at = 0;
      for (size_t n : pieces) {
        batch.emplace_back(gathered[next].data() + at, n);
        at += n;
      }
    }
    if (result) break;
  }
  writer_->CloseReader(result);
  writesDone_->Fire();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) { co_return co_await reader_->Read(buf); }

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> data) { co_return co_await writer_->Write(data); }

awaitable<Error> Conn::Close() {
  if (closed_.exchange(true)) co_return Error();
  reader_->CloseReader();
  writer_->CloseWriter();
  auto ws = ws_;
  auto done = writesDone_;
  auto task = [ws, done]() -> awaitable<Error> { co_return co_await ws->CloseGracefully(kCloseWriteTimeout, done); };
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
  if (!t.tls) co_return co_await Handshake(strand, websocket::stream<GatherStream<beast::tcp_stream>>(std::move(tcpStream)), t,
                                           deadline);

  auto ctx = tls::MakeClientContext();
  if (ctx.err) co_return ctx.err;
  // The connection's SSL object keeps its own reference to the context.
  websocket::stream<beast::ssl_stream<GatherStream<beast::tcp_stream>>> ws(std::move(tcpStream), *ctx.value);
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
