// Fuzzes the reader of the address book's index (addresses.csv, local.csv): what it reads,
// written again, reads back to the same valid entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "addressbook/AddressBookStorage.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  i2p::client::AddressMap map;
  i2p::client::ParseAddressIndex(std::string_view(reinterpret_cast<const char*>(data), size), map);
  int count = 0;
  const std::string text = i2p::client::FormatAddressIndex(map, count, nullptr);
  i2p::client::AddressMap again;
  if (i2p::client::ParseAddressIndex(text, again) != count) abort();
  for (const auto& [name, addr] : again) {
    auto it = map.find(name);
    if (it == map.end() || !(*it->second == *addr)) abort();
  }
  return 0;
}
