// The SAM bridge as with sam.singlethread=false: every session's destination runs on its own
// thread while the bridge's loop runs the connections. Twenty connections at once open
// streams (to a destination of the pipe and from one session to another), accept them, and
// send and receive datagrams, for ZORV_STRESS_SECONDS (default 2). Every byte that comes back
// must be the one sent; scripts/tsan.sh runs this with ThreadSanitizer, where any report of a
// race fails it.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <list>
#include <set>
#include <thread>

#include "SAMTestUtil.h"
#include "destination/Datagram.h"

namespace {

using samtest::Client;
using samtest::Value;

std::chrono::seconds StressDuration() {
  const char* env = std::getenv("ZORV_STRESS_SECONDS");
  const int s = env ? std::atoi(env) : 0;
  return std::chrono::seconds(s > 0 ? s : 2);
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(s.data()), int(n));
  return s;
}

// Echoes a stream of b back to its sender until the sender closes it (b's loop only).
struct StreamEcho : std::enable_shared_from_this<StreamEcho> {
  std::shared_ptr<i2p::stream::Stream> stream;
  uint8_t buf[16384];
  void Next() {
    stream->AsyncReceive(
        boost::asio::buffer(buf, sizeof(buf)),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          if (n) self->stream->Send(self->buf, n);
          if (ec && ec != boost::asio::error::timed_out) {
            self->stream->Close();
            return;
          }
          self->Next();
        },
        60);
  }
};

class SAMThreadsTest : public samtest::BridgeFixture {
 protected:
  bool SingleThread() const override { return false; }
};

TEST_F(SAMThreadsTest, ConnectAcceptAndDatagramsOnTwentyConnections) {
  // b echoes streams and repliable datagrams back to where they came from
  std::list<std::shared_ptr<StreamEcho>> echoes;
  p.b->AcceptStreams([&echoes](std::shared_ptr<i2p::stream::Stream> s) {
    if (!s) return;
    auto e = std::make_shared<StreamEcho>();
    e->stream = s;
    echoes.push_back(e);
    e->Next();
  });
  auto bd = p.b->CreateDatagramDestination();
  bd->SetReceiver(
      [dd = bd.get()](const i2p::data::IdentityEx& from, uint16_t, uint16_t, const uint8_t* buf, size_t len,
           const i2p::util::Mapping*) { dd->SendDatagramTo(buf, len, from.GetIdentHash()); },
      0);
  const std::string b = p.b->GetIdentity()->ToBase64();

  constexpr int kToB = 6, kAcceptors = 6, kToSrv = 4;  // with four control connections: twenty
  std::atomic<bool> ready{false}, stop{false}, failed{false};
  std::atomic<int> roundTripsToB{0}, roundTripsToSrv{0}, accepted{0}, datagramsBack{0}, mismatches{0};
  std::string srvPub;
  auto mismatch = [&](const std::string& what) {
    mismatches++;
    ADD_FAILURE() << what;
  };
  std::vector<std::unique_ptr<e2etest::AsyncTask>> apps;
  // the control connections: three stream sessions and a datagram session, which sends to b
  // and reads what b sends back until the end
  e2etest::AsyncTask control([&] {
    Client cli(port), cli2(port), srv(port), dg(port, 3000);
    const std::string srvKeys = CreateSession(srv, "srv", "STREAM");
    if (CreateSession(cli, "cli", "STREAM").empty() || CreateSession(cli2, "cli2", "STREAM").empty() ||
        srvKeys.empty() || CreateSession(dg, "dg", "DATAGRAM").empty()) {
      failed = true;
      ADD_FAILURE() << "sessions";
      return;
    }
    srvPub = PublicOf(srvKeys);
    ready = true;
    std::set<std::string> sent;
    for (int i = 0; !stop; i++) {
      const std::string payload = "datagram " + std::to_string(i) + " " + RandomBytes(200);
      sent.insert(payload);
      if (!dg.Send("DATAGRAM SEND DESTINATION=" + b + " SIZE=" + std::to_string(payload.size()) + "\n" + payload))
        break;
      const std::string line = dg.ReadLine();
      if (line.empty()) continue;  // lost on the way: the next one
      const std::string size = Value(line, "SIZE");
      if (line.rfind("DATAGRAM RECEIVED DESTINATION=" + b + " ", 0) != 0 || size.empty()) {
        mismatch("datagram line " + line.substr(0, 60));
        break;
      }
      // a late echo of an earlier one may come first: any one sent, whole, once
      if (!sent.erase(dg.Read(std::stoul(size))))
        mismatch("datagram payload");
      else
        datagramsBack++;
    }
    EXPECT_EQ(cli.Command("PING end"), "PONG end\n");
    EXPECT_EQ(srv.Command("PING end"), "PONG end\n");
  });
  auto waitReady = [&] {
    while (!ready && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ready.load();
  };
  // connections that open streams, send a block and read it back, over and over
  auto connector = [&](const std::string& id, bool toSrv) {
    if (!waitReady()) return;
    while (!stop) {
      Client c(port, 3000);
      if (c.Hello() != "HELLO REPLY RESULT=OK VERSION=3.3\n") {
        mismatch("hello");
        return;
      }
      const std::string to = toSrv ? srvPub : b;
      const std::string block = RandomBytes(toSrv ? 4096 : 16384);
      if (!c.Send("STREAM CONNECT ID=" + id + " DESTINATION=" + to + "\n" + block)) continue;
      const std::string status = c.ReadLine();
      if (status != "STREAM STATUS RESULT=OK\n") {
        // the sessions' acceptors come and go: a refused or timed-out connect is tried again
        if (!status.empty() && status.rfind("STREAM STATUS RESULT=", 0) != 0) mismatch("status " + status);
        continue;
      }
      const std::string back = c.Read(block.size());
      if (back.size() < block.size()) continue;  // no acceptor took it in time
      if (back != block) {
        mismatch("stream bytes");
        return;
      }
      (toSrv ? roundTripsToSrv : roundTripsToB)++;
    }
  };
  // connections that take streams of srv and echo them until the other side closes
  auto acceptor = [&] {
    if (!waitReady()) return;
    while (!stop) {
      Client c(port, 1000);
      if (c.Hello() != "HELLO REPLY RESULT=OK VERSION=3.3\n") {
        mismatch("hello");
        return;
      }
      const std::string status = c.Command("STREAM ACCEPT ID=srv");
      if (status != "STREAM STATUS RESULT=OK\n") {
        // once the run stops, the control connections close and their sessions with them: an
        // ACCEPT sent just then finds no session "srv"
        if (!status.empty() && !stop) mismatch("accept " + status);
        continue;
      }
      // the queued ones age out and are closed: then another ACCEPT
      std::string from;
      while (!stop && from.empty() && !c.Closed()) from = c.ReadLine();
      if (from.empty()) continue;
      if (from.size() < 500 || from.back() != '\n') {
        mismatch("destination line");
        return;
      }
      accepted++;
      for (;;) {
        const std::string chunk = c.Read(4096);
        if (chunk.empty() || !c.Send(chunk)) break;
      }
    }
  };
  for (int i = 0; i < kToB; i++) apps.push_back(std::make_unique<e2etest::AsyncTask>([&] { connector("cli", false); }));
  for (int i = 0; i < kToSrv; i++) apps.push_back(std::make_unique<e2etest::AsyncTask>([&] { connector("cli2", true); }));
  for (int i = 0; i < kAcceptors; i++) apps.push_back(std::make_unique<e2etest::AsyncTask>(acceptor));

  ASSERT_TRUE(RunUntil([&] { return ready || failed || control.Done(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(ready);
  // the four sessions' destinations run on loops of their own, not on the bridge's
  ASSERT_FALSE(bridge->IsSingleThread());
  const auto sessions = bridge->GetSessions();
  EXPECT_EQ(sessions.size(), 4u);
  for (const auto& s : sessions) {
    auto d = s->GetLocalDestination();
    ASSERT_TRUE(d);
    EXPECT_NE(&d->GetService(), &p.net.io);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + StressDuration();
  // the whole stress time, and on until every kind of traffic has gone round once (new
  // incoming sessions of one destination are taken at most one per 200 ms, so a loaded machine
  // can spend the first seconds on the first streams)
  RunUntil([&] {
    return mismatches > 0 || (std::chrono::steady_clock::now() >= end && roundTripsToB > 0 && roundTripsToSrv > 0 &&
                              accepted > 0 && datagramsBack > 0);
  }, StressDuration() + std::chrono::seconds(30));
  stop = true;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(RunUntil([&] {
    for (auto& a : apps)
      if (!a->Done()) return false;
    return control.Done();
  }, std::chrono::seconds(60)));
  for (auto& a : apps) a->Join();
  control.Join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(roundTripsToB, 0);
  EXPECT_GT(roundTripsToSrv, 0);
  EXPECT_GT(accepted, 0);
  EXPECT_GT(datagramsBack, 0);
  // the bridge still takes new connections
  Drive([&] {
    Client c(port);
    EXPECT_EQ(c.Hello(), "HELLO REPLY RESULT=OK VERSION=3.3\n");
    EXPECT_EQ(c.Command("PING after"), "PONG after\n");
  });
  for (auto& e : echoes) e->stream->Terminate();
  std::cout << seconds << " s of traffic: round trips to b " << roundTripsToB << ", to srv " << roundTripsToSrv << ", accepted " << accepted
            << ", datagrams back " << datagramsBack << "\n";
}

}  // namespace
