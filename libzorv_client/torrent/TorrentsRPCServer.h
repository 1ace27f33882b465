#ifndef ZORV_CLIENT_TORRENT_TORRENTS_RPC_SERVER_H
#define ZORV_CLIENT_TORRENT_TORRENTS_RPC_SERVER_H

// The torrents RPC server: HTTP/1.1 on one address and port, one request per connection, on its
// own thread "TRPC". A POST to a registered path ("/rpc", "/<rpcpath>/rpc", each also with a
// trailing "/") carries one Transmission RPC request for the engine of that path; a GET under
// "/web/" or "/<rpcpath>/web/" serves the web interface's files from the data directory's
// "torrents/web"; OPTIONS answers a preflight.
//
// A browser page of another site must not drive it: every request names an allowed Host (an IP
// literal, "localhost" or a configured name) and carries no foreign Origin, and every POST
// carries the server's current X-Transmission-Session-Id (a 409 answer hands it out). No
// cross-origin access is granted: the web interface comes from the same origin.
//
// Routing (Route) takes a parsed request and gives the answer, without sockets, so tests and
// the fuzzer drive it directly; TorrentsRPCSession only reads and writes.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "torrent/JSONRPCHandler.h"
#include "torrent/TorrentsRpcEngine.h"
#include "util/util.h"

namespace i2p {
namespace torrents {

// Limits of one request.
constexpr size_t TORRENTS_RPC_HEADER_LIMIT = 8192;          // bytes of the header block
constexpr size_t TORRENTS_RPC_BODY_LIMIT = 27962028;        // Base64 of 20 MiB of metainfo
constexpr std::chrono::milliseconds TORRENTS_RPC_READ_TIMEOUT{30000};  // to read one request, and to write
constexpr size_t TORRENTS_RPC_MAX_CONNECTIONS = 64;         // open at once; more are closed at accept
constexpr const char* TORRENTS_RPC_SESSION_HEADER = "X-Transmission-Session-Id";

using TorrentsRPCRequest = boost::beast::http::request<boost::beast::http::string_body>;

// What one request gets: a text response, a file response, or nothing (the connection ends).
struct TorrentsRPCAnswer {
  boost::beast::http::response<boost::beast::http::string_body> text;
  std::optional<boost::beast::http::response<boost::beast::http::file_body>> file;
  bool send = true;
};

class TorrentsRPCServer : public i2p::util::RunnableServiceWithWork {
 public:
  // Throws boost::system::system_error when the address is no IP literal or binding fails.
  TorrentsRPCServer(std::string_view address, uint16_t port);
  ~TorrentsRPCServer() override;

  void Start();
  void Stop();
  // Registers the engine under "/<rpcPath>/rpc" (or "/rpc") and the same with "/"; an existing
  // entry stays. With authentication on and both user and password empty the engine is not
  // registered (false).
  bool AddTunnel(std::string_view rpcPath, std::shared_ptr<TorrentsRpcEngine> engine, bool auth,
                 const std::string& user, const std::string& password);
  std::pair<boost::asio::ip::tcp::endpoint, std::string> GetTunnelPath(const TorrentsRpcEngine* engine) const;
  // A copy of the registry, for listings.
  std::map<std::string, std::weak_ptr<TorrentsRpcEngine>> GetTunnels() const;
  uint16_t GetPort() const { return m_Port; }

  // A host name besides IP literals and "localhost" that the Host header may name.
  void AddAllowedHost(const std::string& host);
  // Tests: the web root (default: the data directory's torrents/web), the time-outs.
  void SetWebRoot(const std::string& root) { m_WebRoot = root; }
  void SetReadTimeout(std::chrono::milliseconds timeout) { m_ReadTimeoutMs = timeout.count(); }
  void SetEngineWait(std::chrono::milliseconds wait) { m_EngineWait = wait; }
  std::chrono::milliseconds GetReadTimeout() const { return std::chrono::milliseconds(m_ReadTimeoutMs.load()); }
  const std::string& GetSessionId() const { return m_SessionId; }

  // The answer to one complete request (runs on "TRPC"; the JSON-RPC dispatch may wait for an
  // engine).
  TorrentsRPCAnswer Route(const TorrentsRPCRequest& request);

  static std::string ContentTypeOf(std::string_view lastElement);

 private:
  void Accept();
  TorrentsRPCAnswer HandleWeb(const TorrentsRPCRequest& request);
  TorrentsRPCAnswer HandlePost(const TorrentsRPCRequest& request);
  bool IsAllowedHost(std::string_view host) const;
  std::shared_ptr<TorrentsRpcEngine> FindEngine(std::string_view path) const;
  TorrentsRPCAnswer SendResponse(boost::beast::http::status status, std::string_view body, bool preflight = false);
  TorrentsRPCAnswer SendUnauthorizedResponse();

  boost::asio::ip::tcp::acceptor m_Acceptor;
  uint16_t m_Port;
  bool m_Loopback;
  mutable std::mutex m_RegistryMutex;  // the two registries and the host list
  std::map<std::string, std::weak_ptr<TorrentsRpcEngine>, std::less<>> m_Tunnels;
  std::map<std::string, std::string, std::less<>> m_Credentials;
  std::set<std::string> m_AllowedHosts;
  std::string m_SessionId;
  std::string m_WebRoot;
  std::atomic<std::chrono::milliseconds::rep> m_ReadTimeoutMs{TORRENTS_RPC_READ_TIMEOUT.count()};
  std::chrono::milliseconds m_EngineWait = JSONRPC_ENGINE_WAIT;
  std::shared_ptr<std::atomic<size_t>> m_NumConnections;
};

class TorrentsRPCSession : public std::enable_shared_from_this<TorrentsRPCSession> {
 public:
  TorrentsRPCSession(TorrentsRPCServer* server, boost::asio::ip::tcp::socket&& socket,
                     std::shared_ptr<std::atomic<size_t>> count);
  ~TorrentsRPCSession();

  void Receive();

 private:
  void HandleHeader(const boost::system::error_code& ec);
  void HandleHTTPRequest(const boost::system::error_code& ec);
  void HandleWritten(const boost::system::error_code& ec);

  TorrentsRPCServer* m_Server;
  boost::beast::tcp_stream m_Stream;
  boost::beast::flat_buffer m_Buffer;
  boost::beast::http::request_parser<boost::beast::http::string_body> m_Parser;
  TorrentsRPCAnswer m_Answer;
  std::shared_ptr<std::atomic<size_t>> m_Count;
};

}  // namespace torrents
}  // namespace i2p

#endif
