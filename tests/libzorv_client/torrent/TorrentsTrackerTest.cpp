// The torrents engine's trackers: the tracker list, the announce schedule on the test's clock
// and random draws, the HTTP announce query, and datagram trackers (BEP 15) byte by byte with
// a table of replies.

#include <gtest/gtest.h>

#include <random>

#include "TorrentsTunnelTestUtil.h"
#include "torrent/Bencode.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"

using namespace torrents_test;
using torrent_test::MadeTorrent;
using torrent_test::MakeTorrent;

namespace {

// Hosts in this form need no entry in f.hosts: the tests that build tracker URLs from it leave
// them out, while names such as tracker.i2p are listed there first.
std::string B32(const i2p::data::IdentHash& h) { return h.ToBase32() + ".b32.i2p"; }
const i2p::data::IdentHash H1 = EngineFixture::Hash(0x11), H2 = EngineFixture::Hash(0x22),
                           H3 = EngineFixture::Hash(0x33);

// The arguments are fixed, so two calls describe the same torrent. Its 40000 bytes make three
// pieces of at most 16384, and 40000 is the "left" value the announce tests expect while nothing
// has been downloaded.
MadeTorrent Alpha() { return MakeTorrent("alpha", {40000}, 16384, 1); }

// The data path is set before the engine gets the torrent. A refused registration is reported
// through EXPECT_TRUE because gtest's ASSERT macros can't be used in a function that returns a
// value. The caller shares the torrent with the engine, so it can read the tracker states
// afterwards.
std::shared_ptr<Torrent> Register(TorrentsTunnel& e, const std::string& metainfo, const fs::path& dir) {
  auto t = std::make_shared<Torrent>(metainfo);
  t->SetDataPath((dir / t->GetName()).string());
  EXPECT_TRUE(e.RegisterTorrent(t).second);
  return t;
}

TEST(TorrentsTracker, TheListKeepsOneEntryPerDestinationAndPrefersDatagramTrackers) {
  EngineFixture f;
  // The capture starts before the engine is made, because the bad host is reported while the
  // constructor argument is being parsed.
  LogCapture log("info");
  // Six items become two entries. H1 comes as http and then udp, H2 as udp and then http, so the
  // datagram tracker has to win whichever comes first. The malformed host and the empty item
  // between the two commas add nothing.
  auto e = f.Make("http://" + B32(H1) + "/announce,udp://" + B32(H1) + ":6969/x,http://bad.b32.i2p/a,,udp://" +
                  B32(H2) + ":7000/b,http://" + B32(H2) + "/c");
  const auto lines = log.StopAndRead();
  auto list = e->GetTrackers();
  ASSERT_EQ(list.size(), 2u);
  // Looking entries up by host keeps the checks independent of the order the list ends up in.
  std::map<std::string, TrackerEntry> byHost;
  for (auto& t : list) byHost[t.url.host] = t;
  ASSERT_EQ(byHost.count(B32(H1)), 1u);
  ASSERT_EQ(byHost.count(B32(H2)), 1u);
  EXPECT_EQ(byHost[B32(H1)].url.scheme, "udp");
  EXPECT_EQ(byHost[B32(H1)].url.port, 6969);
  EXPECT_EQ(byHost[B32(H2)].url.scheme, "udp");
  EXPECT_EQ(byHost[B32(H2)].url.path, "/b");
  for (auto& t : list) {
    EXPECT_TRUE(t.isGlobal);
    EXPECT_EQ(t.connectionId, 0u);
    EXPECT_EQ(t.connectionExpiry, 0u);
  }
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Unexepcted tracker host bad.b32.i2p"), 1u);
}

TEST(TorrentsTracker, AddTrackerFindsAListedDestinationByEitherNameOrAppends) {
  EngineFixture f;
  f.hosts = {{"tracker.i2p", H1}, {"alias.i2p", H1}, {"other.i2p", H2}};
  auto e = f.Make("udp://" + B32(H1) + ":6969/a");
  // The rows run in order on one engine, so each index depends on the rows before it. The list
  // starts with H1 at 0, other.i2p is appended at 1, and the unresolved name takes 2 and then 3,
  // since without a hash it can't be matched to a destination. A refused URL gives -1 and leaves
  // the list alone, which is why four entries remain.
  const struct {
    std::string url;
    bool isGlobal;
    int index;
  } cases[] = {
      {"http://alias.i2p/announce", true, 0},  // another name of the listed destination
      {"http://tracker.i2p/a", false, 0},       {"http://other.i2p/a", false, 1},
      {"udp://other.i2p:1/different", true, 1},  // the same host text
      {"http://unknown.i2p/a", true, 2},         // unresolved: appended, every time
      {"http://unknown.i2p/a", true, 3},        {"http://example.com/announce", true, -1},
      {"http://127.0.0.1/announce", true, -1},  {"", true, -1},
  };
  LogCapture log("info");
  for (const auto& c : cases) EXPECT_EQ(e->AddTracker(c.url, c.isGlobal), c.index) << c.url;
  const auto lines = log.StopAndRead();
  auto list = e->GetTrackers();
  ASSERT_EQ(list.size(), 4u);
  // The row that found other.i2p again passed isGlobal as true, yet the entry keeps the false it
  // was appended with: finding a listed tracker doesn't change its flag.
  EXPECT_FALSE(list[1].isGlobal);
  EXPECT_TRUE(list[2].isGlobal);
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Non-I2P address example.com in tracker announce"), 1u);
}

TEST(TorrentsTracker, TheFirstAnnounceComesWithinThirtyOneSecondsAndAtOnceBelow1901) {
  // The delays match the draw modulo 31000, with results below 1901 sent at once. So 36000 leaves
  // 5000 and waits 5 s, while 32000 leaves 1000 and goes out on the first pass.
  const struct {
    uint32_t random;
    uint64_t delay;
  } cases[] = {{0, 0}, {1900, 0}, {1901, 1901}, {30999, 30999}, {32000, 0}, {36000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    EngineFixture f;
    f.random = c.random;
    auto e = f.Make("udp://" + B32(H1) + ":6969/a");
    auto t = Register(*e, Alpha().metainfo, f.dir);
    const uint64_t start = f.nowMs;
    e->RunAnnounceScheduler();
    if (c.delay) {
      EXPECT_TRUE(f.sent.empty());
      EXPECT_EQ(t->GetTrackerNextAnnounce(0), start + c.delay);
      // One millisecond before the due time the scheduler must stay silent, and at the due time
      // exactly it must send.
      f.nowMs = start + c.delay - 1;
      e->RunAnnounceScheduler();
      EXPECT_TRUE(f.sent.empty());
      f.nowMs = start + c.delay;
      e->RunAnnounceScheduler();
    }
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].to, H1);
    EXPECT_EQ(f.sent[0].bytes.size(), 16u) << "a connect first";
    // The retry is 15 s plus the draw modulo 3000, counted from the pass that sent. A draw of 1901
    // gives 16901 ms, and 30999 gives 15999 ms.
    EXPECT_EQ(t->GetTrackerNextAnnounce(0), f.nowMs + c.random % 3000 + 15000);
    ASSERT_TRUE(t->GetTrackerState(0));
    EXPECT_EQ(t->GetTrackerState(0)->error, c.delay ? "" : "No response");
  }
}

TEST(TorrentsTracker, TwoSilentIntervalsShowNoResponse) {
  EngineFixture f;
  auto e = f.Make("udp://" + B32(H1) + ":6969/a");
  auto t = Register(*e, Alpha().metainfo, f.dir);
  e->RunAnnounceScheduler();
  ASSERT_EQ(f.sent.size(), 1u);
  t->SetTrackerResponse(0, 15, nullptr, 0, 1, 1);  // an answer: interval 15 s, message cleared
  const uint64_t answered = i2p::util::NowSeconds();
  // With an interval of 15 s, two intervals are 30 s, so 29 s after the answer the message is
  // still empty and at 31 s it appears. These are wall clock seconds, kept apart from the nowMs
  // clock that decides when the next announce is due.
  const struct {
    uint64_t wallAfterAnswer;
    const char* message;
  } steps[] = {{10, ""}, {29, ""}, {31, "No response"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.wallAfterAnswer);
    // 20 s is more than the longest retry of 17999 ms, and more than the 10 s a connect may stay
    // unanswered, so every step sends exactly one new datagram.
    f.nowMs += 20000;
    f.wallSeconds = answered + s.wallAfterAnswer;
    const size_t before = f.sent.size();
    e->RunAnnounceScheduler();
    EXPECT_EQ(f.sent.size(), before + 1);
    EXPECT_EQ(t->GetTrackerState(0)->error, s.message);
    // The answer gave 15 in seconds and the state holds milliseconds. Silence changes the message
    // but not the interval.
    EXPECT_EQ(t->GetTrackerState(0)->interval, 15000);
  }
}

TEST(TorrentsTracker, ANonGlobalTrackerServesOnlyTorrentsOfItsHost) {
  EngineFixture f;
  f.hosts = {{"other.i2p", H2}, {"mine.i2p", H3}};
  auto e = f.Make();
  ASSERT_EQ(e->AddTracker("udp://other.i2p:1/x", false), 0);
  const auto alpha = Alpha();
  // The info dictionary is reused with an announce key added, so registering this torrent appends
  // its own tracker at index 1, behind the non-global one at 0.
  auto t = Register(*e,
                    i2p::torrents::CreateDictionary(
                        {{"announce", i2p::torrents::CreateString("udp://mine.i2p:2/y")}, {"info", alpha.info}}),
                    f.dir);
  ASSERT_EQ(t->GetAnnounceTrackerIndex(), 1);
  for (int i = 0; i < 3; i++) {
    e->RunAnnounceScheduler();
    f.nowMs += 20000;
  }
  ASSERT_FALSE(f.sent.empty());
  for (const auto& s : f.sent) {
    EXPECT_EQ(s.to, H3);
    EXPECT_EQ(s.toPort, 2);
  }
  // The scheduler never gave the foreign tracker a time for this torrent, although a state for it
  // exists and shows a message.
  EXPECT_EQ(t->GetTrackerNextAnnounce(0), 0u);
  ASSERT_TRUE(t->GetTrackerState(0));
  EXPECT_EQ(t->GetTrackerState(0)->error, "No response");
  // False means the request was not taken up: a non-global tracker of another host, an index past
  // the list, and no torrent. A request that was taken up but failed on the way returns true, as
  // DatagramFailuresEndTheAttempt shows.
  EXPECT_FALSE(e->RequestTracker(0, t, eTrackerEventNone));
  EXPECT_FALSE(e->RequestTracker(5, t, eTrackerEventNone));
  EXPECT_FALSE(e->RequestTracker(1, nullptr, eTrackerEventNone));
}

TEST(TorrentsTracker, TheHttpAnnounceQueryHasSortedKeysAndLowerCaseHash) {
  EngineFixture f;
  auto e = f.Make();
  const auto alpha = Alpha();
  auto leech = Register(*e, alpha.metainfo, f.dir);
  auto seed = std::make_shared<Torrent>(MakeTorrent("seed", {40000}, 16384, 1).metainfo);
  seed->SetComplete();
  seed->AddUploaded(32768);
  // This one shares alpha's info hash with the leech and is therefore not registered.
  // BuildAnnounceQuery works from the torrent it is given, so neither this nor the seed needs to
  // be in the engine.
  auto magnet = std::make_shared<Torrent>(alpha.infoHash);
  std::string hash;
  for (auto b : alpha.infoHash) {
    char x[8];
    // Every byte of the hash is escaped, even one that is a plain letter or digit, and the hex
    // digits are lower case. A byte 0x41 becomes %41, not A.
    snprintf(x, sizeof x, "%%%02x", b);
    hash += x;
  }
  const std::string ip = f.p.a->GetIdentity()->ToBase64() + ".i2p";
  const std::string id = e->GetPeerIdText();
  // The expected text is put together by hand in alphabetical key order, with the event key left
  // out altogether when there is none.
  auto q = [&](const std::string& downloaded, const std::string& event, const std::string& h, const std::string& left,
               const std::string& numwant, const std::string& uploaded) {
    return "compact=1&downloaded=" + downloaded + (event.empty() ? "" : "&event=" + event) + "&info_hash=" + h +
           "&ip=" + ip + "&left=" + left + "&numwant=" + numwant + "&peer_id=" + id + "&port=6881&uploaded=" + uploaded;
  };
  std::string seedHash;
  for (auto b : seed->GetInfoHash()) {
    char x[8];
    snprintf(x, sizeof x, "%%%02x", b);
    seedHash += x;
  }
  // numwant is 25 only while peers are of use. A completed or stopped event makes it 0 even though
  // the leech still has 40000 bytes left, and so does a complete torrent without an event. The
  // magnet doesn't know its length yet and reports 1 left, because 0 would present it as a seed.
  const struct {
    const char* what;
    std::shared_ptr<Torrent> torrent;
    TrackerAnnounceEvent event;
    std::string query;
  } cases[] = {
      {"leech", leech, eTrackerEventNone, q("0", "", hash, "40000", "25", "0")},
      {"started", leech, eTrackerEventStarted, q("0", "started", hash, "40000", "25", "0")},
      {"completed", leech, eTrackerEventCompleted, q("0", "completed", hash, "40000", "0", "0")},
      {"stopped", leech, eTrackerEventStopped, q("0", "stopped", hash, "40000", "0", "0")},
      {"complete", seed, eTrackerEventNone, q("40000", "", seedHash, "0", "0", "32768")},
      {"magnet", magnet, eTrackerEventNone, q("0", "", hash, "1", "25", "0")},
  };
  for (const auto& c : cases) EXPECT_EQ(e->BuildAnnounceQuery(*c.torrent, c.event), c.query) << c.what;
  EXPECT_EQ(id.size(), 20u);
}

// ---------------------------------------------------------------------------------------
// Datagram trackers

std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> Be32(uint32_t v) { return torrent_test::Be32s({v}); }
std::vector<uint8_t> Be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> Be64(uint64_t v) { return Bytes({Be32(uint32_t(v >> 32)), Be32(uint32_t(v))}); }
// Valid for requests only: both connect and announce start with 8 bytes of id and 4 of action,
// which puts the transaction id at offset 12. In replies it is at offset 4.
uint32_t TxId(const SentDatagram& s) { return i2p::util::BufBE32(s.bytes.data() + 12); }

TEST(TorrentsTracker, DatagramConnectAndAnnounceAreTheBytesOfBEP15) {
  EngineFixture f;
  // The local port is 6000 plus the draw, so 123 gives 6123.
  f.random = 123;
  auto e = f.Make("udp://" + B32(H1) + ":6969/announce");
  const auto alpha = Alpha();
  auto t = Register(*e, alpha.metainfo, f.dir);
  auto magnet = std::make_shared<Torrent>(MakeTorrent("m", {1000}, 16384, 5).infoHash);
  ASSERT_TRUE(e->RegisterTorrent(magnet).second);

  ASSERT_TRUE(e->RequestTracker(0, t, eTrackerEventNone));
  ASSERT_EQ(f.sent.size(), 1u);
  const auto& connect = f.sent[0];
  EXPECT_EQ(connect.to, H1);
  EXPECT_EQ(connect.fromPort, 6123);
  EXPECT_EQ(connect.toPort, 6969);
  EXPECT_EQ(connect.version, 2);
  const uint32_t cid = TxId(connect);
  // A connect has no connection id yet and carries BEP 15's fixed protocol id in that place, then
  // action 0 and the transaction id: 16 bytes.
  EXPECT_EQ(connect.bytes, Bytes({{0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80}, Be32(0), Be32(cid)}));
  auto pending = e->GetPendingDatagramRequests();
  ASSERT_EQ(pending.count(cid), 1u);
  EXPECT_EQ(pending[cid].localPort, 6123);
  // A connect belongs to the tracker and not to the torrent that caused it, so its pending entry
  // names none. Announce entries do, since their reply must find its torrent.
  EXPECT_TRUE(pending[cid].torrent.expired());
  // while the connect is under way nothing more goes out
  EXPECT_TRUE(e->RequestTracker(0, t, eTrackerEventNone));
  EXPECT_EQ(f.sent.size(), 1u);

  e->HandleRawDatagram(6969, 6123, Bytes({Be32(0), Be32(cid), Be64(0x0102030405060708)}).data(), 16);
  auto entry = e->GetTrackers()[0];
  EXPECT_EQ(entry.connectionId, 0x0102030405060708u);
  // A 16 byte reply carries no lifetime, so the connection gets the default of 60 s.
  EXPECT_EQ(entry.connectionExpiry, f.nowMs + 60000);
  EXPECT_EQ(entry.localPort, 6123);
  EXPECT_TRUE(e->GetPendingDatagramRequests().empty());

  const struct {
    const char* what;
    std::shared_ptr<Torrent> torrent;
    TrackerAnnounceEvent event;
    uint64_t downloaded, left;
    uint32_t numwant;
  } announces[] = {
      {"leech started", t, eTrackerEventStarted, 0, 40000, 25},
      {"leech stopped", t, eTrackerEventStopped, 0, 40000, 0},
      {"magnet before its metadata", magnet, eTrackerEventNone, 0, 1, 25},
  };
  for (const auto& a : announces) {
    SCOPED_TRACE(a.what);
    f.sent.clear();
    ASSERT_TRUE(e->RequestTracker(0, a.torrent, a.event));
    ASSERT_EQ(f.sent.size(), 1u);
    const auto& s = f.sent[0];
    EXPECT_EQ(s.version, 3);
    EXPECT_EQ(s.fromPort, 6123);
    EXPECT_EQ(s.toPort, 6969);
    const uint32_t tx = TxId(s);
    std::vector<uint8_t> ih(a.torrent->GetInfoHash().begin(), a.torrent->GetInfoHash().end());
    std::vector<uint8_t> peerId(e->GetPeerId(), e->GetPeerId() + 20);
    // The event is sent as its enum value, so the enumerators must keep the numbers of BEP 15. The
    // address and key are zero, and the last field is the local datagram port, 6123, where the
    // HTTP query gives 6881. The whole request is 98 bytes.
    EXPECT_EQ(s.bytes, Bytes({Be64(0x0102030405060708), Be32(1), Be32(tx), ih, peerId, Be64(a.downloaded), Be64(a.left),
                              Be64(0), Be32(uint32_t(a.event)), Be32(0), Be32(0), Be32(a.numwant), Be16(6123)}));
    EXPECT_EQ(e->GetPendingDatagramRequests()[tx].torrent.lock(), a.torrent);
  }

  // an announce reply: interval, counts and the peers up to an all-zero hash
  f.sent.clear();
  ASSERT_TRUE(e->RequestTracker(0, t, eTrackerEventNone));
  uint32_t tx = TxId(f.sent[0]);
  std::vector<uint8_t> p1(32, 0xa1), p2(32, 0xa2), zero(32, 0), p3(32, 0xa3);
  // After the interval in seconds come the leechers and then the seeders, so 3 is incomplete and 2
  // is complete. Peers are 32 byte hashes, and p3 stands behind the zero hash to show that reading
  // stops there.
  auto reply = Bytes({Be32(1), Be32(tx), Be32(1200), Be32(3), Be32(2), p1, p2, zero, p3});
  e->HandleRawDatagram(6969, 6123, reply.data(), reply.size());
  auto state = t->GetTrackerState(0);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->interval, 1200000);
  EXPECT_EQ(state->complete, 2);
  EXPECT_EQ(state->incomplete, 3);
  EXPECT_EQ(state->peers.size(), 2u);
  EXPECT_EQ(state->error, "");

  // error replies set the message, an empty text an empty one
  const struct { std::string text; } errors[] = {{"overloaded"}, {""}};
  for (const auto& c : errors) {
    // An old message is planted first, otherwise the empty error text could not be told from a
    // reply that was ignored.
    t->SetTrackerError(0, "earlier");
    f.sent.clear();
    ASSERT_TRUE(e->RequestTracker(0, t, eTrackerEventNone));
    tx = TxId(f.sent[0]);
    auto err = Bytes({Be32(3), Be32(tx), std::vector<uint8_t>(c.text.begin(), c.text.end())});
    e->HandleRawDatagram(6969, 6123, err.data(), err.size());
    EXPECT_EQ(t->GetTrackerState(0)->error, c.text);
    EXPECT_FALSE(e->GetPendingDatagramRequests().count(tx));
  }

  // once the connection expires the next announce connects again
  f.sent.clear();
  // The clock hasn't moved since the connect reply, so this is 1 ms past the 60000 ms expiry.
  f.nowMs += 60001;
  ASSERT_TRUE(e->RequestTracker(0, t, eTrackerEventNone));
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].bytes.size(), 16u);
}

TEST(TorrentsTracker, DatagramConnectRepliesTable) {
  enum Kind { eGood, eShort, eAction2, eUnknownId, eOtherPort };
  // The expected result of a row: the connection's lifetime in milliseconds, and the log text
  // where one is checked. The optional two bytes at the end of a reply are a lifetime in seconds
  // that counts only above 60, so 30 still gives 60000 while 61 gives 61000.
  const struct {
    const char* what;
    Kind kind;
    size_t length;
    uint16_t lifetime;
    uint64_t expected;  // 0: not connected
    const char* log;
  } cases[] = {
      {"16 bytes", eGood, 16, 0, 60000, nullptr},
      {"18 bytes with 30", eGood, 18, 30, 60000, nullptr},
      {"18 bytes with 60", eGood, 18, 60, 60000, nullptr},
      {"18 bytes with 61", eGood, 18, 61, 61000, nullptr},
      {"18 bytes with 300", eGood, 18, 300, 300000, nullptr},
      {"15 bytes", eShort, 15, 0, 0, "TorrentsTunnel: Unexpected connect response length 15"},
      {"7 bytes", eShort, 7, 0, 0, nullptr},
      {"action 2", eAction2, 16, 0, 0, "TorrentsTunnel: Unexpected action 2 from tracker"},
      {"unknown transaction", eUnknownId, 16, 0, 0, "not found"},
      {"forged to another port", eOtherPort, 16, 0, 0, "instead of 6500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    f.random = 500;
    auto e = f.Make("udp://" + B32(H1) + ":6969/announce");
    auto t = Register(*e, Alpha().metainfo, f.dir);
    ASSERT_TRUE(e->RequestTracker(0, t, eTrackerEventNone));
    ASSERT_EQ(f.sent.size(), 1u);
    const uint32_t tx = TxId(f.sent[0]);
    auto reply =
        Bytes({Be32(c.kind == eAction2 ? 2 : 0), Be32(c.kind == eUnknownId ? tx + 1 : tx), Be64(77), Be16(c.lifetime)});
    // The reply is built with all 18 bytes and cut to the row's length. 16 drops the lifetime, 15
    // also loses a byte of the connection id, and 7 ends inside the transaction id.
    reply.resize(c.length);
    LogCapture log("info");
    e->HandleRawDatagram(6969, c.kind == eOtherPort ? 6501 : 6500, reply.data(), reply.size());
    const auto lines = log.StopAndRead();
    auto entry = e->GetTrackers()[0];
    if (c.expected) {
      EXPECT_EQ(entry.connectionId, 77u);
      EXPECT_EQ(entry.connectionExpiry, f.nowMs + c.expected);
      EXPECT_TRUE(e->GetPendingDatagramRequests().empty());
    } else {
      EXPECT_EQ(entry.connectionId, 0u);
      // A rejected reply must not end the attempt: the connect keeps its 10 s deadline and its
      // pending entry, so the right reply can still be accepted.
      EXPECT_EQ(entry.connectionExpiry, f.nowMs + 10000) << "still connecting";
      EXPECT_EQ(e->GetPendingDatagramRequests().count(tx), 1u);
    }
    if (c.log) {
      EXPECT_EQ(LogCapture::Count(lines, c.log), 1u);
    }
  }
}

TEST(TorrentsTracker, PendingRequestsExpireAfterTenSeconds) {
  EngineFixture f;
  auto e = f.Make("udp://" + B32(H1) + ":6969/announce");
  auto t = Register(*e, Alpha().metainfo, f.dir);
  ASSERT_TRUE(e->RequestTracker(0, t, eTrackerEventNone));
  const uint32_t tx = TxId(f.sent[0]);
  // At exactly 10000 ms the request is kept, and one millisecond later it is dropped. The checks
  // count this transaction id instead of expecting an empty table, because the same scheduler pass
  // may send a new connect.
  f.nowMs += 10000;
  e->RunAnnounceScheduler();
  EXPECT_EQ(e->GetPendingDatagramRequests().count(tx), 1u);
  f.nowMs += 1;
  e->RunAnnounceScheduler();
  EXPECT_EQ(e->GetPendingDatagramRequests().count(tx), 0u);
  // and a late reply changes nothing
  auto reply = Bytes({Be32(0), Be32(tx), Be64(77)});
  e->HandleRawDatagram(6969, f.sent[0].fromPort, reply.data(), reply.size());
  EXPECT_EQ(e->GetTrackers()[0].connectionId, 0u);
}

TEST(TorrentsTracker, TheDHTPortPlusOneIsNeverATrackerPort) {
  EngineFixture f;
  // a destination generator whose first draw puts the DHT port just inside the trackers' ports
  uint32_t seed = 0;
  for (;; seed++) {
    std::mt19937 g(seed);
    // The same formula and generator as the engine's own draw, so the seed found here makes it
    // pick a port from 6881 to 6990. The sequence of mt19937 is fixed by the standard, so the
    // search ends at the same seed on every run.
    if (6881 + g() % 58653 <= 6990) break;
  }
  // This has to come before Make, as the engine draws its DHT port from the destination's
  // generator when it is created.
  f.p.a->GetRng().seed(seed);
  auto e = f.Make("udp://" + B32(H1) + ":6969/announce", false, true);
  const uint16_t dhtPort = e->GetDHTPort();
  // Checks that the engine's draw was really the one searched for; otherwise the port collision
  // below would not be set up.
  ASSERT_LE(dhtPort, 6990);
  // Aims the tracker's port at the DHT port + 1. With a DHT port of 6900 the draw is 901, which
  // gives 6901, and the engine must move on to 6902.
  f.random = uint32_t(dhtPort + 1 - 6000);
  auto t = Register(*e, Alpha().metainfo, f.dir);
  ASSERT_TRUE(e->RequestTracker(0, t, eTrackerEventNone));
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].fromPort, dhtPort + 2);
  const uint32_t tx = TxId(f.sent[0]);
  auto reply = Bytes({Be32(0), Be32(tx), Be64(99)});
  // on the DHT's port + 1 it is the DHT's, even though it parses as a tracker reply
  e->HandleRawDatagram(6969, uint16_t(dhtPort + 1), reply.data(), reply.size());
  EXPECT_EQ(e->GetTrackers()[0].connectionId, 0u);
  // The request is still pending after the datagram on the other port, so the same bytes sent to
  // the right port complete the connect.
  EXPECT_EQ(e->GetPendingDatagramRequests().count(tx), 1u);
  e->HandleRawDatagram(6969, uint16_t(dhtPort + 2), reply.data(), reply.size());
  EXPECT_EQ(e->GetTrackers()[0].connectionId, 99u);
}

TEST(TorrentsTracker, DatagramFailuresEndTheAttempt) {
  EngineFixture f;
  f.hosts = {{"known.i2p", H1}};
  auto e = f.Make();
  ASSERT_EQ(e->AddTracker("udp://unknown.i2p:1/a", true), 0);
  ASSERT_EQ(e->AddTracker("udp://known.i2p:2/a", true), 1);
  auto t = Register(*e, Alpha().metainfo, f.dir);
  LogCapture log("info");
  // Sessions still work here, so only the unresolved name can stop this request. The next one has
  // a known host and no session. Both return true without sending, and neither leaves a pending
  // entry behind.
  EXPECT_TRUE(e->RequestTracker(0, t, eTrackerEventNone));
  f.sessions = false;
  EXPECT_TRUE(e->RequestTracker(1, t, eTrackerEventNone));
  const auto lines = log.StopAndRead();
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(e->GetPendingDatagramRequests().empty());
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Tracker not found: unknown.i2p"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsTunnel: Can't obtain datagram session to known.i2p"), 1u);
}

}  // namespace
