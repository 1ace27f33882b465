// Fuzzes the hosts-file import of the address book (as an update, into a book without files)
// and checks that only valid host names entered it.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "addressbook/AddressBook.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  i2p::client::AddressBook book;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  book.LoadHostsFromStream(in, true);
  // every name of a processed line is a valid one: look each line's name up
  std::istringstream again(std::string(reinterpret_cast<const char*>(data), size));
  for (std::string line; std::getline(again, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    if (book.FindAddress(name) && !i2p::client::IsValidHostName(name)) abort();
  }
  return 0;
}
