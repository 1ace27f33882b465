// DatabaseStore messages handled per second on the "NetDB" thread: each message is posted
// with PostI2NPMsg and taken through the whole handler (header checks, gunzip, parse,
// signature check, acceptance rules, table insertion; lease sets on a floodfill), against raw
// Ed25519 verifies (OpenSSL EVP_DigestVerify) of the same records. Each record has its own key.
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "util/BigEndian.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Gzip.h"
#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "netdb_common.h"
#include "data/LeaseSet.h"
#include "util/Log.h"
#include "netdb/NetDb.h"
#include "data/RouterInfo.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"

using zorv_bench::MakeRouterRecord;
using zorv_bench::Seconds;

namespace {

// signed: the bytes under the signature; the signature is the last 64 bytes of record.
struct Signed {
  // Kept apart from record because a lease set's signature also covers a leading type byte that
  // the record does not contain.
  std::vector<uint8_t> record, signedBytes;
};

// Works for both kinds of record, since each begins with the identity that holds the signing key.
// Successes add to ok across calls.
double RawVerifies(const std::vector<Signed>& recs, int& ok, double& cpuRate) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto start = std::chrono::steady_clock::now();
  const double cpu = zorv_bench::CpuSeconds();
  for (const auto& r : recs) {
    ok += zorv_bench::RawEd25519Verify(ctx, r.record.data(), r.record.data() + r.record.size() - 64,
                                       r.signedBytes.data(), r.signedBytes.size());
  }
  const double rate = recs.size() / Seconds(start);
  cpuRate = recs.size() / (zorv_bench::CpuSeconds() - cpu);
  EVP_MD_CTX_free(ctx);
  return rate;
}

// Builds the payload as 32 bytes of key, the type byte, 4 zero bytes and the record, so the record
// starts at offset 37.
std::shared_ptr<i2p::I2NPMessage> StoreMessage(const i2p::data::IdentHash& key, uint8_t type,
                                               const std::vector<uint8_t>& record) {
  std::vector<uint8_t> p(key.data(), key.data() + 32);
  p.push_back(type);
  p.insert(p.end(), 4, 0);  // no reply token
  p.insert(p.end(), record.begin(), record.end());
  return i2p::CreateI2NPMessage(i2p::eI2NPDatabaseStore, p.data(), p.size());
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  i2p::transport::transports.SetCheckReserved(false);
  i2p::config::BuildOptionTable();
  // An argument list with only the program name leaves the options at their defaults.
  char prog[] = "bench";
  char* argv[] = {prog};
  i2p::config::ReadCommandLine(1, argv);
  i2p::config::CommitOptions();
  // The process id keeps runs at the same time out of each other's directory, which is removed at
  // the end.
  const std::string dir = "/tmp/zorv-bench-netdb-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  i2p::fs::LocateDataDir(dir);

  const int n = 3000;
  std::vector<Signed> routers, leaseSets;
  std::vector<std::shared_ptr<i2p::I2NPMessage>> routerMsgs, leaseSetMsgs;
  i2p::util::GzipDeflater deflater;
  const uint32_t now = uint32_t(i2p::util::NowSeconds());
  for (int i = 0; i < n; i++) {
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
    const auto hash = keys.GetPublic()->GetIdentHash();
    auto ri = MakeRouterRecord(keys, i, false);
    routers.push_back({ri, std::vector<uint8_t>(ri.begin(), ri.end() - 64)});
    // 64 spare bytes leave room for the gzip framing should the data not shrink; the next line
    // cuts the buffer to the length Deflate returns.
    std::vector<uint8_t> z(ri.size() + 64);
    z.resize(deflater.Deflate(ri.data(), ri.size(), z.data(), z.size()));
    std::vector<uint8_t> rec(2);
    // A router record travels behind its compressed length in two big-endian bytes: 300 becomes 01
    // 2C.
    i2p::util::PutBE16(rec.data(), uint16_t(z.size()));
    rec.insert(rec.end(), z.begin(), z.end());
    routerMsgs.push_back(StoreMessage(hash, 0, rec));

    auto encKey = std::make_shared<i2p::crypto::LocalEncryptionKey>(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
    encKey->GenerateKeys();
    // Gives each tunnel its own gateway hash; for i = 300 it starts 44, 1, 7.
    uint8_t gw[32] = {uint8_t(i), uint8_t(i >> 8), 7};
    i2p::data::InboundTunnels tunnels{std::make_shared<i2p::tunnel::InboundTunnel>(gw, 100 + i, now - 60)};
    i2p::data::LocalLeaseSet2 ls(3, keys, {encKey}, tunnels, true, now);
    std::vector<uint8_t> lsBytes(ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
    // The signed bytes begin with the store type, the same 3 passed to StoreMessage below. Without
    // it the raw verify would fail and ok would fall short.
    std::vector<uint8_t> lsSigned(1, 3);
    lsSigned.insert(lsSigned.end(), lsBytes.begin(), lsBytes.end() - 64);
    leaseSets.push_back({lsBytes, lsSigned});
    leaseSetMsgs.push_back(StoreMessage(hash, 3, lsBytes));
  }

  i2p::data::NetDb db;
  std::mutex mutex;
  std::condition_variable cond;
  // Never reset between the two runs, so it reaches n after the routers and 2 * n after the lease
  // sets.
  std::atomic<int> handled{0};
  i2p::data::NetDbEnvironment env;
  env.reseed = [] {};
  env.isFloodfill = [] { return true; };
  env.transportsReady = [] { return false; };  // no periodic jobs during the run
  env.handleDatabaseStore = [&](std::shared_ptr<const i2p::I2NPMessage> m) {
    db.HandleDatabaseStoreMsg(std::move(m));
    // Wakes the main thread only at 3000 and 6000 messages. The count changes outside the mutex,
    // so taking the lock before notifying is what keeps a waiter from missing the signal between
    // its check and its sleep.
    if (++handled % n == 0) {
      std::lock_guard<std::mutex> l(mutex);
      cond.notify_all();
    }
  };
  // The environment is moved in before Start, so the handler is in place when the thread begins.
  db.SetEnvironment(std::move(env));
  db.Start();

  // the process's CPU time covers the NetDB thread's work and the posting thread's, which
  // then waits
  auto run = [&](const std::vector<std::shared_ptr<i2p::I2NPMessage>>& msgs, int target, double& cpuRate) {
    // The clock starts before posting, so the rate covers queueing as well as handling.
    auto t = std::chrono::steady_clock::now();
    const double cpu = zorv_bench::CpuSeconds();
    for (const auto& m : msgs) db.PostI2NPMsg(m);
    std::unique_lock<std::mutex> l(mutex);
    // The target is a running total, not the size of this batch. If the thread is already
    // finished, the check holds at once and there is no wait.
    cond.wait(l, [&] { return handled >= target; });
    cpuRate = msgs.size() / (zorv_bench::CpuSeconds() - cpu);
    return msgs.size() / Seconds(t);
  };
  int ok = 0;
  double rawRoutersCpu = 0, routerCpu = 0, rawLeaseSetsCpu = 0, leaseSetCpu = 0;
  const double rawRouters = RawVerifies(routers, ok, rawRoutersCpu);
  const double routerRate = run(routerMsgs, n, routerCpu);
  // The first run has waited for all its messages, so the NetDB thread has no stores left whose
  // CPU time would count against this baseline.
  const double rawLeaseSets = RawVerifies(leaseSets, ok, rawLeaseSetsCpu);
  const double leaseSetRate = run(leaseSetMsgs, 2 * n, leaseSetCpu);
  // The counts are read while the database still runs and judged only after the cleanup, so a
  // failed run removes its directory too.
  const int held = db.GetNumRouters(), heldSets = db.GetNumLeaseSets();
  db.Stop();
  std::filesystem::remove_all(dir);
  if (ok != 2 * n || held < n || heldSets != n) {
    std::printf("unexpected failures: verified %d/%d, routers held %d, lease sets held %d\n", ok, 2 * n, held,
                heldSets);
    return 1;
  }
  // The 39 bytes taken off the payload are the 37 before the record and the 2 of the compressed
  // length, which leaves the gzip data alone.
  std::printf("%d RouterInfo stores of %zu bytes (%zu gzip'ed), %d LeaseSet2 stores of %zu bytes\n", n,
              routers[0].record.size(), routerMsgs[0]->GetPayloadLength() - 39, n, leaseSets[0].record.size());
  std::printf("raw Ed25519 verify, RouterInfos: %.0f /s (baseline)\n", rawRouters);
  std::printf("DatabaseStore RouterInfo on the NetDB thread: %.0f /s, ratio %.2f\n", routerRate,
              routerRate / rawRouters);
  std::printf("raw Ed25519 verify, lease sets: %.0f /s (baseline)\n", rawLeaseSets);
  std::printf("DatabaseStore LeaseSet2 on the NetDB thread: %.0f /s, ratio %.2f\n", leaseSetRate,
              leaseSetRate / rawLeaseSets);
  // These ratios set process CPU time against process CPU time; posting the messages counts on the
  // store side, while sleeping in the wait costs nothing.
  std::printf("per CPU second (the process's CPU time, not the wall clock): RouterInfo %.0f /s against %.0f /s raw,"
              " ratio %.2f; LeaseSet2 %.0f /s against %.0f /s raw, ratio %.2f\n",
              routerCpu, rawRoutersCpu, routerCpu / rawRoutersCpu, leaseSetCpu, rawLeaseSetsCpu,
              leaseSetCpu / rawLeaseSetsCpu);
  return 0;
}
