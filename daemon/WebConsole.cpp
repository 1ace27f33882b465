/*
 * Turns the bytes of an HTTP request into the serialised reply of the router's console. Add takes
 * each read until it returns something other than eIncomplete; a complete request then goes to
 * Answer, a refused one to AnswerRefused. Answer checks the credentials and then the Host header,
 * and only after both builds the page in a string stream, whose middle part comes from a page, a
 * command or the main page. Those steps can still change the reply's code and headers, because
 * Finish serialises it last.
 */
#include "WebConsole.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <locale>
#include <sstream>

#include "ConsolePages.h"
#include "HTTPPages.h"
#include "I18N.h"
#include "util/Log.h"

namespace i2p {
namespace http {

RequestAccumulator::Result RequestAccumulator::Add(const char* data, size_t len) {
  // Room allows one byte beyond kMaxRequestSize: 8192 held bytes may still be incomplete, while
  // 8193 prove the block too large.
  m_Buffer.append(data, std::min(len, Room()));
  // a zero byte can end no header line: the request is refused rather than cut there
  if (std::memchr(m_Buffer.data(), 0, m_Buffer.size())) return eMalformed;
  // Each call parses the whole buffer again from its start, so the fields of an earlier, partial
  // parse are dropped first.
  m_Request = HTTPRequest();
  const int ret = m_Request.Parse(m_Buffer.data(), std::min(m_Buffer.size(), kMaxRequestSize));
  if (ret > 0) return eComplete;
  if (ret < 0) return eMalformed;
  return m_Buffer.size() > kMaxRequestSize ? eTooLarge : eIncomplete;
}

QueryParams ParseQueryParams(const std::string& target) {
  QueryParams params;
  HTTPUrl url;
  if (url.Parse(target)) url.ParseQuery(params);
  return params;
}

std::string TargetForLog(const std::string& target) {
  std::string out = target;
  auto scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = out.find_first_of("/?#", start);
    const size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  } else if (auto at = out.find('@'); at != std::string::npos && out.find_first_of("/?#") > at) {
    // Without a scheme, an @ counts only before the first /, ? or #, so /?page=a@b stays as it is.
    out.erase(0, at + 1);
  }
  for (size_t pos = out.find("token="); pos != std::string::npos; pos = out.find("token=", pos + 1)) {
    // Only a parameter named exactly token is blanked; in ?mytoken=5 the preceding letter rules
    // the match out.
    if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&') continue;
    const size_t valueStart = pos + 6;
    const size_t valueEnd = out.find_first_of("&#", valueStart);
    out.erase(valueStart, (valueEnd == std::string::npos ? out.size() : valueEnd) - valueStart);
  }
  return out;
}

std::string GeneratePassword() {
  static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // 256 % 62 is 8, so bytes 248 to 255 are dropped; kept, they would make the first eight
  // characters likelier than the rest.
  constexpr unsigned kLetters = 62, kAcceptBelow = 256 - 256 % kLetters;  // 248: no bias
  std::string password;
  while (password.size() < 16) {
    uint8_t bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("no random bytes for the password");
    for (uint8_t b : bytes)
      if (b < kAcceptBelow && password.size() < 16) password += alphabet[b % kLetters];
  }
  return password;
}

namespace {

// Equality of two texts in time that depends on neither text's content.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // The digests have equal length, so CRYPTO_memcmp can compare texts of different lengths.
  uint8_t ha[SHA256_DIGEST_LENGTH], hb[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(a.data()), a.size(), ha);
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), hb);
  return CRYPTO_memcmp(ha, hb, sizeof(ha)) == 0;
}

}  // namespace

bool WebConsole::IsAuthorized(const HTTPRequest& request, const ConsoleSettings& settings,
                              const std::string& peerAddress) const {
  if (request.uri.find('@') != std::string::npos) {
    HTTPUrl url;
    if (url.Parse(request.uri)) {
      // Both comparisons run before either result is used, so the timing does not tell which of
      // the two was wrong.
      const bool userOk = ConstantTimeEquals(url.user, settings.user);
      const bool passOk = ConstantTimeEquals(url.pass, settings.pass);
      if (userOk && passOk) return true;
    }
  }
  // Wrong credentials in the target do not end the check; the header can still authorise the
  // request.
  const std::string provided = request.GetHeader("Authorization");
  if (!provided.empty() && ConstantTimeEquals(provided, MakeBasicAuthorization(settings.user, settings.pass)))
    return true;
  LogPrint(eLogWarning, "HTTPServer: Auth failure from ", peerAddress);
  return false;
}

bool WebConsole::CheckHost(const HTTPRequest& request, const ConsoleSettings& settings,
                           const std::string& listenAddress) {
  std::string host = request.GetHeader("Host");
  const auto colon = host.find(':');
  if (colon != std::string::npos && colon != 0) host.resize(colon);
  return host == listenAddress || host == settings.hostname;
}

std::string WebConsole::Finish(HTTPResponse& reply, const std::string& body) {
  reply.AddHeader("X-Frame-Options", "SAMEORIGIN");
  reply.AddHeader("X-Content-Type-Options", "nosniff");
  reply.AddHeader("X-XSS-Protection", "1; mode=block");
  reply.AddHeader("Content-Type", "text/html");
  reply.body = body;
  return reply.ToString();
}

std::string WebConsole::AnswerRefused(RequestAccumulator::Result result) {
  HTTPResponse reply;
  if (result == RequestAccumulator::eTooLarge) {
    reply.code = 431;
    reply.status = "Request Header Fields Too Large";
  } else
    reply.code = 400;
  return Finish(reply, "");
}

std::string WebConsole::Answer(const HTTPRequest& request, const std::string& peerAddress,
                               const std::string& listenAddress) {
  // One copy serves the whole request, so the checks and the page work from the same settings.
  const ConsoleSettings settings = m_State.Settings();
  LogPrint(eLogDebug, "HTTPServer: Request: ", TargetForLog(request.uri));
  HTTPResponse reply;
  if (settings.auth && !IsAuthorized(request, settings, peerAddress)) {
    reply.code = 401;
    reply.AddHeader("WWW-Authenticate", "Basic realm=\"WebAdmin\"");
    return Finish(reply, "");
  }
  if (settings.strictHeaders && !CheckHost(request, settings, listenAddress)) {
    reply.code = 403;
    return Finish(reply, "host mismatch");
  }
  LoadThemeStyleSheet(settings.theme, settings.dataDir);
  const RouterSnapshot router = m_State.Snapshot();
  std::ostringstream s;
  // The classic locale keeps digit grouping out of the numbers: 1234567 is not written as
  // 1,234,567.
  s.imbue(std::locale::classic());
  ShowPageTop(s, settings, router);
  const std::string& target = request.uri;
  // A target with both page= and cmd= shows the page and runs no command.
  if (target.find("page=") != std::string::npos)
    RenderPage(target, reply, s, settings, router);
  else if (target.find("cmd=") != std::string::npos)
    RunCommand(target, reply, s, settings);
  else {
    ShowMainPage(s, settings, router);
    reply.AddHeader("Refresh", "10");
  }
  ShowPageBottom(s);
  return Finish(reply, s.str());
}

void WebConsole::RenderPage(const std::string& target, HTTPResponse& reply, std::ostream& s,
                            const ConsoleSettings& settings, const RouterSnapshot& router) {
  auto params = ParseQueryParams(target);
  // The reference stays valid when later lookups insert missing keys, since std::map does not move
  // its elements. A missing page parameter reads as empty text and ends in the error branch.
  const std::string& page = params["page"];
  if (page == "commands")
    ShowCommands(s, settings, router, IssueCommandToken());
  else if (page == "local_destinations")
    ShowLocalDestinations(s, m_State, settings);
  else if (page == "local_destination")
    ShowLocalDestination(s, m_State, settings, params["b32"], IssueCommandToken());
  else if (page == "i2cp_local_destination")
    ShowI2CPLocalDestination(s, m_State, settings, params["i2cp_id"]);
  else if (page == "leasesets")
    ShowLeasesSets(s, m_State, router);
  else if (page == "tunnels")
    ShowTunnels(s, m_State);
  else if (page == "transit_tunnels")
    ShowTransitTunnels(s, m_State);
  else if (page == "transports")
    ShowTransports(s, m_State);
  else if (page == "sam_sessions")
    ShowSAMSessions(s, m_State, settings, router);
  else if (page == "sam_session")
    ShowSAMSession(s, m_State, settings, router, params["sam_id"]);
  else if (page == "i2p_tunnels")
    ShowI2PTunnels(s, m_State, settings);
  else {
    reply.code = 400;
    // The page name comes from the request, so it is escaped before it enters the HTML.
    ShowError(s, std::string(i2p::i18n::TranslateText("Unknown page")) + ": " + HtmlEscape(page));
  }
}

}  // namespace http
}  // namespace i2p
