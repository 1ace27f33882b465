#ifndef ZORV_TESTS_SSU2_ORACLE_FIXTURE_H
#define ZORV_TESTS_SSU2_ORACLE_FIXTURE_H

// The committed fixtures of the SSU2 oracle and the readers of their fields: a missing or
// mistyped field reads as empty or 0, so the comparison that uses it fails.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transport/SSU2TestUtil.h"

namespace ssu2_test {

inline boost::json::object LoadJson(const std::string& name) {
  std::ifstream f(std::string(ZORV_SOURCE_DIR) + "/tests/libzorv/transport/SSU2Oracle/fixtures/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  EXPECT_FALSE(ec) << name << ": " << ec.message();
  return !ec && v.is_object() ? v.as_object() : boost::json::object();
}

inline const boost::json::object& Obj(const boost::json::object& o, const char* key) {
  static const boost::json::object kEmpty;
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? it->value().as_object() : kEmpty;
}
inline std::string Str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}
inline std::vector<uint8_t> Hex(const boost::json::object& o, const char* key) { return FromHex(Str(o, key)); }
inline uint64_t Num(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_int64() ? uint64_t(it->value().as_int64()) : 0;
}

}  // namespace ssu2_test

#endif
