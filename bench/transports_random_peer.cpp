// First-hop selection: Transports::GetRandomPeer over 5000 connected peers (half of them with a
// slow handshake, so the search has to look around its random start), against copying the
// table's 5000 (ident hash, shared pointer) pairs under a mutex, the step it begins with.
// Prints microseconds per call and the ratio selection / copy.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "crypto_common.h"
#include "data/Identity.h"
#include "data/RouterInfo.h"
#include "transport/Transports.h"
#include "util/Timestamp.h"

namespace {

constexpr int kPeers = 5000;

// A received record with the bytes given (parsed without its signature: the identities
// below differ from the signer's in their padding) and one reachable NTCP2 transport.
class Record : public i2p::data::RouterInfo {
 public:
  explicit Record(const std::vector<uint8_t>& bytes) {
    SetBuffer(bytes.data(), bytes.size());
    ParseFromBuffer(false);
    SetTransports(eNTCP2V4, eNTCP2V4, eNTCP2V4);
    SetCapsBits(eReachable | eHighBandwidth);
    SetUnreachable(false);
  }
};

class Session : public i2p::transport::TransportSession {
 public:
  Session(std::shared_ptr<const i2p::data::IdentityEx> ident, int i)
      : TransportSession(nullptr, 10),
        m_Remote(boost::asio::ip::address_v4(uint32_t(0x0A000000 + i * 256 + 1))) {
    SetRemoteIdentity(std::move(ident));
  }
  void Done() override {}
  void SendI2NPMessages(std::list<std::shared_ptr<i2p::I2NPMessage>>& msgs) override { msgs.clear(); }
  void SendLocalRouterInfo(bool) override {}
  bool IsEstablished() const override { return true; }
  i2p::data::RouterInfo::SupportedTransports GetTransportType() const override { return i2p::data::RouterInfo::eNTCP2V4; }
  boost::asio::ip::address GetRemoteEndpoint() const override { return m_Remote; }

 private:
  boost::asio::ip::address m_Remote;
};

std::atomic<uint64_t> g_Now{1700000000ULL * 1000000};
uint64_t Clock() { return g_Now.load(); }

}  // namespace

int main() {
  i2p::util::SetWallClockSource(&Clock);
  i2p::util::SetMonotonicClockSource(&Clock);
  std::map<i2p::data::IdentHash, std::shared_ptr<i2p::data::RouterInfo>> records;
  std::vector<std::shared_ptr<Session>> sessions;
  const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
  i2p::data::LocalRouterInfo signer;
  signer.SetRouterIdentity(keys.GetPublic());
  signer.SetProperty("netId", "2");
  signer.SetProperty("router.version", "0.9.62");
  signer.SignRecord(keys);
  const std::vector<uint8_t> record(signer.GetBuffer(), signer.GetBuffer() + signer.GetBufferLen());
  for (int i = 0; i < kPeers; i++) {
    // distinct hashes from one key pair: identities that differ in the padding of their
    // encryption field are enough here
    auto bytes = record;
    bytes[254] = uint8_t(i >> 8);
    bytes[255] = uint8_t(i);
    auto r = std::make_shared<Record>(bytes);
    auto id = r->GetRouterIdentity();
    records[id->GetIdentHash()] = r;
    sessions.push_back(std::make_shared<Session>(id, i));
    if (i % 2) sessions.back()->SetHandshakeInterval(900);
  }
  i2p::transport::Transports t;
  i2p::transport::TransportsEnvironment env;
  env.findRouter = [&](const i2p::data::IdentHash& h) -> std::shared_ptr<i2p::data::RouterInfo> {
    auto it = records.find(h);
    return it == records.end() ? nullptr : it->second;
  };
  env.profileConnected = [](const i2p::data::IdentHash&) {};
  env.localIdentHash = [] { return i2p::data::IdentHash(); };
  env.isProxyOrStan = [] { return false; };
  t.SetEnvironment(env);
  t.SetCheckReserved(true);
  for (auto& s : sessions) t.PeerConnected(s);
  t.GetService().restart();
  t.GetService().poll();
  if (t.GetNumPeers() != kPeers) {
    std::printf("only %d peers connected\n", t.GetNumPeers());
    return EXIT_FAILURE;
  }

  // the copy the selection starts with, on a table of the same shape
  std::mutex mutex;
  std::unordered_map<i2p::data::IdentHash, std::shared_ptr<i2p::transport::Peer>, i2p::transport::IdentHashHash> table;
  for (const auto& [h, r] : records) table[h] = std::make_shared<i2p::transport::Peer>(r, 0);
  size_t sink = 0;
  auto copy = [&] {
    std::vector<std::pair<i2p::data::IdentHash, std::shared_ptr<i2p::transport::Peer>>> v;
    {
      std::lock_guard<std::mutex> l(mutex);
      v.reserve(table.size());
      for (const auto& p : table) v.emplace_back(p.first, p.second);
    }
    sink += v.size();
  };
  size_t found = 0, calls = 0;
  auto select = [&] {
    g_Now += 21 * 1000000;  // every peer has rested since its last pick
    if (t.GetRandomPeer(false, nullptr)) found++;
    calls++;
  };
  double s, c;
  zorv_bench::Compare(select, copy, 400, 7, s, c);
  std::printf("GetRandomPeer over %d peers (half slow) vs copying %d shared-pointer pairs (best of 7 rounds)\n",
              kPeers, kPeers);
  std::printf("  GetRandomPeer %.1f us/call, copy %.1f us/call, ratio %.3f; %zu of %zu calls found a peer\n",
              1e6 / s, 1e6 / c, c / s, found, calls);
  i2p::util::SetWallClockSource(nullptr);
  i2p::util::SetMonotonicClockSource(nullptr);
  return found == calls && sink ? 0 : EXIT_FAILURE;
}
