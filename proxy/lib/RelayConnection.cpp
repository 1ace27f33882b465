/*
 * Decides whether a relay URL may be used, finds the client's address in its session description,
 * and carries one client's bytes to and from a relay. datachannelHandler moves the work to a
 * connection loop, where RelayOnLoop picks the relay, connectToRelay adds the client's address to
 * the URL and dials, and copyLoop runs one CopyDirection task each way. The first task to end, or
 * the shutdown signal, ends the relaying. isRemoteAddress is the one address test behind the URL
 * policy, the session description search and the dial filter. The handler does not run
 * checkIsRelayURLAcceptable; it only chooses whether the dial filter applies.
 */
#include "lib/RelayConnection.h"

#include <algorithm>
#include <array>
#include <map>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/Log.h"
#include "common/NameMatcher.h"
#include "common/Sdp.h"
#include "common/Util.h"

namespace glimmet {

namespace ip = boost::asio::ip;

namespace {
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

bool isRemoteAddress(const ip::address& addr) {
  ip::address a = Unmapped(addr);
  return !(util::IsLocal(a) || a.is_unspecified() || a.is_loopback());
}

HostResolver SystemResolver() {
  return [](const std::string& host) -> Result<std::vector<ip::address>> {
    // Each call has an io_context of its own that is never run: the synchronous resolve does its
    // work on the calling thread.
    boost::asio::io_context io;
    ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, "", ec);
    if (ec) return Error(ec.message());
    std::vector<ip::address> out;
    for (const auto& r : results) out.push_back(r.endpoint().address());
    // An empty list has to be an error: the policy check refuses on finding a bad address, so a
    // name with no addresses would otherwise pass.
    if (out.empty()) return Error("no addresses");
    return out;
  };
}

Error checkIsRelayURLAcceptable(const std::string& pattern, bool allowPrivateAddresses, bool allowNonTLS,
                                const std::string& relayURL, const HostResolver& resolve) {
  auto parsed = boost::urls::parse_uri_reference(relayURL);
  if (!parsed) return Errorf("bad Relay URL %w", parsed.error().message());
  // host_address gives an IPv6 literal without its brackets, so make_address can read it; whatever
  // does not parse as an address is treated as a name.
  std::string host(parsed->host_address());
  boost::system::error_code ec;
  ip::address literal = ip::make_address(host, ec);
  bool isLiteral = !ec;
  if (!allowPrivateAddresses && isLiteral && !isRemoteAddress(literal))
    return Error("rejected Relay URL: private IPs are not allowed");
  std::string scheme = Lower(parsed->scheme());
  if (!allowNonTLS && scheme != "wss") return Error("rejected Relay URL protocol: non-TLS not allowed");
  // Reached with "ws" only when non-TLS is allowed; a scheme such as "https" is refused here even
  // then.
  if (scheme != "wss" && scheme != "ws") return Error("rejected Relay URL protocol: only WebSocket is allowed");
  if (!namematcher::NewNameMatcher(pattern).IsMember(host))
    return Errorf("rejected Relay URL: hostname does not match allowed pattern \"%v\"", pattern);
  // A name may lead into this host's own network as well as a literal can.
  if (!allowPrivateAddresses && !isLiteral) {
    // Resolving comes last, so a URL with a wrong scheme or host pattern costs no lookup. The
    // addresses found are not passed on, since the dial receives only the URL; that is why
    // connectToRelay has an address filter too.
    auto addrs = resolve(host);
    if (addrs.err) return Errorf("rejected Relay URL: cannot resolve host name: %s", addrs.err);
    for (const auto& a : addrs.value)
      if (!isRemoteAddress(a)) return Error("rejected Relay URL: private IPs are not allowed");
  }
  return Error();
}

namespace {
// Connection lines that can give the client's address when no candidate does; applied to
// one line at a time (with its line break), which bounds the work per match.
const std::regex& ConnectionLineV4() {
  static const std::regex re(R"(^c=IN IP4 ([\d.]+)(?:(?:/\d+)?/\d+)?(:? |\r?\n))");
  return re;
}
const std::regex& ConnectionLineV6() {
  // The character class is loose on purpose of matching only; make_address decides whether the
  // captured text is an address.
  static const std::regex re(R"(^c=IN IP6 ([0-9A-Fa-f:.]+)(?:/\d+)?(:? |\r?\n))");
  return re;
}
// A connection line longer than this carries no address.
constexpr size_t kMaxConnectionLine = 256;

std::optional<ip::address> FirstConnectionLineAddress(std::string_view text, const std::regex& re) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // The cheap length and prefix tests keep the regular expression away from lines that cannot
    // match.
    if (line.size() > kMaxConnectionLine || line.substr(0, 7) != "c=IN IP") continue;
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, re)) continue;
    boost::system::error_code ec;
    auto a = ip::make_address(m[1].str(), ec);
    if (!ec && isRemoteAddress(a)) return a;
    return std::nullopt;  // only the first match counts
  }
  return std::nullopt;
}
}  // namespace

// Candidates are tried first, in the order of the text, then IPv4 connection lines, then IPv6
// ones. The connection lines are sought in the raw text, so those at session level count as well
// as those inside a media section. The result is empty when the text does not parse or holds no
// remote address.
std::optional<ip::address> remoteIPFromSDP(std::string_view sdpText) {
  auto parsed = sdp::Parse(sdpText);
  if (parsed.err) {
    Logf("Error parsing SDP:  %s", parsed.err);
    return std::nullopt;
  }
  for (const auto& m : parsed.value.media) {
    for (const auto& l : m.lines) {
      if (!l.IsAttribute() || l.Key() != "candidate") continue;
      auto c = sdp::ParseCandidate(l.Value());
      // An unreadable candidate is passed over, as is one without a remote IP address; the search
      // goes on with the next line.
      if (c.err) continue;
      auto a = c.value.IP();
      if (a && isRemoteAddress(*a)) return Unmapped(*a);
    }
  }
  if (auto a = FirstConnectionLineAddress(sdpText, ConnectionLineV4())) return a;
  if (auto a = FirstConnectionLineAddress(sdpText, ConnectionLineV6())) return a;
  return std::nullopt;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank; a bad escape makes the pair unreadable.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow the percent sign. "%41" has size 3, passes, and gives 4 * 16 + 1 =
      // 65, the letter A; "%4" at the end of the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The reverse of QueryUnescape; a colon (0x3A) becomes "%3A", as in the text of an IPv6 address.
// The loop variable is unsigned so that the shift gives an index from 0 to 15 and std::isalnum
// gets a valid argument.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string AddressText(const ip::address& a) { return Unmapped(a).to_string(); }
}  // namespace

// The query is taken apart into a map and written again, which sorts names but keeps the order of
// values under one name: "b=2&a=1&a=3" becomes "a=1&a=3&b=2&client_ip=...".
Result<std::string> RelayURLWithClientIP(const std::string& relayURL, const ip::address& clientIP) {
  auto parsed = boost::urls::parse_uri_reference(relayURL);
  if (!parsed) return Errorf("invalid relay url: %s", parsed.error().message());
  boost::urls::url u(*parsed);
  std::map<std::string, std::vector<std::string>> values;
  std::string_view query = u.encoded_query();
  size_t pos = 0;
  // A position of size + 1 marks the end. For "a=1&b=2" (size 7) the pairs start at 0 and 4, then
  // pos becomes 8 and the loop stops; a trailing "&" leaves pos equal to the size and yields one
  // empty pair, which is skipped.
  while (u.has_query() && pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    // Pairs with a semicolon are dropped, like those with a bad escape below; the rest of the
    // query survives.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A pair without "=" gets an empty value, so "a" is written back as "a=".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  // Assigning replaces the whole list, so client_ip values already in the relay URL do not
  // survive.
  values["client_ip"] = {AddressText(clientIP)};
  std::string encoded;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  // query is a view into u and must not be used after this call; the map holds copies.
  u.set_encoded_query(encoded);
  return std::string(u.buffer());
}

// Without a client address the URL is dialled as given. If the address cannot be added, the dial
// is not tried.
awaitable<Result<std::shared_ptr<websocketconn::Conn>>> connectToRelay(std::string relayURL,
                                                                        std::optional<ip::address> clientIP,
                                                                        RelayDialSettings settings) {
  auto parsed = boost::urls::parse_uri_reference(relayURL);
  if (!parsed) co_return Errorf("invalid relay url: %s", parsed.error().message());
  std::string dialled = relayURL;
  if (clientIP) {
    auto withIP = RelayURLWithClientIP(relayURL, *clientIP);
    if (withIP.err) co_return withIP.err;
    dialled = withIP.value;
  } else {
    LogLine("no remote address given in websocket");
  }
  websocketconn::DialOptions options;
  options.handshakeTimeout = settings.handshakeTimeout;
  if (settings.requireRemoteAddresses) options.acceptAddress = [](const ip::address& a) { return isRemoteAddress(a); };
  options.loop = settings.loop;
  auto conn = co_await websocketconn::Dial(dialled, options);
  if (conn.err) co_return Errorf("error dialing relay: %s = %s", dialled, conn.err);
  Logf("Connected to relay: %v", relayURL);
  co_return conn.value;
}

namespace {
// Takes its pointers by value because the task can outlive copyLoop, which does not wait for both
// directions. Every break leads to done->Fire(), which wakes copyLoop.
awaitable<void> CopyDirection(std::shared_ptr<ByteStream> dst, std::shared_ptr<ByteStream> src,
                              std::shared_ptr<OneShot> done) {
  std::array<uint8_t, kCopyBufferSize> buf;
  Error err;
  for (;;) {
    auto r = co_await src->Read(buf);
    // Bytes are written before the read's error is looked at, since one read may deliver both; the
    // other order would lose the last piece.
    if (r.value > 0) {
      auto w = co_await dst->Write(std::span<const uint8_t>(buf.data(), r.value));
      if (w.err) {
        err = w.err;
        break;
      }
      if (w.value != r.value) {
        err = Error("short write");
        break;
      }
    }
    if (r.err) {
      if (!r.err.IsEndOfData()) err = r.err;
      break;
    }
  }
  // A closed pipe is not logged: copyLoop closes both streams as soon as one direction ends, so
  // the other can meet it in an ordinary ending.
  if (err && !err.IsClosedPipe()) Logf("io.CopyBuffer inside CopyLoop generated an error: %v", err);
  done->Fire();
}
}  // namespace

awaitable<void> copyLoop(std::shared_ptr<ByteStream> client, std::shared_ptr<ByteStream> relay,
                         std::shared_ptr<OneShot> shutdown) {
  // Both directions share this signal, so whichever ends first ends the relaying.
  auto done = std::make_shared<OneShot>();
  auto ex = co_await asio::this_coro::executor;
  Spawn(ex, CopyDirection(client, relay, done));
  Spawn(ex, CopyDirection(relay, client, done));
  if (shutdown)
    co_await WaitFirst(*done, *shutdown);
  else
    co_await done->Wait();
  LogLine("copy loop ended");
  // Closing the streams is what makes the direction still running stop.
  co_await client->Close();
  co_await relay->Close();
}

namespace {
awaitable<void> RelayOnLoop(asio::io_context& loop, RelayHandlerSettings settings, std::shared_ptr<ByteStream> client,
                            std::optional<ip::address> clientIP, std::string relayURL) {
  bool named = !relayURL.empty();
  std::string relay = named ? relayURL : settings.defaultRelayURL;
  RelayDialSettings dial;
  dial.handshakeTimeout = settings.handshakeTimeout;
  // Only a relay URL handed in with the client is held to remote addresses; the configured default
  // relay, used when relayURL is empty, may be on a local network.
  dial.requireRemoteAddresses = named && !settings.allowPrivateAddresses;
  dial.loop = &loop;
  auto conn = co_await connectToRelay(relay, clientIP, dial);
  if (conn.err) {
    LogLine(conn.err.Text());
    // The slot is given back once on each path, here after a failed dial and below after the
    // copying, and before the client's last Close.
    if (settings.returnSlot) settings.returnSlot();
    co_await client->Close();
    co_return;
  }
  co_await copyLoop(client, conn.value, settings.shutdown);
  LogLine("datachannelHandler ends");
  // copyLoop has already closed both streams, so this Close and the client's below are second
  // calls and must be harmless.
  co_await conn.value->Close();
  if (settings.returnSlot) settings.returnSlot();
  co_await client->Close();
}
}  // namespace

awaitable<void> datachannelHandler(RelayHandlerSettings settings, std::shared_ptr<ByteStream> client,
                                   std::optional<ip::address> clientIP, std::string relayURL) {
  // The copy tasks and the relay connection's read and write tasks hand every piece to one
  // another: on one thread that costs no wake-up.
  auto& loop = Runtime::Get().ConnectionLoop();
  // The calling coroutine is suspended, not its thread blocked, and goes on under its own executor
  // once RelayOnLoop has finished.
  co_await asio::co_spawn(
      loop, RelayOnLoop(loop, std::move(settings), std::move(client), std::move(clientIP), std::move(relayURL)),
      asio::use_awaitable);
}

}  // namespace glimmet
