// Fuzzes the parser of a decrypted NTCP2 frame: every block type with its limits, messages
// built from I2NP blocks, and the RouterInfo block check of a SessionConfirmed payload.
#include <cstdint>
#include <cstdlib>

#include "transport/NTCP2DataPhase.h"
#include "transport/NTCP2Handshake.h"
#include "util/Log.h"

namespace {

struct Sink : i2p::transport::NTCP2BlockHandler {
  size_t end;
  const uint8_t* base;
  void HandleClockSkew() override {}
  void HandleRouterInfo(const uint8_t* ri, size_t len) override {
    if (ri < base || ri + len > base + end || len >= i2p::transport::NTCP2_MAX_ROUTER_INFO_BLOCK_SIZE) abort();
  }
  void HandleI2NPMessage(std::shared_ptr<i2p::I2NPMessage> msg) override {
    if (msg->len > msg->maxLen || msg->GetPayloadLength() != msg->GetSize()) abort();
  }
  void HandleTermination(uint8_t) override {}
  std::shared_ptr<i2p::I2NPMessage> NewTunnelMessage() override { return i2p::NewI2NPShortMessage(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    return true;
  }();
  (void)init;
  if (size > i2p::transport::NTCP2_MAX_FRAME_PAYLOAD) return 0;
  Sink sink;
  sink.base = data;
  sink.end = size;
  i2p::transport::ParseNTCP2FrameBlocks(data, size, sink);
  const uint16_t riSize = i2p::transport::CheckSessionConfirmedPayload(data, size);
  if (riSize && (riSize > 3073 || size_t(riSize) + 3 > size)) abort();
  return 0;
}
