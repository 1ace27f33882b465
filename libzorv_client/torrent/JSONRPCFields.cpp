// torrent-get: the entries per torrent, the field values and the peer entries. Everything here
// runs on the engine's loop, where the torrent and its connections change.
#include <boost/url/parse.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include "torrent/JSONRPCHandler.h"
#include "torrent/PeerConnection.h"
#include "util/HTTP.h"
#include "util/Timestamp.h"

namespace i2p {
namespace torrents {

namespace json = boost::json;

namespace {

using Builder = std::function<json::value(const std::shared_ptr<Torrent>&)>;

// A ratio in single precision, widened.
double Ratio(uint64_t a, uint64_t b) { return double(float(a) / float(b)); }

std::string Bitfield64(const Torrent& t) {
  auto bits = t.GetBitfield().first;
  if (bits.empty()) return {};
  // Base64 needs 4 characters for every 3 bytes begun, so 10 bytes reserve 16. The encoder writes
  // straight into the string, and the resize then cuts it to the count returned.
  std::string out(4 * ((bits.size() + 2) / 3), '\0');
  out.resize(i2p::http::EncodeBase64Standard(out.data(), bits.data(), bits.size()));
  return out;
}

json::array Repeated(size_t n, int value) {
  json::array a;
  // Gives at least one element, so a torrent without files still reports a one-element array for
  // "wanted" and "priorities".
  for (size_t i = 0; i < std::max<size_t>(n, 1); i++) a.emplace_back(value);
  return a;
}

// The table is built on the first call and reused afterwards. Its builders capture nothing and
// work from the torrent alone; fields that need the engine are handled in GetFieldValue before the
// lookup. A builder should not return null, because GetTorrentObject and GetTorrentTableRow take
// null for an unknown field and leave it out.
const std::map<std::string_view, Builder>& Fields() {
  static const std::map<std::string_view, Builder> fields = {
      {"name", [](const auto& t) { return json::value(t->GetName()); }},
      {"status", [](const auto& t) { return json::value(int64_t(t->GetStatus())); }},
      {"isFinished", [](const auto& t) { return json::value(t->IsComplete()); }},
      {"sizeWhenDone", [](const auto& t) { return json::value(t->GetTotalLength()); }},
      {"leftUntilDone", [](const auto& t) { return json::value(t->GetLeftUntilDone()); }},
      {"rateDownload", [](const auto& t) { return json::value(t->GetDownloadRate()); }},
      {"rateUpload", [](const auto& t) { return json::value(t->GetUploadRate()); }},
      {"peersGettingFromUs", [](const auto& t) { return json::value(int64_t(t->GetNumPeersGettingFromUs())); }},
      {"peersSendingToUs", [](const auto& t) { return json::value(int64_t(t->GetNumPeersSendingToUs())); }},
      {"pieceCount", [](const auto& t) { return json::value(uint64_t(t->GetNumPieces())); }},
      {"pieceSize", [](const auto& t) { return json::value(t->GetPieceLength()); }},
      {"totalSize", [](const auto& t) { return json::value(t->GetTotalLength()); }},
      {"percentDone",
       [](const auto& t) {
         uint64_t total = t->GetTotalLength();
         // A total of 0 would divide by zero, so it reports 0.0. With 1000 bytes in total and 250
         // left the result is 0.75.
         return json::value(total ? Ratio(total - t->GetLeftUntilDone(), total) : 0.0);
       }},
      {"hashString", [](const auto& t) { return json::value(JSONRPCHandler::HashString(t->GetInfoHash())); }},
      {"magnetLink", [](const auto& t) { return json::value(JSONRPCHandler::MagnetLink(*t)); }},
      {"pieces", [](const auto& t) { return json::value(Bitfield64(*t)); }},
      {"wanted", [](const auto& t) { return json::value(Repeated(t->GetFiles().size(), 1)); }},
      {"priorities", [](const auto& t) { return json::value(Repeated(t->GetFiles().size(), 0)); }},
      {"error", [](const auto& t) { return json::value(int64_t(t->GetErrorState() ? 3 : 0)); }},
      {"errorString",
       [](const auto& t) {
         // "error" is 3 for every state other than zero, while only these two states have a text;
         // another one gives an empty string here.
         switch (t->GetErrorState()) {
           case eTorrentInvalid:
             return json::value("Malformed metaInfo");
           case eTorrentUnsupportedVersion:
             return json::value("Non supported version");
           default:
             return json::value("");
         }
       }},
      {"eta",
       [](const auto& t) {
         uint64_t rate = t->GetDownloadRate();
         // Whole seconds, rounded down: 10000000 bytes left at 50000 per second give 200. Without
         // a download rate there is nothing to divide by, and -2 is reported instead.
         return json::value(rate ? int64_t(t->GetLeftUntilDone() / rate) : int64_t(-2));
       }},
      {"uploadRatio",
       [](const auto& t) {
         // With nothing downloaded the ratio has no divisor and is given as 1.0, whatever was
         // uploaded. 300 bytes up and 1200 down give 0.25.
         return json::value(t->GetDownloaded() ? Ratio(t->GetUploaded(), t->GetDownloaded()) : 1.0);
       }},
      {"metadataPercentComplete", [](const auto& t) { return json::value(t->GetTotalLength() ? 1.0 : 0.0); }},
      {"haveValid", [](const auto& t) { return json::value(t->GetTotalLength() - t->GetLeftUntilDone()); }},
      {"uploadedEver", [](const auto& t) { return json::value(t->GetUploaded()); }},
      {"downloadedEver", [](const auto& t) { return json::value(t->GetDownloaded()); }},
      {"isStalled", [](const auto&) { return json::value(false); }},
      {"labels", [](const auto&) { return json::value(json::array()); }},
      {"queuePosition", [](const auto&) { return json::value(1); }},
      {"recheckProgress", [](const auto&) { return json::value(0); }},
      {"seedRatioMode", [](const auto&) { return json::value(0); }},
      {"seedRatioLimit", [](const auto&) { return json::value(0); }},
      {"downloadDir", [](const auto&) { return json::value(""); }},
      {"webseedsSendingToUs", [](const auto&) { return json::value(0); }},
      {"peers", [](const auto& t) { return json::value(JSONRPCHandler::GetTorrentPeers(t)); }},
      {"peersConnected", [](const auto& t) { return json::value(uint64_t(t->GetPeers().size())); }},
      {"fileStats", [](const auto& t) { return json::value(JSONRPCHandler::GetTorrentFileStats(t)); }},
      {"comment", [](const auto&) { return json::value(""); }},
      {"creator", [](const auto&) { return json::value(""); }},
  };
  return fields;
}

// The client codes of "-XXnnnn-" peer ids.
const std::map<std::string_view, std::string_view>& ClientCodes() {
  // Keyed by the two characters behind the leading dash, which GetPeerClientName cuts out of the
  // id. Case matters in the lookup.
  static const std::map<std::string_view, std::string_view> codes = {
      {"qB", "qBittorrent"}, {"XD", "XD"},       {"BI", "BiglyBT"},      {"AZ", "Vuze"},
      {"LT", "libtorrent"},  {"IO", "insulaocculta"}, {"KT", "KTorrent"}, {"ET", "EepTorrent"},
      {"TR", "Transmission"}, {"DE", "Deluge"},  {"CV", "Clove"},
  };
  return codes;
}

}  // namespace

// Builds the link from the info hash, then the name and the announce URL if they are not empty. It
// throws on an announce URL that does not parse, and the exception passes through the "magnetLink"
// builder and GetFieldValue to whoever asked for that field.
std::string JSONRPCHandler::MagnetLink(const Torrent& torrent) {
  std::string link = "magnet:?xt=urn:btih:" + HashString(torrent.GetInfoHash());
  if (!torrent.GetName().empty()) {
    link += "&dn=";
    // The loop variable is unsigned so that bytes from 0x80 up escape as two digits each. A name
    // in UTF-8 is escaped byte by byte, and "a b.c" becomes "a+b%2Ec".
    for (unsigned char c : torrent.GetName()) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        link.push_back(char(c));
      else if (c == ' ')
        link.push_back('+');
      else {
        link.push_back('%');
        Torrent::AppendHexByte(c, link, "0123456789ABCDEF");
      }
    }
  }
  const std::string& announce = torrent.GetAnnounce();
  if (!announce.empty()) {
    if (!boost::urls::parse_uri_reference(announce)) throw std::invalid_argument("announce URL is no URI reference");
    link += "&tr=" + announce;
  }
  return link;
}

json::value JSONRPCHandler::GetFieldValue(std::string_view name, const std::shared_ptr<Torrent>& torrent) const {
  if (!torrent) return nullptr;
  // These three are member functions that use m_Engine for the tracker URLs or the torrents
  // directory, which the builders in Fields have no access to.
  if (name == "trackers") return GetTorrentTrackers(torrent);
  if (name == "trackerStats") return GetTorrentTrackerStats(torrent);
  if (name == "files") return GetTorrentFiles(torrent);
  auto it = Fields().find(name);
  // Null stands for an unknown name, and the callers drop such a field without an error.
  if (it == Fields().end()) return nullptr;
  return it->second(torrent);
}

std::string JSONRPCHandler::GetTrackerUrl(TorrentsRpcEngine& engine, size_t index) {
  auto urls = engine.GetTrackerUrls();
  return index < urls.size() ? urls[index] : std::string();
}

std::string JSONRPCHandler::GetTrackerMessage(const std::shared_ptr<Torrent>& torrent, size_t index) {
  // An empty result covers both a tracker without an error and one without a state;
  // GetTorrentTrackerStats reports either as "Success".
  const TrackerState* state = torrent->GetTrackerState(int32_t(index));
  return state ? state->error : std::string();
}

json::array JSONRPCHandler::GetTorrentTrackers(const std::shared_ptr<Torrent>& torrent) const {
  json::array out;
  auto urls = m_Engine->GetTrackerUrls();
  for (size_t i = 0; i < urls.size(); i++) {
    // A next announce time of 0 leaves the tracker out. The id is the position in the engine's URL
    // list, not in the output, so with the second of three trackers left out the ids are 0 and 2.
    if (!torrent->GetTrackerNextAnnounce(int32_t(i))) continue;
    json::object e;
    e["id"] = uint64_t(i);
    e["announce"] = urls[i];
    e["tier"] = 0;
    out.push_back(std::move(e));
  }
  return out;
}

json::array JSONRPCHandler::GetTorrentTrackerStats(const std::shared_ptr<Torrent>& torrent) const {
  json::array out;
  auto urls = m_Engine->GetTrackerUrls();
  // Both clocks are read once before the loop, so every tracker in the reply is converted with the
  // same pair.
  uint64_t monotonic = i2p::util::MonotonicMilliseconds(), wall = i2p::util::NowMilliseconds();
  for (size_t i = 0; i < urls.size(); i++) {
    uint64_t next = torrent->GetTrackerNextAnnounce(int32_t(i));
    // Same condition as in GetTorrentTrackers, which keeps the ids of "trackers" and
    // "trackerStats" matching.
    if (!next) continue;
    const TrackerState* state = torrent->GetTrackerState(int32_t(i));
    i2p::http::HTTPUrl url;
    url.Parse(urls[i]);
    std::string message = GetTrackerMessage(torrent, i);
    uint64_t last = state ? state->lastResponse : 0;
    json::object e;
    e["id"] = uint64_t(i);
    e["announce"] = urls[i];
    e["host"] = url.host;
    e["announceState"] = 1;
    // The scrape members here and below are constants; no value in this entry comes from a scrape.
    e["scrapeState"] = 0;
    e["hasAnnounced"] = true;
    e["hasScraped"] = false;
    e["isBackup"] = false;
    e["downloadCount"] = -1;
    e["tier"] = 0;
    e["seederCount"] = state ? state->complete : 0;
    e["leecherCount"] = state ? state->incomplete : 0;
    e["lastAnnouncePeerCount"] = int64_t(state ? state->peers.size() : 0);
    e["lastAnnounceResult"] = message.empty() ? std::string("Success") : message;
    e["lastAnnounceSucceeded"] = message.empty();
    e["lastAnnounceTimedOut"] = false;
    // The schedule is kept on the monotonic clock, which means nothing to a client, so the time
    // still to wait is added to the wall clock and cut to seconds. With the wall clock at
    // 1700000000000 ms and 30000 ms to go, the result is 1700000030. A time already past counts as
    // now, which also keeps the unsigned subtraction from wrapping.
    e["nextAnnounceTime"] = (wall + (next > monotonic ? next - monotonic : 0)) / 1000;
    e["lastAnnounceTime"] = last;
    e["lastAnnounceStartTime"] = last;
    e["lastScrapeTime"] = 0;
    e["lastScrapeStartTime"] = 0;
    e["nextScrapeTime"] = 0;
    e["lastScrapeResult"] = "";
    e["lastScrapeTimedOut"] = false;
    e["lastScrapeSucceeded"] = true;
    out.push_back(std::move(e));
  }
  return out;
}

// Both paths are made canonical first, because the relative step compares them purely as text, and
// a symbolic link or ".." in one of them would spoil the match. "/srv/t/A/b.txt" under "/srv/t"
// gives "A/b.txt", with forward slashes on every platform.
std::string JSONRPCHandler::GetRelativePath(const std::string& path, const std::string& base) {
  namespace fs = std::filesystem;
  // throws on a file-system error other than a missing trailing part
  return fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(base)).generic_string();
}

json::array JSONRPCHandler::GetTorrentFiles(const std::shared_ptr<Torrent>& torrent) const {
  json::array out;
  auto completed = torrent->GetFilesBytesCompleted();
  std::string dir = m_Engine->GetTorrentsDirectory();
  const auto& files = torrent->GetFiles();
  for (size_t p = 0; p < files.size(); p++) {
    json::object e;
    e["name"] = GetRelativePath(files[p]->GetPath().string(), dir);
    e["length"] = files[p]->GetLength();
    // Files and counters are two lists matched by position. A file without a counter reports 0
    // bytes instead of reading past the end.
    e["bytesCompleted"] = p < completed.size() ? completed[p] : uint64_t(0);
    out.push_back(std::move(e));
  }
  return out;
}

json::array JSONRPCHandler::GetTorrentFileStats(const std::shared_ptr<Torrent>& torrent) {
  json::array out;
  // One entry per counter, in the order GetTorrentFiles uses, so a client can join the two arrays
  // by index. The fixed priority 0 and wanted true agree with the "priorities" and "wanted"
  // fields.
  for (uint64_t c : torrent->GetFilesBytesCompleted()) {
    json::object e;
    e["bytesCompleted"] = c;
    e["priority"] = 0;
    e["wanted"] = true;
    out.push_back(std::move(e));
  }
  return out;
}

// Goes from the most specific pattern to the loosest and returns at the first match. The id must
// point to at least 20 bytes, since the later steps read all of them.
std::string JSONRPCHandler::GetPeerClientName(const uint8_t* id) {
  bool zeros = true;
  for (int i = 0; i < 9; i++) zeros = zeros && id[i] == 0;
  if (zeros && id[9] == 3 && id[10] == 3 && id[11] == 3) return "I2PSnark";
  std::string_view text(reinterpret_cast<const char*>(id), 20);
  // Compares exactly six characters, so the prefix constant has to be that long to match at all.
  if (text.substr(0, 6) == PEER_ID_PREFIX) return "zorv";
  if (id[0] == '-') {
    // An id such as "-qB4500-..." looks up "qB". An unlisted code is no failure; it falls through
    // to the "Unknown" text below.
    auto it = ClientCodes().find(text.substr(1, 2));
    if (it != ClientCodes().end()) return std::string(it->second);
  } else if (text.substr(0, 3) == "TIX")
    return "Tixati";
  std::string name = "Unknown (";
  // Bytes outside printable ASCII become '?', so the name is plain ASCII whatever the peer sent.
  // The result has 30 characters: 9 in front, 20 from the id and the closing bracket.
  for (int i = 0; i < 20; i++) name.push_back(id[i] >= 0x20 && id[i] <= 0x7E ? char(id[i]) : '?');
  return name + ")";
}

// Builds up to three characters: our side's state, the peer's state and the origin. A capital D or
// U means interested and not choked, the small letter interested but choked. If we are interested
// and unchoked, and a DHT peer is unchoked but not interested, the result is "D?H".
std::string JSONRPCHandler::GetPeerFlagStr(bool clientIsInterested, bool clientIsChoked, bool peerIsInterested,
                                           bool peerIsChoked, int32_t origin) {
  std::string flags;
  if (clientIsInterested)
    flags += clientIsChoked ? "d" : "D";
  else if (!clientIsChoked)
    flags += "K";
  if (peerIsInterested)
    flags += peerIsChoked ? "u" : "U";
  else if (!peerIsChoked)
    flags += "?";
  switch (origin) {
    case ePeerOriginIncoming:
      flags += "I";
      break;
    case ePeerOriginPeerExchange:
      flags += "X";
      break;
    case ePeerOriginDHT:
      flags += "H";
      break;
    default:
      break;
  }
  return flags;
}

json::array JSONRPCHandler::GetTorrentPeers(const std::shared_ptr<Torrent>& torrent) {
  json::array out;
  for (const auto& peer : torrent->GetPeers()) {
    // Peers that have not finished the handshake are left out, while "peersConnected" counts all
    // of them; that number can therefore be larger than this array.
    if (!peer->IsHandshakeReceived()) continue;
    i2p::data::IdentHash ident;
    std::string identHash = peer->GetRemoteIdentHash(ident) ? ident.ToBase64() : std::string();
    // The peer object speaks of who does the choking, the reply of who is choked. The two are
    // crossed over below: peerChoking becomes clientIsChoked and amChoking becomes peerIsChoked.
    bool amInterested = peer->IsAmInterested(), peerChoking = peer->IsPeerChoking();
    bool peerInterested = peer->IsPeerInterested(), amChoking = peer->IsAmChoking();
    const auto& pieces = peer->GetPeerPieces();
    json::object e;
    // Only the first four characters of the Base64 hash, and an empty string if the hash is not
    // known; the whole hash follows in "identHash".
    e["address"] = identHash.substr(0, 4);
    e["port"] = uint64_t(6881);
    e["identHash"] = identHash;
    // A version text given by the client wins, and the name guessed from the peer id is the
    // fallback.
    e["clientName"] = peer->GetClientVersion().empty() ? GetPeerClientName(peer->GetRemotePeerId())
                                                       : peer->GetClientVersion();
    e["isDownloadingFrom"] = amInterested && !peerChoking;
    e["isUploadingTo"] = peerInterested && !amChoking;
    e["rateToClient"] = peer->GetDownloadRate();
    e["rateToPeer"] = peer->GetUploadRate();
    e["isIncoming"] = peer->IsIncoming();
    e["clientIsChoked"] = peerChoking;
    e["peerIsChoked"] = amChoking;
    e["clientIsInterested"] = amInterested;
    e["peerIsInterested"] = peerInterested;
    e["flagStr"] = GetPeerFlagStr(amInterested, peerChoking, peerInterested, amChoking, peer->GetOrigin());
    // The piece set can have size 0, which would divide by zero. 50 pieces out of 200 give 0.25.
    e["progress"] = pieces.size() ? Ratio(pieces.count(), pieces.size()) : 0.0;
    out.push_back(std::move(e));
  }
  return out;
}

json::object JSONRPCHandler::GetTorrentObject(const std::shared_ptr<Torrent>& torrent, int32_t id,
                                              const json::array& fields) const {
  json::object out;
  // Set directly and not through GetFieldValue, which knows no "id"; a request that lists "id" as
  // well therefore changes nothing.
  out["id"] = id;
  for (const auto& f : fields) {
    // Throws if an entry of "fields" is not a string, which ends the whole request and not just
    // this field.
    const json::string& name = f.as_string();
    json::value v = GetFieldValue(std::string_view(name.data(), name.size()), torrent);
    if (!v.is_null()) out[name] = std::move(v);
  }
  return out;
}

json::array JSONRPCHandler::GetTorrentTableRow(const std::shared_ptr<Torrent>& torrent, int32_t id,
                                               const json::array& fields, json::array& header) const {
  // An empty header marks the first row, and only that row fills it. Later rows rely on the same
  // fields being dropped each time, which holds because null depends on the name alone once there
  // is a torrent. A builder that returned null for some torrents would shift the columns of their
  // rows.
  bool first = header.empty();
  json::array row;
  if (first) header.emplace_back("id");
  row.emplace_back(id);
  for (const auto& f : fields) {
    const json::string& name = f.as_string();
    json::value v = GetFieldValue(std::string_view(name.data(), name.size()), torrent);
    if (v.is_null()) continue;
    if (first) header.push_back(f);
    row.push_back(std::move(v));
  }
  return row;
}

// Picks the torrents, has each one's fields collected on the engine's loop and assembles the
// reply. "arguments" and "fields" must be present and of the right type, or the access throws. An
// id without a torrent is passed over and leaves no entry.
std::string JSONRPCHandler::HandleTorrentGet(json::object request) {
  json::object args = request.at("arguments").as_object();
  std::vector<int32_t> ids;
  auto idsIt = args.find("ids");
  // Only a number or an array selects by id. A missing "ids" or one of another type, such as a
  // string, lists every torrent.
  if (idsIt != args.end() && (idsIt->value().is_int64() || idsIt->value().is_uint64() || idsIt->value().is_array()))
    ids = GetTorrentIds(args);
  else
    ids = m_Engine->ListTorrentIds();
  json::array fields = args.at("fields").as_array();
  bool table = false;
  // Any text other than "table" gives one object per torrent; a format that is not a string
  // throws.
  if (auto f = args.find("format"); f != args.end()) table = f->value().as_string() == "table";

  // what the engine's loop fills; shared with the closure, which may outlive a wait that passed
  struct Slot {
    json::array header, row;
    json::object object;
  };
  json::array header, torrents;
  for (int32_t id : ids) {
    auto torrent = m_Engine->FindTorrentById(id);
    if (!torrent) continue;
    auto slot = std::make_shared<Slot>();
    // Remembered before the call, because header is replaced afterwards and the test for the first
    // row would then come too late.
    bool headerEmpty = header.empty();
    slot->header = header;
    // The handler is copied into the closure for the same reason as the slot is shared: a closure
    // that runs late must not depend on this call's object or locals.
    JSONRPCHandler self = *this;
    // The slot is read right after this call, so the closure has to be finished by then or the
    // call has to throw.
    RunOnEngine([self, slot, torrent, id, fields, table]() {
      if (table)
        slot->row = self.GetTorrentTableRow(torrent, id, fields, slot->header);
      else
        slot->object = self.GetTorrentObject(torrent, id, fields);
    });
    if (table) {
      header = slot->header;
      // The header goes in once, before the first row. Two torrents with the field "name" give
      // [["id","name"],[1,"a"],[2,"b"]].
      if (headerEmpty) torrents.push_back(header);
      torrents.push_back(std::move(slot->row));
    } else
      torrents.push_back(std::move(slot->object));
  }
  // With no torrent to report nothing has filled the header, so the requested names are sent in
  // its place, without the "id" column.
  if (table && header.empty()) torrents.push_back(fields);
  json::object out;
  out["torrents"] = std::move(torrents);
  // "recently-active" (any string): Transmission's web client drops the rows of these ids, and
  // redraws its list only when the member is there
  if (idsIt != args.end() && idsIt->value().is_string()) {
    json::array removed;
    for (int32_t id : m_Engine->GetRecentlyRemovedIds(i2p::util::MonotonicMilliseconds())) removed.emplace_back(id);
    out["removed"] = std::move(removed);
  }
  return SuccessReply(GetTag(request), std::move(out));
}

}  // namespace torrents
}  // namespace i2p
