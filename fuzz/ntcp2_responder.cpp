// Fuzzes the NTCP2 responder with arbitrary handshake bytes. The first byte chooses the
// responder's version and how the input is used: as the whole byte stream, as what follows a
// valid SessionRequest, or as bits flipped in a valid exchange of a fixed initiator. Keys,
// generators and the clock are fixed, so every run is repeatable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/NTCP2Handshake.h"
#include "util/Log.h"
#include "util/Timestamp.h"

using i2p::transport::NTCP2Establisher;

namespace {

constexpr uint64_t kNow = 1734600000;
uint64_t FixedClock() { return kNow * 1000000; }

std::shared_ptr<i2p::crypto::X25519Keys> Keys(uint8_t seed) {
  uint8_t priv[32];
  for (int i = 0; i < 32; i++) priv[i] = uint8_t(seed * 31 + i);
  return std::make_shared<i2p::crypto::X25519Keys>(priv, nullptr);
}

std::shared_ptr<i2p::transport::NTCP2LocalRouter> Router(uint8_t seed, size_t riLen) {
  auto r = std::make_shared<i2p::transport::NTCP2LocalRouter>();
  for (int i = 0; i < 32; i++) r->identHash.data()[i] = uint8_t(seed + i);
  for (int i = 0; i < 16; i++) r->iv[i] = uint8_t(seed ^ i);
  r->staticKeys = Keys(seed);
  r->routerInfo = [riLen] { return std::vector<uint8_t>(riLen, 0x42); };
  return r;
}

// Feeds bytes as the establisher asks; returns the bytes it wrote.
std::vector<uint8_t> Drive(NTCP2Establisher& e, const uint8_t* data, size_t size, NTCP2Establisher::Status& s) {
  std::vector<uint8_t> written;
  size_t off = 0;
  while (s == NTCP2Establisher::eRead && e.GetBytesToRead() && off + e.GetBytesToRead() <= size) {
    const size_t n = e.GetBytesToRead();
    s = e.Receive(data + off, n);
    off += n;
    auto out = e.TakeOutput();
    written.insert(written.end(), out.begin(), out.end());
  }
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    i2p::util::SetWallClockSource(FixedClock);
    return true;
  }();
  (void)init;
  if (size < 1 || size > 8192) return 0;
  const int version = 2 + (data[0] & 3);  // 2 to 5
  const int mode = (data[0] >> 2) % 3;
  data++;
  size--;
  static auto bob = Router(1, 0), alice = Router(2, 300);
  uint32_t counter = 0;
  auto rng = [&counter] { return counter++ * 2654435761u; };
  NTCP2Establisher responder(bob, rng, version);
  responder.GetState().SetEphemeralKeys(Keys(3));
  NTCP2Establisher::Status s = responder.Start();
  if (mode == 0) {
    Drive(responder, data, size, s);
    return 0;
  }
  // a valid initiator of the responder's crypto type
  NTCP2Establisher initiator(alice, rng, bob->identHash, bob->staticKeys->GetPublicKey(), bob->iv.data(),
                             i2p::transport::NTCP2VersionToCryptoType(version));
  initiator.GetState().SetEphemeralKeys(Keys(4));
  initiator.Start();
  auto request = initiator.TakeOutput();
  if (mode == 1) {
    auto created = Drive(responder, request.data(), request.size(), s);
    Drive(responder, data, size, s);
    NTCP2Establisher::Status si = NTCP2Establisher::eRead;
    Drive(initiator, created.data(), created.size(), si);
    return 0;
  }
  // bits flipped in the request, the answer and the confirmation, in that order
  size_t used = 0;
  auto flip = [&](std::vector<uint8_t>& m) {
    for (size_t i = 0; i < m.size() && used < size; i++) m[i] ^= data[used++];
  };
  flip(request);
  auto created = Drive(responder, request.data(), request.size(), s);
  flip(created);
  NTCP2Establisher::Status si = NTCP2Establisher::eRead;
  auto confirmed = Drive(initiator, created.data(), created.size(), si);
  flip(confirmed);
  Drive(responder, confirmed.data(), confirmed.size(), s);
  if (s == NTCP2Establisher::eEstablished) {
    const auto& payload = responder.GetConfirmedPayload();
    if (size_t(responder.GetRouterInfoBlockSize()) + 3 > payload.size()) abort();
  }
  return 0;
}
