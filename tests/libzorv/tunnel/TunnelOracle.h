/*
 * Passes one question to a Python script and brings its answer back as a property tree. The input
 * text goes through a temporary file to the script's standard input, and its output comes back
 * through a pipe and is parsed as JSON. Binary values cross in both directions as hex text.
 */
#ifndef ZORV_TESTS_TUNNEL_ORACLE_H
#define ZORV_TESTS_TUNNEL_ORACLE_H

// Runs the independent tunnel oracle (tunnel_oracle.py beside this file, see
// tunnel_oracle.md): one JSON object in, one JSON object out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorv_test {

inline std::string Hex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

inline std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Takes two digits at a time, so a last odd digit is dropped and empty text gives no bytes.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The oracle's answer to one input (a JSON object text); ok is its "ok" field and exit code.
struct OracleAnswer {
  bool ok = false;
  boost::property_tree::ptree out;
  // A missing field reads as empty text, so a comparison fails instead of throwing.
  std::string Get(const std::string& path) const { return out.get<std::string>(path, ""); }
  std::vector<uint8_t> Bytes(const std::string& path) const { return Unhex(Get(path)); }
};

inline OracleAnswer RunTunnelOracle(const std::string& mode, const std::string& input) {
  static int counter = 0;
  const std::string base = testing::TempDir() + "/zorv-tunnel-oracle-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++);
  {
    // The stream closes with this block, so the file is complete before the shell opens it.
    std::ofstream f(base + ".in");
    f << input;
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + ZORV_SOURCE_DIR + "/tests/libzorv/tunnel/tunnel_oracle.py " +
                          mode + " < " + base + ".in";
  OracleAnswer a;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return a;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) text.append(buf, n);
  const int rc = pclose(p);
  std::remove((base + ".in").c_str());
  try {
    std::istringstream in(text);
    boost::property_tree::read_json(in, a.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "oracle output is not JSON: " << text;
    return a;
  }
  // The property tree keeps JSON values as text, so true is compared as a string.
  a.ok = rc == 0 && a.Get("ok") == "true";
  return a;
}

}  // namespace zorv_test

#endif
