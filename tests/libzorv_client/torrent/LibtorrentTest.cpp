// Our peer wire against an independent client: python3-libtorrent in plain TCP mode on
// 127.0.0.1 seeds a torrent, and our connection, carried by a loopback TCP socket in place of
// an I2P stream, fetches the info dictionary of its magnet over ut_metadata. Skipped with the
// reason when python3-libtorrent is missing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TestEngine.h"

using namespace i2p::torrents;
using namespace torrent_test;
using boost::asio::ip::tcp;

namespace {

// A peer transport over a connected TCP socket of the engine's loop.
class TcpTransport : public PeerTransport {
 public:
  // The socket must already be connected, because remote_endpoint() throws otherwise. The remote
  // ident is made up from the port, low byte everywhere and high byte first, so different ports
  // give different idents: port 51413 (0xC8D5) becomes C8 followed by D5 bytes.
  TcpTransport(tcp::socket socket, bool incoming) : m_Socket(std::move(socket)), m_Incoming(incoming) {
    auto port = m_Socket.remote_endpoint().port();
    m_Remote.Fill(uint8_t(port));
    m_Remote.data()[0] = uint8_t(port >> 8);
  }
  void AsyncReceive(uint8_t* buf, size_t len, size_t minimum, int, ReceiveHandler handler) override {
    // Completes once at least minimum bytes are in or the buffer is full, so minimum 4 with len
    // 100 yields 4 to 100 bytes. The floor of 1 matters because a minimum of 0 would complete at
    // once with nothing read. The buffer has to stay valid until the handler runs.
    boost::asio::async_read(m_Socket, boost::asio::buffer(buf, len),
                            boost::asio::transfer_at_least(std::max<size_t>(minimum, 1)),
                            [handler = std::move(handler)](const boost::system::error_code& ec, size_t n) {
                              // the peer's close ends the connection as a stream's reset would
                              handler(ec == boost::asio::error::eof ? boost::asio::error::connection_reset : ec, n);
                            });
  }
  void AsyncSend(std::shared_ptr<const std::vector<uint8_t>> bytes, SendHandler handler) override {
    // async_write only refers to the data, so the handler captures bytes to keep the vector alive
    // until the whole write has finished or failed.
    boost::asio::async_write(m_Socket, boost::asio::buffer(*bytes),
                             [bytes, handler = std::move(handler)](const boost::system::error_code& ec, size_t) {
                               handler(ec);
                             });
  }
  // Nothing is ever handed over synchronously; incoming data arrives through AsyncReceive alone.
  size_t ReadSome(uint8_t*, size_t) override { return 0; }
  // The wrapped socket starts out connected, so there is no opening phase and this is simply the
  // opposite of IsOpen.
  bool IsPastOpen() const override { return !m_Socket.is_open(); }
  bool IsOpen() const override { return m_Socket.is_open(); }
  void Close() override {
    boost::system::error_code ec;
    // The error_code overload keeps close from throwing. Pending reads and writes still get their
    // handlers called, with an abort error, when the loop next runs.
    m_Socket.close(ec);
  }
  bool GetRemoteIdentHash(i2p::data::IdentHash& ident) const override {
    ident = m_Remote;
    return true;
  }
  bool IsIncoming() const override { return m_Incoming; }

 private:
  tcp::socket m_Socket;
  bool m_Incoming;
  i2p::data::IdentHash m_Remote;
};

// A missing interpreter also gives a nonzero status, so it leads to the same skip as a missing
// module.
bool HaveLibtorrent() { return std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0; }

class LibtorrentPeer : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before m_Dir and engine are set, yet TearDown still runs, which is why it
    // checks each of them.
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
    m_Dir = fs::path(testing::TempDir()) / ("zorv-libtorrent-" + std::to_string(getpid()));
    fs::create_directories(m_Dir / "ours");
    fs::create_directories(m_Dir / "theirs");
    engine = std::make_shared<TestEngine>(m_Dir / "ours", i2p::data::IdentHash());
  }
  // The order matters: the engine runs after the termination while conn is still held, and the
  // child is stopped before the directory holding its log and data is removed.
  void TearDown() override {
    if (conn) conn->Terminate();
    if (engine) engine->Run();
    conn.reset();
    if (m_Peer) m_Peer->Stop();
    if (!m_Dir.empty()) fs::remove_all(m_Dir);
  }
  // Starts libtorrent seeding (or fetching, with a magnet) the torrent.
  void StartPeer(const std::string& mode, const std::string& what) {
    m_Port = zorv_test::FreeTcpPort();
    m_Log = (m_Dir / "libtorrent.log").string();
    m_Peer = std::make_unique<zorv_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(ZORV_SOURCE_DIR) + "/tests/libzorv_client/torrent/libtorrent_peer.py",
                                 std::to_string(m_Port), mode, what, (m_Dir / "theirs").string()},
        m_Log);
    ASSERT_TRUE(zorv_test::WaitForTcpPort(m_Port, std::chrono::seconds(20))) << Log();
    // connections before the torrent is in the session are turned away
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The log is reread in full every 50 ms. Running out of time is not reported here; the loop
    // just ends after 20 seconds.
    while (Log().find("torrent_resumed_alert") == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void ConnectTo(std::shared_ptr<Torrent> torrent) {
    tcp::socket s(engine->GetService());
    // This connect blocks and throws on failure, so the transport always receives a connected
    // socket.
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), m_Port));
    conn = std::make_shared<PeerConnection>(engine, std::make_shared<TcpTransport>(std::move(s), false), torrent,
                                            ePeerOriginTracker);
    conn->Connect();
  }
  // Drives the engine from the test thread in slices of about 5 ms, polling the disk after each.
  // The condition is tested before the deadline, so one that already holds returns true without
  // running anything.
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // run_for leaves the service stopped when it runs out of work, and without a restart later
      // calls would return immediately.
      engine->GetService().restart();
      engine->GetService().run_for(std::chrono::milliseconds(5));
      engine->PollDisk();
    }
    return true;
  }
  std::string Log() {
    // A log that does not exist yet reads as an empty string, so polling may begin before the
    // child has written anything.
    std::ifstream f(m_Log);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<TestEngine> engine;
  std::shared_ptr<PeerConnection> conn;
  fs::path m_Dir;

 private:
  std::unique_ptr<zorv_test::ChildProcess> m_Peer;
  uint16_t m_Port = 0;
  std::string m_Log;
};

TEST_F(LibtorrentPeer, MagnetFetchesInfoFromLibtorrent) {
  // At more than 20 bencoded bytes per file entry, 1500 files push the info dictionary past 30,000
  // bytes, so it cannot fit one 16 KiB ut_metadata piece and has to be joined from several.
  auto made = MakeTorrent("meta", std::vector<size_t>(1500, 700), 16384, 12);
  WriteContent(m_Dir / "theirs", "meta", made);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child opens it.
  std::ofstream(m_Dir / "meta.torrent", std::ios::binary) << made.metainfo;
  StartPeer("seed", (m_Dir / "meta.torrent").string());
  // Built from the info hash alone, so the info bytes compared below can only have come over the
  // connection.
  auto magnet = std::make_shared<Torrent>(made.infoHash);
  engine->Register(magnet);
  ConnectTo(magnet);
  ASSERT_TRUE(RunUntil([&] { return engine->metadataHandled == 1; })) << Log();
  EXPECT_TRUE(magnet->HasMetadata());
  EXPECT_EQ(std::string(magnet->GetInfoBytes().begin(), magnet->GetInfoBytes().end()), made.info);
}

}  // namespace
