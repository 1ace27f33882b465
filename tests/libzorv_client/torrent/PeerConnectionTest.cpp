// The peer wire connection against a scripted peer on the test engine: handshakes, framing
// limits, block exchange with its limits, and the extensions.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "TestEngine.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

using namespace i2p::torrents;
using namespace torrent_test;

namespace {

// Lives outside ManualClock because the clock source is installed as a plain function, which
// cannot carry an object with it.
std::atomic<uint64_t> g_ClockUs{0};
uint64_t TestClock() { return g_ClockUs.load(); }

// Monotonic time set by the test for as long as it lives.
struct ManualClock {
  // Starts at 1000000 seconds. Time then stands still until Advance is called, so time-outs can be
  // checked to the second without waiting.
  ManualClock() {
    g_ClockUs = 1000000000000ULL;
    i2p::util::SetMonotonicClockSource(&TestClock);
  }
  ~ManualClock() { i2p::util::SetMonotonicClockSource(nullptr); }
  uint64_t Seconds() const { return g_ClockUs / 1000000; }
  void Advance(uint64_t seconds) { g_ClockUs += seconds * 1000000; }
};

// The fill byte tells the parties apart: 0x55 is the engine's own identity, and 0x77 to 0x79 are
// remote peers.
i2p::data::IdentHash Ident(uint8_t fill) {
  i2p::data::IdentHash h;
  h.Fill(fill);
  return h;
}

// Builds the 68 bytes a peer opens with: one length byte, 19 of protocol string, 8 reserved, 20 of
// info hash and 20 of peer id. The protocol can be replaced to provoke a refusal.
std::vector<uint8_t> PeerHandshake(const InfoHash& ih, bool extensions, bool fast,
                                   const std::string& protocol = "BitTorrent protocol") {
  std::vector<uint8_t> hs;
  hs.push_back(uint8_t(protocol.size()));
  hs.insert(hs.end(), protocol.begin(), protocol.end());
  // Bit 0x10 in the sixth byte announces the extension protocol, and bit 0x04 in the last byte the
  // fast extension.
  uint8_t reserved[8] = {0, 0, 0, 0, 0, uint8_t(extensions ? 0x10 : 0), 0, uint8_t(fast ? 0x04 : 0)};
  hs.insert(hs.end(), reserved, reserved + 8);
  hs.insert(hs.end(), ih.begin(), ih.end());
  std::string id = "-XX0001-abcdefghijkl";
  hs.insert(hs.end(), id.begin(), id.end());
  return hs;
}

// Id 0 is the extension handshake. Other messages fed to the connection carry the id our side
// chose, such as EXTENSION_UT_METADATA, while our answers carry the id the peer announced in its
// own handshake.
std::vector<uint8_t> Extended(uint8_t id, const std::string& payload) { return BuildExtended(id, payload); }

// Runs one PeerConnection against a ScriptedTransport, which feeds it bytes and records what it
// sends. A test first calls Seed, Leech or Magnet, which set made and torrent, then Open, then
// feeds messages and reads the answers with NewFrames. Tests that go through a table call TearDown
// and SetUp themselves to begin each row afresh.
class PeerWireFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The counter goes up on every SetUp, not just once per test, so a row never finds the files
    // or resume data of the row before.
    m_Dir = fs::path(testing::TempDir()) / ("zorv-peer-" + std::to_string(getpid()) + "-" + std::to_string(m_N++));
    fs::create_directories(m_Dir);
    engine = std::make_shared<TestEngine>(m_Dir, Ident(0x55));
  }
  // The connection is ended first and the loop run once more, so that its closing work finishes
  // while the torrent and engine still exist. The files are removed last. Tests may get here
  // without a connection, hence the check.
  void TearDown() override {
    if (conn) conn->Terminate();
    engine->Run();
    conn.reset();
    torrent.reset();
    engine.reset();
    fs::remove_all(m_Dir);
  }

  // A seed of the torrent (its content written as final files), a leecher, or a magnet.
  void Seed(const std::vector<size_t>& sizes, uint64_t pieceLength) {
    made = MakeTorrent("s", sizes, pieceLength);
    // The content has to be in place before the torrent is registered, since the torrent must
    // count as complete right after that.
    WriteContent(m_Dir, "s", made);
    torrent = std::make_shared<Torrent>(made.metainfo);
    engine->Register(torrent);
    ASSERT_TRUE(torrent->IsComplete());
  }
  // Nothing is written to disk, so the torrent starts without any piece; the content stays in made
  // for the test to send.
  void Leech(const std::vector<size_t>& sizes, uint64_t pieceLength) {
    made = MakeTorrent("l", sizes, pieceLength);
    torrent = std::make_shared<Torrent>(made.metainfo);
    engine->Register(torrent);
    ASSERT_FALSE(torrent->IsComplete());
  }
  void Magnet(const std::vector<size_t>& sizes, uint64_t pieceLength) {
    made = MakeTorrent("g", sizes, pieceLength);
    // The torrent knows only its hash, but made keeps the full info dictionary, from which tests
    // check or feed the metadata.
    torrent = std::make_shared<Torrent>(made.infoHash);
    engine->Register(torrent);
  }

  // An incoming connection whose peer sends its handshake (or, outgoing, answers ours).
  void Open(bool extensions = true, bool fast = true, bool incoming = true, uint8_t remote = 0x77) {
    peer = std::make_shared<ScriptedTransport>(engine->GetService(), Ident(remote), incoming);
    // An incoming connection starts without a torrent and has to find it through the info hash the
    // peer sends. An outgoing one is given its torrent from the start.
    if (incoming) {
      conn = std::make_shared<PeerConnection>(engine, peer);
      conn->AcceptIncoming();
    } else {
      conn = std::make_shared<PeerConnection>(engine, peer, torrent, ePeerOriginTracker);
      conn->Connect();
    }
    // Lets the connection start, and when outgoing send its own handshake, before the peer's
    // handshake arrives.
    engine->Run();
    peer->Feed(PeerHandshake(made.infoHash, extensions, fast));
    engine->Run();
    // Our handshake has no length prefix and cannot be read as a frame, so NewFrames starts behind
    // it. The frames that followed it are still unread here; tests that do not care about them
    // call NewFrames once and drop the result.
    m_Seen = PEER_HANDSHAKE_SIZE;
  }
  // Runs the loop after feeding, so a test can check the reaction on its next line.
  void Feed(const std::vector<uint8_t>& bytes) {
    peer->Feed(bytes);
    engine->Run();
  }
  // Frames our side sent since the last call.
  std::vector<Frame> NewFrames() {
    auto frames = Frames(peer->sent, m_Seen);
    // Moves past what was just parsed: 4 bytes of length, then the id and payload. A request
    // counts 4 + 1 + 12 = 17 bytes, while a keep-alive, given the id -1, has only its 4.
    for (const auto& f : frames) m_Seen += 4 + (f.id < 0 ? 0 : 1 + f.payload.size());
    return frames;
  }
  static size_t Count(const std::vector<Frame>& frames, int id) {
    return size_t(std::count_if(frames.begin(), frames.end(), [id](const Frame& f) { return f.id == id; }));
  }
  void Request(uint32_t index, uint32_t offset, uint32_t length) {
    Feed(Message(ePeerRequest, Be32s({index, offset, length})));
  }
  // A fresh connection to an interested peer of a seeded 4-piece torrent whose sends complete
  // only when the test says so.
  void SeedForHeldSends(bool fast) {
    // Starts over because the calling tests loop over connections with and without the fast
    // extension.
    TearDown();
    SetUp();
    Seed({4 * 16384}, 16384);
    Open(true, fast);
    Feed(Message(ePeerInterested));
    // Drops the opening frames and the unchoke that answers the interest. Holding begins only
    // afterwards, so the sends that stay pending are those the test causes.
    NewFrames();
    peer->holdSends = true;
  }


 public:
  // Public because the lambdas in HandshakeFailures reach these through a PeerWireFixture
  // reference, which protected access would not allow from a derived test class.
  std::shared_ptr<TestEngine> engine;
  MadeTorrent made;
  std::shared_ptr<Torrent> torrent;
  std::shared_ptr<ScriptedTransport> peer;
  std::shared_ptr<PeerConnection> conn;

 private:
  fs::path m_Dir;
  // Position in the peer's record of sent bytes up to which NewFrames has read. Open sets it for
  // each new connection.
  size_t m_Seen = 0;
  // Static, because each test gets its own fixture object and the count has to go on across them.
  static inline int m_N = 0;
};

TEST_F(PeerWireFixture, IncomingHandshakeAnsweredWithBitfieldOrHaveAll) {
  Seed({40000}, 16384);
  Open(true, true);
  ASSERT_GE(peer->sent.size(), 68u);
  std::vector<uint8_t> ours(peer->sent.begin(), peer->sent.begin() + 68);
  uint8_t peerId[20];
  // The id is the 6 characters of the prefix followed by the start of the router hash in base64;
  // the copy below cuts it at 20 bytes, which leaves 14 characters of the hash.
  std::string id = std::string("-ZORV-") + Ident(0x55).ToBase64();
  std::memcpy(peerId, id.data(), 20);
  EXPECT_EQ(ours, BuildHandshake(made.infoHash.data(), peerId));
  auto frames = NewFrames();
  // The extension handshake comes first, then the announcement of pieces, which with the fast
  // extension is a single have-all instead of a bitfield.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, ePeerExtended);
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()),
            std::string(1, '\0') + BuildExtensionHandshake(false, made.info.size()));
  EXPECT_EQ(frames[1].id, ePeerHaveAll);
  EXPECT_TRUE(conn->IsHandshakeReceived());
  EXPECT_TRUE(conn->IsFastExtension());
  EXPECT_EQ(conn->GetTorrent(), torrent);
  EXPECT_TRUE(torrent->IsPeerConnected(Ident(0x77)));
}

TEST_F(PeerWireFixture, AnnouncementsByPiecesAndFastExtension) {
  struct Row {
    const char* name;
    bool seed, fast;
    int expected;  // the frame after the extension handshake, -2 for none
  };
  // The fourth combination, a seed with the fast extension, is covered by the test before. A
  // leecher without it has no message to say that it has nothing, so the extension handshake stays
  // alone.
  for (const Row& r : {Row{"seed without fast extension", true, false, ePeerBitfield},
                       Row{"leecher with fast extension", false, true, ePeerHaveNone},
                       Row{"leecher without fast extension", false, false, -2}}) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    if (r.seed)
      Seed({40000}, 16384);
    else
      Leech({40000}, 16384);
    Open(true, r.fast);
    auto frames = NewFrames();
    ASSERT_GE(frames.size(), 1u);
    if (r.expected == -2)
      EXPECT_EQ(frames.size(), 1u);
    else {
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[1].id, r.expected);
      if (r.expected == ePeerBitfield) {
        // 40000 bytes make 3 pieces, which set the three highest bits of the byte; the 5 spare
        // bits must be zero.
        EXPECT_EQ(frames[1].payload, (std::vector<uint8_t>{0xE0}));
      }
    }
  }
}

TEST_F(PeerWireFixture, HandshakeFailures) {
  struct Row {
    const char* name;
    std::function<void(PeerWireFixture&)> act;
    std::string logLine;
    bool answered;  // our handshake went out
  };
  // In none of these rows does our handshake go out: for an incoming connection nothing is sent
  // before the peer's protocol string and info hash have been accepted and the torrent is found
  // running.
  const std::vector<Row> rows = {
      {"wrong protocol string",
       [](PeerWireFixture& f) {
         f.peer->Feed(PeerHandshake(f.made.infoHash, true, true, "BitTorrent protocoL"));
       },
       "/error - Torrents: Unexpected handshake protocol string", false},
      {"unknown info hash",
       [](PeerWireFixture& f) {
         InfoHash other;
         other.fill(0xAB);
         f.peer->Feed(PeerHandshake(other, true, true));
       },
       "/warn - Torrents: Torrent with InfoHash ABABABABABABABABABABABABABABABABABABABAB not found", false},
      {"stopped torrent",
       [](PeerWireFixture& f) {
         // Stopped only after it was registered as a complete torrent, so the hash is still found
         // and the refusal comes from the stopped state.
         f.torrent->SetStopped(true);
         f.peer->Feed(PeerHandshake(f.made.infoHash, true, true));
       },
       "/info - Torrents: Torrent s is stopped", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    Seed({40000}, 16384);
    // Opened after Seed, so that lines logged while the torrent is set up are not counted.
    LogCapture log;
    // The steps of Open are repeated by hand because Open would feed a valid handshake.
    peer = std::make_shared<ScriptedTransport>(engine->GetService(), Ident(0x77), true);
    conn = std::make_shared<PeerConnection>(engine, peer);
    conn->AcceptIncoming();
    engine->Run();
    r.act(*this);
    engine->Run();
    EXPECT_EQ(log.Count(r.logLine), 1) << r.logLine;
    EXPECT_TRUE(conn->IsTerminated());
    EXPECT_TRUE(peer->closed);
    EXPECT_EQ(peer->sent.empty(), !r.answered);
    EXPECT_FALSE(torrent->IsPeerConnected(Ident(0x77)));
  }
}

// An engine that stops halts its torrents, which posts each peer's end to the loop, and its
// service marks every handler ended before the loop gets there; a peer that has not answered
// our handshake yet still has the handshake wait pending.
TEST_F(PeerWireFixture, StopBeforeThePeersHandshakeClosesAndLetsGoOfTheConnection) {
  Leech({40000}, 16384);
  {
    SCOPED_TRACE("the end posted at the halt still closes the connection");
    peer = std::make_shared<ScriptedTransport>(engine->GetService(), Ident(0x78), false);
    conn = std::make_shared<PeerConnection>(engine, peer, torrent, ePeerOriginTracker);
    conn->Connect();
    engine->Run();
    ASSERT_FALSE(peer->sent.empty());
    ASSERT_TRUE(torrent->IsPeerConnected(Ident(0x78)));
    // The order is the point: the end is posted, then the connection is marked ended, and only
    // then does the loop run. If the posted work gave up on seeing the mark, the stream would stay
    // open and the peer would stay registered.
    conn->PostTerminate();
    conn->MarkTerminated();
    engine->Run();
    EXPECT_TRUE(peer->closed);
    EXPECT_FALSE(torrent->IsPeerConnected(Ident(0x78)));
    // One owner left means the fixture's own pointer; the connection must have dropped its
    // transport, not merely closed it.
    EXPECT_EQ(peer.use_count(), 1) << "the connection kept its transport";
    std::weak_ptr<PeerConnection> weak = conn;
    conn.reset();
    peer.reset();
    // The weak pointer shows whether a pending handler still owns the connection after the fixture
    // has let go of it.
    EXPECT_TRUE(weak.expired()) << "the handshake wait kept the connection";
  }
  {
    SCOPED_TRACE("a handshake wait pending at the loop's end does not hold the connection");
    peer = std::make_shared<ScriptedTransport>(engine->GetService(), Ident(0x79), false);
    conn = std::make_shared<PeerConnection>(engine, peer, torrent, ePeerOriginTracker);
    conn->Connect();
    engine->Run();
    // Unlike the case above, no end is posted here, so the connection is marked ended while
    // nothing has been done to cancel its waits.
    conn->MarkTerminated();
    peer->Abort();  // its stream ended with the destination
    engine->Run();
    // With no receive pending, the handshake wait is the one thing left that this case means to
    // test as a possible owner.
    ASSERT_FALSE(peer->HasPendingReceive());
    std::weak_ptr<PeerConnection> weak = conn;
    conn.reset();
    peer.reset();
    EXPECT_TRUE(weak.expired()) << "the pending handshake wait kept the connection";
  }
}

TEST_F(PeerWireFixture, OutgoingHandshakeMismatchAndDuplicates) {
  Seed({40000}, 16384);
  auto other = MakeTorrent("o", {20000}, 16384, 9);
  auto otherTorrent = std::make_shared<Torrent>(other.metainfo);
  WriteContent(fs::path(torrent->GetDataPath()).parent_path(), "o", other);
  // The other torrent is registered too, so its hash is known to the engine. The refusal below
  // therefore comes from comparing the answer with the torrent this connection was made for.
  engine->Register(otherTorrent);
  LogCapture log;
  peer = std::make_shared<ScriptedTransport>(engine->GetService(), Ident(0x77), false);
  conn = std::make_shared<PeerConnection>(engine, peer, torrent, ePeerOriginTracker);
  conn->Connect();
  engine->Run();
  EXPECT_EQ(peer->sent.size(), 68u);  // ours goes first
  peer->Feed(PeerHandshake(other.infoHash, true, true));
  engine->Run();
  EXPECT_EQ(log.Count("/warn - Torrents: InfoHash mistmatch for s"), 1);
  EXPECT_TRUE(conn->IsTerminated());
  EXPECT_FALSE(torrent->IsPeerConnected(Ident(0x77)));

  // a second connection to a connected peer is refused and leaves the first registered
  Open(true, true, false, 0x78);
  auto second = std::make_shared<PeerConnection>(
      engine, std::make_shared<ScriptedTransport>(engine->GetService(), Ident(0x78), false), torrent,
      ePeerOriginTracker);
  // A separate capture for the second connection, started before Connect so that its refusal is
  // recorded.
  LogCapture log2;
  second->Connect();
  engine->Run();
  EXPECT_EQ(log2.Count("/warn - Torrents: Connection with peer " + Ident(0x78).ToShortBase64() + " already exists"), 1);
  EXPECT_TRUE(second->IsTerminated());
  // Both connections carry the same peer identity, so the refused one must not remove the
  // registration of the first when it ends.
  EXPECT_TRUE(torrent->IsPeerConnected(Ident(0x78)));
  EXPECT_FALSE(conn->IsTerminated());
  // once the first is gone a new one is taken
  conn->Terminate();
  // The loop has to run before the third attempt, so that the end of the first connection is fully
  // processed and its place is free.
  engine->Run();
  auto third = std::make_shared<PeerConnection>(
      engine, std::make_shared<ScriptedTransport>(engine->GetService(), Ident(0x78), false), torrent,
      ePeerOriginTracker);
  third->Connect();
  engine->Run();
  EXPECT_FALSE(third->IsTerminated());
  // TearDown ends only the fixture's own connection, so this one is ended here.
  third->Terminate();
}

TEST_F(PeerWireFixture, HandshakeSplitAndMessageInTheSameRead) {
  Leech({40000}, 16384);
  peer = std::make_shared<ScriptedTransport>(engine->GetService(), Ident(0x77), true);
  conn = std::make_shared<PeerConnection>(engine, peer);
  conn->AcceptIncoming();
  engine->Run();
  auto hs = PeerHandshake(made.infoHash, true, true);
  peer->Feed(std::vector<uint8_t>(hs.begin(), hs.begin() + 30));
  engine->Run();
  EXPECT_FALSE(conn->IsHandshakeReceived());
  // After 30 of 68 bytes the pending read asks for at least the missing 38, so the connection is
  // not woken for less than a whole handshake.
  EXPECT_EQ(peer->PendingMinimum(), 68u - 30);
  std::vector<uint8_t> rest(hs.begin() + 30, hs.end());
  auto haveAll = Message(ePeerHaveAll);
  // The message shares a read with the end of the handshake. No further bytes follow, so it would
  // be lost if what lies behind the handshake were not handled at once.
  rest.insert(rest.end(), haveAll.begin(), haveAll.end());
  peer->Feed(rest);
  engine->Run();
  EXPECT_TRUE(conn->IsHandshakeReceived());
  EXPECT_TRUE(conn->GetPeerPieces().all());
  // The peer has all pieces and we have none, so interest follows directly from the have-all.
  EXPECT_TRUE(conn->IsAmInterested());
}

// Framing limits: what a length field does to the connection.
TEST_F(PeerWireFixture, FramingLimits) {
  struct Row {
    const char* name;
    uint32_t length;
    bool ends;
    std::string logLine;
  };
  // The border lies where the message with its 4-byte prefix comes to 65535 bytes: 65531 + 4 is
  // still awaited, 65532 + 4 is refused. A refusal comes from the length alone, before any of the
  // body arrives.
  for (const Row& r : {Row{"65536 is a violation", 65536, true, "/error - Torrents: Unexpected received message length 65536"},
                       Row{"65532 could never complete", 65532, true,
                           "/error - Torrents: Unexpected received message length 65532"},
                       Row{"65531 is awaited", 65531, false, ""},
                       Row{"0 is a keep-alive", 0, false, "/info - Torrents: Keep-alive received"}}) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    Seed({40000}, 16384);
    Open();
    LogCapture log;
    Feed(Be32s({r.length}));
    if (!r.logLine.empty()) {
      EXPECT_EQ(log.Count(r.logLine), 1);
    }
    EXPECT_EQ(conn->IsTerminated(), r.ends);
    if (r.length == 65531) {
      // the next read asks for the rest of the message at once, and the message completes
      EXPECT_EQ(peer->PendingMinimum(), 65531u);
      // The body is all zeros, so its first byte is id 0, a choke, and the rest is surplus payload
      // that the connection has to tolerate.
      Feed(std::vector<uint8_t>(65531, 0));
      // Back to a read without a minimum, which shows that the long message was fully consumed and
      // the next one can start.
      EXPECT_EQ(peer->PendingMinimum(), 0u);
      EXPECT_TRUE(conn->IsPeerChoking());
      EXPECT_FALSE(conn->IsTerminated());
    }
  }
}

TEST_F(PeerWireFixture, RequestLimits) {
  // Five pieces, of which the last, index 4, is only 100 bytes long. That makes index 5 the first
  // invalid one and lets a request for a normal 16384-byte block overrun piece 4.
  Seed({4 * 16384 + 100}, 16384);
  Open(true, true);
  NewFrames();
  Feed(Message(ePeerInterested));
  auto frames = NewFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, ePeerUnchoke);

  struct Row {
    const char* name;
    std::vector<uint8_t> payload;
    std::string logLine;
    int reply;  // expected frame id, -2 for nothing
  };
  // A request with a malformed payload or an oversized length gets no answer. One that is well
  // formed but cannot be served is rejected, which is possible because the connection was opened
  // with the fast extension.
  const std::vector<Row> rows = {
      {"16385 bytes", Be32s({0, 0, 16385}), "/warn - Torrents: Requested length is too long 16385", -2},
      {"11-byte payload", std::vector<uint8_t>(11, 0), "/warn - Torrents: Unexpected length of request message 11", -2},
      {"13-byte payload", std::vector<uint8_t>(13, 0), "/warn - Torrents: Unexpected length of request message 13", -2},
      {"index beyond the pieces", Be32s({5, 0, 16384}), "/warn - Torrents: Requested index 5exceeds number of pieces5",
       ePeerRejectRequest},
      {"beyond the piece's end", Be32s({4, 0, 16384}), "/warn - Torrents: Requested block (4,0) is not available",
       ePeerRejectRequest},
      {"a block of a complete piece", Be32s({4, 0, 100}), "", ePeerPiece},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    Feed(Message(ePeerRequest, r.payload));
    if (!r.logLine.empty()) {
      EXPECT_EQ(log.Count(r.logLine), 1) << r.logLine;
    }
    frames = NewFrames();
    if (r.reply == -2)
      EXPECT_TRUE(frames.empty());
    else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].id, r.reply);
    }
    // None of these requests is reason enough to end the connection.
    EXPECT_FALSE(conn->IsTerminated());
  }
  // the block served is the content's
  Request(1, 16000, 384);
  frames = NewFrames();
  ASSERT_EQ(frames.size(), 1u);
  // The 8 bytes before the data are the piece index and the offset. The request starts at 16000 in
  // piece 1 and so runs exactly to the end of that piece.
  ASSERT_EQ(frames[0].payload.size(), 8u + 384);
  EXPECT_EQ(std::string(frames[0].payload.begin() + 8, frames[0].payload.end()), made.contents[0].substr(16384 + 16000, 384));
  // The two counters differ on purpose of this check: the connection counts a full 16384 for each
  // block sent, whatever its real size, while the torrent counts the real bytes, here 100 and 384.
  EXPECT_EQ(conn->GetUploaded(), 2u * 16384);
  EXPECT_EQ(torrent->GetUploaded(), 100u + 384);
}

TEST_F(PeerWireFixture, UnverifiedDataIsNotServed) {
  // a leecher holding one block of a two-block piece
  Leech({2 * 16384, 16384}, 32768);
  // Piece 0 spans two blocks, so one received block cannot complete it, and without the whole
  // piece its hash cannot be checked.
  Open(true, true);
  Feed(Message(ePeerHaveAll));
  Feed(Message(ePeerUnchoke));
  NewFrames();
  // The block fed below answers a request that was really made, as from an ordinary peer.
  ASSERT_GT(conn->GetOutstandingRequests(), 0u);
  auto block = Be32s({0, 0});
  block.insert(block.end(), made.contents[0].begin(), made.contents[0].begin() + 16384);
  Feed(Message(ePeerPiece, block));
  ASSERT_TRUE(torrent->GetPiece(0)->IsBlockReceived(0));
  // Drops any requests sent meanwhile, so that the answer to our own request is the only frame
  // left to look at.
  NewFrames();
  LogCapture log;
  Request(0, 0, 16384);
  EXPECT_EQ(log.Count("/warn - Torrents: Requested block (0,0) is not available"), 1);
  auto frames = NewFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, ePeerRejectRequest);

  // a seed whose file changed on disk: the load's check fails and nothing is served
  TearDown();
  SetUp();
  Seed({3 * 16384}, 16384);
  {
    std::fstream f(fs::path(torrent->GetDataPath()), std::ios::binary | std::ios::in | std::ios::out);
    // Byte 10 of piece 1. The torrent was already found complete, so the change can be noticed
    // only when the piece is read and hashed for a request.
    f.seekp(16384 + 10);
    f.write("?", 1);
  }
  Open(true, true);
  NewFrames();
  LogCapture log2;
  Request(1, 0, 16384);
  EXPECT_EQ(log2.Count("/error - Torrents: Corrupted piece 1"), 1);
  auto frames2 = NewFrames();
  ASSERT_EQ(frames2.size(), 1u);
  EXPECT_EQ(frames2[0].id, ePeerRejectRequest);
  // Piece 0 is untouched: one corrupted piece must not keep the others from being served.
  Request(0, 0, 16384);
  frames2 = NewFrames();
  EXPECT_EQ(Count(frames2, ePeerPiece), 1u);  // (then unchoke: the peer never said it was interested)
  EXPECT_EQ(Count(frames2, ePeerRejectRequest), 0u);
}

TEST_F(PeerWireFixture, OutstandingRequestsFollowReqq) {
  struct Row {
    int64_t reqq;
    uint64_t outstanding;
  };
  // The peer's reqq is followed within limits: 100 is cut to 24, 4 is raised to 8 and 16 is taken
  // as it is. The torrent has 40 blocks, so the number of blocks is never what limits the
  // requests.
  for (const Row& r : {Row{100, 24}, Row{4, 8}, Row{16, 16}}) {
    SCOPED_TRACE(r.reqq);
    TearDown();
    SetUp();
    Leech({40 * 16384}, 4 * 16384);
    Open(true, true);
    Feed(Extended(0, "d1:md11:ut_metadatai1ee4:reqqi" + std::to_string(r.reqq) + "ee"));
    Feed(Message(ePeerHaveAll));
    // Requests go out only once the peer has both pieces to offer and has unchoked us.
    Feed(Message(ePeerUnchoke));
    auto frames = NewFrames();
    EXPECT_EQ(Count(frames, ePeerRequest), r.outstanding);
    EXPECT_EQ(conn->GetOutstandingRequests(), r.outstanding);
  }
}

TEST_F(PeerWireFixture, RefillAtTwoThirds) {
  Leech({40 * 16384}, 4 * 16384);
  Open(true, true);
  Feed(Extended(0, "d4:reqqi24ee"));
  Feed(Message(ePeerHaveAll));
  Feed(Message(ePeerUnchoke));
  ASSERT_EQ(Count(NewFrames(), ePeerRequest), 24u);
  // answers without data still count
  for (int i = 1; i <= 8; i++) {
    // The message carries index and offset but no data. Each one still lowers the number of
    // outstanding requests: after seven, 17 are left and nothing is asked; the eighth leaves 16,
    // two thirds of 24, and 8 new requests fill it up again.
    Feed(Message(ePeerPiece, Be32s({0, 0})));
    auto frames = NewFrames();
    if (i < 8)
      EXPECT_EQ(Count(frames, ePeerRequest), 0u) << i;
    else
      EXPECT_EQ(Count(frames, ePeerRequest), 8u);
  }
  EXPECT_EQ(conn->GetOutstandingRequests(), 24u);
  // Counted as a full block per answer, even though these answers held no data.
  EXPECT_EQ(conn->GetDownloaded(), 8u * 16384);
  EXPECT_EQ(torrent->GetDownloaded(), 8u * 16384);
}

TEST_F(PeerWireFixture, RejectedRequestFreesItsBlock) {
  // One piece of one block, so the repeated request can only be for the block that was rejected.
  Leech({16384}, 16384);
  Open(true, true);
  Feed(Message(ePeerHaveAll));
  Feed(Message(ePeerUnchoke));
  ASSERT_EQ(Count(NewFrames(), ePeerRequest), 1u);
  EXPECT_EQ(torrent->GetPiece(0)->GetBlockState(0), eBlockRequested);
  Feed(Message(ePeerRejectRequest, Be32s({0, 0, 16384})));
  // asked for again at once, not after the idle time-out
  auto frames = NewFrames();
  ASSERT_EQ(Count(frames, ePeerRequest), 1u);
  // If the block had stayed marked as requested, there would be nothing left to ask for and no
  // request would follow.
  EXPECT_EQ(frames[0].payload, Be32s({0, 0, 16384}));
  EXPECT_EQ(conn->GetOutstandingRequests(), 1u);
}

TEST_F(PeerWireFixture, ChokeAtSixSendsAndTwentySixQueued) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast extension: reject" : "no fast extension: choke");
    SeedForHeldSends(fast);
    Request(0, 0, 16384);  // loaded from disk, then sent
    for (int i = 0; i < 5; i++) Request(0, 0, 16384);  // from memory
    // Six sends are under way, since the transport holds them. This is the limit, so the 26
    // requests that follow have to wait in the queue.
    EXPECT_EQ(conn->GetPendingPieceSends(), 6u);
    for (int i = 0; i < 26; i++) Request(0, 0, 16384);
    EXPECT_EQ(conn->GetNumQueuedRequests(), 26u);
    NewFrames();
    // One request more than the queue takes. With the fast extension it alone is refused; without
    // it there is no way to refuse one request, so the peer is choked. Either way it is not
    // queued.
    Request(2, 0, 16384);
    auto frames = NewFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, fast ? ePeerRejectRequest : ePeerChoke);
    EXPECT_EQ(conn->IsAmChoking(), !fast);
    EXPECT_EQ(conn->GetNumQueuedRequests(), 26u);
    // each completion serves one more from the queue; unchoke once 11 or fewer wait
    int unchokedAt = -1;
    // Every completion moves one request from the queue into the free place, so the pending count
    // stays at 6. Going from 26 to 11 takes 15 completions, within the 20 allowed; with the fast
    // extension all 20 run and 6 requests still wait.
    for (int i = 0; i < 20 && unchokedAt < 0; i++) {
      peer->CompleteSend();
      engine->Run();
      // The queue length is read right after the run in which the unchoke appears, so it is the
      // length that triggered it.
      if (Count(NewFrames(), ePeerUnchoke)) unchokedAt = int(conn->GetNumQueuedRequests());
    }
    if (!fast)
      EXPECT_EQ(unchokedAt, 11);
    else
      EXPECT_EQ(unchokedAt, -1);  // never choked
    EXPECT_EQ(conn->GetPendingPieceSends(), 6u);
    while (peer->CompleteSend()) engine->Run();
  }
}

// A queued request whose piece is not in memory when its turn comes is read from disk and
// served, not dropped: the peer would wait for it until its own time-out (libtorrent's transfer
// stalled on such requests).
TEST_F(PeerWireFixture, QueuedRequestsOfPiecesNotInMemoryAreServed) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast extension" : "no fast extension");
    SeedForHeldSends(fast);
    // These six fill the send limit, so that the next requests are queued instead of loading their
    // pieces at once.
    for (int i = 0; i < 6; i++) Request(0, 0, 16384);  // piece 0 is loaded, then sent from memory
    EXPECT_EQ(conn->GetPendingPieceSends(), 6u);
    for (uint32_t p : {1u, 2u, 3u}) Request(p, 0, 16384);  // pieces never loaded: queued
    EXPECT_EQ(conn->GetNumQueuedRequests(), 3u);
    std::vector<Frame> frames = NewFrames();
    // CompleteSend returns false when no send is held any more. The loop runs after each
    // completion so that a disk read it starts can lead to the next send.
    while (peer->CompleteSend()) {
      engine->Run();
      for (auto& f : NewFrames()) frames.push_back(std::move(f));
    }
    std::map<uint32_t, int> served;
    for (const auto& f : frames)
      if (f.id == ePeerPiece && f.payload.size() == 8 + 16384) served[i2p::util::BufBE32(f.payload.data())]++;
    // Each queued piece is served exactly once: a missing entry would be a dropped request, a
    // higher count a request answered twice.
    EXPECT_EQ(served, (std::map<uint32_t, int>{{0, 6}, {1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(Count(frames, ePeerRejectRequest), 0u);
    EXPECT_EQ(conn->GetNumQueuedRequests(), 0u);
  }
}

TEST_F(PeerWireFixture, KeepAliveAndTimeoutOnTheClock) {
  // Declared before the connection is opened, so that the times of its last send and receive are
  // taken from the test's clock.
  ManualClock clock;
  Seed({40000}, 16384);
  Open();
  NewFrames();
  // The clock has not moved since the handshake, so this is also the time of the last traffic in
  // both directions.
  uint64_t start = clock.Seconds();
  clock.Advance(95);
  conn->Tick(clock.Seconds());
  EXPECT_TRUE(NewFrames().empty());
  clock.Advance(1);  // 96 s without a send
  conn->Tick(clock.Seconds());
  auto frames = NewFrames();
  ASSERT_EQ(frames.size(), 1u);
  // An id of -1 stands for a frame of length 0, a keep-alive.
  EXPECT_EQ(frames[0].id, -1);
  EXPECT_FALSE(conn->IsTerminated());
  LogCapture log;
  conn->Tick(start + 120);
  engine->Run();
  EXPECT_FALSE(conn->IsTerminated());
  // The peer has been silent for 121 seconds, while 120 were still accepted. Our own keep-alive,
  // sent at 96, does not put this off; only what the peer sends would.
  conn->Tick(start + 121);
  engine->Run();
  EXPECT_TRUE(conn->IsTerminated());
  EXPECT_EQ(log.Count("/info - Torrent: Peer timeout expired"), 1);
}

TEST_F(PeerWireFixture, BitfieldOfACompletePeerWhileComplete) {
  Seed({40000}, 16384);
  Open(true, false);
  Feed(Message(ePeerBitfield, {0xE0}));
  // Both sides have all 3 pieces and nothing to give each other, so the connection is ended. The
  // second half checks the same for a peer that says so with have-all.
  EXPECT_TRUE(conn->IsTerminated());
  TearDown();
  SetUp();
  Seed({40000}, 16384);
  Open(true, true);
  Feed(Message(ePeerHaveAll));
  EXPECT_TRUE(conn->IsTerminated());
}

TEST_F(PeerWireFixture, DownloadsATorrentAndSavesIt) {
  // 50000 bytes in 4 pieces: piece 1 crosses from the first file into the second at 30000, and
  // piece 3 holds only the last 848 bytes.
  Leech({30000, 20000}, 16384);
  Open(true, true);
  Feed(Message(ePeerHaveAll));
  Feed(Message(ePeerUnchoke));
  std::string all = made.contents[0] + made.contents[1];
  // Each answer may bring new requests, which are picked up in the next round. The bound of 20
  // makes a stalled download fail at the checks below instead of looping for ever.
  for (int round = 0; round < 20 && torrent->GetBitfield().second != 1; round++) {
    auto frames = NewFrames();
    for (const auto& f : frames) {
      if (f.id != ePeerRequest) continue;
      uint32_t index = i2p::util::BufBE32(f.payload.data()), offset = i2p::util::BufBE32(f.payload.data() + 4),
               length = i2p::util::BufBE32(f.payload.data() + 8);
      auto p = Be32s({index, offset});
      // Position in the joined contents of all files. Piece 3 at offset 0 starts at 49152, and its
      // length of 848 ends exactly at 50000.
      size_t at = size_t(index) * 16384 + offset;
      p.insert(p.end(), all.begin() + long(at), all.begin() + long(at + length));
      Feed(Message(ePeerPiece, p));
    }
  }
  EXPECT_EQ(torrent->GetBitfield().second, 1);
  auto frames = NewFrames();
  EXPECT_GE(Count(frames, ePeerHave), 1u);
  // Closed before the file is read back, so that data still buffered for writing is on disk.
  for (auto& f : torrent->GetFiles()) f->Close();
  // At this point the finished data is still found under the .part name.
  std::ifstream f0(fs::path(torrent->GetDataPath()) / "f0.part", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f0)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, made.contents[0]);
  EXPECT_FALSE(fs::exists(torrent->GetResumePath()));  // complete: no resume file
}

TEST_F(PeerWireFixture, MetadataSizeLimitAndMetadataPieces) {
  struct Row {
    int64_t size;
    bool requested;
  };
  // The limit is 20 MiB: exactly 20971520 bytes are accepted and one more is refused.
  for (const Row& r : {Row{20971520, true}, Row{20971521, false}}) {
    SCOPED_TRACE(r.size);
    TearDown();
    SetUp();
    Magnet({40000}, 16384);
    LogCapture log;
    Open(true, true);
    Feed(Extended(0, "d1:md11:ut_metadatai4ee13:metadata_sizei" + std::to_string(r.size) + "ee"));
    auto frames = NewFrames();
    if (r.requested) {
      ASSERT_GE(frames.size(), 2u);
      EXPECT_EQ(frames.back().id, ePeerExtended);
      // The first byte is the id 4 that the peer gave ut_metadata in its handshake. It stands in a
      // literal of its own because the d that follows would otherwise be read as part of the hex
      // escape.
      EXPECT_EQ(std::string(frames.back().payload.begin(), frames.back().payload.end()),
                std::string("\x04") + "d8:msg_typei0e5:piecei0ee");
      EXPECT_FALSE(conn->IsTerminated());
    } else {
      EXPECT_EQ(log.Count("/error - Torrents: Invalid metadata_size 20971521"), 1);
      // With the size refused, the peer counts as one that cannot supply metadata, which for a
      // magnet leaves no use for the connection.
      EXPECT_EQ(log.Count("/info - Torrents: Magnet doesn't have info yet, but BEP9 is not supported by this peer"), 1);
      EXPECT_TRUE(conn->IsTerminated());
    }
  }
}

TEST_F(PeerWireFixture, ServesMetadataBlocks) {
  // an info dictionary of more than two blocks
  Seed(std::vector<size_t>(1200, 1000), 16384);
  // Together these two checks make the dictionary three blocks long, so index 2 is the last valid
  // one and index 3 the first beyond the end.
  ASSERT_GT(made.info.size(), 32768u);
  ASSERT_LT(made.info.size(), 49152u);
  Open(true, true);
  Feed(Extended(0, "d1:md11:ut_metadatai9eee"));
  NewFrames();
  struct Row {
    int64_t piece;
    int64_t msgType;
  };
  // Message type 1 is data and 2 a reject. The index 2^50 is chosen because 2^50 times 16384 is
  // 2^64, which wraps to 0 in 64 bits: computing the offset before checking the index would serve
  // block 0 for it.
  for (const Row& r : {Row{0, 1}, Row{2, 1}, Row{3, 2}, Row{int64_t(1) << 50, 2}}) {
    SCOPED_TRACE(r.piece);
    Feed(Extended(EXTENSION_UT_METADATA, BuildUtMetadata(0, r.piece)));
    auto frames = NewFrames();
    ASSERT_EQ(frames.size(), 1u);
    std::string payload(frames[0].payload.begin(), frames[0].payload.end());
    EXPECT_EQ(payload[0], '\x09');
    auto m = ParseUtMetadata(payload.substr(1));
    EXPECT_EQ(m.msgType, r.msgType);
    EXPECT_EQ(m.piece, r.piece);
    if (r.msgType == 1) {
      size_t offset = size_t(r.piece) * 16384;
      EXPECT_EQ(m.totalSize, int64_t(made.info.size()));
      // The data follows the dictionary directly. For block 2 substr stops at the end of the info,
      // so the last block is expected at its real, shorter length.
      EXPECT_EQ(payload.substr(1 + m.dictionaryLength), made.info.substr(offset, 16384));
    }
  }
}

TEST_F(PeerWireFixture, FetchesMetadataInOrder) {
  Magnet(std::vector<size_t>(1200, 1000), 16384);
  const std::string& info = made.info;
  Open(true, true);
  const std::string size = std::to_string(info.size());
  Feed(Extended(0, "d1:md11:ut_metadatai3ee13:metadata_sizei" + size + "ee"));
  // Drops the opening frames, among them the request for block 0, so that later frames are
  // reactions to the data fed.
  NewFrames();
  // Builds a data message as the peer would send it. The offset is given separately from the block
  // index so that an index can be sent with the bytes of another block.
  auto data = [&](int64_t p, size_t offset, size_t n) {
    return Extended(EXTENSION_UT_METADATA, BuildUtMetadata(1, p, int64_t(info.size())) + info.substr(offset, n));
  };
  Feed(data(1, 16384, 16384));  // out of order: ignored
  EXPECT_TRUE(NewFrames().empty());
  // The index 2^50 multiplied by 16384 wraps to 0 in 64 bits, so a check of the offset alone would
  // take this for the awaited first block.
  Feed(data(int64_t(1) << 50, 0, 16384));  // aliasing block 0: ignored
  EXPECT_TRUE(NewFrames().empty());
  Feed(data(0, 0, 16384));
  auto frames = NewFrames();
  ASSERT_EQ(frames.size(), 1u);
  // Blocks are fetched one at a time: only when block 0 has been taken is block 1 asked for.
  EXPECT_EQ(ParseUtMetadata(std::string(frames[0].payload.begin() + 1, frames[0].payload.end())).piece, 1);
  Feed(data(1, 16384, 16384));
  // Appending this again would shift all that follows and spoil the hash of the whole dictionary.
  Feed(data(0, 0, 16384));  // a duplicate of block 0 after block 1: ignored
  NewFrames();
  EXPECT_FALSE(conn->IsTerminated());
  // The last block completes the dictionary. The torrent then has its metadata, the engine is told
  // exactly once, and this connection ends.
  Feed(data(2, 32768, 16384));
  EXPECT_TRUE(conn->IsTerminated());
  EXPECT_EQ(engine->metadataHandled, 1);
  EXPECT_TRUE(torrent->HasMetadata());
  // 1200000 bytes in pieces of 16384 round up to 74.
  EXPECT_EQ(torrent->GetNumPieces(), (1200u * 1000 + 16383) / 16384);
}

TEST_F(PeerWireFixture, PeerExchangeLimits) {
  Leech({40000}, 16384);
  Open(true, true);
  Feed(Extended(0, "d1:md7:i2p_pexi6eee"));
  struct Row {
    size_t bytes;
    size_t connected;
  };
  // 2000 hashes are about as many as one message of 65531 bytes can hold
  for (const Row& r : {Row{33, 0}, Row{64, 2}, Row{2000 * 32, 50}}) {
    SCOPED_TRACE(r.bytes);
    engine->connectRequests.clear();
    std::string hashes(r.bytes, '\0');
    // Every byte of hash k is k % 251 + 1, except the second, which the next loop sets to k / 251.
    // Hashes 0 and 251 would otherwise be equal; this way all 2000 differ, and no duplicate can
    // lower the count.
    for (size_t i = 0; i < r.bytes; i++) hashes[i] = char((i / 32) % 251 + 1);
    for (size_t i = 0; i + 32 <= r.bytes; i += 32) hashes[i + 1] = char(i / (32 * 251));
    Feed(Extended(EXTENSION_I2P_PEX, BuildPeerExchange(hashes)));
    size_t total = 0;
    for (const auto& c : engine->connectRequests) {
      EXPECT_EQ(c.origin, ePeerOriginPeerExchange);
      // Sums over all requests, so the check does not depend on how the peers are divided among
      // calls to the engine.
      total += c.peers.size();
    }
    EXPECT_EQ(total, r.connected);
  }
}

TEST_F(PeerWireFixture, DHTPortBothWays) {
  // Set before the connection is opened, because the port decides whether our extension handshake
  // announces the DHT.
  engine->dhtPort = 6881;
  Seed({40000}, 16384);
  Open(true, true);
  auto frames = NewFrames();
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()),
            std::string(1, '\0') + BuildExtensionHandshake(true, made.info.size()));
  Feed(Extended(0, "d1:md7:i2p_dhti8eee"));
  frames = NewFrames();
  ASSERT_EQ(frames.size(), 1u);
  // Sent in answer to the peer's handshake under its id 8. The second port is the first plus one:
  // 6881 and 6882.
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()),
            std::string("\x08") + "d4:porti6881e5:rporti6882ee");
  for (const char* p : {"d4:porti0ee", "d4:porti70000ee", "d4:porti7000ee"})
    Feed(Extended(EXTENSION_I2P_DHT, p));
  // Port 0 and port 70000, which does not fit in 16 bits, are dropped, so only the message with
  // 7000 leads to a ping.
  ASSERT_EQ(engine->dhtPings.size(), 1u);
  EXPECT_EQ(engine->dhtPings[0].second, 7000);
  EXPECT_EQ(engine->dhtPings[0].first, Ident(0x77));
  LogCapture log;
  // An id that we never announced is logged and otherwise ignored.
  Feed(Extended(9, "de"));
  EXPECT_EQ(log.Count("/info - Torrents: Unexpected extended message type 9 received"), 1);
}

}  // namespace
