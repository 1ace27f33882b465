// RouterInfo parse + signature check per second, against raw Ed25519 verifies (OpenSSL
// EVP_DigestVerify) of the same signed bytes with the same key. The signature check is most of
// the parse, so the ratio shows what parsing, pools and identity set-up add to it.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "data/Identity.h"
#include "data/RouterInfo.h"
#include "transport/Transports.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  i2p::transport::transports.SetCheckReserved(false);
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
  i2p::data::LocalRouterInfo local;
  local.SetRouterIdentity(keys.GetPublic());
  uint8_t k[32] = {1, 2, 3};
  local.AddPublishedNTCP2Address(k, k, boost::asio::ip::make_address("203.0.113.7"), 12345);
  local.AddPublishedSSU2Address(k, k, boost::asio::ip::make_address("203.0.113.7"), 12346);
  local.AddSSU2Address(k, k, 0, i2p::data::RouterInfo::eV6);
  local.SetProperty("netId", "2");
  local.SetProperty("router.version", "0.9.66");
  local.SetProperty("family", "bench");
  local.SetCaps(i2p::data::RouterInfo::eReachable | i2p::data::RouterInfo::eHighBandwidth);
  // Signing comes after every property, address and capability is set, because the signature
  // covers the bytes they produce.
  local.SignRecord(keys);
  const std::vector<uint8_t> rec(local.GetBuffer(), local.GetBuffer() + local.GetBufferLen());
  // An Ed25519 signature takes the last 64 bytes; everything before it is the signed message.
  const size_t signedLen = rec.size() - 64;

  // The identity opens the record with 256 bytes of encryption key and a 128-byte signing key
  // field. The 32-byte Ed25519 key sits at that field's end: 256 + 128 - 32 = 352.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, rec.data() + 352, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const int rounds = 20000;
  int ok = 0;
  // warm-up of both paths (pools, tables)
  for (int i = 0; i < 200; i++) {
    i2p::data::RouterInfo ri(rec.data(), rec.size());
    ok += !ri.IsUnreachable();
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) {
    // A one-shot verify finishes the context, so each round initialises it again and the baseline
    // includes that cost.
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
    // Only 1 means a valid signature; errors can be negative, so the result is compared, not
    // added.
    ok += EVP_DigestVerify(ctx, rec.data() + signedLen, 64, rec.data(), signedLen) == 1;
  }
  const double rawRate = rounds / Seconds(start);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) {
    // A new object each round puts construction and destruction inside the timing.
    i2p::data::RouterInfo ri(rec.data(), rec.size());
    ok += !ri.IsUnreachable();
  }
  const double parseRate = rounds / Seconds(start);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // Every pass adds one, warm-up included: 2 * 20000 + 200 = 40200. Any shortfall suppresses the
  // rates.
  if (ok != 2 * rounds + 200) {
    std::printf("unexpected failures: %d of %d\n", 2 * rounds + 200 - ok, 2 * rounds + 200);
    return 1;
  }
  std::printf("record of %zu bytes\n", rec.size());
  std::printf("raw Ed25519 verify: %.0f /s (baseline)\n", rawRate);
  std::printf("RouterInfo parse + verify: %.0f /s\n", parseRate);
  // A ratio of 0.80 means a parse takes 1 / 0.80 = 1.25 times as long as a bare verify.
  std::printf("ratio: %.2f\n", parseRate / rawRate);
  return 0;
}
