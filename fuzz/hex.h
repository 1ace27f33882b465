#ifndef ZORV_FUZZ_HEX_H
#define ZORV_FUZZ_HEX_H

// Hex text of the committed transcripts to bytes (two digits a byte; an odd last digit is left).
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> FromHex(const char* s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
    auto nib = [](char c) { return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    v.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return v;
}

#endif
