// Fuzzes the reader of peer profile files (INI text under peerProfiles/): any text must load
// without a crash, and what it loads must survive the profile's own checks.

#include <cstdint>
#include <sstream>
#include <string>

#include "netdb/Profiling.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    return true;
  }();
  (void)init;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  i2p::data::RouterProfile profile;
  profile.LoadFromStream(in, "fuzz");
  volatile bool bad = profile.IsBad();
  volatile bool useful = profile.IsUseful();
  (void)bad;
  (void)useful;
  return 0;
}
