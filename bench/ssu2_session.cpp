// One SSU2 session between two routers in this process over loopback UDP. Prints:
// - goodput of the largest I2NP messages (62,706 bytes, about 61 KiB, in 45 fragments) carried
//   one way, MB/s, as a ratio of a raw
//   UDP sendto/recvfrom loop with datagrams of the session's packet size between two
//   loopback sockets, and of raw ChaCha20-Poly1305 over 1420-byte buffers, both measured in
//   the same run;
// - 1 KiB messages per second and the packets per second they took, as a ratio of the raw UDP
//   loop's datagrams per second;
// - the share of data packets resent with no loss injected, beside the kernel's count of
//   datagrams it dropped for full receive buffers in that time (a loaded machine drops some).

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/libzorv/transport/SSU2LossyLinkUtil.h"
#include "../tests/libzorv/transport/SSU2ServerTestUtil.h"
#include "crypto/Crypto.h"
#include "util/Log.h"

using namespace ssu2_server_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPacketSize = 1452;  // 16-byte header, 1420-byte payload, 16-byte tag

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double RawAeadMBps() {
  i2p::crypto::AEADChaCha20Poly1305Encryptor enc;
  std::vector<uint8_t> buf(1420 + 16);
  uint8_t key[32], nonce[12] = {};
  RAND_bytes(key, 32);
  double best = 0;
  for (int round = 0; round < 5; round++) {
    const int count = 20000;
    auto start = Clock::now();
    for (int i = 0; i < count; i++) enc.Encrypt(buf.data(), 1420, nullptr, 0, key, nonce, buf.data(), buf.size());
    best = std::max(best, count * 1420.0 / Seconds(start) / 1e6);
  }
  return best;
}

// Datagrams per second from one socket to another, the reader on its own thread, as many as
// the reader gets in the time (the kernel drops what overflows the socket buffer).
double RawUdpPacketsPerSecond(double seconds) {
  boost::asio::io_context io;
  udp::socket rx(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  udp::socket tx(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  rx.set_option(udp::socket::receive_buffer_size(4 << 20));
  const auto to = rx.local_endpoint();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    udp::endpoint from;
    boost::system::error_code ec;
    rx.non_blocking(true);
    while (!stop) {
      rx.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (!ec) got++;
    }
  });
  std::vector<uint8_t> d(kPacketSize, 0x5A);
  const auto start = Clock::now();
  boost::system::error_code ec;
  while (Seconds(start) < seconds)
    for (int i = 0; i < 64; i++) tx.send_to(boost::asio::buffer(d), to, 0, ec);
  const double took = Seconds(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  reader.join();
  return double(got) / took;
}

// The largest payload a long message buffer holds.
constexpr size_t kLargestPayload = i2p::I2NP_MAX_MESSAGE_SIZE - i2p::I2NP_MESSAGE_OFFSET - i2p::I2NP_HEADER_SIZE;

std::shared_ptr<i2p::I2NPMessage> Message(size_t payload, uint32_t id) {
  auto m = i2p::NewI2NPMessage(payload);
  if (m->offset + i2p::I2NP_HEADER_SIZE + payload > m->maxLen) return nullptr;
  std::memset(m->GetPayload(), 0x3C, payload);
  m->len = m->offset + i2p::I2NP_HEADER_SIZE + payload;
  m->FillHeader(i2p::eI2NPData, id);
  return m;
}

// The kernel's count of UDP datagrams dropped for a full receive buffer (all sockets).
uint64_t UdpReceiveBufferErrors() {
  FILE* f = std::fopen("/proc/net/snmp", "r");
  if (!f) return 0;
  char names[512], values[512];
  uint64_t result = 0;
  while (std::fgets(names, sizeof(names), f) && std::fgets(values, sizeof(values), f)) {
    if (std::strncmp(names, "Udp:", 4)) continue;
    std::vector<std::string> n, v;
    for (char* t = std::strtok(names, " \n"); t; t = std::strtok(nullptr, " \n")) n.emplace_back(t);
    for (char* t = std::strtok(values, " \n"); t; t = std::strtok(nullptr, " \n")) v.emplace_back(t);
    for (size_t i = 0; i < n.size() && i < v.size(); i++)
      if (n[i] == "RcvbufErrors") result = std::strtoull(v[i].c_str(), nullptr, 10);
    break;
  }
  std::fclose(f);
  return result;
}

struct Run {
  double seconds;
  size_t messages;
  uint64_t packets, resent;
};

std::atomic<size_t> g_Received{0};

// Sends count messages of the size in batches, keeping at most inFlight undelivered.
Run Carry(TestRouter& alice, const std::shared_ptr<SSU2Session>& a, size_t payload, size_t count, size_t inFlight) {
  const size_t before = g_Received;
  auto stats = [&] {
    return OnServerThread(alice.Server(), [&] {
      return std::make_pair(a->GetDataPhase().GetNumSentPackets(), a->GetDataPhase().GetNumResent());
    });
  };
  const auto s0 = stats();
  const auto start = Clock::now();
  size_t sent = 0;
  uint32_t id = 1000000 + uint32_t(payload);
  while (g_Received.load() - before < count && Seconds(start) < 60) {
    const size_t delivered = g_Received.load() - before;
    if (sent < count && sent - delivered < inFlight) {
      std::list<std::shared_ptr<i2p::I2NPMessage>> msgs;
      while (sent < count && sent - delivered + msgs.size() < inFlight) {
        msgs.push_back(Message(payload, id++));
        sent++;
      }
      a->SendI2NPMessages(msgs);
    } else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Run r{Seconds(start), g_Received.load() - before, 0, 0};
  const auto s1 = stats();
  r.packets = s1.first - s0.first;
  r.resent = s1.second - s0.second;
  return r;
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  LoopbackRecords loopback;
  const double aead = RawAeadMBps();
  const double udpPps = RawUdpPacketsPerSecond(1.0);
  const double udpMBps = udpPps * kPacketSize / 1e6;
  std::printf("raw AEAD (1420 B): %.1f MB/s; raw UDP loop (%zu B datagrams): %.0f datagrams/s = %.1f MB/s\n", aead,
              kPacketSize, udpPps, udpMBps);

  TestRouter alice, bob;
  auto env = bob.Server().GetEnvironment();
  env.receivedMessage = [](std::shared_ptr<i2p::I2NPMessage>) { g_Received++; };
  bob.Server().SetEnvironment(env);
  alice.Start();
  bob.Start();
  if (!alice.Dial(bob) || !WaitUntil([&] { return alice.NumConnected() == 1; })) {
    std::printf("no session\n");
    return 1;
  }
  auto a = alice.Connected(0);

  const uint64_t drops0 = UdpReceiveBufferErrors();
  const auto big = Carry(alice, a, kLargestPayload, 400, 8);
  const double goodput = big.messages * double(kLargestPayload + i2p::I2NP_HEADER_SIZE) / big.seconds / 1e6;
  std::printf("62,706-byte messages: %zu in %.2f s = %.1f MB/s goodput; %.3f of raw UDP, %.3f of raw AEAD\n", big.messages,
              big.seconds, goodput, goodput / udpMBps, goodput / aead);
  const auto small = Carry(alice, a, 1024, 50000, 256);
  const double mps = small.messages / small.seconds, pps = small.packets / small.seconds;
  std::printf("1 KiB messages: %.0f messages/s, %.0f packets/s; %.3f of raw UDP datagrams/s\n", mps, pps, pps / udpPps);
  const uint64_t packets = big.packets + small.packets, resent = big.resent + small.resent;
  const uint64_t drops = UdpReceiveBufferErrors() - drops0;
  std::printf("resend rate on loopback: %llu of %llu data packets = %.5f; the kernel dropped %llu datagrams for full "
              "receive buffers meanwhile (machine-wide)\n",
              (unsigned long long)resent, (unsigned long long)packets, packets ? double(resent) / double(packets) : 0.0,
              (unsigned long long)drops);
  return 0;
}
