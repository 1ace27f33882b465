// Fuzzes the gzip inflater on whole members (into a buffer sized from the first byte) and as
// a stream fed in two pieces.
#include <cstdint>
#include <sstream>
#include <vector>

#include "util/Gzip.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static i2p::util::GzipInflater reused;  // reset between members, as its owners use it
  std::vector<uint8_t> out(size ? data[0] * 64 : 0);
  size_t n = reused.Inflate(data, size, out.data(), out.size());
  if (n > out.size()) abort();

  // the second piece is skipped once the first has given a large output
  i2p::util::GzipInflater stream;
  std::stringstream os;
  size_t half = size / 2;
  stream.InflateToStream(data, half, os);
  if (os.tellp() < (1 << 24)) stream.InflateToStream(data + half, size - half, os);
  return 0;
}
