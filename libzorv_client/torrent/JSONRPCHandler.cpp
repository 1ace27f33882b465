// The dispatcher, the envelope, the control methods and the session methods.
#include "torrent/JSONRPCHandler.h"

#include <future>
#include <map>

#include "torrent/TorrentsDHT.h"
#include "util/FS.h"
#include "util/Log.h"

namespace i2p {
namespace torrents {

namespace json = boost::json;

namespace {

using Method = std::string (JSONRPCHandler::*)(json::object);

// The table is built on the first call and kept for the life of the process. Its keys are views of
// string literals, so they stay valid, and a lookup needs the exact, case-sensitive name. A new
// RPC method can be called once it has an entry here with the shared signature.
const std::map<std::string_view, Method>& Methods() {
  static const std::map<std::string_view, Method> methods = {
      {"torrent-add", &JSONRPCHandler::HandleTorrentAdd},
      {"torrent-remove", &JSONRPCHandler::HandleTorrentRemove},
      {"torrent-get", &JSONRPCHandler::HandleTorrentGet},
      {"torrent-stop", &JSONRPCHandler::HandleTorrentStop},
      {"torrent-start", &JSONRPCHandler::HandleTorrentStart},
      {"session-get", &JSONRPCHandler::HandleSessionGet},
      {"session-stats", &JSONRPCHandler::HandleSessionStats},
      {"torrent-set", &JSONRPCHandler::HandleTorrentSet},
      {"torrent-reannounce", &JSONRPCHandler::HandleTorrentReannounce},
      {"dht-stats", &JSONRPCHandler::HandleDHTStats},
  };
  return methods;
}

// Shared reply text for metainfo of a bad length and for an add that yields no torrent.
const char* INVALID_TORRENT = "invalid or corrupt torrent file";

// The request's tag, none when reading it fails (for the replies of failures).
std::optional<int64_t> TagOrNone(const json::object& request) {
  // GetTag throws on a tag of the wrong type. Here that counts as no tag, so composing an error
  // reply cannot raise a second failure.
  try {
    return JSONRPCHandler::GetTag(request);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Parses the body, looks the method up by name and hands it the request. Failures below arrive as
// exceptions and become replies here. EngineWaitExpired is itself a std::exception, so its handler
// has to stand first, or an expired wait would be reported as a parse error.
std::string JSONRPCHandler::HandleRequest(std::string_view body) {
  json::object request;
  std::optional<int64_t> tag;  // for the reply to a wait that passed; the method takes the request
  try {
    json::parse_options options;
    // Deeper nesting makes the parser throw, which bounds the work a body can cause and ends in
    // the "Parse error" reply.
    options.max_depth = JSONRPC_MAX_DEPTH;
    json::value parsed = json::parse(json::string_view(body.data(), body.size()), {}, options);
    // A body that is valid JSON but not an object, such as an array, throws here.
    request = std::move(parsed.as_object());
    std::string method(request.at("method").as_string());
    auto it = Methods().find(method);
    if (it == Methods().end()) {
      LogPrint(eLogInfo, "TorrentsRPC: Method not found ", method);
      return ErrorReply(GetTag(request), "Method not found");
    }
    // The tag has to be read before the next line: moving the request into the method leaves
    // nothing here for the timeout reply to read.
    tag = TagOrNone(request);
    return (this->*(it->second))(std::move(request));
  } catch (const EngineWaitExpired& e) {
    LogPrint(eLogError, "TorrentsRPC: ", e.what(), " in ", m_EngineWait.count(), " ms");
    return ErrorReply(tag, "Engine not responding");
  } catch (const std::exception& e) {
    // Besides malformed JSON this takes a missing "method" or "arguments", a value of the wrong
    // type and other exceptions thrown inside a method. The request may already be moved from or
    // never filled, so the reply carries no tag.
    LogPrint(eLogInfo, "TorrentsRPC: Failed to parse JSON: ", e.what());
    return ErrorReply(std::nullopt, "Parse error");
  }
}

// Absent and unusable are kept apart: no "tag" gives nullopt, while a string, null, 1.0 or a
// number above the signed 64-bit range throws.
std::optional<int64_t> JSONRPCHandler::GetTag(const json::object& request) {
  auto it = request.find("tag");
  if (it == request.end()) return std::nullopt;
  if (!it->value().is_int64()) throw std::invalid_argument("tag is not a signed 64-bit integer");
  return it->value().get_int64();
}

namespace {
// Keeps the low 32 bits of the number and reads them as signed: 7 stays 7, -1 stays -1, and
// 4294967297 becomes 1. Strings, doubles and other kinds throw.
int32_t IdOf(const json::value& v) {
  if (v.is_int64()) return int32_t(uint32_t(uint64_t(v.get_int64())));
  // The parser picks the unsigned kind for integers too large for a signed 64-bit value.
  if (v.is_uint64()) return int32_t(uint32_t(v.get_uint64()));
  throw std::invalid_argument("torrent id is not an integer");
}
}  // namespace

// Accepts a single id or an array of them, keeping order and duplicates. A missing "ids" and an
// empty array both give an empty vector, which the remove, stop, start and reannounce methods take
// to mean all torrents.
std::vector<int32_t> JSONRPCHandler::GetTorrentIds(const json::object& arguments) {
  std::vector<int32_t> ids;
  auto it = arguments.find("ids");
  if (it == arguments.end()) return ids;
  if (it->value().is_array()) {
    for (const auto& v : it->value().get_array()) ids.push_back(IdOf(v));
  } else
    ids.push_back(IdOf(it->value()));
  return ids;
}

// A tag given is echoed, 0 too: Transmission's clients tell their replies apart by it, and
// transmission-remote sends its session-get with tag 0.
std::string JSONRPCHandler::SuccessReply(std::optional<int64_t> tag, json::object arguments) {
  json::object reply;
  reply["result"] = "success";
  reply["arguments"] = std::move(arguments);
  if (tag) reply["tag"] = *tag;
  return json::serialize(reply);
}

// Same envelope as a success, with the error text in "result" and an empty "arguments" object, so
// a client tells failure by "result" being something other than "success".
std::string JSONRPCHandler::ErrorReply(std::optional<int64_t> tag, std::string_view error) {
  json::object reply;
  if (tag) reply["tag"] = *tag;
  reply["arguments"] = json::object();
  reply["result"] = json::string_view(error.data(), error.size());
  return json::serialize(reply);
}

// Posts the work, then blocks the calling thread until it has run or the wait passes. Called from
// the engine's loop itself, it would hold up the very closure it waits for. Results travel through
// shared holders that the work captures.
void JSONRPCHandler::RunOnEngine(std::function<void()> work) const {
  // Closure and caller share the promise, so the closure can still fulfil it after the caller has
  // timed out and left.
  auto promise = std::make_shared<std::promise<void>>();
  auto done = promise->get_future();
  // The lambda is mutable because it clears its captured work before signalling.
  boost::asio::post(m_Engine->GetService(), [promise, work = std::move(work)]() mutable {
    // Exceptions are caught so that they do not escape into the engine's loop. Fulfilling the
    // promise comes last, since that is what releases the waiting thread.
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // what the work holds (the engine among it) goes before the waiting side goes on
    work = nullptr;
    if (failure)
      promise->set_exception(failure);
    else
      promise->set_value();
  });
  // a stored exception is the work's own failure, contained in it
  if (done.wait_for(m_EngineWait) != std::future_status::ready) throw EngineWaitExpired();
}

// Collects 6 bits per character and writes three bytes for each group of four. "TWFu" gives "Man".
std::string JSONRPCHandler::DecodeMetainfo(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) break;  // "=" or a foreign character ends the text
    acc = (acc << 6) | uint32_t(v);
    if (++n == 4) {
      // The cast to char keeps the low 8 bits of each shifted value, so no masking is needed.
      // Resetting acc after four characters keeps it within 24 bits.
      out.push_back(char(acc >> 16));
      out.push_back(char(acc >> 8));
      out.push_back(char(acc));
      acc = 0;
      n = 0;
    }
  }
  // Handles an incomplete last group. Two characters hold 12 bits: "TQ==" gives acc 1232, and 1232
  // >> 4 is 77, "M". Three hold 18 bits, giving two bytes: "TWE=" yields "Ma". A lone leftover
  // character has too few bits for a byte and is dropped.
  if (n == 2)
    out.push_back(char(acc >> 4));
  else if (n == 3) {
    out.push_back(char(acc >> 10));
    out.push_back(char(acc >> 2));
  }
  return out;
}

std::string JSONRPCHandler::HashString(const InfoHash& hash) {
  std::string text;
  for (uint8_t b : hash) Torrent::AppendHexByte(b, text, "0123456789ABCDEF");
  return text;
}

std::string JSONRPCHandler::HandleTorrentAdd(json::object request) {
  // A reference into request, which therefore must stay intact until the method is done with args.
  const json::object& args = request.at("arguments").as_object();
  AddResult result;
  // "metainfo" wins when both arguments are present; "filename" is handed to the engine as a
  // magnet link.
  if (auto it = args.find("metainfo"); it != args.end()) {
    const json::string& text = it->value().as_string();
    // Checked here because the decoder would accept an unpadded end: "TWE" decodes to "Ma" just as
    // "TWE=" does.
    if (text.size() % 4) return ErrorReply(GetTag(request), INVALID_TORRENT);
    result = m_Engine->AddTorrent(DecodeMetainfo(std::string_view(text.data(), text.size())));
  } else if (auto f = args.find("filename"); f != args.end()) {
    const json::string& text = f->value().as_string();
    result = m_Engine->AddMagnet(std::string_view(text.data(), text.size()));
  }
  if (!result.torrent) return ErrorReply(GetTag(request), INVALID_TORRENT);
  json::object description;
  description["id"] = result.id;
  description["hashString"] = HashString(result.torrent->GetInfoHash());
  description["name"] = result.torrent->GetName();
  json::object out;
  // A duplicate is a success too: the client gets the same three fields, under a different key.
  if (result.added) {
    LogPrint(eLogDebug, "TorrentsRPC: torrent added ", result.torrent->GetName());
    out["torrent-added"] = std::move(description);
  } else {
    LogPrint(eLogDebug, "TorrentsRPC: duplicate torrent ", result.torrent->GetName());
    out["torrent-duplicate"] = std::move(description);
  }
  return SuccessReply(GetTag(request), std::move(out));
}

std::string JSONRPCHandler::HandleTorrentRemove(json::object request) {
  const json::object& args = request.at("arguments").as_object();
  bool deleteData = false;
  // A value that is not a boolean throws here, and a bad id throws on the next line, both before
  // anything is removed. Without the argument, deleteData stays false.
  if (auto it = args.find("delete-local-data"); it != args.end()) deleteData = it->value().as_bool();
  auto ids = GetTorrentIds(args);
  // No ids means removing all torrents, with deleteData applied to them as well.
  if (ids.empty())
    m_Engine->RemoveAllTorrents(deleteData);
  else
    for (int32_t id : ids) m_Engine->RemoveTorrent(id, deleteData);
  return SuccessReply(GetTag(request), {});
}

// Shared body of stop, start and reannounce: calls one for each id, or all once when no ids are
// given. The ids are parsed in full first, so a bad one throws before the engine is touched.
std::string JSONRPCHandler::SimpleIdsMethod(const json::object& request, bool (TorrentsRpcEngine::*one)(int32_t),
                                            void (TorrentsRpcEngine::*all)()) {
  auto ids = GetTorrentIds(request.at("arguments").as_object());
  if (ids.empty())
    ((*m_Engine).*all)();
  else
    for (int32_t id : ids) ((*m_Engine).*one)(id);
  // The bool returned by one is not read, so the reply is a success whatever it was for each id.
  return SuccessReply(GetTag(request), {});
}

std::string JSONRPCHandler::HandleTorrentStop(json::object request) {
  return SimpleIdsMethod(request, &TorrentsRpcEngine::StopTorrent, &TorrentsRpcEngine::StopAllTorrents);
}

std::string JSONRPCHandler::HandleTorrentStart(json::object request) {
  return SimpleIdsMethod(request, &TorrentsRpcEngine::StartTorrent, &TorrentsRpcEngine::StartAllTorrents);
}

std::string JSONRPCHandler::HandleTorrentReannounce(json::object request) {
  return SimpleIdsMethod(request, &TorrentsRpcEngine::ReannounceTorrent, &TorrentsRpcEngine::ReannounceAllTorrents);
}

std::string JSONRPCHandler::HandleTorrentSet(json::object request) {
  const json::object& args = request.at("arguments").as_object();
  // "trackerAdd" is the one argument read here, and a request without it succeeds with nothing
  // done.
  if (auto it = args.find("trackerAdd"); it != args.end()) {
    for (const auto& url : it->value().as_array()) {
      // The closure needs its own copy of the URL and of the engine pointer, as it may run after a
      // timeout has destroyed the request.
      std::string text(url.as_string());
      auto engine = m_Engine;
      // Each URL gets its own closure and its own wait, so a long list can block for several
      // waits. A timeout or a non-string entry ends the loop by exception, with earlier URLs
      // already handed over.
      RunOnEngine([engine, text]() { engine->AddTracker(text, true); });
    }
  }
  return SuccessReply(GetTag(request), {});
}

// Most values are constants that give clients the keys of a full session object. The directories
// and "dht-enabled" are read at the time of the call, without a closure on the engine's loop.
std::string JSONRPCHandler::HandleSessionGet(json::object request) {
  std::string dir = m_Engine->GetTorrentsDirectory();
  json::object s;
  s["alt-speed-down"] = 50;
  s["alt-speed-enabled"] = false;
  s["alt-speed-time-begin"] = 540;
  s["alt-speed-time-day"] = 127;
  s["alt-speed-time-enabled"] = false;
  s["alt-speed-time-end"] = 1020;
  s["alt-speed-up"] = 50;
  s["anti-brute-force-enabled"] = false;
  s["anti-brute-force-threshold"] = 100;
  s["blocklist-enabled"] = false;
  s["blocklist-size"] = 0;
  s["blocklist-url"] = "";
  s["cache-size-mb"] = 4;
  s["config-dir"] = i2p::fs::GetDataDirectoryCopy();
  s["default-trackers"] = "";
  s["dht-enabled"] = m_Engine->GetDHT() != nullptr;
  s["download-dir"] = dir;
  // A constant, not a measurement of the disk. It does not fit in 32 bits, hence the explicit
  // 64-bit type.
  s["download-dir-free-space"] = int64_t(9999999999);
  s["download-queue-enabled"] = true;
  s["download-queue-size"] = 5;
  s["encryption"] = "required";
  s["idle-seeding-limit"] = 30;
  s["idle-seeding-limit-enabled"] = false;
  s["incomplete-dir"] = dir;
  s["incomplete-dir-enabled"] = false;
  s["lpd-enabled"] = false;
  s["peer-limit-global"] = 200;
  s["peer-limit-per-torrent"] = 50;
  s["peer-port"] = 6881;
  s["peer-port-random-on-start"] = false;
  s["pex-enabled"] = true;
  s["port-forwarding-enabled"] = false;
  s["queue-stalled-enabled"] = false;
  s["queue-stalled-minutes"] = 30;
  s["rename-partial-files"] = true;
  s["rpc-version"] = 17;
  s["rpc-version-minimum"] = 14;
  s["rpc-version-semver"] = "5.3.0";
  s["script-torrent-added-enabled"] = false;
  s["script-torrent-added-filename"] = "";
  s["script-torrent-done-enabled"] = false;
  s["script-torrent-done-filename"] = "";
  s["script-torrent-done-seeding-enabled"] = false;
  s["script-torrent-done-seeding-filename"] = "";
  s["seed-queue-enabled"] = false;
  s["seed-queue-size"] = 10;
  s["seedRatioLimit"] = 2;
  s["seedRatioLimited"] = false;
  s["speed-limit-down"] = 100;
  s["speed-limit-down-enabled"] = false;
  s["speed-limit-up"] = 100;
  s["speed-limit-up-enabled"] = false;
  s["start-added-torrents"] = true;
  s["tcp-enabled"] = true;
  s["trash-original-torrent-files"] = false;
  // Tells clients how to scale numbers for display: memory in steps of 1024, sizes and speeds in
  // steps of 1000, so 1 MB/s stands for 1000000 bytes per second.
  json::object units;
  units["memory-bytes"] = 1024;
  units["memory-units"] = json::array{"KiB", "MiB", "GiB", "TiB"};
  units["size-bytes"] = 1000;
  units["size-units"] = json::array{"kB", "MB", "GB", "TB"};
  units["speed-bytes"] = 1000;
  units["speed-units"] = json::array{"kB/s", "MB/s", "GB/s", "TB/s"};
  s["units"] = std::move(units);
  s["utp-enabled"] = true;
  s["version"] = "4.0.0 (280ace12f8)";
  return SuccessReply(GetTag(request), std::move(s));
}

std::string JSONRPCHandler::HandleSessionStats(json::object request) {
  // the byte counters, flags and rates belong to the engine's loop: summed there
  struct Sums {
    // The zeros are the answer when there are no torrents, since no closure is posted then.
    uint64_t downloaded = 0, uploaded = 0, downRate = 0, upRate = 0;
    size_t count = 0, paused = 0;
  };
  // Held by shared_ptr so that a closure running after the timeout still writes to live memory.
  auto sums = std::make_shared<Sums>();
  auto torrents = m_Engine->GetTorrents();
  if (!torrents.empty())
    RunOnEngine([sums, torrents]() {
      for (const auto& t : torrents) {
        sums->downloaded += t->GetDownloaded();
        sums->uploaded += t->GetUploaded();
        sums->downRate += t->GetDownloadRate();
        sums->upRate += t->GetUploadRate();
        // Counted in the same pass as paused, so paused cannot exceed count and the unsigned
        // subtraction below cannot wrap: 5 torrents with 2 paused give 3 active.
        sums->count++;
        if (t->IsStopped()) sums->paused++;
      }
    });
  json::object stats;
  stats["downloadedBytes"] = sums->downloaded;
  stats["uploadedBytes"] = sums->uploaded;
  stats["downloadSpeed"] = sums->downRate;
  stats["uploadSpeed"] = sums->upRate;
  stats["sessionCount"] = 1;
  stats["filesAdded"] = 0;
  stats["secondsActive"] = 0;
  json::object out;
  out["torrentCount"] = sums->count;
  out["pausedTorrentCount"] = sums->paused;
  out["activeTorrentCount"] = sums->count - sums->paused;
  // Both keys report the same numbers. The copy has to come before the move on the next line,
  // which empties stats.
  out["current-stats"] = stats;
  out["cumulative-stats"] = std::move(stats);
  return SuccessReply(GetTag(request), std::move(out));
}

// Without a DHT the reply is still a success, holding just "supported": false and none of the
// counters.
std::string JSONRPCHandler::HandleDHTStats(json::object request) {
  json::object out;
  auto dht = m_Engine->GetDHT();
  out["supported"] = dht != nullptr;
  if (dht) {
    // The closure fills this shared holder on the engine's loop, and it is read here once
    // RunOnEngine has returned.
    auto stats = std::make_shared<DHTStats>();
    RunOnEngine([dht, stats]() { *stats = dht->GetStats(); });
    out["numNodes"] = stats->nodes;
    out["numBuckets"] = stats->buckets;
    out["numTorrents"] = stats->torrents;
    out["numHeardFrom"] = stats->heardFrom;
    out["numFailedPeers"] = stats->noAnswer;
  }
  return SuccessReply(GetTag(request), std::move(out));
}

}  // namespace torrents
}  // namespace i2p
