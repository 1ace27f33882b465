// Fuzzes the receiving half of the SSU2 data phase: the input is a run of decrypted Data
// payloads, each preceded by a 2-byte packet number and a 2-byte length. Each payload's
// blocks go where a session sends them (Ack, I2NP, First and Follow-on fragments), after the
// packet number is recorded; then an Ack block is written and the periodic clean-up runs.
// The bounds of the reassembly (message count, stored bytes, message size) must hold.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "i2np/I2NPProtocol.h"
#include "transport/SSU2DataPhase.h"
#include "transport/SSU2Packet.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace {

using namespace i2p::transport;

uint64_t FixedClock() { return 1750000000ull * 1000000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");
    i2p::util::SetWallClockSource(FixedClock);
    return true;
  }();
  (void)init;
  size_t delivered = 0;
  SSU2DataPhase dp(SSU2DataPhaseHooks{
      [](const uint8_t*, size_t, uint8_t) -> int64_t { return 1; },
      [&](std::shared_ptr<i2p::I2NPMessage> m) {
        if (m->GetLength() > SSU2_MAX_REASSEMBLED_MESSAGE_SIZE) abort();
        delivered++;
      },
      [] { return 4u; }});
  for (uint32_t n = 1; n <= 40; n++) dp.RecordSent(n, std::make_shared<SSU2SentPacket>());
  const uint32_t now = 1750000000;
  while (size >= 4) {
    const uint32_t num = uint32_t(data[0]) << 8 | data[1];
    const size_t len = std::min<size_t>(size - 4, size_t(data[2]) << 8 | data[3]);
    const uint8_t* payload = data + 4;
    data += 4 + len;
    size -= 4 + len;
    if (num && !dp.NoteReceivedPacket(num)) continue;
    SSU2WalkBlocks(payload, len, [&](uint8_t t, const uint8_t* d, size_t s) {
      switch (t) {
        case eSSU2BlkAck: dp.OnAckBlock(d, s, 1750000000000ull); break;
        case eSSU2BlkI2NPMessage: dp.OnI2NPBlock(d, s, now); break;
        case eSSU2BlkFirstFragment: dp.OnFirstFragment(d, s, now); break;
        case eSSU2BlkFollowOnFragment: dp.OnFollowOnFragment(d, s, now); break;
        default: break;
      }
    });
    if (dp.GetNumPartialMessages() > SSU2_MAX_INCOMPLETE_MESSAGES) abort();
    if (dp.GetStoredFragmentBytes() > SSU2_MAX_STORED_FRAGMENT_BYTES) abort();
  }
  uint8_t ack[1500];
  const size_t n = dp.WriteAckBlock(ack, sizeof(ack));
  if (n < 8 || n > 8 + 2 * SSU2_MAX_NUM_ACK_RANGES) abort();
  dp.Housekeep(now + 31, now);
  if (dp.GetNumPartialMessages() || dp.GetStoredFragmentBytes()) abort();
  return 0;
}
