#ifndef ZORV_CLIENT_TORRENT_JSONRPC_HANDLER_H
#define ZORV_CLIENT_TORRENT_JSONRPC_HANDLER_H

// The JSON-RPC side of the torrents RPC server: one request body of the Transmission RPC
// protocol in, the reply text out. Methods call the engine's thread-safe entry points directly
// and read state that lives on the engine's loop through closures posted there, waiting a
// bounded time for each. Everything here runs on the server's thread "TRPC"; the field values
// (JSONRPCFields.cpp) run on the engine's loop.

#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "torrent/Torrent.h"
#include "torrent/TorrentsRpcEngine.h"

namespace i2p {
namespace torrents {

// The longest wait for one closure on the engine's loop.
constexpr std::chrono::milliseconds JSONRPC_ENGINE_WAIT{10000};
// Deepest nesting of a request body.
constexpr size_t JSONRPC_MAX_DEPTH = 32;

// A closure on the engine's loop did not run within the wait.
class EngineWaitExpired : public std::runtime_error {
 public:
  EngineWaitExpired() : std::runtime_error("engine did not answer in time") {}
};

class JSONRPCHandler {
 public:
  explicit JSONRPCHandler(std::shared_ptr<TorrentsRpcEngine> engine,
                          std::chrono::milliseconds engineWait = JSONRPC_ENGINE_WAIT)
      : m_Engine(std::move(engine)), m_EngineWait(engineWait) {}

  std::string HandleRequest(std::string_view body);

  // The request's "tag": none when absent; throws when it is no signed 64-bit integer.
  static std::optional<int64_t> GetTag(const boost::json::object& request);
  static std::vector<int32_t> GetTorrentIds(const boost::json::object& arguments);
  static std::string SuccessReply(std::optional<int64_t> tag, boost::json::object arguments);
  static std::string ErrorReply(std::optional<int64_t> tag, std::string_view error);

  // Methods.
  std::string HandleTorrentAdd(boost::json::object request);
  std::string HandleTorrentRemove(boost::json::object request);
  std::string HandleTorrentGet(boost::json::object request);
  std::string HandleTorrentStop(boost::json::object request);
  std::string HandleTorrentStart(boost::json::object request);
  std::string HandleSessionGet(boost::json::object request);
  std::string HandleSessionStats(boost::json::object request);
  std::string HandleTorrentSet(boost::json::object request);
  std::string HandleTorrentReannounce(boost::json::object request);
  std::string HandleDHTStats(boost::json::object request);

  // torrent-get entries (engine loop).
  boost::json::object GetTorrentObject(const std::shared_ptr<Torrent>& torrent, int32_t id,
                                       const boost::json::array& fields) const;
  boost::json::array GetTorrentTableRow(const std::shared_ptr<Torrent>& torrent, int32_t id,
                                        const boost::json::array& fields, boost::json::array& header) const;

  // Field values (engine loop).
  boost::json::value GetFieldValue(std::string_view name, const std::shared_ptr<Torrent>& torrent) const;
  boost::json::array GetTorrentTrackers(const std::shared_ptr<Torrent>& torrent) const;
  boost::json::array GetTorrentTrackerStats(const std::shared_ptr<Torrent>& torrent) const;
  boost::json::array GetTorrentFiles(const std::shared_ptr<Torrent>& torrent) const;
  static boost::json::array GetTorrentFileStats(const std::shared_ptr<Torrent>& torrent);
  static boost::json::array GetTorrentPeers(const std::shared_ptr<Torrent>& torrent);
  static std::string GetPeerClientName(const uint8_t* peerId);
  // At most three letters: what we get, what we give, where the peer came from.
  static std::string GetPeerFlagStr(bool clientIsInterested, bool clientIsChoked, bool peerIsInterested,
                                    bool peerIsChoked, int32_t origin);
  static std::string GetTrackerUrl(TorrentsRpcEngine& engine, size_t index);
  static std::string GetTrackerMessage(const std::shared_ptr<Torrent>& torrent, size_t index);
  static std::string GetRelativePath(const std::string& path, const std::string& base);
  static std::string HashString(const InfoHash& hash);
  static std::string MagnetLink(const Torrent& torrent);

  // The RPC's copy of the torrent-add metainfo decoding: standard Base64, stopping at the first
  // "=" or foreign character.
  static std::string DecodeMetainfo(std::string_view text);

 private:
  // Runs work on the engine's loop and waits for it; throws EngineWaitExpired when the wait
  // passes. The work owns what it touches: the waiting side may be gone when it runs.
  void RunOnEngine(std::function<void()> work) const;
  std::string SimpleIdsMethod(const boost::json::object& request, bool (TorrentsRpcEngine::*one)(int32_t),
                              void (TorrentsRpcEngine::*all)());

  std::shared_ptr<TorrentsRpcEngine> m_Engine;
  std::chrono::milliseconds m_EngineWait;
};

}  // namespace torrents
}  // namespace i2p

#endif
