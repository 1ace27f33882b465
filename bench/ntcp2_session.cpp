// One NTCP2 session between two routers in this process over loopback sockets. Prints:
// - I2NP messages of 16 KiB and 62 KiB carried one way, MB/s, as a ratio of raw single-core
//   ChaCha20-Poly1305 at 16 KiB and of raw TCP between the same two loopback endpoints, once
//   with each message made as it is sent and once cycling through messages made beforehand
//   (the session alone);
// - 1 KiB TunnelData messages per second (frame packing), made as sent and made beforehand;
// - completed handshakes per second (sequential; each connect and disconnect awaited on a
//   condition the sessions' reports signal), as a ratio of the bound set by the raw cost of
//   their X25519 and ML-KEM operations, and of that bound with the raw Ed25519 verification
//   of the initiator's record added, all measured in the same run.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../tests/libzorv/transport/NTCP2ServerTestUtil.h"
#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "crypto/PostQuantum.h"
#include "util/Log.h"

using namespace ntcp2_server_test;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double RawAeadMBps(size_t size) {
  i2p::crypto::AEADChaCha20Poly1305Encryptor enc;
  std::vector<uint8_t> buf(size + 16);
  uint8_t key[32], nonce[12] = {};
  RAND_bytes(key, 32);
  double best = 0;
  for (int round = 0; round < 5; round++) {
    const int count = 3000;
    auto start = Clock::now();
    for (int i = 0; i < count; i++) enc.Encrypt(buf.data(), size, nullptr, 0, key, nonce, buf.data(), buf.size());
    best = std::max(best, count * double(size) / Seconds(start) / 1e6);
  }
  return best;
}

double RawTcpMBps(size_t total) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket writer(io), reader(io);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  std::vector<uint8_t> chunk(65536);
  auto start = Clock::now();
  std::thread t([&] {
    std::vector<uint8_t> in(65536);
    size_t got = 0;
    boost::system::error_code ec;
    while (got < total && !ec) got += reader.read_some(boost::asio::buffer(in), ec);
  });
  for (size_t sent = 0; sent < total; sent += chunk.size()) boost::asio::write(writer, boost::asio::buffer(chunk));
  t.join();
  return double(total) / Seconds(start) / 1e6;
}

// What B received. A waiter names the count it waits for; the receiving thread signals only
// when it reaches that count, so neither side spins nor wakes per message.
struct Counter {
  std::atomic<uint64_t> messages{0}, bytes{0};
  std::atomic<uint64_t> wakeAt{UINT64_MAX};
  std::mutex mutex;
  std::condition_variable reached;

  void Add(size_t len) {
    bytes += len;
    if (++messages >= wakeAt) {
      { std::lock_guard<std::mutex> l(mutex); }
      reached.notify_all();
    }
  }
  bool WaitFor(uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mutex);
    wakeAt = count;
    const bool ok = reached.wait_for(l, limit, [&] { return messages >= count; });
    wakeAt = UINT64_MAX;
    return ok;
  }
};

// Routers A and B with a session from A to B; B counts what it receives. Connects and
// disconnects on either side signal a condition.
struct Link {
  TestClock clock;
  TestRouter a, b;
  Counter counter;
  std::shared_ptr<NTCP2Session> out;
  std::mutex mutex;
  std::condition_variable changed;

  void Signal() {
    { std::lock_guard<std::mutex> l(mutex); }
    changed.notify_all();
  }
  bool Await(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, limit, cond);
  }

  explicit Link(int version = 2) : a(FreePort(), version), b(FreePort(), version) {
    RecordOptions o;
    o.pq = version > 2 ? version : 0;
    b.Sign(o);
    auto env = b.Server().GetEnvironment();
    env.receivedMessage = [this](std::shared_ptr<i2p::I2NPMessage> msg) {
      counter.Add(msg->GetLength());
    };
    // As the network database does for a record it holds already (the same bytes, not newer):
    // the stored one is returned without a second parse and verification. A new record is
    // parsed and verified as the tests' stand-in does.
    env.addRouterInfo = [stored = std::shared_ptr<const i2p::data::RouterInfo>(), bytes = std::vector<uint8_t>()](
                            const uint8_t* buf, size_t len) mutable -> std::shared_ptr<const i2p::data::RouterInfo> {
      if (!stored || bytes.size() != len || std::memcmp(bytes.data(), buf, len)) {
        auto r = std::make_shared<i2p::data::RouterInfo>(buf, len);
        if (r->IsUnreachable()) return nullptr;
        stored = r;
        bytes.assign(buf, buf + len);
      }
      return stored;
    };
    b.Server().SetEnvironment(env);
    for (TestRouter* r : {&a, &b}) {
      auto e = r->Server().GetEnvironment();
      e.peerConnected = [this, report = e.peerConnected](std::shared_ptr<i2p::transport::TransportSession> s) {
        report(std::move(s));
        Signal();
      };
      e.peerDisconnected = [this, report = e.peerDisconnected](std::shared_ptr<i2p::transport::TransportSession> s) {
        report(std::move(s));
        Signal();
      };
      r->Server().SetEnvironment(e);
    }
    a.Server().StartListening();
    b.Server().StartListening();
  }

  bool Connect() {
    const size_t before = b.NumConnected();
    out = a.Dial(b);
    return Await([&] { return b.NumConnected() > before && out->IsEstablished(); });
  }

  // Sends count messages made by make, keeping the messages in flight few; seconds until the
  // last one arrived.
  double Carry(int count, const std::function<std::shared_ptr<i2p::I2NPMessage>()>& make) {
    const uint64_t target = counter.messages + uint64_t(count);
    auto start = Clock::now();
    const uint64_t first = counter.messages;
    for (int sent = 0; sent < count;) {
      // at most 400 in flight: a session with more than 500 queued while writing ends; above
      // 350 the producer sleeps until B is back at 200
      if (uint64_t(sent) - (counter.messages - first) > 350 &&
          !counter.WaitFor(first + uint64_t(sent) - 200, std::chrono::seconds(60)))
        return -1;
      std::list<std::shared_ptr<i2p::I2NPMessage>> batch;
      for (int i = 0; i < 50 && sent < count; i++, sent++) batch.push_back(make());
      out->SendI2NPMessages(batch);
    }
    if (!counter.WaitFor(target, std::chrono::seconds(60))) return -1;
    return Seconds(start);
  }
};

// The raw operations of one handshake in a crypto type: each side makes one ephemeral key
// and does three X25519 agreements; in the hybrids the initiator makes an ML-KEM key and
// decapsulates, the responder encapsulates.
double RawHandshakeCost(uint16_t cryptoType) {
  auto x25519 = [] {
    i2p::crypto::X25519Keys k, peer;
    peer.GenerateKeys();
    uint8_t shared[32];
    auto start = Clock::now();
    const int n = 2000;
    for (int i = 0; i < n; i++) {
      k.GenerateKeys();
      k.Agree(peer.GetPublicKey(), shared);
      k.Agree(peer.GetPublicKey(), shared);
      k.Agree(peer.GetPublicKey(), shared);
    }
    return Seconds(start) / n * 2;  // both sides
  };
  double cost = x25519();
  if (cryptoType > 4) {
    auto kem = i2p::crypto::MlKemKeyPair::CreateForCryptoType(cryptoType);
    auto peer = i2p::crypto::MlKemKeyPair::CreateForCryptoType(cryptoType);
    if (kem && peer) {
      std::vector<uint8_t> pub(kem->GetPublicKeyLen()), ct(kem->GetCiphertextLen());
      uint8_t shared[32];
      const int n = 500;
      auto start = Clock::now();
      for (int i = 0; i < n; i++) {
        kem->GenerateKeys();
        kem->GetPublicKey(pub.data());
        peer->SetPublicKey(pub.data());
        peer->Encaps(ct.data(), shared);
        kem->Decaps(ct.data(), shared);
      }
      cost += Seconds(start) / n;
    }
  }
  return cost;
}

// The responder's check of the peer's record in SessionConfirmed: one raw Ed25519
// verification (the library call) over a message of the record's length.
double RawRecordVerifyCost(size_t recordLen) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!kctx || EVP_PKEY_keygen_init(kctx) <= 0 || EVP_PKEY_keygen(kctx, &key) <= 0) {
    EVP_PKEY_CTX_free(kctx);
    return 0;
  }
  EVP_PKEY_CTX_free(kctx);
  std::vector<uint8_t> msg(recordLen - 64), sig(64);
  RAND_bytes(msg.data(), int(msg.size()));
  size_t sigLen = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(md, sig.data(), &sigLen, msg.data(), msg.size());
  const int n = 2000;
  int ok = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key);
    ok += EVP_DigestVerify(md, sig.data(), sigLen, msg.data(), msg.size()) == 1;
  }
  const double cost = Seconds(start) / n;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok == n ? cost : 0;
}

void Handshakes(int version, int count) {
  Link link(version);
  int done = 0, hybrid = 0;
  double total = 0;
  for (int i = 0; i < count; i++) {
    auto start = Clock::now();
    if (!link.Connect()) break;
    total += Seconds(start);
    done++;
    if (link.out->GetVersion() > 2) hybrid++;
    const size_t goneA = link.a.NumDisconnected(), goneB = link.b.NumDisconnected();
    link.out->Done();
    // B's session leaves its table on B's thread right after it reports the end, before
    // that thread can take the next handshake's session
    link.Await([&] { return link.a.NumDisconnected() > goneA && link.b.NumDisconnected() > goneB; });
  }
  const uint16_t type = uint16_t(version > 2 ? version + 2 : 4);
  const double raw4 = RawHandshakeCost(4), rawPq = RawHandshakeCost(type);
  const double verify = RawRecordVerifyCost(link.a.Record().size());
  // the bound of this mix of crypto types, and with the record's verification added
  const double keys = (double(done - hybrid) * raw4 + double(hybrid) * rawPq) / std::max(done, 1);
  const double bound = 1.0 / keys, boundVerified = 1.0 / (keys + verify);
  const double rate = done / total;
  std::printf("handshakes ntcp2.version=%d: %d done (%d hybrid), %.0f/s; raw crypto bound %.0f/s; ratio %.3f; "
              "with the record's Ed25519 verification %.0f/s; ratio %.3f\n",
              version, done, hybrid, rate, bound, rate / bound, boundVerified, rate / boundVerified);
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  const double aead = RawAeadMBps(16384);
  const double tcp = RawTcpMBps(size_t(512) << 20);
  std::printf("raw ChaCha20-Poly1305 at 16 KiB, one core: %.0f MB/s\n", aead);
  std::printf("raw TCP over loopback: %.0f MB/s\n", tcp);
  {
    Link link;
    if (!link.Connect()) {
      std::printf("no session\n");
      return 1;
    }
    // A few messages made beforehand, sent again and again (the session only reads them).
    const auto premade = [](uint8_t type, const std::vector<uint8_t>& payload) {
      std::vector<std::shared_ptr<i2p::I2NPMessage>> msgs;
      for (int i = 0; i < 64; i++) msgs.push_back(i2p::CreateI2NPMessage(type, payload.data(), payload.size()));
      return [msgs, next = size_t(0)]() mutable { return msgs[next++ % msgs.size()]; };
    };
    for (size_t size : {size_t(16384), size_t(62 * 1024)}) {
      std::vector<uint8_t> payload(size - 16);  // the I2NP message with its 16-byte header
      RAND_bytes(payload.data(), int(payload.size()));
      const int count = int((size_t(512) << 20) / size);
      for (bool made : {false, true}) {
        const uint64_t bytes0 = link.counter.bytes;
        const double s =
            made ? link.Carry(count, premade(i2p::eI2NPData, payload))
                 : link.Carry(count, [&] { return i2p::CreateI2NPMessage(i2p::eI2NPData, payload.data(), payload.size()); });
        if (s <= 0) {
          std::printf("%zu-byte messages: did not arrive\n", size);
          return 1;
        }
        const double mbps = double(link.counter.bytes - bytes0) / s / 1e6;
        std::printf("NTCP2 session, %zu-byte I2NP messages%s: %.0f MB/s; ratio to raw AEAD %.3f, to raw TCP %.3f\n",
                    size, made ? " made beforehand" : "", mbps, mbps / aead, mbps / tcp);
      }
    }
    std::vector<uint8_t> tunnelData(1028);
    RAND_bytes(tunnelData.data(), int(tunnelData.size()));
    const int count = 200000;
    for (bool made : {false, true}) {
      const uint64_t before = link.counter.messages;
      const double s =
          made ? link.Carry(count, premade(i2p::eI2NPTunnelData, tunnelData))
               : link.Carry(count, [&] { return i2p::CreateI2NPMessage(i2p::eI2NPTunnelData, tunnelData.data(), tunnelData.size()); });
      if (s > 0)
        std::printf("NTCP2 session, 1 KiB TunnelData messages%s: %.0f msgs/s (%.0f MB/s)\n",
                    made ? " made beforehand" : "", count / s, count * 1044.0 / s / 1e6);
      else
        std::printf("TunnelData messages: %llu of %d arrived\n",
                    (unsigned long long)(link.counter.messages.load() - before), count);
    }
  }
  Handshakes(2, 200);
  Handshakes(4, 200);
  return 0;
}
