// Two torrents engines on the two destinations of the test network: the leecher dials the
// seeder's destination at port 6881 over a real stream, fetches every piece, and the torrents
// check completes the download, renames its files and closes the connection to the seed.

#include <gtest/gtest.h>

#include "TorrentsTunnelTestUtil.h"
#include "streaming/Streaming.h"
#include "torrent/Bencode.h"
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

// An HTTP tracker on the other destination: one GET over a stream, with the engine's query,
// Host and User-Agent; its bencoded answer gives the torrent's peers, which are dialled at once.
TEST(TorrentsTracker, AnHttpAnnounceGoesOverAStreamAndItsPeersAreDialled) {
  const struct {
    const char* what;
    std::string status;
    bool peers;
  } cases[] = {{"200 with peers", "200 OK", true}, {"404", "404 Not Found", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    const std::string host = f.p.b->GetIdentHash().ToBase32() + ".b32.i2p";
    auto e = f.Make("http://" + host + "/announce");
    const auto made = MakeTorrent("alpha", {40000}, 16384, 1);
    auto t = std::make_shared<Torrent>(made.metainfo);
    t->SetDataPath((f.dir / "alpha").string());
    ASSERT_TRUE(e->RegisterTorrent(t).second);

    std::shared_ptr<i2p::stream::Stream> in;
    f.p.b->AcceptStreams([&in](std::shared_ptr<i2p::stream::Stream> s) {
      if (s) in = s;
    });
    LogCapture log("warning");
    ASSERT_TRUE(e->RequestTracker(0, t, eTrackerEventStarted));
    std::string request;
    ASSERT_TRUE(f.p.net.RunUntil([&] {
      if (!in) return false;
      uint8_t buf[4096];
      size_t n = in->ReadSome(buf, sizeof buf);
      request.append(reinterpret_cast<char*>(buf), n);
      return request.find("\r\n\r\n") != std::string::npos;
    }));
    const std::string target = "/announce?" + e->BuildAnnounceQuery(*t, eTrackerEventStarted);
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET " + target + " HTTP/1.1");
    EXPECT_NE(request.find("\r\nHost: " + host + "\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: I2PSocketEepGet\r\n"), std::string::npos) << request;
    EXPECT_NE(target.find("&event=started&"), std::string::npos);

    const std::string peers(32, '\x51'), peers2(32, '\x52');
    const std::string body = "d8:completei3e10:incompletei4e8:intervali1800e5:peers64:" + peers + peers2 + "e";
    const std::string reply =
        "HTTP/1.1 " + c.status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    in->Send(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    in->Close();
    f.p.net.RunUntil([&] { return f.dials.size() >= 2; }, std::chrono::seconds(c.peers ? 20 : 2));
    const auto lines = log.StopAndRead();
    auto state = t->GetTrackerState(0);
    if (c.peers) {
      ASSERT_TRUE(state);
      EXPECT_EQ(state->peers.size(), 2u);
      EXPECT_EQ(state->interval, 1800000);
      EXPECT_EQ(state->complete, 3);
      EXPECT_EQ(f.dials.size(), 2u);
    } else {
      EXPECT_TRUE(!state || state->peers.empty());
      EXPECT_TRUE(f.dials.empty());
      EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Tracker 0 response code 404"), 1u);
    }
  }
}

// A restart after a crash: the ".part" file holds two verified pieces and the resume file says
// so; the engine fetches only the third from the seed.
TEST(TorrentsDisk, ResumeDataRestoresHeldPiecesAndOnlyTheRestIsFetched) {
  EngineFixture f;
  fs::create_directories(f.dir / "seed");
  fs::create_directories(f.dir / "leech");
  const auto made = MakeTorrent("alpha", {40000}, 16384, 1);  // pieces of 16384, 16384 and 7232 bytes
  WriteContent(f.dir / "seed", "alpha", made);
  WriteFile(f.dir / "seed" / "alpha.torrent", made.metainfo);
  std::string part = made.contents[0].substr(0, 32768) + std::string(40000 - 32768, '\0');
  WriteFile(f.dir / "leech" / "alpha.part", part);
  WriteFile(f.dir / "leech" / "alpha.resume", std::string(1, '\xc0'));
  WriteFile(f.dir / "leech" / "alpha.torrent", made.metainfo);
  auto seed = f.Make("", true, false, f.p.b, f.dir / "seed");
  auto leech = f.Make("", true, false, f.p.a, f.dir / "leech");
  leech->SetPeerDialer(nullptr);
  auto t = leech->FindTorrent(made.infoHash);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->GetLeftUntilDone(), 7232u) << "two pieces held after the restart";
  leech->ConnectToPeerList(t, {f.p.b->GetIdentHash()}, ePeerOriginTracker);
  ASSERT_TRUE(f.p.net.RunUntil(
      [&] {
        f.nowMs = i2p::util::MonotonicMilliseconds();
        leech->RunTorrentsCheck();
        return t->IsComplete();
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(EngineFixture::DrainDisk(*leech));
  EXPECT_EQ(ReadFile(f.dir / "leech" / "alpha"), made.contents[0]);
  EXPECT_EQ(t->GetDownloaded(), 16384u) << "one block of one piece";
  EXPECT_EQ(seed->FindTorrent(made.infoHash)->GetUploaded(), 7232u);
}

}  // namespace
