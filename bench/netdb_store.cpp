// New RouterInfo records accepted per second by NetDb::AddRouterInfo (parse, signature check,
// acceptance rules, table and floodfill insertion), against raw Ed25519 verifies (OpenSSL
// EVP_DigestVerify) of the same records, and updates of stored records against the same
// baseline. Each record has its own key.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "Identity.h"
#include "Log.h"
#include "NetDb.h"
#include "RouterInfo.h"
#include "Timestamp.h"
#include "Transports.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint8_t> MakeRecord(const i2p::data::PrivateKeys& keys, int n) {
  i2p::data::LocalRouterInfo local;
  local.SetRouterIdentity(keys.GetPublic());
  uint8_t k[32] = {uint8_t(n), uint8_t(n >> 8), 3};
  const std::string host = "203.0." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
  local.AddPublishedNTCP2Address(k, k, boost::asio::ip::make_address(host), 12345);
  local.AddPublishedSSU2Address(k, k, boost::asio::ip::make_address(host), 12346);
  local.SetProperty("netId", "2");
  local.SetProperty("router.version", "0.9.66");
  local.SetCaps(i2p::data::RouterInfo::eReachable | i2p::data::RouterInfo::eHighBandwidth |
                (n % 10 == 0 ? i2p::data::RouterInfo::eFloodfill : 0));
  local.SignRecord(keys);
  return std::vector<uint8_t>(local.GetBuffer(), local.GetBuffer() + local.GetBufferLen());
}

double RawVerifies(const std::vector<std::vector<uint8_t>>& recs, int& ok) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto start = std::chrono::steady_clock::now();
  for (const auto& rec : recs) {
    const size_t signedLen = rec.size() - 64;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, rec.data() + 352, 32);
    EVP_MD_CTX_reset(ctx);
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
    ok += EVP_DigestVerify(ctx, rec.data() + signedLen, 64, rec.data(), signedLen) == 1;
    EVP_PKEY_free(pkey);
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
    recs.push_back(MakeRecord(keys.back(), i));
  }
  // records signed a second later update the stored ones
  const uint64_t start = i2p::util::NowMilliseconds();
  while (i2p::util::NowMilliseconds() < start + 1100) {
  }
  for (int i = 0; i < n; i++) updates.push_back(MakeRecord(keys[i], i));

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
