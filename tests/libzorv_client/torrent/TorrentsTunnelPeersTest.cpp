// Two torrents engines on the two destinations of the test network: the leecher dials the
// seeder's destination at port 6881 over a real stream, fetches every piece, and the torrents
// check completes the download, renames its files and closes the connection to the seed.

#include <gtest/gtest.h>

#include "TorrentsTunnelTestUtil.h"
#include "util/LogCapture.h"

using namespace torrents_test;
using torrent_test::MakeTorrent;
using torrent_test::WriteContent;

namespace {

TEST(TorrentsTunnel, ATorrentMovesBetweenTwoEnginesAndCompletes) {
  EngineFixture f;
  fs::create_directories(f.dir / "seed");
  fs::create_directories(f.dir / "leech");
  const auto made = MakeTorrent("three", {100000, 150000, 70000}, 32768, 5);
  WriteContent(f.dir / "seed", "three", made);
  WriteFile(f.dir / "seed" / "three.torrent", made.metainfo);
  auto seed = f.Make("", true, false, f.p.b, f.dir / "seed");
  auto seeding = seed->FindTorrent(made.infoHash);
  ASSERT_TRUE(seeding);
  ASSERT_TRUE(seeding->IsComplete());

  auto leech = f.Make("", true, false, f.p.a, f.dir / "leech");
  leech->SetPeerDialer(nullptr);  // real streams
  auto added = leech->AddTorrent(made.metainfo);
  ASSERT_TRUE(added.added);
  auto t = added.torrent;
  f.Settle(*leech);
  LogCapture log("info");
  leech->ConnectToPeerList(t, {f.p.b->GetIdentHash()}, ePeerOriginTracker);
  const bool done = f.p.net.RunUntil(
      [&] {
        // the pieces' idle times are on the process clock: the check runs on it too
        f.nowMs = i2p::util::MonotonicMilliseconds();
        leech->RunTorrentsCheck();
        return t->IsComplete() && t->GetPeers().empty();
      },
      std::chrono::seconds(60));
  const auto lines = log.StopAndRead();
  ASSERT_TRUE(done) << "held pieces " << t->GetBitfield().second;
  ASSERT_TRUE(EngineFixture::DrainDisk(*leech));
  for (size_t i = 0; i < made.contents.size(); i++) {
    const fs::path p = f.dir / "leech" / "three" / ("f" + std::to_string(i));
    EXPECT_EQ(ReadFile(p), made.contents[i]) << p;
    EXPECT_FALSE(fs::exists(p.string() + ".part"));
  }
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Download complete " + (f.dir / "leech" / "three").string()), 1u);
  EXPECT_EQ(seeding->GetUploaded(), 320000u);
  EXPECT_GE(t->GetDownloaded(), 320000u);
}

}  // namespace
