// The DHT between in-process nodes: answers to queries, lookups and announces on a 30-node
// network, the no-answer rules, forged responses and tokens, the caps of the tables, timers on
// the destination's timer scale and the nodes file written at Stop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "DHTTestNet.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "torrent/Bencode.h"
#include "util/FS.h"
#include "util/LogCapture.h"

namespace {

using namespace i2p::torrents;
using namespace dht_test;

using Member = DHTTestNet::Member;

InfoHash RandomHash(std::mt19937& mt) {
  InfoHash h;
  for (auto& b : h) b = uint8_t(mt());
  return h;
}

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void Know(Member& a, Member& b) {
  auto n = std::make_shared<Node>(b.dht->GetOwnID(), b.link->GetIdentHash(), b.dht->GetPort());
  a.dht->GetRoutingTable()->AddNode(n, i2p::util::MonotonicSeconds());
}

bool IsQuery(const Datagram& d, const char* name) {
  auto m = ParseDHTMessage(d.bytes, d.raw);
  return m.kind == 'q' && m.q == name;
}

// A repliable query from a member's link with a chosen id.
void SendQueryAs(Member& from, Member& to, const std::string& q, const std::string& args, uint16_t tid = 0x0101) {
  DHTQueryType type = q == "ping" ? eDHTPing : q == "find_node" ? eDHTFindNode : q == "get_peers" ? eDHTGetPeers
                                                                                                  : eDHTAnnouncePeer;
  std::string msg = EncodeDHTQuery(type, args, tid);
  from.link->SendDatagram(U8(msg), msg.size(), to.link->GetIdentHash(), from.dht->GetPort(), to.dht->GetPort());
}

TEST(DHTTest, AnswersToQueries) {
  DHTTestNet net;
  auto& a = net.AddNode(7000);
  auto& b = net.AddNode(8000);
  auto& c = net.AddNode(9000);
  LogCapture log;

  // ping: a repliable query to the node's port, a raw answer to the sender's port + 1
  a.dht->SendPing(b.link->GetIdentHash(), 8000);
  net.Settle();
  ASSERT_EQ(net.sent.size(), 2u);
  EXPECT_FALSE(net.sent[0].raw);
  EXPECT_EQ(net.sent[0].fromPort, 7000);
  EXPECT_EQ(net.sent[0].toPort, 8000);
  EXPECT_TRUE(net.sent[1].raw);
  EXPECT_EQ(net.sent[1].fromPort, 8000);
  EXPECT_EQ(net.sent[1].toPort, 7001);
  auto q = ParseDHTMessage(net.sent[0].bytes, false);
  auto r = ParseDHTMessage(net.sent[1].bytes, true);
  EXPECT_EQ(r.kind, 'r');
  EXPECT_EQ(r.t, q.t);
  EXPECT_EQ(r.id, b.dht->GetOwnID());
  EXPECT_EQ(b.dht->GetRoutingTable()->GetNumNodes(), 1u) << "the querier is added";
  EXPECT_EQ(a.dht->GetRoutingTable()->GetNumNodes(), 1u) << "the answering node is added";
  EXPECT_TRUE(a.dht->GetRequests().empty());

  // a query whose id does not obey the rule for its sender gets no answer
  net.sent.clear();
  DHTID forged = b.dht->GetOwnID();
  SendQueryAs(c, a, "ping", EncodePingArgs(forged));
  // odd messages: a repliable response, no "y", a repliable announce, a raw ping, a raw error
  SendQueryAs(c, a, "announce_peer", EncodeAnnouncePeerArgs(c.dht->GetOwnID(), DHTID{}, 5));
  std::string resp = EncodeDHTResponse(EncodeIDResponse(c.dht->GetOwnID()), "ab");
  c.link->SendDatagram(U8(resp), resp.size(), a.link->GetIdentHash(), 9000, 7000);
  std::string noY = "d1:ad2:id20:" + std::string(IDView(c.dht->GetOwnID())) + "e1:q4:pinge";
  c.link->SendDatagram(U8(noY), noY.size(), a.link->GetIdentHash(), 9000, 7000);
  std::string rawPing = EncodeDHTQuery(eDHTPing, EncodePingArgs(c.dht->GetOwnID()), 3);
  c.link->SendRawDatagram(U8(rawPing), rawPing.size(), a.link->GetIdentHash(), 9000, 7001);
  std::string err = "d1:eli201e3:erre1:t2:xx1:y1:ee";
  c.link->SendRawDatagram(U8(err), err.size(), a.link->GetIdentHash(), 9000, 7001);
  std::string shortId = "d1:ad2:id3:abce1:q4:ping1:t2:xx1:y1:qe";
  c.link->SendDatagram(U8(shortId), shortId.size(), a.link->GetIdentHash(), 9000, 7000);
  net.Settle();
  EXPECT_EQ(net.Count([&](const Datagram& d) { return d.from == a.link->GetIdentHash(); }), 0u) << "nothing answered";
  // c's table as buckets [0,40) [40,80) [80,inf); a query from a lands a in one of them, and a
  // target two buckets up from a (cyclically) has an empty bucket and an empty successor
  auto* first = c.dht->GetRoutingTable()->GetFirstBucket();
  first->Split(0);
  first->Split(0);
  const uint8_t top = a.dht->GetOwnID()[0];
  DHTID target{};
  target[0] = top >= 0x80 ? 0x00 : top >= 0x40 ? 0x80 : 0x40;
  net.sent.clear();
  SendQueryAs(a, c, "find_node", EncodeFindNodeArgs(a.dht->GetOwnID(), target));
  net.Settle();
  EXPECT_EQ(c.dht->GetRoutingTable()->GetNumNodes(), 1u);
  EXPECT_EQ(net.Count([&](const Datagram& d) { return d.from == c.link->GetIdentHash(); }), 0u);
  // get_peers in the same case: an answer with "id" and "token" only
  net.sent.clear();
  SendQueryAs(a, c, "get_peers", EncodeGetPeersArgs(a.dht->GetOwnID(), target));
  net.Settle();
  ASSERT_EQ(net.sent.size(), 2u);
  auto gp = ParseDHTMessage(net.sent[1].bytes, true);
  EXPECT_EQ(gp.kind, 'r');
  EXPECT_NE(gp.token, 0u);
  EXPECT_TRUE(gp.nodes.empty());
  EXPECT_FALSE(gp.HasValues());
  EXPECT_EQ(net.sent[1].bytes, EncodeDHTResponse(EncodeGetPeersNodesResponse(c.dht->GetOwnID(), "", gp.token),
                                                 ParseDHTMessage(net.sent[0].bytes, false).t));
  auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: Invalid node ID received " + i2p::data::EncodeBase64(forged.data(), 20)),
            1u);
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: Unxpected msg type 114"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: Unexpected query announce_peer"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: Query can't come as raw datagram"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: Error msg received"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: Malformed datagram received"), 1u);
  // the datagram without "y" left no line of its own
  EXPECT_EQ(LogCapture::Count(lines, "TorrentsDHT: Ping query msg received"), 1u);  // only the first ping
}

// A network of n nodes, each knowing `known` others.
struct Network {
  DHTTestNet net;
  std::vector<Member*> nodes;
  std::mt19937 mt{99};
  Network(int n, int known) {
    for (int i = 0; i < n; i++) nodes.push_back(&net.AddNode(uint16_t(6881 + i * 3)));
    for (int i = 0; i < n; i++)
      for (int k = 1; k <= known; k++) Know(*nodes[i], *nodes[(i + k * 7) % n]);
  }
};

// Runs the network, letting the node's unanswered queries (a node whose full bucket refused the
// querier does not answer) time out, until its lookups have nothing left to wait for.
void SettleWithTimeouts(DHTTestNet& net, Member& m) {
  for (int i = 0; i < 2 * DHT_GET_PEERS_ATTEMPTS; i++) {
    net.Settle();
    bool waiting = false;
    for (const auto& [tid, q] : m.dht->GetRequests()) waiting |= q.lookup != nullptr;
    if (!waiting) return;
    AdvanceSeconds(DHT_REQUEST_TIMEOUT + 1);
    m.dht->RunRequests();
  }
}

TEST(DHTTest, LookupsAnnounceAndFindPeers) {
  Network w(30, 6);
  auto& seeder = *w.nodes[0];
  auto& leecher = *w.nodes[17];
  InfoHash ih = RandomHash(w.mt);
  auto seed = std::make_shared<Torrent>(ih);
  seed->SetComplete();
  seeder.engine->Register(seed);

  // no node knows the torrent: the lookup ends in announces to at most 4 token holders at port + 1
  auto seedLookup = seeder.dht->AnnounceTorrent(seed);
  ASSERT_TRUE(seedLookup);
  EXPECT_TRUE(seeder.dht->IsLookupWaiting(seedLookup));
  SettleWithTimeouts(w.net, seeder);
  EXPECT_FALSE(seeder.dht->IsLookupWaiting(seedLookup)) << "only announces of it are left";
  EXPECT_FALSE(seedLookup->gotValues);
  size_t getPeers = w.net.Count([&](const Datagram& d) { return d.from == seeder.link->GetIdentHash() && IsQuery(d, "get_peers"); });
  EXPECT_GT(getPeers, 0u);
  EXPECT_LE(getPeers, size_t(DHT_GET_PEERS_ATTEMPTS));
  size_t announces = 0;
  for (const auto& d : w.net.sent)
    if (d.from == seeder.link->GetIdentHash() && IsQuery(d, "announce_peer")) {
      announces++;
      EXPECT_TRUE(d.raw);
      auto* to = w.net.Find(d.to);
      ASSERT_TRUE(to);
      EXPECT_EQ(d.toPort, uint16_t(to->dht->GetPort() + 1));
    }
  EXPECT_GE(announces, 1u);
  EXPECT_LE(announces, size_t(DHT_MAX_ANNOUNCES));
  EXPECT_GT(seed->GetLastDHTAnnounceTime(), 0u) << "an announce was answered";
  size_t holding = 0;
  for (auto* n : w.nodes) holding += n->dht->GetTorrents().count(ih);
  EXPECT_EQ(holding, announces);

  // the leecher's lookup meets a node holding the seeder and connects to it with the DHT origin
  auto leech = std::make_shared<Torrent>(ih);
  leecher.engine->Register(leech);
  w.net.sent.clear();
  auto leechLookup = leecher.dht->AnnounceTorrent(leech);
  SettleWithTimeouts(w.net, leecher);
  ASSERT_TRUE(leechLookup);
  EXPECT_TRUE(leechLookup->gotValues);
  EXPECT_FALSE(leecher.dht->IsLookupWaiting(leechLookup));
  ASSERT_EQ(leecher.engine->connectRequests.size(), 1u);
  const auto& req = leecher.engine->connectRequests[0];
  EXPECT_EQ(req.origin, ePeerOriginDHT);
  EXPECT_EQ(req.torrent, leech);
  EXPECT_TRUE(req.peers.count(seeder.link->GetIdentHash()));
  // the lookup ended at the values answer: one announce to that node and no get_peers after it
  size_t lastGetPeers = 0, firstAnnounce = SIZE_MAX;
  for (size_t i = 0; i < w.net.sent.size(); i++) {
    const auto& d = w.net.sent[i];
    if (d.from != leecher.link->GetIdentHash()) continue;
    if (IsQuery(d, "get_peers")) lastGetPeers = i;
    if (IsQuery(d, "announce_peer") && firstAnnounce == SIZE_MAX) firstAnnounce = i;
  }
  EXPECT_LT(lastGetPeers, firstAnnounce);
  EXPECT_EQ(w.net.Count([&](const Datagram& d) { return d.from == leecher.link->GetIdentHash() && IsQuery(d, "announce_peer"); }), 1u);

  // a refresh: one lookup per target, each asking at most 8 nodes
  w.net.sent.clear();
  auto& r = *w.nodes[5];
  r.dht->Refresh();
  w.net.Settle();
  size_t findNodes = w.net.Count([&](const Datagram& d) { return d.from == r.link->GetIdentHash() && IsQuery(d, "find_node"); });
  EXPECT_GT(findNodes, 0u);
  EXPECT_LE(findNodes, size_t(DHT_REFRESH_ATTEMPTS) * r.dht->GetRoutingTable()->GetNumBuckets());

  // a find_node lookup for one target starts at the target's bucket and asks at most 8 nodes
  // (a target whose bucket holds nodes: a random one may meet an empty bucket and successor)
  w.net.sent.clear();
  DHTID target = RandomHash(w.mt);
  for (int k = 0; k < 1000 && r.dht->GetRoutingTable()->FindBucket(target)->GetNodes().empty(); k++)
    target = RandomHash(w.mt);
  ASSERT_FALSE(r.dht->GetRoutingTable()->FindBucket(target)->GetNodes().empty());
  auto findLookup = r.dht->FindNode(target);
  ASSERT_TRUE(findLookup);
  EXPECT_EQ(findLookup->target, target);
  ASSERT_EQ(w.net.sent.size(), 1u);
  auto first = ParseDHTMessage(w.net.sent[0].bytes, false);
  EXPECT_EQ(first.q, "find_node");
  EXPECT_EQ(first.target, target);
  SettleWithTimeouts(w.net, r);
  EXPECT_FALSE(r.dht->IsLookupWaiting(findLookup));
  EXPECT_GE(findLookup->attempts, 1);
  EXPECT_LE(findLookup->attempts, DHT_REFRESH_ATTEMPTS);
  // the refresh's lookups may still be going on (their timed-out queries end here): only the
  // queries for this target count
  EXPECT_LE(w.net.Count([&](const Datagram& d) {
              return d.from == r.link->GetIdentHash() && IsQuery(d, "find_node") &&
                     ParseDHTMessage(d.bytes, false).target == target;
            }),
            size_t(DHT_REFRESH_ATTEMPTS));
  DHTTestNet empty;
  EXPECT_EQ(empty.AddNode(7000).dht->FindNode(target), nullptr) << "no node to ask";

  // a torrent announced and not renewed goes at the first cleanup after 3 hours
  Member* holder = nullptr;
  for (auto* n : w.nodes)
    if (n->dht->GetTorrents().count(ih)) holder = n;
  ASSERT_TRUE(holder);
  uint64_t last = 0;
  for (const auto& [peer, time] : holder->dht->GetTorrents().at(ih)->GetPeers()) last = std::max(last, time);
  AdvanceSeconds(last + DHT_PEER_TIMEOUT - i2p::util::MonotonicSeconds());
  holder->dht->RunCleanup();
  EXPECT_TRUE(holder->dht->GetTorrents().count(ih)) << "3 hours to the second";
  AdvanceSeconds(1);
  holder->dht->RunCleanup();
  EXPECT_FALSE(holder->dht->GetTorrents().count(ih));
}

TEST(DHTTest, ValuesAnswerEndsTheLookupAndSkipsCompleteTorrents) {
  DHTTestNet net;
  auto& seeder = net.AddNode(7000);
  auto& holder = net.AddNode(8000);
  auto& leecher = net.AddNode(9000);
  auto& done = net.AddNode(9500);
  for (auto* m : {&seeder, &leecher, &done}) Know(*m, holder);
  std::mt19937 mt(8);
  InfoHash ih = RandomHash(mt);
  auto seed = std::make_shared<Torrent>(ih);
  seeder.engine->Register(seed);
  seeder.dht->AnnounceTorrent(seed);
  net.Settle();
  ASSERT_EQ(holder.dht->GetTorrents().count(ih), 1u);
  struct {
    Member* node;
    bool complete;
  } cases[] = {{&leecher, false}, {&done, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complete ? "complete" : "leeching");
    auto t = std::make_shared<Torrent>(ih);
    if (c.complete) t->SetComplete();
    c.node->engine->Register(t);
    net.sent.clear();
    LogCapture log;
    c.node->dht->AnnounceTorrent(t);
    net.Settle();
    auto lines = log.StopAndRead();
    const auto from = c.node->link->GetIdentHash();
    EXPECT_EQ(LogCapture::Count(lines, "new peers received"), c.complete ? 0u : 1u);
    EXPECT_EQ(net.Count([&](const Datagram& d) { return d.from == from && IsQuery(d, "get_peers"); }), 1u);
    EXPECT_EQ(net.Count([&](const Datagram& d) {
                return d.from == from && IsQuery(d, "announce_peer") && d.to == holder.link->GetIdentHash() &&
                       d.toPort == 8001;
              }),
              1u);
    EXPECT_GT(t->GetLastDHTAnnounceTime(), 0u);
  }
  ASSERT_EQ(leecher.engine->connectRequests.size(), 1u);
  EXPECT_EQ(leecher.engine->connectRequests[0].origin, ePeerOriginDHT);
  EXPECT_TRUE(leecher.engine->connectRequests[0].peers.count(seeder.link->GetIdentHash()));
  EXPECT_TRUE(done.engine->connectRequests.empty());
  EXPECT_EQ(holder.dht->GetTorrents().at(ih)->GetPeers().size(), 3u);
}

TEST(DHTTest, UnansweredNodesAreSkippedAndRemoved) {
  DHTTestNet net;
  auto& a = net.AddNode(7000);
  std::vector<Member*> peers;
  for (int i = 0; i < 5; i++) peers.push_back(&net.AddNode(uint16_t(7100 + i * 2)));
  for (auto* p : peers) Know(a, *p);
  auto* silent = peers[0];
  net.drop = [&](const Datagram& d) { return d.to == silent->link->GetIdentHash(); };
  std::mt19937 mt(3);
  auto t = std::make_shared<Torrent>(RandomHash(mt));
  // make the silent node the closest to the hash
  DHTID ih = t->GetInfoHash();
  std::copy(silent->dht->GetOwnID().begin(), silent->dht->GetOwnID().begin() + 6, ih.begin());
  t = std::make_shared<Torrent>(ih);
  a.dht->AnnounceTorrent(t);
  net.Settle();
  ASSERT_FALSE(net.sent.empty());
  EXPECT_EQ(net.sent[0].to, silent->link->GetIdentHash()) << "the closest is asked first";
  size_t before = net.sent.size();
  AdvanceSeconds(DHT_REQUEST_TIMEOUT);
  a.dht->RunRequests();
  EXPECT_EQ(net.sent.size(), before) << "not yet timed out";
  AdvanceSeconds(1);
  a.dht->RunRequests();
  net.Settle();
  EXPECT_GT(net.sent.size(), before) << "the lookup went on";
  EXPECT_EQ(a.dht->GetStats().noAnswer, 1u);
  EXPECT_EQ(a.dht->GetRoutingTable()->GetNumNodes(), 4u) << "removed from a bucket of 5";
  // put it back: a new lookup skips it while it is in the no-answer table
  Know(a, *silent);
  net.sent.clear();
  a.dht->AnnounceTorrent(t);
  net.Settle();
  EXPECT_EQ(net.Count([&](const Datagram& d) { return d.to == silent->link->GetIdentHash(); }), 0u);
  // after 250 s and a cleanup it is asked again
  AdvanceSeconds(DHT_NO_ANSWER_TIMEOUT);
  a.dht->RunRequests();
  a.dht->RunCleanup();
  EXPECT_EQ(a.dht->GetStats().noAnswer, 0u);
  net.sent.clear();
  a.dht->AnnounceTorrent(t);
  net.Settle();
  EXPECT_EQ(net.Count([&](const Datagram& d) { return d.to == silent->link->GetIdentHash(); }), 1u);
  // with 4 nodes in the bucket a silent node stays; an unanswered ping removes nothing
  a.dht->GetRoutingTable()->RemoveNode(peers[1]->dht->GetOwnID());
  AdvanceSeconds(DHT_REQUEST_TIMEOUT + 1);
  a.dht->RunRequests();
  net.Settle();
  EXPECT_TRUE(a.dht->GetRoutingTable()->FindBucket(silent->dht->GetOwnID())->GetNodes().count(silent->dht->GetOwnID()));
  a.dht->SendPing(silent->link->GetIdentHash(), silent->dht->GetPort());
  AdvanceSeconds(DHT_REQUEST_TIMEOUT + 1);
  size_t n = a.dht->GetRoutingTable()->GetNumNodes();
  a.dht->RunRequests();
  EXPECT_EQ(a.dht->GetRoutingTable()->GetNumNodes(), n);
}

// The tokens b handed to a in its raw answers, by info hash.
std::map<InfoHash, uint64_t> TokensFrom(const DHTTestNet& net, const Member& b, const Member& a) {
  std::map<InfoHash, uint64_t> tokens;
  std::map<std::string, InfoHash> asked;  // t -> info hash
  for (const auto& d : net.sent) {
    auto m = ParseDHTMessage(d.bytes, d.raw);
    if (!d.raw && d.to == b.link->GetIdentHash() && m.q == "get_peers") asked[std::string(m.t)] = m.infoHash;
    if (d.raw && d.from == b.link->GetIdentHash() && d.to == a.link->GetIdentHash() && m.kind == 'r' && m.token &&
        asked.count(std::string(m.t)))
      tokens[asked[std::string(m.t)]] = m.token;
  }
  return tokens;
}

void Announce(Member& from, Member& to, const DHTID& id, const InfoHash& ih, uint64_t token) {
  std::string msg = EncodeDHTQuery(eDHTAnnouncePeer, EncodeAnnouncePeerArgs(id, ih, token), 0x0202);
  from.link->SendRawDatagram(U8(msg), msg.size(), to.link->GetIdentHash(), from.dht->GetPort(),
                             uint16_t(to.dht->GetPort() + 1));
}

TEST(DHTTest, ForgedResponsesAndTokensAreRefused) {
  DHTTestNet net;
  auto& a = net.AddNode(7000);
  auto& b = net.AddNode(8000);
  auto& forger = net.AddNode(9000);
  std::mt19937 mt(5);
  InfoHash ih = RandomHash(mt), other = RandomHash(mt);
  Know(a, b);
  auto t = std::make_shared<Torrent>(ih);
  a.engine->Register(t);

  LogCapture log("info");
  a.dht->AnnounceTorrent(t);  // a get_peers to b, pending
  ASSERT_EQ(a.dht->GetRequests().size(), 1u);
  // every transaction id, raw to a's port + 1, with attractive values and nodes
  std::string forgedNodes(DHT_COMPACT_NODE_SIZE, '\0');
  WriteCompactNode(reinterpret_cast<uint8_t*>(forgedNodes.data()), forger.dht->GetOwnID(), forger.link->GetIdentHash(),
                   9000);
  std::vector<std::string> values = {std::string(reinterpret_cast<const char*>(forger.link->GetIdentHash().data()), 32)};
  for (const DHTID& id : {forger.dht->GetOwnID(), DHTID{}}) {
    for (uint32_t tid = 0; tid < 65536; tid++) {
      std::string r = tid & 1 ? EncodeGetPeersValuesResponse(id, 77, values) : EncodeGetPeersNodesResponse(id, forgedNodes, 77);
      std::string msg = EncodeDHTResponse(r, EncodeDHTTransactionID(uint16_t(tid)));
      forger.link->SendRawDatagram(U8(msg), msg.size(), a.link->GetIdentHash(), 9000, 7001);
    }
  }
  net.Settle();  // b's real answer arrives after the forgeries
  auto lines = log.StopAndRead();
  EXPECT_TRUE(a.engine->connectRequests.empty());
  EXPECT_FALSE(a.dht->GetRoutingTable()->FindBucket(forger.dht->GetOwnID())->GetNodes().count(forger.dht->GetOwnID()));
  EXPECT_EQ(net.Count([&](const Datagram& d) { return d.from == a.link->GetIdentHash() && d.to == forger.link->GetIdentHash(); }),
            0u) << "no ping or query to the forged node";
  EXPECT_GE(LogCapture::Count(lines, "TorrentsDHT: Response from another node than asked"), 1u);
  EXPECT_EQ(a.dht->GetStats().heardFrom, 1u) << "only b was heard from";
  // the honest answer went through: a announced to b with b's token
  auto tokens = TokensFrom(net, b, a);
  ASSERT_EQ(tokens.count(ih), 1u);
  EXPECT_EQ(b.dht->GetTorrents().count(ih), 1u);

  // the token used by another node, or for another torrent, is refused
  LogCapture log2("info");
  Announce(forger, b, forger.dht->GetOwnID(), other, tokens[ih]);
  Announce(forger, b, a.dht->GetOwnID(), other, tokens[ih]);
  Announce(forger, b, forger.dht->GetOwnID(), ih, tokens[ih]);
  Announce(forger, b, a.dht->GetOwnID(), ih, tokens[ih] ^ 1);
  net.Settle();
  auto lines2 = log2.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines2, "TorrentsDHT: Token for announce not found"), 4u);
  EXPECT_FALSE(b.dht->GetTorrents().count(other));
  EXPECT_EQ(b.dht->GetTorrents().at(ih)->GetPeers().size(), 1u);
  // the right one, again and again within its time
  AdvanceSeconds(DHT_TOKEN_TIMEOUT - 10);
  Announce(forger, b, a.dht->GetOwnID(), ih, tokens[ih]);  // whoever carries it, it names a
  net.Settle();
  EXPECT_EQ(b.dht->GetTorrents().at(ih)->GetPeers().count(a.link->GetIdentHash()), 1u);
  // past 600 s it still works until the next cleanup, then it is gone
  AdvanceSeconds(60);
  const uint64_t before = b.dht->GetTorrents().at(ih)->GetPeers().at(a.link->GetIdentHash());
  Announce(forger, b, a.dht->GetOwnID(), ih, tokens[ih]);
  net.Settle();
  EXPECT_GT(b.dht->GetTorrents().at(ih)->GetPeers().at(a.link->GetIdentHash()), before);
  b.dht->RunCleanup();
  EXPECT_EQ(b.dht->GetNumTokens(), 0u);
  LogCapture log3("info");
  Announce(forger, b, a.dht->GetOwnID(), ih, tokens[ih]);
  net.Settle();
  EXPECT_EQ(LogCapture::Count(log3.StopAndRead(), "TorrentsDHT: Token for announce not found"), 1u);
}

TEST(DHTTest, TablesStayCappedAndValuesFitOneDatagram) {
  DHTTestNet net;
  auto& a = net.AddNode(7000);
  auto& b = net.AddNode(8000);
  std::mt19937 mt(11);
  // 10,000 torrents asked and announced by one node
  std::vector<InfoHash> hashes;
  for (int i = 0; i < 10000; i++) {
    hashes.push_back(RandomHash(mt));
    SendQueryAs(a, b, "get_peers", EncodeGetPeersArgs(a.dht->GetOwnID(), hashes.back()), uint16_t(i + 1));
  }
  net.Settle();
  auto tokens = TokensFrom(net, b, a);
  EXPECT_LE(b.dht->GetNumTokens(), DHT_MAX_TOKENS);
  for (const auto& [ih, token] : tokens) Announce(a, b, a.dht->GetOwnID(), ih, token);
  net.Settle();
  EXPECT_LE(b.dht->GetTorrents().size(), DHT_MAX_ANNOUNCES_PER_NODE);
  EXPECT_GT(b.dht->GetTorrents().size(), 0u);
  EXPECT_LE(b.dht->GetStats().heardFrom, DHT_MAX_HEARD_FROM);

  // 2,000 peers of one torrent: one answer of at most 100 values inside one datagram (the
  // tokens of a's flood expire first, so that b hands out new ones)
  AdvanceSeconds(DHT_TOKEN_TIMEOUT + 1);
  b.dht->RunCleanup();
  EXPECT_EQ(b.dht->GetNumTokens(), 0u);
  InfoHash ih = RandomHash(mt);
  std::vector<std::unique_ptr<TestLink>> peers;  // bare destinations, no DHT of their own
  for (int i = 0; i < 2000; i++) {
    auto identity = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                             i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true)
                        .GetPublic();
    peers.push_back(std::make_unique<TestLink>(net, identity, uint32_t(i)));
    auto& p = *peers.back();
    const uint16_t port = uint16_t(10000 + i);
    const DHTID id = MakeOwnDHTID(p.GetIdentHash(), port);
    std::string q = EncodeDHTQuery(eDHTGetPeers, EncodeGetPeersArgs(id, ih), 0x0303);
    p.SendDatagram(U8(q), q.size(), b.link->GetIdentHash(), port, 8000);
    net.Settle();
    auto m = ParseDHTMessage(net.sent.back().bytes, true);
    ASSERT_NE(m.token, 0u);
    std::string ann = EncodeDHTQuery(eDHTAnnouncePeer, EncodeAnnouncePeerArgs(id, ih, m.token), 0x0202);
    p.SendRawDatagram(U8(ann), ann.size(), b.link->GetIdentHash(), port, 8001);
    net.Settle();
    // room in b's table for the next one (a refused node gets no answer)
    b.dht->GetRoutingTable()->RemoveNode(id);
  }
  ASSERT_EQ(b.dht->GetTorrents().at(ih)->GetPeers().size(), 2000u);
  SendQueryAs(a, b, "get_peers", EncodeGetPeersArgs(a.dht->GetOwnID(), ih), 0x0404);
  net.Settle();
  const auto& answer = net.sent.back();
  auto m = ParseDHTMessage(answer.bytes, true);
  EXPECT_TRUE(m.HasValues());
  EXPECT_EQ(m.values.size(), DHT_MAX_VALUES);
  EXPECT_LE(answer.bytes.size(), i2p::datagram::MaxDatagramPayload(0, 0, 0));
  std::set<std::string_view> distinct(m.values.begin(), m.values.end());
  EXPECT_EQ(distinct.size(), m.values.size());
}

TEST(DHTTest, TimersOnTheScaleAndNodesFileAtStop) {
  auto env = i2p::client::GetDestinationEnvironment();
  auto scaled = env;
  scaled.timerScale = 1000;  // 24 s -> 24 ms
  i2p::client::SetDestinationEnvironment(scaled);
  std::string dataDir = i2p::fs::GetDataDirectoryCopy();
  {
    DHTTestNet net;
    i2p::fs::LocateDataDir(net.Dir().string());
    auto& a = net.AddNode(7000);
    auto& b = net.AddNode(8000);
    Know(a, b);
    boost::asio::post(net.loop, [&]() { a.dht->Start(); });
    net.Settle();
    EXPECT_TRUE(a.dht->IsRunning());
    EXPECT_EQ(a.dht->GetNodesFileName(), a.link->GetIdentHash().ToBase32() + ".dht");
    // the first refresh waits 90 s of the clock
    net.loop.restart();
    net.loop.run_for(std::chrono::milliseconds(60));
    EXPECT_EQ(net.Count([&](const Datagram& d) { return IsQuery(d, "find_node"); }), 0u);
    AdvanceSeconds(DHT_FIRST_REFRESH_DELAY + 1);
    net.loop.restart();
    net.loop.run_for(std::chrono::milliseconds(120));
    EXPECT_GT(net.Count([&](const Datagram& d) { return IsQuery(d, "find_node"); }), 0u);
    // Stop: no timer works any more, the file holds the table
    boost::asio::post(net.loop, [&]() { a.dht->Stop(); });
    net.Settle();
    EXPECT_FALSE(a.dht->IsRunning());
    size_t sent = net.sent.size();
    AdvanceSeconds(1000);
    net.loop.restart();
    net.loop.run_for(std::chrono::milliseconds(120));
    EXPECT_EQ(net.sent.size(), sent);
    std::ifstream f(a.dht->GetNodesFilePath(), std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::stringstream expect;
    a.dht->SaveNodes(expect);
    EXPECT_EQ(file, expect.str());
    EXPECT_EQ(file.size(), DHT_COMPACT_NODE_SIZE * (1 + a.dht->GetRoutingTable()->GetNumNodes()));
  }
  i2p::fs::LocateDataDir(dataDir);
  i2p::client::SetDestinationEnvironment(env);
}

// Transient keys: the engine names the nodes file with one zero byte, and no file is written.
TEST(DHTTest, ANodesFileNamedByAZeroByteIsNeitherLoadedNorSaved) {
  std::string dataDir = i2p::fs::GetDataDirectoryCopy();
  {
    DHTTestNet net;
    i2p::fs::LocateDataDir(net.Dir().string());
    auto& a = net.AddNode(7000, std::string(1, '\0'));
    auto& b = net.AddNode(8000);
    Know(a, b);
    boost::asio::post(net.loop, [&]() { a.dht->Start(); });
    net.Settle();
    EXPECT_TRUE(a.dht->IsRunning());
    EXPECT_TRUE(a.dht->IsNodesFileTransient());
    boost::asio::post(net.loop, [&]() { a.dht->Stop(); });
    net.Settle();
    EXPECT_FALSE(a.dht->IsRunning());
    EXPECT_GE(a.dht->GetRoutingTable()->GetNumNodes(), 1u);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(net.Dir()))
      if (e.is_regular_file()) files.push_back(e.path().filename().string());
    EXPECT_TRUE(files.empty()) << files.front();
  }
  i2p::fs::LocateDataDir(dataDir);
}

TEST(DHTTest, StartAndStopWhileDatagramsArrive) {
  std::string dataDir = i2p::fs::GetDataDirectoryCopy();
  {
    DHTTestNet net;
    i2p::fs::LocateDataDir(net.Dir().string());
    auto& a = net.AddNode(7000);
    auto& b = net.AddNode(8000);
    auto guard = boost::asio::make_work_guard(net.loop);
    std::thread loop([&]() { net.loop.run(); });
    // b's link pings a from the loop's thread while a starts and stops on this one
    std::atomic<bool> done{false};
    std::function<void()> pump = [&]() {
      if (done) return;
      b.dht->SendPing(a.link->GetIdentHash(), 7000);
      boost::asio::post(net.loop, pump);
    };
    boost::asio::post(net.loop, pump);
    for (int i = 0; i < 3; i++) {
      a.dht->Start();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      a.dht->Stop();
    }
    done = true;
    guard.reset();
    net.loop.stop();
    loop.join();
    EXPECT_FALSE(a.dht->IsRunning());
    EXPECT_GE(a.dht->GetRoutingTable()->GetNumNodes(), 1u);
    std::ifstream f(a.dht->GetNodesFilePath(), std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file.size(), DHT_COMPACT_NODE_SIZE * (1 + a.dht->GetRoutingTable()->GetNumNodes()));
  }
  i2p::fs::LocateDataDir(dataDir);
}

}  // namespace
