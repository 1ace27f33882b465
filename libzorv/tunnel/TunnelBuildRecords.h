#ifndef ZORV_TUNNEL_BUILD_RECORDS_H
#define ZORV_TUNNEL_BUILD_RECORDS_H

// The records of one build of our own tunnel: written into a build message's payload with
// the slots shuffled and pre-masked, and read back from the reply hop by hop.

#include <cstddef>
#include <cstdint>
#include <random>

#include "tunnel/TunnelConfig.h"

namespace i2p {
namespace tunnel {

// Records of a build message holding that many records in use.
size_t NumBuildRecordsFor(int numRecordsInUse);
// Bytes of a build message's payload with that many records: the count byte and the records.
inline size_t BuildPayloadSize(size_t numRecords) { return 1 + numRecords * SHORT_TUNNEL_BUILD_RECORD_SIZE; }

// Writes the count byte and the records of a build of the config into payload (room for
// BuildPayloadSize(8) bytes); returns the payload's length. An inbound config of fewer than 8
// hops gets a phony record, which is gone from the config again afterwards; the slots not
// used get random bytes; every record is masked by the hops before it.
size_t WriteBuildRecords(TunnelConfig& config, uint32_t replyMsgID, std::mt19937& rng, uint8_t* payload);

// Opens a build reply (count byte, then the records) in place, hop by hop from the last one,
// removing each hop's masks from the records before it; every hop's code goes to its router's
// profile. True when every hop accepted.
bool ReadBuildResponseRecords(const TunnelConfig& config, uint8_t* payload, size_t len);

}  // namespace tunnel
}  // namespace i2p

#endif
