/*
 * Turns a tunnel's hop chain into the payload of a build message and later reads the hops' answers
 * out of the reply. Both directions use the same chain: writing stores a slot in each hop's
 * m_RecordIndex and lets the hop derive its reply key, and reading depends on both, so a config
 * has to be written before its reply can be read.
 */
#include "tunnel/TunnelBuildRecords.h"

#include <openssl/rand.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "netdb/Profiling.h"  // upward: each hop's answer counts in its router's profile
#include "util/Log.h"

namespace i2p {
namespace tunnel {

// Picks one of two sizes: an outbound tunnel of 3 hops gets 4 records, while an inbound one of 4
// hops counts 5 with its phony hop and gets 8.
size_t NumBuildRecordsFor(int numRecordsInUse) { return numRecordsInUse <= 4 ? 4 : MAX_NUM_BUILD_RECORDS; }

size_t WriteBuildRecords(TunnelConfig& config, uint32_t replyMsgID, std::mt19937& rng, uint8_t* payload) {
  int numHops = config.GetNumHops();
  const bool phony = config.IsInbound() && numHops < int(MAX_NUM_BUILD_RECORDS);
  if (phony) {
    config.AppendPhonyHop();
    numHops = config.GetNumHops();
  }
  const size_t numRecords = NumBuildRecordsFor(numHops);
  payload[0] = uint8_t(numRecords);
  uint8_t* records = payload + 1;
  std::vector<int> slots(numRecords);
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), rng);

  int i = 0;
  for (TunnelHopConfig* hop = config.GetFirstHop(); hop; hop = hop->m_Next, i++) {
    uint32_t msgID = replyMsgID;  // the last real hop sends the reply
    if (hop->m_Next && hop->m_Next->m_Ident) RAND_bytes(reinterpret_cast<uint8_t*>(&msgID), sizeof(msgID));
    hop->m_RecordIndex = slots[i];
    hop->WriteRequestRecord(records, msgID);
  }
  for (size_t n = size_t(i); n < numRecords; n++)
    RAND_bytes(records + slots[n] * SHORT_TUNNEL_BUILD_RECORD_SIZE, int(SHORT_TUNNEL_BUILD_RECORD_SIZE));

  // each hop masks the records of the hops after it; laid in advance, every hop finds its own
  // record unmasked when the message reaches it
  const TunnelHopConfig* last = config.GetLastHop();
  // Runs after all requests are written, because the mask keys come from writing them. The last
  // hop has none after it, so the walk starts one before: with hops A, B and C, B masks C's
  // record, then A masks those of B and C.
  for (const TunnelHopConfig* hop = last ? last->m_Prev : nullptr; hop; hop = hop->m_Prev)
    for (const TunnelHopConfig* later = hop->m_Next; later; later = later->m_Next)
      hop->MaskRecord(records, later->m_RecordIndex);

  if (phony) config.RemovePhonyHop();
  return BuildPayloadSize(numRecords);
}

bool ReadBuildResponseRecords(const TunnelConfig& config, uint8_t* payload, size_t len) {
  const int numRecords = payload[0];
  LogPrint(eLogDebug, "Tunnel: TunnelBuildResponse ", numRecords, " records.");
  if (numRecords > int(MAX_NUM_BUILD_RECORDS)) {
    LogPrint(eLogError, "Tunnel: Too many records in TunnelBuildResponse", numRecords);
    return false;
  }
  // The count byte needs room too: 4 records take 872 bytes, so a len of 872 fails and 873 passes.
  if (len <= size_t(numRecords) * SHORT_TUNNEL_BUILD_RECORD_SIZE) {
    LogPrint(eLogError, "Tunnel: TunnelBuildResponse of ", numRecords, " records is too short ", len);
    return false;
  }
  uint8_t* records = payload + 1;
  // Going backwards matters: when the walk reaches a hop, the later hops have already taken their
  // masks off its record, and its own key opens it.
  for (const TunnelHopConfig* hop = config.GetLastHop(); hop; hop = hop->m_Prev) {
    if (hop->m_RecordIndex < 0 || hop->m_RecordIndex >= numRecords) {
      LogPrint(eLogWarning, "Tunnel: Hop index ", hop->m_RecordIndex, " is out of range");
      return false;
    }
    if (!hop->OpenReplyRecord(records)) return false;
    for (const TunnelHopConfig* earlier = hop->m_Prev; earlier; earlier = earlier->m_Prev) {
      if (earlier->m_RecordIndex >= 0 && earlier->m_RecordIndex < numRecords)
        hop->MaskRecord(records, earlier->m_RecordIndex);
      else
        LogPrint(eLogWarning, "Tunnel: Hop index ", earlier->m_RecordIndex, " is out of range");
    }
  }
  bool accepted = true;
  // A second pass, since a code is readable once its record is opened. It goes on after a refusal
  // so that the later hops are profiled as well.
  for (const TunnelHopConfig* hop = config.GetFirstHop(); hop; hop = hop->m_Next) {
    const uint8_t code = hop->GetReplyCode(records);
    LogPrint(eLogDebug, "Tunnel: Build response ret code=", int(code));
    if (hop->m_Ident)
      i2p::data::UpdateRouterProfile(hop->m_Ident->GetIdentHash(), [code](std::shared_ptr<i2p::data::RouterProfile> p) {
        if (p) p->TunnelBuildResponse(code);
      });
    accepted = accepted && code == 0;
  }
  return accepted;
}

}  // namespace tunnel
}  // namespace i2p
