// The DHT's two receivers on any bytes: the first byte picks the repliable receiver (even) or
// the raw one (odd), the rest is the datagram. A node with a full table, pending queries of
// every kind and an announced torrent receives it; answers go to an in-process peer. Every
// table stays within its cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libzorv_client/torrent/DHTTestNet.h"

using namespace i2p::torrents;
using namespace dht_test;

namespace {

struct State {
  DHTTestNet net;
  DHTTestNet::Member& a = net.AddNode(7000);
  DHTTestNet::Member& b = net.AddNode(8000);
  std::shared_ptr<Torrent> torrent = std::make_shared<Torrent>(InfoHash{1, 2, 3});
  int inputs = 0;

  State() {
    auto n = std::make_shared<Node>(b.dht->GetOwnID(), b.link->GetIdentHash(), 8000);
    a.dht->GetRoutingTable()->AddNode(n, i2p::util::MonotonicSeconds());
    a.engine->Register(torrent);
    net.drop = [](const Datagram&) { return true; };  // queries stay pending
    Prime();
  }
  void Prime() {
    a.dht->SendPing(b.link->GetIdentHash(), 8000);
    a.dht->AnnounceTorrent(torrent);
    a.dht->Refresh();
    net.Settle();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* s = new State;
  if (!size) return 0;
  if (data[0] & 1)
    s->a.dht->HandleRawDatagram(data + 1, size - 1);
  else
    s->a.dht->HandleDatagram(*s->b.identity, 8000, 7000, data + 1, size - 1, nullptr);
  s->net.Settle();
  s->net.sent.clear();
  auto st = s->a.dht->GetStats();
  if (st.heardFrom > DHT_MAX_HEARD_FROM || st.torrents > DHT_MAX_TORRENTS || st.noAnswer > DHT_MAX_NO_ANSWER ||
      s->a.dht->GetNumTokens() > DHT_MAX_TOKENS || st.nodes > 160 * DHT_BUCKET_SIZE)
    abort();
  if (++s->inputs % 1000 == 0) {
    dht_test::AdvanceSeconds(30);
    s->a.dht->RunRequests();
    s->a.dht->RunCleanup();
    s->Prime();
  }
  return 0;
}
