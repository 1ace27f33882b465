#ifndef ZORV_TESTS_LIVE_LIVE_KEYS_H
#define ZORV_TESTS_LIVE_LIVE_KEYS_H

// The address of a destination's keys file as the live tests need it: the 52 Base32
// characters of its .b32.i2p name, its destination and its ident hash in I2P Base64 (read as
// scripts/localnet.sh reads them).

#include <sstream>
#include <string>

#include "LiveNginx.h"

namespace zorv_live {

struct Keys {
  std::string hash52, base64, hash64;
};

inline Keys ReadKeys(const std::string& path) {
  const std::string out = Shell("/usr/bin/python3 - '" + path + "' <<'EOF'\n"
                                "import base64, hashlib, struct, sys\n"
                                "data = open(sys.argv[1], 'rb').read()\n"
                                "(n,) = struct.unpack('>H', data[385:387])\n"
                                "d = data[:387 + n]\n"
                                "print(base64.b32encode(hashlib.sha256(d).digest()).decode().lower().rstrip('='))\n"
                                "print(base64.b64encode(d, altchars=b'-~').decode())\n"
                                "print(base64.b64encode(hashlib.sha256(d).digest(), altchars=b'-~').decode())\n"
                                "EOF\n");
  std::istringstream lines(out);
  Keys k;
  std::getline(lines, k.hash52);
  std::getline(lines, k.base64);
  std::getline(lines, k.hash64);
  return k;
}

}  // namespace zorv_live

#endif
