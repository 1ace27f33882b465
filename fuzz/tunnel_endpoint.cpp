// Fuzzes the tunnel endpoint with tunnel data payloads: the input is cut into 1028-byte
// payloads of TunnelData messages, each handed to an inbound and an outbound endpoint. The
// first byte of each chunk chooses whether the checksum is made right (to reach the
// instruction parser and the reassembly) and whether the clock moves on before a clean-up.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/Sha256.h"
#include "i2np/I2NPProtocol.h"
#include "transport/Transports.h"
#include "tunnel/TunnelEndpoint.h"
#include "util/Log.h"

namespace {

constexpr size_t kChunk = 1 + 1028;

std::shared_ptr<i2p::I2NPMessage> MakeMessage(const uint8_t* payload, size_t len, bool fixChecksum) {
  auto msg = i2p::CreateEmptyTunnelDataMsg(true);
  uint8_t* td = msg->GetPayload();
  std::memset(td, 0, 1028);
  std::memcpy(td, payload, len);
  if (fixChecksum) {
    auto* zero = static_cast<uint8_t*>(std::memchr(td + 24, 0, 1028 - 24));
    if (zero) {
      i2p::crypto::Sha256Hasher h;
      h.Update(zero + 1, size_t(td + 1028 - (zero + 1)));
      h.Update(td + 4, 16);
      uint8_t hash[32];
      h.Final(hash);
      std::memcpy(td + 20, hash, 4);
    }
  }
  msg->FillHeader(i2p::eI2NPTunnelData);
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    // deliveries to routers and tunnels go nowhere
    i2p::transport::transports.SetMessageSink([](const i2p::data::IdentHash&, std::shared_ptr<i2p::I2NPMessage>) {});
    return true;
  }();
  (void)init;
  uint64_t now = 1000000;
  i2p::tunnel::TunnelEndpoint inbound(true), outbound(false);
  inbound.SetClock([&now] { return now; });
  outbound.SetClock([&now] { return now; });
  for (size_t pos = 0; pos < size; pos += kChunk) {
    const uint8_t control = data[pos];
    const size_t len = std::min(size - pos - 1, kChunk - 1);
    const bool fix = !(control & 1);
    inbound.HandleDecryptedTunnelDataMsg(MakeMessage(data + pos + 1, len, fix));
    outbound.HandleDecryptedTunnelDataMsg(MakeMessage(data + pos + 1, len, fix));
    if (control & 2) {
      now += (control >> 2) * 200;
      inbound.Cleanup();
      outbound.Cleanup();
    }
  }
  outbound.FlushMessages();
  if (inbound.GetNumReceivedBytes() != outbound.GetNumReceivedBytes()) abort();
  return 0;
}
