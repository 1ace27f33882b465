// The tunnel connection between a loopback TCP socket and a stream between two in-process
// destinations: first data with the SYN, relaying both ways, the send-queue ceiling, the ends
// of a connection from either side, connecting and binding, and TLS towards the local service.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>

#include "ServiceTestUtil.h"
#include "tunnels/I2PTunnelConnection.h"

namespace {

using i2p::client::I2PService;
using i2p::client::I2PTunnelConnection;
using svctest::LocalListener;
using svctest::ServicePair;
using svctest::StreamReader;
using svctest::tcp;
using Stream = i2p::stream::Stream;

// Reaches the stream-side decisions of a connection.
class ProbeConnection : public I2PTunnelConnection {
 public:
  using I2PTunnelConnection::I2PTunnelConnection;
  void StreamReceiveResult(const boost::system::error_code& ec, size_t n) { HandleStreamReceive(ec, n); }
};

// Each test gets two in-process destinations, a and b, with a service on each: svcA holds the
// client-side connections and svcB the server-side ones. Members are destroyed in reverse order,
// so p must stay declared before the services built from p.pair.
struct Connections : testing::Test {
  ServicePair p;
  std::shared_ptr<I2PService> svcA = std::make_shared<I2PService>(p.pair.a);
  std::shared_ptr<I2PService> svcB = std::make_shared<I2PService>(p.pair.b);
  std::shared_ptr<Stream> incoming;  // b's end of the last stream a opened

  // The acceptor on b stores the latest stream in incoming and overwrites the one before. A test
  // that opens a second stream must reset incoming first, otherwise its wait for a non-null
  // pointer passes at once on the old stream.
  void SetUp() override {
    p.pair.b->AcceptStreams([this](std::shared_ptr<Stream> s) {
      if (s) incoming = s;
    });
  }
  // The services drop the connections that a test left registered while p and its event loop still
  // exist.
  void TearDown() override {
    svcA->ClearHandlers();
    svcB->ClearHandlers();
  }
  // a's new outgoing stream to b; nothing is sent yet.
  std::shared_ptr<Stream> NewStreamToB() {
    // The callback writes to locals of this frame by reference, so the loop has to run until done
    // is set before the function returns.
    std::shared_ptr<Stream> out;
    bool done = false;
    p.pair.a->CreateStream(
        [&](std::shared_ptr<Stream> s) {
          out = s;
          done = true;
        },
        p.pair.b->GetIdentHash());
    EXPECT_TRUE(p.RunUntil([&] { return done; }));
    EXPECT_NE(out, nullptr);
    return out;
  }
  // A client connected to a listener of the test: {client end, accepted end}.
  std::pair<std::shared_ptr<tcp::socket>, std::shared_ptr<tcp::socket>> LocalPair(LocalListener& l) {
    // The listener keeps the sockets of earlier calls, so waiting for any accepted socket is not
    // enough. Only growth beyond this count shows that back() is the far end of the new client.
    const size_t before = l.accepted.size();
    auto c = svctest::ConnectTo(p, l.Endpoint());
    EXPECT_TRUE(p.RunUntil([&] { return l.accepted.size() > before; }));
    return {c, l.accepted.back()};
  }
  // Client side: a connection from the accepted socket through a new stream to b.
  std::shared_ptr<I2PTunnelConnection> ClientSide(std::shared_ptr<tcp::socket> accepted) {
    // The stream is created here but b learns of it only after SendInitialData starts the
    // connection, which is why the wait for incoming comes last. Callers that use this helper
    // twice in one test reset incoming in between.
    auto conn = std::make_shared<ProbeConnection>(svcA, accepted, NewStreamToB());
    svcA->AddHandler(conn);
    conn->SendInitialData(nullptr, 0);
    EXPECT_TRUE(p.RunUntil([&] { return incoming != nullptr; }));
    return conn;
  }
};

// What the client wrote before the start goes into the SYN up to a limit, and the rest follows as
// ordinary stream data. Of 1500 early bytes the SYN holds the first 906, and the reader still has
// to end up with all 1500, so 594 arrive later.
TEST_F(Connections, ClientDataWaitingAtTheStartRidesWithTheSyn) {
  const struct {
    std::string early;  // written by the client before the connection starts
    std::string syn;    // what the SYN carries
  } cases[] = {{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
               {"", ""},
               {std::string(1500, 'q'), std::string(906, 'q')}};
  LocalListener l(p.io());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.early.size());
    // Both are cleared for each case, so that the wait in ClientSide and the search for the SYN
    // see this case's stream and not the previous one.
    incoming.reset();
    p.pair.b->packets.clear();
    auto [client, accepted] = LocalPair(l);
    if (!c.early.empty()) {
      svctest::WriteAll(p, *client, c.early);
      // the bytes are in the accepted socket before it is handed over
      p.net().RunFor(std::chrono::milliseconds(20));
    }
    auto conn = ClientSide(accepted);
    auto reader = StreamReader::Start(incoming);
    // a stream that is not open yet ends without telling the far end
    ASSERT_TRUE(p.RunUntil([&] { return reader->data.size() >= c.early.size() && conn->GetStream()->IsOpen(); }));
    EXPECT_EQ(reader->data, c.early);
    // With nothing written early the SYN must still be found, with an empty payload: has_value
    // tells a SYN without data from no SYN at all.
    auto syn = svctest::SynPayload(p.pair.b->packets);
    ASSERT_TRUE(syn.has_value());
    EXPECT_EQ(*syn, c.syn);
    // The client's close has to travel through the connection to b. Waiting for the reader to end
    // finishes this stream before the next case opens another.
    client->close();
    ASSERT_TRUE(p.RunUntil([&] { return reader->ended; }));
  }
}

// Data handed to SendInitialData takes the SYN for itself, even though bytes are already waiting
// in the socket. Those follow in order behind it.
TEST_F(Connections, GivenInitialDataGoesFirst) {
  LocalListener l(p.io());
  auto [client, accepted] = LocalPair(l);
  svctest::WriteAll(p, *client, "from-socket");
  p.net().RunFor(std::chrono::milliseconds(20));
  auto conn = std::make_shared<I2PTunnelConnection>(svcA, accepted, NewStreamToB());
  svcA->AddHandler(conn);
  const std::string first = "given-first|";
  conn->SendInitialData(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  ASSERT_TRUE(p.RunUntil([&] { return incoming != nullptr; }));
  auto reader = StreamReader::Start(incoming);
  // The 12 bytes of the given data and the 11 bytes from the socket make 23.
  ASSERT_TRUE(p.RunUntil([&] { return reader->data.size() >= 23; }));
  EXPECT_EQ(reader->data, "given-first|from-socket");
  // The SYN holds the given data alone. The fallback "?" differs from it, so a SYN that was not
  // found fails the comparison too.
  EXPECT_EQ(svctest::SynPayload(p.pair.b->packets).value_or("?"), first);
}

TEST_F(Connections, RelaysLargeTransfersBothWaysAtOnce) {
  LocalListener l(p.io());
  auto [client, accepted] = LocalPair(l);
  auto conn = ClientSide(accepted);
  // Different lengths and seeds for the two directions make a mix-up of the two show as a
  // difference.
  const std::string up = svctest::RandomBytes(600000, 1), down = svctest::RandomBytes(700000, 2);
  auto reader = StreamReader::Start(incoming);
  bool upDone = false, downSent = false;
  // The writes only start here and run once the loop runs, so both directions are in flight
  // together. The buffers up, down and buf are used by reference and must live until the wait
  // below has ended.
  boost::asio::async_write(*client, boost::asio::buffer(up), [&](const boost::system::error_code& ec, size_t) {
    EXPECT_FALSE(ec);
    upDone = true;
  });
  incoming->AsyncSend(reinterpret_cast<const uint8_t*>(down.data()), down.size(),
                      [&](const boost::system::error_code& ec, size_t) {
                        EXPECT_FALSE(ec);
                        downSent = true;
                      });
  std::string got;
  std::array<char, 16384> buf;
  auto& clientSocket = client;  // a lambda may not capture a structured binding under clang 14
  // The lambda starts itself again after each block through the std::function, which therefore has
  // to outlive the reads. It stops on an error or once all of down has arrived, so a successful
  // run leaves no read pending on buf.
  std::function<void()> read = [&] {
    clientSocket->async_read_some(boost::asio::buffer(buf), [&](const boost::system::error_code& ec, size_t n) {
      got.append(buf.data(), n);
      if (!ec && got.size() < down.size()) read();
    });
  };
  read();
  ASSERT_TRUE(p.RunUntil([&] { return reader->data.size() >= up.size() && got.size() >= down.size(); },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(upDone);
  EXPECT_TRUE(downSent);
  // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes of random
  // bytes.
  EXPECT_TRUE(reader->data == up) << "upstream differs";
  EXPECT_TRUE(got == down) << "downstream differs";
  // Moving data does not end a connection: it is still registered with its service after both
  // transfers.
  EXPECT_EQ(svcA->GetNumHandlers(), 1u);
}

// While the stream cannot send, the connection stops reading the local socket once the
// stream's queue is full, and reads on when it drains.
TEST_F(Connections, LocalReadingWaitsForTheStreamsSendQueue) {
  LocalListener l(p.io());
  auto [client, accepted] = LocalPair(l);
  auto conn = ClientSide(accepted);
  auto out = conn->GetStream();
  auto reader = StreamReader::Start(incoming);
  // established both ways before the pipe closes
  svctest::WriteAll(p, *client, "x");
  ASSERT_TRUE(p.RunUntil([&] { return reader->data.size() == 1 && out->IsEstablished(); }));
  // From here nothing passes between the two destinations, so what the connection reads from the
  // socket can only pile up in the stream's send queue.
  p.pair.pipe.faults.blocked = true;
  const std::string data = svctest::RandomBytes(400000, 3);
  bool written = false;
  boost::asio::async_write(*client, boost::asio::buffer(data),
                           [&](const boost::system::error_code&, size_t) { written = true; });
  // The peak is sampled every 2 ms of running the loop for 400 ms in all, because the queue size
  // at a single moment could miss an overshoot.
  size_t most = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < end) {
    p.net().RunFor(std::chrono::milliseconds(2));
    most = std::max(most, out->GetSendBufferSize());
  }
  // one block may be on its way to the queue when the next read is decided
  EXPECT_GE(most, 57345u);
  // The connection decides on the next read by the queue's size before that read, so the queue may
  // pass its ceiling by up to one read buffer but no further.
  EXPECT_LE(most, i2p::client::I2P_TUNNEL_CONNECTION_STREAM_MAX_QUEUE_SIZE + i2p::client::I2P_TUNNEL_CONNECTION_BUFFER_SIZE);
  // the rest waits unread in the local socket
  boost::asio::socket_base::bytes_readable readable(true);
  accepted->io_control(readable);
  // Unread bytes on the accepted socket show that the connection stopped reading. Without this, a
  // queue that stayed small for another reason would pass as well.
  EXPECT_GT(readable.get(), 0u);
  p.pair.pipe.faults.blocked = false;
  // One byte more than data, for the "x" sent before the pipe closed. The comparison below skips
  // it with substr(1).
  ASSERT_TRUE(p.RunUntil([&] { return reader->data.size() >= data.size() + 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(written);
  EXPECT_TRUE(reader->data.substr(1) == data);
}

// An end of file on the local socket must not overtake the data read before it: the stream
// delivers all 50000 bytes and then ends in an orderly way.
TEST_F(Connections, LocalPeerClosingClosesTheStreamAfterItsData) {
  LocalListener l(p.io());
  auto [client, accepted] = LocalPair(l);
  auto conn = ClientSide(accepted);
  auto reader = StreamReader::Start(incoming);
  const std::string last = svctest::RandomBytes(50000, 4);
  svctest::WriteAll(p, *client, last);
  // Only the sending half is closed, so the client can still read and later notice that the
  // connection closed the socket from its side.
  client->shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(p.RunUntil([&] { return reader->ended; }, std::chrono::seconds(20)));
  EXPECT_TRUE(reader->data == last);
  // The reader must end with eof. Another error would mean that the stream broke off instead of
  // closing after its data.
  EXPECT_EQ(reader->end, boost::asio::error::eof) << reader->end.message();
  EXPECT_TRUE(conn->IsTerminated());
  // Termination lets go of the stream and removes the connection from the service, so here conn
  // itself is what the test's own pointer keeps alive.
  EXPECT_EQ(conn->GetStream(), nullptr);
  EXPECT_EQ(svcA->GetNumHandlers(), 0u);
  // the local socket is closed as well
  bool closed = false;
  // Nothing was ever sent towards the client, so this read of one byte can end only by the close
  // or by its time limit. The closed flag tells the two apart.
  svctest::ReadSome(p, *client, 1, &closed, std::chrono::seconds(2));
  EXPECT_TRUE(closed);
}

// The reverse of the test above: b queues 80000 bytes and closes at once, and the client must get
// them all before its socket is closed.
TEST_F(Connections, FarEndClosingDeliversTheRestThenClosesTheSocket) {
  LocalListener l(p.io());
  auto [client, accepted] = LocalPair(l);
  auto conn = ClientSide(accepted);
  const std::string rest = svctest::RandomBytes(80000, 5);
  incoming->AsyncSend(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), nullptr);
  // The close is requested while the data is still queued, since the loop has not run since
  // AsyncSend. A close that dropped the queue would lose part of rest.
  incoming->AsyncClose();
  bool closed = false;
  // Asking for one byte more than was sent keeps the read going after the last byte, so it returns
  // on the close and not as soon as rest is complete.
  const std::string got = svctest::ReadSome(p, *client, rest.size() + 1, &closed, std::chrono::seconds(20));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got == rest) << got.size();
  EXPECT_TRUE(p.RunUntil([&] { return svcA->GetNumHandlers() == 0; }));
  EXPECT_TRUE(conn->IsTerminated());
}

// Each half of the connection is left out in turn, and the half that is present has to be closed.
// Termination is checked right after SendInitialData, without running the loop, so it must happen
// within that call.
TEST_F(Connections, WithoutStreamOrSocketTheConnectionEndsAtOnce) {
  LocalListener l(p.io());
  auto [client, accepted] = LocalPair(l);
  auto conn = std::make_shared<I2PTunnelConnection>(svcA, accepted, std::shared_ptr<Stream>());
  svcA->AddHandler(conn);
  conn->SendInitialData(nullptr, 0);
  EXPECT_TRUE(conn->IsTerminated());
  EXPECT_EQ(svcA->GetNumHandlers(), 0u);
  bool closed = false;
  svctest::ReadSome(p, *client, 1, &closed, std::chrono::seconds(2));
  EXPECT_TRUE(closed);

  // a closed socket with a stream: the stream is closed
  auto out = NewStreamToB();
  // This socket was never opened, which stands for a local client that has already gone.
  auto dead = std::make_shared<tcp::socket>(p.io());
  auto conn2 = std::make_shared<I2PTunnelConnection>(svcA, dead, out);
  svcA->AddHandler(conn2);
  conn2->SendInitialData(nullptr, 0);
  EXPECT_TRUE(conn2->IsTerminated());
  // The connection ends at once, but the stream needs the loop to run before it reaches
  // Terminated.
  EXPECT_TRUE(p.RunUntil([&] { return out->GetStatus() == i2p::stream::StreamStatus::Terminated; }));
}

// The first Terminate unregisters the connection and closes the socket, and a second call changes
// nothing. After ClearHandlers the service no longer lists the connection, and Terminate then
// leaves both its socket and its stream as they are.
TEST_F(Connections, TerminateActsOnce) {
  LocalListener l(p.io());
  auto [client, accepted] = LocalPair(l);
  auto conn = ClientSide(accepted);
  auto out = conn->GetStream();
  conn->Terminate();
  conn->Terminate();
  EXPECT_EQ(svcA->GetNumHandlers(), 0u);
  EXPECT_FALSE(accepted->is_open());
  // a handler the service ended is not cleaned up by itself any more
  auto [client2, accepted2] = LocalPair(l);
  incoming.reset();
  auto conn2 = ClientSide(accepted2);
  svcA->ClearHandlers();
  conn2->Terminate();
  EXPECT_TRUE(accepted2->is_open());
  EXPECT_NE(conn2->GetStream(), nullptr);
}

// The decisions on a failed stream receive, by the stream's state.
TEST_F(Connections, StreamReceiveErrors) {
  const struct {
    boost::system::error_code ec;
    bool closeFirst;   // the stream is closing already
    bool terminated;   // the connection ends
    bool logged;       // "I2PTunnel: Stream read error: "
    const char* level; // its level: the course of a stream is no error for the user
  } cases[] = {
      {boost::asio::error::timed_out, false, false, true, "debug"},
      {boost::asio::error::timed_out, true, true, true, "debug"},
      {boost::asio::error::operation_aborted, false, true, false, ""},
      {boost::asio::error::connection_reset, false, true, true, "debug"},
      {boost::asio::error::eof, false, true, true, "debug"},
      {boost::asio::error::no_buffer_space, false, true, true, "error"},
  };
  LocalListener l(p.io());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message() + (c.closeFirst ? " closing" : " open"));
    incoming.reset();
    auto out = NewStreamToB();
    // The byte makes the stream reach b. No one reads it there, so it stays queued in incoming and
    // is later the first thing a renewed receive delivers.
    out->Send(reinterpret_cast<const uint8_t*>("x"), 1);
    ASSERT_TRUE(p.RunUntil([&] { return incoming != nullptr && out->IsOpen(); }));
    // a server-side connection whose socket the test connects: no receive of its own runs yet
    auto conn = std::make_shared<ProbeConnection>(svcB, incoming, l.Endpoint());
    svcB->AddHandler(conn);
    const size_t before = l.accepted.size();
    // A direct, blocking connect goes round the connection's own Connect, so that the injected
    // result is the first receive the connection handles. The loop still has to run for the
    // listener to accept.
    conn->GetSocket()->connect(l.Endpoint());
    ASSERT_TRUE(p.RunUntil([&] { return l.accepted.size() > before; }));
    auto local = l.accepted.back();
    if (c.closeFirst) {
      // Close moves the stream out of Open at once, and the assertion makes sure of it, since the
      // case is about that state.
      incoming->Close();
      ASSERT_NE(incoming->GetStatus(), i2p::stream::StreamStatus::Open);
    }
    // The capture starts only now, so that the lines counted come from the injected result and not
    // from setting up the streams.
    LogCapture log;
    conn->StreamReceiveResult(c.ec, 0);
    EXPECT_EQ(conn->IsTerminated(), c.terminated);
    const auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "I2PTunnel: Stream read error: "), c.logged ? 1u : 0u);
    if (c.logged) {
      // The log writes the level as "/level - " in front of the text, so this count is 1 only when
      // the line has the expected level.
      EXPECT_EQ(LogCapture::Count(lines, std::string("/") + c.level + " - I2PTunnel: Stream read error: "), 1u);
    }
    if (!c.terminated) {
      // it waits again: what the far end sent, and sends now, still arrives
      out->Send(reinterpret_cast<const uint8_t*>("again"), 5);
      // Six bytes are the "x" queued before the time-out and the five of "again", in that order.
      // Getting them shows that the connection started a new receive.
      EXPECT_EQ(svctest::ReadSome(p, *local, 6), "xagain");
    }
    conn->Terminate();
  }
}

// ---------------------------------------------------------------------------------------
// Server side

TEST_F(Connections, ServerSideConnectsAndRelays) {
  LocalListener service(p.io());
  auto out = NewStreamToB();
  out->Send(reinterpret_cast<const uint8_t*>("request"), 7);
  ASSERT_TRUE(p.RunUntil([&] { return incoming != nullptr; }));
  LogCapture log;
  auto conn = std::make_shared<I2PTunnelConnection>(svcB, incoming, service.Endpoint());
  svcB->AddHandler(conn);
  conn->Connect();
  ASSERT_TRUE(p.RunUntil([&] { return !service.accepted.empty(); }));
  auto local = service.accepted[0];
  // The request reached the stream before there was a connection for it. It must be held until the
  // local socket is connected and then be delivered whole.
  EXPECT_EQ(svctest::ReadSome(p, *local, 7), "request");
  auto reader = StreamReader::Start(out);
  svctest::WriteAll(p, *local, "response");
  ASSERT_TRUE(p.RunUntil([&] { return reader->data.size() >= 8; }));
  EXPECT_EQ(reader->data, "response");
  std::ostringstream ep;
  ep << service.Endpoint();
  EXPECT_EQ(log.Count("I2PTunnel: Connected to " + ep.str()), 1);
}

TEST_F(Connections, ConnectErrorEndsTheConnectionAndTheStream) {
  tcp::endpoint closed;
  {
    // The listener gives a port that was free a moment ago. When it is destroyed at the end of the
    // block nothing listens there any more, so connecting is refused.
    LocalListener gone(p.io());
    closed = gone.Endpoint();
  }
  auto out = NewStreamToB();
  out->Send(reinterpret_cast<const uint8_t*>("x"), 1);
  ASSERT_TRUE(p.RunUntil([&] { return incoming != nullptr; }));
  // The reader is started on a's end, to show that a refused local connection also reaches the far
  // side as the end of its stream.
  auto reader = StreamReader::Start(out);
  LogCapture log;
  auto conn = std::make_shared<I2PTunnelConnection>(svcB, incoming, closed);
  svcB->AddHandler(conn);
  conn->Connect();
  ASSERT_TRUE(p.RunUntil([&] { return conn->IsTerminated(); }));
  EXPECT_EQ(svcB->GetNumHandlers(), 0u);
  std::ostringstream ep;
  ep << closed;
  EXPECT_TRUE(log.WaitFor("I2PTunnel: Connect error to " + ep.str() + " : Connection refused"));
  // the far end sees its stream end
  EXPECT_TRUE(p.RunUntil([&] { return reader->ended; }, std::chrono::seconds(20)));
}

// The bind address decides which source address the local service sees. An address that cannot be
// parsed is logged and the connection is made without binding, so the service then sees the
// default 127.0.0.1.
TEST_F(Connections, BindChoosesTheLocalAddressOrIsSkipped) {
  const struct {
    std::string bindTo;
    bool bindFails;
    std::string seenFrom;  // the address the local service sees
  } cases[] = {{"127.0.0.2", false, "127.0.0.2"}, {"127.0.0.1", false, "127.0.0.1"},
               {"not-an-address", true, "127.0.0.1"}};
  LocalListener service(p.io());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindTo);
    incoming.reset();
    auto out = NewStreamToB();
    out->Send(reinterpret_cast<const uint8_t*>("x"), 1);
    ASSERT_TRUE(p.RunUntil([&] { return incoming != nullptr; }));
    LogCapture log;
    // One listener serves all the cases and keeps the earlier sockets, so the new connection is
    // recognised by the grown count and read from back().
    const size_t before = service.accepted.size();
    auto conn = std::make_shared<I2PTunnelConnection>(svcB, incoming, service.Endpoint());
    svcB->AddHandler(conn);
    conn->BindAndConnect(c.bindTo);
    ASSERT_TRUE(p.RunUntil([&] { return service.accepted.size() > before; }));
    EXPECT_EQ(service.accepted.back()->remote_endpoint().address().to_string(), c.seenFrom);
    EXPECT_EQ(log.Count("I2PTunnel: Can't bind to " + c.bindTo + ": "), c.bindFails ? 1 : 0);
    conn->Terminate();
  }
}

// ---------------------------------------------------------------------------------------
// TLS towards the local service

struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// A certificate for the names, signed by the issuer (itself when null).
void MakeCert(KeyAndCert& out, const char* cn, const char* altNames, const KeyAndCert* issuer, bool ca) {
  out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  out.cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
  X509_set_version(out.cert, 2);
  // The counter is shared by all calls, so that certificates of one issuer never have the same
  // serial number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  // Validity starts an hour in the past, so the certificate is already valid when it is used right
  // after its creation.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 3600L * 24 * 30);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and the subject for extensions whose value depends on them.
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : out.cert, out.cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // A fatal assertion returns only from the lambda, so after a value that cannot be parsed
    // MakeCert goes on without that extension and the test is marked as failed.
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(out.cert, ext, -1);
    // X509_add_ext stores its own copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (altNames) add(NID_subject_alt_name, altNames);
  // The key of the issuer signs, or the certificate's own key when there is no issuer.
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
}

// Writes whichever of the two is not null, the key without encryption, and returns the path so
// that a caller can create the file and store its name in one step.
std::string WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  return path;
}

// A TLS service on loopback that answers "pong:" + what it read, and keeps the server name
// each client asked for.
struct TLSService {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  std::vector<std::string> serverNames;
  int handshakes = 0;
  std::vector<std::shared_ptr<boost::asio::ssl::stream<tcp::socket>>> streams;
  std::array<char, 64> buf;

  // A maxVersion of 0 leaves the protocol versions at the library's defaults. Port 0 lets the
  // system choose a free port, which tests read back from the acceptor.
  TLSService(boost::asio::io_context& io, const std::string& certChain, const std::string& key, int maxVersion)
      : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    ctx.use_certificate_chain_file(certChain);
    ctx.use_private_key_file(key, boost::asio::ssl::context::pem);
    if (maxVersion) {
      // OpenSSL's stricter security levels refuse the old protocol versions. With level 0 the
      // service really offers them, so a failed handshake is then the client's decision.
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
    }
    SSL_CTX_set_tlsext_servername_callback(ctx.native_handle(), &OnServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx.native_handle(), this);
    Accept();
  }
  static int OnServerName(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A client that sends no name is recorded as an empty string, so the list also shows that a
    // handshake without a name took place.
    static_cast<TLSService*>(arg)->serverNames.push_back(name ? name : "");
    return SSL_TLSEXT_ERR_OK;
  }
  void Accept() {
    // The handlers hold the stream through s until it is accepted, and the streams list holds it
    // afterwards. Each stream uses ctx, which is declared first and so outlives them.
    auto s = std::make_shared<boost::asio::ssl::stream<tcp::socket>>(acceptor.get_executor(), ctx);
    acceptor.async_accept(s->lowest_layer(), [this, s](const boost::system::error_code& ec) {
      // Destroying the service cancels the pending accept, and its handler may run only
      // afterwards. It has to return on the error before it touches any member.
      if (ec) return;
      streams.push_back(s);
      s->async_handshake(boost::asio::ssl::stream_base::server, [this, s](const boost::system::error_code& ec) {
        if (ec) return;
        handshakes++;
        // All connections share buf and each is answered once, for its first read of at most 64
        // bytes. That suits tests with one connection per service.
        s->async_read_some(boost::asio::buffer(buf), [this, s](const boost::system::error_code& ec, size_t n) {
          if (ec) return;
          // The write needs the text until it completes, so the completion handler holds the
          // shared string.
          auto reply = std::make_shared<std::string>("pong:" + std::string(buf.data(), n));
          boost::asio::async_write(*s, boost::asio::buffer(*reply), [reply](const boost::system::error_code&, size_t) {});
        });
      });
      Accept();
    });
  }
};

// Adds a small certificate tree on disk: a CA, a service certificate signed by it for one name and
// one address, and a second CA that signed nothing here.
struct TLSConnections : Connections {
  std::string dir;
  KeyAndCert ca, leaf, other;
  std::string caFile, otherCaFile, chainFile, keyFile;
  void SetUp() override {
    Connections::SetUp();
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = testing::TempDir() + "zorv-tls-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    MakeCert(ca, "Test CA", nullptr, nullptr, true);
    MakeCert(leaf, "service.test", "DNS:service.test,IP:127.0.0.1", &ca, false);
    MakeCert(other, "Other CA", nullptr, nullptr, true);
    caFile = WritePem(dir + "/ca.pem", ca.cert, nullptr);
    otherCaFile = WritePem(dir + "/other.pem", other.cert, nullptr);
    // The file holds the service certificate alone, without the CA, so a client can verify it only
    // with the CA certificate from a source of its own.
    chainFile = WritePem(dir + "/chain.pem", leaf.cert, nullptr);
    keyFile = WritePem(dir + "/key.pem", nullptr, leaf.key);
  }
  void TearDown() override {
    Connections::TearDown();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(TLSConnections, LocalServiceIsCheckedAsTheOptionsSay) {
  // The options are, in order, whether to verify, the CA file and the name to expect. "CA" and
  // "OTHER" are replaced by real paths in the loop, as those exist only once SetUp has run.
  const struct {
    const char* what;
    i2p::client::TLSClientOptions options;
    int serverMaxVersion;  // 0: the server's defaults
    bool connects;
    const char* sni;  // what the service saw; null: no name
  } cases[] = {
      {"trusted CA, matching name", {true, "CA", "service.test"}, 0, true, "service.test"},
      {"trusted CA, matching address", {true, "CA", "127.0.0.1"}, 0, true, ""},
      {"trusted CA, chain only", {true, "CA", ""}, 0, true, ""},
      {"trusted CA, other name", {true, "CA", "elsewhere.test"}, 0, false, "elsewhere.test"},
      {"another CA", {true, "OTHER", "service.test"}, 0, false, "service.test"},
      {"default trust store", {true, "", "service.test"}, 0, false, "service.test"},
      {"no verification", {false, "", "service.test"}, 0, true, ""},
      {"TLS 1.1 service", {true, "CA", "service.test"}, TLS1_1_VERSION, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto options = c.options;
    if (options.caFile == "CA") options.caFile = caFile;
    if (options.caFile == "OTHER") options.caFile = otherCaFile;
    // A fresh service for each case starts with no names and no handshakes, so the counts below
    // are this case's alone.
    TLSService service(p.io(), chainFile, keyFile, c.serverMaxVersion);
    auto ctx = i2p::client::CreateTLSClientContext(options);
    incoming.reset();
    auto out = NewStreamToB();
    out->Send(reinterpret_cast<const uint8_t*>("ping"), 4);
    ASSERT_TRUE(p.RunUntil([&] { return incoming != nullptr; }));
    auto reader = StreamReader::Start(out);
    LogCapture log;
    auto conn = std::make_shared<I2PTunnelConnection>(svcB, incoming, service.acceptor.local_endpoint(), ctx);
    // Passing a TLS context to the constructor is what makes this a TLS connection.
    EXPECT_TRUE(conn->IsTLS());
    svcB->AddHandler(conn);
    conn->Connect();
    if (c.connects) {
      // Nine bytes are "pong:" and the four of "ping", so the data made the way through TLS in
      // both directions.
      ASSERT_TRUE(p.RunUntil([&] { return reader->data.size() >= 9; }));
      EXPECT_EQ(reader->data, "pong:ping");
      EXPECT_EQ(service.handshakes, 1);
      EXPECT_EQ(log.Count("I2PTunnel: SSL connected"), 1);
    } else {
      // A failed handshake ends the whole connection. The request must not be answered and the far
      // end must see its stream end without data.
      ASSERT_TRUE(p.RunUntil([&] { return conn->IsTerminated(); }));
      EXPECT_EQ(service.handshakes, 0);
      EXPECT_EQ(log.Count("I2PTunnel: Handshake error: "), 1);
      EXPECT_TRUE(p.RunUntil([&] { return reader->ended; }, std::chrono::seconds(20)));
      EXPECT_EQ(reader->data, "");
    }
    // a name goes out as the server name indication; an address or nothing sends none
    if (c.options.verify && c.sni) {
      // Cases without verification are left out, and so is the old-protocol case, whose expected
      // name is null.
      ASSERT_EQ(service.serverNames.size(), 1u);
      EXPECT_EQ(service.serverNames[0], c.sni);
    }
    conn->Terminate();
    // The loop runs briefly so that what the ended connection left behind can complete before the
    // service goes out of scope.
    p.net().RunFor(std::chrono::milliseconds(5));
  }
}

TEST_F(TLSConnections, UnreadableCaFileIsAnError) {
  i2p::client::TLSClientOptions options;
  options.caFile = dir + "/missing.pem";
  // The error comes from creating the context, before there is any connection that would use it.
  EXPECT_THROW(i2p::client::CreateTLSClientContext(options), boost::system::system_error);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The HTTP proxy's connection: the response header from the I2P side is rewritten

namespace {

// Takes response blocks straight from the test, as the stream would hand them over.
class FedHTTPConnection : public i2p::client::I2PClientTunnelConnectionHTTP {
 public:
  using I2PClientTunnelConnectionHTTP::I2PClientTunnelConnectionHTTP;
  // Opens the inherited Write to the tests. The block has to stay valid as long as Write uses its
  // bytes.
  void Feed(const std::string& block) { Write(reinterpret_cast<const uint8_t*>(block.data()), block.size()); }
};

// Each line is the prefix, its index and ": v" with the line end. With a prefix of 150 bytes, 60
// lines are 10 of 156 and 50 of 157 bytes, 9410 in all and so more than 8192.
std::string Lines(int n, const std::string& prefix = "X-Line-") {
  std::string s;
  for (int i = 0; i < n; i++) s += prefix + std::to_string(i) + ": v\r\n";
  return s;
}

const char* kClose = "Connection: close\r\n";
const char* kProxyClose = "Proxy-Connection: close\r\n";

TEST_F(Connections, ProxyResponseHeaderIsRewritten) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // A replaced header stays in its place, and missing ones are added just before the empty line,
  // Connection ahead of Proxy-Connection. The status line and the empty line count as lines: 98
  // headers make 100 and pass, 99 make 101 and fail. The size limit hits a header still waiting
  // for more data: 9427 bytes pass when complete in one block but fail when the empty line is yet
  // to come.
  const struct {
    const char* what;
    std::vector<std::string> blocks;
    std::string out;  // what the browser gets; empty with an error
    const char* error;
  } cases[] = {
      {"no Connection lines",
       {status + "Content-Length: 2\r\n\r\nhi"},
       status + "Content-Length: 2\r\n" + kClose + kProxyClose + "\r\nhi", nullptr},
      {"keep-alive",
       {status + "Connection: keep-alive\r\nServer: x\r\n\r\n"},
       status + kClose + "Server: x\r\n" + kProxyClose + "\r\n", nullptr},
      {"Upgrade",
       {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
       std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n") + kProxyClose +
           "\r\n",
       nullptr},
      {"upgrade in a list",
       {status + "Connection: keep-alive, upgrade\r\n\r\n"},
       status + "Connection: keep-alive, upgrade\r\n" + kProxyClose + "\r\n", nullptr},
      {"Proxy-Connection",
       {status + "Proxy-Connection: keep-alive\r\n\r\n"},
       status + kProxyClose + kClose + "\r\n", nullptr},
      {"lower-case names are other headers",
       {status + "connection: keep-alive\r\n\r\n"},
       status + "connection: keep-alive\r\n" + kClose + kProxyClose + "\r\n", nullptr},
      {"only the first Connection line is replaced",
       {status + "Connection: a\r\nConnection: b\r\n\r\n"},
       status + kClose + "Connection: b\r\n" + kProxyClose + "\r\n", nullptr},
      {"split inside lines, Connection in an earlier block",
       {"HTTP/1.1 2", "00 OK\r\nConne", "ction: keep-alive\r\nX-A: ", "1\r", "\n\r", "\nbody"},
       status + kClose + "X-A: 1\r\n" + kProxyClose + "\r\nbody", nullptr},
      {"body passes unchanged, also in later blocks",
       {status + "\r\nConnection: keep-alive\r\n", "Proxy-Connection: x\r\n"},
       status + kClose + kProxyClose + "\r\nConnection: keep-alive\r\nProxy-Connection: x\r\n", nullptr},
      {"100 lines",
       {status + Lines(98) + "\r\n"},
       status + Lines(98) + kClose + kProxyClose + "\r\n", nullptr},
      {"101 lines", {status + Lines(99) + "\r\n"}, "", "I2PTunnel: HTTP headers number exceeds max 100"},
      {"unfinished line of 4000 bytes finished in the next block", {status + std::string(4000, 'a'), "\r\n\r\n"},
       status + std::string(4000, 'a') + "\r\n" + kClose + kProxyClose + "\r\n", nullptr},
      // the line put back counts once more towards the header's size
      {"unfinished line of 8192 bytes", {status + std::string(8192, 'a'), "\r\n\r\n"}, "",
       "I2PTunnel: HTTP header exceeds max size 8192"},
      {"unfinished line of 8193 bytes", {status + std::string(8193, 'a')}, "",
       "I2PTunnel: HTTP header line exceeds max size 8192"},
      {"a whole large header in one block", {status + Lines(60, std::string(150, 'h')) + "\r\n"},
       status + Lines(60, std::string(150, 'h')) + kClose + kProxyClose + "\r\n", nullptr},
      {"a large header waiting for more", {status + Lines(60, std::string(150, 'h')), "\r\n"}, "",
       "I2PTunnel: HTTP header exceeds max size 8192"},
  };
  LocalListener l(p.io());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [client, accepted] = LocalPair(l);
    // no stream: the blocks come from the test
    auto conn = std::make_shared<FedHTTPConnection>(svcA, accepted, std::shared_ptr<Stream>());
    svcA->AddHandler(conn);
    LogCapture log;
    for (const auto& b : c.blocks) {
      // An error can come before the last block, and nothing may be fed to a connection that has
      // ended.
      if (conn->IsTerminated()) break;
      conn->Feed(b);
      p.net().RunFor(std::chrono::milliseconds(2));
    }
    if (c.error) {
      EXPECT_TRUE(conn->IsTerminated());
      EXPECT_EQ(log.Count(c.error), 1);
      bool closed = false;
      // On an error the browser gets nothing at all, not even the lines that were already
      // complete, and its socket is closed.
      EXPECT_EQ(svctest::ReadSome(p, *client, 1, &closed, std::chrono::seconds(2)), "");
      EXPECT_TRUE(closed);
    } else {
      // A rewritten header does not end the connection, which would go on to relay the body, so
      // the test has to end it.
      EXPECT_FALSE(conn->IsTerminated());
      EXPECT_EQ(svctest::ReadSome(p, *client, c.out.size(), nullptr, std::chrono::seconds(5)), c.out);
      conn->Terminate();
    }
  }
}

// The same rewriting with a real stream, where the response arrives in blocks cut by the transport
// and only its header may change.
TEST_F(Connections, ProxyResponseThroughAStream) {
  LocalListener l(p.io());
  auto [client, accepted] = LocalPair(l);
  svctest::WriteAll(p, *client, "GET / HTTP/1.1\r\nHost: site.i2p\r\n\r\n");
  p.net().RunFor(std::chrono::milliseconds(20));
  auto conn = std::make_shared<i2p::client::I2PClientTunnelConnectionHTTP>(svcA, accepted, NewStreamToB());
  svcA->AddHandler(conn);
  conn->SendInitialData(nullptr, 0);
  ASSERT_TRUE(p.RunUntil([&] { return incoming != nullptr; }));
  auto reader = StreamReader::Start(incoming);
  // The request is 34 bytes long: two lines of 16 with their line ends, and the empty line.
  ASSERT_TRUE(p.RunUntil([&] { return reader->data.size() >= 34; }));
  // the request goes out unchanged
  EXPECT_EQ(reader->data, "GET / HTTP/1.1\r\nHost: site.i2p\r\n\r\n");
  const std::string body = svctest::RandomBytes(200000, 9);
  const std::string response = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 200000\r\n\r\n" + body;
  incoming->AsyncSend(reinterpret_cast<const uint8_t*>(response.data()), response.size(), nullptr);
  // The Connection line is replaced where it stood and Proxy-Connection is added at the end of the
  // header, while the 200000 random body bytes must come through untouched.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 200000\r\nProxy-Connection: close\r\n\r\n" + body;
  EXPECT_TRUE(svctest::ReadSome(p, *client, expected.size(), nullptr, std::chrono::seconds(20)) == expected);
}

}  // namespace
