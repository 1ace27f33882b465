// The Python protocol models the byte-exact tests compare against check themselves against
// published vectors and their own committed fixtures: a model that drifted would make every
// comparison with it worthless, so its self-check runs with the suite.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <string>

namespace {

struct SelfCheck {
  const char* name;
  const char* script;  // below tests/libzorv
  const char* args;
  const char* summary;  // the last line's pattern: (passed) ... (failed)
};

const SelfCheck kSelfChecks[] = {
    {"tunnel", "tunnel/tunnel_oracle.py", "selftest", R"((\d+) passed, (\d+) failed)"},
    {"ntcp2", "transport/NTCP2Oracle/ntcp2_oracle.py", "selftest", R"(selftest: (\d+) passed, (\d+) failed)"},
    {"ssu2", "transport/SSU2Oracle/ssu2_oracle.py", "--selfcheck", R"((\d+) passed, (\d+) failed)"},
    {"ratchet", "garlic/ratchet_oracle/ratchet_oracle.py", "selftest",
     R"re("passed": (\d+),\s*"failed": (\d+))re"},
};

void PrintTo(const SelfCheck& c, std::ostream* os) { *os << c.name; }

class OracleSelfChecks : public ::testing::TestWithParam<SelfCheck> {};

TEST_P(OracleSelfChecks, EveryCheckOfTheModelPasses) {
  const SelfCheck& c = GetParam();
  const std::string cmd = std::string("timeout 240 /usr/bin/python3 ") + ZORV_SOURCE_DIR + "/tests/libzorv/" +
                          c.script + " " + c.args + " < /dev/null 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(c.summary))) << out;
  EXPECT_GT(std::stoi(m[1]), 0) << out;
  EXPECT_EQ(std::stoi(m[2]), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Models, OracleSelfChecks, ::testing::ValuesIn(kSelfChecks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
