// The BOB command channel on loopback: the transcript of every command from an independent
// line client (tests/libzorv_client/bob/bob_client.py) byte for byte, long listings, plain
// tunnels between two BOB destinations (socket clients and nc), lookups and pings over the
// pipe with the scaled time-out.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <thread>

#include "BOBTestUtil.h"
#include "util/LogCapture.h"

namespace {

using bobtest::Client;

class BOBChannelTest : public bobtest::ChannelFixture {
 protected:
  // A command and its reply line.
  static std::string Cmd(Client& c, const std::string& line) { return c.Command(line); }
  // Starts a plain tunnel under the nickname with fresh keys; its public destination.
  std::string StartTunnel(Client& c, const std::string& nick, const std::vector<std::string>& settings) {
    if (Cmd(c, "setnick " + nick) != "OK Nickname set to " + nick + "\n") return "";
    const std::string dest = Cmd(c, "newkeys");
    if (dest.rfind("OK ", 0) != 0) return "";
    for (const auto& s : settings)
      if (Cmd(c, s).rfind("OK", 0) != 0) return "";
    if (Cmd(c, "start") != "OK Tunnel starting\n") return "";
    return dest.substr(3, dest.size() - 4);
  }
  std::shared_ptr<i2p::client::ClientDestination> Local(const std::string& nick) {
    auto d = channel->FindRegisteredDestination(nick);
    return d ? d->GetLocalDestination() : nullptr;
  }
  static std::string B32(const i2p::data::IdentHash& h) { return h.ToBase32() + ".b32.i2p"; }
};

TEST_F(BOBChannelTest, TranscriptOfEveryCommand) {
  NEED_PROGRAMS("/usr/bin/python3");
  const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 0, true);
  e2etest::Listener busy;
  i2p::data::IdentHash unknown;
  RAND_bytes(unknown.data(), 32);
  e2etest::TempDir dir("bob-transcript");
  const std::string log = dir / "client.log";
  zorv_test::ChildProcess client(
      {"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/libzorv_client/bob/bob_client.py",
       std::to_string(port), std::string(ZORV_SOURCE_DIR) + "/tests/libzorv_client/bob/transcript.txt",
       "KEYS=" + keys.ToBase64(), "DEST=" + keys.GetPublic()->ToBase64(), "BADKEYS=" + keys.ToBase64().substr(0, 300),
       "BUSY=" + std::to_string(busy.Port()), "UNKNOWNB32=" + B32(unknown)},
      log);
  EXPECT_TRUE(RunUntil([&] { return !client.Running(); }, std::chrono::seconds(60)));
  client.Stop();
  const std::string out = e2etest::ReadFile(log);
  EXPECT_EQ(out.find("fail "), std::string::npos) << out;
  EXPECT_NE(out.find(" 0 failed"), std::string::npos) << out;
  // the tunnel was cleared: its destination is gone from the registry
  EXPECT_TRUE(channel->GetDestinations().empty());
}

TEST_F(BOBChannelTest, LongListingEndsWithItsOkLine) {
  for (int i = 0; i < 40; i++)
    channel->RegisterDestination(
        "tunnel" + std::to_string(100 + i),
        std::make_shared<i2p::client::BOBDestination>(nullptr, "tunnel" + std::to_string(100 + i), "127.0.0.1",
                                                      "127.0.0.1", 1000 + i, 2000 + i, i % 2));
  Drive([&] {
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    ASSERT_EQ(Cmd(c, "setnick mine"), "OK Nickname set to mine\n");
    ASSERT_TRUE(c.Send("list\n"));
    for (int i = 0; i < 40; i++) {
      SCOPED_TRACE(i);
      const std::string line = c.ReadLine();
      EXPECT_EQ(line.rfind("DATA NICKNAME: tunnel" + std::to_string(100 + i) + " STARTING: true", 0), 0u) << line;
      EXPECT_NE(line.find(" INPORT: " + std::to_string(1000 + i) + " "), std::string::npos);
    }
    EXPECT_EQ(c.ReadLine().rfind("DATA NICKNAME: mine STARTING: false", 0), 0u);
    EXPECT_EQ(c.ReadLine(), "OK Listing done\n");
    EXPECT_EQ(Cmd(c, "status tunnel139").rfind("OK DATA NICKNAME: tunnel139 ", 0), 0u);
  });
}

TEST_F(BOBChannelTest, LinesUpToTheBufferAndBeyond) {
  LogCapture log("debug");
  Drive([&] {
    {
      Client c(port);
      ASSERT_TRUE(Greeted(c));
      // 1024 characters and the newline fit
      EXPECT_EQ(Cmd(c, "setnick " + std::string(1016, 'n')), "OK Nickname set to " + std::string(1016, 'n') + "\n");
      EXPECT_EQ(Cmd(c, "help quit"), "OK quit - Quits this session with BOB.\n");
    }
    {
      Client c(port);
      ASSERT_TRUE(Greeted(c));
      ASSERT_TRUE(c.Send(std::string(1025, 'x')));
      EXPECT_TRUE(c.WaitClosed());
    }
    // the channel goes on
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    EXPECT_EQ(Cmd(c, "zap"), "");
  });
  EXPECT_GE(log.Count("BOB: Command channel read error: "), 1);
  EXPECT_EQ(log.Count("BOB: Unknown command x"), 0);
}

TEST_F(BOBChannelTest, InboundTunnelReachesOutboundTunnel) {
  e2etest::Listener server;
  std::string serverDest, clientDest;
  uint16_t inport = 0;
  {
    // a free port for the inbound tunnel
    e2etest::Listener probe;
    inport = probe.Port();
  }
  Drive([&] {
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    serverDest = StartTunnel(c, "server", {"outhost 127.0.0.1", "outport " + std::to_string(server.Port())});
    ASSERT_FALSE(serverDest.empty());
    Client d(port);
    ASSERT_TRUE(Greeted(d));
    clientDest = StartTunnel(d, "client", {"inport " + std::to_string(inport)});
    ASSERT_FALSE(clientDest.empty());
  });
  // an empty in-host keeps the listener on loopback
  auto in = channel->FindRegisteredDestination("client")->GetInboundTunnel();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->GetLocalEndpoint().address().to_string(), "127.0.0.1");
  ASSERT_TRUE(Published(Local("server")));
  ASSERT_TRUE(Published(Local("client")));
  i2p::data::IdentityEx serverId;
  ASSERT_GT(serverId.FromBase64(serverDest), 0u);
  std::string got, reply;
  Drive([&] {
    auto app = e2etest::Socket::Connect(inport);
    ASSERT_TRUE(app.Valid());
    // the address, CR LF and a request in one write
    ASSERT_TRUE(app.Send(B32(serverId.GetIdentHash()) + "\r\nGET / HTTP/1.0\r\n\r\n"));
    auto s = server.Accept();
    ASSERT_TRUE(s.Valid());
    ASSERT_TRUE(s.ReadUntil(got, "\r\n\r\n"));
    ASSERT_TRUE(s.Send("HTTP/1.0 200 OK\r\n\r\nhello"));
    s.Close();
    app.ReadToEnd(reply);
  });
  // not quiet: the caller's destination comes first
  EXPECT_EQ(got, clientDest + "\nGET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhello");
}

TEST_F(BOBChannelTest, QuietOutboundAndBadAddressLinesWithNc) {
  NEED_PROGRAMS("nc", "timeout");
  e2etest::Listener server;
  uint16_t inport = 0;
  {
    e2etest::Listener probe;
    inport = probe.Port();
  }
  std::string serverDest;
  Drive([&] {
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    ASSERT_EQ(Cmd(c, "setnick quietserver"), "OK Nickname set to quietserver\n");
    ASSERT_EQ(Cmd(c, "quiet"), "OK Quiet set\n");
    serverDest = StartTunnel(c, "quietserver", {"outhost 127.0.0.1", "outport " + std::to_string(server.Port())});
    ASSERT_FALSE(serverDest.empty());
    Client d(port);
    ASSERT_TRUE(Greeted(d));
    ASSERT_FALSE(StartTunnel(d, "ncclient", {"inhost 127.0.0.1", "inport " + std::to_string(inport)}).empty());
  });
  ASSERT_TRUE(Published(Local("quietserver")));
  ASSERT_TRUE(Published(Local("ncclient")));
  i2p::data::IdentityEx serverId;
  ASSERT_GT(serverId.FromBase64(serverDest), 0u);
  e2etest::TempDir dir("bob-nc");
  e2etest::WriteFile(dir / "in.txt", B32(serverId.GetIdentHash()) + "\nping over nc\n");
  std::string got;
  LogCapture log("debug");
  Drive([&] {
    // nc sends the file and keeps its side open while the answer comes (a half-close from
    // the application ends the relay)
    e2etest::AsyncTask nc([&] {
      zorv_test::RunCommand("(cat " + (dir / "in.txt") + "; sleep 2) | timeout 20 nc -q 1 127.0.0.1 " +
                                std::to_string(inport) + " > " + (dir / "out.txt"),
                            30);
    });
    auto s = server.Accept();
    ASSERT_TRUE(s.Valid());
    ASSERT_TRUE(s.ReadUntil(got, "ping over nc\n"));
    ASSERT_TRUE(s.Send("pong over nc\n"));
    s.Close();
    nc.Join();
    // 1024 bytes without a newline, and a name that resolves nowhere: closed
    for (const std::string& bad : {std::string(1024, 'a'), std::string("nonexistent.i2p\n")}) {
      auto app = e2etest::Socket::Connect(inport);
      ASSERT_TRUE(app.Valid());
      ASSERT_TRUE(app.Send(bad));
      std::string rest;
      EXPECT_TRUE(app.ReadToEnd(rest));
      EXPECT_EQ(rest, "");
    }
  });
  // quiet: no destination line before the data
  EXPECT_EQ(got, "ping over nc\n");
  EXPECT_EQ(e2etest::ReadFile(dir / "out.txt"), "pong over nc\n");
  EXPECT_GE(log.Count("BOB: Missing inbound address"), 1);
  EXPECT_GE(log.Count("BOB: Address nonexistent.i2p not found"), 1);
}

TEST_F(BOBChannelTest, LookupsAndPings) {
  LogCapture log("debug");
  const std::string a = B32(p.a->GetIdentHash()), b = B32(p.b->GetIdentHash());
  // a published destination that does not answer pings
  i2p::util::Mapping quiet;
  quiet.Insert(i2p::client::I2CP_PARAM_STREAMING_ANSWER_PINGS, "false");
  auto silent = std::make_shared<streamtest::TapDestination>(p.net.io, desttest::NewDestinationKeys(), true, &quiet);
  silent->keepPackets = false;
  silent->Start();
  p.Attach(silent);
  ASSERT_TRUE(p.Published(silent));
  Drive([&] {
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    ASSERT_FALSE(StartTunnel(c, "pinger", {"outhost 127.0.0.1", "outport 9"}).empty());
  });
  ASSERT_TRUE(Published(Local("pinger")));
  Drive([&] {
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    // a session with no running tunnel asks through the shared destination, which has none here
    ASSERT_EQ(Cmd(c, "getnick pinger"), "OK Nickname set to pinger\n");
    EXPECT_EQ(Cmd(c, "lookup " + b), "OK " + p.b->GetIdentity()->ToBase64() + "\n");
    // known now: answered at once
    EXPECT_EQ(Cmd(c, "lookup " + b), "OK " + p.b->GetIdentity()->ToBase64() + "\n");
    EXPECT_EQ(Cmd(c, "lookuplocal " + b), "ERROR Local LeaseSet Not found\n");
    i2p::data::IdentHash nobody;
    RAND_bytes(nobody.data(), 32);
    EXPECT_EQ(Cmd(c, "lookup " + B32(nobody)), "ERROR LeaseSet Not found\n");
    const std::string pong = Cmd(c, "ping " + b);
    EXPECT_EQ(pong.rfind("OK pong from " + b + ": time=", 0), 0u) << pong;
    EXPECT_EQ(pong.substr(pong.size() - 4), " ms\n");
    // two sessions ping through the same destination at once: each gets its own pong
    Client d(port);
    ASSERT_TRUE(Greeted(d));
    ASSERT_EQ(Cmd(d, "getnick pinger"), "OK Nickname set to pinger\n");
    ASSERT_TRUE(c.Send("ping " + a + "\n"));
    ASSERT_TRUE(d.Send("ping " + b + "\n"));
    const std::string pc = c.ReadLine(), pd = d.ReadLine();
    EXPECT_EQ(pc.rfind("OK pong from " + a + ": time=", 0), 0u) << pc;
    EXPECT_EQ(pd.rfind("OK pong from " + b + ": time=", 0), 0u) << pd;
    // the older ping waits for a destination that does not answer: the pong of the newer one
    // is not its answer, and its time-out leaves the newer one alone
    ASSERT_EQ(Cmd(c, "lookup " + B32(silent->GetIdentHash())), "OK " + silent->GetIdentity()->ToBase64() + "\n");
    ASSERT_TRUE(c.Send("ping " + B32(silent->GetIdentHash()) + "\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(d.Send("ping " + b + "\n"));
    const std::string pd2 = d.ReadLine(), pc2 = c.ReadLine();
    EXPECT_EQ(pd2.rfind("OK pong from " + b + ": time=", 0), 0u) << pd2;
    EXPECT_EQ(pc2, "ERROR timeout\n");
  });
  // no pong: the time-out, on the destinations' timer scale
  p.pipe.faults.blocked = true;
  std::chrono::steady_clock::duration took{};
  Drive([&] {
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    ASSERT_EQ(Cmd(c, "getnick pinger"), "OK Nickname set to pinger\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Cmd(c, "ping " + b), "ERROR timeout\n");
    took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Cmd(c, "help ping"),
              "OK ping <I2P_HOSTNAME> - Send ping to I2P Hostname. Responds with pong or timeout.\n");
  });
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(took, std::chrono::milliseconds(i2p::client::BOB_PING_TIMEOUT / streamtest::kTimeScale / 2));
  EXPECT_EQ(log.Count("BOB: Pong not received after 8000 millliseconds"), 2);
  p.net.Stop(silent);
}

TEST_F(BOBChannelTest, ProxyKindsListenAndStopWithTheTunnel) {
  struct Case {
    std::string kind, type;
  };
  const std::vector<Case> cases = {{"socks", "SOCKS"}, {"httpproxy", "HTTPPROXY"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    uint16_t inport;
    {
      e2etest::Listener probe;
      inport = probe.Port();
    }
    const std::string nick = "proxy" + k.kind;
    Drive([&] {
      Client c(port);
      ASSERT_TRUE(Greeted(c));
      ASSERT_EQ(Cmd(c, "settunneltype " + k.kind).rfind("OK tunnel type set to ", 0), 0u);
      ASSERT_FALSE(StartTunnel(c, nick, {"inport " + std::to_string(inport)}).empty());
      // the proxy runs on the tunnel's destination; its listener is on loopback
      const std::string status =
          "OK DATA NICKNAME: " + nick +
          " STARTING: true RUNNING: false STOPPING: false KEYS: true QUIET: false INPORT: " + std::to_string(inport) +
          " INHOST: not_set OUTPORT: not_set OUTHOST: not_set PROXYTYPE: " + k.type + " PROXYSTART: true\n";
      EXPECT_EQ(Cmd(c, "status " + nick), status);
      EXPECT_TRUE(e2etest::Socket::Connect(inport, 2000).Valid());
      EXPECT_EQ(Cmd(c, "stop"), "OK Tunnel stopping\n");
      const std::string after = Cmd(c, "status " + nick);
      EXPECT_NE(after.find(" PROXYTYPE:  PROXYSTART: false\n"), std::string::npos) << after;
    });
    EXPECT_FALSE(channel->FindProxy(nick).first);
    EXPECT_FALSE(e2etest::Socket::Connect(inport, 2000).Valid());
  }
}

TEST_F(BOBChannelTest, ReloadLeavesRunningTunnelsAlone) {
  Drive([&] {
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    ASSERT_FALSE(StartTunnel(c, "kept", {"outhost 127.0.0.1", "outport 9"}).empty());
  });
  auto local = Local("kept");
  ASSERT_TRUE(local);
  EXPECT_GE(local->GetUseCount(), 1);
  p.net.io.stop();
  i2p::client::context.Reload();
  EXPECT_EQ(i2p::client::context.FindLocalDestination(local->GetIdentHash()), local);
  Drive([&] {
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    EXPECT_EQ(Cmd(c, "status kept").rfind("OK DATA NICKNAME: kept STARTING: false RUNNING: true ", 0), 0u);
    // clear hands the destination back to the manager
    ASSERT_EQ(Cmd(c, "getnick kept"), "OK Nickname set to kept\n");
    ASSERT_EQ(Cmd(c, "clear"), "OK cleared\n");
  });
  EXPECT_FALSE(channel->FindRegisteredDestination("kept"));
}

TEST_F(BOBChannelTest, NoLocalDestinationWithoutTunnelOrSharedOne) {
  // the manager here has its shared destination: without it, lookups have none to go through
  p.net.io.stop();
  i2p::client::context.Stop();
  Drive([&] {
    Client c(port);
    ASSERT_TRUE(Greeted(c));
    const std::string b = B32(p.b->GetIdentHash());
    EXPECT_EQ(Cmd(c, "lookup " + b), "ERROR No local destination\n");
    EXPECT_EQ(Cmd(c, "ping " + b), "ERROR No local destination\n");
  });
  i2p::client::context.Start();
}

}  // namespace
