#ifndef ZORV_BENCH_NETDB_COMMON_H
#define ZORV_BENCH_NETDB_COMMON_H

// Records and the raw-verify baseline shared by the network-database benchmarks.

#include <openssl/evp.h>

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "data/Identity.h"
#include "data/RouterInfo.h"

namespace zorv_bench {

inline double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the whole process: on a shared machine the wall clock also counts the time
// its threads wait for a CPU, which differs between a baseline and the figure measured after it.
inline double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A signed record of router n with NTCP2 and SSU2 addresses on 203.0.x.y; a floodfill when asked.
inline std::vector<uint8_t> MakeRouterRecord(const i2p::data::PrivateKeys& keys, int n, bool floodfill) {
  i2p::data::LocalRouterInfo local;
  local.SetRouterIdentity(keys.GetPublic());
  uint8_t k[32] = {uint8_t(n), uint8_t(n >> 8), 3};
  const std::string host = "203.0." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
  local.AddPublishedNTCP2Address(k, k, boost::asio::ip::make_address(host), 12345);
  local.AddPublishedSSU2Address(k, k, boost::asio::ip::make_address(host), 12346);
  local.SetProperty("netId", "2");
  local.SetProperty("router.version", "0.9.66");
  local.SetCaps(i2p::data::RouterInfo::eReachable | i2p::data::RouterInfo::eHighBandwidth |
                (floodfill ? i2p::data::RouterInfo::eFloodfill : 0));
  local.SignRecord(keys);
  return std::vector<uint8_t>(local.GetBuffer(), local.GetBuffer() + local.GetBufferLen());
}

// The baseline: one raw OpenSSL Ed25519 verify of signedLen bytes under the 64-byte signature
// sig, with the 32-byte key at offset 352 of record (an Ed25519 identity's signing key).
inline bool RawEd25519Verify(EVP_MD_CTX* ctx, const uint8_t* record, const uint8_t* sig, const uint8_t* signedBytes,
                             size_t signedLen) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, record + 352, 32);
  EVP_MD_CTX_reset(ctx);
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
  const bool ok = EVP_DigestVerify(ctx, sig, 64, signedBytes, signedLen) == 1;
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace zorv_bench

#endif
