// Fuzzes the SSU2 server's dispatch of received datagrams (DispatchDatagram) as the
// responder: a new incoming session from the first packet (TokenRequest, SessionRequest of
// every version, PeerTest, HolePunch, anything else), and the datagrams that follow for a
// session it keeps (SessionConfirmed fragments, Data). The server runs no thread and opens no
// socket: the fuzzer is its thread. The keys and the token are those of the committed
// transcripts, so their packets (the seed inputs) pass the AEAD checks. Sessions stay from one
// input to the next until the termination check ends them, every 16 inputs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/SSU2OracleServer.h"
#include "transport/SSU2Server.h"
#include "transport/SSU2Session.h"
#include "util/Log.h"
#include "util/Timestamp.h"
#include "hex.h"

namespace {

using namespace i2p::transport;

constexpr uint64_t kNow = 1750000000ull;
uint64_t FixedClock() { return kNow * 1000000; }

struct Fixture {
  SSU2Server server;
  boost::asio::ip::udp::endpoint aliceEp{boost::asio::ip::make_address("198.51.100.7"), 23456};
  size_t runs = 0;

  Fixture() {
    auto bob = std::make_shared<SSU2LocalRouter>();
    const auto priv = FromHex("49dab89d4523d37f5fb046d9e9878df32476e29a86f169719267ca22ba71258e");
    bob->staticKeys = std::make_shared<i2p::crypto::X25519Keys>(priv.data(), nullptr);
    bob->version = 4;
    auto intro = FromHex("274b38267951634d4bb7cee998b085414fcdee2c3dff94ee4186a17687cd3c24");
    std::memcpy(bob->introKey.data(), intro.data(), 32);
    auto hash = FromHex("65f0076343d47352b370e873763820d3595677becd15b8d6d0a41c98716a9fe0");
    std::memcpy(bob->identHash.data(), hash.data(), 32);
    uint64_t token;
    std::memcpy(&token, FromHex("8178295a3bd44514").data(), 8);

    server.SetEnvironment(ssu2_oracle::TranscriptBobEnvironment());
    server.SetVersion(4);
    server.SetLocalRouter(bob);
    server.GetTokens() = SSU2Tokens([token] { return token; });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    i2p::util::SetWallClockSource(FixedClock);
    return new Fixture();
  }();
  if (size > SSU2_MAX_PACKET_SIZE) return 0;
  std::vector<uint8_t> d(data, data + size);
  f->server.DispatchDatagram(d.data(), d.size(), f->aliceEp);
  f->server.GetService().poll();  // the tasks the sessions posted
  if (++f->runs % 16 == 0) {
    f->server.CheckTermination(kNow + 1000);
    f->server.GetService().poll();
    if (f->server.GetNumSessions()) abort();  // every session ended
  }
  return 0;
}
