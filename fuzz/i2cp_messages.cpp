// Fuzzes the I2CP server's receive path without sockets: the input after its first byte is
// fed to a session's frame reader as received bytes (the protocol byte is put in front), and
// every frame reaches its handler. Bit 0 of the first byte first creates a session (id 1)
// with a destination, so the handlers that need one are reached too. What the session writes
// is dropped. Nothing may read outside the input, and every input must end.

#include <boost/asio.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "i2cp/I2CP.h"
#include "tunnel/TunnelPool.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Mapping.h"
#include "util/Timestamp.h"

namespace {

class FuzzSession : public i2p::client::I2CPSession {
 public:
  explicit FuzzSession(i2p::client::I2CPServer& server) : I2CPSession(server, nullptr) {}

 protected:
  bool StartWrite(const uint8_t* buf, size_t len) override {
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < len; i++) sum = sum + buf[i];
    return false;  // nothing stays in flight
  }
};

struct State {
  std::unique_ptr<i2p::client::I2CPServer> server;
  std::vector<uint8_t> createSession;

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
    server = std::make_unique<i2p::client::I2CPServer>("127.0.0.1", 0, true);
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                         i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
    createSession.resize(keys.GetPublic()->GetFullLen());
    keys.GetPublic()->ToBuffer(createSession.data(), createSession.size());
    createSession.insert(createSession.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // no options, date 0
    std::vector<uint8_t> sig(keys.GetSignatureLen());
    keys.Sign(createSession.data(), createSession.size(), sig.data());
    createSession.insert(createSession.end(), sig.begin(), sig.end());
  }
  void Pump() {
    auto& io = server->GetService();
    for (int i = 0; i < 10; i++) {
      io.restart();
      if (!io.poll()) break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* s = new State();  // kept for the whole run
  if (!size) return 0;
  auto session = std::make_shared<FuzzSession>(*s->server);
  if (data[0] & 1) {
    s->server->SetNextSessionIDs({1});
    session->DispatchMessage(i2p::client::I2CP_CREATE_SESSION_MESSAGE, s->createSession.data(),
                             s->createSession.size());
  }
  const uint8_t proto = i2p::client::I2CP_PROTOCOL_BYTE;
  if (session->HandleReceived(&proto, 1)) session->HandleReceived(data + 1, size - 1);
  s->Pump();
  session->Terminate();
  s->Pump();
  return 0;
}
