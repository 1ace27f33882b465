/*
 * Serves JSON-RPC calls and web interface files over HTTP for torrent engines registered by path.
 * The server accepts connections on its own loop and gives each to a session, which reads one
 * request, passes it to Route, writes the answer and ends. Route checks where the request comes
 * from, then sends POST to an engine's RPC handler and GET to the files under the web root.
 * Engines are held weakly, so a registered path stops working once its engine is gone. The
 * registry mutex guards the tunnels, credentials and allowed hosts, which other threads may use
 * while the loop runs.
 */
#include "torrent/TorrentsRPCServer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "util/FS.h"
#include "util/HTTP.h"
#include "util/Log.h"

namespace i2p {
namespace torrents {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// Turns 24 random bytes into 48 hex digits, high half first: 0xA7 gives "a7". The throw leaves the
// server's constructor, so no server exists without an id.
std::string NewSessionId() {
  uint8_t bytes[24];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("no random bytes for the session id");
  std::string id;
  for (uint8_t b : bytes) {
    id.push_back("0123456789abcdef"[b >> 4]);
    id.push_back("0123456789abcdef"[b & 15]);
  }
  return id;
}

// The host part of a Host header value: without the port, an IPv6 literal without brackets.
std::string_view HostPart(std::string_view host) {
  // "[::1]:9091" gives "::1". A missing closing bracket gives an empty name, which IsAllowedHost
  // refuses.
  if (!host.empty() && host[0] == '[') {
    auto end = host.find(']');
    return end == std::string_view::npos ? std::string_view() : host.substr(1, end - 1);
  }
  // "localhost:9091" gives "localhost"; a name without a port is returned whole.
  auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

// Binds and listens here, so a bad address or a port in use throws to the creator; connections
// wait in the system's queue until Start. The connection counter is shared because sessions held
// by pending handlers can outlive the server's own members.
TorrentsRPCServer::TorrentsRPCServer(std::string_view address, uint16_t port)
    : RunnableServiceWithWork("TRPC"),
      m_Acceptor(GetIOService()),
      m_Port(port),
      m_SessionId(NewSessionId()),
      m_WebRoot((std::filesystem::path(i2p::fs::GetDataDirectory()) / "torrents" / "web").string()),
      m_NumConnections(std::make_shared<std::atomic<size_t>>(0)) {
  auto ip = boost::asio::ip::make_address(std::string(address));  // throws for no IP literal
  m_Loopback = ip.is_loopback();
  tcp::endpoint endpoint(ip, port);
  m_Acceptor.open(endpoint.protocol());
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  m_Acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_Acceptor.bind(endpoint);
  m_Acceptor.listen();
  // With port 0 the system picks one, so the real port is read back.
  m_Port = m_Acceptor.local_endpoint().port();
}

TorrentsRPCServer::~TorrentsRPCServer() { Stop(); }

// A second call does nothing. The first Accept is posted so that the acceptor is used on the
// loop's thread.
void TorrentsRPCServer::Start() {
  if (IsRunning()) return;
  StartThread();
  boost::asio::post(GetIOService(), [this]() { Accept(); });
}

// The thread is stopped before the acceptor is closed, because the acceptor must not be used from
// two threads at once.
void TorrentsRPCServer::Stop() {
  if (!IsRunning()) return;
  RunnableService::StopThread(true);
  // the loop has ended: nothing else touches the acceptor now
  boost::system::error_code ec;
  m_Acceptor.close(ec);
}

// Registers an engine under two paths: an empty rpcPath gives "/rpc" and "/rpc/", while "abc"
// gives "/abc/rpc" and "/abc/rpc/". On false nothing was registered. A non-loopback address
// without auth only logs a warning and is served.
bool TorrentsRPCServer::AddTunnel(std::string_view rpcPath, std::shared_ptr<TorrentsRpcEngine> engine, bool auth,
                                  const std::string& user, const std::string& password) {
  std::string path = rpcPath.empty() ? std::string("/rpc") : "/" + std::string(rpcPath) + "/rpc";
  if (auth && user.empty() && password.empty()) {
    LogPrint(eLogError, "TorrentsRPC: rpcauth is on with an empty user and password; ", path,
             " is not served");
    return false;
  }
  if (!auth && !m_Loopback)
    LogPrint(eLogWarning, "TorrentsRPC: ", path, " listens on a non-loopback address without rpcauth");
  // Kept as the complete Authorization header value, so HandlePost compares strings and decodes
  // nothing.
  std::string credentials = auth ? i2p::http::MakeBasicAuthorization(user, password) : std::string();
  std::lock_guard<std::mutex> l(m_RegistryMutex);
  // The second pass works on the path with a slash appended, because the lookup needs an exact
  // match.
  for (int i = 0; i < 2; i++, path += "/") {
    m_Tunnels.emplace(path, engine);
    if (auth) m_Credentials.emplace(path, credentials);
  }
  return true;
}

std::pair<tcp::endpoint, std::string> TorrentsRPCServer::GetTunnelPath(const TorrentsRpcEngine* engine) const {
  std::lock_guard<std::mutex> l(m_RegistryMutex);
  for (const auto& [path, weak] : m_Tunnels) {
    auto e = weak.lock();
    if (e && e.get() == engine) {
      boost::system::error_code ec;
      return {m_Acceptor.local_endpoint(ec), path};
    }
  }
  return {tcp::endpoint(boost::asio::ip::address_v4::any(), 0), std::string()};
}

// A copy made under the mutex, so the caller can walk it without a lock. Its weak pointers keep no
// engine alive.
std::map<std::string, std::weak_ptr<TorrentsRpcEngine>> TorrentsRPCServer::GetTunnels() const {
  std::lock_guard<std::mutex> l(m_RegistryMutex);
  return {m_Tunnels.begin(), m_Tunnels.end()};
}

// Stored in lower case to match the lookup in IsAllowedHost. Give the name without a port, as the
// port is cut off before the comparison.
void TorrentsRPCServer::AddAllowedHost(const std::string& host) {
  std::lock_guard<std::mutex> l(m_RegistryMutex);
  m_AllowedHosts.insert(Lower(host));
}

bool TorrentsRPCServer::IsAllowedHost(std::string_view host) const {
  std::string_view name = HostPart(host);
  if (name.empty()) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(name), ec);
  if (!ec || EqualsNoCase(name, "localhost")) return true;
  std::lock_guard<std::mutex> l(m_RegistryMutex);
  return m_AllowedHosts.count(Lower(name)) > 0;
}

// Null both for an unknown path and for an engine that is gone. The returned pointer keeps the
// engine alive while the caller uses it.
std::shared_ptr<TorrentsRpcEngine> TorrentsRPCServer::FindEngine(std::string_view path) const {
  std::lock_guard<std::mutex> l(m_RegistryMutex);
  auto it = m_Tunnels.find(path);
  return it == m_Tunnels.end() ? nullptr : it->second.lock();
}

// Keeps one accept pending and renews it after each connection, including a refused one.
void TorrentsRPCServer::Accept() {
  m_Acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return;  // closed by Stop, or failed: the loop ends
    LogPrint(eLogDebug, "TorrentsRPC: Accepted incoming request");
    // Counts live sessions. A connection over the limit is closed without an HTTP answer, and
    // accepting goes on.
    if (*m_NumConnections >= TORRENTS_RPC_MAX_CONNECTIONS) {
      LogPrint(eLogWarning, "TorrentsRPC: ", TORRENTS_RPC_MAX_CONNECTIONS, " connections open; one refused");
      boost::system::error_code ignored;
      socket.close(ignored);
    } else
      std::make_shared<TorrentsRPCSession>(this, std::move(socket), m_NumConnections)->Receive();
    Accept();
  });
}

// Only builds the answer; the session writes it. Any status but 200 is labelled plain text, and a
// preflight answer lists the methods in place of a content type.
TorrentsRPCAnswer TorrentsRPCServer::SendResponse(http::status status, std::string_view body, bool preflight) {
  TorrentsRPCAnswer a;
  a.text.version(11);
  a.text.result(status);
  a.text.set(http::field::server, "zorv torrents RPC");
  a.text.set(http::field::access_control_allow_headers,
             std::string("Content-Type, Authorization, ") + TORRENTS_RPC_SESSION_HEADER);
  if (preflight)
    a.text.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  else
    a.text.set(http::field::content_type,
               status == http::status::ok ? "application/json; charset=UTF-8" : "text/plain");
  a.text.body() = std::string(body);
  a.text.content_length(body.size());
  return a;
}

TorrentsRPCAnswer TorrentsRPCServer::SendUnauthorizedResponse() {
  TorrentsRPCAnswer a;
  a.text.version(11);
  a.text.result(http::status::unauthorized);
  a.text.set(http::field::server, "zorv torrents RPC");
  // The Basic challenge makes a browser ask for the user and password.
  a.text.set(http::field::www_authenticate, "Basic realm=\"zorv torrents RPC\"");
  a.text.content_length(0);
  return a;
}

// The Host and Origin checks come before the method switch, so they cover files, preflights and
// RPC calls alike. A request with neither header passes them, as simple non-browser clients may
// send.
TorrentsRPCAnswer TorrentsRPCServer::Route(const TorrentsRPCRequest& request) {
  // a page of another site, directly or by a name that resolves here, is refused
  auto host = request.find(http::field::host);
  if (host != request.end() && !IsAllowedHost(host->value())) return SendResponse(http::status::forbidden, "");
  auto origin = request.find(http::field::origin);
  if (origin != request.end()) {
    std::string own = host == request.end() ? std::string() : "http://" + std::string(host->value());
    if (host == request.end() || !EqualsNoCase(origin->value(), own))
      return SendResponse(http::status::forbidden, "");
  }
  switch (request.method()) {
    case http::verb::get:
      return HandleWeb(request);
    case http::verb::options:
      return SendResponse(http::status::no_content, "", true);
    case http::verb::post:
      return HandlePost(request);
    default:
      return SendResponse(http::status::method_not_allowed, "");
  }
}

// Checks in a fixed order: unknown path 404, bad credentials 401, stale session id 409, wrong
// content type 415. Credentials come before the session id, because the 409 answer reveals the id.
TorrentsRPCAnswer TorrentsRPCServer::HandlePost(const TorrentsRPCRequest& request) {
  std::string_view target(request.target().data(), request.target().size());
  auto engine = FindEngine(target);
  if (!engine) {
    LogPrint(eLogDebug, "TorrentRPC ", target, " not found ");
    return SendResponse(http::status::not_found, "");
  }
  // Copied under the mutex, so the comparison runs without holding it. No value means the path was
  // registered without auth.
  std::optional<std::string> credentials;
  {
    std::lock_guard<std::mutex> l(m_RegistryMutex);
    auto it = m_Credentials.find(target);
    if (it != m_Credentials.end()) credentials = it->second;
  }
  if (credentials) {
    auto h = request.find(http::field::authorization);
    std::string_view given = h == request.end() ? std::string_view() : std::string_view(h->value().data(), h->value().size());
    // CRYPTO_memcmp needs equal lengths, so the sizes are compared first. Its running time doesn't
    // depend on where the strings differ.
    if (given.size() != credentials->size() || CRYPTO_memcmp(given.data(), credentials->data(), given.size()))
      return SendUnauthorizedResponse();
  }
  auto sid = request.find(TORRENTS_RPC_SESSION_HEADER);
  // The 409 answer carries the current id, and the client repeats its call with it. The id is made
  // anew with each server, so clients go through this again after a restart.
  if (sid == request.end() || sid->value() != m_SessionId) {
    auto a = SendResponse(http::status::conflict, "Missing or stale X-Transmission-Session-Id");
    a.text.set(TORRENTS_RPC_SESSION_HEADER, m_SessionId);
    return a;
  }
  auto ct = request.find(http::field::content_type);
  std::string_view type = ct == request.end() ? std::string_view() : std::string_view(ct->value().data(), ct->value().size());
  // The first 16 characters are exactly "application/json", so a charset parameter after them is
  // accepted. The other two types must match in full.
  if (!(type.substr(0, 16) == "application/json" || type == "application/x-www-form-urlencoded" || type == "json"))
    return SendResponse(http::status::unsupported_media_type, "");
  std::string reply = JSONRPCHandler(std::move(engine), m_EngineWait).HandleRequest(request.body());
  // An empty reply means there is nothing to send: the session sees send as false and ends without
  // writing a response.
  if (reply.empty()) {
    TorrentsRPCAnswer none;
    none.send = false;
    return none;
  }
  return SendResponse(http::status::ok, reply);
}

// The flag in the table says whether a charset is added: "Index.HTML" gives "text/html;
// charset=utf-8" and "logo.png" gives "image/png". An unknown extension gives an empty string, and
// HandleWeb then sets no content type.
std::string TorrentsRPCServer::ContentTypeOf(std::string_view lastElement) {
  static const std::unordered_map<std::string, std::pair<const char*, bool>> types = {
      {".html", {"text/html", true}},
      {".htm", {"text/html", true}},
      {".php", {"text/html", true}},
      {".css", {"text/css", true}},
      {".txt", {"text/plain", true}},
      {".js", {"application/javascript", true}},
      {".json", {"application/json", true}},
      {".xml", {"application/xml", true}},
      {".jpg", {"image/jpeg", false}},
      {".jpe", {"image/jpeg", false}},
      {".jpeg", {"image/jpeg", false}},
      {".png", {"image/png", false}},
      {".gif", {"image/gif", false}},
      {".tif", {"image/tiff", false}},
      {".tiff", {"image/tiff", false}},
      {".bmp", {"image/bmp", false}},
      {".ico", {"image/vnd.microsoft.icon", false}},
      {".svg", {"image/svg+xml", false}},
      {".svgz", {"image/svg+xml", false}},
      {".flv", {"video/x-flv", false}},
      {".swf", {"application/x-shockwave-flash", false}},
  };
  std::string ext = Lower(std::filesystem::path(std::string(lastElement)).extension().string());
  auto it = types.find(ext);
  if (it == types.end()) return {};
  return std::string(it->second.first) + (it->second.second ? "; charset=utf-8" : "");
}

// Splits the target into path elements to find both engine and file. "/web/js/app.js" belongs to
// the engine at "/rpc" and names "js/app.js" under the web root; "/abc/web/" belongs to "/abc/rpc"
// and gives index.html. All engines share the one web root.
TorrentsRPCAnswer TorrentsRPCServer::HandleWeb(const TorrentsRPCRequest& request) {
  namespace fs = std::filesystem;
  std::string target(request.target());
  fs::path path(target);
  auto it = path.begin();
  if (it == path.end() || *it != "/") return SendResponse(http::status::forbidden, "");
  if (++it == path.end()) return SendResponse(http::status::forbidden, "");
  std::string rpcPath;
  if (*it == "web")
    rpcPath = "/rpc";
  else {
    rpcPath = "/" + it->string() + "/rpc";
    if (++it == path.end() || *it != "web") return SendResponse(http::status::forbidden, "");
  }
  ++it;
  auto engine = FindEngine(rpcPath);
  // An unknown tunnel and one with its web interface off get the same 403.
  if (!engine || !engine->IsWebEnabled()) {
    LogPrint(eLogDebug, "TorrentsRPC: Tunnel not found or web is not supported ", rpcPath);
    return SendResponse(http::status::forbidden, "");
  }
  fs::path relative;
  for (; it != path.end(); ++it) relative /= *it;
  std::string text = relative.string();
  // Refuses ".." anywhere in the text, so the path can't climb out of the web root; a file name
  // such as "a..b" is refused too.
  if (text.find("..") != std::string::npos || text == ".") return SendResponse(http::status::forbidden, "");
  fs::path file;
  std::string type;
  if (text.empty()) {
    file = fs::path(m_WebRoot) / "index.html";
    type = "text/html; charset=utf-8";
  } else {
    file = fs::path(m_WebRoot) / relative;
    type = ContentTypeOf(target.substr(target.rfind('/') + 1));
  }
  std::error_code fec;
  // A directory isn't a regular file, so "/web/js/" gets 404 and no listing.
  if (!fs::is_regular_file(file, fec)) {
    LogPrint(eLogDebug, "TorrentsRPC: Requested file not found ", file.string());
    return SendResponse(http::status::not_found, "");
  }
  http::file_body::value_type body;
  boost::system::error_code ec;
  // Opened before the answer is built, so a failure can still become a 500 and prepare_payload
  // knows the size for Content-Length.
  body.open(file.c_str(), boost::beast::file_mode::scan, ec);
  if (ec) return SendResponse(http::status::internal_server_error, ec.message());
  TorrentsRPCAnswer a;
  // A filled file member makes the session send this message instead of the text one.
  a.file.emplace();
  a.file->version(11);
  a.file->result(http::status::ok);
  a.file->set(http::field::server, "zorv torrents web");
  if (!type.empty()) a.file->set(http::field::content_type, type);
  a.file->body() = std::move(body);
  a.file->prepare_payload();
  return a;
}

// ---------------------------------------------------------------------------------------

TorrentsRPCSession::TorrentsRPCSession(TorrentsRPCServer* server, tcp::socket&& socket,
                                       std::shared_ptr<std::atomic<size_t>> count)
    : m_Server(server), m_Stream(std::move(socket)), m_Count(std::move(count)) {
  // Paired with the decrement in the destructor, so a session counts for exactly as long as it
  // exists, however it ends.
  ++*m_Count;
  // Going over either limit makes the read fail, which ends the connection without an answer.
  m_Parser.header_limit(TORRENTS_RPC_HEADER_LIMIT);
  m_Parser.body_limit(TORRENTS_RPC_BODY_LIMIT);
}

TorrentsRPCSession::~TorrentsRPCSession() { --*m_Count; }

// Reads the header alone first, so that an Expect header can be answered before the body arrives.
// The pending handler owns the session: once a step starts no new operation, the session is
// destroyed and its socket closes. The deadline set here also covers the body.
void TorrentsRPCSession::Receive() {
  m_Stream.expires_after(m_Server->GetReadTimeout());
  http::async_read_header(m_Stream, m_Buffer, m_Parser,
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                            self->HandleHeader(ec);
                          });
}

void TorrentsRPCSession::HandleHeader(const boost::system::error_code& ec) {
  if (ec) return;  // closed, limits passed, malformed, or the deadline: the connection ends
  auto self = shared_from_this();
  // Continues with the same buffer and parser, because part of the body may have arrived with the
  // header.
  auto read = [self]() {
    http::async_read(self->m_Stream, self->m_Buffer, self->m_Parser,
                     [self](const boost::system::error_code& e, size_t) { self->HandleHTTPRequest(e); });
  };
  const auto& header = m_Parser.get();
  auto expect = header.find(http::field::expect);
  // A client that sent this header may hold its body back until it sees the 100 line. A request
  // that is already complete has nothing to wait for.
  if (expect != header.end() && EqualsNoCase(expect->value(), "100-continue") && !m_Parser.is_done()) {
    // async_write doesn't copy the text, so the handler holds the string until the write ends.
    auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    boost::asio::async_write(m_Stream, boost::asio::buffer(*cont),
                             [self, cont, read](const boost::system::error_code& e, size_t) {
                               if (!e) read();
                             });
  } else
    read();
}

void TorrentsRPCSession::HandleHTTPRequest(const boost::system::error_code& ec) {
  if (ec) return;
  // Kept in a member because the asynchronous write refers to the message until it finishes. Route
  // runs inside this handler, so a slow RPC call holds up the loop.
  m_Answer = m_Server->Route(m_Parser.get());
  if (!m_Answer.send) return;
  // A fresh deadline, so time spent reading and in the engine isn't taken from the write.
  m_Stream.expires_after(m_Server->GetReadTimeout());
  auto done = [self = shared_from_this()](const boost::system::error_code& e, size_t) { self->HandleWritten(e); };
  if (m_Answer.file)
    http::async_write(m_Stream, *m_Answer.file, done);
  else
    http::async_write(m_Stream, m_Answer.text, done);
}

// No further read is started, so each connection serves one request. Shutting down the sending
// side marks the end of the response for the client; the socket closes with the session.
void TorrentsRPCSession::HandleWritten(const boost::system::error_code& ec) {
  if (ec) LogPrint(eLogWarning, "TorrentsRPC: Failed to send response: ", ec.message());
  boost::system::error_code ignored;
  m_Stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace torrents
}  // namespace i2p
