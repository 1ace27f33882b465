// Datagrams per second from one local destination to another in one process, through
// zero-hop tunnels (no tunnel layers; the outbound tunnel hands each garlic message to the
// destination whose inbound tunnel the lease names, as a copy, the way a tunnel gateway message
// arrives), against raw UDP loopback packets of the same payload size measured in the same run.
// Every datagram is signed (repliable) or not (raw), garlic-encrypted in an Existing Session
// of the ratchet and read back; the Data message is deflated (gzip on) or stored (gzip off).
// The payload is random, as an application's encrypted data would be.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/Log.h"
#include "util/Timestamp.h"
#include "tunnel/StandInTunnels.h"

namespace {

using i2p::data::IdentHash;
using Clock = std::chrono::steady_clock;

// The one router: its destinations' pools and inbound tunnels, one I/O loop for all.
class Router {
 public:
  Router() {
    i2p::client::DestinationEnvironment env;
    env.closestFloodfill = [](const IdentHash&, const std::set<IdentHash>&) { return nullptr; };
    env.findRouter = [](const IdentHash&) { return nullptr; };
    env.requestRouter = [](const IdentHash&) {};
    env.createPool = [](int, int, int inNum, int outNum, int, int, bool) {
      return std::make_shared<i2p::tunnel::TunnelPool>(0, 0, inNum, outNum, 0, 0, false);
    };
    env.stopPool = [](std::shared_ptr<i2p::tunnel::TunnelPool> p) { p->SetActive(false); };
    env.deletePool = [](std::shared_ptr<i2p::tunnel::TunnelPool>) {};
    env.dispatch = [](std::shared_ptr<i2p::I2NPMessage>) {};
    i2p::client::SetDestinationEnvironment(env);
  }
  ~Router() { i2p::client::SetDestinationEnvironment({}); }

  std::shared_ptr<i2p::client::ClientDestination> AddDestination() {
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                         i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL, true);
    auto d = std::make_shared<i2p::client::ClientDestination>(io, keys, false);
    d->Start();
    IdentHash gw;
    RAND_bytes(gw.data(), 32);
    const uint32_t id = m_NextID++;
    m_Inbound[{gw, id}] = d;
    d->GetTunnelPool()->OnTunnelCreated(std::make_shared<zorv_test::StandInOutbound>(
        [this](const uint8_t* gw, uint32_t t, std::shared_ptr<i2p::I2NPMessage> m) { Deliver(gw, t, std::move(m)); }));
    d->GetTunnelPool()->OnTunnelCreated(std::static_pointer_cast<i2p::tunnel::InboundTunnel>(
        std::make_shared<zorv_test::StandInInbound>(gw, id)));
    Run([&] { return d->GetCurrentLeaseSet() != nullptr; }, std::chrono::seconds(5));
    m_All.push_back(d);
    return d;
  }
  // The lease set of b handed to a as a DatabaseStore would bring it.
  static void Introduce(i2p::client::ClientDestination& a, i2p::client::ClientDestination& b) {
    auto ls = b.GetCurrentLeaseSet();
    std::vector<uint8_t> store(37 + ls->GetBufferLen(), 0);
    std::memcpy(store.data(), b.GetIdentHash().data(), 32);
    store[32] = ls->GetStoreType();
    std::memcpy(store.data() + 37, ls->GetBuffer(), ls->GetBufferLen());
    a.HandleCloveI2NPMessage(i2p::eI2NPDatabaseStore, store.data(), store.size(), 0, nullptr);
  }
  void Deliver(const uint8_t* gw, uint32_t tunnel, std::shared_ptr<i2p::I2NPMessage> msg) {
    if (!msg) return;
    auto it = m_Inbound.find({IdentHash(gw), tunnel});
    if (it == m_Inbound.end()) return;
    auto d = it->second.lock();
    if (!d) return;
    auto copy = i2p::CreateI2NPMessageFromBuffer(msg->GetBuffer(), msg->GetLength());
    if (copy->GetTypeID() == i2p::eI2NPGarlic)
      d->ProcessGarlicMessage(copy);
    else
      d->HandleI2NPMessage(copy->GetBuffer(), copy->GetLength());
  }
  template <typename Pred>
  bool Run(Pred&& pred, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > end) return false;
      io.restart();
      io.poll();
    }
    return true;
  }
  void StopAll() {
    io.stop();
    for (auto& d : m_All) d->Stop();
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;

 private:
  struct Key {
    IdentHash gw;
    uint32_t id;
    bool operator<(const Key& o) const { return id != o.id ? id < o.id : gw.ToBase64() < o.gw.ToBase64(); }
  };
  std::map<Key, std::weak_ptr<i2p::client::ClientDestination>> m_Inbound;
  std::vector<std::shared_ptr<i2p::client::ClientDestination>> m_All;
  uint32_t m_NextID = 1;
};

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Result {
  double rate = 0;
  size_t received = 0, sent = 0;
};

// Datagrams of `size` bytes from a to b in batches of 32, each batch read before the next.
Result Datagrams(bool gzip, bool raw, size_t size, int count) {
  Router router;
  auto a = router.AddDestination(), b = router.AddDestination();
  auto da = a->CreateDatagramDestination(gzip, 1), db = b->CreateDatagramDestination(gzip, 1);
  Router::Introduce(*a, *b);
  Router::Introduce(*b, *a);
  size_t received = 0;
  db->SetReceiver([&](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t*, size_t,
                      const i2p::util::Mapping*) { received++; },
                  0);
  db->SetRawReceiver([&](uint16_t, uint16_t, const uint8_t*, size_t) { received++; }, 0);
  std::vector<uint8_t> payload(size);
  RAND_bytes(payload.data(), int(size));
  auto send = [&] {
    if (raw)
      da->SendRawDatagramTo(payload.data(), size, b->GetIdentHash());
    else
      da->SendDatagramTo(payload.data(), size, b->GetIdentHash());
  };
  // A repliable datagram opens the ratchet session (a raw one makes no datagram session at b,
  // so b would never answer it); b's New Session Reply moves a to Existing Session messages,
  // which the measured loop sends.
  da->SendDatagramTo(payload.data(), size, b->GetIdentHash());
  router.Run([&] { return received == 1; }, std::chrono::seconds(5));
  auto established = [&] {
    auto s = da->FindSession(b->GetIdentHash());
    auto r = s ? std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(s->GetRoutingSession())
               : nullptr;
    return r && r->GetState() == i2p::garlic::eSessionStateEstablished;
  };
  router.Run(established, std::chrono::seconds(5));
  Result r;
  if (received < 1 || !established()) {
    std::printf("  (warm-up: %zu of 1 datagram read, session %s)\n", received,
                established() ? "established" : "not established");
    router.StopAll();
    return r;
  }
  const size_t before = received;
  const auto t0 = Clock::now();
  constexpr int kBatch = 32;
  for (int i = 0; i < count; i += kBatch) {
    const size_t target = received + kBatch;
    for (int j = 0; j < kBatch; j++) send();
    if (auto s = da->FindSession(b->GetIdentHash())) s->FlushSendQueue(true);
    router.Run([&] { return received >= target; }, std::chrono::milliseconds(100));
  }
  r.rate = double(received - before) / Seconds(t0, Clock::now());
  r.received = received - before;
  r.sent = size_t((count + kBatch - 1) / kBatch * kBatch);
  router.StopAll();
  return r;
}

// UDP packets of `size` bytes over 127.0.0.1 from one socket to another, in batches of 32
// read before the next batch.
Result RawUdp(size_t size, int count) {
  Result r;
  const int tx = socket(AF_INET, SOCK_DGRAM, 0), rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t alen = sizeof(addr);
  if (tx < 0 || rx < 0 || bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    std::printf("UDP sockets failed\n");
    return r;
  }
  timeval tv{1, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::vector<uint8_t> payload(size), in(size + 1);
  RAND_bytes(payload.data(), int(size));
  const auto t0 = Clock::now();
  constexpr int kBatch = 32;
  for (int i = 0; i < count; i += kBatch) {
    for (int j = 0; j < kBatch; j++)
      if (sendto(tx, payload.data(), size, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == ssize_t(size))
        r.sent++;
    for (int j = 0; j < kBatch; j++)
      if (recv(rx, in.data(), in.size(), 0) == ssize_t(size)) r.received++;
  }
  r.rate = double(r.received) / Seconds(t0, Clock::now());
  close(tx);
  close(rx);
  return r;
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  constexpr int kCount = 4000;
  std::printf("Datagrams between two destinations over zero-hop tunnels in one process, against raw UDP\n");
  std::printf("loopback packets of the same size; %d of each, best of 3 rounds\n", kCount);
  for (size_t size : {64, 1024}) {
    Result udp;
    for (int i = 0; i < 3; i++) {
      auto u = RawUdp(size, kCount);
      if (u.rate > udp.rate) udp = u;
    }
    std::printf("%zu-byte payload\n", size);
    std::printf("  raw UDP loopback                %10.0f /s   (%zu of %zu read)\n", udp.rate, udp.received, udp.sent);
    struct Form {
      const char* name;
      bool gzip, raw;
    } forms[] = {{"repliable, gzip on ", true, false},
                 {"repliable, gzip off", false, false},
                 {"raw, gzip on       ", true, true},
                 {"raw, gzip off      ", false, true}};
    for (const auto& f : forms) {
      Result best;
      for (int i = 0; i < 3; i++) {
        auto d = Datagrams(f.gzip, f.raw, size, kCount);
        if (d.rate > best.rate) best = d;
      }
      std::printf("  %s             %10.0f /s   ratio %.3f   (%zu of %zu read)\n", f.name, best.rate,
                  udp.rate > 0 ? best.rate / udp.rate : 0.0, best.received, best.sent);
    }
  }
  return 0;
}
