// Fuzzes RouterInfo parsing: the whole record (identity, signature check, addresses and
// properties) and, without the signature check, the part after the identity into a remote and
// a local record; the local one is then written again and its questions asked.
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "data/RouterInfo.h"
#include "transport/Transports.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::transport::transports.SetCheckReserved(false);  // let every host through to the checks behind
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    return true;
  }();
  (void)init;
  i2p::data::RouterInfo signedRecord(data, size);
  if (signedRecord.GetBufferLen() > i2p::data::MAX_RI_BUFFER_SIZE) abort();

  i2p::data::RouterInfo remote;
  remote.ParseAddresses(data, size);
  remote.IsEligibleFloodfill();
  remote.IsSSU2PeerTesting(true);
  remote.IsSSU2Introducer(false);
  remote.UpdateIntroducers(0xFFFFFFFF);
  remote.IsSameSubnet(signedRecord);

  i2p::data::LocalRouterInfo local;
  if (local.ParseAddresses(data, size)) {
    std::ostringstream out;
    local.WriteRecord(out);
    local.UpdateCapsProperty();
  }
  return 0;
}
