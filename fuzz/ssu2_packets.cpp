// Fuzzes the SSU2 receive side: the first byte picks the path, the rest is the datagram.
// 0: the block walk of a decrypted payload; 1: a first packet of an incoming session (header
// protection, TokenRequest, SessionRequest of every version, PeerTest, HolePunch); 2: the
// reply Alice gets after her SessionRequest (SessionCreated, else Retry); 3: SessionConfirmed
// fragments to a responder that sent SessionCreated. The keys are those of the committed
// version-2 transcript, so its packets (the seed inputs) pass the AEAD checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/SSU2Handshake.h"
#include "transport/SSU2Packet.h"
#include "util/Log.h"
#include "util/Timestamp.h"
#include "hex.h"

namespace {

using namespace i2p::transport;

uint64_t FixedClock() { return 1750000000ull * 1000000; }

struct Fixture {
  std::shared_ptr<SSU2LocalRouter> alice = std::make_shared<SSU2LocalRouter>();
  std::shared_ptr<SSU2LocalRouter> bob = std::make_shared<SSU2LocalRouter>();
  SSU2RemoteRouter bobRemote;
  boost::asio::ip::udp::endpoint aliceEp{boost::asio::ip::make_address("198.51.100.7"), 23456};
  uint64_t token = 0;

  Fixture() {
    auto key = [](const char* hex) {
      const auto b = FromHex(hex);
      return std::make_shared<i2p::crypto::X25519Keys>(b.data(), nullptr);
    };
    alice->staticKeys = key("48e5c2cddb84dc23d8a11a60327fcda567e6174b9b4f1a17057b4deb4bc9119d");
    alice->version = 4;
    alice->routerInfo = [] { return std::vector<uint8_t>(400, 0x5a); };
    bob->staticKeys = key("49dab89d4523d37f5fb046d9e9878df32476e29a86f169719267ca22ba71258e");
    bob->version = 4;
    auto intro = FromHex("274b38267951634d4bb7cee998b085414fcdee2c3dff94ee4186a17687cd3c24");
    std::memcpy(bob->introKey.data(), intro.data(), 32);
    auto hash = FromHex("65f0076343d47352b370e873763820d3595677becd15b8d6d0a41c98716a9fe0");
    std::memcpy(bob->identHash.data(), hash.data(), 32);
    bobRemote.identHash = bob->identHash;
    std::memcpy(bobRemote.staticKey.data(), bob->staticKeys->GetPublicKey(), 32);
    bobRemote.introKey = bob->introKey;
    bobRemote.pq = 2;
    bobRemote.endpoint = {boost::asio::ip::make_address("127.0.0.2"), 9000};
    auto t = FromHex("8178295a3bd44514");
    std::memcpy(&token, t.data(), 8);
  }
};

uint32_t Zero() { return 0; }

std::shared_ptr<i2p::crypto::X25519Keys> NewKeys() {
  auto k = std::make_shared<i2p::crypto::X25519Keys>();
  k->GenerateKeys();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    i2p::util::SetWallClockSource(FixedClock);
    return new Fixture();
  }();
  if (size < 1 || size > SSU2_MAX_PACKET_SIZE + 1) return 0;
  const uint8_t mode = data[0] % 4;
  const uint8_t* d = data + 1;
  const size_t len = size - 1;
  const uint64_t token = f->token;
  SSU2Tokens tokens([token] { return token; });
  switch (mode) {
    case 0: {
      size_t total = 0;
      SSU2WalkBlocks(d, len, [&](uint8_t, const uint8_t* p, size_t s) {
        if (p < d || p + s > d + len) abort();
        total += s;
      });
      if (total > len) abort();
      break;
    }
    case 1: {
      SSU2Handshake bob(f->bob, tokens, Zero, f->aliceEp);
      bob.SetEphemeralKeys(NewKeys());
      bob.ReceiveFirstDatagram(d, len);
      for (const auto& out : bob.TakeDatagrams())
        if (out.size() > SSU2_MAX_PACKET_SIZE) abort();
      break;
    }
    case 2:
    case 3: {
      // Alice's SessionRequest, and for 3 Bob's SessionCreated, made afresh each run.
      SSU2Handshake alice(f->alice, tokens, Zero, f->bobRemote);
      alice.SetEphemeralKeys(NewKeys());
      if (!alice.SendSessionRequest(tokens.RetryTokenFor(f->aliceEp))) abort();
      if (mode == 2) {
        alice.TakeDatagrams();
        alice.ProcessHandshakeReply(d, len);
        break;
      }
      const auto request = alice.TakeDatagrams();
      SSU2Handshake bob(f->bob, tokens, Zero, f->aliceEp);
      bob.SetEphemeralKeys(NewKeys());
      if (request.size() != 1 || !bob.ReceiveFirstDatagram(request[0].data(), request[0].size())) abort();
      // Up to three fragments cut from the input at its first two bytes.
      size_t offset = 0;
      for (int i = 0; i < 3 && offset < len; i++) {
        size_t n = len - offset;
        if (i < 2 && len >= 2) n = std::min(n, size_t(d[i]) * 8 + 24);
        std::vector<uint8_t> frag(d + offset, d + offset + n);
        bob.ProcessSessionConfirmed(frag.data(), frag.size());
        offset += n;
      }
      break;
    }
  }
  return 0;
}
