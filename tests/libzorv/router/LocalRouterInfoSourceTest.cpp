// The router context, initialised as the daemon does it, is the record the I2NP builders use
// as our own: search replies name it as their sender and a DatabaseStore without a record
// carries it. A destroyed context leaves no source behind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "util/Config.h"
#include "util/FS.h"

namespace {

TEST(LocalRouterInfoSource, InitialisedContextIsTheLocalRecord) {
  char tmpl[] = "/tmp/zorv-source-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, oldDir = i2p::fs::GetDataDirectoryCopy();
  i2p::fs::LocateDataDir(dir);
  const bool checkReserved = i2p::transport::transports.IsCheckReserved();
  i2p::transport::transports.SetCheckReserved(false);
  i2p::config::BuildOptionTable();
  std::vector<std::string> args{"test", "--host=127.0.0.1", "--address4=127.0.0.1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  i2p::config::ReadCommandLine(int(argv.size()), argv.data());
  i2p::config::CommitOptions();

  i2p::SetLocalRouterInfoSource(nullptr);
  ASSERT_EQ(i2p::GetLocalRouterInfo(), nullptr);
  {
    auto ctx = std::make_unique<i2p::RouterContext>();
    ctx->Initialise();
    const auto own = ctx->GetIdentHash();
    ASSERT_NE(own, i2p::data::IdentHash());

    i2p::data::IdentHash key, peer;
    key.data()[0] = 1;
    peer.data()[0] = 2;
    auto reply = i2p::CreateDatabaseSearchReplyMsg(key, {peer});
    ASSERT_EQ(reply->GetPayloadLength(), 32u + 1 + 32 + 32);
    EXPECT_EQ(i2p::data::IdentHash(reply->GetPayload() + 32 + 1 + 32), own);

    auto store = i2p::CreateRouterInfoDatabaseStoreMsg();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(i2p::data::IdentHash(store->GetPayload()), own);
  }
  EXPECT_EQ(i2p::GetLocalRouterInfo(), nullptr);

  i2p::transport::transports.SetCheckReserved(checkReserved);
  i2p::fs::LocateDataDir(oldDir);
  std::filesystem::remove_all(dir);
  i2p::config::BuildOptionTable();
}

}  // namespace
