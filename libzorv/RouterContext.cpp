/*
 * Holds the global router context and keeps the bandwidth class letter and the limit together,
 * whichever of the two a caller sets.
 */
#include "RouterContext.h"

#include "Log.h"

namespace i2p {

RouterContext context;

RouterContext::RouterContext() = default;

void RouterContext::SetShareRatio(int percents) {
  if (percents < 0) percents = 0;
  if (percents > 100) percents = 100;
  m_ShareRatio = percents;
}

void RouterContext::SetBandwidthCap(char letter) {
  uint64_t limit;
  switch (letter) {
    case 'K': limit = 12; break;
    case 'M': limit = 64; break;
    case 'N': limit = 128; break;
    case 'O': limit = HIGH_BANDWIDTH_LIMIT; break;
    case 'P': limit = EXTRA_BANDWIDTH_LIMIT; break;
    case 'X': limit = 1000000; break;
    case 'L':
    default: letter = 'L'; limit = LOW_BANDWIDTH_LIMIT;
  }
  m_BandwidthCap = letter;
  m_BandwidthLimit = limit;
}

// A class reaches up to and including its threshold: 256 gives O, 257 gives P.
void RouterContext::SetBandwidth(int limit) {
  if (limit > 2048)
    m_BandwidthCap = 'X';
  else if (limit > 256)
    m_BandwidthCap = 'P';
  else if (limit > 128)
    m_BandwidthCap = 'O';
  else if (limit > 64)
    m_BandwidthCap = 'N';
  else if (limit > 48)
    m_BandwidthCap = 'M';
  else
    SetBandwidthCap(limit < 13 ? 'K' : 'L');
  LogPrint(eLogInfo, "RouterContext: Set bandwidth ", limit, ". kb/s");
  // Stored last because SetBandwidthCap writes the class's own limit: for 30 it sets 48, and this
  // line puts 30 in its place.
  m_BandwidthLimit = limit < 0 ? 0 : static_cast<uint64_t>(limit);
}

}  // namespace i2p
