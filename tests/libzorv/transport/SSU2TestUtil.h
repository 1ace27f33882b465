#ifndef ZORV_TESTS_SSU2_TEST_UTIL_H
#define ZORV_TESTS_SSU2_TEST_UTIL_H

// Helpers of the SSU2 tests: a fixed wall clock, local routers with chosen keys, a pair of
// handshakes (Alice dials Bob) with fixed generators, and re-sizing a packet while keeping its
// header mask valid.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "crypto/CryptoTestUtil.h"
#include "transport/SSU2Handshake.h"
#include "transport/SSU2Packet.h"
#include "transport/SSU2Tokens.h"
#include "util/Timestamp.h"

namespace ssu2_test {

using i2p::transport::SSU2Handshake;
using i2p::transport::SSU2LocalRouter;
using i2p::transport::SSU2RemoteRouter;
using i2p::transport::SSU2Tokens;
using zorv_test::FromHex;
using zorv_test::ToHex;
using Datagram = std::vector<uint8_t>;

inline std::atomic<uint64_t> g_WallMicros{0};
inline uint64_t FixedWall() { return g_WallMicros.load(); }

// The wall clock stands at the given time while the guard lives.
class FixedClock {
 public:
  explicit FixedClock(uint64_t seconds) {
    Set(seconds);
    i2p::util::SetWallClockSource(FixedWall);
  }
  ~FixedClock() { i2p::util::SetWallClockSource(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  void Set(uint64_t seconds) { g_WallMicros = seconds * 1000000; }
  void SetMillis(uint64_t ms) { g_WallMicros = ms * 1000; }
  void Advance(uint64_t seconds) { g_WallMicros += seconds * 1000000; }
};

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

inline std::shared_ptr<i2p::crypto::X25519Keys> KeysFromPrivate(const std::vector<uint8_t>& priv) {
  return std::make_shared<i2p::crypto::X25519Keys>(priv.data(), nullptr);
}

inline std::shared_ptr<i2p::crypto::X25519Keys> NewKeys() {
  auto k = std::make_shared<i2p::crypto::X25519Keys>();
  k->GenerateKeys();
  return k;
}

inline std::shared_ptr<SSU2LocalRouter> MakeLocal(std::mt19937& rng, int version, std::vector<uint8_t> routerInfo,
                                                  uint8_t networkId = 2) {
  auto local = std::make_shared<SSU2LocalRouter>();
  auto h = RandomBytes(rng, 32);
  std::memcpy(local->identHash.data(), h.data(), 32);
  auto intro = RandomBytes(rng, 32);
  std::memcpy(local->introKey.data(), intro.data(), 32);
  local->networkId = networkId;
  local->version = version;
  local->staticKeys = NewKeys();
  local->routerInfo = [ri = std::move(routerInfo)] { return ri; };
  return local;
}

inline SSU2RemoteRouter RemoteOf(const SSU2LocalRouter& bob, const boost::asio::ip::udp::endpoint& ep, int pq) {
  SSU2RemoteRouter r;
  r.identHash = bob.identHash;
  std::memcpy(r.staticKey.data(), bob.staticKeys->GetPublicKey(), 32);
  r.introKey = bob.introKey;
  r.pq = pq;
  r.endpoint = ep;
  return r;
}

// A generator giving the listed values in turn, then the last one forever.
inline i2p::transport::SSU2Rng Sequence(std::vector<uint32_t> values) {
  auto state = std::make_shared<std::deque<uint32_t>>(values.begin(), values.end());
  return [state] {
    const uint32_t v = state->front();
    if (state->size() > 1) state->pop_front();
    return v;
  };
}

// Alice (dialling) and Bob; Bob makes a new handshake for every first packet, as the server
// does. Every ephemeral key is fresh.
struct Peers {
  std::mt19937 rng;
  boost::asio::ip::udp::endpoint aliceEp{boost::asio::ip::make_address("127.0.0.1"), 10001};
  boost::asio::ip::udp::endpoint bobEp{boost::asio::ip::make_address("127.0.0.2"), 10002};
  std::shared_ptr<SSU2LocalRouter> aliceLocal, bobLocal;
  SSU2Tokens aliceTokens, bobTokens;
  i2p::transport::SSU2Rng aliceRng, bobRng;
  size_t bobMaxPayload = i2p::transport::SSU2_DEFAULT_MAX_PAYLOAD;
  std::unique_ptr<SSU2Handshake> alice, bob;

  Peers(uint32_t seed, int aliceVersion, int bobVersion, int pq, size_t riLen = 300)
      : rng(seed), aliceRng([this] { return uint32_t(rng()); }), bobRng([this] { return uint32_t(rng()); }) {
    aliceLocal = MakeLocal(rng, aliceVersion, RandomBytes(rng, riLen));
    bobLocal = MakeLocal(rng, bobVersion, {});
    alice = std::make_unique<SSU2Handshake>(aliceLocal, aliceTokens, aliceRng, RemoteOf(*bobLocal, bobEp, pq));
    alice->SetEphemeralKeys(NewKeys());
  }

  // A new Bob for a first packet.
  SSU2Handshake& NewBob() {
    bob = std::make_unique<SSU2Handshake>(bobLocal, bobTokens, bobRng, aliceEp);
    bob->SetEphemeralKeys(NewKeys());
    bob->SetMaxPayloadSize(bobMaxPayload);
    return *bob;
  }
  // Alice's next reply handled: she takes a fresh ephemeral key for each SessionRequest.
  bool ToAlice(const Datagram& d) {
    alice->SetEphemeralKeys(NewKeys());
    return alice->ProcessHandshakeReply(d.data(), d.size());
  }
};

inline Datagram Only(std::vector<Datagram> ds) {
  EXPECT_EQ(ds.size(), 1u);
  return ds.empty() ? Datagram() : ds.front();
}

// Changes the length of a masked packet and masks its header again for the new last 24 bytes.
inline Datagram Resized(Datagram d, size_t len, const uint8_t* k1, const uint8_t* k2) {
  i2p::transport::SSU2MaskHeader(d.data(), d.size(), k1, k2);
  d.resize(len, 0);
  i2p::transport::SSU2MaskHeader(d.data(), d.size(), k1, k2);
  return d;
}

// The message type of a masked packet.
inline uint8_t TypeOf(Datagram d, const uint8_t* k1, const uint8_t* k2) {
  i2p::transport::SSU2MaskHeader(d.data(), d.size(), k1, k2);
  return d[12];
}

}  // namespace ssu2_test

#endif
