// Fuzzes the configuration-file reader against the router's option table: section lines, keys,
// the typed and range-checked values, and the quoting of a bad line in the error text.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include <boost/program_options/parsers.hpp>

#include "util/Config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  i2p::config::BuildOptionTable();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    boost::program_options::store(boost::program_options::parse_config_file(in, i2p::config::g_OptionsDesc),
                                  i2p::config::g_Options);
    i2p::config::CommitOptions();
  } catch (const std::exception& e) {
    const std::string quoted = i2p::config::QuoteForError(i2p::config::ErrorText(e));
    // at most 200 characters, each escaped to 4 at most, and the mark of a cut
    if (quoted.size() > 200 * 4 + 3) std::abort();
    for (unsigned char c : quoted)
      if (c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
