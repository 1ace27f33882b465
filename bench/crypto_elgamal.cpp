// ElGamal encryption with the precomputed generator table against plain constant-time
// exponentiation, in the same run. Prints the table build time and the ratio with / without.

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "crypto/Crypto.h"
#include "crypto_common.h"

int main() {
  using namespace i2p::crypto;
  uint8_t priv[256], pub[256], data[222], block[514], out[222];
  GenerateElGamalKeyPair(priv, pub);
  RAND_bytes(data, sizeof(data));
  auto encrypt = [&] { ElGamalEncrypt(pub, data, block); };

  const int count = 200;
  double without = 0, with = 0, build = 0;
  for (int round = 0; round < 3; round++) {  // interleaved: table off, then on
    double w = zorv_bench::OpsPerSecond(encrypt, count);
    if (w > without) without = w;
    auto t0 = std::chrono::steady_clock::now();
    InitElGamalPrecomputation(true);
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    build = d.count();
    double t = zorv_bench::OpsPerSecond(encrypt, count);
    if (t > with) with = t;
    if (!ElGamalDecrypt(priv, block, out)) {
      std::printf("decryption failed\n");
      return EXIT_FAILURE;
    }
    DestroyElGamalPrecomputation();
  }
  std::printf("ElGamal encryption, precomputed table vs plain exponentiation (best of 3 rounds)\n");
  std::printf("  table built in %.3f s\n", build);
  std::printf("  with table %.1f ops/s, without %.1f ops/s, ratio %.3f\n", with, without, with / without);
  return 0;
}
