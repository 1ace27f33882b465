// Pieces, blocks, files and resume data of a torrent, and its tracker records.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestEngine.h"
#include "torrent/Bencode.h"
#include "torrent/Torrent.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

using namespace i2p::torrents;
using namespace torrent_test;

namespace {

// Checks the life of a torrent's data: blocks are handed out and received, pieces are verified,
// saved to part files and loaded again, and the resume file follows the set of complete pieces.
// Later tests cover the choice of the next block and the handling of tracker replies. A block has
// to be requested through GetNextBlock before AddBlock takes it, so the tests make that call first
// even when they supply the data themselves. Tests that touch the disk each work in their own
// TempDir, which is removed with its content when the test ends.
class TempDir {
 public:
  // The process id separates parallel runs and the counter separates directories within one
  // process.
  TempDir() : path(fs::path(testing::TempDir()) / ("zorv-pieces-" + std::to_string(getpid()) + "-" + std::to_string(n++))) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int n = 0;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(TorrentPieces, BlocksOfAPiece) {
  uint8_t hash[20] = {};
  // 40000 bytes split into blocks of 16384, 16384 and 7232.
  Piece p(40000, hash);
  EXPECT_EQ(p.GetNumBlocks(), 3u);
  EXPECT_EQ(p.GetNextBlock(), (std::pair<uint64_t, uint64_t>(0, 16384)));
  EXPECT_EQ(p.GetNextBlock(), (std::pair<uint64_t, uint64_t>(16384, 16384)));
  EXPECT_EQ(p.GetNextBlock(), (std::pair<uint64_t, uint64_t>(32768, 7232)));
  // A length of 0 means that no block is left to request.
  EXPECT_EQ(p.GetNextBlock().second, 0u);
  EXPECT_TRUE(p.IsDownloading());
  // Releasing makes requested but unreceived blocks available again, so the next request starts
  // over at offset 0.
  p.ReleaseRequestedBlocks();
  EXPECT_FALSE(p.IsDownloading());
  EXPECT_EQ(p.GetNextBlock(), (std::pair<uint64_t, uint64_t>(0, 16384)));
  // Indexes outside the piece answer false, and so does the offset just past its last byte.
  EXPECT_FALSE(p.IsBlockReceived(-1));
  EXPECT_FALSE(p.IsBlockReceived(3));
  EXPECT_FALSE(p.IsOffsetAvailable(40000));
}

TEST(TorrentPieces, AddBlockStatesAndHash) {
  std::string content(40000, 'x');
  for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7);
  uint8_t hash[20];
  SHA1(reinterpret_cast<const uint8_t*>(content.data()), content.size(), hash);
  Piece p(40000, hash);
  auto data = reinterpret_cast<const uint8_t*>(content.data());
  {
    LogCapture log;
    EXPECT_FALSE(p.AddBlock(data, 16384, 0));  // never requested
    auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "/warn - Torrents: Late or unsolicited piece block 0"), 1u);
  }
  // The refused block must not have caused a buffer to be allocated.
  EXPECT_EQ(p.GetData(), nullptr);
  // Three calls mark all three blocks as requested, so the refusals below have other causes.
  p.GetNextBlock();
  p.GetNextBlock();
  p.GetNextBlock();
  // This block is accepted: AddBlock returns true only when the block completes the piece, so
  // false alone does not mean a refusal.
  EXPECT_FALSE(p.AddBlock(data, 16384, 0));
  {
    LogCapture log;
    std::string other(16384, 'z');
    EXPECT_FALSE(p.AddBlock(reinterpret_cast<const uint8_t*>(other.data()), 16384, 0));  // again
    auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "/warn - Torrents: Duplicated piece block 0"), 1u);
  }
  EXPECT_EQ(std::memcmp(p.GetData(), data, 16384), 0);  // unchanged
  EXPECT_TRUE(p.IsOffsetAvailable(100));
  // Offset 16384 is the first byte of block 1, which has not arrived yet.
  EXPECT_FALSE(p.IsOffsetAvailable(16384));
  // 32768 + 7233 is 40001, one byte past the end. The block stays open and is accepted below with
  // its right length.
  EXPECT_FALSE(p.AddBlock(data, 7233, 32768));  // ends beyond the piece
  EXPECT_FALSE(p.AddBlock(data + 16384, 16384, 16384));
  EXPECT_TRUE(p.AddBlock(data + 32768, 7232, 32768));
  EXPECT_TRUE(p.IsComplete());
  EXPECT_FALSE(p.IsDownloading());
  EXPECT_TRUE(p.VerifyHash());
  // Reset drops the data along with the block states, so there is nothing left to hash.
  p.Reset();
  EXPECT_FALSE(p.IsComplete());
  EXPECT_FALSE(p.VerifyHash());  // no data
}

// A torrent of the given files with pieces of the given length (hashes of zeros).
std::unique_ptr<Torrent> FilesTorrent(const std::vector<size_t>& sizes, uint64_t pieceLength) {
  auto made = MakeTorrent("t", sizes, pieceLength);
  return std::make_unique<Torrent>(made.metainfo);
}

TEST(TorrentPieces, FileRanges) {
  // piece 1 starts 10 bytes before the end of the first file
  auto t = FilesTorrent({16394, 30000, 5}, 16384);
  // The files add up to 46399 bytes: two full pieces and a last one of 13631.
  ASSERT_EQ(t->GetErrorState(), 0);
  ASSERT_EQ(t->GetNumPieces(), 3u);
  auto r = t->GetPieceFileRanges(1);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].file, t->GetFiles()[0]);
  // File offset 16384 leaves 10 of the first file's 16394 bytes; the other 16374 bytes of the
  // piece come from the second file.
  EXPECT_EQ(r[0].fileOffset, 16384u);
  EXPECT_EQ(r[0].pieceOffset, 0u);
  EXPECT_EQ(r[0].length, 10u);
  EXPECT_EQ(r[1].file, t->GetFiles()[1]);
  EXPECT_EQ(r[1].fileOffset, 0u);
  EXPECT_EQ(r[1].pieceOffset, 10u);
  EXPECT_EQ(r[1].length, 16374u);
  // the last piece covers the end of the second file and all of the third
  r = t->GetPieceFileRanges(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].fileOffset, 16374u);
  // 30000 - 16374 = 13626, and the 5 bytes of the third file complete the 13631 of the last piece.
  EXPECT_EQ(r[0].length, 13626u);
  EXPECT_EQ(r[1].file, t->GetFiles()[2]);
  EXPECT_EQ(r[1].length, 5u);
  // An index past the last piece gives an empty list.
  EXPECT_TRUE(t->GetPieceFileRanges(3).empty());

  // progress per file from the complete pieces
  uint8_t bits[1] = {0x40};  // piece 1
  // Bits count from the highest one down, so 0x40 is piece 1. The result is false because the
  // torrent is not complete yet.
  EXPECT_FALSE(t->SetBitfield(bits, 1));
  // The complete piece is credited to its files by the ranges above: 10 bytes and 16374 bytes.
  EXPECT_EQ(t->GetFilesBytesCompleted(), (std::vector<uint64_t>{10, 16374, 0}));
  EXPECT_EQ(t->GetLeftUntilDone(), 16394u + 30000 + 5 - 16384);
}

TEST(TorrentPieces, BitfieldAndResume) {
  TempDir dir;
  auto t = FilesTorrent({16 * 16384}, 16384);
  ASSERT_EQ(t->GetNumPieces(), 16u);
  t->SetDataPath((dir.path / "t").string());
  auto [bits0, state0] = t->GetBitfield();
  // The state beside the bits is 0 with no piece complete, 2 with some and 1 with all.
  EXPECT_EQ(state0, 0);
  EXPECT_EQ(bits0, (std::vector<uint8_t>{0, 0}));

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // SaveResume runs.
  std::ofstream(t->GetResumePath(), std::ios::binary) << "old";
  t->SaveResume();  // none complete: an existing resume file stays
  EXPECT_EQ(ReadFile(t->GetResumePath()), "old");

  uint8_t first8[2] = {0xFF, 0x00};
  EXPECT_FALSE(t->SetBitfield(first8, 2));
  auto [bits, state] = t->GetBitfield();
  EXPECT_EQ(state, 2);
  EXPECT_EQ(bits, (std::vector<uint8_t>{0xFF, 0x00}));
  t->SaveResume();
  EXPECT_EQ(ReadFile(t->GetResumePath()), std::string("\xFF\x00", 2));

  uint8_t rest[2] = {0x00, 0xFF};
  // The new bits are added to those already set: the zero first byte clears nothing, and pieces 8
  // to 15 make the set complete.
  EXPECT_TRUE(t->SetBitfield(rest, 2));
  t->SaveResume();  // all complete: deleted
  EXPECT_FALSE(fs::exists(t->GetResumePath()));
  t->SaveResume();  // a missing file is no error
  EXPECT_EQ(t->GetBitfield().second, 1);

  // the trailing bits of the last byte stay zero
  auto odd = FilesTorrent({10 * 16384}, 16384);
  // Ten pieces use only the top two bits of the second byte, so 0xFF is kept as 0xC0.
  uint8_t all[2] = {0xFF, 0xFF};
  EXPECT_TRUE(odd->SetBitfield(all, 2));
  EXPECT_EQ(odd->GetBitfield().first, (std::vector<uint8_t>{0xFF, 0xC0}));
}

TEST(TorrentPieces, SaveAndLoadThroughPartFiles) {
  TempDir dir;
  auto made = MakeTorrent("m", {20000, 30000}, 16384);
  auto engine = std::make_shared<TestEngine>(dir.path);
  auto t = std::make_shared<Torrent>(made.metainfo);
  engine->Register(t);
  ASSERT_TRUE(fs::exists(dir.path / "m" / "f0.part"));
  // The part file has its full size from registration on, before any piece is stored.
  EXPECT_EQ(fs::file_size(dir.path / "m" / "f1.part"), 30000u);
  std::string all = made.contents[0] + made.contents[1];
  // piece 1 spans both files
  Piece* p = t->GetPiece(1);
  // Piece 1 is exactly one block long, so a single request is enough for AddBlock to accept it.
  for (int i = 0; i < 1; i++) p->GetNextBlock();
  ASSERT_TRUE(p->AddBlock(reinterpret_cast<const uint8_t*>(all.data()) + 16384, 16384, 0));
  ASSERT_TRUE(p->VerifyHash());
  ASSERT_TRUE(t->SavePiece(1));
  // Piece 1 covers bytes 16384 to 32767 of the content. The first file ends at 20000, so it takes
  // 3616 bytes and the second file the other 12768.
  EXPECT_EQ(ReadFile(dir.path / "m" / "f0.part").substr(16384, 3616), all.substr(16384, 3616));
  EXPECT_EQ(ReadFile(dir.path / "m" / "f1.part").substr(0, 12768), all.substr(20000, 12768));
  // SavePiece has updated the resume file as well: four pieces fit in one byte, and 0x40 is piece
  // 1.
  EXPECT_EQ(ReadFile(t->GetResumePath()), std::string("\x40", 1));

  // dropped from memory after 22 idle seconds, then loaded and checked again
  uint64_t now = i2p::util::MonotonicSeconds();
  // Cleanup takes the time as an argument, so idle time is simulated by passing a later one
  // instead of waiting.
  t->Cleanup(now);
  EXPECT_NE(p->GetData(), nullptr);
  t->Cleanup(now + 23);
  EXPECT_EQ(p->GetData(), nullptr);
  EXPECT_TRUE(t->LoadPiece(1));
  EXPECT_TRUE(p->IsVerified());
  EXPECT_EQ(std::memcmp(p->GetData(), all.data() + 16384, 16384), 0);

  // bytes changed on disk: the load fails its check and frees the data
  {
    // The inner block closes this stream, so the change has reached the file before the piece is
    // loaded.
    std::fstream f(dir.path / "m" / "f1.part", std::ios::binary | std::ios::in | std::ios::out);
    // Byte 5 of the second file is byte 3621 of piece 1, after the 3616 from the first file.
    f.seekp(5);
    f.write("!", 1);
  }
  // The piece has to leave memory first, and the files are closed so that the load opens them
  // again and reads the changed bytes.
  t->Cleanup(now + 100);
  for (auto& f : t->GetFiles()) f->Close();
  LogCapture log;
  EXPECT_FALSE(t->LoadPiece(1));
  auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "/error - Torrents: Corrupted piece 1"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "/error - Torrents: Failed to load piece 1"), 1u);
  EXPECT_EQ(p->GetData(), nullptr);
}

TEST(TorrentPieces, FailedSaveLeavesThePieceOutOfTheResumeFile) {
  TempDir dir;
  auto made = MakeTorrent("w", {16384, 16384, 16384}, 16384);
  auto engine = std::make_shared<TestEngine>(dir.path);
  auto t = std::make_shared<Torrent>(made.metainfo);
  engine->Register(t);
  // Brings a one-block piece to completion in memory without saving it. An ASSERT inside the
  // lambda only leaves the lambda, not the test.
  auto store = [&](size_t index) {
    Piece* p = t->GetPiece(index);
    p->GetNextBlock();
    ASSERT_TRUE(p->AddBlock(reinterpret_cast<const uint8_t*>(made.contents[index].data()), 16384, 0));
  };
  store(0);
  ASSERT_TRUE(t->SavePiece(0));
  // the file of piece 2 cannot be opened: its ".part" file is gone
  fs::remove(dir.path / "w" / "f2.part");
  store(2);
  LogCapture log;
  EXPECT_FALSE(t->SavePiece(2));
  // A failed save can be tried again; the second try fails the same way and logs again, hence the
  // counts of 2.
  EXPECT_FALSE(t->SavePiece(2));
  auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "/error - Torrents: Can't open file \"" + (dir.path / "w" / "f2.part").string() +
                                         "\" : No such file or directory"),
            2u);
  EXPECT_EQ(LogCapture::Count(lines, "/error - Torrents: Failed to save piece 2"), 2u);
  // Piece 2 is complete in memory but not on disk; had it been recorded, the byte would be 0xA0.
  EXPECT_EQ(ReadFile(t->GetResumePath()), std::string("\x80", 1));  // piece 0 only

}

TEST(TorrentPieces, RarestFirstWithSeededTies) {
  // pieces 0 and 2 with availability 1, piece 1 with 0
  auto t = FilesTorrent({3 * 16384}, 16384);
  t->GetPiece(0)->SetAvailability(1);
  t->GetPiece(2)->SetAvailability(1);
  boost::dynamic_bitset<> peer(3);
  peer.set();
  uint64_t seed = 1000;
  // The counter is captured by reference and keeps rising, so ties are broken with new seeds from
  // round to round, yet the same way in each run.
  t->SetBlockChoiceSeed([&seed] { return seed++; });
  std::set<int32_t> secondChoices;
  for (int round = 0; round < 40; round++) {
    // Each piece is a single block, so the requests of the last round must be released or the
    // pieces would soon run out.
    for (size_t i = 0; i < 3; i++) t->GetPiece(i)->ReleaseRequestedBlocks();
    int32_t suggested = -1;
    auto first = t->GetNextBlockToRequest(-1, suggested, peer, true);
    EXPECT_EQ(first.piece, 1);  // the rarest
    // The only block of piece 1 is now requested, which leaves the tied pieces 0 and 2.
    auto second = t->GetNextBlockToRequest(-1, suggested, peer, true);
    EXPECT_NE(second.piece, 1);
    secondChoices.insert(second.piece);
  }
  EXPECT_EQ(secondChoices, (std::set<int32_t>{0, 2}));  // ties go either way

  // the same seeds give the same order
  auto replay = [&](uint64_t s) {
    auto u = FilesTorrent({8 * 16384}, 16384);
    u->SetBlockChoiceSeed([s]() mutable { return s++; });
    boost::dynamic_bitset<> all(8);
    all.set();
    std::vector<int32_t> order;
    int32_t suggested = -1;
    // A call uses up one single-block piece, so eight calls list the order of all eight.
    for (int i = 0; i < 8; i++) order.push_back(u->GetNextBlockToRequest(-1, suggested, all, true).piece);
    return order;
  };
  EXPECT_EQ(replay(5), replay(5));
  EXPECT_NE(replay(5), replay(6));

  // the current piece first, then a suggested one, and only pieces the peer has
  for (size_t i = 0; i < 3; i++) t->GetPiece(i)->ReleaseRequestedBlocks();
  boost::dynamic_bitset<> only2(3);
  only2.set(2);
  int32_t suggested = -1;
  EXPECT_EQ(t->GetNextBlockToRequest(-1, suggested, only2, true).piece, 2);
  EXPECT_EQ(t->GetNextBlockToRequest(-1, suggested, only2, false).length, 0u);
  // The suggested piece is returned although this peer's bits hold only piece 2, and the
  // suggestion is then reset to -1 so that it is used once.
  suggested = 0;
  EXPECT_EQ(t->GetNextBlockToRequest(-1, suggested, only2, true).piece, 0);
  EXPECT_EQ(suggested, -1);
}

TEST(TorrentTrackers, Replies) {
  Torrent t;
  // A tracker index without a record answers 0 and null rather than failing.
  EXPECT_EQ(t.GetTrackerNextAnnounce(3), 0u);
  EXPECT_EQ(t.GetTrackerState(3), nullptr);
  // Taken before the reply is parsed, so it is a lower bound for the next announce however long
  // parsing takes.
  const uint64_t before = i2p::util::MonotonicMilliseconds();
  t.ParseTrackerResponse(0, "d8:intervali5ee");
  // The interval arrives in seconds and is kept in milliseconds, held between 15 seconds and one
  // day: 5 s becomes 15000, and 100000 s becomes 86400000.
  EXPECT_EQ(t.GetTrackerState(0)->interval, 15000);
  EXPECT_GE(t.GetTrackerNextAnnounce(0), before + 15000);
  t.ParseTrackerResponse(0, "d8:intervali100000ee");
  EXPECT_EQ(t.GetTrackerState(0)->interval, 86400000);

  t.SetTrackerInterval(1, 1800000);
  {
    LogCapture log;
    t.ParseTrackerResponse(1, "d14:failure reason6:no wayee");
    EXPECT_EQ(log.Count("/error - Torrents: Tracker error: no way"), 1);
  }
  // A failure doubles the interval, here from 1800000.
  EXPECT_EQ(t.GetTrackerState(1)->interval, 3600000);
  EXPECT_EQ(t.GetTrackerState(1)->error, "no way");
  // Five more doublings would already give 115200000, so the limit of one day takes hold and the
  // sixth changes nothing.
  for (int i = 0; i < 6; i++) t.ParseTrackerResponse(1, "d14:failure reason1:xe");
  EXPECT_EQ(t.GetTrackerState(1)->interval, 86400000);
  t.SetTrackerInterval(2, 5000);
  t.ParseTrackerResponse(2, "d14:failure reason1:xe");
  // Doubling 5000 gives 10000, which the lower limit raises to 15000.
  EXPECT_EQ(t.GetTrackerState(2)->interval, 15000);
  // an interval in the same reply replaces the back-off
  t.ParseTrackerResponse(2, "d14:failure reason1:x8:intervali60ee");
  EXPECT_EQ(t.GetTrackerState(2)->interval, 60000);

  // 70 bytes hold two 32-byte hashes and 6 spare bytes, which are ignored. Changing byte 40 makes
  // the second hash differ from the first.
  std::string peers(70, 'a');
  peers[40] = 'b';
  t.ParseTrackerResponse(3, "d8:completei4e10:incompletei2e5:peers" + CreateString(peers) + "e");
  EXPECT_EQ(t.GetTrackerState(3)->peers.size(), 2u);
  EXPECT_EQ(t.GetTrackerState(3)->complete, 4);
  EXPECT_EQ(t.GetTrackerState(3)->incomplete, 2);
  EXPECT_TRUE(t.GetTrackerState(3)->error.empty());
  EXPECT_EQ(t.GetTrackerPeers(3).size(), 2u);
  // A peers value that is not a string empties the list, so the peers of the previous reply do not
  // linger.
  t.ParseTrackerResponse(3, "d5:peersi1ee");
  EXPECT_TRUE(t.GetTrackerState(3)->peers.empty());

  // Three 32-byte chunks: one of ones, one of zeros that ends the list, and one of threes, so a
  // single peer is read.
  std::vector<uint8_t> datagram(96, 0);
  std::fill(datagram.begin(), datagram.begin() + 32, 1);
  std::fill(datagram.begin() + 64, datagram.end(), 3);  // after the zero chunk: not read
  t.SetTrackerResponse(4, 5, datagram.data(), datagram.size(), 7, 8);
  EXPECT_EQ(t.GetTrackerState(4)->peers.size(), 1u);
  EXPECT_EQ(t.GetTrackerState(4)->interval, 15000);
  EXPECT_EQ(t.GetTrackerState(4)->complete, 7);
  // Tracker 3 was emptied above, so the one peer of tracker 4 is the whole total.
  EXPECT_EQ(t.GetAllTrackerPeers().size(), 1u);

  Torrent stopped;
  stopped.SetStopped(true);
  stopped.SetComplete();
  // Being stopped outweighs being complete: 0 while stopped, 6 once running and complete, and 4
  // for a new torrent that is neither.
  EXPECT_EQ(stopped.GetStatus(), 0);
  stopped.SetStopped(false);
  EXPECT_EQ(stopped.GetStatus(), 6);
  EXPECT_EQ(Torrent().GetStatus(), 4);
}

}  // namespace
