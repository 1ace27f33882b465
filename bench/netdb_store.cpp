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

double RawVerifies(const std::vector<std::vector<uint8_t>>& recs, int& ok) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto start = std::chrono::steady_clock::now();
  for (const auto& rec : recs) {
    const size_t signedLen = rec.size() - 64;
    ok += zorv_bench::RawEd25519Verify(ctx, rec.data(), rec.data() + signedLen, rec.data(), signedLen);
  }
  const double rate = recs.size() / Seconds(start);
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
    keys.push_back(i2p::data::PrivateKeys::CreateRandomKeys(7, 4));
    recs.push_back(MakeRouterRecord(keys.back(), i, i % 10 == 0));
  }
  // records signed a second later update the stored ones
  const uint64_t start = i2p::util::NowMilliseconds();
  while (i2p::util::NowMilliseconds() < start + 1100) {
  }
  for (int i = 0; i < n; i++) updates.push_back(MakeRouterRecord(keys[i], i, i % 10 == 0));

  int ok = 0;
  const double rawRate = RawVerifies(recs, ok);
  i2p::data::NetDb db;
  auto t = std::chrono::steady_clock::now();
  int added = 0;
  for (const auto& rec : recs) added += db.AddRouterInfo(rec.data(), rec.size()) != nullptr;
  const double addRate = n / Seconds(t);
  const double rawRate2 = RawVerifies(updates, ok);
  t = std::chrono::steady_clock::now();
  int updated = 0;
  for (const auto& rec : updates) {
    i2p::data::IdentityEx id;
    id.FromBuffer(rec.data(), rec.size());
    updated += db.AddRouterInfo(id.GetIdentHash(), rec.data(), rec.size());
  }
  const double updateRate = n / Seconds(t);
  if (ok != 2 * n || added != n || updated != n || db.GetNumRouters() != n) {
    std::printf("unexpected failures: verified %d/%d, added %d, updated %d, held %d\n", ok, 2 * n, added, updated,
                db.GetNumRouters());
    return 1;
  }
  std::printf("%d records of %zu bytes, %d floodfills\n", n, recs[0].size(), db.GetNumFloodfills());
  std::printf("raw Ed25519 verify: %.0f /s (baseline)\n", rawRate);
  std::printf("AddRouterInfo, new record: %.0f /s, ratio %.2f\n", addRate, addRate / rawRate);
  std::printf("AddRouterInfo, update: %.0f /s, ratio %.2f\n", updateRate, updateRate / rawRate2);
  return 0;
}
