#ifndef ZORV_TESTS_CRYPTO_TEST_UTIL_H
#define ZORV_TESTS_CRYPTO_TEST_UTIL_H

// Helpers of the crypto tests: hex conversion and capture of the lines a call logs.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "util/LogCapture.h"

namespace zorv_test {

// Hex text to bytes; characters that are not hex digits (spaces, line breaks) are skipped.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    int v = nibble(c);
    if (v < 0) continue;
    if (hi < 0)
      hi = v;
    else {
      out.push_back(uint8_t((hi << 4) | v));
      hi = -1;
    }
  }
  return out;
}
inline std::vector<uint8_t> Hex(const std::string& hex) { return FromHex(hex); }

inline std::string ToHex(const uint8_t* p, size_t len) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Lower-case hex with separators removed, for comparing with a printed value.
inline std::string NormHex(const std::string& hex) { return ToHex(FromHex(hex)); }

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Runs f with the log writer at level debug writing into a fresh file; returns what was written.
template <typename F>
std::string CaptureLog(F&& f) {
  std::string all;
  {
    LogCapture capture("debug");
    f();
    for (const auto& line : capture.StopAndRead()) all += line + "\n";
  }
  i2p::log::GetLogWriter().SetLogLevelByName("warn");
  return all;
}

}  // namespace zorv_test

#endif
