// The torrents engine's tracker list, its announce scheduler, the choice of a tracker's kind
// and the HTTP announce over an I2P stream.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>

#include "addressbook/AddressBook.h"
#include "addressbook/BoostAsyncStream.h"
#include "destination/Destination.h"
#include "streaming/Streaming.h"
#include "torrent/TorrentsDHT.h"
#include "torrent/TorrentsTunnel.h"
#include "util/Log.h"

namespace i2p {
namespace torrents {

namespace http = boost::beast::http;

namespace {
// How long an HTTP announce waits for each part of the reply (s).
constexpr int TRACKER_HTTP_RECEIVE_TIMEOUT = 60;
constexpr const char* TRACKER_USER_AGENT = "I2PSocketEepGet";

// The length test comes first because size() - 4 would wrap around for a shorter host. The
// comparison is case-sensitive.
bool IsI2PHost(const std::string& host) { return host.size() >= 4 && host.compare(host.size() - 4, 4, ".i2p") == 0; }
}  // namespace

// Turns a comma-separated list of URLs into global trackers, one per destination. The map is keyed
// by identity hash, so two names of one destination collapse into one entry, and the entries are
// appended in hash order, not in the order of the text.
void TorrentsTunnel::BuildTrackerList(const std::string& trackers) {
  std::map<i2p::data::IdentHash, i2p::http::HTTPUrl> kept;
  size_t start = 0;
  while (true) {
    size_t comma = trackers.find(',', start);
    std::string piece = trackers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    i2p::http::HTTPUrl url;
    url.Parse(piece);
    auto address = Resolve(url.host);
    // The hash is the map's key, so a host that does not resolve to one is skipped; the pieces
    // after it are still read.
    if (!address || !address->IsIdentHash())
      LogPrint(eLogInfo, "TorrentsTunnel: Unexepcted tracker host ", url.host);
    else {
      auto it = kept.find(address->identHash);
      if (it == kept.end())
        kept.emplace(address->identHash, url);
      else if (url.scheme == "udp" && it->second.scheme == "http")
        it->second = url;  // a datagram tracker is preferred to an HTTP one of the same destination
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::lock_guard<std::mutex> l(m_Mutex);
  for (auto& [hash, url] : kept) {
    TrackerEntry e;
    e.url = url;
    e.isGlobal = true;
    m_Trackers.push_back(e);
  }
}

int TorrentsTunnel::AddTracker(const std::string& url, bool isGlobal) {
  std::lock_guard<std::mutex> l(m_Mutex);
  return AddTrackerLocked(url, isGlobal);
}

// Gives the index of the tracker for this URL, new or already listed, or -1 for an empty text or a
// host outside .i2p. The caller must hold m_Mutex, as AddTracker does.
int TorrentsTunnel::AddTrackerLocked(const std::string& text, bool isGlobal) {
  if (text.empty()) return -1;
  i2p::http::HTTPUrl url;
  url.Parse(text);
  if (!IsI2PHost(url.host)) {
    LogPrint(eLogInfo, "TorrentsTunnel: Non-I2P address ", url.host, " in tracker announce");
    return -1;
  }
  if (auto address = Resolve(url.host)) {
    for (size_t i = 0; i < m_Trackers.size(); i++) {
      if (m_Trackers[i].url.host == url.host) return int(i);
      // Two names can lead to one destination, so the resolved addresses are compared too. The
      // entry found keeps its own URL and isGlobal.
      auto other = Resolve(m_Trackers[i].url.host);
      if (other && *other == *address) return int(i);
    }
  }
  TrackerEntry e;
  e.url = url;
  e.isGlobal = isGlobal;
  m_Trackers.push_back(e);
  return int(m_Trackers.size() - 1);
}

std::vector<TrackerEntry> TorrentsTunnel::GetTrackers() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Trackers;
}

std::vector<std::string> TorrentsTunnel::GetTrackerUrls() {
  std::lock_guard<std::mutex> l(m_Mutex);
  std::vector<std::string> urls;
  urls.reserve(m_Trackers.size());
  for (const auto& t : m_Trackers) urls.push_back(t.url.ToString());
  return urls;
}

// One pass: drops overdue datagram requests, then takes the running torrents to the trackers that
// are due and to the DHT. Due times are kept per torrent and tracker, 0 meaning not yet set.
// m_Mutex is held for short reads only, because RequestTracker locks it itself.
void TorrentsTunnel::RunAnnounceScheduler() {
  const uint64_t now = NowMs(), nowSeconds = now / 1000;
  size_t numTrackers;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    // A reply that comes after its entry was dropped here finds no transaction in TakeRequest and
    // is ignored.
    for (auto it = m_PendingRequests.begin(); it != m_PendingRequests.end();)
      if (it->second.sent + TORRENTS_DATAGRAM_REQUEST_TIMEOUT < now)
        it = m_PendingRequests.erase(it);
      else
        ++it;
    numTrackers = m_Trackers.size();
  }
  for (auto& torrent : GetTorrents()) {
    if (torrent->IsStopped()) continue;
    for (size_t i = 0; i < numTrackers; i++) {
      const int32_t index = int32_t(i);
      // Noted before SetTrackerNextAnnounce below writes state for this index, so that a tracker
      // new to the torrent is still recognised as new further down.
      const bool hadRecord = torrent->GetTrackerState(index) != nullptr;
      bool isGlobal;
      {
        std::lock_guard<std::mutex> l(m_Mutex);
        isGlobal = m_Trackers[i].isGlobal;
      }
      if (!torrent->GetTrackerNextAnnounce(index) && (isGlobal || index == torrent->GetAnnounceTrackerIndex())) {
        // Spreads the first announces over 31 s. A draw of 1500 is below 1901 and becomes 0, which
        // makes the tracker due in this very pass; a draw of 20000 puts it off by 20 s.
        uint64_t d = Random() % 31000;
        if (d < 1901) d = 0;
        torrent->SetTrackerNextAnnounce(index, now + d);
      }
      if (now < torrent->GetTrackerNextAnnounce(index)) continue;
      const TrackerState* state = hadRecord ? torrent->GetTrackerState(index) : nullptr;
      // The interval is in milliseconds, so dividing by 500 gives twice the interval in seconds:
      // with 1800000 the tracker counts as silent after 3600 s. An error already recorded is not
      // overwritten.
      if (!state || (m_WallSeconds() > state->lastResponse + uint64_t(state->interval) / 500 && state->error.empty())) {
        torrent->SetTrackerError(index, "No response");
        torrent->SetTrackerInterval(index, TRACKER_DEFAULT_INTERVAL);
      }
      // On false the due time stays as it is, so the next pass tries again.
      if (RequestTracker(i, torrent, eTrackerEventNone)) {
        state = torrent->GetTrackerState(index);
        const uint64_t interval = state ? uint64_t(state->interval) : uint64_t(TRACKER_DEFAULT_INTERVAL);
        torrent->SetTrackerNextAnnounce(index, now + Random() % 3000 + interval);
      }
    }
    if (m_DHT) {
      uint64_t t = torrent->GetEngineTime(eTorrentDHTAnnounceTime);
      if (!t)
        torrent->SetEngineTime(eTorrentDHTAnnounceTime, nowSeconds + 100 + Random() % 40);
      else if (now >= t * 1000) {
        m_DHT->AnnounceTorrent(torrent);
        // DHT times are in seconds. Once the torrent has a last announce time the next one follows
        // after 880 to 1009 s; without one it is tried again after 100 to 139 s.
        torrent->SetEngineTime(eTorrentDHTAnnounceTime, torrent->GetLastDHTAnnounceTime()
                                                            ? nowSeconds + 880 + Random() % 130
                                                            : nowSeconds + 100 + Random() % 40);
      }
    }
  }
}

// The entry is copied under the mutex and used after its release, because the datagram senders
// lock m_Mutex themselves.
bool TorrentsTunnel::RequestTracker(uint64_t index, std::shared_ptr<Torrent> torrent, TrackerAnnounceEvent event) {
  if (!torrent) return false;
  TrackerEntry entry;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    if (index >= m_Trackers.size()) return false;
    entry = m_Trackers[index];
  }
  if (!entry.isGlobal) {
    i2p::http::HTTPUrl announce;
    announce.Parse(torrent->GetAnnounce());
    if (announce.host != entry.url.host) return false;
  }
  if (!IsI2PHost(entry.url.host)) {
    LogPrint(eLogWarning, "TorrentsTunnel: Non-I2P address ", entry.url.host, " for torrent ", torrent->GetName());
    return false;
  }
  if (entry.url.scheme == "udp") {
    const uint64_t now = NowMs();
    // A datagram tracker needs a connection id before an announce. A live id leads to an announce,
    // a missing or expired one to a connect, and eWait sends nothing while a connect is
    // unanswered.
    enum { eAnnounce, eConnect, eWait } action = eWait;
    uint64_t connectionId = 0;
    uint16_t localPort = 0;
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      auto& e = m_Trackers[index];
      if (e.connectionId && e.connectionExpiry >= now) {
        action = eAnnounce;
        connectionId = e.connectionId;
        localPort = e.localPort;
      } else if (!e.connectionExpiry || e.connectionExpiry <= now) {
        action = eConnect;
        e.connectionId = 0;
        // Until the reply comes, the expiry is the deadline of the connect: with id 0 and an
        // expiry in the future neither branch matches. HandleConnectReply replaces both values.
        e.connectionExpiry = now + TORRENTS_DATAGRAM_CONNECT_WAIT;
      }
    }
    if (action == eAnnounce)
      SendDatagramAnnounce(index, connectionId, torrent, entry.url.host, entry.url.port, localPort, event);
    else if (action == eConnect)
      SendDatagramConnect(index, entry.url.host, entry.url.port);
    return true;
  }
  SendHttpAnnounce(index, entry.url, torrent, event);
  return true;
}

// The map sorts the parameters by name, so their order is fixed. Values are joined without
// escaping, which is why the info hash is taken in its URL-encoded form.
std::string TorrentsTunnel::BuildAnnounceQuery(const Torrent& torrent, TrackerAnnounceEvent event) const {
  const uint64_t left = torrent.GetLeftUntilDone();
  const uint64_t total = torrent.GetTotalLength();
  std::map<std::string, std::string> params;
  params["compact"] = "1";
  params["downloaded"] = std::to_string(total > left ? total - left : 0);
  switch (event) {
    case eTrackerEventCompleted:
      params["event"] = "completed";
      break;
    case eTrackerEventStarted:
      params["event"] = "started";
      break;
    case eTrackerEventStopped:
      params["event"] = "stopped";
      break;
    default:
      break;
  }
  params["info_hash"] = torrent.GetInfoHashUrlEncoded();
  params["ip"] = GetLocalDestination()->GetIdentity()->ToBase64() + ".i2p";
  // A total length of 0 is reported as 1 byte left, since a tracker takes left=0 for a seeder.
  params["left"] = total ? std::to_string(left) : "1";
  const bool wants = (event == eTrackerEventNone || event == eTrackerEventStarted) && !torrent.IsComplete();
  params["numwant"] = wants ? std::to_string(TORRENTS_NUMWANT) : "0";
  params["peer_id"] = m_PeerId;
  params["port"] = std::to_string(TORRENTS_PEER_PORT);
  params["uploaded"] = std::to_string(torrent.GetUploaded());
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += key + "=" + value;
  }
  return query;
}

namespace {
// Beast's asynchronous calls keep references to these objects, so they live together in one shared
// object that the handlers hold until the last one has run.
struct HttpAnnounce {
  HttpAnnounce(std::shared_ptr<i2p::stream::Stream> s) : stream(std::move(s), TRACKER_HTTP_RECEIVE_TIMEOUT) {}
  i2p::client::BoostAsyncStream stream;
  http::request<http::empty_body> request;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
};
}  // namespace

void TorrentsTunnel::SendHttpAnnounce(uint64_t index, const i2p::http::HTTPUrl& url, std::shared_ptr<Torrent> torrent,
                                      TrackerAnnounceEvent event) {
  std::string target = url.path + "?" + BuildAnnounceQuery(*torrent, event);
  if (!url.frag.empty()) target += "#" + url.frag;
  // The engine may be gone by the time a handler runs, so the handlers hold it weakly and check
  // it; the torrent is held strongly until the exchange ends.
  std::weak_ptr<TorrentsTunnel> weak = Self();
  auto opened = [weak, torrent, index, target, host = url.host](std::shared_ptr<i2p::stream::Stream> s) {
    auto self = weak.lock();
    if (!self || !s) return;  // the scheduler's "No response" tells of the silence later
    auto a = std::make_shared<HttpAnnounce>(s);
    a->request = http::request<http::empty_body>{http::verb::get, target, 11};
    a->request.set(http::field::host, host);
    a->request.set(http::field::user_agent, TRACKER_USER_AGENT);
    http::async_write(a->stream, a->request, [weak, a, torrent, index](boost::system::error_code ec, size_t) {
      if (ec) return;
      http::async_read(
          a->stream, a->buffer, a->response, [weak, a, torrent, index](boost::system::error_code readError, size_t) {
            // Closed before the checks, so that a failed read or a vanished engine also ends the
            // stream.
            a->stream.GetStream()->AsyncClose();
            auto self = weak.lock();
            if (readError || !self) return;
            if (a->response.result_int() == 200) {
              torrent->ParseTrackerResponse(int32_t(index), a->response.body());
              self->ConnectToTrackerPeers(torrent, int32_t(index));
            } else
              LogPrint(eLogWarning, "TorrentsTunnel: Tracker ", index, " response code ", a->response.result_int());
          });
    });
  };
  auto address = Resolve(url.host);
  if (!address) {
    LogPrint(eLogInfo, "TorrentsTunnel: Tracker not found: ", url.host);
    return;
  }
  CreateStream(opened, address, url.port);
}

}  // namespace torrents
}  // namespace i2p
