// Sessions of the SAM bridge beyond one style per connection: a MASTER session on 3.3 with
// STREAM and DATAGRAM subsessions added and removed, and two sessions on the same keys.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "SAMTestUtil.h"

namespace {

using samtest::Client;

class SAMSessionsTest : public samtest::BridgeFixture {
 protected:
  // A session "srv" accepting one stream on its own connections; its public destination.
  std::string AcceptingServer(Client& ctl, Client& acc) {
    const std::string keys = CreateSession(ctl, "srv", "STREAM");
    if (keys.empty() || acc.Hello() != "HELLO REPLY RESULT=OK VERSION=3.3\n") return "";
    if (acc.Command("STREAM ACCEPT ID=srv") != "STREAM STATUS RESULT=OK\n") return "";
    return PublicOf(keys);
  }
  // A stream from session id to the destination, the peer's line read on acc, a byte each way.
  void ExpectStream(Client& con, Client& acc, const std::string& id, const std::string& to,
                    const std::string& fromPublic) {
    ASSERT_EQ(con.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    ASSERT_EQ(con.Command("STREAM CONNECT ID=" + id + " DESTINATION=" + to), "STREAM STATUS RESULT=OK\n");
    EXPECT_EQ(acc.ReadLine(), fromPublic + "\n");
    ASSERT_TRUE(con.Send("x"));
    EXPECT_EQ(acc.Read(1), "x");
    ASSERT_TRUE(acc.Send("y"));
    EXPECT_EQ(con.Read(1), "y");
  }
  // Waits, in the application's thread, until the condition holds (at most 10 s).
  static bool RunUntilApp(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }
  std::shared_ptr<i2p::client::ClientDestination> DestinationOf(const std::string& id) {
    auto s = bridge->FindSession(id);
    return s ? s->GetLocalDestination() : nullptr;
  }
};

TEST_F(SAMSessionsTest, MasterAddsAndRemovesSubsessionsAndItsCloseEndsTheirStreams) {
  std::unique_ptr<Client> master, other;
  std::string masterKeys;
  Drive([&] {
    master = std::make_unique<Client>(port);
    masterKeys = CreateSession(*master, "m", "MASTER");
    ASSERT_FALSE(masterKeys.empty());
    const std::string ok = "SESSION STATUS RESULT=OK DESTINATION=" + masterKeys + "\n";
    EXPECT_EQ(master->Command("SESSION ADD STYLE=STREAM ID=ms FROM_PORT=1234"), ok);
    EXPECT_EQ(master->Command("SESSION ADD STYLE=DATAGRAM ID=md PORT=40000 HOST=127.0.0.1 FROM_PORT=1235"), ok);
    EXPECT_EQ(master->Command("SESSION ADD STYLE=RAW ID=mr PORT=40001 HOST=127.0.0.1"), ok);
    EXPECT_EQ(master->Command("SESSION ADD STYLE=STREAM ID=ms FROM_PORT=1236"),
              "SESSION STATUS RESULT=DUPLICATED_ID\n");
    // an ID another connection holds: refused, and the port's streaming destination goes
    other = std::make_unique<Client>(port);
    ASSERT_FALSE(CreateSession(*other, "taken", "STREAM").empty());
    EXPECT_EQ(master->Command("SESSION ADD STYLE=STREAM ID=taken FROM_PORT=4321"),
              "SESSION STATUS RESULT=DUPLICATED_ID\n");
    EXPECT_EQ(master->Command("PING alive"), "PONG alive\n");
  });
  // with the loop stopped, the master's destination is read here
  auto dest = DestinationOf("m");
  ASSERT_TRUE(dest);
  EXPECT_EQ(DestinationOf("ms"), dest);
  EXPECT_TRUE(dest->GetStreamingDestination(1234));
  EXPECT_FALSE(dest->GetStreamingDestination(4321)) << "the refused subsession left its streaming destination";
  ASSERT_TRUE(bridge->FindSession("md"));
  EXPECT_EQ(bridge->FindSession("md")->type, i2p::client::StyleDatagram);
  EXPECT_EQ(bridge->FindSession("mr")->type, i2p::client::StyleRaw);
  EXPECT_NE(DestinationOf("taken"), dest);

  Drive([&] {
    const std::string masterPublic = PublicOf(masterKeys);
    Client srvCtl(port), acc(port), con(port);
    const std::string srv = AcceptingServer(srvCtl, acc);
    ASSERT_FALSE(srv.empty());
    // a stream through the STREAM subsession comes from the master's destination
    ExpectStream(con, acc, "ms", srv, masterPublic);
    // removing the subsession ends its stream; a second REMOVE finds nothing
    const std::string ok = "SESSION STATUS RESULT=OK DESTINATION=" + masterKeys + "\n";
    EXPECT_EQ(master->Command("SESSION REMOVE ID=ms"), ok);
    EXPECT_TRUE(con.WaitClosed());
    EXPECT_EQ(master->Command("SESSION REMOVE ID=ms"), "SESSION STATUS RESULT=INVALID_KEY\n");
    EXPECT_FALSE(bridge->FindSession("ms"));
    // a new subsession and a stream through it
    EXPECT_EQ(master->Command("SESSION ADD STYLE=STREAM ID=ms2"), ok);
    Client acc2(port), con2(port);
    ASSERT_EQ(acc2.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    ASSERT_EQ(acc2.Command("STREAM ACCEPT ID=srv"), "STREAM STATUS RESULT=OK\n");
    ExpectStream(con2, acc2, "ms2", srv, masterPublic);
    // a refused ADD closes the control connection, and with it every subsession and stream
    EXPECT_EQ(master->Command("SESSION ADD STYLE=MASTER ID=mm"),
              "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Unsupported STYLE\"\n");
    EXPECT_TRUE(master->WaitClosed());
    EXPECT_TRUE(con2.WaitClosed());
    for (const char* id : {"m", "ms2", "md", "mr"}) EXPECT_FALSE(bridge->FindSession(id)) << id;
    EXPECT_TRUE(bridge->FindSession("taken"));
  }, std::chrono::seconds(90));
}

TEST_F(SAMSessionsTest, TwoSessionsOnTheSameKeysAndClosingOneLeavesTheOtherCarryingStreams) {
  Drive([&] {
    Client first(port), second(port);
    const std::string keys = CreateSession(first, "k1", "STREAM");
    ASSERT_FALSE(keys.empty());
    ASSERT_EQ(second.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    EXPECT_EQ(second.Command("SESSION CREATE STYLE=STREAM ID=k2 DESTINATION=" + keys),
              "SESSION STATUS RESULT=OK DESTINATION=" + keys + "\n");
    ASSERT_EQ(DestinationOf("k1"), DestinationOf("k2"));
    first.Close();
    ASSERT_TRUE(RunUntilApp([&] { return !bridge->FindSession("k1"); }));
    // the shared destination still takes streams for k2
    Client acc(port), cliCtl(port), con(port);
    ASSERT_EQ(acc.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    ASSERT_EQ(acc.Command("STREAM ACCEPT ID=k2"), "STREAM STATUS RESULT=OK\n");
    const std::string cliKeys = CreateSession(cliCtl, "cli", "STREAM");
    ASSERT_FALSE(cliKeys.empty());
    ExpectStream(con, acc, "cli", PublicOf(keys), PublicOf(cliKeys));
  }, std::chrono::seconds(90));
}

}  // namespace
