// Fuzzes the ZIP walker of reseed bundles (local headers, data descriptors, stored and
// deflated entries, CRC checks) and the age check on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "util/Log.h"
#include "netdb/Reseed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");
    return true;
  }();
  (void)init;
  int offered = 0;
  i2p::data::ReseedDatabase db;
  db.addRouterInfo = [&offered](const uint8_t*, size_t len) {
    if (len > 64 * 1024 * 1024) abort();
    return ++offered % 3 != 0;  // some records refused
  };
  db.forEachRouterInfo = [](const std::function<void(const i2p::data::IdentHash&, uint64_t)>& f) {
    f(i2p::data::IdentHash(), 0);
  };
  db.dropAllRouterInfos = [] {};
  i2p::data::Reseeder r(db);
  std::istringstream s(std::string(reinterpret_cast<const char*>(data), size));
  int n = r.ProcessZIPStream(s, size);
  if (n < 0 || n > offered) abort();
  return 0;
}
