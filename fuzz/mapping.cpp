// Fuzzes the I2P Mapping reader: any bytes must parse without reading outside the buffer, and
// what was read must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "util/Log.h"
#include "util/Mapping.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // lines would queue without a running writer
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  i2p::util::Mapping m;
  size_t consumed = m.ReadFrom(data, size);
  if (consumed > size) abort();

  std::vector<uint8_t> buf(consumed + 2);
  size_t written = m.WriteTo(buf.data(), buf.size());
  if (written > buf.size()) abort();
  i2p::util::Mapping back;
  if (back.ReadFrom(buf.data(), written) != written) abort();
  std::map<std::string, std::string> a(m.begin(), m.end()), b(back.begin(), back.end());
  if (a != b) abort();

  for (const auto& [key, value] : m) {
    uint32_t u;
    int64_t i;
    bool flag;
    m.Get(key, u);
    m.Get(key, i);
    m.Get(key, flag);
  }
  auto s = i2p::util::ReadPrefixedString(data, size);
  if (size && s.size() > size - 1) abort();
  return 0;
}
