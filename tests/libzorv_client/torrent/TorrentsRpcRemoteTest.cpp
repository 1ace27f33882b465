// Transmission's command-line client against the torrents RPC server on loopback, with the
// fake engine behind it: each option's request reaches the engine and its answer reads back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "TestEngine.h"
#include "TorrentsRpcFakeEngine.h"
#include "torrent/JSONRPCHandler.h"
#include "torrent/TorrentsRPCServer.h"

namespace torrent_test {
namespace {

namespace fs = std::filesystem;

// Folds stderr into the returned text and drops the exit status, so callers judge a command by
// what it printed. If the pipe can't be opened the result is empty.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class TorrentsRpcRemoteTest : public testing::Test {
 protected:
  void SetUp() override {
    // The shell prints nothing for a command it can't find. Skipping leaves SetUp before the
    // server is made, and TearDown still runs, which is why it checks the pointer.
    if (Shell("command -v transmission-remote").empty()) GTEST_SKIP() << "transmission-remote is not installed";
    dir = fs::path(testing::TempDir()) / ("zorv-rpcremote-" + std::to_string(getpid()));
    fs::create_directories(dir);
    engine = std::make_shared<FakeRpcEngine>(true, dir.string());
    // Port 0 lets the system choose a free port; Remote reads the real one back with GetPort.
    server = std::make_unique<i2p::torrents::TorrentsRPCServer>("127.0.0.1", 0);
    ASSERT_TRUE(server->AddTunnel("transmission", engine, false, "", ""));
    server->Start();
  }
  void TearDown() override {
    if (server) server->Stop();
    fs::remove_all(dir);
  }
  // Queries the fixture's server unless another is given. The timeout ends a client that hangs, so
  // the test fails on missing text instead of waiting forever.
  std::string Remote(const std::string& args, i2p::torrents::TorrentsRPCServer* s = nullptr) {
    return Shell("timeout 20 transmission-remote 127.0.0.1:" + std::to_string((s ? s : server.get())->GetPort()) + " " +
               args);
  }

  fs::path dir;
  std::shared_ptr<FakeRpcEngine> engine;
  std::unique_ptr<i2p::torrents::TorrentsRPCServer> server;
};

TEST_F(TorrentsRpcRemoteTest, OptionsReachTheEngine) {
  // Three full pieces of 16384 bytes, which the piece count and the percentage below depend on.
  auto made = MakeTorrent("alpha", {3 * 16384}, 16384);
  std::ofstream(dir / "alpha.torrent", std::ios::binary) << made.metainfo;
  std::string hash = JSONRPCHandler::HashString(made.infoHash);
  const std::string magnetHash = "00112233445566778899AABBCCDDEEFF00112233";

  EXPECT_NE(Remote("-a " + (dir / "alpha.torrent").string()).find("responded: \"success\""), std::string::npos);
  EXPECT_NE(Remote("-a 'magnet:?xt=urn:btih:" + magnetHash + "&dn=mag'").find("responded: \"success\""),
            std::string::npos);
  // Ids are handed out in order of adding, so the file is 1 and the magnet 2; the rows' -t1 and
  // -t2 rely on this.
  ASSERT_TRUE(engine->FindTorrentById(1));
  ASSERT_TRUE(engine->FindTorrentById(2));
  // a third held, some bytes up and down
  uint8_t held = 0x80;
  // 0x80 sets only the first of three piece bits, hence 33%. The 8192 bytes up against 16384 down
  // give the ratio 0.5 that the first row looks for.
  engine->FindTorrentById(1)->SetBitfield(&held, 1);
  engine->FindTorrentById(1)->AddDownloaded(16384);
  engine->FindTorrentById(1)->AddUploaded(8192);

  // The texts must each occur somewhere in the output, but the calls must match exactly, so an
  // empty list also demands that the option logged nothing. Row order matters: the removals come
  // late because earlier rows need both torrents, and the last listing runs with none left.
  const struct {
    const char* args;
    std::vector<std::string> shows;
    std::vector<std::string> calls;  // the engine's calls since the row began
  } rows[] = {
      {"-l", {"33%", "0.5", "alpha", "mag", "Sum:"}, {}},
      {"-t1 -i", {"Name: alpha", "Hash: " + hash, "Percent Done: 33", "Piece Count: 3"}, {}},
      {"-t2 -i", {"Name: mag", "Hash: " + magnetHash}, {}},
      {"-t1 -f", {"alpha (1 files)", "alpha"}, {}},
      {"-t1 -pi", {"Address"}, {}},
      {"-t1 -it", {}, {}},
      {"-t1 -S", {"responded: \"success\""}, {"stop 1"}},
      {"-t1 -s", {"responded: \"success\""}, {"start 1"}},
      {"-t1 --reannounce", {"responded: \"success\""}, {"reannounce 1"}},
      {"-si", {"RPC version: 17", "RPC minimum version: 14"}, {}},
      {"-st", {"CURRENT SESSION", "TOTAL"}, {}},
      {"--alt-speed", {"Method not found"}, {}},
      {"-t2 -r", {"responded: \"success\""}, {"remove 2"}},
      {"-t1 -rad", {"responded: \"success\""}, {"remove 1 delete"}},
      {"-l", {"Sum:"}, {}},
  };
  for (const auto& row : rows) {
    // The log only grows, so the entries past this size belong to this row.
    size_t before = engine->Calls().size();
    std::string out = Remote(row.args);
    for (const auto& s : row.shows) EXPECT_NE(out.find(s), std::string::npos) << row.args << ": " << s << "\n" << out;
    auto calls = engine->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()), row.calls) << row.args;
  }
}

TEST_F(TorrentsRpcRemoteTest, SessionIdHandshakeAndAuthentication) {
  // The debug output shows the whole exchange: a 409 that carries the session id, then the listing
  // once the client has repeated its request with that id.
  std::string debug = Remote("--debug -l");
  EXPECT_NE(debug.find("409"), std::string::npos) << debug;
  EXPECT_NE(debug.find("X-Transmission-Session-Id: " + server->GetSessionId()), std::string::npos) << debug;
  EXPECT_NE(debug.find("Sum:"), std::string::npos) << debug;

  // A second server on its own port, sharing the engine but asking for a user and password.
  i2p::torrents::TorrentsRPCServer guarded("127.0.0.1", 0);
  ASSERT_TRUE(guarded.AddTunnel("transmission", engine, true, "user", "pass"));
  guarded.Start();
  EXPECT_NE(Remote("-n user:pass -l", &guarded).find("Sum:"), std::string::npos);
  // the client reports the refusal as an unexpected answer; its debug output shows the 401
  std::string refused = Remote("-n user:wrong -l", &guarded);
  EXPECT_NE(refused.find("Unexpected response"), std::string::npos) << refused;
  // No totals line means the listing was not handed out.
  EXPECT_EQ(refused.find("Sum:"), std::string::npos) << refused;
  EXPECT_NE(Remote("--debug -n user:wrong -l", &guarded).find("< HTTP/1.1 401 Unauthorized"), std::string::npos);
  guarded.Stop();
}

}  // namespace
}  // namespace torrent_test
