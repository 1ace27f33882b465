/*
 * Implements the router's cryptography on OpenSSL: ElGamal and ECIES with 514-byte ciphertexts,
 * DSA key objects, AES and ChaCha20 wrappers, HMAC, HKDF and the Noise handshake state. The
 * functions share group constants and fetched ciphers, which are built on first use and then only
 * read. InitCrypto can add a table that speeds up powers of the ElGamal generator, and PowG uses
 * it when it exists. For Noise, an init function loads a protocol's start values, MixKey derives
 * keys through HKDF, and Encrypt and Decrypt pass them to the AEAD functions.
 */
#include "crypto/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "util/Log.h"

namespace i2p {
namespace crypto {

namespace {

// ---------------------------------------------------------------------------------------
// Owning wrappers for OpenSSL objects, released on every path.

struct BNDeleter {
  // BN_clear_free wipes the number before freeing it, so a secret held in a BNPtr does not linger
  // in memory.
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BNCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct ECPointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;
using BNCtxPtr = std::unique_ptr<BN_CTX, BNCtxDeleter>;
using ECPointPtr = std::unique_ptr<EC_POINT, ECPointDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

BNPtr NewBN() { return BNPtr(BN_new()); }

BNPtr HexToBN(const char* hex) {
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, hex);
  return BNPtr(bn);
}

// ---------------------------------------------------------------------------------------
// Algorithms fetched once from the default provider; process lifetime.

enum FetchedCipher { eAES256CBC, eAES256ECB, eChaCha20, eChaCha20Poly1305, eNumFetchedCiphers };

// The lambda runs once, on first use, and other threads wait for it. The order of kNames has to
// match FetchedCipher, because the enum value is the array index.
const EVP_CIPHER* Cipher(FetchedCipher which) {
  static const auto ciphers = [] {
    constexpr const char* kNames[eNumFetchedCiphers] = {"AES-256-CBC", "AES-256-ECB", "ChaCha20",
                                                        "ChaCha20-Poly1305"};
    std::array<const EVP_CIPHER*, eNumFetchedCiphers> t{};
    for (int i = 0; i < eNumFetchedCiphers; i++) t[i] = EVP_CIPHER_fetch(nullptr, kNames[i], nullptr);
    return t;
  }();
  return ciphers[which];
}
const EVP_CIPHER* AES256CBC() { return Cipher(eAES256CBC); }
const EVP_CIPHER* AES256ECB() { return Cipher(eAES256ECB); }
const EVP_CIPHER* ChaCha20Cipher() { return Cipher(eChaCha20); }
const EVP_CIPHER* ChaCha20Poly1305Cipher() { return Cipher(eChaCha20Poly1305); }

// ---------------------------------------------------------------------------------------
// Group constants

constexpr const char* kElGamalPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
constexpr const char* kDSAPrimeHex =
    "9C05B2AA960D9B97B8931963C9CC9E8C3026E9B8ED92FAD0A69CC886D5BF8015FCADAE31A0AD18FAB3F01B00A358DE23"
    "7655C4964AFAA2B337E96AD316B9FB1CC564B5AEC5B69A9FF6C3E4548707FEF8503D91DD8602E867E6D35D2235C1869C"
    "E2479C3B9D5401DE04E0727FB33D6511285D4CF29538D9E3B6051F5B22CC1C93";
constexpr const char* kDSAQHex = "A5DFC28FEF4CA1E286744CD8EED9D29D684046B7";
constexpr const char* kDSAGeneratorHex =
    "0C1F4D27D40093B429E962D7223824E0BBC47E7C832A39236FC683AF84889581075FF9082ED32353D4374D7301CDA1D2"
    "3C431F4698599DDA02451824FF369752593647CC3DDC197DE985E43D136CDCFC6BD5409CD2F450821142A5E6F8EB1C3A"
    "B5D0484B8129FCF17BCE4F7F33321C3CB3DBB14A905E7B2B3E93BE4708CBCC82";

struct CryptoConstants {
  BNPtr elgp = HexToBN(kElGamalPrimeHex);
  BNPtr elgg = NewBN();
  BNPtr elgpMinus1x2 = NewBN();  // 2(p - 1): the decryption exponent is formed below it
  BNPtr dsap = HexToBN(kDSAPrimeHex);
  BNPtr dsaq = HexToBN(kDSAQHex);
  BNPtr dsag = HexToBN(kDSAGeneratorHex);
  BNPtr rsae = NewBN();
  BN_MONT_CTX* elgMont = BN_MONT_CTX_new();  // Montgomery context of the ElGamal prime
  BN_MONT_CTX* dsaMont = BN_MONT_CTX_new();

  CryptoConstants() {
    BN_set_word(elgg.get(), 2);
    BN_set_word(rsae.get(), 65537);
    BN_copy(elgpMinus1x2.get(), elgp.get());
    BN_sub_word(elgpMinus1x2.get(), 1);
    // Doubling p - 1 gives a multiple of p - 1 that exceeds 2^2048, since the leading 64 bits of p
    // are all ones. Subtracting a 256-byte key from it therefore leaves a positive exponent that
    // acts like -x.
    BN_lshift1(elgpMinus1x2.get(), elgpMinus1x2.get());
    BNCtxPtr ctx(BN_CTX_new());
    BN_MONT_CTX_set(elgMont, elgp.get(), ctx.get());
    BN_MONT_CTX_set(dsaMont, dsap.get(), ctx.get());
  }
  ~CryptoConstants() {
    BN_MONT_CTX_free(elgMont);
    BN_MONT_CTX_free(dsaMont);
  }
};

const CryptoConstants& Constants() {
  static const CryptoConstants c;
  return c;
}

// Sets the constant-time flag on a secret number.
void Secret(BIGNUM* bn) { BN_set_flags(bn, BN_FLG_CONSTTIME); }

// ---------------------------------------------------------------------------------------
// ElGamal precomputation table.
// Entries are kept in fixed-width little-endian 64-bit limbs with our own Montgomery
// multiplication, so that a secret exponent byte never selects a memory location or a
// branch: every row is scanned in full and the wanted entry is taken with masks.

constexpr int kLimbs = 32;  // 2048 bits
constexpr int kRows = 256;  // byte position of the exponent, least significant first
constexpr int kCols = 255;  // byte value minus 1
using Limbs = std::array<uint64_t, kLimbs>;

// Entry (row, col) holds g^((col + 1) * 256^row) in Montgomery form, so a power of g is a product
// of one entry for each nonzero exponent byte. Example: byte 3 at row 1 selects column 2, which is
// g^768. The 256 * 255 = 65280 entries of 256 bytes take about 16.7 MB.
struct ElGamalTable {
  Limbs p;
  uint64_t n0;  // -p^-1 mod 2^64
  Limbs one;    // R mod p, the Montgomery form of 1
  std::vector<Limbs> entries;  // kRows x kCols, row-major

  const Limbs& At(int row, int col) const { return entries[size_t(row) * kCols + col]; }
  Limbs& At(int row, int col) { return entries[size_t(row) * kCols + col]; }
};

// A plain pointer without a lock: it has to be set before threads use PowG and destroyed after
// they are done.
ElGamalTable* g_ElGamalTable = nullptr;

// Limb 0 is the least significant and comes from the last eight bytes, be + 248; limb 31 comes
// from the first eight.
void BytesToLimbs(const uint8_t* be, Limbs& out) {  // 256 bytes big-endian
  for (int i = 0; i < kLimbs; i++) {
    uint64_t v = 0;
    const uint8_t* p = be + 256 - 8 * (i + 1);
    for (int k = 0; k < 8; k++) v = (v << 8) | p[k];
    out[i] = v;
  }
}

void LimbsToBytes(const Limbs& in, uint8_t* be) {
  for (int i = 0; i < kLimbs; i++) {
    uint64_t v = in[i];
    uint8_t* p = be + 256 - 8 * (i + 1);
    for (int k = 7; k >= 0; k--) {
      p[k] = uint8_t(v);
      v >>= 8;
    }
  }
}

bool BNToLimbs(const BIGNUM* bn, Limbs& out) {
  uint8_t buf[256];
  if (BN_bn2binpad(bn, buf, sizeof(buf)) < 0) return false;
  BytesToLimbs(buf, out);
  return true;
}

// r := a * b * R^-1 mod p (CIOS), with a, b < p; constant time. r may alias a or b.
void MontMul(const ElGamalTable& t, const uint64_t* a, const uint64_t* b, uint64_t* r) {
  using u128 = unsigned __int128;
  // Two limbs more than p, for the carries of adding a * b[i] to the running sum.
  uint64_t T[kLimbs + 2] = {};
  for (int i = 0; i < kLimbs; i++) {
    u128 c = 0;
    for (int j = 0; j < kLimbs; j++) {
      c += u128(a[j]) * b[i] + T[j];
      T[j] = uint64_t(c);
      c >>= 64;
    }
    c += T[kLimbs];
    T[kLimbs] = uint64_t(c);
    T[kLimbs + 1] = uint64_t(c >> 64);
    // m is chosen so that adding m * p clears the lowest limb: T[0] * n0 * p[0] is -T[0] mod 2^64.
    // Shifting that zero limb out in the loop below divides by 2^64, and 32 such rounds make up
    // the factor R^-1.
    uint64_t m = T[0] * t.n0;
    c = u128(m) * t.p[0] + T[0];
    c >>= 64;
    for (int j = 1; j < kLimbs; j++) {
      c += u128(m) * t.p[j] + T[j];
      T[j - 1] = uint64_t(c);
      c >>= 64;
    }
    c += T[kLimbs];
    T[kLimbs - 1] = uint64_t(c);
    T[kLimbs] = T[kLimbs + 1] + uint64_t(c >> 64);
  }
  // T < 2p: subtract p once unless that borrows, chosen by mask.
  uint64_t d[kLimbs];
  uint64_t borrow = 0;
  for (int j = 0; j < kLimbs; j++) {
    u128 diff = u128(T[j]) - t.p[j] - borrow;
    d[j] = uint64_t(diff);
    borrow = uint64_t(diff >> 64) & 1;
  }
  // T is kept only if the subtraction borrowed and the extra top limb is zero. With the top limb
  // at 1, T is at least 2^2048 and so above p, and the borrow merely uses up that limb.
  uint64_t keepT = 0 - ((~T[kLimbs] & borrow) & 1);  // all ones when T < p
  for (int j = 0; j < kLimbs; j++) r[j] = (T[j] & keepT) | (d[j] & ~keepT);
}

// All ones when a == b (both below 256), else zero.
inline uint64_t EqMask(uint32_t a, uint32_t b) { return 0 - ((uint64_t(a ^ b) - 1) >> 63); }

// g^e mod p for a 256-byte big-endian exponent, with the table.
void TablePowG(const ElGamalTable& t, const uint8_t* exp, uint8_t* result) {
  Limbs acc = t.one, sel;
  for (int row = 0; row < kRows; row++) {
    uint32_t c = exp[255 - row];
    // Byte value 0 has no column and stands for the factor g^0, so 1 is selected here. Otherwise
    // m0 is zero and exactly one column mask below is all ones: for byte 5 it is that of column 4.
    uint64_t m0 = EqMask(c, 0);
    for (int l = 0; l < kLimbs; l++) sel[l] = t.one[l] & m0;
    for (int col = 0; col < kCols; col++) {
      uint64_t m = EqMask(c, uint32_t(col + 1));
      const Limbs& e = t.At(row, col);
      for (int l = 0; l < kLimbs; l++) sel[l] |= e[l] & m;
    }
    // Multiplied even when the byte is 0, so the amount of work does not depend on the exponent.
    MontMul(t, acc.data(), sel.data(), acc.data());
  }
  // MontMul contributes a factor R^-1, so multiplying by a plain 1 cancels the R still contained
  // in acc.
  Limbs plainOne{};
  plainOne[0] = 1;
  MontMul(t, acc.data(), plainOne.data(), acc.data());  // out of Montgomery form
  LimbsToBytes(acc, result);
}

// g^e mod p into r; with the table when present, else one constant-time exponentiation.
bool PowG(const BIGNUM* e, BIGNUM* r, BN_CTX* ctx) {
  const auto& c = Constants();
  // The table has rows for 256 exponent bytes; a longer exponent takes the general path.
  if (g_ElGamalTable && BN_num_bytes(e) <= 256) {
    uint8_t exp[256], out[256];
    BN_bn2binpad(e, exp, 256);
    TablePowG(*g_ElGamalTable, exp, out);
    OPENSSL_cleanse(exp, sizeof(exp));
    return BN_bin2bn(out, 256, r) != nullptr;
  }
  return BN_mod_exp_mont_consttime(r, c.elgg.get(), e, c.elgp.get(), ctx, c.elgMont) == 1;
}

// ---------------------------------------------------------------------------------------
// Noise protocol names and their initial values

struct NoiseInit {
  uint8_t ck[32];
  uint8_t h[32];
};

// Follows the Noise rule for start values: a name of up to 32 bytes is used as it stands, padded
// with zeros, and a longer one is hashed. "Noise_N_25519_ChaChaPoly_SHA256" has 31 bytes and gets
// one zero; the 48-byte NTCP2 name is replaced by its SHA-256.
NoiseInit MakeNoiseInit(std::string_view name) {
  NoiseInit r;
  if (name.size() <= 32) {
    std::memset(r.ck, 0, 32);
    std::memcpy(r.ck, name.data(), name.size());
  } else
    Sha256Hash(reinterpret_cast<const uint8_t*>(name.data()), name.size(), r.ck);
  Sha256Hash(r.ck, 32, r.h);  // empty prologue
  return r;
}

// The values index kNoiseNames, so both lists need the same order. The ML-KEM entries of one
// protocol must also stay consecutive and in rising size, because the MLKEM init functions add
// cryptoType - 5 to the first of them.
enum NoiseProtocol {
  eNoiseN = 0,
  eNoiseNTCP2,
  eNoiseSSU2,
  eNoiseRatchet,
  eNoiseRatchetMLKEM512,
  eNoiseRatchetMLKEM768,
  eNoiseRatchetMLKEM1024,
  eNoiseNTCP2MLKEM512,
  eNoiseNTCP2MLKEM768,
  eNoiseNTCP2MLKEM1024,
  eNoiseSSU2MLKEM512,
  eNoiseSSU2MLKEM768,
  eNumNoiseProtocols
};

constexpr std::string_view kNoiseNames[eNumNoiseProtocols] = {
    "Noise_N_25519_ChaChaPoly_SHA256",
    "Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256",
    "Noise_XKchaobfse+hs1+hs2+hs3_25519_ChaChaPoly_SHA256",
    "Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256",
    "Noise_IKhfselg2_25519+MLKEM512_ChaChaPoly_SHA256",
    "Noise_IKhfselg2_25519+MLKEM768_ChaChaPoly_SHA256",
    "Noise_IKhfselg2_25519+MLKEM1024_ChaChaPoly_SHA256",
    "Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256",
    "Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256",
    "Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM1024_ChaChaPoly_SHA256",
    "Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256",
    "Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256",
};

// The start values of all protocols are computed together on the first call, so later handshakes
// only copy them.
const NoiseInit& GetNoiseInit(NoiseProtocol p) {
  static const auto table = [] {
    std::array<NoiseInit, eNumNoiseProtocols> t;
    for (int i = 0; i < eNumNoiseProtocols; i++) t[i] = MakeNoiseInit(kNoiseNames[i]);
    return t;
  }();
  return table[p];
}

void InitFromProtocol(NoiseSymmetricState& state, NoiseProtocol p, const uint8_t* pub) {
  const auto& init = GetNoiseInit(p);
  InitNoiseState(state, init.ck, init.h, pub);
}

// Shared body of the stream and AEAD context operations.
void ChaCha20Run(EVP_CIPHER_CTX* ctx, const uint8_t* msg, size_t msgLen, const uint8_t* key,
                 const uint8_t* nonce, uint8_t* out) {
  // OpenSSL's ChaCha20 takes a 16-byte IV: a 32-bit block counter followed by the 12-byte nonce.
  uint8_t iv[16] = {1, 0, 0, 0};  // block counter 1, little-endian
  std::memcpy(iv + 4, nonce, 12);
  // The cipher is already set in ctx; passing null for it replaces just the key and IV and
  // restarts the stream.
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv);
  int outl = 0;
  if (msgLen <= size_t(INT_MAX)) EVP_EncryptUpdate(ctx, out, &outl, msg, int(msgLen));
}

// msgLen excludes the tag, which goes behind the ciphertext, so buf needs msgLen + 16 bytes: 100
// bytes of text take 116. ctx must already hold the cipher. On false, buf may be partly written.
bool AEADEncrypt(EVP_CIPHER_CTX* ctx, const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                 const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len) {
  if (msgLen > size_t(INT_MAX) || adLen > size_t(INT_MAX) || len < msgLen + 16) return false;
  int outl = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) != 1) return false;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // output; it has to come before the message.
  if (adLen && EVP_EncryptUpdate(ctx, nullptr, &outl, ad, int(adLen)) != 1) return false;
  if (EVP_EncryptUpdate(ctx, buf, &outl, msg, int(msgLen)) != 1) return false;
  int finl = 0;
  if (EVP_EncryptFinal_ex(ctx, buf + outl, &finl) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf + msgLen) == 1;
}

// msgLen excludes the tag here too: it is read from the 16 bytes after msg + msgLen, so those must
// be readable. Plaintext reaches buf before the tag is checked in the final step, and the caller
// must discard it on false.
bool AEADDecrypt(EVP_CIPHER_CTX* ctx, const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                 const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len) {
  if (msgLen > size_t(INT_MAX) || adLen > size_t(INT_MAX) || len < msgLen) return false;
  uint8_t tag[16];
  std::memcpy(tag, msg + msgLen, 16);  // before an in-place decryption can touch it
  int outl = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
  if (adLen && EVP_DecryptUpdate(ctx, nullptr, &outl, ad, int(adLen)) != 1) return false;
  if (EVP_DecryptUpdate(ctx, buf, &outl, msg, int(msgLen)) != 1) return false;
  int finl = 0;
  return EVP_DecryptFinal_ex(ctx, buf + outl, &finl) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Group constants

const BIGNUM* GetElGamalPrime() { return Constants().elgp.get(); }
const BIGNUM* GetElGamalGenerator() { return Constants().elgg.get(); }
const BIGNUM* GetDSAPrime() { return Constants().dsap.get(); }
const BIGNUM* GetDSAQ() { return Constants().dsaq.get(); }
const BIGNUM* GetDSAGenerator() { return Constants().dsag.get(); }
const BIGNUM* GetRSAPublicExponent() { return Constants().rsae.get(); }

// Pads with leading zeros to exactly len bytes, which keeps the fields of the message layouts in
// fixed places: 5 in four bytes is 00 00 00 05. Returns false for a null number or one that does
// not fit.
bool BNToFixedBuffer(const BIGNUM* bn, uint8_t* buf, size_t len) {
  if (!bn || len > size_t(INT_MAX)) return false;
  return BN_bn2binpad(bn, buf, int(len)) >= 0;
}

// ---------------------------------------------------------------------------------------
// ElGamal

void ElGamalEncrypt(const uint8_t* key, const uint8_t* data, uint8_t* encrypted) {
  const auto& c = Constants();
  BNCtxPtr ctx(BN_CTX_secure_new());
  BN_CTX_start(ctx.get());
  BIGNUM* k = BN_CTX_get(ctx.get());
  BIGNUM* a = BN_CTX_get(ctx.get());
  BIGNUM* b1 = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* b = BN_CTX_get(ctx.get());
  BIGNUM* m = BN_CTX_get(ctx.get());
  // Once a BN_CTX_get fails, the later ones fail too, so checking the last pointer covers all six.
  if (m) {
    Secret(k);
    // k is the one-time exponent: a = g^k travels with the message and y^k masks it. It must be
    // fresh for each call, because an equal k for the same key gives an equal mask.
    BN_priv_rand_ex(k, 2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD, 0, ctx.get());
    PowG(k, a, ctx.get());
    BN_bin2bn(key, 256, y);
    BN_mod_exp_mont_consttime(b1, y, k, c.elgp.get(), ctx.get(), c.elgMont);
    // The block is 0xFF, the SHA-256 of the data, then the data, for which 255 - 33 = 222 bytes
    // remain. Being one byte shorter than the prime, it is below p as a number, so the
    // multiplication mod p loses nothing.
    uint8_t mbuf[255];
    mbuf[0] = 0xFF;
    Sha256Hash(data, ELGAMAL_DATA_LENGTH, mbuf + 1);
    std::memcpy(mbuf + 33, data, ELGAMAL_DATA_LENGTH);
    BN_bin2bn(mbuf, sizeof(mbuf), m);
    OPENSSL_cleanse(mbuf, sizeof(mbuf));
    BN_mod_mul(b, b1, m, c.elgp.get(), ctx.get());
    // Output layout: a zero byte, a in bytes 1 to 256, another zero byte, b in bytes 258 to 513.
    // ElGamalDecrypt reads from the same offsets.
    encrypted[0] = 0;
    BNToFixedBuffer(a, encrypted + 1, 256);
    encrypted[257] = 0;
    BNToFixedBuffer(b, encrypted + 258, 256);
  }
  BN_CTX_end(ctx.get());
}

// Removes the mask by computing b * a^-x, since y^k = g^(xk) = a^x. data is written only if the
// hash inside the block matches, which is also when it returns true.
bool ElGamalDecrypt(const uint8_t* key, const uint8_t* encrypted, uint8_t* data) {
  const auto& c = Constants();
  BNCtxPtr ctx(BN_CTX_secure_new());
  BN_CTX_start(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  BIGNUM* a = BN_CTX_get(ctx.get());
  BIGNUM* b = BN_CTX_get(ctx.get());
  BIGNUM* m = BN_CTX_get(ctx.get());
  bool ok = false;
  if (m) {
    Secret(x);
    Secret(e);
    BN_bin2bn(key, 256, x);
    // e := -x mod (p - 1), formed as 2(p - 1) - x so that it never goes negative whatever
    // the 256 key bytes hold, without a branch on the key.
    BN_sub(e, c.elgpMinus1x2.get(), x);
    BN_bin2bn(encrypted + 1, 256, a);
    BN_bin2bn(encrypted + 258, 256, b);
    // A plain block has 255 bytes; a result that needs 256, as a wrong key can give, fails the
    // conversion and with it the decryption.
    uint8_t mbuf[255];
    if (BN_mod_exp_mont_consttime(m, a, e, c.elgp.get(), ctx.get(), c.elgMont) == 1 &&
        BN_mod_mul(m, m, b, c.elgp.get(), ctx.get()) == 1 && BNToFixedBuffer(m, mbuf, sizeof(mbuf))) {
      uint8_t hash[32];
      Sha256Hash(mbuf + 33, ELGAMAL_DATA_LENGTH, hash);
      // CRYPTO_memcmp takes the same time wherever the first difference lies.
      if (CRYPTO_memcmp(hash, mbuf + 1, 32) == 0) {
        std::memcpy(data, mbuf + 33, ELGAMAL_DATA_LENGTH);
        ok = true;
      }
    }
    OPENSSL_cleanse(mbuf, sizeof(mbuf));
  }
  BN_CTX_end(ctx.get());
  return ok;
}

// The random bytes are the private exponent as they stand, even above p - 1, and pub is g^priv mod
// p in 256 bytes. The exponent formed in ElGamalDecrypt copes with that whole range.
void GenerateElGamalKeyPair(uint8_t* priv, uint8_t* pub) {
  RAND_priv_bytes(priv, 256);
  BNCtxPtr ctx(BN_CTX_secure_new());
  BN_CTX_start(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  if (y) {
    Secret(x);
    BN_bin2bn(priv, 256, x);
    PowG(x, y, ctx.get());
    BNToFixedBuffer(y, pub, 256);
  }
  BN_CTX_end(ctx.get());
}

void InitElGamalPrecomputation(bool enabled) {
  if (!enabled || g_ElGamalTable) return;
  const auto& c = Constants();
  auto t = std::make_unique<ElGamalTable>();
  BNCtxPtr ctx(BN_CTX_new());
  BNPtr r = NewBN(), gR = NewBN();
  // R = 2^2048; one := R mod p; g in Montgomery form := g R mod p.
  BN_one(r.get());
  BN_lshift(r.get(), r.get(), 64 * kLimbs);
  BN_mod(r.get(), r.get(), c.elgp.get(), ctx.get());
  BN_mod_mul(gR.get(), r.get(), c.elgg.get(), c.elgp.get(), ctx.get());
  Limbs first;
  if (!BNToLimbs(c.elgp.get(), t->p) || !BNToLimbs(r.get(), t->one) || !BNToLimbs(gR.get(), first)) {
    LogPrint(eLogError, "ElGamal: Can't create precomputation table");
    return;
  }
  uint64_t inv = t->p[0];  // p^-1 mod 2^64 by Newton's iteration (p is odd)
  // Each step doubles the number of correct low bits. An odd p is its own inverse mod 8, so they
  // grow as 3, 6, 12, 24, 48, 96 and pass 64 after five steps. With p = 3 the first step gives 3 *
  // (2 - 9) = -21, and 3 * -21 = -63 is 1 mod 64.
  for (int i = 0; i < 6; i++) inv *= 2 - t->p[0] * inv;
  t->n0 = 0 - inv;
  t->entries.assign(size_t(kRows) * kCols, Limbs{});
  t->At(0, 0) = first;
  for (int row = 0; row < kRows; row++) {
    // The last entry of a row times its first gives the start of the next: for row 1, g^255 * g =
    // g^256. The inner loop then multiplies by the row's first entry, which raises the byte value
    // by one. Both steps need p and n0 to be set already.
    if (row > 0) MontMul(*t, t->At(row - 1, kCols - 1).data(), t->At(row - 1, 0).data(), t->At(row, 0).data());
    for (int col = 1; col < kCols; col++)
      MontMul(*t, t->At(row, col - 1).data(), t->At(row, 0).data(), t->At(row, col).data());
  }
  g_ElGamalTable = t.release();
}

// Deleting null does nothing, so this may be called without a table. Afterwards PowG falls back to
// the general exponentiation.
void DestroyElGamalPrecomputation() {
  delete g_ElGamalTable;
  g_ElGamalTable = nullptr;
}

bool IsElGamalPrecomputationEnabled() { return g_ElGamalTable != nullptr; }

void InitCrypto(bool precomputation) {
  Constants();
  InitElGamalPrecomputation(precomputation);
}

// Frees just the table; the group constants and fetched ciphers stay usable.
void TerminateCrypto() { DestroyElGamalPrecomputation(); }

// ---------------------------------------------------------------------------------------
// ECIES

namespace {

// key := SHA-256 of S.x, IV := the first 16 bytes of S.y, both in L bytes.
bool ECIESSharedKey(const EC_GROUP* curve, const EC_POINT* s, int len, BN_CTX* ctx, uint8_t* key, uint8_t* iv) {
  BIGNUM* x = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  if (!y || EC_POINT_get_affine_coordinates(curve, s, x, y, ctx) != 1) return false;
  // One buffer serves both coordinates: x is hashed into key before y overwrites it. len must be
  // at least 16 for the IV copy.
  std::vector<uint8_t> buf(static_cast<size_t>(len));
  if (!BNToFixedBuffer(x, buf.data(), buf.size())) return false;
  Sha256Hash(buf.data(), buf.size(), key);
  if (!BNToFixedBuffer(y, buf.data(), buf.size())) return false;
  std::memcpy(iv, buf.data(), 16);
  OPENSSL_cleanse(buf.data(), buf.size());
  return true;
}

}  // namespace

// The output has the size of an ElGamal ciphertext, with a one-time point in place of a. With
// 32-byte coordinates x fills bytes 1 to 32, y bytes 33 to 64, and 192 random bytes run up to byte
// 256; the AES-CBC part begins at 258. A null curve or key leaves encrypted untouched.
void ECIESEncrypt(const EC_GROUP* curve, const EC_POINT* key, const uint8_t* data, uint8_t* encrypted) {
  if (!curve || !key) return;
  BNCtxPtr ctx(BN_CTX_secure_new());
  BN_CTX_start(ctx.get());
  BIGNUM* q = BN_CTX_get(ctx.get());
  BIGNUM* k = BN_CTX_get(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  ECPointPtr p(EC_POINT_new(curve));
  if (y && p) {
    EC_GROUP_get_order(curve, q, ctx.get());
    // The order's length is also used for the coordinates, so they have to fit in it, and 2 * len
    // must not exceed 256.
    int len = BN_num_bytes(q);
    Secret(k);
    // k = 0 would give the point at infinity, which has no affine coordinates to send.
    do
      BN_priv_rand_range_ex(k, q, 0, ctx.get());
    while (BN_is_zero(k));
    EC_POINT_mul(curve, p.get(), k, nullptr, nullptr, ctx.get());
    encrypted[0] = 0;
    EC_POINT_get_affine_coordinates(curve, p.get(), x, y, ctx.get());
    BNToFixedBuffer(x, encrypted + 1, size_t(len));
    BNToFixedBuffer(y, encrypted + 1 + len, size_t(len));
    RAND_bytes(encrypted + 1 + 2 * len, 256 - 2 * len);
    // The one-time point is already written out, so p is reused for the shared point S = k * key.
    EC_POINT_mul(curve, p.get(), nullptr, key, k, ctx.get());
    uint8_t shared[32], iv[16];
    if (ECIESSharedKey(curve, p.get(), len, ctx.get(), shared, iv)) {
      // 0xFF, 32 bytes of hash, the data from byte 33, and 0xFF at byte 255. The 256 bytes are 16
      // whole AES blocks, so no padding is needed.
      uint8_t m[256];
      m[0] = 0xFF;
      m[255] = 0xFF;
      std::memcpy(m + 33, data, ELGAMAL_DATA_LENGTH);
      Sha256Hash(m + 33, ELGAMAL_DATA_LENGTH, m + 1);
      CBCEncryption enc;
      enc.SetKey(shared);
      encrypted[257] = 0;
      enc.Encrypt(m, 256, iv, encrypted + 258);
      OPENSSL_cleanse(m, sizeof(m));
    }
    OPENSSL_cleanse(shared, sizeof(shared));
  }
  BN_CTX_end(ctx.get());
}

// Multiplying the received point by the private key gives the sender's S, because priv * (k * G) =
// k * (priv * G). The same key and IV follow from it, and data is written only if the hash in the
// decrypted block matches.
bool ECIESDecrypt(const EC_GROUP* curve, const BIGNUM* key, const uint8_t* encrypted, uint8_t* data) {
  if (!curve || !key) return false;
  bool ok = false;
  BNCtxPtr ctx(BN_CTX_secure_new());
  BN_CTX_start(ctx.get());
  BIGNUM* q = BN_CTX_get(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  ECPointPtr p(EC_POINT_new(curve));
  if (y && p) {
    EC_GROUP_get_order(curve, q, ctx.get());
    int len = BN_num_bytes(q);
    BN_bin2bn(encrypted + 1, len, x);
    BN_bin2bn(encrypted + 1 + len, len, y);
    // The coordinates come from the message, so the point must be shown to lie on the curve before
    // the private key is multiplied with it.
    if (EC_POINT_set_affine_coordinates(curve, p.get(), x, y, ctx.get()) != 1 ||
        EC_POINT_is_on_curve(curve, p.get(), ctx.get()) != 1) {
      LogPrint(eLogError, "ECIES decrypt point is invalid");
    } else {
      uint8_t shared[32], iv[16], m[256];
      if (EC_POINT_mul(curve, p.get(), nullptr, p.get(), key, ctx.get()) == 1 &&
          ECIESSharedKey(curve, p.get(), len, ctx.get(), shared, iv)) {
        CBCDecryption dec;
        dec.SetKey(shared);
        dec.Decrypt(encrypted + 258, 256, iv, m);
        uint8_t hash[32];
        Sha256Hash(m + 33, ELGAMAL_DATA_LENGTH, hash);
        if (CRYPTO_memcmp(hash, m + 1, 32) == 0) {
          std::memcpy(data, m + 33, ELGAMAL_DATA_LENGTH);
          ok = true;
        } else
          LogPrint(eLogError, "ECIES decrypt hash doesn't match");
      }
      OPENSSL_cleanse(shared, sizeof(shared));
      OPENSSL_cleanse(m, sizeof(m));
    }
  }
  BN_CTX_end(ctx.get());
  return ok;
}

// The caller owns both results and has to free them. On failure both are null: the wrappers
// release them only after the multiplication has succeeded.
void GenerateECIESKeyPair(const EC_GROUP* curve, BIGNUM*& priv, EC_POINT*& pub) {
  priv = nullptr;
  pub = nullptr;
  if (!curve) return;
  BNCtxPtr ctx(BN_CTX_secure_new());
  BNPtr q = NewBN(), d(BN_secure_new());
  ECPointPtr p(EC_POINT_new(curve));
  if (!q || !d || !p) return;
  Secret(d.get());
  EC_GROUP_get_order(curve, q.get(), ctx.get());
  BN_priv_rand_range_ex(d.get(), q.get(), 0, ctx.get());
  if (EC_POINT_mul(curve, p.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return;
  priv = d.release();
  pub = p.release();
}

// Builds a key from what is given: priv alone gets its public part computed as g^priv mod p, pub
// alone makes a public key, and with neither the result holds just the domain parameters. The
// caller owns the returned key; null means failure.
EVP_PKEY* CreateDSA(const BIGNUM* pub, const BIGNUM* priv) {
  const auto& c = Constants();
  // Declared at this level because the parameter builder keeps a pointer to the number until
  // OSSL_PARAM_BLD_to_param has run.
  BNPtr computedPub;
  if (!pub && priv) {
    BNCtxPtr ctx(BN_CTX_secure_new());
    computedPub = NewBN();
    BNPtr x(BN_dup(priv));
    if (!x || !computedPub) return nullptr;
    Secret(x.get());
    if (BN_mod_exp_mont_consttime(computedPub.get(), c.dsag.get(), x.get(), c.dsap.get(), ctx.get(), c.dsaMont) != 1)
      return nullptr;
    pub = computedPub.get();
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, c.dsap.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, c.dsaq.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, c.dsag.get());
  if (pub) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub);
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  if (pctx && params && EVP_PKEY_fromdata_init(pctx) == 1) {
    int selection = priv ? EVP_PKEY_KEYPAIR : (pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS);
    if (EVP_PKEY_fromdata(pctx, &pkey, selection, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  return pkey;
}

// ---------------------------------------------------------------------------------------
// AES

namespace {

// Cipher and direction are fixed here; key and IV follow later. Padding is off, so input has to
// come in whole 16-byte blocks and the output is as long as the input.
EVP_CIPHER_CTX* NewCipherCtx(const EVP_CIPHER* cipher, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx) {
    EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  return ctx;
}

// No final call follows: with padding off and whole blocks, the update has already written
// everything.
void CipherRun(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t len, uint8_t* out) {
  int outl = 0;
  if (len <= size_t(INT_MAX)) EVP_CipherUpdate(ctx, out, &outl, in, int(len));
}

}  // namespace

namespace {
// The four AES classes keep a copy of their key and one cipher context with it.
void ReleaseKeyedCtx(uint8_t* key, EVP_CIPHER_CTX* ctx) {
  OPENSSL_cleanse(key, 32);
  EVP_CIPHER_CTX_free(ctx);
}
void SetCtxKey(EVP_CIPHER_CTX* ctx, uint8_t* stored, const uint8_t* key) {
  std::memcpy(stored, key, 32);
  EVP_CipherInit_ex(ctx, nullptr, nullptr, stored, nullptr, -1);  // -1 keeps the direction
}
void SetCtxIV(EVP_CIPHER_CTX* ctx, const uint8_t* iv) { EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1); }
}  // namespace

CBCEncryption::CBCEncryption() : m_Key{}, m_Ctx(NewCipherCtx(AES256CBC(), true)) {}
CBCEncryption::~CBCEncryption() { ReleaseKeyedCtx(m_Key, m_Ctx); }
void CBCEncryption::SetKey(const uint8_t* key) { SetCtxKey(m_Ctx, m_Key, key); }
// Setting the IV restarts the chain, so each call is a message of its own under the key from the
// last SetKey. len must be a multiple of 16.
void CBCEncryption::Encrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out) {
  SetCtxIV(m_Ctx, iv);
  CipherRun(m_Ctx, in, len, out);
}

CBCDecryption::CBCDecryption() : m_Key{}, m_Ctx(NewCipherCtx(AES256CBC(), false)) {}
CBCDecryption::~CBCDecryption() { ReleaseKeyedCtx(m_Key, m_Ctx); }
void CBCDecryption::SetKey(const uint8_t* key) { SetCtxKey(m_Ctx, m_Key, key); }
void CBCDecryption::Decrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out) {
  SetCtxIV(m_Ctx, iv);
  CipherRun(m_Ctx, in, len, out);
}

ECBEncryption::ECBEncryption() : m_Key{}, m_Ctx(NewCipherCtx(AES256ECB(), true)) {}
ECBEncryption::~ECBEncryption() { ReleaseKeyedCtx(m_Key, m_Ctx); }
void ECBEncryption::SetKey(const uint8_t* key) { SetCtxKey(m_Ctx, m_Key, key); }
// ECB has no chaining, so no IV is set and each call handles one independent 16-byte block.
void ECBEncryption::Encrypt(const uint8_t* in, uint8_t* out) { CipherRun(m_Ctx, in, 16, out); }

ECBDecryption::ECBDecryption() : m_Key{}, m_Ctx(NewCipherCtx(AES256ECB(), false)) {}
ECBDecryption::~ECBDecryption() { ReleaseKeyedCtx(m_Key, m_Ctx); }
void ECBDecryption::SetKey(const uint8_t* key) { SetCtxKey(m_Ctx, m_Key, key); }
void ECBDecryption::Decrypt(const uint8_t* in, uint8_t* out) { CipherRun(m_Ctx, in, 16, out); }

// The IV is encrypted twice: the first result is the CBC IV for the rest, the second goes out. As
// the intermediate IV sits in a local array, in and out may be the same buffer. Both keys must be
// set beforehand.
void TunnelEncryption::Encrypt(const uint8_t* in, uint8_t* out) {
  uint8_t iv[16];
  m_IVEncryption.Encrypt(in, iv);
  m_LayerEncryption.Encrypt(in + 16, TUNNEL_DATA_MSG_SIZE - 16, iv, out + 16);
  m_IVEncryption.Encrypt(iv, out);
}

// Mirrors the encryption: decrypting the incoming IV once gives the CBC IV that was used, and
// decrypting it again gives the original IV.
void TunnelDecryption::Decrypt(const uint8_t* in, uint8_t* out) {
  uint8_t iv[16];
  m_IVDecryption.Decrypt(in, iv);
  m_LayerDecryption.Decrypt(in + 16, TUNNEL_DATA_MSG_SIZE - 16, iv, out + 16);
  m_IVDecryption.Decrypt(iv, out);
}

// ---------------------------------------------------------------------------------------
// ChaCha20 and ChaCha20-Poly1305

void ChaCha20(const uint8_t* msg, size_t msgLen, const uint8_t* key, const uint8_t* nonce, uint8_t* out) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), ChaCha20Cipher(), nullptr, nullptr, nullptr) != 1) return;
  ChaCha20Run(ctx.get(), msg, msgLen, key, nonce, out);
}

// The cipher is selected once, and Encrypt then sets just key and nonce. Each call changes m_Ctx,
// so one object must not serve two threads at a time.
ChaCha20Context::ChaCha20Context() : m_Ctx(EVP_CIPHER_CTX_new()) {
  if (m_Ctx) EVP_EncryptInit_ex(m_Ctx, ChaCha20Cipher(), nullptr, nullptr, nullptr);
}
ChaCha20Context::~ChaCha20Context() { EVP_CIPHER_CTX_free(m_Ctx); }
void ChaCha20Context::Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* key, const uint8_t* nonce,
                              uint8_t* out) {
  ChaCha20Run(m_Ctx, msg, msgLen, key, nonce, out);
}

bool AEADChaCha20Poly1305(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                          const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), ChaCha20Poly1305Cipher(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
    return false;
  return encrypt ? AEADEncrypt(ctx.get(), msg, msgLen, ad, adLen, key, nonce, buf, len)
                 : AEADDecrypt(ctx.get(), msg, msgLen, ad, adLen, key, nonce, buf, len);
}

AEADChaCha20Poly1305Encryptor::AEADChaCha20Poly1305Encryptor() : m_Ctx(EVP_CIPHER_CTX_new()) {
  if (m_Ctx) EVP_EncryptInit_ex(m_Ctx, ChaCha20Poly1305Cipher(), nullptr, nullptr, nullptr);
}
AEADChaCha20Poly1305Encryptor::~AEADChaCha20Poly1305Encryptor() { EVP_CIPHER_CTX_free(m_Ctx); }

bool AEADChaCha20Poly1305Encryptor::Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                            const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len) {
  return m_Ctx && AEADEncrypt(m_Ctx, msg, msgLen, ad, adLen, key, nonce, buf, len);
}

// Encrypts several buffers as one message without associated data. The ciphertext is contiguous
// with the tag behind it, so out must hold the sum of the sizes plus 16: parts of 10 and 20 bytes
// land at offsets 0 and 10, the tag at 30.
bool AEADChaCha20Poly1305Encryptor::EncryptGather(const std::pair<const uint8_t*, size_t>* parts, size_t numParts,
                                                  const uint8_t* key, const uint8_t* nonce, uint8_t* out) {
  if (!m_Ctx || EVP_EncryptInit_ex(m_Ctx, nullptr, nullptr, key, nonce) != 1) return false;
  size_t written = 0;
  for (size_t i = 0; i < numParts; i++) {
    const auto& [p, l] = parts[i];
    if (!l) continue;
    int outl = 0;
    if (l > size_t(INT_MAX) || EVP_EncryptUpdate(m_Ctx, out + written, &outl, p, int(l)) != 1) return false;
    written += l;
  }
  int finl = 0;
  if (EVP_EncryptFinal_ex(m_Ctx, out + written, &finl) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(m_Ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + written) == 1;
}

AEADChaCha20Poly1305Decryptor::AEADChaCha20Poly1305Decryptor() : m_Ctx(EVP_CIPHER_CTX_new()) {
  if (m_Ctx) EVP_DecryptInit_ex(m_Ctx, ChaCha20Poly1305Cipher(), nullptr, nullptr, nullptr);
}
AEADChaCha20Poly1305Decryptor::~AEADChaCha20Poly1305Decryptor() { EVP_CIPHER_CTX_free(m_Ctx); }

bool AEADChaCha20Poly1305Decryptor::Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                            const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len) {
  return m_Ctx && AEADDecrypt(m_Ctx, msg, msgLen, ad, adLen, key, nonce, buf, len);
}

// ---------------------------------------------------------------------------------------
// HMAC-SHA256 and HKDF

HMACSHA256::~HMACSHA256() {
  OPENSSL_cleanse(&m_Inner, sizeof(m_Inner));
  OPENSSL_cleanse(&m_Outer, sizeof(m_Outer));
}

// Prepares both hash states up to the end of the key block, so one SetKey serves many Mac calls. A
// key longer than a block is replaced by its hash; a shorter one is padded with zeros.
bool HMACSHA256::SetKey(const uint8_t* key, size_t len) {
  uint8_t block[SHA256_BLOCK_SIZE] = {}, pad[SHA256_BLOCK_SIZE];
  if (len > SHA256_BLOCK_SIZE)
    Sha256Hash(key, len, block);
  else if (len)
    std::memcpy(block, key, len);
  for (size_t i = 0; i < SHA256_BLOCK_SIZE; i++) pad[i] = block[i] ^ 0x36;
  m_Inner.Reset();
  m_Inner.Update(pad, sizeof(pad));
  for (size_t i = 0; i < SHA256_BLOCK_SIZE; i++) pad[i] = block[i] ^ 0x5c;
  m_Outer.Reset();
  m_Outer.Update(pad, sizeof(pad));
  OPENSSL_cleanse(block, sizeof(block));
  OPENSSL_cleanse(pad, sizeof(pad));
  return true;
}

bool HMACSHA256::Mac(std::initializer_list<std::pair<const uint8_t*, size_t>> parts, uint8_t* out) {
  // Working on a copy leaves the keyed state ready for the next message.
  Sha256Hasher h = m_Inner;
  for (const auto& [p, l] : parts)
    if (l) h.Update(p, l);
  uint8_t inner[32];
  h.Final(inner);
  h = m_Outer;
  h.Update(inner, sizeof(inner));
  // out is written after the parts have been read, so it may alias one of them, as t does in
  // HKDFContext::Derive.
  h.Final(out);
  OPENSSL_cleanse(inner, sizeof(inner));
  OPENSSL_cleanse(&h, sizeof(h));
  return true;
}

namespace {

// HMAC-SHA256 of two independent lanes whose keys are 32 bytes and whose messages fit the
// last block (at most 55 bytes): the keyed states, then one block per lane for the inner and
// one for the outer hash, each pair compressed side by side.
struct HMACPairScratch {
  // inner and outer keep the keyed states, and work is the running one. KeyPair uses the four
  // blocks as inner and outer pad of lane 0, then of lane 1, whereas MacPair uses the first two as
  // one block per lane.
  uint32_t inner[2][8], outer[2][8], work[2][8];
  uint8_t blocks[4][SHA256_BLOCK_SIZE];
};

void KeyPair(HMACPairScratch& s, const uint8_t* keyA, const uint8_t* keyB) {
  const uint8_t* keys[2] = {keyA, keyB};
  for (int l = 0; l < 2; l++) {
    std::memset(s.blocks[2 * l], 0x36, SHA256_BLOCK_SIZE);
    std::memset(s.blocks[2 * l + 1], 0x5c, SHA256_BLOCK_SIZE);
    // A 32-byte key counts as padded with zeros to 64, so the second half of each block keeps the
    // bare pad value.
    for (int i = 0; i < 32; i++) {
      s.blocks[2 * l][i] ^= keys[l][i];
      s.blocks[2 * l + 1][i] ^= keys[l][i];
    }
    std::memcpy(s.inner[l], SHA256_IV, 32);
    std::memcpy(s.outer[l], SHA256_IV, 32);
  }
  uint32_t* const states[4] = {s.inner[0], s.outer[0], s.inner[1], s.outer[1]};
  const uint8_t* const blocks[4] = {s.blocks[0], s.blocks[1], s.blocks[2], s.blocks[3]};
  Sha256Compress4(states, blocks);
}

void MacPair(HMACPairScratch& s, const uint8_t* const msg[2], const size_t len[2], uint8_t* const out[2]) {
  uint32_t* const states[2] = {s.work[0], s.work[1]};
  const uint8_t* const blocks[2] = {s.blocks[0], s.blocks[1]};
  for (int l = 0; l < 2; l++) {
    std::memcpy(s.work[l], s.inner[l], 32);
    // The total length includes the key block that KeyPair has already compressed: a 33-byte
    // message is padded as one of 97 bytes.
    Sha256PadTail(msg[l], len[l], SHA256_BLOCK_SIZE + len[l], s.blocks[l]);
  }
  Sha256Compress2(states, blocks);
  for (int l = 0; l < 2; l++) {
    uint8_t digest[32];
    // The inner digest has to be taken out of work before the outer state overwrites it.
    Sha256StoreDigest(s.work[l], digest);
    Sha256PadTail(digest, sizeof(digest), SHA256_BLOCK_SIZE + sizeof(digest), s.blocks[l]);
    std::memcpy(s.work[l], s.outer[l], 32);
  }
  Sha256Compress2(states, blocks);
  for (int l = 0; l < 2; l++) Sha256StoreDigest(s.work[l], out[l]);
}

}  // namespace

// Gives what two separate 64-byte HKDF calls on these inputs would give, but compresses both lanes
// together. Each salt must point to 32 bytes.
void HKDF64Pair(const HKDFInput& a, const HKDFInput& b) {
  // Padding takes 9 bytes of a 64-byte block, an end mark and the bit length, so 55 remain. The
  // message for T2 also carries the 32-byte T1 and the counter, which leaves 22 for info.
  constexpr size_t kMaxKey = SHA256_BLOCK_SIZE - 9, kMaxInfo = SHA256_BLOCK_SIZE - 9 - 32 - 1;
  if ((a.key ? a.keyLen : 0) > kMaxKey || (b.key ? b.keyLen : 0) > kMaxKey || a.info.size() > kMaxInfo ||
      b.info.size() > kMaxInfo) {
    // a's result is held back until b has read its inputs (which may be a's output).
    uint8_t outA[64];
    HKDF(a.salt, a.key, a.keyLen, a.info, outA, 64);
    HKDF(b.salt, b.key, b.keyLen, b.info, b.out, 64);
    std::memcpy(a.out, outA, 64);
    OPENSSL_cleanse(outA, sizeof(outA));
    return;
  }
  const HKDFInput* in[2] = {&a, &b};
  struct {
    HMACPairScratch hmac;
    uint8_t salt[2][32], prk[2][32], msg[2][SHA256_BLOCK_SIZE], t1[2][32], t2[2][32];
  } s;
  size_t len[2];
  const uint8_t* msg[2] = {s.msg[0], s.msg[1]};
  for (int l = 0; l < 2; l++) {  // every input is read before any output is written
    std::memcpy(s.salt[l], in[l]->salt, 32);
    len[l] = in[l]->key ? in[l]->keyLen : 0;
    if (len[l]) std::memcpy(s.msg[l], in[l]->key, len[l]);
  }
  // Extract: PRK = HMAC(salt, key).
  KeyPair(s.hmac, s.salt[0], s.salt[1]);
  uint8_t* prk[2] = {s.prk[0], s.prk[1]};
  MacPair(s.hmac, msg, len, prk);
  // Expand: T1 = HMAC(PRK, info | 1), T2 = HMAC(PRK, T1 | info | 2).
  KeyPair(s.hmac, s.prk[0], s.prk[1]);
  uint8_t* t1[2] = {s.t1[0], s.t1[1]};
  for (int l = 0; l < 2; l++) {
    const size_t n = in[l]->info.size();
    if (n) std::memcpy(s.msg[l], in[l]->info.data(), n);
    s.msg[l][n] = 1;
    len[l] = n + 1;
  }
  MacPair(s.hmac, msg, len, t1);
  uint8_t* t2[2] = {s.t2[0], s.t2[1]};
  for (int l = 0; l < 2; l++) {
    const size_t n = in[l]->info.size();
    std::memcpy(s.msg[l], s.t1[l], 32);
    if (n) std::memcpy(s.msg[l] + 32, in[l]->info.data(), n);
    s.msg[l][32 + n] = 2;
    len[l] = 32 + n + 1;
  }
  MacPair(s.hmac, msg, len, t2);
  for (int l = 0; l < 2; l++) {
    std::memcpy(in[l]->out, s.t1[l], 32);
    std::memcpy(in[l]->out + 32, s.t2[l], 32);
  }
  OPENSSL_cleanse(&s, sizeof(s));
}

// An outLen above 8160 is logged and leaves out unwritten. info is read again in each round, so
// out must not overlap it.
void HKDFContext::Derive(const uint8_t* salt, size_t saltLen, const uint8_t* key, size_t keyLen,
                         std::string_view info, uint8_t* out, size_t outLen) {
  // The round counter is one byte starting at 1, which allows 255 rounds of 32 bytes. At the full
  // length i wraps to 0 only after done has reached outLen, so the loop still ends.
  constexpr size_t kMaxOutput = 255 * 32;
  static const uint8_t zeroSalt[32] = {};
  if (outLen > kMaxOutput) {
    LogPrint(eLogError, "HKDF: Derivation failed");
    return;
  }
  if (!salt || !saltLen) {  // RFC 5869: an absent salt is HashLen zero bytes
    salt = zeroSalt;
    saltLen = sizeof(zeroSalt);
  }
  if (!key) keyLen = 0;
  // Extract: the whole PRK is formed before out (which may alias salt or key) is written.
  uint8_t prk[32], t[32];
  bool ok = m_HMAC.SetKey(salt, saltLen) && m_HMAC.Mac({{key, keyLen}}, prk) && m_HMAC.SetKey(prk, sizeof(prk));
  const auto* infoData = reinterpret_cast<const uint8_t*>(info.data());
  size_t done = 0;
  for (uint8_t i = 1; ok && done < outLen; i++) {  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i)
    ok = m_HMAC.Mac({{t, i > 1 ? sizeof(t) : 0}, {infoData, info.size()}, {&i, 1}}, t);
    // The last round may be cut short: 80 bytes are taken as 32, 32 and 16.
    const size_t n = std::min(sizeof(t), outLen - done);
    if (ok) std::memcpy(out + done, t, n);
    done += n;
  }
  if (!ok) LogPrint(eLogError, "HKDF: Derivation failed");
  OPENSSL_cleanse(prk, sizeof(prk));
  OPENSSL_cleanse(t, sizeof(t));
}

void HKDFContext::Derive(const uint8_t* salt, const uint8_t* key, size_t keyLen, std::string_view info,
                         uint8_t* out, size_t outLen) {
  Derive(salt, 32, key, keyLen, info, out, outLen);
}

namespace {
// One context per thread lets the free HKDF functions share nothing and need no lock.
HKDFContext& ThreadHKDF() {
  thread_local HKDFContext ctx;
  return ctx;
}
}  // namespace

void HKDF(const uint8_t* salt, size_t saltLen, const uint8_t* key, size_t keyLen, std::string_view info,
          uint8_t* out, size_t outLen) {
  ThreadHKDF().Derive(salt, saltLen, key, keyLen, info, out, outLen);
}

void HKDF(const uint8_t* salt, const uint8_t* key, size_t keyLen, std::string_view info, uint8_t* out,
          size_t outLen) {
  ThreadHKDF().Derive(salt, 32, key, keyLen, info, out, outLen);
}

// ---------------------------------------------------------------------------------------
// Noise

void NoiseSymmetricState::MixHash(const uint8_t* data, size_t len) {
  MixHash({{data, len}});
}

// The new hash is the SHA-256 of the old one followed by the buffers. Their order matters, but not
// how the data is split within one call: two halves give the same hash as the whole.
void NoiseSymmetricState::MixHash(const std::vector<std::pair<const uint8_t*, size_t>>& bufs) {
  Sha256Hasher h;
  h.Update(m_H, 32);
  for (const auto& [p, l] : bufs)
    if (l) h.Update(p, l);
  h.Final(m_H);
}

// HKDF turns the chaining key and the shared secret into 64 bytes: the next chaining key, then the
// cipher key. Writing over the salt works because HKDF has finished with it by then. The nonce
// counter restarts because the key is new.
void NoiseSymmetricState::MixKey(const uint8_t* sharedSecret) {
  HKDF(m_CK, sharedSecret, 32, "", m_CK, 64);
  m_N = 0;
}

namespace {
// Four zero bytes, then n in little-endian order: n = 258 gives 2 in byte 4 and 1 in byte 5.
void NoiseNonce(uint64_t n, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(n >> (8 * i));
}
}  // namespace

// m_H goes in as associated data, which binds the message to the handshake so far. It is not
// updated here, so mixing in the ciphertext is up to the caller. out needs len + 16 bytes.
bool NoiseSymmetricState::Encrypt(const uint8_t* in, uint8_t* out, size_t len) {
  uint8_t nonce[12];
  NoiseNonce(m_N, nonce);
  if (!AEADChaCha20Poly1305(in, len, m_H, 32, GetK(), nonce, out, len + 16, true)) return false;
  m_N++;
  return true;
}

// len excludes the tag that follows the ciphertext. A failed decryption leaves m_N unchanged, so
// another message can be tried with the same state.
bool NoiseSymmetricState::Decrypt(const uint8_t* in, uint8_t* out, size_t len) {
  uint8_t nonce[12];
  NoiseNonce(m_N, nonce);
  if (!AEADChaCha20Poly1305(in, len, m_H, 32, GetK(), nonce, out, len, false)) return false;
  m_N++;
  return true;
}

// ck and hh are the protocol's start values, and the 32 bytes of pub are mixed into the hash. Only
// the first 32 bytes of m_CK are set, so MixKey has to run before Encrypt or Decrypt.
void InitNoiseState(NoiseSymmetricState& state, const uint8_t* ck, const uint8_t* hh, const uint8_t* pub) {
  std::memcpy(state.m_CK, ck, 32);
  std::memcpy(state.m_H, hh, 32);
  state.MixHash(pub, 32);
  state.m_N = 0;
}

void InitNoiseNState(NoiseSymmetricState& state, const uint8_t* pub) { InitFromProtocol(state, eNoiseN, pub); }
void InitNoiseStateNTCP2(NoiseSymmetricState& state, const uint8_t* pub) {
  InitFromProtocol(state, eNoiseNTCP2, pub);
}
void InitNoiseStateSSU2(NoiseSymmetricState& state, const uint8_t* pub) { InitFromProtocol(state, eNoiseSSU2, pub); }
void InitNoiseStateRatchet(NoiseSymmetricState& state, const uint8_t* pub) {
  InitFromProtocol(state, eNoiseRatchet, pub);
}

// Crypto types 5, 6 and 7 select ML-KEM-512, 768 and 1024: type 6 gives offset 1 and so the 768
// protocol. Other values leave state as it was.
void InitNoiseStateRatchetMLKEM(NoiseSymmetricState& state, uint16_t cryptoType, const uint8_t* pub) {
  if (cryptoType >= 5 && cryptoType <= 7)
    InitFromProtocol(state, NoiseProtocol(eNoiseRatchetMLKEM512 + (cryptoType - 5)), pub);
}
void InitNoiseStateNTCP2MLKEM(NoiseSymmetricState& state, uint16_t cryptoType, const uint8_t* pub) {
  if (cryptoType >= 5 && cryptoType <= 7)
    InitFromProtocol(state, NoiseProtocol(eNoiseNTCP2MLKEM512 + (cryptoType - 5)), pub);
}
// SSU2 has two ML-KEM entries, so the range ends at 6; type 7 would give eNumNoiseProtocols, an
// index past the table.
void InitNoiseStateSSU2MLKEM(NoiseSymmetricState& state, uint16_t cryptoType, const uint8_t* pub) {
  if (cryptoType >= 5 && cryptoType <= 6)
    InitFromProtocol(state, NoiseProtocol(eNoiseSSU2MLKEM512 + (cryptoType - 5)), pub);
}

}  // namespace crypto
}  // namespace i2p
