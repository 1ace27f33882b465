// The router as ferrowyn runs it, with a small remote control for the live tests: it reads
// commands from live-commands.txt in its data directory, records the garlic messages that
// reach it directly, and writes which of the named routers it has an established session with.
//
//   live-commands.txt  one command a line, each run once:
//                        send <ident hash> <count>   count garlic messages whose payload is
//                                                    their 4-byte sequence number, 0 first
//                        connect <ident hash>        open a session with one message that is
//                                                    not recorded (5 bytes)
//                        watch <ident hash>          report the session state of that router
//                        cycle <ident hash> <count>  count times: connect (one message), wait
//                                                    for the session, note its version, close it
//   live-received.txt  one line per received message: the sequence number it carries
//   live-status.txt    one line per watched router: <hash> established <version> | none
//   live-sessions.txt  one line each time a watched router's session is seen established:
//                      <hash> <version>
//   live-cycles.txt    one line per cycle: the session's protocol version and "out" (we
//                      dialled) or "in" (the other end's session), or "failed"; "done" when
//                      all ran
//                        peertest                    start an IPv4 peer test (as the transports
//                                                    manager does)
//                        peertest <ident hash>       start an IPv4 peer test with that router
//                                                    as Bob; "peertest <hash> started|refused"
//                                                    goes to live-peertest.txt
//                        learn <file>                add the record in that router.info file to
//                                                    the network database, as a store would
//                        congestion <ident hash>     look that router's record up in the network
//                                                    database; "<hash> <level>" (its congestion
//                                                    level, 0 to 3) or "<hash> none" goes to
//                                                    live-congestion.txt
//   live-network.txt   rewritten every second: "status S error E testing T" for IPv4, then
//                      "introducer <hash> <tag> <expiry>" for each introducer the published
//                      record's SSU2 IPv4 address lists
//                        tunnelsend <gateway hash> <tunnel id> <count>
//                                                    count messages as "send" does, through an
//                                                    outbound exploratory tunnel to that
//                                                    tunnel of that gateway; the number sent
//                                                    (0 without a tunnel) goes to
//                                                    live-tunnelsend.txt
//                        destination <name> [hops]   start a local destination with fresh keys
//                                                    (tunnels of 2 hops, or as given) that publishes its lease
//                                                    set, records the datagrams that reach it
//                                                    and accepts streams
//                        datagram <name> <dest hash> <count>
//                                                    count repliable 1 KiB datagrams from that
//                                                    destination, each starting with its
//                                                    4-byte sequence number
//                        stream <name> <dest hash> <bytes>
//                                                    one stream to that destination carrying
//                                                    bytes of a fixed pattern, then closed
//   live-dest-<name>.txt       rewritten every poll: "<ident hash> ready|starting"
//   live-datagrams-<name>.txt  one line per datagram received: "<sender hash> <seq> <length>"
//   live-streams-<name>.txt    one line per accepted stream once it ends: "<bytes> intact|corrupt"
//   live-streamsend-<name>.txt one line per stream sent: "sent <bytes>" or "failed"
//                        tunneldest <name> <hops> <enctypes>
//                                                    start a published destination of the
//                                                    client-services manager for client and
//                                                    server tunnels: tunnels of hops hops (2 each
//                                                    way), the lease-set encryption types
//                                                    enctypes ("4", "0,4,6"; identity keys
//                                                    ElGamal for "0" alone, X25519 otherwise)
//                        servertunnel <name> <dest> <port>
//                                                    a server tunnel on destination dest whose
//                                                    streams (to its port `port`) go to
//                                                    127.0.0.1:port
//                        clienttunnel <name> <dest> <port> <b32 address>
//                                                    a client tunnel on destination dest listening
//                                                    on 127.0.0.1:port, its connections going to
//                                                    the address
//   live-tdest-<name>.txt      rewritten every poll: "<ident hash> <b32 address> ready|starting"
//   live-services.txt          one line per tunnel command: "<name> started" or
//                              "<name> failed <reason>"
//                        ssu2close <ident hash>      end the SSU2 session with that router (a
//                                                    Termination when it is established)
//   live-ssu2-sessions.txt  one line for each SSU2 session once it is seen established:
//                      "<hash> outgoing|incoming <types>", types the message types of the
//                      handshake datagrams the session sent, comma-separated (TokenRequest
//                      10, SessionRequest 0, SessionConfirmed 2 once per fragment, Retry 9,
//                      SessionCreated 1); an outgoing session is established only by the
//                      first Ack of its SessionConfirmed
//                        dhtjunk <name> <dest hash> <port> <count>
//                                                    count malformed DHT messages from that
//                                                    destination: repliable ones to port and raw
//                                                    ones to port + 1, in turn (random bytes,
//                                                    cut and mistyped bencode, ids and tokens
//                                                    that fit no node, mutated queries);
//                                                    "sent <count>" goes to live-dhtjunk-<name>.txt
//                        dhtannounce <seed> <count>  on the router's torrents engine: a get_peers
//                                                    lookup, ending in announces, for each of
//                                                    count info hashes drawn from seed, as a
//                                                    complete torrent; "announced <count>" goes
//                                                    to live-dht-lookups.txt once all ended
//                        dhtlookups <seed> <count>   one lookup at a time: get_peers for those
//                                                    info hashes, then find_node for count random
//                                                    targets; a line each, "get_peers <ms> <nodes
//                                                    asked> found|none" or "find_node <ms> <nodes
//                                                    asked>", then "done", to live-dht-lookups.txt
//   live-memory.txt    rewritten every second: "heap B", the bytes the allocator holds for live
//                      blocks (freed ones kept back by a sanitizer not counted)
//   zorv_live_router --dht-record KEYS PORT
//                      writes new keys to the file KEYS when it does not exist and prints the
//                      Base32 of their ident hash and, in hex, the 54-byte nodes-file record of
//                      a DHT on port PORT of that destination; runs no router
//   live-tunnels.txt   rewritten every second: "inbound I outbound O tested T transit N
//                      success S total P", I and O the established 2-hop tunnels of the
//                      exploratory pool, T those of them with a measured latency, N the
//                      transit tunnels carried, S the running build success rate (0..1),
//                      P the total build success in percent; then "gateway <hash> <tunnel
//                      id>" for each of those inbound tunnels
//   keys, udptracker, udpplay  a BEP 15 tracker on a destination of its own, with its files:
//                      see LiveDatagramTracker.h

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <malloc.h>
#include <random>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientContext.h"
#include "LiveDatagramTracker.h"
#include "Daemon.h"
#include "data/Identity.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "streaming/Streaming.h"
#include "data/RouterInfo.h"
#include "router/RouterContext.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDb.h"
#include "transport/SSU2Server.h"
#include "transport/SSU2Session.h"
#include "transport/TransportSession.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/FS.h"
#include "util/Log.h"
#include "tunnels/ClientTunnel.h"
#include "tunnels/ServerTunnel.h"
#include "util/Mapping.h"
#include "torrent/Node.h"
#include "torrent/Torrent.h"
#include "torrent/TorrentsDHT.h"
#include "torrent/TorrentsTunnel.h"
#include "util/Base.h"

#if defined(__SANITIZE_ADDRESS__)
// the sanitizer allocator's count of live bytes (its interface header is not always installed)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

std::string InDataDir(const char* name) { return i2p::fs::GetDataDirectory() + "/" + name; }

// The tests' own messages (4 bytes: recorded; 5: a connect); false for anything else.
bool RecordReceived(const std::shared_ptr<i2p::I2NPMessage>& msg) {
  static std::mutex mutex;
  if (!msg || msg->GetPayloadLength() > 5) return false;
  if (msg->GetPayloadLength() != 4) return true;
  const uint8_t* p = msg->GetPayload();
  const uint32_t seq = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  std::lock_guard<std::mutex> l(mutex);
  std::ofstream out(InDataDir("live-received.txt"), std::ios::app);
  out << seq << "\n";
  return true;
}

void WriteTunnelsStatus() {
  auto& tunnels = i2p::tunnel::tunnels;
  const auto pool = tunnels.GetExploratoryPool();
  int tested = 0;
  auto count = [&](const auto& list) {
    int n = 0;
    for (const auto& t : list)
      if (pool && t->GetTunnelPool() == pool && t->IsEstablished() && t->GetNumHops() == 2) {
        n++;
        if (t->LatencyIsKnown()) tested++;
      }
    return n;
  };
  const int in = count(tunnels.GetInboundTunnels()), out = count(tunnels.GetOutboundTunnels());
  std::ostringstream status, gateways;
  if (pool)
    for (const auto& t : tunnels.GetInboundTunnels())
      if (t->GetTunnelPool() == pool && t->IsEstablished() && t->GetNumHops() == 2)
        gateways << "gateway " << t->GetNextIdentHash().ToBase64() << " " << t->GetNextTunnelID() << "\n";
  status << "inbound " << in << " outbound " << out << " tested " << tested << " transit "
         << tunnels.CountTransitTunnels() << " success " << tunnels.GetBuildSuccessRate() << " total "
         << tunnels.GetTotalBuildSuccessRate() << "\n"
         << gateways.str();
  const std::string tmp = InDataDir("live-tunnels.txt.tmp");
  std::ofstream(tmp) << status.str();
  std::rename(tmp.c_str(), InDataDir("live-tunnels.txt").c_str());
}

void TunnelSend(const i2p::data::IdentHash& gateway, uint32_t tunnelID, uint32_t count) {
  auto pool = i2p::tunnel::tunnels.GetExploratoryPool();
  auto outbound = pool ? pool->GetNextOutboundTunnel() : nullptr;
  uint32_t sent = 0;
  for (; outbound && sent < count; sent++) {
    const uint8_t payload[4] = {uint8_t(sent >> 24), uint8_t(sent >> 16), uint8_t(sent >> 8), uint8_t(sent)};
    outbound->SendTunnelDataMsgTo(gateway.data(), tunnelID,
                                  i2p::CreateI2NPMessage(i2p::eI2NPGarlic, payload, sizeof(payload)));
  }
  std::ofstream(InDataDir("live-tunnelsend.txt"), std::ios::app) << sent << "\n";
}

void Send(const i2p::data::IdentHash& to, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t payload[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    i2p::transport::transports.SendMessage(to, i2p::CreateI2NPMessage(i2p::eI2NPGarlic, payload, sizeof(payload)));
  }
}

template <typename F>
bool WaitFor(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Cycle(const i2p::data::IdentHash& to, uint32_t count) {
  auto& t = i2p::transport::transports;
  std::ofstream out(InDataDir("live-cycles.txt"), std::ios::app);
  for (uint32_t i = 0; i < count; i++) {
    Send(to, 1);
    if (!WaitFor([&] { return t.HasEstablishedSession(to); }, std::chrono::seconds(10))) {
      out << "failed" << std::endl;
      continue;
    }
    auto session = t.GetSession(to);
    if (!session) continue;
    out << int(session->GetVersion()) << (session->IsOutgoing() ? " out" : " in") << std::endl;
    // The far end's first frame (its record, or what it queued) shows that it has finished
    // the handshake too: a responder still busy with one handshake refuses the next from
    // the same address, and a refused dial marks the router unreachable.
    WaitFor([&] { return session->GetNumReceivedBytes() > 0; }, std::chrono::seconds(5));
    session->Done();
    // Gone when another session (or none) stands for the router: the tunnels' own traffic
    // may open the next one at once.
    WaitFor([&] { return t.GetSession(to) != session; }, std::chrono::seconds(10));
  }
  out << "done" << std::endl;
}

// An IPv4 peer test with the named router as Bob, marked as testing as the transports
// manager marks its own.
void PeerTestWith(const std::string& hash) {
  i2p::data::IdentHash bob;
  auto* ssu2 = i2p::transport::transports.GetSSU2Server();
  auto router = bob.FromBase64(hash) == 32 ? i2p::data::netdb.FindRouter(bob) : nullptr;
  bool started = false;
  if (ssu2 && router) {
    i2p::context.SetTesting(true);
    started = ssu2->StartPeerTest(router, true);
  }
  std::ofstream(InDataDir("live-peertest.txt"), std::ios::app)
      << "peertest " << hash << (started ? " started" : " refused") << "\n";
}

// The byte at offset i of a test stream.
uint8_t PatternByte(uint64_t i) { return uint8_t((i >> 8) * 31 + i * 7 + 3); }

void AppendLine(const std::string& file, const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> l(mutex);
  std::ofstream(InDataDir(file.c_str()), std::ios::app) << line << "\n";
}

// One accepted stream: read to its end, checking every byte against the pattern.
struct StreamReader : std::enable_shared_from_this<StreamReader> {
  std::shared_ptr<i2p::stream::Stream> stream;
  std::string name;
  std::vector<uint8_t> buf = std::vector<uint8_t>(256 * 1024);
  uint64_t got = 0;
  bool intact = true;
  void Next() {
    stream->AsyncReceive(boost::asio::buffer(buf.data(), buf.size()),
                         [self = shared_from_this()](const boost::system::error_code& e, size_t n) {
                           for (size_t k = 0; k < n; k++)
                             if (self->buf[k] != PatternByte(self->got + k)) self->intact = false;
                           self->got += n;
                           if (!e || (e == boost::asio::error::operation_aborted && n))
                             self->Next();
                           else
                             AppendLine("live-streams-" + self->name + ".txt",
                                        std::to_string(self->got) + (self->intact ? " intact" : " corrupt"));
                         },
                         60);
  }
};

struct LiveDestination {
  std::shared_ptr<i2p::client::RunnableClientDestination> dest;
  std::shared_ptr<i2p::datagram::DatagramDestination> datagrams;
};

std::map<std::string, LiveDestination>& Destinations() {
  static std::map<std::string, LiveDestination> d;
  return d;
}

void StartDestination(const std::string& name, int hops) {
  if (Destinations().count(name)) return;
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                       i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true);
  i2p::util::Mapping params;
  params.Insert(i2p::client::I2CP_PARAM_INBOUND_TUNNEL_LENGTH, std::to_string(hops));
  params.Insert(i2p::client::I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH, std::to_string(hops));
  params.Insert(i2p::client::I2CP_PARAM_INBOUND_TUNNELS_QUANTITY, "2");
  params.Insert(i2p::client::I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY, "2");
  LiveDestination d;
  d.dest = std::make_shared<i2p::client::RunnableClientDestination>(keys, true, &params);
  d.dest->Start();
  d.datagrams = d.dest->CreateDatagramDestination();
  d.datagrams->SetReceiver(
      [name](const i2p::data::IdentityEx& from, uint16_t, uint16_t, const uint8_t* buf, size_t len,
             const i2p::util::Mapping*) {
        const uint32_t seq = len >= 4 ? (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) |
                                            (uint32_t(buf[2]) << 8) | buf[3]
                                      : 0;
        AppendLine("live-datagrams-" + name + ".txt",
                   from.GetIdentHash().ToBase64() + " " + std::to_string(seq) + " " + std::to_string(len));
      },
      0);
  d.dest->AcceptStreams([name](std::shared_ptr<i2p::stream::Stream> s) {
    if (!s) return;
    auto reader = std::make_shared<StreamReader>();
    reader->stream = s;
    reader->name = name;
    reader->Next();
  });
  Destinations()[name] = d;
}

void SendDatagrams(const std::string& name, const i2p::data::IdentHash& to, uint32_t count) {
  auto it = Destinations().find(name);
  if (it == Destinations().end()) return;
  auto datagrams = it->second.datagrams;
  for (uint32_t i = 0; i < count; i++) {
    std::vector<uint8_t> payload(1024);
    for (size_t k = 4; k < payload.size(); k++) payload[k] = PatternByte(k + i);
    payload[0] = uint8_t(i >> 24);
    payload[1] = uint8_t(i >> 16);
    payload[2] = uint8_t(i >> 8);
    payload[3] = uint8_t(i);
    // sessions belong to the destination's thread
    boost::asio::post(it->second.dest->GetService(), [datagrams, to, payload = std::move(payload)] {
      datagrams->SendDatagramTo(payload.data(), payload.size(), to, 0, 0);
    });
    // a burst no wider than the tunnels carry at once
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SendStream(const std::string& name, const i2p::data::IdentHash& to, uint64_t bytes) {
  auto it = Destinations().find(name);
  if (it == Destinations().end()) return;
  auto data = std::make_shared<std::vector<uint8_t>>(bytes);
  for (uint64_t i = 0; i < bytes; i++) (*data)[i] = PatternByte(i);
  const std::string file = "live-streamsend-" + name + ".txt";
  auto dest = it->second.dest;
  boost::asio::post(dest->GetService(), [dest, data, file, to] {
  dest->CreateStream(
      [data, file](std::shared_ptr<i2p::stream::Stream> s) {
        if (!s) {
          AppendLine(file, "failed");
          return;
        }
        s->AsyncSend(data->data(), data->size(), [s, data, file](const boost::system::error_code& e, size_t) {
          AppendLine(file, e ? "failed" : "sent " + std::to_string(data->size()));
          s->Close();
        });
      },
      to);
  });
}

// Malformed DHT messages, the k-th of a flood: each kind of fault the DHT's decoder and
// handlers must refuse, then random bytes and mutations of a valid query.
std::string DHTJunk(uint32_t k, std::mt19937& rng) {
  const std::string id(20, 'i');
  const std::string ping = "d1:ad2:id20:" + id + "e1:q4:ping1:t2:tt1:y1:qe";
  const std::string answer = "d1:rd2:id20:" + id + "5:nodes54:" + std::string(54, 'n') + "e1:t2:rr1:y1:re";
  static const std::vector<std::string> fixed = {
      "d",                                                    // cut at once
      "d1:ad2:id20:" + id.substr(0, 7),                       // cut in a string
      "d1:t999999999:x1:y1:qe",                               // a length past the end
      std::string(3000, 'l'),                                 // lists nested past any limit
      "d1:ai5e1:q4:ping1:t2:aa1:y1:qe",                       // "a" not a dictionary
      "d1:ad2:id3:abce1:q4:ping1:t2:xx1:y1:qe",               // a 3-byte id
      "d1:ad2:id20:" + id + "e1:q4:ping1:t1:x1:y1:qe",        // a 1-byte transaction id
      "d1:rd2:id20:" + id + "5:nodes110:" + std::string(110, 'n') + "e1:t2:zz1:y1:re",  // no such query
      "d1:ad2:id20:" + id + "9:info_hash20:" + id + "5:token7:1234567e1:q13:announce_peer1:t2:an1:y1:qe",
      "d1:ad2:id20:" + id + "9:info_hash19:" + id.substr(1) + "e1:q9:get_peers1:t2:gp1:y1:qe",
      "d1:ad2:id20:" + id + "6:target20:" + id + "e1:q9:find_node1:t2:fn1:y1:qe",  // an id of no node
      "d1:y1:xe",                                             // no such message type
      "i42e",                                                 // not a dictionary
  };
  if (k < fixed.size()) return fixed[k];
  // each kind goes both ways: the sender alternates repliable and raw
  std::string out;
  switch ((k / 2) % 3) {
    case 0:
      out.resize(1 + rng() % 1500);
      for (auto& c : out) c = char(rng());
      return out;
    case 1:
      out = ping;
      break;
    default:
      out = answer;
  }
  for (int flips = 1 + int(rng() % 4); flips > 0; flips--) out[rng() % out.size()] = char(rng());
  return out;
}

// count malformed messages in turn as repliable datagrams to port and raw ones to port + 1.
void SendDHTJunk(const std::string& name, const i2p::data::IdentHash& to, uint16_t port, uint32_t count) {
  auto it = Destinations().find(name);
  if (it == Destinations().end()) return;
  auto datagrams = it->second.datagrams;
  std::mt19937 rng(count);
  for (uint32_t i = 0; i < count; i++) {
    auto payload = DHTJunk(i, rng);
    const bool raw = i % 2;
    boost::asio::post(it->second.dest->GetService(), [datagrams, to, port, raw, payload = std::move(payload)] {
      if (raw)
        datagrams->SendRawDatagramTo(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), to, 0,
                                     uint16_t(port + 1));
      else
        datagrams->SendDatagramTo(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), to, 0, port);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  AppendLine("live-dhtjunk-" + name + ".txt", "sent " + std::to_string(count));
}

// The DHT of the router's (first) torrents engine, and its destination's loop.
std::shared_ptr<i2p::torrents::TorrentsDHT> EngineDHT(boost::asio::io_context*& service) {
  for (const auto& [ident, engine] : i2p::client::context.GetTorrentsTunnels())
    if (auto dht = engine ? engine->GetDHT() : nullptr) {
      service = &engine->GetService();
      return dht;
    }
  return nullptr;
}

// Runs work on the loop and waits for its result.
template <typename T>
T OnLoop(boost::asio::io_context& service, std::function<T()> work) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  boost::asio::post(service, [done, work] { done->set_value(work()); });
  return result.get();
}

i2p::torrents::DHTID DrawnID(std::mt19937& rng) {
  i2p::torrents::DHTID id;
  for (auto& b : id) b = uint8_t(rng());
  return id;
}

constexpr auto kLookupLimit = std::chrono::seconds(300);  // a lookup still waiting then is cut

// Starts a lookup on the loop and waits for its end; "<ms> <nodes asked>" (and found|none for
// get_peers), or "none" when no lookup could start.
std::string TimedLookup(boost::asio::io_context& service,
                        const std::function<std::shared_ptr<i2p::torrents::RequestInfo>()>& start,
                        const std::shared_ptr<i2p::torrents::TorrentsDHT>& dht, bool getPeers) {
  const auto t0 = std::chrono::steady_clock::now();
  auto lookup = OnLoop<std::shared_ptr<i2p::torrents::RequestInfo>>(service, start);
  if (!lookup) return "none";
  while (OnLoop<bool>(service, [dht, lookup] { return dht->IsLookupWaiting(lookup); }) &&
         std::chrono::steady_clock::now() - t0 < kLookupLimit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const int asked = OnLoop<int>(service, [lookup] { return int(lookup->attempts); });
  std::string line = std::to_string(ms) + " " + std::to_string(asked);
  if (getPeers) line += OnLoop<bool>(service, [lookup] { return lookup->gotValues; }) ? " found" : " none";
  return line;
}

std::vector<std::shared_ptr<i2p::torrents::Torrent>> DrawnTorrents(uint32_t seed, uint32_t count) {
  std::mt19937 rng(seed);
  std::vector<std::shared_ptr<i2p::torrents::Torrent>> torrents;
  for (uint32_t k = 0; k < count; k++) {
    auto t = std::make_shared<i2p::torrents::Torrent>(DrawnID(rng));
    t->SetComplete();  // the DHT connects to no peer for it
    torrents.push_back(t);
  }
  return torrents;
}

void DHTAnnounce(uint32_t seed, uint32_t count) {
  boost::asio::io_context* service = nullptr;
  auto dht = EngineDHT(service);
  if (!dht) {
    AppendLine("live-dht-lookups.txt", "no dht");
    return;
  }
  std::vector<std::shared_ptr<i2p::torrents::RequestInfo>> lookups;
  for (auto& t : DrawnTorrents(seed, count))
    if (auto l = OnLoop<std::shared_ptr<i2p::torrents::RequestInfo>>(*service, [dht, t] { return dht->AnnounceTorrent(t); }))
      lookups.push_back(l);
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& l : lookups)
    while (OnLoop<bool>(*service, [dht, l] { return dht->IsLookupWaiting(l); }) &&
           std::chrono::steady_clock::now() - t0 < kLookupLimit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AppendLine("live-dht-lookups.txt", "announced " + std::to_string(lookups.size()));
}

void DHTLookups(uint32_t seed, uint32_t count) {
  boost::asio::io_context* service = nullptr;
  auto dht = EngineDHT(service);
  if (!dht) {
    AppendLine("live-dht-lookups.txt", "no dht");
    return;
  }
  for (auto& t : DrawnTorrents(seed, count))
    AppendLine("live-dht-lookups.txt",
               "get_peers " + TimedLookup(*service, [dht, t] { return dht->AnnounceTorrent(t); }, dht, true));
  std::mt19937 rng(seed + 1);
  for (uint32_t k = 0; k < count; k++) {
    const auto target = DrawnID(rng);
    AppendLine("live-dht-lookups.txt",
               "find_node " + TimedLookup(*service, [dht, target] { return dht->FindNode(target); }, dht, false));
  }
  AppendLine("live-dht-lookups.txt", "done");
}

void WriteMemoryStatus() {
#if defined(__SANITIZE_ADDRESS__)
  const size_t heap = __sanitizer_get_current_allocated_bytes();
#else
  const size_t heap = mallinfo2().uordblks;
#endif
  const std::string tmp = InDataDir("live-memory.txt.tmp");
  std::ofstream(tmp) << "heap " << heap << "\n";
  std::rename(tmp.c_str(), InDataDir("live-memory.txt").c_str());
}

// --dht-record KEYS PORT: see the head of the file.
int PrintDHTRecord(const std::string& keysPath, const std::string& portText) {
  i2p::data::PrivateKeys keys;
  std::ifstream in(keysPath, std::ios::binary);
  const std::vector<uint8_t> held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (held.empty() || !keys.FromBuffer(held.data(), held.size())) {
    keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                    i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true);
    std::vector<uint8_t> buf(keys.GetFullLen());
    keys.ToBuffer(buf.data(), buf.size());
    std::ofstream(keysPath, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size()));
  }
  const auto ident = keys.GetPublic()->GetIdentHash();
  const auto port = uint16_t(std::stoul(portText));
  uint8_t record[i2p::torrents::DHT_COMPACT_NODE_SIZE];
  i2p::torrents::WriteCompactNode(record, i2p::torrents::MakeOwnDHTID(ident, port), ident, port);
  std::string hex;
  for (uint8_t b : record) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  std::printf("%s %s\n", i2p::data::EncodeBase32(ident.data(), 32).c_str(), hex.c_str());
  return 0;
}

void WriteDestinationsStatus() {
  for (const auto& [name, d] : Destinations()) {
    const std::string tmp = InDataDir(("live-dest-" + name + ".txt.tmp").c_str());
    std::ofstream(tmp) << d.dest->GetIdentHash().ToBase64() << (d.dest->IsReady() ? " ready" : " starting") << "\n";
    std::rename(tmp.c_str(), InDataDir(("live-dest-" + name + ".txt").c_str()).c_str());
  }
}

// Destinations of the client-services manager for the tests' client and server tunnels; the
// manager stops them, and the tunnels, when the daemon stops.
std::map<std::string, std::shared_ptr<i2p::client::ClientDestination>>& TunnelDestinations() {
  static std::map<std::string, std::shared_ptr<i2p::client::ClientDestination>> d;
  return d;
}

void StartTunnelDestination(const std::string& name, int hops, const std::string& encTypes) {
  if (TunnelDestinations().count(name)) return;
  const auto identityType =
      encTypes == "0" ? i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL : i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD;
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                       identityType, true);
  i2p::util::Mapping params;
  params.Insert(i2p::client::I2CP_PARAM_INBOUND_TUNNEL_LENGTH, std::to_string(hops));
  params.Insert(i2p::client::I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH, std::to_string(hops));
  params.Insert(i2p::client::I2CP_PARAM_INBOUND_TUNNELS_QUANTITY, "2");
  params.Insert(i2p::client::I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY, "2");
  params.Insert(i2p::client::I2CP_PARAM_LEASESET_ENCRYPTION_TYPE, encTypes);
  params.Insert("inbound.nickname", name);
  if (auto d = i2p::client::context.CreateNewLocalDestination(keys, true, &params)) TunnelDestinations()[name] = d;
}

void StartTunnel(const std::string& verb, std::istringstream& words) {
  std::string name, destName, remote;
  uint16_t port = 0;
  words >> name >> destName >> port;
  if (verb == "clienttunnel") words >> remote;
  auto it = TunnelDestinations().find(destName);
  if (!words || it == TunnelDestinations().end() || !port) {
    AppendLine("live-services.txt", name + " failed bad command");
    return;
  }
  try {
    if (verb == "servertunnel") {
      auto t = std::make_shared<i2p::client::I2PServerTunnel>(name, "127.0.0.1", port, it->second, port, false);
      t->Start();
      i2p::client::context.AddServerTunnel({it->second->GetIdentHash(), port}, t);
    } else {
      auto t = std::make_shared<i2p::client::I2PClientTunnel>(name, remote, "127.0.0.1", port, it->second);
      t->Start();
      i2p::client::context.AddClientTunnel(
          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), t);
    }
    AppendLine("live-services.txt", name + " started");
  } catch (const std::exception& e) {
    AppendLine("live-services.txt", name + " failed " + e.what());
  }
}

void WriteTunnelDestinationsStatus() {
  for (const auto& [name, d] : TunnelDestinations()) {
    const std::string tmp = InDataDir(("live-tdest-" + name + ".txt.tmp").c_str());
    std::ofstream(tmp) << d->GetIdentHash().ToBase64() << " " << d->GetIdentHash().ToBase32() << ".b32.i2p"
                       << (d->IsReady() ? " ready" : " starting") << "\n";
    std::rename(tmp.c_str(), InDataDir(("live-tdest-" + name + ".txt").c_str()).c_str());
  }
}

void WriteNetworkStatus() {
  std::ostringstream out;
  out << "status " << int(i2p::context.GetStatus()) << " error " << int(i2p::context.GetError()) << " testing "
      << int(i2p::context.GetTesting()) << "\n";
  // The published record, as a copy taken under the context's lock.
  if (auto buf = i2p::context.CopyRouterInfoBuffer()) {
    i2p::data::RouterInfo ri(buf->data(), buf->GetBufferLen());
    auto a = ri.GetSSU2V4Address();
    if (!a) a = (*ri.GetAddresses())[i2p::data::RouterInfo::eSSU2V4Idx];
    if (a && a->ssu)
      for (const auto& in : a->ssu->introducers)
        out << "introducer " << in.iH.ToBase64() << " " << in.iTag << " " << in.iExp << "\n";
  }
  const std::string tmp = InDataDir("live-network.txt.tmp");
  std::ofstream(tmp) << out.str();
  std::rename(tmp.c_str(), InDataDir("live-network.txt").c_str());
}

// Appends a line to live-ssu2-sessions.txt for each SSU2 session newly established.
void RecordSSU2Sessions(std::set<std::weak_ptr<i2p::transport::SSU2Session>,
                                 std::owner_less<std::weak_ptr<i2p::transport::SSU2Session>>>& seen) {
  auto* ssu2 = i2p::transport::transports.GetSSU2Server();
  if (!ssu2 || !ssu2->IsRunning()) return;
  for (const auto& s : ssu2->GetSessions()) {
    // the sent types are complete once the state reads established
    if (!s || !s->IsEstablished() || seen.count(s)) continue;
    auto ident = s->GetRemoteIdentity();
    if (!ident) continue;
    seen.insert(s);
    std::string types;
    for (uint8_t t : s->GetSentHandshakeTypes()) types += (types.empty() ? "" : ",") + std::to_string(int(t));
    AppendLine("live-ssu2-sessions.txt", ident->GetIdentHash().ToBase64() + (s->IsOutgoing() ? " outgoing " : " incoming ") +
                                             (types.empty() ? "-" : types));
  }
  // forget the sessions that are gone
  for (auto it = seen.begin(); it != seen.end();) it = it->expired() ? seen.erase(it) : std::next(it);
}

// Polls the command file and rewrites the status file until the daemon stops.
void Control(std::atomic<bool>& running) {
  size_t done = 0;
  std::vector<i2p::data::IdentHash> watched;
  std::set<i2p::data::IdentHash> up;  // watched routers seen established at the last poll
  std::set<std::weak_ptr<i2p::transport::SSU2Session>, std::owner_less<std::weak_ptr<i2p::transport::SSU2Session>>>
      ssu2Seen;
  for (int poll = 0; running; poll++) {
    RecordSSU2Sessions(ssu2Seen);
    if (poll % 10 == 0) {
      WriteTunnelsStatus();
      WriteNetworkStatus();
      WriteMemoryStatus();
    }
    WriteDestinationsStatus();
    WriteTunnelDestinationsStatus();
    zorv_live_router::WriteDatagramTrackersStatus();
    std::ifstream in(InDataDir("live-commands.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (; done < lines.size(); done++) {
      std::istringstream words(lines[done]);
      std::string verb, hash;
      words >> verb >> hash;
      if (zorv_live_router::DatagramTrackerCommand(lines[done])) continue;
      if (verb == "destination") {
        int hops = 2;
        words >> hops;
        StartDestination(hash, words ? hops : 2);
        continue;
      }
      if (verb == "datagram" || verb == "stream") {
        std::string name = hash;
        words >> hash;
        i2p::data::IdentHash to;
        uint64_t n = 0;
        words >> n;
        if (to.FromBase64(hash) != 32) continue;
        if (verb == "datagram")
          SendDatagrams(name, to, uint32_t(n));
        else
          SendStream(name, to, n);
        continue;
      }
      if (verb == "dhtannounce" || verb == "dhtlookups") {
        uint32_t count = 0;
        words >> count;
        const auto seed = uint32_t(std::stoul(hash));
        if (verb == "dhtannounce")
          DHTAnnounce(seed, count);
        else
          DHTLookups(seed, count);
        continue;
      }
      if (verb == "dhtjunk") {
        std::string name = hash;
        uint32_t port = 0, n = 0;
        words >> hash >> port >> n;
        i2p::data::IdentHash to;
        if (to.FromBase64(hash) == 32 && port && port < 65535) SendDHTJunk(name, to, uint16_t(port), n);
        continue;
      }
      if (verb == "tunneldest") {
        int hops = 2;
        std::string encTypes;
        words >> hops >> encTypes;
        if (words) StartTunnelDestination(hash, hops, encTypes);
        continue;
      }
      if (verb == "servertunnel" || verb == "clienttunnel") {
        std::istringstream rest(lines[done]);
        rest >> verb;
        StartTunnel(verb, rest);
        continue;
      }
      if (verb == "peertest" && hash.empty()) {
        i2p::transport::transports.PeerTest(true, false);
        continue;
      }
      if (verb == "peertest") {
        PeerTestWith(hash);
        continue;
      }
      if (verb == "learn") {
        std::ifstream file(hash, std::ios::binary);
        const std::vector<uint8_t> record((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!record.empty()) i2p::data::netdb.AddRouterInfo(record.data(), record.size());
        continue;
      }
      i2p::data::IdentHash ident;
      if (ident.FromBase64(hash) != 32) continue;
      if (verb == "send") {
        uint32_t count = 0;
        words >> count;
        Send(ident, count);
      } else if (verb == "connect") {
        const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
        i2p::transport::transports.SendMessage(ident, i2p::CreateI2NPMessage(i2p::eI2NPGarlic, hello, sizeof(hello)));
      } else if (verb == "ssu2close") {
        auto* ssu2 = i2p::transport::transports.GetSSU2Server();
        if (auto session = ssu2 ? ssu2->FindSession(ident) : nullptr) session->Done();
      } else if (verb == "tunnelsend") {
        uint32_t tunnelID = 0, count = 0;
        words >> tunnelID >> count;
        TunnelSend(ident, tunnelID, count);
      } else if (verb == "congestion") {
        auto r = i2p::data::netdb.FindRouter(ident);
        std::ofstream(InDataDir("live-congestion.txt"), std::ios::app)
            << hash << " " << (r ? std::to_string(r->GetCongestion()) : std::string("none")) << "\n";
      } else if (verb == "watch")
        watched.push_back(ident);
      else if (verb == "cycle") {
        uint32_t count = 0;
        words >> count;
        Cycle(ident, count);
      }
    }
    std::ostringstream status;
    for (const auto& h : watched) {
      auto session = i2p::transport::transports.GetSession(h);
      if (session && session->IsEstablished()) {
        status << h.ToBase64() << " established " << int(session->GetVersion()) << "\n";
        if (up.insert(h).second)
          std::ofstream(InDataDir("live-sessions.txt"), std::ios::app)
              << h.ToBase64() << " " << int(session->GetVersion()) << "\n";
      } else {
        status << h.ToBase64() << " none\n";
        up.erase(h);
      }
    }
    const std::string tmp = InDataDir("live-status.txt.tmp");
    std::ofstream(tmp) << status.str();
    std::rename(tmp.c_str(), InDataDir("live-status.txt").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && std::string(argv[1]) == "--dht-record") return PrintDHTRecord(argv[2], argv[3]);
  auto& daemon = i2p::util::DaemonUnix::Instance();
  daemon.Init(argc, argv);
  if (!daemon.Start()) {
    i2p::util::FlushLog();
    return 1;
  }
  // The router's own garlic (replies to its tunnel builds among them) still reaches its endpoint.
  auto& targets = i2p::GetI2NPDispatchTargets();
  targets.routerProcessGarlicMessage = [previous = targets.routerProcessGarlicMessage](
                                           std::shared_ptr<i2p::I2NPMessage> msg) {
    if (!RecordReceived(msg) && previous) previous(std::move(msg));
  };
  // The tests' messages that come through an inbound tunnel are recorded too, not handed to
  // the tunnel's pool.
  targets.tunnelPoolOf = [previous = targets.tunnelPoolOf](const i2p::I2NPMessage& m)
      -> std::shared_ptr<i2p::I2NPTunnelPoolHandlers> {
    if (m.GetTypeID() == i2p::eI2NPGarlic && m.GetPayloadLength() <= 5) return nullptr;
    return previous ? previous(m) : nullptr;
  };
  std::atomic<bool> running{true};
  std::thread control([&running] { Control(running); });
  daemon.Run();
  running = false;
  control.join();
  zorv_live_router::StopDatagramTrackers();
  for (auto& [name, d] : Destinations()) d.dest->Stop();
  Destinations().clear();
  TunnelDestinations().clear();  // the manager holds and stops them
  daemon.Stop();
  return 0;
}
