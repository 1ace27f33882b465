// The SAM bridge against socket clients: the handshake and the reply lines of the commands,
// whether each closes the connection, key generation, name lookups and the session replies.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "SAMTestUtil.h"
#include "util/LogCapture.h"

namespace {

using samtest::Client;
using samtest::Value;

// Scripted socket clients talk to a running bridge, and each test compares the reply lines,
// whether the connection ends and often what was logged. The fixture supplies the bridge, its port
// and the pair p of destinations; Drive runs the client side, and log checks follow once it has
// returned. A connection must say HELLO before its first command; CreateSession is called on fresh
// connections without one. The last test stands apart from the fixture: it builds its own bridge
// and posts work to that bridge's loop, then watches the destinations through their tunnel pools.
class SAMBridgeTest : public samtest::BridgeFixture {};

TEST_F(SAMBridgeTest, HandshakeRepliesAndCloses) {
  struct Case {
    // Send adds no line feed, so each case carries its own ending and can use a carriage return as
    // well.
    std::string line;   // sent as it is
    std::string reply;  // empty: none
    bool closes;
  };
  // The answer is the lower of MAX and 3.3, provided it is not below MIN: MAX=3.9 gives 3.3, while
  // MIN=3.2 MAX=3.1 leaves nothing. A carriage return breaks the handshake in two ways. Straight
  // after VERSION the line no longer matches and gets no reply; after MAX=3.2 it becomes part of
  // the value, which then cannot be read, so the reply is NOVERSION.
  const std::vector<Case> cases = {
      {"HELLO VERSION\n", "HELLO REPLY RESULT=OK VERSION=3.3\n", false},
      {"HELLO VERSION MIN=3.0 MAX=3.1\n", "HELLO REPLY RESULT=OK VERSION=3.1\n", false},
      {"HELLO VERSION MAX=3.9\n", "HELLO REPLY RESULT=OK VERSION=3.3\n", false},
      {"HELLO VERSION MIN=3.4\n", "HELLO REPLY RESULT=NOVERSION\n", true},
      {"HELLO VERSION MAX=3\n", "HELLO REPLY RESULT=NOVERSION\n", true},
      {"HELLO VERSION MIN=3.2 MAX=3.1\n", "HELLO REPLY RESULT=NOVERSION\n", true},
      {"HELLO VERSION MIN=3.0 MAX=3.a\n", "HELLO REPLY RESULT=NOVERSION\n", true},
      {"HELLO VERSION\r\n", "", true},
      {"HELLO VERSION MIN=3.0 MAX=3.2\r\n", "HELLO REPLY RESULT=NOVERSION\n", true},
      {"PING x\n", "", true},
  };
  LogCapture log("debug");
  Drive([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // Each case needs a fresh connection, since a refused handshake ends it and a second HELLO
      // after a good one does too.
      Client cl(port);
      ASSERT_TRUE(cl.Send(c.line));
      if (!c.reply.empty()) {
        EXPECT_EQ(cl.ReadLine(), c.reply);
      }
      if (c.closes) {
        EXPECT_TRUE(cl.WaitClosed());
      } else {
        // A served command proves the connection is still open; merely seeing no close would prove
        // little.
        EXPECT_EQ(cl.Command("PING alive"), "PONG alive\n");
      }
    }
  });
  // The two numbers are MIN and MAX as read: 3.4 becomes 34, and the MAX that was not sent reads
  // as 0.
  EXPECT_GE(log.Count("SAM: Handshake version mismatch 34 0"), 1);
  // The two lines without a reply, HELLO VERSION with a carriage return and PING x, account for
  // these. Refused versions are logged with a different text and do not count here.
  EXPECT_GE(log.Count("SAM: Handshake mismatch"), 2);
}

TEST_F(SAMBridgeTest, CommandLinesPingAndUnknownCommands) {
  LogCapture log("debug");
  Drive([&] {
    Client c(port);
    ASSERT_EQ(c.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    EXPECT_EQ(c.Command("PING abc"), "PONG abc\n");
    // The space is what makes this a valid PING with empty text; the bare PING further down closes
    // the connection.
    EXPECT_EQ(c.Command("PING "), "PONG \n");
    // Command adds the line feed, so the bridge sees a carriage return and line feed. In a command
    // line the carriage return is dropped, unlike in the handshake.
    EXPECT_EQ(c.Command("PING crlf\r"), "PONG crlf\n");
    // a command split over two segments
    ASSERT_TRUE(c.Send("PI"));
    // The pause lets the bridge read the two bytes alone. Without it both parts could arrive in
    // one read, and the "Incomplete message 2" line expected below might not appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(c.Send("NG split\n"));
    EXPECT_EQ(c.ReadLine(), "PONG split\n");
    // two commands in one segment: the second is not run
    ASSERT_TRUE(c.Send("PING one\nPING two\n"));
    EXPECT_EQ(c.ReadLine(), "PONG one\n");
    // If PING two had been run late, its PONG would be read here in place of this one.
    EXPECT_EQ(c.Command("PING three"), "PONG three\n");

    // Each of these ends the connection: a PING without its space, a second handshake, an unknown
    // command, a single word, a full buffer with no line feed, and binary bytes. The last string
    // is given its length of 6 because the literal would otherwise stop at its zero byte.
    for (const std::string& text : std::vector<std::string>{"PING\n", "HELLO VERSION\n", "FOO BAR\n", "NAMING\n",
                                   std::string(i2p::client::SAM_SOCKET_BUFFER_SIZE, 'x'), std::string("\x01\xff\x00 z\n", 6)}) {
      SCOPED_TRACE(text.substr(0, 20));
      Client d(port);
      ASSERT_EQ(d.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
      ASSERT_TRUE(d.Send(text));
      EXPECT_TRUE(d.WaitClosed());
    }
  });
  EXPECT_GE(log.Count("SAM: Incomplete message 2"), 1);
  EXPECT_GE(log.Count("SAM: Malformed message PING"), 1);
  EXPECT_GE(log.Count("SAM: Unexpected message HELLO VERSION"), 1);
  EXPECT_GE(log.Count("SAM: Unexpected message FOO BAR"), 1);
  EXPECT_GE(log.Count("SAM: Command of 8192 bytes without a line feed fills the buffer, closing"), 1);
}

TEST_F(SAMBridgeTest, DestGenerateByNameNumberAndUnknownName) {
  struct Case {
    std::string params;
    uint16_t type;
  };
  // A type may be given by name or by number, and a number is read up to its first other
  // character, so 7x is 7. An unknown name is no error for the client: it gets type 0, as when no
  // type is given, and only the log tells.
  const std::vector<Case> cases = {
      {"", 0},
      {"SIGNATURE_TYPE=EdDSA_SHA512_Ed25519", 7},
      {"SIGNATURE_TYPE=7", 7},
      {"SIGNATURE_TYPE=7x", 7},
      {"SIGNATURE_TYPE=RSA_SHA256_2048", 0},
      {"SIGNATURE_TYPE=ECDSA_SHA256_P256", 1},
      {"SIGNATURE_TYPE=RedDSA_SHA512_Ed25519", 11},
      {"SIGNATURE_TYPE=GOST_GOSTR3411256_GOSTR3410CRYPTOPROA", 9},
      {"SIGNATURE_TYPE=GOST_GOSTR3411512_GOSTR3410TC26A512", 10},
      {"SIGNATURE_TYPE=ECDSA_SHA384_P384", 2},
      {"SIGNATURE_TYPE=ECDSA_SHA512_P521", 3},
      {"SIGNATURE_TYPE=DSA_SHA1", 0},
      {"SIGNATURE_TYPE=7 CRYPTO_TYPE=4", 7},
  };
  std::vector<std::string> privs;
  LogCapture log("debug");
  Drive([&] {
    Client c(port);
    ASSERT_EQ(c.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    for (const auto& k : cases) {
      SCOPED_TRACE(k.params);
      const std::string reply = c.Command("DEST GENERATE " + k.params);
      // rfind with position 0 is a prefix test. It stops the test here, before Value picks fields
      // out of some other reply.
      ASSERT_EQ(reply.rfind("DEST REPLY PUB=", 0), 0u) << reply;
      i2p::data::IdentityEx pub;
      i2p::data::PrivateKeys priv;
      ASSERT_TRUE(pub.FromBase64(Value(reply, "PUB")));
      ASSERT_TRUE(priv.FromBase64(Value(reply, "PRIV")));
      EXPECT_EQ(pub.GetSigningKeyType(), k.type);
      // Equal hashes show that PRIV and PUB describe the same destination, not two separately
      // generated ones.
      EXPECT_EQ(priv.GetPublic()->GetIdentHash(), pub.GetIdentHash());
      if (k.params.find("CRYPTO_TYPE=4") != std::string::npos) {
        EXPECT_EQ(pub.GetCryptoKeyType(), 4);
      }
      privs.push_back(Value(reply, "PRIV"));
    }
  });
  const std::string text = log.Text();
  EXPECT_NE(text.find("SAM: SIGNATURE_TYPE is invalid RSA_SHA256_2048"), std::string::npos);
  // This check gives the next one its meaning: the replies were logged, so the missing key text
  // was left out on purpose and not because nothing was written.
  EXPECT_NE(text.find("SAMSocket::SendMessageReply, close=false reason: DEST REPLY PUB="), std::string::npos);
  // Only the end of PRIV is looked for. Its beginning is the public identity, which also stands in
  // PUB and may be logged.
  for (const auto& priv : privs) EXPECT_EQ(text.find(priv.substr(priv.size() - 60)), std::string::npos);
}

TEST_F(SAMBridgeTest, NamingLookups) {
  // Without a session, ME stands for this shared destination; once a session exists on the
  // connection, ME is the session's own public destination.
  const std::string shared = i2p::client::context.GetSharedLocalDestination()->GetIdentity()->ToBase64();
  const std::string b = p.b->GetIdentity()->ToBase64();
  const std::string bName = p.b->GetIdentHash().ToBase32() + ".b32.i2p";
  Drive([&] {
    Client c(port);
    ASSERT_EQ(c.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    EXPECT_EQ(c.Command("NAMING LOOKUP NAME=ME"), "NAMING REPLY RESULT=OK NAME=ME VALUE=" + shared + "\n");
    EXPECT_EQ(c.Command("NAMING LOOKUP NAME=nobody.i2p"), "NAMING REPLY RESULT=INVALID_KEY NAME=nobody.i2p\n");
    // A lookup without NAME is answered like an unknown name, with the name left empty. It also
    // shows that the failed lookup before it did not close the connection.
    EXPECT_EQ(c.Command("NAMING LOOKUP"), "NAMING REPLY RESULT=INVALID_KEY NAME=\n");
    // with a session, its destination looks the lease set up
    Client s(port);
    const std::string keys = CreateSession(s, "look", "STREAM");
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(s.Command("NAMING LOOKUP NAME=" + bName), "NAMING REPLY RESULT=OK NAME=" + bName + " VALUE=" + b + "\n");
    EXPECT_EQ(s.Command("NAMING LOOKUP NAME=ME"), "NAMING REPLY RESULT=OK NAME=ME VALUE=" + PublicOf(keys) + "\n");
    // A 32-byte hash takes 52 characters in base 32 (256 bits / 5, rounded up), so this name has
    // the right form and fails for want of a destination, not for its spelling.
    const std::string unknown = std::string(52, 'a') + ".b32.i2p";
    EXPECT_EQ(s.Command("NAMING LOOKUP NAME=" + unknown), "NAMING REPLY RESULT=INVALID_KEY NAME=" + unknown + "\n");
  });
}

TEST_F(SAMBridgeTest, SessionCreateRepliesTable) {
  struct Case {
    // MAX=3.2 settles on an older version, where MASTER and SESSION ADD are answered as not
    // supported. At 3.3 the same SESSION ADD is recognised and fails with "Wrong session type"
    // instead.
    std::string hello;  // parameters of HELLO VERSION
    std::string line;
    std::string reply;
    bool closes;
  };
  // No case makes a session, so ID=x can be used again and again without becoming a duplicate.
  // STYLE is case-sensitive, HOST must be a numeric address (localhost is refused), and PORT=70000
  // is above 65535. Mind the reply prefix of STREAM FORWARD: a missing ID is reported as SESSION
  // STATUS, an unknown one as STREAM STATUS.
  const std::vector<Case> cases = {
      {"", "SESSION CREATE STYLE=STREAM ID=a/b DESTINATION=TRANSIENT", "SESSION STATUS RESULT=INVALID_ID\n", true},
      {"", "SESSION CREATE STYLE=STREAM ID=a\"b DESTINATION=TRANSIENT", "SESSION STATUS RESULT=INVALID_ID\n", true},
      {"", "SESSION CREATE STYLE=stream ID=x DESTINATION=TRANSIENT",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Unknown STYLE\"\n", true},
      {"", "SESSION CREATE STYLE=DATAGRAM4 ID=x DESTINATION=TRANSIENT",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Unknown STYLE\"\n", true},
      {"", "SESSION CREATE ID=x DESTINATION=TRANSIENT", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Unknown STYLE\"\n",
       true},
      {"MAX=3.2", "SESSION CREATE STYLE=MASTER ID=x DESTINATION=TRANSIENT",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"MASTER session is not supported\"\n", true},
      {"", "SESSION CREATE STYLE=DATAGRAM ID=x DESTINATION=TRANSIENT HOST=localhost PORT=5",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Invalid IP Address in HOST\"\n", true},
      {"", "SESSION CREATE STYLE=RAW ID=x DESTINATION=TRANSIENT HOST=127.0.0.1 PORT=70000",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Invalid port\"\n", true},
      {"", "SESSION CREATE STYLE=STREAM ID=x", "SESSION STATUS RESULT=INVALID_KEY\n", true},
      {"", "SESSION CREATE STYLE=STREAM ID=x DESTINATION=notkeys", "SESSION STATUS RESULT=INVALID_KEY\n", true},
      {"MAX=3.2", "SESSION ADD STYLE=STREAM ID=y", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"SESSION ADD is not supported\"\n",
       true},
      {"MAX=3.2", "SESSION REMOVE ID=y",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"SESSION REMOVE is not supported\"\n", true},
      {"", "SESSION ADD STYLE=STREAM ID=y", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Wrong session type\"\n", true},
      {"", "STREAM CONNECT ID=none DESTINATION=x", "STREAM STATUS RESULT=INVALID_ID\n", true},
      {"", "STREAM ACCEPT ID=none", "STREAM STATUS RESULT=INVALID_ID\n", true},
      {"", "STREAM FORWARD PORT=5", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Missing ID\"\n", true},
      {"", "STREAM FORWARD ID=none PORT=5", "STREAM STATUS RESULT=INVALID_ID\n", true},
  };
  LogCapture log("debug");
  Drive([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      Client cl(port);
      // Only the start is compared, because the version at the end depends on the case's own
      // parameters.
      ASSERT_EQ(cl.Hello(c.hello).rfind("HELLO REPLY RESULT=OK", 0), 0u);
      EXPECT_EQ(cl.Command(c.line), c.reply);
      if (c.closes) {
        EXPECT_TRUE(cl.WaitClosed());
      }
    }
  });
  // Three cases reach this error: the lower-case style, DATAGRAM4 and the missing STYLE.
  EXPECT_GE(log.Count("SAM: Session I2P error: Unknown STYLE"), 3);
}

TEST_F(SAMBridgeTest, SessionsOkDuplicatesAndOrphanedKeys) {
  // a registered destination that no session uses
  const auto orphanKeys = desttest::NewDestinationKeys();
  auto orphan = i2p::client::context.CreateNewLocalDestination(p.net.io, orphanKeys, true);
  LogCapture log("debug");
  Drive([&] {
    Client a(port);
    const std::string keys = CreateSession(a, "a", "STREAM");
    ASSERT_FALSE(keys.empty());
    i2p::data::PrivateKeys k;
    ASSERT_TRUE(k.FromBase64(keys));
    // With no type parameters, both the signing and the encryption key are of type 0.
    EXPECT_EQ(k.GetPublic()->GetSigningKeyType(), 0);
    EXPECT_EQ(k.GetPublic()->GetCryptoKeyType(), 0);
    // the same ID from another connection
    Client b(port);
    ASSERT_EQ(b.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    EXPECT_EQ(b.Command("SESSION CREATE STYLE=STREAM ID=a DESTINATION=TRANSIENT"),
              "SESSION STATUS RESULT=DUPLICATED_ID\n");
    EXPECT_TRUE(b.WaitClosed());
    // Refusing the second connection must leave the session's first one working.
    EXPECT_EQ(a.Command("PING still"), "PONG still\n");
    // an empty ID is a session like any other; the types come from the parameters
    Client e(port);
    const std::string ekeys = CreateSession(e, "", "STREAM", " SIGNATURE_TYPE=EdDSA_SHA512_Ed25519 CRYPTO_TYPE=4");
    ASSERT_FALSE(ekeys.empty());
    ASSERT_TRUE(k.FromBase64(ekeys));
    EXPECT_EQ(k.GetPublic()->GetSigningKeyType(), 7);
    EXPECT_EQ(k.GetPublic()->GetCryptoKeyType(), 4);
    Client o(port);
    ASSERT_EQ(o.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    // The keys are valid, but their destination is already registered outside the bridge, so the
    // session must be refused and not take it over.
    EXPECT_EQ(o.Command("SESSION CREATE STYLE=STREAM ID=o DESTINATION=" + orphanKeys.ToBase64()),
              "SESSION STATUS RESULT=DUPLICATED_DEST\n");
    EXPECT_TRUE(o.WaitClosed());
    // STYLE=DATAGRAM3 gives datagram version 3
    Client d(port);
    ASSERT_FALSE(CreateSession(d, "d3", "DATAGRAM3").empty());
    // The OK reply does not show the version, so the session itself is inspected. The digit goes
    // into datagramVersion only; the type is the same StyleDatagram as for the other versions.
    auto s = bridge->FindSession("d3");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->datagramVersion, 3);
    EXPECT_EQ(s->type, i2p::client::StyleDatagram);
  });
  const std::string text = log.Text();
  EXPECT_NE(text.find("SAM: Orphaned destination " + orphanKeys.GetPublic()->GetIdentHash().ToBase32() + ".  Try later"),
            std::string::npos);
  // the keys of the OK replies are not in the log
  EXPECT_NE(text.find("SESSION STATUS RESULT=OK DESTINATION=<private keys not logged>"), std::string::npos);
  EXPECT_EQ(text.find(orphanKeys.ToBase64().substr(400)), std::string::npos);
  // No session owns this destination, so the test has to stop it itself.
  p.net.Stop(orphan);
}

TEST_F(SAMBridgeTest, StopEndsEveryConnectionWithoutAnErrorLine) {
  // Keeping the pointers holds b's ends of the streams until the test is over, so that the
  // bridge's stop is what ends the connected client.
  std::vector<std::shared_ptr<i2p::stream::Stream>> atB;
  p.b->AcceptStreams([&atB](std::shared_ptr<i2p::stream::Stream> s) {
    if (s) atB.push_back(s);
  });
  const std::string b = p.b->GetIdentity()->ToBase64();
  // connections in every state that has an operation in flight when the bridge stops
  std::vector<std::unique_ptr<Client>> open;
  Drive([&] {
    auto Add = [&]() -> Client& { return *open.emplace_back(std::make_unique<Client>(port)); };
    Add();  // no handshake yet
    ASSERT_EQ(Add().Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");  // a command read
    ASSERT_FALSE(CreateSession(Add(), "stop-dg", "DATAGRAM").empty());
    ASSERT_FALSE(CreateSession(Add(), "stop-st", "STREAM").empty());
    Client& acceptor = Add();
    ASSERT_EQ(acceptor.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    ASSERT_EQ(acceptor.Command("STREAM ACCEPT ID=stop-st"), "STREAM STATUS RESULT=OK\n");
    Client& connected = Add();  // data mode
    ASSERT_EQ(connected.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    ASSERT_EQ(connected.Command("STREAM CONNECT ID=stop-st DESTINATION=" + b), "STREAM STATUS RESULT=OK\n");
    ASSERT_TRUE(connected.Send("data"));
  });
  // A failed ASSERT inside the lambda only leaves the lambda. This count makes sure that all six
  // connections were really opened.
  ASSERT_EQ(open.size(), 6u);
  // The stream must have reached b before the stop, or the data-mode connection would not be in
  // the state meant here.
  ASSERT_TRUE(RunUntil([&] { return !atB.empty(); }));
  // Capture starts after the set-up, so only lines written from the stop onwards are counted.
  LogCapture log("debug");
  StopBridge();
  for (size_t i = 0; i < open.size(); i++) {
    std::string rest;
    EXPECT_TRUE(open[i]->ReadToEnd(rest)) << "connection " << i;
  }
  const auto lines = log.StopAndRead();
  // Collected only to be shown when the check below fails.
  std::string errors;
  for (const auto& l : lines)
    if (l.find("/error - ") != std::string::npos) errors += l + "\n";
  EXPECT_EQ(LogCapture::Count(lines, "/error - SAM:"), 0u) << errors;
  // the operations in flight did end, at debug level
  EXPECT_EQ(LogCapture::Count(lines, "/debug - SAM: Accept error: Operation canceled"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "/debug - SAM: Datagram receive error: Operation canceled"), 1u);
  // Several connections may be waiting for a command, so this is a lower bound; the single
  // acceptor and the single datagram session are counted exactly.
  EXPECT_GE(LogCapture::Count(lines, "/debug - SAM: Read error: Operation canceled"), 1u);
  EXPECT_GE(LogCapture::Count(lines, "/debug - SAM: Handshake read error: Operation canceled"), 1u);
}

// A bridge on its own thread in single-thread mode: the sessions' destinations run on the
// bridge's loop. Stop must stop them there; a destination left running would keep its pool's
// tunnel tests (on the tunnels thread) posting keys to the loop of the freed bridge.
TEST(SAMBridgeOwnThread, StopStopsTheDestinationsOnItsLoopBeforeTheBridgeGoes) {
  streamtest::StreamPair p;
  samtest::StartClientServices(p);
  auto bridge = std::make_shared<i2p::client::SAMBridge>("127.0.0.1", 0, 0, true);
  bridge->Start();
  // sessions are made on the bridge's loop, where their control connections run
  std::vector<std::shared_ptr<i2p::tunnel::TunnelPool>> pools;
  for (const char* id : {"open", "closed"}) {
    std::promise<std::shared_ptr<i2p::client::SAMSession>> made;
    // CreateSession must run on the bridge's loop, so it is posted and the promise brings the
    // result back. Waiting on the future keeps the captured references alive until the handler has
    // used them; id is copied because it belongs to the for loop.
    boost::asio::post(bridge->GetService(), [&, id]() {
      made.set_value(bridge->CreateSession(id, i2p::client::StyleStream, "", i2p::util::Mapping()));
    });
    auto session = made.get_future().get();
    ASSERT_TRUE(session);
    auto dest = session->GetLocalDestination();
    ASSERT_TRUE(dest);
    EXPECT_EQ(&dest->GetService(), &bridge->GetService());
    ASSERT_TRUE(dest->GetTunnelPool());
    // This must hold before the stop, or the empty pointer expected at the end would prove
    // nothing.
    ASSERT_EQ(dest->GetTunnelPool()->GetLocalDestination(), dest);
    // Only the pools are kept. The session and destination pointers end with each round, so the
    // test itself does not keep the destinations alive.
    pools.push_back(dest->GetTunnelPool());
  }
  // one closed before the stop: the bridge keeps it a while for its streams
  std::promise<void> closed;
  boost::asio::post(bridge->GetService(), [&]() {
    bridge->CloseSession("closed");
    closed.set_value();
  });
  // The close must have run before Stop begins, so that Stop meets one open and one already closed
  // session.
  closed.get_future().wait();
  // A stop that lasts as long as DESTINATION_STOP_TIMEOUT would mean that a wait ran out instead
  // of the destinations ending on the loop.
  const auto start = std::chrono::steady_clock::now();
  bridge->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(i2p::client::DESTINATION_STOP_TIMEOUT));
  bridge.reset();
  for (size_t i = 0; i < pools.size(); i++) {
    auto dest = pools[i]->GetLocalDestination();
    EXPECT_FALSE(dest) << "pool " << i;
    // what the tunnels thread does with the pool's destination when it tests the tunnels
    uint8_t key[32] = {};
    // Reached only when the check above has failed.
    if (dest) dest->SubmitECIESx25519Key(key, 1);
  }
  p.net.io.stop();
  i2p::client::context.Stop();
  p.net.RunFor(std::chrono::milliseconds(20));
}

}  // namespace
