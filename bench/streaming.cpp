// One stream between two destinations in one router over its zero-hop tunnels (the main
// figure), and the same stream carried by the streaming tests' pipe (garlic-encrypted Data
// messages between fake tunnels, no loss, all on one loop), against raw single-core
// ChaCha20-Poly1305 at 16 KiB and raw TCP over loopback, all measured in this run, each stream
// beside the cap its window and round-trip time set (sampled during that stream). Every
// transfer is checked byte for byte (SHA-256).
//
//   bench_streaming                      everything
//   bench_streaming --router-only        the baselines and the router's stream
//   bench_streaming --steps              the router path's step costs also when the stream
//                                        reaches its share of raw TCP
//   bench_streaming --router-log LEVEL   the router logs at LEVEL to its data directory,
//                                        which is kept
//   bench_streaming --transfer-only MiB  one stream over the pipe and nothing else (Callgrind)

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "streaming/StreamingTestUtil.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/Log.h"
#include "zero_hop_router.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The pace a stream's window sets: a window of W packets of 1812 bytes of payload each RTT,
// sampled on the stream's loop while it sends; the mean of the samples, in MB/s, is the cap
// the streaming protocol's window and acknowledgement timing put on the stream in this run.
struct WindowCap {
  static constexpr auto kInterval = std::chrono::milliseconds(10);
  double sum = 0, windows = 0, rtts = 0;
  int samples = 0;
  void Add(const i2p::stream::Stream& s) {
    const double rtt = s.GetRTT();  // ms
    if (rtt <= 0 || !s.IsEstablished()) return;
    sum += double(s.GetWindowSize()) * double(i2p::stream::STREAMING_MTU_RATCHETS) / (rtt / 1000) / 1e6;
    windows += double(s.GetWindowSize());
    rtts += rtt;
    samples++;
  }
  double Mean() const { return samples ? sum / samples : 0; }
  std::string Describe(double mbps) const {
    if (!samples) return "window cap: no samples";
    char line[240];
    std::snprintf(line, sizeof(line),
                  "window cap (window x %zu B / RTT, mean of %d samples every %lld ms: window %.1f, RTT %.2f ms)"
                  " %.1f MB/s, stream / cap %.2f",
                  i2p::stream::STREAMING_MTU_RATCHETS, samples, (long long)kInterval.count(), windows / samples,
                  rtts / samples, Mean(), Mean() > 0 ? mbps / Mean() : 0);
    return line;
  }
};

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

// The work each full data packet needs on its own, on the stream's own session and
// destinations: its Data message (gzip header, stored; the SYN alone is compressed), the
// garlic encryption of that message and its decryption with delivery to the other streaming
// destination. Data packets are not signed. The packet is one of a stream the receiver does not
// know: it is looked up and dropped there. Messages are encrypted and decrypted a batch at a
// time, as the stream sends them: thousands of them held at once would measure the allocator
// rather than the protocol. onSender and onReceiver run a step on the loop of that side.
struct PacketSteps {
  static constexpr int kBatch = 32, kRounds = 160, kCount = kBatch * kRounds;
  static constexpr size_t kSize = i2p::stream::STREAMING_MTU_RATCHETS + 22;  // header + payload
  double stored = 0, gzip = 0, encryption = 0, decryption = 0;               // us a packet
  uint64_t delivered = 0;
  std::shared_ptr<i2p::I2NPMessage> sample;  // one encrypted message
};

template <typename OnSender, typename OnReceiver>
PacketSteps MeasurePacketSteps(i2p::stream::StreamingDestination& sd, i2p::garlic::GarlicRoutingSession& session,
                               i2p::garlic::GarlicDestination& receiver, const std::function<uint64_t()>& delivered,
                               OnSender onSender, OnReceiver onReceiver) {
  PacketSteps r;
  std::vector<uint8_t> pkt(PacketSteps::kSize);
  RAND_bytes(pkt.data(), int(pkt.size()));
  std::memset(pkt.data(), 0, 22);
  i2p::util::PutBE32(pkt.data(), 0x5a5a5a5a);
  auto timed = [](auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return Seconds(start) * 1e6;
  };
  const int count = PacketSteps::kCount;
  onSender([&] {
    r.stored = timed([&] {
      for (int i = 0; i < count; i++) sd.CreateDataMessage(pkt.data(), pkt.size(), 0, false, false);
    });
    r.gzip = timed([&] {
      for (int i = 0; i < count; i++) sd.CreateDataMessage(pkt.data(), pkt.size(), 0, false, true);
    });
  });
  r.stored /= count;
  r.gzip /= count;
  const uint64_t before = delivered();
  for (int round = 0; round < PacketSteps::kRounds; round++) {
    std::vector<std::shared_ptr<i2p::I2NPMessage>> wrapped(PacketSteps::kBatch);
    onSender([&] {
      r.encryption += timed([&] {
        for (auto& w : wrapped)
          w = session.WrapSingleMessage(sd.CreateDataMessage(pkt.data(), pkt.size(), 0, false, false));
      });
    });
    if (!r.sample && wrapped[0]) r.sample = i2p::CopyI2NPMessage(wrapped[0]);
    onReceiver([&] {
      r.decryption += timed([&] {
        for (auto& w : wrapped)
          if (w) receiver.HandleGarlicMessage(w);
      });
    });
  }
  r.encryption = r.encryption / count - r.stored;
  r.decryption /= count;
  r.delivered = delivered() - before;
  return r;
}

void StepCosts(streamtest::StreamPair& p, const std::shared_ptr<i2p::stream::Stream>& out, const char* when) {
  auto session = out->GetRoutingSession();
  if (!session) return;
  auto here = [](auto&& f) { f(); };
  const auto r = MeasurePacketSteps(
      *p.a->GetStreamingDestination(), *session, *p.b, [&] { return p.b->dataMessages; }, here, here);
  const double sum = r.stored + r.encryption + r.decryption;
  std::printf(
      "  %s, per packet of %zu bytes: Data message %.2f us (gzip level on: %.2f us), garlic encryption %.2f us,"
      " decryption and delivery %.2f us (%llu of %d delivered, batches of %d), signing none; cap %.0f"
      " packets/s = %.1f MB/s\n",
      when, PacketSteps::kSize, r.stored, r.gzip, r.encryption, r.decryption, (unsigned long long)r.delivered,
      PacketSteps::kCount, PacketSteps::kBatch, 1e6 / sum,
      1e6 / sum * double(i2p::stream::STREAMING_MTU_RATCHETS) / 1e6);
}

// Moves total bytes of payload from out to in, the reader on the streams' loop and the writer
// keeping 1 MiB queued ahead of the window; returns the bytes read, hashed into sha when it is
// given. Callgrind counts the instructions of this function alone
// (scripts/callgrind-streaming.sh), which hashes nothing.
size_t __attribute__((noinline))
CountedTransfer(streamtest::StreamPair& p, const std::shared_ptr<i2p::stream::Stream>& out,
                const std::shared_ptr<i2p::stream::Stream>& in, const std::vector<uint8_t>& payload,
                std::vector<uint8_t>& buf, SHA256_CTX* sha) {
  const size_t total = payload.size();
  size_t got = 0;
  std::function<void()> next = [&] {
    in->AsyncReceive(
        boost::asio::buffer(buf.data(), buf.size()),
        [&](const boost::system::error_code& e, size_t n) {
          if (sha) SHA256_Update(sha, buf.data(), n);
          got += n;
          if (!e || e == boost::asio::error::operation_aborted) next();
        },
        3600);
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

// withCosts: the per-step costs before and after the transfer are measured and printed;
// check: what arrives is hashed and compared with what was sent.
double StreamMBps(size_t total, size_t readBuffer, bool withCosts, bool check) {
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
  SHA256_CTX sha;
  SHA256_Init(&sha);
  // the window's pace, sampled on the streams' loop while the transfer runs
  WindowCap cap;
  boost::asio::steady_timer sampler(p.net.io);
  std::function<void()> sample = [&] {
    sampler.expires_after(WindowCap::kInterval);
    sampler.async_wait([&](const boost::system::error_code& e) {
      if (e) return;
      cap.Add(*out);
      sample();
    });
  };
  if (withCosts || check) sample();
  const auto start = std::chrono::steady_clock::now();
  const size_t got = CountedTransfer(p, out, in, payload, buf, check ? &sha : nullptr);
  const double s = Seconds(start);
  sampler.cancel();
  if (got < total) std::fprintf(stderr, "streaming: %zu of %zu bytes\n", got, total);
  bool intact = true;
  if (check) {
    uint8_t sent[32], received[32];
    SHA256(payload.data(), payload.size(), sent);
    SHA256_Final(received, &sha);
    intact = std::memcmp(sent, received, 32) == 0;
    std::printf("  pipe: %zu bytes, SHA-256 %s\n", got, intact ? "identical" : "DIFFERENT");
  }
  std::printf("  sender at the end: window %.1f, RTT %.1f ms, RTO %d ms, pacing %llu us, %llu garlic messages\n",
              double(out->GetWindowSize()), out->GetRTT(), out->GetRTO(), (unsigned long long)out->GetPacingTime(),
              (unsigned long long)p.pipe.sent.load());
  if (withCosts || check) std::printf("  %s\n", cap.Describe(double(got) / s / 1e6).c_str());
  if (withCosts) StepCosts(p, out, "after the transfer");
  out->Close();
  in->Close();
  p.net.RunFor(std::chrono::milliseconds(50));
  return got == total && intact ? double(got) / s / 1e6 : 0;
}

double Median3(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() == 3 ? v[1] : 0;
}

std::string HexDigest(const uint8_t* d) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; i++) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// One stream from a to b in the router, its reader on b's loop and its writer on a's loop, as
// in the pipe's transfer. The streams' handlers refer to it: it is kept until the router has
// stopped.
struct RouterRun {
  std::shared_ptr<i2p::stream::Stream> out, in;
  std::atomic<bool> opened{false}, accepted{false}, done{false};
  const std::vector<uint8_t>* payload = nullptr;
  size_t got = 0, queued = 0;
  SHA256_CTX sha;
  std::string digest, error;
  std::vector<uint8_t> buf = std::vector<uint8_t>(size_t(1) << 20);
  std::chrono::steady_clock::time_point start, last, end;
  double longestPause = 0;  // s between two receives
  double firstData = -1;    // s from the start to the first receive
  // The longest time the "Tunnels" thread's input queue held messages without changing size
  // (nothing taken, nothing added), sampled every 100 us, and its size then.
  double longestStill = 0;
  size_t stillSize = 0;
  std::function<void()> read, write;
  double mbps = 0;
  WindowCap cap;  // the sender's loop only
};

bool RouterTransfer(benchrouter::CountingDestination& a, benchrouter::CountingDestination& b, RouterRun& r,
                    const std::string& expected) {
  using benchrouter::OnLoop;
  using benchrouter::WaitFor;
  const auto limit = std::chrono::seconds(60);
  OnLoop(b.GetService(), [&] {
    b.AcceptOnce([&r](std::shared_ptr<i2p::stream::Stream> s) {
      r.in = s;
      r.accepted = s != nullptr;
    });
    return true;
  });
  OnLoop(a.GetService(), [&] {
    a.CreateStream(
        [&r](std::shared_ptr<i2p::stream::Stream> s) {
          r.out = s;
          if (s) s->Send(nullptr, 0);  // the SYN
          r.opened = true;
        },
        b.GetIdentHash());
    return true;
  });
  const bool established =
      WaitFor([&] { return r.opened.load(); }, limit) && r.out &&
      WaitFor([&] { return r.accepted && OnLoop(a.GetService(), [&] { return r.out->IsEstablished(); }); }, limit);
  if (!established) {
    r.error = r.out ? "the stream was not accepted" : "no stream";
    return false;
  }
  const size_t total = r.payload->size();
  SHA256_Init(&r.sha);
  r.read = [&r, total] {
    r.in->AsyncReceive(
        boost::asio::buffer(r.buf.data(), r.buf.size()),
        [&r, total](const boost::system::error_code& e, size_t n) {
          const auto now = std::chrono::steady_clock::now();
          r.longestPause = std::max(r.longestPause, std::chrono::duration<double>(now - r.last).count());
          if (r.firstData < 0) r.firstData = std::chrono::duration<double>(now - r.start).count();
          r.last = now;
          SHA256_Update(&r.sha, r.buf.data(), n);
          r.got += n;
          if (r.got >= total) {
            r.end = std::chrono::steady_clock::now();
            uint8_t d[32];
            SHA256_Final(d, &r.sha);
            r.digest = HexDigest(d);
            r.done = true;
          } else if (!e || e == boost::asio::error::operation_aborted) {
            r.read();
          } else {
            r.error = "receive: " + e.message();
            r.done = true;
          }
        },
        3600);
  };
  r.write = [&r, total] {
    if (r.queued >= total) return;
    const size_t n = std::min(size_t(65536), total - r.queued);
    const uint8_t* p = r.payload->data() + r.queued;
    r.queued += n;
    r.out->AsyncSend(p, n, [&r](const boost::system::error_code&, size_t) { r.write(); });
  };
  const auto start = std::chrono::steady_clock::now();
  r.start = r.last = start;
  boost::asio::post(b.GetService(), [&r] { r.read(); });
  boost::asio::post(a.GetService(), [&r] {
    for (int i = 0; i < 16; i++) r.write();
  });
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    size_t size = 0;
    auto since = std::chrono::steady_clock::now();
    while (sampling) {
      const size_t now = i2p::tunnel::tunnels.GetQueueSize();
      const auto t = std::chrono::steady_clock::now();
      if (now != size || !now) {
        size = now;
        since = t;
      } else if (std::chrono::duration<double>(t - since).count() > r.longestStill) {
        r.longestStill = std::chrono::duration<double>(t - since).count();
        r.stillSize = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // the window's pace, sampled on the sender's loop
  std::thread windowSampler([&] {
    while (sampling) {
      boost::asio::post(a.GetService(), [&r] { r.cap.Add(*r.out); });
      std::this_thread::sleep_for(WindowCap::kInterval);
    }
  });
  const bool finished = WaitFor([&] { return r.done.load(); }, std::chrono::seconds(600));
  sampling = false;
  sampler.join();
  windowSampler.join();
  OnLoop(a.GetService(), [] { return true; });  // the last sample has run
  if (!finished) {
    r.error = "time-out after " + std::to_string(r.got) + " bytes";
    return false;
  }
  if (!r.error.empty()) return false;
  if (r.digest != expected) {
    r.error = "SHA-256 " + r.digest + " instead of " + expected;
    return false;
  }
  r.mbps = double(r.got) / std::chrono::duration<double>(r.end - start).count() / 1e6;
  return true;
}

// The work each full data packet needs on the router's path, step by step: on the sender's loop
// its Data message and garlic encryption (as in the pipe's costs) and the zero-hop outbound
// tunnel's send; then the router's local delivery (from that send up to where the zero-hop
// inbound tunnel dispatches: on the sender's loop itself, as a stream's garlic messages go; the
// "Tunnels" thread only when a message takes the gateway queue), measured as the rate at which
// a window of such messages comes through it; on the receiver's loop the garlic decryption and
// delivery to its streaming destination.
void RouterStepCosts(benchrouter::CountingDestination& a, benchrouter::CountingDestination& b,
                     const std::shared_ptr<i2p::stream::Stream>& out) {
  using benchrouter::OnLoop;
  auto sd = a.GetStreamingDestination();
  auto session = OnLoop(a.GetService(), [&] { return out->GetRoutingSession(); });
  if (!sd || !session) {
    std::printf("  router steps: no streaming destination or session\n");
    return;
  }
  auto on = [](benchrouter::CountingDestination& d) {
    return [&d](auto&& f) {
      OnLoop(d.GetService(), [&] {
        f();
        return true;
      });
    };
  };
  const auto r = MeasurePacketSteps(
      *sd, *session, b, [&] { return b.dataMessages.load(); }, on(a), on(b));
  // the router's path, into a tunnel of its table that counts what arrives
  uint32_t id = 0;
  std::shared_ptr<benchrouter::CountingTunnel> counter;
  for (int tries = 0; tries < 16 && !counter; tries++) {
    auto t = std::make_shared<benchrouter::CountingTunnel>();
    id = t->GetTunnelID();
    if (id && i2p::tunnel::tunnels.AddTunnel(t)) counter = t;
  }
  auto outbound = a.GetTunnelPool() ? a.GetTunnelPool()->GetNextOutboundTunnel() : nullptr;
  const int window = 512, windows = 10;
  double send = 0, path = 0;
  uint64_t arrived = 0;
  if (counter && outbound && r.sample) {
    for (int w = 0; w < windows; w++) {
      // as the stream hands them over: one call for a window, each message held by its block alone
      std::vector<i2p::tunnel::TunnelMessageBlock> blocks(window);
      for (auto& b : blocks) {
        b.deliveryType = i2p::tunnel::eDeliveryTypeTunnel;
        b.hash = i2p::context.GetIdentHash();
        b.tunnelID = id;
        b.data = i2p::CopyI2NPMessage(r.sample);
      }
      const uint64_t target = counter->count + window;
      const auto start = std::chrono::steady_clock::now();
      send += OnLoop(a.GetService(), [&] {
        outbound->SendTunnelDataMsgs(blocks);
        blocks.clear();
        return Seconds(start) * 1e6;
      });
      benchrouter::WaitFor([&] { return counter->count >= target; }, std::chrono::seconds(30));
      path += Seconds(start) * 1e6;
    }
    arrived = counter->count;
    i2p::tunnel::tunnels.RemoveTunnel(id);
  }
  send /= window * windows;
  path /= window * windows;
  const double sender = r.stored + r.encryption + send;
  const double beyondSend = std::max(0.0, path - send);  // the part of the delivery after the send
  const double slowest = std::max({sender, path, r.decryption});
  const double payload = double(i2p::stream::STREAMING_MTU_RATCHETS);
  std::printf("  router steps, per packet of %zu bytes:\n", PacketSteps::kSize);
  std::printf(
      "    sender's loop: Data message %.2f us (gzip level on: %.2f us), garlic encryption %.2f us"
      " (batches of %d), zero-hop outbound send %.2f us, signing none\n",
      r.stored, r.gzip, r.encryption, PacketSteps::kBatch, send);
  std::printf(
      "    router's local delivery (to a zero-hop inbound tunnel of the router, up to its dispatch): %.2f us a message,"
      " windows of %d, %llu of %d arrived\n",
      path, window, (unsigned long long)arrived, window * windows);
  std::printf("    receiver's loop: garlic decryption and delivery %.2f us, %llu of %d delivered\n", r.decryption,
              (unsigned long long)r.delivered, PacketSteps::kCount);
  std::printf("    cap, the steps one after another on one core: %.0f packets/s = %.1f MB/s\n",
              1e6 / (sender + beyondSend + r.decryption), 1e6 / (sender + beyondSend + r.decryption) * payload / 1e6);
  std::printf("    cap, the slowest of the three in parallel: %.0f packets/s = %.1f MB/s\n", 1e6 / slowest,
              1e6 / slowest * payload / 1e6);
}

struct RouterFigures {
  std::vector<double> runs, caps;
  double median = 0;
};

// The router, its two destinations, three streams of total bytes; the step costs when the
// median stays below the share of raw TCP it should reach (or when steps is set).
RouterFigures RouterStreams(size_t total, const std::string& logLevel, double tcp, bool steps) {
  RouterFigures f;
  // before the router: the runs outlive the streams, whose handlers refer to them
  std::vector<std::unique_ptr<RouterRun>> runs;
  benchrouter::Router router(logLevel);
  if (!router.IsStarted()) {
    std::fprintf(stderr, "streaming: the router did not start\n");
    return f;
  }
  auto a = router.AddDestination("zhop-a");
  auto b = router.AddDestination("zhop-b");
  const auto readyStart = std::chrono::steady_clock::now();
  if (!benchrouter::WaitFor([&] { return a->IsReady() && b->IsReady(); }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "streaming: the destinations have no zero-hop tunnels after 60 s\n");
    return f;
  }
  const double ready = Seconds(readyStart);
  if (!benchrouter::Router::GiveLeaseSet(a, b)) {
    std::fprintf(stderr, "streaming: the lease set was not taken\n");
    return f;
  }
  auto pool = a->GetTunnelPool();
  auto outbound = pool ? pool->GetNextOutboundTunnel() : nullptr;
  auto inbound = b->GetTunnelPool() ? b->GetTunnelPool()->GetNextInboundTunnel() : nullptr;
  std::printf("  router %s, destinations ready after %.1f s; outbound tunnel of %d hops, inbound of %d hops\n",
              i2p::context.GetIdentHash().ToBase64().substr(0, 8).c_str(), ready,
              outbound ? outbound->GetNumHops() : -1, inbound ? inbound->GetNumHops() : -1);
  std::vector<uint8_t> payload(total);
  RAND_bytes(payload.data(), int(payload.size()));
  uint8_t d[32];
  SHA256(payload.data(), payload.size(), d);
  const std::string expected = HexDigest(d);
  // Closes a run's streams on their destinations' loops and lets the close go out.
  auto close = [&](RouterRun& r) {
    benchrouter::OnLoop(a->GetService(), [&] {
      r.out->Close();
      return true;
    });
    benchrouter::OnLoop(b->GetService(), [&] {
      r.in->Close();
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  for (int i = 0; i < 3; i++) {
    runs.push_back(std::make_unique<RouterRun>());
    auto& r = *runs.back();
    r.payload = &payload;
    const uint64_t atA = a->dataMessages, atB = b->dataMessages;
    if (!RouterTransfer(*a, *b, r, expected)) {
      std::fprintf(stderr, "streaming: router run %d: %s\n", i + 1, r.error.c_str());
      return f;
    }
    auto state = benchrouter::OnLoop(a->GetService(), [&] {
      char line[200];
      std::snprintf(line, sizeof(line), "window %.1f, RTT %.1f ms, RTO %d ms, pacing %llu us",
                    double(r.out->GetWindowSize()), r.out->GetRTT(), r.out->GetRTO(),
                    (unsigned long long)r.out->GetPacingTime());
      return std::string(line);
    });
    std::printf(
        "  run %d: %.1f MB/s, %zu bytes, SHA-256 identical; sender at the end: %s; Data messages %llu to b,"
        " %llu to a; longest pause between two receives %.1f ms; longest time the Tunnels queue stood still"
        " with messages in it %.1f ms (%zu messages)\n",
        i + 1, r.mbps, r.got, state.c_str(), (unsigned long long)(b->dataMessages - atB),
        (unsigned long long)(a->dataMessages - atA), r.longestPause * 1e3, r.longestStill * 1e3, r.stillSize);
    const std::string cap = benchrouter::OnLoop(a->GetService(), [&] { return r.cap.Describe(r.mbps); });
    std::printf("    %s\n", cap.c_str());
    // A stream over a path new to its session starts in window-drop mode with the initial
    // estimates: its first data packet waits one pacing time, the slow RTT over the window
    // (1500 ms / 10 = 150 ms), and the first acknowledgement of data sets the real round trip.
    // What the stream does after its first data, against that start.
    const double rest = std::chrono::duration<double>(r.end - r.start).count() - std::max(0.0, r.firstData);
    std::printf("    first data %.1f ms after the start (the start pacing of a new path: %.0f ms); after it %.1f MB/s\n",
                r.firstData * 1e3, i2p::stream::INITIAL_RTT / i2p::stream::INITIAL_WINDOW_SIZE,
                rest > 0 ? double(r.got) / rest / 1e6 : 0);
    f.runs.push_back(r.mbps);
    f.caps.push_back(r.cap.Mean());
    if (i < 2) close(r);  // the last run's stream is measured below, then closed
  }
  f.median = Median3(f.runs);
  if (steps || f.median < 0.1 * tcp) RouterStepCosts(*a, *b, runs.back()->out);
  close(*runs.back());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  // --transfer-only MiB: one stream of that many MiB and nothing else (for Callgrind)
  if (argc == 3 && std::strcmp(argv[1], "--transfer-only") == 0) {
    const size_t mib = std::strtoull(argv[2], nullptr, 10);
    const double stream = mib ? StreamMBps(mib << 20, size_t(1) << 20, false, false) : 0;
    std::printf("  stream of %zu MiB: %.1f MB/s\n", mib, stream);
    return stream > 0 ? 0 : 1;
  }
  bool routerOnly = false, steps = false;
  std::string logLevel = "none";
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--router-only") == 0)
      routerOnly = true;
    else if (std::strcmp(argv[i], "--steps") == 0)
      steps = true;
    else if (std::strcmp(argv[i], "--router-log") == 0 && i + 1 < argc)
      logLevel = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: bench_streaming [--router-only] [--steps] [--router-log LEVEL] | --transfer-only MiB\n");
      return 2;
    }
  }
  const size_t streamBytes = size_t(64) << 20;
  // the machine may be shared: its load goes with the figures
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("machine: load average %.1f over the last minute, %u hardware threads\n", load,
              std::thread::hardware_concurrency());
  const double aead = AeadMBps();
  const double tcp = TcpMBps(size_t(1) << 30);
  std::printf("one stream between two destinations in one router over its zero-hop tunnels, %zu MiB, three runs\n",
              streamBytes >> 20);
  const auto router = RouterStreams(streamBytes, logLevel, tcp, steps);
  std::vector<double> pipe;
  if (!routerOnly) {
    std::printf("one stream over the pipe (garlic-encrypted, no tunnel hops, one loop), %zu MiB, three runs\n",
                streamBytes >> 20);
    for (int i = 0; i < 3; i++) pipe.push_back(StreamMBps(streamBytes, size_t(1) << 20, i == 0, true));
  }
  const double pipeMedian = routerOnly ? 0 : Median3(pipe);
  std::printf("figures (medians of three runs)\n");
  std::printf("  raw ChaCha20-Poly1305, 16 KiB, one core:      %9.1f MB/s\n", aead);
  std::printf("  raw TCP over loopback:                        %9.1f MB/s\n", tcp);
  std::printf("  stream over the router's zero-hop tunnels:    %9.1f MB/s (runs", router.median);
  for (double r : router.runs) std::printf(" %.1f", r);
  std::printf(")\n");
  std::printf("  ratio router stream / raw AEAD:               %9.4f\n", router.median / aead);
  std::printf("  ratio router stream / raw TCP loopback:       %9.4f (target at least 0.1)\n", router.median / tcp);
  std::printf("  router stream / its window cap, per run:     ");
  for (size_t i = 0; i < router.runs.size() && i < router.caps.size(); i++)
    std::printf(" %.2f", router.caps[i] > 0 ? router.runs[i] / router.caps[i] : 0);
  std::printf("\n");
  if (!routerOnly) {
    std::printf("  stream over the pipe:                         %9.1f MB/s (runs", pipeMedian);
    for (double r : pipe) std::printf(" %.1f", r);
    std::printf(")\n");
    std::printf("  ratio pipe stream / raw TCP loopback:         %9.4f\n", pipeMedian / tcp);
  }
  const bool ok = router.median > 0 && (routerOnly || pipeMedian > 0);
  return ok ? 0 : 1;
}
