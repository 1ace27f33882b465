// New RouterInfo records accepted per second by NetDb::AddRouterInfo (parse, signature check,
// acceptance rules, table and floodfill insertion), against raw Ed25519 verifies (OpenSSL
// EVP_DigestVerify) of the same records, and updates of stored records against the same
// baseline. Each record has its own key.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "data/Identity.h"
#include "netdb_common.h"
#include "util/Log.h"
#include "netdb/NetDb.h"
#include "data/RouterInfo.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"

using zorv_bench::MakeRouterRecord;
using zorv_bench::Seconds;

namespace {

// Returns the wall-clock rate and hands back the CPU rate in cpuRate. Successes are added to ok,
// not assigned, so two calls over n records bring it to 2 * n.
double RawVerifies(const std::vector<std::vector<uint8_t>>& recs, int& ok, double& cpuRate) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto start = std::chrono::steady_clock::now();
  const double cpu = zorv_bench::CpuSeconds();
  for (const auto& rec : recs) {
    // The signature is the last 64 bytes and covers everything before it.
    const size_t signedLen = rec.size() - 64;
    ok += zorv_bench::RawEd25519Verify(ctx, rec.data(), rec.data() + signedLen, rec.data(), signedLen);
  }
  const double rate = recs.size() / Seconds(start);
  cpuRate = recs.size() / (zorv_bench::CpuSeconds() - cpu);
  EVP_MD_CTX_free(ctx);
  return rate;
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  i2p::transport::transports.SetCheckReserved(false);
  const int n = 3000;
  std::vector<i2p::data::PrivateKeys> keys;
  std::vector<std::vector<uint8_t>> recs, updates;
  for (int i = 0; i < n; i++) {
    // The keys must be Ed25519 signing keys, because RawVerifies checks the records as such.
    keys.push_back(i2p::data::PrivateKeys::CreateRandomKeys(7, 4));
    // Every tenth router is a floodfill, 300 of the 3000.
    recs.push_back(MakeRouterRecord(keys.back(), i, i % 10 == 0));
  }
  // records signed a second later update the stored ones
  const uint64_t start = i2p::util::NowMilliseconds();
  // The wait counts from after the last record was made, so even that one is over a second older
  // than its update.
  while (i2p::util::NowMilliseconds() < start + 1100) {
  }
  // The same key and index give the same identity, address and floodfill flag, so each record
  // replaces a stored one.
  for (int i = 0; i < n; i++) updates.push_back(MakeRouterRecord(keys[i], i, i % 10 == 0));

  int ok = 0;
  double rawCpu = 0, rawCpu2 = 0;
  const double rawRate = RawVerifies(recs, ok, rawCpu);
  i2p::data::NetDb db;
  auto t = std::chrono::steady_clock::now();
  double cpu = zorv_bench::CpuSeconds();
  int added = 0;
  for (const auto& rec : recs) added += db.AddRouterInfo(rec.data(), rec.size()) != nullptr;
  const double addRate = n / Seconds(t);
  const double addCpu = n / (zorv_bench::CpuSeconds() - cpu);
  // The baseline is taken again right before the updates, so each ratio compares figures measured
  // close together.
  const double rawRate2 = RawVerifies(updates, ok, rawCpu2);
  t = std::chrono::steady_clock::now();
  cpu = zorv_bench::CpuSeconds();
  int updated = 0;
  for (const auto& rec : updates) {
    // This overload takes the router's hash, so reading the identity out of the record is part of
    // the timed update.
    i2p::data::IdentityEx id;
    id.FromBuffer(rec.data(), rec.size());
    updated += db.AddRouterInfo(id.GetIdentHash(), rec.data(), rec.size());
  }
  const double updateRate = n / Seconds(t);
  const double updateCpu = n / (zorv_bench::CpuSeconds() - cpu);
  // Both raw passes count into ok, hence 6000. Still holding exactly n routers shows that the
  // updates replaced records and added none.
  if (ok != 2 * n || added != n || updated != n || db.GetNumRouters() != n) {
    std::printf("unexpected failures: verified %d/%d, added %d, updated %d, held %d\n", ok, 2 * n, added, updated,
                db.GetNumRouters());
    return 1;
  }
  std::printf("%d records of %zu bytes, %d floodfills\n", n, recs[0].size(), db.GetNumFloodfills());
  std::printf("raw Ed25519 verify: %.0f /s (baseline)\n", rawRate);
  // 8000 stores against 10000 verifies per second would print 0.80.
  std::printf("AddRouterInfo, new record: %.0f /s, ratio %.2f\n", addRate, addRate / rawRate);
  std::printf("AddRouterInfo, update: %.0f /s, ratio %.2f\n", updateRate, updateRate / rawRate2);
  std::printf("per CPU second (the process's CPU time, not the wall clock): raw verify %.0f /s, new record %.0f /s,"
              " ratio %.2f; raw verify %.0f /s, update %.0f /s, ratio %.2f\n",
              rawCpu, addCpu, addCpu / rawCpu, rawCpu2, updateCpu, updateCpu / rawCpu2);
  return 0;
}
