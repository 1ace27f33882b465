// I2PControl Echo requests per second, each on a connection of its own with a full TLS
// handshake, against a bare TLS server on the same key and certificate that accepts, reads
// once and answers a fixed reply: the ratio is what the service costs beyond TLS itself.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "I2PControl.h"

namespace {

// Used by four passes, two to warm up and two measured, so a run opens 1600 connections one after
// another, plus the one that authenticates.
constexpr int kRequests = 400;

// Answers each query with a constant or an empty value and ignores commands, so the service can
// run with no router behind it and its clock stands still.
struct BenchState : i2p::client::I2PControlState {
  uint64_t NowSeconds() const override { return 1700000000; }
  i2p::client::I2PControlRouterStats RouterStats() const override { return {}; }
  void SetBandwidth(int) override {}
  int GetBandwidthLimit() const override { return 0; }
  void Reseed() override {}
  void SetAcceptsTunnels(bool) override {}
  int GetTransitTunnelsExpirationTimeout() const override { return 0; }
  void StopRouter() override {}
  i2p::client::I2PControlClientServices ClientServices() const override { return {}; }
  std::optional<i2p::client::I2PControlLocalDestination> FindLocalDestination(const std::string&) const override {
    return std::nullopt;
  }
};

// One connection: handshake, the request, the whole reply.
std::string Exchange(SSL_CTX* ctx, uint16_t port, const std::string& request) {
  // Never run: it only backs the socket, since the connect and the TLS calls all block. A refused
  // connection throws out of connect.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  SSL* ssl = SSL_new(ctx);
  // SSL borrows the descriptor and SSL_free leaves it open; the asio socket closes it when the
  // function returns.
  SSL_set_fd(ssl, socket.native_handle());
  std::string reply;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) > 0) {
    char buf[4096];
    // The reply has no length to go by, so it ends when the server closes the connection. A failed
    // handshake leaves it empty, which callers notice as a missing text.
    for (int n; (n = SSL_read(ssl, buf, sizeof(buf))) > 0;) reply.append(buf, n);
  }
  SSL_free(ssl);
  // A failed handshake or an abrupt close can leave entries in this thread's OpenSSL error queue;
  // they must not carry over into the next connection.
  ERR_clear_error();
  return reply;
}

// Accepts, handshakes, reads once and writes the reply, on one thread like the service.
class BareServer {
 public:
  BareServer(const std::string& cert, const std::string& key, std::string reply)
      : m_Acceptor(m_Io, {boost::asio::ip::make_address("127.0.0.1"), 0}), m_Reply(std::move(reply)) {
    m_Ctx.set_options(boost::asio::ssl::context::default_workarounds);
    SSL_CTX_set_min_proto_version(m_Ctx.native_handle(), TLS1_2_VERSION);
    m_Ctx.use_certificate_file(cert, boost::asio::ssl::context::pem);
    m_Ctx.use_private_key_file(key, boost::asio::ssl::context::pem);
    // The first accept has to be pending before the thread starts, or run() would find no work and
    // return at once.
    Accept();
    m_Thread = std::thread([this] { m_Io.run(); });
  }
  ~BareServer() {
    // stop() makes run() return without waiting for open connections. The join must come before
    // the members go, because the handlers use them through this.
    m_Io.stop();
    m_Thread.join();
  }
  uint16_t Port() const { return m_Acceptor.local_endpoint().port(); }

 private:
  // Held by a shared_ptr that each handler captures. When the last handler is done the socket
  // closes with it, and that close is what ends the client's read loop.
  struct Conn {
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s;
    char buf[1024];
  };
  void Accept() {
    m_Acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      // Accepting again comes first, so a failed accept or handshake does not stop later
      // connections.
      Accept();
      if (ec) return;
      auto c = std::make_shared<Conn>(Conn{{std::move(socket), m_Ctx}, {}});
      c->s.async_handshake(boost::asio::ssl::stream_base::server, [this, c](boost::system::error_code e) {
        if (e) return;
        c->s.async_read_some(boost::asio::buffer(c->buf), [this, c](boost::system::error_code e2, size_t) {
          if (e2) return;
          // The buffer only refers to m_Reply, which all connections share; it must stay unchanged
          // while the thread runs.
          boost::asio::async_write(c->s, boost::asio::buffer(m_Reply), [c](boost::system::error_code, size_t) {});
        });
      });
    });
  }
  // Declared before the acceptor, which is constructed from it and has to be destroyed first.
  boost::asio::io_context m_Io;
  boost::asio::ssl::context m_Ctx{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor m_Acceptor;
  std::string m_Reply;
  std::thread m_Thread;
};

// A reply without the expected text ends the process, so a rate never includes failed exchanges.
// 400 requests in 0.5 s give 800.
double RequestsPerSecond(SSL_CTX* ctx, uint16_t port, const std::string& request, const std::string& expect) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; i++)
    if (Exchange(ctx, port, request).find(expect) == std::string::npos) {
      std::fprintf(stderr, "unexpected reply\n");
      std::exit(1);
    }
  return kRequests / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("zorv-bench-i2pcontrol-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = dir + "/c.pem", key = dir + "/k.pem";
  i2p::client::I2PControlService::MakeCertificateFiles(cert, key);

  boost::asio::io_context probe;
  // Port 0 lets the kernel choose a free port. The acceptor is closed again because the service
  // takes a port number and binds it itself.
  boost::asio::ip::tcp::acceptor free(probe, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = free.local_endpoint().port();
  free.close();
  i2p::client::I2PControlOptions options;
  options.password = "bench";
  options.certPath = cert;
  options.keyPath = key;
  i2p::client::I2PControlService service("127.0.0.1", port, std::make_unique<BenchState>(), options);
  service.Start();

  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  // The certificate was generated a moment ago for this run, so the client does not check it.
  SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
  const std::string auth =
      Exchange(client, port, R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"bench"}})");
  const size_t at = auth.find("\"Token\":\"");
  if (at == std::string::npos) return 1;
  // The searched text is 9 characters long, so at + 9 is the first character of the token, of
  // which 44 are taken.
  const std::string token = auth.substr(at + 9, 44);
  const std::string echo = R"({"id":2,"method":"Echo","params":{"Token":")" + token + R"(","Echo":"bench"}})";
  const std::string reply = R"({"id":2,"result":{"Result":"bench"},"jsonrpc":"2.0"})"
                            "\n";

  // Loads the same certificate and key files as the service, so both sides pay for the same
  // handshake.
  BareServer bare(cert, key, reply);
  // warm both up, then measure alternately
  RequestsPerSecond(client, bare.Port(), echo, "bench");
  RequestsPerSecond(client, port, echo, "bench");
  // The measured passes ask for the whole Result field, where the warm-up accepts the bare word.
  const double baseline = RequestsPerSecond(client, bare.Port(), echo, "\"Result\":\"bench\"");
  const double ours = RequestsPerSecond(client, port, echo, "\"Result\":\"bench\"");
  std::printf("bare TLS accept-and-answer: %.0f requests/s\n", baseline);
  std::printf("I2PControl Echo:            %.0f requests/s\n", ours);
  std::printf("ratio (target >= 0.8):      %.2f\n", ours / baseline);
  service.Stop();
  SSL_CTX_free(client);
  std::filesystem::remove_all(dir);
  return 0;
}
