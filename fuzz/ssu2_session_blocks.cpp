// Fuzzes the dispatch of the blocks of a received Data packet (every block type: DateTime,
// Options, RouterInfo, I2NP, fragments, Termination, relay and peer-test blocks, Address,
// NewToken, path challenge and response, Ack, Padding, unknown types) on an established
// responder session. The session comes from the committed version-2 transcript: its
// SessionRequest and SessionConfirmed are dispatched to a server without threads or sockets,
// which leaves Bob established with the transcript's data-phase keys. Each input is one
// decrypted payload; it is sealed as the next Data packet from Alice (header protection and
// ChaCha20-Poly1305 with those keys) and handed to the dispatch, so it reaches the block
// walker exactly as a packet off the wire would. A session that the input closed is built
// again for the next input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/Crypto.h"
#include "data/RouterInfo.h"
#include "transport/SSU2Packet.h"
#include "transport/SSU2Server.h"
#include "transport/SSU2Session.h"
#include "util/Log.h"
#include "util/Timestamp.h"
#include "hex.h"

namespace {

using namespace i2p::transport;

constexpr uint64_t kNow = 1750000000ull;
uint64_t FixedClock() { return kNow * 1000000; }

const char kSessionRequest[] =
    "63dbcc07b43c134e6709761f4e04458db111c811d760c5630552a41472f1041b1cef186fd94c7b92c630d2ea4da7347a"
    "8e154de6cce314e9fa68c8dae249161ea8bd922948893504dfc28b9ede6bbddd2b8ad0fe844073e74f8b5f40e7ff7c42"
    "ba78f0fa09b2f5d8";
const char kSessionConfirmed[] =
    "dd044078903ca7b52af0449b9bf8bc99a6fb9b6d6c68dd9bf320e2774b2876376bb27e005c6205d1de98e7aaae8b1de4"
    "024412abb938a7a4832c6bc3276a754f163114d482dbc2578c9549a607dfc6d9c617d247fc62d5c22f11f404038afd1e"
    "e638230b9d2a75a5f1e8e2b42465184109946fe6c4232a6217eb061a29d162e03375e9df8ddf69fe29f2e84056156e00"
    "ce6bb956b28e5dacc46413535935ce0dbdc952acf14a93597a4885bc2947ee2b5cfa5ed3c4638cff8c4ee35c2ea02643"
    "8ec6b25198047e99832b9f17dc01eb7bba12bd41bf70480dec50853f99a0402ab67e64435f9cb1e0e06c2d3b66d392b5"
    "9a00ed6bddaa3cfce984a03909d2d1c84e5b607895f49f44459a133322efe9a107e1289194e79087c5bf43ccd7241c1b"
    "98121c114dd4876cb3081de05ee0a79e96e48dd7790c696b27c852f533e780d10297d74995d282538a7a50de54da1ce1"
    "12c77f83175677e492b4beacace8e8d18a3b9ccb3d925ac1ec84a58971ce3efe6c296ba3fba0db7b55489386f46df255"
    "56f787c8822c9b8287d0e7834e82dd9197c3c888bdea3ef511d89279d184186e6451ae94b239282fea2aa367b82ff12e"
    "ca46015583ec5339ac113d5834d43828a9979a7ba3f19cdb4ee0093e5ffc9c0b5439a023609fdbdba9d571a2d6ec0678"
    "a25abc731044e61d052c6ff3d8b8";
// Alice to Bob in the data phase.
const char kDataKey[] = "41e636f26c6d5d8f411355a8f765b596359c8c839fca7665708897c9e316cc54";
const char kHeaderKey[] = "a5fc1cc20ad0c4b22d2e4fa2b503ff810fbafbc5cfb70c20258093922391e428";
const char kBobIntroKey[] = "274b38267951634d4bb7cee998b085414fcdee2c3dff94ee4186a17687cd3c24";
const char kBobConnID[] = "3b9a2bb3c8106763";  // the destination of Alice's packets

struct Fixture {
  SSU2Server server;
  boost::asio::ip::udp::endpoint aliceEp{boost::asio::ip::make_address("198.51.100.7"), 23456};
  std::shared_ptr<SSU2Session> bob;
  uint32_t packetNum = 0;

  Fixture() {
    auto local = std::make_shared<SSU2LocalRouter>();
    const auto priv = FromHex("49dab89d4523d37f5fb046d9e9878df32476e29a86f169719267ca22ba71258e");
    local->staticKeys = std::make_shared<i2p::crypto::X25519Keys>(priv.data(), nullptr);
    local->version = 2;
    local->networkId = 2;
    auto intro = FromHex(kBobIntroKey);
    std::memcpy(local->introKey.data(), intro.data(), 32);
    auto hash = FromHex("65f0076343d47352b370e873763820d3595677becd15b8d6d0a41c98716a9fe0");
    std::memcpy(local->identHash.data(), hash.data(), 32);
    uint64_t token;
    std::memcpy(&token, FromHex("8178295a3bd44514").data(), 8);

    auto addresses = std::make_shared<i2p::data::RouterInfo::Addresses>();
    auto a = std::make_shared<i2p::data::RouterInfo::Address>();
    a->transportStyle = i2p::data::RouterInfo::eTransportSSU2;
    a->host = boost::asio::ip::make_address("127.0.0.2");
    a->port = 9000;
    a->caps = i2p::data::RouterInfo::eV4 | i2p::data::RouterInfo::eSSUTesting | i2p::data::RouterInfo::eSSUIntroducer;
    a->ssu = std::make_unique<i2p::data::RouterInfo::SSU2Ext>();
    (*addresses)[i2p::data::RouterInfo::eSSU2V4Idx] = a;

    SSU2ServerEnvironment env;
    env.localAddresses = [addresses] { return addresses; };
    env.addRouterInfo = [](const uint8_t* buf, size_t len) -> std::shared_ptr<const i2p::data::RouterInfo> {
      auto r = std::make_shared<i2p::data::RouterInfo>(buf, len);
      return r->IsUnreachable() ? nullptr : r;
    };
    env.isInReservedRange = [](const boost::asio::ip::address&) { return false; };
    env.isBanned = [](const boost::asio::ip::address&) { return false; };
    env.acceptsTunnels = [] { return true; };
    env.signatureLen = [] { return size_t(64); };
    env.sign = [](const uint8_t*, size_t, uint8_t* sig) { std::memset(sig, 0x5a, 64); };
    env.routerStatus = [](bool) { return 0; };
    env.routerError = [](bool) { return 0; };
    env.isTesting = [](bool) { return false; };
    server.SetEnvironment(env);
    server.SetVersion(2);
    server.SetLocalRouter(local);
    server.GetTokens() = SSU2Tokens([token] { return token; });

    for (const char* hex : {kSessionRequest, kSessionConfirmed}) {
      auto d = FromHex(hex);
      server.DispatchDatagram(d.data(), d.size(), aliceEp);
      server.GetService().poll();
    }
    uint64_t connID;
    std::memcpy(&connID, FromHex(kBobConnID).data(), 8);
    bob = server.FindSessionByConnID(connID);
    if (!bob || !bob->IsEstablished()) abort();  // the transcript no longer establishes
  }

  // The payload as Alice's next Data packet.
  std::vector<uint8_t> Seal(const uint8_t* payload, size_t len) {
    std::vector<uint8_t> packet(SSU2_DATA_HEADER_LEN + len + SSU2_TAG_LEN);
    auto connID = FromHex(kBobConnID);
    std::memcpy(packet.data(), connID.data(), 8);
    packetNum++;
    packet[8] = uint8_t(packetNum >> 24);
    packet[9] = uint8_t(packetNum >> 16);
    packet[10] = uint8_t(packetNum >> 8);
    packet[11] = uint8_t(packetNum);
    packet[12] = 6;  // Data
    uint8_t nonce[12];
    SSU2CreateNonce(packetNum, nonce);
    const auto key = FromHex(kDataKey);
    i2p::crypto::AEADChaCha20Poly1305(payload, len, packet.data(), SSU2_DATA_HEADER_LEN, key.data(), nonce,
                                      packet.data() + SSU2_DATA_HEADER_LEN, len + SSU2_TAG_LEN, true);
    SSU2MaskConnID(packet.data(), packet.size(), FromHex(kBobIntroKey).data());
    SSU2MaskHeaderRest(packet.data(), packet.size(), FromHex(kHeaderKey).data());
    return packet;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    i2p::util::SetWallClockSource(FixedClock);
    return new Fixture();
  }();
  if (size + SSU2_DATA_HEADER_LEN + SSU2_TAG_LEN > SSU2_MAX_PACKET_SIZE) return 0;
  auto packet = f->Seal(data, size);
  f->server.DispatchDatagram(packet.data(), packet.size(), f->aliceEp);
  f->server.GetService().poll();  // the tasks the blocks posted
  f->bob->AfterReceiveBatch();
  f->server.GetService().poll();
  if (!f->bob->IsEstablished()) {
    delete f;
    f = new Fixture();
  }
  return 0;
}
