// Fuzzes the network database's DatabaseLookup handler: flags, excluded peers, reply key
// blocks, search replies and the wrapping of encrypted replies.
#include "netdb_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& db = netdbfuzz::Database();
  if (size < 33) return 0;  // control byte and the 32 bytes an InboundTunnel reads
  auto m = netdbfuzz::Prepare(i2p::eI2NPDatabaseLookup, data, size);
  if (m->GetPayloadLength() != size - 1) return 0;
  db.HandleDatabaseLookupMsg(m);
  return 0;
}
