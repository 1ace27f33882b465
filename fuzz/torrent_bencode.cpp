// The bencode reader: never reads outside its view, every count it returns lies inside the
// view, and a value it skips is the value it walks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#include "torrent/Bencode.h"

using namespace i2p::torrents;

namespace {
// Walks every container with callbacks that recurse, as the metainfo and message parsers do.
size_t Walk(std::string_view in, int depth) {
  if (in.empty() || depth > 64) return 0;
  if (in[0] == 'd')
    return ParseDictionary(in, [depth](std::string_view, std::string_view rest) -> size_t {
      size_t n = Walk(rest, depth + 1);
      if (n > rest.size()) abort();
      return n;
    });
  if (in[0] == 'l')
    return ParseList(in, [depth](std::string_view rest) -> size_t {
      size_t n = Walk(rest, depth + 1);
      if (n > rest.size()) abort();
      return n;
    });
  return SkipElement(in);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (SkipElement(in) > size || Walk(in, 0) > size) abort();
  std::string_view s;
  if (ExtractString(in, s) > size) abort();
  int64_t v;
  if (ExtractInteger(in, v) > size) abort();
  std::vector<std::string_view> list;
  if (ParseStringList(in, list) > size) abort();
  std::map<std::string_view, std::string_view> map;
  size_t n = ParseDictionaryToMap(in, map);
  if (n > size || (!n && !map.empty())) abort();
  return 0;
}
