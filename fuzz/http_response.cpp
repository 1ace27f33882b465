// Fuzzes the HTTP response parser and the chunked-body decoder on the bytes after the header
// block; output is bounded by the input, since every chunk's bytes must be present.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "util/HTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  i2p::http::HTTPResponse res;
  int n = res.Parse(text, size);
  if (n > int(size)) abort();
  size_t bodyStart = n > 0 ? size_t(n) : 0;
  std::istringstream in(std::string(text + bodyStart, size - bodyStart));
  std::ostringstream out;
  i2p::http::MergeChunkedBody(in, out);
  if (out.str().size() > size) abort();
  if (n > 0) {
    res.IsChunked();
    res.ToString();
  }
  return 0;
}
