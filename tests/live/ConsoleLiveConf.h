#ifndef ZORV_TESTS_LIVE_CONSOLE_LIVE_CONF_H
#define ZORV_TESTS_LIVE_CONSOLE_LIVE_CONF_H

// Where the services of a router of a local network listen, read from the configuration file
// localnet.sh wrote for it: the console's and I2PControl's live rows.

#include <string>

#include "LocalNet.h"

namespace zorv_live {

// Router i's address.
inline std::string RouterAddress(int i) { return "127.0.0." + std::to_string(i + 1); }

// The port of a section of router i's configuration file, or -1.
inline int ConfPort(const LocalNet& net, int i, const std::string& section) {
  bool in = false;
  for (const auto& l : ReadLines(net.RouterDir(i) + "/zorv.conf")) {
    if (!l.empty() && l[0] == '[') in = l == "[" + section + "]";
    if (in && l.rfind("port = ", 0) == 0) return std::stoi(l.substr(7));
  }
  return -1;
}

}  // namespace zorv_live

#endif
