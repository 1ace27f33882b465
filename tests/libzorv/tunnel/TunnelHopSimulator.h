#ifndef ZORV_TESTS_TUNNEL_HOP_SIMULATOR_H
#define ZORV_TESTS_TUNNEL_HOP_SIMULATOR_H

// A router asked to be a hop of a tunnel, as far as the tests of our own builds need one: it
// opens its short request record with its static X25519 key (Noise N), derives the keys the
// record gives it, writes its reply record and masks the other records.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "data/Identity.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/TunnelConfig.h"

namespace zorv_test {

struct OpenedRequest {
  bool ok = false;
  std::array<uint8_t, 154> text{};
  std::array<uint8_t, 32> h{}, replyKey{}, layerKey{}, ivKey{}, garlicKey{};
  uint64_t garlicTag = 0;

  static void Nonce(int index, uint8_t* nonce) {
    std::memset(nonce, 0, 12);
    nonce[4] = uint8_t(index);
  }
  // The reply record: an empty options mapping, zeros, the code at byte 201.
  void WriteReply(uint8_t* record, int index, uint8_t code) const {
    uint8_t clear[202] = {};
    clear[201] = code;
    uint8_t nonce[12];
    Nonce(index, nonce);
    i2p::crypto::AEADChaCha20Poly1305(clear, 202, h.data(), 32, replyKey.data(), nonce, record, 218, true);
  }
  void Mask(uint8_t* record, int index) const {
    uint8_t nonce[12];
    Nonce(index, nonce);
    i2p::crypto::ChaCha20(record, 218, replyKey.data(), nonce, record);
  }
};

struct SimulatedHop {
  i2p::data::PrivateKeys keys;

  bool IsFor(const uint8_t* record) const {
    return std::memcmp(record, keys.GetPublic()->GetIdentHash().data(), 16) == 0;
  }

  OpenedRequest Open(const uint8_t* record) const {
    OpenedRequest r;
    const uint8_t* pub = keys.GetPublic()->GetEncryptionPublicKey();
    i2p::crypto::NoiseSymmetricState s;
    i2p::crypto::InitNoiseNState(s, pub);
    s.MixHash(record + 16, 32);
    i2p::crypto::X25519Keys x(keys.GetPrivateKey(), pub);
    uint8_t shared[32];
    if (!x.Agree(record + 16, shared)) return r;
    s.MixKey(shared);
    const uint8_t zeroNonce[12] = {};
    if (!i2p::crypto::AEADChaCha20Poly1305(record + 48, 154, s.m_H, 32, s.GetK(), zeroNonce, r.text.data(), 154, false))
      return r;
    s.MixHash(record + 48, 170);
    std::memcpy(r.h.data(), s.m_H, 32);
    uint8_t ck[64];
    std::memcpy(ck, s.m_CK, 32);
    auto step = [&ck](const char* info, uint8_t* key) {
      uint8_t out[64];
      i2p::crypto::HKDF(ck, nullptr, 0, info, out, 64);
      std::memcpy(ck, out, 32);
      std::memcpy(key, out + 32, 32);
    };
    step("SMTunnelReplyKey", r.replyKey.data());
    step("SMTunnelLayerKey", r.layerKey.data());
    if (r.text[40] & 0x40) {  // outbound endpoint
      step("TunnelLayerIVKey", r.ivKey.data());
      step("RGarlicKeyAndTag", r.garlicKey.data());
      std::memcpy(&r.garlicTag, ck, 8);
    } else
      std::memcpy(r.ivKey.data(), ck, 32);
    r.ok = true;
    return r;
  }
};

inline std::vector<SimulatedHop> MakeSimulatedHops(size_t n) {
  std::vector<SimulatedHop> hops;
  for (size_t i = 0; i < n; i++)
    hops.push_back({i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                             i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)});
  return hops;
}

// Each hop in chain order opens its record, answers and masks the others (as a transit
// router does); the build message is the one our tunnel sent.
inline void AnswerBuild(const std::vector<SimulatedHop>& hops, i2p::I2NPMessage& msg, const std::vector<uint8_t>& codes,
                 std::vector<OpenedRequest>* opened = nullptr) {
  uint8_t* payload = msg.GetPayload();
  const int n = payload[0];
  uint8_t* records = payload + 1;
  for (size_t h = 0; h < hops.size(); h++) {
    int mine = -1;
    for (int i = 0; i < n; i++)
      if (hops[h].IsFor(records + i * i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE)) mine = i;
    ASSERT_GE(mine, 0);
    auto o = hops[h].Open(records + mine * i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE);
    ASSERT_TRUE(o.ok);
    o.WriteReply(records + mine * i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE, mine, codes[h]);
    for (int i = 0; i < n; i++)
      if (i != mine) o.Mask(records + i * i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE, i);
    if (opened) opened->push_back(o);
  }
}

}  // namespace zorv_test

#endif
