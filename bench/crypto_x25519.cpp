// X25519 agreement: X25519Keys::Agree against the raw OpenSSL sequence it stands for (load the
// peer key, set it on a kept derivation context, derive). Prints the ratio wrapper / raw.

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/CryptoKey.h"
#include "crypto_common.h"

int main() {
  using namespace i2p::crypto;
  X25519Keys own;
  own.GenerateKeys();
  std::vector<X25519Keys> peers(16);
  for (auto& p : peers) p.GenerateKeys();
  uint8_t priv[32];
  own.GetPrivateKey(priv);
  EVP_PKEY* rawKey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  EVP_PKEY_CTX* rawCtx = EVP_PKEY_CTX_new(rawKey, nullptr);
  EVP_PKEY_derive_init(rawCtx);

  size_t i = 0, j = 0;
  bool ok = true;
  uint8_t a[32], b[32];
  auto wrapper = [&] {
    if (!own.Agree(peers[i++ % peers.size()].GetPublicKey(), a)) ok = false;
  };
  auto raw = [&] {
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peers[j++ % peers.size()].GetPublicKey(), 32);
    size_t len = 32;
    if (EVP_PKEY_derive_set_peer_ex(rawCtx, peer, 0) != 1 || EVP_PKEY_derive(rawCtx, b, &len) != 1) ok = false;
    EVP_PKEY_free(peer);
  };
  double s, r;
  zorv_bench::Compare(wrapper, raw, 5000, 7, s, r);
  std::printf("X25519 agreement, wrapper vs raw OpenSSL (best of 7 rounds)\n");
  std::printf("  wrapper %.0f ops/s, raw %.0f ops/s, ratio %.3f\n", s, r, s / r);
  EVP_PKEY_CTX_free(rawCtx);
  EVP_PKEY_free(rawKey);
  if (!ok) {
    std::printf("agreement failed\n");
    return EXIT_FAILURE;
  }
  return 0;
}
