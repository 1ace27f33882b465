// The DHT on real client destinations joined by the destination tests' stand-in network: a ping
// answered through repliable and raw datagrams, and a get_peers lookup ending in an announce.

#include <gtest/gtest.h>

#include "TestEngine.h"
#include "destination/Datagram.h"
#include "destination/DestinationPair.h"
#include "torrent/TorrentsDHT.h"

namespace {

using namespace i2p::torrents;

// Puts a TorrentsDHT on top of a real client destination and lets two such nodes talk across one
// simulated network. The constructor ties an engine, the DHT and the destination's datagram side
// together. The test then posts Start, the ping, the announce and Stop to p.net.io and drives that
// loop with RunFor or RunUntil, so each result is checked only after the loop has had time to
// deliver the datagrams.
struct DHTOnDestination {
  std::unique_ptr<torrent_test::TestEngine> engine;
  std::shared_ptr<TorrentsDHT> dht;
  DHTOnDestination(desttest::Pair& p, std::shared_ptr<i2p::client::ClientDestination> dest, uint16_t port,
                   const std::string& dir) {
    auto dd = dest->CreateDatagramDestination();
    engine = std::make_unique<torrent_test::TestEngine>(dir, dest->GetIdentHash(), &p.net.io);
    dht = std::make_shared<TorrentsDHT>(*engine, port, "", MakeDestinationDHTLink(dest));
    // the engine's raw receiver: port + 1 goes to the DHT
    std::weak_ptr<TorrentsDHT> weak = dht;
    // The callback holds only a weak pointer, so a datagram arriving after the DHT is gone is
    // dropped.
    dd->SetRawReceiver(
        [weak](uint16_t, uint16_t toPort, const uint8_t* buf, size_t len) {
          auto d = weak.lock();
          // The cast matters at port 65535: the sum is an int, 65536, which no uint16_t can equal,
          // while the cast wraps it to 0.
          if (d && toPort == uint16_t(d->GetPort() + 1)) d->HandleRawDatagram(buf, len);
        },
        0);
  }
};

TEST(DHTDestinationTest, PingAndAnnounceOverDatagrams) {
  desttest::Pair p;
  ASSERT_TRUE(p.Published(p.a));
  ASSERT_TRUE(p.Published(p.b));
  DHTOnDestination a(p, p.a, 7000, p.dir.Path()), b(p, p.b, 8000, p.dir.Path());
  boost::asio::post(p.net.io, [&]() {
    a.dht->Start();
    b.dht->Start();
  });
  p.net.RunFor(std::chrono::milliseconds(20));
  ASSERT_TRUE(a.dht->IsRunning());
  boost::asio::post(p.net.io, [&]() { a.dht->SendPing(p.b->GetIdentHash(), 8000); });
  // Both tables start empty, so one node on each side shows that b added the querier and a added
  // the answerer.
  ASSERT_TRUE(p.net.RunUntil([&] {
    return a.dht->GetRoutingTable()->GetNumNodes() == 1 && b.dht->GetRoutingTable()->GetNumNodes() == 1;
  }));
  EXPECT_TRUE(a.dht->GetRequests().empty()) << "the ping was answered";
  auto nodes = a.dht->GetRoutingTable()->GetAllNodes();
  EXPECT_EQ(nodes[0]->id, b.dht->GetOwnID());
  EXPECT_EQ(nodes[0]->port, 8000);

  InfoHash ih{};
  ih[0] = 0x42;
  auto t = std::make_shared<Torrent>(ih);
  a.engine->Register(t);
  boost::asio::post(p.net.io, [&]() { a.dht->AnnounceTorrent(t); });
  // The time becomes nonzero once an announce is answered, so b's store can be read right after
  // without another wait.
  ASSERT_TRUE(p.net.RunUntil([&] { return t->GetLastDHTAnnounceTime() > 0; }));
  ASSERT_EQ(b.dht->GetTorrents().count(ih), 1u);
  EXPECT_EQ(b.dht->GetTorrents().at(ih)->GetPeers().count(p.a->GetIdentHash()), 1u);
  boost::asio::post(p.net.io, [&]() {
    a.dht->Stop();
    b.dht->Stop();
  });
  p.net.RunFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(a.dht->IsRunning());
}

}  // namespace
