// One stream between two destinations in one process, carried by the streaming tests' pipe
// (garlic-encrypted Data messages between fake tunnels, no loss), against raw single-core
// ChaCha20-Poly1305 at 16 KiB and raw TCP over loopback, all measured in this run.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "streaming/StreamingTestUtil.h"
#include "util/Log.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double AeadMBps() {
  uint8_t key[32], nonce[12];
  RAND_bytes(key, 32);
  RAND_bytes(nonce, 12);
  std::vector<uint8_t> msg(16384), out(16384 + 16);
  RAND_bytes(msg.data(), int(msg.size()));
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  const int count = 20000;
  double best = 0;
  for (int r = 0; r < 3; r++) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
      int l = 0, f = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce);
      EVP_EncryptUpdate(ctx, out.data(), &l, msg.data(), int(msg.size()));
      EVP_EncryptFinal_ex(ctx, out.data() + l, &f);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + msg.size());
    }
    best = std::max(best, count * 16384.0 / Seconds(start) / 1e6);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return best;
}

double TcpMBps(size_t total) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread writer([&] {
    boost::asio::io_context wio;
    tcp::socket s(wio);
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    std::vector<uint8_t> buf(65536, 0x5a);
    for (size_t sent = 0; sent < total; sent += buf.size()) boost::asio::write(s, boost::asio::buffer(buf));
  });
  tcp::socket s(io);
  acceptor.accept(s);
  std::vector<uint8_t> buf(65536);
  const auto start = std::chrono::steady_clock::now();
  size_t got = 0;
  boost::system::error_code ec;
  while (got < total && !ec) got += s.read_some(boost::asio::buffer(buf), ec);
  const double mbps = double(got) / Seconds(start) / 1e6;
  writer.join();
  return mbps;
}

// The work each data packet needs on its own, on the stream's own session and destinations:
// its Data message (gzip header, stored; the SYN alone is compressed), the garlic encryption
// of that message and its decryption with delivery to the other streaming destination.
// Data packets are not signed. The sum bounds packets per second on one core.
void StepCosts(streamtest::StreamPair& p, const std::shared_ptr<i2p::stream::Stream>& out, const char* when) {
  const size_t size = i2p::stream::STREAMING_MTU_RATCHETS + 22;  // header + payload of a full packet
  std::vector<uint8_t> pkt(size);
  RAND_bytes(pkt.data(), int(pkt.size()));
  // a data packet of a stream the receiver does not know: it is looked up and dropped
  std::memset(pkt.data(), 0, 22);
  i2p::util::PutBE32(pkt.data(), 0x5a5a5a5a);
  auto sd = p.a->GetStreamingDestination();
  auto session = out->GetRoutingSession();
  const int count = 5000;
  auto per = [&](auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) f();
    return Seconds(start) / count * 1e6;
  };
  std::shared_ptr<i2p::I2NPMessage> m;
  const double stored = per([&] { m = sd->CreateDataMessage(pkt.data(), pkt.size(), 0, false, false); });
  const double gz = per([&] { m = sd->CreateDataMessage(pkt.data(), pkt.size(), 0, false, true); });
  std::vector<std::shared_ptr<i2p::I2NPMessage>> wrapped;
  wrapped.reserve(count);
  const double enc = session ? per([&] {
    wrapped.push_back(session->WrapSingleMessage(sd->CreateDataMessage(pkt.data(), pkt.size(), 0, false, false)));
  }) - stored : 0;
  size_t k = 0;
  const uint64_t before = p.b->dataMessages;
  const double dec = per([&] {
    if (k < wrapped.size() && wrapped[k]) p.b->HandleGarlicMessage(wrapped[k]);
    k++;
  });
  std::printf("  %s: decrypted and delivered %llu of %zu\n", when, (unsigned long long)(p.b->dataMessages - before),
              wrapped.size());
  std::printf("  %s, per packet of %zu bytes: Data message %.2f us (gzip level on: %.2f us), garlic encryption %.2f us,"
              " decryption and delivery %.2f us, signing none; cap %.0f packets/s = %.1f MB/s\n",
              when, size, stored, gz, enc, dec, 1e6 / (stored + enc + dec), 1e6 / (stored + enc + dec) * double(size - 22) / 1e6);
}

// Moves total bytes of payload from out to in, the reader on the streams' loop and the writer
// keeping 1 MiB queued ahead of the window; returns the bytes read. Callgrind counts the
// instructions of this function alone (scripts/callgrind-streaming.sh).
size_t __attribute__((noinline)) CountedTransfer(streamtest::StreamPair& p, const std::shared_ptr<i2p::stream::Stream>& out,
                                          const std::shared_ptr<i2p::stream::Stream>& in,
                                          const std::vector<uint8_t>& payload, std::vector<uint8_t>& buf) {
  const size_t total = payload.size();
  size_t got = 0;
  std::function<void()> next = [&] {
    in->AsyncReceive(boost::asio::buffer(buf.data(), buf.size()), [&](const boost::system::error_code& e, size_t n) {
      got += n;
      if (!e || e == boost::asio::error::operation_aborted) next();
    }, 3600);
  };
  next();
  // The writer hands the stream 64 KiB at a time, as the TCP writer does, and keeps 1 MiB
  // queued ahead of the window (512 packets of 1812 bytes): each write taken into packets
  // queues the next one.
  const size_t chunk = 65536;
  size_t queued = 0;
  std::function<void()> write = [&] {
    if (queued >= total) return;
    const size_t n = std::min(chunk, total - queued);
    const uint8_t* b = payload.data() + queued;
    queued += n;
    out->AsyncSend(b, n, [&](const boost::system::error_code&, size_t) { write(); });
  };
  for (int i = 0; i < 16; i++) write();
  p.net.RunUntil([&] { return got >= total; }, std::chrono::seconds(3600));
  return got;
}

// withCosts: the per-step costs before and after the transfer are measured and printed.
double StreamMBps(size_t total, size_t readBuffer, bool withCosts) {
  using namespace streamtest;
  StreamPair p(nullptr, nullptr, 1);
  p.a->keepPackets = p.b->keepPackets = false;
  std::shared_ptr<Stream> out, in;
  if (!p.Connect(out, in)) {
    std::fprintf(stderr, "streaming: no stream\n");
    return 0;
  }
  std::vector<uint8_t> payload(total);
  RAND_bytes(payload.data(), int(payload.size()));
  // The reader runs on the streams' loop, one AsyncReceive per turn, so its buffer has to hold
  // what a full window delivers in a turn (512 packets of up to 1812 bytes); a 64 KiB buffer
  // falls behind and the receive queue fills.
  std::vector<uint8_t> buf(readBuffer);
  if (withCosts) StepCosts(p, out, "before the transfer");
  const auto start = std::chrono::steady_clock::now();
  const size_t got = CountedTransfer(p, out, in, payload, buf);
  const double s = Seconds(start);
  if (got < total) std::fprintf(stderr, "streaming: %zu of %zu bytes\n", got, total);
  std::printf("  sender at the end: window %.1f, RTT %.1f ms, RTO %d ms, pacing %llu us, %llu garlic messages\n",
              double(out->GetWindowSize()), out->GetRTT(), out->GetRTO(), (unsigned long long)out->GetPacingTime(),
              (unsigned long long)p.pipe.sent.load());
  if (withCosts) StepCosts(p, out, "after the transfer");
  out->Close();
  in->Close();
  p.net.RunFor(std::chrono::milliseconds(50));
  return got == total ? double(got) / s / 1e6 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  // --transfer-only MiB: one stream of that many MiB and nothing else (for Callgrind)
  if (argc == 3 && std::strcmp(argv[1], "--transfer-only") == 0) {
    const size_t mib = std::strtoull(argv[2], nullptr, 10);
    const double stream = mib ? StreamMBps(mib << 20, size_t(1) << 20, false) : 0;
    std::printf("  stream of %zu MiB: %.1f MB/s\n", mib, stream);
    return stream > 0 ? 0 : 1;
  }
  const size_t streamBytes = size_t(64) << 20;
  const double aead = AeadMBps();
  const double tcp = TcpMBps(size_t(1) << 30);
  const double stream = StreamMBps(streamBytes, size_t(1) << 20, true);
  std::printf("one stream over the pipe (garlic-encrypted, no tunnel hops), %zu MiB\n", streamBytes >> 20);
  std::printf("  raw ChaCha20-Poly1305, 16 KiB, one core: %9.1f MB/s\n", aead);
  std::printf("  raw TCP over loopback:                    %9.1f MB/s\n", tcp);
  std::printf("  stream:                                   %9.1f MB/s\n", stream);
  std::printf("  ratio stream / raw AEAD:                  %9.4f\n", stream / aead);
  std::printf("  ratio stream / raw TCP loopback:          %9.4f (target at least 0.05)\n", stream / tcp);
  return stream > 0 ? 0 : 1;
}
