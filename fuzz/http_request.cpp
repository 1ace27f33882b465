// Fuzzes the HTTP request parser (and the URL parser it calls on the target): any bytes must
// parse without reading outside the buffer, and a request that parsed must read back the same
// from its own text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "util/HTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  i2p::http::HTTPRequest req;
  int n = req.Parse(text, size);
  if (n > int(size)) abort();
  if (n > 0) {
    std::string again = req.ToString();
    i2p::http::HTTPRequest back;
    if (back.Parse(again) != int(again.size())) abort();
    if (back.method != req.method || back.uri != req.uri || back.version != req.version ||
        back.headers != req.headers)
      abort();
    i2p::http::HTTPUrl url;
    if (!url.Parse(req.uri)) abort();
    url.ToString();
    url.ToString(true);
  }
  i2p::http::HTTPUrl raw;
  raw.Parse(text, size);
  std::map<std::string, std::string> params;
  raw.ParseQuery(params);
  i2p::http::UrlDecode(text, size, size & 1);
  return 0;
}
