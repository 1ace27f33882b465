// Fuzzes a client destination's receive path of Data messages and datagrams. The first byte
// picks the road; its bit 0x80 hands the message over as if it had come through a ratchet
// session (whose static key is a known peer's unless bit 0x40 is set):
//   0  the rest as the payload of an I2NP Data message (length field, gzip member);
//   1  the rest as the body of a repliable datagram, in a stored Data message;
//   2  the rest as a raw datagram;
//   3  the rest as a datagram2 body;
//   4  the peer's ident hash followed by the rest, as a datagram3 body;
//   5  the rest as the Data message of a streaming packet (port and protocol checks only).
// The destination knows the peer's lease set, so datagram3 and the static-key checks are
// reached. Nothing may read outside the input, and every road must end.

#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/BigEndian.h"
#include "util/Gzip.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace {

class FuzzInbound : public i2p::tunnel::InboundTunnel {
 public:
  explicit FuzzInbound(const i2p::data::IdentHash& gw)
      : InboundTunnel(gw.data(), 1, uint32_t(i2p::util::NowSeconds())) {}
  bool IsEstablished() const override { return true; }
};

struct State {
  boost::asio::io_context io;
  std::shared_ptr<i2p::client::ClientDestination> dest, peer;
  std::shared_ptr<i2p::datagram::DatagramDestination> datagrams;
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> fromPeer, fromStranger;
  size_t delivered = 0;

  static std::shared_ptr<i2p::client::ClientDestination> Make(boost::asio::io_context& io) {
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                         i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL, true);
    auto d = std::make_shared<i2p::client::ClientDestination>(io, keys, false);
    d->Start();
    i2p::data::IdentHash gw;
    RAND_bytes(gw.data(), 32);
    d->GetTunnelPool()->OnTunnelCreated(std::static_pointer_cast<i2p::tunnel::InboundTunnel>(std::make_shared<FuzzInbound>(gw)));
    for (int i = 0; i < 1000 && !d->GetCurrentLeaseSet(); i++) {
      io.restart();
      io.poll();
    }
    return d;
  }

  State() {
    i2p::log::GetLogWriter().SetLogLevelByName("none");
    i2p::client::DestinationEnvironment env;
    env.closestFloodfill = [](const i2p::data::IdentHash&, const std::set<i2p::data::IdentHash>&) { return nullptr; };
    env.findRouter = [](const i2p::data::IdentHash&) { return nullptr; };
    env.requestRouter = [](const i2p::data::IdentHash&) {};
    env.createPool = [](int, int, int inNum, int outNum, int, int, bool) {
      return std::make_shared<i2p::tunnel::TunnelPool>(0, 0, inNum, outNum, 0, 0, false);
    };
    env.stopPool = [](std::shared_ptr<i2p::tunnel::TunnelPool>) {};
    env.deletePool = [](std::shared_ptr<i2p::tunnel::TunnelPool>) {};
    env.dispatch = [](std::shared_ptr<i2p::I2NPMessage>) {};
    i2p::client::SetDestinationEnvironment(env);
    dest = Make(io);
    peer = Make(io);
    datagrams = dest->CreateDatagramDestination(false, 1);
    auto receiver = [this](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t* buf, size_t len,
                           const i2p::util::Mapping* options) {
      volatile uint8_t sum = 0;
      for (size_t i = 0; i < len; i++) sum = sum + buf[i];
      if (options)
        for (const auto& [k, v] : *options) sum = sum + uint8_t(k.size() + v.size());
      delivered++;
    };
    datagrams->SetReceiver(receiver, 0);
    datagrams->SetRawReceiver(
        [this](uint16_t, uint16_t, const uint8_t* buf, size_t len) {
          volatile uint8_t sum = 0;
          for (size_t i = 0; i < len; i++) sum = sum + buf[i];
          delivered++;
        },
        0);
    // the peer's lease set, as a DatabaseStore brings it
    auto ls = peer->GetCurrentLeaseSet();
    if (ls) {
      std::vector<uint8_t> store(37 + ls->GetBufferLen(), 0);
      std::memcpy(store.data(), peer->GetIdentHash().data(), 32);
      store[32] = ls->GetStoreType();
      std::memcpy(store.data() + 37, ls->GetBuffer(), ls->GetBufferLen());
      dest->HandleCloveI2NPMessage(i2p::eI2NPDatabaseStore, store.data(), store.size(), 0, nullptr);
    }
    fromPeer = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(dest.get(), false);
    fromPeer->SetRemoteStaticKey(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD,
                                 peer->GetEncryptionPublicKey(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD));
    fromStranger = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(dest.get(), false);
    uint8_t other[32];
    RAND_bytes(other, 32);
    fromStranger->SetRemoteStaticKey(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, other);
  }
};

State& GetState() {
  static State* s = new State();  // kept for the whole run
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& s = GetState();
  const uint8_t road = data[0] & 0x0f;
  i2p::garlic::ECIESX25519AEADRatchetSession* from = nullptr;
  if (data[0] & 0x80) from = (data[0] & 0x40) ? s.fromStranger.get() : s.fromPeer.get();
  data++;
  size--;
  static const uint8_t protocols[] = {0, i2p::datagram::PROTOCOL_TYPE_DATAGRAM, i2p::datagram::PROTOCOL_TYPE_RAW,
                                      i2p::datagram::PROTOCOL_TYPE_DATAGRAM2, i2p::datagram::PROTOCOL_TYPE_DATAGRAM3,
                                      6};
  if (road == 0) {
    std::vector<uint8_t> copy(data, data + size);  // exactly the input: reads past it are caught
    s.dest->HandleCloveI2NPMessage(i2p::eI2NPData, copy.data(), copy.size(), 0, from);
  } else if (road < sizeof(protocols)) {
    i2p::util::GzipBufferList pieces;
    if (road == 4) pieces.emplace_back(s.peer->GetIdentHash().data(), 32);
    pieces.emplace_back(data, size);
    auto msg = s.datagrams->CreateDataMessage(pieces, 1, 2, protocols[road], false);
    if (!msg) return 0;
    std::vector<uint8_t> payload(msg->GetPayload(), msg->GetPayload() + msg->GetPayloadLength());
    s.dest->HandleCloveI2NPMessage(i2p::eI2NPData, payload.data(), payload.size(), 0, from);
  }
  // what the receive path posted (replies, session work) runs before the next input
  s.io.restart();
  s.io.poll();
  return 0;
}
