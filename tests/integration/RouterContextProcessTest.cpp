// The real router writes its keys and router.info into its data directory on the first start,
// logs its identity, and finds the same files and identity on the next start.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "data/RouterInfo.h"
#include "RouterProcess.h"

using namespace zorv_test;

namespace {

// The identity the router logged, or an empty text.
std::string LoggedIdentity(const std::string& out) {
  std::smatch m;
  static const std::regex line("Daemon: Router identity ([A-Za-z0-9~=-]{44})\n");
  return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

TEST(RouterContextProcess, KeysAndRecordWrittenOnceAndReused) {
  TempDir dir;
  RouterProcess r(dir.Path());
  const auto started = [&] { return r.Stdout().find("Daemon: Starting Client") != std::string::npos; };
  r.Start({});
  ASSERT_TRUE(WaitFor(started)) << r.Stderr();
  const std::string identity = LoggedIdentity(r.Stdout());
  ASSERT_FALSE(identity.empty()) << r.Stdout();
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);

  const std::string data = r.DataDir();
  for (const char* name : {"router.keys", "ntcp2.keys", "ssu2.keys", "router.info"})
    ASSERT_TRUE(std::filesystem::exists(data + "/" + name)) << name;
  EXPECT_EQ(std::filesystem::file_size(data + "/ntcp2.keys"), 80u);
  EXPECT_EQ(std::filesystem::file_size(data + "/ssu2.keys"), 96u);
  // router.info names the logged identity
  i2p::data::RouterInfo record(data + "/router.info");
  EXPECT_EQ(record.GetIdentHash().ToBase64(), identity);
  const std::string keys = ReadFile(data + "/router.keys"), ntcp2 = ReadFile(data + "/ntcp2.keys"),
                    ssu2 = ReadFile(data + "/ssu2.keys");

  r.Start({});
  ASSERT_TRUE(WaitFor(started)) << r.Stderr();
  EXPECT_EQ(LoggedIdentity(r.Stdout()), identity);
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
  EXPECT_EQ(ReadFile(data + "/router.keys"), keys);
  EXPECT_EQ(ReadFile(data + "/ntcp2.keys"), ntcp2);
  EXPECT_EQ(ReadFile(data + "/ssu2.keys"), ssu2);
}

}  // namespace
