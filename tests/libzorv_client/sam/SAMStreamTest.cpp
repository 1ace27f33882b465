// Streams through the SAM bridge: CONNECT to ACCEPT with data both ways, the first data in the
// line's segment, SILENT, the accept queue, FORWARD to a local listener, and a stream whose
// peer closes right after sending a large reply.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <thread>

#include "SAMTestUtil.h"
#include "util/LogCapture.h"

namespace {

using samtest::Client;
using samtest::Value;

// Tests that need only SAM clients hand their blocking calls to Drive. Where the far end is p.a, a
// destination used directly and not through the bridge, the clients run in an AsyncTask and the
// test's own thread runs the loop with RunUntil, opening the streams itself.
class SAMStreamTest : public samtest::BridgeFixture {
 protected:
  // Random content makes a lost, repeated or reordered piece show up when the whole buffer is
  // compared.
  static std::string RandomBytes(size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<uint8_t*>(s.data()), int(n));
    return s;
  }
  // The session's destination, as the pair's destinations reach it.
  i2p::data::IdentHash SessionHash(const std::string& id) {
    auto s = bridge->FindSession(id);
    // An unknown session gives a default-constructed hash instead of dereferencing null, so a
    // setup that failed shows as a failed expectation and not as a crash.
    return s ? s->GetLocalDestination()->GetIdentHash() : i2p::data::IdentHash();
  }
};

TEST_F(SAMStreamTest, ConnectToAcceptCarriesDataBothWaysFirstDataFirst) {
  // 1 << 20 is 1,048,576 bytes up and 256 << 10 is 262,144 bytes down.
  const std::string up = RandomBytes(1 << 20), down = RandomBytes(256 << 10);
  Drive([&] {
    // The control connections stay in scope for the whole body, because a session ends when its
    // control connection closes.
    Client srvCtl(port), cliCtl(port);
    const std::string srvKeys = CreateSession(srvCtl, "srv", "STREAM");
    const std::string cliKeys = CreateSession(cliCtl, "cli", "STREAM");
    ASSERT_FALSE(srvKeys.empty());
    ASSERT_FALSE(cliKeys.empty());
    Client acc(port);
    ASSERT_EQ(acc.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    ASSERT_EQ(acc.Command("STREAM ACCEPT ID=srv"), "STREAM STATUS RESULT=OK\n");
    Client con(port);
    ASSERT_EQ(con.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    // the first bytes ride in the command's segment
    ASSERT_TRUE(con.Send("STREAM CONNECT ID=cli DESTINATION=" + PublicOf(srvKeys) + "\nfirst:"));
    EXPECT_EQ(con.ReadLine(), "STREAM STATUS RESULT=OK\n");
    EXPECT_EQ(acc.ReadLine(), PublicOf(cliKeys) + "\n");
    // The writer has its own thread so that a send which blocks on full buffers can't stop the
    // reads below. Until the join, only EXPECT is used: an ASSERT would return early and destroy a
    // joinable std::thread, which terminates the process.
    std::thread writer([&] {
      con.Send(up);
      acc.Send(down);
    });
    // The six bytes sent behind the CONNECT line must come out ahead of everything the writer
    // sends.
    EXPECT_EQ(acc.Read(6), "first:");
    const std::string got = acc.Read(up.size());
    // Comparing inside EXPECT_TRUE and printing only the size keeps a megabyte of random bytes out
    // of a failure message.
    EXPECT_TRUE(got == up) << got.size();
    const std::string back = con.Read(down.size());
    EXPECT_TRUE(back == down) << back.size();
    writer.join();
    // the application closing one side ends the other
    con.Close();
    EXPECT_TRUE(acc.WaitClosed());
  }, std::chrono::seconds(120));
}

TEST_F(SAMStreamTest, SilentConnectAndAcceptWriteNoStatusOrDestinationLines) {
  Drive([&] {
    Client srvCtl(port), cliCtl(port);
    const std::string srvKeys = CreateSession(srvCtl, "srv", "STREAM");
    ASSERT_FALSE(CreateSession(cliCtl, "cli", "STREAM").empty());
    Client acc(port);
    ASSERT_EQ(acc.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    // Send and not Command, since a silent accept has no reply to wait for.
    ASSERT_TRUE(acc.Send("STREAM ACCEPT ID=srv SILENT=true\n"));
    Client con(port);
    ASSERT_EQ(con.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    // the acceptor is installed before the connect goes out
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(con.Send("STREAM CONNECT ID=cli SILENT=true DESTINATION=" + PublicOf(srvKeys) + "\n"));
    // The data follows the command without waiting for the connection to be up, as a silent client
    // gets no line telling it so.
    ASSERT_TRUE(con.Send("ping-data\n"));
    // The payload being the first line read is the proof that neither a status nor the peer's
    // destination was written before it; the same holds for con below.
    EXPECT_EQ(acc.ReadLine(), "ping-data\n");
    ASSERT_TRUE(acc.Send("pong-data\n"));
    EXPECT_EQ(con.ReadLine(), "pong-data\n");
    // failures say nothing either: the connection just closes
    Client self(port);
    ASSERT_EQ(self.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    // Session srv connects to its own destination, the case that ConnectErrors sees answered with
    // CANT_REACH_PEER when SILENT is not set.
    ASSERT_TRUE(self.Send("STREAM CONNECT ID=srv SILENT=true DESTINATION=" + PublicOf(srvKeys) + "\n"));
    EXPECT_TRUE(self.WaitClosed());
  });
}

TEST_F(SAMStreamTest, ConnectErrors) {
  Drive([&] {
    Client ctl(port);
    const std::string keys = CreateSession(ctl, "s", "STREAM");
    ASSERT_FALSE(keys.empty());
    struct Case {
      std::string line, reply;
    };
    // Refused CONNECTs answer with STREAM STATUS, refused FORWARDs with SESSION STATUS. The fresh
    // keys make a well-formed destination that has no LeaseSet to be found, unlike nobody.i2p and
    // garbage, which don't resolve to a destination at all. Port 70000 is numeric but above 65535,
    // so it gets past the check that stops 12a.
    const std::vector<Case> cases = {
        {"STREAM CONNECT ID=s DESTINATION=" + PublicOf(keys),
         "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"Can't connect to myself\"\n"},
        {"STREAM CONNECT ID=s DESTINATION=nobody.i2p", "STREAM STATUS RESULT=INVALID_KEY\n"},
        {"STREAM CONNECT ID=s DESTINATION=garbage", "STREAM STATUS RESULT=INVALID_KEY\n"},
        {"STREAM CONNECT ID=s DESTINATION=" + desttest::NewDestinationKeys().GetPublic()->ToBase64(),
         "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"LeaseSet not found\"\n"},
        {"STREAM FORWARD ID=s PORT=12a", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Port must be numeric\"\n"},
        {"STREAM FORWARD ID=s PORT=70000", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Invalid port\"\n"},
        {"STREAM FORWARD ID=s", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"PORT is missing\"\n"},
        {"STREAM FORWARD ID=s PORT=1 HOST=nohost", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Invalid IP Address in HOST\"\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // Each case needs its own connection because the bridge closes it after the error; the
      // session lives on through ctl.
      Client cl(port);
      ASSERT_EQ(cl.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
      EXPECT_EQ(cl.Command(c.line), c.reply);
      EXPECT_TRUE(cl.WaitClosed());
    }
    // a connection with a role takes no second one
    Client acc(port);
    ASSERT_EQ(acc.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    ASSERT_EQ(acc.Command("STREAM ACCEPT ID=s"), "STREAM STATUS RESULT=OK\n");
    EXPECT_EQ(acc.Command("STREAM ACCEPT ID=s"), "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Socket already in use\"\n");
    // a forward while an accept is installed
    Client fwd(port);
    ASSERT_EQ(fwd.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    // Despite its name, fwd is the accepting side here, and fwd2 is the one that asks to forward.
    ASSERT_EQ(fwd.Command("STREAM ACCEPT ID=s"), "STREAM STATUS RESULT=OK\n");
    Client fwd2(port);
    ASSERT_EQ(fwd2.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    EXPECT_EQ(fwd2.Command("STREAM FORWARD ID=s PORT=1"),
              "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Already accepting\"\n");
  });
}

TEST_F(SAMStreamTest, AcceptQueueHandsStreamsOnInOrder) {
  std::vector<std::shared_ptr<i2p::stream::Stream>> outs;
  // stage passes the turn between the two threads: the application raises it to 1 and 2 to ask for
  // a stream, and 3 means it reached its end without an ASSERT returning early.
  std::atomic<int> stage{0};
  std::string srvKeys;
  e2etest::AsyncTask app([&] {
    Client ctl(port);
    srvKeys = CreateSession(ctl, "srv", "STREAM");
    ASSERT_FALSE(srvKeys.empty());
    std::vector<std::unique_ptr<Client>> acc;
    // Three acceptors for two streams: the first is installed, the others queue behind it, and the
    // third is still waiting at the end.
    for (int i = 0; i < 3; i++) {
      acc.push_back(std::make_unique<Client>(port));
      ASSERT_EQ(acc.back()->Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
      ASSERT_EQ(acc.back()->Command("STREAM ACCEPT ID=srv"), "STREAM STATUS RESULT=OK\n");
    }
    stage = 1;  // the loop now opens two streams, one after the other
    const std::string a = p.a->GetIdentity()->ToBase64() + "\n";
    EXPECT_EQ(acc[0]->ReadLine(), a);
    // The second stream is asked for only once the first acceptor has its peer line, so the order
    // of arrival is certain.
    stage = 2;
    EXPECT_EQ(acc[1]->ReadLine(), a);
    EXPECT_EQ(acc[0]->Read(5), "hello");
    EXPECT_EQ(acc[1]->Read(5), "hello");
    stage = 3;
  });
  auto open = [&] {
    auto hash = SessionHash("srv");
    p.a->CreateStream(
        [&](std::shared_ptr<i2p::stream::Stream> s) {
          if (!s) return;
          s->Send(reinterpret_cast<const uint8_t*>("hello"), 5);
          // Runs on the test's thread while it drives the loop, so outs needs no lock. Holding the
          // stream keeps it until the Close at the end.
          outs.push_back(s);
        },
        hash);
  };
  // app.Done() ends the wait early when the application gave up on a failed ASSERT and will never
  // raise stage.
  ASSERT_TRUE(RunUntil([&] { return stage >= 1 || app.Done(); }));
  open();
  ASSERT_TRUE(RunUntil([&] { return stage >= 2 || app.Done(); }));
  open();
  EXPECT_TRUE(RunUntil([&] { return app.Done(); }, std::chrono::seconds(60)));
  app.Join();
  EXPECT_EQ(stage, 3);
  for (auto& s : outs) s->Close();
}

TEST_F(SAMStreamTest, FullAcceptQueueRefusesThe51st) {
  // the queue's 3 s at the real pace: a loaded machine takes longer than 0.3 s for 51 accepts
  streamtest::ScaledClock realPace(1);
  LogCapture log("info");
  Drive([&] {
    Client ctl(port);
    ASSERT_FALSE(CreateSession(ctl, "q", "STREAM").empty());
    // all at once: the queue's 3 s run ten times faster here
    std::vector<std::unique_ptr<Client>> waiting;
    // The bound is inclusive: with a limit of 50 this opens 51 connections, one to be the
    // installed acceptor and 50 to fill the queue. The connection named last is then the 51st to
    // queue.
    for (size_t i = 0; i <= i2p::client::SAM_MAX_ACCEPT_QUEUE_SIZE; i++) {
      waiting.push_back(std::make_unique<Client>(port));
      ASSERT_EQ(waiting.back()->Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    }
    Client last(port);
    ASSERT_EQ(last.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    // All the accepts are sent before any reply is read, so no round trip per client eats into the
    // time the queue keeps its entries.
    for (auto& w : waiting) ASSERT_TRUE(w->Send("STREAM ACCEPT ID=q\n"));
    for (auto& w : waiting) ASSERT_EQ(w->ReadLine(), "STREAM STATUS RESULT=OK\n");
    EXPECT_EQ(last.Command("STREAM ACCEPT ID=q"), "STREAM STATUS RESULT=I2P_ERROR MESSAGE=\"Already accepting\"\n");
    EXPECT_TRUE(last.WaitClosed());
  });
  EXPECT_EQ(log.Count("SAM: Session q accept queue is full 50"), 1);
}

TEST_F(SAMStreamTest, ForwardConnectsBackToTheApplicationsListener) {
  e2etest::Listener target;
  std::shared_ptr<i2p::stream::Stream> out;
  std::atomic<bool> installed{false}, replied{false};
  e2etest::AsyncTask app([&] {
    Client ctl(port);
    ASSERT_FALSE(CreateSession(ctl, "f", "STREAM").empty());
    Client fwd(port);
    ASSERT_EQ(fwd.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    // no HOST: back to the address this connection comes from
    ASSERT_EQ(fwd.Command("STREAM FORWARD ID=f PORT=" + std::to_string(target.Port())), "STREAM STATUS RESULT=OK\n");
    installed = true;
    auto s = target.Accept();
    ASSERT_TRUE(s.Valid());
    std::string got;
    ASSERT_TRUE(s.ReadUntil(got, "request"));
    // An exact match: the forwarded connection starts with the peer's destination line, and the
    // stream's data follows with nothing in between.
    EXPECT_EQ(got, p.a->GetIdentity()->ToBase64() + "\nrequest");
    ASSERT_TRUE(s.Send("reply"));
    // the session lives as long as its control connection
    for (int i = 0; i < 3000 && !replied; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(RunUntil([&] { return installed || app.Done(); }));
  p.a->CreateStream(
      [&](std::shared_ptr<i2p::stream::Stream> s) {
        out = s;
        if (s) s->Send(reinterpret_cast<const uint8_t*>("request"), 7);
      },
      SessionHash("f"));
  streamtest::Reader r;
  bool reading = false;
  // The condition also does work: it starts the reader once the stream exists, with reading making
  // sure that happens once, and it sets replied when the five bytes are in, which lets the
  // application finish and drop the session.
  EXPECT_TRUE(RunUntil([&] {
    if (out && !reading) {
      reading = true;
      r.stream = out;
      r.Next();
    }
    if (r.data.size() >= 5) replied = true;
    return app.Done() && r.data.size() >= 5;
  }));
  app.Join();
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "reply");
  // the pending receive ends before the reader goes
  if (out) out->Terminate();
  // The reader is a local that the receive still refers to, so the loop runs until it reports
  // done. If reading never began, the wait ends at once.
  p.net.RunUntil([&] { return r.done || !reading; }, std::chrono::seconds(5));
}

TEST_F(SAMStreamTest, ALargeReplyClosedRightAfterSendingArrivesWholeThenEndOfFile) {
  const std::string reply = RandomBytes(4 << 20);
  std::atomic<bool> accepting{false};
  // got and closed are plain variables written by the application's thread; they may be read here
  // only after app.Join().
  std::string got;
  bool closed = false;
  e2etest::AsyncTask app([&] {
    Client ctl(port);
    ASSERT_FALSE(CreateSession(ctl, "big", "STREAM").empty());
    Client acc(port, 60000);
    ASSERT_EQ(acc.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    ASSERT_TRUE(acc.Send("STREAM ACCEPT ID=big SILENT=true\n"));
    accepting = true;
    closed = acc.ReadToEnd(got);
  });
  // SILENT: no OK line; the acceptor is there once the command was read
  ASSERT_TRUE(RunUntil([&] {
    auto s = bridge->FindSession("big");
    // The session is null until the bridge has created it, so both conditions are polled together.
    return s && s->GetLocalDestination()->IsAcceptingStreams();
  }));
  std::shared_ptr<i2p::stream::Stream> out;
  p.a->CreateStream(
      [&](std::shared_ptr<i2p::stream::Stream> s) {
        out = s;
        if (!s) return;
        s->Send(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        // The close is requested while the 4,194,304 bytes are still on their way, so the bridge
        // has to deliver all of them before it ends the application's connection.
        s->AsyncClose();
      },
      SessionHash("big"));
  EXPECT_TRUE(RunUntil([&] { return app.Done(); }, std::chrono::seconds(120)));
  app.Join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply);
}

}  // namespace
