// Fuzzes the SU3 container reader (header checks, the signature path, the ZIP walk behind it)
// on arbitrary bytes; imported records only go to a counting stand-in of the database.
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
  if (!size) return 0;
  int offered = 0;
  i2p::data::ReseedDatabase db;
  db.addRouterInfo = [&offered](const uint8_t*, size_t len) {
    if (len > 64 * 1024 * 1024) abort();
    offered++;
    return true;
  };
  i2p::data::Reseeder r(db);
  std::istringstream s(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  int n = r.ReadSU3Stream(s, data[0] & 1);
  if (n < 0 || n > offered) abort();
  return 0;
}
