#ifndef ZORV_BENCH_TUNNEL_COMMON_H
#define ZORV_BENCH_TUNNEL_COMMON_H

// The baseline of the tunnel benchmarks: raw OpenSSL AES-256 in the shape of one tunnel layer
// (one ECB block, CBC over 1008 bytes, one ECB block), contexts set up once.

#include <openssl/evp.h>

#include <cstdint>

namespace zorv_bench {

struct RawTunnelLayer {
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();
  RawTunnelLayer(const uint8_t* layerKey, const uint8_t* ivKey) {
    EVP_EncryptInit_ex(ecb, EVP_aes_256_ecb(), nullptr, ivKey, nullptr);
    EVP_CIPHER_CTX_set_padding(ecb, 0);
    EVP_EncryptInit_ex(cbc, EVP_aes_256_cbc(), nullptr, layerKey, nullptr);
    EVP_CIPHER_CTX_set_padding(cbc, 0);
  }
  RawTunnelLayer(const RawTunnelLayer&) = delete;
  RawTunnelLayer& operator=(const RawTunnelLayer&) = delete;
  ~RawTunnelLayer() {
    EVP_CIPHER_CTX_free(ecb);
    EVP_CIPHER_CTX_free(cbc);
  }
  // One layer over the 1024 bytes in place.
  void Run(uint8_t* buf) {
    int len;
    uint8_t iv[16];
    EVP_EncryptUpdate(ecb, iv, &len, buf, 16);
    EVP_EncryptInit_ex(cbc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(cbc, buf + 16, &len, buf + 16, 1008);
    EVP_EncryptUpdate(ecb, buf, &len, iv, 16);
  }
};

}  // namespace zorv_bench

#endif
