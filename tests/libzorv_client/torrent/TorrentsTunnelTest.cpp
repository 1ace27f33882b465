// The torrents engine on a destination of the test network: loading a torrents directory, the
// registries and their ids, adding and removing torrents, magnet links, and the peers it dials.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "TorrentsTunnelTestUtil.h"
#include "torrent/Bencode.h"
#include "util/LogCapture.h"

using namespace torrents_test;
using torrent_test::MadeTorrent;
using torrent_test::MakeTorrent;

namespace {

// Pieces of 16384, 16384 and 7232 bytes, so a resume file for it needs one byte with its top three
// bits.
MadeTorrent Alpha() { return MakeTorrent("alpha", {40000}, 16384, 1); }
// One piece sequence runs across both files: 50000 bytes make three pieces of 16384 and a last one
// of 848, so piece 1 spans the end of f0 and the start of f1. Four pieces give '\xf0' as the full
// resume byte.
MadeTorrent Beta() { return MakeTorrent("beta", {20000, 30000}, 16384, 2); }

// Every file but alpha's two copies must be passed over, each for its own reason, and none of them
// may stop the rest of the directory from loading. Both copies carry the same info hash, so the
// order in which the directory is read does not matter.
TEST(TorrentsTunnel, StartLoadsTheValidTorrentFilesOfItsDirectory) {
  EngineFixture f;
  const auto alpha = Alpha(), beta = Beta();
  WriteFile(f.dir / "alpha.torrent", alpha.metainfo);
  WriteFile(f.dir / "alpha-copy.torrent", alpha.metainfo);  // the same torrent twice
  WriteFile(f.dir / "empty.torrent", "");
  WriteFile(f.dir / "invalid.torrent", "this is not bencode");
  WriteFile(f.dir / "beta.TORRENT", beta.metainfo);  // the extension is case-sensitive
  WriteFile(f.dir / "beta.txt", beta.metainfo);
  // Permission bits do not stop root from reading a file. Under root the unreadable copy would
  // load as a valid beta and break the checks on ids and on beta's absence, so the case is left
  // out.
  const bool root = geteuid() == 0;
  if (!root) {
    WriteFile(f.dir / "unreadable.torrent", beta.metainfo);
    fs::permissions(f.dir / "unreadable.torrent", fs::perms::none);
  }
  // The capture has to begin before the engine is made, since the messages about skipped files
  // come from its start.
  LogCapture log("info");
  auto e = f.Make("", true);
  f.Settle(*e);
  const auto lines = log.StopAndRead();

  // The second copy of alpha uses up no id, and neither do the refused files.
  EXPECT_EQ(e->ListTorrentIds(), std::vector<int>{1});
  auto t = e->FindTorrent(alpha.infoHash);
  ASSERT_TRUE(t);
  EXPECT_EQ(e->FindTorrentById(1), t);
  EXPECT_FALSE(e->FindTorrent(beta.infoHash));
  // The data path is the final name even while the bytes on disk are still under the ".part" name.
  EXPECT_EQ(t->GetDataPath(), (f.dir / "alpha").string());
  ASSERT_TRUE(fs::exists(f.dir / "alpha.part"));
  EXPECT_EQ(fs::file_size(f.dir / "alpha.part"), 40000u);
  EXPECT_FALSE(t->IsComplete());
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Empty file " + (f.dir / "empty.torrent").string()), 1u);
  EXPECT_EQ(LogCapture::Count(
                lines, "TorrentsTunnel: Invalid torrent file " + (f.dir / "invalid.torrent").string() + ". Skipped"),
            1u);
  if (!root) {
    EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Can't open file " + (f.dir / "unreadable.torrent").string()),
              1u);
  }

  // Stop empties the registries, although the test's own pointer still keeps the torrent object
  // alive.
  e->Stop();
  EXPECT_FALSE(e->FindTorrent(alpha.infoHash));
  EXPECT_TRUE(e->GetTorrents().empty());
}

TEST(TorrentsTunnel, AddTorrentRegistersOnceAndRefusesWhatItCannotKeep) {
  EngineFixture f;
  auto e = f.Make("", true);
  const auto alpha = Alpha();
  auto first = e->AddTorrent(alpha.metainfo);
  ASSERT_TRUE(first.torrent);
  EXPECT_EQ(first.id, 1);
  EXPECT_TRUE(first.added);
  f.Settle(*e);
  // The saved file is compared with the metainfo the torrent builds itself, not with the bytes
  // passed in.
  EXPECT_EQ(ReadFile(f.dir / "alpha.torrent"), first.torrent->CreateMetainfo());
  EXPECT_TRUE(fs::exists(f.dir / "alpha.part"));

  // a duplicate gives the registered torrent and posts nothing: the saved file is not written again
  fs::remove(f.dir / "alpha.torrent");
  // another torrent whose name is the same would share alpha's files
  auto sameName = MakeTorrent("alpha", {5000}, 16384, 9);
  // A refusal is a null torrent with id 0. A duplicate differs from it: it returns the registered
  // torrent and its id, with only the added flag false. The "no pieces" row is well-formed bencode
  // whose info has a length and a name but no piece hashes, so it gets past the syntax and must
  // fail on content.
  const struct {
    const char* what;
    std::string bytes;
    bool torrent;
    int id;
    bool added;
  } cases[] = {
      {"duplicate", alpha.metainfo, true, 1, false},
      {"garbage", "d4:infoi3ee", false, 0, false},
      {"empty", "", false, 0, false},
      {"no pieces", i2p::torrents::CreateDictionary({{"info", "d6:lengthi5e4:name1:xe"}}), false, 0, false},
      {"same name", sameName.metainfo, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = e->AddTorrent(c.bytes);
    EXPECT_EQ(bool(r.torrent), c.torrent);
    if (c.torrent) {
      EXPECT_EQ(r.torrent, first.torrent);
    }
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.added, c.added);
  }
  // Work posted by the calls above has to finish first; otherwise the missing alpha.torrent would
  // only show that a write had not happened yet.
  f.Settle(*e);
  EXPECT_FALSE(fs::exists(f.dir / "alpha.torrent"));
  // The refused namesake is 5000 bytes long, so a size of 40000 shows that it never touched
  // alpha's file.
  EXPECT_EQ(fs::file_size(f.dir / "alpha.part"), 40000u);
  EXPECT_EQ(e->ListTorrentIds(), std::vector<int>{1});
  EXPECT_FALSE(e->FindTorrent(sameName.infoHash));
}

TEST(TorrentsTunnel, IdsAreReusedAfterTheHighestIsRemovedAndUnknownIdsChangeNothing) {
  EngineFixture f;
  auto e = f.Make("", true);
  auto a = e->AddTorrent(Alpha().metainfo), b = e->AddTorrent(Beta().metainfo);
  ASSERT_EQ(a.id, 1);
  ASSERT_EQ(b.id, 2);
  // Member pointers let one loop check the three calls that share the signature bool(int).
  // RemoveTorrent takes a second argument and is checked on its own below.
  const struct {
    const char* what;
    bool (TorrentsTunnel::*call)(int);
  } unknown[] = {{"stop", &TorrentsTunnel::StopTorrent},
                 {"start", &TorrentsTunnel::StartTorrent},
                 {"reannounce", &TorrentsTunnel::ReannounceTorrent}};
  for (const auto& c : unknown) EXPECT_FALSE((e.get()->*c.call)(99)) << c.what;
  EXPECT_FALSE(e->RemoveTorrent(99, false));
  EXPECT_EQ(e->ListTorrentIds(), (std::vector<int>{1, 2}));

  EXPECT_TRUE(e->RemoveTorrent(2, false));
  EXPECT_FALSE(e->FindTorrentById(2));
  EXPECT_FALSE(e->RemoveTorrent(2, false));
  // The new id is one above the highest live id: with 2 gone only 1 is left, so gamma gets 2
  // again.
  auto c = e->AddTorrent(MakeTorrent("gamma", {1000}, 16384, 3).metainfo);
  EXPECT_EQ(c.id, 2);
  EXPECT_TRUE(c.added);
  EXPECT_EQ(e->FindTorrentById(2), c.torrent);
  // the id of a lower removed torrent is not reused while a higher one lives
  EXPECT_TRUE(e->RemoveTorrent(1, false));
  // Now 2 is the highest live id and 1 is free, yet delta gets 3. A free id below the highest
  // stays unused.
  auto d = e->AddTorrent(MakeTorrent("delta", {1000}, 16384, 4).metainfo);
  EXPECT_EQ(d.id, 3);
  f.Settle(*e);
}

TEST(TorrentsDisk, RemoveDeletesTheMetainfoAndResumeAndTheDataOnlyWhenAsked) {
  const struct { bool deleteLocalData; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleteLocalData);
    EngineFixture f;
    auto e = f.Make("", true);
    auto single = e->AddTorrent(Alpha().metainfo), multi = e->AddTorrent(Beta().metainfo);
    f.Settle(*e);
    // Written after the preparation has settled, so what happens to these files is the work of the
    // removal alone. '\x80' marks only the first piece as held.
    WriteFile(f.dir / "alpha.resume", std::string(1, '\x80'));
    WriteFile(f.dir / "beta.resume", std::string(1, '\x80'));
    ASSERT_TRUE(fs::exists(f.dir / "beta" / "f0.part"));
    EXPECT_TRUE(e->RemoveTorrent(single.id, c.deleteLocalData));
    EXPECT_TRUE(e->RemoveTorrent(multi.id, c.deleteLocalData));
    // The files are looked at only after the posted work is done, as the calls themselves may
    // return before the disk has changed.
    f.Settle(*e);
    for (const char* gone : {"alpha.torrent", "alpha.resume", "beta.torrent", "beta.resume"})
      EXPECT_FALSE(fs::exists(f.dir / gone)) << gone;
    EXPECT_EQ(fs::exists(f.dir / "alpha.part"), !c.deleteLocalData);
    EXPECT_EQ(fs::exists(f.dir / "beta" / "f0.part"), !c.deleteLocalData);
    // Without deletion the directory stays, because it still holds the ".part" files; with
    // deletion the emptied directory goes too.
    EXPECT_EQ(fs::exists(f.dir / "beta"), !c.deleteLocalData);
    EXPECT_TRUE(single.torrent->IsStopped());
  }
}

TEST(TorrentsDisk, PreparationKeepsAnExistingPartFileAndTakesFinalNamesAsComplete) {
  EngineFixture f;
  const auto alpha = Alpha(), beta = Beta();
  // alpha's .part file holds earlier bytes; beta's files are all under their final names, though
  // not its content: completeness is decided from the names alone
  WriteFile(f.dir / "alpha.part", "earlier bytes");
  WriteFile(f.dir / "alpha.torrent", alpha.metainfo);
  WriteFile(f.dir / "beta" / "f0", "stray");
  WriteFile(f.dir / "beta" / "f1", "stray");
  // '\x40' claims only the second of beta's four pieces. The final names outweigh it: the torrent
  // counts as complete and the resume file is removed.
  WriteFile(f.dir / "beta.resume", std::string(1, '\x40'));
  WriteFile(f.dir / "beta.torrent", beta.metainfo);
  auto e = f.Make("", true);
  f.Settle(*e);
  // The file keeps its 13 bytes; preparation does not stretch it to the torrent's 40000.
  EXPECT_EQ(ReadFile(f.dir / "alpha.part"), "earlier bytes");
  auto a = e->FindTorrent(alpha.infoHash), b = e->FindTorrent(beta.infoHash);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->IsComplete());
  EXPECT_TRUE(b->IsComplete());
  EXPECT_FALSE(fs::exists(f.dir / "beta.resume"));
  EXPECT_EQ(b->GetLeftUntilDone(), 0u);
}

// Holds the disk thread until released, so that a test can put a job between two of the engine's.
struct DiskGate {
  // If a failed assertion leaves the test before Release, destroying the promise also makes the
  // future ready, so the disk thread does not wait out the full time.
  std::promise<void> open;
  // The job holds its own copy of the shared future and no reference to the gate, so it may
  // outlive the gate. The wait ends after ten seconds at the latest, which keeps a test that never
  // releases from blocking the disk thread for good.
  explicit DiskGate(TorrentsTunnel& e) {
    auto f = open.get_future().share();
    boost::asio::post(e.DiskIOService(), [f] { f.wait_for(std::chrono::seconds(10)); });
  }
  // May be called once only: a second set_value on the same promise throws.
  void Release() { open.set_value(); }
};

TEST(TorrentsDisk, AResumeFileWithEveryPieceCompletesAndAFailedRenameIsRetriedAtEachCheck) {
  EngineFixture f;
  const auto beta = Beta();
  auto e = f.Make("", true);
  // Both ".part" files get the full lengths from the metainfo, 20000 and 30000 bytes, to look like
  // a download that ended just before its renames.
  auto seed = TorrentsTunnel::CreateEmptyFile((f.dir / "beta" / "f0.part").string(), 20000);
  ASSERT_TRUE(seed);
  ASSERT_TRUE(TorrentsTunnel::CreateEmptyFile((f.dir / "beta" / "f1.part").string(), 30000));
  WriteFile(f.dir / "beta.resume", std::string(1, '\xf0'));  // 4 pieces, all held

  // the preparation finds every piece held and posts the renames; a directory under f1's final
  // name (made between the two jobs) makes its rename fail
  DiskGate gate(*e);
  LogCapture log("info");
  auto r = e->AddTorrent(beta.metainfo);
  ASSERT_TRUE(r.added);
  // With the gate shut the disk queue is gate, preparation, this job. The renames are posted by
  // the preparation and so come after it. A file cannot be renamed onto a directory, so f1 fails
  // while f0 succeeds.
  boost::asio::post(e->DiskIOService(), [&] { WriteFile(f.dir / "beta" / "f1" / "blocker", "x"); });
  gate.Release();
  f.Settle(*e);
  EXPECT_FALSE(r.torrent->IsComplete());
  EXPECT_TRUE(fs::exists(f.dir / "beta" / "f0"));  // the other file's rename went through
  EXPECT_TRUE(fs::exists(f.dir / "beta" / "f1.part"));

  // each torrents check posts the job again while the rename fails
  for (int i = 0; i < 2; i++) {
    f.nowMs += 20000;
    // f0 already has its final name by now, so the repeated job must cope with a missing f0.part
    // and still try f1.
    e->RunTorrentsCheck();
    f.Settle(*e);
  }
  EXPECT_FALSE(r.torrent->IsComplete());
  fs::remove_all(f.dir / "beta" / "f1");
  f.nowMs += 20000;
  e->RunTorrentsCheck();
  f.Settle(*e);
  const auto lines = log.StopAndRead();
  EXPECT_TRUE(r.torrent->IsComplete());
  // One failure comes from the first job and one from each of the two checks in the loop. The
  // fourth attempt follows the removal of the directory and succeeds, which is also why the
  // completion is logged just once.
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Can't rename " + (f.dir / "beta" / "f1.part").string()), 3u);
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Download complete " + (f.dir / "beta").string()), 1u);
  EXPECT_TRUE(fs::exists(f.dir / "beta" / "f1"));
  EXPECT_FALSE(fs::exists(f.dir / "beta" / "f1.part"));
}

TEST(TorrentsTunnel, PeerIdAndDHTPortComeFromTheDestination) {
  EngineFixture f;
  for (auto dest : {f.p.a, f.p.b}) {
    auto e = f.Make("", false, true, dest);
    const std::string id = e->GetPeerIdText();
    // The prefix has 6 characters and the hash text adds 14, which makes the 20 bytes of a peer
    // id.
    EXPECT_EQ(id, "-ZORV-" + dest->GetIdentHash().ToBase64().substr(0, 14));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->GetPeerId()), 20), id);
    EXPECT_GE(e->GetDHTPort(), 6881);
    EXPECT_LE(e->GetDHTPort(), 65533);
    ASSERT_TRUE(e->GetDHT());
  }
  auto off = f.Make("", false, false);
  EXPECT_FALSE(off->GetDHT());
  // Port 0 goes with a null DHT when the engine is made without one.
  EXPECT_EQ(off->GetDHTPort(), 0);
}

// ---------------------------------------------------------------------------------------
// Magnet links

TEST(TorrentsMagnet, LinksGiveAHashANameAndATrackerOrAreRefused) {
  EngineFixture f;
  auto e = f.Make("", true);
  // Mixed case on purpose: both cases of the hex digits must decode. The rows below replace the
  // last digit, 7, with 8, 9 or a, so that each accepted link has its own hash and is not taken
  // for a duplicate.
  const std::string hex = "0123456789abcdef0123456789ABCDEF01234567";
  InfoHash hash;
  ASSERT_TRUE(ParseMagnetHash(hex, hash));
  // A decoded name must not lead out of the directory: "..%2Fx" would become "../x", so its slash
  // turns into an underscore. An escaped NUL stays as the literal text "%00". The short hashes
  // cover both an even length (38) and an odd one (39).
  const struct {
    const char* what;
    std::string link;
    bool added;
    std::string name, announce;
  } cases[] = {
      {"last tr wins",
       "magnet:?xt=urn:btih:" + hex + "&tr=http%3A%2F%2Fone.i2p%2Fa&dn=My%20File&tr=http%3A%2F%2Ftwo.i2p%2Fb", true,
       "My File", "http://two.i2p/b"},
      {"no dn: the hash text", "magnet:?xt=urn:btih:" + hex.substr(0, 39) + "8", true, hex.substr(0, 39) + "8", ""},
      {"dn climbing up", "magnet:?xt=urn:btih:" + hex.substr(0, 39) + "9&dn=..%2Fx", true, ".._x", ""},
      {"dn with an escaped NUL", "magnet:?xt=urn:btih:" + hex.substr(0, 39) + "a&dn=a%00b", true, "a%00b", ""},
      {"bad hex", "magnet:?xt=urn:btih:" + std::string(40, 'z'), false, "", ""},
      {"38 digits", "magnet:?xt=urn:btih:" + hex.substr(0, 38), false, "", ""},
      {"odd hex", "magnet:?xt=urn:btih:" + hex.substr(0, 39), false, "", ""},
      {"no hash", "magnet:?dn=x&tr=http%3A%2F%2Fone.i2p%2Fa", false, "", ""},
      {"case of the scheme", "MAGNET:?xt=urn:btih:" + hex, false, "", ""},
      {"not a magnet", "http://x.i2p/?xt=urn:btih:" + hex, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = e->AddMagnet(c.link);
    EXPECT_EQ(r.added, c.added);
    EXPECT_EQ(bool(r.torrent), c.added);
    if (!c.added) {
      EXPECT_EQ(r.id, 0);
      continue;
    }
    EXPECT_EQ(r.torrent->GetName(), c.name);
    EXPECT_EQ(r.torrent->GetAnnounce(), c.announce);
    EXPECT_TRUE(r.torrent->GetDataPath().empty()) << "no path before the metadata";
    EXPECT_FALSE(r.torrent->HasMetadata());
  }
  auto first = e->FindTorrent(hash);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetAnnounceTrackerIndex(), 0);  // two.i2p became its own tracker
  // The same hash without a name or tracker still finds the first torrent, since the hash alone
  // decides identity. Its id is 1 because it was the first link accepted.
  auto again = e->AddMagnet("magnet:?xt=urn:btih:" + hex);
  EXPECT_EQ(again.torrent, first);
  EXPECT_FALSE(again.added);
  EXPECT_EQ(again.id, 1);
  // the undecodable link is logged
  LogCapture log("info");
  e->AddMagnet("magnet:?xt=urn:btih:" + std::string(40, 'z'));
  EXPECT_EQ(LogCapture::Count(log.StopAndRead(), "TorentsTunnel: Can't unhex magnet hash " + std::string(40, 'z')), 1u);
  f.Settle(*e);
}

TEST(TorrentsMagnet, MetadataMakesTheFilesUnlessItsPathIsTaken) {
  EngineFixture f;
  auto e = f.Make("", true);
  const auto alpha = Alpha(), beta = Beta();
  auto other = MakeTorrent("alpha", {3000}, 16384, 7);  // another torrent named alpha
  auto registered = e->AddTorrent(alpha.metainfo);
  f.Settle(*e);
  const std::string saved = ReadFile(f.dir / "alpha.torrent");

  auto m = e->AddMagnet("magnet:?xt=urn:btih:" + Hex(beta.infoHash));
  auto clash = e->AddMagnet("magnet:?xt=urn:btih:" + Hex(other.infoHash));
  ASSERT_TRUE(m.added && clash.added);
  // HandleMetadata is run on the engine's service, not called from here. The handler captures
  // locals by reference, which holds because Settle below runs it before they go out of scope.
  boost::asio::post(e->GetService(), [&] {
    e->HandleMetadata(m.torrent, reinterpret_cast<const uint8_t*>(beta.info.data()), beta.info.size());
    e->HandleMetadata(clash.torrent, reinterpret_cast<const uint8_t*>(other.info.data()), other.info.size());
  });
  LogCapture log("error");
  f.Settle(*e);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(m.torrent->GetName(), "beta");
  EXPECT_EQ(m.torrent->GetDataPath(), (f.dir / "beta").string());
  EXPECT_EQ(ReadFile(f.dir / "beta.torrent"), m.torrent->CreateMetainfo());
  EXPECT_TRUE(fs::exists(f.dir / "beta" / "f1.part"));
  // The metadata reveals a name whose path alpha already holds, so this magnet is stopped, and
  // alpha's saved metainfo and data stay as they were.
  EXPECT_TRUE(clash.torrent->IsStopped());
  EXPECT_EQ(ReadFile(f.dir / "alpha.torrent"), saved);
  EXPECT_EQ(fs::file_size(f.dir / "alpha.part"), 40000u);
  EXPECT_EQ(LogCapture::Count(lines, "belongs to another torrent"), 1u);
  EXPECT_FALSE(registered.torrent->IsStopped());
}

// ---------------------------------------------------------------------------------------
// Peers

std::string PeerBytes(size_t n, uint8_t salt) {
  // Builds n hashes of 32 bytes back to back, the layout of a tracker's compact peer string.
  // Different salts give lists with no hash in common.
  std::string bytes;
  for (size_t i = 0; i < n; i++) {
    uint8_t h[32] = {};
    // The index is spread big-endian over bytes 1 to 3, so entries stay distinct up to 2^24. Entry
    // 300 has 0, 1 and 44 there. The last byte is set so that no entry is all zeros, even for salt
    // 0 and index 0.
    h[0] = salt;
    h[1] = uint8_t(i >> 16);
    h[2] = uint8_t(i >> 8);
    h[3] = uint8_t(i);
    h[31] = 1;
    bytes.append(reinterpret_cast<char*>(h), 32);
  }
  return bytes;
}

TEST(TorrentsTunnel, APeerListWithTheOwnHashDialsOnlyTheOthers) {
  EngineFixture f;
  auto e = f.Make("", true);
  auto t = e->AddTorrent(Alpha().metainfo).torrent;
  IdentHashSet peers{f.p.a->GetIdentHash(), EngineFixture::Hash(7), EngineFixture::Hash(8)};
  LogCapture log("info");
  e->ConnectToPeerList(t, peers, ePeerOriginPeerExchange);
  EXPECT_EQ(LogCapture::Count(log.StopAndRead(), "TorrentsTunnel: Can't connect to self"), 1u);
  // Compared as sets, because the order of the dials follows the iteration of the peer set and is
  // not part of the check.
  std::set<i2p::data::IdentHash> dialled(f.dials.begin(), f.dials.end());
  EXPECT_EQ(dialled, (std::set<i2p::data::IdentHash>{EngineFixture::Hash(7), EngineFixture::Hash(8)}));
  f.Settle(*e);
}

TEST(TorrentsDisk, CompleteOrStoppedTorrentsAreNotReconnectedButTheirIdleFilesClose) {
  EngineFixture f;
  auto e = f.Make("", true);
  const auto alpha = Alpha(), beta = Beta();
  WriteFile(f.dir / "beta" / "f0", "x");
  WriteFile(f.dir / "beta" / "f1", "y");
  auto complete = e->AddTorrent(beta.metainfo).torrent;
  auto stopped = e->AddTorrent(alpha.metainfo).torrent;
  auto leeching = e->AddTorrent(MakeTorrent("gamma", {1000}, 16384, 3).metainfo).torrent;
  f.Settle(*e);
  ASSERT_TRUE(complete->IsComplete());
  // Ids follow the order of the adds: beta is 1, alpha 2, gamma 3.
  ASSERT_TRUE(e->StopTorrent(2));
  f.Settle(*e);
  ASSERT_TRUE(stopped->IsStopped());
  const std::string peers = PeerBytes(3, 1);
  // All three get the same three peers, so any difference in dialling comes from the torrents'
  // state alone.
  for (auto& t : {complete, stopped, leeching})
    t->SetTrackerResponse(0, 60, reinterpret_cast<const uint8_t*>(peers.data()), peers.size(), 1, 1);
  // files opened by reads of the disk thread
  uint8_t byte;
  // The reads run on the disk thread and write into a local, so DrainDisk has to return before
  // that local goes away.
  boost::asio::post(e->DiskIOService(), [&] {
    complete->GetFiles()[0]->Read(0, &byte, 1);
    stopped->GetFiles()[0]->Read(0, &byte, 1);
  });
  ASSERT_TRUE(EngineFixture::DrainDisk(*e));
  ASSERT_TRUE(complete->GetFiles()[0]->IsOpen());
  ASSERT_TRUE(stopped->GetFiles()[0]->IsOpen());

  f.nowMs += 1000;
  e->RunReconnect();
  EXPECT_EQ(f.dials.size(), 3u) << "only the leeching torrent dials";
  // The reconnect time is set on the torrents that dial nobody, too.
  for (auto& t : {complete, stopped, leeching}) EXPECT_GT(t->GetEngineTime(eTorrentReconnectTime), 0u);

  // a check within 90 s keeps them open, one after closes them
  e->RunTorrentsCheck();
  ASSERT_TRUE(EngineFixture::DrainDisk(*e));
  EXPECT_TRUE(complete->GetFiles()[0]->IsOpen());
  // The files' last use is on the process clock, so the engine's clock is set from it, 100 seconds
  // ahead, rather than moved on from its own value. That puts the idle time past 90 seconds.
  f.nowMs = (i2p::util::MonotonicSeconds() + 100) * 1000;
  e->RunTorrentsCheck();
  ASSERT_TRUE(EngineFixture::DrainDisk(*e));
  EXPECT_FALSE(complete->GetFiles()[0]->IsOpen());
  EXPECT_FALSE(stopped->GetFiles()[0]->IsOpen());
  f.Settle(*e);
}

TEST(TorrentsTunnel, ATrackerReplyOfTenThousandPeersStaysWithinTheLimits) {
  EngineFixture f;
  auto e = f.Make("", true);
  auto a = e->AddTorrent(Alpha().metainfo).torrent, b = e->AddTorrent(Beta().metainfo).torrent;
  // 10000 peers of 32 bytes make a string of 320000 bytes.
  const std::string many = PeerBytes(10000, 2);
  a->SetTrackerResponse(0, 60, reinterpret_cast<const uint8_t*>(many.data()), many.size(), 0, 10000);
  b->SetTrackerResponse(0, 60, reinterpret_cast<const uint8_t*>(many.data()), many.size(), 0, 10000);
  ASSERT_EQ(a->GetTrackerPeers(0).size(), 10000u);
  e->ConnectToTrackerPeers(a, 0);
  EXPECT_EQ(f.dials.size(), TORRENTS_MAX_PEERS_PER_TORRENT);
  e->ConnectToTrackerPeers(b, 0);
  // The list of dials covers both torrents, so the second gets only what the first left of the
  // engine-wide limit, not a full share of its own.
  EXPECT_EQ(f.dials.size(), TORRENTS_MAX_PENDING_DIALS);
  EXPECT_EQ(e->GetNumPendingDials(), TORRENTS_MAX_PENDING_DIALS);
  // a later reconnect adds nobody while the dials are under way
  f.nowMs += 1000;
  e->RunReconnect();
  EXPECT_EQ(f.dials.size(), TORRENTS_MAX_PENDING_DIALS);
  f.Settle(*e);
}

}  // namespace

namespace {

// The RPC's entry points from a second thread while the destination's loop runs the checks and
// the posted work: every call leaves the registries consistent.
TEST(TorrentsTunnel, EntryPointsFromAnotherThreadWhileTheLoopRuns) {
  EngineFixture f;
  auto e = f.Make("udp://" + f.p.b->GetIdentHash().ToBase32() + ".b32.i2p:6969/a", true);
  std::vector<MadeTorrent> made;
  // Six torrents with their own names, sizes and salts, so none of them is refused as a namesake
  // or a duplicate of another.
  for (uint32_t i = 0; i < 6; i++) made.push_back(MakeTorrent("t" + std::to_string(i), {3000 + i}, 16384, 10 + i));
  std::atomic<bool> done{false};
  std::thread rpc([&] {
    for (int round = 0; round < 20; round++) {
      for (auto& m : made) e->AddTorrent(m.metainfo);
      // The salt changes with the round, so each round brings a magnet with a new hash, while the
      // torrents above become duplicates unless they were removed.
      e->AddMagnet("magnet:?xt=urn:btih:" + Hex(MakeTorrent("m", {1}, 16384, uint32_t(round)).infoHash));
      // The remainders overlap so that one id can get several calls in a row: 4 is started and
      // reannounced, 12 stopped and reannounced, 15 stopped and removed. Data is deleted in the
      // even rounds only.
      for (int id : e->ListTorrentIds()) {
        if (id % 3 == 0) e->StopTorrent(id);
        if (id % 3 == 1) e->StartTorrent(id);
        if (id % 4 == 0) e->ReannounceTorrent(id);
        if (id % 5 == 0) e->RemoveTorrent(id, round % 2 == 0);
      }
      // True in rounds 6 and 13, so six more rounds follow the last clearing and leave torrents
      // for the checks at the end.
      if (round % 7 == 6) e->RemoveAllTorrents(false);
      e->StopAllTorrents();
      e->StartAllTorrents();
    }
    done = true;
  });
  // The bound ends the loop even if the other thread never sets the flag. Each pass moves the
  // clock five seconds, so that timed work keeps falling due.
  for (int i = 0; i < 2000 && !done; i++) {
    f.Run();
    f.nowMs += 5000;
    e->RunAnnounceScheduler();
    e->RunReconnect();
    e->RunPeersCheck();
    e->RunTorrentsCheck();
  }
  // Joined before Settle, so that no further work can be posted while the queues drain.
  rpc.join();
  f.Settle(*e);
  std::set<int> ids;
  for (int id : e->ListTorrentIds()) {
    auto t = e->FindTorrentById(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(e->FindTorrent(t->GetInfoHash()), t);
    ids.insert(id);
  }
  // The loop shows that each listed id leads to a torrent that is also found by its hash. Equal
  // counts add the other direction: no torrent is registered without an id.
  EXPECT_EQ(ids.size(), e->GetTorrents().size());
}

}  // namespace
