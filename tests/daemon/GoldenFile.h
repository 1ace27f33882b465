#ifndef ZORV_TESTS_DAEMON_GOLDEN_FILE_H
#define ZORV_TESTS_DAEMON_GOLDEN_FILE_H

// The console's golden pages under tests/daemon/golden.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zorv_test {

inline std::string GoldenPath(const std::string& name) {
  return std::string(ZORV_SOURCE_DIR) + "/tests/daemon/golden/" + name;
}

// Compares with the golden file; ZORV_UPDATE_GOLDEN=1 writes it instead.
inline void ExpectGoldenFile(const std::string& name, const std::string& text) {
  if (std::getenv("ZORV_UPDATE_GOLDEN")) {
    std::ofstream(GoldenPath(name), std::ios::binary) << text;
    return;
  }
  std::ifstream f(GoldenPath(name), std::ios::binary);
  ASSERT_TRUE(f) << GoldenPath(name);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), text) << name;
}

}  // namespace zorv_test

#endif
