/*
 * Checks the crypto primitives from the bottom up: AES and the tunnel layer, ChaCha20 and its
 * Poly1305 form, HKDF and HMAC, the group constants, then ElGamal, ECIES and DSA. Results are
 * compared with published vectors or with a second computation made through OpenSSL. Where a
 * one-shot function and a reusable context both exist, the two are run on the same input, so state
 * left over from an earlier call shows up as a difference. The ElGamal tests share a global
 * precomputed table, which has to be built before use and destroyed afterwards.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/CryptoTestUtil.h"

using namespace i2p::crypto;
using zorv_test::Bytes;
using zorv_test::CaptureLog;
using zorv_test::Hex;
using zorv_test::ToHex;

namespace {

// ---------------------------------------------------------------------------------------
// AES-256

struct AesVector {
  const char* name;
  const char* key;
  const char* iv;  // empty for ECB
  // Whole 16-byte blocks, one in the FIPS 197 entry and four in the others, as no padding is added
  // in either mode.
  const char* plain;
  const char* cipher;
};

// FIPS 197 C.3 and SP 800-38A F.1.5 (ECB-AES256) and F.2.5 (CBC-AES256); the CBC entry is
// also decrypted from its listed ciphertext (F.2.6).
const AesVector kAesVectors[] = {
    {"FIPS197-C3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP800-38A-F.1.5", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f"
     "9b17ad2b417be66c3710",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9"
     "f3ff067d8d8f9e24ecc7"},
    {"SP800-38A-F.2.5", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f"
     "9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39b"
     "e9fcda6c19078c6a9d1b"},
};

TEST(Aes, StandardVectors) {
  for (const auto& v : kAesVectors) {
    SCOPED_TRACE(v.name);
    auto key = Hex(v.key), iv = Hex(v.iv), plain = Hex(v.plain), cipher = Hex(v.cipher);
    std::vector<uint8_t> out(plain.size()), back(plain.size());
    // The empty IV selects the mode: such entries go through the ECB objects, the others through
    // the CBC objects.
    if (iv.empty()) {
      ECBEncryption enc;
      ECBDecryption dec;
      enc.SetKey(key.data());
      dec.SetKey(key.data());
      // The ECB objects take one block per call, so a 64-byte vector needs four rounds, at offsets
      // 0, 16, 32 and 48.
      for (size_t off = 0; off < plain.size(); off += 16) {
        enc.Encrypt(plain.data() + off, out.data() + off);
        dec.Decrypt(out.data() + off, back.data() + off);
      }
    } else {
      CBCEncryption enc;
      CBCDecryption dec;
      enc.SetKey(key.data());
      dec.SetKey(key.data());
      enc.Encrypt(plain.data(), plain.size(), iv.data(), out.data());
      dec.Decrypt(out.data(), out.size(), iv.data(), back.data());
      // Decrypting our own output could hide a mistake made alike in both directions. The listed
      // ciphertext comes from outside and rules that out.
      std::vector<uint8_t> fromListed(cipher.size());
      dec.Decrypt(cipher.data(), cipher.size(), iv.data(), fromListed.data());
      EXPECT_EQ(fromListed, plain);
    }
    EXPECT_EQ(ToHex(out), v.cipher);
    EXPECT_EQ(back, plain);
  }
}

TEST(Aes, CbcContextReusedWithNewIvAndInPlace) {
  // A kept context must restart the chain at every call: the second call with the same IV
  // gives the same output, and encryption in place gives the same bytes.
  const auto& v = kAesVectors[2];
  auto key = Hex(v.key), iv = Hex(v.iv), plain = Hex(v.plain);
  CBCEncryption enc;
  enc.SetKey(key.data());
  std::vector<uint8_t> a(plain.size()), b = plain;
  enc.Encrypt(plain.data(), plain.size(), iv.data(), a.data());
  // Source and target are one buffer, so each plaintext block has to be read before its ciphertext
  // replaces it. This is also the second call on the context, which must start from iv again and
  // not from the last block of the first call.
  enc.Encrypt(b.data(), b.size(), iv.data(), b.data());
  EXPECT_EQ(ToHex(a), v.cipher);
  EXPECT_EQ(a, b);
}

// Tunnel layer: checked against the composition of the raw AES modes and undone by
// TunnelDecryption, IV included, also in place.
TEST(Aes, TunnelLayerMatchesDefinitionAndDecrypts) {
  uint8_t layerKey[32], ivKey[32];
  RAND_bytes(layerKey, 32);
  RAND_bytes(ivKey, 32);
  // The first 16 bytes are the IV and the following 1008 are the body, which is 63 AES blocks, so
  // nothing needs padding.
  std::vector<uint8_t> in(TUNNEL_DATA_MSG_SIZE), out(TUNNEL_DATA_MSG_SIZE);
  RAND_bytes(in.data(), int(in.size()));

  TunnelEncryption enc;
  enc.SetKeys(layerKey, ivKey);
  enc.Encrypt(in.data(), out.data());

  // Independent composition: IV' = E(IV); body = CBC(IV'); new IV = E(IV').
  auto ecb = [&](const uint8_t* block, uint8_t* res) {
    // A whole block goes in, so EVP_EncryptUpdate delivers all 16 bytes at once and no final call
    // is needed.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, ivKey, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, res, &l, block, 16);
    EVP_CIPHER_CTX_free(c);
  };
  uint8_t iv1[16], iv2[16];
  // The IV is encrypted twice under ivKey. iv1 starts the CBC chain of the body and is not part of
  // the output; the output carries iv2, from which a receiver with ivKey gets back to iv1 and then
  // to the original IV.
  ecb(in.data(), iv1);
  ecb(iv1, iv2);
  std::vector<uint8_t> body(1008);
  {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l = 0;
    // The body uses layerKey, while both IV steps use ivKey; the keys are random and separate, so
    // an implementation that mixed them up would fail the comparisons below.
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, layerKey, iv1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, body.data(), &l, in.data() + 16, 1008);
    EVP_CIPHER_CTX_free(c);
  }
  EXPECT_EQ(ToHex(out.data(), 16), ToHex(iv2, 16));
  EXPECT_EQ(ToHex(out.data() + 16, 1008), ToHex(body));

  TunnelDecryption dec;
  dec.SetKeys(layerKey, ivKey);
  std::vector<uint8_t> back(TUNNEL_DATA_MSG_SIZE);
  dec.Decrypt(out.data(), back.data());
  EXPECT_EQ(back, in);

  std::vector<uint8_t> inplace = in;
  // In place, the IV's 16 bytes are overwritten as well, so iv1 has to be kept somewhere else
  // until the body is done. Decryption in place has the same need.
  enc.Encrypt(inplace.data(), inplace.data());
  EXPECT_EQ(inplace, out);
  dec.Decrypt(inplace.data(), inplace.data());
  EXPECT_EQ(inplace, in);
}

// ---------------------------------------------------------------------------------------
// ChaCha20 (RFC 8439). Our ChaCha20 always starts at block counter 1.

struct ChaChaVector {
  const char* name;
  const char* key;
  const char* nonce;
  // A std::string rather than a pointer because two of the entries build it at start-up: 128
  // digits '0', for example, are 64 zero bytes.
  std::string plain;  // hex
  const char* cipher;
};

// ChaCha20 takes no start counter, so a vector can be used here if its counter is 1; one with
// another counter would give a different key stream.
const ChaChaVector kChaChaVectors[] = {
    // 2.3.2: the key-stream block with counter 1 (encryption of 64 zero bytes)
    {"2.3.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000090000004a00000000",
     std::string(128, '0'),
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de16"
     "4eb9cbd083e8a2503c4e"},
    // 2.4.2: "Ladies and Gentlemen ..."
    {"2.4.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000000000004a00000000",
     ToHex(Bytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                 "sunscreen would be it.")),
     "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e651"
     "52ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eed"
     "f2785e42874d"},
    // A.2 test vector 2 (counter 1)
    {"A.2#2", "0000000000000000000000000000000000000000000000000000000000000001", "000000000000000000000002",
     "416e79207375626d697373696f6e20746f20746865204945544620696e74656e6465642062792074686520436f6e7472696275746f"
     "7220666f72207075626c69636174696f6e20617320616c6c206f722070617274206f6620616e204945544620496e7465726e65742d"
     "4472616674206f722052464320616e6420616e792073746174656d656e74206d6164652077697468696e2074686520636f6e746578"
     "74206f6620616e204945544620616374697669747920697320636f6e7369646572656420616e20224945544620436f6e7472696275"
     "74696f6e222e20537563682073746174656d656e747320696e636c756465206f72616c2073746174656d656e747320696e20494554"
     "462073657373696f6e732c2061732077656c6c206173207772697474656e20616e6420656c656374726f6e696320636f6d6d756e69"
     "636174696f6e73206d61646520617420616e792074696d65206f7220706c6163652c207768696368206172652061646472657373656420746f",
     "a3fbf07df3fa2fde4f376ca23e82737041605d9f4f4f57bd8cff2c1d4b7955ec2a97948bd3722915c8f3d337f7d370050e9e96d647b7"
     "c39f56e031ca5eb6250d4042e02785ececfa4b4bb5e8ead0440e20b6e8db09d881a7c6132f420e52795042bdfa7773d8a9051447b329"
     "1ce1411c680465552aa6c405b7764d5e87bea85ad00f8449ed8f72d0d662ab052691ca66424bc86d2df80ea41f43abf937d3259dc4b2"
     "d0dfb48a6c9139ddd7f76966e928e635553ba76c5c879d7b35d49eb2e62b0871cdac638939e25e8a1e0ef9d5280fa8ca328b351c3c76"
     "5989cbcf3daa8b6ccc3aaf9f3979c92b3720fc88dc95ed84a1be059c6499b9fda236e7e818b04b0bc39c1e876b193bfe5569753f8812"
     "8cc08aaa9b63d1a16f80ef2554d7189c411f5869ca52c5b83fa36ff216b9c1d30062bebcfd2dc5bce0911934fda79a86f6e698ced759"
     "c3ff9b6477338f3da4f9cd8514ea9982ccafb341b2384dd902f3d1ab7ac61dd29c6f21ba5b862f3730e37cfdc4fd806c22f221"},
};

TEST(ChaCha20, Rfc8439Vectors) {
  ChaCha20Context ctx;  // one kept context across all vectors
  for (const auto& v : kChaChaVectors) {
    SCOPED_TRACE(v.name);
    auto key = Hex(v.key), nonce = Hex(v.nonce), plain = Hex(v.plain);
    std::vector<uint8_t> out(plain.size()), out2(plain.size());
    ChaCha20(plain.data(), plain.size(), key.data(), nonce.data(), out.data());
    EXPECT_EQ(ToHex(out), v.cipher);
    // Key and nonce come with each call, so ctx must replace everything it kept from the vector
    // before, including any unused rest of a key-stream block.
    ctx.Encrypt(plain.data(), plain.size(), key.data(), nonce.data(), out2.data());
    EXPECT_EQ(out2, out);
    // the stream cipher is its own inverse
    ChaCha20(out.data(), out.size(), key.data(), nonce.data(), out.data());
    EXPECT_EQ(out, plain);
  }
}

// ---------------------------------------------------------------------------------------
// ChaCha20-Poly1305 (RFC 8439 2.8.2 and A.5)

struct AeadVector {
  const char* name;
  const char* key;
  const char* nonce;
  // Associated data is authenticated but not encrypted: it influences the tag and appears nowhere
  // in the output.
  const char* ad;
  std::string plain;  // hex
  const char* cipher;
  // 16 bytes, placed directly behind the ciphertext in the sealed form.
  const char* tag;
};

const AeadVector kAeadVectors[] = {
    {"2.8.2", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     ToHex(Bytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                 "sunscreen would be it.")),
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
     "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
     "86cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
    {"A.5", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000102030405060708",
     "f33388860000000000004e91",
     "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f722061206d6178696d"
     "756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c207265706c616365642c206f72206f6273"
     "6f6c65746564206279206f7468657220646f63756d656e747320617420616e792074696d652e20497420697320696e617070726f70"
     "726961746520746f2075736520496e7465726e65742d447261667473206173207265666572656e6365206d6174657269616c206f72"
     "20746f2063697465207468656d206f74686572207468616e206173202fe2809c776f726b20696e2070726f67726573732e2fe2809d",
     "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b"
     "0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e"
     "2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf45"
     "34d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a10"
     "73a6727627097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b",
     "eead9d67890cbb22392336fea1851f38"},
};

TEST(ChaCha20Poly1305, Rfc8439Vectors) {
  AEADChaCha20Poly1305Encryptor encryptor;  // kept contexts, reused across the vectors
  AEADChaCha20Poly1305Decryptor decryptor;
  for (const auto& v : kAeadVectors) {
    SCOPED_TRACE(v.name);
    auto key = Hex(v.key), nonce = Hex(v.nonce), ad = Hex(v.ad), plain = Hex(v.plain);
    const std::string expected = std::string(v.cipher) + v.tag;
    // Sealing needs room for the tag: the 114-byte text of 2.8.2 becomes 130 bytes.
    std::vector<uint8_t> out(plain.size() + 16), out2(plain.size() + 16);
    // The last argument picks the direction: true seals, false checks the tag and opens.
    ASSERT_TRUE(AEADChaCha20Poly1305(plain.data(), plain.size(), ad.data(), ad.size(), key.data(), nonce.data(),
                                     out.data(), out.size(), true));
    EXPECT_EQ(ToHex(out), expected);
    ASSERT_TRUE(encryptor.Encrypt(plain.data(), plain.size(), ad.data(), ad.size(), key.data(), nonce.data(),
                                  out2.data(), out2.size()));
    EXPECT_EQ(out2, out);

    auto sealed = Hex(expected);
    std::vector<uint8_t> back(plain.size()), back2(plain.size());
    // When opening, the length passed is that of the ciphertext without its tag, although sealed
    // holds 16 bytes more; the tag is read from just behind that length. The output needs room for
    // the plaintext only.
    EXPECT_TRUE(AEADChaCha20Poly1305(sealed.data(), plain.size(), ad.data(), ad.size(), key.data(), nonce.data(),
                                     back.data(), back.size(), false));
    EXPECT_EQ(back, plain);
    EXPECT_TRUE(decryptor.Decrypt(sealed.data(), plain.size(), ad.data(), ad.size(), key.data(), nonce.data(),
                                  back2.data(), back2.size()));
    EXPECT_EQ(back2, plain);
  }
}

TEST(ChaCha20Poly1305, TamperingAndShortBuffersFail) {
  const auto& v = kAeadVectors[0];
  auto key = Hex(v.key), nonce = Hex(v.nonce), ad = Hex(v.ad), plain = Hex(v.plain);
  auto sealed = Hex(std::string(v.cipher) + v.tag);
  const size_t n = plain.size();
  std::vector<uint8_t> out(n);
  AEADChaCha20Poly1305Decryptor decryptor;

  struct Case {
    const char* what;
    size_t byte;  // index into sealed to flip, or npos for AD
  };
  // The tag starts at index n, so with n = 114 it covers bytes 114 to 129. The cases touch both of
  // its ends, the first ciphertext byte and the associated data, since a change in any of them
  // must fail the check.
  const Case cases[] = {{"tag first byte", n}, {"tag last byte", n + 15}, {"ciphertext", 0}, {"ad", std::string::npos}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh copies in each round, so that exactly one bit differs from the valid message.
    auto s = sealed;
    auto a = ad;
    if (c.byte == std::string::npos)
      a[0] ^= 1;
    else
      s[c.byte] ^= 0x80;
    EXPECT_FALSE(AEADChaCha20Poly1305(s.data(), n, a.data(), a.size(), key.data(), nonce.data(), out.data(),
                                      out.size(), false));
    EXPECT_FALSE(decryptor.Decrypt(s.data(), n, a.data(), a.size(), key.data(), nonce.data(), out.data(), out.size()));
  }
  // the kept decryptor still works after the failures
  EXPECT_TRUE(decryptor.Decrypt(sealed.data(), n, ad.data(), ad.size(), key.data(), nonce.data(), out.data(), n));
  EXPECT_EQ(out, plain);

  // outputs that are too short
  std::vector<uint8_t> big(n + 16);
  // The buffer itself is large enough; it is the stated length that is one short. Sealing needs n
  // + 16 bytes and opening needs n, so n + 15 and n - 1 are the largest lengths that must be
  // refused.
  EXPECT_FALSE(AEADChaCha20Poly1305(plain.data(), n, ad.data(), ad.size(), key.data(), nonce.data(), big.data(),
                                    n + 15, true));
  EXPECT_FALSE(AEADChaCha20Poly1305(sealed.data(), n, ad.data(), ad.size(), key.data(), nonce.data(), big.data(),
                                    n - 1, false));
}

TEST(ChaCha20Poly1305, InPlaceAndWithoutAssociatedData) {
  uint8_t key[32], nonce[12];
  RAND_bytes(key, 32);
  RAND_bytes(nonce, 12);
  std::vector<uint8_t> msg(1000);
  RAND_bytes(msg.data(), int(msg.size()));
  std::vector<uint8_t> buf = msg;
  // The tag is written behind the message in the same buffer, so the room for it has to exist
  // before the call.
  buf.resize(msg.size() + 16);
  // A null pointer with length 0 stands for no associated data.
  ASSERT_TRUE(AEADChaCha20Poly1305(buf.data(), msg.size(), nullptr, 0, key, nonce, buf.data(), buf.size(), true));
  EXPECT_NE(std::vector<uint8_t>(buf.begin(), buf.begin() + 1000), msg);
  ASSERT_TRUE(AEADChaCha20Poly1305(buf.data(), msg.size(), nullptr, 0, key, nonce, buf.data(), msg.size(), false));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1000), msg);
}

// Parts read from elsewhere and parts already in place in the output, of lengths that split
// ChaCha20's 64-byte blocks anywhere: the same bytes and tag as the whole message at once.
TEST(ChaCha20Poly1305, EncryptGatherIsOneContinuousMessage) {
  uint8_t key[32], nonce[12];
  RAND_bytes(key, 32);
  RAND_bytes(nonce, 12);
  struct Case {
    // Zero-length parts are included on purpose. In {0, 1, 63, 65, 0} the parts start at 0, 0, 1,
    // 64 and 129: the third one completes the first 64-byte block, and the fourth ends one byte
    // into the third block, so the key stream must carry on across part borders.
    std::vector<size_t> lengths;  // the parts; odd positions come from outside the output
  } cases[] = {{{12, 4000, 12, 16372, 40}}, {{0, 1, 63, 65, 0}}, {{3, 64}}, {{500}}, {{12, 2000, 0}}};
  for (const auto& c : cases) {
    size_t total = 0;
    for (size_t l : c.lengths) total += l;
    std::vector<uint8_t> msg(total);
    RAND_bytes(msg.data(), int(msg.size()));
    std::vector<uint8_t> whole(total + 16);
    ASSERT_TRUE(AEADChaCha20Poly1305(msg.data(), total, nullptr, 0, key, nonce, whole.data(), whole.size(), true));
    std::vector<uint8_t> out(total + 16, 0), outside(msg);  // the outside parts at the same offsets in a copy
    std::vector<std::pair<const uint8_t*, size_t>> parts;
    size_t offset = 0;
    for (size_t i = 0; i < c.lengths.size(); i++) {
      if (i % 2 == 0) {
        // An in-place part must already lie at the offset it has in the whole message, since it is
        // encrypted where it stands. Gaps for the outside parts stay zero until EncryptGather
        // fills them.
        std::memcpy(out.data() + offset, msg.data() + offset, c.lengths[i]);  // in place
        parts.emplace_back(out.data() + offset, c.lengths[i]);
      } else
        parts.emplace_back(outside.data() + offset, c.lengths[i]);
      offset += c.lengths[i];
    }
    AEADChaCha20Poly1305Encryptor enc;
    // No output length is passed, so the caller must provide the sum of the part lengths plus 16
    // bytes for the tag, as out does here.
    ASSERT_TRUE(enc.EncryptGather(parts.data(), parts.size(), key, nonce, out.data()));
    EXPECT_EQ(out, whole) << c.lengths.size() << " parts, " << total << " bytes";
    EXPECT_EQ(outside, msg) << "the outside parts are only read";
  }
}

// ---------------------------------------------------------------------------------------
// HKDF-SHA256 (RFC 5869 A.1 to A.3)

struct HkdfVector {
  const char* name;
  const char* ikm;
  // Empty in A.3, where RFC 5869 puts 32 zero bytes in its place.
  const char* salt;
  const char* info;
  // Output comes in 32-byte HMAC blocks: 42 bytes take two blocks with 10 bytes used of the
  // second, and 82 take three with 18 used of the last.
  size_t len;
  const char* okm;
};

const HkdfVector kHkdfVectors[] = {
    {"A.1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"A.2",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637"
     "38393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919293949596"
     "9798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7"
     "e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     82,
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
     "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"A.3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(Hkdf, Rfc5869Vectors) {
  for (const auto& v : kHkdfVectors) {
    SCOPED_TRACE(v.name);
    auto ikm = Hex(v.ikm), salt = Hex(v.salt), info = Hex(v.info);
    std::vector<uint8_t> out(v.len);
    HKDF(salt.data(), salt.size(), ikm.data(), ikm.size(),
         std::string_view(reinterpret_cast<const char*>(info.data()), info.size()), out.data(), out.size());
    EXPECT_EQ(ToHex(out), v.okm);
  }
}

// RFC 5869 expand step written out with HMAC, for keys the vectors do not cover.
std::vector<uint8_t> Expand(const uint8_t* prk, const std::string& info, size_t len) {
  // t is the previous block T(i-1), empty in the first round, and each round hashes t, info and
  // the counter byte. For len = 64 that is two rounds. One counter byte limits len to 255 * 32 =
  // 8160; beyond that i would wrap to 0 and repeat.
  std::vector<uint8_t> okm, t;
  for (uint8_t i = 1; okm.size() < len; i++) {
    std::vector<uint8_t> m = t;
    m.insert(m.end(), info.begin(), info.end());
    m.push_back(i);
    uint8_t block[32];
    unsigned int bl = 32;
    HMAC(EVP_sha256(), prk, 32, m.data(), m.size(), block, &bl);
    t.assign(block, block + 32);
    okm.insert(okm.end(), block, block + 32);
  }
  // The last block may overshoot, as with len = 33, where 64 bytes were produced; the surplus is
  // cut off.
  okm.resize(len);
  return okm;
}

TEST(Hkdf, EmptyKeyIsExpandWithHmacOfEmptyMessage) {
  uint8_t salt[32];
  RAND_bytes(salt, 32);
  uint8_t prk[32];
  unsigned int pl = 32;
  // The extract step is HMAC with the salt as key and the input key as message, so an empty input
  // key means the HMAC of an empty message.
  HMAC(EVP_sha256(), salt, 32, nullptr, 0, prk, &pl);
  for (std::string info : {"", "SessionReplyTags", "AttachPayloadKDF"}) {
    SCOPED_TRACE(info);
    auto expected = Expand(prk, info, 64);
    std::vector<uint8_t> a(64), b(64);
    HKDF(salt, nullptr, 0, info, a.data(), a.size());
    HKDF(salt, prk, 0, info, b.data(), b.size());  // a present but empty key counts as absent
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
  }
}

TEST(Hkdf, KeptContextForgetsPreviousParameters) {
  // Alternate info present / absent and key present / absent on one context; every result
  // must equal a fresh one-shot derivation.
  HKDFContext ctx;
  uint8_t salt[32], ikm[32];
  RAND_bytes(salt, 32);
  RAND_bytes(ikm, 32);
  struct Step {
    bool key;
    const char* info;
  };
  // The rows move between all four combinations of key and info, so a value that stayed in the
  // context after being left out would change the next result.
  const Step steps[] = {{true, "KDFDHRatchetStep"}, {true, ""}, {false, "TagAndKeyGenKeys"}, {false, ""},
                        {true, "x"},                {false, "KDFDHRatchetStep"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key ? "key " : "no key ") + s.info);
    std::vector<uint8_t> a(64), b(64);
    ctx.Derive(salt, s.key ? ikm : nullptr, s.key ? 32 : 0, s.info, a.data(), a.size());
    HKDF(salt, s.key ? ikm : nullptr, s.key ? 32 : 0, s.info, b.data(), b.size());
    EXPECT_EQ(a, b);
    // A new salt for each step gives a new expected result, so output repeated from the step
    // before cannot pass.
    salt[0]++;
  }
}

TEST(Hkdf, ThirtyTwoByteSaltFormEqualsGeneralForm) {
  uint8_t salt[32], ikm[40];
  RAND_bytes(salt, 32);
  RAND_bytes(ikm, 40);
  // 48 bytes are one full HMAC block and half of a second, so the comparison also covers a cut
  // last block.
  std::vector<uint8_t> a(48), b(48);
  // This form takes no salt length and reads 32 bytes from the pointer, so shorter salts must use
  // the general form below.
  HKDF(salt, ikm, sizeof(ikm), "info", a.data(), a.size());
  HKDF(salt, 32, ikm, sizeof(ikm), "info", b.data(), b.size());
  EXPECT_EQ(a, b);
}

// OpenSSL's own HKDF, the reference for lengths the RFC vectors do not reach.
std::vector<uint8_t> ReferenceHkdf(const std::vector<uint8_t>& salt, const std::vector<uint8_t>& ikm,
                                   const std::string& info, size_t len) {
  std::vector<uint8_t> out(len);
  const std::vector<uint8_t> zero(32, 0);
  // An empty salt becomes 32 zero bytes, the RFC's default for SHA-256, which also means s.data()
  // is not null in the calls below.
  const auto& s = salt.empty() ? zero : salt;
  if (ikm.empty()) {  // OpenSSL wants a key: extract by hand, then its expand step
    uint8_t prk[32];
    unsigned int pl = 32;
    HMAC(EVP_sha256(), s.data(), int(s.size()), nullptr, 0, prk, &pl);
    return Expand(prk, info, len);
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t outLen = len;
  // The calls must run in this order, and the chain stops at the first one that does not return 1.
  // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. A failed
  // derivation is thus recorded, and the caller still gets a vector of the right length.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), s.data(), int(s.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), int(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const uint8_t*>(info.data()), int(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &outLen) != 1)
    ADD_FAILURE() << "reference HKDF failed";
  return out;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  // For n = 0 the vector stays empty and its data() may be null, so tests that pass length 0 also
  // try a possibly null pointer.
  if (n) RAND_bytes(v.data(), int(n));
  return v;
}

TEST(Hkdf, MatchesReferenceAcrossLengths) {
  // Salts and keys around the 64-byte HMAC block (longer keys are hashed first), infos that
  // push T(i-1) | info | i over one SHA-256 block, outputs around the 32-byte step.
  const size_t saltLens[] = {0, 13, 32, 64, 65, 80, 200};
  const size_t keyLens[] = {0, 1, 32, 64, 100};
  // From the second round on, a hash message is 32 bytes of T(i-1), the info and one counter byte,
  // and SHA-256 adds at least 9 bytes of padding. 22 bytes of info would fill a 64-byte block
  // exactly, so 16 fits in one block and 23 spills into a second.
  const size_t infoLens[] = {0, 16, 23, 24, 70, 300};
  // The last entry is 8160 bytes, the longest output HKDF-SHA256 allows, where the counter byte
  // reaches 255.
  const size_t outLens[] = {1, 31, 32, 33, 64, 100, 255 * 32};
  HKDFContext ctx;
  for (size_t saltLen : saltLens)
    for (size_t keyLen : keyLens)
      for (size_t infoLen : infoLens) {
        // Drawn once for each salt, key and info length, so the output lengths below ask for
        // prefixes of one and the same stream.
        const auto salt = RandomBytes(saltLen), ikm = RandomBytes(keyLen);
        std::string info(infoLen, '\0');
        for (auto& c : info) c = char('a' + std::rand() % 26);
        for (size_t outLen : outLens) {
          SCOPED_TRACE("salt " + std::to_string(saltLen) + " key " + std::to_string(keyLen) + " info " +
                       std::to_string(infoLen) + " out " + std::to_string(outLen));
          const auto expected = ReferenceHkdf(salt, ikm, info, outLen);
          std::vector<uint8_t> a(outLen), b(outLen);
          HKDF(salt.data(), salt.size(), ikm.data(), ikm.size(), info, a.data(), a.size());
          // ctx lives through all 1470 combinations, so it moves between short, hashed and empty
          // keys without being rebuilt.
          ctx.Derive(salt.data(), salt.size(), ikm.data(), ikm.size(), info, b.data(), b.size());
          ASSERT_EQ(a, expected);
          ASSERT_EQ(b, expected);
        }
      }
}

TEST(Hkdf, OutputMayOverwriteSaltOrKey) {
  // The Noise MixKey form: ck || k := HKDF(ck, secret) written over ck itself.
  struct Case {
    const char* name;
    bool overSalt;
    size_t outLen;
  };
  const Case cases[] = {{"over salt, 64", true, 64}, {"over salt, 32", true, 32},
                        {"over key, 64", false, 64}, {"over key, 96", false, 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto salt = RandomBytes(32), ikm = RandomBytes(32);
    const auto expected = ReferenceHkdf(salt, ikm, "", c.outLen);
    // The input takes the first 32 bytes and the output starts at the same address. The buffer
    // therefore has to hold the longer of the two.
    std::vector<uint8_t> buf(std::max<size_t>(c.outLen, 32));
    std::memcpy(buf.data(), c.overSalt ? salt.data() : ikm.data(), 32);
    // The first output block lands on the input, while later blocks are still to be computed when
    // 64 or 96 bytes are asked for. The derivation must therefore be finished with the salt or key
    // before it writes anything.
    if (c.overSalt)
      HKDF(buf.data(), ikm.data(), 32, "", buf.data(), c.outLen);
    else
      HKDF(salt.data(), buf.data(), 32, "", buf.data(), c.outLen);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(c.outLen)), expected);
  }
}

TEST(Hkdf, TooLongOutputIsRefusedAndLeavesOutputAlone) {
  const auto salt = RandomBytes(32), ikm = RandomBytes(32);
  // One byte more than 255 * 32 would need a block number 256, which the counter byte cannot hold.
  // The 0xA5 fill shows whether the refused call wrote anything, even a first block.
  std::vector<uint8_t> out(255 * 32 + 1, 0xA5);
  const std::string log =
      CaptureLog([&] { HKDF(salt.data(), ikm.data(), ikm.size(), "x", out.data(), out.size()); });
  EXPECT_NE(log.find("HKDF: Derivation failed"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), long(out.size()));
}

TEST(Hkdf, ThreadsDeriveIndependently) {
  // The one-shot form keeps its digest contexts per thread.
  const auto salt = RandomBytes(32), ikm = RandomBytes(32);
  // Computed before the threads start and then only read, so they can share it without a lock.
  const auto expected = ReferenceHkdf(salt, ikm, "SessionTagKeyGen", 64);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      // Four threads with 500 rounds each make overlapping calls likely; contexts shared between
      // threads would mix their digests and give a wrong output.
      for (int i = 0; i < 500; i++) {
        uint8_t out[64];
        HKDF(salt.data(), ikm.data(), 32, "SessionTagKeyGen", out, 64);
        if (std::memcmp(out, expected.data(), 64)) wrong++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HmacSha256, KeptKeyMatchesOneShotHmac) {
  // One object through keys of several lengths, several messages (split into parts) per key.
  HMACSHA256 h;
  // 64 is the HMAC block size: shorter keys are padded with zeros, and 65 and 131 are replaced by
  // their hash. Each SetKey must remove what the previous key left in h.
  for (size_t keyLen : {size_t(0), size_t(20), size_t(32), size_t(64), size_t(65), size_t(131)}) {
    const auto key = RandomBytes(keyLen);
    ASSERT_TRUE(h.SetKey(key.data(), key.size()));
    // 55 bytes plus SHA-256's 9 bytes of padding fill one block, and 56 need another, so both
    // sides of that border are covered.
    for (size_t msgLen : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(64), size_t(1000)}) {
      SCOPED_TRACE("key " + std::to_string(keyLen) + " message " + std::to_string(msgLen));
      const auto msg = RandomBytes(msgLen);
      uint8_t expected[32], got[32];
      unsigned int l = 32;
      const uint8_t none = 0;  // OpenSSL's one-shot HMAC refuses a null key even when it is empty
      ASSERT_TRUE(HMAC(EVP_sha256(), key.empty() ? &none : key.data(), int(key.size()),
                       msg.empty() ? &none : msg.data(), msg.size(), expected, &l));
      const size_t half = msgLen / 2;
      // The parts count as one message, so the split must not affect the result. With 55 bytes
      // they are 27 and 28 long; with 1 byte the first part is empty, and with 0 both are.
      ASSERT_TRUE(h.Mac({{msg.data(), half}, {msg.data() + half, msgLen - half}}, got));
      EXPECT_EQ(ToHex(got, 32), ToHex(expected, 32));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Group constants and BNToFixedBuffer

TEST(CryptoGroups, BNToFixedBuffer) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> one(BN_new(), BN_free), big(BN_new(), BN_free);
  BN_one(one.get());
  // Filled with 0xAA because the function has to write the leading zeros itself: the value 1 must
  // fill all four bytes and not just the last.
  uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_TRUE(BNToFixedBuffer(one.get(), buf, 4));
  EXPECT_EQ(ToHex(buf, 4), "00000001");
  // Bit 256 is the first one that does not fit in 32 bytes. With 33 bytes the leading byte is 1
  // and the others are 0, while with 32 the call must return false instead of cutting the number.
  BN_set_bit(big.get(), 8 * 32);  // a 33-byte number
  uint8_t buf32[32];
  EXPECT_FALSE(BNToFixedBuffer(big.get(), buf32, 32));
  uint8_t buf33[33];
  EXPECT_TRUE(BNToFixedBuffer(big.get(), buf33, 33));
  EXPECT_EQ(buf33[0], 1);
  EXPECT_FALSE(BNToFixedBuffer(nullptr, buf, 4));
}

namespace {

// The published values, big-endian hexadecimal: the 2048-bit MODP group of RFC 3526 (group 14)
// and the 1024-bit DSA group of the DSA-SHA1 signature type.
constexpr const char* kModp2048Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
constexpr const char* kDsaPrime =
    "9C05B2AA960D9B97B8931963C9CC9E8C3026E9B8ED92FAD0A69CC886D5BF8015FCADAE31A0AD18FAB3F01B00A358DE23"
    "7655C4964AFAA2B337E96AD316B9FB1CC564B5AEC5B69A9FF6C3E4548707FEF8503D91DD8602E867E6D35D2235C1869C"
    "E2479C3B9D5401DE04E0727FB33D6511285D4CF29538D9E3B6051F5B22CC1C93";
constexpr const char* kDsaQ = "A5DFC28FEF4CA1E286744CD8EED9D29D684046B7";
constexpr const char* kDsaGenerator =
    "0C1F4D27D40093B429E962D7223824E0BBC47E7C832A39236FC683AF84889581075FF9082ED32353D4374D7301CDA1D2"
    "3C431F4698599DDA02451824FF369752593647CC3DDC197DE985E43D136CDCFC6BD5409CD2F450821142A5E6F8EB1C3A"
    "B5D0484B8129FCF17BCE4F7F33321C3CB3DBB14A905E7B2B3E93BE4708CBCC82";

// The number as fixed-width big-endian hexadecimal (upper case), or "" when it does not fit.
std::string FixedHex(const BIGNUM* bn, size_t len) {
  std::vector<uint8_t> buf(len);
  // The empty string differs from each expected constant, so a number that is too wide shows up as
  // a failed comparison.
  if (!BNToFixedBuffer(bn, buf.data(), len)) return "";
  std::string hex = ToHex(buf);
  // ToHex gives lower case and the constants are in upper case. The cast is needed because
  // std::toupper is undefined for negative char values.
  for (auto& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

TEST(CryptoGroups, ConstantsAreTheGroupsTheyClaim) {
  struct Case {
    const char* name;
    const BIGNUM* value;
    // The exact width of the value, not just an upper limit: 3 for 010001, which is 65537, and 1
    // for the generator 2.
    size_t bytes;
    const char* expected;
  } cases[] = {
      {"ElGamal prime", GetElGamalPrime(), 256, kModp2048Prime},
      {"ElGamal generator", GetElGamalGenerator(), 1, "02"},
      {"DSA prime", GetDSAPrime(), 128, kDsaPrime},
      {"DSA q", GetDSAQ(), 20, kDsaQ},
      {"DSA generator", GetDSAGenerator(), 128, kDsaGenerator},
      {"RSA exponent", GetRSAPublicExponent(), 3, "010001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.value, nullptr);
    EXPECT_EQ(FixedHex(c.value, c.bytes), c.expected);
    EXPECT_EQ(BN_num_bytes(c.value), int(c.bytes));  // no leading zero byte hidden by the width
  }
}

// ---------------------------------------------------------------------------------------
// ElGamal

class ElGamal : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter says whether the table is built, so each test of this fixture runs once with it
  // and once without.
  void SetUp() override { InitElGamalPrecomputation(GetParam()); }
  // The table is global and would otherwise carry over into the next test. This runs for both
  // parameter values, so also when SetUp built nothing.
  void TearDown() override { DestroyElGamalPrecomputation(); }
};

TEST_P(ElGamal, RoundTrip) {
  EXPECT_EQ(IsElGamalPrecomputationEnabled(), GetParam());
  uint8_t priv[256], pub[256], data[222], block[514], out[222];
  GenerateElGamalKeyPair(priv, pub);
  for (int i = 0; i < 3; i++) {
    RAND_bytes(data, sizeof(data));
    ElGamalEncrypt(pub, data, block);
    // A block is two fields of 257 bytes, each a zero byte followed by a 256-byte number: bytes 0
    // to 256 and 257 to 513, 514 in all.
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[257], 0);
    ASSERT_TRUE(ElGamalDecrypt(priv, block, out));
    EXPECT_EQ(ToHex(out, 222), ToHex(data, 222));
  }
}

TEST_P(ElGamal, PublicKeyIsGeneratorPower) {
  // With the table, g^x is computed from it; the result must equal a plain exponentiation.
  uint8_t priv[256], pub[256], expected[256];
  GenerateElGamalKeyPair(priv, pub);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* x = BN_bin2bn(priv, 256, nullptr);
  BIGNUM* y = BN_new();
  BN_mod_exp(y, GetElGamalGenerator(), x, GetElGamalPrime(), ctx);
  // The fixed width adds leading zeros when y is shorter than 256 bytes; without them the two
  // buffers would not line up.
  ASSERT_TRUE(BNToFixedBuffer(y, expected, 256));
  EXPECT_EQ(ToHex(pub, 256), ToHex(expected, 256));
  BN_free(x);
  BN_free(y);
  BN_CTX_free(ctx);
}

TEST_P(ElGamal, WrongKeyOrTamperedBlockFailsAndLeavesOutput) {
  uint8_t priv[256], pub[256], priv2[256], pub2[256], data[222], block[514], out[222];
  GenerateElGamalKeyPair(priv, pub);
  GenerateElGamalKeyPair(priv2, pub2);
  RAND_bytes(data, sizeof(data));
  ElGamalEncrypt(pub, data, block);
  // The marker shows that the checks come before the output is written: after a failed decryption
  // the caller's buffer must be as it was.
  std::memset(out, 0x5A, sizeof(out));
  EXPECT_FALSE(ElGamalDecrypt(priv2, block, out));
  for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
  // Byte 300 lies in the second field, which covers bytes 257 to 513, behind its zero byte.
  block[300] ^= 1;
  EXPECT_FALSE(ElGamalDecrypt(priv, block, out));
  for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Precomputation, ElGamal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithTable" : "WithoutTable"; });

TEST(ElGamalTable, BlocksFromEitherPathDecrypt) {
  uint8_t priv[256], pub[256], data[222], a[514], b[514], out[222];
  GenerateElGamalKeyPair(priv, pub);
  RAND_bytes(data, sizeof(data));
  InitCrypto(true);
  EXPECT_TRUE(IsElGamalPrecomputationEnabled());
  // Block a is made with the table and block b after TerminateCrypto has removed it. Both are
  // decrypted without a table, so the format may not depend on how the powers were computed.
  ElGamalEncrypt(pub, data, a);
  TerminateCrypto();
  EXPECT_FALSE(IsElGamalPrecomputationEnabled());
  ElGamalEncrypt(pub, data, b);
  ASSERT_TRUE(ElGamalDecrypt(priv, a, out));
  EXPECT_EQ(ToHex(out, 222), ToHex(data, 222));
  ASSERT_TRUE(ElGamalDecrypt(priv, b, out));
  EXPECT_EQ(ToHex(out, 222), ToHex(data, 222));
  InitElGamalPrecomputation(false);  // disabled: builds nothing
  EXPECT_FALSE(IsElGamalPrecomputationEnabled());
}

// ---------------------------------------------------------------------------------------
// ECIES over P-256

class Ecies : public ::testing::Test {
 protected:
  void SetUp() override {
    curve = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    // The call fills in priv and pub, which start as null pointers; the fixture owns both from
    // here and frees them in TearDown.
    GenerateECIESKeyPair(curve, priv, pub);
    ASSERT_NE(priv, nullptr);
    ASSERT_NE(pub, nullptr);
    RAND_bytes(data, sizeof(data));
  }
  void TearDown() override {
    // BN_clear_free wipes the private number before releasing it. TearDown also runs when an
    // ASSERT in SetUp fails, which is why the members start as nullptr: OpenSSL's free functions
    // accept that.
    BN_clear_free(priv);
    EC_POINT_free(pub);
    EC_GROUP_free(curve);
  }
  EC_GROUP* curve = nullptr;
  BIGNUM* priv = nullptr;
  EC_POINT* pub = nullptr;
  uint8_t data[222];
};

TEST_F(Ecies, RoundTripAndLayout) {
  uint8_t block[514], out[222];
  ECIESEncrypt(curve, pub, data, block);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[257], 0);
  // bytes 1..64 are the ephemeral point, a point of the curve
  BIGNUM* x = BN_bin2bn(block + 1, 32, nullptr);
  BIGNUM* y = BN_bin2bn(block + 33, 32, nullptr);
  EC_POINT* r = EC_POINT_new(curve);
  // OpenSSL refuses coordinates that do not satisfy the curve equation, so a result of 1 shows
  // that x from bytes 1 to 32 and y from bytes 33 to 64 form a real point.
  EXPECT_EQ(EC_POINT_set_affine_coordinates(curve, r, x, y, nullptr), 1);
  EC_POINT_free(r);
  BN_free(x);
  BN_free(y);
  ASSERT_TRUE(ECIESDecrypt(curve, priv, block, out));
  EXPECT_EQ(ToHex(out, 222), ToHex(data, 222));
}

TEST_F(Ecies, InvalidPointAndHashMismatchAreLogged) {
  uint8_t block[514], out[222];
  ECIESEncrypt(curve, pub, data, block);
  std::memset(out, 0x33, sizeof(out));
  uint8_t bad[514];
  std::memcpy(bad, block, sizeof(bad));
  bad[64] ^= 1;  // y no longer matches x
  // Starts as true so that the expected false must come from the decryption itself.
  bool ok = true;
  std::string log = CaptureLog([&] { ok = ECIESDecrypt(curve, priv, bad, out); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("ECIES decrypt point is invalid"), std::string::npos) << log;

  // The copy is renewed to restore byte 64. With a valid point again, decryption gets past the
  // first check and has to fail at the hash.
  std::memcpy(bad, block, sizeof(bad));
  bad[300] ^= 1;  // body tampered
  log = CaptureLog([&] { ok = ECIESDecrypt(curve, priv, bad, out); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("ECIES decrypt hash doesn't match"), std::string::npos) << log;
  // Covers both failures at once: neither the bad point nor the bad hash may touch the output.
  for (uint8_t b : out) ASSERT_EQ(b, 0x33);
}

// ---------------------------------------------------------------------------------------
// DSA key objects

TEST(Dsa, KeysFromValuesSignAndVerify) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* x = BN_new();
  // Gives a number from 0 up to, but not including, q, the range the private value has to stay in.
  BN_rand_range(x, GetDSAQ());
  BIGNUM* y = BN_new();
  BN_mod_exp(y, GetDSAGenerator(), x, GetDSAPrime(), ctx);

  EVP_PKEY* signKey = CreateDSA(nullptr, x);  // public value computed
  // A key with just the public value is enough to verify but could not sign.
  EVP_PKEY* verifyKey = CreateDSA(y, nullptr);
  ASSERT_NE(signKey, nullptr);
  ASSERT_NE(verifyKey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(verifyKey), 1024);

  const uint8_t msg[] = "signed text";
  // EVP_PKEY_get_size gives the greatest possible length. DSA signatures are DER-encoded and vary
  // in size, so EVP_DigestSign puts the real length in sigLen, and verification must use that
  // value rather than sig.size().
  std::vector<uint8_t> sig(EVP_PKEY_get_size(signKey));
  size_t sigLen = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, signKey), 1);
  ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sigLen, msg, sizeof(msg)), 1);
  EVP_MD_CTX_free(md);
  auto verify = [&](EVP_PKEY* key, const uint8_t* m, size_t ml) {
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(v, nullptr, EVP_sha1(), nullptr, key);
    int r = EVP_DigestVerify(v, sig.data(), sigLen, m, ml);
    EVP_MD_CTX_free(v);
    // OpenSSL returns 0 for a signature that does not match and may return a negative value for
    // other errors; comparing with 1 turns both into false.
    return r == 1;
  };
  EXPECT_TRUE(verify(verifyKey, msg, sizeof(msg)));
  // Same length as msg and different in one letter, so the digest alone decides the result.
  const uint8_t other[] = "signed texT";
  EXPECT_FALSE(verify(verifyKey, other, sizeof(other)));

  EVP_PKEY_free(signKey);
  EVP_PKEY_free(verifyKey);
  // The test still frees x and y itself, so CreateDSA must not take over the numbers it is given.
  BN_free(x);
  BN_free(y);
  BN_CTX_free(ctx);
}

}  // namespace

namespace {

// Every operation takes its own contexts: concurrent round trips on one shared table.
TEST(ElGamalTable, ConcurrentRoundTrips) {
  uint8_t priv[256], pub[256];
  GenerateElGamalKeyPair(priv, pub);
  // Built before the first thread starts and destroyed after the last has joined: the threads use
  // the table without a lock, so it must not change while they run.
  InitElGamalPrecomputation(true);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; i++) {
        uint8_t data[222], block[514], out[222];
        RAND_bytes(data, sizeof(data));
        ElGamalEncrypt(pub, data, block);
        // out is compared only after a successful decryption, since a failed one leaves it
        // uninitialised.
        if (!ElGamalDecrypt(priv, block, out) || std::memcmp(out, data, sizeof(data)) != 0) failures++;
      }
    });
  for (auto& t : threads) t.join();
  DestroyElGamalPrecomputation();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
