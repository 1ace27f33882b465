// Fuzzes the I2NP header reading of received bytes: length, copy into a message, header
// fields, expiry, copies and the TunnelGateway wrapping of the received message.
#include <cstdint>
#include <cstdlib>

#include "i2np/I2NPProtocol.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    return true;
  }();
  (void)init;
  const size_t len = i2p::GetI2NPMessageLength(data, size);
  if (len > size) abort();
  if (len < i2p::I2NP_HEADER_SIZE) return 0;
  auto msg = i2p::CreateI2NPMessageFromBuffer(data, len);
  if (msg->len > msg->maxLen) abort();
  if (msg->GetLength() != len) return 0;  // too long for a message
  msg->GetTypeID();
  msg->GetMsgID();
  msg->IsExpired(msg->GetExpiration());
  auto copy = i2p::CopyI2NPMessage(msg);
  if (!copy || copy->GetLength() != len) abort();
  auto wrapped = i2p::CreateTunnelGatewayMsg(1, copy);
  if (wrapped->len > wrapped->maxLen) abort();
  return 0;
}
