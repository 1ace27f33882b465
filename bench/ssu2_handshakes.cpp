// Completed SSU2 handshakes over loopback: two servers in one process, Alice dials Bob, both
// report the session established (SessionRequest with the stored token, SessionCreated,
// SessionConfirmed, Bob's first Ack), then the session is closed and the next dial starts.
// Baseline: the public-key work of one handshake done directly, measured in the same run: two
// X25519 key generations and six agreements, plus for version 4 one ML-KEM-768 key
// generation, encapsulation and decapsulation. The ratio is the baseline time over the
// handshake time (1.0 would mean the handshake costs nothing but its key operations).

#include <chrono>
#include <cstdio>
#include <vector>

#include "../tests/libzorv/transport/SSU2ServerTestUtil.h"
#include "crypto/CryptoKey.h"
#include "crypto/PostQuantum.h"
#include "util/Log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ssu2_server_test;

double BaselineMicros(int version, int rounds) {
  i2p::crypto::X25519Keys peer;
  peer.GenerateKeys();
  uint8_t shared[32];
  const auto start = Clock::now();
  for (int i = 0; i < rounds; i++) {
    for (int k = 0; k < 2; k++) {
      i2p::crypto::X25519Keys e;
      e.GenerateKeys();
      for (int j = 0; j < 3; j++) e.Agree(peer.GetPublicKey(), shared);
    }
    if (version >= 3) {
      auto alice = i2p::crypto::MlKemKeyPair::CreateForCryptoType(uint16_t(version + 2));
      alice->GenerateKeys();
      std::vector<uint8_t> pub(alice->GetPublicKeyLen()), ct(alice->GetCiphertextLen());
      alice->GetPublicKey(pub.data());
      auto bob = i2p::crypto::MlKemKeyPair::CreateForCryptoType(uint16_t(version + 2));
      bob->SetPublicKey(pub.data());
      bob->Encaps(ct.data(), shared);
      alice->Decaps(ct.data(), shared);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

// Mean time from the dial to both sides established, over the rounds.
double HandshakeMicros(int version, int rounds) {
  TestRouter alice({version, 0}), bob({version, version >= 3 ? version : 0});
  alice.Start();
  bob.Start();
  double total = 0;
  for (int i = 0; i <= rounds; i++) {
    const size_t n = alice.NumConnected();
    const auto start = Clock::now();
    if (!alice.Dial(bob) || !alice.WaitForReports(n + 1, n) || !bob.WaitForReports(n + 1, n)) {
      std::printf("handshake %d failed\n", i);
      return 0;
    }
    // The first round asks for a token; it is not counted.
    if (i) total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    alice.Connected(n)->Done();
    alice.WaitForReports(n + 1, n + 1);
    bob.WaitForReports(n + 1, n + 1);
  }
  return total / rounds;
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  LoopbackRecords loopback;
  constexpr int kRounds = 200;
  for (int version : {2, 4}) {
    const double base = BaselineMicros(version, kRounds);
    const double hs = HandshakeMicros(version, kRounds);
    std::printf("version %d: handshake %.1f us (%.0f/s), key operations %.1f us, ratio %.2f (target >= 0.25)\n",
                version, hs, hs > 0 ? 1e6 / hs : 0.0, base, hs > 0 ? base / hs : 0.0);
  }
  return 0;
}
