/*
 * Runs a DHT node for torrents over I2P datagrams: it answers other nodes' queries and walks the
 * network with its own find_node and get_peers lookups. An outgoing query is stored in m_Requests
 * under its transaction id; the matching response or the time-out removes it and moves its
 * RequestInfo on to the next closest candidate. Incoming queries are served from the routing
 * table, the announced torrents and the tokens handed out by get_peers, which a later
 * announce_peer has to present. m_HeardFrom and m_NoAnswer record who responds and steer which
 * nodes are asked, pinged or dropped. No locks are taken, so the state belongs to the service's
 * thread: Start and Stop move their work there, and the timers armed by Start run there.
 */
#include "torrent/TorrentsDHT.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "torrent/TorrentsEngine.h"
#include "util/Base.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace torrents {

namespace {

using i2p::data::IdentHash;

constexpr auto DHT_THREAD_WAIT = std::chrono::seconds(10);  // Start/Stop wait for the destination's thread

// Times stored in peers, tokens, requests and the two node maps are compared against this clock in
// seconds, so a `now` handed to another method has to come from here as well.
uint64_t Now() { return i2p::util::MonotonicSeconds(); }

std::string Base64(const DHTID& id) { return i2p::data::EncodeBase64(id.data(), id.size()); }

// The destination's datagrams, as the DHT uses them.
class DestinationDHTLink : public DHTLink {
 public:
  // m_Ident is read through m_Dest because `dest` has already been moved from. This relies on
  // m_Dest being declared before m_Ident, and on `dest` not being null, which
  // MakeDestinationDHTLink checks first.
  explicit DestinationDHTLink(std::shared_ptr<i2p::client::ClientDestination> dest)
      : m_Dest(std::move(dest)), m_Ident(m_Dest->GetIdentHash()) {
    // This generator only serves draws that need no secrecy, such as refresh targets and refresh
    // jitter. Token keys and transaction ids come straight from RAND_bytes.
    uint32_t seed;
    RAND_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof(seed));
    m_Rng.seed(seed);
  }
  const IdentHash& GetIdentHash() const override { return m_Ident; }
  uint32_t Random() override { return m_Rng(); }
  bool HasDatagrams() const override { return m_Dest->GetDatagramDestination() != nullptr; }
  void SetReceiver(Receiver receiver) override {
    // The datagram destination is fetched on each call instead of being cached. While there is
    // none, setting a receiver or sending does nothing and reports nothing.
    if (auto d = m_Dest->GetDatagramDestination()) d->SetReceiver(receiver, 0);
  }
  void SendDatagram(const uint8_t* buf, size_t len, const IdentHash& to, uint16_t fromPort, uint16_t toPort) override {
    if (auto d = m_Dest->GetDatagramDestination()) d->SendDatagramTo(buf, len, to, fromPort, toPort);
  }
  void SendRawDatagram(const uint8_t* buf, size_t len, const IdentHash& to, uint16_t fromPort,
                       uint16_t toPort) override {
    if (auto d = m_Dest->GetDatagramDestination()) d->SendRawDatagramTo(buf, len, to, fromPort, toPort);
  }

 private:
  std::shared_ptr<i2p::client::ClientDestination> m_Dest;
  IdentHash m_Ident;
  std::mt19937 m_Rng;
};

}  // namespace

// A null destination gives a null link. TorrentsDHT accepts that: it then has no id of its own at
// construction and sends nothing.
std::shared_ptr<DHTLink> MakeDestinationDHTLink(std::shared_ptr<i2p::client::ClientDestination> dest) {
  if (!dest) return nullptr;
  return std::make_shared<DestinationDHTLink>(std::move(dest));
}

// ---------------------------------------------------------------------------------------
// DHTTorrent and RequestInfo

bool DHTTorrent::AddPeer(const IdentHash& ident, uint64_t now) {
  // emplace leaves an existing entry alone, so a repeated announce has to renew the time itself.
  // The result tells whether the peer is new.
  auto [it, added] = m_Peers.emplace(ident, now);
  if (!added) it->second = now;
  return added;
}

// Reports whether no peers are left, so that the caller can drop the torrent. The callback runs
// before the erase because it receives a reference to the key held in the map.
bool DHTTorrent::Cleanup(uint64_t now, const std::function<void(const IdentHash&)>& erased) {
  for (auto it = m_Peers.begin(); it != m_Peers.end();) {
    // Adding the time-out to the stored time avoids the unsigned wrap that `now - time` could
    // give. With a time-out of 60, a peer seen at 100 is kept at 160 and dropped at 161.
    if (now > it->second + DHT_PEER_TIMEOUT) {
      if (erased) erased(it->first);
      it = m_Peers.erase(it);
    } else
      ++it;
  }
  return m_Peers.empty();
}

// Keeps the candidates sorted by distance to Key(), so begin() is the closest. Null nodes, nodes
// already queried and a distance already present are refused.
bool RequestInfo::AddCandidate(std::shared_ptr<Node> node) {
  if (!node || queried.count(node->id)) return false;
  bool added = candidates.emplace(DHTDistance(Key(), node->id), node).second;
  // Over the cap the farthest candidate goes. If that is the node just inserted, the result is
  // false, and HandleNodes then spends no ping on it.
  if (added && candidates.size() > DHT_MAX_LOOKUP_CANDIDATES) {
    auto last = std::prev(candidates.end());
    if (last->second == node) added = false;
    candidates.erase(last);
  }
  return added;
}

// Token 0 means "no token", and without a torrent there is nothing to announce. emplace keeps the
// first token received from a node.
bool RequestInfo::AddToken(std::shared_ptr<Node> node, uint64_t token) {
  if (!node || !token || !torrent) return false;
  return tokenHolders.emplace(DHTDistance(Key(), node->id), std::make_pair(node, token)).second;
}

// Marking the node as queried stops a later response from queueing it again. lastNode is the one
// RunRequests may remove from the routing table after a time-out. Each pop raises `attempts`, even
// if the caller then skips the node.
std::shared_ptr<Node> RequestInfo::PopClosest() {
  if (candidates.empty()) return nullptr;
  auto node = candidates.begin()->second;
  candidates.erase(candidates.begin());
  attempts++;
  queried.insert(node->id);
  lastNode = node;
  return node;
}

// ---------------------------------------------------------------------------------------
// Life cycle

TorrentsDHT::TorrentsDHT(TorrentsEngine& owner, uint16_t port, std::string nodesFile, std::shared_ptr<DHTLink> link)
    : m_Owner(owner),
      m_Link(std::move(link)),
      m_Port(port),
      m_NodesFile(std::move(nodesFile)),
      m_RefreshTimer(owner.GetService()),
      m_CleanupTimer(owner.GetService()),
      m_PingTimer(owner.GetService()),
      m_RequestsTimer(owner.GetService()),
      m_NextRefresh(Now() + DHT_FIRST_REFRESH_DELAY) {
  // Without a link there is no routing table at this point, which is why the methods below test
  // m_RoutingTable before using it.
  if (m_Link) {
    m_OwnID = MakeOwnDHTID(m_Link->GetIdentHash(), m_Port);
    m_RoutingTable = std::make_unique<DHTRoutingTable>(m_OwnID, Now());
  }
  // Gives the token keys random values before the first get_peers query can arrive.
  RotateTokenSecret(Now());
}

TorrentsDHT::~TorrentsDHT() = default;

// Runs the job at once when already on the service's thread, where posting and then waiting would
// block the very thread that has to run it. It also does so when the service has stopped, since a
// posted job would not be executed.
void TorrentsDHT::RunOnService(std::function<void()> job) {
  auto& service = m_Owner.GetService();
  if (service.get_executor().running_in_this_thread() || service.stopped()) {
    job();
    return;
  }
  // The promise is shared and the job is copied into the handler, so both outlive this call if the
  // wait below gives up. The job is not cancelled then; it runs once the thread is free.
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  boost::asio::post(service, [job, done]() {
    job();
    done->set_value();
  });
  if (result.wait_for(DHT_THREAD_WAIT) != std::future_status::ready)
    LogPrint(eLogWarning, "TorrentsDHT: Destination's thread is busy, nodes file handled later");
}

// The object must already be owned by a shared_ptr, since shared_from_this is used here and in
// Stop. An empty file name is replaced by one derived from the link's ident, or by a fixed name
// without a link.
void TorrentsDHT::Start() {
  if (m_NodesFile.empty() && m_Link) m_NodesFile = i2p::data::EncodeBase32(m_Link->GetIdentHash().data(), 32) + ".dht";
  if (m_NodesFile.empty()) m_NodesFile = "nodest.dht";
  auto self = shared_from_this();
  RunOnService([self]() {
    if (self->m_Link && self->m_Link->HasDatagrams()) {
      // The link stores the receiver, so a strong pointer here would let the link and the DHT keep
      // each other alive.
      std::weak_ptr<TorrentsDHT> weak = self;
      self->m_Link->SetReceiver([weak](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                       const uint8_t* buf, size_t len, const i2p::util::Mapping* options) {
        if (auto dht = weak.lock()) dht->HandleDatagram(from, fromPort, toPort, buf, len, options);
      });
    }
    // Has to be true before a timer fires: a tick that finds it false returns without arming the
    // timer again.
    self->m_Running = true;
    // a name that starts with a zero byte stands for "no file": the keys are transient
    if (!self->IsNodesFileTransient()) self->LoadNodes(self->GetNodesFilePath());
    self->ArmTimer(self->m_RefreshTimer, DHT_REFRESH_TICK, &TorrentsDHT::RunRefresh);
    self->ArmTimer(self->m_CleanupTimer, DHT_CLEANUP_TICK, &TorrentsDHT::RunCleanup);
    self->ArmTimer(self->m_PingTimer, DHT_PING_TICK, &TorrentsDHT::RunPing);
    self->ArmTimer(self->m_RequestsTimer, DHT_REQUESTS_TICK, &TorrentsDHT::RunRequests);
  });
}

// Ends the periodic work first and then writes the nodes file, on the service's thread like Start.
void TorrentsDHT::Stop() {
  auto self = shared_from_this();
  RunOnService([self]() {
    // Cancelling does not stop a handler that is already queued with a success code. The flag
    // makes such a handler return without doing its work.
    self->m_Running = false;
    self->m_RefreshTimer.cancel();
    self->m_CleanupTimer.cancel();
    self->m_PingTimer.cancel();
    self->m_RequestsTimer.cancel();
    if (!self->m_NodesFile.empty() && !self->IsNodesFileTransient()) self->SaveNodes(self->GetNodesFilePath());
  });
}

// Each timer is one-shot and is armed again after its work is done, so runs of the same job can't
// overlap and the real period is the delay plus the work. The timer is captured by reference,
// which holds because it is a member and is used only after the weak pointer was locked.
void TorrentsDHT::ArmTimer(boost::asio::steady_timer& timer, uint64_t seconds, void (TorrentsDHT::*work)()) {
  timer.expires_after(i2p::client::ScaledTimer(seconds * 1000));
  std::weak_ptr<TorrentsDHT> weak = weak_from_this();
  timer.async_wait([weak, &timer, seconds, work](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self || !self->m_Running) return;
    (self.get()->*work)();
    self->ArmTimer(timer, seconds, work);
  });
}

// Creates the directory on demand. The error_code overload keeps a failure from throwing; it shows
// later as a stream that doesn't open.
std::string TorrentsDHT::GetNodesFilePath() const {
  std::filesystem::path dir = std::filesystem::path(i2p::fs::GetDataDirectory()) / "torrents";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return (dir / m_NodesFile).string();
}

DHTStats TorrentsDHT::GetStats() const {
  DHTStats s;
  if (m_RoutingTable) {
    s.nodes = m_RoutingTable->GetNumNodes();
    s.buckets = m_RoutingTable->GetNumBuckets();
  }
  s.torrents = m_Torrents.size();
  s.heardFrom = m_HeardFrom.size();
  s.noAnswer = m_NoAnswer.size();
  return s;
}

// ---------------------------------------------------------------------------------------
// Nodes file

void TorrentsDHT::LoadNodes(std::istream& in) {
  // A record is a 20-byte id, a 32-byte ident and a 2-byte port. If not even one record can be
  // read, the current routing table stays as it is.
  uint8_t rec[DHT_COMPACT_NODE_SIZE];
  if (!in.read(reinterpret_cast<char*>(rec), sizeof(rec))) return;
  if (m_Link) {
    if (!std::memcmp(rec + 20, m_Link->GetIdentHash().data(), 32)) {
      // When the first record carries our ident, the saved id and port are taken over. This has to
      // precede the creation of the table, which is built around m_OwnID. The port is big-endian:
      // bytes 0x1A 0xE1 give 6881.
      std::memcpy(m_OwnID.data(), rec, 20);
      m_Port = uint16_t((rec[52] << 8) | rec[53]);
    } else {
      // The first record belongs to somebody else, so the stream goes back to the start and the
      // loop below reads it as an ordinary node.
      in.clear();
      in.seekg(0);
    }
  }
  uint64_t now = Now();
  // Replaces the existing table, including nodes it already held.
  m_RoutingTable = std::make_unique<DHTRoutingTable>(m_OwnID, now);
  // A cut-off record at the end fails the read and ends the loop. Nodes whose id doesn't pass
  // IsValidID are left out.
  while (in.read(reinterpret_cast<char*>(rec), sizeof(rec))) {
    auto node = std::make_shared<Node>(rec);
    if (node->IsValidID()) m_RoutingTable->AddNode(node, now);
  }
  LogPrint(eLogInfo, "TorrentsDHT: ", m_RoutingTable->GetNumNodes(), " DHT nodes loaded to ",
           m_RoutingTable->GetNumBuckets(), " buckets");
}

// Writes our own record first, where LoadNodes looks for it. That record isn't part of the
// returned count.
size_t TorrentsDHT::SaveNodes(std::ostream& out) const {
  if (!m_RoutingTable) return 0;
  uint8_t rec[DHT_COMPACT_NODE_SIZE];
  if (m_Link) {
    WriteCompactNode(rec, m_OwnID, m_Link->GetIdentHash(), m_Port);
    out.write(reinterpret_cast<const char*>(rec), sizeof(rec));
  }
  size_t count = 0;
  for (const auto& node : m_RoutingTable->GetAllNodes()) {
    node->ToCompact(rec);
    // Counts a node only if the stream is still good after the write.
    if (out.write(reinterpret_cast<const char*>(rec), sizeof(rec))) count++;
  }
  if (count > 0) LogPrint(eLogInfo, "TorrentsDHT: ", count, " DHT nodes saved");
  return count;
}

// A file that can't be opened, as on a first start, is passed over quietly.
void TorrentsDHT::LoadNodes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) LoadNodes(in);
}

void TorrentsDHT::SaveNodes(const std::string& path) const {
  // Checked before opening, because `trunc` would empty an existing file even with nothing to
  // write.
  if (!m_RoutingTable) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) SaveNodes(out);
}

// ---------------------------------------------------------------------------------------
// Receiving

bool TorrentsDHT::NoteHeardFrom(const DHTID& id, uint64_t now) {
  // A known id is renewed even when the map is full; the limit concerns new ids only.
  auto it = m_HeardFrom.find(id);
  if (it != m_HeardFrom.end()) {
    it->second = now;
    return true;
  }
  // A full map is swept of expired ids first. If that frees no room the new id is refused, which
  // keeps the map bounded however many ids turn up.
  if (m_HeardFrom.size() >= DHT_MAX_HEARD_FROM) {
    for (auto i = m_HeardFrom.begin(); i != m_HeardFrom.end();)
      i = now > i->second + DHT_HEARD_FROM_TIMEOUT ? m_HeardFrom.erase(i) : std::next(i);
    if (m_HeardFrom.size() >= DHT_MAX_HEARD_FROM) return false;
  }
  m_HeardFrom.emplace(id, now);
  return true;
}

// Silence is recorded by ident and life by DHT id. A node that was heard from is asked again even
// while an older time-out still stands in m_NoAnswer.
bool TorrentsDHT::IsSkipped(const Node& node) const {
  return m_NoAnswer.count(node.ident) && !m_HeardFrom.count(node.id);
}

// Callers have to go on with the returned node, which may be another object than the one passed
// in, or null. Without a routing table the node itself comes back, so a query can still be
// answered.
std::shared_ptr<Node> TorrentsDHT::AcceptNode(std::shared_ptr<Node> node) {
  if (!node) return nullptr;
  if (!node->IsValidID()) {
    LogPrint(eLogInfo, "TorrentsDHT: Invalid node ID received ", Base64(node->id));
    return nullptr;
  }
  if (!m_RoutingTable) {
    LogPrint(eLogError, "TorrentsDHT: No routing table");
    return node;
  }
  auto r = m_RoutingTable->AddNode(node, Now());
  if (r == node) LogPrint(eLogDebug, "TorrentsDHT: Node ", Base64(node->id), " added");
  return r;
}

// Handles signed datagrams, where only queries are expected. The ident comes from the datagram and
// the id from the message; a message without a kind is ignored without a log entry.
void TorrentsDHT::HandleDatagram(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t, const uint8_t* buf,
                                 size_t len, const i2p::util::Mapping*) {
  auto m = ParseDHTMessage({reinterpret_cast<const char*>(buf), len}, false);
  if (m.malformed) {
    LogPrint(eLogInfo, "TorrentsDHT: Malformed datagram received");
    return;
  }
  if (!m.kind) return;
  if (m.kind != 'q') {
    LogPrint(eLogInfo, "TorrentsDHT: Unxpected msg type ", int(uint8_t(m.kind)));
    return;
  }
  auto node = std::make_shared<Node>(m.id, from.GetIdentHash(), fromPort);
  // only an id bound to the signed sender counts as heard from
  if (node->IsValidID()) NoteHeardFrom(m.id, Now());
  // From here on `node` is what the routing table returned, and HandleGetPeers replies to the
  // ident and port stored in it.
  node = AcceptNode(node);
  if (!node) return;
  if (m.q == "ping")
    HandlePing(from.GetIdentHash(), fromPort, m.t, m.id);
  else if (m.q == "find_node")
    HandleFindNode(from.GetIdentHash(), fromPort, m.t, m.target);
  else if (m.q == "get_peers")
    HandleGetPeers(m.t, node, m.infoHash);
  else
    LogPrint(eLogDebug, "TorrentsDHT: Unexpected query ", m.q);
}

// Handles datagrams without a sender: responses, errors and announce_peer. The other queries need
// the sender's ident to be answered, so they are refused here.
void TorrentsDHT::HandleRawDatagram(const uint8_t* buf, size_t len) {
  auto m = ParseDHTMessage({reinterpret_cast<const char*>(buf), len}, true);
  if (m.malformed) {
    LogPrint(eLogInfo, "TorrentsDHT: Malformed raw datagram received");
    return;
  }
  // A raw datagram has no sender: its id is recorded as heard from only once the message
  // proved to come from that node (a matching response, an announce with its token).
  switch (m.kind) {
    case 0:
      return;
    case 'e':
      LogPrint(eLogDebug, "TorrentsDHT: Error msg received");
      return;
    case 'q':
      if (m.q == "announce_peer")
        HandleAnnouncePeer(m.t, m.id, m.infoHash, m.token);
      else
        LogPrint(eLogError, "TorrentsDHT: Query can't come as raw datagram");
      return;
    case 'r':
      HandleResponse(m);
      return;
    default:
      LogPrint(eLogInfo, "TorrentsDHT: Unxpected msg type ", int(uint8_t(m.kind)));
  }
}

void TorrentsDHT::HandlePing(const IdentHash& ident, uint16_t fromPort, std::string_view t, const DHTID& id) {
  LogPrint(eLogDebug, "TorrentsDHT: Ping query msg received from ", Base64(id));
  // Responses go out raw to the port after the one the query came from: a query from port 6881 is
  // answered on 6882. The other handlers follow the same rule.
  SendResponse(EncodeIDResponse(m_OwnID), t, ident, uint16_t(fromPort + 1));
}

namespace {

// The bucket of an id, or its successor when the bucket is empty; null when neither has nodes.
DHTBucket* BucketWithNodes(DHTRoutingTable& table, const DHTID& id) {
  DHTBucket* b = table.FindBucket(id);
  if (!b) return nullptr;
  if (b->GetNodes().empty()) b = b->GetNext();
  return b && !b->GetNodes().empty() ? b : nullptr;
}

// A null bucket gives an empty string, so the result of BucketWithNodes can be passed in
// unchecked.
std::string CompactNodes(const DHTBucket* b) {
  std::string nodes;
  if (!b) return nodes;
  for (const auto& [id, n] : b->GetNodes()) {
    uint8_t rec[DHT_COMPACT_NODE_SIZE];
    n->ToCompact(rec);
    nodes.append(reinterpret_cast<const char*>(rec), sizeof(rec));
  }
  return nodes;
}

}  // namespace

// With no nodes to offer, no response is sent at all. HandleGetPeers differs: it answers even with
// an empty node list, because its response also carries a token.
void TorrentsDHT::HandleFindNode(const IdentHash& ident, uint16_t fromPort, std::string_view t, const DHTID& target) {
  LogPrint(eLogDebug, "TorrentsDHT: Find node query received");
  if (!m_RoutingTable) return;
  DHTBucket* b = BucketWithNodes(*m_RoutingTable, target);
  if (!b) return;
  SendResponse(EncodeFindNodeResponse(m_OwnID, CompactNodes(b)), t, ident, uint16_t(fromPort + 1));
}

// Time is cut into slots, and a slot has one key. If the period were 300, second 899 would fall in
// slot 2 and second 900 in slot 3. Further calls within a slot change nothing.
void TorrentsDHT::RotateTokenSecret(uint64_t now) {
  uint64_t slot = now / DHT_TOKEN_SECRET_PERIOD;
  if (m_TokenSecretSet && slot == m_TokenSlot) return;
  // After a step of one slot the old key is kept, so tokens from the slot before still verify.
  // After a longer gap, say from slot 3 to slot 5, the old key isn't that of slot 4, and a random
  // one takes its place so that no older token matches.
  if (m_TokenSecretSet && slot == m_TokenSlot + 1)
    m_PreviousTokenSecret = m_TokenSecret;
  else
    RAND_bytes(m_PreviousTokenSecret.data(), int(m_PreviousTokenSecret.size()));
  RAND_bytes(m_TokenSecret.data(), int(m_TokenSecret.size()));
  m_TokenSlot = slot;
  m_TokenSecretSet = true;
}

// Computes HMAC-SHA256 over 60 bytes (ident, info hash and slot) and keeps the first 8 bytes as
// the token. The same node asking for the same torrent within a slot therefore gets the same
// token. `previous` has to agree with `slot`, as in HandleAnnouncePeer.
uint64_t TorrentsDHT::MakeToken(const IdentHash& ident, const DHTID& infoHash, uint64_t slot, bool previous) const {
  uint8_t data[32 + 20 + 8];
  std::memcpy(data, ident.data(), 32);
  std::memcpy(data + 32, infoHash.data(), 20);
  // Least significant byte first: slot 0x0102 is stored as 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; i++) data[52 + i] = uint8_t(slot >> (8 * i));
  const auto& key = previous ? m_PreviousTokenSecret : m_TokenSecret;
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data, sizeof(data), mac, &macLen);
  uint64_t token = 0;
  for (int i = 0; i < 8; i++) token |= uint64_t(mac[i]) << (8 * i);
  return token ? token : 1;  // 0 stands for "no token"
}

size_t TorrentsDHT::MaxValues() const {
  // "d1:rd2:id20:...5:token8:...6:valuesl" + n * "32:<32 bytes>" + "ee1:t<t>1:y1:re"
  constexpr size_t overhead = 128;
  size_t room = i2p::datagram::MaxDatagramPayload(0, 0, 0);
  // A value takes 35 bytes: "32:" and the 32 bytes of an ident. With room for 1500 bytes, (1500 -
  // 128) / 35 gives 39 values. The comparison guards the unsigned subtraction against wrapping.
  size_t fit = room > overhead ? (room - overhead) / 35 : 0;
  return std::min(fit, DHT_MAX_VALUES);
}

void TorrentsDHT::HandleGetPeers(std::string_view t, std::shared_ptr<Node> node, const DHTID& infoHash) {
  LogPrint(eLogDebug, "TorrentsDHT: Get peers query msg received from ", Base64(node->id));
  uint64_t now = Now();
  // Has to come before MakeToken, so that m_TokenSlot and the key belong to the present time.
  RotateTokenSecret(now);
  uint64_t token = m_Link ? MakeToken(node->ident, infoHash, m_TokenSlot, false) : 1;
  // The token repeats within a slot, so a second query finds its entry and only renews the time.
  auto it = m_Tokens.find(token);
  if (it != m_Tokens.end())
    it->second.time = now;
  else {
    // Expired tokens are swept here only when the map is full; otherwise RunCleanup does it. The
    // map stays within DHT_MAX_TOKENS, and only a token recorded here can later be used to
    // announce.
    if (m_Tokens.size() >= DHT_MAX_TOKENS)
      for (auto i = m_Tokens.begin(); i != m_Tokens.end();)
        i = now > i->second.time + DHT_TOKEN_TIMEOUT ? m_Tokens.erase(i) : std::next(i);
    if (m_Tokens.size() < DHT_MAX_TOKENS) m_Tokens.emplace(token, TokenEntry{node, infoHash, now});
  }
  std::string r;
  auto torrent = m_Torrents.find(infoHash);
  if (torrent != m_Torrents.end() && !torrent->second->GetPeers().empty()) {
    // as many peers as one datagram carries; which ones is left to the map's order
    std::vector<std::string> values;
    size_t max = MaxValues();
    for (const auto& [ident, time] : torrent->second->GetPeers()) {
      if (values.size() >= max) break;
      values.emplace_back(reinterpret_cast<const char*>(ident.data()), 32);
    }
    r = EncodeGetPeersValuesResponse(m_OwnID, token, values);
  } else {
    if (!m_RoutingTable) return;
    // With no peers known for the torrent, the asker gets nodes near the info hash to continue
    // with.
    r = EncodeGetPeersNodesResponse(m_OwnID, CompactNodes(BucketWithNodes(*m_RoutingTable, infoHash)), token);
  }
  SendResponse(r, t, node->ident, uint16_t(node->port + 1));
}

// Checks the token first, then the limits, and only then stores the peer. A refused announce gets
// no response.
void TorrentsDHT::HandleAnnouncePeer(std::string_view t, const DHTID& id, const DHTID& infoHash, uint64_t token) {
  LogPrint(eLogDebug, "TorrentsDHT: Announce peer received from ", Base64(id));
  // Brings the slots up to date first, so a token whose slot has passed too long ago fails the
  // comparison below.
  RotateTokenSecret(Now());
  auto it = m_Tokens.find(token);
  bool valid = token && it != m_Tokens.end();
  if (valid) {
    // good only for the node it was handed to and the torrent it was asked for
    const auto& e = it->second;
    // Besides matching node and torrent, the token is computed anew for the current and the
    // previous slot. One issued in slot 3 is accepted through slot 4 and refused from slot 5 on.
    valid = e.infoHash == infoHash && e.node->id == id &&
            (token == MakeToken(e.node->ident, infoHash, m_TokenSlot, false) ||
             token == MakeToken(e.node->ident, infoHash, m_TokenSlot - 1, true));
  }
  if (!valid) {
    LogPrint(eLogInfo, "TorrentsDHT: Token for announce not found");
    return;
  }
  // The datagram names no sender, so the ident and port to register come from the entry made when
  // the token was handed out.
  auto node = it->second.node;
  uint64_t now = Now();
  NoteHeardFrom(id, now);
  auto torrent = m_Torrents.find(infoHash);
  if (torrent == m_Torrents.end()) {
    if (m_Torrents.size() >= DHT_MAX_TORRENTS) {
      LogPrint(eLogWarning, "TorrentsDHT: Too many announced torrents");
      return;
    }
    torrent = m_Torrents.emplace(infoHash, std::make_shared<DHTTorrent>()).first;
  }
  auto& peers = torrent->second->GetPeers();
  // A peer already listed for this torrent passes without limits or counting and only gets its
  // time renewed. m_AnnouncesPerNode thus counts the torrents that list a node, and RunCleanup
  // lowers it when a peer expires.
  if (!peers.count(node->ident)) {
    size_t& count = m_AnnouncesPerNode[node->ident];
    if (count >= DHT_MAX_ANNOUNCES_PER_NODE || peers.size() >= DHT_MAX_PEERS_PER_TORRENT) {
      // Takes back what the lookups above may just have created: a torrent without peers and a
      // counter of zero. `peers` and `count` refer into the maps, so neither may be used after its
      // entry is erased.
      if (peers.empty()) m_Torrents.erase(torrent);
      if (!count) m_AnnouncesPerNode.erase(node->ident);
      LogPrint(eLogInfo, "TorrentsDHT: Announce from ", node->ident.ToBase64(), " over the limit");
      return;
    }
    count++;
  }
  torrent->second->AddPeer(node->ident, now);
  SendResponse(EncodeIDResponse(m_OwnID), t, node->ident, uint16_t(node->port + 1));
}

void TorrentsDHT::HandleResponse(const DHTMessage& m) {
  uint16_t tid = DHTTransactionID(m.t);
  // NewTransactionID doesn't hand out 0, so a zero id can't belong to a query of ours.
  auto it = tid ? m_Requests.find(tid) : m_Requests.end();
  if (it == m_Requests.end()) {
    LogPrint(eLogInfo, "TorrentsDHT: Query not found");
    return;
  }
  // Copied, since the map entry is erased below while its lookup, ident and port are still needed.
  DHTPendingQuery q = it->second;
  // a raw response carries no sender: its id must be the one bound to the node asked
  uint16_t nodePort = q.type == eDHTAnnouncePeer ? uint16_t(q.port - 1) : q.port;
  // When the node asked is known, the ids are compared directly; otherwise the id is checked
  // against ident and port. An announce was sent to the port plus one, so 6882 is turned back into
  // 6881 for that check.
  bool fromAsked = q.node ? q.node->id == m.id : IsValidDHTID(m.id, q.ident, nodePort);
  if (!fromAsked) {
    LogPrint(eLogInfo, "TorrentsDHT: Response from another node than asked ", Base64(m.id));
    return;  // the query stays pending for the real answer or its time-out
  }
  m_Requests.erase(it);
  uint64_t now = Now();
  NoteHeardFrom(m.id, now);
  if (!m_RoutingTable) return;
  auto lookup = q.lookup;
  // The answer to an announce ends here: it records the time on the torrent and doesn't continue
  // the lookup.
  if (q.type == eDHTAnnouncePeer) {
    LogPrint(eLogDebug, "TorrentsDHT: Announce peer response received from ", Base64(m.id));
    if (lookup && lookup->torrent)
      lookup->torrent->SetLastDHTAnnounceTime(now);
    else
      LogPrint(eLogError, "TorrentsDHT: Announced torrent not found");
    return;
  }
  // Having answered, the node is offered to the routing table. For these query types q.port is the
  // node's own port, with no offset to remove.
  AcceptNode(std::make_shared<Node>(m.id, q.ident, q.port));
  switch (q.type) {
    case eDHTPing:
      LogPrint(eLogDebug, "TorrentsDHT: Ping response received from ", Base64(m.id));
      break;
    case eDHTFindNode:
      LogPrint(eLogDebug, "TorrentsDHT: find_node response received from ", Base64(m.id), " after attempt #",
               lookup ? lookup->attempts : 0);
      HandleFindNodeNodes(lookup, m.nodes);
      break;
    case eDHTGetPeers:
      LogPrint(eLogDebug, "TorrentsDHT: get_peers response received from ", Base64(m.id), " after attempt #",
               lookup ? lookup->attempts : 0);
      // A node that returns peers is announced to straight away. One that returns only nodes has
      // its token kept, for the announces made when the lookup runs out of candidates.
      if (m.HasValues())
        HandleGetPeersValues(lookup, m.values, m.token, q.ident, uint16_t(q.port + 1));
      else {
        if (lookup && m.token) lookup->AddToken(std::make_shared<Node>(m.id, q.ident, q.port), m.token);
        HandleGetPeersNodes(lookup, m.nodes);
      }
      break;
    default:
      LogPrint(eLogInfo, "TorrentsDHT: Response to unknown KRPC query ", int(q.type));
  }
}

// Walks fixed-size records and ignores an incomplete one at the end. Received nodes are candidates
// at first; they aren't put into the routing table on another node's word alone.
void TorrentsDHT::HandleNodes(const std::shared_ptr<RequestInfo>& lookup, std::string_view nodes) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(nodes.data());
  for (size_t off = 0; off + DHT_COMPACT_NODE_SIZE <= nodes.size(); off += DHT_COMPACT_NODE_SIZE) {
    auto node = std::make_shared<Node>(p + off);
    // AddCandidate stands last because it changes the lookup, so our own id and invalid ids never
    // get in.
    if (!lookup || node->id == m_OwnID || !node->IsValidID() || !lookup->AddCandidate(node)) continue;
    // A node already heard from goes to the routing table directly. An unknown one is pinged, and
    // its response brings it there through HandleResponse. One listed as silent is left alone.
    if (m_HeardFrom.count(node->id))
      AcceptNode(node);
    else if (!m_NoAnswer.count(node->ident))
      SendPing(node->ident, node->port);
  }
}

// The new nodes are merged before the next query is chosen, so a closer one just learned is asked
// first.
void TorrentsDHT::HandleFindNodeNodes(std::shared_ptr<RequestInfo> lookup, std::string_view nodes) {
  HandleNodes(lookup, nodes);
  if (lookup) SendNextFindNode(lookup);
}

void TorrentsDHT::HandleGetPeersNodes(std::shared_ptr<RequestInfo> lookup, std::string_view nodes) {
  HandleNodes(lookup, nodes);
  if (lookup) SendNextGetPeers(lookup);
}

// Receives the peers and ends this branch of the lookup, as no further get_peers is sent from
// here. `port` is already the raw port, one above the node's own.
void TorrentsDHT::HandleGetPeersValues(std::shared_ptr<RequestInfo> lookup, const std::vector<std::string_view>& values,
                                       uint64_t token, const IdentHash& ident, uint16_t port) {
  if (!lookup || !lookup->torrent) return;
  lookup->gotValues = true;
  // A complete torrent has no use for more peers, but the announce below is still sent so that
  // others can find us.
  if (!lookup->torrent->IsComplete()) {
    // The set removes duplicates, and values that aren't 32 bytes long are passed over.
    IdentHashSet peers;
    for (const auto& v : values)
      if (v.size() == 32) peers.insert(IdentHash(reinterpret_cast<const uint8_t*>(v.data())));
    if (!peers.empty()) {
      LogPrint(eLogDebug, "TorrentsDHT: ", peers.size(), " new peers received");
      m_Owner.ConnectToPeers(lookup->torrent, peers, ePeerOriginDHT);
    }
  }
  LogPrint(eLogDebug, "TorrentsDHT: Send announce to ", ident.ToBase64());
  SendAnnouncePeer(lookup, token, ident, port, nullptr);
}

// ---------------------------------------------------------------------------------------
// Lookups

void TorrentsDHT::SendNextFindNode(std::shared_ptr<RequestInfo> lookup) {
  if (!lookup || lookup->attempts >= lookup->attemptLimit || !m_RoutingTable) return;
  auto candidate = lookup->PopClosest();
  // PopClosest counts skipped nodes too, so the count after the first pop is put back. Starting
  // from 2, the first pop gives 3 and two skips make it 5; it returns to 3 and only one attempt is
  // used.
  int32_t attempts = lookup->attempts;
  while (candidate && IsSkipped(*candidate)) candidate = lookup->PopClosest();
  lookup->attempts = attempts;
  if (!candidate)
    LogPrint(eLogDebug, "TorrentsDHT: No more nodes to send find_node");
  else
    SendFindNode(lookup, candidate->ident, candidate->port);
}

// Starts a get_peers lookup from the known nodes near the info hash. The pending query holds the
// lookup as well, so the caller may drop the returned pointer. Null means there was no torrent, no
// routing table or no node to start from.
std::shared_ptr<RequestInfo> TorrentsDHT::AnnounceTorrent(std::shared_ptr<Torrent> torrent) {
  if (!torrent || !m_RoutingTable) return nullptr;
  auto lookup = std::make_shared<RequestInfo>();
  lookup->torrent = torrent;
  lookup->attemptLimit = DHT_GET_PEERS_ATTEMPTS;
  DHTBucket* b = BucketWithNodes(*m_RoutingTable, torrent->GetInfoHash());
  if (!b) return nullptr;
  for (const auto& [id, n] : b->GetNodes()) lookup->AddCandidate(n);
  SendNextGetPeers(lookup);
  return lookup;
}

// Same scheme as AnnounceTorrent, but for a bare id, so it gathers no tokens and ends without
// announcing.
std::shared_ptr<RequestInfo> TorrentsDHT::FindNode(const DHTID& target) {
  if (!m_RoutingTable || !m_Link) return nullptr;
  DHTBucket* b = BucketWithNodes(*m_RoutingTable, target);
  if (!b) return nullptr;
  auto lookup = std::make_shared<RequestInfo>();
  lookup->target = target;
  lookup->attemptLimit = DHT_REFRESH_ATTEMPTS;
  for (const auto& [id, n] : b->GetNodes()) lookup->AddCandidate(n);
  SendNextFindNode(lookup);
  return lookup;
}

// Pending announces don't count, since their responses don't move the lookup on. The whole request
// map is scanned.
bool TorrentsDHT::IsLookupWaiting(const std::shared_ptr<RequestInfo>& lookup) const {
  for (const auto& [tid, q] : m_Requests)
    if (q.lookup == lookup && (q.type == eDHTFindNode || q.type == eDHTGetPeers)) return true;
  return false;
}

// Either asks the next candidate or, once the candidates or attempts run out, finishes the lookup
// by announcing to the nodes that gave tokens.
void TorrentsDHT::SendNextGetPeers(std::shared_ptr<RequestInfo> lookup) {
  if (!lookup) return;
  if (lookup->attempts < lookup->attemptLimit && m_RoutingTable) {
    auto candidate = lookup->PopClosest();
    while (candidate && IsSkipped(*candidate)) candidate = lookup->PopClosest();
    if (candidate) {
      SendGetPeers(lookup, candidate->ident, candidate->port);
      return;
    }
    LogPrint(eLogDebug, "TorrentsDHT: No more nodes to send get_peers");
  } else
    LogPrint(eLogDebug, "TorrentsDHT: Closest node not found after ", DHT_GET_PEERS_ATTEMPTS, " get_peers attempts");
  if (lookup->tokenHolders.empty() || !lookup->torrent) return;
  int sent = 0;
  // The holders are sorted by distance, so stopping at the limit leaves the closest ones served.
  // The holder is passed along so that HandleResponse can compare its id directly.
  for (const auto& [distance, holder] : lookup->tokenHolders) {
    if (sent >= DHT_MAX_ANNOUNCES) break;
    SendAnnouncePeer(lookup, holder.second, holder.first->ident, uint16_t(holder.first->port + 1), holder.first);
    sent++;
  }
  LogPrint(eLogDebug, "TorrentsDHT: Announce sent to ", sent, " closest nodes");
}

void TorrentsDHT::Refresh() {
  if (!m_RoutingTable || !m_Link) return;
  DHTRandom rng = [this]() { return m_Link->Random(); };
  // One find_node lookup is started per target. An empty bucket borrows the nodes of its
  // successor, and a target with neither is skipped without ending the loop.
  for (const auto& [target, bucket] : m_RoutingTable->GetRefreshTargets(rng, Now())) {
    auto lookup = std::make_shared<RequestInfo>();
    lookup->target = target;
    lookup->attemptLimit = DHT_REFRESH_ATTEMPTS;
    DHTBucket* b = bucket;
    if (b->GetNodes().empty()) b = b->GetNext();
    if (!b || b->GetNodes().empty()) continue;
    for (const auto& [id, n] : b->GetNodes()) lookup->AddCandidate(n);
    SendNextFindNode(lookup);
  }
}

// ---------------------------------------------------------------------------------------
// Sending

uint16_t TorrentsDHT::NewTransactionID() const {
  if (!m_Link) return 1;
  // Drawn again until it isn't zero, because HandleResponse takes 0 as "no transaction id".
  uint16_t tid = 0;
  while (!tid) RAND_bytes(reinterpret_cast<uint8_t*>(&tid), sizeof(tid));
  return tid;
}

void TorrentsDHT::SendQuery(DHTQueryType type, const std::string& args, const IdentHash& ident, uint16_t port,
                            std::shared_ptr<RequestInfo> lookup, bool raw, std::shared_ptr<Node> node) {
  uint16_t tid = NewTransactionID();
  std::string msg = EncodeDHTQuery(type, args, tid);
  // Recorded before sending. If the datagram isn't sent, for lack of a datagram destination for
  // instance, the entry simply times out and RunRequests moves the lookup on.
  m_Requests[tid] = DHTPendingQuery{ident, port, type, std::move(lookup), std::move(node), Now()};
  if (raw)
    SendRawDatagram(msg, ident, port);
  else
    SendDatagram(msg, ident, port);
}

void TorrentsDHT::SendPing(const IdentHash& ident, uint16_t port) {
  SendQuery(eDHTPing, EncodePingArgs(m_OwnID), ident, port, nullptr, false);
}

void TorrentsDHT::SendFindNode(std::shared_ptr<RequestInfo> lookup, const IdentHash& ident, uint16_t port) {
  if (!lookup) return;
  SendQuery(eDHTFindNode, EncodeFindNodeArgs(m_OwnID, lookup->target), ident, port, lookup, false);
}

void TorrentsDHT::SendGetPeers(std::shared_ptr<RequestInfo> lookup, const IdentHash& ident, uint16_t port) {
  if (!lookup || !lookup->torrent) return;
  SendQuery(eDHTGetPeers, EncodeGetPeersArgs(m_OwnID, lookup->torrent->GetInfoHash()), ident, port, lookup, false);
}

// Sent raw, as HandleRawDatagram is where announces are accepted; the token stands in for the
// signature. `port` must already be the node's port plus one.
void TorrentsDHT::SendAnnouncePeer(std::shared_ptr<RequestInfo> lookup, uint64_t token, const IdentHash& ident,
                                   uint16_t port, std::shared_ptr<Node> node) {
  if (!lookup || !lookup->torrent) return;
  SendQuery(eDHTAnnouncePeer, EncodeAnnouncePeerArgs(m_OwnID, lookup->torrent->GetInfoHash(), token), ident, port,
            lookup, true, std::move(node));
}

// `t` is the asker's own transaction id, sent back so that it can find its pending query.
void TorrentsDHT::SendResponse(const std::string& r, std::string_view t, const IdentHash& ident, uint16_t port) {
  SendRawDatagram(EncodeDHTResponse(r, t), ident, port);
}

void TorrentsDHT::SendDatagram(const std::string& payload, const IdentHash& ident, uint16_t port) {
  if (!m_Link) return;
  // Our own ident can turn up among nodes learned from others, under another port for example, so
  // such a send is stopped here.
  if (ident == m_Link->GetIdentHash()) {
    LogPrint(eLogWarning, "TorrentsDHT: Can't send datagram to self");
    return;
  }
  if (m_Link->HasDatagrams())
    m_Link->SendDatagram(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), ident, m_Port, port);
}

// Only the destination port follows the plus-one rule; the source port is m_Port, as for signed
// datagrams.
void TorrentsDHT::SendRawDatagram(const std::string& payload, const IdentHash& ident, uint16_t port) {
  if (!m_Link) return;
  if (ident == m_Link->GetIdentHash()) {
    LogPrint(eLogWarning, "TorrentsDHT: Can't send raw datagram to self");
    return;
  }
  if (m_Link->HasDatagrams())
    m_Link->SendRawDatagram(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), ident, m_Port, port);
}

// ---------------------------------------------------------------------------------------
// Timers

void TorrentsDHT::RunRefresh() {
  uint64_t now = Now();
  if (now <= m_NextRefresh) return;
  Refresh();
  // The remainder adds between 0 and one less than the variance: with a variance of 60, a draw of
  // 125 adds 5 seconds. This varies the interval from one refresh to the next.
  m_NextRefresh = now + DHT_REFRESH_INTERVAL + (m_Link ? m_Link->Random() % DHT_REFRESH_INTERVAL_VARIANCE : 0);
}

void TorrentsDHT::RunCleanup() {
  uint64_t now = Now();
  if (m_RoutingTable) {
    m_RoutingTable->CleanupNodes(now);
    LogPrint(eLogDebug, "TorrentsDHT: Stats ", m_RoutingTable->GetNumNodes(), " nodes in ",
             m_RoutingTable->GetNumBuckets(), " buckets ");
  }
  for (auto it = m_Torrents.begin(); it != m_Torrents.end();) {
    // The callback keeps m_AnnouncesPerNode in step with the peer lists. Without it a node would
    // stay at its announce limit after its peers had expired. A counter that reaches zero is
    // removed.
    bool empty = it->second->Cleanup(now, [this](const IdentHash& peer) {
      auto c = m_AnnouncesPerNode.find(peer);
      if (c != m_AnnouncesPerNode.end() && !--c->second) m_AnnouncesPerNode.erase(c);
    });
    it = empty ? m_Torrents.erase(it) : std::next(it);
  }
  for (auto it = m_HeardFrom.begin(); it != m_HeardFrom.end();)
    it = now > it->second + DHT_HEARD_FROM_TIMEOUT ? m_HeardFrom.erase(it) : std::next(it);
  for (auto it = m_NoAnswer.begin(); it != m_NoAnswer.end();)
    it = now > it->second + DHT_NO_ANSWER_TIMEOUT ? m_NoAnswer.erase(it) : std::next(it);
  for (auto it = m_Tokens.begin(); it != m_Tokens.end();)
    it = now > it->second.time + DHT_TOKEN_TIMEOUT ? m_Tokens.erase(it) : std::next(it);
  // The get_peers and announce_peer handlers rotate too; doing it here changes the keys even while
  // no such query arrives.
  RotateTokenSecret(now);
}

void TorrentsDHT::RunPing() {
  if (!m_RoutingTable) return;
  // A response brings the node back through AcceptNode, while silence puts it into m_NoAnswer by
  // way of RunRequests.
  for (const auto& node : m_RoutingTable->GetStaleNodes(Now())) SendPing(node->ident, node->port);
}

// Expires unanswered queries and continues their lookups. The lookups are collected first and
// continued after the loop, because sending the next query inserts into m_Requests, which is being
// iterated here.
void TorrentsDHT::RunRequests() {
  uint64_t now = Now();
  std::vector<std::shared_ptr<RequestInfo>> findNodes, getPeers;
  for (auto it = m_Requests.begin(); it != m_Requests.end();) {
    if (now > it->second.sendTime + DHT_REQUEST_TIMEOUT) {
      const auto& q = it->second;
      // emplace keeps an existing time, so the period of silence runs from the sending of the
      // first unanswered query and isn't extended by later ones. At the limit only idents already
      // listed pass, so the map doesn't grow.
      if (m_NoAnswer.size() < DHT_MAX_NO_ANSWER || m_NoAnswer.count(q.ident)) m_NoAnswer.emplace(q.ident, q.sendTime);
      if (q.lookup) {
        if (q.type == eDHTFindNode) findNodes.push_back(q.lookup);
        if (q.type == eDHTGetPeers) getPeers.push_back(q.lookup);
      }
      it = m_Requests.erase(it);
    } else
      ++it;
  }
  // Removes the node last asked from the routing table, unless it was heard from or its bucket
  // holds too few nodes to spare one.
  auto dropSilent = [this](const std::shared_ptr<RequestInfo>& lookup) {
    if (!m_RoutingTable || !lookup->lastNode || m_HeardFrom.count(lookup->lastNode->id)) return;
    DHTBucket* b = m_RoutingTable->FindBucket(lookup->lastNode->id);
    if (b && b->GetNodes().size() >= DHT_MIN_BUCKET_FOR_REMOVAL) m_RoutingTable->RemoveNode(lookup->lastNode->id);
  };
  for (auto& lookup : getPeers) {
    LogPrint(eLogDebug, "TorrentsDHT: get_peers response timeout after attempt #", lookup->attempts);
    dropSilent(lookup);
    SendNextGetPeers(lookup);
  }
  for (auto& lookup : findNodes) {
    LogPrint(eLogDebug, "TorrentsDHT: find_node response timeout after attempt #", lookup->attempts);
    dropSilent(lookup);
    SendNextFindNode(lookup);
  }
}

}  // namespace torrents
}  // namespace i2p
