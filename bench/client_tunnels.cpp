// curl downloads a 100 MiB file from nginx on loopback through a client tunnel and a server
// tunnel (two destinations in one process joined by the streaming tests' pipe: zero-hop
// stand-in tunnels, garlic-encrypted, no loss), against curl straight from the same nginx in
// the same run; beside each download through the tunnels, the cap its stream's window and
// round-trip time set, sampled during that download, and the cap of the server connection's
// socket settings (its receive buffer set before connecting, its read size), measured alike.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "EndToEndTestUtil.h"
#include "tunnels/I2PTunnelConnection.h"
#include "streaming/Streaming.h"
#include "util/Log.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The cap the server tunnel's local connection sets: it reads the web server through a socket
// whose receive buffer is set to I2P_TUNNEL_CONNECTION_RECEIVE_BUFFER_SIZE before it connects,
// in reads of at most I2P_TUNNEL_CONNECTION_BUFFER_SIZE. The same download by a reader that does
// nothing else, through such a socket and such reads: the best the connection could do.
double SmallBufferMBps(uint16_t port, const std::string& path, size_t size) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) return 0;
  s.set_option(boost::asio::socket_base::receive_buffer_size(int(i2p::client::I2P_TUNNEL_CONNECTION_RECEIVE_BUFFER_SIZE)), ec);
  const auto start = std::chrono::steady_clock::now();
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (ec) return 0;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(request), ec);
  std::vector<uint8_t> buf(i2p::client::I2P_TUNNEL_CONNECTION_BUFFER_SIZE);
  size_t got = 0;
  while (!ec) got += s.read_some(boost::asio::buffer(buf), ec);
  return got >= size ? double(size) / Seconds(start) / 1e6 : 0;
}

// The pace the server's stream's window sets: a window of W packets of 1812 bytes of payload
// each RTT, sampled every 10 ms on the destinations' loop from the stream that has sent the most;
// the mean of the samples is the cap the streaming protocol puts on the download in this run.
struct WindowCap {
  double sum = 0, windows = 0, rtts = 0;
  int samples = 0;
  void Sample(const std::shared_ptr<i2p::client::ClientDestination>& server) {
    auto sd = server->GetStreamingDestination();
    if (!sd) return;
    std::shared_ptr<i2p::stream::Stream> busiest;
    for (auto& s : sd->GetAllStreams())
      if (s->IsEstablished() && (!busiest || s->GetNumSentBytes() > busiest->GetNumSentBytes())) busiest = s;
    if (!busiest || busiest->GetRTT() <= 0) return;
    const double w = busiest->GetWindowSize(), rtt = busiest->GetRTT();
    sum += w * double(i2p::stream::STREAMING_MTU_RATCHETS) / (rtt / 1000) / 1e6;
    windows += w;
    rtts += rtt;
    samples++;
  }
  double Mean() const { return samples ? sum / samples : 0; }
};

}  // namespace

int main() {
  using namespace e2etest;
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  for (const char* prog : {"nginx", "curl", "cmp"})
    if (!HaveProgram(prog)) {
      std::fprintf(stderr, "client_tunnels: %s is not installed\n", prog);
      return 1;
    }
  const size_t size = size_t(100) << 20;
  Nginx nginx;
  if (!nginx.Ready()) {
    std::fprintf(stderr, "client_tunnels: nginx did not start\n%s", nginx.ErrorLog().c_str());
    return 1;
  }
  MakeRandomFile(nginx.Www("100m"), size);
  TempDir out("bench");
  const std::string get = "curl -s --max-time 300 -o " + (out / "got") + " http://127.0.0.1:";

  // the best of three direct downloads
  double direct = 0;
  for (int i = 0; i < 3; i++) {
    const auto start = std::chrono::steady_clock::now();
    if (zorv_test::RunCommand(get + std::to_string(nginx.Port()) + "/100m", 300) != 0) {
      std::fprintf(stderr, "client_tunnels: direct download failed\n");
      return 1;
    }
    direct = std::max(direct, double(size) / Seconds(start) / 1e6);
  }

  // the best of three through the server connection's socket settings
  double socketCap = 0;
  for (int i = 0; i < 3; i++) socketCap = std::max(socketCap, SmallBufferMBps(nginx.Port(), "/100m", size));

  double tunnel = 0;
  WindowCap best;
  {
    TunnelNet net;
    auto server = net.AddServer(
        std::make_shared<i2p::client::I2PServerTunnelHTTP>("web", "127.0.0.1", nginx.Port(), net.p.b, "", 0, false, true));
    uint16_t port = 0;
    net.AddClientTunnel(net.p.a, net.p.b, port);
    for (int i = 0; i < 2; i++) {
      std::filesystem::remove(out / "got");
      WindowCap cap;
      boost::asio::steady_timer sampler(net.p.net.io);
      std::function<void()> sample = [&] {
        sampler.expires_after(std::chrono::milliseconds(10));
        sampler.async_wait([&](const boost::system::error_code& e) {
          if (e) return;
          cap.Sample(net.p.b);
          sample();
        });
      };
      sample();
      const auto start = std::chrono::steady_clock::now();
      const int rc = net.Run(get + std::to_string(port) + "/100m", 300);
      const double s = Seconds(start);
      sampler.cancel();
      net.p.net.RunFor(std::chrono::milliseconds(1));  // the cancelled wait completes
      if (rc != 0 || zorv_test::RunCommand("cmp -s " + (out / "got") + " " + nginx.Www("100m")) != 0) {
        std::fprintf(stderr, "client_tunnels: download through the tunnels failed (curl %d)\n", rc);
        return 1;
      }
      const double mbps = double(size) / s / 1e6;
      std::printf("  through the tunnels, run %d: %.1f MB/s; window cap (window x %zu B / RTT, %d samples: window"
                  " %.1f, RTT %.2f ms) %.1f MB/s, download / cap %.2f\n",
                  i + 1, mbps, i2p::stream::STREAMING_MTU_RATCHETS, cap.samples,
                  cap.samples ? cap.windows / cap.samples : 0, cap.samples ? cap.rtts / cap.samples : 0, cap.Mean(),
                  cap.Mean() > 0 ? mbps / cap.Mean() : 0);
      if (mbps > tunnel) {
        tunnel = mbps;
        best = cap;
      }
    }
  }
  std::printf("curl download of a 100 MiB file from nginx on loopback\n");
  std::printf("  direct:                                        %9.1f MB/s\n", direct);
  std::printf("  client tunnel -> server tunnel (zero hops):    %9.1f MB/s\n", tunnel);
  std::printf("  ratio tunnels / direct:                        %9.4f\n", tunnel / direct);
  std::printf("  best run / its window cap:                     %9.2f\n", best.Mean() > 0 ? tunnel / best.Mean() : 0);
  // The server connection reads no more while 65536 bytes wait in its stream's send queue, and
  // the stream makes packets of them in passes that its millisecond pacing clock allows at most
  // once a millisecond: at most the ceiling's bytes each millisecond.
  const double queueCap = double(i2p::client::I2P_TUNNEL_CONNECTION_STREAM_MAX_QUEUE_SIZE) * 1000 / 1e6;
  std::printf("  cap of the server connection's send-queue ceiling (%zu B, one send pass a millisecond at most):"
              " %.1f MB/s; tunnels / that cap %.2f\n",
              i2p::client::I2P_TUNNEL_CONNECTION_STREAM_MAX_QUEUE_SIZE, queueCap, tunnel / queueCap);
  std::printf("  cap of the server connection's socket (receive buffer %d B set before connect, reads of %zu B),"
              " the same download by a bare reader: %.1f MB/s; tunnels / that cap %.2f\n",
              i2p::client::I2P_TUNNEL_CONNECTION_RECEIVE_BUFFER_SIZE, i2p::client::I2P_TUNNEL_CONNECTION_BUFFER_SIZE,
              socketCap, socketCap > 0 ? tunnel / socketCap : 0);
  return 0;
}
