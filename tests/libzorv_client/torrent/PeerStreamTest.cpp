// Two test engines on two local destinations joined by the streaming tests' pipe: a torrent
// moves over a real I2P stream from the seed's engine to the leecher's, and a magnet fetches
// its info dictionary over ut_metadata.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TestEngine.h"
#include "streaming/StreamingTestUtil.h"

using namespace i2p::torrents;
using namespace torrent_test;

namespace {

// Moves torrents between two engines inside one process and checks both ends afterwards.
// EnginePair owns the network, a leech and a seed engine sharing one io service, and the two peer
// connections; a test registers its torrents, then calls Connect, then RunUntil. Connect ties the
// outgoing connection to a torrent but gives the incoming one none. RunUntil drives the network
// and the engines' disk work together until a condition holds.
struct EnginePair {
  streamtest::StreamPair p;
  fs::path dir;
  std::shared_ptr<TestEngine> leech, seed;  // on a (opens the stream) and on b (accepts it)
  std::shared_ptr<PeerConnection> out, in;

  EnginePair() : dir(fs::path(testing::TempDir()) / ("zorv-peerstream-" + std::to_string(getpid()))) {
    fs::create_directories(dir / "leech");
    fs::create_directories(dir / "seed");
    leech = std::make_shared<TestEngine>(dir / "leech", p.a->GetIdentHash(), &p.net.io);
    seed = std::make_shared<TestEngine>(dir / "seed", p.b->GetIdentHash(), &p.net.io);
  }
  ~EnginePair() {
    // Both connections are ended and the network gets 50 ms to run what that leaves behind, before
    // the directory is removed. The predicate is always false, so it cannot end the run early.
    if (out) out->Terminate();
    if (in) in->Terminate();
    p.net.RunUntil([] { return false; }, std::chrono::milliseconds(50));
    fs::remove_all(dir);
  }
  bool Connect(std::shared_ptr<Torrent> leeching) {
    std::shared_ptr<i2p::stream::Stream> so, si;
    if (!p.Connect(so, si)) return false;
    out = std::make_shared<PeerConnection>(leech, MakeStreamPeerTransport(so), leeching, ePeerOriginTracker);
    in = std::make_shared<PeerConnection>(seed, MakeStreamPeerTransport(si));
    in->AcceptIncoming();
    out->Connect();
    return true;
  }
  bool RunUntil(const std::function<bool()>& done) {
    return p.net.RunUntil(
        [&] {
          // Disk work advances only when polled here, so both engines are polled before the
          // condition is tested.
          leech->PollDisk();
          seed->PollDisk();
          return done();
        },
        std::chrono::seconds(60));
  }
};

TEST(PeerStream, TorrentMovesOverAStream) {
  EnginePair e;
  // 320000 bytes in pieces of 32768 make ten pieces; pieces 3 and 7 each span a file border.
  auto made = MakeTorrent("three", {100000, 150000, 70000}, 32768, 5);
  // The content must be on disk before Register, as the seed has to be complete right after it.
  WriteContent(e.dir / "seed", "three", made);
  auto seeding = std::make_shared<Torrent>(made.metainfo);
  e.seed->Register(seeding);
  ASSERT_TRUE(seeding->IsComplete());
  auto leeching = std::make_shared<Torrent>(made.metainfo);
  e.leech->Register(leeching);
  ASSERT_TRUE(e.Connect(leeching));
  // A complete bitfield (state 1) is not enough: the resume file must be gone too.
  ASSERT_TRUE(e.RunUntil([&] { return leeching->GetBitfield().second == 1 && !fs::exists(leeching->GetResumePath()); }));
  EXPECT_EQ(e.out->GetClientVersion(), "zorv");
  EXPECT_EQ(e.in->GetClientVersion(), "zorv");
  // The incoming side was given no torrent, so it must have found this one through the connection.
  EXPECT_EQ(e.in->GetTorrent(), seeding);
  for (auto& f : leeching->GetFiles()) f->Close();
  for (size_t i = 0; i < made.contents.size(); i++) {
    std::ifstream f(e.dir / "leech" / "three" / ("f" + std::to_string(i) + ".part"), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A plain comparison keeps a mismatch from printing whole file contents.
    EXPECT_TRUE(got == made.contents[i]) << "file " << i;
  }
  // Exactly the content size, so no block was counted twice.
  EXPECT_EQ(seeding->GetUploaded(), 320000u);
}

TEST(PeerStream, MagnetFetchesItsInfo) {
  EnginePair e;
  // The 1200 file entries take at least 28 bytes each, over 33600 in all, so the info dictionary
  // needs several 16384-byte metadata blocks.
  auto made = MakeTorrent("m", std::vector<size_t>(1200, 1000), 16384, 6);
  WriteContent(e.dir / "seed", "m", made);
  auto seeding = std::make_shared<Torrent>(made.metainfo);
  e.seed->Register(seeding);
  auto magnet = std::make_shared<Torrent>(made.infoHash);
  e.leech->Register(magnet);
  ASSERT_TRUE(e.Connect(magnet));
  ASSERT_TRUE(e.RunUntil([&] { return e.leech->metadataHandled == 1 && e.out->IsTerminated(); }));
  EXPECT_TRUE(magnet->HasMetadata());
  // The info bytes must match exactly, because the info hash is taken over them.
  EXPECT_EQ(std::string(magnet->GetInfoBytes().begin(), magnet->GetInfoBytes().end()), made.info);
  EXPECT_EQ(magnet->GetNumPieces(), seeding->GetNumPieces());
}

}  // namespace
