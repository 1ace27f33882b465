// Relaying throughput: 128 MB sent by a client data channel (in memory), copied by the
// relaying loop to a WebSocket relay stream over loopback, echoed by the relay and copied
// back; against the same bytes echoed over a direct WebSocket connection in the same run,
// in messages of the relay's size (2048 bytes). Three runs of each, alternating; the figures
// are their medians.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/Log.h"
#include "lib/RelayConnection.h"
#include "lib/WebRTCConn.h"
#include "stats_common.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using namespace glimmet;
using zorv_bench::Median;

namespace {
constexpr size_t kTotal = 128u << 20;
constexpr size_t kClientMessage = 16 * 1024;      // data-channel messages of the client
constexpr size_t kRelayMessage = kCopyBufferSize;  // WebSocket messages, relayed and direct
constexpr int kRuns = 3;

// Echo relay: every message back as received, one thread per connection.
void EchoServer(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket s(acceptor.get_executor());
    boost::system::error_code ec;
    acceptor.accept(s, ec);
    if (ec) return;
    std::thread([sock = std::move(s)]() mutable {
      try {
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.read_message_max(0);
        ws.accept();
        beast::flat_buffer buf;
        for (;;) {
          ws.read(buf);
          ws.binary(ws.got_binary());
          ws.write(buf.data());
          buf.consume(buf.size());
        }
      } catch (...) {
      }
    }).detach();
  }
}

// Counts what the relaying loop sends towards the client.
class CountingChannel : public DataChannel {
 public:
  std::string Label() const override { return "bench"; }
  uint16_t ID() const override { return 0; }
  Error Send(std::span<const uint8_t> data) override {
    received += data.size();
    return Error();
  }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()> f) override { onClose = std::move(f); }
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)>) override {}
  Error Close() override {
    if (auto f = std::exchange(onClose, nullptr)) f();
    return Error();
  }
  std::atomic<size_t> received{0};
  std::function<void()> onClose;
};

class Peer : public PeerConnection {
 public:
  std::optional<util::SessionDescription> LocalDescription() const override { return std::nullopt; }
  std::optional<util::SessionDescription> RemoteDescription() const override { return std::nullopt; }
  Error Close() override { return Error(); }
};

// One loop thread, one writing and one reading task on the same connection.
double Direct(int port) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws.read_message_max(0);
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  std::vector<uint8_t> msg(kRelayMessage, 'x');
  auto start = SteadyClock::now();
  auto writer = [&]() -> asio::awaitable<void> {
    for (size_t sent = 0; sent < kTotal; sent += kRelayMessage) co_await ws.async_write(asio::buffer(msg), asio::use_awaitable);
  };
  double secs = 0;
  auto reader = [&]() -> asio::awaitable<void> {
    size_t got = 0;
    beast::flat_buffer buf;
    while (got < kTotal) {
      got += co_await ws.async_read(buf, asio::use_awaitable);
      buf.consume(buf.size());
    }
    secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  };
  asio::co_spawn(io, writer(), asio::detached);
  asio::co_spawn(io, reader(), asio::detached);
  io.run();
  ws.close(websocket::close_code::normal);
  return secs;
}

double Relayed(int port) {
  auto dc = std::make_shared<CountingChannel>();
  auto pipe = Pipe::Make();
  auto client = newWebRTCConn(std::make_shared<Peer>(), dc, pipe, newBytesSyncLogger());
  std::weak_ptr<webRTCConn> weak = client;
  dc->OnClose([weak] {
    if (auto c = weak.lock()) c->CloseSendMore();
  });
  RelayHandlerSettings settings;
  settings.defaultRelayURL = "ws://127.0.0.1:" + std::to_string(port) + "/";
  settings.allowPrivateAddresses = true;
  settings.shutdown = std::make_shared<OneShot>();
  auto handler = asio::co_spawn(Runtime::Get().Executor(), datachannelHandler(settings, client, std::nullopt, ""),
                                asio::use_future);
  std::vector<uint8_t> msg(kClientMessage, 'x');
  auto start = SteadyClock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < kTotal; sent += kClientMessage) pipe->WriteBlocking(msg);
  });
  while (dc->received < kTotal) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  writer.join();
  settings.shutdown->Fire();
  handler.wait();
  return secs;
}
}  // namespace

// usage: bench_proxy_relay [direct|relayed]: one side only (for profiling), no ratio.
int main(int argc, char** argv) {
  SetLogSink({});
  std::string only = argc > 1 ? argv[1] : "";
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = acceptor.local_endpoint().port();
  std::thread server([&] { EchoServer(acceptor); });
  server.detach();

  double mb = static_cast<double>(kTotal) / (1 << 20);
  std::vector<double> direct, relayed, ratio;
  if (!only.empty()) {
    double secs = only == "direct" ? Direct(port) : Relayed(port);
    std::printf("%s: %6.1f MB/s\n", only.c_str(), mb / secs);
    std::fflush(stdout);
    std::_Exit(0);
  }
  for (int run = 1; run <= kRuns; ++run) {
    double d = Direct(port);
    double r = Relayed(port);
    direct.push_back(mb / d);
    relayed.push_back(mb / r);
    ratio.push_back(d / r);
    std::printf("run %d: direct %6.1f MB/s, relayed %6.1f MB/s, ratio %.3f\n", run, mb / d, mb / r, d / r);
  }
  std::printf("direct WebSocket echo (%zu-byte messages): %6.1f MB/s (median; %.0f MB each way)\n", kRelayMessage,
              Median(direct), mb);
  std::printf("relayed through streams:                  %6.1f MB/s (median)\n", Median(relayed));
  std::printf("relay / direct throughput ratio: %.3f (median of %d runs)\n", Median(ratio), kRuns);
  std::fflush(stdout);
  std::_Exit(0);  // the echo threads and the runtime end with the process
}
