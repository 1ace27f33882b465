// Fuzzes the network database's DatabaseStore handler: header and reply-token layouts, the
// gzip'ed RouterInfo, lease sets of every store type, confirmations and flooding.
#include "netdb_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& db = netdbfuzz::Database();
  if (size < 33) return 0;  // control byte and the 32 bytes an InboundTunnel reads
  auto m = netdbfuzz::Prepare(i2p::eI2NPDatabaseStore, data, size);
  if (m->GetPayloadLength() != size - 1) return 0;  // longer than a message holds
  db.HandleDatabaseStoreMsg(m);
  return 0;
}
