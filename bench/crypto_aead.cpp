// ChaCha20-Poly1305: the kept-context wrappers against the raw OpenSSL calls on the same
// buffers, at 1 KiB and 16 KiB. Prints throughput and the ratio wrapper / raw.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto_common.h"

// Seals and opens one random message per size through the wrappers and through raw contexts, all
// with the same key, nonce and associated data. Each message is sealed once before timing, so both
// decrypt loops have valid input. A failed decryption only clears a flag, which is turned into the
// exit status after the contexts are freed.
int main() {
  using namespace i2p::crypto;
  uint8_t key[32], nonce[12], ad[32];
  RAND_bytes(key, 32);
  RAND_bytes(nonce, 12);
  RAND_bytes(ad, 32);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* rawEnc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* rawDec = EVP_CIPHER_CTX_new();
  // The cipher is bound once here; the timed calls pass a null cipher and set only key and nonce,
  // so they do not pay for choosing it again.
  EVP_EncryptInit_ex(rawEnc, cipher, nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex(rawDec, cipher, nullptr, nullptr, nullptr);
  AEADChaCha20Poly1305Encryptor enc;
  AEADChaCha20Poly1305Decryptor dec;
  bool ok = true;

  std::printf("AEAD ChaCha20-Poly1305, wrapper vs raw OpenSSL (best of 7 rounds)\n");
  for (size_t size : {size_t(1024), size_t(16384)}) {
    // The extra 16 bytes hold the tag behind the ciphertext: 1024 bytes of message need 1040.
    std::vector<uint8_t> msg(size), sealed(size + 16), out(size + 16), opened(size);
    RAND_bytes(msg.data(), int(size));
    enc.Encrypt(msg.data(), size, ad, 32, key, nonce, sealed.data(), sealed.size());
    // Fewer calls for the larger size keep rounds comparable: about 41 MB against 66 MB.
    const int count = size == 1024 ? 40000 : 4000;

    auto wrapperEncrypt = [&] { enc.Encrypt(msg.data(), size, ad, 32, key, nonce, out.data(), out.size()); };
    auto rawEncrypt = [&] {
      int l = 0, f = 0;
      EVP_EncryptInit_ex(rawEnc, nullptr, nullptr, key, nonce);
      // A null output buffer marks the input as associated data, which is authenticated but not
      // encrypted and must come before the message.
      EVP_EncryptUpdate(rawEnc, nullptr, &l, ad, 32);
      EVP_EncryptUpdate(rawEnc, out.data(), &l, msg.data(), int(size));
      EVP_EncryptFinal_ex(rawEnc, out.data() + l, &f);
      // The tag exists only after the final call.
      EVP_CIPHER_CTX_ctrl(rawEnc, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
    };
    auto wrapperDecrypt = [&] {
      // The length passed is that of the ciphertext without its tag.
      if (!dec.Decrypt(sealed.data(), size, ad, 32, key, nonce, opened.data(), opened.size())) ok = false;
    };
    auto rawDecrypt = [&] {
      int l = 0, f = 0;
      EVP_DecryptInit_ex(rawDec, nullptr, nullptr, key, nonce);
      // Set before the final call, which compares it and reports a mismatch.
      EVP_CIPHER_CTX_ctrl(rawDec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size);
      EVP_DecryptUpdate(rawDec, nullptr, &l, ad, 32);
      EVP_DecryptUpdate(rawDec, opened.data(), &l, sealed.data(), int(size));
      if (EVP_DecryptFinal_ex(rawDec, opened.data() + l, &f) != 1) ok = false;
    };
    struct Row {
      const char* what;
      std::function<void()> subject, baseline;
    } rows[] = {{"encrypt", wrapperEncrypt, rawEncrypt}, {"decrypt", wrapperDecrypt, rawDecrypt}};
    for (auto& r : rows) {
      double s, b;
      zorv_bench::Compare(r.subject, r.baseline, count, 7, s, b);
      // Operations per second times message size gives MB/s; a ratio above 1 means the wrapper was
      // faster.
      std::printf("  %5zu bytes %s: wrapper %8.1f MB/s, raw %8.1f MB/s, ratio %.3f\n", size, r.what,
                  s * double(size) / 1e6, b * double(size) / 1e6, s / b);
    }
  }
  EVP_CIPHER_CTX_free(rawEnc);
  EVP_CIPHER_CTX_free(rawDec);
  EVP_CIPHER_free(cipher);
  if (!ok) {
    std::printf("decryption failed\n");
    return EXIT_FAILURE;
  }
  return 0;
}
