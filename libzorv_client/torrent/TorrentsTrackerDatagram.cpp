// Datagram trackers (BEP 15 inside I2P datagrams): the connect and announce requests, the
// table of pending requests, and the replies that come back as raw datagrams.

#include <openssl/rand.h>

#include <algorithm>

#include "addressbook/AddressBook.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "torrent/TorrentsDHT.h"
#include "torrent/TorrentsTunnel.h"
#include "util/BigEndian.h"
#include "util/Log.h"

namespace i2p {
namespace torrents {

using i2p::util::BufBE16;
using i2p::util::BufBE32;
using i2p::util::BufBE64;
using i2p::util::PutBE16;
using i2p::util::PutBE32;
using i2p::util::PutBE64;

namespace {
// Fills the first 8 bytes of a connect request, where an announce carries the connection id.
constexpr uint64_t BEP15_PROTOCOL_ID = 0x41727101980;
// The action codes serve both ways: they mark a request at offset 8 and a reply at offset 0.
constexpr uint32_t BEP15_CONNECT = 0, BEP15_ANNOUNCE = 1, BEP15_ERROR = 3;
constexpr size_t BEP15_CONNECT_SIZE = 16, BEP15_ANNOUNCE_SIZE = 98;

// Transaction ids come from the cryptographic generator, so that no other destination can
// guess the id of a pending request.
uint32_t NewTransactionId() {
  uint32_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  return id;
}
}  // namespace

// Layout: protocol id at 0, action at 8, transaction id at 12, big-endian.
std::vector<uint8_t> TorrentsTunnel::BuildConnectRequest(uint32_t transactionId) {
  std::vector<uint8_t> buf(BEP15_CONNECT_SIZE);
  PutBE64(buf.data(), BEP15_PROTOCOL_ID);
  PutBE32(buf.data() + 8, BEP15_CONNECT);
  PutBE32(buf.data() + 12, transactionId);
  return buf;
}

// Fills the fixed 98-byte layout with the same figures as BuildAnnounceQuery. The connection id
// must come from the tracker's connect reply, and localPort must be the port that connect went out
// from.
std::vector<uint8_t> TorrentsTunnel::BuildAnnounceRequest(uint64_t connectionId, uint32_t transactionId,
                                                          const Torrent& torrent, TrackerAnnounceEvent event,
                                                          uint16_t localPort) const {
  std::vector<uint8_t> buf(BEP15_ANNOUNCE_SIZE, 0);
  const uint64_t left = torrent.GetLeftUntilDone(), total = torrent.GetTotalLength();
  PutBE64(buf.data(), connectionId);
  PutBE32(buf.data() + 8, BEP15_ANNOUNCE);
  PutBE32(buf.data() + 12, transactionId);
  std::copy(torrent.GetInfoHash().begin(), torrent.GetInfoHash().end(), buf.begin() + 16);
  // Exactly 20 bytes are copied, so m_PeerId must be at least that long; they end at 56, where the
  // downloaded count starts.
  std::copy(m_PeerId.begin(), m_PeerId.begin() + 20, buf.begin() + 36);
  // The comparison guards the unsigned subtraction: a total of 1000 with 300 left gives 700, a
  // total of 0 gives 0 instead of wrapping around.
  PutBE64(buf.data() + 56, total > left ? total - left : 0);
  PutBE64(buf.data() + 64, total ? left : 1);
  PutBE64(buf.data() + 72, torrent.GetUploaded());
  // The enumerator goes out as its number, so the values of TrackerAnnounceEvent are part of the
  // wire format.
  PutBE32(buf.data() + 80, uint32_t(event));
  // IP address and key stay 0
  const bool wants = (event == eTrackerEventNone || event == eTrackerEventStarted) && !torrent.IsComplete();
  PutBE32(buf.data() + 92, wants ? uint32_t(TORRENTS_NUMWANT) : 0);
  PutBE16(buf.data() + 96, localPort);
  return buf;
}

// A set m_DatagramSender takes over the whole send. Otherwise false means that there is no
// datagram destination or no session; true says only that the bytes were handed over, not that
// they arrived.
bool TorrentsTunnel::SendDatagram(const i2p::data::IdentHash& to, uint16_t fromPort, uint16_t toPort, int version,
                                  const std::vector<uint8_t>& bytes) {
  if (m_DatagramSender) return m_DatagramSender(to, fromPort, toPort, version, bytes);
  auto datagrams = GetLocalDestination()->GetDatagramDestination();
  if (!datagrams) return false;
  auto session = datagrams->GetSession(to);
  if (!session) return false;
  // Connects go out as version 2 and announces as version 3, so the version is set before each
  // send.
  session->SetVersion(version);
  datagrams->SendDatagram(session, bytes.data(), bytes.size(), fromPort, toPort);
  datagrams->FlushSendQueue(session);
  return true;
}

// When this gives up early, the tracker's entry keeps the wait deadline set by RequestTracker, and
// the next connect is due after that.
void TorrentsTunnel::SendDatagramConnect(uint64_t index, const std::string& host, uint16_t port) {
  LogPrint(eLogDebug, "TorrentsTunnel: Connecting to datagram tracker ", host, ":", port);
  auto address = Resolve(host);
  if (!address || !address->IsIdentHash()) {
    LogPrint(eLogInfo, "TorrentsTunnel: Tracker not found: ", host);
    return;
  }
  if (!m_DatagramSender && !GetLocalDestination()->GetDatagramDestination()) {
    LogPrint(eLogError, "TorrentsTunnel: Datagram destination is not avaliable");
    return;
  }
  const uint32_t id = NewTransactionId();
  uint16_t localPort = uint16_t(TORRENTS_DATAGRAM_LOCAL_PORT_BASE + Random() % TORRENTS_DATAGRAM_LOCAL_PORT_RANGE);
  // Raw datagrams to the DHT's port + 1 are handed to the DHT, so a tracker's reply to that port
  // would be lost. With the DHT on 7000, a draw of 7001 becomes 7002.
  if (m_DHT && localPort == uint16_t(m_DHT->GetPort() + 1)) localPort++;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    // Entered before sending, so that even a quick reply finds it. The torrent stays empty because
    // a connection serves the tracker, not one torrent.
    m_PendingRequests.emplace(id, DatagramTrackerRequest{index, localPort, {}, NowMs()});
  }
  if (!SendDatagram(address->identHash, localPort, port, 2, BuildConnectRequest(id))) {
    LogPrint(eLogInfo, "TorrentsTunnel: Can't obtain datagram session to ", host);
    std::lock_guard<std::mutex> l(m_Mutex);
    m_PendingRequests.erase(id);
  }
}

void TorrentsTunnel::SendDatagramAnnounce(uint64_t index, uint64_t connectionId, std::shared_ptr<Torrent> torrent,
                                          const std::string& host, uint16_t port, uint16_t localPort,
                                          TrackerAnnounceEvent event) {
  LogPrint(eLogDebug, "TorrentsTunnel: Sending announce to datagram tracker ", host, ":", port);
  auto address = Resolve(host);
  if (!address || !address->IsIdentHash()) {
    LogPrint(eLogInfo, "TorrentsTunnel: Tracker not found: ", host);
    return;
  }
  if (!m_DatagramSender && !GetLocalDestination()->GetDatagramDestination()) return;
  const uint32_t id = NewTransactionId();
  auto request = BuildAnnounceRequest(connectionId, id, *torrent, event, localPort);
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    // The table holds the torrent weakly, so a pending announce does not keep a removed torrent
    // alive.
    m_PendingRequests.emplace(id, DatagramTrackerRequest{index, localPort, torrent, NowMs()});
  }
  if (!SendDatagram(address->identHash, localPort, port, 3, request)) {
    LogPrint(eLogInfo, "TorrentsTunnel: Can't obtain datagram session");
    std::lock_guard<std::mutex> l(m_Mutex);
    m_PendingRequests.erase(id);
  }
}

std::unordered_map<uint32_t, DatagramTrackerRequest> TorrentsTunnel::GetPendingDatagramRequests() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_PendingRequests;
}

// Sorts incoming raw datagrams by port, then by action. The reply handlers get the data from the
// transaction id on, so their n is 4 less than the datagram's length.
void TorrentsTunnel::HandleRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len) {
  (void)fromPort;
  if (m_DHT && toPort == uint16_t(m_DHT->GetPort() + 1)) {
    m_DHT->HandleRawDatagram(buf, len);
    return;
  }
  // Action and transaction id take 8 bytes. HandleErrorReply has no length check of its own and
  // relies on this one.
  if (len < 8) return;
  const uint32_t action = BufBE32(buf);
  switch (action) {
    case BEP15_CONNECT:
      HandleConnectReply(toPort, buf + 4, len - 4);
      break;
    case BEP15_ANNOUNCE:
      HandleAnnounceReply(toPort, buf + 4, len - 4);
      break;
    case BEP15_ERROR:
      HandleErrorReply(toPort, buf + 4, len - 4);
      break;
    default:
      LogPrint(eLogInfo, "TorrentsTunnel: Unexpected action ", action, " from tracker");
  }
}

// Finds the request of a reply and removes it, so a second reply with the same id is refused. On a
// wrong port the entry stays, and the real reply can still claim it. Locks m_Mutex, so callers
// must not hold it.
bool TorrentsTunnel::TakeRequest(uint32_t id, uint16_t toPort, DatagramTrackerRequest& request) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_PendingRequests.find(id);
  if (it == m_PendingRequests.end()) {
    LogPrint(eLogInfo, "TorrentsTunnel: Datagram tracker transaction ", id, " not found");
    return false;
  }
  // a reply comes back to the port the request went out from; anything else is not its reply
  if (it->second.localPort != toPort) {
    LogPrint(eLogInfo, "TorrentsTunnel: Datagram tracker transaction ", id, " answered to port ", toPort,
             " instead of ", it->second.localPort);
    return false;
  }
  request = it->second;
  m_PendingRequests.erase(it);
  return true;
}

void TorrentsTunnel::HandleConnectReply(uint16_t toPort, const uint8_t* buf, size_t n) {
  // Transaction id and connection id need 12 bytes, a datagram of 16.
  if (n <= 11) {
    LogPrint(eLogInfo, "TorrentsTunnel: Unexpected connect response length ", n + 4);
    return;
  }
  const uint32_t id = BufBE32(buf);
  LogPrint(eLogDebug, "TorrentsTunnel: Datagram tracker action connect response ", id);
  DatagramTrackerRequest request;
  if (!TakeRequest(id, toPort, request)) return;
  const uint64_t connectionId = BufBE64(buf + 4);
  uint64_t lifetime = TORRENTS_DATAGRAM_MIN_LIFETIME;
  // Two more bytes, when present, give the connection's lifetime in seconds. A value of 300
  // becomes 300000 ms; 60 or less, or a shorter reply, leaves the minimum.
  if (n >= 14) {
    const uint16_t seconds = BufBE16(buf + 12);
    if (seconds >= 61) lifetime = uint64_t(seconds) * 1000;
    LogPrint(eLogDebug, "TorrentsTunnel: Datagram tracker connection lifetime set to ", lifetime / 1000, " seconds");
  }
  const uint64_t now = NowMs();
  std::lock_guard<std::mutex> l(m_Mutex);
  if (request.trackerIndex < m_Trackers.size()) {
    auto& e = m_Trackers[request.trackerIndex];
    e.connectionId = connectionId;
    e.connectionExpiry = now + lifetime;
    // Later announces go out from the port of this connect, so RequestTracker reads it back
    // together with the connection id.
    e.localPort = request.localPort;
  }
}

// After the transaction id come interval, leechers and seeders, 4 bytes each, so 16 bytes are the
// least; what follows, possibly nothing, is the peer list.
void TorrentsTunnel::HandleAnnounceReply(uint16_t toPort, const uint8_t* buf, size_t n) {
  if (n <= 15) {
    LogPrint(eLogInfo, "TorrentsTunnel: Unexpected announce response length ", n + 4);
    return;
  }
  const uint32_t id = BufBE32(buf);
  LogPrint(eLogDebug, "TorrentsTunnel: Datagram tracker action announce response ", id);
  DatagramTrackerRequest request;
  if (!TakeRequest(id, toPort, request)) return;
  // Null when the torrent is gone, and also when the id belonged to a connect, which has no
  // torrent; the reply is then dropped.
  if (auto torrent = request.torrent.lock()) {
    const uint32_t interval = BufBE32(buf + 4), leechers = BufBE32(buf + 8), seeders = BufBE32(buf + 12);
    torrent->SetTrackerResponse(int32_t(request.trackerIndex), int64_t(interval), buf + 16, n - 16, int32_t(seeders),
                                int32_t(leechers));
  }
}

void TorrentsTunnel::HandleErrorReply(uint16_t toPort, const uint8_t* buf, size_t n) {
  const uint32_t id = BufBE32(buf);
  LogPrint(eLogDebug, "TorrentsTunnel: Datagram tracker action error response ", id);
  DatagramTrackerRequest request;
  if (!TakeRequest(id, toPort, request)) return;
  // The text has no terminator, so its length comes from the datagram: 20 bytes in all leave n at
  // 16 and a text of 12.
  const std::string text(reinterpret_cast<const char*>(buf + 4), n - 4);
  LogPrint(eLogInfo, "TorrentsTunnel: Datagram tracker error response: ", text);
  // An error that answers a connect has no torrent to go to and ends in the log only.
  if (auto torrent = request.torrent.lock()) torrent->SetTrackerError(int32_t(request.trackerIndex), text);
}

}  // namespace torrents
}  // namespace i2p
